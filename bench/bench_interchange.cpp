// A switch from a mem0 history against the batch remember verb, same run:
//   BM_SwitchVsBatch/rows:<n>   builds a mem0 history of n rows (distinct
//   texts, about 20 % revisions of earlier memories, 5 % deletions), reads it
//   and switches it through an engine writer (mock provider, fresh store),
//   then remembers the same texts with remember_batch in calls of 4,096 on
//   another fresh store.
// Counters: switch_vs_batch_remember = memories written per second by read
// plus switch / items per second of the batch verb (goal at least 0.5);
// read_s (the reader alone), switch_s, batch_s, imported, and peak_rss_mb
// (the peak resident size during the case). Default 10,000 rows; --large
// (or ORVEL_BENCH_LARGE=1) adds 100,000.
//   BM_SwitchRunAgain/rows:<n>  the same history switched in with
//   --include-deleted into a fresh store, then the same source a second time
//   over the store the first run made, through an engine writer opened anew
//   on it (the run a user makes to finish a stopped run, or by mistake).
// Counters: rerun_vs_first_run = seconds of the second run (read, open,
// switch, close) / seconds of the first (goal at most 1.5); first_s,
// rerun_s, imported (first run), matched (second run; it adds nothing).
//   BM_LongChainVsPairs/records:<n>   switches, in one process, n records that
//   are the n versions of one memory (each revises the one before) and n
//   records that are n / 2 memories of two versions each, each through an
//   engine writer (mock provider) into a fresh store.
// Counters: long_chain_vs_pairs = seconds per record of the long chain /
// seconds per record of the pairs (goal at most 2); chain_s, pairs_s.
// Default 16,000 records.
//   BM_ManyRecordsOfOneText/records:<n>   switches n TencentDB L0 messages of
//   one text, each its own id (a greeting every conversation repeats), into
//   one engine (mock provider, fresh store), timing each record: the first
//   writes the memory, every other lands on it.
// Counters: late_vs_early = seconds of records 5,001-6,000 / seconds of
// records 1,001-2,000 (goal at most 1.3, median of three runs);
// record_bytes_2nd and record_bytes_last, the memory's stored record (its
// data and content columns) after the second record and after the last (goal:
// the same); landings (records answered with that memory).
// Default 6,000 records.
//   BM_LandingsAfterRestore/landings:<n>   an encrypted store (passphrase
//   configured, direct writer, mock provider) on whose one memory n TencentDB
//   L0 messages of one text landed, backed up and restored into a new
//   encrypted store; then the same 1,000 further messages switched in on the
//   original store and on the restored one, three times over (other
//   messages each time, each store first in turn).
// Counters: restored_vs_original = seconds of the 3 x 1,000 on the restored
// store / on the original (goal at most 1.3); original_s, restored_s (per
// 1,000, the run alone, without opening and closing the store);
// record_bytes_original and record_bytes_restored, the memory's stored record
// in each (goal: the same); identity_rows_original and identity_rows_restored.
// Default 20,000 landings.
//   BM_ExportManyIdentities   a plaintext store of one memory with 20,000
//   and one with 60,000, each exported five times in turn as `orvel export`
//   does (no vectors, from a snapshot).
// Counters: export_60k_vs_20k = median seconds of the 60,000 / of the 20,000
// (goal at most 3.5, median of three runs); export_20k_s, export_60k_s.
#include "bench_main.hpp"
#include "peak_rss.hpp"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/backup/backup.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/interchange/foreign.hpp"
#include "orvel/interchange/switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/transfer/export_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvel::storage::sqlite::Value;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string memory_text(std::size_t i) {
  static const char* const kTopics[] = {"tea",        "sailing",       "Bergen",    "chess",
                                        "the garden", "a red bicycle", "Norwegian", "jazz records"};
  return fmt::format("Row {}: the user mentioned {} on day {} and wants it remembered", i, kTopics[i % 8], i * 7 % 365);
}

// The history file of `rows` rows; returns the texts written.
std::vector<std::string> write_history(const fs::path& path, std::size_t rows) {
  orvel::storage::sqlite::Connection conn(path.string());
  conn.exec(
      "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, "
      "event TEXT, created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
  conn.exec("BEGIN");
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> live;  // memory id, its current text
  std::uint64_t state = 42;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string id = fmt::format("h{}", i);
    const std::string created = fmt::format("2024-01-01T00:00:{}", 100000 + i);
    const auto roll = next() % 100;
    if (roll < 5 && !live.empty()) {
      const auto pick = next() % live.size();
      conn.execute("INSERT INTO history VALUES (?, ?, ?, NULL, 'DELETE', ?, NULL, 1, 'u', 'user')",
                   {id, live[pick].first, live[pick].second, created});
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
    } else if (roll < 25 && !live.empty()) {
      const auto pick = next() % live.size();
      std::string text = memory_text(i);
      conn.execute("INSERT INTO history VALUES (?, ?, ?, ?, 'UPDATE', ?, NULL, 0, 'u', 'user')",
                   {id, live[pick].first, live[pick].second, text, created});
      live[pick].second = text;
      texts.push_back(std::move(text));
    } else {
      std::string text = memory_text(i);
      const std::string memory_id = fmt::format("m{}", i);
      conn.execute("INSERT INTO history VALUES (?, ?, NULL, ?, 'ADD', ?, NULL, 0, 'u', 'user')",
                   {id, memory_id, text, created});
      live.emplace_back(memory_id, text);
      texts.push_back(std::move(text));
    }
  }
  conn.exec("COMMIT");
  return texts;
}

void BM_SwitchVsBatch(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    orvel::testing::TempDir dir;
    const fs::path history = dir / "history.db";
    const auto texts = write_history(history, rows);
    orvel::bench::reset_peak_rss();
    state.ResumeTiming();

    auto t0 = Clock::now();
    const auto records = orvel::interchange::parse_mem0_store(history);
    const double read_s = seconds_since(t0);
    auto writer = orvel::interchange::EngineWriter::open((dir / "switch.db").string(), "mock");
    orvel::interchange::SwitchOptions options;
    options.max_records = static_cast<std::int64_t>(records.size());
    const auto report = orvel::interchange::run_switch(records, *writer, options);
    writer->close();
    const double switch_s = seconds_since(t0) - read_s;
    if (!report.ok()) state.SkipWithError(report.failures.front().c_str());

    orvel::server::OrvelEngine engine((dir / "batch.db").string(), "mock");
    t0 = Clock::now();
    for (std::size_t start = 0; start < texts.size(); start += orvel::server::MAX_BATCH_ITEMS) {
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (std::size_t i = start; i < std::min(texts.size(), start + orvel::server::MAX_BATCH_ITEMS); ++i)
        items.push_back(texts[i]);
      engine.remember_batch(items);
    }
    const double batch_s = seconds_since(t0);
    engine.close();

    const double switch_rate = static_cast<double>(report.imported) / (read_s + switch_s);
    const double batch_rate = static_cast<double>(texts.size()) / batch_s;
    state.counters["switch_vs_batch_remember"] = switch_rate / batch_rate;
    state.counters["read_s"] = read_s;
    state.counters["switch_s"] = switch_s;
    state.counters["batch_s"] = batch_s;
    state.counters["imported"] = static_cast<double>(report.imported);
    state.counters["peak_rss_mb"] = orvel::bench::peak_rss_mb();
  }
}

// One direct switch of the history at `history` into `db`, with deleted
// memories brought in: read, open, switch, close. Its seconds and report.
std::pair<double, orvel::interchange::SwitchReport> timed_switch(const fs::path& history, const fs::path& db) {
  const auto t0 = Clock::now();
  const auto records = orvel::interchange::parse_mem0_store(history);
  auto writer = orvel::interchange::EngineWriter::open(db.string(), "mock");
  orvel::interchange::SwitchOptions options;
  options.include_deleted = true;
  options.max_records = static_cast<std::int64_t>(records.size());
  auto report = orvel::interchange::run_switch(records, *writer, options);
  writer->close();
  return {seconds_since(t0), std::move(report)};
}

void BM_SwitchRunAgain(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    orvel::testing::TempDir dir;
    const fs::path history = dir / "history.db";
    write_history(history, rows);
    state.ResumeTiming();

    const auto [first_s, first] = timed_switch(history, dir / "switch.db");
    const auto [rerun_s, rerun] = timed_switch(history, dir / "switch.db");
    if (!first.ok()) state.SkipWithError(first.failures.front().c_str());
    if (!rerun.ok()) state.SkipWithError(rerun.failures.front().c_str());
    if (rerun.imported != 0 || rerun.superseded != 0 || rerun.retracted != 0)
      state.SkipWithError("the second run changed the store");

    state.counters["rerun_vs_first_run"] = rerun_s / first_s;
    state.counters["first_s"] = first_s;
    state.counters["rerun_s"] = rerun_s;
    state.counters["imported"] = static_cast<double>(first.imported);
    state.counters["matched"] = static_cast<double>(rerun.matched);
  }
}

// `count` records of mem0 memories of `versions` versions each: every version
// after the first revises the one before it.
std::vector<orvel::interchange::MemoryRecord> revisions(std::size_t count, std::size_t versions) {
  std::vector<orvel::interchange::MemoryRecord> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    orvel::interchange::MemoryRecord record(fmt::format("r{}", i), memory_text(i), "mem0");
    record.created_at = fmt::format("2024-01-01T00:00:{}", 100000 + i);
    if (i % versions != 0) {
      record.event = std::string(orvel::interchange::EVENT_UPDATE);
      record.supersedes = fmt::format("r{}", i - 1);
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Seconds to switch `records` into a fresh store at `db`.
double switch_seconds(benchmark::State& state, const std::vector<orvel::interchange::MemoryRecord>& records,
                      const fs::path& db) {
  const auto t0 = Clock::now();
  auto writer = orvel::interchange::EngineWriter::open(db.string(), "mock");
  orvel::interchange::SwitchOptions options;
  options.max_records = static_cast<std::int64_t>(records.size());
  const auto report = orvel::interchange::run_switch(records, *writer, options);
  writer->close();
  const double seconds = seconds_since(t0);
  if (!report.ok())
    state.SkipWithError(report.failures.front().c_str());
  else if (report.superseded == 0)
    state.SkipWithError("the switch carried no revision across");
  return seconds;
}

void BM_LongChainVsPairs(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto chain = revisions(count, count);
  const auto pairs = revisions(count, 2);
  for (auto _ : state) {
    orvel::testing::TempDir dir;
    const double chain_s = switch_seconds(state, chain, dir / "chain.db");
    const double pairs_s = switch_seconds(state, pairs, dir / "pairs.db");
    // The same number of records in both: the ratio of the times is that of
    // the times per record.
    state.counters["long_chain_vs_pairs"] = chain_s / pairs_s;
    state.counters["chain_s"] = chain_s;
    state.counters["pairs_s"] = pairs_s;
  }
}

// The stored record of the store's one memory: its data and content bytes.
double record_bytes(orvel::server::OrvelEngine& engine) {
  auto* sqlite = dynamic_cast<orvel::storage::SQLiteBackend*>(engine.storage().get());
  const auto rows = sqlite->execute_raw(
      "SELECT length(CAST(data AS BLOB)) + length(CAST(content AS BLOB)) FROM nodes");
  return rows.size() == 1 ? static_cast<double>(std::get<std::int64_t>(rows[0][0])) : -1.0;
}

// `count` TencentDB L0 messages of one text, each its own id, numbered from `first`.
std::vector<orvel::interchange::MemoryRecord> messages_of_one_text(std::size_t first, std::size_t count) {
  std::vector<orvel::interchange::MemoryRecord> records;
  records.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    orvel::interchange::MemoryRecord record(fmt::format("msg-{}", i), "Thank you, that helps a lot!", "tencentdb");
    record.created_at = std::to_string(1700000000 + i);
    record.actor = "user";
    record.metadata["layer"] = "L0";
    record.metadata["instance"] = nullptr;
    records.push_back(std::move(record));
  }
  return records;
}

void BM_ManyRecordsOfOneText(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto records = messages_of_one_text(0, count);
  for (auto _ : state) {
    orvel::testing::TempDir dir;
    auto engine = std::make_shared<orvel::server::OrvelEngine>((dir / "store.db").string(), "mock");
    engine->initialize();
    orvel::interchange::EngineWriter writer(orvel::interchange::engine_verbs(engine, true), true);
    std::vector<double> seconds(count + 1, 0.0);
    double second_bytes = 0.0;
    auto last = Clock::now();
    orvel::interchange::SwitchOptions options;
    options.max_records = static_cast<std::int64_t>(count);
    options.stop_requested = [] { return false; };
    options.progress = [&](std::int64_t done, std::int64_t) {
      const auto now = Clock::now();
      seconds[static_cast<std::size_t>(done)] = std::chrono::duration<double>(now - last).count();
      if (done == 2) second_bytes = record_bytes(*engine);
      last = Clock::now();
    };
    const auto report = orvel::interchange::run_switch(records, writer, options);
    const double last_bytes = record_bytes(*engine);
    writer.close();
    if (!report.ok()) state.SkipWithError(report.failures.front().c_str());
    if (report.imported != 1) state.SkipWithError("the records did not land on one memory");
    const auto span = [&](std::size_t from, std::size_t to) {
      double sum = 0.0;
      for (std::size_t i = from; i <= std::min(to, count); ++i) sum += seconds[i];
      return sum;
    };
    state.counters["late_vs_early"] = span(5001, 6000) / span(1001, 2000);
    state.counters["early_s"] = span(1001, 2000);
    state.counters["late_s"] = span(5001, 6000);
    state.counters["record_bytes_2nd"] = second_bytes;
    state.counters["record_bytes_last"] = last_bytes;
    state.counters["landings"] = static_cast<double>(report.matched);
  }
}


// A direct switch of `records` into the store at `db` (opened encrypted when
// a passphrase is configured): the seconds of the run alone, without the
// opening and closing.
double landing_seconds(benchmark::State& state, const fs::path& db,
                       const std::vector<orvel::interchange::MemoryRecord>& records) {
  auto writer = orvel::interchange::EngineWriter::open(db.string(), "mock", [](const std::string&) {});
  orvel::interchange::SwitchOptions options;
  options.max_records = static_cast<std::int64_t>(records.size());
  options.stop_requested = [] { return false; };
  const auto t0 = Clock::now();
  const auto report = orvel::interchange::run_switch(records, *writer, options);
  const double seconds = seconds_since(t0);
  writer->close();
  if (!report.ok()) state.SkipWithError(report.failures.front().c_str());
  if (report.imported > 1) state.SkipWithError("the records did not land on one memory");
  return seconds;
}

// The one memory's stored record (data and content bytes), and the number of
// identity rows, of the closed store at `db`.
std::pair<double, double> stored_sizes(const fs::path& db) {
  orvel::storage::sqlite::Connection con(db.string());
  const auto record =
      con.query("SELECT length(CAST(data AS BLOB)) + length(CAST(content AS BLOB)) FROM nodes");
  const double bytes = record.size() == 1 ? static_cast<double>(std::get<std::int64_t>(record[0][0])) : -1.0;
  double rows = 0.0;
  if (orvel::storage::keeps_switch_identity_rows(con))
    rows = static_cast<double>(std::get<std::int64_t>(con.query("SELECT count(*) FROM switch_identities")[0][0]));
  con.close();
  return {bytes, rows};
}

void BM_LandingsAfterRestore(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto landed = messages_of_one_text(0, count);
  constexpr const char* kPassphrase = "bench landing passphrase";
  // Set for this case only: the stores it makes are encrypted.
  orvel::base::set_env_overlay("ORVEL_STORAGE_PASSWORD", std::string(kPassphrase));
  for (auto _ : state) {
    orvel::testing::TempDir dir;
    const fs::path original = dir / "original" / "orvel_memory.db";
    const fs::path restored = dir / "restored" / "orvel_memory.db";
    fs::create_directories(original.parent_path());
    landing_seconds(state, original, landed);
    orvel::backup::write_backup(original, dir / "store.orvelbak", kPassphrase);
    orvel::backup::restore_backup(dir / "store.orvelbak", restored, kPassphrase, {});
    const auto [original_bytes, original_rows] = stored_sizes(original);
    const auto [restored_bytes, restored_rows] = stored_sizes(restored);
    // Three rounds of 1,000 further messages, the same on both stores, each
    // store first in turn: the sums even out a machine that is busy meanwhile.
    double original_s = 0.0, restored_s = 0.0;
    for (std::size_t round = 0; round < 3; ++round) {
      const auto more = messages_of_one_text(count + 1000 * round, 1000);
      if (round % 2 == 0) {
        original_s += landing_seconds(state, original, more);
        restored_s += landing_seconds(state, restored, more);
      } else {
        restored_s += landing_seconds(state, restored, more);
        original_s += landing_seconds(state, original, more);
      }
    }
    state.counters["restored_vs_original"] = restored_s / original_s;
    state.counters["original_s"] = original_s / 3;
    state.counters["restored_s"] = restored_s / 3;
    state.counters["record_bytes_original"] = original_bytes;
    state.counters["record_bytes_restored"] = restored_bytes;
    state.counters["identity_rows_original"] = original_rows;
    state.counters["identity_rows_restored"] = restored_rows;
  }
  orvel::base::clear_env_overlay("ORVEL_STORAGE_PASSWORD");
}

// A plaintext store of one memory with `identities` switch record
// identities beside it.
fs::path identity_store(const fs::path& dir, std::size_t identities) {
  const fs::path db = dir / fmt::format("identities-{}.db", identities);
  auto backend = orvel::storage::SQLiteBackend::open<orvel::storage::SQLiteBackend>(db.string());
  nlohmann::json node = {{"id", "one"}, {"content", "Thank you, that helps a lot!"}, {"node_type", "fact"}};
  backend->save_nodes_raw_bulk({node});
  std::vector<std::string> list;
  list.reserve(identities);
  for (std::size_t i = 0; i < identities; ++i)
    list.push_back(fmt::format("imported_from=tencentdb source_id=msg-{} source_created_at={} source_layer=L0", i,
                               1700000000 + i));
  backend->add_switch_identities("one", list);
  backend->close();
  return db;
}

// Seconds of one export of the store at `db`, as `orvel export` makes it.
double export_seconds(const fs::path& db) {
  orvel::transfer::ExportOptions options;
  options.include_embeddings = false;
  const auto t0 = Clock::now();
  orvel::transfer::export_store(db, fs::path(db.string() + ".jsonl.gz"), options);
  return seconds_since(t0);
}

double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void BM_ExportManyIdentities(benchmark::State& state) {
  for (auto _ : state) {
    orvel::testing::TempDir dir;
    const fs::path small_db = identity_store(dir.path(), 20000);
    const fs::path large_db = identity_store(dir.path(), 60000);
    // In turn, so that a machine busy meanwhile weighs on both alike.
    std::vector<double> small_runs, large_runs;
    for (int i = 0; i < 5; ++i) {
      small_runs.push_back(export_seconds(small_db));
      large_runs.push_back(export_seconds(large_db));
    }
    const double small = median(small_runs);
    const double large = median(large_runs);
    state.counters["export_60k_vs_20k"] = large / small;
    state.counters["export_20k_s"] = small;
    state.counters["export_60k_s"] = large;
  }
}

void register_size(std::int64_t rows) {
  benchmark::RegisterBenchmark("BM_SwitchVsBatch", BM_SwitchVsBatch)
      ->Arg(rows)
      ->ArgName("rows")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_SwitchRunAgain", BM_SwitchRunAgain)
      ->Arg(rows)
      ->ArgName("rows")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  orvel::base::set_log_level(spdlog::level::warn);
  // Neither store loads the cross-encoder.
  ::setenv("ORVEL_RERANK", "off", 1);
  register_size(10000);
  if (large) register_size(100000);
  benchmark::RegisterBenchmark("BM_ManyRecordsOfOneText", BM_ManyRecordsOfOneText)
      ->Arg(6000)
      ->ArgName("records")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_LandingsAfterRestore", BM_LandingsAfterRestore)
      ->Arg(20000)
      ->ArgName("landings")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_ExportManyIdentities", BM_ExportManyIdentities)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_LongChainVsPairs", BM_LongChainVsPairs)
      ->Arg(16000)
      ->ArgName("records")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
