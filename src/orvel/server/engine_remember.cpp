// remember: one text becomes one active, classified, embedded and stored
// memory, or corroborates the memory that already holds it.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/epistemic_classifier.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"
#include "orvel/storage/backend.hpp"

namespace orvel::server {
namespace {

Json empty_content() {
  Json out = Json::object();
  out["error"] = "content is empty";
  out["error_type"] = "backend_error";
  return out;
}

// Read under the graph lock: the node is live and other threads may touch it.
// `created`: whether this remember made the memory (false when it answers
// with one the store held).
Json remember_result(core::MemoryGraph& graph, const core::MemoryNode& node, std::int64_t connections, bool created) {
  auto held = graph.lock();
  Json out = Json::object();
  out["node_id"] = node.id;
  out["classification"] = std::string(core::value_text(node.epistemic.classification));
  out["confidence"] = node.epistemic.confidence;
  out["memory_kind"] = std::string(core::value_text(node.memory_kind));
  out["connections_created"] = connections;
  out["origin"] = std::string(core::value_text(node.provenance->origin_type));
  out["trust_score"] = node.get_trust_score();
  out["validation_flags"] = node.validation->flags;
  out["enrichment_pending"] = false;
  // The context line kept with the memory that now holds the content: what
  // came with the remember that made it ("" when none did).
  out["context"] = node.provenance->origin_id.value_or(std::string());
  out["created"] = created;
  out["state"] = std::string(core::value_text(node.state));
  out["superseded_by"] = node.superseded_by.value_or(std::string());
  return out;
}

// Files identities that a memory's record held as its rows beside it, those
// the store keeps for it already left out: a move whose record write failed
// (the record keeps its list then) is made again by the next rewrite.
void file_switch_identities_beside(storage::StorageBackend& store, const std::string& node_id,
                                   const std::vector<std::string>& identities) {
  std::unordered_set<std::string> kept;
  if (const auto rows = store.load_switch_identities({node_id}); !rows.empty())
    for (const auto& identity : rows.begin()->second) kept.insert(identity);
  std::vector<std::string> missing;
  for (const auto& identity : identities)
    if (kept.insert(identity).second) missing.push_back(identity);
  store.add_switch_identities(node_id, missing);
}

}  // namespace

// Takes a new node back out of graph, matrix and index after its write failed,
// so no unstored node blocks the same content later.
void OrvelEngine::withdraw_vector(const std::string& node_id) {
  try {
    _service->notify_node_removed(node_id);
  } catch (...) {
    detail::debug_current("orvel: vector withdrawal failed");
  }
}

NodePtr OrvelEngine::_remembered_node(const RememberRequest& request, const ValidTimes& times) {
  NodePtr node = core::share_node_fields_set(core::get_node_class()->create(request.content));
  node->state = core::NodeState::ACTIVE;
  node->provenance.mut().origin_type = core::origin_type_for(std::optional<std::string_view>(request.origin));
  // Where the memory came from, as its writer described it (an import's
  // "imported_from=… source_id=…"), so a later write can tell its own.
  if (!request.context.empty()) node->provenance.mut().origin_id = request.context;
  core::apply_classified_write(*node,
                               core::classify_write(request.content, request.classification, request.confidence));
  for (const auto& [field, t] : times) {
    if (field == "observed_at") node->temporal.observed_at = t;
    else if (field == "valid_from") node->temporal.valid_from = t;
    else node->temporal.valid_to = t;
  }
  return node;
}

Json OrvelEngine::remember(const std::string& content) {
  RememberRequest request;
  request.content = content;
  return remember(request);
}

Json OrvelEngine::remember(const RememberRequest& request) {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  const auto* confidence_text = std::get_if<std::string>(&request.confidence);
  if (auto bad = detail::invalid_text({{"content", request.content},
                                       {"context", request.context},
                                       {"origin", request.origin},
                                       {"classification", request.classification},
                                       {"confidence", confidence_text ? *confidence_text : std::string_view()},
                                       {"observed_at", request.observed_at},
                                       {"valid_from", request.valid_from},
                                       {"valid_to", request.valid_to}}))
    return *bad;
  if (base::py_strip(request.content).empty()) return empty_content();
  auto [valid_times, date_error] =
      _parse_valid_time(Json(request.observed_at), Json(request.valid_from), Json(request.valid_to));
  if (date_error) return *date_error;

  try {
    std::unique_lock held(_lock);
    _refuse_once_closed();
    // A switch's line: the memory written from that very record with this
    // text answers, in whatever state, and is left as it is (the same record
    // read again is no second source); a record whose memory was forgotten
    // here is not written again. The duplicate check comes after.
    const auto switch_line = read_switch_line(request.context);
    if (switch_line) {
      if (auto answer = _answer_switch_record(*switch_line, request.content)) return std::move(*answer);
    }
    NodePtr node = _remembered_node(request, valid_times);

    if (!_graph->add_node(node)) {
      // Duplicate: corroborate the memory that holds the content.
      const auto fingerprint = core::MemoryGraph::_content_fingerprint(base::py_strip(request.content));
      const auto holder = _graph->fingerprint_holder(fingerprint);
      NodePtr existing = holder ? _graph->get_node(*holder) : nullptr;
      if (!existing) {
        Json out = Json::object();
        out["error"] = "duplicate content";
        out["error_type"] = "backend_error";
        return out;
      }
      // A switch's record that lands on a memory it did not write (the
      // user's, or one written from another record) corroborates it once:
      // the memory keeps the record's identity, and the look-up answers the
      // record with it from then on, as a memory already there. A record
      // that wrote or corroborated it before, which the look-up did not
      // answer (the memory's text could not be read when the look-up was
      // filled), only has its identity kept, if new.
      std::optional<std::string> noted;
      std::string landing_line;
      if (switch_line) {
        {
          auto graph_held = _graph->lock();
          landing_line = existing->provenance->origin_id.value_or(std::string());
        }
        if (_keeps_switch_record(existing->id, *switch_line)) {
          _keep_switch_identity(existing->id, *switch_line);
          _note_switch_landing(*switch_line, request.content, existing->id, landing_line);
          return remember_result(*_graph, *existing, 0, false);
        }
        noted = switch_line->identity();
      }
      // The store keeps the identity beside the memory's record, or in it.
      const bool noted_beside = noted && _storage->keeps_switch_identities();
      // A memory stored without a vector (as an import brings it in) takes
      // one now, computed before anything changes: recall finds it from here on.
      std::optional<std::vector<float>> vector;
      std::optional<std::string> unembedded;
      {
        auto graph_held = _graph->lock();
        if (!existing->content_embedding && detail::is_embeddable(*existing) &&
            !_service->embedding_matrix().has(existing->id))
          unembedded = existing->content;
      }
      if (unembedded) vector = _service->embed_text(*unembedded);
      _refuse_once_closed();  // the embedding above may have been the time of a close()
      NodePtr copy;
      core::EpistemicMetadata before;
      std::optional<core::DefaultShared<core::ProvenanceChain>> provenance_before;
      std::vector<std::string> moved_beside;
      {
        auto graph_held = _graph->lock();
        before = existing->epistemic;
        core::record_corroboration(*existing);
        if (vector) existing->content_embedding = vector;
        if (noted && !noted_beside) {
          provenance_before = existing->provenance;
          existing->provenance.mut().switch_records.push_back(*noted);
        }
        // A store that keeps identities beside the records: a record that
        // still holds a list of them (as an earlier version kept them) is
        // rewritten without it, its list moved into rows.
        if (_storage->keeps_switch_identities() && !existing->provenance->switch_records.empty()) {
          provenance_before = existing->provenance;
          moved_beside.swap(existing->provenance.mut().switch_records);
        }
        // Corroboration may change the class: file the node anew so the
        // class listings and counts follow at once.
        _graph->update_node(existing);
        copy = existing->clone();
      }
      // Nothing is added that would take the memory past the export's caps
      // (a vector it lacked, a switch record's identity, the counts): it
      // stays as it was, and answers as it is.
      if (auto fault = _stored_export_fault(*copy)) {
        {
          auto graph_held = _graph->lock();
          existing->epistemic = before;
          if (vector) existing->content_embedding.reset();
          if (provenance_before) existing->provenance = *provenance_before;
        }
        _graph->update_node(existing);
        detail::log()->warn("orvel remember: memory {} is left as it was, not corroborated: {}",
                            base::short_id(existing->id), *fault);
        return remember_result(*_graph, *existing, 0, false);
      }
      std::optional<std::string> failure;
      try {
        // One small write, whatever the number of records before it. Kept
        // first: should the node's write fail after it, the record stays
        // answered by the memory, uncounted, rather than counted twice.
        if (!moved_beside.empty()) file_switch_identities_beside(*_storage, existing->id, moved_beside);
        if (noted_beside) _keep_switch_identity(existing->id, *switch_line);
        if (!_storage->save_node(copy)) {
          failure = "the store did not save the node";
          detail::log()->warn("orvel remember: corroboration write-through failed (node {} not saved)",
                              base::short_id(copy->id));
        }
      } catch (...) {
        detail::warn_current("orvel remember: corroboration write-through failed");
        failure = detail::current_failure_text();
      }
      if (failure) {
        // Not stored, so not counted: the node keeps its former record and
        // the same remember may be sent again.
        {
          auto graph_held = _graph->lock();
          existing->epistemic = before;
          if (vector) existing->content_embedding.reset();
          if (provenance_before) existing->provenance = *provenance_before;
        }
        _graph->update_node(existing);
        Json out = Json::object();
        out["error"] = "remember corroboration write-through failed for node " + existing->id + ": " + *failure;
        out["error_type"] = "backend_error";
        return out;
      }
      if (vector) {
        _service->embedding_matrix().add(existing->id, *vector);
        _service->ann_index().notify_added(existing->id, *vector);
      }
      if (noted) _note_switch_landing(*switch_line, request.content, existing->id, landing_line);
      return remember_result(*_graph, *existing, 0, false);
    }

    // New node: embed and store it; any failure takes it back out again.
    try {
      // The node is already visible to other threads, so the (slow) embedding
      // runs on a private copy and only its result is set on the live node,
      // under the graph lock.
      NodePtr copy;
      {
        auto graph_held = _graph->lock();
        copy = node->clone();
      }
      _service->embed_node(*copy);
      if (copy->content_embedding) {
        auto graph_held = _graph->lock();
        node->content_embedding = copy->content_embedding;
      }
      _refuse_once_closed();
      if (auto fault = _export_line_fault(*copy)) {
        _graph->remove_node(node->id);
        withdraw_vector(node->id);
        return _unexportable_answer(*fault);
      }
      if (!_storage->save_node(copy))
        throw base::Error("node persist failed: the store did not save node " +
                          std::string(base::short_id(node->id)));
    } catch (...) {
      _graph->remove_node(node->id);
      withdraw_vector(node->id);
      throw;
    }

    std::int64_t connections = 0;
    if (_extension) {
      if (!defer_formation(node->id)) {
        try {
          auto formed = _extension->on_ingest(*_graph, node);
          detail::warn_null_edges("orvel remember", "on_ingest", detail::drop_null_edges(formed.created));
          _refuse_once_closed();  // a close() from inside the hook: its edges are not written
          for (const auto& edge : formed.created) {
            try {
              _storage->save_edge(edge);
            } catch (...) {
              detail::warn_current("orvel remember: edge write-through failed");
            }
          }
          for (const auto& edge_id : formed.evicted_edge_ids) {
            try {
              _storage->delete_edge(edge_id);
            } catch (...) {
              detail::warn_current("orvel remember: edge eviction write-through failed");
            }
          }
          connections = static_cast<std::int64_t>(formed.created.size());
        } catch (...) {
          detail::warn_current("orvel remember: extension formation failed");
        }
      }
    }
    if (switch_line) _note_switch_memory(*switch_line, request.content, node->id, request.context);
    held.unlock();
    return remember_result(*_graph, *node, connections, true);
  } catch (...) {
    // A remember that the program's stop cut short (its embedding wait ended
    // on the signal) is no failure of the memory.
    detail::warn_current_unless_stopped("remember", "orvel remember failed");
    return detail::backend_error_current();
  }
}

}  // namespace orvel::server
