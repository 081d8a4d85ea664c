#pragma once
// Helpers shared by the abstraction agent tests: a graph, a history bus and a
// scripted language model, node and edge builders, and an embedding provider
// that answers from a table.
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent_test_util.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/agents/abstraction_agent.hpp"
#include "support/fake_llm_provider.hpp"

namespace orvel::testing {

// Embeds a text as the vector the table holds for it, else as `fallback`;
// throws for every text once `failing` is set.
class TableEmbeddingProvider final : public orvel::embeddings::EmbeddingProvider {
 public:
  explicit TableEmbeddingProvider(std::vector<float> fallback = {1.0f, 0.0f, 0.0f}) : fallback_(std::move(fallback)) {}
  std::map<std::string, std::vector<float>, std::less<>> table;
  bool failing = false;

  std::size_t dimension() override { return fallback_.size(); }
  std::string model_name() const override { return "table"; }
  orvel::embeddings::Embedding embed(std::string_view text) override {
    if (failing) throw std::runtime_error("embedding backend down");
    const auto it = table.find(text);
    return it == table.end() ? fallback_ : it->second;
  }
  std::vector<orvel::embeddings::Embedding> embed_batch(std::span<const std::string> texts) override {
    std::vector<orvel::embeddings::Embedding> out;
    for (const auto& t : texts) out.push_back(embed(t));
    return out;
  }

 private:
  std::vector<float> fallback_;
};

class AbstractionFixture : public ::testing::Test {
 protected:
  std::shared_ptr<orvel::agents::AbstractionAgent> make(orvel::agents::AbstractionConfig config = {},
                                                        bool with_llm = true) {
    orvel::agents::AbstractionAgentOptions o;
    if (with_llm) o.llm_provider = llm;
    o.config = config;
    return make(std::move(o));
  }
  std::shared_ptr<orvel::agents::AbstractionAgent> make(orvel::agents::AbstractionAgentOptions o) {
    o.agent = quick_options();
    return orvel::agents::make_agent<orvel::agents::AbstractionAgent>(graph, bus, std::move(o));
  }
  std::shared_ptr<orvel::core::MemoryNode> add(
      const std::string& content, std::vector<float> embedding, std::vector<std::string> domains = {},
      double accessibility = 1.0, orvel::core::SourceType source = orvel::core::SourceType::USER_DIRECT) {
    auto node = orvel::core::MemoryNode::create(content);
    node->state = orvel::core::NodeState::ACTIVE;
    if (!embedding.empty()) node->content_embedding = std::move(embedding);
    node->context.mut().domain = std::move(domains);
    node->accessibility = accessibility;
    node->epistemic.source = source;
    EXPECT_TRUE(graph->add_node(node, true));
    return node;
  }
  void link(const std::string& a, const std::string& b, orvel::core::RelationshipType type) {
    orvel::core::EdgeFields f;
    f.source_node = a;
    f.target_node = b;
    f.relationship = orvel::core::RelationshipMetadata(type);
    graph->add_edge(std::make_shared<orvel::core::MemoryEdge>(std::move(f)));
  }
  // A candidate of `domain` joined to two fresh leaves (no embedding, so no
  // candidates themselves) by a causal and a supports edge: every such hub has
  // the same structure.
  std::shared_ptr<orvel::core::MemoryNode> hub(const std::string& content, const std::string& domain,
                                               std::vector<float> embedding = {1.0f, 0.0f}) {
    auto node = add(content, std::move(embedding), {domain});
    link(node->id, add(content + " / leaf one", {})->id, orvel::core::RelationshipType::CAUSAL);
    link(node->id, add(content + " / leaf two", {})->id, orvel::core::RelationshipType::SUPPORTS);
    return node;
  }
  static orvel::base::Json abstraction_reply(double confidence, std::string text = "People like tea in the morning") {
    return orvel::base::Json{{"can_abstract", true}, {"abstraction", std::move(text)}, {"type", "behavioral"},
                             {"confidence", confidence}, {"reasoning", "shared habit"}};
  }
  static orvel::base::Json path_reply(std::string outcome, double confidence) {
    return orvel::base::Json{
        {"has_prediction", true}, {"outcome", std::move(outcome)}, {"confidence", confidence}, {"reasoning", "because"}};
  }

  std::shared_ptr<orvel::core::MemoryGraph> graph = std::make_shared<orvel::core::MemoryGraph>();
  std::shared_ptr<orvel::events::EventBus> bus = history_bus();
  std::shared_ptr<FakeLLMProvider> llm = std::make_shared<FakeLLMProvider>();
};

}  // namespace orvel::testing
