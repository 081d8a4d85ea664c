#pragma once
// The fixed pool of named worker threads behind an event bus: one unbounded
// queue taken in submission order, a future per task, cancellation of the
// tasks still queued, and refusal of new tasks once shut down.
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

  void work(std::string name);
  // Returns once a task is queued, the pool stops or kSpin has passed.
  void spin_for_work() const;
  // mu_ held: whether to wake one sleeping worker (one not yet woken).
  bool claim_wake();
  void join_workers(bool detach_self);
  void cancel_queued();

  // The queue: a ring that reuses its slots, so that workers taking tasks
  // free no memory the publisher allocated (which would contend for the
  // allocator's lock with the publisher).
  class TaskRing {
   public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    void push(std::span<const TaskPtr> tasks);
    TaskPtr pop();  // not empty
    std::vector<TaskPtr> take_all();

   private:
    std::vector<TaskPtr> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  TaskRing queue_;
  int waiting_ = 0;    // workers blocked on wake_
  int signalled_ = 0;  // wake-ups sent to them and not yet taken
  bool stop_ = false;
  // Read without mu_ while a worker looks for work: the queue's length and stop_.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stopping_{false};
  std::mutex join_mu_;
};

}  // namespace orvel::events
