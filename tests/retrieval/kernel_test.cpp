/*
 * Checks the numeric parts of recall on small hand-built graphs. A SpreadKernel is built once from
 * a graph and then spreads a frontier of activations through its stored weights, dropping results
 * below a threshold. Cluster distance counts the steps between two clusters through their nearest
 * common ancestor. The shape key condenses a RetrievalContext to 16 hex digits, so equal contexts
 * must agree on it and differing ones must not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/retrieval/cluster_distance.hpp"
#include "orvel/retrieval/retrieval_context.hpp"
#include "orvel/retrieval/shape_key.hpp"
#include "orvel/retrieval/sparse_kernel.hpp"
#include "recall_fixture.hpp"

namespace orvel::retrieval {
namespace {

using testing::FakeGraph;
using testing::nid;

// The map keeps insertion order, so a test can hand the kernel its nodes in a chosen order. A
// repeated id overwrites the earlier value.
base::OrderedMap<std::string, double> frontier(std::initializer_list<std::pair<std::string, double>> items) {
  base::OrderedMap<std::string, double> f;
  for (const auto& [k, v] : items) f.insert_or_assign(k, v);
  return f;
}

TEST(SpreadKernelTest, OneEdgeAndThreshold) {
  FakeGraph g;
  g.add("A");
  g.add("B");
  g.add("C");
  g.connect("A", "B", 0.5);
  // An edge inside a cluster contributes its weight times the second argument, here 0.5 * 0.3 =
  // 0.15. It is stored in both directions, hence two entries for one edge.
  auto k = SpreadKernel::build(g, 0.3, 0.7, true);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->node_count(), 3u);
  EXPECT_EQ(k->nnz(), 2u);
  EXPECT_FLOAT_EQ(k->weight("A", "B"), 0.15f);
  EXPECT_FLOAT_EQ(k->weight("B", "A"), 0.15f);
  auto out = k->spread(frontier({{"A", 1.0}}), 0.1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(static_cast<float>(out.at("B")), 0.15f);
  EXPECT_TRUE(k->spread(frontier({{"A", 1.0}}), 0.2).empty());
  // Exactly the threshold stays.
  EXPECT_EQ(k->spread(frontier({{"A", 1.0}}), static_cast<double>(0.15f)).size(), 1u);
  // With a threshold of 0.0 any reachable value would stay, so the empty result shows that an id
  // unknown to the kernel is ignored rather than reported as an error.
  EXPECT_TRUE(k->spread(frontier({{"Z", 1.0}}), 0.0).empty());
  EXPECT_TRUE(k->spread(frontier({}), 0.0).empty());
}

// The cut and the sums are those of a single-precision matrix-vector
// product: a value equal to the threshold in single precision stays, and the
// sums run in ascending node position whatever the frontier's order.
TEST(SpreadKernelTest, SinglePrecisionCutAndPositionOrderSums) {
  FakeGraph g;
  for (const char* id : {"A", "B", "C", "T"}) g.add(id);
  g.connect("A", "T", 0.5);
  g.connect("B", "T", 0.5);
  g.connect("C", "T", 0.5);
  auto k = SpreadKernel::build(g, 0.3, 0.7, true);
  ASSERT_TRUE(k);
  const float w = static_cast<float>(k->weight("A", "T"));
  // This double is larger than the weight but rounds to the same float. A comparison in double
  // precision would drop the value, one in single precision keeps it.
  const double just_above = std::nextafter(static_cast<double>(w), 1.0);
  ASSERT_EQ(static_cast<float>(just_above), w);
  EXPECT_EQ(k->spread(frontier({{"A", 1.0}}), just_above).size(), 1u);

  // Near 0.15 adjacent floats lie about 1.49e-8 apart, and each tiny term is about 0.15 * 6e-8 =
  // 9e-9. Added one by one to 0.15, each rounds up a full step, two in all. Summed first to
  // 1.8e-8, they move the result by one step only.
  const double tiny = 6e-8;
  const float wa = static_cast<float>(k->weight("A", "T")), wb = static_cast<float>(k->weight("B", "T")),
              wc = static_cast<float>(k->weight("C", "T"));
  float ascending = 0.0f;
  ascending += wa * 1.0f;
  ascending += wb * static_cast<float>(tiny);
  ascending += wc * static_cast<float>(tiny);
  float descending = 0.0f;
  descending += wc * static_cast<float>(tiny);
  descending += wb * static_cast<float>(tiny);
  descending += wa * 1.0f;
  ASSERT_NE(ascending, descending);  // the order is visible at this scale
  // The frontier is listed in reverse, so a kernel that summed in frontier order would produce the
  // descending value.
  const auto out = k->spread(frontier({{"C", tiny}, {"B", tiny}, {"A", 1.0}}), 0.1);
  ASSERT_TRUE(out.contains("T"));
  EXPECT_EQ(static_cast<float>(out.at("T")), ascending);
}

TEST(SpreadKernelTest, OppositeEdgesSummedSelfLoopAndDegreeNorm) {
  FakeGraph g;
  g.add("A");
  g.add("B");
  g.add("C");
  // The two opposite edges fall on the same pair and add up to 0.15 + 0.15 = 0.3. The self-loop
  // reaches 0.3 as well, because both of its directions land on one cell. That leaves three
  // entries: A-B, B-A and C-C.
  g.connect("A", "B", 0.5);
  g.connect("B", "A", 0.5);
  g.connect("C", "C", 0.5);
  auto k = SpreadKernel::build(g, 0.3, 0.7, true);
  ASSERT_TRUE(k);
  EXPECT_FLOAT_EQ(k->weight("A", "B"), 0.3f);
  EXPECT_FLOAT_EQ(k->weight("C", "C"), 0.3f);
  EXPECT_EQ(k->nnz(), 3u);

  FakeGraph star;
  star.add("A");
  star.add("B");
  star.add("C");
  star.connect("A", "B", 0.5);
  star.connect("A", "C", 0.5);
  // A has degree 2 and B degree 1, so the weight becomes 0.15 / sqrt(2 * 1), about 0.106.
  auto kn = SpreadKernel::build(star, 0.3, 0.7, true, true, 1.0);
  ASSERT_TRUE(kn);
  EXPECT_NEAR(kn->weight("A", "B"), 0.15 / std::sqrt(2.0), 1e-6);
  RetrievalContext ctx;  // degree normalisation on, exponent 1.0
  // The normalisation is baked into the stored weights, so a kernel fits a context only if both
  // use the same setting. A different exponent is enough to rule it out, and so is a plain kernel
  // with a context that normalises.
  EXPECT_TRUE(kn->matches_degree_normalization(ctx));
  ctx.degree_norm_exponent = 0.5;
  EXPECT_FALSE(kn->matches_degree_normalization(ctx));
  auto plain = SpreadKernel::build(star, 0.3, 0.7, true);
  EXPECT_FALSE(plain->matches_degree_normalization(RetrievalContext()));
  ctx.degree_normalization = false;
  EXPECT_TRUE(plain->matches_degree_normalization(ctx));
}

TEST(SpreadKernelTest, EmptyGraphsAndCrossCluster) {
  FakeGraph empty;
  EXPECT_EQ(SpreadKernel::build(empty, 0.3, 0.7, true), nullptr);
  FakeGraph lonely;
  // The only edge leads to a node the graph does not hold, which leaves no weight to store. The
  // result is then null, as for an empty graph, so callers have to test the pointer.
  lonely.add("A");
  lonely.connect("A", "missing", 0.5);
  EXPECT_EQ(SpreadKernel::build(lonely, 0.3, 0.7, true), nullptr);
  FakeGraph g;
  g.add("A");
  g.add("B");
  // The fourth build argument decides whether the third is applied to cross-cluster edges: 0.5 *
  // 0.3 * 0.5 = 0.075 with it and 0.15 without.
  g.connect("A", "B", 0.5)->cross_cluster = true;
  EXPECT_FLOAT_EQ(SpreadKernel::build(g, 0.3, 0.5, true)->weight("A", "B"), 0.075f);
  EXPECT_FLOAT_EQ(SpreadKernel::build(g, 0.3, 0.5, false)->weight("A", "B"), 0.15f);
}

TEST(ClusterDistanceTest, Table) {
  FakeGraph g;
  g.add_cluster("G");
  g.add_cluster("P1", "G");
  g.add_cluster("P2", "G");
  g.add_cluster("A", "P1");
  g.add_cluster("B", "P1");
  g.add_cluster("C", "P2");
  g.add_cluster("T1");
  g.add_cluster("T2");
  struct Case {
    std::optional<std::string> a, b;
    int max_depth;
    int expected;
  };
  // An absent or empty id, or a pair without a common ancestor, gives max_depth. Identical ids
  // give 0 even when the graph does not know them. A and C meet two levels up at G, so they are 2
  // + 2 = 4 apart, but a limit of 1 does not reach G and yields 1.
  const std::vector<Case> cases = {
      {std::nullopt, "A", 5, 5}, {"", "A", 5, 5},     {"X", "X", 5, 0},   {"P1", "A", 5, 1},
      {"A", "P1", 5, 1},         {"A", "B", 5, 2},    {"G", "A", 5, 2},   {"A", "C", 5, 4},
      {"T1", "T2", 5, 5},        {"U1", "U2", 5, 5},  {"A", "C", 1, 1},   {"A", "B", 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cluster_hierarchical_distance(g, c.a, c.b, c.max_depth), c.expected)
        << c.a.value_or("-") << " " << c.b.value_or("-") << " " << c.max_depth;
  // A deep pair whose common ancestor lies five levels above each scores 10.
  FakeGraph deep;
  deep.add_cluster("R");
  // Both chains start at R and grow by one level per pass, each new cluster becoming the parent of
  // the next. After the loop pa and pb name the two deepest clusters.
  std::string pa = "R", pb = "R";
  for (int i = 0; i < 5; ++i) {
    deep.add_cluster(nid("a", i), pa);
    deep.add_cluster(nid("b", i), pb);
    pa = nid("a", i);
    pb = nid("b", i);
  }
  EXPECT_EQ(cluster_hierarchical_distance(deep, pa, pb), 10);
}

TEST(ShapeKeyTest, StableAndSensitive) {
  RetrievalContext a, b;
  const std::string k = context_shape_key(a);
  ASSERT_EQ(k.size(), 16u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(context_shape_key(b), k);
  // Every field counts, also ones a recall may not consult.
  for (const auto& change : {nlohmann::ordered_json{{"retrievable_only", false}},
                             nlohmann::ordered_json{{"coverage_lexical_weight", 2.0}},
                             nlohmann::ordered_json{{"causal_intent", "upstream"}}})
    EXPECT_NE(context_shape_key(a.replace(change)), k) << change.dump();
  // Set and map fill order do not matter.
  auto x = RetrievalContext::from_dict({{"domain_scope_node_ids", {"n2", "n1"}}, {"edge_type_weights", {{"b", 1.0}, {"a", 2.0}}}});
  auto y = RetrievalContext::from_dict({{"domain_scope_node_ids", {"n1", "n2"}}, {"edge_type_weights", {{"a", 2.0}, {"b", 1.0}}}});
  EXPECT_EQ(context_shape_key(x), context_shape_key(y));
  // Object keys are sorted, but arrays keep their order because there the order can carry meaning.
  EXPECT_EQ(canonical(nlohmann::ordered_json{{"b", 1}, {"a", {3, 2}}}).dump(), R"({"a":[3,2],"b":1})");
}

// NaN, both infinities, an absent value and a finite one each give their own
// key, in a field of their own and inside a map field; a context of finite
// numbers keeps the key it always had.
TEST(ShapeKeyTest, NonFiniteNumbersAbsentAndFiniteDiffer) {
  // The JSON library writes NaN and infinities as null, so a key taken from its plain output would
  // confuse them with one another and with an absent value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, std::optional<double>>> values = {
      {"NaN", nan}, {"+inf", inf}, {"-inf", -inf}, {"absent", std::nullopt}, {"finite", 0.25}};
  for (const char* field : {"consensus_floor", "consensus_blend_alpha", "decay_factor", "edge_type_weights"}) {
    std::map<std::string, std::string> seen;  // key -> value name
    for (const auto& [name, value] : values) {
      nlohmann::ordered_json change;
      const bool map_field = std::string(field) == "edge_type_weights";
      if (map_field) {
        // For the map field, absent means an empty object, whereas the optional fields express it
        // as null.
        change[field] = nlohmann::ordered_json::object();
        if (value) change[field]["semantic"] = *value;
      } else if (value) {
        change[field] = *value;
      } else if (std::string(field) == "decay_factor") {
        continue;  // a number the context always holds
      } else {
        change[field] = nullptr;
      }
      const std::string key = context_shape_key(RetrievalContext{}.replace(change));
      ASSERT_EQ(key.size(), 16u) << field << " " << name;
      // The emplace fails if an earlier value produced the same key, and the stored name then
      // tells which two values collided.
      const auto [it, fresh] = seen.emplace(key, name);
      EXPECT_TRUE(fresh) << field << ": " << name << " gives the key of " << it->second;
    }
  }
  // The keys the same contexts have always had.
  EXPECT_EQ(context_shape_key(RetrievalContext{}), "afee9c4224815c41");
  // These literals pin the key format. Changing a default, adding a field that enters the key, or
  // altering how numbers are written changes the keys and fails here.
  EXPECT_EQ(context_shape_key(RetrievalContext{}.replace(
                {{"consensus_floor", 0.3}, {"decay_factor", 0.85}, {"edge_type_weights", {{"semantic", 1.5}}}})),
            "614eee1454f80ce9");
  // The literals stand where the numbers are, nowhere else.
  EXPECT_NE(shape_key_of({{"a", nan}}), shape_key_of({{"a", "NaN"}}));
  EXPECT_NE(shape_key_of({{"a", {inf}}}), shape_key_of({{"a", {-inf}}}));
}

}  // namespace
}  // namespace orvel::retrieval
