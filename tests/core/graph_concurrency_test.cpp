// The graph's one lock: paging, access counting, flushing and writes from
// several threads at once (also run under ThreadSanitizer).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/fake_graph_store.hpp"
#include "core/graph_test_support.hpp"

namespace {

using orvel::core::MemoryGraph;
using orvel::core::NodeState;
using orvel::testing::FakeGraphStore;
using orvel::testing::make_edge;
using orvel::testing::make_node;
using orvel::testing::make_stub;

std::string id_of(int i, const char* prefix = "n") {
  std::string id = prefix;
  id += std::to_string(i);
  return id;
}

// Every node starts as a stub whose record lies in the store, so the readers are forced to page in
// while a flusher and a writer compete for the same lock.
TEST(GraphConcurrency, ReadersPagingAndCountingBesideWriters) {
  auto store = std::make_shared<FakeGraphStore>();
  MemoryGraph g(nullptr, nullptr, store);
  constexpr int kNodes = 400;
  for (int i = 0; i < kNodes; ++i) {
    store->put(*make_node(id_of(i), id_of(i, "stored text of node ")));
    g.add_node(make_stub(id_of(i)), false, false);
  }
  for (int i = 1; i < kNodes; ++i) g.add_edge(make_edge(id_of(i, "e"), id_of(i), id_of(i / 2)), false);

  std::atomic<bool> stop{false};
  std::atomic<int> read_ok{0};
  std::vector<std::thread> threads;
  // Reader t takes nodes t, t + 3, t + 6 and so on. Each node is thus read exactly once, and
  // read_ok can reach kNodes only if no read failed.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kNodes; i += 3) {
        auto node = g.get_node(id_of(i));
        g.record_node_access(id_of(i));
        // The content is looked at under the graph's lock, because the node is shared with the
        // other threads.
        auto held = g.lock();
        if (node && node->content.rfind("stored text", 0) == 0) read_ok.fetch_add(1);
      }
    });
  threads.emplace_back([&] {
    // Bounded, so that the others are never held off the graph's lock for
    // long by flushes that follow each other without end.
    for (int step = 0; step < 2000 && !stop.load(); ++step) {
      g.flush_access_counters();
      auto snap = g.retrievable_ids_snapshot();
      (void)snap->contains("n1");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      auto n = make_node(id_of(i, "w"), id_of(i, "written by a writer thread "));
      g.add_node(n);
      n->state = NodeState::RETRACTED;
      g.update_node(n);
      if (i % 2) g.remove_node(n->id);
    }
  });
  // Thread 3 is the flusher. It is joined last, after stop is set, so that it runs beside the
  // others while they work.
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (i != 3) threads[i].join();
  stop = true;
  threads[3].join();
  EXPECT_EQ(read_ok.load(), kNodes);
  // The writer adds 200 nodes and removes those with an odd number, which leaves 100 beside the
  // original 400.
  EXPECT_EQ(g.node_count(), static_cast<std::size_t>(kNodes + 100));
  EXPECT_EQ(g.materialized_count(), static_cast<std::size_t>(kNodes));
  // Accesses recorded after the flusher's last round may still be waiting, so one more flush is
  // needed first.
  g.flush_access_counters();
  EXPECT_TRUE(g.get_dirty_access_counter_ids().empty());
}

}  // namespace
