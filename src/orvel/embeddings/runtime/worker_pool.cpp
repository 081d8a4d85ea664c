#include "orvel/embeddings/runtime/worker_pool.hpp"

#include <algorithm>

#include "orvel/platform/threads.hpp"

namespace orvel::embeddings::runtime {

WorkerPool::WorkerPool(int threads) {
  const int extra = std::max(threads, 1) - 1;
  // A thread the system refuses leaves the tasks to those that started and
  // the caller; the slots stay those of the threads that run.
  platform::start_threads(
      workers_, static_cast<std::size_t>(extra), [this](std::size_t i) { work(static_cast<int>(i) + 1); },
      "the encoder's");
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // A worker's body throws nothing: each task's error goes to its run.
  for (auto& t : workers_) t.join_logged("an encoder thread");
}

// Takes tasks until none is left. Called with mu_ unlocked.
void WorkerPool::drain(int slot) {
  for (;;) {
    std::size_t i;
    const std::function<void(std::size_t, int)>* fn;
    {
      std::lock_guard lock(mu_);
      if (next_ >= n_) return;
      i = next_++;
      fn = fn_;
    }
    try {
      (*fn)(i, slot);
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!error_) error_ = std::current_exception();
      next_ = n_;  // the rest is pointless
    }
  }
}

void WorkerPool::work(int slot) {
  std::size_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      ++busy_;
    }
    drain(slot);
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    done_.notify_all();
  }
}

void WorkerPool::run(std::size_t n, const std::function<void(std::size_t, int)>& fn) {
  if (n == 0) return;
  if (workers_.empty() || n == 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i, 0);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fn_ = &fn;
    n_ = n;
    next_ = 0;
    error_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();
  drain(0);
  std::exception_ptr error;
  {
    std::unique_lock lock(mu_);
    // A worker that wakes late finds no task left and leaves at once.
    done_.wait(lock, [&] { return busy_ == 0 && next_ >= n_; });
    fn_ = nullptr;
    n_ = 0;
    next_ = 0;
    error = error_;
    error_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace orvel::embeddings::runtime
