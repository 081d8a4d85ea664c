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
// Pool

namespace {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void WorkerPool::QueueLock::lock() noexcept {
  for (;;) {
    if (!locked_.exchange(true, std::memory_order_acquire)) return;
    // Held by a thread that may have lost its processor: stop spinning soon.
    for (int i = 0; locked_.load(std::memory_order_relaxed); ++i) {
      if (i < 128)
        cpu_relax();
      else
        std::this_thread::yield();
    }
  }
}

WorkerPool::WorkerPool(int max_workers, std::string_view thread_name_prefix)
    : head_(std::make_unique<Block>()), tail_(head_.get()) {
  if (max_workers < 1) throw base::ValueError("max_workers must be greater than 0");
  threads_.reserve(static_cast<std::size_t>(max_workers));
  try {
    for (int i = 0; i < max_workers; ++i) {
      std::string name(thread_name_prefix);
      name += std::to_string(i);
      spinning_.fetch_add(1);  // a new worker starts by looking for work
      try {
        threads_.push_back(platform::start_thread([this, name = std::move(name)]() mutable { work(std::move(name)); }));
      } catch (...) {
        spinning_.fetch_sub(1);
        throw;
      }
    }
  } catch (...) {
    shutdown(true);
    throw;
  }
}

WorkerPool::~WorkerPool() {
  const bool on_own_worker = runs_on_this_thread();
  stop_and_wake_all();
  join_workers(/*detach_self=*/true);
  cancel_queued();
  if (on_own_worker) {
    pool_of_this_thread = nullptr;
    pool_destroyed_under_task = true;
  }
}

bool WorkerPool::submit(std::span<const TaskPtr> tasks) {
  {
    std::lock_guard<QueueLock> lock(tail_lock_);
    if (stop_) return false;
    // The blocks needed beyond the newest one are made before any task goes
    // in: all or none. No worker reads a block's link before it has claimed
    // a task behind it, so linking them here races with nobody.
    const std::size_t room = Block::kSlots - tail_slot_;
    Block* last = tail_;
    for (std::size_t more = tasks.size() > room ? tasks.size() - room : 0; more > 0;
         more -= std::min(more, Block::kSlots)) {
      last->next = std::make_unique<Block>();
      last = last->next.get();
    }
    for (const TaskPtr& task : tasks) {
      if (tail_slot_ == Block::kSlots) {
        tail_ = tail_->next.get();
        tail_slot_ = 0;
      }
      tail_->slots[tail_slot_++] = task;
    }
    unclaimed_.fetch_add(static_cast<std::int64_t>(tasks.size()));
  }
  wake_if_idle();
  return true;
}

void WorkerPool::wake_if_idle() {
  // Read after the tasks were counted in unclaimed_: a worker counted here as
  // looking, or one that registers to sleep after this read, looks at
  // unclaimed_ again before it sleeps, so neither can miss them.
  if (unwoken_.load() == 0 || spinning_.load() > 0) return;
  {
    std::lock_guard<std::mutex> lock(sleep_mu_);
    if (sleepers_ == wakes_) return;
    ++wakes_;
    unwoken_.store(sleepers_ - wakes_);
    spinning_.fetch_add(1);  // on behalf of the worker woken
  }
  sleep_cv_.notify_one();
}

void WorkerPool::sleep() {
  std::unique_lock<std::mutex> lock(sleep_mu_);
  ++sleepers_;
  unwoken_.store(sleepers_ - wakes_);
  spinning_.fetch_sub(1);
  // Looked at once this worker counts as a sleeper: a publisher that saw no
  // sleeper, or saw this worker still looking, left its tasks to be found here.
  if (unclaimed_.load() <= 0 && !stopping_.load())
    sleep_cv_.wait(lock, [this] { return wakes_ > 0 || stopping_.load(); });
  --sleepers_;
  // A wake-up sent meanwhile counts as looking already, whoever takes it.
  if (wakes_ > 0)
    --wakes_;
  else
    spinning_.fetch_add(1);
  unwoken_.store(sleepers_ - wakes_);
}

void WorkerPool::stop_and_wake_all() {
  {
    std::lock_guard<QueueLock> lock(tail_lock_);
    stop_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(sleep_mu_);
    stopping_.store(true);
  }
  sleep_cv_.notify_all();
}

bool WorkerPool::claim() {
  std::int64_t n = unclaimed_.load();
  while (n > 0) {
    if (unclaimed_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

WorkerPool::TaskPtr WorkerPool::pop_claimed() {
  std::lock_guard<QueueLock> lock(head_lock_);
  // A block is let go only once a task of the next one is taken: until then
  // a publisher may still be linking the next block to it.
  if (head_slot_ == Block::kSlots) {
    if (!head_->next) return nullptr;  // cancelled meanwhile
    head_ = std::move(head_->next);
    head_slot_ = 0;
  }
  TaskPtr& slot = head_->slots[head_slot_];
  if (!slot) return nullptr;  // cancelled meanwhile
  ++head_slot_;
  return std::move(slot);
}

WorkerPool::TaskPtr WorkerPool::find_work() {
  for (;;) {
    // Spinning: a task published meanwhile is taken without anyone paying
    // for a wake-up.
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
      if (claim()) {
        // The last spinner leaves: if more tasks wait, another worker must
        // look for them.
        if (spinning_.fetch_sub(1) == 1 && unclaimed_.load() > 0) wake_if_idle();
        if (TaskPtr task = pop_claimed()) return task;
        spinning_.fetch_add(1);
        continue;
      }
      if (stopping_.load() && unclaimed_.load() <= 0) {
        spinning_.fetch_sub(1);
        return nullptr;
      }
      if (i < 64) {
        cpu_relax();
        continue;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::yield();
    }

    // Sleeping, until a publisher or the last spinner wakes this worker.
    sleep();
  }
}

void WorkerPool::shutdown(bool wait) {
  stop_and_wake_all();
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
  while (TaskPtr task = find_work()) {
    task->execute();
    task.reset();
    // The task may have destroyed this pool; then nothing of it may be touched.
    if (pool_destroyed_under_task) return;
    spinning_.fetch_add(1);
  }
  pool_of_this_thread = nullptr;
}

void WorkerPool::join_workers(bool detach_self) {
  std::lock_guard<std::mutex> lock(join_mu_);
  const auto self = std::this_thread::get_id();
  for (platform::Thread& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      // A worker cannot join itself. For the destructor it ends on its own as
      // soon as its task returns, touching nothing of the pool.
      if (detach_self) t.detach();
      continue;
    }
    t.join_logged("an event bus worker");  // its tasks' errors are in their futures
  }
}

void WorkerPool::cancel_queued() {
  std::vector<TaskPtr> dropped;
  {
    std::lock_guard<QueueLock> head_lock(head_lock_);
    std::lock_guard<QueueLock> tail_lock(tail_lock_);
    for (Block* block = head_.get(); block; block = block->next.get()) {
      const std::size_t begin = block == head_.get() ? head_slot_ : 0;
      const std::size_t end = block == tail_ ? tail_slot_ : Block::kSlots;
      for (std::size_t i = begin; i < end; ++i) {
        if (block->slots[i]) dropped.push_back(std::move(block->slots[i]));
      }
      if (block == tail_) break;
    }
    // The front meets the back; a worker still holding a claim finds an
    // empty slot. The blocks go one by one, never as a chain of destructors.
    while (head_.get() != tail_) head_ = std::move(head_->next);
    head_slot_ = tail_slot_;
    unclaimed_.store(0);
  }
  for (const TaskPtr& task : dropped) task->cancel();
}

}  // namespace orvel::events
