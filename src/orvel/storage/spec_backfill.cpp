/*
 * Re-saves the nodes the store lists as having a spec, reading each one back to prove that the
 * spec survived. A run first looks for the marker, then lists the ids and works through them in
 * chunks: load, save, read back, compare. The report object is the shared state: its counters and
 * lists are set up before the first chunk, updated per node, and at the end decide whether the
 * marker is written. No progress is stored between runs, so a stopped or partly failed run leaves
 * the next one to start from the first id.
 */
#include "orvel/storage/spec_backfill.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

const base::Logger& spec_backfill_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.spec_backfill");
  return l;
}

std::int64_t counter(const base::Json& report, const char* key) {
  return report.at(key).get<std::int64_t>();
}

// The key must already hold a number: `at` throws on a missing key instead of starting a count at
// zero.
void bump(base::Json& report, const char* key) {
  report[key] = report.at(key).get<std::int64_t>() + 1;
}

// Python's str() of a list of texts: ['a', 'b'].
std::string py_list_repr(const base::Json& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ", ";
    first = false;
    out += base::py_repr(item.get<std::string>());
  }
  return out + "]";
}

}  // namespace

// Drops ids past the limit silently: with 250 failures the list holds the first 200, while the
// counters still show 250.
void _note_failure(base::Json& report, std::string_view nid) {
  base::Json& failed = report["failed_ids"];
  if (failed.size() < _MAX_LISTED_IDS) failed.push_back(std::string(nid));
}

base::Json _marker_payload(const base::Json& report) {
  base::Json marker = base::Json::object();
  marker["total"] = report.at("total");
  marker["verified"] = report.at("verified");
  marker["multi_spec_count"] = report.at("multi_spec_count");
  marker["multi_spec"] = report.at("multi_spec");
  marker["column_corrected"] = report.at("column_corrected");
  // The run over an empty store builds its marker before any finish time is set, so the key is
  // looked up with `find`; `at` would throw there.
  auto finished = report.find("finished_at");
  marker["finished_at"] = finished == report.end() ? base::Json(nullptr) : *finished;
  return marker;
}

base::Json run_spec_backfill(SQLiteBackend& storage, core::MemoryGraph* graph,
                             const SpecBackfillOptions& options) {
  const auto field_names = core::get_node_class()->spec_field_names();

  if (auto marker = storage.get_meta_value(MARKER_KEY); marker && !options.force) {
    spec_backfill_logger()->info("[spec-backfill] Already complete (marker present); skipping");
    base::Json skipped = base::Json::object();
    skipped["skipped"] = true;
    skipped["complete"] = true;
    skipped["marker"] = *marker;
    return skipped;
  }

  const std::vector<std::string> ids = storage.list_spec_node_ids();
  const auto total = static_cast<std::int64_t>(ids.size());
  base::Json report = base::Json::object();
  report["skipped"] = false;
  report["complete"] = false;
  report["total"] = total;
  // `bump` and `counter` throw on a missing key, so a new counter has to be added here before it
  // is used.
  for (const char* key : {"saved", "verified", "column_corrected", "load_failed", "save_failed",
                          "verify_failed", "multi_spec_count"})
    report[key] = 0;
  report["multi_spec"] = base::Json::array();
  report["failed_ids"] = base::Json::array();
  report["started_at"] = iso_utc(storage.clock().now());

  // With no ids there is nothing to prove, so the marker is written at once; neither callback is
  // called.
  if (ids.empty()) {
    report["complete"] = true;
    storage.set_meta_value(MARKER_KEY, base::dumps(_marker_payload(report)));
    spec_backfill_logger()->info("[spec-backfill] Nothing to do (0 spec rows)");
    return report;
  }

  // A chunk size of 0 or less would keep `start` from advancing and the loop from ending. With 120
  // ids and a size of 50, the chunks are 0-50, 50-100 and 100-120.
  const std::int64_t chunk_size = std::max<std::int64_t>(1, options.chunk_size);
  bool aborted = false;
  for (std::int64_t start = 0; start < total; start += chunk_size) {
    // Asked only between chunks, so a chunk that has begun is finished. A stop requested during
    // the last chunk does not mark the run as aborted.
    if (options.should_stop && options.should_stop()) {
      aborted = true;
      spec_backfill_logger()->info("[spec-backfill] Stopped (shutdown) at {}/{}", start, total);
      break;
    }
    const std::int64_t end = std::min(total, start + chunk_size);
    const std::vector<std::string> chunk(ids.begin() + start, ids.begin() + end);

    std::unordered_map<std::string, NodePtr> nodes;
    if (graph) {
      // Must come before the thin lookups below, since a node that is still a stub is counted as a
      // failed save.
      graph->_batch_materialize(chunk);
      for (const auto& id : chunk)
        if (auto node = graph->get_node_thin(id)) nodes.emplace(id, std::move(node));
    } else {
      for (auto& [id, node] : storage.load_nodes_batch(chunk)) nodes.emplace(id, std::move(node));
    }

    for (const auto& id : chunk) {
      auto it = nodes.find(id);
      // From here each id ends in exactly one of load_failed, save_failed, verified or
      // verify_failed.
      if (it == nodes.end() || !it->second) {
        bump(report, "load_failed");
        _note_failure(report, id);
        continue;
      }
      const NodePtr& node = it->second;
      base::Json found = base::Json::array();
      for (auto name : field_names) {
        auto value = node->spec_field(name);
        if (value && !value->is_null()) found.push_back(std::string(name));
      }
      // Having several specs is recorded but is no failure: the node is still saved and verified.
      // The count goes on after the list of entries is full.
      if (found.size() >= 2) {
        bump(report, "multi_spec_count");
        if (report["multi_spec"].size() < _MAX_LISTED_IDS) {
          base::Json entry = base::Json::object();
          entry["id"] = id;
          entry["fields"] = found;
          report["multi_spec"].push_back(std::move(entry));
        }
      }
      // The store answers a stub's save with success without writing it; a
      // node still a stub here was neither rewritten nor can it be verified.
      if (!storage.save_node(node) || !node->_materialized) {
        bump(report, "save_failed");
        _note_failure(report, id);
        continue;
      }
      bump(report, "saved");
      // Reads the record back from the store, because the node in memory cannot show what was
      // written.
      const std::optional<base::Json> record = storage.load_node_raw_dict(id);
      const bool spec_expected = !found.empty() || node->spec.has_value();
      if (!record) {
        bump(report, "verify_failed");
        _note_failure(report, id);
        continue;
      }
      if (!spec_expected) {
        // The row was flagged, the node has no spec: the re-save rewrote the flag.
        bump(report, "column_corrected");
        bump(report, "verified");
        continue;
      }
      bool survived = false;
      if (record->is_object()) {
        auto spec = record->find("spec");
        if (spec != record->end() && !spec->is_null()) {
          base::Json kind = nullptr;
          if (spec->is_object()) {
            auto k = spec->find("kind");
            if (k != spec->end()) kind = *k;
          }
          // The stored kind must equal the node's resolved kind. When the node resolves to none,
          // the stored kind must be missing or null; a spec that is not an object counts as having
          // no kind.
          const std::optional<std::string> expected = node->resolved_spec_kind();
          survived = expected ? (kind.is_string() && kind.get<std::string>() == *expected)
                              : kind.is_null();
        }
      }
      if (survived) {
        bump(report, "verified");
      } else {
        bump(report, "verify_failed");
        _note_failure(report, id);
      }
    }
    if (options.on_chunk) options.on_chunk(end, total);
  }

  // Set before the marker payload is built, so that the marker carries it; stopped and failed runs
  // get it too.
  report["finished_at"] = iso_utc(storage.clock().now());
  const std::int64_t failures = counter(report, "load_failed") + counter(report, "save_failed") +
                                counter(report, "verify_failed");
  // A stopped run is incomplete even with no failures, because its remaining ids were never
  // checked.
  const bool complete = !aborted && failures == 0;
  report["complete"] = complete;
  if (complete) {
    storage.set_meta_value(MARKER_KEY, base::dumps(_marker_payload(report)));
    spec_backfill_logger()->info(
        "[spec-backfill] COMPLETE: {}/{} verified ({} multi-spec, {} stale-column corrected)",
        counter(report, "verified"), total, counter(report, "multi_spec_count"),
        counter(report, "column_corrected"));
  } else {
    spec_backfill_logger()->warn(
        "[spec-backfill] INCOMPLETE (aborted={}): {}/{} verified, {} load / {} save / {} verify "
        "failures -- marker NOT written, will re-run next boot. Failed ids (first {}): {}",
        aborted ? "True" : "False", counter(report, "verified"), total,
        counter(report, "load_failed"), counter(report, "save_failed"),
        counter(report, "verify_failed"), _MAX_LISTED_IDS, py_list_repr(report["failed_ids"]));
  }
  return report;
}

}  // namespace orvel::storage
