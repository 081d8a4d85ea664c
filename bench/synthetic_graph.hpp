#pragma once
// The synthetic memory graph of the recall benchmarks: n active nodes
// "synthetic memory <i> about topic <i % 97>", embedded and in the service's
// matrix; links of degree 5-20 (half from each node, half from others) with
// weights 0.3-0.95; 64 queries of the same form. One fixed seed, so every
// benchmark sees the same graph.
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_service.hpp"

namespace orvel::bench {

struct SyntheticLink {
  std::size_t from = 0, to = 0;
  double weight = 0.0;
};

struct SyntheticGraph {
  std::vector<std::shared_ptr<core::MemoryNode>> nodes;
  std::vector<SyntheticLink> links;
  std::vector<std::string> queries;
};

inline SyntheticGraph make_synthetic_graph(embeddings::EmbeddingService& service, std::size_t n) {
  SyntheticGraph g;
  std::mt19937 rng(42);
  g.nodes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string content = "synthetic memory ";
    content.append(std::to_string(i)).append(" about topic ").append(std::to_string(i % 97));
    auto node = std::make_shared<core::MemoryNode>(std::move(content));
    node->state = core::NodeState::ACTIVE;
    g.nodes.push_back(node);
  }
  service.embed_nodes(g.nodes, false, 256);
  service.build_matrix_from_nodes(g.nodes);
  std::uniform_int_distribution<int> degree(5, 20);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  std::uniform_real_distribution<double> weight(0.3, 0.95);
  for (std::size_t i = 0; i < n; ++i) {
    const int d = degree(rng) / 2;
    for (int k = 0; k < d; ++k) {
      const std::size_t j = pick(rng);
      if (j == i) continue;
      g.links.push_back({i, j, weight(rng)});
    }
  }
  for (int q = 0; q < 64; ++q) {
    std::string text = "synthetic memory ";
    text.append(std::to_string(pick(rng))).append(" about topic ").append(std::to_string(q % 97));
    g.queries.push_back(std::move(text));
  }
  return g;
}

// The links as semantic edges of `graph`, which holds the nodes.
inline void add_synthetic_edges(core::MemoryGraph& graph, const SyntheticGraph& g) {
  for (const auto& link : g.links)
    graph.add_edge(core::create_semantic_edge(g.nodes[link.from]->id, g.nodes[link.to]->id, link.weight), false);
}

}  // namespace orvel::bench
