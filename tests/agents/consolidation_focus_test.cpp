// The consolidation agent under an attention focus and a workspace: the order
// in which the merge scan, corroboration and promotion take their candidates,
// which of them survive the cuts, and what the statistics report.
#include <gtest/gtest.h>

#include "agents/attention_test_util.hpp"
#include "agents/consolidation_test_util.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/workspace.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::core::EpistemicClassification;
using orvel::core::NodeState;
using orvel::agents::AttentionUrgency;
using orvel::testing::at_similarity;
using orvel::testing::attention_context;
using orvel::testing::unit;

// Fills a graph in a chosen order, runs the consolidation agent on it, and reads from node states
// and counters which candidates were taken. The helpers build the inputs: an allocator with a
// published snapshot, a workspace that already holds given ids, and nodes tagged with a domain.
// The allocator goes in through the options, so it exists before the agent, while the workspace is
// set on the finished agent once the node ids are known. The loops over cases replace the graph
// before making the agent and stop that agent at the end of the round, so nodes and counters do
// not carry over.
class ConsolidationFocusTest : public orvel::testing::ConsolidationFixture {
 protected:
  // An allocator whose snapshot the test publishes.
  std::shared_ptr<orvel::testing::ProbeAllocator> allocator_focused_on(const std::string& domain) {
    // The fake view stays unfilled, because the snapshot is handed over by _publish below and is
    // not worked out from a graph.
    auto view = std::make_shared<orvel::testing::FakeAttentionGraph>();
    auto allocator = orvel::agents::make_agent<orvel::testing::ProbeAllocator>(
        std::shared_ptr<const orvel::agents::AttentionGraphView>(view), bus);
    allocator->_publish(attention_context({{domain, 0.9}}, AttentionUrgency::FOCUSED));
    return allocator;
  }
  orvel::agents::ConsolidationOptions focused_options(const std::string& domain) {
    auto o = options();
    o.attention_allocator = allocator_focused_on(domain);
    return o;
  }
  std::shared_ptr<orvel::core::WorkspaceManager> workspace_holding(const std::vector<std::string>& ids) {
    auto manager = std::make_shared<orvel::core::WorkspaceManager>(orvel::core::WorkspaceConfig(), clock);
    // A refused nomination would leave the node out of the workspace and make a later ordering
    // check fail for the wrong reason, so it is reported here with its id.
    for (const auto& id : ids) EXPECT_TRUE(manager->nominate(id, {{"recall", 1.0}}, "test").accepted) << id;
    return manager;
  }
  NodePtr in_domain(const std::string& content, std::optional<std::vector<float>> vec, const std::string& domain,
                    double age_hours = 48.0) {
    auto node = add(content, std::move(vec), age_hours);
    // The node is already in the graph at this point, so its domain is changed under the graph's
    // lock.
    auto held = graph->lock();
    node->context.mut().domain = {domain};
    return node;
  }
  static bool merged(const NodePtr& a, const NodePtr& b) {
    // Either node may be the one retired, so the check does not depend on which of the two
    // survives.
    return a->state == NodeState::HISTORICAL || b->state == NodeState::HISTORICAL;
  }
};

TEST_F(ConsolidationFocusTest, StatisticsReportTheAllocatorAndTheFocusedCandidates) {
  struct Case {
    const char* name;
    bool with_allocator;
    AttentionUrgency urgency;
    std::int64_t focused;
  };
  // Two "work" candidates, one "home", one without a domain.
  const Case cases[] = {
      {"focused on work", true, AttentionUrgency::FOCUSED, 2},
      {"unfocused: every candidate counts", true, AttentionUrgency::AMBIENT, 4},
      {"no allocator", false, AttentionUrgency::FOCUSED, 0},
  };
  for (const Case& c : cases) {
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto o = options();
    if (c.with_allocator) {
      auto allocator = allocator_focused_on("work");
      // Replaces the snapshot the helper published. Domain and weight stay the same, so the first
      // two cases differ in urgency alone: 2 candidates count when focused, all 4 when ambient.
      allocator->_publish(attention_context({{"work", 0.9}}, c.urgency));
      o.attention_allocator = allocator;
    }
    auto a = make(o);
    in_domain("work one", unit(0), "work");
    in_domain("home one", unit(1), "home");
    add("nowhere", unit(2));
    in_domain("work two", unit(3), "work");
    // The four vectors lie on different axes, so no pair is similar and the cycle leaves all four
    // candidates in place.
    a->process();
    const auto stats = a->get_consolidation_stats();
    EXPECT_EQ(stats["has_attention_allocator"], c.with_allocator) << c.name;
    EXPECT_EQ(stats["attention_focused_candidates"], c.focused) << c.name;
    a->stop();
  }
}

TEST_F(ConsolidationFocusTest, OneCandidateIsStillCounted) {
  auto a = make(focused_options("work"));
  in_domain("the only work memory", unit(0), "work");
  orvel::testing::LogCapture logs;
  // One candidate makes no pair and the scan gives up early, yet the focus count must still be
  // recorded for the statistics.
  a->_merge_similar_nodes();
  EXPECT_TRUE(logs.contains("Not enough candidates for merge consideration"));
  EXPECT_EQ(a->_attention_focused_count.load(), 1);
}

TEST_F(ConsolidationFocusTest, WorkspaceOrderDecidesAndAttentionBreaksItsTies) {
  // Three twin pairs in the graph's order misc, work, resident; the merge cap
  // shows which pairs the first-fit walk takes first.
  struct Case {
    const char* name;
    bool attention;
    bool workspace;
    int cap;
    bool misc_merged, work_merged, resident_merged;
  };
  const Case cases[] = {
      {"neither: graph order", false, false, 1, true, false, false},
      {"attention: work first", true, false, 1, false, true, false},
      {"workspace: residents first", false, true, 1, false, false, true},
      {"both: the workspace decides", true, true, 1, false, false, true},
      {"both: attention orders the rest", true, true, 2, false, true, true},
  };
  for (const Case& c : cases) {
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto o = c.attention ? focused_options("work") : options();
    // With a cap of 1 only the pair reached first is merged. With 2, the case with both orders
    // takes the residents, then the work pair, and leaves misc out.
    o.max_merges_per_cycle = c.cap;
    auto a = make(o);
    auto misc_a = in_domain("misc memory one", unit(0), "misc");
    auto misc_b = in_domain("misc memory two", at_similarity(0.99, 4, 1, 0), "misc");
    auto work_a = in_domain("work memory one", unit(2), "work");
    auto work_b = in_domain("work memory two", at_similarity(0.99, 4, 3, 2), "work");
    auto res_a = in_domain("resident memory one", unit(1), "misc");
    auto res_b = in_domain("resident memory two", at_similarity(0.99, 4, 3, 1), "misc");
    // The workspace needs the node ids, so it can only be filled after the nodes are added, and it
    // must be in place before the scan sorts its candidates.
    if (c.workspace) a->set_workspace_manager(workspace_holding({res_a->id, res_b->id}));
    a->_merge_similar_nodes();
    EXPECT_EQ(merged(misc_a, misc_b), c.misc_merged) << c.name;
    EXPECT_EQ(merged(work_a, work_b), c.work_merged) << c.name;
    EXPECT_EQ(merged(res_a, res_b), c.resident_merged) << c.name;
    // The counter goes up by two for each merge, one for the survivor and one for the absorbed
    // node, hence 2 * cap.
    EXPECT_EQ(a->_nodes_merged.load(), 2 * c.cap) << c.name;
    a->stop();
  }
}

TEST_F(ConsolidationFocusTest, TheFiveThousandCutKeepsTheFocusedCandidates) {
  // The focused twins come last in the graph; the first pair the walk takes
  // (the cap is one) is theirs only when the focus order is applied before
  // the cut, which would otherwise drop the second of them.
  for (const bool focused : {false, true}) {
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto o = focused ? focused_options("work") : options();
    o.max_merges_per_cycle = 1;
    auto a = make(o);
    // 4999 fillers and 2 twins make 5001 candidates, one more than the cut allows. The fillers use
    // axes 0 and 1 and the twins axes 2 and 3, so a twin can match only the other twin.
    for (int i = 0; i < 4999; ++i)
      add(orvel::testing::num_id("filler ", i), unit(static_cast<std::size_t>(i % 2)));
    auto twin_a = in_domain("focused twin one", unit(2), "work");
    auto twin_b = in_domain("focused twin two", at_similarity(0.99, 4, 3, 2), "work");
    orvel::testing::LogCapture logs;
    a->_merge_similar_nodes();
    EXPECT_TRUE(logs.contains("Consolidation: capping candidates 5001 -> 5000 (RAM-bounded matmul)"));
    EXPECT_EQ(merged(twin_a, twin_b), focused) << focused;
    // Without an allocator nothing counts as focused, so the count is 0 and not the number of
    // candidates.
    EXPECT_EQ(a->_attention_focused_count.load(), focused ? 2 : 0);
    a->stop();
  }
}

TEST_F(ConsolidationFocusTest, CorroborationComparesTheFocusedCandidatesFirst) {
  // The only pair in the band comes last; 800 of 1000 candidates are compared.
  for (const bool focused : {false, true}) {
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto a = make(focused ? focused_options("work") : options());
    // The fillers share one vector, so their similarity to each other is 1 and lies outside the
    // band. With 998 of them the pair takes places 999 and 1000, beyond the 800 compared, unless
    // the focus moves it forward.
    for (int i = 0; i < 998; ++i) add(orvel::testing::num_id("filler ", i), unit(0), 10.0);
    auto older = in_domain("first of the pair", unit(1), "work", 10.0);
    auto newer = in_domain("second of the pair", at_similarity(0.88, 4, 2, 1), "work", 5.0);
    a->_detect_corroboration();
    EXPECT_EQ(a->_corroboration_edges_emitted.load(), focused ? 1 : 0) << focused;
    EXPECT_EQ(static_cast<bool>(graph->get_edge_between(older->id, newer->id)), focused) << focused;
    a->stop();
  }
}

TEST_F(ConsolidationFocusTest, PromotionTakesTheFocusedAssumptionsBeforeTheCap) {
  for (const bool focused : {false, true}) {
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto a = make(focused ? focused_options("work") : options());
    // Builds an assumption that qualifies for promotion: 30 days old, 20 accesses, confidence 0.8
    // and verified. It has no vector, which promotion does not ask for.
    auto verified = [&](const std::string& content, const std::string& domain) {
      auto node = in_domain(content, std::nullopt, domain, 30 * 24);
      auto held = graph->lock();
      node->temporal.access_count = 20;
      node->epistemic.confidence = 0.8;
      node->epistemic.verified = true;
      return node;
    };
    // 50 of these plus the focused one make 51 qualifying nodes for a cap of 50, so exactly one is
    // left behind.
    for (int i = 0; i < 50; ++i) verified(orvel::testing::num_id("verified memory ", i), "misc");
    auto last = verified("the focused verified memory", "work");
    a->_promote_validated_assumptions();
    // The total is 50 with and without focus. Only the class of the last node shows whether the
    // order changed who was promoted.
    EXPECT_EQ(a->_nodes_promoted.load(), 50);
    EXPECT_EQ(last->epistemic.classification == EpistemicClassification::FACT, focused) << focused;
    a->stop();
  }
}

}  // namespace
