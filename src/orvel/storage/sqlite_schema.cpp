// SQLiteBackend: the store format, the completeness test, schema creation and
// the MS-1 migration of stores that predate the indexed node columns.
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/store_setup.hpp"

namespace orvel::storage {

namespace {

const base::Logger& sqlite_schema_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

// An operational error of the JSON functions over records that are not JSON
// (sealed records): the backfill skips, the migration goes on.
bool is_non_json_failure(const sqlite::SqliteError& e) {
  // The error kind is tested before the text, so another kind of failure whose message happens to
  // mention JSON is still rethrown by the callers.
  if (std::strcmp(e.kind(), "OperationalError") != 0) return false;
  const std::string lowered = base::ascii_lower(e.what());
  return lowered.find("malformed") != std::string::npos ||
         lowered.find("json") != std::string::npos;
}

// The plain embedding layout of a decoded JSON list of numbers; nothing for
// anything else (not a list, empty, an element that is not a number).
std::optional<Bytes> pack_json_vector(const base::Json& value) {
  auto values = json_embedding_values(value);
  // An empty array parses successfully to an empty vector, so it needs its own test here; the
  // node's embedding column is then left alone rather than given a zero-length blob.
  if (!values || values->empty()) return std::nullopt;
  return pack_embedding(*values);
}

}  // namespace

// Builds the bracketed list for the migration's log line; the separator goes before each name
// except the first, and an empty vector gives "[]".
std::string py_names_repr(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += base::py_repr(names[i]);
  }
  return out + "]";
}

// Accepts the whole array or nothing: a single string, null or nested element rejects it, since
// dropping one element would shift the positions of the rest. An empty array gives an empty
// vector, not nullopt.
std::optional<std::vector<float>> json_embedding_values(const base::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<float> v;
  v.reserve(value.size());
  for (const auto& x : value) {
    // nlohmann's is_number() is false for booleans, so they need this branch to count as numbers:
    // [true, 2, 0.5] becomes 1.0, 2.0, 0.5.
    if (x.is_boolean())
      v.push_back(x.get<bool>() ? 1.0f : 0.0f);
    else if (x.is_number())
      v.push_back(static_cast<float>(x.get<double>()));
    else
      return std::nullopt;
  }
  return v;
}

// Every doubtful case answers true: a missing or empty stored version, or a part on either side
// that is not an integer. _schema_is_complete then reports the store incomplete and the schema
// step runs.
bool _version_is_older(const std::optional<std::string>& stored, std::string_view current) {
  if (!stored || stored->empty()) return true;
  auto parse = [](std::string_view text) -> std::optional<std::vector<long long>> {
    std::vector<long long> parts;
    for (const auto& part : base::py_split(text, ".")) {
      auto n = base::try_py_int(part);
      if (!n) return std::nullopt;
      parts.push_back(*n);
    }
    return parts;
  };
  const auto a = parse(*stored);
  const auto b = parse(current);
  if (!a || !b) return true;
  // Parts compare as integers, not text: "1.10" against "1.9" is {1, 10} against {1, 9}, so not
  // older, while "1.2" is older than "1.2.0".
  return *a < *b;  // lexicographic; a proper prefix is the smaller
}

// Only reads. A SqliteError counts as incomplete instead of reaching the caller, which sends
// _init_schema into its creation step, where SQL errors are not swallowed.
bool SQLiteBackend::_schema_is_complete() {
  try {
    sqlite::Connection& c = conn();
    std::unordered_set<std::string> present;
    for (auto& row : c.query("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')"))
      if (auto* s = std::get_if<std::string>(&row[0])) present.insert(*s);
    // Objects are matched by name alone; the columns of an existing table are checked later, by
    // _migrate_schema.
    for (auto name : _SCHEMA_OBJECTS)
      if (!present.contains(std::string(name))) return false;
    std::optional<std::string> version;
    std::optional<std::string> created;
    for (auto& row : c.query("SELECT key, value FROM metadata WHERE key IN ('schema_version', "
                             "'created_at')")) {
      const auto* key = std::get_if<std::string>(&row[0]);
      const auto* value = std::get_if<std::string>(&row[1]);
      // A NULL or non-text value is treated like an absent row, so a created_at stored that way
      // makes the store incomplete.
      if (!key || !value) continue;
      if (*key == "schema_version") version = *value;
      if (*key == "created_at") created = *value;
    }
    if (!created || created->empty()) return false;
    // A stored version newer than this code's passes as complete, so such a store is neither
    // migrated nor restamped.
    return !_version_is_older(version, schema_version());
  } catch (const sqlite::SqliteError& e) {
    sqlite_schema_logger()->debug("schema completeness test failed: {}", e.what());
    return false;
  }
}

// The coverage start has three forms: nullopt creates the table and writes no stamp, an empty
// string stamps the current time, and any other text is stamped as given. OR IGNORE keeps a stamp
// already recorded.
void SQLiteBackend::_ensure_tombstones(sqlite::Connection& c,
                                       const std::optional<std::string>& coverage_start) {
  c.exec(std::string(CREATE_TOMBSTONES_SQL).c_str());
  if (!coverage_start) return;
  const std::string stamp = coverage_start->empty() ? iso_utc(clock().now()) : *coverage_start;
  c.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?, ?)",
            {std::string(_TOMBSTONE_COVERAGE_KEY), stamp});
}

void SQLiteBackend::_init_schema() {
  sqlite::Connection& c = conn();
  if (!_schema_is_complete()) {
    // The schema is one step of a store's set-up: its tables and indexes go
    // in with the stamps that say it is made (a store's mark), or none does.
    if (!c.in_transaction()) c.exec("BEGIN IMMEDIATE");
    // Each object is reported to setup_step only after its statement has succeeded; the second
    // argument serves just that report.
    const auto make = [&](std::string_view statement, std::string_view made) {
      c.exec(std::string(statement).c_str());
      setup_step("schema: " + std::string(made) + " made");
    };
    make(CREATE_METADATA_SQL, "metadata");
    make(CREATE_NODES_SQL, "nodes");
    make(CREATE_EDGES_SQL, "edges");
    for (const auto& index : NODE_INDEXES) make(index.sql, index.name);
    for (const auto& [name, statement] : _EDGE_INDEXES) make(statement, name);
    make(CREATE_STAGING_SQL, "staging_queue");
    make(STAGING_INDEX.sql, STAGING_INDEX.name);
    _ensure_tombstones(c);
    const std::string now = iso_utc(clock().now());
    // OR IGNORE matters when the step runs again on an existing store: the original creation time
    // must survive.
    c.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?, ?)",
              {std::string("created_at"), now});
    // An older version already stored also survives this insert; _migrate_schema replaces it once
    // it has added columns.
    c.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?, ?)",
              {std::string("schema_version"), std::string(schema_version())});
    // Deletion comes before the writes, so a key found in both collections ends up present with
    // its new value.
    for (const auto& key : _schema_metadata_dropped) c.execute("DELETE FROM metadata WHERE key = ?", {key});
    for (const auto& [key, value] : _schema_metadata)
      c.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", {key, value});
    setup_step("schema: stamped");
    // The migration commits the step, with the columns it adds; one that
    // adds none leaves it to the commit below.
    _migrate_schema();
    setup_step("schema: before the last indexes");
    // Made last: a store whose migration did not finish is found incomplete
    // at its next opening and runs this step again.
    for (const auto& index : LATE_INDEXES) c.exec(std::string(index.sql).c_str());
    // When _migrate_schema had no column to add, the transaction is still open here, and the
    // tables, stamps and late indexes are committed together.
    c.commit();
  }
  // Runs for complete and newly made stores alike; a missing or non-text row leaves _created_at as
  // it was.
  if (auto row = c.query_one("SELECT value FROM metadata WHERE key = ?",
                             {std::string("created_at")})) {
    if (const auto* s = std::get_if<std::string>(&(*row)[0])) _created_at = StoreTime::parse(*s);
  }
}

std::unordered_set<std::string> SQLiteBackend::_get_existing_columns(std::string_view table) {
  std::unordered_set<std::string> out;
  for (auto& row : conn().query("SELECT name FROM pragma_table_info(?)", {std::string(table)}))
    if (auto* s = std::get_if<std::string>(&row[0])) out.insert(*s);
  return out;
}

// The columns actually present decide what is done, not the stored version. SQLite has no IF NOT
// EXISTS for adding a column, so the lookup is what makes a repeated run possible.
void SQLiteBackend::_migrate_schema() {
  sqlite::Connection& c = conn();
  const auto existing = _get_existing_columns("nodes");
  std::vector<std::string> added;
  for (const auto& col : MS1_COLUMNS) {
    if (existing.contains(std::string(col.name))) continue;
    c.exec(std::string(col.add_statement).c_str());
    added.emplace_back(col.name);
  }
  // Returning here leaves the caller's transaction open and the version stamp untouched.
  if (added.empty()) return;
  sqlite_schema_logger()->info("MS-1 schema migration: added columns {}", py_names_repr(added));
  for (const auto& index : MS1_INDEXES) c.exec(std::string(index.sql).c_str());

  const std::int64_t count = count_nodes();
  // Held in an optional so that a store without nodes announces nothing, while otherwise the
  // object lives until the function returns, past the final commit.
  std::optional<OneTimePass> announced;
  if (count > 0)
    announced.emplace(fmt::format("the schema migration of {}: filling the new columns of its {} memories",
                                  std::filesystem::path(_path).filename().string(), count));
  // From the backfill (or the version stamp) to the final commit, the data
  // changes form one transaction.
  if (!c.in_transaction()) c.exec("BEGIN");
  if (count > 0) {
    sqlite_schema_logger()->info("  Backfilling {} nodes from JSON data...", count);
    // The spec paths are bound, not spliced into the statement.
    std::vector<sqlite::Value> paths;
    // Placeholders and paths must grow in step, since binding is by position. With fields a and b,
    // three terms are joined by OR and bound to $.a, $.b and $.spec. The last term is
    // unconditional, so the CASE condition is never empty.
    std::string terms;
    for (auto name : core::get_node_class()->spec_field_names()) {
      if (!terms.empty()) terms += " OR ";
      terms += "json_extract(data, ?) IS NOT NULL";
      paths.emplace_back("$." + std::string(name));
    }
    if (!terms.empty()) terms += " OR ";
    terms += "json_extract(data, ?) IS NOT NULL";
    paths.emplace_back(std::string("$.spec"));
    // json_extract gives NULL for an absent path and for a JSON null, and COALESCE turns that into
    // the column's default: a record without accessibility gets 1.0. Columns without COALESCE,
    // such as cluster_id, stay NULL.
    const std::string update =
        "UPDATE nodes SET accessibility = COALESCE(json_extract(data, '$.accessibility'), 1.0), "
        "salience_score = COALESCE(json_extract(data, '$.salience.score'), 0.5), "
        "cluster_id = json_extract(data, '$.cluster_id'), "
        "is_gateway = COALESCE(json_extract(data, '$.is_gateway'), 0), "
        "last_accessed = json_extract(data, '$.temporal.last_accessed'), "
        "access_count = COALESCE(json_extract(data, '$.temporal.access_count'), 0), "
        "superseded_by = json_extract(data, '$.superseded_by'), "
        "supersedes = json_extract(data, '$.supersedes'), "
        "significant = COALESCE(json_extract(data, '$.significant'), 0), "
        "decay_resistance = COALESCE(json_extract(data, '$.decay_resistance'), 1.0), "
        "sensitivity = json_extract(data, '$.sensitivity'), "
        "has_spec = CASE WHEN (" +
        terms +
        ") THEN 1 ELSE 0 END, "
        "consolidated_at = json_extract(data, '$.temporal.consolidated_at')";
    try {
      // One statement covers every node, so a single record that is not JSON fails it and SQLite
      // undoes its changes to the other rows; the surrounding transaction stays open.
      c.execute(update, paths);
    } catch (const sqlite::SqliteError& e) {
      if (!is_non_json_failure(e)) throw;
      sqlite_schema_logger()->warn(
          "  SQL backfill skipped (encrypted/non-JSON data). Indexed columns will populate on "
          "node save.");
    }

    try {
      // Rows are collected first and the SELECT is finalized by its scope before any UPDATE,
      // because changing a table while a query steps through it can disturb which rows the query
      // returns.
      std::vector<std::pair<std::string, std::string>> pending;
      {
        sqlite::Statement st = c.prepare(
            "SELECT id, json_extract(data, '$.content_embedding') FROM nodes WHERE "
            "json_extract(data, '$.content_embedding') IS NOT NULL");
        while (st.step()) {
          if (st.column_is_null(1)) continue;
          pending.emplace_back(std::string(st.column_text(0)), std::string(st.column_text(1)));
        }
      }
      std::int64_t backfilled = 0;
      for (const auto& [id, text] : pending) {
        if (text.empty()) continue;
        std::optional<Bytes> packed;
        // Caught per node, so one unparsable text costs only that node its vector and the loop
        // continues.
        try {
          packed = pack_json_vector(base::loads(text));
        } catch (const base::ValueError&) {
          continue;  // not JSON: no vector to recover
        }
        if (!packed) continue;
        c.execute("UPDATE nodes SET embedding = ? WHERE id = ?", {std::move(*packed), id});
        ++backfilled;
      }
      sqlite_schema_logger()->info("  Backfilled {} embeddings to BLOB column", backfilled);
    } catch (const sqlite::SqliteError& e) {
      // The SELECT fails before the first UPDATE, so one non-JSON record means no embedding is
      // filled for any node.
      if (!is_non_json_failure(e)) throw;
      sqlite_schema_logger()->warn("  Embedding backfill skipped (encrypted/non-JSON data).");
    }
  }
  // Must replace, since _init_schema's insert kept the older version. The stamp is written even if
  // a backfill was skipped; the columns now exist, so a later run returns early and does not retry
  // it.
  c.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
            {std::string("schema_version"), std::string(schema_version())});
  c.commit();
  sqlite_schema_logger()->info("MS-1 schema migration complete (v{})", schema_version());
}

}  // namespace orvel::storage
