#pragma once
// Unlocking an encrypted store from the key envelope in its own metadata
// table, and the post-quantum rows a newly written classical envelope leaves
// behind. Keeps no state and logs nothing; every error reaches the caller.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel/storage/encryption.hpp"

namespace orvel::storage {

// A store's envelope as read. Missing and empty rows are the same here.
struct UnlockMetadata {
  security::crypto::Bytes salt;         // "encryption_salt", hex-decoded
  security::crypto::Bytes wrapped_dek;  // "wrapped_dek", base64-decoded
  std::string instance_uuid;            // "" when the row is missing or empty
  std::optional<PQEnvelope> pq;         // the 3.0 envelope; nothing for a classical one
  std::optional<security::crypto::Bytes> wrapped_dek_recovery;
  // Every metadata row as read (a NULL value as nothing).
  std::map<std::string, std::optional<std::string>, std::less<>> raw;
};

// Reads the envelope through a read-only connection (never creates or changes
// a file; waits up to 5 s for a lock). Throws the SQLite error of the open or
// the query (a missing file, no metadata table); StorageEncryptionError "DB
// metadata missing encryption_salt / wrapped_dek -- this store is not
// envelope-encrypted (or the metadata table is damaged)."; base::ValueError
// for a salt that is not hex or a key that is not base64; read_pq_envelope's
// refusal of an envelope that does not match its stamp.
UnlockMetadata read_unlock_metadata(const std::filesystem::path& db_path);

// Reads the envelope, binds the unlock to this machine's fingerprint over the
// store's instance id, and unlocks `manager` (a new one with default options
// when none is given) with `secret`. Returns the unlocked manager; the errors
// of read_unlock_metadata and unlock_from_password pass unchanged.
std::shared_ptr<StorageEncryptionManager> unlock_from_db_metadata(
    const std::filesystem::path& db_path, const Password& secret,
    std::shared_ptr<StorageEncryptionManager> manager = nullptr);

// The post-quantum rows to delete after writing a new envelope's entries: none
// when the entries stamp "3.0", else each of PQEnvelope::METADATA_KEYS the
// entries lack (presence decides, in that order). A repeated key: the last wins.
std::vector<std::string> envelope_stale_key_deletions(const MetadataEntries& entries);
std::vector<std::string> envelope_stale_key_deletions(const std::map<std::string, std::string, std::less<>>& entries);

}  // namespace orvel::storage
