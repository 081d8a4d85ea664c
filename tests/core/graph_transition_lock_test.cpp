// The transition-lock registry across threads.
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "orvel/core/transition_lock.hpp"
#include "support/log_capture.hpp"

namespace {

using orvel::core::TransitionLock;
using orvel::testing::LogCapture;

// Runs `f` on another thread and returns its result.
template <typename F>
auto on_other_thread(F&& f) {
  // std::launch::async forces a real second thread; a deferred task would run on the caller, which
  // may be the holder and could simply re-enter. get() blocks until `f` has finished, so calls
  // made this way stay in sequence.
  return std::async(std::launch::async, std::forward<F>(f)).get();
}

TEST(TransitionLockConcurrency, OtherThreadTimesOutNamingTheHolder) {
  TransitionLock locks;
  ASSERT_TRUE(locks.acquire("r", 1.0, "owner"));
  LogCapture logs;
  EXPECT_FALSE(on_other_thread([&] { return locks.acquire("r", 0.2); }));
  EXPECT_TRUE(logs.contains("TransitionLock timeout: r (held by: owner, waited 0.2s)"));
  EXPECT_TRUE(on_other_thread([&] { return locks.is_locked("r"); }));
  EXPECT_FALSE(locks.is_locked("r")) << "the holder itself does not see it locked";
  EXPECT_FALSE(locks.is_locked("never"));
  locks.release("r");
  // Acquire and release share one lambda because a hold belongs to the thread that took it; the
  // main thread could not release it.
  EXPECT_TRUE(on_other_thread([&] {
    const bool got = locks.acquire("r", 0.5);
    locks.release("r");
    return got;
  }));
}

TEST(TransitionLockConcurrency, TimeoutsBeyondTheClockWaitWithoutLimit) {
  TransitionLock locks;
  // Neither value fits a clock duration, so both must become an unlimited wait rather than an
  // overflowed deadline that has already passed.
  for (const double timeout : {1e300, std::numeric_limits<double>::infinity()}) {
    ASSERT_TRUE(locks.acquire("r", 1.0, "owner"));
    auto waiter = std::async(std::launch::async, [&] {
      const bool got = locks.acquire("r", timeout);
      if (got) locks.release("r");
      return got;
    });
    // Gives the waiter time to block. A waiter that starts late finds the lock free and still
    // succeeds, so slow scheduling cannot fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must come before waiter.get(), which would otherwise block on a wait that has no end.
    locks.release("r");
    EXPECT_TRUE(waiter.get()) << "timeout " << timeout;
  }
  ASSERT_TRUE(locks.acquire("r", 1.0, "owner"));
  EXPECT_FALSE(on_other_thread([&] { return locks.acquire("r", std::nan("")); }))
      << "NaN is one attempt";
  locks.release("r");
}

TEST(TransitionLockConcurrency, DefaultHolderIsTheThreadName) {
  TransitionLock locks;
  TransitionLock::set_current_thread_name("worker-one");
  ASSERT_TRUE(locks.acquire("r"));
  LogCapture logs;
  EXPECT_FALSE(on_other_thread([&] { return locks.acquire("r", 0.0); }));
  EXPECT_TRUE(logs.contains("held by: worker-one"));
  locks.release("r");
  // The name was set through a static call and is not tied to `locks`, so it is replaced before
  // later tests use this thread.
  TransitionLock::set_current_thread_name("");
}

// The first release keeps one hold but clears the holder name, so another thread still times out,
// now against "unknown". The second release lets it in.
TEST(TransitionLockConcurrency, NestedHoldsNeedAsManyReleases) {
  TransitionLock locks;
  ASSERT_TRUE(locks.acquire("r", 1.0, "h"));
  ASSERT_TRUE(locks.acquire("r", 1.0, "h"));
  locks.release("r");
  auto status = on_other_thread([&] { return locks.get_status(); });
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].first, "r");
  EXPECT_FALSE(status[0].second.has_value()) << "the first release dropped the holder name";
  LogCapture logs;
  EXPECT_FALSE(on_other_thread([&] { return locks.acquire("r", 0.05); }));
  EXPECT_TRUE(logs.contains("held by: unknown"));
  locks.release("r");
  EXPECT_TRUE(on_other_thread([&] {
    const bool got = locks.acquire("r", 0.5);
    locks.release("r");
    return got;
  }));
  // A name stays listed after its last release, without a holder.
  status = locks.get_status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_FALSE(status[0].second.has_value());
}

TEST(TransitionLockConcurrency, ReleaseByANonHolderIsRefused) {
  TransitionLock locks;
  ASSERT_TRUE(locks.acquire("r", 1.0, "owner"));
  LogCapture logs;
  on_other_thread([&] {
    locks.release("r");
    return 0;
  });
  EXPECT_TRUE(logs.contains("TransitionLock release (not held): r"));
  EXPECT_TRUE(on_other_thread([&] { return locks.is_locked("r"); })) << "the owner keeps it";
  EXPECT_EQ(on_other_thread([&] { return locks.get_status(); })[0].second,
            std::optional<std::string>("owner"));
  locks.release("never-acquired");  // silent
  locks.release("r");
  locks.release("r");  // not held any more: refused, nothing breaks
}

TEST(TransitionLockConcurrency, DifferentNamesNeverWait) {
  TransitionLock locks;
  ASSERT_TRUE(locks.acquire("a", 1.0));
  EXPECT_TRUE(on_other_thread([&] {
    // With a timeout of 0.0 there is no waiting, so success shows that "b" does not depend on the
    // held "a".
    const bool got = locks.acquire("b", 0.0);
    locks.release("b");
    return got;
  }));
  locks.release("a");
}

TEST(TransitionLockConcurrency, ManyThreadsTakeTurns) {
  TransitionLock locks;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // A timed-out turn is skipped without being counted, so it shows as `done` falling short
        // of 4 x 200 = 800.
        if (!locks.acquire("shared", 5.0)) continue;
        // fetch_add returns the value before the addition; anything but 0 means another thread is
        // inside the locked section.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        // Has to drop before the release, or the next holder could still see 1 and count a false
        // overlap.
        inside.fetch_sub(1);
        locks.release("shared");
        done.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(done.load(), 800);
}

}  // namespace
