// The event bus used from many threads at once (also run under
// ThreadSanitizer): publishing, subscribing, closing and a graph writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "core/graph_test_support.hpp"
#include "events/bus_test_util.hpp"
#include "orvel/events/bus.hpp"
#include "orvel/events/graph_sink.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::events::Event;
using orvel::events::EventBus;
using orvel::events::EventBusClosed;
using orvel::events::EventType;
using orvel::events::HandlerPtr;
using orvel::events::KindKey;
using orvel::events::make_handler;
using orvel::events::TaskFuture;
using orvel::testing::counting_handler;
using orvel::testing::event_of;
using orvel::testing::eventually;

// Checks the counters against exact totals after four publishers have run beside a reader that
// polls the history, the handler count and the statistics.
TEST(EventBusConcurrency, PublishersAndReaders) {
  EventBus bus({.max_workers = 4, .enable_history = true, .history_max_size = 100});
  std::atomic<int> per_kind{0}, global{0};
  bus.subscribe(EventType::NODE_CREATED, counting_handler(per_kind, "a"));
  bus.subscribe(EventType::NODE_CREATED, counting_handler(per_kind, "b"));
  bus.subscribe_all(counting_handler(global, "all"));

  constexpr int kThreads = 4, kEvents = 300;
  // The extra count is for the reader, so that it starts together with the publishers.
  std::latch go(kThreads + 1);
  std::atomic<bool> publishing{true};
  // Sized before the threads start: each publisher appends to its own inner list, so the lists
  // need no lock and the outer vector does not move.
  std::vector<std::vector<TaskFuture>> futures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEvents; ++i) {
        // Odd steps reach both per-kind handlers and the global one, even steps the global one
        // alone. That is three deliveries and one in turn, two per event on average.
        auto f = bus.emit(event_of(i % 2 ? EventType::NODE_CREATED : EventType::EDGE_CREATED, i));
        futures[t].insert(futures[t].end(), f.begin(), f.end());
      }
    });
  }
  std::thread reader([&] {
    go.arrive_and_wait();
    // Bounded, so that the publishers are never held off the bus's lock for
    // long by reads that follow each other without end.
    for (int step = 0; step < 2000 && publishing.load(); ++step) {
      // The limit has to hold while events are being recorded, not just once the publishers have
      // finished.
      EXPECT_LE(bus.get_history().size(), 100u);
      EXPECT_EQ(bus.get_handler_count(), 3u);
      (void)bus.get_stats().to_dict();
      (void)bus.str();
    }
  });
  for (auto& t : threads) t.join();
  publishing = false;
  reader.join();
  // The publishers being joined does not mean the handlers have run; the counters below are final
  // only after these waits.
  for (const auto& list : futures)
    for (const TaskFuture& f : list) f.get();

  // Half of the 1200 events are NODE_CREATED and two handlers take each: 2 * 600 = 1200.
  EXPECT_EQ(per_kind.load(), 2 * kThreads * kEvents / 2);
  EXPECT_EQ(global.load(), kThreads * kEvents);
  const auto& stats = bus.get_stats();
  EXPECT_EQ(stats.events_emitted.load(), kThreads * kEvents);
  EXPECT_EQ(stats.events_delivered.load(), kThreads * kEvents * 2);
  EXPECT_EQ(bus.get_history().size(), 100u);
}

// Six threads add and remove their own handlers while events flow, then the counts of what is left
// must come out exactly.
TEST(EventBusConcurrency, SubscribersBesidePublishers) {
  EventBus bus({.max_workers = 3});
  constexpr int kThreads = 6, kKinds = 40;
  std::atomic<int> calls{0};
  std::vector<HandlerPtr> handlers;
  for (int t = 0; t < kThreads; ++t) handlers.push_back(counting_handler(calls, orvel::testing::num_id("h", t)));

  std::atomic<bool> running{true};
  std::thread publisher([&] {
    // Bounded, so that the subscribers are never held off the bus's lock for
    // long by emits that follow each other without end.
    for (int step = 0; step < 1000 && running.load(); ++step) {
      for (int v = 1; v <= kKinds; v += 7) bus.emit(event_of(static_cast<EventType>(v)));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The handler belongs to this thread alone, so the results expected below do not depend on
      // how far the others have got.
      const HandlerPtr& h = handlers[t];
      for (int v = 1; v <= kKinds; ++v) bus.subscribe(static_cast<EventType>(v), h);
      bus.subscribe_all(h);
      bus.subscribe_category("graph", h);  // kinds 1-10 again: no new entries
      // Removes the 20 odd kinds, which leaves the 20 even ones and the global entry. The 21
      // entries are what unsubscribe_all reports for threads 0, 2 and 4.
      for (int v = 1; v <= kKinds; v += 2) EXPECT_TRUE(bus.unsubscribe(static_cast<EventType>(v), h));
      if (t % 2 == 0) {
        EXPECT_EQ(bus.unsubscribe_all(h), static_cast<std::size_t>(kKinds / 2 + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  running = false;
  publisher.join();
  // Deliveries may still be queued when the publisher ends. Closing waits for them, so that calls
  // and events_delivered can be compared below.
  bus.close();

  // Odd threads keep 20 kinds and the global entry; even threads keep nothing.
  const std::int64_t expected = (kThreads / 2) * (kKinds / 2 + 1);
  // Three odd threads with 21 entries each: 63.
  EXPECT_EQ(bus.get_stats().handlers_registered.load(), expected);
  EXPECT_EQ(static_cast<std::int64_t>(bus.get_handler_count()), expected);
  EXPECT_EQ(bus.get_handler_count(KindKey(EventType::NODE_UPDATED)), static_cast<std::size_t>(kThreads / 2));
  // Three global entries still exist, so a count of 0 also shows that the count for a kind leaves
  // global entries out.
  EXPECT_EQ(bus.get_handler_count(KindKey(EventType::NODE_CREATED)), 0u);
  const auto& stats = bus.get_stats();
  EXPECT_EQ(stats.events_delivered.load(), calls.load());
}

// Publishers that race a close: every event accepted before the close is
// delivered (waiting) or cancelled (not waiting), and none after it.
TEST(EventBusConcurrency, CloseRacingPublishers) {
  for (bool wait : {true, false}) {
    EventBus bus({.max_workers = 2});
    std::atomic<int> calls{0};
    bus.subscribe(EventType::NODE_CREATED, counting_handler(calls, "a"));
    bus.subscribe_all(counting_handler(calls, "b"));

    constexpr int kThreads = 4;
    std::atomic<int> accepted{0};
    // Makes sure that all publishers are running before the 5 ms begin; otherwise the close could
    // come before some of them had started.
    std::latch started(kThreads);
    std::vector<std::vector<TaskFuture>> futures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        started.count_down();
        // The loop has no bound of its own: emit must throw EventBusClosed once the bus is closed,
        // or the joins below would hang.
        for (int i = 0;; ++i) {
          try {
            auto f = bus.emit(event_of(EventType::NODE_CREATED, i));
            // Counted after emit returns, so a call that throws is not taken for an accepted
            // event.
            ++accepted;
            futures[t].insert(futures[t].end(), f.begin(), f.end());
          } catch (const EventBusClosed&) {
            return;
          }
        }
      });
    }
    started.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bus.close(wait);
    // The lists of futures are written by the publishers and may be read only after the join.
    for (auto& t : threads) t.join();

    std::int64_t done = 0, cancelled = 0;
    for (const auto& list : futures) {
      for (const TaskFuture& f : list) {
        // A future settles by running or by being cancelled, and wait() has to return in both
        // cases before cancelled() is asked.
        f.wait();
        (f.cancelled() ? cancelled : done) += 1;
      }
    }
    // Without waiting, the number cancelled depends on timing, from none upwards, so it is
    // asserted only for the waiting close.
    if (wait) {
      EXPECT_EQ(cancelled, 0);
    }
    const auto& stats = bus.get_stats();
    EXPECT_EQ(stats.events_emitted.load(), accepted.load());
    EXPECT_EQ(stats.events_delivered.load(), done);
    EXPECT_EQ(calls.load(), done);
    // Each accepted event has both of its tasks, or none when the close came
    // between its check and its submission.
    EXPECT_EQ((done + cancelled) % 2, 0);
    // An upper bound and not an equality, since an accepted event may have no tasks: 10 accepted
    // events give at most 20.
    EXPECT_LE(done + cancelled, 2 * static_cast<std::int64_t>(accepted.load()));
  }
}

// Four threads write chains of nodes to one graph, whose events reach the bus through the sink.
// The handler reads the graph back while the writers go on.
TEST(EventBusConcurrency, GraphWritesWithABus) {
  auto bus = std::make_shared<EventBus>();
  orvel::core::MemoryGraph graph;
  // The two must end up equal: a node has to be readable by the time its creation event is
  // handled.
  std::atomic<int> created{0}, readable{0};
  bus->subscribe(EventType::NODE_CREATED, make_handler([&](const Event& e) {
                   ++created;
                   // Handlers run beside the writers and may read the graph.
                   if (graph.get_node(e.data()["node_id"].get<std::string>())) ++readable;
                 }));
  std::atomic<int> edges{0};
  bus->subscribe(EventType::EDGE_CREATED, counting_handler(edges));
  graph.set_event_bus(std::make_shared<orvel::events::GraphEventBusSink>(bus));

  constexpr int kThreads = 4, kNodes = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A prefix per thread keeps the ids of the four writers apart, so no two of them add the
      // same node.
      const std::string prefix = orvel::testing::num_id("t", t) + "-n";
      for (int i = 0; i < kNodes; ++i) {
        const std::string id = orvel::testing::num_id(prefix.c_str(), i);
        graph.add_node(orvel::testing::make_node(id, "memory " + id + " written beside others"));
        // The first node of a chain has no predecessor, hence 59 edges for 60 nodes. Both ends
        // exist by now, as this same thread added them.
        if (i > 0) {
          graph.add_edge(orvel::testing::make_edge(id + "-e", id, orvel::testing::num_id(prefix.c_str(), i - 1)));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The handlers hold references to the graph and the counters, so deliveries have to end while
  // those are still alive, and before the totals are read.
  bus->close();  // waits for every delivery
  EXPECT_EQ(created.load(), kThreads * kNodes);
  EXPECT_EQ(readable.load(), kThreads * kNodes);
  EXPECT_EQ(edges.load(), kThreads * (kNodes - 1));
}

TEST(EventBusConcurrency, OneFutureWaitedFromSeveralThreads) {
  EventBus bus({.max_workers = 2});
  for (int round = 0; round < 20; ++round) {
    std::latch release(1);
    // Holds the delivery open until the latch is released, so the future cannot be done before the
    // waiters are created.
    const HandlerPtr gate = make_handler([&](const Event&) { release.wait(); }, "gate");
    bus.subscribe(EventType::NODE_CREATED, gate);
    const auto futures = bus.emit(event_of(EventType::NODE_CREATED, round));
    ASSERT_EQ(futures.size(), 1u);
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; ++t) {
      waiters.emplace_back([&] {
        futures[0].wait();
        EXPECT_TRUE(futures[0].done());
        ++returned;
      });
    }
    // In even rounds the waiters are likely asleep and must be woken; in odd rounds the completion
    // races with their calls to wait().
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let them sleep first
    release.count_down();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(returned.load(), 3);
    // The gate refers to this round's latch. Left subscribed, it would also give the next emit a
    // second future.
    bus.unsubscribe(EventType::NODE_CREATED, gate);
    futures[0].get();
    EXPECT_EQ(bus.get_stats().events_delivered.load(), round + 1);
  }
}

// A handler that waits for a task queued behind it: some other worker must
// take that task, also when every other worker had run out of work and gone
// to sleep, and whether the task comes from outside or from the handler.
TEST(EventBusConcurrency, IdleWorkersWakeForATaskAHandlerWaitsFor) {
  // With two workers the leader holds one, so a single worker is left to take the follower's task.
  for (int workers : {2, 3, 4}) {
    EventBus bus({.max_workers = workers});
    // Starts below the first round number; from 0, the leader of round 0 would be satisfied before
    // its follower ran.
    std::atomic<int> reached{-1};
    std::atomic<int> stuck{0};
    bus.subscribe(EventType::NODE_UPDATED,
                  make_handler([&](const Event& e) { reached.store(e.data()["n"].get<int>()); }, "follower"));
    bus.subscribe(EventType::NODE_CREATED, make_handler(
                                               [&](const Event& e) {
                                                 const int n = e.data()["n"].get<int>();
                                                 if (e.data()["inner"].get<bool>())
                                                   bus.emit(event_of(EventType::NODE_UPDATED, n));
                                                 // The leader keeps its worker busy here until the
                                                 // follower has stored n. A wait that fails is
                                                 // counted and checked after the close.
                                                 if (!eventually([&] { return reached.load() >= n; })) ++stuck;
                                               },
                                               "leader"));
    for (int round = 0; round < 40; ++round) {
      // Every other round the workers have been idle long enough to sleep.
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Together with the sleep in even rounds this gives four cases in turn: rounds 0 and 1 emit
      // from the handler, 2 and 3 from outside, each once after a pause and once without.
      const bool inner = round % 4 < 2;
      const auto leader = bus.emit(orvel::events::create_event(
          EventType::NODE_CREATED, orvel::base::Json{{"n", round}, {"inner", inner}}, "test"));
      std::vector<TaskFuture> follower;
      if (!inner) follower = bus.emit(event_of(EventType::NODE_UPDATED, round));
      // Waiting for the round to finish keeps rounds from overlapping. The follower emitted inside
      // has no future here, but its leader returns after seeing its effect or giving up.
      for (const TaskFuture& f : leader) f.get();
      for (const TaskFuture& f : follower) f.get();
    }
    bus.close();
    EXPECT_EQ(stuck.load(), 0) << workers << " workers";
    EXPECT_EQ(reached.load(), 39);
  }
}

TEST(EventBusConcurrency, DefaultBusIsOneAcrossThreads) {
  // Clears a bus that an earlier test may have created, so that the eight threads race to create
  // it and not merely to read it.
  orvel::events::reset_default_bus();
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::shared_ptr<EventBus>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      // Each thread writes its own slot of a vector sized beforehand, and the slots are compared
      // after the joins.
      got[t] = orvel::events::get_default_bus();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& bus : got) EXPECT_EQ(bus, got[0]);
  // Leaves no default bus behind for the tests that follow in this process.
  orvel::events::reset_default_bus();
}

}  // namespace
