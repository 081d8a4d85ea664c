// HNSWIndex while a background build runs beside writers (matrix change +
// notification) and searches: the journal keeps the new index in step.
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvel/embeddings/embedding_matrix.hpp"
#include "orvel/embeddings/hnsw_index.hpp"
#include "embeddings/vectors.hpp"

namespace orvel::embeddings {
namespace {

constexpr std::size_t kConcurrentDim = 8;

TEST(HnswConcurrency, BackgroundBuildBesideWritesAndSearches) {
  EmbeddingMatrix m;
  HNSWIndex index(HNSW_EF_QUERY, 500);
  index.set_build_threads(2);
  std::mt19937 seed_rng(5);
  for (int i = 0; i < 1500; ++i) m.add(fmt::format("seed{}", i), testing::random_unit(seed_rng, kConcurrentDim));
  ASSERT_TRUE(index.build(m));

  // Writers change matrix and index together, as the embedding service does;
  // searches take the shared side so that they never see one without the other.
  std::shared_mutex write_pair;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};

  // The background build starts reading the matrix once the writers are
  // under way, so that their changes overlap its snapshot and bulk add.
  std::atomic<int> progress{0};
  index.set_build_started_hook([&] {
    while (progress.load() < 150) std::this_thread::yield();
  });
  ASSERT_TRUE(index.start_background([&] { index.build(m); }));

  auto writer = [&](int w) {
    std::mt19937 rng(10 + w);
    for (int round = 0; round < 300; ++round) {
      const std::string key = fmt::format("w{}-{}", w, round);
      const auto v = testing::random_unit(rng, kConcurrentDim);
      {
        std::unique_lock lock(write_pair);
        m.add(key, v);
        index.notify_added(key, v);
      }
      ++progress;
      if (round % 4 == 0) {
        const std::string victim = fmt::format("seed{}", w * 300 + round);
        std::unique_lock lock(write_pair);
        m.remove(victim);
        index.notify_removed(victim);
      }
    }
  };
  auto searcher = [&](int s) {
    std::mt19937 rng(50 + s);
    // A bounded number of searches, each after a gap: glibc's rwlock lets
    // back-to-back readers starve a waiting writer, and a gap alone does not
    // help when a search takes longer than the gap.
    for (int step = 0; step < 1000 && !stop.load(); ++step) {
      const auto q = testing::random_unit(rng, kConcurrentDim);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::shared_lock lock(write_pair);
      const auto r = index.search(q, m, 10);
      if (!r.empty() && r.size() != 10) ++bad;
      for (std::size_t i = 1; i < r.size(); ++i)
        if (r[i - 1].second + 1e-6 < r[i].second) ++bad;
      (void)index.repr();
      (void)index.needs_rebuild();
    }
  };

  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) threads.emplace_back(searcher, s);
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) writers.emplace_back(writer, w);
  for (auto& t : writers) t.join();
  while (index.background_running()) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  // Whichever index is installed now mirrors the matrix exactly; if the
  // drift test retired the old one before the swap, a rebuild does.
  if (!index.is_usable()) {
    ASSERT_TRUE(index.build(m));
  }
  EXPECT_EQ(index.built_count(), m.count());
  for (const auto& node_id : m.get_node_ids()) ASSERT_TRUE(index.label_of(node_id).has_value()) << node_id;
  index.shutdown();
}

}  // namespace
}  // namespace orvel::embeddings
