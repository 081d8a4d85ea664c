// The TencentDB agent-memory reader.
#include <algorithm>

#include "orvel/base/text.hpp"
#include "orvel/interchange/foreign.hpp"
#include "orvel/interchange/foreign_internal.hpp"

namespace orvel::interchange {

namespace {

using detail::SqlValue;

// The metadata_json column: parsed JSON, or the stored text under
// "metadata_json_unparsed" when it does not parse.
Json tencentdb_extra(const SqlValue& column) {
  // The empty object is not truthy, so the caller adds no "extra" for such a row.
  if (column.empty()) return Json::object();
  const auto& raw = column.raw();
  if (std::holds_alternative<std::int64_t>(raw) || std::holds_alternative<double>(raw))
    throw base::TypeError(column.place() + ": the JSON object must be str, bytes or bytearray, not " +
                          (std::holds_alternative<double>(raw) ? "float" : "int"));
  if (!std::holds_alternative<std::string>(raw)) column.json();  // a blob: refused there
  const std::string text = column.text();
  try {
    // Whatever parses is returned, even when it is a list or a number and not an object.
    return base::loads(text);
  } catch (const base::ValueError&) {
    Json unparsed = Json::object();
    unparsed["metadata_json_unparsed"] = text;
    return unparsed;
  }
}

}  // namespace

// Returns the L1 records first, then the audited deletions, then the L0 messages. The three result
// sets are read in full before the connection's scope ends, and the conversion works on those rows
// alone.
std::vector<MemoryRecord> _read_tencentdb_vectors(const fs::path& db_path) {
  std::vector<detail::sqlite::Row> l1_rows, ghost_rows, l0_rows;
  {
    auto conn = detail::open_read_only(db_path);
    // The tables are checked before any query runs, so the error can list every missing one at
    // once instead of stopping at the first query that fails.
    const auto names = detail::table_names(*conn);
    std::vector<std::string> missing;
    for (const auto table : _TENCENTDB_TABLES)
      if (std::find(names.begin(), names.end(), table) == names.end()) missing.emplace_back(table);
    if (!missing.empty())
      throw ReaderInvalidInput(db_path.string() + " lacks expected table(s) " + detail::py_list(missing) +
                               " -- schema drift against RazozeVuze@4dca55c; re-verify before importing.");
    l1_rows = conn->query(_TENCENTDB_L1_SQL);
    ghost_rows = conn->query(_TENCENTDB_GHOST_SQL);
    l0_rows = conn->query(_TENCENTDB_L0_SQL);
  }

  std::vector<MemoryRecord> records;
  records.reserve(l1_rows.size() + ghost_rows.size() + l0_rows.size());
  // The three loops share this location: table has to be set before each loop and row_id at each
  // row, or an error would point at the wrong place.
  detail::Where where{&db_path, "l1_records", {}};
  // A row without an id of its own is named by its created time, else its text.
  std::optional<std::string> record_created;
  for (const auto& row : l1_rows) {
    where.row_id = SqlValue(row[0], where, "record_id").text();
    // The position picks the value and the name only labels it, so both have to agree with the
    // column order of _TENCENTDB_L1_SQL.
    auto col = [&](std::size_t i, std::string_view name) { return SqlValue(row[i], where, name); };
    const std::int64_t version = col(11, "version").as_int();
    record_created = col(12, "created_time").nonempty_text();
    std::string text = col(1, "content").text_or_empty();
    // The name may be derived from the text, so it has to be worked out before the text is moved
    // into the record.
    std::string name = col(0, "record_id").id_text().value_or(unnamed_record_id(record_created, text));
    MemoryRecord record(std::move(name), std::move(text), "tencentdb");
    // Version 0 is an addition; version 1 and above are updates.
    record.event = std::string(version > 0 ? EVENT_UPDATE : EVENT_ADD);
    record.created_at = record_created;
    record.updated_at = col(13, "updated_time").nonempty_text();
    record.actor = col(9, "user_id").nonempty_text();
    auto& meta = record.metadata;
    meta["layer"] = "L1";
    // These columns go into the metadata as they are stored. The positions left out (0, 1, 9 and
    // 11 to 14) are each read by a line of their own.
    static constexpr std::pair<std::size_t, std::string_view> kStored[] = {
        {2, "type"},       {3, "priority"}, {4, "scene_name"}, {5, "session_key"},
        {6, "session_id"}, {7, "team_id"},  {8, "task_id"},    {10, "agent_id"}};
    for (const auto& [index, name] : kStored) meta[std::string(name)] = col(index, name).json();
    meta["version"] = version;
    Json extra = tencentdb_extra(col(14, "metadata_json"));
    if (base::truthy(extra)) meta["extra"] = std::move(extra);
    records.push_back(std::move(record));
  }

  where.table = "memory_audit";
  // Here position 1 is the deletion time and position 2 the version.
  for (const auto& row : ghost_rows) {
    where.row_id = SqlValue(row[0], where, "record_id").text();
    // An audit row brings no text. When deletions are included, run_switch remembers such a record
    // by a placeholder built from its source system and id, so the id is all that tells two of
    // them apart.
    MemoryRecord record(where.row_id, "", "tencentdb");
    record.event = std::string(EVENT_DELETE);
    record.deleted = true;
    auto& meta = record.metadata;
    meta["layer"] = "L1";
    meta["version"] = SqlValue(row[2], where, "version").as_int();
    meta["deleted_at_ms"] = SqlValue(row[1], where, "deleted_at_ms").as_int();
    meta["from_audit"] = true;
    records.push_back(std::move(record));
  }

  where.table = "l0_conversations";
  // A message gets no event and no updated time here. Its actor is the role, with user_id kept in
  // the metadata, whereas an L1 record has user_id as its actor.
  for (const auto& row : l0_rows) {
    where.row_id = SqlValue(row[0], where, "record_id").text();
    auto col = [&](std::size_t i, std::string_view name) { return SqlValue(row[i], where, name); };
    record_created = col(9, "recorded_at").nonempty_text();
    std::string text = col(8, "message_text").text_or_empty();
    std::string name = col(0, "record_id").id_text().value_or(unnamed_record_id(record_created, text));
    MemoryRecord record(std::move(name), std::move(text), "tencentdb");
    record.created_at = record_created;
    record.actor = col(7, "role").nonempty_text();
    auto& meta = record.metadata;
    meta["layer"] = "L0";
    static constexpr std::pair<std::size_t, std::string_view> kStored[] = {
        {1, "session_key"}, {2, "session_id"}, {3, "team_id"},   {4, "task_id"},
        {5, "user_id"},     {6, "agent_id"},   {10, "timestamp"}};
    for (const auto& [index, name] : kStored) meta[std::string(name)] = col(index, name).json();
    records.push_back(std::move(record));
  }
  return records;
}

// Gathers the stores first, the root's own and then those of the instances, and reads them one
// after another. An exception from one store ends the whole call, so no partial list is returned.
std::vector<MemoryRecord> parse_tencentdb_store(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw ReaderNotFound("no TencentDB store directory at " + root.string());
  std::vector<std::pair<std::optional<std::string>, fs::path>> candidates;
  // The absent name marks the root's own store and becomes a null "instance" in the metadata
  // below.
  if (fs::is_regular_file(root / "vectors.db", ec)) candidates.emplace_back(std::nullopt, root / "vectors.db");
  const fs::path instances = root / "instances";
  if (fs::is_directory(instances, ec)) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(instances)) entries.push_back(entry.path().filename().string());
    // Directory iteration has no specified order. Sorting keeps the record order the same from run
    // to run, which matters because a record cap in run_switch cuts the list by position.
    std::sort(entries.begin(), entries.end());
    for (const auto& name : entries) {
      const fs::path store = instances / name / "vectors.db";
      // An entry of instances without a vectors.db is passed over; it is an error only when no
      // store is found at all.
      if (fs::is_regular_file(store, ec)) candidates.emplace_back(name, store);
    }
  }
  if (candidates.empty())
    throw ReaderInvalidInput(root.string() +
                             " has no vectors.db (root or instances/*) -- not a TencentDB-Agent-Memory data directory "
                             "(or a pre-sqlite layout this parser does not guess at). An empty result here would be "
                             "indistinguishable from an empty store.");
  std::vector<MemoryRecord> records;
  for (const auto& [instance, store] : candidates) {
    for (auto& record : _read_tencentdb_vectors(store)) {
      // Records of two instances may share an id, and this value tells them apart. _context_line
      // writes it only when it is a non-empty string, so records of the root store carry no
      // instance item.
      record.metadata["instance"] = instance ? Json(*instance) : Json(nullptr);
      records.push_back(std::move(record));
    }
  }
  return records;
}

}  // namespace orvel::interchange
