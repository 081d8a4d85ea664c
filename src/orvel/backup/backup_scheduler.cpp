// The scheduler thread the daemon runs: a pass every few minutes that
// launches a detached backup child whenever no recent verified backup exists.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/platform/file_lock.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"

namespace orvel::backup {

namespace {

const base::Logger& backup_scheduler_logger() {
  static const base::Logger& log = base::get_logger("orvel.backup_schedule");
  return log;
}

double bounded_check(double seconds, const char* what) {
  if (seconds >= MIN_CHECK_SECONDS) return seconds;
  backup_scheduler_logger()->warn("[BACKUP] a {} of {}s would let the passes run back to back; using {}s", what,
                                  base::float_repr(seconds), base::float_repr(MIN_CHECK_SECONDS));
  return MIN_CHECK_SECONDS;
}

BackupScheduler::Hooks complete_hooks(BackupScheduler::Hooks hooks, const fs::path& db) {
  if (!hooks.clock) hooks.clock = &base::system_clock();
  const base::Clock* clock = hooks.clock;
  if (!hooks.reap) hooks.reap = [clock, db](const fs::path& dest) { return reap_abandoned_run(dest, db, *clock); };
  if (!hooks.status)
    hooks.status = [clock, db](const fs::path& dest, double limit) {
      return read_backup_status(dest, db, limit, std::nullopt, *clock);
    };
  if (!hooks.launch)
    hooks.launch = [](const fs::path& db, const fs::path& dest, long long keep, const std::string& label,
                      int run_lock_fd) {
      DetachedOptions options;
      options.keep = keep;
      options.label = label;
      options.run_lock_fd = run_lock_fd;
      return run_backup_detached(db, dest, options);
    };
  return hooks;
}

// The folder's run lock as a pass finds it: taken for the pass, or held by
// a run under way. Neither when it cannot be taken at all (a folder that
// cannot be made or opened): a run under way then shows only by its
// snapshot, and the run launched fails on the same folder and says why.
struct PassLock {
  std::optional<platform::FileLock> lock;
  bool held_by_a_run = false;
};

PassLock take_run_lock(const fs::path& dest) {
  PassLock pass;
  try {
    fs::create_directories(dest);
    pass.lock = platform::FileLock::try_acquire(dest / std::string(RUN_LOCK_NAME));
    pass.held_by_a_run = !pass.lock;
  } catch (const std::exception& exc) {
    backup_scheduler_logger()->warn("[BACKUP] the run lock in {} could not be taken: {}", dest.string(), exc.what());
  }
  return pass;
}

}  // namespace

BackupScheduler::BackupScheduler(std::string db, fs::path dest, const SchedulerSettings& settings)
    : BackupScheduler(std::move(db), std::move(dest), settings, Hooks{}) {}

BackupScheduler::BackupScheduler(std::string db, fs::path dest, const SchedulerSettings& settings, Hooks hooks)
    : db_path(std::move(db)),
      dest_dir(std::move(dest)),
      interval_hours(settings.interval_hours),
      keep(settings.keep),
      check_seconds(bounded_check(settings.check_seconds, "check interval")),
      engine_version(settings.engine_version),
      first_check_seconds(settings.first_check_seconds),
      hooks_(complete_hooks(std::move(hooks), fs::path(db_path))) {}

BackupScheduler::~BackupScheduler() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  joined();
}

void BackupScheduler::joined() noexcept { thread_.join_logged("[BACKUP] the scheduler's thread"); }

void BackupScheduler::start() {
  if (running_.load()) return;
  joined();  // a thread that has ended
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  running_ = true;
  try {
    thread_ = platform::start_thread([this] {
      // Not running once it ends, however it ends.
      struct Ended {
        std::atomic<bool>& running;
        ~Ended() { running = false; }
      } ended{running_};
      platform::set_current_thread_name("orvel-backup-schedule");
      loop();
    });
  } catch (const std::exception& exc) {
    running_ = false;
    throw base::Error("the scheduler's thread could not be started (" + platform::thread_start_refusal(exc) + ")");
  }
  backup_scheduler_logger()->info("[BACKUP] scheduled backups ON: every {:.1f}h into {}, keeping {}", interval_hours,
                                  dest_dir.string(), keep);
}

void BackupScheduler::stop(double timeout_seconds) {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (!thread_.joinable()) return;
  // A pass under way is not interrupted; the thread is joined once it ends
  // (at the latest when the scheduler goes away).
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
  while (running_.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!running_.load()) joined();
}

bool BackupScheduler::due(const Json& status) const {
  const auto at = status.find("last_success_at");
  if (at != status.end() && at->is_string()) {
    if (const auto finished = base::try_parse_timestamp(at->get<std::string>()))
      return seconds_between(hooks_.clock->now(), *finished) / 3600.0 > interval_hours;
  }
  const auto age = status.find("last_success_age_hours");
  return age != status.end() && age->is_number() && age->get<double>() > interval_hours;
}

bool BackupScheduler::wait_for_stop(double seconds) {
  std::unique_lock lock(mutex_);
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds)));
  return wake_.wait_for(lock, limit, [this] { return stop_; });
}

void BackupScheduler::loop() {
  if (wait_for_stop(first_check_seconds)) return;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    try {
      run_once();
    } catch (const std::exception& exc) {
      // Said where it may itself fail for want of memory: the next pass
      // comes all the same.
      try {
        backup_scheduler_logger()->error("[BACKUP] the scheduled pass raised: {}\n{}", exc.what(),
                                         platform::render_call_stack(16));
      } catch (...) {
      }
    }
    if (wait_for_stop(check_seconds)) return;
  }
}

bool BackupScheduler::warn_at_launch(const Json& status) const {
  // A store that no run has been recorded for yet gets its first backup now:
  // that is no stall. Once this scheduler has launched one, a ledger still
  // empty is (a run that died before it could record anything).
  const auto runs = status.find("runs_recorded");
  const bool none_recorded = runs != status.end() && runs->is_number_integer() && runs->get<long long>() == 0;
  return !none_recorded || launches.load() > 0;
}

Json BackupScheduler::run_once() {
  ++passes;
  // A run holds the folder's run lock from its launch (this pass hands it
  // the lock it holds) until its ledger row is written, its snapshot's
  // release included. Held for the whole pass, the lock also keeps a run
  // from starting or ending between the readings below and the launch. A
  // run under way cleans up after a killed one itself: no reap beside it.
  const PassLock run_lock = take_run_lock(dest_dir);
  // Holding the lock, the pass knows that no run is under way: what a run
  // killed while it wrote its container left goes.
  if (run_lock.lock) {
    try {
      remove_killed_run_stages(platform::Folder::open(dest_dir));
    } catch (const std::exception& exc) {
      backup_scheduler_logger()->warn("[BACKUP] could not look for what killed runs left in {}: {}",
                                      dest_dir.string(), exc.what());
    }
  }
  const std::optional<Json> reaped = run_lock.held_by_a_run ? std::nullopt : hooks_.reap(dest_dir);
  // A backup is due once the newest is older than the interval, and the pass
  // then launches one; it is a stall, said loudly, only once the newest is
  // older than that by more than one check: a due backup that this pass or
  // the one before launched is no stall. The verdict is read quietly: a
  // backup still running is no stall either, whatever the verdict says.
  const StallReading reading = hooks_.status(dest_dir, interval_hours + check_seconds / 3600.0);
  const Json& status = reading.verdict;
  const auto result = [&](bool started, const Json* pid, const std::string& reason) {
    Json out = Json::object();
    out["started"] = started;
    if (pid != nullptr) out["pid"] = *pid;
    out["reason"] = reason;
    out["status"] = status;
    out["reaped"] = reaped ? *reaped : Json(nullptr);
    return out;
  };
  const std::string reason = status.value("reason", std::string());
  const Json& entry = status.contains("in_progress") ? status["in_progress"] : Json();
  if (entry.is_object() && !entry.empty() && !(entry.contains("likely_abandoned") && entry["likely_abandoned"] == true)) {
    const double age = entry.value("age_seconds", 0.0);
    return result(false, nullptr,
                  "a backup is already running (started " + std::to_string(base::py_round_int(age)) + "s ago)");
  }
  if (run_lock.held_by_a_run) return result(false, nullptr, "a backup is already running");
  if (status.contains("stalled") && status["stalled"] == false && !due(status)) return result(false, nullptr, reason);
  if (!reading.warning.empty() && warn_at_launch(status)) backup_scheduler_logger()->warn("{}", reading.warning);
  const Json launched = hooks_.launch(fs::path(db_path), dest_dir, keep, "scheduled",
                                      run_lock.lock ? run_lock.lock->descriptor() : -1);
  if (!(launched.contains("started") && launched["started"] == true)) {
    Json row = Json::object();
    row["ok"] = false;
    row["started_at"] = base::format_iso(hooks_.clock->now());
    row["finished_at"] = base::format_iso(hooks_.clock->now());
    row["label"] = "scheduled";
    const Json& error = launched.contains("error") ? launched["error"] : Json();
    row["error"] = "could not start the scheduled backup: " +
                   (error.is_string() ? error.get<std::string>() : base::dumps(error));
    backup_scheduler_logger()->error("*** [BACKUP STALL] {}", row["error"].get<std::string>());
    append_ledger(dest_dir, row);
    return result(false, nullptr, row["error"].get<std::string>());
  }
  ++launches;
  backup_scheduler_logger()->info("[BACKUP] scheduled run started detached (pid={}); the ledger carries the outcome",
                                  base::dumps(launched["pid"]));
  return result(true, &launched["pid"], reason);
}

namespace {

// The values a setting takes: from `low` (above it when `low_open`) up to `high`.
struct SettingRange {
  double low;
  double high;
  bool low_open;
};

std::string range_text(const SettingRange& range) {
  return fmt::format("{} {:g} up to {:g}", range.low_open ? "above" : "from", range.low, range.high);
}

// The one reader of the schedule's numbers. Unset or blank gives the default
// quietly; a text that is no number, or a number outside `range` (infinity
// and not-a-number included), gives the default with a warning, so a bad
// setting never reaches a wait, a verdict or the pruning.
double env_setting(const std::string& name, double default_value, const std::string& shown_default,
                   const SettingRange& range) {
  const std::string raw = core::read_env(name, std::string()).value_or(std::string());
  const std::string_view text = base::py_strip(raw);
  if (text.empty()) return default_value;
  const auto value = base::try_py_float(text);
  if (!value) {
    backup_scheduler_logger()->warn("[BACKUP] {} is not a number ({}); using {}", name, base::py_repr(text),
                                    shown_default);
    return default_value;
  }
  const bool above_low = range.low_open ? *value > range.low : *value >= range.low;
  if (!std::isfinite(*value) || !above_low || *value > range.high) {
    backup_scheduler_logger()->warn("[BACKUP] {} is {}, not a number {}; using {}", name, base::py_repr(text),
                                    range_text(range), shown_default);
    return default_value;
  }
  return *value;
}

constexpr SettingRange INTERVAL_RANGE{0.0, MAX_INTERVAL_HOURS, true};
constexpr SettingRange KEEP_RANGE{1.0, static_cast<double>(MAX_KEEP), false};
constexpr SettingRange CHECK_RANGE{0.0, MAX_CHECK_SECONDS, true};

}  // namespace

double _env_float(const std::string& name, double default_value) {
  const double most = std::numeric_limits<double>::max();
  return env_setting(name, default_value, base::float_repr(default_value), SettingRange{-most, most, false});
}

std::unique_ptr<BackupScheduler> scheduler_from_env(const std::string& db_path, const fs::path& data_dir,
                                                    const std::string& engine_version) {
  const std::string disabled =
      base::py_lower(base::py_strip(core::read_env("ORVEL_BACKUP_DISABLED", std::string()).value_or(std::string())));
  if (disabled == "1" || disabled == "true" || disabled == "yes" || disabled == "on") {
    backup_scheduler_logger()->warn(
        "[BACKUP] scheduled backups are OFF (ORVEL_BACKUP_DISABLED). Nothing will back this store up on its own.");
    return nullptr;
  }
  SchedulerSettings settings;
  settings.interval_hours = env_setting("ORVEL_BACKUP_INTERVAL_HOURS", DEFAULT_INTERVAL_HOURS,
                                        base::float_repr(DEFAULT_INTERVAL_HOURS), INTERVAL_RANGE);
  // A fraction is cut to a whole number of containers (7.9 keeps 7).
  settings.keep = static_cast<long long>(std::trunc(env_setting(
      "ORVEL_BACKUP_KEEP", static_cast<double>(DEFAULT_KEEP), std::to_string(DEFAULT_KEEP), KEEP_RANGE)));
  settings.check_seconds = env_setting("ORVEL_BACKUP_CHECK_SECONDS", DEFAULT_CHECK_SECONDS,
                                       base::float_repr(DEFAULT_CHECK_SECONDS), CHECK_RANGE);
  settings.first_check_seconds = env_setting("ORVEL_BACKUP_FIRST_CHECK_SECONDS", DEFAULT_FIRST_CHECK_SECONDS,
                                             base::float_repr(DEFAULT_FIRST_CHECK_SECONDS), CHECK_RANGE);
  settings.engine_version = engine_version;
  return std::make_unique<BackupScheduler>(db_path, configured_dest_dir(data_dir), settings);
}

fs::path configured_dest_dir(const fs::path& data_dir) {
  const std::string dir(base::py_strip(core::read_env("ORVEL_BACKUP_DIR", std::string()).value_or(std::string())));
  return dir.empty() ? default_dest_dir(data_dir) : fs::path(dir);
}

}  // namespace orvel::backup
