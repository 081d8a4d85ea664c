#pragma once
// What one erasure (MemoryGraph::forget) did: the nodes and edges erased, the
// nodes held back as evidence, a short preview of every node it looked at, and
// the retired beliefs that came back because the node replacing them went
// with no newer revision left.
#include <cstdint>
#include <string>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/ordered_map.hpp"

namespace orvel::core {

struct ErasureResult {
  std::vector<std::string> erased_node_ids;   // in erasure order
  std::vector<std::string> erased_edge_ids;   // edges touching an erased node, node by node
  std::vector<std::string> blocked_node_ids;  // kept back as evidence
  // node id -> the first 50 characters of its content, "..." appended when longer
  base::OrderedMap<std::string, std::string> content_previews;
  std::vector<std::string> restored_node_ids;  // predecessors made current again
  // Kept nodes whose supersession link to an erased node was cut or carried
  // on to the next revision kept (they stay in their state); not part of the
  // dictionary form or of equality.
  std::vector<std::string> relinked_node_ids;

  std::int64_t total_erased() const { return static_cast<std::int64_t>(erased_node_ids.size()); }
  std::int64_t total_restored() const {
    return static_cast<std::int64_t>(restored_node_ids.size());
  }
  std::int64_t total_blocked() const {
    return static_cast<std::int64_t>(blocked_node_ids.size());
  }

  // {"erased_node_ids", "erased_edge_ids", "blocked_node_ids",
  //  "content_previews", "restored_node_ids"} in that order.
  base::Json to_dict() const;

  friend bool operator==(const ErasureResult& a, const ErasureResult& b);
};

// The erasure preview of a content: whole up to 50 characters (code points),
// else its first 50 followed by "...".
std::string erasure_preview(const std::string& content);

}  // namespace orvel::core
