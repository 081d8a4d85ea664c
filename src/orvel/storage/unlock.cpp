// Unlocking a store from its metadata.
#include "orvel/storage/unlock.hpp"

#include "orvel/base/digest.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::storage {

namespace {

// The metadata value of `key` when present and not empty.
std::optional<std::string> unlock_meta_value(const UnlockMetadata& m, std::string_view key) {
  // Three cases fall together here: no row, a row whose value was not text (held as nothing), and
  // an empty text. Callers that must tell an empty row from a missing one read `raw` themselves.
  auto it = m.raw.find(key);
  if (it == m.raw.end() || !it->second || it->second->empty()) return std::nullopt;
  return it->second;
}

}  // namespace

UnlockMetadata read_unlock_metadata(const std::filesystem::path& db_path) {
  // Declared outside the block below so that it outlives the connection, which closes at the
  // block's end, before anything is decoded or refused.
  UnlockMetadata meta;
  {
    // Read-only by open flag, never by a URI made from the path: a path's own
    // "?" or "#" cannot change how it is opened, and a missing file stays missing.
    sqlite::OpenOptions opts;
    opts.read_only = true;
    opts.busy_timeout_ms = 5000;
    sqlite::Connection conn(db_path.string(), opts);
    for (const sqlite::Row& row : conn.query("SELECT key, value FROM metadata")) {
      const auto* key = std::get_if<std::string>(&row[0]);
      // A row whose key is not text cannot be looked up by name, so it is passed over rather than
      // failing the read.
      if (key == nullptr) continue;
      // A value of another type than text, NULL included, keeps its key in `raw` but holds
      // nothing.
      if (const auto* text = std::get_if<std::string>(&row[1]))
        meta.raw[*key] = *text;
      else
        meta.raw[*key] = std::nullopt;
    }
  }
  const auto salt = unlock_meta_value(meta, "encryption_salt");
  const auto wrapped = unlock_meta_value(meta, "wrapped_dek");
  // Checked before decoding, so a store without an envelope gets this error and not one about hex
  // or base64.
  if (!salt || !wrapped)
    throw StorageEncryptionError(
        "DB metadata missing encryption_salt / wrapped_dek -- this store is not envelope-encrypted (or the "
        "metadata table is damaged).");
  meta.salt = base::hex_decode(*salt);
  meta.wrapped_dek = base::base64_decode(*wrapped, base::Base64Mode::lenient);
  meta.instance_uuid = unlock_meta_value(meta, "instance_uuid").value_or("");
  // Looks rows up in `raw` directly: an empty row reaches read_pq_envelope as an empty string,
  // where unlock_meta_value would report it missing.
  meta.pq = read_pq_envelope([&meta](std::string_view key) -> std::optional<std::string> {
    auto it = meta.raw.find(key);
    if (it == meta.raw.end()) return std::nullopt;
    return it->second;
  });
  if (const auto recovery = unlock_meta_value(meta, "wrapped_dek_recovery"))
    meta.wrapped_dek_recovery = base::base64_decode(*recovery, base::Base64Mode::lenient);
  return meta;
}

std::shared_ptr<StorageEncryptionManager> unlock_from_db_metadata(const std::filesystem::path& db_path,
                                                                  const Password& secret,
                                                                  std::shared_ptr<StorageEncryptionManager> manager) {
  const UnlockMetadata meta = read_unlock_metadata(db_path);
  const security::crypto::Fingerprint fingerprint = security::crypto::collect_and_hash(meta.instance_uuid);
  // A manager passed in is unlocked in place, and the same pointer is returned.
  if (!manager) manager = std::make_shared<StorageEncryptionManager>();
  manager->unlock_from_password(secret, meta.salt, fingerprint, meta.wrapped_dek, meta.pq);
  return manager;
}

std::vector<std::string> envelope_stale_key_deletions(const std::map<std::string, std::string, std::less<>>& entries) {
  auto version = entries.find("encryption_version");
  // Entries without a version stamp count as classical: an empty map gives back every key of
  // METADATA_KEYS.
  if (version != entries.end() && version->second == STORAGE_ENCRYPTION_VERSION_V3) return {};
  std::vector<std::string> stale;
  for (std::string_view key : PQEnvelope::METADATA_KEYS)
    if (!entries.contains(key)) stale.emplace_back(key);
  return stale;
}

std::vector<std::string> envelope_stale_key_deletions(const MetadataEntries& entries) {
  std::map<std::string, std::string, std::less<>> map;
  // Assignment, not insertion, lets a later pair replace an earlier one: "encryption_version"
  // given as "2.0" and then "3.0" ends as "3.0", and nothing is stale.
  for (const auto& [key, value] : entries) map[key] = value;
  return envelope_stale_key_deletions(map);
}

}  // namespace orvel::storage
