// MemoryGraph: access counters and the residency views.
#include <nlohmann/json.hpp>

#include "orvel/core/graph_impl.hpp"

namespace orvel::core {

using namespace graph_detail;

void MemoryGraph::record_node_access(const std::string& node_id) {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return;
  // Counted on the node as stored (a stub stays a stub; under in-memory
  // sealing the stored object, not an opened copy, so the count is kept).
  MemoryNode& node = *stored(s);
  node.temporal.record_access(clock_);
  node.boost_accessibility();
  impl_->dirty_access_counters.insert(slot_id(s));
}

bool MemoryGraph::write_node_accessibility(const std::string& node_id, double accessibility) {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return false;
  // The object held now, whatever it is: a stub stays a stub, and a sealed
  // node's stored copy is written without opening it (reads open it afresh,
  // and the hot cache never holds it).
  MemoryNode& node = *stored(s);
  node.accessibility = accessibility;
  // A stub that has no other change waiting can be saved through the store's
  // accessibility alone; anything else waiting makes it a whole-record save.
  NodeSlot& slot = impl_->slots[s];
  ViewSet& dirty = delta(DeltaSet::dirty_nodes);
  const bool only_this = !dirty.contains(slot.id()) || slot.has(kAccessibilityOnly);
  slot.set(kAccessibilityOnly, is_stub(node) && only_this);
  dirty.insert(slot.id());
  notify_graph_write();
  return true;
}

std::optional<double> MemoryGraph::stub_accessibility_change(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return std::nullopt;
  const NodeSlot& slot = impl_->slots[s];
  const std::string_view id = slot.id();
  if (!slot.has(kAccessibilityOnly) || slot.has(kMaterializedId) || !is_stub(*stored(s)) ||
      !delta(DeltaSet::dirty_nodes).contains(id))
    return std::nullopt;
  // A mark in a set that says what else changed outranks the flag.
  for (DeltaSet other : {DeltaSet::added_nodes, DeltaSet::blob_changed_nodes, DeltaSet::state_changed_nodes,
                         DeltaSet::classification_changed_nodes})
    if (delta(other).contains(id)) return std::nullopt;
  return stored(s)->accessibility;
}

void MemoryGraph::note_node_write(std::uint32_t s) { impl_->slots[s].set(kAccessibilityOnly, false); }

std::unordered_set<std::string> MemoryGraph::get_dirty_access_counter_ids() const {
  Lock held = lock();
  std::unordered_set<std::string> out;
  impl_->dirty_access_counters.for_each([&](std::string_view id) { out.emplace(id); });
  return out;
}

std::int64_t MemoryGraph::flush_access_counters() {
  std::shared_ptr<GraphStore> store;
  ViewSet taken;
  std::vector<CounterUpdate> updates;
  {
    Lock held = lock();
    Impl& g = *impl_;
    // Without a backend nothing can be written: the ids stay for a later flush.
    if (g.dirty_access_counters.empty() || !_storage_backend) return 0;
    store = _storage_backend;
    // Swap the set out in one step; accesses recorded from here on start a
    // new set and wait for the next flush.
    std::swap(taken, g.dirty_access_counters);
    updates.reserve(taken.size());
    taken.for_each([&](std::string_view id) {
      const std::uint32_t s = node_slot(id);
      if (s == kNone) return;  // removed since: nothing to write
      const MemoryNode& node = *stored(s);
      updates.push_back(CounterUpdate{std::string(id), node.temporal.access_count,
                                      base::format_iso(node.temporal.last_accessed)});
    });
  }
  if (!updates.empty()) {
    try {
      store->batch_update_counters(updates);
    } catch (...) {
      // A failed write keeps every id for the next flush.
      Lock held = lock();
      taken.for_each([&](std::string_view id) { impl_->dirty_access_counters.insert(id); });
      throw;
    }
  }
  return static_cast<std::int64_t>(taken.size());
}

MemoryGraph::NodePtr MemoryGraph::get_node_thin(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  return s == kNone ? nullptr : read_out(s);
}

MemoryGraph::NodePtr MemoryGraph::get_raw_node(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  return s == kNone ? nullptr : stored(s);
}

std::size_t MemoryGraph::materialized_count() const {
  Lock held = lock();
  return impl_->materialized;
}

bool MemoryGraph::is_materialized_id(const std::string& node_id) const {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  return s != kNone && impl_->slots[s].has(kMaterializedId);
}

base::Json MemoryGraph::cache_stats() const {
  Lock held = lock();
  return _hot_cache->stats();
}

}  // namespace orvel::core
