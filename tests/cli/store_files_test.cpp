// A command never takes one of a store's own files for its output or its
// target: a backup (also the one before an update) and an export refuse to
// replace the store or a file beside it, however the path is spelt, and a
// backup refuses a folder; import, restore and a direct switch refuse
// another store's companion and make no lock beside it. A link or a hard
// link named as a backup's output is replaced itself. The store stays as it
// was and the daemon serving it keeps serving it.
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "cli/cli_fixture.hpp"
#include "cli/store_writing.hpp"
#include "orvel/cli/cli_backup.hpp"
#include "orvel/cli/cli_switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/update/update.hpp"

namespace orvel::cli::testing {
namespace {

constexpr const char* kBackupPassphrase = "pass phrase";

// Every file in `folder` with its bytes.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] = platform::read_file(entry.path());
  return files;
}

#ifdef ORVEL_SERVER_PROGRAM

TEST(StoreFiles, NoCommandReplacesTheServedStoreOrOneOfItsFiles) {
  orvel::testing::TempDir dir;
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  MockDaemon daemon(dir.path());
  ProcessEnvScope no_fetch{{"HUGGINGFACE_HUB_CACHE", (dir.path() / "hub").string()}, {"ORVEL_BACKUP_DISABLED", "1"}};
  const CliSettings& settings = daemon.settings;
  const std::string& data_dir = daemon.data_dir;
  const Paths& paths = daemon.paths;
  const auto started = daemon.start();
  ASSERT_EQ(started.code, 0) << started.err << platform::read_file_if_exists(paths.log_path).value_or("");
  daemon.secrets.env.set("ORVEL_STORAGE_PASSWORD", kBackupPassphrase);
  const fs::path db = paths.db_path;
  const fs::path folder = db.parent_path();
  const fs::path link = dir.path() / "db-link";  // a link to the store's folder
  fs::create_directory_symlink(folder, link);
  const auto handlers = store_writing_handlers();
  const std::map<std::string, std::string> before = files_in(folder);
  const auto unchanged = [&] {
    EXPECT_EQ(files_in(folder), before);
    EXPECT_TRUE(cli::probe(paths)) << "the daemon stopped answering";
  };

  // Backups: the store by other spellings, each of its files directly and
  // through the link, folders.
  const std::string snapshot = ".orvel_memory.db.backup-20261214T110000Z-4242-0123abcd.snapshot";
  std::vector<fs::path> outputs = {dir.path() / "data" / "db" / ".." / "db" / "orvel_memory.db",
                                   fs::path(dir.path().string() + "/data//db/orvel_memory.db"),
                                   link / "orvel_memory.db"};
  const std::vector<std::string> companions = {
      "orvel_memory.db-wal",      "orvel_memory.db-shm",      "orvel_memory.db-journal",
      "orvel_memory.db.lock",     "orvel_memory.db.cold",     "orvel_memory.db.cold-wal",
      "orvel_memory.db.cold-shm", "orvel_memory.db.cold-journal", snapshot,
      snapshot + "-wal",          snapshot + "-journal",      snapshot + ".lock"};
  for (const std::string& name : companions) {
    outputs.push_back(folder / name);
    outputs.push_back(link / name);
  }
  for (const auto& out : outputs) {
    SCOPED_TRACE(out.string());
    const auto r = run_cli({"backup", "--data-dir", data_dir, "--out", out.string()}, handlers, settings);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("[error] " + out.string() + " is ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(", and a backup never replaces the store or one of its files; nothing was written\n"))
        << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    unchanged();
  }
  for (const fs::path& out : {folder, fs::path(folder.string() + "/"), link}) {
    SCOPED_TRACE(out.string());
    const auto r = run_cli({"backup", "--data-dir", data_dir, "--out", out.string()}, handlers, settings);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[error] " + out.string() + " is a folder, and a backup is one file: name that file; nothing was "
                     "written\n");
    unchanged();
  }

  // The backup before an update writes through the same writer.
  install_update_backup_hooks();
  for (const fs::path& out : {db, link / "orvel_memory.db.lock"}) {
    SCOPED_TRACE(out.string());
    update::UpdateHooks hooks = update::default_hooks();
    std::ostringstream said, complained;
    hooks.out = &said;
    hooks.err = &complained;
    update::UpdateOptions args;
    args.db = db.string();
    args.backup_out = out.string();
    EXPECT_EQ(update::_backup_gate(args, hooks), 1);
    EXPECT_EQ(complained.str().rfind("[error] backup failed: " + out.string() + " is ", 0), 0u) << complained.str();
    EXPECT_TRUE(complained.str().ends_with("; nothing was written. The update was NOT started.\n")) << complained.str();
    EXPECT_EQ(said.str(), "");
    unchanged();
  }

  // The writing commands refuse a companion of the store as their target,
  // and make no lock beside it.
  const auto export_file = dir.path() / "memories.jsonl.gz";
  const auto backup_file = dir.path() / "memories.orvelbak";
  {
    const fs::path origin = dir.path() / "origin.db";
    backup::testing::chain_store(origin, 3);
    ASSERT_EQ(run_cli({"export", "--db", origin.string(), "--out", export_file.string()}, handlers, settings).code, 0);
    ASSERT_EQ(run_cli({"backup", "--db", origin.string(), "--out", backup_file.string()}, handlers, settings).code, 0);
  }
  const auto switch_file = dir.write("supermemory.jsonl", "{\"id\": \"a\", \"memory\": \"Reads before sleeping\"}\n");
  struct Writer {
    std::vector<std::string> args;
    int code;
    std::string nothing;
  };
  const std::vector<Writer> writers = {
      {{"import", "--in", export_file.string()}, 1, "nothing was imported."},
      {{"restore", "--in", backup_file.string()}, 1, "nothing was restored."},
      {{"switch", "--from", "supermemory", "--path", switch_file.string()}, 2, "nothing was written."},
  };
  for (const auto& writer : writers) {
    for (const fs::path& target : {folder / "orvel_memory.db-wal", link / "orvel_memory.db.lock",
                                   folder / "orvel_memory.db.cold", folder / (snapshot + ".lock")}) {
      SCOPED_TRACE(writer.args.front() + " " + target.string());
      auto args = writer.args;
      args.insert(args.end(), {"--db", target.string()});
      const auto r = run_cli(args, handlers, settings);
      EXPECT_EQ(r.code, writer.code);
      EXPECT_EQ(r.err.rfind("[error] " + target.string() + " is ", 0), 0u) << r.err;
      EXPECT_TRUE(r.err.ends_with(" of the store " + (target.parent_path() / "orvel_memory.db").string() +
                                  ", not a store of its own; " + writer.nothing + "\n"))
          << r.err;
      EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".lock")));
      unchanged();
    }
  }

  // A link to the store and a hard link of it, named as the output: each is
  // replaced itself by the container; the store is untouched.
  const fs::path soft = dir.path() / "soft-link.orvelbak";
  const fs::path hard = dir.path() / "hard-link.orvelbak";
  fs::create_symlink(db, soft);
  fs::create_hard_link(db, hard);
  for (const fs::path& out : {soft, hard}) {
    SCOPED_TRACE(out.string());
    const auto r = run_cli({"backup", "--data-dir", data_dir, "--out", out.string()}, handlers, settings);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
    EXPECT_EQ(platform::read_file(out).rfind("ORVELBAK", 0), 0u);
    EXPECT_TRUE(backup::verify_backup(out, kBackupPassphrase).ok);
    unchanged();
  }
  EXPECT_EQ(fs::hard_link_count(db), 1u);

  EXPECT_EQ(daemon.stop().code, 0);
}

#endif

// An export adds ".gz" to its output's name, so it reaches a store whose
// name ends so: refused, by any spelling, and the store stays as it was.
TEST(StoreFiles, AnExportNeverReplacesTheStore) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  const fs::path db = dir.path() / "memories.gz";
  backup::testing::chain_store(db, 3);
  const std::string bytes = platform::read_file(db);
  fs::create_directory_symlink(dir.path(), dir.path() / "here");
  for (const std::string& out :
       {(dir.path() / "memories").string(), db.string(), (dir.path() / "here" / "memories").string()}) {
    SCOPED_TRACE(out);
    const auto r = run_cli({"export", "--db", db.string(), "--out", out});
    EXPECT_EQ(r.code, 1);
    const std::string written = out.ends_with(".gz") ? out : out + ".gz";
    const std::string store = written == db.string() ? "the store" : "the store " + db.string();
    EXPECT_EQ(r.err, "[error] " + written + " is " + store +
                         " itself, and an export never replaces the store or one of its files; nothing was written.\n");
    EXPECT_EQ(platform::read_file(db), bytes);
  }
  // Another name beside it is written as before.
  EXPECT_EQ(run_cli({"export", "--db", db.string(), "--out", (dir.path() / "copy").string()}).code, 0);
}

}  // namespace
}  // namespace orvel::cli::testing
