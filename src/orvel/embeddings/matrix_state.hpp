#pragma once
// Package-internal: the storage of EmbeddingMatrix, shared by its bookkeeping
// (embedding_matrix.cpp) and its scans (similarity.cpp).
#include <atomic>
#include <cstddef>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel/embeddings/embedding_matrix.hpp"

namespace orvel::embeddings {

struct EmbeddingMatrix::State {
  mutable std::shared_mutex mutex;

  // capacity * dimension floats, row-major; empty while there is no block.
  std::vector<float> block;
  std::unordered_map<std::string, std::size_t> id_to_row;
  // One slot per allocated row: the live id (pointing at its key in
  // id_to_row, which stays put across rehashing), or null for a free row or a
  // row not handed out yet.
  std::vector<const std::string*> row_to_id;
  // Freed rows, used as a stack (most recently freed last).
  std::vector<std::size_t> free_rows;
  // Written under the exclusive lock; read lock-free by count().
  std::atomic<std::size_t> count{0};
  std::size_t dimension = 0;  // 0: not fixed yet
  std::size_t capacity = 0;

  bool has_block() const { return capacity > 0; }
  // Rows handed out since the last allocation from empty, compaction or
  // clear: each is live or free, and they form the prefix 0 .. handed_out-1.
  std::size_t handed_out() const { return count.load(std::memory_order_relaxed) + free_rows.size(); }
  const float* row_ptr(std::size_t row) const { return block.data() + row * dimension; }
  float* row_ptr(std::size_t row) { return block.data() + row * dimension; }
};

}  // namespace orvel::embeddings
