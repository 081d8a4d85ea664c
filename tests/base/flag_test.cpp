// The thread flag: set, clear, timed waits and the extra wake-up condition.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvel/base/flag.hpp"

namespace {

using orvel::base::Flag;
using FlagClock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is changed, so the bounds on waiting hold.
double seconds_since_start(FlagClock::time_point t) {
  return std::chrono::duration<double>(FlagClock::now() - t).count();
}

TEST(BaseFlag, SetClearAndTimedWaits) {
  Flag f;
  EXPECT_FALSE(f.is_set());
  EXPECT_FALSE(f.wait(0));
  EXPECT_FALSE(f.wait(-1));
  const auto t0 = FlagClock::now();
  EXPECT_FALSE(f.wait(0.03));
  // Slightly less than the 0.03 seconds asked for, to allow for rounding in the timer.
  EXPECT_GE(seconds_since_start(t0), 0.025);
  f.set();
  EXPECT_TRUE(f.wait(0));
  EXPECT_TRUE(f.wait(3600));  // set: returns at once
  // Returns the state it found and clears it, so the second call sees false.
  EXPECT_TRUE(f.test_and_clear());
  EXPECT_FALSE(f.test_and_clear());
  f.set();
  f.clear();
  EXPECT_FALSE(f.is_set());
}

TEST(BaseFlag, SetFromAnotherThreadEndsEveryWait) {
  Flag f;
  std::atomic<int> woke{0};
  // A timed wait and an unbounded one must both end from the single set.
  std::thread a([&] { woke += f.wait(30.0) ? 1 : 0; });
  std::thread b([&] {
    f.wait();
    ++woke;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.set();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);
}

TEST(BaseFlag, WakeWaitersEndsAWaitWhoseConditionHolds) {
  Flag gate;
  std::atomic<bool> stop{false};
  const auto t0 = FlagClock::now();
  // The wait returns false because the flag itself was never set, although its condition ended it.
  std::thread waiter([&] { EXPECT_FALSE(gate.wait(30.0, [&] { return stop.load(); })); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The condition must hold before the wake-up, or the waiter would check it and sleep again.
  stop = true;
  gate.wake_waiters();
  waiter.join();
  EXPECT_LT(seconds_since_start(t0), 10.0);
  EXPECT_FALSE(gate.is_set());
}

}  // namespace
