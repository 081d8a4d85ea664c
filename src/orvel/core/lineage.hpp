#pragma once
// Supersession lineage: for one node, what replaced it (a few steps forward
// along superseded_by) and what it replaced (a few levels backward, breadth
// first, through its own supersedes link and the graph's predecessor
// look-up), and a one-line rendering of that view. Library operations for
// hosts and reader views; no engine verb calls them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::core {

class MemoryNode;
class MemoryGraph;

// One id met on the walk.
struct LineageHop {
  std::string node_id;     // as the link named it
  bool resolved = false;   // the graph holds the node
  std::string snippet;     // content on one line, at most 48 characters
  std::string created_at;  // "YYYY-MM-DD"; empty when unresolved
  std::string state;       // the node's state value ("historical"); empty when unresolved

  friend bool operator==(const LineageHop&, const LineageHop&) = default;
};

struct LineageView {
  std::vector<LineageHop> forward;   // newer versions, nearest first
  std::vector<LineageHop> backward;  // older versions, breadth first
  bool forward_truncated = false;
  bool backward_truncated = false;

  // Some hop of either direction is unresolved.
  bool has_unresolved() const;

  friend bool operator==(const LineageView&, const LineageView&) = default;
};

// What the walk needs of a graph. MemoryGraph is adapted by the overload
// below; tests use a map-backed fake.
class LineageSource {
 public:
  virtual ~LineageSource() = default;
  // The node, or null for an id the graph does not hold.
  virtual std::shared_ptr<MemoryNode> get_node(const std::string& node_id) = 0;
  // Whether get_supersession_predecessors is offered.
  virtual bool has_predecessor_lookup() const { return false; }
  // Ids of the nodes whose superseded_by names `node_id`.
  virtual std::vector<std::string> get_supersession_predecessors(const std::string&) { return {}; }
};

// The lineage of `node`, at most `max_depth` steps forward and levels
// backward. Nothing for a null node or graph, a max_depth below 1, or a node
// with neither successor nor predecessor. Failures of the look-ups propagate.
std::optional<LineageView> resolve_lineage(LineageSource* graph, const MemoryNode* node,
                                           int max_depth = 2);
// The same on the memory graph (its get_node and predecessor look-up).
std::optional<LineageView> resolve_lineage(MemoryGraph* graph, const MemoryNode* node,
                                           int max_depth = 2);

// "lineage: superseded by [abcdefgh] 2024-03-12 HISTORICAL (+more); supersedes
// [stuvwxyz] UNRESOLVED (node not in graph)", or compact "lin:>1<1!"; the
// empty text for a view without hops.
std::string format_lineage(const LineageView& view, bool compact = false);

}  // namespace orvel::core
