// SQLiteBackend: boot-time reads (stub rows, index fields) and the lineage read.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/storage/index_fields.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

// Reads node rows in bulk: every stub row in one go, stub rows page by page, or index fields
// harvested from each row's stored JSON. The stub reads use one column list both to build their
// SELECT and to turn result columns into JSON keys. The paged reads keep their position in a
// shared pager, hand out one buffered row per step and query again only when the page is used up.
// The database lock is held per query there, not while the caller works on a row. A last query
// finds the nodes whose superseded_by holds a given id.
const base::Logger& sqlite_boot_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

// Joins the stub column names once, on first use; columns a and b give "a, b". The order matters,
// because stub_record reads the results by position in the same array.
const std::string& stub_select() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::string& columns = *new std::string([] {
    std::string out;
    for (auto name : SQLiteBackend::_STUB_COLUMNS) {
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  }());
  return columns;
}

// One column as SQLite returns it: TEXT as text, INTEGER, REAL, NULL as null.
base::Json column_json(const sqlite::Statement& st, int i) {
  switch (st.column_type(i)) {
    case 1: return st.column_int(i);     // SQLITE_INTEGER
    case 2: return st.column_double(i);  // SQLITE_FLOAT
    // Copied into a string, because SQLite's own buffer is valid only until the statement steps
    // again or ends.
    case 3: return std::string(st.column_text(i));
    default: return nullptr;  // NULL (a blob has no place in a stub column)
  }
}

base::Json stub_record(const sqlite::Statement& st) {
  base::Json row = base::Json::object();
  for (std::size_t i = 0; i < SQLiteBackend::_STUB_COLUMNS.size(); ++i)
    row[std::string(SQLiteBackend::_STUB_COLUMNS[i])] = column_json(st, static_cast<int>(i));
  return row;
}

}  // namespace

// Holds the lock for the whole read and keeps every row in memory. Without an ORDER BY, callers
// can't rely on the row order.
std::vector<base::Json> SQLiteBackend::load_node_stubs() {
  std::vector<base::Json> rows;
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare("SELECT " + stub_select() + " FROM nodes");
  while (st.step()) rows.push_back(stub_record(st));
  return rows;
}

// Pages by key instead of by offset: with ids a, b, c and a batch of 2, the queries yield a and b,
// then c, then nothing. A row inserted behind the current key between two pages is not visited.
// The lambdas capture this, so the backend must outlive the cursor.
Cursor<base::Json> SQLiteBackend::iter_node_stubs(std::int64_t batch_size) {
  return Cursor<base::Json>([this, batch_size]() -> Cursor<base::Json>::Step {
    // Created inside the factory, so each call of it starts a separate pass with its own position.
    auto pager = std::make_shared<KeysetPager<base::Json>>();
    const std::string sql =
        "SELECT " + stub_select() + " FROM nodes WHERE id > ? ORDER BY id LIMIT ?";
    return [this, pager, sql, batch_size]() -> std::optional<base::Json> {
      if (pager->pos >= pager->page.size()) {
        // Once the end was seen, later steps return without another query.
        if (pager->done) return std::nullopt;
        pager->page.clear();
        pager->pos = 0;
        {
          std::lock_guard<InstrumentedRLock> hold(_db_lock);
          sqlite::Statement st = conn().prepare(sql);
          st.bind_text(1, pager->key, true);
          st.bind_int(2, batch_size);
          while (st.step()) pager->page.push_back(stub_record(st));
        }
        // Only an empty page ends the sequence.
        if (pager->page.empty()) {
          pager->done = true;
          return std::nullopt;
        }
        // Must be read before any row of the page is handed out, since the return below moves rows
        // away. It also requires id to be among the stub columns and to hold text.
        pager->key = pager->page.back()["id"].get<std::string>();
      }
      return std::move(pager->page[pager->pos++]);
    };
  });
}

// Yields one entry per node, including placeholder entries for rows whose data is missing or
// doesn't parse. Rows whose text isn't valid UTF-8 are skipped.
Cursor<IndexFieldRow> SQLiteBackend::iter_node_index_fields(std::int64_t batch_size) {
  return Cursor<IndexFieldRow>([this, batch_size]() -> Cursor<IndexFieldRow>::Step {
    struct Row {
      std::string id;
      std::optional<std::string> data;
      std::optional<std::string> content;
    };
    auto pager = std::make_shared<KeysetPager<Row>>();
    return [this, pager, batch_size]() -> std::optional<IndexFieldRow> {
      // Loops so that a skipped row leads on to the next buffered row, or to the next page, within
      // the same step.
      while (true) {
        if (pager->pos < pager->page.size()) {
          Row& row = pager->page[pager->pos++];
          if (!row.data || row.data->empty()) {
            ++pager->unreadable;
            return unreadable_index_field_row(std::move(row.id));
          }
          base::Json record;
          try {
            record = base::loads(*row.data);
          } catch (const base::ValueError&) {
            ++pager->unreadable;
            return unreadable_index_field_row(std::move(row.id));
          }
          // Rows written by this backend keep the content in its own column;
          // put it back so the record yields its content fingerprint.
          if (row.content && record.is_object()) record["content"] = std::move(*row.content);
          HarvestedIndexFields fields;
          try {
            fields = harvest_index_fields(record);
          } catch (const base::UnicodeError& e) {
            // Bytes that are no text cost only their own row; the rest of the
            // store is still indexed.
            sqlite_boot_logger()->warn("[IBA-24] node {} holds text that is not valid UTF-8; left out of the "
                           "blob-index completion ({})",
                           base::short_id(row.id), e.what());
            // The row isn't added to the unreadable count, as it has its own warning. Its id is
            // still intact for that warning, because it is moved only on return.
            continue;
          }
          return make_index_field_row(std::move(row.id), std::move(fields));
        }
        if (pager->done) return std::nullopt;
        pager->page.clear();
        pager->pos = 0;
        {
          std::lock_guard<InstrumentedRLock> hold(_db_lock);
          sqlite::Statement st =
              conn().prepare("SELECT id, data, content FROM nodes WHERE id > ? ORDER BY id LIMIT ?");
          st.bind_text(1, pager->key, true);
          st.bind_int(2, batch_size);
          // Data stored as anything but TEXT becomes nullopt here, so the step above reports the
          // row as unreadable.
          while (st.step())
            pager->page.push_back(Row{std::string(st.column_text(0)),
                                      st.column_type(1) == 3 ? st.column_opt_text(1) : std::nullopt,
                                      st.column_opt_text(2)});
        }
        if (pager->page.empty()) {
          // Set before the summary warning, so that further steps neither query nor log again.
          pager->done = true;
          if (pager->unreadable > 0)
            sqlite_boot_logger()->warn(
                "[IBA-24] {} node rows were unreadable during blob-index harvest; their "
                "domain/project entries stay absent",
                pager->unreadable);
          return std::nullopt;
        }
        pager->key = pager->page.back().id;
      }
    };
  });
}

// An empty id gives an empty result without touching the database. Several nodes may name the same
// successor, hence a list.
std::vector<std::string> SQLiteBackend::find_supersession_predecessors(const std::string& node_id) {
  std::vector<std::string> ids;
  if (node_id.empty()) return ids;
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare("SELECT id FROM nodes WHERE superseded_by = ?");
  st.bind_text(1, node_id);
  while (st.step()) ids.emplace_back(st.column_text(0));
  return ids;
}

}  // namespace orvel::storage
