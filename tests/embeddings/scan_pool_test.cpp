// The shared scan pool: every part runs exactly once, on the caller or a pool
// thread, also while many callers split their scans at the same time.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/embeddings/scan_pool.hpp"

namespace orvel::embeddings {
namespace {

TEST(ScanPool, RunsEveryPartOnceAndReturnsWhenAllAreDone) {
  for (int threads : {1, 2, 5}) {
    SCOPED_TRACE(threads);
    ScanPool pool(threads);
    EXPECT_EQ(pool.width(), threads);
    for (std::size_t parts : {0u, 1u, 3u, 17u}) {
      std::vector<std::atomic<int>> hits(parts);
      pool.run(parts, [&](std::size_t i) { hits[i].fetch_add(1); });
      for (std::size_t i = 0; i < parts; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
    }
  }
}

TEST(ScanPoolConcurrency, ManyCallersSplitAtOnce) {
  ScanPool pool(4);
  constexpr int CALLERS = 8, ROUNDS = 200;
  constexpr std::size_t PARTS = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < CALLERS; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < ROUNDS; ++r) {
        std::vector<int> hits(PARTS, 0);  // each part writes only its own slot
        pool.run(PARTS, [&](std::size_t i) { ++hits[i]; });
        for (int h : hits) {
          if (h != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvel::embeddings
