// Thought connectors: the connection records, the connector contract's
// connect(), the embedding-service adapter and the connector factory.
#include "orvel/clustering/thought_connector.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/clustering/thought_connector_internal.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/record_errors.hpp"
#include "orvel/embeddings/embedding_service.hpp"

namespace orvel::clustering {

namespace connector_detail {

// Keeps the order of `mine` and lists each shared item once: {tea, garden, tea} against {garden,
// tea} gives {tea, garden}. Items must match exactly, including case. Each lookup is a linear
// scan, which suits short lists.
std::vector<std::string> shared_items(const std::vector<std::string>& mine,
                                      const std::vector<std::string>& theirs) {
  std::vector<std::string> out;
  for (const std::string& item : mine)
    if (std::find(theirs.begin(), theirs.end(), item) != theirs.end() &&
        std::find(out.begin(), out.end(), item) == out.end())
      out.push_back(item);
  return out;
}

// Always prints two digits after the point, so 0.5 becomes "0.50".
std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

// The separator goes before every part except the first, so one part comes back unchanged and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

void append_shared(std::vector<std::string>& parts, std::string_view label,
                   const std::vector<std::string>& items) {
  if (items.empty()) return;
  // Names at most three items to keep the reasoning short; the candidate's own list still holds
  // them all. The min keeps the end iterator inside a shorter list.
  const std::vector<std::string> first(items.begin(), items.begin() + std::min<std::size_t>(3, items.size()));
  parts.push_back(std::string(label) + ": " + join(first, ", "));
}

ConnectorEdgePtr build_edge(const core::MemoryNode& source_node, const core::MemoryNode& target_node,
                            const ConnectionCandidate& candidate, const ConnectionContext& context,
                            std::optional<std::string> subtype) {
  // Keeps the weight within 0 and 1: a similarity of 0.8 with a multiplier of 1.5 gives 1.2 and is
  // stored as 1.0. The argument order matters for NaN: std::max returns its first argument when
  // the comparison is false, so NaN becomes 0.0.
  const double weight =
      std::min(1.0, std::max(0.0, candidate.similarity * context.initial_weight_multiplier));
  core::EdgeFields fields;
  fields.source_node = source_node.id;
  fields.target_node = target_node.id;
  fields.relationship = core::RelationshipMetadata(candidate.relationship_type, std::move(subtype), true);
  core::WeightFields w;
  // A new edge has no past, so its current, initial and peak weights all start at the same value.
  w.current = weight;
  w.initial = weight;
  w.peak = weight;
  fields.weight = core::WeightMetadata(w);
  return std::make_shared<core::MemoryEdge>(std::move(fields));
}

}  // namespace connector_detail

namespace {

// The test is written as "not inside the range" so that NaN, for which every comparison is false,
// is reported as well. Both ends are allowed.
void check_bounds(core::FieldErrors& errors, const char* field, double value, double low, double high) {
  if (!(value >= low && value <= high))
    errors.add(field, "must be between " + base::float_repr(low) + " and " + base::float_repr(high) +
                          " (got " + base::float_repr(value) + ")");
}

// Chosen for the std::int64_t members even though their limits are written as int literals.
// Integers have no NaN, so the plain outside test is enough.
void check_bounds(core::FieldErrors& errors, const char* field, std::int64_t value, std::int64_t low,
                  std::int64_t high) {
  if (value < low || value > high)
    errors.add(field, "must be between " + std::to_string(low) + " and " + std::to_string(high) +
                          " (got " + std::to_string(value) + ")");
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

ConnectionContext::ConnectionContext(ConnectionContextFields fields, const base::Clock& clock)
    : similar_to_threshold(fields.similar_to_threshold),
      semantic_threshold(fields.semantic_threshold),
      minimum_threshold(fields.minimum_threshold),
      max_connections(fields.max_connections),
      max_candidates_to_consider(fields.max_candidates_to_consider),
      initial_weight_multiplier(fields.initial_weight_multiplier),
      strengthen_amount(fields.strengthen_amount),
      exclude_node_ids(std::move(fields.exclude_node_ids)),
      only_active_nodes(fields.only_active_nodes),
      require_embeddings(fields.require_embeddings),
      session_id(std::move(fields.session_id)),
      timestamp(fields.timestamp ? *fields.timestamp : clock.now()) {
  // Problems are collected first and raised together at the end. Each field is checked by itself,
  // so the three thresholds may stand in any order to one another. The members are public and can
  // be assigned later, and nothing repeats these checks then.
  core::FieldErrors errors;
  check_bounds(errors, "similar_to_threshold", similar_to_threshold, 0.0, 1.0);
  check_bounds(errors, "semantic_threshold", semantic_threshold, 0.0, 1.0);
  check_bounds(errors, "minimum_threshold", minimum_threshold, 0.0, 1.0);
  check_bounds(errors, "max_connections", max_connections, 1, 50);
  check_bounds(errors, "max_candidates_to_consider", max_candidates_to_consider, 1, 100);
  check_bounds(errors, "initial_weight_multiplier", initial_weight_multiplier, 0.1, 2.0);
  check_bounds(errors, "strengthen_amount", strengthen_amount, 0.01, 0.5);
  errors.raise_if_any("ConnectionContext");
}

ConnectionResult::ConnectionResult(std::string source_node_id) : source_node_id(std::move(source_node_id)) {}
// The copy, move and destroy operations are defaulted here, where the full JSON header is
// included, so the code handling `candidate_details` is compiled in this file and not in every
// includer of the header.
ConnectionResult::ConnectionResult(const ConnectionResult&) = default;
ConnectionResult::ConnectionResult(ConnectionResult&&) noexcept = default;
ConnectionResult& ConnectionResult::operator=(const ConnectionResult&) = default;
ConnectionResult& ConnectionResult::operator=(ConnectionResult&&) noexcept = default;
ConnectionResult::~ConnectionResult() = default;

// ---------------------------------------------------------------------------
// The embedding service as the connectors' protocol

EmbeddingServiceAdapter::EmbeddingServiceAdapter(std::shared_ptr<embeddings::EmbeddingService> service)
    : service_(std::move(service)) {
  // Checked once here, so the forwarding methods below can use the pointer without testing it.
  if (!service_) throw base::ValueError("EmbeddingServiceAdapter: service is null");
}

bool EmbeddingServiceAdapter::embed_node(core::MemoryNode& node, bool force) {
  return service_->embed_node(node, force);
}

bool EmbeddingServiceAdapter::embed_copy(core::MemoryNode& copy) { return service_->embed_copy(copy); }

// `force` is false because the node already carries its vector, which is to be filed and not
// computed again. Whether the service computed anything is of no use here, so its result is
// dropped.
void EmbeddingServiceAdapter::file_node_vector(core::MemoryNode& node) { service_->embed_node(node, false); }

// Calls the virtual embed_node, so a service that implements only the required methods still fills
// the copy.
bool EmbeddingServiceProtocol::embed_copy(core::MemoryNode& copy) { return embed_node(copy, false); }

void EmbeddingServiceProtocol::file_node_vector(core::MemoryNode& /*node*/) {}

double EmbeddingServiceAdapter::similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) {
  return service_->similarity(node_a, node_b);
}

std::vector<std::pair<ConnectorNodePtr, double>> EmbeddingServiceAdapter::find_similar(
    const core::MemoryNode& query_node, const std::vector<ConnectorNodePtr>& candidates, std::int64_t top_k,
    double threshold, bool exclude_self) {
  // The service takes an int, so `top_k` must fit in one.
  return service_->find_similar(query_node, candidates, static_cast<int>(top_k), threshold, exclude_self);
}

// ---------------------------------------------------------------------------
// The contract's template

bool ThoughtConnector::embed_copy(core::MemoryNode& /*copy*/) { return false; }

// This fixed sequence is shared by all connectors, which vary it through find_connections and
// create_edge. The proposals come back ranked, the first few are turned into edges or noted as
// already joined, and the counts and summary are then drawn from those same lists.
std::pair<ConnectionResult, std::vector<ConnectorEdgePtr>> ThoughtConnector::connect(
    const ConnectorNodePtr& node, const std::vector<ConnectorNodePtr>& candidates,
    const std::vector<ConnectorEdgePtr>& existing_edges, const ConnectionContext* context) {
  // A steady clock is used so that a change of the system time during the run cannot distort the
  // duration.
  const auto start = std::chrono::steady_clock::now();
  // Resolved once and handed to both virtual steps, so with a null context they still work from
  // the same settings and timestamp.
  const ConnectionContext settings = context ? *context : ConnectionContext();

  std::set<std::pair<std::string, std::string>> connected;
  for (const ConnectorEdgePtr& edge : existing_edges) {
    // Each edge is entered in both directions, so the single lookup below, which starts from this
    // node, also finds an edge that points at it. An edge from B to A thus blocks a new one from A
    // to B.
    connected.emplace(edge->source_node, edge->target_node);
    connected.emplace(edge->target_node, edge->source_node);
  }

  const std::vector<ConnectionCandidate> ranked = find_connections(node, candidates, &settings);
  std::vector<ConnectorEdgePtr> created;
  std::vector<base::Json> details;
  std::int64_t already_existed = 0;
  // This limits the candidates looked at, not the edges built. With 8 ranked, a maximum of 5 and 2
  // of those five already joined, 3 edges are created and the sixth candidate is not tried in
  // their place.
  const std::size_t considered =
      std::min<std::size_t>(ranked.size(), static_cast<std::size_t>(settings.max_connections));
  for (std::size_t i = 0; i < considered; ++i) {
    const ConnectionCandidate& candidate = ranked[i];
    std::pair<std::string, std::string> pair(node->id, candidate.target_node->id);
    base::Json detail = base::Json::object();
    detail["target_id"] = candidate.target_node->id;
    detail["similarity"] = candidate.similarity;
    // Such a candidate still uses up one of the considered places and gets a detail record, but
    // has no relationship type or edge id.
    if (connected.contains(pair)) {
      ++already_existed;
      detail["status"] = "already_exists";
      details.push_back(std::move(detail));
      continue;
    }
    ConnectorEdgePtr edge = create_edge(*node, *candidate.target_node, candidate, &settings);
    detail["relationship_type"] = std::string(core::value_text(candidate.relationship_type));
    // The id has to be read before the edge is moved into `created` below.
    detail["edge_id"] = edge->id;
    detail["status"] = "created";
    created.push_back(std::move(edge));
    // Recording the new pair means that a target ranked twice gets one edge, and its second entry
    // is reported as "already_exists". One direction is enough because every lookup in this loop
    // starts with this node's id.
    connected.insert(std::move(pair));
    details.push_back(std::move(detail));
  }
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  ConnectionResult result(node->id);
  // Counts every ranked proposal, so it can exceed the created and already existing ones together:
  // 12 ranked with a maximum of 5 gives 12 found and 5 accounted for.
  result.candidates_found = static_cast<std::int64_t>(ranked.size());
  result.edges_created = static_cast<std::int64_t>(created.size());
  result.edges_already_existed = already_existed;
  // The ids and the reasoning are both taken from `created`, so they must be finished before the
  // return statement moves it out.
  for (const ConnectorEdgePtr& edge : created) result.created_edge_ids.push_back(edge->id);
  result.candidate_details = std::move(details);
  result.reasoning = _build_reasoning(*node, ranked, created);
  result.processing_time_ms = elapsed_ms;
  return {std::move(result), std::move(created)};
}

std::string ThoughtConnector::_build_reasoning(const core::MemoryNode& node,
                                               const std::vector<ConnectionCandidate>& candidates,
                                               const std::vector<ConnectorEdgePtr>& created) {
  using connector_detail::two_decimals;
  // Concerns the ranked list, not the edges: if proposals exist but all are joined already, the
  // text further down is used. The dots are added whatever the length of the content.
  if (candidates.empty())
    return "No suitable connections found for node '" + base::cp_cut(node.content, 50) + "...'";
  std::vector<std::string> parts;
  parts.push_back("Found " + std::to_string(candidates.size()) + " potential connections.");
  if (!created.empty()) {
    parts.push_back("Created " + std::to_string(created.size()) + " new edges.");
    // Relies on the list being sorted best first. The figure covers all ranked candidates, so it
    // may belong to one that was already joined and not to a new edge.
    parts.push_back("Highest similarity: " + two_decimals(candidates.front().similarity));
  } else {
    parts.push_back("No new edges created (already connected or below threshold).");
  }
  return connector_detail::join(parts, " ");
}

core::RelationshipType ThoughtConnector::determine_relationship_type(double similarity,
                                                                     double similar_to_threshold,
                                                                     double /*semantic_threshold*/) {
  // The threshold itself counts as similar: with 0.7, a similarity of 0.7 gives SIMILAR_TO and
  // 0.69 gives SEMANTIC. No lower limit applies here, so weak candidates must be filtered out
  // before the call.
  return similarity >= similar_to_threshold ? core::RelationshipType::SIMILAR_TO
                                            : core::RelationshipType::SEMANTIC;
}

// ---------------------------------------------------------------------------
// Factory

std::shared_ptr<ThoughtConnector> create_thought_connector(std::shared_ptr<EmbeddingServiceProtocol> embedding_service,
                                                           bool use_rules_fallback) {
  // A given service decides the matter, and `use_rules_fallback` is not looked at.
  if (embedding_service) return std::make_shared<EmbeddingBasedConnector>(std::move(embedding_service));
  if (use_rules_fallback) return std::make_shared<RuleBasedConnector>();
  // Reached only when there is no service and the caller has ruled out the fallback, so the
  // function never returns a null connector.
  throw base::ValueError("No embedding service provided and rule-based fallback disabled");
}

}  // namespace orvel::clustering
