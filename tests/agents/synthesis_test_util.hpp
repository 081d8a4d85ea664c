/*
 * Gives synthesis tests a small world in which the test thread decides the time, the vectors and
 * the model's answers. A test adds nodes, links them and then builds an agent with make, which
 * hands over the same graph, bus, clock and model that the fixture holds. Advancing the fixture's
 * clock therefore moves time for the agent too.
 */
#pragma once
// A graph with hand-set vectors, a fake clock, a bus that keeps its history,
// the scripted language model, a recording review queue and a synthesis
// agent over them.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/consolidation_test_util.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/agents/synthesis_agent.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_llm_provider.hpp"

namespace orvel::testing {

// Each product is recorded before the fixed verdict is returned, so a refused one appears in
// products() as well. Submitting and reading take the same lock and may happen on different
// threads.
class FakeReviewQueue : public orvel::agents::ReviewQueue {
 public:
  explicit FakeReviewQueue(bool accept = true) : accept_(accept) {}
  bool submit(const orvel::agents::WorkProduct& product) override {
    std::lock_guard lk(mu_);
    products_.push_back(product);
    return accept_;
  }
  std::vector<orvel::agents::WorkProduct> products() const {
    std::lock_guard lk(mu_);
    // The copy is made under the lock, so a caller can walk it while further products arrive.
    return products_;
  }

 private:
  const bool accept_;
  mutable std::mutex mu_;
  std::vector<orvel::agents::WorkProduct> products_;
};

// The events of one kind the bus has kept.
inline std::vector<orvel::events::EventPtr> events_of(orvel::events::EventBus& bus, orvel::events::EventType type) {
  return bus.get_history(type, 100000);
}

class SynthesisFixture : public ::testing::Test {
 protected:
  using NodePtr = std::shared_ptr<orvel::core::MemoryNode>;

  // Handlers still running on the bus's workers (a conversation pass started
  // by a graph event) use the fixture's clock: wait for them.
  void TearDown() override { bus->close(); }

  // A provider already set in the options wins over the fixture's, even when with_llm is false.
  // The clock and the minimum wake interval are overwritten whatever the caller chose.
  std::shared_ptr<orvel::agents::SynthesisAgent> make(orvel::agents::SynthesisAgentOptions o = {},
                                                      bool with_llm = true) {
    if (with_llm && !o.llm_provider) o.llm_provider = llm;
    // This is a plain pointer to a fixture member, so the agent must not run on after the fixture
    // is gone.
    o.agent.clock = &clock;
    o.agent.min_wake_interval = 0.0;
    return orvel::agents::make_agent<orvel::agents::SynthesisAgent>(graph, bus, std::move(o));
  }
  NodePtr add(const std::string& content, std::vector<float> embedding, double confidence = 0.8,
              std::vector<std::string> domains = {}, double accessibility = 1.0,
              orvel::core::SourceType source = orvel::core::SourceType::USER_DIRECT) {
    auto node = orvel::core::MemoryNode::create(content, clock);
    node->state = orvel::core::NodeState::ACTIVE;
    // An empty vector leaves the field as create made it.
    if (!embedding.empty()) node->content_embedding = std::move(embedding);
    node->epistemic.confidence = confidence;
    node->epistemic.classification = orvel::core::EpistemicClassification::FACT;
    node->epistemic.source = source;
    node->context.mut().domain = std::move(domains);
    node->accessibility = accessibility;
    // Every field is set by now, because other threads may reach the node once it is in the graph.
    // EXPECT is used since ASSERT cannot return from a function with a result.
    EXPECT_TRUE(graph->add_node(node, true));
    return node;
  }
  void link(const NodePtr& a, const NodePtr& b,
            orvel::core::RelationshipType type = orvel::core::RelationshipType::SEMANTIC, double weight = 0.5) {
    orvel::core::EdgeFields f;
    f.source_node = a->id;
    f.target_node = b->id;
    f.relationship = orvel::core::RelationshipMetadata(type);
    f.weight = orvel::core::WeightMetadata(orvel::core::WeightFields{.current = weight});
    graph->add_edge(std::make_shared<orvel::core::MemoryEdge>(std::move(f)));
  }
  static orvel::agents::SynthesisSource view(const NodePtr& node) {
    // The values go by position. Confidence and accessibility are both doubles, so swapping them
    // would still compile.
    return orvel::agents::SynthesisSource{node->id,
                                          node->content,
                                          node->epistemic.confidence,
                                          node->accessibility,
                                          node->epistemic.source,
                                          node->context->domain,
                                          node->content_embedding};
  }
  static orvel::base::Json accept(std::string text = "Sleep aids learning", double confidence = 0.8) {
    return orvel::base::Json{{"can_synthesize", true},
                             {"synthesis", std::move(text)},
                             {"confidence", confidence},
                             {"reasoning", "A then B"},
                             {"synthesis_type", "inference"}};
  }
  // Two linked eligible nodes at similarity 0.6.
  std::pair<NodePtr, NodePtr> linked_pair(const std::string& prefix = "p") {
    // Repeated calls reuse the same two vectors, so the prefix and the edge are what tell one pair
    // from another.
    auto a = add(prefix + " learning needs plasticity", unit(0));
    auto b = add(prefix + " sleep enables plasticity", at_similarity(0.6));
    link(a, b);
    return {a, b};
  }

  // Declared first, the clock is destroyed after the graph, the bus and the model.
  FakeClock clock{orvel::base::from_civil(2026, 3, 1, 12)};
  std::shared_ptr<orvel::core::MemoryGraph> graph = std::make_shared<orvel::core::MemoryGraph>();
  std::shared_ptr<orvel::events::EventBus> bus = history_bus();
  std::shared_ptr<FakeLLMProvider> llm = std::make_shared<FakeLLMProvider>();
};

}  // namespace orvel::testing
