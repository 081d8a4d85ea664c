// Storage, growth, free-row reuse and compaction of EmbeddingMatrix. The
// scans live in similarity.cpp.
#include "orvel/embeddings/embedding_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "orvel/embeddings/matrix_state.hpp"

namespace orvel::embeddings {

namespace {

// Single-precision copy scaled to unit length. The sum of squares runs in
// double so that large components do not overflow it; a norm that is not
// greater than zero (zero vector, NaN) leaves the copy undivided.
std::vector<float> normalize_vector(std::span<const float> embedding) {
  std::vector<float> v(embedding.begin(), embedding.end());
  double sum_sq = 0.0;
  // Widening each float before multiplying keeps the sum finite: 1e30 squared is 1e60, beyond
  // float but well within double. For {3, 4} the sum is 25, the norm 5 and the result {0.6, 0.8}.
  for (float x : v) sum_sq += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(sum_sq);
  // Written as a negated comparison because `norm <= 0.0` is false for NaN and would let it
  // through to the division.
  if (!(norm > 0.0)) return v;
  const float norm_f = static_cast<float>(norm);
  if (norm_f > 0.0f && std::isfinite(norm_f)) {
    for (float& x : v) x /= norm_f;
  } else {
    // A norm can fit double yet exceed float: two components of 3e38 give about 4.24e38, which
    // becomes infinity as a float and would turn both into 0. Dividing in double yields about
    // 0.707 each.
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) / norm);
  }
  return v;
}

}  // namespace

EmbeddingMatrix::EmbeddingMatrix() : state_(std::make_unique<State>()) {}
EmbeddingMatrix::~EmbeddingMatrix() = default;
// A moved-from matrix is left without a state, and the methods dereference it unchecked, so it may
// only be destroyed or assigned to.
EmbeddingMatrix::EmbeddingMatrix(EmbeddingMatrix&&) noexcept = default;
EmbeddingMatrix& EmbeddingMatrix::operator=(EmbeddingMatrix&&) noexcept = default;

// Reads the count without the mutex, so it never waits for a writer. The acquire load pairs with
// the release stores in add, remove and clear.
std::size_t EmbeddingMatrix::count() const { return state_->count.load(std::memory_order_acquire); }

std::optional<std::size_t> EmbeddingMatrix::dimension() const {
  std::shared_lock lock(state_->mutex);
  // Zero means no dimension has been fixed yet. It cannot be a real one, since add ignores empty
  // vectors. Removing the last node keeps the dimension; clear resets it.
  if (state_->dimension == 0) return std::nullopt;
  return state_->dimension;
}

std::size_t EmbeddingMatrix::capacity() const {
  std::shared_lock lock(state_->mutex);
  return state_->capacity;
}

double EmbeddingMatrix::fragmentation() const {
  std::shared_lock lock(state_->mutex);
  if (state_->capacity == 0) return 0.0;
  // Counts only rows given up by remove, not rows that were never used: 10 adds and 3 removals in
  // a block of 128 give 3/128, about 0.023.
  return static_cast<double>(state_->free_rows.size()) / static_cast<double>(state_->capacity);
}

namespace {

// Grows the block to hold at least `needed` rows: max(128, 2 * capacity,
// needed), zero-filled, old rows kept at their numbers. Nothing changes when
// an allocation fails.
void ensure_capacity(EmbeddingMatrix::State& s, std::size_t needed) {
  // The caller must hold the mutex exclusively, because the swap below invalidates every row
  // pointer.
  if (s.has_block() && s.capacity >= needed) return;
  if (s.dimension == 0) return;
  // The first node gets 128 rows; a full block of 128 asked for 129 grows to 256.
  const std::size_t new_capacity = std::max({INITIAL_CAPACITY, s.capacity * GROWTH_FACTOR, needed});
  std::vector<float> block(new_capacity * s.dimension, 0.0f);
  std::copy(s.block.begin(), s.block.end(), block.begin());
  // Reserving first means the resize cannot throw, so both allocations are done before the block
  // and capacity change.
  s.row_to_id.reserve(new_capacity);
  s.row_to_id.resize(new_capacity, nullptr);
  s.block.swap(block);
  s.capacity = new_capacity;
}

void drop_block(EmbeddingMatrix::State& s) {
  // Swapping with an empty temporary releases the memory, which clear() on a vector would not
  // promise. Count and dimension are left to the caller.
  std::vector<float>().swap(s.block);
  std::vector<const std::string*>().swap(s.row_to_id);
  s.id_to_row.clear();
  s.free_rows.clear();
  s.capacity = 0;
}

// Copies the live rows, in ascending row order, to rows 0 .. count-1 of a new
// block of max(128, count) rows; drops the block when nothing is live.
void rebuild_locked(EmbeddingMatrix::State& s) {
  const std::size_t count = s.count.load(std::memory_order_relaxed);
  if (!s.has_block() || count == 0) {
    drop_block(s);
    return;
  }
  const std::size_t new_capacity = std::max(INITIAL_CAPACITY, count);
  const std::size_t dim = s.dimension;
  std::vector<float> block(new_capacity * dim, 0.0f);
  // Both arrays are allocated before id_to_row is touched, so a failed allocation leaves the old
  // layout intact.
  std::vector<const std::string*> row_to_id(new_capacity, nullptr);
  std::size_t next = 0;
  for (std::size_t row = 0; row < s.row_to_id.size(); ++row) {
    const std::string* id = s.row_to_id[row];
    if (id == nullptr) continue;
    std::memcpy(block.data() + next * dim, s.row_ptr(row), dim * sizeof(float));
    row_to_id[next] = id;
    // Live rows a, (free), c become a at 0 and c at 1. The unchecked find relies on each non-null
    // row_to_id entry pointing at a key that is in the map.
    s.id_to_row.find(*id)->second = next;
    ++next;
  }
  s.block.swap(block);
  s.row_to_id.swap(row_to_id);
  s.free_rows.clear();
  s.capacity = new_capacity;
}

}  // namespace

void EmbeddingMatrix::add(const std::string& node_id, std::span<const float> embedding) {
  const std::size_t n = embedding.size();
  if (n == 0) return;
  // Normalising before taking the lock keeps the arithmetic and its allocation out of the
  // exclusive section.
  std::vector<float> vec = normalize_vector(embedding);

  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.dimension == 0) {
    s.dimension = n;
  } else if (n != s.dimension) {
    throw base::ValueError(fmt::format("Embedding dimension mismatch: expected {}, got {}", s.dimension, n));
  }

  if (auto it = s.id_to_row.find(node_id); it != s.id_to_row.end()) {
    // A known id is overwritten in place, so its row number and the count stay the same.
    std::copy(vec.begin(), vec.end(), s.row_ptr(it->second));
    return;
  }

  const std::size_t count = s.count.load(std::memory_order_relaxed);
  std::size_t row;
  bool from_free = false;
  if (!s.free_rows.empty()) {
    // The most recently freed row is reused first. It is only popped once the map entry exists, so
    // a failed insertion does not lose it.
    row = s.free_rows.back();
    from_free = true;
  } else {
    ensure_capacity(s, count + 1);
    // With no free row the live rows are exactly 0 .. count-1.
    row = count;
    if (row >= s.capacity) ensure_capacity(s, row + 1);
  }
  // The map entry first: it is the only step left that can fail.
  auto [it, inserted] = s.id_to_row.emplace(node_id, row);
  (void)inserted;
  if (from_free) s.free_rows.pop_back();
  // Points at the map's own key rather than the caller's string, so it stays valid until that
  // entry is erased.
  s.row_to_id[row] = &it->first;
  std::copy(vec.begin(), vec.end(), s.row_ptr(row));
  s.count.store(count + 1, std::memory_order_release);
}

bool EmbeddingMatrix::remove(const std::string& node_id) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  auto it = s.id_to_row.find(node_id);
  if (it == s.id_to_row.end()) return false;
  s.free_rows.reserve(s.free_rows.size() + 1);  // so that nothing below can fail
  const std::size_t row = it->second;
  // The back pointer is cleared before the erase, which destroys the string it refers to.
  s.row_to_id[row] = nullptr;
  s.id_to_row.erase(it);
  if (s.has_block()) std::fill_n(s.row_ptr(row), s.dimension, 0.0f);
  s.free_rows.push_back(row);
  const std::size_t count = s.count.load(std::memory_order_relaxed) - 1;
  s.count.store(count, std::memory_order_release);

  const double fragmentation =
      static_cast<double>(s.free_rows.size()) / static_cast<double>(s.capacity);
  // Blocks at the initial size are never compacted here. With count at zero the block is also
  // kept, its rows waiting on the free list, whereas a rebuild would drop it.
  if (count > 0 && s.capacity > INITIAL_CAPACITY && fragmentation > FRAGMENTATION_THRESHOLD) {
    rebuild_locked(s);
  }
  return true;
}

bool EmbeddingMatrix::has(const std::string& node_id) const {
  std::shared_lock lock(state_->mutex);
  return state_->id_to_row.count(node_id) != 0;
}

// Returns a copy of the stored, normalised vector, not the values originally passed to add.
std::optional<std::vector<float>> EmbeddingMatrix::get_vector(const std::string& node_id) const {
  const State& s = *state_;
  std::shared_lock lock(s.mutex);
  if (!s.has_block()) return std::nullopt;
  auto it = s.id_to_row.find(node_id);
  if (it == s.id_to_row.end()) return std::nullopt;
  const float* row = s.row_ptr(it->second);
  return std::vector<float>(row, row + s.dimension);
}

NodeIdSet EmbeddingMatrix::get_node_ids() const {
  const State& s = *state_;
  std::shared_lock lock(s.mutex);
  NodeIdSet ids;
  ids.reserve(s.id_to_row.size());
  for (const auto& [id, row] : s.id_to_row) ids.insert(id);
  return ids;
}

EmbeddingMatrix::GatheredRows EmbeddingMatrix::gather_vectors(const std::vector<std::string>& ids,
                                                              std::size_t begin,
                                                              std::size_t end) const {
  const State& s = *state_;
  GatheredRows out;
  // An end past the list is clamped, so callers may step through it in fixed-size batches. Each
  // call locks separately, so batches can see different states.
  end = std::min(end, ids.size());
  if (begin >= end) return out;
  std::shared_lock lock(s.mutex);
  if (!s.has_block()) return out;
  out.dimension = s.dimension;
  out.rows.reserve((end - begin) * s.dimension);
  out.positions.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    auto it = s.id_to_row.find(ids[i]);
    if (it == s.id_to_row.end()) continue;
    const float* row = s.row_ptr(it->second);
    out.rows.insert(out.rows.end(), row, row + s.dimension);
    // Row k of the output belongs to ids[positions[k]]. With ids {a, x, b} and x unknown,
    // positions is {0, 2}; a repeated id is gathered again.
    out.positions.push_back(i);
  }
  return out;
}

void EmbeddingMatrix::rebuild() {
  std::unique_lock lock(state_->mutex);
  rebuild_locked(*state_);
}

void EmbeddingMatrix::clear() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  drop_block(s);
  s.count.store(0, std::memory_order_release);
  // Forgetting the dimension lets the next add start with vectors of another length.
  s.dimension = 0;
}

// The row number holds only until the lock is released; a later removal or rebuild can move the
// node.
std::optional<std::size_t> EmbeddingMatrix::row_of(const std::string& node_id) const {
  std::shared_lock lock(state_->mutex);
  auto it = state_->id_to_row.find(node_id);
  if (it == state_->id_to_row.end()) return std::nullopt;
  return it->second;
}

std::vector<std::size_t> EmbeddingMatrix::free_rows() const {
  std::shared_lock lock(state_->mutex);
  return state_->free_rows;
}

}  // namespace orvel::embeddings
