// A backup and a restore against a plain copy of the store file, in the same
// run:
//   BM_BackupVsCopy/nodes:<n>/restore:0   write_backup with its own snapshot;
//   BM_BackupVsCopy/nodes:<n>/restore:1   restore_backup into an empty store
//                                         (the restore command's path).
// Each reports backup_vs_copy = its time / the time of copying the store file
// in 1 MiB blocks with an fsync (goal at most 20 for both on four or more
// cores), copy_s, peak_rss_mb (the peak resident size during the case) and
// peak_rss_growth_mb (that peak above the size at the start of the case),
// and cpu_s, the CPU seconds of every thread (the CPU column is the calling
// thread's alone).
// The store holds nodes with 384-dimension vectors and two edges each,
// checkpointed. Default 10,000 nodes; --large (or ORVEL_BENCH_LARGE=1) adds
// 100,000:
//   bench_backup --large --benchmark_filter=nodes:100000
#include "bench_main.hpp"
#include "peak_rss.hpp"
#include "store_records.hpp"
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "orvel/backup/backup.hpp"
#include "orvel/base/log.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassphrase = "bench backup passphrase";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

orvel::testing::TempDir& scratch() {
  static orvel::testing::TempDir dir;
  return dir;
}

// The store of `n_nodes`, written once per size, its log checkpointed into
// the main file.
const fs::path& store(std::size_t n_nodes) {
  static std::map<std::size_t, fs::path> made;
  if (auto it = made.find(n_nodes); it != made.end()) return it->second;
  const fs::path path = scratch() / ("store-" + std::to_string(n_nodes) + ".db");
  {
    auto backend = orvel::storage::SQLiteBackend::open<orvel::storage::SQLiteBackend>(path.string());
    orvel::bench::fill_store(*backend, orvel::bench::make_store_records(n_nodes, 2));
    backend->close();
  }
  orvel::storage::sqlite::Connection con(path.string());
  con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  con.close();
  return made.emplace(n_nodes, path).first->second;
}

// CPU seconds of every thread of the process.
double process_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The baseline: the store file copied in 1 MiB blocks and synced.
double copy_seconds(const fs::path& from, const fs::path& to) {
  const auto t0 = Clock::now();
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno("open source");
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw_errno("open copy");
  std::vector<char> block(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0) throw_errno("read");
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, block.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) throw_errno("write");
      done += w;
    }
  }
  if (::fsync(out) != 0) throw_errno("fsync");
  ::close(out);
  ::close(in);
  return seconds_since(t0);
}

void remove_store(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(fs::path(db.string() + suffix), ec);
  }
}

void BM_BackupVsCopy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool restore = state.range(1) == 1;
  const fs::path& db = store(n);
  const fs::path copy = scratch() / "copy.db";
  const fs::path container = scratch() / ("backup-" + std::to_string(n) + ".orvelbak");
  const fs::path target = scratch() / "restored" / "orvel_memory.db";
  orvel::backup::WriteOptions write;
  write.engine_version = "bench";
  if (restore && !fs::exists(container)) orvel::backup::write_backup(db, container, kPassphrase, write);
  copy_seconds(db, copy);  // a warm file cache for both

  double copied = 0.0, measured = 0.0, peak = 0.0, growth = 0.0, cpu = 0.0;
  std::int64_t restored_nodes = 0;
  std::uint64_t raw_bytes = 0;
  for (auto _ : state) {
    copied += copy_seconds(db, copy);
    if (restore) remove_store(target);
    orvel::bench::reset_peak_rss();
    const double rss_before = orvel::bench::rss_mb();
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    if (restore) {
      restored_nodes = orvel::backup::restore_backup(container, target, kPassphrase, {}).node_count;
    } else {
      raw_bytes = orvel::backup::write_backup(db, container, kPassphrase, write).raw_bytes;
    }
    const double s = seconds_since(t0);
    cpu += process_cpu_seconds() - c0;
    peak = std::max(peak, orvel::bench::peak_rss_mb());
    growth = std::max(growth, orvel::bench::peak_rss_mb() - rss_before);
    measured += s;
    state.SetIterationTime(s);
  }
  if (restore && restored_nodes != static_cast<std::int64_t>(n)) state.SkipWithError("the restore lost nodes");
  const double iterations = static_cast<double>(state.iterations());
  state.counters["backup_vs_copy"] = measured / copied;
  state.counters["copy_s"] = copied / iterations;
  state.counters["store_mb"] = static_cast<double>(fs::file_size(db)) / 1048576.0;
  if (!restore) state.counters["raw_export_mb"] = static_cast<double>(raw_bytes) / 1048576.0;
  state.counters["container_mb"] = static_cast<double>(fs::file_size(container)) / 1048576.0;
  state.counters["peak_rss_mb"] = peak;
  // The peak above the resident size at the start of the case (the records
  // of the store's set-up partly stay with the allocator).
  state.counters["peak_rss_growth_mb"] = growth;
  // CPU seconds of every thread per case: what the case costs a machine
  // whose cores are not shared.
  state.counters["cpu_s"] = cpu / iterations;
  state.counters["cores"] = orvel::platform::usable_processor_count();
}

void register_size(std::size_t nodes) {
  for (std::int64_t restore : {0, 1})
    benchmark::RegisterBenchmark("BM_BackupVsCopy", BM_BackupVsCopy)
        ->Args({static_cast<std::int64_t>(nodes), restore})
        ->ArgNames({"nodes", "restore"})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  orvel::base::set_log_level(spdlog::level::warn);
  // Keys from the environment would make the import encrypt its store.
  orvel::bench::unset_storage_secrets();
  register_size(10000);
  if (large) register_size(100000);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
