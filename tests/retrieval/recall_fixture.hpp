/*
 * Stands in for a memory graph and an embedding service, so recall tests can fix the nodes, edges,
 * clusters and similarity scores by hand. A test fills the graph through its building methods and
 * puts scores in the embedder's table; the code under test then reaches both through their
 * protocol interfaces. A search ignores the query vector: it takes scores from the table by node
 * id and uses the graph to turn ids into nodes. Calls are counted or recorded in public fields for
 * the test to check. The recording methods take the graph's recursive mutex, while the building
 * and reading methods take no lock, so the graph should be filled before threads share it.
 */
#pragma once
// A small in-memory graph and a hand-set embedder for recall tests.
#include <atomic>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel/core/cluster.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/retrieval/recall_records.hpp"

namespace orvel::retrieval::testing {

// "prefix<i>" (a helper rather than operator+, which trips a GCC 12 false warning).
inline std::string nid(const char* prefix, long i) {
  std::string s(prefix);
  s.append(std::to_string(i));
  return s;
}

class FakeGraph : public MemoryGraphProtocol {
 public:
  // The returned pointer is the node the graph itself holds, so a test can go on changing it. Ids
  // should be unique: a second add with the same id replaces the node but appends the id to the
  // order again, so listings would show the node twice. An empty embedding leaves the node without
  // one.
  NodePtr add(const std::string& id, double accessibility = 1.0,
              core::NodeState state = core::NodeState::ACTIVE, std::vector<float> embedding = {}) {
    auto n = std::make_shared<core::MemoryNode>("content of " + id);
    n->id = id;
    n->state = state;
    n->accessibility = accessibility;
    if (!embedding.empty()) n->content_embedding = std::move(embedding);
    nodes_[id] = n;
    order_.push_back(id);
    ++generation_;
    return n;
  }
  EdgePtr connect(const std::string& a, const std::string& b, double weight = 0.5,
                  core::RelationshipType type = core::RelationshipType::SEMANTIC) {
    core::EdgeFields f;
    f.source_node = a;
    f.target_node = b;
    f.relationship = core::RelationshipMetadata(type);
    auto e = std::make_shared<core::MemoryEdge>(std::move(f));
    set_effective(*e, weight);
    edges_.push_back(e);
    return e;
  }
  // Makes the edge's retrieval-effective weight exactly `w`.
  static void set_effective(core::MemoryEdge& e, double w) {
    e.weight.current = w;
    e.weight.structural = w;
    e.weight.meta = 0.0;
    // effective = 0.9 w + 0.05 for meta 0: solve for the stored weights.
    const double stored = std::max(0.0, (w - 0.05) / 0.9);
    e.weight.current = stored;
    e.weight.structural = stored;
  }
  void add_cluster(const std::string& id, std::optional<std::string> parent = std::nullopt) {
    core::ClusterFields f;
    f.id = id;
    f.parent_cluster_id = std::move(parent);
    clusters_[id] = std::make_shared<core::Cluster>(std::move(f));
  }
  void assign(const std::string& node_id, const std::string& cluster_id) {
    node_cluster_[node_id] = cluster_id;
    // The cluster is kept both in the map, which the cluster lookup reads, and on the node itself.
    // The node must already be added, since at() throws for an unknown id.
    nodes_.at(node_id)->cluster_id = cluster_id;
  }
  // Adding a node is the only building step that raises the generation. After connecting,
  // clustering or editing a node directly, a test calls this to make the change count as a write.
  void bump() { ++generation_; }

  int cluster_lookups = 0;
  std::vector<std::vector<std::string>> co_access_calls;
  std::vector<std::string> accessed;

  NodePtr get_node(const std::string& id) override {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second;
  }
  NodePtr lookup_node(const std::string& id) override { return get_node(id); }
  // Built afresh at each call in the order of adding, so a changed node state shows at once.
  std::shared_ptr<const std::vector<NodePtr>> retrievable_nodes() override {
    auto out = std::make_shared<std::vector<NodePtr>>();
    for (const auto& id : order_)
      if (auto n = get_node(id); n && n->is_retrievable()) out->push_back(n);
    return out;
  }
  bool is_retrievable_id(const std::string& id) override {
    auto n = get_node(id);
    return n && n->is_retrievable();
  }
  std::vector<EdgePtr> get_edges_for_node(const std::string& id) override {
    std::vector<EdgePtr> out;
    for (const auto& e : edges_)
      if (e->connects(id)) out.push_back(e);
    return out;
  }
  // Returns the number of id pairs joined by at least one edge. The break makes parallel edges
  // count once: for a, b, c with two a-b edges and one b-c edge the result is 2. Edge weights are
  // not touched.
  std::int64_t record_co_access(const std::vector<std::string>& ids, double, bool) override {
    std::lock_guard<std::recursive_mutex> held(mu_);
    co_access_calls.push_back(ids);
    std::int64_t n = 0;
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::size_t j = i + 1; j < ids.size(); ++j)
        for (const auto& e : edges_)
          if (e->connects(ids[i]) && e->connects(ids[j])) {
            ++n;
            break;
          }
    return n;
  }
  ClusterPtr get_cluster_for_node(const std::string& id) override {
    // Counted before the lookup, so a node without a cluster counts too.
    ++cluster_lookups;
    auto it = node_cluster_.find(id);
    return it == node_cluster_.end() ? nullptr : get_cluster(it->second);
  }
  BoundaryPtr get_cluster_boundary(const std::string& a, const std::string& b) override {
    // minmax puts the two ids in order, so (a, b) and (b, a) find the same boundary. Storing must
    // use the same key.
    auto it = boundaries_.find(std::minmax(a, b));
    return it == boundaries_.end() ? nullptr : it->second;
  }
  void add_boundary(const std::string& a, const std::string& b, double permeability) {
    boundaries_[std::minmax(a, b)] = std::make_shared<core::ClusterBoundary>(a, b, std::vector<std::string>{}, 0,
                                                                            permeability);
  }
  ClusterPtr get_cluster(const std::string& id) override {
    auto it = clusters_.find(id);
    return it == clusters_.end() ? nullptr : it->second;
  }
  std::vector<NodePtr> all_nodes() override {
    std::vector<NodePtr> out;
    for (const auto& id : order_) out.push_back(nodes_.at(id));
    return out;
  }
  std::vector<EdgePtr> all_edges() override { return edges_; }
  bool has_record_node_access() const override { return true; }
  void record_node_access(const std::string& id) override {
    // The mutex is recursive, so a thread that already holds lock() can record without blocking
    // itself.
    std::lock_guard<std::recursive_mutex> held(mu_);
    accessed.push_back(id);
  }
  std::unique_lock<std::recursive_mutex> lock() override { return std::unique_lock<std::recursive_mutex>(mu_); }
  std::uint64_t write_generation() const override { return generation_; }

 private:
  std::unordered_map<std::string, NodePtr> nodes_;
  std::vector<std::string> order_;
  std::vector<EdgePtr> edges_;
  std::unordered_map<std::string, ClusterPtr> clusters_;
  std::unordered_map<std::string, std::string> node_cluster_;
  std::map<std::pair<std::string, std::string>, BoundaryPtr> boundaries_;
  std::uint64_t generation_ = 0;
  std::recursive_mutex mu_;
};

// Scores nodes by a similarity table set per query text; embed_text returns
// a one-hot vector keyed by query so the cache tests can compare vectors.
class TableEmbedder : public EmbeddingServiceProtocol {
 public:
  std::map<std::string, double> similarity;  // node id -> (cos + 1) / 2
  std::atomic<int> embed_calls{0};
  std::atomic<int> search_calls{0};
  bool fail_search = false;

  std::vector<float> embed_text(std::string_view) override {
    ++embed_calls;
    // The same vector for every text; only the call count tells one embedding from the next.
    return {1.0f, 0.0f, 0.0f};
  }
  ScoredList search_by_vector(const std::vector<float>&, const std::vector<NodePtr>& candidates, int top_k,
                              double threshold, const NodeIdSet* ids, MemoryGraphProtocol* graph) override {
    // Counted before the throw, so a failed search is still seen as a call.
    ++search_calls;
    if (fail_search) throw std::runtime_error("search failed");
    ScoredList out;
    auto consider = [&](const NodePtr& n) {
      auto it = similarity.find(n->id);
      // A node absent from the table is skipped, not scored 0, so it stays out even at threshold
      // 0.
      if (it != similarity.end() && it->second >= threshold) out.emplace_back(n, it->second);
    };
    // An id set takes precedence and needs a non-null graph; its ids are not checked for being
    // retrievable. With a graph alone, that check is made here. The candidate list is used only
    // when both are null.
    if (ids) {
      for (const auto& [id, s] : similarity)
        if (ids->count(id))
          if (auto n = graph->lookup_node(id)) consider(n);
    } else if (graph) {
      for (const auto& [id, s] : similarity)
        if (graph->is_retrievable_id(id))
          if (auto n = graph->lookup_node(id)) consider(n);
    } else {
      for (const auto& n : candidates) consider(n);
    }
    // Stable, so equal scores keep the visiting order: by id when the table was walked, by
    // candidate order otherwise.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // A negative top_k is treated as 0 and gives an empty list.
    if (static_cast<int>(out.size()) > top_k) out.resize(static_cast<std::size_t>(std::max(top_k, 0)));
    return out;
  }
};

}  // namespace orvel::retrieval::testing
