// What one long memory takes on its way through a store, a backup and a
// restore, in the scripts whose characters take two and three bytes:
//   BM_LongTextSizes/script:<0..2>/mib:<n>/encrypted:<0|1>   a memory of n MiB
//   of text (script 0: one two-byte letter repeated, "é", which compresses
//   to almost nothing; 1: Russian prose, two-byte letters with spaces and
//   punctuation; 2: Chinese prose, three-byte ideographs), and a short one
//   beside it, switched into a fresh store as `orvel switch` does (the
//   engine's writer, mock provider; encrypted:1 with a passphrase
//   configured, so the store is encrypted from its first record); the store
//   backed up as `orvel backup` does, and the backup restored into a new
//   store (encrypted:1 with the passphrase configured, so sealed after the
//   commit) in a child process. n = 64 stands for the largest the switch
//   takes: 64 MiB less 16 KiB, the rest of the memory's export line (its
//   record and its vector) within the 64 MiB a reader takes in one line.
// Counters: store_mb (the store file and its log once the switch closed
// them), record_mb (the long memory's row: its record and content columns),
// backup_mb (the container), read_mb (the export the restore reads,
// uncompressed), restore_peak_mb (the most the restore's store and log took
// at once, every SQLite file of its folder counted as it is written),
// bound_mb (what the restore is held to: 8 x read + 64 MiB),
// peak_vs_bound, restored_mb (the restored store and its log once done) and
// restored_record_mb. Megabytes of 10^6 bytes.
#include "bench_main.hpp"
#include "child_peak.hpp"
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvel/backup/backup.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/interchange/foreign.hpp"
#include "orvel/interchange/switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/transfer/export_file.hpp"
#include "support/disk_peak.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassphrase = "bench long text passphrase";
constexpr std::size_t kLineRest = std::size_t{16} << 10;

struct Script {
  const char* name;
  const char* unit;
};
constexpr Script kScripts[] = {
    {"a two-byte letter repeated", "\xc3\xa9"},
    {"Russian prose",
     "\xd0\xa1\xd1\x8a\xd0\xb5\xd1\x88\xd1\x8c \xd0\xb6\xd0\xb5 \xd0\xb5\xd1\x89\xd1\x91 \xd1\x8d\xd1\x82\xd0\xb8"
     "\xd1\x85 \xd0\xbc\xd1\x8f\xd0\xb3\xd0\xba\xd0\xb8\xd1\x85 \xd1\x84\xd1\x80\xd0\xb0\xd0\xbd\xd1\x86\xd1\x83"
     "\xd0\xb7\xd1\x81\xd0\xba\xd0\xb8\xd1\x85 \xd0\xb1\xd1\x83\xd0\xbb\xd0\xbe\xd0\xba, \xd0\xb4\xd0\xb0 \xd0\xb2"
     "\xd1\x8b\xd0\xbf\xd0\xb5\xd0\xb9 \xd1\x87\xd0\xb0\xd1\x8e. "},
    {"Chinese prose",
     "\xe6\x98\xa5\xe7\x9c\xa0\xe4\xb8\x8d\xe8\xa7\x89\xe6\x99\x93\xef\xbc\x8c\xe5\xa4\x84\xe5\xa4\x84\xe9\x97\xbb"
     "\xe5\x95\xbc\xe9\xb8\x9f\xe3\x80\x82\xe5\xa4\x9c\xe6\x9d\xa5\xe9\xa3\x8e\xe9\x9b\xa8\xe5\xa3\xb0\xef\xbc\x8c"
     "\xe8\x8a\xb1\xe8\x90\xbd\xe7\x9f\xa5\xe5\xa4\x9a\xe5\xb0\x91\xe3\x80\x82"},
};

// `bytes` of the script's text, cut at a character's end.
std::string text_of(const Script& script, std::size_t bytes) {
  const std::string unit = script.unit;
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() + unit.size() <= bytes) text += unit;
  while (text.size() < bytes) {
    const std::size_t before = text.size();
    for (std::size_t i = 0; i < unit.size();) {
      std::size_t len = 1;
      const auto lead = static_cast<unsigned char>(unit[i]);
      if (lead >= 0xF0) len = 4;
      else if (lead >= 0xE0) len = 3;
      else if (lead >= 0xC0) len = 2;
      if (text.size() + len > bytes) break;
      text.append(unit, i, len);
      i += len;
    }
    if (text.size() == before) break;
  }
  return text;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// The long memory's record and content columns, in bytes.
std::uint64_t record_bytes(const fs::path& db) {
  orvel::storage::sqlite::Connection con(db.string());
  const auto rows = con.query("SELECT max(length(CAST(data AS BLOB)) + length(CAST(content AS BLOB))) FROM nodes");
  con.close();
  const auto* n = rows.empty() ? nullptr : std::get_if<std::int64_t>(&rows[0][0]);
  return n ? static_cast<std::uint64_t>(*n) : 0;
}

void BM_LongTextSizes(benchmark::State& state) {
  const Script& script = kScripts[state.range(0)];
  const auto mib = static_cast<std::size_t>(state.range(1));
  const bool encrypted = state.range(2) != 0;
  const std::size_t bytes = (mib << 20) - (mib == 64 ? kLineRest : 0);
  state.SetLabel(fmt::format("{}, {} bytes", script.name, bytes));
  for (auto _ : state) {
    orvel::testing::TempDir dir;
    const fs::path source = dir / "source" / "orvel_memory.db";
    const fs::path container = dir / "store.orvelbak";
    const fs::path target = dir / "restored" / "db" / "orvel_memory.db";
    const fs::path peak_file = dir / "peak.txt";
    fs::create_directories(source.parent_path());
    if (encrypted)
      orvel::base::set_env_overlay("ORVEL_STORAGE_PASSWORD", std::string(kPassphrase));
    else
      orvel::base::set_env_overlay("ORVEL_ALLOW_PLAINTEXT", std::string("1"));
    {
      std::vector<orvel::interchange::MemoryRecord> records;
      records.emplace_back("long", text_of(script, bytes), "mem0");
      records.emplace_back("short", "a short one beside it", "mem0");
      records[0].created_at = "2024-01-01T00:00:00";
      records[1].created_at = "2024-01-02T00:00:00";
      auto writer = orvel::interchange::EngineWriter::open(source.string(), "mock", [](const std::string&) {});
      orvel::interchange::SwitchOptions options;
      options.stop_requested = [] { return false; };
      const auto report = orvel::interchange::run_switch(records, *writer, options);
      writer->close();
      if (!report.ok() || report.imported != 2) {
        state.SkipWithError(report.failures.empty() ? "the switch did not take both memories"
                                                    : report.failures.front().c_str());
        break;
      }
    }
    const std::uint64_t store = orvel::testing::store_and_log_bytes(source);
    const std::uint64_t record = record_bytes(source);
    const auto written = orvel::backup::write_backup(source, container, kPassphrase);
    // The restore in a child of its own, as the command runs, counting the
    // files of its folder from the first it makes.
    const double peak_rss = orvel::bench::peak_mib_in_child([&] {
      if (!encrypted) orvel::base::clear_env_overlay("ORVEL_STORAGE_PASSWORD");
      orvel::testing::DiskPeak disk(target.parent_path());
      const auto result = orvel::backup::restore_backup(container, target, kPassphrase, {});
      orvel::platform::write_file_atomic(peak_file, std::to_string(disk.peak()));
      return result.node_count == 2;
    });
    orvel::base::clear_env_overlay("ORVEL_STORAGE_PASSWORD");
    orvel::base::clear_env_overlay("ORVEL_ALLOW_PLAINTEXT");
    if (peak_rss < 0) {
      state.SkipWithError("the backup did not restore");
      break;
    }
    const std::uint64_t peak = std::stoull(orvel::platform::read_file(peak_file));
    const std::uint64_t bound = orvel::transfer::most_store_bytes({}, written.raw_bytes);
    state.counters["store_mb"] = mb(store);
    state.counters["record_mb"] = mb(record);
    state.counters["backup_mb"] = mb(fs::file_size(container));
    state.counters["read_mb"] = mb(written.raw_bytes);
    state.counters["restore_peak_mb"] = mb(peak);
    state.counters["bound_mb"] = mb(bound);
    state.counters["peak_vs_bound"] = static_cast<double>(peak) / static_cast<double>(bound);
    state.counters["restored_mb"] = mb(orvel::testing::store_and_log_bytes(target));
    state.counters["restored_record_mb"] = mb(record_bytes(target));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  orvel::bench::unset_storage_secrets();
  orvel::bench::engine_defaults_offline();
  orvel::base::set_log_level(spdlog::level::warn);
  benchmark::RegisterBenchmark("BM_LongTextSizes", BM_LongTextSizes)
      ->ArgsProduct({{0, 1, 2}, {8, 16, 32, 64}, {0, 1}})
      ->ArgNames({"script", "mib", "encrypted"})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
