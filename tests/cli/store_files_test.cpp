// A command never takes a store's file for its output or its target, the
// store it reads or any other: a backup (also the one before an update) and
// an export refuse to replace a store or a file beside it, however the path
// is spelt, and a backup refuses a folder; import, restore and a direct
// switch refuse another store's companion and make no lock or folder beside
// it. A link named as a backup's output is replaced itself. The stores stay
// as they were and the daemons serving them keep serving them.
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
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/update/update.hpp"

namespace orvel::cli::testing {
namespace {

constexpr const char* kBackupPassphrase = "pass phrase";

// Every file in `folder` with its bytes, a folder in it as "<folder>".
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] =
        entry.is_directory() ? std::string("<folder>") : platform::read_file(entry.path());
  return files;
}

// An SQLite database at `path`, as a store is.
void make_database(const fs::path& path) {
  storage::sqlite::Connection con(path.string());
  con.exec("CREATE TABLE t(x)");
  con.close();
}

#ifdef ORVEL_SERVER_PROGRAM

// Two stores, each served by its daemon: the data directory's own, and
// another whose data directory's store is a link to a file named like an
// export ("p2.gz"), so that its lock and logs lie beside the file the link
// leads to and its cold tier beside the link. No command writes over either
// store or one of its files, whoever reads or fills what, however the path
// is spelt (a `..` after a folder that does not exist yet, `//`, a link to
// the folder), nor over an empty file, which SQLite takes for a store, or its
// log. Each refused target stays byte-identical, its daemon keeps serving,
// and no lock and no folder is left. A name beside an ordinary file is a new
// store or output like any other; a link named as a backup's output is
// replaced itself; import and restore fill the empty store a first start set
// up, and a direct switch writes into its own store run after run.
TEST(StoreFiles, NoCommandReplacesTheServedStoreOrOneOfItsFiles) {
  orvel::testing::TempDir dir;
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  MockDaemon daemon(dir.path());
  MockDaemon other(dir.path() / "p2");
  MockDaemon fresh(dir.path() / "fresh");
  ProcessEnvScope no_fetch{{"HUGGINGFACE_HUB_CACHE", (dir.path() / "hub").string()}, {"ORVEL_BACKUP_DISABLED", "1"}};
  const CliSettings& settings = daemon.settings;
  const std::string& data_dir = daemon.data_dir;
  const Paths& paths = daemon.paths;
  const fs::path real = dir.path() / "p2" / "real";
  fs::create_directories(real);
  fs::create_directories(other.paths.db_path.parent_path());
  fs::create_symlink(real / "p2.gz", other.paths.db_path);
  // However the test ends, no daemon outlives it.
  struct StopAll {
    std::vector<const MockDaemon*> daemons;
    ~StopAll() {
      for (const MockDaemon* d : daemons) (void)d->stop();
    }
  } stop_all{{&daemon, &other, &fresh}};
  for (const MockDaemon* d : stop_all.daemons) {
    const auto started = d->start();
    ASSERT_EQ(started.code, 0) << started.err << platform::read_file_if_exists(d->paths.log_path).value_or("");
  }
  // A store a first start set up, and a copy of it, for import and restore.
  ASSERT_EQ(fresh.stop().code, 0);
  const fs::path fresh_copy = dir.path() / "fresh-copy";
  fs::copy(fresh.data_dir, fresh_copy, fs::copy_options::recursive);
  other.secrets.env.set("ORVEL_STORAGE_PASSWORD", kBackupPassphrase);
  const fs::path db = paths.db_path;
  const fs::path folder = db.parent_path();
  const fs::path link = dir.path() / "db-link";  // a link to the store's folder
  fs::create_directory_symlink(folder, link);
  const fs::path plain = dir.path() / "plain";  // ordinary files, and an empty one
  fs::create_directories(plain);
  platform::write_file_atomic(plain / "empty", "");
  const auto handlers = store_writing_handlers();

  // What must stay as it is: each folder's files, and both daemons serving.
  const std::vector<fs::path> watched = {folder, real, other.paths.db_path.parent_path(), plain, dir.path()};
  std::map<fs::path, std::map<std::string, std::string>> before;
  const auto look = [&] {
    for (const fs::path& f : watched) before[f] = files_in(f);
  };
  look();
  const auto unchanged = [&] {
    for (const fs::path& f : watched) EXPECT_EQ(files_in(f), before[f]) << f;
    EXPECT_TRUE(cli::probe(paths)) << "the daemon stopped answering";
    EXPECT_TRUE(cli::probe(other.paths)) << "the other store's daemon stopped answering";
  };

  // The outputs a backup, the backup before an update and an export refuse:
  // the store read by other spellings, each of its files directly and
  // through the link, the other store's files, an empty file and its log.
  const std::string snapshot = ".orvel_memory.db.backup-20261214T110000Z-4242-0123abcd.snapshot";
  std::vector<fs::path> outputs = {dir.path() / "data" / "db" / ".." / "db" / "orvel_memory.db",
                                   fs::path(dir.path().string() + "/data//db/orvel_memory.db"),
                                   link / "orvel_memory.db",
                                   folder / "nx" / ".." / "orvel_memory.db",
                                   folder / "nx" / ".." / "orvel_memory.db-wal",
                                   folder / "nx" / "ny" / ".." / ".." / "orvel_memory.db.lock",
                                   real / "p2.gz",
                                   real / "nx" / ".." / "p2.gz",
                                   real / "nx" / ".." / "p2.gz-wal",
                                   real / "nx" / ".." / "p2.gz.lock",
                                   other.paths.db_path.parent_path() / "nx" / ".." / "orvel_memory.db.cold",
                                   plain / "empty",
                                   plain / "nx" / ".." / "empty-wal",
                                   plain / "empty-journal"};
  const std::vector<std::string> companions = {
      "orvel_memory.db-wal",      "orvel_memory.db-shm",      "orvel_memory.db-journal",
      "orvel_memory.db.lock",     "orvel_memory.db.cold",     "orvel_memory.db.cold-wal",
      "orvel_memory.db.cold-shm", "orvel_memory.db.cold-journal", snapshot,
      snapshot + "-wal",          snapshot + "-journal",      snapshot + ".lock"};
  for (const std::string& name : companions) {
    outputs.push_back(folder / name);
    outputs.push_back(link / name);
  }
  // A hard link of the store is the store's file too.
  const fs::path hard = dir.path() / "hard-link.orvelbak";
  fs::create_hard_link(db, hard);
  outputs.push_back(hard);
  look();
  for (const auto& out : outputs) {
    SCOPED_TRACE(out.string());
    const auto r = run_cli({"backup", "--data-dir", data_dir, "--out", out.string()}, handlers, settings);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("[error] " + out.string() + " is ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(", and a backup never replaces a store or one of its files; nothing was written\n"))
        << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    unchanged();
  }
  {
    const auto r = run_cli({"backup", "--data-dir", data_dir, "--out", (real / "p2.gz-wal").string()}, handlers,
                           settings);
    EXPECT_EQ(r.err, "[error] " + (real / "p2.gz-wal").string() + " is the write-ahead log of the store " +
                         (real / "p2.gz").string() +
                         ", and a backup never replaces a store or one of its files; nothing was written\n");
  }
  for (const fs::path& out : {folder, fs::path(folder.string() + "/"), link, folder / "nx" / ""}) {
    SCOPED_TRACE(out.string());
    const auto r = run_cli({"backup", "--data-dir", data_dir, "--out", out.string()}, handlers, settings);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[error] " + out.string() + " is a folder, and a backup is one file: name that file; nothing was "
                     "written\n");
    unchanged();
  }

  // The backup before an update writes through the same writer.
  install_update_backup_hooks();
  const auto update_backup = [&](const fs::path& out, std::string& said, std::string& complained) {
    update::UpdateHooks hooks = update::default_hooks();
    std::ostringstream out_stream, err_stream;
    hooks.out = &out_stream;
    hooks.err = &err_stream;
    update::UpdateOptions args;
    args.db = db.string();
    args.backup_out = out.string();
    const auto code = update::_backup_gate(args, hooks);
    said = out_stream.str();
    complained = err_stream.str();
    return code;
  };
  for (const fs::path& out : {db, link / "orvel_memory.db.lock", folder / "nx" / ".." / "orvel_memory.db",
                              folder / "nx" / ".." / "orvel_memory.db-wal", real / "p2.gz", real / "p2.gz.lock",
                              other.paths.db_path.parent_path() / "orvel_memory.db.cold", plain / "empty-wal"}) {
    SCOPED_TRACE(out.string());
    std::string said, complained;
    EXPECT_EQ(update_backup(out, said, complained), 1);
    EXPECT_EQ(complained.rfind("[error] backup failed: " + out.string() + " is ", 0), 0u) << complained;
    EXPECT_TRUE(complained.ends_with("; nothing was written. The update was NOT started.\n")) << complained;
    EXPECT_EQ(said, "");
    unchanged();
  }

  // An export adds ".gz" to the name it is given, so it reaches the other
  // store's file, which bears that ending, and an empty file that does.
  platform::write_file_atomic(plain / "empty.gz", "");
  look();
  for (const fs::path& out : {real / "nx" / ".." / "p2", real / "p2.gz", plain / "nx" / ".." / "empty"}) {
    SCOPED_TRACE(out.string());
    const auto r = run_cli({"export", "--data-dir", data_dir, "--out", out.string()}, handlers, settings);
    const std::string written = out.string().ends_with(".gz") ? out.string() : out.string() + ".gz";
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("[error] " + written + " is ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(", and an export never replaces a store or one of its files; nothing was written.\n"))
        << r.err;
    unchanged();
  }

  // The writing commands refuse a companion of a store as their target, and
  // make no lock beside it and no folder for it; the store a daemon serves,
  // however spelt, is in use.
  const auto export_file = dir.path() / "memories.jsonl.gz";
  const auto backup_file = dir.path() / "memories.orvelbak";
  {
    const fs::path origin = dir.path() / "origin.db";
    backup::testing::chain_store(origin, 3);
    ASSERT_EQ(run_cli({"export", "--db", origin.string(), "--out", export_file.string()}, handlers, settings).code, 0);
    ASSERT_EQ(run_cli({"backup", "--db", origin.string(), "--out", backup_file.string()}, handlers, settings).code, 0);
  }
  const auto switch_file = dir.write("supermemory.jsonl", "{\"id\": \"a\", \"memory\": \"Reads before sleeping\"}\n");
  look();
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
  const fs::path other_db_folder = other.paths.db_path.parent_path();
  struct Target {
    fs::path path;
    std::string store;  // the store it is a file of; empty: the store a daemon serves
  };
  const std::vector<Target> targets = {
      {folder / "orvel_memory.db-wal", (folder / "orvel_memory.db").string()},
      {link / "orvel_memory.db.lock", (link / "orvel_memory.db").string()},
      {folder / "orvel_memory.db.cold", (folder / "orvel_memory.db").string()},
      {folder / (snapshot + ".lock"), (folder / "orvel_memory.db").string()},
      {folder / "nx" / ".." / "orvel_memory.db-wal", (folder / "nx" / ".." / "orvel_memory.db").string()},
      {folder / "nx" / ".." / "orvel_memory.db.lock", (folder / "nx" / ".." / "orvel_memory.db").string()},
      {real / "nx" / ".." / "p2.gz-wal", (real / "nx" / ".." / "p2.gz").string()},
      {real / "p2.gz.lock", (real / "p2.gz").string()},
      {other_db_folder / "orvel_memory.db.cold", other.paths.db_path.string()},
      {plain / "empty-wal", (plain / "empty").string()},
      {plain / "nx" / ".." / "empty-journal", (plain / "nx" / ".." / "empty").string()},
      {folder / "nx" / ".." / "orvel_memory.db", ""},
      {real / "nx" / ".." / "p2.gz", ""},
      {other.paths.db_path, ""},
  };
  for (const auto& writer : writers) {
    for (const auto& target : targets) {
      SCOPED_TRACE(writer.args.front() + " " + target.path.string());
      auto args = writer.args;
      args.insert(args.end(), {"--db", target.path.string()});
      const auto r = run_cli(args, handlers, settings);
      EXPECT_EQ(r.code, writer.code);
      if (target.store.empty()) {
        EXPECT_EQ(r.err.rfind("[error] the store " + target.path.string() + " is in use by the Orvel daemon (process ",
                              0),
                  0u)
            << r.err;
        EXPECT_TRUE(r.err.ends_with("): stop it first with 'orvel stop'; " + writer.nothing + "\n")) << r.err;
      } else {
        EXPECT_EQ(r.err.rfind("[error] " + target.path.string() + " is ", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with(" of the store " + target.store + ", not a store of its own; " + writer.nothing +
                                    "\n"))
            << r.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(target.path.string() + ".lock")));
      }
      unchanged();
    }
  }

  // A name beside an ordinary file is a new store, or an output, like any
  // other: each command writes it.
  platform::write_file_atomic(plain / "groceries", "milk, bread");
  platform::write_file_atomic(plain / "work", "to do");
  for (const char* name : {"groceries.cold", "work.lock"}) {
    SCOPED_TRACE(name);
    const fs::path out = plain / name;
    ASSERT_EQ(run_cli({"backup", "--data-dir", data_dir, "--out", out.string()}, handlers, settings).code, 0);
    EXPECT_TRUE(backup::verify_backup(out, kBackupPassphrase).ok);
    // A container named again is replaced, as is one the update's backup writes.
    std::string said, complained;
    EXPECT_EQ(update_backup(out, said, complained), std::nullopt) << complained;
    EXPECT_TRUE(backup::verify_backup(out, kBackupPassphrase).ok);
    ASSERT_EQ(run_cli({"export", "--data-dir", data_dir, "--out", out.string()}, handlers, settings).code, 0);
    ASSERT_EQ(run_cli({"export", "--data-dir", data_dir, "--out", out.string()}, handlers, settings).code, 0);
    EXPECT_TRUE(fs::is_regular_file(out.string() + ".gz"));
    for (const auto& writer : writers) {
      SCOPED_TRACE(writer.args.front());
      const fs::path target = plain / writer.args.front() / name;
      fs::create_directories(target.parent_path());
      platform::write_file_atomic(target.parent_path() / std::string(name).substr(0, std::string(name).find('.')),
                                  "an ordinary file");
      auto args = writer.args;
      args.insert(args.end(), {"--db", target.string()});
      const auto r = run_cli(args, handlers, settings);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(fs::is_regular_file(target));
    }
  }
  // A direct switch writes into its own store run after run; import and
  // restore fill the empty store that a first start set up.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const auto r = run_cli({"switch", "--from", "supermemory", "--path", switch_file.string(), "--db",
                            (plain / "own.db").string()},
                           handlers, settings);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  {
    const auto r = run_cli({"import", "--data-dir", fresh.data_dir, "--in", export_file.string()}, handlers, settings);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("[ok] imported 3 nodes and 2 edges into ", 0), 0u) << r.out;
  }
  {
    const auto r = run_cli({"restore", "--data-dir", fresh_copy.string(), "--in", backup_file.string()}, handlers,
                           settings);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("[ok] restored 3 nodes and 2 edges into ", 0), 0u) << r.out;
  }

  // A link to the store named as the output: replaced itself by the
  // container; the store is untouched.
  const fs::path soft = dir.path() / "soft-link.orvelbak";
  fs::create_symlink(db, soft);
  look();
  {
    const auto r = run_cli({"backup", "--data-dir", data_dir, "--out", soft.string()}, handlers, settings);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(soft)));
    EXPECT_EQ(platform::read_file(soft).rfind("ORVELBAK", 0), 0u);
    EXPECT_TRUE(backup::verify_backup(soft, kBackupPassphrase).ok);
    EXPECT_EQ(files_in(folder), before[folder]);
  }
  EXPECT_EQ(fs::hard_link_count(db), 2u);

  EXPECT_EQ(other.stop().code, 0);
  EXPECT_EQ(daemon.stop().code, 0);
}

#endif

// An export adds ".gz" to its output's name, so it reaches a store whose
// name ends so, the one it reads or another, and an empty file of that name:
// refused, by any spelling, the file stays as it was and no folder is left.
// Another name beside them is written, and written again.
TEST(StoreFiles, AnExportNeverReplacesTheStore) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  const fs::path db = dir.path() / "memories.gz";
  backup::testing::chain_store(db, 3);
  make_database(dir.path() / "other.gz");
  platform::write_file_atomic(dir.path() / "empty.gz", "");
  fs::create_directory_symlink(dir.path(), dir.path() / "here");
  const auto before = files_in(dir.path());
  const std::string never = ", and an export never replaces a store or one of its files; nothing was written.\n";
  struct Case {
    fs::path out;
    std::string what;
  };
  const std::vector<Case> cases = {
      {dir.path() / "memories", " is the store itself"},
      {db, " is the store itself"},
      {dir.path() / "here" / "memories", " is the store " + db.string() + " itself"},
      {dir.path() / "nx" / ".." / "memories", " is the store " + db.string() + " itself"},
      {dir.path() / "nx" / ".." / "other", " is an SQLite database (a store)"},
      {dir.path() / "empty", " is an empty file, which SQLite opens as a store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out.string());
    const auto r = run_cli({"export", "--db", db.string(), "--out", c.out.string()});
    EXPECT_EQ(r.code, 1);
    const std::string written = c.out.string().ends_with(".gz") ? c.out.string() : c.out.string() + ".gz";
    EXPECT_EQ(r.err, "[error] " + written + c.what + never);
    EXPECT_EQ(files_in(dir.path()), before);
  }
  for (int run = 1; run <= 2; ++run)
    EXPECT_EQ(run_cli({"export", "--db", db.string(), "--out", (dir.path() / "copy").string()}).code, 0);
}

}  // namespace
}  // namespace orvel::cli::testing
