// Harvest and ranking of the activation map, and the coverage fusion.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_metadata.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/retrieval/retriever_internal.hpp"

namespace orvel::retrieval {

namespace {

// Superseded records move down by `penalty` positions (stable; order only).
void demote_superseded(std::vector<ActivatedNode>& ranked, std::int64_t penalty) {
  // A penalty of zero or less leaves the list as it is, so this step can push HISTORICAL records
  // down but not lift them.
  if (penalty <= 0 || ranked.empty()) return;
  std::vector<std::pair<std::int64_t, std::size_t>> keys;
  keys.reserve(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const bool historical = ranked[i].node && ranked[i].node->state == core::NodeState::HISTORICAL;
    // The key is the current position, plus the penalty for a HISTORICAL record. With penalty 2
    // and such a record first of four, the keys are 2, 1, 2, 3 and the new order is 1, 0, 2, 3: on
    // the tie at 2 the stable sort keeps the earlier record ahead.
    keys.emplace_back(static_cast<std::int64_t>(i) + (historical ? penalty : 0), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ActivatedNode> out;
  out.reserve(ranked.size());
  for (const auto& k : keys) out.push_back(std::move(ranked[k.second]));
  ranked = std::move(out);
}

}  // namespace

// Filters the map, scales the surviving activations, ranks them and demotes superseded records
// last. It reads live node state, so both recall forms call it with the graph lock held.
std::vector<ActivatedNode> GossipRetriever::_harvest_results(const ActivationMap& activation_map,
                                                             const ActivationMap& seeds,
                                                             const RetrievalContext& context,
                                                             const ConsensusStructure* consensus_dag) {
  std::vector<ActivatedNode> result;
  for (const auto& [id, record] : activation_map) {
    if (!record.node) continue;
    const core::MemoryNode& node = *record.node;
    // Retracted, pending and quarantined memories may carry activation but
    // never leave the recall.
    if (!node.is_retrievable()) continue;
    if (!context.include_seeds_in_results && seeds.contains(id)) continue;
    // The threshold is tested on the raw activation, before the boost and weights below. With a
    // threshold of 0.3, a record at 0.32 that is later halved to 0.16 stays in.
    if (record.activation < context.activation_threshold) continue;
    if (context.scope_filter && node.temporal.scope() != *context.scope_filter) continue;
    double a = record.activation;
    if (context.short_term_boost > 0 && node.temporal.is_short_term()) a *= (1.0 + context.short_term_boost);
    const double ws = core::stamp_retrieval_weight(node);
    if (ws < 1.0) a *= ws;
    const double w = context.source_trust_weight;
    // Trust counts only for the share `w`. With w = 0.4 and a trust score of 0.5 the factor is 0.6
    // + 0.2 = 0.8.
    if (w > 0) a *= (1.0 - w) + w * node.provenance->calculate_trust_score();
    result.push_back(a == record.activation ? record : record.with_activation(a));
  }
  if (!consensus_dag) {
    std::stable_sort(result.begin(), result.end(),
                     [](const ActivatedNode& x, const ActivatedNode& y) { return x.activation > y.activation; });
  } else {
    const double alpha = context.consensus_blend_alpha.value_or(DEFAULT_CONSENSUS_BLEND_ALPHA);
    const double floor = context.consensus_floor.value_or(DEFAULT_CONSENSUS_FLOOR);
    std::vector<double> score(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      const double f = _consensus_factor(result[i].node->id, consensus_dag, floor);
      // Stretches the range from `floor` to 1 onto 0 to 1: floor 0.5 and factor 0.8 give 0.6. A
      // floor of 1 would divide by zero, so the consensus part is then 0.
      const double c = floor < 1.0 ? (f - floor) / (1.0 - floor) : 0.0;
      // The blend decides the order only; the records keep their own activation. With alpha 0.7,
      // activation 0.5 and c = 0.6 the score is 0.35 + 0.18 = 0.53.
      score[i] = alpha * result[i].activation + (1.0 - alpha) * c;
    }
    std::vector<std::size_t> order(result.size());
    // Indexes are sorted instead of records, so that `score` stays aligned with `result` during
    // the sort.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return score[x] > score[y]; });
    std::vector<ActivatedNode> sorted;
    sorted.reserve(result.size());
    for (std::size_t i : order) sorted.push_back(std::move(result[i]));
    result = std::move(sorted);
  }
  // Must follow the ranking, because the penalty is counted in ranked positions.
  demote_superseded(result, context.superseded_rank_penalty);
  return result;
}

// Merges the lists by reciprocal rank, so that scores on different scales need not be compared.
// Each list adds weight / (k + rank) to a node, and the sums set the final order.
FusionResult GossipRetriever::_coverage_union(const std::vector<ActivatedNode>& gossip_ranked,
                                              const ScoredList& coverage_scored, const RetrievalContext& context,
                                              const NodeIdSet& seed_ids, const ScoredList* lexical_scored) {
  const double k = static_cast<double>(COVERAGE_RRF_K);
  const double w_g = context.coverage_gossip_weight;
  // A rank limit of 0 means max_results. The limit cuts the coverage and lexical lists, not the
  // gossip list.
  const std::size_t limit =
      static_cast<std::size_t>(context.coverage_rank_limit != 0 ? context.coverage_rank_limit : context.max_results);
  base::OrderedMap<std::string, double> fused;
  std::unordered_map<std::string, ActivatedNode> by_id;
  FusionResult out;

  for (std::size_t rank = 0; rank < gossip_ranked.size(); ++rank) {
    const auto& an = gossip_ranked[rank];
    fused.insert_or_assign(an.node->id, w_g / (k + static_cast<double>(rank)));
    by_id.insert_or_assign(an.node->id, an);
  }

  // The order of passes matters: a node already fused by an earlier list gains score here but
  // keeps its first record, and is counted in `added` only by the list that brought it in.
  auto fuse_list = [&](const ScoredList& list, double weight, bool rescue, const char* source,
                       std::int64_t& added) {
    // `rank` advances only for entries that pass the filters, so skipped ones leave no gap in the
    // ranks, though they still use up places within `limit`.
    std::int64_t rank = -1;
    std::int64_t rescues_used = 0;
    const std::size_t n = std::min(limit, list.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& [node, sim] = list[i];
      if (!node) continue;
      if (!context.include_seeds_in_results && seed_ids.count(node->id)) continue;
      if (context.scope_filter && node->temporal.scope() != *context.scope_filter) continue;
      ++rank;
      const bool historical = node->state == core::NodeState::HISTORICAL;
      double contribution =
          weight / (k + static_cast<double>(rank) + (historical ? static_cast<double>(context.superseded_rank_penalty) : 0.0));
      if (historical) contribution *= context.superseded_seed_factor;
      if (double* existing = fused.find(node->id)) {
        *existing += contribution;
        continue;
      }
      // A memory retracted since the list was made never enters the result.
      if (!node->is_retrievable()) continue;
      fused.insert_or_assign(node->id, contribution);
      double activation = sim * node->accessibility;
      bool rescued = false;
      // Rescue lifts a weakly accessible node that matches the query strongly. With similarity
      // 0.8, accessibility 0.1, threshold 0.2 and a strong cue of 0.7, the activation of 0.08
      // becomes 0.8, as long as the query's quota lasts.
      if (rescue && activation < context.activation_threshold && sim >= context.strong_cue_similarity &&
          rescues_used < context.rescue_max_per_query) {
        activation = sim;
        rescued = true;
        ++rescues_used;
      }
      // Applied after the rescue, so that a rescued HISTORICAL node is still scaled by the
      // superseded factor.
      if (historical) activation *= context.superseded_seed_factor;
      ActivatedNode an{node, activation, false, 0, {source}, rescued};
      if (rescued) an.activation_sources.emplace_back("query_rescue");
      by_id.insert_or_assign(node->id, std::move(an));
      ++added;
    }
  };
  fuse_list(coverage_scored, 1.0, true, "coverage", out.coverage_only);
  if (lexical_scored && !lexical_scored->empty())
    fuse_list(*lexical_scored, context.coverage_lexical_weight, false, "lexical", out.lexical_only);

  std::vector<std::pair<std::string, double>> order = fused.items();
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  out.nodes.reserve(order.size());
  // `at` cannot miss, since each id put into `fused` also went into `by_id`. The fused score is
  // dropped here, so activations need not fall along the returned list.
  for (const auto& [id, score] : order) out.nodes.push_back(std::move(by_id.at(id)));
  return out;
}

}  // namespace orvel::retrieval
