// The encrypted store on its boot path, against the plain store of the same
// records, in the same run:
//   BM_EncryptedBoot     open, load_graph_demand_paged() and the embedding
//                        read of the engine's start (every stored vector into
//                        an EmbeddingMatrix), unlock excluded; counter
//                        encrypted_boot_ratio = encrypted / plain seconds
//                        (goal at most 1.5);
//   BM_ParallelDecrypt   _parallel_decrypt_rows over edge-sized records at 1,
//                        2, 4 and 8 workers; counter decrypt_speedup = the
//                        1-worker time / this time (goal at least 0.7 x
//                        workers, up to the cores this process may use, shown
//                        as speedup_goal).
//   BM_EncryptedSearch   the engine's search on a reopened encrypted store
//                        (most memories stubs), with a pattern no memory
//                        holds, so every memory is read and tested; counter
//                        encrypted_search_vs_record_read = search seconds /
//                        seconds of one load_nodes_batch of the same ids
//                        (goal at most 1.5).
// Seal and open against raw AES-GCM are bench_storage_encryption's
// seal_vs_raw and open_vs_raw.
// Default sizes are small; --large (or ORVEL_BENCH_LARGE=1) runs the stated
// sizes: 100,000 nodes with 384-dimension embeddings and 500,000 edges, and
// 100,000 records for the decryption pool:
//   bench_encrypted_store --large --benchmark_filter='/100000'
#include "bench_main.hpp"
#include "scratch_dir.hpp"
#include "store_records.hpp"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_matrix.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/boot_profile.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/encryption.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = orvel::storage;
namespace crypto = orvel::security::crypto;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds of every thread of the process.
double process_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

orvel::bench::ScratchDir& scratch() {
  static orvel::bench::ScratchDir s("orvel-bench-encrypted-");
  return s;
}

// The data key of every encrypted store of this run.
const crypto::SecureBuffer& data_key() {
  static const crypto::SecureBuffer key = crypto::generate_symmetric_key();
  return key;
}

std::shared_ptr<storage::StorageEncryptionManager> unlocked_manager() {
  auto m = std::make_shared<storage::StorageEncryptionManager>();
  m->_activate_dek(data_key().view());
  return m;
}

// A plain and an encrypted store of the same records, made once per size.
struct StorePair {
  std::string plain;
  std::string encrypted;
};

const StorePair& stores(std::size_t n_nodes) {
  static std::map<std::size_t, StorePair> made;
  auto it = made.find(n_nodes);
  if (it != made.end()) return it->second;
  const orvel::bench::StoreRecords r = orvel::bench::make_store_records(n_nodes, 5);
  StorePair pair{(scratch().path() / ("plain-" + std::to_string(n_nodes) + ".db")).string(),
                 (scratch().path() / ("encrypted-" + std::to_string(n_nodes) + ".db")).string()};
  {
    auto plain = storage::SQLiteBackend::open(pair.plain);
    orvel::bench::fill_store(*plain, r);
    plain->close();
  }
  {
    auto encrypted = storage::EncryptedSQLiteBackend::open(pair.encrypted, unlocked_manager());
    orvel::bench::fill_store(*encrypted, r);
    encrypted->close();
  }
  return made.emplace(n_nodes, std::move(pair)).first->second;
}

// Seconds of each boot phase and what it loaded.
struct BootTimes {
  double cpu = 0.0;  // CPU seconds of every thread of the process
  double open = 0.0;
  double graph = 0.0;
  double vectors = 0.0;
  std::size_t loaded = 0;

  double total() const { return open + graph + vectors; }
  BootTimes& operator+=(const BootTimes& o) {
    cpu += o.cpu;
    open += o.open;
    graph += o.graph;
    vectors += o.vectors;
    loaded = o.loaded;
    return *this;
  }
};

// What the engine's start does with a store after opening it: the
// demand-paged graph, then every stored vector into the matrix.
void boot(storage::StorageBackend& backend, BootTimes& times) {
  const auto t0 = Clock::now();
  auto graph = backend.load_graph_demand_paged();
  times.graph = seconds_since(t0);
  const auto t1 = Clock::now();
  orvel::embeddings::EmbeddingMatrix matrix;
  std::size_t vectors = 0;
  auto cursor = backend.load_node_embeddings();
  while (auto pair = cursor.next()) {
    matrix.add(pair->first, pair->second);
    ++vectors;
  }
  times.vectors = seconds_since(t1);
  times.loaded = graph->node_count() + graph->edge_count() + vectors;
}

BootTimes plain_boot(const StorePair& p) {
  BootTimes times;
  const double c0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  auto backend = storage::SQLiteBackend::open(p.plain);
  times.open = seconds_since(t0);
  boot(*backend, times);
  times.cpu = process_cpu_seconds() - c0;
  backend->close();
  return times;
}

BootTimes encrypted_boot(const StorePair& p) {
  auto manager = unlocked_manager();  // the unlock is not part of the boot
  BootTimes times;
  const double c0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  auto backend = storage::EncryptedSQLiteBackend::open(p.encrypted, manager);
  times.open = seconds_since(t0);
  boot(*backend, times);
  times.cpu = process_cpu_seconds() - c0;
  backend->close();
  if (std::getenv("BENCH_INFO")) storage::boot_profile::flush();
  return times;
}

void BM_EncryptedBoot(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const StorePair& p = stores(n);
  // Both stores once, so both start from a warm file cache.
  plain_boot(p);
  encrypted_boot(p);
  BootTimes plain, encrypted;
  for (auto _ : state) {
    const BootTimes a = plain_boot(p);
    const BootTimes b = encrypted_boot(p);
    plain += a;
    encrypted += b;
    state.SetIterationTime(a.total() + b.total());
  }
  if (plain.loaded != encrypted.loaded) state.SkipWithError("the two stores booted different graphs");
  const double iterations = static_cast<double>(state.iterations());
  state.counters["plain_s"] = plain.total() / iterations;
  state.counters["encrypted_s"] = encrypted.total() / iterations;
  state.counters["encrypted_boot_ratio"] = encrypted.total() / plain.total();
  // Where the difference lies: open, graph load, vector read (encrypted / plain).
  state.counters["open_ratio"] = encrypted.open / plain.open;
  state.counters["graph_ratio"] = encrypted.graph / plain.graph;
  state.counters["vectors_ratio"] = encrypted.vectors / plain.vectors;
  state.counters["cpu_ratio"] = encrypted.cpu / plain.cpu;
  state.counters["encrypted_open_s"] = encrypted.open / iterations;
  state.counters["encrypted_graph_s"] = encrypted.graph / iterations;
  state.counters["encrypted_vectors_s"] = encrypted.vectors / iterations;
}

// ---- search over a reopened store -------------------------------------------------------------

void BM_EncryptedSearch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const StorePair& p = stores(n);
  auto backend = storage::EncryptedSQLiteBackend::open(p.encrypted, unlocked_manager());
  orvel::server::StorageBoot boot;
  boot.backend = backend;
  boot.encrypted = true;
  orvel::server::OrvelEngine engine(p.encrypted, "mock", boot);
  engine.initialize();
  const std::vector<std::string> ids = engine.graph()->node_ids();
  const std::size_t stubs = ids.size() - engine.graph()->materialized_count();
  const std::string pattern = "Halvardkeeper";  // in no memory: the whole store is scanned
  const auto limit = static_cast<std::int64_t>(n) + 1;
  // Both once, so both start from a warm file cache.
  backend->load_nodes_batch(ids);
  engine.search(pattern, false, limit);
  double read_s = 0.0, search_s = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    orvel::core::NodeBatch batch = backend->load_nodes_batch(ids);
    const double read = seconds_since(t0);
    t0 = Clock::now();
    const orvel::server::Json found = engine.search(pattern, false, limit);
    const double search = seconds_since(t0);
    if (batch.size() != ids.size()) state.SkipWithError("the batch read left records out");
    if (found.value("total_matches", -1) != 0) state.SkipWithError("the search did not run over the whole store");
    read_s += read;
    search_s += search;
    state.SetIterationTime(read + search);
    state.PauseTiming();
    batch.clear();
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["stubs"] = static_cast<double>(stubs);
  state.counters["search_s"] = search_s / iterations;
  state.counters["record_read_s"] = read_s / iterations;
  state.counters["encrypted_search_vs_record_read"] = search_s / read_s;
  engine.close();
}

// ---- the decryption pool ---------------------------------------------------------------------

// Sealed edge records as the store holds them.
const std::vector<storage::SealedRow>& edge_rows(std::size_t n) {
  static std::map<std::size_t, std::vector<storage::SealedRow>> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  auto manager = unlocked_manager();
  std::vector<storage::SealedRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    orvel::core::MemoryEdge edge(orvel::base::uuid4(), orvel::base::uuid4());
    rows.emplace_back(edge.id, manager->encrypt_record(orvel::base::dumps(edge.to_dict()), "edges", edge.id));
  }
  return made.emplace(n, std::move(rows)).first->second;
}

void BM_ParallelDecrypt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::int64_t workers = state.range(1);
  const auto& rows = edge_rows(n);
  auto manager = unlocked_manager();
  static std::map<std::size_t, double> one_worker_seconds;
  double total = 0.0;
  double cpu = 0.0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    auto out = storage::_parallel_decrypt_rows(*manager, rows, "edges", workers);
    const double s = seconds_since(t0);
    cpu += process_cpu_seconds() - c0;
    total += s;
    state.SetIterationTime(s);
    state.PauseTiming();
    out.clear();  // releasing the plaintexts is the caller's work, not the pool's
    state.ResumeTiming();
  }
  const double per_call = total / static_cast<double>(state.iterations());
  if (workers == 1) one_worker_seconds[n] = per_call;
  // CPU time of every thread per record: flat across worker counts means
  // the threads do not slow each other down.
  state.counters["cpu_us_per_record"] = cpu * 1e6 / (static_cast<double>(state.iterations()) * static_cast<double>(n));
  state.counters["record_bytes"] = static_cast<double>(rows.empty() ? 0 : rows.front().second.size() * 3 / 4);
  if (auto it = one_worker_seconds.find(n); it != one_worker_seconds.end()) {
    state.counters["decrypt_speedup"] = it->second / per_call;
    state.counters["speedup_goal"] = 0.7 * static_cast<double>(std::min<std::int64_t>(workers, std::max(1u, orvel::platform::usable_processor_count())));
  }
}

void register_sizes(std::size_t boot_nodes, std::size_t records) {
  benchmark::RegisterBenchmark("BM_EncryptedBoot", BM_EncryptedBoot)
      ->Arg(static_cast<std::int64_t>(boot_nodes))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  for (std::int64_t workers : {1, 2, 4, 8})
    benchmark::RegisterBenchmark("BM_ParallelDecrypt", BM_ParallelDecrypt)
        ->Args({static_cast<std::int64_t>(records), workers})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  orvel::base::set_log_level(std::getenv("BENCH_INFO") ? spdlog::level::info : spdlog::level::warn);
  // The engine's own figures: no cross-encoder stage, no model fetched.
  if (!std::getenv("ORVEL_RERANK")) orvel::base::set_env_overlay("ORVEL_RERANK", "off");
  if (!std::getenv("HF_HUB_OFFLINE")) orvel::base::set_env_overlay("HF_HUB_OFFLINE", "1");
  register_sizes(5000, 20000);
  // The stated size at every run: 10,000 memories.
  benchmark::RegisterBenchmark("BM_EncryptedSearch", BM_EncryptedSearch)
      ->Arg(10000)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5);
  if (large) register_sizes(100000, 100000);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
