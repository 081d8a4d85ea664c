#pragma once
// MemoryGraph: the in-memory store that every reader and writer of memories
// goes through. It holds every node of one store (most of them as stub nodes
// built from the store's indexed columns), the typed weighted edges between
// them, clusters and cluster boundaries, an undirected graph of node ids,
// secondary indexes for typed questions, the pending-change sets that
// persistence drains, and wiring to optional neighbours (storage, event bus,
// change tracker, projection layer, in-memory sealing).
//
// Three tiers of a node: the hot cache (recently used full nodes), the warm
// node map (every node, stub or full) and the storage backend (the records).
// A lookup of a stub pages its full record in from storage.
//
// Concurrency. One recursive mutex guards all of the graph's state and every
// public operation takes it, so reads that change state (paging, access
// counters, co-access strengthening) are safe from any thread. Node, edge and
// cluster objects are live shared objects that graph operations change in
// place: read or change their fields only while holding lock(). Attached
// neighbours are called under the lock (storage reads, the change tracker,
// the projection layer, the event sink), so none of them may wait for
// another thread that needs the graph.
//
// Ids are interned: each node and edge id is stored once, and the indexes
// file slot numbers, which keeps a graph of a million stub nodes compact.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/erasure_result.hpp"
#include "orvel/core/graph_events.hpp"
// --- queries ---
#include "orvel/core/graph_queries.hpp"
// --- end queries ---
#include "orvel/core/graph_store.hpp"
#include "orvel/core/graph_tables.hpp"
#include "orvel/core/hot_cache.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_enums.hpp"

namespace orvel::core {

class ChangeTracker;
class ProjectionLayer;
class Cluster;
class ClusterBoundary;
class InvariantContract;
class Invariant;

// The three measured guards over retirements, in order:
// dangling_supersessions, illegal_supersessions_written,
// illegal_supersessions_refused (bound 0, reduce "sum").
const std::vector<Invariant>& supersession_invariants();

// Copies the stub's state, superseded_by, supersedes and epistemic
// classification onto the full node, each only where they differ.
void apply_stub_authority(const MemoryNode& stub, MemoryNode& full_node);

// Why the links of the graph refuse a supersession (MemoryGraph::supersede,
// check_supersession_links); `none` for a link they allow. The other
// refusals of supersede (an empty or repeated id, an absent predecessor, a
// derivation that does not carry the content) leave it `none`.
struct SupersessionRefusal {
  enum class Kind : std::uint8_t { none, loop, already_superseded };
  Kind kind = Kind::none;
  // loop: how many memories the loop would hold (2: the two are already
  // linked the other way round).
  std::size_t loop_length = 0;
  // already_superseded: the memory that supersedes the predecessor, and the
  // current end of its chain (that memory itself when nothing supersedes it).
  std::string superseded_by;
  std::string chain_end;

  explicit operator bool() const { return kind != Kind::none; }
  // Of a loop: "the two are already linked the other way round", with
  // " through N other memories" for a loop of more than two.
  std::string loop_text() const;
};

// In-memory sealing of sensitive node content (the encrypted node map): the
// graph keeps what seal_for_storage returns and hands out what open_for_read
// returns. A node whose content already is its own sealed sentinel must come
// back unchanged from seal_for_storage.
class NodeContentSealer {
 public:
  virtual ~NodeContentSealer() = default;
  // The object to keep for `node`: a copy carrying the sealed sentinel when the
  // node's sensitivity calls for sealing, else `node` itself (dropping any
  // sealed entry of its id).
  virtual std::shared_ptr<MemoryNode> seal_for_storage(const std::shared_ptr<MemoryNode>& node) = 0;
  // What a read hands out: a copy with the content opened when `stored` is
  // sealed, else `stored` itself. Failures are logged by the sealer, which
  // then returns `stored`.
  virtual std::shared_ptr<MemoryNode> open_for_read(const std::shared_ptr<MemoryNode>& stored) = 0;
  // Forgets the sealed entry of one id, or of every id.
  virtual void drop(const std::string& node_id) = 0;
  virtual void clear() = 0;
  // "[ENCRYPTED]" for sealed content, else the first `max_len` characters.
  virtual std::string content_preview(const MemoryNode& stored, std::size_t max_len) = 0;
  // Whether a node with this sensitivity label is sealed.
  virtual bool should_encrypt(const std::optional<std::string>& sensitivity) = 0;
};

// One row of index fields that storage harvests from a stored record for a
// node that stays a stub: domains (nullopt when the record could not be
// read), source project, content fingerprint (32 hex digits), the record's
// expiry instant with its policy, and its streaming decay rate (the stub
// columns carry none of the last three).
struct IndexFieldRow {
  std::string node_id;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::string> source_project;
  std::optional<std::string> fingerprint;
  std::optional<base::Timestamp> expires_at{};
  ExpirationPolicy expiration_policy{ExpirationPolicy::MARK_DECAYED};
  std::optional<double> streaming_decay_rate{};
};

// An immutable copy of the retrievable ids, taken under one version of the
// retrievable set. Safe to read from any thread without the graph's lock.
class RetrievableIdSnapshot {
 public:
  bool contains(std::string_view node_id) const;
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  template <typename F>  // f(std::string_view)
  void for_each(F&& f) const {
    ids_.for_each(f);
  }
  std::vector<std::string> to_vector() const { return ids_.to_strings(); }
  std::uint64_t version() const { return version_; }

 private:
  friend class MemoryGraph;
  graph_detail::ViewSet ids_;
  std::uint64_t version_ = 0;
  // Keeps the interned texts the views point at alive.
  std::shared_ptr<const std::vector<std::shared_ptr<char[]>>> keep_alive_;
};

// The id graph as one copy: vertices in insertion order, each vertex's
// neighbours (indices into `ids`) in link order, and the edge id each link
// carries. For algorithms that run outside the graph's lock.
struct IdGraphSnapshot {
  std::vector<std::string> ids;
  std::vector<std::vector<std::uint32_t>> neighbors;
  std::vector<std::vector<std::string>> link_edge_ids;  // parallel to neighbors
};

// The twelve persistence-delta sets.
enum class DeltaSet : std::uint8_t {
  dirty_nodes,
  added_nodes,
  dirty_edges,
  added_edges,
  blob_changed_edges,
  dirty_clusters,
  classification_changed_nodes,
  state_changed_nodes,
  blob_changed_nodes,
  deleted_nodes,
  deleted_edges,
  deleted_clusters,
};
inline constexpr std::size_t DELTA_SET_COUNT = 12;

struct UpdateNodeOptions {
  bool blob_changed = true;        // the node's serialised record changed
  bool content_rewritten = false;  // raises ownership.version (hosts only)
};

struct UpdateEdgeOptions {
  bool blob_changed = true;
  bool emit_events = true;
};

struct SyncWritesOptions {
  std::int64_t recent_window = 1000;
  bool heal_edges = false;
  bool cheap_gate = false;
};

class MemoryGraph {
 public:
  using NodePtr = std::shared_ptr<MemoryNode>;
  using EdgePtr = std::shared_ptr<MemoryEdge>;
  using ClusterPtr = std::shared_ptr<Cluster>;
  using BoundaryPtr = std::shared_ptr<ClusterBoundary>;
  using Lock = std::unique_lock<std::recursive_mutex>;
  using BoundaryKey = std::pair<std::string, std::string>;

  // Most stub neighbours paged in beside a requested stub.
  static constexpr std::size_t _PREFETCH_MAX_NEIGHBORS = 5;
  // Declared for hosts that flush counters on a timer; the graph never does.
  static constexpr int _BATCH_FLUSH_INTERVAL_S = 60;
  // Trimmed content shorter than this gets no fingerprint and is never a duplicate.
  static constexpr std::size_t MIN_FINGERPRINT_CONTENT_LEN = 10;

  explicit MemoryGraph(std::shared_ptr<GraphEventSink> event_bus = nullptr,
                       std::shared_ptr<NodeContentSealer> encryption_manager = nullptr,
                       std::shared_ptr<GraphStore> storage_backend = nullptr,
                       const base::Clock& clock = base::system_clock());
  ~MemoryGraph();
  MemoryGraph(const MemoryGraph&) = delete;
  MemoryGraph& operator=(const MemoryGraph&) = delete;

  // The graph's lock, for a caller that reads node fields or needs several
  // operations to happen as one. Recursive: graph operations may be called
  // while holding it.
  Lock lock() const { return Lock(mu_); }
  const base::Clock& clock() const { return clock_; }

  // ---- wiring ---------------------------------------------------------------
  std::shared_ptr<ChangeTracker> change_tracker() const;
  void set_change_tracker(std::shared_ptr<ChangeTracker> tracker);
  std::shared_ptr<ProjectionLayer> projection_layer() const;
  void set_projection_layer(std::shared_ptr<ProjectionLayer> layer);
  std::shared_ptr<GraphEventSink> event_bus() const;
  // The sink it replaces is released after the graph's lock: call it without
  // holding lock(), since a last owner's bus waits for its handlers.
  void set_event_bus(std::shared_ptr<GraphEventSink> event_bus);
  std::optional<std::string> client_project() const;
  // Stores the project when non-empty, otherwise none (blanks count as non-empty).
  void set_client_project(std::optional<std::string> project);
  std::shared_ptr<NodeContentSealer> encryption_manager() const;
  std::shared_ptr<GraphStore> storage_backend() const;
  void set_storage_backend(std::shared_ptr<GraphStore> backend);
  InvariantContract& supersession_contract() { return *_supersession_contract; }

  // ---- node add, lookup, update, removal ------------------------------------
  // Adds the node object itself. Throws ValueError "Node with ID <id> already
  // exists". Returns false, changing nothing, when an active node with the
  // same trimmed content (readable, at least 10 characters) and the same
  // domain set already holds it, unless `skip_dedup`. Content that the test
  // must fingerprint but that is not valid UTF-8 throws base::UnicodeError,
  // changing nothing.
  bool add_node(NodePtr node, bool skip_dedup = false, bool emit_created = true);
  // The active node the duplicate test matches for `node`, paged in; null
  // when none. Throws base::UnicodeError as add_node does.
  NodePtr find_active_duplicate(const MemoryNode& node);
  // Hot cache, then the node map; a stub is paged in with up to five stub
  // neighbours. Null for an unknown id, and for a stub whose record the store
  // deleted as damaged on reading it (the stub leaves the graph, see demand
  // paging below). Storage errors reach the caller.
  NodePtr get_node(const std::string& node_id);
  // Throws KeyError "Node <id> not found".
  NodePtr get_node_or_raise(const std::string& node_id);
  // Stores a changed node back: re-indexes it, measures retirements, records
  // it for persistence, notifies the tracker and emits NODE_UPDATED (and
  // NODE_STATE_CHANGED / CLASSIFICATION_CHANGED). Throws KeyError
  // "Node <id> not found". A stub handed in is paged in first and the stub's
  // column values are carried onto the full record.
  void update_node(const NodePtr& node, UpdateNodeOptions options = {});
  // Pages the node in, sets its state and stores it (blob_changed false).
  NodePtr transition_node_state(const std::string& node_id, NodeState new_state);
  // Removes the node with its edges; null when the graph does not hold it.
  NodePtr remove_node(const std::string& node_id);

  // Retracts all but the best node of each group of active nodes with the
  // same trimmed content (dry run by default). The report mapping.
  base::Json deduplicate_sweep(bool dry_run = true);

  // ---- accessors ------------------------------------------------------------
  bool has_node(const std::string& node_id) const;
  std::size_t node_count() const;
  // Whether the id is in the retrievable set, and its size.
  bool is_retrievable_id(const std::string& node_id) const;
  std::size_t retrievable_count() const;
  // A frozen copy of the retrievable ids, the same object while the set's
  // version and size stay the same.
  std::shared_ptr<const RetrievableIdSnapshot> retrievable_ids_snapshot();
  std::uint64_t retrievable_version() const;
  // Every node as held (stubs as stubs), in map order, copied into a list.
  // Under in-memory sealing each sealed node is opened: only for walks that
  // need every node's text.
  std::vector<NodePtr> all_nodes() const;
  // Every node as stored, in map order, copied into a list: a sealed node
  // comes back with its sentinel text and is never opened (no decryption, no
  // audit record). The walk for passes that read fields other than the
  // content; a pass that needs one node's text opens it with get_node. A
  // stored node may be changed under lock() and handed to update_node,
  // which keeps its sealed content and its duplicate fingerprint.
  std::vector<NodePtr> all_raw_nodes() const;
  std::vector<std::string> node_ids() const;
  // The node map's entry as held: no paging, no hot cache, no access count.
  NodePtr get_node_thin(const std::string& node_id) const;
  // The stored object itself, never opened: under in-memory sealing a sealed
  // node comes back with its sentinel text. For searches and indexes that
  // must not decrypt anything. Null for an unknown id.
  NodePtr get_raw_node(const std::string& node_id) const;

  // ---- access counters and residency ---------------------------------------
  // Counts an access on the node as held (a stub is not paged in).
  void record_node_access(const std::string& node_id);
  // Sets the accessibility of the node held under the id, stub or full, in
  // place: no stub is paged in and no sealed content is opened (under
  // in-memory sealing the stored copy takes the value). Accessibility is in
  // no index, so nothing is re-filed. The id is recorded as changed for
  // persistence (its record not marked rewritten; a stub written so carries
  // the value onto its record when paged in) and cached recall results are
  // dropped. The change tracker is not told, as for an access: the agents
  // that drain it look for new candidates, and a changed accessibility makes
  // none. No event is published: a caller that writes many nodes at once
  // announces its pass itself. False, changing nothing, for an unknown id.
  bool write_node_accessibility(const std::string& node_id, double accessibility);
  // The accessibility to save for a node whose one change pending since its
  // last save is an accessibility write made while the graph holds it as a
  // stub: a persistence pass may write that value to the store's
  // accessibility without paging the node in. None for every other node (not
  // pending, paged in since, or changed in any other way as well): those are
  // saved as whole records.
  std::optional<double> stub_accessibility_change(const std::string& node_id) const;
  std::unordered_set<std::string> get_dirty_access_counter_ids() const;
  // Writes the counters of the accessed nodes in one storage call; returns the
  // number of ids handled. Without a backend nothing is handled (0) and the
  // ids stay; a failed write keeps them and reaches the caller.
  std::int64_t flush_access_counters();
  std::size_t materialized_count() const;
  bool is_materialized_id(const std::string& node_id) const;
  HotNodeCache& hot_cache() { return *_hot_cache; }
  base::Json cache_stats() const;
  // The first 100 characters of the node's content (or the sealer's preview).
  std::string _get_content_preview(const std::string& node_id, const MemoryNode& node) const;

  // ---- demand paging ---------------------------------------------------------
  // The three read paths below leave a stub in place when storage has no
  // record for it, and raise storage errors before anything changed; but a
  // stub whose record the store deleted as damaged when it was read (by this
  // page-in or an earlier read) leaves the graph with its edges, announced as
  // remove_node announces a removal, but not recorded for deletion (the store
  // deleted them already); null is then returned for its id.
  NodePtr _ensure_materialized(const std::string& node_id);
  // Pages the stubs among the ids in in one storage call; returns how many
  // full nodes were installed. Never raises for an id storage lacks.
  std::int64_t _batch_materialize(const std::vector<std::string>& node_ids);
  NodePtr _ensure_materialized_with_prefetch(const std::string& node_id);
  // The reverse of a page-in, for the release policy: the id leaves every
  // index, `stub` takes the node's place (same map position) and is filed by
  // its own values, its snapshots are recorded and the materialised mark is
  // forgotten. The hot cache, id graph, edges, clusters and delta sets are
  // left alone. Unknown ids are ignored.
  void _install_stub(const std::string& node_id, const NodePtr& stub);

  // ---- catching up with other processes -------------------------------------
  std::int64_t sync_external_writes(SyncWritesOptions options = {});
  std::int64_t sync_external_edges(const std::vector<std::string>& node_ids,
                                   std::optional<RelationshipType> expand_via = std::nullopt,
                                   std::int64_t max_nodes = 10000);
  std::int64_t sync_external_deletes(const std::vector<std::string>& node_ids);
  std::int64_t reconcile_external_deletes(double max_evict_fraction = 0.02,
                                          std::int64_t min_abort_floor = 200);
  // The store's node count seen by the last successful gated catch-up.
  std::optional<std::int64_t> sync_disk_count() const;

  // ---- events, fingerprints, domains -----------------------------------------
  // Publishes to the attached sink; never fails towards the caller.
  void _emit_event(std::string_view event_type, base::Json data);
  static std::string _content_fingerprint(std::string_view content);
  static std::optional<std::string> _primary_domain(const MemoryNode& node);
  static std::vector<std::string> _all_domains(const MemoryNode& node);

  // ---- secondary indexes ------------------------------------------------------
  void _index_node_add(const MemoryNode& node);
  void _index_node_remove(const MemoryNode& node);
  void _index_node_full_remove(const std::string& node_id);
  void _index_edge_add(const MemoryEdge& edge);
  void _index_edge_remove(const MemoryEdge& edge);
  void _index_edge_update(const MemoryEdge& old_edge, const MemoryEdge& new_edge);
  void _rebuild_indexes();
  // Files domains, source projects and fingerprints that storage read from
  // the records of nodes that stay stubs, and puts a record's expiry and
  // streaming decay rate onto its stub so expiration finds the one and decay
  // applies the other without paging. Counts under "rows_seen",
  // "nodes_indexed", "domains_found", "projects_found", "fingerprints_found",
  // "failures", "not_in_graph".
  base::OrderedMap<std::string, std::int64_t> complete_cold_blob_indexes(
      const std::function<std::optional<IndexFieldRow>()>& next_row);
  base::OrderedMap<std::string, std::int64_t> complete_cold_blob_indexes(
      const std::vector<IndexFieldRow>& rows);

  // Index reads (ids, no defined order unless said).
  std::vector<std::string> ids_by_state(NodeState state) const;
  std::vector<std::string> ids_by_classification(EpistemicClassification c) const;
  std::vector<std::string> ids_by_kind(MemoryKind kind) const;
  std::vector<std::string> retrievable_ids() const;
  std::vector<std::string> ids_with_embeddings() const;
  std::vector<std::string> gateway_ids() const;
  std::vector<std::string> unconsolidated_ids() const;
  std::vector<std::string> ids_by_spec_kind(const std::string& kind) const;
  std::vector<std::string> ids_by_source_project(const std::string& project) const;
  std::vector<std::string> ids_by_primary_domain(const std::string& domain) const;
  std::vector<std::string> ids_by_any_domain(const std::string& domain) const;
  std::vector<std::string> edge_ids_by_type(RelationshipType type) const;
  std::vector<std::string> edge_ids_for_node(const std::string& node_id) const;
  // Keys with their bucket sizes, in first-filing order (empty buckets included).
  std::vector<std::pair<std::string, std::size_t>> primary_domain_buckets() const;
  std::vector<std::pair<std::string, std::size_t>> source_project_buckets() const;
  std::vector<std::pair<std::string, std::size_t>> any_domain_buckets() const;
  std::vector<std::pair<std::string, std::size_t>> spec_kind_buckets() const;
  // Reverse entries of one node.
  std::optional<std::string> filed_primary_domain(const std::string& node_id) const;
  std::optional<std::string> filed_source_project(const std::string& node_id) const;
  std::optional<std::vector<std::string>> filed_domains(const std::string& node_id) const;
  // The node registered under a fingerprint, and the fingerprint a node is
  // registered under (only the registered holder has one).
  std::optional<std::string> fingerprint_holder(const std::string& fingerprint) const;
  std::optional<std::string> registered_fingerprint(const std::string& node_id) const;
  std::size_t fingerprint_count() const;
  // The recorded baselines.
  std::optional<NodeState> state_snapshot(const std::string& node_id) const;
  std::optional<EpistemicClassification> classification_snapshot(const std::string& node_id) const;
  std::optional<double> edge_weight_snapshot(const std::string& edge_id) const;

  // ---- persistence-delta sets --------------------------------------------------
  std::vector<std::string> delta_ids(DeltaSet set) const;
  bool delta_contains(DeltaSet set, const std::string& id) const;
  std::size_t delta_size(DeltaSet set) const;
  void delta_add(DeltaSet set, const std::string& id);
  void delta_erase(DeltaSet set, const std::string& id);
  void delta_clear(DeltaSet set);
  // "dirty_nodes", ..., "blob_changed": the pending-change record key of a set.
  static std::string_view delta_key(DeltaSet set);

  // ---- derivations, erasure, supersession --------------------------------------
  std::vector<EdgePtr> record_derivation(const NodePtr& derived_node,
                                         const std::vector<std::string>& source_ids,
                                         DerivationMethod method,
                                         OriginType origin_type = OriginType::SYSTEM_DERIVED);
  ErasureResult forget(const std::string& node_id, bool cascade = false);
  // The erasure of forget() for exactly these targets, in this order (ids the
  // graph does not hold are passed over): a caller that must delete them
  // elsewhere first erases just what it could delete.
  ErasureResult forget_targets(const std::vector<std::string>& targets);
  std::vector<std::string> collect_cascade_targets(const std::string& node_id);
  static bool _is_crime_evidence(const MemoryNode& node);
  std::vector<std::string> _repair_inbound_supersessions(
      const std::string& erased_id, const std::unordered_set<std::string>& also_erasing);
  std::vector<std::string> _clear_outbound_supersedes(
      const std::string& erased_id, const std::unordered_set<std::string>& also_erasing);
  std::vector<std::string> get_supersession_successors(const std::string& node_id);
  std::vector<std::string> get_supersession_predecessors(const std::string& node_id);
  // Throws ValueError when the successor is not in the graph. A refusal of
  // the links (check_supersession_links) is logged, and told in `refusal`
  // when given.
  bool supersede(const std::string& predecessor_id, const std::string& successor_id,
                 SupersessionRefusal* refusal = nullptr);
  // supersede for a caller that has held lock() since check_supersession_links
  // allowed the same pair: the links are not read again.
  bool _supersede_checked(const std::string& predecessor_id, const std::string& successor_id);
  // What the links say of retiring the predecessor behind the successor.
  // Refused: a predecessor that another memory the graph holds (in any state)
  // already supersedes, and a link that would close a loop of supersessions
  // (the successor's chain of successors reaches the predecessor, or the
  // back-pointer the successor would gain closes the predecessor's chain of
  // back-pointers). A predecessor that the successor already supersedes, or
  // whose successor the graph no longer holds, may be linked. Reads the
  // links as the node map holds them (stubs included), paging nothing in.
  SupersessionRefusal check_supersession_links(const std::string& predecessor_id,
                                               const std::string& successor_id) const;
  static void _close_valid_window(MemoryNode& predecessor, const MemoryNode& successor);
  std::vector<std::string> check_supersession_invariant();
  // False only when the child's own provenance names the parent with a
  // derivation method that does not carry content (inference, abstraction).
  bool _cascades_from(const std::string& child_id, const std::string& parent_id) const;

  // ---- edges ---------------------------------------------------------------------
  // Throws ValueError "Edge with ID <id> already exists", KeyError
  // "Source node <id> not found" / "Target node <id> not found".
  void add_edge(EdgePtr edge, bool emit_created = true);
  EdgePtr get_edge(const std::string& edge_id) const;
  // One edge joining the two nodes in either direction, or null.
  EdgePtr get_edge_between(const std::string& node_a_id, const std::string& node_b_id) const;
  // Throws KeyError "Edge <id> not found".
  void update_edge(const EdgePtr& edge, UpdateEdgeOptions options = {});
  // One edge of an edge_refs() list: where the graph filed it and its
  // interned id. Only the graph reads it; it stays meaningful for the
  // graph's life (a ref whose edge is gone resolves to nothing).
  struct EdgeRef {
    std::uint32_t slot;
    std::uint32_t id_len;
    const char* id;
    std::string_view id_text() const noexcept { return std::string_view(id ? id : "", id_len); }
  };
  // Every edge, in graph order, as refs: a snapshot for a walk of the whole
  // edge set that touches no edge record and takes no reference count.
  std::vector<EdgeRef> edge_refs() const;
  // One block of a walk over an edge_refs() list, under one hold of the
  // lock: visit(i, edge) for each refs[i] whose edge the graph still holds
  // under that id at that place (the object held now, which may have been
  // replaced since the snapshot; refs of edges removed since are passed
  // over), then each edge for which it returned true is stored as
  // update_edge() stores it. `visit` must not change the graph's edge set;
  // an exception from it ends the block with nothing stored. Returns the
  // edges that failed to store (an std::exception), by ref index, in order.
  std::vector<std::pair<std::size_t, std::exception_ptr>> update_held_edges(
      std::span<const EdgeRef> refs, const std::function<bool(std::size_t, MemoryEdge&)>& visit,
      UpdateEdgeOptions options = {});
  EdgePtr set_edge_weight(const std::string& edge_id, double new_weight);
  EdgePtr remove_edge(const std::string& edge_id);
  bool has_edge(const std::string& edge_id) const;
  std::size_t edge_count() const;
  std::vector<EdgePtr> all_edges() const;
  // Effective weights (in `context`) of a sample of edges, read under the
  // lock without copying the edge list: every edge in graph order when there
  // are at most `k`, else `k` distinct edges drawn uniformly from a generator
  // seeded with `seed`, in draw order.
  std::vector<double> sample_edge_weights(std::size_t k, std::uint64_t seed,
                                          WeightContext context = WeightContext::DEFAULT) const;

  // ---- clusters and boundaries ---------------------------------------------------
  void add_cluster(ClusterPtr cluster);
  ClusterPtr get_cluster(const std::string& cluster_id) const;
  void update_cluster(ClusterPtr cluster);
  bool has_cluster(const std::string& cluster_id) const;
  std::vector<ClusterPtr> list_clusters() const;
  std::size_t cluster_count() const;
  void assign_node_to_cluster(const std::string& node_id, const std::string& cluster_id,
                              bool update_cluster_stats = true);
  ClusterPtr get_cluster_for_node(const std::string& node_id) const;
  std::vector<NodePtr> get_gateway_nodes(const std::optional<std::string>& cluster_id = std::nullopt) const;
  void add_cluster_boundary(BoundaryPtr boundary);
  BoundaryPtr get_cluster_boundary(const std::string& cluster_a, const std::string& cluster_b) const;
  std::vector<BoundaryPtr> list_cluster_boundaries() const;
  std::vector<ClusterPtr> all_clusters() const;
  // The cluster recorded for a node in the node-to-cluster map.
  std::optional<std::string> node_cluster_entry(const std::string& node_id) const;
  void set_node_cluster_entry(const std::string& node_id, const std::string& cluster_id);
  // What clustering assigns to a node, set on the node as get_node hands it
  // out (a stub is paged in), written back under in-memory sealing, without
  // entering the pending-change sets or emitting an event. set_node_cluster
  // also records the node-to-cluster entry; mark_node_gateway files the node
  // among the gateways. Null / false, changing nothing, for an unknown id.
  NodePtr set_node_cluster(const std::string& node_id, const std::string& cluster_id);
  bool mark_node_gateway(const std::string& node_id);
  // Runs a cluster detector built on this graph (duck-typed: Detector(graph,
  // config) with detect(clear_existing) -> count), under the graph's lock.
  template <typename Detector, typename Config>
  std::int64_t auto_cluster(const Config* config = nullptr, bool clear_existing = true) {
    Lock held = lock();
    Detector detector(*this, config);
    return static_cast<std::int64_t>(detector.detect(clear_existing));
  }

  // ---- neighbours and state reads ---------------------------------------------------
  std::vector<NodePtr> get_neighbors(const std::string& node_id) const;
  std::vector<EdgePtr> get_edges_for_node(const std::string& node_id) const;
  std::size_t get_connection_count(const std::string& node_id) const;
  std::vector<NodePtr> get_nodes_by_state(NodeState state) const;
  std::vector<NodePtr> get_nodes_by_classification(EpistemicClassification classification) const;
  std::vector<NodePtr> get_active_nodes() const;

  // ---- the id graph --------------------------------------------------------------
  std::vector<std::string> graph_vertices() const;
  std::vector<std::string> graph_neighbors(const std::string& node_id) const;
  bool graph_has_link(const std::string& node_a_id, const std::string& node_b_id) const;
  // The edge id the link between two nodes carries, or none.
  std::optional<std::string> graph_link_edge_id(const std::string& node_a_id,
                                                const std::string& node_b_id) const;
  // Number of edges joining the pair.
  std::size_t graph_link_multiplicity(const std::string& node_a_id,
                                      const std::string& node_b_id) const;
  std::size_t graph_link_count() const;
  // Components in order of their first vertex; members in no defined order.
  std::vector<std::vector<std::string>> graph_connected_components() const;
  // `with_edge_ids` false leaves link_edge_ids empty.
  IdGraphSnapshot id_graph_snapshot(bool with_edge_ids = true) const;

  // ---- whole graph -------------------------------------------------------------
  // Empties nodes, edges, the id graph, the indexes, the hot cache, the
  // residency record and the node and edge delta sets; clusters stay.
  void clear();
  // Approximate bytes held by the graph's own containers (not the node and
  // edge objects themselves).
  std::size_t index_memory_bytes() const;

  // --- queries ---
  // Typed index queries: lists built from one index bucket (no paging, nodes
  // as the map hands them out); unknown buckets give empty results.
  std::vector<NodePtr> get_goal_nodes() const;
  std::vector<NodePtr> get_expectation_nodes() const;
  std::vector<NodePtr> get_capability_nodes() const;
  std::size_t count_unconsolidated_nodes() const;
  // Non-empty buckets only, in first-filing order.
  std::vector<std::pair<std::string, std::size_t>> count_nodes_by_primary_domain() const;
  std::unordered_set<std::string> get_active_node_ids_in_domains(
      const std::unordered_set<std::string>& domains) const;
  // A negative or absent limit returns every node of the project.
  std::vector<NodePtr> get_nodes_by_source_project(
      const std::string& project, std::optional<std::int64_t> limit = std::nullopt) const;
  std::vector<std::pair<std::string, std::size_t>> list_source_projects() const;
  std::vector<NodePtr> get_facts() const;
  std::vector<NodePtr> get_assumptions() const;
  std::vector<NodePtr> get_speculations() const;
  // The retrievable nodes as stored (under in-memory sealing a sealed node
  // carries its sentinel: searches never open content), the same list object
  // while the retrievable set's version and size stay the same. Immutable:
  // copy to change.
  std::shared_ptr<const std::vector<NodePtr>> get_retrievable_nodes();
  std::vector<NodePtr> get_contested_nodes() const;
  std::vector<EdgePtr> get_edges_by_type(RelationshipType relationship_type) const;
  std::vector<EdgePtr> get_contradiction_edges() const;
  std::vector<NodePtr> get_nodes_by_memory_kind(MemoryKind kind) const;
  std::vector<NodePtr> get_episodic_nodes() const;
  std::vector<NodePtr> get_semantic_nodes() const;
  std::vector<NodePtr> get_procedural_nodes() const;
  std::vector<NodePtr> get_skills() const;
  std::vector<NodePtr> get_design_nodes() const;

  // Scans (warm map only; a stub is tested as held).
  std::vector<NodePtr> search_by_content(const std::string& query, bool case_sensitive = false,
                                         bool retrievable_only = true) const;
  std::vector<NodePtr> search_by_domain(const std::string& domain,
                                        bool retrievable_only = true) const;
  std::vector<NodePtr> search_by_entities(const std::vector<std::string>& entities,
                                          bool match_all = false,
                                          bool retrievable_only = true) const;
  std::vector<NodePtr> search_by_session(const std::string& session_id,
                                         bool retrievable_only = true) const;
  // Skills whose capability name holds the query; a node class without a
  // capability (the system's own) never matches. `capability_name` reads it.
  std::vector<NodePtr> get_skills_by_name(
      const std::string& name_query, bool case_sensitive = false,
      const std::function<std::optional<std::string>(const MemoryNode&)>& capability_name =
          nullptr) const;
  std::vector<NodePtr> get_nodes_with_embeddings() const;
  std::vector<NodePtr> get_nodes_without_embeddings() const;
  std::size_t count_nodes_unjudged_for_embedding() const;
  // Exact cosine search over the embeddings nodes carry, scores (cos + 1) / 2,
  // best first, equal scores in scan order. A node whose embedding has another
  // dimension than the query is skipped with a warning. Scoring runs outside
  // the graph's lock on copied vectors.
  std::vector<ScoredNode> search_by_similarity(const std::vector<float>& query_embedding,
                                               std::int64_t top_k = 10, double threshold = 0.0,
                                               bool retrievable_only = true) const;
  // Throws KeyError "Node <id> not found", ValueError "Node <id> has no embedding".
  std::vector<ScoredNode> find_similar_to_node(const std::string& node_id, std::int64_t top_k = 10,
                                               double threshold = 0.0, bool exclude_self = true,
                                               bool retrievable_only = true);

  // Epistemic integrity.
  std::vector<ContradictionTriple> find_fact_contradictions();
  // {"valid": bool, "violations": [...]}
  base::Json validate_epistemic_integrity();
  // False, changing nothing, for an unknown or non-contradiction edge, a
  // winner that is neither end, an end that cannot be read, or (with
  // demote_loser) a retirement that supersede refuses.
  bool resolve_contradiction(const std::string& edge_id, const std::string& winner_id,
                             bool demote_loser = true);
  std::vector<std::string> demote_contradicted_facts();
  std::vector<NodePtr> get_nodes_needing_verification(double max_age_hours = 24.0,
                                                      bool include_facts = true) const;

  // Connections, strengthening and decay.
  bool strengthen_connection(const std::string& node_a_id, const std::string& node_b_id,
                             double amount = 0.1, bool create_if_missing = false);
  // strengthen_connection for every pair (i < j) of the list; the number of
  // pairs joined (or created).
  std::int64_t record_co_access(const std::vector<std::string>& node_ids, double amount = 0.05,
                                bool create_if_missing = false);
  DecayCounts decay_unused_connections(double decay_amount = 0.01, double minimum_weight = 0.1,
                                       bool remove_below_minimum = false);
  // Connected components of the id graph, in order of their first vertex.
  std::vector<std::unordered_set<std::string>> get_clusters() const;
  // (id, degree), highest degree first, ties in vertex order.
  std::vector<std::pair<std::string, std::size_t>> get_most_connected_nodes(
      std::int64_t limit = 10) const;
  // Lets a thought connector propose edges for one node and adds them.
  // Connector: connect(node, candidates, existing_edges, context) returning a
  // pair (result, new edges), and optionally embed_copy(node copy) -> bool,
  // which gives a private copy of a node without a vector the vector connect
  // would compute: it runs before the lock is taken, so that no embedding
  // holds up the graph's readers, and the node takes the copy's vector under
  // the lock unless it gained one meanwhile (connect files it from the node,
  // so a vector the node did not take is filed nowhere). Throws KeyError
  // "Node <id> not found", also for a node removed while its copy was
  // embedded.
  template <typename Connector, typename Context>
  auto connect_node(const std::string& node_id, Connector& connector, const Context* context) {
    NodePtr node;
    NodePtr stored;  // what the graph held when `node` was read
    std::optional<std::vector<float>> vector;
    if constexpr (requires(MemoryNode& copy) { { connector.embed_copy(copy) } -> std::convertible_to<bool>; }) {
      NodePtr copy;
      {
        Lock held = lock();
        node = get_node_or_raise(node_id);
        stored = get_raw_node(node_id);
        if (!node->content_embedding) copy = node->clone();
      }
      if (copy && connector.embed_copy(*copy)) vector = std::move(copy->content_embedding);
    }
    Lock held = lock();
    // The node read above while the graph still holds the same object (a
    // sealed node is not opened twice), else the node as it is now.
    if (!node || get_raw_node(node_id) != stored) node = get_node_or_raise(node_id);
    if (vector && !node->content_embedding) node->content_embedding = std::move(vector);
    // The candidates as stored: a sealed one is never opened, and its
    // sentinel is no text to match (a connector compares vectors, or the
    // words of readable content only).
    std::vector<NodePtr> candidates;
    for (NodePtr& other : all_raw_nodes())
      if (other->id != node_id) candidates.push_back(std::move(other));
    std::vector<EdgePtr> existing = get_edges_for_node(node_id);
    auto [result, new_edges] = connector.connect(node, candidates, existing, context);
    for (const auto& edge : new_edges) add_edge(edge);
    return result;
  }
  // Adds the node and connects it; a duplicate returns the node that holds
  // the content, and a lone node is not connected (empty results naming it,
  // built as Result{node_id}). The connection runs as connect_node's, after
  // the add: a node another thread removes in between raises its KeyError.
  template <typename Connector, typename Context>
  auto add_and_connect_node(NodePtr node, Connector& connector, const Context* context) {
    using Result = std::decay_t<decltype(connect_node(node->id, connector, context))>;
    {
      Lock held = lock();
      if (!add_node(node)) {
        NodePtr existing = find_active_duplicate(*node);
        NodePtr target = existing ? existing : node;
        Result result{target->id};
        return std::pair<NodePtr, Result>(target, std::move(result));
      }
      if (node_count() == 1) {
        Result result{node->id};
        return std::pair<NodePtr, Result>(node, std::move(result));
      }
    }
    Result result = connect_node(node->id, connector, context);
    return std::pair<NodePtr, Result>(node, std::move(result));
  }

  // Pending changes for persistence.
  bool has_pending_changes() const;
  PendingChanges get_pending_changes() const;
  PendingChangeCounts get_pending_change_counts() const;
  // Empties all twelve sets. A flush that saved a record taken earlier should
  // use clear_persisted_changes(record) instead, so writes made meanwhile stay
  // pending.
  void clear_pending_changes();
  // Removes exactly the ids named under each key; other keys are ignored.
  void clear_persisted_changes(const PendingChanges& persisted);
  // An empty record stamped as a copy taken now, for a writer that saves one
  // record outside the graph's lock: it names the ids it saved and hands the
  // record to clear_persisted_changes, and an id written again after this
  // call stays pending.
  PendingChanges new_persisted_record() const;
  void mark_node_for_persist(const std::string& node_id);
  void mark_edge_for_persist(const std::string& edge_id);
  std::vector<NodePtr> get_dirty_nodes() const;
  std::vector<EdgePtr> get_dirty_edges() const;

  // Whole-graph JSON. Stubs are paged in first; base::Error when one cannot
  // be, so a placeholder is never written as the memory.
  base::Json to_dict();
  // Nodes are loaded without de-duplication; edges whose ends are missing are
  // dropped; clusters and boundaries are placed directly.
  static std::unique_ptr<MemoryGraph> from_dict(const base::Json& data,
                                                const base::Clock& clock = base::system_clock());
  // Writes the file atomically, owner-only (0600). indent < 0: one line.
  std::filesystem::path save_to_file(const std::filesystem::path& file_path, int indent = 2,
                                     bool ensure_dir = true);
  static std::unique_ptr<MemoryGraph> load_from_file(const std::filesystem::path& file_path,
                                                     const base::Clock& clock = base::system_clock());

  // Recall entries and the container protocol.
  template <typename Retriever, typename Context>
  auto retrieve(const std::string& query, Retriever& retriever, const Context* context = nullptr) {
    return retriever.retrieve(query, *this, context);
  }
  // Throws KeyError "Node <id> not found" when the node map lacks the id.
  template <typename Retriever, typename Context>
  auto retrieve_related(const std::string& node_id, Retriever& retriever,
                        const Context* context = nullptr) {
    if (!has_node(node_id)) throw base::KeyError("Node " + node_id + " not found");
    return retriever.retrieve_from_node(node_id, *this, context);
  }
  std::size_t size() const { return node_count(); }
  bool contains(const std::string& node_id) const { return has_node(node_id); }
  // "MemoryGraph(nodes=<n>, edges=<m>)"
  std::string to_string() const;
  // --- end queries ---

 private:
  struct NodeSlot;
  struct EdgeSlot;
  struct AdjEntry;
  struct Impl;
  enum class Unfile : std::uint8_t { by_object, full, quiet };

  // Slot helpers (all under mu_).
  std::uint32_t node_slot(std::string_view node_id) const;
  std::uint32_t edge_slot(std::string_view edge_id) const;
  const NodePtr& stored(std::uint32_t slot) const;
  NodePtr read_out(std::uint32_t slot) const;
  // The stored nodes `match` accepts (retrievable ones, or all in map order),
  // read out.
  std::vector<NodePtr> scan_stored(bool retrievable_only,
                                   const std::function<bool(const MemoryNode&)>& match) const;
  std::string_view slot_id(std::uint32_t slot) const;
  std::string_view intern_node_id(std::string_view id);
  std::string_view intern_edge_id(std::string_view id);
  std::uint32_t allocate_node_slot(std::string_view id, NodePtr node);
  void release_node_slot(std::uint32_t slot);
  void store_node(std::uint32_t slot, const NodePtr& node);
  bool is_stub(const MemoryNode& node) const { return !node._materialized; }
  // A write of the node other than an accessibility write: its next save must
  // write the whole record.
  void note_node_write(std::uint32_t slot);
  // Drops the stubs whose records the store deleted as damaged while reading
  // them (and that it no longer holds), with their edges. Only where no
  // caller up the stack keeps a slot number across the call.
  void drop_purged_stubs();

  void file_node(std::uint32_t slot, const MemoryNode& node);
  void unfile_node(std::uint32_t slot, Unfile how, const MemoryNode* node);
  void record_snapshots(std::uint32_t slot, const MemoryNode& node);
  void install_full_node(std::uint32_t slot, const NodePtr& full_node);
  NodePtr page_in_one(std::uint32_t slot);
  std::int64_t batch_materialize_slots(const std::vector<std::uint32_t>& slots);
  bool duplicate_holder(const MemoryNode& candidate, NodePtr* holder_out);
  void add_fingerprint_holder(std::uint32_t slot, const graph_detail::Fingerprint& fp);
  void remove_fingerprint_holder(std::uint32_t slot);
  void notify_projection_added(const MemoryNode& node);
  bool add_node_locked(NodePtr node, bool skip_dedup, bool emit_created,
                       bool stamp_client_project);
  void remove_node_locked(std::uint32_t slot, NodePtr* removed);
  std::uint32_t allocate_edge_slot(std::string_view id, EdgePtr edge);
  void release_edge_slot(std::uint32_t eslot);
  void notify_graph_write();
  void update_node_locked(const NodePtr& node, UpdateNodeOptions options);
  void add_edge_locked(const EdgePtr& edge, bool emit_created);
  // update_edge under the held lock; `id_hash` is hash_text(edge->id).
  void update_edge_locked(const EdgePtr& edge, UpdateEdgeOptions options, std::size_t id_hash);
  // The store of update_edge_locked once the slot is known, without the
  // write notification and the events; returns the weight the graph saw
  // before.
  std::optional<double> store_edge_slot(std::uint32_t eslot, const EdgePtr& edge, UpdateEdgeOptions options,
                                        std::size_t id_hash);
  void emit_edge_updated(const MemoryEdge& edge, std::optional<double> old_weight);
  EdgePtr remove_edge_locked(std::uint32_t eslot);
  void link_add(std::uint32_t a, std::uint32_t b, std::uint32_t eslot);
  void link_remove(std::uint32_t a, std::uint32_t b, std::uint32_t eslot);
  std::uint32_t find_adj(std::uint32_t a, std::uint32_t b) const;
  void compact_adj(std::uint32_t a);
  void emit(std::string_view type, const std::function<base::Json()>& build);
  graph_detail::ViewSet& delta(DeltaSet set);
  const graph_detail::ViewSet& delta(DeltaSet set) const;
  std::string_view intern_for(DeltaSet set, std::string_view id);
  bool pending_persistence(std::string_view node_id) const;
  NodePtr materialize_for_write(std::uint32_t slot);
  bool supersede_locked(const std::string& predecessor_id, const std::string& successor_id,
                        SupersessionRefusal* refusal, bool check_links);
  // The slot of the node that the link of the node in `slot` names, when the
  // graph holds it (kNone otherwise).
  std::uint32_t linked_slot(std::uint32_t slot, std::optional<std::string> MemoryNode::*link) const;
  void record_retirement_prior_state(std::string_view node_id, NodeState prior);
  // Supersession links of every node, gathered once for a whole erasure.
  struct LinkScan;
  // Returns the predecessors restored. A predecessor whose line of revisions
  // goes on past the erased node (the scan's newer_kept) is linked to the
  // next revision kept instead; `relinked` (when given) gains it, that
  // revision when its back-pointer changed, and the kept nodes whose link to
  // the erased node was only cut.
  std::vector<std::string> repair_inbound(const std::string& erased_id,
                                          const std::unordered_set<std::string>& also_erasing,
                                          const LinkScan* links,
                                          std::vector<std::string>* relinked = nullptr);
  std::vector<std::string> clear_outbound(const std::string& erased_id,
                                          const std::unordered_set<std::string>& also_erasing,
                                          const LinkScan* links);
  std::vector<std::string> predecessors_of(const std::string& node_id, const LinkScan* links);
  // Fills the scan's next revisions kept, for an erasure of `targets`.
  void note_newer_revisions_kept(LinkScan& links, const std::vector<std::string>& targets,
                                 const std::unordered_set<std::string>& also_erasing);

  // --- queries ---
  // Strengthens the edge in slot `es` (kNone: no edge joins the pair); a
  // created co-access edge leaves its slot in `es`.
  bool strengthen_slot_locked(const std::string& node_a_id, const std::string& node_b_id,
                              std::uint32_t& es, double amount, bool create_if_missing);
  std::vector<NodePtr> nodes_of_slots(const std::vector<std::uint32_t>& slots) const;
  // --- end queries ---

  mutable std::recursive_mutex mu_;
  const base::Clock& clock_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<HotNodeCache> _hot_cache;
  std::unique_ptr<InvariantContract> _supersession_contract;
  std::shared_ptr<GraphEventSink> _event_bus;
  std::shared_ptr<NodeContentSealer> _encryption_manager;
  std::shared_ptr<GraphStore> _storage_backend;
  std::shared_ptr<ChangeTracker> _change_tracker;
  std::shared_ptr<ProjectionLayer> _projection_layer;
  std::optional<std::string> _client_project;
  std::optional<std::int64_t> _sync_disk_count;
  std::uint64_t _retrievable_version = 0;
  std::shared_ptr<const RetrievableIdSnapshot> _retrievable_ids_snapshot_cache;
};

}  // namespace orvel::core
