// connect, status and nodes.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_views.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"
#include "orvel/storage/backend.hpp"

namespace orvel::server {
namespace {

Json write_through_error(std::string message) {
  Json out = Json::object();
  out["error"] = std::move(message);
  out["error_type"] = "backend_error";
  return out;
}

}  // namespace

Json OrvelEngine::connect(const std::string& source_id, const std::string& target_id, const std::string& relation) {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  if (auto bad = detail::invalid_text({{"source_id", source_id}, {"target_id", target_id}, {"relation", relation}}))
    return *bad;
  try {
    std::unique_lock held(_lock);
    _refuse_once_closed();
    // A prefix that several memories share is refused, as the other writing
    // verbs refuse it: an edge between two arbitrary memories is never made.
    const auto [source, source_ambiguous] = _resolve_unique_node_id(source_id);
    if (source_ambiguous) return *source_ambiguous;
    if (!source) return _not_found(source_id);
    const auto [target, target_ambiguous] = _resolve_unique_node_id(target_id);
    if (target_ambiguous) return *target_ambiguous;
    if (!target) return _not_found(target_id);
    const auto type =
        core::try_enum_from_value<core::RelationshipType>(base::py_lower(relation)).value_or(core::RelationshipType::SEMANTIC);
    core::EdgeFields fields;
    fields.source_node = *source;
    fields.target_node = *target;
    fields.relationship = core::RelationshipMetadata(type);
    core::WeightFields weight;
    weight.current = 0.7;
    weight.initial = 0.7;
    fields.weight = core::WeightMetadata(weight);
    auto edge = std::make_shared<core::MemoryEdge>(std::move(fields));
    _graph->add_edge(edge);
    // Success only when stored: what the store did not take is taken back
    // out of memory as well, so the answer, the graph and a restart agree.
    std::optional<std::string> edge_failure;
    try {
      EdgePtr copy;
      {
        auto graph_held = _graph->lock();
        copy = std::make_shared<core::MemoryEdge>(*edge);
      }
      if (!_storage->save_edge(copy)) {
        edge_failure = "the store did not save the edge";
        detail::log()->warn("orvel connect: edge write-through failed (not saved)");
      }
    } catch (...) {
      detail::warn_current("orvel connect: edge write-through failed");
      edge_failure = detail::current_failure_text();
    }
    if (edge_failure) {
      _graph->remove_edge(edge->id);
      _graph->delta_erase(core::DeltaSet::deleted_edges, edge->id);
      return write_through_error("connect write-through failed for the edge: " + *edge_failure);
    }
    // The epistemic change goes through the graph, so its class indexes (and
    // with them the nodes filters and status counts) follow at once. A node
    // the store did not save gets its former record back, unless another
    // writer has changed that record since: its change is then kept. The
    // edge is stored by now: the answer reports it, and names the nodes
    // whose change did not take, so that nobody sends the connect again for
    // a second edge.
    std::vector<std::string> unsaved;
    const auto touch = [&](const std::string& id, bool contradiction, const char* message) {
      NodePtr node = _graph->get_node(id);
      if (!node) return;
      NodePtr copy;
      core::EpistemicMetadata before;
      core::EpistemicMetadata set;
      {
        auto graph_held = _graph->lock();
        before = node->epistemic;
        if (contradiction)
          node->epistemic.record_contradiction();
        else
          node->epistemic.add_evidence(*source);
        node->epistemic.classification = node->epistemic.auto_classify();
        set = node->epistemic;
        copy = node->clone();
      }
      // A change that would take the memory past the export's caps (the
      // source's id in its evidence) is not made: the edge stands without it,
      // and the answer names the memory as one whose change did not take.
      if (auto fault = _stored_export_fault(*copy)) {
        {
          auto graph_held = _graph->lock();
          if (node->epistemic == set) node->epistemic = before;
        }
        detail::log()->warn("orvel connect: memory {} is left as it was: {}", base::short_id(id), *fault);
        unsaved.push_back(id);
        return;
      }
      _graph->update_node(node);
      {
        auto graph_held = _graph->lock();
        copy = node->clone();
      }
      bool saved = false;
      try {
        saved = _storage->save_node(copy);
        if (!saved) detail::log()->warn("{} (not saved)", fmt::format(fmt::runtime(message), id));
      } catch (...) {
        detail::warn_current(fmt::format(fmt::runtime(message), id));
      }
      if (!saved) {
        detail::undo_unless_changed(
            *_graph, id, node, "connect", [&] { return node->epistemic == set; },
            [&] { node->epistemic = before; });
        unsaved.push_back(id);
      }
    };
    if (type == core::RelationshipType::CONTRADICTS) {
      touch(*source, true, "orvel connect: contradiction epistemic write-through failed for {}");
      touch(*target, true, "orvel connect: contradiction epistemic write-through failed for {}");
    } else if (type == core::RelationshipType::SUPPORTS) {
      touch(*target, false, "orvel connect: evidence epistemic write-through failed for {}");
    }
    held.unlock();
    Json out = Json::object();
    out["source_id"] = *source;
    out["target_id"] = *target;
    out["relation"] = std::string(core::value_text(type));
    if (!unsaved.empty()) {
      out["persisted"] = false;
      out["unsaved_node_ids"] = unsaved;
    }
    return out;
  } catch (...) {
    detail::warn_current("orvel connect failed");
    return detail::backend_error_current();
  }
}

Json OrvelEngine::status() {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  try {
    const auto meta = _storage->get_metadata();
    Json out = Json::object();
    out["node_count"] = static_cast<std::int64_t>(_graph->node_count());
    out["edge_count"] = static_cast<std::int64_t>(_graph->edge_count());
    out["contradiction_count"] =
        static_cast<std::int64_t>(_graph->edge_ids_by_type(core::RelationshipType::CONTRADICTS).size());
    out["storage_backend"] = meta.backend_type.empty() ? std::string("sqlite") : meta.backend_type;
    const std::string path = meta.path.value_or(_db_path);
    out["storage_path"] = path.empty() ? Json(nullptr) : Json(path);
    const std::string model = _provider->model_name();
    out["embedding_model"] = model.empty() ? std::string("unknown") : model;
    out["embedding_dimension"] = static_cast<std::int64_t>(_provider->dimension());
    out["embedded_count"] = static_cast<std::int64_t>(_service->embedding_matrix().count());
    out["facts"] =
        static_cast<std::int64_t>(_graph->ids_by_classification(core::EpistemicClassification::FACT).size());
    out["assumptions"] =
        static_cast<std::int64_t>(_graph->ids_by_classification(core::EpistemicClassification::ASSUMPTION).size());
    out["speculations"] =
        static_cast<std::int64_t>(_graph->ids_by_classification(core::EpistemicClassification::SPECULATION).size());
    out["rerank"] = _rerank_state();
    out["retrieval_path"] = _service->retrieval_path().value_or("none");
    out[std::string(REMEMBER_CONTEXT_LINES_KEY)] = true;
    out[std::string(SWITCH_ANSWERS_KEY)] = SWITCH_ANSWERS_LEVEL;
    return out;
  } catch (...) {
    detail::warn_current("orvel status failed");
    return detail::backend_error_current();
  }
}

Json OrvelEngine::nodes(const std::string& filter_type, std::int64_t limit) {
  return nodes(filter_type, Json(limit));
}

Json OrvelEngine::nodes(const std::string& filter_type, const Json& limit) {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  if (auto bad = detail::invalid_text({{"filter_type", filter_type}})) return *bad;
  if (auto bad = detail::invalid_text(limit, "limit")) return *bad;
  try {
    std::string filter(base::py_strip(base::py_lower(filter_type.empty() ? std::string("all") : filter_type)));
    // The nodes as stored: only the listed ones are opened or read, for
    // their previews.
    std::vector<NodePtr> selection;
    const auto stored_of_class = [&](core::EpistemicClassification classification) {
      auto held = _graph->lock();
      for (const std::string& id : _graph->ids_by_classification(classification))
        if (NodePtr node = _graph->get_raw_node(id)) selection.push_back(std::move(node));
    };
    if (filter == "facts")
      stored_of_class(core::EpistemicClassification::FACT);
    else if (filter == "assumptions")
      stored_of_class(core::EpistemicClassification::ASSUMPTION);
    else if (filter == "speculations")
      stored_of_class(core::EpistemicClassification::SPECULATION);
    else {
      filter = "all";
      selection = _graph->all_raw_nodes();
    }
    const auto total = static_cast<std::int64_t>(selection.size());
    selection.resize(slice_end(selection.size(), json_to_int(limit)));
    // The listed stubs' stored records give their previews and confidences;
    // each is read off the graph's lock and dropped once listed.
    Json entries = Json::array();
    core::StoredNodeScan scan;
    scan.read_every_stub = true;
    core::scan_stored_nodes(*_graph, selection, scan, [&](core::ScannedNode& node) {
      Json e = Json::object();
      e["node_id"] = node.id;
      e["classification"] = std::string(core::value_text(node.classification));
      e["confidence"] = node.confidence;
      e["content_preview"] = base::cp_preview(node.text.value_or(std::string(core::ENCRYPTED_CONTENT_SENTINEL)), 60);
      entries.push_back(std::move(e));
      return true;
    });
    Json out = Json::object();
    out["filter_type"] = filter;
    out["total"] = total;
    out["nodes"] = std::move(entries);
    return out;
  } catch (...) {
    detail::warn_current("orvel nodes failed");
    return detail::backend_error_current();
  }
}

}  // namespace orvel::server
