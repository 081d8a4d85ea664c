// The switch driver and its report.
#include "orvel/interchange/switch.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "orvel/base/text.hpp"
#include "orvel/core/node_metadata.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/server/engine.hpp"

namespace orvel::interchange {

namespace {

bool marked_deleted(const MemoryRecord& record) { return record.deleted || record.event == EVENT_DELETE; }

// What became of one item of a pass: its failure text, if it failed, or the
// program's stop, which came through it. A failure that `stands` is none of
// the stop's doing and is kept when a stop comes with it.
struct ItemOutcome {
  bool stopped = false;
  std::optional<std::string> failure;
  bool stands = false;
};

// Runs one item of a pass: `work` gives the item's failure text, or nothing;
// an error it raises becomes "<what>: <error>". An interruption of the whole
// program that comes through the item (a writer's wait that the signal
// ended) is never the item's failure; a target too old for the run ends it.
// Writes a failed commit lost come out of `report`'s counts.
template <typename Work>
ItemOutcome attempt(SwitchReport& report, const std::string& what, Work&& work) {
  try {
    return {false, work()};
  } catch (const platform::Interrupted&) {
    return {true, std::nullopt};
  } catch (const OutdatedTarget&) {
    throw;
  } catch (const WritesLost& exc) {
    report.take_out(exc.lost());
    return {false, what + ": " + exc.what(), true};
  } catch (const std::exception& exc) {
    return {false, what + ": " + exc.what()};
  }
}

std::string placeholder_text(const MemoryRecord& record) {
  return "[deleted in " + record.source_system + "] the source recorded that memory " + record.record_id +
         " was deleted and did not keep its text";
}

// A deletion that kept no text of its own.
bool text_absent(const MemoryRecord& record) { return marked_deleted(record) && base::py_strip(record.text).empty(); }

// The fingerprint under which the duplicate check files a remembered text;
// none for a text that is not UTF-8, which no remember takes.
std::optional<std::string> text_fingerprint(std::string_view text) {
  try {
    return core::content_fingerprint(text);
  } catch (const base::UnicodeError&) {
    return std::nullopt;
  }
}

// "imported_from=<system> source_id=<id>": the part of a switch's line that
// names the record, in every layer and instance of it.
std::string record_part(const MemoryRecord& record) {
  return "imported_from=" + record.source_system + " source_id=" + record.record_id;
}

}  // namespace

void SwitchReport::take_out(const LostWrites& lost) {
  imported = std::max<std::int64_t>(0, imported - lost.memories);
  superseded = std::max<std::int64_t>(0, superseded - lost.links);
  retracted = std::max<std::int64_t>(0, retracted - lost.retractions);
}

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
  if (links_to_superseded != 0)
    out.push_back("left alone : " + std::to_string(links_to_superseded) +
                  " revision link(s) would retire a memory another memory already supersedes; those revisions "
                  "stay current beside the current end of that chain");
  if (retractions_left_out != 0)
    out.push_back("left alone : " + std::to_string(retractions_left_out) +
                  " deletion(s) would retract a memory this switch did not write from that record (your own, or one "
                  "a current record also holds); those memories stay current");
  if (forgotten_here != 0)
    out.push_back("left alone : " + std::to_string(forgotten_here) +
                  " records whose memory was forgotten here; not brought in again");
  if (skipped_deleted != 0)
    out.push_back("not imported: " + std::to_string(skipped_deleted) +
                  " the source marks deleted; they are not brought in, and a memory an earlier switch brought in "
                  "from one of them stays as it is. Use --include-deleted to bring them in retracted (and retract "
                  "such a memory) instead.");
  if (skipped_content_absent != 0)
    out.push_back("not imported: " + std::to_string(skipped_content_absent) +
                  " the source listed without their text (a summary is not the memory).");
  if (skipped_empty != 0) out.push_back("not imported: " + std::to_string(skipped_empty) + " empty records.");
  for (const auto& record : skipped_too_large) out.push_back("not imported: " + record);
  if (unresolved_predecessors != 0)
    out.push_back("note       : " + std::to_string(unresolved_predecessors) +
                  " revision link(s) name a memory this file does not contain, so the chain starts mid-way. The "
                  "export is partial, not wrong.");
  if (cap_binding)
    out.push_back(
        "note       : the record cap bound this run, so it is INCOMPLETE. Raise --max-records and run again.");
  return out;
}

namespace {

// The record each revision's supersedes names, by the one rule the deletion
// walk and the revision links share: of the records carrying that id, the
// nearest before the revision (a reader gives each memory's versions
// together, the older first), else the first other one. An id may stand in
// two instances of one source, or name another memory's entry: only this one
// is meant.
class NamedRecords {
 public:
  explicit NamedRecords(const std::vector<MemoryRecord>& records) : records_(records) {
    positions_.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) positions_[records[i].record_id].push_back(i);
  }
  // The record that the record at `at` supersedes; null when it names none,
  // or an id no other record of the input carries.
  const MemoryRecord* named_by(std::size_t at) const {
    const auto& supersedes = records_[at].supersedes;
    if (!supersedes || supersedes->empty()) return nullptr;
    const auto it = positions_.find(*supersedes);
    if (it == positions_.end()) return nullptr;
    const auto& list = it->second;
    const auto after = std::lower_bound(list.begin(), list.end(), at);
    if (after != list.begin()) return &records_[*std::prev(after)];
    const auto first = list.front() == at ? std::next(list.begin()) : list.begin();
    return first == list.end() ? nullptr : &records_[*first];
  }
  const MemoryRecord* named_by(const MemoryRecord& record) const {
    return named_by(static_cast<std::size_t>(&record - records_.data()));
  }
  std::size_t at(const MemoryRecord* record) const { return static_cast<std::size_t>(record - records_.data()); }

 private:
  const std::vector<MemoryRecord>& records_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> positions_;
};

DeletionSet deletions_of(const std::vector<MemoryRecord>& records, const NamedRecords& named) {
  std::vector<std::size_t> frontier;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (marked_deleted(records[i])) frontier.push_back(i);
  DeletionSet gone;
  while (!frontier.empty()) {
    const std::size_t at = frontier.back();
    frontier.pop_back();
    if (!gone.insert(&records[at]).second) continue;
    if (const MemoryRecord* earlier = named.named_by(at); earlier && !gone.contains(earlier))
      frontier.push_back(named.at(earlier));
  }
  return gone;
}

// What the run knows of each record from the whole input (RecordFacts).
class FactsOf {
 public:
  FactsOf(const std::vector<MemoryRecord>& records, const NamedRecords& named, const DeletionSet& gone)
      : gone_(gone) {
    // The record each record is an earlier version of: a Letta block's
    // history row is one of its block; any other, of the first record whose
    // supersedes names it.
    for (std::size_t i = 0; i < records.size(); ++i)
      if (const MemoryRecord* older = named.named_by(i)) successor_.emplace(older, &records[i]);
  }
  RecordFacts operator()(const MemoryRecord& record) const {
    RecordFacts facts;
    facts.deleted = gone_.contains(&record);
    const auto table = record.metadata.find("table");
    const auto block = record.metadata.find("block_id");
    if (record.source_system == "letta" && table != record.metadata.end() && *table == "block_history" &&
        block != record.metadata.end() && block->is_string())
      facts.earlier_than = block->get<std::string>();
    else if (const auto it = successor_.find(&record); it != successor_.end())
      facts.earlier_than = it->second->record_id;
    return facts;
  }

 private:
  const DeletionSet& gone_;
  std::unordered_map<const MemoryRecord*, const MemoryRecord*> successor_;
};

// The text a record is remembered with: its own, stripped, or for a
// deletion that kept none, the placeholder that stands for it.
std::string remembered_text(const MemoryRecord& record, bool is_gone) {
  std::string text(base::py_strip(record.text));
  if (text.empty() && is_gone) text = placeholder_text(record);
  return text;
}

// The records of a run: the first `max_records` (all but the last |cap|
// for a negative cap), or all.
std::size_t records_in_run(std::size_t read, std::int64_t max_records) {
  const auto total = static_cast<std::int64_t>(read);
  if (total <= max_records) return read;
  return static_cast<std::size_t>(max_records >= 0 ? max_records : std::max<std::int64_t>(0, total + max_records));
}

}  // namespace

DeletionSet effective_deletions(const std::vector<MemoryRecord>& records) {
  return deletions_of(records, NamedRecords(records));
}

std::vector<RememberedRecord> _remembered_records(const std::vector<MemoryRecord>& records,
                                                  const SwitchOptions& options) {
  const NamedRecords named(records);
  const DeletionSet gone = deletions_of(records, named);
  const FactsOf facts_of(records, named, gone);
  std::vector<RememberedRecord> out;
  const std::size_t kept = records_in_run(records.size(), options.max_records);
  for (std::size_t i = 0; i < kept; ++i) {
    const MemoryRecord& record = records[i];
    if (_should_skip(record, options.include_deleted, &gone)) continue;
    out.push_back({&record, remembered_text(record, gone.contains(&record)), _context_line(record, facts_of(record))});
  }
  return out;
}

std::string _too_large_line(const MemoryRecord& record, const std::string& limit) {
  return "the record " + record.source_system + ":" + record.record_id +
         ", as its memory would be too large to export: " + limit + ".";
}

std::optional<std::string> _should_skip(const MemoryRecord& record, bool include_deleted, const DeletionSet* gone) {
  if (const auto it = record.metadata.find("content_absent"); it != record.metadata.end() && base::truthy(*it))
    return std::string("content_absent");
  const bool itself = marked_deleted(record);
  const bool counts_deleted = itself || (gone && gone->contains(&record));
  if (counts_deleted && !include_deleted) return std::string("deleted");
  if (base::py_strip(record.text).empty()) {
    if (itself) return std::nullopt;
    return std::string("empty");
  }
  return std::nullopt;
}

std::string _context_line(const MemoryRecord& record, const RecordFacts& facts) {
  std::string line = record_part(record);
  const auto item = [&](std::string_view name, const std::string& value) { (line += name) += value; };
  const auto set = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  if (set(record.created_at)) item(server::SWITCH_CREATED_ITEM, *record.created_at);
  if (set(record.updated_at)) item(server::SWITCH_UPDATED_ITEM, *record.updated_at);
  // Items an earlier version does not know follow an actor item, empty when
  // the record has none: that version takes them for part of the actor.
  std::string known;
  if (facts.deleted) (known += server::SWITCH_DELETED_ITEM) += server::SWITCH_DELETED_YES;
  if (facts.earlier_than) (known += server::SWITCH_EARLIER_ITEM) += *facts.earlier_than;
  // Which layer and instance of a TencentDB store the record came from: an
  // L0 message and an L1 record, or two instances, may share an id.
  std::string later;
  if (record.source_system == "tencentdb") {
    for (const auto& [key, name] : {std::pair{"layer", server::SWITCH_LAYER_ITEM},
                                    std::pair{"instance", server::SWITCH_INSTANCE_ITEM}}) {
      const auto it = record.metadata.find(key);
      if (it != record.metadata.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        ((later += name) += it->get_ref<const std::string&>());
    }
  }
  if (text_absent(record))
    (later += server::SWITCH_TEXT_ITEM) += server::SWITCH_TEXT_ABSENT;
  // An empty actor ends the record's part where the record has no times
  // nor actor, for a daemon that knows only those three items.
  if (set(record.actor) || !known.empty() ||
      (!later.empty() && !set(record.created_at) && !set(record.updated_at)))
    item(server::SWITCH_ACTOR_ITEM, record.actor.value_or(""));
  return line + known + later;
}

SwitchReport run_switch(const std::vector<MemoryRecord>& records, MemoryWriter& writer, const SwitchOptions& options) {
  SwitchReport report;
  report.records_read = static_cast<std::int64_t>(records.size());
  const NamedRecords named(records);
  const DeletionSet gone = deletions_of(records, named);
  if (!records.empty()) report.source_system = records.front().source_system;

  // A negative cap keeps all but the last |cap| records.
  report.cap_binding = report.records_read > options.max_records;
  const auto total = static_cast<std::int64_t>(records_in_run(records.size(), options.max_records));
  const auto kept = std::span<const MemoryRecord>(records.data(), static_cast<std::size_t>(total));
  // What the records beyond the cap will land on when a run reaches them: a
  // memory holding the text one of them is remembered with (as the duplicate
  // check matches it, or as the text of the very record), and, for a
  // deletion that kept no text, the memories written from its record. A
  // capped run retires none of those: it leaves that to the run that reaches
  // the record, which decides it with every record that lands there, as one
  // whole run does (a memory retired here would no longer take a later
  // record's text, which would then be written a second time).
  std::unordered_set<std::string> later_texts;
  // The records (by id, in every layer and instance) that records beyond the
  // cap come from, and those of the deletions among them that kept no text.
  std::unordered_set<std::string> later_records, later_deletions;
  for (const auto& record : std::span<const MemoryRecord>(records).subspan(kept.size())) {
    if (_should_skip(record, options.include_deleted, &gone)) continue;
    const bool no_text = text_absent(record);
    if (auto fingerprint = text_fingerprint(no_text ? placeholder_text(record) : record.text))
      later_texts.insert(std::move(*fingerprint));
    later_records.insert(record_part(record));
    if (no_text) later_deletions.insert(record_part(record));
  }
  const auto stop = options.stop_requested ? options.stop_requested : [] { return platform::interrupt_requested(); };

  // After each item of every pass: the stop ends the run, and whatever the
  // item reported while it came (a write the signal cut short fails in its
  // own way) is no failure of the item's, but for writes the store lost.
  const auto after_item = [&](ItemOutcome outcome) {
    const bool stopping = outcome.stopped || stop();
    if (outcome.failure && (outcome.stands || !stopping)) report.failures.push_back(std::move(*outcome.failure));
    if (stopping) throw StopRequested(std::move(report.failures));
  };

  const FactsOf facts_of(records, named, gone);

  // Pass 1: remember. Beside where each record landed, the run notes which
  // records each node stands for and which of them it was written from: a
  // node is retired only for a record it was written from, and never while
  // a record the source keeps current stands on it too. It notes too the
  // state each node was found in: what an earlier run (or the user) retired
  // stays as it is.
  // All by record, never by id: two records of one id (of two instances,
  // or a version's id that is another entry's) are two records.
  std::unordered_map<const MemoryRecord*, std::string> landed;
  std::unordered_map<std::string, std::vector<const MemoryRecord*>> standing;
  std::unordered_map<std::string, std::unordered_set<const MemoryRecord*>> written_from;
  // Node id -> its state and what superseded it when remembered.
  std::unordered_map<std::string, std::pair<std::string, std::string>> found_in;
  std::vector<std::pair<std::string, const MemoryRecord*>> retract_after;  // node id, record
  std::unordered_set<const MemoryRecord*> forgotten;  // records whose memory was forgotten here
  // Nodes a record beyond the cap lands on too: left for a later run.
  std::unordered_set<std::string> held_for_later;
  const auto remember_record = [&](const MemoryRecord& record, const RecordFacts& facts) -> std::optional<std::string> {
    if (const auto reason = _should_skip(record, options.include_deleted, &gone)) {
      if (*reason == "content_absent")
        ++report.skipped_content_absent;
      else if (*reason == "deleted")
        ++report.skipped_deleted;
      else
        ++report.skipped_empty;
      return std::nullopt;
    }
    const bool is_gone = gone.contains(&record);
    const std::string text = remembered_text(record, is_gone);
    Landing landing = writer.remember(text, _context_line(record, facts));
    if (landing.too_large) {
      // Left out as an empty record is: the run goes on without it.
      report.skipped_too_large.push_back(_too_large_line(record, *landing.too_large));
      return std::nullopt;
    }
    if (landing.forgotten) {
      ++report.forgotten_here;
      forgotten.insert(&record);
      return std::nullopt;
    }
    // Whether a record beyond the cap lands where this one does: on the
    // memory of the text sent, or on a memory written from this record that
    // a later deletion of its id takes. A deletion that kept no text lands on
    // the memories of its record, whatever their texts: an earlier run wrote
    // them from its placeholder or from the records of its id, so a later
    // record of its id may land on them too.
    const auto fingerprint = later_texts.empty() ? std::nullopt : text_fingerprint(text);
    const bool later_lands_too = fingerprint && later_texts.contains(*fingerprint);
    const auto& later_of_record = landing.record_memories.empty() ? later_deletions : later_records;
    const bool later_takes_own = !later_of_record.empty() && later_of_record.contains(record_part(record));
    const auto stands_on = [&](Landing& memory) {
      if (later_lands_too || (later_takes_own && memory.written_from_record)) held_for_later.insert(memory.node_id);
      standing[memory.node_id].push_back(&record);
      found_in.emplace(memory.node_id, std::make_pair(memory.state, memory.superseded_by));
      if (memory.written_from_record) written_from[memory.node_id].insert(&record);
      if (is_gone) retract_after.emplace_back(memory.node_id, &record);
    };
    if (!landing.record_memories.empty()) {
      // A deletion that kept no text: it takes every memory written from
      // its record, and a link from it names the newest.
      for (auto& memory : landing.record_memories) stands_on(memory);
      landed[&record] = landing.record_memories.back().node_id;
      ++report.matched;
      return std::nullopt;
    }
    landed[&record] = landing.node_id;
    stands_on(landing);
    if (landing.created)
      ++report.imported;
    else
      ++report.matched;
    return std::nullopt;
  };
  std::int64_t index = 0;
  for (const auto& record : kept) {
    ++index;
    const RecordFacts facts = facts_of(record);
    ItemOutcome outcome =
        attempt(report, "import " + record.source_system + ":" + record.record_id,
                [&] { return remember_record(record, facts); });
    if (options.progress) options.progress(index, total);
    after_item(std::move(outcome));
  }

  // A record the source keeps current: neither deleted nor revised by
  // another record of the input.
  std::unordered_set<const MemoryRecord*> revised;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (const MemoryRecord* older = named.named_by(i)) revised.insert(older);
  const auto kept_current = [&](const MemoryRecord* record) {
    return !gone.contains(record) && !revised.contains(record);
  };
  // Whether the switch may retire `node_id` for `record`.
  const auto may_retire = [&](const std::string& node_id, const MemoryRecord* record) {
    const auto own = written_from.find(node_id);
    if (own == written_from.end() || !own->second.contains(record)) return false;
    const auto& standers = standing[node_id];
    return std::none_of(standers.begin(), standers.end(), kept_current);
  };
  const auto found = [&](const std::string& node_id) -> const std::string& { return found_in[node_id].first; };
  const auto found_retired = [&](const std::string& node_id) {
    return found(node_id) == "historical" || found(node_id) == "retracted";
  };
  // The nodes this run retracts (when it may).
  std::unordered_set<std::string_view> to_retract;
  for (const auto& entry : retract_after) to_retract.insert(entry.first);
  // Whether a link from `node_id` stands already, or the memory was retired
  // in another way that stays: something supersedes it (this revision, an
  // earlier run having linked it, or another memory), or it is historical,
  // or retracted while the source does not delete it (the user's doing). A
  // memory an earlier run retracted for the source's deletion still gets
  // the link, as one whole run makes it.
  const auto retired_before = [&](const std::string& node_id) {
    const auto& [state, superseded_by] = found_in[node_id];
    if (!superseded_by.empty() || state == "historical") return true;
    return state == "retracted" && !to_retract.contains(node_id);
  };
  // The nodes this run retired, and those it left alone for a link or a
  // retraction (counted at the end, while they are still current).
  std::unordered_set<std::string> retired_here;
  std::vector<std::string> links_left, retractions_left;

  // Pass 2: supersede. A link that stands already, or a predecessor retired
  // in another way, is left as it is: the link is not made again. A link
  // left for a later run (its predecessor lies beyond the cap, or a record
  // beyond it lands there too) holds back every link after it as well: made
  // out of their order, links could end otherwise (which of two revisions
  // keeps a chain's current end, which link a loop refuses, which memory a
  // successor names as the one it supersedes).
  bool links_held = false;
  for (const auto& record : kept) {
    if (!record.supersedes || record.supersedes->empty()) continue;
    const auto successor = landed.find(&record);
    if (successor == landed.end()) continue;
    const MemoryRecord* older = named.named_by(record);
    const auto predecessor = older ? landed.find(older) : landed.end();
    if (predecessor == landed.end()) {
      if (older && named.at(older) >= kept.size()) links_held = true;
      // A link to a record whose memory was forgotten here counts only there.
      if (!forgotten.contains(older)) ++report.unresolved_predecessors;
      continue;
    }
    if (predecessor->second == successor->second || retired_before(predecessor->second)) continue;
    if (!may_retire(predecessor->second, older)) {
      links_left.push_back(predecessor->second);
      continue;
    }
    if (links_held || held_for_later.contains(predecessor->second)) {
      links_held = true;
      continue;
    }
    const std::string link = "supersede " + *record.supersedes + " -> " + record.record_id;
    after_item(attempt(report, link, [&]() -> std::optional<std::string> {
      try {
        if (!writer.supersede(predecessor->second, successor->second)) return link + " refused by the engine";
      } catch (const AlreadySuperseded&) {
        ++report.links_to_superseded;
        return std::nullopt;
      }
      ++report.superseded;
      retired_here.insert(predecessor->second);
      return std::nullopt;
    }));
  }

  // Pass 3: retract what the source deleted. A node found retracted already
  // is not retracted again.
  const std::string reason =
      "the source system (" + report.source_system + ") marked this memory deleted; imported with --include-deleted";
  std::unordered_set<std::string> retracted_here;
  // A memory found superseded by one that no record of this run was written
  // from (the user's own) stays as the user left it; one an earlier run
  // retired behind the source's own revision is retracted with its chain, as
  // one whole run does.
  const auto superseded_by_users = [&](const std::string& node_id) {
    const std::string& by = found_in[node_id].second;
    return !by.empty() && !written_from.contains(by);
  };
  for (const auto& [node_id, record] : retract_after) {
    // Two deleted records of one text: the node goes once.
    if (retracted_here.contains(node_id) || found(node_id) == "retracted" || superseded_by_users(node_id)) continue;
    if (!may_retire(node_id, record)) {
      retractions_left.push_back(node_id);
      continue;
    }
    if (held_for_later.contains(node_id)) continue;
    after_item(attempt(report, "retract " + node_id, [&]() -> std::optional<std::string> {
      // A refused retraction would leave a deleted memory live: a failure.
      if (!writer.retract(node_id, reason)) return "retract " + node_id + " refused by the engine";
      ++report.retracted;
      retracted_here.insert(node_id);
      retired_here.insert(node_id);
      return std::nullopt;
    }));
  }

  // What was left alone counts where it stays current.
  const auto still_current = [&](const std::string& node_id) {
    return !found_retired(node_id) && !retired_here.contains(node_id);
  };
  report.links_left_out = std::count_if(links_left.begin(), links_left.end(), still_current);
  report.retractions_left_out = std::count_if(retractions_left.begin(), retractions_left.end(), still_current);
  return report;
}

}  // namespace orvel::interchange
