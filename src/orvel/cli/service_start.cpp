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
#include "orvel/cli/service.hpp"
#include "orvel/maintenance/store_claim.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/plaintext_gate.hpp"

namespace orvel::cli {

using platform::complain;
using platform::say;

namespace {

constexpr std::string_view SERVER_PROGRAM = "orvel-server";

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
                     const platform::Environment& env) {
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
  const bool encrypted = _store_is_encrypted(paths.db_path);
  const bool recovering = !recovery_key_in(env).empty();

  std::optional<server::SecureBuffer> passphrase;
  try {
    passphrase = server::_resolve_passphrase();
  } catch (const std::exception&) {
    // A failing key command or bytes that are not text: the prompt may still
    // supply one, and otherwise the daemon reports its own refusal.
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
    if (passphrase) env["ORVEL_STORAGE_PASSWORD"] = std::string(passphrase->str());
  }
  const bool first_boot = !encrypted && passphrase.has_value();

  if (first_boot || recovering) {
    // The store opening below runs in this process and reads the passphrase
    // from its settings.
    if (passphrase) base::set_env_overlay("ORVEL_STORAGE_PASSWORD", std::string(passphrase->str()));
    server::StoreOpenOptions options = config.store_open;
    options.prompt = nullptr;
    server::StorageBoot boot;
    try {
      boot = server::open_server_storage(paths.db_path.string(), options);
    } catch (const server::RecoveryKeyPending& pending) {
      // The new envelope is written: its key must reach the user before the
      // failure does.
      server::print_recovery_banner(pending.recovery_key_display, pending.rebound);
      std::rethrow_if_nested(pending);
      throw;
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
  if (const auto running = probe(paths)) {
    platform::say("[ok] Orvel is already running on " + _shown(*running, "host") + ":" + _shown(*running, "port") +
        ".");
    return 0;
  }
  // The store is held from here until just before the daemon is spawned, so
  // that no command writes it while the first boot or re-binding runs here,
  // and no second start works on it at once. A daemon that holds it without
  // answering (still unlocking it, or stuck) keeps its record, and no second
  // one starts.
  std::shared_ptr<storage::StoreLock> held;
  try {
    if (auto claimed = storage::StoreLock::claim(paths.db_path, "orvel start"))
      held = std::make_shared<storage::StoreLock>(std::move(*claimed));
  } catch (const storage::StoreInUse& in_use) {
    if (in_use.holder().is_daemon())
      platform::complain("[error] " + std::string(in_use.what()) + ", which does not answer yet; nothing was started. See " +
               paths.log_path.string() + ".");
    else
      platform::complain(maintenance::store_refusal(in_use, "nothing was started"));
    return 1;
  }
  if (read_discovery(paths)) {
    std::error_code ec;
    fs::remove(paths.discovery_path, ec);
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

  // The daemon takes the store's lock itself.
  if (held) held->release();
  auto process = _spawn(command, paths.log_path, env);
  const auto started = std::chrono::steady_clock::now();
  bool notified = false;
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  while (elapsed() < config.ready_timeout_s) {
    platform::check_interrupt();
    if (const auto info = probe(paths, 2.0)) {
      platform::say("[ok] Orvel is running.");
      platform::say("     Address  " + _shown(*info, "host") + ":" + _shown(*info, "port"));
      platform::say("     Store    " + paths.db_path.string());
      platform::say("     Log      " + paths.log_path.string());
      platform::say("Stop it with 'orvel stop'. Check on it with 'orvel status'.");
      return 0;
    }
    if (const auto code = process.poll()) {
      platform::complain("[error] Orvel did not start (exit code " + platform::exit_code_text(*code) + ").");
      const std::string tail = _log_tail(paths.log_path);
      if (!tail.empty()) platform::complain(tail);
      platform::complain("[note] full log: " + paths.log_path.string());
      return 1;
    }
    if (!notified && elapsed() > config.slow_start_notice_s) {
      platform::say("     still starting; unlocking a store takes a moment.");
      notified = true;
    }
    sleep_seconds(config.poll_s);
  }
  platform::complain("[error] Orvel did not answer within " + std::to_string(static_cast<long long>(config.ready_timeout_s)) +
           " seconds. It may still be starting; see " + paths.log_path.string() + ".");
  return 1;
}

}  // namespace orvel::cli
