// The consolidation agent's merges outside its cycle: the flash merge of a
// new node, the optimizer's incremental tick, and re-embedding of survivors.
#include <exception>
#include <optional>
#include <vector>

#include "orvel/base/format.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/agents/consolidation_agent.hpp"
#include "orvel/agents/consolidation_agent_internal.hpp"
#include "orvel/security/crypto/profiles.hpp"

namespace orvel::agents {

using consolidation_detail::consolidation_agent_logger;
using consolidation_detail::id8;

namespace {

bool is_critical(const core::MemoryNode& node) { return security::crypto::is_critical_sensitivity(node.sensitivity); }

}  // namespace

ConsolidationAgent::NodePtr ConsolidationAgent::live_node(const std::string& node_id) const {
  return graph_->get_raw_node(node_id);
}

std::vector<ConsolidationAgent::ScoredNode> ConsolidationAgent::similar_live_nodes(const NodePtr& query, int top_k) {
  embeddings::EmbeddingService& service = *embedding_service_;
  NodePtr query_copy;
  {
    auto held = graph_->lock();
    if (!query->content_embedding) return {};
    query_copy = query->clone();
  }
  std::vector<ScoredNode> out;
  if (!service.embedding_matrix().has(query_copy->id)) {
    // A query without a row of the matrix is compared with every embedded
    // node one by one, under the lock (their vectors are read in place, on
    // the nodes as stored: none is opened).
    auto held = graph_->lock();
    return service.find_similar(*query, graph_->all_raw_nodes(), top_k);
  }
  // Every row of the matrix is a candidate; hits are copies taken under the
  // graph's lock (stubs, which carry no vector, are none), mapped back to the
  // graph's own objects afterwards.
  const std::shared_ptr<core::MemoryGraph> graph = graph_;
  const embeddings::NodeResolver lookup = [graph](const std::string& id) -> NodePtr {
    auto held = graph->lock();
    const NodePtr node = graph->get_raw_node(id);
    return node && node->content_embedding ? node->clone() : nullptr;
  };
  const auto hits = service.find_similar(*query_copy, {}, top_k, 0.0, true, nullptr, lookup);
  out.reserve(hits.size());
  for (const auto& [copy, similarity] : hits) {
    if (NodePtr live = live_node(copy->id)) out.emplace_back(std::move(live), similarity);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Flash merge

void ConsolidationAgent::_on_node_created_flash(const events::Event& event) {
  if (!embedding_service_) return;
  if (!is_running()) return;
  const base::Json& data = event.data();
  const auto it = data.find("node_id");
  if (it == data.end() || !it->is_string()) return;
  const std::string node_id = it->get<std::string>();
  if (node_id.empty()) return;

  NodePtr new_node;
  {
    auto held = graph_->lock();
    new_node = consolidation_detail::scanned_node(*graph_, node_id);
    if (!new_node || consolidation_detail::is_kept_sealed(*new_node)) return;
    if (!new_node->content_embedding) {
      consolidation_agent_logger()->debug("Flash merge: node {} has no embedding", id8(node_id));
      return;
    }
    if (new_node->state != core::NodeState::ACTIVE) return;
    if (is_critical(*new_node)) return;
    const core::OriginType origin = new_node->provenance->origin_type;
    if (origin == core::OriginType::KNOWLEDGE_PACKAGE) return;
    if (new_node->epistemic.classification == core::EpistemicClassification::SPECULATION) return;
    if (origin == core::OriginType::SYSTEM_CONSOLIDATED) return;
  }

  const std::vector<ScoredNode> candidates = _get_flash_candidates(new_node);
  int merges_done = 0;
  for (const auto& [candidate, similarity] : candidates) {
    if (merges_done >= FLASH_MAX_MERGES) break;
    if (similarity < FLASH_MERGE_THRESHOLD) break;
    const NodePtr gamma = _perform_merge(candidate, new_node, similarity);
    if (!gamma) continue;
    _reembed_node(gamma);
    consolidation_agent_logger()->info("{}", base::pct("Flash merge: %s + %s -> %s (sim=%.3f)", id8(candidate->id),
                                                       id8(new_node->id), id8(gamma->id), similarity));
    break;  // one merge per new node
  }
}

std::vector<ConsolidationAgent::ScoredNode> ConsolidationAgent::_get_flash_candidates(const NodePtr& new_node) {
  if (!embedding_service_) return {};
  const std::vector<ScoredNode> similar = similar_live_nodes(new_node, FLASH_MAX_CANDIDATES);
  auto held = graph_->lock();
  std::vector<ScoredNode> results;
  for (const auto& [node, score] : similar) {
    if (node->id == new_node->id) continue;
    if (consolidation_detail::is_kept_sealed(*node)) continue;
    if (node->state != core::NodeState::ACTIVE) continue;
    if (node->provenance->origin_type == core::OriginType::KNOWLEDGE_PACKAGE) continue;
    if (node->epistemic.classification == core::EpistemicClassification::SPECULATION) continue;
    if (score < FLASH_MERGE_THRESHOLD) break;
    results.emplace_back(node, score);
  }
  return results;
}

// ---------------------------------------------------------------------------
// Optimizer tick

bool ConsolidationAgent::_is_cmo_mergeable(const core::MemoryNode& node) const {
  auto held = graph_->lock();
  if (consolidation_detail::is_kept_sealed(node)) return false;
  if (node.state != core::NodeState::ACTIVE) return false;
  if (!node.content_embedding) return false;
  if (!node.is_retrievable()) return false;
  if (is_critical(node)) return false;
  if (node.provenance->origin_type == core::OriginType::KNOWLEDGE_PACKAGE) return false;
  if (node.epistemic.classification == core::EpistemicClassification::SPECULATION) return false;
  if (node.accessibility < min_accessibility_) return false;
  return true;
}

ConsolidationAgent::ScoredNode ConsolidationAgent::_find_cmo_partner(const NodePtr& anchor, const IdSet& merged_ids) {
  const std::vector<ScoredNode> similar = similar_live_nodes(anchor, CMO_TOP_K);
  for (const auto& [node, similarity] : similar) {
    if (node->id == anchor->id || merged_ids.count(node->id)) continue;
    if (similarity < CMO_MERGE_THRESHOLD) return {nullptr, 0.0};
    if (_is_cmo_mergeable(*node)) return {node, similarity};
  }
  return {nullptr, 0.0};
}

CmoTickStats ConsolidationAgent::run_cmo_increment(const base::Flag* stop_flag) {
  const auto& log = consolidation_agent_logger();
  const base::Flag& stop = stop_flag ? *stop_flag : stop_event();
  CmoTickStats stats;
  if (!embedding_service_) {
    stats.reason = "no_embedding_service";
    return stats;
  }
  const auto tracker = graph_->change_tracker();
  if (!tracker) {
    stats.reason = "no_change_tracker";
    return stats;
  }
  const std::string subscriber(CMO_TRACKER_NAME);
  if (!tracker->is_registered(subscriber)) tracker->register_subscriber(subscriber);
  core::DrainResult drained = tracker->drain(subscriber);
  stats.dirty = static_cast<std::int64_t>(drained.changed.size());
  if (drained.changed.empty()) {
    stats.reason = "idle_clean";
    return stats;
  }
  std::vector<std::string> dirty_list(drained.changed.begin(), drained.changed.end());
  if (dirty_list.size() > CMO_MAX_DIRTY_PER_TICK) {
    stats.skipped_overflow = static_cast<std::int64_t>(dirty_list.size() - CMO_MAX_DIRTY_PER_TICK);
    log->info("{}", base::pct("CMO: dirty set %d > cap %d; processing %d this tick, %d deferred to the sleep-cycle full "
                              "deep pass",
                              dirty_list.size(), CMO_MAX_DIRTY_PER_TICK, CMO_MAX_DIRTY_PER_TICK,
                              stats.skipped_overflow));
    dirty_list.resize(CMO_MAX_DIRTY_PER_TICK);
  }
  if (ram_breaker_trips("CMO")) {
    stats.ram_skipped = true;
    stats.reason = "ram_breaker";
    return stats;
  }
  std::vector<NodePtr> anchors;
  {
    auto held = graph_->lock();
    for (const auto& id : dirty_list) {
      NodePtr node = consolidation_detail::scanned_node(*graph_, id);
      if (node && _is_cmo_mergeable(*node)) anchors.push_back(std::move(node));
    }
  }
  stats.candidates = static_cast<std::int64_t>(anchors.size());
  if (anchors.empty()) {
    stats.reason = "no_mergeable_dirty";
    return stats;
  }

  IdSet merged_ids;
  int merges_done = 0;
  std::vector<NodePtr> gammas;
  for (const NodePtr& anchor : anchors) {
    if (merges_done >= CMO_MAX_MERGES_PER_TICK) break;
    if (stop.is_set()) {
      log->info("CMO: interrupted by shutdown ({} merges done)", merges_done);
      break;
    }
    yield_for_rpc();
    if (merged_ids.count(anchor->id)) continue;
    const auto [partner, similarity] = _find_cmo_partner(anchor, merged_ids);
    if (!partner) continue;
    if (!_validate_deep_merge_pair(*anchor, *partner)) continue;
    NodePtr gamma = _perform_merge(partner, anchor, similarity);
    if (!gamma) continue;
    merged_ids.insert(anchor->id);
    merged_ids.insert(partner->id);
    ++merges_done;
    gammas.push_back(std::move(gamma));
  }
  for (const NodePtr& gamma : gammas) _reembed_node(gamma);
  stats.merges = merges_done;
  stats.reason = "ok";
  if (merges_done > 0) {
    log->info("{}", base::pct("CMO: %d merge(s) over %d dirty candidate(s) (threshold=%.2f)", merges_done,
                              stats.candidates, CMO_MERGE_THRESHOLD));
  }
  return stats;
}

// ---------------------------------------------------------------------------
// Re-embedding

bool ConsolidationAgent::store_fresh_vector(core::MemoryNode& embedded,
                                            const std::optional<std::vector<float>>& row_before) {
  // The vector was made outside the lock from a copy. Meanwhile the graph may
  // have replaced the node's object (a user's update, a sealed copy, a stub
  // paged in or out): the vector goes onto the object held now, and only
  // while that still carries the words it was made from, was not marked
  // critical and is not a stub. The object the copy came from is never
  // written back, so nothing newer is ever replaced.
  const NodePtr live = graph_->get_raw_node(embedded.id);
  if (!live || !live->_materialized || live->content != embedded.content ||
      security::crypto::is_critical_sensitivity(live->sensitivity)) {
    consolidation_agent_logger()->debug("Reembed of {} not stored: the node changed meanwhile", id8(embedded.id));
    restore_matrix_row(embedded.id, live.get(), row_before);
    return false;
  }
  live->content_embedding = std::move(embedded.content_embedding);
  graph_->update_node(live);
  return true;
}

void ConsolidationAgent::restore_matrix_row(const std::string& node_id, const core::MemoryNode* held,
                                            const std::optional<std::vector<float>>& row_before) {
  // Embedding the copy already put its vector into the service's matrix and
  // index; the row goes back to what the graph holds.
  const auto sealer = graph_->encryption_manager();
  const bool carries_none = held == nullptr || is_critical(*held) || consolidation_detail::is_kept_sealed(*held) ||
                            (sealer && sealer->should_encrypt(held->sensitivity));
  std::optional<std::vector<float>> row;
  if (!carries_none) row = held->_materialized ? held->content_embedding : row_before;
  if (row && !row->empty()) {
    try {
      embedding_service_->embedding_matrix().add(node_id, *row);
      embedding_service_->ann_index().notify_added(node_id, *row);
      return;
    } catch (const std::exception& e) {
      consolidation_agent_logger()->debug("Reembed of {}: its vector could not be put back ({}); row removed",
                                          id8(node_id), e.what());
    }
  }
  embedding_service_->notify_node_removed(node_id);
}

void ConsolidationAgent::_reembed_node(const NodePtr& node) {
  if (!embedding_service_) return;
  NodePtr copy;
  {
    // A copy of what the graph holds now (the caller's object may be older).
    auto held = graph_->lock();
    const NodePtr held_now = graph_->get_raw_node(node->id);
    copy = (held_now ? held_now : node)->clone();
  }
  // The node keeps its vector (and the matrix its row) until a new one is made.
  copy->content_embedding.reset();
  const std::optional<std::vector<float>> row_before = embedding_service_->embedding_matrix().get_vector(copy->id);
  if (!embedding_service_->embed_node(*copy, true)) return;
  auto held = graph_->lock();
  if (graph_->has_node(copy->id)) {
    store_fresh_vector(*copy, row_before);
  } else {
    // Forgotten meanwhile (or never stored): embedding put the vector into
    // the matrix and the index, which must not serve a node that is gone.
    embedding_service_->notify_node_removed(copy->id);
    node->content_embedding = std::move(copy->content_embedding);  // not the graph's: the caller's own
  }
}

std::size_t ConsolidationAgent::_reembed_batch(const std::vector<NodePtr>& nodes) {
  if (!embedding_service_ || nodes.empty()) return 0;
  std::vector<NodePtr> copies;
  copies.reserve(nodes.size());
  {
    auto held = graph_->lock();
    for (const auto& node : nodes) {
      const NodePtr held_now = graph_->get_raw_node(node->id);
      copies.push_back((held_now ? held_now : node)->clone());
    }
  }
  std::vector<std::optional<std::vector<float>>> rows_before;
  rows_before.reserve(copies.size());
  for (const auto& copy : copies) {
    copy->content_embedding.reset();
    rows_before.push_back(embedding_service_->embedding_matrix().get_vector(copy->id));
  }
  const std::size_t count = embedding_service_->embed_nodes(copies, true);
  auto held = graph_->lock();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!copies[i]->content_embedding) continue;  // declined: the old vector stays
    if (graph_->has_node(copies[i]->id)) {
      store_fresh_vector(*copies[i], rows_before[i]);
    } else {
      embedding_service_->notify_node_removed(copies[i]->id);  // no row for a node that is gone
      nodes[i]->content_embedding = std::move(copies[i]->content_embedding);
      consolidation_agent_logger()->debug("Reembed skipped: node {} not in graph (DEDUP-rejected gamma)",
                                          id8(nodes[i]->id));
    }
  }
  return count;
}

}  // namespace orvel::agents
