#pragma once
// How far apart two clusters are in the cluster hierarchy: parent steps from
// each to their nearest common ancestor.
#include <optional>
#include <string>

namespace orvel::retrieval {

class MemoryGraphProtocol;

// 0 for equal ids; max_depth for a missing or empty id, for unrelated
// clusters and for a common ancestor beyond max_depth parent steps. A related
// pair can score up to twice max_depth. Errors of the graph reach the caller.
int cluster_hierarchical_distance(MemoryGraphProtocol& graph, const std::optional<std::string>& cluster_a_id,
                                  const std::optional<std::string>& cluster_b_id, int max_depth = 5);

}  // namespace orvel::retrieval
