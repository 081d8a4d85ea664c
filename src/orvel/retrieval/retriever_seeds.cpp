// Seed selection with the strong-cue rescue, and the homeostasis domain boost.
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_metadata.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/retrieval/retriever_internal.hpp"

namespace orvel::retrieval {

using detail::logger;

// Takes seeds either from `prescored`, in its given order until seed_count of them pass
// seed_threshold, or from a vector search, and embeds the query only when neither a prescored list
// nor a query vector is given. The threshold tests raw similarity; accessibility and the
// HISTORICAL factor come later, so a returned seed's activation can lie below seed_threshold.
ActivationMap GossipRetriever::_find_seeds(const std::string& query, const std::vector<NodePtr>& candidates,
                                           const RetrievalContext& context, const NodeIdSet* candidate_ids,
                                           MemoryGraphProtocol* graph, const ScoredList* prescored,
                                           const std::vector<float>* query_vector) {
  ScoredList similar;
  if (prescored) {
    for (const auto& pair : *prescored) {
      if (pair.second >= context.seed_threshold) similar.push_back(pair);
      if (static_cast<std::int64_t>(similar.size()) >= context.seed_count) break;
    }
  } else {
    logger()->info("{}", base::pct("[_find_seeds] calling search_by_text (%d candidates)...", candidates.size()));
    const std::vector<float> own = query_vector ? std::vector<float>{} : embedding_service->embed_text(query);
    similar = embedding_service->search_by_vector(query_vector ? *query_vector : own, candidates,
                                                  static_cast<int>(context.seed_count), context.seed_threshold,
                                                  candidate_ids, graph);
    logger()->info("{}", base::pct("[_find_seeds] search_by_text returned %d results", similar.size()));
  }

  ActivationMap seeds;
  std::int64_t rescues = 0;
  // Node accessibility and state are read under the graph's lock; with no graph the lock object is
  // empty and the loop runs without one.
  auto held = graph ? graph->lock() : std::unique_lock<std::recursive_mutex>{};
  for (const auto& [node, similarity] : similar) {
    if (!node) continue;
    double activation = similarity * node->accessibility;
    bool rescued = false;
    // A strong match on a hard-to-access node keeps its raw similarity: similarity 0.9 with
    // accessibility 0.1 gives 0.09, and with an activation threshold of 0.2 and a strong cue of
    // 0.8 it is lifted back to 0.9. The rescue budget is spent in list order.
    if (activation < context.activation_threshold && similarity >= context.strong_cue_similarity &&
        rescues < context.rescue_max_per_query) {
      activation = similarity;
      rescued = true;
      ++rescues;
    }
    // Runs after the rescue, so a rescued HISTORICAL node is still scaled: 0.9 with a factor of
    // 0.5 ends at 0.45.
    if (node->state == core::NodeState::HISTORICAL) activation *= context.superseded_seed_factor;
    ActivatedNode an{node, activation, true, 0, {"query"}, rescued};
    if (rescued) an.activation_sources.emplace_back("query_rescue");
    seeds.insert_or_assign(node->id, std::move(an));
  }
  held = {};

  const auto engine = attached().msth;
  if (engine && !seeds.empty()) {
    // The boost is optional: a standard exception is logged and the seeds are still returned, with
    // any activation already raised left as it is.
    try {
      _apply_msth_domain_boost(seeds, graph);
    } catch (const std::exception& e) {
      logger()->debug("{}", base::pct("MSTH domain boost failed (non-critical): %s", e.what()));
    }
  }
  return seeds;
}

// Lifts seeds whose primary domain is rarer among the seeds than the commonest one. Does nothing
// without an engine, a magnitude of at least 0.05 and a gini value.
void GossipRetriever::_apply_msth_domain_boost(ActivationMap& seeds, MemoryGraphProtocol* graph) {
  const auto engine = attached().msth;
  if (!engine) return;
  const auto magnitude = engine->fast_correction_magnitude();
  if (!magnitude) return;
  if (*magnitude < 0.05) return;
  const auto gini = engine->fast_raw_gini();
  if (!gini) return;

  // Each seed's primary domain, in map order, copied under the graph's lock
  // (node fields change under it).
  std::vector<std::optional<std::string>> primaries;
  primaries.reserve(seeds.size());
  {
    auto held = graph ? graph->lock() : std::unique_lock<std::recursive_mutex>{};
    for (const auto& [id, an] : seeds) {
      const auto& domains = an.node->context->domain;
      // A seed without a domain still takes a slot, so that slots and seeds stay aligned for the
      // second walk.
      if (domains.empty() || domains.front().empty()) primaries.emplace_back();
      else primaries.emplace_back(domains.front());
    }
  }
  std::unordered_map<std::string, std::int64_t> counts;
  for (const auto& d : primaries)
    if (d) ++counts[*d];
  if (counts.empty()) return;
  std::int64_t max_count = 0;
  for (const auto& [d, c] : counts) max_count = std::max(max_count, c);

  std::int64_t boosted = 0;
  std::size_t position = 0;
  for (auto& [id, an] : seeds) {
    const auto& d = primaries[position++];
    if (!d) continue;
    // With four seeds in one domain and one in another, the lone seed gets 1 - 1/4 = 0.75 of the
    // full boost and the four get 0, which the next test skips.
    const double fraction = 1.0 - static_cast<double>(counts[*d]) / static_cast<double>(max_count);
    if (fraction < 0.01) continue;
    const double boost = fraction * *magnitude * MSTH_DOMAIN_BOOST_MAX;
    an = an.with_activation(an.activation * (1.0 + boost));
    ++boosted;
  }
  if (boosted > 0)
    logger()->debug("{}", base::pct("MSTH domain boost: %d seeds boosted (magnitude=%.2f, gini=%.2f)", boosted,
                                    *magnitude, *gini));
}

}  // namespace orvel::retrieval
