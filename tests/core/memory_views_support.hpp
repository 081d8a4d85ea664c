#pragma once
// A small real graph and the view pipeline over it, shared by the memory-view tests.
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "graph_test_support.hpp"
#include "support/num_id.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_views.hpp"

namespace orvel::testing {

class MemoryViewsFixture : public ::testing::Test {
 protected:
  explicit MemoryViewsFixture(const orvel::base::Clock& clock = orvel::base::system_clock())
      : graph(nullptr, nullptr, nullptr, clock) {}

  // The pipeline as a host builds it: the graph's own lookup, the current count.
  orvel::core::ViewPipeline pipeline(std::shared_ptr<void> retriever = nullptr) {
    return orvel::core::ViewPipeline{
        graph, [this](const std::string& id) { return graph.get_node(id); }, graph.node_count(),
        std::move(retriever)};
  }

  std::shared_ptr<MemoryNode> add(const std::string& id, const std::string& content,
                                  orvel::core::EpistemicClassification cls = orvel::core::EpistemicClassification::FACT,
                                  NodeState state = NodeState::ACTIVE) {
    auto node = make_node(id, content, state);
    node->epistemic.classification = cls;
    EXPECT_TRUE(graph.add_node(node, /*skip_dedup=*/true));
    return node;
  }

  void add_stub(const std::string& id, NodeState state = NodeState::ACTIVE) {
    EXPECT_TRUE(graph.add_node(make_stub(id, state), true));
  }

  orvel::core::MemoryGraph graph;
};

// `n` copies of one character (a code point given as UTF-8).
inline std::string runs_of(const std::string& unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace orvel::testing
