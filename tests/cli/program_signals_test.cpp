// The `orvel` program as a process of its own, sent Ctrl+C, SIGTERM or SIGHUP
// from outside: while it waits on an input that stalls (a FIFO with no writer
// or a writer that writes nothing), and while its key command runs (the
// signal to the command, to its process group, or to the key command alone).
// It ends as interrupted with 128 + the signal and nothing made; a signal it
// inherited as ignored (nohup, a job a shell starts in the background) stays
// ignored in it and in its key command.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "cli/program_run.hpp"
#include "support/exec_vectors.hpp"
#include "support/lease_holder.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "support/wait_until.hpp"

#ifdef ORVEL_CLI_PROGRAM

namespace orvel::cli::testing {
namespace {

using namespace std::chrono_literals;


using platform::stop_signal_name;

// A stalled input never holds the command: an import waiting on a FIFO with
// no writer, or with a writer that writes nothing, ends on SIGTERM to it and
// on Ctrl+C or SIGHUP to its group, with nothing made; restore and verify
// read a backup only from a regular file and refuse a FIFO at once, without
// waiting for a writer.
TEST(ProgramSignals, AStalledInputEndsOnEveryStopSignal) {
  orvel::testing::TempDir dir;
  const fs::path fifo = dir.path() / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto env = platform::without_storage_secrets(platform::current_environment());
  int n = 0;
  for (const std::string command : {"import", "restore", "verify"}) {
    for (const bool stalled_writer : {false, true}) {
      for (const int signum : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(command + (stalled_writer ? ", a stalled writer, " : ", no writer, ") + stop_signal_name(signum));
        const fs::path folder = dir.path() / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        const fs::path data = folder / "data";
        std::vector<std::string> args = {command, "--in", fifo.string()};
        if (command != "verify") args.insert(args.end(), {"--data-dir", data.string()});
        // The writer holds the FIFO open and writes nothing.
        const int writer = stalled_writer ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
        // Once the command holds the store's lock, it has its handlers and
        // goes on to open the input.
        const fs::path lock = data / "db" / "orvel_memory.db.lock";
        // Restore and verify end on their own: nothing is sent to them.
        const auto ready = [&] { return command == "import" && fs::exists(lock); };
        const ProgramRun run = run_signalled(args, env, folder, ready,
                                             {signum, signum == SIGTERM ? To::program : To::group, {}}, 0);
        if (writer >= 0) ::close(writer);
        if (command == "import") {
          EXPECT_EQ(run.status, 128 + signum) << run.err;
          EXPECT_EQ(run.err, "orvel: interrupted\n");
        } else {
          EXPECT_EQ(run.status, 1) << run.err;
          EXPECT_NE(run.err.find(fifo.string() + " is not a regular file"), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(data)) << "the command left its store's folder";
      }
    }
  }
  // The input is the terminal, which nobody types at: Ctrl+C there, or the
  // terminal going away, ends the import as interrupted.
  for (const To to : {To::group, To::hang_up}) {
    SCOPED_TRACE(to == To::group ? "Ctrl+C at the terminal" : "the terminal hangs up");
    const fs::path folder = dir.path() / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path data = folder / "data";
    const fs::path lock = data / "db" / "orvel_memory.db.lock";
    const ProgramRun run = run_signalled({"import", "--in", "/dev/stdin", "--data-dir", data.string()}, env, folder,
                                         [&] { return fs::exists(lock); }, {SIGINT, to, {}}, 0);
    const int signum = to == To::group ? SIGINT : SIGHUP;
    EXPECT_EQ(run.status, 128 + signum) << run.err;
    EXPECT_EQ(run.err, "orvel: interrupted\n");
    EXPECT_FALSE(fs::exists(data)) << "the command left its store's folder";
  }
}

// A key command stopped by a stop signal: the signal to the command, to its
// process group (the key command shares it on a terminal) or to the key
// command alone ends the command as interrupted, with nothing imported. A
// signal the command inherited as ignored stays ignored in the key command,
// so the import goes on; a key command that un-ignores it and dies of it has
// failed on its own, and is run again.
TEST(ProgramSignals, AKeyCommandStoppedBySignalEndsTheCommandUnlessInheritedAsIgnored) {
  orvel::testing::TempDir dir;
  const fs::path source = dir.path() / "source.db";
  std::vector<base::Json> nodes;
  for (int i = 0; i < 20; ++i)
    nodes.push_back({{"id", "n" + std::to_string(i)}, {"content", "CANARY " + std::to_string(i)}, {"node_type", "fact"}});
  fill_store(source, nodes);
  transfer::ExportOptions plain;
  plain.snapshot_first = false;
  const fs::path exported = dir.path() / "x.jsonl.gz";
  transfer::export_store(source, exported, plain);

  enum class Outcome { interrupted, imported, imported_after_a_retry };
  struct Case {
    int signum;
    To to;
    int ignored;
    // The key command turns the signal's default back on (as a program of
    // its own may), so that it dies of it even where it was ignored.
    bool unignores;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {SIGTERM, To::program, 0, false, Outcome::interrupted},
      {SIGHUP, To::program, 0, false, Outcome::interrupted},
      {SIGINT, To::group, 0, false, Outcome::interrupted},
      {SIGTERM, To::group, 0, false, Outcome::interrupted},
      {SIGHUP, To::group, 0, false, Outcome::interrupted},
      {SIGINT, To::named, 0, false, Outcome::interrupted},
      {SIGTERM, To::named, 0, false, Outcome::interrupted},
      {SIGHUP, To::named, 0, false, Outcome::interrupted},
      {SIGINT, To::group, SIGINT, false, Outcome::imported},
      {SIGTERM, To::group, SIGTERM, false, Outcome::imported},
      {SIGHUP, To::group, SIGHUP, false, Outcome::imported},
      {SIGTERM, To::named, SIGTERM, true, Outcome::imported_after_a_retry},
  };
  const char* to_text[] = {"to the command", "to its group", "to the key command"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(stop_signal_name(c.signum) + " " + to_text[static_cast<int>(c.to)] +
                 (c.ignored != 0 ? ", inherited as ignored" : ""));
    const fs::path folder = dir.path() / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path ready = folder / "ready";
    const fs::path pid_file = folder / "key.pid";
    const fs::path ran_once = folder / "ran-once";
    // The first run names itself, says it is ready (once its signals are as
    // it wants them) and then asks for a while (as at a prompt) before it
    // gives the passphrase; a second run gives it at once.
    const std::string reset = c.unignores ? "$SIG{" + stop_signal_name(c.signum).substr(3) + "}=\"DEFAULT\"; " : "";
    const fs::path script = dir.write(folder.filename().string() + "-key.sh",
                                      "#!/bin/sh\n"
                                      "if [ -e '" + ran_once.string() + "' ]; then printf '%s' 'correct horse battery'; exit 0; fi\n"
                                      "touch '" + ran_once.string() + "'\n"
                                      "echo $$ > '" + pid_file.string() + "'\n"
                                      "exec perl -e '" + reset + "open(my $f, \">\", \"" + ready.string() +
                                          "\"); close($f); sleep 1; print \"correct horse battery\"'\n");
    fs::permissions(script, fs::perms::owner_all);
    auto env = platform::without_storage_secrets(platform::current_environment());
    env.erase("ORVEL_ALLOW_PLAINTEXT");
    env["ORVEL_STORAGE_KEY_SOURCE"] = "command";
    env["ORVEL_STORAGE_KEY_COMMAND"] = script.string();
    const fs::path target = folder / "data" / "orvel_memory.db";
    const auto is_ready = [&] { return fs::exists(ready) && fs::exists(pid_file) && fs::file_size(pid_file) > 0; };
    const ProgramRun run = run_signalled({"import", "--db", target.string(), "--in", exported.string()}, env, folder,
                                         is_ready, {c.signum, c.to, pid_file}, c.ignored);
    EXPECT_FALSE(any_file_holds(folder, "CANARY")) << "clear text under " << folder;
    if (c.outcome == Outcome::interrupted) {
      EXPECT_EQ(run.status, 128 + c.signum) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.ends_with("orvel: interrupted\n")) << run.err;
      EXPECT_FALSE(fs::exists(target));
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[important] the restored store is encrypted."), std::string::npos) << run.out;
    EXPECT_TRUE(cli::_store_is_encrypted(target));
    const bool retried = run.err.find("key_command attempt 1/3") != std::string::npos;
    EXPECT_EQ(retried, c.outcome == Outcome::imported_after_a_retry) << run.err;
  }
}

// Each command of `commands` (a name, its arguments) under each stop signal
// as it comes from outside (Ctrl+C to its group, SIGTERM or SIGHUP to it),
// each in a folder of its own under `dir`.
using NamedCommands = std::vector<std::pair<std::string, std::vector<std::string>>>;
void for_each_stop(const NamedCommands& commands, const orvel::testing::TempDir& dir,
                   const std::function<void(const std::vector<std::string>&, const Signal&, const fs::path&)>& run) {
  const std::vector<Signal> signals = {{SIGINT, To::group, {}}, {SIGTERM, To::program, {}}, {SIGHUP, To::program, {}}};
  int n = 0;
  for (const auto& [name, args] : commands) {
    for (const auto& signal : signals) {
      SCOPED_TRACE(name + ", " + stop_signal_name(signal.signum));
      const fs::path folder = dir.path() / ("case" + std::to_string(n++));
      fs::create_directories(folder);
      run(args, signal, folder);
    }
  }
}

// A stop signal while a command unlocks its store (its key command asks for a
// while) ends it as interrupted, before any of its work: the status, the one
// line "orvel: interrupted", no "[error]" line, nothing written.
TEST(ProgramSignals, AStopWhileACommandUnlocksItsStoreEndsItAsInterrupted) {
  orvel::testing::TempDir dir;
  const fs::path source = dir.path() / "source.db";
  fill_store(source, {{{"id", "n1"}, {"content", "CANARY one"}, {"node_type", "fact"}}});
  transfer::ExportOptions plain;
  plain.snapshot_first = false;
  const fs::path exported = dir.path() / "x.jsonl.gz";
  transfer::export_store(source, exported, plain);
  const fs::path memories = supermemory_export(dir, 3);

  auto env = platform::without_storage_secrets(platform::current_environment());
  env.erase("ORVEL_ALLOW_PLAINTEXT");
  env["HF_HUB_OFFLINE"] = "1";
  env["ORVEL_STORAGE_KEY_SOURCE"] = "command";
  env["ORVEL_STORAGE_KEY_COMMAND"] = "printf '%s' 'correct horse battery'";
  const fs::path store = dir.path() / "data" / "db" / "orvel_memory.db";
  {
    const fs::path folder = dir.path() / "setup";
    fs::create_directories(folder);
    const ProgramRun imported = run_signalled({"import", "--db", store.string(), "--in", exported.string()}, env,
                                              folder, [] { return false; }, {}, 0);
    ASSERT_EQ(imported.status, 0) << imported.err;
  }
  const std::string before = platform::read_file(store);

  const NamedCommands commands = {
      {"export", {"export", "--db", store.string(), "--out", (dir / "out.jsonl").string()}},
      {"backup", {"backup", "--db", store.string(), "--out", (dir / "b.orvelbak").string()}},
      {"switch", {"switch", "--from", "supermemory", "--path", memories.string(), "--db", store.string()}},
  };
  for_each_stop(commands, dir, [&](const std::vector<std::string>& args, const Signal& signal, const fs::path& folder) {
    const fs::path ready = folder / "ready";
    const fs::path script = dir.write(folder.filename().string() + "-key.sh",
                                      "#!/bin/sh\n"
                                      "touch '" + ready.string() + "'\n"
                                      "sleep 3\n"
                                      "printf '%s' 'correct horse battery'\n");
    fs::permissions(script, fs::perms::owner_all);
    auto slow = env;
    slow["ORVEL_STORAGE_KEY_COMMAND"] = script.string();
    const ProgramRun run = run_signalled(args, slow, folder, [&] { return fs::exists(ready); }, signal, 0);
    EXPECT_EQ(run.status, 128 + signal.signum) << run.err;
    EXPECT_EQ(run.err, "orvel: interrupted\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(platform::read_file(store), before);
  });
  EXPECT_FALSE(fs::exists(dir / "out.jsonl.gz"));
  EXPECT_FALSE(fs::exists(dir / "b.orvelbak"));
}

// A stop signal while status, stop or start waits for another process's
// lease on the daemon's discovery record ends the command as interrupted,
// not as if there were no record: the status, the one line "orvel:
// interrupted", nothing on standard output.
TEST(ProgramSignals, AStopWhileACommandWaitsOnTheDiscoveryRecordEndsItAsInterrupted) {
  orvel::testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path record = orvel::testing::leasable_file(dir, "data/runtime/.orvel_daemon.json");
  if (record.empty()) GTEST_SKIP() << "this file system or kernel gives no leases";
  ASSERT_EQ(record, cli::resolve_paths(data.string()).discovery_path);
  const NamedCommands commands = {
      {"status", {"status", "--data-dir", data.string()}},
      {"stop", {"stop", "--data-dir", data.string()}},
      {"start", {"start", "--data-dir", data.string()}},
  };
  for_each_stop(commands, dir, [&](const std::vector<std::string>& args, const Signal& signal, const fs::path& folder) {
    const orvel::testing::LeaseHolder holder(record, std::nullopt);
    ASSERT_TRUE(holder.taken());
    const ProgramRun run = run_signalled(args, platform::without_storage_secrets(platform::current_environment()),
                                         folder, [&] { return orvel::testing::lease_breaking(record); }, signal, 0);
    EXPECT_EQ(run.status, 128 + signal.signum) << run.err;
    EXPECT_EQ(run.err, "orvel: interrupted\n");
    EXPECT_EQ(run.out, "");
  });
}

#ifdef ORVEL_SERVER_PROGRAM

// A switch through the running daemon that SIGTERM reaches once its first
// pass is done, while it carries the revision links across: it ends as
// interrupted, with no link or retraction reported as failed.
TEST(ProgramSignals, ASwitchThroughTheDaemonEndsAsInterruptedInItsLinkPass) {
  orvel::testing::TempDir dir;
  const MockDaemon daemon(dir.path());
  ASSERT_EQ(daemon.start().code, 0);

  // 1,000 memories with an earlier version each, every tenth forgotten.
  std::set<int> revised, forgotten;
  for (int i = 0; i < 1000; ++i) {
    revised.insert(i);
    if (i % 10 == 0) forgotten.insert(i);
  }
  const fs::path source = supermemory_export(dir, 1000, forgotten, revised);
  const fs::path folder = dir.path() / "run";
  fs::create_directories(folder);
  const std::string first_pass_done = "  ... 2000/2000\n";
  const auto linking = [&] {
    return platform::read_file_if_exists(folder / "err.txt").value_or("").find(first_pass_done) != std::string::npos;
  };
  const ProgramRun run = run_signalled({"switch", "--from", "supermemory", "--path", source.string(), "--wire",
                                        "--discovery-dir", daemon.paths.discovery_dir.string(), "--include-deleted"},
                                       platform::without_storage_secrets(platform::current_environment()), folder,
                                       linking, {SIGTERM, To::program, {}}, 0);
  EXPECT_EQ(daemon.stop().code, 0);
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
  EXPECT_TRUE(run.err.ends_with(first_pass_done + "orvel: interrupted\n")) << run.err;
  EXPECT_EQ(run.out, "");
}

// A stop signal while a command waits for a daemon that does not answer (it
// was stopped with SIGSTOP) ends the command as interrupted: the status, the
// one line "orvel: interrupted" and no "[error]" line.
TEST(ProgramSignals, AStopWhileACommandWaitsForTheDaemonEndsItAsInterrupted) {
  orvel::testing::TempDir dir;
  const MockDaemon daemon(dir.path());
  ASSERT_EQ(daemon.start().code, 0);
  const auto record = cli::read_discovery(daemon.paths);
  ASSERT_TRUE(record);
  const pid_t pid = record->value("pid", 0);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const fs::path memories = supermemory_export(dir, 3);

  const NamedCommands commands = {
      {"switch --wire",
       {"switch", "--from", "supermemory", "--path", memories.string(), "--wire", "--discovery-dir",
        daemon.paths.discovery_dir.string()}},
      {"status", {"status", "--data-dir", daemon.data_dir}},
      {"stop", {"stop", "--data-dir", daemon.data_dir}},
  };
  for_each_stop(commands, dir, [&](const std::vector<std::string>& args, const Signal& signal, const fs::path& folder) {
    // The command is well into its wait by then.
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = run_signalled(args, platform::without_storage_secrets(platform::current_environment()),
                                         folder, [&] { return std::chrono::steady_clock::now() - start > 1s; },
                                         signal, 0);
    EXPECT_EQ(run.status, 128 + signal.signum) << run.err;
    EXPECT_EQ(run.err, "orvel: interrupted\n");
    EXPECT_EQ(run.out, "");
  });
  ::kill(pid, SIGCONT);
  EXPECT_EQ(daemon.stop().code, 0);
}

// Started with SIGCHLD ignored (as some supervisors and host programs leave
// it for their children), the programs still read how their children ended:
// an export and a backup of an encrypted store, whose key command and
// hardware probes run as children, end 0, and the daemon opens that store.
TEST(ProgramSignals, ProgramsStartedWithSigchldIgnoredSeeTheirChildrenEnd) {
  orvel::testing::TempDir dir;
  const fs::path source = dir.path() / "source.db";
  fill_store(source, {{{"id", "n1"}, {"content", "CANARY one"}, {"node_type", "fact"}},
                      {{"id", "n2"}, {"content", "CANARY two"}, {"node_type", "fact"}}});
  transfer::ExportOptions plain;
  plain.snapshot_first = false;
  const fs::path exported = dir.path() / "x.jsonl.gz";
  transfer::export_store(source, exported, plain);

  auto env = platform::without_storage_secrets(platform::current_environment());
  env.erase("ORVEL_ALLOW_PLAINTEXT");
  env["HF_HUB_OFFLINE"] = "1";
  env["ORVEL_STORAGE_KEY_SOURCE"] = "command";
  env["ORVEL_STORAGE_KEY_COMMAND"] = "printf '%s' 'correct horse battery'";
  const fs::path data = dir.path() / "data";
  const fs::path store = data / "db" / "orvel_memory.db";
  const auto to_the_end = [] { return false; };
  int n = 0;
  const auto run = [&](const std::vector<std::string>& args, int ignored) {
    const fs::path folder = dir.path() / ("run" + std::to_string(n++));
    fs::create_directories(folder);
    return run_signalled(args, env, folder, to_the_end, {}, ignored);
  };
  const ProgramRun imported = run({"import", "--db", store.string(), "--in", exported.string()}, 0);
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_TRUE(cli::_store_is_encrypted(store));

  const ProgramRun export_run = run({"export", "--db", store.string(), "--out", (dir / "out.jsonl").string()}, SIGCHLD);
  EXPECT_EQ(export_run.status, 0) << export_run.err;
  EXPECT_NE(export_run.out.find("[ok] exported 2 nodes"), std::string::npos) << export_run.out;
  const ProgramRun backup_run =
      run({"backup", "--db", store.string(), "--out", (dir / "b.orvelbak").string()}, SIGCHLD);
  EXPECT_EQ(backup_run.status, 0) << backup_run.err;
  EXPECT_TRUE(fs::exists(dir / "b.orvelbak"));

  // The daemon, until its discovery file says it serves the store.
  const fs::path folder = dir.path() / "daemon";
  fs::create_directories(folder);
  const fs::path discovery = cli::resolve_paths(data.string()).discovery_path;
  const ProgramRun daemon =
      run_signalled({"--data-dir", data.string(), "--embedding-provider", "mock"}, env, folder,
                    [&] { return fs::exists(discovery); }, {SIGTERM, To::program, {}}, SIGCHLD, ORVEL_SERVER_PROGRAM);
  EXPECT_EQ(daemon.status, 0) << daemon.err;
  EXPECT_EQ(daemon.err.find("FATAL"), std::string::npos) << daemon.err;
  EXPECT_NE(daemon.err.find("OrvelEngine initialized (2 nodes"), std::string::npos) << daemon.err;
}

#endif

}  // namespace
}  // namespace orvel::cli::testing

#endif
