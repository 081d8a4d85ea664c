/*
 * Keeps a per-thread pointer to the current executor and provides an executor that runs delayed
 * tasks on its own thread. schedule() puts an item on a heap under the mutex and wakes run(),
 * which sleeps until the top item is due and calls it with the mutex released. The handle given to
 * the caller and the queued item share one SimpleDelayedTask, whose own lock decides whether
 * cancel() or start() comes first.
 */
#include "orvel/platform/delayed_executor.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "orvel/base/log.hpp"
#include "orvel/platform/process.hpp"

namespace orvel::platform {

namespace {

thread_local DelayedExecutor* current_executor = nullptr;

const base::Logger& delayed_executor_logger() {
  static const base::Logger& log = base::get_logger("orvel.platform.delayed_executor");
  return log;
}

}  // namespace

DelayedExecutor* current_delayed_executor() noexcept { return current_executor; }

// Saving the previous pointer lets scopes nest, provided they end in reverse order on the thread
// that opened them.
DelayedExecutorScope::DelayedExecutorScope(DelayedExecutor& executor) noexcept : previous_(current_executor) {
  current_executor = &executor;
}

DelayedExecutorScope::~DelayedExecutorScope() { current_executor = previous_; }

// Affects a pending task only: one that is running or done keeps its state, and the caller isn't
// told which it was.
void SimpleDelayedTask::cancel() noexcept {
  std::lock_guard lock(mu_);
  if (state_ == kPending) state_ = kCancelled;
}

bool SimpleDelayedTask::done() const noexcept {
  std::lock_guard lock(mu_);
  return state_ == kDone || state_ == kCancelled;
}

bool SimpleDelayedTask::start() noexcept {
  std::lock_guard lock(mu_);
  if (state_ != kPending) return false;
  state_ = kRunning;
  return true;
}

void SimpleDelayedTask::finish() noexcept {
  std::lock_guard lock(mu_);
  state_ = kDone;
}

struct TimerThreadExecutor::Item {
  std::chrono::steady_clock::time_point due;
  std::uint64_t seq;
  std::function<void()> fn;
  std::shared_ptr<SimpleDelayedTask> task;
};

namespace {
// Heap order: the earliest due (then the earliest scheduled) on top.
struct LaterFirst {
  template <typename P>
  bool operator()(const P& a, const P& b) const {
    // The standard heap functions keep the greatest element on top, so "greater" here means later.
    // With equal due times, sequence 3 runs before sequence 4.
    return a->due != b->due ? a->due > b->due : a->seq > b->seq;
  }
};
}  // namespace

// The thread starts using the mutex, queue and flags at once, so thread_ must stay the last member
// declared.
TimerThreadExecutor::TimerThreadExecutor() : thread_(start_thread([this] { run(); })) {}

TimerThreadExecutor::~TimerThreadExecutor() { stop(); }

std::shared_ptr<DelayedTask> TimerThreadExecutor::schedule(double delay_s, std::function<void()> fn) {
  auto item = std::make_shared<Item>();
  item->due = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(std::max(0.0, delay_s)));
  item->fn = std::move(fn);
  item->task = std::make_shared<SimpleDelayedTask>();
  auto handle = item->task;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      // After stop() the caller still gets a handle, already cancelled, and never a null pointer.
      handle->cancel();
      return handle;
    }
    item->seq = seq_++;
    queue_.push_back(std::move(item));
    std::push_heap(queue_.begin(), queue_.end(), LaterFirst{});
  }
  cv_.notify_one();
  return handle;
}

// A task already running is waited for, unless stop() is called from that task: a thread can't
// join itself, so the join is left to a later call.
void TimerThreadExecutor::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join_logged("the timer thread");
  // The items are swapped out so that their captures are destroyed after the mutex is released.
  std::vector<std::shared_ptr<Item>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
  for (auto& item : dropped) item->task->cancel();
}

std::size_t TimerThreadExecutor::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TimerThreadExecutor::run() {
  set_current_thread_name("orvel-timer");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto due = queue_.front()->due;
    // Every wake-up goes back to the top of the loop, so a newly scheduled earlier task or a stop
    // is noticed during the wait.
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::pop_heap(queue_.begin(), queue_.end(), LaterFirst{});
    std::shared_ptr<Item> item = std::move(queue_.back());
    queue_.pop_back();
    // Released so that a task may itself call schedule(), pending() or stop(), which lock the same
    // mutex.
    lock.unlock();
    // A cancelled task stays in the heap until its due time and is discarded here.
    if (item->task->start()) {
      try {
        item->fn();
      } catch (const std::exception& e) {
        delayed_executor_logger()->debug("delayed task failed: {}", e.what());
      } catch (...) {
        delayed_executor_logger()->debug("delayed task failed: unknown error");
      }
      item->task->finish();
    }
    item.reset();  // the task's captures are released outside the lock
    lock.lock();
  }
}

}  // namespace orvel::platform
