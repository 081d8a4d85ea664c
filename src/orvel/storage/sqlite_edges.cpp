// SQLiteBackend: the edge row and the single-edge operations.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/record_errors.hpp"
#include "orvel/storage/record_text.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

const base::Logger& sqlite_edges_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

// Parsing and model errors are not caught here. Each caller decides what they mean: load_edge and
// load_edges_for_node let them through, while load_all_edges skips some of them.
EdgePtr edge_from_data(std::string_view data, const base::Clock& clock) {
  return core::MemoryEdge::from_dict(base::loads(data), clock);
}

}  // namespace

// The array order must match the parameter order that save_edge binds: v[0] goes with parameter 1,
// v[5] with parameter 6. The last value is the whole record as text. The loads below rebuild an
// edge from that text alone, so the other five are copies of fields it already holds.
SQLiteBackend::EdgeRowValues SQLiteBackend::_edge_row(const core::MemoryEdge& edge) {
  EdgeRowValues v;
  v[0] = edge.id;
  v[1] = edge.source_node;
  v[2] = edge.target_node;
  v[3] = std::string(core::value_text(edge.relationship.type));
  v[4] = edge.weight.current;
  v[5] = stored_record_text(edge.to_dict());
  return v;
}

// False covers three cases: writes locked by an incident, a null edge, and a failed transaction.
// The guard runs outside the try block, so whatever it throws reaches the caller and is not turned
// into false.
bool SQLiteBackend::save_edge(const EdgePtr& edge) {
  if (_incident_write_locked.load()) return false;
  _guard_plaintext_record_write("edge");
  if (!edge) return false;
  try {
    _transaction([&](sqlite::Connection& c) {
      // The same six values _edge_row gives; built here, not through the
      // hook, so a sealing backend replaces this operation as well.
      const std::string data = stored_record_text(edge->to_dict());
      sqlite::Statement st = c.prepare(_EDGE_UPSERT_SQL);
      st.bind_text(1, edge->id, true);
      st.bind_text(2, edge->source_node, true);
      st.bind_text(3, edge->target_node, true);
      st.bind_text(4, core::value_text(edge->relationship.type), true);
      st.bind_double(5, edge->weight.current);
      st.bind_text(6, data, true);
      st.run();
      // The stamp is written in the same transaction as the row, so the two are kept or lost
      // together.
      _update_last_modified(c);
    });
    return true;
  } catch (const std::exception& e) {
    sqlite_edges_logger()->debug("save_edge failed for {}: {}", base::short_id(edge->id), sqlite::cause_text(e));
    return false;
  }
}

EdgePtr SQLiteBackend::load_edge(const std::string& edge_id) {
  // The outer optional says whether a row was found, the inner one whether its column held a
  // value. A missing id therefore ends as nullptr, while a row with a NULL record ends as a
  // TypeError.
  std::optional<std::optional<std::string>> data;
  {
    // The lock covers only the query. The text is copied out, so parsing runs after the block has
    // released it.
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st = conn().prepare("SELECT data FROM edges WHERE id = ?");
    st.bind_text(1, edge_id);
    if (st.step()) data = st.column_opt_text(0);
  }
  if (!data) return nullptr;
  if (!*data) throw base::TypeError("stored edge record is NULL");
  return edge_from_data(**data, clock());
}

// False means either that no row had this id or that the delete failed; only the failure leaves a
// debug line.
bool SQLiteBackend::delete_edge(const std::string& edge_id) {
  try {
    return _transaction([&](sqlite::Connection& c) {
      // The affected row count decides the result. An unknown id gives 0, and then the stamp is
      // left alone because nothing changed.
      const bool deleted = c.execute("DELETE FROM edges WHERE id = ?", {edge_id}) > 0;
      if (deleted) _update_last_modified(c);
      return deleted;
    });
  } catch (const std::exception& e) {
    sqlite_edges_logger()->debug("delete_edge failed for {}: {}", base::short_id(edge_id), sqlite::cause_text(e));
    return false;
  }
}

// A database error is not caught here, so false means only that no row matched.
bool SQLiteBackend::edge_exists(const std::string& edge_id) {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare("SELECT 1 FROM edges WHERE id = ?");
  st.bind_text(1, edge_id);
  return st.step();
}

// Rows are collected under the lock and decoded after it. A row whose decoding throws ValueError,
// TypeError or KeyError is logged and dropped, so three rows with one such row give two edges. Any
// other exception ends the whole load.
std::vector<EdgePtr> SQLiteBackend::load_all_edges() {
  std::vector<std::optional<std::string>> rows;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st = conn().prepare("SELECT data FROM edges");
    while (st.step()) rows.push_back(st.column_opt_text(0));
  }
  std::vector<EdgePtr> out;
  out.reserve(rows.size());
  for (const auto& data : rows) {
    // A NULL or empty record is passed over without a log line, unlike in load_edge, where NULL
    // throws.
    if (!data || data->empty()) continue;
    // Handlers are tried in order, so the ValidationError one must stay first. It ends the load
    // even if that type is also one of the types caught below it.
    try {
      out.push_back(edge_from_data(*data, clock()));
    } catch (const core::ValidationError&) {
      throw;  // parses but the edge model refuses it
    } catch (const base::ValueError& e) {
      sqlite_edges_logger()->debug("Skipping unreadable edge: {}", e.what());
    } catch (const base::TypeError& e) {
      sqlite_edges_logger()->debug("Skipping unreadable edge: {}", e.what());
    } catch (const base::KeyError& e) {
      sqlite_edges_logger()->debug("Skipping unreadable edge: {}", e.what());
    }
  }
  return out;
}

// An edge from a node to itself matches both sides of the OR but is still one row, so it comes
// back once.
std::vector<EdgePtr> SQLiteBackend::load_edges_for_node(const std::string& node_id) {
  std::vector<std::optional<std::string>> rows;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st =
        conn().prepare("SELECT data FROM edges WHERE source_node = ? OR target_node = ?");
    st.bind_text(1, node_id);
    st.bind_text(2, node_id);
    while (st.step()) rows.push_back(st.column_opt_text(0));
  }
  std::vector<EdgePtr> out;
  out.reserve(rows.size());
  for (const auto& data : rows) {
    // One bad record fails the whole call here. The caller gets either every edge of the node or
    // an exception, never a shortened list.
    if (!data) throw base::TypeError("stored edge record is NULL");
    out.push_back(edge_from_data(*data, clock()));
  }
  return out;
}

// Counts rows without decoding them, so the number can be higher than the size of what
// load_all_edges returns when that skips records.
std::int64_t SQLiteBackend::count_edges() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare("SELECT COUNT(*) FROM edges");
  return st.step() ? st.column_int(0) : 0;
}

}  // namespace orvel::storage
