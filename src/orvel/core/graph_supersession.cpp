// MemoryGraph: supersession, the single writer of retirements, the check of
// the links it would write, and its measured guard.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

namespace {

std::string_view link_text(const std::optional<std::string>& link) {
  return link ? std::string_view(*link) : std::string_view();
}

// Tells a walk along one kind of link that it has come round a loop already
// in the data (Brent's method: a mark moved to the walk's position at every
// power of two), so a walk keeps no set of the nodes it has seen.
class LoopGuard {
 public:
  bool repeats(std::uint32_t slot) {
    if (slot == mark_) return true;
    if (++since_mark_ == power_) {
      mark_ = slot;
      power_ *= 2;
      since_mark_ = 0;
    }
    return false;
  }

 private:
  std::uint32_t mark_ = kNone;
  std::size_t power_ = 1;
  std::size_t since_mark_ = 0;
};

}  // namespace

std::string SupersessionRefusal::loop_text() const {
  std::string out = "the two are already linked the other way round";
  if (loop_length > 2) {
    const std::size_t others = loop_length - 2;
    out += " through " + std::to_string(others) + (others == 1 ? " other memory" : " other memories");
  }
  return out;
}

std::uint32_t MemoryGraph::linked_slot(std::uint32_t slot, std::optional<std::string> MemoryNode::*link) const {
  const std::string_view to = link_text((*stored(slot)).*link);
  if (to.empty()) return kNone;
  const std::uint32_t s = node_slot(to);
  return s != kNone && stored(s) ? s : kNone;
}

SupersessionRefusal MemoryGraph::check_supersession_links(const std::string& predecessor_id,
                                                          const std::string& successor_id) const {
  using Kind = SupersessionRefusal::Kind;
  SupersessionRefusal out;
  if (predecessor_id.empty() || successor_id.empty()) return out;
  if (predecessor_id == successor_id) {
    out.kind = Kind::loop;
    out.loop_length = 1;
    return out;
  }
  Lock held = lock();
  const std::uint32_t ps = node_slot(predecessor_id);
  const std::uint32_t ss = node_slot(successor_id);
  if (ps == kNone || ss == kNone || !stored(ps) || !stored(ss)) return out;
  const std::size_t bound = impl_->live_nodes;

  // One successor per memory: a predecessor another held memory supersedes
  // is refused, with the end of that memory's chain, which the caller can
  // supersede instead. A successor the graph no longer holds is no link.
  const std::uint32_t current = linked_slot(ps, &MemoryNode::superseded_by);
  if (current != kNone && current != ss) {
    std::uint32_t end = current;
    LoopGuard guard;
    for (std::size_t steps = 0; steps < bound; ++steps) {
      const std::uint32_t next = linked_slot(end, &MemoryNode::superseded_by);
      if (next == kNone || guard.repeats(next)) break;
      end = next;
    }
    out.kind = Kind::already_superseded;
    out.superseded_by = std::string(slot_id(current));
    out.chain_end = std::string(slot_id(end));
    return out;
  }

  // Forward: the successor's chain of successors reaching the predecessor.
  // Linked already (current == ss), the chain gains no forward link.
  if (current != ss) {
    LoopGuard guard;
    std::uint32_t at = ss;
    for (std::size_t steps = 1; steps <= bound; ++steps) {
      at = linked_slot(at, &MemoryNode::superseded_by);
      if (at == kNone) break;
      if (at == ps) {
        out.kind = Kind::loop;
        out.loop_length = steps + 1;
        return out;
      }
      if (guard.repeats(at)) break;
    }
  }

  // Back: the successor gains a back-pointer only while it has none, and the
  // loop it would close runs down the predecessor's back-pointers. A
  // back-pointer that agrees with the forward link of the memory it names
  // (that memory's superseded_by names the holder), as supersede writes every
  // one, repeats that forward link, and a loop through links that agree is
  // the one the forward walk above finds: a predecessor whose back-pointer
  // agrees has its chain left unwalked, so extending a chain costs the same
  // however long it is. Only one whose back-pointer disagrees (older data,
  // or a node retired and taken back) has its chain walked, to its end.
  if (!link_text(stored(ss)->supersedes).empty()) return out;
  const std::uint32_t older = linked_slot(ps, &MemoryNode::supersedes);
  if (older == kNone || link_text(stored(older)->superseded_by) == predecessor_id) return out;
  LoopGuard guard;
  std::uint32_t at = older;
  for (std::size_t steps = 1; steps <= bound; ++steps) {
    if (at == ss) {
      out.kind = Kind::loop;
      out.loop_length = steps + 1;
      return out;
    }
    if (guard.repeats(at)) break;
    at = linked_slot(at, &MemoryNode::supersedes);
    if (at == kNone) break;
  }
  return out;
}

bool MemoryGraph::supersede(const std::string& predecessor_id, const std::string& successor_id,
                            SupersessionRefusal* refusal) {
  return supersede_locked(predecessor_id, successor_id, refusal, true);
}

bool MemoryGraph::_supersede_checked(const std::string& predecessor_id, const std::string& successor_id) {
  return supersede_locked(predecessor_id, successor_id, nullptr, false);
}

bool MemoryGraph::supersede_locked(const std::string& predecessor_id, const std::string& successor_id,
                                   SupersessionRefusal* refusal, bool check_links) {
  if (refusal) *refusal = SupersessionRefusal{};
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
  if (check_links) {
    SupersessionRefusal why = check_supersession_links(predecessor_id, successor_id);
    if (why.kind == SupersessionRefusal::Kind::loop) {
      graph_logger()->warn("supersede: refusing {} -> {}, which would close a loop of supersessions ({})",
                           base::short_id(predecessor_id), base::short_id(successor_id),
                           why.loop_text());
    } else if (why.kind == SupersessionRefusal::Kind::already_superseded) {
      graph_logger()->warn(
          "supersede: refusing {} -> {}: {} is already superseded by {}, and the current end of its chain is {}",
          base::short_id(predecessor_id), base::short_id(successor_id), base::short_id(predecessor_id),
          base::short_id(why.superseded_by), base::short_id(why.chain_end));
    }
    if (why) {
      if (refusal) *refusal = std::move(why);
      return false;
    }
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
