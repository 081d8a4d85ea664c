// The engine's verbs with the mock provider on a temporary SQLite store:
//  - remember: latency per call (p50, p99 counters);
//  - remember_batch of 4,096 items: items per second;
//  - recall at ORVEL_BENCH_NODES nodes (default 10,000) on 1 and 8 threads (p50, p99
//    of one call, over the calls of all threads);
//  - forget: latency against store size;
//  - boot: initialise an engine on a stored graph; seconds and resident memory.
// Run the 100,000-node case briefly with ORVEL_BENCH_NODES=100000.
// The cross-encoder stage is off unless ORVEL_RERANK is set, and the model hub
// is offline unless HF_HUB_OFFLINE is set: the figures are the engine's own,
// and a run never fetches a model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/engine.hpp"
#include "memory_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvel::server::Json;
using orvel::server::OrvelEngine;
using orvel::bench::memory_text;
using Clock = std::chrono::steady_clock;

std::size_t bench_nodes() {
  if (const char* v = std::getenv("ORVEL_BENCH_NODES")) return static_cast<std::size_t>(std::atol(v));
  return 10000;
}

struct Latencies {
  std::mutex mu;
  std::vector<double> us;
  void add(double v) {
    std::lock_guard held(mu);
    us.push_back(v);
  }
  void report(benchmark::State& state) {
    std::lock_guard held(mu);
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
};

// Fills a store with n memories through batch remember.
void fill(OrvelEngine& engine, std::size_t n, std::size_t offset = 0) {
  for (std::size_t start = 0; start < n; start += orvel::server::MAX_BATCH_ITEMS) {
    Json items = Json::array();
    for (std::size_t i = start; i < std::min(n, start + orvel::server::MAX_BATCH_ITEMS); ++i)
      items.push_back(memory_text(offset + i));
    engine.remember_batch(items);
  }
}

void quiet() { orvel::base::set_log_level(spdlog::level::err); }

void BM_Remember(benchmark::State& state) {
  quiet();
  orvel::testing::TempDir dir;
  OrvelEngine engine((dir.path() / "r.db").string(), "mock");
  engine.initialize();
  Latencies lat;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(engine.remember(memory_text(i++)));
    lat.add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  lat.report(state);
  engine.close();
}
BENCHMARK(BM_Remember)->Unit(benchmark::kMicrosecond);

void BM_RememberBatch4096(benchmark::State& state) {
  quiet();
  orvel::testing::TempDir dir;
  OrvelEngine engine((dir.path() / "b.db").string(), "mock");
  engine.initialize();
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json items = Json::array();
    for (std::size_t i = 0; i < orvel::server::MAX_BATCH_ITEMS; ++i)
      items.push_back(memory_text(round * orvel::server::MAX_BATCH_ITEMS + i));
    ++round;
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine.remember_batch(items));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * orvel::server::MAX_BATCH_ITEMS));
  engine.close();
}
BENCHMARK(BM_RememberBatch4096)->Unit(benchmark::kMillisecond);

struct RecallStore {
  orvel::testing::TempDir dir;
  std::unique_ptr<OrvelEngine> engine;
  Latencies lat;
};
RecallStore* recall_store = nullptr;

void BM_Recall(benchmark::State& state) {
  if (state.thread_index() == 0) {
    quiet();
    if (!recall_store) {
      recall_store = new RecallStore();
      recall_store->engine = std::make_unique<OrvelEngine>((recall_store->dir.path() / "q.db").string(), "mock");
      fill(*recall_store->engine, bench_nodes());
    }
    std::lock_guard held(recall_store->lat.mu);
    recall_store->lat.us.clear();
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(recall_store->engine->recall(memory_text(i++ % bench_nodes()), 5));
    recall_store->lat.add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The loop's end waits for every thread, so all calls are in. The figures
  // are those of all threads' calls together, reported once: a counter that
  // every thread set would be summed over the threads.
  if (state.thread_index() == 0) {
    state.counters["nodes"] = static_cast<double>(bench_nodes());
    recall_store->lat.report(state);
  }
}
BENCHMARK(BM_Recall)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Forget(benchmark::State& state) {
  quiet();
  orvel::testing::TempDir dir;
  OrvelEngine engine((dir.path() / "f.db").string(), "mock");
  const auto n = static_cast<std::size_t>(state.range(0));
  fill(engine, n);
  std::vector<std::string> ids;
  for (const auto& node : engine.graph()->all_nodes()) ids.push_back(node->id);
  std::size_t next = 0;
  Latencies lat;
  for (auto _ : state) {
    if (next >= ids.size()) break;
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(engine.forget(ids[next++]));
    lat.add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  lat.report(state);
  engine.close();
}
BENCHMARK(BM_Forget)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Boot(benchmark::State& state) {
  quiet();
  orvel::testing::TempDir dir;
  const std::string path = (dir.path() / "boot.db").string();
  {
    OrvelEngine writer(path, "mock");
    fill(writer, bench_nodes());
    writer.close();
  }
  double rss_mb = 0;
  for (auto _ : state) {
    const auto before = orvel::platform::process_resident_bytes(static_cast<int>(getpid()));
    OrvelEngine engine(path, "mock");
    engine.initialize();
    const auto after = orvel::platform::process_resident_bytes(static_cast<int>(getpid()));
    rss_mb = static_cast<double>(after > before ? after - before : 0) / (1024.0 * 1024.0);
    state.PauseTiming();
    engine.close();
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(bench_nodes());
  state.counters["rss_growth_mb"] = rss_mb;
}
BENCHMARK(BM_Boot)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return orvel::bench::run_engine_benchmarks(argc, argv); }
