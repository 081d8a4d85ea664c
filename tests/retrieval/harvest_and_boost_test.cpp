// The harvest's factors and order, and the homeostasis boost's gates, one
// table each: every row gives what the recall is handed (the context's
// settings, the nodes and their activations) and what comes out (each
// node's activation, and the order).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "orvel/base/time.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_metadata.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "recall_fixture.hpp"

namespace orvel::retrieval {
namespace {

using testing::FakeGraph;
using testing::nid;
using testing::TableEmbedder;

// ---- the harvest ---------------------------------------------------------------

// A consensus structure with a confidence per node; a node it does not know
// fails its lookup.
class TableConsensus : public ConsensusStructure {
 public:
  explicit TableConsensus(std::map<std::string, double> confidence) : confidence_(std::move(confidence)) {}
  // at() throws for an unknown node, which is how a row makes a lookup fail.
  double consensus_confidence(const std::string& node_id) const override { return confidence_.at(node_id); }

 private:
  std::map<std::string, double> confidence_;
};

// One node of a harvest row. The modifiers return changed copies, so a row can chain them on a
// temporary and name only what differs from a plain, unstamped short-term node of user origin.
struct HarvestNode {
  HarvestNode(const char* node_id, double spread) : id(node_id), activation(spread) {}
  HarvestNode consolidated() const {
    HarvestNode n = *this;
    n.long_term = true;
    return n;
  }
  HarvestNode from(core::OriginType given) const {
    HarvestNode n = *this;
    n.origin = given;
    return n;
  }
  HarvestNode stamped(double weight) const {
    HarvestNode n = *this;
    n.stamp_weight = weight;
    return n;
  }
  HarvestNode believed(double given) const {
    HarvestNode n = *this;
    n.confidence = given;
    return n;
  }

  // Not owned: the tables pass string literals, which outlive every test.
  const char* id;
  double activation;  // as spreading left it
  bool long_term = false;  // consolidated: never boosted as short-term
  // The trust factor is 1 - weight + weight * trust. At weight 0.5 a user node gets 0.9 and an
  // unknown one 0.6, so 0.55 * 0.6 = 0.33; at weight 1 the factor is the trust itself.
  core::OriginType origin = core::OriginType::USER;  // trust 0.8; UNKNOWN 0.2
  // An empty optional means no stamp is set, which differs from a weight of 0: that one brings the
  // activation to 0 yet keeps the node in the results.
  std::optional<double> stamp_weight;  // the ingestion stamp's retrieval weight
  std::optional<double> confidence;  // with a consensus structure; none: its lookup fails
};

struct Harvested {
  const char* id;
  double activation;
};

struct HarvestCase {
  // Also the suffix of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // Rows that leave this empty hold a null JSON value, over which the test's merging loop runs
  // zero times.
  nlohmann::ordered_json context;  // over no short-term boost and no trust weight
  // Confidence changes the order only; the reported activations stay as they were. The expected
  // orders fit a blend of alpha * activation + (1 - alpha) * confidence: with alpha 0.5, doubted
  // gets 0.4 and agreed 0.25 + 0.5 = 0.75, so agreed leads although its activation is lower.
  bool consensus;  // a consensus structure takes part
  std::vector<HarvestNode> nodes;  // in the activation map's order
  std::vector<Harvested> expected;  // best first

  // GoogleTest finds this by argument lookup and prints the row's name in place of its raw bytes.
  friend void PrintTo(const HarvestCase& c, std::ostream* os) { *os << c.name; }
};

class Harvest : public ::testing::TestWithParam<HarvestCase> {
 public:
  std::shared_ptr<TableEmbedder> embedder = std::make_shared<TableEmbedder>();
  // Initialised from embedder, so it must stay declared after it.
  GossipRetriever retriever{embedder};
  FakeGraph graph;
};

// Builds the row's nodes and activation map, calls the harvest directly without a recall around
// it, then compares the order first and the values after.
TEST_P(Harvest, FactorsAndOrder) {
  const HarvestCase& c = GetParam();
  // Zero turns both factors into 1, so a row shows only the factors it switches on itself.
  nlohmann::ordered_json given = {{"short_term_boost", 0.0}, {"source_trust_weight", 0.0}};
  for (auto it = c.context.begin(); it != c.context.end(); ++it) given[it.key()] = it.value();
  const RetrievalContext context = RetrievalContext::from_dict(given);

  ActivationMap activated;
  std::map<std::string, double> confidence;
  for (const HarvestNode& spec : c.nodes) {
    auto node = graph.add(spec.id);
    // Having a consolidation time is what makes the node long-term here; the date itself plays no
    // part in the expected values.
    if (spec.long_term) node->temporal.consolidated_at = base::from_civil(2025, 3, 1);
    node->provenance.mut().origin_type = spec.origin;
    if (spec.stamp_weight)
      node->provenance.mut().ingestion_stamp = core::IngestionStamp::map(base::Json{{"retrieval_weight", *spec.stamp_weight}});
    // A node without a confidence is left out of the map, so that its lookup throws.
    if (spec.confidence) confidence[spec.id] = *spec.confidence;
    activated.insert_or_assign(spec.id, ActivatedNode{node, spec.activation, false, 1, {"seed"}, false});
  }
  const TableConsensus dag(confidence);

  // The structure is built for every row but handed over only where the row asks for it; otherwise
  // the harvest gets a null pointer.
  const auto ranked = retriever._harvest_results(activated, {}, context, c.consensus ? &dag : nullptr);
  std::vector<std::string> order;
  for (const auto& an : ranked) order.push_back(an.node->id);
  std::vector<std::string> expected_order;
  for (const Harvested& e : c.expected) expected_order.push_back(e.id);
  // Fatal on purpose: the loop below indexes the expected rows by position and would read past
  // their end if more nodes came back.
  ASSERT_EQ(order, expected_order);
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    EXPECT_NEAR(ranked[i].activation, c.expected[i].activation, 1e-12) << ranked[i].node->id;
    EXPECT_EQ(ranked[i].activation_sources, std::vector<std::string>{"seed"}) << ranked[i].node->id;
    EXPECT_EQ(ranked[i].hops_from_seed, 1) << ranked[i].node->id;
  }
  // The map's records keep the activations spreading gave them.
  for (const HarvestNode& spec : c.nodes) EXPECT_EQ(activated.at(spec.id).activation, spec.activation) << spec.id;
}

using core::OriginType;

// The threshold looks at the activation before the factors: 0.25 passes and is then halved to
// 0.125, while 0.2499 is dropped. In the_confidence_is_read_back_from_the_factor, blending the
// confidences gives low 0.55 and high 0.6; blending floored factors of 0.3 + 0.7 * confidence
// would give 0.67 and 0.66, the other order. A floor of 1 makes every such factor 1, so no
// confidence can be recovered and activation alone decides.
INSTANTIATE_TEST_SUITE_P(
    Table, Harvest,
    ::testing::Values(
        HarvestCase{"the_short_term_boost_lifts_an_unconsolidated_node",
                    {{"short_term_boost", 0.2}},
                    false,
                    {HarvestNode("long_term", 0.6).consolidated(), HarvestNode("short_term", 0.55)},
                    {{"short_term", 0.66}, {"long_term", 0.6}}},
        HarvestCase{"the_stamp_weight_scales_the_activation_down",
                    {},
                    false,
                    {HarvestNode("stamped", 0.8).stamped(0.5), HarvestNode("plain", 0.5)},
                    {{"plain", 0.5}, {"stamped", 0.4}}},
        HarvestCase{"a_stamp_weight_of_zero_leaves_the_node_last",
                    {},
                    false,
                    {HarvestNode("stamped", 0.9).stamped(0.0), HarvestNode("plain", 0.2)},
                    {{"plain", 0.2}, {"stamped", 0.0}}},
        HarvestCase{"trust_weighs_the_activation_by_provenance",
                    {{"source_trust_weight", 0.5}},
                    false,
                    {HarvestNode("user", 0.5), HarvestNode("unknown", 0.55).from(OriginType::UNKNOWN)},
                    {{"user", 0.45}, {"unknown", 0.33}}},
        HarvestCase{"a_trust_weight_of_one_takes_the_trust_itself",
                    {{"source_trust_weight", 1.0}},
                    false,
                    {HarvestNode("user", 0.5), HarvestNode("unknown", 0.9).from(OriginType::UNKNOWN)},
                    {{"user", 0.4}, {"unknown", 0.18}}},
        HarvestCase{"the_three_factors_apply_in_turn",
                    {{"short_term_boost", 0.2}, {"source_trust_weight", 0.5}},
                    false,
                    {HarvestNode("all_three", 0.6).stamped(0.5), HarvestNode("trust_alone", 0.3).consolidated()},
                    {{"all_three", 0.6 * 1.2 * 0.5 * 0.9}, {"trust_alone", 0.27}}},
        HarvestCase{"an_activation_at_the_threshold_stays_though_a_factor_takes_it_below",
                    {{"activation_threshold", 0.25}},
                    false,
                    {HarvestNode("at", 0.25).stamped(0.5), HarvestNode("below", 0.2499), HarvestNode("above", 0.3)},
                    {{"above", 0.3}, {"at", 0.125}}},
        HarvestCase{"consensus_confidence_puts_a_weaker_activation_first",
                    {{"consensus_blend_alpha", 0.5}, {"consensus_floor", 0.3}},
                    true,
                    {HarvestNode("doubted", 0.8).believed(0.0), HarvestNode("agreed", 0.5).believed(1.0)},
                    {{"agreed", 0.5}, {"doubted", 0.8}}},
        HarvestCase{"the_confidence_is_read_back_from_the_factor",
                    {{"consensus_blend_alpha", 0.5}, {"consensus_floor", 0.3}},
                    true,
                    {HarvestNode("low", 0.9).believed(0.2), HarvestNode("high", 0.6).believed(0.6)},
                    {{"high", 0.6}, {"low", 0.9}}},
        HarvestCase{"an_alpha_of_one_orders_by_activation_alone",
                    {{"consensus_blend_alpha", 1.0}, {"consensus_floor", 0.3}},
                    true,
                    {HarvestNode("doubted", 0.8).believed(0.0), HarvestNode("agreed", 0.5).believed(1.0)},
                    {{"doubted", 0.8}, {"agreed", 0.5}}},
        HarvestCase{"a_floor_of_one_leaves_no_confidence",
                    {{"consensus_blend_alpha", 0.2}, {"consensus_floor", 1.0}},
                    true,
                    {HarvestNode("agreed", 0.5).believed(1.0), HarvestNode("doubted", 0.8).believed(0.0)},
                    {{"doubted", 0.8}, {"agreed", 0.5}}},
        HarvestCase{"a_failed_lookup_counts_as_full_confidence",
                    {{"consensus_blend_alpha", 0.5}, {"consensus_floor", 0.3}},
                    true,
                    {HarvestNode("known", 0.9).believed(0.0), HarvestNode("unknown_to_it", 0.4)},
                    {{"unknown_to_it", 0.4}, {"known", 0.9}}}),
    [](const ::testing::TestParamInfo<HarvestCase>& info) { return std::string(info.param.name); });

// ---- the homeostasis boost of seeds ----------------------------------------------

// The fast scale's correction and Gini value, as given.
class FixedCorrection : public HomeostasisProtocol {
 public:
  // Either value may be empty, and the table shows that one missing is enough to stop the boost.
  FixedCorrection(std::optional<double> magnitude, std::optional<double> gini) : magnitude_(magnitude), gini_(gini) {}
  std::optional<double> fast_correction_magnitude() override { return magnitude_; }
  std::optional<double> fast_raw_gini() override { return gini_; }

 private:
  const std::optional<double> magnitude_;
  const std::optional<double> gini_;
};

// A run of like seeds. Their ids are made from the domain and a counter, so a domain may appear
// only once in a row.
struct DomainSeeds {
  const char* domain;  // empty: seeds without a domain
  int count;
  bool rescued;  // strong cues of low accessibility, rescued by the seed stage
};

struct BoostCase {
  const char* name;
  std::optional<double> magnitude;  // none: no FAST correction
  std::optional<double> gini;
  std::vector<DomainSeeds> seeds;
  const char* boosted;  // the domain whose seeds are boosted; none: nothing changes
  // The factor is 1 + gap * magnitude * 0.3, where gap is (largest count - smallest count) /
  // largest count. Three seeds against one at magnitude 0.5 give 1 + 2 / 3 * 0.5 * 0.3 = 1.1. The
  // Gini value does not enter it.
  double factor;  // their activation's multiplier

  friend void PrintTo(const BoostCase& c, std::ostream* os) { *os << c.name; }
};

class SeedBoost : public ::testing::TestWithParam<BoostCase> {
 public:
  std::shared_ptr<TableEmbedder> embedder = std::make_shared<TableEmbedder>();
  GossipRetriever retriever{embedder};
  FakeGraph graph;
};

// Hands the seed stage a ready ranked list, so activations before the boost are known exactly, and
// checks every seed, including those that must not change.
TEST_P(SeedBoost, Gates) {
  const BoostCase& c = GetParam();
  retriever.set_msth_engine(std::make_shared<FixedCorrection>(c.magnitude, c.gini));
  constexpr double kSimilarity = 0.8;  // an ordinary seed's activation, at accessibility 1
  constexpr double kStrongCue = 0.9;   // a rescued seed's
  ScoredList ranked;
  std::vector<std::string> ids;
  for (const DomainSeeds& group : c.seeds) {
    for (int i = 0; i < group.count; ++i) {
      const std::string id = nid((std::string(group.domain) + "-seed-").c_str(), i);
      // At accessibility 0.05 a cue of 0.9 would be worth only 0.045 if the two were multiplied;
      // the rescue is what lets the seed start at the full 0.9.
      auto node = graph.add(id, group.rescued ? 0.05 : 1.0);
      // Tests the first character: an empty domain leaves the node's context without one.
      if (*group.domain) node->context.mut().domain = {group.domain};
      ranked.emplace_back(node, group.rescued ? kStrongCue : kSimilarity);
      ids.push_back(id);
    }
  }
  // The largest row has 201 seeds, which the default width of 20 would cut, changing the domain
  // counts the boost works from.
  const auto context = RetrievalContext::from_dict({{"seed_count", 500}});
  const ActivationMap seeds = retriever._find_seeds("q", {}, context, nullptr, &graph, &ranked);

  // Compares order as well as membership. The rescued seed comes last in its row in spite of its
  // higher activation, so the list's order must survive. Being fatal, it also guards the lookups
  // by id below.
  ASSERT_EQ(seeds.keys(), ids) << "the boost adds, drops and moves no seed";
  for (const DomainSeeds& group : c.seeds) {
    // The null check must come first, since a std::string cannot be built from a null pointer;
    // comparing as strings compares the text and not the addresses.
    const bool boosted = c.boosted && std::string(c.boosted) == group.domain;
    const double base = group.rescued ? kStrongCue : kSimilarity;
    for (int i = 0; i < group.count; ++i) {
      // Must build the id exactly as the loop above does, or at() finds no seed.
      const std::string id = nid((std::string(group.domain) + "-seed-").c_str(), i);
      const ActivatedNode& seed = seeds.at(id);
      EXPECT_NEAR(seed.activation, boosted ? base * c.factor : base, 1e-12) << id;
      EXPECT_TRUE(seed.is_seed) << id;
      EXPECT_EQ(seed.hops_from_seed, 0) << id;
      EXPECT_EQ(seed.rescued, group.rescued) << id;
      const std::vector<std::string> sources =
          group.rescued ? std::vector<std::string>{"query", "query_rescue"} : std::vector<std::string>{"query"};
      EXPECT_EQ(seed.activation_sources, sources) << id;
    }
  }
}

// The rows sit on both sides of each gate. A magnitude of 0.049 does nothing and 0.05 boosts.
// Counts of 101 and 100 leave a gap of 1 / 101, just under 0.01, while 100 and 99 give exactly
// 0.01 and pass. Seeds without a domain do not form a second one, so a_single_domain has nothing
// to balance. In the last row the rescued seed goes from 0.9 to 0.99 and keeps both its sources.
INSTANTIATE_TEST_SUITE_P(
    Table, SeedBoost,
    ::testing::Values(
        BoostCase{"no_fast_correction", std::nullopt, 0.4, {{"A", 2, false}, {"B", 1, false}}, nullptr, 1.0},
        BoostCase{"a_magnitude_below_the_gate", 0.049, 0.4, {{"A", 2, false}, {"B", 1, false}}, nullptr, 1.0},
        BoostCase{"a_magnitude_at_the_gate", 0.05, 0.4, {{"A", 2, false}, {"B", 1, false}}, "B", 1.0 + 0.5 * 0.05 * 0.3},
        BoostCase{"no_raw_gini", 0.5, std::nullopt, {{"A", 2, false}, {"B", 1, false}}, nullptr, 1.0},
        BoostCase{"a_single_domain", 0.5, 0.4, {{"A", 3, false}, {"", 1, false}}, nullptr, 1.0},
        BoostCase{"counts_of_101_and_100_fall_below_the_fraction_gate", 0.5, 0.4, {{"A", 101, false}, {"B", 100, false}}, nullptr,
                  1.0},
        BoostCase{"counts_of_100_and_99_reach_it", 0.5, 0.4, {{"A", 100, false}, {"B", 99, false}}, "B", 1.0 + 0.01 * 0.5 * 0.3},
        BoostCase{"a_rescued_seed_keeps_its_flag", 0.5, 0.4, {{"A", 3, false}, {"B", 1, true}}, "B",
                  1.0 + (2.0 / 3.0) * 0.5 * 0.3}),
    [](const ::testing::TestParamInfo<BoostCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::retrieval
