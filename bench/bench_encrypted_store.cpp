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
// Seal and open against raw AES-GCM are bench_storage_encryption's
// seal_vs_raw and open_vs_raw.
// Default sizes are small; --large (or ORVEL_BENCH_LARGE=1) runs the stated
// sizes: 100,000 nodes with 384-dimension embeddings and 500,000 edges, and
// 100,000 records for the decryption pool:
//   bench_encrypted_store --large --benchmark_filter='/100000'
#include "bench_main.hpp"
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
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_matrix.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/security/crypto/symmetric.hpp"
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

const orvel::bench::ScratchDir& scratch() {
  static const orvel::bench::ScratchDir s("orvel-bench-encrypted-");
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
  register_sizes(5000, 20000);
  if (large) register_sizes(100000, 100000);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
