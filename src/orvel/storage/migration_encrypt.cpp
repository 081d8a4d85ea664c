// Encrypting a plaintext store in place.
#include <algorithm>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/storage/encryption_internal.hpp"
#include "orvel/storage/migration_internal.hpp"
#include "orvel/storage/record_text.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace md = migration_detail;

namespace {

constexpr std::string_view kAlreadyEncrypted = "Database is already encrypted. Use decrypt_database() first.";

// Refuses a passphrase that differs from a set ORVEL_STORAGE_PASSWORD: what
// this run seals with must be what the configuration reproduces later.
void cross_check_configured_password(const Password& password) {
  std::string configured = core::read_env(security::crypto::STORAGE_PASSWORD_ENV, std::string()).value_or("");
  encryption_detail::WipeTextOnExit wipe_configured(configured);
  if (configured.empty()) return;
  const ByteView given = password.bytes();
  if (security::crypto::constant_time_equal(given, ByteView(configured))) return;
  throw StorageEncryptionError(
      "Password mismatch: the provided password (" + std::to_string(password.length()) +
      " chars) differs from ORVEL_STORAGE_PASSWORD env var (" + std::to_string(base::cp_len(configured)) +
      " chars). This may indicate shell escape corruption (e.g. bash history expansion turning '!' into '\\!'). "
      "Aborting to prevent encrypting with a password that configs cannot reproduce.");
}

// A node record with its content column folded in, ready to seal. A record
// that is not a JSON object is refused: sealing it as it stands would lose
// the content column to the placeholder.
std::string encrypt_node_record(const sqlite::Row& row) {
  const std::string data = md::text_of(row[2]);
  base::Json record;
  try {
    record = base::loads(data);
  } catch (const base::ValueError&) {
    record = nullptr;
  }
  if (!record.is_object())
    throw base::ValueError("node row " + base::py_repr(md::text_of(row[0])) +
                           " does not hold a JSON object record; refusing to seal it (its content would be lost)");
  if (!md::fold_content(record, row[1])) return data;
  return stored_record_text(record);
}

}  // namespace

base::Json encrypt_database(const std::filesystem::path& db_path, const Password& password, ByteView hw_fingerprint,
                            std::string instance_uuid, bool verify_after, const MigrationOptions& options) {
  if (instance_uuid.empty()) instance_uuid = base::uuid4();
  cross_check_configured_password(password);
  auto conn = md::open_connection(db_path, std::chrono::milliseconds(5000), options, true);
  conn->exec("PRAGMA foreign_keys = ON");

  StorageEncryptionManager manager(options.encryption);
  base::Json result = md::guarded(*conn, "Migration failed: ", [&] {
    if (_is_encrypted(*conn)) throw StorageEncryptionError(std::string(kAlreadyEncrypted));
    const security::crypto::Bytes salt = _get_or_create_salt(*conn, manager);
    const FirstBootResult first_boot = manager.first_boot_setup(password, salt, hw_fingerprint);

    // The write lock before the rows are read: a writer that got in first has
    // committed, one that comes later waits until this run has committed.
    md::begin_immediate(*conn);
    if (_is_encrypted(*conn)) throw StorageEncryptionError(std::string(kAlreadyEncrypted));

    // The store and its log are held to the bound as the rows are sealed.
    md::StoreBound bound(*conn, db_path, options.max_store_bytes);
    std::int64_t nodes = 0;
    for (const sqlite::Row& row : conn->query("SELECT id, content, data FROM nodes")) {
      const std::string record = encrypt_node_record(row);
      const std::string sealed = manager.encrypt_record(record, "nodes", md::text_of(row[0]));
      conn->execute("UPDATE nodes SET data = ?, content = ? WHERE id = ?",
                    {sealed, std::string(core::ENCRYPTED_CONTENT_SENTINEL), row[0]});
      ++nodes;
      bound.wrote(sealed.size());
    }
    const std::int64_t embeddings =
        _encrypt_embedding_column(*conn, manager, [&bound](std::size_t bytes) { bound.wrote(bytes); });
    std::int64_t edges = 0;
    for (const sqlite::Row& row : conn->query("SELECT id, data FROM edges")) {
      const std::string sealed = manager.encrypt_record(md::text_of(row[1]), "edges", md::text_of(row[0]));
      conn->execute("UPDATE edges SET data = ? WHERE id = ?", {sealed, row[0]});
      ++edges;
      bound.wrote(sealed.size());
    }
    // The switch identities are sealed in place too (they are counted nowhere).
    reseal_switch_identities(*conn, nullptr, &manager, [&bound] { bound.check(); });
    _store_envelope_metadata(*conn, first_boot, instance_uuid);
    bound.check();
    md::commit_new_envelope(*conn, options, first_boot.recovery_key_display);

    base::Json r = base::Json::object();
    r["nodes_encrypted"] = nodes;
    r["embeddings_encrypted"] = embeddings;
    r["edges_encrypted"] = edges;
    r["salt_hex"] = base::hex_encode(salt.data(), salt.size());
    r["recovery_key_display"] = first_boot.recovery_key_display;
    r["instance_uuid"] = instance_uuid;
    r["verified"] = false;
    return r;
  });

  // Committed: the store is encrypted and only the returned recovery key
  // opens it elsewhere, so nothing from here on may keep it from the caller.
  if (verify_after && result["nodes_encrypted"].get<std::int64_t>() > 0) {
    try {
      const base::Json check = verify_database(db_path, password, hw_fingerprint, 10, options);
      result["verified"] = check.value("all_passed", false);
    } catch (const std::exception& e) {
      md::logger()->warn("encrypted {} but the check after encrypting failed: {}", db_path.string(), e.what());
    }
  }
  manager.wipe();
  return result;
}

}  // namespace orvel::storage
