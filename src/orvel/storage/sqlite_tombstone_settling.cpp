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
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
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
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

const std::string& identities_table() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::string& name = *new std::string(SWITCH_IDENTITIES_TABLE);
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
// latest landing of each kind, held in memory while they take no more than
// the bound, and beyond it gathered in a private scratch database (SQLite's
// temporary file, gone when it closes, with a bounded page cache). Nothing
// of a memory's text.
class KeptIndex {
 public:
  explicit KeptIndex(std::size_t most_held_bytes) : most_held_bytes_(most_held_bytes) {}

  // A landing of a memory kept.
  void keep(const SwitchLine& line, const Stamp& stamp) {
    const Digest base = digest_of(line.record);
    const std::string_view variant = line.variant();
    if (scratch_) {
      keep_in_scratch(base, variant, stamp);
      return;
    }
    auto& variants = in_memory_[std::string(reinterpret_cast<const char*>(base.data()), base.size())];
    auto it = std::find_if(variants.begin(), variants.end(), [&](const Variant& v) { return v.variant == variant; });
    if (it == variants.end()) {
      held_ += base.size() + variant.size() + 128;
      it = variants.insert(variants.end(), Variant{std::string(variant), {}});
    }
    it->latest.add(stamp);
    if (held_ > most_held_bytes_) to_scratch();
  }

  bool later(std::string_view record, std::optional<std::string_view> variant, const Stamp& bar) {
    if (!scratch_ && in_memory_.empty()) return false;
    const Digest digest = digest_of(record);
    if (!scratch_) {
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

  // Too many to hold: those held go to the scratch, and so does each later.
  void to_scratch() {
    scratch_.emplace("");
    sqlite::Connection& c = *scratch_;
    // Nothing here needs to survive a crash: no journal, no syncs.
    c.exec("PRAGMA journal_mode = OFF");
    c.exec("PRAGMA synchronous = OFF");
    c.exec("PRAGMA cache_size = -8192");
    c.exec(
        "CREATE TABLE kept (base BLOB NOT NULL, variant TEXT NOT NULL, number REAL, instant INTEGER, PRIMARY KEY "
        "(base, variant)) WITHOUT ROWID");
    c.exec("BEGIN");
    landing_ = c.prepare(
        "INSERT INTO kept (base, variant, number, instant) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (base, variant) DO "
        "UPDATE SET number = CASE WHEN excluded.number IS NOT NULL AND (number IS NULL OR excluded.number > number) "
        "THEN excluded.number ELSE number END, instant = CASE WHEN excluded.instant IS NOT NULL AND (instant IS NULL "
        "OR excluded.instant > instant) THEN excluded.instant ELSE instant END");
    later_of_variant_ =
        c.prepare("SELECT number, instant FROM kept WHERE base = ?1 AND (variant = ?2 OR variant = '')");
    later_of_any_ = c.prepare("SELECT number, instant FROM kept WHERE base = ?1");
    for (const auto& [base, variants] : in_memory_) {
      Digest digest;
      std::copy_n(reinterpret_cast<const std::uint8_t*>(base.data()), digest.size(), digest.begin());
      for (const auto& v : variants)
        for (const auto* stamp : {&v.latest.latest_number, &v.latest.latest_instant})
          if (*stamp) keep_in_scratch(digest, v.variant, **stamp);
    }
    in_memory_.clear();
  }
  void keep_in_scratch(const Digest& base, std::string_view variant, const Stamp& stamp) {
    landing_.bind_blob(1, base, true);
    landing_.bind_text(2, as_text(variant), true);
    if (stamp.instant) {
      landing_.bind_null(3);
      landing_.bind_int(4, stamp.us);
    } else {
      landing_.bind_double(3, stamp.number);
      landing_.bind_null(4);
    }
    landing_.run();
  }

  std::size_t most_held_bytes_;
  std::size_t held_ = 0;
  std::unordered_map<std::string, std::vector<Variant>> in_memory_;
  std::optional<sqlite::Connection> scratch_;
  sqlite::Statement landing_, later_of_variant_, later_of_any_;
};

void keep_landing(KeptIndex& kept, std::string_view text) {
  if (const auto line = read_switch_line(text))
    if (const auto stamp = stamp_of(*line)) kept.keep(*line, *stamp);
}

// The lines a node's record holds: its own, and the identities it keeps
// itself (as an earlier version kept them, or as a file brings them).
void keep_record_lines(KeptIndex& kept, const base::Json& record) {
  const auto provenance = record.find("provenance");
  if (provenance == record.end() || !provenance->is_object()) return;
  if (const auto origin = provenance->find("origin_id"); origin != provenance->end() && origin->is_string())
    keep_landing(kept, origin->get_ref<const std::string&>());
  if (const auto list = provenance->find("switch_records"); list != provenance->end() && list->is_array())
    for (const auto& identity : *list)
      if (identity.is_string()) keep_landing(kept, identity.get_ref<const std::string&>());
}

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

// A memory's new identities sealed a piece at a time, in their order: the
// next piece is sealed on a thread of its own while the rows take this one.
class SealedAhead {
 public:
  SealedAhead(RecordCipher& enc, const std::vector<std::string>& identities, std::string_view node_id)
      : enc_(enc), identities_(identities), node_id_(node_id) {}
  SealedAhead(const SealedAhead&) = delete;
  SealedAhead& operator=(const SealedAhead&) = delete;
  ~SealedAhead() {
    if (next_.valid()) next_.wait();
  }

  const Bytes& at(std::size_t k) {
    if (k < from_ || k - from_ >= piece_.size()) {
      std::optional<std::vector<Bytes>> ahead;
      if (next_.valid()) {
        const bool wanted = next_from_ == k;
        std::vector<Bytes> sealed = next_.get();  // its error, if any, is this call's
        if (wanted) ahead = std::move(sealed);
      }
      piece_ = ahead ? std::move(*ahead) : seal(k);
      from_ = k;
      seal_ahead(k + piece_.size());
    }
    return piece_[k - from_];
  }

 private:
  std::vector<Bytes> seal(std::size_t k) const {
    const std::size_t n = std::min(SEALED_IDENTITIES_PER_PIECE, identities_.size() - k);
    const std::vector<std::string_view> texts(identities_.begin() + static_cast<std::ptrdiff_t>(k),
                                              identities_.begin() + static_cast<std::ptrdiff_t>(k + n));
    return enc_.encrypt_blobs(texts, SWITCH_IDENTITY_RECORD_TYPE, node_id_);
  }
  void seal_ahead(std::size_t k) {
    if (k >= identities_.size()) return;
    try {
      next_ = std::async(std::launch::async, [this, k] { return seal(k); });
      next_from_ = k;
    } catch (const std::system_error&) {
      // No thread to spare: the piece is sealed when its first row comes.
    }
  }

  RecordCipher& enc_;
  const std::vector<std::string>& identities_;
  std::string_view node_id_;
  std::vector<Bytes> piece_;
  std::size_t from_ = 0;
  std::future<std::vector<Bytes>> next_;
  std::size_t next_from_ = 0;
};

// What the settling at a store's opening has to decide, counted once before
// it begins: the tombstones, the identities they keep (the rows beside them
// and the lists an earlier version kept on their rows), and the bytes those
// take.
struct SettlingLoad {
  std::int64_t tombstones = 0;
  std::int64_t rows = 0;
  std::uint64_t row_bytes = 0;
  std::int64_t listed = 0;
  std::uint64_t list_bytes = 0;
  std::int64_t identities() const { return rows + listed; }
};

std::int64_t first_count(sqlite::Statement& st) {
  const std::int64_t n = st.step() && !st.column_is_null(0) ? st.column_int(0) : 0;
  return n;
}

SettlingLoad settling_load(sqlite::Connection& c) {
  SettlingLoad load;
  {
    sqlite::Statement count = c.prepare("SELECT count(*) FROM tombstones");
    load.tombstones = first_count(count);
  }
  if (load.tombstones == 0) return load;
  if (tombstones_keep_switch_records(c)) {
    const std::string list(TOMBSTONE_SWITCH_RECORDS_COLUMN);
    sqlite::Statement lists = c.prepare("SELECT coalesce(sum(CASE WHEN json_valid(" + list + ") THEN json_array_length(" +
                                        list + ") ELSE 0 END), 0), coalesce(sum(length(CAST(" + list +
                                        " AS BLOB))), 0) FROM tombstones WHERE " + list + " IS NOT NULL");
    if (lists.step()) {
      load.listed = lists.column_int(0);
      load.list_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(lists.column_int(1), 0));
    }
  }
  const SwitchIdentityForm form = switch_identity_form(c);
  if (form == SwitchIdentityForm::none) return load;
  // Each tombstone's rows through the index on their memory.
  sqlite::Statement size = c.prepare("SELECT count(*), coalesce(sum(length(CAST(identity AS BLOB))), 0) FROM " +
                                     identities_table() + " WHERE " + switch_identity_owner_column(form) + " = ?");
  sqlite::Statement page = c.prepare(
      "SELECT rowid, node_id FROM tombstones WHERE rowid > ? AND typeof(node_id) = 'text' ORDER BY rowid LIMIT 256");
  for (std::int64_t after = std::numeric_limits<std::int64_t>::min();;) {
    std::vector<std::string> ids;
    page.bind_int(1, after);
    while (page.step()) {
      after = page.column_int(0);
      ids.emplace_back(page.column_text(1));
    }
    page.reset();
    if (ids.empty()) break;
    for (const auto& id : ids) {
      bind_switch_identity_owner(size, 1, form, id);
      if (size.step()) {
        load.rows += size.column_int(0);
        load.row_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(size.column_int(1), 0));
      }
      size.reset();
    }
  }
  return load;
}

// What the settling takes in the store's folder at most: each identity row
// it decides rewritten or dropped (its page, and its index entry's, in the
// log), each list made rows (in the file and in the log, with their index
// entries) and cleared off its tombstone row (in the log), an eighth more
// for pages written part full, and a little besides (measured: a tombstone
// of 60,000 identities of 100 bytes takes 7.5 MB rewritten, 9 MB with half
// of them dropped, 11 MB sealed, of the 13 and 15 MB this asks for).
std::uint64_t room_for_settling(const SettlingLoad& load) {
  constexpr std::uint64_t kPerRow = 80;  // a row's own bytes beside its value, and its index entry's
  constexpr std::uint64_t kBesides = std::uint64_t{1} << 20;
  const std::uint64_t rows = load.row_bytes + static_cast<std::uint64_t>(load.rows) * kPerRow;
  const std::uint64_t made = load.list_bytes + static_cast<std::uint64_t>(load.listed) * kPerRow;
  const std::uint64_t written = rows + 2 * made + load.list_bytes;
  return written + written / 8 + kBesides;
}

}  // namespace

// What an import keeps to decide its tombstones as they go in.
struct SQLiteBackend::ImportSettling {
  explicit ImportSettling(std::size_t most_held_bytes) : kept(most_held_bytes / 4) {}

  // The landings of the nodes written.
  KeptIndex kept;
  // Whether the landings gathered are all the pass at the end would weigh
  // against: the target held no node, no identity row and no list on a
  // tombstone row before the import, and the import gathers them (it said
  // tombstones come).
  bool sound = true;
  // Every node of the import written (set_raw_import_nodes_complete), and
  // whether each was written once (looked at when first needed).
  bool nodes_complete = false;
  std::optional<bool> nodes_once;
  std::int64_t nodes_written = 0;
  // The tombstones left to the end, by rowid: ascending runs [first, last].
  std::vector<std::pair<std::int64_t, std::int64_t>> undecided;

  void leave(std::int64_t rowid) {
    if (!undecided.empty() && rowid <= undecided.back().second) {
      if (left(rowid)) return;
      const auto at = std::lower_bound(undecided.begin(), undecided.end(), std::pair{rowid, rowid});
      undecided.insert(at, {rowid, rowid});
      return;
    }
    if (!undecided.empty() && undecided.back().second + 1 == rowid)
      undecided.back().second = rowid;
    else
      undecided.emplace_back(rowid, rowid);
  }
  bool left(std::int64_t rowid) const {
    auto at = std::upper_bound(undecided.begin(), undecided.end(), rowid,
                               [](std::int64_t r, const std::pair<std::int64_t, std::int64_t>& run) {
                                 return r < run.first;
                               });
    if (at == undecided.begin()) return false;
    --at;
    return rowid >= at->first && rowid <= at->second;
  }
};

void SQLiteBackend::ImportSettlingEnd::operator()(ImportSettling* settling) const noexcept { delete settling; }

void SQLiteBackend::_import_settling_begin(sqlite::Connection& c, std::size_t settle_held_bytes,
                                           bool tombstones_come) {
  _import_settling.reset(new ImportSettling(settle_held_bytes));
  ImportSettling& s = *_import_settling;
  // Nothing to decide as they go in, so no landings are gathered (a
  // much-landed memory's take about as long as writing its rows).
  if (!tombstones_come) {
    s.sound = false;
    return;
  }
  const auto any = [&](const std::string& sql) { return c.query_one(sql).has_value(); };
  if (any("SELECT 1 FROM nodes LIMIT 1")) s.sound = false;
  if (_tombstones_table_exists() && tombstones_keep_switch_records(c)) s.sound = false;
  if (keeps_switch_identity_rows(c) && any("SELECT 1 FROM " + identities_table() + " LIMIT 1")) s.sound = false;
}

void SQLiteBackend::set_raw_import_nodes_complete(bool complete) {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_raw_import_open) throw base::Error("no raw import is open");
  if (!_import_settling || _import_settling->nodes_complete == complete) return;
  _import_settling->nodes_complete = complete;
  _import_settling->nodes_once.reset();
}

void SQLiteBackend::_import_settling_node(const base::Json& record) {
  ImportSettling& s = *_import_settling;
  ++s.nodes_written;
  if (s.sound && record.is_object()) keep_record_lines(s.kept, record);
}

void SQLiteBackend::_import_settling_identities(sqlite::Connection& c, const std::string& node_id,
                                                const std::vector<std::string>& identities) {
  ImportSettling& s = *_import_settling;
  if (!s.sound) return;
  // A tombstone's, decided at the end; else a node's landings.
  if (_tombstones_table_exists()) {
    sqlite::Statement st = c.prepare("SELECT rowid FROM tombstones WHERE node_id = ?");
    st.bind_text(1, node_id, true);
    if (st.step()) {
      s.leave(st.column_int(0));
      return;
    }
  }
  for (const auto& identity : identities) keep_landing(s.kept, identity);
}

std::optional<std::vector<std::string>> SQLiteBackend::_import_settled(sqlite::Connection& c, std::int64_t rowid,
                                                                       const std::vector<std::string>& identities) {
  ImportSettling& s = *_import_settling;
  if (s.sound && s.nodes_complete) {
    if (!s.nodes_once) {
      const auto row = c.query_one("SELECT count(*) FROM nodes");
      const auto* count = row ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
      s.nodes_once = count && *count == s.nodes_written;
    }
    if (*s.nodes_once) {
      const KeptLater kept_later = [&s](std::string_view record, std::optional<std::string_view> variant,
                                        const Stamp& bar) { return s.kept.later(record, variant, bar); };
      return settle_tombstone_identities(identities, kept_later);
    }
  }
  s.leave(rowid);
  return std::nullopt;
}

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
  std::optional<SealedAhead> sealed;
  if (enc) sealed.emplace(*enc, identities, node_id);
  const RowValue value_of = [&](std::size_t k, sqlite3_context* ctx) {
    if (!sealed) {
      result_text(ctx, identities[k]);
      return;
    }
    result_blob(ctx, sealed->at(k));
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
  const bool file_store = !is_memory() && !_path.empty();
  const std::string name = file_store ? std::filesystem::path(_path).filename().string() : std::string("the store");
  std::string folder;
  std::uint64_t room = 0;
  try {
    if (tombstone_switch_records_settled()) return;
    SettlingLoad load;
    {
      std::lock_guard<InstrumentedRLock> hold(_db_lock);
      if (_tombstones_table_exists()) load = settling_load(conn());
    }
    // Without the room its writes take, the store is served as it is.
    if (file_store && load.identities() > 0) {
      folder = room_for_rebuild(_path, 0).folder;
      room = room_for_settling(load);
      if (const auto free = free_room_for_pass(folder); free && *free < room) {
        settling_logger()->warn(
            "the switch records of the forget tombstones of {} stay as an earlier version wrote them: settling them "
            "needs {}; the store is served as it is, each tombstone keeping its records out whole as the version "
            "that wrote it read them, and the settling is tried again at its next open",
            name, room_wanted_text(room, folder, *free));
        return;
      }
    }
    std::optional<OneTimePass> announced;
    if (load.tombstones > 0)
      announced.emplace(fmt::format("the settling of {}: deciding the {} switch record identit{} of its {} forget "
                                    "tombstone{} by this version's rule",
                                    name, load.identities(), load.identities() == 1 ? "y" : "ies", load.tombstones,
                                    load.tombstones == 1 ? "" : "s"));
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
  } catch (const OpeningStopped&) {
    throw;  // a stop came before the settling began
  } catch (const std::exception& e) {
    const std::string why = sqlite::is_disk_full(e) && !folder.empty()
                                ? fmt::format("the disk holding {} is full, and settling them needs about {:.0f} MB "
                                              "free there",
                                              folder, static_cast<double>(room) / 1e6)
                                : sqlite::cause_text(e);
    settling_logger()->warn(
        "the switch records of the store's forget tombstones could not be decided by this version's rule ({}); "
        "until a later opening decides them, each keeps its record out whole, as the version that wrote it read it",
        why);
  }
}

SQLiteBackend::SettledTombstones SQLiteBackend::_settle_tombstones(sqlite::Connection& c,
                                                                    std::size_t most_held_bytes) {
  SettledTombstones out;
  if (!_tombstones_table_exists()) return out;
  // An import whose landings are all gathered: only the tombstones it left
  // undecided, weighed against those landings.
  ImportSettling* importing = nullptr;
  if (_raw_import_open && _import_settling && _import_settling->sound) {
    const auto row = c.query_one("SELECT count(*) FROM nodes");
    const auto* count = row ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
    if (count && *count == _import_settling->nodes_written) importing = _import_settling.get();
  }
  if (importing) {
    std::int64_t left = 0;
    for (const auto& [first, last] : importing->undecided) left += last - first + 1;
    settling_logger()->debug("the import's tombstones were decided as they went in but {} its file's order left to "
                             "its end",
                             left);
    if (left == 0) return out;
  } else if (_raw_import_open) {
    settling_logger()->debug("every tombstone of the import is decided at its end");
  }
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
        if (importing && !importing->left(tomb)) continue;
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

  const auto opened = [&](const sqlite::Statement& st, int value, std::string_view node_id) {
    return opened_switch_identity(st.column_value(value), enc, node_id);
  };
  // The landings of the memories the store keeps (an import's gathered as
  // its nodes went in): the identities beside their records, then each
  // record's own line and the identities it holds itself (as an earlier
  // version kept them).
  std::optional<KeptIndex> gathered;
  if (!importing) gathered.emplace(most_held_bytes / 4);
  KeptIndex& kept = importing ? importing->kept : *gathered;
  std::int64_t unread = 0;
  const auto keep_line = [&](std::string_view text) { keep_landing(kept, text); };
  if (!importing) {
    SwitchIdentityRows rows(c);
    sqlite::Statement kept_ids = c.prepare(
        "SELECT id FROM nodes AS n WHERE typeof(id) = 'text' AND NOT EXISTS (SELECT 1 FROM tombstones AS t WHERE "
        "t.node_id = n.id)");
    while (kept_ids.step())
      unread += rows.opened(kept_ids.column_text(0), enc, [&](std::string&& identity) { keep_line(identity); });
  }
  if (!importing) {
    // A plain store's record is its data column; a sealed or archived one is
    // opened by the backend that holds its key. Nothing is built from the
    // record but its lines, so a record that would not make a memory still
    // counts with them.
    sqlite::Statement next = c.prepare(
        "SELECT rowid, id, data FROM nodes AS n WHERE rowid > ? AND NOT EXISTS (SELECT 1 FROM tombstones AS t "
        "WHERE t.node_id = n.id) ORDER BY rowid LIMIT 512");
    const auto keep_record = [&](const base::Json& record) { keep_record_lines(kept, record); };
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
    for (const auto& [tomb, id] : ids)
      if (!importing || importing->left(tomb)) settle_one(tomb, id);
    after = ids.back().first;
  }
  _raw_import_wrote(c, 0, true);
  return counted();
}

}  // namespace orvel::storage
