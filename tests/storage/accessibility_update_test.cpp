// Accessibility written in place: every backend puts the value into the row
// a stub is built from and into the record a full read returns, leaving the
// rest of the record as stored; what it cannot change in place it leaves to
// a whole save.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/encrypted_fixture.hpp"

namespace orvel::testing {
namespace {

using storage::AccessibilityUpdate;

// Each test body runs once for each store kind listed in the instantiation below. open() takes its
// kind from the test parameter, so a test can close its store and open the same kind again to
// check what was kept.
class AccessibilityUpdateTest : public EncryptedStoreTest, public ::testing::WithParamInterface<StoreKind> {
 protected:
  std::shared_ptr<storage::StorageBackend> open() { return open_kind(GetParam()); }

  // Scans the stub rows for the id, so it checks the value a stub is built from and not the full
  // record. A missing row records a failure and returns -1.0, which matches neither value the test
  // writes, so the caller's comparison fails too.
  static double stub_accessibility(storage::StorageBackend& store, const std::string& id) {
    for (const auto& row : store.load_node_stubs())
      if (row["id"] == id) return row["accessibility"].get<double>();
    ADD_FAILURE() << "no stub row for " << id;
    return -1.0;
  }
};

TEST_P(AccessibilityUpdateTest, TheRowAndTheRecordTakeTheValueAndNothingElseChanges) {
  const double odd = 0.1 + 0.2;  // 0.30000000000000004: every digit must survive
  {
    auto store = open();
    for (const char* id : {"a", "b"}) {
      auto n = node(id, std::string("memory ") + id);
      n->temporal.access_count = 3;
      n->decay_resistance = 2.5;
      ASSERT_TRUE(store->save_node(n));
    }
    // An empty update is valid and reports no ids.
    EXPECT_TRUE(store->update_accessibility_bulk({}).empty());
    // The result names the ids that were written, in the order given. "ghost" has no record, so it
    // is left out, and the checks after reopening show that no row was made for it.
    EXPECT_EQ(store->update_accessibility_bulk({{"a", odd}, {"ghost", 0.5}, {"b", 0.25}}),
              (std::vector<std::string>{"a", "b"}));
    store->close();
  }
  auto store = open();
  EXPECT_EQ(store->count_nodes(), 2);
  EXPECT_FALSE(store->node_exists("ghost"));
  // The comparisons are exact, with no tolerance: a value rounded to 0.3 on its way through the
  // store would fail for "a".
  for (const auto& [id, value] : std::vector<std::pair<std::string, double>>{{"a", odd}, {"b", 0.25}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(stub_accessibility(*store, id), value);
    const auto full = store->load_node(id);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->accessibility, value);
    EXPECT_EQ(full->content, "memory " + id);
    EXPECT_EQ(full->temporal.access_count, 3);
    EXPECT_EQ(full->decay_resistance, 2.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, AccessibilityUpdateTest,
                         ::testing::Values(StoreKind::sqlite, StoreKind::encrypted, StoreKind::memory, StoreKind::json),
                         [](const ::testing::TestParamInfo<StoreKind>& info) { return store_kind_name(info.param); });

class AccessibilityLeftToAWholeSave : public EncryptedStoreTest {
 protected:
  double column(storage::SQLiteBackend& store, const std::string& id) {
    return std::get<double>(scalar(store, "SELECT accessibility FROM nodes WHERE id = ?", {id}));
  }
};

TEST_F(AccessibilityLeftToAWholeSave, PlainRecordsThatAreNoObjectAndWriteLockedStores) {
  auto store = open_store();
  for (const char* id : {"a", "b"}) ASSERT_TRUE(store->save_node(node(id, std::string("memory ") + id)));
  // Still valid JSON, but an array has no accessibility member to set, so "b" must be skipped in
  // both the column and the data.
  store->execute_raw("UPDATE nodes SET data = '[1, 2]' WHERE id = 'b'");
  EXPECT_EQ(store->update_accessibility_bulk({{"a", 0.5}, {"b", 0.5}}), std::vector<std::string>{"a"});
  EXPECT_EQ(column(*store, "a"), 0.5);
  EXPECT_EQ(column(*store, "b"), 1.0) << "the row is left whole";
  EXPECT_EQ(scalar_text(*store, "SELECT data FROM nodes WHERE id = 'b'"), "[1, 2]");

  // Under the write lock the update reports nothing written, and the column keeps the 0.5 from the
  // call above.
  store->set_incident_write_lock(true);
  EXPECT_TRUE(store->update_accessibility_bulk({{"a", 0.25}}).empty());
  EXPECT_EQ(column(*store, "a"), 0.5);
}

TEST_F(AccessibilityLeftToAWholeSave, SealedRecordsThatAreArchivedOrDoNotOpen) {
  auto store = open_encrypted();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->save_node(node(id, std::string("memory ") + id)));
  ASSERT_GT(store->archive_node("b"), 0);
  std::string data = raw_text("SELECT data FROM nodes WHERE id = 'c'");
  // Changes one character in the middle of the sealed text. The choice between 'A' and 'B'
  // guarantees a different character whatever stood there, so the record no longer opens.
  char& ch = data[data.size() / 2];
  ch = ch == 'A' ? 'B' : 'A';
  raw_exec("UPDATE nodes SET data = ? WHERE id = 'c'", {data});

  // One call mixes all three cases: "a" is written, while the archived "b" and the damaged "c" are
  // left out without stopping it.
  EXPECT_EQ(store->update_accessibility_bulk({{"a", 0.5}, {"b", 0.5}, {"c", 0.5}}), std::vector<std::string>{"a"});
  EXPECT_EQ(column(*store, "b"), 1.0);
  EXPECT_EQ(column(*store, "c"), 1.0);
  EXPECT_EQ(raw_count("nodes"), 3) << "a record that does not open is not deleted here";
  EXPECT_EQ(store->load_node("b")->accessibility, 1.0) << "the sidecar copy is untouched";
  EXPECT_EQ(store->load_node("a")->accessibility, 0.5);
}

}  // namespace
}  // namespace orvel::testing
