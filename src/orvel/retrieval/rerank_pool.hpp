#pragma once
// rerank_pool: reorders a finished recall's rows. The cross-encoder rescores
// the head (the first `depth` rows) against the query, the tail keeps its
// order behind it, and rows whose node is historical (superseded) are then
// pushed down: a stable sort by position + penalty for a historical row,
// position otherwise. The pool comes back unchanged when it is empty or the
// rescore gives no answer. Rows are moved, never copied or changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class MemoryNode;
class MemoryGraph;
}  // namespace orvel::core

namespace orvel::retrieval {

class QueryReranker;

struct RerankPoolOptions {
  // The node of an id, or null (only for the historical push-down). Required.
  std::function<std::shared_ptr<core::MemoryNode>(const std::string&)> get_node;
  // The graph's lock, held while a looked-up node's state is read (optional).
  std::function<std::unique_lock<std::recursive_mutex>()> lock;
  // Places a historical row is pushed down; 0 or less: no push-down.
  std::int64_t superseded_penalty = 0;
  // Rows rescored; nullopt: rerank_depth() read now.
  std::optional<std::int64_t> depth;
  // The text rescored for a row; unset: the row's "content" (empty when it has none).
  std::function<std::optional<std::string>(const nlohmann::ordered_json&)> content_of;
};

// Options over a memory graph (get_node and lock), with the given penalty.
RerankPoolOptions rerank_options_for(core::MemoryGraph& graph, std::int64_t superseded_penalty);

// Throws what a row without "node_id", content_of, the rescore or get_node throws.
std::vector<nlohmann::ordered_json> rerank_pool(QueryReranker& reranker, std::string_view query,
                                                std::vector<nlohmann::ordered_json> pool,
                                                const RerankPoolOptions& options);

}  // namespace orvel::retrieval
