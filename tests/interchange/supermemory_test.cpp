// The supermemory export reader.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interchange/fixtures.hpp"
#include "interchange/recording_writer.hpp"
#include "orvel/interchange/foreign.hpp"
#include "orvel/storage/switch_lines.hpp"
#include "support/temp_dir.hpp"

namespace orvel::interchange::testing {
namespace {

using orvel::testing::TempDir;

class SupermemoryReader : public ::testing::Test {
 protected:
  // Each call writes x.json again, so a test may read several exports in turn and compare the
  // returned records.
  std::vector<MemoryRecord> read(const std::string& text) {
    return parse_supermemory_export(dir_.write("x.json", text));
  }
  // Any std::exception is accepted and its message returned, so this helper does not check the
  // type; tests that care about the type use EXPECT_THROW. It also checks that a failed read left
  // the export unchanged, and an export that reads without an error fails the test.
  std::string failure(const std::string& text) {
    const fs::path path = dir_.write("bad.json", text);
    try {
      parse_supermemory_export(path);
    } catch (const std::exception& exc) {
      EXPECT_EQ(file_bytes(path), text);
      return exc.what();
    }
    ADD_FAILURE() << "no error for " << text;
    return {};
  }
  TempDir dir_;
};

// The history is out of order on purpose, and mixes in the head itself, a version numbered above
// the head and an item that is not an object.
const char* const kEntry =
    R"({"id": "head", "memory": "now", "version": 3, "isLatest": true, "containerTags": ["t"],
        "history": [{"id": "b", "memory": "then", "version": 2, "parentMemoryId": "a", "isForgotten": true},
                    {"id": "a", "memory": "first", "version": 1, "createdAt": 1700},
                    {"id": "head", "memory": "now", "version": 3},
                    {"id": "later", "memory": "odd", "version": 5},
                    "not an object"]})";

TEST_F(SupermemoryReader, V4EntryWithHistory) {
  const auto records = read(kEntry);
  // Of the five history items, three become records: the head's own item and the bare string drop
  // out. With the head that makes four, ordered by version with the head last: a (1), b (2), later
  // (5), head (3).
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].record_id, "a");
  EXPECT_EQ(records[0].event, "add");
  EXPECT_FALSE(records[0].supersedes);
  // The export gives this time as the number 1700, and the record holds it as text.
  EXPECT_EQ(records[0].created_at, "1700");
  // A field that the item lacks is written as null, not left out. The from_history key marks a
  // record that came from the history; the head's metadata below has no such key.
  EXPECT_EQ(records[0].metadata.dump(),
            R"({"shape":"v4_memory","version":1,"is_latest":null,"root_memory_id":null,"from_history":true})");
  EXPECT_EQ(records[1].record_id, "b");
  EXPECT_EQ(records[1].event, "update");
  // This link comes from parentMemoryId in the item. The forgotten mark on b belongs to b alone
  // here, since the entry itself is live.
  EXPECT_EQ(records[1].supersedes, "a");
  EXPECT_TRUE(records[1].deleted);
  EXPECT_EQ(records[2].record_id, "later");
  const auto& head = records[3];
  EXPECT_EQ(head.record_id, "head");
  EXPECT_EQ(head.event, "update");
  EXPECT_EQ(head.supersedes, "b") << "the newest version below the head, not the one above it";
  // A key that the reader has no place for, here containerTags, is kept under "extra" and not
  // dropped.
  EXPECT_EQ(head.metadata.dump(),
            R"({"shape":"v4_memory","version":3,"is_latest":true,"is_static":null,"is_inference":null,)"
            R"("source_count":null,"document_ids":null,"extra":{"containerTags":["t"]}})");
}

// A version has the same stamps as head and as history: where the entry
// lists its head in the history, the head takes that item's stamps (none
// when the item has none), never the entry's; an entry that does not list
// its head gives it the entry's.
TEST_F(SupermemoryReader, AVersionKeepsItsStampsAsHeadAndAsHistory) {
  // The optional times hold what the record must carry; nullopt means that the time has to be
  // unset, not empty.
  struct Case {
    const char* name;
    const char* head_item;  // the head's item in the history, or ""
    std::optional<std::string> created, updated;
  };
  const Case cases[] = {
      {"listed with its stamps", R"({"id": "m-v2", "version": 2, "createdAt": "t2", "updatedAt": "t2u"})", "t2",
       "t2u"},
      {"listed without stamps", R"({"id": "m-v2", "version": 2})", std::nullopt, std::nullopt},
      {"not listed", "", "entry-c", "entry-u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comma is added together with the item, so the unlisted case still forms valid JSON.
    const std::string listed = *c.head_item ? std::string(", ") + c.head_item : std::string();
    const auto as_head = read(R"({"id": "m-v2", "memory": "Lives on Baker Street", "version": 2,
        "createdAt": "entry-c", "updatedAt": "entry-u",
        "history": [{"id": "m-v1", "memory": "Lives on Abbey Road", "version": 1, "createdAt": "t1"})" +
                              listed + "]}");
    // Two records in each case: a head that is also listed in its history does not become a record
    // twice.
    ASSERT_EQ(as_head.size(), 2u);
    EXPECT_EQ(as_head[1].record_id, "m-v2");
    EXPECT_EQ(as_head[1].created_at, c.created);
    EXPECT_EQ(as_head[1].updated_at, c.updated);
    // In the unlisted case there is no item to place in a later export, so the second half has
    // nothing to compare.
    if (!*c.head_item) continue;
    // The same version is now an older one under a new head, m-v3. It must come out with the
    // stamps it had as head, so that two exports taken at different times describe it alike.
    const auto as_history = read(R"({"id": "m-v3", "memory": "Lives on Carnaby Street", "version": 3,
        "createdAt": "later-c", "updatedAt": "later-u",
        "history": [{"id": "m-v1", "memory": "Lives on Abbey Road", "version": 1, "createdAt": "t1"}, )" +
                                 std::string(c.head_item) + "]}");
    ASSERT_EQ(as_history.size(), 3u);
    EXPECT_EQ(as_history[1].record_id, "m-v2");
    EXPECT_EQ(as_history[1].created_at, c.created);
    EXPECT_EQ(as_history[1].updated_at, c.updated);
  }
}

TEST_F(SupermemoryReader, V4Predecessors) {
  // No version: version 1; links only to versions below 1 (an empty one is 0).
  auto records =
      read(R"({"id": "h", "memory": "", "history": [{"memory": "x"}, {"id": "z", "memory": "y", "version": 1}]})");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].record_id, storage::text_named_record_id("x")) << "neither an id nor a created time: its text";
  EXPECT_EQ(records[2].text, "");
  // The event follows the version number: a head at version 1 is an add even though it supersedes
  // something.
  EXPECT_EQ(records[2].event, "add");
  EXPECT_EQ(records[2].supersedes, records[0].record_id);
  // Two versions with one number: the later in the export is the predecessor.
  records = read(R"({"id": 0, "memory": "m", "version": 2,
                     "history": [{"id": 11, "version": 1}, {"id": 12, "version": 1}]})");
  EXPECT_EQ(records.back().supersedes, "12");
  EXPECT_EQ(records.back().record_id, storage::text_named_record_id("m"));
  // Forgotten without history.
  records = read(R"({"id": "f", "memory": "gone", "version": 2, "isForgotten": 1})");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].deleted);
  EXPECT_EQ(records[0].event, "update");
}

// A record without an id of its own (absent, null or empty) is named by its
// created time, in an entry, a version of its history or a document: two of
// them are one record only when made at the same time, and a head is linked
// to its version so named. Without a created time either, its text names it.
TEST_F(SupermemoryReader, ARecordWithoutAnIdIsNamedByItsCreatedTime) {
  const auto records = read(R"([{"memory": "The cat is called Miso", "createdAt": "2024-01-01T10:00:00Z",
                                  "updatedAt": "2024-03-01T10:00:00Z"},
                                 {"id": null, "memory": "The dog is called Rex", "createdAt": "2024-01-02T10:00:00Z"},
                                 {"id": "", "memory": "Likes tea", "createdAt": 1700},
                                 {"memory": "Nothing names this one"},
                                 {"memory": "Lives on Carnaby Street", "version": 2, "createdAt": "2024-02-01",
                                  "history": [{"memory": "Lives on Abbey Road", "version": 1, "createdAt": "2024-01-05"},
                                              {"memory": "Lives on Carnaby Street", "version": 2,
                                               "createdAt": "2024-02-01", "updatedAt": "2024-02-03"}]},
                                 {"content": "A document", "createdAt": "2024-04-01"},
                                 {"id": 7, "content": "A document with an id", "createdAt": "2024-04-01"}])");
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.record_id);
  // Seven entries give eight records, because the one with a history gives two. The numeric time
  // becomes "1700". The last two documents share a created time, and the one with an id keeps it,
  // so they stay two records.
  EXPECT_EQ(names, (std::vector<std::string>{"2024-01-01T10:00:00Z", "2024-01-02T10:00:00Z", "1700",
                                             storage::text_named_record_id("Nothing names this one"), "2024-01-05",
                                             "2024-02-01", "2024-04-01", "7"}));
  // The head's own item of its history is not a version of its own; its
  // stamps are the head's, and the head supersedes the version before it.
  EXPECT_EQ(records[5].updated_at, "2024-02-03");
  EXPECT_EQ(records[5].supersedes, "2024-01-05");
}

// Every version a forgotten entry lists is deleted with it, chained through
// parentMemoryId or not; the versions of a live entry keep their own marks.
TEST_F(SupermemoryReader, AForgottenEntryDeletesEveryVersionItLists) {
  // The two lists run in parallel: deleted[i] is the expected mark of the record with ids[i].
  struct Case {
    std::string name;
    std::string entry;
    std::vector<std::string> ids;
    std::vector<bool> deleted;
  };
  // The third case has a version numbered above its head: f5 is never the head's predecessor, but
  // it is still deleted because the forgotten entry lists it. The last case is the counterpart:
  // under a live head only l2, which has its own mark, is deleted.
  const std::vector<Case> cases = {
      {"forgotten, versions without parents",
       R"({"id": "f3", "memory": "the plan (v3).", "version": 3, "isForgotten": true,
           "history": [{"id": "f1", "memory": "the plan (v1).", "version": 1},
                       {"id": "f2", "memory": "the plan (v2).", "version": 2}]})",
       {"f1", "f2", "f3"},
       {true, true, true}},
      {"forgotten, versions chained by parents",
       R"({"id": "f3", "memory": "the plan (v3).", "version": 3, "isForgotten": true,
           "history": [{"id": "f1", "memory": "the plan (v1).", "version": 1},
                       {"id": "f2", "memory": "the plan (v2).", "version": 2, "parentMemoryId": "f1"}]})",
       {"f1", "f2", "f3"},
       {true, true, true}},
      {"forgotten, a version numbered above the head",
       R"({"id": "f3", "memory": "the plan (v3).", "version": 3, "isForgotten": 1,
           "history": [{"id": "f5", "memory": "the plan (v5).", "version": 5}]})",
       {"f5", "f3"},
       {true, true}},
      {"live, versions without parents",
       R"({"id": "l3", "memory": "the plan (v3).", "version": 3,
           "history": [{"id": "l1", "memory": "the plan (v1).", "version": 1},
                       {"id": "l2", "memory": "the plan (v2).", "version": 2, "isForgotten": true}]})",
       {"l1", "l2", "l3"},
       {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = read(c.entry);
    ASSERT_EQ(records.size(), c.ids.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].record_id, c.ids[i]);
      EXPECT_EQ(records[i].deleted, c.deleted[i]) << c.ids[i];
      // Deletion is carried by the deleted flag. The event still tells how the version came about,
      // so code that looks for "delete" events would miss these records.
      EXPECT_NE(records[i].event, "delete");
    }
  }
}

// The switch leaves the whole forgotten entry behind, and brings every
// version of it in retracted with --include-deleted.
TEST_F(SupermemoryReader, TheSwitchHonoursAForgottenEntryWhole) {
  const auto records = read(R"({"id": "f3", "memory": "the plan (v3).", "version": 3, "isForgotten": true,
                                "history": [{"id": "f1", "memory": "the plan (v1).", "version": 1},
                                            {"id": "f2", "memory": "the plan (v2).", "version": 2}]})");
  SwitchOptions options;
  // The run is never asked to stop, so the counts below cover all three records.
  options.stop_requested = [] { return false; };
  RecordingWriter left_out;
  auto report = run_switch(records, left_out, options);
  // Not one call reaches the writer, so the skipped records leave no trace in the target.
  EXPECT_TRUE(left_out.calls.empty());
  EXPECT_EQ(report.imported, 0);
  EXPECT_EQ(report.skipped_deleted, 3);

  options.include_deleted = true;
  // A second writer keeps the calls of the two runs apart, while the records are the same in both.
  RecordingWriter brought_in;
  report = run_switch(records, brought_in, options);
  EXPECT_EQ(report.imported, 3);
  EXPECT_EQ(report.retracted, 3);
  // Only the head has a predecessor: f3 links to f2, the newest version below it. The item f2 has
  // no parentMemoryId, so f2 and f1 stay unlinked and the count is 1, not 2.
  EXPECT_EQ(report.superseded, 1);
  // Each version has to be retracted by a call of its own, with the reason naming the source
  // system. The recording writer's node names are built from the text, so they can be written out
  // here.
  for (const char* text : {"the plan (v1).", "the plan (v2).", "the plan (v3)."})
    EXPECT_NE(std::find(brought_in.calls.begin(), brought_in.calls.end(),
                        "retract node-" + std::string(text) +
                            " | the source system (supermemory) marked this memory deleted; imported with "
                            "--include-deleted"),
              brought_in.calls.end())
        << text;
}

// A forgotten entry that lists a version whose id a live entry carries takes
// its own version with it, not the live entry, wherever the two stand.
TEST_F(SupermemoryReader, AForgottenEntryLeavesALiveEntryOfAVersionsId) {
  // The live entry and the old version share the id "B" but not their text, which is why the
  // checks below go by text.
  const std::string live = R"({"id": "B", "memory": "The boat is called Wren.", "version": 1})";
  const std::string forgotten =
      R"({"id": "F", "memory": "The car is red.", "version": 2, "isForgotten": true,
          "history": [{"id": "B", "memory": "The car is blue.", "version": 1}]})";
  // Both orders are run because a lookup by id that keeps the first or the last match would pass
  // in one of them.
  for (const bool live_first : {true, false}) {
    SCOPED_TRACE(live_first ? "the live entry first" : "the forgotten entry first");
    const auto records = read(live_first ? "[" + live + ", " + forgotten + "]" : "[" + forgotten + ", " + live + "]");
    ASSERT_EQ(records.size(), 3u);
    std::vector<std::string> gone;
    // The deleted pair is the forgotten head and its own old version. "The boat is called Wren."
    // in this list would mean that the id alone had decided.
    for (const MemoryRecord* record : effective_deletions(records)) gone.push_back(record->text);
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"The car is blue.", "The car is red."}));
    SwitchOptions options;
    options.stop_requested = [] { return false; };
    RecordingWriter writer;
    const auto report = run_switch(records, writer, options);
    EXPECT_EQ(report.imported, 1);
    EXPECT_EQ(report.skipped_deleted, 2);
    // A position of 0 from rfind with start 0 means that the call begins with this text; the rest
    // of the recorded line is left open.
    EXPECT_EQ(writer.calls.front().rfind("remember The boat is called Wren. | ", 0), 0u) << writer.calls.front();
  }
}

// An entry's head links to the history version it names, not to a live
// entry that carries the same id, wherever the two stand.
TEST_F(SupermemoryReader, ARevisionRetiresTheVersionItNamesNotALiveEntryOfItsId) {
  // The head F is at version 2 and its predecessor is the listed version "B". The live entry has
  // that id too, so a link resolved by id alone could retire an unrelated memory.
  const std::string entry =
      R"({"id": "F", "memory": "The plan is to paint the fence blue", "version": 2,
          "history": [{"id": "B", "memory": "The first plan was to paint the fence green", "version": 1}]})";
  const std::string live = R"({"id": "B", "memory": "The spare key for the garden shed is under the red brick"})";
  // The order of the two entries must not decide which "B" is meant, so the same checks run for
  // both.
  for (const bool live_first : {false, true}) {
    SCOPED_TRACE(live_first ? "the live entry first" : "the entry first");
    const auto records = read(live_first ? "[" + live + ", " + entry + "]" : "[" + entry + ", " + live + "]");
    ASSERT_EQ(records.size(), 3u);
    SwitchOptions options;
    options.stop_requested = [] { return false; };
    RecordingWriter writer;
    const auto report = run_switch(records, writer, options);
    EXPECT_TRUE(report.ok());
    // Three records and one link: the count would not show which record was retired, so the next
    // two checks look at both candidates by their node names.
    EXPECT_EQ(report.superseded, 1);
    EXPECT_EQ(writer.states["node-The spare key for the garden shed is under the red brick"], "");
    EXPECT_EQ(writer.superseded_by["node-The first plan was to paint the fence green"],
              "node-The plan is to paint the fence blue");
  }
}

TEST_F(SupermemoryReader, V3Documents) {
  // The first two documents show what counts as absent content: a missing key and a null alike. A
  // null "memory" does not turn the second into a memory entry, since that takes a string; it ends
  // up under "extra".
  const auto records = read(
      R"([{"id": 7, "summary": "s", "title": "t"},
          {"id": "d2", "content": null, "memory": null, "title": "x"},
          {"id": "d3", "content": "", "createdAt": "a", "updatedAt": "a", "metadata": {}},
          {"id": "d4", "content": "body", "createdAt": "a", "updatedAt": "b", "userId": "u", "raw": "r",
           "ogImage": "i", "metadata": {"k": 1}, "custom": 5}])");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].record_id, "7");
  EXPECT_EQ(records[0].metadata["content_absent"], true);
  EXPECT_EQ(records[1].metadata["content_absent"], true);
  EXPECT_EQ(records[1].metadata["extra"].dump(), R"({"memory":null})");
  // An empty string is content, so the third document is not marked as lacking it. Its empty
  // metadata object leaves no source_metadata key.
  EXPECT_FALSE(records[2].metadata.contains("content_absent"));
  EXPECT_FALSE(records[2].metadata.contains("source_metadata"));
  // The event of a document comes from its two times: equal ones give an add, and d4, with "a" and
  // "b", gives an update.
  EXPECT_EQ(records[2].event, "add");
  const auto& d4 = records[3];
  EXPECT_EQ(d4.event, "update");
  EXPECT_EQ(d4.actor, "u");
  EXPECT_EQ(d4.text, "body");
  // The keys raw and ogImage are dropped, and userId shows up as the actor. The unknown key custom
  // is kept under "extra", and the document's own metadata goes under source_metadata so that it
  // cannot clash with the reader's keys.
  EXPECT_EQ(d4.metadata.dump(),
            R"({"shape":"v3_document","type":null,"status":null,"title":null,"summary":null,"url":null,)"
            R"("source":null,"custom_id":null,"container_tags":null,"connection_id":null,)"
            R"("source_metadata":{"k":1},"extra":{"custom":5}})");
}

TEST_F(SupermemoryReader, JsonVersusJsonLinesAndWrappers) {
  // With both wrapper keys present, memoryEntries is read and memories is ignored, so one record
  // comes out and not two.
  const std::string one =
      R"({"memoryEntries": [{"id": "e", "memory": "m"}], "memories": [{"id": "x", "memory": "y"}]})";
  const auto single = read(one);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].record_id, "e");
  // A trailing newline must not turn a single document into a different reading.
  EXPECT_EQ(read(one + "\n"), single);
  // The two lines together are not one JSON document, so they are read line by line, each with its
  // own shape. A null memoryEntries falls back to memories, and lines that are empty or hold only
  // blanks and a carriage return are skipped.
  const auto lines = read(
      "{\"memories\": [{\"id\": \"1\", \"memory\": \"a\"}], \"memoryEntries\": null}\n\n"
      "  \r\n{\"id\": \"2\", \"content\": \"b\"}\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].record_id, "2");
  // An empty list is a valid export with no records, whereas a file with no JSON in it is an
  // error, as the next test shows.
  EXPECT_TRUE(read("[]").empty());
  EXPECT_TRUE(read(R"({"memoryEntries": []})").empty());
}

TEST_F(SupermemoryReader, DamagedExportsFailWhole) {
  // The same name that failure() writes to, so the expected messages can be built from this path.
  const fs::path path = dir_.path() / "bad.json";
  EXPECT_EQ(failure(""), path.string() + " holds no JSON at all");
  EXPECT_EQ(failure("\n  \n"), path.string() + " holds no JSON at all");
  const std::string broken = failure("{\"id\": \"1\", \"memory\": \"a\"}\n\n{\"id\": 2, \"memory\": \n");
  EXPECT_EQ(broken.rfind(path.string() + ": line 3 is neither part of a JSON document nor a JSONL record: ", 0), 0u)
      << broken;
  EXPECT_EQ(failure("42"), "unexpected JSON node of type int in a supermemory export");
  EXPECT_EQ(failure(R"({"memories": ["text"]})"), "unexpected JSON node of type str in a supermemory export");
  // An object under memoryEntries is not a list of entries, so it is not unwrapped and the outer
  // object is judged as a record. Its keys are listed in sorted order, not in the order of the
  // file.
  EXPECT_EQ(failure(R"({"memoryEntries": {"a": 1}, "z": 1, "b": 2})"),
            "unrecognised supermemory record shape (keys: ['b', 'memoryEntries', 'z']) -- neither a v4 memory entry "
            "(a 'memory' string) nor a v3 document ('content'/'summary'/'title'/'status')");
  // Nesting 5000 levels deep has to end in an ordinary error that names the line, not in a crash
  // from exhausted stack.
  EXPECT_NE(failure(std::string(5000, '[') + std::string(5000, ']')).find("line 1 is neither"), std::string::npos);
  // A version given as text is refused, not converted. Versions are compared as numbers to find
  // the head's predecessor, so a mixed type cannot be ordered.
  EXPECT_NE(failure(R"({"memory": "m", "version": "2"})").find("not supported"), std::string::npos);
  EXPECT_NE(failure(R"({"memory": "m", "history": 3})").find("not iterable"), std::string::npos);
  // The byte 0xFF never occurs in valid UTF-8. It raises a decoding error and is not replaced by a
  // substitute character in the memory's text.
  EXPECT_THROW(read("{\"memory\": \"\xff\"}"), base::UnicodeError);
  // The 38 characters compared end just before the list of keys, so this check holds however an
  // empty list is written.
  EXPECT_EQ(failure("{}").substr(0, 38), "unrecognised supermemory record shape ");
  EXPECT_THROW(parse_supermemory_export(dir_.path() / "absent.json"), ReaderNotFound);
  // The reader takes a file, so an existing directory is reported as not found, just like a
  // missing path.
  EXPECT_THROW(parse_supermemory_export(dir_.path()), ReaderNotFound);
}

}  // namespace
}  // namespace orvel::interchange::testing
