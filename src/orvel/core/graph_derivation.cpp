// MemoryGraph: derivation records.
#include <algorithm>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph_impl.hpp"

namespace orvel::core {

using namespace graph_detail;

// Writes provenance onto a derived node, then adds a DERIVES_FROM edge from it to each source that
// is in the graph and not yet joined to it. The provenance is written even when the node is not in
// the graph, in which case no edges follow. Only edges added by this call are returned, and a null
// node gives an empty list.
std::vector<MemoryGraph::EdgePtr> MemoryGraph::record_derivation(
    const NodePtr& derived_node, const std::vector<std::string>& source_ids,
    DerivationMethod method, OriginType origin_type) {
  std::vector<EdgePtr> added;
  if (!derived_node) return added;
  Lock held = lock();
  const std::string derived_id = derived_node->id;
  std::vector<std::string> sources;
  sources.reserve(source_ids.size());
  bool self_cited = false;
  for (const auto& id : source_ids) {
    if (id == derived_id)
      self_cited = true;
    else
      sources.push_back(id);
  }
  if (self_cited)
    graph_logger()->warn(
        "record_derivation: dropping self-citation for {} -- a node cannot be derived from itself",
        base::short_id(derived_id));
  derived_node->set_derived_provenance(sources, method, clock_);
  if (origin_type != OriginType::SYSTEM_DERIVED)
    derived_node->provenance.mut().origin_type = origin_type;
  // The provenance belongs in the node's stored record: mark it for saving.
  const std::uint32_t ds = node_slot(derived_id);
  if (ds != kNone) {
    // Under in-memory sealing the map holds a sealed copy: store the
    // changed node back so the copy carries the provenance.
    if (_encryption_manager) store_node(ds, derived_node);
    // The whole record has to be saved now, so the flag that allows saving accessibility alone is
    // cleared.
    note_node_write(ds);
    delta(DeltaSet::dirty_nodes).insert(slot_id(ds));
    delta(DeltaSet::blob_changed_nodes).insert(slot_id(ds));
  }
  for (const auto& source : sources) {
    if (ds == kNone || node_slot(source) == kNone) continue;
    // An edge of any type, in either direction, is enough to skip the source. It also covers
    // repeats: with sources "a", "a" the second finds the edge added for the first.
    if (get_edge_between(derived_id, source)) continue;
    EdgeFields fields;
    fields.source_node = derived_id;
    fields.target_node = source;
    fields.relationship =
        RelationshipMetadata(RelationshipType::DERIVES_FROM, std::string(value_text(method)), false);
    auto edge = std::make_shared<MemoryEdge>(std::move(fields), clock_);
    try {
      // The lock is already held, so the locked form is called directly. A refused edge is logged
      // and the loop goes on; edges added before it stay.
      add_edge_locked(edge, /*emit_created=*/true);
    } catch (const base::ValueError& e) {
      graph_logger()->debug("record_derivation: no edge {} -> {}: {}", base::short_id(derived_id),
                            base::short_id(source), e.what());
      continue;
    } catch (const base::KeyError& e) {
      graph_logger()->debug("record_derivation: no edge {} -> {}: {}", base::short_id(derived_id),
                            base::short_id(source), e.what());
      continue;
    }
    // Reached only after the graph has taken its own copy of the pointer, so moving this one into
    // the result is fine.
    added.push_back(std::move(edge));
  }
  return added;
}

}  // namespace orvel::core
