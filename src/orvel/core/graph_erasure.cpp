// MemoryGraph: erasure with cascade, evidence hold and supersession repair
// (an older revision is linked past an erased one to the next revision kept,
// or comes back when none is left), and the two supersession-link lookups.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "orvel/base/text.hpp"
#include "orvel/core/graph_impl.hpp"

namespace orvel::core {

using namespace graph_detail;

// Who names whom through superseded_by and supersedes, in node-map order.
// Entries may go stale while an erasure repairs links: readers check the
// node's current value before acting on an entry.
struct MemoryGraph::LinkScan {
  std::unordered_map<std::string, std::vector<std::string>> by_superseded_by;
  std::unordered_map<std::string, std::vector<std::string>> by_supersedes;
  // For each target that stands in a line of revisions: the first memory
  // after it along superseded_by that the erasure keeps, read before
  // anything was erased.
  std::unordered_map<std::string, std::string> newer_kept;

  static const std::vector<std::string>& of(
      const std::unordered_map<std::string, std::vector<std::string>>& m, const std::string& key) {
    // Never destroyed: threads and destructors that run as the process ends use it.
    static const std::vector<std::string>& none = *new std::vector<std::string>;
    auto it = m.find(key);
    return it == m.end() ? none : it->second;
  }
};

bool MemoryGraph::_is_crime_evidence(const MemoryNode& node) {
  return std::find(node.data_type_tags.begin(), node.data_type_tags.end(), "crime_evidence") !=
         node.data_type_tags.end();
}

bool MemoryGraph::_cascades_from(const std::string& child_id, const std::string& parent_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(child_id);
  if (s == kNone) return true;
  const MemoryNode& child = *stored(s);
  const auto& derived_from = child.provenance->derived_from;
  if (std::find(derived_from.begin(), derived_from.end(), parent_id) == derived_from.end())
    return true;
  const DerivationMethod method = child.provenance->derivation_method;
  if (method == DerivationMethod::NONE) return true;
  return is_content_carrying_method(method);
}

std::vector<std::string> MemoryGraph::collect_cascade_targets(const std::string& node_id) {
  Lock held = lock();
  Impl& g = *impl_;
  std::vector<std::string> result{node_id};
  std::unordered_set<std::string> visited{node_id};

  // parent id -> ids of the nodes whose provenance lists it, in map order.
  std::unordered_map<std::string, std::vector<std::string>> children_of;
  auto note_provenance = [&](const MemoryNode& node) {
    for (const auto& parent : node.provenance->derived_from)
      children_of[parent].push_back(node.id);
  };
  for (std::uint32_t s : g.order)
    if (s != kNone) note_provenance(*stored(s));

  // Breadth first, one level at a time. Before a level's children are judged,
  // the stubs among the level and its linked nodes are paged in, so that tags
  // and provenance are those of the full records. (A stub linked to nothing
  // cannot be found without reading every stored record.)
  std::vector<std::string> level{node_id};
  std::unordered_set<std::string> processed;  // parents whose children were admitted
  while (!level.empty()) {
    std::vector<std::string> next;
    auto admit = [&](const std::string& child, const std::string& parent) {
      if (visited.count(child) || !_cascades_from(child, parent)) return;
      visited.insert(child);
      result.push_back(child);
      next.push_back(child);
    };
    std::vector<std::uint32_t> stubs;
    std::unordered_set<std::uint32_t> queued;
    auto want = [&](const std::string& id) {
      const std::uint32_t s = node_slot(id);
      if (s == kNone || g.slots[s].has(kMaterializedId) || !is_stub(*stored(s))) return;
      if (queued.insert(s).second) stubs.push_back(s);
    };
    for (const auto& current : level) {
      want(current);
      const std::uint32_t cs = node_slot(current);
      if (cs == kNone) continue;
      // Every linked stub: its provenance may name `current` whatever the
      // type of the edge between them.
      for (const AdjEntry& a : g.slots[cs].adj)
        if (a.nbr != kNone) want(std::string(slot_id(a.nbr)));
    }
    if (!stubs.empty() && _storage_backend) {
      batch_materialize_slots(stubs);
      for (std::uint32_t s : stubs) {
        if (!g.slots[s].has(kLive) || is_stub(*stored(s))) continue;
        note_provenance(*stored(s));
        // A record read only now may name a parent whose turn has passed
        // (it was joined to a sibling, not to that parent).
        const std::string child(slot_id(s));
        const std::vector<std::string> parents = stored(s)->provenance->derived_from;
        for (const auto& parent : parents)
          if (processed.count(parent)) admit(child, parent);
      }
    }

    for (const auto& current : level) {
      const std::uint32_t cs = node_slot(current);
      if (cs != kNone) {
        const std::vector<std::uint32_t> edges = g.slots[cs].edges.to_vector();
        for (std::uint32_t es : edges) {
          const EdgePtr e = g.eslots[es].edge;
          if (e && e->target_node == current &&
              e->relationship.type == RelationshipType::DERIVES_FROM)
            admit(e->source_node, current);
        }
      }
      auto it = children_of.find(current);
      if (it != children_of.end()) {
        const std::vector<std::string> kids = it->second;
        for (const auto& kid : kids) admit(kid, current);
      }
    }
    processed.insert(level.begin(), level.end());
    level = std::move(next);
  }
  return result;
}

ErasureResult MemoryGraph::forget(const std::string& node_id, bool cascade) {
  Lock held = lock();
  const std::uint32_t root = node_slot(node_id);
  if (root == kNone) return ErasureResult{};
  // The hold and the cascade are judged on full records.
  materialize_for_write(root);
  return forget_targets(cascade ? collect_cascade_targets(node_id) : std::vector<std::string>{node_id});
}

void MemoryGraph::note_newer_revisions_kept(LinkScan& links, const std::vector<std::string>& targets,
                                            const std::unordered_set<std::string>& also_erasing) {
  auto& out = links.newer_kept;
  // Whether the erasure keeps the node in `slot`: it is not a target, or a
  // target held back as evidence (judged on its full record).
  const auto kept = [&](std::uint32_t slot) {
    return !also_erasing.count(std::string(slot_id(slot))) || _is_crime_evidence(*materialize_for_write(slot));
  };
  for (const auto& target : targets) {
    if (out.count(target)) continue;
    const std::uint32_t ts = node_slot(target);
    if (ts == kNone) continue;
    // The target and the erased targets after it, up to a kept memory, the
    // end of the line, or a target whose answer is known: all take the same
    // answer.
    std::vector<std::string> line{target};
    std::unordered_set<std::string> on_line{target};
    std::optional<std::string> found;
    for (std::uint32_t at = linked_slot(ts, &MemoryNode::superseded_by); at != kNone;
         at = linked_slot(at, &MemoryNode::superseded_by)) {
      std::string id(slot_id(at));
      if (kept(at)) {
        found = std::move(id);
        break;
      }
      if (auto known = out.find(id); known != out.end()) {
        found = known->second;
        break;
      }
      // A loop of targets in older data: its line ends with no memory kept.
      if (!on_line.insert(id).second) break;
      line.push_back(std::move(id));
    }
    if (!found) continue;
    for (auto& id : line) out.emplace(std::move(id), *found);
  }
}

ErasureResult MemoryGraph::forget_targets(const std::vector<std::string>& targets) {
  Lock held = lock();
  ErasureResult result;
  const std::unordered_set<std::string> also_erasing(targets.begin(), targets.end());
  // One pass over the node map for the links of the whole erasure, instead
  // of two per erased node.
  LinkScan links;
  for (std::uint32_t s : impl_->order) {
    if (s == kNone) continue;
    const MemoryNode& n = *stored(s);
    if (n.superseded_by) links.by_superseded_by[*n.superseded_by].emplace_back(slot_id(s));
    if (n.supersedes) links.by_supersedes[*n.supersedes].emplace_back(slot_id(s));
  }
  note_newer_revisions_kept(links, targets, also_erasing);
  for (const auto& target : targets) {
    std::uint32_t s = node_slot(target);
    if (s == kNone) continue;
    NodePtr node = materialize_for_write(s);
    result.content_previews.insert_or_assign(target, erasure_preview(node->content));
    if (_is_crime_evidence(*node)) {
      result.blocked_node_ids.push_back(target);
      continue;
    }
    for (auto& restored : repair_inbound(target, also_erasing, &links, &result.relinked_node_ids))
      result.restored_node_ids.push_back(std::move(restored));
    for (auto& cleared : clear_outbound(target, also_erasing, &links))
      result.relinked_node_ids.push_back(std::move(cleared));
    s = node_slot(target);
    if (s == kNone) continue;
    stored(s)->content_embedding.reset();
    for (std::uint32_t es : impl_->slots[s].edges)
      result.erased_edge_ids.emplace_back(impl_->eslots[es].id());
    remove_node_locked(s, nullptr);
    result.erased_node_ids.push_back(target);
  }
  return result;
}

std::vector<std::string> MemoryGraph::_repair_inbound_supersessions(
    const std::string& erased_id, const std::unordered_set<std::string>& also_erasing) {
  Lock held = lock();
  return repair_inbound(erased_id, also_erasing, nullptr);
}

std::vector<std::string> MemoryGraph::repair_inbound(
    const std::string& erased_id, const std::unordered_set<std::string>& also_erasing,
    const LinkScan* links, std::vector<std::string>* relinked) {
  std::vector<std::string> restored;
  const std::uint32_t es = node_slot(erased_id);
  const NodePtr erased = es == kNone ? nullptr : read_out(es);
  // The next revision the erasure keeps: the erased node's predecessors are
  // linked to it instead of coming back.
  std::optional<std::string> newer;
  if (links) {
    if (auto it = links->newer_kept.find(erased_id); it != links->newer_kept.end() && node_slot(it->second) != kNone)
      newer = it->second;
  }
  for (const auto& pid : predecessors_of(erased_id, links)) {
    if (also_erasing.count(pid)) continue;
    const std::uint32_t s = node_slot(pid);
    if (s == kNone) continue;
    // The repair rewrites the stored record: page it in first.
    NodePtr pred = materialize_for_write(s);
    if (!pred->superseded_by || *pred->superseded_by != erased_id) continue;
    if (newer) {
      // It stays as it is, superseded by the next revision; that revision
      // names it as its predecessor unless it names another memory that
      // stays.
      pred->superseded_by = *newer;
      update_node_locked(pred, UpdateNodeOptions{});
      if (relinked) relinked->push_back(pid);
      NodePtr next = materialize_for_write(node_slot(*newer));
      const std::string back = next->supersedes.value_or(std::string());
      const std::uint32_t bs = back.empty() ? kNone : node_slot(back);
      const bool back_goes = bs == kNone || back == erased_id ||
                             (also_erasing.count(back) && !_is_crime_evidence(*materialize_for_write(bs)));
      if (back_goes) {
        next->supersedes = pid;
        update_node_locked(next, UpdateNodeOptions{});
        if (relinked) relinked->push_back(*newer);
      }
      continue;
    }
    if (pred->state != NodeState::HISTORICAL) {
      // Never retired (it was out of recall when superseded): only the link
      // to the erased node goes; the node keeps its state.
      pred->superseded_by.reset();
      update_node_locked(pred, UpdateNodeOptions{});
      if (relinked) relinked->push_back(pid);
      continue;
    }
    // Back to the state it had before it was retired, with the validity
    // window its retirement closed open again.
    NodeState prior = NodeState::ACTIVE;
    auto it = impl_->retired_prior_state.find(slot_id(s));
    if (it != impl_->retired_prior_state.end()) prior = it->second;
    if (erased && pred->temporal.valid_to) {
      const Timestamp closed_at = erased->temporal.observed_at.value_or(erased->temporal.created_at);
      if (*pred->temporal.valid_to == closed_at) pred->temporal.valid_to.reset();
    }
    pred->state = prior;
    pred->superseded_by.reset();
    update_node_locked(pred, UpdateNodeOptions{});
    restored.push_back(pid);
  }
  // The erased node's own successor no longer supersedes anything.
  if (erased && erased->superseded_by && !also_erasing.count(*erased->superseded_by)) {
    const std::string succ_id = *erased->superseded_by;
    const std::uint32_t ss = node_slot(succ_id);
    if (ss != kNone) {
      NodePtr succ = materialize_for_write(ss);
      if (succ->supersedes && *succ->supersedes == erased_id) {
        succ->supersedes.reset();
        update_node_locked(succ, UpdateNodeOptions{});
        if (relinked) relinked->push_back(succ_id);
      }
    }
  }
  return restored;
}

std::vector<std::string> MemoryGraph::_clear_outbound_supersedes(
    const std::string& erased_id, const std::unordered_set<std::string>& also_erasing) {
  Lock held = lock();
  return clear_outbound(erased_id, also_erasing, nullptr);
}

std::vector<std::string> MemoryGraph::clear_outbound(
    const std::string& erased_id, const std::unordered_set<std::string>& also_erasing,
    const LinkScan* links) {
  std::vector<std::string> cleared;
  const std::vector<std::string> successors =
      links ? LinkScan::of(links->by_supersedes, erased_id) : get_supersession_successors(erased_id);
  for (const auto& sid : successors) {
    if (also_erasing.count(sid) || sid == erased_id) continue;
    const std::uint32_t s = node_slot(sid);
    if (s == kNone) continue;
    NodePtr succ = materialize_for_write(s);
    if (!succ->supersedes || *succ->supersedes != erased_id) continue;
    succ->supersedes.reset();
    update_node_locked(succ, UpdateNodeOptions{});
    cleared.push_back(sid);
    graph_logger()->info("erasure: cleared {}.supersedes -> {} (target erased)",
                         base::short_id(sid), base::short_id(erased_id));
  }
  return cleared;
}

std::vector<std::string> MemoryGraph::get_supersession_successors(const std::string& node_id) {
  Lock held = lock();
  std::vector<std::string> out;
  for (std::uint32_t s : impl_->order) {
    if (s == kNone) continue;
    const auto& sup = stored(s)->supersedes;
    if (sup && *sup == node_id) out.emplace_back(slot_id(s));
  }
  return out;
}

std::vector<std::string> MemoryGraph::get_supersession_predecessors(const std::string& node_id) {
  Lock held = lock();
  return predecessors_of(node_id, nullptr);
}

std::vector<std::string> MemoryGraph::predecessors_of(const std::string& node_id,
                                                      const LinkScan* links) {
  std::vector<std::string> out;
  if (node_id.empty()) return out;
  std::unordered_set<std::string> listed;
  // What storage knows, then what this graph changed and has not saved yet.
  if (_storage_backend && _storage_backend->offers_find_supersession_predecessors()) {
    try {
      for (auto& id : _storage_backend->find_supersession_predecessors(node_id))
        if (listed.insert(id).second) out.push_back(std::move(id));
    } catch (const std::exception& e) {
      graph_logger()->debug("AXA-6 predecessor lookup failed for {}: {}", node_id, e.what());
    }
  }
  if (links) {
    for (const auto& id : LinkScan::of(links->by_superseded_by, node_id))
      if (listed.insert(id).second) out.push_back(id);
  } else {
    for (std::uint32_t s : impl_->order) {
      if (s == kNone) continue;
      const auto& by = stored(s)->superseded_by;
      if (by && *by == node_id && listed.insert(std::string(slot_id(s))).second)
        out.emplace_back(slot_id(s));
    }
  }
  // A stored link that the graph has since changed no longer counts.
  std::erase_if(out, [&](const std::string& id) {
    const std::uint32_t s = node_slot(id);
    if (s == kNone) return false;
    const auto& by = stored(s)->superseded_by;
    return !by || *by != node_id;
  });
  return out;
}

}  // namespace orvel::core
