#pragma once
// MemoryBackend: a store held in two insertion-ordered maps and nowhere else.
//
// It implements the contract's abstract operations and keeps the defaults for
// everything else (no tombstones, staging queue, counter batches or embedding
// rows beyond what the node records carry). The maps hold the very node and
// edge objects handed to the save operations, and reads hand those objects
// out: nothing is copied, so a change the owner makes after saving is seen by
// later reads at once.
//
// Order: a new id is appended, saving an id already held replaces the object
// in place, a deletion removes the entry. Every list the reads return follows
// this order.
//
// The JSON backend builds on it and writes the maps to its file after every
// change. All operations take one internal lock.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvel/base/ordered_map.hpp"
#include "orvel/storage/backend.hpp"

namespace orvel::storage {

class MemoryBackend : public StorageBackend {
 public:
  explicit MemoryBackend(const base::Clock& clock = base::system_clock());
  ~MemoryBackend() override;

  bool save_node(const NodePtr& node) override;
  NodePtr load_node(const std::string& node_id) override;
  bool delete_node(const std::string& node_id,
                   std::source_location caller = std::source_location::current()) override;
  bool node_exists(const std::string& node_id) override;
  std::vector<NodePtr> load_all_nodes() override;
  std::int64_t count_nodes() override;

  bool save_edge(const EdgePtr& edge) override;
  EdgePtr load_edge(const std::string& edge_id) override;
  bool delete_edge(const std::string& edge_id) override;
  bool edge_exists(const std::string& edge_id) override;
  std::vector<EdgePtr> load_all_edges() override;
  std::vector<EdgePtr> load_edges_for_node(const std::string& node_id) override;
  std::int64_t count_edges() override;

  // Each held node is replaced by a copy carrying the value (an object handed
  // out earlier is not changed under its holder); one change for the call.
  std::vector<std::string> update_accessibility_bulk(const std::vector<AccessibilityUpdate>& updates) override;

  // The number of entries given (repeated ids included); an empty list still
  // counts as a change.
  std::int64_t save_nodes_bulk(const std::vector<NodePtr>& nodes) override;
  std::int64_t save_edges_bulk(const std::vector<EdgePtr>& edges) override;
  bool clear_all() override;

  // backend_type "memory", no path, version "1.0.0".
  StorageMetadata get_metadata() override;
  void close() override;

 protected:
  // Runs after every change of the maps, under the lock. The default stamps
  // the last-modified time; a backend with a file writes it here (an error
  // reaches the caller of the changing operation, the change stays).
  virtual void on_change();

  mutable std::recursive_mutex mu_;
  base::OrderedMap<std::string, NodePtr> nodes_;
  base::OrderedMap<std::string, EdgePtr> edges_;
  std::optional<StoreTime> created_at_;
  std::optional<StoreTime> last_modified_;
};

}  // namespace orvel::storage
