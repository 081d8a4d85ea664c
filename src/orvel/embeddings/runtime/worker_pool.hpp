#pragma once
// A small fork-join pool: run(n, fn) calls fn(i, slot) for every i in [0, n)
// on the pool's threads and the calling thread, and returns when all are
// done. `slot` is in [0, size()) and names the thread, so callers can give
// each thread its own scratch buffer. Threads are owned and joined.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "orvel/platform/threads.hpp"

namespace orvel::embeddings::runtime {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }
  // Not re-entrant; one run at a time. The first exception thrown by `fn` is
  // rethrown after every task has ended.
  void run(std::size_t n, const std::function<void(std::size_t, int)>& fn);

 private:
  void work(int slot);
  void drain(int slot);

  std::vector<platform::Thread> workers_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::size_t generation_ = 0;
  bool stop_ = false;
  const std::function<void(std::size_t, int)>* fn_ = nullptr;
  std::size_t n_ = 0;
  std::size_t next_ = 0;
  int busy_ = 0;
  std::exception_ptr error_;
};

}  // namespace orvel::embeddings::runtime
