// retract, forget and supersede: the verbs that change or erase memories
// that already exist.
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::server {
namespace {

// Writes a copy of the node taken under the graph lock; false when the
// graph no longer holds it. Store errors propagate.
bool save_copy(core::MemoryGraph& graph, storage::StorageBackend& store, const NodePtr& node) {
  NodePtr copy;
  {
    auto held = graph.lock();
    copy = node->clone();
  }
  return store.save_node(copy);
}

// Writes copies of the nodes of `ids` taken under the graph lock in one
// store transaction: all of them, or, should one not be saved, none. A store
// that offers no transaction (one that is not SQLite) takes them one by one,
// and should one fail, those it took before are written back as `before`
// holds them (the same order as `ids`). A node the graph no longer holds is
// passed over. Throws naming the failure.
void save_copies_together(core::MemoryGraph& graph, storage::StorageBackend& store,
                          const std::vector<std::string>& ids, const std::vector<NodePtr>& before) {
  std::vector<std::pair<NodePtr, NodePtr>> writes;  // (copy, as it was before)
  for (std::size_t k = 0; k < ids.size(); ++k) {
    NodePtr node = graph.get_node(ids[k]);
    if (!node) continue;
    auto held = graph.lock();
    writes.emplace_back(node->clone(), before[k]);
  }
  std::size_t saved = 0;
  const auto save_each = [&] {
    for (const auto& [copy, was] : writes) {
      if (!store.save_node(copy))
        throw base::Error("the store did not save node " + std::string(base::short_id(copy->id)));
      ++saved;
    }
  };
  if (auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(&store)) {
    sqlite->_transaction([&](storage::sqlite::Connection&) { save_each(); });
    return;
  }
  try {
    save_each();
  } catch (...) {
    for (std::size_t k = 0; k < saved; ++k) {
      const auto& [copy, was] = writes[k];
      bool restored = false;
      try {
        restored = was && store.save_node(was);
      } catch (...) {
        detail::debug_current("writing a node back failed");
      }
      if (!restored)
        detail::log()->warn("the store keeps node {} as the failed write left it", base::short_id(copy->id));
    }
    throw;
  }
}

// Pages in the nodes linked by supersession to the memories of `deletable`
// that the erasure rewrites (predecessors linked to the next revision kept
// or made current again, successors' back-links cut or moved), so that a
// page-in that fails ends the call before anything is deleted.
void page_in_erasure_links(core::MemoryGraph& graph, const std::vector<std::string>& deletable,
                           const std::vector<std::string>& targets) {
  const std::unordered_set<std::string> erasing(targets.begin(), targets.end());
  std::vector<std::string> linked;
  for (const auto& id : deletable) {
    for (auto& pred : graph.get_supersession_predecessors(id)) linked.push_back(std::move(pred));
    for (auto& succ : graph.get_supersession_successors(id)) linked.push_back(std::move(succ));
    auto graph_held = graph.lock();
    if (NodePtr node = graph.get_raw_node(id); node && node->superseded_by) linked.push_back(*node->superseded_by);
  }
  for (const auto& id : linked)
    if (!erasing.count(id)) graph._ensure_materialized(id);
}

// Stores the nodes the erasure repaired (predecessors relinked or made
// current again, links to an erased node cut) in their new state.
void save_erasure_repairs(core::MemoryGraph& graph, storage::StorageBackend& store,
                          const core::ErasureResult& erasure) {
  std::vector<std::string> repaired;
  {
    const std::unordered_set<std::string> gone(erasure.erased_node_ids.begin(), erasure.erased_node_ids.end());
    std::unordered_set<std::string> seen;
    for (const auto* ids : {&erasure.restored_node_ids, &erasure.relinked_node_ids})
      for (const auto& id : *ids)
        if (!gone.count(id) && seen.insert(id).second) repaired.push_back(id);
  }
  for (const auto& id : repaired) {
    try {
      if (auto node = graph.get_node(id)) {
        if (!save_copy(graph, store, node))
          detail::log()->warn("orvel forget: repaired node {} was not saved", base::short_id(id));
      }
    } catch (...) {
      detail::warn_current(fmt::format("orvel forget: repaired node write-through failed for {}", base::short_id(id)));
    }
  }
}

// The text of a refused supersession: the links' own reason, else the
// other refusals of the graph.
std::string refusal_text(const core::SupersessionRefusal& refusal, const std::string& pred, const std::string& succ) {
  using Kind = core::SupersessionRefusal::Kind;
  if (refusal.kind == Kind::loop)
    return "supersede refused: retiring " + pred + " behind " + succ + " would close a loop of supersessions (" +
           refusal.loop_text() + ")";
  if (refusal.kind == Kind::already_superseded) {
    // Naming the end of the chain, which the caller can supersede instead.
    const std::string& end = refusal.chain_end;
    return std::string(ALREADY_SUPERSEDED_REFUSAL) + pred + " is already superseded by " + refusal.superseded_by +
           (end == refusal.superseded_by ? ", the current end of its chain"
                                         : "; the current end of its chain is " + end) +
           ": supersede " + end + " instead";
  }
  return "supersede refused: the predecessor is absent, the ids are identical, or the successor's declared "
         "derivation does not carry the predecessor's content (i-0116)";
}

}  // namespace

std::vector<std::string> switch_records_of(const core::MemoryNode& node) {
  std::vector<std::string> out;
  if (node.provenance->origin_id)
    if (auto identity = switch_identity_of(*node.provenance->origin_id)) out.push_back(std::move(*identity));
  out.insert(out.end(), node.provenance->switch_records.begin(), node.provenance->switch_records.end());
  return out;
}

bool is_already_superseded_refusal(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto type = answer.find("error_type");
  const auto text = answer.find("error");
  return type != answer.end() && type->is_string() && type->get_ref<const std::string&>() == "refused" &&
         text != answer.end() && text->is_string() &&
         text->get_ref<const std::string&>().starts_with(ALREADY_SUPERSEDED_REFUSAL);
}

Json OrvelEngine::retract(const std::string& node_id, const std::string& reason) {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  if (auto bad = detail::invalid_text({{"node_id", node_id}, {"reason", reason}})) return *bad;
  try {
    std::unique_lock held(_lock);
    _refuse_once_closed();
    auto [resolved, ambiguous] = _resolve_unique_node_id(node_id);
    if (ambiguous) return *ambiguous;
    if (!resolved) return _not_found(node_id);
    NodePtr node = _graph->get_node(*resolved);
    if (!node) return _not_found(node_id);
    std::string previous_state;
    std::string content_preview;
    core::NodeState before = core::NodeState::ACTIVE;
    {
      auto graph_held = _graph->lock();
      before = node->state;
      previous_state = std::string(core::value_text(node->state));
      content_preview = base::cp_preview(node->content, 50);
      node->retract();
    }
    _graph->update_node(node);
    std::string failure;
    try {
      if (!save_copy(*_graph, *_storage, node)) {
        failure = "the store did not save the node";
        detail::log()->warn("orvel retract write-through failed (node {})", base::short_id(*resolved));
      }
    } catch (...) {
      detail::warn_current(fmt::format("orvel retract write-through failed (node {})", base::short_id(*resolved)));
      failure = detail::current_failure_text();
    }
    if (!failure.empty()) {
      // The store keeps the former state: memory takes it back too, so the
      // answer, recall and a restart agree and the retract can be sent again.
      detail::undo_unless_changed(
          *_graph, *resolved, node, "retract", [&] { return node->state == core::NodeState::RETRACTED; },
          [&] { node->state = before; });
      Json err = Json::object();
      err["error"] = "retract write-through failed for node " + *resolved + ": " + failure;
      err["error_type"] = "backend_error";
      return err;
    }
    held.unlock();
    Json out = Json::object();
    out["node_id"] = *resolved;
    out["content_preview"] = content_preview;
    out["previous_state"] = previous_state;
    return out;
  } catch (...) {
    detail::warn_current("orvel retract failed");
    return detail::backend_error_current();
  }
}

// Forget deletes in the store first, each memory with its tombstone, and
// erases from the graph and the vectors only what the store no longer holds,
// so an answer of success is final and a failure (of the deletion or of the
// tombstone) leaves the memory in place to be forgotten again. The space
// reclaim comes after the tombstones.
// A cascade's nodes are deleted deepest first: should the store fail part
// way, every node it still holds is still reachable from the root, and a
// retry of the same forget finishes the work.
Json OrvelEngine::forget(const std::string& node_id, const std::string& reason, bool cascade, bool reclaim) {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  if (auto bad = detail::invalid_text({{"node_id", node_id}, {"reason", reason}})) return *bad;
  bool deleting = false;  // from the first deletion on
  try {
    std::unique_lock held(_lock);
    _refuse_once_closed();
    auto [resolved, ambiguous] = _resolve_unique_node_id(node_id);
    if (ambiguous) return *ambiguous;
    if (!resolved) return _not_found(node_id);
    if (!_graph->get_node(*resolved)) return _not_found(node_id);

    // The targets, judged on full records as the graph's erasure judges them:
    // nodes held back as evidence stay everywhere.
    const std::vector<std::string> targets =
        cascade ? _graph->collect_cascade_targets(*resolved) : std::vector<std::string>{*resolved};
    std::vector<std::string> deletable;
    // The records of other memory systems each target was written from, read
    // now while the store still holds them: their tombstones keep them, so
    // that a switch run again does not bring the memories back.
    storage::SwitchRecordsById switch_records;
    for (const auto& id : targets) {
      NodePtr node = _graph->get_node(id);
      if (!node) continue;
      auto graph_held = _graph->lock();
      if (core::MemoryGraph::_is_crime_evidence(*node)) continue;
      deletable.push_back(id);
      if (auto records = switch_records_of(*node); !records.empty()) switch_records.emplace(id, std::move(records));
    }

    // The erasure rewrites the nodes linked to a target by supersession:
    // their stubs are paged in now, so a page-in that fails ends the call
    // with the store untouched.
    page_in_erasure_links(*_graph, deletable, targets);

    // The identities kept beside the records, which the tombstones take
    // with the memories' own: per record, the tombstone keeps what a switch
    // run again leaves out, in their place, and the run's look-up learns it.
    std::unordered_map<std::string, std::vector<std::string>> kept_identities =
        _storage->load_switch_identities(deletable);
    _settle_forgotten_switch_records(deletable, switch_records, kept_identities);

    // Each node leaves the store with its tombstone: the store never holds
    // neither, and a tombstone that cannot be written keeps its node.
    const std::string forgotten_at = storage::iso_utc(_storage->clock().now());
    // What came before only read the store; from here on it writes. A close()
    // that came meanwhile refuses the forget whole, or, within a cascade,
    // ends it before the next memory.
    _refuse_once_closed();
    // The reclaim that follows copies the log into the store file once.
    struct LogLeftToReclaim {
      storage::SQLiteBackend* store = nullptr;
      void end() noexcept {
        if (store) std::exchange(store, nullptr)->end_log_left_to_reclaim();
      }
      ~LogLeftToReclaim() { end(); }
    } log_left;
    if (reclaim) log_left.store = dynamic_cast<storage::SQLiteBackend*>(_storage.get());
    if (log_left.store) log_left.store->leave_log_to_reclaim();
    deleting = true;
    std::unordered_set<std::string> deleted;
    std::vector<std::string> tombstoned_records;
    std::int64_t storage_deletions = 0;
    std::optional<std::string> failed_id;
    std::string failure;
    bool failed_tombstone_stays = false;  // the failed node's forget is finished at the next start
    for (auto it = deletable.rbegin(); it != deletable.rend(); ++it) {
      try {
        if (it != deletable.rbegin()) _refuse_once_closed();
        storage::TombstoneEntry tombstone{*it, forgotten_at};
        if (const auto records = switch_records.find(*it); records != switch_records.end())
          tombstone.switch_records = std::move(records->second);
        tombstone.replaces_identities = kept_identities.contains(*it);
        const storage::ForgetOutcome outcome = _storage->forget_node(tombstone);
        // Not deleted: the store held no row for it, so nothing stays behind.
        if (outcome.deleted) ++storage_deletions;
        deleted.insert(*it);
        // The look-up, once read, learns what the tombstone keeps.
        if (outcome.tombstoned && _switch_records)
          tombstoned_records.insert(tombstoned_records.end(), tombstone.switch_records.begin(),
                                    tombstone.switch_records.end());
      } catch (...) {
        detail::warn_current(fmt::format("orvel forget: storage delete failed for {}", base::short_id(*it)));
        failed_id = *it;
        failure = detail::current_failure_text();
        try {
          throw;
        } catch (const storage::ForgetCutShort&) {
          failed_tombstone_stays = true;
        } catch (...) {
        }
        break;
      }
    }

    // Erase from the graph exactly what left the store: all targets (the
    // held-back ones are recorded by the erasure), or after a failure the
    // nodes deleted before it.
    std::vector<std::string> to_erase;
    if (!failed_id) {
      to_erase = targets;
    } else {
      for (const auto& id : targets)
        if (deleted.count(id)) to_erase.push_back(id);
    }
    const core::ErasureResult erasure =
        to_erase.empty() ? core::ErasureResult{} : _graph->forget_targets(to_erase);
    std::vector<std::string> erased = erasure.erased_node_ids;
    // The vector leaves the matrix and the approximate index alike.
    for (const auto& id : erased) withdraw_vector(id);

    save_erasure_repairs(*_graph, *_storage, erasure);
    _note_forgotten_switch_records(tombstoned_records);
    // A failure that erased nothing changed nothing: no reclaim, no notice.
    bool reclaimed = false;
    if (!failed_id || !erased.empty()) {
      if (reclaim && !_is_closed()) reclaimed = vacuum_store();
      log_left.end();
      if (_extension) {
        try {
          _extension->on_forget(erased);
        } catch (...) {
          detail::debug_current("orvel forget: extension notify failed");
        }
      }
    }
    log_left.end();
    held.unlock();
    if (failed_id) {
      // The answer says what became of each part, and that a close() that
      // came meanwhile closed the store under the deletion: the failed node
      // stays or, when its tombstone stays beside it, the next start
      // finishes its forget; the nodes of a cascade deleted before it are
      // erased; those not tried yet stay.
      const bool by_close = _is_closed();
      const std::size_t untried = deletable.size() - deleted.size() - 1;
      std::string message = std::string(by_close ? "forget cut short by the engine's close"
                                                 : "forget failed") +
                            ": the store could not delete node " + *failed_id + ": " + failure;
      if (failed_tombstone_stays) message += "; its tombstone is stored, and the next start finishes its forget";
      if (!erased.empty())
        message += "; " + std::to_string(erased.size()) + " node(s) of the cascade were erased before it";
      if (!failed_tombstone_stays || untried > 0) {
        if (erased.empty() && !failed_tombstone_stays)
          message += "; nothing was erased";
        else
          message += std::string(erased.empty() ? "; " : " and ") + "the rest is kept: forget again" +
                     (by_close ? " after the next start" : "") + " to finish";
      }
      Json err = Json::object();
      err["error"] = std::move(message);
      err["error_type"] = "backend_error";
      return err;
    }
    Json previews = Json::object();
    for (const auto& [id, text] : erasure.content_previews) previews[id] = text;
    Json out = Json::object();
    out["erased_node_ids"] = erased;
    out["erased_edge_count"] = static_cast<std::int64_t>(erasure.erased_edge_ids.size());
    out["blocked_node_ids"] = erasure.blocked_node_ids;
    out["content_previews"] = std::move(previews);
    out["storage_deletions"] = storage_deletions;
    // Whether the forgotten text has left the store's files and their logs
    // (a forget asked without its reclaim leaves that to reclaim_space).
    if (reclaim) out["reclaimed"] = reclaimed;
    return out;
  } catch (const EngineClosed& exc) {
    detail::debug_with_trace("orvel forget failed", exc);
    return _backend_error(exc);
  } catch (...) {
    detail::warn_current("orvel forget failed");
    const std::string failure = detail::current_failure_text();
    if (!deleting && _is_closed()) {
      // A read the close cut short (a memory paged in, the identities kept
      // with the records), before anything was deleted.
      Json err = Json::object();
      err["error"] = "forget cut short by the engine's close: " + failure + "; nothing was erased";
      err["error_type"] = "backend_error";
      return err;
    }
    return detail::backend_error_current();
  }
}

bool OrvelEngine::vacuum_store() {
  try {
    // The store says at WARNING what it could not do (a rebuild without the
    // room for it, now owed; a log another process's reader holds up, whose
    // truncation it finishes in the background).
    bool cleared = false;
    if (auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(_storage.get()))
      cleared = sqlite->vacuum_files().cleared;
    else
      cleared = _storage->vacuum();
    if (!cleared) detail::log()->debug("orvel forget: VACUUM failed");
    return cleared;
  } catch (...) {
    // A store of the host's making may throw anything.
    detail::debug_current("orvel forget: VACUUM failed");
    return false;
  }
}

void OrvelEngine::reclaim_space() {
  // A closed engine's store is closed, or was never opened.
  if (_is_closed()) return;
  // A close() from the store handed in (its vacuum) is finished once the
  // engine's lock is let go.
  const detail::VerbScope entry(*this);
  if (const auto failed = _ensure_answer()) {
    detail::log()->debug("reclaim_space: the engine did not initialise: {}", (*failed)["error"].dump());
    return;
  }
  std::lock_guard held(_lock);
  if (!_is_closed()) vacuum_store();
}

void OrvelEngine::start_owed_reclaim() {
  if (!_initialized || _is_closed()) return;
  if (auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(_storage.get())) sqlite->finish_owed_rebuild_in_background();
}

// A kill between a forget's tombstone and its deletion (an encrypted store
// commits an archived memory's tombstone first, then drops its payload and
// deletes the row) leaves the memory and its tombstone both in the store. The user
// asked that forget: it is finished now, at the start, through the same
// erasure (an archived payload dropped first, the memories retired behind
// it made current or relinked and stored, links to it cut, its vector
// withdrawn); its tombstone and the identities kept with it stay as they
// are. Its files' rebuild is then owed (made once the daemon serves), and
// the log is folded in at once, which takes the text out of the store file.
void OrvelEngine::_finish_interrupted_forgets() {
  auto* store = dynamic_cast<storage::SQLiteBackend*>(_storage.get());
  if (!store) return;
  std::vector<std::string> ids;
  try {
    ids = store->tombstoned_node_ids();
  } catch (...) {
    detail::warn_current("OrvelEngine: the memories of forgets cut short could not be listed");
    return;
  }
  if (ids.empty()) return;
  // Nothing here stops the start: what cannot be finished stays as it is,
  // said, to be forgotten again.
  std::vector<std::string> deletable;
  try {
    for (const auto& id : ids) {
      NodePtr node = _graph->get_node(id);
      if (!node) continue;
      auto graph_held = _graph->lock();
      if (!core::MemoryGraph::_is_crime_evidence(*node)) deletable.push_back(id);
    }
    page_in_erasure_links(*_graph, deletable, deletable);
  } catch (...) {
    detail::warn_current("OrvelEngine: the forgets cut short were not finished: a memory did not load");
    return;
  }
  std::vector<std::string> deleted;
  for (const auto& id : deletable) {
    try {
      _storage->delete_node(id);
      deleted.push_back(id);
    } catch (...) {
      detail::warn_current(
          fmt::format("OrvelEngine: the forget of {} cut short could not be finished; the memory stays until it is "
                      "forgotten again",
                      base::short_id(id)));
    }
  }
  if (deleted.empty()) return;
  core::ErasureResult erasure;
  try {
    erasure = _graph->forget_targets(deleted);
    for (const auto& id : erasure.erased_node_ids) withdraw_vector(id);
    save_erasure_repairs(*_graph, *_storage, erasure);
  } catch (...) {
    detail::warn_current("OrvelEngine: the erasure of the forgets cut short failed in memory");
  }
  try {
    store->owe_rebuild();
  } catch (...) {
    detail::debug_current("OrvelEngine: the rebuild after the forgets cut short could not be noted");
  }
  _storage->checkpoint_truncate();
  std::string named;
  for (const auto& id : erasure.erased_node_ids) named += (named.empty() ? "" : ", ") + std::string(base::short_id(id));
  detail::log()->info("OrvelEngine: finished {} forget(s) cut short between the tombstone and the erasure: {}",
                      erasure.erased_node_ids.size(), named);
}

Json OrvelEngine::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  if (auto bad = detail::invalid_text({{"predecessor_id", predecessor_id}, {"successor_id", successor_id}}))
    return *bad;
  try {
    std::unique_lock held(_lock);
    _refuse_once_closed();
    auto [pred, pred_ambiguous] = _resolve_unique_node_id(predecessor_id);
    if (pred_ambiguous) return *pred_ambiguous;
    if (!pred) return _not_found(predecessor_id);
    auto [succ, succ_ambiguous] = _resolve_unique_node_id(successor_id);
    if (succ_ambiguous) return *succ_ambiguous;
    if (!succ) return _not_found(successor_id);
    // What the link changes, as it stands before it, to take the link back
    // should the store not take it.
    struct LinkFields {
      core::NodeState state = core::NodeState::ACTIVE;
      std::optional<std::string> superseded_by;
      std::optional<base::Timestamp> valid_to;
      std::optional<std::string> supersedes;
      bool operator==(const LinkFields&) const = default;
    };
    const auto fields_of = [](const core::MemoryNode& node) {
      return LinkFields{node.state, node.superseded_by, node.temporal.valid_to, node.supersedes};
    };
    std::vector<NodePtr> before;  // copies of the two nodes, null for one the graph lacks
    for (const auto* id : {&*pred, &*succ}) {
      const NodePtr node = _graph->get_node(*id);
      auto graph_held = _graph->lock();
      before.push_back(node ? node->clone() : nullptr);
    }
    bool linked = false;
    core::SupersessionRefusal refusal;
    try {
      linked = _graph->supersede(*pred, *succ, &refusal);
    } catch (const base::ValueError& exc) {
      Json err = Json::object();
      err["error"] = std::string(exc.what());
      err["error_type"] = "dangling_refused";
      return err;
    }
    if (!linked) {
      Json err = Json::object();
      err["error"] = refusal_text(refusal, *pred, *succ);
      err["error_type"] = "refused";
      err["predecessor_id"] = *pred;
      err["successor_id"] = *succ;
      return err;
    }
    // The nodes as the link left them, and what it set in them.
    std::vector<std::pair<std::string, NodePtr>> linked_nodes;
    std::vector<LinkFields> fields_after;
    {
      auto graph_held = _graph->lock();
      for (const auto* id : {&*pred, &*succ}) {
        NodePtr node = _graph->get_raw_node(*id);
        linked_nodes.emplace_back(*id, node);
        fields_after.push_back(node ? fields_of(*node) : LinkFields{});
      }
    }
    std::optional<std::string> failure;
    try {
      save_copies_together(*_graph, *_storage, {*pred, *succ}, before);
    } catch (...) {
      detail::warn_current(
          fmt::format("orvel supersede write-through failed ({} -> {})", base::short_id(*pred), base::short_id(*succ)));
      failure = detail::current_failure_text();
    }
    if (failure) {
      // The store holds neither node's new form: memory takes the link back
      // too, so the answer, recall and a restart agree and the supersession
      // can be sent again.
      for (std::size_t k = 0; k < linked_nodes.size(); ++k) {
        const auto& [id, node] = linked_nodes[k];
        if (!node || !before[k] || fields_of(*before[k]) == fields_after[k]) continue;
        const NodePtr& was = before[k];
        detail::undo_unless_changed(
            *_graph, id, node, "supersede", [&, k] { return fields_of(*node) == fields_after[k]; },
            [&] {
              node->state = was->state;
              node->superseded_by = was->superseded_by;
              node->temporal.valid_to = was->temporal.valid_to;
              node->supersedes = was->supersedes;
            });
      }
      Json err = Json::object();
      err["error"] = "supersede write-through failed for " + *pred + " -> " + *succ + ": " + *failure;
      err["error_type"] = "backend_error";
      return err;
    }
    held.unlock();
    Json out = Json::object();
    out["predecessor_id"] = *pred;
    out["successor_id"] = *succ;
    out["linked"] = true;
    out["persisted"] = true;
    return out;
  } catch (...) {
    detail::warn_current("orvel supersede failed");
    return detail::backend_error_current();
  }
}

}  // namespace orvel::server
