// SQLiteBackend: the switch record identities that answered each memory, one
// row each beside the memory's record.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

const base::Logger& switch_identities_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

const std::string& table() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::string& name = *new std::string(SWITCH_IDENTITIES_TABLE);
  return name;
}

std::span<const std::uint8_t> identity_bytes(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

bool keeps_switch_identity_rows(sqlite::Connection& c) {
  return c.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table()}).has_value();
}

SwitchIdentityForm switch_identity_form(sqlite::Connection& c) {
  sqlite::Statement st = c.prepare("SELECT name FROM pragma_table_info(?)");
  st.bind_text(1, table(), true);
  SwitchIdentityForm form = SwitchIdentityForm::none;
  while (st.step()) {
    const std::string_view column = st.column_text(0);
    if (column == "node_key") return SwitchIdentityForm::by_node_key;
    if (column == "node_id") form = SwitchIdentityForm::by_node_id;
  }
  return form;
}

sqlite::Blob switch_identity_key(std::string_view node_id) {
  const auto digest = base::sha256(node_id);
  return sqlite::Blob(digest.begin(), digest.begin() + SWITCH_IDENTITY_KEY_BYTES);
}

const char* switch_identity_owner_column(SwitchIdentityForm form) {
  return form == SwitchIdentityForm::by_node_id ? "node_id" : "node_key";
}

void bind_switch_identity_owner(sqlite::Statement& st, int index, SwitchIdentityForm form, std::string_view node_id) {
  if (form == SwitchIdentityForm::by_node_id)
    st.bind_text(index, node_id);
  else
    st.bind_blob(index, switch_identity_key(node_id));
}

SwitchIdentityRows::SwitchIdentityRows(sqlite::Connection& c) : form_(switch_identity_form(c)), conn_(&c) {
  if (form_ == SwitchIdentityForm::none) return;
  // The index holds each memory's rows in rowid order.
  stmt_.emplace(c.prepare("SELECT identity FROM " + table() + " WHERE " + switch_identity_owner_column(form_) +
                          " = ? ORDER BY rowid"));
}

std::vector<sqlite::Value> SwitchIdentityRows::values(std::string_view node_id) {
  std::vector<sqlite::Value> out;
  if (!stmt_) return out;
  bind_switch_identity_owner(*stmt_, 1, form_, node_id);
  while (stmt_->step()) out.push_back(stmt_->column_value(0));
  stmt_->reset();
  return out;
}

std::vector<sqlite::Value> SwitchIdentityRows::values(std::string_view node_id, std::size_t most, bool& more) {
  std::vector<sqlite::Value> out;
  more = false;
  if (!stmt_) return out;
  bind_switch_identity_owner(*stmt_, 1, form_, node_id);
  while (stmt_->step()) {
    if (out.size() == most) {
      more = true;
      out.clear();
      break;
    }
    out.push_back(stmt_->column_value(0));
  }
  stmt_->reset();
  return out;
}

std::int64_t SwitchIdentityRows::count(std::string_view node_id) {
  if (!stmt_) return 0;
  if (!count_)
    count_.emplace(conn_->prepare("SELECT count(*) FROM " + table() + " WHERE " + switch_identity_owner_column(form_) +
                                  " = ?"));
  bind_switch_identity_owner(*count_, 1, form_, node_id);
  const std::int64_t n = count_->step() ? count_->column_int(0) : 0;
  count_->reset();
  return n;
}

std::int64_t SwitchIdentityRows::opened(std::string_view node_id, RecordCipher* enc,
                                        const std::function<void(std::string&&)>& take) {
  if (!stmt_) return 0;
  std::int64_t unread = 0;
  // The rows are read a piece at a time: a piece's sealed rows are opened
  // together, on a thread of their own while the next piece is read, then
  // every row of it is handed on in its order.
  // A piece's sealed blobs are held end to end in one buffer, which keeps
  // its room from one piece to the next.
  struct Piece {
    std::vector<std::string> texts;  // the rows kept as text
    std::string sealed_bytes;
    std::vector<std::size_t> sealed_ends;  // each sealed blob's end in sealed_bytes
    std::vector<bool> sealed;              // per row, in its order
    std::vector<std::optional<std::string>> plain;
    std::future<void> opening;  // last, so that it ends before what it reads
  };
  const auto open = [&](Piece& piece) {
    std::vector<std::span<const std::uint8_t>> blobs;
    blobs.reserve(piece.sealed_ends.size());
    std::size_t from = 0;
    for (const std::size_t end : piece.sealed_ends) {
      blobs.push_back(identity_bytes(std::string_view(piece.sealed_bytes).substr(from, end - from)));
      from = end;
    }
    if (blobs.empty()) return;
    auto work = [&piece, enc, node_id, blobs = std::move(blobs)] {
      try {
        // Made texts here, so that handing them on only moves them.
        auto opened = enc->decrypt_blobs(blobs, SWITCH_IDENTITY_RECORD_TYPE, node_id);
        piece.plain.reserve(opened.size());
        for (auto& bytes : opened) {
          if (bytes)
            piece.plain.emplace_back(std::in_place, bytes->begin(), bytes->end());
          else
            piece.plain.emplace_back();
          bytes.reset();
        }
      } catch (const std::exception&) {
        piece.plain.assign(blobs.size(), std::nullopt);
      }
    };
    try {
      piece.opening = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
      work();  // no thread to spare: opened here, before the next piece is read
    }
  };
  const auto hand_on = [&](Piece& piece) {
    if (piece.opening.valid()) piece.opening.get();
    std::size_t next_text = 0;
    std::size_t next_plain = 0;
    for (const bool sealed : piece.sealed) {
      if (!sealed) {
        take(std::move(piece.texts[next_text++]));
      } else if (auto& opened = piece.plain[next_plain++]) {
        take(std::move(*opened));
      } else {
        ++unread;
      }
    }
    piece.texts.clear();
    piece.sealed_bytes.clear();
    piece.sealed_ends.clear();
    piece.sealed.clear();
    piece.plain.clear();
  };
  Piece pieces[2];
  std::size_t reading = 0;     // the piece the rows go into
  bool earlier_open = false;   // the other piece is opened and not yet handed on
  const auto piece_read = [&] {
    open(pieces[reading]);
    if (earlier_open) hand_on(pieces[1 - reading]);
    earlier_open = true;
    reading = 1 - reading;
  };
  bind_switch_identity_owner(*stmt_, 1, form_, node_id);
  while (stmt_->step()) {
    Piece& piece = pieces[reading];
    const int type = stmt_->column_type(0);
    if (type == SQLITE_TEXT) {
      piece.texts.emplace_back(stmt_->column_text(0));
      piece.sealed.push_back(false);
    } else if (type == SQLITE_BLOB && enc != nullptr) {
      const auto blob = stmt_->column_blob(0);
      piece.sealed_bytes.append(reinterpret_cast<const char*>(blob.data()), blob.size());
      piece.sealed_ends.push_back(piece.sealed_bytes.size());
      piece.sealed.push_back(true);
    } else {
      ++unread;
    }
    if (piece.sealed.size() == SEALED_IDENTITIES_PER_PIECE) piece_read();
  }
  stmt_->reset();
  piece_read();
  hand_on(pieces[1 - reading]);
  return unread;
}

std::int64_t delete_switch_identities_of(sqlite::Connection& c, std::string_view node_id) {
  const SwitchIdentityForm form = switch_identity_form(c);
  if (form == SwitchIdentityForm::none) return 0;
  sqlite::Statement st =
      c.prepare("DELETE FROM " + table() + " WHERE " + switch_identity_owner_column(form) + " = ?");
  bind_switch_identity_owner(st, 1, form, node_id);
  return st.run();
}

void delete_switch_identities_of_nodes(sqlite::Connection& c) {
  const SwitchIdentityForm form = switch_identity_form(c);
  if (form == SwitchIdentityForm::none) return;
  if (form == SwitchIdentityForm::by_node_id) {
    c.exec(("DELETE FROM " + table() + " WHERE node_id IN (SELECT id FROM nodes)").c_str());
    return;
  }
  sqlite::Statement ids = c.prepare("SELECT id FROM nodes");
  sqlite::Statement drop = c.prepare("DELETE FROM " + table() + " WHERE node_key = ?");
  while (ids.step()) {
    if (ids.column_type(0) != SQLITE_TEXT) continue;
    drop.bind_blob(1, switch_identity_key(ids.column_text(0)));
    drop.run();
  }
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
  // Never destroyed: threads and destructors that run as the process ends use it.
  static PassHook& hook = *new PassHook;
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

// The identity rows of the store one after another, resumable where a
// chunk left off: in rowid order for a table that names memories by id (the
// row names the id each is sealed for); for one that names them by key,
// memory by memory, the nodes' ids in order and then those of tombstones
// without a node, each memory's rows in rowid order. A row that names no
// text id, or whose key no memory has, has no id to open or seal it for and
// is passed by. The statements let go of the last row read at `pause`.
class IdentityScan {
 public:
  IdentityScan(sqlite::Connection& c, SwitchIdentityForm form, bool text_rows_only) : c_(c), form_(form) {
    const std::string text_only = text_rows_only ? " AND typeof(identity) = 'text'" : "";
    if (form_ == SwitchIdentityForm::by_node_id) {
      rows_.emplace(c.prepare("SELECT rowid, node_id, identity FROM " + table() + " WHERE rowid > ?" + text_only +
                              " ORDER BY rowid"));
      return;
    }
    rows_.emplace(c.prepare("SELECT rowid, identity FROM " + table() + " WHERE node_key = ? AND rowid > ?" +
                            text_only + " ORDER BY rowid"));
    with_tombstones_ = c.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'tombstones'")
                           .has_value();
  }

  // The next row: its rowid, the id it is sealed for, and its value in
  // column value_column() of statement(), valid until the next call or pause.
  bool next() {
    if (form_ == SwitchIdentityForm::by_node_id) {
      for (;;) {
        if (!bound_) {
          rows_->bind_int(1, after_);
          bound_ = true;
        }
        if (!rows_->step()) return false;
        after_ = rows_->column_int(0);
        if (rows_->column_type(1) != SQLITE_TEXT) continue;
        id_ = rows_->column_text(1);
        return true;
      }
    }
    for (;;) {
      if (!has_memory_ && !next_memory()) return false;
      if (!bound_) {
        rows_->bind_blob(1, switch_identity_key(memory_));
        rows_->bind_int(2, after_);
        bound_ = true;
      }
      if (rows_->step()) {
        after_ = rows_->column_int(0);
        id_ = memory_;
        return true;
      }
      rows_->reset();
      bound_ = false;
      has_memory_ = false;
    }
  }
  std::int64_t rowid() const { return after_; }
  std::string_view id() const { return id_; }
  const sqlite::Statement& statement() const { return *rows_; }
  int value_column() const { return form_ == SwitchIdentityForm::by_node_id ? 2 : 1; }

  void pause() {
    rows_->reset();
    bound_ = false;
  }

 private:
  // The next memory whose rows to read; false past the last.
  bool next_memory() {
    static constexpr const char* kFirst[] = {
        "SELECT id FROM nodes WHERE id >= '' ORDER BY id LIMIT 1",
        "SELECT node_id FROM tombstones AS t WHERE node_id >= '' AND NOT EXISTS (SELECT 1 FROM nodes WHERE id = "
        "t.node_id) ORDER BY node_id LIMIT 1"};
    static constexpr const char* kAfter[] = {
        "SELECT id FROM nodes WHERE id > ? ORDER BY id LIMIT 1",
        "SELECT node_id FROM tombstones AS t WHERE node_id > ? AND NOT EXISTS (SELECT 1 FROM nodes WHERE id = "
        "t.node_id) ORDER BY node_id LIMIT 1"};
    while (phase_ < 2) {
      if (phase_ == 1 && !with_tombstones_) break;
      sqlite::Statement st = c_.prepare(started_ ? kAfter[phase_] : kFirst[phase_]);
      if (started_) st.bind_text(1, memory_);
      // Texts sort before blobs: past the last text id, the phase is done.
      if (st.step() && st.column_type(0) == SQLITE_TEXT) {
        memory_.assign(st.column_text(0));
        started_ = true;
        has_memory_ = true;
        after_ = std::numeric_limits<std::int64_t>::min();
        return true;
      }
      ++phase_;
      started_ = false;
    }
    phase_ = 2;
    return false;
  }

  sqlite::Connection& c_;
  SwitchIdentityForm form_;
  std::optional<sqlite::Statement> rows_;
  bool bound_ = false;
  std::int64_t after_ = std::numeric_limits<std::int64_t>::min();
  std::string_view id_;
  // By key: the memory at hand, and where the walk of memories is.
  bool with_tombstones_ = false;
  int phase_ = 0;  // 0: the nodes' ids, 1: the tombstones', 2: done
  bool started_ = false;
  bool has_memory_ = false;
  std::string memory_;
};

// The pass itself; `chunks` as the pass runs with.
void rewrite_in_chunks(sqlite::Connection& c, const SwitchIdentityRewrite& how, const SwitchIdentityChunks& chunks,
                       SwitchIdentityPass& pass) {
  IdentityScan scan(c, switch_identity_form(c), how.text_rows_only);
  sqlite::Statement update = c.prepare("UPDATE " + table() + " SET identity = ? WHERE rowid = ?");
  sqlite::Statement drop = c.prepare("DELETE FROM " + table() + " WHERE rowid = ?");
  const std::int64_t max_rows = std::max<std::int64_t>(1, chunks.rows);
  std::vector<Rewritten> chunk;
  chunk.reserve(static_cast<std::size_t>(std::min<std::int64_t>(max_rows, 4096)));
  bool more = true;
  const auto note_held = [&pass](std::size_t held) { pass.peak_held_bytes = std::max(pass.peak_held_bytes, held); };
  const auto one_chunk = [&] {
    chunk.clear();
    std::size_t held = 0;  // the values the chunk has made and not yet written
    more = false;
    for (;;) {
      if (!chunk.empty() && (static_cast<std::int64_t>(chunk.size()) >= max_rows || held >= chunks.bytes)) {
        more = true;
        break;
      }
      if (!scan.next()) break;
      const std::string_view id = scan.id();
      const sqlite::Statement& at = scan.statement();
      const int value = scan.value_column();
      Rewritten row{scan.rowid(), Rewritten::As::dropped, {}};
      // The stored value as the statement holds it, not copied; an opened
      // blob's plaintext beside it.
      std::span<const std::uint8_t> plain;
      Bytes opened;
      std::size_t read = 0;
      bool opens = false;
      if (at.column_type(value) == SQLITE_TEXT) {
        plain = bytes_of(at.column_text(value));
        read = plain.size();
        opens = true;
      } else if (at.column_type(value) == SQLITE_BLOB) {
        const auto sealed = at.column_blob(value);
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
    scan.pause();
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

std::int64_t reseal_switch_identities(sqlite::Connection& c, RecordCipher* opener, RecordCipher* sealer,
                                      const std::function<void()>& after_chunk) {
  // A store may hold millions of rows (one memory that thousands of records
  // landed on), or a few of many megabytes each: the chunks bound what is
  // held either way.
  SwitchIdentityRewrite how;
  how.opener = opener;
  how.sealer = sealer;
  if (after_chunk)
    how.in_chunk = [&after_chunk](const std::function<void()>& chunk) {
      chunk();
      after_chunk();
    };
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

SwitchIdentityForm SQLiteBackend::_identity_form(sqlite::Connection& c) {
  if (_raw_import_open && _raw_import_identity_form) return *_raw_import_identity_form;
  const SwitchIdentityForm form = switch_identity_form(c);
  if (_raw_import_open) _raw_import_identity_form = form;
  return form;
}

void SQLiteBackend::_ensure_switch_identities(sqlite::Connection& c) {
  _raw_import_identity_form.reset();
  switch (switch_identity_form(c)) {
    case SwitchIdentityForm::none:
      c.exec(std::string(SWITCH_IDENTITIES_TABLE_SQL).c_str());
      c.exec(std::string(SWITCH_IDENTITIES_INDEX_SQL).c_str());
      return;
    case SwitchIdentityForm::by_node_key:
      c.exec(("CREATE INDEX IF NOT EXISTS idx_switch_identities_key ON " + table() + "(node_key)").c_str());
      return;
    case SwitchIdentityForm::by_node_id:
      // Not moved yet (its folder lacked the room): written as it stands.
      c.exec(("CREATE INDEX IF NOT EXISTS idx_switch_identities_node ON " + table() + "(node_id)").c_str());
      return;
  }
}

void SQLiteBackend::_insert_switch_identities(sqlite::Connection& c, const std::string& node_id,
                                              std::span<const std::string> identities) {
  if (identities.empty()) return;
  const SwitchIdentityForm form = _identity_form(c);
  sqlite::Statement st = c.prepare("INSERT INTO " + table() + " (" + switch_identity_owner_column(form) +
                                   ", identity) VALUES (?, ?)");
  const sqlite::Blob key = form == SwitchIdentityForm::by_node_id ? sqlite::Blob() : switch_identity_key(node_id);
  RecordCipher* const enc = _embedding_enc();
  // Sealed a piece at a time, each piece at once.
  std::vector<Bytes> sealed;
  for (std::size_t k = 0; k < identities.size(); ++k) {
    const std::size_t in_piece = k % SEALED_IDENTITIES_PER_PIECE;
    if (enc != nullptr && in_piece == 0) {
      const std::size_t n = std::min(SEALED_IDENTITIES_PER_PIECE, identities.size() - k);
      const std::vector<std::string_view> texts(identities.begin() + static_cast<std::ptrdiff_t>(k),
                                                identities.begin() + static_cast<std::ptrdiff_t>(k + n));
      sealed = enc->encrypt_blobs(texts, SWITCH_IDENTITY_RECORD_TYPE, node_id);
    }
    if (form == SwitchIdentityForm::by_node_id)
      st.bind_text(1, node_id, true);
    else
      st.bind_blob(1, key, true);
    if (enc != nullptr)
      st.bind_blob(2, sealed[in_piece], true);
    else
      st.bind_text(2, identities[k], true);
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

void SQLiteBackend::add_raw_import_switch_identities(const std::string& node_id,
                                                     const std::vector<std::string>& identities) {
  if (identities.empty()) return;
  _guard_plaintext_record_write("switch identity");
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_raw_import_open) throw base::Error("no raw import is open");
  sqlite::Connection& c = conn();
  _ensure_switch_identities(c);
  if (_import_settling) _import_settling_identities(c, node_id, identities);
  _insert_identities_bounded(c, node_id, identities);
  _raw_import_wrote(c, 0, true);
}

std::unordered_map<std::string, std::vector<std::string>> SQLiteBackend::load_switch_identities(
    const std::vector<std::string>& node_ids) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  if (node_ids.empty()) return out;
  std::int64_t unread = 0;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Connection& c = conn();
    SwitchIdentityRows rows(c);
    if (rows.form() == SwitchIdentityForm::none) return out;
    for (const auto& id : node_ids) {
      if (out.contains(id)) continue;  // an id asked for twice is read once
      std::vector<std::string> found;
      unread += rows.opened(id, _embedding_enc(), [&found](std::string&& identity) {
        found.push_back(std::move(identity));
      });
      if (!found.empty()) out.emplace(id, std::move(found));
    }
  }
  if (unread > 0)
    switch_identities_logger()->warn(
        "{} switch record identities could not be read; a switch answers those records as new", unread);
  return out;
}

// ---- the move to keys ------------------------------------------------------------------------

namespace {

std::mutex& move_hooks_mu() {
  static std::mutex mu;
  return mu;
}

SwitchIdentityMoveHooks& move_hooks() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static SwitchIdentityMoveHooks& hooks = *new SwitchIdentityMoveHooks;
  return hooks;
}

SwitchIdentityMoveHooks current_move_hooks() {
  std::lock_guard<std::mutex> hold(move_hooks_mu());
  return move_hooks();
}

std::int64_t single_value(sqlite::Connection& c, const std::string& sql) {
  const auto row = c.query_one(sql);
  if (!row || row->empty()) return 0;
  const auto* value = std::get_if<std::int64_t>(&(*row)[0]);
  return value ? *value : 0;
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1000000.0; }

// The room needed and the room there is, each as "<n> MB" with as many
// decimals as tell them apart (whole megabytes where they differ), or in
// bytes where three decimals do not.
std::pair<std::string, std::string> room_figures(std::uint64_t needed, std::uint64_t free) {
  for (int decimals = 0; decimals <= 3; ++decimals) {
    std::string a = fmt::format("{:.{}f} MB", megabytes(needed), decimals);
    std::string b = fmt::format("{:.{}f} MB", megabytes(free), decimals);
    if (a != b) return {std::move(a), std::move(b)};
  }
  return {std::to_string(needed) + " bytes", std::to_string(free) + " bytes"};
}

}  // namespace

std::optional<std::uint64_t> free_room_for_pass(const std::string& folder) {
  const SwitchIdentityMoveHooks hooks = current_move_hooks();
  if (hooks.free_bytes) return hooks.free_bytes(folder);
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec) return std::nullopt;
  return space.available;
}

std::string room_wanted_text(std::uint64_t needed, const std::string& folder, std::uint64_t free) {
  const auto [wanted, there] = room_figures(needed, free);
  return fmt::format("about {} free in {}, and {} are", wanted, folder, there);
}

namespace {

// What the move takes in the store's folder: the new table in the file, it
// and the pages the old one frees (zeroed, so written again) in the log,
// and a little besides (measured: three times the table and a few per cent).
// `store_bytes` bounds the table's size; it is read exactly only where that
// bound does not already fit in `free`.
std::uint64_t room_for_move(sqlite::Connection& c, std::uint64_t store_bytes, std::optional<std::uint64_t> free) {
  constexpr std::uint64_t kBesides = std::uint64_t{1} << 20;
  const auto room = [](std::uint64_t table_bytes) { return 3 * table_bytes + table_bytes / 16 + kBesides; };
  if (free && *free >= room(store_bytes)) return room(store_bytes);
  const std::int64_t table_bytes = single_value(
      c, "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name IN ('switch_identities', "
         "'idx_switch_identities_node')");
  return room(static_cast<std::uint64_t>(std::max<std::int64_t>(table_bytes, 0)));
}

// Every row of the old table (renamed aside) into the new one, in the order
// written, each value bound where the scan holds it; the rows copied.
std::int64_t copy_rows_to_keys(sqlite::Connection& c, const std::string& old_table) {
  sqlite::Statement scan = c.prepare_once("SELECT node_id, identity FROM " + old_table + " ORDER BY rowid");
  sqlite::Statement insert = c.prepare_once("INSERT INTO " + table() + " (node_key, identity) VALUES (?, ?)");
  std::int64_t copied = 0;
  while (scan.step()) {
    insert.bind_blob(1, switch_identity_key(scan.column_text(0)));
    switch (scan.column_type(1)) {
      case SQLITE_BLOB:
        insert.bind_blob(2, scan.column_blob(1), true);
        break;
      case SQLITE_TEXT:
        insert.bind_text(2, scan.column_text(1), true);
        break;
      default:
        insert.bind(2, scan.column_value(1));
        break;
    }
    insert.run();
    insert.bind_null(2);
    ++copied;
  }
  return copied;
}

}  // namespace

void set_switch_identity_move_hooks(SwitchIdentityMoveHooks hooks) {
  std::lock_guard<std::mutex> hold(move_hooks_mu());
  move_hooks() = std::move(hooks);
}

SwitchIdentityMove move_switch_identities_to_keys(sqlite::Connection& c, const std::string& path) {
  const SwitchIdentityMoveHooks hooks = current_move_hooks();
  const bool file_store = path != ":memory:" && !path.empty();
  const std::string name = file_store ? std::filesystem::path(path).filename().string() : std::string("the store");
  const auto stays = [&name](const std::string& why) {
    switch_identities_logger()->warn(
        "the switch record identities of {} stay in the form an earlier version wrote: {}; the store is served as "
        "it is, and the move is tried again at its next open",
        name, why);
  };
  std::string folder;
  std::uint64_t room = 0;
  try {
    if (switch_identity_form(c) != SwitchIdentityForm::by_node_id) return SwitchIdentityMove::none_needed;
    if (file_store) {
      folder = room_for_rebuild(path, 0).folder;
      const std::optional<std::uint64_t> free = free_room_for_pass(folder);
      const std::int64_t pages = single_value(c, "PRAGMA page_count");
      const std::int64_t page_size = single_value(c, "PRAGMA page_size");
      room = room_for_move(c, static_cast<std::uint64_t>(std::max<std::int64_t>(pages * page_size, 0)), free);
      if (free && *free < room) {
        stays("moving them needs " + room_wanted_text(room, folder, *free));
        return SwitchIdentityMove::no_room;
      }
    }
  } catch (const std::exception& e) {
    stays("the room for their move could not be read (" + sqlite::cause_text(e) + ")");
    return SwitchIdentityMove::failed;
  }
  const std::string old_table = "switch_identities_by_node_id";
  try {
    c.exec("BEGIN IMMEDIATE");
    // Another opening may have moved it meanwhile.
    if (switch_identity_form(c) != SwitchIdentityForm::by_node_id) {
      c.exec("COMMIT");
      return SwitchIdentityMove::none_needed;
    }
    // Said before it begins, once: it may take long, and from it on the
    // previous version must not run on the store.
    const OneTimePass announced(
        fmt::format("moving the {} switch record identities of {} to keys of their memories' ids",
                    single_value(c, "SELECT count(*) FROM " + table()), name),
        "from now on the previous version of Orvel must not be run on this store (its switch would bring back "
        "what was forgotten, and its forgets would fail): the README's section 'Updating' says how to go back");
    c.exec(("ALTER TABLE " + table() + " RENAME TO " + old_table).c_str());
    c.exec(std::string(SWITCH_IDENTITIES_TABLE_SQL).c_str());
    const std::int64_t copied = copy_rows_to_keys(c, old_table);
    if (hooks.at) hooks.at("copied");
    c.exec(("DROP TABLE " + old_table).c_str());
    c.exec(std::string(SWITCH_IDENTITIES_INDEX_SQL).c_str());
    if (hooks.at) hooks.at("moved");
    c.exec("COMMIT");
    switch_identities_logger()->info("moved the {} switch record identities of {} to keys of their memories' ids",
                                     copied, name);
    return SwitchIdentityMove::moved;
  } catch (const std::exception& e) {
    if (c.in_transaction()) {
      try {
        c.rollback();
      } catch (const std::exception& rollback) {
        switch_identities_logger()->debug("the rollback of the identities' move failed: {}", rollback.what());
      }
    }
    // A stop that came before the move began: not begun, nothing to say.
    if (dynamic_cast<const OpeningStopped*>(&e) != nullptr) throw;
    if (sqlite::is_disk_full(e) && file_store)
      stays(fmt::format("the disk holding {} is full, and moving them needs about {:.0f} MB free there", folder,
                        megabytes(room)));
    else
      stays("their move failed (" + sqlite::cause_text(e) + ") and was rolled back");
    return SwitchIdentityMove::failed;
  }
}

}  // namespace orvel::storage
