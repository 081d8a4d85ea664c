// The RAM circuit breaker that guards the merge scan and the optimizer tick,
// and the switch a host reads before it runs the optimizer.
#include <algorithm>
#include <exception>
#include <mutex>

#include "orvel/base/format.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/agents/consolidation_agent.hpp"
#include "orvel/agents/consolidation_agent_internal.hpp"
#include "orvel/platform/process.hpp"

namespace orvel::agents {

using consolidation_detail::consolidation_agent_logger;

namespace {

// Decides whether a cycle should be skipped for lack of memory. System memory is tried first, then
// the growth of the process's own resident size, and with neither reading the cycle runs. Readings
// come from installable hooks, with platform queries standing in for an empty hook. The hooks and
// the breaker's record share one process-wide object, whose mutex is held for brief copies and
// updates but not while a reading is taken or a line is logged. The environment switch at the end
// uses none of this state.
constexpr double kBytesPerMb = 1048576.0;

std::optional<double> platform_rss_mb() {
  try {
    return static_cast<double>(platform::process_resident_bytes(platform::current_pid())) / kBytesPerMb;
  } catch (const std::exception&) {
    // A failed query counts as no reading, so the breaker moves on to its next source instead of
    // aborting the cycle.
    return std::nullopt;
  }
}

std::optional<std::pair<double, double>> platform_system_memory_mb() {
  try {
    const auto memory = platform::system_memory();
    if (!memory) return std::nullopt;
    return std::pair<double, double>(static_cast<double>(memory->available) / kBytesPerMb,
                                     static_cast<double>(memory->total) / kBytesPerMb);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The process-wide state of the breaker and where its readings come from.
struct RamBreaker {
  std::mutex mu;
  RamBreakerState state;
  MemoryReadings readings;
};

RamBreaker& ram_breaker() {
  // Built on first use; C++ makes that initialisation safe when threads race to it.
  static RamBreaker breaker;
  return breaker;
}

MemoryReadings current_readings() {
  RamBreaker& breaker = ram_breaker();
  std::lock_guard lk(breaker.mu);
  // Returned by value so that the hooks run after the mutex is released. A hook may therefore call
  // back into these functions without deadlocking on the non-recursive mutex.
  return breaker.readings;
}

}  // namespace

MemoryReadings set_memory_readings(MemoryReadings readings) {
  RamBreaker& breaker = ram_breaker();
  std::lock_guard lk(breaker.mu);
  // After the swap the parameter holds the previous hooks, which the caller can keep and install
  // again later. A reading already under way finishes with the copy it took.
  std::swap(breaker.readings, readings);
  return readings;
}

RamBreakerState ram_breaker_state() {
  RamBreaker& breaker = ram_breaker();
  std::lock_guard lk(breaker.mu);
  return breaker.state;
}

void reset_ram_breaker_state() {
  RamBreaker& breaker = ram_breaker();
  std::lock_guard lk(breaker.mu);
  // Clears the record only; installed hooks stay in place.
  breaker.state = RamBreakerState{};
}

std::optional<double> get_process_rss_mb() {
  const MemoryReadings readings = current_readings();
  try {
    // A hook's empty result is final: the platform is asked only when no hook is set.
    return readings.process_rss_mb ? readings.process_rss_mb() : platform_rss_mb();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::pair<double, double>> get_system_memory_mb() {
  const MemoryReadings readings = current_readings();
  try {
    return readings.system_memory_mb ? readings.system_memory_mb() : platform_system_memory_mb();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double min_available_mb(double total_mb) {
  // The fixed amount governs small hosts; the share takes over once total_mb exceeds
  // MERGE_MIN_AVAILABLE_ABS_MB / MERGE_MIN_AVAILABLE_FRAC.
  return std::max(static_cast<double>(MERGE_MIN_AVAILABLE_ABS_MB), total_mb * MERGE_MIN_AVAILABLE_FRAC);
}

bool ram_breaker_trips(std::string_view label) {
  const auto& log = consolidation_agent_logger();
  RamBreaker& breaker = ram_breaker();

  // A system reading settles the answer alone; the process size is then not consulted.
  if (const auto system = get_system_memory_mb()) {
    const auto [avail_mb, total_mb] = *system;
    const double floor = min_available_mb(total_mb);
    bool first_reading = false;
    {
      std::lock_guard lk(breaker.mu);
      breaker.state.last_source = std::string(RAM_BREAKER_SOURCE_SYSTEM);
      // Tested and set under one lock, so concurrent callers cannot both announce the first
      // reading.
      first_reading = !breaker.state.alive_logged;
      breaker.state.alive_logged = true;
    }
    if (first_reading) {
      log->info("{}", base::pct("%s: RAM circuit-breaker ACTIVE (avail=%.0f MB, floor=%.0f MB, total=%.0f MB)",
                                std::string(label), avail_mb, floor, total_mb));
    }
    // Strictly below: memory exactly at the floor lets the cycle run.
    if (avail_mb < floor) {
      log->warn("{}", base::pct("%s: low system RAM (avail=%.0f MB < %.0f MB floor, total=%.0f MB), skipping cycle",
                                std::string(label), avail_mb, floor, total_mb));
      return true;
    }
    return false;
  }

  if (const auto rss = get_process_rss_mb()) {
    const double rss_mb = *rss;
    double baseline = 0.0;
    bool first_fallback = false;
    {
      std::lock_guard lk(breaker.mu);
      breaker.state.last_source = std::string(RAM_BREAKER_SOURCE_RSS);
      // The baseline is the first fallback reading, not the size at process start, and later calls
      // keep it.
      if (!breaker.state.rss_baseline_mb) breaker.state.rss_baseline_mb = rss_mb;
      baseline = *breaker.state.rss_baseline_mb;
      first_fallback = !breaker.state.rss_fallback_logged;
      breaker.state.rss_fallback_logged = true;
    }
    if (first_fallback) {
      log->warn("{}", base::pct("%s: system RAM is UNREADABLE -- the breaker has fallen back to the GROWTH guard "
                                "(RSS=%.0f MB, baseline=%.0f MB, trips above %.1fx baseline and %d MB), which measures "
                                "this process and NOT the host's OOM headroom.",
                                std::string(label), rss_mb, baseline, RAM_GROWTH_TRIP_FACTOR, RAM_CIRCUIT_BREAKER_MB));
    }
    // Both limits must be exceeded. With a baseline of 1000 MB and a factor of 2, say, 2000 MB
    // does not trip; 2001 MB does if it also exceeds RAM_CIRCUIT_BREAKER_MB.
    if (rss_mb > RAM_CIRCUIT_BREAKER_MB && rss_mb > baseline * RAM_GROWTH_TRIP_FACTOR) {
      // A first reading of 0 gives a zero baseline; the fixed limit then decides alone, and the
      // logged ratio is 0.0 instead of a division by zero.
      const double ratio = baseline != 0.0 ? rss_mb / baseline : 0.0;
      log->warn("{}", base::pct("%s: RAM circuit-breaker tripped (RSS=%.0f MB is %.1fx its %.0f MB baseline and above "
                                "the %d MB floor, no system-mem reading), skipping cycle",
                                std::string(label), rss_mb, ratio, baseline, RAM_CIRCUIT_BREAKER_MB));
      return true;
    }
    return false;
  }

  std::int64_t unmeasured = 0;
  {
    std::lock_guard lk(breaker.mu);
    breaker.state.last_source = std::string(RAM_BREAKER_SOURCE_UNMEASURED);
    // Counts such calls in total, not in a row: a successful reading in between does not reset it.
    unmeasured = ++breaker.state.unmeasured_cycles;
  }
  // Limits log noise: with an interval of 10, for instance, calls 1, 10 and 20 would warn.
  if (unmeasured == 1 || unmeasured % RAM_BREAKER_UNMEASURED_RELOG_EVERY == 0) {
    log->warn("{}", base::pct("%s: RAM is UNMEASURABLE (/proc/meminfo and /proc/self/statm unavailable) -- the S1425 "
                              "RAM circuit-breaker is INACTIVE and this cycle proceeds UNGUARDED against host OOM. "
                              "Cycle %d in this state. Mount /proc (or run where the system's memory can be read) to "
                              "re-arm the breaker.",
                              std::string(label), unmeasured));
  }
  return false;
}

bool cmo_enabled_from_env(const std::map<std::string, std::optional<std::string>, std::less<>>* env) {
  const std::optional<std::string> value = core::read_env(CMO_ENV_FLAG, std::string(), env);
  const std::string text = base::py_lower(base::py_strip(value.value_or("")));
  // Only these four words enable it; an unset variable or a word such as "enabled" gives false.
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

}  // namespace orvel::agents
