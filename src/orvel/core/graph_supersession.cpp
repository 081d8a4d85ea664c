// MemoryGraph: supersession, the single writer of retirements, and its
// measured guard.
#include <optional>
#include <string>
#include <unordered_set>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph_impl.hpp"
#include "orvel/core/invariants.hpp"

namespace orvel::core {

using namespace graph_detail;

void MemoryGraph::_close_valid_window(MemoryNode& predecessor, const MemoryNode& successor) {
  if (predecessor.temporal.valid_to.has_value()) return;  // closed once, by the first retirement
  predecessor.temporal.valid_to =
      successor.temporal.observed_at.value_or(successor.temporal.created_at);
}

bool MemoryGraph::closes_supersession_cycle(const std::string& predecessor_id,
                                            const std::string& successor_id) const {
  if (predecessor_id.empty() || successor_id.empty()) return false;
  if (predecessor_id == successor_id) return true;
  Lock held = lock();
  // Follows one kind of link from `start` and tells whether it reaches
  // `target`. A loop already in the data ends the walk at the first node seen
  // again, and no walk is longer than the graph.
  const auto reaches = [&](const std::string& start, const std::string& target,
                           std::optional<std::string> MemoryNode::*link) {
    std::unordered_set<std::uint32_t> seen;
    std::string_view at = start;
    for (std::size_t steps = 0; steps <= impl_->live_nodes; ++steps) {
      if (at == target) return true;
      const std::uint32_t s = node_slot(at);
      if (s == kNone || !seen.insert(s).second) return false;
      const NodePtr& node = stored(s);
      if (!node) return false;
      const std::optional<std::string>& next = (*node).*link;
      if (!next || next->empty()) return false;
      at = *next;
    }
    return false;
  };
  if (reaches(successor_id, predecessor_id, &MemoryNode::superseded_by)) return true;
  // The successor gains a back-pointer only while it has none.
  const std::uint32_t ss = node_slot(successor_id);
  if (ss == kNone || !stored(ss)) return false;
  const auto& back = stored(ss)->supersedes;
  if (back && !back->empty()) return false;
  return reaches(predecessor_id, successor_id, &MemoryNode::supersedes);
}

bool MemoryGraph::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  if (predecessor_id.empty() || successor_id.empty()) return false;
  if (predecessor_id == successor_id) {
    graph_logger()->warn("supersede: refusing self-supersession for {}",
                         base::short_id(predecessor_id));
    return false;
  }
  Lock held = lock();
  const std::uint32_t ss = node_slot(successor_id);
  if (ss == kNone)
    throw base::ValueError("supersede: successor " + successor_id +
                           " is not in the graph -- refusing to write a dangling superseded_by "
                           "pointer. Add the successor node before recording the supersession.");
  if (node_slot(predecessor_id) == kNone) return false;
  NodePtr successor = materialize_for_write(ss);
  if (!_cascades_from(successor_id, predecessor_id)) {
    _supersession_contract->observe("illegal_supersessions_refused", 1);
    graph_logger()->error(
        "supersede: REFUSED {} -> {}. The successor declares it was derived from this belief by "
        "{}, which does not carry the belief's content, so it cannot replace it (i-0116). The "
        "derivation stands; the retirement does not.",
        base::short_id(predecessor_id), base::short_id(successor_id),
        value_text(successor->provenance->derivation_method));
    return false;
  }
  if (closes_supersession_cycle(predecessor_id, successor_id)) {
    graph_logger()->warn(
        "supersede: refusing {} -> {}, which would close a loop of supersessions (the two are "
        "already linked the other way round)",
        base::short_id(predecessor_id), base::short_id(successor_id));
    return false;
  }
  // The retirement rewrites the predecessor's stored record (valid_to is not
  // a stub column): page it in first.
  const std::uint32_t ps = node_slot(predecessor_id);
  NodePtr predecessor = materialize_for_write(ps);
  if (predecessor->is_retrievable()) {
    predecessor->mark_historical(successor_id);
  } else {
    // A retracted, quarantined or pending belief stays out of recall: the
    // lineage is recorded, the state is kept.
    predecessor->superseded_by = successor_id;
  }
  if (!successor->supersedes || successor->supersedes->empty()) {
    successor->supersedes = predecessor_id;
    update_node_locked(successor, UpdateNodeOptions{});
  }
  _close_valid_window(*predecessor, *successor);
  update_node_locked(predecessor, UpdateNodeOptions{});
  return true;
}

std::vector<std::string> MemoryGraph::check_supersession_invariant() {
  Lock held = lock();
  std::vector<std::string> breached = _supersession_contract->check();
  _supersession_contract->begin_cycle();
  return breached;
}

}  // namespace orvel::core
