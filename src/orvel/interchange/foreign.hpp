#pragma once
// Readers of other memory systems' stores (mem0, TencentDB agent-memory,
// Letta, supermemory exports). Each reader takes the path of one store, reads
// it whole (SQLite stores read-only) and returns every memory, revision and
// deletion it found as a neutral MemoryRecord, or fails with nothing
// returned. Readers convert nothing beyond what their own notes say (times
// stay as the store holds them) and filter nothing: what is left out of an
// import is the switch driver's rule.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"

namespace orvel::interchange {

using base::Json;
namespace fs = std::filesystem;

inline constexpr std::string_view EVENT_ADD = "add";
inline constexpr std::string_view EVENT_UPDATE = "update";
inline constexpr std::string_view EVENT_DELETE = "delete";

// One memory, one revision of a memory or one deletion, as the foreign store
// recorded it. Plain data, equal when all fields are equal.
struct MemoryRecord {
  std::string record_id;      // the source's own id of what this was read from
  std::string text;           // may be empty (a deletion without text)
  std::string source_system;  // the reader's key: "mem0", "tencentdb", "letta", "supermemory"
  std::string event = std::string(EVENT_ADD);
  std::optional<std::string> created_at;  // as the source stores it
  std::optional<std::string> updated_at;
  std::optional<std::string> supersedes;  // record_id of the record this one replaces
  std::optional<std::string> superseded_text;
  bool deleted = false;
  std::optional<std::string> actor;
  Json metadata = Json::object();  // source-specific facts, keys as each reader lists them

  MemoryRecord() = default;
  MemoryRecord(std::string record_id_, std::string text_, std::string source_system_)
      : record_id(std::move(record_id_)), text(std::move(text_)), source_system(std::move(source_system_)) {}
  friend bool operator==(const MemoryRecord&, const MemoryRecord&) = default;
};

// No store at the path: the message names the path and reads well alone.
class ReaderNotFound : public base::Error {
 public:
  using base::Error::Error;
};

// A store that is there but not laid out as expected. When a lower-level
// error caused it, its text is quoted at the end of the message and kept in
// cause().
class ReaderInvalidInput : public base::ValueError {
 public:
  explicit ReaderInvalidInput(const std::string& message, std::string cause = {})
      : base::ValueError(message), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// The name of a record whose source gave it no id of its own (none, null or
// the empty text): its created time in the place of its id, a time the
// source does not move when it edits the record, so that two such records
// are one record only when they were made at the same time. Without a
// created time either, a digest of its text (storage::text_named_record_id):
// within its system and layer it names the record of that text, so an
// edited text is another record. The empty text for a record without a text
// too: then nothing names it from one run to the next.
std::string unnamed_record_id(const std::optional<std::string>& created_at, std::string_view text);

// The event name of any source value: "" for an empty value; else its text,
// stripped and lower-cased, with create/insert read as "add", edit as
// "update" and remove as "delete"; any other word comes back as it is.
std::string _normalise_event(const Json& raw);

// ---- mem0 ------------------------------------------------------------------------------
inline constexpr std::string_view _MEM0_HISTORY_COLUMNS[] = {"id",       "memory_id",  "old_memory", "new_memory",
                                                             "event",    "created_at", "updated_at", "is_deleted",
                                                             "actor_id", "role"};
inline constexpr std::string_view _MEM0_HISTORY_SQL =
    "SELECT id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, actor_id, role "
    "FROM history ORDER BY memory_id, created_at, id";
// The mem0 SQLite history file: one record per history row that carries new
// text or a deletion, each memory's rows chained oldest first.
std::vector<MemoryRecord> parse_mem0_store(const fs::path& db_path);

// ---- TencentDB agent-memory ------------------------------------------------------------
inline constexpr std::string_view _TENCENTDB_TABLES[] = {"l1_records", "l0_conversations", "memory_audit"};
inline constexpr std::string_view _TENCENTDB_L1_SQL =
    "SELECT record_id, content, type, priority, scene_name, session_key, session_id, team_id, task_id, user_id, "
    "agent_id, version, created_time, updated_time, metadata_json FROM l1_records ORDER BY created_time, record_id";
inline constexpr std::string_view _TENCENTDB_GHOST_SQL =
    "SELECT record_id, MAX(updated_at_ms) AS deleted_at_ms, MAX(version) AS version FROM memory_audit WHERE layer "
    "= 'L1' AND action = 'delete' AND record_id NOT IN (SELECT record_id FROM l1_records WHERE record_id IS NOT "
    "NULL) GROUP BY record_id ORDER BY deleted_at_ms, record_id";
inline constexpr std::string_view _TENCENTDB_L0_SQL =
    "SELECT record_id, session_key, session_id, team_id, task_id, user_id, agent_id, role, message_text, "
    "recorded_at, timestamp FROM l0_conversations ORDER BY timestamp, record_id";
// A TencentDB agent-memory data directory: <root>/vectors.db and
// <root>/instances/<name>/vectors.db, root first, instances by name.
std::vector<MemoryRecord> parse_tencentdb_store(const fs::path& root);
// One vectors.db, without the "instance" metadata key.
std::vector<MemoryRecord> _read_tencentdb_vectors(const fs::path& db_path);

// ---- Letta -----------------------------------------------------------------------------
inline constexpr std::string_view _LETTA_TABLES[] = {"archival_passages", "messages", "block", "block_history"};
inline constexpr std::string_view _LETTA_BLOCK_SQL =
    "SELECT id, label, value, description, is_deleted, created_at, updated_at FROM block ORDER BY created_at, id";
inline constexpr std::string_view _LETTA_HISTORY_SQL =
    "SELECT id, block_id, sequence_number, label, value, actor_type, actor_id, created_at FROM block_history "
    "ORDER BY block_id, sequence_number";
inline constexpr std::string_view _LETTA_MESSAGE_SQL =
    "SELECT id, role, text, content, model, name, agent_id, conversation_id, sequence_id, is_deleted, created_at "
    "FROM messages ORDER BY sequence_id";
inline constexpr std::string_view _LETTA_PASSAGE_SQL =
    "SELECT id, text, metadata_, tags, organization_id, archive_id, _created_by_id, is_deleted, created_at, "
    "updated_at FROM archival_passages ORDER BY created_at, id";
// A Letta SQLite file, or the directory that holds it as "sqlite.db": block
// revision chains, then messages, then archival passages.
std::vector<MemoryRecord> parse_letta_store(const fs::path& root);
// A JSON column: text decoded when it parses, anything else unchanged.
Json _letta_json(const Json& raw);

// ---- supermemory -----------------------------------------------------------------------
// A supermemory export, one JSON document or JSON Lines, holding v4 memory
// entries (with their version history) and v3 documents.
std::vector<MemoryRecord> parse_supermemory_export(const fs::path& path);
// Collects the entries and documents of one JSON value, in document order.
void _flatten(const Json& obj, std::vector<const Json*>& out);
// "v4" or "v3"; throws ReaderInvalidInput for any other object.
std::string _supermemory_classify(const Json& obj);
// The history versions first, the head last.
std::vector<MemoryRecord> _supermemory_v4_entry(const Json& entry);
MemoryRecord _supermemory_v3_document(const Json& doc);

// ---- the reader table ------------------------------------------------------------------
using Reader = std::vector<MemoryRecord> (*)(const fs::path&);
struct ReaderEntry {
  std::string_view key;
  std::string_view name;  // the reader's function name
  Reader reader;
};
inline constexpr ReaderEntry PARSERS[] = {
    {"mem0", "parse_mem0_store", &parse_mem0_store},
    {"tencentdb", "parse_tencentdb_store", &parse_tencentdb_store},
    {"letta", "parse_letta_store", &parse_letta_store},
    {"supermemory", "parse_supermemory_export", &parse_supermemory_export},
};
// The entry of a source-system key, or null.
const ReaderEntry* find_reader(std::string_view key);
// The entry of a reader's function name, or null.
const ReaderEntry* find_reader_by_name(std::string_view name);

}  // namespace orvel::interchange
