// The forget of one memory that many records of another system landed on (a
// greeting a large chat store repeats: each message a TencentDB L0 record of
// its own, all of one text), and the first opening by this version of a
// store whose tombstone of such a memory an earlier version wrote.
//
// The store is built directly: the memory, written from the first record
// (its line its own), the other records' identities in rows beside it, and
// 1,000 other memories each written from a record of its own; plaintext and
// encrypted.
//
// BM_ForgetOfManyLandings: the forget of that memory on an engine just
//   started (its switch look-up read by the forget itself), as the daemon's
//   forget makes it (the reclaim included), at 120,000 and 560,000 landings;
//   the time of the forget alone is the benchmark's. The forget reads each
//   landing once, so the second is at most 5 times the first; `ratio` is
//   its time over the baseline's below.
// BM_ForgetAsTheRuleBefore: the baseline of the first, on the same store:
//   the store's part of the forget as the version before this rule made it
//   (528d23e: the tombstone with the memory's own identity, the rows beside
//   it left as they stood and never read, the deletion, the reclaim), which
//   the figures of the first compare with (`ratio` there is the forget over
//   this baseline at the same size, measured just before it).
// BM_FirstOpeningSettlesTombstones: the memory forgotten by an earlier
//   version (every landing kept with its tombstone, stamped, and the store not
//   yet marked settled): the time of the store's opening, which decides that
//   tombstone by this version's rule and rewrites its rows, at 560,000.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "orvel/base/log.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "keyed_store.hpp"
#include "landed_memory.hpp"
#include "scratch_dir.hpp"

namespace {

using orvel::server::OrvelEngine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOtherMemories = 1000;

using orvel::bench::open_store;
using orvel::security::crypto::SecureBuffer;

// One case: a store of range(0) landings, encrypted when range(1) is 1,
// built anew for each iteration; `measure` times what the case measures on
// it and sets `failed` when that failed.
using Measure = std::function<double(const std::string& path, const SecureBuffer* key, const std::string& id,
                                     bool& failed)>;
double run_case(benchmark::State& state, const Measure& measure, const char* failure) {
  orvel::base::set_log_level(spdlog::level::err);
  const auto landings = static_cast<std::size_t>(state.range(0));
  const bool encrypted = state.range(1) == 1;
  const auto key = orvel::security::crypto::generate_symmetric_key();
  bool failed = false;
  double seconds = 0;
  for (auto _ : state) {
    orvel::bench::ScratchDir dir("orvel-bench-landings-");
    const std::string path = (dir.path() / "orvel_memory.db").string();
    std::string id;
    {
      auto store = open_store(path, encrypted ? &key : nullptr);
      id = orvel::bench::write_landed_memory(*store, landings, kOtherMemories);
      store->close();
    }
    seconds = measure(path, encrypted ? &key : nullptr, id, failed);
    state.SetIterationTime(seconds);
  }
  if (failed) state.SkipWithError(failure);
  state.SetLabel(encrypted ? "encrypted" : "plaintext");
  state.counters["landings"] = static_cast<double>(landings);
  return seconds;
}

double since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

// The baseline's time at each size and kind of store, for the forget's ratio.
std::map<std::pair<std::int64_t, std::int64_t>, double>& baselines() {
  static std::map<std::pair<std::int64_t, std::int64_t>, double> seconds;
  return seconds;
}

void BM_ForgetAsTheRuleBefore(benchmark::State& state) {
  baselines()[{state.range(0), state.range(1)}] = run_case(
      state,
      [](const std::string& path, const SecureBuffer* key, const std::string& id, bool& failed) {
        auto store = open_store(path, key);
        const auto node = store->load_node(id);
        const std::string own = orvel::storage::read_switch_line(*node->provenance->origin_id)->identity();
        const auto started = Clock::now();
        failed |= !store->forget_node({id, "2026-01-01T00:00:00+00:00", {own}}).deleted;
        store->vacuum_files();
        const double seconds = since(started);
        store->close();
        return seconds;
      },
      "the forget failed");
}

void BM_ForgetOfManyLandings(benchmark::State& state) {
  const double seconds = run_case(
      state,
      [](const std::string& path, const SecureBuffer* key, const std::string& id, bool& failed) {
        orvel::server::StorageBoot boot;
        boot.backend = open_store(path, key);
        boot.encrypted = key != nullptr;
        OrvelEngine engine(path, "mock", boot);
        engine.initialize();
        const auto started = Clock::now();
        failed |= engine.forget(id).contains("error");
        const double seconds = since(started);
        engine.close();
        return seconds;
      },
      "the forget failed");
  if (const auto it = baselines().find({state.range(0), state.range(1)}); it != baselines().end() && it->second > 0)
    state.counters["ratio"] = seconds / it->second;
}

void BM_FirstOpeningSettlesTombstones(benchmark::State& state) {
  run_case(
      state,
      [](const std::string& path, const SecureBuffer* key, const std::string& id, bool& failed) {
        {
          // As an earlier version forgot it: its own line's identity joins
          // the rows beside it, every one stamped, and the memory goes.
          auto store = open_store(path, key);
          store->record_tombstones({{id, "2026-01-01T00:00:00+00:00", {orvel::bench::landing_line(0)}}});
          store->delete_node(id);
          store->execute_raw("DELETE FROM metadata WHERE key = ?",
                             {std::string(orvel::storage::SWITCH_TOMBSTONES_SETTLED_META_KEY)});
          store->checkpoint_truncate();
          store->close();
        }
        const auto started = Clock::now();
        auto store = open_store(path, key);
        const double seconds = since(started);
        failed |= !store->tombstone_switch_records_settled();
        store->close();
        return seconds;
      },
      "the opening did not settle the tombstones");
}

// The forget's sizes; its baseline's run first.
void forget_sizes(benchmark::internal::Benchmark* bm) {
  for (const std::int64_t encrypted : {0, 1})
    for (const std::int64_t landings : {120000, 560000}) bm->Args({landings, encrypted});
}
BENCHMARK(BM_ForgetAsTheRuleBefore)->Apply(forget_sizes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ForgetOfManyLandings)->Apply(forget_sizes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FirstOpeningSettlesTombstones)
    ->Args({560000, 0})
    ->Args({560000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return orvel::bench::run_engine_benchmarks(argc, argv); }
