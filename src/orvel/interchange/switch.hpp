#pragma once
// The switch driver: writes the records a reader made of another memory
// system's store through a MemoryWriter in three passes -- remember every
// record it imports, carry the source's revision links across as
// supersessions, then retract what the source deleted (only when deleted
// memories were asked for). One failed record, link or retraction becomes a
// line of the report's failures and the run goes on; a stop of the program
// ends the run in any pass, and is never an item's failure.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/interchange/foreign.hpp"
#include "orvel/platform/console.hpp"

namespace orvel::interchange {

inline constexpr std::int64_t DEFAULT_MAX_RECORDS = 10000;

// Where a remembered text landed: the node that now holds it (two records
// may land on one); whether this remember made it; whether that node was
// written from this very record -- by this remember, or by an earlier run of
// the same source -- as the context line the node keeps shows (a node that
// held the text before, the user's own memory or one written from another
// record, was not); and the node's state and the node that supersedes it
// (empty for none) as the remember found them.
struct Landing {
  std::string node_id;
  bool created = false;
  bool written_from_record = false;
  std::string state = "active";
  std::string superseded_by;
  // The memory of this record was forgotten here: no memory holds the text
  // and none was made (node_id is empty).
  bool forgotten = false;
  // The target did not store the memory: it would take a line of the
  // export longer, or a parse larger, than an import or a restore reads.
  // The limit it would pass (server::is_unexportable_refusal); node_id is empty.
  std::optional<std::string> too_large;
  // A deletion that kept no text of its own, answered with every memory an
  // earlier run wrote from its record (each written from it), and no memory
  // made beside them (node_id is empty).
  std::vector<Landing> record_memories;
};

// Writes that a writer had answered as done are lost (a grouped commit
// failed). The item it comes through fails with it, and a stop that comes
// with it does not hide it: the loss is never the stop's doing.
// It carries what the lost writes had done, as the run counted it (the
// failing item's own write apart: that item fails).
struct LostWrites {
  std::int64_t memories = 0;     // memories made (counted as imported)
  std::int64_t links = 0;        // revisions linked (counted as superseded)
  std::int64_t retractions = 0;  // memories retracted
};
class WritesLost : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
  WritesLost(const std::string& what, LostWrites lost) : base::RuntimeError(what), lost_(lost) {}
  const LostWrites& lost() const noexcept { return lost_; }

 private:
  LostWrites lost_;
};

// The writer's target is older than this program and cannot take a switch
// (a running daemon whose remember does not keep and answer a record's
// context line). The run ends at once, in any pass, without a report; what
// was written before stays.
class OutdatedTarget : public base::Error {
 public:
  using base::Error::Error;
};

// A writer's supersede when the target refuses the link because another
// memory it holds already supersedes the older one: the run leaves the link
// out.
class AlreadySuperseded : public base::Error {
 public:
  using base::Error::Error;
};

// The target of an import. Each call may throw.
class MemoryWriter {
 public:
  virtual ~MemoryWriter() = default;
  // Where `content`, sent with its record's context line, now lives.
  virtual Landing remember(const std::string& content, const std::string& context) = 0;
  // True when `successor_id` now supersedes `predecessor_id`; false when
  // refused, AlreadySuperseded when another memory supersedes it already.
  virtual bool supersede(const std::string& predecessor_id, const std::string& successor_id) = 0;
  // True when the node is retracted.
  virtual bool retract(const std::string& node_id, const std::string& reason) = 0;
  // Releases what the writer holds; the driver never calls it.
  virtual void close() {}
};

// The outcome of one run.
struct SwitchReport {
  std::string source_system;
  std::int64_t records_read = 0;
  // Memories this run added.
  std::int64_t imported = 0;
  // Records answered with a memory the store held already: the user's, or
  // one an earlier run wrote from that record (for a deletion that kept no
  // text, every memory an earlier run wrote from it).
  std::int64_t matched = 0;
  std::int64_t superseded = 0;
  std::int64_t retracted = 0;
  // Links and retractions left out, counted where the memory is still
  // current when the run ends: they would retire a node not written from
  // the record being retired, or one a record the source keeps current also
  // landed on.
  std::int64_t links_left_out = 0;
  // Links the target refused: another memory already supersedes the older
  // node (two revisions of one record).
  std::int64_t links_to_superseded = 0;
  std::int64_t retractions_left_out = 0;
  // Records whose memory was forgotten here: not brought in again, and the
  // links to and from them left out.
  std::int64_t forgotten_here = 0;
  std::int64_t skipped_deleted = 0;
  std::int64_t skipped_content_absent = 0;
  std::int64_t skipped_empty = 0;
  // Records whose memory the target did not store for the export's caps,
  // each named with the limit it would pass.
  std::vector<std::string> skipped_too_large;
  std::int64_t unresolved_predecessors = 0;
  bool cap_binding = false;
  std::vector<std::string> failures;

  bool ok() const { return failures.empty(); }
  // Takes out of the counts what a failed commit lost, so that they say
  // what is stored.
  void take_out(const LostWrites& lost);
  // The summary lines (failures are not among them).
  std::vector<std::string> lines() const;
};

// The program was asked to stop (Ctrl+C, SIGTERM, SIGHUP) during a pass: the
// run ends without a report, and what was written before stays written. It
// carries the failures recorded before the stop, for the caller to show.
class StopRequested : public platform::Interrupted {
 public:
  explicit StopRequested(std::vector<std::string> failures = {})
      : platform::Interrupted("stop requested"), failures(std::move(failures)) {}
  std::vector<std::string> failures;
};

// Records of one input, by address.
using DeletionSet = std::unordered_set<const MemoryRecord*>;

// The records of `records` that count as deleted: those marked deleted or
// with the delete event, and every earlier revision their supersedes links
// reach inside the input (each link names the nearest record before it with
// that id, else the first). A record that only shares an id with one of
// them is not among them.
DeletionSet effective_deletions(const std::vector<MemoryRecord>& records);

// Why a record is left out ("content_absent", "deleted" or "empty"), or
// nothing when it is imported. `gone` holds records of the same input.
std::optional<std::string> _should_skip(const MemoryRecord& record, bool include_deleted,
                                        const DeletionSet* gone = nullptr);

// What the run knows of a record from the whole input: the source deletes
// it (it is among the deletions, effective_deletions), and the record it
// gives it as an earlier version of (a Letta block's history row: its block;
// else the first record whose supersedes names it).
struct RecordFacts {
  bool deleted = false;
  std::optional<std::string> earlier_than;
};

// "imported_from=<source> source_id=<id>" and the record's non-empty
// source_created_at, source_updated_at and source_actor items; the facts'
// source_deleted and source_earlier_than items; for a TencentDB record its
// layer and instance; for a deletion that kept no text of its own,
// source_text=none (server::SwitchLine).
std::string _context_line(const MemoryRecord& record, const RecordFacts& facts = {});

struct SwitchOptions {
  bool include_deleted = false;
  std::int64_t max_records = DEFAULT_MAX_RECORDS;
  // Told (done, total) after each record of the first pass.
  std::function<void(std::int64_t, std::int64_t)> progress;
  // Asked after each item of every pass (after `progress` in the first);
  // true ends the run with StopRequested, as does an Interrupted that a
  // writer's call raises. Default: the process's interrupt flag.
  std::function<bool()> stop_requested;
};

// What the first pass of a run over `records` with `options` sends its
// writer for each record it remembers, in the order it sends them: the
// record, its text and its context line. (The pass sends them all, as it
// reaches them; the later passes send none.)
struct RememberedRecord {
  const MemoryRecord* record = nullptr;
  std::string text;
  std::string context;
};
std::vector<RememberedRecord> _remembered_records(const std::vector<MemoryRecord>& records,
                                                  const SwitchOptions& options = {});

// The report's words for a record whose memory the target did not store for
// the export's caps (`limit`: what the refusal says after its prefix).
std::string _too_large_line(const MemoryRecord& record, const std::string& limit);

// The three passes over `records` (the reader's whole output, never cut to
// the cap by the caller). A run the cap binds retires no memory that a
// record beyond the cap lands on, and makes no revision link after one it
// leaves for that reason: the run that reaches those records does, so runs
// again up to one that reaches every record end as one whole run. Errors of
// `progress`, of the stop check and of taking in the records, and an
// OutdatedTarget the writer raises, end the run without a report.
SwitchReport run_switch(const std::vector<MemoryRecord>& records, MemoryWriter& writer,
                        const SwitchOptions& options = {});

}  // namespace orvel::interchange
