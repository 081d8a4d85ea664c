/*
 * Holds the undirected id graph that clustering works on, with vertices numbered by position, and
 * runs community detection and graph measures over it. Components, degree centrality and edge
 * counts are computed directly on the neighbour lists, while the three community algorithms go
 * through igraph. An igraph run takes one process-wide lock, installs the handlers, copies the
 * graph into igraph, seeds the generator and turns the resulting membership vector back into lists
 * of node ids. Failures inside igraph surface as GraphAlgorithmError. Counts stay correct because
 * an edge is taken only from its lower-numbered end.
 */
#include "orvel/clustering/graph_algorithms.hpp"

#include <igraph.h>

#include <algorithm>
#include <deque>
#include <string>

#include "orvel/base/log.hpp"
#include "orvel/core/graph.hpp"

namespace orvel::clustering {

namespace {

const base::Logger& graph_algorithms_logger() {
  static const base::Logger& log = base::get_logger("orvel.agents.graph_algorithms");
  return log;
}

// The reason of the igraph error being handled, kept until the failing call
// returns (written and read under igraph_mutex()).
std::string& igraph_error_reason() {
  static std::string reason;
  return reason;
}

// Returning from the handler, instead of stopping the process as igraph's default one does, lets
// the failing call hand its error code to check_igraph, which throws.
extern "C" void orvel_igraph_error_handler(const char* reason, const char* file, int line,
                                           igraph_error_t code) {
  // igraph calls the handler once per stage of unwinding: keep the first reason.
  std::string& kept = igraph_error_reason();
  if (kept.empty()) {
    kept = reason != nullptr && *reason != '\0' ? reason : igraph_strerror(code);
    graph_algorithms_logger()->debug("igraph error: {} ({}:{})", kept, file ? file : "?", line);
  }
  // Releases the temporaries igraph had registered for cleanup; a handler that returns must do
  // this or they leak.
  IGRAPH_FINALLY_FREE();
}

extern "C" void orvel_igraph_warning_handler(const char* reason, const char* file, int line) {
  graph_algorithms_logger()->debug("igraph warning: {} ({}:{})", reason ? reason : "",
                                   file ? file : "?", line);
}

// Converts an igraph error code into an exception. It must be called under igraph_mutex(), since
// it reads the shared reason text.
void check_igraph(igraph_error_t code, const char* what) {
  if (code == IGRAPH_SUCCESS) return;
  std::string reason = std::move(igraph_error_reason());
  // A moved-from string has unspecified content. Clearing it keeps this reason out of the next
  // failure, as the handler stores text only when the string is empty.
  igraph_error_reason().clear();
  if (reason.empty()) reason = igraph_strerror(code);
  throw GraphAlgorithmError(std::string(what) + " failed: " + reason);
}

// Owners of igraph objects (destroyed under the lock their user holds).
struct IgraphGraph {
  igraph_t g{};
  // Set once igraph_create has succeeded. If building throws earlier, the destructor must not
  // destroy a graph igraph never set up.
  bool live = false;
  ~IgraphGraph() {
    if (live) igraph_destroy(&g);
  }
};

// If initialisation fails the constructor throws and the destructor does not run, so only an
// initialised vector is destroyed. Copying is disabled because two owners would free the same
// storage. RealVector and IntMatrix follow the same pattern.
struct IntVector {
  igraph_vector_int_t v{};
  IntVector() { check_igraph(igraph_vector_int_init(&v, 0), "igraph_vector_int_init"); }
  ~IntVector() { igraph_vector_int_destroy(&v); }
  IntVector(const IntVector&) = delete;
  IntVector& operator=(const IntVector&) = delete;
};

struct RealVector {
  igraph_vector_t v{};
  RealVector() { check_igraph(igraph_vector_init(&v, 0), "igraph_vector_init"); }
  ~RealVector() { igraph_vector_destroy(&v); }
  RealVector(const RealVector&) = delete;
  RealVector& operator=(const RealVector&) = delete;
};

struct IntMatrix {
  igraph_matrix_int_t m{};
  IntMatrix() { check_igraph(igraph_matrix_int_init(&m, 0, 0), "igraph_matrix_int_init"); }
  ~IntMatrix() { igraph_matrix_int_destroy(&m); }
  IntMatrix(const IntMatrix&) = delete;
  IntMatrix& operator=(const IntMatrix&) = delete;
};

// The id graph as an undirected igraph graph on the same vertex numbers.
void build_igraph(const IdGraph& graph, IgraphGraph& out) {
  IntVector edges;
  // Sized for two entries per edge. This fits exactly because IdGraph counts edge_count() with the
  // same u >= v test that the loop below uses.
  check_igraph(igraph_vector_int_resize(&edges.v, static_cast<igraph_integer_t>(2 * graph.edge_count())),
               "igraph_vector_int_resize");
  igraph_integer_t k = 0;
  for (std::uint32_t v = 0; v < graph.node_count(); ++v)
    for (std::uint32_t u : graph.neighbors(v))
      if (u >= v) {
        VECTOR(edges.v)[k++] = v;
        VECTOR(edges.v)[k++] = u;
      }
  check_igraph(igraph_create(&out.g, &edges.v, static_cast<igraph_integer_t>(graph.node_count()),
                             IGRAPH_UNDIRECTED),
               "igraph_create");
  out.live = true;
}

// Communities in membership order, members in vertex order. A vertex left
// without a label (negative) forms a community of its own, after the others.
std::vector<Community> communities_of(const IdGraph& graph, const igraph_vector_int_t& membership) {
  const std::size_t n = graph.node_count();
  // Checked before any label is read, since the loops index the vector by vertex number.
  if (static_cast<std::size_t>(igraph_vector_int_size(&membership)) != n)
    throw GraphAlgorithmError("community membership does not cover the graph");
  igraph_integer_t top = -1;
  for (std::size_t v = 0; v < n; ++v) top = std::max(top, VECTOR(membership)[v]);
  // Labels serve as bucket numbers: membership 1, 0, -1, 1 gives the communities {v1}, {v0, v3}
  // and then {v2}. An empty graph leaves top at -1 and so has no buckets.
  std::vector<Community> buckets(static_cast<std::size_t>(top + 1));
  std::vector<Community> unlabelled;
  for (std::size_t v = 0; v < n; ++v) {
    const igraph_integer_t m = VECTOR(membership)[v];
    if (m < 0)
      unlabelled.push_back(Community{graph.id(static_cast<std::uint32_t>(v))});
    else
      buckets[static_cast<std::size_t>(m)].push_back(graph.id(static_cast<std::uint32_t>(v)));
  }
  std::vector<Community> out;
  out.reserve(buckets.size() + unlabelled.size());
  for (auto& b : buckets)
    if (!b.empty()) out.push_back(std::move(b));
  for (auto& u : unlabelled) out.push_back(std::move(u));
  return out;
}

// Seeds the two algorithms whose interface takes no seed; Louvain's seed comes from its caller.
constexpr igraph_uint_t kDefaultSeed = 42;

}  // namespace

// ---------------------------------------------------------------------------
// IdGraph

IdGraph::IdGraph(std::vector<std::string> ids, std::vector<std::vector<std::uint32_t>> neighbors)
    : ids_(std::move(ids)), neighbors_(std::move(neighbors)) {
  // Gives every id a neighbour list, empty if none was supplied, so neighbors(v) is valid for each
  // vertex.
  neighbors_.resize(ids_.size());
  index_.reserve(ids_.size());
  // If an id occurs twice, emplace keeps the first, and look-ups return the lower vertex number.
  for (std::uint32_t v = 0; v < ids_.size(); ++v) index_.emplace(ids_[v], v);
  // Neighbour lists name an edge at both ends. Taking it only where u >= v counts an edge between
  // 2 and 5 once, at vertex 2, and still includes a self-loop.
  for (std::uint32_t v = 0; v < neighbors_.size(); ++v)
    for (std::uint32_t u : neighbors_[v])
      if (u >= v) ++edge_count_;
}

IdGraph IdGraph::from_snapshot(core::IdGraphSnapshot&& snapshot) {
  return IdGraph(std::move(snapshot.ids), std::move(snapshot.neighbors));
}

// Takes a snapshot, so later changes to the memory graph do not show in the IdGraph.
IdGraph IdGraph::of(const core::MemoryGraph& graph) {
  return from_snapshot(graph.id_graph_snapshot(/*with_edge_ids=*/false));
}

std::optional<std::uint32_t> IdGraph::vertex(std::string_view node_id) const {
  auto it = index_.find(node_id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Unknown ids are left out silently, so the result can be shorter than the input. Sorting and
// removing duplicates prepares it for degree_centrality and induced_edge_count, which search it by
// bisection.
std::vector<std::uint32_t> IdGraph::vertices_of(std::span<const std::string> node_ids) const {
  std::vector<std::uint32_t> out;
  out.reserve(node_ids.size());
  for (const auto& id : node_ids)
    if (auto v = vertex(id)) out.push_back(*v);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// The facility's own operations

std::vector<Community> GraphAlgorithms::louvain_communities(const IdGraph&, double, std::uint64_t) {
  // The base facility has no community algorithms and says so by throwing, here and in the next
  // two methods; IgraphAlgorithms provides working ones.
  throw GraphAlgorithmError("Louvain communities are not available");
}

std::vector<Community> GraphAlgorithms::label_propagation_communities(const IdGraph&) {
  throw GraphAlgorithmError("label propagation communities are not available");
}

std::vector<Community> GraphAlgorithms::greedy_modularity_communities(const IdGraph&) {
  throw GraphAlgorithmError("greedy modularity communities are not available");
}

// Breadth-first search from each vertex not yet seen. Starts are tried in ascending order, so
// components come out ordered by their lowest vertex, and an isolated vertex forms a component of
// its own.
std::vector<Community> GraphAlgorithms::connected_components(const IdGraph& graph) const {
  const std::size_t n = graph.node_count();
  std::vector<Community> out;
  std::vector<bool> seen(n, false);
  std::vector<std::uint32_t> members;
  std::deque<std::uint32_t> queue;
  for (std::uint32_t start = 0; start < n; ++start) {
    if (seen[start]) continue;
    members.clear();
    seen[start] = true;
    queue.push_back(start);
    while (!queue.empty()) {
      const std::uint32_t v = queue.front();
      queue.pop_front();
      members.push_back(v);
      for (std::uint32_t u : graph.neighbors(v))
        if (!seen[u]) {
          // Marked when queued, not when taken out, so a vertex reachable from several neighbours
          // enters the queue once.
          seen[u] = true;
          queue.push_back(u);
        }
    }
    // Search order depends on the neighbour lists; sorting puts the members in vertex order.
    std::sort(members.begin(), members.end());
    Community component;
    component.reserve(members.size());
    for (std::uint32_t v : members) component.push_back(graph.id(v));
    out.push_back(std::move(component));
  }
  return out;
}

// Counts just the neighbours inside the given set and divides by the set size minus one. In a set
// of 4, a vertex linked to 2 of the others scores 2/3. The vertices must be sorted ascending for
// the binary search.
std::vector<std::pair<std::uint32_t, double>> GraphAlgorithms::degree_centrality(
    const IdGraph& graph, std::span<const std::uint32_t> vertices) const {
  std::vector<std::pair<std::uint32_t, double>> out;
  out.reserve(vertices.size());
  // A lone vertex is given 1.0, which also avoids dividing by zero below.
  if (vertices.size() == 1) {
    out.emplace_back(vertices[0], 1.0);
    return out;
  }
  const double scale = vertices.empty() ? 0.0 : 1.0 / static_cast<double>(vertices.size() - 1);
  for (std::uint32_t v : vertices) {
    std::size_t degree = 0;
    for (std::uint32_t u : graph.neighbors(v))
      if (std::binary_search(vertices.begin(), vertices.end(), u)) degree += u == v ? 2 : 1;
    out.emplace_back(v, static_cast<double>(degree) * scale);
  }
  return out;
}

// Counts edges with both ends in the set, which must be sorted ascending and free of duplicates: a
// vertex listed twice would have its edges counted twice.
std::size_t GraphAlgorithms::induced_edge_count(const IdGraph& graph,
                                                std::span<const std::uint32_t> vertices) const {
  std::size_t count = 0;
  for (std::uint32_t v : vertices)
    for (std::uint32_t u : graph.neighbors(v))
      if (u >= v && std::binary_search(vertices.begin(), vertices.end(), u)) ++count;
  return count;
}

// ---------------------------------------------------------------------------
// igraph

std::mutex& igraph_mutex() {
  static std::mutex mu;
  return mu;
}

// Call with igraph_mutex() held: the flag is a plain bool, and the lock is what keeps two threads
// from installing the handlers together.
void prepare_igraph() {
  static bool prepared = false;
  if (prepared) return;
  igraph_set_error_handler(orvel_igraph_error_handler);
  igraph_set_warning_handler(orvel_igraph_warning_handler);
  prepared = true;
}

namespace {

// One community detection in igraph: under the library's lock, on `graph`
// as an igraph graph, the random generator seeded with `seed`; `detect`
// fills the membership vector the communities are read from.
template <typename Detect>
std::vector<Community> detect_igraph_communities(const IdGraph& graph, igraph_uint_t seed, const Detect& detect) {
  // Declared first and therefore released last, after the graph and membership vector have been
  // destroyed, also when an exception leaves the function.
  std::lock_guard<std::mutex> held(igraph_mutex());
  prepare_igraph();
  igraph_error_reason().clear();
  IgraphGraph g;
  build_igraph(graph, g);
  IntVector membership;
  // Reseeding before each detection keeps a run's random choices independent of earlier runs.
  check_igraph(igraph_rng_seed(igraph_rng_default(), seed), "igraph_rng_seed");
  detect(g.g, membership.v);
  return communities_of(graph, membership.v);
}

}  // namespace

std::vector<Community> IgraphAlgorithms::louvain_communities(const IdGraph& graph, double resolution,
                                                             std::uint64_t seed) {
  return detect_igraph_communities(
      graph, static_cast<igraph_uint_t>(seed), [&](const igraph_t& g, igraph_vector_int_t& membership) {
        // The null weights make all edges count equally; of the outputs, only the membership is
        // requested.
        check_igraph(igraph_community_multilevel(&g, nullptr, resolution, &membership, nullptr, nullptr),
                     "igraph_community_multilevel");
      });
}

std::vector<Community> IgraphAlgorithms::label_propagation_communities(const IdGraph& graph) {
  return detect_igraph_communities(graph, kDefaultSeed, [](const igraph_t& g, igraph_vector_int_t& membership) {
    // With no initial labels or fixed vertices passed, no vertex is favoured at the start.
    check_igraph(igraph_community_label_propagation(&g, &membership, IGRAPH_ALL, nullptr, nullptr, nullptr),
                 "igraph_community_label_propagation");
  });
}

std::vector<Community> IgraphAlgorithms::greedy_modularity_communities(const IdGraph& graph) {
  return detect_igraph_communities(graph, kDefaultSeed, [](const igraph_t& g, igraph_vector_int_t& membership) {
    IntMatrix merges;
    RealVector modularity;
    // The merge steps and modularity values are discarded on return; membership receives the
    // division with the highest modularity.
    check_igraph(igraph_community_fastgreedy(&g, nullptr, &merges.m, &modularity.v, &membership),
                 "igraph_community_fastgreedy");
  });
}

// Callers share one instance, created on the first call; initialisation of a local static is
// thread-safe in C++.
std::shared_ptr<GraphAlgorithms> default_graph_algorithms() {
  static const std::shared_ptr<GraphAlgorithms> facility = std::make_shared<IgraphAlgorithms>();
  return facility;
}

}  // namespace orvel::clustering
