// The readers of mem0, TencentDB agent-memory and Letta stores.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interchange/fixtures.hpp"
#include "interchange/recording_writer.hpp"
#include "orvel/interchange/foreign.hpp"
#include "orvel/storage/switch_lines.hpp"
#include "orvel/interchange/switch.hpp"
#include "support/temp_dir.hpp"

namespace orvel::interchange::testing {
namespace {

using orvel::testing::TempDir;
using Null = std::monostate;

// The ids keep the reader's order, so one comparison against a literal list checks the count, the
// names and the sequence together.
std::vector<std::string> ids_of(const std::vector<MemoryRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.record_id);
  return out;
}

// Error appears only in the catch clause and cannot be deduced, so a caller has to spell it out.
// An exception of an unrelated type is not caught here; it leaves the helper and GoogleTest
// reports it as a failure of the running test.
template <typename Error>
std::string message_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const Error& exc) {
    return exc.what();
  }
  // Reached when run() returns normally. ADD_FAILURE does not stop the test, so an empty string
  // still goes back to the caller's comparison.
  ADD_FAILURE() << "no error thrown";
  return {};
}

TEST(ForeignRecord, NormaliseEventTable) {
  // Text is trimmed and lower-cased before synonyms are looked up: " Create " becomes "create" and
  // then "add". A word with no synonym, such as "ARCHIVE", passes through in lower case. Null, 0
  // and false give the empty event, while 7 becomes the text "7". The last row puts U+3000, the
  // ideographic space, before the word, so trimming has to know more than ASCII blanks.
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, ""},        {" Create ", "add"},         {"INSERT", "add"}, {"Edit", "update"},
      {"REMOVE", "delete"}, {"ARCHIVE", "archive"},      {0, ""},           {7, "7"},
      {false, ""},          {"\u3000delete\t", "delete"}};
  // The raw value is dumped as JSON into the failure message, because the loop itself would not
  // show which row failed.
  for (const auto& [raw, expected] : cases) EXPECT_EQ(_normalise_event(raw), expected) << raw.dump();
}

TEST(ForeignRecord, DefaultsAndReaderTable) {
  // Two records are built so that the write to a.metadata further down can show that the default
  // object is not shared: b must still be empty afterwards.
  MemoryRecord a("r1", "text", "mem0"), b("r2", "", "mem0");
  EXPECT_EQ(a.event, "add");
  EXPECT_FALSE(a.deleted);
  EXPECT_FALSE(a.created_at || a.updated_at || a.supersedes || a.superseded_text || a.actor);
  EXPECT_TRUE(a.metadata.is_object() && a.metadata.empty());
  a.metadata["x"] = 1;
  EXPECT_TRUE(b.metadata.empty());
  // The keys are compared as a list, so the order of the reader table is pinned as well as its
  // content. Adding or moving a reader means changing this expectation.
  std::vector<std::string> keys;
  for (const auto& entry : PARSERS) keys.emplace_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mem0", "tencentdb", "letta", "supermemory"}));
  EXPECT_EQ(find_reader("mem0")->reader, &parse_mem0_store);
  // An unknown key gives a null pointer and no exception, so a caller has to test the result
  // before using it.
  EXPECT_EQ(find_reader("zep"), nullptr);
}

// ---- mem0 -------------------------------------------------------------------------------

class Mem0Reader : public ::testing::Test {
 protected:
  // The database object is local and ends with this function, before a test hands the returned
  // path to the reader. The name is a parameter so that one test can hold several stores, or a
  // store with an awkward file name.
  fs::path make(const std::string& name = "history.db") {
    const fs::path path = dir_ / name;
    SqliteFixture db(path);
    db.exec(MEM0_SCHEMA);
    // Memory m1: add, update, delete. Memory m2 interleaved; an empty update
    // row that is skipped; two rows without memory id.
    db.insert(MEM0_INSERT, {"h1", "m1", Null{}, "likes tea", "ADD", "2024-01-01", Null{}, 0, "u1", "user"})
        .insert(MEM0_INSERT, {"h2", "m2", Null{}, "lives in Oslo", "add", "2024-01-01", Null{}, 0, Null{}, "assistant"})
        .insert(MEM0_INSERT,
                {"h3", "m1", "likes tea", "likes green tea", "UPDATE", "2024-01-02", "2024-01-02", 0, Null{}, Null{}})
        .insert(MEM0_INSERT, {"h4", "m2", Null{}, "", "update", "2024-01-03", Null{}, 0, Null{}, Null{}})
        .insert(MEM0_INSERT,
                {"h5", "m2", "lives in Oslo", "lives in Bergen", "update", "2024-01-04", Null{}, 0, Null{}, Null{}})
        .insert(MEM0_INSERT, {"h6", "m1", "likes green tea", Null{}, "DELETE", "2024-01-05", Null{}, 0, Null{}, Null{}})
        .insert(MEM0_INSERT, {"h7", Null{}, Null{}, "orphan one", "add", "2024-01-01", Null{}, 0, Null{}, Null{}})
        .insert(MEM0_INSERT, {"h8", "", Null{}, "orphan two", "add", "2024-01-02", Null{}, 0, Null{}, Null{}})
        .insert(MEM0_INSERT, {"h9", "m3", Null{}, "kept text", "update", "2024-01-01", Null{}, 1, Null{}, Null{}});
    return path;
  }
  // GoogleTest builds a new fixture object for each test, so no test sees files that another one
  // wrote.
  TempDir dir_;
};

TEST_F(Mem0Reader, ChainsSkipsAndDeletions) {
  // Nine rows go in and eight records come out. Rows are grouped by memory, so h3 and h6 follow h1
  // although h2, h4 and h5 were inserted between them. The ASSERT stops the test on a mismatch,
  // since the lines below index into the vector.
  const auto records = parse_mem0_store(make());
  // NULL memory ids first, then "", then m1, m2, m3; the empty row h4 gives nothing.
  ASSERT_EQ(ids_of(records), (std::vector<std::string>{"h7", "h8", "h1", "h3", "h6", "h2", "h5", "h9"}));
  const auto& h7 = records[0];
  const auto& h8 = records[1];
  EXPECT_FALSE(h7.supersedes);
  EXPECT_FALSE(h8.supersedes) << "rows without a memory id chain to nothing";
  EXPECT_EQ(h8.metadata["memory_id"], "");

  const auto& h1 = records[2];
  EXPECT_EQ(h1.source_system, "mem0");
  EXPECT_EQ(h1.event, "add");
  EXPECT_EQ(h1.actor, "u1");
  EXPECT_EQ(h1.created_at, "2024-01-01");
  // The row's NULL updated_at stays unset; the creation time is not copied into it.
  EXPECT_FALSE(h1.updated_at);
  EXPECT_EQ(h1.metadata.dump(), R"({"memory_id":"m1","role":"user"})");
  const auto& h3 = records[3];
  EXPECT_EQ(h3.supersedes, "h1");
  EXPECT_EQ(h3.superseded_text, "likes tea");
  EXPECT_EQ(h3.event, "update");
  // Row h3 has neither an actor id nor a role, so no actor is made up. The role key is still
  // written, as a JSON null, which matters because reading an absent key of a const JSON object is
  // not allowed.
  EXPECT_FALSE(h3.actor);
  EXPECT_TRUE(h3.metadata["role"].is_null());
  // A deletion is kept although its new_memory is NULL, unlike the empty update h4, which is
  // skipped. Its text is empty; the old text is reached through the link to h3.
  const auto& h6 = records[4];
  EXPECT_EQ(h6.supersedes, "h3");
  EXPECT_TRUE(h6.deleted);
  EXPECT_EQ(h6.text, "");
  EXPECT_EQ(h6.event, "delete");

  // Row h2 has a role but no actor id, and the role then serves as the actor. In h1, where both
  // are present, the actor id wins.
  EXPECT_EQ(records[5].actor, "assistant");
  EXPECT_EQ(records[6].supersedes, "h2") << "the skipped empty row leaves the chain as it was";
  // The is_deleted column marks the record by itself: h9 is an update with is_deleted 1, so it
  // counts as deleted while its event and its text stay as stored.
  const auto& h9 = records[7];
  EXPECT_TRUE(h9.deleted);
  EXPECT_EQ(h9.event, "update");
  EXPECT_EQ(h9.text, "kept text");
}

TEST_F(Mem0Reader, EmptyHistoryAndWalModeCopy) {
  // A history table with no rows is a valid store and gives an empty list. A store without the
  // table is an error, as MissingAndMalformedStoresFailWhole shows.
  const fs::path empty = dir_ / "empty.db";
  SqliteFixture(empty).exec(MEM0_SCHEMA);
  EXPECT_TRUE(parse_mem0_store(empty).empty());

  const fs::path wal = make("wal.db");
  {
    // The journal mode is set through a second connection object whose block ends before the read.
    // SQLite records WAL mode in the database file, so the reader meets a WAL store when it opens
    // the path.
    SqliteFixture db(wal);
    db.exec("PRAGMA journal_mode=WAL");
  }
  // Eight is the nine rows of make() less the skipped h4, so the journal mode changes nothing in
  // the result.
  EXPECT_EQ(parse_mem0_store(wal).size(), 8u);
}

TEST_F(Mem0Reader, PathCharactersNeverReachAUri) {
  // A file whose name reads like URI parameters opens as that file, read-only.
  const fs::path odd = make("store.db?mode=rwc#frag");
  // The bytes are taken before the read and compared after it, so a write to the user's store
  // would show.
  const std::string before = file_bytes(odd);
  EXPECT_EQ(parse_mem0_store(odd).size(), 8u);
  EXPECT_EQ(file_bytes(odd), before);
  // Pasted unescaped into an SQLite URI, the name would be cut at the question mark and mode=rwc
  // would ask for store.db to be created. The absence of that file shows that the whole name was
  // used as a path.
  EXPECT_FALSE(fs::exists(dir_ / "store.db"));
}

TEST_F(Mem0Reader, MissingAndMalformedStoresFailWhole) {
  EXPECT_EQ(message_of<ReaderNotFound>([&] { parse_mem0_store(dir_ / "absent.db"); }),
            "no mem0 store at " + (dir_ / "absent.db").string());
  // A directory gets the same error and the same wording as an absent file, since neither is a
  // store file that can be opened.
  EXPECT_EQ(message_of<ReaderNotFound>([&] { parse_mem0_store(dir_.path()); }),
            "no mem0 store at " + dir_.path().string());

  const fs::path no_table = dir_ / "no_table.db";
  SqliteFixture(no_table).exec("CREATE TABLE other (x)");
  // A failed read must leave the file as it was too, so the bytes are kept here and compared after
  // the error.
  const std::string before = file_bytes(no_table);
  const std::string columns =
      "('id', 'memory_id', 'old_memory', 'new_memory', 'event', 'created_at', 'updated_at', 'is_deleted', "
      "'actor_id', 'role')";
  // The message joins three parts: the path, the full list of expected columns, and SQLite's own
  // reason at the end. The last part tells a missing table from a missing column.
  EXPECT_EQ(message_of<ReaderInvalidInput>([&] { parse_mem0_store(no_table); }),
            no_table.string() + " does not carry a mem0 'history' table with the expected columns " + columns +
                ": no such table: history");
  EXPECT_EQ(file_bytes(no_table), before);

  const fs::path no_column = dir_ / "no_column.db";
  // The table has the first five expected columns and lacks the rest, so created_at is the first
  // name that SQLite cannot resolve. Only that part of the message is searched for.
  SqliteFixture(no_column).exec("CREATE TABLE history (id, memory_id, old_memory, new_memory, event)");
  EXPECT_NE(message_of<ReaderInvalidInput>([&] { parse_mem0_store(no_column); }).find("no such column: created_at"),
            std::string::npos);

  // A file that is no database at all surfaces as the SQLite layer's own error, not as the
  // reader's message about tables and columns.
  const fs::path not_sqlite = dir_.write("notes.db", "this is not a database, just some text padding it out\n");
  const std::string text_before = file_bytes(not_sqlite);
  EXPECT_THROW(parse_mem0_store(not_sqlite), storage::sqlite::SqliteError);
  EXPECT_EQ(file_bytes(not_sqlite), text_before);

  // SQLite lets a blob sit in a column meant for text. The two bytes here would read as "ab", yet
  // they are refused and not converted, and the message names the row and the column so that the
  // user can find the value.
  const fs::path blob = dir_ / "blob.db";
  SqliteFixture(blob)
      .exec(MEM0_SCHEMA)
      .insert(MEM0_INSERT,
              {"h1", "m1", Null{}, storage::sqlite::Blob{0x61, 0x62}, "add", "t", Null{}, 0, Null{}, Null{}});
  EXPECT_EQ(message_of<ReaderInvalidInput>([&] { parse_mem0_store(blob); }),
            blob.string() + ": history row h1, column new_memory: a blob where text was expected");
}

// ---- TencentDB ----------------------------------------------------------------------------

void tencentdb_store(const fs::path& path, const std::string& prefix) {
  // SQLite creates a database file but not the directories above it, so the parents are made
  // first. This lets callers pass nested instance paths directly.
  fs::create_directories(path.parent_path());
  SqliteFixture db(path);
  db.exec(TENCENTDB_SCHEMA);
  // The prefix goes into the ids, so an id tells which store a record came from. The texts are the
  // same for each store built here, which the switch test further down relies on when it counts
  // repeated texts.
  db.insert(TENCENTDB_L1_INSERT, {prefix + "-1", "first fact", "u1", Null{}, "2024-01-01", "2024-01-02", Null{}});
  db.insert(TENCENTDB_L0_INSERT, {prefix + "-msg", "user", "hello", "2024-01-01T10:00", 100});
}

TEST(TencentDbReader, RootThenInstancesByName) {
  TempDir dir;
  tencentdb_store(dir / "vectors.db", "root");
  // Instance b is written before a, so the expected order, with a first, can only come from
  // sorting by name and not from creation order.
  tencentdb_store(dir.path() / "instances" / "b" / "vectors.db", "b");
  tencentdb_store(dir.path() / "instances" / "a" / "vectors.db", "a");
  // A plain file under instances and a directory with no vectors.db are passed over without an
  // error. Neither appears in the id list below.
  dir.write("instances/plain-file", "x");
  fs::create_directories(dir.path() / "instances" / "empty");
  const auto records = parse_tencentdb_store(dir.path());
  EXPECT_EQ(ids_of(records), (std::vector<std::string>{"root-1", "root-msg", "a-1", "a-msg", "b-1", "b-msg"}));
  // A record of the root store carries a null instance, and one from a subdirectory carries that
  // directory's name. This is what separates records of different stores that share an id.
  EXPECT_TRUE(records[0].metadata["instance"].is_null());
  EXPECT_EQ(records[2].metadata["instance"], "a");
  const auto& l1 = records[0];
  // The dump is compared as text, so the order of the keys counts as well as their values. The
  // NULL version in the row appears here as 0.
  EXPECT_EQ(l1.metadata.dump(),
            R"({"layer":"L1","type":"fact","priority":1,"scene_name":"scene","session_key":"sk","session_id":"sid",)"
            R"("team_id":"team","task_id":"task","agent_id":"agent","version":0,"instance":null})");
  EXPECT_EQ(l1.actor, "u1");
  // The event follows from the version: 0 gives "add", while the row with version 1 in the next
  // test gives "update".
  EXPECT_EQ(l1.event, "add");
  const auto& l0 = records[1];
  EXPECT_EQ(l0.actor, "user");
  EXPECT_EQ(l0.created_at, "2024-01-01T10:00");
  // The number 100 stays in the metadata as a number, and created_at comes from the separate text
  // column.
  EXPECT_EQ(l0.metadata["timestamp"], 100);
  EXPECT_EQ(l0.metadata["layer"], "L0");
}

TEST(TencentDbReader, AuditDeletionsVersionsAndMetadataJson) {
  TempDir dir;
  SqliteFixture db(dir / "vectors.db");
  db.exec(TENCENTDB_SCHEMA);
  // NULL, the empty text and an empty object add no "extra" key. Valid JSON is kept even when it
  // is not an object, as with [1]. Text that does not parse is kept whole under
  // metadata_json_unparsed, so nothing the user stored is lost and the read goes on.
  const std::vector<std::pair<Value, std::string>> metadata_cases = {
      {Null{}, "none"}, {"", "none"},
      {"{}", "none"},   {R"({"k": [1, 2]})", R"({"k":[1,2]})"},
      {"[1]", "[1]"},   {"not json", R"({"metadata_json_unparsed":"not json"})"}};
  // The created dates rise with i, from 2024-01-01 to 2024-01-06, so record i below belongs to
  // case i. Only row 1 has a version, which makes it the one update among them.
  for (std::size_t i = 0; i < metadata_cases.size(); ++i)
    db.insert(TENCENTDB_L1_INSERT, {"r" + std::to_string(i), "fact", Null{}, i == 1 ? Value(1) : Value(Null{}),
                                    "2024-01-0" + std::to_string(i + 1), "", metadata_cases[i].first});
  // A memory deleted three times, one deleted and written again, an L0 and
  // an update entry that give nothing.
  db.insert(TENCENTDB_AUDIT_INSERT, {"gone", 10, 1, "L1", "delete"})
      .insert(TENCENTDB_AUDIT_INSERT, {"gone", 30, 3, "L1", "delete"})
      .insert(TENCENTDB_AUDIT_INSERT, {"gone", 20, 2, "L1", "delete"})
      .insert(TENCENTDB_AUDIT_INSERT, {"r0", 40, 1, "L1", "delete"})
      .insert(TENCENTDB_AUDIT_INSERT, {"msg", 50, 1, "L0", "delete"})
      .insert(TENCENTDB_AUDIT_INSERT, {"other", 60, 1, "L1", "update"});
  // Role, text and time are NULL or empty here. The message is still read: the text becomes the
  // empty string, and the actor and the created time stay unset.
  db.insert(TENCENTDB_L0_INSERT, {"m0", Null{}, Null{}, "", 5});
  const auto records = parse_tencentdb_store(dir.path());
  // Six facts, one record for "gone" and one message make eight. The audit entry for r0 adds
  // nothing because the store still holds an L1 row of that id.
  ASSERT_EQ(records.size(), metadata_cases.size() + 2);
  for (std::size_t i = 0; i < metadata_cases.size(); ++i) {
    const auto& meta = records[i].metadata;
    // A case without "extra" has to be tested with contains(). Indexing a const JSON object by an
    // absent key is undefined behaviour in nlohmann::json, not a null result.
    if (metadata_cases[i].second == "none")
      EXPECT_FALSE(meta.contains("extra")) << i;
    else
      EXPECT_EQ(meta["extra"].dump(), metadata_cases[i].second) << i;
    EXPECT_FALSE(records[i].updated_at) << "the empty text counts as empty";
  }
  EXPECT_EQ(records[1].event, "update");
  EXPECT_EQ(records[1].metadata["version"], 1);
  // The audit-only record stands after the facts and before the messages. The three deletions of
  // "gone" were inserted as versions 1, 3 and 2, and the single record takes version 3 with its
  // time, 30, so the newest entry wins over the last one inserted.
  const auto& ghost = records[metadata_cases.size()];
  EXPECT_EQ(ghost.record_id, "gone");
  EXPECT_TRUE(ghost.deleted);
  EXPECT_EQ(ghost.event, "delete");
  EXPECT_EQ(ghost.metadata.dump(),
            R"({"layer":"L1","version":3,"deleted_at_ms":30,"from_audit":true,"instance":null})");
  const auto& message = records.back();
  EXPECT_EQ(message.text, "");
  EXPECT_FALSE(message.created_at);
  EXPECT_FALSE(message.actor);
}

// A deletion takes the record that carries it: an instance's audit that
// deletes an id the root store holds live, and an L1 audit that deletes an
// id an L0 message carries, leave the live records to the switch, in the
// run and in the dry run's deletion set alike.
TEST(TencentDbReader, ADeletionTakesOnlyTheRecordItNames) {
  TempDir dir;
  tencentdb_store(dir / "vectors.db", "root");
  // The root store is opened again to add a live L0 message "m0" beside an L1 audit deletion of
  // the same id. No L1 row has that id, so the deletion becomes a record of its own.
  SqliteFixture(dir / "vectors.db")
      .insert(TENCENTDB_L0_INSERT, {"m0", "user", "a message of the root store", "2024-01-01T11:00", 200})
      .insert(TENCENTDB_AUDIT_INSERT, {"m0", 10, 1, "L1", "delete"});
  const fs::path instance = dir.path() / "instances" / "a" / "vectors.db";
  tencentdb_store(instance, "a");
  SqliteFixture(instance).insert(TENCENTDB_AUDIT_INSERT, {"root-1", 20, 2, "L1", "delete"});
  const auto records = parse_tencentdb_store(dir.path());
  // The entries are pointers to records, not ids, so two records with one id can be told apart.
  // The suffix makes that visible: "root-1@a" is the instance's deletion, and a "root-1@root" in
  // the list would mean that the live fact was taken.
  std::vector<std::string> gone;
  for (const MemoryRecord* record : effective_deletions(records))
    gone.push_back(record->record_id + (record->metadata["instance"].is_null() ? "@root" : "@a"));
  // Sorting removes any dependence on the order in which the deletions are returned.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"m0@root", "root-1@a"}));

  RecordingWriter writer;
  SwitchOptions options;
  options.stop_requested = [] { return false; };
  const auto report = run_switch(records, writer, options);
  // The two stores give seven records: two audit deletions, skipped here, and five live ones,
  // counted below.
  EXPECT_EQ(report.skipped_deleted, 2);
  // Both first facts, both hellos (one text each: one memory), the message "m0".
  EXPECT_EQ(report.imported + report.matched, 5);
  // Both texts belong to live records whose ids a deletion also carries, so they are the ones that
  // would vanish if deletions were applied by id alone.
  for (const char* text : {"first fact", "a message of the root store"})
    EXPECT_NE(std::find_if(writer.calls.begin(), writer.calls.end(),
                           [&](const std::string& call) { return call.starts_with("remember " + std::string(text)); }),
              writer.calls.end())
        << text;
}

TEST(TencentDbReader, DamagedDirectoriesFailWhole) {
  TempDir dir;
  EXPECT_EQ(message_of<ReaderNotFound>([&] { parse_tencentdb_store(dir / "missing"); }),
            "no TencentDB store directory at " + (dir / "missing").string());
  tencentdb_store(dir.path() / "good" / "vectors.db", "g");
  // The argument has to be the data directory. The path of the database file itself is refused as
  // not found, whereas the Letta reader accepts either form.
  EXPECT_THROW(parse_tencentdb_store(dir.path() / "good" / "vectors.db"), ReaderNotFound);
  // The directory exists but holds no store, neither at its root nor in instances/x. This is
  // invalid input and not a missing path, so the error type differs from the first case.
  fs::create_directories(dir.path() / "bare" / "instances" / "x");
  EXPECT_NE(message_of<ReaderInvalidInput>([&] {
              parse_tencentdb_store(dir.path() / "bare");
            }).find(" has no vectors.db (root or instances/*) -- not a TencentDB-Agent-Memory data directory"),
            std::string::npos);

  // A view named like a table counts as missing; one bad instance spoils the read.
  const fs::path bad = dir.path() / "good" / "instances" / "z" / "vectors.db";
  fs::create_directories(bad.parent_path());
  // Of the three names checked, l0_conversations is a real table, l1_records is a view and
  // memory_audit is absent, so two are listed. The root store of "good" is sound, yet none of its
  // records are returned.
  SqliteFixture(bad).exec(
      "CREATE TABLE l0_conversations (record_id); CREATE TABLE t (x); CREATE VIEW l1_records AS SELECT * FROM t");
  EXPECT_EQ(message_of<ReaderInvalidInput>([&] { parse_tencentdb_store(dir.path() / "good"); }),
            bad.string() +
                " lacks expected table(s) ['l1_records', 'memory_audit'] -- schema drift against "
                "RazozeVuze@4dca55c; re-verify before importing.");

  TempDir other;
  SqliteFixture db(other / "vectors.db");
  db.exec(TENCENTDB_SCHEMA);
  // The text "v2" sits where a whole number is expected. It fails the read with the row and column
  // named, and is not quietly taken as version 0.
  db.insert(TENCENTDB_L1_INSERT, {"r1", "fact", Null{}, "v2", "t", Null{}, Null{}});
  EXPECT_NE(message_of<ReaderInvalidInput>([&] {
              parse_tencentdb_store(other.path());
            }).find("l1_records row r1, column version: invalid literal for int() with base 10: 'v2'"),
            std::string::npos);
}

// ---- Letta ----------------------------------------------------------------------------------

class LettaReader : public ::testing::Test {
 protected:
  // SetUp runs before each test, so a test may add rows to the store, as NonTextPartFailsTheRead
  // does, without touching the others.
  void SetUp() override {
    SqliteFixture db(dir_ / "sqlite.db");
    db.exec(LETTA_SCHEMA);
    const char* block =
        "INSERT INTO block (id, label, value, description, is_deleted, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)";
    const char* hist =
        "INSERT INTO block_history (id, block_id, sequence_number, label, value, actor_type, "
        "actor_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    // b1: no revisions. b2: last revision holds the current text. b3: head
    // differs from the last revision and the block is deleted.
    db.insert(block, {"b1", "human", "name is Ada", "about the user", Null{}, "2024-01-01", "2024-01-01"})
        .insert(block, {"b2", "persona", "v2 text", Null{}, 0, "2024-01-02", Null{}})
        .insert(block, {"b3", "notes", "current", Null{}, 1, "2024-01-03", "2024-01-09"});
    // The second revision of b2 is inserted before the first, so the expected h2a, h2b order has
    // to come from sequence_number. The row "orphan" names a block that does not exist and must
    // give no record.
    db.insert(hist, {"h2b", "b2", 2, "persona", "v2 text", "user", "u9", "2024-01-02"})
        .insert(hist, {"h2a", "b2", 1, "persona", "v1 text", "agent", Null{}, "2024-01-01"})
        .insert(hist, {"h3a", "b3", 1, "notes", "old", Null{}, Null{}, "2024-01-03"})
        .insert(hist, {"orphan", "b404", 1, "x", "lost", Null{}, Null{}, "2024-01-03"});
    const char* msg =
        "INSERT INTO messages (id, role, text, content, model, name, agent_id, conversation_id, "
        "sequence_id, is_deleted, created_at) VALUES (?, ?, ?, ?, 'm', Null, 'ag', 'c1', ?, 0, 't')";
    // The messages are inserted out of sequence too. msg2 has no text column, so its text comes
    // from the content parts: the image and the empty part are left out and "one" and "two" are
    // joined by a newline. msg1 has both, and the text column wins. The content of msg3 is not
    // JSON and gives an empty text, not an error.
    db.insert(msg, {"msg2", "assistant", Null{},
                    R"([{"type":"text","text":"one"},{"type":"image","url":"x"},{"type":"text","text":""},)"
                    R"({"type":"text","text":"two"}])",
                    2})
        .insert(msg, {"msg1", "user", "plain", R"([{"type":"text","text":"ignored"}])", 1})
        .insert(msg, {"msg3", Null{}, Null{}, "not json", 3});
    db.insert(
        "INSERT INTO archival_passages (id, text, metadata_, tags, organization_id, archive_id, "
        "_created_by_id, is_deleted, created_at, updated_at) VALUES ('p1', 'passage', Null, "
        "'[\"a\", \"b\"]', 'org', 'arc', 'u1', 0, '', Null)",
        {});
  }
  TempDir dir_;
};

TEST_F(LettaReader, ChainsHeadsMessagesAndPassages) {
  const auto records = parse_letta_store(dir_.path());
  // The directory and the file inside it are two ways to name one store and must give equal
  // records.
  EXPECT_EQ(records, parse_letta_store(dir_ / "sqlite.db"));
  // Revisions come before the head of their block. b2 has no record of its own because h2b already
  // holds its current text; b3 has one because "current" differs from the last revision, "old".
  ASSERT_EQ(ids_of(records), (std::vector<std::string>{"b1", "h2a", "h2b", "h3a", "b3", "msg1", "msg2", "msg3", "p1"}));
  const auto& b1 = records[0];
  EXPECT_EQ(b1.event, "add");
  EXPECT_FALSE(b1.supersedes);
  EXPECT_EQ(b1.metadata.dump(),
            R"({"table":"block","block_id":"b1","label":"human","description":"about the user","is_current":true})");
  // The two revisions form a chain: the first is an add, the second an update that names the first
  // and carries its text. Only the second is current, because it matches the head.
  const auto& h2a = records[1];
  const auto& h2b = records[2];
  EXPECT_EQ(h2a.event, "add");
  EXPECT_EQ(h2a.metadata["is_current"], false);
  EXPECT_EQ(h2b.event, "update");
  EXPECT_EQ(h2b.supersedes, "h2a");
  EXPECT_EQ(h2b.superseded_text, "v1 text");
  EXPECT_EQ(h2b.actor, "u9");
  EXPECT_EQ(h2b.metadata["is_current"], true);
  const auto& h3a = records[3];
  const auto& b3 = records[4];
  // The deleted flag of block b3 reaches its old revision as well, so importing the history alone
  // cannot bring back a deleted block.
  EXPECT_TRUE(h3a.deleted && b3.deleted);
  EXPECT_EQ(h3a.metadata["is_current"], false);
  EXPECT_EQ(b3.event, "update");
  // The head continues the chain of its history: the record named after the block supersedes the
  // last revision, h3a.
  EXPECT_EQ(b3.supersedes, "h3a");
  EXPECT_EQ(b3.superseded_text, "old");
  EXPECT_EQ(b3.updated_at, "2024-01-09");

  EXPECT_EQ(records[5].text, "plain");
  EXPECT_EQ(records[5].actor, "user");
  EXPECT_EQ(records[6].text, "one\ntwo");
  EXPECT_EQ(records[7].text, "");
  EXPECT_FALSE(records[7].actor);
  EXPECT_EQ(records[6].metadata.dump(),
            R"({"table":"messages","agent_id":"ag","conversation_id":"c1","model":"m","name":null,"sequence_id":2})");
  const auto& passage = records[8];
  // The tags column holds JSON as text, and the record carries it parsed, as an array and not as a
  // string.
  EXPECT_EQ(passage.metadata["tags"].dump(), R"(["a","b"])");
  EXPECT_TRUE(passage.metadata["passage_metadata"].is_null());
  // An empty created time is kept here as an empty string, and only NULL leaves a time unset. The
  // TencentDB reader differs: there an empty time counts as unset.
  EXPECT_EQ(passage.created_at, "");
  EXPECT_FALSE(passage.updated_at);
  EXPECT_EQ(passage.actor, "u1");
}

TEST_F(LettaReader, MissingStoresAndTables) {
  TempDir empty;
  // A directory without the expected file and a path that does not exist share an error type but
  // not a message, since the user's next step differs.
  EXPECT_EQ(message_of<ReaderNotFound>([&] { parse_letta_store(empty.path()); }),
            empty.path().string() +
                " is a directory with no sqlite.db inside -- pass the letta sqlite file itself or the directory "
                "that holds it");
  EXPECT_EQ(message_of<ReaderNotFound>([&] { parse_letta_store(empty / "nope.db"); }),
            "no letta store at " + (empty / "nope.db").string());
  const fs::path partial = empty / "partial.db";
  // The view named block counts as missing and is left out of the list of tables found. That list
  // is sorted, so its order does not follow the CREATE statements.
  SqliteFixture(partial).exec(
      "CREATE TABLE messages (id); CREATE TABLE archival_passages (id); CREATE TABLE zeta (x); "
      "CREATE VIEW block AS SELECT * FROM zeta");
  EXPECT_EQ(message_of<ReaderInvalidInput>([&] { parse_letta_store(partial); }),
            partial.string() +
                " is not a letta store this parser understands: missing table(s) ['block', 'block_history']; found "
                "['archival_passages', 'messages', 'zeta']");
}

TEST_F(LettaReader, NonTextPartFailsTheRead) {
  SqliteFixture db(dir_ / "sqlite.db");
  // Unparsable content gives an empty text and a part of another type is skipped, but a part that
  // calls itself text and holds the number 5 stops the whole read.
  db.exec(
      "INSERT INTO messages (id, role, text, content, sequence_id) VALUES "
      "('bad', 'user', Null, '[{\"type\": \"text\", \"text\": 5}]', 9)");
  EXPECT_THROW(parse_letta_store(dir_.path()), base::TypeError);
}

// A row without an id of its own (NULL or the empty text) is named by its
// created time, in every reader and table: two such rows are one record
// only when made at the same time, and a row without a created time either
// is named by its text (a digest of it), which a later row of its memory
// then revises. A history row that names no block belongs to none, and an
// L1 row without an id hides no audit-only deletion of another record.
TEST(ForeignReaders, ARowWithoutAnIdIsNamedByItsCreatedTimeElseByItsText) {
  TempDir dir;
  {
    SqliteFixture db(dir / "history.db");
    db.exec(MEM0_SCHEMA);
    // The first two rows take their created times as names and the third, with neither id nor
    // time, takes the digest of its text. A named row may follow an unnamed one: h9 revises the
    // Oslo row.
    db.insert(MEM0_INSERT, {Null{}, "m1", Null{}, "likes tea", "ADD", "2024-01-01", Null{}, 0, Null{}, Null{}})
        .insert(MEM0_INSERT, {"", "m1", "likes tea", "likes green tea", "UPDATE", "2024-01-02", Null{}, 0, Null{},
                              Null{}})
        .insert(MEM0_INSERT, {Null{}, "m2", Null{}, "lives in Oslo", "ADD", Null{}, Null{}, 0, Null{}, Null{}})
        .insert(MEM0_INSERT, {"h9", "m2", "lives in Oslo", "lives in Bergen", "UPDATE", "2024-01-03", Null{}, 0,
                              Null{}, Null{}});
    const auto records = parse_mem0_store(dir / "history.db");
    const std::string oslo = storage::text_named_record_id("lives in Oslo");
    EXPECT_EQ(ids_of(records), (std::vector<std::string>{"2024-01-01", "2024-01-02", oslo, "h9"}));
    // The links use the derived names, so a link and the record it points to agree even where the
    // store has no id to offer.
    EXPECT_EQ(records[1].supersedes, "2024-01-01");
    EXPECT_EQ(records[3].supersedes, oslo);
  }
  {
    fs::create_directories(dir / "tencentdb");
    SqliteFixture db(dir / "tencentdb" / "vectors.db");
    db.exec(TENCENTDB_SCHEMA);
    // The fact without a created time is inserted third but expected first, as NULL sorts lowest
    // in SQLite. The rows with a NULL id matter for "gone": in SQL a NOT IN test against a list
    // that holds a NULL is never true, so a lookup written that way would lose the audit deletion.
    db.insert(TENCENTDB_L1_INSERT, {Null{}, "first fact", Null{}, 0, "1700", Null{}, Null{}})
        .insert(TENCENTDB_L1_INSERT, {"", "second fact", Null{}, 0, "1800", Null{}, Null{}})
        .insert(TENCENTDB_L1_INSERT, {Null{}, "third fact", Null{}, 0, Null{}, Null{}, Null{}})
        .insert(TENCENTDB_AUDIT_INSERT, {"gone", 10, 1, "L1", "delete"})
        .insert(TENCENTDB_L0_INSERT, {Null{}, "user", "hello", "2024-01-01T10:00", 1})
        .insert(TENCENTDB_L0_INSERT, {Null{}, "user", "hello again", "2024-01-01T10:01", 2});
    const auto records = parse_tencentdb_store(dir / "tencentdb");
    EXPECT_EQ(ids_of(records), (std::vector<std::string>{storage::text_named_record_id("third fact"), "1700", "1800",
                                                         "gone", "2024-01-01T10:00", "2024-01-01T10:01"}));
  }
  {
    fs::create_directories(dir / "letta");
    SqliteFixture db(dir / "letta" / "sqlite.db");
    db.exec(LETTA_SCHEMA);
    const char* block =
        "INSERT INTO block (id, label, value, description, is_deleted, created_at, updated_at) "
        "VALUES (?, 'human', ?, Null, 0, ?, ?)";
    const char* hist =
        "INSERT INTO block_history (id, block_id, sequence_number, label, value, actor_type, actor_id, created_at) "
        "VALUES (?, ?, ?, 'human', ?, 'agent', Null, ?)";
    // The first block and the history row "lost" both have NULL where the block id goes, and they
    // must not be paired. Block b2 gives three records, because its head "name is Bea" differs
    // from the last revision, "name is Beatrice".
    db.insert(block, {Null{}, "name is Ada", "2024-01-01", "2024-01-05"})
        .insert(block, {"b2", "name is Bea", "2024-01-02", "2024-01-06"})
        .insert(hist, {Null{}, "b2", 1, "name is Bee", "2024-01-03"})
        .insert(hist, {"h2", "b2", 2, "name is Beatrice", "2024-01-04"})
        .insert(hist, {"lost", Null{}, 1, "of no block", "2024-01-03"})
        .insert("INSERT INTO messages (id, role, text, sequence_id, is_deleted, created_at) VALUES (?, 'user', ?, ?, 0, ?)",
                {Null{}, "hi", 1, "2024-02-01"})
        .insert("INSERT INTO archival_passages (id, text, is_deleted, created_at) VALUES (?, ?, 0, ?)",
                {"", "a passage", "2024-03-01"});
    const auto records = parse_letta_store(dir / "letta");
    EXPECT_EQ(ids_of(records),
              (std::vector<std::string>{"2024-01-01", "2024-01-03", "h2", "b2", "2024-02-01", "2024-03-01"}));
    EXPECT_EQ(records[2].supersedes, "2024-01-03");
    // The block id in the metadata is the derived name as well, so it matches the record's own id
    // and is not null.
    EXPECT_EQ(records[0].metadata["block_id"], "2024-01-01");
  }
}

}  // namespace
}  // namespace orvel::interchange::testing
