#pragma once
// Helpers shared by the consolidation agent's source files.
#include <memory>
#include <string>
#include <string_view>

#include "orvel/base/log.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"

namespace orvel::core {
class MemoryGraph;
}

namespace orvel::agents::consolidation_detail {

// The one logger of the consolidation agent and its optimizer.
const base::Logger& consolidation_agent_logger();

// The first 8 characters of an id, for log lines.
inline std::string id8(std::string_view id) { return std::string(id.substr(0, 8)); }

// The content itself up to 50 characters, else its first 50 and "...".
std::string content_preview(std::string_view content);

// Whether the node is the stored form of a node whose content the graph keeps
// sealed: its content is its own sentinel, never text to compare or merge.
inline bool is_kept_sealed(const core::MemoryNode& node) {
  return core::is_own_sealed_sentinel(node.id, node.content);
}

// The node a pass scans for an id, under the graph's lock: a node the graph
// keeps sealed in its stored form, never opened (no pass of the agent uses
// sealed text); a stub as stored, not paged in (it carries no vector, so no
// merge takes it, and promotion judges it from its columns and edges first);
// any other as get_node serves it. Null for an unknown id.
std::shared_ptr<core::MemoryNode> scanned_node(core::MemoryGraph& graph, const std::string& id);

}  // namespace orvel::agents::consolidation_detail
