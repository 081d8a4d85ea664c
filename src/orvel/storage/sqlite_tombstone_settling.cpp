// SQLiteBackend: the switch record identities of forget tombstones, whoever
// wrote them (an earlier version of this program, or the file an import
// reads), decided by this version's rule and rewritten in its forms.
//
// An earlier version read every identity of a tombstone as its record
// whole, stamped or not; this one reads a stamped identity as that version
// of the record alone. So each tombstone is decided again, record by record,
// against the landings of the memories the store keeps, and rewritten as
// this version writes a tombstone it decides itself: nothing an earlier
// version kept out comes back but the later versions of a record of which
// only a stale version was forgotten while a later one was kept.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/storage_metadata.hpp"
#include "orvel/storage/switch_lines.hpp"

namespace orvel::storage {

namespace {

const base::Logger& settling_logger() {
  static const base::Logger l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

const std::string& identities_table() {
  static const std::string name(SWITCH_IDENTITIES_TABLE);
  return name;
}

// What the scratch keeps of a text: 16 bytes of its SHA-256.
using Digest = std::array<std::uint8_t, 16>;
Digest digest_of(std::string_view text) {
  const auto full = base::sha256(text);
  Digest out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}
std::span<const std::uint8_t> as_blob(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// What the records are weighed by, in a private scratch database (SQLite's
// temporary file, gone when it closes) with a bounded page cache: of the
// memories kept, the latest landing of each record (by a digest of its
// record part) and variant, a number and a time apart; of the tombstone at
// hand, its records' marks, what was decided of each, and the identities
// kept of it so far. Nothing of a memory's text.
class Scratch {
 public:
  Scratch() : conn_("") {
    // Nothing here needs to survive a crash: no journal, no syncs.
    conn_.exec("PRAGMA journal_mode = OFF");
    conn_.exec("PRAGMA synchronous = OFF");
    conn_.exec("PRAGMA cache_size = -8192");
    conn_.exec(
        "CREATE TABLE kept (base BLOB NOT NULL, variant TEXT NOT NULL, number REAL, instant INTEGER, "
        "PRIMARY KEY (base, variant)) WITHOUT ROWID");
    conn_.exec(
        "CREATE TABLE marks (base BLOB NOT NULL, variant TEXT NOT NULL, uncompared INTEGER NOT NULL, number REAL, "
        "instant INTEGER, PRIMARY KEY (base, variant)) WITHOUT ROWID");
    conn_.exec(
        "CREATE TABLE decided (base BLOB NOT NULL, variant TEXT NOT NULL, settled INTEGER NOT NULL, written "
        "INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (base, variant)) WITHOUT ROWID");
    conn_.exec("CREATE TABLE seen (identity BLOB PRIMARY KEY) WITHOUT ROWID");
    conn_.exec("BEGIN");
    // The latest of each kind: a NULL leaves the other side as it is.
    const char* latest =
        " number = CASE WHEN excluded.number IS NULL THEN number WHEN number IS NULL OR excluded.number > number "
        "THEN excluded.number ELSE number END, instant = CASE WHEN excluded.instant IS NULL THEN instant WHEN "
        "instant IS NULL OR excluded.instant > instant THEN excluded.instant ELSE instant END";
    keep_ = conn_.prepare(std::string("INSERT INTO kept (base, variant, number, instant) VALUES (?, ?, ?, ?) ON "
                                      "CONFLICT (base, variant) DO UPDATE SET") +
                          latest);
    mark_ = conn_.prepare(std::string("INSERT INTO marks (base, variant, uncompared, number, instant) VALUES (?, ?, "
                                      "?, ?, ?) ON CONFLICT (base, variant) DO UPDATE SET uncompared = "
                                      "max(uncompared, excluded.uncompared),") +
                          latest);
    later_of_variant_ = conn_.prepare(
        "SELECT number, instant FROM kept WHERE base = ?1 AND (variant = ?2 OR variant = '')");
    later_of_any_ = conn_.prepare("SELECT number, instant FROM kept WHERE base = ?1");
    marks_ = conn_.prepare("SELECT base, variant, uncompared, number, instant FROM marks ORDER BY base, variant");
    decide_ = conn_.prepare("INSERT INTO decided (base, variant, settled) VALUES (?, ?, ?)");
    decision_ = conn_.prepare("SELECT settled, written FROM decided WHERE base = ? AND variant = ?");
    written_ = conn_.prepare("UPDATE decided SET written = 1 WHERE base = ? AND variant = ?");
    seen_ = conn_.prepare("INSERT OR IGNORE INTO seen (identity) VALUES (?)");
  }

  // A landing of a memory kept.
  void keep(const SwitchLine& line, const Stamp& stamp) {
    bind_stamp(keep_, line, stamp, 3);
    keep_.run();
  }

  // A new tombstone: nothing of the one before.
  void start_tombstone() {
    for (const char* sql : {"DELETE FROM marks", "DELETE FROM decided", "DELETE FROM seen"}) conn_.exec(sql);
  }
  // A landing of the tombstone's.
  void mark(const SwitchLine& line, const std::optional<Stamp>& stamp) {
    if (stamp) {
      bind_stamp(mark_, line, *stamp, 4);
    } else {
      bind_record(mark_, line);
      mark_.bind_null(4);
      mark_.bind_null(5);
    }
    mark_.bind_int(3, stamp ? 0 : 1);
    mark_.run();
  }

  // Decides each record of the tombstone's marks, a base at a time.
  void decide() {
    std::string base;
    std::vector<std::pair<std::string, RecordMarks>> variants;
    const auto settle = [&] {
      if (variants.empty()) return;
      const auto settled = settle_record_variants(base, variants, [this](std::string_view record,
                                                                          const std::string* variant,
                                                                          const Stamp& bar) {
        return kept_later(record, variant, bar);
      });
      for (std::size_t i = 0; i < variants.size(); ++i) {
        decide_.bind_blob(1, as_blob(base), true);
        decide_.bind_text(2, variants[i].first, true);
        decide_.bind_int(3, static_cast<std::int64_t>(settled[i]));
        decide_.run();
      }
      variants.clear();
    };
    marks_.reset();
    while (marks_.step()) {
      const auto blob = marks_.column_blob(0);
      const std::string_view record(reinterpret_cast<const char*>(blob.data()), blob.size());
      if (record != base) {
        settle();
        base.assign(record);
      }
      RecordMarks marks;
      marks.uncompared = marks_.column_int(2) != 0;
      if (!marks_.column_is_null(3)) marks.latest_number = Stamp{false, marks_.column_double(3), 0};
      if (!marks_.column_is_null(4)) marks.latest_instant = Stamp{true, 0.0, marks_.column_int(4)};
      variants.emplace_back(std::string(marks_.column_text(1)), marks);
    }
    marks_.reset();
    settle();
  }

  // What was decided of the line's record, and whether its source has been
  // written once already (then marks it written).
  std::pair<Settled, bool> decision(const SwitchLine& line) {
    bind_record(decision_, line);
    Settled settled = Settled::whole;
    bool written = false;
    if (decision_.step()) {
      settled = static_cast<Settled>(decision_.column_int(0));
      written = decision_.column_int(1) != 0;
    }
    decision_.reset();
    if (settled == Settled::whole && !written) {
      bind_record(written_, line);
      written_.run();
    }
    return {settled, written};
  }
  // Whether `identity` is kept once already (then notes it kept).
  bool seen(std::string_view identity) {
    const Digest digest = digest_of(identity);
    seen_.bind_blob(1, digest, true);
    return seen_.run() == 0;
  }

 private:
  void bind_record(storage::sqlite::Statement& st, const SwitchLine& line) {
    record_ = digest_of(line.record);
    variant_ = line.variant();
    st.bind_blob(1, record_, true);
    st.bind_text(2, variant_, true);
  }
  void bind_stamp(storage::sqlite::Statement& st, const SwitchLine& line, const Stamp& stamp, int at) {
    bind_record(st, line);
    if (stamp.instant) {
      st.bind_null(at);
      st.bind_int(at + 1, stamp.us);
    } else {
      st.bind_double(at, stamp.number);
      st.bind_null(at + 1);
    }
  }
  bool kept_later(std::string_view record, const std::string* variant, const Stamp& bar) {
    auto& st = variant ? later_of_variant_ : later_of_any_;
    st.reset();
    st.bind_blob(1, as_blob(record), true);
    if (variant) st.bind_text(2, *variant, true);
    bool later = false;
    while (!later && st.step()) {
      if (bar.instant)
        later = !st.column_is_null(1) && st.column_int(1) > bar.us;
      else
        later = !st.column_is_null(0) && st.column_double(0) > bar.number;
    }
    st.reset();
    return later;
  }

  storage::sqlite::Connection conn_;
  storage::sqlite::Statement keep_, mark_, later_of_variant_, later_of_any_, marks_, decide_, decision_, written_,
      seen_;
  Digest record_{};
  std::string variant_;
};

}  // namespace

void SQLiteBackend::_drop_switch_identities(sqlite::Connection& c, const std::string& node_id) {
  if (!keeps_switch_identity_rows(c)) return;
  c.execute("DELETE FROM " + identities_table() + " WHERE node_id = ?", {node_id});
}

bool SQLiteBackend::tombstone_switch_records_settled() {
  return get_meta_value(SWITCH_TOMBSTONES_SETTLED_META_KEY).has_value();
}

SQLiteBackend::SettledTombstones SQLiteBackend::settle_tombstone_switch_records() {
  if (_raw_import_open) {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    return _settle_tombstones(conn());
  }
  return _transaction([&](sqlite::Connection& c) { return _settle_tombstones(c); });
}

void SQLiteBackend::_settle_tombstone_switch_records_at_open() {
  // Sealed rows are not this backend's to open: the backend that holds the
  // store's key settles them.
  if (_refuse_plaintext_records) return;
  try {
    if (tombstone_switch_records_settled()) return;
    const SettledTombstones done = _transaction([&](sqlite::Connection& c) {
      const SettledTombstones out = _settle_tombstones(c);
      c.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                {std::string(SWITCH_TOMBSTONES_SETTLED_META_KEY), iso_utc(clock().now())});
      return out;
    });
    if (done.tombstones > 0)
      settling_logger()->info(
          "the switch records of {} forget tombstone(s) an earlier version wrote were decided by this version's "
          "rule: {} identity row(s) written, {} dropped",
          done.tombstones, done.rewritten, done.dropped);
  } catch (const std::exception& e) {
    settling_logger()->warn(
        "the switch records of the store's forget tombstones could not be decided by this version's rule ({}); "
        "until a later opening decides them, each keeps its record out whole, as the version that wrote it read it",
        sqlite::cause_text(e));
  }
}

SQLiteBackend::SettledTombstones SQLiteBackend::_settle_tombstones(sqlite::Connection& c) {
  SettledTombstones out;
  if (!_tombstones_table_exists()) return out;
  _guard_plaintext_record_write("switch identity");
  RecordCipher* const enc = _embedding_enc();

  // The lists an earlier version kept on the tombstone rows become rows, one
  // tombstone at a time.
  std::unordered_set<std::string> moved;
  if (tombstones_keep_switch_records(c)) {
    sqlite::Statement next = c.prepare("SELECT rowid, node_id, " + std::string(TOMBSTONE_SWITCH_RECORDS_COLUMN) +
                                       " FROM tombstones WHERE rowid > ? AND node_id IS NOT NULL AND " +
                                       std::string(TOMBSTONE_SWITCH_RECORDS_COLUMN) + " IS NOT NULL ORDER BY rowid");
    sqlite::Statement clear = c.prepare("UPDATE tombstones SET " + std::string(TOMBSTONE_SWITCH_RECORDS_COLUMN) +
                                        " = NULL WHERE rowid = ?");
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
      next.reset();
      next.bind_int(1, after);
      if (!next.step()) break;
      after = next.column_int(0);
      if (next.column_type(1) != SQLITE_TEXT) continue;
      const std::string node_id(next.column_text(1));
      std::vector<std::string> list;
      try {
        list = stored_switch_records(next.column_value(2));
      } catch (const base::ValueError& exc) {
        // Left as it stands: only that tombstone's records are not known.
        settling_logger()->warn("tombstone {}: {}", base::short_id(node_id), exc.what());
        continue;
      }
      next.reset();
      if (!list.empty()) {
        _ensure_switch_identities(c);
        _insert_identities_bounded(c, node_id, list);
      }
      clear.bind_int(1, after);
      clear.run();
      out.rewritten += static_cast<std::int64_t>(list.size());
      moved.insert(node_id);
    }
  }
  out.tombstones = static_cast<std::int64_t>(moved.size());
  if (!keeps_switch_identity_rows(c)) return out;
  if (!c.query_one("SELECT 1 FROM " + identities_table() +
                   " AS s JOIN tombstones AS t ON t.node_id = s.node_id LIMIT 1"))
    return out;

  Scratch scratch;
  std::int64_t unread = 0;
  const auto opened = [&](const sqlite::Statement& st, int value, std::string_view node_id) {
    return opened_switch_identity(st.column_value(value), enc, node_id);
  };
  const auto keep_line = [&](std::string_view text) {
    if (const auto line = read_switch_line(text))
      if (const auto stamp = stamp_of(*line)) scratch.keep(*line, *stamp);
  };

  // The landings of the memories the store keeps: the identities beside
  // their records, then each record's own line and the identities it holds
  // itself (as an earlier version kept them).
  {
    sqlite::Statement rows = c.prepare(
        "SELECT s.node_id, s.identity FROM " + identities_table() +
        " AS s WHERE EXISTS (SELECT 1 FROM nodes AS n WHERE n.id = s.node_id) AND NOT EXISTS (SELECT 1 FROM "
        "tombstones AS t WHERE t.node_id = s.node_id)");
    while (rows.step()) {
      if (rows.column_type(0) != SQLITE_TEXT) continue;
      if (const auto identity = opened(rows, 1, rows.column_text(0)))
        keep_line(*identity);
      else
        ++unread;
    }
  }
  {
    // A plain store's record is its data column; a sealed or archived one is
    // opened by the backend that holds its key. Nothing is built from the
    // record but its lines, so a record that would not make a memory still
    // counts with them.
    sqlite::Statement next = c.prepare(
        "SELECT rowid, id, data FROM nodes AS n WHERE rowid > ? AND NOT EXISTS (SELECT 1 FROM tombstones AS t "
        "WHERE t.node_id = n.id) ORDER BY rowid LIMIT 512");
    const auto keep_record = [&](const base::Json& record) {
      const auto provenance = record.find("provenance");
      if (provenance == record.end() || !provenance->is_object()) return;
      if (const auto origin = provenance->find("origin_id"); origin != provenance->end() && origin->is_string())
        keep_line(origin->get_ref<const std::string&>());
      if (const auto list = provenance->find("switch_records"); list != provenance->end() && list->is_array())
        for (const auto& identity : *list)
          if (identity.is_string()) keep_line(identity.get_ref<const std::string&>());
    };
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (bool more = true; more;) {
      std::vector<std::string> sealed;
      more = false;
      next.reset();
      next.bind_int(1, after);
      while (next.step()) {
        more = true;
        after = next.column_int(0);
        if (next.column_type(1) != SQLITE_TEXT) continue;
        if (next.column_type(2) == SQLITE_TEXT) {
          const std::string_view data = next.column_text(2);
          if (data.starts_with('{')) {
            try {
              keep_record(base::loads(data));
              continue;
            } catch (const std::exception&) {
              // not JSON: opened below
            }
          }
        }
        sealed.emplace_back(next.column_text(1));
      }
      next.reset();
      for (const auto& id : sealed) {
        try {
          if (const auto record = load_node_raw_dict(id))
            keep_record(*record);
          else
            ++unread;
        } catch (const std::exception&) {
          ++unread;
        }
      }
    }
  }
  if (unread > 0)
    settling_logger()->warn(
        "{} switch record identities or records of kept memories could not be read: the records they name are "
        "weighed without them, so a tombstone may keep them out whole",
        unread);

  // Each tombstone that keeps identities, its rows read twice: once for the
  // marks of its records, once to rewrite them by what was decided.
  sqlite::Statement tombstones = c.prepare(
      "SELECT rowid, node_id FROM tombstones AS t WHERE rowid > ? AND node_id IS NOT NULL AND EXISTS (SELECT 1 FROM " +
      identities_table() + " AS s WHERE s.node_id = t.node_id) ORDER BY rowid LIMIT 256");
  sqlite::Statement rows = c.prepare("SELECT rowid, identity FROM " + identities_table() +
                                     " WHERE node_id = ? AND rowid > ? ORDER BY rowid");
  sqlite::Statement update = c.prepare("UPDATE " + identities_table() + " SET identity = ? WHERE rowid = ?");
  sqlite::Statement drop = c.prepare("DELETE FROM " + identities_table() + " WHERE rowid = ?");
  const SwitchIdentityChunks chunks = switch_identity_chunks();
  const auto settle_one = [&](const std::string& node_id) {
    scratch.start_tombstone();
    rows.reset();
    rows.bind_text(1, node_id, true);
    rows.bind_int(2, std::numeric_limits<std::int64_t>::min());
    while (rows.step())
      if (const auto identity = opened(rows, 1, node_id))
        if (const auto line = read_switch_line(*identity)) scratch.mark(*line, stamp_of(*line));
    rows.reset();
    scratch.decide();

    struct Write {
      std::int64_t rowid;
      std::optional<std::string> value;  // none: the row goes
    };
    bool changed = false;
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (bool more = true; more;) {
      std::vector<Write> writes;
      std::size_t held = 0;
      std::int64_t read = 0;
      more = false;
      rows.reset();
      rows.bind_text(1, node_id, true);
      rows.bind_int(2, after);
      while (rows.step()) {
        after = rows.column_int(0);
        const auto identity = opened(rows, 1, node_id);
        if (!identity) continue;  // not this key's to decide
        std::optional<std::string> target;
        if (const auto line = read_switch_line(*identity)) {
          const auto [settled, written] = scratch.decision(*line);
          if (settled == Settled::whole && !written)
            target = line->source();
          else if (settled == Settled::in_part && !scratch.seen(line->identity()))
            target = line->identity();
        } else if (!scratch.seen(*identity)) {
          target = *identity;
        }
        if (!target || *target != *identity) {
          held += target ? target->size() : 0;
          writes.push_back({after, std::move(target)});
        }
        if (++read >= chunks.rows || held >= chunks.bytes) {
          more = true;
          break;
        }
      }
      rows.reset();
      for (auto& write : writes) {
        changed = true;
        if (!write.value) {
          drop.bind_int(1, write.rowid);
          drop.run();
          ++out.dropped;
          continue;
        }
        update.bind(1, stored_switch_identity(*write.value, enc, node_id));
        update.bind_int(2, write.rowid);
        update.run();
        update.bind_null(1);
        ++out.rewritten;
        _raw_import_wrote(c, write.value->size() + RAW_IMPORT_ROW_OVERHEAD_BYTES);
      }
    }
    if (changed && !moved.contains(node_id)) ++out.tombstones;
  };
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    std::vector<std::string> ids;
    tombstones.reset();
    tombstones.bind_int(1, after);
    while (tombstones.step()) {
      after = tombstones.column_int(0);
      ids.emplace_back(tombstones.column_text(1));
    }
    tombstones.reset();
    if (ids.empty()) break;
    for (const auto& id : ids) settle_one(id);
  }
  _raw_import_wrote(c, 0, true);
  return out;
}

}  // namespace orvel::storage
