// The SQLite store on its hot paths:
//  - InstrumentedRLock acquire/release, unmeasured and measured thread, beside
//    a plain std::recursive_mutex (ns per acquire + release);
//  - the store-health sweep (seconds; default 20,000 rows, the stated size is
//    200,000);
//  - bulk save of nodes with 384-dimension embeddings against a plain INSERT of
//    the same prepared rows in one transaction, in the same run (counter
//    ratio_to_raw_insert = raw seconds / bulk seconds; goal at least 0.4);
//  - the boot reads: every stub row, then every index-field row, paged
//    (seconds, and the resident bytes the reads add).
// Default sizes are modest; --large (or ORVEL_BENCH_LARGE=1) adds the stated
// sizes (health sweep 200,000 rows, bulk save 10,000 nodes, boot reads 100,000
// rows), each run once:
//   bench_storage --large --benchmark_filter='/(10000|100000|200000)/'
#include "bench_main.hpp"
#include "scratch_dir.hpp"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/store_health.hpp"
#include "store_records.hpp"

namespace {

namespace fs = std::filesystem;
using orvel::storage::NodePtr;
using orvel::storage::SQLiteBackend;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using orvel::bench::next_random;

orvel::bench::ScratchDir& scratch() {
  static orvel::bench::ScratchDir s("orvel-bench-storage-");
  return s;
}

std::uint64_t resident_bytes() {
  return orvel::platform::process_resident_bytes(orvel::platform::current_pid());
}

// Active nodes with ~200 characters of content, two domains and a
// 384-dimension embedding.
std::vector<NodePtr> make_nodes(std::size_t n) { return orvel::bench::make_store_records(n, 0).nodes; }

// ---------------------------------------------------------------------------
// InstrumentedRLock: ns per acquire + release.

void BM_InstrumentedRLock(benchmark::State& state) {
  static orvel::storage::InstrumentedRLock lock;
  thread_local bool registered = false;
  if (state.range(0) == 1 && !registered) {
    lock.measure_current_thread();
    registered = true;
  }
  for (auto _ : state) {
    lock.acquire();
    lock.release();
  }
  state.SetLabel(state.range(0) == 1 ? "measured" : "unmeasured");
}
BENCHMARK(BM_InstrumentedRLock)->Arg(0)->Arg(1);

void BM_InstrumentedRLockNested(benchmark::State& state) {
  static orvel::storage::InstrumentedRLock lock;
  thread_local bool registered = false;
  if (state.range(0) == 1 && !registered) {
    lock.measure_current_thread();
    registered = true;
  }
  lock.acquire();
  for (auto _ : state) {
    lock.acquire();
    lock.release();
  }
  lock.release();
  state.SetLabel(state.range(0) == 1 ? "measured, nested" : "unmeasured, nested");
}
BENCHMARK(BM_InstrumentedRLockNested)->Arg(0)->Arg(1);

void BM_RecursiveMutexBaseline(benchmark::State& state) {
  static std::recursive_mutex mu;
  for (auto _ : state) {
    mu.lock();
    mu.unlock();
  }
}
BENCHMARK(BM_RecursiveMutexBaseline);

// ---------------------------------------------------------------------------
// Store-health sweep.

// A plain store holding `n` node rows written by SQL alone: records of 150 to
// 1,350 bytes, one in 5,000 of 1.2 MB, four states in turn.
const fs::path& health_store(std::size_t n) {
  static std::map<std::size_t, fs::path> stores;
  auto it = stores.find(n);
  if (it != stores.end()) return it->second;
  const fs::path path = scratch().fresh("health");
  auto backend = SQLiteBackend::open(path.string());
  static const char* kStates[] = {"active", "active", "historical", "retracted"};
  std::uint64_t seed = 42;
  backend->_transaction([&](orvel::storage::sqlite::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO nodes (id, content, state, created_at, data) VALUES (?, ?, ?, ?, ?)");
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t size = i % 5000 == 7 ? 1200000 : 150 + next_random(seed) % 1200;
      st.bind_text(1, orvel::base::uuid4());
      st.bind_text(2, "content");
      st.bind_text(3, kStates[i % 4]);
      st.bind_text(4, "2025-01-01T00:00:00+00:00");
      st.bind_text(5, std::string(size, 'x'));
      st.run();
    }
  });
  backend->close();
  return stores.emplace(n, path).first->second;
}

void BM_HealthSweep(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fs::path& path = health_store(n);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto h = orvel::storage::measure_store_health(path.string());
    state.SetIterationTime(seconds_since(t0));
    benchmark::DoNotOptimize(h.node_count);
    if (static_cast<std::size_t>(h.node_count) != n) state.SkipWithError("rows not measured");
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_HealthSweep)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Bulk save against a plain INSERT of the same rows.

constexpr std::string_view kPlainInsert =
    "INSERT INTO nodes (id, content, memory_kind, epistemic_classification, state, created_at, "
    "data, accessibility, salience_score, cluster_id, is_gateway, last_accessed, access_count, "
    "superseded_by, supersedes, significant, decay_resistance, has_spec, sensitivity, embedding, "
    "consolidated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void BM_BulkSaveVsRawInsert(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<NodePtr> nodes = make_nodes(n);
  double bulk_total = 0.0;
  double raw_total = 0.0;
  double build_total = 0.0;  // building the rows alone (node record JSON, packed vector)
  for (auto _ : state) {
    // The bulk save: rows built from the nodes (record JSON, packed vectors)
    // and written in one transaction.
    auto bulk = SQLiteBackend::open(scratch().fresh("bulk").string());
    auto t0 = std::chrono::steady_clock::now();
    const std::int64_t saved = bulk->save_nodes_bulk(nodes);
    const double bulk_s = seconds_since(t0);
    if (saved != static_cast<std::int64_t>(n)) state.SkipWithError("bulk save lost nodes");

    // The baseline: the same rows, built beforehand, through a plain INSERT
    // in one transaction on an identical store.
    auto raw = SQLiteBackend::open(scratch().fresh("raw").string());
    std::vector<SQLiteBackend::NodeRowValues> rows;
    rows.reserve(n);
    t0 = std::chrono::steady_clock::now();
    for (const auto& node : nodes) rows.push_back(raw->_node_row(*node));
    build_total += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    raw->_transaction([&](orvel::storage::sqlite::Connection& c) {
      auto st = c.prepare(kPlainInsert);
      for (const auto& row : rows) {
        st.bind_all(row, true);
        st.run();
      }
    });
    const double raw_s = seconds_since(t0);

    state.SetIterationTime(bulk_s);
    bulk_total += bulk_s;
    raw_total += raw_s;
    bulk->close();
    raw->close();
  }
  state.counters["bulk_s"] = bulk_total / static_cast<double>(state.iterations());
  state.counters["raw_insert_s"] = raw_total / static_cast<double>(state.iterations());
  state.counters["row_build_s"] = build_total / static_cast<double>(state.iterations());
  state.counters["ratio_to_raw_insert"] = bulk_total > 0 ? raw_total / bulk_total : 0.0;
  state.counters["nodes_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BulkSaveVsRawInsert)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The row of one node alone: its record (to_dict), the record's JSON text,
// the whole row hook (record, text, packed vector, column values).
void BM_NodeRowParts(benchmark::State& state) {
  const std::vector<NodePtr> nodes = make_nodes(200);
  auto backend = SQLiteBackend::open(std::string(":memory:"));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& node = *nodes[i++ % nodes.size()];
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(node.to_dict()); break;
      case 1: {
        orvel::base::Json d = node.to_dict();
        d.erase("content_embedding");
        d.erase("content");
        benchmark::DoNotOptimize(orvel::base::dumps(d));
        break;
      }
      default: benchmark::DoNotOptimize(backend->_node_row(node)); break;
    }
  }
  static const char* kLabels[] = {"to_dict", "to_dict + dumps", "_node_row"};
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_NodeRowParts)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Boot reads: stub rows, then index-field rows.

const fs::path& boot_store(std::size_t n) {
  static std::map<std::size_t, fs::path> stores;
  auto it = stores.find(n);
  if (it != stores.end()) return it->second;
  const fs::path path = scratch().fresh("boot");
  auto backend = SQLiteBackend::open(path.string());
  // In slices, so building the store never holds every node at once.
  for (std::size_t done = 0; done < n; done += 10000) {
    const auto nodes = make_nodes(std::min<std::size_t>(10000, n - done));
    backend->save_nodes_bulk(nodes);
  }
  backend->close();
  return stores.emplace(n, path).first->second;
}

void BM_BootStubAndIndexRead(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fs::path& path = boot_store(n);
  auto backend = SQLiteBackend::open(path.string());
  std::uint64_t peak_added = 0;
  double stub_total = 0.0;
  double index_total = 0.0;
  for (auto _ : state) {
    const std::uint64_t rss0 = resident_bytes();
    std::uint64_t peak = rss0;
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t stubs = 0;
    auto stub_rows = backend->iter_node_stubs();
    while (auto row = stub_rows.next()) {
      benchmark::DoNotOptimize(row->size());
      if (++stubs % 2000 == 0) peak = std::max(peak, resident_bytes());
    }
    stub_total += seconds_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t fields = 0;
    std::size_t fingerprints = 0;
    auto index_rows = backend->iter_node_index_fields();
    while (auto row = index_rows.next()) {
      if (row->fingerprint) ++fingerprints;
      if (++fields % 2000 == 0) peak = std::max(peak, resident_bytes());
    }
    index_total += seconds_since(t1);
    state.SetIterationTime(seconds_since(t0));
    peak_added = std::max(peak_added, peak - rss0);
    if (stubs != n || fields != n || fingerprints != n) state.SkipWithError("rows missing");
  }
  state.counters["rows"] = static_cast<double>(n);
  state.counters["stubs_s"] = stub_total / static_cast<double>(state.iterations());
  state.counters["index_fields_s"] = index_total / static_cast<double>(state.iterations());
  state.counters["resident_bytes_added"] = static_cast<double>(peak_added);
  state.counters["resident_bytes"] = static_cast<double>(resident_bytes());
  backend->close();
}
BENCHMARK(BM_BootStubAndIndexRead)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  if (large) {
    benchmark::RegisterBenchmark("BM_HealthSweep", BM_HealthSweep)
        ->Arg(200000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_BulkSaveVsRawInsert", BM_BulkSaveVsRawInsert)
        ->Arg(10000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_BootStubAndIndexRead", BM_BootStubAndIndexRead)
        ->Arg(100000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
