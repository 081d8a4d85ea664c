#pragma once
// A process-wide replaceable value read from many threads: readers take a
// copy of the shared pointer, a writer swaps it in one step. A plain mutex
// around the pointer copy (not std::atomic<std::shared_ptr>, whose libstdc++
// lock bit ThreadSanitizer cannot see through).
#include <memory>
#include <mutex>
#include <utility>

namespace orvel::core {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> initial) : p_(std::move(initial)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    {
      std::lock_guard lock(mutex_);
      std::swap(p_, p);
    }
    // The old value is released outside the lock.
  }
  // Stores `desired` when the slot is empty; otherwise returns the value held.
  std::shared_ptr<T> store_if_empty(std::shared_ptr<T> desired) {
    std::lock_guard lock(mutex_);
    if (!p_) p_ = std::move(desired);
    return p_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> p_;
};

}  // namespace orvel::core
