#pragma once
// The graph algorithms the cluster detector runs on the memory graph's
// undirected graph of node ids: a copy of that graph (IdGraph) and the
// facility (GraphAlgorithms) that finds its communities and measures it.
//
// The three community algorithms come from igraph (IgraphAlgorithms); the
// facility's own operations (components, degree centrality, induced edge
// counts) are plain code on the copy. Debian's igraph is built without
// thread safety, so every igraph call in the process runs under
// igraph_mutex(); callers outside this package that call igraph directly take
// it too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"

namespace orvel::core {
class MemoryGraph;
struct IdGraphSnapshot;
}  // namespace orvel::core

namespace orvel::clustering {

// A community or component: distinct node ids in vertex order.
using Community = std::vector<std::string>;

// The undirected simple graph of node ids as one copy. Vertices are numbered
// in the memory graph's node order; each vertex lists its neighbours in link
// order (a self-loop once, in its own list).
class IdGraph {
 public:
  IdGraph() = default;
  IdGraph(std::vector<std::string> ids, std::vector<std::vector<std::uint32_t>> neighbors);
  // The id index points into `ids`: moves keep it valid, copies would not.
  IdGraph(const IdGraph&) = delete;
  IdGraph& operator=(const IdGraph&) = delete;
  IdGraph(IdGraph&&) = default;
  IdGraph& operator=(IdGraph&&) = default;
  // A copy of the memory graph's id graph, taken under its lock.
  static IdGraph of(const core::MemoryGraph& graph);
  static IdGraph from_snapshot(core::IdGraphSnapshot&& snapshot);

  std::size_t node_count() const { return ids_.size(); }
  // Links, a self-loop counting once.
  std::size_t edge_count() const { return edge_count_; }
  const std::string& id(std::uint32_t v) const { return ids_[v]; }
  const std::vector<std::string>& ids() const { return ids_; }
  std::optional<std::uint32_t> vertex(std::string_view node_id) const;
  bool has_node(std::string_view node_id) const { return vertex(node_id).has_value(); }
  const std::vector<std::uint32_t>& neighbors(std::uint32_t v) const { return neighbors_[v]; }
  // The vertices of those ids that are nodes of the graph, ascending, each
  // once; other ids are left out.
  std::vector<std::uint32_t> vertices_of(std::span<const std::string> node_ids) const;

 private:
  std::vector<std::string> ids_;
  std::vector<std::vector<std::uint32_t>> neighbors_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::size_t edge_count_ = 0;
};

// A community algorithm the facility lacks, or one that failed.
class GraphAlgorithmError : public base::Error {
 public:
  using base::Error::Error;
};

// The facility. The community algorithms of this base class are absent (they
// throw GraphAlgorithmError); IgraphAlgorithms supplies them. Communities come
// in the order the algorithm yields them.
class GraphAlgorithms {
 public:
  virtual ~GraphAlgorithms() = default;

  // Louvain modularity communities, unweighted; the same graph, resolution
  // and seed give the same partition.
  virtual std::vector<Community> louvain_communities(const IdGraph& graph, double resolution,
                                                     std::uint64_t seed);
  virtual std::vector<Community> label_propagation_communities(const IdGraph& graph);
  // Clauset-Newman-Moore greedy modularity, unweighted.
  virtual std::vector<Community> greedy_modularity_communities(const IdGraph& graph);

  // Components in order of their lowest vertex.
  virtual std::vector<Community> connected_components(const IdGraph& graph) const;
  // Degree within the subgraph induced by `vertices` (ascending, distinct)
  // divided by one less than its size, a self-loop adding 2; every vertex
  // 1.0 in a one-vertex subgraph. In the order of `vertices`.
  virtual std::vector<std::pair<std::uint32_t, double>> degree_centrality(
      const IdGraph& graph, std::span<const std::uint32_t> vertices) const;
  // Links with both ends among `vertices` (ascending, distinct).
  virtual std::size_t induced_edge_count(const IdGraph& graph,
                                         std::span<const std::uint32_t> vertices) const;
};

// The three community algorithms through igraph: multilevel (Louvain) with
// its resolution, label propagation and fast-greedy, the last taken at its
// highest-modularity merge step. The default random generator is seeded
// before each run (42 for the two that take no seed). A failing igraph call
// throws GraphAlgorithmError with igraph's reason.
class IgraphAlgorithms : public GraphAlgorithms {
 public:
  std::vector<Community> louvain_communities(const IdGraph& graph, double resolution,
                                             std::uint64_t seed) override;
  std::vector<Community> label_propagation_communities(const IdGraph& graph) override;
  std::vector<Community> greedy_modularity_communities(const IdGraph& graph) override;
};

// The process-wide facility the cluster detector uses by default.
std::shared_ptr<GraphAlgorithms> default_graph_algorithms();

// The one lock around every igraph call in the process.
std::mutex& igraph_mutex();

// Installs igraph's non-aborting error handler and a warning handler that
// logs at debug; idempotent. Call under igraph_mutex() before the first
// igraph call (the facility does).
void prepare_igraph();

}  // namespace orvel::clustering
