// MemoryGraph: the pending-change record that persistence drains.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/core/graph_impl.hpp"

namespace orvel::core {

using namespace graph_detail;

namespace {

// Record key -> delta set, in record order.
constexpr std::pair<std::string_view, DeltaSet> kRecordSets[] = {
    {"dirty_nodes", DeltaSet::dirty_nodes},
    {"added_nodes", DeltaSet::added_nodes},
    {"dirty_edges", DeltaSet::dirty_edges},
    {"added_edges", DeltaSet::added_edges},
    {"blob_changed_edges", DeltaSet::blob_changed_edges},
    {"dirty_clusters", DeltaSet::dirty_clusters},
    {"deleted_nodes", DeltaSet::deleted_nodes},
    {"deleted_edges", DeltaSet::deleted_edges},
    {"deleted_clusters", DeltaSet::deleted_clusters},
    {"classification_changed", DeltaSet::classification_changed_nodes},
    {"state_changed", DeltaSet::state_changed_nodes},
    {"blob_changed", DeltaSet::blob_changed_nodes},
};

// The sets that decide whether anything waits for saving. The added, blob, classification and
// state sets are not consulted, so an id put only in one of those would not make
// has_pending_changes true; the mark functions below therefore also file the id as dirty.
constexpr DeltaSet kPrimary[] = {DeltaSet::dirty_nodes,   DeltaSet::dirty_edges,
                                 DeltaSet::dirty_clusters, DeltaSet::deleted_nodes,
                                 DeltaSet::deleted_edges,  DeltaSet::deleted_clusters};

}  // namespace

// ---------------------------------------------------------------------------
// PendingChanges

PendingChanges::PendingChanges() {
  // Each key gets an entry with an empty set up front, so at() can tell a known key without ids
  // from an unknown key, which throws.
  entries_.reserve(std::size(PENDING_CHANGE_KEYS));
  for (std::string_view key : PENDING_CHANGE_KEYS) entries_.emplace_back(std::string(key), IdSet{});
}

const PendingChanges::IdSet& PendingChanges::at(std::string_view key) const {
  for (const auto& [k, ids] : entries_)
    if (k == key) return ids;
  throw base::KeyError(std::string(key));
}

// The cast is allowed because this overload runs only on a non-const object; it shares the lookup
// and the KeyError with the const one.
PendingChanges::IdSet& PendingChanges::at(std::string_view key) {
  return const_cast<IdSet&>(static_cast<const PendingChanges&>(*this).at(key));
}

PendingChanges& PendingChanges::add(std::string_view key, const std::string& id) {
  at(key).insert(id);
  return *this;
}

// The key is looked up before the ids are inserted, so an unknown key throws even for an empty
// list.
PendingChanges& PendingChanges::add(std::string_view key, const std::vector<std::string>& ids) {
  IdSet& set = at(key);
  set.insert(ids.begin(), ids.end());
  return *this;
}

// Looks at every entry, including the added and blob sets, and so is stricter than
// MemoryGraph::has_pending_changes.
bool PendingChanges::empty() const {
  return std::all_of(entries_.begin(), entries_.end(),
                     [](const auto& e) { return e.second.empty(); });
}

// The ids are sorted so that equal records give equal JSON, whatever order the sets iterate in.
base::Json PendingChanges::to_json() const {
  base::Json out = base::Json::object();
  for (const auto& [key, ids] : entries_) {
    std::vector<std::string> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    out[key] = sorted;
  }
  return out;
}

base::Json PendingChangeCounts::to_dict() const {
  base::Json out = base::Json::object();
  out["dirty_nodes"] = dirty_nodes;
  out["dirty_edges"] = dirty_edges;
  out["dirty_clusters"] = dirty_clusters;
  out["deleted_nodes"] = deleted_nodes;
  out["deleted_edges"] = deleted_edges;
  out["deleted_clusters"] = deleted_clusters;
  out["total"] = total;
  return out;
}

// ---------------------------------------------------------------------------
// MemoryGraph

bool MemoryGraph::has_pending_changes() const {
  Lock held = lock();
  for (DeltaSet s : kPrimary)
    if (!delta(s).empty()) return true;
  return false;
}

// Copies the sets and leaves them filled; the caller saves the record and then passes it to
// clear_persisted_changes. Taking a new generation number for each copy is what lets that call
// tell later writes from saved ones.
PendingChanges MemoryGraph::get_pending_changes() const {
  Lock held = lock();
  PendingChanges record;
  record.generation_ = ++impl_->pending_generation;
  for (const auto& [key, set] : kRecordSets) {
    PendingChanges::IdSet& ids = record.at(key);
    ids.reserve(delta(set).size());
    delta(set).for_each([&](std::string_view id) { ids.emplace(id); });
  }
  return record;
}

PendingChangeCounts MemoryGraph::get_pending_change_counts() const {
  Lock held = lock();
  PendingChangeCounts c;
  c.dirty_nodes = delta(DeltaSet::dirty_nodes).size();
  c.dirty_edges = delta(DeltaSet::dirty_edges).size();
  c.dirty_clusters = delta(DeltaSet::dirty_clusters).size();
  c.deleted_nodes = delta(DeltaSet::deleted_nodes).size();
  c.deleted_edges = delta(DeltaSet::deleted_edges).size();
  c.deleted_clusters = delta(DeltaSet::deleted_clusters).size();
  // Sums the same six sets that has_pending_changes tests, so a total of 0 means it returns false.
  // Three dirty nodes and one deleted edge give 4.
  c.total = c.dirty_nodes + c.dirty_edges + c.dirty_clusters + c.deleted_nodes + c.deleted_edges +
            c.deleted_clusters;
  return c;
}

// Empties all the sets without comparing generations, so changes made since the last
// get_pending_changes are dropped too. After a save that ran alongside writers,
// clear_persisted_changes is the one that keeps them.
void MemoryGraph::clear_pending_changes() {
  Lock held = lock();
  for (DeltaSet s : {DeltaSet::dirty_nodes, DeltaSet::added_nodes, DeltaSet::blob_changed_nodes,
                     DeltaSet::dirty_edges, DeltaSet::added_edges, DeltaSet::blob_changed_edges,
                     DeltaSet::dirty_clusters, DeltaSet::classification_changed_nodes,
                     DeltaSet::state_changed_nodes, DeltaSet::deleted_nodes,
                     DeltaSet::deleted_edges, DeltaSet::deleted_clusters})
    delta(s).clear();
}

// Removes only ids named in the record. With record generation 7, an id stamped 6 is erased and
// one stamped 7 stays for the next save. Generation 0 turns the stamp test off, so each listed id
// is erased.
void MemoryGraph::clear_persisted_changes(const PendingChanges& persisted) {
  Lock held = lock();
  for (const auto& [key, set] : kRecordSets) {
    ViewSet& pending = delta(set);
    for (const std::string& id : persisted.at(key)) {
      // An id written again after the copy was taken still waits for saving.
      if (persisted.generation() != 0 && pending.stamp(id) >= persisted.generation()) continue;
      pending.erase(id);
    }
  }
}

// Gives an empty record with a generation of its own, for a caller that fills in ids through add()
// and not from a full copy. Take it before reading the data to be saved, so that later writes
// carry a stamp that keeps them pending.
PendingChanges MemoryGraph::new_persisted_record() const {
  Lock held = lock();
  PendingChanges record;
  record.generation_ = ++impl_->pending_generation;
  return record;
}

// The id is filed even when no slot exists for it; only the write note needs a slot.
void MemoryGraph::mark_node_for_persist(const std::string& node_id) {
  Lock held = lock();
  const std::string_view id = intern_node_id(node_id);
  if (const std::uint32_t s = node_slot(id); s != kNone) note_node_write(s);
  delta(DeltaSet::dirty_nodes).insert(id);
  delta(DeltaSet::blob_changed_nodes).insert(id);
}

void MemoryGraph::mark_edge_for_persist(const std::string& edge_id) {
  Lock held = lock();
  const std::string_view id = intern_edge_id(edge_id);
  delta(DeltaSet::dirty_edges).insert(id);
  delta(DeltaSet::blob_changed_edges).insert(id);
}

// Dirty ids that no longer have a slot are passed over, so the list can be shorter than the
// dirty_nodes count.
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_dirty_nodes() const {
  Lock held = lock();
  std::vector<NodePtr> out;
  delta(DeltaSet::dirty_nodes).for_each([&](std::string_view id) {
    const std::uint32_t s = node_slot(id);
    if (s != kNone) out.push_back(read_out(s));
  });
  return out;
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::get_dirty_edges() const {
  Lock held = lock();
  std::vector<EdgePtr> out;
  delta(DeltaSet::dirty_edges).for_each([&](std::string_view id) {
    const std::uint32_t es = edge_slot(id);
    if (es != kNone && impl_->eslots[es].edge) out.push_back(impl_->eslots[es].edge);
  });
  return out;
}

}  // namespace orvel::core
