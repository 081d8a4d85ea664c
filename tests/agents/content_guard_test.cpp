// What the agents may hand to a host's language model.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agents/consolidation_test_util.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/agents/content_guard.hpp"

namespace {

// Runs content_may_leave over pairs of sensitivity and content, on a graph whose sealer keeps
// "high" content sealed, and expects a yes only for non-empty, readable content that is neither
// critical in any letter case nor sealed.
TEST(ContentGuard, CriticalInAnyCaseSealedAndUnreadableContentStaysInside) {
  // The sealer keeps "high" content sealed.
  orvel::core::MemoryGraph graph(nullptr, std::make_shared<orvel::testing::HighIsSealed>(), nullptr);
  struct Case {
    std::optional<std::string> sensitivity;
    std::string content;
    bool may_leave;
  };
  const Case cases[] = {
      {std::nullopt, "plain words", true},  {"sensitive", "plain words", true}, {"critical", "plain words", false},
      {"Critical", "plain words", false},   {"CRITICAL", "plain words", false}, {"high", "plain words", false},
      {std::nullopt, "[ENCRYPTED]", false}, {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    orvel::core::MemoryNode node(orvel::core::MemoryNode::Bare{});
    node.content = c.content;
    node.sensitivity = c.sensitivity;
    // The lock is declared inside the loop body, so it covers the check of one row and is released
    // before the next row's node is built.
    auto held = graph.lock();
    EXPECT_EQ(orvel::agents::content_may_leave(graph, node), c.may_leave)
        << c.sensitivity.value_or("<none>") << " / " << c.content;
  }
}

}  // namespace
