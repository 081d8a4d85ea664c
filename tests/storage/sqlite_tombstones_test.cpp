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

// The switch records of a tombstone: the column comes with the first
// tombstone that carries any, and a store whose forgets carried none is as
// before. The table's own columns are read and written as a version that
// does not know the column reads and writes them; a tombstone dropped takes
// its records with it; a stored value that is no list loses only itself.
TEST_F(SQLiteTombstoneTest, SwitchRecordsStandBesideTheTombstoneInANullableColumn) {
  const auto has_column = [&] {
    for (const auto& row : store->execute_raw("PRAGMA table_info(tombstones)"))
      if (std::get<std::string>(row.at(1)) == "switch_records") return true;
    return false;
  };
  EXPECT_EQ(store->record_tombstones({{"a", "t"}}), 1);
  EXPECT_FALSE(has_column());
  EXPECT_TRUE(store->load_tombstone_switch_records().empty());

  const std::vector<std::string> records = {"imported_from=mem0 source_id=m1", "imported_from=letta source_id=b1"};
  EXPECT_EQ(storage::record_forget_tombstones(store, {"b", "c"}, nullptr), 2);
  const storage::SwitchRecordsById by_id = {{"d", records}};
  EXPECT_EQ(storage::record_forget_tombstones(store, {"d", "e"}, &by_id), 2);
  EXPECT_TRUE(has_column());
  EXPECT_EQ(store->load_tombstone_switch_records(), records);
  // As an older version writes and reads the table.
  store->execute_raw("INSERT OR IGNORE INTO tombstones (node_id, forgotten_at) VALUES ('f', 't')");
  const auto rows = store->execute_raw("SELECT node_id, forgotten_at FROM tombstones ORDER BY node_id");
  EXPECT_EQ(rows.size(), 6u);
  for (const auto& tombstone : store->load_tombstones()) EXPECT_EQ(tombstone.size(), 2u) << tombstone.dump();
  EXPECT_EQ(store->load_tombstone_switch_records(), records);

  store->execute_raw("UPDATE tombstones SET switch_records = 'not a list' WHERE node_id = 'e'");
  EXPECT_EQ(store->load_tombstone_switch_records(), records);
  EXPECT_EQ(store->drop_tombstones({"d"}), 1);
  EXPECT_TRUE(store->load_tombstone_switch_records().empty());
  EXPECT_TRUE(store->execute_raw("SELECT 1 FROM tombstones WHERE switch_records LIKE '%source_id=m1%'").empty());
}

}  // namespace
}  // namespace orvel::testing
