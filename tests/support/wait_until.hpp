#pragma once
// Waits on a condition another thread or process makes true, with a deadline
// generous enough for a loaded two-core machine: the deadline only bounds a
// failure.
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"

namespace orvel::testing {

// Polls `done` every `poll` until it holds (true) or `limit` passes (false).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(60),
                       std::chrono::steady_clock::duration poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Whether the process `pid` is gone within `limit`.
inline bool process_ends(int pid, std::chrono::seconds limit = std::chrono::seconds(10)) {
  return wait_until([pid] { return !platform::process_running(pid); }, limit);
}

// Ctrl+C from another thread: raises the process's interrupt flag once
// `ready` exists (a child makes it when it has started what the test
// interrupts; the flag goes up after 30 s all the same), and lowers the flag
// again when dropped.
class InterruptOnceReady {
 public:
  explicit InterruptOnceReady(std::filesystem::path ready)
      : thread_([ready = std::move(ready)] {
          wait_until([&ready] { return std::filesystem::exists(ready); }, std::chrono::seconds(30));
          platform::raise_interrupt_flag();
        }) {}
  ~InterruptOnceReady() {
    thread_.join();
    platform::clear_interrupt_flag();
  }
  InterruptOnceReady(const InterruptOnceReady&) = delete;
  InterruptOnceReady& operator=(const InterruptOnceReady&) = delete;

 private:
  std::thread thread_;
};

}  // namespace orvel::testing
