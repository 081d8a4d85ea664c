// The memory the export's and the backup's writers take for a memory that
// many records of another system landed on (a greeting a large chat store
// repeats), against the same store without those landings.
//
// BM_WriterPeak/landings:<n>/encrypted:<0|1>/backup:<0|1>: the store holds
//   one memory written from a record of its own and 1,000 other memories,
//   and, with n > 0, the identities of n - 1 more records beside the first
//   (in rows, as a switch keeps them); encrypted:1 is the same store sealed
//   under a passphrase. backup:0 writes it as `orvel export` does (its own
//   snapshot, compressed, with the vectors), backup:1 as `orvel backup` does.
//   Each writer runs in a child process of its own, so its peak resident
//   size is its own.
// Counters: peak_rss_mb (the child's peak resident size), above_bare_mb (that
//   peak above the same writer's on the store without landings, landings:0,
//   which runs first), seconds, out_mb (the file written).
// Goal: above_bare_mb at most 64 at 560,000 landings, and the 2,000,000
//   figure within 16 MiB of the 560,000 one, plaintext and encrypted.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench_main.hpp"
#include "child_peak.hpp"
#include "landed_memory.hpp"
#include "orvel/backup/backup.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/transfer/export_file.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOtherMemories = 1000;
constexpr const char* kPassphrase = "bench writer passphrase";

orvel::bench::ScratchDir& scratch() {
  static orvel::bench::ScratchDir dir("orvel-bench-writers-");
  return dir;
}

void build(const fs::path& db, std::size_t landings, bool encrypted) {
  {
    auto store = orvel::storage::SQLiteBackend::open<orvel::storage::SQLiteBackend>(db.string());
    orvel::bench::write_landed_memory(*store, landings, kOtherMemories);
    store->close();
  }
  if (encrypted) orvel::transfer::_encrypt_target(db, {});
}

// The store of a size and kind, built once (in a child process, so that
// this process stays as small as it started).
const fs::path& store_of(std::size_t landings, bool encrypted) {
  static std::map<std::pair<std::size_t, bool>, fs::path> made;
  const auto key = std::make_pair(landings, encrypted);
  if (const auto it = made.find(key); it != made.end()) return it->second;
  const fs::path folder =
      scratch().path() / ("store-" + std::to_string(landings) + (encrypted ? "-encrypted" : "-plaintext"));
  fs::create_directories(folder);
  const fs::path db = folder / "orvel_memory.db";
  if (orvel::bench::peak_mib_in_child([&] { build(db, landings, encrypted); }) < 0) throw std::runtime_error("the store was not built");
  return made.emplace(key, db).first->second;
}

std::map<std::pair<bool, bool>, double>& bare_peaks() {
  static std::map<std::pair<bool, bool>, double> peaks;
  return peaks;
}

void BM_WriterPeak(benchmark::State& state) {
  const auto landings = static_cast<std::size_t>(state.range(0));
  const bool encrypted = state.range(1) != 0;
  const bool backup = state.range(2) != 0;
  const fs::path& db = store_of(landings, encrypted);
  const fs::path out = db.parent_path() / (backup ? "out.orvelbak" : "out.jsonl.gz");
  for (auto _ : state) {
    fs::remove(out);
    const auto t0 = Clock::now();
    const double peak = orvel::bench::peak_mib_in_child([&] {
      if (backup) {
        orvel::backup::WriteOptions write;
        write.engine_version = "bench";
        orvel::backup::write_backup(db, out, kPassphrase, write);
      } else {
        orvel::transfer::export_store(db, out, {});
      }
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    if (peak < 0) {
      state.SkipWithError("the writer failed");
      return;
    }
    if (landings == 0) bare_peaks()[{encrypted, backup}] = peak;
    state.counters["peak_rss_mb"] = peak;
    if (const auto it = bare_peaks().find({encrypted, backup}); it != bare_peaks().end())
      state.counters["above_bare_mb"] = peak - it->second;
    state.counters["seconds"] = seconds;
    state.counters["out_mb"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
  }
  state.SetLabel(std::string(encrypted ? "encrypted" : "plaintext") + (backup ? ", backup" : ", export"));
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  orvel::bench::unset_storage_secrets();
  orvel::base::set_log_level(spdlog::level::err);
  // The store's passphrase, for the sealed stores and their writers.
  orvel::base::set_env_overlay("ORVEL_STORAGE_PASSWORD", std::string(kPassphrase));
  auto* bm = benchmark::RegisterBenchmark("BM_WriterPeak", BM_WriterPeak);
  for (const std::int64_t encrypted : {0, 1})
    for (const std::int64_t backup : {0, 1})
      for (const std::int64_t landings : {0, 560000, 2000000}) bm->Args({landings, encrypted, backup});
  bm->ArgNames({"landings", "encrypted", "backup"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
