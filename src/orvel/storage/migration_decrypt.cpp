// Decrypting a store back to plaintext in place.
#include "orvel/storage/migration_internal.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace md = migration_detail;

namespace {

// The content column of an opened node record: its "content", "" without one.
sqlite::Value decrypted_content(const base::Json& record, const std::string& node_id) {
  if (!record.is_object())
    throw base::ValueError("node record " + node_id + " is not a JSON object");
  auto it = record.find("content");
  if (it == record.end()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return std::monostate{};
  return base::py_str(*it);
}

}  // namespace

base::Json decrypt_database(const std::filesystem::path& db_path, const Password& password, ByteView hw_fingerprint,
                            const MigrationOptions& options) {
  auto conn = md::open_connection(db_path, std::chrono::milliseconds(5000), options, true);
  conn->exec("PRAGMA foreign_keys = ON");
  StorageEncryptionManager manager(options.encryption);
  return md::guarded(*conn, "Decryption migration failed: ", [&] {
    md::begin_immediate(*conn);
    if (!_is_encrypted(*conn)) throw StorageEncryptionError("Database is not encrypted. Nothing to decrypt.");
    const std::string version = _get_encryption_version(*conn);
    const security::crypto::Bytes salt = md::read_salt(*conn);
    if (md::is_envelope_version(version)) {
      const auto wrapped = md::envelope_wrapped_dek(*conn, hw_fingerprint, "decryption");
      md::unlock_envelope(*conn, manager, password, salt, hw_fingerprint, wrapped);
    } else {
      md::unlock_v1(manager, password, salt);
    }

    std::int64_t nodes = 0;
    for (const sqlite::Row& row : conn->query("SELECT id, data FROM nodes")) {
      const std::string id = md::text_of(row[0]);
      const SecureContent plain = manager.decrypt_record(md::text_of(row[1]), "nodes", id);
      const std::string text = plain.get_str();
      const sqlite::Value content = decrypted_content(base::loads(text), id);
      conn->execute("UPDATE nodes SET data = ?, content = ? WHERE id = ?", {text, content, row[0]});
      ++nodes;
    }
    const std::int64_t embeddings = _decrypt_embedding_column(*conn, manager);
    std::int64_t edges = 0;
    for (const sqlite::Row& row : conn->query("SELECT id, data FROM edges")) {
      const SecureContent plain = manager.decrypt_record(md::text_of(row[1]), "edges", md::text_of(row[0]));
      conn->execute("UPDATE edges SET data = ? WHERE id = ?", {plain.get_str(), row[0]});
      ++edges;
    }
    // The switch identities open in place too (they are counted nowhere).
    reseal_switch_identities(*conn, &manager, nullptr);
    conn->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                  {std::string("encrypted"), std::string("false")});
    conn->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                  {std::string("schema_version"), std::string(DECRYPTED_SCHEMA_VERSION)});
    std::vector<std::string> removed = {"wrapped_dek", "wrapped_dek_recovery", "hw_fingerprint_hash", "instance_uuid"};
    removed.insert(removed.end(), PQEnvelope::METADATA_KEYS.begin(), PQEnvelope::METADATA_KEYS.end());
    for (const std::string& key : removed) conn->execute("DELETE FROM metadata WHERE key = ?", {key});
    conn->commit();
    manager.wipe();

    base::Json r = base::Json::object();
    r["nodes_decrypted"] = nodes;
    r["embeddings_decrypted"] = embeddings;
    r["edges_decrypted"] = edges;
    return r;
  });
}

}  // namespace orvel::storage
