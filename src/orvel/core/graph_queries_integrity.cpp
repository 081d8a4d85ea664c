// MemoryGraph: epistemic integrity -- fact-fact contradictions, integrity
// reports, resolving and demoting contradictions, verification due dates.
#include <nlohmann/json.hpp>

#include "orvel/base/text.hpp"
#include "orvel/core/graph_impl.hpp"

namespace orvel::core {

using namespace graph_detail;

// Starts from the CONTRADICTS edges and not from the facts, so its cost follows the number of such
// edges. An edge with an endpoint that cannot be read is skipped, and a pair counts only while
// both ends are FACT. The lock is taken again by callers that already hold it, so it has to be
// re-entrant.
std::vector<ContradictionTriple> MemoryGraph::find_fact_contradictions() {
  Lock held = lock();
  std::vector<ContradictionTriple> out;
  for (const EdgePtr& edge : get_contradiction_edges()) {
    NodePtr a = get_node(edge->source_node);
    NodePtr b = get_node(edge->target_node);
    if (!a || !b) continue;
    if (a->epistemic.classification == EpistemicClassification::FACT &&
        b->epistemic.classification == EpistemicClassification::FACT)
      out.push_back(ContradictionTriple{std::move(a), std::move(b), edge});
  }
  return out;
}

// Two separate checks feed one list: open FACT-FACT edges, then facts whose own counter is above
// zero. One node can be reported by both.
base::Json MemoryGraph::validate_epistemic_integrity() {
  Lock held = lock();
  base::Json violations = base::Json::array();
  for (const ContradictionTriple& t : find_fact_contradictions()) {
    base::Json v = base::Json::object();
    v["type"] = "fact_contradiction";
    v["message"] = "Two FACTs contradict each other";
    v["node_a_id"] = t.node_a->id;
    v["node_b_id"] = t.node_b->id;
    v["edge_id"] = t.edge->id;
    violations.push_back(std::move(v));
  }
  const std::vector<std::uint32_t> facts =
      impl_->by_class[class_index(EpistemicClassification::FACT)].members();
  for (std::uint32_t s : facts) {
    const NodePtr& node = stored(s);
    if (!node || node->epistemic.contradiction_count <= 0) continue;
    base::Json v = base::Json::object();
    v["type"] = "fact_with_contradictions";
    v["message"] = "FACT has unresolved contradiction history";
    v["node_id"] = node->id;
    v["contradiction_count"] = node->epistemic.contradiction_count;
    violations.push_back(std::move(v));
  }
  base::Json report = base::Json::object();
  // Has to be set before the list is moved into the report on the next statement, because a
  // moved-from list would no longer tell whether anything was found.
  report["valid"] = violations.empty();
  report["violations"] = std::move(violations);
  return report;
}

// Returns false without writing anything when the edge is unknown, is not a CONTRADICTS edge, or
// does not touch winner_id. With demote_loser false, the loser is not superseded and gets no new
// contradiction record; only the winner's counter and the edge change.
bool MemoryGraph::resolve_contradiction(const std::string& edge_id, const std::string& winner_id,
                                        bool demote_loser) {
  Lock held = lock();
  EdgePtr edge = get_edge(edge_id);
  if (!edge || edge->relationship.type != RelationshipType::CONTRADICTS) return false;
  std::string loser_id;
  // The winner may sit at either end: for an edge A -> B, winner B makes A the loser.
  if (edge->source_node == winner_id)
    loser_id = edge->target_node;
  else if (edge->target_node == winner_id)
    loser_id = edge->source_node;
  else
    return false;
  NodePtr winner = get_node(winner_id);
  NodePtr loser = get_node(loser_id);
  if (!winner || !loser) return false;

  if (demote_loser) {
    // A refused retirement must not be reported as a resolution: nothing has
    // been written yet, so the contradiction simply stays open.
    if (!supersede(loser_id, winner_id)) {
      graph_logger()->warn(
          "resolve_contradiction: supersede refused {} -> {}; contradiction {} left unresolved",
          base::short_id(loser_id), base::short_id(winner_id), base::short_id(edge_id));
      return false;
    }
    // supersede may have replaced the objects (paging, opened copies): work
    // on what the graph holds now, so its retirement is kept.
    winner = get_node(winner_id);
    loser = get_node(loser_id);
    if (!winner || !loser) return false;
    loser->epistemic.record_contradiction(clock_);
  }
  // A positive counter would keep the winner in the fact_with_contradictions part of
  // validate_epistemic_integrity. The loser's counter is not reset.
  if (winner->epistemic.contradiction_count > 0) winner->epistemic.contradiction_count = 0;
  update_node(winner);
  update_node(loser);
  remove_edge(edge_id);
  emit(graph_event::CONTRADICTION_RESOLVED, [&] {
    base::Json data = base::Json::object();
    data["edge_id"] = edge_id;
    data["winner_id"] = winner_id;
    data["loser_id"] = loser_id;
    data["demoted"] = demote_loser;
    return data;
  });
  return true;
}

// Picks no winner: both ends of each pair become contested assumptions, and the edges stay. Since
// a pair is found only while both ends are FACT, demoted pairs do not match on a later run.
std::vector<std::string> MemoryGraph::demote_contradicted_facts() {
  Lock held = lock();
  const std::vector<ContradictionTriple> triples = find_fact_contradictions();
  std::vector<std::string> demoted;
  std::unordered_set<std::string> seen;
  auto demote = [&](MemoryNode& node) {
    node.epistemic.classification = EpistemicClassification::ASSUMPTION;
    node.epistemic.record_contradiction(clock_);
    node.state = NodeState::CONTESTED;
  };
  for (const ContradictionTriple& t : triples) {
    // Read again: an earlier triple may have written one of these nodes, and
    // under in-memory sealing reads are copies.
    NodePtr a = get_node(t.node_a->id);
    NodePtr b = get_node(t.node_b->id);
    if (!a || !b) continue;
    demote(*a);
    demote(*b);
    update_node(a);
    update_node(b);
    // With pairs A-B and A-C, A is demoted and recorded twice but listed once, giving A, B, C.
    for (const NodePtr& n : {a, b})
      if (seen.insert(n->id).second) demoted.push_back(n->id);
  }
  return demoted;
}

// A node that was never verified is due whatever its class, so include_facts = false hides only
// facts that do have a verification time.
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_needing_verification(
    double max_age_hours, bool include_facts) const {
  Lock held = lock();
  // For max_age_hours = 24 the cutoff lies 86400 seconds back. The comparison below is strict, so
  // a node verified exactly at the cutoff is not yet due.
  const base::Timestamp cutoff = clock_.now().plus_seconds(-max_age_hours * 3600.0);
  std::vector<NodePtr> out;
  for (std::uint32_t s : std::vector<std::uint32_t>(impl_->retrievable.members())) {
    const NodePtr& node = stored(s);
    if (!node) continue;
    const auto& verified = node->epistemic.last_verified;
    if (!verified) {
      out.push_back(read_out(s));
      continue;
    }
    if (node->epistemic.classification != EpistemicClassification::FACT || include_facts)
      if (verified->us < cutoff.us) out.push_back(read_out(s));
  }
  return out;
}

}  // namespace orvel::core
