/*
 * Checks how a tracker gathers created, updated and removed node ids for each subscriber and hands
 * them over on a drain. The single-threaded tests register a subscriber, send notifications and
 * compare the drained sets; the order matters, since a write reaches only subscribers registered
 * before it. Draining also advances a cycle count that decides when a full scan is due. The last
 * two tests run notifications against a draining or registering thread and judge the outcome once
 * the threads are joined.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvel/core/change_tracker.hpp"

namespace orvel::core {
namespace {

NodeIdSet ids(std::initializer_list<const char*> list) {
  NodeIdSet out;
  for (const char* s : list) out.insert(s);
  return out;
}

TEST(ChangeTracker, NewTrackerIsEmpty) {
  ChangeTracker t;
  EXPECT_FALSE(t.is_registered("a"));
  auto d = t.drain("a");
  EXPECT_TRUE(d.changed.empty());
  EXPECT_TRUE(d.removed.empty());
  // Asked again because draining an unknown id must not register it as a side effect.
  EXPECT_FALSE(t.is_registered("a"));
  EXPECT_EQ(t.get_cycle_count("a"), 0);
  EXPECT_TRUE(t.should_full_scan("a"));
  EXPECT_EQ(t.get_dirty_count("a"), 0);
  EXPECT_EQ(t.subscriber_count(), 0);
  EXPECT_EQ(t.to_string(), "ChangeTracker(subscribers={})");
}

TEST(ChangeTracker, NotificationsBeforeRegistrationAreLost) {
  ChangeTracker t;
  t.notify_created("n1");
  t.notify_removed("n2");
  t.register_subscriber("a");
  auto d = t.drain("a");
  EXPECT_TRUE(d.changed.empty());
  EXPECT_TRUE(d.removed.empty());
}

// One drain and one later write leave cycle count 1 and dirty count 1. Registering again must keep
// both, so a repeated call loses no pending write; only unregistering drops them.
TEST(ChangeTracker, RegisterTwiceKeepsStateAndUnregisterResets) {
  ChangeTracker t;
  t.register_subscriber("a");
  t.notify_created("n1");
  t.drain("a");
  t.notify_created("n2");
  t.register_subscriber("a");
  EXPECT_EQ(t.get_dirty_count("a"), 1);
  EXPECT_EQ(t.get_cycle_count("a"), 1);
  t.unregister("missing");
  EXPECT_EQ(t.subscriber_count(), 1);
  t.unregister("a");
  t.register_subscriber("a");
  EXPECT_EQ(t.get_cycle_count("a"), 0);
  EXPECT_EQ(t.get_dirty_count("a"), 0);
  EXPECT_TRUE(t.should_full_scan("a"));
}

TEST(ChangeTracker, OrderingsOfWritesBetweenDrains) {
  struct Step {
    char op;  // c: created, u: updated, r: removed
    const char* id;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    NodeIdSet changed;
    NodeIdSet removed;
  };
  // A removal takes the id out of changed, but a later creation does not take it out of removed,
  // so "removed then created" reports n in both sets. Removing an id that was never created is
  // still reported.
  const std::vector<Case> cases = {
      {"created then updated", {{'c', "n"}, {'u', "n"}}, ids({"n"}), {}},
      {"created then removed", {{'c', "n"}, {'r', "n"}}, {}, ids({"n"})},
      {"removed then created", {{'r', "n"}, {'c', "n"}}, ids({"n"}), ids({"n"})},
      {"never created, removed", {{'r', "x"}}, {}, ids({"x"})},
      {"updated twice", {{'u', "n"}, {'u', "n"}, {'c', "m"}}, ids({"n", "m"}), {}},
  };
  for (const auto& c : cases) {
    ChangeTracker t;
    t.register_subscriber("a");
    for (const auto& s : c.steps) {
      if (s.op == 'c') t.notify_created(s.id);
      else if (s.op == 'u') t.notify_updated(s.id);
      else t.notify_removed(s.id);
    }
    auto d = t.drain("a");
    EXPECT_EQ(d.changed, c.changed) << c.name;
    EXPECT_EQ(d.removed, c.removed) << c.name;
    // The first drain hands the ids over and clears both sets, so a second one finds nothing.
    auto again = t.drain("a");
    EXPECT_TRUE(again.changed.empty() && again.removed.empty()) << c.name;
  }
}

TEST(ChangeTracker, SubscribersAreIndependentAndDrainedSetsAreTheCallers) {
  ChangeTracker t;
  t.register_subscriber("consolidation");
  t.register_subscriber("synthesis");
  t.notify_created("n1");
  t.notify_created("n2");
  t.notify_created("n3");
  auto d = t.drain("synthesis");
  EXPECT_EQ(d.changed, ids({"n1", "n2", "n3"}));
  t.notify_created("n4");
  t.notify_removed("n1");
  EXPECT_EQ(d.changed, ids({"n1", "n2", "n3"}));  // later writes leave it alone
  EXPECT_TRUE(d.removed.empty());
  EXPECT_EQ(t.get_cycle_count("consolidation"), 0);
  EXPECT_EQ(t.get_cycle_count("synthesis"), 1);
  // The text form counts changed ids only: consolidation holds n2, n3 and n4 plus the removal of
  // n1 and shows 3, while synthesis holds n4 plus that removal and shows 1.
  EXPECT_EQ(t.to_string(), "ChangeTracker(subscribers={'consolidation': 3, 'synthesis': 1})");
}

// Asking does not advance the cycle count, draining does. Scans are due at 0, 10 and 20, and the
// 22 passes leave the count at 22.
TEST(ChangeTracker, FullScanCadence) {
  ChangeTracker t;
  t.register_subscriber("a");
  for (int count = 0; count <= 21; ++count) {
    const bool expected = count == 0 || count % 10 == 0;
    EXPECT_EQ(t.should_full_scan("a"), expected) << count;
    EXPECT_EQ(t.should_full_scan("a"), expected) << "asked twice at " << count;
    t.drain("a");  // an empty drain still counts
  }
  EXPECT_EQ(t.get_cycle_count("a"), 22);
}

TEST(ChangeTracker, TextFormQuotesIdsLikeRepr) {
  ChangeTracker t;
  t.register_subscriber("it's");
  EXPECT_EQ(t.to_string(), "ChangeTracker(subscribers={\"it's\": 0})");
}

// Writers notify while a drainer drains: every id written lands in exactly one
// drain of the subscriber, never in none and never in two.
TEST(ChangeTrackerConcurrency, EveryIdLandsInExactlyOneDrain) {
  ChangeTracker t;
  t.register_subscriber("agent");
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 5000;
  std::atomic<int> writers_done{0};
  // Touched by the drainer alone until it is joined, so it needs no lock.
  std::unordered_map<std::string, int> seen;
  std::thread drainer([&] {
    auto take = [&] {
      auto d = t.drain("agent");
      for (const auto& id : d.changed) ++seen[id];
    };
    while (writers_done.load() < kWriters) take();
    // Each writer raises writers_done after its last notification, so once the loop ends this
    // drain picks up whatever arrived after the previous one.
    take();
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        t.notify_created(fmt::format("w{}-{}", w, i));
        if (i % 97 == 0) (void)t.to_string();
        if (i % 89 == 0) (void)t.subscriber_count();
      }
      writers_done.fetch_add(1);
    });
  }
  for (auto& th : writers) th.join();
  drainer.join();
  // A lost id would make this fall short of 20000; an id delivered twice would show up as n == 2
  // below.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (const auto& [id, n] : seen) ASSERT_EQ(n, 1) << id;
  EXPECT_EQ(t.get_dirty_count("agent"), 0);
}

TEST(ChangeTrackerConcurrency, RegistrationWhileNotifying) {
  ChangeTracker t;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int i = 0;
    // Bounded, so that the registrations are never held off the tracker's
    // lock for long by notifications that follow each other without end.
    while (i < 10000 && !stop.load()) {
      t.notify_created(fmt::format("n{}", i++ % 50));
      // i has already moved on, so the first pass creates n0 and removes n1.
      t.notify_removed(fmt::format("n{}", i % 50));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string id = fmt::format("s{}", i % 7);
    t.register_subscriber(id);
    (void)t.should_full_scan(id);
    (void)t.drain(id);
    if (i % 3 == 0) t.unregister(id);
  }
  stop = true;
  writer.join();
  // Only s0 to s6 are ever registered.
  EXPECT_LE(t.subscriber_count(), 7);
}

}  // namespace
}  // namespace orvel::core
