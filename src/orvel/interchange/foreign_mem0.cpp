// The mem0 history reader.
#include <map>

#include "orvel/interchange/foreign.hpp"
#include "orvel/interchange/foreign_internal.hpp"

namespace orvel::interchange {

namespace {

// Builds the quoted column list for the error message below: names a and b would come out as ('a',
// 'b').
std::string mem0_columns_text() {
  std::string out = "(";
  bool first = true;
  for (const auto name : _MEM0_HISTORY_COLUMNS) {
    out += (first ? "'" : ", '") + std::string(name) + "'";
    first = false;
  }
  return out + ")";
}

}  // namespace

std::vector<MemoryRecord> parse_mem0_store(const fs::path& db_path) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as no regular file, so it
  // ends in ReaderNotFound too, not in a filesystem_error.
  if (!fs::is_regular_file(db_path, ec)) throw ReaderNotFound("no mem0 store at " + db_path.string());
  std::vector<detail::sqlite::Row> rows;
  {
    auto conn = detail::open_read_only(db_path);
    try {
      rows = conn->query(_MEM0_HISTORY_SQL);
    } catch (const detail::sqlite::SqliteError& exc) {
      // An OperationalError is taken to mean that the table or a column is absent and becomes
      // invalid input; other kinds of SQLite error pass on unchanged.
      if (std::string_view(exc.kind()) != "OperationalError") throw;
      throw ReaderInvalidInput(db_path.string() + " does not carry a mem0 'history' table with the expected columns " +
                                   mem0_columns_text() + ": " + exc.what(),
                               exc.what());
    }
  }

  std::vector<MemoryRecord> records;
  std::map<std::string, std::string> previous_by_memory;
  detail::Where where{&db_path, "history", {}};
  for (const auto& row : rows) {
    where.row_id = detail::SqlValue(row[0], where, "id").text();
    // The numbers are positions in the result of _MEM0_HISTORY_SQL, so that query and this list
    // have to change together.
    const detail::SqlValue id(row[0], where, "id"), memory_id(row[1], where, "memory_id"),
        old_memory(row[2], where, "old_memory"), new_memory(row[3], where, "new_memory"),
        event_col(row[4], where, "event"), created_at(row[5], where, "created_at"),
        updated_at(row[6], where, "updated_at"), is_deleted(row[7], where, "is_deleted"),
        actor_id(row[8], where, "actor_id"), role(row[9], where, "role");

    const std::string event = _normalise_event(event_col.empty() ? Json(nullptr) : Json(event_col.text()));
    const bool deleted = !is_deleted.empty() || event == EVENT_DELETE;
    std::string text = new_memory.text_or_empty();
    // A row skipped here does not reach previous_by_memory, so the next row of its memory links to
    // the one before it.
    if (text.empty() && !deleted) continue;
    const std::string memory_key = memory_id.text_or_empty();

    // A row without an id of its own is named by its created time.
    std::string name = id.id_text().value_or(unnamed_record_id(created_at.opt_text(), text));
    MemoryRecord record(std::move(name), std::move(text), "mem0");
    record.event = event;
    record.created_at = created_at.opt_text();
    record.updated_at = updated_at.opt_text();
    // Rows without a memory id belong to no memory: they chain to nothing;
    // nor does a row after one that nothing names.
    if (!memory_key.empty()) {
      // Rows a, b and c of one memory, in query order, give b superseding a and c superseding b.
      if (const auto it = previous_by_memory.find(memory_key); it != previous_by_memory.end() && !it->second.empty())
        record.supersedes = it->second;
    }
    record.superseded_text = old_memory.nonempty_text();
    record.deleted = deleted;
    record.actor = actor_id.nonempty_text();
    // The role stands in as the actor only where actor_id gives no text; the metadata keeps the
    // role either way.
    if (!record.actor) record.actor = role.nonempty_text();
    record.metadata["memory_id"] = memory_key;
    record.metadata["role"] = role.json();
    // This follows the lookup above, or a row would supersede itself, and precedes the move below,
    // which gives up record_id. An empty record_id is stored too, and so breaks the chain for the
    // next row.
    if (!memory_key.empty()) previous_by_memory[memory_key] = record.record_id;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace orvel::interchange
