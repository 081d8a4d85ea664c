/*
 * Frees memory by swapping fully loaded graph nodes for stubs. Each run holds the graph lock,
 * first counts how many nodes released by the run before are loaded again, then walks a bounded
 * window of node ids from where that run stopped. Each id goes through the tests in consider, and
 * a node that passes them all goes to release, which projects a row, builds a stub from it and
 * installs it. The cursor and the set of released ids carry over between runs, and two invariants
 * watch for thrashing and for unsaved changes being dropped.
 */
#include "orvel/core/release_policy.hpp"

#include <algorithm>
#include <concepts>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/invariants.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"

namespace orvel::core {

namespace {

const base::Logger& release_policy_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.materialization_release");
  return log;
}

// The graph operation that puts a stub in place of the full node held under
// an id, the reverse of paging in: the id taken out of every index
// (the projection layer hears on_node_full_remove), the stub stored at the
// same map position and filed by its own values (on_node_added), its state
// and classification snapshots recorded, the materialised mark forgotten;
// hot cache, id graph, edges, clusters and delta sets untouched.
template <typename G>
concept StubInstallingGraph =
    requires(G& g, const std::string& id, const std::shared_ptr<MemoryNode>& stub) {
      g._install_stub(id, stub);
    };

// This is a template because release is not one: the code after the if constexpr in release is
// still compiled when the graph lacks _install_stub, so the direct call has to sit in a branch
// that is discarded on instantiation. Returns whether a stub was installed.
template <typename G>
bool install_stub(G& graph, const std::string& id, const std::shared_ptr<MemoryNode>& stub) {
  if constexpr (StubInstallingGraph<G>) {
    graph._install_stub(id, stub);
    return true;
  } else {
    (void)graph;
    (void)id;
    (void)stub;
    return false;
  }
}

// Counts capacity, not length, plus one byte for the terminator: a capacity of 30 gives 31, a
// capacity of 15 gives 0.
std::int64_t heap_bytes(const std::string& s) {
  // Short texts live inside the string object itself.
  return s.capacity() > 15 ? static_cast<std::int64_t>(s.capacity()) + 1 : 0;
}
std::int64_t heap_bytes(const std::optional<std::string>& s) { return s ? heap_bytes(*s) : 0; }
// Unused slots count as well: a vector with capacity 4 that holds two short strings gives 4 *
// sizeof(std::string).
std::int64_t heap_bytes(const std::vector<std::string>& v) {
  std::int64_t total = static_cast<std::int64_t>(v.capacity() * sizeof(std::string));
  for (const auto& s : v) total += heap_bytes(s);
  return total;
}

// Reads the same three delta sets as is_unpersisted but shares no code with it, so a set dropped
// from that test is still noticed when consider checks the release afterwards.
bool pending_persistence(const MemoryGraph& graph, const std::string& id) {
  return graph.delta_contains(DeltaSet::added_nodes, id) ||
         graph.delta_contains(DeltaSet::blob_changed_nodes, id) ||
         graph.delta_contains(DeltaSet::dirty_nodes, id);
}

}  // namespace

// Settled at compile time. When false, release returns nothing for every candidate, so a run still
// scans and counts skips but frees no node.
bool graph_supports_release() { return StubInstallingGraph<MemoryGraph>; }

// The names are the keys that run and consider pass to observe, so a rename has to be made in both
// places.
const std::vector<Invariant>& release_invariants() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::vector<Invariant>& invariants = *new std::vector<Invariant>{
      Invariant("release_reentry_pct", MAX_REENTRY_PCT,
                "percent of the nodes this policy released that were paged back in before the "
                "next check -- wasted SQLite reads, decrypts and index churn under the graph lock, "
                "in exchange for bytes that did not stay freed. Not `nodes_released`, which reads "
                "high precisely when the policy is working.",
                "ReleasePolicyInvariants.ReentryBreachesWhenReleasesArePagedStraightBackIn: "
                "released nodes paged straight back in before the next run (the release thrashes)",
                "S1482a: HotNodeCache held its DECLARED bound (10,000 entries) while the quantity "
                "that actually hurt -- cost per eviction -- went 1.2us to 585us. A release policy "
                "that hits its byte target by thrashing the page-in path would read green the same "
                "way.",
                "last"),
      Invariant("released_unpersisted_nodes", 0,
                "nodes released while the graph still owed storage their content. "
                "Re-materialization reads the row that IS on disk, so the unpersisted change is "
                "gone -- with no error and no log line, because the node still exists and still "
                "answers.",
                "ReleasePolicyInvariants.UnpersistedReleaseBreaches: a node with a pending change "
                "released because the unpersisted test missed it",
                "S1468: 44,189 beliefs were lost by exactly this shape -- a replacement that never "
                "reached disk while the graph acted as though it had. Nothing reported it for "
                "roughly four months.",
                "sum"),
  };
  return invariants;
}

// tracked, reentered and reentry_pct speak of the previous run's releases; the other counts belong
// to the run that made the report.
base::Json ReleaseReport::to_dict() const {
  base::Json out = base::Json::object();
  out["scanned"] = scanned;
  out["released"] = released;
  out["bytes_released"] = bytes_released;
  out["skipped_hot"] = skipped_hot;
  out["skipped_unpersisted"] = skipped_unpersisted;
  out["skipped_spec"] = skipped_spec;
  out["skipped_referenced"] = skipped_referenced;
  out["skipped_encrypted"] = skipped_encrypted;
  out["reentered"] = reentered;
  out["tracked"] = tracked;
  out["reentry_pct"] = reentry_pct;
  out["breached"] = breached;
  return out;
}

MaterializationReleasePolicy::MaterializationReleasePolicy(MemoryGraph& graph, ReleaseOptions options)
    : enabled(options.enabled),
      graph_(graph),
      budget_(options.budget),
      scan_limit_(options.scan_limit),
      measure_bytes_(options.measure_bytes) {
  // With a budget or scan limit of zero the loop in run would never look at a node, so both are
  // refused before the contract is built.
  if (options.budget < 1) throw base::ValueError(fmt::format("budget must be >= 1, got {}", options.budget));
  if (options.scan_limit < 1)
    throw base::ValueError(fmt::format("scan_limit must be >= 1, got {}", options.scan_limit));
  contract_ = std::make_unique<InvariantContract>("release", release_invariants(), release_policy_logger());
}

// Defined here, where invariants.hpp is included, because destroying contract_ needs the complete
// InvariantContract type.
MaterializationReleasePolicy::~MaterializationReleasePolicy() = default;

base::Json MaterializationReleasePolicy::gauges() const { return contract_->gauges(); }

ReleaseReport MaterializationReleasePolicy::run() {
  ReleaseReport report;
  // Tested before the lock is taken, so a disabled policy never waits for the graph or holds it
  // up.
  if (!enabled) return report;
  // The whole pass runs as one graph operation: the holder-count and pending
  // tests mean something only while no other operation can interleave.
  MemoryGraph::Lock held = graph_.lock();
  // A stub is only useful if the full node can be read back from storage. Returning before
  // begin_cycle leaves the cursor, the tracked ids and the contract as the previous run left them.
  if (!graph_.storage_backend()) {
    release_policy_logger()->debug("[IBA-22] release skipped: graph has no storage backend");
    return report;
  }
  contract_->begin_cycle();

  // Must happen before the scan, whose releases replace this set. With 40 ids tracked and 10
  // resident again the rate is 25.0; with none tracked it is 0.0, which avoids a division by zero.
  // An id deleted since the last run still counts in tracked but not in reentered.
  report.tracked = static_cast<std::int64_t>(released_ids_.size());
  for (const auto& id : released_ids_)
    if (is_resident(id)) ++report.reentered;
  report.reentry_pct = report.tracked == 0 ? 0.0
                                           : 100.0 * static_cast<double>(report.reentered) /
                                                 static_cast<double>(report.tracked);

  std::unordered_set<std::string> released_now;
  const std::vector<std::string> ids = graph_.node_ids();
  const auto total = static_cast<std::int64_t>(ids.size());
  std::int64_t cursor = cursor_;
  if (total != 0) {
    // The cursor is a position in the id list, not an id, and the list may have shrunk since the
    // last run.
    if (cursor >= total) cursor = 0;
    // Capping the window at the total keeps a position from being visited twice in one run. With
    // 10 ids, the cursor at 8 and a limit of 5, the positions are 8, 9, 0, 1 and 2, and the next
    // run starts at (8 + 5) % 10 = 3.
    const std::int64_t window = std::min(scan_limit_, total);
    for (std::int64_t offset = 0; offset < window; ++offset) {
      // Tested before the id is counted in scanned, so the id at which the budget ends the loop is
      // the first one the next run looks at.
      if (report.released >= budget_) break;
      const std::string& id = ids[static_cast<std::size_t>((cursor + offset) % total)];
      ++report.scanned;
      consider(id, report, released_now);
    }
    cursor = (cursor + report.scanned) % total;
  }
  cursor_ = cursor;
  // Replaces the old set instead of adding to it, so a released node is watched only until the
  // next completed run.
  released_ids_ = std::move(released_now);

  // The rate has to be observed before check sets breached; consider has already observed any
  // unpersisted release during the scan.
  contract_->observe("release_reentry_pct", report.reentry_pct);
  report.breached = contract_->check(fmt::format("{} released, {} B, {}/{} back", report.released,
                                                 report.bytes_released, report.reentered,
                                                 report.tracked));
  return report;
}

// A node that no longer exists gives a null pointer and counts as not resident.
bool MaterializationReleasePolicy::is_resident(const std::string& node_id) const {
  const auto node = graph_.get_node_thin(node_id);
  return node && node->_materialized;
}

bool MaterializationReleasePolicy::is_unpersisted(const std::string& node_id) const {
  return graph_.delta_contains(DeltaSet::dirty_nodes, node_id) ||
         graph_.delta_contains(DeltaSet::added_nodes, node_id) ||
         graph_.delta_contains(DeltaSet::blob_changed_nodes, node_id);
}

// Without an encryption manager no node counts as sealed; otherwise the manager decides from the
// node's sensitivity.
bool MaterializationReleasePolicy::is_store_encrypted(const MemoryNode& node) const {
  const auto sealer = graph_.encryption_manager();
  if (!sealer) return false;
  try {
    return sealer->should_encrypt(node.sensitivity);
  } catch (const std::exception& e) {
    // In doubt the node counts as sealed and is left alone.
    release_policy_logger()->debug("[IBA-22] sealing decision failed for {}: {}", base::short_id(node.id), e.what());
    return true;
  }
}

// The first test that matches decides, so an id raises at most one of the skip and release
// counters. What remains of scanned after subtracting them is the ids that were gone, were already
// stubs, or could not be released.
void MaterializationReleasePolicy::consider(const std::string& node_id, ReleaseReport& report,
                                            std::unordered_set<std::string>& released_now) {
  std::shared_ptr<MemoryNode> node = graph_.get_node_thin(node_id);
  if (!node) return;
  if (!node->_materialized) return;
  if (graph_.hot_cache().contains(node_id)) {
    ++report.skipped_hot;
    return;
  }
  if (is_unpersisted(node_id)) {
    ++report.skipped_unpersisted;
    return;
  }
  // project_stub writes has_spec as 0 without looking at the node, which holds only because of
  // this test. The row has no field for an episodic context either.
  if (node->spec || node->episodic_context || node->has_spec_data()) {
    ++report.skipped_spec;
    return;
  }
  if (is_store_encrypted(*node)) {
    ++report.skipped_encrypted;
    return;
  }
  // The local pointer is itself one of the holders counted here. Anyone else holding the node
  // would keep using an object that the graph has replaced with the stub, so such a node stays.
  if (node.use_count() > RELEASE_USE_COUNT_BASELINE) {
    ++report.skipped_referenced;
    return;
  }
  // Taken before the release clears the dirty mark, so the guard sees what the
  // graph owed storage at the moment the node was released.
  const bool pending_before = pending_persistence(graph_, node_id);
  // An empty result means the graph still holds the full node, so nothing is counted or tracked.
  // Zero is a valid result and counts as a release; it is what comes back when measuring is off.
  const std::optional<std::int64_t> freed = release(node_id, node);
  if (!freed) return;
  ++report.released;
  report.bytes_released += *freed;
  released_now.insert(node_id);
  // The second reading also catches a mark that was set while the stub was being installed.
  if (pending_before || pending_persistence(graph_, node_id))
    contract_->observe("released_unpersisted_nodes", 1);
}

// The pointer is taken by reference, so the call adds no holder to the count tested in consider.
std::optional<std::int64_t> MaterializationReleasePolicy::release(const std::string& node_id,
                                                                  std::shared_ptr<MemoryNode>& node) {
  if constexpr (!StubInstallingGraph<MemoryGraph>) {
    // The static initialiser runs once per process, so the error is logged for the first candidate
    // and not for each one.
    static const bool logged = [] {
      release_policy_logger()->error("[IBA-22] release unavailable: the memory graph cannot install stub nodes");
      return true;
    }();
    (void)logged;
    return std::nullopt;
  }

  std::shared_ptr<MemoryNode> stub;
  // Row and stub are built completely before the graph is touched, so a failure here leaves the
  // full node in place. A null stub is turned into an exception to take the same way out.
  try {
    const base::Json row = project_stub(*node);
    stub = get_node_class()->from_stub(row, graph_.clock());
    if (!stub) throw base::Error("node class built no stub");
  } catch (const std::exception& e) {
    release_policy_logger()->warn("[IBA-22] could not project a stub for {}; left materialized: {}",
                   base::short_id(node_id), e.what());
    return std::nullopt;
  }

  // The stub is filed under the same domains, source project, entities and
  // session as the full node, so lookups by any of them still find it while
  // it is released. The stub row carries none of them.
  const ContextMetadata& ctx = *node->context;
  // mut() is called only when there is a value to carry over, so a node without any leaves the
  // stub's context record as from_stub made it.
  if (!ctx.domain.empty() || !ctx.entities.empty() || ctx.session_id) {
    ContextMetadata& stub_ctx = stub->context.mut();
    stub_ctx.domain = ctx.domain;
    stub_ctx.entities = ctx.entities;
    stub_ctx.session_id = ctx.session_id;
  }
  if (node->provenance->source_project)
    stub->provenance.mut().source_project = node->provenance->source_project;
  // Nor does it carry the expiry, which expiration reads from the node as
  // held, or the streaming decay rate, which decay reads the same way.
  if (node->temporal.expires_at)
    stub->temporal.set_expiration(*node->temporal.expires_at, node->temporal.expiration_policy);
  stub->temporal.streaming_decay_rate = node->temporal.streaming_decay_rate;

  const std::int64_t before = measure_bytes_ ? deep_size(*node) : 0;
  install_stub(graph_, node_id, stub);
  // Only the dirty mark is dropped here; the added and blob-changed marks stay as they are, and
  // consider reads them again after the release.
  graph_.delta_erase(DeltaSet::dirty_nodes, node_id);
  if (!measure_bytes_) return 0;
  // Both sizes are estimates and a stub can measure larger than its node: 900 before and 950 after
  // gives 0, not -50, so bytes_released never falls.
  return std::max<std::int64_t>(0, before - deep_size(*stub));
}

// Builds the row that from_stub reads. Enums become their text, flags 0 or 1, times ISO text, and
// absent optionals JSON null, so the same keys are present in every row.
base::Json project_stub(const MemoryNode& node) {
  base::Json row = base::Json::object();
  auto opt_text = [](const std::optional<std::string>& v) -> base::Json {
    return v ? base::Json(*v) : base::Json(nullptr);
  };
  row["id"] = node.id;
  row["content"] = node.content;
  row["memory_kind"] = std::string(value_text(node.memory_kind));
  row["epistemic_classification"] = std::string(value_text(node.epistemic.classification));
  row["state"] = std::string(value_text(node.state));
  row["created_at"] = base::format_iso(node.temporal.created_at);
  row["accessibility"] = node.accessibility;
  row["salience_score"] = node.salience.score;
  row["cluster_id"] = opt_text(node.cluster_id);
  row["is_gateway"] = node.is_gateway ? 1 : 0;
  row["last_accessed"] = base::format_iso(node.temporal.last_accessed);
  row["access_count"] = node.temporal.access_count;
  row["superseded_by"] = opt_text(node.superseded_by);
  row["supersedes"] = opt_text(node.supersedes);
  row["significant"] = node.significant ? 1 : 0;
  row["decay_resistance"] = node.decay_resistance;
  row["has_spec"] = 0;  // nodes with a spec are never released
  row["sensitivity"] = opt_text(node.sensitivity);
  row["consolidated_at"] = node.temporal.consolidated_at
                               ? base::Json(base::format_iso(*node.temporal.consolidated_at))
                               : base::Json(nullptr);
  return row;
}

// Estimates a node's memory from object sizes and reserved capacities; allocator overhead is not
// included. An embedding with room for 768 floats adds 768 * 4 = 3072 bytes where a float takes
// four.
std::int64_t deep_size(const MemoryNode& node) {
  std::int64_t total = static_cast<std::int64_t>(sizeof(MemoryNode));
  total += heap_bytes(node.id) + heap_bytes(node.content);
  if (node.content_embedding)
    total += static_cast<std::int64_t>(node.content_embedding->capacity() * sizeof(float));
  // Records still shared with every other node (the defaults) are not this
  // node's memory.
  if (!node.context.shared()) {
    const ContextMetadata& c = *node.context;
    total += static_cast<std::int64_t>(sizeof(ContextMetadata)) + heap_bytes(c.session_id) +
             heap_bytes(c.domain) + heap_bytes(c.entities);
  }
  if (!node.provenance.shared()) {
    const ProvenanceChain& p = *node.provenance;
    total += static_cast<std::int64_t>(sizeof(ProvenanceChain)) + heap_bytes(p.origin_id) +
             heap_bytes(p.derived_from) + heap_bytes(p.provenance_chain) +
             heap_bytes(p.external_author) + heap_bytes(p.external_publication) +
             heap_bytes(p.source_project) + heap_bytes(p.switch_records);
  }
  // These three records count with their object size alone; anything they hold on the heap is left
  // out.
  if (!node.associations.shared()) total += static_cast<std::int64_t>(sizeof(AssociationMetadata));
  if (!node.ownership.shared()) total += static_cast<std::int64_t>(sizeof(OwnershipMetadata));
  if (!node.validation.shared()) total += static_cast<std::int64_t>(sizeof(ValidationMetadata));
  if (node.episodic_context) {
    const EpisodicContext& e = *node.episodic_context;
    total += static_cast<std::int64_t>(sizeof(EpisodicContext)) + heap_bytes(e.session_id) +
             heap_bytes(e.participants) + heap_bytes(e.location) + heap_bytes(e.conversation_id);
  }
  // Only the NodeSpec object itself is counted. The figure does not affect releases, because
  // consider skips nodes with a spec before release measures them.
  if (node.spec) total += static_cast<std::int64_t>(sizeof(NodeSpec));
  total += heap_bytes(node.significant_reason) + heap_bytes(node.superseded_by) +
           heap_bytes(node.supersedes) + heap_bytes(node.cluster_id) + heap_bytes(node.sensitivity) +
           heap_bytes(node.data_type_tags);
  return total;
}

}  // namespace orvel::core
