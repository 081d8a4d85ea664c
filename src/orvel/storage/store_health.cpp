#include "orvel/storage/store_health.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "orvel/base/text.hpp"
#include "orvel/storage/sqlite_db.hpp"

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

// What the `data` column of the row at `rowid` holds ("text", "blob",
// "null", ...), read from the record's header alone; nothing when the row
// is gone (deleted since the listing).
std::optional<std::string> data_type_of(sqlite::Connection& conn, std::int64_t rowid) {
  sqlite::Statement st = conn.prepare("SELECT typeof(data) FROM nodes WHERE rowid = ?");
  st.bind_int(1, rowid);
  if (!st.step()) return std::nullopt;
  return std::string(st.column_text(0));
}

// The rows of `nodes` as SQLite counts them through the table's primary-key
// index (the count reads the index's pages, none of the table's); nothing
// when the table has no such index.
std::optional<std::int64_t> rows_by_primary_key(sqlite::Connection& conn) {
  std::string index;
  {
    sqlite::Statement st = conn.prepare("SELECT name FROM pragma_index_list('nodes') WHERE origin = 'pk'");
    if (!st.step()) return std::nullopt;
    index = std::string(st.column_text(0));
  }
  std::string quoted = "\"";
  for (const char c : index) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  sqlite::Statement st = conn.prepare_once("SELECT count(*) FROM nodes INDEXED BY " + quoted);
  if (!st.step()) return std::nullopt;
  return st.column_int(0);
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
  // Read-only open: never creates a missing file, never changes the store.
  sqlite::OpenOptions opts;
  opts.read_only = true;
  sqlite::Connection conn(db_path, opts);

  struct Listed {
    std::int64_t rowid;
    std::optional<std::string> id;
    std::optional<std::string> state;
  };
  std::vector<Listed> listed;
  std::optional<std::int64_t> indexed;
  {
    // The listing and the index's count read one snapshot of the store, so
    // a daemon's writes meanwhile never set them apart.
    conn.exec("BEGIN");
    try {
      {
        sqlite::Statement st = conn.prepare("SELECT rowid, id, state FROM nodes");
        while (st.step()) listed.push_back(Listed{st.column_int(0), st.column_opt_text(1), st.column_opt_text(2)});
      }
      indexed = rows_by_primary_key(conn);
      conn.rollback();
    } catch (...) {
      conn.rollback();
      throw;
    }
  }
  // A table page that lost rows lists fewer than its index holds, one with
  // stray cells more: the figures would leave nodes out, or count ghosts.
  if (indexed && *indexed != static_cast<std::int64_t>(listed.size()))
    damaged("the nodes table lists " + std::to_string(listed.size()) + " rows where its primary-key index counts " +
            std::to_string(*indexed));

  std::vector<std::int64_t> all_sizes;
  std::vector<std::int64_t> active_sizes;
  std::vector<OversizedNode> oversized;
  all_sizes.reserve(listed.size());
  // The value's length from an incremental blob handle: the record itself is
  // neither read nor decoded. One handle is moved from row to row (opening a
  // handle compiles a statement, moving it does not); a row it cannot reach
  // costs the handle, and the next row opens a fresh one. Only a row that
  // went away since the listing is passed over. A listed row without an id,
  // a row whose `data` holds no record (NULL, a number: the column is NOT
  // NULL, so only damage or a foreign writer leaves one) and any other
  // failure (a damaged or unreadable file, a store busy past the time-out)
  // end the sweep, since the figures would leave that row out without a word.
  sqlite3_blob* blob = nullptr;
  struct BlobCloser {
    sqlite3_blob*& handle;
    ~BlobCloser() {
      if (handle) sqlite3_blob_close(handle);
    }
  } closer{blob};
  for (const auto& row : listed) {
    if (!row.id) damaged("row " + std::to_string(row.rowid) + " of the nodes table lists no id");
    const int rc = blob ? sqlite3_blob_reopen(blob, row.rowid)
                        : sqlite3_blob_open(conn.handle(), "main", "nodes", "data", row.rowid, 0,
                                            &blob);
    if (rc != SQLITE_OK) {
      // The connection's message, taken before closing the handle resets it.
      const int extended = sqlite3_extended_errcode(conn.handle());
      const std::string message = sqlite3_errmsg(conn.handle());
      if (blob) sqlite3_blob_close(blob);
      blob = nullptr;
      if ((rc & 0xff) == SQLITE_ERROR) {
        const auto type = data_type_of(conn, row.rowid);
        if (!type) continue;  // gone since the listing: counts nowhere
        if (*type != "text" && *type != "blob")
          damaged("cannot read the record of node " + *row.id + ": its data is " + *type +
                  ", where a record is text or a blob");
      }
      throw sqlite::SqliteError(rc, extended, "cannot read the record of node " + *row.id + ": " + message);
    }
    const std::int64_t size = sqlite3_blob_bytes(blob);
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
  if (blob) sqlite3_blob_close(blob);
  blob = nullptr;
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
