#pragma once
// The one-time spec back-fill of an SQLite store: every node whose row is
// flagged as carrying a spec is saved again through the current node model,
// its stored record is read back and checked, and once every such node has
// passed, the marker "spec_backfill_v1" is written so later runs return at
// once. Nothing in the system calls it; a host runs it at start-up.
#include <cstdint>
#include <functional>
#include <string_view>

#include "orvel/base/json.hpp"

namespace orvel::core {
class MemoryGraph;
}

namespace orvel::storage {

class SQLiteBackend;

inline constexpr std::string_view MARKER_KEY = "spec_backfill_v1";
inline constexpr std::size_t _MAX_LISTED_IDS = 200;

struct SpecBackfillOptions {
  std::int64_t chunk_size = 50;  // ids per chunk, at least 1
  bool force = false;            // run even when the marker is present
  // Asked before each chunk; true stops the run (logged as a shutdown).
  std::function<bool()> should_stop;
  // Called after each chunk with (done, total).
  std::function<void(std::int64_t, std::int64_t)> on_chunk;
};

// The report {"skipped", "complete", "total", "saved", "verified",
// "column_corrected", "load_failed", "save_failed", "verify_failed",
// "multi_spec_count", "multi_spec", "failed_ids", "started_at"[,
// "finished_at"]}, or, when the marker is present and the run is not forced,
// {"skipped": true, "complete": true, "marker": <stored text>}.
// With a graph, nodes are taken from it after it has materialised them.
// Errors of the store, the graph or a callback end the run and reach the
// caller (no marker is written).
base::Json run_spec_backfill(SQLiteBackend& storage, core::MemoryGraph* graph = nullptr,
                             const SpecBackfillOptions& options = {});

// Appends `nid` to report["failed_ids"] while it holds fewer than 200 ids.
void _note_failure(base::Json& report, std::string_view nid);
// The marker object: total, verified, multi_spec_count, multi_spec,
// column_corrected, finished_at (null when the report has none).
base::Json _marker_payload(const base::Json& report);

}  // namespace orvel::storage
