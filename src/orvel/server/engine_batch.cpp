// remember_batch: admission of many items under the engine lock, then a
// pipeline that embeds blocks of nodes (the next block on a worker thread),
// forms their edges and hands each finished block to one writer thread that
// writes everything into one store transaction.
//
// Locking: while the store's bulk session is open its connection lock is
// held, and a reader paging a stub in holds the graph lock while it waits for
// that connection. The pipeline therefore works on private copies of the new
// nodes and takes no graph lock during the session, unless an extension must
// form edges: then it holds the graph lock for the whole session, so the
// order is always graph lock before connection lock.
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel/base/bounded_queue.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/epistemic_classifier.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::server {
namespace {

Json error_record(const std::string& text) {
  Json out = Json::object();
  out["error"] = text;
  out["error_type"] = "backend_error";
  return out;
}

Json item_record(const std::string& node_id, bool deduped, const Json& error) {
  Json out = Json::object();
  out["node_id"] = node_id;
  out["deduped"] = deduped;
  out["connections_created"] = 0;
  out["error"] = error;
  return out;
}

struct EmbeddedBlock {
  std::vector<std::vector<float>> vectors;
  std::vector<std::size_t> positions;  // index into the call's new nodes
};

struct WriteItem {
  std::vector<NodePtr> nodes;
  std::vector<EdgePtr> edges;
};

}  // namespace

Json OrvelEngine::remember_batch(const Json& items) {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto failed = _ensure_answer()) return *failed;
  if (!items.is_array()) return error_record("items must be a list");
  if (items.empty()) return error_record("items is empty");
  if (items.size() > MAX_BATCH_ITEMS)
    return error_record("batch of " + std::to_string(items.size()) + " items exceeds the " +
                        std::to_string(MAX_BATCH_ITEMS) + "-item cap; split the load");
  // A text that is not valid UTF-8 anywhere in the batch refuses the whole
  // call before anything is admitted.
  if (auto bad = detail::invalid_text(items, "items")) return *bad;

  // A close() from the provider (on this thread or on the one embedding
  // ahead) or from the extension's hook is finished by the scope above, once
  // the lock is let go and the store's transaction has ended.
  std::unique_lock held(_lock);
  std::vector<Json> results;
  std::vector<std::pair<std::size_t, NodePtr>> new_nodes;
  // Nodes admitted so far leave the graph again when the call fails as a whole.
  const auto withdraw_all = [&] {
    for (const auto& [pos, node] : new_nodes) {
      try {
        _graph->remove_node(node->id);
      } catch (...) {
        detail::debug_current("orvel remember_batch: node removal failed");
      }
      withdraw_vector(node->id);
    }
  };
  std::int64_t connections_kept = 0;
  try {
    _refuse_once_closed();
    const auto node_class = core::get_node_class();
    results.reserve(items.size());
    for (const auto& item : items) {
      std::string content;
      std::string declared;
      Json confidence = nullptr;
      Json origin = "user";
      ValidTimes valid_times;
      if (item.is_string()) {
        content = item.get<std::string>();
      } else if (item.is_object()) {
        const auto field = [&](const char* key) -> Json {
          auto it = item.find(key);
          return it == item.end() ? Json(nullptr) : *it;
        };
        const Json raw_content = field("content");
        if (base::truthy(raw_content)) {
          if (!raw_content.is_string()) {
            results.push_back(item_record("", false, "item must be a string or an object with 'content'"));
            continue;
          }
          content = raw_content.get<std::string>();
        }
        const Json raw_class = field("classification");
        if (base::truthy(raw_class) && raw_class.is_string()) declared = raw_class.get<std::string>();
        confidence = field("confidence");
        const Json raw_origin = field("origin");
        if (base::truthy(raw_origin)) origin = raw_origin;
        auto [times, date_error] =
            _parse_valid_time(field("observed_at"), field("valid_from"), field("valid_to"));
        if (date_error) {
          results.push_back(item_record("", false, (*date_error)["error"]));
          continue;
        }
        valid_times = std::move(times);
      } else {
        results.push_back(item_record("", false, "item must be a string or an object with 'content'"));
        continue;
      }
      if (base::py_strip(content).empty()) {
        results.push_back(item_record("", false, "content is empty"));
        continue;
      }
      NodePtr node = core::share_node_fields_set(node_class->create(content));
      node->state = core::NodeState::ACTIVE;
      node->provenance.mut().origin_type = core::origin_type_for(origin);
      core::apply_classified_write(*node, core::classify_write(content, declared, confidence));
      for (const auto& [field, t] : valid_times) {
        if (field == "observed_at") node->temporal.observed_at = t;
        else if (field == "valid_from") node->temporal.valid_from = t;
        else node->temporal.valid_to = t;
      }
      if (!_graph->add_node(node)) {
        const auto holder =
            _graph->fingerprint_holder(core::MemoryGraph::_content_fingerprint(base::py_strip(content)));
        if (holder)
          results.push_back(item_record(*holder, true, nullptr));
        else
          results.push_back(item_record("", false, "duplicate content"));
        continue;
      }
      new_nodes.emplace_back(results.size(), node);
      results.push_back(item_record(node->id, false, nullptr));
    }

    // ---- pipeline -------------------------------------------------------------------------
    auto sqlite = std::dynamic_pointer_cast<storage::SQLiteBackend>(_storage);
    const std::size_t n = new_nodes.size();
    std::vector<NodePtr> copies(n);
    {
      auto graph_held = _graph->lock();
      for (std::size_t i = 0; i < n; ++i) copies[i] = new_nodes[i].second->clone();
    }
    const std::size_t block_count = (n + _EMBED_CHUNK - 1) / _EMBED_CHUNK;
    const bool use_pool = block_count >= 2;
    std::vector<EdgePtr> created_edges;
    std::vector<std::string> evicted_ids;
    std::size_t null_edges = 0;  // handed back by the hook, dropped
    // New nodes whose line of the export an import would refuse, by id, with
    // the refusal: never written, they leave the graph as unsaved ones do.
    std::unordered_map<std::string, std::string> refused;
    auto& provider = *_provider;
    auto& matrix = _service->embedding_matrix();
    auto& index = _service->ann_index();

    const auto embed_block = [&](std::size_t b) {
      EmbeddedBlock out;
      std::vector<std::string> texts;
      const std::size_t end = std::min(n, (b + 1) * _EMBED_CHUNK);
      for (std::size_t i = b * _EMBED_CHUNK; i < end; ++i) {
        if (!detail::is_embeddable(*copies[i])) continue;
        out.positions.push_back(i);
        texts.push_back(copies[i]->content);
      }
      if (texts.empty()) return out;
      auto vectors = provider.embed_batch(texts);
      if (vectors.size() != texts.size())
        throw base::Error("embedding provider returned " + std::to_string(vectors.size()) + " vectors for " +
                          std::to_string(texts.size()) + " texts");
      out.vectors = std::move(vectors);
      return out;
    };

    // The admission above wrote nothing to the store; from here on it is written.
    _refuse_once_closed();
    std::optional<core::MemoryGraph::Lock> formation_hold;
    if (_extension) formation_hold.emplace(_graph->lock());

    std::shared_ptr<storage::BulkWriteSession> session;
    try {
      if (!sqlite) throw base::Error("the storage backend offers no bulk write session");
      session = sqlite->bulk_write_session([&](const std::shared_ptr<storage::BulkWriteSession>& s) {
        base::BoundedQueue<std::optional<WriteItem>> write_q(_WRITE_QUEUE_DEPTH);
        // The first write that failed; the writes after it are still made, so
        // that the blocks never wait for room in the queue.
        std::exception_ptr writer_error;
        const auto write_item = [&](const WriteItem& item) {
          try {
            if (!item.nodes.empty()) s->write_nodes(item.nodes);
            if (!item.edges.empty()) s->write_edges(item.edges);
          } catch (...) {
            if (!writer_error) writer_error = std::current_exception();
          }
        };
        platform::Thread writer;
        try {
          writer = platform::start_thread([&] {
            platform::set_current_thread_name("orvelwrite");
            while (auto item = write_q.get()) {
              if (!*item) return;
              write_item(**item);
            }
          });
        } catch (const std::exception& exc) {
          detail::log()->debug("orvel remember_batch: the blocks are written as they come: the writer's thread "
                               "could not be started ({})",
                               platform::thread_start_refusal(exc));
        }
        // To the writer, or written here where it did not start.
        const auto hand_to_writer = [&](WriteItem item) {
          if (writer.joinable())
            write_q.put(std::move(item));
          else
            write_item(item);
        };
        platform::Thread embedder;
        std::future<EmbeddedBlock> pending;
        std::exception_ptr loop_error;
        // A close() the provider made on the thread embedding ahead, handed
        // to this one once that thread is joined.
        std::atomic<bool> close_handed{false};
        const auto join_embedder = [&] {
          embedder.join();
          detail::take_over_close(this, close_handed);
        };
        try {
          for (std::size_t b = 0; b < block_count; ++b) {
            EmbeddedBlock block;
            if (pending.valid()) {
              block = pending.get();
              join_embedder();
            } else {
              block = embed_block(b);
            }
            if (use_pool && b + 1 < block_count) {
              auto task = std::make_shared<std::packaged_task<EmbeddedBlock()>>(
                  [this, &embed_block, &close_handed, next = b + 1] {
                    platform::set_current_thread_name("orvelembed_0");
                    const detail::HelperScope helper(this, close_handed);
                    return embed_block(next);
                  });
              std::future<EmbeddedBlock> ahead = task->get_future();
              try {
                embedder = platform::start_thread([task] { (*task)(); });
                pending = std::move(ahead);
              } catch (const std::exception& exc) {
                // The next block is embedded here, in its turn.
                detail::log()->debug("orvel remember_batch: no block is embedded ahead: its thread could not be "
                                     "started ({})",
                                     platform::thread_start_refusal(exc));
              }
            }
            const std::size_t pairs = std::min(block.vectors.size(), block.positions.size());
            for (std::size_t k = 0; k < pairs; ++k)
              copies[block.positions[k]]->content_embedding = std::move(block.vectors[k]);
            std::vector<EdgePtr> block_edges;
            const std::size_t end = std::min(n, (b + 1) * _EMBED_CHUNK);
            std::vector<NodePtr> block_nodes;
            for (std::size_t i = b * _EMBED_CHUNK; i < end; ++i) {
              const auto& copy = copies[i];
              if (auto fault = _export_line_fault(*copy)) {
                refused.emplace(copy->id, std::move(*fault));
                continue;
              }
              block_nodes.push_back(copy);
              if (copy->content_embedding) {
                matrix.add(copy->id, *copy->content_embedding);
                index.notify_added(copy->id, *copy->content_embedding);
              }
              if (!_extension) continue;
              if (defer_formation(copy->id)) continue;
              try {
                const NodePtr& live = new_nodes[i].second;
                live->content_embedding = copy->content_embedding;
                auto formed = _extension->on_ingest(*_graph, live);
                null_edges += detail::drop_null_edges(formed.created);
                for (const auto& e : formed.created) {
                  created_edges.push_back(e);
                  block_edges.push_back(std::make_shared<core::MemoryEdge>(*e));
                }
                evicted_ids.insert(evicted_ids.end(), formed.evicted_edge_ids.begin(),
                                   formed.evicted_edge_ids.end());
                results[new_nodes[i].first]["connections_created"] =
                    static_cast<std::int64_t>(formed.created.size());
              } catch (...) {
                detail::warn_current("orvel remember_batch: extension formation failed");
              }
            }
            // A close() from inside the provider or the extension's hook:
            // nothing more is written, and the transaction rolls back.
            _refuse_once_closed();
            hand_to_writer(WriteItem{std::move(block_nodes), std::move(block_edges)});
          }
        } catch (...) {
          loop_error = std::current_exception();
        }
        if (writer.joinable()) {
          write_q.put(std::nullopt);
          writer.join();
        }
        detail::warn_null_edges("orvel remember_batch", "on_ingest", null_edges);
        if (embedder.joinable()) {
          try {
            if (pending.valid()) pending.get();
          } catch (...) {
            detail::debug_current("orvel remember_batch: embedding ahead abandoned");
          }
          join_embedder();
        }
        if (loop_error) {
          // A close() cut the batch short: the store rolls it back as a batch
          // its writer ended on purpose, and this verb withdraws its nodes.
          try {
            std::rethrow_exception(loop_error);
          } catch (const EngineClosed&) {
            throw storage::BulkWriteCutShort(std::string(ENGINE_CLOSED_TEXT));
          }
        }
        if (writer_error) std::rethrow_exception(writer_error);
      });
    } catch (const storage::BulkWriteCutShort&) {
      formation_hold.reset();
      withdraw_all();
      detail::debug_current("orvel remember_batch: ended by the engine's close");
      return _backend_error(EngineClosed());
    } catch (...) {
      formation_hold.reset();
      withdraw_all();
      // Cut short by a close(): answered as a batch that comes after the close is.
      if (detail::current_failure_is_closed()) {
        detail::debug_current("orvel remember_batch: ended by the engine's close");
        return detail::backend_error_current();
      }
      detail::warn_current_unless_stopped("remember_batch", "orvel remember_batch: batch embed/form/persist failed");
      return error_record("batch ingest failed: " + detail::current_failure_text());
    }

    // The live nodes take the vectors their stored copies carry.
    {
      auto graph_held = _graph->lock();
      for (std::size_t i = 0; i < n; ++i)
        if (copies[i]->content_embedding) new_nodes[i].second->content_embedding = copies[i]->content_embedding;
    }
    formation_hold.reset();

    // ---- the store's verdict ------------------------------------------------------------------
    if (n > 0) {
      if (session->saved_nodes == 0 && refused.size() < n) {
        withdraw_all();
        return error_record("bulk node persist failed; nothing landed (see server log)");
      }
      const auto& unsaved = session->unsaved_node_ids;
      // The failure of an item whose node was not written; none for one written.
      const auto left_out = [&](const std::string& id) -> std::optional<std::string> {
        if (const auto it = refused.find(id); it != refused.end())
          return std::string(UNEXPORTABLE_MEMORY_REFUSAL) + it->second;
        if (unsaved.count(id)) return "node persist failed";
        return std::nullopt;
      };
      if (!unsaved.empty() || !refused.empty()) {
        std::vector<std::pair<std::size_t, NodePtr>> kept;
        for (auto& [pos, node] : new_nodes) {
          const auto failure = left_out(node->id);
          if (!failure) {
            kept.emplace_back(pos, node);
            continue;
          }
          try {
            _graph->remove_node(node->id);
          } catch (...) {
            detail::debug_current("orvel remember_batch: node removal failed");
          }
          withdraw_vector(node->id);
          results[pos] = item_record("", false, *failure);
        }
        new_nodes = std::move(kept);
        // A later item found to repeat a node's content that was not written
        // is stored nowhere either: it fails as that node does.
        for (auto& r : results)
          if (r["deduped"].get<bool>())
            if (const auto failure = left_out(r["node_id"].get<std::string>())) r = item_record("", false, *failure);
        std::vector<EdgePtr> kept_edges;
        std::size_t dropped = 0;
        for (const auto& e : created_edges) {
          if (left_out(e->source_node) || left_out(e->target_node))
            ++dropped;
          else
            kept_edges.push_back(e);
        }
        if (dropped > 0) {
          created_edges = std::move(kept_edges);
          detail::log()->warn(
              "orvel remember_batch: dropped {} formed edge(s) touching {} node(s) that failed to persist", dropped,
              unsaved.size());
        }
      }
    }
    if (!created_edges.empty() && !session->unsaved_edge_ids.empty())
      detail::log()->warn("orvel remember_batch: {} of {} formed edge(s) were refused by the store and did NOT land",
                          session->unsaved_edge_ids.size(), created_edges.size());
    bool evictions_written = false;
    if (!evicted_ids.empty()) {
      try {
        sqlite->delete_edges_bulk(evicted_ids);
        evictions_written = true;
      } catch (...) {
        detail::warn_current("orvel remember_batch: edge eviction write-through failed");
      }
    }
    for (const auto& [pos, node] : new_nodes) {
      _graph->delta_erase(core::DeltaSet::added_nodes, node->id);
      _graph->delta_erase(core::DeltaSet::dirty_nodes, node->id);
      _graph->delta_erase(core::DeltaSet::blob_changed_nodes, node->id);
    }
    for (const auto& e : created_edges) {
      if (session->unsaved_edge_ids.count(e->id)) continue;
      _graph->delta_erase(core::DeltaSet::added_edges, e->id);
      _graph->delta_erase(core::DeltaSet::dirty_edges, e->id);
      _graph->delta_erase(core::DeltaSet::blob_changed_edges, e->id);
    }
    if (evictions_written)
      for (const auto& id : evicted_ids) _graph->delta_erase(core::DeltaSet::deleted_edges, id);
    connections_kept = static_cast<std::int64_t>(created_edges.size());
  } catch (...) {
    withdraw_all();
    detail::warn_current_unless_stopped("remember_batch", "orvel remember_batch failed");
    return detail::backend_error_current();
  }
  held.unlock();

  std::int64_t stored = 0, deduped = 0, failed = 0;
  for (const auto& r : results) {
    if (!r["error"].is_null())
      ++failed;
    else if (r["deduped"].get<bool>())
      ++deduped;
    else if (!r["node_id"].get_ref<const std::string&>().empty())
      ++stored;
  }
  Json out = Json::object();
  out["requested"] = static_cast<std::int64_t>(items.size());
  out["stored"] = stored;
  out["deduped"] = deduped;
  out["failed"] = failed;
  out["connections_created"] = connections_kept;
  out["durability"] = "call";
  out["items"] = Json(std::move(results));
  return out;
}

}  // namespace orvel::server
