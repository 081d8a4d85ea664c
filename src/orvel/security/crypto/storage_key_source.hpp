#pragma once
// Where the store passphrase comes from: the environment (the default) or a
// key command that the user configures, one shell command line whose standard
// output is the passphrase. The passphrase is handed over as raw bytes in a
// buffer the caller owns and wipes; it is never prompted for here.
//
//   ORVEL_STORAGE_KEY_SOURCE   "env" or "command" (trimmed, any case; any other
//                              word means "env"); wins over the settings
//   ORVEL_STORAGE_KEY_COMMAND  the key command; wins over the settings
//   ORVEL_STORAGE_PASSWORD     the passphrase of the environment source
//
// A variable present in the environment wins even when empty. Every call
// reads the environment anew; nothing is cached. Logger:
// orvel.security.storage_key_source.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/platform/process.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"
#include "orvel/security/crypto/storage_encryption_error.hpp"

namespace orvel::security::crypto {

inline constexpr std::string_view STORAGE_PASSWORD_ENV = "ORVEL_STORAGE_PASSWORD";
inline constexpr std::string_view STORAGE_KEY_SOURCE_ENV = "ORVEL_STORAGE_KEY_SOURCE";
inline constexpr std::string_view STORAGE_KEY_COMMAND_ENV = "ORVEL_STORAGE_KEY_COMMAND";

// How one key command run is bounded, and how often it is tried.
inline constexpr int COMMAND_ATTEMPTS = 3;
struct KeyCommandLimits {
  std::chrono::milliseconds timeout{60'000};      // one run
  std::chrono::milliseconds retry_delay{2'000};   // pause between runs
  std::chrono::milliseconds kill_drain{10'000};   // wait for the killed tree and its pipes
};

// Settings a host may pass; an absent or empty field counts as empty.
struct StorageKeySettings {
  std::optional<std::string> key_source;
  std::optional<std::string> key_command;
};

struct ResolvedKeySource {
  std::string source;   // trimmed and lower-cased
  std::string command;  // as given
};

ResolvedKeySource resolve_source(const std::optional<StorageKeySettings>& enc_config = std::nullopt);

// Whether a passphrase is configured, so that a new store is to be made
// encrypted: always for the "command" source (one without a command counts
// too, and resolve_storage_password() then refuses it with its reason), a
// non-empty ORVEL_STORAGE_PASSWORD otherwise. Never runs the command.
bool storage_encryption_requested(const std::optional<StorageKeySettings>& enc_config = std::nullopt);

// The passphrase bytes in a new buffer, or nothing (environment source,
// nothing set, not `required`). The command source runs the command up to
// COMMAND_ATTEMPTS times and returns the first output; a Ctrl+C (the
// process's interrupt flag, platform/signals.hpp) ends the attempts. Throws
// StorageEncryptionError:
//   "key_source='command' but ORVEL_STORAGE_KEY_COMMAND / key_command is empty"
//   "key_command failed after 3 attempts: <reason of the last run>"
//   "key_command was interrupted: <reason of the last run>" (or "... it was
//   not run" when the flag was up before the first run)
//   "Storage encryption enabled but ORVEL_STORAGE_PASSWORD not set" (required)
// A failure to kill a hung command's process tree reaches the caller as the
// platform's ProcessError.
std::optional<SecureBuffer> resolve_storage_password(const std::optional<StorageKeySettings>& enc_config = std::nullopt,
                                                     bool required = false, const KeyCommandLimits& limits = {});

// How a key command's shell starts as part of this process's own job: /bin/sh
// -c <command> in this process's process group with its standard input, so
// that a command reading the terminal (/dev/tty or its standard input, as
// `age -d` or `openssl enc -d` do) can prompt there; both outputs captured,
// the storage secrets left out of its environment.
platform::SpawnOptions terminal_key_command_spawn(std::string_view command);

// One run of a key command through /bin/sh -c. When standard input is a
// terminal, the command runs as part of this job (terminal_key_command_spawn):
// in a process group of its own it would be a background job of the
// terminal, stopped at its first read of it. Otherwise its standard input is
// the null device and it runs in a process group of its own. On time-out,
// and when an interrupt from the keyboard (Ctrl+C) ends the wait, the command
// and every process it started are killed.
// Standard output, stripped of ASCII white space, is the passphrase when the
// command exits with status 0. Otherwise no passphrase and the reason:
//   "failed to run: <error>", "timed out after <n>s", "stopped while it ran"
//   (the interrupt),
//   "exited with code <n>" (output present but a non-zero status; the output
//   is dropped), "returned empty output (exit code <n>)",
//   "returned empty output (exit code <n>; stderr: <first 300 characters>)".
struct KeyCommandRun {
  std::optional<SecureBuffer> password;
  std::string reason;
};
KeyCommandRun run_key_command_once(std::string_view command, const KeyCommandLimits& limits = {});

}  // namespace orvel::security::crypto
