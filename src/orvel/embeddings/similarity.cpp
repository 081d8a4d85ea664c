// Exact similarity: scans of EmbeddingMatrix (one matrix-vector product on
// OpenBLAS through Eigen, then a linear-time top-k selection), the pairwise
// block of stored rows, and the batch cosine matrix of free embeddings.
#include "orvel/embeddings/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <Eigen/Core>
#include <fmt/format.h>

#include "orvel/base/errors.hpp"
#include "orvel/embeddings/embedding_matrix.hpp"
#include "orvel/embeddings/matrix_state.hpp"
#include "orvel/embeddings/scan_pool.hpp"

namespace orvel::embeddings {

namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMap = Eigen::Map<const RowMajorMatrix>;
using RowMap = Eigen::Map<RowMajorMatrix>;
using ConstVecMap = Eigen::Map<const Eigen::VectorXf>;
using VecMap = Eigen::Map<Eigen::VectorXf>;

thread_local ScanPath t_last_path = ScanPath::None;

// Per-thread scratch for scores, so a scan over a large block does not map
// and fault in a fresh buffer every time.
std::vector<float>& score_scratch(std::size_t n) {
  thread_local std::vector<float> scratch;
  if (scratch.size() < n) scratch.resize(n);
  return scratch;
}

// out[r] = block row r . query for r in [0, rows), on this thread.
void score_rows_here(const float* block, std::size_t rows, std::size_t dim, const float* query, float* out) {
  if (rows == 0) return;
  ConstRowMap m(block, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(dim));
  ConstVecMap q(query, static_cast<Eigen::Index>(dim));
  VecMap s(out, static_cast<Eigen::Index>(rows));
  s.noalias() = m * q;
}

// A block smaller than this is scanned by its caller alone: one thread reads
// it in a few milliseconds, and concurrent recalls then each keep a core.
// Larger blocks are split over the scan pool, in parts of at least this size.
constexpr std::size_t kSplitScanBytes = std::size_t{8} << 20;

// out[r] = block row r . query for r in [0, rows).
void score_rows(const float* block, std::size_t rows, std::size_t dim, const float* query, float* out) {
  const std::size_t bytes = rows * dim * sizeof(float);
  if (bytes < 2 * kSplitScanBytes) {
    score_rows_here(block, rows, dim, query, out);
    return;
  }
  ScanPool& pool = ScanPool::shared();
  const std::size_t parts = std::min<std::size_t>(static_cast<std::size_t>(pool.width()), bytes / kSplitScanBytes);
  pool.run(parts, [&](std::size_t p) {
    const std::size_t r0 = rows * p / parts, r1 = rows * (p + 1) / parts;
    score_rows_here(block + r0 * dim, r1 - r0, dim, query, out + r0);
  });
}

// Best first; NaN ranks below every number, so a corrupt row never outranks
// a real match and the ordering stays a strict weak order.
inline bool ranks_before(float a, float b) { return a > b || (std::isnan(b) && !std::isnan(a)); }

struct Candidate {
  float score;
  std::size_t pos;
};
inline bool candidate_before(const Candidate& a, const Candidate& b) {
  return ranks_before(a.score, b.score);
}

// Positions of scores[0, n) that `keep` admits, ranked best first and cut to
// the best `top_k` when 0 < top_k < eligible (`eligible` = how many
// positions `keep` admits). The cut is a linear-time selection: a candidate
// buffer is pruned to the best k with nth_element whenever it fills, and
// only scores that beat the k-th best so far enter it; then the k survivors
// are sorted.
template <typename Keep>
std::vector<Candidate> rank_positions(const float* scores, std::size_t n, std::size_t eligible,
                                      long top_k, Keep keep) {
  std::vector<Candidate> out;
  if (top_k > 0 && static_cast<std::size_t>(top_k) < eligible) {
    const std::size_t k = static_cast<std::size_t>(top_k);
    const std::size_t cap = std::max<std::size_t>(4 * k, 1024);
    out.reserve(cap);
    std::size_t i = 0;
    // Fill until the first prune.
    for (; i < n && out.size() < cap; ++i) {
      if (keep(i)) out.push_back({scores[i], i});
    }
    if (out.size() == cap) {
      auto prune = [&]() -> float {
        std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k - 1), out.end(),
                         candidate_before);
        out.resize(k);
        return out[k - 1].score;
      };
      float threshold = prune();
      for (; i < n; ++i) {
        const float s = scores[i];
        if (!(s > threshold) && !(std::isnan(threshold) && !std::isnan(s))) continue;
        if (!keep(i)) continue;
        out.push_back({s, i});
        if (out.size() == cap) threshold = prune();
      }
    }
    if (out.size() > k) {
      std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k - 1), out.end(),
                       candidate_before);
      out.resize(k);
    }
  } else {
    out.reserve(eligible);
    for (std::size_t i = 0; i < n; ++i) {
      if (keep(i)) out.push_back({scores[i], i});
    }
  }
  std::sort(out.begin(), out.end(), candidate_before);
  return out;
}

constexpr auto keep_all = [](std::size_t) { return true; };

void check_query(std::span<const float> query, std::size_t rows, std::size_t dim) {
  if (query.size() != dim) {
    throw base::ValueError(fmt::format("shapes ({},{}) and ({},) not aligned: {} (dim 1) != {} (dim 0)",
                                       rows, dim, query.size(), dim, query.size()));
  }
}

// Rows 0 .. count-1 are exactly the live rows (no free row). Scores them all,
// walks the best 2k + 80 and keeps members of the filter; nothing when the
// walk runs out before k members.
std::optional<Ranking> top_k_full_cover(const EmbeddingMatrix::State& s, const float* query,
                                        const NodeIdSet& node_ids, long top_k) {
  const std::size_t count = s.count.load(std::memory_order_relaxed);
  std::vector<float>& scores = score_scratch(count);
  score_rows(s.block.data(), count, s.dimension, query, scores.data());
  const std::size_t fetch = std::min<std::size_t>(count, 2 * static_cast<std::size_t>(top_k) + 80);
  const std::vector<Candidate> candidates =
      rank_positions(scores.data(), count, count, static_cast<long>(fetch), keep_all);
  Ranking out;
  out.reserve(static_cast<std::size_t>(top_k));
  for (const Candidate& c : candidates) {
    const std::string* id = s.row_to_id[c.pos];
    if (id == nullptr || node_ids.count(*id) == 0) continue;
    out.emplace_back(*id, static_cast<double>(c.score));
    if (out.size() == static_cast<std::size_t>(top_k)) return out;
  }
  return std::nullopt;
}

// G * G^T with both triangles equal (the product may round the two halves
// differently).
SimilarityMatrix gram(const RowMajorMatrix& g) {
  const std::size_t m = static_cast<std::size_t>(g.rows());
  SimilarityMatrix out;
  out.rows = out.cols = m;
  out.values.assign(m * m, 0.0f);
  RowMap r(out.values.data(), static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
  r.noalias() = g * g.transpose();
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i + 1; j < m; ++j) out.values[j * m + i] = out.values[i * m + j];
  }
  return out;
}

}  // namespace

ScanPath EmbeddingMatrix::last_scan_path() { return t_last_path; }

Ranking EmbeddingMatrix::similarity_to_vector(std::span<const float> query, const NodeIdSet* node_ids,
                                              int top_k) const {
  t_last_path = ScanPath::None;
  const State& s = *state_;
  std::shared_lock lock(s.mutex);
  const std::size_t count = s.count.load(std::memory_order_relaxed);
  if (!s.has_block() || count == 0) return {};
  const std::size_t dim = s.dimension;

  Ranking out;
  if (node_ids == nullptr) {
    // Free rows are zero and handed-out rows form a prefix, so the prefix is
    // scored in place and free rows are left out of the ranking.
    const std::size_t hi = s.handed_out();
    check_query(query, hi, dim);
    std::vector<float>& scores = score_scratch(hi);
    score_rows(s.block.data(), hi, dim, query.data(), scores.data());
    std::vector<Candidate> ranked;
    if (s.free_rows.empty()) {
      ranked = rank_positions(scores.data(), hi, count, top_k, keep_all);
    } else {
      const auto& row_to_id = s.row_to_id;
      ranked = rank_positions(scores.data(), hi, count, top_k,
                              [&row_to_id](std::size_t r) { return row_to_id[r] != nullptr; });
    }
    out.reserve(ranked.size());
    for (const Candidate& c : ranked) out.emplace_back(*s.row_to_id[c.pos], static_cast<double>(c.score));
    t_last_path = ScanPath::Full;
    return out;
  }

  if (top_k > 0 && node_ids->size() + 64 >= count && s.free_rows.empty()) {
    check_query(query, count, dim);
    if (auto ranking = top_k_full_cover(s, query.data(), *node_ids, top_k)) {
      t_last_path = ScanPath::FullCover;
      return std::move(*ranking);
    }
  }

  std::vector<std::size_t> rows;
  std::vector<const std::string*> ids;
  rows.reserve(std::min(node_ids->size(), count));
  ids.reserve(rows.capacity());
  std::size_t hi = 0;
  for (const std::string& id : *node_ids) {
    auto it = s.id_to_row.find(id);
    if (it == s.id_to_row.end()) continue;
    rows.push_back(it->second);
    ids.push_back(&id);
    hi = std::max(hi, it->second + 1);
  }
  if (rows.empty()) return {};
  const std::size_t m = rows.size();
  check_query(query, m, dim);

  std::vector<float> picked(m);
  if (2 * m >= hi) {
    std::vector<float>& scores = score_scratch(hi);
    score_rows(s.block.data(), hi, dim, query.data(), scores.data());
    for (std::size_t p = 0; p < m; ++p) picked[p] = scores[rows[p]];
    t_last_path = ScanPath::DensePrefix;
  } else {
    std::vector<float> gathered(m * dim);
    for (std::size_t p = 0; p < m; ++p) {
      std::memcpy(gathered.data() + p * dim, s.row_ptr(rows[p]), dim * sizeof(float));
    }
    score_rows(gathered.data(), m, dim, query.data(), picked.data());
    t_last_path = ScanPath::SparseGather;
  }
  const std::vector<Candidate> ranked = rank_positions(picked.data(), m, m, top_k, keep_all);
  out.reserve(ranked.size());
  for (const Candidate& c : ranked) out.emplace_back(*ids[c.pos], static_cast<double>(c.score));
  return out;
}

PairwiseSimilarity EmbeddingMatrix::pairwise_similarity(const std::vector<std::string>& node_ids) const {
  const State& s = *state_;
  std::shared_lock lock(s.mutex);
  PairwiseSimilarity out;
  if (!s.has_block() || s.count.load(std::memory_order_relaxed) == 0) return out;
  std::vector<std::size_t> rows;
  for (const std::string& id : node_ids) {
    auto it = s.id_to_row.find(id);
    if (it == s.id_to_row.end()) continue;
    rows.push_back(it->second);
    out.ids.push_back(id);
  }
  if (rows.empty()) return out;
  const std::size_t dim = s.dimension;
  RowMajorMatrix g(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(dim));
  for (std::size_t p = 0; p < rows.size(); ++p) {
    std::memcpy(g.data() + p * dim, s.row_ptr(rows[p]), dim * sizeof(float));
  }
  lock.unlock();
  out.similarities = gram(g);
  return out;
}

std::optional<double> EmbeddingMatrix::similarity_between(const std::string& id_a,
                                                          const std::string& id_b) const {
  const State& s = *state_;
  std::shared_lock lock(s.mutex);
  if (!s.has_block()) return std::nullopt;
  auto a = s.id_to_row.find(id_a);
  if (a == s.id_to_row.end()) return std::nullopt;
  auto b = s.id_to_row.find(id_b);
  if (b == s.id_to_row.end()) return std::nullopt;
  const auto dim = static_cast<Eigen::Index>(s.dimension);
  const float dot = ConstVecMap(s.row_ptr(a->second), dim).dot(ConstVecMap(s.row_ptr(b->second), dim));
  return static_cast<double>(dot);
}

// ---------------------------------------------------------------------------
// Batch pairwise similarity of free embeddings.

namespace {

// The embeddings as an N x d float32 matrix, each row divided by its norm
// (by 1.0 when the norm is 0, so a zero row stays zero).
RowMajorMatrix normalized_rows(const std::vector<std::vector<float>>& embeddings) {
  const std::size_t n = embeddings.size();
  const std::size_t d = embeddings.front().size();
  for (std::size_t i = 1; i < n; ++i) {
    if (embeddings[i].size() != d) {
      throw base::ValueError(fmt::format("Embeddings differ in length: expected {}, got {} at position {}",
                                         d, embeddings[i].size(), i));
    }
  }
  RowMajorMatrix g(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
  for (std::size_t i = 0; i < n; ++i) {
    if (d > 0) std::memcpy(g.data() + i * d, embeddings[i].data(), d * sizeof(float));
  }
  for (Eigen::Index i = 0; i < g.rows(); ++i) {
    float norm = g.row(i).norm();
    if (norm == 0.0f) norm = 1.0f;
    g.row(i) /= norm;
  }
  return g;
}

}  // namespace

SimilarityMatrix batch_pairwise_similarity(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty()) return {};
  return gram(normalized_rows(embeddings));
}

struct BlockedPairwiseSimilarity::State {
  std::vector<std::vector<float>> embeddings;
  long block_size = DEFAULT_PAIRWISE_BLOCK_SIZE;
  bool started = false;
  bool done = false;
  RowMajorMatrix working;
  std::size_t next_start = 0;
};

BlockedPairwiseSimilarity::BlockedPairwiseSimilarity(std::vector<std::vector<float>> embeddings,
                                                     long block_size)
    : state_(std::make_unique<State>()) {
  state_->embeddings = std::move(embeddings);
  state_->block_size = block_size;
}
BlockedPairwiseSimilarity::~BlockedPairwiseSimilarity() = default;
BlockedPairwiseSimilarity::BlockedPairwiseSimilarity(BlockedPairwiseSimilarity&&) noexcept = default;
BlockedPairwiseSimilarity& BlockedPairwiseSimilarity::operator=(BlockedPairwiseSimilarity&&) noexcept =
    default;

std::optional<SimilarityBlock> BlockedPairwiseSimilarity::next() {
  State& st = *state_;
  if (st.done) return std::nullopt;
  if (!st.started) {
    st.started = true;
    // A failure ends the sequence, like any error raised while producing it.
    st.done = true;
    if (st.embeddings.empty()) return std::nullopt;
    st.working = normalized_rows(st.embeddings);
    std::vector<std::vector<float>>().swap(st.embeddings);
    if (st.block_size == 0) throw base::ValueError("block_size must not be zero");
    if (st.block_size < 0) return std::nullopt;
    st.done = false;
  }
  const std::size_t n = static_cast<std::size_t>(st.working.rows());
  if (st.next_start >= n) {
    st.done = true;
    st.working = RowMajorMatrix();
    return std::nullopt;
  }
  const std::size_t start = st.next_start;
  const std::size_t rows = std::min(static_cast<std::size_t>(st.block_size), n - start);
  st.next_start = start + rows;

  SimilarityBlock block;
  block.start = start;
  block.rows.rows = rows;
  block.rows.cols = n;
  block.rows.values.assign(rows * n, 0.0f);
  RowMap r(block.rows.values.data(), static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(n));
  r.noalias() = st.working.middleRows(static_cast<Eigen::Index>(start), static_cast<Eigen::Index>(rows)) *
                st.working.transpose();
  return block;
}

BlockedPairwiseSimilarity batch_pairwise_similarity_blocked(std::vector<std::vector<float>> embeddings,
                                                            long block_size) {
  return BlockedPairwiseSimilarity(std::move(embeddings), block_size);
}

}  // namespace orvel::embeddings
