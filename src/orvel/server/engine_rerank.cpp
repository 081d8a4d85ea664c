// The cross-encoder rerank stage of recall: QueryReranker and rerank_pool of
// the retrieval package, spoken to in the engine's pool rows.
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/core/graph.hpp"
#include "orvel/retrieval/rerank_pool.hpp"
#include "orvel/retrieval/rerank_reranker.hpp"
#include "orvel/retrieval/retrieval_context.hpp"
#include "orvel/server/engine.hpp"

namespace orvel::server {

static_assert(DEFAULT_RERANK_SUPERSEDED_PENALTY == retrieval::DEFAULT_RERANK_SUPERSEDED_PENALTY);
static_assert(DEFAULT_RERANK_DEPTH == retrieval::RERANK_DEPTH);

namespace {

class QueryRecallReranker final : public RecallReranker {
 public:
  explicit QueryRecallReranker(std::shared_ptr<retrieval::QueryReranker> reranker)
      : reranker_(std::move(reranker)) {}

  bool available() override { return reranker_->available(); }
  bool prewarm() override { return reranker_->prewarm(); }

  std::vector<RecallRow> rerank_pool(const std::string& query, std::vector<RecallRow> pool,
                                     core::MemoryGraph& graph, std::int64_t superseded_penalty) override {
    if (pool.empty()) return pool;
    // The stage reorders row maps; each carries its pool position so the
    // engine's rows are moved back in the new order, never copied.
    std::vector<Json> rows;
    rows.reserve(pool.size());
    for (std::size_t i = 0; i < pool.size(); ++i) {
      Json r = Json::object();
      r["node_id"] = pool[i].node_id;
      r["content"] = pool[i].content;
      r["_pos"] = static_cast<std::uint64_t>(i);
      rows.push_back(std::move(r));
    }
    rows = retrieval::rerank_pool(*reranker_, query, std::move(rows),
                                  retrieval::rerank_options_for(graph, superseded_penalty));
    std::vector<RecallRow> out;
    out.reserve(pool.size());
    std::vector<char> taken(pool.size(), 0);
    for (const auto& r : rows) {
      const auto pos = r.at("_pos").get<std::size_t>();
      if (pos < pool.size() && !taken[pos]) {
        taken[pos] = 1;
        out.push_back(std::move(pool[pos]));
      }
    }
    // No row is lost, even one the stage did not hand back.
    for (std::size_t i = 0; i < pool.size(); ++i)
      if (!taken[i]) out.push_back(std::move(pool[i]));
    return out;
  }

 private:
  std::shared_ptr<retrieval::QueryReranker> reranker_;
};

}  // namespace

std::shared_ptr<RecallReranker> make_query_reranker(std::shared_ptr<retrieval::QueryReranker> reranker) {
  if (!reranker) reranker = std::make_shared<retrieval::QueryReranker>();
  return std::make_shared<QueryRecallReranker>(std::move(reranker));
}

}  // namespace orvel::server
