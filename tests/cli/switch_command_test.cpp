// `orvel switch`: reading failures, the dry run, progress, the summary,
// exit statuses, closing the writer, and --wire against a running daemon.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_fixture.hpp"
#include "interchange/fixtures.hpp"
#include "interchange/recording_writer.hpp"
#include "orvel/cli/cli_switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/signals.hpp"

namespace orvel::cli::testing {
namespace {

using interchange::testing::RecordingWriter;

// A supermemory export of `count` v4 entries; entry i is forgotten when in `forgotten`.
fs::path supermemory_export(const orvel::testing::TempDir& dir, int count, const std::set<int>& forgotten = {},
                            const std::set<int>& revisions = {}) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    base::Json entry = base::Json::object();
    entry["id"] = "e" + std::to_string(i);
    entry["memory"] = "memory number " + std::to_string(i);
    if (forgotten.contains(i)) entry["isForgotten"] = true;
    if (revisions.contains(i)) {
      entry["version"] = 2;
      entry["history"] = base::Json::array({{{"id", "p" + std::to_string(i)}, {"memory", "before"}, {"version", 1}}});
    }
    text += entry.dump() + "\n";
  }
  return dir.write("export.jsonl", text);
}

class SwitchCommand : public ::testing::Test {
 protected:
  Captured run(std::vector<std::string> args) {
    CommandHandlers handlers;
    SwitchSettings settings;
    settings.open_writer = [this](const Options& options) -> std::unique_ptr<interchange::MemoryWriter> {
      ++opened_;
      if (open_error_) throw std::runtime_error(*open_error_);
      writer_ = std::make_shared<RecordingWriter>();
      writer_->fail_content = fail_;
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
    Probe(std::shared_ptr<RecordingWriter> inner, int& closed, const std::optional<std::string>& close_error)
        : inner_(std::move(inner)), closed_(closed), close_error_(close_error) {}
    std::string remember(const std::string& c, const std::string& x) override { return inner_->remember(c, x); }
    bool supersede(const std::string& a, const std::string& b) override { return inner_->supersede(a, b); }
    bool retract(const std::string& n, const std::string& r) override { return inner_->retract(n, r); }
    void close() override {
      ++closed_;
      if (close_error_) throw std::runtime_error(*close_error_);
    }

   private:
    std::shared_ptr<RecordingWriter> inner_;
    int& closed_;
    const std::optional<std::string>& close_error_;
  };

  orvel::testing::TempDir dir_;
  int opened_ = 0;
  int closed_ = 0;
  std::optional<std::string> open_error_;
  std::optional<std::string> close_error_;
  std::set<std::string> fail_;
  std::shared_ptr<RecordingWriter> writer_;
  Options last_options_;
};

TEST_F(SwitchCommand, ReadFailuresOpenNoWriter) {
  const std::string missing = (dir_ / "nope.db").string();
  auto out = run({"--from", "mem0", "--path", missing, "--db", (dir_ / "t.db").string()});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.err, "[error] no mem0 store at " + missing + "\n");
  const fs::path other = dir_ / "other.db";
  interchange::testing::SqliteFixture(other).exec("CREATE TABLE x (y)");
  out = run({"--from", "mem0", "--path", other.string(), "--db", (dir_ / "t.db").string()});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.err.rfind("[error] could not read the mem0 store at " + other.string() + ": " + other.string() +
                              " does not carry a mem0 'history' table",
                          0),
            0u)
      << out.err;
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(run({"--from", "zep", "--path", "x", "--db", "y"}).code, 2);
}

TEST_F(SwitchCommand, DryRunCountsAndNeverOpens) {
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
  out = run({"--from", "supermemory", "--path", path, "--wire", "--discovery-dir", (dir_ / "none").string(),
             "--dry-run", "--max-records", "152", "--include-deleted"});
  EXPECT_EQ(out.code, 0);
  EXPECT_NE(out.out.find("  would import: 152 memories\n  revisions   : 2 would"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("left behind"), std::string::npos);
  EXPECT_EQ(out.out.find("[notice]"), std::string::npos);
  EXPECT_EQ(opened_, 0);
}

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
  EXPECT_EQ(closed_, 3);
}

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
  for (const int failing : {25, 20}) {
    const auto path = supermemory_export(dir_, 30).string();
    fail_.clear();
    for (int i = 0; i < failing; ++i) fail_.insert("memory number " + std::to_string(i));
    const auto out = run({"--from", "supermemory", "--path", path, "--db", (dir_ / "t.db").string()});
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.out.rfind("Switch from supermemory finished WITH ERRORS:\n", 0), 0u);
    const auto lines = lines_of(out.err);
    EXPECT_EQ(lines[1], "[error] " + std::to_string(failing) + " record(s) failed:");
    EXPECT_EQ(lines[2], "  import supermemory:e0: boom");
    EXPECT_EQ(lines.size(), failing == 25 ? 23u : 22u) << out.err;
    if (failing == 25) {
      EXPECT_EQ(lines[22], "  ... and 5 more");
    }
  }
  fail_ = {"memory number 0"};
  const auto path = supermemory_export(dir_, 1).string();
  const auto nothing = run({"--from", "supermemory", "--path", path, "--db", (dir_ / "t.db").string()});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.out.rfind("Switch from supermemory IMPORTED NOTHING:\n", 0), 0u);
  // Everything skipped, nothing failed: complete.
  fail_.clear();
  const auto skipped = run({"--from", "supermemory", "--path", supermemory_export(dir_, 2, {0, 1}).string(), "--db",
                            (dir_ / "t.db").string()});
  EXPECT_EQ(skipped.code, 0);
  EXPECT_EQ(skipped.out.rfind("Switch from supermemory complete:\n", 0), 0u);
}

TEST_F(SwitchCommand, OpenFailuresAndStop) {
  const auto path = supermemory_export(dir_, 3).string();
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
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(writer_->calls.size(), 1u);
}

TEST_F(SwitchCommand, EngineWriterOnAStoreAndMissingDaemon) {
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  const fs::path history = dir_ / "history.db";
  interchange::testing::SqliteFixture db(history);
  db.exec(interchange::testing::MEM0_SCHEMA);
  using Null = std::monostate;
  const char* insert = interchange::testing::MEM0_INSERT;
  db.insert(insert, {"h1", "m1", Null{}, "Prefers window seats", "add", "2024-01-01", Null{}, 0, "u", Null{}})
      .insert(insert, {"h2", "m1", "Prefers window seats", "Prefers aisle seats now", "update", "2024-02-01", Null{}, 0,
                       "u", Null{}})
      .insert(insert, {"h3", "m2", Null{}, "Owns a grey cat", "add", "2024-01-01", Null{}, 0, "u", Null{}})
      .insert(insert, {"h4", "m2", Null{}, Null{}, "delete", "2024-03-01", Null{}, 1, "u", Null{}});
  const std::string store = (dir_ / "store.db").string();
  CommandHandlers handlers;
  SwitchSettings settings;
  settings.open_writer = [](const Options& options) -> std::unique_ptr<interchange::MemoryWriter> {
    return interchange::EngineWriter::open(*options.db, "mock");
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

#ifdef ORVEL_SERVER_PROGRAM

TEST(SwitchCommandWire, WritesThroughTheRunningDaemon) {
  orvel::testing::TempDir dir;
  SecretFreeEnv secrets;
  ProcessEnvScope offline{{"HF_HUB_OFFLINE", "1"}};
  const auto settings = mock_daemon_settings();
  const std::string data_dir = (dir.path() / "data").string();
  const auto paths = cli::resolve_paths(data_dir);
  const auto started = run_cli({"start", "--data-dir", data_dir}, {}, settings);
  ASSERT_EQ(started.code, 0) << started.err;

  const auto path = dir.write("export.json", R"([{"id": "h", "memory": "Speaks Norwegian fluently", "version": 2,
      "history": [{"id": "a", "memory": "Is learning Norwegian", "version": 1}]},
      {"id": "d", "content": "A forgotten trip plan", "title": "t"}])");
  CommandHandlers handlers;
  add_switch_handlers(handlers);
  const auto out = run_cli({"switch", "--from", "supermemory", "--path", path.string(), "--wire", "--discovery-dir",
                            paths.discovery_dir.string()},
                           handlers, settings);
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_NE(out.out.find("  imported   : 3 memories\n  superseded : 1 revisions carried across\n"), std::string::npos)
      << out.out;
  const auto status = run_cli({"status", "--data-dir", data_dir}, {}, settings);
  EXPECT_NE(status.out.find("     Memories 3\n"), std::string::npos) << status.out;
  EXPECT_EQ(run_cli({"stop", "--data-dir", data_dir}, {}, settings).code, 0);
}

#endif

}  // namespace
}  // namespace orvel::cli::testing
