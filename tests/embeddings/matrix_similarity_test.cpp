// Exact similarity over EmbeddingMatrix: ranking and top-k cuts, the filter
// paths (full cover, dense prefix, sparse gather) against per-row scores,
// pairwise blocks and two-row similarity.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/embeddings/embedding_matrix.hpp"
#include "embeddings/vectors.hpp"

namespace orvel::embeddings {
namespace {

using testing::id;

using testing::random_vec;
using testing::unit;

// Scores each stored row on its own (the reference for every path).
std::map<std::string, double> per_row(const EmbeddingMatrix& m, const std::vector<float>& q) {
  // Sums in double over the stored, already normalised rows, so with a unit query each value is
  // the cosine. The query must not be longer than a row.
  std::map<std::string, double> out;
  for (const auto& node_id : m.get_node_ids()) {
    const auto row = *m.get_vector(node_id);
    double dot = 0;
    for (std::size_t j = 0; j < q.size(); ++j) dot += double(row[j]) * q[j];
    out[node_id] = dot;
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty matrix and the
// generator at seed 42, whatever ran before.
class MatrixSimilarity : public ::testing::Test {
 protected:
  // In an empty matrix id(i) lands in row i, which the path tests count on. The query is drawn
  // after the rows, so another n or dim also changes q.
  void fill(int n, std::size_t dim = 16) {
    for (int i = 0; i < n; ++i) m.add(id(i), random_vec(rng, dim));
    q = unit(random_vec(rng, dim));
  }
  // The ranking holds the given ids, best first, each with its per-row score.
  void expect_consistent(const Ranking& r, const std::map<std::string, double>& ref) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      // Stops before `ref.at`, which would throw for an id that has no reference score.
      ASSERT_TRUE(ref.count(r[i].first)) << r[i].first;
      EXPECT_NEAR(r[i].second, ref.at(r[i].first), 1e-5) << r[i].first;
      if (i > 0) {
        EXPECT_GE(r[i - 1].second, r[i].second);
      }
    }
  }
  // The ranking is exactly the best `k` members of `ids` (k <= 0: all).
  void expect_top(const Ranking& r, const std::vector<std::string>& ids, int k) {
    const auto ref = per_row(m, q);
    std::vector<std::pair<double, std::string>> want;
    // Ids without a live row are dropped, so a caller may pass removed or unknown ones.
    for (const auto& i : ids)
      if (ref.count(i)) want.emplace_back(ref.at(i), i);
    // Sorting through reverse iterators puts the highest score first.
    std::sort(want.rbegin(), want.rend());
    if (k > 0 && static_cast<std::size_t>(k) < want.size()) want.resize(static_cast<std::size_t>(k));
    ASSERT_EQ(r.size(), want.size());
    // Only scores are compared by position, since rows with nearly equal scores may swap places
    // between float and double sums. expect_consistent then ties each returned id to its own
    // score.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r[i].second, want[i].first, 1e-5) << i;
    expect_consistent(r, ref);
  }
  std::vector<std::string> live_ids() const {
    auto s = m.get_node_ids();
    return {s.begin(), s.end()};
  }

  std::mt19937 rng{42};
  EmbeddingMatrix m;
  std::vector<float> q;
};

TEST_F(MatrixSimilarity, EmptyMatrixYieldsNothing) {
  const std::vector<float> any(3, 1.0f);
  const NodeIdSet filter{"a"};
  EXPECT_TRUE(m.similarity_to_vector(any).empty());
  EXPECT_TRUE(m.similarity_to_vector(any, &filter, 5).empty());
  EXPECT_TRUE(m.pairwise_similarity({"a"}).ids.empty());
  EXPECT_FALSE(m.similarity_between("a", "a").has_value());
  m.add("a", std::vector<float>{1, 0, 0});
  m.remove("a");  // a block without live rows
  // The dimension is 3 by now, yet a query of length 7 does not throw: without live rows the
  // result is empty before the length matters.
  EXPECT_TRUE(m.similarity_to_vector(std::vector<float>(7, 1.0f)).empty());
  EXPECT_TRUE(m.pairwise_similarity({"a"}).similarities.empty());
  EXPECT_FALSE(m.similarity_between("a", "a").has_value());
}

TEST_F(MatrixSimilarity, TopKCuts) {
  fill(10);
  // 0 and -1 mean no cut, and 10 and 25 are not below the row count, so all four return the ten
  // rows.
  for (int k : {0, -1, 10, 25}) {
    SCOPED_TRACE(k);
    const auto r = m.similarity_to_vector(q, nullptr, k);
    EXPECT_EQ(r.size(), 10u);
    expect_top(r, live_ids(), 0);
  }
  const auto r3 = m.similarity_to_vector(q, nullptr, 3);
  expect_top(r3, live_ids(), 3);
  // The path is read through a static member, not per matrix, so it has to be checked before
  // another scan runs.
  EXPECT_EQ(EmbeddingMatrix::last_scan_path(), ScanPath::Full);
}

TEST_F(MatrixSimilarity, ScanSplitOverThreadsScoresEveryRow) {
  // 12,000 x 384 floats (18 MB) is split over the scan pool; every part's
  // rows, the ones at the seams included, must get their own score.
  fill(12000, 384);
  expect_top(m.similarity_to_vector(q), live_ids(), 0);
  expect_top(m.similarity_to_vector(q, nullptr, 50), live_ids(), 50);
}

TEST_F(MatrixSimilarity, LargeScanMatchesReference) {
  // Enough rows for the selection buffer to prune many times.
  fill(5000, 8);
  // 4999 leaves out just the worst row and 5000 cuts nothing, so both sides of that edge are
  // covered.
  for (int k : {1, 10, 200, 4999, 5000}) {
    SCOPED_TRACE(k);
    expect_top(m.similarity_to_vector(q, nullptr, k), live_ids(), k);
  }
}

TEST_F(MatrixSimilarity, FreeRowsAreNeverRanked) {
  fill(40);
  // Frees ten rows, 0, 4, ... 36. That is 10 of 128, too few to compact, so the gaps stay inside
  // the scanned block.
  for (int i = 0; i < 40; i += 4) m.remove(id(i));
  ASSERT_FALSE(m.free_rows().empty());
  for (int k : {0, 5, 30, 100}) {
    SCOPED_TRACE(k);
    expect_top(m.similarity_to_vector(q, nullptr, k), live_ids(), k);
  }
  // An all-zero query scores every live row 0.0.
  const std::vector<float> zero(16, 0.0f);
  // All scores tie here, so ranking order cannot hide a stray free row; the size of 30 shows that
  // the ten gaps are left out.
  const auto r = m.similarity_to_vector(zero, nullptr, 0);
  ASSERT_EQ(r.size(), 30u);
  for (const auto& [node_id, score] : r) EXPECT_EQ(score, 0.0);
  EXPECT_EQ(m.similarity_to_vector(zero, nullptr, 4).size(), 4u);
}

TEST_F(MatrixSimilarity, EmptyOrUnknownFilterYieldsNothing) {
  fill(10);
  // An empty filter is not the same as a null one: null ranks all rows, empty admits none.
  const NodeIdSet empty;
  const NodeIdSet unknown{"x", "y"};
  EXPECT_TRUE(m.similarity_to_vector(q, &empty, 5).empty());
  EXPECT_TRUE(m.similarity_to_vector(q, &unknown, 5).empty());
  EXPECT_TRUE(m.similarity_to_vector(q, &unknown, 0).empty());
}

// Which path a filter takes, and that every path scores like per-row dots.
TEST_F(MatrixSimilarity, FilterPathsAgreeWithPerRowScores) {
  fill(10);
  struct Case {
    const char* name;
    std::vector<int> rows;
    int top_k;
    ScanPath path;
  };
  // Full cover needs a positive cut and a filter within 64 ids of the row count, which ten rows
  // always meet. Without a cut, the choice rests on how full the prefix up to the highest member
  // is: 7 of 10 rows and 1 of 1 go dense, 3 of 10 and 1 of 10 go sparse.
  const std::vector<Case> cases{
      {"sparse: 3 rows up to row 9", {2, 7, 9}, 0, ScanPath::SparseGather},
      {"dense: 7 rows up to row 9", {0, 1, 2, 3, 4, 5, 9}, 0, ScanPath::DensePrefix},
      {"dense with cut", {0, 1, 2, 3, 4, 5, 9}, 2, ScanPath::FullCover},
      {"full cover of all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 5, ScanPath::FullCover},
      {"single first row", {0}, 0, ScanPath::DensePrefix},
      {"single high row", {9}, 0, ScanPath::SparseGather},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeIdSet filter;
    std::vector<std::string> ids;
    for (int r : c.rows) {
      filter.insert(id(r));
      ids.push_back(id(r));
    }
    // An id without a row must change neither the scores nor the path; it is left out of `ids`,
    // the expected members.
    filter.insert("unknown");
    const auto r = m.similarity_to_vector(q, &filter, c.top_k);
    EXPECT_EQ(EmbeddingMatrix::last_scan_path(), c.path);
    expect_top(r, ids, c.top_k);
  }
}

TEST_F(MatrixSimilarity, FullCoverFallsBackWhenWalkRunsShort) {
  fill(50);
  // 1 + 64 >= 50 passes the test, but the best 90 rows hold one member only.
  const NodeIdSet one{id(17)};
  // Five hits are wanted and the walk can find one, so the filter is scanned again by another
  // path. Its one member sits in row 17, 1 of 18 prefix rows, hence the sparse gather.
  const auto r = m.similarity_to_vector(q, &one, 5);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, id(17));
  EXPECT_EQ(EmbeddingMatrix::last_scan_path(), ScanPath::SparseGather);
}

TEST_F(MatrixSimilarity, FullCoverAnswersBigFilters) {
  fill(300);
  std::vector<std::string> ids;
  NodeIdSet filter;
  for (int i = 0; i < 300; i += 1) {
    // Skips 7, 57, ... 257, which leaves 294 ids, and 294 + 64 >= 300 still holds.
    if (i % 50 == 7) continue;  // 6 ids left out: still within 64 of the count
    filter.insert(id(i));
    ids.push_back(id(i));
  }
  const auto r = m.similarity_to_vector(q, &filter, 5);
  EXPECT_EQ(EmbeddingMatrix::last_scan_path(), ScanPath::FullCover);
  expect_top(r, ids, 5);
}

TEST_F(MatrixSimilarity, FreeRowDisablesFullCover) {
  fill(300);
  // One free row is enough to rule out full cover, although the filter names every live id. The
  // 299 members left reach up to row 299, so the prefix is nearly full and the dense path is
  // taken.
  m.remove(id(3));
  NodeIdSet filter;
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    filter.insert(id(i));
    if (i != 3) ids.push_back(id(i));
  }
  const auto r = m.similarity_to_vector(q, &filter, 5);
  EXPECT_EQ(EmbeddingMatrix::last_scan_path(), ScanPath::DensePrefix);
  expect_top(r, ids, 5);
}

TEST_F(MatrixSimilarity, WrongQueryLengthThrows) {
  fill(5);
  const NodeIdSet filter{id(1)};
  // The length is checked with and without a filter, and the failed calls leave the rows as they
  // were.
  EXPECT_THROW(m.similarity_to_vector(std::vector<float>(3, 1.0f)), base::ValueError);
  EXPECT_THROW(m.similarity_to_vector(std::vector<float>(3, 1.0f), &filter), base::ValueError);
  EXPECT_EQ(m.count(), 5u);
}

TEST_F(MatrixSimilarity, NaNScoresRankLast) {
  fill(20, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN makes the norm NaN, so the whole stored row and each of its scores are NaN. NaN
  // compares false with everything, so a plain score comparison would give no valid order.
  m.add("bad", std::vector<float>{nan, 1, 1, 1});
  for (int k : {0, 3, 21}) {
    const auto r = m.similarity_to_vector(q, nullptr, k);
    ASSERT_FALSE(r.empty());
    for (std::size_t i = 0; i + 1 < r.size(); ++i) EXPECT_FALSE(std::isnan(r[i].second)) << i;
    // 0 and 21 return every row, so "bad" has to close the list; a cut of 3 has enough real scores
    // to leave it out.
    if (k != 3) {
      EXPECT_EQ(r.back().first, "bad");
    }
  }
  // A NaN query neither crashes nor loses rows.
  const std::vector<float> nan_query(4, nan);
  // Every score is NaN here, so only the sizes can be checked: 20 filled rows plus "bad" make 21.
  EXPECT_EQ(m.similarity_to_vector(nan_query, nullptr, 0).size(), 21u);
  EXPECT_EQ(m.similarity_to_vector(nan_query, nullptr, 5).size(), 5u);
}

TEST_F(MatrixSimilarity, SimilarityBetween) {
  m.add("a", std::vector<float>{3, 4});
  m.add("b", std::vector<float>{4, 3});
  m.add("z", std::vector<float>{0, 0});
  EXPECT_NEAR(*m.similarity_between("a", "a"), 1.0, 1e-6);
  // Both vectors have length 5, so the cosine is (12 + 12) / 25 = 0.96.
  EXPECT_NEAR(*m.similarity_between("a", "b"), 0.96, 1e-6);
  // A zero vector gives 0.0 even with itself, which differs from the empty result for an unknown
  // id.
  EXPECT_EQ(*m.similarity_between("z", "z"), 0.0);
  EXPECT_FALSE(m.similarity_between("a", "x").has_value());
  EXPECT_FALSE(m.similarity_between("x", "a").has_value());
}

TEST_F(MatrixSimilarity, PairwiseKeepsOrderAndRepeats) {
  m.add("a", std::vector<float>{1, 0});
  m.add("b", std::vector<float>{0, 1});
  m.add("c", std::vector<float>{-1, 0});
  m.add("z", std::vector<float>{0, 0});
  // "x" has no row and is dropped, while "a" keeps both its places. Matrix indices therefore
  // follow the returned ids, not the requested ones: index 1 is "a".
  const auto p = m.pairwise_similarity({"c", "x", "a", "z", "a"});
  EXPECT_EQ(p.ids, (std::vector<std::string>{"c", "a", "z", "a"}));
  ASSERT_EQ(p.similarities.rows, 4u);
  ASSERT_EQ(p.similarities.cols, 4u);
  const float want[4][4] = {{1, -1, 0, -1}, {-1, 1, 0, 1}, {0, 0, 0, 0}, {-1, 1, 0, 1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(p.similarities(i, j), want[i][j], 1e-6) << i << "," << j;
  EXPECT_TRUE(m.pairwise_similarity({"x", "y"}).similarities.empty());
}

TEST_F(MatrixSimilarity, PairwiseBlockIsSymmetric) {
  fill(60, 32);
  const auto ids = live_ids();
  const auto p = m.pairwise_similarity(ids);
  ASSERT_EQ(p.similarities.rows, 60u);
  for (std::size_t i = 0; i < 60; ++i) {
    EXPECT_NEAR(p.similarities(i, i), 1.0f, 1e-5);
    // Compared exactly, not within a tolerance: both halves must hold the very same floats.
    for (std::size_t j = 0; j < 60; ++j) ASSERT_EQ(p.similarities(i, j), p.similarities(j, i));
  }
  // Goes through p.ids to find which rows 3 and 7 stand for, and holds the block against the
  // two-row path.
  EXPECT_NEAR(p.similarities(3, 7), *m.similarity_between(p.ids[3], p.ids[7]), 1e-6);
}

}  // namespace
}  // namespace orvel::embeddings
