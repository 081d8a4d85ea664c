// Daemon control without a real daemon: paths, discovery, the encryption
// look, the log tail, the backup summary, status and stop against a scripted
// peer, and start against stub daemon programs.
#include <signal.h>

#include <chrono>
#include <iomanip>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "cli/fake_daemon.hpp"
#include "orvel/backup/backup_schedule.hpp"
#include "orvel/cli/cli_backup.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/cli/cli_maintenance.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "support/in_child.hpp"
#include "support/lease_holder.hpp"
#include "support/wait_until.hpp"

namespace orvel::cli::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServicePaths, LayoutOfADataDirectory) {
  const auto d = cli::resolve_paths();
  EXPECT_EQ(d, cli::resolve_paths(std::string()));
  EXPECT_EQ(d.data_dir, fs::path("data/orvel"));
  EXPECT_EQ(d.db_path, fs::path("data/orvel/db/orvel_memory.db"));
  EXPECT_EQ(d.discovery_path, fs::path("data/orvel/runtime/.orvel_daemon.json"));
  EXPECT_EQ(d.log_path, fs::path("data/orvel/runtime/orvel-server.log"));
  EXPECT_EQ(cli::resolve_paths("~/x").db_path, fs::path("~/x/db/orvel_memory.db"));
}

TEST(ServicePaths, StoreEncryptionLook) {
  orvel::testing::TempDir dir;
  EXPECT_FALSE(cli::_store_is_encrypted(dir / "missing.db"));
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
  dir.write("empty.db", "");
  EXPECT_FALSE(cli::_store_is_encrypted(dir / "empty.db"));
  dir.write("text.db", "not a database at all, just some text of some length");
  EXPECT_FALSE(cli::_store_is_encrypted(dir / "text.db"));
  fs::create_directories(dir / "folder.db");
  EXPECT_FALSE(cli::_store_is_encrypted(dir / "folder.db"));
  for (const auto& [name, value, expected] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"plain#1%.db", "", false}, {"sealed#2%.db", "d3JhcHBlZA==", true}}) {
    storage::sqlite::Connection c((dir / name).string());
    c.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
    c.execute("INSERT INTO metadata VALUES ('wrapped_dek', ?)", {value});
    c.close();
    EXPECT_EQ(cli::_store_is_encrypted(dir / name), expected) << name;
  }
}

TEST(ServiceLog, TailAfterTheLastMarker) {
  orvel::testing::TempDir dir;
  const auto log = dir.write("runtime/orvel-server.log",
                             "old line\n=== orvel start 2026-01-01 10:00:00 ===\nfirst run\n"
                             "=== orvel start 2026-01-02 10:00:00 ===\n  one  \r\n\n   \ntwo\rthree\n\xff bad\n");
  EXPECT_EQ(cli::_log_tail(log), "  one  \ntwo\nthree\n\xef\xbf\xbd bad");
  EXPECT_EQ(cli::_log_tail(log, 2), "three\n\xef\xbf\xbd bad");
  const auto no_marker = dir.write("plain.log", "a\nb\n");
  EXPECT_EQ(cli::_log_tail(no_marker), "a\nb");
  const auto cut = dir.write("cut.log", "a\n=== orvel start 2026-01-03");
  EXPECT_EQ(cli::_log_tail(cut), "2026-01-03");
  EXPECT_EQ(cli::_log_tail(dir / "absent.log"), "");
}

// What a run's log says of the one-time passes of the store's opening.
TEST(ServiceLog, OneTimePassesAsTheLogTellsOfThem) {
  const std::string begins(storage::ONE_TIME_PASS_BEGINS), ended(storage::ONE_TIME_PASS_ENDED);
  const std::string prefix = "2026-12-16 20:59:04,123 INFO orvel.storage.opening: ";
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> begun;
    std::optional<std::string> under_way;
  };
  const Case cases[] = {
      {"no pass", "=== orvel start 2026-01-01 10:00:00 ===\nserving\n", {}, std::nullopt},
      {"one under way", prefix + begins + "the move (3 rows)\n", {"the move (3 rows)"}, "the move (3 rows)"},
      {"one ended", prefix + begins + "the move\n" + prefix + ended + "the move\n", {"the move"}, std::nullopt},
      {"the second under way",
       prefix + begins + "A\n" + prefix + ended + "A\n" + prefix + begins + "B\r\n",
       {"A", "B"},
       "B"},
      {"one with a warning, ended by its name", prefix + begins + "the move; do not go back\n" + prefix + ended +
                                                    "the move\n",
       {"the move; do not go back"},
       std::nullopt},
      {"another pass's end leaves it under way", prefix + begins + "A\n" + prefix + ended + "B\n", {"A"}, "A"},
      {"one inside another, ended", prefix + begins + "A\n" + prefix + begins + "B\n" + prefix + ended + "B\n",
       {"A", "B"},
       "A"},
      {"a line that only names a pass", "note: " + begins.substr(0, 10) + "\n", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto passes = storage::one_time_passes_in(c.log);
    EXPECT_EQ(passes.begun(), c.begun);
    EXPECT_EQ(passes.under_way(), c.under_way);
  }
}

TEST(ServiceStatus, BackupSummaries) {
  orvel::testing::EnvScope env;
  env.unset("ORVEL_BACKUP_DIR");
  struct Case {
    base::Json status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"stalled", nullptr}, {"reason", "ledger unreadable: boom"}}, "UNKNOWN -- ledger unreadable: boom"},
      {{{"stalled", true}, {"reason", "no successful backup has ever been recorded"}},
       "NONE RECENT -- no successful backup has ever been recorded"},
      {{{"stalled", false}, {"reason", "r"}, {"container_count", 3}, {"last_success_age_hours", 4.4}},
       "3 kept, newest 4h old"},
      {{{"stalled", false}, {"reason", "r"}, {"container_count", 3}, {"last_success_age_hours", 4.6}},
       "3 kept, newest 5h old"},
  };
  for (const auto& c : cases) {
    cli::set_backup_status_reader([&](const fs::path& folder) {
      EXPECT_EQ(folder, fs::path("d") / "backups");
      return c.status;
    });
    EXPECT_EQ(cli::_backup_line("d"), c.line);
  }
  cli::set_backup_status_reader([](const fs::path&) -> base::Json { throw base::Error("M"); });
  EXPECT_EQ(cli::_backup_line("d"), "UNKNOWN (M)");
  cli::set_backup_status_reader(nullptr);
  EXPECT_EQ(cli::_backup_line("d").rfind("UNKNOWN (", 0), 0u);
}

class ServiceControlTest : public ::testing::Test {
 protected:
  std::string data_dir() const { return (dir_.path() / "data").string(); }
  cli::Paths paths() const { return cli::resolve_paths(data_dir()); }
  cli::ServiceConfig fast_config() const {
    auto config = test_settings().service;
    config.stop_timeout_s = 0.5;
    config.poll_s = 0.05;
    config.ready_timeout_s = 10.0;
    return config;
  }

  orvel::testing::TempDir dir_;
  SecretFreeEnv env_;
};

TEST_F(ServiceControlTest, LeftoverAndMissingRecords) {
  auto status = capture([&] { return cli::status(data_dir()); });
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, "Orvel is not running.\n     Store    " + paths().db_path.string() +
                            "\nStart it with 'orvel start'.\n");
  auto stop = capture([&] { return cli::stop(data_dir()); });
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "[ok] Orvel is not running.\n");

  write_discovery(paths(), "{}");
  status = capture([&] { return cli::status(data_dir()); });
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.out.find("     (a leftover record at " + paths().discovery_path.string() + " points at nothing)"),
            std::string::npos);
  stop = capture([&] { return cli::stop(data_dir()); });
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "[ok] Orvel was not running; a leftover record was cleared.\n");
  EXPECT_FALSE(fs::exists(paths().discovery_path));
}

TEST_F(ServiceControlTest, StatusReportsWhatTheDaemonHolds) {
  FakeDaemon daemon([](const std::string& request) {
    if (request.find("sdk_status") != std::string::npos)
      return std::optional<std::string>("{\"id\": 1, \"result\": {\"node_count\": 12, \"edge_count\": 30, "
                                        "\"storage_path\": null}}\n");
    return std::optional<std::string>(ping_answer(5));
  });
  write_discovery(paths(), base::dumps(daemon.record(5)));
  cli::set_backup_status_reader(nullptr);
  const auto r = capture([&] { return cli::status(data_dir()); });
  EXPECT_EQ(r.code, 0);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0], "Orvel is running.");
  EXPECT_EQ(lines[1], "     Address  127.0.0.1:" + std::to_string(daemon.port()));
  EXPECT_EQ(lines[2], "     Memories 12");
  EXPECT_EQ(lines[3], "     Links    30");
  EXPECT_EQ(lines[4], "     Storage  not encrypted");
  EXPECT_EQ(lines[5], "     Store    " + paths().db_path.string());
  EXPECT_EQ(lines[8], "Stop it with 'orvel stop'.");
}

// A stop signal that ends a read of the discovery record, of the backup
// ledger or of the daemon's log (each waiting for another process's lease on
// the file) is the interrupt: not "no record", not "UNKNOWN (interrupted)",
// not an empty tail, so status, stop and start end as interrupted.
TEST_F(ServiceControlTest, AStopWhileReadingTheDaemonsFilesIsTheInterrupt) {
  CommandHandlers handlers;
  add_backup_handlers(handlers);  // the backups are read through the backup component
  const cli::Paths p = paths();
  struct Row {
    const char* name;
    fs::path file;
    std::function<void()> read;
  };
  const std::vector<Row> rows = {
      {"read_discovery", p.discovery_path, [&] { cli::read_discovery(p); }},
      {"_backup_line", backup::default_dest_dir(p.data_dir) / std::string(backup::LEDGER_NAME),
       [&] { cli::_backup_line(p.data_dir); }},
      {"_log_tail", p.log_path, [&] { cli::_log_tail(p.log_path); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = orvel::testing::leasable_file(dir_, fs::relative(row.file, dir_.path()).string());
    if (file.empty()) GTEST_SKIP() << "this file system or kernel gives no leases";
    const orvel::testing::LeaseHolder holder(file, std::nullopt);
    ASSERT_TRUE(holder.taken());
    platform::raise_interrupt_flag(SIGTERM);
    EXPECT_THROW(row.read(), platform::Interrupted);
    EXPECT_EQ(platform::interrupt_signal(), SIGTERM);
    platform::clear_interrupt_flag();
  }
  cli::set_backup_status_reader(nullptr);
}

// `orvel status` as the program runs it: the Backups line reads the data
// directory's backup folder through the backup component.
TEST_F(ServiceControlTest, StatusReportsTheBackupsOfTheDataDirectory) {
  FakeDaemon daemon([](const std::string&) { return std::optional<std::string>(ping_answer(5)); });
  write_discovery(paths(), base::dumps(daemon.record(5)));
  CommandHandlers handlers;
  add_backup_handlers(handlers);
  const fs::path folder = backup::default_dest_dir(data_dir());
  const auto run = [](bool ok, double hours_ago, std::optional<int> bytes = std::nullopt) {
    base::Json row = base::Json::object();
    row["ok"] = ok;
    row["label"] = "scheduled";
    row["finished_at"] = base::format_iso(base::system_clock().now().plus_seconds(-hours_ago * 3600.0));
    row["container"] = "orvel-memories-20260101T000000Z.orvelbak";
    if (bytes) row["bytes"] = *bytes;
    if (!ok) row["error"] = "BackupError: the disk is full";
    return row;
  };
  struct Case {
    std::string name;
    std::vector<base::Json> rows;  // oldest first
    int containers;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no folder", {}, 0, "NONE RECENT -- no successful backup has ever been recorded"},
      {"only a failed run", {run(false, 1.0)}, 0, "NONE RECENT -- the last 1 recorded run(s) all FAILED"},
      {"a good run, then a failed one", {run(true, 2.0), run(false, 1.0)}, 1, "1 kept, newest 2h old"},
      {"a good run whose container is there at its size", {run(true, 2.0, 6)}, 1, "1 kept, newest 2h old"},
      {"a good run whose container is gone", {run(true, 2.0)}, 0,
       "NONE RECENT -- the last 1 recorded run(s) left no container in the folder (1 succeeded; their containers "
       "are gone or no longer the size they were written)"},
      {"a good run whose container is cut short", {run(true, 2.0, 4096)}, 1,
       "NONE RECENT -- the last 1 recorded run(s) left no container in the folder (1 succeeded; their containers "
       "are gone or no longer the size they were written)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    for (const auto& row : c.rows) backup::append_ledger(folder, row);
    for (int i = 0; i < c.containers; ++i)
      dir_.write("data/backups/orvel-memories-2026010" + std::to_string(i + 1) + "T000000Z.orvelbak", "sealed");
    const auto r = run_cli({"status", "--data-dir", data_dir()}, handlers);
    EXPECT_EQ(r.code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "     Backups  " + c.line) << r.out;
  }
  cli::set_backup_status_reader(nullptr);
}

// `orvel status` looks where the schedule keeps the backups: in
// ORVEL_BACKUP_DIR when it is set (and not blank), else in
// <data-dir>/backups.
TEST_F(ServiceControlTest, StatusFindsTheBackupsWhereTheScheduleKeepsThem) {
  FakeDaemon daemon([](const std::string&) { return std::optional<std::string>(ping_answer(5)); });
  write_discovery(paths(), base::dumps(daemon.record(5)));
  CommandHandlers handlers;
  add_backup_handlers(handlers);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  base::Json good = base::Json::object();
  good["ok"] = true;
  good["label"] = "scheduled";
  good["finished_at"] = base::format_iso(base::system_clock().now().plus_seconds(-2.0 * 3600.0));
  good["container"] = "orvel-memories-20260101T000000Z.orvelbak";
  backup::append_ledger(elsewhere, good);
  dir_.write("elsewhere/orvel-memories-20260101T000000Z.orvelbak", "sealed");
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"set", elsewhere.string(), "1 kept, newest 2h old"},
      {"set with blanks around it", "  " + elsewhere.string() + " ", "1 kept, newest 2h old"},
      {"blank", " ", "NONE RECENT -- no successful backup has ever been recorded"},
      {"unset", std::nullopt, "NONE RECENT -- no successful backup has ever been recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable) {
      env_.env.set("ORVEL_BACKUP_DIR", *c.variable);
    } else {
      env_.env.unset("ORVEL_BACKUP_DIR");
    }
    const auto r = run_cli({"status", "--data-dir", data_dir()}, handlers);
    EXPECT_EQ(r.code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "     Backups  " + c.line) << r.out;
  }
  cli::set_backup_status_reader(nullptr);
}

// A process to be stopped, and a peer that answers pings for it but ignores
// `shutdown`: it is killed only when the peer's ping names the record's pid.
// A peer that names another process is not the record's daemon: the record
// is a leftover, and nothing is asked or ended.
TEST_F(ServiceControlTest, StopKillsOnlyTheProcessThePingNames) {
  for (const bool same_pid : {true, false}) {
    platform::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"30"};
    auto child = platform::ChildProcess::spawn(sleeper);
    const long long pid = child.pid();
    FakeDaemon daemon([&](const std::string&) { return std::optional<std::string>(ping_answer(same_pid ? pid : 1)); });
    write_discovery(paths(), base::dumps(daemon.record(pid)));
    const auto r = capture([&] { return cli::stop(data_dir(), fast_config()); });
    if (same_pid) {
      EXPECT_EQ(r.code, 0);
      EXPECT_NE(r.err.find("[warning] Orvel did not answer, so it was stopped abruptly."), std::string::npos);
      EXPECT_FALSE(fs::exists(paths().discovery_path));
      EXPECT_TRUE(child.wait_for(5000ms)) << "the process was not ended";
    } else {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, "[ok] Orvel was not running; a leftover record was cleared.\n");
      EXPECT_FALSE(fs::exists(paths().discovery_path));
      EXPECT_FALSE(child.poll()) << "a process the daemon did not name was ended";
    }
    bool asked_to_stop = false;
    for (const auto& request : daemon.requests()) asked_to_stop |= request.find("\"shutdown\"") != std::string::npos;
    EXPECT_EQ(asked_to_stop, same_pid);
  }
}

// `stop` reports the daemon stopped only once its process has ended. Here
// the "daemon" stops answering as soon as it is asked to stop; its process
// then ends a second later, or never. Nothing is killed for a daemon that no
// longer answers: the record stays and the reason is given.
TEST_F(ServiceControlTest, StopWaitsForTheProcessToEnd) {
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends);
    const fs::path asked = dir_.path() / ("asked-" + std::to_string(ends));
    platform::SpawnOptions spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", ends ? "while [ ! -e '" + asked.string() + "' ]; do sleep 0.05; done; sleep 1"
                            : std::string("exec sleep 60")};
    spec.input = platform::ChildInput::null_device;
    auto child = platform::ChildProcess::spawn(spec);
    const long long pid = child.pid();
    bool stopping = false;  // the daemon's thread alone
    FakeDaemon daemon([&](const std::string& request) -> std::optional<std::string> {
      if (request.find("\"shutdown\"") != std::string::npos) {
        stopping = true;
        platform::write_file_atomic(asked, "asked");
        return "{\"id\": 1, \"result\": {\"stopping\": true, \"pid\": " + std::to_string(pid) + "}}\n";
      }
      if (stopping) return std::string();  // closes at once: no longer answering
      return ping_answer(pid);
    });
    write_discovery(paths(), base::dumps(daemon.record(pid)));
    auto config = fast_config();
    config.stop_timeout_s = ends ? 60.0 : 1.0;
    const auto r = capture([&] { return cli::stop(data_dir(), config); });
    if (ends) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "[ok] Orvel is stopped.\n");
      EXPECT_TRUE(child.poll()) << "reported stopped while the process still ran";
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "[error] could not stop Orvel (process " + std::to_string(pid) +
                           "): it no longer answers, but its process has not ended within 1 seconds. See " +
                           paths().log_path.string() + ".\n");
      EXPECT_FALSE(child.poll()) << "a daemon that no longer answers was ended";
      EXPECT_TRUE(fs::exists(paths().discovery_path));
    }
  }
}

// A daemon over its connection limit answers "server busy" to every
// connection: while it holds its store, it runs. status reports it running,
// start does not start a second one, stop neither clears its record nor
// reports success nor ends it (it took no request to stop), and the
// maintenance commands see a daemon that answers.
TEST_F(ServiceControlTest, ABusyDaemonIsRunning) {
  platform::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"60"};
  auto child = platform::ChildProcess::spawn(sleeper);
  const auto held = hold_store_for(paths(), child.pid());
  FakeDaemon daemon([](const std::string&) { return std::optional<std::string>(BUSY_ANSWER); }, true);
  write_discovery(paths(), base::dumps(daemon.record(child.pid())));
  const std::string address = "127.0.0.1:" + std::to_string(daemon.port());

  cli::set_backup_status_reader(nullptr);
  const auto st = capture([&] { return cli::status(data_dir()); });
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.out.rfind("Orvel is running.\n     Address  " + address + "\n     Storage  ", 0), 0u) << st.out;

  auto config = fast_config();
  int prompts = 0;
  config.store_open.prompt = [&](bool) {
    ++prompts;
    return std::optional<SecureBuffer>();
  };
  const auto started = capture([&] { return cli::start(data_dir(), 0, config); });
  EXPECT_EQ(started.code, 0);
  EXPECT_EQ(started.out, "[ok] Orvel is already running on " + address + ".\n");
  EXPECT_EQ(prompts, 0);

  const auto stopped = capture([&] { return cli::stop(data_dir(), config); });
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(stopped.err, "[error] could not stop Orvel (process " + std::to_string(child.pid()) +
                             "): it is busy with other connections and took no request to stop within 0.5 "
                             "seconds. See " + paths().log_path.string() + ".\n");
  EXPECT_TRUE(fs::exists(paths().discovery_path));
  EXPECT_FALSE(child.poll());

  EXPECT_TRUE(cli::maintenance_command_hooks().daemon_answers(data_dir()));
}

// A daemon that is busy when asked to stop but answers a moment later is
// asked again and waited for.
TEST_F(ServiceControlTest, StopAsksABusyDaemonAgainOnceItAnswers) {
  platform::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"60"};
  auto child = platform::ChildProcess::spawn(sleeper);
  const long long pid = child.pid();
  const auto held = hold_store_for(paths(), pid);
  int connections = 0;  // the daemon's thread alone
  FakeDaemon daemon([&](const std::string& request) -> std::optional<std::string> {
    if (++connections <= 3) return std::string(BUSY_ANSWER);
    if (request.find("\"shutdown\"") != std::string::npos) {
      platform::kill_process(pid);
      return "{\"id\": 1, \"result\": {\"stopping\": true, \"pid\": " + std::to_string(pid) + "}}\n";
    }
    return ping_answer(pid);
  });
  write_discovery(paths(), base::dumps(daemon.record(pid)));
  auto config = fast_config();
  config.stop_timeout_s = 60.0;
  const auto r = capture([&] { return cli::stop(data_dir(), config); });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[ok] Orvel is stopped.\n");
  EXPECT_TRUE(child.poll());
}

// A daemon that answers pings as the record's process is ended by force
// only once it took the request to stop: one that refused it, or closed on
// it without an answer, keeps running, and so does its record.
TEST_F(ServiceControlTest, StopNeverKillsADaemonThatTookNoRequestToStop) {
  struct Case {
    const char* name;
    std::string shutdown_answer;  // empty: the connection closes unanswered
  };
  const Case cases[] = {
      {"refused", "{\"id\": 1, \"error\": {\"code\": -1, \"message\": \"not now\"}}\n"},
      {"closed unanswered", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"60"};
    auto child = platform::ChildProcess::spawn(sleeper);
    const long long pid = child.pid();
    FakeDaemon daemon([&](const std::string& request) -> std::optional<std::string> {
      if (request.find("\"shutdown\"") != std::string::npos) return c.shutdown_answer;
      return ping_answer(pid);
    });
    write_discovery(paths(), base::dumps(daemon.record(pid)));
    const auto r = capture([&] { return cli::stop(data_dir(), fast_config()); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[error] could not stop Orvel (process " + std::to_string(pid) +
                         "): it answers, but took no request to stop within 0.5 seconds. See " +
                         paths().log_path.string() + ".\n");
    EXPECT_FALSE(child.poll()) << "a daemon that took no request to stop was ended";
    EXPECT_TRUE(fs::exists(paths().discovery_path));
  }
}

// Nothing answers for the data directory, but a daemon holds its store: it
// is starting, stopping, or too slow to answer; or `orvel start` holds it,
// before the daemon has it. status says so and exits 0, or, when the record
// names another process, says that the record does not name the daemon;
// stop sends the holder SIGTERM and waits for it to end, reporting it (exit
// 1, with its process id) when it stays, and never ends it by force. The
// record is never cleared while the store is held, by the daemon or by a
// command.
TEST_F(ServiceControlTest, ADaemonThatHoldsTheStoreWithoutAnswering) {
  enum class Record { none, nothing_listens, never_answers, names_another };
  enum class Holder { daemon, stopped_daemon, import, start };
  struct Case {
    const char* name;
    Record record;
    Holder holder;
  };
  const Case cases[] = {
      {"starting: no record yet", Record::none, Holder::daemon},
      {"slow: its port accepts but never answers", Record::never_answers, Holder::daemon},
      {"stopped with SIGSTOP", Record::nothing_listens, Holder::stopped_daemon},
      {"a leftover record while a command holds the store", Record::nothing_listens, Holder::import},
      {"starting beside the record of another process", Record::names_another, Holder::daemon},
      {"'orvel start' at its key command", Record::none, Holder::start},
      {"'orvel start' beside a leftover record", Record::nothing_listens, Holder::start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths().data_dir);
    platform::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"60"};
    auto child = platform::ChildProcess::spawn(sleeper);
    const long long pid = child.pid();
    const std::string process = "(process " + std::to_string(pid) + ")";
    if (c.holder == Holder::stopped_daemon) {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    }
    const auto held = hold_store_for(paths(), pid,
                                     c.holder == Holder::import  ? "orvel import"
                                     : c.holder == Holder::start ? "orvel start"
                                                                 : "orvel-server");
    FakeDaemon daemon([](const std::string&) { return std::optional<std::string>(); });
    const long long other = platform::current_pid();
    if (c.record == Record::nothing_listens || c.record == Record::names_another) daemon.stop();
    if (c.record != Record::none)
      write_discovery(paths(), base::dumps(daemon.record(c.record == Record::names_another ? other : pid)));
    const std::optional<std::string> record = platform::read_file_if_exists(paths().discovery_path);

    const auto st = capture([&] { return cli::status(data_dir()); });
    if (c.holder == Holder::import) {
      EXPECT_EQ(st.code, 1);
      EXPECT_EQ(st.out.rfind("Orvel is not running.\n     (a leftover record at ", 0), 0u) << st.out;
    } else {
      EXPECT_EQ(st.code, 0);
      const std::string headline =
          c.holder == Holder::start
              ? "Orvel is starting: 'orvel start' " + process + " holds the store and has not started the daemon yet.\n"
          : c.record == Record::names_another
              ? "Orvel holds the store as process " + std::to_string(pid) + ", but the discovery record at " +
                    paths().discovery_path.string() + " names process " + std::to_string(other) +
                    ", not it: the record does not name the daemon.\n"
              : "Orvel is starting or stopping " + process + ": it holds the store but does not answer yet.\n";
      EXPECT_EQ(st.out, headline + "     Store    " + paths().db_path.string() + "\n     Log      " +
                            paths().log_path.string() + "\nCheck again in a moment, or stop it with 'orvel stop'.\n");
    }
    EXPECT_EQ(platform::read_file_if_exists(paths().discovery_path), record);

    const auto r = capture([&] { return cli::stop(data_dir(), fast_config()); });
    switch (c.holder) {
      case Holder::daemon:
      case Holder::start:
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "[ok] Orvel is stopped.\n");
        EXPECT_EQ(child.wait_for(5000ms), -SIGTERM);
        break;
      case Holder::stopped_daemon:
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "[error] could not stop Orvel " + process + ": it holds the store but does not answer, "
                         "and it has not ended within 0.5 seconds of being asked to. See " +
                         paths().log_path.string() + ".\n");
        EXPECT_FALSE(child.poll());
        // What it was sent is SIGTERM, waiting for it to go on.
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGCONT), 0);
        EXPECT_EQ(child.wait_for(5000ms), -SIGTERM);
        break;
      case Holder::import:
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "[ok] Orvel is not running.\n");
        EXPECT_FALSE(child.poll()) << "a command holding the store was signalled";
        break;
    }
    EXPECT_EQ(platform::read_file_if_exists(paths().discovery_path), record)
        << "the record changed while the store was held";
  }
}

// A stop whose SIGTERM reaches `orvel start` just as it has spawned the
// daemon (here a stand-in that has forked its "daemon", which shares its
// descriptor of the store's lock): the start names the daemon in the lock
// and ends, and the store stays held throughout. stop follows the store to
// the daemon, sends it SIGTERM in turn, and reports Orvel stopped once both
// have ended and the store is free: never "not running" while the daemon may
// still come up.
TEST_F(ServiceControlTest, AStopFollowsTheStoreFromTheStartToTheDaemonItSpawned) {
  const fs::path ready = dir_.path() / "ready";
  fs::create_directories(paths().db_path.parent_path());
  const std::string start_script = R"(
use Fcntl qw(:flock O_RDWR O_CREAT);
sysopen(my $lock, $ARGV[0], O_RDWR | O_CREAT, 0600) or die "open: $!";
flock($lock, LOCK_EX | LOCK_NB) or die "held";
sub note { truncate($lock, 0); sysseek($lock, 0, 0); syswrite($lock, qq({"pid": $_[0], "program": "$_[1]"}\n)); }
my $daemon = fork();
if ($daemon == 0) { $SIG{TERM} = sub { exit 0 }; sleep 60; exit 1; }
note($$, "orvel start");
$SIG{TERM} = sub { note($daemon, "orvel-server"); exit 0 };
open(my $r, ">", "$ARGV[1].tmp"); print $r $daemon; close($r); rename("$ARGV[1].tmp", $ARGV[1]);
sleep 60;
exit 1;
)";
  platform::SpawnOptions options;
  options.program = "/usr/bin/perl";
  options.args = {"-e", start_script, storage::StoreLock::lock_path(paths().db_path).string(), ready.string()};
  options.input = platform::ChildInput::null_device;
  auto start = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(orvel::testing::wait_until([&] { return fs::exists(ready); }));
  const int daemon = std::stoi(platform::read_file(ready));

  const auto st = capture([&] { return cli::status(data_dir()); });
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(lines_of(st.out).front(), "Orvel is starting: 'orvel start' (process " + std::to_string(start.pid()) +
                                          ") holds the store and has not started the daemon yet.");
  auto config = fast_config();
  config.stop_timeout_s = 20.0;
  const auto r = capture([&] { return cli::stop(data_dir(), config); });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[ok] Orvel is stopped.\n");
  EXPECT_EQ(start.wait_for(5000ms), 0) << "the start was not sent SIGTERM";
  EXPECT_FALSE(platform::process_running(daemon)) << "the daemon it handed the store to was left running";
  EXPECT_FALSE(storage::StoreLock::holder(paths().db_path));
}

// A Ctrl+C during the foreground unlock starts no daemon: at the passphrase
// prompt; between the hardware probes of a first boot (the first boot is
// done, the daemon is not started); or killing a hardware probe, which ends
// the first boot before anything is written, since a fingerprint without
// that probe's value would not be made again at the next start.
TEST_F(ServiceControlTest, AnInterruptedUnlockStartsNoDaemon) {
  const fs::path ran = dir_.path() / "daemon-ran";
  const auto stub = dir_.write("stub-server", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 3\n");
  fs::permissions(stub, fs::perms::owner_all);
  using security::crypto::Fingerprint;
  const security::crypto::ProbeSystem interrupted_probes{
      "linux", dir_.path() / "no-root", [](const std::vector<std::string>&, std::chrono::seconds) {
        // Ctrl+C at the terminal reaches the command and its probe.
        platform::raise_interrupt_flag(SIGINT);
        return platform::ProgramRun{-SIGINT, "", ""};
      }};
  struct Case {
    const char* label;
    bool passphrase;  // in the environment: a first boot
    std::function<std::optional<SecureBuffer>(bool)> prompt;
    std::function<Fingerprint(std::string_view)> fingerprint;
    bool first_boot_done;
  };
  const Case cases[] = {
      {"at the prompt", false,
       [](bool) {
         platform::raise_interrupt_flag();
         return std::optional<SecureBuffer>();
       },
       test_fingerprint, false},
      {"between probes", true, nullptr,
       [](std::string_view uuid) {
         platform::raise_interrupt_flag();
         return test_fingerprint(uuid);
       },
       true},
      {"killing a probe", true, nullptr,
       [&](std::string_view uuid) { return security::crypto::collect_and_hash(uuid, interrupted_probes); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(ran);
    orvel::testing::TempDir data;
    auto settings = test_settings();
    settings.service.server_program = std::vector<std::string>{stub.string()};
    if (c.prompt) settings.service.store_open.prompt = c.prompt;
    settings.service.store_open.fingerprint = c.fingerprint;
    orvel::testing::EnvScope env;
    if (c.passphrase) env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
    const auto r = run_cli({"start", "--data-dir", data.path().string()}, {}, settings);
    platform::clear_interrupt_flag();
    EXPECT_EQ(r.code, platform::EXIT_INTERRUPTED);
    EXPECT_TRUE(r.err.ends_with("orvel: interrupted\n")) << r.err;
    EXPECT_EQ(r.out.find("Starting Orvel..."), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(ran)) << "the daemon was started";
    const auto db = cli::resolve_paths(data.path().string()).db_path;
    EXPECT_EQ(cli::_store_is_encrypted(db), c.first_boot_done);
    EXPECT_EQ(r.out.find("FIRST BOOT") != std::string::npos, c.first_boot_done) << r.out;
  }
}

TEST_F(ServiceControlTest, StartWhileRunningAsksNothingAndWritesNothing) {
  FakeDaemon daemon([](const std::string&) { return std::optional<std::string>(ping_answer(5)); });
  write_discovery(paths(), base::dumps(daemon.record(5)));
  auto config = fast_config();
  int prompts = 0;
  config.store_open.prompt = [&](bool) {
    ++prompts;
    return std::optional<SecureBuffer>();
  };
  const auto r = capture([&] { return cli::start(data_dir(), 0, config); });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[ok] Orvel is already running on 127.0.0.1:" + std::to_string(daemon.port()) + ".\n");
  EXPECT_EQ(prompts, 0);
  EXPECT_FALSE(fs::exists(paths().log_path));
}

// A daemon that holds the store without answering, in a one-time pass of
// its opening: status names the pass the latest start's log shows under way.
TEST_F(ServiceControlTest, StatusNamesTheOneTimePassADaemonIsIn) {
  const std::string begins(storage::ONE_TIME_PASS_BEGINS), ended(storage::ONE_TIME_PASS_ENDED);
  const std::string prefix = "2026-12-16 20:59:04,123 WARNING orvel.storage.opening: ";
  const std::string marker = "\n=== orvel start 2026-12-16 20:59:03 ===\n";
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> pass;  // the pass status names
  };
  const Case cases[] = {
      {"a pass under way", marker + prefix + begins + "moving the 7 rows\n", "moving the 7 rows"},
      {"the pass has ended", marker + prefix + begins + "moving\n" + prefix + ended + "moving\n", std::nullopt},
      {"an earlier start's pass, cut short", marker + prefix + begins + "moving\n" + marker + "serving\n",
       std::nullopt},
      {"no log", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths().data_dir);
    fs::create_directories(paths().discovery_dir);
    if (!c.log.empty()) dir_.write("data/runtime/orvel-server.log", c.log);
    platform::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"60"};
    auto child = platform::ChildProcess::spawn(sleeper);
    const std::string process = "(process " + std::to_string(child.pid()) + ")";
    {
      const auto held = hold_store_for(paths(), child.pid(), "orvel-server");
      const auto st = capture([&] { return cli::status(data_dir()); });
      EXPECT_EQ(st.code, 0);
      const std::string headline =
          c.pass ? "Orvel is starting " + process + ": one-time pass under way: " + *c.pass + ".\n"
                 : "Orvel is starting or stopping " + process + ": it holds the store but does not answer yet.\n";
      EXPECT_EQ(st.out.substr(0, st.out.find('\n') + 1), headline);
      // What a stop does meanwhile.
      EXPECT_TRUE(st.out.ends_with(c.pass ? "Check again in a moment, or stop it with 'orvel stop': a stop asked now "
                                            "takes effect once the pass has ended.\n"
                                          : "Check again in a moment, or stop it with 'orvel stop'.\n"))
          << st.out;
    }
    ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
    child.wait_for(std::chrono::milliseconds(5000));
  }
}

// A daemon in a one-time pass of its opening when the stop comes ends once
// that pass has ended, which may take longer than the stop's wait: the stop
// says so and waits on while the latest start's log shows the pass under
// way (here a holder that ends a second after its SIGTERM, twice the wait's
// half a second). Once the log shows the pass ended, the wait is the usual
// one again: the stop gives up on a holder that ends only once the test
// lets it, after the stop has returned. Each stop runs in a child of its own,
// under a deadline.
TEST_F(ServiceControlTest, AStopWaitsWhileTheDaemonIsInAOneTimePass) {
  const std::string begins(storage::ONE_TIME_PASS_BEGINS), ended(storage::ONE_TIME_PASS_ENDED);
  const std::string prefix = "2026-12-16 20:59:04,123 INFO orvel.storage.opening: ";
  const std::string marker = "\n=== orvel start 2026-12-16 20:59:03 ===\n";
  struct Case {
    const char* name;
    std::string log;
    bool waits;
  };
  const Case cases[] = {
      {"a pass under way", marker + prefix + begins + "the settling of orvel_memory.db: deciding the 9 rows\n", true},
      {"the pass has ended",
       marker + prefix + begins + "the settling of x: deciding\n" + prefix + ended + "the settling of x: deciding\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths().data_dir);
    fs::create_directories(paths().discovery_dir);
    dir_.write("data/runtime/orvel-server.log", c.log);
    // Ready once its SIGTERM is trapped; on that signal it ends a second
    // later, or (where the stop must give up) once `release` is there. Never
    // later than a minute, should the test not come to release it.
    const fs::path ready = dir_.path() / "ready";
    const fs::path release = dir_.path() / "release";
    fs::remove(ready);
    fs::remove(release);
    platform::SpawnOptions holder;
    holder.program = "/bin/sh";
    holder.args = {"-c",
                   "ready=$1 release=$2 ends=$3\n"
                   "ended() {\n"
                   "  if [ \"$ends\" = later ]; then sleep 1; else\n"
                   "    i=0; while [ ! -e \"$release\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
                   "  fi\n"
                   "  exit 0\n"
                   "}\n"
                   "trap ended TERM\n"
                   "touch \"$ready\"\n"
                   "i=0; while [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n",
                   "holder", ready.string(), release.string(), c.waits ? "later" : "when-released"};
    auto child = platform::ChildProcess::spawn(holder);
    ASSERT_TRUE(orvel::testing::wait_until([&] { return fs::exists(ready); }));
    const std::string process = "(process " + std::to_string(child.pid()) + ")";
    const auto held = hold_store_for(paths(), child.pid(), "orvel-server");
    const auto stop = orvel::testing::reported_by_child(
        dir_.path() / "report",
        [&](std::ostream& out) {
          const auto r = capture([&] { return cli::stop(data_dir(), fast_config()); });
          out << "code " << r.code << "\nout " << std::quoted(r.out) << "\nerr " << std::quoted(r.err) << "\n";
          return 0;
        },
        std::chrono::seconds(120));
    platform::write_file_atomic(release, "");
    ASSERT_EQ(stop.status, 0) << "the stop's child (" << orvel::testing::CHILD_PAST_DEADLINE
                              << ": past its deadline)";
    auto seen = stop.seen;
    ASSERT_EQ(seen.count("error"), 0u) << seen["error"];
    if (c.waits) {
      EXPECT_EQ(seen["code"], "0") << seen["err"];
      EXPECT_EQ(seen["out"], "     one-time pass under way: the settling of orvel_memory.db: deciding the 9 rows; "
                             "Orvel stops once it has ended, and this stop waits for it.\n[ok] Orvel is stopped.\n");
    } else {
      EXPECT_EQ(seen["code"], "1");
      EXPECT_EQ(seen["err"].rfind("[error] could not stop Orvel " + process +
                                      ": it holds the store but does not answer, and it has not ended within 0.5 "
                                      "seconds of being asked to.",
                                  0),
                0u)
          << seen["err"];
    }
    // It got its SIGTERM, and ends as it was made to.
    EXPECT_EQ(child.wait_for(5000ms), 0);
  }
}

// A daemon that ends with 0 before it answers was stopped while it started
// (an orderly stop): the start says so, never "exit code 0".
TEST_F(ServiceControlTest, ADaemonStoppedWhileItStartsIsSaidAsSuch) {
  const auto stub = dir_.write("stub-server", "#!/bin/sh\necho \"[orvel.server] stopped while starting: SIGTERM came "
                                              "while it opened the store\" >&2\nexit 0\n");
  fs::permissions(stub, fs::perms::owner_all);
  auto config = fast_config();
  config.server_program = std::vector<std::string>{stub.string()};
  orvel::testing::EnvScope env{{"ORVEL_ALLOW_PLAINTEXT", "1"}};
  const auto r = capture([&] { return cli::start(data_dir(), 0, config); });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "[error] Orvel did not start: it was stopped while it was starting.\n[orvel.server] stopped while "
                   "starting: SIGTERM came while it opened the store\n[note] full log: " +
                       paths().log_path.string() + "\n");
}

// A daemon in a one-time pass of its opening past the wait's limit: the start
// says what it is doing and waits on (here until the stub ends).
TEST_F(ServiceControlTest, AStartWaitsOnWhileTheDaemonIsInAOneTimePass) {
  const std::string begins(storage::ONE_TIME_PASS_BEGINS), ended(storage::ONE_TIME_PASS_ENDED);
  // The pass outlasts the wait's limit of 2 s.
  const auto stub = dir_.write("stub-server", "#!/bin/sh\necho \"x WARNING orvel.storage.opening: " + begins +
                                                  "moving the 7 rows\" >&2\nsleep 4\necho \"x INFO y: " + ended +
                                                  "moving the 7 rows\" >&2\nexit 3\n");
  fs::permissions(stub, fs::perms::owner_all);
  auto config = fast_config();
  config.server_program = std::vector<std::string>{stub.string()};
  config.ready_timeout_s = 2.0;
  config.slow_start_notice_s = 1.0;
  orvel::testing::EnvScope env{{"ORVEL_ALLOW_PLAINTEXT", "1"}};
  const auto r = capture([&] { return cli::start(data_dir(), 0, config); });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Starting Orvel...\n     one-time pass under way: moving the 7 rows\n     still starting; the one-time "
                   "pass above is under way, and this start waits for it to end.\n");
  EXPECT_EQ(r.err.rfind("[error] Orvel did not start (exit code 3).\n", 0), 0u) << r.err;
}

// A stub daemon that prints a few lines and ends with status 3.
TEST_F(ServiceControlTest, ADaemonThatEndsEarlyIsReportedWithItsLogTail) {
  const auto stub = dir_.write("stub-server", "#!/bin/sh\necho \"args: $*\"\necho refused >&2\nexit 3\n");
  fs::permissions(stub, fs::perms::owner_all);
  fs::create_directories(paths().discovery_dir);
  dir_.write("data/runtime/orvel-server.log", "earlier run\nno end of line");
  write_discovery(paths(), "{\"port\": 1}");  // a leftover: cleared first
  auto config = fast_config();
  config.server_program = std::vector<std::string>{stub.string()};
  orvel::testing::EnvScope env{{"ORVEL_ALLOW_PLAINTEXT", "1"}};
  const auto r = capture([&] { return cli::start(data_dir(), 8123, config); });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Starting Orvel...\n");
  EXPECT_EQ(r.err, "[error] Orvel did not start (exit code 3).\nargs: --data-dir " + data_dir() +
                       " --port 8123\nrefused\n[note] full log: " + paths().log_path.string() + "\n");
  EXPECT_FALSE(fs::exists(paths().discovery_path));
  const std::string log = platform::read_file(paths().log_path);
  EXPECT_EQ(log.rfind("earlier run\nno end of line\n=== orvel start ", 0), 0u) << log;
  EXPECT_EQ(fs::status(paths().log_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServiceControlTest, FindingTheDaemonProgram) {
  auto config = fast_config();
  config.program_dir = dir_.path() / "nowhere";
  // A program in a relative PATH entry (the current folder, here) is never taken.
  const auto relative = dir_.write("relative/bin/orvel-server", "#!/bin/sh\nexit 0\n");
  fs::permissions(relative, fs::perms::owner_all);
  const auto cwd = fs::current_path();
  fs::current_path(dir_.path());
  orvel::testing::EnvScope env{{"PATH", "relative/bin::" + (dir_.path() / "empty").string()}};
  try {
    cli::server_command(config);
    ADD_FAILURE() << "a relative PATH entry was searched";
  } catch (const cli::ServiceError& exc) {
    EXPECT_EQ(std::string(exc.what()).rfind("cannot find the 'orvel-server' program that came with Orvel.", 0), 0u);
  }
  fs::current_path(cwd);
  const auto on_path = dir_.write("bin/orvel-server", "#!/bin/sh\nexit 0\n");
  fs::permissions(on_path, fs::perms::owner_all);
  env.set("PATH", "relative/bin:" + (dir_.path() / "bin").string());
  EXPECT_EQ(cli::server_command(config), std::vector<std::string>{on_path.string()});
  const auto beside = dir_.write("nowhere/orvel-server", "");
  EXPECT_EQ(cli::server_command(config), std::vector<std::string>{beside.string()});
  const auto exe = dir_.write("nowhere/orvel-server.exe", "");
  EXPECT_EQ(cli::server_command(config), std::vector<std::string>{exe.string()});
}

}  // namespace
}  // namespace orvel::cli::testing
