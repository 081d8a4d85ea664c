// Vector search: exact top-k over an N x 384 EmbeddingMatrix against this
// machine's memory read bandwidth, and the HNSW index (build time on all
// cores, recall@10 against the exact scan, query speed-up over it).
//
// Default sizes are modest (exact at N = 100,000; HNSW at N = 20,000). The
// 1,000,000-row cases run only on demand: pass --large or set
// ORVEL_BENCH_LARGE=1. ORVEL_BENCH_ANN_N=<n> sets the index size alone.
//
// Counters:
//   ExactTopK:   bw_gbps (rows read per second, in GB/s), mem_bw_gbps (the
//                machine's read bandwidth measured in this run), bw_fraction
//   ConcurrentExactTopK: 8 threads each run 40 top-10 scans at once;
//                concurrent_scan_slowdown = their wall time / the time of the
//                same 320 scans run alone one after another (1 when sharing
//                costs nothing; far above 1 when threads oversubscribe the
//                cores), alone_ms and concurrent_ms (mean time of one scan),
//                cores
//   HnswBuild:   build_seconds, threads
//   HnswSearch:  recall_at_10 (over held-out queries), speedup_vs_exact
//                (exact scan time / index query time, both measured here)
#include "bench_main.hpp"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "orvel/embeddings/embedding_matrix.hpp"
#include "orvel/embeddings/hnsw_index.hpp"

namespace {

using orvel::embeddings::EmbeddingMatrix;
using orvel::embeddings::HNSWIndex;
using orvel::embeddings::Ranking;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DIM = 384;
constexpr std::size_t QUERIES = 200;

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

template <typename F>  // f(begin, end, thread)
void parallel_for(std::size_t n, F f) {
  const std::size_t threads = cores();
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] { f(n * t / threads, n * (t + 1) / threads, t); });
  }
  for (auto& th : pool) th.join();
}

// ---------------------------------------------------------------------------
// Memory read bandwidth: the best rate of a streaming read over a buffer far
// larger than the caches, over several thread counts.

double measure_read_bandwidth() {
  static const double bandwidth = [] {
    const std::size_t words = (std::size_t{1} << 30) / sizeof(std::uint64_t);  // 1 GiB
    std::vector<std::uint64_t> buffer(words);
    parallel_for(words, [&](std::size_t b, std::size_t e, std::size_t) {
      for (std::size_t i = b; i < e; ++i) buffer[i] = i * 0x9E3779B97F4A7C15ull;
    });
    double best = 0.0;
    std::vector<std::size_t> counts{1, 2, 4, cores()};
    for (std::size_t threads : counts) {
      for (int rep = 0; rep < 3; ++rep) {
        std::vector<std::uint64_t> sink(threads * 8);
        const auto t0 = Clock::now();
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t) {
          pool.emplace_back([&, t] {
            const std::size_t b = words * t / threads, e = words * (t + 1) / threads;
            std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
            std::size_t i = b;
            for (; i + 8 <= e; i += 8) {
              a0 ^= buffer[i];
              a1 ^= buffer[i + 1];
              a2 ^= buffer[i + 2];
              a3 ^= buffer[i + 3];
              a4 ^= buffer[i + 4];
              a5 ^= buffer[i + 5];
              a6 ^= buffer[i + 6];
              a7 ^= buffer[i + 7];
            }
            sink[t * 8] = a0 ^ a1 ^ a2 ^ a3 ^ a4 ^ a5 ^ a6 ^ a7;
          });
        }
        for (auto& th : pool) th.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(sink.data());
        best = std::max(best, static_cast<double>(words * sizeof(std::uint64_t)) / seconds);
      }
    }
    return best;
  }();
  return bandwidth;
}

// ---------------------------------------------------------------------------
// Data: clustered synthetic embeddings with a low intrinsic dimension, like
// sentence embeddings: a mixture of 2,000 Gaussian clusters in a 32-dimensional
// latent space, mapped to 384 dimensions by a fixed random projection, plus
// isotropic noise, scaled to unit length. Queries are held-out draws.

struct Dataset {
  EmbeddingMatrix matrix;
  std::vector<std::vector<float>> queries;
  // Exact answers for the queries, and the time one exact scan took.
  std::vector<std::unordered_set<std::string>> truth;
  double exact_seconds_per_query = 0.0;
  std::unique_ptr<HNSWIndex> index;
  double build_seconds = 0.0;
};

std::string node_id(std::size_t i) { return fmt::format("node-{:08d}", i); }

std::vector<float> generate(std::size_t n, std::uint64_t seed) {
  constexpr std::size_t LATENT = 32, CLUSTERS = 2000;
  std::mt19937_64 setup(42);
  std::normal_distribution<float> g;
  std::vector<float> projection(DIM * LATENT), centres(CLUSTERS * LATENT);
  for (float& x : projection) x = g(setup);
  for (float& x : centres) x = g(setup);
  std::vector<float> out(n * DIM);
  parallel_for(n, [&](std::size_t b, std::size_t e, std::size_t t) {
    std::mt19937_64 rng(seed * 1000003 + t);
    std::normal_distribution<float> gauss;
    std::uniform_int_distribution<std::size_t> pick(0, CLUSTERS - 1);
    float z[LATENT];
    for (std::size_t i = b; i < e; ++i) {
      const float* c = &centres[pick(rng) * LATENT];
      for (std::size_t j = 0; j < LATENT; ++j) z[j] = c[j] + 0.35f * gauss(rng);
      float* row = &out[i * DIM];
      double norm = 0.0;
      for (std::size_t d = 0; d < DIM; ++d) {
        float s = 0.0f;
        const float* p = &projection[d * LATENT];
        for (std::size_t j = 0; j < LATENT; ++j) s += p[j] * z[j];
        row[d] = s + 1.5f * gauss(rng);
        norm += double(row[d]) * row[d];
      }
      const float inv = static_cast<float>(1.0 / std::sqrt(norm));
      for (std::size_t d = 0; d < DIM; ++d) row[d] *= inv;
    }
  });
  return out;
}

Dataset& dataset(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Dataset>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Dataset>();
  Dataset& ds = *slot;
  {
    std::vector<float> rows = generate(n, n);
    for (std::size_t i = 0; i < n; ++i) {
      ds.matrix.add(node_id(i), std::span<const float>(&rows[i * DIM], DIM));
    }
  }
  const std::vector<float> q = generate(QUERIES, n + 7);
  for (std::size_t i = 0; i < QUERIES; ++i) ds.queries.emplace_back(&q[i * DIM], &q[(i + 1) * DIM]);
  return ds;
}

// The exact answers for the queries, and the time one exact scan took
// (computed once, only for the index benchmarks).
void compute_truth(Dataset& ds) {
  if (!ds.truth.empty()) return;
  const auto t0 = Clock::now();
  for (const auto& query : ds.queries) {
    const Ranking exact = ds.matrix.similarity_to_vector(query, nullptr, 10);
    std::unordered_set<std::string> ids;
    for (const auto& [id, score] : exact) ids.insert(id);
    ds.truth.push_back(std::move(ids));
  }
  ds.exact_seconds_per_query =
      std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(QUERIES);
}

HNSWIndex& built_index(Dataset& ds) {
  if (!ds.index) {
    ds.index = std::make_unique<HNSWIndex>(orvel::embeddings::HNSW_EF_QUERY, 1);
    ds.index->set_build_threads(cores());
    const auto t0 = Clock::now();
    if (!ds.index->build(ds.matrix)) throw std::runtime_error("HNSW build declined");
    ds.build_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return *ds.index;
}

// ---------------------------------------------------------------------------

void BM_ExactTopK(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  const double mem_bw = measure_read_bandwidth();
  Dataset& ds = dataset(n);
  std::size_t q = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    Ranking r = ds.matrix.similarity_to_vector(ds.queries[q++ % ds.queries.size()], nullptr, k);
    benchmark::DoNotOptimize(r.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double bytes = static_cast<double>(n * DIM * sizeof(float)) * static_cast<double>(state.iterations());
  state.counters["bw_gbps"] = bytes / seconds / 1e9;
  state.counters["mem_bw_gbps"] = mem_bw / 1e9;
  state.counters["bw_fraction"] = bytes / seconds / mem_bw;
}

// Eight recalls scanning at once, as the daemon's connection threads may. The
// scans share the memory bandwidth, so each takes longer than alone; together
// they should take no longer than the same scans one after another.
void BM_ConcurrentExactTopK(benchmark::State& state) {
  constexpr std::size_t SCANNERS = 8, SCANS = 40;
  Dataset& ds = dataset(static_cast<std::size_t>(state.range(0)));
  const auto scan = [&](std::size_t q) {
    Ranking r = ds.matrix.similarity_to_vector(ds.queries[q % ds.queries.size()], nullptr, 10);
    benchmark::DoNotOptimize(r.data());
  };
  double alone = 0.0, wall = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (std::size_t q = 0; q < SCANS; ++q) scan(q);
    alone = std::chrono::duration<double>(Clock::now() - t0).count() / SCANS;

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < SCANNERS; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (std::size_t q = 0; q < SCANS; ++q) scan(t * SCANS + q);
      });
    }
    t0 = Clock::now();
    go = true;
    for (auto& th : threads) th.join();
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(wall);
  }
  state.counters["alone_ms"] = alone * 1e3;
  state.counters["concurrent_ms"] = wall / SCANS * 1e3;
  state.counters["concurrent_scan_slowdown"] = wall / (alone * SCANNERS * SCANS);
  state.counters["cores"] = static_cast<double>(cores());
}

void BM_HnswBuild(benchmark::State& state) {
  Dataset& ds = dataset(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ds.index.reset();
    built_index(ds);
    state.SetIterationTime(ds.build_seconds);
  }
  state.counters["build_seconds"] = ds.build_seconds;
  state.counters["threads"] = static_cast<double>(cores());
}

void BM_HnswSearch(benchmark::State& state) {
  Dataset& ds = dataset(static_cast<std::size_t>(state.range(0)));
  const auto ef = static_cast<std::size_t>(state.range(1));
  compute_truth(ds);
  HNSWIndex& index = built_index(ds);

  std::size_t hits = 0;
  for (std::size_t i = 0; i < ds.queries.size(); ++i) {
    for (const auto& [id, score] : index.search(ds.queries[i], ds.matrix, 10, nullptr, ef)) {
      hits += ds.truth[i].count(id);
    }
  }
  std::size_t q = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    Ranking r = index.search(ds.queries[q++ % ds.queries.size()], ds.matrix, 10, nullptr, ef);
    benchmark::DoNotOptimize(r.data());
  }
  const double per_query =
      std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(state.iterations());
  state.counters["recall_at_10"] = static_cast<double>(hits) / static_cast<double>(10 * ds.queries.size());
  state.counters["speedup_vs_exact"] = ds.exact_seconds_per_query / per_query;
  state.counters["exact_ms"] = ds.exact_seconds_per_query * 1e3;
  state.counters["index_drift_strikes"] = index.drift_strikes();
}

void register_all(bool large) {
  std::vector<std::int64_t> exact_sizes{100000};
  std::int64_t ann_size = 20000;
  if (large) {
    exact_sizes.push_back(1000000);
    ann_size = 1000000;
  }
  // An index size of its own, for runs between the default and the large one.
  if (const char* env = std::getenv("ORVEL_BENCH_ANN_N"); env != nullptr && std::atoll(env) > 0) {
    ann_size = std::atoll(env);
  }
  for (std::int64_t n : exact_sizes) {
    for (std::int64_t k : {10, 200}) {
      benchmark::RegisterBenchmark("ExactTopK", BM_ExactTopK)
          ->Args({n, k})
          ->ArgNames({"N", "k"})
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("ConcurrentExactTopK", BM_ConcurrentExactTopK)
      ->Arg(100000)
      ->ArgName("N")
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("HnswBuild", BM_HnswBuild)
      ->Arg(ann_size)
      ->ArgName("N")
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  for (std::int64_t ef : {128, 512}) {
    benchmark::RegisterBenchmark("HnswSearch", BM_HnswSearch)
        ->Args({ann_size, ef})
        ->ArgNames({"N", "ef"})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  register_all(large);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
