// show and search: read verbs over the in-memory graph.
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/regex.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_views.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"

namespace orvel::server {

Json OrvelEngine::show(const std::string& node_id) {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  if (auto bad = detail::invalid_text({{"node_id", node_id}})) return *bad;
  try {
    const auto resolved = _resolve_node_id(node_id);
    if (!resolved) return _not_found(node_id);
    NodePtr node = _graph->get_node(*resolved);
    if (!node) return _not_found(node_id);
    auto neighbors = _graph->get_neighbors(*resolved);
    auto held = _graph->lock();
    Json connections = Json::array();
    for (const auto& nb : neighbors) {
      auto edge = _graph->get_edge_between(*resolved, nb->id);
      Json c = Json::object();
      c["node_id"] = nb->id;
      c["content_preview"] = base::cp_preview(nb->content, 40);
      c["relation"] = edge ? std::string(core::value_text(edge->relationship.type)) : std::string("semantic");
      connections.push_back(std::move(c));
    }
    const auto& tm = node->temporal;
    Json out = Json::object();
    out["id"] = node->id;
    out["content"] = node->content;
    out["classification"] = std::string(core::value_text(node->epistemic.classification));
    out["confidence"] = node->epistemic.confidence;
    out["memory_kind"] = std::string(core::value_text(node->memory_kind));
    out["state"] = std::string(core::value_text(node->state));
    out["superseded_by"] = node->superseded_by.value_or("");
    out["supersedes"] = node->supersedes.value_or("");
    out["trust_score"] = node->get_trust_score();
    out["origin_type"] = std::string(core::value_text(node->provenance->origin_type));
    out["created_at"] = base::format_record(tm.created_at);
    out["observed_at"] = detail::isoz(tm.observed_at);
    out["valid_from"] = detail::isoz(tm.valid_from);
    out["valid_to"] = detail::isoz(tm.valid_to);
    out["access_count"] = tm.access_count;
    out["connections"] = std::move(connections);
    out["entities"] = node->context->entities;
    out["domain"] = node->context->domain;
    out["validation_flags"] = node->validation->flags;
    return out;
  } catch (...) {
    detail::warn_current("orvel show failed");
    return detail::backend_error_current();
  }
}

Json OrvelEngine::search(const std::string& pattern, bool case_sensitive, std::int64_t limit) {
  return search(pattern, case_sensitive, Json(limit));
}

Json OrvelEngine::search(const std::string& pattern, bool case_sensitive, const Json& limit) {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  if (auto bad = detail::invalid_text({{"pattern", pattern}})) return *bad;
  if (auto bad = detail::invalid_text(limit, "limit")) return *bad;
  std::optional<base::Regex> regex;
  try {
    // Patterns come from clients: their length is capped and every match runs
    // under the regex engine's match and depth limits.
    if (base::cp_len(pattern) > MAX_SEARCH_PATTERN_LEN)
      throw base::RegexError("pattern longer than " + std::to_string(MAX_SEARCH_PATTERN_LEN) + " characters");
    regex.emplace(pattern, core::content_search_options(case_sensitive));
  } catch (const base::RegexError& exc) {
    Json out = Json::object();
    out["error"] = std::string("Invalid regex: ") + exc.what();
    out["error_type"] = "backend_error";
    return out;
  }
  try {
    Json matches = Json::array();
    std::optional<std::int64_t> cap;
    // Every memory is searched in its own text: a stub's stored record is
    // read (in pages, off the graph's lock) when the stub carries no text of
    // its own, and dropped once tested. Unreadable content is no text to match.
    core::StoredNodeScan scan;
    scan.skip = [](const core::MemoryNode& node) { return node.state == core::NodeState::RETRACTED; };
    core::scan_stored_nodes(*_graph, _graph->all_raw_nodes(), scan, [&](core::ScannedNode& node) {
      if (core::is_unreadable(node.text)) return true;
      base::RegexMatch m;
      try {
        m = regex->search(*node.text);
      } catch (const base::RegexLimitError& exc) {
        // A pathological pattern on this text: no verdict for this node.
        detail::log()->debug("search: match limit reached on node {}: {}", base::short_id(node.id), exc.what());
        return true;
      }
      if (!m) return true;
      std::string matched(m.group(0));
      Json rec = Json::object();
      rec["node_id"] = node.id;
      rec["content"] = std::move(*node.text);
      rec["classification"] = std::string(core::value_text(node.classification));
      rec["matched_text"] = std::move(matched);
      matches.push_back(std::move(rec));
      if (!cap) cap = json_to_int(limit);
      return static_cast<std::int64_t>(matches.size()) < *cap;
    });
    Json out = Json::object();
    out["pattern"] = pattern;
    out["total_matches"] = static_cast<std::int64_t>(matches.size());
    out["matches"] = std::move(matches);
    return out;
  } catch (...) {
    detail::warn_current("orvel search failed");
    return detail::backend_error_current();
  }
}

}  // namespace orvel::server
