#pragma once
// A delayed executor that runs nothing until the test advances its time.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "orvel/platform/delayed_executor.hpp"

namespace orvel::testing {

class ManualExecutor final : public orvel::platform::DelayedExecutor {
 public:
  std::shared_ptr<orvel::platform::DelayedTask> schedule(double delay_s, std::function<void()> fn) override {
    auto task = std::make_shared<orvel::platform::SimpleDelayedTask>();
    std::lock_guard lock(mu_);
    items_.push_back(Item{now_ + delay_s, seq_++, std::move(fn), task});
    return task;
  }

  // Moves time forward and runs every task that has come due, in due order
  // (outside the executor's lock, so tasks may schedule more).
  void advance(double seconds) {
    double target;
    {
      std::lock_guard lock(mu_);
      now_ += seconds;
      target = now_;
    }
    for (;;) {
      Item item;
      {
        std::lock_guard lock(mu_);
        auto it = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        if (it == items_.end() || it->due > target) return;
        item = std::move(*it);
        items_.erase(it);
      }
      if (item.task->start()) {
        item.fn();
        item.task->finish();
      }
    }
  }

  // Tasks scheduled and not yet run or dropped (cancelled ones included).
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    double due = 0.0;
    std::uint64_t seq = 0;
    std::function<void()> fn;
    std::shared_ptr<orvel::platform::SimpleDelayedTask> task;
  };
  mutable std::mutex mu_;
  std::vector<Item> items_;
  double now_ = 0.0;
  std::uint64_t seq_ = 0;
};

}  // namespace orvel::testing
