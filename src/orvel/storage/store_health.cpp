#include "orvel/storage/store_health.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "orvel/base/text.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_lock.hpp"

namespace orvel::storage {

namespace {

// Fixed-point text of the exact binary value, ties to even.
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string fixed_width(double v, int digits, int width) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.*f", width, digits, v);
  return buf;
}

double mb(std::int64_t bytes) { return static_cast<double>(bytes) / 1000000.0; }

std::int64_t top_k(std::int64_t n) {
  const auto k = static_cast<std::int64_t>(static_cast<double>(n) * TOP_FRACTION);
  return std::max<std::int64_t>(1, k);
}

// A store file whose damage the sweep has met: the reason goes to the caller.
[[noreturn]] void damaged(const std::string& reason) {
  throw sqlite::SqliteError(SQLITE_CORRUPT, SQLITE_CORRUPT, reason + ": the store file is damaged");
}

// What the column of the row at `rowid` holds ("text", "blob", "null", ...),
// read from the record's header alone; nothing when the row is gone (deleted
// since the listing).
std::optional<std::string> column_type_of(sqlite::Connection& conn, std::string_view column, std::int64_t rowid) {
  sqlite::Statement st = conn.prepare_once("SELECT typeof(" + std::string(column) + ") FROM nodes WHERE rowid = ?");
  st.bind_int(1, rowid);
  if (!st.step()) return std::nullopt;
  return std::string(st.column_text(0));
}

std::string quoted_name(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Why the tombstones table is damaged: rows that name no memory (the column
// allows NULL); nothing when it has none, or the store no such table.
std::optional<std::string> unnamed_tombstones(sqlite::Connection& conn) {
  if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'tombstones'")) return std::nullopt;
  const auto row = conn.query_one("SELECT count(*), min(rowid) FROM tombstones WHERE node_id IS NULL");
  const auto* count = row ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
  const auto* first = row ? std::get_if<std::int64_t>(&(*row)[1]) : nullptr;
  if (count == nullptr || *count == 0 || first == nullptr) return std::nullopt;
  if (*count == 1) return "row " + std::to_string(*first) + " of the tombstones table names no memory";
  return std::to_string(*count) + " rows of the tombstones table name no memory (the first is row " +
         std::to_string(*first) + ")";
}

// One index of the nodes table and the rows SQLite counts through it.
struct IndexCount {
  std::string name;
  bool primary_key = false;
  std::int64_t rows = 0;
};

// The rows of `nodes` as counted through each of the table's indexes, the
// primary-key index first: the count reads the index's own pages, none of
// the table's. A bare count(*) would be answered from whichever index is
// smallest, whatever INDEXED BY names; a term on the index's first column
// that every row meets (a row with no value there included) makes SQLite
// walk the named index. Partial indexes hold only some rows, and an index
// on an expression has no column to name: neither is counted.
std::vector<IndexCount> rows_by_index(sqlite::Connection& conn) {
  std::vector<IndexCount> out;
  {
    sqlite::Statement st = conn.prepare("SELECT name, origin, partial FROM pragma_index_list('nodes')");
    while (st.step()) {
      if (st.column_int(2) != 0) continue;
      out.push_back(IndexCount{std::string(st.column_text(0)), st.column_text(1) == "pk", 0});
    }
  }
  std::stable_partition(out.begin(), out.end(), [](const IndexCount& i) { return i.primary_key; });
  std::vector<IndexCount> counted;
  for (auto& index : out) {
    std::optional<std::string> first;
    {
      sqlite::Statement st = conn.prepare("SELECT name FROM pragma_index_info(?) WHERE seqno = 0");
      st.bind_text(1, index.name);
      if (st.step()) first = st.column_opt_text(0);
    }
    if (!first) continue;
    const std::string column = quoted_name(*first);
    sqlite::Statement st = conn.prepare_once("SELECT count(*) FROM nodes INDEXED BY " + quoted_name(index.name) +
                                             " WHERE " + column + " IS NOT NULL OR " + column + " IS NULL");
    if (!st.step()) continue;
    index.rows = st.column_int(0);
    counted.push_back(std::move(index));
  }
  return counted;
}

// The length of one column's value in the row at `rowid`, through an
// incremental blob handle: the value itself is neither read nor decoded.
// One handle is moved from row to row (opening a handle compiles a
// statement, moving it does not); a row it cannot reach costs the handle,
// and the next row opens a fresh one. Nothing when the row went away since
// the listing; a value that is neither text nor a blob (NULL, a number: the
// columns measured are NOT NULL, so only damage or a foreign writer leaves
// one) and any other failure (a damaged or unreadable file, a store busy
// past the time-out) end the sweep, since the figures would leave that row
// out without a word.
class ColumnSizer {
 public:
  ColumnSizer(sqlite::Connection& conn, const char* column, const char* held)
      : conn_(conn), column_(column), held_(held) {}
  ColumnSizer(const ColumnSizer&) = delete;
  ColumnSizer& operator=(const ColumnSizer&) = delete;
  ~ColumnSizer() { close(); }

  std::optional<std::int64_t> size(std::int64_t rowid, const std::string& node_id) {
    const int rc = blob_ ? sqlite3_blob_reopen(blob_, rowid)
                         : sqlite3_blob_open(conn_.handle(), "main", "nodes", column_, rowid, 0, &blob_);
    if (rc != SQLITE_OK) {
      // The connection's message, taken before closing the handle resets it.
      const int extended = sqlite3_extended_errcode(conn_.handle());
      const std::string message = sqlite3_errmsg(conn_.handle());
      close();
      if ((rc & 0xff) == SQLITE_ERROR) {
        const auto type = column_type_of(conn_, column_, rowid);
        if (!type) return std::nullopt;  // gone since the listing: counts nowhere
        if (*type != "text" && *type != "blob")
          damaged("cannot read the record of node " + node_id + ": its " + column_ + " is " + *type + ", where " +
                  held_);
      }
      throw sqlite::SqliteError(rc, extended, "cannot read the record of node " + node_id + ": " + message);
    }
    return sqlite3_blob_bytes(blob_);
  }

  void close() {
    if (blob_) sqlite3_blob_close(blob_);
    blob_ = nullptr;
  }

 private:
  sqlite::Connection& conn_;
  const char* column_;
  const char* held_;  // what the column holds ("a record is text or a blob"), for the damage reason
  sqlite3_blob* blob_ = nullptr;
};

// A read-only open of an SQLite file that makes no file beside it and
// leaves its files as they are (sqlite::OpenOptions::makes_nothing): read as
// it stands when none of its log, index and journal lies beside it; with its
// log, and the log's index in the connection's own memory, when the log lies
// there without its index (no process has it open, yet the log may hold
// pages the file does not); else beside the files their owner keeps.
sqlite::OpenOptions read_making_nothing() {
  sqlite::OpenOptions opts;
  opts.read_only = true;
  opts.makes_nothing = true;
  return opts;
}

// The files of the store whose rebuild is owed, from its metadata; none for
// a file without that table. The marks are read in a snapshot of their own,
// between two tests of the rebuild lock: a rebuild that held it at either
// test wrote, or may have written, the marks read, and they are under way.
std::vector<StoreHealth::OwedRebuild> owed_rebuilds_of(sqlite::Connection& conn, const std::string& db_path) {
  std::vector<StoreHealth::OwedRebuild> out;
  if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'metadata'")) return out;
  const bool held_before = RebuildUnderWay::seen(db_path);
  struct Mark {
    std::string file;
    std::optional<std::string> since;
    bool reader_held = false;
  };
  std::vector<Mark> marks;
  // A mark's value, when it is there (nothing inside for a NULL value).
  const auto value_of = [&conn](std::string_view key) -> std::optional<std::optional<std::string>> {
    const auto row = conn.query_one("SELECT value FROM metadata WHERE key = ?", {std::string(key)});
    if (!row) return std::nullopt;
    const auto* text = std::get_if<std::string>(&(*row)[0]);
    return text ? std::optional<std::string>(*text) : std::optional<std::string>();
  };
  {
    // The marks and their causes, read in one snapshot.
    conn.exec("BEGIN");
    try {
      for (const auto& [key, file] : {std::pair{REBUILD_OWED_META_KEY, db_path},
                                      std::pair{COLD_REBUILD_OWED_META_KEY, db_path + ".cold"}}) {
        const auto since = value_of(key);
        if (!since) continue;
        const auto reader = value_of(reader_held_key_of(key));
        marks.push_back({file, *since, *since && reader && *reader == *since});
      }
      conn.rollback();
    } catch (...) {
      conn.rollback();
      throw;
    }
  }
  if (marks.empty()) return out;
  const bool under_way = held_before || RebuildUnderWay::seen(db_path);
  for (const auto& [file, since, reader_held] : marks) {
    std::int64_t image = 0;
    if (file == db_path) {
      image = rebuilt_bytes(conn);
    } else {
      // The sidecar's size through a read-only connection of its own; none
      // when it cannot be read.
      try {
        sqlite::Connection sidecar(file, read_making_nothing());
        image = rebuilt_bytes(sidecar);
      } catch (const std::exception&) {
      }
    }
    const RebuildRoom room = room_for_rebuild(file, image);
    std::error_code ec;
    const auto log_bytes = std::filesystem::file_size(file + "-wal", ec);
    bool held_open = false;
    try {
      held_open = StoreLock::holder(db_path).has_value();
    } catch (const std::exception&) {
    }
    out.push_back({std::filesystem::path(file).filename().string(), since.value_or("?"), room.folder, room.bytes,
                   under_way, reader_held, !ec && log_bytes > 0, held_open});
  }
  return out;
}

}  // namespace

double _top_share_pct(const std::vector<std::int64_t>& sizes_desc, std::int64_t total) {
  if (sizes_desc.empty() || total <= 0) return 0.0;
  const auto k = static_cast<std::size_t>(top_k(static_cast<std::int64_t>(sizes_desc.size())));
  std::int64_t head = 0;
  for (std::size_t i = 0; i < k && i < sizes_desc.size(); ++i) head += sizes_desc[i];
  return 100.0 * static_cast<double>(head) / static_cast<double>(total);
}

std::string StoreHealth::verdict() const {
  if (node_count == 0) return "[STORE-HEALTH] empty store";
  const std::string pct = fixed(concentration_pct, 1);
  const std::string head = "CONCENTRATION " + pct + "% -- the largest " +
                           std::to_string(top_k(active_count)) + " of " +
                           std::to_string(active_count) + " ACTIVE nodes hold " + pct + "% of " +
                           fixed(mb(active_bytes), 0) + " MB";
  const std::string line = fixed(CONCENTRATION_ALARM_PCT, 0);
  if (alarming())
    return "[STORE-HEALTH ALARM] " + head + ", past the " + line +
           "% line. A few nodes holding most of the bytes is the S1480 signature: consolidation "
           "folding a cluster into one node, which grows, stays a merge candidate, and compounds. "
           "Node COUNT reads green throughout (it FALLS). Check the largest nodes below before "
           "the next merge cycle.";
  return "[STORE-HEALTH] " + head + " (line " + line + "%)";
}

std::string StoreHealth::retention_verdict() const {
  if (historical_bytes == 0) return "[RETENTION] no retained history";
  const double share =
      100.0 * static_cast<double>(historical_bytes) / static_cast<double>(std::max<std::int64_t>(1, total_bytes));
  const double big_share =
      100.0 * static_cast<double>(historical_over_alarm_bytes) / static_cast<double>(historical_bytes);
  return "[RETENTION] history is " + fixed(mb(historical_bytes), 0) + " MB of " +
         fixed(mb(total_bytes), 0) + " MB (" + fixed(share, 1) + "% of the store) over " +
         std::to_string(historical_count) + " nodes; " +
         std::to_string(historical_over_alarm_count) + " of them are >= 1 MB and hold " +
         fixed(big_share, 1) +
         "% of it. Retention acts on SIZE, never age -- see \"Store health: orvel-store-health\" in the "
         "Orvel README.md";
}

base::Json StoreHealth::as_dict() const {
  base::Json d = base::Json::object();
  d["node_count"] = node_count;
  d["total_mb"] = base::py_round(mb(total_bytes), 1);
  d["active_count"] = active_count;
  d["active_mb"] = base::py_round(mb(active_bytes), 1);
  d["concentration_pct"] = base::py_round(concentration_pct, 1);
  d["concentration_all_pct"] = base::py_round(concentration_all_pct, 1);
  d["largest_active_mb"] = base::py_round(mb(largest_active_bytes), 3);
  d["median_bytes"] = median_bytes;
  d["p99_bytes"] = p99_bytes;
  d["over_alarm_count"] = over_alarm_count;
  d["active_over_alarm_count"] = active_over_alarm_count;
  d["historical_count"] = historical_count;
  d["historical_mb"] = base::py_round(mb(historical_bytes), 1);
  d["historical_over_alarm_count"] = historical_over_alarm_count;
  d["historical_over_alarm_mb"] = base::py_round(mb(historical_over_alarm_bytes), 1);
  d["alarming"] = alarming();
  d["elapsed_s"] = base::py_round(elapsed_s, 2);
  return d;
}

StoreHealth measure_store_health(const std::string& db_path, std::int64_t top_n) {
  const auto t0 = std::chrono::steady_clock::now();
  StoreHealth h;
  // Through a name the store's log is not named after, the sweep would see
  // only what is folded into the file.
  refuse_linked_store_read(db_path);
  // Read-only open: never creates a missing file, never changes the store,
  // and makes nothing beside it.
  sqlite::Connection conn(db_path, read_making_nothing());
  // Another program's database is told as such, not by the table it lacks.
  if (const StoreKind kind = read_store_kind(conn); kind.is == StoreKind::Is::foreign)
    throw NotAStore(not_a_store_text(db_path, kind.tables));
  else if (auto none = no_store_yet_text(kind, db_path))
    throw NotAStore(std::move(*none));

  struct Listed {
    std::int64_t rowid;
    std::optional<std::string> id;
    std::optional<std::string> state;
  };
  std::vector<Listed> listed;
  std::vector<IndexCount> indexed;
  std::optional<std::string> tombstone_damage;
  {
    // The listing and the indexes' counts read one snapshot of the store, so
    // a daemon's writes meanwhile never set them apart.
    conn.exec("BEGIN");
    try {
      {
        sqlite::Statement st = conn.prepare("SELECT rowid, id, state FROM nodes");
        while (st.step()) listed.push_back(Listed{st.column_int(0), st.column_opt_text(1), st.column_opt_text(2)});
      }
      indexed = rows_by_index(conn);
      tombstone_damage = unnamed_tombstones(conn);
      conn.rollback();
    } catch (...) {
      conn.rollback();
      throw;
    }
  }
  h.owed_rebuilds = owed_rebuilds_of(conn, db_path);
  // A table page that lost rows lists fewer than its indexes hold, one with
  // stray cells more: the figures would leave nodes out, or count ghosts.
  // The primary-key index is the table's own account of its rows; when it
  // agrees with the listing, an index that counts otherwise is itself
  // damaged (it lost entries, or holds stray ones).
  const auto listed_rows = static_cast<std::int64_t>(listed.size());
  const std::string lists = "the nodes table lists " + std::to_string(listed_rows) + " rows where ";
  for (const auto& index : indexed)
    if (index.primary_key && index.rows != listed_rows)
      damaged(lists + "its primary-key index counts " + std::to_string(index.rows));
  std::string off;
  for (const auto& index : indexed) {
    if (index.primary_key || index.rows == listed_rows) continue;
    off += (off.empty() ? "" : ", ") + std::string("its index ") + index.name + " counts " + std::to_string(index.rows);
  }
  if (!off.empty()) damaged(lists + off);
  if (tombstone_damage) damaged(*tombstone_damage);

  std::vector<std::int64_t> all_sizes;
  std::vector<std::int64_t> active_sizes;
  std::vector<OversizedNode> oversized;
  all_sizes.reserve(listed.size());
  // A node's size is its whole stored record: the record column, and the
  // content column beside it (a plain store keeps the text there, out of
  // the record; an encrypted one its placeholder), so the same memories
  // weigh alike on both kinds of store, the seal's overhead aside. Only a
  // row that went away since the listing is passed over; a listed row
  // without an id ends the sweep.
  ColumnSizer record(conn, "data", "a record is text or a blob");
  ColumnSizer text(conn, "content", "a node's content is text or a blob");
  for (const auto& row : listed) {
    if (!row.id) damaged("row " + std::to_string(row.rowid) + " of the nodes table lists no id");
    const std::optional<std::int64_t> record_size = record.size(row.rowid, *row.id);
    if (!record_size) continue;
    const std::optional<std::int64_t> text_size = text.size(row.rowid, *row.id);
    if (!text_size) continue;
    const std::int64_t size = *record_size + *text_size;
    all_sizes.push_back(size);
    const std::string state = base::ascii_lower(row.state.value_or(""));
    const bool active = state == "active";
    const bool historical = state == "historical";
    if (active) active_sizes.push_back(size);
    if (historical) {
      ++h.historical_count;
      h.historical_bytes += size;
    }
    if (size >= NODE_SIZE_ALARM_BYTES) {
      ++h.over_alarm_count;
      if (active) ++h.active_over_alarm_count;
      if (historical) {
        ++h.historical_over_alarm_count;
        h.historical_over_alarm_bytes += size;
      }
      oversized.push_back(OversizedNode{*row.id, size,
                                        row.state && !row.state->empty() ? *row.state : "?"});
    }
  }
  record.close();
  text.close();
  conn.close();

  std::sort(all_sizes.begin(), all_sizes.end(), std::greater<>());
  std::sort(active_sizes.begin(), active_sizes.end(), std::greater<>());
  h.node_count = static_cast<std::int64_t>(all_sizes.size());
  for (auto s : all_sizes) h.total_bytes += s;
  h.active_count = static_cast<std::int64_t>(active_sizes.size());
  for (auto s : active_sizes) h.active_bytes += s;
  h.concentration_pct = _top_share_pct(active_sizes, h.active_bytes);
  h.concentration_all_pct = _top_share_pct(all_sizes, h.total_bytes);
  h.largest_active_bytes = active_sizes.empty() ? 0 : active_sizes.front();
  if (!all_sizes.empty()) {
    h.median_bytes = all_sizes[all_sizes.size() / 2];
    h.p99_bytes = all_sizes[all_sizes.size() / 100];
  }
  std::stable_sort(oversized.begin(), oversized.end(),
                   [](const OversizedNode& a, const OversizedNode& b) { return a.size > b.size; });
  const std::size_t keep =
      top_n <= 0 ? 0 : std::min(oversized.size(), static_cast<std::size_t>(top_n));
  h.largest.assign(oversized.begin(), oversized.begin() + static_cast<std::ptrdiff_t>(keep));
  h.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return h;
}

std::string format_report(const StoreHealth& h) {
  std::string out = h.verdict();
  out += "\n  store: " + std::to_string(h.node_count) + " nodes holding " +
         fixed(mb(h.total_bytes), 1) + " MB | median " + std::to_string(h.median_bytes) +
         " B | p99 " + std::to_string(h.p99_bytes) + " B | swept in " + fixed(h.elapsed_s, 1) + "s";
  out += "\n  ACTIVE: " + std::to_string(h.active_count) + " nodes holding " +
         fixed(mb(h.active_bytes), 1) + " MB | largest " + fixed(mb(h.largest_active_bytes), 2) +
         " MB | >= 1 MB: " + std::to_string(h.active_over_alarm_count);
  out += "\n  whole store incl. retained history: concentration " +
         fixed(h.concentration_all_pct, 1) + "% | >= 1 MB: " + std::to_string(h.over_alarm_count) +
         " nodes";
  out += "\n  " + h.retention_verdict();
  for (const auto& owed : h.owed_rebuilds) {
    if (owed.under_way)
      out += "\n  [RECLAIM] the rebuild of " + owed.file +
             " is under way: a reclaim is making it now, and its free space is given back once it is done";
    else if (owed.reader_held && owed.log_holds_pages && owed.held_open)
      out += "\n  [RECLAIM] the fold of " + owed.file + "'s log is owed since " + owed.since +
             " (a reader holds the log while Orvel has the store open): the forgotten text is still on disk, in " +
             owed.file + " or its log, " + owed.file +
             "-wal, until the log is folded in once the reader is done (Orvel retries it in the background)";
    else if (owed.reader_held && owed.log_holds_pages)
      out += "\n  [RECLAIM] the fold of " + owed.file + "'s log is owed since " + owed.since +
             " (a reader held the store when Orvel closed it): the forgotten text is still on disk, in " + owed.file +
             " or its log, " + owed.file + "-wal, until the log is folded in " + std::string(OWED_REBUILD_IS_MADE);
    else if (owed.reader_held)
      out += "\n  [RECLAIM] the fold of " + owed.file + "'s log is owed since " + owed.since +
             " (a reader held the store when Orvel closed it): its log has been folded in since (" + owed.file +
             "-wal holds nothing), so the forgotten text is in neither file; the mark is cleared " +
             std::string(OWED_REBUILD_IS_MADE);
    else
      out += "\n  [RECLAIM] the rebuild of " + owed.file + " is owed since " + owed.since +
             " (a forget could not make it): it needs about " + fixed(mb(owed.room_bytes), 0) + " MB free in " +
             owed.folder + " (twice its size), and is made " + std::string(OWED_REBUILD_IS_MADE);
  }
  if (!h.largest.empty()) {
    out += "\n  largest nodes:";
    for (const auto& e : h.largest)
      out += "\n    " + fixed_width(mb(e.size), 2, 9) + " MB  " +
             base::cp_cut(e.node_id, 8) + "  " + e.state;
  }
  return out;
}

int store_health_main(const std::vector<std::string>& argv) {
  CLI::App app{"Store health -- concentration (IBA-3)."};
  app.name(std::string(STORE_HEALTH_PROGRAM));
  std::string db;
  std::int64_t top = 10;
  app.add_option("db", db, "path to the SQLite store")->required();
  app.add_option("--top", top, "oversized nodes to name")->capture_default_str();
  try {
    std::vector<std::string> args(argv.rbegin(), argv.rend());  // CLI11 reads them reversed
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "usage: " << app.get_name() << " [-h] [--top TOP] db\n"
              << app.get_name() << ": error: " << e.what() << "\n";
    return 2;
  }
  StoreHealth h;
  try {
    h = measure_store_health(db, top);
  } catch (const LinkedStoreNotRead& e) {
    // A finding of its own, with no figures: they would leave out what the
    // log named after the other name holds.
    std::cout << "[STORE-HEALTH] " << e.finding() << ".\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << app.get_name() << ": " << e.what() << "\n";
    return 3;
  }
  std::cout << format_report(h) << "\n";
  return h.alarming() ? 1 : 0;
}

int store_health_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return store_health_main(args);
}

}  // namespace orvel::storage
