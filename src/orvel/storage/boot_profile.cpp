// The boot profile's process-wide buckets.
#include "orvel/storage/boot_profile.hpp"

#include <atomic>
#include <mutex>

#include "orvel/base/log.hpp"

namespace orvel::storage::boot_profile {

namespace {

// Adds up timings and counts for each phase of a store's opening in one process-wide map until
// somebody reads or clears them. record merges one measurement into its phase, while flush,
// snapshot and reset log, copy and clear the same map, all under one mutex. The on/off switch is
// an atomic outside that mutex and affects record alone, so totals can still be read while
// recording is off.
const base::Logger& boot_profile_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.boot_profile");
  return l;
}

struct _BootProfileState {
  Snapshot phases;
  std::atomic<bool> enabled{true};
};

_BootProfileState& boot_state() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static _BootProfileState& state = *new _BootProfileState;
  return state;
}

std::mutex& boot_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void record(std::string_view phase, const _PhaseBuckets& m) {
  _BootProfileState& state = boot_state();
  // Checked before the mutex, so a disabled call costs one atomic load. A call already past this
  // check when recording is switched off still adds its numbers.
  if (!state.enabled.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(boot_lock());
  auto it = state.phases.find(phase);
  // The map's transparent comparator lets find take the string_view as it is, so a string is built
  // only for a phase seen for the first time.
  if (it == state.phases.end()) it = state.phases.emplace(std::string(phase), _PhaseBuckets{}).first;
  _PhaseBuckets& b = it->second;
  b.sql_ms += m.sql_ms;
  b.decrypt_ms += m.decrypt_ms;
  b.json_ms += m.json_ms;
  b.from_dict_ms += m.from_dict_ms;
  b.total_ms += m.total_ms;
  b.rows += m.rows;
  b.purged += m.purged;
}

void flush(spdlog::level::level_enum level, bool reset) {
  _BootProfileState& state = boot_state();
  std::lock_guard<std::mutex> hold(boot_lock());
  if (state.phases.empty()) return;
  for (const auto& [phase, b] : state.phases) {
    // Both must be zero to skip: rows=0 with a total of 0.4 ms is still logged.
    if (b.rows == 0 && b.total_ms == 0.0) continue;
    boot_profile_logger()->log(level,
                               "[BOOT-PROFILE i-0029] {} rows={} total={:.1f}ms sql={:.1f}ms decrypt={:.1f}ms "
                               "json={:.1f}ms from_dict={:.1f}ms purged={}",
                               phase, b.rows, b.total_ms, b.sql_ms, b.decrypt_ms, b.json_ms, b.from_dict_ms,
                               b.purged);
  }
  if (reset) state.phases.clear();
}

Snapshot snapshot() {
  std::lock_guard<std::mutex> hold(boot_lock());
  return boot_state().phases;
}

void reset() {
  std::lock_guard<std::mutex> hold(boot_lock());
  boot_state().phases.clear();
}

void set_enabled(bool enabled) { boot_state().enabled.store(enabled, std::memory_order_relaxed); }

bool enabled() { return boot_state().enabled.load(std::memory_order_relaxed); }

}  // namespace orvel::storage::boot_profile
