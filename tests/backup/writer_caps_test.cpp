// What the export and the backup write is held to the caps of the import and
// the restore that read it back: a file one of them would refuse is not
// written, by `orvel export`, `orvel backup` or a scheduled run, and the
// user is told which cap which memory passed. Scaled down through the caps.
#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "cli/cli_fixture.hpp"
#include "support/num_id.hpp"
#include "support/temp_dir.hpp"

namespace orvel::cli::testing::writer_caps {
namespace {

using base::Json;
using backup::testing::memory_node;

constexpr const char* kPassphrase = "pass phrase";

transfer::ReadLimits scaled() {
  transfer::ReadLimits limits;
  limits.max_line_bytes = 16 << 10;
  limits.max_line_parse_bytes = 64 << 10;
  return limits;
}

class WriterCapsTest : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) const { return dir_ / name; }
  orvel::testing::TempDir dir_;
  SecretFreeEnv env_;
};

// Each cap of the reader, passed by one record of the store: the export, the
// manual backup and the scheduled run each refuse with the same text, write
// nothing (no output file, no work file, no container), and the run's
// ledger row is no success, which `backup --status` shows. The same store
// written without the caps gives files that the reader under them refuses:
// the writer's caps are the reader's.
TEST_F(WriterCapsTest, AFileItsReaderWouldRefuseIsNotWritten) {
  const std::string nothing = "; nothing was written";
  const std::string line_cap = "the 16384 bytes an import or a restore reads in one line";
  const std::vector<std::string> many(400, std::string(40, 'i'));
  struct Case {
    std::string name;
    std::function<void(transfer::ReadLimits&)> adjust;
    std::vector<Json> nodes;
    std::vector<storage::TombstoneEntry> tombstones;
    std::string refusal;
  };
  std::vector<Json> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(memory_node(orvel::testing::num_id("n", i), std::string(100, 'm')));
  Json entities = memory_node("listing", "a memory with many entities");
  entities["entities"] = std::vector<std::string>(2000, "e");
  // What passes the cap stands after the identities.
  Json long_rest = memory_node("both", "a memory of many landings");
  long_rest["provenance"] = {{"switch_records", many}};
  long_rest["zeta"] = std::string(17 << 10, 'z');
  const std::vector<Case> cases = {
      {"a line", [](transfer::ReadLimits&) {}, {memory_node("big", std::string(20 << 10, 'c'))}, {},
       "the memory 'big' would take a line of the export longer than " + line_cap + nothing},
      {"a line, its identities aside", [](transfer::ReadLimits&) {}, {long_rest}, {},
       "the memory 'both' would take a line of the export longer than " + line_cap +
           ", even without its switch record identities" + nothing},
      {"an identity", [](transfer::ReadLimits&) {}, {},
       {{"gone", "2026-02-01T00:00:00+00:00", {"short", std::string(20 << 10, 'r')}}},
       "a switch record identity of the deletion record of memory 'gone' would take more of a line of the export "
       "than " + line_cap + nothing},
      {"a line's parse", [](transfer::ReadLimits&) {}, {entities}, {},
       "the memory 'listing' would take more than 65536 bytes of memory once its line of the export is parsed, the "
       "most an import or a restore gives one line" + nothing},
      {"the file", [](transfer::ReadLimits& limits) { limits.max_bytes = 4096; }, forty, {},
       "the export would be larger than 4096 bytes uncompressed (it passes that at the memory 'n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfer::ReadLimits limits = scaled();
    c.adjust(limits);
    const fs::path work = folder("case" + std::to_string(n++));
    const fs::path db = work / "db" / "orvel_memory.db";
    fs::create_directories(db.parent_path());
    fill_store(db, c.nodes, {}, c.tombstones);
    env_.env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);

    CliSettings settings = test_settings();
    settings.export_options.limits = limits;
    settings.import_options.limits = limits;
    BackupSettings backup_settings = backup::testing::cheap_settings();
    backup_settings.write.limits = limits;
    backup_settings.import_options.limits = limits;
    CommandHandlers handlers;
    add_backup_handlers(handlers, backup_settings);
    const auto refused = [&](const Captured& r) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("[error] " + c.refusal, 0), 0u) << r.err;
    };

    const fs::path out = work / "out";
    fs::create_directories(out);
    refused(run_cli({"export", "--db", db.string(), "--out", (out / "mem.jsonl").string()}, handlers, settings));
    refused(run_cli({"backup", "--db", db.string(), "--out", (out / "mem.orvelbak").string()}, handlers, settings));
    EXPECT_TRUE(fs::is_empty(out)) << orvel::testing::entries_below(out).size();

    const fs::path dest = work / "backups";
    const std::vector<std::string> scheduled = {"backup", "--scheduled-run", "--db",  db.string(),
                                                "--backup-dir", dest.string(),     "--json"};
    const auto run = run_cli(scheduled, handlers, settings);
    EXPECT_EQ(run.code, 1);
    const Json record = base::loads(lines_of(run.out).back());
    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["error"].get<std::string>().rfind("BackupError: " + c.refusal, 0), 0u) << record["error"];
    for (const auto& entry : fs::directory_iterator(dest))
      EXPECT_EQ(entry.path().filename().string().find(".orvelbak"), std::string::npos) << entry.path();
    const auto status = run_cli({"backup", "--status", "--backup-dir", dest.string()}, handlers, settings);
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(status.out.find("     NO RECENT BACKUP."), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(": BackupError: " + c.refusal), std::string::npos) << status.out;

    // Written without the caps, the files are refused by the reader held to them.
    transfer::ExportOptions unscaled;
    unscaled.compress = false;
    transfer::export_store(db, out / "mem.jsonl", unscaled);
    backup::write_backup(db, out / "mem.orvelbak", kPassphrase, backup::testing::cheap_write());
    const fs::path target = work / "target" / "orvel_memory.db";
    EXPECT_EQ(run_cli({"import", "--db", target.string(), "--in", (out / "mem.jsonl").string()}, handlers, settings)
                  .code,
              1);
    EXPECT_EQ(run_cli({"restore", "--db", target.string(), "--in", (out / "mem.orvelbak").string()}, handlers,
                      settings)
                  .code,
              1);
    EXPECT_FALSE(fs::exists(target.parent_path()));
    for (const bool deep : {false, true}) {
      std::vector<std::string> args = {"verify", "--in", (out / "mem.orvelbak").string()};
      if (deep) args.push_back("--deep");
      const auto verified = run_cli(args, handlers, settings);
      EXPECT_EQ(verified.code, 1) << deep << verified.out;
    }
  }
}

}  // namespace
}  // namespace orvel::cli::testing::writer_caps
