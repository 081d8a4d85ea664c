// MemoryGraph: connection strengthening (single pairs and co-access over a
// recall's result list), weight decay, components and hubs.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/core/graph_impl.hpp"

namespace orvel::core {

using namespace graph_detail;

namespace {

// Node slot -> dense index 0, 1, 2, ... in first-insertion order: open
// addressing over a power-of-two table, no allocation per entry.
class SlotIndex {
 public:
  // Capacity starts at 16 and doubles until it holds at least twice `expected`: 500 gives 1024.
  // The table never grows, so at most `expected` distinct slots may be inserted; that keeps it no
  // more than half full, and every probe meets an empty key and ends.
  explicit SlotIndex(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    keys_.assign(cap, kNone);
    values_.assign(cap, kNone);
    // Masking with `cap - 1` stands in for a modulo, which holds only while the capacity is a
    // power of two.
    mask_ = cap - 1;
  }
  // The index of `slot`, assigned on first sight.
  std::uint32_t insert(std::uint32_t slot) {
    // Linear probing from the mixed hash. An empty key is marked by kNone, so kNone itself must
    // not be passed in; record_co_access filters it out first. Nothing is ever erased, so a probe
    // chain has no gaps.
    std::size_t i = SlotTraits::mix(slot) & mask_;
    while (keys_[i] != kNone) {
      if (keys_[i] == slot) return values_[i];
      i = (i + 1) & mask_;
    }
    keys_[i] = slot;
    values_[i] = static_cast<std::uint32_t>(size_++);
    return values_[i];
  }
  std::uint32_t find(std::uint32_t slot) const {
    std::size_t i = SlotTraits::mix(slot) & mask_;
    while (keys_[i] != kNone) {
      if (keys_[i] == slot) return values_[i];
      i = (i + 1) & mask_;
    }
    return kNone;
  }
  std::size_t size() const { return size_; }

 private:
  std::vector<std::uint32_t> keys_, values_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

// Works on the edge in slot `es`, with the lock already held by the caller. `es` is in and out:
// kNone means the pair has no edge, and after a creation it holds the new edge's slot so the
// caller can reuse it. False is returned only when there is no edge and none may be created.
bool MemoryGraph::strengthen_slot_locked(const std::string& node_a_id,
                                         const std::string& node_b_id, std::uint32_t& es,
                                         double amount, bool create_if_missing) {
  Impl& g = *impl_;
  if (es == kNone) {
    if (!create_if_missing) return false;
    EdgeFields fields;
    fields.source_node = node_a_id;
    fields.target_node = node_b_id;
    fields.relationship = RelationshipMetadata(RelationshipType::SEMANTIC, "co_access", true);
    WeightFields w;
    w.current = amount;
    w.initial = amount;
    w.peak = amount;
    fields.weight = WeightMetadata(w);
    auto edge = std::make_shared<MemoryEdge>(std::move(fields), clock_);
    add_edge_locked(edge, true);  // an endpoint the graph lacks throws KeyError
    es = edge_slot(edge->id);
    return true;
  }
  const EdgePtr& edge = g.eslots[es].edge;
  const double old_weight = edge->weight.current;
  const double new_weight = edge->weight.strengthen(amount);
  // A call that leaves the weight as it was marks nothing dirty and emits nothing, yet still
  // returns true.
  if (new_weight != old_weight) {
    const std::string_view id = g.eslots[es].id();
    delta(DeltaSet::dirty_edges).insert(id);
    delta(DeltaSet::blob_changed_edges).insert(id);
    if (_event_bus) emit(graph_event::EDGE_STRENGTHENED, [&] {
      base::Json data = base::Json::object();
      data["edge_id"] = edge->id;
      data["old_weight"] = old_weight;
      data["new_weight"] = new_weight;
      return data;
    });
  }
  return true;
}

bool MemoryGraph::strengthen_connection(const std::string& node_a_id,
                                        const std::string& node_b_id, double amount,
                                        bool create_if_missing) {
  if (node_a_id == node_b_id) return false;
  // Held from the lookup through the change, so the slot found still belongs to this pair when it
  // is used.
  Lock held = lock();
  std::uint32_t es = kNone;
  if (EdgePtr edge = get_edge_between(node_a_id, node_b_id)) es = edge_slot(edge->id);
  return strengthen_slot_locked(node_a_id, node_b_id, es, amount, create_if_missing);
}

// Returns the number of list pairs handled, not of distinct edges: a repeated id makes its pairs
// count again. Without `create_if_missing`, ids the graph lacks are ignored; with it, the first
// pair holding such an id throws, and the pairs before it stay changed.
std::int64_t MemoryGraph::record_co_access(const std::vector<std::string>& node_ids,
                                           double amount, bool create_if_missing) {
  const std::size_t n = node_ids.size();
  if (n < 2) return 0;
  Lock held = lock();
  Impl& g = *impl_;
  // Every pair is visited in list order, but the edge lookups come from one
  // walk of each node's links: a recall's 500 results are 124,750 pairs.
  std::vector<std::uint32_t> slot_of(n);
  std::vector<std::uint32_t> uid(n, kNone);  // position -> distinct node index
  SlotIndex uid_of_slot(n);                  // node slot -> distinct node index
  for (std::size_t i = 0; i < n; ++i) {
    slot_of[i] = node_slot(node_ids[i]);
    if (slot_of[i] != kNone) uid[i] = uid_of_slot.insert(slot_of[i]);
  }
  const std::size_t distinct = uid_of_slot.size();
  std::vector<std::uint32_t> edge_to(distinct, kNone);  // distinct index -> edge slot, for node i
  std::vector<std::uint32_t> touched;
  std::int64_t strengthened = 0;
  if (!create_if_missing) {
    // Only joined pairs do anything: for each i visit just the later
    // positions whose node is a neighbour of node i, in list order.
    // The list positions of each distinct node, ascending (one flat array).
    std::vector<std::uint32_t> first(distinct + 1, 0), positions(n);
    // Counting sort by node. For the list A, B, A the uids are 0, 1, 0, the counts sit one place
    // up as {0, 2, 1}, and the running sum makes `first` {0, 2, 3}: node u owns
    // positions[first[u]] up to, not including, positions[first[u + 1]].
    for (std::size_t j = 0; j < n; ++j)
      if (uid[j] != kNone) ++first[uid[j] + 1];
    for (std::size_t u = 0; u < distinct; ++u) first[u + 1] += first[u];
    {
      // Write cursors are a copy because `first` is still needed as range bounds. In the example
      // `positions` becomes {0, 2, 1}: A at 0 and 2, B at 1.
      std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
      for (std::size_t j = 0; j < n; ++j)
        if (uid[j] != kNone) positions[fill[uid[j]]++] = static_cast<std::uint32_t>(j);
    }
    std::vector<std::uint32_t> later;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::uint32_t a = slot_of[i];
      if (a == kNone) continue;
      later.clear();
      for (const AdjEntry& e : g.slots[a].adj) {
        if (e.nbr == kNone || e.nbr == a || e.edge == kNone) continue;
        const std::uint32_t u = uid_of_slot.find(e.nbr);
        if (u == kNone) continue;
        const auto begin = positions.begin() + first[u];
        const auto end = positions.begin() + first[u + 1];
        // Starts strictly after i, so a pair of positions is met from its earlier end only.
        for (auto p = std::upper_bound(begin, end, static_cast<std::uint32_t>(i)); p != end; ++p)
          later.push_back(*p);
        // Needs no reset between rows here: `later` holds only positions whose node had its entry
        // written for this same i.
        edge_to[u] = e.edge;
      }
      // Neighbours arrive in adjacency order; sorting restores list order, which is the order of
      // the weight changes and events.
      std::sort(later.begin(), later.end());
      for (std::uint32_t j : later) {
        std::uint32_t es = edge_to[uid[j]];
        if (g.eslots[es].edge && strengthen_slot_locked(node_ids[i], node_ids[j], es, amount, false))
          ++strengthened;
      }
    }
    return strengthened;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::uint32_t a = slot_of[i];
    if (a != kNone) {
      for (const AdjEntry& e : g.slots[a].adj) {
        if (e.nbr == kNone || e.nbr == a) continue;
        const std::uint32_t u = uid_of_slot.find(e.nbr);
        if (u == kNone) continue;
        edge_to[u] = e.edge;
        touched.push_back(u);
      }
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      // Ids the graph knows are compared by distinct index; an unknown first id has none, so the
      // strings are compared instead.
      if (a != kNone ? uid[j] == uid[i] : node_ids[i] == node_ids[j]) continue;  // a pair with itself
      std::uint32_t es = kNone;
      if (a != kNone && uid[j] != kNone) {
        es = edge_to[uid[j]];
        // An emptied edge slot counts as no edge, so a new one is created.
        if (es != kNone && !g.eslots[es].edge) es = kNone;
        if (es == kNone && !create_if_missing) continue;
      } else if (!create_if_missing) {
        continue;
      }
      if (strengthen_slot_locked(node_ids[i], node_ids[j], es, amount, create_if_missing)) {
        ++strengthened;
        // For the list A, B, B the first pair creates the edge at weight `amount`; this entry lets
        // the second pair strengthen it instead of adding another.
        if (a != kNone && uid[j] != kNone && edge_to[uid[j]] == kNone) {
          edge_to[uid[j]] = es;  // a created edge joins the pair from now on
          touched.push_back(uid[j]);
        }
      }
    }
    // Clears just the entries this row set. Left in place, they would make the next node's pairs
    // strengthen edges belonging to this one.
    for (std::uint32_t u : touched) edge_to[u] = kNone;
    touched.clear();
  }
  return strengthened;
}

DecayCounts MemoryGraph::decay_unused_connections(double decay_amount, double minimum_weight,
                                                  bool remove_below_minimum) {
  Lock held = lock();
  Impl& g = *impl_;
  DecayCounts counts;
  // Slots are copied first and removals wait until after the loop, so the pass does not depend on
  // `eorder` staying unchanged.
  std::vector<std::uint32_t> snapshot;
  snapshot.reserve(g.live_edges);
  for (std::uint32_t es : g.eorder)
    if (es != kNone) snapshot.push_back(es);
  std::vector<std::string> to_remove;
  for (std::uint32_t es : snapshot) {
    const EdgePtr edge = g.eslots[es].edge;
    if (!edge) continue;
    const double old_weight = edge->weight.current;
    const double lowered = old_weight - decay_amount;
    // max(minimum_weight, lowered) as Python takes it: the step wins only
    // when it is above the floor, so a NaN weight comes to rest on the floor.
    const double new_weight = lowered > minimum_weight ? lowered : minimum_weight;
    // Tests the weight from before this pass. With a step of 0.1 and a floor of 0.2, an edge at
    // 0.25 stops at 0.2 and stays; only one already under 0.2 is removed.
    if (old_weight < minimum_weight && remove_below_minimum) {
      to_remove.push_back(edge->id);
      continue;
    }
    // An edge resting on the floor is neither marked dirty nor counted.
    if (new_weight == old_weight) continue;
    edge->weight.current = new_weight;
    delta(DeltaSet::dirty_edges).insert(g.eslots[es].id());
    emit(graph_event::EDGE_DECAYED, [&] {
      base::Json data = base::Json::object();
      data["edge_id"] = edge->id;
      data["old_weight"] = old_weight;
      data["new_weight"] = new_weight;
      return data;
    });
    ++counts.decayed_count;
  }
  for (const std::string& id : to_remove) {
    remove_edge(id);
    ++counts.removed_count;
  }
  return counts;
}

std::vector<std::unordered_set<std::string>> MemoryGraph::get_clusters() const {
  std::vector<std::unordered_set<std::string>> out;
  for (auto& component : graph_connected_components())
    out.emplace_back(std::make_move_iterator(component.begin()),
                     std::make_move_iterator(component.end()));
  return out;
}

std::vector<std::pair<std::string, std::size_t>> MemoryGraph::get_most_connected_nodes(
    std::int64_t limit) const {
  std::vector<std::pair<std::string, std::size_t>> out;
  if (limit <= 0) return out;
  Lock held = lock();
  const Impl& g = *impl_;
  out.reserve(g.live_nodes);
  for (std::uint32_t s : g.order) {
    if (s == kNone) continue;
    std::size_t degree = 0;
    // A self-loop entry adds two, one for each end. Nodes without links stay in the list with
    // degree 0.
    for (const AdjEntry& a : g.slots[s].adj)
      if (a.nbr != kNone) degree += (a.nbr == s) ? 2 : 1;
    out.emplace_back(std::string(g.slots[s].id()), degree);
  }
  // Stable, so nodes of equal degree keep the graph's own order and the cut at `limit` is
  // repeatable.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace orvel::core
