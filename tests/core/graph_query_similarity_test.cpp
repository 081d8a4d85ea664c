// Similarity searches of the memory graph over the embeddings nodes carry.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "graph_test_support.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/graph_services.hpp"
#include "support/log_capture.hpp"

namespace orvel::core {
namespace {

using orvel::testing::make_node;

// The id in the text keeps contents distinct, so vectors may be equal or parallel without the
// nodes looking like duplicates.
std::shared_ptr<MemoryNode> embedded(const std::string& id, std::vector<float> v,
                                     NodeState state = NodeState::ACTIVE) {
  auto n = make_node(id, "memory text of node " + id, state);
  n->content_embedding = std::move(v);
  return n;
}

// The score is (1 + cosine) / 2, which maps -1..1 to 0..1: "same" has cosine 1 and scores 1.0,
// "opposite" has -1 and scores 0.0. Length does not matter, so {0, 2} ties with {0, 1} at 0.5, and
// the zero vector counts as cosine 0 and joins them.
TEST(SimilaritySearch, ScoresAreShiftedCosineBestFirstTiesInScanOrder) {
  MemoryGraph graph;
  graph.add_node(embedded("same", {1, 0}));
  graph.add_node(embedded("tie1", {0, 1}));
  graph.add_node(embedded("opposite", {-1, 0}));
  graph.add_node(embedded("tie2", {0, 2}));
  graph.add_node(embedded("zero", {0, 0}));
  auto hits = graph.search_by_similarity({1, 0}, 10);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].node->id, "same");
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
  EXPECT_DOUBLE_EQ(hits[1].score, 0.5);
  EXPECT_DOUBLE_EQ(hits[2].score, 0.5);
  EXPECT_DOUBLE_EQ(hits[3].score, 0.5);
  EXPECT_EQ(hits.back().node->id, "opposite");
  EXPECT_DOUBLE_EQ(hits.back().score, 0.0);
  // Equal scores keep scan order: the same order on every call.
  std::vector<std::string> order;
  // The tied ids are read from the first result and not written out, because the test promises a
  // stable order without fixing which order that is.
  for (std::size_t i = 1; i < 4; ++i) order.push_back(hits[i].node->id);
  auto again = graph.search_by_similarity({1, 0}, 10);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(again[i].node->id, order[i - 1]);

  // A limit of zero means no hits, not an unlimited search.
  EXPECT_TRUE(graph.search_by_similarity({1, 0}, 0).empty());
  EXPECT_EQ(graph.search_by_similarity({1, 0}, 2).size(), 2u);
}

TEST(SimilaritySearch, ThresholdIsInclusive) {
  MemoryGraph graph;
  // cos = 0.5 -> score 0.75 exactly.
  graph.add_node(embedded("x", {0.5f, 0.866025403784f}));
  graph.add_node(embedded("y", {0, 1}));
  // The threshold applies to the shifted score, not to the cosine. "y" has cosine 0 and scores
  // 0.5, so it falls short, while "x" sits on the limit and is kept.
  auto hits = graph.search_by_similarity({1, 0}, 10, 0.75);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node->id, "x");
  // The components are rounded to float, so the score is compared with a small tolerance.
  EXPECT_NEAR(hits[0].score, 0.75, 1e-7);
  EXPECT_TRUE(graph.search_by_similarity({1, 0}, 10, 0.76).empty());
}

TEST(SimilaritySearch, PendingNodeOnlyWithoutRetrievableFilter) {
  MemoryGraph graph;
  graph.add_node(embedded("p", {1, 0}, NodeState::PENDING));
  EXPECT_TRUE(graph.search_by_similarity({1, 0}).empty());
  // The limit and threshold are spelled out only to reach the fourth argument, which lets nodes
  // that are not retrievable take part.
  EXPECT_EQ(graph.search_by_similarity({1, 0}, 10, 0.0, false).size(), 1u);
}

// One vector of the wrong length must not fail the whole search: it is logged and passed over, and
// the matching node is still returned.
TEST(SimilaritySearch, WrongDimensionIsSkippedWithAWarning) {
  orvel::testing::LogCapture logs;
  MemoryGraph graph;
  graph.add_node(embedded("good", std::vector<float>(384, 0.1f)));
  graph.add_node(embedded("bad", {1, 2, 3}));
  auto hits = graph.search_by_similarity(std::vector<float>(384, 0.1f));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node->id, "good");
  EXPECT_TRUE(logs.contains("Embedding dimensions don't match: 384 vs 3"));
}

// "near" has cosine 1 / sqrt(1.01), about 0.995, and scores about 0.998; "far" scores 0.5. "plain"
// has no vector to compare and never shows up as a hit.
TEST(SimilaritySearch, FindSimilarToNode) {
  MemoryGraph graph;
  graph.add_node(embedded("anchor", {1, 0}));
  graph.add_node(embedded("near", {1, 0.1f}));
  graph.add_node(embedded("far", {0, 1}));
  graph.add_node(make_node("plain", "a node without any embedding"));
  // The anchor would be its own best match. Leaving it out must not use up one of the two places,
  // so both other nodes are expected.
  auto hits = graph.find_similar_to_node("anchor", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].node->id, "near");
  EXPECT_EQ(hits[1].node->id, "far");
  auto with_self = graph.find_similar_to_node("anchor", 1, 0.0, /*exclude_self=*/false);
  ASSERT_EQ(with_self.size(), 1u);
  EXPECT_EQ(with_self[0].node->id, "anchor");
  EXPECT_DOUBLE_EQ(with_self[0].score, 1.0);
  try {
    // The two failures have different types: a node without an embedding gives a ValueError, an
    // unknown id a KeyError.
    graph.find_similar_to_node("plain");
    FAIL() << "no error";
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Node plain has no embedding");
  }
  EXPECT_THROW(graph.find_similar_to_node("missing"), orvel::base::KeyError);
}

}  // namespace
}  // namespace orvel::core

namespace orvel::core {
namespace {

// The batched cosine gives every vector exactly what the single one gives it,
// for any count (the four-at-a-time passes and the rest), zero vectors
// included; values that are not whole vectors of the query's length are refused.
TEST(CosineSimilarities, EqualTheSingleCosineBitForBit) {
  // A fixed seed repeats the same vectors on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  const auto random_vector = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = value(rng);
    return v;
  };
  const std::vector<float> query = random_vector(384);
  // The counts cover no vector, fewer than four, exactly four, and one left over after one or two
  // groups of four.
  for (std::size_t count : {0u, 1u, 3u, 4u, 5u, 9u}) {
    std::vector<std::vector<float>> vectors;
    // The third vector is all zeros, so it falls into the leftover part when the count is 3 and
    // into the first group of four for 4, 5 and 9.
    for (std::size_t k = 0; k < count; ++k)
      vectors.push_back(k == 2 ? std::vector<float>(384, 0.0f) : random_vector(384));
    std::vector<float> flat;
    for (const auto& v : vectors) flat.insert(flat.end(), v.begin(), v.end());
    // -9 lies outside the range of a cosine, so a slot that the batch never wrote stands out.
    std::vector<double> out(count, -9.0);
    cosine_similarities(query, flat, out);
    for (std::size_t k = 0; k < count; ++k)
      EXPECT_EQ(out[k], cosine_similarity(query, vectors[k])) << count << " " << k;
  }
  // Here the query itself is zero. Six values make two vectors of length three, and both must give
  // 0 and not the NaN of a division by zero.
  std::vector<double> zero(2, -9.0);
  cosine_similarities(std::vector<float>(3, 0.0f), random_vector(6), zero);
  EXPECT_EQ(zero, (std::vector<double>{0.0, 0.0}));
  std::vector<double> one(1);
  // 383 values cannot hold one whole vector of length 384, so the call throws instead of reading
  // past the end or ignoring the remainder.
  EXPECT_THROW(cosine_similarities(query, random_vector(383), one), base::ValueError);
}

}  // namespace
}  // namespace orvel::core
