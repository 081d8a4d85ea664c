#pragma once
// Small graphs and facilities shared by the cluster detector tests.
#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/graph_test_support.hpp"
#include "orvel/clustering/cluster_detector.hpp"
#include "orvel/clustering/graph_algorithms.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/graph.hpp"
#include "support/num_id.hpp"

namespace orvel::testing {

using orvel::clustering::ClusterDetector;
using orvel::clustering::ClusterDetectorConfig;
using orvel::clustering::Community;
using orvel::clustering::DetectionAlgorithm;
using orvel::clustering::GraphAlgorithms;
using orvel::clustering::IdGraph;

// A graph builder: nodes by id (content "memory <id>"), edges by pair.
class GraphBuilder {
 public:
  explicit GraphBuilder(core::MemoryGraph& graph) : graph_(graph) {}
  GraphBuilder& node(const std::string& id, std::vector<std::string> domains = {},
                     core::MemoryKind kind = core::MemoryKind::SEMANTIC,
                     const std::string& content = "") {
    auto n = make_node(id, content.empty() ? "memory number " + id : content, core::NodeState::ACTIVE,
                       std::move(domains));
    n->memory_kind = kind;
    graph_.add_node(n, /*skip_dedup=*/true);
    return *this;
  }
  GraphBuilder& nodes(const std::vector<std::string>& ids) {
    for (const auto& id : ids) node(id);
    return *this;
  }
  GraphBuilder& edge(const std::string& a, const std::string& b) {
    graph_.add_edge(make_edge(num_id("e", static_cast<long long>(++edges_)), a, b));
    return *this;
  }
  // Every pair of the ids joined.
  GraphBuilder& clique(const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::size_t j = i + 1; j < ids.size(); ++j) edge(ids[i], ids[j]);
    return *this;
  }

 private:
  core::MemoryGraph& graph_;
  std::size_t edges_ = 0;
};

// "<prefix>0" .. "<prefix><n-1>"
inline std::vector<std::string> ids(const char* prefix, int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back(num_id(prefix, i));
  return out;
}

// The communities a facility yields, as sorted member sets, sorted.
inline std::set<std::set<std::string>> as_sets(const std::vector<Community>& communities) {
  std::set<std::set<std::string>> out;
  for (const auto& c : communities) out.emplace(c.begin(), c.end());
  return out;
}

// A facility whose community algorithms yield fixed communities (ids the
// graph lacks included), recording which one ran.
class FixedCommunities : public GraphAlgorithms {
 public:
  explicit FixedCommunities(std::vector<Community> communities) : communities(std::move(communities)) {}
  std::vector<Community> louvain_communities(const IdGraph&, double, std::uint64_t) override {
    calls.push_back("louvain");
    return communities;
  }
  std::vector<Community> label_propagation_communities(const IdGraph&) override {
    calls.push_back("label_propagation");
    return communities;
  }
  std::vector<Community> greedy_modularity_communities(const IdGraph&) override {
    calls.push_back("greedy_modularity");
    return communities;
  }
  std::vector<Community> communities;
  std::vector<std::string> calls;
};

// A detector over fixed communities.
inline std::shared_ptr<FixedCommunities> fixed(std::vector<Community> communities) {
  return std::make_shared<FixedCommunities>(std::move(communities));
}

// A detector that draws its cluster ids from a list (then falls back to random ones).
class ScriptedIdDetector : public ClusterDetector {
 public:
  using ClusterDetector::ClusterDetector;
  std::deque<std::string> scripted;
  int draws = 0;

 protected:
  std::string draw_cluster_id() override {
    ++draws;
    if (scripted.empty()) return ClusterDetector::draw_cluster_id();
    std::string id = scripted.front();
    scripted.pop_front();
    return id;
  }
};

// The detector's cluster holding `node_id` (fails the test when none).
inline core::ClusterPtr cluster_of(const ClusterDetector& d, const std::string& node_id) {
  auto c = d.get_cluster_for_node(node_id);
  if (!c) throw std::runtime_error("no cluster for " + node_id);
  return c;
}

}  // namespace orvel::testing
