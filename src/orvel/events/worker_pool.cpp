#include "orvel/events/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "orvel/platform/process.hpp"

namespace orvel::events {

namespace {
// The pool whose worker the current thread is, if any.
thread_local const WorkerPool* pool_of_this_thread = nullptr;
// Set on a worker whose own pool was destroyed under its running task.
thread_local bool pool_destroyed_under_task = false;
}  // namespace

// ---------------------------------------------------------------------------
// Tasks and futures

void PoolTask::execute() {
  try {
    run();
  } catch (...) {
    error_ = std::current_exception();
    if (!error_) {
      // Not a C++ exception: the thread is being cancelled (forced unwinding,
      // abi::__forced_unwind), which must go on. The future gets a stand-in.
      error_ = std::make_exception_ptr(WorkerThreadCancelled{});
      finish(kDone);
      throw;
    }
  }
  finish(kDone);
}

void PoolTask::cancel() { finish(kCancelled); }

void PoolTask::finish(State state) {
  if (state_.exchange(state, std::memory_order_acq_rel) & kWaiter) state_.notify_all();
}

bool TaskFuture::done() const { return task_->state() != PoolTask::kPending; }

bool TaskFuture::cancelled() const { return task_->state() == PoolTask::kCancelled; }

void TaskFuture::wait() const {
  std::atomic<std::uint32_t>& state = task_->state_;
  std::uint32_t seen = state.load(std::memory_order_acquire);
  while ((seen & PoolTask::kStateMask) == PoolTask::kPending) {
    if ((seen & PoolTask::kWaiter) == 0 &&
        !state.compare_exchange_weak(seen, seen | PoolTask::kWaiter, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      continue;  // `seen` holds the new value
    }
    seen |= PoolTask::kWaiter;
    state.wait(seen, std::memory_order_acquire);
    seen = state.load(std::memory_order_acquire);
  }
}

void TaskFuture::get() const {
  wait();
  if (cancelled()) throw TaskCancelled("the task was cancelled before it started");
  if (task_->error_) std::rethrow_exception(task_->error_);
}

// ---------------------------------------------------------------------------
// Queue

void WorkerPool::TaskRing::push(std::span<const TaskPtr> tasks) {
  if (count_ + tasks.size() > slots_.size()) {
    std::vector<TaskPtr> grown(std::max({slots_.size() * 2, count_ + tasks.size(), std::size_t{64}}));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  for (const TaskPtr& task : tasks) slots_[(head_ + count_++) % slots_.size()] = task;
}

WorkerPool::TaskPtr WorkerPool::TaskRing::pop() {
  TaskPtr task = std::move(slots_[head_]);
  if (++head_ == slots_.size()) head_ = 0;
  --count_;
  // A burst leaves a large ring behind; give it back once drained.
  constexpr std::size_t kKeptSlots = 4096;
  if (count_ == 0 && slots_.size() > kKeptSlots) {
    slots_ = {};
    head_ = 0;
  }
  return task;
}

std::vector<WorkerPool::TaskPtr> WorkerPool::TaskRing::take_all() {
  std::vector<TaskPtr> out;
  out.reserve(count_);
  while (!empty()) out.push_back(pop());
  return out;
}

// ---------------------------------------------------------------------------
// Pool

WorkerPool::WorkerPool(int max_workers, std::string_view thread_name_prefix) {
  if (max_workers < 1) throw base::ValueError("max_workers must be greater than 0");
  threads_.reserve(static_cast<std::size_t>(max_workers));
  try {
    for (int i = 0; i < max_workers; ++i) {
      std::string name(thread_name_prefix);
      name += std::to_string(i);
      threads_.emplace_back([this, name = std::move(name)]() mutable { work(std::move(name)); });
    }
  } catch (...) {
    shutdown(true);
    throw;
  }
}

WorkerPool::~WorkerPool() {
  const bool on_own_worker = runs_on_this_thread();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    stopping_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
  join_workers(/*detach_self=*/true);
  cancel_queued();
  if (on_own_worker) {
    pool_of_this_thread = nullptr;
    pool_destroyed_under_task = true;
  }
}

bool WorkerPool::submit(std::span<const TaskPtr> tasks) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return false;
    queue_.push(tasks);
    queued_.store(queue_.size(), std::memory_order_relaxed);
    wake = claim_wake();
  }
  // Awake workers take every queued task before they sleep again; a woken one
  // wakes the next while tasks remain. So the publisher wakes at most one.
  if (wake) wake_.notify_one();
  return true;
}

bool WorkerPool::claim_wake() {
  if (waiting_ <= signalled_) return false;
  ++signalled_;
  return true;
}

void WorkerPool::spin_for_work() const {
  const auto has_work = [this] {
    return queued_.load(std::memory_order_relaxed) > 0 || stopping_.load(std::memory_order_relaxed);
  };
  if (has_work()) return;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0; !has_work(); ++i) {
    if (i < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    if (std::chrono::steady_clock::now() > until) return;
    std::this_thread::yield();
  }
}

void WorkerPool::shutdown(bool wait) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    stopping_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
  if (!wait) {
    cancel_queued();
    return;
  }
  join_workers(/*detach_self=*/false);
  // Left only when workers ended early (cancelled threads).
  cancel_queued();
}

bool WorkerPool::runs_on_this_thread() const { return pool_of_this_thread == this; }

bool WorkerPool::destroyed_under_current_task() { return pool_destroyed_under_task; }

void WorkerPool::work(std::string name) {
  platform::set_current_thread_name(name);
  pool_of_this_thread = this;
  for (;;) {
    // A worker that just ran out of tasks looks for more for a moment before
    // it sleeps: waking a sleeper costs the publisher a system call.
    spin_for_work();
    TaskPtr task;
    bool wake_next = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (queue_.empty() && !stop_) {
        ++waiting_;
        wake_.wait(lock);
        --waiting_;
        if (signalled_ > 0) --signalled_;
      }
      if (queue_.empty()) break;
      task = queue_.pop();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      if (!queue_.empty()) wake_next = claim_wake();
    }
    if (wake_next) wake_.notify_one();
    task->execute();
    task.reset();
    // The task may have destroyed this pool; then nothing of it may be touched.
    if (pool_destroyed_under_task) return;
  }
  pool_of_this_thread = nullptr;
}

void WorkerPool::join_workers(bool detach_self) {
  std::lock_guard<std::mutex> lock(join_mu_);
  const auto self = std::this_thread::get_id();
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      // A worker cannot join itself. For the destructor it ends on its own as
      // soon as its task returns, touching nothing of the pool.
      if (detach_self) t.detach();
      continue;
    }
    t.join();
  }
}

void WorkerPool::cancel_queued() {
  std::vector<TaskPtr> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped = queue_.take_all();
    queued_.store(0, std::memory_order_relaxed);
  }
  for (const TaskPtr& task : dropped) task->cancel();
}

}  // namespace orvel::events
