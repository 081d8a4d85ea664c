#pragma once
// HNSWIndex: approximate nearest neighbours over the unit rows of an
// EmbeddingMatrix (hnswlib, inner product on unit vectors = cosine).
//
// Every indexed node id gets an integer label; labels are never reused
// within one index (a removed node's element stays marked deleted and the
// node gets a new label if it comes back). The index is built from a
// snapshot of the matrix; the long part of a build runs without the index
// lock, and changes reported meanwhile are journalled and replayed when the
// new index is swapped in (journalling ends in that same locked step). A search whose matrix holds a different number of
// rows than the index is served by an exact scan, and three such searches in
// a row retire the index so that the owner builds a new one.
//
// Thread safety: one recursive mutex guards the state and every call into
// the library index; search holds it for its whole run. The properties read
// atomics without it. The index may own one background thread ("ann-build")
// started through start_background(); the destructor cancels a running
// build and joins that thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "orvel/embeddings/similarity.hpp"

namespace orvel::embeddings {

class EmbeddingMatrix;

// Text search takes the index path only from this many matrix rows.
inline constexpr std::size_t ANN_MIN_POOL_SEEDS = 800000;
// Node-to-node search may take the index path from this many matrix rows.
inline constexpr std::size_t ANN_MIN_POOL_KNN = 10000;
// Default min_size: build declines below it.
inline constexpr std::size_t MIN_SIZE_FOR_ANN = ANN_MIN_POOL_KNN;
inline constexpr std::size_t HNSW_M = 16;
inline constexpr std::size_t HNSW_EF_CONSTRUCTION = 200;
// Default query-time ef.
inline constexpr std::size_t HNSW_EF_QUERY = 512;
// The ef node-to-node search passes to search().
inline constexpr std::size_t ANN_EF_KNN = 128;
// Over-fetch factor of every index query; also sizes the small-filter bound.
inline constexpr std::size_t ANN_OVERSAMPLE = 4;
inline constexpr std::size_t HNSW_SEED = 100;
// Consecutive drifted searches that retire the index.
inline constexpr int DRIFT_HEAL_THRESHOLD = 3;
// Rows per bulk add during a build.
inline constexpr std::size_t BUILD_CHUNK = 100000;

class HNSWIndex {
 public:
  explicit HNSWIndex(std::size_t ef_query = HNSW_EF_QUERY, std::size_t min_size = MIN_SIZE_FOR_ANN);
  // Cancels a running build and joins the background thread.
  ~HNSWIndex();
  HNSWIndex(const HNSWIndex&) = delete;
  HNSWIndex& operator=(const HNSWIndex&) = delete;

  // Whether this build carries the approximate-neighbour library (it always
  // does: hnswlib is a build dependency).
  static bool library_available();

  std::size_t min_size() const { return min_size_; }
  // An index is installed.
  bool is_usable() const { return usable_.load(std::memory_order_acquire); }
  // Node ids with a live label.
  std::size_t built_count() const { return live_.load(std::memory_order_acquire); }
  // The index keeps no clusters.
  std::size_t cluster_count() const { return 0; }
  // No index is installed and the library is present (a running build does
  // not count).
  bool needs_rebuild() const { return !is_usable() && library_available(); }

  // The node now has this embedding (scaled to unit length here). While a
  // build runs it is journalled; without an index it is dropped (the next
  // build takes the node from the matrix). Throws base::ValueError when the
  // length differs from the installed index's dimension.
  void notify_added(const std::string& node_id, std::span<const float> embedding);
  // The node no longer has an embedding (journalled or dropped likewise).
  void notify_removed(const std::string& node_id);

  // Builds a new index from the matrix and installs it; false when it
  // declines: matrix (or the rows still readable in it) below min_size,
  // another build running, or cancelled by shutdown(). Rows are added on
  // build_threads() threads, BUILD_CHUNK rows at a time. Errors propagate,
  // leaving any earlier index installed.
  bool build(const EmbeddingMatrix& matrix);

  // Top-k neighbours of `query` (a unit vector of the index's dimension),
  // restricted to `node_ids` when given; `ef` overrides the query-time ef.
  // Small filters, a matrix whose row count differs from the index, and a
  // short answer even after one widened query are served by the matrix's
  // exact scan. No index: an empty ranking.
  Ranking search(std::span<const float> query, const EmbeddingMatrix& matrix, int top_k = 10,
                 const NodeIdSet* node_ids = nullptr, std::optional<std::size_t> ef = std::nullopt);

  // Drops the index and the journal and stops journalling. A running build
  // is not stopped: it still installs its index when it completes.
  void clear();

  // "HNSWIndex(live=<n>, capacity=<n>, usable=True|False)"
  std::string repr() const;

  // --- background build thread ---

  // Runs `task` (typically a call of build() plus its logging) on the
  // index's own "ann-build" thread, then `finally` as the thread's last
  // action, once the thread already counts as idle. False, running neither,
  // when the previous task is still running or after shutdown(). An
  // exception that escapes `task` is logged as a warning. Throws
  // std::system_error when the thread cannot be created.
  bool start_background(std::function<void()> task, std::function<void()> finally = {});
  bool background_running() const;
  // Asks a running build to stop at its next step (it then declines) and
  // joins the background thread. Later builds and tasks decline. Idempotent.
  void shutdown();
  bool cancel_requested() const { return cancel_.load(std::memory_order_acquire); }

  // Threads that add rows during a build (default: all cores).
  void set_build_threads(std::size_t threads);
  std::size_t build_threads() const;

  // --- diagnostics ---
  std::size_t capacity() const { return capacity_.load(std::memory_order_acquire); }
  std::size_t next_label() const;
  int drift_strikes() const;
  bool building() const;
  std::size_t journal_size() const;
  std::optional<std::size_t> label_of(const std::string& node_id) const;
  // Called on the building thread right after a build has marked itself as
  // running and before it reads the matrix (tests use it to act mid-build).
  void set_build_started_hook(std::function<void()> hook);
  // Called on the building thread right after a build has installed its index
  // and released the lock, before build() returns.
  void set_build_installed_hook(std::function<void()> hook);

  struct State;  // hnsw_index.cpp

 private:
  std::unique_ptr<State> state_;
  const std::size_t min_size_;
  std::atomic<bool> usable_{false};
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> capacity_{0};
  std::atomic<bool> cancel_{false};
};

}  // namespace orvel::embeddings
