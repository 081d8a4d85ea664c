#pragma once
// Shared pieces of the temporal homeostasis tests: a graph view set by hand
// and small real graphs.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/graph_test_support.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/agents/temporal_homeostasis.hpp"
#include "support/num_id.hpp"

namespace orvel::agents::homeostasis_test {

// Hands out what a test set; every read fails while `fail` is set.
class FakeGraphView : public HomeostasisGraphView {
 public:
  std::vector<double> weights;
  std::vector<std::pair<std::string, std::int64_t>> classes;
  Counts graph_counts;
  std::atomic<bool> fail{false};

  std::vector<double> sample_edge_weights(std::size_t, std::mt19937_64&) const override {
    check();
    return weights;
  }
  std::vector<std::pair<std::string, std::int64_t>> epistemic_counts() const override {
    check();
    return classes;
  }
  Counts counts() const override {
    check();
    return graph_counts;
  }

 private:
  void check() const {
    if (fail) throw std::runtime_error("graph unreadable");
  }
};

// Nodes n0.. with the given classifications, in order.
inline void add_classified_nodes(core::MemoryGraph& graph,
                                 const std::vector<core::EpistemicClassification>& classes) {
  const std::size_t start = graph.node_count();
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const std::string id = orvel::testing::num_id("n", static_cast<long long>(start + i));
    auto node = orvel::testing::make_node(id, "memory number " + id);
    node->epistemic.classification = classes[i];
    graph.add_node(node, /*skip_dedup=*/true);
  }
}

// `count` edges e<first>.. between existing nodes, weights current = w(i).
template <typename WeightOf>
void add_edges(core::MemoryGraph& graph, int first, int count, WeightOf w) {
  const auto n = static_cast<long long>(graph.node_count());
  for (int i = first; i < first + count; ++i) {
    const auto a = orvel::testing::num_id("n", i % n);
    const auto b = orvel::testing::num_id("n", (i / n + i + 1) % n);
    graph.add_edge(orvel::testing::make_edge(orvel::testing::num_id("e", i), a, b,
                                             core::RelationshipType::SEMANTIC, w(i)));
  }
}

}  // namespace orvel::agents::homeostasis_test
