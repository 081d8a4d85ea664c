// The switch driver and its report.
#include "orvel/interchange/switch.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"

namespace orvel::interchange {

namespace {

bool marked_deleted(const MemoryRecord& record) { return record.deleted || record.event == EVENT_DELETE; }

// What became of one item of a pass: its failure text, if it failed, or the
// program's stop, which came through it.
struct ItemOutcome {
  bool stopped = false;
  std::optional<std::string> failure;
};

// Runs one item of a pass: `work` gives the item's failure text, or nothing;
// an error it raises becomes "<what>: <error>". An interruption of the whole
// program that comes through the item (a writer's wait that the signal
// ended) is never the item's failure.
template <typename Work>
ItemOutcome attempt(const std::string& what, Work&& work) {
  try {
    return {false, work()};
  } catch (const platform::Interrupted&) {
    return {true, std::nullopt};
  } catch (const std::exception& exc) {
    return {false, what + ": " + exc.what()};
  }
}

std::string placeholder_text(const MemoryRecord& record) {
  return "[deleted in " + record.source_system + "] the source recorded that memory " + record.record_id +
         " was deleted and did not keep its text";
}

}  // namespace

std::vector<std::string> SwitchReport::lines() const {
  std::vector<std::string> out;
  out.push_back("read       : " + std::to_string(records_read) + " records from " +
                (source_system.empty() ? std::string("the source") : source_system));
  out.push_back("imported   : " + std::to_string(imported) + " memories");
  if (matched != 0)
    out.push_back("matched    : " + std::to_string(matched) +
                  " records whose text a memory here already holds; nothing was added for them");
  out.push_back("superseded : " + std::to_string(superseded) + " revisions carried across");
  if (retracted != 0)
    out.push_back("retracted  : " + std::to_string(retracted) + " memories the source marked deleted");
  if (links_left_out != 0)
    out.push_back("left alone : " + std::to_string(links_left_out) +
                  " revision link(s) would retire a memory this switch did not write from that revision (your own, "
                  "or one a current record also holds); those memories stay current");
  if (retractions_left_out != 0)
    out.push_back("left alone : " + std::to_string(retractions_left_out) +
                  " deletion(s) would retract a memory this switch did not write from that record (your own, or one "
                  "a current record also holds); those memories stay current");
  if (skipped_deleted != 0)
    out.push_back("not imported: " + std::to_string(skipped_deleted) +
                  " the source marks deleted -- your deletion there is honoured here. Use --include-deleted to bring "
                  "them in retracted instead.");
  if (skipped_content_absent != 0)
    out.push_back("not imported: " + std::to_string(skipped_content_absent) +
                  " the source listed without their text (a summary is not the memory).");
  if (skipped_empty != 0) out.push_back("not imported: " + std::to_string(skipped_empty) + " empty records.");
  if (unresolved_predecessors != 0)
    out.push_back("note       : " + std::to_string(unresolved_predecessors) +
                  " revision link(s) name a memory this file does not contain, so the chain starts mid-way. The "
                  "export is partial, not wrong.");
  if (cap_binding)
    out.push_back(
        "note       : the record cap bound this run, so it is INCOMPLETE. Raise --max-records and run again.");
  return out;
}

DeletionSet effective_deletions(const std::vector<MemoryRecord>& records) {
  // The first record carrying each id, as the backwards walk looks them up.
  std::unordered_map<std::string_view, const MemoryRecord*> first_by_id;
  first_by_id.reserve(records.size());
  for (const auto& record : records) first_by_id.emplace(record.record_id, &record);

  std::vector<const MemoryRecord*> frontier;
  for (const auto& record : records)
    if (marked_deleted(record)) frontier.push_back(&record);
  DeletionSet gone;
  while (!frontier.empty()) {
    const MemoryRecord* record = frontier.back();
    frontier.pop_back();
    if (!gone.insert(record->record_id).second) continue;
    if (record->supersedes && !record->supersedes->empty() && !gone.contains(*record->supersedes)) {
      if (const auto it = first_by_id.find(*record->supersedes); it != first_by_id.end())
        frontier.push_back(it->second);
    }
  }
  return gone;
}

std::optional<std::string> _should_skip(const MemoryRecord& record, bool include_deleted, const DeletionSet* gone) {
  if (const auto it = record.metadata.find("content_absent"); it != record.metadata.end() && base::truthy(*it))
    return std::string("content_absent");
  const bool itself = marked_deleted(record);
  const bool counts_deleted = itself || (gone && gone->contains(record.record_id));
  if (counts_deleted && !include_deleted) return std::string("deleted");
  if (base::py_strip(record.text).empty()) {
    if (itself) return std::nullopt;
    return std::string("empty");
  }
  return std::nullopt;
}

std::string _context_line(const MemoryRecord& record) {
  std::string line = "imported_from=" + record.source_system + " source_id=" + record.record_id;
  if (record.created_at && !record.created_at->empty()) line += " source_created_at=" + *record.created_at;
  if (record.updated_at && !record.updated_at->empty()) line += " source_updated_at=" + *record.updated_at;
  if (record.actor && !record.actor->empty()) line += " source_actor=" + *record.actor;
  return line;
}

SwitchReport run_switch(const std::vector<MemoryRecord>& records, MemoryWriter& writer, const SwitchOptions& options) {
  SwitchReport report;
  report.records_read = static_cast<std::int64_t>(records.size());
  const DeletionSet gone = effective_deletions(records);
  if (!records.empty()) report.source_system = records.front().source_system;

  std::int64_t total = report.records_read;
  if (total > options.max_records) {
    report.cap_binding = true;
    // A negative cap keeps all but the last |cap| records.
    total = options.max_records >= 0 ? options.max_records : std::max<std::int64_t>(0, total + options.max_records);
  }
  const auto kept = std::span<const MemoryRecord>(records.data(), static_cast<std::size_t>(total));
  const auto stop = options.stop_requested ? options.stop_requested : [] { return platform::interrupt_requested(); };

  // After each item of every pass: the stop ends the run, and whatever the
  // item reported while it came (a write the signal cut short fails in its
  // own way) is no failure of the item's.
  const auto after_item = [&](ItemOutcome outcome) {
    if (outcome.stopped || stop()) throw StopRequested(std::move(report.failures));
    if (outcome.failure) report.failures.push_back(std::move(*outcome.failure));
  };

  // Pass 1: remember. Beside where each record landed, the run notes which
  // records each node stands for and which of them it was written from: a
  // node is retired only for a record it was written from, and never while
  // a record the source keeps current stands on it too.
  std::unordered_map<std::string, std::string> landed;
  std::unordered_map<std::string, std::vector<const MemoryRecord*>> standing;
  std::unordered_map<std::string, std::unordered_set<std::string>> written_from;
  std::vector<std::pair<std::string, std::string>> retract_after;  // node id, record id
  const auto remember_record = [&](const MemoryRecord& record) -> std::optional<std::string> {
    if (const auto reason = _should_skip(record, options.include_deleted, &gone)) {
      if (*reason == "content_absent")
        ++report.skipped_content_absent;
      else if (*reason == "deleted")
        ++report.skipped_deleted;
      else
        ++report.skipped_empty;
      return std::nullopt;
    }
    const bool is_gone = gone.contains(record.record_id);
    std::string text(base::py_strip(record.text));
    if (text.empty() && is_gone) text = placeholder_text(record);
    Landing landing = writer.remember(text, _context_line(record));
    landed[record.record_id] = landing.node_id;
    standing[landing.node_id].push_back(&record);
    if (landing.written_from_record) {
      written_from[landing.node_id].insert(record.record_id);
      ++report.imported;
    } else {
      ++report.matched;
    }
    if (is_gone) retract_after.emplace_back(std::move(landing.node_id), record.record_id);
    return std::nullopt;
  };
  std::int64_t index = 0;
  for (const auto& record : kept) {
    ++index;
    ItemOutcome outcome =
        attempt("import " + record.source_system + ":" + record.record_id, [&] { return remember_record(record); });
    if (options.progress) options.progress(index, total);
    after_item(std::move(outcome));
  }

  // A record the source keeps current: neither deleted nor revised by
  // another record of the input.
  std::unordered_set<std::string_view> revised;
  for (const auto& record : records)
    if (record.supersedes && !record.supersedes->empty()) revised.insert(*record.supersedes);
  const auto kept_current = [&](const MemoryRecord* record) {
    return !gone.contains(record->record_id) && !revised.contains(record->record_id);
  };
  // Whether the switch may retire `node_id` for the record `record_id`.
  const auto may_retire = [&](const std::string& node_id, const std::string& record_id) {
    const auto own = written_from.find(node_id);
    if (own == written_from.end() || !own->second.contains(record_id)) return false;
    const auto& standers = standing[node_id];
    return std::none_of(standers.begin(), standers.end(), kept_current);
  };

  // Pass 2: supersede.
  for (const auto& record : kept) {
    if (!record.supersedes || record.supersedes->empty()) continue;
    const auto successor = landed.find(record.record_id);
    if (successor == landed.end()) continue;
    const auto predecessor = landed.find(*record.supersedes);
    if (predecessor == landed.end()) {
      ++report.unresolved_predecessors;
      continue;
    }
    if (predecessor->second == successor->second) continue;
    if (!may_retire(predecessor->second, *record.supersedes)) {
      ++report.links_left_out;
      continue;
    }
    const std::string link = "supersede " + *record.supersedes + " -> " + record.record_id;
    after_item(attempt(link, [&]() -> std::optional<std::string> {
      try {
        if (!writer.supersede(predecessor->second, successor->second)) return link + " refused by the engine";
      } catch (const AlreadySuperseded&) {
        ++report.links_left_out;
        return std::nullopt;
      }
      ++report.superseded;
      return std::nullopt;
    }));
  }

  // Pass 3: retract what the source deleted.
  const std::string reason =
      "the source system (" + report.source_system + ") marked this memory deleted; imported with --include-deleted";
  std::unordered_set<std::string> retracted_here;
  for (const auto& [node_id, record_id] : retract_after) {
    // Two deleted records of one text: the node goes once.
    if (retracted_here.contains(node_id)) continue;
    if (!may_retire(node_id, record_id)) {
      ++report.retractions_left_out;
      continue;
    }
    after_item(attempt("retract " + node_id, [&]() -> std::optional<std::string> {
      // A refused retraction would leave a deleted memory live: a failure.
      if (!writer.retract(node_id, reason)) return "retract " + node_id + " refused by the engine";
      ++report.retracted;
      retracted_here.insert(node_id);
      return std::nullopt;
    }));
  }
  return report;
}

}  // namespace orvel::interchange
