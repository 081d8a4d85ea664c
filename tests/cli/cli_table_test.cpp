// The command table and the dispatcher's store check: what parses, what is a
// usage error (status 2), and which commands are not part of this build.
#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"

namespace orvel::cli::testing {
namespace {

// Checks command lines at three depths: the parser alone, the store check on parsed options, and
// the whole program through run_cli with its status and output. The helper here serves the first
// two: it runs parse_args inside capture, so text printed while parsing stays out of the test log,
// and hands the options out through a captured variable because capture returns just a status and
// texts. An empty result means the parse gave no options. The dispatch tests plug in recording
// handlers, so no real backup or update is needed to see where a command goes.
std::optional<Options> parsed(const std::vector<std::string>& args) {
  std::optional<Options> out;
  capture([&] {
    auto outcome = parse_args(args);
    out = outcome.options;
    return outcome.exit_code;
  });
  return out;
}

TEST(CommandTable, UsageErrorsEndWithStatusTwoAndTheLevelsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;  // the usage line's start
  };
  // A switch target is settled while parsing: neither a store nor --wire is refused, and so are
  // both together. The last row has a path and one target, which leaves the capital letter in the
  // source's name as the mistake.
  const std::vector<Case> cases = {
      {{}, "usage: orvel [-h] {start,stop,status,"},
      {{"frobnicate"}, "usage: orvel [-h]"},
      {{"start", "--port", "abc"}, "usage: orvel start [-h]"},
      {{"start", "--bogus"}, "usage: orvel start [-h]"},
      {{"verify", "--data-dir", "d", "--in", "x"}, "usage: orvel verify [-h]"},
      {{"export", "--db", "s.db"}, "usage: orvel export [-h]"},
      {{"switch", "--from", "letta", "--path", "p"}, "usage: orvel switch [-h]"},
      {{"switch", "--from", "letta", "--path", "p", "--db", "x", "--wire"}, "usage: orvel switch [-h]"},
      {{"switch", "--from", "Letta", "--path", "p", "--db", "x"}, "usage: orvel switch [-h]"},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err.rfind(c.usage, 0), 0u) << r.err;
    // The leading newline requires the error to start a line of its own after the usage text.
    EXPECT_NE(r.err.find("\norvel: error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_NE(run_cli({"start", "--port", "abc"}).err.find("invalid int value: 'abc'"), std::string::npos);
}

TEST(CommandTable, HelpGoesToStandardOutputWithStatusZero) {
  const auto program = run_cli({"--help"});
  EXPECT_EQ(program.code, 0);
  EXPECT_NE(program.out.find("Run Orvel, and look after your memories."), std::string::npos);
  EXPECT_NE(program.out.find("  export                Export your memories to an open file"), std::string::npos);

  const auto backup = run_cli({"backup", "-h"});
  EXPECT_EQ(backup.code, 0);
  for (const char* shown : {"--data-dir", "--db", "--out", "--status", "--backup-dir"})
    EXPECT_NE(backup.out.find(shown), std::string::npos) << shown;
  // Hidden from the help, yet still accepted by the parser, as the scheduled command line in
  // FieldsAndDefaults shows.
  for (const char* hidden : {"--scheduled-run", "--keep", "--label", "--json"})
    EXPECT_EQ(backup.out.find(hidden), std::string::npos) << hidden;

  // --wire needs nothing beyond this program and a running engine.
  const auto sw = run_cli({"switch", "--help"});
  EXPECT_EQ(sw.code, 0);
  EXPECT_NE(sw.out.find("Write through a RUNNING engine over its public wire"), std::string::npos) << sw.out;
  EXPECT_EQ(sw.out.find("package"), std::string::npos) << sw.out;
  // What becomes of the source's deletions, as the report's line says it.
  std::string flowing;
  // Undoes the help's line wrapping so that a sentence can be sought whole: "are\nNOT" becomes
  // "are NOT". Just newlines are folded; spaces that indent a continuation line would stay and
  // break the match.
  for (const char c : sw.out)
    if (c != '\n' || (!flowing.empty() && flowing.back() != ' ')) flowing += c == '\n' ? ' ' : c;
  EXPECT_NE(flowing.find("Memories the source marks DELETED are NOT brought across, and a memory an earlier switch "
                         "brought in from one of them stays as it is; --include-deleted brings them in retracted "
                         "instead, and retracts such a memory."),
            std::string::npos)
      << sw.out;
  EXPECT_EQ(flowing.find("honoured"), std::string::npos) << sw.out;
}

TEST(CommandTable, FieldsAndDefaults) {
  const auto start = parsed({"start"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->port, 0);
  EXPECT_FALSE(start->data_dir);

  const auto scheduled =
      parsed({"backup", "--scheduled-run", "--keep", "3", "--label", "nightly", "--json", "--db", "s.db"});
  ASSERT_TRUE(scheduled);
  EXPECT_TRUE(scheduled->scheduled_run && scheduled->json);
  EXPECT_EQ(scheduled->keep, 3);
  EXPECT_EQ(scheduled->label, "nightly");
  EXPECT_EQ(parsed({"backup", "--db", "s.db"})->label, "scheduled");

  const auto sw = parsed({"switch", "--from", "mem0", "--path", "p", "--wire", "--max-records", "50"});
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->max_records, 50);
  EXPECT_EQ(sw->source_system, "mem0");
  EXPECT_FALSE(parsed({"switch", "--from", "mem0", "--path", "p", "--wire"})->max_records);
}

TEST(StoreCheck, RulesInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> error;
    std::optional<std::string> db;
  };
  // An empty value counts as not given: an empty --data-dir beside --db x is no conflict and
  // leaves x. A status report can do with --backup-dir in place of a store.
  const std::vector<Case> cases = {
      {{"export", "--out", "o", "--data-dir", "d", "--db", "x"}, "give either --data-dir or --db, not both", {}},
      {{"export", "--out", "o"}, "a store is required: give --data-dir (or --db)", {}},
      {{"export", "--out", "o", "--db", ""}, "a store is required: give --data-dir (or --db)", {}},
      {{"export", "--out", "o", "--data-dir", "", "--db", "x"}, std::nullopt, "x"},
      {{"import", "--in", "i", "--data-dir", "d"}, std::nullopt, (fs::path("d") / "db" / "orvel_memory.db").string()},
      {{"backup", "--status"}, "a store is required: give --data-dir (or --db)", {}},
      {{"backup", "--status", "--backup-dir", "b"}, std::nullopt, {}},
      {{"switch", "--from", "mem0", "--path", "p", "--wire"}, std::nullopt, {}},
      {{"update"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Not const, because the check also writes to the options: --data-dir d comes back as the
    // database path below d.
    auto options = parsed(c.args);
    ASSERT_TRUE(options) << ::testing::PrintToString(c.args);
    EXPECT_EQ(_normalize_store_args(*options), c.error) << ::testing::PrintToString(c.args);
    if (c.db) {
      EXPECT_EQ(options->db, c.db);
    }
  }
}

TEST(Dispatch, RoutesTheOtherCommandsAndSaysWhenOneIsNotHere) {
  std::vector<std::string> called;
  CommandHandlers handlers;
  auto record = [&](const char* name) {
    // The name is captured by value, since record's parameter is gone by the time the handler
    // runs. Status 7 differs from the 0, 1 and 2 expected elsewhere here, so it shows that the
    // handler's own result came through.
    return [&called, name](const Options&) {
      called.emplace_back(name);
      return 7;
    };
  };
  handlers.backup_status = record("status");
  handlers.scheduled_backup = record("scheduled");
  handlers.backup_command = record("backup");
  handlers.update = record("update");
  // With both flags given, --status wins over --scheduled-run.
  EXPECT_EQ(run_cli({"backup", "--status", "--scheduled-run", "--backup-dir", "b"}, handlers).code, 7);
  EXPECT_EQ(run_cli({"backup", "--scheduled-run", "--db", "s.db"}, handlers).code, 7);
  // verify shares the handler of plain backup, hence the third entry, "backup", in the list below.
  EXPECT_EQ(run_cli({"verify", "--in", "x.orvelbak"}, handlers).code, 7);
  // The store check refuses two stores before the handler is reached, so "update" is missing from
  // the list.
  EXPECT_EQ(run_cli({"update", "--data-dir", "d", "--db", "x"}, handlers).code, 2);
  EXPECT_EQ(called, (std::vector<std::string>{"status", "scheduled", "backup"}));

  // A missing --out is found after parsing, so the usage shown is the program's and not the backup
  // command's.
  const auto no_out = run_cli({"backup", "--db", "s.db"}, handlers);
  EXPECT_EQ(no_out.code, 2);
  EXPECT_NE(no_out.err.find("usage: orvel [-h]"), std::string::npos);
  EXPECT_NE(no_out.err.find("orvel: error: orvel backup needs --out (or --status to just report)"),
            std::string::npos);

  // Spelling out the first element's type lets the compiler deduce the list's type; the bare
  // braces after it could not.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"change-passphrase"}, {"rotate-key"}, {"restore", "--db", "x", "--in", "b"},
        {"switch", "--from", "mem0", "--path", "p", "--wire"}}) {
    const auto r = run_cli(args);
    EXPECT_EQ(r.code, 1) << args.front();
    EXPECT_NE(r.err.find("[error] 'orvel " + args.front() + "' is not part of this build yet"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvel::cli::testing
