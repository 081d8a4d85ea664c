#include "orvel/base/flag.hpp"

#include <chrono>
#include <algorithm>

namespace orvel::base {

void Flag::set() {
  {
    std::lock_guard lk(mu_);
    set_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void Flag::clear() {
  std::lock_guard lk(mu_);
  set_.store(false, std::memory_order_release);
}

bool Flag::test_and_clear() {
  std::lock_guard lk(mu_);
  return set_.exchange(false, std::memory_order_acq_rel);
}

bool Flag::wait(double timeout_seconds) const { return wait(timeout_seconds, nullptr); }

bool Flag::wait(double timeout_seconds, const std::function<bool()>& or_until) const {
  if (is_set()) return true;
  if (!(timeout_seconds > 0)) return false;  // also NaN
  // Longer than any wait that could matter; keeps the deadline arithmetic
  // clear of overflow.
  constexpr double kLongest = 1e9;
  const auto span = std::chrono::duration<double>(std::min(timeout_seconds, kLongest));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(span);
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline,
                 [this, &or_until] { return set_.load(std::memory_order_acquire) || (or_until && or_until()); });
  return set_.load(std::memory_order_acquire);
}

void Flag::wake_waiters() {
  // Taking the lock orders this after a waiter's last look at its condition.
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

void Flag::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return set_.load(std::memory_order_acquire); });
}

}  // namespace orvel::base
