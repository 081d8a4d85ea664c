#pragma once
// Projection layer: derived views of the memory graph's nodes, kept current
// by the graph's node notifications. Domain, entity and session indexes, a
// salience table with a lazily re-sorted ranking, cached session bundles and a
// size- and time-limited cache of recall activation results.
//
// Nothing here is persisted; rebuild_from_graph recomputes it all.
//
// Locking: the layer has its own mutex, always taken inside the graph's lock
// (the graph notifies while holding its lock) and never held while the layer
// calls the graph. Cached results are handed out as shared pointers to const
// objects; callers copy before changing them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/base/time.hpp"

namespace orvel::core {

class MemoryGraph;
class MemoryNode;

inline constexpr std::int64_t SESSION_BUNDLE_CACHE_MAX = 500;
inline constexpr double ACTIVATION_MAP_TTL_S = 60.0;
inline constexpr std::int64_t ACTIVATION_MAP_MAX_ENTRIES = 1000;
inline constexpr double SALIENCE_REBUILD_INTERVAL_S = 300.0;

// One session's live node ids, grouped for a reader. The four lists are
// groupings of all_node_ids; a node can stand in several of them.
struct SessionBundle {
  std::string session_id;
  std::unordered_set<std::string> all_node_ids;
  std::vector<std::string> intuition_ids;     // tagged architectural_intuition
  std::vector<std::string> chain_anchor_ids;  // reasoning_chain with a chain: entity
  std::vector<std::string> decision_ids;      // facts tagged decision or principle
  std::vector<std::string> episodic_ids;      // memory kind episodic
  double built_at = 0.0;                      // monotonic seconds
};

class ProjectionLayer {
 public:
  // The four settings are stored as given. Ages come from clock.monotonic().
  explicit ProjectionLayer(std::int64_t session_cache_max = SESSION_BUNDLE_CACHE_MAX,
                           double activation_ttl_s = ACTIVATION_MAP_TTL_S,
                           std::int64_t activation_max = ACTIVATION_MAP_MAX_ENTRIES,
                           double salience_rebuild_s = SALIENCE_REBUILD_INTERVAL_S,
                           const base::Clock& clock = base::system_clock());
  ~ProjectionLayer();
  ProjectionLayer(const ProjectionLayer&) = delete;
  ProjectionLayer& operator=(const ProjectionLayer&) = delete;

  // ---- node notifications (sent by the graph's index maintenance) ----------
  // Files the node under its lower-cased domains and entities, its session and
  // its salience score; drops the session's bundle; empties the activation cache.
  void on_node_added(const MemoryNode& node);
  // Takes the id out of everything it was filed under (from what was recorded
  // when it was added); drops its session's bundle; empties the activation cache.
  void on_node_full_remove(const std::string& node_id);
  // The same as on_node_full_remove; the node's current values are not read.
  void on_node_removed(const std::string& node_id, const MemoryNode& node);
  // The reset the graph makes when it rebuilds its own indexes: empties the
  // indexes, bundles, activation cache and salience table and clears the dirty
  // flag; hit and miss counters and the last sort time stay.
  void reset_for_index_rebuild();
  // Any other graph write (edges, clear, bulk changes): empties the activation
  // cache so no result computed before the write is served after it.
  void on_graph_write();

  // ---- lookups (copies the caller owns) ------------------------------------
  std::unordered_set<std::string> get_domain_node_ids(std::string_view domain) const;
  std::unordered_set<std::string> get_entity_node_ids(std::string_view entity) const;
  std::unordered_set<std::string> get_session_node_ids(std::string_view session_id) const;
  // Each domain with the number of nodes filed under it, in first-filed order.
  base::OrderedMap<std::string, std::int64_t> get_all_domains() const;
  // The session ids equal to the prefix, or the prefix followed by letters only.
  std::unordered_set<std::string> session_ids_with_prefix(std::string_view prefix) const;

  // ---- session bundles -----------------------------------------------------
  // The cached bundle of the session, or a new one built from the graph's
  // nodes (retracted ones left out) and cached. Errors of the graph's lookup
  // (paging) reach the caller and nothing is cached.
  std::shared_ptr<const SessionBundle> get_session_bundle(const std::string& session_id,
                                                          MemoryGraph& graph);

  // ---- activation cache ------------------------------------------------------
  // The key is opaque. Results are stored type-erased; a lookup for another
  // type than the one stored is a miss.
  //
  // Every invalidation (node notifications, on_graph_write, reset, rebuild,
  // invalidate_activations) advances activation_epoch(). A recall that reads
  // the epoch before it starts and passes it to cache_activation stores
  // nothing when the graph changed in between, so a result that still holds a
  // forgotten or retracted memory never enters the cache.
  template <typename T>
  std::shared_ptr<const T> get_cached_activation(const std::string& embedding_hash) {
    return std::static_pointer_cast<const T>(lookup_activation(embedding_hash, typeid(T)));
  }
  // Returns false when nothing was stored (the epoch moved on).
  template <typename T>
  bool cache_activation(const std::string& embedding_hash, std::shared_ptr<const T> result,
                        std::optional<std::uint64_t> epoch_seen = std::nullopt) {
    return store_activation(embedding_hash, std::shared_ptr<const void>(std::move(result)),
                            typeid(T), epoch_seen);
  }
  std::uint64_t activation_epoch() const;
  // Empties the cache; returns how many entries it held (expired ones included).
  std::int64_t invalidate_activations();
  // First 16 hex digits of the SHA-256 of the values as little-endian float32.
  static std::string compute_embedding_hash(std::span<const float> embedding);
  static std::string compute_embedding_hash(std::span<const double> embedding);

  // ---- salience ----------------------------------------------------------------
  // Up to k (node id, score) pairs, highest score first; equal scores put the
  // later id first; NaN scores rank below every number. k <= 0 gives nothing.
  std::vector<std::pair<std::string, double>> get_top_salient(std::int64_t k = 20);
  void update_salience(const std::string& node_id, double score);

  // ---- whole layer ---------------------------------------------------------------
  // Empties everything, files every node of the graph and re-sorts the ranking.
  // Returns "domain_count", "entity_count", "session_count", "salience_count",
  // "node_count".
  base::Json rebuild_from_graph(MemoryGraph& graph);
  // The seventeen statistics keys.
  base::Json stats() const;

 private:
  struct ActivationEntry {
    std::shared_ptr<const void> result;
    std::type_index type;
    double created_at;
  };
  template <typename V>
  class LruMap;

  std::shared_ptr<const void> lookup_activation(const std::string& key, const std::type_info& type);
  bool store_activation(const std::string& key, std::shared_ptr<const void> result,
                        const std::type_info& type, std::optional<std::uint64_t> epoch_seen);
  void add_locked(const MemoryNode& node);
  void remove_locked(const std::string& node_id);
  void clear_activations_locked();
  void clear_all_locked();
  void resort_locked(double now);

  const std::int64_t session_cache_max_;
  const double activation_ttl_s_;
  const std::int64_t activation_max_;
  const double salience_rebuild_s_;
  const base::Clock& clock_;

  mutable std::mutex mutex_;
  base::OrderedMap<std::string, std::unordered_set<std::string>> domain_index_;
  std::unordered_map<std::string, std::vector<std::string>> node_domains_;
  std::unordered_map<std::string, std::unordered_set<std::string>> entity_index_;
  std::unordered_map<std::string, std::vector<std::string>> node_entities_;
  std::unordered_map<std::string, std::unordered_set<std::string>> session_index_;
  std::unordered_map<std::string, std::optional<std::string>> node_session_;
  std::unique_ptr<LruMap<std::shared_ptr<const SessionBundle>>> session_bundles_;
  std::unique_ptr<LruMap<ActivationEntry>> activation_cache_;
  std::int64_t activation_hits_ = 0;
  std::int64_t activation_misses_ = 0;
  std::uint64_t activation_epoch_ = 0;
  std::unordered_map<std::string, double> salience_entries_;
  std::vector<std::pair<double, std::string>> salience_sorted_;
  bool salience_dirty_ = false;
  double salience_last_rebuild_ = 0.0;
};

}  // namespace orvel::core
