// Typed index queries and node scans of the memory graph.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "graph_test_support.hpp"
#include "orvel/core/graph.hpp"

namespace orvel::core {
namespace {

using orvel::testing::make_node;
using orvel::testing::make_stub;

// A set drops order and repeats, so tests that care about either check the vector itself, as the
// design node and session tests do.
std::set<std::string> ids(const std::vector<std::shared_ptr<MemoryNode>>& nodes) {
  std::set<std::string> out;
  for (const auto& n : nodes) out.insert(n->id);
  return out;
}

// The node is changed in place and the same pointer comes back, so the call can wrap make_node. It
// runs before add_node, so the index sees the kind when the node goes in.
std::shared_ptr<MemoryNode> with_spec(std::shared_ptr<MemoryNode> n, const std::string& kind) {
  NodeSpec spec;
  spec.kind = kind;
  n->spec = spec;
  return n;
}

class TypedQueryFixture : public ::testing::Test {
 protected:
  // The three design nodes differ in memory kind, with design_sem left at the default. That lets
  // one spec kind be checked against the semantic, procedural and episodic queries.
  void SetUp() override {
    auto goal = with_spec(make_node("goal1", "finish the quarterly report"), "goal");
    auto expectation = with_spec(make_node("exp1", "the build should be green by noon"), "expectation");
    auto design_sem = with_spec(make_node("design_sem", "the cache is write-through"), "design");
    auto design_proc = with_spec(make_node("design_proc", "deploy with blue-green switch"), "design");
    design_proc->memory_kind = MemoryKind::PROCEDURAL;
    auto design_epi = with_spec(make_node("design_epi", "we sketched the schema on Monday"), "design");
    design_epi->memory_kind = MemoryKind::EPISODIC;
    auto fact = make_node("fact1", "water boils at 100 degrees", NodeState::ACTIVE, {"science", "kitchen"});
    fact->epistemic.classification = EpistemicClassification::FACT;
    auto contested = make_node("contested1", "pluto is a planet", NodeState::CONTESTED, {"science"});
    auto pending = make_node("pending1", "maybe it rains tomorrow", NodeState::PENDING, {"weather"});
    // A refused addition would upset the counts in the tests, so it is fatal; gtest then skips the
    // test body.
    for (auto& n : {goal, expectation, design_sem, design_proc, design_epi, fact, contested, pending})
      ASSERT_TRUE(graph.add_node(n));
    // The five notes share a project but differ in text, so they are stored as separate nodes and
    // the limits have something to cut.
    for (int i = 0; i < 5; ++i) {
      auto n = make_node("proj" + std::to_string(i), "project note number " + std::to_string(i));
      n->provenance.mut().source_project = "alpha";
      ASSERT_TRUE(graph.add_node(n));
    }
  }
  MemoryGraph graph;
};

TEST_F(TypedQueryFixture, SpecKindMemoryKindAndClassTable) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<MemoryNode>> got;
    std::set<std::string> want;
  };
  // Each row shows one index at work. Skills and procedural nodes give the same node here, and the
  // assumptions stay empty because a node that sets no classification does not count as one.
  const std::vector<Case> cases = {
      {"goal", graph.get_goal_nodes(), {"goal1"}},
      {"expectation", graph.get_expectation_nodes(), {"exp1"}},
      {"capability", graph.get_capability_nodes(), {}},
      {"facts", graph.get_facts(), {"fact1"}},
      {"assumptions", graph.get_assumptions(), {}},
      {"contested", graph.get_contested_nodes(), {"contested1"}},
      {"episodic", graph.get_episodic_nodes(), {"design_epi"}},
      {"procedural", graph.get_procedural_nodes(), {"design_proc"}},
      {"skills", graph.get_skills(), {"design_proc"}},
  };
  // The failing row is named in the message, and the loop goes on to the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(ids(c.got), c.want) << c.name;
  // Design nodes: semantic ones first, episodic never.
  auto design = graph.get_design_nodes();
  ASSERT_EQ(design.size(), 2u);
  EXPECT_EQ(design[0]->id, "design_sem");
  EXPECT_EQ(design[1]->id, "design_proc");
  // None of the nodes has been consolidated, so the count equals the whole graph, the pending node
  // included.
  EXPECT_EQ(graph.count_unconsolidated_nodes(), graph.node_count());
}

TEST_F(TypedQueryFixture, SourceProjectLimitsAndCounts) {
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t want;
  };
  // A missing or negative limit means no limit, zero returns nothing, and one above the five
  // matches returns them all. The 999 in the message only labels the row without a limit.
  for (const Case& c : {Case{std::nullopt, 5}, Case{-1, 5}, Case{0, 0}, Case{2, 2}, Case{9, 5}})
    EXPECT_EQ(graph.get_nodes_by_source_project("alpha", c.limit).size(), c.want)
        << (c.limit ? *c.limit : 999);
  EXPECT_TRUE(graph.get_nodes_by_source_project("beta").empty());
  auto projects = graph.list_source_projects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0], (std::pair<std::string, std::size_t>("alpha", 5)));
}

// A node counts under its first domain alone: fact1 has science and kitchen but adds only to
// science, which makes 2 with contested1. A domain whose last node is removed disappears instead
// of staying with a count of 0.
TEST_F(TypedQueryFixture, DomainCountsDropEmptyBuckets) {
  auto counts = graph.count_nodes_by_primary_domain();
  std::map<std::string, std::size_t> m(counts.begin(), counts.end());
  EXPECT_EQ(m, (std::map<std::string, std::size_t>{{"science", 2}, {"weather", 1}}));
  graph.remove_node("pending1");
  counts = graph.count_nodes_by_primary_domain();
  m = std::map<std::string, std::size_t>(counts.begin(), counts.end());
  EXPECT_EQ(m.count("weather"), 0u);
}

TEST_F(TypedQueryFixture, ActiveIdsInDomains) {
  // An empty list of domains selects nothing; it does not mean "any domain".
  EXPECT_TRUE(graph.get_active_node_ids_in_domains({}).empty());
  // fact1 is in both domains and comes once; contested1 is not active.
  EXPECT_EQ(graph.get_active_node_ids_in_domains({"science", "kitchen", "nowhere"}),
            (std::unordered_set<std::string>{"fact1"}));
}

// Equal pointers mean that the cached list was handed out again. Holding on to the earlier lists
// also keeps their addresses from being reused, which the checks for a different pointer depend
// on.
TEST_F(TypedQueryFixture, RetrievableListIsCachedUntilTheSetChanges) {
  auto first = graph.get_retrievable_nodes();
  EXPECT_EQ(graph.get_retrievable_nodes().get(), first.get());
  EXPECT_EQ(ids(*first).count("pending1"), 0u);
  // Recording an access changes the node but not which nodes are retrievable, so the list stays
  // cached. Dropping it here would rebuild it after every read.
  graph.record_node_access("fact1");  // no index change
  EXPECT_EQ(graph.get_retrievable_nodes().get(), first.get());
  ASSERT_TRUE(graph.add_node(make_node("new1", "a brand new retrievable memory")));
  auto second = graph.get_retrievable_nodes();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->size(), first->size() + 1);
  graph.remove_node("new1");
  auto third = graph.get_retrievable_nodes();
  // The members are back to those of the first list, yet a new one is built: the cache is dropped
  // on a change, not compared by content.
  EXPECT_NE(third.get(), second.get());
  graph.clear();
  EXPECT_TRUE(graph.get_retrievable_nodes()->empty());
}

TEST_F(TypedQueryFixture, EdgesByType) {
  graph.add_edge(orvel::testing::make_edge("c1", "fact1", "contested1", RelationshipType::CONTRADICTS));
  // This edge uses the default relationship, which is not CONTRADICTS, so it must not show up
  // among the contradictions.
  graph.add_edge(orvel::testing::make_edge("s1", "fact1", "goal1"));
  auto contradictions = graph.get_contradiction_edges();
  ASSERT_EQ(contradictions.size(), 1u);
  EXPECT_EQ(contradictions[0]->id, "c1");
  EXPECT_TRUE(graph.get_edges_by_type(RelationshipType::CAUSAL).empty());
}

// ---------------------------------------------------------------------------
// Scans

class ScanFixture : public ::testing::Test {
 protected:
  // Node a has session s2 in its context and s1 in its episodic context, and its domain differs
  // from that of b only in case. The pending node and the stub show what each scan leaves out.
  void SetUp() override {
    auto a = make_node("a", "The Quick brown fox", NodeState::ACTIVE, {"animals"});
    a->context.mut().entities = {"b", "a", "c"};
    a->context.mut().session_id = "s2";
    EpisodicContext ep;
    ep.session_id = "s1";
    a->episodic_context = ep;
    auto b = make_node("b", "lazy dogs sleep all day", NodeState::ACTIVE, {"Animals"});
    b->context.mut().entities = {"a"};
    b->context.mut().session_id = "s1";
    auto p = make_node("p", "a pending fox sighting", NodeState::PENDING, {"animals"});
    for (auto& n : {a, b, p}) ASSERT_TRUE(graph.add_node(n));
    ASSERT_TRUE(graph.add_node(make_stub("stub1", NodeState::ACTIVE, "")));
  }
  MemoryGraph graph;
};

TEST_F(ScanFixture, ContentSearch) {
  // Case is ignored by default, so "quick" finds "Quick"; the case-sensitive call that follows
  // does not.
  EXPECT_EQ(ids(graph.search_by_content("quick")), (std::set<std::string>{"a"}));
  EXPECT_TRUE(graph.search_by_content("quick", /*case_sensitive=*/true).empty());
  // The pending node has "fox" in its text too, but appears only once the retrievable filter is
  // off.
  EXPECT_EQ(ids(graph.search_by_content("FOX", false, /*retrievable_only=*/false)),
            (std::set<std::string>{"a", "p"}));
  // The empty query matches every scanned node, stubs included.
  EXPECT_EQ(ids(graph.search_by_content("")), (std::set<std::string>{"a", "b", "stub1"}));
}

TEST_F(ScanFixture, DomainEntitiesAndSession) {
  // Unlike the content search, domains are matched with their case. The pending node p has the
  // same domain and is still left out.
  EXPECT_EQ(ids(graph.search_by_domain("animals")), (std::set<std::string>{"a"}));
  EXPECT_EQ(ids(graph.search_by_domain("Animals")), (std::set<std::string>{"b"}));
  // Matching all of an empty list would hold for every node, so this case has to be answered
  // apart: no entities, no hits.
  EXPECT_TRUE(graph.search_by_entities({}, true).empty());
  // b has only "a", so it fails when both are required but passes the next call, where one is
  // enough.
  EXPECT_EQ(ids(graph.search_by_entities({"a", "b"}, /*match_all=*/true)),
            (std::set<std::string>{"a"}));
  EXPECT_EQ(ids(graph.search_by_entities({"a", "b"})), (std::set<std::string>{"a", "b"}));
  // a is found through its episodic context even though its own context says s2, while b is found
  // through its context. The size check shows that neither is listed twice.
  auto s1 = graph.search_by_session("s1");
  EXPECT_EQ(s1.size(), 2u);
  EXPECT_EQ(ids(s1), (std::set<std::string>{"a", "b"}));
}

TEST_F(ScanFixture, EmbeddingPresenceSplitsWarmNodes) {
  EXPECT_TRUE(graph.get_nodes_with_embeddings().empty());
  // The stub is neither listed as lacking an embedding nor as having one.
  EXPECT_EQ(ids(graph.get_nodes_without_embeddings()), (std::set<std::string>{"a", "b", "p"}));
  // Only the stub is counted: until its record is loaded, nobody can tell whether it has an
  // embedding. The other three are known to have none.
  EXPECT_EQ(graph.count_nodes_unjudged_for_embedding(), 1u);
  EXPECT_TRUE(graph.get_skills_by_name("anything").empty());
}

}  // namespace
}  // namespace orvel::core
