/*
 * Reads a store's metadata table, unlocks the store with its current passphrase, asks for a new
 * one and hands it to a rotation scheduler. Control passes a row of gates (daemon, store lock,
 * metadata, current passphrase, new entry), and a gate that fails returns its exit code before the
 * next is tried. The claim, the unlocked manager and the scheduler are locals of one call, so the
 * order of their declarations decides when keys and lock are let go. The data key rotation uses
 * the same metadata reader.
 */
#include "orvel/maintenance/passphrase.hpp"

#include <ostream>
#include <string_view>

#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/storage/rotation_scheduler.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/maintenance/store_claim.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_setup.hpp"

namespace orvel::maintenance {

namespace fs = std::filesystem;
using maintenance::MaintenanceHooks;
using maintenance::SecureBuffer;

std::map<std::string, std::string> _meta(const fs::path& db_path) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing or zero-length file gives an empty map before SQLite is asked to open it. Callers
  // read an empty map as "no memory store here".
  if (!fs::exists(db_path, ec) || fs::file_size(db_path, ec) == 0 || ec) return out;
  try {
    storage::sqlite::OpenOptions o;
    o.read_only = true;
    o.busy_timeout_ms = 10'000;
    storage::sqlite::Connection conn(db_path.string(), o);
    for (const auto& row : conn.query("SELECT key, value FROM metadata")) {
      const auto* key = std::get_if<std::string>(&row[0]);
      const auto* value = std::get_if<std::string>(&row[1]);
      // A value that is not text is kept as an empty string, so contains() still finds its key
      // while the callers' empty() tests treat it as not set. A row whose key is not text is
      // skipped.
      if (key != nullptr) out[*key] = value != nullptr ? *value : std::string();
    }
  } catch (const storage::sqlite::SqliteError&) {
    // Rows already gathered are dropped, so a read that fails halfway cannot pass for a store that
    // merely lacks some keys.
    return {};
  }
  return out;
}

std::optional<SecureBuffer> _prompt_new(const MaintenanceHooks& hooks, bool confirm_prompt) {
  if (!hooks.interactive || !hooks.interactive() || !hooks.read_hidden) return std::nullopt;
  auto first = hooks.read_hidden("New passphrase (hidden, at least " + std::to_string(MIN_LENGTH) + " characters): ");
  if (!first || first->empty()) return std::nullopt;
  if (!confirm_prompt) return first;
  auto second = hooks.read_hidden("Type it again: ");
  if (!second) return std::nullopt;
  // An empty second entry also ends here, because the first is known not to be empty. Entries that
  // differ by one trailing blank do not match either, although trimming would later make them
  // equal.
  if (second->str() != first->str()) throw PassphraseError("The two entries do not match.");
  return first;
}

int change(const std::optional<std::string>& data_dir) { return change(data_dir, maintenance::default_hooks()); }

int change(const std::optional<std::string>& data_dir, const MaintenanceHooks& hooks) {
  std::ostream& out = *hooks.out;
  std::ostream& err = *hooks.err;
  const fs::path db_path = hooks.store_path(data_dir);
  if (hooks.daemon_answers && hooks.daemon_answers(data_dir)) {
    maintenance::write_daemon_refusal(err, "change your passphrase");
    return 2;
  }
  // Declared before the manager and the scheduler and so destroyed after them: the store stays
  // claimed until the keys are locked again.
  const maintenance::StoreClaim claim = maintenance::claim_store(db_path, "change-passphrase", "nothing was changed");
  if (claim.refused()) {
    err << claim.refusal << std::endl;
    return 2;
  }
  const auto meta = _meta(db_path);
  if (meta.empty()) {
    err << "[error] no memory store at " << db_path.string() << "." << std::endl;
    return 1;
  }
  const auto wrapped = meta.find("wrapped_dek");
  if (wrapped == meta.end() || wrapped->second.empty()) {
    if (meta.contains(std::string(storage::SEAL_OWED_META_KEY))) {
      err << "[error] " << storage::seal_owed_unencrypted_text(db_path, storage::store_kind(db_path))
          << ", so there is no passphrase to change yet; "
          << "nothing was changed." << std::endl;
      return 1;
    }
    err << "[error] this memory is not encrypted, so there is no passphrase to change." << std::endl;
    return 1;
  }
  std::optional<SecureBuffer> current = maintenance::key_source_passphrase();
  if (!current && hooks.prompt_passphrase) current = hooks.prompt_passphrase();
  const auto manager =
      maintenance::unlock_for_command(db_path, current, "your current passphrase is needed to change it", hooks, err);
  if (!manager) return 1;
  // Locks the manager on each way out from here on, early returns and a thrown Interrupted alike.
  // The scheduler is declared later, so it is already gone when this runs.
  struct LockOnExit {
    storage::StorageEncryptionManager& m;
    ~LockOnExit() { m.lock(); }
  } lock_on_exit{*manager};

  std::optional<SecureBuffer> entry;
  try {
    entry = _prompt_new(hooks, true);
  } catch (const PassphraseError& e) {
    err << "[error] " << e.what() << std::endl;
    return 1;
  }
  if (!entry || entry->empty()) {
    err << "[error] no new passphrase given; nothing was changed." << std::endl;
    return 1;
  }
  const auto uuid = meta.find("instance_uuid");
  // Set by the callback below when the scheduler hands over a recovery key. The failure handlers
  // read it to know whether a key on the screen has to be disowned.
  bool key_shown = false;
  auto scheduler = maintenance::command_scheduler(
      db_path, manager, *current, uuid != meta.end() ? uuid->second : std::string(), hooks,
      [&](const std::string& key) {
        hooks.print_recovery_banner(key, "PASSPHRASE CHANGED -- NEW RECOVERY KEY:");
        key_shown = true;
      });
  storage::StorageRotationRecord record;
  const auto key_never_stored = [&] {
    if (key_shown) {
      err << "[error] the recovery key shown above was never stored and opens nothing: keep your old one."
          << std::endl;
    }
  };
  const auto interrupted = [&] {
    err << "[note] interrupted: nothing was changed. Your old passphrase and recovery key still work." << std::endl;
    key_never_stored();
  };
  try {
    // _prompt_new names the minimum in its prompt but does not check it, so the limit is passed
    // along here with the untrimmed entry.
    record = scheduler->rotate_kek_with_new_password(entry->str(), "user", MIN_LENGTH);
  } catch (const base::ValueError& e) {
    err << "[error] " << e.what() << std::endl;
    return 1;
  } catch (const storage::StorageEncryptionError& e) {
    // A key command or probe that the signal ended fails in its own way.
    if (platform::interrupt_requested()) {
      // A throw from inside a handler is not caught by the handlers next to it, so the interrupt
      // note is printed once on either route.
      interrupted();
      throw platform::Interrupted();
    }
    err << "[error] the change failed and was rolled back: " << e.what()
        << ". Your old passphrase and recovery key still work." << std::endl;
    key_never_stored();
    return 1;
  } catch (const platform::Interrupted&) {
    interrupted();
    throw;
  }
  out << "[ok] your passphrase has been changed." << std::endl;
  // Sizes differ just when blanks were stripped: "  abcdefgh" has 10 characters and 8 after
  // stripping, so the note appears.
  if (base::py_strip(entry->str()).size() != entry->str().size()) {
    out << "[note] the blanks at the start or end of what you typed were removed: your new passphrase is the text "
           "without them."
        << std::endl;
  }
  out << "[important] backups you already made still open with your OLD passphrase and OLD recovery key, and always "
         "will. Make a fresh backup now so a new one opens with what you just chose:"
      << std::endl;
  out << "    orvel backup --db " << db_path.string() << " --out <file>" << std::endl;
  out << "[note] wherever you keep your passphrase for Orvel to read (ORVEL_STORAGE_PASSWORD), update it before you "
         "start again."
      << std::endl;
  return 0;
}

}  // namespace orvel::maintenance
