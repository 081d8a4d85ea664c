// Cluster detection and rule-based connection on a planted-partition graph:
// 100,000 full nodes in 1,000 groups of 100, about 8 links per node of which
// a tenth cross to another group; half the nodes carry their group's domain.
//
//  - BM_DetectVsIgraph: auto_cluster with Louvain (copying the id graph,
//    communities, cluster construction, gateways, boundaries, statistics and
//    the write into the graph) against a bare igraph_community_multilevel on
//    the same graph in the same run. Counters: detect_s, igraph_s and
//    detect_vs_igraph (their ratio; goal at most 3), and as a check the
//    modularity of the kept clusters beside igraph's own (modularity,
//    igraph_modularity).
//  - BM_RuleConnectNode: the rule-based connector's connect_node against
//    every other node; milliseconds per call.
//
// ORVEL_BENCH_CLUSTER_NODES overrides the node count (groups of 100).
#include <igraph.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel/clustering/cluster_detector.hpp"
#include "orvel/clustering/graph_algorithms.hpp"
#include "orvel/clustering/thought_connector.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"

namespace {

using orvel::clustering::ClusterDetector;
using orvel::clustering::ClusterDetectorConfig;
using orvel::clustering::IdGraph;
using orvel::core::MemoryGraph;

constexpr std::size_t kGroupSize = 100;

std::size_t node_total() {
  const char* env = std::getenv("ORVEL_BENCH_CLUSTER_NODES");
  const long n = env ? std::atol(env) : 100000;
  return static_cast<std::size_t>(n < 1000 ? 1000 : n);
}

// "<prefix><n>", built in two steps (a literal + to_string trips a false
// GCC 12 warning).
std::string label(const char* prefix, std::size_t n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

std::unique_ptr<MemoryGraph> planted_partition(std::size_t nodes) {
  auto graph = std::make_unique<MemoryGraph>();
  const std::size_t groups = nodes / kGroupSize;
  std::mt19937_64 rng(7);
  const char* words[] = {"river", "garden", "market", "engine", "letter", "window", "planet", "signal"};
  for (std::size_t i = 0; i < nodes; ++i) {
    const std::size_t group = i / kGroupSize;
    std::string content = "memory ";
    content += std::to_string(i);
    content += " about ";
    content += words[group % 8];
    content += ' ';
    content += words[(group / 8) % 8];
    auto node = orvel::core::MemoryNode::create(std::move(content));
    node->id = label("n", i);
    node->state = orvel::core::NodeState::ACTIVE;
    node->memory_kind = i % 3 == 0 ? orvel::core::MemoryKind::EPISODIC : orvel::core::MemoryKind::SEMANTIC;
    if (i % 2 == 0) node->context.mut().domain = {label("topic_", group)};
    graph->add_node(node, /*skip_dedup=*/true, /*emit_created=*/false);
  }
  // Four links started per node: eight ends per node on average.
  std::uniform_int_distribution<std::size_t> member(0, kGroupSize - 1);
  std::uniform_int_distribution<std::size_t> any_group(0, groups - 1);
  std::bernoulli_distribution across(0.1);
  std::size_t edge_no = 0;
  for (std::size_t i = 0; i < nodes; ++i) {
    const std::size_t group = i / kGroupSize;
    for (int k = 0; k < 4; ++k) {
      std::size_t target_group = group;
      if (across(rng))
        while (target_group == group) target_group = any_group(rng);
      std::size_t j = target_group * kGroupSize + member(rng);
      if (j == i) j = target_group * kGroupSize + (j + 1) % kGroupSize;
      orvel::core::EdgeFields fields;
      fields.id = label("e", edge_no++);
      fields.source_node = label("n", i);
      fields.target_node = label("n", j);
      graph->add_edge(std::make_shared<orvel::core::MemoryEdge>(std::move(fields)), /*emit_created=*/false);
    }
  }
  return graph;
}

MemoryGraph& shared_graph() {
  static std::unique_ptr<MemoryGraph> graph = planted_partition(node_total());
  return *graph;
}

// igraph's modularity of a membership over the id graph (under the igraph lock).
double igraph_modularity_of(const igraph_t& g, const std::vector<igraph_integer_t>& membership) {
  igraph_vector_int_t m;
  igraph_vector_int_init(&m, static_cast<igraph_integer_t>(membership.size()));
  for (std::size_t v = 0; v < membership.size(); ++v) VECTOR(m)[v] = membership[v];
  igraph_real_t q = 0;
  igraph_modularity(&g, &m, nullptr, 1.0, IGRAPH_UNDIRECTED, &q);
  igraph_vector_int_destroy(&m);
  return q;
}

void BM_DetectVsIgraph(benchmark::State& state) {
  MemoryGraph& graph = shared_graph();
  const IdGraph ids = IdGraph::of(graph);
  double detect_s = 0, igraph_s = 0, q_kept = 0, q_igraph = 0;
  std::int64_t clusters = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    clusters = graph.auto_cluster<ClusterDetector, ClusterDetectorConfig>();
    detect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::lock_guard<std::mutex> held(orvel::clustering::igraph_mutex());
    orvel::clustering::prepare_igraph();
    igraph_vector_int_t edges;
    igraph_vector_int_init(&edges, 0);
    for (std::uint32_t v = 0; v < ids.node_count(); ++v)
      for (std::uint32_t u : ids.neighbors(v))
        if (u >= v) {
          igraph_vector_int_push_back(&edges, v);
          igraph_vector_int_push_back(&edges, u);
        }
    igraph_t g;
    igraph_create(&g, &edges, static_cast<igraph_integer_t>(ids.node_count()), IGRAPH_UNDIRECTED);
    igraph_vector_int_destroy(&edges);
    igraph_vector_int_t membership;
    igraph_vector_int_init(&membership, 0);
    igraph_rng_seed(igraph_rng_default(), 42);
    const auto t1 = std::chrono::steady_clock::now();
    igraph_community_multilevel(&g, nullptr, 1.0, &membership, nullptr, nullptr);
    igraph_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

    std::vector<igraph_integer_t> bare(ids.node_count());
    for (std::size_t v = 0; v < bare.size(); ++v) bare[v] = VECTOR(membership)[v];
    // The kept clusters as a membership; a node in no cluster stands alone.
    std::vector<igraph_integer_t> kept(ids.node_count());
    std::unordered_map<std::string, igraph_integer_t> number;
    igraph_integer_t next = 0;
    for (std::uint32_t v = 0; v < ids.node_count(); ++v) {
      const auto cid = graph.node_cluster_entry(ids.id(v));
      if (!cid) {
        kept[v] = next++;
        continue;
      }
      auto [it, fresh] = number.emplace(*cid, next);
      if (fresh) ++next;
      kept[v] = it->second;
    }
    q_kept = igraph_modularity_of(g, kept);
    q_igraph = igraph_modularity_of(g, bare);
    igraph_vector_int_destroy(&membership);
    igraph_destroy(&g);
  }
  state.counters["nodes"] = static_cast<double>(ids.node_count());
  state.counters["links"] = static_cast<double>(ids.edge_count());
  state.counters["clusters"] = static_cast<double>(clusters);
  state.counters["detect_s"] = detect_s;
  state.counters["igraph_s"] = igraph_s;
  state.counters["detect_vs_igraph"] = igraph_s > 0 ? detect_s / igraph_s : 0.0;
  state.counters["modularity"] = q_kept;
  state.counters["igraph_modularity"] = q_igraph;
}

void BM_RuleConnectNode(benchmark::State& state) {
  MemoryGraph& graph = shared_graph();
  orvel::clustering::RuleBasedConnector connector;
  const orvel::clustering::ConnectionContext* defaults = nullptr;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, graph.node_count() - 1);
  std::int64_t created = 0;
  for (auto _ : state) created += graph.connect_node(label("n", pick(rng)), connector, defaults).edges_created;
  state.counters["nodes"] = static_cast<double>(graph.node_count());
  state.counters["edges_created"] = static_cast<double>(created);
}

BENCHMARK(BM_DetectVsIgraph)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuleConnectNode)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
