// Opening the daemon's store: deciding the way, and the re-binding, unlock,
// first-boot and plaintext ways themselves.
#include <exception>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/terminal.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/factory.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_setup.hpp"
#include "orvel/storage/unlock.hpp"

namespace orvel::server {

namespace fs = std::filesystem;
using security::crypto::StorageEncryptionError;
using storage::StorageEncryptionManager;

namespace {

const base::Logger& setup_logger() {
  static const base::Logger& logger = base::get_logger("orvel.server.setup");
  return logger;
}

using MetaMap = std::map<std::string, std::string>;

// The value of `key` when present and not empty.
std::optional<std::string> meta_value(const MetaMap& meta, const std::string& key) {
  const auto it = meta.find(key);
  if (it == meta.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string sqlite_value_text(const storage::sqlite::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return base::float_repr(*d);
  if (const auto* b = std::get_if<storage::sqlite::Blob>(&value)) return std::string(b->begin(), b->end());
  return "";
}

// A passphrase buffer as the manager takes text: strict UTF-8, counted in
// characters. The buffer is borrowed, not copied.
storage::Password passphrase_text(const SecureBuffer& passphrase) {
  base::require_utf8(passphrase.str());
  return storage::Password(passphrase.str());
}

security::crypto::Fingerprint machine_fingerprint(const StoreOpenOptions& options, std::string_view instance_uuid) {
  if (options.fingerprint) return options.fingerprint(instance_uuid);
  return security::crypto::collect_and_hash(instance_uuid);
}

std::shared_ptr<StorageEncryptionManager> new_manager(const StoreOpenOptions& options) {
  return std::make_shared<StorageEncryptionManager>(options.encryption);
}

// A new recovery key is shown once, on a terminal; where it cannot be, the
// start that would make one is refused before anything is written.
void require_key_display(const StoreOpenOptions& options, const std::string& db_path) {
  const bool ready = options.key_display_ready ? options.key_display_ready() : platform::stdout_is_terminal();
  if (ready) return;
  throw StorageEncryptionError(
      "[FAIL-CLOSED] This start would make a new recovery key for\n  " + db_path +
      "\nand that key is shown only once, on a terminal: standard output is not a terminal here, so the key "
      "would be lost or land in a log file. Run orvel-server in a terminal for this start (the first boot, or "
      "the re-binding after a recovery); nothing was written.");
}

// Removes a variable from the process environment and from the in-process
// overlay, so that no later reader or child sees it.
void drop_env(std::string_view name) {
  base::unset_process_env(name);
  if (base::get_env_overlay(name)) base::set_env_overlay(name, std::nullopt);
}

// The backend on a store whose new envelope is already written: a failure
// here must not lose the new recovery key.
std::shared_ptr<storage::StorageBackend> encrypted_backend_keeping_key(
    const std::string& db_path, const std::shared_ptr<StorageEncryptionManager>& manager,
    const std::string& recovery_key_display, bool rebound) {
  try {
    storage::BackendOptions backend_options;
    backend_options.path = db_path;
    backend_options.encryption_manager = manager;
    return storage::create_storage_backend("encrypted_sqlite", backend_options);
  } catch (...) {
    std::throw_with_nested(RecoveryKeyPending(recovery_key_display, rebound));
  }
}

// Writes a new envelope, showing its recovery key before the commit when
// the caller shows keys itself; whether it did.
bool persist_showing_key(const std::string& db_path, const storage::FirstBootResult& result,
                         const storage::MetadataEntries& extra, bool first_boot,
                         const std::optional<std::string>& replaces, bool rebound, const StoreOpenOptions& options) {
  EnvelopeCommit commit;
  commit.replaces = replaces;
  commit.rebound = rebound;
  bool shown = false;
  if (options.show_recovery_key)
    commit.before = [&] {
      options.show_recovery_key(result.recovery_key_display, rebound);
      shown = true;
    };
  _persist_envelope(db_path, result.metadata_entries(), extra, first_boot, commit);
  return shown;
}

// The backend over a store whose new envelope is written; a key not shown
// yet travels with a failure (RecoveryKeyPending).
std::shared_ptr<storage::StorageBackend> backend_after_envelope(
    const std::string& db_path, const std::shared_ptr<StorageEncryptionManager>& manager,
    const storage::FirstBootResult& result, bool key_shown, bool rebound) {
  if (!key_shown) return encrypted_backend_keeping_key(db_path, manager, result.recovery_key_display, rebound);
  storage::BackendOptions backend_options;
  backend_options.path = db_path;
  backend_options.encryption_manager = manager;
  return storage::create_storage_backend("encrypted_sqlite", backend_options);
}

StorageBoot encrypted_boot(std::shared_ptr<storage::StorageBackend> backend,
                           std::shared_ptr<StorageEncryptionManager> manager) {
  StorageBoot boot;
  boot.backend = std::move(backend);
  boot.encryption_manager = std::make_shared<ManagerKeyLock>(std::move(manager));
  boot.encrypted = true;
  return boot;
}

// ---- the four ways ---------------------------------------------------------------------------

StorageBoot rebind_way(const std::string& db_path, const MetaMap& meta, const std::optional<SecureBuffer>& passphrase,
                       const std::string& recovery_key, const StoreOpenOptions& options) {
  if (!passphrase)
    throw StorageEncryptionError(
        "ORVEL_RECOVERY_KEY is set but no passphrase is available. The rebind derives a fresh hardware-bound key "
        "from your passphrase -- set ORVEL_STORAGE_PASSWORD (or answer the prompt) and restart.");
  const auto wrapped_recovery = meta_value(meta, "wrapped_dek_recovery");
  if (!wrapped_recovery)
    throw StorageEncryptionError("a recovery key was supplied but this store has no recovery-wrapped key");
  const auto salt = meta_value(meta, "encryption_salt");
  if (!salt) throw StorageEncryptionError("store is missing encryption_salt; envelope is damaged");
  const std::string instance_uuid = meta_value(meta, "instance_uuid").value_or("");
  require_key_display(options, db_path);

  auto manager = new_manager(options);
  manager->unlock_from_recovery(recovery_key, base::base64_decode(*wrapped_recovery, base::Base64Mode::lenient));
  const auto fingerprint = machine_fingerprint(options, instance_uuid);
  const auto result = manager->rebind_after_recovery(passphrase_text(*passphrase), base::hex_decode(*salt),
                                                     fingerprint);
  // The old recovery key stops working as the new wrap commits: the new one
  // is shown before.
  const bool shown = persist_showing_key(db_path, result, {}, false, std::nullopt, true, options);
  drop_env(ENV_RECOVERY_KEY);
  drop_env(LEGACY_ENV_RECOVERY_KEY);
  setup_logger()->warn(
      "[ORB-5] RECOVERY REBIND complete -- the old recovery key is now INVALID; a new one was generated (shown "
      "once).");
  auto backend = backend_after_envelope(db_path, manager, result, shown, true);
  StorageBoot boot = encrypted_boot(std::move(backend), std::move(manager));
  boot.rebound = true;
  if (!shown) boot.recovery_key_display = result.recovery_key_display;
  return boot;
}

StorageBoot unlock_way(const std::string& db_path, const SecureBuffer& passphrase, const StoreOpenOptions& options) {
  auto manager = new_manager(options);
  if (options.fingerprint) {
    const auto meta = storage::read_unlock_metadata(db_path);
    manager->unlock_from_password(passphrase_text(passphrase), meta.salt,
                                  options.fingerprint(meta.instance_uuid), meta.wrapped_dek, meta.pq);
  } else {
    storage::unlock_from_db_metadata(db_path, passphrase_text(passphrase), manager);
  }
  storage::BackendOptions backend_options;
  backend_options.path = db_path;
  backend_options.encryption_manager = manager;
  auto backend = storage::create_storage_backend("encrypted_sqlite", backend_options);
  return encrypted_boot(std::move(backend), std::move(manager));
}

// `meta` is what the store held when it was read: a set-up cut short after
// its envelope (nothing sealed under it) has that envelope replaced.
StorageBoot first_boot_way(const std::string& db_path, const MetaMap& meta, const SecureBuffer& passphrase,
                           const StoreOpenOptions& options) {
  require_key_display(options, db_path);
  auto manager = new_manager(options);
  const auto salt = manager->generate_salt();
  const std::string instance_uuid = meta_value(meta, "instance_uuid").value_or(base::uuid4());
  const auto fingerprint = machine_fingerprint(options, instance_uuid);
  const auto result = manager->first_boot_setup(passphrase_text(passphrase), salt, fingerprint);
  const bool shown = persist_showing_key(
      db_path, result,
      {{"encryption_salt", base::hex_encode(salt.data(), salt.size())}, {"instance_uuid", instance_uuid}}, true,
      meta_value(meta, "wrapped_dek"), false, options);
  auto backend = backend_after_envelope(db_path, manager, result, shown, false);
  StorageBoot boot = encrypted_boot(std::move(backend), std::move(manager));
  boot.first_boot = true;
  if (!shown) boot.recovery_key_display = result.recovery_key_display;
  return boot;
}

StorageBoot plaintext_way(const std::string& db_path, const storage::StoreKind& kind) {
  // An import's memories still to be encrypted are not served in clear, and
  // nothing (the plaintext acknowledgement neither) is written to them.
  if (kind.owes_seal()) throw storage::SealOwedRefused(storage::seal_owed_refusal_text(db_path, kind));
  storage::enforce_plaintext_gate(db_path);
  storage::BackendOptions backend_options;
  backend_options.path = db_path;
  StorageBoot boot;
  boot.backend = storage::create_storage_backend("sqlite", backend_options);
  boot.encrypted = false;
  return boot;
}

}  // namespace

// ---- pieces ----------------------------------------------------------------------------------------

std::map<std::string, std::string> _read_meta(const std::string& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec) || fs::file_size(db_path, ec) == 0 || ec) return {};
  MetaMap meta;
  // A write cut short leaves a journal that a read-only connection cannot
  // roll back.
  storage::roll_back_hot_journal(db_path);
  try {
    // Read-only by open flag, never through a URI made from the path.
    storage::sqlite::OpenOptions open_options;
    open_options.read_only = true;
    open_options.busy_timeout_ms = 10'000;
    storage::sqlite::Connection conn(db_path, open_options);
    if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='metadata'")) return {};
    for (const auto& row : conn.query("SELECT key, value FROM metadata")) {
      const auto* key = std::get_if<std::string>(&row[0]);
      if (key) meta[*key] = sqlite_value_text(row[1]);
    }
  } catch (const storage::sqlite::SqliteError& exc) {
    setup_logger()->warn("could not read metadata from {}: {}", db_path, storage::sqlite::cause_text(exc));
    if (auto refusal = storage::hot_journal_refusal(db_path, exc))
      throw StorageEncryptionError("[FAIL-CLOSED] " + *refusal + ". Nothing was changed.");
    // The store may well hold an envelope and sealed records: setting it up
    // anew would make them unreadable, so the start stops here. A reader
    // needs a little room beside the store (its log's shared index): on a
    // full disk that is what failed, and what to mend.
    const auto full = storage::sqlite::is_file_failure(exc) ? platform::full_disk_text(fs::path(db_path).parent_path()) : std::nullopt;
    throw StorageEncryptionError("[FAIL-CLOSED] Could not read the metadata of the existing store:\n  " + db_path +
                                 "\n(" + storage::sqlite::cause_text(exc) +
                                 ")\nIt may hold an encryption envelope, so this start is refused rather than "
                                 "setting the store up anew. " +
                                 (full ? "Reading it takes a little room beside it, and " + *full +
                                             ": free some room there and restart. Nothing was changed."
                                       : std::string("Check that the file is an Orvel store, readable by this user "
                                                     "and not held locked by another process, and restart.")));
  }
  return meta;
}

RecoveryKeyNotStored::RecoveryKeyNotStored(const std::string& db_path, bool rebound, const std::string& cause)
    : StorageEncryptionError(
          "[FAIL-CLOSED] The new key envelope of\n  " + db_path + "\ncould not be stored (" + cause +
          "): the recovery key shown above was never stored and opens nothing" +
          (rebound ? std::string(": keep your old one, which still opens the store with the passphrase it had.")
                   : std::string("; the store was not set up. Start again once the cause is resolved."))) {}

void _persist_envelope(const std::string& db_path, const storage::MetadataEntries& entries,
                       const storage::MetadataEntries& extra, bool first_boot, const EnvelopeCommit& commit) {
  const fs::path path(db_path);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::error_code ec;
  const bool fresh = !fs::exists(path, ec) || (fs::file_size(path, ec) == 0 && !ec);
  storage::sqlite::OpenOptions open_options;
  open_options.busy_timeout_ms = 30'000;
  // A new store file is the user's private memory from its first byte, as
  // the SQLite backend makes it: owner-only, also where a link leads, and
  // so are the journal, -wal and -shm SQLite makes beside it.
  open_options.owner_only = true;
  storage::sqlite::Connection conn(db_path, open_options);
  conn.exec("PRAGMA busy_timeout=30000");
  // Before the first table, as the backend sets up a new store.
  if (fresh) conn.exec("PRAGMA auto_vacuum = INCREMENTAL");
  // The envelope is one step of a set-up: the table that holds it goes in
  // with it, or nothing does.
  conn.exec("BEGIN IMMEDIATE");
  conn.exec(std::string(storage::CREATE_METADATA_SQL).c_str());
  storage::setup_step("envelope: metadata made");
  if (first_boot) {
    // The store was read as unencrypted before the key was made; an envelope
    // written since then seals records under its own data key, and replacing
    // it would make them unreadable.
    const auto row = conn.query_one("SELECT value FROM metadata WHERE key = 'wrapped_dek'");
    const std::string held = row && !row->empty() ? sqlite_value_text((*row)[0]) : std::string();
    if (!held.empty() && held != commit.replaces.value_or(std::string())) {
      conn.rollback();
      conn.close();
      throw StorageEncryptionError(
          "[FAIL-CLOSED] An encryption envelope was written to this store while this first boot was being set "
          "up:\n  " + db_path +
          "\nIt is kept as it is and this first boot is refused; nothing was written. Start again to unlock the "
          "store with its passphrase.");
    }
    // From this envelope on, every opening of the store is encrypted and
    // seals what an import left in clear.
    conn.execute("DELETE FROM metadata WHERE key = ?", {std::string(storage::SEAL_OWED_META_KEY)});
  }
  for (const auto* pairs : {&entries, &extra})
    for (const auto& [key, value] : *pairs)
      conn.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", {key, value});
  const auto stale = storage::envelope_stale_key_deletions(entries);
  for (const auto& key : stale) conn.execute("DELETE FROM metadata WHERE key = ?", {key});
  bool key_shown = false;
  if (commit.before) {
    commit.before();
    key_shown = true;
  }
  try {
    storage::setup_step("envelope: before commit");
    conn.commit();
  } catch (const storage::sqlite::SqliteError& exc) {
    conn.close();
    if (key_shown) throw RecoveryKeyNotStored(db_path, commit.rebound, storage::sqlite::cause_text(exc));
    throw;
  }
  conn.close();
  storage::setup_step("envelope: committed");
  if (!stale.empty()) {
    std::string joined;
    for (const auto& key : stale) joined += (joined.empty() ? "" : ", ") + key;
    setup_logger()->warn(
        "[ORB-5] envelope downgraded to the classical chain (no post-quantum backend available here); removed "
        "stale PQ rows: {}. Installing PQ support and re-running setup restores the hybrid envelope.",
        joined);
  }
}

std::optional<SecureBuffer> _resolve_passphrase() {
  auto buffer = security::crypto::resolve_storage_password(std::nullopt, false);
  if (!buffer) return std::nullopt;
  if (!base::is_valid_utf8(buffer->str())) {
    buffer->wipe();
    throw base::UnicodeError("the storage passphrase is not valid UTF-8 text");
  }
  return buffer;
}

StorageEncryptionError _refuse_locked(const std::string& db_path) {
  return StorageEncryptionError(
      "[FAIL-CLOSED] This data directory is ENCRYPTED but no key is available:\n  " + db_path +
      "\nSet ORVEL_STORAGE_PASSWORD (or a key command) and restart. If the hardware changed, also set "
      "ORVEL_RECOVERY_KEY=<your offline recovery key> once -- the store is re-bound to the machine you are on and "
      "a NEW recovery key is printed. Running unencrypted would create a divergent plaintext store next to your "
      "encrypted data, so the server refuses instead.");
}

StorageBoot set_up_new_encrypted_store(const std::string& db_path, const SecureBuffer& passphrase,
                                       const StoreOpenOptions& options) {
  // What a set-up cut short left is kept (its instance id) or replaced (its envelope).
  return first_boot_way(db_path, _read_meta(db_path), passphrase, options);
}

// ---- the opening ---------------------------------------------------------------------------------

namespace {

StorageBoot open_the_store(const std::string& db_path, const storage::StoreKind& kind,
                           const StoreOpenOptions& options) {
  const MetaMap meta = _read_meta(db_path);
  const bool envelope = meta_value(meta, "wrapped_dek").has_value();
  // A set-up cut short between its envelope and its schema is set up again:
  // its recovery key may never have been shown, and nothing is sealed under it.
  const bool encrypted = envelope && !kind.envelope_without_schema();
  // A store sealed under the old password-key scheme has the marker but no
  // wrapped key: no way here opens it, and a first boot would seal new
  // records under another key beside the old ones.
  const auto marker = meta.find("encrypted");
  if (!envelope && marker != meta.end() && storage::encrypted_marker_reads_true(marker->second))
    throw StorageEncryptionError(
        "[FAIL-CLOSED] This store is encrypted under the old password-key scheme (no key envelope):\n  " + db_path +
        "\nThe daemon opens envelope-encrypted stores only. Upgrade it in place first with upgrade_to_envelope "
        "(the store's passphrase in ORVEL_STORAGE_PASSWORD), then restart. Nothing was changed.");

  std::optional<SecureBuffer> passphrase = _resolve_passphrase();
  const std::string recovery_key(
      base::py_strip(core::read_env(ENV_RECOVERY_KEY, std::string()).value_or(std::string())));

  if (encrypted) {
    if (!passphrase && options.prompt) passphrase = options.prompt(false);
    if (!recovery_key.empty()) return rebind_way(db_path, meta, passphrase, recovery_key, options);
    if (!passphrase) throw _refuse_locked(db_path);
    return unlock_way(db_path, *passphrase, options);
  }
  if (!passphrase && options.prompt) passphrase = options.prompt(true);
  if (passphrase) return first_boot_way(db_path, meta, *passphrase, options);
  return plaintext_way(db_path, kind);
}

}  // namespace

StorageBoot open_server_storage(const std::string& db_path, const StoreOpenOptions& options) {
  // One owner per store, from before the store is read or unlocked. A lock
  // handed in that does not hold this store (let go, handed over, another
  // store's) is none: the store's lock is taken here, and refused when
  // another owner has it.
  std::shared_ptr<storage::StoreLock> store_lock =
      options.store_lock && options.store_lock->holds(db_path) ? options.store_lock : take_store_lock(db_path);
  // Written through its one name only, looked at right before the opening.
  storage::refuse_linked_store(db_path);
  // Told apart under the lock, before anything is written: another
  // program's database is refused, what a set-up cut short left is finished.
  const storage::StoreKind kind = storage::store_kind(db_path);
  if (kind.is == storage::StoreKind::Is::foreign)
    throw storage::NotAStore(storage::not_a_store_text(db_path, kind.tables));
  StorageBoot boot = open_the_store(db_path, kind, options);
  boot.store_lock = std::move(store_lock);
  return boot;
}

}  // namespace orvel::server
