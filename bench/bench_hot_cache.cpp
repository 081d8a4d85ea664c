// Hot node cache at capacity: put of a new id (one eviction each) and get of a
// cached id, with 0 %, 20 % and 100 % of the entries protected. Protected
// entries sit at the least recently used end, where a cache that walks past
// them to find a victim pays for every one of them on each eviction.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvel/core/hot_cache.hpp"
#include "orvel/core/memory_node.hpp"

namespace {

using orvel::core::HotNodeCache;
using orvel::core::MemoryNode;
using orvel::core::MemoryNodePtr;

constexpr std::int64_t kCapacity = orvel::core::HOT_CACHE_DEFAULT_SIZE;

std::vector<MemoryNodePtr> make_pool(std::size_t n) {
  std::vector<MemoryNodePtr> pool;
  pool.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto node = std::make_shared<MemoryNode>(MemoryNode::Bare{});
    node->id = fmt::format("node-{}-3f2a9c1e-7b4d-4e8a", i);
    node->content = "a memory of modest length, as most of them are";
    node->content_embedding = std::vector<float>(384, 0.25f);
    pool.push_back(std::move(node));
  }
  return pool;
}

// Fills the cache to capacity; the first `pct` percent (least recently used)
// carry a protection bit.
void fill(HotNodeCache& cache, const std::vector<MemoryNodePtr>& pool, int pct) {
  const std::int64_t protected_count = kCapacity * pct / 100;
  for (std::int64_t i = 0; i < kCapacity; ++i)
    cache.put(pool[static_cast<std::size_t>(i)],
              i < protected_count ? orvel::core::PROTECT_USER : 0u);
}

void BM_HotCachePutAtCapacity(benchmark::State& state) {
  const int pct = static_cast<int>(state.range(0));
  const auto pool = make_pool(static_cast<std::size_t>(kCapacity) * 3);
  HotNodeCache cache;
  fill(cache, pool, pct);
  // With every entry protected, new entries are protected too; otherwise the
  // protected share stays where the fill put it.
  const std::uint32_t new_flags = pct == 100 ? orvel::core::PROTECT_USER : 0u;
  std::size_t next = static_cast<std::size_t>(kCapacity);
  for (auto _ : state) {
    cache.put(pool[next], new_flags);
    if (++next == pool.size()) next = static_cast<std::size_t>(kCapacity);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["evictions"] = static_cast<double>(cache.evictions());
}

void BM_HotCacheGetAtCapacity(benchmark::State& state) {
  const int pct = static_cast<int>(state.range(0));
  const auto pool = make_pool(static_cast<std::size_t>(kCapacity));
  HotNodeCache cache;
  fill(cache, pool, pct);
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  keys.reserve(4096);
  for (int i = 0; i < 4096; ++i) keys.push_back(pool[rng() % pool.size()]->id);
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get(keys[k]));
    k = (k + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}

// A put of a new id followed by a get of a cached one, the graph's usual mix.
void BM_HotCachePutGetAtCapacity(benchmark::State& state) {
  const int pct = static_cast<int>(state.range(0));
  const auto pool = make_pool(static_cast<std::size_t>(kCapacity) * 3);
  HotNodeCache cache;
  fill(cache, pool, pct);
  const std::uint32_t new_flags = pct == 100 ? orvel::core::PROTECT_USER : 0u;
  std::size_t next = static_cast<std::size_t>(kCapacity);
  for (auto _ : state) {
    cache.put(pool[next], new_flags);
    benchmark::DoNotOptimize(cache.get(pool[next - 1]->id));
    if (++next == pool.size()) next = static_cast<std::size_t>(kCapacity);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

}  // namespace

BENCHMARK(BM_HotCachePutAtCapacity)->Arg(0)->Arg(20)->Arg(100);
BENCHMARK(BM_HotCacheGetAtCapacity)->Arg(0)->Arg(20)->Arg(100);
BENCHMARK(BM_HotCachePutGetAtCapacity)->Arg(0)->Arg(20)->Arg(100);

BENCHMARK_MAIN();
