// SQLiteBackend: the node row codec and the single-node operations and queries.
#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/core/record_errors.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

// Turns memory nodes into rows of the nodes table and back, and serves the loads, saves, deletes
// and searches built on that. A save goes through _writable_node_row and _node_row to
// _node_column_values, which fills the values in the order the upsert binds them. The stored
// record leaves out the vector and the content, which have columns of their own, so a full load
// has to put both back in _node_from_row. Loads copy the columns out under _db_lock and parse them
// after its release, which keeps JSON work from holding up other users of the connection.
const base::Logger& sqlite_nodes_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

sqlite::Value text_or_null(const std::optional<std::string>& s) {
  return s ? sqlite::Value(*s) : sqlite::Value();
}

// The three stored values a node is rebuilt from, copied out of a row so the
// rebuild can run after the lock is released.
struct StoredNode {
  // Filled only when the query selects the id; rebuild_node does not need it, since the record
  // carries its own.
  std::string id;
  // nullopt stands for a NULL column and is kept apart from empty text.
  std::optional<std::string> data;
  // Empty for a NULL column as well as for a blob of no bytes.
  Bytes embedding;
  // nullopt leaves whatever content the record itself holds in place.
  std::optional<std::string> content;
};

// The column numbers count from 0 in the order of the caller's SELECT: for "id, data, embedding,
// content" load_nodes_batch passes 1, 2, 3 and 0. The values are copied because SQLite's column
// pointers last only until the statement is stepped, reset or finalized. An id_col of -1 means the
// query has no id column.
StoredNode read_stored(const sqlite::Statement& st, int data_col, int embedding_col,
                       int content_col, int id_col = -1) {
  StoredNode out;
  if (id_col >= 0) out.id = std::string(st.column_text(id_col));
  if (!st.column_is_null(data_col)) out.data = std::string(st.column_text(data_col));
  if (!st.column_is_null(embedding_col)) {
    auto b = st.column_blob(embedding_col);
    out.embedding.assign(b.begin(), b.end());
  }
  if (!st.column_is_null(content_col)) out.content = std::string(st.column_text(content_col));
  return out;
}

// A row read whole must carry its record; a NULL there is a damaged store.
NodePtr rebuild_node(SQLiteBackend& backend, const StoredNode& row) {
  if (!row.data) throw base::TypeError("stored node record is NULL");
  std::optional<std::string_view> content;
  if (row.content) content = *row.content;
  return backend._node_from_row(*row.data, row.embedding, content);
}

// One row that cannot be rebuilt throws and the whole list is lost, unlike in load_nodes_batch,
// which skips unreadable rows.
std::vector<NodePtr> rebuild_nodes(SQLiteBackend& backend, const std::vector<StoredNode>& rows) {
  std::vector<NodePtr> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(rebuild_node(backend, row));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Row codec

base::Json& SQLiteBackend::_strip_embedding(base::Json& data) {
  // Erasing by key throws on JSON that is not an object, so other kinds pass through unchanged.
  // The edit is made in place, and the reference returned is the caller's own value.
  if (data.is_object()) data.erase("content_embedding");
  return data;
}

base::Json& SQLiteBackend::_strip_content(base::Json& data) {
  if (data.is_object()) data.erase("content");
  return data;
}

int SQLiteBackend::_has_any_spec(const core::MemoryNode& node) {
  // `spec`, or any field the node's own class names as holding spec data.
  return node.has_spec_data() ? 1 : 0;
}

std::optional<Bytes> SQLiteBackend::_pack_embedding(
    const std::optional<std::vector<float>>& embedding, std::string_view node_id) {
  return pack_embedding(embedding, _embedding_enc(), node_id);
}

std::optional<std::vector<float>> SQLiteBackend::_unpack_embedding(
    std::span<const std::uint8_t> blob, std::string_view node_id) {
  return unpack_embedding(blob, _embedding_enc(), node_id);
}

// Each index is a parameter place in _NODE_UPSERT_SQL, and _raw_node_columns fills the same array
// for imports, so a change of order has to be made in all three. The record text comes from the
// caller and is stored as given.
SQLiteBackend::NodeRowValues SQLiteBackend::_node_column_values(const core::MemoryNode& node,
                                                                std::string data_json) {
  NodeRowValues v;
  v[0] = node.id;
  v[1] = node.content;
  v[2] = std::string(core::value_text(node.memory_kind));
  v[3] = std::string(core::value_text(node.epistemic.classification));
  v[4] = std::string(core::value_text(node.state));
  v[5] = base::format_iso(node.temporal.created_at);
  v[6] = std::move(data_json);
  v[7] = node.accessibility;
  v[8] = node.salience.score;
  v[9] = text_or_null(node.cluster_id);
  v[10] = std::int64_t{node.is_gateway ? 1 : 0};
  v[11] = base::format_iso(node.temporal.last_accessed);
  v[12] = node.temporal.access_count;
  v[13] = text_or_null(node.superseded_by);
  v[14] = text_or_null(node.supersedes);
  v[15] = std::int64_t{node.significant ? 1 : 0};
  v[16] = node.decay_resistance;
  // Stored as 0 or 1; list_spec_node_ids selects on has_spec = 1.
  v[17] = std::int64_t{_has_any_spec(node)};
  v[18] = text_or_null(node.sensitivity);
  // Without a packed vector the value keeps its default and the column becomes NULL, which
  // read_stored turns back into an empty blob.
  if (auto packed = _pack_embedding(node.content_embedding, node.id))
    v[19] = std::move(*packed);
  // A node not yet consolidated keeps NULL here.
  if (node.temporal.consolidated_at) v[20] = base::format_iso(*node.temporal.consolidated_at);
  return v;
}

SQLiteBackend::NodeRowValues SQLiteBackend::_node_row(const core::MemoryNode& node) {
  // The vector and the content have columns of their own (record_text.hpp).
  return _node_column_values(node, node.record_text(false));
}

SQLiteBackend::NodeRowValues SQLiteBackend::_writable_node_row(const core::MemoryNode& node) {
  // Checked here, not in the hook, so that a backend replacing the hook
  // cannot write the placeholder either.
  _refuse_sealed_placeholder(node);
  return _node_row(node);
}

// A null node passes through, and a blob that unpacks to nothing leaves the embedding as from_dict
// set it.
NodePtr SQLiteBackend::_reattach_embedding(NodePtr node, std::span<const std::uint8_t> blob) {
  if (!node) return node;
  if (auto v = _unpack_embedding(blob, node->id)) node->content_embedding = std::move(*v);
  return node;
}

NodePtr SQLiteBackend::_node_from_row(std::string_view data_json,
                                      std::span<const std::uint8_t> embedding_blob,
                                      const std::optional<std::string_view>& content) {
  base::Json data = base::loads(data_json);
  // The column wins over a content field in the record. Records written by _node_row have no such
  // field, so without this step their nodes would come back without their content.
  if (content) {
    // Indexing by key would turn a JSON null into an object and raise the JSON library's own error
    // for other kinds. The check raises TypeError instead, which load_nodes_batch handles as an
    // unreadable row.
    if (!data.is_object())
      throw base::TypeError(std::string("stored node record is not an object but ") +
                            base::py_type_name(data));
    data["content"] = std::string(*content);
  }
  return _reattach_embedding(core::get_node_class()->from_dict(data, clock()), embedding_blob);
}

// ---------------------------------------------------------------------------
// Operations

bool SQLiteBackend::save_node(const NodePtr& node) {
  if (_incident_write_locked.load()) return false;
  // Stands outside the try so that its PermanentPersistError reaches the caller; inside, it would
  // be turned into a plain false.
  _guard_plaintext_record_write("node");
  if (!node) return false;
  if (!node->_materialized) return true;  // a stub has nothing new to write
  try {
    _statement_write([&](sqlite::Connection& c) {
      // Built inside the try, so a refused placeholder or a vector that fails to pack also ends as
      // false with a debug line, and nothing is bound.
      NodeRowValues row = _writable_node_row(*node);
      sqlite::Statement st = c.prepare(_NODE_UPSERT_SQL);
      st.bind_all(row, true);
      st.run();
      _update_last_modified(c);  // in a write group: stamped at its commit
    });
    return true;
  } catch (const std::exception& e) {
    sqlite_nodes_logger()->debug("save_node failed for {}: {}", base::short_id(node->id), sqlite::cause_text(e));
    return false;
  }
}

// nullptr means only that no row has this id; a row that is there but cannot be rebuilt throws.
NodePtr SQLiteBackend::load_node(const std::string& node_id) {
  std::optional<StoredNode> stored;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st = conn().prepare("SELECT data, embedding, content FROM nodes WHERE id = ?");
    st.bind_text(1, node_id);
    if (st.step()) stored = read_stored(st, 0, 1, 2);
  }
  if (!stored) return nullptr;
  return rebuild_node(*this, *stored);
}

// Gives the record as stored, without putting back the vector or the content from their columns. A
// missing row, a value that is not text, empty text and text that is not JSON all give nullopt.
std::optional<base::Json> SQLiteBackend::load_node_raw_dict(const std::string& node_id) {
  std::optional<std::string> data;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st = conn().prepare("SELECT data FROM nodes WHERE id = ?");
    st.bind_text(1, node_id);
    // The type is checked first because SQLite's text accessor would convert a number or a blob
    // instead of reporting it.
    if (st.step() && st.column_type(0) == 3 /* SQLITE_TEXT */) data = std::string(st.column_text(0));
  }
  if (!data || data->empty()) return std::nullopt;
  try {
    return base::loads(*data);
  } catch (const base::ValueError& e) {
    sqlite_nodes_logger()->debug("stored record of node {} is not JSON: {}", base::short_id(node_id), e.what());
    return std::nullopt;
  }
}

namespace {

// The ids asked for, in their order, but for empty ones.
std::vector<std::string> non_empty_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (!id.empty()) out.push_back(id);
  return out;
}

}  // namespace

// The result follows the order of the ids asked for but leaves out those missing or unreadable, so
// callers have to match entries by id and not by position.
core::NodeBatch SQLiteBackend::load_nodes_batch(const std::vector<std::string>& node_ids) {
  const std::vector<std::string> wanted = non_empty_ids(node_ids);
  if (wanted.empty()) return {};

  std::vector<StoredNode> rows;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::select_where_id_in(conn(), "SELECT id, data, embedding, content FROM nodes", wanted, ID_CHUNK_SIZE,
                               [&](sqlite::Statement& st) { rows.push_back(read_stored(st, 1, 2, 3, 0)); });
  }

  // Rows need not arrive in the order asked for, so they are gathered by id first and put in order
  // afterwards.
  std::unordered_map<std::string, NodePtr> found;
  for (auto& row : rows) {
    if (found.contains(row.id)) continue;
    // Here a NULL record costs only its own row, where rebuild_node would throw.
    if (!row.data || row.data->empty()) {
      sqlite_nodes_logger()->warn("Skipping node {}: empty JSON data", row.id);
      continue;
    }
    try {
      std::optional<std::string_view> content;
      if (row.content) content = *row.content;
      found.emplace(row.id, _node_from_row(*row.data, row.embedding, content));
    } catch (const core::ValidationError&) {
      // Handlers are tried in order, so this one has to stay ahead of those that skip the row.
      throw;  // a record that parses but does not validate is not skipped
    } catch (const base::ValueError& e) {  // not JSON
      sqlite_nodes_logger()->debug("Skipping unreadable node {}: {}", row.id, e.what());
    } catch (const base::TypeError& e) {
      sqlite_nodes_logger()->debug("Skipping unreadable node {}: {}", row.id, e.what());
    } catch (const base::KeyError& e) {
      sqlite_nodes_logger()->debug("Skipping unreadable node {}: {}", row.id, e.what());
    }
  }

  core::NodeBatch out;
  out.reserve(found.size());
  // Asked for b, a, b with both stored, this gives b, a: the second b finds the pointer already
  // cleared.
  for (const auto& id : wanted) {
    auto it = found.find(id);
    if (it == found.end() || !it->second) continue;
    out.emplace_back(id, std::move(it->second));
    it->second = nullptr;  // an id given twice yields one entry
  }
  return out;
}

// Reads text without building nodes, and does not select the embedding. A row whose record is
// empty or not JSON still gives an entry, with its id and any content from the column, where
// load_nodes_batch would drop it.
std::vector<core::StoredNodeText> SQLiteBackend::load_node_texts(const std::vector<std::string>& node_ids) {
  const std::vector<std::string> wanted = non_empty_ids(node_ids);
  if (wanted.empty()) return {};

  std::vector<StoredNode> rows;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::select_where_id_in(conn(), "SELECT id, data, content FROM nodes", wanted, ID_CHUNK_SIZE,
                               [&](sqlite::Statement& st) {
      StoredNode row;
      row.id = std::string(st.column_text(0));
      if (!st.column_is_null(1)) row.data = std::string(st.column_text(1));
      if (!st.column_is_null(2)) row.content = std::string(st.column_text(2));
      rows.push_back(std::move(row));
    });
  }

  std::unordered_map<std::string, core::StoredNodeText> found;
  for (auto& row : rows) {
    if (found.contains(row.id)) continue;
    core::StoredNodeText text{row.id, std::nullopt, std::nullopt};
    if (row.data && !row.data->empty()) {
      try {
        text = core::node_text_of_record(row.id, base::loads(*row.data));
      } catch (const base::ValueError& e) {  // not JSON
        sqlite_nodes_logger()->debug("stored record of node {} is not JSON: {}", base::short_id(row.id), e.what());
      }
    }
    // Has to follow the parse, which replaces the whole entry; the column's content then wins over
    // the record's.
    if (row.content) text.content = std::move(row.content);
    found.emplace(row.id, std::move(text));
  }
  std::vector<core::StoredNodeText> out;
  out.reserve(found.size());
  for (const auto& id : wanted) {
    auto it = found.find(id);
    if (it == found.end()) continue;
    out.push_back(std::move(it->second));
    found.erase(it);  // an id given twice yields one entry
  }
  return out;
}

// Meant to run inside the caller's transaction. Edges go before their node, so none is left naming
// a missing node while foreign-key checks are on. The result tells of the node's row alone: an
// unknown id gives false even if edges were removed.
bool SQLiteBackend::_delete_node_rows(sqlite::Connection& c, const std::string& node_id) {
  c.execute("DELETE FROM edges WHERE source_node = ? OR target_node = ?", {node_id, node_id});
  return c.execute("DELETE FROM nodes WHERE id = ?", {node_id}) > 0;
}

bool SQLiteBackend::delete_node(const std::string& node_id, std::source_location) {
  try {
    // The edges, the node, its switch identities and the modification stamp change in one
    // transaction, so a failure part way does not leave some of them behind. False means that no
    // such node was stored.
    return _transaction([&](sqlite::Connection& c) {
      const bool deleted = _delete_node_rows(c, node_id);
      // A node deleted without a tombstone leaves nothing behind; with one
      // (a forget), its switch identities are the tombstone's.
      if (deleted && (!_tombstones_table_exists() ||
                      !c.query_one("SELECT 1 FROM tombstones WHERE node_id = ?", {node_id})))
        delete_switch_identities_of(c, node_id);
      // A delete that found no node leaves the stamp alone.
      if (deleted) _update_last_modified(c);
      return deleted;
    });
  } catch (const std::exception& e) {
    // A failed delete is not "no such node": the caller must keep the node.
    sqlite_nodes_logger()->warn("delete_node failed for {}: {}", base::short_id(node_id), sqlite::cause_text(e));
    throw;
  }
}

// Looks for the row without parsing it, so true does not promise that load_node can rebuild the
// node.
bool SQLiteBackend::node_exists(const std::string& node_id) {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare("SELECT 1 FROM nodes WHERE id = ?");
  st.bind_text(1, node_id);
  return st.step();
}

// Copies of the whole table are held in memory before the first node is rebuilt. The query sets no
// order, so callers cannot rely on one.
std::vector<NodePtr> SQLiteBackend::load_all_nodes() {
  std::vector<StoredNode> rows;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st = conn().prepare("SELECT data, embedding, content FROM nodes");
    while (st.step()) rows.push_back(read_stored(st, 0, 1, 2));
  }
  return rebuild_nodes(*this, rows);
}

std::int64_t SQLiteBackend::count_nodes() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare("SELECT COUNT(*) FROM nodes");
  return st.step() ? st.column_int(0) : 0;
}

std::vector<std::string> SQLiteBackend::get_recent_node_ids(std::int64_t limit) {
  std::vector<std::string> ids;
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare(RECENT_IDS_SQL);
  st.bind_int(1, limit);
  while (st.step()) ids.emplace_back(st.column_text(0));
  return ids;
}

// Only the content column is searched, so a row with NULL there is not found even if its record
// holds content. An empty query becomes "%%" and matches any content that is not NULL. With no
// ORDER BY, which matches fall within the limit is not fixed.
std::vector<NodePtr> SQLiteBackend::search_nodes_by_content(const std::string& query,
                                                            std::int64_t limit) {
  std::vector<StoredNode> rows;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st =
        conn().prepare("SELECT data, embedding, content FROM nodes WHERE content LIKE ? LIMIT ?");
    st.bind_text(1, "%" + query + "%");
    // SQLite takes a negative LIMIT as no limit, and 0 gives no rows.
    st.bind_int(2, limit);
    while (st.step()) rows.push_back(read_stored(st, 0, 1, 2));
  }
  return rebuild_nodes(*this, rows);
}

}  // namespace orvel::storage
