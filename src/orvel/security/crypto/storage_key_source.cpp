#include "orvel/security/crypto/storage_key_source.hpp"

#include <utility>

#include "orvel/base/format.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/base/env_reader.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/platform/terminal.hpp"
#include "orvel/security/crypto/memory_protection.hpp"

namespace orvel::security::crypto {

namespace {

const base::Logger& key_source_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.storage_key_source");
  return log;
}

constexpr std::size_t kStderrExcerpt = 300;

bool is_ascii_space(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string env_value(std::string_view name, std::string default_value) {
  return base::read_env(name, std::move(default_value)).value_or("");
}

// Seconds as the limit reads: "60", or "0.3" for a limit shorter than whole seconds.
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return base::float_repr(std::chrono::duration<double>(d).count());
}

}  // namespace

ResolvedKeySource resolve_source(const std::optional<StorageKeySettings>& enc_config) {
  const std::string cfg_source = enc_config ? enc_config->key_source.value_or("") : "";
  const std::string cfg_command = enc_config ? enc_config->key_command.value_or("") : "";
  std::string source = env_value(STORAGE_KEY_SOURCE_ENV, cfg_source);
  if (source.empty()) source = "env";
  return {base::py_lower(base::py_strip(source)), env_value(STORAGE_KEY_COMMAND_ENV, cfg_command)};
}

bool storage_encryption_requested(const std::optional<StorageKeySettings>& enc_config) {
  const ResolvedKeySource resolved = resolve_source(enc_config);
  // A command source without a command is configured all the same: a store
  // made for it must not go in clear, and its use fails with the reason.
  if (resolved.source == "command") return true;
  return !base::read_env(STORAGE_PASSWORD_ENV).value_or("").empty();
}

platform::SpawnOptions terminal_key_command_spawn(std::string_view command) {
  platform::SpawnOptions spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c", std::string(command)};
  spawn.env = platform::without_storage_secrets(platform::current_environment());
  spawn.input = platform::ChildInput::inherit;
  spawn.capture_stderr = true;
  return spawn;
}

KeyCommandRun run_key_command_once(std::string_view command, const KeyCommandLimits& limits) {
  const bool on_terminal = platform::stdin_is_terminal();
  platform::SpawnOptions spawn = terminal_key_command_spawn(command);
  if (!on_terminal) {
    spawn.input = platform::ChildInput::null_device;
    spawn.new_process_group = true;
  }
  // The whole tree goes: a command that started helpers leaves none behind.
  auto kill_command_tree = [&](platform::ChildProcess& child) {
    if (on_terminal) {
      child.kill_tree();
    } else {
      child.kill_group();
    }
  };

  std::optional<platform::ChildProcess> child;
  platform::ChildOutput output;
  try {
    child.emplace(platform::ChildProcess::spawn(spawn));
  } catch (const platform::ProcessError& e) {
    return {std::nullopt, std::string("failed to run: ") + e.what()};
  }
  try {
    output = child->communicate(std::chrono::steady_clock::now() + limits.timeout);
  } catch (const platform::Interrupted&) {
    // Ctrl+C ended the wait; the caller sees the flag and stops. What the
    // command started goes with it (the handle reaps the shell).
    kill_command_tree(*child);
    return {std::nullopt, "stopped while it ran"};
  } catch (const platform::ProcessError& e) {
    kill_command_tree(*child);
    return {std::nullopt, std::string("failed to run: ") + e.what()};
  }
  if (output.timed_out) {
    kill_command_tree(*child);
    try {
      child->communicate(std::chrono::steady_clock::now() + limits.kill_drain);
    } catch (const std::exception& e) {  // a read error, or Ctrl+C during the drain
      key_source_logger()->debug("key_command drain after kill failed: {}", e.what());
    }
    return {std::nullopt, "timed out after " + seconds_text(limits.timeout) + "s"};
  }

  if (platform::counts_as_interrupt(platform::through_shell(output.exit_code))) {
    // A stop signal that this process takes ended the command (a Ctrl+C at
    // the terminal reaches both): the caller sees the flag and stops.
    secure_wipe_bytes(output.out);
    return {std::nullopt, "stopped while it ran"};
  }
  std::size_t begin = 0, end = output.out.size();
  while (begin < end && is_ascii_space(static_cast<std::uint8_t>(output.out[begin]))) ++begin;
  while (end > begin && is_ascii_space(static_cast<std::uint8_t>(output.out[end - 1]))) --end;
  KeyCommandRun run;
  if (begin < end && output.exit_code == 0) {
    run.password.emplace(ByteView(reinterpret_cast<const std::uint8_t*>(output.out.data()) + begin, end - begin));
  } else if (begin < end) {
    // A failing command's output is not trusted as a passphrase, and it never
    // reaches the reason text.
    run.reason = "exited with code " + platform::exit_code_text(output.exit_code);
  } else {
    const std::string stderr_text = base::to_utf8(base::to_u32(output.err));
    const std::string snip = base::cp_cut(base::py_strip(stderr_text), kStderrExcerpt);
    run.reason = "returned empty output (exit code " + platform::exit_code_text(output.exit_code) +
                 (snip.empty() ? ")" : "; stderr: " + snip + ")");
  }
  secure_wipe_bytes(output.out);
  return run;
}

std::optional<SecureBuffer> resolve_storage_password(const std::optional<StorageKeySettings>& enc_config,
                                                     bool required, const KeyCommandLimits& limits) {
  const ResolvedKeySource resolved = resolve_source(enc_config);
  if (resolved.source == "command") {
    if (resolved.command.empty()) {
      throw StorageEncryptionError("key_source='command' but ORVEL_STORAGE_KEY_COMMAND / key_command is empty");
    }
    // Ctrl+C before the first run: nothing is started.
    if (platform::interrupt_requested()) throw StorageEncryptionError("key_command was interrupted: it was not run");
    std::string last_error;
    for (int attempt = 1; attempt <= COMMAND_ATTEMPTS; ++attempt) {
      KeyCommandRun run = run_key_command_once(resolved.command, limits);
      if (run.password) return std::move(run.password);
      last_error = std::move(run.reason);
      // Ctrl+C (which also reaches a command that asks on the terminal) is
      // an answer, not a failure to retry.
      if (platform::interrupt_requested()) throw StorageEncryptionError("key_command was interrupted: " + last_error);
      if (attempt < COMMAND_ATTEMPTS) {
        const double delay = std::chrono::duration<double>(limits.retry_delay).count();
        key_source_logger()->warn("{}", base::pct("key_command attempt %d/%d %s; retrying in %.0fs", attempt,
                                                  COMMAND_ATTEMPTS, last_error, delay));
        if (!platform::sleep_unless_interrupted(limits.retry_delay))
          throw StorageEncryptionError("key_command was interrupted: " + last_error);
      }
    }
    throw StorageEncryptionError("key_command failed after " + std::to_string(COMMAND_ATTEMPTS) +
                                 " attempts: " + last_error);
  }
  std::string password = env_value(STORAGE_PASSWORD_ENV, "");
  if (password.empty()) {
    if (required) throw StorageEncryptionError("Storage encryption enabled but ORVEL_STORAGE_PASSWORD not set");
    return std::nullopt;
  }
  SecureBuffer out{ByteView(password)};
  secure_wipe_bytes(password);
  return out;
}

}  // namespace orvel::security::crypto
