#pragma once
// Materialisation release policy: gives memory back by turning paged-in nodes
// that nobody uses back into stub nodes, a window of the node map per run and
// within a per-run budget, without losing anything storage does not hold.
//
// It measures itself through an invariant contract (owner "release"): how many
// of the previous run's releases were paged straight back in, and whether a
// node was released while the graph still owed storage a change of it.
//
// A policy built with the defaults is switched off. A host constructs it with
// its graph, switches it on and calls run() when it chooses. run() holds the
// graph's lock for the whole pass.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvel/base/json.hpp"

namespace orvel::core {

class Invariant;
class InvariantContract;
class MemoryGraph;
class MemoryNode;

// Holder count of a node that nobody but the node map holds: the node map's
// entry, the policy's working reference and the measuring call's own one.
inline constexpr long RELEASE_REFCOUNT_BASELINE = 3;
// What shared_ptr::use_count() reads in that situation: the node map's entry
// and the policy's working copy. use_count() has no reference of its own, so
// the baseline it is compared with is one less.
inline constexpr long RELEASE_USE_COUNT_BASELINE = RELEASE_REFCOUNT_BASELINE - 1;
inline constexpr std::int64_t DEFAULT_RELEASE_BUDGET = 2000;
inline constexpr std::int64_t DEFAULT_SCAN_LIMIT = 20000;
inline constexpr double MAX_REENTRY_PCT = 25.0;

// release_reentry_pct (bound 25.0, "last") and released_unpersisted_nodes
// (bound 0, "sum"), in that order.
const std::vector<Invariant>& release_invariants();

struct ReleaseReport {
  std::int64_t scanned = 0;
  std::int64_t released = 0;
  std::int64_t bytes_released = 0;
  std::int64_t skipped_hot = 0;
  std::int64_t skipped_unpersisted = 0;
  std::int64_t skipped_spec = 0;
  std::int64_t skipped_referenced = 0;
  std::int64_t skipped_encrypted = 0;
  std::int64_t reentered = 0;
  std::int64_t tracked = 0;
  double reentry_pct = 0.0;
  std::vector<std::string> breached;

  base::Json to_dict() const;
  friend bool operator==(const ReleaseReport&, const ReleaseReport&) = default;
};

struct ReleaseOptions {
  std::int64_t budget = DEFAULT_RELEASE_BUDGET;         // releases per run, >= 1
  std::int64_t scan_limit = DEFAULT_SCAN_LIMIT;         // ids visited per run, >= 1
  bool enabled = false;
  bool measure_bytes = true;
};

class MaterializationReleasePolicy {
 public:
  // Throws ValueError "budget must be >= 1, got <n>" or
  // "scan_limit must be >= 1, got <n>" (budget first). The graph is not examined.
  explicit MaterializationReleasePolicy(MemoryGraph& graph, ReleaseOptions options = {});
  virtual ~MaterializationReleasePolicy();
  MaterializationReleasePolicy(const MaterializationReleasePolicy&) = delete;
  MaterializationReleasePolicy& operator=(const MaterializationReleasePolicy&) = delete;

  // While false, run() does nothing. Change it only between runs.
  bool enabled;

  // One release pass.
  ReleaseReport run();
  InvariantContract& contract() { return *contract_; }
  // {"release_reentry_pct": ..., "released_unpersisted_nodes": ...}; null while unknown.
  base::Json gauges() const;

  // Where the next scan starts, and the ids released by the last full run.
  std::int64_t cursor() const { return cursor_; }
  const std::unordered_set<std::string>& tracked_ids() const { return released_ids_; }

 protected:
  // Whether the graph still owes storage a change of the node (dirty, added
  // or blob-changed). Virtual so that a check can prove the unpersisted
  // guard fires when this test misses a pending node.
  virtual bool is_unpersisted(const std::string& node_id) const;

 private:
  bool is_resident(const std::string& node_id) const;
  void consider(const std::string& node_id, ReleaseReport& report,
                std::unordered_set<std::string>& released_now);
  bool is_store_encrypted(const MemoryNode& node) const;
  // Bytes freed, or nullopt when the node was left materialised.
  std::optional<std::int64_t> release(const std::string& node_id,
                                      std::shared_ptr<MemoryNode>& node);

  MemoryGraph& graph_;
  std::int64_t budget_;
  std::int64_t scan_limit_;
  bool measure_bytes_;
  std::unique_ptr<InvariantContract> contract_;
  std::int64_t cursor_ = 0;
  std::unordered_set<std::string> released_ids_;
};

// Whether the memory graph offers the stub installation a release needs.
// Without it every run releases nothing (and logs one error).
bool graph_supports_release();

// The 19-key stub row of a full node, in the order storage's boot-time stub
// rows carry them; times in ISO-8601 form with 'T' and offset.
base::Json project_stub(const MemoryNode& node);
// Estimated bytes held by a node and everything it owns (records it shares
// with other nodes are not counted).
std::int64_t deep_size(const MemoryNode& node);

}  // namespace orvel::core
