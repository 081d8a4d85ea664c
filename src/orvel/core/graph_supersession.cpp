// MemoryGraph: supersession, the single writer of retirements, and its
// measured guard.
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
