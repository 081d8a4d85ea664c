// HNSWIndex: hnswlib graph over unit vectors, label bookkeeping, journalled
// background build, and search with exact-scan fallback and drift retirement.
//
// hnswlib's header defines non-inline functions, so it is included by this
// file only.
#include "orvel/embeddings/hnsw_index.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
// hnswlib's prefetching reads the slot one past the end of a neighbour list
// (used only as a prefetch address; for the upper-level lists it lands in
// the padding of their malloc block). AddressSanitizer rightly flags that, so
// sanitizer builds go without the library's hand vectorisation; distances are
// ours either way.
#if defined(__SANITIZE_ADDRESS__) && !defined(NO_MANUAL_VECTORIZATION)
#define NO_MANUAL_VECTORIZATION
#endif
#include <hnswlib/hnswlib.h>
#include <spdlog/spdlog.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVEL_HNSW_X86 1
#endif

#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/core/transition_lock.hpp"
#include "orvel/embeddings/embedding_matrix.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"

namespace orvel::embeddings {

namespace {

const base::Logger& hnsw_index_logger() {
  static const base::Logger& log = base::get_logger("orvel.embeddings.ann_index");
  return log;
}

// ---------------------------------------------------------------------------
// Distance: 1 - dot product, which is the cosine distance of unit vectors.
// Picked once per space by what the CPU supports, since the build and every
// query spend nearly all their time here.

float dot_scalar(const float* a, const float* b, std::size_t d) {
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  std::size_t i = 0;
  for (; i + 4 <= d; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < d; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

#if defined(ORVEL_HNSW_X86)

float ip_distance_sse(const void* av, const void* bv, const void* param) {
  const std::size_t d = *static_cast<const std::size_t*>(param);
  const float* a = static_cast<const float*>(av);
  const float* b = static_cast<const float*>(bv);
  __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps(), acc2 = _mm_setzero_ps(), acc3 = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
    acc2 = _mm_add_ps(acc2, _mm_mul_ps(_mm_loadu_ps(a + i + 8), _mm_loadu_ps(b + i + 8)));
    acc3 = _mm_add_ps(acc3, _mm_mul_ps(_mm_loadu_ps(a + i + 12), _mm_loadu_ps(b + i + 12)));
  }
  __m128 acc = _mm_add_ps(_mm_add_ps(acc0, acc1), _mm_add_ps(acc2, acc3));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, acc);
  float s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  s += dot_scalar(a + i, b + i, d - i);
  return 1.0f - s;
}

__attribute__((target("avx2,fma"))) float ip_distance_avx2(const void* av, const void* bv,
                                                           const void* param) {
  const std::size_t d = *static_cast<const std::size_t*>(param);
  const float* a = static_cast<const float*>(av);
  const float* b = static_cast<const float*>(bv);
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= d; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
  }
  for (; i + 8 <= d; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  half = _mm_add_ss(half, _mm_shuffle_ps(half, half, 1));
  float s = _mm_cvtss_f32(half);
  for (; i < d; ++i) s += a[i] * b[i];
  return 1.0f - s;
}

__attribute__((target("avx512f"))) float ip_distance_avx512(const void* av, const void* bv,
                                                            const void* param) {
  const std::size_t d = *static_cast<const std::size_t*>(param);
  const float* a = static_cast<const float*>(av);
  const float* b = static_cast<const float*>(bv);
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= d; i += 32) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
  }
  for (; i + 16 <= d; i += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(acc0, acc1));
  float s = 0.0f;
  for (float lane : lanes) s += lane;
  for (; i < d; ++i) s += a[i] * b[i];
  return 1.0f - s;
}

hnswlib::DISTFUNC<float> pick_distance() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return ip_distance_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return ip_distance_avx2;
  return ip_distance_sse;
}

#else

float ip_distance_scalar(const void* a, const void* b, const void* param) {
  const std::size_t d = *static_cast<const std::size_t*>(param);
  return 1.0f - dot_scalar(static_cast<const float*>(a), static_cast<const float*>(b), d);
}

hnswlib::DISTFUNC<float> pick_distance() { return ip_distance_scalar; }

#endif

class UnitInnerProductSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit UnitInnerProductSpace(std::size_t dim) : dim_(dim), distance_(pick_distance()) {}
  std::size_t get_data_size() override { return dim_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return distance_; }
  void* get_dist_func_param() override { return &dim_; }

 private:
  std::size_t dim_;
  hnswlib::DISTFUNC<float> distance_;
};

// One library index with the space it measures in (the space must outlive it).
struct Graph {
  Graph(std::size_t dimension, std::size_t max_elements)
      : dim(dimension),
        space(std::make_unique<UnitInnerProductSpace>(dimension)),
        hnsw(std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), max_elements, HNSW_M,
                                                               HNSW_EF_CONSTRUCTION, HNSW_SEED)) {}
  std::size_t dim;
  std::unique_ptr<UnitInnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
};

std::vector<float> unit_copy(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.end());
  double sum_sq = 0.0;
  for (float x : out) sum_sq += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(sum_sq);
  if (norm > 0.0) {
    for (float& x : out) x = static_cast<float>(static_cast<double>(x) / norm);
  }
  return out;
}

void check_dimension(std::size_t got, std::size_t dim) {
  if (got != dim) {
    throw base::ValueError(fmt::format("Wrong dimensionality of the vectors: expected {}, got {}", dim, got));
  }
}

// One build thread's share of a bulk add: takes the next row from `next`
// until all are taken, the build is cancelled or another thread failed.
// Kept out of line so that sanitizer reports can name it (see the end of
// this file).
struct BulkAdd {
  BulkAdd(hnswlib::HierarchicalNSW<float>& h, const float* r, std::size_t d, std::size_t n, std::size_t first,
          const std::atomic<bool>& stop)
      : hnsw(h), rows(r), dim(d), count(n), first_label(first), cancel(stop) {}
  hnswlib::HierarchicalNSW<float>& hnsw;
  const float* rows;
  std::size_t dim;
  std::size_t count;
  std::size_t first_label;
  const std::atomic<bool>& cancel;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
};

__attribute__((noinline)) void hnsw_build_worker(BulkAdd& job) {
  while (!job.cancel.load(std::memory_order_relaxed) && !job.failed.load(std::memory_order_relaxed)) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return;
    try {
      job.hnsw.addPoint(job.rows + i * job.dim, job.first_label + i);
    } catch (...) {
      std::lock_guard lock(job.error_mutex);
      if (!job.error) job.error = std::current_exception();
      job.failed.store(true);
      return;
    }
  }
}

// Adds rows[i] under label first_label + i on `threads` threads (the caller's
// included; a thread the system refuses leaves its rows to the others).
// Stops early once `cancel` is set. The first error stops the others and is
// rethrown after every thread has joined.
void add_rows_parallel(hnswlib::HierarchicalNSW<float>& hnsw, const float* rows, std::size_t dim,
                       std::size_t count, std::size_t first_label, std::size_t threads,
                       const std::atomic<bool>& cancel) {
  BulkAdd job(hnsw, rows, dim, count, first_label, cancel);
  if (threads > 1 && count > threads * 4) {
    std::vector<platform::Thread> pool;
    platform::start_threads(
        pool, threads - 1,
        [&job](std::size_t) {
          platform::set_current_thread_name("ann-build");
          hnsw_build_worker(job);
        },
        "the vector index build's");
    hnsw_build_worker(job);
    for (auto& th : pool) th.join_logged("a vector index build thread");  // its rows' errors are in the job
  } else {
    hnsw_build_worker(job);
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace

struct HNSWIndex::State {
  explicit State(std::size_t ef) : ef_query(ef) {}

  // Guards everything below and every call into `index`.
  std::recursive_mutex lock;
  std::unique_ptr<Graph> index;
  std::unordered_map<std::string, std::size_t> id_to_label;
  std::unordered_map<std::size_t, std::string> label_to_id;
  std::size_t next_label = 0;
  std::size_t ef_query;
  bool building = false;
  // Changes reported during a build: a vector for an add or replacement,
  // nothing for a removal; one entry per id, at its first position.
  base::OrderedMap<std::string, std::optional<std::vector<float>>> journal;
  int drift_strikes = 0;
  std::function<void()> build_started_hook;
  std::function<void()> build_installed_hook;

  std::atomic<std::size_t> build_threads{std::max(1u, std::thread::hardware_concurrency())};

  // The background thread.
  std::mutex thread_mutex;
  platform::Thread thread;
  std::atomic<bool> thread_running{false};
};

HNSWIndex::HNSWIndex(std::size_t ef_query, std::size_t min_size)
    : state_(std::make_unique<State>(ef_query)), min_size_(min_size) {}

HNSWIndex::~HNSWIndex() { shutdown(); }

bool HNSWIndex::library_available() { return true; }

// --- locked steps (caller holds state_->lock and an index is installed) ---

namespace {

void add_locked(HNSWIndex::State& s, std::atomic<std::size_t>& live, std::atomic<std::size_t>& capacity,
                const std::string& node_id, const std::vector<float>& vec) {
  Graph& g = *s.index;
  check_dimension(vec.size(), g.dim);
  if (auto it = s.id_to_label.find(node_id); it != s.id_to_label.end()) {
    g.hnsw->addPoint(vec.data(), it->second);  // replaces the element's vector
    return;
  }
  std::size_t cap = capacity.load(std::memory_order_relaxed);
  if (s.next_label >= cap) {
    const std::size_t new_capacity = std::max(cap * 2, s.next_label + 1024);
    g.hnsw->resizeIndex(new_capacity);
    capacity.store(new_capacity, std::memory_order_release);
  }
  const std::size_t label = s.next_label++;
  g.hnsw->addPoint(vec.data(), label);
  s.id_to_label.emplace(node_id, label);
  s.label_to_id.emplace(label, node_id);
  live.fetch_add(1, std::memory_order_acq_rel);
}

void remove_locked(HNSWIndex::State& s, std::atomic<std::size_t>& live, const std::string& node_id) {
  auto it = s.id_to_label.find(node_id);
  if (it == s.id_to_label.end()) return;
  const std::size_t label = it->second;
  s.id_to_label.erase(it);
  s.label_to_id.erase(label);
  try {
    s.index->hnsw->markDelete(label);
  } catch (const std::runtime_error&) {
    hnsw_index_logger()->debug(base::pct("hnsw: mark_deleted failed for %s", node_id.substr(0, 8)));
  }
  live.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

void HNSWIndex::notify_added(const std::string& node_id, std::span<const float> embedding) {
  State& s = *state_;
  std::lock_guard lock(s.lock);
  if (s.building) {
    s.journal.insert_or_assign(node_id, unit_copy(embedding));
    return;
  }
  if (!s.index) return;
  add_locked(s, live_, capacity_, node_id, unit_copy(embedding));
}

void HNSWIndex::notify_removed(const std::string& node_id) {
  State& s = *state_;
  std::lock_guard lock(s.lock);
  if (s.building) {
    s.journal.insert_or_assign(node_id, std::nullopt);
    return;
  }
  if (!s.index) return;
  remove_locked(s, live_, node_id);
}

bool HNSWIndex::build(const EmbeddingMatrix& matrix) {
  State& s = *state_;
  if (!library_available()) return false;
  if (matrix.count() < min_size_) return false;
  if (cancel_requested()) return false;
  std::function<void()> hook;
  {
    std::lock_guard lock(s.lock);
    if (s.building) return false;
    s.building = true;
    s.journal.clear();
    hook = s.build_started_hook;
  }
  // A build that ends without installing its index clears the flag on its
  // way out; one that installs it clears it in the swap itself.
  struct EndBuilding {
    State& s;
    bool armed = true;
    ~EndBuilding() {
      if (!armed) return;
      std::lock_guard lock(s.lock);
      s.building = false;
    }
  } end_building{s};

  if (hook) hook();

  // Snapshot in ascending id order, streamed chunk by chunk into the new
  // graph so that no full copy of the matrix is ever held.
  std::vector<std::string> ids;
  {
    NodeIdSet id_set = matrix.get_node_ids();
    ids.reserve(id_set.size());
    for (auto it = id_set.begin(); it != id_set.end();) {
      auto node = id_set.extract(it++);
      ids.push_back(std::move(node.value()));
    }
  }
  if (ids.size() < min_size_) return false;
  std::sort(ids.begin(), ids.end());

  auto capacity_for = [](std::size_t n) { return n + std::max<std::size_t>(1024, n / 4); };
  const std::size_t threads = std::max<std::size_t>(1, s.build_threads.load());
  std::size_t capacity = capacity_for(ids.size());
  std::unique_ptr<Graph> graph;
  std::vector<std::string> valid_ids;
  valid_ids.reserve(ids.size());

  for (std::size_t start = 0; start < ids.size(); start += BUILD_CHUNK) {
    if (cancel_requested()) return false;
    EmbeddingMatrix::GatheredRows chunk = matrix.gather_vectors(ids, start, start + BUILD_CHUNK);
    if (chunk.positions.empty()) continue;
    if (!graph) {
      graph = std::make_unique<Graph>(chunk.dimension, capacity);
    } else {
      check_dimension(chunk.dimension, graph->dim);
    }
    const std::size_t first_label = valid_ids.size();
    for (std::size_t pos : chunk.positions) valid_ids.push_back(std::move(ids[pos]));
    add_rows_parallel(*graph->hnsw, chunk.rows.data(), graph->dim, chunk.positions.size(), first_label,
                      threads, cancel_);
    if (cancel_requested()) return false;
  }
  std::vector<std::string>().swap(ids);

  const std::size_t n = valid_ids.size();
  if (n < min_size_ || !graph) return false;
  if (capacity_for(n) != capacity) {
    capacity = capacity_for(n);
    graph->hnsw->resizeIndex(capacity);
  }
  graph->hnsw->setEf(s.ef_query);

  // Label maps are made before taking the lock; the swap itself is quick.
  std::unordered_map<std::string, std::size_t> id_to_label;
  std::unordered_map<std::size_t, std::string> label_to_id;
  id_to_label.reserve(n);
  label_to_id.reserve(n);
  for (std::size_t label = 0; label < n; ++label) {
    id_to_label.emplace(valid_ids[label], label);
    label_to_id.emplace(label, std::move(valid_ids[label]));
  }

  std::unique_ptr<Graph> old;
  std::function<void()> installed_hook;
  {
    std::lock_guard lock(s.lock);
    // Journalling ends with the swap, under the same lock: a change reported
    // after it goes straight to the new index, one reported before it is in
    // the journal replayed here. Nothing falls in between.
    s.building = false;
    end_building.armed = false;
    installed_hook = s.build_installed_hook;
    old = std::move(s.index);
    s.index = std::move(graph);
    capacity_.store(capacity, std::memory_order_release);
    s.id_to_label.swap(id_to_label);
    s.label_to_id.swap(label_to_id);
    s.next_label = n;
    live_.store(n, std::memory_order_release);
    s.drift_strikes = 0;
    usable_.store(true, std::memory_order_release);
    auto journal = std::move(s.journal);
    s.journal.clear();
    for (auto& [node_id, vec] : journal) {
      if (vec) {
        add_locked(s, live_, capacity_, node_id, *vec);
      } else {
        remove_locked(s, live_, node_id);
      }
    }
  }
  if (installed_hook) installed_hook();
  return true;
}

// --- search ---

namespace {

void retire_locked(HNSWIndex::State& s, std::atomic<bool>& usable, std::atomic<std::size_t>& live,
                   std::atomic<std::size_t>& capacity) {
  s.index.reset();
  std::unordered_map<std::string, std::size_t>().swap(s.id_to_label);
  std::unordered_map<std::size_t, std::string>().swap(s.label_to_id);
  s.next_label = 0;
  capacity.store(0, std::memory_order_release);
  live.store(0, std::memory_order_release);
  s.drift_strikes = 0;
  usable.store(false, std::memory_order_release);
}

// One k-nearest query; nothing when the library cannot return k results.
std::optional<Ranking> query_locked(HNSWIndex::State& s, std::size_t live, std::span<const float> query,
                                    long top_k, const NodeIdSet* node_ids, long k_override,
                                    std::optional<std::size_t> ef) {
  const long live_l = static_cast<long>(live);
  const long k = k_override != 0 ? k_override : std::min(live_l, top_k * static_cast<long>(ANN_OVERSAMPLE));
  if (k <= 0) return Ranking{};
  Graph& g = *s.index;
  check_dimension(query.size(), g.dim);
  const std::vector<float> q = unit_copy(query);
  g.hnsw->setEf(std::max<std::size_t>(ef.value_or(s.ef_query), static_cast<std::size_t>(k)));
  std::priority_queue<std::pair<float, hnswlib::labeltype>> found;
  try {
    found = g.hnsw->searchKnn(q.data(), static_cast<std::size_t>(k));
  } catch (const std::runtime_error& e) {
    hnsw_index_logger()->debug("hnsw: knn query failed: {}", e.what());
    return std::nullopt;
  }
  if (found.size() < static_cast<std::size_t>(k)) return std::nullopt;
  // The queue pops farthest first.
  std::vector<std::pair<float, hnswlib::labeltype>> nearest;
  nearest.reserve(found.size());
  while (!found.empty()) {
    nearest.push_back(found.top());
    found.pop();
  }
  Ranking out;
  for (auto it = nearest.rbegin(); it != nearest.rend(); ++it) {
    auto id = s.label_to_id.find(it->second);
    if (id == s.label_to_id.end()) continue;
    if (node_ids != nullptr && node_ids->count(id->second) == 0) continue;
    out.emplace_back(id->second, 1.0 - static_cast<double>(it->first));
    if (static_cast<long>(out.size()) >= top_k) break;
  }
  return out;
}

}  // namespace

Ranking HNSWIndex::search(std::span<const float> query, const EmbeddingMatrix& matrix, int top_k,
                          const NodeIdSet* node_ids, std::optional<std::size_t> ef) {
  State& s = *state_;
  std::lock_guard lock(s.lock);
  const std::size_t live = live_.load(std::memory_order_relaxed);
  if (!s.index || live == 0) return {};
  const long k = top_k;

  const long small_filter = std::max(k * static_cast<long>(ANN_OVERSAMPLE), static_cast<long>(s.ef_query));
  if (node_ids != nullptr && static_cast<long>(node_ids->size()) <= small_filter) {
    return matrix.similarity_to_vector(query, node_ids, top_k);
  }

  const std::size_t rows = matrix.count();
  if (rows != live) {
    ++s.drift_strikes;
    hnsw_index_logger()->warn(base::pct(
        "hnsw: matrix/index count drift (%d != %d, strike %d/%d) -- serving this query by exact scan", rows,
        live, s.drift_strikes, DRIFT_HEAL_THRESHOLD));
    if (s.drift_strikes >= DRIFT_HEAL_THRESHOLD) {
      hnsw_index_logger()->warn(
          "hnsw: persistent drift -- retiring index for rebuild (S1292 class: an index must never hide matrix "
          "members it has not seen)");
      retire_locked(s, usable_, live_, capacity_);
    }
    return matrix.similarity_to_vector(query, node_ids, top_k);
  }
  s.drift_strikes = 0;

  const long enough = std::min(k, static_cast<long>(live));
  if (auto first = query_locked(s, live, query, k, node_ids, 0, ef);
      first && static_cast<long>(first->size()) >= enough) {
    return std::move(*first);
  }
  const long widened = std::min(static_cast<long>(live), k * static_cast<long>(ANN_OVERSAMPLE) * 4);
  if (auto second = query_locked(s, live, query, k, node_ids, widened, ef);
      second && static_cast<long>(second->size()) >= enough) {
    return std::move(*second);
  }
  return matrix.similarity_to_vector(query, node_ids, top_k);
}

void HNSWIndex::clear() {
  State& s = *state_;
  std::unique_ptr<Graph> old;
  {
    std::lock_guard lock(s.lock);
    old = std::move(s.index);
    retire_locked(s, usable_, live_, capacity_);
    s.journal.clear();
    s.building = false;
  }
}

std::string HNSWIndex::repr() const {
  return fmt::format("HNSWIndex(live={}, capacity={}, usable={})", built_count(), capacity(),
                     is_usable() ? "True" : "False");
}

// --- background thread ---

bool HNSWIndex::start_background(std::function<void()> task, std::function<void()> finally) {
  State& s = *state_;
  std::lock_guard guard(s.thread_mutex);
  if (cancel_requested()) return false;
  if (s.thread_running.load(std::memory_order_acquire)) return false;
  s.thread.join_logged("the vector index's build thread");  // the previous task has finished
  s.thread_running.store(true, std::memory_order_release);
  try {
    s.thread = platform::start_thread([&s, task = std::move(task), finally = std::move(finally)]() {
      platform::set_current_thread_name("ann-build");
      core::TransitionLock::set_current_thread_name("ann-build");
      try {
        task();
      } catch (const std::exception& e) {
        hnsw_index_logger()->warn("ann-build task failed: {}", e.what());
      } catch (...) {
        hnsw_index_logger()->warn("ann-build task failed with an unknown error");
      }
      // The thread counts as idle before `finally` runs, so whoever `finally`
      // releases can start the next task at once.
      s.thread_running.store(false, std::memory_order_release);
      if (finally) {
        try {
          finally();
        } catch (const std::exception& e) {
          hnsw_index_logger()->warn("ann-build task failed while finishing: {}", e.what());
        }
      }
    });
  } catch (...) {
    s.thread_running.store(false, std::memory_order_release);
    throw;
  }
  return true;
}

bool HNSWIndex::background_running() const { return state_->thread_running.load(std::memory_order_acquire); }

void HNSWIndex::shutdown() {
  cancel_.store(true, std::memory_order_release);
  State& s = *state_;
  std::lock_guard guard(s.thread_mutex);
  if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id())
    s.thread.join_logged("the vector index's build thread");
}

void HNSWIndex::set_build_threads(std::size_t threads) { state_->build_threads.store(std::max<std::size_t>(1, threads)); }
std::size_t HNSWIndex::build_threads() const { return state_->build_threads.load(); }

// --- diagnostics ---

std::size_t HNSWIndex::next_label() const {
  std::lock_guard lock(state_->lock);
  return state_->next_label;
}

int HNSWIndex::drift_strikes() const {
  std::lock_guard lock(state_->lock);
  return state_->drift_strikes;
}

bool HNSWIndex::building() const {
  std::lock_guard lock(state_->lock);
  return state_->building;
}

std::size_t HNSWIndex::journal_size() const {
  std::lock_guard lock(state_->lock);
  return state_->journal.size();
}

std::optional<std::size_t> HNSWIndex::label_of(const std::string& node_id) const {
  std::lock_guard lock(state_->lock);
  auto it = state_->id_to_label.find(node_id);
  if (it == state_->id_to_label.end()) return std::nullopt;
  return it->second;
}

void HNSWIndex::set_build_started_hook(std::function<void()> hook) {
  std::lock_guard lock(state_->lock);
  state_->build_started_hook = std::move(hook);
}

void HNSWIndex::set_build_installed_hook(std::function<void()> hook) {
  std::lock_guard lock(state_->lock);
  state_->build_installed_hook = std::move(hook);
}

}  // namespace orvel::embeddings

#if defined(__SANITIZE_THREAD__)
// hnswlib's own locking and its concurrent insertion, as ThreadSanitizer sees
// them: per-element locks are taken in graph order, which varies, but the
// level structure of an insertion rules the cycles out; and the level
// generator is read unlocked by concurrent inserts (on the private graph of a
// build only). Reports on anything else still fire. Weak, so that a binary
// with its own list can replace this one.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "deadlock:hnswlib::HierarchicalNSW\n"
         "race:hnsw_build_worker\n";
}
#endif
