// The backup folder: ledger, stall verdict, pruning, runs, the clean-up of
// abandoned runs, child processes and the scheduler.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/backup_fixture.hpp"
#include "orvel/platform/file_lock.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"
#include "support/fake_clock.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/refused_thread_starts.hpp"
#include "support/small_file_system.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvel::backup {
namespace {

using backup::testing::chain_store;
using backup::testing::cheap_write;
using orvel::testing::FakeClock;
using orvel::testing::LogCapture;

base::Timestamp at(int day, int hour, int minute = 0, int second = 0) { return base::from_civil(2026, 12, day, hour, minute, second); }

Json row(bool ok, const std::string& finished_at, const std::string& label = "x") {
  Json r = Json::object();
  r["ok"] = ok;
  r["label"] = label;
  r["finished_at"] = finished_at;
  return r;
}

// A successful run row whose container `name` is written into `dest`.
Json good_run(const fs::path& dest, const std::string& finished_at, const std::string& name) {
  platform::write_file_atomic(dest / name, "sealed");
  Json r = row(true, finished_at);
  r["container"] = name;
  return r;
}

void touch(const fs::path& file, base::Timestamp modified) {
  platform::write_file_atomic(file, "x");
  const auto sys = std::chrono::system_clock::time_point(std::chrono::microseconds(modified.us));
  fs::last_write_time(file, std::chrono::file_clock::from_sys(sys));
}

// A waited child running `script` in the shell, its record as its parent hands it back.
Json run_stub(const fs::path& dest, const std::string& script, double timeout = 30.0) {
  SubprocessOptions options;
  options.command = {"/bin/sh", "-c", script};
  options.timeout = timeout;
  options.label = "waited";
  return run_backup_subprocess("store.db", dest, options);
}

class ScheduleTest : public ::testing::Test {
 protected:
  fs::path dest() const { return dir_ / "backups"; }
  void SetUp() override { fs::create_directories(dest()); }
  // The store of a data directory, holding a chain of `memories` memories.
  fs::path store_of(int memories) const {
    const fs::path db = dir_ / "db" / "orvel_memory.db";
    fs::create_directories(db.parent_path());
    chain_store(db, memories);
    return db;
  }
  // A run with the cheap writer, sealed under the passphrase "p".
  static RunOptions cheap_run() {
    RunOptions options;
    options.write = cheap_write();
    options.passphrase_resolver = [] { return std::string("p"); };
    return options;
  }
  // The schedule's settings of the developer's shell are hidden: a test
  // reads the defaults unless it sets one itself.
  ScheduleTest() {
    for (const char* name : {"ORVEL_BACKUP_DISABLED", "ORVEL_BACKUP_DIR", "ORVEL_BACKUP_INTERVAL_HOURS",
                             "ORVEL_BACKUP_KEEP", "ORVEL_BACKUP_CHECK_SECONDS", "ORVEL_BACKUP_FIRST_CHECK_SECONDS"})
      backup_settings_.unset(name);
  }
  // Hooks on `clock` whose launches only count in `launches`, each started.
  static BackupScheduler::Hooks counting_launches(const base::Clock& clock, int& launches) {
    BackupScheduler::Hooks hooks;
    hooks.clock = &clock;
    hooks.launch = [&launches](const fs::path&, const fs::path&, long long, const std::string&, int) {
      ++launches;
      return Json{{"started", true}, {"pid", 5}, {"error", nullptr}};
    };
    return hooks;
  }
  orvel::testing::TempDir dir_;
  cli::testing::SecretFreeEnv env_;
  orvel::testing::EnvScope backup_settings_;
};

TEST_F(ScheduleTest, LedgerRowsAreSortedAsciiLinesReadNewestFirst) {
  EXPECT_TRUE(read_ledger(dest()).empty());
  EXPECT_FALSE(fs::exists(_ledger_path(dest())));
  append_ledger(dir_ / "new" / "deep", row(true, "t"));
  EXPECT_EQ(read_ledger(dir_ / "new" / "deep").size(), 1u);
  Json a = row(false, "t");
  a["label"] = "x\xc3\xa9";
  a["seconds"] = 3.0;
  append_ledger(dest(), a);
  EXPECT_EQ(platform::read_file(_ledger_path(dest())),
            "{\"finished_at\": \"t\", \"label\": \"x\\u00e9\", \"ok\": false, \"seconds\": 3.0}\n");
  append_ledger(dest(), row(true, "B"));
  platform::open_private_file(_ledger_path(dest()), platform::PrivateOpen::Append).write_all("\n{half\n");
  append_ledger(dest(), row(true, "C"));
  auto rows = read_ledger(dest(), 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["finished_at"], "C");
  EXPECT_EQ(rows[1]["finished_at"], "B");
  EXPECT_TRUE(read_ledger(dest(), 0).empty());
  EXPECT_EQ(_stamp(base::from_civil(2026, 1, 2, 3, 4, 5, 678000)), "20260102T030405Z");
  EXPECT_EQ(default_dest_dir("data/orvel"), fs::path("data/orvel/backups"));
}

// A line that is not UTF-8 (damage, or a foreign writer) is skipped as a
// half-written one is: the rows around it are read, and the verdict stands
// on them.
TEST_F(ScheduleTest, LedgerLinesThatAreNotUtf8AreSkipped) {
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"a byte no sequence starts with, in a text", "{\"finished_at\": \"x\", \"label\": \"\xff\", \"ok\": true}"},
      {"a sequence cut short", "{\"finished_at\": \"x\xe2\x82\", \"ok\": true}"},
      {"an overlong form", "{\"finished_at\": \"x\", \"label\": \"\xc0\xaf\", \"ok\": true}"},
      {"an encoded surrogate", "{\"finished_at\": \"x\", \"label\": \"\xed\xa0\x80\", \"ok\": true}"},
      {"bytes outside any text", "\xfe\xfe{\"ok\": true}"},
  };
  const base::Timestamp now = at(14, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    fs::create_directories(dest());
    append_ledger(dest(), good_run(dest(), "2026-12-14T10:00:00+00:00", "orvel-memories-20261214T100000Z.orvelbak"));
    platform::open_private_file(_ledger_path(dest()), platform::PrivateOpen::Append).write_all(c.line + "\n");
    append_ledger(dest(), row(false, "2026-12-14T11:00:00+00:00"));
    const std::vector<Json> rows = read_ledger(dest());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["finished_at"], "2026-12-14T11:00:00+00:00");
    EXPECT_EQ(rows[1]["finished_at"], "2026-12-14T10:00:00+00:00");
    const Json v = backup_status(dest(), STALE_AFTER_HOURS, now);
    EXPECT_EQ(v["stalled"], false) << v.dump();
    EXPECT_EQ(v["runs_recorded"], 2);
  }
}

// The ledger never fails its writer: a ledger that cannot be written leaves
// what the run, or a waited child's parent, answers as it would be, with one
// error line, through either form of the append (the run's held folder, a
// folder's path).
TEST_F(ScheduleTest, ALedgerThatCannotBeWrittenLeavesTheAnswerAsItWouldBe) {
  const fs::path db = store_of(3);
  struct Way {
    const char* name;
    bool full_disk;
  };
  const Way ways[] = {
      {"a folder stands at the ledger's name", false},
      {"the file system is full", true},
  };
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    const Way& way = ways[i];
    SCOPED_TRACE(way.name);
    const fs::path folder = dir_ / ("blocked-" + std::to_string(i));
    fs::create_directories(folder);
    const auto child = orvel::testing::reported_by_child(dir_ / "report.txt", [&](std::ostream& out) -> int {
      if (way.full_disk) {
        if (const int mounted = orvel::testing::mount_small_file_system(folder, "4m"); mounted != 0) return mounted;
      } else {
        fs::create_directories(_ledger_path(folder) / "held");
      }
      const auto block = [&] {
        if (way.full_disk) orvel::testing::fill_leaving(folder, folder / "ballast", 0);
      };
      LogCapture logs;
      RunOptions run = cheap_run();
      FakeClock clock(at(16, 9));
      run.clock = &clock;
      run.before_ledger = block;
      const Json record = run_backup_inline(db, folder, run);
      out << "run-ok " << std::quoted(record.value("ok", Json(nullptr)).dump()) << "\n";
      out << "run-verified " << std::quoted(record.value("verified", Json(nullptr)).dump()) << "\n";
      out << "run-container " << fs::is_regular_file(folder / record.value("container", std::string("none"))) << "\n";
      out << "run-logged " << logs.count(spdlog::level::err, "[BACKUP] could not append to the ledger: ") << "\n";
      logs.clear();
      block();
      const Json failed = run_stub(folder, "exit 0");
      out << "child-error " << std::quoted(failed.value("error", Json(nullptr)).dump()) << "\n";
      out << "child-logged " << logs.count(spdlog::level::err, "[BACKUP] could not append to the ledger: ") << "\n";
      std::size_t rows = 0;
      try {
        rows = read_ledger(folder).size();
      } catch (const LedgerUnreadable&) {
      }
      out << "rows " << rows << "\n";
      return 0;
    });
    // The full disk comes last: the other ways stand checked when it skips.
    if (child.status == 77) GTEST_SKIP() << "this machine allows no file system of a test's own";
    ASSERT_EQ(child.status, 0);
    ASSERT_FALSE(child.seen.contains("error")) << child.seen.at("error");
    EXPECT_EQ(child.seen.at("run-ok"), "true");
    EXPECT_EQ(child.seen.at("run-verified"), "true");
    EXPECT_EQ(child.seen.at("run-container"), "1");
    EXPECT_EQ(child.seen.at("run-logged"), "1");
    EXPECT_EQ(child.seen.at("child-error"), "\"backup subprocess exited 0 with no result record: \"");
    EXPECT_EQ(child.seen.at("child-logged"), "1");
    EXPECT_EQ(child.seen.at("rows"), "0");
  }
}

TEST_F(ScheduleTest, StallVerdicts) {
  LogCapture logs;
  const base::Timestamp now = at(14, 12);
  Json v = backup_status(dir_ / "missing", STALE_AFTER_HOURS, now);
  EXPECT_EQ(v["stalled"], true);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(v["reason"], "no successful backup has ever been recorded");
  EXPECT_EQ(v["runs_recorded"], 0);
  EXPECT_TRUE(v["in_progress"].is_null());
  EXPECT_EQ(logs.count("*** [BACKUP STALL] no successful backup has ever been recorded. This store has no verified recovery point."), 1u);

  // Exactly the limit is not stalled; a time without offset reads as UTC.
  append_ledger(dest(), good_run(dest(), "2026-12-12T06:00:00+00:00", "orvel-memories-20261212T060000Z.orvelbak"));
  v = backup_status(dest(), STALE_AFTER_HOURS, now);
  EXPECT_EQ(v["stalled"], false);
  EXPECT_EQ(v["reason"], "last success 54.0h ago");
  append_ledger(dest(), good_run(dest(), "2026-12-14T10:00:00", "orvel-memories-20261214T100000Z.orvelbak"));
  v = backup_status(dest(), STALE_AFTER_HOURS, now);
  EXPECT_EQ(v["last_success_at"], "2026-12-14T10:00:00+00:00");
  EXPECT_EQ(v["last_success_age_hours"], 2.0);
  v = backup_status(dest(), 1.5, now);
  EXPECT_EQ(v["reason"], "last success 2.0h ago, limit 1.5h");

  // 250 rows with the only success the oldest: all FAILED among 200.
  const fs::path many = dir_ / "many";
  fs::create_directories(many);
  append_ledger(many, good_run(many, "2026-12-14T10:00:00+00:00", "orvel-memories-20261214T100000Z.orvelbak"));
  for (int i = 0; i < 249; ++i) append_ledger(many, row(false, "2026-12-14T11:00:00+00:00"));
  v = backup_status(many, STALE_AFTER_HOURS, now);
  EXPECT_EQ(v["stalled"], true);
  EXPECT_EQ(v["reason"], "the last 200 recorded run(s) all FAILED");
  EXPECT_EQ(v["runs_recorded"], 200);

  // A ledger that is a folder: unknown, containers still counted.
  const fs::path odd = dir_ / "odd";
  fs::create_directories(odd / std::string(LEDGER_NAME));
  platform::write_file_atomic(odd / "orvel-memories-20260101T000000Z.orvelbak", "12345");
  platform::write_file_atomic(odd / "orvel-memories-20260102T000000Z.orvelbak", "123");
  v = backup_status(odd, STALE_AFTER_HOURS, now);
  EXPECT_TRUE(v["stalled"].is_null());
  EXPECT_EQ(v["reason"].get<std::string>().rfind("ledger unreadable: ", 0), 0u);
  EXPECT_TRUE(v["runs_recorded"].is_null());
  EXPECT_EQ(v["container_count"], 2);
  EXPECT_EQ(v["newest_container"], "orvel-memories-20260102T000000Z.orvelbak");
  EXPECT_EQ(v["total_bytes"], 8);
}

// A successful run counts only while its container is in the folder: with
// its container gone it is no good backup, for the verdict and for the
// schedule alike, and the ledger is only read.
TEST_F(ScheduleTest, ASuccessWhoseContainerIsGoneIsNoGoodBackup) {
  FakeClock clock(at(14, 12));
  const std::string older = "orvel-memories-20261213T120000Z.orvelbak";
  const std::string newer = "orvel-memories-20261214T110000Z.orvelbak";
  append_ledger(dest(), good_run(dest(), "2026-12-13T12:00:00+00:00", older));
  append_ledger(dest(), row(false, "2026-12-13T18:00:00+00:00"));
  append_ledger(dest(), good_run(dest(), "2026-12-14T11:00:00+00:00", newer));
  // Newer successes that point at no container of the folder: one names
  // none, one a container outside it.
  append_ledger(dest(), row(true, "2026-12-14T11:30:00+00:00"));
  platform::write_file_atomic(dir_ / "stray.orvelbak", "sealed");
  Json outside = row(true, "2026-12-14T11:40:00+00:00");
  outside["container"] = "../stray.orvelbak";
  append_ledger(dest(), outside);
  const std::string ledger = platform::read_file(_ledger_path(dest()));

  int launches = 0;
  const BackupScheduler::Hooks hooks = counting_launches(clock, launches);
  SchedulerSettings settings;
  settings.interval_hours = 12.0;
  BackupScheduler scheduler("s.db", dest(), settings, hooks);

  struct Case {
    std::string name;
    std::vector<std::string> gone;
    Json stalled;
    std::string reason;
    Json last_success_at;
    bool launched;  // every 12 hours
  };
  const std::vector<Case> cases = {
      {"all containers there", {}, false, "last success 1.0h ago", "2026-12-14T11:00:00+00:00", false},
      {"the newest container gone", {newer}, false, "last success 24.0h ago", "2026-12-13T12:00:00+00:00", true},
      {"every container gone",
       {newer, older},
       true,
       "the last 5 recorded run(s) left no container in the folder (4 succeeded; their containers are gone or no "
       "longer the size they were written)",
       nullptr,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : c.gone) fs::remove(dest() / name);
    LogCapture logs;
    const Json v = backup_status(dest(), STALE_AFTER_HOURS, clock.now());
    EXPECT_EQ(v["stalled"], c.stalled);
    EXPECT_EQ(v["reason"], c.reason);
    EXPECT_EQ(v["last_success_at"], c.last_success_at);
    EXPECT_EQ(v["runs_recorded"], 5);
    EXPECT_EQ(logs.count("This store has no verified recovery point."), c.stalled == true ? 1u : 0u);
    const int before = launches;
    EXPECT_EQ(scheduler.run_once()["started"], c.launched);
    EXPECT_EQ(launches - before, c.launched ? 1 : 0);
    EXPECT_EQ(platform::read_file(_ledger_path(dest())), ledger);
  }
}

// A recorded backup counts while its container is in the folder at the size
// the run wrote it: emptied in place or cut short, it is no good backup for
// the verdict or for the schedule, and the ledger is only read. A row that
// records no size (the older one here) asks for its container alone.
TEST_F(ScheduleTest, ABackupCountsWhileItsContainerKeepsTheSizeItWasWritten) {
  const fs::path db = store_of(4);
  const std::string older = "orvel-memories-20261213T110000Z.orvelbak";
  append_ledger(dest(), good_run(dest(), "2026-12-13T11:00:00+00:00", older));
  FakeClock clock(at(14, 11));
  RunOptions options = cheap_run();
  options.clock = &clock;
  const Json written = run_backup_inline(db, dest(), options);
  ASSERT_EQ(written["ok"], true) << written.dump();
  const fs::path container = dest() / written["container"].get<std::string>();
  const std::string sealed = platform::read_file(container);
  ASSERT_EQ(written["bytes"], sealed.size());
  const std::string ledger = platform::read_file(_ledger_path(dest()));
  clock.advance(3600.0);

  int launches = 0;
  const BackupScheduler::Hooks hooks = counting_launches(clock, launches);
  SchedulerSettings settings;
  settings.interval_hours = 12.0;
  BackupScheduler scheduler(db.string(), dest(), settings, hooks);

  const std::uintmax_t whole = sealed.size();
  const std::string none_left =
      "the last 2 recorded run(s) left no container in the folder (2 succeeded; their containers are gone or no "
      "longer the size they were written)";
  struct Case {
    std::string name;
    std::uintmax_t size;  // of the run's container, cut in place
    std::optional<std::uintmax_t> older_size;  // none: gone
    Json stalled;
    std::string reason;
    bool launched;  // every 12 hours
  };
  const std::vector<Case> cases = {
      {"as it was written", whole, 6, false, "last success 1.0h ago", false},
      {"emptied", 0, 6, false, "last success 25.0h ago", true},
      {"cut short", whole / 2, 6, false, "last success 25.0h ago", true},
      {"emptied, the older one gone", 0, std::nullopt, true, none_left, true},
      {"cut short, the older one gone", whole - 1, std::nullopt, true, none_left, true},
      {"emptied, the older one too", 0, 0, false, "last success 25.0h ago", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::write_file_atomic(container, sealed);
    fs::resize_file(container, c.size);
    fs::remove(dest() / older);
    if (c.older_size) {
      platform::write_file_atomic(dest() / older, "sealed");
      fs::resize_file(dest() / older, *c.older_size);
    }
    const Json v = backup_status(dest(), STALE_AFTER_HOURS, clock.now());
    EXPECT_EQ(v["stalled"], c.stalled);
    EXPECT_EQ(v["reason"], c.reason);
    EXPECT_EQ(v["container_count"], c.older_size ? 2 : 1);  // the folder's files, kept or not
    const int before = launches;
    EXPECT_EQ(scheduler.run_once()["started"], c.launched);
    EXPECT_EQ(launches - before, c.launched ? 1 : 0);
    EXPECT_EQ(platform::read_file(_ledger_path(dest())), ledger);
  }
}

// A run in progress shows by the snapshot it holds beside the store, however
// old; a snapshot nobody holds is what a killed backup left, however young,
// and it is reported only when no backup holds one.
TEST_F(ScheduleTest, RunSnapshotsInProgressAbandonedOrLocked) {
  const base::Timestamp now = at(14, 12);
  const fs::path db = store_of(1);
  const fs::path older = db.parent_path() / ".orvel_memory.db.backup-20261214T113000Z-4242-0123abcd.snapshot";
  const fs::path newer = db.parent_path() / ".orvel_memory.db.backup-20261214T115000Z-4243-89abcdef.snapshot";
  EXPECT_TRUE(backup_status(dest(), db, STALE_AFTER_HOURS, now)["in_progress"].is_null());
  struct Case {
    const char* name;
    double older_age;          // none there when negative infinity
    bool older_held;
    double newer_age;
    bool newer_held;
    std::string shown;         // the snapshot reported
    double age;
    bool abandoned;
  };
  const double none = -std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"a young leftover", none, false, 5.0, false, newer.filename().string(), 5.0, true},
      {"a leftover modified in the future", none, false, -30.0, false, newer.filename().string(), 0.0, true},
      {"an old snapshot still held", none, false, 2000.0, true, newer.filename().string(), 2000.0, false},
      {"a held snapshot behind a newer leftover", 4000.0, true, 5.0, false, older.filename().string(), 4000.0, false},
      {"two leftovers: the newer", 4000.0, false, 1800.5, false, newer.filename().string(), 1800.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(older);
    if (c.older_age != none) touch(older, now.plus_seconds(-c.older_age));
    touch(newer, now.plus_seconds(-c.newer_age));
    std::optional<platform::FileLock> older_lock, newer_lock;
    if (c.older_held) older_lock = platform::FileLock::try_acquire(older.string() + ".lock");
    if (c.newer_held) newer_lock = platform::FileLock::try_acquire(newer.string() + ".lock");
    const Json v = backup_status(dest(), db, STALE_AFTER_HOURS, now);
    EXPECT_EQ(v["in_progress"]["snapshot"], c.shown);
    EXPECT_EQ(v["in_progress"]["age_seconds"], c.age);
    EXPECT_EQ(v["in_progress"]["likely_abandoned"], c.abandoned);
    // `orvel backup --status` says a backup is running only for a held one.
    const auto shown = cli::testing::capture([&] { return cli::_print_backup_status(dest(), db); });
    EXPECT_EQ(shown.out.find("     A backup is running now (") != std::string::npos, !c.abandoned) << shown.out;
    // The backup folder holds no snapshot, and a reading without the store
    // sees none.
    EXPECT_TRUE(backup_status(dest(), STALE_AFTER_HOURS, now)["in_progress"].is_null());
  }
}

// A snapshot that a killed run left (the folder's run lock names it) is
// recorded once as an abandoned run and removed, at once; one its backup
// still holds is spared, and so is one that no run of this folder left (a
// killed `orvel backup --out`): no row, and it stays for the next backup's
// snapshot step to remove.
TEST_F(ScheduleTest, ReapRecordsARunsAbandonedSnapshotOnceAndSparesOthers) {
  FakeClock clock(at(14, 12));
  const fs::path db = store_of(1);
  const fs::path snap = db.parent_path() / ".orvel_memory.db.backup-20261214T115900Z-4242-0123abcd.snapshot";
  const fs::path run_lock = dest() / std::string(RUN_LOCK_NAME);
  touch(snap, clock.now().plus_seconds(-60.0));
  platform::write_file_atomic(snap.string() + "-wal", "its log");
  struct Spared {
    const char* name;
    bool held;
    std::optional<std::string> note;  // what the run lock names; none: no run took the folder
  };
  for (const Spared& c : {Spared{"held by its backup", true, snap.filename().string() + "\n"},
                         Spared{"no run took the folder", false, std::nullopt},
                         Spared{"the last run took another", false,
                                ".orvel_memory.db.backup-20261214T100000Z-77-00000000.snapshot\n"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(run_lock);
    if (c.note) platform::write_file_atomic(run_lock, *c.note);
    std::optional<platform::FileLock> lock;
    if (c.held) lock = platform::FileLock::try_acquire(snap.string() + ".lock");
    LogCapture logs;
    EXPECT_FALSE(reap_abandoned_run(dest(), db, clock));
    EXPECT_TRUE(fs::exists(snap));
    EXPECT_TRUE(read_ledger(dest()).empty());
    EXPECT_EQ(logs.count("[BACKUP STALL]"), 0u) << logs.text();
  }
  platform::write_file_atomic(run_lock, snap.filename().string() + "\n");
  LogCapture logs;
  const auto reaped = reap_abandoned_run(dest(), db, clock);
  ASSERT_TRUE(reaped);
  EXPECT_EQ((*reaped)["label"], "abandoned");
  EXPECT_EQ((*reaped)["snapshot_removed"], true);
  EXPECT_EQ((*reaped)["error"].get<std::string>(),
            "a backup run was ABANDONED: snapshot " + snap.filename().string() +
                " was left behind 60.0s ago with no container and no record. The run was killed (a host restart "
                "is the common cause) rather than failing");
  EXPECT_EQ(logs.count(spdlog::level::warn, "*** [BACKUP STALL] a backup run was ABANDONED"), 1u);
  std::vector<fs::path> beside;
  for (const auto& entry : fs::directory_iterator(db.parent_path())) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<fs::path>{"orvel_memory.db"});
  EXPECT_EQ(read_ledger(dest()).size(), 1u);
  EXPECT_FALSE(reap_abandoned_run(dest(), db, clock));
}

TEST_F(ScheduleTest, PruneKeepsTheNewest) {
  for (int i = 1; i <= 9; ++i)
    platform::write_file_atomic(dest() / ("orvel-memories-2026010" + std::to_string(i) + "T000000Z.orvelbak"), "c");
  platform::write_file_atomic(dest() / "notes.txt", "keep me");
  EXPECT_EQ(prune(dest(), 7), (std::vector<std::string>{"orvel-memories-20260101T000000Z.orvelbak",
                                                         "orvel-memories-20260102T000000Z.orvelbak"}));
  EXPECT_TRUE(prune(dest(), 7).empty());
  EXPECT_EQ(prune(dest(), 0).size(), 6u);
  EXPECT_TRUE(prune(dest(), -3).empty());
  EXPECT_TRUE(fs::exists(dest() / "orvel-memories-20260109T000000Z.orvelbak"));
  EXPECT_TRUE(fs::exists(dest() / "notes.txt"));
  EXPECT_TRUE(prune(dir_ / "none", 1).empty());
}

// A run never prunes the container it has just written, also when a file of
// the user's sorts after it: with keep 1 beside "zz-mine.orvelbak" both stay,
// and the run stays the last good backup. The others are chosen as before,
// by name whatever their prefix, so an older container of the run's own
// prefix goes.
TEST_F(ScheduleTest, ARunKeepsTheContainerItWrote) {
  const fs::path db = store_of(3);
  RunOptions options = cheap_run();
  options.keep = 1;
  options.label = "scheduled";
  FakeClock clock(at(15, 18, 40, 5));
  options.clock = &clock;
  const std::string mine = "zz-mine.orvelbak";
  const std::string older = "orvel-memories-20261214T184005Z.orvelbak";
  platform::write_file_atomic(dest() / mine, "the user's own");

  const Json first = run_backup_inline(db, dest(), options);
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["container"], "orvel-memories-20261215T184005Z.orvelbak");
  EXPECT_EQ(first["pruned"], Json::array());
  EXPECT_TRUE(fs::exists(dest() / first["container"].get<std::string>()));
  EXPECT_EQ(platform::read_file(dest() / mine), "the user's own");
  Json v = backup_status(dest(), STALE_AFTER_HOURS, clock.now());
  EXPECT_EQ(v["stalled"], false);
  EXPECT_EQ(v["last_success_at"], "2026-12-15T18:40:05+00:00");

  // An older container is a candidate as before; the run's own is not.
  platform::write_file_atomic(dest() / older, "an older run's");
  clock.advance(60);
  const Json second = run_backup_inline(db, dest(), options);
  EXPECT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["pruned"], Json::array({older, first["container"]}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dest()))
    if (entry.path().extension() == ".orvelbak") left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{second["container"].get<std::string>(), mine}));
  v = backup_status(dest(), STALE_AFTER_HOURS, clock.now());
  EXPECT_EQ(v["last_success_at"], "2026-12-15T18:41:05+00:00");

  // Pruning alone: the spared name is left out of the candidates, nothing else.
  EXPECT_TRUE(prune(dest(), 1, second["container"].get<std::string>()).empty());
  EXPECT_EQ(prune(dest(), 1), (std::vector<std::string>{second["container"].get<std::string>()}));
  EXPECT_TRUE(fs::exists(dest() / mine));
}

TEST_F(ScheduleTest, RunsRecordSuccessAndFailure) {
  const fs::path db = store_of(6);
  RunOptions options = cheap_run();
  options.keep = 2;
  options.label = "manual";
  FakeClock clock(at(15, 18, 40, 5));
  options.clock = &clock;
  platform::write_file_atomic(dest() / "orvel-memories-20260101T000000Z.orvelbak", "old");
  platform::write_file_atomic(dest() / "orvel-memories-20260102T000000Z.orvelbak", "old");
  const Json ok = run_backup_inline(db, dest(), options);
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["container"], "orvel-memories-20261215T184005Z.orvelbak");
  EXPECT_EQ(ok["verified"], true);
  EXPECT_EQ(ok["node_count"], 6);
  EXPECT_EQ(ok["records_read"], 13);
  EXPECT_EQ(ok["pruned"], Json::array({"orvel-memories-20260101T000000Z.orvelbak"}));
  EXPECT_TRUE(ok["snapshot"].contains("pages"));
  EXPECT_FALSE(ok.contains("error"));
  EXPECT_EQ(base::dumps_canonical(read_ledger(dest())[0]), base::dumps_canonical(ok));
  for (const auto& entry : fs::directory_iterator(dest()))
    EXPECT_EQ(entry.path().filename().string().rfind(".snapshot-", 0), std::string::npos);

  // No passphrase: refused before any snapshot. A missing store: the
  // snapshot's error. Neither leaves a container or a snapshot.
  clock.advance(10);
  options.passphrase_resolver = [] { return std::string(); };
  const Json none = run_backup_inline(db, dest(), options);
  EXPECT_EQ(none["error"],
            "RuntimeError: no storage passphrase is configured, so the container could not be encrypted; there is no "
            "unencrypted backup by design");
  EXPECT_FALSE(none.contains("snapshot"));
  EXPECT_FALSE(none.contains("container_removed"));
  clock.advance(10);
  options.passphrase_resolver = [] { return std::string("p"); };
  const Json missing = run_backup_inline(dir_ / "nowhere.db", dest(), options);
  EXPECT_EQ(missing["error"], "FileNotFoundError: store not found: " + (dir_ / "nowhere.db").string());
  EXPECT_EQ(read_ledger(dest()).size(), 3u);
  std::size_t containers = 0;
  for (const auto& entry : fs::directory_iterator(dest())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".snapshot-", 0), std::string::npos);
    containers += entry.path().extension() == ".orvelbak";
  }
  EXPECT_EQ(containers, 2u);
  // A second run while one holds the folder's lock is refused.
  clock.advance(10);
  const auto lock = platform::FileLock::try_acquire(dest() / std::string(RUN_LOCK_NAME));
  EXPECT_EQ(run_backup_inline(db, dest(), options)["ok"], false);
}

// Two runs that start in the same second share their container's name. A
// run that fails before it has made a file leaves the file of that name
// alone: the live run's container, or an earlier run's container, also when
// the failure is the writer's own (the writer replaces the name only once it
// has the whole container). The live run's snapshot, beside the store and
// held, stays whatever the other run does.
TEST_F(ScheduleTest, ARunRemovesOnlyTheFilesItMade) {
  const fs::path db = store_of(3);
  FakeClock clock(at(16, 7, 30, 1));
  const fs::path container = dest() / "orvel-memories-20261216T073001Z.orvelbak";
  const fs::path snapshot = db.parent_path() / ".orvel_memory.db.backup-20261216T073001Z-4242-0123abcd.snapshot";
  const auto held = platform::FileLock::try_acquire(snapshot.string() + ".lock");
  struct Case {
    std::string name;
    bool locked;          // another run holds the folder
    std::string passphrase;
    std::string error;  // the start of the run's error
    std::int64_t kdf_memory = 256;  // 1 KiB is below Argon2's minimum: the writer fails
  };
  const std::vector<Case> cases = {
      {"refused by the lock", true, "p", "RuntimeError: another backup run is still working in " + dest().string()},
      {"no passphrase", false, "",
       "RuntimeError: no storage passphrase is configured, so the container could not be encrypted; there is no "
       "unencrypted backup by design"},
      {"the writer fails", false, "p", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::write_file_atomic(container, "the live run's container");
    platform::write_file_atomic(snapshot, "the live run's snapshot");
    platform::write_file_atomic(fs::path(snapshot.string() + "-wal"), "its log");
    std::optional<platform::FileLock> live;
    if (c.locked) live = platform::FileLock::try_acquire(dest() / std::string(RUN_LOCK_NAME));
    RunOptions options;
    options.write = cheap_write();
    options.write.kdf_params = testing::cheap_kdf(c.kdf_memory);
    options.clock = &clock;
    options.passphrase_resolver = [&c] { return c.passphrase; };
    const Json r = run_backup_inline(db, dest(), options);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u) << r.dump();
    EXPECT_FALSE(r.contains("container_removed"));
    EXPECT_EQ(platform::read_file(container), "the live run's container");
    EXPECT_EQ(platform::read_file(snapshot), "the live run's snapshot");
    EXPECT_EQ(platform::read_file(fs::path(snapshot.string() + "-wal")), "its log");
    EXPECT_EQ(read_ledger(dest())[0]["error"], r["error"]);
  }
}

// A clock that alters the run's container the first time it is read after
// the container appears (the run reads it right after the writer returns, so
// the verification meets a damaged file).
class TamperingClock : public FakeClock {
 public:
  TamperingClock(base::Timestamp start, fs::path container) : FakeClock(start), container_(std::move(container)) {}
  double monotonic() const override {
    std::error_code ec;
    if (!tampered_ && fs::exists(container_, ec)) {
      std::string bytes = platform::read_file(container_);
      bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
      platform::write_file_atomic(container_, bytes);
      tampered_ = true;
    }
    return FakeClock::monotonic();
  }

 private:
  fs::path container_;
  mutable bool tampered_ = false;
};

TEST_F(ScheduleTest, RunFailuresAreRecordedAndLeaveNoUnverifiedContainer) {
  const fs::path db = store_of(4);
  RunOptions options = cheap_run();
  const auto no_snapshot_left = [this] {
    for (const auto& entry : fs::directory_iterator(dest()))
      EXPECT_EQ(entry.path().filename().string().rfind(".snapshot-", 0), std::string::npos) << entry.path();
  };

  // The container is written, then fails its verification: it is removed.
  {
    TamperingClock clock(at(15, 9), dest() / "orvel-memories-20261215T090000Z.orvelbak");
    options.clock = &clock;
    LogCapture logs;
    const Json r = run_backup_inline(db, dest(), options);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind("BackupError: backup payload could not be read (truncated or altered): ", 0), 0u) << r.dump();
    EXPECT_EQ(r["container_removed"], true);
    EXPECT_TRUE(r.contains("snapshot") && r.contains("write_seconds") && r.contains("bytes"));
    EXPECT_FALSE(r.contains("verified"));
    EXPECT_FALSE(r.contains("pruned"));
    EXPECT_FALSE(fs::exists(dest() / "orvel-memories-20261215T090000Z.orvelbak"));
    EXPECT_EQ(logs.count(spdlog::level::err, "[BACKUP] run FAILED: BackupError: "), 1u) << logs.text();
    no_snapshot_left();
  }
  // Something at the container's path that cannot be replaced: the run
  // fails and leaves it alone, since it is not this run's container.
  {
    FakeClock clock(at(15, 10));
    options.clock = &clock;
    const fs::path blocker = dest() / "orvel-memories-20261215T100000Z.orvelbak";
    fs::create_directories(blocker / "inside");
    LogCapture logs;
    const Json r = run_backup_inline(db, dest(), options);
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(r.contains("container_removed")) << r.dump();
    EXPECT_FALSE(r.contains("write_seconds"));
    EXPECT_EQ(logs.count(spdlog::level::err, "[BACKUP] an UNVERIFIED container"), 0u) << logs.text();
    EXPECT_TRUE(fs::exists(blocker / "inside"));
    no_snapshot_left();
  }
  // A key source that fails: its own line, then the run's.
  {
    FakeClock clock(at(15, 11));
    options.clock = &clock;
    options.passphrase_resolver = nullptr;
    env_.env.set("ORVEL_STORAGE_KEY_SOURCE", "command");
    LogCapture logs;
    const Json r = run_backup_inline(db, dest(), options);
    EXPECT_EQ(r["error"].get<std::string>().rfind("StorageEncryptionError: ", 0), 0u) << r.dump();
    EXPECT_FALSE(r.contains("snapshot"));
    const auto records = logs.records();
    std::vector<std::string> errors;
    for (const auto& rec : records)
      if (rec.level == spdlog::level::err) errors.push_back(rec.message);
    ASSERT_EQ(errors.size(), 2u) << logs.text();
    EXPECT_EQ(errors[0].rfind("[BACKUP] the configured key source failed: ", 0), 0u);
    EXPECT_EQ(errors[1].rfind("[BACKUP] run FAILED: StorageEncryptionError: ", 0), 0u);
  }
  // Every failure is one ledger row; the stall verdict counts none of them.
  EXPECT_EQ(read_ledger(dest()).size(), 3u);
  EXPECT_EQ(backup_status(dest(), STALE_AFTER_HOURS, at(15, 12))["stalled"], true);
}

// A failure after the writer's rename (its folder sync, its size read)
// meets a name that already holds this run's new container: the run removes
// it, or says loudly that an unverified container is left on disk.
TEST_F(ScheduleTest, AFailureAfterTheRenameRemovesTheNewContainer) {
  const fs::path db = store_of(3);
  struct Case {
    const char* name;
    int minute;
    bool removable;
  };
  const Case cases[] = {
      {"the folder sync fails", 1, true},
      {"the container cannot be removed either", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(at(17, 8, c.minute));
    const std::string stamp = _stamp(clock.now());
    const fs::path container = dest() / ("orvel-memories-" + stamp + ".orvelbak");
    // An earlier container of the same name: the rename replaces it, so what
    // stands there afterwards is this run's.
    platform::write_file_atomic(container, "an earlier container");
    RunOptions options = cheap_run();
    options.clock = &clock;
    bool replaced = false;
    options.write.replaced = [&] {
      replaced = true;
      EXPECT_EQ(platform::read_file(container).rfind(std::string(MAGIC), 0), 0u);
      if (!c.removable) {
        // Something the run cannot unlink now stands at the name.
        fs::remove(container);
        fs::create_directories(container / "held");
      }
      throw platform::FileError("cannot sync folder " + dest().string() + ": Input/output error", EIO);
    };
    LogCapture logs;
    const Json r = run_backup_inline(db, dest(), options);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("cannot sync folder"), std::string::npos) << r.dump();
    EXPECT_FALSE(r.contains("verified")) << r.dump();
    EXPECT_EQ(logs.count(spdlog::level::err, "[BACKUP] run FAILED: "), 1u) << logs.text();
    const std::string unverified = "[BACKUP] an UNVERIFIED container is on disk at " + container.string() +
                                   " and could not be removed -- do not trust it";
    if (c.removable) {
      EXPECT_EQ(r["container_removed"], true) << r.dump();
      EXPECT_FALSE(fs::exists(container));
      EXPECT_EQ(logs.count(spdlog::level::err, "UNVERIFIED"), 0u) << logs.text();
    } else {
      EXPECT_FALSE(r.contains("container_removed")) << r.dump();
      EXPECT_TRUE(fs::exists(container / "held"));
      EXPECT_EQ(logs.count(spdlog::level::err, unverified), 1u) << logs.text();
      fs::remove_all(container);
    }
    EXPECT_EQ(read_ledger(dest())[0]["error"], r["error"]);
    EXPECT_FALSE(fs::exists(dest() / (".snapshot-" + stamp + ".db")));
  }
}

TEST_F(ScheduleTest, OneShotEntry) {
  const auto entry = [](const std::vector<std::string>& args) {
    return cli::testing::capture([&] { return backup::main(args); });
  };
  const std::string folder = dest().string();
  // Usage errors: exit 2, nothing on standard output.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--dest", folder, "--status-only"},
                                                                {"--db", "s.db", "--dest", folder, "--keep", "3.5"},
                                                                {"--db", "s.db", "--dest", folder, "--bogus"},
                                                                {"--db"}}) {
    const auto r = entry(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: "), std::string::npos);
  }
  // The verdict alone: never a success, then a recent one, then a ledger
  // that cannot be read.
  auto r = entry({"--db", "unused.db", "--dest", folder, "--status-only"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(base::loads(r.out)["stalled"], true);
  append_ledger(dest(), good_run(dest(), base::format_iso(base::system_clock().now().plus_seconds(-10 * 3600.0)),
                                 "orvel-memories-20260101T000000Z.orvelbak"));
  r = entry({"--db", "unused.db", "--dest", folder, "--status-only"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(base::loads(r.out)["stalled"], false);
  EXPECT_EQ(r.out.rfind("{\"container_count\": 1, \"in_progress\": null, ", 0), 0u) << r.out;
  const fs::path odd = dir_ / "odd";
  fs::create_directories(odd / std::string(LEDGER_NAME));
  r = entry({"--db", "unused.db", "--dest", odd.string(), "--status-only"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(base::loads(r.out)["stalled"].is_null());

  // A run, chosen the way the programs choose the entry: the label defaults
  // to "manual", and with --json the last line is the record.
  const fs::path db = store_of(3);
  env_.env.set("ORVEL_STORAGE_PASSWORD", "p");
  std::vector<std::string> words = {"orvel-server", "--run-entry", "orvel.backup_schedule", "--db", db.string(),
                                    "--dest", folder, "--json"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  std::optional<int> code;
  r = cli::testing::capture([&] {
    code = run_entry_if_selected(static_cast<int>(argv.size()), argv.data());
    return code.value_or(-1);
  });
  ASSERT_EQ(r.code, 0) << r.err;
  const Json record = base::loads(cli::testing::lines_of(r.out).back());
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["label"], "manual");
  EXPECT_EQ(read_ledger(dest())[0]["label"], "manual");
  // Other arguments are not the entry's.
  EXPECT_FALSE(run_entry_if_selected(2, argv.data()));
}

// A stub child: a shell script standing in for the backup program.
TEST_F(ScheduleTest, WaitedChildrenAndTheirRecords) {
  EXPECT_EQ(run_stub(dest(), "echo '{\"ok\": true}'; echo 'a log line'")["ok"], true);
  EXPECT_EQ(run_stub(dest(), "echo '{\"ok\": true, \"n\": 1}'; echo '{bad'")["n"], 1);
  EXPECT_EQ(run_stub(dest(), "echo '{\"n\": 1}'; echo '{\"n\": 2}'")["n"], 2);
  EXPECT_TRUE(read_ledger(dest()).empty());
  const Json silent = run_stub(dest(), "exit 0");
  EXPECT_EQ(silent["error"], "backup subprocess exited 0 with no result record: ");
  const Json noisy = run_stub(dest(), "printf 'x%.0s' $(seq 600) >&2; printf 'y%.0s' $(seq 400) >&2; exit 3");
  EXPECT_EQ(noisy["error"], "backup subprocess exited 3 with no result record: " + std::string(400, 'y'));
  const Json slow = run_stub(dest(), "sleep 5", 0.2);
  EXPECT_EQ(slow["error"], "backup subprocess exceeded 0s and was killed");
  EXPECT_EQ(read_ledger(dest()).size(), 3u);
  SubprocessOptions missing;
  missing.command = {(dir_ / "no-such-program").string()};
  EXPECT_EQ(run_backup_subprocess("s", dest(), missing)["error"].get<std::string>().rfind(
                "could not spawn the backup subprocess: ", 0),
            0u);

  DetachedOptions detached;
  detached.command = {(dir_ / "no-such-program").string()};
  const Json failed = run_backup_detached("s", dest(), detached);
  EXPECT_EQ(failed["started"], false);
  EXPECT_TRUE(failed["pid"].is_null());
  detached.command = {"/bin/sh", "-c", "exit 0"};
  const Json started = run_backup_detached("s", dest(), detached);
  EXPECT_EQ(started["started"], true);
  EXPECT_GT(started["pid"].get<int>(), 0);
}

TEST_F(ScheduleTest, ChildCommandForms) {
  const auto stand_alone = child_command("s.db", "b", 3, "", "other.entry", std::string("/opt/orvel-server"));
  EXPECT_EQ(stand_alone, (std::vector<std::string>{"/opt/orvel-server", "--run-entry", "other.entry", "--db", "s.db",
                                                   "--dest", "b", "--keep", "3", "--label", "", "--json"}));
  // The PATH search skips empty and relative entries.
  orvel::testing::TempDir bin;
  platform::write_file_atomic(bin / "orvel", "#!/bin/sh\n");
  fs::permissions(bin / "orvel", fs::perms::owner_all);
  orvel::testing::EnvScope path{{"PATH", ":.:relative:" + bin.path().string()}};
  EXPECT_EQ(platform::find_on_path("orvel"), bin / "orvel");
}

TEST_F(ScheduleTest, SchedulerPassesFollowTheVerdict) {
  FakeClock clock(at(14, 12));
  Json verdict;
  int launches = 0;
  Json launch_result;
  BackupScheduler::Hooks hooks;
  hooks.clock = &clock;
  hooks.reap = [](const fs::path&) { return std::optional<Json>(); };
  hooks.status = [&](const fs::path&, double limit) {
    EXPECT_EQ(limit, 6.0 + DEFAULT_CHECK_SECONDS / 3600.0);  // a stall once overdue by more than one check
    return StallReading{verdict, ""};
  };
  hooks.launch = [&](const fs::path&, const fs::path&, long long keep, const std::string& label, int) {
    EXPECT_EQ(keep, 3);
    EXPECT_EQ(label, "scheduled");
    ++launches;
    return launch_result;
  };
  SchedulerSettings settings;
  settings.interval_hours = 6.0;
  settings.keep = 3;
  BackupScheduler scheduler("s.db", dest(), settings, hooks);
  const auto make = [](Json stalled, Json in_progress) {
    Json v = Json::object();
    v["stalled"] = stalled;
    v["reason"] = "why";
    v["in_progress"] = in_progress;
    return v;
  };
  verdict = make(true, {{"snapshot", "s"}, {"age_seconds", 42.4}, {"likely_abandoned", false}});
  EXPECT_EQ(scheduler.run_once()["reason"], "a backup is already running (started 42s ago)");
  verdict = make(false, nullptr);
  EXPECT_EQ(scheduler.run_once()["started"], false);
  EXPECT_EQ(launches, 0);
  launch_result = {{"started", true}, {"pid", 77}, {"error", nullptr}};
  verdict = make(nullptr, {{"snapshot", "s"}, {"age_seconds", 4000.0}, {"likely_abandoned", true}});
  const Json launched = scheduler.run_once();
  EXPECT_EQ(launched["pid"], 77);
  launch_result = {{"started", false}, {"pid", nullptr}, {"error", "no program"}};
  verdict = make(true, nullptr);
  EXPECT_EQ(scheduler.run_once()["reason"], "could not start the scheduled backup: no program");
  const auto rows = read_ledger(dest());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["label"], "scheduled");
  EXPECT_EQ(scheduler.passes.load(), 4);

  // Stopped before its first pass, the thread runs none; it starts again.
  settings.first_check_seconds = 30.0;
  BackupScheduler idle("s.db", dest(), settings, hooks);
  idle.start();
  idle.start();
  idle.stop();
  idle.start();
  idle.stop();
  EXPECT_EQ(idle.passes.load(), 0);
}

// A pass that finds the newest backup just past the interval launches the
// next one without a stall line; one that finds it older than the interval
// by more than a check, or finds only failed runs, says it loudly as well.
// The status displays keep their own limit.
TEST_F(ScheduleTest, AMerelyDueBackupIsLaunchedWithoutAStallLine) {
  FakeClock clock(at(14, 12));
  append_ledger(dest(), good_run(dest(), "2026-12-14T12:00:00+00:00", "orvel-memories-20261214T120000Z.orvelbak"));
  int launches = 0;
  const BackupScheduler::Hooks hooks = counting_launches(clock, launches);
  SchedulerSettings settings;
  settings.interval_hours = 1.0;
  settings.check_seconds = 60.0;
  BackupScheduler scheduler((dir_ / "db" / "orvel_memory.db").string(), dest(), settings, hooks);
  struct Case {
    const char* name;
    double age_seconds;  // of the newest good backup
    bool launched;
    bool stall_line;
  };
  for (const Case c : {Case{"recent", 1800.0, false, false}, Case{"at the interval", 3600.0, false, false},
                       Case{"merely due", 3605.0, true, false}, Case{"due by a whole check", 3660.0, true, false},
                       Case{"overdue beyond a check", 3661.0, true, true}, Case{"long overdue", 30 * 3600.0, true, true}}) {
    SCOPED_TRACE(c.name);
    clock.set(at(14, 12).plus_seconds(c.age_seconds));
    LogCapture logs;
    const int before = launches;
    const Json pass = scheduler.run_once();
    EXPECT_EQ(pass["started"], c.launched) << pass.dump();
    EXPECT_EQ(launches - before, c.launched ? 1 : 0);
    EXPECT_EQ(logs.count("*** [BACKUP STALL]"), c.stall_line ? 1u : 0u) << logs.text();
    // `backup --status` and `orvel status` read with their own 54 hours.
    EXPECT_EQ(backup_status(dest(), STALE_AFTER_HOURS, clock.now())["stalled"], c.age_seconds > 54 * 3600.0);
  }
  // Only failed runs since: a stall, said at every pass, and a launch.
  clock.set(at(14, 12).plus_seconds(1800.0));
  append_ledger(dest(), row(false, "2026-12-14T12:20:00+00:00"));
  append_ledger(dest(), row(false, "2026-12-14T12:25:00+00:00"));
  const fs::path failing = dir_ / "failing";
  append_ledger(failing, row(false, "2026-12-14T12:25:00+00:00"));
  BackupScheduler failing_scheduler("s.db", failing, settings, hooks);
  LogCapture logs;
  EXPECT_EQ(failing_scheduler.run_once()["started"], true);
  EXPECT_EQ(logs.count("*** [BACKUP STALL] the last 1 recorded run(s) all FAILED"), 1u) << logs.text();
  // A good backup behind failed ones is still the newest good backup.
  EXPECT_EQ(scheduler.run_once()["started"], false);
}

// The pass looks for a backup under way before it says a stall: a run still
// going at the next check launches nothing and logs no stall line, however
// overdue the newest backup is, while a snapshot nobody holds is no run. A
// store with nothing recorded gets its first backup without a warning; a
// ledger still empty after this scheduler launched one is a stall.
TEST_F(ScheduleTest, TheSchedulerSaysAStallOnlyWhenNoBackupIsUnderWay) {
  const fs::path db = store_of(1);
  FakeClock clock(at(14, 12));
  int launches = 0;
  const BackupScheduler::Hooks hooks = counting_launches(clock, launches);
  SchedulerSettings settings;
  settings.interval_hours = 1.0;
  settings.check_seconds = 60.0;
  BackupScheduler scheduler(db.string(), dest(), settings, hooks);
  const fs::path snap = db.parent_path() / ".orvel_memory.db.backup-20261214T115900Z-4242-0123abcd.snapshot";
  struct Case {
    const char* name;
    bool good_backup;   // a good backup 30 hours old in the ledger
    int snapshot;       // 0 none, 1 held by a running backup, 2 left by a killed one
    bool launched;
    const char* stall;  // the stall line's reason, or none
  };
  const std::vector<Case> cases = {
      {"the first check of a new store", false, 0, true, nullptr},
      {"a run under way at the next", false, 1, false, nullptr},
      {"still nothing recorded after a launch", false, 0, true, "no successful backup has ever been recorded"},
      {"a leftover, nothing recorded", false, 2, true, "no successful backup has ever been recorded"},
      {"overdue, a run under way", true, 1, false, nullptr},
      {"overdue, a leftover", true, 2, true, "the newest verified backup of this store is 30.0 hours old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.good_backup && read_ledger(dest()).empty())
      append_ledger(dest(), good_run(dest(), "2026-12-13T06:00:00+00:00", "orvel-memories-20261213T060000Z.orvelbak"));
    fs::remove(snap);
    if (c.snapshot != 0) touch(snap, clock.now().plus_seconds(-30.0));
    std::optional<platform::FileLock> held;
    if (c.snapshot == 1) held = platform::FileLock::try_acquire(snap.string() + ".lock");
    LogCapture logs;
    const int before = launches;
    const Json pass = scheduler.run_once();
    EXPECT_EQ(pass["started"], c.launched) << pass.dump();
    EXPECT_EQ(launches - before, c.launched ? 1 : 0);
    EXPECT_EQ(logs.count("*** [BACKUP STALL]"), c.stall ? 1u : 0u) << logs.text();
    if (c.stall) {
      EXPECT_EQ(logs.count(std::string("*** [BACKUP STALL] ") + c.stall), 1u) << logs.text();
    }
    // A leftover no run of this folder left is not recorded: the launched
    // backup's snapshot step removes it.
    EXPECT_TRUE(pass["reaped"].is_null());
  }
}

// A run the scheduler launched is under way from its launch until its
// ledger row is written, also where neither its snapshot nor its row shows
// it: a pass at such a moment launches nothing and says no stall, however
// overdue the newest backup is. Once the run has ended, a pass goes on as
// the ledger says.
TEST_F(ScheduleTest, ARunIsUnderWayFromItsLaunchToItsLedgerRow) {
  const fs::path db = store_of(2);
  const base::Clock& clock = base::system_clock();
  append_ledger(dest(), good_run(dest(), base::format_iso(clock.now().plus_seconds(-30 * 3600.0)),
                                 "orvel-memories-20200101T000000Z.orvelbak"));
  SchedulerSettings settings;
  settings.interval_hours = 1.0;
  settings.check_seconds = 60.0;
  // A pass at the moment under test: not started, and no stall line.
  const auto expect_under_way = [](BackupScheduler& scheduler) {
    LogCapture logs;
    const Json pass = scheduler.run_once();
    EXPECT_EQ(pass["started"], false) << pass.dump();
    EXPECT_EQ(pass["reason"], "a backup is already running");
    EXPECT_EQ(logs.count("*** [BACKUP STALL]"), 0u) << logs.text();
  };

  {
    SCOPED_TRACE("between a launch and the run's own lock step");
    // The launched child stands still before its run: the lock it was
    // handed is all that says it is under way.
    std::vector<int> children;
    BackupScheduler::Hooks hooks;
    hooks.clock = &clock;
    hooks.launch = [&](const fs::path& db_path, const fs::path& dest_dir, long long, const std::string&,
                       int run_lock_fd) {
      DetachedOptions options;
      options.command = {"/bin/sleep", "60"};
      options.run_lock_fd = run_lock_fd;
      const Json launched = run_backup_detached(db_path, dest_dir, options);
      if (launched["started"] == true) children.push_back(launched["pid"].get<int>());
      return launched;
    };
    BackupScheduler scheduler(db.string(), dest(), settings, hooks);
    ASSERT_EQ(scheduler.run_once()["started"], true);
    ASSERT_EQ(children.size(), 1u);
    expect_under_way(scheduler);
    expect_under_way(scheduler);
    // It ends without a row: the next pass launches again, and says the stall.
    platform::kill_process(children[0]);
    ASSERT_TRUE(orvel::testing::wait_until(
        [&] { return !platform::FileLock::is_held(dest() / std::string(RUN_LOCK_NAME)); }));
    LogCapture logs;
    EXPECT_EQ(scheduler.run_once()["started"], true);
    EXPECT_EQ(logs.count("*** [BACKUP STALL] the newest verified backup of this store is 30.0 hours old"), 1u)
        << logs.text();
    ASSERT_EQ(children.size(), 2u);
    platform::kill_process(children[1]);
    ASSERT_TRUE(orvel::testing::wait_until(
        [&] { return !platform::FileLock::is_held(dest() / std::string(RUN_LOCK_NAME)); }));
  }
  {
    SCOPED_TRACE("between the snapshot's release and the ledger row");
    int launches = 0;
    BackupScheduler scheduler(db.string(), dest(), settings, counting_launches(clock, launches));
    RunOptions run = cheap_run();
    bool snapshot_gone = false;
    run.before_ledger = [&] {
      snapshot_gone = _in_progress(db, clock.now()).is_null();
      expect_under_way(scheduler);
    };
    const Json record = run_backup_inline(db, dest(), run);
    ASSERT_EQ(record["ok"], true) << record.dump();
    EXPECT_TRUE(snapshot_gone);
    EXPECT_EQ(launches, 0);
    // Once the row is written, the pass finds the new backup: nothing is due.
    LogCapture logs;
    EXPECT_EQ(scheduler.run_once()["started"], false);
    EXPECT_EQ(launches, 0);
    EXPECT_FALSE(logs.contains("*** [BACKUP STALL]")) << logs.text();
  }
}

#ifdef ORVEL_CLI_PROGRAM
// The scheduled run the real launch starts takes over the run lock its pass
// handed it (it is not refused by it) and holds it to its ledger row: the
// passes meanwhile launch nothing and say no stall.
TEST_F(ScheduleTest, AScheduledRunTakesOverTheLockItsPassHandedIt) {
  const fs::path db = store_of(2);
  env_.env.set("ORVEL_STORAGE_PASSWORD", "p");
  // The launch finds the console program on PATH, as an installed build does.
  orvel::testing::EnvScope path{{"PATH", fs::path(ORVEL_CLI_PROGRAM).parent_path().string()}};
  append_ledger(dest(), good_run(dest(), base::format_iso(base::system_clock().now().plus_seconds(-30 * 3600.0)),
                                 "orvel-memories-20200101T000000Z.orvelbak"));
  SchedulerSettings settings;
  settings.interval_hours = 1.0;
  settings.check_seconds = 60.0;
  BackupScheduler scheduler(db.string(), dest(), settings);
  LogCapture logs;
  ASSERT_EQ(scheduler.run_once()["started"], true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const bool recorded = read_ledger(dest()).size() > 1;
    const Json pass = scheduler.run_once();
    EXPECT_EQ(pass["started"], false) << pass.dump();
    if (recorded || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto rows = read_ledger(dest());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["ok"], true) << rows[0].dump();
  EXPECT_EQ(rows[0]["label"], "scheduled");
  // The launching pass said the stall; none since.
  EXPECT_EQ(logs.count("*** [BACKUP STALL]"), 1u) << logs.text();
  EXPECT_TRUE(orvel::testing::wait_until(
      [&] { return !platform::FileLock::is_held(dest() / std::string(RUN_LOCK_NAME)); }));
}
#endif

// The scheduler's own thread: passes at its pace, a pass that raises is
// logged and the next one still runs, and a stop ends the wait at once.
class BackupSchedulerConcurrency : public ScheduleTest {};

TEST_F(BackupSchedulerConcurrency, ThreadPassesAndStops) {
  std::mutex m;
  std::condition_variable cv;
  int statuses = 0;
  std::atomic<int> launches{0};
  BackupScheduler::Hooks hooks;
  hooks.reap = [](const fs::path&) { return std::optional<Json>(); };
  hooks.status = [&](const fs::path&, double) {
    int seen = 0;
    {
      std::lock_guard lock(m);
      seen = ++statuses;
    }
    cv.notify_all();
    if (seen == 1) throw std::runtime_error("ledger on fire");
    return StallReading{Json{{"stalled", true}, {"reason", "old"}, {"in_progress", nullptr}}, ""};
  };
  hooks.launch = [&](const fs::path&, const fs::path&, long long, const std::string&, int) {
    {
      std::lock_guard lock(m);
      ++launches;
    }
    cv.notify_all();
    return Json{{"started", true}, {"pid", 5}};
  };
  SchedulerSettings settings;
  settings.first_check_seconds = 0.0;
  settings.check_seconds = 1.0;
  LogCapture logs;
  BackupScheduler scheduler("s.db", dest(), settings, hooks);
  scheduler.start();
  {
    std::unique_lock lock(m);
    // The second pass has launched its run: what the checks below read.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return statuses >= 2 && launches >= 1; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  scheduler.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(logs.count(spdlog::level::err, "[BACKUP] the scheduled pass raised: ledger on fire"), 1u) << logs.text();
  EXPECT_GE(launches.load(), 1);
  EXPECT_GE(scheduler.passes.load(), 2);
  const long long passes = scheduler.passes.load();
  scheduler.stop();
  EXPECT_EQ(scheduler.passes.load(), passes);
}

// A thread the system refuses is the start's error, naming the cause; the
// scheduler is left stopped (no pass runs, none is said to be scheduled, and
// a stop has nothing to wait for), and a later start runs its passes.
TEST_F(ScheduleTest, AStartWhoseThreadIsRefusedSaysWhyAndALaterOneRuns) {
  std::mutex m;
  std::condition_variable cv;
  int statuses = 0;
  BackupScheduler::Hooks hooks;
  hooks.reap = [](const fs::path&) { return std::optional<Json>(); };
  hooks.status = [&](const fs::path&, double) {
    {
      std::lock_guard lock(m);
      ++statuses;
    }
    cv.notify_all();
    return StallReading{Json{{"stalled", false}, {"in_progress", nullptr}}, ""};
  };
  SchedulerSettings settings;
  settings.first_check_seconds = 0.0;
  settings.check_seconds = 60.0;
  BackupScheduler scheduler("s.db", dest(), settings, hooks);
  LogCapture logs;
  {
    const orvel::testing::RefusedThreadStarts refused(0);
    try {
      scheduler.start();
      ADD_FAILURE() << "the start was not refused";
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find("the scheduler's thread could not be started (the thread could not be "
                                           "started: Resource temporarily unavailable"),
                std::string::npos)
          << e.what();
    }
  }
  scheduler.stop(5.0);
  EXPECT_EQ(scheduler.passes.load(), 0);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(statuses, 0);
  }
  EXPECT_FALSE(logs.contains("[BACKUP] scheduled backups ON")) << logs.text();
  // Left running, the scheduler would take this start for done.
  scheduler.start();
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return statuses >= 1; }));
  }
  EXPECT_EQ(logs.count("[BACKUP] scheduled backups ON"), 1u) << logs.text();
  scheduler.stop();
}

TEST_F(ScheduleTest, EnvironmentSettings) {
  LogCapture logs;
  struct Case {
    const char* disabled;
    bool on;
  };
  for (const Case c : {Case{" Yes ", false}, Case{"on", false}, Case{"0", true}, Case{"no", true}}) {
    orvel::testing::EnvScope e{{"ORVEL_BACKUP_DISABLED", c.disabled}};
    EXPECT_EQ(scheduler_from_env("s.db", "data") != nullptr, c.on) << c.disabled;
  }
  {
    orvel::testing::EnvScope e{{"ORVEL_BACKUP_DIR", "   "},
                               {"ORVEL_BACKUP_KEEP", "seven"},
                               {"ORVEL_BACKUP_INTERVAL_HOURS", "abc"},
                               {"ORVEL_BACKUP_CHECK_SECONDS", "0.2"}};
    const auto s = scheduler_from_env("s.db", "data");
    EXPECT_EQ(s->dest_dir, fs::path("data/backups"));
    EXPECT_EQ(s->keep, 7);
    EXPECT_EQ(s->interval_hours, 24.0);
    EXPECT_EQ(s->check_seconds, 1.0);
    EXPECT_EQ(logs.count("[BACKUP] ORVEL_BACKUP_KEEP is not a number ('seven'); using 7"), 1u);
    EXPECT_EQ(logs.count("[BACKUP] ORVEL_BACKUP_INTERVAL_HOURS is not a number ('abc'); using 24.0"), 1u);
  }
  orvel::testing::EnvScope f{{"ORVEL_BACKUP_KEEP", "7.9"}};
  EXPECT_EQ(scheduler_from_env("s.db", "data")->keep, 7);
}

// A setting that is no number, not finite or out of range keeps its default
// with one warning, so nothing prunes, waits or judges by it.
TEST_F(ScheduleTest, BadEnvironmentSettingsKeepTheDefaults) {
  struct Variable {
    const char* name;
    std::function<double(const BackupScheduler&)> value;
    double fallback;
  };
  const std::vector<Variable> variables = {
      {"ORVEL_BACKUP_KEEP", [](const BackupScheduler& s) { return static_cast<double>(s.keep); }, 7.0},
      {"ORVEL_BACKUP_INTERVAL_HOURS", [](const BackupScheduler& s) { return s.interval_hours; }, 24.0},
      {"ORVEL_BACKUP_CHECK_SECONDS", [](const BackupScheduler& s) { return s.check_seconds; }, 300.0},
      {"ORVEL_BACKUP_FIRST_CHECK_SECONDS", [](const BackupScheduler& s) { return s.first_check_seconds; }, 60.0},
  };
  for (const auto& v : variables) {
    for (const char* text : {"1e20", "-1", "0", "abc", "inf", "-inf", "nan", "1e10"}) {
      SCOPED_TRACE(std::string(v.name) + "=" + text);
      LogCapture logs;
      orvel::testing::EnvScope e{{v.name, text}};
      std::unique_ptr<BackupScheduler> s;
      ASSERT_NO_THROW(s = scheduler_from_env("s.db", "data"));
      EXPECT_EQ(v.value(*s), v.fallback);
      EXPECT_EQ(logs.count(spdlog::level::warn, std::string("[BACKUP] ") + v.name + " is "), 1u) << logs.text();
    }
  }
  // The edges of the ranges are taken as given.
  {
    orvel::testing::EnvScope e{{"ORVEL_BACKUP_KEEP", "10000"},
                               {"ORVEL_BACKUP_INTERVAL_HOURS", "8760"},
                               {"ORVEL_BACKUP_CHECK_SECONDS", "604800"},
                               {"ORVEL_BACKUP_FIRST_CHECK_SECONDS", "0.5"}};
    const auto s = scheduler_from_env("s.db", "data");
    EXPECT_EQ(s->keep, 10000);
    EXPECT_EQ(s->interval_hours, 8760.0);
    EXPECT_EQ(s->check_seconds, 604800.0);
    EXPECT_EQ(s->first_check_seconds, 0.5);
  }
  {
    LogCapture logs;
    orvel::testing::EnvScope e{{"ORVEL_BACKUP_KEEP", "1e20"}};
    scheduler_from_env("s.db", "data");
    EXPECT_EQ(logs.count("[BACKUP] ORVEL_BACKUP_KEEP is '1e20', not a number from 1 up to 10000; using 7"), 1u)
        << logs.text();
  }
  // The scheduler hands its runs the kept default: nine containers lose two.
  orvel::testing::EnvScope e{{"ORVEL_BACKUP_KEEP", "1e20"}};
  for (int i = 1; i <= 9; ++i)
    platform::write_file_atomic(dest() / ("orvel-memories-2026010" + std::to_string(i) + "T000000Z.orvelbak"), "c");
  EXPECT_EQ(prune(dest(), scheduler_from_env("s.db", "data")->keep).size(), 2u);

  // A limit that is not a number reads as a stall, never as a recent backup.
  append_ledger(dest(), good_run(dest(), "2026-12-14T11:00:00+00:00", "orvel-memories-20261214T110000Z.orvelbak"));
  EXPECT_EQ(backup_status(dest(), 2.0, at(14, 12))["stalled"], false);
  EXPECT_EQ(backup_status(dest(), std::nan(""), at(14, 12))["stalled"], true);
}

}  // namespace
}  // namespace orvel::backup
