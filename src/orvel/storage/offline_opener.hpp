#pragma once
// The encrypted store opener for offline tools: from the store path alone it
// unlocks the data key as the daemon does (the store's envelope, the storage
// passphrase, this machine's fingerprint), proves that stored records open
// under it, and only then builds the encrypted backend. A tool therefore
// never writes records under a key the daemon cannot read, and a wrong key
// never reaches the backend's open-time work.
//
// The passphrase comes from the key command or ORVEL_STORAGE_PASSWORD (never
// a prompt). Before it is resolved, the key-source settings of the nearest
// ".env" file at or above the store's folder are copied into the environment
// overlay where not set already; only a regular file of this user's own that
// nobody else can write counts (any other stops the walk with a warning).
//
// Logger: orvel.storage.
#include <filesystem>
#include <memory>

#include "orvel/storage/backend.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel::storage {

struct ToolingOpenOptions {
  // Prove that node records open before the backend is built.
  bool verify_decrypt = true;
  // The manager's Argon2id cost; a store opens only with the cost it was set up with.
  StorageEncryptionOptions encryption;
};

// The names a ".env" line may set, in the order they are tested.
inline constexpr std::string_view TOOLING_ENV_NAMES[] = {
    "ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND", "ORVEL_STORAGE_PASSWORD",
    "TAVO_STORAGE_KEY_SOURCE",  "TAVO_STORAGE_KEY_COMMAND",  "TAVO_STORAGE_PASSWORD"};

// The unlocked encrypted backend of `db_path`, owned by the caller (its close
// wipes the manager's keys). Errors: the SQLite error of a metadata read;
// base::Error "'<path>' is missing SEC-3 metadata (salt/uuid/wrapped_dek) --
// not an initialized encrypted store"; the envelope, passphrase and unlock
// errors of the manager; base::Error "encryption manager did not unlock
// (wrong password?)"; base::Error "decrypt gate FAILED: could not decrypt any
// node to real plaintext -- the DEK is wrong; refusing to write edges under a
// key the daemon cannot read"; the backend's own. On any error the manager is
// wiped and nothing is handed out; the store is as it was.
std::shared_ptr<EncryptedSQLiteBackend> open_encrypted_backend_for_tooling(const std::filesystem::path& db_path,
                                                                          const ToolingOpenOptions& options = {});

// Finishes the seal of a store whose key envelope went in before its rows
// were sealed (rows in clear under it: holds_records_in_clear): the
// encrypted backend opens the store under a copy of `manager`'s data key,
// its open sealing those rows as the daemon's does, and closes again;
// `manager` stays unlocked. For a writer that works on the sealed rows
// themselves. False, with nothing opened, when no row is in clear.
bool finish_seal_under_envelope(const std::filesystem::path& db_path, const StorageEncryptionManager& manager,
                                const StorageEncryptionOptions& encryption = {});

// The password step: the ".env" walk, then the passphrase from the key
// source (required), checked as UTF-8 text.
SecureBuffer _password(const std::filesystem::path& db_path);

// The decrypt gate on a read-only connection: true when one of the first 20
// sealed node records that are not archive pointers opens to readable
// content, or when the store holds no such record. Rows in clear
// (record_in_clear) are passed over: the backend's open seals them.
bool _decrypt_gate_passes(const std::filesystem::path& db_path, const StorageEncryptionManager& manager);

}  // namespace orvel::storage
