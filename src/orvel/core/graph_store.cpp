#include "orvel/core/graph_store.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

namespace orvel::core {

NodeBatch GraphStore::load_nodes_batch(const std::vector<std::string>& node_ids) {
  NodeBatch out;
  std::unordered_set<std::string> seen;
  for (const auto& id : node_ids) {
    if (!seen.insert(id).second) continue;
    if (auto node = load_node(id)) out.emplace_back(id, std::move(node));
  }
  return out;
}

std::vector<std::string> GraphStore::get_recent_node_ids(std::int64_t /*limit*/) { return {}; }

std::int64_t GraphStore::batch_update_counters(const std::vector<CounterUpdate>& /*updates*/) {
  return 0;
}

std::vector<base::Json> GraphStore::load_tombstones() { return {}; }

std::vector<std::string> GraphStore::take_purged_node_ids() { return {}; }

std::vector<std::string> GraphStore::find_supersession_predecessors(const std::string& /*node_id*/) {
  return {};
}

}  // namespace orvel::core
