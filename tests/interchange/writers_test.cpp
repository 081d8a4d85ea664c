// The engine writer and the wire writer.
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interchange/fixtures.hpp"
#include "orvel/interchange/foreign.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::interchange::testing {
namespace {

using orvel::testing::TempDir;

// Answers each verb with the next scripted answer.
class ScriptedVerbs : public EngineVerbs {
 public:
  // The arguments are ignored and the same answer is given until the test sets another, so one
  // answer can be tried on all three verbs in turn.
  Json remember(const std::string&, const std::string&) override { return answer; }
  Json supersede(const std::string&, const std::string&) override { return answer; }
  Json retract(const std::string&, const std::string&) override { return answer; }
  void close() override { ++closed; }
  Json answer;
  int closed = 0;
};

// Returns the message so that a test can compare the whole text. If nothing is thrown, the fixed
// text makes that comparison fail, and an exception of another type passes through to the test.
std::string write_failure(EngineWriter& writer) {
  try {
    writer.remember("text", "ctx");
  } catch (const WriteFailed& exc) {
    return exc.what();
  }
  return "no WriteFailed";
}

TEST(EngineWriterAnswers, RememberSupersedeRetractTable) {
  // The test keeps its own share of the verbs, so it can change the answer and read the close
  // count while the writer uses the same object.
  auto verbs = std::make_shared<ScriptedVerbs>();
  EngineWriter writer(verbs);
  const std::string line = "imported_from=mem0 source_id=r1 source_created_at=2024";
  // The empty node_id must not be taken for an id: the writer falls back to the id field, which
  // gives n2.
  verbs->answer = Json::parse(
      R"({"node_id": "", "id": "n2", "context": "imported_from=mem0 source_id=r1 source_created_at=2024",
          "created": true, "state": "active"})");
  Landing landing = writer.remember("t", line);
  EXPECT_EQ(landing.node_id, "n2");
  EXPECT_TRUE(landing.created);
  EXPECT_TRUE(landing.written_from_record);
  // A node kept with the same record's line of other times was written
  // from it; the answer's state comes along.
  verbs->answer = Json::parse(
      R"({"node_id": "n1", "context": "imported_from=mem0 source_id=r1 source_updated_at=2025", "created": false,
          "state": "historical"})");
  landing = writer.remember("t", line);
  EXPECT_FALSE(landing.created);
  EXPECT_TRUE(landing.written_from_record);
  EXPECT_EQ(landing.state, "historical");
  // An error field that holds an empty string does not count as an error, so the node id beside it
  // is used.
  verbs->answer = Json::parse(R"({"error": "", "node_id": "n1"})");
  EXPECT_EQ(writer.remember("t", line).node_id, "n1");
  // A node that keeps another record's line, or none, was not written from this record.
  for (const char* answer :
       {R"({"node_id": "n1"})", R"({"node_id": "n1", "context": ""})", R"({"node_id": "n1", "context": "c"})",
        R"({"node_id": "n1", "context": "imported_from=mem0 source_id=r10"})",
        R"({"node_id": "n1", "context": "imported_from=letta source_id=r1"})", R"({"node_id": "n1", "context": null})"}) {
    // The line r10 guards against comparing by prefix, as r1 is the start of it, and the letta
    // line has the right id from the wrong system. A missing, empty or null context is accepted
    // here and simply means that the node was not written from this record.
    verbs->answer = Json::parse(answer);
    landing = writer.remember("t", line);
    EXPECT_FALSE(landing.written_from_record) << answer;
    EXPECT_FALSE(landing.created) << answer;
  }
  // The last answer of the loop is still set. It has no error field, and that is enough for a
  // retraction to count as done.
  EXPECT_TRUE(writer.retract("n1", "r"));
  verbs->answer = Json::parse(R"({"classification": "fact"})");
  // Without an id there is nothing later links could point at, so the write fails, and the message
  // quotes the answer as it came.
  EXPECT_EQ(write_failure(writer), R"(remember: no node id in {"classification": "fact"})");
  verbs->answer = Json::parse(R"({"error": "content is empty", "error_type": "backend_error"})");
  EXPECT_EQ(write_failure(writer), "remember: content is empty");
  // The error that makes a remember throw is a plain false for links and retractions, which the
  // driver turns into a line saying the engine refused.
  EXPECT_FALSE(writer.supersede("a", "b"));
  EXPECT_FALSE(writer.retract("a", "r"));
  // An answer that is no JSON object must be turned away before any field is looked up in it.
  verbs->answer = Json::array({1});
  EXPECT_EQ(write_failure(writer), "remember: unexpected result [1]");
  EXPECT_FALSE(writer.supersede("a", "b"));
  EXPECT_FALSE(writer.retract("a", "r"));
  // The linked field decides here; a false persisted field beside it does not turn the link into a
  // refusal.
  verbs->answer = Json::parse(R"({"linked": true, "persisted": false})");
  EXPECT_TRUE(writer.supersede("a", "b"));
  writer.close();
  EXPECT_EQ(verbs->closed, 0) << "an engine the writer does not own stays open";
  // With ownership the writer closes the engine, and a second close does nothing more, so the
  // count goes from 0 to 1 and stays there.
  EngineWriter owning(verbs, true);
  owning.close();
  owning.close();
  EXPECT_EQ(verbs->closed, 1);
}

TEST(EngineWriterStore, RepeatedContentAndRefusedRecords) {
  // No key source: the store is made unencrypted, so that an engine opens it alone.
  orvel::testing::StoreSettingsHidden no_key;
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  TempDir dir;
  const std::string db = (dir / "store.db").string();
  auto writer = EngineWriter::open(db, "mock");
  EXPECT_TRUE(fs::exists(db)) << "open initialises the engine on its store";
  const Landing made = writer->remember("I drink green tea every morning", "imported_from=mem0 source_id=1");
  EXPECT_TRUE(made.written_from_record);
  const std::string first = made.node_id;
  // The same text again lands on that node, which keeps the first context line.
  const Landing again = writer->remember("I drink green tea every morning", "imported_from=mem0 source_id=2");
  EXPECT_EQ(again.node_id, first);
  EXPECT_FALSE(again.written_from_record);
  // Record 2 landed on the node in between but did not replace its context line, so record 1 is
  // still recognised as the one it was written from.
  EXPECT_TRUE(writer->remember("I drink green tea every morning", "imported_from=mem0 source_id=1").written_from_record);
  const std::string second = writer->remember("I moved to Bergen last spring", "ctx").node_id;
  EXPECT_TRUE(writer->supersede(first, second));
  // A node that does not exist gives false and no exception, with the real engine just as with the
  // scripted answers.
  EXPECT_FALSE(writer->supersede(first, "no-such-node"));
  EXPECT_TRUE(writer->retract(second, "gone"));
  EXPECT_FALSE(writer->retract("no-such-node", "gone"));

  // A refused record is one failure line, leaves no node, and the run goes on.
  std::vector<MemoryRecord> records = {MemoryRecord("a", "A fresh memory about sailing", "mem0"),
                                       MemoryRecord("b", "bytes \xff that are no text", "mem0"),
                                       MemoryRecord("c", "Another memory about climbing", "mem0")};
  SwitchOptions options;
  options.stop_requested = [] { return false; };
  const auto report = run_switch(records, *writer, options);
  EXPECT_EQ(report.imported, 2);
  ASSERT_EQ(report.failures.size(), 1u);
  // Finding the prefix at position 0 means that the line starts with it. The rest is the engine's
  // own message and is left open.
  EXPECT_EQ(report.failures[0].rfind("import mem0:b: remember: ", 0), 0u) << report.failures[0];
  // The writer is closed first, so that the engine opened next on the same file sees a finished
  // store.
  writer->close();

  server::OrvelEngine engine(db, "mock");
  // The four are the tea, Bergen, sailing and climbing memories. The repeated tea text added no
  // node, and the superseded and retracted ones are still counted.
  EXPECT_EQ(engine.status()["node_count"], 4) << engine.status().dump();
  engine.close();
}

TEST(EngineWriterStore, GroupedWritesLostByTheStoreAreReportedNotCounted) {
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  TempDir dir;
  const std::string db = (dir / "store.db").string();
  auto engine = std::make_shared<server::OrvelEngine>(db, "mock");
  EngineWriter writer(engine_verbs(engine, true), true);
  writer.remember("The first memory commits on its own", "ctx");
  writer.remember("The second memory waits in the group", "ctx");
  // The raw statement below needs the SQLite backend itself, reached through the engine the writer
  // is using, so that it runs on the connection with the open group.
  auto store = std::dynamic_pointer_cast<storage::SQLiteBackend>(engine->storage());
  ASSERT_TRUE(store);
  // The rollback takes the second memory with it behind the writer's back. The first one was
  // committed before and is not touched.
  store->execute_raw("ROLLBACK");  // as SQLite does by itself on a full disk
  try {
    // This write is where the loss comes to light. The message speaks of 2 writes, the second
    // memory and this third one, so neither may be taken as stored.
    writer.remember("A third memory finds the group gone", "ctx");
    FAIL() << "a lost group must fail the write";
  } catch (const WritesLost& exc) {
    EXPECT_NE(std::string(exc.what()).find("store commit failed: the last 2 write(s) of this switch are not stored"),
              std::string::npos)
        << exc.what();
  }
  // The rest of the run writes through, one commit per write.
  writer.remember("A fourth memory lands by itself", "ctx");
  writer.close();

  auto reader = storage::SQLiteBackend::open(db);
  // A fresh backend on the file sees just what was committed: the first and the fourth memory.
  EXPECT_EQ(reader->count_nodes(), 2);
  reader->close();
}

// A target that cannot be opened fails the open itself, before any record,
// and is left as it was.
TEST(EngineWriterStore, UnopenableStoreFailsTheOpen) {
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  TempDir dir;
  // An ordinary file takes the place of a folder in the first case, so no store path below it can
  // be created.
  dir.write("a-file", "not a folder");
  dir.write("notes.txt", "a text file, not a store\n");
  fs::create_directories(dir / "a-folder");
  fs::create_directories(dir / "ro");
  // Read and execute let the folder be listed and entered, but no file can be created in it.
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* name;
    fs::path db;
  };
  std::vector<Case> cases = {{"a path under a file", dir / "a-file" / "store.db"},
                             {"a folder", dir / "a-folder"},
                             {"a text file", dir / "notes.txt"}};
  // Permissions bind no superuser.
  if (::geteuid() != 0) cases.push_back({"a store in a read-only folder", dir / "ro" / "x.db"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind of exception is left open, since the cases fail for different reasons; what matters
    // is that open throws and returns no writer.
    EXPECT_ANY_THROW(EngineWriter::open(c.db.string(), "mock"));
  }
  // A failed open must not leave traces: the text file keeps its bytes, the folder gets no files,
  // and no empty store appears in the read-only folder.
  EXPECT_EQ(dir.read("notes.txt"), "a text file, not a store\n");
  EXPECT_TRUE(fs::is_empty(dir / "a-folder"));
  EXPECT_FALSE(fs::exists(dir / "ro" / "x.db"));
  // The owner gets write permission back so that the test does not leave a read-only folder
  // behind.
  fs::permissions(dir / "ro", fs::perms::owner_all);
}

// ---- wire writer ----------------------------------------------------------------------------------

class FakeClient : public MemoryClient {
 public:
  Json remember(const std::string& content, const std::string& context, const std::string& origin) override {
    // The three arguments are joined with bars, so one comparison checks the text, the context and
    // the origin together.
    calls.push_back(content + "|" + context + "|" + origin);
    return answer;
  }
  Json supersede(const std::string&, const std::string&) override {
    // The interruption is looked at before the failure flag, so a test can set it while `fail` is
    // still true and get the interruption.
    if (interrupted) throw platform::Interrupted();
    if (fail) throw std::runtime_error("wire down");
    return answer;
  }
  Json retract(const std::string&, const std::string&) override {
    if (fail) throw std::runtime_error("wire down");
    return answer;
  }
  void close() override { ++*closed; }
  Json answer = Json::object();
  bool fail = false;
  bool interrupted = false;  // the call's wait ends on the interrupt
  std::vector<std::string> calls;
  // The count is held by a shared pointer because the writer owns the client; a test with its own
  // share can read it whatever becomes of the client.
  std::shared_ptr<int> closed = std::make_shared<int>(0);
};

TEST(WireWriterAnswers, ChecksRememberAndSwallowsOnlySupersedeErrors) {
  auto owned = std::make_unique<FakeClient>();
  // The writer takes ownership below, and this plain pointer lets the test go on changing the
  // answers. It is valid only as long as the writer keeps the client.
  FakeClient* client = owned.get();
  const auto closed = client->closed;
  WireWriter writer(std::move(owned), "switch");
  const std::string line = "imported_from=mem0 source_id=r1";
  client->answer = Json::parse(R"({"node_id": "n1", "context": "imported_from=mem0 source_id=r1", "created": true})");
  EXPECT_EQ(writer.remember("t", line).node_id, "n1");
  // The origin given to the writer's constructor goes out with the remember call, after the text
  // and the context line.
  EXPECT_EQ(client->calls.back(), "t|" + line + "|switch");
  EXPECT_TRUE(writer.remember("t", line).written_from_record);
  EXPECT_TRUE(writer.remember("t", line).created);
  EXPECT_FALSE(writer.remember("t", "imported_from=mem0 source_id=r2").written_from_record);
  EXPECT_TRUE(writer.retract("n1", "r"));
  // One error answer has two effects: a remember throws, as the record has no node, while a link
  // or a retraction is answered with false.
  client->answer = Json::parse(R"({"error": "Node not found: x", "error_type": "not_found"})");
  EXPECT_THROW(writer.remember("t", "c"), WriteFailed);
  EXPECT_FALSE(writer.retract("x", "r"));
  EXPECT_FALSE(writer.supersede("a", "b"));
  client->answer = Json::object();
  EXPECT_THROW(writer.remember("t", "c"), WriteFailed);
  // A node without any context line, and a client that reads no status:
  // an engine older than this program.
  client->answer = Json::parse(R"({"node_id": "n1"})");
  // The missing context field is taken as the sign of an engine that is too old, unlike with the
  // engine writer above, which accepts the same answer. It is also a different exception from the
  // one for a single failed write.
  EXPECT_THROW(writer.remember("t", "c"), OutdatedTarget);
  EXPECT_THROW(writer.check_engine(), OutdatedTarget);
  client->fail = true;
  // A broken connection during a link comes back as false, but during a retraction the exception
  // passes through to the caller.
  EXPECT_FALSE(writer.supersede("a", "b"));
  EXPECT_THROW(writer.retract("a", "r"), std::runtime_error);
  // An interruption of the whole program is no refused link.
  client->interrupted = true;
  EXPECT_THROW(writer.supersede("a", "b"), platform::Interrupted);
  writer.close();
  // Closing twice must reach the client once, as the count below shows.
  writer.close();
  EXPECT_EQ(*closed, 1);
}

}  // namespace
}  // namespace orvel::interchange::testing
