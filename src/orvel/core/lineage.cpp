/*
 * Walks the supersession links around one node and renders the result as text. resolve_lineage
 * follows superseded_by one node at a time, then searches predecessors level by level, and
 * make_hop records each id it meets even when the source does not hold the node. Both directions
 * share the depth limit and look one link past it to tell a cut-off walk from a finished one. The
 * MemoryGraph overload runs the same walk through GraphSource, and format_lineage works from the
 * finished view alone.
 */
#include "orvel/core/lineage.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "orvel/base/text.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::core {

namespace {

constexpr std::size_t SNIPPET_CHARS = 48;

std::string link_of(const std::optional<std::string>& link) { return link ? *link : std::string(); }

// Edits a copy, so the node keeps its line breaks; each newline becomes one space, and "a\nb"
// reads "a b" in the one-line rendering.
std::string snippet(const MemoryNode& node) {
  std::string text = node.content;
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::string_view trimmed = base::py_strip(text);
  return base::cp_shorten(trimmed, SNIPPET_CHARS);
}

std::string date_of(base::Timestamp t) {
  base::CivilTime c = base::to_civil(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

LineageHop make_hop(const std::string& id, const MemoryNode* node) {
  if (!node) return LineageHop{id, false, {}, {}, {}};
  return LineageHop{id, true, snippet(*node), date_of(node->temporal.created_at),
                    std::string(value_text(node->state))};
}

// Puts the node's own supersedes link first, then adds looked-up ids that are neither empty nor
// already listed. With supersedes "a" and a look-up of "b", "a", "" the result is "a", "b".
std::vector<std::string> predecessor_ids(LineageSource& graph, const MemoryNode& node) {
  std::vector<std::string> out;
  std::string own = link_of(node.supersedes);
  if (!own.empty()) out.push_back(own);
  if (graph.has_predecessor_lookup()) {
    for (auto& id : graph.get_supersession_predecessors(node.id))
      if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

// The memory graph seen through the walk's interface.
class GraphSource final : public LineageSource {
 public:
  explicit GraphSource(MemoryGraph& graph) : graph_(graph) {}
  std::shared_ptr<MemoryNode> get_node(const std::string& id) override { return graph_.get_node(id); }
  bool has_predecessor_lookup() const override { return true; }
  std::vector<std::string> get_supersession_predecessors(const std::string& id) override {
    return graph_.get_supersession_predecessors(id);
  }

 private:
  // Borrowed: the graph must outlive this adapter.
  MemoryGraph& graph_;
};

std::string short_of(const std::string& id) { return base::cp_cut(id, 8); }

std::string render_hop(const LineageHop& hop) {
  // Built by appending: "[" + std::string trips a false -Wstringop-overflow in g++ 12.
  std::string out = "[";
  out += short_of(hop.node_id);
  out += ']';
  if (!hop.resolved) return out + " UNRESOLVED (node not in graph)";
  if (!hop.created_at.empty()) out += " " + hop.created_at;
  if (!hop.state.empty()) {
    std::string upper = base::py_upper(hop.state);
    // An active state is left out of the text, so only a differing one such as HISTORICAL stands
    // out.
    if (upper != "ACTIVE") out += " " + upper;
  }
  if (!hop.snippet.empty()) out += " \"" + hop.snippet + "\"";
  return out;
}

std::string render_direction(const std::vector<LineageHop>& hops, bool truncated) {
  std::string out;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (i) out += " > ";
    out += render_hop(hops[i]);
  }
  if (truncated) out += " (+more)";
  return out;
}

}  // namespace

bool LineageView::has_unresolved() const {
  auto unresolved = [](const LineageHop& h) { return !h.resolved; };
  return std::any_of(forward.begin(), forward.end(), unresolved) ||
         std::any_of(backward.begin(), backward.end(), unresolved);
}

std::optional<LineageView> resolve_lineage(LineageSource* graph, const MemoryNode* node, int max_depth) {
  if (!node || max_depth < 1 || !graph) return std::nullopt;
  LineageView view;

  // Forward: along superseded_by, nearest first. No visited set: a cycle ends
  // by depth.
  const MemoryNode* current = node;
  std::shared_ptr<MemoryNode> hold;  // keeps `current` alive
  bool stopped_early = false;
  for (int step = 0; step < max_depth; ++step) {
    std::string next = link_of(current->superseded_by);
    if (next.empty()) {
      stopped_early = true;
      break;
    }
    auto found = graph->get_node(next);
    view.forward.push_back(make_hop(next, found.get()));
    if (!found) {
      stopped_early = true;
      break;
    }
    // Replacing hold may free the node that current still points to, so current must be reassigned
    // before anything reads it.
    hold = std::move(found);
    current = hold.get();
  }
  // With max_depth 2 and a chain A > B > C > D walked from A, forward holds B and C, and C's link
  // to D sets the flag. If C were the last version, its empty link would leave it false.
  view.forward_truncated = !stopped_early && !link_of(current->superseded_by).empty();

  // Backward: breadth first over predecessors, each id met once.
  std::unordered_set<std::string> seen{node->id};
  // The frontier uses raw pointers because the caller's node comes without shared ownership; this
  // vector owns the fetched nodes that the frontier points to.
  std::vector<std::shared_ptr<MemoryNode>> frontier_hold;
  std::vector<const MemoryNode*> frontier{node};
  bool backward_early = false;
  for (int level = 0; level < max_depth; ++level) {
    std::vector<std::shared_ptr<MemoryNode>> next_hold;
    std::vector<const MemoryNode*> next;
    for (const MemoryNode* member : frontier) {
      for (const auto& id : predecessor_ids(*graph, *member)) {
        // seen starts with the node itself, so a cycle back to it adds no hop, and an id reachable
        // by several paths stays at the first level that met it.
        if (!seen.insert(id).second) continue;
        auto found = graph->get_node(id);
        view.backward.push_back(make_hop(id, found.get()));
        if (found) {
          // The raw pointer is taken before found is moved from, since get() would return null
          // afterwards.
          next.push_back(found.get());
          next_hold.push_back(std::move(found));
        }
      }
    }
    // Also reached when a level yielded only unresolved ids: they are listed as hops but offer no
    // links to follow.
    if (next.empty()) {
      backward_early = true;
      break;
    }
    // The pointers are replaced first, so the frontier never refers to nodes released by the next
    // assignment.
    frontier = std::move(next);
    frontier_hold = std::move(next_hold);
  }
  // The depth ran out with nodes still to expand. Only an id not yet seen counts as more, so
  // predecessors that merely lead back into the walked nodes do not set the flag.
  if (!backward_early) {
    for (const MemoryNode* member : frontier) {
      auto ids = predecessor_ids(*graph, *member);
      if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !seen.count(id); })) {
        view.backward_truncated = true;
        break;
      }
    }
  }

  if (view.forward.empty() && view.backward.empty()) return std::nullopt;
  return view;
}

std::optional<LineageView> resolve_lineage(MemoryGraph* graph, const MemoryNode* node, int max_depth) {
  if (!graph) return std::nullopt;
  GraphSource source(*graph);
  return resolve_lineage(&source, node, max_depth);
}

std::string format_lineage(const LineageView& view, bool compact) {
  if (view.forward.empty() && view.backward.empty()) return {};
  // The compact form gives hop counts only and does not show truncation: two forward hops and one
  // unresolved backward hop give "lin:>2<1!".
  if (compact) {
    std::string out = "lin:>" + std::to_string(view.forward.size()) + "<" +
                      std::to_string(view.backward.size());
    if (view.has_unresolved()) out += "!";
    return out;
  }
  std::string out = "lineage: ";
  if (!view.forward.empty()) out += "superseded by " + render_direction(view.forward, view.forward_truncated);
  if (!view.backward.empty()) {
    if (!view.forward.empty()) out += "; ";
    out += "supersedes " + render_direction(view.backward, view.backward_truncated);
  }
  return out;
}

}  // namespace orvel::core
