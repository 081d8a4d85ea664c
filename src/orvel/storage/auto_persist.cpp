// AutoPersistManager: flush passes, change operations, write-through writes,
// the flush thread and its lifecycle.
#include "orvel/storage/auto_persist.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/storage/backend.hpp"

namespace orvel::storage {

namespace {

const base::Logger& auto_persist_logger() {
  static const base::Logger& logger = base::get_logger("orvel.storage.auto_persist");
  return logger;
}

// What a write leaves the lock with: a copy of the item as it stands.
std::shared_ptr<core::MemoryNode> auto_persist_copy(const core::MemoryNode& node) { return node.clone(); }
std::shared_ptr<core::MemoryEdge> auto_persist_copy(const core::MemoryEdge& edge) {
  return std::make_shared<core::MemoryEdge>(edge);
}

// Longest wait of the flush thread (about 31 years): a longer interval is cut
// to it, so the wait's end still fits the steady clock's tick count.
constexpr double kLongestWaitSeconds = 1e9;

void check_flush_interval(double seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0.0))
    throw base::ValueError("flush_interval must be a finite number of seconds above 0, got " +
                           base::float_repr(seconds));
}

// Takes `id` out of every key of the record, so clearing the record leaves it pending.
void keep_pending(core::PendingChanges& record, const std::string& id) {
  for (std::string_view key : core::PENDING_CHANGE_KEYS) record.at(key).erase(id);
}

std::string declined_message(std::int64_t declined, std::int64_t failed_deletes) {
  std::string text;
  if (declined > 0)
    text = fmt::format("{} {} declined by the backend, kept pending", declined, declined == 1 ? "save" : "saves");
  if (failed_deletes > 0)
    text += fmt::format("{}{} {} failed (the record is still stored), kept pending", text.empty() ? "" : "; ",
                        failed_deletes, failed_deletes == 1 ? "delete" : "deletes");
  return text;
}

// A delete answering false found no record, unless the record is still
// there: then the delete failed, and that is an error, not "nothing to do".
bool delete_or_throw(bool deleted, const std::function<bool()>& still_stored, std::string_view kind,
                     const std::string& id) {
  if (deleted || !still_stored()) return deleted;
  throw base::Error(fmt::format("the backend did not delete {} {}; the delete stays pending", kind, id));
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

std::string_view persist_mode_value(PersistMode mode) {
  switch (mode) {
    case PersistMode::WRITE_THROUGH:
      return "write_through";
    case PersistMode::WRITE_BEHIND:
      return "write_behind";
    case PersistMode::MANUAL:
      return "manual";
  }
  return "manual";
}

std::string FlushResult::to_string() const {
  if (error && !error->empty()) return "FlushResult(error=" + base::py_repr(*error) + ")";
  return fmt::format("FlushResult(saved={}n/{}e, deleted={}n/{}e, duration={:.1f}ms)", nodes_saved,
                     edges_saved, nodes_deleted, edges_deleted, duration_ms);
}

base::Json AutoPersistStats::to_dict() const {
  const auto or_null = [](const auto& value) {
    return value ? base::Json(*value) : base::Json(nullptr);
  };
  base::Json out = base::Json::object();
  out["mode"] = std::string(persist_mode_value(mode));
  out["flush_count"] = flush_count;
  out["total_nodes_saved"] = total_nodes_saved;
  out["total_edges_saved"] = total_edges_saved;
  out["total_nodes_deleted"] = total_nodes_deleted;
  out["total_edges_deleted"] = total_edges_deleted;
  out["total_duration_ms"] = total_duration_ms;
  out["last_flush"] = last_flush ? base::Json(base::format_iso(*last_flush)) : base::Json(nullptr);
  out["last_error"] = or_null(last_error);
  out["flush_interval"] = or_null(flush_interval);
  out["is_running"] = is_running;
  out["halted_reason"] = or_null(halted_reason);
  return out;
}

// ---------------------------------------------------------------------------
// Construction

struct AutoPersistManager::Write {
  core::PendingChanges record;
  std::uint64_t turn = 0;
};

struct AutoPersistManager::FlushWorker {
  platform::Thread thread;
  bool stop = false;      // under wake_mu_
  bool finished = false;  // under wake_mu_: the thread body has returned
};

AutoPersistManager::AutoPersistManager(core::MemoryGraph& graph, StorageBackend& backend,
                                       PersistMode mode, double flush_interval,
                                       FlushCallback on_flush, ErrorCallback on_error,
                                       const base::Clock& clock, double stop_wait_seconds)
    : graph_(graph),
      backend_(backend),
      mode_(mode),
      on_flush_(std::move(on_flush)),
      on_error_(std::move(on_error)),
      clock_(clock),
      stop_wait_seconds_(stop_wait_seconds),
      flush_interval_(flush_interval) {
  check_flush_interval(flush_interval);
  stats_.mode = mode;
  if (mode == PersistMode::WRITE_BEHIND) {
    stats_.flush_interval = flush_interval;
    start_thread();
  }
}

AutoPersistManager::~AutoPersistManager() {
  std::vector<std::unique_ptr<FlushWorker>> workers;
  {
    std::lock_guard life(lifecycle_mu_);
    std::lock_guard wake(wake_mu_);
    workers = std::move(retired_);
    if (worker_) workers.push_back(std::move(worker_));
    for (auto& w : workers) w->stop = true;
  }
  wake_cv_.notify_all();
  for (auto& w : workers) w->thread.join_logged("the auto-persist flush thread");
}

double AutoPersistManager::flush_interval() const {
  std::lock_guard held(stats_mu_);
  return flush_interval_;
}

void AutoPersistManager::set_flush_interval(double seconds) {
  check_flush_interval(seconds);
  std::lock_guard held(stats_mu_);
  flush_interval_ = seconds;
}

std::exception_ptr AutoPersistManager::fatal_error() const {
  std::lock_guard held(stats_mu_);
  return fatal_error_;
}

// ---------------------------------------------------------------------------
// Flush

FlushResult AutoPersistManager::flush() {
  const double start = clock_.monotonic();
  FlushResult result;
  result.timestamp = clock_.now();
  std::exception_ptr failure;
  std::int64_t declined = 0;
  std::int64_t failed_deletes = 0;
  {
    std::lock_guard held(lock_);
    try {
      core::PendingChanges snapshot = graph_.get_pending_changes();
      if (!graph_.has_pending_changes()) return result;
      std::vector<std::string> kept;  // saves the backend declined

      // A stub whose one change is its accessibility is saved through the
      // store's accessibility, without paging it in; what the store cannot
      // write that way is saved whole below, paged in like any other.
      std::vector<std::string> whole;
      std::vector<AccessibilityUpdate> accessibility;
      for (const std::string& id : snapshot.at("dirty_nodes")) {
        if (std::optional<double> value = graph_.stub_accessibility_change(id))
          accessibility.push_back(AccessibilityUpdate{id, *value});
        else
          whole.push_back(id);
      }
      if (!accessibility.empty()) {
        const std::vector<std::string> written = backend_.update_accessibility_bulk(accessibility);
        const std::unordered_set<std::string> done(written.begin(), written.end());
        for (const AccessibilityUpdate& u : accessibility) {
          if (done.contains(u.node_id))
            ++result.nodes_saved;
          else
            whole.push_back(u.node_id);
        }
      }

      for (const std::string& id : whole) {
        NodePtr copy;
        {
          auto graph_held = graph_.lock();
          if (NodePtr node = graph_.get_node(id)) copy = auto_persist_copy(*node);
        }
        if (!copy) continue;  // gone from the graph: nothing to write
        if (backend_.save_node(copy))
          ++result.nodes_saved;
        else
          kept.push_back(id);
      }
      for (const std::string& id : snapshot.at("dirty_edges")) {
        EdgePtr copy;
        {
          auto graph_held = graph_.lock();
          if (EdgePtr edge = graph_.get_edge(id)) copy = auto_persist_copy(*edge);
        }
        if (!copy) continue;
        if (backend_.save_edge(copy))
          ++result.edges_saved;
        else
          kept.push_back(id);
      }
      // A delete answering false found no record (nothing left to delete),
      // unless the record is still there: that delete failed and stays.
      std::vector<std::string> undeleted;
      for (const std::string& id : snapshot.at("deleted_nodes")) {
        if (backend_.delete_node(id))
          ++result.nodes_deleted;
        else if (backend_.node_exists(id))
          undeleted.push_back(id);
      }
      for (const std::string& id : snapshot.at("deleted_edges")) {
        if (backend_.delete_edge(id))
          ++result.edges_deleted;
        else if (backend_.edge_exists(id))
          undeleted.push_back(id);
      }

      // Clear what this pass copied and wrote; changes made meanwhile carry a
      // newer stamp and stay. A write-through still under way may land after
      // this pass with an older copy, so its id stays pending too.
      for (const std::string& id : kept) keep_pending(snapshot, id);
      for (const std::string& id : undeleted) keep_pending(snapshot, id);
      for (const auto& entry : in_flight_) keep_pending(snapshot, entry.first);
      graph_.clear_persisted_changes(snapshot);
      declined = static_cast<std::int64_t>(kept.size());
      failed_deletes = static_cast<std::int64_t>(undeleted.size());
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
  }

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const PermanentPersistError& e) {
      result.error = e.what();
      record_error(e.what());
      {
        std::lock_guard held(stats_mu_);
        fatal_error_ = failure;
      }
      if (on_error_) on_error_(e);
    } catch (const std::exception& e) {
      result.error = e.what();
      report_error(e);
    }
  } else if (declined > 0 || failed_deletes > 0) {
    result.error = declined_message(declined, failed_deletes);
    record_error(*result.error);
  }

  result.duration_ms = (clock_.monotonic() - start) * 1000.0;
  result.timestamp = clock_.now();
  {
    std::lock_guard held(stats_mu_);
    ++stats_.flush_count;
    stats_.total_nodes_saved += result.nodes_saved;
    stats_.total_edges_saved += result.edges_saved;
    stats_.total_nodes_deleted += result.nodes_deleted;
    stats_.total_edges_deleted += result.edges_deleted;
    stats_.total_duration_ms += result.duration_ms;
    stats_.last_flush = result.timestamp;
  }
  if (on_flush_) on_flush_(result);
  return result;
}

// ---------------------------------------------------------------------------
// Change operations

void AutoPersistManager::add_node(const NodePtr& node) {
  // A node refused as duplicate content is not the graph's: writing it would
  // bring it back as a second copy at the next boot.
  change_and_write(node, [&] { return graph_.add_node(node); });
}

void AutoPersistManager::update_node(const NodePtr& node) {
  change_and_write(node, [&] {
    graph_.update_node(node);
    return true;
  });
}

AutoPersistManager::NodePtr AutoPersistManager::remove_node(const std::string& node_id) {
  return remove_and_write<NodePtr>(
      node_id, [&] { return graph_.remove_node(node_id); }, "deleted_nodes",
      [&] {
        return delete_or_throw(backend_.delete_node(node_id), [&] { return backend_.node_exists(node_id); },
                               "node", node_id);
      },
      &AutoPersistStats::total_nodes_deleted);
}

void AutoPersistManager::add_edge(const EdgePtr& edge) {
  change_and_write(edge, [&] {
    graph_.add_edge(edge);
    return true;
  });
}

void AutoPersistManager::update_edge(const EdgePtr& edge) {
  change_and_write(edge, [&] {
    graph_.update_edge(edge);
    return true;
  });
}

AutoPersistManager::EdgePtr AutoPersistManager::remove_edge(const std::string& edge_id) {
  return remove_and_write<EdgePtr>(
      edge_id, [&] { return graph_.remove_edge(edge_id); }, "deleted_edges",
      [&] {
        return delete_or_throw(backend_.delete_edge(edge_id), [&] { return backend_.edge_exists(edge_id); },
                               "edge", edge_id);
      },
      &AutoPersistStats::total_edges_deleted);
}

namespace {

// The pending sets a write-through save clears for its id.
constexpr std::string_view kNodeSaveMarks[] = {"dirty_nodes"};
constexpr std::string_view kEdgeSaveMarks[] = {"dirty_edges", "added_edges", "blob_changed_edges"};
std::span<const std::string_view> marks_of(const core::MemoryNode&) { return kNodeSaveMarks; }
std::span<const std::string_view> marks_of(const core::MemoryEdge&) { return kEdgeSaveMarks; }

}  // namespace

template <typename Ptr, typename Change>
void AutoPersistManager::change_and_write(const Ptr& item, const Change& change) {
  Ptr copy;
  std::optional<Write> write;
  {
    std::lock_guard held(lock_);
    auto graph_held = graph_.lock();
    if (!change() || mode_ != PersistMode::WRITE_THROUGH) return;
    copy = auto_persist_copy(*item);
    write = start_write(item->id, marks_of(*item));
  }
  persist(copy, *write);
}

template <typename Ptr, typename Remove, typename Erase>
Ptr AutoPersistManager::remove_and_write(const std::string& id, const Remove& remove, const char* deleted_list,
                                         const Erase& erase, std::int64_t AutoPersistStats::*counter) {
  Ptr removed;
  std::optional<Write> write;
  {
    std::lock_guard held(lock_);
    removed = remove();
    if (!removed || mode_ != PersistMode::WRITE_THROUGH) return removed;
    const std::string_view marks[] = {deleted_list};
    write = start_write(id, marks);
  }
  write_through(id, erase, *write, counter);
  return removed;
}

// ---------------------------------------------------------------------------
// Write-through

AutoPersistManager::Write AutoPersistManager::start_write(const std::string& id,
                                                          std::span<const std::string_view> keys) {
  // Everything that may fail comes before the turn is handed out: a turn
  // handed out always ends.
  Write write{graph_.new_persisted_record(), 0};
  for (std::string_view key : keys) write.record.add(key, id);
  InFlight& entry = in_flight_[id];
  if (entry.count > 0) entry.overlapped = true;
  ++entry.count;
  write.turn = entry.issued++;
  return write;
}

void AutoPersistManager::wait_turn(const std::string& id, std::uint64_t turn) {
  const auto my_turn = [&] {
    const auto it = in_flight_.find(id);
    return it == in_flight_.end() || it->second.ended == turn;
  };
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard held(lock_);
    if (my_turn()) return;
    hook = write_wait_hook_;
  }
  if (hook) {
    // The turn is waited for whatever the hook does.
    try {
      hook(id);
    } catch (const std::exception& e) {
      auto_persist_logger()->debug("write wait hook failed: {}", e.what());
    }
  }
  std::unique_lock held(lock_);
  turn_cv_.wait(held, my_turn);
}

void AutoPersistManager::persist(const NodePtr& copy, Write& write) {
  write_through(
      copy->id, [&] { return backend_.save_node(copy); }, write, &AutoPersistStats::total_nodes_saved);
}

void AutoPersistManager::persist(const EdgePtr& copy, Write& write) {
  write_through(
      copy->id, [&] { return backend_.save_edge(copy); }, write, &AutoPersistStats::total_edges_saved);
}

bool AutoPersistManager::end_write(const std::string& id) {
  const auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return true;
  ++it->second.ended;
  if (--it->second.count > 0) return false;
  // Two writes of one id that were under way together may have landed in
  // either order: the id stays pending for a flush to write the graph's state.
  const bool alone = !it->second.overlapped;
  in_flight_.erase(it);
  return alone;
}

void AutoPersistManager::write_through(const std::string& id, const std::function<bool()>& call, Write& write,
                                       std::int64_t AutoPersistStats::*counter) {
  bool written = false;
  std::exception_ptr failure;
  try {
    // An earlier write of this id (a save copied before a removal, say)
    // reaches the backend first.
    wait_turn(id, write.turn);
    written = call();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard held(lock_);
    const bool alone = end_write(id);
    if (!failure && written && alone) {
      try {
        // Keeps the mark when the id was changed again after the copy written.
        graph_.clear_persisted_changes(write.record);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  turn_cv_.notify_all();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      report_error(e);  // anything that is not an error passes on
      return;
    }
  }
  if (written) {
    std::lock_guard held(stats_mu_);
    ++(stats_.*counter);
  }
}

void AutoPersistManager::record_error(const std::string& text) {
  std::lock_guard held(stats_mu_);
  stats_.last_error = text;
}

void AutoPersistManager::report_error(const std::exception& error) {
  record_error(error.what());
  if (on_error_) on_error_(error);
}

// ---------------------------------------------------------------------------
// Queries

AutoPersistStats AutoPersistManager::get_stats() {
  const bool running = is_running();
  std::lock_guard held(stats_mu_);
  stats_.is_running = running;
  return stats_;
}

std::int64_t AutoPersistManager::get_pending_count() {
  std::lock_guard held(lock_);
  return static_cast<std::int64_t>(graph_.get_pending_change_counts().total);
}

bool AutoPersistManager::is_running() const {
  std::lock_guard held(wake_mu_);
  return worker_ && !worker_->finished;
}

void AutoPersistManager::set_write_wait_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard held(lock_);
  write_wait_hook_ = std::move(hook);
}

std::string AutoPersistManager::to_string() {
  const std::int64_t pending = get_pending_count();
  return fmt::format("AutoPersistManager(mode={}, pending={}, running={})", persist_mode_value(mode_),
                     pending, is_running() ? "True" : "False");
}

// ---------------------------------------------------------------------------
// Flush thread and lifecycle

void AutoPersistManager::start_thread() {
  const auto set_running = [this](bool running) {
    std::lock_guard held(stats_mu_);
    stats_.is_running = running;
  };
  // Before the start: a thread that halts at once clears it again.
  set_running(true);
  auto worker = std::make_unique<FlushWorker>();
  FlushWorker& started = *worker;
  try {
    worker->thread = platform::start_thread([this, &started] { flush_loop(started); });
  } catch (...) {
    set_running(false);
    throw;
  }
  std::unique_ptr<FlushWorker> previous;
  {
    std::lock_guard wake(wake_mu_);
    previous = std::move(worker_);
    worker_ = std::move(worker);
  }
  // Only called when no thread runs: a previous one has ended.
  if (previous) previous->thread.join_logged("the auto-persist flush thread");
}

bool AutoPersistManager::stop_worker(FlushWorker& worker) {
  std::unique_lock wake(wake_mu_);
  worker.stop = true;
  wake_cv_.notify_all();
  // Called from a callback on the flush thread itself: it ends after this tick.
  if (worker.thread.get_id() == std::this_thread::get_id()) return false;
  const bool ended = wake_cv_.wait_for(wake, std::chrono::duration<double>(stop_wait_seconds_),
                                       [&] { return worker.finished; });
  wake.unlock();
  if (ended) worker.thread.join_logged("the auto-persist flush thread");
  return ended;
}

void AutoPersistManager::flush_loop(FlushWorker& worker) {
  // Finished however the thread ends, so that a stop never waits in vain.
  struct Finished {
    AutoPersistManager& manager;
    FlushWorker& worker;
    ~Finished() {
      {
        std::lock_guard wake(manager.wake_mu_);
        worker.finished = true;
      }
      manager.wake_cv_.notify_all();
    }
  } finished{*this, worker};
  platform::set_current_thread_name("OrvelAutoPersist");
  try {
    for (;;) {
      const double interval = std::min(flush_interval(), kLongestWaitSeconds);
      {
        std::unique_lock wake(wake_mu_);
        if (wake_cv_.wait_for(wake, std::chrono::duration<double>(interval),
                              [&] { return worker.stop; }))
          break;
      }
      try {
        if (graph_.has_pending_changes()) flush();
      } catch (const std::exception& e) {
        // Pending changes stay for the next tick. An error of on_error ends
        // the thread below.
        report_error(e);
      }
      if (std::exception_ptr fatal = fatal_error()) {
        halt(base::error_text(fatal));
        break;
      }
    }
  } catch (const std::exception& e) {
    auto_persist_logger()->error("AutoPersist flush thread stopped by an error of its error handler: {}",
                                 e.what());
  } catch (...) {
    auto_persist_logger()->error("AutoPersist flush thread stopped by an unknown error");
  }
}

void AutoPersistManager::halt(const std::string& reason) {
  {
    std::lock_guard held(stats_mu_);
    stats_.halted_reason = reason;
    stats_.is_running = false;
  }
  auto_persist_logger()->error(
      "AutoPersist HALTED (permanent persist error -- retrying cannot succeed; pending changes "
      "remain in RAM only): {}",
      reason);
}

void AutoPersistManager::pause() {
  std::lock_guard life(lifecycle_mu_);
  if (!is_running()) return;
  stop_worker(*worker_);
  std::lock_guard held(stats_mu_);
  stats_.is_running = false;
}

void AutoPersistManager::resume() {
  std::lock_guard life(lifecycle_mu_);
  if (mode_ != PersistMode::WRITE_BEHIND || is_running()) return;
  start_thread();
}

FlushResult AutoPersistManager::close() {
  {
    std::lock_guard life(lifecycle_mu_);
    if (worker_) {
      const bool ended = stop_worker(*worker_);
      std::unique_ptr<FlushWorker> stopped;
      {
        std::lock_guard wake(wake_mu_);
        stopped = std::move(worker_);
      }
      // Still inside a flush: it ends after that flush; joined later.
      if (!ended) retired_.push_back(std::move(stopped));
      std::lock_guard held(stats_mu_);
      stats_.is_running = false;
    }
  }
  return flush();
}

AutoPersistScope::~AutoPersistScope() {
  try {
    manager_.close();
  } catch (const std::exception& e) {
    auto_persist_logger()->error("AutoPersist close at the end of a scope failed: {}", e.what());
  } catch (...) {
    auto_persist_logger()->error("AutoPersist close at the end of a scope failed");
  }
}

// ---------------------------------------------------------------------------
// Factory

std::unique_ptr<AutoPersistManager> create_auto_persist_manager(
    core::MemoryGraph& graph, StorageBackend& backend, const std::string& mode,
    double flush_interval, AutoPersistManager::FlushCallback on_flush,
    AutoPersistManager::ErrorCallback on_error) {
  static constexpr std::pair<std::string_view, PersistMode> kModes[] = {
      {"write_through", PersistMode::WRITE_THROUGH},
      {"write_behind", PersistMode::WRITE_BEHIND},
      {"manual", PersistMode::MANUAL},
  };
  const std::string wanted = base::py_lower(mode);
  for (const auto& [name, value] : kModes)
    if (name == wanted)
      return std::make_unique<AutoPersistManager>(graph, backend, value, flush_interval,
                                                  std::move(on_flush), std::move(on_error));
  throw base::ValueError("Invalid mode: " + mode + ". Valid modes: write_through, write_behind, manual");
}

}  // namespace orvel::storage
