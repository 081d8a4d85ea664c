/*
 * Follows parent links from each cluster into a chain of ids, the cluster itself first, and adds
 * the two positions where the chains first meet.
 */
#include "orvel/retrieval/cluster_distance.hpp"

#include <unordered_map>
#include <vector>

#include "orvel/core/cluster.hpp"
#include "orvel/retrieval/recall_records.hpp"

namespace orvel::retrieval {

namespace {

// Holds at most max_depth + 1 ids for a max_depth of 0 or more. The bound also ends a walk through
// a parent cycle, so an id can occur twice.
std::vector<std::string> ancestor_chain(MemoryGraphProtocol& graph, const std::string& cid, int max_depth) {
  std::vector<std::string> chain{cid};
  std::string current = cid;
  for (int i = 0; i < max_depth; ++i) {
    auto cluster = graph.get_cluster(current);
    if (!cluster || !cluster->parent_cluster_id || cluster->parent_cluster_id->empty()) break;
    current = *cluster->parent_cluster_id;
    chain.push_back(current);
  }
  return chain;
}

}  // namespace

int cluster_hierarchical_distance(MemoryGraphProtocol& graph, const std::optional<std::string>& cluster_a_id,
                                  const std::optional<std::string>& cluster_b_id, int max_depth) {
  if (!cluster_a_id || cluster_a_id->empty() || !cluster_b_id || cluster_b_id->empty()) return max_depth;
  if (*cluster_a_id == *cluster_b_id) return 0;
  const auto chain_a = ancestor_chain(graph, *cluster_a_id, max_depth);
  const auto chain_b = ancestor_chain(graph, *cluster_b_id, max_depth);
  std::unordered_map<std::string, int> pos_b;
  for (std::size_t i = 0; i < chain_b.size(); ++i) pos_b[chain_b[i]] = static_cast<int>(i);  // last position wins
  // With chains a, p, r and b, r, the first shared id is r at positions 2 and 1, so the distance
  // is 3.
  for (std::size_t i = 0; i < chain_a.size(); ++i) {
    auto it = pos_b.find(chain_a[i]);
    if (it != pos_b.end()) return static_cast<int>(i) + it->second;
  }
  return max_depth;
}

}  // namespace orvel::retrieval
