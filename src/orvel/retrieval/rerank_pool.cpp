/*
 * Reorders the rows of a recall by working on indices and moving the rows only at the very end.
 * The head goes to the reranker as (id, text) items, the returned ids are mapped back to row
 * indices, the tail indices follow, and historical rows are then shifted by a sort on positions.
 * Until that last move the pool is intact, which is what lets it be returned as it came when there
 * is no answer.
 */
#include "orvel/retrieval/rerank_pool.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/retrieval/rerank_reranker.hpp"
#include "orvel/retrieval/rerank_settings.hpp"

namespace orvel::retrieval {

using Row = nlohmann::ordered_json;

// Both callbacks capture the graph by reference, so it must outlive the options. `depth` and
// `content_of` stay unset and take their defaults.
RerankPoolOptions rerank_options_for(core::MemoryGraph& graph, std::int64_t superseded_penalty) {
  RerankPoolOptions o;
  o.get_node = [&graph](const std::string& id) { return graph.get_node(id); };
  o.lock = [&graph] { return graph.lock(); };
  o.superseded_penalty = superseded_penalty;
  return o;
}

namespace {

std::string node_id_of(const Row& row) { return row.at("node_id").get<std::string>(); }

std::string default_content(const Row& row) {
  auto it = row.find("content");
  if (it == row.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::vector<Row> rerank_pool(QueryReranker& reranker, std::string_view query, std::vector<Row> pool,
                             const RerankPoolOptions& options) {
  if (pool.empty()) return pool;
  // A depth of 0 or less is caught before the cast, since a negative value would become a huge
  // size. The head is then empty, the reranker answers an empty list, and the push-down below
  // still runs.
  const std::int64_t depth = options.depth ? *options.depth : rerank_depth();
  const std::size_t head_len =
      depth <= 0 ? 0 : std::min(pool.size(), static_cast<std::size_t>(depth));

  std::vector<RerankItem> items;
  items.reserve(head_len);
  for (std::size_t i = 0; i < head_len; ++i) {
    std::string text;
    if (options.content_of) {
      if (auto got = options.content_of(pool[i])) text = std::move(*got);
    } else {
      text = default_content(pool[i]);
    }
    items.emplace_back(node_id_of(pool[i]), std::move(text));
  }
  const auto answer = reranker.rescore(query, items);
  if (!answer) return pool;

  // Head rows by id (a later row with the same id wins), then the answer's order.
  std::unordered_map<std::string, std::size_t> head_at;
  for (std::size_t i = 0; i < head_len; ++i) head_at[items[i].first] = i;
  std::vector<std::size_t> order;
  order.reserve(pool.size());
  std::vector<char> placed(head_len, 0);
  for (const auto& id : *answer) {
    auto it = head_at.find(id);
    // Each row once, even if an id were named twice (rows are moved, not shared).
    if (it != head_at.end() && !placed[it->second]) {
      placed[it->second] = 1;
      order.push_back(it->second);
    }
  }
  for (std::size_t i = head_len; i < pool.size(); ++i) order.push_back(i);

  if (options.superseded_penalty > 0) {
    std::vector<char> historical(order.size(), 0);
    bool any = false;
    // Runs over the tail as well as the head, so with a penalty set every row here needs a
    // "node_id".
    for (std::size_t pos = 0; pos < order.size(); ++pos) {
      const std::string id = node_id_of(pool[order[pos]]);
      // Declared outside the `if` so the lock lasts through the state read; it is released after
      // each row.
      std::unique_lock<std::recursive_mutex> held;
      if (options.lock) held = options.lock();
      auto node = options.get_node(id);
      if (node && node->state == core::NodeState::HISTORICAL) {
        historical[pos] = 1;
        any = true;
      }
    }
    if (any) {
      std::vector<std::int64_t> key(order.size());
      // With penalty 2 and a historical row at position 0 of four, the keys are 2, 1, 2, 3. The
      // stable sort keeps the tied row 0 ahead of row 2, giving 1, 0, 2, 3.
      for (std::size_t pos = 0; pos < order.size(); ++pos)
        key[pos] = static_cast<std::int64_t>(pos) + (historical[pos] ? options.superseded_penalty : 0);
      std::vector<std::size_t> by_key(order.size());
      std::iota(by_key.begin(), by_key.end(), std::size_t{0});
      std::stable_sort(by_key.begin(), by_key.end(), [&key](std::size_t a, std::size_t b) { return key[a] < key[b]; });
      std::vector<std::size_t> reordered;
      reordered.reserve(order.size());
      // by_key holds positions within `order`, not pool indices, hence the lookup through `order`.
      for (std::size_t pos : by_key) reordered.push_back(order[pos]);
      order = std::move(reordered);
    }
  }

  std::vector<Row> out;
  out.reserve(order.size());
  // An index occurring twice would yield a moved-from row the second time; the `placed` marks
  // prevent that.
  for (std::size_t i : order) out.push_back(std::move(pool[i]));
  return out;
}

}  // namespace orvel::retrieval
