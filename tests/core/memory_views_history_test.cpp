// The history view and the node lists.
#include <string>

#include <gtest/gtest.h>

#include "memory_views_support.hpp"
#include "orvel/core/memory_views.hpp"

namespace orvel::core {
namespace {

using orvel::testing::runs_of;

class HistoryViewTest : public orvel::testing::MemoryViewsFixture {
 protected:
  std::shared_ptr<MemoryNode> add_dated(const std::string& id, const std::string& content) {
    auto node = add(id, content);
    node->temporal.created_at = base::from_civil(2024, 5, 1, 9, 30, 15, 123456);
    node->temporal.last_accessed = base::from_civil(2024, 6, 2, 18, 0, 1);
    node->temporal.access_count = 7;
    node->epistemic.confidence = 0.875;
    return node;
  }
};

TEST_F(HistoryViewTest, FullTimeline) {
  auto node = add_dated("0123456789abcdef", "The user moved to Lisbon in the spring of 2024");
  node->temporal.consolidated_at = base::from_civil(2024, 5, 3);
  node->epistemic.verification_count = 2;
  node->epistemic.last_verified = base::from_civil(2024, 5, 4, 12);
  node->epistemic.verification_method = VerificationMethod::USER_CONFIRMED;
  node->epistemic.contradiction_count = 1;
  node->epistemic.last_contradiction = base::from_civil(2024, 5, 5, 8, 1, 2);
  node->state = NodeState::HISTORICAL;
  node->superseded_by = "fedcba9876543210";
  node->supersedes = "1111111122222222";
  node->provenance.mut().provenance_chain = {"x", "y"};
  node->provenance.mut().derived_from = {"aaaaaaaa-1", "bbbbbbbb-2", "cccccccc-3", "dddddddd-4", "eeeeeeee-5"};

  EXPECT_EQ(build_history_view(pipeline(), "0123456789AB"),
            "History for: 01234567\n"
            "========================================\n"
            "Content: The user moved to Lisbon in the spring of 2024\n"
            "\n"
            "Timeline:\n"
            "  [CREATED] 2024-05-01 09:30:15\n"
            "  [CONSOLIDATED] 2024-05-03 00:00:00\n"
            "  [VERIFIED] 2024-05-04 12:00:00 via user_confirmed\n"
            "            Verification count: 2\n"
            "  [CONTESTED] 2024-05-05 08:01:02\n"
            "              Contradiction count: 1\n"
            "  [ACCESSED] 2024-06-02 18:00:01 (total: 7x)\n"
            "\n"
            "Current State: HISTORICAL\n"
            "Classification: FACT\n"
            "Confidence: 88%\n"
            "\n"
            "Supersession:\n"
            "  Superseded by: fedcba98\n"
            "\n"
            "Supersession:\n"
            "  Supersedes: 11111111\n"
            "\n"
            "Derivation depth: 2\n"
            "  Derived from: aaaaaaaa, bbbbbbbb, cccccccc");
}

TEST_F(HistoryViewTest, MinimalTimelineAndContentCut) {
  auto node = add_dated("short", runs_of("é", 60));
  const std::string minimal =
      "History for: short\n"
      "========================================\n"
      "Content: " +
      runs_of("é", 60) +
      "\n"
      "\n"
      "Timeline:\n"
      "  [CREATED] 2024-05-01 09:30:15\n"
      "  [ACCESSED] 2024-06-02 18:00:01 (total: 7x)\n"
      "\n"
      "Current State: ACTIVE\n"
      "Classification: FACT\n"
      "Confidence: 88%";
  const auto p = pipeline();
  EXPECT_EQ(build_history_view(p, "short"), minimal);
  node->content = runs_of("é", 61);
  EXPECT_NE(build_history_view(p, "short").find("Content: " + runs_of("é", 60) + "...\n"), std::string::npos);
}

TEST_F(HistoryViewTest, ConditionalBlocksNeedBothParts) {
  auto node = add_dated("cond", "conditional block memory");
  const auto p = pipeline();
  const auto shows = [&](std::string_view what) { return build_history_view(p, "cond").find(what) != std::string::npos; };

  node->epistemic.verification_count = 3;  // no last_verified
  node->epistemic.contradiction_count = 3;  // no last_contradiction
  EXPECT_FALSE(shows("[VERIFIED]"));
  EXPECT_FALSE(shows("Verification count"));
  EXPECT_FALSE(shows("[CONTESTED]"));
  node->epistemic.verification_count = 0;
  node->epistemic.last_verified = base::from_civil(2024, 5, 4);
  node->epistemic.contradiction_count = 0;
  node->epistemic.last_contradiction = base::from_civil(2024, 5, 4);
  EXPECT_FALSE(shows("[VERIFIED]"));
  EXPECT_FALSE(shows("[CONTESTED]"));
  EXPECT_FALSE(shows("Contradiction count"));

  // Derivation: depth 0 hides derived_from; a depth without sources shows the depth only.
  node->provenance.mut().derived_from = {"source-1"};
  EXPECT_FALSE(shows("Deriv"));
  node->provenance.mut().derived_from.clear();
  node->provenance.mut().provenance_chain = {"a"};
  EXPECT_TRUE(build_history_view(p, "cond").ends_with("Confidence: 88%\n\nDerivation depth: 1"));
  // An empty link counts as no link.
  node->superseded_by = "";
  EXPECT_FALSE(shows("Supersession"));
}

TEST_F(HistoryViewTest, NotFound) {
  add_dated("known", "a memory that exists");
  const auto p = pipeline();
  EXPECT_EQ(build_history_view(p, " Unknown "), "Node not found:  Unknown ");
  EXPECT_EQ(build_history_view(p, ""), "Node not found: ");
  auto blind = pipeline();
  blind.get_node = [](const std::string&) { return std::shared_ptr<MemoryNode>(); };
  EXPECT_EQ(build_history_view(blind, "KNOWN"), "Node not found: KNOWN");
}

class NodesViewTest : public orvel::testing::MemoryViewsFixture {};

TEST_F(NodesViewTest, EmptyGraphBeforeTheFilter) {
  EXPECT_EQ(build_nodes_view(pipeline(), "nonsense"), "Memory graph is empty.");
}

TEST_F(NodesViewTest, FilterNormalisation) {
  add("f1", "a fact", EpistemicClassification::FACT);
  add("a1", "an assumption", EpistemicClassification::ASSUMPTION);
  add("s1", "a speculation", EpistemicClassification::SPECULATION, NodeState::RETRACTED);
  const auto p = pipeline();
  struct Case {
    const char* filter;
    std::string first_line;
  };
  const Case cases[] = {
      {"facts", "Facts: 1"},
      {" FACTS ", "Facts: 1"},
      {"Assumptions\t", "Assumptions: 1"},
      {"speculations", "Speculations: 1"},
      {"", "All Nodes: 3"},
      {"   ", "All Nodes: 3"},
      {"fact", "Unknown filter: fact. Use: facts, assumptions, speculations"},
      {"all", "Unknown filter: all. Use: facts, assumptions, speculations"},
      {" Fact ", "Unknown filter:  Fact . Use: facts, assumptions, speculations"},
  };
  for (const auto& c : cases) {
    const std::string text = build_nodes_view(p, c.filter);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << "filter '" << c.filter << "'";
  }
  // Retracted nodes are listed like any other.
  EXPECT_EQ(build_nodes_view(p, "speculations"), "Speculations: 1\n\n[s1] SPECULATION (50%): a speculation");
}

TEST_F(NodesViewTest, LinesLimitAndCut) {
  auto a = add("0123456789", runs_of("x", 50));
  a->epistemic.confidence = 0.125;
  add("b", runs_of("y", 51));
  add("c", "third\nwith a line break");
  const auto p = pipeline();
  EXPECT_EQ(build_nodes_view(p),
            "All Nodes: 3\n\n"
            "[01234567] FACT (12%): " + runs_of("x", 50) + "\n"
            "[b] FACT (50%): " + runs_of("y", 50) + "...\n"
            "[c] FACT (50%): third\nwith a line break");
  EXPECT_EQ(build_nodes_view(p, "", 2).substr(build_nodes_view(p, "", 2).rfind('\n') + 1), "... and 1 more");
  EXPECT_EQ(build_nodes_view(p, "", 3).find("more"), std::string::npos);
  EXPECT_EQ(build_nodes_view(p, "facts", 0), "Facts: 3\n\n... and 3 more");
  EXPECT_EQ(build_nodes_view(p, "facts", -1), "Facts: 3\n\n... and 3 more");
  EXPECT_EQ(build_nodes_view(p, "assumptions", 0), "Assumptions: 0\n");
}

}  // namespace
}  // namespace orvel::core
