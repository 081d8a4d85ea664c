// A command never takes a store's file for its output or its target, the
// store it reads or any other: a backup (also the one before an update) and
// an export refuse to replace a store or a file beside it, however the path
// is spelt, and a backup refuses a folder; import, restore and a direct
// switch refuse another store's companion and make no lock or folder beside
// it. A link named as a backup's output is replaced itself. The stores stay
// as they were and the daemons serving them keep serving them.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "orvel/base/digest.hpp"
#include "cli/cli_fixture.hpp"
#include "cli/store_writing.hpp"
#include "orvel/cli/cli_backup.hpp"
#include "orvel/cli/cli_maintenance.hpp"
#include "orvel/cli/cli_switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/maintenance/maintenance_hooks.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_health.hpp"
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
  // The hard link stays the store's other name; it goes again, since no
  // writer writes a store whose file has another name.
  EXPECT_EQ(fs::hard_link_count(db), 2u);
  fs::remove(hard);
  look();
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
    // (after the new recovery key, shown before the store was sealed)
    EXPECT_NE(r.out.find("\n[ok] imported 3 nodes and 2 edges into "), std::string::npos) << r.out;
  }
  {
    const auto r = run_cli({"restore", "--data-dir", fresh_copy.string(), "--in", backup_file.string()}, handlers,
                           settings);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\n[ok] restored 3 nodes and 2 edges into "), std::string::npos) << r.out;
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
  EXPECT_EQ(fs::hard_link_count(db), 1u);

  EXPECT_EQ(other.stop().code, 0);
  EXPECT_EQ(daemon.stop().code, 0);
}

// Every file below `root` with its size and the digest of its bytes (a
// folder as "<folder>"), by its path from `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::exists(root, ec)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string seen = "<folder>";
    if (!it->is_directory()) {
      const std::string bytes = platform::read_file(it->path());
      seen = std::to_string(bytes.size()) + " bytes, " + base::sha256_hex(bytes);
    }
    files[fs::relative(it->path(), root).string()] = seen;
  }
  return files;
}

// The refusal of a store file with another name, without its "[error] ".
std::string linked_text(const fs::path& path, std::uintmax_t names) {
  return path.string() + " has " + std::to_string(names) +
         " names (hard links): Orvel writes a store only through its one name; remove the other name or make it a "
         "copy; nothing was written";
}

// A reader's refusal of the same, without its "[error] ".
std::string unread_text(const fs::path& path, std::uintmax_t names) {
  return path.string() + " has " + std::to_string(names) +
         " names (hard links): Orvel reads a store only through its one name: what was written through its other "
         "name is not seen; remove the other name or make it a copy; nothing was written";
}

// The daemon program started by hand on `data_dir`, as a second daemon is:
// its exit status and standard error.
std::pair<int, std::string> second_daemon(const std::string& data_dir) {
  platform::SpawnOptions spawn;
  spawn.program = ORVEL_SERVER_PROGRAM;
  spawn.args = {"--data-dir", data_dir, "--embedding-provider", "mock", "--allow-plaintext"};
  spawn.env = platform::current_environment();
  spawn.input = platform::ChildInput::null_device;
  spawn.capture_stderr = true;
  auto child = platform::ChildProcess::spawn(spawn);
  const auto out = child.communicate(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (out.timed_out) {
    child.kill_and_wait();
    return {-1, "still running after 60 s"};
  }
  return {out.exit_code, out.err};
}

// No writer writes a store file through a name while it has another: a hard
// link of a served store, of its log and of its cold tier, each the store of
// a data directory of its own, and a data directory that holds only such a
// link of the log and the cold tier beside a store not made yet, are refused
// as the target of switch, import, restore, rotate-key and change-passphrase,
// by a second daemon (status 3), by `orvel start` (status 3) and by a host's
// engine and store opening, with one text naming the file and its names;
// the served store itself, whose file now has another name, is refused to
// the writers too. Each refused target stays byte-identical and nothing is
// made beside it, the serving daemon keeps serving its memories, and a
// read-only export and store-health report of the served store work beside
// each. The readers (export, backup, a scheduled run, the backup before an
// update, the store-health report) read the served store through its served
// name, log and all, and refuse each other name, with their own text, before
// they open anything or make anything beside it; a refused scheduled run
// leaves that text in its ledger row, which `backup --status` shows. Once the
// daemon has stopped, the links of its stopped store are refused the same
// way, by the writers and the readers, the store itself too, and it is not
// served (status 3) until the other names are gone. Another program's SQLite
// database named as the target of import, restore and switch is refused, and
// stays as it was. Plaintext and encrypted.
TEST(StoreFiles, NoWriterWritesAStoreFileThatHasAnotherName) {
  orvel::testing::TempDir dir;
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  ProcessEnvScope no_fetch{{"HUGGINGFACE_HUB_CACHE", (dir.path() / "hub").string()}, {"ORVEL_BACKUP_DISABLED", "1"}};
  // What the writers would bring into a store.
  const auto export_file = dir.path() / "memories.jsonl.gz";
  const auto backup_file = dir.path() / "memories.orvelbak";
  {
    SecretFreeEnv secrets;
    const fs::path origin = dir.path() / "origin.db";
    backup::testing::chain_store(origin, 3);
    ASSERT_EQ(run_cli({"export", "--db", origin.string(), "--out", export_file.string()}).code, 0);
    backup::write_backup(origin, backup_file, kBackupPassphrase, backup::testing::cheap_write());
  }
  const auto switch_file = dir.write("supermemory.jsonl", "{\"id\": \"a\", \"memory\": \"Reads before sleeping\"}\n");
  const auto served_memories = dir.write(
      "served.jsonl", "{\"id\": \"s1\", \"memory\": \"Grows tomatoes on the balcony\"}\n"
                      "{\"id\": \"s2\", \"memory\": \"Takes the night train to Vienna\"}\n"
                      "{\"id\": \"s3\", \"memory\": \"Keeps bees in the garden\"}\n");
  auto handlers = store_writing_handlers();
  add_maintenance_handlers(handlers);
  struct ClearHooks {
    ~ClearHooks() { maintenance::set_command_hooks({}); }
  } clear_hooks;

  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    const fs::path base = dir.path() / (encrypted ? "encrypted" : "plaintext");
    MockDaemon served(base / "served");
    if (encrypted) {
      // The daemon opens what `orvel start` sets up here: at its own cost,
      // on this machine.
      served.secrets.env.set("ORVEL_STORAGE_PASSWORD", kBackupPassphrase);
      served.settings.service.store_open.encryption = {};
      served.settings.service.store_open.fingerprint = {};
      served.settings.export_options.unlock = {};
    }
    const CliSettings& settings = served.settings;
    // A backup's container at a cheap cost; its source opened as the daemon
    // opens it.
    CommandHandlers backup_readers;
    {
      BackupSettings reading = backup::testing::cheap_settings();
      if (encrypted) reading.write.unlock = {};
      add_backup_handlers(backup_readers, reading);
    }
    const fs::path store = served.paths.db_path;
    const fs::path wal = store.string() + "-wal";
    const fs::path cold = store.string() + ".cold";
    fs::create_directories(store.parent_path());
    make_database(cold);
    struct Stop {
      const MockDaemon& daemon;
      ~Stop() { (void)daemon.stop(); }
    } stop{served};
    {
      const auto started = served.start();
      ASSERT_EQ(started.code, 0) << started.err << platform::read_file_if_exists(served.paths.log_path).value_or("");
    }
    // Memories the daemon holds, in its log.
    {
      CommandHandlers wire;
      add_switch_handlers(wire);
      const auto r = run_cli({"switch", "--from", "supermemory", "--path", served_memories.string(), "--wire",
                              "--discovery-dir", served.paths.discovery_dir.string()},
                             wire, settings);
      ASSERT_EQ(r.code, 0) << r.err;
    }
    ASSERT_TRUE(fs::exists(wal));
    EXPECT_EQ(cli::_store_is_encrypted(store), encrypted);
    const auto holds_three = [&] {
      const auto status = run_cli({"status", "--data-dir", served.data_dir}, {}, settings);
      return status.out.find("     Memories 3\n") != std::string::npos;
    };
    ASSERT_TRUE(holds_three());

    // Other names of the served store's files: each the store of a data
    // directory of its own, and a data directory whose store is not made
    // yet but whose log and cold tier are other names of the served ones.
    struct Target {
      std::string name;
      std::string data_dir;
      fs::path db;
      fs::path linked;  // the file a refusal names
    };
    std::vector<Target> targets;
    const auto add = [&](const char* name, const std::vector<std::pair<fs::path, std::string>>& links,
                         const std::string& named_suffix) {
      Target t{name, (base / name / "data").string(), {}, {}};
      t.db = cli::resolve_paths(t.data_dir).db_path;
      fs::create_directories(t.db.parent_path());
      for (const auto& [file, suffix] : links) fs::create_hard_link(file, t.db.string() + suffix);
      t.linked = t.db.string() + named_suffix;
      targets.push_back(t);
    };
    add("link-of-the-store", {{store, ""}}, "");
    add("link-of-its-log", {{wal, ""}}, "");
    add("link-of-its-cold-tier", {{cold, ""}}, "");
    add("links-beside-no-store", {{wal, "-wal"}, {cold, ".cold"}}, "-wal");
    targets.push_back({"the served store", served.data_dir, store, store});
    ASSERT_EQ(fs::hard_link_count(store), 2u);
    ASSERT_EQ(fs::hard_link_count(wal), 3u);
    ASSERT_EQ(fs::hard_link_count(cold), 3u);

    std::map<std::string, std::map<std::string, std::string>> before;
    const auto look = [&] {
      for (const auto& t : targets) before[t.data_dir] = tree_of(t.data_dir);
    };
    // What a refusal leaves: every data directory as it was (the served
    // one's runtime folder aside, which the daemon keeps), and the served
    // daemon serving.
    const auto unchanged = [&](bool serving) {
      for (const auto& t : targets) {
        auto now = tree_of(t.data_dir);
        auto was = before[t.data_dir];
        if (t.data_dir == served.data_dir) {
          std::erase_if(now, [](const auto& e) { return e.first.starts_with("runtime"); });
          std::erase_if(was, [](const auto& e) { return e.first.starts_with("runtime"); });
        }
        EXPECT_EQ(now, was) << t.name;
      }
      if (serving) {
        EXPECT_TRUE(cli::probe(served.paths)) << "the daemon stopped answering";
      }
    };
    // The readers of the served store beside the refusals: an export, a
    // backup (from a snapshot) and the store-health report.
    const auto readers_work = [&] {
      const fs::path out = base / "beside.jsonl.gz";
      const auto exported = run_cli({"export", "--data-dir", served.data_dir, "--out", out.string()}, handlers, settings);
      EXPECT_EQ(exported.code, 0) << exported.err;
      EXPECT_EQ(exported.out.rfind("[ok] exported 3 nodes", 0), 0u) << exported.out;
      const fs::path container = base / "beside.orvelbak";
      const orvel::testing::EnvScope passphrase{{"ORVEL_STORAGE_PASSWORD", kBackupPassphrase}};
      const auto backed_up =
          run_cli({"backup", "--data-dir", served.data_dir, "--out", container.string()}, backup_readers, settings);
      EXPECT_EQ(backed_up.code, 0) << backed_up.err;
      EXPECT_EQ(backed_up.out.rfind("[ok] backed up 3 nodes", 0), 0u) << backed_up.out;
      const auto health = capture([&] { return storage::store_health_main({store.string()}); });
      EXPECT_LE(health.code, 1) << health.err;
      EXPECT_NE(health.out.find("\n  store: 3 nodes holding "), std::string::npos) << health.out;
    };
    // The readers through a name of the store its log is not named after:
    // refused with their own text, the output's folder not left, nothing
    // made beside the name, and a scheduled run's refusal in its ledger.
    const fs::path refused_out = base / "refused";
    const fs::path ledger = base / "auto";
    install_update_backup_hooks();
    const auto readers_refused = [&](const Target& t, const std::string& text, bool serving, bool before_update) {
      const orvel::testing::EnvScope passphrase{{"ORVEL_STORAGE_PASSWORD", kBackupPassphrase}};
      const std::vector<std::vector<std::string>> commands = {
          {"export", "--db", t.db.string(), "--out", (refused_out / "memories.jsonl.gz").string()},
          {"backup", "--db", t.db.string(), "--out", (refused_out / "memories.orvelbak").string()},
      };
      for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        const auto r = run_cli(args, backup_readers, settings);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "[error] " + text + ".\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(refused_out));
        unchanged(serving);
      }
      {
        SCOPED_TRACE("a scheduled run");
        const auto r = run_cli(
            {"backup", "--scheduled-run", "--db", t.db.string(), "--backup-dir", ledger.string(), "--json"},
            backup_readers, settings);
        EXPECT_EQ(r.code, 1);
        const auto record = orvel::base::loads(lines_of(r.out).back());
        EXPECT_EQ(record["ok"], false);
        EXPECT_EQ(record.value("error", ""), "LinkedStoreNotRead: " + text);
        const auto status =
            run_cli({"backup", "--status", "--db", t.db.string(), "--backup-dir", ledger.string()}, backup_readers,
                    settings);
        EXPECT_NE(status.out.find(": LinkedStoreNotRead: " + text + "\n"), std::string::npos) << status.out;
        unchanged(serving);
      }
      if (before_update) {
        SCOPED_TRACE("the backup before an update");
        update::UpdateHooks hooks = update::default_hooks();
        std::ostringstream said, complained;
        hooks.out = &said;
        hooks.err = &complained;
        update::UpdateOptions args;
        args.db = t.db.string();
        args.backup_out = (refused_out / "before-update.orvelbak").string();
        EXPECT_EQ(update::_backup_gate(args, hooks), 1);
        EXPECT_EQ(complained.str(), "[error] backup failed: " + text + ". The update was NOT started.\n");
        EXPECT_EQ(said.str(), "");
        EXPECT_FALSE(fs::exists(refused_out));
        unchanged(serving);
      }
      {
        SCOPED_TRACE("the store-health report");
        const auto health = capture([&] { return storage::store_health_main({t.db.string()}); });
        EXPECT_EQ(health.code, 1);
        // A reader that writes nothing in any case does not say so.
        const std::string ending = "; nothing was written";
        ASSERT_TRUE(text.ends_with(ending));
        EXPECT_EQ(health.out, "[STORE-HEALTH] " + text.substr(0, text.size() - ending.size()) + ".\n");
        EXPECT_EQ(health.err, "");
        unchanged(serving);
      }
    };

    // Every writer, against every target.
    const auto refused_everywhere = [&](bool serving) {
      for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        const std::uintmax_t names = fs::hard_link_count(t.linked);
        ASSERT_GT(names, 1u);
        const std::string text = linked_text(t.linked, names);
        const std::string line = "[error] " + text + ".\n";
        const bool the_served_store = t.db == store;
        look();
        struct Command {
          std::vector<std::string> args;
          int code;
        };
        std::vector<Command> commands = {
            {{"switch", "--from", "supermemory", "--path", switch_file.string(), "--db", t.db.string()}, 2},
            {{"import", "--in", export_file.string(), "--db", t.db.string()}, 1},
            {{"restore", "--in", backup_file.string(), "--db", t.db.string()}, 1},
        };
        // While its daemon answers, these refuse the served store for that.
        if (!(the_served_store && serving)) {
          commands.push_back({{"rotate-key", "--data-dir", t.data_dir}, 2});
          commands.push_back({{"change-passphrase", "--data-dir", t.data_dir}, 2});
          commands.push_back({{"start", "--data-dir", t.data_dir}, 3});
        }
        for (const auto& command : commands) {
          SCOPED_TRACE(command.args.front());
          const auto r = run_cli(command.args, handlers, settings);
          EXPECT_EQ(r.code, command.code);
          EXPECT_EQ(r.err, line);
          EXPECT_EQ(r.out, "");
          unchanged(serving);
        }
        {
          SCOPED_TRACE("a second daemon");
          const auto [code, err] = second_daemon(t.data_dir);
          EXPECT_EQ(code, 3);
          EXPECT_TRUE(err.ends_with("[orvel.server] REFUSING TO START: " + text + ".\n")) << err;
          unchanged(serving);
        }
        {
          SCOPED_TRACE("a host's engine");
          server::OrvelEngine engine(t.db.string(), "mock");
          try {
            engine.initialize();
            ADD_FAILURE() << "the engine started";
          } catch (const storage::StoreFileLinked& exc) {
            EXPECT_EQ(std::string(exc.what()), text);
          }
          const Json answer = engine.remember("Lives by the sea");
          EXPECT_EQ(answer.value("error_type", ""), "refused") << answer.dump();
          EXPECT_EQ(answer.value("error", ""), text);
          engine.close();
          try {
            (void)server::open_server_storage(t.db.string(), settings.service.store_open);
            ADD_FAILURE() << "the store was opened";
          } catch (const storage::StoreFileLinked& exc) {
            EXPECT_EQ(std::string(exc.what()), text);
          }
          unchanged(serving);
        }
        // A store not made yet is not found by its readers.
        if (!(the_served_store && serving) && fs::exists(t.db))
          readers_refused(t, unread_text(t.linked, names), serving, t.name == "link-of-the-store");
        if (serving) readers_work();
      }
    };
    refused_everywhere(true);
    {
      // The daemon's scheduled run reads through its own name: all of it.
      SCOPED_TRACE("a scheduled run through the served name");
      const orvel::testing::EnvScope passphrase{{"ORVEL_STORAGE_PASSWORD", kBackupPassphrase}};
      const auto r = run_cli(
          {"backup", "--scheduled-run", "--db", store.string(), "--backup-dir", (base / "served-auto").string(), "--json"},
          backup_readers, settings);
      EXPECT_EQ(r.code, 0) << r.err;
      const auto record = orvel::base::loads(lines_of(r.out).back());
      EXPECT_EQ(record["ok"], true) << record.dump();
      EXPECT_EQ(record["node_count"], 3) << record.dump();
    }
    EXPECT_NE(platform::read_file(wal).rfind("SQLite format 3", 0), 0u) << "the served store's log was written over";
    EXPECT_TRUE(holds_three());

    // Another program's database (its files in WAL mode or not), named as
    // the target of the writers that fill a store.
    {
      const fs::path foreign = base / "fs";
      fs::create_directories(foreign);
      storage::sqlite::Connection app((foreign / "app.sqlite").string());
      app.exec("CREATE TABLE bookmarks (url TEXT)");
      app.exec("INSERT INTO bookmarks VALUES ('https://example.org')");
      app.close();
      storage::sqlite::Connection wal_app((foreign / "wal.sqlite").string());
      wal_app.exec("PRAGMA journal_mode = WAL");
      for (const char* table : {"visits", "places", "history", "bookmarks", "tags"})
        wal_app.exec(("CREATE TABLE " + std::string(table) + " (x)").c_str());
      wal_app.close();
      const auto was = files_in(foreign);
      const std::vector<std::pair<fs::path, std::string>> databases = {
          {foreign / "app.sqlite", "the table bookmarks"},
          {foreign / "wal.sqlite", "the tables bookmarks, history, places and 2 more"},
      };
      const std::vector<std::tuple<std::vector<std::string>, int, std::string>> fillers = {
          {{"switch", "--from", "supermemory", "--path", switch_file.string()}, 2, "nothing was written."},
          {{"import", "--in", export_file.string()}, 1, "nothing was imported."},
          {{"restore", "--in", backup_file.string()}, 1, "nothing was restored."},
      };
      for (const auto& [database, held] : databases) {
        for (const auto& [command, code, nothing] : fillers) {
          SCOPED_TRACE(command.front() + " " + database.string());
          auto args = command;
          args.insert(args.end(), {"--db", database.string()});
          const auto r = run_cli(args, handlers, settings);
          EXPECT_EQ(r.code, code);
          EXPECT_EQ(r.err, "[error] " + database.string() + " is not an Orvel store (it holds " + held + "); " +
                               nothing + "\n");
          EXPECT_EQ(files_in(foreign), was);
        }
      }
      EXPECT_TRUE(cli::probe(served.paths));
    }

    // The stopped store: its links refused as while it was served, the
    // store itself not served while it has another name, and served again,
    // with its memories, once the other names are gone.
    ASSERT_EQ(served.stop().code, 0);
    ASSERT_FALSE(fs::exists(wal));
    std::erase_if(targets, [](const Target& t) { return t.name == "link-of-its-log"; });  // no longer the store's
    refused_everywhere(false);
    for (const char* name : {"link-of-the-store", "link-of-its-cold-tier", "links-beside-no-store"})
      fs::remove_all(base / name);
    ASSERT_EQ(fs::hard_link_count(store), 1u);
    ASSERT_EQ(fs::hard_link_count(cold), 1u);
    {
      const auto started = served.start();
      ASSERT_EQ(started.code, 0) << started.err << platform::read_file_if_exists(served.paths.log_path).value_or("");
    }
    EXPECT_TRUE(holds_three());
    EXPECT_EQ(served.stop().code, 0);
  }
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
