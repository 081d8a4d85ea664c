// Backup runs in child processes: the command line of a child, a waited
// child with a time limit, and a detached child the scheduler leaves alone.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/backup/backup_schedule.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"

namespace orvel::backup {

namespace {

// The logger is looked up on the first call and kept by reference, so later calls reuse it.
const base::Logger& backup_child_logger() {
  static const base::Logger& log = base::get_logger("orvel.backup_schedule");
  return log;
}

// Counted in code points, not bytes.
constexpr std::size_t CHILD_STDERR_TAIL = 400;

// Gives an empty string when the platform cannot name the running executable.
std::string running_executable() {
  const auto exe = platform::current_executable();
  return exe ? exe->string() : std::string();
}

// The parent's environment as this process sees it: the process environment
// with the in-process settings of the key source laid over it, so the child
// finds the same passphrase or key command.
platform::Environment child_environment() {
  platform::Environment env = platform::current_environment();
  for (const char* name : {"ORVEL_STORAGE_PASSWORD", "ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND",
                           "ORVEL_RECOVERY_KEY", "TAVO_STORAGE_PASSWORD", "TAVO_STORAGE_KEY_SOURCE",
                           "TAVO_STORAGE_KEY_COMMAND", "TAVO_RECOVERY_KEY"}) {
    const auto value = base::get_env(name);
    // A setting this process reads as absent is also erased from the copy, so the child cannot
    // pick up a value that the parent itself no longer sees.
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  return env;
}

// Builds the record for a run that delivered none of its own, logs it, appends it to the ledger of
// `dest` and returns it, so the caller and the ledger hold the same account. "finished_at" is the
// moment the failure was noticed, not when the child ended.
Json child_failure(const std::string& started_at, const std::string& label, const std::string& error,
                   const fs::path& dest, const base::Clock& clock) {
  Json record = Json::object();
  record["ok"] = false;
  record["started_at"] = started_at;
  record["finished_at"] = base::format_iso(clock.now());
  record["label"] = label;
  record["error"] = error;
  backup_child_logger()->error("[BACKUP] {}", error);
  append_ledger(dest, record);
  return record;
}

}  // namespace

bool _is_compiled_build() { return true; }

// The running executable's own folder is tried before PATH, so a child normally comes from the
// same install as its parent. The error_code overload makes a folder that cannot be examined count
// as a miss instead of throwing.
std::optional<std::string> _console_script() {
  const auto exe = platform::current_executable();
  if (exe) {
    const fs::path here = exe->parent_path();
    for (const char* name : {"orvel.exe", "orvel"}) {
      std::error_code ec;
      if (fs::exists(here / name, ec)) return (here / name).string();
    }
  }
  if (const auto found = platform::find_on_path("orvel")) return found->string();
  return std::nullopt;
}

// Each value is an argument of its own, so paths and labels with spaces need no quoting. Both
// forms end with "--json", because run_backup_subprocess looks for a JSON line in the child's
// output; they differ in the folder's switch, "--backup-dir" for the orvel program and "--dest"
// for the module entry.
std::vector<std::string> child_command(const fs::path& db_path, const fs::path& dest_dir, long long keep,
                                       const std::string& label, const std::string& module,
                                       const std::optional<std::string>& executable) {
  if (module == ENTRY_MODULE && _is_compiled_build()) {
    if (const auto program = _console_script()) {
      return {*program,         "backup",     "--scheduled-run",      "--db",    db_path.string(), "--backup-dir",
              dest_dir.string(), "--keep",    std::to_string(keep), "--label", label,            "--json"};
    }
    // Only logged: control goes on to the module form below, so the caller still receives a
    // command.
    backup_child_logger()->error(
        "[BACKUP] this is a compiled install and the 'orvel' program could not be found next to {} or on PATH, so "
        "the scheduled backup has no way to launch. Reinstall the orvel package with your package manager, forcing "
        "the reinstall, to put it back.",
        running_executable());
  }
  // An empty `executable` counts as none given.
  const std::string program = executable && !executable->empty() ? *executable : running_executable();
  return {program, std::string(RUN_ENTRY_SWITCH), module, "--db", db_path.string(), "--dest", dest_dir.string(),
          "--keep", std::to_string(keep), "--label", label, "--json"};
}

Json run_backup_subprocess(const fs::path& db_path, const fs::path& dest_dir, const SubprocessOptions& options) {
  const fs::path dest = dest_dir;
  const std::vector<std::string> argv =
      options.command.empty() ? child_command(db_path, dest, options.keep, options.label) : options.command;
  const base::Clock& clock = *options.clock;
  const std::string started_at = base::format_iso(clock.now());
  platform::ChildOutput output;
  try {
    platform::SpawnOptions spawn;
    // `argv` is never empty here: an empty `options.command` was replaced by child_command, which
    // always names a program first.
    spawn.program = argv.front();
    spawn.args.assign(argv.begin() + 1, argv.end());
    spawn.env = child_environment();
    // A child that tries to read a secret from its input meets end of file at once instead of
    // waiting for someone to type.
    spawn.input = platform::ChildInput::null_device;
    spawn.capture_stderr = true;
    spawn.cwd = options.cwd;
    auto child = platform::ChildProcess::spawn(spawn);
    // A negative timeout becomes 0, so the deadline is already due. The steady clock keeps changes
    // of the system time from moving the deadline; `options.clock` serves only the record's
    // timestamps.
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, options.timeout)));
    output = child.communicate(std::chrono::steady_clock::now() + limit);
    if (output.timed_out) {
      // The child is waited for after the kill, so it has ended before the ledger says that it
      // failed.
      child.kill_and_wait();
      return child_failure(started_at, options.label,
                           "backup subprocess exceeded " + fmt::format("{:.0f}", options.timeout) +
                               "s and was killed",
                           dest, clock);
    }
  } catch (const platform::Interrupted&) {
    // This handler stands ahead of the general one, so an interruption reaches the caller and is
    // not recorded as a failed spawn.
    throw;  // Ctrl+C: the child has been killed with its handle
  } catch (const std::exception& exc) {
    return child_failure(started_at, options.label, "could not spawn the backup subprocess: " + std::string(exc.what()),
                         dest, clock);
  }
  // Read as text: a byte that is not UTF-8 becomes U+FFFD.
  const auto lines = base::py_splitlines(base::to_utf8(base::to_u32(output.out)));
  // Searched from the end, so the last line that parses wins: for the lines "starting", {"ok":
  // true}, "done", the word "done" is passed over and the object is returned. Other output around
  // the record does no harm.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = base::py_strip(*it);
    if (line.empty() || line.front() != '{') continue;
    try {
      // The child's record is returned as it stands, even one that reports a failure; the exit
      // code is not consulted and nothing is added to the ledger here.
      return base::loads(line);
    } catch (const std::exception&) {
      continue;
    }
  }
  const std::string err_text = base::to_utf8(base::to_u32(output.err));
  std::string tail(base::py_strip(err_text));
  const std::size_t length = base::cp_len(tail);
  // Keeps the end of the text: of 1000 code points the first 600 go and the last 400 stay. Cutting
  // by code points never splits a multi-byte character.
  if (length > CHILD_STDERR_TAIL) tail = base::cp_substr(tail, length - CHILD_STDERR_TAIL);
  return child_failure(started_at, options.label,
                       "backup subprocess exited " + platform::exit_code_text(output.exit_code) +
                           " with no result record: " + tail,
                       dest, clock);
}

// Does not wait for the backup: "started" says only that the process was launched, not how the run
// ended. A failure to build or launch the command comes back in the record instead of as an
// exception, and no ledger entry is made here.
Json run_backup_detached(const fs::path& db_path, const fs::path& dest_dir, const DetachedOptions& options) {
  Json record = Json::object();
  try {
    const std::vector<std::string> argv =
        options.command.empty() ? child_command(db_path, dest_dir, options.keep, options.label) : options.command;
    platform::DetachedSpawn spawn;
    spawn.program = argv.front();
    spawn.args.assign(argv.begin() + 1, argv.end());
    spawn.env = child_environment();
    // With a double fork the backup is no direct child of this process, which therefore need not
    // reap it.
    spawn.double_fork = true;
    spawn.cwd = options.cwd;
    spawn.passed_fd = options.run_lock_fd;
    const auto process = platform::DetachedProcess::spawn(spawn);
    backup_child_logger()->info("[BACKUP] detached run started (pid={})", process.pid());
    record["started"] = true;
    record["pid"] = process.pid();
    record["error"] = nullptr;
  } catch (const std::exception& exc) {
    backup_child_logger()->error("[BACKUP] could not start a detached backup: {}", exc.what());
    // The same three keys are set as on success, with null for the one that does not apply, so a
    // reader need not test whether they exist.
    record["started"] = false;
    record["pid"] = nullptr;
    record["error"] = exc.what();
  }
  return record;
}

}  // namespace orvel::backup
