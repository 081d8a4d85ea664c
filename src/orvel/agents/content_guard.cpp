/*
 * Decides whether a node's text may be handed out, testing its sensitivity before its content; the
 * sealing test is skipped when the graph has no encryption manager.
 */
#include "orvel/agents/content_guard.hpp"

#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/security/crypto/profiles.hpp"

namespace orvel::agents {

bool content_may_leave(const core::MemoryGraph& graph, const core::MemoryNode& node) {
  if (security::crypto::is_critical_sensitivity(node.sensitivity)) return false;
  if (const auto sealer = graph.encryption_manager(); sealer && sealer->should_encrypt(node.sensitivity))
    return false;
  return !core::is_unreadable(node.content);
}

}  // namespace orvel::agents
