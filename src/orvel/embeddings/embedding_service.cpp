/*
 * Turns node contents and query texts into vectors through the provider, files node vectors as
 * matrix rows, and answers nearest-neighbour and clustering queries from them. Embedding a node
 * runs from the provider to content_embedding, then matrix_, then index_.notify_added. A text
 * search embeds its query, scales it to unit length and passes it to rank_text_query, which asks
 * the index when usable and otherwise scans the matrix; find_similar makes the same choice with
 * its own size limit and the query node's stored row. Where the matrix cannot serve,
 * per_candidate_scan scores the candidates' own vectors. Searches may start a background index
 * build, and ann_build_in_progress_ admits one at a time.
 */
#include "orvel/embeddings/embedding_service.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/log.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/security/crypto/profiles.hpp"

namespace orvel::embeddings {

namespace {

// The function-local static looks the logger up once, on first use, and its initialisation is
// thread-safe.
const base::Logger& embedding_service_logger() {
  static const base::Logger& log = base::get_logger("orvel.embeddings.service");
  return log;
}

using WallClock = std::chrono::steady_clock;

// The clock is monotonic, so a change of the system time cannot make a duration negative.
double seconds_since(WallClock::time_point t0) {
  return std::chrono::duration<double>(WallClock::now() - t0).count();
}

// Maps a cosine from -1 .. 1 onto 0 .. 1: -1 gives 0, 0 gives 0.5 and 1 gives 1. A threshold of
// 0.7 therefore asks for a cosine of about 0.4.
double normalized(double cosine) { return (cosine + 1.0) / 2.0; }

// Checked by embed_node, embed_copy and embed_nodes before they hand node content to the provider.
bool is_critical(const core::MemoryNode& node) { return security::crypto::is_critical_sensitivity(node.sensitivity); }

std::span<const float> span_of(const Embedding& e) { return {e.data(), e.size()}; }

// The candidates scored one by one against `query` (a node's vector or a
// text's), best first with a stable sort, cut to top_k.
std::vector<ScoredNode> per_candidate_scan(std::span<const float> query, const std::vector<NodePtr>& candidates,
                                           int top_k, double threshold, const std::string* skip_id) {
  std::vector<ScoredNode> kept;
  for (const auto& node : candidates) {
    if (!node) continue;
    if (skip_id && node->id == *skip_id) continue;
    if (!node->content_embedding) continue;
    const double score = normalized(cosine_similarity(query, span_of(*node->content_embedding)));
    // A NaN score fails this test and is dropped, which also keeps the sort's comparison a valid
    // ordering.
    if (score >= threshold) kept.emplace_back(node, score);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const ScoredNode& a, const ScoredNode& b) { return a.second > b.second; });
  const std::size_t limit = top_k > 0 ? static_cast<std::size_t>(top_k) : 0;
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

// Union-find over positions with full path compression.
struct UnionFind {
  // parent[i] == i marks a root; any other value leads one step closer to it.
  std::vector<std::size_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  }
  // Two passes: the first finds the root, the second points every position on the way straight at
  // it. With links 0 to 1 to 2, find(0) returns 2 and leaves 0 linked directly to 2. The second
  // loop also ends at once when x is itself the root.
  std::size_t find(std::size_t x) {
    std::size_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
      const std::size_t next = parent[x];
      parent[x] = root;
      x = next;
    }
    return root;
  }
  // The first argument's tree goes under the second's root.
  void unite(std::size_t a, std::size_t b) {
    const std::size_t ra = find(a);
    const std::size_t rb = find(b);
    if (ra != rb) parent[ra] = rb;
  }
};

}  // namespace

NodeResolver resolver_of(const NodeMap& map) {
  return [&map](const std::string& id) -> NodePtr {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  };
}

nlohmann::ordered_json SeedPathState::to_dict() const {
  // An ordered object writes its keys in insertion order, so the order of the assignments below is
  // the order of the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mode"] = mode;
  j["exact_queries"] = exact_queries;
  j["approximate_queries"] = approximate_queries;
  return j;
}

// --- construction and state ---------------------------------------------------------------

EmbeddingService::EmbeddingService(std::shared_ptr<EmbeddingProvider> provider)
    : provider_(std::move(provider)), index_(HNSW_EF_QUERY, MIN_SIZE_FOR_ANN) {
  // The other methods dereference provider_ without a check, so a null one has to be refused here.
  if (!provider_) throw base::ValueError("EmbeddingService needs a provider");
}

// A running build reaches matrix_ and the flags through this object, so it is ended before any
// member is destroyed.
EmbeddingService::~EmbeddingService() { index_.shutdown(); }

// The two counters are loaded separately, so a search finishing in between may show in one and not
// the other. The mode is derived from the loaded copies and so agrees with the counts returned
// beside it: 3 exact and 0 approximate give "exact".
SeedPathState EmbeddingService::seed_path_state() const {
  SeedPathState s;
  s.exact_queries = seed_exact_count_.load();
  s.approximate_queries = seed_approx_count_.load();
  if (s.exact_queries && s.approximate_queries) {
    s.mode = "mixed";
  } else if (s.approximate_queries) {
    s.mode = "approximate";
  } else if (s.exact_queries) {
    s.mode = "exact";
  } else {
    s.mode = "none";
  }
  return s;
}

std::optional<std::string> EmbeddingService::retrieval_path() const {
  SeedPathState state = seed_path_state();
  if (state.exact_queries == 0 && state.approximate_queries == 0) return std::nullopt;  // "none"
  // The state is a local, and naming its member in a return would copy the string without the
  // move.
  return std::move(state.mode);
}

void EmbeddingService::build_ann_index_background() {
  // This and the next two tests are cheap early exits that claim nothing; the compare-exchange
  // below decides which of several concurrent callers starts the build.
  if (ann_build_in_progress_.load()) return;
  if (matrix_.count() < index_.min_size()) return;
  if (index_.is_usable()) return;
  bool expected = false;
  if (!ann_build_in_progress_.compare_exchange_strong(expected, true)) return;
  embedding_service_logger()->info("{}", base::pct("[S865] Starting background ANN build (%d embeddings)...", matrix_.count()));
  bool started = false;
  try {
    // On a successful start the second callback owns clearing the flag. In the other two outcomes,
    // an exception or a false return, this function clears it; a flag left set would block every
    // later build.
    started = index_.start_background([this] { build_task(); }, [this] { ann_build_in_progress_.store(false); });
  } catch (const std::exception& exc) {
    // The thread never ran: clear the flag so that a later call can start one.
    ann_build_in_progress_.store(false);
    const std::string why = platform::thread_start_refusal(exc);
    // exchange returns the previous value, so the first refusal logs a warning and later ones only
    // a debug line, until a successful start resets the flag.
    if (!ann_start_refused_.exchange(true))
      embedding_service_logger()->warn("[S865] Background ANN build not started: its thread could not be started ({}); "
                                       "the exact scan serves meanwhile",
                                       why);
    else
      embedding_service_logger()->debug("[S865] Background ANN build not started: {}", why);
    return;
  }
  if (started) ann_start_refused_.store(false);
  if (!started) {
    ann_build_in_progress_.store(false);
    embedding_service_logger()->debug("[S865] Background ANN build not started: the index's build thread is busy or stopped");
  }
}

// The flag is cleared by the thread's last action (start_background's
// `finally`), whatever happens here.
void EmbeddingService::build_task() {
  const auto t0 = WallClock::now();
  try {
    index_.build(matrix_);
    embedding_service_logger()->info("{}", base::pct("[S865] Background ANN build complete: %.1fs, %d clusters", seconds_since(t0),
                                   index_.cluster_count()));
  } catch (const std::exception& e) {
    // A failure is only logged. Searches test is_usable() for themselves and scan exactly while no
    // index is usable.
    embedding_service_logger()->warn("{}", base::pct("[S865] Background ANN build failed: %s", e.what()));
  }
}

// --- embedding --------------------------------------------------------------------------------

Embedding EmbeddingService::embed_text(std::string_view text) { return provider_->embed(text); }

bool EmbeddingService::embed_node(core::MemoryNode& node, bool force) {
  if (is_critical(node)) return false;
  if (core::is_unreadable(node.content)) return false;
  if (node.content_embedding && !force) {
    // The node already has its vector, so no provider call is needed. With a row present nothing
    // is left to do; without one the existing vector is filed below, and the result is still false
    // because nothing was computed.
    if (matrix_.has(node.id)) return false;
    const Embedding& existing = *node.content_embedding;
    matrix_.add(node.id, span_of(existing));
    index_.notify_added(node.id, span_of(existing));
    return false;
  }
  // The provider runs before the node is touched, so if it throws, the node, the matrix and the
  // index stay as they were.
  Embedding vec = provider_->embed(node.content);
  node.content_embedding = vec;
  matrix_.add(node.id, span_of(vec));
  index_.notify_added(node.id, span_of(vec));
  return true;
}

bool EmbeddingService::embed_copy(core::MemoryNode& copy) {
  if (copy.content_embedding || is_critical(copy) || core::is_unreadable(copy.content)) return false;
  // Neither matrix_ nor index_ is touched. Once the source node carries this vector, embed_node
  // without force takes its branch for existing vectors and files the row without a second
  // provider call.
  copy.content_embedding = provider_->embed(copy.content);
  return true;
}

// Selects the eligible nodes first, then embeds them batch by batch. Vectors are filed after each
// provider call, so if a later batch throws, the earlier ones stay in place. Unlike embed_node, it
// does not file an existing vector that lacks a matrix row.
std::size_t EmbeddingService::embed_nodes(const std::vector<NodePtr>& nodes, bool force, long batch_size) {
  // Raw pointers suffice because the caller's `nodes` holds the owning pointers throughout the
  // call.
  std::vector<core::MemoryNode*> todo;
  for (const auto& node : nodes) {
    if (!node || is_critical(*node)) continue;
    if (core::is_unreadable(node->content)) continue;
    if (!force && node->content_embedding) continue;
    todo.push_back(node.get());
  }
  // Tested before batch_size, so a call with nothing to embed returns 0 even when batch_size is 0.
  if (todo.empty()) return 0;
  // A step of zero would never advance the loop below.
  if (batch_size == 0) throw base::ValueError("batch_size must not be zero");
  if (batch_size < 0) return 0;
  const std::size_t step = static_cast<std::size_t>(batch_size);
  std::size_t count = 0;
  for (std::size_t start = 0; start < todo.size(); start += step) {
    // The last batch may be short: 70 nodes in batches of 32 are sent as 32, 32 and 6.
    const std::size_t end = std::min(todo.size(), start + step);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) texts.push_back(todo[i]->content);
    std::vector<Embedding> vectors = provider_->embed_batch(texts);
    // Vectors are matched to nodes by position. If the provider returns fewer than asked, the
    // remaining nodes of the batch get none and are not counted; surplus vectors are ignored.
    const std::size_t pairs = std::min(vectors.size(), end - start);
    for (std::size_t k = 0; k < pairs; ++k) {
      core::MemoryNode& node = *todo[start + k];
      node.content_embedding = std::move(vectors[k]);
      const Embedding& vec = *node.content_embedding;
      matrix_.add(node.id, span_of(vec));
      index_.notify_added(node.id, span_of(vec));
      ++count;
    }
  }
  return count;
}

std::size_t EmbeddingService::build_matrix_from_nodes(const std::vector<NodePtr>& nodes) {
  std::size_t count = 0;
  for (const auto& node : nodes) {
    if (!node || !node->content_embedding) continue;
    matrix_.add(node->id, span_of(*node->content_embedding));
    // Counts nodes handed to the matrix, not rows: two nodes with the same id count twice but
    // share one row, which holds the later vector.
    ++count;
  }
  return count;
}

void EmbeddingService::notify_node_removed(const std::string& node_id) {
  // The result is ignored, so the index is told even when the id had no row.
  matrix_.remove(node_id);
  index_.notify_removed(node_id);
}

// --- similarity -----------------------------------------------------------------------------------

double EmbeddingService::similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const {
  if (!node_a.content_embedding) throw base::ValueError("Node " + node_a.id + " has no embedding");
  if (!node_b.content_embedding) throw base::ValueError("Node " + node_b.id + " has no embedding");
  // When both ids have rows, the stored rows decide the score and the nodes' own vectors are not
  // read. They are used only when either row is absent.
  if (auto raw = matrix_.similarity_between(node_a.id, node_b.id)) return normalized(*raw);
  return normalized(cosine_similarity(span_of(*node_a.content_embedding), span_of(*node_b.content_embedding)));
}

double EmbeddingService::similarity_to_text(const core::MemoryNode& node, std::string_view text) {
  if (!node.content_embedding) throw base::ValueError("Node " + node.id + " has no embedding");
  const Embedding text_embedding = provider_->embed(text);
  return normalized(cosine_similarity(span_of(*node.content_embedding), span_of(text_embedding)));
}

// Ranks matrix rows against the query node's stored row, then maps ids back to nodes. Only one
// ranking is made: hits lost to the threshold or to a failed lookup are not replaced, so the
// result can be shorter than top_k.
std::vector<ScoredNode> EmbeddingService::find_similar(const core::MemoryNode& query_node,
                                                       const std::vector<NodePtr>& candidates, int top_k,
                                                       double threshold, bool exclude_self,
                                                       const NodeIdSet* candidate_ids,
                                                       const NodeResolver& node_lookup) {
  if (!query_node.content_embedding) {
    throw base::ValueError("Query node " + query_node.id + " has no embedding");
  }
  const std::string* self = exclude_self ? &query_node.id : nullptr;
  const auto query_vec = matrix_.get_vector(query_node.id);
  if (!query_vec || matrix_.count() == 0) {
    return per_candidate_scan(span_of(*query_node.content_embedding), candidates, top_k, threshold, self);
  }

  // Both containers live at function scope because eligible_ids and the resolver refer to them
  // until the results are built.
  NodeIdSet built_ids;
  NodeMap built_map;
  const NodeIdSet* eligible_ids = nullptr;
  NodeResolver candidate_map;
  if (node_lookup) {
    eligible_ids = candidate_ids;  // null: every row
    candidate_map = node_lookup;
  } else {
    for (const auto& node : candidates) {
      if (!node || !node->content_embedding) continue;
      if (self && node->id == *self) continue;
      built_ids.insert(node->id);
      built_map[node->id] = node;
    }
    eligible_ids = &built_ids;
    candidate_map = resolver_of(built_map);
  }
  // An empty set means no candidate, whereas a null pointer means every row, so the two must not
  // be confused.
  if (eligible_ids && eligible_ids->empty()) return {};

  // The query node's own row is normally among the best hits, so one more is fetched to make up
  // for dropping it: top_k 10 asks for 11.
  const int fetch_k = exclude_self ? top_k + 1 : top_k;
  bool approximate = false;
  if (matrix_.count() >= index_.min_size()) {
    // The build runs in the background, so this search does not wait for it; usability is read
    // right after, and the exact scan answers if no index is ready.
    if (index_.needs_rebuild()) build_ann_index_background();
    approximate = index_.is_usable();
  }
  const Ranking hits = approximate
                           ? index_.search(*query_vec, matrix_, fetch_k, eligible_ids, ANN_EF_KNN)
                           : matrix_.similarity_to_vector(*query_vec, eligible_ids, fetch_k);
  std::vector<ScoredNode> results;
  const std::size_t limit = top_k > 0 ? static_cast<std::size_t>(top_k) : 0;
  for (const auto& [id, raw_sim] : hits) {
    // Needed although built_ids leaves the query node out, because a caller's own id set, or the
    // whole matrix, may contain it.
    if (self && id == *self) continue;
    const double score = normalized(raw_sim);
    if (score >= threshold) {
      NodePtr node = candidate_map(id);
      // The exact path also drops a mapped node that carries no vector.
      if (node && (approximate || node->content_embedding)) results.emplace_back(std::move(node), score);
    }
    if (results.size() >= limit) break;
  }
  return results;
}

std::vector<ScoredNode> EmbeddingService::search_by_text(std::string_view query, const std::vector<NodePtr>& candidates,
                                                         int top_k, double threshold, const NodeIdSet* candidate_ids,
                                                         const NodeResolver& node_lookup) {
  const auto t0 = WallClock::now();
  embedding_service_logger()->info("[search_by_text] embedding query...");
  const Embedding query_embedding = provider_->embed(query);
  embedding_service_logger()->info("{}", base::pct("[search_by_text] embed() took %.3fs", seconds_since(t0)));

  // Reuses the embedding computed above, so falling back costs no second provider call.
  const auto scan = [&] { return per_candidate_scan(span_of(query_embedding), candidates, top_k, threshold, nullptr); };
  if (matrix_.count() == 0) return scan();

  // The matrix takes the query as given and scores by dot product, which is a cosine only when
  // both sides have unit length.
  const Embedding query_vec = normalize_embedding(query_embedding);

  const auto t_cand = WallClock::now();
  NodeIdSet built_ids;
  NodeMap built_map;
  const NodeIdSet* ids = nullptr;
  NodeResolver resolver;
  // Either argument alone is ignored, and the set is then built from `candidates`.
  if (candidate_ids && node_lookup) {
    ids = candidate_ids;
    resolver = node_lookup;
    embedding_service_logger()->info("{}", base::pct("[S869] candidate_set (fast): %d in %.6fs", candidate_ids->size(),
                                   seconds_since(t_cand)));
  } else {
    for (const auto& node : candidates) {
      // Only candidates with a matrix row can be ranked, so the others are left out here.
      if (!node || !matrix_.has(node->id)) continue;
      built_ids.insert(node->id);
      built_map[node->id] = node;
    }
    ids = &built_ids;
    resolver = resolver_of(built_map);
    embedding_service_logger()->info("{}", base::pct("[S865] candidate_set: %d/%d in %.3fs", built_ids.size(), candidates.size(),
                                   seconds_since(t_cand)));
  }
  // With no id to rank, the candidates may still carry vectors of their own, which the fallback
  // scores directly.
  if (ids->empty()) return scan();

  const auto t_rank = WallClock::now();
  bool approximate = false;
  const Ranking hits = rank_text_query(query_vec, ids, top_k, threshold, {}, &approximate);
  const double rank_s = seconds_since(t_rank);
  const auto t_res = WallClock::now();
  const std::size_t limit = top_k > 0 ? static_cast<std::size_t>(top_k) : 0;
  std::vector<ScoredNode> results;
  for (const auto& [id, raw_sim] : hits) {
    // rank_text_query has already applied the threshold but returns raw cosines, so they are
    // normalised here. An id the resolver does not know is dropped without a replacement.
    if (NodePtr node = resolver(id)) results.emplace_back(std::move(node), normalized(raw_sim));
    if (results.size() >= limit) break;  // tested after every hit, as with top_k <= 0
  }
  if (approximate) {
    embedding_service_logger()->info("{}", base::pct("[S865] ANN search took %.3fs", rank_s));
    embedding_service_logger()->info("{}", base::pct("[S917] ANN=%.3fs resolve=%.3fs total=%.3fs (path=ANN, results=%d)", rank_s,
                                   seconds_since(t_res), seconds_since(t0), results.size()));
  } else {
    embedding_service_logger()->info("{}", base::pct("[S865] Brute-force similarity took %.3fs", rank_s));
  }
  return results;
}

// Repeats a ranking with a growing row count until enough rows pass the filter or no more can be
// had. The index or matrix choice is made once, before the loop, so all rounds of a search use the
// same path.
Ranking EmbeddingService::rank_text_query(std::span<const float> unit_query, const NodeIdSet* ids, int top_k,
                                          double threshold, const RowFilter& keep, bool* approximate) {
  bool use_index = false;
  if (matrix_.count() >= ANN_MIN_POOL_SEEDS) {
    if (index_.needs_rebuild()) build_ann_index_background();
    use_index = index_.is_usable();
    if (!use_index) embedding_service_logger()->info("[S865] ANN not usable, falling through to brute force");
  }
  if (approximate) *approximate = use_index;
  // An exact search counts before its scan, so one that fails still counts.
  if (!use_index) seed_exact_count_.fetch_add(1);
  const std::size_t limit = top_k > 0 ? static_cast<std::size_t>(top_k) : 0;
  // An upper bound: ids without a matrix row are counted too. The ranking then returns fewer hits
  // than asked, which also ends the loop.
  const std::size_t rows = ids ? ids->size() : matrix_.count();
  // With a filter the first ranking reaches past the cut, and widens while
  // the filter turns too many rows away.
  std::size_t want = limit == 0 ? 0 : (keep ? limit * 2 + 16 : limit);
  Ranking kept;
  for (;;) {
    // The ranking calls take an int, so a larger request is capped instead of wrapping round.
    const int k = static_cast<int>(std::min<std::size_t>(want, static_cast<std::size_t>(INT_MAX)));
    const Ranking hits = use_index ? index_.search(unit_query, matrix_, k, ids)
                                   : matrix_.similarity_to_vector(unit_query, ids, k);
    // Each round ranks again from the best row, so keeping earlier hits would duplicate them.
    // `keep` is therefore called again for ids it has already judged.
    kept.clear();
    bool below = false;
    for (const auto& hit : hits) {
      const double score = normalized(hit.second);
      if (score < threshold) {  // best first: nothing later passes
        below = true;
        break;
      }
      // NaN is neither below nor at least the threshold: it is skipped without setting `below`, so
      // it does not end the search.
      if (!(score >= threshold) || (keep && !keep(hit.first))) continue;  // NaN, or turned away
      kept.push_back(hit);
      if (limit > 0 && kept.size() >= limit) break;
    }
    // Ends when no cut was asked, the cut is filled, the threshold was crossed, the ranking had
    // fewer rows than requested, or every row was already requested.
    if (limit == 0 || kept.size() >= limit || below || hits.size() < want || want >= rows) break;
    // With a filter, top_k 10 over 200 rows asks for 36, then 144, then 200.
    want = std::min(rows, want * 4);
  }
  // Counted after the loop, so an index search that throws is not counted, unlike an exact one.
  if (use_index) seed_approx_count_.fetch_add(1);
  return kept;
}

std::vector<std::vector<NodePtr>> EmbeddingService::find_clusters(const std::vector<NodePtr>& nodes,
                                                                  double similarity_threshold) const {
  std::vector<NodePtr> embedded;
  for (const auto& node : nodes) {
    if (node && node->content_embedding) embedded.push_back(node);
  }
  if (embedded.empty()) return {};

  // One union-find slot per distinct id (nodes sharing an id share a slot).
  std::unordered_map<std::string, std::size_t> slot;
  std::vector<std::string> ids;
  ids.reserve(embedded.size());
  for (const auto& node : embedded) {
    ids.push_back(node->id);
    // slot.size() is read before the insertion and a repeated id inserts nothing, so slots stay
    // dense: ids a, b, a give a slot 0 and b slot 1.
    slot.emplace(node->id, slot.size());
  }
  UnionFind uf(slot.size());

  const PairwiseSimilarity pairwise = matrix_.pairwise_similarity(ids);
  // The matrix leaves out ids without a row, so equal sizes mean that every node has one. If even
  // one is absent, all pairs are scored from the nodes' own vectors instead.
  if (pairwise.ids.size() == embedded.size()) {
    const std::size_t n = pairwise.ids.size();
    std::vector<std::size_t> at(n);
    for (std::size_t i = 0; i < n; ++i) at[i] = slot.at(pairwise.ids[i]);
    for (std::size_t i = 0; i < n; ++i) {
      const float* row = pairwise.similarities.row(i);
      // The dot product is symmetric, so the entries above the diagonal cover each pair once.
      for (std::size_t j = i + 1; j < n; ++j) {
        // Links chain: if a-b and b-c score 0.8 but a-c only 0.5, a threshold of 0.7 still puts
        // all three in one cluster.
        if (normalized(static_cast<double>(row[j])) >= similarity_threshold) uf.unite(at[i], at[j]);
      }
    }
  } else {
    for (std::size_t i = 0; i < embedded.size(); ++i) {
      const auto a = span_of(*embedded[i]->content_embedding);
      for (std::size_t j = i + 1; j < embedded.size(); ++j) {
        if (normalized(cosine_similarity(a, span_of(*embedded[j]->content_embedding))) >= similarity_threshold) {
          uf.unite(slot.at(embedded[i]->id), slot.at(embedded[j]->id));
        }
      }
    }
  }

  std::vector<std::vector<NodePtr>> clusters;
  std::unordered_map<std::size_t, std::size_t> cluster_of_root;
  for (const auto& node : embedded) {
    const std::size_t root = uf.find(slot.at(node->id));
    // A root seen for the first time gets the next cluster number. Clusters thus follow the order
    // of their first node in the input, and members keep their input order.
    auto [it, fresh] = cluster_of_root.emplace(root, clusters.size());
    if (fresh) clusters.emplace_back();
    clusters[it->second].push_back(node);
  }
  return clusters;
}

// --- factory ---------------------------------------------------------------------------------------

std::shared_ptr<EmbeddingService> create_embedding_service(std::string_view provider_type,
                                                           const ProviderSettings& settings) {
  // Should the provider factory yield null, the constructor throws rather than returning a service
  // without a provider.
  return std::make_shared<EmbeddingService>(create_embedding_provider(provider_type, settings));
}

}  // namespace orvel::embeddings
