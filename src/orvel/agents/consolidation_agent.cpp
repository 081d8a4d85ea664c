// The consolidation agent: settings, construction, modes, gauges, the cycle,
// merge candidates, immunity and the structural weight pass.
#include "orvel/agents/consolidation_agent.hpp"

#include <algorithm>
#include <exception>

#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/spec_policy.hpp"
#include "orvel/agents/consolidation_agent_internal.hpp"

namespace orvel::agents {

using consolidation_detail::consolidation_agent_logger;

namespace consolidation_detail {

// The lookup runs once, on the first call, and later calls return the same logger, so other code
// may call this during start-up without depending on the order of static initialisation.
const base::Logger& consolidation_agent_logger() {
  static const base::Logger& logger = base::get_logger("orvel.events.consolidation_agent");
  return logger;
}

// Text that cp_len measures at 50 or less comes back whole. At 51 it is cut to 50 and gains three
// dots, so a preview can measure up to 53.
std::string content_preview(std::string_view content) {
  if (base::cp_len(content) <= 50) return std::string(content);
  return base::cp_cut(content, 50) + "...";
}

// The raw lookup comes first, so a stub or a node kept sealed is returned just as the graph holds
// it. Only a materialized, unsealed node is fetched again through get_node. The result can be
// null, for instance for a changed id whose node has since gone, so callers must test it.
std::shared_ptr<core::MemoryNode> scanned_node(core::MemoryGraph& graph, const std::string& id) {
  std::shared_ptr<core::MemoryNode> node = graph.get_raw_node(id);
  if (node && node->_materialized && !is_kept_sealed(*node)) node = graph.get_node(id);
  return node;
}

}  // namespace consolidation_detail

// STANDARD leaves the switch and shares the final return, so a value outside the three enumerators
// also reads "standard". The cycle events carry these strings under "mode".
std::string_view to_string(ConsolidationMode mode) {
  switch (mode) {
    case ConsolidationMode::FLASH:
      return "flash";
    case ConsolidationMode::DEEP:
      return "deep";
    case ConsolidationMode::STANDARD:
      break;
  }
  return "standard";
}

// Built once, on the first call, and kept for the life of the program, so the returned reference
// stays valid. The names double as lookup keys: the three gauge accessors further down repeat them
// as literals, and a name changed only here would make its accessor return 0. The size limit is
// one below the alarm, 999,999, so that a survivor of exactly 1,000,000 bytes already counts as a
// breach.
const std::vector<core::Invariant>& merge_invariants() {
  static const std::vector<core::Invariant> invariants = {
      core::Invariant(
          "merge_product_not_inherited", 0,
          "merges that REWROTE the surviving belief's content. A merge happens BECAUSE the similarity gate just "
          "asserted both nodes state one belief, so the survivor's own words already ARE the product and the merge "
          "has no business touching them. Content built from both inputs is the S815 concatenation, which outgrows "
          "its parents, stays a merge candidate, and compounds. IBA-15 (S1486) made zero content writes STRUCTURAL "
          "-- the merge is an in-place absorption -- so this gauge now watches that structure rather than a "
          "freshly-built string.",
          "the merge-table test in which a merge rewrites the survivor's content: the detector observes 1 and the "
          "check reports this guard breached",
          "S1480: 66x in six cycles, ten nodes at 7.5 GB, four memories lost when SQLite refused them at its 1 GB "
          "per-value ceiling.",
          "sum"),
      core::Invariant(
          "merge_largest_product_bytes", static_cast<double>(NODE_SIZE_ALARM_BYTES - 1),
          "the size in bytes of the largest node a merge RETAINED as the survivor this cycle. Since IBA-15 (S1486) "
          "no copy is written, so these bytes are not new -- what they say is that a belief was retired into "
          "something the size of a fold, on a cosine that read only its first ~1000 characters. 308 nodes on the "
          "live store are at or over 1 MB and 8 of them are ACTIVE at 11,628,892 bytes each.",
          "the merge-table test in which a survivor of exactly 1,000,000 characters absorbs a node: the reading is "
          "1,000,000 and the check reports this guard breached",
          "S1482 IBA-12: 66 such merges added 724 MB and took concentration from 33.9% to 57.7%, while the old "
          "gauge read +0 throughout.",
          "max"),
      core::Invariant(
          "merge_stored_bytes_added", 0,
          "bytes this cycle ADDED to the store by merging, which must be zero: a merge absorbs one belief into "
          "another IN PLACE, so there is no new row to pay for. Read off the graph (is the survivor a node it "
          "already had?), never assumed -- the S1480 gauge computed len(gamma) - max(len(a), len(b)) while the "
          "same session's fix set content = primary.content where primary IS the longer input, the identity x - "
          "x, 54 readings, all +0, zero variance.",
          "the merge-table test in which the survivor is not a node of the graph, so the merge would mint a clone: "
          "the reading is the clone's size and the check reports this guard breached",
          "S1482 IBA-12: 724 MB in 71 hours under a gauge reading +0. S1486: 871 MB across 19 cycles, worst cycle "
          "219.8 MB, and one 11.6 MB fold re-minted about 300 times into a chain of backdated giants.",
          "sum"),
  };
  return invariants;
}

base::Json CmoTickStats::to_dict() const {
  base::Json out = base::Json::object();
  out["dirty"] = dirty;
  out["candidates"] = candidates;
  out["merges"] = merges;
  out["skipped_overflow"] = skipped_overflow;
  out["ram_skipped"] = ram_skipped;
  out["reason"] = reason;
  return out;
}

namespace {

// Starts from the preset so that every field except base_requirement keeps the preset's value.
core::VolumeTarget consolidation_volume_target() {
  core::VolumeTarget target = core::VolumeTarget::from_preset(core::VolumeTargetPreset::STANDARD);
  target.base_requirement = 0.75;
  return target;
}

// Matches a whole entry, case included: "session_checkpoint" is not found in a list that holds
// only "session_checkpoint_2".
bool list_holds(const std::vector<std::string>& list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

}  // namespace

// The active threshold and merge cap start at the configured values, which is what STANDARD mode
// means, so the agent can run without a call to configure_mode. A null or empty policy registry is
// replaced by a new one, so spec_policies_ is never null. The flash subscription is left to
// setup(), because shared_from_this() cannot be used until a shared_ptr owns the finished object.
ConsolidationAgent::ConsolidationAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                                       ConsolidationOptions options)
    : CognitiveAgent(std::string(AGENT_NAME), std::move(bus), with_interval(options.agent, options.interval)),
      graph_(std::move(graph)),
      embedding_service_(std::move(options.embedding_service)),
      spec_policies_(options.spec_policies && options.spec_policies->size() > 0
                         ? std::move(options.spec_policies)
                         : std::make_shared<core::PolicyRegistry>()),
      merge_threshold_(options.merge_threshold),
      max_merges_per_cycle_(options.max_merges_per_cycle),
      promotion_access_threshold_(options.promotion_access_threshold),
      promotion_confidence_threshold_(options.promotion_confidence_threshold),
      min_accessibility_(options.min_accessibility),
      enable_merge_(options.enable_merge),
      enable_promotion_(options.enable_promotion),
      enable_corroboration_(options.enable_corroboration),
      consolidation_target_(consolidation_volume_target()),
      random_(options.random_seed),
      active_merge_threshold_(options.merge_threshold),
      active_max_merges_(options.max_merges_per_cycle),
      contract_("merge", merge_invariants(), consolidation_agent_logger()) {
  // The methods below use graph_ without testing it, and they rely on this check.
  if (!graph_) throw base::ValueError("ConsolidationAgent needs a graph");
  // This member is inherited, so it cannot be set in the initialiser list.
  _attention_allocator = std::move(options.attention_allocator);
}

ConsolidationAgent::~ConsolidationAgent() {
  // By now no shared_ptr owns the agent, so the handler's weak pointer no longer locks and an
  // event still on its way does nothing. Unsubscribing removes the idle entry from the bus.
  std::lock_guard lk(flash_mu_);
  if (flash_handler_) {
    // An exception that left a destructor would end the process, so a failed unsubscribe is only
    // logged.
    try {
      bus()->unsubscribe(events::EventType::NODE_CREATED, flash_handler_);
    } catch (const std::exception& e) {
      consolidation_agent_logger()->debug("Flash handler unsubscribe failed: {}", e.what());
    }
  }
}

// Holding flash_mu_ over both the test and the subscription makes a repeated or concurrent call
// subscribe only once. The agent must already be owned by a shared_ptr.
void ConsolidationAgent::setup() {
  std::lock_guard lk(flash_mu_);
  if (flash_handler_) return;
  // The bus keeps the handler, so a strong pointer captured in it would keep the agent alive, and
  // the destructor that unsubscribes would never run.
  std::weak_ptr<ConsolidationAgent> weak = std::static_pointer_cast<ConsolidationAgent>(shared_from_this());
  auto handler = events::make_handler(
      [weak](const events::Event& event) {
        // The locked pointer keeps the agent alive until the handler call returns.
        if (auto agent = weak.lock()) agent->_on_node_created_flash(event);
      },
      "consolidation.flash");
  bus()->subscribe(events::EventType::NODE_CREATED, handler);
  // Stored only after subscribe has returned: if that throws, the field stays empty and a later
  // setup() can try again.
  flash_handler_ = std::move(handler);
}

void ConsolidationAgent::configure_mode(ConsolidationMode mode) {
  // STANDARD falls through both branches and gets the constructor's values back, by default 0.92
  // and 50 merges. FLASH gives 0.9 and 2, DEEP 0.87 and 50.
  double threshold = merge_threshold_;
  int cap = max_merges_per_cycle_;
  if (mode == ConsolidationMode::FLASH) {
    threshold = FLASH_MERGE_THRESHOLD;
    cap = FLASH_MAX_MERGES;
  } else if (mode == ConsolidationMode::DEEP) {
    threshold = DEEP_MERGE_THRESHOLD;
    cap = DEEP_MAX_MERGES;
  }
  mode_.store(mode);
  active_merge_threshold_.store(threshold);
  active_max_merges_.store(cap);
  consolidation_agent_logger()->debug("Consolidation mode -> {} (threshold={}, max_merges={})", to_string(mode),
                                      base::float_repr(threshold), cap);
}

namespace {
// A gauge that is absent or not a number reads as 0, so 0 can mean "no reading" as well as a
// measured zero. Fractions are cut off.
std::int64_t gauge_of(const core::InvariantContract& contract, const char* name) {
  const auto gauges = contract.gauges();
  const auto it = gauges.find(name);
  if (it == gauges.end() || !it->is_number()) return 0;
  return static_cast<std::int64_t>(it->get<double>());
}
}  // namespace

std::int64_t ConsolidationAgent::merge_stored_bytes_added() const {
  return gauge_of(contract_, "merge_stored_bytes_added");
}
std::int64_t ConsolidationAgent::merge_largest_product_bytes() const {
  return gauge_of(contract_, "merge_largest_product_bytes");
}
std::int64_t ConsolidationAgent::merge_product_not_inherited() const {
  return gauge_of(contract_, "merge_product_not_inherited");
}

// ---------------------------------------------------------------------------
// The cycle

void ConsolidationAgent::drain_cycle_tracker() {
  // Decides what _get_merge_candidates will scan. With no tracker, or when the tracker asks for a
  // full scan, the id set is cleared and the whole graph is read; otherwise the drained ids bound
  // the scan.
  const auto tracker = graph_->change_tracker();
  if (!tracker) {
    cycle_dirty_ids_.reset();
    cycle_is_incremental_ = false;
    return;
  }
  const std::string subscriber(AGENT_NAME);
  if (!tracker->is_registered(subscriber)) tracker->register_subscriber(subscriber);
  // The drain still runs and its result is dropped, because the full scan covers those changes and
  // the next cycle need not be handed them again.
  if (tracker->should_full_scan(subscriber)) {
    (void)tracker->drain(subscriber);
    cycle_dirty_ids_.reset();
    cycle_is_incremental_ = false;
    return;
  }
  core::DrainResult drained = tracker->drain(subscriber);
  cycle_dirty_ids_ = std::move(drained.changed);
  cycle_is_incremental_ = true;
}

void ConsolidationAgent::process() {
  const auto& log = consolidation_agent_logger();
  // A skipped cycle returns before anything is reset or drained: the counters and gauges still
  // show the last cycle that ran, the tracker's changes wait for the next one, and no started or
  // completed event goes out.
  if (!_should_continue_consolidating()) {
    log->debug("Consolidation cycle skipped - diminishing returns (Clarionbound)");
    _emit_skip_heartbeat();
    return;
  }
  // The lifetime counters are left out on purpose, as is _edges_structural_updated, which
  // _update_structural_weights resets itself.
  for (auto* counter : {&_nodes_scanned, &_pairs_compared, &_nodes_merged, &_merges_skipped_oversize,
                        &_merges_into_oversize_survivor, &_nodes_promoted, &_edges_transferred,
                        &_corroboration_edges_emitted, &_attention_focused_count, &_pattern_clusters_extracted})
    counter->store(0);
  // Must come before the merge pass, so that the gauges checked at the end describe this cycle.
  contract_.begin_cycle();
  deep_gamma_nodes_.clear();
  drain_cycle_tracker();

  const std::string agent_name = name();
  emit(events::create_event(events::EventType::CONSOLIDATION_STARTED, base::Json{{"agent_name", agent_name}}, agent_name,
                    std::nullopt, clock()));

  if (enable_merge_) _merge_similar_nodes();
  // Survivors are embedded again in one batch after the merge pass has ended, and before
  // corroboration and the later passes, so that those work with the fresh vectors.
  if (mode() == ConsolidationMode::DEEP && !deep_gamma_nodes_.empty()) {
    const std::size_t count = _reembed_batch(deep_gamma_nodes_);
    log->info("Deep consolidation: re-embedded {} merged node(s)", count);
    deep_gamma_nodes_.clear();
  }
  if (enable_corroboration_) _detect_corroboration();
  if (enable_promotion_) _promote_validated_assumptions();
  _pattern_cluster_extraction();
  _update_structural_weights();

  base::Json completed = base::Json::object();
  completed["agent_name"] = agent_name;
  completed["mode"] = std::string(to_string(mode()));
  completed["nodes_scanned"] = _nodes_scanned.load();
  completed["pairs_compared"] = _pairs_compared.load();
  completed["nodes_merged"] = _nodes_merged.load();
  completed["nodes_promoted"] = _nodes_promoted.load();
  completed["edges_transferred"] = _edges_transferred.load();
  completed["attention_focused_candidates"] = _attention_focused_count.load();
  completed["edges_structural_updated"] = _edges_structural_updated.load();
  completed["pattern_clusters_extracted"] = _pattern_clusters_extracted.load();
  const base::Json gauges = contract_.gauges();
  // Gauges go in at the top level under their invariant names, so a new invariant appears in the
  // event without a change here. Its name must differ from the keys set above, or it would replace
  // their values.
  for (const auto& [key, value] : gauges.items()) completed[key] = value;
  // This total and the two refusal totals below run over the agent's lifetime, while the oversize
  // counts after them restart each cycle. A reader who wants per-cycle refusals must subtract the
  // previous event's value.
  completed["merges_on_prefix_evidence"] = _merges_on_prefix_evidence.load();
  completed["merges_refused_illegal_supersession"] = _merges_refused_illegal_supersession.load();
  completed["merges_refused_corrupt_embedding"] = _merges_refused_corrupt_embedding.load();
  completed["merges_skipped_oversize"] = _merges_skipped_oversize.load();
  completed["merges_into_oversize_survivor"] = _merges_into_oversize_survivor.load();
  emit(events::create_event(events::EventType::CONSOLIDATION_COMPLETED, std::move(completed), agent_name, std::nullopt, clock()));

  // _nodes_merged counts both nodes of a pair, so a reading of 6 means 3 merges.
  const std::int64_t merges = _nodes_merged.load() / 2;
  // Runs after the merges have fed the gauges. The completed event has already gone out by then,
  // so it carries the readings and not the verdict.
  const std::vector<std::string> breached = contract_.check(std::to_string(merges) + " merges this cycle");
  graph_->check_supersession_invariant();
  // Without a merge the gauges prove nothing, so a quiet cycle does not report that the invariant
  // holds.
  if (breached.empty() && _nodes_merged.load() != 0) {
    contract_.log_holds("Merge invariant holds: %d merges IN PLACE, +%d stored bytes, largest survivor %d bytes",
                        merges, merge_stored_bytes_added(), merge_largest_product_bytes());
  }

  base::Json cycle = base::Json::object();
  cycle["agent_name"] = agent_name;
  cycle["mode"] = std::string(to_string(mode()));
  cycle["nodes_merged"] = _nodes_merged.load();
  cycle["nodes_promoted"] = _nodes_promoted.load();
  cycle["attention_focused_candidates"] = _attention_focused_count.load();
  cycle["pattern_clusters_extracted"] = _pattern_clusters_extracted.load();
  emit(events::create_event(events::EventType::AGENT_CYCLE_COMPLETE, std::move(cycle), agent_name, std::nullopt, clock()));

  // One closing line is written, and refusals take precedence: with 2 refused and 3 absorbed into
  // oversize survivors, only the refusals are named. An ordinary cycle is logged at debug level.
  if (_merges_skipped_oversize.load() != 0) {
    log->info("{}", base::pct("Consolidation cycle complete: %d merged, %d promoted, %d merge(s) REFUSED as oversize "
                              "(IBA-15: would have ADDED at least %d bytes, i.e. a clone was minted; sources left "
                              "ACTIVE and intact)",
                              _nodes_merged.load(), _nodes_promoted.load(), _merges_skipped_oversize.load(),
                              NODE_SIZE_ALARM_BYTES));
  } else if (_merges_into_oversize_survivor.load() != 0) {
    log->info("{}", base::pct("Consolidation cycle complete: %d merged, %d promoted, %d merge(s) absorbed a belief "
                              "INTO an oversize survivor (IBA-15: zero bytes added; the S1480 fold cohort "
                              "consolidating at last)",
                              _nodes_merged.load(), _nodes_promoted.load(), _merges_into_oversize_survivor.load()));
  } else {
    log->debug("Consolidation cycle complete: {} merged, {} promoted", _nodes_merged.load(), _nodes_promoted.load());
  }
}

// ---------------------------------------------------------------------------
// Candidates, immunity, structural pass

std::optional<std::string> ConsolidationAgent::_consolidation_immune_reason(const core::MemoryNode& node) {
  // The first match gives the reason, so a speculation that came from a knowledge package reports
  // "knowledge_package". Provenance and context are read directly and must be present.
  if (node.provenance->origin_type == core::OriginType::KNOWLEDGE_PACKAGE) return "knowledge_package";
  if (node.epistemic.classification == core::EpistemicClassification::SPECULATION) return "speculation";
  if (list_holds(node.context->domain, "session_checkpoint")) return "session_checkpoint";
  if (list_holds(node.context->entities, "session_checkpoint")) return "session_checkpoint";
  return std::nullopt;
}

std::vector<ConsolidationAgent::NodePtr> ConsolidationAgent::_get_merge_candidates() {
  // Held for the whole selection, so every node is judged against one state of the graph. The lock
  // is released on return, so a node may change before it is merged and has to be checked again
  // then.
  auto held = graph_->lock();
  std::vector<NodePtr> scan;
  // An incremental cycle whose dirty set is empty takes the full scan as well; only a non-empty
  // set narrows the work.
  if (cycle_is_incremental_ && cycle_dirty_ids_ && !cycle_dirty_ids_->empty()) {
    scan.reserve(cycle_dirty_ids_->size());
    for (const auto& id : *cycle_dirty_ids_) {
      // Ids that no longer resolve to a node are dropped here, so the filters below can use every
      // entry without a null test.
      if (auto node = consolidation_detail::scanned_node(*graph_, id)) scan.push_back(std::move(node));
    }
  } else {
    scan = graph_->all_raw_nodes();
  }
  std::vector<NodePtr> candidates;
  for (auto& node : scan) {
    // A node the graph keeps sealed is never merged: it is left in its
    // stored form and takes no partner from the others.
    if (consolidation_detail::is_kept_sealed(*node)) continue;
    if (node->state != core::NodeState::ACTIVE) continue;
    // Pairs are compared by their embeddings, so a node without one has nothing to be matched on.
    if (!node->content_embedding) continue;
    if (!node->is_retrievable()) continue;
    if (_consolidation_immune_reason(*node)) continue;
    // The bound is inclusive: with the default of 0.1, a node at exactly 0.1 stays and one at 0.09
    // is dropped.
    if (node->accessibility < min_accessibility_) continue;
    candidates.push_back(std::move(node));
  }
  // Counts the nodes that passed the filters, not those visited: 1,000 visited with 40 kept is
  // reported as 40.
  _nodes_scanned.store(static_cast<std::int64_t>(candidates.size()));
  return candidates;
}

std::vector<ConsolidationAgent::NodePtr> ConsolidationAgent::prioritize(std::vector<NodePtr> nodes) const {
  // Attention reads the nodes' domains: under the graph's lock. The workspace
  // order comes second, so it decides and attention breaks its ties.
  auto held = graph_->lock();
  // The order made here survives only because the workspace pass is stable; an unstable sort there
  // would lose it among nodes of equal activation.
  nodes = _prioritize_by_attention(std::move(nodes));
  return _prioritize_by_workspace(std::move(nodes));
}

std::int64_t ConsolidationAgent::attention_focused(const std::vector<NodePtr>& nodes) const {
  if (!_attention_allocator) return 0;
  // Fetched before the graph's lock is taken, so the allocator is not consulted while that lock is
  // held. The shared pointer keeps the context alive through the loop.
  const std::shared_ptr<const AttentionContext> context = _get_attention_context();
  auto held = graph_->lock();
  std::int64_t focused = 0;
  for (const auto& node : nodes) {
    if (_attention_relevance(*node, context.get()) > 0.0) ++focused;
  }
  return focused;
}

void ConsolidationAgent::_update_structural_weights() {
  // Reset at the start, so a pass cut short by shutdown reports just the edges it reached.
  _edges_structural_updated.store(0);
  // The list holds shared pointers, so its edges stay valid while the loop takes and releases the
  // graph's lock for each one. Other threads can then use the graph between edges instead of
  // waiting for the whole pass.
  const std::vector<core::MemoryGraph::EdgePtr> edges = graph_->all_edges();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // The stop request is looked at for edges 0, 500, 1000 and so on. One that is already set ends
    // the pass before any edge is touched, and a later one lets at most 499 further edges start.
    if (i % 500 == 0 && stop_event().is_set()) {
      consolidation_agent_logger()->info("Consolidation Phase 3 (structural EMA) interrupted by shutdown (processed {} edges)", i);
      return;
    }
    const auto& edge = edges[i];
    try {
      auto held = graph_->lock();
      const double before = edge->weight.structural;
      edge->weight.update_structural_ema(0.95);
      // An exact comparison is enough, since the only question is whether the update moved the
      // value. An edge whose average has settled costs no graph write.
      if (edge->weight.structural != before) {
        _edges_structural_updated.fetch_add(1);
        graph_->update_edge(edge, core::UpdateEdgeOptions{.blob_changed = false});
      }
    } catch (const std::exception& e) {
      // Caught per edge, so one failure is logged and the pass goes on to the next edge.
      consolidation_agent_logger()->warn("Structural EMA update failed for edge {}: {}", edge->id, e.what());
    }
  }
}

}  // namespace orvel::agents
