// The edge row and the single-edge operations.
#include "orvel/base/json.hpp"
#include "sqlite_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

using storage::sqlite::Value;

// Runs edge saves, loads, deletes and listings against a store file, and checks the results both
// through the typed calls and through raw SQL on the store's own connection. SetUp saves nodes a,
// b and c first, because an edge whose end is not a saved node is refused by the foreign key. The
// fixture's clock moves only when a test advances it, so timestamps can be compared as exact text.
class SQLiteEdgeTest : public SQLiteTest {
 public:
  void SetUp() override {
    store = open_store();
    for (auto id : {"a", "b", "c"}) ASSERT_TRUE(store->save_node(node(id, std::string("node ") + id)));
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST_F(SQLiteEdgeTest, RowHoldsTheCurrentWeightTypeTextAndTheWholeRecord) {
  auto e = edge("e1", "a", "b");
  e->relationship.type = core::RelationshipType::CONTRADICTS;
  // The three weights differ so that the 0.8 read back from the weight column can only have come
  // from current; initial and peak survive only inside the data text.
  e->weight.current = 0.8;
  e->weight.initial = 0.3;
  e->weight.peak = 0.9;
  ASSERT_TRUE(store->save_edge(e));
  auto rows = store->execute_raw(
      "SELECT id, source_node, target_node, relationship_type, weight, data FROM edges");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows[0][3]), "contradicts");
  EXPECT_EQ(std::get<double>(rows[0][4]), 0.8);
  EXPECT_EQ(std::get<std::string>(rows[0][5]), base::dumps(e->to_dict()));
  EXPECT_NE(std::get<std::string>(rows[0][5]).find("\"created_at\": \"2025-01-02 03:04:05+00:00\""),
            std::string::npos);
  // The bulk row hook gives the same six values.
  auto hook = store->_edge_row(*e);
  for (std::size_t i = 0; i < hook.size(); ++i) EXPECT_EQ(hook[i], rows[0][i]) << i;
  EXPECT_EQ(*store->load_edge("e1"), *e);
}

TEST_F(SQLiteEdgeTest, SaveReplacesTheWholeRow) {
  ASSERT_TRUE(store->save_edge(edge("e1", "a", "b")));
  // Same id, but other ends, type and weight, so a save that updated just some of the columns
  // would fail the comparison below.
  auto again = edge("e1", "b", "c");
  again->relationship.type = core::RelationshipType::SUPPORTS;
  again->weight.current = 0.1;
  ASSERT_TRUE(store->save_edge(again));
  EXPECT_EQ(store->count_edges(), 1);
  EXPECT_EQ(*store->load_edge("e1"), *again);
}

TEST_F(SQLiteEdgeTest, FailuresAndWriteLock) {
  const auto stamp = store->get_meta_value("last_modified");
  // The clock moves on so that a stamp written by a failed save or an unmatched delete would
  // differ from the one kept above.
  clock_.advance(5);
  EXPECT_FALSE(store->save_edge(edge("e1", "a", "missing")));  // foreign key
  EXPECT_EQ(store->count_edges(), 0);
  EXPECT_EQ(store->get_meta_value("last_modified"), stamp);
  EXPECT_FALSE(store->delete_edge("unknown"));
  EXPECT_EQ(store->get_meta_value("last_modified"), stamp);
  EXPECT_EQ(store->load_edge("unknown"), nullptr);

  ASSERT_TRUE(store->save_edge(edge("e1", "a", "b")));
  store->set_incident_write_lock(true);
  EXPECT_FALSE(store->save_edge(edge("e2", "a", "c")));
  EXPECT_TRUE(store->delete_edge("e1"));  // deletions go ahead
  EXPECT_EQ(store->count_edges(), 0);
}

TEST_F(SQLiteEdgeTest, ReadsOfAllAndOfOneNode) {
  ASSERT_TRUE(store->save_edge(edge("ab", "a", "b")));
  ASSERT_TRUE(store->save_edge(edge("bc", "b", "c")));
  ASSERT_TRUE(store->save_edge(edge("aa", "a", "a")));
  // The edge aa matches node a as source and as target, yet counts once: ab and aa make 2, not 3.
  EXPECT_EQ(store->load_edges_for_node("a").size(), 2u);  // the self-loop once
  EXPECT_EQ(store->load_edges_for_node("c").size(), 1u);
  EXPECT_TRUE(store->edge_exists("bc"));
  EXPECT_FALSE(store->edge_exists("zz"));

  // Only the data text is spoiled. The id and both ends stay intact, so the row is still found for
  // node c.
  store->execute_raw("UPDATE edges SET data = 'not json' WHERE id = 'bc'");
  LogCapture logs;
  // The full listing drops the bad row with a debug message and returns the other two, while the
  // read for one node lets the parse error out.
  auto all = store->load_all_edges();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(logs.count(spdlog::level::debug, "Skipping unreadable edge: "), 1u);
  EXPECT_THROW(store->load_edges_for_node("c"), base::ValueError);
}

}  // namespace
}  // namespace orvel::testing
