// MemoryGraph: the whole-graph JSON file (nodes, edges, clusters, cluster
// boundaries, metadata), the only persistent form of clusters and boundaries.
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/graph_impl.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::core {

using namespace graph_detail;

base::Json MemoryGraph::to_dict() {
  Lock held = lock();
  Impl& g = *impl_;
  // A stub carries an empty or placeholder content: writing it would replace
  // the memory with nothing in the file. Page every stub in first.
  std::vector<std::string> stub_ids;
  for (std::uint32_t s : g.order)
    if (s != kNone && stored(s) && is_stub(*stored(s))) stub_ids.emplace_back(slot_id(s));
  if (!stub_ids.empty()) {
    if (_storage_backend) _batch_materialize(stub_ids);
    std::size_t left = 0;
    for (std::uint32_t s : g.order)
      if (s != kNone && stored(s) && is_stub(*stored(s))) ++left;
    if (left > 0)
      throw base::Error(fmt::format(
          "cannot export the graph: {} stub node(s) could not be paged in from storage", left));
  }

  base::Json out = base::Json::object();
  base::Json nodes = base::Json::array();
  for (const NodePtr& node : all_nodes()) nodes.push_back(node->to_dict());
  base::Json edges = base::Json::array();
  for (const EdgePtr& edge : all_edges()) edges.push_back(edge->to_dict());
  base::Json clusters = base::Json::array();
  for (const ClusterPtr& cluster : list_clusters()) clusters.push_back(cluster->to_dict());
  base::Json boundaries = base::Json::array();
  g.boundaries.for_each([&](const BoundaryKey& key, const BoundaryPtr& boundary) {
    base::Json b = base::Json::object();
    b["key"] = key.first + "|" + key.second;
    const base::Json fields = boundary->to_dict();
    for (auto it = fields.begin(); it != fields.end(); ++it) b[it.key()] = it.value();
    boundaries.push_back(std::move(b));
  });
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  out["clusters"] = std::move(clusters);
  out["cluster_boundaries"] = std::move(boundaries);
  base::Json metadata = base::Json::object();
  metadata["node_count"] = node_count();
  metadata["edge_count"] = edge_count();
  metadata["cluster_count"] = cluster_count();
  metadata["exported_at"] = base::format_iso(clock_.now());
  out["metadata"] = std::move(metadata);
  return out;
}

std::unique_ptr<MemoryGraph> MemoryGraph::from_dict(const base::Json& data,
                                                    const base::Clock& clock) {
  auto graph = std::make_unique<MemoryGraph>(nullptr, nullptr, nullptr, clock);
  Lock held = graph->lock();
  Impl& g = *graph->impl_;
  auto list = [&](const char* key) -> const base::Json& {
    // Never destroyed: threads and destructors that run as the process ends use it.
    static const base::Json& empty = *new base::Json(base::Json::array());
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return empty;
    if (!it->is_array()) throw base::ValueError(std::string("\"") + key + "\" must be a list");
    return *it;
  };
  const auto cluster_class = get_cluster_class();
  for (const base::Json& c : list("clusters")) {
    ClusterPtr cluster = cluster_class->from_dict(c, clock);
    g.clusters.insert_or_assign(cluster->id, cluster);
  }
  const auto node_class = get_node_class();
  for (const base::Json& n : list("nodes")) {
    NodePtr node = node_class->from_dict(n, clock);
    // Every record of the file is a memory of its own: two with the same
    // text are both kept (the file was written from a graph that held both).
    graph->add_node(node, /*skip_dedup=*/true);
    if (node->cluster_id && !node->cluster_id->empty())
      graph->set_node_cluster_entry(node->id, *node->cluster_id);
  }
  for (const base::Json& e : list("edges")) {
    EdgePtr edge = MemoryEdge::from_dict(e, clock);
    if (graph->has_node(edge->source_node) && graph->has_node(edge->target_node))
      graph->add_edge(edge);
  }
  for (const base::Json& b : list("cluster_boundaries")) {
    base::Json fields = b;
    if (fields.is_object()) fields.erase("key");
    BoundaryPtr boundary = ClusterBoundary::from_dict(fields);
    g.boundaries.insert_or_assign(boundary->get_boundary_key(), boundary);
  }
  graph->_rebuild_indexes();
  return graph;
}

std::filesystem::path MemoryGraph::save_to_file(const std::filesystem::path& file_path,
                                                int indent, bool ensure_dir) {
  const std::filesystem::path path(file_path);
  if (ensure_dir && path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  base::JsonStyle style;
  style.indent = indent;
  const std::string text = base::dumps(to_dict(), style);
  // The file holds every memory in plain text (it is never encrypted), so it
  // is created owner-only and replaced atomically: a failed save leaves the
  // previous file whole.
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  platform::write_file_atomic(path, text, options);
  graph_logger()->debug("graph saved to {} ({} bytes)", path.string(), text.size());
  return path;
}

std::unique_ptr<MemoryGraph> MemoryGraph::load_from_file(const std::filesystem::path& file_path,
                                                         const base::Clock& clock) {
  const std::string text = platform::read_file(file_path);
  return from_dict(base::loads(text), clock);
}

std::string MemoryGraph::to_string() const {
  Lock held = lock();
  return fmt::format("MemoryGraph(nodes={}, edges={})", node_count(), edge_count());
}

std::shared_ptr<const RetrievableIdSnapshot> retrievable_id_snapshot(MemoryGraph& graph) {
  return graph.retrievable_ids_snapshot();
}

}  // namespace orvel::core
