#pragma once
// In-place migrations of a store file's encryption at rest: encrypting a
// plaintext store, verifying an encrypted one by sampling, upgrading a 1.0
// (password-key) store to the envelope, a 2.0 envelope to the 3.0 hybrid
// post-quantum envelope, and decrypting a store back to plaintext.
//
// Each works on the file through a connection of its own (never a backend),
// closes it on every path, and takes SQLite's write lock (BEGIN IMMEDIATE)
// before it reads the rows it rewrites, so a concurrent writer either waits or
// makes the migration fail; nothing another connection wrote is overwritten.
// One transaction holds every write and is rolled back on any error; the one
// exception is a new salt, committed on its own at once. Those that rewrite a
// store (all but the check) refuse one whose file, or one of whose SQLite
// files or its cold tier's, has another name (StoreFileLinked, of
// store_files.hpp) before they open it.
//
// Errors are StorageEncryptionError: the manager's pass unchanged, any other
// becomes "<prefix><its text>" with it nested as the cause ("Migration
// failed: ", "Upgrade failed: ", "PQ envelope upgrade failed: ", "Decryption
// migration failed: "). Results are JSON objects in a fixed key order; a
// recovery key's display text is returned once and stored nowhere.
//
// Logger: orvel.storage.migration.
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "orvel/base/json.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel::storage {

namespace sqlite {
class Connection;
}

// How the migrations' own managers and connections are set up.
struct MigrationOptions {
  // The managers' Argon2id cost: a store opens only with the cost it was set
  // up with (tests use a low one).
  StorageEncryptionOptions encryption;
  // Overrides each operation's wait for a lock held elsewhere (5 s; 30 s for
  // the post-quantum upgrade).
  std::optional<std::chrono::milliseconds> busy_timeout;
  // The most bytes the store file and its log may take together while the
  // encryption writes them, measured as it goes (the file at its page count,
  // the log as it grows, and the pages waiting in the page cache): passing it
  // fails the encryption with StoreSizeLimitPassed nested in its error, and
  // it rolls back. None: no bound.
  std::optional<std::uint64_t> max_store_bytes;
  // Encrypting and the upgrade to the envelope: the new recovery key, shown
  // here before the transaction that stores its envelope commits (a throw
  // rolls the migration back), metadata rows deleted in it, and rows
  // written in it (a row the store holds already keeps its value).
  std::function<void(const std::string& recovery_key)> before_commit;
  std::vector<std::string> drop_metadata;
  std::vector<std::pair<std::string, std::string>> add_metadata;
};

// The "schema_version" an envelope write records, and the one a decryption leaves.
inline constexpr std::string_view ENVELOPE_SCHEMA_VERSION = "1.2.0";
inline constexpr std::string_view DECRYPTED_SCHEMA_VERSION = "1.0.0";

// ---- operations ----------------------------------------------------------------------------

// Opens a sample (at most `sample_size` each, drawn at random) of node and
// edge records. Result keys: total_nodes, total_edges, nodes_sampled,
// edges_sampled, nodes_ok, nodes_failed, edges_ok, edges_failed, all_passed,
// encryption_version. An envelope (2.0/3.0) that does not unlock gives the
// all-failed result; records that do not open or parse are counted. Throws
// "Database is not encrypted", "No encryption salt found in metadata",
// "Envelope-encrypted database requires hw_fingerprint for verification",
// "No wrapped_dek found in metadata", base::ValueError for a negative sample
// size or an undecodable value, and SQLite's errors. Writes nothing.
base::Json verify_database(const std::filesystem::path& db_path, const Password& password,
                           ByteView hw_fingerprint = {}, std::int64_t sample_size = 10,
                           const MigrationOptions& options = {});

// Seals a plaintext store in place under a new envelope (first boot with the
// store's salt, created when missing). Result keys: nodes_encrypted,
// embeddings_encrypted, edges_encrypted, salt_hex, recovery_key_display,
// instance_uuid, verified. An empty `instance_uuid` gets a new UUID. A
// passphrase that differs from a set ORVEL_STORAGE_PASSWORD is refused before
// the file is opened; a node row whose record is not a JSON object is refused
// (nothing is sealed). After the commit a failing check or wipe is logged and
// the result comes back with verified false.
base::Json encrypt_database(const std::filesystem::path& db_path, const Password& password,
                            ByteView hw_fingerprint, std::string instance_uuid = {}, bool verify_after = true,
                            const MigrationOptions& options = {});

// Moves a 1.0 store (or one marked encrypted without a stamp) to a new 2.0 or
// 3.0 envelope with a new data key, in one transaction; the salt stays.
// Sealed embeddings are sealed again under the new key. Result keys:
// nodes_upgraded, edges_upgraded, recovery_key_display, instance_uuid,
// from_version, to_version.
base::Json upgrade_to_envelope(const std::filesystem::path& db_path, const Password& password,
                               ByteView hw_fingerprint, std::string instance_uuid = {},
                               const MigrationOptions& options = {});

// Wraps a 2.0 store's data key in the 3.0 hybrid envelope, proven by a fresh
// unlock and up to three node records before anything is written. Result
// keys: from_version, to_version, kem_algorithm, records_sampled, verified.
base::Json upgrade_envelope_to_pq(const std::filesystem::path& db_path, const Password& password,
                                  ByteView hw_fingerprint, const MigrationOptions& options = {});
// The same for a 2.0 store where the hybrid KEM is available; nothing (logged
// at INFO or WARNING under "[SEC-PQ]") otherwise. Never throws.
std::optional<base::Json> maybe_upgrade_envelope_to_pq(const std::filesystem::path& db_path,
                                                       const Password& password, ByteView hw_fingerprint,
                                                       const MigrationOptions& options = {});

// Opens every record and embedding back to plaintext and removes the
// envelope, in one transaction. Result keys: nodes_decrypted,
// embeddings_decrypted, edges_decrypted.
base::Json decrypt_database(const std::filesystem::path& db_path, const Password& password,
                            ByteView hw_fingerprint = {}, const MigrationOptions& options = {});

// ---- helpers on an open connection (no commit unless stated) ---------------------------------

// The "encrypted" row is exactly "true".
bool _is_encrypted(sqlite::Connection& conn);
// The "encryption_version" value, "0" without the row.
std::string _get_encryption_version(sqlite::Connection& conn);
// The value of `key`, "" without the row.
std::string _get_metadata_value(sqlite::Connection& conn, std::string_view key);
// The stored salt, or a new one from `manager` inserted and committed at once.
security::crypto::Bytes _get_or_create_salt(sqlite::Connection& conn, const StorageEncryptionManager& manager);
// Upserts the envelope entries, "schema_version" = "1.2.0" and "instance_uuid".
void _store_envelope_metadata(sqlite::Connection& conn, const FirstBootResult& result, std::string_view instance_uuid);
// The nodes table has an "embedding" column.
bool _has_embedding_column(sqlite::Connection& conn);
// Seals every plain, non-empty embedding cell; returns the count.
// `after_each`, when given, runs after each vector is written, with its size.
std::int64_t _encrypt_embedding_column(sqlite::Connection& conn, StorageEncryptionManager& manager,
                                       const std::function<void(std::size_t)>& after_each = {});
// Opens every sealed embedding cell; returns the count.
std::int64_t _decrypt_embedding_column(sqlite::Connection& conn, StorageEncryptionManager& manager);

}  // namespace orvel::storage
