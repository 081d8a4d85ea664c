// The synthesis agent's sources and candidate pairs.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "orvel/base/format.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/agents/content_guard.hpp"
#include "orvel/agents/synthesis_agent.hpp"
#include "orvel/agents/synthesis_agent_internal.hpp"

namespace orvel::agents {

using synthesis_detail::synthesis_agent_logger;

namespace {

// Copies the fields that scoring and synthesis need, so the result can be used after the graph
// lock is released. Call it with the lock held and with node.context set, since the domain is read
// through it.
SynthesisSource source_view(const core::MemoryNode& node) {
  return SynthesisSource{node.id,
                         node.content,
                         node.epistemic.confidence,
                         node.accessibility,
                         node.epistemic.source,
                         node.context->domain,
                         node.content_embedding};
}

// One edge of a source node as the scan needs it.
struct EdgeView {
  // The end of the edge that is not the source. For an edge from a node to itself it is the
  // source's own id, which the pair loop skips.
  std::string other_id;
  core::RelationshipType type;
};

}  // namespace

// Picks the nodes that may serve as sources in three steps under one hold of the graph lock:
// collect raw nodes, filter them, then order the survivors by attention and copy them out. An
// empty result is normal and simply leads to no pairs.
std::vector<SynthesisSource> SynthesisAgent::_get_eligible_nodes() {
  std::vector<SynthesisSource> out;
  NodeList eligible;
  {
    const core::MemoryGraph::Lock held = graph_->lock();
    std::vector<NodePtr> scan;
    // Nodes as stored: a node sealed in memory is never a source, so it is
    // not opened only to be turned away; nor is a stub, which carries no
    // vector, so it is not paged in only to be judged (the whole-graph scan
    // judges it the same way).
    if (_cycle_is_incremental && _cycle_dirty_ids && !_cycle_dirty_ids->empty()) {
      // An incremental cycle looks only at the changed ids. When that set is missing or empty, the
      // whole graph is scanned instead.
      for (const auto& id : *_cycle_dirty_ids) {
        NodePtr node = graph_->get_raw_node(id);
        if (node && node->_materialized && !core::is_own_sealed_sentinel(node->id, node->content))
          node = graph_->get_node(id);
        // An id for which the graph returns no node is dropped here.
        if (node) scan.push_back(std::move(node));
      }
    } else {
      scan = graph_->all_raw_nodes();
    }
    for (const auto& node : scan) {
      if (!node || node->state != core::NodeState::ACTIVE || !node->is_retrievable()) continue;
      if (!node->content_embedding) continue;
      // Both minimums are inclusive: a node whose confidence or accessibility equals the setting
      // stays in.
      if (node->epistemic.confidence < settings_.min_source_confidence) continue;
      if (node->accessibility < settings_.min_source_accessibility) continue;
      const core::EpistemicClassification cls = node->epistemic.classification;
      // Speculation gets in only when the settings allow it, while pending nodes are refused
      // whatever the settings say.
      if (cls == core::EpistemicClassification::SPECULATION && !settings_.allow_speculation_sources) continue;
      if (cls == core::EpistemicClassification::PENDING) continue;
      // The text goes to the host's model: nothing unreadable, sealed or critical.
      if (!content_may_leave(*graph_, *node)) continue;
      eligible.push_back(node);
    }
    // The attention order reads domains: under the lock, then copied out.
    eligible = _prioritize_by_attention(std::move(eligible));
    if (_attention_allocator) {
      const std::shared_ptr<const AttentionContext> context = _get_attention_context();
      std::int64_t focused = 0;
      // Counts sources with any positive relevance to the current attention context. Without an
      // allocator the figure is reset to 0, so no count from an earlier cycle remains.
      for (const auto& node : eligible)
        if (_attention_relevance(*node, context.get()) > 0.0) ++focused;
      attention_focused_count_.store(focused);
    } else {
      attention_focused_count_.store(0);
    }
    out.reserve(eligible.size());
    for (const auto& node : eligible) out.push_back(source_view(*node));
  }
  // This is the number of sources that passed the filters, not the number of nodes looked at.
  nodes_scanned_.store(static_cast<std::int64_t>(out.size()));
  return out;
}

// Walks the edges of the leading sources, keeps linked pairs whose similarity lies in the
// candidate range, then ranks them by score. Only the first `sample` sources have their edges
// read, but the partner may be any eligible node: with a sample of 3 and 10 eligible nodes, 3 edge
// lists are read and each can lead to any of the 10.
std::vector<SourcePair> SynthesisAgent::_get_candidate_pairs() {
  std::vector<SynthesisSource> eligible = _prioritize_by_workspace(_get_eligible_nodes());
  std::unordered_map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < eligible.size(); ++i) index_of.emplace(eligible[i].id, i);

  // A negative sample size counts as 0, which yields no sources and no pairs.
  const auto sample = static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.sample_size));
  const std::size_t sources = std::min(sample, eligible.size());
  // The edges of the sampled sources, copied in one hold of the lock.
  std::vector<std::vector<EdgeView>> edges(sources);
  {
    const core::MemoryGraph::Lock held = graph_->lock();
    for (std::size_t i = 0; i < sources; ++i) {
      const std::string& id = eligible[i].id;
      for (const auto& edge : graph_->get_edges_for_node(id))
        edges[i].push_back(EdgeView{edge->source_node == id ? edge->target_node : edge->source_node,
                                    edge->relationship.type});
    }
  }

  std::set<PairKey> seen;
  std::int64_t similarity_rejected = 0;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // indexes into eligible
  std::set<PairKey> synthesized;
  {
    // Works on a copy so that pairs_mu_ is not held through the similarity work. Pairs recorded
    // after this point are not noticed until the next call.
    std::lock_guard lk(pairs_mu_);
    synthesized = synthesized_pairs_;
  }
  for (std::size_t i = 0; i < sources && pairs.size() < sample; ++i) {
    const SynthesisSource& node = eligible[i];
    for (const EdgeView& edge : edges[i]) {
      if (pairs.size() >= sample) break;
      if (edge.other_id == node.id) continue;
      const auto other = index_of.find(edge.other_id);
      if (other == index_of.end()) continue;
      const PairKey key = pair_key(node.id, edge.other_id);
      // Two edges between the same nodes, or one edge met from both ends, must not give the pair
      // twice.
      if (!seen.insert(key).second) continue;
      if (synthesized.contains(key)) continue;
      if (cooling_down(key)) continue;
      if (edge.type != core::RelationshipType::SEMANTIC && edge.type != core::RelationshipType::SUPPORTS) continue;
      // Both embeddings can be dereferenced because _get_eligible_nodes admits only nodes that
      // have one.
      const double sim = _calculate_similarity(*node.embedding, *eligible[other->second].embedding);
      // Both limits are inclusive. Pairs below the range have too little in common, and pairs
      // above it are close to repeating each other.
      if (sim < CANDIDATE_MIN_SIMILARITY || sim > CANDIDATE_MAX_SIMILARITY) {
        ++similarity_rejected;
        continue;
      }
      pairs.emplace_back(i, other->second);
    }
  }
  const auto accepted = static_cast<std::int64_t>(pairs.size());
  // The last figure is what remains of the distinct keys: pairs already synthesized, cooling down
  // or joined by another edge type. With 10 keys seen, 4 accepted and 3 rejected by similarity, it
  // reports 3.
  synthesis_agent_logger()->debug(
      "{}", base::pct("Synthesis candidates: %d pairs accepted, %d rejected by similarity (range %.2f-%.2f), %d from dedup",
                      accepted, similarity_rejected, CANDIDATE_MIN_SIMILARITY, CANDIDATE_MAX_SIMILARITY,
                      static_cast<std::int64_t>(seen.size()) - accepted - similarity_rejected));

  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(pairs.size());
  for (std::size_t p = 0; p < pairs.size(); ++p)
    scored.emplace_back(_compose_candidate_assessment(eligible[pairs[p].first], eligible[pairs[p].second]), p);
  // The stable sort keeps pairs with equal scores in the order they were found. Collection already
  // stopped at `sample` pairs, so ranking changes their order but drops none.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<SourcePair> out;
  out.reserve(std::min(scored.size(), sample));
  for (const auto& [score, p] : scored) {
    if (out.size() >= sample) break;
    out.emplace_back(eligible[pairs[p].first], eligible[pairs[p].second]);
  }
  pairs_considered_.store(accepted);
  return out;
}

// Blends five parts whose weights add up to 1.0. A missing embedding gives the neutral similarity
// quality of 0.5.
double SynthesisAgent::_compose_candidate_assessment(const SynthesisSource& node_a, const SynthesisSource& node_b) {
  const double combined_confidence = (node_a.confidence + node_b.confidence) / 2.0;
  double sim_quality = 0.5;
  if (node_a.embedding && node_b.embedding) {
    const double sim = _calculate_similarity(*node_a.embedding, *node_b.embedding);
    const double mid = (CANDIDATE_MIN_SIMILARITY + CANDIDATE_MAX_SIMILARITY) / 2.0;
    const double half_range = (CANDIDATE_MAX_SIMILARITY - CANDIDATE_MIN_SIMILARITY) / 2.0;
    // Quality is 1.0 in the middle of the range and falls evenly to 0 at either limit. If the
    // range were 0.4 to 0.8, a similarity of 0.7 would lie 0.1 from the middle, half of the
    // half-range, and give 0.5.
    sim_quality = half_range > 0 ? std::max(0.0, 1.0 - std::abs(sim - mid) / half_range) : 0.5;
  }
  const double combined_accessibility = (node_a.accessibility + node_b.accessibility) / 2.0;
  const double source_diversity = node_a.source != node_b.source ? 1.0 : 0.5;
  const double edge_strength = _get_edge_strength(node_a.id, node_b.id);
  return 0.3 * combined_confidence + 0.25 * sim_quality + 0.15 * combined_accessibility + 0.15 * source_diversity +
         0.15 * edge_strength;
}

// Returns the current weight of the first edge found between the two nodes, in either direction.
// The lock is taken anew for each pair, so an edge removed since the pairs were collected gives
// the neutral 0.5.
double SynthesisAgent::_get_edge_strength(const std::string& node_a_id, const std::string& node_b_id) {
  const core::MemoryGraph::Lock held = graph_->lock();
  for (const auto& edge : graph_->get_edges_for_node(node_a_id)) {
    const std::string& other = edge->source_node == node_a_id ? edge->target_node : edge->source_node;
    if (other == node_b_id) return edge->weight.current;
  }
  return 0.5;
}

}  // namespace orvel::agents
