// SQLiteBackend: the switch record identities that answered each memory, one
// row each beside the memory's record.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "orvel/base/log.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

const base::Logger& switch_identities_logger() {
  static const base::Logger l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

const std::string& table() {
  static const std::string name(SWITCH_IDENTITIES_TABLE);
  return name;
}

}  // namespace

bool keeps_switch_identity_rows(sqlite::Connection& c) {
  return c.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table()}).has_value();
}

sqlite::Value stored_switch_identity(const std::string& identity, RecordCipher* enc, std::string_view node_id) {
  if (enc == nullptr) return identity;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size());
  Bytes sealed = enc->encrypt_blob(bytes, SWITCH_IDENTITY_RECORD_TYPE, node_id);
  return sqlite::Blob(sealed.begin(), sealed.end());
}

std::optional<std::string> opened_switch_identity(const sqlite::Value& value, RecordCipher* enc,
                                                  std::string_view node_id) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  const auto* blob = std::get_if<sqlite::Blob>(&value);
  if (blob == nullptr || enc == nullptr) return std::nullopt;
  try {
    const Bytes plain = enc->decrypt_blob(*blob, SWITCH_IDENTITY_RECORD_TYPE, node_id);
    return std::string(plain.begin(), plain.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t reseal_switch_identities(sqlite::Connection& c, RecordCipher* opener, RecordCipher* sealer) {
  if (!keeps_switch_identity_rows(c)) return 0;
  // In chunks by rowid: a store may hold millions of rows (one memory that
  // thousands of records landed on), and none of them is held longer than
  // its chunk.
  constexpr std::int64_t CHUNK = 4096;
  sqlite::Statement scan = c.prepare("SELECT rowid, node_id, identity FROM " + table() +
                                     " WHERE rowid > ? ORDER BY rowid LIMIT ?");
  sqlite::Statement update = c.prepare("UPDATE " + table() + " SET identity = ? WHERE rowid = ?");
  sqlite::Statement drop = c.prepare("DELETE FROM " + table() + " WHERE rowid = ?");
  std::int64_t done = 0, unopened = 0, after = std::numeric_limits<std::int64_t>::min();
  std::vector<std::pair<std::int64_t, std::optional<sqlite::Value>>> chunk;  // rowid, the row's new identity
  for (;;) {
    chunk.clear();
    scan.reset();
    scan.bind_int(1, after);
    scan.bind_int(2, CHUNK);
    std::int64_t scanned = 0;
    while (scan.step()) {
      ++scanned;
      const std::int64_t rowid = scan.column_int(0);
      after = rowid;
      const sqlite::Value node = scan.column_value(1);
      const auto* id_text = std::get_if<std::string>(&node);
      if (id_text == nullptr) continue;
      const std::string& id = *id_text;
      const sqlite::Value stored = scan.column_value(2);
      std::optional<std::string> identity;
      if (const auto* text = std::get_if<std::string>(&stored)) {
        identity = *text;
      } else if (std::holds_alternative<sqlite::Blob>(stored) && opener) {
        identity = opened_switch_identity(stored, opener, id);
      }
      chunk.emplace_back(rowid, identity ? std::optional(stored_switch_identity(*identity, sealer, id)) : std::nullopt);
    }
    for (auto& [rowid, identity] : chunk) {
      if (!identity) {
        // Sealed under a key this store no longer holds (a rotation by an
        // earlier version left it so) or damaged: reads pass such a row by
        // already, and under the new key it would never open at all.
        drop.reset();
        drop.bind_int(1, rowid);
        drop.run();
        ++unopened;
        continue;
      }
      update.reset();
      update.bind(1, *identity);
      update.bind_int(2, rowid);
      update.run();
      ++done;
    }
    if (scanned < CHUNK) break;
  }
  if (unopened == 0) return done;
  switch_identities_logger()->warn(
      "dropped {} switch record identit{} that did not open under the store's key: the records {} named are no "
      "longer known as forgotten or as answered by their memories, so a switch may bring them in again",
      unopened, unopened == 1 ? "y" : "ies", unopened == 1 ? "it" : "they");
  return done;
}

void SQLiteBackend::_ensure_switch_identities(sqlite::Connection& c) {
  c.exec(("CREATE TABLE IF NOT EXISTS " + table() + " (node_id TEXT NOT NULL, identity NOT NULL)").c_str());
  c.exec(("CREATE INDEX IF NOT EXISTS idx_switch_identities_node ON " + table() + "(node_id)").c_str());
}

void SQLiteBackend::_insert_switch_identities(sqlite::Connection& c, const std::string& node_id,
                                              const std::vector<std::string>& identities) {
  sqlite::Statement st = c.prepare("INSERT INTO " + table() + " (node_id, identity) VALUES (?, ?)");
  for (const auto& identity : identities) {
    st.bind_text(1, node_id, true);
    st.bind(2, stored_switch_identity(identity, _embedding_enc(), node_id));
    st.run();
  }
}

void SQLiteBackend::add_switch_identities(const std::string& node_id, const std::vector<std::string>& identities) {
  if (identities.empty()) return;
  _guard_plaintext_record_write("switch identity");
  _transaction([&](sqlite::Connection& c) {
    _ensure_switch_identities(c);
    _insert_switch_identities(c, node_id, identities);
  });
}

std::unordered_map<std::string, std::vector<std::string>> SQLiteBackend::load_switch_identities(
    const std::vector<std::string>& node_ids) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  if (node_ids.empty()) return out;
  std::int64_t unread = 0;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Connection& c = conn();
    if (!keeps_switch_identity_rows(c)) return out;
    for (const auto& piece : chunk_ids(node_ids)) {
      std::string sql = "SELECT node_id, identity FROM " + table() + " WHERE node_id IN (";
      for (std::size_t i = 0; i < piece.size(); ++i) sql += i ? ", ?" : "?";
      sql += ")";
      sqlite::Statement st = c.prepare(sql);
      for (std::size_t i = 0; i < piece.size(); ++i) st.bind_text(static_cast<int>(i + 1), piece[i], true);
      while (st.step()) {
        const std::string id(st.column_text(0));
        if (auto identity = opened_switch_identity(st.column_value(1), _embedding_enc(), id))
          out[id].push_back(std::move(*identity));
        else
          ++unread;
      }
    }
  }
  if (unread > 0)
    switch_identities_logger()->warn(
        "{} switch record identities could not be read; a switch answers those records as new", unread);
  return out;
}

}  // namespace orvel::storage
