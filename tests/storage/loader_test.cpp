// Whole-graph load and save, and the demand-paged boot loader.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/graph.hpp"
#include "orvel/core/node_spec.hpp"
#include "orvel/storage/backend.hpp"
#include "storage/fake_backend.hpp"
#include "storage/node_factory.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace orvel::storage {
namespace {

using core::DeltaSet;
using core::MemoryGraph;
using testing::FakeBackend;
using testing::make_edge;
using testing::make_node;

// 3,600,000,000 microseconds, too large for a 32-bit integer, hence the 64-bit type and literals.
constexpr std::int64_t kHourUs = 3600LL * 1000000LL;

// Nodes and edges that came from the store must not count as changes to be written back to it. The
// loop runs over all delta sets by their count, so a set added later is checked too.
bool no_pending_changes(const MemoryGraph& g) {
  for (std::size_t i = 0; i < core::DELTA_SET_COUNT; ++i)
    if (g.delta_size(static_cast<DeltaSet>(i)) != 0) return false;
  return true;
}

// The clock stands still, so phases take 0.00s and log lines can be compared as exact text. The
// backend is held by a shared pointer because the demand-paged load demands it.
class LoaderTest : public ::testing::Test {
 protected:
  testing::FakeClock clock{base::from_civil(2026, 6, 1, 12)};
  std::shared_ptr<FakeBackend> b = std::make_shared<FakeBackend>(clock);
  testing::LogCapture logs{spdlog::level::info};

  // A stored node last accessed `hours_ago` hours before now (30 days by
  // default: outside the warm-up window).
  std::shared_ptr<core::MemoryNode> stored(const std::string& id, double hours_ago = 720,
                                           bool with_spec = false) {
    // The id is part of the content so that no two of these nodes repeat each other's text by
    // accident.
    auto n = make_node("content of node " + id, {}, id, clock);
    n->temporal.last_accessed =
        clock.now().plus_micros(-static_cast<std::int64_t>(hours_ago * kHourUs));
    // A spec gets the node materialized at boot however long ago it was last accessed.
    if (with_spec) n->spec = core::NodeSpec{"goal", {}};
    b->save_node(n);
    // The backend shares this object, so a test can still change its access time or state after
    // the save and the loader will see the change.
    return n;
  }
};

// ---- whole-graph load and save ------------------------------------------------

TEST_F(LoaderTest, LoadGraphIsEagerAndKeepsPendingChanges) {
  // An empty store gives an empty graph and not a null pointer.
  EXPECT_EQ(b->load_graph()->node_count(), 0u);

  auto first = make_node("same content in both", {"d"}, "first", clock);
  auto second = make_node("same content in both", {"d"}, "second", clock);
  b->save_node(first);
  b->save_node(second);
  b->save_node(make_node("a third node", {}, "third", clock));
  b->save_edge(make_edge("first", "third", "e-ok", clock));
  // Its end "second" is dropped as a duplicate, which leaves this edge without a node just like
  // e-dangling. Neither is loaded, and only e-ok remains.
  b->save_edge(make_edge("second", "third", "e-dup-end", clock));
  b->save_edge(make_edge("third", "nowhere", "e-dangling", clock));

  auto g = b->load_graph();
  EXPECT_TRUE(g->has_node("first"));
  EXPECT_FALSE(g->has_node("second"));  // content duplicate: the first is kept
  EXPECT_EQ(g->edge_count(), 1u);
  EXPECT_TRUE(g->has_edge("e-ok"));
  // The eager graph is not tied to the store: it has no backend, and what was loaded counts as
  // added. The demand-paged graph is the opposite on both points.
  EXPECT_EQ(g->storage_backend(), nullptr);
  EXPECT_TRUE(g->delta_contains(DeltaSet::added_nodes, "first"));
  EXPECT_TRUE(g->delta_contains(DeltaSet::added_edges, "e-ok"));
}

// Saving merges by id and removes nothing: the three nodes of the graph join "kept", which the
// graph does not know, and make four.
TEST_F(LoaderTest, SaveGraphWritesEveryNodeStubsIncludedAndKeepsOtherRecords) {
  b->save_node(make_node("only in the store", {}, "kept", clock));
  MemoryGraph g(nullptr, nullptr, nullptr, clock);
  g.add_node(make_node("graph node one", {}, "g1", clock));
  g.add_node(make_node("graph node two", {}, "g2", clock));
  nlohmann::ordered_json row = {{"id", "stub1"}, {"content", "a stub"}, {"state", "active"}};
  // A stub carries only the fields of its row, yet it must be written and counted like a full
  // node.
  g.add_node(core::MemoryNode::from_stub(row, clock));
  g.add_edge(make_edge("g1", "g2", "e1", clock));

  const auto [nodes, edges] = b->save_graph(g);
  EXPECT_EQ(nodes, 3);
  EXPECT_EQ(edges, 1);
  EXPECT_TRUE(b->node_exists("stub1"));
  EXPECT_TRUE(b->node_exists("kept"));
  EXPECT_EQ(b->count_nodes(), 4);
}

// ---- demand-paged loader --------------------------------------------------------

TEST_F(LoaderTest, EmptyStoreLogsFirstAndLastLinesOnly) {
  // An edge without stored ends shows that the edges are read even when there are no nodes, and
  // that this one is then left out. The index fields are not read at all in that case.
  b->save_edge(make_edge("x", "y", "e", clock));
  auto g = b->load_graph_demand_paged();
  EXPECT_EQ(g->node_count(), 0u);
  EXPECT_EQ(g->edge_count(), 0u);
  EXPECT_EQ(b->calls["load_all_edges"], 1);
  EXPECT_EQ(b->calls["iter_node_index_fields"], 0);
  EXPECT_EQ(logs.count("  Demand-paged: 0 stubs loaded in 0.00s (0 with specs)"), 1u)
      << logs.text();
  EXPECT_FALSE(logs.contains("blob-index completion"));
  EXPECT_FALSE(logs.contains("spec nodes materialized"));
  EXPECT_FALSE(logs.contains("warmup nodes"));
  EXPECT_EQ(logs.count("  Demand-paged: 0 edges loaded in 0.00s. Total boot: 0.00s"), 1u);
}

// The eager load would drop one of two nodes with the same content; this one must keep both. They
// were last accessed 100 hours ago, outside the 24-hour warm-up window, so nothing materializes
// them during the boot.
TEST_F(LoaderTest, BootGraphHoldsStubsEdgesAndNoPendingChanges) {
  // Two active nodes whose content repeats: both are nodes of the store.
  auto a = make_node("repeated content here", {}, "a", clock);
  auto c = make_node("repeated content here", {}, "c", clock);
  for (auto& n : {a, c})
    n->temporal.last_accessed = clock.now().plus_micros(-100 * kHourUs);
  b->save_node(a);
  b->save_node(c);
  b->save_edge(make_edge("a", "c", "ac", clock));
  b->save_edge(make_edge("a", "ghost", "dangling", clock));

  auto g = b->load_graph_demand_paged();
  EXPECT_TRUE(g->has_node("a"));
  EXPECT_TRUE(g->has_node("c"));
  EXPECT_EQ(g->materialized_count(), 0u);  // both stay stubs
  // get_node_thin looks at the node without paging it in. get_node would load the full record,
  // which is why it comes last in this test.
  EXPECT_FALSE(g->get_node_thin("a")->_materialized);
  EXPECT_EQ(g->edge_count(), 1u);
  EXPECT_TRUE(no_pending_changes(*g));
  EXPECT_EQ(g->storage_backend(), b);
  EXPECT_EQ(logs.count("  Demand-paged: 2 stubs loaded in 0.00s (0 with specs)"), 1u)
      << logs.text();
  // The default index reader yields no rows.
  EXPECT_EQ(logs.count("  [IBA-24] Demand-paged: blob-index completion in 0.00s -- 0 rows, 0 "
                       "nodes indexed, 0 with domains, 0 with a source_project, 0 unreadable, "
                       "0 not in graph"),
            1u);
  EXPECT_EQ(logs.count("  Demand-paged: 1 edges loaded"), 1u);
  // A later read pages the full record in through the backend.
  EXPECT_EQ(g->get_node("a")->content, "repeated content here");
}

// The three rows stand for three outcomes: n1 is indexed with domains and a project, n2 is
// unreadable, and "elsewhere" names no node of the graph. The figures in the log line follow from
// that.
TEST_F(LoaderTest, IndexCompletionFillsDomainsFromRows) {
  stored("n1");
  stored("n2");
  b->index_rows = std::vector<IndexFieldRow>{
      make_index_field_row("n1", {{"work", "home"}, "proj", std::nullopt}),
      unreadable_index_field_row("n2"),
      make_index_field_row("elsewhere", {{"x"}, std::nullopt, std::nullopt}),
  };
  auto g = b->load_graph_demand_paged();
  EXPECT_EQ(g->ids_by_primary_domain("work"), std::vector<std::string>{"n1"});
  EXPECT_EQ(g->ids_by_source_project("proj"), std::vector<std::string>{"n1"});
  EXPECT_EQ(logs.count("-- 3 rows, 1 nodes indexed, 1 with domains, 1 with a source_project, "
                       "1 unreadable, 1 not in graph"),
            1u)
      << logs.text();
}

// An error in the index phase must cost only the rest of the index. One node with a spec and one
// accessed an hour ago are there to show that the later phases still run.
TEST_F(LoaderTest, FailingCompletionWarnsAndTheBootGoesOn) {
  stored("idx");
  stored("s1", 720, /*with_spec=*/true);
  stored("r1", 1);
  b->index_rows = std::vector<IndexFieldRow>{
      make_index_field_row("idx", {{"first"}, std::nullopt, std::nullopt}),
      make_index_field_row("r1", {{"never"}, std::nullopt, std::nullopt})};
  // The reader fails after one row, so the row for idx is filed before the error.
  b->index_rows_fail_after = 1;

  auto g = b->load_graph_demand_paged();
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "  [IBA-24] blob-index completion failed; domain and per-project indexes "
                       "stay partial (pre-S1486 behaviour)"),
            1u)
      << logs.text();
  EXPECT_FALSE(logs.contains("0 not in graph"));  // no completion line
  // What was filed before the error stays.
  EXPECT_EQ(g->ids_by_primary_domain("first"), std::vector<std::string>{"idx"});
  EXPECT_TRUE(logs.contains("  Demand-paged: 1 spec nodes materialized in 0.00s (batch)"));
  EXPECT_TRUE(logs.contains(
      "  Demand-paged: 1 warmup nodes materialized in 0.00s (1 recent, 0 goal-tree)"));
  EXPECT_TRUE(logs.contains("  Demand-paged: 0 edges loaded"));
  EXPECT_TRUE(g->is_materialized_id("s1"));
  EXPECT_TRUE(g->is_materialized_id("r1"));
}

// The window covers 24 hours and leaves out its own start: a node accessed exactly 24 hours ago
// stays a stub, one accessed 1,000 microseconds later is materialized.
TEST_F(LoaderTest, WarmupWindowIsStrictlyLaterThanTheCutoff) {
  auto at_cutoff = stored("at-cutoff");
  at_cutoff->temporal.last_accessed = clock.now().plus_micros(-24 * kHourUs);
  auto just_inside = stored("inside");
  just_inside->temporal.last_accessed = clock.now().plus_micros(-24 * kHourUs + 1000);
  stored("old");

  auto g = b->load_graph_demand_paged();
  EXPECT_FALSE(g->is_materialized_id("at-cutoff"));
  EXPECT_TRUE(g->is_materialized_id("inside"));
  EXPECT_FALSE(g->is_materialized_id("old"));
  EXPECT_TRUE(logs.contains("  Demand-paged: 1 warmup nodes materialized in 0.00s (1 recent, 0 goal-tree)"))
      << logs.text();
}

TEST_F(LoaderTest, WarmupTakesTheNewestFiveHundredStubOrderBreakingTies) {
  // 150 nodes accessed at one and the same time, then 450 accessed later,
  // each at its own time: the 450 and the first 50 of the tied ones win.
  for (int i = 0; i < 150; ++i) stored("tie" + std::to_string(i), 10);
  // These times run from 5 hours ago to 5.0 - 449 * 0.001 = 4.551 hours ago, so new449 is the most
  // recent and no two are equal.
  for (int i = 0; i < 450; ++i) stored("new" + std::to_string(i), 5.0 - i * 0.001);

  auto g = b->load_graph_demand_paged();
  EXPECT_EQ(g->materialized_count(), 500u);
  EXPECT_TRUE(g->is_materialized_id("new0"));
  EXPECT_TRUE(g->is_materialized_id("new449"));
  EXPECT_TRUE(g->is_materialized_id("tie0"));
  EXPECT_TRUE(g->is_materialized_id("tie49"));
  // All 600 nodes are inside the 24-hour window, so it is only the limit of 500 that keeps this
  // one out.
  EXPECT_FALSE(g->is_materialized_id("tie50"));
  EXPECT_TRUE(logs.contains("(500 recent, 0 goal-tree)")) << logs.text();
  EXPECT_TRUE(no_pending_changes(*g));
}

TEST_F(LoaderTest, GoalTreeTakesLiveDependenciesOfActiveGoals) {
  stored("goal1", 720, true);
  stored("goal2", 720, true);
  auto inactive = stored("goal3", 720, true);
  // Being pending keeps goal3 out of the goal tree but not out of the spec phase, so it is one of
  // the four spec nodes expected below.
  inactive->state = core::NodeState::PENDING;
  stored("nogoal", 720, true);  // a spec without a goal contributes nothing
  stored("recent", 1);
  stored("d1");
  stored("d2");
  stored("x");
  // Only d1 and d2 count from this list: "absent" is not in the store, goal2 is already
  // materialized as a spec node, and "recent" is taken for its access time.
  b->goals["goal1"] = {"absent", "goal2", "recent", "d1", "d2"};
  b->goals["goal2"] = {"d1"};
  b->goals["goal3"] = {"x"};

  auto g = b->load_graph_demand_paged();
  EXPECT_TRUE(g->is_materialized_id("d1"));
  EXPECT_TRUE(g->is_materialized_id("d2"));
  EXPECT_FALSE(g->is_materialized_id("x"));
  // d1 counts twice in the goal-tree figure and is materialised once.
  EXPECT_TRUE(logs.contains("  Demand-paged: 4 spec nodes materialized in 0.00s (batch)"))
      << logs.text();
  // The three nodes are "recent", d1 and d2. The goal-tree figure counts d1, d2 and d1 again, so
  // the two figures in brackets add up to four and not to the total.
  EXPECT_TRUE(
      logs.contains("  Demand-paged: 3 warmup nodes materialized in 0.00s (1 recent, 3 goal-tree)"))
      << logs.text();
}

// The limit applies within a single goal's list: of 300 dependencies the first 200 are taken in
// the order listed. All were last accessed 720 hours ago, so none comes in as recent.
TEST_F(LoaderTest, GoalTreeStopsAtTwoHundredMidList) {
  stored("goal", 720, true);
  std::vector<std::string> deps;
  for (int i = 0; i < 300; ++i) {
    deps.push_back("dep" + std::to_string(i));
    stored(deps.back());
  }
  b->goals["goal"] = deps;
  auto g = b->load_graph_demand_paged();
  EXPECT_TRUE(g->is_materialized_id("dep199"));
  EXPECT_FALSE(g->is_materialized_id("dep200"));
  EXPECT_TRUE(logs.contains("200 warmup nodes materialized in 0.00s (0 recent, 200 goal-tree)"))
      << logs.text();
}

TEST_F(LoaderTest, SpecBatchReadsInChunksAndCountsEveryNode) {
  for (int i = 0; i < 1201; ++i) stored("spec" + std::to_string(i), 720, true);
  // With the warm-up off, the recorded batches are those of the spec phase alone.
  auto g = b->load_graph_demand_paged(/*extended_warmup=*/false);
  ASSERT_FALSE(b->batch_requests.empty());
  // The sum of the batch sizes, together with the number of nodes materialized, shows that no id
  // was skipped or asked for twice where one chunk ends and the next begins.
  std::size_t asked = 0;
  for (const auto& ids : b->batch_requests) {
    EXPECT_LE(ids.size(), ID_CHUNK_SIZE);
    asked += ids.size();
  }
  EXPECT_EQ(asked, 1201u);
  EXPECT_EQ(g->materialized_count(), 1201u);
  EXPECT_TRUE(logs.contains("  Demand-paged: 1201 spec nodes materialized in 0.00s (batch)"));
  EXPECT_FALSE(logs.contains("warmup nodes"));
  EXPECT_TRUE(no_pending_changes(*g));
}

// The line is absent in two cases: the warm-up is switched off although a node was accessed an
// hour ago, or it is on but finds nothing, the only node being 48 hours old.
TEST_F(LoaderTest, NoWarmupLineWhenTheWarmupIsOffOrEmpty) {
  stored("recent", 1);
  auto g = b->load_graph_demand_paged(false);
  EXPECT_FALSE(g->is_materialized_id("recent"));
  EXPECT_FALSE(logs.contains("warmup nodes"));
  // Without this the second half would also be judged by lines the first boot logged, such as the
  // one about edges.
  logs.clear();
  auto stale = std::make_shared<FakeBackend>(clock);
  auto n = make_node("not accessed lately", {}, "stale", clock);
  n->temporal.last_accessed = clock.now().plus_micros(-48 * kHourUs);
  stale->save_node(n);
  stale->load_graph_demand_paged();
  EXPECT_FALSE(logs.contains("warmup nodes"));
  EXPECT_TRUE(logs.contains("edges loaded"));
}

TEST_F(LoaderTest, TimingsFollowThePhases) {
  // Each clock reading moves the monotonic clock forward one second; the
  // lines report the phase they measure.
  struct SteppingClock : base::Clock {
    mutable double t = 0;
    base::Timestamp now_at = base::from_civil(2026, 6, 1, 12);
    base::Timestamp now() const override { return now_at; }
    // Every reading counts as a second, so the number and order of the loader's readings are under
    // test as well: one more would change the total, which is 6 - 1 = 5.00s.
    double monotonic() const override { return t += 1.0; }
  } stepping;
  auto s = std::make_shared<FakeBackend>(stepping);
  auto n = make_node("a spec node of the store", {}, "s", stepping);
  n->spec = core::NodeSpec{"goal", {}};
  s->save_node(n);
  s->load_graph_demand_paged(false);
  // t0=1, t1=2 (stubs 1.00s), completion measured 3-2, t1=4, t2=5 (spec 1.00s), t4=6
  EXPECT_TRUE(logs.contains("1 stubs loaded in 1.00s (1 with specs)")) << logs.text();
  EXPECT_TRUE(logs.contains("blob-index completion in 1.00s")) << logs.text();
  EXPECT_TRUE(logs.contains("1 spec nodes materialized in 1.00s (batch)")) << logs.text();
  EXPECT_TRUE(logs.contains("0 edges loaded in 1.00s. Total boot: 5.00s")) << logs.text();
}

// The graph keeps a shared pointer to its backend in order to page records in later. An object on
// the stack has no such owner to share, so the load must refuse it with a ValueError.
TEST(LoaderOwnership, NeedsABackendHeldBySharedPtr) {
  testing::FakeClock clock;
  FakeBackend on_stack(clock);
  EXPECT_THROW(on_stack.load_graph_demand_paged(), base::ValueError);
}

}  // namespace
}  // namespace orvel::storage
