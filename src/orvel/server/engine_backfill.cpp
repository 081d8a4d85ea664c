// The embedding of stored memories that hold no vector (an import brings its
// memories in without one): a pass over the store, batch by batch, on a
// thread of its own while the engine serves.
//
// Per batch: the next ids the store lists without a vector, their records
// paged in from the store (a stub's record too), one embed_batch call of the
// provider outside every lock, then, under the engine's lock, the vectors of
// the memories that still need one written to the store's embedding column
// (sealed there in an encrypted store), given to the graph's node when the
// graph holds it in full, and only then filed in the matrix and the
// approximate index. A memory that a forget took away or a remember
// embedded meanwhile is passed over.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/security/crypto/profiles.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::server {

bool detail::is_embeddable(const core::MemoryNode& node) {
  if (security::crypto::is_critical_sensitivity(node.sensitivity)) return false;
  return !core::is_unreadable(node.content);
}

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kProgressEvery = std::chrono::seconds(10);

// What a failed step of the pass was doing, for its one warning.
struct StepFailed : base::Error {
  StepFailed(const std::string& what_failed, const std::string& cause) : base::Error(what_failed + ": " + cause) {}
};

// The records of `ids` as the store holds them. A batch whose read fails is
// read again one record at a time, so one record that does not load keeps no
// other memory from its vector; an interrupt still ends the read.
core::NodeBatch load_records(storage::SQLiteBackend& store, const std::vector<std::string>& ids) {
  try {
    return store.load_nodes_batch(ids);
  } catch (const platform::Interrupted&) {
    throw;
  } catch (...) {
    detail::debug_current("orvel embedding pass: a batch read failed; reading its records one by one");
  }
  core::NodeBatch out;
  for (const auto& id : ids) {
    try {
      out.emplace_back(id, store.load_node(id));
    } catch (const platform::Interrupted&) {
      throw;
    } catch (...) {
      detail::debug_current("orvel embedding pass: node " + std::string(base::short_id(id)) + " did not load");
    }
  }
  return out;
}

}  // namespace

std::int64_t OrvelEngine::embed_stored_without_vectors() {
  {
    // Counted while it runs, so close() waits for it to end before the
    // store closes; none starts once close() has come.
    std::lock_guard held(_backfill_mu);
    if (!is_initialized() || _is_closed()) return 0;
    ++_host_passes;
  }
  struct Counted {
    OrvelEngine& engine;
    ~Counted() {
      std::lock_guard held(engine._backfill_mu);
      if (--engine._host_passes == 0) engine._host_passes_done.notify_all();
    }
  };
  std::int64_t embedded = 0;
  {
    const Counted counted{*this};
    const detail::HostCallScope in_pass(this, detail::HostCall::embedding_pass);
    embedded = _embed_without_vectors(/*background=*/false);
  }
  // A close() the provider made during the pass, made now that the pass is
  // no longer counted (that close waits for the passes in flight).
  _finish_close_made_in_callback();
  return embedded;
}

std::int64_t OrvelEngine::_embed_without_vectors(bool background) {
  auto store = std::dynamic_pointer_cast<storage::SQLiteBackend>(_storage);
  if (!store) return 0;
  std::int64_t total = 0;
  try {
    total = store->count_nodes_without_embedding();
  } catch (...) {
    detail::warn_current("OrvelEngine: the stored memories without a vector could not be listed");
    return 0;
  }
  if (total == 0) return 0;
  detail::log()->info("OrvelEngine: embedding {} stored memories that have no vector, in the background", total);

  auto& matrix = _service->embedding_matrix();
  auto& index = _service->ann_index();
  auto& provider = _service->provider();
  auto ids_cursor = store->iter_node_ids_without_embedding(static_cast<std::int64_t>(_BACKFILL_BATCH));
  std::int64_t embedded = 0;
  auto last_progress = SteadyClock::now();
  // close() ends every pass; stop_embedding_backfill() the background one.
  const auto stop_asked = [this, background] {
    return _is_closed() || (background && _backfill_stop.load(std::memory_order_acquire));
  };

  // Files one batch's vectors under the engine's lock; returns how many.
  const auto file_batch = [&](const std::vector<std::string>& ids, std::vector<std::vector<float>>& vectors) {
    std::lock_guard held(_lock);
    // A close() that waits for the pass keeps the batch in hand; one that
    // returned at once (the provider's own) has it written nowhere. The
    // loop then ends on the closed mark.
    if (_close_returned_early.load(std::memory_order_acquire)) return std::int64_t{0};
    std::vector<storage::EmbeddingUpdate> updates;
    const std::size_t pairs = std::min(ids.size(), vectors.size());
    for (std::size_t k = 0; k < pairs; ++k) {
      if (!_graph->has_node(ids[k]) || matrix.has(ids[k])) continue;
      updates.emplace_back(ids[k], std::move(vectors[k]));
    }
    if (updates.empty()) return std::int64_t{0};
    std::int64_t written = 0;
    try {
      written = store->update_embeddings_bulk(updates);
    } catch (...) {
      throw StepFailed("the store did not take their vectors", detail::current_failure_text());
    }
    if (written != static_cast<std::int64_t>(updates.size()))
      throw StepFailed("the store did not take their vectors",
                       "it wrote " + std::to_string(written) + " of " + std::to_string(updates.size()) +
                           " (its writes are locked, or rows went away)");
    {
      // A memory the graph holds in full (paged in, or made in this run)
      // takes its vector too, so no later save of it writes none over the
      // stored one; it is marked for the next flush, so a save of a copy
      // taken before it took the vector is followed by one that carries it.
      // A stub reads its vector from the store when it is paged in.
      auto graph_held = _graph->lock();
      for (const auto& [id, vector] : updates) {
        NodePtr live = _graph->get_node_thin(id);
        if (!live || !live->_materialized || live->content_embedding) continue;
        live->content_embedding = *vector;
        _graph->mark_node_for_persist(id);
      }
    }
    for (const auto& [id, vector] : updates) {
      matrix.add(id, *vector);
      index.notify_added(id, *vector);
    }
    return static_cast<std::int64_t>(updates.size());
  };

  // Which stop ended the pass: the engine's close, the stop of the
  // background pass, or the program's. The loop's own check sees the
  // engine's two; a wait cut short ended on the program's flag when it is
  // up (or when neither of the engine's stops was asked).
  const auto engine_stop = [&] {
    if (_is_closed()) return "the engine was closed";
    return stop_asked() ? "the background pass was stopped" : "the program is stopping";
  };
  const auto stopping = [&] {
    return platform::interrupt_requested() ? "the program is stopping" : engine_stop();
  };
  const auto stopped_line = [&](const std::string& why) {
    return "OrvelEngine: the embedding of stored memories without a vector stopped after " +
           std::to_string(embedded) + " of " + std::to_string(total) + " (" + why +
           "); the next start embeds the rest";
  };
  bool finished = false;
  try {
    while (!stop_asked()) {
      std::vector<std::string> ids;
      try {
        while (ids.size() < _BACKFILL_BATCH) {
          auto id = ids_cursor.next();
          if (!id) break;
          ids.push_back(std::move(*id));
        }
      } catch (const platform::Interrupted&) {
        throw;
      } catch (...) {
        throw StepFailed("the store could not list them", detail::current_failure_text());
      }
      if (ids.empty()) {
        finished = true;
        break;
      }
      // Only memories the graph holds and the matrix has no row for.
      std::erase_if(ids, [&](const std::string& id) { return !_graph->has_node(id) || matrix.has(id); });
      std::vector<std::string> targets;
      std::vector<std::string> texts;
      for (auto& [id, node] : load_records(*store, ids)) {
        // A record that gained a vector since the listing, or that the
        // embedding service does not embed (critical, unreadable), is left.
        if (!node || node->content_embedding || !detail::is_embeddable(*node)) continue;
        // A vector that would take the memory past the export's caps is
        // not given: it stays without one, recalled by its words alone.
        if (auto fault = _stored_export_fault(*node)) {
          detail::log()->warn("OrvelEngine: memory {} is left without a vector: {}", base::short_id(id), *fault);
          continue;
        }
        targets.push_back(id);
        texts.push_back(std::move(node->content));
      }
      if (texts.empty()) continue;
      std::vector<std::vector<float>> vectors;
      try {
        vectors = provider.embed_batch(texts);
      } catch (const platform::Interrupted&) {
        throw;
      } catch (...) {
        throw StepFailed("the embedding provider failed", detail::current_failure_text());
      }
      embedded += file_batch(targets, vectors);
      if (SteadyClock::now() - last_progress >= kProgressEvery) {
        last_progress = SteadyClock::now();
        detail::log()->info("OrvelEngine: embedded {} of {} stored memories without a vector so far", embedded,
                            total);
      }
    }
  } catch (const StepFailed& failure) {
    // A provider whose worker the stop took down with the program is no failure either.
    if (stop_asked() || platform::interrupt_requested())
      detail::log()->info("{}", stopped_line(stopping()));
    else
      detail::log()->warn("{}", stopped_line(failure.what()));
    return embedded;
  } catch (const platform::Interrupted&) {
    // Cut short by a stop (a wait that ended on it: the program's, or the
    // engine's close) is no failure.
    detail::log()->info("{}", stopped_line(stopping()));
    return embedded;
  } catch (...) {
    if (platform::interrupt_requested())
      detail::log()->info("{}", stopped_line(stopping()));
    else
      detail::log()->warn("{}", stopped_line(detail::current_failure_text()));
    return embedded;
  }
  if (!finished) {
    detail::log()->info("{}", stopped_line(engine_stop()));
    return embedded;
  }
  if (embedded == total)
    detail::log()->info("OrvelEngine: embedded {} stored memories that had no vector", embedded);
  else
    detail::log()->info(
        "OrvelEngine: embedded {} of {} stored memories that had no vector; the others are not embedded (critical, "
        "unreadable, too large for the export's caps with a vector, or changed meanwhile)",
        embedded, total);
  return embedded;
}

void OrvelEngine::start_embedding_backfill() {
  // Under the pass's lock: one thread at most, and none once close() has
  // come (close() marks the engine before it stops the pass under this lock).
  std::lock_guard held(_backfill_mu);
  if (!is_initialized() || _is_closed() || _backfill.joinable() || _backfill_joining) return;
  _backfill_stop.store(false, std::memory_order_release);
  try {
    _backfill = platform::start_thread([this] {
      platform::set_current_thread_name("orvel-backfill");
      const detail::HostCallScope on_thread(this, detail::HostCall::background_thread);
      {
        const detail::HostCallScope in_pass(this, detail::HostCall::embedding_pass);
        try {
          _embed_without_vectors(/*background=*/true);
        } catch (...) {
          detail::warn_current("OrvelEngine: the embedding of stored memories without a vector failed");
        }
      }
      // A close() the provider made on this thread is made here, once the pass
      // no longer touches the store; it never waits for this thread.
      _finish_close_made_in_callback();
    });
  } catch (const std::exception& exc) {
    // The engine serves on: the memories without a vector wait for a later pass.
    detail::log()->warn(
        "OrvelEngine: the embedding of stored memories without a vector is not made now: its thread could not "
        "be started ({})",
        platform::thread_start_refusal(exc));
  }
}

void OrvelEngine::stop_embedding_backfill() {
  // From inside the pass (its provider asks), or from inside host code that
  // a verb or a pass runs on this thread: the pass ends after the batch in
  // hand, and its thread is not this one's to wait for (it may be waiting
  // for this one: for the engine lock a verb holds, for the provider).
  if (detail::in_host_call(this)) {
    _backfill_stop.store(true, std::memory_order_release);
    return;
  }
  // One stop joins at a time, with the lock let go: the pass's thread may be
  // finishing a close() that reads the count of host passes under it. A
  // second stop, or a close(), waits for the join and then finds no thread.
  std::unique_lock held(_backfill_mu);
  _backfill_stop.store(true, std::memory_order_release);
  _backfill_joined.wait(held, [&] { return !_backfill_joining; });
  if (!_backfill.joinable()) return;
  platform::Thread pass = std::move(_backfill);
  _backfill_joining = true;
  held.unlock();
  pass.join_logged("the embedding pass's thread");
  held.lock();
  _backfill_joining = false;
  _backfill_joined.notify_all();
}

}  // namespace orvel::server
