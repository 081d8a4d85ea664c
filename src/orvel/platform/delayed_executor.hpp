#pragma once
// Work to run later on a thread's own event loop. A host that runs such a
// loop on a thread registers it for that thread with a DelayedExecutorScope;
// components that want a delayed step ask current_delayed_executor() and,
// without one, do the step at once.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orvel/platform/threads.hpp"

namespace orvel::platform {

// The handle of one scheduled task.
class DelayedTask {
 public:
  virtual ~DelayedTask() = default;
  // Requests cancellation: a task that has not started never runs. Never waits.
  virtual void cancel() noexcept = 0;
  // True once the task has run or was cancelled.
  virtual bool done() const noexcept = 0;
};

class DelayedExecutor {
 public:
  virtual ~DelayedExecutor() = default;
  // Runs `fn` once, about `delay_s` seconds from now, on the executor's
  // thread. `fn` must not throw (what it throws is logged and dropped).
  virtual std::shared_ptr<DelayedTask> schedule(double delay_s, std::function<void()> fn) = 0;
};

// The executor registered for the calling thread, or null.
DelayedExecutor* current_delayed_executor() noexcept;

// Registers `executor` for the calling thread until the scope ends (the one
// registered before comes back then). The executor must outlive the scope.
class DelayedExecutorScope {
 public:
  explicit DelayedExecutorScope(DelayedExecutor& executor) noexcept;
  ~DelayedExecutorScope();
  DelayedExecutorScope(const DelayedExecutorScope&) = delete;
  DelayedExecutorScope& operator=(const DelayedExecutorScope&) = delete;

 private:
  DelayedExecutor* previous_;
};

// A task state both sides share: pending until it runs or is cancelled.
class SimpleDelayedTask final : public DelayedTask {
 public:
  void cancel() noexcept override;
  bool done() const noexcept override;
  // Moves pending -> running; false when it was cancelled first.
  bool start() noexcept;
  void finish() noexcept;

 private:
  enum : int { kPending, kRunning, kDone, kCancelled };
  mutable std::mutex mu_;
  int state_ = kPending;
};

// Runs its tasks on one timer thread of its own ("orvel-timer"), in due
// order. The destructor drops the tasks that are still waiting and joins.
// Its construction throws what start_thread throws when the system refuses
// the thread.
class TimerThreadExecutor final : public DelayedExecutor {
 public:
  TimerThreadExecutor();
  ~TimerThreadExecutor() override;
  TimerThreadExecutor(const TimerThreadExecutor&) = delete;
  TimerThreadExecutor& operator=(const TimerThreadExecutor&) = delete;

  std::shared_ptr<DelayedTask> schedule(double delay_s, std::function<void()> fn) override;
  // Stops the thread; waiting tasks never run. Idempotent.
  void stop();
  // Tasks waiting to run.
  std::size_t pending() const;

 private:
  struct Item;
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Item>> queue_;  // a heap on due time, then sequence
  std::uint64_t seq_ = 0;
  bool stopping_ = false;
  Thread thread_;
};

}  // namespace orvel::platform
