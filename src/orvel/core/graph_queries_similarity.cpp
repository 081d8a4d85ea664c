// MemoryGraph: exact cosine-similarity search over the embeddings nodes carry.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph_impl.hpp"
#include "orvel/core/graph_services.hpp"

namespace orvel::core {

using namespace graph_detail;

// Compares the query with every candidate, in two phases: collect under the lock, then score and
// sort without it, so a long search does not block writers. Nodes changed meanwhile are still
// scored by the copied vector.
std::vector<ScoredNode> MemoryGraph::search_by_similarity(const std::vector<float>& query_embedding,
                                                          std::int64_t top_k, double threshold,
                                                          bool retrievable_only) const {
  // Copy the candidates out under the lock (the node pointer keeps its
  // embedding vector alive; the vector is copied so scoring needs no lock).
  struct Candidate {
    NodePtr node;
    std::vector<float> embedding;
  };
  std::vector<Candidate> candidates;
  {
    Lock held = lock();
    const Impl& g = *impl_;
    auto take = [&](std::uint32_t s) {
      const NodePtr& node = stored(s);
      if (!node || !node->content_embedding) return;
      // The stored form: a search never opens sealed content.
      candidates.push_back(Candidate{node, *node->content_embedding});
    };
    // Both branches yield only slots filed in with_embeddings; the first also requires them to be
    // retrievable.
    if (retrievable_only) {
      for (std::uint32_t s : g.retrievable.members())
        if (g.with_embeddings.contains(s)) take(s);
    } else {
      g.with_embeddings.for_each(take);
    }
  }

  std::vector<ScoredNode> hits;
  for (Candidate& c : candidates) {
    if (c.embedding.size() != query_embedding.size()) {
      // One stale or foreign vector must not fail every search: skip it.
      graph_logger()->warn(
          "similarity search: node {} skipped: Embedding dimensions don't match: {} vs {}",
          base::short_id(c.node->id), query_embedding.size(), c.embedding.size());
      continue;
    }
    const double sim = cosine_similarity(query_embedding, c.embedding);
    // Maps cosine from -1..1 to 0..1, and threshold is on this mapped scale: a cosine of 0.5
    // scores 0.75, and unrelated vectors at cosine 0 still score 0.5.
    const double normalized = (sim + 1.0) / 2.0;
    if (normalized >= threshold) hits.push_back(ScoredNode{std::move(c.node), normalized});
  }
  // The stable sort leaves equal scores in the order the candidates were collected.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredNode& a, const ScoredNode& b) { return a.score > b.score; });
  // A top_k of zero or less gives an empty result, not an unlimited one.
  const std::size_t keep = top_k <= 0 ? 0 : static_cast<std::size_t>(top_k);
  if (hits.size() > keep) hits.resize(keep);
  return hits;
}

// Throws ValueError when the node has no embedding. The anchor is copied in a scope of its own, so
// the lock is free again before scoring.
std::vector<ScoredNode> MemoryGraph::find_similar_to_node(const std::string& node_id,
                                                          std::int64_t top_k, double threshold,
                                                          bool exclude_self,
                                                          bool retrievable_only) {
  std::vector<float> anchor;
  {
    Lock held = lock();
    NodePtr node = get_node_or_raise(node_id);
    if (!node->content_embedding) throw base::ValueError("Node " + node_id + " has no embedding");
    anchor = *node->content_embedding;
  }
  // One extra hit is requested because the node normally matches itself. For top_k = 5, six are
  // fetched and five remain once it is removed; if it was not among them, the final trim cuts six
  // to five.
  std::vector<ScoredNode> results = search_by_similarity(
      anchor, exclude_self ? top_k + 1 : top_k, threshold, retrievable_only);
  if (exclude_self)
    std::erase_if(results, [&](const ScoredNode& r) { return r.node->id == node_id; });
  const std::size_t keep = top_k <= 0 ? 0 : static_cast<std::size_t>(top_k);
  if (results.size() > keep) results.resize(keep);
  return results;
}

}  // namespace orvel::core
