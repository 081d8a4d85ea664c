/*
 * Prepares input for the readers of foreign memory stores and reads files back for comparison. The
 * schema and insert constants are meant to be run through SqliteFixture, schema first, since an
 * insert needs its table to exist. The insert texts fix the columns that matter little to a test
 * and leave the rest as placeholders, which are filled in the order written.
 */
#pragma once
// Small stores in the layouts of the foreign memory systems, built by the
// tests, a record as a mem0 reader makes one, and a helper to read whole
// files for byte comparisons.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "orvel/interchange/foreign.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::interchange::testing {

namespace fs = std::filesystem;
using storage::sqlite::Value;

// An SQLite file at `path` with `schema` run, then each (sql, rows) insert.
class SqliteFixture {
 public:
  explicit SqliteFixture(const fs::path& path) : conn_(path.string()) {}
  // Returns the fixture itself so that calls can be chained, for example a schema followed by
  // several inserts.
  SqliteFixture& exec(const char* sql) {
    conn_.exec(sql);
    return *this;
  }
  // Adds one row per call, the values taking the place of the question marks from left to right.
  SqliteFixture& insert(std::string_view sql, std::initializer_list<Value> values) {
    conn_.execute(sql, values);
    return *this;
  }
  storage::sqlite::Connection& conn() { return conn_; }

 private:
  storage::sqlite::Connection conn_;
};

// A mem0 record `id` of `text`, revising `supersedes` (none when empty).
inline MemoryRecord rec(const std::string& id, const std::string& text, const std::string& supersedes = "",
                        bool deleted = false) {
  MemoryRecord r(id, text, "mem0");
  // The field is left untouched for an empty argument, so a record that revises nothing differs
  // from one that names an empty id.
  if (!supersedes.empty()) r.supersedes = supersedes;
  r.deleted = deleted;
  return r;
}

// The inserts below never name extra_column, so it stays NULL, and the unrelated table stays
// empty.
inline const char* const MEM0_SCHEMA =
    "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
    "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT, extra_column TEXT);"
    "CREATE TABLE unrelated (x INTEGER);";
inline const char* const MEM0_INSERT =
    "INSERT INTO history (id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, "
    "actor_id, role) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// No column is declared unique, so a test can insert several rows with the same record_id, such as
// successive versions.
inline const char* const TENCENTDB_SCHEMA =
    "CREATE TABLE l1_records (record_id TEXT, content TEXT, type TEXT, priority INTEGER, scene_name TEXT, "
    "session_key TEXT, session_id TEXT, team_id TEXT, task_id TEXT, user_id TEXT, agent_id TEXT, version INTEGER, "
    "created_time TEXT, updated_time TEXT, metadata_json TEXT, embedding BLOB);"
    "CREATE TABLE l0_conversations (record_id TEXT, session_key TEXT, session_id TEXT, team_id TEXT, task_id TEXT, "
    "user_id TEXT, agent_id TEXT, role TEXT, message_text TEXT, recorded_at TEXT, timestamp INTEGER);"
    "CREATE TABLE memory_audit (record_id TEXT, updated_at_ms INTEGER, version INTEGER, layer TEXT, action TEXT);";
// Takes seven values: record_id, content, user_id, version, created_time, updated_time and
// metadata_json. The embedding is not named and stays NULL.
inline const char* const TENCENTDB_L1_INSERT =
    "INSERT INTO l1_records (record_id, content, type, priority, scene_name, session_key, session_id, team_id, "
    "task_id, user_id, agent_id, version, created_time, updated_time, metadata_json) VALUES "
    "(?, ?, 'fact', 1, 'scene', 'sk', 'sid', 'team', 'task', ?, 'agent', ?, ?, ?, ?)";
inline const char* const TENCENTDB_AUDIT_INSERT =
    "INSERT INTO memory_audit (record_id, updated_at_ms, version, layer, action) VALUES (?, ?, ?, ?, ?)";
// Takes five values: record_id, role, message_text, recorded_at and timestamp. The user is fixed
// as u1 here, unlike in the l1 insert.
inline const char* const TENCENTDB_L0_INSERT =
    "INSERT INTO l0_conversations (record_id, session_key, session_id, team_id, task_id, user_id, agent_id, role, "
    "message_text, recorded_at, timestamp) VALUES (?, 'sk', 'sid', 'team', 'task', 'u1', 'agent', ?, ?, ?, ?)";

// The column name limit is quoted because it is an SQL keyword.
inline const char* const LETTA_SCHEMA =
    "CREATE TABLE block (id TEXT, label TEXT, value TEXT, description TEXT, is_deleted INTEGER, created_at TEXT, "
    "updated_at TEXT, \"limit\" INTEGER);"
    "CREATE TABLE block_history (id TEXT, block_id TEXT, sequence_number INTEGER, label TEXT, value TEXT, "
    "actor_type TEXT, actor_id TEXT, created_at TEXT);"
    "CREATE TABLE messages (id TEXT, role TEXT, text TEXT, content TEXT, model TEXT, name TEXT, agent_id TEXT, "
    "conversation_id TEXT, sequence_id INTEGER, is_deleted INTEGER, created_at TEXT);"
    "CREATE TABLE archival_passages (id TEXT, text TEXT, metadata_ TEXT, tags TEXT, organization_id TEXT, "
    "archive_id TEXT, _created_by_id TEXT, is_deleted INTEGER, created_at TEXT, updated_at TEXT);";

// The records of a supermemory export of the entries given as JSON text,
// written to export.json in `folder`.
inline std::vector<MemoryRecord> supermemory(const fs::path& folder, const std::string& entries) {
  // An output stream does not create missing folders, and a folder that already exists is no error
  // here.
  fs::create_directories(folder);
  const fs::path file = folder / "export.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the parser opens it. An earlier export.json is overwritten.
  std::ofstream(file) << entries;
  return parse_supermemory_export(file);
}

inline std::string file_bytes(const fs::path& path) {
  // Binary mode keeps line endings as they are on disk, which a byte comparison depends on.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace orvel::interchange::testing
