// MemoryGraph: edge operations and the undirected id graph.
#include <algorithm>
#include <deque>
#include <random>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph_impl.hpp"
#include "orvel/core/projections.hpp"

namespace orvel::core {

using namespace graph_detail;

namespace {

// Stores edges in reusable numbered slots and mirrors them in an undirected id graph with one
// counted link per joined pair. An added edge gets a slot, then its link, then its index entries;
// removal takes down the index entries and the link before the slot is freed. Writers then update
// the pending-change sets, call notify_graph_write and emit events last. Public methods lock and
// also call one another, so the lock must be re-entrant, while the _locked methods and slot
// helpers expect it to be held.
std::string relationship_text(const MemoryEdge& edge) {
  return std::string(value_text(edge.relationship.type));
}

}  // namespace

void MemoryGraph::notify_graph_write() {
  // Cached recall results must not outlive a write they do not reflect.
  if (_projection_layer) _projection_layer->on_graph_write();
}

// ---------------------------------------------------------------------------
// Edge slots

std::uint32_t MemoryGraph::allocate_edge_slot(std::string_view id, EdgePtr edge) {
  Impl& g = *impl_;
  // The entry links the id text to its slot number. A removed id keeps its entry with slot kNone,
  // so adding the id again finds the same text.
  IdEntry& entry = g.edge_ids.intern(id, g.edge_arena);
  std::uint32_t es;
  // The slot freed last is reused first; the table grows only when none is free. With three slots
  // and slot 1 free the new edge gets 1, with none free it gets 3.
  if (!g.free_eslots.empty()) {
    es = g.free_eslots.back();
    g.free_eslots.pop_back();
  } else {
    es = static_cast<std::uint32_t>(g.eslots.size());
    g.eslots.emplace_back();
  }
  entry.slot = es;
  EdgeSlot& slot = g.eslots[es];
  // A reused slot is reset before it is filled, so no endpoint or weight snapshot of an earlier
  // edge can show through.
  slot = EdgeSlot();
  slot.set_id(entry.view());
  slot.edge = std::move(edge);
  // The edge goes to the end of eorder even when its slot number is an old one. A larger order_pos
  // therefore means an edge added later, which link_remove depends on.
  slot.order_pos = static_cast<std::uint32_t>(g.eorder.size());
  g.eorder.push_back(es);
  ++g.live_edges;
  return es;
}

// Frees a slot. The link and the index entries must be gone by then, because the endpoints needed
// to find them are wiped here.
void MemoryGraph::release_edge_slot(std::uint32_t es) {
  Impl& g = *impl_;
  EdgeSlot& slot = g.eslots[es];
  // The id is still readable at this point; after the reset below the entry could not be found and
  // would go on naming a freed slot.
  if (IdEntry* e = g.edge_ids.find(slot.id())) e->slot = kNone;
  if (slot.order_pos != kNone && slot.order_pos < g.eorder.size()) {
    // The position becomes a hole instead of being erased, so the order_pos of every later edge
    // stays right.
    g.eorder[slot.order_pos] = kNone;
    ++g.eorder_dead;
  }
  slot = EdgeSlot();
  g.free_eslots.push_back(es);
  --g.live_edges;
  // Compacts once there are more than 64 holes and they make up more than half of the list. With
  // 130 entries, 65 holes are left alone (130 is not above 130) and 66 trigger it (132 is).
  if (g.eorder_dead > 64 && g.eorder_dead * 2 > g.eorder.size()) {
    std::vector<std::uint32_t> live;
    live.reserve(g.eorder.size() - g.eorder_dead);
    for (std::uint32_t x : g.eorder)
      if (x != kNone) {
        // The survivors keep their order, but each slot must learn its new position, or a later
        // release would punch a hole in the wrong place.
        g.eslots[x].order_pos = static_cast<std::uint32_t>(live.size());
        live.push_back(x);
      }
    g.eorder.swap(live);
    g.eorder_dead = 0;
  }
}

// ---------------------------------------------------------------------------
// The id graph: one link per joined pair, counting the edges that join it.

std::uint32_t MemoryGraph::find_adj(std::uint32_t a, std::uint32_t b) const {
  // Returns the position in a's list of the link to b, or kNone. Both arguments index the slot
  // table unchecked, so callers rule out kNone first.
  const Impl& g = *impl_;
  const auto& la = g.slots[a].adj;
  const auto& lb = g.slots[b].adj;
  // The list with fewer live entries is scanned. If a has 500 links and b has 3, b's list is
  // searched and the matching entry's mirror gives the position in a's list. A self-link exists in
  // one list only, so it is looked up there directly.
  if (a == b || la.size() - g.slots[a].adj_dead <= lb.size() - g.slots[b].adj_dead) {
    for (std::uint32_t i = 0; i < la.size(); ++i)
      if (la[i].nbr == b) return i;
    return kNone;
  }
  for (std::uint32_t i = 0; i < lb.size(); ++i)
    if (lb[i].nbr == a) return lb[i].mirror;
  return kNone;
}

void MemoryGraph::compact_adj(std::uint32_t a) {
  Impl& g = *impl_;
  NodeSlot& slot = g.slots[a];
  // Waits until there are at least 8 dead entries and they are at least half of the list: 16
  // entries with 8 dead are compacted, 17 with 8 dead are not.
  if (slot.adj_dead < 8 || slot.adj_dead * 2 < slot.adj.size()) return;
  slot.adj.retain([](const AdjEntry& e) { return e.nbr != kNone; });
  slot.adj_dead = 0;
  // Entries have moved, so the neighbour's matching entry is told the new position. This entry's
  // own mirror still holds, since the neighbour's list did not move. A self-link mirrors itself.
  for (std::uint32_t p = 0; p < slot.adj.size(); ++p) {
    AdjEntry& e = slot.adj[p];
    if (e.nbr == a)
      e.mirror = p;
    else
      g.slots[e.nbr].adj[e.mirror].mirror = p;
  }
}

void MemoryGraph::link_add(std::uint32_t a, std::uint32_t b, std::uint32_t es) {
  Impl& g = *impl_;
  const std::uint32_t pos = find_adj(a, b);
  // The pair is already joined: both ends raise the count and name the new edge, and no second
  // link is made. Three edges between two nodes, in whatever directions, are one link with count
  // 3.
  if (pos != kNone) {
    AdjEntry& e = g.slots[a].adj[pos];
    ++e.count;
    e.edge = es;
    if (a != b) {
      AdjEntry& r = g.slots[b].adj[e.mirror];
      ++r.count;
      r.edge = es;
    }
    return;
  }
  auto& la = g.slots[a].adj;
  // The new entry's position on each side is read before the pushes, since each entry stores the
  // other's. If a has 4 entries and b has 2, a's entry at 4 gets mirror 2 and b's entry at 2 gets
  // mirror 4.
  const auto pa = static_cast<std::uint32_t>(la.size());
  if (a == b) {
    la.push_back(AdjEntry{a, pa, 1, es});
  } else {
    auto& lb = g.slots[b].adj;
    const auto pb = static_cast<std::uint32_t>(lb.size());
    la.push_back(AdjEntry{b, pb, 1, es});
    lb.push_back(AdjEntry{a, pa, 1, es});
  }
  // Counts joined pairs, not edges; a further edge on the same pair returned above.
  ++g.link_count;
}

// Takes one edge out of the link between a and b, and drops the link when it was the last. An
// endpoint of kNone or a pair without a link is left alone.
void MemoryGraph::link_remove(std::uint32_t a, std::uint32_t b, std::uint32_t es) {
  Impl& g = *impl_;
  if (a == kNone || b == kNone) return;
  const std::uint32_t pos = find_adj(a, b);
  if (pos == kNone) return;
  AdjEntry& e = g.slots[a].adj[pos];
  // For a self-link r is the same entry as e. The r != &e checks below keep its count and the dead
  // total from changing twice.
  AdjEntry* r = (a == b) ? &e : &g.slots[b].adj[e.mirror];
  if (e.count > 1) {
    // Another edge still joins the pair: the link stays.
    --e.count;
    if (r != &e) --r->count;
    if (e.edge == es) {
      // The link names the remaining edge that joined the pair last.
      std::uint32_t best = kNone;
      // An edge joining the pair is listed at both nodes, so scanning the shorter list is enough.
      const auto& small = g.slots[a].edges.size() <= g.slots[b].edges.size() ? g.slots[a].edges
                                                                             : g.slots[b].edges;
      for (std::uint32_t x : small) {
        // The departing edge is passed over explicitly, so the result does not depend on whether
        // it has already left the node's edge list.
        if (x == es) continue;
        const EdgeSlot& xe = g.eslots[x];
        const bool joins = (xe.src == a && xe.tgt == b) || (xe.src == b && xe.tgt == a);
        // Endpoints match in either direction, and the largest order_pos wins: with remaining
        // edges at positions 3 and 9, the one at 9 is named.
        if (joins && (best == kNone || xe.order_pos > g.eslots[best].order_pos)) best = x;
      }
      e.edge = best;
      if (r != &e) r->edge = best;
    }
    return;
  }
  // The entry is marked dead in place. Erasing it would shift the entries after it and break the
  // mirrors that neighbours hold to them.
  e.nbr = kNone;
  ++g.slots[a].adj_dead;
  if (r != &e) {
    r->nbr = kNone;
    ++g.slots[b].adj_dead;
  }
  --g.link_count;
  // Compaction comes last because it moves entries, after which e and r no longer point at this
  // link.
  compact_adj(a);
  if (a != b) compact_adj(b);
}

// ---------------------------------------------------------------------------
// Edge operations

void MemoryGraph::add_edge(EdgePtr edge, bool emit_created) {
  if (!edge) throw base::ValueError("add_edge: edge is null");
  Lock held = lock();
  add_edge_locked(edge, emit_created);
}

// Adds an edge with the lock held. The duplicate id and both endpoints are checked before the slot
// is taken, so a throw from these checks leaves no half-added edge.
void MemoryGraph::add_edge_locked(const EdgePtr& edge, bool emit_created) {
  Impl& g = *impl_;
  if (edge_slot(edge->id) != kNone)
    throw base::ValueError("Edge with ID " + edge->id + " already exists");
  const std::uint32_t src = node_slot(edge->source_node);
  if (src == kNone) throw base::KeyError("Source node " + edge->source_node + " not found");
  const std::uint32_t tgt = node_slot(edge->target_node);
  if (tgt == kNone) throw base::KeyError("Target node " + edge->target_node + " not found");
  const std::uint32_t es = allocate_edge_slot(edge->id, edge);
  link_add(src, tgt, es);
  // Edge objects are shared and can be changed in place, so the graph keeps its own copy of the
  // weight to compare with on the next update.
  g.eslots[es].weight_snapshot = edge->weight.current;
  g.eslots[es].has_snapshot = true;
  _index_edge_add(*edge);
  // The view is taken from the slot's interned text, not from edge->id, so it does not depend on
  // the edge object staying alive.
  const std::string_view id = g.eslots[es].id();
  delta(DeltaSet::dirty_edges).insert(id);
  delta(DeltaSet::added_edges).insert(id);
  // An id removed earlier and added again must no longer count as deleted.
  delta(DeltaSet::deleted_edges).erase(id);
  notify_graph_write();
  // Without emit_created neither event goes out, the contradiction event included.
  if (!emit_created) return;
  emit(graph_event::EDGE_CREATED, [&] {
    base::Json data = base::Json::object();
    data["edge_id"] = edge->id;
    data["source_node"] = edge->source_node;
    data["target_node"] = edge->target_node;
    data["relationship_type"] = relationship_text(*edge);
    data["weight"] = edge->weight.current;
    return data;
  });
  if (edge->relationship.type == RelationshipType::CONTRADICTS) {
    std::vector<std::string> parts;
    // Each end that can be read contributes its content, cut at 80 by cp_cut. Two ends give "A vs
    // B", one gives its text alone, and none gives "unknown".
    for (const std::string* end : {&edge->source_node, &edge->target_node}) {
      if (NodePtr n = get_node(*end)) parts.push_back(base::cp_cut(n->content, 80));
    }
    std::string description;
    if (parts.empty()) {
      description = "unknown";
    } else {
      description = parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) description += " vs " + parts[i];
    }
    emit(graph_event::CONTRADICTION_DETECTED, [&] {
      base::Json data = base::Json::object();
      data["edge_id"] = edge->id;
      data["node_ids"] = base::Json::array({edge->source_node, edge->target_node});
      data["source_node"] = edge->source_node;
      data["target_node"] = edge->target_node;
      data["description"] = description;
      return data;
    });
  }
}

MemoryGraph::EdgePtr MemoryGraph::get_edge(const std::string& edge_id) const {
  Lock held = lock();
  const std::uint32_t es = edge_slot(edge_id);
  return es == kNone ? nullptr : impl_->eslots[es].edge;
}

// Finds an edge joining the two nodes in either direction. The same id twice gives null even if a
// self-link exists. When several edges join the pair, the first one in the shorter list is
// returned, which need not be the one graph_link_edge_id names.
MemoryGraph::EdgePtr MemoryGraph::get_edge_between(const std::string& node_a_id,
                                                   const std::string& node_b_id) const {
  Lock held = lock();
  if (node_a_id == node_b_id) return nullptr;
  const Impl& g = *impl_;
  const std::uint32_t a = node_slot(node_a_id);
  const std::uint32_t b = node_slot(node_b_id);
  if (a == kNone || b == kNone) return nullptr;
  const auto& la = g.slots[a].edges;
  const auto& lb = g.slots[b].edges;
  if (la.empty() || lb.empty()) return nullptr;
  const auto& small = la.size() <= lb.size() ? la : lb;
  for (std::uint32_t es : small) {
    const EdgeSlot& e = g.eslots[es];
    if ((e.src == a && e.tgt == b) || (e.src == b && e.tgt == a)) return e.edge;
  }
  return nullptr;
}

void MemoryGraph::update_edge(const EdgePtr& edge, UpdateEdgeOptions options) {
  if (!edge) throw base::ValueError("update_edge: edge is null");
  Lock held = lock();
  update_edge_locked(edge, options, hash_text(edge->id));
}

// Lists the live edges in insertion order as slot number plus the interned id's address and
// length. update_held_edges uses these to reach edges without an id lookup and to notice when a
// slot has changed hands.
std::vector<MemoryGraph::EdgeRef> MemoryGraph::edge_refs() const {
  Lock held = lock();
  const Impl& g = *impl_;
  std::vector<EdgeRef> out;
  out.reserve(g.live_edges);
  for (std::uint32_t es : g.eorder)
    if (es != kNone) out.push_back(EdgeRef{es, g.eslots[es].id_len, g.eslots[es].id_data});
  return out;
}

// Works in two passes under one lock: visit runs on each edge still held, then those for which it
// returned true are stored. An exception from visit leaves the call before any edge is stored,
// though changes already made to edge objects remain. Refs whose edge is gone are skipped and not
// reported as failed.
std::vector<std::pair<std::size_t, std::exception_ptr>> MemoryGraph::update_held_edges(
    std::span<const EdgeRef> refs, const std::function<bool(std::size_t, MemoryEdge&)>& visit,
    UpdateEdgeOptions options) {
  std::vector<std::pair<std::size_t, std::exception_ptr>> failed;
  Lock held = lock();
  Impl& g = *impl_;
  const std::size_t slot_count = g.eslots.size();
  // An id is interned once for the graph's life, so a slot that still shows
  // the ref's id text holds the edge of that id: a slot freed since shows
  // none, one reused shows another id.
  const auto held_at = [&](const EdgeRef& ref) -> EdgeSlot* {
    if (ref.slot >= slot_count) return nullptr;
    EdgeSlot& slot = g.eslots[ref.slot];
    return slot.id_data == ref.id && slot.edge ? &slot : nullptr;
  };
  // A million records do not fit in any cache: the slots a few steps ahead,
  // the records behind them a little closer.
  constexpr std::size_t kSlotsAhead = 8;
  constexpr std::size_t kRecordsAhead = 4;
  std::vector<std::uint32_t> stored;
  stored.reserve(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // At step 10 this asks for the slot of ref 18, while the record of ref 14 is fetched through
    // the slot asked for at step 6.
    if (i + kSlotsAhead < refs.size() && refs[i + kSlotsAhead].slot < slot_count)
      __builtin_prefetch(&g.eslots[refs[i + kSlotsAhead].slot]);
    if (i + kRecordsAhead < refs.size())
      if (const EdgeSlot* ahead = held_at(refs[i + kRecordsAhead])) __builtin_prefetch(ahead->edge.get());
    EdgeSlot* slot = held_at(refs[i]);
    if (slot == nullptr) continue;
    if (visit(i, *slot->edge)) stored.push_back(static_cast<std::uint32_t>(i));
  }
  if (stored.empty()) return failed;
  // The pending-change set's entries of the whole block first, so the
  // inserts below do not wait for memory one by one.
  const ViewSet& dirty = delta(DeltaSet::dirty_edges);
  std::vector<std::size_t> hashes(stored.size());
  for (std::size_t k = 0; k < stored.size(); ++k) {
    // hashes[k] belongs to stored[k] and is used again for the insert, so each id is hashed once.
    hashes[k] = hash_text(g.eslots[refs[stored[k]].slot].id());
    dirty.prefetch(hashes[k]);
  }
  // The stored edges with the weights the graph saw before, for the events.
  std::vector<std::pair<EdgePtr, std::optional<double>>> updated;
  for (std::size_t k = 0; k < stored.size(); ++k) {
    // This is the slot's own pointer, so store_edge_slot sees the same object and leaves the edge
    // index alone; the weight snapshot and the pending marks are what it changes.
    const EdgePtr& edge = g.eslots[refs[stored[k]].slot].edge;
    try {
      const std::optional<double> old_weight = store_edge_slot(refs[stored[k]].slot, edge, options, hashes[k]);
      if (options.emit_events) updated.emplace_back(edge, old_weight);
    } catch (const std::exception&) {
      // Failures are reported by position in refs, and the remaining edges are still stored.
      failed.emplace_back(stored[k], std::current_exception());
    }
  }
  // One notification serves the whole block, and events wait until every edge has been tried, so a
  // listener does not see a half-stored block.
  notify_graph_write();
  for (const auto& [edge, old_weight] : updated) emit_edge_updated(*edge, old_weight);
  return failed;
}

void MemoryGraph::update_edge_locked(const EdgePtr& edge, UpdateEdgeOptions options, std::size_t id_hash) {
  Impl& g = *impl_;
  // One hash of the id serves the lookup and the pending-change set.
  const IdEntry* entry = g.edge_ids.find(edge->id, id_hash);
  const std::uint32_t es = entry ? entry->slot : kNone;
  if (es == kNone) throw base::KeyError("Edge " + edge->id + " not found");
  const std::optional<double> old_weight = store_edge_slot(es, edge, options, id_hash);
  notify_graph_write();
  if (options.emit_events) emit_edge_updated(*edge, old_weight);
}

std::optional<double> MemoryGraph::store_edge_slot(std::uint32_t es, const EdgePtr& edge, UpdateEdgeOptions options,
                                                   std::size_t id_hash) {
  Impl& g = *impl_;
  EdgeSlot& slot = g.eslots[es];
  // The old weight comes from the snapshot because the held object may already carry the new one.
  // If an edge went from 0.4 to 0.6 in place, slot.edge reads 0.6 and only the snapshot still says
  // 0.4.
  const std::optional<double> old_weight =
      slot.has_snapshot ? std::optional<double>(slot.weight_snapshot) : std::nullopt;
  // A different object under the same id: the index is moved from the old edge to the new one
  // while both are at hand, and then the slot takes the new pointer.
  if (slot.edge != edge) {
    const EdgePtr held_edge = slot.edge;
    if (held_edge) _index_edge_update(*held_edge, *edge);
    slot.edge = edge;
  }
  slot.weight_snapshot = edge->weight.current;
  slot.has_snapshot = true;
  const std::string_view id = slot.id();
  delta(DeltaSet::dirty_edges).insert(id, id_hash);
  if (options.blob_changed) delta(DeltaSet::blob_changed_edges).insert(id, id_hash);
  return old_weight;
}

// Emits EDGE_UPDATED for the stored edge, then a second event if the weight moved: 0.4 to 0.6 is
// EDGE_STRENGTHENED, 0.6 to 0.4 is EDGE_DECAYED. An equal weight or a missing old weight gives the
// first event alone.
void MemoryGraph::emit_edge_updated(const MemoryEdge& edge, std::optional<double> old_weight) {
  emit(graph_event::EDGE_UPDATED, [&] {
    base::Json data = base::Json::object();
    data["edge_id"] = edge.id;
    data["source_node"] = edge.source_node;
    data["target_node"] = edge.target_node;
    data["weight"] = edge.weight.current;
    return data;
  });
  const double new_weight = edge.weight.current;
  // A NaN on either side is neither a rise nor a fall.
  if (old_weight && (new_weight > *old_weight || new_weight < *old_weight)) {
    const auto kind = new_weight > *old_weight ? graph_event::EDGE_STRENGTHENED
                                               : graph_event::EDGE_DECAYED;
    emit(kind, [&] {
      base::Json data = base::Json::object();
      data["edge_id"] = edge.id;
      data["old_weight"] = *old_weight;
      data["new_weight"] = new_weight;
      return data;
    });
  }
}

MemoryGraph::EdgePtr MemoryGraph::set_edge_weight(const std::string& edge_id, double new_weight) {
  Lock held = lock();
  EdgePtr edge = get_edge(edge_id);
  if (!edge) throw base::KeyError("Edge " + edge_id + " not found");
  edge->weight.current = new_weight;
  // The peak only rises: with a peak of 0.8, a new weight of 0.5 leaves it at 0.8 and 0.9 raises
  // it to 0.9.
  edge->weight.peak = std::max(edge->weight.peak, new_weight);
  // The held edge was changed in place; this call refreshes the snapshot, marks the edge as
  // pending and emits the events.
  update_edge(edge);
  return edge;
}

MemoryGraph::EdgePtr MemoryGraph::remove_edge(const std::string& edge_id) {
  Lock held = lock();
  const std::uint32_t es = edge_slot(edge_id);
  if (es == kNone) return nullptr;
  return remove_edge_locked(es);
}

MemoryGraph::EdgePtr MemoryGraph::remove_edge_locked(std::uint32_t es) {
  Impl& g = *impl_;
  // The pointer and both endpoints are copied out before the slot is wiped: the link needs the
  // endpoints, and the event and the return value need the edge.
  const EdgePtr edge = g.eslots[es].edge;
  const std::uint32_t src = g.eslots[es].src;
  const std::uint32_t tgt = g.eslots[es].tgt;
  if (edge) _index_edge_remove(*edge);
  link_remove(src, tgt, es);
  const std::string eid(g.eslots[es].id());
  const std::string_view id = g.eslots[es].id();
  // The id leaves the sets for changed and added edges and enters the deleted set, so an edge
  // added and removed between saves ends up marked only as deleted.
  delta(DeltaSet::dirty_edges).erase(id);
  delta(DeltaSet::added_edges).erase(id);
  delta(DeltaSet::blob_changed_edges).erase(id);
  delta(DeltaSet::deleted_edges).insert(id);
  // Freed only after the link and the marks are done, since both read from the slot. The event
  // below uses the copied id.
  release_edge_slot(es);
  notify_graph_write();
  emit(graph_event::EDGE_REMOVED, [&] {
    base::Json data = base::Json::object();
    data["edge_id"] = eid;
    data["source_node"] = edge ? edge->source_node : std::string();
    data["target_node"] = edge ? edge->target_node : std::string();
    return data;
  });
  return edge;
}

bool MemoryGraph::has_edge(const std::string& edge_id) const {
  Lock held = lock();
  return edge_slot(edge_id) != kNone;
}

std::size_t MemoryGraph::edge_count() const {
  Lock held = lock();
  return impl_->live_edges;
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::all_edges() const {
  Lock held = lock();
  std::vector<EdgePtr> out;
  out.reserve(impl_->live_edges);
  for (std::uint32_t es : impl_->eorder)
    if (es != kNone) out.push_back(impl_->eslots[es].edge);
  return out;
}

std::vector<double> MemoryGraph::sample_edge_weights(std::size_t k, std::uint64_t seed,
                                                     WeightContext context) const {
  Lock held = lock();
  const Impl& g = *impl_;
  std::vector<double> out;
  // When k covers all live edges, their weights are returned in insertion order without drawing.
  // An empty graph ends here too, so the upper bound size() - 1 below cannot wrap around.
  if (g.live_edges <= k) {
    out.reserve(g.live_edges);
    for (std::uint32_t es : g.eorder)
      if (es != kNone) out.push_back(g.eslots[es].edge->weight.effective(context));
    return out;
  }
  // Uniform positions of the order list; removed entries and repeats are
  // drawn again, so every k-subset of live edges is equally likely. Removed
  // entries are at most about half of the list (it is compacted beyond that).
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, g.eorder.size() - 1);
  std::unordered_set<std::size_t> chosen;
  chosen.reserve(k * 2);
  out.reserve(k);
  while (out.size() < k) {
    const std::size_t pos = pick(rng);
    const std::uint32_t es = g.eorder[pos];
    // Positions are remembered, not weights, so equal weights from different edges all count. The
    // loop ends because k is below the number of live edges.
    if (es == kNone || !chosen.insert(pos).second) continue;
    out.push_back(g.eslots[es].edge->weight.effective(context));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Id graph reads

std::vector<std::string> MemoryGraph::graph_vertices() const { return node_ids(); }

// Lists each neighbour once, however many edges join the pair. A node with a self-link appears
// among its own neighbours.
std::vector<std::string> MemoryGraph::graph_neighbors(const std::string& node_id) const {
  Lock held = lock();
  std::vector<std::string> out;
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return out;
  for (const AdjEntry& a : impl_->slots[s].adj)
    if (a.nbr != kNone) out.emplace_back(slot_id(a.nbr));
  return out;
}

bool MemoryGraph::graph_has_link(const std::string& node_a_id, const std::string& node_b_id) const {
  return graph_link_multiplicity(node_a_id, node_b_id) > 0;
}

// Counts the edges joining the pair in both directions: two from a to b and one back give 3. An
// unknown id gives 0, which graph_has_link reads as no link.
std::size_t MemoryGraph::graph_link_multiplicity(const std::string& node_a_id,
                                                 const std::string& node_b_id) const {
  Lock held = lock();
  const std::uint32_t a = node_slot(node_a_id);
  const std::uint32_t b = node_slot(node_b_id);
  if (a == kNone || b == kNone) return 0;
  const std::uint32_t pos = find_adj(a, b);
  return pos == kNone ? 0 : impl_->slots[a].adj[pos].count;
}

// Names the edge that joined the pair last among those still present, as kept up by link_add and
// link_remove.
std::optional<std::string> MemoryGraph::graph_link_edge_id(const std::string& node_a_id,
                                                           const std::string& node_b_id) const {
  Lock held = lock();
  const std::uint32_t a = node_slot(node_a_id);
  const std::uint32_t b = node_slot(node_b_id);
  if (a == kNone || b == kNone) return std::nullopt;
  const std::uint32_t pos = find_adj(a, b);
  if (pos == kNone) return std::nullopt;
  const std::uint32_t es = impl_->slots[a].adj[pos].edge;
  if (es == kNone) return std::nullopt;
  return std::string(impl_->eslots[es].id());
}

std::size_t MemoryGraph::graph_link_count() const {
  Lock held = lock();
  return impl_->link_count;
}

// Walks breadth first from each node not yet seen, in node order. A node without links forms a
// component of its own.
std::vector<std::vector<std::string>> MemoryGraph::graph_connected_components() const {
  Lock held = lock();
  const Impl& g = *impl_;
  std::vector<std::vector<std::string>> out;
  std::vector<bool> seen(g.slots.size(), false);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t start : g.order) {
    if (start == kNone || seen[start]) continue;
    std::vector<std::string> component;
    seen[start] = true;
    queue.push_back(start);
    while (!queue.empty()) {
      const std::uint32_t s = queue.front();
      queue.pop_front();
      component.emplace_back(g.slots[s].id());
      for (const AdjEntry& a : g.slots[s].adj)
        if (a.nbr != kNone && !seen[a.nbr]) {
          // Marked when queued, not when taken out, so a node reachable from two others in the
          // queue is listed once.
          seen[a.nbr] = true;
          queue.push_back(a.nbr);
        }
    }
    out.push_back(std::move(component));
  }
  return out;
}

IdGraphSnapshot MemoryGraph::id_graph_snapshot(bool with_edge_ids) const {
  Lock held = lock();
  const Impl& g = *impl_;
  IdGraphSnapshot snap;
  // Maps slot numbers to dense positions in snap.ids, passing over holes: if order holds slot 5, a
  // hole and slot 2, then 5 becomes 0 and 2 becomes 1.
  std::vector<std::uint32_t> index_of(g.slots.size(), kNone);
  for (std::uint32_t s : g.order) {
    if (s == kNone) continue;
    index_of[s] = static_cast<std::uint32_t>(snap.ids.size());
    snap.ids.emplace_back(g.slots[s].id());
  }
  snap.neighbors.resize(snap.ids.size());
  if (with_edge_ids) snap.link_edge_ids.resize(snap.ids.size());
  // A second pass is needed because a link can lead to a node later in the order, whose dense
  // index the first pass must already have set.
  for (std::uint32_t s : g.order) {
    if (s == kNone) continue;
    const std::uint32_t i = index_of[s];
    for (const AdjEntry& a : g.slots[s].adj) {
      if (a.nbr == kNone) continue;
      snap.neighbors[i].push_back(index_of[a.nbr]);
      // Edge ids line up with neighbors[i] entry by entry, so a link that names no edge still adds
      // an empty string. Without with_edge_ids the outer list stays empty.
      if (with_edge_ids)
        snap.link_edge_ids[i].emplace_back(a.edge == kNone ? std::string_view()
                                                           : g.eslots[a.edge].id());
    }
  }
  return snap;
}

}  // namespace orvel::core
