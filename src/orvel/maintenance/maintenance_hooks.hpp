#pragma once
// What the offline store-maintenance commands (`orvel change-passphrase`,
// `orvel rotate-key`) take from around them: the store of a data directory,
// whether its daemon answers, the terminal, the recovery-key banner, the
// output streams, the machine fingerprint and the key cost. The command line
// installs its own with set_command_hooks before it runs a command; tests
// pass theirs directly.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/rotation_scheduler.hpp"

namespace orvel::maintenance {

using security::crypto::SecureBuffer;

struct MaintenanceHooks {
  // The store file of a data directory (none: the default data directory).
  std::function<std::filesystem::path(const std::optional<std::string>& data_dir)> store_path;
  // Whether the daemon named by the data directory's discovery file answers
  // a ping. Unset: no daemon is looked for.
  std::function<bool(const std::optional<std::string>& data_dir)> daemon_answers;
  // The terminal prompt for an existing store's passphrase; nothing without a
  // terminal, at end of input or for an empty entry.
  std::function<std::optional<SecureBuffer>()> prompt_passphrase;
  // Whether standard input and standard error are terminals.
  std::function<bool()> interactive;
  // One line read without echo after `prompt`; nothing at end of input, on an
  // interrupt or a read error.
  std::function<std::optional<SecureBuffer>(std::string_view prompt)> read_hidden;
  // Shows a new recovery key once on standard output; throws when it cannot.
  std::function<void(const std::string& recovery_key, std::string_view headline)> print_recovery_banner;
  // The machine fingerprint bound to a store's instance id.
  std::function<security::crypto::Bytes(std::string_view instance_uuid)> fingerprint;
  // Standard output and standard error.
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The key cost of the managers the commands unlock (tests lower it).
  storage::StorageEncryptionOptions encryption;
};

// The installed hooks, with the built-in ones where none was installed: the
// store <data-dir>/db/orvel_memory.db ("data/orvel" by default), no daemon
// check, no terminal, a plain banner, this machine's fingerprint
// (collect_and_hash), the process's standard streams.
MaintenanceHooks default_hooks();
// Installs the command line's hooks; unset members keep the built-in ones.
// Call before any thread starts.
void set_command_hooks(MaintenanceHooks hooks);

// The passphrase of the configured key source (the key command or
// ORVEL_STORAGE_PASSWORD) when it gives a non-empty UTF-8 text; nothing
// otherwise, a failing key command included. A Ctrl+C before it returns (a
// key command it ended included) throws platform::Interrupted: the command
// stops instead of asking on the terminal.
std::optional<SecureBuffer> key_source_passphrase();

// The scheduler the commands rotate with: `current` as the passphrase, the
// machine fingerprint over `instance_uuid` (computed anew on each call; a
// hardware probe ended by Ctrl+C throws platform::Interrupted), default
// intervals, no event callback.
std::unique_ptr<storage::RotationScheduler> command_scheduler(const std::filesystem::path& db_path,
                                                              std::shared_ptr<storage::StorageEncryptionManager> manager,
                                                              const SecureBuffer& current, std::string instance_uuid,
                                                              const MaintenanceHooks& hooks,
                                                              storage::RecoveryKeyCallback on_recovery_key);

// Unlocks the store at `db_path` with `current` for a maintenance command;
// `missing` starts the refusal when no passphrase was given ("your passphrase
// is needed to ..."). A store whose key envelope went in before its rows
// were sealed has them sealed here, as the daemon's open seals them
// (storage::finish_seal_under_envelope). On a refusal the message goes to
// `err` and the result is empty. A Ctrl+C during the unlock (a hardware probe
// it ended included) throws platform::Interrupted, the manager locked.
std::shared_ptr<storage::StorageEncryptionManager> unlock_for_command(const std::filesystem::path& db_path,
                                                                      const std::optional<SecureBuffer>& current,
                                                                      std::string_view missing,
                                                                      const MaintenanceHooks& hooks,
                                                                      std::ostream& err);

// The refusal while the daemon answers, ending "then <what>:".
void write_daemon_refusal(std::ostream& err, std::string_view what);

// The banner's text as the built-in hook prints it.
std::string plain_recovery_banner(std::string_view recovery_key, std::string_view headline);

}  // namespace orvel::maintenance
