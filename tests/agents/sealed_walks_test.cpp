// Agent passes over a graph that keeps most of its memories sealed in memory:
// each pass reads the nodes as stored and opens (decrypts) no sealed node
// whose text it does not need, its results on the plain memories are those of
// a graph that seals nothing, and a sealed node's placeholder is never merged,
// embedded or sent to a model as if it were its text.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/graph_test_support.hpp"
#include "agents/abstraction_test_util.hpp"
#include "agents/consolidation_test_util.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/encrypted_node_store.hpp"
#include "orvel/agents/decay_agent.hpp"
#include "orvel/agents/fact_digestion_agent.hpp"
#include "orvel/agents/temporal_homeostasis.hpp"
#include "orvel/security/crypto/in_memory.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/num_id.hpp"

namespace orvel::agents::sealed_walks_test {

using NodePtr = std::shared_ptr<core::MemoryNode>;
using testing::at_similarity;
using testing::num_id;
using testing::unit;

// Sealed memories in each graph: enough that a pass opening them all shows.
constexpr int kSealed = 60;

// An in-memory sealing manager whose openings the tests count; the graphs
// built on it keep "critical" content sealed.
struct Sealing {
  std::shared_ptr<security::crypto::InMemoryEncryptionManager> manager =
      std::make_shared<security::crypto::InMemoryEncryptionManager>();
  Sealing() { manager->set_session_key(security::crypto::Bytes(32, 7)); }
  std::shared_ptr<core::EncryptedNodeStore> store() const {
    return std::make_shared<core::EncryptedNodeStore>(manager);
  }
  std::int64_t openings() const { return manager->get_stats().total_decryptions; }
};

std::string sealed_text(int i) { return num_id("a private memory, number ", i); }

// Every sealed node of the graph is still sealed, holding its sentinel as
// stored; each still opens to its own text (openings made after the count).
void expect_sealed_intact(core::MemoryGraph& graph, const std::vector<std::string>& ids,
                          const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(graph.get_raw_node(ids[i])->content, "[ENCRYPTED:" + ids[i] + "]");
    EXPECT_EQ(graph.get_node(ids[i])->content, texts[i]);
  }
}

// ---------------------------------------------------------------------------
// Decay

// The same memories in a graph that seals "critical" content and in one that
// keeps it plain: soft and hard expiries, resistant, retracted and plain
// nodes, and edges between them.
void fill_for_decay(core::MemoryGraph& graph, const base::Clock& clock) {
  for (int i = 0; i < kSealed; ++i) {
    auto node = testing::make_node(num_id("s", i), sealed_text(i),
                                   i % 5 == 1 ? core::NodeState::RETRACTED : core::NodeState::ACTIVE);
    node->sensitivity = "critical";
    node->accessibility = 0.9;
    if (i % 3 == 0) node->decay_resistance = 2.0;
    if (i % 4 == 0) node->set_expiration(clock.now());
    graph.add_node(node, /*skip_dedup=*/true);
  }
  for (int i = 0; i < 6; ++i) {
    auto node = testing::make_node(num_id("p", i), num_id("a plain memory, number ", i));
    node->accessibility = 0.8;
    if (i == 0) node->set_expiration(clock.now());
    if (i == 1) node->set_expiration(clock.now(), core::ExpirationPolicy::HARD_DELETE);
    graph.add_node(node, /*skip_dedup=*/true);
  }
  graph.add_edge(testing::make_edge("e0", "p2", "s2", core::RelationshipType::SEMANTIC, 0.6), false);
  graph.add_edge(testing::make_edge("e1", "p3", "p4", core::RelationshipType::SEMANTIC, 0.6), false);
}

TEST(SealedWalks, DecayCycleAndStatsOpenNothingAndMatchAPlainGraph) {
  Sealing sealing;
  testing::FakeClock clock{base::from_civil(2026, 3, 1, 12)};
  core::MemoryGraph sealed(nullptr, sealing.store(), nullptr, clock);
  core::MemoryGraph plain(nullptr, nullptr, nullptr, clock);
  fill_for_decay(sealed, clock);
  fill_for_decay(plain, clock);
  clock.advance(1.0);
  AgentOptions options;
  options.clock = &clock;
  auto bus = testing::history_bus();
  auto on_sealed = make_agent<DecayAgent>(sealed, bus, DecaySettings{}, nullptr, nullptr, options);
  auto on_plain = make_agent<DecayAgent>(plain, bus, DecaySettings{}, nullptr, nullptr, options);

  const auto before = sealing.openings();
  on_sealed->process();
  on_sealed->process();
  const base::Json stats = on_sealed->get_decay_stats();
  EXPECT_EQ(sealing.openings(), before);

  on_plain->process();
  on_plain->process();
  EXPECT_EQ(stats, on_plain->get_decay_stats());
  EXPECT_EQ(stats["nodes_expired"], 0);  // the second cycle's: all were handled by the first
  EXPECT_EQ(stats["nodes_with_expiration"], 16);
  EXPECT_EQ(stats["nodes_with_resistance"], 20);
  ASSERT_EQ(sealed.node_ids(), plain.node_ids());
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  for (const auto& id : plain.node_ids()) {
    const auto mine = sealed.get_raw_node(id);
    const auto theirs = plain.get_raw_node(id);
    EXPECT_EQ(mine->state, theirs->state) << id;
    EXPECT_EQ(mine->accessibility, theirs->accessibility) << id;
    if (id[0] == 's') {
      ids.push_back(id);
      texts.push_back(theirs->content);
    }
  }
  // Soft expiry wrote the state of sealed nodes in their stored form.
  EXPECT_EQ(sealed.get_raw_node("s0")->state, core::NodeState::DECAYED);
  EXPECT_FALSE(sealed.has_node("p1"));
  expect_sealed_intact(sealed, ids, texts);
}

// ---------------------------------------------------------------------------
// Consolidation

class SealedConsolidation : public testing::ConsolidationFixture {
 protected:
  void SetUp() override {
    ConsolidationFixture::SetUp();
    graph = std::make_shared<core::MemoryGraph>(nullptr, sealing.store(), nullptr, clock);
  }
  // A "critical" memory that kept the vector it had before it was marked
  // (in the matrix too): a near twin of the other sealed ones, confident and
  // often used, so that every pass of the cycle would take it up if it read
  // its text.
  NodePtr add_sealed(int i) {
    auto node = core::MemoryNode::create(sealed_text(i), clock);
    node->id = num_id("s", i);
    node->sensitivity = "critical";
    node->state = core::NodeState::ACTIVE;
    node->epistemic.classification = core::EpistemicClassification::ASSUMPTION;
    node->epistemic.confidence = 0.95;
    node->temporal.access_count = 20;
    node->temporal.created_at = clock.now().plus_seconds(-72 * 3600.0);
    const auto vec = at_similarity(0.97 + 0.002 * (i % 10), 4, 3, 2);
    node->content_embedding = vec;
    service->embedding_matrix().add(node->id, vec);
    EXPECT_TRUE(graph->add_node(node, true));
    sealed_ids.push_back(node->id);
    sealed_texts.push_back(sealed_text(i));
    return node;
  }
  void expect_no_sealed_merge() {
    for (const auto& e : events(events::EventType::NODES_MERGED))
      for (const auto& id : e->data()["merged_node_ids"])
        EXPECT_EQ(std::count(sealed_ids.begin(), sealed_ids.end(), id.get<std::string>()), 0) << e->data();
    auto held = graph->lock();
    for (const auto& id : sealed_ids) {
      const auto node = graph->get_raw_node(id);
      EXPECT_EQ(node->state, core::NodeState::ACTIVE) << id;
      EXPECT_EQ(node->epistemic.classification, core::EpistemicClassification::ASSUMPTION) << id;
      EXPECT_FALSE(node->superseded_by) << id;
    }
    // No pattern or merged text quotes a placeholder.
    for (const auto& node : graph->all_raw_nodes()) {
      if (std::count(sealed_ids.begin(), sealed_ids.end(), node->id) == 0) {
        EXPECT_EQ(node->content.find("[ENCRYPTED"), std::string::npos) << node->content;
      }
    }
  }

  Sealing sealing;
  std::vector<std::string> sealed_ids;
  std::vector<std::string> sealed_texts;
};

TEST_F(SealedConsolidation, CyclesOpenNothingAndMergeOnlyPlainTwins) {
  auto tracker = std::make_shared<core::ChangeTracker>();
  graph->set_change_tracker(tracker);
  auto a = make();
  for (int i = 0; i < kSealed; ++i) add_sealed(i);
  const auto before = sealing.openings();

  // A full cycle: the plain twins merge, the sealed near-twins are passed over.
  auto longer = add("the garden gate is painted green, longest", unit(0));
  auto shorter = add("the garden gate is green", at_similarity(0.95));
  a->process();
  EXPECT_FALSE(a->cycle_is_incremental());
  EXPECT_EQ(shorter->state, core::NodeState::HISTORICAL);
  EXPECT_EQ(shorter->superseded_by, longer->id);

  // An incremental cycle over changed sealed and plain nodes, then a deep one.
  for (int i = kSealed; i < kSealed + 10; ++i) add_sealed(i);
  auto second = add("the shed door is blue, and it is long", unit(3));
  auto twin = add("the shed door is blue", at_similarity(0.95, 4, 1, 3));
  a->process();
  EXPECT_TRUE(a->cycle_is_incremental());
  EXPECT_EQ(twin->superseded_by, second->id);
  a->configure_mode(ConsolidationMode::DEEP);
  a->process();
  EXPECT_EQ(sealing.openings(), before);
  expect_no_sealed_merge();
  auto held = graph->lock();
  expect_sealed_intact(*graph, sealed_ids, sealed_texts);
}

TEST_F(SealedConsolidation, TheOptimizerTickOpensNothing) {
  auto tracker = std::make_shared<core::ChangeTracker>();
  graph->set_change_tracker(tracker);
  tracker->register_subscriber("cmo");
  auto a = make();
  for (int i = 0; i < kSealed; ++i) add_sealed(i);
  auto old_node = add("the kettle is on the left shelf, always", unit(0), 72.0);
  auto fresh = add("the kettle is on the left shelf", at_similarity(0.96), 72.0);
  const auto before = sealing.openings();
  const CmoTickStats stats = a->run_cmo_increment();
  EXPECT_EQ(sealing.openings(), before);
  EXPECT_EQ(stats.candidates, 2);
  EXPECT_EQ(stats.merges, 1);
  EXPECT_EQ(fresh->superseded_by, old_node->id);
  expect_no_sealed_merge();
}

// ---------------------------------------------------------------------------
// Abstraction, homeostasis, fact digestion

class SealedAbstraction : public testing::AbstractionFixture {
 protected:
  void SetUp() override { graph = std::make_shared<core::MemoryGraph>(nullptr, sealing.store()); }
  NodePtr add_sealed(int i, std::vector<float> embedding) {
    auto node = core::MemoryNode::create(sealed_text(i));
    node->id = num_id("s", i);
    node->sensitivity = "critical";
    node->state = core::NodeState::ACTIVE;
    node->content_embedding = std::move(embedding);
    node->context.mut().domain = {"home"};
    EXPECT_TRUE(graph->add_node(node, true));
    return node;
  }
  Sealing sealing;
};

TEST_F(SealedAbstraction, ACycleAndTheVolumeOpenNothingAndSendNoSealedText) {
  llm->set_responder([](const testing::FakeLLMProvider::Call&) {
    llm::LLMResponse r{.content = "{}"};
    r.data = base::Json{{"can_abstract", false}, {"has_prediction", false}};
    return r;
  });
  auto agent = make();
  for (int i = 0; i < kSealed; ++i) add_sealed(i, {1.0f, 0.0f});
  // Plain instances of one pattern, and two plain hubs of other domains whose
  // neighbours are sealed.
  for (int i = 0; i < 3; ++i)
    add(num_id("tea in the morning, day ", i), {1.0f, 0.01f * static_cast<float>(i)}, {"home"});
  for (const char* domain : {"work", "garden"}) {
    auto h = add(std::string("a hub of ") + domain, {0.0f, 1.0f}, {domain});
    link(h->id, num_id("s", 1), core::RelationshipType::CAUSAL);
    link(h->id, num_id("s", 2), core::RelationshipType::SUPPORTS);
  }
  const auto before = sealing.openings();
  agent->process();
  (void)agent->_compute_abstraction_volume();
  EXPECT_EQ(sealing.openings(), before);
  ASSERT_GE(llm->call_count(), 1u);
  for (const auto& call : llm->calls()) {
    EXPECT_EQ(call.prompt.find("private memory"), std::string::npos) << call.prompt;
    EXPECT_EQ(call.prompt.find("ENCRYPTED"), std::string::npos) << call.prompt;
  }
  EXPECT_EQ(agent->get_abstraction_stats().signatures_computed, 2);
}

TEST(SealedWalks, HomeostasisCountsOpenNothing) {
  Sealing sealing;
  core::MemoryGraph graph(nullptr, sealing.store());
  for (int i = 0; i < kSealed; ++i) {
    auto node = testing::make_node(num_id("s", i), sealed_text(i));
    node->sensitivity = "critical";
    node->epistemic.classification =
        i % 2 == 0 ? core::EpistemicClassification::FACT : core::EpistemicClassification::ASSUMPTION;
    graph.add_node(node, true);
  }
  auto speculation = testing::make_node("p", "a plain guess");
  speculation->epistemic.classification = core::EpistemicClassification::SPECULATION;
  graph.add_node(speculation, true);
  const MemoryGraphHomeostasisView view(graph);
  const auto before = sealing.openings();
  const auto counts = view.epistemic_counts();
  EXPECT_EQ(sealing.openings(), before);
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"fact", kSealed / 2}, {"assumption", kSealed / 2}, {"speculation", 1}};
  EXPECT_EQ(counts, expected);
}

TEST(SealedWalks, FactDigestionSourcesOpenNothingAndLeaveSealedTextInside) {
  Sealing sealing;
  testing::FakeClock clock{base::from_civil(2026, 3, 1, 12)};
  auto graph = std::make_shared<core::MemoryGraph>(nullptr, sealing.store(), nullptr, clock);
  const std::string padding = " -- long enough to be worth digesting into facts";
  std::vector<std::string> plain_ids;
  for (int i = 0; i < kSealed + 2; ++i) {
    const bool is_sealed = i % 20 != 5;
    auto node = core::MemoryNode::create((is_sealed ? sealed_text(i) : num_id("a plain memory, number ", i)) + padding,
                                         clock);
    node->state = core::NodeState::ACTIVE;
    node->provenance.mut().origin_type = core::OriginType::USER;
    if (is_sealed) node->sensitivity = "critical";
    else plain_ids.push_back(node->id);
    graph->add_node(node, true);
    clock.advance(1);
  }
  auto llm = std::make_shared<testing::FakeLLMProvider>();
  FactDigestionAgentOptions o;
  o.llm_provider = llm;
  o.max_digests_per_cycle = 100;
  o.agent.clock = &clock;
  auto agent = make_agent<FactDigestionAgent>(graph, testing::history_bus(), std::move(o));
  const auto before = sealing.openings();
  const auto sources = agent->_get_digestible_sources();
  EXPECT_EQ(sealing.openings(), before);
  std::vector<std::string> source_ids;
  for (const auto& s : sources) {
    source_ids.push_back(s.id);
    EXPECT_EQ(s.content.find("private"), std::string::npos);
  }
  EXPECT_EQ(source_ids, plain_ids);
  EXPECT_EQ(agent->last_scan().salient, static_cast<std::int64_t>(plain_ids.size()));
}

}  // namespace orvel::agents::sealed_walks_test
