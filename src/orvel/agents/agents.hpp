#pragma once
// The cognitive agent framework: the base of every background agent (its own
// thread, boot gate, timer or event wake, pause, vital-signs skips, a bounded
// yield to RPC work, single-flight cycles with statistics and saved state, its
// events and the host's cognitive-event chain), the callback agent and the
// agent manager.
//
// Agents live in std::shared_ptr and are made with make_agent<T>(...): the
// deleter stops and joins the agent's thread before the derived part of the
// object goes, so a running cycle never sees a half-destroyed agent. When the
// last owner goes on the agent's own thread (a host callback or the agent's
// own work dropping it), the thread cannot wait for itself: it is asked to
// stop and deletes the agent as its very last act, once the loop and
// teardown are over.
//
// Errors: the guards of the run loop and the cycle catch std::exception only.
// ThreadExitRequest (not an std::exception) asks the agent's thread to end and
// passes every guard up to the thread's entry; so do other non-std exceptions
// and thread cancellation, which is rethrown there.
//
// Locks: `lock_` (lifecycle) is never held while waiting for a running
// thread, and the loop itself never takes it (only a callback that stops or
// releases the agent does, briefly); the single-flight guard is an atomic
// flag that is only ever tried. The manager's lock comes before an agent's
// lifecycle lock, which comes before the bus's.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/platform/threads.hpp"
#include "orvel/base/atomic_value.hpp"
#include "orvel/base/flag.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/events/bus.hpp"
#include "orvel/events/types.hpp"

namespace orvel::agents {

// Thrown to ask the agent's thread to end (the process's exit request). Not an
// std::exception, so no guard of the loop or the cycle stops it; the thread's
// entry records "system_exit" and ends the thread quietly.
struct ThreadExitRequest {};

// ---------------------------------------------------------------------------
// Statistics

// The counters and lifecycle fields of one agent. Written from several threads
// without a common lock: each field on its own is read and written whole
// (atomics; the per-driver map under a small lock of its own), but a reader
// gets no consistency across fields.
class AgentStats {
 public:
  explicit AgentStats(std::string name) : name(std::move(name)) {}
  AgentStats(const AgentStats&) = delete;
  AgentStats& operator=(const AgentStats&) = delete;

  const std::string name;
  std::atomic<std::int64_t> cycles_completed{0};
  std::atomic<std::int64_t> cycles_failed{0};
  std::atomic<std::int64_t> cycles_skipped{0};
  std::atomic<std::int64_t> events_emitted{0};
  std::atomic<std::int64_t> cognitive_events_created{0};
  std::atomic<std::int64_t> event_wake_ups{0};
  std::atomic<double> total_duration_ms{0.0};
  base::AtomicTime last_cycle_time;
  base::AtomicText last_error;
  base::AtomicText exit_reason;
  std::atomic<bool> is_running{false};
  std::atomic<bool> is_paused{false};
  std::atomic<bool> is_processing{false};
  base::AtomicTime processing_started_at;
  base::AtomicTime started_at;
  base::AtomicTime stopped_at;
  base::AtomicText last_driver;

  // Completed cycles per driver name (a copy).
  std::map<std::string, std::int64_t> cycles_by_driver() const;
  void count_driver(const std::string& driver);
  void set_cycles_by_driver(std::map<std::string, std::int64_t> counts);

  // The nineteen keys in field order; times in ISO form ("...T...+00:00"),
  // unset values null, the per-driver counts as a new map.
  base::Json to_dict() const;

 private:
  mutable std::mutex drivers_mu_;
  std::map<std::string, std::int64_t> cycles_by_driver_;
};

// ---------------------------------------------------------------------------
// The host's cognitive-event chain

// The kinds of record the agents add to the chain.
enum class CognitiveEventType { DETECT_PATTERN, CONSOLIDATE, DECAY };
std::string_view cognitive_event_type_name(CognitiveEventType type);

// What an agent gives the host's record type for one new record.
struct CognitiveEventFields {
  std::string creator_agent_id{};
  std::optional<std::string> self_parent_hash{};
  std::optional<std::string> other_parent_hash{};
  std::optional<std::string> target_node_id{};
  std::optional<std::string> target_edge_id{};
  CognitiveEventType event_type = CognitiveEventType::DETECT_PATTERN;
  base::Json assessment{};  // always an object
};

// A record of the host's chain; the agent reads only its hash.
class CognitiveEvent {
 public:
  virtual ~CognitiveEvent() = default;
  virtual std::string hash() const = 0;
};
using CognitiveEventPtr = std::shared_ptr<CognitiveEvent>;

// The host's chain. add_event throws when it refuses the record.
class CognitiveDAG {
 public:
  virtual ~CognitiveDAG() = default;
  virtual void add_event(const CognitiveEventPtr& event) = 0;
};

// The host's record type, registered process-wide. Looked up on every
// create_cognitive_event; without one, every call fails softly.
using CognitiveEventFactory = std::function<CognitiveEventPtr(const CognitiveEventFields&)>;
// Registers the factory (an empty one removes it); returns the one it replaces.
CognitiveEventFactory set_cognitive_event_factory(CognitiveEventFactory factory);

// The optional arguments of create_cognitive_event.
struct CognitiveEventArgs {
  std::optional<std::string> target_node_id{};
  std::optional<std::string> target_edge_id{};
  std::optional<base::Json> assessment{};  // a non-empty object, or an empty one is used
  std::optional<std::string> other_parent_hash{};
};

// ---------------------------------------------------------------------------
// The agent

class CognitiveAgent;

// The host's vital-signs report, asked before each timer cycle: false skips
// the cycle; true or nothing (no report, or a report without a verdict) runs
// it. An error thrown by the provider counts as healthy.
using VitalSignsProvider = std::function<std::optional<bool>()>;

// Construction options besides the name and the bus.
struct AgentOptions {
  double interval = 60.0;  // seconds between timer cycles of a reactive agent
  // Told of a failed setup, process or teardown.
  std::function<void(const std::exception& error)> on_error{};
  // Told after every cycle the loop opened.
  std::function<void(CognitiveAgent& agent)> on_cycle{};
  std::shared_ptr<CognitiveDAG> cognitive_dag{};
  bool continuous = false;        // cycles follow each other with min_wake_interval between
  double min_wake_interval = 1.0;  // seconds
  VitalSignsProvider vital_signs_provider{};
  // UTC stamps of the statistics and the wake throttle (monotonic); the
  // system clock when null. Cycle durations use the steady clock.
  const base::Clock* clock = nullptr;
};

// `options` with the interval of an agent whose own options carry it beside
// the base's.
inline AgentOptions with_interval(AgentOptions options, double interval) {
  options.interval = interval;
  return options;
}

class CognitiveAgent : public std::enable_shared_from_this<CognitiveAgent> {
 public:
  // Throws base::ValueError for a null bus; nothing else is checked.
  CognitiveAgent(std::string name, std::shared_ptr<events::EventBus> bus, AgentOptions options = {});
  // Stops the thread and joins it (see make_agent for agents with a derived
  // part that their thread uses).
  virtual ~CognitiveAgent();
  CognitiveAgent(const CognitiveAgent&) = delete;
  CognitiveAgent& operator=(const CognitiveAgent&) = delete;

  // ---- the agent's own work ------------------------------------------------
  virtual void process() = 0;
  virtual void setup() {}
  virtual void teardown() {}

  // ---- saved state ---------------------------------------------------------
  // {"_agent_name", "_checkpoint_version": 1, "stats": {the five counters,
  // "total_duration_ms", "last_error"}}
  virtual base::Json save_state() const;
  // Puts the counters, total time and last error under "stats" back; an empty
  // or absent "stats" changes nothing. base::ValueError, before anything
  // changes, for a state that is not an object, a non-empty "stats" that is
  // not one, or an entry of the wrong kind.
  virtual void restore_state(const base::Json& state);

  // ---- lifecycle -------------------------------------------------------------
  // False when the thread already runs.
  bool start();
  // False when no thread runs; otherwise true, also when the thread outlived
  // the time-out (it then lingers until it notices the stop). Called on the
  // agent's own thread (a callback or process), it only asks the thread to
  // end, which it does once it is back in its loop.
  bool stop(double timeout = 10.0);
  bool restart();
  bool is_running() const;
  bool pause();
  bool resume();
  bool is_paused() const { return paused_.load(std::memory_order_acquire); }

  // ---- cycles ----------------------------------------------------------------
  // Opens a cycle under the single-flight guard; false (and one more skip)
  // when another cycle is open.
  bool begin_cycle(const std::string& driver);
  // Closes the cycle opened by begin_cycle, on any thread. On a free guard
  // the accounting still runs, then base::RuntimeError "release unlocked lock".
  void end_cycle(bool failed = false);
  // Holds back while the host's RPC-activity flag is set: 0.02 s steps, at
  // most 10 s, ended early by stop. Agents also call it inside long work.
  void yield_for_rpc();

  // ---- events ----------------------------------------------------------------
  // Publishes on the bus and counts it; dropped silently on a closed bus. The
  // bus's errors reach the caller.
  void emit(events::Event event);
  // Asks the loop for a cycle now (several wakes before it looks count once).
  // Virtual so a host's stand-in agent can observe the wakes it is given.
  virtual void wake();
  // Registers `handler` on the bus for `event_type`, wrapped so that each
  // delivery also wakes the agent. Handler errors are logged, never passed to
  // the bus ("closed" errors of a closed bus are dropped quietly). The wrapper
  // holds the agent weakly. base::RuntimeError when the agent is not held by a
  // std::shared_ptr.
  void subscribe(events::EventType event_type, events::EventHandler::Function handler);
  // Adds a record to the host's chain, linked to this agent's previous one;
  // null when no chain is set or the record could not be made or added.
  CognitiveEventPtr create_cognitive_event(CognitiveEventType event_type, CognitiveEventArgs args = {});

  // The agent's own record, refreshed (is_running, is_paused).
  std::shared_ptr<AgentStats> get_stats() const;

  // "SimpleAgent(name='tick', interval=5.0, running=False)"; agents may
  // give their own text form.
  virtual std::string str() const;

  // ---- fields ----------------------------------------------------------------
  const std::string& name() const { return name_; }
  const std::shared_ptr<events::EventBus>& bus() const { return bus_; }
  double interval() const { return interval_.load(std::memory_order_relaxed); }
  void set_interval(double seconds) { interval_.store(seconds, std::memory_order_relaxed); }
  bool continuous() const { return continuous_; }
  double min_wake_interval() const { return min_wake_interval_; }
  const std::shared_ptr<CognitiveDAG>& cognitive_dag() const { return cognitive_dag_; }

  // Host hooks. The boot gate is open (set) when the agent is made; a host
  // that clears it before start holds the thread after setup until it is set.
  base::Flag& boot_gate() { return boot_gate_; }
  // The RPC-activity flag (none by default); may be installed or removed at
  // any time.
  std::shared_ptr<base::Flag> rpc_yield_event() const;
  void set_rpc_yield_event(std::shared_ptr<base::Flag> flag);

 protected:
  const base::Clock& clock() const { return clock_; }
  // The stop request: set by stop(), cleared by start(). Long work polls it;
  // tests of an agent without its thread raise it directly.
  base::Flag& stop_event() { return stop_event_; }
  const base::Flag& stop_event() const { return stop_event_; }

 private:
  template <typename T, typename... Args>
  friend std::shared_ptr<T> make_agent(Args&&... args);

  void run_loop(const std::shared_ptr<base::Flag>& finished);
  void run_loop_inner();
  void run_cycle();
  bool wait_for_boot_gate();  // false when stopped meanwhile
  void record_thread_death(const std::string& type_name, const std::string& text, const std::string& trace) noexcept;
  // Ends and joins the thread without a time limit (destruction).
  void halt() noexcept;
  // For the owner's deleter: true when called on the agent's own thread,
  // which is then asked to stop, let go of (detached) and left to delete the
  // agent when it ends; false otherwise (nothing changes).
  bool release_on_own_thread() noexcept;

  const std::string name_;
  const std::shared_ptr<events::EventBus> bus_;
  std::atomic<double> interval_;
  const std::function<void(const std::exception&)> on_error_;
  const std::function<void(CognitiveAgent&)> on_cycle_;
  const VitalSignsProvider vital_signs_provider_;
  const std::shared_ptr<CognitiveDAG> cognitive_dag_;
  const bool continuous_;
  const double min_wake_interval_;
  const base::Clock& clock_;

  std::mutex chain_mu_;  // spans reading and replacing the chain head
  std::optional<std::string> last_cognitive_event_hash_;

  mutable std::mutex lock_;  // the thread and the lifecycle steps
  platform::Thread thread_;
  // Raised by the thread as its last act; a new one for every thread, so a
  // stop never mistakes a later thread for the one it waited on.
  std::shared_ptr<base::Flag> finished_;
  // Set by release_on_own_thread: the thread deletes the agent as it ends.
  std::atomic<bool> delete_when_done_{false};
  base::Flag stop_event_;
  base::Flag wake_event_;

  std::atomic<bool> process_lock_{false};  // the single-flight guard
  base::AtomicText cycle_driver_;
  std::atomic<std::int64_t> cycle_start_ns_{0};  // steady clock

  double last_cycle_monotonic_ = 0.0;  // the agent's thread only
  const std::shared_ptr<AgentStats> stats_;
  std::atomic<bool> paused_{false};
  base::Flag boot_gate_;
  mutable std::mutex rpc_flag_mu_;
  std::shared_ptr<base::Flag> rpc_yield_event_;
};

// Makes an agent whose owner stops and joins its thread before the object is
// destroyed. Every agent is made this way.
template <typename T, typename... Args>
std::shared_ptr<T> make_agent(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* agent) {
    if (agent->release_on_own_thread()) return;  // its thread deletes it as it ends
    agent->halt();
    delete agent;
  });
}

// ---------------------------------------------------------------------------
// Callback agent and manager

// An agent whose cycle work is a callback.
class SimpleAgent : public CognitiveAgent {
 public:
  SimpleAgent(std::function<void()> callback, std::string name, std::shared_ptr<events::EventBus> bus,
              AgentOptions options = {});
  void process() override;

 private:
  const std::function<void()> callback_;
};

// A name-keyed registry of agents, started, stopped and reported as a group.
// One lock serialises every operation, also while it calls into the agents.
class AgentManager {
 public:
  explicit AgentManager(std::shared_ptr<events::EventBus> bus);
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  // base::ValueError "Agent <name> already exists" (or for a null agent).
  void add(std::shared_ptr<CognitiveAgent> agent);
  // Takes the agent out (stopping it first when asked and it runs); null when
  // no agent has that name.
  std::shared_ptr<CognitiveAgent> remove(const std::string& name, bool stop = true);
  std::shared_ptr<CognitiveAgent> get(const std::string& name) const;
  // How many agents started / stopped.
  int start_all();
  int stop_all(double timeout = 10.0);
  // Each agent's refreshed record under its name at the time of add, in the
  // order agents were added.
  std::vector<std::pair<std::string, std::shared_ptr<AgentStats>>> get_all_stats() const;
  std::size_t size() const;
  // "AgentManager(agents=3, running=2)"
  std::string str() const;

  const std::shared_ptr<events::EventBus>& bus() const { return bus_; }

 private:
  const std::shared_ptr<events::EventBus> bus_;
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::shared_ptr<CognitiveAgent>>> agents_;
};

}  // namespace orvel::agents
