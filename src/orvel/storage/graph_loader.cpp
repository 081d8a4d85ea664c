// Whole-graph load and save, and the demand-paged boot loader.
#include <algorithm>
#include <exception>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel/base/format.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/protocol_log.hpp"

namespace orvel::storage {

namespace {

// Empties the twelve pending-change sets, so that nothing the loader added
// counts as a change to persist.
void clear_pending_changes(core::MemoryGraph& graph) {
  for (std::size_t i = 0; i < core::DELTA_SET_COUNT; ++i)
    graph.delta_clear(static_cast<core::DeltaSet>(i));
}

// Materialises the ids in chunk_ids() pieces, so that one huge list never
// becomes one huge storage read.
std::int64_t batch_materialize_chunked(core::MemoryGraph& graph,
                                       const std::vector<std::string>& ids) {
  std::int64_t total = 0;
  for (const auto& chunk : chunk_ids(ids)) total += graph._batch_materialize(chunk);
  return total;
}

std::int64_t counter(const base::OrderedMap<std::string, std::int64_t>& counts,
                     const std::string& name) {
  const std::int64_t* value = counts.find(name);
  return value ? *value : 0;
}

}  // namespace

std::unique_ptr<core::MemoryGraph> StorageBackend::load_graph() {
  auto graph = std::make_unique<core::MemoryGraph>(nullptr, nullptr, nullptr, clock());
  for (const auto& node : load_all_nodes()) {
    // Content de-duplication stays on: of stored duplicates the first is kept.
    if (!graph->add_node(node, /*skip_dedup=*/false, /*emit_created=*/false))
      detail::protocol_logger()->debug("load_graph: {} declined as duplicate content",
                                       base::short_id(node->id));
  }
  for (const auto& edge : load_all_edges()) {
    if (graph->has_node(edge->source_node) && graph->has_node(edge->target_node))
      graph->add_edge(edge, /*emit_created=*/false);
  }
  return graph;
}

std::pair<std::int64_t, std::int64_t> StorageBackend::save_graph(core::MemoryGraph& graph) {
  // The opened nodes: the records carry every node's text, and the writers
  // refuse a sealed node's sentinel.
  const std::int64_t nodes = save_nodes_bulk(graph.all_nodes());
  const std::int64_t edges = save_edges_bulk(graph.all_edges());
  return {nodes, edges};
}

std::unique_ptr<core::MemoryGraph> StorageBackend::load_graph_demand_paged(bool extended_warmup) {
  const auto& log = detail::protocol_logger();
  const base::Clock& clk = clock();
  std::shared_ptr<StorageBackend> self = weak_from_this().lock();
  if (!self)
    throw base::ValueError(
        "load_graph_demand_paged needs a backend owned by std::shared_ptr (the graph keeps it "
        "for paging)");

  const double t0 = clk.monotonic();
  auto graph = std::make_unique<core::MemoryGraph>(nullptr, nullptr, self, clk);

  // 1. Stubs. De-duplication is skipped: every stored node is a node of the
  // store, and a stub declined here could never be paged in or found again.
  std::int64_t stub_count = 0;
  std::vector<std::string> spec_ids;
  {
    Cursor<base::Json> stubs = iter_node_stubs();
    while (auto row = stubs.next()) {
      core::MemoryNodePtr node = core::get_node_class()->from_stub(*row, clk);
      if (!graph->add_node(node, /*skip_dedup=*/true, /*emit_created=*/false)) continue;
      ++stub_count;
      const auto has_spec = row->find("has_spec");
      if (has_spec != row->end() && base::truthy(*has_spec)) spec_ids.push_back(node->id);
    }
  }
  clear_pending_changes(*graph);
  double t1 = clk.monotonic();
  log->info(base::pct("  Demand-paged: %d stubs loaded in %.2fs (%d with specs)", stub_count,
                      t1 - t0, spec_ids.size()));

  // 2. Domain, project and fingerprint indexes from the stored records,
  // streamed; a failure leaves them partial and the boot goes on.
  if (stub_count > 0) {
    try {
      Cursor<IndexFieldRow> rows = iter_node_index_fields();
      const auto counts = graph->complete_cold_blob_indexes(rows.as_step());
      log->info(base::pct(
          "  [IBA-24] Demand-paged: blob-index completion in %.2fs -- %d rows, %d nodes indexed, "
          "%d with domains, %d with a source_project, %d unreadable, %d not in graph",
          clk.monotonic() - t1, counter(counts, "rows_seen"), counter(counts, "nodes_indexed"),
          counter(counts, "domains_found"), counter(counts, "projects_found"),
          counter(counts, "failures"), counter(counts, "not_in_graph")));
    } catch (const std::exception& e) {
      log->warn(
          "  [IBA-24] blob-index completion failed; domain and per-project indexes stay partial "
          "(pre-S1486 behaviour): {}",
          e.what());
    }
    t1 = clk.monotonic();
  }

  // Every id paged in by steps 3 and 4: a store may delete a record it
  // cannot read while paging it in, and its stub must then go too.
  std::vector<std::string> paged;

  // 3. Nodes that carry a spec, materialised at once.
  double t2 = t1;
  if (!spec_ids.empty()) {
    paged.insert(paged.end(), spec_ids.begin(), spec_ids.end());
    const std::int64_t materialized = batch_materialize_chunked(*graph, spec_ids);
    clear_pending_changes(*graph);
    t2 = clk.monotonic();
    log->info(base::pct("  Demand-paged: %d spec nodes materialized in %.2fs (batch)",
                        materialized, t2 - t1));
  }

  // 4. Warm-up: the most recently accessed nodes and the dependencies of
  // active goals.
  double t3 = t2;
  if (extended_warmup) {
    std::vector<std::string> recent_ids;
    std::vector<std::string> goal_tree_ids;
    {
      auto held = graph->lock();
      const base::Timestamp cutoff = clk.now().plus_micros(
          -static_cast<std::int64_t>(warmup_window_hours()) * 3600LL * 1000000LL);
      std::vector<std::pair<std::string, base::Timestamp>> candidates;
      // Fields only: the nodes as stored.
      for (const auto& node : graph->all_raw_nodes()) {
        if (graph->is_materialized_id(node->id)) continue;
        const base::Timestamp la = node->temporal.last_accessed;
        if (la > cutoff) candidates.emplace_back(node->id, la);
      }
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      const std::size_t max_recent =
          static_cast<std::size_t>(std::max(0, warmup_max_recent()));
      for (std::size_t i = 0; i < candidates.size() && i < max_recent; ++i)
        recent_ids.push_back(candidates[i].first);

      const std::unordered_set<std::string> recent_set(recent_ids.begin(), recent_ids.end());
      const std::size_t max_goal = static_cast<std::size_t>(std::max(0, warmup_max_goal_tree()));
      for (const auto& spec_id : spec_ids) {
        const core::MemoryNodePtr node = graph->get_node_thin(spec_id);
        if (!node || node->state != core::NodeState::ACTIVE) continue;
        const std::optional<std::vector<std::string>> deps = spec_goal_dependencies(*node);
        if (!deps) continue;
        for (const auto& dep : *deps) {
          if (graph->has_node(dep) && !graph->is_materialized_id(dep) && !recent_set.count(dep)) {
            goal_tree_ids.push_back(dep);
            if (goal_tree_ids.size() >= max_goal) break;
          }
        }
        if (goal_tree_ids.size() >= max_goal) break;
      }
    }

    std::int64_t warmup_count = 0;
    if (!recent_ids.empty() || !goal_tree_ids.empty()) {
      std::vector<std::string> unique_ids;
      std::unordered_set<std::string> seen;
      for (const auto* list : {&recent_ids, &goal_tree_ids})
        for (const auto& id : *list)
          if (seen.insert(id).second) unique_ids.push_back(id);
      warmup_count = batch_materialize_chunked(*graph, unique_ids);
      clear_pending_changes(*graph);
      paged.insert(paged.end(), unique_ids.begin(), unique_ids.end());
    }
    t3 = clk.monotonic();
    if (warmup_count > 0)
      log->info(base::pct(
          "  Demand-paged: %d warmup nodes materialized in %.2fs (%d recent, %d goal-tree)",
          warmup_count, t3 - t2, recent_ids.size(), goal_tree_ids.size()));
  }

  // Stubs whose record is gone after the page-in (a record that did not open
  // and was deleted as damaged) leave the graph and its indexes, so that no
  // lookup answers them and no count includes them.
  {
    std::vector<std::string> unpaged;
    for (const auto& id : paged)
      if (graph->has_node(id) && !graph->is_materialized_id(id)) unpaged.push_back(id);
    if (!unpaged.empty()) {
      const std::int64_t dropped = graph->sync_external_deletes(unpaged);
      if (dropped > 0)
        log->info(base::pct("  Demand-paged: dropped %d stub(s) whose records were deleted while paging in",
                            dropped));
    }
  }

  // 5. Edges whose two ends are nodes of the graph.
  for (const auto& edge : load_all_edges()) {
    if (graph->has_node(edge->source_node) && graph->has_node(edge->target_node))
      graph->add_edge(edge, /*emit_created=*/false);
  }
  clear_pending_changes(*graph);
  const double t4 = clk.monotonic();
  log->info(base::pct("  Demand-paged: %d edges loaded in %.2fs. Total boot: %.2fs",
                      graph->edge_count(), t4 - t3, t4 - t0));
  return graph;
}

}  // namespace orvel::storage
