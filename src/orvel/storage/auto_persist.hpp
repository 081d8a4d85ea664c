#pragma once
// Auto-persist: mirrors a memory graph's pending changes into a storage
// backend, for a host that embeds the graph (the daemon does not use it).
//
// Three modes: write-through writes each change made through the manager at
// once; write-behind leaves changes pending and a flush thread writes them
// every `flush_interval` seconds; manual writes only on flush() or close().
// Every flush is reported as a FlushResult; the manager keeps running
// AutoPersistStats. A write that can never succeed (PermanentPersistError)
// halts the flush thread for good; the changes stay pending in the graph.
//
// A flush pages in nothing it need not: a node the graph holds as a stub and
// whose one pending change is its accessibility (decay writes stubs so) is
// saved through the store's accessibility (StorageBackend::
// update_accessibility_bulk, one call per pass); only the ids the store
// leaves out are paged in and saved whole, like every other changed node.
//
// Nothing is lost and nothing failed is reported as written:
// - a pass clears only the ids of its own snapshot, so a change made beside
//   the manager while the pass runs stays pending;
// - a save the backend declines stays pending, and the pass carries an error;
// - a delete that answers false while the record is still there failed: it
//   stays pending and the pass carries an error (false with no record left
//   means there was nothing to delete);
// - the write-through calls of one id reach the backend one at a time, in
//   the order of their changes, so a save copied before a removal never lands
//   after that removal's delete and brings the record back;
// - a write-through clears its mark only when the id was not changed again
//   since the copy it wrote and no other write of that id is still on its way
//   to the backend (which could land after it with an older copy); otherwise
//   the id waits for the next flush or close.
//
// Locks: `lock_` (plain mutex) orders the manager's own graph access and is
// always taken before the graph's lock, never inside it. Backend writes save
// copies taken under the graph's lock. Callbacks run without `lock_` and may
// call back into the manager (get_pending_count, to_string), but not from a
// backend call made by a pass.
//
// Lifetime: the graph and the backend are held by reference and must outlive
// the manager. The destructor stops and joins the flush thread without
// flushing: call close() (or hold an AutoPersistScope) to write what is left.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"

namespace orvel::core {
class MemoryGraph;
class MemoryNode;
class MemoryEdge;
class PendingChanges;
}  // namespace orvel::core

namespace orvel::storage {

class StorageBackend;

enum class PersistMode { WRITE_THROUGH, WRITE_BEHIND, MANUAL };

// "write_through", "write_behind", "manual".
std::string_view persist_mode_value(PersistMode mode);

// One flush. Every field has a default; `timestamp` is read afresh for each
// record.
struct FlushResult {
  std::int64_t nodes_saved = 0;
  std::int64_t edges_saved = 0;
  std::int64_t nodes_deleted = 0;
  std::int64_t edges_deleted = 0;
  double duration_ms = 0.0;
  base::Timestamp timestamp = base::system_clock().now();
  std::optional<std::string> error;

  std::int64_t total_operations() const {
    return nodes_saved + edges_saved + nodes_deleted + edges_deleted;
  }
  // False whenever an error is present, an empty one included.
  bool success() const { return !error.has_value(); }
  // "FlushResult(error='...')" for a non-empty error, else
  // "FlushResult(saved=3n/2e, deleted=1n/0e, duration=12.5ms)".
  std::string to_string() const;
};

// The running statistics of one manager.
struct AutoPersistStats {
  PersistMode mode = PersistMode::WRITE_BEHIND;
  std::int64_t flush_count = 0;  // passes run, failed ones included
  std::int64_t total_nodes_saved = 0;
  std::int64_t total_edges_saved = 0;
  std::int64_t total_nodes_deleted = 0;
  std::int64_t total_edges_deleted = 0;
  double total_duration_ms = 0.0;
  std::optional<base::Timestamp> last_flush;
  std::optional<std::string> last_error;  // kept after later successes
  std::optional<double> flush_interval;   // write-behind only
  bool is_running = false;
  std::optional<std::string> halted_reason;

  // The twelve fields in order; mode as its value text, last_flush as ISO
  // text, absent values as null.
  base::Json to_dict() const;
};

class AutoPersistManager {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;
  using EdgePtr = std::shared_ptr<core::MemoryEdge>;
  using FlushCallback = std::function<void(const FlushResult&)>;
  using ErrorCallback = std::function<void(const std::exception&)>;

  // How long pause() and close() wait for the flush thread to end.
  static constexpr double STOP_WAIT_SECONDS = 10.0;

  // Throws ValueError for a flush_interval that is not a finite number above
  // 0. In write-behind mode the flush thread runs when this returns.
  AutoPersistManager(core::MemoryGraph& graph, StorageBackend& backend,
                     PersistMode mode = PersistMode::WRITE_BEHIND, double flush_interval = 5.0,
                     FlushCallback on_flush = nullptr, ErrorCallback on_error = nullptr,
                     const base::Clock& clock = base::system_clock(),
                     double stop_wait_seconds = STOP_WAIT_SECONDS);
  // Stops and joins the flush thread; writes nothing.
  ~AutoPersistManager();
  AutoPersistManager(const AutoPersistManager&) = delete;
  AutoPersistManager& operator=(const AutoPersistManager&) = delete;

  core::MemoryGraph& graph() const { return graph_; }
  StorageBackend& backend() const { return backend_; }
  PersistMode mode() const { return mode_; }
  double flush_interval() const;
  // Takes effect at the flush thread's next wait. Throws ValueError as the
  // constructor does.
  void set_flush_interval(double seconds);
  // The permanent persist error that halted the manager, or null. Never cleared.
  std::exception_ptr fatal_error() const;

  // Writes the graph's pending changes in one pass. Errors are reported in
  // the result, in last_error and to on_error, never thrown; only an error of
  // on_error or on_flush reaches the caller.
  FlushResult flush();

  // Change the graph under the manager's lock; in write-through mode the
  // change is then written at once. Graph errors reach the caller unchanged;
  // write errors are reported (last_error, on_error) and leave the change
  // pending. A node the graph refuses as duplicate content is not written.
  void add_node(const NodePtr& node);
  void update_node(const NodePtr& node);
  NodePtr remove_node(const std::string& node_id);
  void add_edge(const EdgePtr& edge);
  void update_edge(const EdgePtr& edge);
  EdgePtr remove_edge(const std::string& edge_id);

  // A copy of the statistics, with is_running refreshed.
  AutoPersistStats get_stats();
  // The graph's pending changes: the summed size of its six dirty and deleted sets.
  std::int64_t get_pending_count();
  // Whether a flush thread exists and has not ended.
  bool is_running() const;
  // Stops the flush thread (waiting for it at most the stop wait); flushes nothing.
  void pause();
  // Starts a flush thread in write-behind mode when none runs.
  void resume();
  // Stops the flush thread, then flushes (in every mode, on every call). The
  // manager stays usable.
  FlushResult close();

  // "AutoPersistManager(mode=manual, pending=0, running=False)"
  std::string to_string();

  // Called with the id, on the thread of a write-through that has to wait for
  // an earlier write of the same id to reach the backend, just before it
  // waits (without the manager's lock; tests use it to act at that point).
  void set_write_wait_hook(std::function<void(const std::string&)> hook);

 private:
  struct FlushWorker;

  void start_thread();
  // Sets the worker's stop flag and waits for it to end; true when it ended
  // (and was joined).
  bool stop_worker(FlushWorker& worker);
  void flush_loop(FlushWorker& worker);
  void halt(const std::string& reason);

  // Write-through. start_write (under lock_ and the graph's lock, right after
  // the change and beside the copy) counts the write of `id` as under way,
  // gives it its turn among the writes of that id, and stamps the record that
  // will clear its mark, listing `id` under `keys`. write_through waits for
  // its turn, makes the backend call outside the lock, then, on a true
  // answer, clears the record under it (see the header comment) and raises
  // `counter`. An error is reported (last_error, on_error) and leaves the
  // change pending.
  struct Write;  // the record and the turn of one write (auto_persist.cpp)
  Write start_write(const std::string& id, std::span<const std::string_view> keys);
  // Waits, without lock_, until every earlier write of `id` has ended.
  void wait_turn(const std::string& id, std::uint64_t turn);
  // Runs `change` on the graph under lock_ and the graph's lock; when it
  // took (true) and writes go through, writes a copy of `item` as it then
  // stood.
  template <typename Ptr, typename Change>
  void change_and_write(const Ptr& item, const Change& change);
  // Takes `id` out of the graph with `remove`; when it was there and writes
  // go through, lists it under `deleted_list` and deletes it with `erase`.
  template <typename Ptr, typename Remove, typename Erase>
  Ptr remove_and_write(const std::string& id, const Remove& remove, const char* deleted_list, const Erase& erase,
                       std::int64_t AutoPersistStats::*counter);
  void persist(const NodePtr& copy, Write& write);
  void persist(const EdgePtr& copy, Write& write);
  void write_through(const std::string& id, const std::function<bool()>& call, Write& write,
                     std::int64_t AutoPersistStats::*counter);
  // Under lock_: ends this write's turn; true when no other write of `id` was
  // under way beside this one.
  bool end_write(const std::string& id);

  void record_error(const std::string& text);
  void report_error(const std::exception& error);

  core::MemoryGraph& graph_;
  StorageBackend& backend_;
  const PersistMode mode_;
  const FlushCallback on_flush_;
  const ErrorCallback on_error_;
  const base::Clock& clock_;
  const double stop_wait_seconds_;

  // Pass, change operations, write-through clearing, pending count.
  std::mutex lock_;
  // Ids with write-through backend calls under way (under lock_): how many,
  // whether two were under way at once, and the turns handed out and ended
  // (a write's backend call starts once every earlier turn has ended).
  struct InFlight {
    int count = 0;
    bool overlapped = false;
    std::uint64_t issued = 0;
    std::uint64_t ended = 0;
  };
  std::unordered_map<std::string, InFlight> in_flight_;
  // Signalled (with lock_) when a turn ends.
  std::condition_variable turn_cv_;
  std::function<void(const std::string&)> write_wait_hook_;  // under lock_

  // Statistics, flush interval and the fatal error.
  mutable std::mutex stats_mu_;
  AutoPersistStats stats_;
  double flush_interval_;
  std::exception_ptr fatal_error_;

  // pause, resume, close and destruction, one at a time.
  std::mutex lifecycle_mu_;
  // The worker pointers and each worker's stop and finished flags; the flush
  // thread waits on wake_cv_.
  mutable std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::unique_ptr<FlushWorker> worker_;
  // Workers that close() stopped but that were still inside a flush after the
  // stop wait; joined once they end, at the latest by the destructor.
  std::vector<std::unique_ptr<FlushWorker>> retired_;
};

// Scoped use: closes the manager when the scope ends, however it ends. An
// error of close() is logged, never thrown from here.
class AutoPersistScope {
 public:
  explicit AutoPersistScope(AutoPersistManager& manager) : manager_(manager) {}
  ~AutoPersistScope();
  AutoPersistScope(const AutoPersistScope&) = delete;
  AutoPersistScope& operator=(const AutoPersistScope&) = delete;

  AutoPersistManager& manager() const { return manager_; }
  AutoPersistManager* operator->() const { return &manager_; }

 private:
  AutoPersistManager& manager_;
};

// Builds a manager from a mode name, case-insensitive ("write_through",
// "write_behind", "manual"). Throws ValueError "Invalid mode: <mode>. Valid
// modes: write_through, write_behind, manual" for any other name.
std::unique_ptr<AutoPersistManager> create_auto_persist_manager(
    core::MemoryGraph& graph, StorageBackend& backend, const std::string& mode = "write_behind",
    double flush_interval = 5.0, AutoPersistManager::FlushCallback on_flush = nullptr,
    AutoPersistManager::ErrorCallback on_error = nullptr);

}  // namespace orvel::storage
