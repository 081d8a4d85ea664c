/*
 * Fallback answers for a store that implements just the required calls. Batch loading is built on
 * load_node and text loading on the batch, so a backend that overrides a lower step changes the
 * ones above it too. The remaining defaults return empty results or zero.
 */
#include "orvel/core/graph_store.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel/core/memory_node.hpp"

namespace orvel::core {

NodeBatch GraphStore::load_nodes_batch(const std::vector<std::string>& node_ids) {
  NodeBatch out;
  std::unordered_set<std::string> seen;
  for (const auto& id : node_ids) {
    // The id is marked before loading, so a repeated id that failed to load is not tried again.
    if (!seen.insert(id).second) continue;
    if (auto node = load_node(id)) out.emplace_back(id, std::move(node));
  }
  return out;
}

StoredNodeText node_text_of_record(std::string node_id, const base::Json& record) {
  StoredNodeText out{std::move(node_id), std::nullopt, std::nullopt};
  if (!record.is_object()) return out;
  if (auto it = record.find("content"); it != record.end() && it->is_string())
    out.content = it->get<std::string>();
  if (auto ep = record.find("epistemic"); ep != record.end() && ep->is_object()) {
    if (auto c = ep->find("confidence"); c != ep->end() && c->is_number()) {
      const double v = c->get<double>();
      // Out-of-range values are dropped, not clamped: 1.5 leaves confidence none, and NaN fails
      // both comparisons.
      if (v >= 0.0 && v <= 1.0) out.confidence = v;
    }
  }
  return out;
}

std::vector<StoredNodeText> GraphStore::load_node_texts(const std::vector<std::string>& node_ids) {
  std::vector<StoredNodeText> out;
  for (auto& [id, node] : load_nodes_batch(node_ids)) {
    // An overriding batch load might hand back a null node.
    if (!node) continue;
    out.push_back(StoredNodeText{id, node->content, node->epistemic.confidence});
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
