// Envelope upgrades: a 1.0 (password-key) store to the envelope, and a 2.0
// envelope to the 3.0 hybrid post-quantum envelope.
#include <fmt/format.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/security/crypto/key_encapsulation.hpp"
#include "orvel/storage/migration_internal.hpp"
#include "orvel/storage/record_text.hpp"

namespace orvel::storage {

namespace md = migration_detail;

namespace {

// A record opened under the 1.0 key, with its row's content column.
struct OpenedRow {
  sqlite::Value id;
  sqlite::Value content;
  SecureContent plaintext;
};

// Opens every row of the table before the caller rewrites one, so a record that fails to open
// throws while the rows are still untouched. Each record is opened with its table name and its row
// id, and must be sealed again under the same pair.
std::vector<OpenedRow> open_v1_rows(sqlite::Connection& conn, const StorageEncryptionManager& v1,
                                    std::string_view table) {
  const bool nodes = table == "nodes";
  std::vector<OpenedRow> out;
  for (sqlite::Row& row : conn.query(nodes ? "SELECT id, data, content FROM nodes" : "SELECT id, data FROM edges")) {
    SecureContent plain = v1.decrypt_record(md::text_of(row[1]), table, md::text_of(row[0]));
    // The id is moved out only after decrypt_record has read it. The edges query yields two
    // columns, so row[2] exists for nodes alone and an edge keeps an empty content value.
    out.push_back({std::move(row[0]), nodes ? std::move(row[2]) : sqlite::Value{}, std::move(plain)});
  }
  return out;
}

// Sealed embedding cells opened under the 1.0 key: (node id, plain bytes).
std::vector<std::pair<sqlite::Value, SecureBuffer>> open_v1_embeddings(sqlite::Connection& conn,
                                                                        StorageEncryptionManager& v1) {
  std::vector<std::pair<sqlite::Value, SecureBuffer>> out;
  if (!_has_embedding_column(conn)) return out;
  constexpr std::size_t magic = sizeof(EMBEDDING_ENVELOPE_MAGIC);
  for (sqlite::Row& row : conn.query("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL")) {
    const Bytes cell = md::bytes_of(row[1]);
    // A cell without the magic prefix is not sealed; it is left out of the list, and so the
    // upgrade leaves it as it stands.
    if (!is_encrypted_embedding(cell)) continue;
    Bytes plain = v1.decrypt_blob(std::span<const std::uint8_t>(cell).subspan(magic), EMBEDDING_AAD_RECORD_TYPE,
                                  md::text_of(row[0]));
    // The secure buffer is filled from the ordinary one before that is wiped; the other way round,
    // the embedding would be lost.
    SecureBuffer held{ByteView(plain)};
    security::crypto::secure_wipe_bytes(plain);
    out.emplace_back(std::move(row[0]), std::move(held));
  }
  return out;
}

// The envelope rows the post-quantum upgrade rests on, as read.
struct V2Envelope {
  bool encrypted = false;
  std::string version;
  std::string salt;
  std::string wrapped_dek;
  // Compares all four fields, so a new wrap under an unchanged version and salt still counts as a
  // different envelope.
  bool operator==(const V2Envelope&) const = default;
};

V2Envelope read_v2_envelope(sqlite::Connection& conn) {
  return {_is_encrypted(conn), _get_encryption_version(conn), _get_metadata_value(conn, "encryption_salt"),
          _get_metadata_value(conn, "wrapped_dek")};
}

}  // namespace

// Opens everything under the password key, seals it again under a new data key and stores the
// envelope, in one transaction. Until the commit the old rows and metadata stand, so a failure on
// the way must not leave a mix of both schemes.
base::Json upgrade_to_envelope(const std::filesystem::path& db_path, const Password& password, ByteView hw_fingerprint,
                               std::string instance_uuid, const MigrationOptions& options) {
  if (instance_uuid.empty()) instance_uuid = base::uuid4();
  auto conn = md::open_connection(db_path, std::chrono::milliseconds(5000), options, true);
  conn->exec("PRAGMA foreign_keys = ON");
  return md::guarded(*conn, "Upgrade failed: ", [&] {
    // Every row is read and rewritten under the write lock: nothing another
    // connection writes meanwhile is lost.
    md::begin_immediate(*conn);
    if (!_is_encrypted(*conn))
      throw StorageEncryptionError("Database is not encrypted. Use encrypt_database() for plaintext databases.");
    const std::string from_version = _get_encryption_version(*conn);
    if (md::is_envelope_version(from_version))
      throw StorageEncryptionError("Database is already at envelope encryption (version " + from_version +
                                   "). No upgrade needed (V2 -> V3 uses upgrade_envelope_to_pq).");
    // The store keeps its salt: the value that unlocks the 1.0 key here is also handed to
    // first_boot_setup for the new envelope.
    const Bytes salt = md::read_salt(*conn);

    StorageEncryptionManager v1(options.encryption);
    md::unlock_v1(v1, password, salt);
    std::vector<OpenedRow> nodes = open_v1_rows(*conn, v1, "nodes");
    std::vector<OpenedRow> edges = open_v1_rows(*conn, v1, "edges");
    // Blob opening knows no 1.0 fallback: cells sealed under the 1.0 key are
    // sealed again under the new data key, or no reader could open them.
    auto embeddings = open_v1_embeddings(*conn, v1);
    // From here on the old key is not needed: nodes, edges and embeddings are held opened in
    // memory.
    v1.wipe();

    StorageEncryptionManager manager(options.encryption);
    // Must come before the first encrypt_record, which seals under the key made here. The result
    // also carries the metadata and the recovery key used further down.
    const FirstBootResult first_boot = manager.first_boot_setup(password, salt, hw_fingerprint);
    for (const OpenedRow& node : nodes) {
      const std::string id = md::text_of(node.id);
      std::string text = node.plaintext.get_str();
      base::Json record = base::loads(text);
      // A content column that is not the placeholder is the node's content:
      // it goes into a record that lacks one, as encrypting does.
      const bool placeholder = md::text_of(node.content) == core::ENCRYPTED_CONTENT_SENTINEL;
      // The record is written out afresh only when fold_content took the column in; otherwise the
      // opened text is sealed as it was. With the column "abc" and a record that has no content,
      // "abc" goes into the record. The placeholder test comes first, or the placeholder itself
      // could be folded in as content.
      if (!placeholder && md::fold_content(record, node.content)) text = stored_record_text(record);
      const std::string sealed = manager.encrypt_record(text, "nodes", id);
      // Both columns change in one statement: once the content is inside the sealed record, the
      // column holds just the placeholder.
      conn->execute("UPDATE nodes SET data = ?, content = ? WHERE id = ?",
                    {sealed, std::string(core::ENCRYPTED_CONTENT_SENTINEL), node.id});
    }
    for (const OpenedRow& edge : edges) {
      const std::string sealed = manager.encrypt_record(edge.plaintext.view_str(), "edges", md::text_of(edge.id));
      conn->execute("UPDATE edges SET data = ? WHERE id = ?", {sealed, edge.id});
    }
    // The node id is part of the seal, as it was when the cell was opened, so a cell cannot be
    // taken for another node's.
    for (const auto& [id, plain] : embeddings)
      conn->execute("UPDATE nodes SET embedding = ? WHERE id = ?",
                    {md::seal_embedding_cell(manager, plain.view(), md::text_of(id)), id});
    // Written in the same transaction as the rows, since the rows just sealed open only with the
    // wrapped key stored here.
    _store_envelope_metadata(*conn, first_boot, instance_uuid);
    md::commit_new_envelope(*conn, options, first_boot.recovery_key_display);
    manager.wipe();

    base::Json r = base::Json::object();
    r["nodes_upgraded"] = static_cast<std::int64_t>(nodes.size());
    r["edges_upgraded"] = static_cast<std::int64_t>(edges.size());
    // The result holds the recovery key itself, so a caller must not log or store the whole object
    // carelessly.
    r["recovery_key_display"] = first_boot.recovery_key_display;
    r["instance_uuid"] = instance_uuid;
    r["from_version"] = from_version;
    r["to_version"] = first_boot.encryption_version;
    return r;
  });
}

// Wraps the same data key anew and replaces metadata rows only; no record is sealed again. The
// wrap is prepared and checked before the write lock is taken, so the slow key derivation does not
// hold up other writers, and the envelope is compared again once the lock is held.
base::Json upgrade_envelope_to_pq(const std::filesystem::path& db_path, const Password& password,
                                  ByteView hw_fingerprint, const MigrationOptions& options) {
  auto conn = md::open_connection(db_path, std::chrono::milliseconds(30'000), options, true);
  conn->exec(fmt::format("PRAGMA busy_timeout={}",
                         options.busy_timeout.value_or(std::chrono::milliseconds(30'000)).count())
                 .c_str());
  StorageEncryptionManager upgrading(options.encryption);
  StorageEncryptionManager verifying(options.encryption);
  // Declared after both managers, so it is destroyed before them and its references still hold. It
  // wipes the keys on a normal return and on a throw alike.
  struct WipeBoth {
    StorageEncryptionManager& a;
    StorageEncryptionManager& b;
    ~WipeBoth() {
      a.wipe();
      b.wipe();
    }
  } wipe_both{upgrading, verifying};

  return md::guarded(*conn, "PQ envelope upgrade failed: ", [&] {
    const V2Envelope before = read_v2_envelope(*conn);
    if (!before.encrypted) throw StorageEncryptionError("Database is not encrypted");
    if (before.version == STORAGE_ENCRYPTION_VERSION_V3)
      throw StorageEncryptionError("Database is already at the V3 post-quantum envelope");
    // Catches every remaining version, 1.0 included, since the V3 case above has already thrown
    // with its own message.
    if (before.version != STORAGE_ENCRYPTION_VERSION_V2)
      throw StorageEncryptionError("V2 -> V3 upgrade requires a V2 store (found version '" + before.version +
                                   "'; V1 stores go through upgrade_to_envelope first)");
    if (before.salt.empty() || before.wrapped_dek.empty()) throw StorageEncryptionError("Missing V2 envelope metadata");

    const Bytes salt = base::hex_decode(before.salt);
    // Opens the V2 wrap without a post-quantum envelope. This puts the data key into `upgrading`,
    // the key that the new wrap must carry and that the check below compares against.
    upgrading.unlock_from_password(password, salt, hw_fingerprint,
                                   base::base64_decode(before.wrapped_dek, base::Base64Mode::lenient));
    const PQUpgradeResult upgrade = upgrading.upgrade_wrap_to_pq(password, salt, hw_fingerprint);
    const MetadataEntries entries = upgrade.metadata_entries();
    // The transparent comparator lets the reader below look keys up by string_view without
    // building a string for each.
    std::map<std::string, std::string, std::less<>> new_entries(entries.begin(), entries.end());

    // The new envelope, parsed exactly as a later unlock will parse it, must
    // give back the same data key.
    const auto pq = read_pq_envelope([&new_entries](std::string_view key) -> std::optional<std::string> {
      auto it = new_entries.find(key);
      if (it == new_entries.end()) return std::nullopt;
      return it->second;
    });
    // A second manager starts with no key, so it can get one only from the new wrap. Checking with
    // `upgrading` would prove nothing, as it already holds the key.
    verifying.unlock_from_password(password, salt, hw_fingerprint,
                                   base::base64_decode(upgrade.wrapped_dek, base::Base64Mode::lenient), pq);
    if (!security::crypto::constant_time_equal(verifying.get_dek_bytes().view(), upgrading.get_dek_bytes().view()))
      throw StorageEncryptionError(
          "PQ upgrade verification failed: fresh unlock produced a different DEK -- refusing to persist");

    // The lock comes before the second read of the envelope, so nobody can change it between that
    // comparison and the writes.
    md::begin_immediate(*conn);
    // Another writer (a passphrase change, a key rotation) may have replaced
    // the envelope since it was read: this wrap would then lose its key.
    if (read_v2_envelope(*conn) != before)
      throw base::Error(
          "the store's key envelope changed while the upgrade was being prepared (another writer); nothing was "
          "written");
    std::int64_t sampled = 0;
    // Up to three records must open and parse, or the throw ends the upgrade before any metadata
    // is written. A store without nodes passes with a sample count of 0.
    for (const sqlite::Row& row : conn->query("SELECT id, data FROM nodes LIMIT 3")) {
      const SecureContent plain = verifying.decrypt_record(md::text_of(row[1]), "nodes", md::text_of(row[0]));
      (void)base::loads(plain.view_str());
      ++sampled;
    }
    // Replaces the keys the new envelope names and adds those the store lacks; other metadata keys
    // keep their values.
    for (const auto& [key, value] : entries)
      conn->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", {key, value});
    conn->commit();

    base::Json r = base::Json::object();
    r["from_version"] = std::string(STORAGE_ENCRYPTION_VERSION_V2);
    r["to_version"] = std::string(STORAGE_ENCRYPTION_VERSION_V3);
    auto kem = new_entries.find("kem_algorithm");
    r["kem_algorithm"] = kem == new_entries.end() ? std::string() : kem->second;
    r["records_sampled"] = sampled;
    r["verified"] = true;
    return r;
  });
}

// An upgrade that may be tried at any opening: a std::exception becomes a warning and an empty
// result. Empty thus stands for "not V2", "no backend" and "failed" alike, and only the log tells
// them apart.
std::optional<base::Json> maybe_upgrade_envelope_to_pq(const std::filesystem::path& db_path,
                                                       const Password& password, ByteView hw_fingerprint,
                                                       const MigrationOptions& options) {
  try {
    bool v2 = false;
    {
      // The inner block lets this connection go before the upgrade opens its own. The version read
      // here is only a first look; upgrade_envelope_to_pq reads it again.
      auto conn = md::open_connection(db_path, std::chrono::milliseconds(30'000), options, false);
      v2 = _is_encrypted(*conn) && _get_encryption_version(*conn) == STORAGE_ENCRYPTION_VERSION_V2;
    }
    if (!v2) return std::nullopt;
    if (!security::crypto::is_hybrid_kem_available(STORAGE_PQ_KEM_ALGORITHM)) {
      md::logger()->info(
          "[SEC-PQ] store is V2 and PQ backend unavailable -- staying classical (install liboqs for the V3 hybrid "
          "envelope)");
      return std::nullopt;
    }
    base::Json result = upgrade_envelope_to_pq(db_path, password, hw_fingerprint, options);
    md::logger()->warn(
        "[SEC-PQ] Storage envelope upgraded V2 -> V3 (hybrid X25519+ML-KEM-1024). Records untouched; recovery key "
        "UNCHANGED (your saved key still works).");
    return result;
  } catch (const std::exception& e) {
    md::logger()->warn("[SEC-PQ] V2 -> V3 envelope upgrade skipped (store stays V2): {}", e.what());
    return std::nullopt;
  }
}

}  // namespace orvel::storage
