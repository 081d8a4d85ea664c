// Access counters: recording on the node as held and flushing in one batch.
#include <gtest/gtest.h>

#include "core/fake_graph_store.hpp"
#include "core/graph_test_support.hpp"
#include "support/fake_clock.hpp"

namespace {

using orvel::core::MemoryGraph;
using orvel::testing::FakeClock;
using orvel::testing::FakeGraphStore;
using orvel::testing::make_node;
using orvel::testing::make_stub;

TEST(GraphCounters, AccessOnAStubCountsWithoutPagingIn) {
  FakeClock clock(orvel::base::from_civil(2025, 3, 1, 8, 30, 0, 250000));
  auto store = std::make_shared<FakeGraphStore>();
  MemoryGraph g(nullptr, nullptr, store, clock);
  g.add_node(make_stub("s"), false, false);
  auto stub = g.get_node_thin("s");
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
  g.remove_node("b");
  EXPECT_EQ(g.flush_access_counters(), 1) << "the removed node's counters went with it";
  ASSERT_EQ(store->counter_writes.size(), 1u);
  ASSERT_EQ(store->counter_writes[0].size(), 1u);
  EXPECT_EQ(store->counter_writes[0][0],
            (orvel::core::CounterUpdate{"a", base_count + 3, "2025-03-01T08:30:00.250000+00:00"}));
  EXPECT_TRUE(g.get_dirty_access_counter_ids().empty());

  // A failed write keeps every id and reaches the caller.
  g.record_node_access("a");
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
  EXPECT_EQ(g.flush_access_counters(), 0);
  EXPECT_EQ(g.get_dirty_access_counter_ids().size(), 4u);
  auto store = std::make_shared<FakeGraphStore>();
  g.set_storage_backend(store);
  EXPECT_EQ(g.flush_access_counters(), 4);
  EXPECT_EQ(store->counter_writes.at(0).size(), 4u);
}

TEST(GraphCounters, ResidencyViews) {
  MemoryGraph g;
  g.add_node(make_stub("s"), false, false);
  const auto hits = g.hot_cache().hits(), misses = g.hot_cache().misses();
  EXPECT_FALSE(g.get_node_thin("s")->_materialized);
  EXPECT_EQ(g.hot_cache().hits(), hits);
  EXPECT_EQ(g.hot_cache().misses(), misses);
  EXPECT_EQ(g.materialized_count(), 0u);
  EXPECT_EQ(g.get_node_thin("ghost"), nullptr);

  auto long_node = make_node("l", std::string(150, 'x'));
  g.add_node(long_node);
  EXPECT_EQ(g._get_content_preview("l", *long_node), std::string(100, 'x'));
  auto empty = make_node("e", "", orvel::core::NodeState::PENDING);
  EXPECT_EQ(g._get_content_preview("e", *empty), "");
  auto s1 = g.cache_stats();
  auto s2 = g.cache_stats();
  EXPECT_EQ(s1, s2);
}

}  // namespace
