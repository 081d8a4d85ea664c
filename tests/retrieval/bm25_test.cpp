// BM25 scoring, the pruned exact top-k and the exact summation it relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "orvel/retrieval/fsum.hpp"
#include "orvel/retrieval/lexical_index.hpp"
#include "support/num_id.hpp"

namespace orvel::retrieval {
namespace {

using orvel::testing::num_id;

using Tokens = std::vector<std::string>;

// One document and one holder give an idf of ln(1 + 0.5 / 1.5) = ln(4 / 3), about 0.28768; the
// document has the average length, so length leaves its score unchanged.
TEST(Bm25, OneDocumentWorkedValues) {
  LexicalIndex idx;
  idx.add("x", {"cat"});
  auto plan = idx.plan("cat");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NEAR(plan[0].idf, std::log(4.0 / 3.0), 1e-15);
  // The ceiling is the score at the term's highest count in a document of length zero, a bound no
  // real document passes: 0.28768 * 2.5 / (1 + 1.5 * 0.25) = 0.52306.
  EXPECT_NEAR(plan[0].ceiling, 0.52306, 1e-5);
  auto scores = idx.scores("cat");
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(scores[0].second, plan[0].idf);  // denominator 2.5 cancels k1 + 1
}

class Bm25Worked : public ::testing::Test {
 protected:
  // The empty s2 still counts: N is 3 and the average length 5 / 3, so the worked values below
  // change if it is dropped. Slots follow the order of adding, which the tests use as indices.
  void SetUp() override {
    idx.add("s0", {"cat", "sat", "cat"});
    idx.add("s1", {"dog", "sat"});
    idx.add("s2", {});
  }
  LexicalIndex idx;
};

TEST_F(Bm25Worked, PlanOrderIdfAndCeilings) {
  auto plan = idx.plan("sat dog cat cat");
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].term, "cat");
  EXPECT_EQ(plan[1].term, "dog");
  EXPECT_EQ(plan[2].term, "sat");
  EXPECT_NEAR(plan[0].idf, 0.98083, 1e-5);
  EXPECT_NEAR(plan[2].idf, 0.47000, 1e-5);
  EXPECT_NEAR(plan[0].ceiling, 2.06490, 1e-5);
  EXPECT_NEAR(plan[1].ceiling, 1.78333, 1e-5);
  EXPECT_NEAR(plan[2].ceiling, 0.85455, 1e-5);
}

TEST_F(Bm25Worked, ScoresAndCaseInsensitivity) {
  auto s = idx.scores("sat dog cat cat");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].first, 0);
  // s0 is 1.8 times the average length, so its length term is 1.5 * (0.25 + 0.75 * 1.8) = 2.4: cat
  // adds 0.98083 * 5 / 4.4 and sat 0.47 * 2.5 / 3.4.
  EXPECT_NEAR(s[0].second, 1.46017, 1e-5);
  EXPECT_EQ(s[1].first, 1);
  EXPECT_NEAR(s[1].second, 1.33104, 1e-5);
  EXPECT_EQ(idx.scores("Cat CAT cat"), idx.scores("cat"));
  // Unknown terms add nothing; a query of nothing known gives nothing.
  EXPECT_EQ(idx.scores("cat zebra"), idx.scores("cat"));
  EXPECT_TRUE(idx.scores("zebra !!!").empty());
  // With no known term there is no array at all, as distinct from an array of zeros.
  EXPECT_FALSE(idx.score_array("zebra"));
  EXPECT_TRUE(idx.top_ids("zebra", 5).empty());
}

TEST_F(Bm25Worked, RemovedDocumentLeavesTheStatistics) {
  idx.remove("s0");
  auto acc = idx.score_array("sat");
  ASSERT_TRUE(acc);
  // The array is indexed by slot, so the vacated slot 0 is still there and must read as zero.
  EXPECT_EQ((*acc)[0], 0.0);
  // N = 2, avgdl = 1: sat is in one of two documents.
  const double idf = std::log(1.0 + 1.5 / 1.5);
  EXPECT_NEAR((*acc)[1], idf * 2.5 / (1.0 + 1.5 * (0.25 + 0.75 * 2.0)), 1e-15);
}

// Each term occurs once in one document, so idf and ceiling are equal and only the term's spelling
// can settle the order, whatever the query's.
TEST(Bm25, EqualCeilingsArePlannedInTermOrder) {
  LexicalIndex idx;
  idx.add("a", {"zeta"});
  idx.add("b", {"alpha"});
  idx.add("c", {"other"});
  auto plan = idx.plan("zeta alpha");
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].term, "alpha");
  EXPECT_EQ(plan[1].term, "zeta");
}

// The 1 inside the logarithm keeps the idf positive: ln(1 + 0.5 / 5.5) is about 0.087, where
// ln(0.5 / 5.5) would be negative.
TEST(Bm25, TermInEveryDocumentStillScores) {
  LexicalIndex idx;
  for (int i = 0; i < 5; ++i) idx.add(num_id("d", i), {"the", num_id("w", i)});
  auto s = idx.scores("the");
  ASSERT_EQ(s.size(), 5u);
  for (const auto& [slot, score] : s) EXPECT_GT(score, 0.0);
}

// The dense ranking: every positive slot by score descending, slot ascending.
std::vector<std::string> dense_top(const LexicalIndex& idx, const std::string& q, std::size_t k) {
  auto s = idx.scores(q);
  // The sort must be stable: equal scores keep the slot order in which scores() lists them, and
  // that is the tie rule top_ids is held to.
  std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size() && i < k; ++i) out.emplace_back(*idx.id_at(s[i].first));
  return out;
}

// A Zipfian corpus: a few very common words, a long tail of rare ones, plus
// duplicated documents so that ties at the cut are real.
LexicalIndex zipf_corpus(int docs, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const int vocab = 2000;
  std::vector<double> weights(vocab);
  for (int i = 0; i < vocab; ++i) weights[static_cast<std::size_t>(i)] = 1.0 / (i + 1.0);
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(0, 40);
  LexicalIndex idx;
  std::vector<LexicalDocument> batch;
  for (int d = 0; d < docs; ++d) {
    Tokens toks;
    // Documents 5, 22, 39 and so on repeat the tokens of the one just before them.
    if (d % 17 == 5 && !batch.empty()) {
      toks = batch.back().tokens;  // an exact duplicate: equal scores
    } else {
      const int n = len(rng);
      for (int i = 0; i < n; ++i) toks.push_back(num_id("w", word(rng)));
    }
    batch.push_back({num_id("doc", d), toks, 0});
  }
  idx.add_many(std::move(batch));
  // Churn so that slots are reused out of order.
  std::vector<std::string> gone;
  // For 6000 documents this removes 546 and the next loop adds only 272, so the index ends with
  // fewer documents than it once held.
  for (int d = 0; d < docs; d += 11) gone.push_back(num_id("doc", d));
  idx.remove_many(gone);
  for (int d = 0; d < docs / 22; ++d) idx.add(num_id("late", d), {"w0", "w1", num_id("w", d + 3)});
  return idx;
}

TEST(LexicalTopK, EqualsTheDenseRankingOnAZipfianCorpus) {
  const LexicalIndex idx = zipf_corpus(6000, 7);
  const std::vector<std::string> queries = {
      "w0", "w0 w1", "w0 w1 w2 w3", "w5 w1500", "w1999 w0", "w17 w4 w0 w0 w9", "w100 w200 w300 w0 w1", "w2 w3",
  };
  for (std::size_t k : {std::size_t{1}, std::size_t{20}, std::size_t{500}}) {
    for (const auto& q : queries) {
      EXPECT_EQ(idx.top_ids(q, static_cast<std::int64_t>(k)), dense_top(idx, q, k)) << q << " k=" << k;
    }
  }
}

TEST(LexicalTopK, RandomQueriesMatchDense) {
  const LexicalIndex idx = zipf_corpus(3000, 11);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pick(0, 60);
  std::uniform_int_distribution<int> nterms(1, 6);
  for (int trial = 0; trial < 200; ++trial) {
    std::string q;
    const int n = nterms(rng);
    // The product of two draws favours low, common words while reaching up to w1200; the leading
    // space separates the terms, and a term may repeat.
    for (int i = 0; i < n; ++i) q += num_id(" w", pick(rng) * pick(rng) / 3);
    const std::size_t k = 1 + static_cast<std::size_t>(trial % 40);
    ASSERT_EQ(idx.top_ids(q, static_cast<std::int64_t>(k)), dense_top(idx, q, k)) << q << " k=" << k;
  }
}

TEST(LexicalTopK, EdgeCases) {
  LexicalIndex empty;
  EXPECT_TRUE(empty.top_ids("anything", 5).empty());
  LexicalIndex idx;
  idx.add("a", {"x", "y"});
  idx.add("b", {"x"});
  idx.add("c", {"z"});
  EXPECT_TRUE(idx.top_ids("x", 0).empty());
  EXPECT_TRUE(idx.top_ids("x", -3).empty());
  EXPECT_TRUE(idx.top_ids("", 3).empty());
  // Fewer matches than k: every match comes back, best first.
  EXPECT_EQ(idx.top_ids("x y", 10), (std::vector<std::string>{"a", "b"}));
  // A huge k means every match (8 * k must not wrap into the pre-selection).
  LexicalIndex many;
  std::vector<std::string> best_first;
  for (int i = 12; i >= 1; --i) {
    // Document i is i copies of x, and a higher count outweighs the greater length, so the longest
    // ranks first. Twelve matches are needed: a pre-selection of 8 would lose some.
    many.add(num_id("d", i), Tokens(static_cast<std::size_t>(i), "x"));
    best_first.push_back(num_id("d", i));
  }
  // In 64-bit unsigned arithmetic 8 * (2^61 + 1) wraps to 8, and 8 * 2^61 and 8 * 2^62 wrap to 0.
  for (std::int64_t huge : {(std::int64_t{1} << 61) + 1, std::int64_t{1} << 61, std::int64_t{1} << 62, INT64_MAX}) {
    EXPECT_EQ(idx.top_ids("x y", huge), (std::vector<std::string>{"a", "b"})) << huge;
    EXPECT_EQ(many.top_ids("x", huge), best_first) << huge;
  }
  // Ties at the cut go to the lower slot.
  LexicalIndex tie;
  tie.add("first", {"t"});
  tie.add("second", {"t"});
  tie.add("third", {"t"});
  EXPECT_EQ(tie.top_ids("t", 2), (std::vector<std::string>{"first", "second"}));
}

TEST(Fsum, IsCorrectlyRounded) {
  EXPECT_EQ(fsum(std::vector<double>{}), 0.0);
  // Adding from left to right would give 0.6000000000000001 here, and 1e-100 in the next case,
  // where the 1.0 is lost beside 1e100.
  EXPECT_EQ(fsum(std::vector<double>{0.1, 0.2, 0.3}), 0.6);
  EXPECT_EQ(fsum(std::vector<double>{1e100, 1.0, -1e100, 1e-100}), 1.0);
  // Each 1e-16 alone is under half the spacing above 1.0 and would vanish; together they pass the
  // half and round up.
  EXPECT_EQ(fsum(std::vector<double>{1.0, 1e-16, 1e-16}), 1.0000000000000002);
  std::vector<double> tenths(10, 0.1);
  EXPECT_EQ(fsum(tenths), 1.0);
  // Half-way case: the tail decides the rounding direction.
  EXPECT_EQ(fsum(std::vector<double>{1.0, std::ldexp(1.0, -53), std::ldexp(1.0, -106)}),
            1.0 + std::ldexp(1.0, -52));
}

}  // namespace
}  // namespace orvel::retrieval
