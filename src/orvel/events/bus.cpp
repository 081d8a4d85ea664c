/*
 * Hands published events to subscribed handlers on a worker pool. The per-kind and global handler
 * lists are replaced whole under lock_, so emit copies two list pointers under that lock and
 * builds one HandlerTask per handler outside it. A task runs invoke_handler on a pool thread,
 * which counts the delivery or passes the exception to handler_failed, while the publisher holds
 * the futures. Once closed_ is set, later emits throw EventBusClosed. The bounded history has a
 * lock of its own, and the process-wide bus is made on demand and replaced once it is closed.
 */
#include "orvel/events/bus.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"

namespace orvel::events {

namespace {

const base::Logger& bus_logger() {
  static const base::Logger& l = base::get_logger("orvel.events.bus");
  return l;
}

constexpr std::string_view kClosedMessage = "EventBus has been closed";
constexpr std::string_view kCloseFromOwnWorker =
    "EventBus.close(wait=True) called from one of the bus's own handlers: the close would wait for that handler";
constexpr std::string_view kSyncFromOwnWorker =
    "EventBus.emit_sync called from a handler of a bus with one worker: the wait would never end";

// The category keys of subscribe_category, in the order the error lists them.
constexpr std::array<std::pair<std::string_view, const EventCategory*>, 8> kCategoryKeys = {{
    {"graph", &GRAPH_EVENTS},
    {"epistemic", &EPISTEMIC_EVENTS},
    {"connection", &CONNECTION_EVENTS},
    {"contradiction", &CONTRADICTION_EVENTS},
    {"consolidation", &CONSOLIDATION_EVENTS},
    {"system", &SYSTEM_EVENTS},
    {"sorvask", &SORVASK_EVENTS},
    {"all", &ALL_EVENTS},
}};

std::string key_text(const KindKey& key) {
  if (const auto* type = std::get_if<EventType>(&key)) return std::string(event_type_name(*type));
  return std::get<std::string>(key);
}

// Subscribing refuses a null handler so that invoke_handler can dereference what it finds in a
// list without a test.
void require_handler(const HandlerPtr& handler) {
  if (!handler) throw base::ValueError("handler must not be null");
}

// Has to run before the kind's value is used as an index into handlers_.
void require_kind(EventType type) {
  if (!is_valid_event_type(type))
    throw base::ValueError("not an event kind: EventType(" + std::to_string(event_type_value(type)) + ")");
}

// Handlers are compared as pointers, by identity: two handler objects wrapping the same function
// are two different subscribers.
bool holds(const std::vector<HandlerPtr>& list, const HandlerPtr& handler) {
  return std::find(list.begin(), list.end(), handler) != list.end();
}

// Removes the first entry equal to `handler`; whether there was one.
bool remove_first(std::vector<HandlerPtr>& list, const HandlerPtr& handler) {
  const auto it = std::find(list.begin(), list.end(), handler);
  if (it == list.end()) return false;
  // One erase is enough, because subscribing refuses a second copy of a handler in the same list.
  // The remaining handlers keep their order.
  list.erase(it);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics

std::optional<base::Timestamp> EventBusStats::last_event_time() const {
  // kUnset marks that no event has been emitted yet. Relaxed order is enough since no other data
  // is read on the strength of this value.
  const std::int64_t us = last_event_time_us_.load(std::memory_order_relaxed);
  if (us == kUnset) return std::nullopt;
  return base::Timestamp(us);
}

std::optional<std::string> EventBusStats::last_error() const {
  // Loads one shared pointer and works on that, so the text stays alive while it is copied even if
  // another worker stores a newer error meanwhile.
  const auto text = last_error_.load();
  if (!text) return std::nullopt;
  return *text;
}

void EventBusStats::set_last_event_time(base::Timestamp t) {
  last_event_time_us_.store(t.us, std::memory_order_relaxed);
}

void EventBusStats::set_last_error(std::string text) {
  last_error_.store(std::make_shared<const std::string>(std::move(text)));
}

// The counters are read one after another without a common lock. During traffic the result may mix
// moments, for example a delivery whose event came after events_emitted was read.
base::Json EventBusStats::to_dict() const {
  base::Json d = base::Json::object();
  d["events_emitted"] = events_emitted.load();
  d["events_delivered"] = events_delivered.load();
  d["events_failed"] = events_failed.load();
  d["handlers_registered"] = handlers_registered.load();
  const auto time = last_event_time();
  d["last_event_time"] = time ? base::Json(base::format_iso(*time)) : base::Json(nullptr);
  const auto error = last_error();
  d["last_error"] = error ? base::Json(*error) : base::Json(nullptr);
  return d;
}

// ---------------------------------------------------------------------------
// One handler call, the body of every pool task

// The task keeps the handler alive through the list it was taken from (lists
// are replaced whole, never changed), not through a reference of its own: the
// handler's count lies beside the handler, which every worker calling it
// reads, and the publisher would write that line for every task.
class EventBus::HandlerTask final : public PoolTask {
 public:
  // `handler` must point into `*list`. Moving the list pointer does not move the list itself, so
  // the address stays good for as long as list_ is held.
  HandlerTask(EventBus* bus, ListPtr list, const HandlerPtr* handler, EventPtr event)
      : bus_(bus), list_(std::move(list)), handler_(handler), event_(std::move(event)) {}

 protected:
  void run() override { bus_->invoke_handler(*handler_, *event_); }

 private:
  // Not owned: the bus destructor normally waits for the pool while the members used by the tasks
  // still exist.
  EventBus* bus_;
  ListPtr list_;
  const HandlerPtr* handler_;  // in *list_
  EventPtr event_;
};

// Runs on a pool thread. A std::exception from the handler ends here, so one failing handler does
// not affect the others and its task still returns normally.
void EventBus::invoke_handler(const HandlerPtr& handler, const Event& event) {
  try {
    (*handler)(event);
  } catch (const std::exception& e) {
    // The handler may have released the last reference to the bus, in which case `this` is gone.
    // This static check must therefore come before any use of a member, on the failure path and on
    // the normal one below.
    if (WorkerPool::destroyed_under_current_task()) return;  // the handler dropped the bus
    handler_failed(e, handler, event);
    return;
  }
  if (WorkerPool::destroyed_under_current_task()) return;
  stats_.events_delivered.fetch_add(1, std::memory_order_relaxed);
}

// Counts and logs before calling on_error_, so the failure is recorded even if that callback
// throws. The callback runs on the worker's thread, and several workers may be in it at once.
void EventBus::handler_failed(const std::exception& error, const HandlerPtr& handler, const Event& event) {
  stats_.events_failed.fetch_add(1, std::memory_order_relaxed);
  stats_.set_last_error(error.what());
  bus_logger()->error("Handler {} failed for {}: {}\n{}: {}", handler->text(), event_type_name(event.type()),
                      error.what(), base::error_type_name(error), error.what());
  if (!on_error_) return;
  try {
    on_error_(error, event, handler);
  } catch (const std::exception& callback_error) {
    bus_logger()->debug("Event bus on_error callback guard failed: {}", callback_error.what());
  }
}

// ---------------------------------------------------------------------------
// Construction and subscriptions

EventBus::EventBus(EventBusOptions options)
    : enable_history_(options.enable_history),
      history_max_size_(options.history_max_size),
      on_error_(std::move(options.on_error)),
      clock_(options.clock ? *options.clock : base::system_clock()),
      pool_(options.max_workers, "OrvelEventBus") {}

// The exchange returns the earlier state, so a bus already closed by close() is not shut down a
// second time here.
EventBus::~EventBus() {
  // A bus dropped by one of its own handlers leaves the waiting to the pool,
  // which cannot wait for that handler.
  if (!closed_.exchange(true) && !pool_.runs_on_this_thread()) {
    pool_.shutdown(true);
    bus_logger()->debug("EventBus closed");
  }
}

// A handler already in the list is ignored without an error and does not raise
// handlers_registered. The same handler under two kinds counts as two registrations.
void EventBus::subscribe(const KindKey& event_type, const HandlerPtr& handler) {
  require_handler(handler);
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (const auto* type = std::get_if<EventType>(&event_type)) {
    require_kind(*type);
    ListPtr& slot = handlers_[event_type_value(*type)];
    if (slot && holds(*slot, handler)) return;
    // Adds to a copy, never to the current list: queued tasks hold pointers to its elements, and a
    // push_back there could move them.
    auto next = slot ? std::make_shared<HandlerList>(*slot) : std::make_shared<HandlerList>();
    next->push_back(handler);
    slot = std::move(next);
  } else {
    // Text-keyed lists are changed in place. That is possible because emit takes no snapshot of
    // them, so no task points into them.
    HandlerList& list = text_handlers_[std::get<std::string>(event_type)];
    if (holds(list, handler)) return;
    list.push_back(handler);
  }
  stats_.handlers_registered.fetch_add(1, std::memory_order_relaxed);
  bus_logger()->debug("Handler subscribed to {}", key_text(event_type));
}

// Each key is subscribed under its own hold of the lock. If a key is refused, the ones before it
// stay subscribed.
void EventBus::subscribe_many(std::initializer_list<KindKey> event_types, const HandlerPtr& handler) {
  for (const KindKey& key : event_types) subscribe(key, handler);
}

void EventBus::subscribe_category(std::string_view category, const HandlerPtr& handler) {
  // Only the lower-cased copy is compared, so "GRAPH" finds "graph"; the error below quotes the
  // category as it was given.
  const std::string key = base::py_lower(category);
  for (const auto& [name, set] : kCategoryKeys) {
    if (name == key) {
      subscribe_many(*set, handler);
      return;
    }
  }
  std::string message = "Unknown category: ";
  message += category;
  message += ". Valid: ";
  for (std::size_t i = 0; i < kCategoryKeys.size(); ++i) {
    if (i > 0) message += ", ";
    message += kCategoryKeys[i].first;
  }
  throw base::ValueError(message);
}

// The duplicate check covers the global list alone. A handler that is also subscribed to a kind
// gets an event of that kind twice, once from each list.
void EventBus::subscribe_all(const HandlerPtr& handler) {
  require_handler(handler);
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (global_handlers_ && holds(*global_handlers_, handler)) return;
  auto next = global_handlers_ ? std::make_shared<HandlerList>(*global_handlers_) : std::make_shared<HandlerList>();
  next->push_back(handler);
  global_handlers_ = std::move(next);
  stats_.handlers_registered.fetch_add(1, std::memory_order_relaxed);
  bus_logger()->debug("Global handler subscribed");
}

// Returns false where there is nothing to remove, including for an invalid kind, which subscribe
// would throw on. Tasks already made from the old list still call the handler after this returns.
bool EventBus::unsubscribe(const KindKey& event_type, const HandlerPtr& handler) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (const auto* type = std::get_if<EventType>(&event_type)) {
    if (!is_valid_event_type(*type)) return false;
    ListPtr& slot = handlers_[event_type_value(*type)];
    if (!slot || !holds(*slot, handler)) return false;
    auto next = std::make_shared<HandlerList>(*slot);
    remove_first(*next, handler);
    slot = std::move(next);
  } else {
    const auto it = text_handlers_.find(std::get<std::string>(event_type));
    if (it == text_handlers_.end() || !remove_first(it->second, handler)) return false;
  }
  stats_.handlers_registered.fetch_sub(1, std::memory_order_relaxed);
  bus_logger()->debug("Handler unsubscribed from {}", key_text(event_type));
  return true;
}

// Counts lists, not handlers: a handler under two kinds and in the global list gives 3.
std::size_t EventBus::unsubscribe_all(const HandlerPtr& handler) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::size_t removed = 0;
  const auto remove_from = [&](ListPtr& slot) {
    if (!slot || !holds(*slot, handler)) return;
    auto next = std::make_shared<HandlerList>(*slot);
    remove_first(*next, handler);
    slot = std::move(next);
    ++removed;
  };
  for (ListPtr& slot : handlers_) remove_from(slot);
  for (auto& [key, list] : text_handlers_) {
    if (remove_first(list, handler)) ++removed;
  }
  remove_from(global_handlers_);
  stats_.handlers_registered.fetch_sub(static_cast<std::int64_t>(removed), std::memory_order_relaxed);
  return removed;
}

// ---------------------------------------------------------------------------
// Publishing

std::vector<TaskFuture> EventBus::emit(Event event) { return emit(std::make_shared<const Event>(std::move(event))); }

// The event enters the history before any handler can run, so a handler that reads the history
// finds it there. Events with no receivers are recorded and counted as well.
std::vector<TaskFuture> EventBus::emit(EventPtr event) {
  if (!event) throw base::ValueError("event must not be null");
  if (is_closed()) throw EventBusClosed(std::string(kClosedMessage));
  if (enable_history_) record_history(event);

  ListPtr by_kind;
  ListPtr global;
  {
    // The lock covers only the copying of two pointers. A subscription made after this point does
    // not affect this event.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // An event with an invalid kind is not refused; it reaches the global handlers only.
    if (is_valid_event_type(event->type())) by_kind = handlers_[event_type_value(event->type())];
    global = global_handlers_;
  }
  stats_.events_emitted.fetch_add(1, std::memory_order_relaxed);
  stats_.set_last_event_time(clock_.now());

  const std::size_t receivers = (by_kind ? by_kind->size() : 0) + (global ? global->size() : 0);
  // The few tasks of a usual event are gathered on the stack.
  constexpr std::size_t kGatheredOnStack = 8;
  std::array<WorkerPool::TaskPtr, kGatheredOnStack> on_stack;
  std::vector<WorkerPool::TaskPtr> on_heap;
  // Two kind handlers and one global handler make 3 tasks, which fit the stack array. Up to 8 stay
  // there; with 9 the vector is sized and the span below uses it instead.
  if (receivers > on_stack.size()) on_heap.resize(receivers);
  const std::span<WorkerPool::TaskPtr> tasks(on_heap.empty() ? on_stack.data() : on_heap.data(), receivers);
  std::size_t next = 0;
  for (const ListPtr* list : {&by_kind, &global}) {
    if (!*list) continue;
    // Iterates by reference because the task stores the element's address; a copy would leave it
    // pointing at a dead local.
    for (const HandlerPtr& handler : **list)
      tasks[next++] = std::make_shared<HandlerTask>(this, *list, &handler, event);
  }
  // Refused only when a close on another thread came in between: those
  // handlers get no task, and the caller no error.
  const bool accepted = tasks.empty() || pool_.submit(tasks);

  if (bus_logger()->should_log(spdlog::level::debug))
    bus_logger()->debug("Emitted {} to {} handlers", event_type_name(event->type()), receivers);

  std::vector<TaskFuture> futures;
  // The event has already been counted as emitted, although its handlers will not run.
  if (!accepted) return futures;
  futures.reserve(tasks.size());
  for (WorkerPool::TaskPtr& task : tasks) futures.emplace_back(std::move(task));
  return futures;
}

std::size_t EventBus::emit_sync(Event event) { return emit_sync(std::make_shared<const Event>(std::move(event))); }

std::size_t EventBus::emit_sync(EventPtr event) {
  // The only worker would be waiting for a task that needs that same worker. With more workers the
  // call is allowed, but it occupies one of them until the handlers finish.
  if (pool_.size() == 1 && pool_.runs_on_this_thread()) throw base::RuntimeError(std::string(kSyncFromOwnWorker));
  std::size_t finished = 0;
  for (const TaskFuture& future : emit(std::move(event))) {
    try {
      future.get();
      // Counts futures that end without an exception. Since invoke_handler catches a handler's
      // std::exception, a handler that failed that way is included; events_failed shows those.
      ++finished;
    } catch (const std::exception& e) {
      bus_logger()->debug("Event future result guard failed: {}", e.what());
    }
  }
  return finished;
}

std::vector<TaskFuture> EventBus::emit_batch(const std::vector<EventPtr>& events) {
  if (is_closed()) throw EventBusClosed(std::string(kClosedMessage));  // an empty batch too
  std::vector<TaskFuture> all;
  for (const EventPtr& event : events) {
    // If an emit throws, for a null event or a close in between, the events before it have already
    // been handed out.
    auto futures = emit(event);
    all.insert(all.end(), std::make_move_iterator(futures.begin()), std::make_move_iterator(futures.end()));
  }
  return all;
}

void EventBus::refuse_close_from_own_worker() const {
  if (pool_.runs_on_this_thread()) throw base::RuntimeError(std::string(kCloseFromOwnWorker));
}

// Closing a closed bus does nothing, even from a handler. The own-worker check comes before
// closed_ is set, so a refused close leaves the bus open.
void EventBus::close(bool wait) {
  if (is_closed()) return;
  if (wait) refuse_close_from_own_worker();
  // Decides between two threads closing together: one runs the shutdown, and the other returns
  // without waiting for it.
  if (closed_.exchange(true)) return;
  pool_.shutdown(wait);
  bus_logger()->debug("EventBus closed");
}

// ---------------------------------------------------------------------------
// History and statistics

void EventBus::record_history(const EventPtr& event) {
  // A limit of zero or less keeps nothing, even with history enabled.
  if (history_max_size_ <= 0) return;
  std::lock_guard<std::mutex> lock(history_lock_);
  history_.push_back(event);
  while (static_cast<std::int64_t>(history_.size()) > history_max_size_) history_.pop_front();
}

// Filters by kind first and applies the limit afterwards, keeping the newest events in
// oldest-first order. With 5 matches and a limit of 2, the first 3 are erased.
std::vector<EventPtr> EventBus::get_history(std::optional<EventType> event_type, std::int64_t limit) const {
  if (!enable_history_ || limit <= 0) return {};
  std::vector<EventPtr> events;
  {
    std::lock_guard<std::mutex> lock(history_lock_);
    // Copies only pointers under the lock, so publishers are not held up by the filtering.
    events.assign(history_.begin(), history_.end());
  }
  if (event_type) {
    std::erase_if(events, [&](const EventPtr& e) { return e->type() != *event_type; });
  }
  if (static_cast<std::int64_t>(events.size()) > limit)
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(limit));
  return events;
}

std::size_t EventBus::clear_history() {
  std::lock_guard<std::mutex> lock(history_lock_);
  const std::size_t removed = history_.size();
  history_.clear();
  return removed;
}

// The caller must hold lock_, as get_stats and get_handler_count do.
std::size_t EventBus::count_registrations() const {
  std::size_t total = global_handlers_ ? global_handlers_->size() : 0;
  for (const ListPtr& slot : handlers_) total += slot ? slot->size() : 0;
  for (const auto& [key, list] : text_handlers_) total += list.size();
  return total;
}

// Recounts the lists and overwrites the running counter. The reference is to the live statistics,
// which go on changing and last only as long as the bus.
const EventBusStats& EventBus::get_stats() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    stats_.handlers_registered.store(static_cast<std::int64_t>(count_registrations()), std::memory_order_relaxed);
  }
  return stats_;
}

// Without a key it gives the total over all lists; an invalid kind or unknown text gives 0.
std::size_t EventBus::get_handler_count(const std::optional<KindKey>& event_type) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!event_type) return count_registrations();
  if (const auto* type = std::get_if<EventType>(&*event_type)) {
    if (!is_valid_event_type(*type)) return 0;
    const ListPtr& slot = handlers_[event_type_value(*type)];
    return slot ? slot->size() : 0;
  }
  const auto it = text_handlers_.find(std::get<std::string>(*event_type));
  return it == text_handlers_.end() ? 0 : it->second.size();
}

std::string EventBus::str() {
  const EventBusStats& stats = get_stats();
  std::string out = "EventBus(handlers=";
  out += std::to_string(stats.handlers_registered.load());
  out += ", emitted=";
  out += std::to_string(stats.events_emitted.load());
  out += ", closed=";
  out += is_closed() ? "True" : "False";
  out += ')';
  return out;
}

// ---------------------------------------------------------------------------
// The process-wide bus

namespace {

std::mutex& default_bus_lock() {
  static std::mutex m;
  return m;
}

// The caller must hold default_bus_lock() for as long as it uses the returned reference.
std::shared_ptr<EventBus>& default_bus_slot() {
  // The logger is made first so that it outlives the bus at exit, when the
  // bus closes.
  bus_logger();
  static std::shared_ptr<EventBus> slot;
  return slot;
}

}  // namespace

std::shared_ptr<EventBus> get_default_bus() {
  std::shared_ptr<EventBus> replaced;  // let go outside the lock
  // Declared after `replaced`, so the lock is released first and the old bus may be destroyed
  // without it.
  std::lock_guard<std::mutex> lock(default_bus_lock());
  std::shared_ptr<EventBus>& slot = default_bus_slot();
  if (!slot || slot->is_closed()) {
    replaced = std::exchange(slot, std::make_shared<EventBus>());
  }
  return slot;
}

void reset_default_bus() {
  std::shared_ptr<EventBus> bus;
  {
    std::lock_guard<std::mutex> lock(default_bus_lock());
    std::shared_ptr<EventBus>& slot = default_bus_slot();
    // Throws before the slot is emptied, so a reset refused on a handler's thread leaves the
    // default bus in place.
    if (slot && !slot->is_closed()) slot->refuse_close_from_own_worker();
    // Leaves the slot empty, so the next get_default_bus makes a new bus even while this one is
    // still closing.
    bus = std::move(slot);
  }
  // Closed outside the lock: its handlers may call get_default_bus meanwhile.
  if (bus) bus->close();
}

}  // namespace orvel::events
