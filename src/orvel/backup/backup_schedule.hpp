#pragma once
// Backups without a person at the keyboard: the backup folder and its
// ledger, the stall verdict and pruning, one backup run in this process or in
// a child process, the scheduler thread the daemon runs, and the one-shot
// entry a backup child runs.
//
// A backup folder holds the containers "<prefix>-<stamp>.orvelbak", while a
// run is under way the run's lock file, and the ledger "backup_ledger.jsonl":
// one JSON line per run or failed attempt, appended, never rewritten. A run's
// snapshot of the store lies beside the store (StoreSnapshot, backup.hpp),
// never in the backup folder. Logger: orvel.backup_schedule.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvel/backup/backup.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/server/daemon.hpp"

namespace orvel::backup {

namespace fs = std::filesystem;
using base::Json;

inline constexpr long long DEFAULT_KEEP = 7;
inline constexpr double STALE_AFTER_HOURS = 54.0;
inline constexpr double DEFAULT_INTERVAL_HOURS = 24.0;
inline constexpr double DEFAULT_CHECK_SECONDS = 300.0;
inline constexpr double DEFAULT_FIRST_CHECK_SECONDS = 60.0;
inline constexpr double MIN_CHECK_SECONDS = 1.0;
// The most the environment may set: containers kept, the backup interval,
// and the pause before and between passes.
inline constexpr long long MAX_KEEP = 10000;
inline constexpr double MAX_INTERVAL_HOURS = 8760.0;  // a year
inline constexpr double MAX_CHECK_SECONDS = 604800.0;  // a week
inline constexpr std::string_view LEDGER_NAME = "backup_ledger.jsonl";
inline constexpr std::string_view CONTAINER_GLOB = "*.orvelbak";
inline constexpr double SUBPROCESS_TIMEOUT_S = 1800.0;
inline constexpr std::string_view DEFAULT_CONTAINER_PREFIX = "orvel-memories";
// The lock a run holds in its folder for as long as it lives; it names the
// snapshot the run took (and the last run's once it is let go).
inline constexpr std::string_view RUN_LOCK_NAME = ".backup-run.lock";
// The selector that makes a program of this build run the one-shot entry.
inline constexpr std::string_view RUN_ENTRY_SWITCH = "--run-entry";
inline constexpr std::string_view ENTRY_MODULE = "orvel.backup_schedule";

// The run's own refusals (no passphrase, a container that failed its check).
class RuntimeError : public base::Error {
 public:
  using base::Error::Error;
};

// The ledger could not be opened or read (a folder at its path, no access).
class LedgerUnreadable : public base::Error {
 public:
  using base::Error::Error;
};

// ---- folder and ledger -------------------------------------------------------------------------

fs::path default_dest_dir(const fs::path& data_dir);
// The backup folder of a data directory as the schedule takes it:
// ORVEL_BACKUP_DIR (trimmed) when it is set and not blank, else
// default_dest_dir. The status displays and the scheduled run take the same
// folder unless they are given one.
fs::path configured_dest_dir(const fs::path& data_dir);
// "%Y%m%dT%H%M%SZ" of the instant.
std::string _stamp(base::Timestamp moment);
fs::path _ledger_path(const fs::path& dest_dir);
// One JSON line (sorted keys, ", " and ": ", ASCII), written with one write()
// on an append-only descriptor so rows of concurrent appenders never mix.
// Never throws for the file system: a failure is logged and the row is lost.
void append_ledger(const fs::path& dest_dir, const Json& row);
// The same into the ledger of the backup folder held open as `dest`.
void append_ledger(const platform::Folder& dest, const Json& row);
// The newest `limit` rows, newest first; lines that are not JSON, or not
// UTF-8, are skipped. Throws LedgerUnreadable for the file system.
std::vector<Json> read_ledger(const fs::path& dest_dir, std::size_t limit = 50);

// ---- verdict and pruning -----------------------------------------------------------------------

// The stall verdict: stalled (true, false, null when the ledger is
// unreadable), reason, last_success_at, last_success_age_hours,
// container_count, newest_container, total_bytes, runs_recorded, in_progress.
// A successful row counts only while the container it names is still in the
// folder, at the size the row recorded (`bytes`) when it records one; the
// ledger itself is only read. `in_progress` is the newest backup snapshot
// beside the store at `db_path` that a running backup holds, else the newest
// one nobody holds, which is likely abandoned (null without either, or
// without a store). Logs the warning of a stall or of an unreadable ledger.
Json backup_status(const fs::path& dest_dir, const fs::path& db_path, double stale_after_hours = STALE_AFTER_HOURS,
                   std::optional<base::Timestamp> now = std::nullopt,
                   const base::Clock& clock = base::system_clock());
// A verdict and the warning its reading finds: a stall or an unreadable
// ledger ("*** [BACKUP STALL] ..."), empty otherwise.
struct StallReading {
  Json verdict;
  std::string warning;
};
// backup_status without its log line: the caller says the warning, or not.
StallReading read_backup_status(const fs::path& dest_dir, const fs::path& db_path,
                                double stale_after_hours = STALE_AFTER_HOURS,
                                std::optional<base::Timestamp> now = std::nullopt,
                                const base::Clock& clock = base::system_clock());
// The verdict's `in_progress` alone, read at `reading`; null when there is
// no backup snapshot beside the store (or no store).
Json _in_progress(const fs::path& db_path, base::Timestamp reading);
// The verdict of the folder alone, for a reading that names no store.
Json backup_status(const fs::path& dest_dir, double stale_after_hours = STALE_AFTER_HOURS,
                   std::optional<base::Timestamp> now = std::nullopt,
                   const base::Clock& clock = base::system_clock());
// Keeps the `keep` newest containers by name (at least one), whatever their
// prefix, and removes the others but `own_container` (the file name of the
// container the calling run has just written, which may sort before a
// user's own files): the folder may then hold one more than `keep`. Returns
// the names removed, oldest first.
std::vector<std::string> prune(const fs::path& dest_dir, long long keep, const std::string& own_container = {});

// ---- one run -----------------------------------------------------------------------------------

// The storage passphrase of the configured key source ("" when none).
std::string resolve_passphrase();

struct RunOptions {
  long long keep = DEFAULT_KEEP;
  std::string engine_version;
  std::string label;
  std::function<std::string()> passphrase_resolver;  // empty: resolve_passphrase
  std::string container_prefix = std::string(DEFAULT_CONTAINER_PREFIX);
  const base::Clock* clock = &base::system_clock();
  // Key costs and unlock settings (snapshot_first is ignored); `replaced` is
  // called after the run has taken the new container as its own.
  backup::WriteOptions write;
  // A run the scheduler launched: the folder's run lock the scheduler handed
  // this process (platform::PASSED_FD) is taken over rather than taken anew,
  // so the run has counted as under way since its launch. Without a handed
  // lock the run takes it itself.
  bool take_over_run_lock = false;
  // Called once the run has let its snapshot go, just before it writes its
  // ledger row, still holding the run lock.
  std::function<void()> before_ledger;
};
// One run into `dest_dir`: snapshot (beside the store), container,
// verification, pruning and the ledger row; returns the run record (a
// failure is recorded, not thrown). The run holds the folder's run lock for
// its whole life: it lets it go only once its ledger row is written. It
// holds the folder open, writes its row and removes what it made through
// it, and fails when the folder's path leads elsewhere (the folder was moved
// or replaced) before it writes, verifies or prunes. Under its lock it first
// removes what killed runs left in the folder.
Json run_backup_inline(const fs::path& db_path, const fs::path& dest_dir, const RunOptions& options = {});
// Removes from the backup folder `dest` the unfinished containers that runs
// killed while they wrote them left (remove_killed_stages of the names
// "<prefix>-<stamp>.orvelbak"). For the holder of the folder's run lock: no
// run is under way then.
std::vector<std::string> remove_killed_run_stages(
    const platform::Folder& dest, std::string_view prefix = DEFAULT_CONTAINER_PREFIX) noexcept;
// Records in the ledger of `dest_dir` and removes the snapshot beside the
// store at `db_path` that a killed run into that folder left behind (one
// nobody holds, which the folder's run lock names). A snapshot that another
// backup left is no run's: nothing is recorded, and it stays for the next
// backup's snapshot step to remove.
std::optional<Json> reap_abandoned_run(const fs::path& dest_dir, const fs::path& db_path,
                                       const base::Clock& clock = base::system_clock());

// ---- child processes ---------------------------------------------------------------------------

bool _is_compiled_build();
// "orvel" beside the running program, else on PATH (absolute entries only).
std::optional<std::string> _console_script();
std::vector<std::string> child_command(const fs::path& db_path, const fs::path& dest_dir, long long keep,
                                       const std::string& label, const std::string& module = std::string(ENTRY_MODULE),
                                       const std::optional<std::string>& executable = std::nullopt);

struct SubprocessOptions {
  long long keep = DEFAULT_KEEP;
  double timeout = SUBPROCESS_TIMEOUT_S;
  std::string label;
  std::vector<std::string> command;  // empty: child_command
  std::optional<fs::path> cwd;
  const base::Clock* clock = &base::system_clock();
};
// One backup in a child process, waited for; its result record, or a failure
// record. A Ctrl+C while it runs kills the child and throws
// platform::Interrupted instead.
Json run_backup_subprocess(const fs::path& db_path, const fs::path& dest_dir, const SubprocessOptions& options = {});

struct DetachedOptions {
  long long keep = DEFAULT_KEEP;
  std::string label = "on-demand";
  std::vector<std::string> command;
  std::optional<fs::path> cwd;
  // The descriptor of the folder's run lock, handed to the child as
  // platform::PASSED_FD for it to take over (RunOptions::take_over_run_lock);
  // -1: none.
  int run_lock_fd = -1;
};
// {"started", "pid", "error"}.
Json run_backup_detached(const fs::path& db_path, const fs::path& dest_dir, const DetachedOptions& options = {});

// ---- the scheduler -----------------------------------------------------------------------------

struct SchedulerSettings {
  double interval_hours = DEFAULT_INTERVAL_HOURS;
  long long keep = DEFAULT_KEEP;
  double check_seconds = DEFAULT_CHECK_SECONDS;
  std::string engine_version;
  double first_check_seconds = DEFAULT_FIRST_CHECK_SECONDS;
};

class BackupScheduler : public server::BackupSchedule {
 public:
  // What a pass consults; tests put their own in.
  struct Hooks {
    std::function<std::optional<Json>(const fs::path&)> reap;
    // The verdict and its warning, which the pass says only where it stands
    // for a stall (read_backup_status).
    std::function<StallReading(const fs::path&, double stale_after_hours)> status;
    // Starts a run, handing it the descriptor of the folder's run lock that
    // the pass holds (-1 when the pass could not take it).
    std::function<Json(const fs::path& db, const fs::path& dest, long long keep, const std::string& label,
                       int run_lock_fd)>
        launch;
    const base::Clock* clock = &base::system_clock();
  };

  BackupScheduler(std::string db_path, fs::path dest_dir, const SchedulerSettings& settings = {});
  BackupScheduler(std::string db_path, fs::path dest_dir, const SchedulerSettings& settings, Hooks hooks);
  ~BackupScheduler() override;
  BackupScheduler(const BackupScheduler&) = delete;
  BackupScheduler& operator=(const BackupScheduler&) = delete;

  // Starts the thread that runs the passes; base::Error, naming the cause
  // and the limits, when the system refuses it (a later start tries again).
  void start() override;
  void stop(double timeout_seconds = 5.0) override;
  // One pass: {"started", ["pid"], "reason", "status", "reaped"}. A run
  // counts as under way from its launch until its ledger row is written: the
  // pass holds the folder's run lock while it reads and launches, and hands
  // it to the run it launches; a pass that finds the lock held launches
  // nothing and says no stall.
  Json run_once();

  const std::string db_path;
  const fs::path dest_dir;
  const double interval_hours;
  const long long keep;
  const double check_seconds;
  const std::string engine_version;
  const double first_check_seconds;
  std::atomic<long long> passes{0};
  // Runs this scheduler has launched.
  std::atomic<long long> launches{0};

 private:
  void loop();
  // Waits for the thread to end and joins it; what it threw is logged.
  void joined() noexcept;
  // Whether a verdict that finds no stall still finds the newest backup
  // older than the interval.
  bool due(const Json& status) const;
  // Waits up to `seconds` for the stop signal; true when it came.
  bool wait_for_stop(double seconds);
  // Whether the warning of a verdict that a launching pass read stands for
  // a stall: not for a store that has no backup yet, at the first launch.
  bool warn_at_launch(const Json& status) const;

  Hooks hooks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  platform::Thread thread_;
  std::atomic<bool> running_{false};
};

// A finite number from the environment, else `default_value` (with a
// warning unless the variable is unset or blank).
double _env_float(const std::string& name, double default_value);
// The scheduler the environment asks for, not started; none when scheduled
// backups are off. ORVEL_BACKUP_KEEP takes 1 to MAX_KEEP, the interval and the
// two pauses a number above 0 up to their MAX_; anything else keeps the
// default, with a warning.
std::unique_ptr<BackupScheduler> scheduler_from_env(const std::string& db_path, const fs::path& data_dir,
                                                    const std::string& engine_version = {});

// ---- one-shot entry ----------------------------------------------------------------------------

// `--db`, `--dest`, `--keep`, `--label`, `--json`, `--status-only`; exit 0, 1
// or 2 (usage).
int main(const std::vector<std::string>& args);
// When the arguments begin with RUN_ENTRY_SWITCH ENTRY_MODULE, runs the
// entry on the rest and returns its exit status; nothing otherwise.
std::optional<int> run_entry_if_selected(int argc, char** argv);

// "<kind>: <message>" of an error, the kind named as the ledger names it.
std::string error_text(const std::exception& e);

}  // namespace orvel::backup
