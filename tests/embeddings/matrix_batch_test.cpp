// Batch cosine matrix of free embeddings, whole and block by block.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/embeddings/similarity.hpp"

namespace orvel::embeddings {
namespace {

using Rows = std::vector<std::vector<float>>;

// A failed ASSERT leaves only this helper, not the calling test, but it does stop the loop from
// indexing a matrix of the wrong size. `want` has to be square, as its row count also bounds the
// columns.
void expect_matrix(const SimilarityMatrix& got, const Rows& want) {
  ASSERT_EQ(got.rows, want.size());
  ASSERT_EQ(got.cols, want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got(i, j), want[i][j], 1e-6) << i << "," << j;
}

TEST(MatrixBatch, KnownMatrices) {
  struct Case {
    Rows input;
    Rows want;
  };
  // {3, 4} and {6, 8} point the same way: (18 + 32) / (5 * 10) = 1. A zero row has no direction
  // and scores 0 against every row, itself included, so its diagonal entry is 0 and not 1.
  const std::vector<Case> cases{
      {{{3, 4}, {6, 8}, {0, 0}}, {{1, 1, 0}, {1, 1, 0}, {0, 0, 0}}},
      {{{1, 0}, {0, 1}, {-1, 0}}, {{1, 0, -1}, {0, 1, 0}, {-1, 0, 1}}},
      {{{2, 2, 1}}, {{1}}},
      {{{0, 0, 0}}, {{0}}},
  };
  for (const Case& c : cases) {
    expect_matrix(batch_pairwise_similarity(c.input), c.want);
    // The blocks stacked give the same matrix.
    SimilarityMatrix stacked;
    // Appending values does not set the shape, so it is given by hand. Each block spans all
    // columns, so its rows can be laid end to end; three input rows come as blocks of 2 and 1.
    stacked.rows = stacked.cols = c.input.size();
    for (const auto& block : batch_pairwise_similarity_blocked(c.input, 2)) {
      stacked.values.insert(stacked.values.end(), block.rows.values.begin(), block.rows.values.end());
    }
    expect_matrix(stacked, c.want);
  }
}

TEST(MatrixBatch, EmptyInput) {
  EXPECT_TRUE(batch_pairwise_similarity({}).empty());
  auto blocks = batch_pairwise_similarity_blocked({});
  EXPECT_FALSE(blocks.next().has_value());
  // The empty input ends before the block size is looked at.
  EXPECT_FALSE(batch_pairwise_similarity_blocked({}, 0).next().has_value());
}

TEST(MatrixBatch, UnequalLengthsFail) {
  const Rows bad{{1, 2}, {1, 2, 3}};
  EXPECT_THROW(batch_pairwise_similarity(bad), base::ValueError);
  // The blocked variant fails only when the first block is asked for.
  auto blocks = batch_pairwise_similarity_blocked(bad);
  // The error ends the sequence: a second call yields nothing and does not throw again.
  EXPECT_THROW(blocks.next(), base::ValueError);
  EXPECT_FALSE(blocks.next().has_value());
}

TEST(MatrixBatch, BlockSizes) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  // 1100 rows are two default blocks of 512 and a rest of 76, so a short last block is covered
  // too.
  Rows input(1100, std::vector<float>(8));
  for (auto& row : input)
    for (float& x : row) x = g(rng);
  const SimilarityMatrix full = batch_pairwise_similarity(input);

  std::vector<std::pair<std::size_t, std::size_t>> shape;
  for (const auto& block : batch_pairwise_similarity_blocked(input)) {
    shape.emplace_back(block.start, block.rows.rows);
    ASSERT_EQ(block.rows.cols, 1100u);
    // Every row is compared, but only at 30 sampled columns (0, 37, ... 1073). Row r of a block is
    // row start + r of the full matrix.
    for (std::size_t r = 0; r < block.rows.rows; ++r)
      for (std::size_t c = 0; c < 1100; c += 37)
        ASSERT_NEAR(block.rows(r, c), full(block.start + r, c), 1e-6);
  }
  EXPECT_EQ(shape, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 512}, {512, 512}, {1024, 76}}));

  auto singles = batch_pairwise_similarity_blocked(Rows(input.begin(), input.begin() + 5), 1);
  for (std::size_t k = 0; k < 5; ++k) {
    auto block = singles.next();
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->start, k);
    EXPECT_EQ(block->rows.rows, 1u);
    EXPECT_EQ(block->rows.cols, 5u);
  }
  EXPECT_FALSE(singles.next().has_value());

  // With rows present, a block size of 0 is an error on the first request, while a negative size
  // ends the sequence at once without one.
  auto zero = batch_pairwise_similarity_blocked(input, 0);
  EXPECT_THROW(zero.next(), base::ValueError);
  EXPECT_FALSE(batch_pairwise_similarity_blocked(input, -3).next().has_value());
}

}  // namespace
}  // namespace orvel::embeddings
