// The export records of a store: read-only opening, unlocking, and the node,
// edge and tombstone rows as records.
#include <sqlite3.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/console.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/export_file.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/storage/record_cipher.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::cli {

using security::crypto::StorageEncryptionError;
using storage::sqlite::Connection;
using storage::sqlite::Value;

namespace {

// A column value as text: TEXT as it stands, a BLOB's bytes, numbers as
// SQLite prints them; nothing for NULL.
std::optional<std::string> value_text(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<storage::sqlite::Blob>(&value)) return std::string(b->begin(), b->end());
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return base::float_repr(*d);
  return std::nullopt;
}

// Throws ValueError, which the record loops do not catch: a row of the wrong shape ends the
// export, whereas a row that fails to decrypt is skipped.
Json object_record(Json parsed, std::string_view table, std::string_view id) {
  if (!parsed.is_object())
    throw base::ValueError("the " + std::string(table) + " row " + std::string(id) +
                           " does not hold a JSON object");
  return parsed;
}

// The second variable is read only when the first is unset or empty. An empty result means that no
// recovery key was given.
std::string env_recovery_key() {
  std::string key = core::read_env("ORVEL_RECOVERY_KEY", std::string()).value_or(std::string());
  if (key.empty()) key = core::read_env("TAVO_RECOVERY_KEY", std::string()).value_or(std::string());
  return key;
}

}  // namespace

std::unique_ptr<Connection> _open_readonly(const fs::path& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) throw FileNotFoundError("source store not found: " + db_path.string());
  storage::sqlite::OpenOptions options;
  options.read_only = true;
  options.busy_timeout_ms = 30'000;
  return std::make_unique<Connection>(db_path.string(), options);
}

std::vector<std::string> _table_columns(Connection& con, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : con.query("SELECT name FROM pragma_table_info(?)", {table}))
    if (auto name = value_text(row[0])) names.push_back(std::move(*name));
  return names;
}

// Nothing for a missing row and for a NULL value alike.
std::optional<std::string> _meta(Connection& con, const std::string& key) {
  const auto row = con.query_one("SELECT value FROM metadata WHERE key = ?", {key});
  if (!row) return std::nullopt;
  return value_text((*row)[0]);
}

bool _is_encrypted_source(Connection& con) {
  const auto value = _meta(con, "wrapped_dek");
  return value && !value->empty();
}

// Unlocks by one of two ways. A recovery key in the environment takes precedence, and if it fails
// there is no fallback to the passphrase. Otherwise the key comes from the passphrase, the salt
// and a fingerprint bound to the instance id. The salt and wrapped key are demanded for both ways.
std::shared_ptr<storage::StorageEncryptionManager> _unlock_source(Connection& con, const UnlockSettings& settings) {
  const auto salt = _meta(con, "encryption_salt");
  const auto instance_uuid = _meta(con, "instance_uuid");
  const auto wrapped_dek = _meta(con, "wrapped_dek");
  const auto wrapped_dek_recovery = _meta(con, "wrapped_dek_recovery");
  if (!salt || salt->empty() || !wrapped_dek || wrapped_dek->empty())
    throw StorageEncryptionError(
        "source store looks encrypted but is missing its key envelope (salt / wrapped key), so it cannot be "
        "unlocked");
  auto manager = std::make_shared<storage::StorageEncryptionManager>(settings.encryption);
  const std::string recovery_key = env_recovery_key();
  // This way needs neither instance id nor passphrase, so it must come before the check for the
  // id: it is what remains when the store has moved to another machine.
  if (!recovery_key.empty()) {
    if (!wrapped_dek_recovery || wrapped_dek_recovery->empty())
      throw StorageEncryptionError("a recovery key was supplied but this store has no recovery-wrapped key");
    manager->unlock_from_recovery(recovery_key, base::base64_decode(*wrapped_dek_recovery));
    return manager;
  }
  if (!instance_uuid || instance_uuid->empty())
    throw StorageEncryptionError(
        "source store is missing its instance identifier; unlocking needs either the original machine or a recovery "
        "key");
  const auto fingerprint = settings.fingerprint ? settings.fingerprint(*instance_uuid)
                                                : security::crypto::collect_and_hash(*instance_uuid);
  auto passphrase = security::crypto::resolve_storage_password(std::nullopt, true);
  // The callback borrows `con` by reference and is used only during this call.
  const auto pq = storage::read_pq_envelope([&con](std::string_view key) { return _meta(con, std::string(key)); });
  base::require_utf8(passphrase->str());
  // The two values are stored in different encodings: the salt in hex, the wrapped key in base64.
  manager->unlock_from_password(storage::Password(passphrase->str()), base::hex_decode(*salt), fingerprint,
                                base::base64_decode(*wrapped_dek), pq);
  return manager;
}

Json _decode_data(std::string_view raw, const storage::StorageEncryptionManager* enc, std::string_view record_type,
                  std::string_view record_id) {
  // A null manager means that the store is not encrypted and `raw` is already JSON.
  if (enc == nullptr) return base::loads(raw);
  // Kept in a named local because view_str() only looks into it: the buffer has to live until the
  // parse is done.
  const auto plaintext = enc->decrypt_record(raw, record_type, record_id);
  return base::loads(plaintext.view_str());
}

void _iter_node_records(Connection& con, const storage::StorageEncryptionManager* enc, bool include_embeddings,
                        SkippedRows& skipped, const RecordFn& emit) {
  const auto columns = _table_columns(con, "nodes");
  const bool has_embedding = std::find(columns.begin(), columns.end(), "embedding") != columns.end();
  // Both queries return four columns, so the column numbers below hold for either; NULL stands in
  // for a missing embedding column. Sorting by id fixes the order of the lines, on which the
  // file's digest depends.
  auto stmt = con.prepare_once(has_embedding ? "SELECT id, data, embedding, content FROM nodes ORDER BY id"
                                             : "SELECT id, data, NULL, content FROM nodes ORDER BY id");
  while (stmt.step()) {
    check_interrupt();
    const std::string id = value_text(stmt.column_value(0)).value_or("");
    Json record;
    try {
      record = object_record(_decode_data(value_text(stmt.column_value(1)).value_or(""), enc, "nodes", id), "nodes",
                             id);
    } catch (const StorageEncryptionError& exc) {
      skipped.emplace_back(id, exc.what());
      continue;
    }
    // The column is a fallback for data that lacks the key; a key holding null counts as present.
    // The sentinel is a marker, not content, and must not be exported as the node's text.
    if (!record.contains("content")) {
      const auto column = stmt.column_opt_text(3);
      if (column && *column != core::ENCRYPTED_CONTENT_SENTINEL) record["content"] = *column;
    }
    Json stored_embedding = nullptr;
    // Taken out whether or not embeddings are wanted, and kept aside as the fallback for a row
    // whose column gives none.
    if (const auto it = record.find("content_embedding"); it != record.end()) {
      stored_embedding = std::move(*it);
      record.erase(it);
    }
    Json embedding = nullptr;
    if (include_embeddings) {
      std::optional<std::vector<float>> unpacked;
      if (stmt.column_type(2) == SQLITE_BLOB || stmt.column_type(2) == SQLITE_TEXT) {
        const auto blob = stmt.column_blob(2);
        // unpack_embedding() takes a non-const manager. The pointer is null for a plaintext store.
        auto* cipher = const_cast<storage::StorageEncryptionManager*>(enc);
        unpacked = storage::unpack_embedding(blob, cipher, id);
      }
      if (unpacked) {
        embedding = Json::array();
        // Widening a float is exact, so the digits show the stored value: 0.1f becomes about
        // 0.10000000149.
        for (const float value : *unpacked) embedding.push_back(static_cast<double>(value));
      } else {
        embedding = std::move(stored_embedding);
      }
    }
    // Set last, so they replace any keys of the same name in the stored data. content_embedding is
    // written for each emitted node, as null when there is none or it was not asked for.
    record["record"] = "node";
    record["content_embedding"] = std::move(embedding);
    emit(std::move(record));
  }
}

void _iter_edge_records(Connection& con, const storage::StorageEncryptionManager* enc, SkippedRows& skipped,
                        const RecordFn& emit) {
  auto stmt = con.prepare_once("SELECT id, data FROM edges ORDER BY id");
  while (stmt.step()) {
    check_interrupt();
    const std::string id = value_text(stmt.column_value(0)).value_or("");
    Json record;
    try {
      record = object_record(_decode_data(value_text(stmt.column_value(1)).value_or(""), enc, "edges", id), "edges",
                             id);
    } catch (const StorageEncryptionError& exc) {
      skipped.emplace_back(id, exc.what());
      continue;
    }
    // The import side reads this marker to sort the lines and strips it again.
    record["record"] = "edge";
    emit(std::move(record));
  }
}

bool _has_tombstones_table(Connection& con) {
  return con.query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'tombstones'").has_value();
}

void _iter_tombstone_records(Connection& con, const RecordFn& emit) {
  // Preparing the query on a store without the table would fail; such a store simply has no
  // tombstone records.
  if (!_has_tombstones_table(con)) return;
  auto stmt = con.prepare_once("SELECT node_id, forgotten_at FROM tombstones ORDER BY node_id");
  while (stmt.step()) {
    check_interrupt();
    Json record = Json::object();
    record["record"] = "tombstone";
    const auto id = value_text(stmt.column_value(0));
    const auto forgotten_at = value_text(stmt.column_value(1));
    // NULL becomes JSON null, so both keys are present in each record and a missing value stays
    // distinct from empty text.
    record["id"] = id ? Json(*id) : Json(nullptr);
    record["forgotten_at"] = forgotten_at ? Json(*forgotten_at) : Json(nullptr);
    emit(std::move(record));
  }
}

}  // namespace orvel::cli
