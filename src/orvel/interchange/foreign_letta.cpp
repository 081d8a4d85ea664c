// The Letta store reader.
#include <algorithm>
#include <map>

#include "orvel/base/text.hpp"
#include "orvel/interchange/foreign.hpp"
#include "orvel/interchange/foreign_internal.hpp"

namespace orvel::interchange {

namespace {

// A JSON column as `_letta_json` reads it, from the stored value.
Json letta_json_column(const detail::SqlValue& column) {
  if (column.is_null()) return nullptr;
  return _letta_json(column.json());
}

std::string letta_message_text(const detail::sqlite::Row& row, const detail::Where& where) {
  // Row positions follow the column order of _LETTA_MESSAGE_SQL: 2 is text and 3 is content. A
  // change to that select list must be matched here.
  const detail::SqlValue text(row[2], where, "text");
  // A filled text column wins, and content is not even read then.
  if (!text.empty()) return text.text();
  const Json content = letta_json_column(detail::SqlValue(row[3], where, "content"));
  // Content that is null, an object or text that did not decode has no parts to join, so the
  // message gets an empty text.
  if (!content.is_array()) return "";
  std::string out;
  bool any = false;
  std::size_t index = 0;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    const auto type = part.find("type");
    if (type == part.end() || !type->is_string() || type->get<std::string>() != "text") continue;
    const auto text_part = part.find("text");
    if (text_part == part.end() || !base::truthy(*text_part)) continue;
    // index counts the text parts joined so far, not the position in the array. With an image
    // part, the text "a" and then a text part holding 5, the error names item 1, although the part
    // is third in the array.
    if (!text_part->is_string())
      throw base::TypeError(where.path->string() + ": messages row " + where.row_id +
                            ", column content: sequence item " + std::to_string(index) + ": expected str instance, " +
                            base::py_type_name(*text_part) + " found");
    // The newline goes only between parts: "a" and "b" give "a", newline, "b", with none at the
    // end.
    if (any) out += '\n';
    out += text_part->get<std::string>();
    any = true;
    ++index;
  }
  return out;
}

}  // namespace

Json _letta_json(const Json& raw) {
  // Only strings are decoded, so a value that is already structured passes through. The text "[1,
  // 2]" becomes an array, "5" becomes a number, and "hello" does not parse and stays as it is.
  if (!raw.is_string()) return raw;
  try {
    return base::loads(raw.get<std::string>());
  } catch (const base::ValueError&) {
    return raw;
  }
}

std::vector<MemoryRecord> parse_letta_store(const fs::path& root) {
  std::error_code ec;
  fs::path path = root;
  // The error_code overloads do not throw. A path that cannot be examined reads as false and ends
  // in ReaderNotFound below.
  if (fs::is_directory(root, ec)) {
    const fs::path candidate = root / "sqlite.db";
    if (!fs::is_regular_file(candidate, ec))
      throw ReaderNotFound(root.string() +
                           " is a directory with no sqlite.db inside -- pass the letta sqlite file itself or the "
                           "directory that holds it");
    path = candidate;
  }
  if (!fs::is_regular_file(path, ec)) throw ReaderNotFound("no letta store at " + path.string());

  // The rows are declared outside the block so that they outlive the connection, which closes at
  // the block's end, before any record is built.
  std::vector<detail::sqlite::Row> blocks, history, messages, passages;
  {
    auto conn = detail::open_read_only(path);
    auto names = detail::table_names(*conn);
    std::vector<std::string> missing;
    // All absent tables are collected before the first query, so one message names them all and no
    // query runs against a store of another layout.
    for (const auto table : _LETTA_TABLES)
      if (std::find(names.begin(), names.end(), table) == names.end()) missing.emplace_back(table);
    if (!missing.empty()) {
      std::sort(names.begin(), names.end());
      throw ReaderInvalidInput(path.string() + " is not a letta store this parser understands: missing table(s) " +
                               detail::py_list(missing) + "; found " + detail::py_list(names));
    }
    // From here on columns are read by number, so each index below depends on the select list of
    // its query.
    blocks = conn->query(_LETTA_BLOCK_SQL);
    history = conn->query(_LETTA_HISTORY_SQL);
    messages = conn->query(_LETTA_MESSAGE_SQL);
    passages = conn->query(_LETTA_PASSAGE_SQL);
  }

  using detail::SqlValue;
  std::vector<MemoryRecord> records;
  // Revisions by block, in ascending sequence number (the query's order).
  detail::Where hist_where{&path, "block_history", {}};
  // The chains hold pointers into history, so that vector must not grow, shrink or be reordered
  // while they are in use.
  std::map<std::string, std::vector<const detail::sqlite::Row*>> chains;
  for (const auto& row : history) {
    hist_where.row_id = SqlValue(row[0], hist_where, "id").text();
    // A row that names no block belongs to none.
    if (auto block = SqlValue(row[1], hist_where, "block_id").id_text()) chains[*block].push_back(&row);
  }

  detail::Where where{&path, "block", {}};
  // Each block yields its revisions, oldest first, and then its head, unless the head repeats the
  // last revision.
  for (const auto& block : blocks) {
    where.row_id = SqlValue(block[0], where, "id").text();
    // A block without an id of its own is named by its created time (else
    // its text), and no history row names it.
    const auto own_id = SqlValue(block[0], where, "id").id_text();
    const std::optional<std::string> created = SqlValue(block[5], where, "created_at").opt_text();
    std::string head_text = SqlValue(block[2], where, "value").text_or_empty();
    // The key is computed while head_text still holds the value, because head_text is moved into
    // the record further down.
    const std::string key = own_id ? *own_id : unnamed_record_id(created, head_text);
    // NULL and 0 mean not deleted. The block's flag is also put on all its revisions, as the
    // history query has no such column.
    const bool deleted = !SqlValue(block[4], where, "is_deleted").empty();
    // previous_id also tells whether a revision came before. It may be set and yet empty, so the
    // tests below ask both questions.
    std::optional<std::string> previous_id, previous_text;
    // Only a block's own id is looked up. A substitute key is a time or a digest and must not pick
    // up a chain by chance.
    if (const auto it = own_id ? chains.find(*own_id) : chains.end(); it != chains.end()) {
      for (const auto* rev : it->second) {
        const auto& row = *rev;
        hist_where.row_id = SqlValue(row[0], hist_where, "id").text();
        auto col = [&](std::size_t i, std::string_view name) { return SqlValue(row[i], hist_where, name); };
        const std::optional<std::string> revised = col(7, "created_at").opt_text();
        std::string value = col(4, "value").text_or_empty();
        // The argument of value_or is evaluated even when an id exists, and it reads value, so the
        // name must be built before value is moved into the record.
        std::string name = col(0, "id").id_text().value_or(unnamed_record_id(revised, value));
        MemoryRecord record(std::move(name), std::move(value), "letta");
        // For revisions r1 and r2 under a head with a new text, r1 is an add, r2 an update
        // superseding r1, and the head an update superseding r2.
        record.event = std::string(previous_id ? EVENT_UPDATE : EVENT_ADD);
        record.created_at = revised;
        // An empty id cannot be pointed at, so supersedes stays unset. The event and
        // superseded_text still show that there was a predecessor.
        if (previous_id && !previous_id->empty()) record.supersedes = previous_id;
        record.superseded_text = previous_text;
        record.deleted = deleted;
        record.actor = col(6, "actor_id").nonempty_text();
        auto& meta = record.metadata;
        meta["table"] = "block_history";
        meta["block_id"] = key;
        meta["label"] = col(3, "label").json();
        meta["sequence_number"] = col(2, "sequence_number").json();
        meta["actor_type"] = col(5, "actor_type").json();
        meta["is_current"] = false;
        // Both values are copied before the push below moves the record away.
        previous_id = record.record_id;
        previous_text = record.text;
        records.push_back(std::move(record));
      }
    }
    // With revisions "x" and "y" and the head "y", no head record is added and the second revision
    // is marked current. A head "z" gives a third record. records.back() is this block's last
    // revision, since nothing else has been pushed since. previous_text is set whenever
    // previous_id is, so the dereference holds.
    if (previous_id && head_text == *previous_text) {
      records.back().metadata["is_current"] = true;
      continue;
    }
    MemoryRecord record(key, std::move(head_text), "letta");
    record.event = std::string(previous_id ? EVENT_UPDATE : EVENT_ADD);
    record.created_at = created;
    record.updated_at = SqlValue(block[6], where, "updated_at").opt_text();
    if (previous_id && !previous_id->empty()) record.supersedes = previous_id;
    record.superseded_text = previous_text;
    record.deleted = deleted;
    auto& meta = record.metadata;
    meta["table"] = "block";
    meta["block_id"] = key;
    meta["label"] = SqlValue(block[1], where, "label").json();
    meta["description"] = SqlValue(block[3], where, "description").json();
    meta["is_current"] = true;
    records.push_back(std::move(record));
  }

  // A row without an id of its own is named by its created time, else its text.
  std::optional<std::string> record_created;
  where.table = "messages";
  // The loop reuses where, so its table name is changed first and row_id is set at the top of each
  // pass. Otherwise a refused value would be reported at the wrong place.
  for (const auto& row : messages) {
    where.row_id = SqlValue(row[0], where, "id").text();
    auto col = [&](std::size_t i, std::string_view name) { return SqlValue(row[i], where, name); };
    record_created = col(10, "created_at").opt_text();
    // The text comes before the name because a row without an id or a created time is named from
    // it.
    std::string text = letta_message_text(row, where);
    std::string name = col(0, "id").id_text().value_or(unnamed_record_id(record_created, text));
    MemoryRecord record(std::move(name), std::move(text), "letta");
    record.created_at = record_created;
    record.deleted = !col(9, "is_deleted").empty();
    // A message's actor is its role. The agent's id is kept only in the metadata.
    record.actor = col(1, "role").nonempty_text();
    auto& meta = record.metadata;
    meta["table"] = "messages";
    meta["agent_id"] = col(6, "agent_id").json();
    meta["conversation_id"] = col(7, "conversation_id").json();
    meta["model"] = col(4, "model").json();
    meta["name"] = col(5, "name").json();
    meta["sequence_id"] = col(8, "sequence_id").json();
    records.push_back(std::move(record));
  }

  where.table = "archival_passages";
  for (const auto& row : passages) {
    where.row_id = SqlValue(row[0], where, "id").text();
    // These positions belong to _LETTA_PASSAGE_SQL and differ from those of the messages:
    // created_at is 8 here and 10 there.
    auto col = [&](std::size_t i, std::string_view name) { return SqlValue(row[i], where, name); };
    record_created = col(8, "created_at").opt_text();
    std::string text = col(1, "text").text_or_empty();
    std::string name = col(0, "id").id_text().value_or(unnamed_record_id(record_created, text));
    MemoryRecord record(std::move(name), std::move(text), "letta");
    record.created_at = record_created;
    record.updated_at = col(9, "updated_at").opt_text();
    record.deleted = !col(7, "is_deleted").empty();
    record.actor = col(6, "_created_by_id").nonempty_text();
    auto& meta = record.metadata;
    meta["table"] = "archival_passages";
    meta["archive_id"] = col(5, "archive_id").json();
    meta["organization_id"] = col(4, "organization_id").json();
    // Tags and metadata are decoded, so a stored text ["a"] becomes an array. Text that does not
    // parse is kept as a string, and NULL becomes null.
    meta["tags"] = letta_json_column(col(3, "tags"));
    meta["passage_metadata"] = letta_json_column(col(2, "metadata_"));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace orvel::interchange
