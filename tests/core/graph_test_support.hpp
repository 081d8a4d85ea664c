/*
 * Builds the nodes, stubs and edges the graph tests feed in, and stands in for two collaborators a
 * graph can be given, the event sink and the content sealer. RecordingSink keeps events in the
 * order they arrive. FakeSealer splits a sensitive node in two: its plain text goes into a map
 * under the node's id, and the graph receives a clone with a marker in its place. Reading reverses
 * this by matching the marker and looking the text up again, so the id must stay the same between
 * sealing and opening.
 */
#pragma once
// Builders and recorders shared by the graph tests.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/text.hpp"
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
  // Written only when domains are given, so the context otherwise stays as create made it.
  if (!domains.empty()) node->context.mut().domain = std::move(domains);
  return node;
}

// A stub as the storage loader builds it (content is the column value).
inline std::shared_ptr<MemoryNode> make_stub(const std::string& id,
                                             NodeState state = NodeState::ACTIVE,
                                             const std::string& content = "[ENCRYPTED]") {
  // The default placeholder content has no id in it, so FakeSealer does not mistake a stub for a
  // node it sealed itself.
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
    // Thrown before the event is stored, so a failed emit leaves no trace in events; the guard
    // releases the lock on the way out.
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

// In-memory sealing of nodes whose sensitivity is "high": the map keeps a
// copy carrying a sentinel, reads hand out opened copies.
class FakeSealer : public orvel::core::NodeContentSealer {
 public:
  // The id is part of the marker, so content copied from another sealed node does not match.
  static std::string sentinel(const std::string& id) { return "[ENCRYPTED:" + id + "]"; }
  std::shared_ptr<MemoryNode> seal_for_storage(const std::shared_ptr<MemoryNode>& node) override {
    // Must come first. Sealing an already sealed node again would store the marker as its plain
    // text and lose the real content.
    if (node->content == sentinel(node->id)) return node;
    if (!should_encrypt(node->sensitivity)) {
      // The node may have been sealed before its sensitivity changed, so any old plain text under
      // this id is dropped.
      sealed.erase(node->id);
      return node;
    }
    sealed[node->id] = node->content;
    // The clone leaves the caller's node with its plain text.
    auto copy = node->clone();
    copy->content = sentinel(node->id);
    return copy;
  }
  std::shared_ptr<MemoryNode> open_for_read(const std::shared_ptr<MemoryNode>& stored) override {
    auto it = sealed.find(stored->id);
    // A node that is not sealed, or whose text is no longer held, is returned as it is and not
    // copied, so changes to it reach the stored node.
    if (stored->content != sentinel(stored->id) || it == sealed.end()) return stored;
    auto copy = stored->clone();
    copy->content = it->second;
    return copy;
  }
  void drop(const std::string& id) override { sealed.erase(id); }
  void clear() override { sealed.clear(); }
  std::string content_preview(const MemoryNode& stored, std::size_t max_len) override {
    if (stored.content == sentinel(stored.id)) return "[ENCRYPTED]";
    return orvel::base::cp_cut(stored.content, max_len);
  }
  bool should_encrypt(const std::optional<std::string>& sensitivity) override {
    // A node without a sensitivity is not sealed.
    return sensitivity && *sensitivity == "high";
  }
  std::map<std::string, std::string> sealed;
};

}  // namespace orvel::testing
