// The switch driver with a recording writer.
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interchange/recording_writer.hpp"
#include "interchange/fixtures.hpp"
#include "orvel/interchange/switch.hpp"
#include "orvel/server/engine.hpp"

namespace orvel::interchange::testing {
namespace {

// The stop callback answers no, so a run made with these options goes to its end unless a test
// puts in its own callback. A test that leaves the cap alone runs under the driver's default
// maximum.
SwitchOptions opts(bool include_deleted = false, std::int64_t cap = DEFAULT_MAX_RECORDS) {
  SwitchOptions o;
  o.include_deleted = include_deleted;
  o.max_records = cap;
  o.stop_requested = [] { return false; };
  return o;
}

// Three revisions of one memory, where R2 names R1 as its predecessor and R3 names R2. Just the
// two ends can be marked deleted, so a deletion found on R2 must have come through the chain.
std::vector<MemoryRecord> chain(bool r1_deleted, bool r3_deleted) {
  return {rec("R1", "one", "", r1_deleted), rec("R2", "two", "R1"), rec("R3", "three", "R2", r3_deleted)};
}

// The positions in `records` of the records `gone` holds.
std::set<std::size_t> positions(const std::vector<MemoryRecord>& records, const DeletionSet& gone) {
  // The set holds pointers to records, and the subtraction turns each into an index. This is
  // defined only if `gone` was computed from this very vector and the vector has not been
  // reallocated or copied since.
  std::set<std::size_t> out;
  for (const MemoryRecord* record : gone) out.insert(static_cast<std::size_t>(record - records.data()));
  return out;
}

// The recording writer notes a remember as its text, a bar and its context line. Tests append the
// record id and any further items to this prefix.
const std::string kContext = " | imported_from=mem0 source_id=";
// The reason the driver passes with a retraction, again with the bar that the recording writer
// puts before it. It is compared word for word, so a change of the driver's wording must be made
// here too.
const std::string kReason = " | the source system (mem0) marked this memory deleted; imported with --include-deleted";

TEST(SwitchDriver, DeletionSpreadsBackAlongTheChain) {
  using At = std::set<std::size_t>;
  // Both chains are named variables because the deletion set points into the vector it was
  // computed from. A temporary passed to both calls would give two unrelated vectors.
  const auto last_deleted = chain(false, true), first_deleted = chain(true, false);
  // A deleted R3 takes its earlier revisions along: R3 leads to R2 and R2 to R1, which gives
  // positions 0, 1 and 2. The reverse does not hold, as the next check shows: a deleted R1 leaves
  // R2 and R3 standing.
  EXPECT_EQ(positions(last_deleted, effective_deletions(last_deleted)), (At{0, 1, 2}));
  EXPECT_EQ(positions(first_deleted, effective_deletions(first_deleted)), (At{0}));
  auto records = chain(false, false);
  // The event alone marks R3 as deleted here, its flag staying false. R4 has the flag but names a
  // predecessor that is not in the input, so the walk back from it ends at once and adds position
  // 3 alone.
  records[2].event = "delete";
  records.push_back(rec("R4", "x", "missing"));
  records.back().deleted = true;
  EXPECT_EQ(positions(records, effective_deletions(records)), (At{0, 1, 2, 3}));

  // Without the option to include deletions the whole chain is withheld, R1 and R2 as well,
  // although the source marked just R3. Nothing reaches the writer, so no links or retractions are
  // tried either.
  RecordingWriter left_out;
  auto report = run_switch(chain(false, true), left_out, opts());
  EXPECT_TRUE(left_out.calls.empty());
  EXPECT_EQ(report.skipped_deleted, 3);

  RecordingWriter brought_in;
  report = run_switch(chain(false, true), brought_in, opts(true));
  // The order of the calls is part of the contract: all records are written first, then the links,
  // then the retractions, so a link has both its nodes when it is made. R1 and R2 carry
  // source_deleted=yes through the chain, and each names the revision that follows it; R3 has none
  // to name.
  EXPECT_EQ(brought_in.calls,
            (std::vector<std::string>{"remember one" + kContext + "R1 source_actor= source_deleted=yes source_earlier_than=R2",
                                      "remember two" + kContext + "R2 source_actor= source_deleted=yes source_earlier_than=R3",
                                      "remember three" + kContext + "R3 source_actor= source_deleted=yes",
                                      "supersede node-one node-two",
                                      "supersede node-two node-three", "retract node-one" + kReason,
                                      "retract node-two" + kReason, "retract node-three" + kReason}));
  EXPECT_EQ(report.retracted, 3);
  EXPECT_EQ(report.superseded, 2);
  EXPECT_TRUE(report.ok());

  // R1 is left out as deleted, so the link from R2 back to it has no node to point at and counts
  // as unresolved. The link between R2 and R3 is still made.
  RecordingWriter first_gone;
  report = run_switch(chain(true, false), first_gone, opts());
  EXPECT_EQ(report.skipped_deleted, 1);
  EXPECT_EQ(report.imported, 2);
  EXPECT_EQ(report.superseded, 1);
  EXPECT_EQ(report.unresolved_predecessors, 1);
}

// The cap bounds how many records a run handles, and the report must say when it did so. The table
// covers a cap equal to the input, one below it, zero and negative values.
TEST(SwitchDriver, CapTable) {
  struct Case {
    std::size_t records;
    std::int64_t cap;
    bool binding;
    std::int64_t handled;
  };
  // A cap that equals the input does not bind: 5 records under a cap of 5 are all handled, while 6
  // give 5 and a binding cap. A negative cap takes that many off the count, so 5 records under -2
  // leave 3. Over an empty input -2 handles none and still reports itself as binding, where 5 does
  // not.
  for (const Case c : {Case{5, 5, false, 5}, Case{6, 5, true, 5}, Case{3, 0, true, 0}, Case{5, -2, true, 3},
                       Case{0, -2, true, 0}, Case{0, 5, false, 0}}) {
    std::vector<MemoryRecord> records;
    for (std::size_t i = 0; i < c.records; ++i)
      records.push_back(rec("r" + std::to_string(i), "t" + std::to_string(i)));
    RecordingWriter writer;
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    auto options = opts(false, c.cap);
    // Progress is expected once per handled record, and the total it tells is the capped count,
    // not the size of the input: for 6 records under a cap of 5 the pairs run from (1, 5) to (5,
    // 5).
    options.progress = [&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); };
    const auto report = run_switch(records, writer, options);
    EXPECT_EQ(report.cap_binding, c.binding) << c.records << " " << c.cap;
    EXPECT_EQ(report.imported, c.handled);
    EXPECT_EQ(report.records_read, static_cast<std::int64_t>(c.records));
    // The loop below walks what was seen, so without this size check a run that never told its
    // progress would pass.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.handled));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::make_pair<std::int64_t>(i + 1, c.handled));
    const auto lines = report.lines();
    // The comparison is itself compared with the expected flag, so the row fails both when a bound
    // run lacks the closing note and when an unbound run ends with it.
    EXPECT_EQ(lines.back() ==
                  "note       : the record cap bound this run, so it is INCOMPLETE. Raise --max-records and run again.",
              c.binding);
  }
}

// Four records, each taking a different way through the skip rules, with deletions included. The
// counters have to divide the input among them without a record lost or counted twice.
TEST(SwitchDriver, SkipsCountersAndPlaceholder) {
  MemoryRecord absent = rec("a", "summary", "", true);
  // This record is marked deleted and its content absent. It is expected under the absent content,
  // so that check comes before the one that would let a deletion in.
  absent.metadata["content_absent"] = true;
  // Blank text on a record the source itself marked deleted is no reason to leave it out: the
  // deletion is brought in with a placeholder text. The blank record e below has no such mark and
  // is skipped as empty.
  MemoryRecord gone_empty = rec("g", "   ", "", true);
  std::vector<MemoryRecord> records = {absent, rec("e", " \t "), gone_empty, rec("w", "  padded  ")};
  RecordingWriter writer;
  auto report = run_switch(records, writer, opts(true));
  EXPECT_EQ(report.skipped_content_absent, 1);
  EXPECT_EQ(report.skipped_empty, 1);
  EXPECT_EQ(report.imported, 2);
  // The first call is for g, since the two records before it were skipped. The placeholder names
  // the source and the id, and source_text=none in the context tells that the text is not the
  // source's own.
  EXPECT_EQ(writer.calls[0],
            "remember [deleted in mem0] the source recorded that memory g was deleted and did not keep its text" +
                kContext + "g source_actor= source_deleted=yes source_text=none");
  // The text is trimmed before it is written. The context line ends at the id, because this record
  // has no times, no actor and no deletion to tell.
  EXPECT_EQ(writer.calls[1], "remember padded" + kContext + "w");
  // One record had absent content, one was empty and two were imported, with no deletion left out
  // and no failure: 1 + 0 + 1 + 2 + 0 = 4, the size of the input.
  EXPECT_EQ(report.skipped_content_absent + report.skipped_deleted + report.skipped_empty + report.imported +
                static_cast<std::int64_t>(report.failures.size()),
            4);
  // The superseded line appears even with a count of zero, while the count of deletions left out,
  // zero here, has no line at all.
  EXPECT_EQ(report.lines(),
            (std::vector<std::string>{"read       : 4 records from mem0", "imported   : 2 memories",
                                      "superseded : 0 revisions carried across",
                                      "retracted  : 1 memories the source marked deleted",
                                      "not imported: 1 the source listed without their text (a summary is not the "
                                      "memory).",
                                      "not imported: 1 empty records."}));
  // Only through the chain: empty, not imported as a deletion.
  const MemoryRecord empty = rec("x", ""), other = rec("x", "t");
  // Both records have the id x, and the set holds their addresses. A third record with that id is
  // therefore not in the set, which the check on the temporary below relies on.
  const DeletionSet gone{&empty, &other};
  // The record is in the deletion set but carries no deletion mark of its own, so it gets no
  // placeholder and its missing text decides, even with deletions included.
  EXPECT_EQ(_should_skip(empty, true, &gone), "empty");
  EXPECT_EQ(_should_skip(other, false, &gone), "deleted");
  EXPECT_EQ(_should_skip(rec("x", "t"), false, &gone), std::nullopt) << "another record of that id";
  EXPECT_EQ(_should_skip(absent, false), "content_absent");
  EXPECT_EQ(_should_skip(rec("y", "t"), false), std::nullopt);
}

TEST(SwitchDriver, FailuresAndLinks) {
  // The order and the repeated id are deliberate: R2 stands before its predecessor, R1 occurs
  // twice with different texts, R3 is refused by the writer, and R4 follows a record that will
  // have no node.
  std::vector<MemoryRecord> records = {rec("R2", "two", "R1"), rec("R1", "one"), rec("R3", "bad", "R2"),
                                       rec("R4", "four", "R3"), rec("R1", "one again")};
  RecordingWriter writer;
  writer.fail_content = {"bad"};
  writer.supersede_answer = false;
  auto report = run_switch(records, writer, opts());
  // An import failure names the system and the record, a refused link the two record ids. R3 has
  // no node, so its own link to R2 adds no second failure.
  EXPECT_EQ(report.failures,
            (std::vector<std::string>{"import mem0:R3: boom", "supersede R1 -> R2 refused by the engine"}));
  // This is the link from R4 to R3: the predecessor is in the input but was not written, and that
  // counts as unresolved, not as a failed link.
  EXPECT_EQ(report.unresolved_predecessors, 1);
  // R2 stands before both R1s: it names the first of them, as a deletion
  // walking back from it would.
  EXPECT_NE(std::find(writer.calls.begin(), writer.calls.end(), "supersede node-one node-two"), writer.calls.end());
  EXPECT_FALSE(report.ok());

  // An exception from the writer during the link pass becomes a failure line with its message, and
  // the run still returns a report.
  RecordingWriter throwing;
  throwing.supersede_throws = true;
  report = run_switch({rec("a", "x"), rec("b", "y", "a")}, throwing, opts());
  EXPECT_EQ(report.failures, (std::vector<std::string>{"supersede a -> b: link broke"}));

  // Both records hold the text x and land on one node. A node cannot supersede itself, so the
  // driver makes no link and reports no failure; the two remember calls are all the writer sees.
  RecordingWriter same;
  same.same_node = {"x", "y"};
  std::vector<MemoryRecord> pair = {rec("a", "x"), rec("b", "x", "a")};
  report = run_switch(pair, same, opts());
  EXPECT_EQ(report.superseded, 0);
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(same.calls.size(), 2u);

  // A retraction can fail by a false answer or by an exception. Either way it is not counted and
  // leaves one failure line, which names the node and not the record.
  for (const bool throws : {false, true}) {
    RecordingWriter retracting;
    retracting.retract_answer = false;
    retracting.retract_throws = throws;
    report = run_switch({rec("d", "x", "", true)}, retracting, opts(true));
    EXPECT_EQ(report.retracted, 0);
    EXPECT_EQ(report.failures, (std::vector<std::string>{throws ? "retract node-x: no retract"
                                                                : "retract node-x refused by the engine"}));
  }
}

TEST(SwitchDriver, EmptyInputContextLineAndStop) {
  RecordingWriter writer;
  const auto report = run_switch({}, writer, opts());
  EXPECT_TRUE(writer.calls.empty());
  EXPECT_TRUE(report.ok());
  // No record names a source system, so the report falls back to "the source". The lines for
  // retractions and for records not imported are absent, as nothing was counted there.
  EXPECT_EQ(report.lines(),
            (std::vector<std::string>{"read       : 0 records from the source", "imported   : 0 memories",
                                      "superseded : 0 revisions carried across"}));
  MemoryRecord r("id9", "t", "letta");
  EXPECT_EQ(_context_line(r), "imported_from=letta source_id=id9");
  // An empty updated_at is treated like a missing one and leaves no item in the line. The items
  // present keep their fixed order, the creation time before the actor.
  r.created_at = "2024";
  r.updated_at = "";
  r.actor = "ann";
  EXPECT_EQ(_context_line(r), "imported_from=letta source_id=id9 source_created_at=2024 source_actor=ann");

  // A TencentDB record names its layer and instance; a deletion that kept no
  // text says so. Where neither times nor an actor come before those items,
  // an empty actor does, and an older daemon still reads the record's part.
  struct Row {
    const char* name;
    MemoryRecord record;
    std::string line;
  };
  const auto tencentdb = [](std::string id, std::string text, Json layer, Json instance) {
    MemoryRecord out(std::move(id), std::move(text), "tencentdb");
    out.metadata["layer"] = std::move(layer);
    out.metadata["instance"] = std::move(instance);
    return out;
  };
  // This record has both times and an actor, so its layer and instance simply follow them with no
  // empty actor item put in between.
  MemoryRecord l1 = tencentdb("r1", "t", "L1", "a");
  l1.created_at = "1700";
  l1.updated_at = "1800";
  l1.actor = "u1";
  // With no times and no actor, an empty source_actor item has to separate the id from the layer.
  // The missing text of a deletion adds source_text=none at the end.
  MemoryRecord audit = tencentdb("r1", "", "L1", "a");
  audit.event = "delete";
  audit.deleted = true;
  // A null instance stands for the root store and is left out of the line. The creation time
  // already separates the id from the layer, so no empty actor is written.
  MemoryRecord root_l0 = tencentdb("r1", "hi", "L0", nullptr);
  root_l0.created_at = "1900";
  MemoryRecord mem0_delete = rec("h9", "", "h8", true);
  mem0_delete.created_at = "2024";
  // The layer key is read for TencentDB records alone; the same key in the metadata of a letta
  // record must not show up in its line.
  MemoryRecord letta("b1", "t", "letta");
  letta.metadata["layer"] = "L1";
  const std::vector<Row> rows = {
      {"an L1 record of an instance", l1,
       "imported_from=tencentdb source_id=r1 source_created_at=1700 source_updated_at=1800 source_actor=u1 "
       "source_layer=L1 source_instance=a"},
      {"an audit-only deletion", audit,
       "imported_from=tencentdb source_id=r1 source_actor= source_layer=L1 source_instance=a source_text=none"},
      {"an L0 message of the root store", root_l0,
       "imported_from=tencentdb source_id=r1 source_created_at=1900 source_layer=L0"},
      {"a deletion row that kept no text", mem0_delete,
       "imported_from=mem0 source_id=h9 source_created_at=2024 source_text=none"},
      {"another system's layer key", letta, "imported_from=letta source_id=b1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(_context_line(row.record), row.line);
    // Reading the line back must give exactly the system and the id, whatever items follow them.
    // Otherwise a record would not be recognised once its times or its layer changed.
    EXPECT_EQ(server::switch_record_of(row.line),
              "imported_from=" + row.record.source_system + " source_id=" + row.record.record_id);
  }
  // What the run knows of a record from the whole input follows an actor
  // item, an empty one where the record has none: a version that does not
  // know those items reads them as the actor, and reads the record, its
  // stamp, layer and instance as without them.
  MemoryRecord stamped = rec("h1", "x");
  stamped.created_at = "2024";
  struct FactsRow {
    const char* name;
    MemoryRecord record;
    RecordFacts facts;
    std::string line;
  };
  // The first row has a creation time and still gets an empty actor item, unlike the rows above:
  // facts about deletion and order follow an actor item in every case. They also come before the
  // layer, instance and text items.
  const std::vector<FactsRow> facts_rows = {
      {"deleted, a stamp and no actor", stamped, {true, std::nullopt},
       "imported_from=mem0 source_id=h1 source_created_at=2024 source_actor= source_deleted=yes"},
      {"an earlier version, with an actor", l1, {false, std::string("r2")},
       "imported_from=tencentdb source_id=r1 source_created_at=1700 source_updated_at=1800 source_actor=u1 "
       "source_earlier_than=r2 source_layer=L1 source_instance=a"},
      {"both, a deletion that kept no text", audit, {true, std::string("r2")},
       "imported_from=tencentdb source_id=r1 source_actor= source_deleted=yes source_earlier_than=r2 source_layer=L1 "
       "source_instance=a source_text=none"},
  };
  for (const auto& row : facts_rows) {
    SCOPED_TRACE(row.name);
    const std::string line = _context_line(row.record, row.facts);
    EXPECT_EQ(line, row.line);
    const auto read = server::read_switch_line(line);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->deleted, row.facts.deleted);
    EXPECT_EQ(read->earlier_than, row.facts.earlier_than);
    // The identity must not depend on the facts. A record that is found deleted, or gains a later
    // revision, is still the same record as in a run that did not know this.
    EXPECT_EQ(read->identity(), server::read_switch_line(_context_line(row.record))->identity());
  }

  RecordingWriter stopped;
  auto options = opts();
  int progress_calls = 0;
  options.progress = [&](std::int64_t, std::int64_t) { ++progress_calls; };
  // The stop is asked for between records: after a and b the progress count is 2, the next
  // question is answered with yes, and the run ends before c is sent to the writer.
  options.stop_requested = [&] { return progress_calls >= 2; };
  EXPECT_THROW(run_switch({rec("a", "x"), rec("b", "y"), rec("c", "z")}, stopped, options), StopRequested);
  EXPECT_EQ(progress_calls, 2);
  EXPECT_EQ(stopped.calls.size(), 2u);
}

// An interruption of the program that comes through a writer's call ends
// the run in any pass, with no call after it and no failure: the first pass
// still tells the progress of the record at hand.
TEST(SwitchDriver, AnInterruptThroughTheWriterEndsTheRunInEveryPass) {
  // Calls: remember a, b, c (c deleted); supersede a -> b; retract c.
  const std::vector<MemoryRecord> records = {rec("a", "x"), rec("b", "y", "a"), rec("c", "z", "", true)};
  // Five calls are expected in all, so 2 falls in the first pass, 4 is the single link and 5 the
  // single retraction.
  for (const std::size_t at : {2u, 4u, 5u}) {
    SCOPED_TRACE(at);
    RecordingWriter writer;
    writer.interrupted_at = at;
    auto options = opts(true);
    std::int64_t progressed = 0;
    options.progress = [&](std::int64_t done, std::int64_t) { progressed = done; };
    EXPECT_THROW(run_switch(records, writer, options), StopRequested);
    // The interrupted call is itself recorded, so a count equal to `at` shows that nothing
    // followed it, neither a further record nor a later pass.
    EXPECT_EQ(writer.calls.size(), at);
    // Interrupted at b, the run still tells 2 as done before it ends. In the two later passes the
    // last value stays at 3, since the first pass had told all its records.
    EXPECT_EQ(progressed, at == 2 ? 2 : 3);
  }
}

// A node is retired only for the record it was written from, and never while
// a record the source keeps current also landed on it; what an earlier run
// (or the user) retired already stays as it is. The report counts what this
// run added, the records answered with a node already there, and what it
// left alone that stays current.
TEST(SwitchDriver, OnlyANodeWrittenFromTheRetiredRecordIsRetired) {
  // Each row gives the input, what the store holds before the run, and the links and retractions
  // expected in order. An empty context line in `held_before` stands for a memory that no switch
  // wrote.
  struct Case {
    const char* name;
    std::vector<MemoryRecord> records;
    std::map<std::string, std::string> held_before;  // node id -> the context line it keeps
    std::map<std::string, std::string> states;       // node id -> its state before the run
    std::vector<std::string> retirements;
    std::int64_t imported, matched, links_left_out, retractions_left_out;
  };
  const std::string r1 = "imported_from=mem0 source_id=R1", r2 = "imported_from=mem0 source_id=R2";
  // In the first row m9 and m1a share node-noon: two records imported, one matched. The link from
  // m1a to m1b would retire a text that m9 keeps current, so it is left out. Compare also the rows
  // with a retracted node-one: if R2 is deleted, R1 counts as deleted too, so the state fits an
  // earlier run and the link is made; if R2 is live, the retraction is the user's and stays.
  const std::vector<Case> cases = {
      {"a current record first", {rec("m9", "noon"), rec("m1a", "noon"), rec("m1b", "one", "m1a")}, {}, {}, {}, 2, 1, 1, 0},
      {"a current record after", {rec("m1a", "noon"), rec("m1b", "one", "m1a"), rec("m9", "noon")}, {}, {}, {}, 2, 1, 1, 0},
      {"the user's own memory", {rec("v1", "noon"), rec("v2", "one", "v1")}, {{"node-noon", ""}}, {}, {}, 1, 1, 1, 0},
      {"a deletion a live record shares", {rec("d", "x", "", true), rec("l", "x")}, {}, {}, {}, 1, 1, 0, 1},
      {"two deletions of one text",
       {rec("d1", "x", "", true), rec("d2", "x", "", true)},
       {},
       {},
       {"retract node-x" + kReason},
       1,
       1,
       0,
       0},
      {"a node an earlier run wrote",
       {rec("R1", "one"), rec("R2", "two", "R1")},
       {{"node-one", r1}},
       {},
       {"supersede node-one node-two"},
       1,
       1,
       0,
       0},
      {"a link an earlier run made",
       {rec("R1", "one"), rec("R2", "two", "R1")},
       {{"node-one", r1}, {"node-two", r2}},
       {{"node-one", "historical"}},
       {},
       0,
       2,
       0,
       0},
      {"the same times changed",
       {rec("R1", "one", "", true)},
       {{"node-one", r1 + " source_updated_at=2023"}},
       {},
       {"retract node-one" + kReason},
       0,
       1,
       0,
       0},
      {"a retraction an earlier run made", {rec("R1", "one", "", true)}, {{"node-one", r1}}, {{"node-one", "retracted"}}, {}, 0, 1, 0, 0},
      {"retracted for a deletion, its revision not reached yet",
       {rec("R1", "one"), rec("R2", "two", "R1", true)},
       {{"node-one", r1}},
       {{"node-one", "retracted"}},
       {"supersede node-one node-two", "retract node-two" + kReason},
       1,
       1,
       0,
       0},
      {"linked, the retraction not reached yet",
       {rec("R1", "one"), rec("R2", "two", "R1", true)},
       {{"node-one", r1}},
       {{"node-one", "historical"}},
       {"retract node-one" + kReason, "retract node-two" + kReason},
       1,
       1,
       0,
       0},
      {"retired by the user since", {rec("R1", "one"), rec("R2", "two", "R1")}, {{"node-one", r1}}, {{"node-one", "retracted"}}, {}, 1, 1, 0, 0},
      {"left alone for one record, retired for another",
       {rec("R1", "noon"), rec("R2", "one", "R1"), rec("R5", "noon"), rec("R6", "six", "R5")},
       {},
       {},
       {"supersede node-noon node-one"},
       3,
       1,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter writer;
    writer.kept_context = c.held_before;
    writer.states = c.states;
    // Deletions are included so that the rows with deleted records reach the retraction pass;
    // without this they would be skipped and show no retirement.
    const auto report = run_switch(c.records, writer, opts(true));
    std::vector<std::string> retirements;
    // What is not a remember call is a link or a retraction. Keeping the calls in order lets the
    // rows check that links come before retractions.
    for (const auto& call : writer.calls)
      if (!call.starts_with("remember ")) retirements.push_back(call);
    EXPECT_EQ(retirements, c.retirements);
    EXPECT_EQ(report.imported, c.imported);
    EXPECT_EQ(report.matched, c.matched);
    EXPECT_EQ(report.links_left_out, c.links_left_out);
    EXPECT_EQ(report.retractions_left_out, c.retractions_left_out);
    // Leaving a node alone is a normal outcome: it is counted in the report but does not make the
    // run fail.
    EXPECT_TRUE(report.ok());
  }
}

// A record whose memory was forgotten here is counted on a line of its own
// and brings nothing in; the links to and from it are left out, counted
// only there (not as chains that start mid-way).
TEST(SwitchDriver, ARecordWhoseMemoryWasForgottenHereBringsNothingIn) {
  const std::vector<MemoryRecord> records = {rec("R1", "one"), rec("R2", "two", "R1"), rec("R3", "three", "R2"),
                                             rec("D", "gone", "", true), rec("N", "new")};
  RecordingWriter writer;
  // R2 is the middle of the chain, so both the link to it and the link from it lose an end. D is a
  // deletion whose memory is gone, so there is no node left to retract.
  writer.forgotten = {"imported_from=mem0 source_id=R2", "imported_from=mem0 source_id=D"};
  const auto report = run_switch(records, writer, opts(true));
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.forgotten_here, 2);
  EXPECT_EQ(report.imported, 3);
  EXPECT_EQ(report.superseded, 0);
  EXPECT_EQ(report.retracted, 0);
  EXPECT_EQ(report.unresolved_predecessors, 0);
  for (const auto& call : writer.calls) EXPECT_TRUE(call.starts_with("remember ")) << call;
  const auto lines = report.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "left alone : 2 records whose memory was forgotten here; not brought in again"),
            lines.end());
  // Matched and forgotten records have counters of their own and belong in the sum: 3 imported and
  // 2 forgotten make up the 5 records read.
  EXPECT_EQ(report.skipped_content_absent + report.skipped_deleted + report.skipped_empty + report.imported +
                report.matched + report.forgotten_here,
            5);
}

// A stop carries the failures recorded before it.
TEST(SwitchDriver, AStopCarriesTheFailuresBeforeIt) {
  RecordingWriter writer;
  writer.fail_content = {"bad"};
  auto options = opts();
  int items = 0;
  // The callback counts how often it is asked. The first question, before record a, is answered
  // with no and a then fails; the second, before b, with yes, so the run stops with that one
  // failure behind it.
  options.stop_requested = [&] { return ++items >= 2; };
  try {
    run_switch({rec("a", "bad"), rec("b", "y"), rec("c", "z")}, writer, options);
    FAIL() << "the stop ends the run";
  } catch (const StopRequested& stop) {
    // A stopped run returns no report, so the exception is the one way for its caller to learn
    // which records had failed by then.
    EXPECT_EQ(stop.failures, std::vector<std::string>{"import mem0:a: boom"});
  }
}

}  // namespace
}  // namespace orvel::interchange::testing
