#pragma once
// Helpers shared by the agent framework tests.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "events/bus_test_util.hpp"
#include "orvel/agents/agents.hpp"

namespace orvel::testing {

// An agent whose hooks are functions the test sets before start; counts its
// process calls.
class HookAgent : public orvel::agents::CognitiveAgent {
 public:
  using CognitiveAgent::CognitiveAgent;

  std::function<void()> on_setup;
  std::function<void()> on_process;
  std::function<void()> on_teardown;
  std::atomic<int> processed{0};
  std::atomic<int> set_up{0};
  std::atomic<int> torn_down{0};

  void setup() override {
    set_up.fetch_add(1);
    if (on_setup) on_setup();
  }
  void process() override {
    processed.fetch_add(1);
    if (on_process) on_process();
  }
  void teardown() override {
    torn_down.fetch_add(1);
    if (on_teardown) on_teardown();
  }
};

// A gate a test opens once: blocked threads wait until then.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A bus that keeps its history, so tests can read what agents published.
inline std::shared_ptr<orvel::events::EventBus> history_bus() {
  return std::make_shared<orvel::events::EventBus>(orvel::events::EventBusOptions{.enable_history = true});
}

// Options with a short interval and no wake throttle, on `clock` when given.
inline orvel::agents::AgentOptions quick_options(const orvel::base::Clock* clock = nullptr) {
  orvel::agents::AgentOptions o;
  o.interval = 3600.0;
  o.min_wake_interval = 0.0;
  o.clock = clock;
  return o;
}

}  // namespace orvel::testing
