// SQLiteBackend: forget tombstones, the switch records they keep, and their
// coverage start.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

// Keeps a tombstone row for each forgotten node id, with the switch identities that belong to it,
// and reads both back. Recording, forgetting and restoring all pass through _insert_tombstones
// inside a _transaction, so a batch lands whole or not at all. The loaders hold _db_lock instead
// and give an empty result while the tombstones table does not exist. Identities are read from two
// places, a column on the tombstone itself and separate identity rows. The coverage start is a
// single metadata value that restore_tombstones sets or removes and tombstone_coverage_start
// reads.
const base::Logger& sqlite_tombstones_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

// The identities each once, in the order first given: `identities` itself
// when none repeats, else the list made in `distinct`.
const std::vector<std::string>& each_once(const std::vector<std::string>& identities,
                                          std::vector<std::string>& distinct) {
  // The set holds views into `identities`, so no text is copied and the vector must stay unchanged
  // while this runs.
  std::unordered_set<std::string_view> seen;
  seen.reserve(identities.size());
  std::size_t first_repeat = 0;
  while (first_repeat < identities.size() && seen.insert(identities[first_repeat]).second) ++first_repeat;
  if (first_repeat == identities.size()) return identities;
  // For a, b, a, c the first repeat is at index 2: a and b are copied here, the loop starts at 3
  // and adds c. assign also clears what an earlier call left in `distinct`, which the caller
  // reuses from entry to entry.
  distinct.assign(identities.begin(), identities.begin() + static_cast<std::ptrdiff_t>(first_repeat));
  for (std::size_t i = first_repeat + 1; i < identities.size(); ++i)
    if (seen.insert(identities[i]).second) distinct.push_back(identities[i]);
  return distinct;
}

}  // namespace

// Column 1 of a table_info row is the column's name. A missing table yields no rows, hence false.
bool tombstones_keep_switch_records(sqlite::Connection& c) {
  for (const auto& row : c.query("PRAGMA table_info(tombstones)"))
    if (const auto* name = std::get_if<std::string>(&row.at(1)); name && *name == TOMBSTONE_SWITCH_RECORDS_COLUMN)
      return true;
  return false;
}

// NULL means no records and gives an empty list; any other value that is not a JSON array of texts
// throws base::ValueError.
std::vector<std::string> stored_switch_records(const sqlite::Value& value) {
  std::vector<std::string> out;
  if (std::holds_alternative<std::monostate>(value)) return out;
  const auto* text = std::get_if<std::string>(&value);
  // Starts as JSON null, so a number or blob in the column skips the parsing and fails the array
  // check below.
  base::Json list;
  if (text) {
    try {
      list = base::loads(*text);
    } catch (const std::exception&) {
      // Unparsable text ends in the same ValueError as a wrong shape, so callers have one error to
      // catch.
      list = nullptr;
    }
  }
  if (!list.is_array()) throw base::ValueError("a tombstone's switch records are not a JSON list of texts");
  for (const auto& item : list) {
    // One item that is not a text rejects the whole list: ["a", 3] throws and does not give back
    // "a".
    if (!item.is_string()) throw base::ValueError("a tombstone's switch records are not a JSON list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::int64_t SQLiteBackend::_insert_tombstones(sqlite::Connection& c, std::span<const TombstoneEntry> entries) {
  // Done once for the batch and before the first insert; a batch without identities skips both
  // calls.
  if (std::any_of(entries.begin(), entries.end(), [](const TombstoneEntry& e) { return !e.switch_records.empty(); })) {
    _guard_plaintext_record_write("switch identity");
    _ensure_switch_identities(c);
  }
  std::int64_t written = 0;
  // An id that already has a tombstone is ignored and keeps its first forgotten_at. Two entries
  // with the same new id therefore count as one written.
  sqlite::Statement st = c.prepare("INSERT OR IGNORE INTO tombstones (node_id, forgotten_at) VALUES (?, ?)");
  std::vector<std::string> distinct;
  for (const auto& entry : entries) {
    st.bind_text(1, entry.node_id, true);
    st.bind_text(2, entry.forgotten_at, true);
    const std::int64_t stored = st.run();
    written += stored;
    // The row and its primary-key index each hold the id.
    _raw_import_wrote(c, 2 * entry.node_id.size() + entry.forgotten_at.size() + RAW_IMPORT_ROW_OVERHEAD_BYTES);
    // The identities join the node's own rows, which stay with it, each
    // once, or take their place; a tombstone it had already keeps what it
    // kept.
    // A list that replaces the rows is each once already (a forget's
    // settling makes it so).
    if (stored > 0 && entry.replaces_identities)
      _replace_switch_identities(c, entry.node_id, entry.switch_records);
    else if (stored > 0 && !entry.switch_records.empty()) {
      // sqlite3_last_insert_rowid below gives the last row inserted on this connection. It is this
      // tombstone's only because `stored` is above zero and as long as no other insert comes in
      // between.
      const auto& identities = each_once(entry.switch_records, distinct);
      // An import's tombstone decided as it goes in, where it can be.
      const auto settled =
          _import_settling ? _import_settled(c, sqlite3_last_insert_rowid(c.handle()), identities) : std::nullopt;
      _insert_identities_bounded(c, entry.node_id, settled ? *settled : identities);
    }
  }
  _raw_import_wrote(c, 0, true);
  return written;
}

bool SQLiteBackend::_tombstones_table_exists() {
  return conn()
      .query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'tombstones'")
      .has_value();
}

// Returns how many tombstones are new, which can be fewer than the entries. An empty list opens no
// transaction, so it neither creates the table nor touches the last-modified time.
std::int64_t SQLiteBackend::record_tombstones(const std::vector<TombstoneEntry>& entries) {
  if (entries.empty()) return 0;
  return _transaction([&](sqlite::Connection& c) {
    _ensure_tombstones(c);
    const std::int64_t written = _insert_tombstones(c, entries);
    _update_last_modified(c);
    return written;
  });
}

ForgetOutcome SQLiteBackend::forget_node(const TombstoneEntry& tombstone, std::source_location) {
  try {
    // Tombstone and deletion share one transaction: a failure in either undoes both. The tombstone
    // is written even when there turn out to be no node rows to delete.
    return _transaction([&](sqlite::Connection& c) {
      _ensure_tombstones(c);
      _insert_tombstones(c, std::span(&tombstone, 1));
      const bool deleted = _delete_node_rows(c, tombstone.node_id);
      _update_last_modified(c);
      return ForgetOutcome{deleted, true};
    });
  } catch (const std::exception& e) {
    // Nothing of the node went: the caller keeps it.
    sqlite_tombstones_logger()->warn("forget of {} failed, the node stays: {}", base::short_id(tombstone.node_id),
                                     sqlite::cause_text(e));
    throw;
  }
}

// Lists ids that have a node row and a tombstone at once, in id order.
std::vector<std::string> SQLiteBackend::tombstoned_node_ids() {
  std::vector<std::string> out;
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_tombstones_table_exists()) return out;
  sqlite::Statement st =
      conn().prepare("SELECT n.id FROM nodes AS n JOIN tombstones AS t ON t.node_id = n.id ORDER BY n.id");
  while (st.step()) out.emplace_back(st.column_text(0));
  return out;
}

// Failures become false because nothing may leave a noexcept function. True means the delete ran,
// even if it matched no row. Unlike drop_tombstones, this leaves the switch identities in place,
// as the node stays.
bool SQLiteBackend::_take_back_tombstone(const std::string& node_id) noexcept {
  try {
    _transaction([&](sqlite::Connection& c) { c.execute("DELETE FROM tombstones WHERE node_id = ?", {node_id}); });
    return true;
  } catch (const std::exception& e) {
    sqlite_tombstones_logger()->warn("the tombstone of {} stays though its node does: {}", base::short_id(node_id),
                                     sqlite::cause_text(e));
    return false;
  }
}

std::int64_t SQLiteBackend::restore_tombstones(const std::vector<TombstoneEntry>& entries,
                                               const std::optional<std::string>& coverage_start) {
  return _transaction([&](sqlite::Connection& c) {
    _ensure_tombstones(c, std::nullopt);
    // Written after _ensure_tombstones, so the caller's value is the one that stands. No value
    // removes the stored start; it does not mean "leave as is".
    if (!coverage_start)
      c.execute("DELETE FROM metadata WHERE key = ?", {std::string(_TOMBSTONE_COVERAGE_KEY)});
    else
      c.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                {std::string(_TOMBSTONE_COVERAGE_KEY), *coverage_start});
    // Tombstones already present stay as they are, so a restore adds to the table and does not
    // replace it.
    const std::int64_t written = _insert_tombstones(c, entries);
    _update_last_modified(c);
    return written;
  });
}

std::int64_t SQLiteBackend::drop_tombstones(const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return 0;
  // The return type is spelled out because `return 0` and `return dropped` would otherwise deduce
  // different types.
  return _transaction([&](sqlite::Connection& c) -> std::int64_t {
    if (!_tombstones_table_exists()) return 0;
    std::int64_t dropped = 0;
    sqlite::Statement st = c.prepare("DELETE FROM tombstones WHERE node_id = ?");
    // Nothing of the node stays: the identities its tombstone kept go too.
    for (const auto& id : node_ids) {
      st.bind_text(1, id, true);
      const std::int64_t removed = st.run();
      dropped += removed;
      // Only a tombstone that was really removed takes its identities along. An id without one may
      // belong to a living node, whose identities must stay.
      if (removed > 0) delete_switch_identities_of(c, id);
    }
    _update_last_modified(c);
    return dropped;
  });
}

std::vector<base::Json> SQLiteBackend::load_tombstones() {
  std::vector<base::Json> out;
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_tombstones_table_exists()) return out;
  sqlite::Statement st =
      conn().prepare("SELECT node_id, forgotten_at FROM tombstones ORDER BY node_id");
  while (st.step()) {
    base::Json record = base::Json::object();
    // Copied into a string of its own, since SQLite's column text lasts only until the next step.
    record["id"] = std::string(st.column_text(0));
    record["forgotten_at"] = std::string(st.column_text(1));
    out.push_back(std::move(record));
  }
  return out;
}

// Joins the records from both places into one flat list, without node ids and without removing
// repeats.
std::vector<std::string> SQLiteBackend::load_tombstone_switch_records() {
  std::vector<std::string> out;
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_tombstones_table_exists()) return out;
  sqlite::Connection& c = conn();
  // Checked first because a SELECT naming a missing column would fail to prepare.
  if (tombstones_keep_switch_records(c)) {
    // What an earlier version kept on the tombstone itself.
    sqlite::Statement st = c.prepare("SELECT node_id, " + std::string(TOMBSTONE_SWITCH_RECORDS_COLUMN) +
                                     " FROM tombstones WHERE " + std::string(TOMBSTONE_SWITCH_RECORDS_COLUMN) +
                                     " IS NOT NULL");
    while (st.step()) {
      try {
        for (auto& record : stored_switch_records(st.column_value(1))) out.push_back(std::move(record));
      } catch (const base::ValueError& exc) {
        // Only that tombstone's records are lost: a switch may bring its memory back.
        sqlite_tombstones_logger()->warn("tombstone {}: {}", base::short_id(st.column_text(0)), exc.what());
      }
    }
  }
  SwitchIdentityRows rows(c);
  if (rows.form() == SwitchIdentityForm::none) return out;
  // Going through the tombstones keeps the identities of living nodes out of the result.
  sqlite::Statement st = c.prepare("SELECT node_id FROM tombstones");
  std::int64_t unread = 0;
  while (st.step()) {
    if (st.column_type(0) != SQLITE_TEXT) continue;
    // The unreadable identities are summed over all tombstones, so the log gets one warning with
    // the total.
    unread += rows.opened(st.column_text(0), _embedding_enc(),
                          [&out](std::string&& identity) { out.push_back(std::move(identity)); });
  }
  if (unread > 0)
    sqlite_tombstones_logger()->warn(
        "{} switch record identities of forgotten memories could not be read; a switch may bring those memories "
        "back",
        unread);
  return out;
}

// Gives nothing both when the key is absent and when its value is not text.
std::optional<std::string> SQLiteBackend::tombstone_coverage_start() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  auto row = conn().query_one("SELECT value FROM metadata WHERE key = ?",
                              {std::string(_TOMBSTONE_COVERAGE_KEY)});
  if (!row) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&(*row)[0])) return *s;
  return std::nullopt;
}

}  // namespace orvel::storage
