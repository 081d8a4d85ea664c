#pragma once
// Small builders of nodes and edges for the storage tests.
#include <memory>
#include <string>
#include <vector>

#include "orvel/base/time.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::testing {

// An active node with the given content, domains and id (fresh id when empty).
inline std::shared_ptr<core::MemoryNode> make_node(const std::string& content,
                                                   std::vector<std::string> domains = {},
                                                   const std::string& id = {},
                                                   const base::Clock& clock = base::system_clock()) {
  auto node = core::MemoryNode::create(content, clock);
  if (!id.empty()) node->id = id;
  node->state = core::NodeState::ACTIVE;
  if (!domains.empty()) node->context.mut().domain = std::move(domains);
  return node;
}

inline std::shared_ptr<core::MemoryEdge> make_edge(const std::string& source,
                                                   const std::string& target,
                                                   const std::string& id = {},
                                                   const base::Clock& clock = base::system_clock()) {
  auto edge = std::make_shared<core::MemoryEdge>(source, target, clock);
  if (!id.empty()) edge->id = id;
  return edge;
}

}  // namespace orvel::testing
