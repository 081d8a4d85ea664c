#pragma once
// Records the memory graph's query operations hand out: contradiction
// triples, similarity hits, integrity reports and the pending-change record
// that persistence drains. Included by graph.hpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::core {

// A `contradicts` edge whose two ends are both FACTs; node_a is the edge's
// source, node_b its target.
struct ContradictionTriple {
  std::shared_ptr<MemoryNode> node_a;
  std::shared_ptr<MemoryNode> node_b;
  std::shared_ptr<MemoryEdge> edge;
};

// A node with its similarity score in [0, 1] ((cosine + 1) / 2).
struct ScoredNode {
  std::shared_ptr<MemoryNode> node;
  double score = 0.0;
};

// The twelve keys of the pending-change record, in record order.
inline constexpr std::string_view PENDING_CHANGE_KEYS[12] = {
    "dirty_nodes",   "added_nodes",   "dirty_edges",      "added_edges",
    "blob_changed_edges", "dirty_clusters", "deleted_nodes", "deleted_edges",
    "deleted_clusters",   "classification_changed", "state_changed", "blob_changed",
};

// The pending-change record: for each of the twelve keys the ids the matching
// set held when the record was taken (copies the caller owns). Also the form
// in which a caller reports what it saved to clear_persisted_changes: fill
// only the keys it saved.
class PendingChanges {
 public:
  using IdSet = std::unordered_set<std::string>;

  PendingChanges();
  // The ids under `key`; throws base::KeyError for a key outside the twelve.
  const IdSet& at(std::string_view key) const;
  IdSet& at(std::string_view key);
  // Adds ids under `key` (throws base::KeyError for an unknown key).
  PendingChanges& add(std::string_view key, const std::string& id);
  PendingChanges& add(std::string_view key, const std::vector<std::string>& ids);
  // Keys in record order with their sets.
  const std::vector<std::pair<std::string, IdSet>>& entries() const { return entries_; }
  // True when no key holds an id.
  bool empty() const;
  // {"dirty_nodes": [ids sorted], ...} in record order.
  base::Json to_json() const;
  // The copy generation of a record taken by get_pending_changes; 0 for a
  // record a caller built itself.
  std::uint64_t generation() const { return generation_; }

 private:
  friend class MemoryGraph;
  std::vector<std::pair<std::string, IdSet>> entries_;
  std::uint64_t generation_ = 0;
};

// The sizes of the six primary sets and their sum.
struct PendingChangeCounts {
  std::size_t dirty_nodes = 0;
  std::size_t dirty_edges = 0;
  std::size_t dirty_clusters = 0;
  std::size_t deleted_nodes = 0;
  std::size_t deleted_edges = 0;
  std::size_t deleted_clusters = 0;
  std::size_t total = 0;
  // {"dirty_nodes", "dirty_edges", "dirty_clusters", "deleted_nodes",
  //  "deleted_edges", "deleted_clusters", "total"}
  base::Json to_dict() const;
};

class MemoryGraph;
class RetrievableIdSnapshot;
// The graph's frozen retrievable-id snapshot: the same object while the
// retrievable set's version and size stay the same.
std::shared_ptr<const RetrievableIdSnapshot> retrievable_id_snapshot(MemoryGraph& graph);

// The outcome of one decay pass.
struct DecayCounts {
  std::int64_t decayed_count = 0;
  std::int64_t removed_count = 0;
};

}  // namespace orvel::core
