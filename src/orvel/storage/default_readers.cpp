// Default readers of the storage contract, written in terms of load_node,
// load_all_nodes and close: stub rows, embeddings, the content and domain
// scans. They hold every node at once and suit stores that live in memory
// anyway; paging backends override them.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/storage/backend.hpp"

namespace orvel::storage {

namespace {

base::Json optional_text(const std::optional<std::string>& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

// The stub row of one node: the 18 indexed columns, no consolidated_at.
base::Json stub_row(const core::MemoryNode& node) {
  base::Json row = base::Json::object();
  row["id"] = node.id;
  row["content"] = node.content;
  row["memory_kind"] = std::string(core::value_text(node.memory_kind));
  row["epistemic_classification"] = std::string(core::value_text(node.epistemic.classification));
  row["state"] = std::string(core::value_text(node.state));
  row["created_at"] = base::format_iso(node.temporal.created_at);
  row["accessibility"] = node.accessibility;
  row["salience_score"] = node.salience.score;
  row["cluster_id"] = optional_text(node.cluster_id);
  row["is_gateway"] = node.is_gateway ? 1 : 0;
  row["last_accessed"] = base::format_iso(node.temporal.last_accessed);
  row["access_count"] = node.temporal.access_count;
  row["superseded_by"] = optional_text(node.superseded_by);
  row["supersedes"] = optional_text(node.supersedes);
  row["significant"] = node.significant ? 1 : 0;
  row["decay_resistance"] = node.decay_resistance;
  // spec, or any field the node's own class names as holding spec data
  row["has_spec"] = node.has_spec_data() ? 1 : 0;
  row["sensitivity"] = optional_text(node.sensitivity);
  return row;
}

}  // namespace

std::vector<base::Json> StorageBackend::load_node_stubs() {
  std::vector<base::Json> rows;
  const std::vector<NodePtr> nodes = load_all_nodes();
  rows.reserve(nodes.size());
  for (const auto& node : nodes)
    if (node) rows.push_back(stub_row(*node));
  return rows;
}

Cursor<base::Json> StorageBackend::iter_node_stubs(std::int64_t /*batch_size*/) {
  // Every row is held at once here; only paging overrides honour batch_size.
  return Cursor<base::Json>::over([this] { return load_node_stubs(); });
}

Cursor<EmbeddingPair> StorageBackend::load_node_embeddings() {
  return Cursor<EmbeddingPair>::over([this] {
    std::vector<EmbeddingPair> out;
    for (const auto& node : load_all_nodes())
      if (node && node->content_embedding) out.emplace_back(node->id, *node->content_embedding);
    return out;
  });
}

std::vector<NodePtr> StorageBackend::search_nodes_by_content(const std::string& query,
                                                             std::int64_t limit) {
  const std::string needle = base::py_lower(query);
  std::vector<NodePtr> out;
  for (const auto& node : load_all_nodes()) {
    if (!node) continue;
    if (!needle.empty() && base::py_lower(node->content).find(needle) == std::string::npos)
      continue;
    out.push_back(node);
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  return out;
}

std::vector<NodePtr> StorageBackend::search_nodes_by_domain(const std::string& domain,
                                                            std::int64_t limit) {
  std::vector<NodePtr> out;
  for (const auto& node : load_all_nodes()) {
    if (!node) continue;
    const auto& domains = node->context->domain;
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) continue;
    out.push_back(node);
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  return out;
}

}  // namespace orvel::storage
