// Thought connectors: the records, connect(), the rule-based and the
// embedding-based connector, the factory and the graph's connect operations.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <span>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/graph_test_support.hpp"
#include "orvel/clustering/thought_connector.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/encrypted_node_store.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/security/crypto/in_memory.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::clustering::ConnectionCandidate;
using orvel::clustering::ConnectionContext;
using orvel::clustering::ConnectionContextFields;
using orvel::clustering::ConnectionResult;
using orvel::clustering::ConnectorEdgePtr;
using orvel::clustering::ConnectorNodePtr;
using orvel::clustering::EmbeddingBasedConnector;
using orvel::clustering::EmbeddingServiceProtocol;
using orvel::clustering::RuleBasedConnector;
using orvel::clustering::ThoughtConnector;
using orvel::core::MemoryGraph;
using orvel::core::MemoryNode;
using orvel::core::NodeState;
using orvel::core::RelationshipType;
using orvel::testing::make_edge;
using orvel::testing::num_id;

// Checks how a thought connector turns one node and a list of candidates into scored proposals and
// then into edges. find_connections proposes, connect() drops pairs already joined and caps the
// run, and create_edge builds the rest. A scripted connector isolates connect(), overlaps worked
// out by hand check the rule-based scores, and a fake service that logs its calls shows what the
// embedding-based connector asks for. The last tests go through MemoryGraph, where embedding,
// locking and sealed nodes come into play, partly with a second thread held at a chosen point.
ConnectorNodePtr node(const std::string& id, const std::string& content, std::vector<std::string> entities = {},
                      std::vector<std::string> domains = {}, NodeState state = NodeState::ACTIVE) {
  auto n = orvel::testing::make_node(id, content, state, std::move(domains));
  // An empty list leaves the context as make_node built it.
  if (!entities.empty()) n->context.mut().entities = std::move(entities);
  return n;
}

// Lets a test name just the fields it changes. Designated initializers must follow the order in
// which the fields are declared, and the ConnectionContext constructor checks the bounds, so a bad
// value throws here.
ConnectionContext context_with(ConnectionContextFields fields) { return ConnectionContext(std::move(fields)); }

// ---------------------------------------------------------------------------
// Records and the contract

TEST(ConnectionRecords, ContextBoundsAreInclusive) {
  struct Case {
    // Also the text that the error message must contain when the value is refused.
    const char* field;
    ConnectionContextFields fields;
    bool ok;
  };
  // Starts from the default fields and changes one, so a refusal can only be due to the field
  // under test.
  auto with = [](auto set) {
    ConnectionContextFields f;
    set(f);
    return f;
  };
  // Pairs each limit with a value just past it, such as 50 and 51. NaN has its own row because
  // every ordered comparison with it is false: a check that only asks whether a value is too low
  // or too high would let it through.
  const Case table[] = {
      {"max_connections", with([](auto& f) { f.max_connections = 1; }), true},
      {"max_connections", with([](auto& f) { f.max_connections = 50; }), true},
      {"max_connections", with([](auto& f) { f.max_connections = 0; }), false},
      {"max_connections", with([](auto& f) { f.max_connections = 51; }), false},
      {"max_candidates_to_consider", with([](auto& f) { f.max_candidates_to_consider = 101; }), false},
      {"initial_weight_multiplier", with([](auto& f) { f.initial_weight_multiplier = 0.1; }), true},
      {"initial_weight_multiplier", with([](auto& f) { f.initial_weight_multiplier = 2.0; }), true},
      {"initial_weight_multiplier", with([](auto& f) { f.initial_weight_multiplier = 0.09; }), false},
      {"similar_to_threshold", with([](auto& f) { f.similar_to_threshold = 0.0; }), true},
      {"minimum_threshold", with([](auto& f) { f.minimum_threshold = 1.0; }), true},
      {"semantic_threshold", with([](auto& f) { f.semantic_threshold = 1.01; }), false},
      {"minimum_threshold", with([](auto& f) { f.minimum_threshold = std::nan(""); }), false},
      {"strengthen_amount", with([](auto& f) { f.strengthen_amount = 0.01; }), true},
      {"strengthen_amount", with([](auto& f) { f.strengthen_amount = 0.5; }), true},
      {"strengthen_amount", with([](auto& f) { f.strengthen_amount = 0.005; }), false},
  };
  for (const Case& c : table) {
    if (c.ok) {
      EXPECT_NO_THROW(ConnectionContext{c.fields}) << c.field;
      continue;
    }
    try {
      ConnectionContext context(c.fields);
      // Reached only when the constructor did not throw. ADD_FAILURE records this and lets the
      // remaining rows run.
      ADD_FAILURE() << c.field << " accepted";
    } catch (const orvel::base::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  const ConnectionContext defaults;
  EXPECT_EQ(defaults.max_connections, 5);
  EXPECT_EQ(defaults.max_candidates_to_consider, 20);
  EXPECT_TRUE(defaults.only_active_nodes);
  const ConnectionResult bare("n1");
  EXPECT_EQ(bare.candidates_found + bare.edges_created + bare.edges_strengthened + bare.edges_already_existed, 0);
  EXPECT_TRUE(bare.candidate_details.empty());
  EXPECT_EQ(bare.reasoning, "");
  EXPECT_EQ(bare.processing_time_ms, 0.0);
}

TEST(ConnectionRecords, RelationshipTypeBySimilarity) {
  // Columns are similarity, similar_to threshold, semantic threshold and expected type. Reaching
  // the similar_to threshold is enough, even in the last row, where 0.92 is under the semantic
  // threshold of 0.95. Anything lower is SEMANTIC, also 0.1, which is far below that threshold:
  // this function picks a type and rejects nothing.
  const std::tuple<double, double, double, RelationshipType> table[] = {
      {0.7, 0.7, 0.5, RelationshipType::SIMILAR_TO}, {0.69, 0.7, 0.5, RelationshipType::SEMANTIC},
      {0.1, 0.7, 0.5, RelationshipType::SEMANTIC},   {0.92, 0.9, 0.95, RelationshipType::SIMILAR_TO},
  };
  for (const auto& [similarity, similar_to, semantic, type] : table)
    EXPECT_EQ(ThoughtConnector::determine_relationship_type(similarity, similar_to, semantic), type) << similarity;
}

// Proposes a fixed list; can take its time.
class ScriptedConnector : public ThoughtConnector {
 public:
  // Returned exactly as filled, neither sorted nor filtered nor cut, so whatever connect() drops
  // or caps is its own doing.
  std::vector<ConnectionCandidate> proposals;
  std::chrono::milliseconds delay{0};
  std::vector<ConnectionCandidate> find_connections(const ConnectorNodePtr&, const std::vector<ConnectorNodePtr>&,
                                                    const ConnectionContext*) override {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return proposals;
  }
  // Passes on only the two end ids. The candidate's similarity and type do not reach the edge, so
  // this class cannot serve to check weights.
  ConnectorEdgePtr create_edge(const MemoryNode& source, const MemoryNode& target, const ConnectionCandidate&,
                               const ConnectionContext*) override {
    return std::make_shared<orvel::core::MemoryEdge>(source.id, target.id);
  }
  // Leaves the shared entities and domains of the candidate empty.
  void propose(const ConnectorNodePtr& target, double similarity) {
    proposals.push_back({target, similarity, RelationshipType::SIMILAR_TO, "why"});
  }
};

TEST(ConnectorContract, NothingFound) {
  ScriptedConnector connector;
  auto [result, edges] = connector.connect(node("n", "abc"), {});
  EXPECT_TRUE(edges.empty());
  EXPECT_EQ(result.source_node_id, "n");
  EXPECT_EQ(result.candidates_found, 0);
  // The dots follow even a text too short to be cut.
  EXPECT_EQ(result.reasoning, "No suitable connections found for node 'abc...'");
  const std::string long_text(80, 'x');
  EXPECT_EQ(connector.connect(node("m", long_text + "\u00e9"), {}).first.reasoning,
            "No suitable connections found for node '" + std::string(50, 'x') + "...'");
  // The text has 51 code points but 53 bytes in UTF-8, as each accented letter takes two. Fifty
  // code points are the 49 plain letters and one accented one; a cut after 50 bytes would split
  // that letter in half.
  EXPECT_EQ(connector.connect(node("u", std::string(49, 'y') + "\u00e9\u00e9"), {}).first.reasoning,
            "No suitable connections found for node '" + std::string(49, 'y') + "\u00e9...'")
      << "cut by code points";
}

TEST(ConnectorContract, ConnectSkipsPairsAlreadyJoinedAndCapsTheRun) {
  ScriptedConnector connector;
  auto source = node("src", "the source memory");
  std::vector<ConnectorNodePtr> targets;
  for (int i = 0; i < 8; ++i) targets.push_back(node(num_id("t", i), "target"));
  connector.propose(targets[0], 0.876);
  connector.propose(targets[1], 0.8);
  // Has to be caught through the edge made earlier in the same run, as `existing` holds nothing
  // for t1.
  connector.propose(targets[1], 0.79);  // the same target again
  for (int i = 2; i < 7; ++i) connector.propose(targets[i], 0.5);
  // An edge from the first target to the source (reverse direction).
  const std::vector<ConnectorEdgePtr> existing = {make_edge("old", "t0", "src")};
  // With no context the cap is five proposals, and skipped ones use it up: t0 is already joined,
  // t1 is created, the second t1 is already joined, t2 and t3 are created. t4 to t6 are found but
  // never reached, so there are 8 found, 5 details, 3 created and 2 existing.
  auto [result, edges] = connector.connect(source, targets, existing);
  EXPECT_EQ(result.candidates_found, 8);
  ASSERT_EQ(result.candidate_details.size(), 5u);
  EXPECT_EQ(result.edges_already_existed, 2);
  EXPECT_EQ(result.edges_created, 3);
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(result.created_edge_ids, (std::vector<std::string>{edges[0]->id, edges[1]->id, edges[2]->id}));
  // Comparing the dumped text fixes the order of the keys as well. An entry for a pair already
  // joined carries no relationship type and no edge id.
  EXPECT_EQ(result.candidate_details[0].dump(),
            R"({"target_id":"t0","similarity":0.876,"status":"already_exists"})");
  EXPECT_EQ(result.candidate_details[1].dump(),
            R"({"target_id":"t1","similarity":0.8,"relationship_type":"similar_to","edge_id":")" + edges[0]->id +
                R"(","status":"created"})");
  EXPECT_EQ(result.candidate_details[2]["status"], "already_exists");
  // The highest similarity is t0's 0.876 rounded to two places, although t0 itself got no new
  // edge.
  EXPECT_EQ(result.reasoning, "Found 8 potential connections. Created 3 new edges. Highest similarity: 0.88");
  EXPECT_TRUE(result.strengthened_edge_ids.empty());

  ScriptedConnector all_known;
  all_known.propose(targets[0], 0.9);
  auto known = all_known.connect(source, targets, existing).first;
  EXPECT_EQ(known.reasoning, "Found 1 potential connections. No new edges created (already connected or below threshold).");
  // Pairs count as joined through the edges passed in; with an empty list the same proposal
  // becomes an edge.
  EXPECT_EQ(all_known.connect(source, targets, {}).first.edges_created, 1);
}

TEST(ConnectorContract, ProcessingTimeCoversFindConnections) {
  ScriptedConnector slow;
  slow.delay = std::chrono::milliseconds(20);
  // Only a lower bound is checked: sleep_for lasts at least the time asked for, but a busy machine
  // may stretch it freely.
  EXPECT_GE(slow.connect(node("n", "text"), {}).first.processing_time_ms, 20.0);
}

// ---------------------------------------------------------------------------
// Rule-based connector

TEST(RuleConnector, TheWorkedExample) {
  RuleBasedConnector rules;
  auto source = node("s", "I drink tea in the garden", {"tea", "garden"}, {"home"});
  auto candidate = node("c", "Tea in the rain", {"tea", "rain"}, {"home"});
  // Each part is shared items over all distinct items. Entities share tea out of three, 1/3;
  // domains match fully, 1; the lowercased words share tea, in and the out of seven, 3/7. Weighted
  // 0.4, 0.3 and 0.3 this gives 0.1333 + 0.3 + 0.1286 = 0.5619, which is below 0.7 and therefore
  // SEMANTIC.
  const auto found = rules.find_connections(source, {candidate}, nullptr);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].similarity, 0.5619, 5e-5);
  EXPECT_EQ(found[0].relationship_type, RelationshipType::SEMANTIC);
  EXPECT_EQ(found[0].reasoning,
            "Combined similarity: 0.56 (entities: 0.33, domains: 1.00, content: 0.43) Shared entities: tea "
            "Shared domains: home");
  const auto edge = rules.create_edge(*source, *candidate, found[0], nullptr);
  EXPECT_EQ(edge->source_node, "s");
  EXPECT_EQ(edge->target_node, "c");
  // Entities and domains are both shared here, and the entities decide the subtype.
  EXPECT_EQ(edge->relationship.subtype, "shared_entities");
  EXPECT_TRUE(edge->relationship.bidirectional);
  // A new edge starts with the similarity as its current, initial, peak and structural weight;
  // only the meta part starts at zero.
  EXPECT_EQ(edge->weight.current, found[0].similarity);
  EXPECT_EQ(edge->weight.initial, found[0].similarity);
  EXPECT_EQ(edge->weight.peak, found[0].similarity);
  EXPECT_EQ(edge->weight.structural, found[0].similarity);
  EXPECT_EQ(edge->weight.meta, 0.0);
}

TEST(RuleConnector, FiltersAndEmptyNodes) {
  RuleBasedConnector rules;
  auto source = node("s", "", {}, {});
  std::vector<ConnectorNodePtr> candidates = {
      node("s", "me again"), node("x", "excluded"), node("p", "pending", {}, {}, NodeState::PENDING),
      node("r", "retracted", {}, {}, NodeState::RETRACTED), node("q", "quarantined", {}, {}, NodeState::QUARANTINED),
      node("ok1", "first"), node("ok2", "second")};
  // The source has no words, entities or domains, so nothing can overlap and each score stays
  // under the default minimum.
  EXPECT_TRUE(rules.find_connections(source, candidates, nullptr).empty()) << "all scores 0.0";
  // A minimum of 0.0 lets zero scores pass, so whatever is still missing was removed by a filter:
  // the source's own id, the excluded id and the three states other than ACTIVE.
  const auto zero = context_with({.minimum_threshold = 0.0, .exclude_node_ids = {"x"}});
  const auto found = rules.find_connections(source, candidates, &zero);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].target_node->id, "ok1");
  // Two empty sets count as no overlap, 0.00, not as a full match and not as 0 / 0.
  EXPECT_EQ(found[0].reasoning, "Combined similarity: 0.00 (entities: 0.00, domains: 0.00, content: 0.00)");
  // Content overlap is the subtype left when neither entities nor domains are shared, even at a
  // score of zero.
  EXPECT_EQ(rules.create_edge(*source, *found[0].target_node, found[0], &zero)->relationship.subtype,
            "content_overlap");
  const auto any_state = context_with({.minimum_threshold = 0.0, .only_active_nodes = false});
  // Seven candidates less the source itself. The state filter is off, and x returns because this
  // context excludes no ids.
  EXPECT_EQ(rules.find_connections(source, candidates, &any_state).size(), 6u);
}

TEST(RuleConnector, WordsEntitiesAndDomains) {
  RuleBasedConnector rules;
  const auto zero = context_with({.minimum_threshold = 0.0});
  // Scores a single pair. The zero minimum matters here: without it a pair scoring 0.0 would be
  // filtered out and at(0) would throw.
  auto score = [&](const ConnectorNodePtr& a, const ConnectorNodePtr& b) {
    return rules.find_connections(a, {b}, &zero).at(0).similarity;
  };
  // Content alone counts 0.3 at full overlap.
  EXPECT_DOUBLE_EQ(score(node("a", "Hello World"), node("b", "hello  WORLD\t")), 0.3) << "case folded";
  EXPECT_DOUBLE_EQ(score(node("a", "hello world"), node("b", "hello, world.")), 0.0) << "punctuation stays";
  // The contents x and y have no word in common, so the entities alone could raise this score, and
  // likewise the domains in the next check.
  EXPECT_DOUBLE_EQ(score(node("a", "x", {"Tea"}), node("b", "y", {"tea"})), 0.0) << "entities keep case";
  EXPECT_DOUBLE_EQ(score(node("a", "x", {}, {"Home"}), node("b", "y", {}, {"home"})), 0.0);
  auto same = node("a", "one two", {"e1"}, {"d1"});
  const auto found = rules.find_connections(same, {node("b", "two one", {"e1"}, {"d1"})}, nullptr);
  // Word order does not count, so all three parts are full and the weights add up to 0.4 + 0.3 +
  // 0.3.
  EXPECT_DOUBLE_EQ(found.at(0).similarity, 1.0);
  EXPECT_EQ(found[0].relationship_type, RelationshipType::SIMILAR_TO);

  // Weights are used as given, not scaled to a sum of one, so a full match reaches 3.0. The cap
  // comes later: create_edge limits the edge's weight to 1.0 while the candidate keeps its raw
  // score.
  RuleBasedConnector heavy(1.0, 1.0, 1.0);
  const auto high = heavy.find_connections(same, {node("b", "two one", {"e1"}, {"d1"})}, nullptr);
  EXPECT_DOUBLE_EQ(high.at(0).similarity, 3.0);
  EXPECT_EQ(heavy.create_edge(*same, *high[0].target_node, high[0], nullptr)->weight.current, 1.0);
  EXPECT_EQ(heavy.create_edge(*same, *high[0].target_node, high[0], nullptr)->relationship.subtype,
            "shared_entities");
  auto domain_only = node("a", "x", {}, {"d1"});
  // The domain's 0.3 is the whole score here, and it still passes with no context given.
  const auto d = rules.find_connections(domain_only, {node("b", "y", {}, {"d1"})}, nullptr);
  EXPECT_EQ(rules.create_edge(*domain_only, *d.at(0).target_node, d[0], nullptr)->relationship.subtype,
            "shared_domain");
}

TEST(RuleConnector, ThirtyQualifyingGiveTheBestTwentyInAStableOrder) {
  RuleBasedConnector rules;
  auto source = node("s", "alpha beta gamma delta");
  std::vector<ConnectorNodePtr> candidates;
  // Similarities 0.3 x 3/4 words... : every third candidate shares all four
  // words, the others share two; equal scores keep their input order.
  for (int i = 0; i < 30; ++i)
    candidates.push_back(node(num_id("c", i), i % 3 == 0 ? "alpha beta gamma delta" : "alpha beta"));
  const auto zero = context_with({.minimum_threshold = 0.0});
  // Ten candidates score 0.3 for a full match and twenty score 0.3 * 2/4 = 0.15. All thirty pass
  // the zero minimum, so it is the default limit of 20 candidates that cuts the list, after
  // sorting by score.
  const auto found = rules.find_connections(source, candidates, &zero);
  ASSERT_EQ(found.size(), 20u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(found[k].target_node->id, num_id("c", 3 * k));
  // The first ten half matches in input order: c1, c2, c4, c5, c7, c8, c10, c11, c13 and c14.
  std::vector<std::string> rest;
  for (int i = 0; i < 30 && rest.size() < 10; ++i)
    if (i % 3 != 0) rest.push_back(num_id("c", i));
  for (int k = 0; k < 10; ++k) EXPECT_EQ(found[10 + k].target_node->id, rest[k]);
}

// ---------------------------------------------------------------------------
// Embedding-based connector over a fake service

class FakeEmbeddingService : public EmbeddingServiceProtocol {
 public:
  // Similarity per target id; nodes named in `no_vector` have none.
  std::map<std::string, double> scores;
  // One entry per call in order, with the node's id for embed_node, so a test can check both what
  // was called and in what sequence.
  std::vector<std::string> calls;
  std::vector<std::string> offered;  // ids handed to find_similar
  std::int64_t last_top_k = 0;
  // Stays at -1 until a search has run.
  double last_threshold = -1;

  // Embeds whatever it is given, even a node that already has a vector, so skipping such a node is
  // up to the caller and shows in the log.
  bool embed_node(MemoryNode& n, bool force) override {
    calls.push_back("embed_node:" + n.id + (force ? ":force" : ""));
    n.content_embedding = std::vector<float>{1.0f};
    return true;
  }
  double similarity(const MemoryNode&, const MemoryNode&) override { return 0.0; }
  std::vector<std::pair<ConnectorNodePtr, double>> find_similar(const MemoryNode& query,
                                                                const std::vector<ConnectorNodePtr>& candidates,
                                                                std::int64_t top_k, double threshold,
                                                                bool exclude_self) override {
    calls.push_back("find_similar");
    last_top_k = top_k;
    last_threshold = threshold;
    // Raised before any scoring, so a source that was never embedded fails the whole search
    // instead of returning an empty result.
    if (!query.content_embedding) throw orvel::base::ValueError("Query node " + query.id + " has no embedding");
    std::vector<std::pair<ConnectorNodePtr, double>> out;
    for (const auto& c : candidates) {
      // Noted before the checks below, so `offered` shows the connector's filtering and not the
      // service's own.
      offered.push_back(c->id);
      if (!c->content_embedding || (exclude_self && c->id == query.id)) continue;
      // A target without an entry scores 0.0 and passes only a threshold of zero or less.
      const double s = scores.count(c->id) ? scores[c->id] : 0.0;
      if (s >= threshold) out.emplace_back(c, s);
    }
    // Ties keep the order of the candidates, and cutting after the sort drops the lowest scores.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (static_cast<std::int64_t>(out.size()) > top_k) out.resize(static_cast<std::size_t>(top_k));
    return out;
  }
};

ConnectorNodePtr embedded(const std::string& id, std::vector<std::string> entities = {},
                          std::vector<std::string> domains = {}, NodeState state = NodeState::ACTIVE) {
  auto n = node(id, "content of " + id, std::move(entities), std::move(domains), state);
  // Set here so that neither the connector nor the fake has to embed the node; the fake skips
  // candidates that have no vector.
  n->content_embedding = std::vector<float>{1.0f};
  return n;
}

TEST(EmbeddingConnector, EmbedsTheNodeFiltersAndAsksTheService) {
  auto service = std::make_shared<FakeEmbeddingService>();
  EmbeddingBasedConnector connector(service);
  auto source = node("s", "the source", {"tea", "garden", "rain", "sun", "moon", "star"}, {"home"});
  // p has the highest score but is PENDING, so it would lead the results if the state filter let
  // it through. low sits exactly on the default minimum of 0.3 and below just under it.
  service->scores = {{"hi", 0.9}, {"mid", 0.7}, {"low", 0.3}, {"below", 0.29}, {"p", 0.99}};
  std::vector<ConnectorNodePtr> candidates = {
      embedded("s"),
      embedded("x"),
      embedded("p", {}, {}, NodeState::PENDING),
      embedded("low"),
      node("bare", "no vector"),
      embedded("mid", {}, {"home"}),
      embedded("hi", {"moon", "Tea", "star", "sun", "garden", "rain"}, {"home"}),
      embedded("below"),
  };
  const auto context = context_with({.exclude_node_ids = {"x"}});
  const auto found = connector.find_connections(source, candidates, &context);
  // The source arrives without a vector, so it is embedded first, without force, and only then is
  // the search made.
  EXPECT_EQ(service->calls, (std::vector<std::string>{"embed_node:s", "find_similar"}));
  // s, x and p are gone before the service is asked. bare is still offered, since vectors are not
  // required by default, and the fake drops it.
  EXPECT_EQ(service->offered, (std::vector<std::string>{"low", "bare", "mid", "hi", "below"}));
  // The search is limited by the candidates to consider, 20 by default, not by the five
  // connections of a run.
  EXPECT_EQ(service->last_top_k, 20);
  EXPECT_EQ(service->last_threshold, 0.3);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].target_node->id, "hi");
  // Tea differs from tea, which leaves five of the source's six entities. The candidate keeps all
  // five, while the reasoning text names only the first three.
  EXPECT_EQ(found[0].shared_entities, (std::vector<std::string>{"garden", "rain", "sun", "moon", "star"}))
      << "all five, in the node's order; case matters";
  EXPECT_EQ(found[0].reasoning,
            "Similarity: 0.90. Relationship: similar_to. Shared entities: garden, rain, sun. Shared domains: home");
  EXPECT_EQ(found[1].relationship_type, RelationshipType::SIMILAR_TO) << "0.7 is similar_to";
  EXPECT_EQ(found[2].target_node->id, "low") << "the minimum itself passes";
  EXPECT_EQ(found[2].reasoning, "Similarity: 0.30. Relationship: semantic");

  // Drops bare before the service sees it. x is offered again because the exclusion belonged to
  // the earlier context.
  const auto strict = context_with({.require_embeddings = true});
  service->offered.clear();
  connector.find_connections(source, candidates, &strict);
  EXPECT_EQ(service->offered, (std::vector<std::string>{"x", "low", "mid", "hi", "below"}));
  const auto any_state = context_with({.only_active_nodes = false});
  service->offered.clear();
  connector.find_connections(source, candidates, &any_state);
  // Everything but the source itself, whose id is removed whatever the context says.
  EXPECT_EQ(service->offered.size(), 7u);
}

TEST(EmbeddingConnector, NothingLeftMeansNoSearch) {
  auto service = std::make_shared<FakeEmbeddingService>();
  EmbeddingBasedConnector connector(service);
  // The only candidate has the source's id and is filtered out. The source has been embedded by
  // then, so the log holds that call but no search.
  EXPECT_TRUE(connector.find_connections(node("s", "text"), {embedded("s")}, nullptr).empty());
  EXPECT_EQ(service->calls, std::vector<std::string>{"embed_node:s"});
  auto has_vector = embedded("v");
  connector.find_connections(has_vector, {}, nullptr);
  EXPECT_EQ(service->calls.size(), 1u) << "a node with a vector is not embedded again";
}

TEST(EmbeddingConnector, EdgesFollowTheCandidate) {
  auto service = std::make_shared<FakeEmbeddingService>();
  EmbeddingBasedConnector connector(service);
  auto a = embedded("a");
  auto b = embedded("b");
  struct Case {
    double similarity, multiplier;
    std::vector<std::string> entities, domains;
    const char* subtype;  // nullptr: absent
    double weight;
  };
  // The weight is similarity times multiplier, capped at 1.0: 0.9 * 2.0 = 1.8 becomes 1.0, and 0.5
  // * 0.5 stays 0.25. A similarity of 0.7 gives the subtype high_similarity, 0.69 with nothing
  // shared gives none, and shared entities come before a shared domain.
  const Case table[] = {
      {0.7, 1.0, {}, {}, "high_similarity", 0.7},     {0.69, 1.0, {}, {}, nullptr, 0.69},
      {0.5, 1.0, {"e"}, {"d"}, "shared_entities", 0.5}, {0.5, 1.0, {}, {"d"}, "shared_domain", 0.5},
      {0.9, 2.0, {}, {}, "high_similarity", 1.0},     {0.5, 0.5, {}, {}, nullptr, 0.25},
  };
  for (const Case& c : table) {
    const auto context = context_with({.initial_weight_multiplier = c.multiplier});
    // SEMANTIC in every row, even at 0.9, so the type check below shows that the edge takes its
    // type from the candidate and does not work it out again.
    ConnectionCandidate candidate{b, c.similarity, RelationshipType::SEMANTIC, "r", c.entities, c.domains};
    const auto edge = connector.create_edge(*a, *b, candidate, &context);
    if (c.subtype)
      EXPECT_EQ(edge->relationship.subtype, c.subtype) << c.similarity;
    else
      EXPECT_FALSE(edge->relationship.subtype.has_value()) << c.similarity;
    EXPECT_DOUBLE_EQ(edge->weight.current, c.weight);
    EXPECT_DOUBLE_EQ(edge->weight.initial, c.weight);
    EXPECT_DOUBLE_EQ(edge->weight.peak, c.weight);
    EXPECT_EQ(edge->relationship.type, RelationshipType::SEMANTIC);
  }
}

TEST(EmbeddingConnector, AnUnembeddableNodeFailsTheSearch) {
  // A service that refuses to embed (critical or unreadable content).
  class Refusing : public FakeEmbeddingService {
    // Leaves the node without a vector. The connector searches all the same, and the error comes
    // from find_similar.
    bool embed_node(MemoryNode&, bool) override { return false; }
  };
  EmbeddingBasedConnector connector(std::make_shared<Refusing>());
  try {
    // The target must survive the filters: with no candidate left the connector would return
    // before the search and nothing would throw.
    connector.connect(node("s", "secret"), {embedded("t")});
    FAIL() << "expected the search to fail";
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Query node s has no embedding");
  }
}

TEST(EmbeddingConnector, ThroughTheEmbeddingService) {
  auto service = std::make_shared<orvel::clustering::EmbeddingServiceAdapter>(
      orvel::embeddings::create_embedding_service("mock"));
  EmbeddingBasedConnector connector(service);
  auto source = node("s", "the weather in the mountains was cold");
  std::vector<ConnectorNodePtr> candidates = {node("same", "the weather in the mountains was cold"),
                                              node("other", "a recipe for lemon cake")};
  // The connector embeds only the source, so the candidates need their vectors beforehand.
  for (const auto& c : candidates) EXPECT_TRUE(service->embed_node(*c, false));
  // Admits the unrelated text as well, so both candidates get an edge and their ranking can be
  // checked.
  const auto zero = context_with({.minimum_threshold = 0.0});
  auto [result, edges] = connector.connect(source, candidates, {}, &zero);
  ASSERT_TRUE(source->content_embedding.has_value()) << "the connector embedded the node";
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]->target_node, "same");
  // Equal texts get equal vectors from the mock, so the cosine is 1 up to float rounding.
  EXPECT_NEAR(result.candidate_details[0]["similarity"].get<double>(), 1.0, 1e-6);
  EXPECT_EQ(edges[0]->relationship.type, RelationshipType::SIMILAR_TO);
  EXPECT_NEAR(service->similarity(*source, *candidates[0]), 1.0, 1e-6);
}

TEST(ConnectorFactory, PicksByService) {
  auto service = std::make_shared<FakeEmbeddingService>();
  // With a service at hand the embedding-based connector is chosen, even though the fallback is
  // turned off.
  auto embedding = orvel::clustering::create_thought_connector(service, false);
  ASSERT_NE(dynamic_cast<EmbeddingBasedConnector*>(embedding.get()), nullptr);
  // No service and the fallback left on. The default weights add up to 1, so a full match scores
  // 1.0.
  auto rules = std::dynamic_pointer_cast<RuleBasedConnector>(orvel::clustering::create_thought_connector());
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->entity_weight(), 0.4);
  EXPECT_EQ(rules->domain_weight(), 0.3);
  EXPECT_EQ(rules->content_weight(), 0.3);
  try {
    // Neither a service nor the fallback leaves nothing to build, which is an error and not a null
    // result.
    orvel::clustering::create_thought_connector(nullptr, false);
    FAIL();
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "No embedding service provided and rule-based fallback disabled");
  }
}

TEST(ConnectorGraph, ConnectNodeAddsTheBuiltEdges) {
  MemoryGraph g;
  g.add_node(node("s", "I drink tea in the garden", {"tea", "garden"}, {"home"}));
  g.add_node(node("c", "Tea in the rain", {"tea", "rain"}, {"home"}));
  g.add_node(node("far", "something else entirely"));
  RuleBasedConnector rules;
  // A null context stands for the default limits.
  const ConnectionContext* defaults = nullptr;
  const ConnectionResult result = g.connect_node("s", rules, defaults);
  // Only c qualifies, with 0.56; far shares no word, entity or domain with the source.
  ASSERT_EQ(result.edges_created, 1);
  EXPECT_TRUE(g.has_edge(result.created_edge_ids[0]));
  // The second call finds the edge stored by the first, so connecting a node again adds no
  // duplicate.
  EXPECT_EQ(g.connect_node("s", rules, defaults).edges_already_existed, 1);

  // The new node scores about 0.67 against s (0.2 for entities, 0.3 for the domain, 0.17 for
  // words) and 0.65 against c, well above the minimum.
  auto [added, fresh] = g.add_and_connect_node(node("n", "tea in the garden again", {"tea"}, {"home"}), rules,
                                               defaults);
  EXPECT_EQ(added->id, "n");
  EXPECT_GE(fresh.edges_created, 1);
  MemoryGraph lone;
  // The new node is in the graph when candidates are gathered but is not joined to itself.
  auto [only, none] = lone.add_and_connect_node(node("o", "the only memory here"), rules, defaults);
  EXPECT_EQ(none.source_node_id, "o");
  EXPECT_EQ(none.edges_created, 0);
}

// The graph's connect operations embed a node that has no vector on a copy,
// before they take the graph's lock: readers go on meanwhile, the node then
// takes the copy's vector, and the connector embeds nothing under the lock.
TEST(ConnectorGraph, TheNodeIsEmbeddedOutsideTheGraphsLock) {
  // Tries the graph from another thread while it embeds; the tries are
  // collected after the connect returns.
  class Probing : public FakeEmbeddingService {
   public:
    explicit Probing(MemoryGraph& g) : g_(g) {}
    bool embed_node(MemoryNode& n, bool force) override {
      // The future is kept in `tries` because the destructor of one from std::async waits for its
      // task. A local future would hang here if the graph's lock were held during the embedding,
      // as the task could then not finish.
      tries.push_back(std::async(std::launch::async, [this] { return g_.node_count(); }));
      // Ten seconds is only the limit for failure; the wait ends as soon as the other thread has
      // its count.
      readers_went_on.push_back(tries.back().wait_for(std::chrono::seconds(10)) == std::future_status::ready);
      return FakeEmbeddingService::embed_node(n, force);
    }
    std::vector<std::future<std::size_t>> tries;
    std::vector<bool> readers_went_on;

   private:
    MemoryGraph& g_;
  };
  const ConnectionContext* defaults = nullptr;
  const auto zero = context_with({.minimum_threshold = 0.0});
  for (const bool add : {false, true}) {
    SCOPED_TRACE(add ? "add_and_connect_node" : "connect_node");
    MemoryGraph g;
    g.add_node(embedded("t"));
    auto service = std::make_shared<Probing>(g);
    service->scores["t"] = 0.9;
    EmbeddingBasedConnector connector(service);
    // A placeholder with an empty source id, replaced in both branches.
    ConnectionResult result("");
    if (add) {
      result = g.add_and_connect_node(node("s", "a memory without a vector"), connector, &zero).second;
    } else {
      g.add_node(node("s", "a memory without a vector"));
      result = g.connect_node("s", connector, &zero);
    }
    // Joins the probing threads and rethrows anything they threw, while the graph they read still
    // exists.
    for (auto& t : service->tries) t.get();
    // A single entry also shows that embedding happened just once.
    EXPECT_EQ(service->readers_went_on, std::vector<bool>{true});
    // One embedding and one search: by the time the connector runs, the node has its vector and is
    // not embedded again.
    EXPECT_EQ(service->calls, (std::vector<std::string>{"embed_node:s", "find_similar"}));
    EXPECT_EQ(result.edges_created, 1);
    // Held while the stored node and its vector are read.
    auto held = g.lock();
    ASSERT_TRUE(g.get_node("s")->content_embedding);
    EXPECT_EQ(*g.get_node("s")->content_embedding, std::vector<float>{1.0f});
  }
  // A node that has its vector is not embedded again.
  MemoryGraph g;
  g.add_node(embedded("t"));
  g.add_node(embedded("s"));
  auto service = std::make_shared<Probing>(g);
  EmbeddingBasedConnector connector(service);
  g.connect_node("s", connector, defaults);
  EXPECT_EQ(service->calls, std::vector<std::string>{"find_similar"});
}

// The copy's vector is filed for searching only through the node that takes
// it: a node forgotten while its copy was embedded leaves no matrix row
// behind (the connect fails as for any missing node), and one that took
// another vector meanwhile keeps that vector, in the graph and in the matrix.
TEST(ConnectorGraphConcurrency, ACopysVectorIsFiledOnlyForTheNodeThatTakesIt) {
  const std::string text = "a memory the connector embeds";
  // The mock provider, whose first embed of `text` waits until the test lets it go.
  class Gated : public orvel::embeddings::EmbeddingProvider {
   public:
    explicit Gated(std::string gated) : gated_(std::move(gated)) {}
    std::size_t dimension() override { return inner_.dimension(); }
    std::string model_name() const override { return inner_.model_name(); }
    orvel::embeddings::Embedding embed(std::string_view text) override {
      // The text is compared first, so embedding the neighbour does not use up the gate. The
      // exchange lets only the first matching call through to the promise, which would throw if it
      // were set twice.
      if (text == gated_ && !entered_.exchange(true)) {
        in_embed_.set_value();
        go_.get_future().wait();
      }
      return inner_.embed(text);
    }
    std::vector<orvel::embeddings::Embedding> embed_batch(std::span<const std::string> texts) override {
      return inner_.embed_batch(texts);
    }
    // Set by the provider once the connect has reached its embedding; go_ is set by the test to
    // let it continue. Each works only once, so every round of the loop builds a new provider.
    std::promise<void> in_embed_;
    std::promise<void> go_;

   private:
    const std::string gated_;
    orvel::embeddings::MockEmbeddingProvider inner_;
    // Atomic because the connecting thread and the test's own thread may both call embed.
    std::atomic<bool> entered_{false};
  };
  // The mock gives equal vectors for equal texts, so a separate instance can tell in advance what
  // the copy will receive.
  const auto copy_vector = orvel::embeddings::MockEmbeddingProvider().embed(text);
  const auto other_vector = orvel::embeddings::MockEmbeddingProvider().embed("the vector a remember gave it");
  enum class Meanwhile { forgotten, embedded_by_another_writer, nothing };
  for (const Meanwhile meanwhile : {Meanwhile::forgotten, Meanwhile::embedded_by_another_writer, Meanwhile::nothing}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    auto provider = std::make_shared<Gated>(text);
    auto service = std::make_shared<orvel::embeddings::EmbeddingService>(provider);
    auto& matrix = service->embedding_matrix();
    EmbeddingBasedConnector connector(std::make_shared<orvel::clustering::EmbeddingServiceAdapter>(service));
    MemoryGraph g;
    auto target = node("t", "a neighbour with a vector");
    // Gives the neighbour a vector and a matrix row before the gate comes into play, so it is a
    // valid target in every round.
    ASSERT_TRUE(service->embed_node(*target, false));
    g.add_node(target);
    g.add_node(node("s", text));
    const auto zero = context_with({.minimum_threshold = 0.0});
    // Runs on a second thread, since the connect blocks in the gate until this thread opens it. It
    // captures the locals by reference, so its result is collected within the round.
    auto connecting = std::async(std::launch::async, [&] { return g.connect_node("s", connector, &zero); });
    // From here the connect stands inside the embedding, with the copy taken and the graph's lock
    // free. The changes below therefore fall between the copy and its return.
    provider->in_embed_.get_future().wait();
    if (meanwhile == Meanwhile::forgotten) {
      // As the engine's forget does: out of the graph, then out of the matrix.
      EXPECT_EQ(g.forget("s").erased_node_ids, std::vector<std::string>{"s"});
      service->notify_node_removed("s");
    } else if (meanwhile == Meanwhile::embedded_by_another_writer) {
      // As a remember that embedded the node meanwhile does.
      auto held = g.lock();
      const auto live = g.get_raw_node("s");
      // The vector is set on the stored node first; embed_node then only files a row for it.
      live->content_embedding = other_vector;
      EXPECT_FALSE(service->embed_node(*live, false)) << "a node with a vector gets its row, no new vector";
    }
    provider->go_.set_value();
    if (meanwhile == Meanwhile::forgotten) {
      // get() rethrows on this thread what the connect threw on the other.
      EXPECT_THROW(connecting.get(), orvel::base::KeyError);
      EXPECT_FALSE(matrix.has("s")) << "no row for a memory the graph no longer holds";
      // Only the neighbour is left, one row for one node.
      EXPECT_EQ(matrix.count(), g.node_count());
      continue;
    }
    EXPECT_EQ(connecting.get().edges_created, 1);
    // The node keeps the vector it took meanwhile; a node that still stood
    // without one takes the copy's, and the matrix files it from the node.
    const auto& expected = meanwhile == Meanwhile::nothing ? copy_vector : other_vector;
    const auto live = g.get_raw_node("s");
    ASSERT_TRUE(live->content_embedding);
    EXPECT_EQ(*live->content_embedding, expected);
    const auto row = matrix.get_vector("s");
    ASSERT_TRUE(row);
    // Compared by direction and with a tolerance, so the row need not equal the node's vector bit
    // for bit.
    EXPECT_NEAR(orvel::embeddings::cosine_similarity(*row, expected), 1.0, 1e-6);
    if (meanwhile == Meanwhile::embedded_by_another_writer) {
      EXPECT_LT(orvel::embeddings::cosine_similarity(*row, copy_vector), 0.99) << "the copy's vector is filed nowhere";
    }
  }
}

// Sealed candidates are offered in their stored form: none is opened, and
// they connect by their entities and domains only, never by the words of a
// sentinel (nor of the text it stands for).
TEST(ConnectorGraph, SealedCandidatesConnectByTheirFieldsAndAreNeverOpened) {
  auto manager = std::make_shared<orvel::security::crypto::InMemoryEncryptionManager>();
  manager->set_session_key(orvel::security::crypto::Bytes(32, 5));
  MemoryGraph g(nullptr, std::make_shared<orvel::core::EncryptedNodeStore>(manager));
  g.add_node(node("q", "I drink tea in the garden", {"tea"}, {"home"}));
  g.add_node(node("c", "Tea in the rain", {"tea", "rain"}, {"home"}));
  // Forty sealed nodes with the very words of q and no entities or domains. If their text were
  // read, each would score the full 0.3 for content and reach the minimum. Deduplication is
  // skipped because the texts are all the same.
  for (int i = 0; i < 40; ++i) {
    auto words = node(num_id("w", i), "I drink tea in the garden");
    words->sensitivity = "critical";
    g.add_node(words, /*skip_dedup=*/true);
  }
  // Shares the entity and the domain with q, so it scores 0.4 + 0.3 = 0.7 with its content left
  // out.
  auto fields = node("sd", "a private note", {"tea"}, {"home"});
  fields->sensitivity = "critical";
  g.add_node(fields);
  RuleBasedConnector rules;
  const ConnectionContext* defaults = nullptr;
  // Taken after the nodes are added, so the comparison covers the connect alone.
  const auto before = manager->get_stats().total_decryptions;
  const ConnectionResult result = g.connect_node("q", rules, defaults);
  EXPECT_EQ(manager->get_stats().total_decryptions, before);
  EXPECT_EQ(result.edges_created, 2);
  std::vector<std::string> targets;
  // q is the source of both new edges, so the target is the neighbour.
  for (const auto& edge : g.get_edges_for_node("q")) targets.push_back(edge->target_node);
  // Sorted because the order in which the graph lists the edges is not under test.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"c", "sd"}));
}

}  // namespace
