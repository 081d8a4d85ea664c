// MemoryGraph: the secondary indexes, their upkeep, the rebuild and the
// cold-blob completion of stub nodes.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph_impl.hpp"
#include "orvel/core/projections.hpp"
#include "orvel/core/residency.hpp"

namespace orvel::core {

using namespace graph_detail;

namespace graph_detail {
// Maps a relationship type to its bucket position in by_type, so a TEMPORAL edge is filed in
// by_type[1]. The number is also kept in EdgeSlot::filed_type and later picks the bucket the edge
// is taken out of, so filing, removal and edge_ids_by_type all have to agree on it.
std::uint8_t rel_index(RelationshipType t) {
  switch (t) {
    case RelationshipType::SEMANTIC: return 0;
    case RelationshipType::TEMPORAL: return 1;
    case RelationshipType::CAUSAL: return 2;
    case RelationshipType::CONTRADICTS: return 3;
    case RelationshipType::SUPPORTS: return 4;
    case RelationshipType::DERIVES_FROM: return 5;
    case RelationshipType::SIMILAR_TO: return 6;
    case RelationshipType::PART_OF: return 7;
    case RelationshipType::CONTEXTUAL_LOCATION: return 8;
    case RelationshipType::CONTEXTUAL_PARTICIPANT: return 9;
    case RelationshipType::CONTEXTUAL_EMOTIONAL: return 10;
    case RelationshipType::IS_VARIANT_OF: return 11;
  }
  return 0;
}
}  // namespace graph_detail

namespace {

// The fingerprint a node files under: active nodes with readable trimmed
// content of at least ten characters.
bool content_fingerprint_of(const MemoryNode& node, Fingerprint& out) {
  // The state test comes first, so a node that is not active is not hashed at all. The
  // non-throwing variant is used because file_node calls this halfway through filing: a text that
  // cannot be fingerprinted must not leave the node half indexed.
  return node.state == NodeState::ACTIVE && dedup_fingerprint(node, out);
}

}  // namespace

// Lets exceptions from the text helpers reach the caller, which duplicate_holder relies on. The
// length test counts code points of the trimmed text: "  short note  " trims to 10 and passes a
// minimum of ten, while "  short  " trims to 5 and yields false. On false, out holds no usable
// fingerprint.
bool graph_detail::dedup_fingerprint_strict(const MemoryNode& node, Fingerprint& out) {
  const std::string_view trimmed = base::py_strip(node.content);
  if (is_unreadable(trimmed) || base::cp_len(trimmed) < MemoryGraph::MIN_FINGERPRINT_CONTENT_LEN)
    return false;
  return parse_fingerprint(content_fingerprint(node.content), out);
}

// Turns a failure of the strict form into "no fingerprint" plus a debug line, for callers that
// walk many nodes, such as file_node and the duplicate sweep, where one bad text must not stop the
// work.
bool graph_detail::dedup_fingerprint(const MemoryNode& node, Fingerprint& out) {
  try {
    return dedup_fingerprint_strict(node, out);
  } catch (const std::exception& e) {
    graph_logger()->debug("no fingerprint for {}: {}", base::short_id(node.id), e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------
// Fingerprint holders

void MemoryGraph::add_fingerprint_holder(std::uint32_t s, const Fingerprint& fp) {
  Impl& g = *impl_;
  NodeSlot& slot = g.slots[s];
  // A slot holds at most one fingerprint. The old one is given up first, because slot.fp is what
  // remove_fingerprint_holder uses to find the entry; overwriting it early would strand the slot
  // under its former content.
  if (slot.has(kFpHolder)) remove_fingerprint_holder(s);
  slot.fp = fp;
  slot.set(kFpHolder, true);
  // The hash is computed once and passed to both the find and the insert, so the two calls must be
  // given the same fp and h.
  const std::size_t h = FingerprintHash{}(fp);
  if (FingerprintEntry* e = g.fingerprints.find(fp, h)) {
    // The first holder keeps the fingerprint; this one stands behind it.
    ++e->extra;
    // Arrival order matters: remove_fingerprint_holder promotes the front of this list. With slot
    // 4 registered and slots 9 and 12 added after it, the entry reads first = 4, extra = 2 and the
    // list is [9, 12].
    g.fingerprint_extra[fp].push_back(s);
    return;
  }
  g.fingerprints.insert_new(FingerprintEntry{fp, s, 0}, h);
}

void MemoryGraph::remove_fingerprint_holder(std::uint32_t s) {
  Impl& g = *impl_;
  NodeSlot& slot = g.slots[s];
  if (!slot.has(kFpHolder)) return;
  slot.set(kFpHolder, false);
  // Copied before the slot's field is reset on the next line; the copy is the key for the rest of
  // the removal.
  const Fingerprint fp = slot.fp;
  slot.fp = Fingerprint();
  const std::size_t h = FingerprintHash{}(fp);
  FingerprintEntry* e = g.fingerprints.find(fp, h);
  if (e == nullptr) return;
  auto extra_it = g.fingerprint_extra.find(fp);
  // The registered holder is leaving. Continuing with first = 4 and list [9, 12]: removing slot 4
  // makes 9 the first, leaves [12] and lowers extra to 1. Removing 9 then promotes 12 and drops
  // the emptied list, and removing 12 erases the entry itself.
  if (e->first == s) {
    if (e->extra > 0 && extra_it != g.fingerprint_extra.end() && !extra_it->second.empty()) {
      // The next holder of the same content takes the registered place.
      e->first = extra_it->second.front();
      extra_it->second.erase(extra_it->second.begin());
      --e->extra;
      if (extra_it->second.empty()) g.fingerprint_extra.erase(extra_it);
    } else {
      g.fingerprints.erase(fp, h);
      if (extra_it != g.fingerprint_extra.end()) g.fingerprint_extra.erase(extra_it);
    }
    return;
  }
  // The slot stood behind another holder, so the registered one stays. Only the waiting list and
  // its count shrink, and order among the remaining waiters is kept.
  if (extra_it != g.fingerprint_extra.end()) {
    auto& v = extra_it->second;
    auto pos = std::find(v.begin(), v.end(), s);
    if (pos != v.end()) {
      v.erase(pos);
      if (e->extra > 0) --e->extra;
    }
    if (v.empty()) g.fingerprint_extra.erase(extra_it);
  }
}

// ---------------------------------------------------------------------------
// Filing nodes

void MemoryGraph::file_node(std::uint32_t s, const MemoryNode& node) {
  Impl& g = *impl_;
  // Filing again starts from a clean slot, otherwise the node would sit in its old and new buckets
  // at once. The removal is quiet, so the projection layer hears just the addition sent at the
  // end.
  if (g.slots[s].has(kFiled)) unfile_node(s, Unfile::quiet, nullptr);
  NodeSlot& slot = g.slots[s];

  // The bucket numbers are remembered in the slot because the node object can change its state,
  // class or kind in place before it is unfiled. unfile_node reads these fields and not the node,
  // so it finds the buckets that were really used.
  slot.filed_state = state_index(node.state);
  slot.filed_class = class_index(node.epistemic.classification);
  slot.filed_kind = kind_index(node.memory_kind);
  // Each add is given the slot field that records the position in that member list; the matching
  // remove call in unfile_node is handed the same field, so the two must stay paired.
  g.by_state[slot.filed_state].add(g.slots, s, &NodeSlot::state_pos);
  g.by_class[slot.filed_class].add(g.slots, s, &NodeSlot::class_pos);
  g.by_kind[slot.filed_kind].add(g.slots, s, &NodeSlot::kind_pos);

  if (node.is_retrievable()) {
    g.retrievable.add(g.slots, s, &NodeSlot::retr_pos);
    // Moves the version so that retrievable_ids_snapshot builds a new set. A node that is not
    // retrievable leaves the version alone here.
    ++_retrievable_version;
  }
  if (node.content_embedding.has_value()) {
    g.with_embeddings.insert(s);
    g.slots[s].set(kInEmbeddings, true);
  }
  if (node.is_gateway) {
    g.gateways.insert(s);
    g.slots[s].set(kInGateways, true);
  }
  const auto spec_kinds = node.resolved_spec_kinds();
  if (!spec_kinds.empty()) {
    // The codes are stored per slot so that unfile_node can discard the node from exactly these
    // buckets without asking the node for its kinds again. The text pool is shared with projects
    // and domains, but each field has its own buckets, so equal texts do not mix.
    std::vector<std::uint32_t> codes;
    for (const auto& kind : spec_kinds) {
      const std::uint32_t c = g.texts.code(kind);
      g.by_spec_kind.bucket(c).insert(s);
      codes.push_back(c);
    }
    g.spec_kinds_of[s] = std::move(codes);
    g.slots[s].set(kHasSpecKinds, true);
  }
  const auto& project = node.provenance->source_project;
  // A missing project and an empty one are treated alike: the node is in no project bucket and
  // source_project stays kNone, which also leaves room for complete_cold_blob_indexes to fill it
  // in later.
  if (project && !project->empty()) {
    const std::uint32_t c = g.texts.code(*project);
    g.by_source_project.bucket(c).insert(s);
    g.slots[s].source_project = c;
  }
  if (!node.temporal.consolidated_at.has_value())
    g.unconsolidated.add(g.slots, s, &NodeSlot::unconsol_pos);
  // The primary domain is filed apart from the full domain list below, so a node can be found
  // under one primary domain and under several domains in by_any_domain.
  if (auto primary = _primary_domain(node)) {
    const std::uint32_t c = g.texts.code(*primary);
    g.by_primary_domain.bucket(c).insert(s);
    g.slots[s].primary_domain = c;
  }
  auto domains = _all_domains(node);
  if (!domains.empty()) {
    std::vector<std::uint32_t> codes;
    codes.reserve(domains.size());
    for (const auto& d : domains) {
      const std::uint32_t c = g.texts.code(d);
      g.by_any_domain.bucket(c).insert(s);
      codes.push_back(c);
    }
    g.domains_of[s] = std::move(codes);
    g.slots[s].set(kHasDomains, true);
  }
  Fingerprint fp;
  if (content_fingerprint_of(node, fp)) add_fingerprint_holder(s, fp);
  // Set after the index entries exist and before the projection layer is told, so a listener that
  // looks at the graph finds the node filed.
  g.slots[s].set(kFiled, true);
  notify_projection_added(node);
}

void MemoryGraph::notify_projection_added(const MemoryNode& node) {
  if (_projection_layer) _projection_layer->on_node_added(node);
}

// Undoes file_node from what the slot recorded, so it works even when the node object has since
// been changed. Each part is guarded by its own flag or sentinel, which makes a second call on the
// same slot harmless to the buckets. The parameter how decides which notice, if any, the
// projection layer gets.
void MemoryGraph::unfile_node(std::uint32_t s, Unfile how, const MemoryNode* node) {
  Impl& g = *impl_;
  NodeSlot& slot = g.slots[s];
  if (slot.filed_state != kNoBucket) g.by_state[slot.filed_state].remove(g.slots, s, &NodeSlot::state_pos);
  if (slot.filed_class != kNoBucket) g.by_class[slot.filed_class].remove(g.slots, s, &NodeSlot::class_pos);
  if (slot.filed_kind != kNoBucket) g.by_kind[slot.filed_kind].remove(g.slots, s, &NodeSlot::kind_pos);
  // Reset to the sentinel at once, so that a repeated call does not remove the slot from a bucket
  // it has left.
  slot.filed_state = slot.filed_class = slot.filed_kind = kNoBucket;
  if (slot.retr_pos != kNone) g.retrievable.remove(g.slots, s, &NodeSlot::retr_pos);
  ++_retrievable_version;  // every removal moves the version
  if (slot.has(kInEmbeddings)) {
    g.with_embeddings.erase(s);
    slot.set(kInEmbeddings, false);
  }
  if (slot.has(kInGateways)) {
    g.gateways.erase(s);
    slot.set(kInGateways, false);
  }
  if (slot.has(kHasSpecKinds)) {
    // The codes are walked before the map entry is erased, since the iterator points at the list
    // being read.
    auto it = g.spec_kinds_of.find(s);
    if (it != g.spec_kinds_of.end()) {
      for (std::uint32_t c : it->second) g.by_spec_kind.discard(c, s);
      g.spec_kinds_of.erase(it);
    }
    slot.set(kHasSpecKinds, false);
  }
  if (slot.source_project != kNone) {
    g.by_source_project.discard(slot.source_project, s);
    slot.source_project = kNone;
  }
  if (slot.unconsol_pos != kNone) g.unconsolidated.remove(g.slots, s, &NodeSlot::unconsol_pos);
  if (slot.primary_domain != kNone) {
    g.by_primary_domain.discard(slot.primary_domain, s);
    slot.primary_domain = kNone;
  }
  if (slot.has(kHasDomains)) {
    auto it = g.domains_of.find(s);
    if (it != g.domains_of.end()) {
      for (std::uint32_t c : it->second) g.by_any_domain.discard(c, s);
      g.domains_of.erase(it);
    }
    slot.set(kHasDomains, false);
  }
  // Called without a test here because it returns at once for a slot that holds no fingerprint.
  // When this slot was the registered holder, the next waiting slot takes over during this call.
  remove_fingerprint_holder(s);
  slot.set(kFiled, false);
  if (!_projection_layer) return;
  // The id is copied into a string of its own, so the notice does not depend on the slot's
  // storage.
  const std::string id(slot.id());
  // by_object with a node passes that object along; by_object without one falls through to the
  // removal by id, as does full. quiet sends nothing.
  if (how == Unfile::by_object && node != nullptr)
    _projection_layer->on_node_removed(id, *node);
  else if (how != Unfile::quiet)
    _projection_layer->on_node_full_remove(id);
}

void MemoryGraph::record_snapshots(std::uint32_t s, const MemoryNode& node) {
  // Records the state and class last seen by a write, separately from the node. update_node_locked
  // compares against these values, because a caller may have altered the shared node object before
  // handing it in, which would hide the change.
  NodeSlot& slot = impl_->slots[s];
  slot.snap_state = state_index(node.state);
  slot.snap_class = class_index(node.epistemic.classification);
  slot.set(kSnapState, true);
  slot.set(kSnapClass, true);
}

void MemoryGraph::_index_node_add(const MemoryNode& node) {
  Lock held = lock();
  // The node must already own a slot, since indexing attaches to the slot and does not create one.
  const std::uint32_t s = node_slot(node.id);
  if (s == kNone) {
    graph_logger()->debug("index add skipped for {}: not in the node map", base::short_id(node.id));
    return;
  }
  file_node(s, node);
}

void MemoryGraph::_index_node_remove(const MemoryNode& node) {
  Lock held = lock();
  const std::uint32_t s = node_slot(node.id);
  if (s == kNone) return;
  unfile_node(s, Unfile::by_object, &node);
}

void MemoryGraph::_index_node_full_remove(const std::string& node_id) {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return;
  unfile_node(s, Unfile::full, nullptr);
}

// ---------------------------------------------------------------------------
// Filing edges

void MemoryGraph::_index_edge_add(const MemoryEdge& edge) {
  Lock held = lock();
  Impl& g = *impl_;
  const std::uint32_t es = edge_slot(edge.id);
  if (es == kNone) return;
  EdgeSlot& e = g.eslots[es];
  // This calls a method that takes the lock again while it is held, so lock() has to be
  // re-entrant. The old entry goes first, or the edge would appear twice in its type bucket and in
  // its nodes' lists.
  if (e.filed) _index_edge_remove(edge);
  e.filed_type = rel_index(edge.relationship.type);
  g.by_type[e.filed_type].add(g.eslots, es, &EdgeSlot::type_pos);
  const std::uint32_t src = node_slot(edge.source_node);
  const std::uint32_t tgt = node_slot(edge.target_node);
  e.src = src;
  e.tgt = tgt;
  if (src != kNone) {
    // The position is taken before the push, so it is the index the edge is about to occupy: with
    // three edges in the list it is 3. drop_node_edge depends on it to remove the edge without a
    // search.
    e.src_pos = static_cast<std::uint32_t>(g.slots[src].edges.size());
    g.slots[src].edges.push_back(es);
  }
  // An edge from a node to itself is listed once, through src_pos alone. _index_edge_remove makes
  // the same test, so it does not try to drop it a second time. An endpoint without a slot is
  // simply left out.
  if (tgt != kNone && tgt != src) {
    e.tgt_pos = static_cast<std::uint32_t>(g.slots[tgt].edges.size());
    g.slots[tgt].edges.push_back(es);
  }
  e.filed = true;
}

namespace {
// Swap-and-pop of one edge slot out of a node's edge list, fixing the
// recorded position of the edge that moved.
template <typename Slots, typename ESlots>
void drop_node_edge(Slots& slots, ESlots& eslots, std::uint32_t node, std::uint32_t pos,
                    std::uint32_t es) {
  auto& list = slots[node].edges;
  // A stale or unset position is caught here: kNone lies past the end of the list, and an entry
  // holding another edge is left alone.
  if (pos >= list.size() || list[pos] != es) return;
  const std::uint32_t moved = list.back();
  list[pos] = moved;
  list.pop_back();
  // Example: from [5, 8, 11] edge 5 at position 0 is dropped, 11 moves to the front and the list
  // becomes [11, 8]. Edge 11 must now record 0 for this node, on whichever end touches it. If the
  // dropped edge was itself the last one, nothing moved.
  if (moved != es) {
    auto& m = eslots[moved];
    if (m.src == node) m.src_pos = pos;
    if (m.tgt == node) m.tgt_pos = pos;
  }
}
}  // namespace

void MemoryGraph::_index_edge_remove(const MemoryEdge& edge) {
  Lock held = lock();
  Impl& g = *impl_;
  const std::uint32_t es = edge_slot(edge.id);
  if (es == kNone) return;
  EdgeSlot& e = g.eslots[es];
  if (!e.filed) return;
  if (e.filed_type != kNoBucket) g.by_type[e.filed_type].remove(g.eslots, es, &EdgeSlot::type_pos);
  e.filed_type = kNoBucket;
  // The endpoints come from the slot as they were filed, not from the edge passed in. A node slot
  // that is no longer live is skipped.
  if (e.src != kNone && g.slots[e.src].has(kLive))
    drop_node_edge(g.slots, g.eslots, e.src, e.src_pos, es);
  if (e.tgt != kNone && e.tgt != e.src && g.slots[e.tgt].has(kLive))
    drop_node_edge(g.slots, g.eslots, e.tgt, e.tgt_pos, es);
  e.src_pos = e.tgt_pos = kNone;
  e.filed = false;
}

void MemoryGraph::_index_edge_update(const MemoryEdge& old_edge, const MemoryEdge& new_edge) {
  Lock held = lock();
  Impl& g = *impl_;
  // Only the type bucket is refreshed here. The endpoint lists are not touched, so an edge whose
  // source or target changes needs a removal and a new add instead.
  if (old_edge.relationship.type == new_edge.relationship.type) return;
  const std::uint32_t es = edge_slot(new_edge.id);
  if (es == kNone) return;
  EdgeSlot& e = g.eslots[es];
  if (e.filed_type != kNoBucket) g.by_type[e.filed_type].remove(g.eslots, es, &EdgeSlot::type_pos);
  e.filed_type = rel_index(new_edge.relationship.type);
  g.by_type[e.filed_type].add(g.eslots, es, &EdgeSlot::type_pos);
}

// ---------------------------------------------------------------------------
// Rebuild

void MemoryGraph::_rebuild_indexes() {
  Lock held = lock();
  Impl& g = *impl_;
  // Fingerprints that storage supplied for stubs cannot be derived again from
  // the stubs' placeholder content: keep them for live active nodes.
  std::vector<std::pair<std::uint32_t, Fingerprint>> kept;
  // Collected before anything is cleared, because slot.fp is wiped further down. Holes in the
  // order list are marked kNone and skipped in each pass.
  for (std::uint32_t s : g.order) {
    if (s == kNone) continue;
    const NodeSlot& slot = g.slots[s];
    if (slot.has(kFpHolder) && slot.node && slot.node->state == NodeState::ACTIVE)
      kept.emplace_back(s, slot.fp);
  }
  g.clear_field_indexes();
  // Moved by hand because the wholesale clear bypasses unfile_node, and a cached set of
  // retrievable ids would otherwise look current.
  ++_retrievable_version;
  g.fingerprints.clear();
  g.fingerprint_extra.clear();
  for (std::uint32_t s : g.order) {
    if (s == kNone) continue;
    NodeSlot& slot = g.slots[s];
    // Snapshots, liveness and the paged-in mark describe the node rather than the indexes, so they
    // survive. Dropping kFiled is essential: with it set, file_node would try to unfile slots from
    // lists that were just emptied.
    const std::uint16_t keep = slot.flags & (kLive | kMaterializedId | kSnapState | kSnapClass);
    slot.flags = keep;
    slot.state_pos = slot.class_pos = slot.kind_pos = slot.retr_pos = slot.unconsol_pos = kNone;
    slot.filed_state = slot.filed_class = slot.filed_kind = kNoBucket;
    slot.primary_domain = slot.source_project = kNone;
    slot.fp = Fingerprint();
    // Must be empty before the edges are filed again at the end, since _index_edge_add appends and
    // derives positions from the list's length.
    slot.edges.clear();
  }
  if (_projection_layer) _projection_layer->reset_for_index_rebuild();
  // Filed from the stored nodes: a sealed node is not opened, and its
  // fingerprint comes back from the kept ones below.
  for (std::size_t i = 0; i < g.order.size(); ++i) {
    const std::uint32_t s = g.order[i];
    if (s == kNone) continue;
    const NodePtr node = stored(s);
    if (node) file_node(s, *node);
  }
  // Runs after the nodes are filed, so a fingerprint derived from content wins and the kept one
  // fills in where none could be derived. A restored slot whose fingerprint is already registered
  // joins the waiting list.
  for (auto& [s, fp] : kept)
    if (g.slots[s].has(kLive) && !g.slots[s].has(kFpHolder)) add_fingerprint_holder(s, fp);
  for (std::uint32_t es : g.eorder) {
    if (es == kNone) continue;
    // Marked unfiled first so that _index_edge_add does not try to remove the edge using positions
    // from before the rebuild. Nodes have been filed by now, and their edge lists start out empty.
    g.eslots[es].filed = false;
    g.eslots[es].type_pos = kNone;
    g.eslots[es].filed_type = kNoBucket;
    if (g.eslots[es].edge) _index_edge_add(*g.eslots[es].edge);
  }
}

// ---------------------------------------------------------------------------
// Cold-blob completion

base::OrderedMap<std::string, std::int64_t> MemoryGraph::complete_cold_blob_indexes(
    const std::function<std::optional<IndexFieldRow>()>& next_row) {
  Lock held = lock();
  Impl& g = *impl_;
  std::int64_t rows_seen = 0, nodes_indexed = 0, domains_found = 0, projects_found = 0,
               fingerprints_found = 0, failures = 0, not_in_graph = 0;
  // Pulls rows until the source returns nothing. Each row fills just the fields the slot lacks, so
  // values filed from a full node are not replaced and running the same rows again adds no second
  // entry.
  while (auto row = next_row()) {
    ++rows_seen;
    // A row without a domain list counts as a failure and is dropped whole, its project and
    // fingerprint included. This comes before the id lookup, so such a row for an unknown node
    // adds to failures and not to not_in_graph. A present but empty list is not a failure.
    if (!row->domains) {
      ++failures;
      continue;
    }
    const std::uint32_t s = node_slot(row->node_id);
    if (s == kNone) {
      ++not_in_graph;
      continue;
    }
    if (MemoryNode& held = *stored(s); is_stub(held)) {
      // What the stub holds already stays.
      if (row->expires_at && !held.temporal.expires_at)
        held.temporal.set_expiration(*row->expires_at, row->expiration_policy);
      if (row->streaming_decay_rate && !held.temporal.streaming_decay_rate)
        held.temporal.streaming_decay_rate = row->streaming_decay_rate;
    }
    // Tracks whether this row added anything, so nodes_indexed rises by one at most per row: a row
    // that supplies domains, a project and a new fingerprint raises three other counters but this
    // one once.
    bool filed = false;
    const auto& domains = *row->domains;
    if (!domains.empty() && g.slots[s].primary_domain == kNone) {
      const std::uint32_t c = g.texts.code(domains.front());
      g.by_primary_domain.bucket(c).insert(s);
      g.slots[s].primary_domain = c;
      filed = true;
    }
    if (!g.slots[s].has(kHasDomains)) {
      // Empty names are left out; if nothing remains, the slot keeps no domain flag and a later
      // row may still supply some. For ["a", "", "b"] two codes are filed and domains_found rises
      // by one, since it counts nodes and not names.
      std::vector<std::uint32_t> codes;
      for (const auto& d : domains)
        if (!d.empty()) codes.push_back(g.texts.code(d));
      if (!codes.empty()) {
        for (std::uint32_t c : codes) g.by_any_domain.bucket(c).insert(s);
        g.domains_of[s] = std::move(codes);
        g.slots[s].set(kHasDomains, true);
        ++domains_found;
        filed = true;
      }
    }
    if (row->source_project && !row->source_project->empty() &&
        g.slots[s].source_project == kNone) {
      const std::uint32_t c = g.texts.code(*row->source_project);
      g.by_source_project.bucket(c).insert(s);
      g.slots[s].source_project = c;
      ++projects_found;
      filed = true;
    }
    Fingerprint fp;
    if (row->fingerprint && !g.slots[s].has(kFpHolder) && parse_fingerprint(*row->fingerprint, fp)) {
      const NodePtr& node = stored(s);
      if (node && node->state == NodeState::ACTIVE) {
        // Tested before the add, which registers the fingerprint and would make this false. A node
        // that ends up on the waiting list is not counted as found.
        const bool unclaimed = g.fingerprints.find(fp, FingerprintHash{}(fp)) == nullptr;
        // A fingerprint some node already holds stays with that node; this
        // node stands behind it and takes over should the holder go.
        add_fingerprint_holder(s, fp);
        if (unclaimed) {
          ++fingerprints_found;
          filed = true;
        }
      }
    }
    if (filed) ++nodes_indexed;
  }
  base::OrderedMap<std::string, std::int64_t> out;
  out.insert_or_assign("rows_seen", rows_seen);
  out.insert_or_assign("nodes_indexed", nodes_indexed);
  out.insert_or_assign("domains_found", domains_found);
  out.insert_or_assign("projects_found", projects_found);
  out.insert_or_assign("fingerprints_found", fingerprints_found);
  out.insert_or_assign("failures", failures);
  out.insert_or_assign("not_in_graph", not_in_graph);
  return out;
}

base::OrderedMap<std::string, std::int64_t> MemoryGraph::complete_cold_blob_indexes(
    const std::vector<IndexFieldRow>& rows) {
  std::size_t i = 0;
  // Adapts the list to the pulling form above. The lambda refers to rows and i, which both outlive
  // the call, and hands out a copy of each row.
  return complete_cold_blob_indexes([&]() -> std::optional<IndexFieldRow> {
    if (i >= rows.size()) return std::nullopt;
    return rows[i++];
  });
}

// ---------------------------------------------------------------------------
// Index reads

namespace {
// Copies ids out as strings while the caller holds the lock, so the result stays valid after later
// changes to the graph. Ids follow the member list's order.
template <typename Members, typename IdOf>
std::vector<std::string> ids_of(const Members& members, IdOf&& id_of) {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (std::uint32_t s : members) out.emplace_back(id_of(s));
  return out;
}
}  // namespace

std::vector<std::string> MemoryGraph::ids_by_state(NodeState state) const {
  Lock held = lock();
  return ids_of(impl_->by_state[state_index(state)].members(), [&](std::uint32_t s) { return slot_id(s); });
}
std::vector<std::string> MemoryGraph::ids_by_classification(EpistemicClassification c) const {
  Lock held = lock();
  return ids_of(impl_->by_class[class_index(c)].members(), [&](std::uint32_t s) { return slot_id(s); });
}
std::vector<std::string> MemoryGraph::ids_by_kind(MemoryKind kind) const {
  Lock held = lock();
  return ids_of(impl_->by_kind[kind_index(kind)].members(), [&](std::uint32_t s) { return slot_id(s); });
}
std::vector<std::string> MemoryGraph::retrievable_ids() const {
  Lock held = lock();
  return ids_of(impl_->retrievable.members(), [&](std::uint32_t s) { return slot_id(s); });
}
std::vector<std::string> MemoryGraph::unconsolidated_ids() const {
  Lock held = lock();
  return ids_of(impl_->unconsolidated.members(), [&](std::uint32_t s) { return slot_id(s); });
}
std::vector<std::string> MemoryGraph::ids_with_embeddings() const {
  Lock held = lock();
  std::vector<std::string> out;
  impl_->with_embeddings.for_each([&](std::uint32_t s) { out.emplace_back(slot_id(s)); });
  return out;
}
std::vector<std::string> MemoryGraph::gateway_ids() const {
  Lock held = lock();
  std::vector<std::string> out;
  impl_->gateways.for_each([&](std::uint32_t s) { out.emplace_back(slot_id(s)); });
  return out;
}

namespace {
std::vector<std::string> bucket_ids(const TextBuckets& buckets, const TextPool& texts,
                                    const std::string& key,
                                    const std::function<std::string_view(std::uint32_t)>& id_of) {
  std::vector<std::string> out;
  // A text that has no code yet cannot have a bucket, so the answer is empty. Looking up with find
  // on a const pool keeps a query for an unknown name from adding it.
  const std::uint32_t c = texts.find(key);
  if (c == kNone) return out;
  if (const auto* b = buckets.find(c))
    for (std::uint32_t s : *b) out.emplace_back(id_of(s));
  return out;
}
std::vector<std::pair<std::string, std::size_t>> bucket_sizes(const TextBuckets& buckets,
                                                               const TextPool& texts) {
  std::vector<std::pair<std::string, std::size_t>> out;
  // Pairs each bucket's text with its member count; the order is whatever the bucket container
  // visits.
  buckets.for_each([&](std::uint32_t c, const std::unordered_set<std::uint32_t>& b) {
    out.emplace_back(texts.text(c), b.size());
  });
  return out;
}
}  // namespace

std::vector<std::string> MemoryGraph::ids_by_spec_kind(const std::string& kind) const {
  Lock held = lock();
  return bucket_ids(impl_->by_spec_kind, impl_->texts, kind, [&](std::uint32_t s) { return slot_id(s); });
}
std::vector<std::string> MemoryGraph::ids_by_source_project(const std::string& project) const {
  Lock held = lock();
  return bucket_ids(impl_->by_source_project, impl_->texts, project,
                    [&](std::uint32_t s) { return slot_id(s); });
}
std::vector<std::string> MemoryGraph::ids_by_primary_domain(const std::string& domain) const {
  Lock held = lock();
  return bucket_ids(impl_->by_primary_domain, impl_->texts, domain,
                    [&](std::uint32_t s) { return slot_id(s); });
}
std::vector<std::string> MemoryGraph::ids_by_any_domain(const std::string& domain) const {
  Lock held = lock();
  return bucket_ids(impl_->by_any_domain, impl_->texts, domain,
                    [&](std::uint32_t s) { return slot_id(s); });
}
std::vector<std::pair<std::string, std::size_t>> MemoryGraph::primary_domain_buckets() const {
  Lock held = lock();
  return bucket_sizes(impl_->by_primary_domain, impl_->texts);
}
std::vector<std::pair<std::string, std::size_t>> MemoryGraph::source_project_buckets() const {
  Lock held = lock();
  return bucket_sizes(impl_->by_source_project, impl_->texts);
}
std::vector<std::pair<std::string, std::size_t>> MemoryGraph::any_domain_buckets() const {
  Lock held = lock();
  return bucket_sizes(impl_->by_any_domain, impl_->texts);
}
std::vector<std::pair<std::string, std::size_t>> MemoryGraph::spec_kind_buckets() const {
  Lock held = lock();
  return bucket_sizes(impl_->by_spec_kind, impl_->texts);
}

std::vector<std::string> MemoryGraph::edge_ids_by_type(RelationshipType type) const {
  Lock held = lock();
  std::vector<std::string> out;
  // Read through the type recorded at filing, so an edge whose type was changed in place shows up
  // under the new type after _index_edge_update has run.
  for (std::uint32_t es : impl_->by_type[rel_index(type)].members())
    out.emplace_back(impl_->eslots[es].id());
  return out;
}

std::vector<std::string> MemoryGraph::edge_ids_for_node(const std::string& node_id) const {
  Lock held = lock();
  std::vector<std::string> out;
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return out;
  for (std::uint32_t es : impl_->slots[s].edges) out.emplace_back(impl_->eslots[es].id());
  return out;
}

// Answers from the index and not from the node, so it also works for a stub whose domain came from
// complete_cold_blob_indexes. An unknown node and a node with no primary domain both give an empty
// result.
std::optional<std::string> MemoryGraph::filed_primary_domain(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone || impl_->slots[s].primary_domain == kNone) return std::nullopt;
  return impl_->texts.text(impl_->slots[s].primary_domain);
}
std::optional<std::string> MemoryGraph::filed_source_project(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone || impl_->slots[s].source_project == kNone) return std::nullopt;
  return impl_->texts.text(impl_->slots[s].source_project);
}
std::optional<std::vector<std::string>> MemoryGraph::filed_domains(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return std::nullopt;
  auto it = impl_->domains_of.find(s);
  // No entry means the node has no filed domains; that is reported as an empty optional, not as an
  // empty list.
  if (it == impl_->domains_of.end()) return std::nullopt;
  std::vector<std::string> out;
  for (std::uint32_t c : it->second) out.push_back(impl_->texts.text(c));
  return out;
}

// Names the registered slot alone, without the state or domain checks made by duplicate_holder.
// Text that does not parse as a fingerprint gives an empty result.
std::optional<std::string> MemoryGraph::fingerprint_holder(const std::string& fingerprint) const {
  Lock held = lock();
  Fingerprint fp;
  if (!parse_fingerprint(fingerprint, fp)) return std::nullopt;
  const FingerprintEntry* e = impl_->fingerprints.find(fp, FingerprintHash{}(fp));
  if (e == nullptr) return std::nullopt;
  return std::string(slot_id(e->first));
}

std::optional<std::string> MemoryGraph::registered_fingerprint(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone || !impl_->slots[s].has(kFpHolder)) return std::nullopt;
  const Fingerprint& fp = impl_->slots[s].fp;
  const FingerprintEntry* e = impl_->fingerprints.find(fp, FingerprintHash{}(fp));
  // A node waiting behind another holder has a fingerprint in its slot but is not the registered
  // one, so it gets an empty answer here.
  if (e == nullptr || e->first != s) return std::nullopt;
  return fingerprint_hex(fp);
}

std::size_t MemoryGraph::fingerprint_count() const {
  Lock held = lock();
  // Counts distinct fingerprints, not nodes: three nodes with the same content count once.
  return impl_->fingerprints.size();
}

std::optional<NodeState> MemoryGraph::state_snapshot(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  // Gives the state as of the last recorded write, which can differ from the node's own field
  // while a change made in place has not yet passed through update_node.
  if (s == kNone || !impl_->slots[s].has(kSnapState)) return std::nullopt;
  return state_at(impl_->slots[s].snap_state);
}

std::optional<EpistemicClassification> MemoryGraph::classification_snapshot(
    const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone || !impl_->slots[s].has(kSnapClass)) return std::nullopt;
  return class_at(impl_->slots[s].snap_class);
}

std::optional<double> MemoryGraph::edge_weight_snapshot(const std::string& edge_id) const {
  Lock held = lock();
  const std::uint32_t es = edge_slot(edge_id);
  if (es == kNone || !impl_->eslots[es].has_snapshot) return std::nullopt;
  return impl_->eslots[es].weight_snapshot;
}

}  // namespace orvel::core
