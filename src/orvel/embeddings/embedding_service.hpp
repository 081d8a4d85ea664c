#pragma once
// EmbeddingService: the one place where memory nodes and query texts become
// vectors, and where the vectors of embedded nodes are kept searchable.
//
// It holds a provider, one EmbeddingMatrix (a unit row per embedded node) and
// one HNSWIndex over it, built on the index's "ann-build" thread once the
// matrix holds min_size rows. Searches take the index only for large
// matrices (text: ANN_MIN_POOL_SEEDS rows, node: the index's min_size) and
// otherwise scan the matrix exactly, or score candidates one by one when the
// matrix cannot serve the query.
//
// Scores are normalised similarities, (cosine + 1) / 2 in 0 .. 1; a score
// passes a threshold when it is greater than or equal to it.
//
// Threads: the matrix and the index guard themselves; the service takes no
// lock of its own. A node's content_embedding is read and written without a
// lock: callers must not embed one node on two threads at once, and pass
// nodes whose fields no other thread is changing (copies taken under the
// graph lock).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/embeddings/embedding_matrix.hpp"
#include "orvel/embeddings/hnsw_index.hpp"
#include "orvel/embeddings/provider.hpp"

namespace orvel::core {
class MemoryNode;
}

namespace orvel::embeddings {

using NodePtr = std::shared_ptr<core::MemoryNode>;
// (node, normalised similarity)
using ScoredNode = std::pair<NodePtr, double>;
using NodeMap = std::unordered_map<std::string, NodePtr>;
// Id -> node, nullptr for an unknown id. A caller whose node map keeps
// sensitive nodes sealed passes a resolver over its stored (sealed) form, so
// that searches never decrypt anything.
using NodeResolver = std::function<NodePtr(const std::string&)>;
// A resolver over `map`, which must outlive it.
NodeResolver resolver_of(const NodeMap& map);

// Which search path has answered the service's text searches so far.
struct SeedPathState {
  std::string mode;  // "exact", "approximate", "mixed" or "none"
  std::uint64_t exact_queries = 0;
  std::uint64_t approximate_queries = 0;
  // {"mode", "exact_queries", "approximate_queries"}
  nlohmann::ordered_json to_dict() const;
};

class EmbeddingService {
 public:
  explicit EmbeddingService(std::shared_ptr<EmbeddingProvider> provider);
  // Stops a running index build and joins its thread.
  ~EmbeddingService();
  EmbeddingService(const EmbeddingService&) = delete;
  EmbeddingService& operator=(const EmbeddingService&) = delete;

  EmbeddingProvider& provider() { return *provider_; }
  const std::shared_ptr<EmbeddingProvider>& provider_ptr() const { return provider_; }
  // The service's own matrix and index (the engine works on them directly).
  EmbeddingMatrix& embedding_matrix() { return matrix_; }
  HNSWIndex& ann_index() { return index_; }
  // The provider's dimension and model name, read on every call.
  std::size_t dimension() { return provider_->dimension(); }
  std::string model_name() const { return provider_->model_name(); }

  SeedPathState seed_path_state() const;
  // The mode of seed_path_state(), nothing while it is "none".
  std::optional<std::string> retrieval_path() const;

  // Starts a background index build when none runs, the matrix holds at
  // least min_size rows and no index is installed; returns at once. A build
  // thread the system refuses leaves the exact scans serving, with a warning
  // naming the cause and the limits (once until a build starts again); a
  // later call tries again.
  void build_ann_index_background();
  bool ann_build_in_progress() const { return ann_build_in_progress_.load(); }

  // --- embedding ---
  Embedding embed_text(std::string_view text);
  // Embeds a node that is neither "critical" nor unreadable and has no vector
  // yet (or with `force`); a node that keeps its vector but has no matrix row
  // gets one. True exactly when a new vector was computed.
  bool embed_node(core::MemoryNode& node, bool force = false);
  // Gives `copy`, a copy of a node taken under the graph's lock to be
  // embedded outside it, the vector embed_node would compute for it, filed
  // nowhere: the node it came from files it through embed_node once it has
  // taken it under the lock, and only while it still stands with no vector
  // of its own. False, changing nothing, for a critical or unreadable copy
  // or one that carries a vector; true when it took one.
  bool embed_copy(core::MemoryNode& copy);
  // Embeds the eligible nodes (not critical, readable, without a vector
  // unless `force`) with one embed_batch call per `batch_size` nodes; returns
  // how many got a vector. batch_size 0 throws base::ValueError; a negative
  // one embeds nothing.
  std::size_t embed_nodes(const std::vector<NodePtr>& nodes, bool force = false, long batch_size = 32);
  // Adds every node that has a vector to the matrix (no provider call, no
  // index notification); returns how many were added by this call.
  std::size_t build_matrix_from_nodes(const std::vector<NodePtr>& nodes);
  void notify_node_removed(const std::string& node_id);

  // --- similarity and search ---
  // Throws base::ValueError "Node <id> has no embedding".
  double similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const;
  double similarity_to_text(const core::MemoryNode& node, std::string_view text);
  // Nodes nearest to `query_node`. `candidate_ids` and `node_lookup` are used
  // only together (both given); `node_lookup` alone makes every row of the
  // matrix a candidate, resolved through it (rows it cannot resolve are
  // dropped), so a caller over a large graph builds no id set per search.
  // Throws base::ValueError "Query node <id> has no embedding".
  std::vector<ScoredNode> find_similar(const core::MemoryNode& query_node, const std::vector<NodePtr>& candidates,
                                       int top_k = 10, double threshold = 0.0, bool exclude_self = true,
                                       const NodeIdSet* candidate_ids = nullptr, const NodeResolver& node_lookup = {});
  // Nodes nearest to a text (recall's seeds).
  std::vector<ScoredNode> search_by_text(std::string_view query, const std::vector<NodePtr>& candidates,
                                         int top_k = 10, double threshold = 0.0,
                                         const NodeIdSet* candidate_ids = nullptr, const NodeResolver& node_lookup = {});
  // The ranking step of a text search, for callers that embed the query
  // once and search with its vector (recall): matrix rows against
  // `unit_query` (unit length, the matrix's dimension), those of `ids` when
  // given, as (id, cosine), best first, keeping only rows whose normalised
  // similarity is at least `threshold` and that `keep` admits (every row
  // when empty), at most `top_k` of them (top_k <= 0: no cut). Rows that
  // `keep` turns away do not count: the ranking reaches further until top_k
  // are kept or every row was seen. From ANN_MIN_POOL_SEEDS rows the index
  // answers when it is usable (a background rebuild starts when it needs
  // one); otherwise one exact scan of the matrix does. Either way the search
  // counts once in seed_path_state(); `approximate` (when given) tells which
  // path answered.
  using RowFilter = std::function<bool(const std::string& id)>;
  Ranking rank_text_query(std::span<const float> unit_query, const NodeIdSet* ids, int top_k,
                          double threshold = 0.0, const RowFilter& keep = {}, bool* approximate = nullptr);
  // Groups of nodes joined by similarity >= threshold (single linkage);
  // nodes without a vector are left out, singletons are kept.
  std::vector<std::vector<NodePtr>> find_clusters(const std::vector<NodePtr>& nodes,
                                                  double similarity_threshold = 0.7) const;

 private:
  void build_task();

  std::shared_ptr<EmbeddingProvider> provider_;
  EmbeddingMatrix matrix_;
  std::atomic<bool> ann_build_in_progress_{false};
  // A build's thread was refused since the last one that started: said once.
  std::atomic<bool> ann_start_refused_{false};
  std::atomic<std::uint64_t> seed_exact_count_{0};
  std::atomic<std::uint64_t> seed_approx_count_{0};
  // Last: destroyed first, so its build thread ends while the rest still lives.
  HNSWIndex index_;
};

// A service over create_embedding_provider(provider_type, settings).
std::shared_ptr<EmbeddingService> create_embedding_service(std::string_view provider_type = "mock",
                                                           const ProviderSettings& settings = {});

}  // namespace orvel::embeddings
