#pragma once
// The boot profile: a process-wide accumulator of per-phase timings of the
// bulk reads that fill the memory graph when a store is opened. The encrypted
// backend's readers record under "load_nodes_batch", "load_all_nodes" and
// "load_all_edges"; a host or a tool reads the totals out with flush (one
// log line per phase), snapshot or reset. Nothing in the system flushes, so
// the buckets grow until someone does.
//
// Any thread may call any operation. Logger: orvel.storage.boot_profile;
// summary lines carry "[BOOT-PROFILE i-0029]".
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace orvel::storage::boot_profile {

// The measurements of one phase (times in milliseconds), or one record's
// share of them.
struct _PhaseBuckets {
  double sql_ms = 0.0;
  double decrypt_ms = 0.0;
  double json_ms = 0.0;
  double from_dict_ms = 0.0;
  double total_ms = 0.0;
  std::int64_t rows = 0;
  std::int64_t purged = 0;

  friend bool operator==(const _PhaseBuckets&, const _PhaseBuckets&) = default;
};

// Phase name to its totals, ordered by name.
using Snapshot = std::map<std::string, _PhaseBuckets, std::less<>>;

// Adds `m` to the phase's totals (creating the phase); nothing while disabled.
void record(std::string_view phase, const _PhaseBuckets& m);
// Logs "[BOOT-PROFILE i-0029] <phase> rows=.. total=..ms sql=..ms decrypt=..ms
// json=..ms from_dict=..ms purged=.." per phase in name order at `level`,
// skipping phases with no rows and no time, then clears every phase when
// `reset`. Recording meanwhile waits.
void flush(spdlog::level::level_enum level = spdlog::level::info, bool reset = true);
// Independent copies of every phase's totals.
Snapshot snapshot();
void reset();
// Switches recording on or off; recorded totals stay.
void set_enabled(bool enabled);
bool enabled();

}  // namespace orvel::storage::boot_profile
