// Access counters: recording on the node as held and flushing in one batch.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/fake_graph_store.hpp"
#include "core/graph_test_support.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/core/cluster.hpp"
#include "support/fake_clock.hpp"

namespace {

using orvel::core::DeltaSet;
using orvel::core::MemoryGraph;
using orvel::testing::FakeClock;
using orvel::testing::FakeGraphStore;
using orvel::testing::FakeSealer;
using orvel::testing::make_node;
using orvel::testing::make_stub;

// Counting an access works on whatever object the graph holds. Loading the record for it would
// turn each access of a stub into a storage read.
TEST(GraphCounters, AccessOnAStubCountsWithoutPagingIn) {
  FakeClock clock(orvel::base::from_civil(2025, 3, 1, 8, 30, 0, 250000));
  auto store = std::make_shared<FakeGraphStore>();
  MemoryGraph g(nullptr, nullptr, store, clock);
  g.add_node(make_stub("s"), false, false);
  auto stub = g.get_node_thin("s");
  // Starting at 0.95 shows the upper limit: the access raises the value, and the result is exactly
  // 1.0 rather than something above it.
  stub->accessibility = 0.95;
  const auto count = stub->temporal.access_count;
  g.record_node_access("s");
  EXPECT_EQ(stub->temporal.access_count, count + 1);
  EXPECT_EQ(stub->temporal.last_accessed, clock.now());
  EXPECT_DOUBLE_EQ(stub->accessibility, 1.0);
  EXPECT_FALSE(g.is_materialized_id("s"));
  EXPECT_EQ(store->batch_calls, 0);
  EXPECT_EQ(g.get_dirty_access_counter_ids(), std::unordered_set<std::string>{"s"});
  g.record_node_access("ghost");  // unknown ids are ignored
  EXPECT_EQ(g.get_dirty_access_counter_ids().size(), 1u);
  EXPECT_EQ(g.retrievable_version(), 1u) << "accesses touch no index";
}

TEST(GraphCounters, FlushSequences) {
  FakeClock clock(orvel::base::from_civil(2025, 3, 1, 8, 30, 0, 250000));
  auto store = std::make_shared<FakeGraphStore>();
  MemoryGraph g(nullptr, nullptr, store, clock);
  g.add_node(make_node("a", "memory a text"));
  g.add_node(make_node("b", "memory b text"));

  EXPECT_EQ(g.flush_access_counters(), 0);
  EXPECT_EQ(store->counter_calls, 0) << "nothing dirty, no storage call";

  // Three accesses, one triple with the count after the third.
  const auto base_count = g.get_node_thin("a")->temporal.access_count;
  for (int i = 0; i < 3; ++i) g.record_node_access("a");
  g.record_node_access("b");
  // Removing b drops its pending counter as well, so the flush has one id left to write and
  // storage never hears of b.
  g.remove_node("b");
  EXPECT_EQ(g.flush_access_counters(), 1) << "the removed node's counters went with it";
  ASSERT_EQ(store->counter_writes.size(), 1u);
  ASSERT_EQ(store->counter_writes[0].size(), 1u);
  // The triple holds the id, the absolute count and the time as ISO text. The count is the old one
  // plus three, not an increment, and the 250000 microseconds of the fake clock appear as
  // ".250000".
  EXPECT_EQ(store->counter_writes[0][0],
            (orvel::core::CounterUpdate{"a", base_count + 3, "2025-03-01T08:30:00.250000+00:00"}));
  EXPECT_TRUE(g.get_dirty_access_counter_ids().empty());

  // A failed write keeps every id and reaches the caller.
  g.record_node_access("a");
  // The ids may be forgotten only once storage has accepted them. After the failed call "a" is
  // still dirty, so the next flush writes it with no new access needed.
  store->fail_counters = true;
  EXPECT_THROW(g.flush_access_counters(), std::runtime_error);
  EXPECT_EQ(g.get_dirty_access_counter_ids(), std::unordered_set<std::string>{"a"});
  store->fail_counters = false;
  EXPECT_EQ(g.flush_access_counters(), 1);
  EXPECT_TRUE(g.get_dirty_access_counter_ids().empty());
}

TEST(GraphCounters, WithoutBackendTheIdsWaitAndNothingIsReportedWritten) {
  MemoryGraph g;
  for (const char* id : {"a", "b", "c", "d"}) {
    g.add_node(make_node(id, std::string("memory ") + id + " text"));
    g.record_node_access(id);
  }
  // Zero here means that nothing was written, not that nothing is waiting: the four ids stay
  // dirty. Once a backend is set, the next flush delivers all four in one batch.
  EXPECT_EQ(g.flush_access_counters(), 0);
  EXPECT_EQ(g.get_dirty_access_counter_ids().size(), 4u);
  auto store = std::make_shared<FakeGraphStore>();
  g.set_storage_backend(store);
  EXPECT_EQ(g.flush_access_counters(), 4);
  EXPECT_EQ(store->counter_writes.at(0).size(), 4u);
}

// The same write is tried on a stub, a full node and a node whose content is sealed. In each case
// the value must change in place, without paging in, unsealing or replacing the object.
TEST(GraphCounters, AccessibilityIsWrittenOnTheNodeAsHeld) {
  struct Case {
    const char* label;
    std::shared_ptr<orvel::core::MemoryNode> node;
    bool sealed_content;
  };
  auto secret = make_node("sealed", "my bank pin is 1234");
  // High sensitivity together with the sealer given to the graph makes this node's content be held
  // as a sentinel instead of its text.
  secret->sensitivity = "high";
  const std::vector<Case> cases = {
      {"stub", make_stub("stub"), false},
      {"full node", make_node("full", "an ordinary memory"), false},
      {"sealed node", secret, true},
  };
  FakeClock clock;
  auto store = std::make_shared<FakeGraphStore>();
  auto sink = std::make_shared<orvel::testing::RecordingSink>();
  MemoryGraph g(sink, std::make_shared<orvel::testing::FakeSealer>(), store, clock);
  auto tracker = std::make_shared<orvel::core::ChangeTracker>();
  tracker->register_subscriber("watcher");
  g.set_change_tracker(tracker);
  for (const Case& c : cases) {
    store->put(*c.node);
    g.add_node(c.node, true, false);
  }
  // Adding the nodes filled the delta sets, the tracker and the sink. All three are emptied here
  // so that the expectations below see only the accessibility writes.
  g.clear_pending_changes();
  tracker->drain("watcher");
  sink->events.clear();
  const auto version = g.retrievable_version();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto held = g.get_raw_node(c.node->id);
    EXPECT_TRUE(g.write_node_accessibility(c.node->id, 0.25));
    EXPECT_EQ(g.get_raw_node(c.node->id), held) << "the object held is kept";
    EXPECT_DOUBLE_EQ(held->accessibility, 0.25);
    // Only the sealed node may show the sentinel. If the write had unsealed it, its plain text
    // would now be held in memory and this comparison would fail.
    EXPECT_EQ(held->content == FakeSealer::sentinel(c.node->id), c.sealed_content);
    EXPECT_DOUBLE_EQ(g.get_node_thin(c.node->id)->accessibility, 0.25);
    EXPECT_TRUE(g.delta_contains(DeltaSet::dirty_nodes, c.node->id));
    // The node has to be saved, but its blob has not changed, so the two delta sets must differ
    // here.
    EXPECT_FALSE(g.delta_contains(DeltaSet::blob_changed_nodes, c.node->id));
  }
  EXPECT_FALSE(g.write_node_accessibility("ghost", 0.5));
  EXPECT_EQ(store->load_node_calls + store->batch_calls, 0) << "no stub paged in";
  EXPECT_FALSE(g.get_node_thin("stub")->_materialized);
  EXPECT_TRUE(sink->events.empty()) << "no per-node event";
  EXPECT_EQ(g.retrievable_version(), version) << "no index moved";
  EXPECT_TRUE(tracker->drain("watcher").changed.empty()) << "a lower accessibility makes no new candidate";
  // The stub's value wins over its record once it is paged in.
  EXPECT_DOUBLE_EQ(g.get_node("stub")->accessibility, 0.25);
}

// Whether a stub's pending change can be saved through the store's
// accessibility alone: only while an accessibility write on the stub is all
// that changed since its last save.
TEST(GraphCounters, AStubChangedOnlyInItsAccessibilityIsSavedWithoutItsRecord) {
  // column_value is the accessibility that may be saved by itself; nullopt means that the whole
  // record is needed or that nothing is pending.
  struct Case {
    const char* label;
    std::function<void(MemoryGraph&)> writes;
    std::optional<double> column_value;
  };
  const auto decay = [](double v) { return [v](MemoryGraph& g) { g.write_node_accessibility("s", v); }; };
  // Runs a and then b. Both are captured by value because the returned function outlives the
  // parameters of this call.
  const auto then = [](std::function<void(MemoryGraph&)> a, std::function<void(MemoryGraph&)> b) {
    return [a, b](MemoryGraph& g) {
      a(g);
      b(g);
    };
  };
  // Marks the stub dirty for a reason other than its accessibility. Such a mark rules out the
  // short save whether it comes before or after the decay, and both orders are in the table.
  const auto mark = [](MemoryGraph& g) { g.delta_add(DeltaSet::dirty_nodes, "s"); };
  // Stands for a finished save: the pending changes are gone, so a later decay is judged afresh.
  // The last case relies on this and ends with 0.125 although a mark came earlier.
  const auto save_all = [](MemoryGraph& g) { g.clear_pending_changes(); };
  const std::vector<Case> cases = {
      {"one decay", decay(0.5), 0.5},
      {"two decays", then(decay(0.5), decay(0.25)), 0.25},
      {"never written", [](MemoryGraph&) {}, std::nullopt},
      {"decayed and saved", then(decay(0.5), save_all), std::nullopt},
      {"marked before the decay", then(mark, decay(0.5)), std::nullopt},
      {"marked after the decay", then(decay(0.5), mark), std::nullopt},
      {"marked for a whole save after", then(decay(0.5), [](MemoryGraph& g) { g.mark_node_for_persist("s"); }),
       std::nullopt},
      {"paged in after", then(decay(0.5), [](MemoryGraph& g) { g.get_node("s"); }), std::nullopt},
      {"record missing, handed back to update_node",
       then(decay(0.5),
            [](MemoryGraph& g) {
              g.set_storage_backend(nullptr);  // the stub cannot be paged in
              g.update_node(g.get_node_thin("s"), {.blob_changed = false});
            }),
       std::nullopt},
      {"record missing, assigned to a cluster",
       then(decay(0.5),
            [](MemoryGraph& g) {
              g.set_storage_backend(nullptr);
              g.add_cluster(std::make_shared<orvel::core::Cluster>(orvel::core::ClusterFields{.id = "k"}));
              g.assign_node_to_cluster("s", "k");
            }),
       std::nullopt},
      {"whole save done, decayed again",
       then(then(then(decay(0.5), mark), save_all), decay(0.125)), 0.125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto store = std::make_shared<FakeGraphStore>();
    store->put(*make_node("s", "the stored memory"));
    MemoryGraph g(nullptr, nullptr, store);
    g.add_node(make_stub("s"), false, false);
    // Adding a stub marks it dirty by itself. Without this call each case would start like "marked
    // before the decay", and the expected values 0.5, 0.25 and 0.125 could not come out.
    g.clear_pending_changes();
    c.writes(g);
    EXPECT_EQ(g.stub_accessibility_change("s"), c.column_value);
  }
  // A full node always saves its record; an unknown id has nothing to save.
  MemoryGraph g;
  g.add_node(make_node("full", "an ordinary memory"));
  g.clear_pending_changes();
  g.write_node_accessibility("full", 0.5);
  EXPECT_EQ(g.stub_accessibility_change("full"), std::nullopt);
  EXPECT_EQ(g.stub_accessibility_change("ghost"), std::nullopt);
}

TEST(GraphCounters, ResidencyViews) {
  MemoryGraph g;
  g.add_node(make_stub("s"), false, false);
  // Reading through get_node_thin must not count as use of the hot cache, so its hit and miss
  // counts are compared before and after.
  const auto hits = g.hot_cache().hits(), misses = g.hot_cache().misses();
  EXPECT_FALSE(g.get_node_thin("s")->_materialized);
  EXPECT_EQ(g.hot_cache().hits(), hits);
  EXPECT_EQ(g.hot_cache().misses(), misses);
  EXPECT_EQ(g.materialized_count(), 0u);
  EXPECT_EQ(g.get_node_thin("ghost"), nullptr);

  auto long_node = make_node("l", std::string(150, 'x'));
  g.add_node(long_node);
  // The preview is cut at 100 characters, so 150 of them come back as 100. Shorter text is
  // returned whole, and empty text gives an empty preview.
  EXPECT_EQ(g._get_content_preview("l", *long_node), std::string(100, 'x'));
  auto empty = make_node("e", "", orvel::core::NodeState::PENDING);
  EXPECT_EQ(g._get_content_preview("e", *empty), "");
  // Two calls in a row must agree, which shows that reading the statistics does not alter them.
  auto s1 = g.cache_stats();
  auto s2 = g.cache_stats();
  EXPECT_EQ(s1, s2);
}

}  // namespace
