// The commands that write a store refuse while another process holds it,
// naming that process and changing nothing; the readers keep working beside
// a running daemon.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "cli/cli_fixture.hpp"
#include "cli/store_writing.hpp"
#include "orvel/cli/cli_maintenance.hpp"
#include "orvel/cli/cli_switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/maintenance/maintenance_hooks.hpp"
#include "orvel/maintenance/store_claim.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_lock.hpp"

namespace orvel::cli::testing {
namespace {

constexpr const char* kPassphrase = "pass phrase";

// A store of a few memories as an export file, a backup and a supermemory
// export: what the writing commands bring into a store.
struct Sources {
  fs::path export_file;
  fs::path backup_file;
  fs::path switch_file;
};

Sources make_sources(const orvel::testing::TempDir& dir) {
  const fs::path origin = dir / "origin" / "store.db";
  backup::testing::chain_store(origin, 3);
  Sources s;
  s.export_file = dir / "memories.jsonl.gz";
  transfer::ExportOptions options;
  options.snapshot_first = false;
  transfer::export_store(origin, s.export_file, options);
  s.backup_file = dir / "memories.orvelbak";
  backup::write_backup(origin, s.backup_file, kPassphrase, backup::testing::cheap_write());
  s.switch_file = dir.write("supermemory.jsonl", "{\"id\": \"a\", \"memory\": \"Reads before sleeping\"}\n");
  return s;
}

std::string pid_text(long long pid) { return std::to_string(pid); }

// Each writing command under a lock held in this process: refused with one
// line naming the holder, exit status as documented, the store's bytes as
// they were and nothing started; once the lock is let go, the same command
// goes through.
TEST(StoreLockRefusals, WritingCommandsRefuseWhileTheStoreIsHeld) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  const Sources sources = make_sources(dir);
  const std::string pid = pid_text(platform::current_pid());
  const auto stub = dir.write("stub-server", "#!/bin/sh\nexit 3\n");
  fs::permissions(stub, fs::perms::owner_all);

  struct Case {
    std::string name;
    std::vector<std::string> args;  // --data-dir follows
    std::string holder;             // the program holding the lock
    int refused_code;
    std::string refusal;            // after "[error] the store <store> is in use by "
    int code_once_free;
    bool passphrase = false;
  };
  const std::string daemon = "the Orvel daemon (process " + pid + "): stop it first with 'orvel stop'; ";
  const std::vector<Case> cases = {
      {"import", {"import", "--in", sources.export_file.string()}, "orvel-server", 1,
       daemon + "nothing was imported.", 0},
      {"import beside another command", {"import", "--in", sources.export_file.string()}, "orvel rotate-key", 1,
       "'orvel rotate-key' (process " + pid + "): let it finish first; nothing was imported.", 0},
      {"restore", {"restore", "--in", sources.backup_file.string()}, "orvel-server", 1,
       daemon + "nothing was restored.", 0, true},
      {"switch", {"switch", "--from", "supermemory", "--path", sources.switch_file.string()}, "orvel-server", 2,
       daemon + "nothing was written.", 0},
      {"start", {"start"}, "orvel-server", 1, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data_dir = (dir / ("data-" + std::to_string(&c - cases.data()))).string();
    const auto paths = cli::resolve_paths(data_dir);
    fill_store(paths.db_path, {});
    orvel::testing::EnvScope env;
    if (c.passphrase) env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
    auto args = c.args;
    args.insert(args.end(), {"--data-dir", data_dir});
    auto settings = test_settings();
    settings.service.server_program = std::vector<std::string>{stub.string()};
    settings.service.poll_s = 0.05;

    const std::string before = platform::read_file(paths.db_path);
    std::optional<storage::StoreLock> held = storage::StoreLock::acquire(paths.db_path, c.holder);
    const auto refused = run_cli(args, store_writing_handlers(), settings);
    EXPECT_EQ(refused.code, c.refused_code);
    const std::string in_use = "[error] the store " + paths.db_path.string() + " is in use by ";
    if (c.name == "start") {
      EXPECT_EQ(refused.err, in_use + "the Orvel daemon (process " + pid + "), which does not answer yet; nothing "
                                 "was started. See " + paths.log_path.string() + ".\n");
      EXPECT_FALSE(fs::exists(paths.log_path)) << "a daemon was started";
    } else {
      EXPECT_EQ(refused.err, in_use + c.refusal + "\n");
    }
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(platform::read_file(paths.db_path), before);
    EXPECT_EQ(storage::StoreLock::holder(paths.db_path)->program, c.holder);

    held.reset();
    const auto free = run_cli(args, store_writing_handlers(), settings);
    EXPECT_EQ(free.code, c.code_once_free) << free.err;
    EXPECT_EQ(free.err.find(" is in use by "), std::string::npos) << free.err;
    EXPECT_FALSE(storage::StoreLock::holder(paths.db_path)) << "a command kept the store after it ended";
  }
}

// An import into a data directory that does not exist yet holds the store
// from its first moment (its folder made owner-only): a start beside it
// refuses, naming the import, and starts no daemon into the store being made.
TEST(StoreLockRefusals, AStartBesideAnImportIntoANewFolderRefuses) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  const std::string data_dir = (dir / "new").string();
  const auto paths = cli::resolve_paths(data_dir);
  const auto import = maintenance::claim_store(paths.db_path, "import", "nothing was imported");
  ASSERT_FALSE(import.refused()) << import.refusal;
  ASSERT_TRUE(import.lock);
  EXPECT_EQ(fs::status(paths.db_path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path ran = dir / "daemon-ran";
  const auto stub = dir.write("stub-server", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 3\n");
  fs::permissions(stub, fs::perms::owner_all);
  auto settings = test_settings();
  settings.service.server_program = std::vector<std::string>{stub.string()};
  const auto r = run_cli({"start", "--data-dir", data_dir}, {}, settings);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "[error] the store " + paths.db_path.string() + " is in use by 'orvel import' (process " +
                       pid_text(platform::current_pid()) + "): let it finish first; nothing was started.\n");
  EXPECT_FALSE(fs::exists(ran)) << "a daemon was started";
  EXPECT_FALSE(fs::exists(paths.db_path));
  EXPECT_EQ(storage::StoreLock::holder(paths.db_path)->program, "orvel import");
}

// start holds the store while it sets it up here and hands it to the daemon
// it spawns: the daemon holds the lock on the descriptor it inherits (3),
// no one else can take it, and its note names the daemon. A first boot that
// finds an envelope written meanwhile (by a process that ignored the lock)
// refuses and keeps that envelope, starting nothing.
TEST(StoreLockRefusals, StartHoldsTheStoreForItsFirstBoot) {
  for (const bool envelope_meanwhile : {false, true}) {
    SCOPED_TRACE(envelope_meanwhile);
    orvel::testing::TempDir dir;
    SecretFreeEnv secrets;
    orvel::testing::EnvScope env{{"ORVEL_STORAGE_PASSWORD", kPassphrase}};
    const std::string data_dir = (dir / "data").string();
    const auto paths = cli::resolve_paths(data_dir);
    const fs::path lock_file = storage::StoreLock::lock_path(paths.db_path);
    const fs::path ran = dir / "daemon-ran";
    const fs::path handed = dir / "lock-handed";
    const fs::path named = dir / "lock-names-it";
    // The stub daemon notes whether the lock is held on its descriptor 3 and
    // by no one else, and whether the note comes to name it.
    const std::string lock = "'" + lock_file.string() + "'";
    const auto stub = dir.write(
        "stub-server",
        "#!/bin/sh\ntouch '" + ran.string() + "'\n" +
            "flock -n 3 && ! flock -n " + lock + " true && touch '" + handed.string() + "'\n" +
            "for i in 1 2 3 4 5 6 7 8 9 10; do\n" +
            R"(  grep -q '{"pid": '$$', "program": "orvel-server"}' )" + lock + " && touch '" + named.string() +
            "' && break\n  sleep 0.2\ndone\nexit 3\n");
    fs::permissions(stub, fs::perms::owner_all);
    auto settings = test_settings();
    settings.service.server_program = std::vector<std::string>{stub.string()};
    std::optional<storage::StoreLockHolder> during;
    settings.service.store_open.fingerprint = [&](std::string_view uuid) {
      during = storage::StoreLock::holder(paths.db_path);
      if (envelope_meanwhile) {
        storage::sqlite::Connection c(paths.db_path.string());
        c.exec("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)");
        c.execute("INSERT INTO metadata VALUES ('wrapped_dek', 'theirs')");
        c.close();
      }
      return test_fingerprint(uuid);
    };
    const auto r = run_cli({"start", "--data-dir", data_dir}, {}, settings);
    ASSERT_TRUE(during) << "the first boot ran with the store unheld";
    EXPECT_EQ(during->program, "orvel start");
    EXPECT_EQ(during->pid, platform::current_pid());
    EXPECT_FALSE(storage::StoreLock::holder(paths.db_path)) << "start kept the store";
    if (envelope_meanwhile) {
      EXPECT_EQ(r.code, 3);
      EXPECT_NE(r.err.find("[FAIL-CLOSED] An encryption envelope was written to this store while this first boot "
                           "was being set up:\n  " + paths.db_path.string() + "\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out.find("FIRST BOOT"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(ran)) << "a daemon was started";
      storage::sqlite::Connection c(paths.db_path.string());
      const auto rows = c.query("SELECT key, value FROM metadata");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(std::get<std::string>(rows[0][1]), "theirs");
    } else {
      EXPECT_EQ(r.code, 1);  // the stub daemon ends with 3
      EXPECT_NE(r.out.find("FIRST BOOT"), std::string::npos) << r.out;
      EXPECT_TRUE(cli::_store_is_encrypted(paths.db_path));
      EXPECT_TRUE(fs::exists(ran));
      if (fs::exists("/usr/bin/flock")) {
        EXPECT_TRUE(fs::exists(handed)) << "the daemon was not handed the store's lock";
      }
      EXPECT_TRUE(fs::exists(named)) << "the lock's note never named the daemon";
    }
  }
}

// A refused or failed command leaves nothing beside its target that it made:
// no lock file (also beside a folder named as the store, and beside a store
// that holds memories already), no empty store file, no folder; a lock file
// that was there before stays, and so does a store that holds anything.
TEST(StoreLockRefusals, ARefusedCommandLeavesNothingBesideItsTarget) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  orvel::testing::EnvScope env{{"ORVEL_STORAGE_PASSWORD", kPassphrase}};
  const Sources sources = make_sources(dir);
  const auto damaged = dir.write("damaged.jsonl.gz", "not an export at all");
  const fs::path missing = dir / "missing.jsonl.gz";
  const auto node = base::Json{{"id", "n1"}, {"content", "Keeps a diary"}, {"data", "{}"}};
  auto handlers = store_writing_handlers();
  add_maintenance_handlers(handlers);
  struct ClearHooks {
    ~ClearHooks() { maintenance::set_command_hooks({}); }
  } clear_hooks;

  struct Case {
    std::string name;
    std::vector<std::string> args;  // "{db}" and "{data}" stand for the target
    int code;
    std::function<void(const fs::path& db)> before;  // what is there before
    bool lock_before = false;
  };
  const auto holds_memories = [&](const fs::path& db) { fill_store(db, {node}); };
  const std::vector<Case> cases = {
      {"import into a store that holds memories", {"import", "--in", sources.export_file.string(), "--db", "{db}"}, 1,
       holds_memories},
      {"restore into a store that holds memories", {"restore", "--in", sources.backup_file.string(), "--db", "{db}"},
       1, holds_memories},
      {"import of a damaged file", {"import", "--in", damaged.string(), "--db", "{db}"}, 1, {}},
      {"restore of a damaged file", {"restore", "--in", damaged.string(), "--db", "{db}"}, 1, {}},
      {"import of a missing file", {"import", "--in", missing.string(), "--db", "{db}"}, 1, {}},
      {"restore of a missing file", {"restore", "--in", missing.string(), "--db", "{db}"}, 1, {}},
      {"import into a folder", {"import", "--in", sources.export_file.string(), "--db", "{folder}"}, 1, {}},
      {"restore into a folder", {"restore", "--in", sources.backup_file.string(), "--db", "{folder}/"}, 1, {}},
      {"switch into a folder",
       {"switch", "--from", "supermemory", "--path", sources.switch_file.string(), "--db", "{folder}"}, 2, {}},
      {"rotate-key of no store", {"rotate-key", "--data-dir", "{data}"}, 1, {}},
      {"change-passphrase of no store", {"change-passphrase", "--data-dir", "{data}"}, 1, {}},
      {"import beside a lock file that was there", {"import", "--in", sources.export_file.string(), "--db", "{db}"}, 1,
       holds_memories, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir / ("case-" + std::to_string(&c - cases.data()));
    const fs::path db = cli::resolve_paths(data.string()).db_path;
    const fs::path folder = db.parent_path();
    fs::create_directories(folder);
    if (c.before) c.before(db);
    if (c.lock_before) platform::write_file_atomic(storage::StoreLock::lock_path(db), "");
    const auto was = orvel::testing::entries_below(data);
    auto args = c.args;
    for (auto& arg : args) {
      if (arg == "{db}") arg = db.string();
      if (arg == "{data}") arg = data.string();
      if (arg.starts_with("{folder}")) arg = folder.string() + arg.substr(std::string("{folder}").size());
    }
    const auto r = run_cli(args, handlers, test_settings());
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(orvel::testing::entries_below(data), was) << r.err;
  }

#ifdef ORVEL_CLI_PROGRAM
  // A direct switch onto a full disk (no file may grow past 0 bytes): the
  // empty store and the lock it made go again.
  {
    const fs::path folder = dir / "full" / "db";
    fs::create_directories(folder);
    platform::SpawnOptions spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", ORVEL_CLI_PROGRAM,
                  "switch", "--from", "supermemory", "--path", sources.switch_file.string(), "--db",
                  (folder / "new.db").string()};
    spawn.env = platform::current_environment();
    spawn.input = platform::ChildInput::null_device;
    spawn.capture_stderr = true;
    auto child = platform::ChildProcess::spawn(spawn);
    const auto out = child.communicate(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_code, 2) << out.err;
    EXPECT_EQ(out.err.rfind("[error] could not open the store at " + (folder / "new.db").string() + ": ", 0), 0u)
        << out.err;
    EXPECT_TRUE(fs::is_empty(folder)) << orvel::testing::entries_below(folder).size() << " files left";
  }
#endif
}

#ifdef ORVEL_SERVER_PROGRAM

// The real daemon holds its store: the writing commands refuse naming its
// process, while export and backups (which read a snapshot) go on.
TEST(StoreLockRefusals, TheRunningDaemonHoldsItsStoreAndReadersGoOn) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  ProcessEnvScope offline{{"HF_HUB_OFFLINE", "1"},
                          {"HUGGINGFACE_HUB_CACHE", (dir.path() / "hub").string()},
                          {"ORVEL_BACKUP_DISABLED", "1"}};
  const auto settings = mock_daemon_settings();
  const std::string data_dir = (dir.path() / "data").string();
  const auto paths = cli::resolve_paths(data_dir);
  const auto started = run_cli({"start", "--data-dir", data_dir}, {}, settings);
  ASSERT_EQ(started.code, 0) << started.err << platform::read_file_if_exists(paths.log_path).value_or("");
  const auto record = cli::read_discovery(paths);
  ASSERT_TRUE(record);
  const std::string pid = base::py_str((*record)["pid"]);

  // The secrets only now, so the start above made a plaintext store.
  secrets.env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  const Sources sources = make_sources(dir);
  const std::string refusal = "[error] the store " + paths.db_path.string() + " is in use by the Orvel daemon (process " +
                              pid + "): stop it first with 'orvel stop'; ";
  const std::vector<std::tuple<std::vector<std::string>, int, std::string>> writers = {
      {{"import", "--in", sources.export_file.string()}, 1, "nothing was imported."},
      {{"restore", "--in", sources.backup_file.string()}, 1, "nothing was restored."},
      {{"switch", "--from", "supermemory", "--path", sources.switch_file.string()}, 2, "nothing was written."},
  };
  for (const auto& [command, code, tail] : writers) {
    SCOPED_TRACE(command.front());
    auto args = command;
    args.insert(args.end(), {"--data-dir", data_dir});
    const auto r = run_cli(args, store_writing_handlers(), settings);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.err, refusal + tail + "\n");
  }

  const std::vector<std::vector<std::string>> readers = {
      {"export", "--data-dir", data_dir, "--out", (dir / "beside.jsonl").string()},
      {"backup", "--data-dir", data_dir, "--out", (dir / "beside.orvelbak").string()},
      {"backup", "--scheduled-run", "--data-dir", data_dir, "--backup-dir", (dir / "auto").string()},
  };
  for (const auto& args : readers) {
    SCOPED_TRACE(args[1]);
    const auto r = run_cli(args, store_writing_handlers(), settings);
    EXPECT_EQ(r.code, 0) << r.err;
  }

  const auto status = run_cli({"status", "--data-dir", data_dir}, {}, settings);
  EXPECT_NE(status.out.find("     Memories 0\n"), std::string::npos) << status.out;
  EXPECT_EQ(run_cli({"stop", "--data-dir", data_dir}, {}, settings).code, 0);
  // The daemon lets the store go once its engine has closed, just before it ends.
  bool released = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !released && std::chrono::steady_clock::now() < until;) {
    released = !storage::StoreLock::holder(paths.db_path);
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(released);
}

#endif

}  // namespace
}  // namespace orvel::cli::testing
