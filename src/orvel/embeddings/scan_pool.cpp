/*
 * Splits a scan into numbered parts that pool threads and the calling thread claim one at a time.
 * Each Job lives on its caller's stack and queue_ holds only a pointer to it, so run() must not
 * return while a worker still uses it. mu_ guards the queue and each queued job's counters and
 * error, and is released while a part runs.
 */
#include "orvel/embeddings/scan_pool.hpp"

#include <algorithm>

#include "orvel/embeddings/runtime/threads.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/threads.hpp"

namespace orvel::embeddings {

ScanPool& ScanPool::shared() {
  static ScanPool pool(std::min(runtime::hardware_threads(), 16));
  return pool;
}

ScanPool::ScanPool(int threads) {
  const int extra = std::max(threads, 1) - 1;
  // A thread the system refuses leaves the scans to those that started and
  // their callers.
  platform::start_threads(workers_, static_cast<std::size_t>(extra), [this](std::size_t) { work(); }, "the scan");
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // A worker's body throws nothing: each part's error goes to its job.
  for (auto& t : workers_) t.join_logged("a scan thread");
}

std::size_t ScanPool::claim(Job& job) {
  const std::size_t i = job.next++;
  // Removing the job with its last part means a worker never finds an exhausted job at the front.
  // The search is needed because a caller claims from its own job, which may stand behind others.
  if (job.next == job.parts) queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
  return i;
}

void ScanPool::run_part(Job& job, std::size_t i) {
  try {
    (*job.fn)(i);
  } catch (...) {
    std::lock_guard lock(mu_);
    if (!job.error) job.error = std::current_exception();
  }
}

void ScanPool::work() {
  platform::set_current_thread_name("orvel-scan");
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Job& job = *queue_.front();
    const std::size_t i = claim(job);
    lock.unlock();
    run_part(job, i);
    lock.lock();
    // The caller may leave (and its job end) as soon as the lock is released.
    if (++job.done == job.parts) done_.notify_all();
  }
}

void ScanPool::run(std::size_t parts, const std::function<void(std::size_t)>& fn) {
  if (parts == 0) return;
  Job job{&fn, parts, 0, 0, nullptr};
  if (workers_.empty() || parts == 1) {
    for (std::size_t i = 0; i < parts; ++i) run_part(job, i);
    if (job.error) std::rethrow_exception(job.error);
    return;
  }
  std::unique_lock lock(mu_);
  queue_.push_back(&job);
  // The caller takes parts too, so 4 parts and 7 workers wake only 3 helpers.
  const std::size_t helpers = std::min(parts - 1, workers_.size());
  lock.unlock();
  for (std::size_t h = 0; h < helpers; ++h) wake_.notify_one();
  lock.lock();
  while (job.next < job.parts) {
    const std::size_t i = claim(job);
    lock.unlock();
    run_part(job, i);
    lock.lock();
    ++job.done;
  }
  // Every caller waits on the same done_, so a wake-up may concern another job; the predicate
  // checks this one.
  done_.wait(lock, [&] { return job.done == job.parts; });
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace orvel::embeddings
