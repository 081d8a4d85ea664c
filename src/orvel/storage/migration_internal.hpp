#pragma once
// What the migration sources share (not part of the package surface).
#include <chrono>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/storage/migration.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::storage::migration_detail {

const base::Logger& logger();

// A connection of the migration's own. `default_wait` applies unless the
// options override it. One that `rewrites` the store is refused first
// (StoreFileLinked) when the store or its cold tier, or one of their SQLite
// files, has another name.
std::unique_ptr<sqlite::Connection> open_connection(const std::filesystem::path& db_path,
                                                    std::chrono::milliseconds default_wait,
                                                    const MigrationOptions& options, bool rewrites);

// Holds a store's file and its log together to a migration's bound
// (MigrationOptions::max_store_bytes), measured as the migration writes: what
// they would take once its transaction commits and the log is folded in, the
// file at its page count and the log as long as it is now, with the pages
// the page cache holds besides (they go into the log at the latest at the
// commit). Passing it throws StoreSizeLimitPassed, which the migration turns
// into its failure and rolls back. Without a bound it does nothing.
class StoreBound {
 public:
  StoreBound(sqlite::Connection& conn, const std::filesystem::path& db_path, std::optional<std::uint64_t> most_bytes);
  // After a write of about `bytes`: looked at once about a megabyte has gone
  // in since the last look.
  void wrote(std::uint64_t bytes);
  // Looked at now.
  void check();
  // The most the file and its log were found to take (0 without a bound).
  std::uint64_t peak() const noexcept { return peak_; }

 private:
  sqlite::Connection& conn_;
  std::filesystem::path db_path_;
  std::filesystem::path log_path_;
  std::optional<std::uint64_t> most_bytes_;
  std::uint64_t unchecked_ = 0;
  std::uint64_t peak_ = 0;
};

// Rolls back whatever is open; a failing rollback is logged, never raised.
void rollback_quietly(sqlite::Connection& conn) noexcept;

// Runs `fn` as a migration's guarded steps: on any error the open transaction
// is rolled back; a StorageEncryptionError passes unchanged, any other error
// becomes StorageEncryptionError "<prefix><its text>" with it nested.
template <typename Fn>
decltype(auto) guarded(sqlite::Connection& conn, std::string_view prefix, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const StorageEncryptionError&) {
    rollback_quietly(conn);
    throw;
  } catch (const std::exception& e) {
    rollback_quietly(conn);
    std::throw_with_nested(StorageEncryptionError(std::string(prefix) + e.what()));
  }
}

// A column value as text: TEXT as stored, a BLOB's bytes, numbers in Python's
// text form, NULL as "".
std::string text_of(const sqlite::Value& value);
// A cell as bytes: a BLOB as stored, TEXT's bytes, anything else as no bytes.
security::crypto::Bytes bytes_of(const sqlite::Value& value);

// The stored salt ("No encryption salt found in metadata" without the row).
security::crypto::Bytes read_salt(sqlite::Connection& conn);

// "2.0" or "3.0": the store is unlocked through its envelope.
bool is_envelope_version(std::string_view version);
// The checks before an envelope unlock: a fingerprint ("Envelope-encrypted
// database requires hw_fingerprint for <purpose>") and a wrapped key ("No
// wrapped_dek found in metadata"). Returns the wrapped key decoded.
security::crypto::Bytes envelope_wrapped_dek(sqlite::Connection& conn, ByteView hw_fingerprint,
                                             std::string_view purpose);
// Reads the post-quantum envelope (checked against the stamp) and unlocks.
void unlock_envelope(sqlite::Connection& conn, StorageEncryptionManager& manager, const Password& password,
                     ByteView salt, ByteView hw_fingerprint, ByteView wrapped_dek);
// Installs the 1.0 record key of the passphrase and salt as the data key.
void unlock_v1(StorageEncryptionManager& manager, const Password& password, ByteView salt);

// When `record` is an object without "content" and `column` holds a value,
// adds the column's value as "content" (last member) and returns true.
bool fold_content(base::Json& record, const sqlite::Value& column);

// A sealed embedding cell: the magic, then the blob sealed for the node.
security::crypto::Bytes seal_embedding_cell(StorageEncryptionManager& manager, ByteView plain,
                                            std::string_view node_id);

// "BEGIN IMMEDIATE": the write lock before the rows to rewrite are read.
void begin_immediate(sqlite::Connection& conn);
// Ends a migration that stores a new envelope: deletes the metadata rows
// `options` names, shows the new recovery key through `options` (a throw
// rolls back), then commits.
void commit_new_envelope(sqlite::Connection& conn, const MigrationOptions& options, const std::string& recovery_key);

}  // namespace orvel::storage::migration_detail
