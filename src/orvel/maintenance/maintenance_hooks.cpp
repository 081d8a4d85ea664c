/*
 * Gives the offline maintenance commands their surroundings and opens the store for them.
 * default_hooks lays the installed hooks over built-in ones, and both it and set_command_hooks
 * reach the one shared set under a mutex. A command can then take its passphrase from
 * key_source_passphrase, get an unlocked manager from unlock_for_command and hand that to
 * command_scheduler. Ordinary refusals come back as an empty result, whereas Ctrl+C is turned into
 * an exception so that the command stops.
 */
#include "orvel/maintenance/maintenance_hooks.hpp"

#include <iostream>
#include <mutex>
#include <utility>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/storage/offline_opener.hpp"
#include "orvel/storage/unlock.hpp"

namespace orvel::maintenance {

namespace {

std::mutex& installed_hooks_mutex() {
  static std::mutex m;
  return m;
}
// Read or replaced only while installed_hooks_mutex() is held. As a function-local static it is
// built on first use, so it does not depend on the order in which other globals are initialized.
MaintenanceHooks& installed_hooks() {
  static MaintenanceHooks hooks;
  return hooks;
}

// An empty std::function tests false, so a hook that was not installed leaves the built-in one in
// place.
template <typename T>
void keep_set(T& target, T&& given) {
  if (given) target = std::move(given);
}

}  // namespace

std::string plain_recovery_banner(std::string_view recovery_key, std::string_view headline) {
  const std::string rule(64, '=');
  std::string text = rule + "\n" + std::string(headline) + "\n(the old recovery key is now INVALID)\n\n    " +
                     std::string(recovery_key) + "\n\n" + rule + "\n";
  return text;
}

MaintenanceHooks default_hooks() {
  MaintenanceHooks h;
  h.store_path = [](const std::optional<std::string>& data_dir) {
    // An empty directory text counts as none. "/srv/x" gives "/srv/x/db/orvel_memory.db", while
    // the default is relative to the working directory.
    const std::filesystem::path dir = data_dir && !data_dir->empty() ? *data_dir : std::string("data/orvel");
    return dir / "db" / "orvel_memory.db";
  };
  h.prompt_passphrase = [] { return std::optional<SecureBuffer>(); };
  h.interactive = [] { return false; };
  h.read_hidden = [](std::string_view) { return std::optional<SecureBuffer>(); };
  h.print_recovery_banner = [](const std::string& key, std::string_view headline) {
    std::cout << plain_recovery_banner(key, headline) << std::flush;
    // The flush before this test forces the text out, so a full disk or closed pipe shows up here
    // and not after the command has gone on as if the key had been shown.
    if (!std::cout) throw std::runtime_error("the recovery key could not be written to standard output");
  };
  h.fingerprint = [](std::string_view instance_uuid) {
    const auto fp = security::crypto::collect_and_hash(instance_uuid);
    return security::crypto::Bytes(fp.begin(), fp.end());
  };
  h.out = &std::cout;
  h.err = &std::cerr;
  std::lock_guard<std::mutex> hold(installed_hooks_mutex());
  // Works on a copy, so the moves below empty only that copy and the installed set can be used
  // again by the next call.
  MaintenanceHooks installed = installed_hooks();
  keep_set(h.store_path, std::move(installed.store_path));
  // This hook has no built-in version and may still be empty afterwards; calling it unset would
  // throw std::bad_function_call, so test it first.
  keep_set(h.daemon_answers, std::move(installed.daemon_answers));
  keep_set(h.prompt_passphrase, std::move(installed.prompt_passphrase));
  keep_set(h.interactive, std::move(installed.interactive));
  keep_set(h.read_hidden, std::move(installed.read_hidden));
  keep_set(h.print_recovery_banner, std::move(installed.print_recovery_banner));
  keep_set(h.fingerprint, std::move(installed.fingerprint));
  if (installed.out != nullptr) h.out = installed.out;
  if (installed.err != nullptr) h.err = installed.err;
  return h;
}

std::optional<SecureBuffer> key_source_passphrase() {
  std::optional<SecureBuffer> pw;
  try {
    pw = security::crypto::resolve_storage_password(std::nullopt, false);
  } catch (const std::exception& e) {
    // A key command that Ctrl+C ended is the user's stop, not a missing
    // passphrase to ask for instead.
    platform::check_interrupt();
    static const base::Logger& l = base::get_logger("orvel.maintenance");
    l->debug("key source gave no passphrase: {}", e.what());
    return std::nullopt;
  }
  // Checked again because Ctrl+C can also arrive when the key source returns normally.
  platform::check_interrupt();
  if (!pw || pw->empty() || !base::is_valid_utf8(pw->str())) return std::nullopt;
  return pw;
}

std::unique_ptr<storage::RotationScheduler> command_scheduler(const std::filesystem::path& db_path,
                                                              std::shared_ptr<storage::StorageEncryptionManager> manager,
                                                              const SecureBuffer& current, std::string instance_uuid,
                                                              const MaintenanceHooks& hooks,
                                                              storage::RecoveryKeyCallback on_recovery_key) {
  // Copies the passphrase, so the scheduler does not depend on the lifetime of `current`. The
  // callback shares ownership of the copy and hands out a fresh buffer on each call; the
  // fingerprint hook and the uuid are stored in their callback as well.
  auto passphrase = std::make_shared<SecureBuffer>(current.view());
  storage::RotationSchedulerOptions options;
  options.recovery_key_callback = std::move(on_recovery_key);
  return std::make_unique<storage::RotationScheduler>(
      db_path.string(), std::move(manager),
      [passphrase]() { return std::optional<SecureBuffer>(SecureBuffer(passphrase->view())); },
      [fingerprint = hooks.fingerprint, uuid = std::move(instance_uuid)] { return fingerprint(uuid); },
      storage::DEFAULT_DEK_ROTATION_DAYS, storage::DEFAULT_KEK_ROTATION_DAYS, storage::RotationEventCallback{},
      std::move(options));
}

void write_daemon_refusal(std::ostream& err, std::string_view what) {
  err << "[error] Orvel is running. Stop it first, then " << what << ":\n    orvel stop" << std::endl;
}

// Replaces the whole set: a hook installed earlier but left unset here goes back to the built-in
// one. Hooks already obtained from default_hooks do not change.
void set_command_hooks(MaintenanceHooks hooks) {
  std::lock_guard<std::mutex> hold(installed_hooks_mutex());
  installed_hooks() = std::move(hooks);
}

// Returns a manager that is still unlocked, or null after writing the reason to `err`. Only a
// StorageEncryptionError from the unlock is reported as a wrong passphrase; other exceptions there
// reach the caller.
std::shared_ptr<storage::StorageEncryptionManager> unlock_for_command(const std::filesystem::path& db_path,
                                                                      const std::optional<SecureBuffer>& current,
                                                                      std::string_view missing,
                                                                      const MaintenanceHooks& hooks,
                                                                      std::ostream& err) {
  if (!current || current->empty()) {
    err << "[error] " << missing << ". Set ORVEL_STORAGE_PASSWORD, or run this where you can type." << std::endl;
    return nullptr;
  }
  std::shared_ptr<storage::StorageEncryptionManager> manager;
  try {
    manager = storage::unlock_from_db_metadata(db_path, storage::Password(current->str()),
                                               std::make_shared<storage::StorageEncryptionManager>(hooks.encryption));
  } catch (const storage::StorageEncryptionError& e) {
    // A hardware probe ended by Ctrl+C can make the unlock fail; checking first keeps that from
    // being reported as a wrong passphrase.
    platform::check_interrupt();
    err << "[error] that passphrase does not open this memory: " << e.what() << std::endl;
    return nullptr;
  }
  // Ctrl+C during the unlock: stop before anything is asked or written.
  if (platform::interrupt_requested()) {
    manager->lock();
    throw platform::Interrupted();
  }
  // A store whose key envelope went in before its rows were sealed is
  // finished first, as the daemon's open finishes it: the command then works
  // on sealed rows only.
  try {
    storage::finish_seal_under_envelope(db_path, *manager, hooks.encryption);
  } catch (const std::exception& e) {
    // Locks before the interrupt check, because that check may throw and leave this block with the
    // manager still unlocked.
    manager->lock();
    platform::check_interrupt();
    err << "[error] the memories this store still holds in clear under its key envelope could not be encrypted ("
        << e.what() << "), so nothing else was done; 'orvel start' encrypts them as it opens the store." << std::endl;
    return nullptr;
  }
  return manager;
}

}  // namespace orvel::maintenance
