#pragma once
// Result types of the exact vector search and the batch cosine matrix of a
// list of embeddings (whole, or a block of rows at a time).
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvel::embeddings {

// (node id, cosine similarity) pairs, best first. Order among equal
// similarities is not defined.
using Ranking = std::vector<std::pair<std::string, double>>;

// A filter of node ids for the searches.
using NodeIdSet = std::unordered_set<std::string>;

// A dense row-major block of single-precision similarities. An empty result is
// rows == cols == 0.
struct SimilarityMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;  // rows * cols, row-major

  bool empty() const { return values.empty(); }
  float operator()(std::size_t i, std::size_t j) const { return values[i * cols + j]; }
  const float* row(std::size_t i) const { return values.data() + i * cols; }
};

// pairwise_similarity's answer: the m x m block and the ids labelling its rows
// and columns, in the same order.
struct PairwiseSimilarity {
  SimilarityMatrix similarities;
  std::vector<std::string> ids;
};

// The cosine similarity of every pair of `embeddings` (N x N). Rows are scaled
// to unit length first; an all-zero row stays zero (its row and column are 0).
// Empty input gives an empty result. Throws base::ValueError when the
// embeddings differ in length.
SimilarityMatrix batch_pairwise_similarity(const std::vector<std::vector<float>>& embeddings);

// Rows [start, start + rows.rows) of batch_pairwise_similarity's result.
struct SimilarityBlock {
  std::size_t start = 0;
  SimilarityMatrix rows;
};

// The same similarities as batch_pairwise_similarity, produced lazily one block
// of `block_size` rows at a time so that the N x N square is never held.
// Nothing is computed (or validated) before the first block is asked for; the
// normalised N x d working matrix is built then, once. A block_size of 0 makes
// the first request throw base::ValueError; a negative one yields no block.
class BlockedPairwiseSimilarity {
 public:
  BlockedPairwiseSimilarity(std::vector<std::vector<float>> embeddings, long block_size);
  ~BlockedPairwiseSimilarity();
  BlockedPairwiseSimilarity(BlockedPairwiseSimilarity&&) noexcept;
  BlockedPairwiseSimilarity& operator=(BlockedPairwiseSimilarity&&) noexcept;
  BlockedPairwiseSimilarity(const BlockedPairwiseSimilarity&) = delete;
  BlockedPairwiseSimilarity& operator=(const BlockedPairwiseSimilarity&) = delete;

  // The next block in ascending order of start, or nothing when done.
  std::optional<SimilarityBlock> next();

  // Single-pass input iteration: for (auto& block : blocks) { ... }
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SimilarityBlock;
    using difference_type = std::ptrdiff_t;
    using pointer = const SimilarityBlock*;
    using reference = const SimilarityBlock&;

    iterator() = default;
    explicit iterator(BlockedPairwiseSimilarity* owner) : owner_(owner) { advance(); }
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& a, const iterator& b) { return a.owner_ == b.owner_; }

   private:
    void advance() {
      current_ = owner_->next();
      if (!current_) owner_ = nullptr;
    }
    BlockedPairwiseSimilarity* owner_ = nullptr;
    std::optional<SimilarityBlock> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline constexpr long DEFAULT_PAIRWISE_BLOCK_SIZE = 512;

BlockedPairwiseSimilarity batch_pairwise_similarity_blocked(
    std::vector<std::vector<float>> embeddings, long block_size = DEFAULT_PAIRWISE_BLOCK_SIZE);

}  // namespace orvel::embeddings
