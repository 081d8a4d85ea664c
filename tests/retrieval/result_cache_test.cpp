#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/retrieval/result_cache.hpp"
#include "support/fake_clock.hpp"

namespace orvel::retrieval {
namespace {

ResultPtr result(const std::string& q) {
  auto r = std::make_shared<RetrievalResult>();
  r->query = q;
  return r;
}

struct CacheTest : ::testing::Test {
  orvel::testing::FakeClock clock;
  RetrievalCache cache{64, 0.88, 300.0, clock};
  const std::vector<float> v{1.0f, 0.0f};
};

TEST_F(CacheTest, TtlBoundary) {
  auto r = result("a");
  cache.store(v, r);
  clock.set_monotonic(clock.monotonic() + 300.0);
  EXPECT_EQ(cache.lookup(v), r);  // exactly ttl old still serves
  clock.set_monotonic(clock.monotonic() + 0.001);
  EXPECT_EQ(cache.lookup(v), nullptr);
  EXPECT_EQ(cache.size(), 0u);  // purged by that lookup
}

TEST_F(CacheTest, ThresholdBoundaryAndTies) {
  // cos = 0.88 exactly in binary? Use a vector whose cosine with v is >= 0.88 and one below.
  const double c = 0.88;
  const std::vector<float> at{static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c))};
  auto r = result("a");
  cache.store(at, r);
  const double sim = static_cast<double>(at[0]) / std::sqrt(double(at[0]) * at[0] + double(at[1]) * at[1]);
  EXPECT_EQ(cache.lookup(v) == r, sim >= 0.88);
  const std::vector<float> below{0.8f, 0.6f};
  RetrievalCache c2(64, 0.88, 300.0, clock);
  c2.store(below, r);
  EXPECT_EQ(c2.lookup(v), nullptr);
  // Two equal entries: the older one answers.
  RetrievalCache c3(64, 0.88, 300.0, clock);
  auto older = result("older");
  c3.store(v, older);
  c3.store(v, result("newer"));
  EXPECT_EQ(c3.lookup(v), older);
  EXPECT_EQ(c3.lookup(v), older);  // same object every hit
  EXPECT_EQ(c3.size(), 2u);
}

TEST_F(CacheTest, FifoEvictionShapesAndStats) {
  RetrievalCache small(2, 0.88, 300.0, clock);
  auto a = result("a"), b = result("b"), c = result("c");
  small.store(v, a);
  small.store(std::vector<float>{0.0f, 1.0f}, b);
  small.lookup(v);  // a hit does not renew a
  small.store(v, c);
  EXPECT_EQ(small.size(), 2u);
  EXPECT_EQ(small.lookup(v), c);  // a was the oldest and left
  EXPECT_EQ(small.lookup(v, "other-shape"), nullptr);
  const auto s = small.stats();
  EXPECT_EQ(s["hits"], 2);
  EXPECT_EQ(s["misses"], 1);
  EXPECT_DOUBLE_EQ(s["hit_rate"].get<double>(), 0.667);
  EXPECT_EQ(s["max_size"], 2);
  // Zero vector and mismatched length are counted misses.
  EXPECT_EQ(small.lookup(std::vector<float>{0.0f, 0.0f}), nullptr);
  EXPECT_EQ(small.lookup(std::vector<float>{1.0f, 0.0f, 0.0f}), nullptr);
  EXPECT_EQ(small.size(), 2u);
  small.invalidate();
  EXPECT_EQ(small.size(), 0u);
  EXPECT_EQ(small.stats()["hits"], 2);
}

TEST_F(CacheTest, GraphWriteGenerationInvalidates) {
  auto r = result("a");
  cache.store(v, r, "shape", 7);
  EXPECT_EQ(cache.lookup(v, "shape", 7), r);
  // The graph was written since: the entry is never served again.
  EXPECT_EQ(cache.lookup(v, "shape", 8), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(RetrievalCacheTest, CapacityBelowOneRefused) {
  EXPECT_THROW(RetrievalCache(0), base::ValueError);
  EXPECT_THROW(RetrievalCache(-3), base::ValueError);
}

TEST(RetrievalCacheConcurrencyTest, ParallelStoresAndLookups) {
  RetrievalCache cache(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::vector<float> v{1.0f, static_cast<float>(t)};
      for (int i = 0; i < 200; ++i) {
        cache.store(v, result("x"));
        cache.lookup(v);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 8u);
}

}  // namespace
}  // namespace orvel::retrieval
