#pragma once
// A graph with hand-set vectors and creation times, a fake clock, a bus that
// keeps its history and a consolidation agent over them.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/agents/consolidation_agent.hpp"
#include "support/fake_clock.hpp"

namespace orvel::testing {

// A unit vector in `dim` dimensions whose cosine with e1 gives the normalised
// similarity `similarity` ((cos + 1) / 2) with the unit vector along `base`;
// `axis` picks the second direction.
inline std::vector<float> at_similarity(double similarity, std::size_t dim = 4, std::size_t axis = 1,
                                        std::size_t base = 0) {
  const double c = 2.0 * similarity - 1.0;
  std::vector<float> v(dim, 0.0f);
  v[base] = static_cast<float>(c);
  v[axis] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - c * c)));
  return v;
}
inline std::vector<float> unit(std::size_t axis, std::size_t dim = 4) {
  std::vector<float> v(dim, 0.0f);
  v[axis] = 1.0f;
  return v;
}

// Readings for the RAM breaker that never trip it.
inline orvel::agents::MemoryReadings roomy_memory() {
  orvel::agents::MemoryReadings r;
  r.process_rss_mb = [] { return std::optional<double>(100.0); };
  r.system_memory_mb = [] { return std::optional<std::pair<double, double>>(std::pair(8000.0, 16000.0)); };
  return r;
}

// A consolidation agent whose merge writes can be made to fail: the n-th
// write (counting from 1) throws while fail_at is n.
class FailingConsolidationAgent : public orvel::agents::ConsolidationAgent {
 public:
  using ConsolidationAgent::ConsolidationAgent;
  int fail_at = 0;
  int writes = 0;
  std::function<void(int)> on_write;
  // Raises the stop request as stop() would, without a thread to stop.
  void request_stop() { stop_event().set(); }

 protected:
  void before_merge_write() override {
    ++writes;
    if (on_write) on_write(writes);
    if (writes == fail_at) throw orvel::base::Error("injected write failure");
  }
};

// A sealer that seals nothing but says "high" content is kept sealed.
class HighIsSealed : public orvel::core::NodeContentSealer {
 public:
  std::shared_ptr<orvel::core::MemoryNode> seal_for_storage(const std::shared_ptr<orvel::core::MemoryNode>& n) override {
    return n;
  }
  std::shared_ptr<orvel::core::MemoryNode> open_for_read(const std::shared_ptr<orvel::core::MemoryNode>& n) override {
    return n;
  }
  void drop(const std::string&) override {}
  void clear() override {}
  std::string content_preview(const orvel::core::MemoryNode& n, std::size_t max_len) override {
    return n.content.substr(0, max_len);
  }
  bool should_encrypt(const std::optional<std::string>& s) override { return s && *s == "high"; }
};

class ConsolidationFixture : public ::testing::Test {
 protected:
  using NodePtr = std::shared_ptr<orvel::core::MemoryNode>;

  void SetUp() override {
    previous_readings_ = orvel::agents::set_memory_readings(roomy_memory());
    orvel::agents::reset_ram_breaker_state();
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    service = std::make_shared<orvel::embeddings::EmbeddingService>(
        std::make_shared<orvel::embeddings::MockEmbeddingProvider>(dim()));
    bus = history_bus();
  }
  void TearDown() override {
    if (agent) agent->stop();
    agent.reset();
    bus->close();
    orvel::agents::set_memory_readings(previous_readings_);
    orvel::agents::reset_ram_breaker_state();
  }

  virtual std::size_t dim() const { return 4; }

  orvel::agents::ConsolidationOptions options() {
    orvel::agents::ConsolidationOptions o;
    o.embedding_service = service;
    o.random_seed = 7;
    o.agent = quick_options(&clock);
    return o;
  }
  template <typename Agent = FailingConsolidationAgent>
  std::shared_ptr<Agent> make(orvel::agents::ConsolidationOptions o) {
    auto a = orvel::agents::make_agent<Agent>(graph, bus, std::move(o));
    agent = a;
    return a;
  }
  std::shared_ptr<FailingConsolidationAgent> make() { return make(options()); }

  // An active node with the vector (also put into the service's matrix),
  // created `age_hours` before the clock's now.
  NodePtr add(const std::string& content, std::optional<std::vector<float>> vec, double age_hours = 48.0,
              orvel::core::EpistemicClassification cls = orvel::core::EpistemicClassification::ASSUMPTION,
              double confidence = 0.65) {
    auto node = orvel::core::MemoryNode::create(content, clock);
    node->state = orvel::core::NodeState::ACTIVE;
    node->epistemic.classification = cls;
    node->epistemic.confidence = confidence;
    node->temporal.created_at = clock.now().plus_seconds(-age_hours * 3600.0);
    if (vec) {
      node->content_embedding = *vec;
      service->embedding_matrix().add(node->id, *vec);
    }
    EXPECT_TRUE(graph->add_node(node, true));
    return node;
  }

  std::vector<orvel::events::EventPtr> events(orvel::events::EventType type) {
    return bus->get_history(type, 100000);
  }

  FakeClock clock{orvel::base::from_civil(2026, 3, 1)};
  std::shared_ptr<orvel::core::MemoryGraph> graph;
  std::shared_ptr<orvel::embeddings::EmbeddingService> service;
  std::shared_ptr<orvel::events::EventBus> bus;
  std::shared_ptr<orvel::agents::ConsolidationAgent> agent;

 private:
  orvel::agents::MemoryReadings previous_readings_;
};

}  // namespace orvel::testing
