#pragma once
// Builders and recorders shared by the graph tests.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::testing {

using orvel::core::MemoryEdge;
using orvel::core::MemoryNode;
using orvel::core::NodeState;

inline std::shared_ptr<MemoryNode> make_node(const std::string& id, const std::string& content,
                                             NodeState state = NodeState::ACTIVE,
                                             std::vector<std::string> domains = {}) {
  auto node = MemoryNode::create(content);
  node->id = id;
  node->state = state;
  if (!domains.empty()) node->context.mut().domain = std::move(domains);
  return node;
}

// A stub as the storage loader builds it (content is the column value).
inline std::shared_ptr<MemoryNode> make_stub(const std::string& id,
                                             NodeState state = NodeState::ACTIVE,
                                             const std::string& content = "[ENCRYPTED]") {
  orvel::core::StubRow row;
  row.id = id;
  row.content = content;
  const std::string state_text(orvel::core::value_text(state));
  row.state = state_text;
  row.epistemic_classification = "fact";
  return MemoryNode::from_stub(row);
}

inline std::shared_ptr<MemoryEdge> make_edge(const std::string& id, const std::string& source,
                                             const std::string& target,
                                             orvel::core::RelationshipType type =
                                                 orvel::core::RelationshipType::SEMANTIC,
                                             double weight = 0.5) {
  orvel::core::EdgeFields fields;
  fields.id = id;
  fields.source_node = source;
  fields.target_node = target;
  fields.relationship = orvel::core::RelationshipMetadata(type);
  orvel::core::WeightFields w;
  w.current = weight;
  fields.weight = orvel::core::WeightMetadata(w);
  return std::make_shared<MemoryEdge>(std::move(fields));
}

// Records every event it is handed; can be told to fail.
class RecordingSink : public orvel::core::GraphEventSink {
 public:
  void emit(std::string_view event_type, orvel::base::Json data) override {
    std::lock_guard lk(mu);
    if (fail) throw std::runtime_error("EventBus has been closed");
    events.emplace_back(std::string(event_type), std::move(data));
  }
  std::vector<std::string> kinds() const {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  mutable std::mutex mu;
  bool fail = false;
  std::vector<std::pair<std::string, orvel::base::Json>> events;
};

}  // namespace orvel::testing
