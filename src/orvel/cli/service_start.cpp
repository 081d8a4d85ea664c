// Daemon start: the foreground unlock, finding and spawning the daemon, and
// waiting for it to answer.
#include <chrono>
#include <ctime>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvel/base/env.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/cli/service.hpp"
#include "orvel/maintenance/store_claim.hpp"
#include "orvel/server/daemon.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"

namespace orvel::cli {

using platform::complain;
using platform::say;

namespace {

constexpr std::string_view SERVER_PROGRAM = "orvel-server";

// The variables that name a key source, in their current and older names.
// The passphrase a start resolved replaces them, for the daemon and for the
// store opening the start runs itself.
constexpr std::string_view KEY_SOURCE_VARIABLES[] = {
    security::crypto::STORAGE_KEY_SOURCE_ENV, security::crypto::STORAGE_KEY_COMMAND_ENV, "TAVO_STORAGE_KEY_SOURCE",
    "TAVO_STORAGE_KEY_COMMAND"};

// The recovery key the daemon environment asks for (the older name only when
// the newer is absent or empty), trimmed.
std::string recovery_key_in(const platform::Environment& env) {
  auto value = [&](std::string_view name) -> std::string {
    const auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  std::string key = value(server::ENV_RECOVERY_KEY);
  if (key.empty()) key = value(server::LEGACY_ENV_RECOVERY_KEY);
  return std::string(base::py_strip(key));
}

// Settings laid over this process's environment for a scope (the foreground
// store opening), put back as they were when it ends.
class ScopedSettings {
 public:
  ScopedSettings() = default;
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
  ~ScopedSettings() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        base::set_env_overlay(it->first, *it->second);
      else
        base::clear_env_overlay(it->first);
    }
  }
  // `value`, or unset (std::nullopt), for the scope.
  void set(std::string_view name, std::optional<std::string> value) {
    saved_.emplace_back(std::string(name), base::get_env_overlay(name));
    base::set_env_overlay(name, std::move(value));
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::optional<std::string>>>> saved_;
};

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void sleep_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The one-time passes of the store's opening that the daemon's output in the
// log tells of, read as it comes, from where this start's marker went in.
class DaemonLogPasses {
 public:
  DaemonLogPasses(fs::path log_path, std::uint64_t from) : log_path_(std::move(log_path)), offset_(from) {}

  // Reads what the daemon wrote since the last call. A log that cannot be
  // read tells of nothing.
  void catch_up() {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    constexpr std::size_t kLongestLine = std::size_t{64} << 10;  // longer: no pass's line
    std::string more;
    try {
      more = platform::read_file_from(log_path_, offset_, kPiece);
    } catch (const platform::Interrupted&) {
      throw;
    } catch (const std::exception&) {
      platform::check_interrupt();
      return;
    }
    offset_ += more.size();
    partial_ += more;
    std::size_t begin = 0;
    for (std::size_t end; (end = partial_.find('\n', begin)) != std::string::npos; begin = end + 1)
      passes_.read_line(std::string_view(partial_).substr(begin, end - begin));
    partial_.erase(0, begin);
    if (partial_.size() > kLongestLine) partial_.clear();
  }

  const storage::OneTimePasses& passes() const { return passes_; }

 private:
  fs::path log_path_;
  std::uint64_t offset_;
  std::string partial_;  // the last line, until its end comes
  storage::OneTimePasses passes_;
};

// The embedding provider the daemon a start spawns runs: the last one its
// program part names (--embedding-provider P, or =P), else the daemon's
// default. One whose program cannot be found runs none; the start says so
// when it looks for the program.
std::string spawned_provider(const ServiceConfig& config) {
  std::string provider(server::DEFAULT_EMBEDDING_PROVIDER);
  std::vector<std::string> program;
  try {
    program = server_command(config);
  } catch (const ServiceError&) {
    return provider;
  }
  constexpr std::string_view kOption = "--embedding-provider";
  for (std::size_t i = 0; i < program.size(); ++i) {
    const std::string_view arg = program[i];
    if (arg == kOption && i + 1 < program.size())
      provider = program[++i];
    else if (arg.starts_with(kOption) && arg.size() > kOption.size() && arg[kOption.size()] == '=')
      provider = std::string(arg.substr(kOption.size() + 1));
  }
  return provider;
}

}  // namespace

// ---- finding the daemon program -----------------------------------------------------------------

bool _is_compiled_build() { return true; }

std::vector<std::string> server_command(const ServiceConfig& config) {
  if (config.server_program) return *config.server_program;
  std::optional<fs::path> dir = config.program_dir;
  if (!dir) {
    if (const auto self = platform::current_executable()) dir = self->parent_path();
  }
  if (dir) {
    for (const char* name : {"orvel-server.exe", "orvel-server"}) {
      std::error_code ec;
      const fs::path candidate = *dir / name;
      if (fs::exists(fs::symlink_status(candidate, ec)) && !ec) return {candidate.string()};
    }
  }
  // PATH as a shell searches it, except that empty and relative entries
  // (which name the current folder) are skipped.
  const auto path_var = base::get_env("PATH");
  if (path_var) {
    for (const auto& entry : base::py_split(*path_var, ":")) {
      if (entry.empty() || entry.front() != '/') continue;
      const fs::path candidate = fs::path(entry) / std::string(SERVER_PROGRAM);
      if (platform::is_executable_file(candidate)) return {candidate.string()};
    }
  }
  throw ServiceError(
      "cannot find the 'orvel-server' program that came with Orvel. It is installed alongside 'orvel', so this "
      "usually means the install is incomplete or only part of it is on your PATH. Reinstall the package in full, "
      "forcing it, with your package installer (for example: sudo apt install --reinstall orvel).");
}

// ---- spawning and the log -----------------------------------------------------------------------

DaemonProcess _spawn(const std::vector<std::string>& command, const fs::path& log_path,
                     const platform::Environment& env, int passed_fd) {
  if (command.empty()) throw ServiceError("no daemon program to start");
  // The data directory and its runtime folder (which holds the token) are
  // made here when missing.
  if (log_path.has_parent_path()) platform::ensure_private_dir(log_path.parent_path(), false);
  auto log = platform::open_private_file(log_path, platform::PrivateOpen::Append);
  log.write_all("\n" + std::string(_RUN_MARKER) + local_time_text() + " ===\n");
  platform::DetachedSpawn spawn;
  spawn.program = command.front();
  spawn.args.assign(command.begin() + 1, command.end());
  spawn.env = env;
  spawn.output_fd = log.fd();
  spawn.passed_fd = passed_fd;
  auto process = platform::DetachedProcess::spawn(spawn);
  log.close();
  return process;
}

std::string _log_tail(const fs::path& log_path, int lines) {
  std::string raw;
  try {
    auto content = platform::read_file_if_exists(log_path);
    if (!content) return "";
    raw = std::move(*content);
  } catch (const platform::Interrupted&) {
    throw;  // a stop signal ended the read (a wait for another process's lease)
  } catch (const std::exception&) {
    platform::check_interrupt();
    return "";
  }
  const std::string text = base::to_utf8(base::to_u32(raw));
  std::string_view rest(text);
  const auto marker = rest.rfind(_RUN_MARKER);
  if (marker != std::string_view::npos) {
    rest = rest.substr(marker + _RUN_MARKER.size());
    const auto end = rest.find_first_of("\r\n");
    if (end != std::string_view::npos) rest = rest.substr(end + (rest.substr(end, 2) == "\r\n" ? 2 : 1));
  }
  const auto all = base::split_line_ends(rest);
  const std::size_t keep = lines > 0 ? static_cast<std::size_t>(lines) : 0;
  const std::size_t first = all.size() > keep ? all.size() - keep : 0;
  std::string out;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (base::is_blank(all[i])) continue;
    if (!out.empty()) out += '\n';
    out += all[i];
  }
  return out;
}

// ---- the foreground unlock ----------------------------------------------------------------------

int _prepare_secrets(const Paths& paths, platform::Environment& env, const ServiceConfig& config) {
  // A set-up cut short between its key envelope and its schema is set up
  // again here, in the foreground, with a new recovery key shown.
  const bool encrypted =
      _store_is_encrypted(paths.db_path) && !storage::store_kind(paths.db_path).envelope_without_schema();
  const bool recovering = !recovery_key_in(env).empty();

  std::optional<server::SecureBuffer> passphrase;
  // Why the configured source gave none: a key command that failed on every
  // attempt, or bytes that are not text.
  std::optional<std::string> source_failure;
  try {
    passphrase = server::_resolve_passphrase();
  } catch (const std::exception& exc) {
    // The prompt may still supply one.
    source_failure = exc.what();
    passphrase.reset();
  }
  if (passphrase && passphrase->empty()) passphrase.reset();
  // A Ctrl+C at the key command (or at the prompt below) ends the start.
  platform::check_interrupt();
  if (!passphrase) {
    try {
      passphrase = config.store_open.prompt ? config.store_open.prompt(!encrypted)
                                            : server::tty_passphrase_prompt(!encrypted);
    } catch (const server::PassphraseMismatch& exc) {
      platform::complain(exc.what());
      return 2;
    }
    platform::check_interrupt();
    if (passphrase && passphrase->empty()) passphrase.reset();
  }
  // A source that failed and nothing typed instead: refused here, since the
  // daemon gets no source to try again, and a store not encrypted yet must
  // not go on in clear for want of the passphrase it was to get.
  if (!passphrase && source_failure) {
    platform::complain(*source_failure);
    return 3;
  }
  // The daemon takes the passphrase resolved here, whichever source gave it,
  // from its environment, as a typed one: it never runs the key command
  // again (it has no terminal to ask on, and a slow command would hold up
  // the start twice), and the backups it schedules inherit the same
  // passphrase.
  for (const std::string_view name : KEY_SOURCE_VARIABLES) env.erase(std::string(name));
  if (passphrase) env[std::string(security::crypto::STORAGE_PASSWORD_ENV)] = std::string(passphrase->str());
  const bool first_boot = !encrypted && passphrase.has_value();

  if (first_boot || recovering) {
    // The daemon would refuse a store pinned to another embedding model than
    // its own once the store holds vectors: refused now, before the opening
    // below runs a one-time pass on it.
    if (const auto refusal =
            storage::embedding_model_refusal(paths.db_path.string(), server::provider_model_name(spawned_provider(config)))) {
      platform::complain("[error] " + *refusal + " Nothing was started.");
      return 1;
    }
    // The store opening below runs in this process and reads the passphrase
    // from its settings: the one resolved above, with no key source to run
    // again.
    ScopedSettings settings;
    for (const std::string_view name : KEY_SOURCE_VARIABLES) settings.set(name, std::nullopt);
    if (passphrase) settings.set(security::crypto::STORAGE_PASSWORD_ENV, std::string(passphrase->str()));
    server::StoreOpenOptions options = config.store_open;
    options.prompt = nullptr;
    // Shown before the envelope that it opens is stored.
    if (!options.show_recovery_key)
      options.show_recovery_key = [](const std::string& recovery_key, bool rebound) {
        server::print_recovery_banner(recovery_key, rebound);
      };
    server::StorageBoot boot;
    try {
      boot = server::open_server_storage(paths.db_path.string(), options);
    } catch (const server::RecoveryKeyPending& pending) {
      // The new envelope is written: its key must reach the user before the
      // failure does.
      server::print_recovery_banner(pending.recovery_key_display, pending.rebound);
      std::rethrow_if_nested(pending);
      throw;
    } catch (const storage::StoreFileLinked& exc) {
      platform::complain("[error] " + std::string(exc.what()) + ".");
      return 3;
    } catch (const storage::NotAStore& exc) {
      platform::complain("[error] " + std::string(exc.what()) + "; nothing was started.");
      return 3;
    } catch (const storage::StoreUnreadable& exc) {
      platform::complain("[error] " + std::string(exc.what()) + "; nothing was started.");
      return 3;
    } catch (const storage::SealOwedRefused& exc) {
      platform::complain("[error] " + std::string(exc.what()) + ".");
      return 3;
    } catch (const storage::PlaintextRefused& exc) {
      platform::complain(exc.what());
      return 3;
    } catch (const security::crypto::StorageEncryptionError& exc) {
      platform::check_interrupt();  // a key command or probe that the signal ended
      platform::complain(exc.what());
      return 3;
    }
    struct CloseBackend {
      server::StorageBoot& boot;
      ~CloseBackend() {
        if (boot.backend) boot.backend->close();
        if (boot.encryption_manager) boot.encryption_manager->lock();
      }
    } close_backend{boot};
    if (boot.recovery_key_display && !boot.recovery_key_display->empty())
      server::print_recovery_banner(*boot.recovery_key_display, boot.rebound);
  }
  env.erase(std::string(server::ENV_RECOVERY_KEY));
  env.erase(std::string(server::LEGACY_ENV_RECOVERY_KEY));
  return 0;
}

// ---- start ------------------------------------------------------------------------------------

int start(const std::optional<std::string>& data_dir, std::optional<long long> port, const ServiceConfig& config) {
  const Paths paths = resolve_paths(data_dir);
  auto already_running = [](const Json& running) {
    platform::say("[ok] Orvel is already running on " + _shown(running, "host") + ":" + _shown(running, "port") +
                  ".");
    return 0;
  };
  // The store is held from the first step on, and handed to the daemon as
  // it is spawned, so that while the start lasts `orvel status` and `orvel
  // stop` find its holder (this command, then the daemon), no command writes
  // the store while the first boot or re-binding runs here, and no second
  // start works on it at once. A daemon that holds it without answering
  // (still unlocking it, or stuck) keeps its record, and no second one
  // starts.
  std::shared_ptr<storage::StoreLock> held;
  try {
    // A store whose file, or one of its SQLite files, has another name is
    // not served: refused before anything is made, asked for or started
    // (a daemon that holds the store is told of as below).
    if (!storage::StoreLock::holder(paths.db_path)) storage::refuse_linked_store(paths.db_path);
    if (auto claimed = storage::StoreLock::claim(paths.db_path, storage::START_LOCK_PROGRAM))
      held = std::make_shared<storage::StoreLock>(std::move(*claimed));
  } catch (const storage::StoreFileLinked& exc) {
    platform::complain("[error] " + std::string(exc.what()) + ".");
    return 3;
  } catch (const storage::StoreInUse& in_use) {
    if (in_use.holder().is_daemon()) {
      if (const auto running = probe(paths)) return already_running(*running);
      platform::complain("[error] " + std::string(in_use.what()) + ", which does not answer yet; nothing was started. See " +
               paths.log_path.string() + ".");
    } else {
      platform::complain(maintenance::store_refusal(in_use, "nothing was started"));
    }
    return 1;
  }
  if (const auto running = probe(paths)) return already_running(*running);
  if (read_discovery(paths)) {
    std::error_code ec;
    fs::remove(paths.discovery_path, ec);
  }
  // Another program's database is never served: refused under the lock,
  // before anything is asked for or written.
  const auto refuse_start = [&](const std::exception& exc) {
    held.reset();
    platform::complain("[error] " + std::string(exc.what()) + "; nothing was started.");
    return 3;
  };
  try {
    storage::refuse_not_a_store(paths.db_path);
  } catch (const storage::NotAStore& exc) {
    return refuse_start(exc);
  } catch (const storage::StoreUnreadable& exc) {
    return refuse_start(exc);
  }

  platform::Environment env = platform::current_environment();
  // The foreground unlock opens the store under the lock held here.
  ServiceConfig unlocking = config;
  unlocking.store_open.store_lock = held;
  if (const int rc = _prepare_secrets(paths, env, unlocking); rc != 0) return rc;
  // A Ctrl+C during the foreground unlock starts no daemon.
  platform::check_interrupt();

  std::vector<std::string> command;
  try {
    command = server_command(config);
  } catch (const ServiceError& exc) {
    platform::complain("[error] " + std::string(exc.what()));
    return 1;
  }
  command.insert(command.end(),
                 {"--data-dir", paths.data_dir.string(), "--port", std::to_string(port.value_or(0))});
  std::fputs("Starting Orvel...\n", stdout);
  std::fflush(stdout);

  // A stop that came meanwhile (`orvel stop` sends SIGTERM to the holder of
  // the store) starts no daemon.
  platform::check_interrupt();
  // The daemon's output goes into the log after what it holds now.
  std::error_code no_log;
  const std::uintmax_t log_before = fs::file_size(paths.log_path, no_log);
  DaemonLogPasses log_passes(paths.log_path, no_log ? 0 : log_before);
  // The daemon inherits the store's lock and takes it over as it starts;
  // from the spawn on the lock's note names it, and this command lets go.
  auto process = _spawn(command, paths.log_path, env, held ? held->descriptor() : -1);
  if (held) held->hand_over(process.pid(), storage::DAEMON_LOCK_PROGRAM);
  const auto started = std::chrono::steady_clock::now();
  bool notified = false;
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  // The wait's limit leaves out the time the daemon spends in a one-time
  // pass of the store's opening: such a pass takes as long as the store is
  // large, and the daemon listens once it has ended.
  double deadline = config.ready_timeout_s;
  double seen_at = 0.0;
  std::size_t passes_told = 0;
  // Each pass the daemon's log tells of is said once, as it is seen, and
  // before the daemon is said to run (a short pass may end between two looks).
  const auto tell_passes = [&] {
    log_passes.catch_up();
    const auto& begun = log_passes.passes().begun();
    for (; passes_told < begun.size(); ++passes_told) platform::say("     one-time pass under way: " + begun[passes_told]);
  };
  while (elapsed() < deadline) {
    platform::check_interrupt();
    if (const auto info = probe(paths, 2.0)) {
      tell_passes();
      platform::say("[ok] Orvel is running.");
      platform::say("     Address  " + _shown(*info, "host") + ":" + _shown(*info, "port"));
      platform::say("     Store    " + paths.db_path.string());
      platform::say("     Log      " + paths.log_path.string());
      platform::say("Stop it with 'orvel stop'. Check on it with 'orvel status'.");
      return 0;
    }
    if (const auto code = process.poll()) {
      // The daemon ends with 0 only when it was stopped in order: here, as
      // it started.
      platform::complain(*code == 0 ? std::string("[error] Orvel did not start: it was stopped while it was starting.")
                                    : "[error] Orvel did not start (exit code " + platform::exit_code_text(*code) + ").");
      const std::string tail = _log_tail(paths.log_path);
      if (!tail.empty()) platform::complain(tail);
      platform::complain("[note] full log: " + paths.log_path.string());
      return 1;
    }
    tell_passes();
    const bool in_pass = log_passes.passes().under_way().has_value();
    const double now = elapsed();
    if (in_pass) deadline += now - seen_at;
    seen_at = now;
    if (!notified && now > config.slow_start_notice_s) {
      platform::say(in_pass ? "     still starting; the one-time pass above is under way, and this start waits for it "
                              "to end."
                            : "     still starting; unlocking a store takes a moment.");
      notified = true;
    }
    sleep_seconds(config.poll_s);
  }
  platform::complain("[error] Orvel did not answer within " + std::to_string(static_cast<long long>(config.ready_timeout_s)) +
           " seconds. It may still be starting; see " + paths.log_path.string() + ".");
  return 1;
}

}  // namespace orvel::cli
