/*
 * Builds a repeatable data set in memory, then writes it to whichever backend the caller passes.
 * make_store_records draws vectors, edge ends and weights from one generator with a fixed start
 * value, so equal arguments give equal numbers on each run. fill_store takes the finished records
 * and saves the nodes before the edges, since edges name their nodes by id.
 */
#pragma once
// Synthetic store contents shared by the store benchmarks: active nodes with
// about 200 characters of content (or as many as asked), two domains and a
// 384-dimension embedding, and edges between random nodes; written in pieces of 10,000.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "xorshift.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/storage/backend.hpp"

namespace orvel::bench {

struct StoreRecords {
  std::vector<storage::NodePtr> nodes;
  std::vector<storage::EdgePtr> edges;
};

// `content_chars`: the least length of each node's content.
inline StoreRecords make_store_records(std::size_t n_nodes, std::size_t edges_per_node,
                                       std::size_t content_chars = 200) {
  StoreRecords r;
  r.nodes.reserve(n_nodes);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    // Whole phrases are added, so the length is overshot: node 0 starts with 10 characters, and
    // for 200 asked, five phrases of 44 bring it to 230.
    std::string content = "memory " + std::to_string(i) + ": ";
    while (content.size() < content_chars) content += "the quick brown fox jumps over the lazy dog ";
    auto node = core::MemoryNode::create(content);
    node->state = core::NodeState::ACTIVE;
    node->context.mut().domain = {"domain-" + std::to_string(i % 37), "work"};
    std::vector<float> v(384);
    // The remainder, 0 to 20000, maps to -1.0 to 1.0 in steps of 0.0001; the vector is not
    // normalised.
    for (auto& x : v) x = static_cast<float>(static_cast<double>(next_random(seed) % 20001) / 10000.0 - 1.0);
    node->content_embedding = std::move(v);
    r.nodes.push_back(std::move(node));
  }
  const std::size_t n_edges = n_nodes * edges_per_node;
  r.edges.reserve(n_edges);
  // With fewer than two nodes no edge is made, as both ends must differ.
  for (std::size_t i = 0; i < n_edges && n_nodes > 1; ++i) {
    const std::size_t a = next_random(seed) % n_nodes;
    std::size_t b = next_random(seed) % n_nodes;
    // Moves on to the next node, wrapping at the end, so no edge joins a node to itself.
    if (b == a) b = (b + 1) % n_nodes;
    auto edge = std::make_shared<core::MemoryEdge>(r.nodes[a]->id, r.nodes[b]->id);
    edge->weight.current = static_cast<double>(next_random(seed) % 1000) / 1000.0;
    r.edges.push_back(std::move(edge));
  }
  return r;
}

template <typename Backend>
void fill_store(Backend& backend, const StoreRecords& r) {
  constexpr std::size_t kPiece = 10000;
  for (std::size_t i = 0; i < r.nodes.size(); i += kPiece) {
    std::vector<storage::NodePtr> piece(r.nodes.begin() + static_cast<std::ptrdiff_t>(i),
                                        r.nodes.begin() + static_cast<std::ptrdiff_t>(std::min(r.nodes.size(), i + kPiece)));
    backend.save_nodes_bulk(piece);
  }
  for (std::size_t i = 0; i < r.edges.size(); i += kPiece) {
    std::vector<storage::EdgePtr> piece(r.edges.begin() + static_cast<std::ptrdiff_t>(i),
                                        r.edges.begin() + static_cast<std::ptrdiff_t>(std::min(r.edges.size(), i + kPiece)));
    backend.save_edges_bulk(piece);
  }
}

}  // namespace orvel::bench
