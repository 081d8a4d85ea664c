// EmbeddingMatrix storage: normalisation, dimension, growth, free-row reuse,
// compaction, clear, from_nodes, copies.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_matrix.hpp"
#include "embeddings/vectors.hpp"

namespace orvel::embeddings {
namespace {

using testing::id;

// A deterministic non-zero vector distinct per i.
std::vector<float> vec(int i, std::size_t dim = 4) {
  std::vector<float> v(dim, 0.0f);
  // The remainder lies in 0..10, so each value is between 0.5 and 10.5 and the vector can always
  // be normalised. For i = 0 it gives 7.5, 10.5, 2.5, 5.5.
  for (std::size_t j = 0; j < dim; ++j) v[j] = static_cast<float>(((i + 1) * 7 + static_cast<int>(j) * 3) % 11) + 0.5f;
  return v;
}

// Unit length as the matrix computes it (single-precision division).
std::vector<float> stored_unit(std::vector<float> v) {
  // The tests compare with ==, so the rounding must match too: sum in double, round the norm to
  // float, then divide in float. Dividing in double could change the last bit.
  double s = 0;
  for (float x : v) s += double(x) * x;
  const float n = static_cast<float>(std::sqrt(s));
  for (float& x : v) x /= n;
  return v;
}

void fill(EmbeddingMatrix& m, int n, std::size_t dim = 4) {
  // Always starts at id 0, so a second call with a larger n overwrites the existing rows and then
  // appends the rest.
  for (int i = 0; i < n; ++i) m.add(id(i), vec(i, dim));
}

TEST(MatrixStorage, NewMatrixIsEmpty) {
  EmbeddingMatrix m;
  EXPECT_EQ(m.count(), 0u);
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_FALSE(m.dimension().has_value());
  // With no rows allocated the share of free rows is defined as 0.0 rather than 0 / 0.
  EXPECT_EQ(m.fragmentation(), 0.0);
  EXPECT_FALSE(m.get_vector("x").has_value());
  EXPECT_FALSE(m.remove("x"));
  EXPECT_FALSE(m.has("x"));
  EXPECT_TRUE(m.get_node_ids().empty());
}

TEST(MatrixStorage, AddNormalisesAndFixesDimension) {
  EmbeddingMatrix m;
  // The first vector sets the dimension and allocates 128 rows. Its length is 5, so 0.6 and 0.8
  // are stored.
  m.add("a", std::vector<float>{3.0f, 4.0f});
  EXPECT_EQ(m.dimension(), 2u);
  EXPECT_EQ(m.capacity(), 128u);
  EXPECT_EQ(*m.get_vector("a"), (std::vector<float>{0.6f, 0.8f}));

  // A zero vector is stored undivided and counts as live.
  m.add("z", std::vector<float>{0.0f, 0.0f});
  EXPECT_EQ(*m.get_vector("z"), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(m.count(), 2u);

  // Overwrite keeps the row and the count.
  const auto row = m.row_of("a");
  m.add("a", std::vector<float>{0.0f, 2.0f});
  EXPECT_EQ(m.row_of("a"), row);
  EXPECT_EQ(m.count(), 2u);
  EXPECT_EQ(*m.get_vector("a"), (std::vector<float>{0.0f, 1.0f}));
}

TEST(MatrixStorage, DimensionMismatchLeavesMatrixUnchanged) {
  EmbeddingMatrix m;
  m.add("a", std::vector<float>(384, 1.0f));
  // Caught by hand because the message is checked as well; FAIL covers the case where nothing is
  // thrown.
  try {
    m.add("b", std::vector<float>(768, 1.0f));
    FAIL() << "expected ValueError";
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Embedding dimension mismatch: expected 384, got 768");
  }
  // Also for an id that already has a row.
  EXPECT_THROW(m.add("a", std::vector<float>(3, 1.0f)), base::ValueError);
  // Neither rejected add took a row, grew the block or touched the vector stored for "a".
  EXPECT_EQ(m.count(), 1u);
  EXPECT_EQ(m.capacity(), 128u);
  EXPECT_FALSE(m.has("b"));
  EXPECT_NEAR((*m.get_vector("a"))[0], 1.0f / std::sqrt(384.0f), 1e-7);
}

TEST(MatrixStorage, EmptyEmbeddingChangesNothing) {
  EmbeddingMatrix m;
  // An empty vector must not fix the dimension at 0, or the real vector added next would be
  // rejected. For an id that has a row it leaves the old vector in place.
  m.add("a", std::vector<float>{});
  EXPECT_FALSE(m.dimension().has_value());
  EXPECT_EQ(m.capacity(), 0u);
  m.add("a", std::vector<float>{1.0f, 0.0f});
  m.add("a", std::vector<float>{});
  EXPECT_EQ(*m.get_vector("a"), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(m.count(), 1u);
}

TEST(MatrixStorage, GrowthDoublesAndKeepsRows) {
  EmbeddingMatrix m;
  fill(m, 128);
  EXPECT_EQ(m.capacity(), 128u);
  // Row 128 is the first that does not fit. Growing moves the block, so each row index and each
  // vector is checked afterwards.
  m.add(id(128), vec(128));
  EXPECT_EQ(m.capacity(), 256u);
  for (int i = 0; i <= 128; ++i) {
    ASSERT_EQ(m.row_of(id(i)), static_cast<std::size_t>(i));
    ASSERT_EQ(*m.get_vector(id(i)), stored_unit(vec(i))) << i;
  }
  // Ids 0 to 128 are overwritten in place and 129 to 256 appended; the last one passes 256 rows
  // and doubles the block again.
  fill(m, 257);
  EXPECT_EQ(m.capacity(), 512u);
}

TEST(MatrixStorage, FreeRowsReusedLastInFirstOut) {
  EmbeddingMatrix m;
  fill(m, 20);
  EXPECT_TRUE(m.remove(id(5)));
  EXPECT_TRUE(m.remove(id(9)));
  // Freed rows are stacked in order of removal: "x" pops 9, "y" pops 5, and "z" finds the stack
  // empty and goes to the end, row 20.
  EXPECT_EQ(m.free_rows(), (std::vector<std::size_t>{5, 9}));
  EXPECT_EQ(*m.get_vector(id(4)), stored_unit(vec(4)));
  m.add("x", vec(100));
  m.add("y", vec(101));
  EXPECT_EQ(m.row_of("x"), 9u);
  EXPECT_EQ(m.row_of("y"), 5u);
  EXPECT_TRUE(m.free_rows().empty());
  m.add("z", vec(102));
  EXPECT_EQ(m.row_of("z"), 20u);
  EXPECT_EQ(m.count(), 21u);
}

TEST(MatrixStorage, SmallBlockNeverCompacts) {
  EmbeddingMatrix m;
  fill(m, 128);
  // Almost the whole block is free, far beyond a quarter, but removals do not compact a block of
  // 128 rows, so the last id keeps row 127.
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(m.remove(id(i)));
  EXPECT_EQ(m.capacity(), 128u);
  EXPECT_EQ(m.free_rows().size(), 127u);
  EXPECT_DOUBLE_EQ(m.fragmentation(), 127.0 / 128.0);
  EXPECT_EQ(m.row_of(id(127)), 127u);
}

TEST(MatrixStorage, CompactsOnlyStrictlyAboveQuarter) {
  EmbeddingMatrix m;
  fill(m, 200);
  ASSERT_EQ(m.capacity(), 256u);
  // Remove every third id among the first ones so the live order is mixed.
  std::vector<int> removed;
  // Picks 0, 3, ... 189. That is 64 of 256 rows, exactly a quarter, and id 199 is still live for
  // the removal that tips it over.
  for (int i = 0; removed.size() < 64; i += 3) removed.push_back(i);
  for (int i : removed) ASSERT_TRUE(m.remove(id(i)));
  EXPECT_DOUBLE_EQ(m.fragmentation(), 0.25);
  EXPECT_EQ(m.capacity(), 256u);
  EXPECT_EQ(m.free_rows().size(), 64u);

  // 65 / 256 is just above 0.25, so this removal compacts the block to exactly its 200 - 65 = 135
  // live rows, with no spare ones.
  ASSERT_TRUE(m.remove(id(199)));  // the 65th removal
  EXPECT_EQ(m.capacity(), 135u);
  EXPECT_EQ(m.count(), 135u);
  EXPECT_TRUE(m.free_rows().empty());
  // Live rows keep their relative order in rows 0..134.
  std::size_t expected_row = 0;
  for (int i = 0; i < 199; ++i) {
    if (std::find(removed.begin(), removed.end(), i) != removed.end()) {
      EXPECT_FALSE(m.has(id(i)));
      continue;
    }
    // Only live ids advance expected_row. The vector is checked along with the index, since both
    // have to move together.
    ASSERT_EQ(m.row_of(id(i)), expected_row) << i;
    ASSERT_EQ(*m.get_vector(id(i)), stored_unit(vec(i)));
    ++expected_row;
  }
  EXPECT_EQ(expected_row, 135u);
  // A compacted block of c > 128 rows grows to 2c.
  m.add("new", vec(500));
  EXPECT_EQ(m.capacity(), 270u);
  EXPECT_EQ(m.row_of("new"), 135u);
}

TEST(MatrixStorage, EmptiedBlockAndRebuild) {
  EmbeddingMatrix m;
  m.add("a", vec(1));
  EXPECT_TRUE(m.remove("a"));
  EXPECT_EQ(m.capacity(), 128u);
  EXPECT_EQ(m.count(), 0u);
  // Without live rows the rebuild gives up the whole block but keeps the dimension, so a vector of
  // length 5 is still refused. Only the next matching add allocates 128 rows again.
  m.rebuild();
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_EQ(m.dimension(), 4u);
  EXPECT_THROW(m.add("b", vec(1, 5)), base::ValueError);
  m.add("b", vec(2));
  EXPECT_EQ(m.capacity(), 128u);
  EXPECT_EQ(m.row_of("b"), 0u);
}

TEST(MatrixStorage, ExplicitRebuildCompactsSmallBlockToInitialCapacity) {
  EmbeddingMatrix m;
  fill(m, 10);
  m.remove(id(0));
  m.remove(id(4));
  // Eight rows stay live: 1, 2, 3, 5, ... 9. They close up, so id 5 moves to row 3 and the next
  // add takes row 8. The capacity does not drop to 8 but stays at the initial 128.
  m.rebuild();
  EXPECT_EQ(m.capacity(), 128u);
  EXPECT_TRUE(m.free_rows().empty());
  EXPECT_EQ(m.row_of(id(1)), 0u);
  EXPECT_EQ(m.row_of(id(5)), 3u);
  m.add("next", vec(50));
  EXPECT_EQ(m.row_of("next"), 8u);
}

TEST(MatrixStorage, ClearForgetsDimension) {
  EmbeddingMatrix m;
  fill(m, 3);
  // Unlike a rebuild of an emptied matrix, clear also drops the dimension, so a vector of any
  // length may follow.
  m.clear();
  EXPECT_EQ(m.count(), 0u);
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_FALSE(m.dimension().has_value());
  EXPECT_FALSE(m.has(id(0)));
  m.add("a", std::vector<float>(7, 1.0f));
  EXPECT_EQ(m.dimension(), 7u);
}

TEST(MatrixStorage, VectorCopiesAreIndependent) {
  EmbeddingMatrix m;
  fill(m, 200);
  const auto before = *m.get_vector(id(150));
  m.add(id(150), vec(999));
  // The 65th removal compacts the 256-row block and shifts id 150 from row 150 down to 85.
  // `before` must survive both this move and the overwrite above.
  for (int i = 0; i < 120; ++i) m.remove(id(i));  // compacts on the way
  m.add("later", vec(7));
  EXPECT_EQ(before, stored_unit(vec(150)));
  EXPECT_EQ(*m.get_vector(id(150)), stored_unit(vec(999)));
}

TEST(MatrixStorage, NodeIdsAreASnapshot) {
  EmbeddingMatrix m;
  fill(m, 3);
  auto ids = m.get_node_ids();
  // Removing after the set was taken shows that it does not follow later changes.
  m.remove(id(0));
  EXPECT_EQ(ids, (NodeIdSet{id(0), id(1), id(2)}));
  EXPECT_EQ(m.get_node_ids(), (NodeIdSet{id(1), id(2)}));
}

TEST(MatrixStorage, GatherVectorsSkipsMissingIds) {
  EmbeddingMatrix m;
  fill(m, 5);
  const std::vector<std::string> ids{id(0), "missing", id(3), id(4)};
  // Starts at position 1, and the 10 reaches past the four ids without an error. Positions index
  // `ids`, not matrix rows, so the skipped "missing" leaves 2 and 3, with 2 * 4 floats.
  const auto got = m.gather_vectors(ids, 1, 10);
  EXPECT_EQ(got.dimension, 4u);
  EXPECT_EQ(got.positions, (std::vector<std::size_t>{2, 3}));
  ASSERT_EQ(got.rows.size(), 8u);
  EXPECT_EQ(std::vector<float>(got.rows.begin(), got.rows.begin() + 4), stored_unit(vec(3)));
}

// from_nodes reads only id and content_embedding.
struct FakeNode {
  std::string id;
  std::optional<std::vector<float>> content_embedding;
};

TEST(MatrixStorage, FromNodes) {
  // "b" has no embedding and "c" an empty one, so neither gets a row. The second "a" overwrites
  // the first, which leaves two ids.
  std::vector<FakeNode> nodes{{"a", std::vector<float>{3, 4}},
                              {"b", std::nullopt},
                              {"c", std::vector<float>{}},
                              {"a", std::vector<float>{1, 0}},
                              {"d", std::vector<float>{0, 2}}};
  EmbeddingMatrix m = EmbeddingMatrix::from_nodes(nodes);
  EXPECT_EQ(m.count(), 2u);
  EXPECT_EQ(m.get_node_ids(), (NodeIdSet{"a", "d"}));
  EXPECT_EQ(*m.get_vector("a"), (std::vector<float>{1.0f, 0.0f}));

  nodes.push_back({"e", std::vector<float>{1, 2, 3}});
  // One vector of another length fails the whole build; the node is not skipped.
  EXPECT_THROW(EmbeddingMatrix::from_nodes(nodes), base::ValueError);
}

TEST(MatrixStorage, FromMemoryNodes) {
  auto with = [](const std::string& node_id, std::optional<std::vector<float>> emb) {
    auto node = std::make_shared<core::MemoryNode>();
    node->id = node_id;
    node->content_embedding = std::move(emb);
    return node;
  };
  // Here the nodes come as shared pointers, while the test above passes plain structs; from_nodes
  // accepts both.
  const std::vector<std::shared_ptr<core::MemoryNode>> nodes{
      with("a", std::vector<float>{0, 3}), with("b", std::nullopt), with("c", std::vector<float>{2, 0})};
  EmbeddingMatrix m = EmbeddingMatrix::from_nodes(nodes);
  EXPECT_EQ(m.get_node_ids(), (NodeIdSet{"a", "c"}));
  EXPECT_EQ(*m.get_vector("a"), (std::vector<float>{0.0f, 1.0f}));
}

}  // namespace
}  // namespace orvel::embeddings
