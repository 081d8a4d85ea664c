/*
 * Stands in for the persistent store behind a graph, so a test can prepare records, make chosen
 * calls fail and then see what was asked of it. Tests fill it with put and put_edge and set the
 * public fields directly; the overrides answer from those fields. Most overrides raise a call
 * count before they check their failure switch, so failed calls count too. Loading a damaged id
 * removes the record and queues the id until take_purged_node_ids collects it. Nothing is locked,
 * so calls from several threads must not overlap.
 */
#pragma once
// An in-memory GraphStore for graph tests: records by id (handed out as
// fresh copies, like a store that rebuilds nodes from rows), edges, recent
// ids in creation order, tombstones, counter writes, call counts, damaged
// records deleted when read, and injectable failures.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/core/edge.hpp"
#include "orvel/core/graph_store.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::testing {

class FakeGraphStore : public orvel::core::GraphStore {
 public:
  using NodePtr = std::shared_ptr<orvel::core::MemoryNode>;
  using EdgePtr = std::shared_ptr<orvel::core::MemoryEdge>;

  // Stores a full record (a copy; later changes to `node` do not reach it).
  void put(const orvel::core::MemoryNode& node) {
    auto copy = node.clone();
    copy->_materialized = true;
    // An id joins the order at its first put. Putting it again replaces the record but keeps its
    // place.
    if (!records.count(node.id)) created_order.push_back(node.id);
    records[node.id] = copy;
  }
  void erase(const std::string& id) {
    records.erase(id);
    // Both containers must change together: find_supersession_predecessors looks up every ordered
    // id with at(), which throws for a missing record. Edges are left alone here.
    created_order.erase(std::remove(created_order.begin(), created_order.end(), id),
                        created_order.end());
  }
  void put_edge(const orvel::core::MemoryEdge& edge) {
    edges.push_back(std::make_shared<orvel::core::MemoryEdge>(edge));
  }

  NodePtr load_node(const std::string& node_id) override {
    ++load_node_calls;
    if (fail_loads) throw std::runtime_error("disk on fire");
    // Runs before the lookup, so a damaged record comes back as null on its first read.
    purge_if_damaged(node_id);
    auto it = records.find(node_id);
    if (it == records.end()) return nullptr;
    return it->second->clone();
  }

  orvel::core::NodeBatch load_nodes_batch(const std::vector<std::string>& node_ids) override {
    ++batch_calls;
    // Keeps the request as it came, with repeats, even when the call then fails.
    batches.push_back(node_ids);
    if (fail_loads) throw std::runtime_error("disk on fire");
    orvel::core::NodeBatch out;
    for (const auto& id : node_ids) {
      purge_if_damaged(id);
      auto it = records.find(id);
      if (it == records.end()) continue;
      bool dup = false;
      // Repeated ids give one entry: a, b, a returns a and b in request order. Unknown ids are
      // left out.
      for (auto& [k, v] : out) dup = dup || k == id;
      if (!dup) out.emplace_back(id, it->second->clone());
    }
    // Added without the duplicate check, so a test can make the store return ids that were not
    // requested or come twice.
    for (auto& [id, node] : extra_batch_entries) out.emplace_back(id, node->clone());
    return out;
  }

  bool node_exists(const std::string& node_id) override {
    ++exists_calls;
    if (fail_exists.count(node_id)) throw std::runtime_error("exists failed");
    // Does not purge, so a damaged record still counts as existing until it is loaded.
    return records.count(node_id) > 0;
  }

  std::int64_t count_nodes() override {
    ++count_calls;
    if (fail_count) throw std::runtime_error("count failed");
    return static_cast<std::int64_t>(records.size());
  }

  std::vector<std::string> get_recent_node_ids(std::int64_t limit) override {
    ++recent_calls;
    if (fail_recent) throw std::runtime_error("recent failed");
    if (!keeps_recent_ids) return {};
    std::vector<std::string> out;
    for (auto it = created_order.rbegin(); it != created_order.rend(); ++it) {
      // Tested before adding, so a limit of zero or less gives an empty list. With a, b, c created
      // in that order, a limit of 2 gives c, b.
      if (static_cast<std::int64_t>(out.size()) >= limit) break;
      out.push_back(*it);
    }
    return out;
  }

  std::vector<EdgePtr> load_edges_for_node(const std::string& node_id) override {
    ++edge_load_calls;
    if (fail_edge_loads.count(node_id)) throw std::runtime_error("edges failed");
    std::vector<EdgePtr> out;
    for (const auto& e : edges)
      if (e->source_node == node_id || e->target_node == node_id)
        out.push_back(std::make_shared<orvel::core::MemoryEdge>(*e));
    return out;
  }

  std::int64_t batch_update_counters(const std::vector<orvel::core::CounterUpdate>& updates) override {
    ++counter_calls;
    // A failed write is counted but leaves nothing in counter_writes.
    if (fail_counters) throw std::runtime_error("counter write failed");
    counter_writes.push_back(updates);
    return static_cast<std::int64_t>(updates.size());
  }

  std::vector<std::string> take_purged_node_ids() override {
    std::vector<std::string> out;
    // The swap empties the queue, so each purge is reported once.
    out.swap(purged);
    return out;
  }

  std::vector<orvel::base::Json> load_tombstones() override {
    std::vector<orvel::base::Json> out;
    for (const auto& id : tombstones) out.push_back(orvel::base::Json{{"id", id}, {"forgotten_at", "x"}});
    return out;
  }

  // Only announces the lookup; the method below answers whatever this flag says.
  bool offers_find_supersession_predecessors() const override { return offers_predecessors; }
  std::vector<std::string> find_supersession_predecessors(const std::string& node_id) override {
    if (fail_predecessors) throw std::runtime_error("lineage failed");
    std::vector<std::string> out;
    for (const auto& id : created_order) {
      const auto& n = records.at(id);
      if (n->superseded_by && *n->superseded_by == node_id) out.push_back(id);
    }
    return out;
  }

  // A read of a damaged record deletes it, with its edges, and reports its id
  // as purged (as the encrypted store does with a record it proves damaged).
  void purge_if_damaged(const std::string& id) {
    // An id without a record is skipped, so one deletion queues one report. The id stays in
    // damaged, so a record put again under it is purged at its next load.
    if (!damaged.count(id) || !records.count(id)) return;
    erase(id);
    edges.erase(std::remove_if(edges.begin(), edges.end(),
                               [&](const EdgePtr& e) { return e->source_node == id || e->target_node == id; }),
                edges.end());
    purged.push_back(id);
  }

  std::map<std::string, NodePtr> records;
  std::set<std::string> damaged;
  std::vector<std::string> purged;  // handed out by take_purged_node_ids
  std::vector<std::string> created_order;
  std::vector<EdgePtr> edges;
  std::vector<std::string> tombstones;
  std::vector<std::vector<orvel::core::CounterUpdate>> counter_writes;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::pair<std::string, NodePtr>> extra_batch_entries;
  bool keeps_recent_ids = true;
  bool offers_predecessors = false;
  bool fail_loads = false;
  bool fail_count = false;
  bool fail_recent = false;
  bool fail_counters = false;
  bool fail_predecessors = false;
  // These two fail for the listed ids only, while the flags above fail every call of their kind.
  std::set<std::string> fail_exists;
  std::set<std::string> fail_edge_loads;
  int load_node_calls = 0, batch_calls = 0, exists_calls = 0, count_calls = 0, recent_calls = 0,
      edge_load_calls = 0, counter_calls = 0;
};

}  // namespace orvel::testing
