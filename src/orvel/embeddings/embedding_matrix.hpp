#pragma once
// EmbeddingMatrix: one unit-length float32 row per node id in one contiguous
// block, so that scoring a query against every stored node is one
// matrix-vector product and comparing two stored nodes is one dot product.
//
// Rows freed by remove() are reused last-in first-out before the block grows
// (by doubling, from 128 rows); a removal that leaves more than a quarter of a
// block above 128 rows free compacts it.
//
// Thread safety: the matrix guards itself with a shared mutex. Scans and
// reads share it; add, remove, rebuild and clear take it exclusively. No
// method calls out while holding it, so callers may hold their own locks
// (the HNSW index does) around calls into the matrix.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/embeddings/similarity.hpp"

namespace orvel::embeddings {

// Rows of the first allocation, lower bound of every capacity; a removal
// compacts only a block larger than this.
inline constexpr std::size_t INITIAL_CAPACITY = 128;
// Multiplier of the capacity when a full block grows.
inline constexpr std::size_t GROWTH_FACTOR = 2;
// Share of free rows above which a removal compacts the block.
inline constexpr double FRAGMENTATION_THRESHOLD = 0.25;

// Which way the last similarity_to_vector on this thread scored its rows
// (diagnostics and tests).
enum class ScanPath {
  None,          // nothing scored (empty matrix or no requested row)
  Full,          // no filter: every handed-out row
  FullCover,     // filter covering nearly all rows: best rows of the prefix walked
  DensePrefix,   // filter scored on the prefix view up to its highest row
  SparseGather,  // filter rows gathered into a new block
};

class EmbeddingMatrix {
 public:
  EmbeddingMatrix();
  ~EmbeddingMatrix();
  // Movable (not while other threads use it), not copyable.
  EmbeddingMatrix(EmbeddingMatrix&&) noexcept;
  EmbeddingMatrix& operator=(EmbeddingMatrix&&) noexcept;
  EmbeddingMatrix(const EmbeddingMatrix&) = delete;
  EmbeddingMatrix& operator=(const EmbeddingMatrix&) = delete;

  // Number of live entries. Lock-free.
  std::size_t count() const;
  // Width of every row; nothing before the first non-empty add and after clear.
  std::optional<std::size_t> dimension() const;
  // Allocated rows; 0 while there is no block.
  std::size_t capacity() const;
  // Free rows divided by capacity (0.0 without a block).
  double fragmentation() const;

  // Stores (or overwrites in place) the node's vector scaled to unit length
  // in single precision; a vector whose norm is not greater than zero is kept
  // undivided. An empty embedding changes nothing. Throws base::ValueError
  // "Embedding dimension mismatch: expected <d>, got <n>" when the length
  // differs from the fixed dimension. std::bad_alloc leaves the matrix as it was.
  void add(const std::string& node_id, std::span<const float> embedding);
  // False when the id has no row; otherwise frees the row (zeroed, reused
  // next) and returns true, compacting when the free share passes 0.25.
  bool remove(const std::string& node_id);
  bool has(const std::string& node_id) const;
  // A copy of the node's stored unit vector.
  std::optional<std::vector<float>> get_vector(const std::string& node_id) const;
  // A new set of every live id.
  NodeIdSet get_node_ids() const;
  // Compacts the live rows, in their order, into rows 0 .. count-1 of a block
  // of max(128, count) rows; with no live row the block is dropped (the
  // dimension stays).
  void rebuild();
  // Back to the state of a new matrix, the dimension included.
  void clear();

  // A new matrix holding, in iteration order, every node whose
  // content_embedding is set, under its id (a later node with the same id
  // overwrites). `nodes` is a range of MemoryNode or of pointers to them
  // (shared_ptr, raw pointer). add()'s ValueError reaches the caller.
  template <typename Nodes>
  static EmbeddingMatrix from_nodes(const Nodes& nodes);

  // Vectors of several ids copied under one read lock, so that a reader can
  // snapshot many rows without a lock round-trip per id.
  struct GatheredRows {
    std::size_t dimension = 0;            // width of each copied row
    std::vector<float> rows;              // found rows, back to back
    std::vector<std::size_t> positions;   // index in `ids` of each found row
  };
  // The vectors of ids[begin, end) that have rows, in that order; ids without
  // a row are skipped.
  GatheredRows gather_vectors(const std::vector<std::string>& ids, std::size_t begin,
                              std::size_t end) const;

  // --- exact similarity (similarity.cpp) ---

  // Ranks live rows (all, or those of `node_ids`; ids without a row are
  // skipped) by their dot product with `query`, best first, cut to `top_k`
  // when 0 < top_k (top_k <= 0: no cut). `query` is used as given: callers
  // pass a unit vector of the matrix's dimension; another length throws
  // base::ValueError. A NaN score ranks below every number.
  Ranking similarity_to_vector(std::span<const float> query, const NodeIdSet* node_ids = nullptr,
                               int top_k = 0) const;
  // The m x m dot products of the rows of those `node_ids` that have rows
  // (order and repetitions kept), with the ids labelling them.
  PairwiseSimilarity pairwise_similarity(const std::vector<std::string>& node_ids) const;
  // Dot product of the two stored rows; nothing when either id has no row.
  std::optional<double> similarity_between(const std::string& id_a, const std::string& id_b) const;

  // --- diagnostics ---

  // Row number of a live id.
  std::optional<std::size_t> row_of(const std::string& node_id) const;
  // Free rows, most recently freed last.
  std::vector<std::size_t> free_rows() const;
  // The path of the last similarity_to_vector call made on this thread.
  static ScanPath last_scan_path();

  // Opaque outside the package (matrix_state.hpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

namespace detail {
template <typename T>
const auto& deref_node(const T& item) {
  if constexpr (requires { item->id; item->content_embedding; }) {
    if (!item) throw base::ValueError("from_nodes: null node");
    return *item;
  } else {
    return item;
  }
}
}  // namespace detail

template <typename Nodes>
EmbeddingMatrix EmbeddingMatrix::from_nodes(const Nodes& nodes) {
  EmbeddingMatrix matrix;
  for (const auto& item : nodes) {
    const auto& node = detail::deref_node(item);
    if (node.content_embedding) {
      const auto& embedding = *node.content_embedding;
      matrix.add(node.id, std::span<const float>(embedding.data(), embedding.size()));
    }
  }
  return matrix;
}

}  // namespace orvel::embeddings
