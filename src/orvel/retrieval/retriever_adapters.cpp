// Adapters from the system's memory graph and embedding service to the
// recall contracts.
#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/core/cluster.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/graph_services.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/projections.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/retrieval/recall_records.hpp"

namespace orvel::retrieval {

namespace {

// The graph's own candidate list when it offers one; otherwise the nodes of
// its retrievable-id snapshot as stored (a search list never opens sealed
// content), cached per snapshot version so that a recall does not rebuild
// the list of a large unchanged graph.
struct CandidateCache {
  std::mutex mu;
  const core::MemoryGraph* graph = nullptr;
  std::uint64_t version = 0;
  std::shared_ptr<const std::vector<NodePtr>> nodes;
};
CandidateCache& candidate_cache() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static CandidateCache& cache = *new CandidateCache;
  return cache;
}

template <typename G>
std::shared_ptr<const std::vector<NodePtr>> retrievable_nodes_of(G& g) {
  if constexpr (requires { g.get_retrievable_nodes(); }) {
    return g.get_retrievable_nodes();
  } else {
    auto held = g.lock();
    auto snap = g.retrievable_ids_snapshot();
    CandidateCache& cache = candidate_cache();
    {
      std::lock_guard<std::mutex> guard(cache.mu);
      // The first node's identity guards against another graph at a reused address.
      if (cache.graph == &g && cache.version == snap->version() && cache.nodes &&
          cache.nodes->size() <= snap->size() &&
          (cache.nodes->empty() || g.get_raw_node(cache.nodes->front()->id) == cache.nodes->front()))
        return cache.nodes;
    }
    auto nodes = std::make_shared<std::vector<NodePtr>>();
    nodes->reserve(snap->size());
    snap->for_each([&](std::string_view id) {
      if (auto n = g.get_raw_node(std::string(id))) nodes->push_back(std::move(n));
    });
    std::lock_guard<std::mutex> guard(cache.mu);
    cache.graph = &g;
    cache.version = snap->version();
    cache.nodes = nodes;
    return nodes;
  }
}

template <typename G>
std::int64_t co_access_of(G& g, const std::vector<std::string>& ids, double amount, bool create_if_missing) {
  if constexpr (requires { g.record_co_access(ids, amount, create_if_missing); }) {
    return static_cast<std::int64_t>(g.record_co_access(ids, amount, create_if_missing));
  } else {
    // Strengthens existing connections only, pair by pair, under the graph lock.
    if (ids.size() < 2) return 0;
    auto held = g.lock();
    std::int64_t n = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      for (std::size_t j = i + 1; j < ids.size(); ++j) {
        auto edge = g.get_edge_between(ids[i], ids[j]);
        if (!edge) continue;
        edge->activate(amount, g.clock());
        g.update_edge(edge);
        ++n;
      }
    }
    return n;
  }
}

class GraphAdapter final : public MemoryGraphProtocol {
 public:
  explicit GraphAdapter(core::MemoryGraph& g) : g_(g) {}
  NodePtr get_node(const std::string& id) override { return g_.get_node(id); }
  // The stored form: searches never open sealed content.
  NodePtr lookup_node(const std::string& id) override { return g_.get_raw_node(id); }
  std::shared_ptr<const std::vector<NodePtr>> retrievable_nodes() override { return retrievable_nodes_of(g_); }
  bool is_retrievable_id(const std::string& id) override { return g_.is_retrievable_id(id); }
  std::vector<EdgePtr> get_edges_for_node(const std::string& id) override { return g_.get_edges_for_node(id); }
  std::int64_t record_co_access(const std::vector<std::string>& ids, double amount, bool create) override {
    return co_access_of(g_, ids, amount, create);
  }
  ClusterPtr get_cluster_for_node(const std::string& id) override { return g_.get_cluster_for_node(id); }
  BoundaryPtr get_cluster_boundary(const std::string& a, const std::string& b) override {
    return g_.get_cluster_boundary(a, b);
  }
  ClusterPtr get_cluster(const std::string& id) override { return g_.get_cluster(id); }
  // The stored forms: the kernel build reads ids only and opens nothing.
  std::vector<NodePtr> all_nodes() override { return g_.all_raw_nodes(); }
  std::vector<EdgePtr> all_edges() override { return g_.all_edges(); }
  std::shared_ptr<core::ProjectionLayer> projection_layer() override { return g_.projection_layer(); }
  bool has_record_node_access() const override { return true; }
  void record_node_access(const std::string& id) override { g_.record_node_access(id); }
  std::uint64_t write_generation() const override { return g_.retrievable_version(); }
  std::unique_lock<std::recursive_mutex> lock() override { return g_.lock(); }
  core::MemoryGraph* memory_graph() override { return &g_; }

 private:
  core::MemoryGraph& g_;
};

double normalized(double cosine) { return (cosine + 1.0) / 2.0; }

// The candidates that carry a vector, scored against `q` one by one, best
// first (equal scores in candidate order), at most `limit`, each at least
// `threshold`. Writers set and free node vectors under the graph's lock, so
// the vectors are copied under it, a block of candidates at a time into one
// buffer, and scored outside it. With a graph only the candidates it still
// holds count, each as it holds it now: while the candidates are the graph's
// current retrievable list (nothing filed or removed since it was taken) they
// are the held nodes themselves, otherwise each is looked up.
ScoredList score_one_by_one(const std::vector<float>& q, const std::vector<NodePtr>& candidates, std::size_t limit,
                            double threshold, MemoryGraphProtocol* graph) {
  constexpr std::size_t kBlock = 256;
  struct Hit {
    double score;
    std::size_t order;    // position in the candidate list
    const NodePtr* node;  // into `candidates` or `looked_up`
  };
  std::vector<Hit> hits;
  std::deque<NodePtr> looked_up;  // the graph's own objects, where they were looked up
  std::vector<const NodePtr*> nodes;
  std::vector<std::size_t> orders;
  std::vector<const std::vector<float>*> sources;
  std::vector<float> values;
  std::vector<double> scores;
  std::optional<std::uint64_t> current_at;  // the generation at which the list was the graph's own
  for (std::size_t from = 0; from < candidates.size(); from += kBlock) {
    const std::size_t to = std::min(candidates.size(), from + kBlock);
    nodes.clear();
    orders.clear();
    sources.clear();
    values.clear();
    std::optional<std::vector<float>> mismatched;  // a vector of another length than the query's
    {
      auto held = graph ? graph->lock() : std::unique_lock<std::recursive_mutex>{};
      if (graph && from == 0 && graph->retrievable_nodes().get() == &candidates) current_at = graph->write_generation();
      const bool as_held = graph == nullptr || (current_at && *current_at == graph->write_generation());
      for (std::size_t i = from; i < to; ++i) {
        const NodePtr* node = &candidates[i];
        if (!*node) continue;
        if (!as_held) {
          NodePtr live = graph->lookup_node((*node)->id);
          if (!live) continue;
          node = &looked_up.emplace_back(std::move(live));
        }
        const auto& vector = (*node)->content_embedding;
        if (!vector) continue;
        if (vector->size() != q.size()) {
          mismatched = *vector;
          break;
        }
        sources.push_back(&*vector);
        nodes.push_back(node);
        orders.push_back(i);
      }
      values.reserve(sources.size() * q.size());
      for (const auto* v : sources) values.insert(values.end(), v->begin(), v->end());
    }
    // Raises the length mismatch, as scoring that vector would.
    if (mismatched) core::cosine_similarity(q, *mismatched);
    scores.resize(nodes.size());
    core::cosine_similarities(q, values, scores);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const double score = normalized(scores[k]);
      if (score >= threshold) hits.push_back(Hit{score, orders[k], nodes[k]});
    }
  }
  const auto better = [](const Hit& a, const Hit& b) {
    return a.score > b.score || (a.score == b.score && a.order < b.order);
  };
  const std::size_t n = std::min(limit, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(), better);
  ScoredList out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) out.emplace_back(*hits[k].node, hits[k].score);
  return out;
}

class EmbeddingAdapter final : public EmbeddingServiceProtocol {
 public:
  EmbeddingAdapter(embeddings::EmbeddingService& s, std::shared_ptr<embeddings::EmbeddingService> owner)
      : s_(s), owner_(std::move(owner)) {}

  std::vector<float> embed_text(std::string_view text) override { return s_.embed_text(text); }

  // The service's text search on a vector embedded once per recall: the same
  // path choice and the same count in the service's seed-path state.
  ScoredList search_by_vector(const std::vector<float>& q, const std::vector<NodePtr>& candidates, int top_k,
                              double threshold, const NodeIdSet* candidate_ids,
                              MemoryGraphProtocol* graph) override {
    const std::size_t limit = top_k > 0 ? static_cast<std::size_t>(top_k) : 0;
    if (limit == 0) return {};
    if (s_.embedding_matrix().count() > 0 && (candidate_ids == nullptr || !candidate_ids->empty()) &&
        (candidate_ids != nullptr || graph != nullptr)) {
      // Without an id set every row is ranked and the graph's retrievable
      // ones are kept, so no set of the whole retrievable scope is built.
      embeddings::EmbeddingService::RowFilter keep;
      if (candidate_ids == nullptr) keep = [graph](const std::string& id) { return graph->is_retrievable_id(id); };
      ScoredList out;
      for (const auto& [id, raw] :
           s_.rank_text_query(embeddings::normalize_embedding(q), candidate_ids, top_k, threshold, keep)) {
        NodePtr node = graph ? graph->lookup_node(id) : nullptr;
        if (!node && candidate_ids != nullptr)
          for (const auto& c : candidates)
            if (c && c->id == id) node = c;
        if (node) out.emplace_back(std::move(node), normalized(raw));
      }
      return out;
    }
    // No matrix rows, or none of the ids.
    return score_one_by_one(q, candidates, limit, threshold, graph);
  }

 private:
  embeddings::EmbeddingService& s_;
  std::shared_ptr<embeddings::EmbeddingService> owner_;
};

}  // namespace

std::unique_ptr<MemoryGraphProtocol> make_graph_protocol(core::MemoryGraph& graph) {
  return std::make_unique<GraphAdapter>(graph);
}

std::shared_ptr<EmbeddingServiceProtocol> make_embedding_protocol(embeddings::EmbeddingService& service) {
  return std::make_shared<EmbeddingAdapter>(service, nullptr);
}

std::shared_ptr<EmbeddingServiceProtocol> make_embedding_protocol(
    std::shared_ptr<embeddings::EmbeddingService> service) {
  auto& ref = *service;
  return std::make_shared<EmbeddingAdapter>(ref, std::move(service));
}

}  // namespace orvel::retrieval
