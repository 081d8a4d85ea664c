// The export records of a store: read-only opening, unlocking, and the node,
// edge and tombstone rows as records.
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/transfer/export_lines.hpp"
#include "orvel/transfer/scratch.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/storage/record_cipher.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_health.hpp"
#include "orvel/storage/store_kind.hpp"

namespace orvel::transfer {

using security::crypto::StorageEncryptionError;
using storage::sqlite::Connection;
using storage::sqlite::Value;

namespace {

// A column value as text: TEXT as it stands, a BLOB's bytes, numbers as
// SQLite prints them; nothing for NULL.
std::optional<std::string> value_text(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<storage::sqlite::Blob>(&value)) return std::string(b->begin(), b->end());
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return base::float_repr(*d);
  return std::nullopt;
}

Json object_record(Json parsed, std::string_view table, std::string_view id) {
  if (!parsed.is_object())
    throw base::ValueError("the " + std::string(table) + " row " + std::string(id) +
                           " does not hold a JSON object");
  return parsed;
}

std::string env_recovery_key() {
  std::string key = core::read_env("ORVEL_RECOVERY_KEY", std::string()).value_or(std::string());
  if (key.empty()) key = core::read_env("TAVO_RECOVERY_KEY", std::string()).value_or(std::string());
  return key;
}

}  // namespace

std::unique_ptr<Connection> _open_readonly(const fs::path& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) throw FileNotFoundError("source store not found: " + db_path.string());
  storage::sqlite::OpenOptions options;
  options.read_only = true;
  options.busy_timeout_ms = 30'000;
  return std::make_unique<Connection>(db_path.string(), options);
}

std::vector<std::string> _table_columns(Connection& con, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : con.query("SELECT name FROM pragma_table_info(?)", {table}))
    if (auto name = value_text(row[0])) names.push_back(std::move(*name));
  return names;
}

std::optional<std::string> _meta(Connection& con, const std::string& key) {
  const auto row = con.query_one("SELECT value FROM metadata WHERE key = ?", {key});
  if (!row) return std::nullopt;
  return value_text((*row)[0]);
}

bool _is_encrypted_source(Connection& con) {
  const auto value = _meta(con, "wrapped_dek");
  return value && !value->empty();
}

std::shared_ptr<storage::StorageEncryptionManager> _unlock_source(Connection& con, const UnlockSettings& settings) {
  const auto salt = _meta(con, "encryption_salt");
  const auto instance_uuid = _meta(con, "instance_uuid");
  const auto wrapped_dek = _meta(con, "wrapped_dek");
  const auto wrapped_dek_recovery = _meta(con, "wrapped_dek_recovery");
  if (!salt || salt->empty() || !wrapped_dek || wrapped_dek->empty())
    throw StorageEncryptionError(
        "source store looks encrypted but is missing its key envelope (salt / wrapped key), so it cannot be "
        "unlocked");
  auto manager = std::make_shared<storage::StorageEncryptionManager>(settings.encryption);
  const std::string recovery_key = env_recovery_key();
  if (!recovery_key.empty()) {
    if (!wrapped_dek_recovery || wrapped_dek_recovery->empty())
      throw StorageEncryptionError("a recovery key was supplied but this store has no recovery-wrapped key");
    manager->unlock_from_recovery(recovery_key, base::base64_decode(*wrapped_dek_recovery));
    return manager;
  }
  if (!instance_uuid || instance_uuid->empty())
    throw StorageEncryptionError(
        "source store is missing its instance identifier; unlocking needs either the original machine or a recovery "
        "key");
  const auto fingerprint = settings.fingerprint ? settings.fingerprint(*instance_uuid)
                                                : security::crypto::collect_and_hash(*instance_uuid);
  auto passphrase = security::crypto::resolve_storage_password(std::nullopt, true);
  const auto pq = storage::read_pq_envelope([&con](std::string_view key) { return _meta(con, std::string(key)); });
  base::require_utf8(passphrase->str());
  manager->unlock_from_password(storage::Password(passphrase->str()), base::hex_decode(*salt), fingerprint,
                                base::base64_decode(*wrapped_dek), pq);
  return manager;
}

Json _decode_data(std::string_view raw, const storage::StorageEncryptionManager* enc, std::string_view record_type,
                  std::string_view record_id) {
  // A record in clear under a key envelope (a seal cut short once its
  // envelope went in, which the store's next encrypted opening finishes) is
  // read as it stands.
  if (enc == nullptr || storage::record_in_clear(raw)) return base::loads(raw);
  const auto plaintext = enc->decrypt_record(raw, record_type, record_id);
  return base::loads(plaintext.view_str());
}

namespace {

// A row of the nodes or edges table as stored, before it is decoded: what
// the reading thread copies out of the statement.
struct StoredRow {
  std::string id;
  std::string data;
  // Nodes only: the embedding column's bytes when it holds a blob or text,
  // the content column, and the switch identities kept for the node as stored.
  bool has_embedding = false;
  std::vector<std::uint8_t> embedding;
  std::optional<std::string> content;
  std::vector<Value> identities;
  // More identity rows than are held: the line is written as they are read.
  bool streamed = false;
};

// A memory or a deletion record with more identity rows than this is not
// held whole: its line is written as its rows are read (write_streamed_line).
constexpr std::size_t HELD_IDENTITY_ROWS = 4096;

// The switch identities of the store's identity rows, as stored, read for
// one memory at a time (in either form of the table).
class IdentityRows {
 public:
  explicit IdentityRows(Connection& con) : rows_(con) {}
  std::vector<Value> take(std::string_view id) { return rows_.values(id); }
  // All of them, when there are at most HELD_IDENTITY_ROWS; none, with
  // `more` set, when there are more.
  std::vector<Value> take_held(std::string_view id, bool& more) { return rows_.values(id, HELD_IDENTITY_ROWS, more); }
  // Each of them opened, in order, a piece at a time; how many did not open.
  std::int64_t count(std::string_view id) { return rows_.count(id); }
  std::int64_t open_each(std::string_view id, const storage::StorageEncryptionManager* enc,
                         const std::function<void(std::string&&)>& take) {
    return rows_.opened(id, const_cast<storage::StorageEncryptionManager*>(enc), take);
  }

 private:
  storage::SwitchIdentityRows rows_;
};

void warn_unread(std::int64_t unread, const std::string& id) {
  if (unread > 0)
    base::get_logger("orvel.transfer")->warn("{} switch identities of {} do not open and are left out", unread,
                                             base::short_id(id));
}

// `list` with `identities` (as stored) opened and added, each identity once,
// in time linear in their number; one that does not open is logged and
// left out.
void add_identities(std::vector<std::string>& list, std::vector<Value>& identities,
                    const storage::StorageEncryptionManager* enc, const std::string& id) {
  if (identities.empty()) return;
  auto* cipher = const_cast<storage::StorageEncryptionManager*>(enc);
  std::vector<std::string> out;
  // Room for all of them, so the texts the set looks at never move.
  out.reserve(list.size() + identities.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.size() + identities.size());
  const auto add = [&](std::string&& identity) {
    out.push_back(std::move(identity));
    if (!seen.insert(out.back()).second) out.pop_back();
  };
  for (auto& identity : list) add(std::move(identity));
  std::int64_t unread = 0;
  for (auto& stored : identities) {
    if (auto* text = std::get_if<std::string>(&stored)) {
      add(std::move(*text));
    } else if (auto identity = storage::opened_switch_identity(stored, cipher, id)) {
      add(std::move(*identity));
    } else {
      ++unread;
    }
  }
  warn_unread(unread, id);
  list = std::move(out);
}

void add_identities_all(std::vector<std::string>& list, std::vector<Value>&& identities,
                        const storage::StorageEncryptionManager* enc, const std::string& id) {
  add_identities(list, identities, enc, id);
}

// The identities as a JSON list, the texts moved into it.
Json identity_list(std::vector<std::string>&& list) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(list.size());
  for (auto& identity : list) out.push_back(std::move(identity));
  return out;
}

std::string node_rows_sql(Connection& con) {
  const auto columns = _table_columns(con, "nodes");
  const bool has_embedding = std::find(columns.begin(), columns.end(), "embedding") != columns.end();
  return _exported_node_rows(con, has_embedding ? "id, data, embedding, content" : "id, data, NULL, content") +
         " ORDER BY id";
}

std::string edge_rows_sql(Connection& con) { return _exported_edge_rows(con, "id, data") + " ORDER BY id"; }

StoredRow read_node_row(const storage::sqlite::Statement& stmt, bool include_embeddings) {
  StoredRow row;
  row.id = value_text(stmt.column_value(0)).value_or("");
  row.data = value_text(stmt.column_value(1)).value_or("");
  row.content = stmt.column_opt_text(3);
  if (include_embeddings && (stmt.column_type(2) == SQLITE_BLOB || stmt.column_type(2) == SQLITE_TEXT)) {
    const auto blob = stmt.column_blob(2);
    row.has_embedding = true;
    row.embedding.assign(blob.begin(), blob.end());
  }
  return row;
}

StoredRow read_edge_row(const storage::sqlite::Statement& stmt) {
  StoredRow row;
  row.id = value_text(stmt.column_value(0)).value_or("");
  row.data = value_text(stmt.column_value(1)).value_or("");
  return row;
}

// The export record of a node row; nothing, with the row noted in `skipped`,
// when it does not decrypt.
// The row's identities are taken into the record.
std::optional<Json> node_record(StoredRow& row, const storage::StorageEncryptionManager* enc,
                                bool include_embeddings, SkippedRows& skipped) {
  // What the record is built of goes without taking memory where an error
  // (an allocation that fails) ends the building.
  Json record;
  const base::ReleasedIfThrown record_released(record);
  try {
    record = object_record(_decode_data(row.data, enc, "nodes", row.id), "nodes", row.id);
  } catch (const StorageEncryptionError& exc) {
    skipped.emplace_back(row.id, exc.what());
    return std::nullopt;
  }
  if (!record.contains("content")) {
    if (row.content && *row.content != core::ENCRYPTED_CONTENT_SENTINEL) record["content"] = *row.content;
  }
  Json stored_embedding = nullptr;
  const base::ReleasedIfThrown stored_released(stored_embedding);
  if (const auto it = record.find("content_embedding"); it != record.end()) {
    stored_embedding = std::move(*it);
    record.erase(it);
  }
  Json embedding = nullptr;
  const base::ReleasedIfThrown embedding_released(embedding);
  if (include_embeddings) {
    std::optional<std::vector<float>> unpacked;
    if (row.has_embedding) {
      auto* cipher = const_cast<storage::StorageEncryptionManager*>(enc);
      unpacked = storage::unpack_embedding(row.embedding, cipher, row.id);
    }
    if (unpacked) {
      embedding = Json::array();
      for (const float value : *unpacked) embedding.push_back(static_cast<double>(value));
    } else {
      embedding = std::move(stored_embedding);
    }
  }
  if (!row.identities.empty()) {
    // Where a reader of the export finds them: the node's own record.
    Json& provenance = record["provenance"];
    if (!provenance.is_object()) provenance = Json::object();
    std::vector<std::string> list;
    if (const auto it = provenance.find("switch_records"); it != provenance.end() && it->is_array())
      for (const auto& item : *it)
        if (item.is_string()) list.push_back(item.get<std::string>());
    add_identities(list, row.identities, enc, row.id);
    provenance["switch_records"] = identity_list(std::move(list));
  }
  record["content_embedding"] = std::move(embedding);
  return storage::node_export_record(std::move(record));
}

std::optional<Json> edge_record(const StoredRow& row, const storage::StorageEncryptionManager* enc,
                                SkippedRows& skipped) {
  Json record;
  const base::ReleasedIfThrown released(record);
  try {
    record = object_record(_decode_data(row.data, enc, "edges", row.id), "edges", row.id);
  } catch (const StorageEncryptionError& exc) {
    skipped.emplace_back(row.id, exc.what());
    return std::nullopt;
  }
  record["record"] = "edge";
  return record;
}

// With `with_switch_records` the row's third column holds the switch record
// identities an earlier version kept on the tombstone; `identities` are the
// rows kept for its node. A tombstone that keeps any carries them as
// "switch_records" (a reader that does not know the key passes it by).
Json tombstone_record(const storage::sqlite::Statement& stmt, bool with_switch_records,
                      std::vector<Value> identities, const storage::StorageEncryptionManager* enc) {
  Json record = Json::object();
  const base::ReleasedIfThrown released(record);
  record["record"] = "tombstone";
  const auto id = value_text(stmt.column_value(0));
  const auto forgotten_at = value_text(stmt.column_value(1));
  record["id"] = id ? Json(*id) : Json(nullptr);
  record["forgotten_at"] = forgotten_at ? Json(*forgotten_at) : Json(nullptr);
  std::vector<std::string> records;
  if (with_switch_records) {
    try {
      records = storage::stored_switch_records(stmt.column_value(2));
    } catch (const base::ValueError& exc) {
      // The tombstone itself goes out: only what a switch would need is lost.
      base::get_logger("orvel.transfer")->warn("tombstone {}: {}", base::short_id(id.value_or("")), exc.what());
    }
  }
  add_identities(records, identities, enc, id.value_or(""));
  if (!records.empty()) record["switch_records"] = identity_list(std::move(records));
  return record;
}

// What a node record's write-back may add beside its own members: "content",
// "content_embedding" and "record", each a key (of 17 ASCII characters at
// most) and a value at their longest, with their separators.
constexpr std::uint64_t WRITTEN_BACK_MEMBERS_MOST_BYTES = 3 * (2 + 17 + 4 + base::NUMBER_MOST_BYTES);

}  // namespace

Json _written_back_record(Json record) {
  record.erase("record");
  // The store's content column holds "" for a record without content, and
  // the export gives that back.
  if (!record.contains("content")) record["content"] = "";
  Json& vector = record["content_embedding"];
  if (vector.is_array() && !vector.empty()) {
    // Kept as 32-bit floats, read back at double precision.
    for (auto& item : vector) {
      if (item.is_boolean())
        item = item.get<bool>() ? 1.0 : 0.0;
      else if (item.is_number())
        item = static_cast<double>(static_cast<float>(item.get<double>()));
    }
  } else if (vector.is_array()) {
    vector = nullptr;  // an empty vector is kept as none
  }
  return storage::node_export_record(std::move(record));
}

std::optional<std::string> _written_back_fault(const Json& record, const ReadLimits& limits, bool edge) {
  // A record whose write-back cannot come near a cap passes on its bound,
  // the parse of its text counted as node_export_fault counts it.
  const std::uint64_t line =
      base::dumps_most_bytes(record, storage::EXPORT_ENSURES_ASCII) + WRITTEN_BACK_MEMBERS_MOST_BYTES;
  const auto content = record.find("content");
  const std::uint64_t text =
      content != record.end() && content->is_string()
          ? base::json_escaped_bytes(content->get_ref<const std::string&>(), storage::EXPORT_ENSURES_ASCII)
          : 0;
  const std::uint64_t parse = base::LOADS_BOUNDED_MOST_PER_BYTE * (line - text) + base::heap_block_bytes(text + 1);
  if (line <= limits.max_line_bytes && parse <= storage::later_line_parse_bytes(limits, 0)) return std::nullopt;
  Json back;
  const base::ReleasedIfThrown released(back);
  if (edge) {
    // Written back as stored: its numbers in their shortest forms.
    back = record;
    back["record"] = "edge";
  } else {
    back = _written_back_record(record);
  }
  auto fault = ExportCaps(limits).line_fault(back, storage::export_dumps(back));
  base::release(back);
  return fault;
}

void _refuse_written_back_past_caps(const Json& record, const Json& kind, std::size_t line_number,
                                    const ReadLimits& limits) {
  const bool edge = base::is_text(kind, "edge");
  if (!edge && !base::is_text(kind, "node")) return;
  if (auto fault = _written_back_fault(record, limits, edge))
    throw ExportFileError("import file line " + std::to_string(line_number) + ": as the export writes it back, " +
                          *fault + "; nothing was imported");
}

bool _line_written_back_within_caps(std::uint64_t line_bytes, const ReadLimits& limits) {
  // Read and written again, no text takes more than it did (a character
  // written as UTF-8 as it stands was read so or from an escape that is no
  // shorter; a byte that is no UTF-8 is refused by the parse), nor does a
  // literal, a bracket or a separator; an empty vector, written back as
  // null, takes twice its bytes, and a number of one byte or more at most
  // NUMBER_MOST_BYTES. With the members the write-back may add, that bounds
  // the line written back, and its parse takes at most the bound per byte
  // of it.
  const std::uint64_t written_back = base::NUMBER_MOST_BYTES * line_bytes + WRITTEN_BACK_MEMBERS_MOST_BYTES;
  return written_back <= limits.max_line_bytes &&
         base::LOADS_BOUNDED_MOST_PER_BYTE * written_back <= storage::later_line_parse_bytes(limits, 0);
}

void _iter_node_records(Connection& con, const storage::StorageEncryptionManager* enc, bool include_embeddings,
                        SkippedRows& skipped, const RecordFn& emit) {
  auto stmt = con.prepare_once(node_rows_sql(con));
  IdentityRows identities(con);
  while (stmt.step()) {
    platform::check_interrupt();
    StoredRow row = read_node_row(stmt, include_embeddings);
    row.identities = identities.take(row.id);
    if (auto record = node_record(row, enc, include_embeddings, skipped)) emit(std::move(*record));
  }
}

void _iter_edge_records(Connection& con, const storage::StorageEncryptionManager* enc, SkippedRows& skipped,
                        const RecordFn& emit) {
  auto stmt = con.prepare_once(edge_rows_sql(con));
  while (stmt.step()) {
    platform::check_interrupt();
    if (auto record = edge_record(read_edge_row(stmt), enc, skipped)) emit(std::move(*record));
  }
}

bool _has_tombstones_table(Connection& con) {
  return con.query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'tombstones'").has_value();
}

// A node the store holds beside its tombstone is one whose forget a kill cut
// short (the engine's next start finishes it): it goes out as its tombstone
// alone, and its edges not at all, so that the file restores. The tests are
// made row by row (NOT EXISTS): a list that a damaged row filled with a NULL
// would answer NOT IN with NULL for every row, and so leave every one out.
std::string _exported_node_rows(Connection& con, std::string_view columns) {
  std::string sql = "SELECT " + std::string(columns) + " FROM nodes";
  if (_has_tombstones_table(con))
    sql += " WHERE NOT EXISTS (SELECT 1 FROM tombstones AS t WHERE t.node_id = nodes.id)";
  return sql;
}

std::string _exported_edge_rows(Connection& con, std::string_view columns) {
  std::string sql = "SELECT " + std::string(columns) + " FROM edges";
  if (_has_tombstones_table(con)) {
    const auto cut_short = [](const char* end) {
      return "NOT EXISTS (SELECT 1 FROM tombstones AS t JOIN nodes AS n ON n.id = t.node_id WHERE t.node_id = edges." +
             std::string(end) + ")";
    };
    sql += " WHERE " + cut_short("source_node") + " AND " + cut_short("target_node");
  }
  return sql;
}

// A tombstone row without a node id (a damaged store: the column allows it)
// names no memory, and a file holding it would not import: it is left out.
std::string _exported_tombstone_rows(std::string_view columns) {
  return "SELECT " + std::string(columns) + " FROM tombstones WHERE node_id IS NOT NULL";
}

namespace {

// `visit(stmt, with_switch_records)` at each tombstone row an export writes,
// in node id order: its node id, its time and, with `with_switch_records`,
// the switch records an earlier version kept on it.
template <typename Visit>
void visit_tombstone_rows(Connection& con, Visit&& visit) {
  if (!_has_tombstones_table(con)) return;
  const bool with_switch_records = storage::tombstones_keep_switch_records(con);
  if (const auto unnamed = con.query_one("SELECT count(*) FROM tombstones WHERE node_id IS NULL");
      unnamed && std::get<std::int64_t>((*unnamed)[0]) > 0)
    base::get_logger("orvel.transfer")
        ->warn("{} tombstone row(s) of the store name no memory and are left out: the store is damaged ({} names "
               "them)",
               std::get<std::int64_t>((*unnamed)[0]), storage::STORE_HEALTH_PROGRAM);
  auto stmt = con.prepare_once(
      _exported_tombstone_rows(with_switch_records
                                   ? "node_id, forgotten_at, " + std::string(storage::TOMBSTONE_SWITCH_RECORDS_COLUMN)
                                   : std::string("node_id, forgotten_at")) +
      " ORDER BY node_id");
  while (stmt.step()) {
    platform::check_interrupt();
    visit(stmt, with_switch_records);
  }
}

}  // namespace

void _iter_tombstone_records(Connection& con, const storage::StorageEncryptionManager* enc, const RecordFn& emit) {
  std::optional<IdentityRows> identities;
  visit_tombstone_rows(con, [&](const storage::sqlite::Statement& stmt, bool with_switch_records) {
    if (!identities) identities.emplace(con);
    const auto id = value_text(stmt.column_value(0));
    emit(tombstone_record(stmt, with_switch_records, id ? identities->take(*id) : std::vector<Value>{}, enc));
  });
}

// ---------------------------------------------------------------------------
// Record lines formatted on several threads

namespace {

// Rows close a batch at this much stored data or this many rows: coarse
// enough that handing batches around costs nothing next to formatting them.
constexpr std::size_t LINE_BATCH_BYTES = std::size_t{64} << 10;
constexpr std::size_t LINE_BATCH_ROWS = 512;
// Batches in flight per thread: work queued for every thread while the
// caller hands out the oldest.
constexpr std::size_t LINE_BATCHES_PER_THREAD = 4;
constexpr std::size_t LINE_PIECE_BYTES = std::size_t{1} << 20;

using Take = std::function<void(std::string_view)>;

// The line of `record`, a memory's (`at` node) or a deletion record's
// (tombstone) read without its identity rows, whose identity list holds
// what the record lists itself and then the identity rows of `id`, each
// once, in that order: the line today's whole rendering gives, written as
// the rows are read, so that only a piece of it is held at once. The record
// is rendered with a list that holds one mark, and split there; the rows
// are read and opened a piece at a time, and whether an identity came
// before is asked of a scratch table of digests. The caps are applied as
// it goes: the rest of the line, each identity, and at its end what its
// parse takes (where only the parse of it whole can tell, the line is made
// again whole for that check alone). A memory's line keeps its list,
// empty too; a deletion record's has none when it ends empty.
void write_streamed_line(Json& record, IdentityListAt at, const std::string& id, IdentityRows& rows,
                         const storage::StorageEncryptionManager* enc, ExportCaps* caps, const Take& take) {
  const bool node = at == IdentityListAt::node;
  Json* holder = &record;
  if (node) {
    Json& provenance = record["provenance"];
    if (!provenance.is_object()) provenance = Json::object();
    holder = &provenance;
  }
  std::vector<std::string> own;
  if (const auto it = holder->find("switch_records"); it != holder->end()) {
    if (it->is_array())
      for (const auto& item : *it)
        if (item.is_string()) own.push_back(item.get<std::string>());
    holder->erase(it);
  }
  // Written whole, as a line of few identities is.
  const auto whole_line = [&](std::vector<std::string> list) {
    add_identities_all(list, rows.take(id), enc, id);
    if (node || !list.empty()) (*holder)["switch_records"] = identity_list(std::move(list));
    std::string line = _dumps(record);
    if (caps != nullptr) caps->check_line(record, line);
    return line;
  };
  const std::string mark = "orvel-identities-" + base::uuid4();
  (*holder)["switch_records"] = Json::array({mark});
  const std::string marked = _dumps(record);
  const std::string key_open = "\"switch_records\":[";
  const std::string needle = key_open + "\"" + mark + "\"]";
  const std::size_t found = marked.find(needle);
  if (found == std::string::npos || marked.find(needle, found + 1) != std::string::npos) {
    holder->erase("switch_records");
    std::string line = whole_line(std::move(own)) + "\n";
    if (caps != nullptr) caps->count(line);
    take(line);
    return;
  }
  const std::string prefix = marked.substr(0, found + key_open.size());
  const std::string suffix = marked.substr(found + needle.size() - 1);
  const std::string rest = prefix + suffix;
  if (caps != nullptr) caps->check_rest(record, rest);

  SeenTexts seen(own.size() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, rows.count(id))));
  std::string out;
  std::uint64_t list_bytes = 0;
  std::uint64_t list_parse = 0;
  std::uint64_t items = 0;
  const auto hand_out = [&] {
    if (out.empty()) return;
    if (caps != nullptr) caps->count(out);
    take(out);
    out.clear();
  };
  const auto add = [&](std::string&& identity) {
    if (!seen.insert(identity)) return;
    out += items == 0 ? prefix : std::string(1, ',');
    const std::size_t before = out.size();
    base::write_json_string(out, identity, /*ensure_ascii=*/false);
    const std::uint64_t item = out.size() - before;
    if (caps != nullptr) caps->check_identity(record, item);
    list_bytes += item + (items == 0 ? 0 : 1);
    // As a parse counts it: the string, and its text past the in-place
    // buffer (its bytes between the quotes, escapes and all).
    const std::uint64_t text = item - 2;
    list_parse += base::heap_block_bytes(sizeof(std::string)) + (text > 15 ? base::heap_block_bytes(text + 1) : 0);
    ++items;
    if (out.size() >= LINE_PIECE_BYTES) {
      platform::check_interrupt();
      hand_out();
    }
  };
  const std::vector<std::string> listed = own;
  for (auto& identity : own) add(std::move(identity));
  std::vector<std::string>().swap(own);
  warn_unread(rows.open_each(id, enc, add), id);
  if (items == 0) {
    if (!node) {
      holder->erase("switch_records");
      std::string line = _dumps(record);
      if (caps != nullptr) caps->check_line(record, line);
      line += '\n';
      if (caps != nullptr) caps->count(line);
      take(line);
      return;
    }
    out += prefix;
  }
  out += suffix;
  if (items != 0) {
    // The list's slot array, grown by doubling: at its largest, and the
    // one before it while it grows.
    std::uint64_t slots = 1;
    while (slots < items) slots *= 2;
    list_parse += base::heap_block_bytes(slots * sizeof(Json));
    if (slots > 1) list_parse += base::heap_block_bytes(slots / 2 * sizeof(Json));
  }
  if (caps != nullptr && !caps->check_streamed(record, rest, prefix.size() + list_bytes + suffix.size(), list_parse)) {
    holder->erase("switch_records");
    whole_line(listed);
  }
  out += '\n';
  hand_out();
}

// Node and edge rows turned into export lines on worker threads and handed
// out in the order they were read, with their counts and skipped rows. A
// thread the system refuses leaves its batches to those that started, or to
// the caller when none did; what a thread throws is the export's error, met
// by the caller where it waits for that thread's work.
class LineFormatter {
 public:
  using Take = std::function<void(std::string_view)>;

  LineFormatter(const storage::StorageEncryptionManager* enc, bool include_embeddings, unsigned threads,
                ExportResult& result, const Take& take, ExportCaps* caps)
      : enc_(enc),
        include_embeddings_(include_embeddings),
        caps_(caps),
        result_(result),
        take_(take) {
    try {
      platform::start_threads(workers_, threads, [this](std::size_t) { run(); }, "the export's formatting");
    } catch (...) {
      stop();
      throw;
    }
    max_in_flight_ = std::max<std::size_t>(1, workers_.size() * LINE_BATCHES_PER_THREAD);
  }
  ~LineFormatter() { stop(); }
  LineFormatter(const LineFormatter&) = delete;
  LineFormatter& operator=(const LineFormatter&) = delete;

  void add(StoredRow&& row, bool edges) {
    if (current_ && current_->edges != edges) submit();
    if (!current_) {
      current_ = std::make_unique<Batch>();
      current_->edges = edges;
    }
    current_->input_bytes += row.data.size() + row.embedding.size();
    current_->rows.push_back(std::move(row));
    if (current_->input_bytes >= LINE_BATCH_BYTES || current_->rows.size() >= LINE_BATCH_ROWS) submit();
  }

  // Hands out everything added so far.
  void finish() {
    submit();
    while (!in_order_.empty()) hand_out_oldest();
  }

 private:
  struct Batch {
    bool edges = false;
    std::vector<StoredRow> rows;
    std::size_t input_bytes = 0;
    std::string text;
    SkippedRows skipped;
    std::int64_t records = 0;
    std::exception_ptr error;
    bool done = false;  // mutex_
  };

  // Stops at the first row that fails, keeping the lines before it.
  void format(Batch& batch) const {
    try {
      for (StoredRow& row : batch.rows) {
        auto record = batch.edges ? edge_record(row, enc_, batch.skipped)
                                  : node_record(row, enc_, include_embeddings_, batch.skipped);
        if (!record) continue;
        // Goes without taking memory, however its writing ends.
        const base::ReleasedIfThrown released(*record);
        const std::size_t start = batch.text.size();
        batch.text += _dumps(*record);
        if (caps_ != nullptr) caps_->check_line(*record, std::string_view(batch.text).substr(start));
        batch.text += '\n';
        ++batch.records;
        base::release(*record);
      }
    } catch (...) {
      batch.error = std::current_exception();
    }
    std::vector<StoredRow>().swap(batch.rows);
  }

  void submit() {
    if (!current_) return;
    Batch* batch = current_.get();
    in_order_.push_back(std::move(current_));
    if (workers_.empty()) {
      format(*batch);
      batch->done = true;
    } else {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(batch);
      }
      work_ready_.notify_one();
    }
    while (in_order_.size() > max_in_flight_) hand_out_oldest();
  }

  void hand_out_oldest() {
    if (!workers_.empty()) {
      const Batch* oldest = in_order_.front().get();
      std::unique_lock lock(mutex_);
      work_done_.wait(lock, [&] { return oldest->done || worker_error_; });
      // A thread that failed leaves its work unfinished, perhaps this batch;
      // the batch stays where it is, freed once every thread is joined.
      if (!oldest->done) std::rethrow_exception(worker_error_);
    }
    const std::unique_ptr<Batch> batch = std::move(in_order_.front());
    in_order_.pop_front();
    // The lines before a failed one are counted (and handed out) first.
    if (caps_ != nullptr) caps_->count(batch->text);
    for (std::size_t at = 0; at < batch->text.size(); at += LINE_PIECE_BYTES)
      take_(std::string_view(batch->text).substr(at, LINE_PIECE_BYTES));
    (batch->edges ? result_.edge_count : result_.node_count) += batch->records;
    result_.skipped.insert(result_.skipped.end(), std::make_move_iterator(batch->skipped.begin()),
                           std::make_move_iterator(batch->skipped.end()));
    if (batch->error) std::rethrow_exception(batch->error);
  }

  // A thread's body: whatever it throws goes to the caller.
  void run() noexcept {
    try {
      platform::set_current_thread_name("orvel-export");
      work();
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        if (!worker_error_) worker_error_ = std::current_exception();
      }
      work_done_.notify_all();
    }
  }

  void work() {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch = queue_.front();
        queue_.pop_front();
      }
      format(*batch);
      {
        std::lock_guard lock(mutex_);
        batch->done = true;
      }
      work_done_.notify_all();
    }
  }

  // Batches not handed out are dropped; a worker finishes the one it holds.
  void stop() noexcept {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    work_ready_.notify_all();
    // A body hands what it throws to the caller itself.
    for (auto& t : workers_) t.join_caught();
    workers_.clear();
  }

  const storage::StorageEncryptionManager* enc_;
  const bool include_embeddings_;
  ExportCaps* const caps_;
  std::size_t max_in_flight_ = 1;
  ExportResult& result_;
  const Take& take_;
  std::unique_ptr<Batch> current_;
  std::deque<std::unique_ptr<Batch>> in_order_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<Batch*> queue_;
  bool stopping_ = false;
  std::exception_ptr worker_error_;  // mutex_
  std::vector<platform::Thread> workers_;
};

}  // namespace

void _write_record_lines(Connection& con, const storage::StorageEncryptionManager* enc, bool include_embeddings,
                         unsigned threads, ExportResult& result, const std::function<void(std::string_view)>& take,
                         ExportCaps* caps) {
  {
    LineFormatter lines(enc, include_embeddings, threads, result, take, caps);
    {
      auto stmt = con.prepare_once(node_rows_sql(con));
      IdentityRows identities(con);
      while (stmt.step()) {
        platform::check_interrupt();
        StoredRow row = read_node_row(stmt, include_embeddings);
        row.identities = identities.take_held(row.id, row.streamed);
        if (!row.streamed) {
          lines.add(std::move(row), /*edges=*/false);
          continue;
        }
        // The lines before it go out first.
        lines.finish();
        auto record = node_record(row, enc, include_embeddings, result.skipped);
        if (!record) continue;
        const base::ReleasedIfThrown released(*record);
        write_streamed_line(*record, IdentityListAt::node, row.id, identities, enc, caps, take);
        ++result.node_count;
      }
    }
    {
      auto stmt = con.prepare_once(edge_rows_sql(con));
      while (stmt.step()) {
        platform::check_interrupt();
        lines.add(read_edge_row(stmt), /*edges=*/true);
      }
    }
    lines.finish();
  }
  std::string tail;
  const auto hand_out = [&] {
    if (caps != nullptr) caps->count(tail);
    take(tail);
    tail.clear();
  };
  std::optional<IdentityRows> identities;
  visit_tombstone_rows(con, [&](const storage::sqlite::Statement& stmt, bool with_switch_records) {
    if (!identities) identities.emplace(con);
    const auto id = value_text(stmt.column_value(0));
    bool streamed = false;
    std::vector<Value> rows = id ? identities->take_held(*id, streamed) : std::vector<Value>{};
    Json record = tombstone_record(stmt, with_switch_records, std::move(rows), enc);
    const base::ReleasedIfThrown released(record);
    ++result.tombstone_count;
    if (streamed) {
      if (!tail.empty()) hand_out();
      write_streamed_line(record, IdentityListAt::tombstone, *id, *identities, enc, caps, take);
      return;
    }
    const std::size_t start = tail.size();
    tail += _dumps(record);
    if (caps != nullptr) caps->check_line(record, std::string_view(tail).substr(start));
    tail += '\n';
    if (tail.size() >= LINE_PIECE_BYTES) hand_out();
  });
  if (!tail.empty()) hand_out();
}

}  // namespace orvel::transfer
