#pragma once
// StorageBackend: the one interface through which the memory graph, the
// engine, auto-persist, the command line and the tools reach a store.
//
// Abstract operations (= 0) are implemented by every backend. The others have
// defaults written in terms of the abstract ones; a backend overrides what it
// can do better (the SQLite backends override most of them). Defaults that do
// not say otherwise read nothing, keep nothing and never fail.
//
// Reporting: writes answer true/false or a count. A write that can never
// succeed throws PermanentPersistError instead of answering false. An id that
// no record holds is no error: loads give null, deletes false, batch loads
// leave the id out.
//
// Ownership: nodes and edges pass as std::shared_ptr. A backend may hand out
// and keep the very objects it was given (the JSON backend does); callers that
// change a node after saving it must not assume the store holds a copy.
//
// Lifetime: load_graph_demand_paged() attaches the backend to the graph it
// builds, so the backend must be owned by a std::shared_ptr (the factory
// returns one). Cursors refer to the backend that made them.
//
// Concurrency: the contract takes no lock; each backend guards itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/graph_store.hpp"
#include "orvel/storage/cursor.hpp"
#include "orvel/storage/index_fields.hpp"
#include "orvel/storage/storage_metadata.hpp"

namespace orvel::core {
class MemoryGraph;
class MemoryNode;
class MemoryEdge;
}  // namespace orvel::core

namespace orvel::storage {

using NodePtr = std::shared_ptr<core::MemoryNode>;
using EdgePtr = std::shared_ptr<core::MemoryEdge>;
using core::CounterUpdate;  // (node id, access count, last accessed ISO text)
using core::NodeBatch;      // (id, full node) pairs in first-request order

// A write that can never succeed; retrying it is pointless. Auto-persist
// treats it as final.
class PermanentPersistError : public base::Error {
 public:
  using base::Error::Error;
};

// (node id, forgotten-at ISO-8601 text). Backends store the text unchanged.
// `switch_records`: identities of the records of other memory systems the
// forgotten memory was written from or noted (server::switch_identity_of),
// so that a switch run again does not bring it back; never its text. Empty
// for most. A store that keeps switch identities keeps them with the ones
// it holds for the node already, all of which stay with its tombstone;
// with `replaces_identities`, in their place (a forget that settled every
// identity of the memory into `switch_records`, each once).
struct TombstoneEntry {
  std::string node_id;
  std::string forgotten_at;
  std::vector<std::string> switch_records = {};
  bool replaces_identities = false;

  friend bool operator==(const TombstoneEntry&, const TombstoneEntry&) = default;
};

// What forget_node did: whether a node record was removed (false: no row held
// the id), and whether the store holds the node's tombstone now (false for a
// store that keeps none).
struct ForgetOutcome {
  bool deleted = false;
  bool tombstoned = false;
};

// What an SQLite store's forget_node raises when the node's deletion failed
// and its tombstone stays all the same (the store, closed meanwhile, took
// nothing back): the store holds the node beside its tombstone, a forget cut
// short, which the engine's next start on the store finishes. The text is
// the deletion's failure.
class ForgetCutShort : public base::Error {
 public:
  using base::Error::Error;
};

// One task of the persistent staging queue as staging_drain hands it out.
struct StagingTask {
  std::string task_id;
  std::int64_t priority = 0;
  std::int64_t insertion_order = 0;
  std::string task_json;

  friend bool operator==(const StagingTask&, const StagingTask&) = default;
};

// (node id, accessibility) for a write of a node's accessibility alone.
struct AccessibilityUpdate {
  std::string node_id;
  double accessibility = 0.0;

  friend bool operator==(const AccessibilityUpdate&, const AccessibilityUpdate&) = default;
};

// (node id, the node's content embedding)
using EmbeddingPair = std::pair<std::string, std::vector<float>>;
// (node id, the vector to store, or none to clear the stored one)
using EmbeddingUpdate = std::pair<std::string, std::optional<std::vector<float>>>;

// Id lists longer than this are handed to batch reads in pieces of this size,
// so no single read outgrows the store's limits on bound parameters.
inline constexpr std::size_t ID_CHUNK_SIZE = 500;

// `ids` cut into consecutive pieces of at most `chunk` ids, order kept.
std::vector<std::vector<std::string>> chunk_ids(const std::vector<std::string>& ids,
                                                std::size_t chunk = ID_CHUNK_SIZE);

class StorageBackend : public core::GraphStore,
                       public std::enable_shared_from_this<StorageBackend> {
 public:
  // Boot warm-up of the demand-paged loader (read through the virtual
  // accessors below, which a backend may override).
  static constexpr int _WARMUP_WINDOW_HOURS = 24;    // recent-access window, hours
  static constexpr int _WARMUP_MAX_RECENT = 500;     // recently accessed nodes warmed at most
  static constexpr int _WARMUP_MAX_GOAL_TREE = 200;  // goal-tree dependencies collected at most
  // Rows per page of the paged readers.
  static constexpr std::int64_t DEFAULT_BATCH_SIZE = 2000;

  ~StorageBackend() override;
  StorageBackend(const StorageBackend&) = delete;
  StorageBackend& operator=(const StorageBackend&) = delete;

  // The clock for "now" (time stamps, the warm-up window) and for durations.
  const base::Clock& clock() const { return *clock_; }

  // ---- nodes ------------------------------------------------------------------
  // 1. Writes the node's full record under its id (insert or replace). False
  // when not written; PermanentPersistError for a write that can never succeed.
  virtual bool save_node(const NodePtr& node) = 0;
  // 2. The full node (content and embedding included), or null.
  NodePtr load_node(const std::string& node_id) override = 0;
  // 3. Removes the node and every edge whose source or target it is. True when
  // a node record was removed; false (nothing changed) when none held the id.
  // `caller` is the code location that asked (backends that announce
  // deletions name it); callers leave it to its default.
  virtual bool delete_node(const std::string& node_id,
                           std::source_location caller = std::source_location::current()) = 0;
  // 4.
  bool node_exists(const std::string& node_id) override = 0;
  // 5. load_nodes_batch: inherited from GraphStore. Default: load_node once
  // per id in the order given; an id given twice yields one entry, an id
  // without a record none. An override should read ids in chunk_ids() pieces.

  // ---- counters and the staging queue -------------------------------------------
  // 6. batch_update_counters: inherited; default writes nothing and returns 0.
  // Writes each node's accessibility into its stored row, column and record
  // alike, leaving the rest of the record as stored: the save of a node whose
  // only change is its accessibility and that the caller holds as a stub (it
  // has no full record to write). Returns the ids written, in the order
  // given; an id left out (no row, or a record the backend cannot change in
  // place) needs a whole-record save. A failure of the write is thrown, and
  // none of the call's ids counts as written. Default: writes nothing.
  virtual std::vector<std::string> update_accessibility_bulk(const std::vector<AccessibilityUpdate>& updates);
  // 7. Adds a task (replacing one with the same id). Default: false.
  virtual bool staging_enqueue(const std::string& task_id, std::int64_t priority,
                               std::int64_t insertion_order, const std::string& task_json,
                               const std::string& created_at);
  // 8. Removes and returns at most `max_items` tasks, lowest priority number
  // first, then lowest insertion order. Default: empty.
  virtual std::vector<StagingTask> staging_drain(std::int64_t max_items = 10);
  // 9. Default: 0.
  virtual std::int64_t staging_count();
  // 10. Removes every task; returns how many. Default: 0.
  virtual std::int64_t staging_clear();

  // 11. Every stored node in full (order left to the backend).
  virtual std::vector<NodePtr> load_all_nodes() = 0;
  // 12.
  std::int64_t count_nodes() override = 0;
  // 13. get_recent_node_ids(limit = 1000): inherited; default empty.

  // ---- edges --------------------------------------------------------------------
  // 14. Insert or replace under the edge's id; as save_node.
  virtual bool save_edge(const EdgePtr& edge) = 0;
  // 15.
  virtual EdgePtr load_edge(const std::string& edge_id) = 0;
  // 16. True when an edge record was removed.
  virtual bool delete_edge(const std::string& edge_id) = 0;
  // 17.
  virtual bool edge_exists(const std::string& edge_id) = 0;
  // 18.
  virtual std::vector<EdgePtr> load_all_edges() = 0;
  // 19. Every edge whose source or target is the node.
  std::vector<EdgePtr> load_edges_for_node(const std::string& node_id) override = 0;
  // 20.
  virtual std::int64_t count_edges() = 0;

  // ---- bulk writes and maintenance --------------------------------------------------
  // 21./22. Write many records at once; the number written (records a backend
  // cannot write may be left out).
  virtual std::int64_t save_nodes_bulk(const std::vector<NodePtr>& nodes) = 0;
  virtual std::int64_t save_edges_bulk(const std::vector<EdgePtr>& edges) = 0;
  // 23. Removes every node and edge.
  virtual bool clear_all() = 0;
  // 24. Gives space back after deletions. Default: true (nothing to reclaim).
  virtual bool vacuum();
  // Whether the store seals its records at rest. Default: false.
  virtual bool is_encrypted_database() { return false; }
  // Folds a write-ahead log into the store file and truncates the log; a
  // failure is only logged. Default: nothing (no log to fold).
  virtual void checkpoint_truncate() {}

  // ---- forget tombstones ----------------------------------------------------------
  // A store keeps at most one tombstone per node id; the first recorded time
  // stays. The defaults keep none.
  // Forgets one node for good: removes it and its edges as delete_node does,
  // and stores `tombstone` (whose id is the node's) no later than its rows
  // go, so that a reader of the store, at any moment, sees the node or its
  // tombstone. A tombstone that cannot be written, or a deletion that fails,
  // leaves the node as it was and raises (an SQLite store: ForgetCutShort
  // when the tombstone stays beside the node). Default: the tombstone first
  // (record_tombstones), then delete_node; a deletion that fails takes a
  // tombstone this call stored back (drop_tombstones) before it raises.
  // `caller` as for delete_node.
  virtual ForgetOutcome forget_node(const TombstoneEntry& tombstone,
                                    std::source_location caller = std::source_location::current());
  // 25. Stores each entry whose id has no tombstone yet; returns how many were
  // stored. Sets the coverage start to now when the store has none. Default: 0.
  virtual std::int64_t record_tombstones(const std::vector<TombstoneEntry>& entries);
  // 26. Sets the coverage start to `coverage_start` (removes it when null),
  // then stores the entries as record_tombstones does. Default: 0.
  virtual std::int64_t restore_tombstones(const std::vector<TombstoneEntry>& entries,
                                          const std::optional<std::string>& coverage_start);
  // 27. load_tombstones: inherited; {"id", "forgotten_at"} records ascending by
  // id. Default: a new empty list.
  // 28. Removes the tombstones of the ids; returns how many. Default: 0.
  virtual std::int64_t drop_tombstones(const std::vector<std::string>& node_ids);
  // 29. The time from which the store's tombstones are complete. Default: null.
  virtual std::optional<std::string> tombstone_coverage_start();
  // Every switch record identity the store's tombstones keep, in no set
  // order. Default: none.
  virtual std::vector<std::string> load_tombstone_switch_records();

  // ---- switch record identities ---------------------------------------------------
  // The identities of the records of other memory systems that answered each
  // memory (server::SwitchLine::identity), kept apart from the memory's
  // record so that keeping one is one small write however many the memory
  // has; a forgotten memory's identities stay with its tombstone
  // (load_tombstone_switch_records). Whether the store keeps them so.
  // Default: false (the memory's record keeps them, provenance.switch_records).
  virtual bool keeps_switch_identities() const { return false; }
  // Keeps `identities` for the node. Default: base::Error (keeps none).
  virtual void add_switch_identities(const std::string& node_id, const std::vector<std::string>& identities);
  // The identities kept for each of `node_ids` that has any. Default: none.
  virtual std::unordered_map<std::string, std::vector<std::string>> load_switch_identities(
      const std::vector<std::string>& node_ids);

  // ---- whole graph ----------------------------------------------------------------
  // 30. An eager graph of every stored node and edge: nodes through add_node
  // (de-duplication on, no events), edges whose two ends are in the graph. The
  // graph keeps no backend and keeps its pending changes.
  virtual std::unique_ptr<core::MemoryGraph> load_graph();
  // 31. Every node (stubs included) through save_nodes_bulk, then every edge
  // through save_edges_bulk; the two counts as the savers returned them.
  virtual std::pair<std::int64_t, std::int64_t> save_graph(core::MemoryGraph& graph);

  // ---- embeddings and boot-time readers -------------------------------------------
  // 32. Stores each vector as its node's embedding (an absent vector clears
  // it); returns nodes updated. Default: 0.
  virtual std::int64_t update_embeddings_bulk(const std::vector<EmbeddingUpdate>& embeddings);
  // 33. One stub row per node: a JSON object of the indexed columns "id",
  // "content", "memory_kind", "epistemic_classification", "state",
  // "created_at", "accessibility", "salience_score", "cluster_id",
  // "is_gateway", "last_accessed", "access_count", "superseded_by",
  // "supersedes", "significant", "decay_resistance", "has_spec",
  // "sensitivity" and (SQLite backends only) "consolidated_at"; flags are the
  // integers 1 and 0, times ISO-8601 with 'T'. Default: from load_all_nodes.
  virtual std::vector<base::Json> load_node_stubs();
  // 34. The stub rows as a cursor, read `batch_size` rows at a time by a
  // paging backend. Default: the rows of one load_node_stubs call.
  virtual Cursor<base::Json> iter_node_stubs(std::int64_t batch_size = DEFAULT_BATCH_SIZE);
  // 35. (id, embedding) of every node that has one. Default: from load_all_nodes.
  virtual Cursor<EmbeddingPair> load_node_embeddings();
  // 36. One IndexFieldRow per stored node (see index_fields.hpp). Default: none.
  virtual Cursor<IndexFieldRow> iter_node_index_fields(std::int64_t batch_size = DEFAULT_BATCH_SIZE);
  // 37. The boot graph: stubs, index completion, spec nodes and a warm-up set
  // materialised in batches, then the edges; pending changes empty. The graph
  // keeps this backend for paging (the backend must be held by shared_ptr).
  virtual std::unique_ptr<core::MemoryGraph> load_graph_demand_paged(bool extended_warmup = true);

  // ---- JSON export and import ---------------------------------------------------------
  // 38. Writes {"metadata", "nodes", "edges"} to the file (parents created,
  // replaced atomically); returns `file_path`.
  virtual std::filesystem::path export_json(const std::filesystem::path& file_path);
  // 39. Reads an export (or a JSON store file), checks every record, then
  // (optionally after clear_all) saves nodes and edges in one bulk call each.
  // Returns the savers' counts.
  virtual std::pair<std::int64_t, std::int64_t> import_json(const std::filesystem::path& file_path,
                                                            bool clear_existing = false);

  // ---- metadata and lifecycle -----------------------------------------------------
  // 40. A fresh record describing the store.
  virtual StorageMetadata get_metadata() = 0;
  // 41. Releases the backend's resources (the JSON backend writes pending
  // changes first).
  virtual void close() = 0;

  // ---- linear scans (for hosts) -----------------------------------------------------
  // 44. Nodes whose lower-cased content contains the lower-cased query (an empty
  // query matches all), in load_all_nodes order, stopping at `limit`.
  virtual std::vector<NodePtr> search_nodes_by_content(const std::string& query,
                                                       std::int64_t limit = 100);
  // 45. Nodes with `domain` (exact, case-sensitive) among their context domains.
  virtual std::vector<NodePtr> search_nodes_by_domain(const std::string& domain,
                                                      std::int64_t limit = 100);

  // ---- warm-up tunables (the class constants, overridable) ----------------------------
  virtual int warmup_window_hours() const { return _WARMUP_WINDOW_HOURS; }
  virtual int warmup_max_recent() const { return _WARMUP_MAX_RECENT; }
  virtual int warmup_max_goal_tree() const { return _WARMUP_MAX_GOAL_TREE; }

  // The dependencies named by the goal of a node's spec, or nothing when the
  // spec carries no goal. The node model's own NodeSpec (kind and data) has no
  // goal, so the default answers nothing; a host whose nodes carry goals
  // overrides this to feed the boot warm-up's goal tree.
  virtual std::optional<std::vector<std::string>> spec_goal_dependencies(
      const core::MemoryNode& node) const;

 protected:
  explicit StorageBackend(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}

  // Whether the node still carries its in-memory sealing placeholder
  // ("[ENCRYPTED:<node id>]") in place of its text: content that was never
  // opened again. No backend writes such a node: it would replace the stored
  // text by the placeholder.
  static bool _holds_sealed_placeholder(const core::MemoryNode& node) noexcept;
  // Throws ValueError naming the node when it holds the placeholder.
  static void _refuse_sealed_placeholder(const core::MemoryNode& node);

 private:
  const base::Clock* clock_;
};

// 42./43. Scoped use: runs `body(backend)` and closes the backend however the
// body ends. The body's error reaches the caller, unless close() itself fails,
// whose error then reaches the caller in its place.
template <typename Body>
auto use_backend(StorageBackend& backend, Body&& body) {
  using Result = decltype(body(backend));
  if constexpr (std::is_void_v<Result>) {
    try {
      body(backend);
    } catch (...) {
      backend.close();  // an error here replaces the body's
      throw;
    }
    backend.close();
  } else {
    auto result = [&]() -> Result {
      try {
        return body(backend);
      } catch (...) {
        backend.close();  // an error here replaces the body's
        throw;
      }
    }();
    backend.close();
    return result;
  }
}

// The switch record identities of forgotten nodes, by node id.
using SwitchRecordsById = std::unordered_map<std::string, std::vector<std::string>>;

// Records one tombstone per id, all with the current UTC time, through
// record_tombstones of `storage`; returns the number stored. Each carries
// the identities `switch_records` holds for its id. No ids or no storage: 0,
// nothing touched. A failing write is logged as a warning and gives 0: the
// erasure stands.
std::int64_t record_forget_tombstones(StorageBackend* storage,
                                      const std::vector<std::string>& node_ids,
                                      const SwitchRecordsById* switch_records = nullptr);
inline std::int64_t record_forget_tombstones(const std::shared_ptr<StorageBackend>& storage,
                                             const std::vector<std::string>& node_ids,
                                             const SwitchRecordsById* switch_records = nullptr) {
  return record_forget_tombstones(storage.get(), node_ids, switch_records);
}

}  // namespace orvel::storage
