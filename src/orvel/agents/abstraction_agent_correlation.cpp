// The abstraction agent's second phase: structural signatures of candidate
// nodes, their comparison, and correlation nodes for alike pairs of
// different domains. No language model takes part.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/json.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/agents/abstraction_agent.hpp"

namespace orvel::agents {

namespace {

// Two edges count as alike when this text matches; their ends, weights and direction play no part
// in the key.
std::string edge_type_key(const core::MemoryEdge& edge) {
  return std::string(core::value_text(edge.relationship.type));
}

}  // namespace

// Summarises the edges around one node: counts by edge type, type pairs one step out, a density
// and the node's domains. A cached signature is returned without reading the graph, so edges added
// later show only after the entry has left the cache.
StructuralSignature AbstractionAgent::_compute_structural_signature(const std::string& node_id) {
  if (const auto it = _signature_cache.find(node_id); it != _signature_cache.end()) return it->second;
  StructuralSignature sig;
  sig.node_id = node_id;
  {
    // Held for the whole block, so that edges, neighbours and domains are read from the same state
    // of the graph.
    const core::MemoryGraph::Lock held = graph_->lock();
    const auto edges = graph_->get_edges_for_node(node_id);
    sig.total_edges = static_cast<std::int64_t>(edges.size());
    std::vector<std::string> keys;
    keys.reserve(edges.size());
    for (const auto& edge : edges) {
      keys.push_back(edge_type_key(*edge));
      ++sig.edge_type_counts[keys.back()];
    }
    // The neighbours' ids only: no neighbour is read (or opened).
    const std::vector<std::string> neighbours = graph_->graph_neighbors(node_id);
    std::set<std::string> seen;
    // The cap limits only the pattern search; the density below uses the full neighbour count.
    // Every edge type of this node is paired with every edge type of the neighbour, whichever edge
    // joins the two. Types X and Y here and Z there give "X->Z" and "Y->Z".
    for (std::size_t n = 0; n < neighbours.size() && n < MAX_PATTERN_NEIGHBOURS; ++n) {
      const auto their_edges = graph_->get_edges_for_node(neighbours[n]);
      for (const auto& mine : keys) {
        for (const auto& theirs : their_edges) {
          std::string pattern = mine + "->" + edge_type_key(*theirs);
          if (seen.insert(pattern).second) sig.chain_patterns.push_back(std::move(pattern));
        }
      }
    }
    // Patterns stand in the order they were found, so the cut keeps those of the first neighbours.
    if (sig.chain_patterns.size() > MAX_CHAIN_PATTERNS) sig.chain_patterns.resize(MAX_CHAIN_PATTERNS);
    const double n = static_cast<double>(neighbours.size());
    // The number of pairs among n neighbours is n(n-1)/2. With 4 neighbours and 4 edges the
    // density is 4/6, about 0.67. With fewer than two neighbours the divisor is 1, which avoids a
    // division by zero and gives 1.0 for a single edge.
    const double possible = neighbours.size() > 1 ? n * (n - 1.0) / 2.0 : 1.0;
    sig.local_density = std::min(1.0, static_cast<double>(sig.total_edges) / possible);
    // A node that is not found leaves the domains empty, and _are_different_domains then refuses
    // every pair with it.
    if (const auto node = graph_->get_node(node_id)) sig.domains = node->context->domain;
  }
  _signature_cache.emplace(node_id, sig);
  return sig;
}

// True only when both nodes have domains and share none; one common domain is enough to refuse the
// pair. Unknown domains count as not different, so a node without them is never correlated.
bool AbstractionAgent::_are_different_domains(const StructuralSignature& a, const StructuralSignature& b) {
  if (a.domains.empty() || b.domains.empty()) return false;
  for (const auto& d : a.domains)
    if (std::find(b.domains.begin(), b.domains.end(), d) != b.domains.end()) return false;
  return true;
}

// Compares the mix of edge types, not their number: {X:1, Y:2} and {X:2, Y:4} score 1. For {X:3,
// Y:4} against {X:3} the dot product is 9 and the lengths are 5 and 3, so the result is 9/15 =
// 0.6.
double AbstractionAgent::_edge_type_cosine(const std::map<std::string, std::int64_t>& a,
                                           const std::map<std::string, std::int64_t>& b) {
  std::set<std::string> types;
  for (const auto& [k, v] : a) types.insert(k);
  for (const auto& [k, v] : b) types.insert(k);
  if (types.empty()) return 0.0;
  double dot = 0.0, mag_a = 0.0, mag_b = 0.0;
  for (const auto& t : types) {
    const auto ia = a.find(t);
    const auto ib = b.find(t);
    const double x = ia == a.end() ? 0.0 : static_cast<double>(ia->second);
    const double y = ib == b.end() ? 0.0 : static_cast<double>(ib->second);
    dot += x * y;
    mag_a += x * x;
    mag_b += y * y;
  }
  mag_a = std::sqrt(mag_a);
  mag_b = std::sqrt(mag_b);
  // A side without counts has length zero; returning here avoids dividing by it.
  if (mag_a == 0.0 || mag_b == 0.0) return 0.0;
  return dot / (mag_a * mag_b);
}

// Shared entries over distinct entries, duplicates ignored. {p, q, r} and {q, r, s} share 2 of 3 +
// 3 - 2 = 4, which gives 0.5. Two empty lists score 0, so having no patterns is not taken as
// likeness.
double AbstractionAgent::_jaccard_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::set<std::string> sa(a.begin(), a.end());
  const std::set<std::string> sb(b.begin(), b.end());
  if (sa.empty() && sb.empty()) return 0.0;
  std::size_t both = 0;
  for (const auto& x : sa) both += sb.contains(x) ? 1 : 0;
  return static_cast<double>(both) / static_cast<double>(sa.size() + sb.size() - both);
}

// The weights add up to 1 and each part lies between 0 and 1, which keeps the sum on the scale of
// the configured threshold. Parts of 0.6, 0.5 and 0.5 give 0.30 + 0.15 + 0.10 = 0.55.
double AbstractionAgent::_structural_similarity(const StructuralSignature& a, const StructuralSignature& b) {
  const double edge_sim = _edge_type_cosine(a.edge_type_counts, b.edge_type_counts);
  const double chain_sim = _jaccard_similarity(a.chain_patterns, b.chain_patterns);
  const double density_sim = 1.0 - std::fabs(a.local_density - b.local_density);
  return 0.5 * edge_sim + 0.3 * chain_sim + 0.2 * density_sim;
}

std::vector<std::string> AbstractionAgent::_find_shared_patterns(const StructuralSignature& a,
                                                                 const StructuralSignature& b) {
  std::vector<std::string> shared;
  for (const auto& p : a.chain_patterns) {
    if (std::find(b.chain_patterns.begin(), b.chain_patterns.end(), p) != b.chain_patterns.end() &&
        std::find(shared.begin(), shared.end(), p) == shared.end())
      shared.push_back(p);
  }
  return shared;
}

// Compares the signatures pairwise and returns how many correlation nodes were stored. Candidates
// are put in order first because the cap per cycle can end the search early, and pairs of earlier
// candidates are tried first.
std::int64_t AbstractionAgent::_run_phase2_correlation() {
  const std::vector<AbstractionNodeView> candidates = order_by_attention(_get_abstraction_candidates());
  std::vector<StructuralSignature> signatures;
  for (const auto& c : candidates) {
    StructuralSignature sig = _compute_structural_signature(c.id);
    if (sig.total_edges >= config_.min_edges_for_signature) {
      signatures.push_back(std::move(sig));
      stats_.signatures_computed.fetch_add(1);
    }
  }
  if (signatures.size() < 2) return 0;
  std::int64_t created = 0;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (created >= config_.max_correlations_per_cycle) break;
    const StructuralSignature& a = signatures[i];
    // Starting after i visits each unordered pair once and never pairs a signature with itself.
    for (std::size_t j = i + 1; j < signatures.size(); ++j) {
      if (created >= config_.max_correlations_per_cycle) break;
      const StructuralSignature& b = signatures[j];
      if (!_are_different_domains(a, b)) continue;
      const double similarity = _structural_similarity(a, b);
      if (similarity < config_.structural_similarity_threshold) continue;
      CrossDomainMatch match{a.node_id,        b.node_id, a.domains.front(), b.domains.front(),
                             similarity, _find_shared_patterns(a, b)};
      // The match is recorded before the node is made, so it stays in the list even when storing
      // fails. Only a stored node counts toward the cap and is announced.
      _cycle_correlations.push_back(match);
      if (!_create_correlation_node(match)) continue;
      ++created;
      stats_.correlations_found.fetch_add(1);
      base::Json shown = base::Json::array();
      for (std::size_t k = 0; k < match.shared_patterns.size() && k < 3; ++k) shown.push_back(match.shared_patterns[k]);
      emit(events::create_event(events::EventType::CROSS_DOMAIN_CORRELATION,
                        base::Json{{"node_a_id", match.node_a_id},
                                   {"node_b_id", match.node_b_id},
                                   {"domain_a", match.domain_a},
                                   {"domain_b", match.domain_b},
                                   {"similarity", match.structural_similarity},
                                   {"shared_patterns", std::move(shown)}},
                        name(), std::nullopt, clock()));
    }
  }
  return created;
}

std::shared_ptr<core::MemoryNode> AbstractionAgent::_create_correlation_node(const CrossDomainMatch& match) {
  std::string patterns = "edge type distribution";
  // Two nodes can pass the threshold on edge types and density alone; the default text then names
  // what they share.
  if (!match.shared_patterns.empty()) {
    const std::size_t n = std::min<std::size_t>(3, match.shared_patterns.size());
    patterns = fmt::format("{}", fmt::join(match.shared_patterns.begin(), match.shared_patterns.begin() + n, ", "));
  }
  const std::string content = fmt::format(
      "Cross-domain structural correlation: {} and {} share similar structure (similarity: {:.2f}). "
      "Shared patterns: {}.",
      match.domain_a, match.domain_b, match.structural_similarity, patterns);
  std::optional<std::vector<float>> embedding = _get_embedding(content);
  auto node = core::get_node_class()->create(content, clock());
  node->content_embedding = std::move(embedding);
  node->memory_kind = core::MemoryKind::SEMANTIC;
  node->state = core::NodeState::ACTIVE;
  node->epistemic = core::EpistemicMetadata{};
  node->epistemic.classification = core::EpistemicClassification::ASSUMPTION;
  // The similarity serves as the confidence and, below, as the weight of both edges, so the three
  // agree when the node is made.
  node->epistemic.confidence = match.structural_similarity;
  node->epistemic.source = core::SourceType::SYSTEM_INFERRED;
  node->accessibility = 0.6;
  {
    auto& provenance = node->provenance.mut();
    provenance.origin_type = core::OriginType::SYSTEM_DERIVED;
    provenance.derived_from = {match.node_a_id, match.node_b_id};
    provenance.derivation_method = core::DerivationMethod::ABSTRACTION;
    provenance.origin_timestamp = clock().now();
  }
  const bool stored = store_derived(
      node,
      [&] {
        // Both edges run from a source node to the new node. They are added inside the callback
        // because they belong to the storing step, whose result decides whether the node is
        // returned.
        for (const auto* end : {&match.node_a_id, &match.node_b_id}) {
          core::EdgeFields fields;
          fields.source_node = *end;
          fields.target_node = node->id;
          fields.relationship = core::RelationshipMetadata(core::RelationshipType::SIMILAR_TO);
          fields.weight = core::WeightMetadata(
              core::WeightFields{.current = match.structural_similarity, .initial = match.structural_similarity});
          graph_->add_edge(std::make_shared<core::MemoryEdge>(std::move(fields), clock()));
        }
      },
      {match.node_a_id, match.node_b_id}, false, "Failed to create correlation node");
  return stored ? node : nullptr;
}

}  // namespace orvel::agents
