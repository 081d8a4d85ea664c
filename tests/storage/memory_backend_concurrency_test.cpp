// The in-memory backend guards its maps: writers and readers on several
// threads see whole records and lose none.
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvel/storage/memory_backend.hpp"
#include "storage/node_factory.hpp"

namespace orvel::storage {
namespace {

TEST(MemoryBackendConcurrency, ParallelWritersAndReadersLoseNothing) {
  MemoryBackend b;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&b, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = fmt::format("t{}-{}", t, i);
        b.save_node(testing::make_node(fmt::format("memory {}", id), {}, id));
        if (i > 0) b.save_edge(testing::make_edge(id, fmt::format("t{}-0", t)));
        (void)b.load_all_nodes().size();
        (void)b.load_edges_for_node(id);
        (void)b.get_metadata();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(b.count_nodes(), kThreads * kPerThread);
  EXPECT_EQ(b.count_edges(), kThreads * (kPerThread - 1));
}

}  // namespace
}  // namespace orvel::storage
