// SQLiteBackend: the switch record identities that answered each memory, one
// row each beside the memory's record.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>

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

namespace {

struct PassHook {
  std::mutex mu;
  std::optional<SwitchIdentityChunks> chunks;
  std::function<void(const SwitchIdentityPass&)> hear;
};

PassHook& pass_hook() {
  static PassHook hook;
  return hook;
}

// What a chunk writes for one row.
struct Rewritten {
  enum class As { text, blob, dropped };
  std::int64_t rowid = 0;
  As as = As::dropped;
  Bytes value;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The pass itself; `chunks` as the pass runs with.
void rewrite_in_chunks(sqlite::Connection& c, const SwitchIdentityRewrite& how, const SwitchIdentityChunks& chunks,
                       SwitchIdentityPass& pass) {
  sqlite::Statement scan = c.prepare(
      how.text_rows_only ? "SELECT rowid, node_id, identity FROM " + table() +
                               " WHERE rowid > ? AND typeof(identity) = 'text' ORDER BY rowid"
                         : "SELECT rowid, node_id, identity FROM " + table() + " WHERE rowid > ? ORDER BY rowid");
  sqlite::Statement update = c.prepare("UPDATE " + table() + " SET identity = ? WHERE rowid = ?");
  sqlite::Statement drop = c.prepare("DELETE FROM " + table() + " WHERE rowid = ?");
  const std::int64_t max_rows = std::max<std::int64_t>(1, chunks.rows);
  std::vector<Rewritten> chunk;
  chunk.reserve(static_cast<std::size_t>(std::min<std::int64_t>(max_rows, 4096)));
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  bool more = true;
  const auto note_held = [&pass](std::size_t held) { pass.peak_held_bytes = std::max(pass.peak_held_bytes, held); };
  const auto one_chunk = [&] {
    chunk.clear();
    std::size_t held = 0;  // the values the chunk has made and not yet written
    more = false;
    scan.reset();
    scan.bind_int(1, after);
    for (;;) {
      if (!chunk.empty() && (static_cast<std::int64_t>(chunk.size()) >= max_rows || held >= chunks.bytes)) {
        more = true;
        break;
      }
      if (!scan.step()) break;
      after = scan.column_int(0);
      if (scan.column_type(1) != SQLITE_TEXT) continue;  // no id to open or seal it for
      const std::string_view id = scan.column_text(1);
      Rewritten row{after, Rewritten::As::dropped, {}};
      // The stored value as the statement holds it, not copied; an opened
      // blob's plaintext beside it.
      std::span<const std::uint8_t> plain;
      Bytes opened;
      std::size_t read = 0;
      bool opens = false;
      if (scan.column_type(2) == SQLITE_TEXT) {
        plain = bytes_of(scan.column_text(2));
        read = plain.size();
        opens = true;
      } else if (scan.column_type(2) == SQLITE_BLOB) {
        const auto sealed = scan.column_blob(2);
        read = sealed.size();
        if (how.opener) {
          try {
            opened = how.opener->decrypt_blob(sealed, SWITCH_IDENTITY_RECORD_TYPE, id);
            plain = opened;
            opens = true;
          } catch (const std::exception&) {
            // sealed under another key, or damaged: dropped below
          }
        }
      }
      if (opens) {
        if (how.sealer) {
          row.as = Rewritten::As::blob;
          row.value = how.sealer->encrypt_blob(plain, SWITCH_IDENTITY_RECORD_TYPE, id);
        } else {
          row.as = Rewritten::As::text;
          row.value = opened.empty() ? Bytes(plain.begin(), plain.end()) : std::move(opened);
        }
      }
      note_held(held + read + opened.size() + row.value.size());
      held += row.value.size();
      chunk.push_back(std::move(row));
    }
    // The scan lets go of the last row it read before the writes begin.
    scan.reset();
    for (Rewritten& row : chunk) {
      if (row.as == Rewritten::As::dropped) {
        drop.bind_int(1, row.rowid);
        drop.run();
        continue;
      }
      // The statement builds the row anew from the value: one more copy while it runs.
      note_held(held + row.value.size());
      if (row.as == Rewritten::As::blob)
        update.bind_blob(1, row.value, true);
      else
        update.bind_text(1, std::string_view(reinterpret_cast<const char*>(row.value.data()), row.value.size()),
                         true);
      update.bind_int(2, row.rowid);
      update.run();
      update.bind_null(1);
      held -= row.value.size();
      Bytes().swap(row.value);
    }
  };
  while (more) {
    if (how.in_chunk)
      how.in_chunk(one_chunk);
    else
      one_chunk();
    ++pass.chunks;
    for (const Rewritten& row : chunk) ++(row.as == Rewritten::As::dropped ? pass.dropped : pass.rewritten);
  }
}

}  // namespace

void set_switch_identity_pass_hook(std::optional<SwitchIdentityChunks> chunks,
                                   std::function<void(const SwitchIdentityPass&)> hook) {
  PassHook& h = pass_hook();
  std::lock_guard<std::mutex> hold(h.mu);
  h.chunks = chunks;
  h.hear = std::move(hook);
}

void rewrite_switch_identities(sqlite::Connection& c, const SwitchIdentityRewrite& how, SwitchIdentityPass& pass) {
  if (!keeps_switch_identity_rows(c)) return;
  SwitchIdentityChunks chunks;
  std::function<void(const SwitchIdentityPass&)> hear;
  {
    PassHook& h = pass_hook();
    std::lock_guard<std::mutex> hold(h.mu);
    if (h.chunks) chunks = *h.chunks;
    hear = h.hear;
  }
  try {
    rewrite_in_chunks(c, how, chunks, pass);
  } catch (...) {
    if (hear) hear(pass);
    throw;
  }
  if (hear) hear(pass);
}

std::int64_t reseal_switch_identities(sqlite::Connection& c, RecordCipher* opener, RecordCipher* sealer) {
  // A store may hold millions of rows (one memory that thousands of records
  // landed on), or a few of many megabytes each: the chunks bound what is
  // held either way.
  SwitchIdentityRewrite how;
  how.opener = opener;
  how.sealer = sealer;
  SwitchIdentityPass pass;
  rewrite_switch_identities(c, how, pass);
  if (pass.dropped == 0) return pass.rewritten;
  // Sealed under a key this store no longer holds (a rotation by an earlier
  // version left it so) or damaged: reads pass such a row by already, and
  // under the new key it would never open at all.
  switch_identities_logger()->warn(
      "dropped {} switch record identit{} that did not open under the store's key: the records {} named are no "
      "longer known as forgotten or as answered by their memories, so a switch may bring them in again",
      pass.dropped, pass.dropped == 1 ? "y" : "ies", pass.dropped == 1 ? "it" : "they");
  return pass.rewritten;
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
