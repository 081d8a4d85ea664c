// The consolidation agent's stopping rule (the consolidation volume with its
// diversity sample, the skip heartbeat, the learning-step reports), its
// statistics, and the continuous memory optimizer.
#include <algorithm>
#include <iterator>
#include <string>

#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/similarity.hpp"
#include "orvel/agents/consolidation_agent.hpp"
#include "orvel/agents/consolidation_agent_internal.hpp"

namespace orvel::agents {

using consolidation_detail::consolidation_agent_logger;

// ---------------------------------------------------------------------------
// Volume and gate

std::optional<double> ConsolidationAgent::_compute_diversity_ratio() {
  // The ratio is the share of sampled vector pairs that are not near-duplicates. Vectors are
  // copied into this list under the graph lock, so the pairwise work further down runs without the
  // lock and on data that later graph writes cannot change.
  std::vector<std::vector<float>> sample;
  {
    auto held = graph_->lock();
    std::vector<NodePtr> eligible;
    // Vectors only: the nodes as stored, none opened.
    for (auto& node : graph_->all_raw_nodes()) {
      if (node->state == core::NodeState::ACTIVE && node->content_embedding && node->is_retrievable())
        eligible.push_back(std::move(node));
    }
    // Fewer than two vectors form no pair. The empty result tells the volume to average two terms
    // instead of three, rather than to count a made-up diversity.
    if (eligible.size() < 2) return std::nullopt;
    std::vector<NodePtr> chosen;
    // The cap bounds the quadratic pair count. std::sample draws without replacement, so no chosen
    // node is compared with itself. The lock on random_mu_ guards the shared generator and is
    // taken inside the graph lock, an order other code must keep.
    if (eligible.size() > MAX_DIVERSITY_SAMPLE_SIZE) {
      std::lock_guard lk(random_mu_);
      std::sample(eligible.begin(), eligible.end(), std::back_inserter(chosen), MAX_DIVERSITY_SAMPLE_SIZE, random_);
    } else {
      chosen = std::move(eligible);
    }
    for (const auto& node : chosen) sample.push_back(*node->content_embedding);
  }
  const embeddings::SimilarityMatrix sims = embeddings::batch_pairwise_similarity(sample);
  std::int64_t pairs = 0, redundant = 0;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    // Starting at i + 1 counts each unordered pair once and leaves out the diagonal: 4 vectors
    // give 6 pairs.
    for (std::size_t j = i + 1; j < sample.size(); ++j) {
      ++pairs;
      // The cosine is moved from [-1, 1] to [0, 1] before the test, the scale the merge scan also
      // uses: a raw 0.8 is compared as 0.9.
      if ((static_cast<double>(sims(i, j)) + 1.0) / 2.0 >= REDUNDANCY_SIMILARITY_THRESHOLD) ++redundant;
    }
  }
  if (pairs == 0) return 1.0;
  // With 6 pairs of which 2 are redundant, the result is 1 - 2/6, about 0.667.
  return 1.0 - static_cast<double>(redundant) / static_cast<double>(pairs);
}

double ConsolidationAgent::_compute_consolidation_volume() {
  std::int64_t total = 0, active = 0, facts = 0, assumptions = 0;
  {
    auto held = graph_->lock();
    // Fields only: the nodes as stored, none opened.
    for (const auto& node : graph_->all_raw_nodes()) {
      // The total covers nodes in every state, while facts and assumptions are counted among
      // active ones only. A node that leaves ACTIVE but stays in the graph therefore lowers the
      // active ratio.
      ++total;
      if (node->state != core::NodeState::ACTIVE) continue;
      ++active;
      if (node->epistemic.classification == core::EpistemicClassification::FACT) ++facts;
      else if (node->epistemic.classification == core::EpistemicClassification::ASSUMPTION) ++assumptions;
    }
  }
  // An empty graph reports full volume, which also avoids the division by zero below.
  if (total == 0) return 1.0;
  const double active_ratio = static_cast<double>(active) / static_cast<double>(total);
  // Nodes of other classifications enter neither count. With no fact and no assumption the term is
  // 0 but still takes part in the mean, pulling the volume down.
  const double certainty_ratio =
      facts + assumptions == 0 ? 0.0 : static_cast<double>(facts) / static_cast<double>(facts + assumptions);
  const std::optional<double> diversity = _compute_diversity_ratio();
  // With 8 of 10 nodes active, 3 facts, 1 assumption and diversity 0.7, the volume is (0.8 + 0.75
  // + 0.7) / 3 = 0.75. Without a diversity value it is 0.4 + 0.375 = 0.775.
  const double volume = diversity ? (active_ratio + certainty_ratio + *diversity) / 3.0
                                  : 0.5 * active_ratio + 0.5 * certainty_ratio;
  return std::min(1.0, std::max(0.0, volume));
}

bool ConsolidationAgent::_should_continue_consolidating() {
  // Each call scans the graph and compares the sampled vectors, so this check is not a cheap one.
  // The decision itself lies with should_continue_learning, which also gets the learning monitor
  // and the override flag.
  const double volume = _compute_consolidation_volume();
  const auto [should_continue, reason] =
      core::should_continue_learning(volume, consolidation_target_, learning_monitor_, allow_dark_spot_override_);
  const auto& log = consolidation_agent_logger();
  if (should_continue) {
    log->debug("Consolidation continuing: {}", reason);
  } else {
    log->debug("{}", base::pct("Consolidation stopping: %s (volume=%.3f, target=%.3f)", reason, volume,
                               consolidation_target_.calculate()));
  }
  return should_continue;
}

void ConsolidationAgent::_emit_skip_heartbeat() {
  const base::Timestamp now = clock().now();
  // The first call passes because no time is stored yet. A call inside the interval returns before
  // the volume is computed, which keeps frequent skips cheap.
  if (last_skip_heartbeat_ && seconds_between(now, *last_skip_heartbeat_) < SKIP_HEARTBEAT_INTERVAL_SECONDS) return;
  // The time is stored before the event is built, so a failure in the steps below still uses up
  // the interval.
  last_skip_heartbeat_ = now;
  base::Json data = base::Json::object();
  data["agent_name"] = name();
  data["skipped"] = true;
  data["skip_reason"] = "volume_target_met";
  data["current_volume"] = _compute_consolidation_volume();
  data["volume_target"] = consolidation_target_.calculate();
  emit(events::create_event(events::EventType::AGENT_CYCLE_COMPLETE, std::move(data), name(), std::nullopt, clock()));
  consolidation_agent_logger()->debug("Consolidation heartbeat emitted (skipped cycle, volume target met)");
}

// ---------------------------------------------------------------------------
// Learning steps and status

double ConsolidationAgent::_compute_understanding_from_consolidation(std::string_view operation_type, bool success,
                                                                     const base::Json& details) {
  // A failed operation adds no understanding, whatever its details say. A merge at similarity 0.96
  // gives 0.048, a promotion at confidence 0.9 gives 0.045, and other operation types give 0.
  if (!success) return 0.0;
  auto number_or = [&details](const char* key, double fallback) {
    // A missing key and a value that is not a number both lead to the fallback.
    const auto it = details.find(key);
    return it != details.end() && it->is_number() ? it->get<double>() : fallback;
  };
  if (operation_type == "merge") return number_or("similarity", 0.95) * 0.05;
  if (operation_type == "promotion") return number_or("confidence", 0.85) * 0.05;
  return 0.0;
}

void ConsolidationAgent::record_consolidation_progress(std::string_view operation_type, bool success,
                                                       const base::Json& details) {
  // Details that are not an object become an empty one, so the key search has an object to work
  // on. The conditional yields a temporary, and binding it to the const reference keeps it alive
  // to the end of the method.
  const base::Json& given = details.is_object() ? details : base::Json::object();
  const double understanding = _compute_understanding_from_consolidation(operation_type, success, given);
  learning_monitor_.record_simple(understanding, 1.0,
                                  std::string(operation_type) + ":" + (success ? "success" : "failed"));
}

base::Json ConsolidationAgent::get_learning_status() {
  const core::LearningRateResult rate = learning_monitor_.compute_rate();
  base::Json status = base::Json::object();
  status["learning_rate"] = rate.rate;
  status["should_terminate"] = rate.should_terminate;
  status["reason"] = rate.reason;
  status["total_steps"] = rate.total_steps;
  status["recent_efficiency"] = rate.recent_efficiency;
  status["earlier_efficiency"] = rate.earlier_efficiency;
  status["total_understanding"] = learning_monitor_.get_total_understanding();
  // This recomputes the volume from the graph, so reading the status takes the graph lock and
  // costs a scan.
  status["current_volume"] = _compute_consolidation_volume();
  status["volume_target"] = consolidation_target_.calculate();
  status["dark_spot_override"] = allow_dark_spot_override_;
  return status;
}

void ConsolidationAgent::reset_learning_session() {
  // Only the monitor's steps are dropped. The merge and promotion counters, the target and the
  // heartbeat time stay as they are.
  learning_monitor_.clear();
  consolidation_agent_logger()->debug("ConsolidationAgent learning session reset");
}

base::Json ConsolidationAgent::get_consolidation_stats() {
  const base::Json learning = get_learning_status();
  base::Json stats = base::Json::object();
  // The counters are loaded one by one, so figures read while a pass is running may belong to
  // slightly different moments.
  stats["nodes_scanned"] = _nodes_scanned.load();
  stats["pairs_compared"] = _pairs_compared.load();
  stats["nodes_merged"] = _nodes_merged.load();
  stats["nodes_promoted"] = _nodes_promoted.load();
  stats["edges_transferred"] = _edges_transferred.load();
  stats["corroboration_edges_emitted"] = _corroboration_edges_emitted.load();
  stats["merge_threshold"] = merge_threshold_;
  stats["max_merges_per_cycle"] = max_merges_per_cycle_;
  stats["promotion_access_threshold"] = promotion_access_threshold_;
  stats["promotion_confidence_threshold"] = promotion_confidence_threshold_;
  stats["attention_focused_candidates"] = _attention_focused_count.load();
  stats["has_attention_allocator"] = _attention_allocator != nullptr;
  base::Json clarionbound = base::Json::object();
  // The keys are read with at(), which throws on a missing one: a key renamed in
  // get_learning_status must be renamed here too.
  for (const char* key : {"learning_rate", "current_volume", "volume_target", "should_terminate", "total_steps"})
    clarionbound[key] = learning.at(key);
  stats["clarionbound"] = std::move(clarionbound);
  return stats;
}

std::string ConsolidationAgent::str() const {
  return "ConsolidationAgent(running=" + std::string(is_running() ? "True" : "False") +
         ", merge_threshold=" + base::float_repr(merge_threshold_) +
         ", max_merges=" + std::to_string(max_merges_per_cycle_) + ")";
}

// ---------------------------------------------------------------------------
// The continuous memory optimizer

namespace {
AgentOptions optimizer_options(AgentOptions options, double interval) {
  // The constructor's interval argument replaces whatever interval the options carry.
  options.interval = interval;
  return options;
}
}  // namespace

ContinuousMemoryOptimizer::ContinuousMemoryOptimizer(std::shared_ptr<ConsolidationAgent> consolidation_agent,
                                                     std::shared_ptr<events::EventBus> bus, double interval,
                                                     AgentOptions options)
    : CognitiveAgent(std::string(CMO_TRACKER_NAME), std::move(bus), optimizer_options(std::move(options), interval)),
      consolidation_(std::move(consolidation_agent)) {
  // Refusing a null agent here lets process() use consolidation_ without a check.
  if (!consolidation_) throw base::ValueError("ContinuousMemoryOptimizer needs a consolidation agent");
}

void ContinuousMemoryOptimizer::process() {
  // The flag is handed on only when the agent has none of its own, so an existing one is not
  // replaced. Testing on each tick also catches a flag set after construction.
  if (auto flag = rpc_yield_event(); flag && !consolidation_->rpc_yield_event()) {
    consolidation_->set_rpc_yield_event(std::move(flag));
  }
  const CmoTickStats stats = consolidation_->run_cmo_increment(&stop_event());
  // A fresh immutable object is swapped in as a whole, so get_cmo_stats reads either the previous
  // tick's figures or this one's, not a mixture.
  last_stats_.store(std::make_shared<const base::Json>(stats.to_dict()));
  // A tick that only found dirty nodes or candidates is not logged; merges, a memory skip or an
  // overflow are.
  if (stats.merges != 0 || stats.ram_skipped || stats.skipped_overflow != 0) {
    consolidation_agent_logger()->info("CMO tick: merges={} dirty={} candidates={} overflow={} ram_skipped={}",
                                       stats.merges, stats.dirty, stats.candidates, stats.skipped_overflow,
                                       stats.ram_skipped ? "True" : "False");
  }
}

base::Json ContinuousMemoryOptimizer::get_cmo_stats() const {
  const auto stats = last_stats_.load();
  // Before the first tick has stored anything, the caller gets an empty object instead of null.
  return stats ? *stats : base::Json::object();
}

std::string ContinuousMemoryOptimizer::str() const {
  return "ContinuousMemoryOptimizer(running=" + std::string(is_running() ? "True" : "False") +
         ", interval=" + base::float_repr(interval()) + "s)";
}

}  // namespace orvel::agents
