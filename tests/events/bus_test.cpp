// The event bus: subscriptions, delivery, failing handlers, closing, history,
// statistics and the process-wide bus.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/bus_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/events/bus.hpp"
#include "orvel/platform/process.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace {

using orvel::base::Json;
using orvel::events::create_event;
using orvel::events::Event;
using orvel::events::EventBus;
using orvel::events::EventBusClosed;
using orvel::events::EventPtr;
using orvel::events::EventType;
using orvel::events::HandlerPtr;
using orvel::events::KindKey;
using orvel::events::make_handler;
using orvel::events::TaskFuture;
using orvel::testing::counting_handler;
using orvel::testing::event_of;
using orvel::testing::eventually;
using orvel::testing::LogCapture;

// TaskFuture::get rethrows whatever ended the task, so this is for tasks expected to finish
// normally. emit hands its futures back without waiting for the handlers, so call this before
// reading anything a handler writes.
void wait_all(const std::vector<TaskFuture>& futures) {
  for (const TaskFuture& f : futures) f.get();
}

// ---------------------------------------------------------------------------
// Subscriptions

TEST(EventBusSubscriptions, DuplicatesAreRefusedSilently) {
  LogCapture logs;
  EventBus bus;
  std::atomic<int> calls{0};
  const HandlerPtr h = counting_handler(calls);
  bus.subscribe(EventType::NODE_CREATED, h);
  bus.subscribe(EventType::NODE_CREATED, h);
  // The second subscribe is not an error. The row keeps one entry, the registration counter stays
  // at 1 and the log line is not repeated.
  EXPECT_EQ(bus.get_handler_count(KindKey(EventType::NODE_CREATED)), 1u);
  EXPECT_EQ(bus.get_stats().handlers_registered.load(), 1);
  EXPECT_EQ(logs.count(spdlog::level::debug, "Handler subscribed to NODE_CREATED"), 1u);

  // Another handler around the same function is a different handler.
  const HandlerPtr twin = counting_handler(calls);
  // Handlers are matched by the object behind the HandlerPtr, not by label or function. The twin
  // has the same label and counter, yet it takes a second place, and emit_sync reports two
  // finished calls.
  bus.subscribe(EventType::NODE_CREATED, twin);
  EXPECT_EQ(bus.emit_sync(event_of(EventType::NODE_CREATED)), 2u);
  EXPECT_EQ(calls.load(), 2);

  EXPECT_TRUE(bus.unsubscribe(EventType::NODE_CREATED, h));
  // Removing a handler that is gone, or was never under that kind, gives false instead of
  // throwing, and writes no second log line.
  EXPECT_FALSE(bus.unsubscribe(EventType::NODE_CREATED, h));
  EXPECT_FALSE(bus.unsubscribe(EventType::EDGE_CREATED, h));
  EXPECT_EQ(logs.count(spdlog::level::debug, "Handler unsubscribed from NODE_CREATED"), 1u);
  // The counter follows the current registrations rather than adding up past ones: h and its twin
  // made 2, and removing h leaves 1.
  EXPECT_EQ(bus.get_stats().handlers_registered.load(), 1);
}

TEST(EventBusSubscriptions, KindAndGlobalGiveTwoTasks) {
  EventBus bus;
  std::atomic<int> calls{0};
  const HandlerPtr h = counting_handler(calls);
  bus.subscribe(EventType::NODE_CREATED, h);
  bus.subscribe_all(h);
  bus.subscribe_all(h);  // once only

  // The row of the kind and the global row are not merged, so one handler object in both is called
  // twice for a single event.
  const auto futures = bus.emit(event_of(EventType::NODE_CREATED));
  EXPECT_EQ(futures.size(), 2u);
  wait_all(futures);
  EXPECT_EQ(calls.load(), 2);
  // One call clears both rows and returns the number of registrations removed, here one for the
  // kind and one global.
  EXPECT_EQ(bus.unsubscribe_all(h), 2u);
  EXPECT_EQ(bus.unsubscribe_all(h), 0u);
  EXPECT_EQ(bus.get_stats().handlers_registered.load(), 0);
  EXPECT_TRUE(bus.emit(event_of(EventType::NODE_CREATED)).empty());
}

// A text key is kept as given, never turned into the kind of that name.
TEST(EventBusSubscriptions, TextKeysNeverFire) {
  EventBus bus;
  std::atomic<int> calls{0};
  const HandlerPtr h = counting_handler(calls);
  bus.subscribe(std::string("EDGE_CREATED"), h);
  // The text key in this list repeats the registration above and adds nothing, so the total below
  // is 2: one for the text key and one for NODE_UPDATED.
  bus.subscribe_many({KindKey(EventType::NODE_UPDATED), KindKey(std::string("EDGE_CREATED"))}, h);
  // An event carries an EventType, and that never equals a text key, even one spelled the same.
  // The two count checks below show them as separate rows.
  EXPECT_TRUE(bus.emit(event_of(EventType::EDGE_CREATED)).empty());
  EXPECT_EQ(bus.get_handler_count(KindKey(std::string("EDGE_CREATED"))), 1u);
  EXPECT_EQ(bus.get_handler_count(KindKey(EventType::EDGE_CREATED)), 0u);
  EXPECT_EQ(bus.get_handler_count(), 2u);
  EXPECT_TRUE(bus.unsubscribe(std::string("EDGE_CREATED"), h));
  EXPECT_EQ(bus.unsubscribe_all(h), 1u);
}

TEST(EventBusSubscriptions, Categories) {
  EventBus bus;
  std::atomic<int> calls{0};
  const HandlerPtr h = counting_handler(calls);

  bus.subscribe_category("GRAPH", h);
  // The category name is matched without regard to case, so this reaches the same ten kinds and
  // each is a duplicate.
  bus.subscribe_category("Graph", h);  // the same row: nothing new
  EXPECT_EQ(bus.get_handler_count(), 10u);
  for (EventType type : orvel::events::GRAPH_EVENTS) EXPECT_EQ(bus.get_handler_count(KindKey(type)), 1u);

  try {
    bus.subscribe_category("Graphs", h);
    ADD_FAILURE() << "no error";
  } catch (const orvel::base::ValueError& e) {
    // The message repeats the name as the caller wrote it, and the list of valid names is part of
    // the expected text, so adding a category means changing this string.
    EXPECT_STREQ(e.what(),
                 "Unknown category: Graphs. Valid: graph, epistemic, connection, contradiction, consolidation, "
                 "system, sorvask, all");
  }
  // The name is checked before anything is registered, so a refused category leaves the earlier
  // ten in place.
  EXPECT_EQ(bus.get_handler_count(), 10u);

  // "all" registers under every kind, not among the global handlers.
  const HandlerPtr every = counting_handler(calls, "every");
  bus.subscribe_category("all", every);
  // The total counts registrations, not distinct handlers: 10 graph kinds for h plus 578 kinds for
  // the second handler make 588. A new event kind changes these numbers.
  EXPECT_EQ(bus.get_handler_count(), 10u + 578u);
  EXPECT_EQ(bus.get_stats().handlers_registered.load(), 588);
  EXPECT_EQ(bus.get_handler_count(KindKey(EventType::TRIGGER_FIRED)), 1u);
  // A single future shows that "all" did not also put the handler among the global ones, which
  // would have given two.
  EXPECT_EQ(bus.emit(event_of(EventType::TRIGGER_FIRED)).size(), 1u);
  EXPECT_EQ(bus.unsubscribe_all(every), 578u);

  bus.subscribe_category("sorvask", every);
  EXPECT_EQ(bus.get_handler_count(KindKey(EventType::MCP_TOOL_BLOCKED)), 1u);
  // The previous line of removals brought the total back to the 10 of h, so the 14 kinds of this
  // category give 24.
  EXPECT_EQ(bus.get_handler_count(), 10u + 14u);
}

TEST(EventBusSubscriptions, BadArguments) {
  EventBus bus;
  EXPECT_THROW(bus.subscribe(EventType::NODE_CREATED, nullptr), orvel::base::ValueError);
  EXPECT_THROW(bus.subscribe_all(nullptr), orvel::base::ValueError);
  std::atomic<int> calls{0};
  // Zero is not a valid kind, so a value cast from an integer is checked at run time even though
  // it has the right static type.
  EXPECT_THROW(bus.subscribe(static_cast<EventType>(0), counting_handler(calls)), orvel::base::ValueError);
  // The worker count is checked in the constructor, so a bus without workers, whose tasks would
  // wait forever, never comes into being.
  EXPECT_THROW(EventBus({.max_workers = 0}), orvel::base::ValueError);
  try {
    EventBus bad({.max_workers = -1});
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "max_workers must be greater than 0");
  }
}

TEST(EventBusSubscriptions, HandlerCounts) {
  EventBus bus;
  std::atomic<int> calls{0};
  const HandlerPtr h = counting_handler(calls);
  bus.subscribe(EventType::NODE_CREATED, h);
  bus.subscribe(EventType::NODE_UPDATED, h);
  bus.subscribe_all(h);
  EXPECT_EQ(bus.get_handler_count(KindKey(EventType::NODE_CREATED)), 1u);
  // The count for one kind leaves out global handlers: h would receive a NODE_REMOVED event
  // through subscribe_all, but this row is empty.
  EXPECT_EQ(bus.get_handler_count(KindKey(EventType::NODE_REMOVED)), 0u);
  // Without a key the global handlers are included: two kinds plus one global registration give 3,
  // though it is one handler object.
  EXPECT_EQ(bus.get_handler_count(), 3u);
  EXPECT_EQ(bus.get_stats().handlers_registered.load(), 3);
}

// ---------------------------------------------------------------------------
// Delivery

TEST(EventBusDelivery, EventWithoutHandlersIsStillCounted) {
  // The bus is given a pointer to this clock, so the clock is declared first and outlives it. Its
  // time stands still, which allows the exact comparison with last_event_time below.
  orvel::testing::FakeClock clock(orvel::base::from_civil(2026, 2, 3, 4, 5, 6, 700));
  EventBus bus({.enable_history = true, .clock = &clock});
  const Event e = event_of(EventType::NODE_ACCESSED);
  EXPECT_TRUE(bus.emit(e).empty());
  const auto& stats = bus.get_stats();
  EXPECT_EQ(stats.events_emitted.load(), 1);
  EXPECT_EQ(stats.last_event_time(), clock.now());
  ASSERT_EQ(bus.get_history().size(), 1u);
  // The history holds pointers to events while this test published by value, so the contents are
  // compared, not the addresses.
  EXPECT_EQ(*bus.get_history()[0], e);
}

TEST(EventBusDelivery, HandlersRunOnNamedWorkers) {
  EventBus bus({.max_workers = 2});
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::thread::id> ids;
  bus.subscribe_all(make_handler([&](const Event&) {
    std::lock_guard lock(mu);
    names.push_back(orvel::platform::current_thread_name());
    ids.push_back(std::this_thread::get_id());
  }));
  // emit_sync returns once the handler has run, so after this loop nothing writes to the vectors
  // and they can be read without the lock.
  for (int i = 0; i < 8; ++i) bus.emit_sync(event_of(EventType::NODE_CREATED, i));
  ASSERT_EQ(names.size(), 8u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The name ends in the worker's index, counted from 0. Which of the two takes a task is not
    // fixed, so either name is accepted.
    EXPECT_TRUE(names[i] == "OrvelEventBus0" || names[i] == "OrvelEventBus1") << names[i];
    // Even emit_sync runs handlers on a worker, never on the thread that publishes.
    EXPECT_NE(ids[i], std::this_thread::get_id());
  }
}

// With one worker, handler calls run one after another in submission order,
// also across bursts that queue hundreds of tasks behind a busy worker.
TEST(EventBusDelivery, OneWorkerRunsInSubmissionOrder) {
  EventBus bus({.max_workers = 1});
  std::vector<int> seen;  // one worker: no lock needed
  bus.subscribe(EventType::NODE_UPDATED,
                make_handler([&](const Event& e) { seen.push_back(e.data()["n"].get<int>()); }));
  // The number runs on across the bursts: 200 + 200 + 300 + 10 events carry 0 to 709, so order is
  // checked between bursts as well as inside them.
  int next = 0;
  for (int burst : {200, 200, 300, 10}) {
    // The worker waits at a gate while the burst queues up behind it.
    std::latch release(1);
    // The handler refers to a latch local to this round, so the round must not end before the
    // gate's task has finished; wait_all(gated) below sees to that.
    const HandlerPtr gate = make_handler([&](const Event&) { release.wait(); }, "gate");
    bus.subscribe(EventType::NODE_CREATED, gate);
    // This has to be published before the burst. It occupies the only worker, and everything after
    // it piles up in the queue.
    const auto gated = bus.emit(event_of(EventType::NODE_CREATED));
    std::vector<TaskFuture> futures;
    for (int i = 0; i < burst; ++i) {
      // All events come from this one thread, so the order of submission is the order of n.
      auto f = bus.emit(event_of(EventType::NODE_UPDATED, next++));
      futures.insert(futures.end(), f.begin(), f.end());
    }
    release.count_down();
    wait_all(gated);
    wait_all(futures);
    // Without this the next round would call the old gate too, and that one refers to a latch that
    // no longer exists.
    bus.unsubscribe(EventType::NODE_CREATED, gate);
  }
  std::vector<int> expected(static_cast<std::size_t>(next));
  for (int i = 0; i < next; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(seen, expected);
}

TEST(EventBusDelivery, FailingHandlerHarmsNoOne) {
  LogCapture logs;
  struct Seen {
    std::string error;
    std::string event_id;
    HandlerPtr handler;
    int calls = 0;
  };
  auto seen = std::make_shared<Seen>();
  std::mutex mu;
  // The callback can be called from a worker thread, so what it records is guarded by the mutex,
  // here and where the test reads it back.
  EventBus bus({.on_error = [&](const std::exception& error, const Event& event, const HandlerPtr& handler) {
    std::lock_guard lock(mu);
    seen->error = error.what();
    seen->event_id = event.event_id();
    seen->handler = handler;
    ++seen->calls;
  }});
  std::atomic<int> good{0};
  const HandlerPtr failing =
      make_handler([](const Event&) { throw orvel::base::ValueError("boom"); }, "failing_handler");
  bus.subscribe(EventType::NODE_CREATED, failing);
  bus.subscribe(EventType::NODE_CREATED, counting_handler(good));

  const Event e = event_of(EventType::NODE_CREATED);
  const auto futures = bus.emit(e);
  ASSERT_EQ(futures.size(), 2u);
  // An error derived from std::exception is caught inside the task. The future of the failing
  // handler therefore completes like any other, and the publisher learns of the failure through
  // the statistics, the log and on_error.
  for (const TaskFuture& f : futures) EXPECT_NO_THROW(f.get());
  EXPECT_EQ(bus.emit_sync(e), 2u);  // the failed call ran to its end

  const auto& stats = bus.get_stats();
  // The event was published twice to one failing and one good handler: 2 failures and 2
  // deliveries. A failed call is not also counted as delivered.
  EXPECT_EQ(stats.events_failed.load(), 2);
  EXPECT_EQ(stats.events_delivered.load(), 2);
  EXPECT_EQ(stats.last_error(), "boom");
  EXPECT_EQ(good.load(), 2);
  EXPECT_EQ(logs.count(spdlog::level::err, "Handler failing_handler failed for NODE_CREATED: boom"), 2u);
  EXPECT_EQ(logs.count(spdlog::level::err, "ValueError: boom"), 2u);  // the error's kind goes with it
  std::lock_guard lock(mu);
  EXPECT_EQ(seen->calls, 2);
  EXPECT_EQ(seen->error, "boom");
  EXPECT_EQ(seen->event_id, e.event_id());
  // The callback receives the same handler object that was subscribed, so it could be used to
  // unsubscribe it.
  EXPECT_EQ(seen->handler, failing);
}

TEST(EventBusDelivery, FailingErrorCallbackLogsOneDebugLine) {
  LogCapture logs;
  EventBus bus({.on_error = [](const std::exception&, const Event&, const HandlerPtr&) {
    throw std::runtime_error("callback broke");
  }});
  bus.subscribe(EventType::NODE_CREATED, make_handler([](const Event&) { throw std::runtime_error("boom"); }));
  // An exception from the callback goes no further than the bus: the task still finishes and
  // emit_sync counts it.
  EXPECT_EQ(bus.emit_sync(event_of(EventType::NODE_CREATED)), 1u);
  EXPECT_EQ(logs.count(spdlog::level::debug, "Event bus on_error callback guard failed: callback broke"), 1u);
  // Only the handler's own failure is counted; the broken callback does not add a second one.
  EXPECT_EQ(bus.get_stats().events_failed.load(), 1);
}

// Something that is not an error (a request to end the thread) is neither
// counted nor logged: it ends the task and reaches whoever waits on it.
TEST(EventBusDelivery, ThreadEndRequestPassesIntoTheFuture) {
  // This type does not derive from std::exception, and that is what sets it apart from the errors
  // in the tests above.
  struct EndRequest {};
  LogCapture logs;
  std::atomic<int> callbacks{0};
  EventBus bus({.on_error = [&](const std::exception&, const Event&, const HandlerPtr&) { ++callbacks; }});
  bus.subscribe(EventType::NODE_CREATED, make_handler([](const Event&) { throw EndRequest{}; }));
  const auto futures = bus.emit(event_of(EventType::NODE_CREATED));
  ASSERT_EQ(futures.size(), 1u);
  EXPECT_THROW(futures[0].get(), EndRequest);
  // emit_sync passes it on to the publisher too, whereas an ordinary handler error is swallowed
  // and counted.
  EXPECT_THROW(bus.emit_sync(event_of(EventType::NODE_CREATED)), EndRequest);
  const auto& stats = bus.get_stats();
  EXPECT_EQ(stats.events_failed.load(), 0);
  EXPECT_EQ(stats.events_delivered.load(), 0);
  EXPECT_EQ(callbacks.load(), 0);
  EXPECT_EQ(logs.count(spdlog::level::err, "failed for"), 0u);
}

TEST(EventBusDelivery, CancelledWorkerThreadReachesTheFuture) {
  EventBus bus({.max_workers = 2});
  bus.subscribe(EventType::NODE_CREATED, make_handler([](const Event&) {
                  // The request alone only marks the thread. pthread_testcancel is a cancellation
                  // point, where the thread acts on it and does not return to the handler.
                  pthread_cancel(pthread_self());
                  pthread_testcancel();
                }));
  const auto futures = bus.emit(event_of(EventType::NODE_CREATED));
  ASSERT_EQ(futures.size(), 1u);
  // The future is completed with an error of its own, so a waiting publisher is told that the
  // thread ended instead of waiting forever.
  EXPECT_THROW(futures[0].get(), orvel::events::WorkerThreadCancelled);
  // The other worker carries on.
  std::atomic<int> calls{0};
  bus.subscribe(EventType::EDGE_CREATED, counting_handler(calls));
  // One of two workers is gone, and the remaining one must still take new tasks. With max_workers
  // = 1 this call would have no such worker to rely on.
  EXPECT_EQ(bus.emit_sync(event_of(EventType::EDGE_CREATED)), 1u);
  // Closing has to cope with a worker thread that has already ended.
  bus.close();
}

// ---------------------------------------------------------------------------
// Closing

TEST(EventBusClose, ClosedBusRefusesPublishing) {
  LogCapture logs;
  EventBus bus;
  // An empty batch is fine on an open bus; on the closed bus below the same call throws.
  EXPECT_TRUE(bus.emit_batch({}).empty());
  std::atomic<int> calls{0};
  bus.subscribe(EventType::NODE_CREATED, counting_handler(calls));
  bus.close();
  EXPECT_TRUE(bus.is_closed());
  // Closing again does nothing, which the single log line confirms.
  bus.close();
  EXPECT_EQ(logs.count(spdlog::level::debug, "EventBus closed"), 1u);

  // Each way of publishing must give the same error. The empty batch is among them because the
  // closed check may not depend on there being an event to publish.
  for (auto publish : std::vector<std::function<void()>>{
           [&] { bus.emit(event_of(EventType::NODE_CREATED)); },
           [&] { bus.emit_sync(event_of(EventType::NODE_CREATED)); },
           [&] { bus.emit_batch({}); },
           [&] { bus.emit_batch({std::make_shared<const Event>(event_of(EventType::NODE_CREATED))}); },
       }) {
    try {
      publish();
      ADD_FAILURE() << "no error";
    } catch (const orvel::base::RuntimeError& e) {
      // Callers can catch the general RuntimeError, while the object thrown is still the more
      // specific EventBusClosed.
      EXPECT_NE(dynamic_cast<const EventBusClosed*>(&e), nullptr);
      EXPECT_STREQ(e.what(), "EventBus has been closed");
    }
  }
  bus.subscribe(EventType::NODE_UPDATED, counting_handler(calls));  // still works
  EXPECT_EQ(bus.get_handler_count(), 2u);
  // A refused event is turned away before it is counted.
  EXPECT_EQ(bus.get_stats().events_emitted.load(), 0);
  EXPECT_EQ(calls.load(), 0);
}

TEST(EventBusClose, BatchStopsAtTheClosedError) {
  EventBus bus;
  std::atomic<int> calls{0};
  bus.subscribe_all(counting_handler(calls));
  const std::vector<EventPtr> events = {std::make_shared<const Event>(event_of(EventType::NODE_CREATED, 1)),
                                        std::make_shared<const Event>(event_of(EventType::NODE_UPDATED, 2))};
  // The bus is open here: two events for one global handler give two futures, returned in one flat
  // vector.
  const auto futures = bus.emit_batch(events);
  EXPECT_EQ(futures.size(), 2u);
  wait_all(futures);
  EXPECT_EQ(calls.load(), 2);
}

// close(false) cancels what waits in the queue; a publisher waiting on those
// tasks does not count them.
TEST(EventBusClose, CloseWithoutWaitingCancelsQueuedTasks) {
  LogCapture logs;
  auto bus = std::make_unique<EventBus>(orvel::events::EventBusOptions{.max_workers = 1});
  // started reports that the handler is running and release keeps it there. With the only worker
  // held, whatever is published next stays in the queue.
  std::latch started(1), release(1);
  std::atomic<int> calls{0};
  bus->subscribe(EventType::NODE_CREATED, make_handler([&](const Event&) {
                   started.count_down();
                   release.wait();
                 }));
  bus->subscribe(EventType::NODE_UPDATED, counting_handler(calls, "a"));
  bus->subscribe(EventType::NODE_UPDATED, counting_handler(calls, "b"));

  const auto blocking = bus->emit(event_of(EventType::NODE_CREATED));
  started.wait();
  // 99 stands for "not set", so the 0 checked below must have come from emit_sync.
  std::size_t synced = 99;
  // emit_sync blocks until its tasks are settled, so it needs a thread of its own while this one
  // closes the bus.
  std::thread publisher([&] { synced = bus->emit_sync(event_of(EventType::NODE_UPDATED)); });
  // The publisher's tasks are queued (the bus says so once they are; it counts
  // the event before).
  ASSERT_TRUE(eventually([&] { return logs.count(spdlog::level::debug, "Emitted NODE_UPDATED to 2 handlers") == 1; }));
  // These two tasks have futures the test can inspect, unlike those the publisher waits for inside
  // emit_sync.
  const auto queued = bus->emit(event_of(EventType::NODE_UPDATED));

  bus->close(false);  // returns at once, the handler still running
  EXPECT_TRUE(bus->is_closed());
  publisher.join();
  // Both of the publisher's tasks were cancelled before they started. emit_sync leaves them out of
  // its result and returns 0 instead of throwing.
  EXPECT_EQ(synced, 0u);
  // One line for each of the publisher's two cancelled tasks. The tasks in queued add none, as
  // nobody in the bus waits for them.
  EXPECT_EQ(logs.count(spdlog::level::debug, "Event future result guard failed: "), 2u);
  for (const TaskFuture& f : queued) {
    EXPECT_TRUE(f.cancelled());
    EXPECT_THROW(f.get(), orvel::events::TaskCancelled);
  }
  // Cancelling reaches only what has not started; the handler already running keeps its future
  // open until it returns.
  EXPECT_FALSE(blocking[0].done());
  // This must come before the bus is destroyed: the destructor joins the worker, which is still
  // waiting at this latch.
  release.count_down();
  blocking[0].get();
  bus.reset();  // joins the worker
  EXPECT_EQ(calls.load(), 0);
}

TEST(EventBusClose, LeavingTheScopeWaitsForEveryTask) {
  std::atomic<int> calls{0};
  {
    // The inner block makes the destructor run before the count is checked.
    EventBus bus({.max_workers = 2});
    bus.subscribe_all(make_handler([&](const Event&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The increment follows the sleep, so reaching 20 requires each task to have finished, not
      // merely started. Two workers cannot keep up with the loop, so many tasks are normally still
      // queued when the block ends.
      ++calls;
    }));
    for (int i = 0; i < 20; ++i) bus.emit(event_of(EventType::NODE_CREATED, i));
  }
  EXPECT_EQ(calls.load(), 20);
}

// A handler must not wait for itself: closing with waiting from one of the
// bus's handlers, or emit_sync from the handler of a one-worker bus, fails
// with an error instead of hanging.
TEST(EventBusClose, HandlerCannotWaitForItself) {
  // close(true) is refused for both sizes. emit_sync is refused with one worker only, since with
  // two the other worker can run the nested task.
  for (int workers : {1, 2}) {
    EventBus bus({.max_workers = workers});
    std::string close_error, sync_error;
    std::size_t synced = 99;
    std::atomic<int> echoes{0};
    bus.subscribe(EventType::NODE_UPDATED, counting_handler(echoes));
    bus.subscribe(EventType::NODE_CREATED, make_handler([&](const Event&) {
                    try {
                      // The refused close must leave the bus open, or the emit_sync that follows
                      // would fail with the closed error instead of the one expected.
                      bus.close(true);
                    } catch (const orvel::base::RuntimeError& e) {
                      close_error = e.what();
                    }
                    try {
                      synced = bus.emit_sync(event_of(EventType::NODE_UPDATED));
                    } catch (const orvel::base::RuntimeError& e) {
                      sync_error = e.what();
                    }
                  }));
    // The handler catches both errors itself, so its own call counts as finished. Its results can
    // be read once this returns.
    EXPECT_EQ(bus.emit_sync(event_of(EventType::NODE_CREATED)), 1u);
    EXPECT_EQ(close_error,
              "EventBus.close(wait=True) called from one of the bus's own handlers: the close would wait for that "
              "handler");
    EXPECT_FALSE(bus.is_closed());
    if (workers == 1) {
      EXPECT_EQ(sync_error, "EventBus.emit_sync called from a handler of a bus with one worker: the wait would never end");
      EXPECT_EQ(synced, 99u);
      // The nested publish is refused before it is counted, leaving the outer event alone in the
      // statistics.
      EXPECT_EQ(bus.get_stats().events_emitted.load(), 1);
    } else {
      EXPECT_EQ(sync_error, "");
      EXPECT_EQ(synced, 1u);
    }
  }
}

TEST(EventBusClose, HandlerMayCloseWithoutWaiting) {
  EventBus bus({.max_workers = 1});
  bus.subscribe(EventType::NODE_CREATED, make_handler([&](const Event&) { bus.close(false); }));
  // The calling handler is already running, so close(false) does not cancel it and the publisher
  // still counts it.
  EXPECT_EQ(bus.emit_sync(event_of(EventType::NODE_CREATED)), 1u);
  EXPECT_TRUE(bus.is_closed());
}

// A handler that drops the last owner of its bus: the bus goes, the handler
// returns, and its task touches nothing of the bus afterwards.
TEST(EventBusClose, HandlerMayDropItsOwnBus) {
  for (int workers : {1, 3}) {
    auto bus = std::make_shared<EventBus>(orvel::events::EventBusOptions{.max_workers = workers});
    // The bus holds the handler, the handler holds owner and owner holds the bus. This ring lasts
    // until the handler resets the inner pointer; the outer shared_ptr lets it do so from a lambda
    // whose captures are const.
    auto owner = std::make_shared<std::shared_ptr<EventBus>>(bus);
    std::latch published(1);
    std::atomic<int> after{0};
    bus->subscribe(EventType::NODE_CREATED, make_handler([owner, &published, &after](const Event&) {
                     // Waits until the test has let go of its own pointer, so that the reset below
                     // really drops the last owner.
                     published.wait();
                     owner->reset();  // the last owner
                     ++after;
                   }));
    // With one worker this second task is still queued when the bus goes; with three it may be
    // running on another thread at that moment.
    bus->subscribe(EventType::NODE_CREATED, make_handler([](const Event&) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(2));
                   }));
    const std::vector<TaskFuture> futures = bus->emit(event_of(EventType::NODE_CREATED));
    bus.reset();
    published.count_down();
    ASSERT_EQ(futures.size(), 2u);
    // wait does not rethrow, so it suits the second task whether that ran or was cancelled.
    for (const TaskFuture& f : futures) f.wait();
    EXPECT_EQ(after.load(), 1);
    EXPECT_EQ(*owner, nullptr);
  }
}

// ---------------------------------------------------------------------------
// History and statistics

TEST(EventBusHistory, OffByDefault) {
  EventBus bus;
  for (int i = 0; i < 3; ++i) bus.emit(event_of(EventType::NODE_CREATED, i));
  EXPECT_TRUE(bus.get_history().empty());
  EXPECT_EQ(bus.clear_history(), 0u);
}

TEST(EventBusHistory, BoundLimitAndFilter) {
  EventBus bus({.enable_history = true, .history_max_size = 3});
  std::vector<EventPtr> e;
  for (int i = 1; i <= 5; ++i) {
    // Odd numbers are NODE_CREATED and even ones NODE_UPDATED, so e[0] to e[4] carry 1 to 5 and
    // alternate in kind.
    e.push_back(std::make_shared<const Event>(event_of(i % 2 ? EventType::NODE_CREATED : EventType::NODE_UPDATED, i)));
    bus.emit(e.back());
  }
  // With room for three, the two oldest of five events drop out. The pointers themselves are
  // compared, so the history must keep the very objects that were published.
  EXPECT_EQ(bus.get_history(), (std::vector<EventPtr>{e[2], e[3], e[4]}));
  // A limit picks the newest entries but still returns them oldest first.
  EXPECT_EQ(bus.get_history(std::nullopt, 2), (std::vector<EventPtr>{e[3], e[4]}));
  // Zero and negative limits give nothing; leaving the limit out is what returns everything.
  EXPECT_TRUE(bus.get_history(std::nullopt, 0).empty());
  EXPECT_TRUE(bus.get_history(std::nullopt, -1).empty());
  // The filter comes before the limit: the latest A although a B is newer.
  EXPECT_EQ(bus.get_history(EventType::NODE_UPDATED, 1), (std::vector<EventPtr>{e[3]}));
  EXPECT_EQ(bus.get_history(EventType::NODE_CREATED, 1), (std::vector<EventPtr>{e[4]}));

  EXPECT_EQ(bus.clear_history(), 3u);
  EXPECT_EQ(bus.clear_history(), 0u);
  bus.emit(e[0]);
  EXPECT_EQ(bus.get_history(), (std::vector<EventPtr>{e[0]}));

  bus.close();
  EXPECT_EQ(bus.get_history().size(), 1u);  // still readable
  // Five events and one more after clearing: emptying the history does not touch the statistics.
  EXPECT_EQ(bus.get_stats().events_emitted.load(), 6);
}

TEST(EventBusHistory, BoundOfZeroKeepsNothing) {
  // History is switched on here, so it is the bound, not the switch, that keeps the list empty.
  EventBus bus({.enable_history = true, .history_max_size = 0});
  bus.emit(event_of(EventType::NODE_CREATED));
  EXPECT_TRUE(bus.get_history().empty());
}

TEST(EventBusStats, RecordAndTextForms) {
  orvel::testing::FakeClock clock(orvel::base::from_civil(2026, 5, 6, 7, 8, 9));
  EventBus bus({.clock = &clock});
  // The time and the error are null until there is something to report, and the order of the keys
  // is part of the expected text.
  EXPECT_EQ(orvel::base::dumps(bus.get_stats().to_dict()),
            R"({"events_emitted": 0, "events_delivered": 0, "events_failed": 0, "handlers_registered": 0, )"
            R"("last_event_time": null, "last_error": null})");
  EXPECT_EQ(bus.str(), "EventBus(handlers=0, emitted=0, closed=False)");

  std::atomic<int> calls{0};
  bus.subscribe_all(counting_handler(calls));
  bus.subscribe(EventType::NODE_CREATED, make_handler([](const Event&) { throw std::runtime_error("bad"); }));
  bus.emit_sync(event_of(EventType::NODE_CREATED));
  clock.advance(0.25);
  // Only the global handler receives this event. With the first event's one delivery and one
  // failure that makes 2 delivered and 1 failed, and last_error keeps "bad" although this later
  // call succeeded.
  bus.emit_sync(event_of(EventType::EDGE_CREATED));
  EXPECT_EQ(orvel::base::dumps(bus.get_stats().to_dict()),
            R"({"events_emitted": 2, "events_delivered": 2, "events_failed": 1, "handlers_registered": 2, )"
            R"("last_event_time": "2026-05-06T07:08:09.250000+00:00", "last_error": "bad"})");
  bus.close();
  // Closing does not drop the registrations, so the handler count stays at 2.
  EXPECT_EQ(bus.str(), "EventBus(handlers=2, emitted=2, closed=True)");
}

// ---------------------------------------------------------------------------
// The process-wide bus

TEST(EventBusDefault, SharedUntilClosedOrReset) {
  // The bus is shared by the whole process, so the test first removes whatever an earlier one may
  // have left, and resets again at its end.
  orvel::events::reset_default_bus();
  orvel::events::reset_default_bus();  // nothing stored: nothing happens
  const auto a = orvel::events::get_default_bus();
  EXPECT_EQ(orvel::events::get_default_bus(), a);
  EXPECT_FALSE(a->is_closed());
  a->close();
  // A closed bus is not handed out again: the next request replaces it, even without a reset.
  const auto b = orvel::events::get_default_bus();
  EXPECT_NE(b, a);
  EXPECT_FALSE(b->is_closed());
  orvel::events::reset_default_bus();
  // The reset closes the stored bus for everyone still holding a pointer to it, as b does here.
  EXPECT_TRUE(b->is_closed());
  const auto c = orvel::events::get_default_bus();
  EXPECT_NE(c, b);
  EXPECT_FALSE(c->is_closed());
  orvel::events::reset_default_bus();
}

// The reset closes the bus outside the module lock: a handler of that bus
// asking for the process-wide bus meanwhile gets a new one instead of hanging.
TEST(EventBusDefault, HandlerMayAskForTheBusDuringAReset) {
  orvel::events::reset_default_bus();
  const auto old = orvel::events::get_default_bus();
  std::latch running(1);
  std::shared_ptr<EventBus> during;
  // A raw pointer, because a shared_ptr captured here would make the bus own itself through its
  // handler. The local variable old keeps the bus alive meanwhile.
  old->subscribe(EventType::NODE_CREATED, make_handler([&, raw = old.get()](const Event&) {
                   running.count_down();
                   while (!raw->is_closed()) std::this_thread::sleep_for(std::chrono::microseconds(100));
                   // is_closed turns true before the close has finished waiting for handlers, so
                   // this runs while reset_default_bus is still under way.
                   during = orvel::events::get_default_bus();
                 }));
  const auto futures = old->emit(event_of(EventType::NODE_CREATED));
  // The handler must be running before the reset begins, so that the two really overlap.
  running.wait();
  orvel::events::reset_default_bus();  // waits for the handler
  ASSERT_TRUE(futures[0].done());
  ASSERT_NE(during, nullptr);
  EXPECT_NE(during, old);
  EXPECT_FALSE(during->is_closed());
  // The bus created during the reset stays the stored one; the reset, on finishing, must not clear
  // it away.
  EXPECT_EQ(orvel::events::get_default_bus(), during);
  orvel::events::reset_default_bus();
}

TEST(EventBusDefault, ResetFromItsOwnHandlerFails) {
  orvel::events::reset_default_bus();
  const auto bus = orvel::events::get_default_bus();
  std::string error;
  bus->subscribe(EventType::NODE_CREATED, make_handler([&](const Event&) {
                   try {
                     orvel::events::reset_default_bus();
                   } catch (const orvel::base::RuntimeError& e) {
                     error = e.what();
                   }
                 }));
  EXPECT_EQ(bus->emit_sync(event_of(EventType::NODE_CREATED)), 1u);
  // The reset waits for handlers as close(true) does, so it is refused with the same error when
  // called from one of them.
  EXPECT_NE(error.find("own handlers"), std::string::npos) << error;
  EXPECT_FALSE(bus->is_closed());
  // A failed reset changes nothing: the bus is still open and still the one handed out.
  EXPECT_EQ(orvel::events::get_default_bus(), bus);
  orvel::events::reset_default_bus();
}

}  // namespace
