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
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/one_time_pass.hpp"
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
// A text to bind: the empty text as an empty text, never as NULL.
std::string_view as_text(std::string_view text) { return text.empty() ? std::string_view("") : text; }

// What the memories kept hold of the records, as the tombstones are weighed
// against it: per record (by a digest of its record part) and variant, the
// latest landing of each kind, gathered in a private scratch database
// (SQLite's temporary file, gone when it closes, with a bounded page cache),
// and held in memory when there are few. Nothing of a memory's text.
class KeptIndex {
 public:
  explicit KeptIndex(std::size_t most_held_bytes) : most_held_bytes_(most_held_bytes), conn_("") {
    // Nothing here needs to survive a crash: no journal, no syncs.
    conn_.exec("PRAGMA journal_mode = OFF");
    conn_.exec("PRAGMA synchronous = OFF");
    conn_.exec("PRAGMA cache_size = -8192");
    conn_.exec("CREATE TABLE landings (base BLOB NOT NULL, variant TEXT NOT NULL, number REAL, instant INTEGER)");
    conn_.exec("BEGIN");
    landing_ = conn_.prepare("INSERT INTO landings (base, variant, number, instant) VALUES (?, ?, ?, ?)");
  }

  // A landing of a memory kept.
  void keep(const SwitchLine& line, const Stamp& stamp) {
    const Digest base = digest_of(line.record);
    landing_.bind_blob(1, base, true);
    landing_.bind_text(2, as_text(line.variant()), true);
    if (stamp.instant) {
      landing_.bind_null(3);
      landing_.bind_int(4, stamp.us);
    } else {
      landing_.bind_double(3, stamp.number);
      landing_.bind_null(4);
    }
    landing_.run();
  }

  // Once every landing is in: the latest of each record and variant; in
  // memory when they take no more than the bound.
  void finish() {
    conn_.exec(
        "CREATE TABLE kept (base BLOB NOT NULL, variant TEXT NOT NULL, number REAL, instant INTEGER, PRIMARY KEY "
        "(base, variant)) WITHOUT ROWID");
    conn_.exec("INSERT INTO kept SELECT base, variant, max(number), max(instant) FROM landings GROUP BY base, variant");
    conn_.exec("DELETE FROM landings");
    std::size_t held = 0;
    sqlite::Statement all = conn_.prepare("SELECT base, variant, number, instant FROM kept");
    while (all.step()) {
      const auto blob = all.column_blob(0);
      const std::string base(reinterpret_cast<const char*>(blob.data()), blob.size());
      Variant v{std::string(all.column_text(1)), {}};
      if (!all.column_is_null(2)) v.latest.latest_number = Stamp{false, all.column_double(2), 0};
      if (!all.column_is_null(3)) v.latest.latest_instant = Stamp{true, 0.0, all.column_int(3)};
      held += base.size() + v.variant.size() + 128;
      if (held > most_held_bytes_) {
        // Too many to hold: each is looked up in the scratch instead.
        in_memory_.clear();
        in_scratch_ = true;
        later_of_variant_ = conn_.prepare(
            "SELECT number, instant FROM kept WHERE base = ?1 AND (variant = ?2 OR variant = '')");
        later_of_any_ = conn_.prepare("SELECT number, instant FROM kept WHERE base = ?1");
        return;
      }
      in_memory_[base].push_back(std::move(v));
    }
  }

  bool later(std::string_view record, std::optional<std::string_view> variant, const Stamp& bar) {
    const Digest digest = digest_of(record);
    if (!in_scratch_) {
      const auto it = in_memory_.find(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
      if (it == in_memory_.end()) return false;
      return std::any_of(it->second.begin(), it->second.end(), [&](const Variant& v) {
        const auto& latest = bar.instant ? v.latest.latest_instant : v.latest.latest_number;
        return variant_counts(v.variant, variant) && latest && latest->later_than(bar);
      });
    }
    auto& st = variant ? later_of_variant_ : later_of_any_;
    st.reset();
    st.bind_blob(1, digest, true);
    if (variant) st.bind_text(2, as_text(*variant), true);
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

 private:
  struct Variant {
    std::string variant;
    RecordMarks latest;
  };
  std::size_t most_held_bytes_;
  sqlite::Connection conn_;
  sqlite::Statement landing_, later_of_variant_, later_of_any_;
  bool in_scratch_ = false;
  std::unordered_map<std::string, std::vector<Variant>> in_memory_;
};

// What holding one identity row to decide takes, beside its text: the
// record it names, its marks and what becomes of it.
constexpr std::uint64_t kHeldPerRow = 256;

// Rows rewritten in one statement rather than one statement per row: the
// statement's new values come from a function of the connection's,
// kRowValueFunction(rowid, identity), which answers for each row what the
// rewrite under way on the calling thread gives it. The function is
// registered on a connection at its first use there, callable only from a
// statement's own text.
constexpr std::string_view kRowValueFunction = "orvel_rewritten_identity";

// value_of(k, ctx) sets the new value of the k-th row rewritten.
using RowValue = std::function<void(std::size_t k, sqlite3_context* ctx)>;
struct RowRewrite {
  // The rows given their values, by rowid (ascending): the k-th value goes
  // to rows[k]. None: the rows the statement meets, in rowid order, take the
  // first `values` values, and the rows met after them keep theirs.
  std::span<const std::int64_t> rows;
  std::size_t values = 0;
  const RowValue* value_of = nullptr;
  // In rowid order: the rows given a value so far, and the first row met
  // after the values ran out.
  std::size_t met = 0;
  std::optional<std::int64_t> last_met, first_left;
  std::exception_ptr failed;
};
thread_local RowRewrite* rewrite_under_way = nullptr;

void row_value_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  RowRewrite* const job = rewrite_under_way;
  if (job == nullptr) {
    sqlite3_result_error(ctx, "no rows are being rewritten", -1);
    return;
  }
  const std::int64_t rowid = sqlite3_value_int64(argv[0]);
  std::size_t k = job->met;
  if (!job->rows.empty()) {
    if (k >= job->rows.size() || job->rows[k] != rowid) {
      const auto at = std::lower_bound(job->rows.begin(), job->rows.end(), rowid);
      if (at == job->rows.end() || *at != rowid) {
        sqlite3_result_error(ctx, "a row that is not being rewritten", -1);
        return;
      }
      k = static_cast<std::size_t>(at - job->rows.begin());
    }
  } else {
    // The k-th value is the k-th row's only when the rows come in order.
    if (job->last_met && rowid <= *job->last_met) {
      sqlite3_result_error(ctx, "the rows being rewritten came out of order", -1);
      return;
    }
    job->last_met = rowid;
    if (k >= job->values) {
      if (!job->first_left) job->first_left = rowid;
      sqlite3_result_value(ctx, argv[1]);
      return;
    }
  }
  job->met = k + 1;
  try {
    (*job->value_of)(k, ctx);
  } catch (...) {
    job->failed = std::current_exception();
    sqlite3_result_error(ctx, "a row's new value could not be made", -1);
  }
}

void result_text(sqlite3_context* ctx, std::string_view text) {
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void result_blob(sqlite3_context* ctx, const Bytes& blob) {
  sqlite3_result_blob64(ctx, blob.data(), blob.size(), SQLITE_TRANSIENT);
}

// Runs `sql` (bound by `bind`), which sets rows' identity to
// kRowValueFunction(rowid, identity), as `job` says; the job's figures are
// left in it.
void rewrite_rows(sqlite::Connection& c, const std::string& sql, RowRewrite& job,
                  const std::function<void(sqlite::Statement&)>& bind) {
  std::optional<sqlite::Statement> st;
  try {
    st.emplace(c.prepare(sql));
  } catch (const sqlite::SqliteError&) {
    // Not registered on this connection yet (a new name: registering it
    // expires none of the connection's statements).
    const int rc = sqlite3_create_function_v2(c.handle(), std::string(kRowValueFunction).c_str(), 2,
                                              SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, row_value_function, nullptr,
                                              nullptr, nullptr);
    if (rc != SQLITE_OK) c.fail(rc);
    st.emplace(c.prepare(sql));
  }
  RowRewrite* const outer = rewrite_under_way;
  rewrite_under_way = &job;
  struct Restore {
    RowRewrite* outer;
    ~Restore() { rewrite_under_way = outer; }
  } restore{outer};
  bind(*st);
  try {
    st->run();
  } catch (...) {
    if (job.failed) std::rethrow_exception(job.failed);
    throw;
  }
}

}  // namespace

void SQLiteBackend::_replace_switch_identities(sqlite::Connection& c, const std::string& node_id,
                                               const std::vector<std::string>& identities) {
  const SwitchIdentityForm form = _identity_form(c);
  if (form == SwitchIdentityForm::none) {
    _insert_identities_bounded(c, node_id, identities);
    return;
  }
  // The rows in place, in their order, each given the next identity, in one
  // statement: a row rewritten in place leaves the table's index as it was;
  // the rows beyond the identities go, and the identities beyond the rows
  // are added.
  const std::string owner_is = std::string(" WHERE ") + switch_identity_owner_column(form) + " = ?1";
  RecordCipher* const enc = _embedding_enc();
  // Sealed ahead a piece at a time, each piece at once: the statement takes
  // its values ready-made.
  std::vector<Bytes> sealed;
  std::size_t sealed_from = 0;
  const RowValue value_of = [&](std::size_t k, sqlite3_context* ctx) {
    if (!enc) {
      result_text(ctx, identities[k]);
      return;
    }
    if (k < sealed_from || k - sealed_from >= sealed.size()) {
      const std::size_t n = std::min(SEALED_IDENTITIES_PER_PIECE, identities.size() - k);
      const std::vector<std::string_view> texts(identities.begin() + static_cast<std::ptrdiff_t>(k),
                                                identities.begin() + static_cast<std::ptrdiff_t>(k + n));
      sealed = enc->encrypt_blobs(texts, SWITCH_IDENTITY_RECORD_TYPE, node_id);
      sealed_from = k;
    }
    result_blob(ctx, sealed[k - sealed_from]);
  };
  RowRewrite job;
  job.values = identities.size();
  job.value_of = &value_of;
  rewrite_rows(c,
               "UPDATE " + identities_table() + " SET identity = " + std::string(kRowValueFunction) +
                   "(rowid, identity)" + owner_is,
               job, [&](sqlite::Statement& st) { bind_switch_identity_owner(st, 1, form, node_id); });
  if (job.first_left) {
    sqlite::Statement drop = c.prepare("DELETE FROM " + identities_table() + owner_is + " AND rowid >= ?2");
    bind_switch_identity_owner(drop, 1, form, node_id);
    drop.bind_int(2, *job.first_left);
    drop.run();
  }
  if (job.met < identities.size())
    _insert_identities_bounded(
        c, node_id,
        std::vector<std::string>(identities.begin() + static_cast<std::ptrdiff_t>(job.met), identities.end()));
}

bool SQLiteBackend::tombstone_switch_records_settled() {
  return get_meta_value(SWITCH_TOMBSTONES_SETTLED_META_KEY).has_value();
}

SQLiteBackend::SettledTombstones SQLiteBackend::settle_tombstone_switch_records(std::size_t most_held_bytes) {
  if (_raw_import_open) {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    return _settle_tombstones(conn(), most_held_bytes);
  }
  return _transaction([&](sqlite::Connection& c) { return _settle_tombstones(c, most_held_bytes); });
}

void SQLiteBackend::_settle_tombstone_switch_records_at_open() {
  // Sealed rows are not this backend's to open: the backend that holds the
  // store's key settles them.
  if (_refuse_plaintext_records) return;
  try {
    if (tombstone_switch_records_settled()) return;
    std::int64_t tombstones = 0;
    {
      std::lock_guard<InstrumentedRLock> hold(_db_lock);
      if (_tombstones_table_exists())
        if (const auto row = conn().query_one("SELECT count(*) FROM tombstones"))
          if (const auto* n = std::get_if<std::int64_t>(&(*row)[0])) tombstones = *n;
    }
    std::optional<OneTimePass> announced;
    if (tombstones > 0)
      announced.emplace(fmt::format("the settling of {}: deciding the switch records of its {} forget tombstones by "
                                    "this version's rule",
                                    std::filesystem::path(_path).filename().string(), tombstones));
    const SettledTombstones done = _transaction([&](sqlite::Connection& c) {
      const SettledTombstones out = _settle_tombstones(c, SETTLE_HELD_BYTES);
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

SQLiteBackend::SettledTombstones SQLiteBackend::_settle_tombstones(sqlite::Connection& c,
                                                                    std::size_t most_held_bytes) {
  SettledTombstones out;
  if (!_tombstones_table_exists()) return out;
  _guard_plaintext_record_write("switch identity");
  RecordCipher* const enc = _embedding_enc();

  // The lists an earlier version kept on the tombstone rows become rows, one
  // tombstone at a time.
  std::unordered_set<std::int64_t> moved, changed;  // tombstones, by rowid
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
      moved.insert(after);
    }
  }
  const auto counted = [&] {
    std::unordered_set<std::int64_t> all = moved;
    all.insert(changed.begin(), changed.end());
    out.tombstones = static_cast<std::int64_t>(all.size());
    return out;
  };
  // The rows name their memory by its id or by its key: each memory's rows
  // are found through the id it has in `nodes` or `tombstones`.
  const SwitchIdentityForm form = _identity_form(c);
  if (form == SwitchIdentityForm::none) return counted();
  const std::string owner_is = std::string(" WHERE ") + switch_identity_owner_column(form) + " = ?";
  sqlite::Statement size =
      c.prepare("SELECT count(*), coalesce(sum(length(identity)), 0) FROM " + identities_table() + owner_is);
  // The tombstones in rowid order, a page at a time, from `after` on.
  sqlite::Statement tombstones = c.prepare(
      "SELECT rowid, node_id FROM tombstones WHERE rowid > ? AND typeof(node_id) = 'text' ORDER BY rowid LIMIT 256");
  const auto tombstone_page = [&](std::int64_t after) {
    std::vector<std::pair<std::int64_t, std::string>> ids;
    tombstones.bind_int(1, after);
    while (tombstones.step()) ids.emplace_back(tombstones.column_int(0), std::string(tombstones.column_text(1)));
    tombstones.reset();
    return ids;
  };
  // The rows of a memory: how many, and the bytes their values take.
  const auto size_of = [&](const std::string& node_id) {
    bind_switch_identity_owner(size, 1, form, node_id);
    size.step();
    const std::pair<std::int64_t, std::int64_t> out{size.column_int(0), size.column_int(1)};
    size.reset();
    return out;
  };
  // The first tombstone that keeps identity rows: none, nothing to decide.
  std::optional<std::int64_t> first;
  {
    sqlite::Statement any = c.prepare("SELECT 1 FROM " + identities_table() + owner_is + " LIMIT 1");
    for (std::int64_t after = std::numeric_limits<std::int64_t>::min(); !first;) {
      const auto ids = tombstone_page(after);
      if (ids.empty()) break;
      for (const auto& [tomb, id] : ids) {
        bind_switch_identity_owner(any, 1, form, id);
        const bool keeps = any.step();
        any.reset();
        if (keeps) {
          first = tomb;
          break;
        }
      }
      after = ids.back().first;
    }
  }
  if (!first) return counted();

  KeptIndex kept(most_held_bytes / 4);
  std::int64_t unread = 0;
  const auto opened = [&](const sqlite::Statement& st, int value, std::string_view node_id) {
    return opened_switch_identity(st.column_value(value), enc, node_id);
  };
  const auto keep_line = [&](std::string_view text) {
    if (const auto line = read_switch_line(text))
      if (const auto stamp = stamp_of(*line)) kept.keep(*line, *stamp);
  };

  // The landings of the memories the store keeps: the identities beside
  // their records, then each record's own line and the identities it holds
  // itself (as an earlier version kept them).
  {
    SwitchIdentityRows rows(c);
    sqlite::Statement kept_ids = c.prepare(
        "SELECT id FROM nodes AS n WHERE typeof(id) = 'text' AND NOT EXISTS (SELECT 1 FROM tombstones AS t WHERE "
        "t.node_id = n.id)");
    while (kept_ids.step())
      unread += rows.opened(kept_ids.column_text(0), enc, [&](std::string&& identity) { keep_line(identity); });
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
            std::optional<base::Json> record;
            try {
              record = base::loads(data);
            } catch (const base::ValueError&) {
              // not JSON: opened below
            }
            if (record) {
              keep_record(*record);
              continue;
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

  kept.finish();
  const KeptLater kept_later = [&kept](std::string_view record, std::optional<std::string_view> variant,
                                       const Stamp& bar) { return kept.later(record, variant, bar); };

  // Each tombstone that keeps identities: its rows read, decided by the rule
  // and rewritten as decided. One whose rows would take more than the bound
  // to hold is decided in parts, the records shared out among them by their
  // record part (every line of a record, and every repeat of a text, in one
  // part), its rows read once for each.
  sqlite::Statement rows =
      c.prepare("SELECT rowid, identity FROM " + identities_table() + owner_is + " ORDER BY rowid");
  sqlite::Statement update = c.prepare("UPDATE " + identities_table() + " SET identity = ? WHERE rowid = ?");
  sqlite::Statement drop = c.prepare("DELETE FROM " + identities_table() + " WHERE rowid = ?");
  const auto settle_one = [&](std::int64_t tomb, const std::string& node_id) {
    const auto [count, bytes] = size_of(node_id);
    if (count == 0) return;
    const auto held = static_cast<std::uint64_t>(count) * kHeldPerRow + static_cast<std::uint64_t>(bytes);
    const std::uint64_t parts =
        std::max<std::uint64_t>(1, (held + most_held_bytes - 1) / std::max<std::size_t>(1, most_held_bytes));
    // The part of each row, as the first read finds it (by rowid, in the
    // order read), so that a later part opens only its own rows.
    std::vector<std::int64_t> seen_rows;
    std::vector<std::uint32_t> seen_parts;
    for (std::uint64_t part = 0; part < parts; ++part) {
      std::vector<std::int64_t> rowids;
      std::vector<std::string> texts;
      bind_switch_identity_owner(rows, 1, form, node_id);
      while (rows.step()) {
        const std::int64_t rowid = rows.column_int(0);
        if (part > 0) {
          const auto at = std::lower_bound(seen_rows.begin(), seen_rows.end(), rowid);
          if (at == seen_rows.end() || *at != rowid ||
              seen_parts[static_cast<std::size_t>(at - seen_rows.begin())] != part)
            continue;
        }
        auto identity = opened(rows, 1, node_id);
        if (!identity) continue;  // not this key's to decide: left as it is
        if (part == 0 && parts > 1) {
          const auto line = read_switch_line(*identity);
          const auto of = static_cast<std::uint32_t>(
              std::hash<std::string_view>{}(line ? line->record : std::string_view(*identity)) % parts);
          seen_rows.push_back(rowid);
          seen_parts.push_back(of);
          if (of != 0) continue;
        }
        rowids.push_back(rowid);
        texts.push_back(std::move(*identity));
      }
      rows.reset();
      if (texts.empty()) continue;
      TombstoneIdentities read(texts);
      const auto each = read.settle_each(kept_later);
      for (std::size_t i = 0; i < each.size(); ++i) {
        using What = TombstoneIdentities::Kept::What;
        if (each[i].what == What::as_is) continue;
        changed.insert(tomb);
        if (each[i].what == What::dropped) {
          drop.bind_int(1, rowids[i]);
          drop.run();
          ++out.dropped;
          continue;
        }
        update.bind(1, stored_switch_identity(each[i].value, enc, node_id));
        update.bind_int(2, rowids[i]);
        update.run();
        update.bind_null(1);
        ++out.rewritten;
        _raw_import_wrote(c, each[i].value.size() + RAW_IMPORT_ROW_OVERHEAD_BYTES);
      }
    }
  };
  for (std::int64_t after = *first - 1;;) {
    const auto ids = tombstone_page(after);
    if (ids.empty()) break;
    for (const auto& [tomb, id] : ids) settle_one(tomb, id);
    after = ids.back().first;
  }
  _raw_import_wrote(c, 0, true);
  return counted();
}

}  // namespace orvel::storage
