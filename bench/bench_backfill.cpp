// The embedding of memories an import brought in without vectors, against
// the batch remember verb, same run (mock provider, fresh plaintext stores):
//   BM_BackfillVsBatch/memories:<n>   remembers n distinct texts with
//   remember_batch in calls of 4,096 (timed: batch_s), exports that store as
//   `orvel export` does (no vectors) and imports the file into a new store,
//   then opens an engine on it and times its pass over the memories without
//   a vector (backfill_s).
// Counters: backfill_vs_batch_remember = backfill_s / batch_s (goal at most
// 2); batch_s, backfill_s, embedded (memories the pass embedded, n when
// whole). Default 10,000 memories; --large (or ORVEL_BENCH_LARGE=1) adds
// 100,000.
#include "bench_main.hpp"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "memory_text.hpp"
#include "orvel/base/log.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/transfer/export_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_BackfillVsBatch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    orvel::testing::TempDir dir;
    const fs::path source = dir / "source.db";
    const fs::path imported = dir / "imported.db";
    const fs::path file = dir / "memories.jsonl";

    double batch_s = 0.0;
    {
      orvel::server::OrvelEngine engine(source.string(), "mock");
      engine.initialize();
      const auto t0 = Clock::now();
      for (std::size_t start = 0; start < n; start += orvel::server::MAX_BATCH_ITEMS) {
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (std::size_t i = start; i < std::min(n, start + orvel::server::MAX_BATCH_ITEMS); ++i)
          items.push_back(orvel::bench::memory_text(i));
        engine.remember_batch(items);
      }
      batch_s = seconds_since(t0);
      engine.close();
    }

    orvel::transfer::ExportOptions export_options;
    export_options.include_embeddings = false;
    export_options.compress = false;
    orvel::transfer::export_store(source, file, export_options);
    orvel::transfer::import_store(imported, file);

    orvel::server::OrvelEngine engine(imported.string(), "mock");
    engine.initialize();
    const auto t0 = Clock::now();
    const std::int64_t embedded = engine.embed_stored_without_vectors();
    const double backfill_s = seconds_since(t0);
    engine.close();
    if (embedded != static_cast<std::int64_t>(n)) state.SkipWithError("the pass did not embed every memory");

    state.counters["backfill_vs_batch_remember"] = backfill_s / batch_s;
    state.counters["batch_s"] = batch_s;
    state.counters["backfill_s"] = backfill_s;
    state.counters["embedded"] = static_cast<double>(embedded);
  }
}

void register_size(std::int64_t memories) {
  benchmark::RegisterBenchmark("BM_BackfillVsBatch", BM_BackfillVsBatch)
      ->Arg(memories)
      ->ArgName("memories")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  orvel::base::set_log_level(spdlog::level::warn);
  // No store loads the cross-encoder, and the import makes a plaintext store.
  ::setenv("ORVEL_RERANK", "off", 1);
  orvel::bench::unset_storage_secrets();
  register_size(10000);
  if (large) register_size(100000);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
