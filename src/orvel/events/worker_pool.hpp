#pragma once
// The fixed pool of named worker threads behind an event bus: one unbounded
// queue taken in submission order, a future per task, cancellation of the
// tasks still queued, and refusal of new tasks once shut down.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/platform/threads.hpp"

namespace orvel::events {

// Raised by a future whose task was taken out of the queue before it started.
class TaskCancelled : public base::Error {
 public:
  using base::Error::Error;
};

// What a future holds when the worker thread was cancelled (pthread_cancel)
// while it ran the task. Not an std::exception: like a request to end the
// thread, it passes every guard that catches errors.
struct WorkerThreadCancelled {};

// One unit of work. run() deals with its own errors; anything else that
// leaves it (a request to end the thread) ends the task and goes to its future.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;

 protected:
  PoolTask() = default;
  virtual void run() = 0;

 private:
  friend class WorkerPool;
  friend class TaskFuture;
  // The state, plus a bit that a waiter sets so that finishing wakes only
  // futures someone waits on.
  enum State : std::uint32_t { kPending = 0, kDone = 1, kCancelled = 2, kStateMask = 3, kWaiter = 4 };

  void execute();
  void cancel();
  void finish(State state);
  std::uint32_t state() const { return state_.load(std::memory_order_acquire) & kStateMask; }

  mutable std::atomic<std::uint32_t> state_{kPending};  // waiters set kWaiter
  std::exception_ptr error_;  // written before state_ leaves kPending
};

// The caller's view of a submitted task.
class TaskFuture {
 public:
  TaskFuture() = default;
  explicit TaskFuture(std::shared_ptr<const PoolTask> task) : task_(std::move(task)) {}

  bool valid() const { return task_ != nullptr; }
  // The task has run to its end (whatever ended it) or was cancelled.
  bool done() const;
  bool cancelled() const;
  // Blocks until done(), without a time limit.
  void wait() const;
  // wait(), then throws TaskCancelled for a cancelled task and rethrows what
  // ended the task when something left run().
  void get() const;

 private:
  std::shared_ptr<const PoolTask> task_;
};

class WorkerPool {
 public:
  using TaskPtr = std::shared_ptr<PoolTask>;

  // Starts `max_workers` threads named <prefix>0, <prefix>1, ...
  // Throws base::ValueError when max_workers is below 1.
  WorkerPool(int max_workers, std::string_view thread_name_prefix);
  // Finishes every accepted task and joins the workers. On one of the pool's
  // own workers (a task dropped the last owner of the pool) it joins the
  // others, cancels what they leave queued and lets the calling worker end
  // when its task returns; see destroyed_under_current_task().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the tasks in order, all or none: false once the pool is shut down.
  bool submit(std::span<const TaskPtr> tasks);

  // Refuses new tasks from now on. wait: returns once every accepted task has
  // finished and the workers have ended. Otherwise cancels the queued tasks
  // and returns at once; running tasks finish on their own.
  void shutdown(bool wait);

  int size() const { return static_cast<int>(threads_.size()); }
  // True on one of this pool's worker threads.
  bool runs_on_this_thread() const;
  // True on a worker whose running task destroyed the worker's own pool: the
  // task must not touch what owned the pool once it regains control.
  static bool destroyed_under_current_task();

 private:
  // How long a worker that ran out of tasks looks for new ones before it sleeps.
  static constexpr std::chrono::microseconds kSpin{50};

  // Guards one end of the queue. Held for a few instructions at a time, so a
  // thread that finds it taken spins instead of sleeping: a publisher put to
  // sleep there would pay a wake-up for every event.
  class QueueLock {
   public:
    void lock() noexcept;
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> locked_{false};
  };

  // The queue: a chain of blocks of slots. Publishers append at the back
  // under tail_lock_ and workers take from the front under head_lock_, so a
  // worker taking a task never holds up a publisher. A worker takes a task
  // only after claiming it from unclaimed_, which the publisher raises once
  // the task is in its slot: the two ends meet only through that count.
  struct Block {
    static constexpr std::size_t kSlots = 63;
    std::array<TaskPtr, kSlots> slots;
    std::unique_ptr<Block> next;
  };

  void work(std::string name);
  // Called looking for work (counted in spinning_); returns a task, no longer
  // counted, or null once the pool stops with nothing queued.
  TaskPtr find_work();
  // Takes one queued task for this worker; whether there was one.
  bool claim();
  // After claim(): the oldest queued task, null when a cancellation took it.
  TaskPtr pop_claimed();
  // Wakes one sleeping worker when tasks wait and no worker looks for them.
  void wake_if_idle();
  // Called looking for work; returns still counted as looking, once woken or
  // when work turned up while it got ready to sleep.
  void sleep();
  void stop_and_wake_all();
  void join_workers(bool detach_self);
  void cancel_queued();

  std::vector<platform::Thread> threads_;

  alignas(64) QueueLock head_lock_;
  std::unique_ptr<Block> head_;  // head_lock_: the oldest block
  std::size_t head_slot_ = 0;    // head_lock_: its next slot to take

  alignas(64) QueueLock tail_lock_;
  Block* tail_ = nullptr;      // tail_lock_: the newest block, at the end of head_'s chain
  std::size_t tail_slot_ = 0;  // tail_lock_: its next free slot
  bool stop_ = false;          // tail_lock_

  // Queued tasks that no worker has claimed yet: what idle workers watch, on
  // a line of its own so that watching does not slow the queue's users.
  alignas(64) std::atomic<std::int64_t> unclaimed_{0};

  // A worker is running a task, looking for work (spinning) or asleep. A
  // publisher wakes a sleeper only when no worker looks for work; a wake-up
  // counts its worker as looking from the moment it is sent, and the worker
  // that takes the last spinner's place wakes the next while tasks remain.
  // So a steady stream of events costs the publisher no system call.
  alignas(64) std::atomic<int> spinning_{0};
  std::atomic<bool> stopping_{false};
  // sleepers_ - wakes_, read without sleep_mu_; apart from spinning_, which
  // changes with every task, so that a publisher finding no sleeper reads a
  // line nobody writes.
  alignas(64) std::atomic<int> unwoken_{0};
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  int sleepers_ = 0;  // sleep_mu_: workers registered to sleep
  int wakes_ = 0;     // sleep_mu_: wake-ups sent and not yet taken
  std::mutex join_mu_;
};

}  // namespace orvel::events
