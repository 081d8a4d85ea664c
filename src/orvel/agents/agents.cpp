/*
 * Runs each agent as a thread that repeats a unit of work, on a timer, on wake-ups or
 * continuously, and keeps its statistics. A started thread calls setup, waits for the boot gate,
 * then loops through run_cycle until a stop is asked for, and ends with teardown. Flags carry stop
 * and wake requests into the thread, and a separate flag for each run reports its end. Bus
 * handlers wake the loop, and cycles are bracketed by begin_cycle and end_cycle so that two never
 * overlap. The manager keeps agents by name and starts or stops them together.
 */
#include "orvel/agents/agents.hpp"

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/process.hpp"

namespace orvel::agents {

namespace {

const base::Logger& agents_logger() {
  static const base::Logger& l = base::get_logger("orvel.events.agents");
  return l;
}

// These four are in seconds. At 0.5 per slice the boot warning comes after every 120 slices; at
// 0.02 per step the wait for RPC gives up after about 500 steps.
constexpr double kBootWaitSlice = 0.5;
constexpr double kBootWarnEvery = 60.0;
constexpr double kRpcYieldStep = 0.02;
constexpr double kRpcYieldCeiling = 10.0;

// Cycle durations use the steady clock, so a change of the system time cannot make them negative
// or too long.
std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The error's type and text on a line of their own, after the message.
std::string agent_trace(const std::string& type_name, const std::string& text) {
  return "\n" + type_name + ": " + text;
}

// The name of the exception in flight that is not an std::exception.
std::string current_foreign_exception_name() {
  // The runtime knows a current exception only while one is being handled, so this has to be
  // called from inside a catch block.
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? base::type_name(*type) : std::string("unknown exception");
}

// An unset time or text becomes JSON null, so the key is present in the dictionary either way.
base::Json optional_time_json(const base::AtomicTime& t) {
  const auto value = t.load();
  return value ? base::Json(base::format_iso(*value)) : base::Json();
}

base::Json optional_text_json(const base::AtomicText& t) {
  auto value = t.load();
  return value ? base::Json(std::move(*value)) : base::Json();
}

std::mutex& cognitive_factory_mutex() {
  static std::mutex mu;
  return mu;
}

// Read or written only with cognitive_factory_mutex held. Being a local static, it exists from its
// first use, whatever the order in which other files' globals are initialised.
CognitiveEventFactory& cognitive_factory_slot() {
  static CognitiveEventFactory factory;
  return factory;
}

// Returns a copy, so the factory runs after the mutex is released and may be replaced meanwhile.
CognitiveEventFactory registered_cognitive_factory() {
  std::lock_guard lk(cognitive_factory_mutex());
  return cognitive_factory_slot();
}

// The integer under `key` of a restored "stats" map (0 when absent).
std::int64_t restored_count(const base::Json& stats, const char* key) {
  const auto it = stats.find(key);
  if (it == stats.end()) return 0;
  // A number with a fraction part is rejected, even 3.0, because JSON keeps it as a float.
  if (!it->is_number_integer()) throw base::ValueError(fmt::format("stats[\"{}\"] must be an integer", key));
  return it->get<std::int64_t>();
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics

std::map<std::string, std::int64_t> AgentStats::cycles_by_driver() const {
  // Hands out a copy made under the lock, so callers can iterate while the agent's thread goes on
  // counting.
  std::lock_guard lk(drivers_mu_);
  return cycles_by_driver_;
}

void AgentStats::count_driver(const std::string& driver) {
  std::lock_guard lk(drivers_mu_);
  ++cycles_by_driver_[driver];
}

void AgentStats::set_cycles_by_driver(std::map<std::string, std::int64_t> counts) {
  std::lock_guard lk(drivers_mu_);
  cycles_by_driver_ = std::move(counts);
}

// Each value is loaded by itself, so a dictionary taken during a cycle can mix values from before
// and after a change.
base::Json AgentStats::to_dict() const {
  base::Json d = base::Json::object();
  d["name"] = name;
  d["cycles_completed"] = cycles_completed.load();
  d["cycles_failed"] = cycles_failed.load();
  d["cycles_skipped"] = cycles_skipped.load();
  d["events_emitted"] = events_emitted.load();
  d["cognitive_events_created"] = cognitive_events_created.load();
  d["event_wake_ups"] = event_wake_ups.load();
  d["total_duration_ms"] = total_duration_ms.load();
  d["last_cycle_time"] = optional_time_json(last_cycle_time);
  d["last_error"] = optional_text_json(last_error);
  d["exit_reason"] = optional_text_json(exit_reason);
  d["is_running"] = is_running.load();
  d["is_paused"] = is_paused.load();
  d["is_processing"] = is_processing.load();
  d["processing_started_at"] = optional_time_json(processing_started_at);
  d["started_at"] = optional_time_json(started_at);
  d["stopped_at"] = optional_time_json(stopped_at);
  d["last_driver"] = optional_text_json(last_driver);
  base::Json drivers = base::Json::object();
  for (const auto& [driver, count] : cycles_by_driver()) drivers[driver] = count;
  d["cycles_by_driver"] = std::move(drivers);
  return d;
}

// ---------------------------------------------------------------------------
// Cognitive-event chain

std::string_view cognitive_event_type_name(CognitiveEventType type) {
  switch (type) {
    case CognitiveEventType::DETECT_PATTERN:
      return "DETECT_PATTERN";
    case CognitiveEventType::CONSOLIDATE:
      return "CONSOLIDATE";
    case CognitiveEventType::DECAY:
      return "DECAY";
  }
  return "<invalid CognitiveEventType>";
}

// Returns the previous factory, so a caller can put it back later. An empty factory unregisters
// the type, and create_cognitive_event then returns null.
CognitiveEventFactory set_cognitive_event_factory(CognitiveEventFactory factory) {
  std::lock_guard lk(cognitive_factory_mutex());
  return std::exchange(cognitive_factory_slot(), std::move(factory));
}

// Appends one record to this agent's hash chain and returns it, or null when the agent has no
// graph for such events. A failure is logged at debug level and also gives null, so it does not
// fail the cycle that asked for the record.
CognitiveEventPtr CognitiveAgent::create_cognitive_event(CognitiveEventType event_type, CognitiveEventArgs args) {
  if (!cognitive_dag_) return nullptr;
  try {
    const CognitiveEventFactory factory = registered_cognitive_factory();
    if (!factory) throw base::RuntimeError("no cognitive event type is registered");
    CognitiveEventFields fields;
    fields.creator_agent_id = name_;
    fields.other_parent_hash = std::move(args.other_parent_hash);
    fields.target_node_id = std::move(args.target_node_id);
    fields.target_edge_id = std::move(args.target_edge_id);
    fields.event_type = event_type;
    // An assessment that is absent, empty or not a JSON object is replaced by an empty object, so
    // the factory always receives an object.
    fields.assessment = args.assessment && args.assessment->is_object() && !args.assessment->empty()
                            ? std::move(*args.assessment)
                            : base::Json::object();
    // Held from reading the parent hash until the new hash is stored. Otherwise two threads could
    // link their records to the same parent and fork the chain.
    std::lock_guard lk(chain_mu_);
    fields.self_parent_hash = last_cognitive_event_hash_;
    CognitiveEventPtr record = factory(fields);
    if (!record) throw base::RuntimeError("the cognitive event type made no record");
    cognitive_dag_->add_event(record);
    // Moves on only after the record was added. If A is added and B fails, the next record C still
    // links to A.
    last_cognitive_event_hash_ = record->hash();
    stats_->cognitive_events_created.fetch_add(1);
    return record;
  } catch (const std::exception& e) {
    agents_logger()->debug("Agent {}: cognitive event creation failed: {}", name_, e.what());
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Construction and control

CognitiveAgent::CognitiveAgent(std::string name, std::shared_ptr<events::EventBus> bus, AgentOptions options)
    : name_(std::move(name)),
      bus_(std::move(bus)),
      interval_(options.interval),
      on_error_(std::move(options.on_error)),
      on_cycle_(std::move(options.on_cycle)),
      vital_signs_provider_(std::move(options.vital_signs_provider)),
      cognitive_dag_(std::move(options.cognitive_dag)),
      continuous_(options.continuous),
      min_wake_interval_(options.min_wake_interval),
      clock_(options.clock ? *options.clock : base::system_clock()),
      stats_(std::make_shared<AgentStats>(name_)) {
  if (!bus_) throw base::ValueError("Agent " + name_ + ": bus must not be null");
  // The gate starts open, so the loop waits for boot only if the gate is cleared before the thread
  // reaches it.
  boot_gate_.set();
}

// Does nothing more when halt or release_on_own_thread has already taken the thread away.
CognitiveAgent::~CognitiveAgent() { halt(); }

// Ends the thread for good, waiting without a timeout and sending no event. The thread is moved
// out under the lock, so a second call finds nothing to join, and the wait happens outside the
// lock because the thread may need it to finish its cycle.
void CognitiveAgent::halt() noexcept {
  platform::Thread thread;
  std::shared_ptr<base::Flag> finished;
  {
    std::lock_guard lk(lock_);
    if (!thread_.joinable()) return;
    // The thread can be sleeping on any of these three, and each needs its own signal; with one
    // missing, the stop would be noticed only when that wait runs out.
    stop_event_.set();
    wake_event_.set();
    boot_gate_.wake_waiters();
    thread = std::move(thread_);
    finished = finished_;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    // Destroyed on its own thread by an owner other than make_agent's
    // deleter (which leaves the deletion to the thread's end): it cannot
    // wait for itself.
    thread.detach();
    return;
  }
  finished->wait();
  thread.join_logged("an agent's thread");
}

// Handles the last owner letting go on the agent's own thread, where joining would mean waiting
// for itself. True means that the thread deletes the agent when its loop ends, so the caller must
// not delete it; false leaves the deletion to the caller.
bool CognitiveAgent::release_on_own_thread() noexcept {
  std::lock_guard lk(lock_);
  if (!thread_.joinable() || thread_.get_id() != std::this_thread::get_id()) return false;
  stop_event_.set();
  wake_event_.set();
  boot_gate_.wake_waiters();
  delete_when_done_.store(true, std::memory_order_release);
  thread_.detach();
  return true;
}

bool CognitiveAgent::is_running() const {
  std::lock_guard lk(lock_);
  // finished_ is created in start, so it may be read only after thread_ is known to be joinable.
  return thread_.joinable() && !finished_->is_set();
}

bool CognitiveAgent::pause() {
  // The exchange lets only the call that changes the state return true. A cycle already in
  // progress runs to its end, since the flag is checked only before a cycle begins.
  if (paused_.exchange(true)) return false;
  agents_logger()->debug("Agent {} paused (private mode)", name_);
  return true;
}

bool CognitiveAgent::resume() {
  if (!paused_.exchange(false)) return false;
  // Spares a reactive agent the rest of its interval; its next cycle can then begin at once.
  wake_event_.set();
  agents_logger()->debug("Agent {} resumed (private mode off)", name_);
  return true;
}

std::string CognitiveAgent::str() const {
  return base::type_name(typeid(*this)) + "(name=" + base::py_repr(name_) +
         ", interval=" + base::float_repr(interval()) + ", running=" + (is_running() ? "True" : "False") + ")";
}

std::shared_ptr<AgentStats> CognitiveAgent::get_stats() const {
  // Both flags are refreshed here, but the object returned is the live record, not a snapshot, and
  // goes on changing with the agent.
  stats_->is_running.store(is_running());
  stats_->is_paused.store(is_paused());
  return stats_;
}

// ---------------------------------------------------------------------------
// Saved state

base::Json CognitiveAgent::save_state() const {
  // Only these totals and the last error are kept. Skipped cycles, counts by driver and the
  // running flags belong to the current process and are left out.
  base::Json stats = base::Json::object();
  stats["cycles_completed"] = stats_->cycles_completed.load();
  stats["cycles_failed"] = stats_->cycles_failed.load();
  stats["events_emitted"] = stats_->events_emitted.load();
  stats["cognitive_events_created"] = stats_->cognitive_events_created.load();
  stats["event_wake_ups"] = stats_->event_wake_ups.load();
  stats["total_duration_ms"] = stats_->total_duration_ms.load();
  stats["last_error"] = optional_text_json(stats_->last_error);
  base::Json state = base::Json::object();
  state["_agent_name"] = name_;
  state["_checkpoint_version"] = 1;
  state["stats"] = std::move(stats);
  return state;
}

void CognitiveAgent::restore_state(const base::Json& state) {
  if (!state.is_object()) throw base::ValueError("Agent " + name_ + ": saved state must be a JSON object");
  const auto it = state.find("stats");
  // Without usable statistics the current counters stay as they are. Once there are some, a
  // missing entry counts as zero: {"cycles_completed": 5} sets that counter to 5 and resets the
  // others.
  if (it == state.end() || !base::truthy(*it)) return;
  const base::Json& stats = *it;
  if (!stats.is_object()) throw base::ValueError("Agent " + name_ + ": saved state \"stats\" must be a JSON object");
  // Read and check every entry before any field changes.
  const std::int64_t completed = restored_count(stats, "cycles_completed");
  const std::int64_t failed = restored_count(stats, "cycles_failed");
  const std::int64_t emitted = restored_count(stats, "events_emitted");
  const std::int64_t created = restored_count(stats, "cognitive_events_created");
  const std::int64_t wake_ups = restored_count(stats, "event_wake_ups");
  double total_ms = 0.0;
  if (const auto t = stats.find("total_duration_ms"); t != stats.end()) {
    if (!t->is_number()) throw base::ValueError("stats[\"total_duration_ms\"] must be a number");
    total_ms = t->get<double>();
  }
  std::optional<std::string> last_error;
  if (const auto e = stats.find("last_error"); e != stats.end() && !e->is_null()) {
    if (!e->is_string()) throw base::ValueError("stats[\"last_error\"] must be text or null");
    last_error = e->get<std::string>();
  }
  stats_->cycles_completed.store(completed);
  stats_->cycles_failed.store(failed);
  stats_->events_emitted.store(emitted);
  stats_->cognitive_events_created.store(created);
  stats_->event_wake_ups.store(wake_ups);
  stats_->total_duration_ms.store(total_ms);
  stats_->last_error.store(std::move(last_error));
}

// ---------------------------------------------------------------------------
// Lifecycle

bool CognitiveAgent::start() {
  std::lock_guard lk(lock_);
  if (thread_.joinable()) {
    if (!finished_->is_set()) {
      agents_logger()->debug("Agent {} already running", name_);
      return false;
    }
    thread_.join_logged("an agent's thread");  // it ended by itself, or outlived a stop
  }
  stop_event_.clear();
  wake_event_.clear();
  // Set before the thread exists, because a run that ends quickly writes the same fields; setting
  // them afterwards would overwrite its result.
  stats_->is_running.store(true);
  stats_->started_at.store(clock_.now());
  stats_->stopped_at.reset();
  stats_->exit_reason.reset();
  // Each run gets a flag of its own, and the thread holds a share of it. A stop still waiting for
  // an earlier run is then not misled by a new one.
  finished_ = std::make_shared<base::Flag>();
  try {
    thread_ = platform::start_thread([this, finished = finished_] {
      run_loop(finished);
      // Released by its last owner on this thread: nothing waits for it, and
      // nothing of the agent is touched after this.
      if (delete_when_done_.load(std::memory_order_acquire)) delete this;
    });
  } catch (...) {
    // Not started: the agent is stopped as it was, and the host is told.
    finished_->set();
    stats_->is_running.store(false);
    stats_->stopped_at.store(clock_.now());
    throw;
  }
  const double interval_now = interval();
  const std::string mode =
      continuous_ ? std::string("continuous") : "reactive, interval=" + base::float_repr(interval_now) + "s";
  agents_logger()->info("Agent {} started ({})", name_, mode);
  emit(events::create_event(events::EventType::AGENT_STARTED, base::Json{{"agent_name", name_}, {"interval", interval_now}}, name_,
                    std::nullopt, clock_));
  return true;
}

// Returns true when a running agent was asked to stop, even if its thread is still alive after the
// timeout; false means that there was nothing to stop. A thread left behind ends by itself once
// its current work returns.
bool CognitiveAgent::stop(double timeout) {
  std::shared_ptr<base::Flag> finished;
  bool own_thread = false;
  {
    std::lock_guard lk(lock_);
    if (!thread_.joinable() || finished_->is_set()) {
      agents_logger()->debug("Agent {} not running", name_);
      return false;
    }
    stop_event_.set();
    wake_event_.set();  // ends a reactive wait
    boot_gate_.wake_waiters();
    // Copied because the lock is released during the wait, and a start in that time may replace
    // finished_.
    finished = finished_;
    own_thread = thread_.get_id() == std::this_thread::get_id();
  }
  // The thread cannot wait for its own end: it ends once it is back in its loop.
  if (!own_thread) finished->wait(timeout);
  const bool still_alive = !finished->is_set();
  {
    std::lock_guard lk(lock_);
    // Reported as stopped even if the thread has outlasted the timeout, since the request stands
    // and the loop will not begin another cycle.
    stats_->is_running.store(false);
    stats_->stopped_at.store(clock_.now());
    // Whoever finds the thread finished joins it; a second stop finds it
    // joined, and a thread started meanwhile is not this stop's to join.
    if (!still_alive && finished_ == finished && thread_.joinable())
      thread_.join_logged("an agent's thread");
  }
  if (own_thread) {
    agents_logger()->debug("Agent {} asked to stop on its own thread", name_);
  } else if (still_alive) {
    agents_logger()->warn("Agent {} thread still alive after {:.1f}s timeout", name_, timeout);
  } else {
    agents_logger()->info("Agent {} stopped", name_);
  }
  emit(events::create_event(events::EventType::AGENT_STOPPED, base::Json{{"agent_name", name_}, {"stats", stats_->to_dict()}}, name_,
                    std::nullopt, clock_));
  return true;
}

// Gives false when the old thread outlasts the stop, because start then finds it still running.
bool CognitiveAgent::restart() {
  stop();
  return start();
}

// ---------------------------------------------------------------------------
// The thread

void CognitiveAgent::record_thread_death(const std::string& type_name, const std::string& text,
                                         const std::string& trace) noexcept {
  stats_->is_running.store(false);
  stats_->stopped_at.store(clock_.now());
  // What takes memory comes last: the thread ends the same when it is short.
  try {
    agents_logger()->error("Agent {} thread died with {}: {}{}", name_, type_name, text, trace);
    stats_->last_error.store(type_name + ": " + text);
    stats_->exit_reason.store("uncaught_exception");
  } catch (...) {
  }
}

// The outermost frame of the thread: it turns each way of ending into statistics and an exit
// reason, so that an exception of the agent does not reach the thread's entry and terminate the
// process. A forced unwind is the exception to this and passes through.
void CognitiveAgent::run_loop(const std::shared_ptr<base::Flag>& finished) {
  // Raised last, whatever ends the thread (cancellation included).
  struct RaiseWhenDone {
    base::Flag& flag;
    ~RaiseWhenDone() { flag.set(); }
  } raise_when_done{*finished};
  try {
    platform::set_current_thread_name("OrvelAgent-" + name_);
    run_loop_inner();
    // Keeps a reason set earlier, such as "boot_cancelled", "setup_failed" or "teardown_failed";
    // only a run without one is put down to the stop event.
    if (!stats_->exit_reason.load()) stats_->exit_reason.store("stop_event");
  } catch (const ThreadExitRequest&) {
    stats_->is_running.store(false);
    stats_->stopped_at.store(clock_.now());
    stats_->exit_reason.store("system_exit");
  } catch (const abi::__forced_unwind&) {
    record_thread_death("thread cancellation", "the thread was cancelled", "");
    // A forced unwind has to go on: the C++ runtime aborts the process when a handler swallows it.
    // This is also why it has a handler ahead of the general one.
    throw;
  } catch (const std::exception& e) {
    try {
      const std::string type = base::error_type_name(e);
      record_thread_death(type, e.what(), agent_trace(type, e.what()));
    } catch (...) {
      record_thread_death({}, {}, {});  // what it says takes memory there is none of
    }
  } catch (...) {
    try {
      const std::string type = current_foreign_exception_name();
      record_thread_death(type, "", "");
    } catch (...) {
      record_thread_death({}, {}, {});
    }
  }
}

// Returns true once the gate is open and false when a stop comes first; the caller then leaves
// without running a cycle.
bool CognitiveAgent::wait_for_boot_gate() {
  agents_logger()->info("Agent {} waiting for boot to complete...", name_);
  double waited = 0.0;
  double warn_at = kBootWarnEvery;
  while (!boot_gate_.is_set()) {
    if (stop_event_.is_set()) {
      agents_logger()->info("Agent {} exiting: stop event set during boot wait", name_);
      stats_->exit_reason.store("boot_cancelled");
      return false;
    }
    // A stop ends the slice at once (stop wakes the gate's waiters).
    boot_gate_.wait(kBootWaitSlice, [this] { return stop_event_.is_set(); });
    // Adds up whole slices instead of reading a clock, so the figure in the warning is
    // approximate.
    waited += kBootWaitSlice;
    if (waited >= warn_at) {
      agents_logger()->warn("Agent {} still waiting for boot complete after {:.0f}s", name_, waited);
      warn_at += kBootWarnEvery;
    }
  }
  return true;
}

// The life of one run. A failed setup ends it before the boot wait and the loop, with the reason
// recorded, an event sent and the error callback told. An ordinary stop breaks out of the loop and
// reaches teardown.
void CognitiveAgent::run_loop_inner() {
  try {
    setup();
  } catch (const std::exception& e) {
    agents_logger()->error("Agent {} setup failed: {}{}", name_, e.what(),
                           agent_trace(base::error_type_name(e), e.what()));
    stats_->last_error.store(std::string("Setup failed: ") + e.what());
    stats_->exit_reason.store("setup_failed");
    stats_->is_running.store(false);
    stats_->stopped_at.store(clock_.now());
    try {
      emit(events::create_event(events::EventType::AGENT_STOPPED,
                        base::Json{{"agent_name", name_}, {"reason", "setup_failed"}, {"error", e.what()}}, name_,
                        std::nullopt, clock_));
    } catch (const std::exception&) {
      // The stop event of a failed setup is best effort.
    }
    if (on_error_) on_error_(e);
    return;
  }

  if (!boot_gate_.is_set() && !wait_for_boot_gate()) return;

  while (!stop_event_.is_set()) {
    // A continuous agent rests on the stop event alone, so wake-ups do not shorten its pause. A
    // reactive one sleeps until it is woken or its interval is over.
    if (continuous_) {
      stop_event_.wait(min_wake_interval_);
    } else {
      wake_event_.wait(interval());
    }
    if (stop_event_.is_set()) break;
    // Cleared before the work begins, so a wake that arrives during the cycle stays set and leads
    // to another cycle.
    const bool woken = wake_event_.test_and_clear();
    if (woken) stats_->event_wake_ups.fetch_add(1);
    if (!continuous_ && woken) {
      const double elapsed = clock_.monotonic() - last_cycle_monotonic_;
      // Holds back cycles that follow each other too closely, measured from the start of the last
      // one. With a minimum of 2 s, a wake 0.5 s after that start waits 1.5 s more. Cycles started
      // by the interval are not delayed.
      if (elapsed < min_wake_interval_) {
        stop_event_.wait(min_wake_interval_ - elapsed);
        if (stop_event_.is_set()) break;
      }
    }
    last_cycle_monotonic_ = clock_.monotonic();
    run_cycle();
  }
  agents_logger()->debug("Agent {} exiting main loop (stop_event={})", name_,
                         stop_event_.is_set() ? "True" : "False");

  try {
    teardown();
  } catch (const std::exception& e) {
    agents_logger()->error("Agent {} teardown failed: {}{}", name_, e.what(),
                           agent_trace(base::error_type_name(e), e.what()));
    stats_->last_error.store(std::string("Teardown failed: ") + e.what());
    stats_->exit_reason.store("teardown_failed");
    if (on_error_) on_error_(e);
  }
}

// Passes a series of checks before any work: pause, health, stop, RPC and the cycle lock. An
// ordinary exception from process makes the cycle a failed one and the loop goes on; anything else
// closes the cycle and ends the run.
void CognitiveAgent::run_cycle() {
  if (is_paused()) {
    stats_->cycles_skipped.fetch_add(1);
    return;
  }
  if (vital_signs_provider_) {
    // Stays empty when the provider throws, which lets the cycle go ahead; only an explicit false
    // skips it.
    std::optional<bool> healthy;
    try {
      healthy = vital_signs_provider_();
    } catch (const std::exception&) {
      // A failing report counts as healthy.
    }
    if (healthy && !*healthy) {
      const std::int64_t skipped = stats_->cycles_skipped.fetch_add(1) + 1;
      // Warns at totals of 1, 11, 21 and so on. The counter is shared with skips for a pause or a
      // busy lock, so some unhealthy skips fall between the warnings.
      if (skipped % 10 == 1) {
        agents_logger()->warn("Agent {} skipping cycle: vital signs unhealthy (skipped {} total)", name_, skipped);
      }
      return;
    }
  }
  if (stop_event_.is_set()) return;
  yield_for_rpc();
  // The driver is "timer" for every cycle of this loop, also when a wake-up started it;
  // event_wake_ups tells those apart.
  if (!begin_cycle("timer")) return;

  bool failed = false;
  try {
    try {
      process();
      stats_->last_error.reset();
    } catch (const std::exception& e) {
      failed = true;
      stats_->last_error.store(e.what());
      const std::string type = base::error_type_name(e);
      agents_logger()->error("Agent {} process failed: {}{}", name_, e.what(), agent_trace(type, e.what()));
      // Reporting has its own guard, so an error raised while sending the event cannot keep
      // on_error_ from being called.
      try {
        emit(events::create_event(events::EventType::ERROR_OCCURRED,
                          base::Json{{"agent_name", name_}, {"error", e.what()}, {"error_type", type}}, name_,
                          std::nullopt, clock_));
      } catch (const std::exception& emit_error) {
        agents_logger()->error("Failed to emit ERROR_OCCURRED event: {}{}", emit_error.what(),
                               agent_trace(base::error_type_name(emit_error), emit_error.what()));
      }
      if (on_error_) {
        try {
          on_error_(e);
        } catch (const std::exception& callback_error) {
          agents_logger()->debug("Agent on_error callback guard failed: {}", callback_error.what());
        }
      }
    }
  } catch (...) {
    // A request to end the thread: the cycle is closed first.
    end_cycle(failed);
    throw;
  }
  end_cycle(failed);

  // Runs after end_cycle, so the callback sees the finished statistics and the cycle lock is free
  // again. Failed cycles are reported as well, skipped ones are not.
  if (on_cycle_) {
    try {
      on_cycle_(*this);
    } catch (const std::exception& callback_error) {
      agents_logger()->debug("Agent on_cycle callback guard failed: {}", callback_error.what());
    }
  }
}

// ---------------------------------------------------------------------------
// Cycles

bool CognitiveAgent::begin_cycle(const std::string& driver) {
  // Works as a lock that never blocks: the caller that finds false owns the cycle, and any other
  // is counted as skipped and turned away. Whoever gets true must call end_cycle once, or later
  // cycles will all be refused.
  if (process_lock_.exchange(true, std::memory_order_acq_rel)) {
    stats_->cycles_skipped.fetch_add(1);
    return false;
  }
  cycle_driver_.store(driver);
  cycle_start_ns_.store(steady_now_ns(), std::memory_order_relaxed);
  stats_->is_processing.store(true);
  stats_->processing_started_at.store(clock_.now());
  return true;
}

// Closes the cycle opened by begin_cycle. A failed one adds to the total duration and sets the
// last cycle time, but the last driver and the counts by driver change only on success.
void CognitiveAgent::end_cycle(bool failed) {
  std::string driver = cycle_driver_.load().value_or("");
  if (driver.empty()) driver = "unknown";
  // Nanoseconds to milliseconds: 2,500,000 ns become 2.5 ms.
  const double duration_ms =
      static_cast<double>(steady_now_ns() - cycle_start_ns_.load(std::memory_order_relaxed)) / 1e6;
  stats_->total_duration_ms.fetch_add(duration_ms);
  stats_->last_cycle_time.store(clock_.now());
  // The cycle counts go last: a reader that sees a cycle counted sees the rest
  // of its statistics too.
  if (failed) {
    stats_->cycles_failed.fetch_add(1);
  } else {
    stats_->last_driver.store(driver);
    stats_->count_driver(driver);
    stats_->cycles_completed.fetch_add(1);
  }
  stats_->is_processing.store(false);
  stats_->processing_started_at.reset();
  cycle_driver_.reset();
  // Released last, after the driver and the processing fields are reset; a cycle begun earlier by
  // another caller could have its own values wiped. Throws when no cycle was open.
  if (!process_lock_.exchange(false, std::memory_order_acq_rel)) throw base::RuntimeError("release unlocked lock");
}

// Returns a shared copy, so the flag being waited on stays alive if another one is set meanwhile.
std::shared_ptr<base::Flag> CognitiveAgent::rpc_yield_event() const {
  std::lock_guard lk(rpc_flag_mu_);
  return rpc_yield_event_;
}

void CognitiveAgent::set_rpc_yield_event(std::shared_ptr<base::Flag> flag) {
  std::lock_guard lk(rpc_flag_mu_);
  rpc_yield_event_ = std::move(flag);
}

// Lets a pending RPC go first, in short steps that a stop can end. At the ceiling of 10 s the
// cycle goes ahead although the flag is still set, so steady traffic cannot hold an agent back for
// ever. It runs before begin_cycle, so the wait holds no cycle lock and adds nothing to the
// cycle's duration.
void CognitiveAgent::yield_for_rpc() {
  const std::shared_ptr<base::Flag> flag = rpc_yield_event();
  if (!flag || !flag->is_set()) return;
  double waited = 0.0;
  while (flag->is_set() && waited < kRpcYieldCeiling && !stop_event_.is_set()) {
    stop_event_.wait(kRpcYieldStep);
    waited += kRpcYieldStep;
  }
  if (waited > 0) agents_logger()->debug("Agent {} yielded {:.0f}ms for RPC", name_, waited * 1000);
}

// ---------------------------------------------------------------------------
// Events

void CognitiveAgent::emit(events::Event event) {
  // On a closed bus the event is dropped and not counted, which lets an agent stop quietly after
  // its bus.
  if (bus_->is_closed()) return;
  bus_->emit(std::move(event));
  stats_->events_emitted.fetch_add(1);
}

// A flag and not a counter: several wakes before the loop looks are answered by one cycle.
void CognitiveAgent::wake() { wake_event_.set(); }

// Registers a handler that also wakes this agent. It holds only a weak pointer, so the
// subscription does not keep the agent alive. It cannot be used in a constructor, where no shared
// pointer owns the agent yet.
void CognitiveAgent::subscribe(events::EventType event_type, events::EventHandler::Function handler) {
  std::weak_ptr<CognitiveAgent> weak = weak_from_this();
  if (weak.expired()) {
    throw base::RuntimeError("Agent " + name_ + ": subscribe needs an agent held by a std::shared_ptr (make_agent)");
  }
  auto waking = [weak = std::move(weak), event_type, handler = std::move(handler)](const events::Event& event) {
    // Keeps the agent alive while the handler runs. It is declared before wake_on_exit and
    // therefore destroyed after it, so the flag still exists when it is set.
    const std::shared_ptr<CognitiveAgent> agent = weak.lock();
    if (!agent) return;  // the agent is gone: nothing to run or wake
    // The wake comes last, whatever the handler did (a request to end the
    // thread included).
    struct WakeOnExit {
      base::Flag& flag;
      ~WakeOnExit() { flag.set(); }
    } wake_on_exit{agent->wake_event_};
    try {
      handler(event);
    } catch (const base::RuntimeError& e) {
      // An error whose text contains "closed" is taken as a bus shutting down and is not logged;
      // the check depends on that wording.
      if (std::string_view(e.what()).find("closed") == std::string_view::npos) {
        agents_logger()->error("Agent {} handler for {} failed: {}", agent->name_, events::event_type_name(event_type),
                               e.what());
      }
    } catch (const std::exception& e) {
      agents_logger()->error("Agent {} handler for {} failed: {}", agent->name_, events::event_type_name(event_type),
                             e.what());
    }
  };
  bus_->subscribe(event_type, events::make_handler(std::move(waking), "Agent " + name_ + " waking handler"));
}

// ---------------------------------------------------------------------------
// Callback agent

SimpleAgent::SimpleAgent(std::function<void()> callback, std::string name, std::shared_ptr<events::EventBus> bus,
                         AgentOptions options)
    : CognitiveAgent(std::move(name), std::move(bus), std::move(options)), callback_(std::move(callback)) {}

void SimpleAgent::process() {
  // With an empty callback the cycle does nothing and still counts as completed.
  if (callback_) callback_();
}

// ---------------------------------------------------------------------------
// Manager

AgentManager::AgentManager(std::shared_ptr<events::EventBus> bus) : bus_(std::move(bus)) {}

// Refuses a null agent and a name already in the list. Agents stay in the order they were added,
// and start_all and stop_all follow it.
void AgentManager::add(std::shared_ptr<CognitiveAgent> agent) {
  if (!agent) throw base::ValueError("agent must not be null");
  std::lock_guard lk(lock_);
  for (const auto& [name, existing] : agents_) {
    if (name == agent->name()) throw base::ValueError("Agent " + name + " already exists");
  }
  std::string name = agent->name();
  agents_.emplace_back(std::move(name), std::move(agent));
}

// Takes the agent off the list and hands it to the caller, stopped first if asked and running;
// null means that the name is unknown. The list stays locked during the stop, so other manager
// calls wait for it.
std::shared_ptr<CognitiveAgent> AgentManager::remove(const std::string& name, bool stop) {
  std::lock_guard lk(lock_);
  for (auto it = agents_.begin(); it != agents_.end(); ++it) {
    if (it->first != name) continue;
    std::shared_ptr<CognitiveAgent> agent = std::move(it->second);
    agents_.erase(it);
    if (stop && agent->is_running()) agent->stop();
    return agent;
  }
  return nullptr;
}

std::shared_ptr<CognitiveAgent> AgentManager::get(const std::string& name) const {
  std::lock_guard lk(lock_);
  for (const auto& [key, agent] : agents_) {
    if (key == name) return agent;
  }
  return nullptr;
}

// Counts only agents that this call started, not those already running. If a thread cannot be
// created the error goes to the caller, and the agents started before it keep running.
int AgentManager::start_all() {
  std::lock_guard lk(lock_);
  int started = 0;
  for (const auto& [name, agent] : agents_) started += agent->start() ? 1 : 0;
  return started;
}

// Agents are stopped one after another and each may use the full timeout: three agents with 5 s
// can take 15 s. An agent that outlasts its timeout is counted too, because stop returns true for
// it.
int AgentManager::stop_all(double timeout) {
  std::lock_guard lk(lock_);
  int stopped = 0;
  for (const auto& [name, agent] : agents_) stopped += agent->stop(timeout) ? 1 : 0;
  return stopped;
}

std::vector<std::pair<std::string, std::shared_ptr<AgentStats>>> AgentManager::get_all_stats() const {
  std::lock_guard lk(lock_);
  std::vector<std::pair<std::string, std::shared_ptr<AgentStats>>> all;
  all.reserve(agents_.size());
  // The entries share the agents' live statistics, so the numbers go on changing after the list is
  // returned.
  for (const auto& [name, agent] : agents_) all.emplace_back(name, agent->get_stats());
  return all;
}

std::size_t AgentManager::size() const {
  std::lock_guard lk(lock_);
  return agents_.size();
}

std::string AgentManager::str() const {
  std::lock_guard lk(lock_);
  std::size_t running = 0;
  for (const auto& [name, agent] : agents_) running += agent->is_running() ? 1 : 0;
  return "AgentManager(agents=" + std::to_string(agents_.size()) + ", running=" + std::to_string(running) + ")";
}

}  // namespace orvel::agents
