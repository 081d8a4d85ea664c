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

// The switch records of a tombstone stand beside it, one row each, and the
// table's own columns are read and written as a version that does not know
// them reads and writes them: the column an earlier version kept them in
// stays NULL, and what that version wrote there is still read. A tombstone
// dropped takes its records with it; a stored value that is no list loses
// only itself; a memory's own identities become its tombstone's.
TEST_F(SQLiteTombstoneTest, SwitchRecordsStandBesideTheTombstone) {
  EXPECT_EQ(store->record_tombstones({{"a", "t"}}), 1);
  EXPECT_TRUE(store->load_tombstone_switch_records().empty());

  const std::vector<std::string> records = {"imported_from=mem0 source_id=m1", "imported_from=letta source_id=b1"};
  EXPECT_EQ(storage::record_forget_tombstones(store, {"b", "c"}, nullptr), 2);
  const storage::SwitchRecordsById by_id = {{"d", records}};
  EXPECT_EQ(storage::record_forget_tombstones(store, {"d", "e"}, &by_id), 2);
  EXPECT_EQ(store->load_tombstone_switch_records(), records);
  EXPECT_EQ(store->execute_raw("SELECT 1 FROM switch_identities WHERE node_key = ?", {storage::switch_identity_key("d")})
                .size(),
            2u);
  // A tombstone it has already keeps what it kept.
  EXPECT_EQ(storage::record_forget_tombstones(store, {"d"}, &by_id), 0);
  EXPECT_EQ(store->load_tombstone_switch_records(), records);
  // As an older version writes and reads the table.
  store->execute_raw("INSERT OR IGNORE INTO tombstones (node_id, forgotten_at) VALUES ('f', 't')");
  const auto rows = store->execute_raw("SELECT node_id, forgotten_at FROM tombstones ORDER BY node_id");
  EXPECT_EQ(rows.size(), 6u);
  for (const auto& tombstone : store->load_tombstones()) EXPECT_EQ(tombstone.size(), 2u) << tombstone.dump();

  // What the version before this one kept on the tombstone itself.
  store->execute_raw("ALTER TABLE tombstones ADD COLUMN switch_records TEXT");
  store->execute_raw("UPDATE tombstones SET switch_records = '[\"imported_from=mem0 source_id=old\"]' WHERE node_id = 'f'");
  store->execute_raw("UPDATE tombstones SET switch_records = 'not a list' WHERE node_id = 'e'");
  auto all = store->load_tombstone_switch_records();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"imported_from=letta source_id=b1", "imported_from=mem0 source_id=m1",
                                           "imported_from=mem0 source_id=old"}));
  EXPECT_EQ(store->record_tombstones({{"g", "t", {"imported_from=mem0 source_id=g1"}}}), 1);
  EXPECT_TRUE(store->execute_raw("SELECT 1 FROM tombstones WHERE node_id = 'g' AND switch_records IS NOT NULL").empty());

  EXPECT_EQ(store->drop_tombstones({"d", "f"}), 2);
  EXPECT_EQ(store->load_tombstone_switch_records(), (std::vector<std::string>{"imported_from=mem0 source_id=g1"}));
  EXPECT_TRUE(
      store->execute_raw("SELECT 1 FROM switch_identities WHERE node_key = ?", {storage::switch_identity_key("d")})
          .empty());
}

// The identities kept for a memory: read per memory; a memory forgotten
// keeps them as its tombstone's; one deleted without a tombstone, or a store
// cleared, leaves none.
TEST_F(SQLiteTombstoneTest, AMemorysIdentitiesGoWithItOrStayWithItsTombstone) {
  const auto node = [&](const std::string& id) {
    auto n = core::MemoryNode::create("The memory " + id + " of this test");
    n->id = id;
    ASSERT_TRUE(store->save_node(n));
  };
  for (const char* id : {"m1", "m2", "m3"}) node(id);
  EXPECT_TRUE(store->load_switch_identities({"m1"}).empty());
  store->add_switch_identities("m1", {"imported_from=mem0 source_id=a", "imported_from=mem0 source_id=b"});
  store->add_switch_identities("m2", {"imported_from=mem0 source_id=c"});
  store->add_switch_identities("m3", {"imported_from=mem0 source_id=d"});
  const auto kept = store->load_switch_identities({"m1", "m2", "none"});
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at("m1"), (std::vector<std::string>{"imported_from=mem0 source_id=a", "imported_from=mem0 source_id=b"}));

  const auto outcome = store->forget_node({"m1", "t", {"imported_from=mem0 source_id=own"}});
  EXPECT_TRUE(outcome.deleted);
  EXPECT_TRUE(outcome.tombstoned);
  auto forgotten = store->load_tombstone_switch_records();
  std::sort(forgotten.begin(), forgotten.end());
  EXPECT_EQ(forgotten, (std::vector<std::string>{"imported_from=mem0 source_id=a", "imported_from=mem0 source_id=b",
                                                 "imported_from=mem0 source_id=own"}));
  EXPECT_TRUE(store->delete_node("m2"));
  EXPECT_TRUE(
      store->execute_raw("SELECT 1 FROM switch_identities WHERE node_key = ?", {storage::switch_identity_key("m2")})
          .empty());
  EXPECT_TRUE(store->clear_all());
  EXPECT_TRUE(store->execute_raw("SELECT 1 FROM switch_identities").empty());
}

// A tombstone keeps each identity it is given once, in the order first
// given, however many times it is listed, on every road a tombstone takes.
TEST_F(SQLiteTombstoneTest, EachIdentityIsKeptOnce) {
  const std::string x = "imported_from=mem0 source_id=x", y = "imported_from=mem0 source_id=y",
                    z = "imported_from=mem0 source_id=z";
  const std::vector<std::string> listed = {x, y, x, z, y, x};
  const auto rows = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& row :
         store->execute_raw("SELECT identity FROM switch_identities WHERE node_key = ? ORDER BY rowid",
                            {storage::switch_identity_key(id)}))
      out.push_back(std::get<std::string>(row[0]));
    return out;
  };
  EXPECT_EQ(store->record_tombstones({{"recorded", "t", listed}}), 1);
  EXPECT_EQ(store->restore_tombstones({{"restored", "t", listed}, {"repeat", "t", std::vector<std::string>(500, z)}},
                                      std::nullopt),
            2);
  auto n = core::MemoryNode::create("The memory forgotten in this test");
  n->id = "forgotten";
  ASSERT_TRUE(store->save_node(n));
  store->forget_node({"forgotten", "t", listed});
  for (const char* id : {"recorded", "restored", "forgotten"})
    EXPECT_EQ(rows(id), (std::vector<std::string>{x, y, z})) << id;
  EXPECT_EQ(rows("repeat"), std::vector<std::string>{z});
}

}  // namespace
}  // namespace orvel::testing
