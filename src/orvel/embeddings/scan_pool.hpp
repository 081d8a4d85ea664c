#pragma once
// The threads that large exact scans are split over, shared by the whole
// process. A caller works on its own scan too: while every pool thread is busy
// with other scans it simply scans alone, so concurrent scans never run more
// threads than the pool plus their callers. (OpenBLAS itself computes on one
// thread; see runtime/threads.hpp.)
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "orvel/platform/threads.hpp"

namespace orvel::embeddings {

class ScanPool {
 public:
  // One thread fewer than the cores (the caller is the last one), at most 15.
  static ScanPool& shared();

  explicit ScanPool(int threads);
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // Threads that can work on one scan: the pool's plus the caller.
  int width() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls fn(i) for every i in [0, parts) on the caller and any idle pool
  // thread; returns when all calls have returned, throwing the first error
  // a call threw (the other parts still run). Safe to call from many threads
  // at once.
  void run(std::size_t parts, const std::function<void(std::size_t)>& fn);

 private:
  struct Job {
    const std::function<void(std::size_t)>* fn;
    std::size_t parts;
    std::size_t next = 0;
    std::size_t done = 0;
    std::exception_ptr error;  // the first a part threw
  };
  // Hands out the next part of `job` (mu_ held); a job with nothing left to
  // hand out leaves the queue.
  std::size_t claim(Job& job);
  // Runs part `i` of `job` (mu_ not held); what it throws is kept in the job.
  void run_part(Job& job, std::size_t i);
  void work();

  std::vector<platform::Thread> workers_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
  bool stop_ = false;
};

}  // namespace orvel::embeddings
