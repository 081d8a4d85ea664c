#pragma once
// The test every agent applies before a memory's text leaves the process for
// a host's language model: the content is readable (no placeholder, no
// sealed sentinel), the graph does not keep the node sealed, and the node is
// not marked "critical" (in any letter case).
namespace orvel::core {
class MemoryGraph;
class MemoryNode;
}  // namespace orvel::core

namespace orvel::agents {

// Call under the graph's lock.
bool content_may_leave(const core::MemoryGraph& graph, const core::MemoryNode& node);

}  // namespace orvel::agents
