// recall: the query's pool from the retrieval stage, optionally reranked,
// the valid-time view the question asks for, and the requested rows
// decorated with the node's state, trust and time fields.
#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/match_gate.hpp"
#include "orvel/core/valid_time.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"

namespace orvel::server {
namespace {

Json empty_result(const std::string& query, const std::optional<base::Timestamp>& instant) {
  Json out = Json::object();
  out["query"] = query;
  out["returned"] = 0;
  out["truncated"] = false;
  out["nodes"] = Json::array();
  out["coverage"] = core::coverage_block(Json::array());
  out["as_of"] = detail::isoz(instant);
  out["order"] = "relevance";
  return out;
}

Json invalid_as_of(const std::string& as_of) {
  return detail::invalid_param("as_of is not an ISO-8601 date: " + as_of);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> OrvelEngine::_subject_edges(const std::string& node_id) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto edges = _graph->get_edges_for_node(node_id);
  auto held = _graph->lock();
  for (const auto& e : edges) {
    const std::string& other = e->source_node == node_id ? e->target_node : e->source_node;
    out.emplace_back(other, std::string(core::value_text(e->relationship.type)));
  }
  return out;
}

Json OrvelEngine::recall(const std::string& query, std::int64_t limit, const std::string& as_of) {
  return recall(query, Json(limit), as_of);
}

Json OrvelEngine::recall(const std::string& query, const Json& limit, const std::string& as_of) {
  // A close() from the provider (the query's vector, or the start's), the
  // extension's hook or a host's stage is finished once the recall has its
  // answer; the store stays open to its reads until then.
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  if (auto bad = detail::invalid_text({{"query", query}, {"as_of", as_of}})) return *bad;
  if (auto bad = detail::invalid_text(limit, "limit")) return *bad;
  return recall_impl(query, limit, as_of);
}

Json OrvelEngine::recall_impl(const std::string& query, const Json& limit, const std::string& as_of) {
  std::optional<base::Timestamp> instant;
  if (!as_of.empty()) {
    try {
      instant = core::parse_iso(std::optional<std::string_view>(as_of));
    } catch (const base::ValueError&) {
      return invalid_as_of(as_of);
    } catch (const core::TimeRangeError&) {  // an offset that leaves the years 1-9999
      return invalid_as_of(as_of);
    }
  } else {
    instant = core::parse_as_of(std::optional<std::string_view>(query));
  }
  const bool chronological = !instant && core::is_chronological(std::optional<std::string_view>(query));
  const bool valid_time_mode = instant.has_value() || chronological;
  bool order_chronological = false;

  // The stages as they stand now: a set_retriever() or set_reranker() while
  // this recall runs is taken by the next one, and these live until it returns.
  const Stages stages = _stages();
  try {
    if (_graph->node_count() == 0) return empty_result(query, instant);
    const std::int64_t n = json_to_int(limit);
    std::int64_t pool_size = std::min(std::max(n, DEFAULT_MAX_RESULTS), MAX_RESULTS_CEILING);
    const bool rerank_on = rerank_enabled() && stages.reranker && stages.reranker->available();
    if (rerank_on) pool_size = std::min(std::max(pool_size, rerank_depth()), MAX_RESULTS_CEILING);
    const std::int64_t seed_count = std::min(std::max(DEFAULT_SEED_COUNT, n), SEED_COUNT_CEILING);

    // An extension's context is used as it comes (its own sizes stand);
    // without one the engine builds its own from the two sizes.
    std::optional<RetrievalContext> context;
    if (_extension) {
      try {
        context = _extension->retrieval_context(pool_size);
      } catch (...) {
        detail::warn_current("orvel recall: extension context failed; using default");
        context.reset();
      }
    }
    if (!context)
      context = RetrievalContext::from_dict({{"max_results", pool_size}, {"seed_count", seed_count}});
    // The four fields the engine's settings own, each replaced on a copy
    // only when the wanted value differs from the context's.
    const auto set_field = [&](const char* field, const Json& wanted, bool differs) {
      if (differs) context = context->replace({{field, wanted}});
    };
    const double seed_factor = valid_time_mode ? 1.0 : _superseded_seed_factor();
    set_field("superseded_seed_factor", seed_factor, context->superseded_seed_factor != seed_factor);
    const std::int64_t rank_penalty = valid_time_mode ? 0 : _superseded_rank_penalty();
    set_field("superseded_rank_penalty", rank_penalty, context->superseded_rank_penalty != rank_penalty);
    const bool lexical = _coverage_lexical();
    set_field("coverage_lexical", lexical, context->coverage_lexical != lexical);
    if (const std::int64_t rank_limit = _coverage_rank_limit(); rank_limit != 0)
      set_field("coverage_rank_limit", rank_limit, context->coverage_rank_limit != rank_limit);

    std::vector<RecallRow> pool = stages.retriever->retrieve(query, *_graph, *context);
    if (pool.empty()) return empty_result(query, instant);

    if (rerank_on)
      pool = stages.reranker->rerank_pool(query, std::move(pool), *_graph,
                                    valid_time_mode ? 0 : rerank_superseded_penalty());

    // Nodes of the pool, read once (a stub is paged in).
    std::unordered_map<std::string, NodePtr> nodes_by_id;
    const auto node_of = [&](const std::string& id) -> NodePtr {
      auto it = nodes_by_id.find(id);
      if (it != nodes_by_id.end()) return it->second;
      NodePtr node = _graph->get_node(id);
      nodes_by_id.emplace(id, node);
      return node;
    };

    if (instant) {
      // Valid-at-the-instant rows first, then the rest, each group in order.
      // Nodes are read once, outside the graph lock (a stub may page in);
      // their fields are read under it.
      std::vector<NodePtr> pool_nodes;
      pool_nodes.reserve(pool.size());
      for (const auto& row : pool) pool_nodes.push_back(node_of(row.node_id));
      std::vector<RecallRow> valid, rest;
      {
        auto held = _graph->lock();
        for (std::size_t i = 0; i < pool.size(); ++i)
          (core::valid_at(pool_nodes[i].get(), *instant) ? valid : rest).push_back(std::move(pool[i]));
      }
      pool = std::move(valid);
      pool.insert(pool.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    } else if (chronological) {
      const std::size_t head = slice_end(pool.size(), n);
      // The head's nodes and subject edges are gathered first (paging and
      // edge listing take their own locks); the view then runs on them
      // under the graph lock, since it reads node fields.
      std::unordered_map<std::string, NodePtr> head_nodes;
      std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> head_edges;
      std::vector<Json> rows;
      rows.reserve(head);
      for (std::size_t i = 0; i < head; ++i) {
        const std::string& id = pool[i].node_id;
        head_nodes.emplace(id, node_of(id));
        if (!head_edges.count(id)) head_edges.emplace(id, _subject_edges(id));
        Json r = Json::object();
        r["node_id"] = id;
        r["_pos"] = static_cast<std::int64_t>(i);
        rows.push_back(std::move(r));
      }
      const core::NodeLookup lookup = [&](const std::string& id) -> core::NodeRef {
        auto it = head_nodes.find(id);
        return it == head_nodes.end() ? nullptr : it->second;
      };
      const core::EdgeListing edges = [&](const std::string& id) {
        auto it = head_edges.find(id);
        return it == head_edges.end() ? std::vector<std::pair<std::string, std::string>>{} : it->second;
      };
      core::ChronologicalView view;
      {
        auto held = _graph->lock();
        view = core::chronological_view(rows, lookup, edges);
      }
      if (view.applied) {
        std::vector<RecallRow> reordered;
        reordered.reserve(pool.size());
        for (const auto& r : view.rows) reordered.push_back(std::move(pool[r["_pos"].get<std::size_t>()]));
        for (std::size_t i = head; i < pool.size(); ++i) reordered.push_back(std::move(pool[i]));
        pool = std::move(reordered);
        order_chronological = true;
      }
    }

    const std::size_t take = slice_end(pool.size(), n);
    Json rows = Json::array();
    for (std::size_t i = 0; i < take; ++i) {
      const auto& row = pool[i];
      NodePtr node = node_of(row.node_id);
      Json r = Json::object();
      r["node_id"] = row.node_id;
      r["content"] = row.content;
      if (node) {
        auto held = _graph->lock();
        const auto& tm = node->temporal;
        r["classification"] = std::string(core::value_text(node->epistemic.classification));
        r["confidence"] = node->epistemic.confidence;
        r["score"] = row.activation;
        r["match_strength"] = row.raw_similarity ? Json(*row.raw_similarity) : Json(nullptr);
        r["trust_score"] = node->get_trust_score();
        r["state"] = std::string(core::value_text(node->state));
        r["superseded_by"] = node->superseded_by.value_or("");
        r["valid_at"] = instant ? Json(core::valid_at(node.get(), *instant)) : Json(nullptr);
        r["observed_at"] = detail::isoz(tm.observed_at);
        r["valid_from"] = detail::isoz(tm.valid_from);
        r["valid_to"] = detail::isoz(tm.valid_to);
      } else {
        r["classification"] = "unknown";
        r["confidence"] = 0.0;
        r["score"] = row.activation;
        r["match_strength"] = row.raw_similarity ? Json(*row.raw_similarity) : Json(nullptr);
        r["trust_score"] = 0.0;
        r["state"] = "unknown";
        r["superseded_by"] = "";
        r["valid_at"] = nullptr;
        r["observed_at"] = nullptr;
        r["valid_from"] = nullptr;
        r["valid_to"] = nullptr;
      }
      rows.push_back(std::move(r));
    }
    Json coverage = core::coverage_block(rows);
    Json out = Json::object();
    out["query"] = query;
    out["returned"] = static_cast<std::int64_t>(rows.size());
    out["truncated"] = static_cast<std::int64_t>(pool.size()) > n;
    out["nodes"] = std::move(rows);
    out["coverage"] = std::move(coverage);
    out["as_of"] = detail::isoz(instant);
    out["order"] = order_chronological ? "chronological" : "relevance";
    return out;
  } catch (...) {
    // The program's stop ending the query's embedding is no failure of the recall.
    detail::warn_current_unless_stopped("recall", "orvel recall failed");
    return detail::backend_error_current();
  }
}

}  // namespace orvel::server
