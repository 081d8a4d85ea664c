// The import of a genuine export, as `orvel import` makes it:
//   BM_ImportGenuineExport/encrypted:<0|1>   a store of 20,000 memories (about
//   200 characters each, one link each) and 20,000 tombstones that keep ten
//   switch record identities each is exported as `orvel export` writes it
//   (compressed, no vectors); the file is then imported three times, each
//   time into a new store (encrypted:1 with a passphrase configured, so the
//   store is sealed after the commit).
// Each import runs in a child process of its own, as the command does, so its
// peak resident size is its own, whatever the runs before it kept.
// Counters: import_s (median of the three runs) and import_s_1..3, peak_rss_mb
// (the largest of the three peaks of resident size) and peak_rss_mb_1..3,
// read_mb (the export's uncompressed bytes), store_mb (the store file the
// import left) and store_vs_read (their ratio).
//
//   BM_ImportLongIdentities/encrypted:<0|1>   an export of 12 memories, each
//   listing one switch record identity of 63 MiB (its line just under the
//   reader's 64 MiB), imported once in a child process as `orvel import`
//   does (encrypted:1 sealed after the commit).
// Counters: import_s, peak_rss_mb (the child's peak resident size), read_mb.
//
//   BM_ImportOpenedLists   a compressed export of a header and one line of
//   65 MiB of "[" (and no footer), imported in a child process and refused.
// Counters: import_s, peak_rss_mb (the child's peak resident size), file_kb.
//
//   BM_ImportLandedMemory/landings:<n>/encrypted:<0|1>/restore:<0|1>   a store
//   of one memory that n records of another system landed on (its line far
//   past the reader's line cap, read as it comes) and 1,000 other memories,
//   as bench/landed_memory.hpp writes it, exported as `orvel export` writes
//   it (compressed, no vectors) and backed up as `orvel backup` does; the
//   export is then imported (restore:1: the backup restored) three times,
//   each time into a new store and in a child process of its own
//   (encrypted:1 with a passphrase configured, so the store is sealed after
//   the commit; a restore without one leaves it in clear). At 560,000
//   landings, and 2,000,000 with --large (or ORVEL_BENCH_LARGE=1).
// Counters: import_s (median of the three runs of the import's own seconds,
// timed in the child around the import or the restore alone) and
// import_s_1..3, peak_rss_mb (the largest of the three children's peaks of
// resident size) and peak_rss_mb_1..3, read_mb (the export's uncompressed
// bytes), landings.
//
//   BM_ImportDiskPeak/shape:<0..3>/encrypted:<0|1>/restore:<0|1>   the most
//   disk the store's folder takes at once while a store's own export is
//   imported (restore:1: its backup restored), the store file, its log and
//   SQLite's files beside them counted as they are written, against the
//   export's uncompressed bytes. The shapes: 0, 20,000 memories with uuid
//   ids, ten switched records each; 1, 6,000 memories whose ids are paths of
//   320 characters, thirty records each (180,000); 2, 1,000 memories with
//   ids of 4,000 characters, ten records each; 3, 2,000 memories and 20,000
//   forgotten ones with uuid ids, ten records each.
// Counters: read_mb, peak_mb (the most the folder took), peak_vs_read,
// store_mb (the store file and its log once done) and store_vs_read.
#include "child_peak.hpp"
#include "bench_main.hpp"
#include "landed_memory.hpp"
#include "scratch_dir.hpp"
#include "store_records.hpp"
#include "xorshift.hpp"
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/backup/backup.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "support/disk_peak.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMemories = 20000;
constexpr std::size_t kTombstones = 20000;
constexpr std::size_t kIdentitiesEach = 10;

// The export file of a store with the memories and the tombstones above.
fs::path genuine_export(const fs::path& dir) {
  const fs::path db = dir / "source" / "orvel_memory.db";
  fs::create_directories(db.parent_path());
  auto backend = orvel::storage::SQLiteBackend::open<orvel::storage::SQLiteBackend>(db.string());
  orvel::bench::fill_store(*backend, orvel::bench::make_store_records(kMemories, 1));
  std::vector<orvel::storage::TombstoneEntry> tombstones;
  tombstones.reserve(kTombstones);
  for (std::size_t i = 0; i < kTombstones; ++i) {
    orvel::storage::TombstoneEntry entry{orvel::base::uuid4(), fmt::format("2026-02-01T00:00:{:02}+00:00", i % 60)};
    for (std::size_t k = 0; k < kIdentitiesEach; ++k)
      entry.switch_records.push_back(
          fmt::format("imported_from=mem0 source_id={}-{} source_created_at=2024-01-01", i, k));
    tombstones.push_back(std::move(entry));
  }
  backend->record_tombstones(tombstones);
  backend->close();
  orvel::transfer::ExportOptions options;
  options.include_embeddings = false;
  const fs::path file = dir / "export.jsonl.gz";
  orvel::transfer::export_store(db, file, options);
  return file;
}


// The uncompressed bytes of a gzip file, counted as it inflates, so that the
// runs' parent stays small.
std::uint64_t inflated_bytes(const fs::path& file) {
  std::uint64_t bytes = 0;
  orvel::transfer::GzipReader inflate([&](std::string_view piece) { bytes += piece.size(); }, std::uint64_t{1} << 34);
  orvel::platform::read_file_in_pieces(
      file, [](std::uint64_t) {}, [&](std::string_view piece) { inflate.feed(piece); });
  inflate.finish();
  return bytes;
}

double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void BM_ImportGenuineExport(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  if (encrypted) orvel::base::set_env_overlay("ORVEL_STORAGE_PASSWORD", std::string("bench import passphrase"));
  for (auto _ : state) {
    state.PauseTiming();
    orvel::testing::TempDir dir;
    const fs::path file = dir / "export.jsonl.gz";
    if (orvel::bench::peak_mib_in_child([&] { return genuine_export(dir.path()) == file; }) < 0) state.SkipWithError("no export was made");
    const std::uint64_t read_bytes = inflated_bytes(file);
    const double read_mb = static_cast<double>(read_bytes) / (1024.0 * 1024.0);
    state.ResumeTiming();
    std::vector<double> seconds, peaks;
    double store_mb = 0.0;
    for (int run = 1; run <= 3; ++run) {
      const fs::path target = dir / fmt::format("run{}", run) / "db" / "orvel_memory.db";
      const auto t0 = Clock::now();
      const double peak = orvel::bench::peak_mib_in_child([&] {
        const auto result = orvel::transfer::import_store(target, file);
        return result.node_count == static_cast<std::int64_t>(kMemories) &&
               result.tombstone_count == static_cast<std::int64_t>(kTombstones);
      });
      seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      peaks.push_back(peak);
      if (peak < 0) state.SkipWithError("the import did not bring every record in");
      store_mb = static_cast<double>(fs::file_size(target)) / (1024.0 * 1024.0);
      state.counters[fmt::format("import_s_{}", run)] = seconds.back();
      state.counters[fmt::format("peak_rss_mb_{}", run)] = peaks.back();
    }
    state.counters["import_s"] = median(seconds);
    state.counters["peak_rss_mb"] = *std::max_element(peaks.begin(), peaks.end());
    state.counters["read_mb"] = read_mb;
    state.counters["store_mb"] = store_mb;
    state.counters["store_vs_read"] = store_mb / read_mb;
  }
  if (encrypted) orvel::base::clear_env_overlay("ORVEL_STORAGE_PASSWORD");
}

constexpr std::size_t kLongIdentityLines = 12;
constexpr std::size_t kLongIdentityBytes = std::size_t{63} << 20;

// An uncompressed export of `kLongIdentityLines` memories, each with one
// identity of `kLongIdentityBytes`, written line by line with its digest.
fs::path long_identity_export(const fs::path& dir) {
  const fs::path file = dir / "long-identities.jsonl";
  auto out = orvel::platform::open_private_file(file);
  orvel::base::Sha256Stream digest;
  nlohmann::json header = {{"record", "header"},     {"format", "orvel-export"},
                           {"format_version", "1.1"}, {"engine_version", "bench"},
                           {"exported_at", ""},       {"source_backend", "sqlite"},
                           {"schema_version", "2.0.0"}, {"node_count", kLongIdentityLines},
                           {"edge_count", 0},         {"tombstone_count", 0},
                           {"tombstone_coverage_start", nullptr}};
  const std::string header_line = orvel::transfer::_dumps(header) + "\n";
  digest.update(header_line);
  out.write_all(header_line);
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  for (std::size_t i = 0; i < kLongIdentityLines; ++i) {
    std::string identity = fmt::format("imported_from=mem0 source_id={} text=", i);
    while (identity.size() < kLongIdentityBytes) identity.push_back(kAlphabet[orvel::bench::next_random(seed) % 64]);
    nlohmann::json node = {{"id", fmt::format("long-identity-{:02}", i)},
                           {"content", fmt::format("memory {}", i)},
                           {"content_embedding", nullptr},
                           {"provenance", {{"switch_records", {std::move(identity)}}}},
                           {"record", "node"}};
    const std::string line = orvel::transfer::_dumps(node) + "\n";
    digest.update(line);
    out.write_all(line);
  }
  const nlohmann::json footer = {{"record", "footer"},
                                 {"node_count", kLongIdentityLines},
                                 {"edge_count", 0},
                                 {"tombstone_count", 0},
                                 {"sha256", digest.hex_digest()}};
  out.write_all(orvel::transfer::_dumps(footer) + "\n");
  out.close();
  return file;
}

void BM_ImportLongIdentities(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  if (encrypted) orvel::base::set_env_overlay("ORVEL_STORAGE_PASSWORD", std::string("bench import passphrase"));
  for (auto _ : state) {
    state.PauseTiming();
    orvel::testing::TempDir dir;
    const fs::path file = dir / "long-identities.jsonl";
    if (orvel::bench::peak_mib_in_child([&] { return long_identity_export(dir.path()) == file; }) < 0)
      state.SkipWithError("no export was made");
    state.ResumeTiming();
    const fs::path target = dir / "run" / "db" / "orvel_memory.db";
    const auto t0 = Clock::now();
    const double peak = orvel::bench::peak_mib_in_child([&] {
      const auto result = orvel::transfer::import_store(target, file);
      return result.node_count == static_cast<std::int64_t>(kLongIdentityLines);
    });
    if (peak < 0) state.SkipWithError("the import did not bring every record in");
    state.counters["import_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["peak_rss_mb"] = peak;
    state.counters["read_mb"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  }
  if (encrypted) orvel::base::clear_env_overlay("ORVEL_STORAGE_PASSWORD");
}

// A compressed export of a header and then one line of 65 MiB of opened
// lists, as a hostile file would be.
fs::path opened_lists_export(const fs::path& dir) {
  const fs::path file = dir / "opened-lists.jsonl.gz";
  std::string gz;
  {
    orvel::transfer::GzipWriter writer([&gz](std::string_view chunk) { gz += chunk; }, 6);
    const nlohmann::json header = {{"record", "header"},   {"format", "orvel-export"}, {"format_version", "1.1"},
                                   {"exported_at", ""},    {"node_count", 1},          {"edge_count", 0},
                                   {"tombstone_count", 0}};
    writer.write(orvel::transfer::_dumps(header) + "\n");
    const std::string mib(std::size_t{1} << 20, '[');
    for (int i = 0; i < 65; ++i) writer.write(mib);
    writer.finish();
  }
  orvel::platform::write_file_atomic(file, gz);
  return file;
}

void BM_ImportOpenedLists(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    orvel::testing::TempDir dir;
    const fs::path file = opened_lists_export(dir.path());
    state.ResumeTiming();
    const fs::path target = dir / "run" / "db" / "orvel_memory.db";
    const auto t0 = Clock::now();
    const double peak = orvel::bench::peak_mib_in_child([&] {
      try {
        orvel::transfer::import_store(target, file);
      } catch (const orvel::transfer::ExportFileError&) {
        return !fs::exists(target);
      }
      return false;
    });
    if (peak < 0) state.SkipWithError("the import was not refused");
    state.counters["import_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["peak_rss_mb"] = peak;
    state.counters["file_kb"] = static_cast<double>(fs::file_size(file)) / 1024.0;
  }
}

constexpr std::size_t kLandedOthers = 1000;
constexpr const char* kLandedPassphrase = "bench import passphrase";

orvel::bench::ScratchDir& landed_scratch() {
  static orvel::bench::ScratchDir dir("orvel-bench-landed-");
  return dir;
}

// The folder holding the export ("export.jsonl.gz") and the backup
// ("backup.orvelbak") of the landed store of `landings`, made once (in a
// child process, so that this process stays as small as it started).
const fs::path& landed_sources(std::size_t landings) {
  static std::map<std::size_t, fs::path> made;
  if (const auto it = made.find(landings); it != made.end()) return it->second;
  const fs::path folder = landed_scratch().path() / ("landings-" + std::to_string(landings));
  const fs::path db = folder / "source" / "orvel_memory.db";
  fs::create_directories(db.parent_path());
  if (orvel::bench::peak_mib_in_child([&] {
        {
          auto store = orvel::storage::SQLiteBackend::open<orvel::storage::SQLiteBackend>(db.string());
          orvel::bench::write_landed_memory(*store, landings, kLandedOthers);
          store->close();
        }
        orvel::transfer::ExportOptions options;
        options.include_embeddings = false;
        orvel::transfer::export_store(db, folder / "export.jsonl.gz", options);
        orvel::backup::WriteOptions write;
        write.engine_version = "bench";
        orvel::backup::write_backup(db, folder / "backup.orvelbak", kLandedPassphrase, write);
      }) < 0)
    throw std::runtime_error("the landed store's export and backup were not made");
  return made.emplace(landings, folder).first->second;
}

void BM_ImportLandedMemory(benchmark::State& state) {
  const auto landings = static_cast<std::size_t>(state.range(0));
  const bool encrypted = state.range(1) != 0;
  const bool restore = state.range(2) != 0;
  state.SetLabel(std::string(encrypted ? "encrypted" : "plaintext") + (restore ? ", restore" : ", import"));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path& sources = landed_sources(landings);
    const fs::path file = sources / "export.jsonl.gz";
    const std::uint64_t read_bytes = inflated_bytes(file);
    state.ResumeTiming();
    std::vector<double> seconds, peaks;
    for (int run = 1; run <= 3; ++run) {
      orvel::testing::TempDir dir;
      const fs::path target = dir / "db" / "orvel_memory.db";
      const fs::path seconds_file = dir / "seconds.txt";
      const double peak = orvel::bench::peak_mib_in_child([&] {
        if (encrypted) orvel::base::set_env_overlay("ORVEL_STORAGE_PASSWORD", std::string(kLandedPassphrase));
        const auto t0 = Clock::now();
        const auto result =
            restore ? orvel::backup::restore_backup(sources / "backup.orvelbak", target, kLandedPassphrase, {}, {})
                    : orvel::transfer::import_store(target, file);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        orvel::platform::write_file_atomic(seconds_file, fmt::format("{:.6f}", took));
        return result.node_count == static_cast<std::int64_t>(kLandedOthers + 1) &&
               result.target_backend == (encrypted ? "encrypted_sqlite" : "sqlite");
      });
      if (peak < 0) {
        state.SkipWithError("the import did not bring every record in");
        return;
      }
      seconds.push_back(std::stod(orvel::platform::read_file(seconds_file)));
      peaks.push_back(peak);
      state.counters[fmt::format("import_s_{}", run)] = seconds.back();
      state.counters[fmt::format("peak_rss_mb_{}", run)] = peaks.back();
    }
    state.counters["import_s"] = median(seconds);
    state.counters["peak_rss_mb"] = *std::max_element(peaks.begin(), peaks.end());
    state.counters["read_mb"] = static_cast<double>(read_bytes) / (1024.0 * 1024.0);
    state.counters["landings"] = static_cast<double>(landings);
  }
}

struct PeakShape {
  const char* name;
  std::size_t memories;
  std::size_t id_chars;  // 0: a uuid
  std::size_t records;   // on each memory (and each forgotten one)
  std::size_t forgotten;
};
constexpr PeakShape kPeakShapes[] = {
    {"uuid ids", 20000, 0, 10, 0},
    {"320-character ids", 6000, 320, 30, 0},
    {"4,000-character ids", 1000, 4000, 10, 0},
    {"uuid ids, mostly forgotten", 2000, 0, 10, 20000},
};

// The source store of a shape, exported (uncompressed) and backed up.
void peak_sources(const PeakShape& shape, const fs::path& dir) {
  const fs::path db = dir / "source" / "orvel_memory.db";
  fs::create_directories(db.parent_path());
  const auto id_of = [&](const char* prefix, std::size_t i) {
    if (shape.id_chars == 0) return orvel::base::uuid4();
    std::string id = fmt::format("/home/user/notes/{}/{}/", prefix, i);
    id.resize(shape.id_chars, 'p');
    return id;
  };
  const auto identities = [&](std::size_t i) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < shape.records; ++r)
      out.push_back(fmt::format("imported_from=mem0 source_id={} source_updated_at=2024-03-01T08:{:02}:{:02}+00:00",
                                orvel::base::uuid4(), i % 60, r % 60));
    return out;
  };
  auto backend = orvel::storage::SQLiteBackend::open<orvel::storage::SQLiteBackend>(db.string());
  std::vector<orvel::base::Json> nodes;
  for (std::size_t i = 0; i < shape.memories; ++i) {
    orvel::base::Json record =
        orvel::core::MemoryNode::create(fmt::format("a memory the host keeps under its own name, number {}", i))
            ->to_dict();
    record["id"] = id_of("kept", i);
    record["provenance"]["switch_records"] = identities(i);
    nodes.push_back(std::move(record));
    if (nodes.size() == 1000 || i + 1 == shape.memories) {
      backend->save_nodes_raw_bulk(nodes);
      nodes.clear();
    }
  }
  std::vector<orvel::storage::TombstoneEntry> tombstones;
  for (std::size_t i = 0; i < shape.forgotten; ++i)
    tombstones.push_back({id_of("gone", i), "2026-02-01T00:00:00+00:00", identities(i)});
  if (!tombstones.empty()) backend->record_tombstones(tombstones);
  backend->close();
  orvel::transfer::ExportOptions options;
  options.compress = false;
  options.include_embeddings = false;
  orvel::transfer::export_store(db, dir / "export.jsonl", options);
  orvel::backup::WriteOptions write;
  write.engine_version = "bench";
  orvel::backup::write_backup(db, dir / "backup.orvelbak", "bench import passphrase", write);
}

void BM_ImportDiskPeak(benchmark::State& state) {
  const PeakShape& shape = kPeakShapes[state.range(0)];
  const bool encrypted = state.range(1) != 0;
  const bool restore = state.range(2) != 0;
  state.SetLabel(shape.name);
  for (auto _ : state) {
    state.PauseTiming();
    orvel::testing::TempDir dir;
    if (orvel::bench::peak_mib_in_child([&] {
          peak_sources(shape, dir.path());
          return true;
        }) < 0)
      state.SkipWithError("no export was made");
    const double read = static_cast<double>(fs::file_size(dir / "export.jsonl"));
    state.ResumeTiming();
    const fs::path folder = dir / "target" / "db";
    const fs::path target = folder / "orvel_memory.db";
    const fs::path peak_file = dir / "peak.txt";
    if (orvel::bench::peak_mib_in_child([&] {
          if (encrypted) orvel::base::set_env_overlay("ORVEL_STORAGE_PASSWORD", std::string("bench import passphrase"));
          orvel::testing::DiskPeak disk(folder);
          const auto result =
              restore ? orvel::backup::restore_backup(dir / "backup.orvelbak", target, "bench import passphrase", {}, {})
                      : orvel::transfer::import_store(target, dir / "export.jsonl");
          orvel::platform::write_file_atomic(peak_file, std::to_string(disk.peak()));
          return result.node_count == static_cast<std::int64_t>(shape.memories);
        }) < 0)
      state.SkipWithError("the import did not bring every record in");
    state.PauseTiming();
    const double peak = std::stod(orvel::platform::read_file(peak_file));
    const double store = static_cast<double>(orvel::testing::store_and_log_bytes(target));
    state.counters["read_mb"] = read / 1e6;
    state.counters["peak_mb"] = peak / 1e6;
    state.counters["peak_vs_read"] = peak / read;
    state.counters["store_mb"] = store / 1e6;
    state.counters["store_vs_read"] = store / read;
    state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  orvel::bench::unset_storage_secrets();
  orvel::base::set_log_level(spdlog::level::warn);
  benchmark::RegisterBenchmark("BM_ImportGenuineExport", BM_ImportGenuineExport)
      ->Arg(0)
      ->Arg(1)
      ->ArgName("encrypted")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_ImportLongIdentities", BM_ImportLongIdentities)
      ->Arg(0)
      ->Arg(1)
      ->ArgName("encrypted")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_ImportOpenedLists", BM_ImportOpenedLists)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  auto* landed = benchmark::RegisterBenchmark("BM_ImportLandedMemory", BM_ImportLandedMemory);
  for (const std::int64_t landings : {std::int64_t{560000}, std::int64_t{2000000}}) {
    if (landings > 560000 && !large) continue;
    for (const std::int64_t encrypted : {0, 1})
      for (const std::int64_t restore : {0, 1}) landed->Args({landings, encrypted, restore});
  }
  landed->ArgNames({"landings", "encrypted", "restore"})->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_ImportDiskPeak", BM_ImportDiskPeak)
      ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {0, 1}})
      ->ArgNames({"shape", "encrypted", "restore"})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
