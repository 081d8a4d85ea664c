// EmbeddingBasedConnector: connections by embedding similarity.
#include <algorithm>

#include "orvel/clustering/thought_connector.hpp"
#include "orvel/clustering/thought_connector_internal.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::clustering {

// Rejecting a null service at construction lets the other methods call it without checking.
EmbeddingBasedConnector::EmbeddingBasedConnector(std::shared_ptr<EmbeddingServiceProtocol> embedding_service)
    : embedding_service_(std::move(embedding_service)) {
  if (!embedding_service_) throw base::ValueError("EmbeddingBasedConnector: embedding_service is null");
}

// Returns true only when the copy had no vector and the service reports success. A copy that
// already has one yields false without a service call, so false does not by itself mean failure.
bool EmbeddingBasedConnector::embed_copy(core::MemoryNode& copy) {
  return !copy.content_embedding && embedding_service_->embed_copy(copy);
}

// Drops the source node, excluded ids and, when the context asks for it, nodes that are not
// retrievable or have no embedding. Survivors keep their input order, and an empty result is
// normal.
std::vector<ConnectorNodePtr> EmbeddingBasedConnector::_filter_candidates(
    const std::vector<ConnectorNodePtr>& candidates, const std::string& source_id,
    const ConnectionContext& context) const {
  const auto& excluded = context.exclude_node_ids;
  std::vector<ConnectorNodePtr> out;
  for (const ConnectorNodePtr& candidate : candidates) {
    if (candidate->id == source_id) continue;
    if (std::find(excluded.begin(), excluded.end(), candidate->id) != excluded.end()) continue;
    if (context.only_active_nodes && !candidate->is_retrievable()) continue;
    if (context.require_embeddings && !candidate->content_embedding) continue;
    out.push_back(candidate);
  }
  return out;
}

// Ensures the source's vector is dealt with, filters the candidates, asks the service for similar
// ones and describes each hit as a ConnectionCandidate in the order the service returned them. It
// builds no edges; create_edge does that from a chosen candidate.
std::vector<ConnectionCandidate> EmbeddingBasedConnector::find_connections(
    const ConnectorNodePtr& node, const std::vector<ConnectorNodePtr>& candidates,
    const ConnectionContext* context) {
  // A null context means default settings. Working on a copy gives one code path for both cases.
  const ConnectionContext settings = context ? *context : ConnectionContext();
  // This runs before the candidates are filtered, so the source node is embedded or filed even
  // when nothing turns out to be eligible.
  if (!node->content_embedding)
    embedding_service_->embed_node(*node, false);
  else
    // A vector the node took from its copy under the caller's lock is filed now.
    embedding_service_->file_node_vector(*node);
  const std::vector<ConnectorNodePtr> eligible = _filter_candidates(candidates, node->id, settings);
  std::vector<ConnectionCandidate> out;
  if (eligible.empty()) return out;

  // The service receives both the limit on candidates and the minimum similarity, so the loop
  // below applies no cut-off of its own.
  const auto hits = embedding_service_->find_similar(*node, eligible, settings.max_candidates_to_consider,
                                                     settings.minimum_threshold, true);
  // These references read the node's own lists without copying, so its context must exist and stay
  // in place until the loop ends. Each target's context is dereferenced the same way.
  const auto& entities = node->context->entities;
  const auto& domains = node->context->domain;
  for (const auto& [target, similarity] : hits) {
    ConnectionCandidate candidate;
    candidate.target_node = target;
    candidate.similarity = similarity;
    // The type follows from the similarity and the two thresholds in the context, so the same pair
    // can be typed differently under other settings.
    candidate.relationship_type = determine_relationship_type(similarity, settings.similar_to_threshold,
                                                              settings.semantic_threshold);
    candidate.shared_entities = connector_detail::shared_items(entities, target->context->entities);
    candidate.shared_domains = connector_detail::shared_items(domains, target->context->domain);
    // Built after the type and shared lists are set, because the text is made from them.
    candidate.reasoning = _build_candidate_reasoning(similarity, candidate.relationship_type,
                                                     candidate.shared_entities, candidate.shared_domains);
    out.push_back(std::move(candidate));
  }
  return out;
}

// Uses the candidate's stored findings rather than comparing the two nodes again, so the candidate
// must describe this same pair.
ConnectorEdgePtr EmbeddingBasedConnector::create_edge(const core::MemoryNode& source_node,
                                                      const core::MemoryNode& target_node,
                                                      const ConnectionCandidate& candidate,
                                                      const ConnectionContext* context) {
  const ConnectionContext settings = context ? *context : ConnectionContext();
  std::optional<std::string> subtype;
  // The first match wins, from the most concrete evidence to the least: a pair sharing an entity
  // is "shared_entities" however high its similarity. With nothing shared and a similarity below
  // similar_to_threshold, the subtype stays empty.
  if (!candidate.shared_entities.empty())
    subtype = "shared_entities";
  else if (!candidate.shared_domains.empty())
    subtype = "shared_domain";
  else if (candidate.similarity >= settings.similar_to_threshold)
    subtype = "high_similarity";
  return connector_detail::build_edge(source_node, target_node, candidate, settings, std::move(subtype));
}

// Similarity and relationship type always come first; the shared entities and domains follow in
// that order.
std::string EmbeddingBasedConnector::_build_candidate_reasoning(double similarity,
                                                                core::RelationshipType relationship_type,
                                                                const std::vector<std::string>& shared_entities,
                                                                const std::vector<std::string>& shared_domains) {
  std::vector<std::string> parts;
  parts.push_back("Similarity: " + connector_detail::two_decimals(similarity));
  parts.push_back("Relationship: " + std::string(core::value_text(relationship_type)));
  connector_detail::append_shared(parts, "Shared entities", shared_entities);
  connector_detail::append_shared(parts, "Shared domains", shared_domains);
  return connector_detail::join(parts, ". ");
}

}  // namespace orvel::clustering
