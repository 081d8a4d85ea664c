// Forget tombstones and their coverage start.
#include "sqlite_fixture.hpp"

namespace orvel::testing {
namespace {

using storage::TombstoneEntry;

class SQLiteTombstoneTest : public SQLiteTest {
 public:
  void SetUp() override { store = open_store(); }
  bool table_exists() {
    return !store->execute_raw("SELECT name FROM sqlite_master WHERE name = 'tombstones'").empty();
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteTombstoneTest, NewStoreCoversFromItsCreation) {
  EXPECT_TRUE(table_exists());
  EXPECT_EQ(store->tombstone_coverage_start(), "2025-01-02T03:04:05+00:00");
  EXPECT_TRUE(store->load_tombstones().empty());
}

TEST_F(SQLiteTombstoneTest, CoverageStartsAtTheFirstRecordOnAStoreWithoutTheTable) {
  store->execute_raw("DROP TABLE tombstones");
  store->execute_raw("DELETE FROM metadata WHERE key = 'tombstone_coverage_start'");
  EXPECT_EQ(store->record_tombstones({}), 0);
  EXPECT_FALSE(table_exists());
  EXPECT_EQ(store->tombstone_coverage_start(), std::nullopt);
  EXPECT_TRUE(store->load_tombstones().empty());
  EXPECT_EQ(store->drop_tombstones({"a"}), 0);
  EXPECT_EQ(store->get_meta_value("last_modified"), std::nullopt);

  clock_.advance(60);
  EXPECT_EQ(store->record_tombstones({{"a", "t1"}}), 1);
  EXPECT_EQ(store->tombstone_coverage_start(), "2025-01-02T03:05:05+00:00");
  clock_.advance(60);
  EXPECT_EQ(store->record_tombstones({{"a", "t2"}, {"b", "t2"}}), 1);
  EXPECT_EQ(store->tombstone_coverage_start(), "2025-01-02T03:05:05+00:00");
  auto all = store->load_tombstones();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (base::Json{{"id", "a"}, {"forgotten_at", "t1"}}));
  EXPECT_EQ(all[1], (base::Json{{"id", "b"}, {"forgotten_at", "t2"}}));
}

TEST_F(SQLiteTombstoneTest, RestoreSetsOrRemovesTheCoverageStart) {
  EXPECT_EQ(store->restore_tombstones({}, std::nullopt), 0);
  EXPECT_EQ(store->tombstone_coverage_start(), std::nullopt);
  EXPECT_TRUE(table_exists());
  EXPECT_EQ(store->restore_tombstones({{"a", "t"}}, std::string("2030-01-01T00:00:00+00:00")), 1);
  EXPECT_EQ(store->tombstone_coverage_start(), "2030-01-01T00:00:00+00:00");
  // A later record keeps the restored coverage start.
  EXPECT_EQ(store->record_tombstones({{"b", "t"}}), 1);
  EXPECT_EQ(store->tombstone_coverage_start(), "2030-01-01T00:00:00+00:00");
}

TEST_F(SQLiteTombstoneTest, DropAndClear) {
  store->record_tombstones({{"b", "t"}, {"a", "t"}});
  EXPECT_EQ(store->drop_tombstones({"a", "z"}), 1);
  EXPECT_EQ(store->load_tombstones().size(), 1u);
  const auto start = store->tombstone_coverage_start();
  EXPECT_TRUE(store->clear_all());
  EXPECT_TRUE(store->load_tombstones().empty());
  EXPECT_EQ(store->tombstone_coverage_start(), start);
}

TEST_F(SQLiteTombstoneTest, AFailedWriteRollsBackTheWholeCall) {
  store->execute_raw("DROP TABLE tombstones");
  store->execute_raw("DELETE FROM metadata WHERE key = 'tombstone_coverage_start'");
  // A second entry that breaks the table's constraints (NOT NULL is held by
  // the caller's text here, so use a trigger that refuses the id).
  store->execute_raw("CREATE TABLE IF NOT EXISTS tombstones (node_id TEXT PRIMARY KEY, forgotten_at TEXT NOT NULL)");
  store->execute_raw(
      "CREATE TRIGGER refuse BEFORE INSERT ON tombstones WHEN NEW.node_id = 'bad' BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(store->record_tombstones({{"ok", "t"}, {"bad", "t"}}), storage::sqlite::SqliteError);
  EXPECT_TRUE(store->load_tombstones().empty());
  EXPECT_EQ(store->tombstone_coverage_start(), std::nullopt);
}

TEST_F(SQLiteTombstoneTest, ForgetHelperStampsEveryIdAtOneTime) {
  EXPECT_EQ(storage::record_forget_tombstones(store, {"x", "y"}), 2);
  auto all = store->load_tombstones();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["forgotten_at"], "2025-01-02T03:04:05+00:00");
}

}  // namespace
}  // namespace orvel::testing
