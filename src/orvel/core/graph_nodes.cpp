// MemoryGraph: node add with content de-duplication, lookup, update, state
// transition, removal, the duplicate sweep and the node accessors.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/core/graph_impl.hpp"
#include "orvel/core/invariants.hpp"
#include "orvel/core/residency.hpp"

namespace orvel::core {

using namespace graph_detail;

namespace {

// Sets make the comparison ignore order and repeats: ["a", "b", "a"] and ["b", "a"] count as the
// same domains.
std::set<std::string> domain_set(const MemoryNode& node) {
  return std::set<std::string>(node.context->domain.begin(), node.context->domain.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Duplicate test

bool MemoryGraph::duplicate_holder(const MemoryNode& candidate, NodePtr* holder_out) {
  Fingerprint fp;
  // Text without a UTF-8 form has no fingerprint: the caller learns it rather
  // than the test passing every such text as new.
  if (!dedup_fingerprint_strict(candidate, fp)) return false;
  // Looks at the registered holder only; slots waiting behind it are not compared. Identical
  // content in different domains is therefore not a duplicate of that holder.
  const FingerprintEntry* e = impl_->fingerprints.find(fp, FingerprintHash{}(fp));
  if (e == nullptr) return false;
  const std::uint32_t hs = e->first;
  if (hs == kNone || !impl_->slots[hs].has(kLive)) return false;
  const std::string holder_id(slot_id(hs));
  NodePtr holder = read_out(hs);
  // A stub's fields may be incomplete, so the state and domain checks below need the full record.
  // Stubhood is read from the stored node, and the paged-in object replaces the one read before.
  if (is_stub(*stored(hs))) {
    NodePtr paged = _ensure_materialized(holder_id);
    // A holder whose damaged record was deleted as it was read is gone.
    if (!paged) return false;
    holder = paged;
  }
  // Checked after paging in, so the decision rests on the full record and not on what the stub
  // carried.
  if (!holder || holder->state != NodeState::ACTIVE) return false;
  if (domain_set(candidate) != domain_set(*holder)) return false;
  if (holder_out) *holder_out = holder;
  return true;
}

MemoryGraph::NodePtr MemoryGraph::find_active_duplicate(const MemoryNode& node) {
  Lock held = lock();
  NodePtr holder;
  if (duplicate_holder(node, &holder)) return holder;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Add

bool MemoryGraph::add_node(NodePtr node, bool skip_dedup, bool emit_created) {
  // Checked before the lock is taken and before the id is read, since add_node_locked dereferences
  // the pointer straight away.
  if (!node) throw base::ValueError("add_node: node is null");
  Lock held = lock();
  return add_node_locked(std::move(node), skip_dedup, emit_created, true);
}

bool MemoryGraph::add_node_locked(NodePtr node, bool skip_dedup, bool emit_created,
                                  bool stamp_client_project) {
  Impl& g = *impl_;
  // An id can be used by one live node at a time. The throw comes before any change, so a failed
  // add leaves nothing to undo.
  if (node_slot(node->id) != kNone)
    throw base::ValueError("Node with ID " + node->id + " already exists");
  // Only active nodes are tested, in line with the fingerprint index, which files only active
  // ones. A rejected duplicate returns false, whereas a reused id throws.
  if (!skip_dedup && node->state == NodeState::ACTIVE) {
    NodePtr holder;
    if (duplicate_holder(*node, &holder)) {
      // The log file is plaintext even for an encrypted store: name the
      // content by its fingerprint, never by its text.
      graph_logger()->info(
          "S866-DEDUP: Rejected duplicate content (new={}, existing={}, fingerprint={})",
          base::short_id(node->id), base::short_id(holder->id),
          content_fingerprint(node->content).substr(0, 12));
      return false;
    }
  }
  const bool stub = is_stub(*node);
  // Stamped before the node is stored: under in-memory sealing the map keeps
  // a sealed copy, which must carry the project too.
  if (stamp_client_project && _client_project && !stub)
    node->provenance.mut().source_project = *_client_project;
  // Sealed before anything changes: a refused sealing leaves the graph as it was.
  NodePtr kept = _encryption_manager ? _encryption_manager->seal_for_storage(node) : node;
  const std::uint32_t s = allocate_node_slot(node->id, std::move(kept));
  // The cache gets the node as given while the map holds the possibly sealed one, so get_node can
  // serve it without opening it. Stubs stay out, because a cache hit in get_node skips the paging
  // step.
  if (!stub) _hot_cache->put(node);
  // Gives the first update a state and class to compare with; without these snapshots
  // update_node_locked reports neither a state nor a class change.
  record_snapshots(s, *node);
  // Filed from the unsealed node, so that the fingerprint comes from the real text and not from a
  // sealed placeholder.
  file_node(s, *node);
  const std::string_view id = g.slots[s].id();
  delta(DeltaSet::dirty_nodes).insert(id);
  // A stub stands for a record that storage already has, so it is marked dirty but not new.
  if (!stub) delta(DeltaSet::added_nodes).insert(id);
  // Cancels a pending deletion when an id is removed and then added again before the changes are
  // written out.
  delta(DeltaSet::deleted_nodes).erase(id);
  if (_change_tracker) _change_tracker->notify_created(node->id);
  if (emit_created) {
    emit(graph_event::NODE_CREATED, [&] {
      base::Json data = base::Json::object();
      data["node_id"] = node->id;
      data["content"] = _get_content_preview(node->id, *node);
      data["classification"] = value_text(node->epistemic.classification);
      data["memory_kind"] = value_text(node->memory_kind);
      return data;
    });
  }
  return true;
}

// ---------------------------------------------------------------------------
// Lookup

MemoryGraph::NodePtr MemoryGraph::get_node(const std::string& node_id) {
  Lock held = lock();
  // The cache is asked before the map, which is why remove_node_locked has to invalidate the id:
  // otherwise a removed node would still be returned from here.
  if (NodePtr hit = _hot_cache->get(node_id)) return hit;
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return nullptr;
  // Taken on the stored form, and the paging call returns the node itself, so the read and cache
  // steps below serve nodes that are already complete.
  if (is_stub(*stored(s))) return _ensure_materialized_with_prefetch(node_id);
  NodePtr node = read_out(s);
  _hot_cache->put(node);
  return node;
}

MemoryGraph::NodePtr MemoryGraph::get_node_or_raise(const std::string& node_id) {
  // Takes no lock of its own, as get_node does the locking and the returned pointer keeps the node
  // alive.
  NodePtr node = get_node(node_id);
  if (!node) throw base::KeyError("Node " + node_id + " not found");
  return node;
}

// ---------------------------------------------------------------------------
// Update

void MemoryGraph::update_node(const NodePtr& node, UpdateNodeOptions options) {
  if (!node) throw base::ValueError("update_node: node is null");
  Lock held = lock();
  update_node_locked(node, options);
}

void MemoryGraph::update_node_locked(const NodePtr& given, UpdateNodeOptions options) {
  Impl& g = *impl_;
  const std::uint32_t s = node_slot(given->id);
  if (s == kNone) throw base::KeyError("Node " + given->id + " not found");
  // From here on node may be replaced by the paged-in record, while given still points at the
  // caller's object. The comparison of the two further down tells whether that happened.
  NodePtr node = given;
  if (is_stub(*node) && _storage_backend) {
    // A stub's stored record must never be replaced by its placeholder
    // content: page the record in and carry the stub's values onto it.
    NodePtr full = _storage_backend->load_node(node->id);
    if (full && full->id == node->id) {
      apply_stub_overlay(*node, *full);
      full->_materialized = true;
      node = full;
    } else {
      graph_logger()->debug("update of stub {}: no stored record, kept as a stub",
                            base::short_id(node->id));
    }
  }
  // Rewritten content implies a changed blob, so the caller need not set both flags. The version
  // is raised before sealing, so the stored copy carries the new number.
  if (options.content_rewritten) {
    node->ownership.mut().version += 1;
    options.blob_changed = true;
  }
  NodeSlot& slot = g.slots[s];
  // The earlier state comes from the snapshot, not from the stored node, which may be the very
  // object the caller has already changed. transition_node_state does just that: it sets the state
  // first, and the snapshot still holds the former one.
  const std::optional<NodeState> old_state =
      slot.has(kSnapState) ? std::optional<NodeState>(state_at(slot.snap_state)) : std::nullopt;
  const std::optional<EpistemicClassification> old_class =
      slot.has(kSnapClass) ? std::optional<EpistemicClassification>(class_at(slot.snap_class))
                           : std::nullopt;
  // A sealed node handed back in its stored form carries its sentinel, not
  // its text: its fingerprint is the one it was filed under, and is taken
  // from the opened text only when it had none.
  const bool sealed_form = _encryption_manager && is_own_sealed_sentinel(node->id, node->content);
  // Saved now because unfile_node below wipes both the flag and the fingerprint from the slot.
  const bool had_fingerprint = slot.has(kFpHolder);
  const Fingerprint old_fingerprint = slot.fp;
  // Sealed while the index entries are still in place: if sealing throws, the node remains filed
  // as it was.
  NodePtr kept = _encryption_manager ? _encryption_manager->seal_for_storage(node) : node;
  // The order is unfile, replace, file. The slot still describes the old filing when it is undone,
  // and the projection layer sees a removal by id followed by an addition.
  unfile_node(s, Unfile::full, nullptr);
  slot.node = std::move(kept);
  file_node(s, *node);
  if (sealed_form && node->state == NodeState::ACTIVE && !g.slots[s].has(kFpHolder)) {
    Fingerprint fp;
    if (had_fingerprint) {
      add_fingerprint_holder(s, old_fingerprint);
    } else if (const NodePtr opened = read_out(s); opened && dedup_fingerprint(*opened, fp)) {
      add_fingerprint_holder(s, fp);
    }
  }
  if (!is_stub(*node)) {
    _hot_cache->put(node);
    // Counts a stub that this update paged in. The flag keeps a node that was already marked from
    // being counted twice.
    if (!g.slots[s].has(kMaterializedId) && node != given) {
      g.slots[s].set(kMaterializedId, true);
      ++g.materialized;
    }
  }
  // Done last of the slot changes, after the old values were read above, so the next update
  // compares against this write.
  record_snapshots(s, *node);
  const std::string_view id = g.slots[s].id();

  if (node->state == NodeState::HISTORICAL) {
    // Runs on the move into HISTORICAL only. An update of a node that is already there keeps the
    // prior state recorded at retirement: ACTIVE to HISTORICAL stores ACTIVE, and a second
    // HISTORICAL write leaves that untouched.
    if (!old_state || *old_state != NodeState::HISTORICAL) {
      if (old_state) record_retirement_prior_state(id, *old_state);
      // An empty successor id names no successor.
      if (node->superseded_by && !node->superseded_by->empty()) {
        const std::string& successor = *node->superseded_by;
        // Both findings below are counted and logged but do not stop the update; the node is
        // retired either way.
        if (node_slot(successor) == kNone) {
          _supersession_contract->observe("dangling_supersessions", 1);
          graph_logger()->warn("supersession: {} retired pointing at absent successor {}",
                               base::short_id(node->id), base::short_id(successor));
        } else if (!_cascades_from(successor, node->id)) {
          _supersession_contract->observe("illegal_supersessions_written", 1);
          graph_logger()->error(
              "supersession: {} was RETIRED behind {}, which claims to derive from it by a method "
              "that does not carry its content (i-0116). This writer bypassed supersede().",
              base::short_id(node->id), base::short_id(successor));
        }
      }
    }
  } else {
    // A node outside HISTORICAL has no retirement to look back on, so an entry left by an earlier
    // one is dropped.
    g.retired_prior_state.erase(id);
  }

  note_node_write(s);
  delta(DeltaSet::dirty_nodes).insert(id);
  if (options.blob_changed) delta(DeltaSet::blob_changed_nodes).insert(id);
  if (_change_tracker) _change_tracker->notify_updated(node->id);
  emit(graph_event::NODE_UPDATED, [&] {
    base::Json data = base::Json::object();
    data["node_id"] = node->id;
    data["content"] = _get_content_preview(node->id, *node);
    return data;
  });
  // Sent after the general update event, when indexes, snapshots and change sets already show the
  // new state. Without an earlier snapshot there is nothing to compare and no event goes out.
  if (old_state && node->state != *old_state) {
    delta(DeltaSet::state_changed_nodes).insert(id);
    emit(graph_event::NODE_STATE_CHANGED, [&] {
      base::Json data = base::Json::object();
      data["node_id"] = node->id;
      data["old_state"] = value_text(*old_state);
      data["new_state"] = value_text(node->state);
      return data;
    });
  }
  if (old_class && node->epistemic.classification != *old_class) {
    delta(DeltaSet::classification_changed_nodes).insert(id);
    emit(graph_event::CLASSIFICATION_CHANGED, [&] {
      base::Json data = base::Json::object();
      data["node_id"] = node->id;
      data["old_classification"] = value_text(*old_class);
      data["new_classification"] = value_text(node->epistemic.classification);
      return data;
    });
  }
}

void MemoryGraph::record_retirement_prior_state(std::string_view node_id, NodeState prior) {
  impl_->retired_prior_state[node_id] = prior;
}

MemoryGraph::NodePtr MemoryGraph::transition_node_state(const std::string& node_id,
                                                        NodeState new_state) {
  Lock held = lock();
  NodePtr node = get_node_or_raise(node_id);
  // Changes the shared object in place, then writes it through the normal update path, which moves
  // it between state buckets and announces the change. blob_changed is false because the content
  // is not altered.
  node->state = new_state;
  update_node_locked(node, UpdateNodeOptions{.blob_changed = false});
  return node;
}

// ---------------------------------------------------------------------------
// Removal

MemoryGraph::NodePtr MemoryGraph::remove_node(const std::string& node_id) {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return nullptr;
  NodePtr removed;
  remove_node_locked(s, &removed);
  return removed;
}

void MemoryGraph::remove_node_locked(std::uint32_t s, NodePtr* removed_out) {
  Impl& g = *impl_;
  // Read before the slot is taken apart; the node is needed later for the projection notice, the
  // preview and the caller's result.
  const NodePtr node = read_out(s);
  // An owned copy for the steps after release_node_slot; the view below is used for the change
  // sets before the release.
  const std::string id(g.slots[s].id());
  const std::string_view iid = g.slots[s].id();
  _hot_cache->invalidate(id);
  unfile_node(s, Unfile::by_object, node.get());

  // The id graph: drop every link of the vertex from its neighbours' lists.
  const std::vector<AdjEntry> links = g.slots[s].adj.to_vector();
  g.slots[s].adj.clear();
  g.slots[s].adj_dead = 0;
  for (const AdjEntry& a : links) {
    if (a.nbr == kNone) continue;
    --g.link_count;
    // A link from the node to itself has no entry in another list, so lowering the link count is
    // all it needs.
    if (a.nbr == s) continue;
    NodeSlot& n = g.slots[a.nbr];
    // mirror is the position of the opposite entry in the neighbour's list. If slot 3 holds {nbr
    // 7, mirror 2}, then entry 2 of slot 7 should name slot 3, and it is blanked rather than
    // erased so that other positions stay valid. adj_dead counts such blanks for compact_adj.
    if (a.mirror < n.adj.size() && n.adj[a.mirror].nbr == s) {
      n.adj[a.mirror].nbr = kNone;
      ++n.adj_dead;
      compact_adj(a.nbr);
    }
  }

  // The node's edges, each recorded as deleted and announced.
  const std::vector<std::uint32_t> edges = g.slots[s].edges.to_vector();
  for (std::uint32_t es : edges) {
    EdgePtr edge = g.eslots[es].edge;
    if (!edge) continue;
    // Comes before release_edge_slot, since it finds the edge by id and reads the endpoints and
    // positions kept in its slot.
    _index_edge_remove(*edge);
    const std::string_view eid = g.eslots[es].id();
    // A deleted edge may not remain listed as dirty, added or changed, or a later write could
    // bring back a record that is to be deleted.
    delta(DeltaSet::dirty_edges).erase(eid);
    delta(DeltaSet::added_edges).erase(eid);
    delta(DeltaSet::blob_changed_edges).erase(eid);
    delta(DeltaSet::deleted_edges).insert(eid);
    release_edge_slot(es);
    emit(graph_event::EDGE_REMOVED, [&] {
      base::Json data = base::Json::object();
      data["edge_id"] = std::string(eid);
      return data;
    });
  }
  delta(DeltaSet::dirty_nodes).erase(iid);
  delta(DeltaSet::added_nodes).erase(iid);
  delta(DeltaSet::deleted_nodes).insert(iid);
  // Residency state goes with the node: a node added again under this id is
  // paged in afresh.
  g.dirty_access_counters.erase(iid);
  g.retired_prior_state.erase(iid);
  if (_encryption_manager) _encryption_manager->drop(id);
  // Released only after the index entries, links, edges and change sets that refer to the slot
  // have been dealt with.
  release_node_slot(s);
  if (_change_tracker) _change_tracker->notify_removed(id);
  emit(graph_event::NODE_REMOVED, [&] {
    base::Json data = base::Json::object();
    data["node_id"] = id;
    data["content"] = node ? _get_content_preview(id, *node) : std::string();
    return data;
  });
  if (removed_out) *removed_out = node;
}

// ---------------------------------------------------------------------------
// Duplicate sweep

base::Json MemoryGraph::deduplicate_sweep(bool dry_run) {
  Lock held = lock();
  Impl& g = *impl_;
  // Group the active nodes by the fingerprint of their trimmed content, in the
  // order the active bucket lists them; stubs take part with what they carry.
  std::vector<std::pair<Fingerprint, std::vector<std::uint32_t>>> groups;
  // Maps a fingerprint to its position in groups, which keeps groups in the order they were first
  // met. Grouping goes by fingerprint alone; domains, which duplicate_holder compares, play no
  // part here.
  std::unordered_map<Fingerprint, std::size_t, FingerprintHash> group_of;
  const std::vector<std::uint32_t> active = g.by_state[state_index(NodeState::ACTIVE)].members();
  for (std::uint32_t s : active) {
    Fingerprint fp;
    // Read as held, never paged in. A sealed node groups under the
    // fingerprint it is filed under, without being opened.
    const NodePtr& held_node = stored(s);
    if (!held_node) continue;
    if (_encryption_manager && is_own_sealed_sentinel(held_node->id, held_node->content)) {
      // A sealed node without a filed fingerprint is left out, since its placeholder content says
      // nothing about its text.
      if (!g.slots[s].has(kFpHolder)) continue;
      fp = g.slots[s].fp;
    } else if (!dedup_fingerprint(*held_node, fp)) {
      continue;
    }
    // groups.size() is the position the next group will get, so a fresh fingerprint maps to the
    // entry pushed just after. A known one keeps its earlier position.
    auto [it, fresh] = group_of.emplace(fp, groups.size());
    if (fresh) groups.emplace_back(fp, std::vector<std::uint32_t>{});
    groups[it->second].second.push_back(s);
  }
  std::int64_t groups_found = 0, retracted_count = 0, would_retract = 0;
  base::Json details = base::Json::array();
  std::vector<std::string> to_retract;
  for (auto& [fp, members] : groups) {
    if (members.size() < 2) continue;
    ++groups_found;
    // Most edges first; equal trust for the node model's nodes; stable.
    std::vector<std::uint32_t> ranked = members;
    // Keeps the best connected copy. With edge counts 3, 5 and 5 the second node is kept and the
    // other two are retracted; the stable sort lets the earlier of two equal nodes win.
    std::stable_sort(ranked.begin(), ranked.end(), [&](std::uint32_t a, std::uint32_t b) {
      return g.slots[a].edges.size() > g.slots[b].edges.size();
    });
    const std::uint32_t kept = ranked.front();
    base::Json record = base::Json::object();
    record["content_preview"] = base::cp_cut(read_out(kept)->content, 80);
    record["copies"] = static_cast<std::int64_t>(members.size());
    record["kept"] = std::string(base::short_id(slot_id(kept)));
    base::Json retracted = base::Json::array();
    for (std::size_t i = 1; i < ranked.size(); ++i) {
      retracted.push_back(std::string(base::short_id(slot_id(ranked[i]))));
      to_retract.emplace_back(slot_id(ranked[i]));
    }
    would_retract += static_cast<std::int64_t>(ranked.size() - 1);
    record["retracted"] = std::move(retracted);
    // The detail list stops at 50 groups, while the counters and to_retract still cover every
    // group.
    if (details.size() < 50) details.push_back(std::move(record));
  }
  // Changes start after all groups are ranked, so retracting one node cannot affect which copy
  // another group keeps. A dry run stops short of this block but reports the same plan.
  if (!dry_run) {
    for (const auto& id : to_retract) {
      // Looked up again by id, because each update announces events; an id that is gone by its
      // turn is skipped and not counted.
      const std::uint32_t s = node_slot(id);
      if (s == kNone) continue;
      NodePtr node = read_out(s);
      node->retract();
      update_node_locked(node, UpdateNodeOptions{});
      ++retracted_count;
    }
  }
  base::Json report = base::Json::object();
  report["groups_found"] = groups_found;
  report["nodes_retracted"] = dry_run ? 0 : retracted_count;
  // Filled in on real runs too, so it can be compared with nodes_retracted to see whether any node
  // was skipped.
  report["would_retract"] = would_retract;
  report["dry_run"] = dry_run;
  report["details"] = std::move(details);
  return report;
}

// ---------------------------------------------------------------------------
// Accessors

bool MemoryGraph::has_node(const std::string& node_id) const {
  Lock held = lock();
  return node_slot(node_id) != kNone;
}

std::size_t MemoryGraph::node_count() const {
  Lock held = lock();
  return impl_->live_nodes;
}

bool MemoryGraph::is_retrievable_id(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  // A recorded position doubles as the membership mark, since unfile_node and the rebuild reset it
  // to kNone.
  return s != kNone && impl_->slots[s].retr_pos != kNone;
}

std::size_t MemoryGraph::retrievable_count() const {
  Lock held = lock();
  return impl_->retrievable.size();
}

std::uint64_t MemoryGraph::retrievable_version() const {
  Lock held = lock();
  return _retrievable_version;
}

bool RetrievableIdSnapshot::contains(std::string_view node_id) const {
  return ids_.contains(node_id);
}

std::shared_ptr<const RetrievableIdSnapshot> MemoryGraph::retrievable_ids_snapshot() {
  Lock held = lock();
  Impl& g = *impl_;
  // The cached set is shared as long as the version and the size both match. The version also
  // moves when a node that was not retrievable is unfiled, so a rebuild may give an equal set.
  if (_retrievable_ids_snapshot_cache &&
      _retrievable_ids_snapshot_cache->version() == _retrievable_version &&
      _retrievable_ids_snapshot_cache->size() == g.retrievable.size())
    return _retrievable_ids_snapshot_cache;
  // A new object is built and the old one is not altered, so readers still holding an earlier
  // snapshot keep a consistent view without the lock.
  auto snap = std::make_shared<RetrievableIdSnapshot>();
  for (std::uint32_t s : g.retrievable.members()) snap->ids_.insert(g.slots[s].id());
  snap->version_ = _retrievable_version;
  // The set stores ids as the slots provide them, without making strings; holding on to the arena
  // keeps that text valid for as long as the snapshot lives.
  snap->keep_alive_ = g.node_arena.keep_alive();
  _retrievable_ids_snapshot_cache = snap;
  return snap;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::all_nodes() const {
  Lock held = lock();
  std::vector<NodePtr> out;
  out.reserve(impl_->live_nodes);
  // The order list has kNone where nodes were removed, so its length can exceed live_nodes, which
  // is the size reserved.
  for (std::uint32_t s : impl_->order)
    if (s != kNone) out.push_back(read_out(s));
  return out;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::all_raw_nodes() const {
  Lock held = lock();
  std::vector<NodePtr> out;
  out.reserve(impl_->live_nodes);
  for (std::uint32_t s : impl_->order)
    if (s != kNone) out.push_back(stored(s));
  return out;
}

std::vector<std::string> MemoryGraph::node_ids() const {
  Lock held = lock();
  std::vector<std::string> out;
  out.reserve(impl_->live_nodes);
  for (std::uint32_t s : impl_->order)
    if (s != kNone) out.emplace_back(slot_id(s));
  return out;
}

// ---------------------------------------------------------------------------
// Neighbour and state reads

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_neighbors(const std::string& node_id) const {
  Lock held = lock();
  std::vector<NodePtr> out;
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return out;
  // Blanked links are skipped here, so removals need not shrink the list at once.
  for (const AdjEntry& a : impl_->slots[s].adj)
    if (a.nbr != kNone && impl_->slots[a.nbr].has(kLive)) out.push_back(read_out(a.nbr));
  return out;
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::get_edges_for_node(const std::string& node_id) const {
  Lock held = lock();
  std::vector<EdgePtr> out;
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return out;
  for (std::uint32_t es : impl_->slots[s].edges)
    if (impl_->eslots[es].edge) out.push_back(impl_->eslots[es].edge);
  return out;
}

std::size_t MemoryGraph::get_connection_count(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return 0;
  std::size_t degree = 0;
  for (const AdjEntry& a : impl_->slots[s].adj)
    if (a.nbr != kNone) degree += (a.nbr == s) ? 2 : 1;
  return degree;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_by_state(NodeState state) const {
  Lock held = lock();
  std::vector<NodePtr> out;
  // Membership follows the state recorded at filing, so a node changed in place appears under its
  // new state after update_node has run.
  for (std::uint32_t s : impl_->by_state[state_index(state)].members()) out.push_back(read_out(s));
  return out;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_by_classification(
    EpistemicClassification classification) const {
  Lock held = lock();
  std::vector<NodePtr> out;
  for (std::uint32_t s : impl_->by_class[class_index(classification)].members())
    out.push_back(read_out(s));
  return out;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_active_nodes() const {
  return get_nodes_by_state(NodeState::ACTIVE);
}

}  // namespace orvel::core
