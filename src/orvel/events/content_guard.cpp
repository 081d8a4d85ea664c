/*
 * Decides whether a node's content may leave, refusing critical nodes, those the graph's
 * encryption manager would encrypt, and content that is unreadable.
 */
#include "orvel/events/content_guard.hpp"

#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"

namespace orvel::events {

bool content_may_leave(const core::MemoryGraph& graph, const core::MemoryNode& node) {
  if (node.sensitivity && *node.sensitivity == "critical") return false;
  // Without an encryption manager this test is skipped.
  if (const auto sealer = graph.encryption_manager(); sealer && sealer->should_encrypt(node.sensitivity))
    return false;
  return !core::is_unreadable(node.content);
}

}  // namespace orvel::events
