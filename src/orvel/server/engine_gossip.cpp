// The recall pipeline's spreading-activation retriever as the engine's
// retrieval stage.
#include <nlohmann/json.hpp>

#include "orvel/core/graph.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/retrieval/recall_records.hpp"
#include "orvel/retrieval/retrieval_context.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"

namespace orvel::server {
namespace {

// Adapts the gossip retriever to the engine's recall stage interface. A query passes through to
// the wrapped retriever with the graph and context, and each JSON record it returns is copied into
// a RecallRow in the same order. The factory below builds it around the embedding service it is
// given.
class GossipRecallRetriever final : public RecallRetriever {
 public:
  explicit GossipRecallRetriever(std::shared_ptr<embeddings::EmbeddingService> service)
      : retriever_(retrieval::make_embedding_protocol(std::move(service))) {}

  std::vector<RecallRow> retrieve(const std::string& query, core::MemoryGraph& graph,
                                  const RetrievalContext& context) override {
    auto result = retriever_.retrieve(query, graph, &context);
    std::vector<RecallRow> rows;
    // No result and a result without nodes look the same to the caller: an empty list.
    if (!result) return rows;
    rows.reserve(result->nodes.size());
    for (const auto& r : result->nodes) {
      RecallRow row;
      // These three fields are required: a missing or mistyped one throws and ends the whole
      // retrieval, whereas raw_similarity is simply left unset.
      row.node_id = r.at("node_id").get<std::string>();
      row.content = r.at("content").get<std::string>();
      row.activation = r.at("activation").get<double>();
      auto it = r.find("raw_similarity");
      if (it != r.end() && it->is_number()) row.raw_similarity = it->get<double>();
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  retrieval::GossipRetriever retriever_;
};

}  // namespace

std::shared_ptr<RecallRetriever> make_gossip_retriever(std::shared_ptr<embeddings::EmbeddingService> service) {
  return std::make_shared<GossipRecallRetriever>(std::move(service));
}

}  // namespace orvel::server
