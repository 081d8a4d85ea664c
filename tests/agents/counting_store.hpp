#pragma once
// A graph store that hands every call to a storage backend and counts the
// page-ins, so a test can tell how much of a demand-paged store was read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvel/core/graph_store.hpp"
#include "orvel/storage/backend.hpp"

namespace orvel::testing {

class CountingStore : public orvel::core::GraphStore {
 public:
  explicit CountingStore(std::shared_ptr<orvel::storage::StorageBackend> store) : store_(std::move(store)) {}

  std::shared_ptr<orvel::core::MemoryNode> load_node(const std::string& id) override {
    ++loads;
    return store_->load_node(id);
  }
  orvel::core::NodeBatch load_nodes_batch(const std::vector<std::string>& ids) override {
    ++loads;
    return store_->load_nodes_batch(ids);
  }
  bool node_exists(const std::string& id) override { return store_->node_exists(id); }
  std::int64_t count_nodes() override { return store_->count_nodes(); }
  std::vector<std::shared_ptr<orvel::core::MemoryEdge>> load_edges_for_node(const std::string& id) override {
    return store_->load_edges_for_node(id);
  }
  std::vector<std::string> take_purged_node_ids() override { return store_->take_purged_node_ids(); }

  int loads = 0;  // page-in calls, single or batched

 private:
  std::shared_ptr<orvel::storage::StorageBackend> store_;
};

}  // namespace orvel::testing
