#pragma once
// A thread-safe flag that threads can wait on: set, clear, test, and wait
// with a time-out. Setting it wakes every waiter; it stays set until cleared.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orvel::base {

class Flag {
 public:
  Flag() = default;
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  void set();
  void clear();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Clears the flag and answers whether it was set, in one step, so a set()
  // racing with it is either seen now or stays for the next look.
  bool test_and_clear();

  // Blocks until the flag is set or `timeout_seconds` have passed; answers
  // whether it is set on return. A time-out of 0 or below only tests it.
  bool wait(double timeout_seconds) const;
  // Blocks until the flag is set.
  void wait() const;
  // wait(timeout_seconds) that also ends once `or_until` answers true. It is
  // asked when the wait begins and whenever wake_waiters() is called, so
  // whoever makes it true calls wake_waiters() afterwards.
  bool wait(double timeout_seconds, const std::function<bool()>& or_until) const;
  // Makes every waiter look at its extra condition again; the flag is unchanged.
  void wake_waiters();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> set_{false};
};

}  // namespace orvel::base
