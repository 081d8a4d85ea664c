// `orvel switch`: reading failures, the dry run, progress, the summary,
// exit statuses, closing the writer, and --wire against a running daemon.
#include <algorithm>
#include <csignal>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_fixture.hpp"
#include "cli/fake_daemon.hpp"
#include "interchange/fixtures.hpp"
#include "interchange/recording_writer.hpp"
#include "orvel/cli/cli_switch.hpp"
#include "orvel/cli/rpc_client.hpp"
#include "orvel/cli/service.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/store_lock.hpp"
#include "orvel/storage/store_setup.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::cli::testing {
namespace {

using interchange::testing::RecordingWriter;

// Runs `orvel switch` in process and checks its exit status, both output streams and the calls or
// stored memories that result. The fixture's run() puts a recording writer behind the command, so
// its tests steer a run by setting the fail, interrupt and error fields first and reading the
// recorded calls afterwards. Further down, stop signals and lost commits are staged by wrapping
// the engine's verbs or its client around a real mock engine, whose store is then reopened and
// counted. The wire tests talk to a fake daemon or a started one. The interrupt flag outlives a
// run, so tests that raise it clear it again.
class SwitchCommand : public ::testing::Test {
 protected:
  // Builds fresh handlers for each call and puts the command name in front of `args`, so tests
  // pass options only. The fields are read when the command opens its writer, which means a test
  // must set them before it calls run().
  Captured run(std::vector<std::string> args) {
    CommandHandlers handlers;
    SwitchSettings settings;
    settings.open_writer = [this](const Options& options,
                                  const std::shared_ptr<storage::StoreLock>&) -> std::unique_ptr<interchange::MemoryWriter> {
      // Counted before the throw below, so a failed open counts too and a value of 0 proves that
      // the command never tried to open a writer.
      ++opened_;
      if (open_error_) throw std::runtime_error(*open_error_);
      // A new recorder for each opened writer: calls never add up over two runs. The fixture keeps
      // a share of it because the command owns the Probe and destroys it, while the tests read the
      // calls after the run.
      writer_ = std::make_shared<RecordingWriter>();
      writer_->fail_content = fail_;
      writer_->interrupted_at = interrupted_at_;
      last_options_ = options;
      return std::make_unique<Probe>(writer_, closed_, close_error_);
    };
    add_switch_handlers(handlers, settings);
    args.insert(args.begin(), "switch");
    return run_cli(args, handlers);
  }
  // Forwards to a recording writer and notes that close was called.
  class Probe : public interchange::MemoryWriter {
   public:
    // Keeps references to the fixture's counter and close error, not copies. That holds because
    // the fixture outlives each run, and it lets the close count be read once the Probe itself is
    // gone.
    Probe(std::shared_ptr<RecordingWriter> inner, int& closed, const std::optional<std::string>& close_error)
        : inner_(std::move(inner)), closed_(closed), close_error_(close_error) {}
    interchange::Landing remember(const std::string& c, const std::string& x) override {
      return inner_->remember(c, x);
    }
    bool supersede(const std::string& a, const std::string& b) override { return inner_->supersede(a, b); }
    bool retract(const std::string& n, const std::string& r) override { return inner_->retract(n, r); }
    void close() override {
      // Counts first and throws second, so a close that fails is still seen as one close;
      // AFailedCloseIsAFailureOfTheRun expects both the error and a count of 1.
      ++closed_;
      if (close_error_) throw std::runtime_error(*close_error_);
    }

   private:
    std::shared_ptr<RecordingWriter> inner_;
    int& closed_;
    const std::optional<std::string>& close_error_;
  };

  // Whether a key source is configured decides how a new store is made.
  SecretFreeEnv secrets_;
  orvel::testing::TempDir dir_;
  int opened_ = 0;
  int closed_ = 0;
  // When set, open_writer throws this text in place of returning a writer; a test resets it to let
  // later runs open again.
  std::optional<std::string> open_error_;
  std::optional<std::string> close_error_;
  // Contents, not record ids, whose remember is to fail: "memory number 0" is the text of the
  // record that the error lines name supermemory:e0.
  std::set<std::string> fail_;
  // The call at which the recording writer is interrupted. It stays 0 in the runs that no stop is
  // meant to cut short this way.
  std::size_t interrupted_at_ = 0;
  std::shared_ptr<RecordingWriter> writer_;
  Options last_options_;
};

// The source is read before the target is opened: an absent file and a database of the wrong shape
// both end with status 1, and the count of opens is still 0. An unknown source name is a usage
// error instead, with status 2.
TEST_F(SwitchCommand, ReadFailuresOpenNoWriter) {
  const std::string missing = (dir_ / "nope.db").string();
  auto out = run({"--from", "mem0", "--path", missing, "--db", (dir_ / "t.db").string()});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.err, "[error] no mem0 store at " + missing + "\n");
  const fs::path other = dir_ / "other.db";
  // The fixture is a temporary, destroyed at the end of this statement, so the database is
  // finished with before the command reads it.
  interchange::testing::SqliteFixture(other).exec("CREATE TABLE x (y)");
  out = run({"--from", "mem0", "--path", other.string(), "--db", (dir_ / "t.db").string()});
  EXPECT_EQ(out.code, 1);
  // Compares the head of the line only, as rfind with position 0 matches nowhere but at the start;
  // whatever follows the table's name is left open.
  EXPECT_EQ(out.err.rfind("[error] could not read the mem0 store at " + other.string() + ": " + other.string() +
                              " does not carry a mem0 'history' table",
                          0),
            0u)
      << out.err;
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(run({"--from", "zep", "--path", "x", "--db", "y"}).code, 2);
}

// A dry run needs neither a target folder nor a daemon: the first run names a store in a folder
// that does not exist, the second a discovery folder with nothing in it, and both end with 0
// without opening a writer.
TEST_F(SwitchCommand, DryRunCountsAndNeverOpens) {
  // 150 entries, of which 3 and 120 are forgotten and 5 and 7 each bring an earlier version, make
  // 152 records. The cap keeps the first 100: entry 3 is among them and left behind, entry 120 is
  // past the cap, so 100 - 1 = 99 would be imported.
  const auto path = supermemory_export(dir_, 150, {3, 120}, {5, 7}).string();
  auto out = run({"--from", "supermemory", "--path", path, "--db", (dir_ / "absent" / "t.db").string(), "--dry-run",
                  "--max-records", "100"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "Dry run: supermemory store at " + path +
                         "\n"
                         "  read        : 152 records\n"
                         "  would import: 99 memories\n"
                         "  revisions   : 2 would be carried across as supersessions\n"
                         "  left behind : 1 marked deleted by the source (--include-deleted brings them in retracted)\n"
                         "  [notice] the cap (100) would bind; a real run would be INCOMPLETE\n"
                         "\n"
                         "Nothing was written.\n");
  // The cap now equals the number of records, 152, and must not count as binding, so no notice is
  // expected. With --include-deleted the two forgotten entries are counted as imports as well,
  // which gives 152 and leaves no "left behind" line.
  out = run({"--from", "supermemory", "--path", path, "--wire", "--discovery-dir", (dir_ / "none").string(),
             "--dry-run", "--max-records", "152", "--include-deleted"});
  EXPECT_EQ(out.code, 0);
  EXPECT_NE(out.out.find("  would import: 152 memories\n  revisions   : 2 would"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("left behind"), std::string::npos);
  EXPECT_EQ(out.out.find("[notice]"), std::string::npos);
  EXPECT_EQ(opened_, 0);
}

// A forgotten supermemory entry whose versions name no parent: the dry run
// and the run count all three versions alike, left behind or retracted.
TEST_F(SwitchCommand, DryRunAndRunCountAForgottenEntryAlike) {
  const auto path = dir_.write("forgotten.json",
                               R"({"id": "f3", "memory": "the plan (v3).", "version": 3, "isForgotten": true,
                                   "history": [{"id": "f1", "memory": "the plan (v1).", "version": 1},
                                               {"id": "f2", "memory": "the plan (v2).", "version": 2}]})")
                        .string();
  // Pieces of output to look for in the dry run and in the real run of the same export. They are
  // searched for one by one, so lines between them do not matter.
  struct Case {
    bool include_deleted;
    std::vector<std::string> dry;
    std::vector<std::string> real;
  };
  const std::vector<Case> cases = {
      {false,
       {"  would import: 0 memories\n", "  left behind : 3 marked deleted by the source"},
       {"  imported   : 0 memories\n", "  not imported: 3 the source marks deleted"}},
      {true,
       {"  would import: 3 memories\n", "  revisions   : 1 would be carried across"},
       {"  imported   : 3 memories\n", "  retracted  : 3 memories the source marked deleted\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include_deleted);
    std::vector<std::string> args = {"--from", "supermemory", "--path", path, "--db", (dir_ / "t.db").string()};
    if (c.include_deleted) args.push_back("--include-deleted");
    // The two runs differ in --dry-run alone, so a count that disagrees comes from the two ways of
    // counting and not from the input. The real run gets a new recorder, and nothing from the
    // first case reaches the second.
    std::vector<std::string> dry_args = args;
    dry_args.push_back("--dry-run");
    const auto dry = run(dry_args);
    EXPECT_EQ(dry.code, 0);
    for (const auto& line : c.dry) EXPECT_NE(dry.out.find(line), std::string::npos) << dry.out;
    const auto real = run(args);
    EXPECT_EQ(real.code, 0) << real.out;
    for (const auto& line : c.real) EXPECT_NE(real.out.find(line), std::string::npos) << real.out;
  }
}

// A record whose memory the store would refuse for the export's caps: the
// dry run leaves it out as the run does, on a line naming it and the limit,
// and counts the others as the run imports them.
TEST_F(SwitchCommand, DryRunLeavesOutWhatTheRunLeavesOutForTheExportsCaps) {
  storage::ReadLimits limits;
  // 16 << 10 is 16384 bytes. The large memory below has 12 << 10 = 12288 characters, so its text
  // and its line in the source file both fit; it is the line the store's own export would need for
  // it that passes the cap.
  limits.max_line_bytes = 16 << 10;
  std::string text;
  for (const auto& [id, memory] : std::vector<std::pair<std::string, std::string>>{
           {"e0", "a small memory"}, {"e1", std::string(12 << 10, 'x')}, {"e2", "another small memory"}})
    text += base::Json{{"id", id}, {"memory", memory}}.dump() + "\n";
  const auto path = dir_.write("export.jsonl", text).string();
  CommandHandlers handlers;
  SwitchSettings settings;
  // The command and the engine are given the same limits, here and in open_writer. The dry run
  // opens no engine and can judge by these settings alone, so unequal limits would let the two
  // runs leave out different records.
  settings.limits = limits;
  settings.open_writer = [&](const Options& options, const std::shared_ptr<storage::StoreLock>& store_lock)
      -> std::unique_ptr<interchange::MemoryWriter> {
    auto engine = std::make_shared<server::OrvelEngine>(options.db.value_or(""), "mock");
    // The lock the command already holds is handed to the engine, and the export limits are set,
    // before initialize() sets the store to work.
    engine->set_store_lock(store_lock);
    engine->_set_export_limits(limits);
    engine->initialize();
    return std::make_unique<interchange::EngineWriter>(interchange::engine_verbs(engine), true);
  };
  add_switch_handlers(handlers, settings);
  const std::vector<std::string> args = {"switch", "--from", "supermemory", "--path", path,
                                         "--db",   (dir_ / "t.db").string()};
  // One sentence shared by both runs: the dry run prints it after "left behind" and the real run
  // after "not imported", so the two reasons cannot drift apart in wording.
  const std::string left_out =
      "the record supermemory:e1, as its memory would be too large to export: the memory would take a line of the "
      "export longer than the 16384 bytes an import or a restore reads in one line.";
  std::vector<std::string> dry_args = args;
  dry_args.push_back("--dry-run");
  const auto dry = run_cli(dry_args, handlers);
  EXPECT_EQ(dry.code, 0);
  EXPECT_NE(dry.out.find("  would import: 2 memories\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  left behind : " + left_out + "\n"), std::string::npos) << dry.out;
  const auto real = run_cli(args, handlers);
  EXPECT_EQ(real.code, 0) << real.err;
  EXPECT_NE(real.out.find("  imported   : 2 memories\n"), std::string::npos) << real.out;
  EXPECT_NE(real.out.find("  not imported: " + left_out + "\n"), std::string::npos) << real.out;
}

// Progress goes to stderr after each hundred records and at the end. 250 records end with a line
// of their own, 200 end on a hundred and must not print it twice, and 199 are too few for any
// progress line, so stderr stays empty.
TEST_F(SwitchCommand, ProgressLines) {
  for (const auto& [count, expected] :
       std::vector<std::pair<int, std::string>>{{250, "  ... 100/250\n  ... 200/250\n  ... 250/250\n"},
                                                {200, "  ... 100/200\n  ... 200/200\n"},
                                                {199, ""}}) {
    const auto path = supermemory_export(dir_, count).string();
    const auto out = run({"--from", "supermemory", "--path", path, "--db", (dir_ / "t.db").string()});
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.err, expected) << count;
    EXPECT_EQ(out.out.rfind("Switch from supermemory complete:\n  read       : " + std::to_string(count), 0), 0u);
  }
  // One close for each of the three runs, so a run that finishes normally closes its writer
  // exactly once.
  EXPECT_EQ(closed_, 3);
}

// All three records were taken without error, yet the run must end with 1: writes are grouped, and
// an error at close can mean that earlier ones were never stored. The error is listed under
// "close" in place of a record's id.
TEST_F(SwitchCommand, AFailedCloseIsAFailureOfTheRun) {
  const auto path = supermemory_export(dir_, 3).string();
  close_error_ = "store commit failed: the last 3 write(s) of this switch are not stored: disk full";
  const auto out = run({"--from", "supermemory", "--path", path, "--db", (dir_ / "t.db").string()});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.out.rfind("Switch from supermemory finished WITH ERRORS:\n", 0), 0u) << out.out;
  EXPECT_NE(out.err.find("  close: " + *close_error_ + "\n"), std::string::npos) << out.err;
  EXPECT_EQ(closed_, 1);
}

TEST_F(SwitchCommand, FailureListAndHeads) {
  // Twenty is the most failures listed by name. 25 passes that by five and gets a closing "and 5
  // more", while 20 fits exactly and must get no such line.
  for (const int failing : {25, 20}) {
    const auto path = supermemory_export(dir_, 30).string();
    fail_.clear();
    for (int i = 0; i < failing; ++i) fail_.insert("memory number " + std::to_string(i));
    const auto out = run({"--from", "supermemory", "--path", path, "--db", (dir_ / "t.db").string()});
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.out.rfind("Switch from supermemory finished WITH ERRORS:\n", 0), 0u);
    const auto lines = lines_of(out.err);
    // The list starts with an empty line, so lines[0] is blank and the head is lines[1].
    EXPECT_EQ(lines[1], "[error] " + std::to_string(failing) + " record(s) failed:");
    EXPECT_EQ(lines[2], "  import supermemory:e0: boom");
    // With 25 failures: one blank line, the head, 20 names and the "more" line make 23. With 20
    // failures the last one falls away, which leaves 22. Thirty records are too few for progress
    // lines, which would shift these indexes.
    EXPECT_EQ(lines.size(), failing == 25 ? 23u : 22u) << out.err;
    if (failing == 25) {
      EXPECT_EQ(lines[22], "  ... and 5 more");
    }
  }
  // One record that fails leaves nothing imported at all, and this has a heading of its own, apart
  // from "finished WITH ERRORS", where some records did arrive.
  fail_ = {"memory number 0"};
  const auto path = supermemory_export(dir_, 1).string();
  const auto nothing = run({"--from", "supermemory", "--path", path, "--db", (dir_ / "t.db").string()});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.out.rfind("Switch from supermemory IMPORTED NOTHING:\n", 0), 0u);
  // Everything skipped, nothing failed: complete.
  fail_.clear();
  // Both entries are forgotten and left out by default. Zero imports without a failure is a
  // complete run with status 0, so the heading depends on failures and not on the count alone.
  const auto skipped = run({"--from", "supermemory", "--path", supermemory_export(dir_, 2, {0, 1}).string(), "--db",
                            (dir_ / "t.db").string()});
  EXPECT_EQ(skipped.code, 0);
  EXPECT_EQ(skipped.out.rfind("Switch from supermemory complete:\n", 0), 0u);
}

TEST_F(SwitchCommand, OpenFailuresAndStop) {
  const auto path = supermemory_export(dir_, 3).string();
  // The same error is met twice, once for a store and once with --wire: the message names the path
  // in the first case and the running engine in the second, and both give status 2.
  open_error_ = "locked";
  const std::string db = (dir_ / "t.db").string();
  auto out = run({"--from", "supermemory", "--path", path, "--db", db});
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(out.err, "[error] could not open the store at " + db + ": locked\n");
  out = run({"--from", "supermemory", "--path", path, "--wire"});
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(out.err, "[error] could not open the running engine: locked\n");
  open_error_.reset();

  // Ctrl+C during the first pass: the writer is closed, status 130.
  platform::raise_interrupt_flag();
  out = run({"--from", "supermemory", "--path", path, "--db", db});
  platform::clear_interrupt_flag();
  EXPECT_EQ(out.code, platform::EXIT_INTERRUPTED);
  // Counts this run alone: the two failed opens above threw before a Probe was made, so there was
  // nothing to close.
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(writer_->calls.size(), 1u);

  // A record that failed before the stop is said, as a finished run says it,
  // before the interrupt.
  fail_ = {"memory number 0"};
  // The first call fails on its content and the second is interrupted, so exactly one failure is
  // known when the stop comes. It is printed ahead of the interrupt line, and stdout stays empty
  // because no summary is given.
  interrupted_at_ = 2;
  out = run({"--from", "supermemory", "--path", path, "--db", db});
  EXPECT_EQ(out.code, platform::EXIT_INTERRUPTED);
  EXPECT_EQ(out.err, "\n[error] 1 record(s) failed:\n  import supermemory:e0: boom\norvel: interrupted\n");
  EXPECT_EQ(out.out, "");
}

TEST_F(SwitchCommand, EngineWriterOnAStoreAndMissingDaemon) {
  // Switches reranking off for the length of the test, as the other tests with an engine in this
  // process do.
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  const fs::path history = dir_ / "history.db";
  interchange::testing::SqliteFixture db(history);
  db.exec(interchange::testing::MEM0_SCHEMA);
  using Null = std::monostate;
  const char* insert = interchange::testing::MEM0_INSERT;
  // Memory m1 is added and then updated, m2 added and then deleted. Each of the four rows becomes
  // a memory, each pair gives one supersession, and both versions of m2 are retracted: 4 imported,
  // 2 superseded, 2 retracted.
  db.insert(insert, {"h1", "m1", Null{}, "Prefers window seats", "add", "2024-01-01", Null{}, 0, "u", Null{}})
      .insert(insert, {"h2", "m1", "Prefers window seats", "Prefers aisle seats now", "update", "2024-02-01", Null{}, 0,
                       "u", Null{}})
      .insert(insert, {"h3", "m2", Null{}, "Owns a grey cat", "add", "2024-01-01", Null{}, 0, "u", Null{}})
      .insert(insert, {"h4", "m2", Null{}, Null{}, "delete", "2024-03-01", Null{}, 1, "u", Null{}});
  const std::string store = (dir_ / "store.db").string();
  CommandHandlers handlers;
  SwitchSettings settings;
  settings.open_writer = [](const Options& options, const std::shared_ptr<storage::StoreLock>& store_lock)
      -> std::unique_ptr<interchange::MemoryWriter> {
    return interchange::EngineWriter::open(*options.db, "mock", {}, store_lock);
  };
  add_switch_handlers(handlers, settings);
  const auto out =
      run_cli({"switch", "--from", "mem0", "--path", history.string(), "--db", store, "--include-deleted"}, handlers);
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out,
            "Switch from mem0 complete:\n"
            "  read       : 4 records from mem0\n"
            "  imported   : 4 memories\n"
            "  superseded : 2 revisions carried across\n"
            "  retracted  : 2 memories the source marked deleted\n");

  // --wire where no daemon answers: status 2, nothing written.
  const auto wire = run_cli({"switch", "--from", "mem0", "--path", history.string(), "--wire", "--discovery-dir",
                             (dir_ / "no-daemon").string()},
                            [] {
                              CommandHandlers h;
                              add_switch_handlers(h);
                              return h;
                            }());
  EXPECT_EQ(wire.code, 2);
  EXPECT_EQ(wire.err.rfind("[error] could not open the running engine: no running engine answers", 0), 0u) << wire.err;
}

// A target the direct writer cannot open ends the run before its first
// record: status 2, one line, nothing written, whatever the records.
TEST_F(SwitchCommand, ATargetThatCannotBeOpenedEndsAtOnce) {
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  std::string entries;
  for (int i = 0; i < 3; ++i)
    entries += "{\"id\": \"e" + std::to_string(i) + "\", \"memory\": \"Memory number " + std::to_string(i) + "\"}\n";
  const std::string path = dir_.write("supermemory.jsonl", entries).string();
  dir_.write("notes.txt", "a text file, not a store\n");
  fs::create_directories(dir_ / "a-folder");
  CommandHandlers handlers;
  SwitchSettings settings;
  settings.open_writer = [](const Options& options, const std::shared_ptr<storage::StoreLock>& store_lock)
      -> std::unique_ptr<interchange::MemoryWriter> {
    return interchange::EngineWriter::open(*options.db, "mock", {}, store_lock);
  };
  add_switch_handlers(handlers, settings);
  // With a key source too: a file that is no store is not a store in clear,
  // and gets no warning of one.
  for (const bool key_source : {false, true}) {
    // Set anew in each round, so that a password from one round does not reach the other. The
    // variable is unset explicitly in the round without one, since the surrounding environment may
    // carry it.
    orvel::testing::EnvScope env;
    if (key_source)
      env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
    else
      env.unset("ORVEL_STORAGE_PASSWORD");
    for (const fs::path& db : {dir_ / "a-folder", dir_ / "notes.txt"}) {
      SCOPED_TRACE(db.string() + (key_source ? " with a key source" : ""));
      const auto out = run_cli({"switch", "--from", "supermemory", "--path", path, "--db", db.string()}, handlers);
      EXPECT_EQ(out.code, 2) << out.err;
      EXPECT_EQ(out.out, "");
      const std::string head = "[error] could not open the store at " + db.string() + ": ";
      EXPECT_EQ(out.err.rfind(head, 0), 0u) << out.err;
      // More than the head and its final newline must be there: the line has to give a reason and
      // not stop at the colon.
      EXPECT_GT(out.err.size(), head.size() + 1) << out.err;
      // Exactly one newline shows that the failure is said once for the whole run and not again
      // for each of the three records, and that no warning about an unencrypted store is added.
      EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
    }
  }
  // After four failed runs the text file is unchanged and the folder still empty, so a refused
  // target is left as it was found.
  EXPECT_EQ(dir_.read("notes.txt"), "a text file, not a store\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "a-folder"));
}

// How a writer's call meets the stop signal.
enum class Meets {
  wire_interrupted,     // the client's wait ends on it (Interrupted)
  wire_failing,         // the client's wait ends on it and fails in its own way
  direct_after_write,   // it comes just after the engine wrote
  direct_error_answer,  // the engine answers an error while it is up
};

// Where the stop signal comes: at the `at`-th call of `verb`, meeting it as
// `meets` says. Notes every call.
struct StopPoint {
  std::string verb;
  // Counted from 1 and among calls of the same verb only; calls of other verbs are noted but do
  // not move it.
  int at;
  Meets meets;
  int signum;
  std::vector<std::string> calls;
  // Notes the call; true when it is the one the signal meets.
  bool reached(const std::string& called) {
    // The call is noted before it is counted, so it counts itself: with verb "remember" and at 4,
    // the fourth remember finds 4 and returns true. The test is for equality, so a fifth would
    // return false and the signal comes once.
    calls.push_back(called);
    return called == verb && std::count(calls.begin(), calls.end(), verb) == at;
  }
};

// A client of a running engine that answers every call, but for the one the
// stop signal meets.
class StoppingClient : public interchange::MemoryClient {
 public:
  // `stop` outlives the client, which its writer owns.
  explicit StoppingClient(StopPoint& stop) : stop_(stop) {}
  Json remember(const std::string& content, const std::string& context, const std::string&) override {
    stop_here("remember");
    // The context is sent back as received because the wire writer takes an answer without it as
    // the sign of an older daemon and ends the run, as the test with the fake daemon shows.
    return Json{{"node_id", "n-" + content}, {"context", context}};
  }
  Json supersede(const std::string&, const std::string&) override {
    stop_here("supersede");
    return Json{{"linked", true}};
  }
  Json retract(const std::string& node_id, const std::string&) override {
    stop_here("retract");
    return Json{{"node_id", node_id}};
  }

 private:
  void stop_here(const std::string& verb) {
    if (!stop_.reached(verb)) return;
    // The flag goes up before either throw, as a real signal would come before the wait it breaks.
    // In the failing case the error type says nothing of a stop, so the command can know it from
    // the flag alone and must still report an interrupt and no failed record.
    platform::raise_interrupt_flag(stop_.signum);
    if (stop_.meets == Meets::wire_interrupted) throw platform::Interrupted();
    throw base::Error("the engine closed the connection without answering");
  }
  StopPoint& stop_;
};

// An engine's verbs that meet the stop signal where `stop` says, and note
// each write the engine answered as done.
class StoppingVerbs : public interchange::EngineVerbs {
 public:
  // Shares the stop point and keeps its own lists of finished writes. The test holds on to this
  // object after the writer is gone, to compare the lists with the reopened store.
  StoppingVerbs(std::shared_ptr<interchange::EngineVerbs> inner, StopPoint& stop)
      : inner_(std::move(inner)), stop_(stop) {}
  Json remember(const std::string& content, const std::string& context) override {
    return call("remember", [&] { return inner_->remember(content, context); }, {});
  }
  Json supersede(const std::string& predecessor_id, const std::string& successor_id) override {
    return call("supersede", [&] { return inner_->supersede(predecessor_id, successor_id); },
                {predecessor_id, successor_id});
  }
  Json retract(const std::string& node_id, const std::string& reason) override {
    return call("retract", [&] { return inner_->retract(node_id, reason); }, {node_id});
  }
  void close() override { inner_->close(); }

  std::vector<std::string> remembered;                            // node ids
  std::vector<std::pair<std::string, std::string>> superseded;  // predecessor, successor
  std::vector<std::string> retracted;

 private:
  // Common path of the three verbs. `ids` holds the node ids a verb acts on, two for a
  // supersession and one for a retraction; it is empty for remember, whose id is known only from
  // the answer.
  Json call(const std::string& verb, const std::function<Json()>& send, const std::vector<std::string>& ids) {
    const bool here = stop_.reached(verb);
    // Answers without calling the engine, so this write never happens and is not listed. That is
    // why a stop at the fourth remember leaves 3 memories this way, and 4 when the signal follows
    // the write.
    if (here && stop_.meets == Meets::direct_error_answer) {
      platform::raise_interrupt_flag(stop_.signum);
      return Json{{"error", "interrupted"}, {"error_type", "backend_error"}};
    }
    Json answer = send();
    if (!answer.contains("error")) {
      if (verb == "remember") remembered.push_back(answer.value("node_id", std::string()));
      // An answer without an error may still say that nothing was linked, so a supersession is
      // listed only when `linked` is true.
      if (verb == "supersede" && answer.value("linked", false)) superseded.emplace_back(ids[0], ids[1]);
      if (verb == "retract") retracted.push_back(ids[0]);
    }
    // Raised after the write is done and listed, so the reopened store has to hold it: a stop must
    // not undo or lose a write the engine has already answered.
    if (here) platform::raise_interrupt_flag(stop_.signum);
    return answer;
  }
  std::shared_ptr<interchange::EngineVerbs> inner_;
  StopPoint& stop_;
};

// A stop signal in any of the three passes, through either writer, ends the
// switch as interrupted: 128 + the signal, the one line "orvel: interrupted",
// no failure line, and no call after it. The direct writer closes its engine
// in order, so the store then opens with every write made before the signal.
TEST(SwitchCommandStop, AStopInAnyPassThroughEitherWriterEndsTheCommandAsInterrupted) {
  orvel::testing::TempDir dir;
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  // Ten records (two revisions of earlier versions), two links, two
  // retractions of the forgotten memories.
  const auto path = supermemory_export(dir, 8, {1, 6}, {2, 4}).string();
  const struct {
    const char* verb;
    int at;
  } stops[] = {{"remember", 4}, {"supersede", 1}, {"retract", 2}};
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int n = 0;
  for (const auto& stop : stops) {
    for (const Meets meets : {Meets::wire_interrupted, Meets::wire_failing, Meets::direct_after_write,
                              Meets::direct_error_answer}) {
      // With four ways for each place and three signals, every way meets each signal once: the
      // first way runs at n = 0, 4 and 8, which gives SIGINT, SIGTERM and SIGHUP. `n` is raised
      // only further down, where it names the store.
      const int signum = signals[n % 3];
      const bool wire = meets == Meets::wire_interrupted || meets == Meets::wire_failing;
      SCOPED_TRACE(std::string(stop.verb) + " " + std::to_string(stop.at) + ", way " +
                   std::to_string(static_cast<int>(meets)) + ", " + platform::stop_signal_name(signum));
      const std::string db = (dir / ("store" + std::to_string(n++) + ".db")).string();
      // Declared ahead of the handlers and held by reference in the client or the verbs, so it is
      // still there when they are destroyed and its list of calls can be read after the run.
      StopPoint point{stop.verb, stop.at, meets, signum, {}};
      std::shared_ptr<StoppingVerbs> verbs;
      SwitchSettings settings;
      settings.open_writer = [&](const Options&, const std::shared_ptr<storage::StoreLock>& store_lock)
          -> std::unique_ptr<interchange::MemoryWriter> {
        if (wire) {
          return std::make_unique<interchange::WireWriter>(std::make_unique<StoppingClient>(point));
        }
        auto engine = std::make_shared<server::OrvelEngine>(db, "mock");
        engine->set_store_lock(store_lock);
        verbs = std::make_shared<StoppingVerbs>(interchange::engine_verbs(engine, true), point);
        return std::make_unique<interchange::EngineWriter>(verbs, true);
      };
      CommandHandlers handlers;
      add_switch_handlers(handlers, settings);
      std::vector<std::string> args = {"switch", "--from", "supermemory", "--path", path, "--include-deleted"};
      if (wire) {
        args.push_back("--wire");
      } else {
        args.insert(args.end(), {"--db", db});
      }
      testing::Captured out;
      {
        // The in-process engine's notes on its store stay off the command's output.
        const auto shown = base::stderr_level();
        base::set_stderr_level(spdlog::level::warn);
        out = run_cli(args, handlers);
        base::set_stderr_level(shown);
      }
      // Cleared before the store is reopened and before the next round, so that neither meets a
      // stop that belongs to this run.
      platform::clear_interrupt_flag();
      // Status is 128 plus the signal's number, so 130 for SIGINT, 143 for SIGTERM and 129 for
      // SIGHUP.
      EXPECT_EQ(out.code, 128 + signum) << out.err;
      // The direct writer made its store without a key source, and says so.
      EXPECT_EQ(out.err, (wire ? std::string() : cli::_unencrypted_store_note(db) + "\n") + "orvel: interrupted\n");
      EXPECT_EQ(out.out, "");
      // Nothing was called after the call the signal met.
      const std::vector<std::string>& calls = point.calls;
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), stop.verb);
      // Together with the check that this verb was called last, this shows that the run stopped at
      // the very call the signal met and tried neither the next record nor the next pass.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), stop.verb), stop.at);
      if (wire) continue;

      // A second engine on the same file reads what was really stored, not what the first one
      // still held in memory. It could not see writes left in an uncommitted group, so the counts
      // also prove that the writer closed in order.
      server::OrvelEngine reopened(db, "mock");
      const Json status = reopened.status();
      EXPECT_EQ(status.value("node_count", -1), static_cast<std::int64_t>(verbs->remembered.size())) << status;
      // A stop in the second or third pass comes after all ten remembers. In the first pass, at
      // the fourth remember, 4 are done when the signal follows the write and 3 when the engine
      // answers an error.
      EXPECT_EQ(verbs->remembered.size(), std::string(stop.verb) != "remember"        ? 10u
                                          : meets == Meets::direct_after_write ? 4u
                                                                               : 3u);
      for (const auto& id : verbs->remembered) EXPECT_FALSE(reopened.show(id).contains("error")) << id;
      for (const auto& [predecessor, successor] : verbs->superseded)
        EXPECT_EQ(reopened.show(predecessor).value("superseded_by", std::string()), successor);
      for (const auto& id : verbs->retracted) EXPECT_EQ(reopened.show(id).value("state", std::string()), "retracted");
      reopened.close();
    }
  }
}

// Engine verbs whose store loses the group of writes the writer has open
// (as SQLite rolls one back on a full disk) at the `at`-th remember, just
// as a stop signal comes.
class LosingVerbs : public interchange::EngineVerbs {
 public:
  // `engine_` copies the pointer before `inner_` moves from the parameter, which holds because
  // members are set up in the order they are declared. With the two declarations swapped,
  // `engine_` would be left null.
  LosingVerbs(std::shared_ptr<server::OrvelEngine> engine, int at)
      : engine_(engine), inner_(interchange::engine_verbs(std::move(engine), true)), at_(at) {}
  Json remember(const std::string& content, const std::string& context) override {
    if (++remembers_ == at_) {
      // Ends the open transaction behind the writer's back, just before the third remember.
      // ROLLBACK needs a transaction to end, so `at` must be late enough for the writer to have
      // opened its group. The cast expects an engine on a SQLite store.
      std::dynamic_pointer_cast<storage::SQLiteBackend>(engine_->storage())->execute_raw("ROLLBACK");
      platform::raise_interrupt_flag(SIGTERM);
    }
    return inner_->remember(content, context);
  }
  Json supersede(const std::string& a, const std::string& b) override { return inner_->supersede(a, b); }
  Json retract(const std::string& n, const std::string& r) override { return inner_->retract(n, r); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<server::OrvelEngine> engine_;
  std::shared_ptr<interchange::EngineVerbs> inner_;
  int at_;
  int remembers_ = 0;
};

// The writes a failed grouped commit lost are no doing of the stop that
// comes with them: they are said before the interrupt. (A remember the
// signal cut short stays unsaid, as the test above shows.)
TEST(SwitchCommandStop, AStopSaysTheWritesTheStoreLostWithIt) {
  orvel::testing::TempDir dir;
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  const auto path = supermemory_export(dir, 4).string();
  const std::string db = (dir / "store.db").string();
  SwitchSettings settings;
  settings.open_writer = [&](const Options&, const std::shared_ptr<storage::StoreLock>& store_lock)
      -> std::unique_ptr<interchange::MemoryWriter> {
    auto engine = std::make_shared<server::OrvelEngine>(db, "mock");
    engine->set_store_lock(store_lock);
    return std::make_unique<interchange::EngineWriter>(std::make_shared<LosingVerbs>(engine, 3), true);
  };
  CommandHandlers handlers;
  add_switch_handlers(handlers, settings);
  const auto shown = base::stderr_level();
  // Lets only log entries of level error and above through, because the check below wants the
  // failure list at the very start of stderr.
  base::set_stderr_level(spdlog::level::err);
  const auto out = run_cli({"switch", "--from", "supermemory", "--path", path, "--db", db}, handlers);
  base::set_stderr_level(shown);
  platform::clear_interrupt_flag();
  EXPECT_EQ(out.code, 128 + SIGTERM) << out.err;
  // Three remembers were sent and two are reported lost: the first is stored before the group is
  // open, as the cases of LosingAtClose also show. The loss comes out as one failure, under the
  // record at which it was noticed, and the fourth record is never tried.
  EXPECT_EQ(out.err.rfind("\n[error] 1 record(s) failed:\n  import supermemory:e2: store commit failed: the last 2 "
                          "write(s) of this switch are not stored: ",
                          0),
            0u)
      << out.err;
  // The order is part of the check: failures first, then the note on the unencrypted store, then
  // the interrupt as the last line.
  EXPECT_TRUE(out.err.ends_with(cli::_unencrypted_store_note(db) + "\norvel: interrupted\n")) << out.err;
  EXPECT_EQ(out.out, "");
}

// Engine verbs whose store loses the writes of the group the writer has
// open as it closes (as SQLite rolls one back on a full disk). With
// `all_grouped`, a first verb that writes nothing (a retraction of no
// memory) opens the group, so that every memory of the run is in it.
class LosingAtClose : public interchange::EngineVerbs {
 public:
  // Copies the engine pointer before moving it on, as LosingVerbs does, so the declaration order
  // of `engine_` and `inner_` matters here too.
  LosingAtClose(std::shared_ptr<server::OrvelEngine> engine, bool all_grouped)
      : engine_(engine), inner_(interchange::engine_verbs(std::move(engine), true)), prime_(all_grouped) {}
  Json remember(const std::string& content, const std::string& context) override {
    // Runs once, as exchange clears `prime_` while reading it. The retraction finds no such memory
    // and writes nothing, but it counts as the first verb, so the first memory falls into the
    // group as well. Without it that memory is stored on its own and survives.
    if (std::exchange(prime_, false)) inner_->retract("no-such-memory", "opens the group");
    return inner_->remember(content, context);
  }
  Json supersede(const std::string& a, const std::string& b) override { return inner_->supersede(a, b); }
  Json retract(const std::string& n, const std::string& r) override { return inner_->retract(n, r); }
  void close() override {
    // Rolls back before the inner close, so that the close finds its group gone and fails to
    // commit it. The other way round, the writes would already be stored.
    std::dynamic_pointer_cast<storage::SQLiteBackend>(engine_->storage())->execute_raw("ROLLBACK");
    inner_->close();
  }

 private:
  std::shared_ptr<server::OrvelEngine> engine_;
  std::shared_ptr<interchange::EngineVerbs> inner_;
  bool prime_;
};

// A switch whose last commit fails counts what is stored, and takes back
// the store it made, with its lock file, only when the store holds nothing;
// its note names what it takes back.
TEST(SwitchCommandLostWrites, TheCountsAndTheTakeBackFollowWhatIsStored) {
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  SecretFreeEnv secrets;
  // What is at the target path before the switch: no file, a store whose set-up got no further
  // than its metadata table, or a complete store with one memory.
  enum class Before { nothing, cut_set_up, a_memory };
  struct Case {
    std::string name;
    Before before;
    bool all_grouped;
    std::string head;
    std::int64_t imported;
    std::int64_t nodes_after;  // -1: no store left
    std::string note;          // with DB for the store's path; empty: none
  };
  // Three records are sent each time. With all of them in the group none survive; with the first
  // outside it one does, so 1 is imported and the store is kept. A store that held a memory before
  // is kept too, though this switch added nothing to it.
  const std::vector<Case> cases = {
      {"a new store, every write lost", Before::nothing, true, "IMPORTED NOTHING:", 0, -1,
       "[note] nothing was stored, so the store this switch made at DB was taken away again, with its lock file."},
      {"a set-up cut short before, every write lost", Before::cut_set_up, true, "IMPORTED NOTHING:", 0, -1,
       "[note] nothing was stored, so the store at DB (a set-up cut short before this switch, finished by it) was "
       "taken away again, with its lock file."},
      {"a new store, the first write stored", Before::nothing, false, "finished WITH ERRORS:", 1, 1, ""},
      {"a store that held a memory, every write lost", Before::a_memory, true, "IMPORTED NOTHING:", 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::testing::TempDir dir;
    const auto path = supermemory_export(dir, 3).string();
    const std::string db = (dir / "store.db").string();
    if (c.before == Before::cut_set_up) {
      // Creates the database with the metadata table and nothing more. The connection ends with
      // this block, ahead of the switch that has to finish the set-up.
      storage::sqlite::Connection conn(db);
      conn.exec(std::string(storage::CREATE_METADATA_SQL).c_str());
    } else if (c.before == Before::a_memory) {
      server::OrvelEngine engine(db, "mock");
      server::RememberRequest request;
      request.content = "a memory of the user's own";
      engine.remember(request);
      // Closed before the switch runs, so that the store is free for the command to lock and open.
      engine.close();
    }
    SwitchSettings settings;
    settings.open_writer = [&](const Options& options, const std::shared_ptr<storage::StoreLock>& store_lock)
        -> std::unique_ptr<interchange::MemoryWriter> {
      auto engine = std::make_shared<server::OrvelEngine>(*options.db, "mock");
      engine->set_store_lock(store_lock);
      engine->initialize();
      return std::make_unique<interchange::EngineWriter>(std::make_shared<LosingAtClose>(engine, c.all_grouped),
                                                         true);
    };
    CommandHandlers handlers;
    add_switch_handlers(handlers, settings);
    const auto shown = base::stderr_level();
    base::set_stderr_level(spdlog::level::err);
    const auto out = run_cli({"switch", "--from", "supermemory", "--path", path, "--db", db}, handlers);
    base::set_stderr_level(shown);
    EXPECT_EQ(out.code, 1) << out.err;
    // The heading follows the imports that are really stored, not the remembers that were
    // answered: all three were answered without error, yet the count is 0 when the whole group is
    // lost.
    EXPECT_EQ(out.out.rfind("Switch from supermemory " + c.head + "\n", 0), 0u) << out.out;
    EXPECT_NE(out.out.find("  imported   : " + std::to_string(c.imported) + " memories\n"), std::string::npos)
        << out.out;
    EXPECT_NE(out.err.find("close: store commit failed: the last "), std::string::npos) << out.err;
    std::string note = c.note;
    // Puts the real path in place of the letters DB, which each note has once; an empty note has
    // none and stays empty.
    if (const auto at = note.find("DB"); at != std::string::npos) note.replace(at, 2, db);
    if (note.empty())
      EXPECT_EQ(out.err.find("[note] nothing was stored"), std::string::npos) << out.err;
    else
      EXPECT_NE(out.err.find(note + "\n"), std::string::npos) << out.err;
    if (c.nodes_after < 0) {
      // Not only the database but also SQLite's companion files and the store's lock file must be
      // gone, so that a later run finds the path as if nothing had been made.
      for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"})
        EXPECT_FALSE(fs::exists(db + suffix)) << suffix;
    } else {
      auto store = storage::SQLiteBackend::open<storage::SQLiteBackend>(db);
      // Counts the nodes in the file itself: 1 is the first imported memory in one case and the
      // user's own memory in the other.
      EXPECT_EQ(store->count_nodes(), c.nodes_after);
      store->close();
    }
  }
}

// A daemon older than this program answers as itself, but its status does
// not say that its remember keeps and answers a switch's context lines, or
// gives a lower level of switch answers than this program needs (the
// version before this one gives none), or (though its status says so) a
// remember answer carries no context: the run ends at once with 2 and one
// line. Nothing is written in the first two cases; in the last, only the
// record whose answer showed it.
TEST(SwitchCommandWire, ADaemonOlderThanThisProgramEndsTheRun) {
  orvel::testing::TempDir dir;
  const auto path = supermemory_export(dir, 3, {}, {1}).string();
  struct Case {
    const char* name;
    bool context_lines;
    Json level;  // null: no level
    bool status_says_so;
  };
  // Each row passes one more check than the row before, up to the last, where the status claims
  // everything and only the remember answer gives the daemon away. The lower level is derived from
  // the program's own, so the case stays right when that level rises.
  const Case cases[] = {
      {"a status without the keys", false, nullptr, false},
      {"a status without the level", true, nullptr, false},
      {"a status with a lower level", true, server::SWITCH_ANSWERS_LEVEL - 1, false},
      {"a remember answer without context", true, server::SWITCH_ANSWERS_LEVEL, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool status_says_so = c.status_says_so;
    // A discovery folder for each case, so that the command finds this case's daemon and not the
    // record left by the one before.
    const Paths paths = resolve_paths((dir / ("d" + std::to_string(n++)) / "data").string());
    FakeDaemon daemon([&](const std::string& line) -> std::optional<std::string> {
      const Json request = Json::parse(line);
      const std::string method = request.value("method", std::string());
      // The same number goes into the ping answer and the discovery record written below, so that
      // the fake is taken for the daemon the record names.
      if (method == "ping") return ping_answer(4242);
      // Default answer for calls other than the status and remember: it would let a supersession
      // succeed, so if the run went on by mistake, it would show in the list of requests and not
      // as some other error.
      Json result = {{"linked", true}, {"node_id", "n1"}};
      if (method == "sdk_status") {
        result = {{"node_count", 0}, {"edge_count", 0}, {"memsdk_protocol_version", "2.3"}, {"engine", "orvel"}};
        if (c.context_lines) result[std::string(server::REMEMBER_CONTEXT_LINES_KEY)] = true;
        if (!c.level.is_null()) result[std::string(server::SWITCH_ANSWERS_KEY)] = c.level;
      }
      // Carries a node id but no context, whatever was sent. This answer is what ends the run in
      // the last case.
      if (method == "sdk_remember") result = {{"node_id", "n1"}, {"classification", "fact"}};
      return base::dumps(Json{{"id", request.at("id")}, {"result", result}}) + "\n";
    });
    write_discovery(paths, base::dumps(daemon.record(4242)));
    CommandHandlers handlers;
    add_switch_handlers(handlers);
    const auto out = run_cli({"switch", "--from", "supermemory", "--path", path, "--wire", "--include-deleted",
                              "--discovery-dir", paths.discovery_dir.string()},
                             handlers);
    EXPECT_EQ(out.code, 2) << out.err;
    EXPECT_EQ(out.out, "");
    const auto said = lines_of(out.err);
    ASSERT_EQ(said.size(), 1u) << out.err;
    EXPECT_EQ(said[0].rfind("[error] the running daemon is older than this orvel: ", 0), 0u) << out.err;
    EXPECT_NE(said[0].find("Run 'orvel stop', then 'orvel start'"), std::string::npos) << out.err;
    std::vector<std::string> methods;
    for (const auto& request : daemon.requests()) methods.push_back(Json::parse(request).value("method", ""));
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "sdk_status"), 1);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "sdk_remember"), status_says_so ? 1 : 0);
    // The last request is the one that showed the daemon's age, so nothing was sent after it, not
    // even a retraction or a further remember of the remaining records.
    EXPECT_EQ(methods.back(), status_says_so ? "sdk_remember" : "sdk_status");
  }
}

#ifdef ORVEL_SERVER_PROGRAM

// The same command as above against a real daemon with the mock engine, started and stopped by the
// test; it checks what the daemon itself counts afterwards, not just what the command claims.
TEST(SwitchCommandWire, WritesThroughTheRunningDaemon) {
  orvel::testing::TempDir dir;
  const MockDaemon daemon(dir.path());
  const auto started = daemon.start();
  ASSERT_EQ(started.code, 0) << started.err;

  // Entry h with its earlier version a, and entry d, whose text stands under "content" in place of
  // "memory": three memories, and one supersession from a to h.
  const auto path = dir.write("export.json", R"([{"id": "h", "memory": "Speaks Norwegian fluently", "version": 2,
      "history": [{"id": "a", "memory": "Is learning Norwegian", "version": 1}]},
      {"id": "d", "content": "A forgotten trip plan", "title": "t"}])");
  CommandHandlers handlers;
  add_switch_handlers(handlers);
  const auto out = run_cli({"switch", "--from", "supermemory", "--path", path.string(), "--wire", "--discovery-dir",
                            daemon.paths.discovery_dir.string()},
                           handlers, daemon.settings);
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_NE(out.out.find("  imported   : 3 memories\n  superseded : 1 revisions carried across\n"), std::string::npos)
      << out.out;
  const auto status = run_cli({"status", "--data-dir", daemon.data_dir}, {}, daemon.settings);
  EXPECT_NE(status.out.find("     Memories 3\n"), std::string::npos) << status.out;
  EXPECT_EQ(daemon.stop().code, 0);
}

// One call of the running daemon's verbs; its result.
Json daemon_call(const MockDaemon& daemon, const std::string& method, const Json& params) {
  const Connection to = connection_of(*read_discovery(daemon.paths));
  const Json answer = wire_call(to.host, to.port, to.token, method, params, 30.0);
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  return answer.value("result", Json::object());
}
// Every memory the daemon serves: its text and state.
std::map<std::string, std::string> daemon_memories(const MockDaemon& daemon) {
  std::map<std::string, std::string> out;
  const Json listed = daemon_call(daemon, "sdk_nodes", {{"filter_type", "all"}, {"limit", 100}});
  for (const auto& entry : listed["nodes"]) {
    const Json shown = daemon_call(daemon, "sdk_show", {{"node_id", entry.value("node_id", std::string())}});
    out[shown.value("content", std::string())] = shown.value("state", std::string());
  }
  return out;
}

// Through the running daemon, a memory the user forgot there is not brought
// in again by the same source, and a TencentDB record deleted since retracts
// the memory an earlier run wrote from it, with no placeholder beside it.
TEST(SwitchCommandWire, ARunAgainThroughTheDaemonHonoursForgetsAndDeletions) {
  orvel::testing::TempDir dir;
  const MockDaemon daemon(dir.path());
  ASSERT_EQ(daemon.start().code, 0);
  CommandHandlers handlers;
  add_switch_handlers(handlers);
  // Always with --include-deleted, so that a memory which stays away on the second run does so
  // because it was forgotten in the daemon and not because deleted records are left out.
  const auto run = [&](const std::string& from, const fs::path& path) {
    return run_cli({"switch", "--from", from, "--path", path.string(), "--wire", "--include-deleted",
                    "--discovery-dir", daemon.paths.discovery_dir.string()},
                   handlers, daemon.settings);
  };

  const auto export_path = dir.write("export.json", R"([{"id": "m", "memory": "Archival: the cat is named Miso"},
      {"id": "r", "memory": "Archival: the dog is named Rex"}])");
  ASSERT_EQ(run("supermemory", export_path).code, 0);
  const Json listed = daemon_call(daemon, "sdk_nodes", {{"filter_type", "all"}, {"limit", 100}});
  for (const auto& entry : listed["nodes"]) {
    const std::string id = entry.value("node_id", std::string());
    // The daemon gives out its own ids, unrelated to the export's "m" and "r", so the memory to
    // forget has to be found by its text.
    if (daemon_call(daemon, "sdk_show", {{"node_id", id}})["content"] == "Archival: the cat is named Miso")
      daemon_call(daemon, "sdk_forget", {{"node_id", id}});
  }
  const auto again = run("supermemory", export_path);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("  imported   : 0 memories\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("  left alone : 1 records whose memory was forgotten here; not brought in again\n"),
            std::string::npos)
      << again.out;
  // The forgotten memory is neither listed any more nor written again, and the other one, already
  // there from the first run, is not doubled in the count: 0 imported, 1 left alone.
  EXPECT_EQ(daemon_memories(daemon), (std::map<std::string, std::string>{{"Archival: the dog is named Rex", "active"}}));

  using Null = std::monostate;
  const fs::path tencentdb = dir / "tencentdb";
  fs::create_directories(tencentdb);
  {
    // The block ends the fixture's connection before the switch reads the same database; the block
    // further down does so for the same reason.
    interchange::testing::SqliteFixture db(tencentdb / "vectors.db");
    db.exec(interchange::testing::TENCENTDB_SCHEMA);
    db.insert(interchange::testing::TENCENTDB_L1_INSERT,
              {"r1", "The alarm code is 4455 Jaguarmint.", "u1", 0, "1700", "1700", Null{}});
  }
  ASSERT_EQ(run("tencentdb", tencentdb).code, 0);
  {
    interchange::testing::SqliteFixture db(tencentdb / "vectors.db");
    // A deletion in the source leaves two traces: the record is gone from its table and an audit
    // row names r1 as deleted. The text is no longer there to import, so the second run can only
    // act on the memory it wrote from r1 before.
    db.exec("DELETE FROM l1_records WHERE record_id = 'r1'");
    db.insert(interchange::testing::TENCENTDB_AUDIT_INSERT, {"r1", 1900, 2, "L1", "delete"});
  }
  const auto deleted = run("tencentdb", tencentdb);
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_NE(deleted.out.find("  imported   : 0 memories\n"), std::string::npos) << deleted.out;
  EXPECT_NE(deleted.out.find("  retracted  : 1 memories the source marked deleted\n"), std::string::npos)
      << deleted.out;
  // The retracted memory keeps its text and changes its state, and the map has just these two
  // entries, so the deletion added no memory of its own.
  EXPECT_EQ(daemon_memories(daemon), (std::map<std::string, std::string>{{"Archival: the dog is named Rex", "active"},
                                                                          {"The alarm code is 4455 Jaguarmint.",
                                                                           "retracted"}}));
  EXPECT_EQ(daemon.stop().code, 0);
}

#endif

}  // namespace
}  // namespace orvel::cli::testing
