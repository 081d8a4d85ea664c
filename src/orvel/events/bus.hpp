#pragma once
// The in-process event bus: handlers subscribe by kind, by category or to
// every event; each published event goes to its handlers as one task per
// handler call on the bus's worker pool. A failing handler is counted, logged
// and reported to an optional callback, and harms no one else. There are no
// priorities, no delivery order, no retries and no back-pressure.
//
// Locks: the handler-table lock and the history lock are never held together,
// and neither while a handler runs, so a handler may subscribe, unsubscribe or
// publish on the bus that runs it. It may not wait for itself: close(true)
// from one of the bus's handlers, and emit_sync from the handler of a
// one-worker bus, throw base::RuntimeError instead of hanging.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/shared_slot.hpp"
#include "orvel/events/types.hpp"
#include "orvel/events/worker_pool.hpp"

namespace orvel::events {

// Raised when publishing on a closed bus: "EventBus has been closed".
class EventBusClosed : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
};

// A key handlers are registered under: a kind, or a text. A text key is kept
// as given and never turned into a kind, so it receives nothing.
using KindKey = std::variant<EventType, std::string>;

// Told of every failing handler call: the error, the event and the handler.
using ErrorCallback = std::function<void(const std::exception& error, const Event& event, const HandlerPtr& handler)>;

// The counters of one bus. Written from several threads without a lock: the
// counters are atomic and the time and text are replaced whole, so a reader
// sees no half-written field but gets no consistency across fields.
class EventBusStats {
  static constexpr std::int64_t kUnset = INT64_MIN;

 public:
  // What the publisher writes and what the workers write lie on separate
  // cache lines, so that neither slows the other.
  std::atomic<std::int64_t> events_emitted{0};

 private:
  std::atomic<std::int64_t> last_event_time_us_{kUnset};

 public:
  alignas(64) std::atomic<std::int64_t> events_delivered{0};
  std::atomic<std::int64_t> events_failed{0};
  std::atomic<std::int64_t> handlers_registered{0};

  std::optional<base::Timestamp> last_event_time() const;
  std::optional<std::string> last_error() const;
  void set_last_event_time(base::Timestamp t);
  void set_last_error(std::string text);

  // {"events_emitted", "events_delivered", "events_failed",
  //  "handlers_registered", "last_event_time" (ISO text or null),
  //  "last_error" (text or null)}
  base::Json to_dict() const;

 private:
  core::SharedSlot<const std::string> last_error_;
};

struct EventBusOptions {
  int max_workers = 4;  // below 1: base::ValueError
  bool enable_history = false;
  std::int64_t history_max_size = 10000;  // 0 or below keeps nothing
  ErrorCallback on_error{};
  const base::Clock* clock = nullptr;  // last_event_time; the system clock when null
};

class EventBus {
 public:
  explicit EventBus(EventBusOptions options = {});
  // Closes (waiting for every accepted task) and joins the workers.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // ---- subscriptions (base::ValueError for a null handler or a kind outside
  // the enumeration) ---------------------------------------------------------
  // A handler already under the key is not added again.
  void subscribe(const KindKey& event_type, const HandlerPtr& handler);
  // subscribe() for each key in turn; no lock of its own.
  template <typename Range>
  void subscribe_many(const Range& event_types, const HandlerPtr& handler) {
    for (const auto& key : event_types) subscribe(KindKey(key), handler);
  }
  void subscribe_many(std::initializer_list<KindKey> event_types, const HandlerPtr& handler);
  // "graph", "epistemic", "connection", "contradiction", "consolidation",
  // "system", "sorvask" or "all", in any case; "all" registers the handler
  // under every kind. Anything else: base::ValueError
  // "Unknown category: <category>. Valid: graph, epistemic, ...".
  void subscribe_category(std::string_view category, const HandlerPtr& handler);
  // Adds the handler to the handlers of every event.
  void subscribe_all(const HandlerPtr& handler);
  // Whether an entry was removed.
  bool unsubscribe(const KindKey& event_type, const HandlerPtr& handler);
  // Removes the handler from every key and from the handlers of every event;
  // returns the number of entries removed.
  std::size_t unsubscribe_all(const HandlerPtr& handler);

  // ---- publishing ------------------------------------------------------------
  // One task per handler of the event's kind, then per handler of every event;
  // their futures in that order. Never waits for a handler. Throws
  // EventBusClosed on a closed bus.
  std::vector<TaskFuture> emit(EventPtr event);
  std::vector<TaskFuture> emit(Event event);
  // emit(), then waits for every task; returns how many ran to their end
  // (failed handler calls included, cancelled tasks not).
  std::size_t emit_sync(EventPtr event);
  std::size_t emit_sync(Event event);
  // emit() for each event in order; the futures of all of them. A closed bus
  // ends the batch with EventBusClosed.
  std::vector<TaskFuture> emit_batch(const std::vector<EventPtr>& events);

  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  // Refuses publishing from now on. wait: returns once every accepted task has
  // finished; otherwise cancels the queued tasks and returns at once. A second
  // call does nothing.
  void close(bool wait = true);

  // ---- history and statistics (work on a closed bus too) ---------------------
  // The latest `limit` recorded events (of that kind, when given), oldest first.
  std::vector<EventPtr> get_history(std::optional<EventType> event_type = std::nullopt,
                                    std::int64_t limit = 100) const;
  // Empties the history; returns the number of events removed.
  std::size_t clear_history();
  // The bus's own record, its registration count refreshed.
  const EventBusStats& get_stats();
  // Registrations under one key (global handlers not counted), or all of them.
  std::size_t get_handler_count(const std::optional<KindKey>& event_type = std::nullopt) const;
  // "EventBus(handlers=3, emitted=10, closed=False)"
  std::string str();

 private:
  class HandlerTask;
  using HandlerList = std::vector<HandlerPtr>;
  using ListPtr = std::shared_ptr<const HandlerList>;

  friend void reset_default_bus();

  void invoke_handler(const HandlerPtr& handler, const Event& event);
  void handler_failed(const std::exception& error, const HandlerPtr& handler, const Event& event);
  void record_history(const EventPtr& event);
  std::size_t count_registrations() const;  // lock_ held
  void refuse_close_from_own_worker() const;

  const bool enable_history_;
  const std::int64_t history_max_size_;
  const ErrorCallback on_error_;
  const base::Clock& clock_;

  mutable std::recursive_mutex lock_;
  // Per-kind lists by kind value (index 0 unused), replaced whole on change so
  // that emit copies two pointers under the lock.
  std::array<ListPtr, EVENT_TYPE_COUNT + 1> handlers_;
  std::map<std::string, HandlerList, std::less<>> text_handlers_;
  ListPtr global_handlers_;

  mutable std::mutex history_lock_;
  std::deque<EventPtr> history_;

  EventBusStats stats_;
  std::atomic<bool> closed_{false};

  // Last, so that it is destroyed first: running tasks still reach the rest.
  WorkerPool pool_;
};

// The process-wide bus (4 workers, no history, no error callback), created on
// first use and again after it was closed.
std::shared_ptr<EventBus> get_default_bus();
// Closes the process-wide bus, waiting for its tasks, and forgets it. The bus
// is closed outside the module lock, so its handlers may call
// get_default_bus() meanwhile (they get a new bus).
void reset_default_bus();

}  // namespace orvel::events
