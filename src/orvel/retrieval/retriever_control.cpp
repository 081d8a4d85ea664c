// Construction, attachment, learning control, the adaptive step, the
// consensus factor, the cold-start rule and the factory.
#include <algorithm>
#include <cmath>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/retrieval/result_cache.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/retrieval/retriever_internal.hpp"
#include "orvel/retrieval/sparse_kernel.hpp"

namespace orvel::retrieval {

using detail::logger;

// A null adaptive_policy is a valid state: _resolve_adaptive_params then yields nothing and
// _apply_adaptive_params falls back to the module defaults.
GossipRetriever::GossipRetriever(std::shared_ptr<EmbeddingServiceProtocol> embedding_service_,
                                 std::shared_ptr<AdaptivePolicyProtocol> adaptive_policy)
    : embedding_service(std::move(embedding_service_)),
      retrieval_target(core::VolumeTarget::from_preset(core::VolumeTargetPreset::STANDARD)),
      _adaptive_policy(std::move(adaptive_policy)) {}

GossipRetriever::~GossipRetriever() = default;

void GossipRetriever::set_hubness_tracker(std::shared_ptr<HubTrackerProtocol> tracker) {
  std::lock_guard<std::mutex> g(attach_mu_);
  // The old pointer is dropped while attach_mu_ is held. If it was the last reference, its
  // destructor runs under this non-recursive mutex and must not call a setter or attached(). The
  // same holds for the other setters.
  attached_.hub = std::move(tracker);
}
void GossipRetriever::set_retrieval_cache(std::shared_ptr<RetrievalCache> cache) {
  std::lock_guard<std::mutex> g(attach_mu_);
  attached_.cache = std::move(cache);
}
void GossipRetriever::set_spread_kernel(std::shared_ptr<const SpreadKernel> kernel) {
  std::lock_guard<std::mutex> g(attach_mu_);
  attached_.kernel = std::move(kernel);
}
void GossipRetriever::set_msth_engine(std::shared_ptr<HomeostasisProtocol> engine) {
  std::lock_guard<std::mutex> g(attach_mu_);
  attached_.msth = std::move(engine);
}
void GossipRetriever::set_lexical_arm(std::shared_ptr<LexicalArmProtocol> arm) {
  std::lock_guard<std::mutex> g(attach_mu_);
  attached_.lexical = std::move(arm);
}
void GossipRetriever::set_consensus_dag(ConsensusPtr dag) {
  std::lock_guard<std::mutex> g(attach_mu_);
  attached_.consensus = std::move(dag);
}
// Returns a copy made under one lock, so the collaborators all belong to the same moment and stay
// alive for the holder even if a setter replaces them meanwhile.
GossipRetriever::Attached GossipRetriever::attached() const {
  std::lock_guard<std::mutex> g(attach_mu_);
  return attached_;
}

std::optional<AdaptiveResult> GossipRetriever::_resolve_adaptive_params(const RetrievalContext& ctx,
                                                                        const ConsensusStructure* dag,
                                                                        std::int64_t candidate_count) {
  if (!_adaptive_policy) return std::nullopt;
  // The two optionals go in as they are, unset ones included, so the policy can tell a given value
  // from a missing one.
  return _adaptive_policy->compute(dag, candidate_count, ctx.consensus_blend_alpha, ctx.consensus_floor);
}

RetrievalContext GossipRetriever::_apply_adaptive_params(const RetrievalContext& ctx,
                                                         const std::optional<AdaptiveResult>& adaptive_result) const {
  RetrievalContext copy = ctx;
  if (adaptive_result) {
    // The policy's values replace both fields, even where the context had set them.
    copy.consensus_blend_alpha = adaptive_result->consensus_blend_alpha;
    copy.consensus_floor = adaptive_result->consensus_floor;
  } else {
    // Only unset fields are filled, so a given floor of 0.0 survives. With floor 0.1 and no alpha,
    // the copy carries 0.1 and 0.5.
    if (!copy.consensus_blend_alpha) copy.consensus_blend_alpha = DEFAULT_CONSENSUS_BLEND_ALPHA;
    if (!copy.consensus_floor) copy.consensus_floor = DEFAULT_CONSENSUS_FLOOR;
  }
  return copy;
}

double GossipRetriever::_compute_understanding_from_iteration(std::int64_t new_activations,
                                                              std::int64_t remaining_candidates) {
  if (remaining_candidates <= 0) return 0.0;
  const double coverage_ratio = static_cast<double>(new_activations) / static_cast<double>(remaining_candidates);
  // The product is 1.5 times the ratio, capped at 1.0 from two thirds upward: 20 new of 100
  // remaining give 0.3, 70 of 100 give 1.0.
  return std::min(1.0, 0.15 * coverage_ratio * 10);
}

void GossipRetriever::record_retrieval_progress(std::int64_t iteration, std::int64_t new_activations,
                                                std::int64_t total_activated, std::int64_t total_candidates) {
  // The minimum of 1 keeps a round that activates the last candidates from scoring 0.0 through the
  // guard for an empty remainder. With 50 of 50 activated and 3 new, the ratio is 3 and the score
  // is capped at 1.0.
  const std::int64_t remaining = std::max<std::int64_t>(1, total_candidates - total_activated);
  const double understanding = _compute_understanding_from_iteration(new_activations, remaining);
  learning_monitor.record_simple(understanding, 1.0, "iteration_" + std::to_string(iteration));
}

double GossipRetriever::_compute_retrieval_volume(std::int64_t activated_nodes, std::int64_t total_candidates,
                                                  double avg_activation) {
  if (total_candidates <= 0) return 0.0;
  const double coverage_ratio =
      std::min(1.0, static_cast<double>(activated_nodes) / static_cast<double>(total_candidates));
  const double depth = std::min(1.0, avg_activation);
  // Both parts are capped at 1.0 and the weights sum to 1, so the volume cannot exceed 1.0. With
  // 30 of 100 nodes activated at an average of 0.5 it is 0.18 + 0.2 = 0.38, below the default
  // target of 0.6.
  return 0.6 * coverage_ratio + 0.4 * depth;
}

bool GossipRetriever::_should_continue_retrieving(double current_volume, const RetrievalContext& context) {
  if (!context.use_volume_termination) return true;
  // The target is built from the context on each call, so it can differ between recalls, while the
  // monitor consulted beside it is shared by them.
  const core::VolumeTarget target(context.volume_target);
  auto [go_on, reason] =
      core::should_continue_learning(current_volume, target, learning_monitor, _allow_dark_spot_override);
  if (!go_on) logger()->debug("Clarionbound termination: {}", reason);
  return go_on;
}

Json GossipRetriever::get_learning_status() const {
  const core::LearningRateResult r = learning_monitor.compute_rate();
  Json d = Json::object();
  d["rate"] = r.rate;
  d["should_terminate"] = r.should_terminate;
  d["reason"] = r.reason;
  d["total_steps"] = r.total_steps;
  d["recent_efficiency"] = r.recent_efficiency;
  d["earlier_efficiency"] = r.earlier_efficiency;
  // The totals are read by calls separate from compute_rate, so a step recorded by a concurrent
  // recall in between can show here but not in the rate above.
  d["total_understanding"] = learning_monitor.get_total_understanding();
  d["total_effort"] = learning_monitor.get_total_effort();
  return d;
}

void GossipRetriever::reset_learning_session() {
  // This drops the steps of every recall on this retriever, including one still running.
  learning_monitor.clear();
  logger()->debug("GossipRetriever learning session reset");
}

double GossipRetriever::_consensus_factor(const std::string& node_id, const ConsensusStructure* dag, double floor) {
  try {
    // A missing structure takes the same path as a failed lookup, so callers need no null check.
    if (!dag) throw base::Error("no consensus structure");
    const double span = 1.0 - floor;
    // Maps a confidence of 0 to 1 onto floor to 1: with floor 0.3, a confidence of 0.5 gives 0.65.
    return floor + span * dag->consensus_confidence(node_id);
  } catch (const std::exception&) {
    logger()->debug("{}", base::pct("Consensus factor lookup failed for %s, using 1.0", node_id));
    // The fallback equals the factor of full confidence, so a failed lookup does not lower a node.
    return 1.0;
  }
}

RetrievalContext GossipRetriever::_cold_start_ctx(const RetrievalContext& ctx, std::int64_t total_candidates) {
  if (!ctx.degree_normalization) return ctx;
  // A caller's explicit choice wins over the cold-start rule, however small the graph.
  if (ctx.is_explicit("degree_normalization")) return ctx;
  // The bound is strict: 49 candidates switch normalization off, 50 keep it.
  if (total_candidates < COLD_START_MIN_NODES_FOR_DEGREE_NORM) {
    RetrievalContext copy = ctx;
    copy.degree_normalization = false;
    // Direct assignment does not record the name, so it is marked here. After that, is_explicit
    // reports the field as if the caller had given it.
    copy.mark_explicit("degree_normalization");
    return copy;
  }
  return ctx;
}

std::shared_ptr<GossipRetriever> create_gossip_retriever(std::shared_ptr<EmbeddingServiceProtocol> embedding_service,
                                                         bool adaptive) {
  // The adaptive policy is a host component; none ships with this system.
  if (adaptive) throw base::Error("the adaptive retrieval policy is not available in this build");
  return std::make_shared<GossipRetriever>(std::move(embedding_service));
}

}  // namespace orvel::retrieval
