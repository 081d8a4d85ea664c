// The cognitive agent base: control, thread lifecycle, loop and cycles,
// statistics and saved state, events, the cognitive-event chain, the callback
// agent and the manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/flag.hpp"
#include "orvel/agents/agents.hpp"
#include "orvel/platform/process.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::base::Json;
using orvel::agents::AgentManager;
using orvel::agents::AgentOptions;
using orvel::agents::AgentStats;
using orvel::agents::CognitiveAgent;
using orvel::agents::CognitiveDAG;
using orvel::agents::CognitiveEvent;
using orvel::agents::CognitiveEventFields;
using orvel::agents::CognitiveEventPtr;
using orvel::agents::CognitiveEventType;
using orvel::events::create_event;
using orvel::events::Event;
using orvel::events::EventBus;
using orvel::events::EventType;
using orvel::agents::make_agent;
using orvel::agents::SimpleAgent;
using orvel::agents::ThreadExitRequest;
using orvel::testing::eventually;
using orvel::testing::FakeClock;
using orvel::testing::Gate;
using orvel::testing::history_bus;
using orvel::testing::HookAgent;
using orvel::testing::LogCapture;
using orvel::testing::quick_options;

using Clock = std::chrono::steady_clock;

// Real elapsed time: `Clock` here is the steady clock, so moving a `FakeClock` forward does not
// change what this returns.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Builds a callback agent with the name first, while `make_agent` wants the callback first. The
// default options carry a 3600 s interval, so within a test a cycle comes from a wake rather than
// from the timer.
std::shared_ptr<SimpleAgent> simple(const std::string& name, std::shared_ptr<EventBus> bus,
                                    std::function<void()> callback = [] {}, AgentOptions options = quick_options()) {
  return make_agent<SimpleAgent>(std::move(callback), name, std::move(bus), std::move(options));
}

// Wakes the agent and waits until its completed and failed cycles reach `n`.
bool cycle_to(CognitiveAgent& agent, std::int64_t n) {
  // `n` is a running total since the agent was built, not a number of further cycles: after one
  // failed and no completed cycle, the next target is 2. Skipped cycles do not count towards it,
  // so a paused agent never gets there by waking.
  agent.wake();
  return eventually([&] {
    const auto s = agent.get_stats();
    return s->cycles_completed.load() + s->cycles_failed.load() >= n;
  });
}

// ---------------------------------------------------------------------------
// Object and control

TEST(AgentControl, NewAgentAndItsTextForm) {
  auto bus = history_bus();
  AgentOptions o;
  o.interval = 5.0;
  auto agent = make_agent<SimpleAgent>([] {}, "tick", bus, o);
  EXPECT_FALSE(agent->is_running());
  EXPECT_FALSE(agent->is_paused());
  // The boot gate starts out open, so an agent goes straight to its loop unless a test clears the
  // gate before `start()`.
  EXPECT_TRUE(agent->boot_gate().is_set());
  EXPECT_EQ(agent->rpc_yield_event(), nullptr);
  // The interval is printed as a floating-point number even when it is whole, which is why setting
  // 7200 shows up as 7200.0 below.
  EXPECT_EQ(agent->str(), "SimpleAgent(name='tick', interval=5.0, running=False)");
  agent->set_interval(7200);
  EXPECT_EQ(agent->str(), "SimpleAgent(name='tick', interval=7200.0, running=False)");
  EXPECT_THROW(make_agent<SimpleAgent>([] {}, "x", nullptr), orvel::base::ValueError);
}

// `pause()` and `resume()` answer whether they changed anything. The second call of each returns
// false and logs nothing, so two calls leave one line.
TEST(AgentControl, PauseAndResume) {
  LogCapture logs;
  auto agent = simple("p", history_bus());
  EXPECT_TRUE(agent->pause());
  EXPECT_FALSE(agent->pause());
  EXPECT_TRUE(agent->is_paused());
  EXPECT_TRUE(agent->resume());
  EXPECT_FALSE(agent->resume());
  EXPECT_EQ(logs.count(spdlog::level::debug, "Agent p paused (private mode)"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::debug, "Agent p resumed (private mode off)"), 1u);
}

TEST(AgentControl, PausedAgentSkipsUntilResumed) {
  LogCapture logs;
  auto agent = simple("p", history_bus());
  // Pausing before the start leaves no moment in which the loop could run a normal cycle first.
  agent->pause();
  ASSERT_TRUE(agent->start());
  agent->wake();
  // A wake that finds the agent paused is used up as a skip: it goes to `cycles_skipped` and
  // leaves `cycles_completed` at 0.
  ASSERT_TRUE(eventually([&] { return agent->get_stats()->cycles_skipped.load() == 1; }));
  EXPECT_EQ(agent->get_stats()->cycles_completed.load(), 0);
  EXPECT_TRUE(agent->get_stats()->is_paused.load());
  logs.clear();
  agent->resume();  // wakes the loop
  // No `wake()` is called after the resume and the timer is an hour away, so this cycle can only
  // come from the resume itself.
  ASSERT_TRUE(eventually([&] { return agent->get_stats()->cycles_completed.load() == 1; }));
  EXPECT_TRUE(agent->stop());
}

// ---------------------------------------------------------------------------
// Thread lifecycle

TEST(AgentLifecycle, StartTwiceStopNeverStartedAndTheirLines) {
  LogCapture logs;
  auto bus = history_bus();
  AgentOptions o;
  o.interval = 60.0;
  std::string thread_name;
  // The callback writes `thread_name` on the agent's thread and the test reads it on its own,
  // hence the mutex. Both are declared before the agent, so they are destroyed after it and the
  // callback never refers to dead locals.
  std::mutex mu;
  auto agent = make_agent<SimpleAgent>(
      [&] {
        std::lock_guard lk(mu);
        thread_name = orvel::platform::current_thread_name();
      },
      "tick", bus, o);

  // Stopping an agent that was never started returns false and publishes no event, so a listener
  // sees AGENT_STOPPED only for an agent that ran.
  EXPECT_FALSE(agent->stop());
  EXPECT_EQ(logs.count(spdlog::level::debug, "Agent tick not running"), 1u);
  EXPECT_TRUE(bus->get_history(EventType::AGENT_STOPPED).empty());

  ASSERT_TRUE(agent->start());
  EXPECT_FALSE(agent->start());
  EXPECT_EQ(logs.count(spdlog::level::debug, "Agent tick already running"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::info, "Agent tick started (reactive, interval=60.0s)"), 1u);
  // The history is read without waiting: the event has to be published by the time `start()`
  // returns.
  const auto started = bus->get_history(EventType::AGENT_STARTED);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->data(), (Json{{"agent_name", "tick"}, {"interval", 60.0}}));
  EXPECT_EQ(started[0]->source(), "tick");
  EXPECT_TRUE(agent->is_running());
  EXPECT_EQ(agent->str(), "SimpleAgent(name='tick', interval=60.0, running=True)");

  // The thread name is known only after a cycle has run the callback, so one is forced before the
  // check.
  ASSERT_TRUE(cycle_to(*agent, 1));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(thread_name, "OrvelAgent-tick");
  }
  EXPECT_TRUE(agent->stop());
  EXPECT_EQ(logs.count(spdlog::level::info, "Agent tick stopped"), 1u);
  const auto stopped = bus->get_history(EventType::AGENT_STOPPED);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]->data()["agent_name"], "tick");
  // The stopped event carries a snapshot of the statistics in which the agent already counts as
  // not running and the exit reason is filled in. Building that snapshot before the thread has
  // finished would lose the reason.
  EXPECT_EQ(stopped[0]->data()["stats"]["is_running"], false);
  EXPECT_EQ(stopped[0]->data()["stats"]["exit_reason"], "stop_event");
  EXPECT_FALSE(agent->is_running());
}

TEST(AgentLifecycle, ContinuousStartLine) {
  LogCapture logs;
  AgentOptions o = quick_options();
  o.continuous = true;
  // A continuous agent does not wait for its 3600 s interval. The wake throttle of 0.01 s is set
  // here in place of the 0 from `quick_options()`.
  o.min_wake_interval = 0.01;
  auto agent = simple("c", history_bus(), [] {}, o);
  ASSERT_TRUE(agent->start());
  EXPECT_EQ(logs.count(spdlog::level::info, "Agent c started (continuous)"), 1u);
  // Cycles follow each other without a wake; a wake is counted.
  ASSERT_TRUE(eventually([&] { return agent->get_stats()->cycles_completed.load() >= 3; }));
  // Cycles would go on without this wake, so it cannot be noticed from the cycle count.
  // `event_wake_ups` is what tells it apart.
  agent->wake();
  ASSERT_TRUE(eventually([&] { return agent->get_stats()->event_wake_ups.load() >= 1; }));
  EXPECT_TRUE(agent->stop());
}

TEST(AgentLifecycle, StopTimeoutLeavesALingeringThreadThatEndsAndRestarts) {
  LogCapture logs;
  auto bus = history_bus();
  // The gate and the flag are declared before the agent because its callback refers to them, and
  // destroying the agent joins the thread that may still be using them.
  Gate release;
  std::atomic<bool> in_process{false};
  auto agent = simple("x", bus, [&] {
    in_process = true;
    release.wait();
  });
  ASSERT_TRUE(agent->start());
  agent->wake();
  // Only once the callback has been entered is the stop below certain to meet a busy thread. A
  // stop sent earlier could end the loop before the cycle opened.
  ASSERT_TRUE(eventually([&] { return in_process.load(); }));

  const auto t0 = Clock::now();
  // A stop that times out still answers true: the request stands, though the thread has not ended.
  // The 0.45 s lower bound below leaves a little slack under the 0.5 s timeout.
  EXPECT_TRUE(agent->stop(0.5));
  EXPECT_GE(seconds_since(t0), 0.45);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Agent x thread still alive after 0.5s timeout"), 1u);
  const auto stopped = bus->get_history(EventType::AGENT_STOPPED);
  ASSERT_EQ(stopped.size(), 1u);
  // The event and `is_running()` disagree on purpose in this state. The published statistics say
  // stopped, while `is_running()` follows the live thread, and as long as that thread lives
  // `start()` refuses to add a second one.
  EXPECT_EQ(stopped[0]->data()["stats"]["is_running"], false);
  EXPECT_TRUE(agent->is_running());
  EXPECT_FALSE(agent->start());

  // The thread notices the stop once the cycle ends, and a new start works.
  release.open();
  ASSERT_TRUE(eventually([&] { return !agent->is_running(); }));
  // The exit reason comes from the thread as it leaves its loop, so it can be read once
  // `is_running()` has turned false.
  EXPECT_EQ(agent->get_stats()->exit_reason.load(), "stop_event");
  // The thread has ended by now, so there is nothing left to stop and the answer is false,
  // although the earlier timed-out call returned true.
  EXPECT_FALSE(agent->stop());
  const std::int64_t completed = agent->get_stats()->cycles_completed.load();
  // The cycle that was blocked during the stop is finished and counted, not thrown away.
  EXPECT_EQ(completed, 1);
  ASSERT_TRUE(agent->start());
  // A new start clears the marks of the previous end, the stop time and the exit reason, while the
  // counters stay. That is why the next target is 2: one cycle from the first run and one from
  // this one. The gate is already open, so the callback no longer blocks.
  EXPECT_FALSE(agent->get_stats()->stopped_at.load().has_value());
  EXPECT_FALSE(agent->get_stats()->exit_reason.load().has_value());
  ASSERT_TRUE(cycle_to(*agent, 2));  // counters run on across starts
  EXPECT_TRUE(agent->stop());
}

TEST(AgentLifecycle, StopOfALongIntervalAgentIsPromptAndRestartOfAStoppedOneStarts) {
  AgentOptions o;
  o.interval = 3600.0;
  auto agent = simple("slow", history_bus(), [] {}, o);
  EXPECT_TRUE(agent->restart());  // stop answers false, start true
  const auto t0 = Clock::now();
  EXPECT_TRUE(agent->stop());
  // One second against an interval of 3600 s: the stop has to break into the interval wait, not
  // sit it out.
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_TRUE(agent->restart());
  EXPECT_TRUE(agent->stop());
}

TEST(AgentLifecycle, DestroyingARunningOrLingeringAgentJoins) {
  auto bus = history_bus();
  {
    // The counter is shared and captured by value because it is read after the agent is gone. The
    // agent's own `torn_down` is destroyed together with it.
    auto teardowns = std::make_shared<std::atomic<int>>(0);
    auto agent = make_agent<HookAgent>("run", bus, quick_options());
    agent->on_teardown = [teardowns] { teardowns->fetch_add(1); };
    ASSERT_TRUE(agent->start());
    agent.reset();  // stops and joins: teardown has run
    EXPECT_EQ(teardowns->load(), 1);
  }
  Gate release;
  std::atomic<bool> in_process{false};
  auto agent = make_agent<HookAgent>("linger", bus, quick_options());
  std::shared_ptr<std::atomic<int>> teardowns = std::make_shared<std::atomic<int>>(0);
  agent->on_process = [&] {
    in_process = true;
    release.wait();
  };
  agent->on_teardown = [teardowns] { teardowns->fetch_add(1); };
  ASSERT_TRUE(agent->start());
  agent->wake();
  ASSERT_TRUE(eventually([&] { return in_process.load(); }));
  // The callback is blocked, so this stop times out after 0.05 s and leaves the thread lingering.
  // That is the state in which the agent is then destroyed.
  EXPECT_TRUE(agent->stop(0.05));
  // The reset below blocks this thread until the cycle ends, so another thread has to open the
  // gate. Opening it here after the reset would never be reached.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.open();
  });
  agent.reset();  // waits for the cycle to end
  EXPECT_EQ(teardowns->load(), 1);
  releaser.join();
}

// ---------------------------------------------------------------------------
// Exit reasons

TEST(AgentExitReasons, SetupFailure) {
  LogCapture logs;
  auto bus = history_bus();
  std::atomic<int> errors{0};
  AgentOptions o = quick_options();
  // The callback receives the original exception, with the message "no config". The prefix "Setup
  // failed: " appears only in the agent's `last_error`.
  o.on_error = [&](const std::exception& e) {
    EXPECT_STREQ(e.what(), "no config");
    errors.fetch_add(1);
  };
  auto agent = make_agent<HookAgent>("s", bus, o);
  agent->on_setup = [] { throw orvel::base::ValueError("no config"); };
  ASSERT_TRUE(agent->start());
  // The thread ends by itself here, without a stop, so the test waits for `is_running()` to fall
  // before it reads the final statistics.
  ASSERT_TRUE(eventually([&] { return !agent->is_running(); }));
  const auto stats = agent->get_stats();
  EXPECT_EQ(stats->exit_reason.load(), "setup_failed");
  EXPECT_EQ(stats->last_error.load(), "Setup failed: no config");
  EXPECT_FALSE(stats->is_running.load());
  EXPECT_TRUE(stats->stopped_at.load().has_value());
  EXPECT_EQ(errors.load(), 1);
  // A failed setup ends the thread at once: neither `process()` nor `teardown()` runs. Whatever a
  // setup took before it threw is therefore not given back through `teardown()`.
  EXPECT_EQ(agent->processed.load(), 0);
  EXPECT_EQ(agent->torn_down.load(), 0);
  EXPECT_EQ(logs.count(spdlog::level::err, "Agent s setup failed: no config"), 1u);
  const auto stopped = bus->get_history(EventType::AGENT_STOPPED);
  ASSERT_EQ(stopped.size(), 1u);
  // After a failed setup the stopped event has a different shape: a reason and an error in place
  // of the `stats` object that an ordinary stop publishes. Listeners cannot rely on `stats` being
  // present.
  EXPECT_EQ(stopped[0]->data(), (Json{{"agent_name", "s"}, {"reason", "setup_failed"}, {"error", "no config"}}));
  EXPECT_FALSE(agent->stop());
}

TEST(AgentExitReasons, StopDuringTheBootWait) {
  LogCapture logs;
  auto agent = make_agent<HookAgent>("b", history_bus(), quick_options());
  // The gate is open by default, so it has to be cleared before the start, or the thread could
  // pass it first.
  agent->boot_gate().clear();
  ASSERT_TRUE(agent->start());
  ASSERT_TRUE(eventually([&] { return logs.contains("Agent b waiting for boot to complete..."); }));
  const auto t0 = Clock::now();
  EXPECT_TRUE(agent->stop());
  EXPECT_LT(seconds_since(t0), 0.4);  // a stop ends the gate's slice
  EXPECT_EQ(agent->get_stats()->exit_reason.load(), "boot_cancelled");
  // Setup runs before the boot wait, so it has happened once. Leaving during that wait skips
  // `teardown()`, just as a failed setup does.
  EXPECT_EQ(agent->set_up.load(), 1);
  EXPECT_EQ(agent->torn_down.load(), 0);
  EXPECT_EQ(logs.count(spdlog::level::info, "Agent b exiting: stop event set during boot wait"), 1u);
}

TEST(AgentExitReasons, OpeningTheBootGateLetsCyclesRun) {
  auto agent = make_agent<HookAgent>("g", history_bus(), quick_options());
  agent->boot_gate().clear();
  ASSERT_TRUE(agent->start());
  // This wake arrives while the thread may still be held at the gate. It must be remembered, since
  // with a 3600 s interval nothing else would bring about the cycle expected below.
  agent->wake();
  // Time in which a cycle could wrongly slip past the closed gate. Without the pause the zero
  // check could pass just because the thread had not got that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(agent->processed.load(), 0);
  agent->boot_gate().set();
  ASSERT_TRUE(eventually([&] { return agent->processed.load() == 1; }));  // the early wake still counts
  EXPECT_TRUE(agent->stop());
}

TEST(AgentExitReasons, TeardownFailure) {
  LogCapture logs;
  std::atomic<int> errors{0};
  AgentOptions o = quick_options();
  o.on_error = [&](const std::exception&) { errors.fetch_add(1); };
  auto agent = make_agent<HookAgent>("t", history_bus(), o);
  agent->on_teardown = [] { throw std::runtime_error("disk gone"); };
  ASSERT_TRUE(agent->start());
  // A teardown that throws does not make the stop fail: it still returns true. The exit reason
  // then reads "teardown_failed" instead of the usual "stop_event", so the failure is visible only
  // in the statistics, the log and `on_error`.
  EXPECT_TRUE(agent->stop());
  const auto stats = agent->get_stats();
  EXPECT_EQ(stats->exit_reason.load(), "teardown_failed");
  EXPECT_EQ(stats->last_error.load(), "Teardown failed: disk gone");
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(logs.count(spdlog::level::err, "Agent t teardown failed: disk gone"), 1u);
}

TEST(AgentExitReasons, ExitRequestFromProcessClosesTheCycleAndEndsQuietly) {
  LogCapture logs;
  auto agent = make_agent<HookAgent>("e", history_bus(), quick_options());
  // An exit request is a way of ending the thread from inside a cycle, not an error, and the
  // checks below hold it to that: the cycle counts as completed and nothing is logged at error
  // level.
  agent->on_process = [] { throw ThreadExitRequest{}; };
  ASSERT_TRUE(agent->start());
  agent->wake();
  ASSERT_TRUE(eventually([&] { return !agent->is_running(); }));
  const auto stats = agent->get_stats();
  EXPECT_EQ(stats->cycles_completed.load(), 1);
  EXPECT_FALSE(stats->is_processing.load());
  EXPECT_EQ(stats->exit_reason.load(), "system_exit");
  EXPECT_FALSE(stats->is_running.load());
  EXPECT_TRUE(stats->stopped_at.load().has_value());
  // Leaving by an exit request skips `teardown()`, so it is not a substitute for a normal stop
  // when the agent has something to clean up.
  EXPECT_EQ(agent->torn_down.load(), 0);
  EXPECT_EQ(logs.count(spdlog::level::err, "Agent e"), 0u);
  // The guard was released: a new cycle can open.
  EXPECT_TRUE(agent->begin_cycle("manual"));
  // The guard taken by hand is also given back by hand; the agent's thread is gone and would not
  // do it.
  agent->end_cycle();
}

TEST(AgentExitReasons, UncaughtErrors) {
  struct Case {
    const char* what;
    bool from_on_error;  // else a non-std exception from process
    const char* last_error;
    const char* log_line;
  };
  // `last_error` is built as type name, colon, message. A thrown `int` has no message, so its text
  // ends right after "int: ".
  const Case cases[] = {
      {"on_error fails after a failed setup", true, "ValueError: callback broke",
       "Agent u thread died with ValueError: callback broke"},
      {"a foreign exception leaves process", false, "int: ", "Agent u thread died with int: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    AgentOptions o = quick_options();
    // An `on_error` that throws ends the thread only when it was called for a failed setup. After
    // a failed `process()` the same thing is merely logged at debug and the agent goes on, as
    // `FailingCallbacksAreLoggedAtDebug` checks.
    if (c.from_on_error) o.on_error = [](const std::exception&) { throw orvel::base::ValueError("callback broke"); };
    auto agent = make_agent<HookAgent>("u", history_bus(), o);
    if (c.from_on_error) {
      agent->on_setup = [] { throw std::runtime_error("setup broke"); };
    } else {
      agent->on_process = [] { throw 42; };
    }
    ASSERT_TRUE(agent->start());
    // Only the second case needs this wake, because its exception comes from `process()`. In the
    // first case the thread ends during setup whether or not it is woken.
    agent->wake();
    ASSERT_TRUE(eventually([&] { return !agent->is_running(); }));
    const auto stats = agent->get_stats();
    EXPECT_EQ(stats->exit_reason.load(), "uncaught_exception");
    EXPECT_EQ(stats->last_error.load(), c.last_error);
    EXPECT_FALSE(stats->is_running.load());
    EXPECT_EQ(logs.count(spdlog::level::err, c.log_line), 1u) << logs.text();
    EXPECT_EQ(agent->torn_down.load(), 0);
    // A thread that ended by itself starts again.
    agent->on_setup = nullptr;
    // The hooks are plain `std::function` members without a lock. They may be replaced here
    // because the old thread has ended and the new one has not started.
    agent->on_process = nullptr;
    ASSERT_TRUE(agent->start());
    ASSERT_TRUE(cycle_to(*agent, stats->cycles_completed.load() + 1));
    EXPECT_TRUE(agent->stop());
  }
}

// ---------------------------------------------------------------------------
// Loop and cycles

TEST(AgentLoop, WakeThrottleFollowsTheClock) {
  FakeClock clock;
  // Two clocks are at work. The agent judges the time since its last cycle by the fake clock, but
  // the hold-back it then makes is a real wait, which is why `starts` records steady-clock times.
  AgentOptions o = quick_options(&clock);
  o.min_wake_interval = 0.3;
  std::vector<Clock::time_point> starts;
  std::mutex mu;
  auto agent = simple("w", history_bus(), [&] {
    std::lock_guard lk(mu);
    starts.push_back(Clock::now());
  }, o);
  ASSERT_TRUE(agent->start());
  ASSERT_TRUE(cycle_to(*agent, 1));  // the first event-driven cycle runs at once
  ASSERT_TRUE(cycle_to(*agent, 2));  // the clock stood still: held back 0.3 s
  {
    std::lock_guard lk(mu);
    // The fake clock has not moved, so the agent sees 0 s since the first cycle and waits the full
    // 0.3 s. The bound is 0.25 to allow for timer inaccuracy.
    EXPECT_GE(std::chrono::duration<double>(starts[1] - starts[0]).count(), 0.25);
  }
  // The agent now sees 1.0 s since its last cycle, more than the 0.3 s it must keep, so the third
  // cycle starts without a wait.
  clock.advance(1.0);  // enough time has passed: no hold-back
  const auto t0 = Clock::now();
  ASSERT_TRUE(cycle_to(*agent, 3));
  EXPECT_LT(seconds_since(t0), 0.25);

  // A stop during the hold-back ends the thread without the cycle.
  agent->wake();
  // The fake clock stands still again, so this wake is held back for 0.3 s. After 50 ms the agent
  // is inside that hold-back, which is where the stop is meant to catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(agent->stop());
  EXPECT_EQ(agent->get_stats()->cycles_completed.load(), 3);
  // A wake is counted when the loop takes it, before the hold-back. The fourth one therefore shows
  // here although its cycle never ran: 4 wakes, 3 cycles.
  EXPECT_EQ(agent->get_stats()->event_wake_ups.load(), 4);
}

TEST(AgentLoop, ManyWakesDuringACycleGiveOneMoreCycle) {
  Gate release;
  std::atomic<bool> in_process{false};
  std::atomic<int> calls{0};
  auto agent = simple("m", history_bus(), [&] {
    // Only the first call blocks. The second must run through, or the count of two completed
    // cycles would never be reached.
    if (calls.fetch_add(1) == 0) {
      in_process = true;
      release.wait();
    }
  });
  ASSERT_TRUE(agent->start());
  agent->wake();
  ASSERT_TRUE(eventually([&] { return in_process.load(); }));
  // Wakes are not queued: all five arrive during the first cycle and leave one pending wake. The
  // loop takes it once, giving 2 cycles and 2 counted wakes for 6 calls to `wake()`.
  for (int i = 0; i < 5; ++i) agent->wake();
  release.open();
  ASSERT_TRUE(eventually([&] { return agent->get_stats()->cycles_completed.load() == 2; }));
  // Leaves time for a third cycle to show up if the wakes had been kept one by one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(agent->get_stats()->cycles_completed.load(), 2);
  EXPECT_EQ(agent->get_stats()->event_wake_ups.load(), 2);
  EXPECT_TRUE(agent->stop());
}

TEST(AgentLoop, UnhealthyVitalSignsSkipWithWarningsAtOneAndEleven) {
  LogCapture logs;
  AgentOptions o = quick_options();
  o.vital_signs_provider = [] { return std::optional<bool>(false); };
  auto agent = simple("v", history_bus(), [] {}, o);
  ASSERT_TRUE(agent->start());
  // Each skip is awaited before the next wake, since wakes sent close together would merge and the
  // count would fall short of 12. The first and eleventh skips warn; the twelfth shows that the
  // one after a warning is silent again.
  for (int i = 1; i <= 12; ++i) {
    agent->wake();
    ASSERT_TRUE(eventually([&] { return agent->get_stats()->cycles_skipped.load() == i; }));
  }
  EXPECT_TRUE(agent->stop());
  EXPECT_EQ(agent->get_stats()->cycles_completed.load(), 0);
  EXPECT_EQ(logs.count(spdlog::level::warn, "skipping cycle: vital signs unhealthy"), 2u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Agent v skipping cycle: vital signs unhealthy (skipped 1 total)"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Agent v skipping cycle: vital signs unhealthy (skipped 11 total)"), 1u);
}

TEST(AgentLoop, ReportsWithoutAVerdictOrThatFailCountAsHealthy) {
  // Only an explicit false stops a cycle. No verdict, true and a provider that throws all let it
  // run, so a broken probe cannot halt an agent.
  const std::vector<orvel::agents::VitalSignsProvider> providers = {
      [] { return std::optional<bool>(); },
      [] { return std::optional<bool>(true); },
      []() -> std::optional<bool> { throw std::runtime_error("probe down"); },
  };
  for (const auto& provider : providers) {
    LogCapture logs;
    AgentOptions o = quick_options();
    o.vital_signs_provider = provider;
    auto agent = simple("h", history_bus(), [] {}, o);
    ASSERT_TRUE(agent->start());
    ASSERT_TRUE(cycle_to(*agent, 1));
    EXPECT_TRUE(agent->stop());
    EXPECT_EQ(agent->get_stats()->cycles_skipped.load(), 0);
    // The provider's exception is swallowed without a log line, so a probe that fails on each call
    // leaves no trace in the log.
    EXPECT_FALSE(logs.contains("probe down"));
  }
}

TEST(AgentLoop, FailingProcess) {
  LogCapture logs;
  auto bus = history_bus();
  std::vector<std::string> order;
  std::mutex mu;
  std::atomic<int> calls{0};
  AgentOptions o = quick_options();
  o.on_error = [&](const std::exception& e) {
    std::lock_guard lk(mu);
    order.push_back(std::string("on_error:") + e.what());
  };
  o.on_cycle = [&](CognitiveAgent& a) {
    std::lock_guard lk(mu);
    // The flag is printed as 0 or 1. "on_cycle:0" then proves that the processing mark is already
    // cleared when `on_cycle` runs, after a failed cycle too.
    order.push_back("on_cycle:" + std::to_string(a.get_stats()->is_processing.load()));
  };
  auto agent = simple("f", bus, [&] {
    if (calls.fetch_add(1) == 0) throw orvel::base::ValueError("bad input");
  }, o);
  ASSERT_TRUE(agent->start());
  ASSERT_TRUE(cycle_to(*agent, 1));
  // The failed counter rises before the callbacks have finished, so reaching the target in
  // `cycle_to` is not enough to read `order`.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return order.size() == 2;
  }));
  auto stats = agent->get_stats();
  EXPECT_EQ(stats->cycles_failed.load(), 1);
  EXPECT_EQ(stats->last_error.load(), "bad input");
  // A failed cycle leaves the driver fields alone but does add its duration and its time. An
  // average over completed cycles alone would therefore be too high.
  EXPECT_EQ(stats->last_driver.load(), std::nullopt);
  EXPECT_TRUE(stats->cycles_by_driver().empty());
  EXPECT_GT(stats->total_duration_ms.load(), 0.0);
  EXPECT_TRUE(stats->last_cycle_time.load().has_value());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"on_error:bad input", "on_cycle:0"}));
  }
  EXPECT_EQ(logs.count(spdlog::level::err, "Agent f process failed: bad input"), 1u);
  const auto errors = bus->get_history(EventType::ERROR_OCCURRED);
  ASSERT_EQ(errors.size(), 1u);
  // The error type is the class name without its namespace, while the log line and `last_error`
  // carry only the message.
  EXPECT_EQ(errors[0]->data(), (Json{{"agent_name", "f"}, {"error", "bad input"}, {"error_type", "ValueError"}}));
  EXPECT_EQ(errors[0]->source(), "f");

  ASSERT_TRUE(cycle_to(*agent, 2));  // a cycle whose process returns clears the error
  EXPECT_EQ(stats->last_error.load(), std::nullopt);
  EXPECT_EQ(stats->cycles_completed.load(), 1);
  // The cycle was caused by `wake()`, yet it is booked under "timer": that name covers the cycles
  // of the agent's own loop, woken or not. Wakes are counted separately in `event_wake_ups`.
  EXPECT_EQ(stats->cycles_by_driver(), (std::map<std::string, std::int64_t>{{"timer", 1}}));
  EXPECT_EQ(stats->last_driver.load(), "timer");
  EXPECT_TRUE(agent->stop());
}

TEST(AgentLoop, FailingCallbacksAreLoggedAtDebug) {
  LogCapture logs;
  AgentOptions o = quick_options();
  o.on_error = [](const std::exception&) { throw std::runtime_error("e-hook"); };
  o.on_cycle = [](CognitiveAgent&) { throw std::runtime_error("c-hook"); };
  auto agent = simple("k", history_bus(), [] { throw std::runtime_error("work"); }, o);
  ASSERT_TRUE(agent->start());
  ASSERT_TRUE(cycle_to(*agent, 1));
  // `on_cycle` runs after `on_error`, so once its line is in the log the other one must be there
  // as well and can be counted without waiting.
  ASSERT_TRUE(eventually([&] { return logs.contains("Agent on_cycle callback guard failed: c-hook"); }));
  EXPECT_EQ(logs.count(spdlog::level::debug, "Agent on_error callback guard failed: e-hook"), 1u);
  EXPECT_TRUE(agent->is_running());
  EXPECT_TRUE(agent->stop());
}

TEST(AgentCycles, SingleFlightGuardAndItsAccounting) {
  FakeClock clock;
  Gate release;
  std::atomic<bool> in_process{false};
  auto agent = simple("g", history_bus(), [&] {
    in_process = true;
    release.wait();
  }, quick_options(&clock));
  ASSERT_TRUE(agent->start());
  agent->wake();
  ASSERT_TRUE(eventually([&] { return in_process.load(); }));
  auto stats = agent->get_stats();
  EXPECT_TRUE(stats->is_processing.load());
  // Equal to the present time only because the fake clock stands still. With a running clock the
  // two readings would differ.
  EXPECT_EQ(stats->processing_started_at.load(), clock.now());
  // A second cycle is refused at once, not queued, and the refusal counts as a skip. A caller that
  // gets false must not call `end_cycle()`, as it would close the cycle that someone else holds.
  EXPECT_FALSE(agent->begin_cycle("manual"));
  EXPECT_EQ(stats->cycles_skipped.load(), 1);
  release.open();
  // The loop counts the cycle before it clears the processing marks.
  ASSERT_TRUE(eventually([&] {
    return stats->cycles_completed.load() == 1 && !stats->is_processing.load() &&
           !stats->processing_started_at.load().has_value();
  }));
  EXPECT_TRUE(agent->stop());

  // A cycle opened from outside the loop, closed on another thread.
  ASSERT_TRUE(agent->begin_cycle("manual"));
  // The guard belongs to the agent, not to a thread, so one thread may open a cycle and another
  // close it. A plain `std::mutex` could not serve here, since it must be unlocked by the thread
  // that locked it.
  std::thread([&] { agent->end_cycle(); }).join();
  EXPECT_EQ(stats->cycles_by_driver(), (std::map<std::string, std::int64_t>{{"manual", 1}, {"timer", 1}}));
  EXPECT_EQ(stats->last_driver.load(), "manual");
  EXPECT_EQ(stats->last_cycle_time.load(), clock.now());

  // A failed one moves neither the last driver nor the per-driver counts.
  ASSERT_TRUE(agent->begin_cycle("other"));
  // The argument marks the cycle as failed. "other" therefore appears nowhere in the statistics
  // and the last driver remains "manual".
  agent->end_cycle(true);
  EXPECT_EQ(stats->cycles_failed.load(), 1);
  EXPECT_EQ(stats->last_driver.load(), "manual");

  // Closing on a free guard still counts (as "unknown"), then refuses.
  EXPECT_THROW(agent->end_cycle(), orvel::base::RuntimeError);
  EXPECT_EQ(stats->cycles_by_driver().at("unknown"), 1);
  // The refused close has not damaged the guard: a cycle can still be opened and closed normally.
  EXPECT_TRUE(agent->begin_cycle("again"));
  agent->end_cycle();
}

TEST(AgentCycles, InstalledButClearRpcFlagDoesNotYield) {
  LogCapture logs;
  auto agent = simple("r", history_bus());
  agent->yield_for_rpc();  // no flag
  // An installed flag asks for a yield only while it is set. A fresh one is clear, so the call
  // returns without logging, just as it does with no flag at all.
  agent->set_rpc_yield_event(std::make_shared<orvel::base::Flag>());
  agent->yield_for_rpc();
  EXPECT_FALSE(logs.contains("yielded"));
}

TEST(AgentCycles, YieldEndsWhenTheFlagClearsAndOnStop) {
  LogCapture logs;
  auto flag = std::make_shared<orvel::base::Flag>();
  flag->set();
  auto agent = simple("r", history_bus());
  agent->set_rpc_yield_event(flag);
  std::thread clearer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag->clear();
  });
  // Runs on the test's own thread with the agent not started. It holds the caller until the other
  // thread clears the flag about 100 ms later, then writes one debug line.
  agent->yield_for_rpc();
  clearer.join();
  EXPECT_EQ(logs.count(spdlog::level::debug, "Agent r yielded"), 1u);

  // A stop ends the yield, and the cycle still opens.
  flag->set();
  ASSERT_TRUE(agent->start());
  agent->wake();
  // Gives the loop time to take the wake and enter the yield, so that the stop has something to
  // interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const auto t0 = Clock::now();
  EXPECT_TRUE(agent->stop());
  EXPECT_LT(seconds_since(t0), 1.0);
  // The flag is still set, so the cycle got through only because the stop ended the yield. It is
  // then carried out in full before the thread leaves.
  EXPECT_EQ(agent->get_stats()->cycles_completed.load(), 1);
}

TEST(AgentCyclesSlow, StuckRpcFlagYieldsTenSecondsAtMost) {
  LogCapture logs;
  auto flag = std::make_shared<orvel::base::Flag>();
  flag->set();
  auto agent = simple("r", history_bus());
  agent->set_rpc_yield_event(flag);
  // The flag is never cleared, so the call returns only through its own limit. It really waits
  // about ten seconds, as no fake clock is involved.
  agent->yield_for_rpc();
  EXPECT_EQ(logs.count(spdlog::level::debug, "Agent r yielded 10020ms for RPC"), 1u) << logs.text();
}

// ---------------------------------------------------------------------------
// Statistics and saved state

TEST(AgentStatsRecord, DictionaryForm) {
  AgentStats stats("n");
  const Json fresh = stats.to_dict();
  // The order of the keys is part of the check. They come out in the order they were put in, not
  // sorted by name, so moving a field in `to_dict()` changes the output.
  std::vector<std::string> keys;
  for (const auto& [key, value] : fresh.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "name", "cycles_completed", "cycles_failed", "cycles_skipped", "events_emitted",
                      "cognitive_events_created", "event_wake_ups", "total_duration_ms", "last_cycle_time",
                      "last_error", "exit_reason", "is_running", "is_paused", "is_processing",
                      "processing_started_at", "started_at", "stopped_at", "last_driver", "cycles_by_driver"}));
  EXPECT_EQ(fresh.dump(),
            R"({"name":"n","cycles_completed":0,"cycles_failed":0,"cycles_skipped":0,"events_emitted":0,)"
            R"("cognitive_events_created":0,"event_wake_ups":0,"total_duration_ms":0.0,"last_cycle_time":null,)"
            R"("last_error":null,"exit_reason":null,"is_running":false,"is_paused":false,"is_processing":false,)"
            R"("processing_started_at":null,"started_at":null,"stopped_at":null,"last_driver":null,)"
            R"("cycles_by_driver":{}})");

  // The last argument is in microseconds: 250000 is printed as ".250000". A time on the whole
  // second, as in `started_at` below, is printed without a fraction.
  stats.last_cycle_time.store(orvel::base::from_civil(2026, 3, 1, 12, 0, 0, 250000));
  stats.started_at.store(orvel::base::from_civil(2026, 3, 1, 12, 0, 0));
  stats.count_driver("timer");
  Json d = stats.to_dict();
  EXPECT_EQ(d["last_cycle_time"], "2026-03-01T12:00:00.250000+00:00");
  EXPECT_EQ(d["started_at"], "2026-03-01T12:00:00+00:00");
  // The dictionary is a separate copy: writing 99 into it leaves the record's own count at 1.
  d["cycles_by_driver"]["timer"] = 99;
  EXPECT_EQ(stats.cycles_by_driver().at("timer"), 1);
}

TEST(AgentStatsRecord, SaveAndRestore) {
  auto bus = history_bus();
  auto first = simple("a", bus);
  // The saved form is a subset of the statistics. Skipped cycles, the drivers, the times and the
  // running flags are left out, so they do not survive a restore.
  EXPECT_EQ(first->save_state(), (Json{{"_agent_name", "a"},
                                       {"_checkpoint_version", 1},
                                       {"stats",
                                        {{"cycles_completed", 0},
                                         {"cycles_failed", 0},
                                         {"events_emitted", 0},
                                         {"cognitive_events_created", 0},
                                         {"event_wake_ups", 0},
                                         {"total_duration_ms", 0.0},
                                         {"last_error", nullptr}}}}));
  auto s = first->get_stats();
  s->cycles_completed = 4;
  s->cycles_failed = 2;
  s->cycles_skipped = 7;
  s->events_emitted = 3;
  s->cognitive_events_created = 1;
  s->event_wake_ups = 5;
  s->total_duration_ms = 12.5;
  s->last_error.store("boom");
  s->last_driver.store("timer");

  auto second = simple("b", bus);  // another agent's state is taken as its own
  // The saved name "a" is not compared with the receiver's, so state can be moved to an agent with
  // another name. The 7 skips and the last driver set above are not saved and stay at their
  // defaults in `b`.
  second->restore_state(first->save_state());
  const auto r = second->get_stats();
  EXPECT_EQ(r->cycles_completed.load(), 4);
  EXPECT_EQ(r->cycles_failed.load(), 2);
  EXPECT_EQ(r->events_emitted.load(), 3);
  EXPECT_EQ(r->cognitive_events_created.load(), 1);
  EXPECT_EQ(r->event_wake_ups.load(), 5);
  EXPECT_EQ(r->total_duration_ms.load(), 12.5);
  EXPECT_EQ(r->last_error.load(), "boom");
  EXPECT_EQ(r->cycles_skipped.load(), 0);
  EXPECT_EQ(r->last_driver.load(), std::nullopt);

  // Nothing to restore: nothing changes.
  for (const Json& empty : {Json::object(), Json{{"stats", Json::object()}}, Json{{"stats", nullptr}},
                            Json{{"_checkpoint_version", 2}}}) {
    // None of these holds any counters, so the 4 stays. The entry with version 2 also shows that
    // an unfamiliar version number alone is not refused.
    second->restore_state(empty);
    EXPECT_EQ(r->cycles_completed.load(), 4);
  }
  // A partial map sets the missing entries back to their defaults.
  second->restore_state(Json{{"_checkpoint_version", 2}, {"stats", {{"cycles_completed", 5}}}});
  // The map names only `cycles_completed`, so the rest is reset, not kept: the failed count goes
  // from 2 to 0 and the duration from 12.5 to 0.
  EXPECT_EQ(r->cycles_completed.load(), 5);
  EXPECT_EQ(r->cycles_failed.load(), 0);
  EXPECT_EQ(r->total_duration_ms.load(), 0.0);
  EXPECT_EQ(r->last_error.load(), std::nullopt);

  // Values of the wrong kind are refused before anything changes.
  for (const Json& bad : {Json{{"stats", Json::array({1})}}, Json{{"stats", "x"}},
                          Json{{"stats", {{"cycles_failed", 3}, {"cycles_completed", "7"}}}},
                          Json{{"stats", {{"cycles_failed", 3}, {"last_error", 1}}}},
                          Json{{"stats", {{"cycles_failed", 3}, {"total_duration_ms", "1"}}}}, Json::array()}) {
    SCOPED_TRACE(bad.dump());
    // Three of the inputs pair a valid `cycles_failed` of 3 with one bad value. It must still read
    // 0 afterwards, which holds only if all values are checked before the first is stored.
    EXPECT_THROW(second->restore_state(bad), orvel::base::ValueError);
    EXPECT_EQ(r->cycles_completed.load(), 5);
    EXPECT_EQ(r->cycles_failed.load(), 0);
  }
}

TEST(AgentStatsRecord, GetStatsRefreshesFlagsAndIsShared) {
  auto agent = simple("a", history_bus());
  agent->pause();
  const auto s1 = agent->get_stats();
  EXPECT_TRUE(s1->is_paused.load());
  // The same object is handed out on each call. A caller that keeps it sees later changes, and no
  // call gives a frozen snapshot.
  EXPECT_EQ(s1, agent->get_stats());
}

// ---------------------------------------------------------------------------
// Events

TEST(AgentEvents, EmitCountsAndDropsOnAClosedBus) {
  auto bus = history_bus();
  auto agent = simple("e", bus);
  for (int i = 0; i < 3; ++i) agent->emit(create_event(EventType::NODE_CREATED));
  EXPECT_EQ(agent->get_stats()->events_emitted.load(), 3);
  EXPECT_EQ(bus->get_history(EventType::NODE_CREATED).size(), 3u);
  bus->close();
  // Emitting on a closed bus neither throws nor counts: the total stays at 3, so `events_emitted`
  // covers only what the bus took.
  agent->emit(create_event(EventType::NODE_CREATED));
  EXPECT_EQ(agent->get_stats()->events_emitted.load(), 3);
  // start and stop still work on a closed bus, publishing nothing.
  EXPECT_TRUE(agent->start());
  EXPECT_TRUE(agent->stop());
}

TEST(AgentEvents, WakingHandlersAndTheClosedRule) {
  struct Case {
    std::function<void()> raise;
    bool logged;
    const char* text;
  };
  // A handler's failure is kept quiet if it is `EventBusClosed`, or the framework's own
  // `RuntimeError` with "closed" in its text. The match is case-sensitive, so "Closed" is logged,
  // and a `ValueError` or a standard `runtime_error` is logged whatever it says.
  const Case cases[] = {
      {[] {}, false, ""},
      {[] { throw orvel::events::EventBusClosed("EventBus has been closed"); }, false, "EventBus has been closed"},
      {[] { throw orvel::base::RuntimeError("connection closed"); }, false, "connection closed"},
      {[] { throw orvel::base::RuntimeError("Closed"); }, true, "Closed"},
      {[] { throw orvel::base::ValueError("closed"); }, true, "closed"},
      {[] { throw std::runtime_error("socket closed"); }, true, "socket closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    auto bus = history_bus();
    auto agent = simple("w", bus);
    std::atomic<int> calls{0};
    agent->subscribe(EventType::NODE_CREATED, [&](const Event&) {
      calls.fetch_add(1);
      c.raise();
    });
    ASSERT_TRUE(agent->start());
    // `emit_sync` runs the handler before it returns, and a handler that throws is included in the
    // number it answers.
    EXPECT_EQ(bus->emit_sync(create_event(EventType::NODE_CREATED)), 1u);
    ASSERT_TRUE(eventually([&] { return agent->get_stats()->cycles_completed.load() == 1; }));
    // The agent is woken whether or not the handler threw, so a faulty handler does not cost it
    // the cycle.
    EXPECT_EQ(agent->get_stats()->event_wake_ups.load(), 1);
    EXPECT_EQ(calls.load(), 1);
    // The agent catches the exception around its handler, so the bus sees a successful call even
    // in the cases that are logged as errors.
    EXPECT_EQ(bus->get_stats().events_failed.load(), 0);
    EXPECT_EQ(logs.count(spdlog::level::err, std::string("Agent w handler for NODE_CREATED failed: ") + c.text),
              c.logged ? 1u : 0u);
    EXPECT_TRUE(agent->stop());
  }
}

TEST(AgentEvents, SubscribingTwiceRunsTheHandlerTwice) {
  auto bus = history_bus();
  auto agent = simple("w", bus);
  std::atomic<int> calls{0};
  auto handler = [&](const Event&) { calls.fetch_add(1); };
  agent->subscribe(EventType::EDGE_CREATED, handler);
  // Subscriptions are not merged, even for the same event type and the same handler: one event
  // then runs it twice.
  agent->subscribe(EventType::EDGE_CREATED, handler);
  EXPECT_EQ(bus->emit_sync(create_event(EventType::EDGE_CREATED)), 2u);
  EXPECT_EQ(calls.load(), 2);

  // A handler outlives its agent harmlessly.
  agent.reset();
  // The bus still holds and counts both subscriptions after the agent is gone, but they no longer
  // reach the handler: `calls` stays at 2.
  EXPECT_EQ(bus->emit_sync(create_event(EventType::EDGE_CREATED)), 2u);
  EXPECT_EQ(calls.load(), 2);
}

// A chain that names each record by its position and can be told to refuse.
struct TestRecord : CognitiveEvent {
  CognitiveEventFields fields;
  std::string hash_text;
  std::string hash() const override { return hash_text; }
};

struct TestChain : CognitiveDAG {
  std::vector<std::shared_ptr<TestRecord>> records;
  bool refuse = false;
  void add_event(const CognitiveEventPtr& event) override {
    // Refuses before anything is stored, so `records` holds only accepted events.
    if (refuse) throw orvel::base::ValueError("chain refused");
    // The cast is unchecked. It is valid because `RecordTypeScope` makes nothing but `TestRecord`
    // objects; an event of another type here would be undefined behaviour.
    records.push_back(std::static_pointer_cast<TestRecord>(event));
  }
};

// Registers the test record type for the scope.
struct RecordTypeScope {
  // The factory is shared by the whole process, so the one it replaces is kept for the destructor.
  // The function captures `this`: the scope must stay where it is and outlive each agent that
  // creates events through it.
  RecordTypeScope() {
    previous = orvel::agents::set_cognitive_event_factory([this](const CognitiveEventFields& f) {
      auto r = std::make_shared<TestRecord>();
      r->fields = f;
      // The number rises with each record made, including those the chain then refuses: "h1", "h2"
      // and so on. A gap in the accepted hashes is therefore normal.
      r->hash_text = orvel::testing::num_id("h", ++made);
      return r;
    });
  }
  ~RecordTypeScope() { orvel::agents::set_cognitive_event_factory(previous); }
  orvel::agents::CognitiveEventFactory previous;
  int made = 0;
};

TEST(AgentCognitiveChain, WithoutAChainNothingHappens) {
  LogCapture logs;
  RecordTypeScope type;
  auto agent = simple("c", history_bus());
  EXPECT_EQ(agent->create_cognitive_event(CognitiveEventType::DECAY), nullptr);
  EXPECT_EQ(agent->get_stats()->cognitive_events_created.load(), 0);
  // The missing chain is noticed before the factory is called, so no record is built only to be
  // thrown away, and nothing is logged.
  EXPECT_EQ(type.made, 0);
  EXPECT_TRUE(logs.records().empty());
}

TEST(AgentCognitiveChain, RecordsLinkToTheAgentsPreviousOne) {
  LogCapture logs;
  RecordTypeScope type;
  auto chain = std::make_shared<TestChain>();
  AgentOptions o = quick_options();
  o.cognitive_dag = chain;
  auto agent = simple("c", history_bus(), [] {}, o);

  const auto first = agent->create_cognitive_event(
      CognitiveEventType::DETECT_PATTERN, {.target_node_id = "n1", .assessment = Json{{"score", 0.5}}});
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(chain->records.size(), 1u);
  const CognitiveEventFields& f1 = chain->records[0]->fields;
  EXPECT_EQ(f1.creator_agent_id, "c");
  // The first event of an agent has no parent. The later ones carry the hash of that agent's last
  // accepted event.
  EXPECT_EQ(f1.self_parent_hash, std::nullopt);
  EXPECT_EQ(f1.target_node_id, "n1");
  EXPECT_EQ(f1.target_edge_id, std::nullopt);
  EXPECT_EQ(f1.event_type, CognitiveEventType::DETECT_PATTERN);
  EXPECT_EQ(f1.assessment, (Json{{"score", 0.5}}));

  // A refused record moves neither the head nor the counter.
  chain->refuse = true;
  // The record is built before the chain refuses it, so the factory's count has already moved to
  // 2. The caller gets null, not an exception.
  EXPECT_EQ(agent->create_cognitive_event(CognitiveEventType::CONSOLIDATE), nullptr);
  EXPECT_EQ(logs.count(spdlog::level::debug, "Agent c: cognitive event creation failed: chain refused"), 1u);
  chain->refuse = false;

  ASSERT_NE(agent->create_cognitive_event(CognitiveEventType::DECAY, {.assessment = Json::object()}), nullptr);
  ASSERT_EQ(chain->records.size(), 2u);
  // The factory has made three records by now, and the refused second one would have been "h2".
  // The parent is still "h1" because the agent moves its head only after the chain has accepted a
  // record.
  EXPECT_EQ(chain->records[1]->fields.self_parent_hash, "h1");
  EXPECT_EQ(chain->records[1]->fields.assessment, Json::object());
  EXPECT_EQ(agent->get_stats()->cognitive_events_created.load(), 2);

  // A new agent starts a new line.
  auto other = simple("d", history_bus(), [] {}, o);
  ASSERT_NE(other->create_cognitive_event(CognitiveEventType::DECAY), nullptr);
  // The link is kept by each agent, not taken from the end of the shared chain. The chain already
  // holds two records from `c`, yet the first one from `d` has no parent.
  EXPECT_EQ(chain->records.back()->fields.self_parent_hash, std::nullopt);
}

TEST(AgentCognitiveChain, WithoutARecordTypeEachCallFailsSoftly) {
  LogCapture logs;
  // Passing null removes the factory for the whole process. The old one is put back on the last
  // line, or later tests would run without a record type.
  const auto previous = orvel::agents::set_cognitive_event_factory(nullptr);
  AgentOptions o = quick_options();
  o.cognitive_dag = std::make_shared<TestChain>();
  auto agent = simple("c", history_bus(), [] {}, o);
  EXPECT_EQ(agent->create_cognitive_event(CognitiveEventType::DECAY), nullptr);
  EXPECT_EQ(agent->create_cognitive_event(CognitiveEventType::DECAY), nullptr);
  // Each failed call is logged, with no suppression of repeats. An agent with a chain but no
  // record type thus writes one debug line per event.
  EXPECT_EQ(logs.count(spdlog::level::debug, "Agent c: cognitive event creation failed:"), 2u);
  orvel::agents::set_cognitive_event_factory(previous);
}

// ---------------------------------------------------------------------------
// Callback agent and manager

TEST(AgentManagerTest, EmptyManager) {
  AgentManager manager(history_bus());
  EXPECT_EQ(manager.size(), 0u);
  EXPECT_EQ(manager.start_all(), 0);
  // `start_all()` and `stop_all()` return how many agents they actually started or stopped, not
  // how many are managed.
  EXPECT_EQ(manager.stop_all(), 0);
  EXPECT_TRUE(manager.get_all_stats().empty());
  EXPECT_EQ(manager.str(), "AgentManager(agents=0, running=0)");
}

TEST(AgentManagerTest, GroupLifecycle) {
  auto bus = history_bus();
  AgentManager manager(bus);
  auto a = simple("a", bus);
  auto b = simple("b", bus);
  auto c = simple("c", bus);
  manager.add(a);
  manager.add(b);
  manager.add(c);
  try {
    // The name alone decides: this is a different agent object, refused because "a" is taken. The
    // set of three is unchanged afterwards.
    manager.add(simple("a", bus));
    ADD_FAILURE() << "a duplicate name was accepted";
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Agent a already exists");
  }
  EXPECT_EQ(manager.get("a"), a);
  EXPECT_EQ(manager.get("zz"), nullptr);
  EXPECT_EQ(manager.stop_all(), 0);

  EXPECT_EQ(manager.start_all(), 3);
  EXPECT_EQ(manager.str(), "AgentManager(agents=3, running=3)");
  EXPECT_EQ(manager.start_all(), 0);
  const auto all = manager.get_all_stats();
  ASSERT_EQ(all.size(), 3u);
  // The statistics are listed in the order in which the agents were added.
  EXPECT_EQ(all[0].first, "a");
  EXPECT_EQ(all[2].first, "c");
  EXPECT_TRUE(all[1].second->is_running.load());

  // Taken out without a stop: still running, no longer managed.
  EXPECT_EQ(manager.remove("c", false), c);
  EXPECT_TRUE(c->is_running());
  // Two, not three: `c` has left the manager and is no longer reached by its group calls, although
  // its thread still runs.
  EXPECT_EQ(manager.stop_all(0.5), 2);
  EXPECT_TRUE(c->is_running());
  EXPECT_EQ(manager.start_all(), 2);
  // Taken out with the default stop.
  EXPECT_EQ(manager.remove("b"), b);
  EXPECT_FALSE(b->is_running());
  // Removing a name that is not there returns null and does not throw.
  EXPECT_EQ(manager.remove("b"), nullptr);
  EXPECT_EQ(manager.size(), 1u);
  EXPECT_EQ(manager.str(), "AgentManager(agents=1, running=1)");
  // Since `c` is no longer managed, it has to be stopped directly.
  EXPECT_TRUE(c->stop());
}

TEST(AgentManagerTest, SimpleAgentWhoseCallbackFailsKeepsRunning) {
  std::atomic<int> calls{0};
  auto agent = simple("s", history_bus(), [&] {
    calls.fetch_add(1);
    throw std::runtime_error("nope");
  });
  ASSERT_TRUE(agent->start());
  // The callback throws each time, so this target is reached through failed cycles alone. The
  // second wait shows that the loop still answers a wake after a failure.
  ASSERT_TRUE(cycle_to(*agent, 1));
  ASSERT_TRUE(cycle_to(*agent, 2));
  EXPECT_EQ(agent->get_stats()->cycles_failed.load(), 2);
  EXPECT_TRUE(agent->is_running());
  EXPECT_TRUE(agent->stop());
}

}  // namespace
