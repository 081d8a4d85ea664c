// The plaintext gate: its decision table, the store it reads, the marker it
// records and what it logs.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/text.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using storage::PlaintextRefused;

// Runs the gate in two ways: the decision function is called on hand-set flags, and the enforcing
// function is called on real SQLite files in a temporary folder. A refusal comes out of the
// enforcing function as an exception, which the fixture turns into text, while a start that is let
// through returns its decision. A start let through may also record a marker in the store, and the
// next call on that store reads it, so the order of calls within a test matters. Tests that loop
// over several stores delete the store folder first for that reason.
class PlaintextGateTest : public ::testing::Test {
 public:
  // An opt-out set in the shell that runs the tests would turn the expected refusals into starts.
  void SetUp() override { env.unset(std::string(storage::ENV_ALLOW_PLAINTEXT)); }

  // The "db" folder is not created here, so a test can check that a refusal leaves no folder
  // behind.
  fs::path store() const { return dir / "db" / "store.db"; }

  // A store file with the given statements run on it.
  void make_store(const std::vector<std::string>& statements) {
    // SQLite creates a missing file but not a missing folder.
    fs::create_directories(store().parent_path());
    // The connection is local to this call, so it is gone before a test hands the file to the
    // gate.
    storage::sqlite::Connection c(store().string());
    for (const auto& sql : statements) c.exec(sql.c_str());
  }

  // The refusal text, or "" when the gate let the start through.
  std::string refusal(bool config = false) {
    // Only the gate's own refusal is caught; any other exception escapes and fails the test. The
    // decision of a start let through is dropped here, so tests that need its reason code call the
    // gate directly.
    try {
      storage::enforce_plaintext_gate(store(), config);
    } catch (const PlaintextRefused& e) {
      return e.what();
    }
    return {};
  }

  std::vector<std::pair<std::string, std::string>> metadata_rows() {
    storage::sqlite::Connection c(store().string());
    std::vector<std::pair<std::string, std::string>> out;
    // The key order makes the rows comparable with a fixed list. A key or value that is not text,
    // NULL included, makes std::get throw.
    for (const auto& row : c.query("SELECT key, value FROM metadata ORDER BY key"))
      out.emplace_back(std::get<std::string>(row[0]), std::get<std::string>(row[1]));
    return out;
  }

  TempDir dir;
  EnvScope env;
};

// Tests combine these statements to choose which tables exist, since a store may have metadata
// without nodes, or a nodes table without rows.
const char* kGateMetadataSql = "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)";
const char* kGateNodesSql = "CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT NOT NULL, data JSON NOT NULL)";
const char* kGateOneNodeSql = "INSERT INTO nodes VALUES ('n1', 'hello', '{}')";

TEST(PlaintextGateDecision, FirstMatchingRowDecides) {
  struct Row {
    bool wrapped, content, marker, allow;
    const char* action;
    const char* reason;
    bool write_marker, loud;
  };
  // The flags rank as wrapped, allow, marker, content. The first row sets all four and is still
  // refused, so an opt-out never overrides a wrapped key. A marker is asked for only on a start
  // that goes ahead without one: the third row writes it, the fourth already has it. Only the
  // grandfathered row is loud.
  const Row rows[] = {
      {true, true, true, true, "refuse", "encrypted_no_key", false, false},
      {true, false, false, false, "refuse", "encrypted_no_key", false, false},
      {false, true, false, true, "proceed", "explicit_optout", true, false},
      {false, false, true, true, "proceed", "explicit_optout", false, false},
      {false, true, true, false, "proceed", "acknowledged", false, false},
      {false, true, false, false, "proceed", "grandfathered", true, true},
      {false, false, false, false, "refuse", "fresh_no_optout", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    // The path is the same for every row while the outcomes differ, so the flags alone decide; the
    // path only has to show up in the message, for refusals and starts alike.
    const auto d = storage::evaluate_plaintext_gate({.db_path = "/data/x.db",
                                                     .has_wrapped_dek = r.wrapped,
                                                     .has_content = r.content,
                                                     .marker_present = r.marker,
                                                     .allow_plaintext = r.allow});
    EXPECT_EQ(d.action, r.action);
    EXPECT_EQ(d.reason_code, r.reason);
    EXPECT_EQ(d.write_marker, r.write_marker);
    EXPECT_EQ(d.loud, r.loud);
    EXPECT_NE(d.message.find("/data/x.db"), std::string::npos);
  }
}

TEST(PlaintextGateDecision, RefusalTexts) {
  const std::string fresh = storage::_refuse_fresh_message("/d/s.db");
  const auto lines = base::py_split(fresh, "\n");
  // Stops the test here on a wrong count, as the checks below index into the list. Nine pieces
  // mean eight line breaks.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "[FAIL-CLOSED] Refusing to start with UNENCRYPTED storage.");
  EXPECT_EQ(lines[2], "  /d/s.db");
  EXPECT_EQ(lines[4], "  1. ENCRYPT (recommended): set ORVEL_STORAGE_PASSWORD=<password> and restart.");
  EXPECT_EQ(lines[7], "     to acknowledge that memory will be stored in plaintext.");
  EXPECT_EQ(storage::_refuse_encrypted_message("/d/s.db"),
            "[FAIL-CLOSED] This data directory is ENCRYPTED but no key is configured:\n  /d/s.db\nSet "
            "ORVEL_STORAGE_PASSWORD (and ORVEL_RECOVERY_KEY if the hardware changed) and restart.\nRunning "
            "unencrypted would create a divergent plaintext store alongside your encrypted data.");
}

TEST(PlaintextGateDecision, OptOutWordsAndMarkerReadings) {
  // Case and surrounding whitespace are ignored, but the word must match whole: "yes" counts and
  // "y" does not.
  for (const char* yes : {"1", "true", "YES", " On ", "\tyes\n"}) EXPECT_TRUE(storage::_truthy(std::string(yes))) << yes;
  for (const char* no : {"0", "no", "false", "y", "", "  "}) EXPECT_FALSE(storage::_truthy(std::string(no))) << no;
  EXPECT_FALSE(storage::_truthy(std::nullopt));

  // This word list differs from the opt-out's: "on" is an opt-out but does not mark a store as
  // encrypted.
  for (const char* yes : {"true", " TRUE ", "1", "Yes"}) EXPECT_TRUE(storage::encrypted_marker_reads_true(yes)) << yes;
  for (const char* no : {"false", "0", "on", "", "truee"}) EXPECT_FALSE(storage::encrypted_marker_reads_true(no)) << no;
}

TEST_F(PlaintextGateTest, NoStoreIsRefusedAndNothingIsCreated) {
  const std::string text = refusal();
  EXPECT_EQ(text, storage::_refuse_fresh_message(store()));
  // Opening the path with SQLite to look inside could have created the file, so the missing folder
  // shows that the refusal touched nothing.
  EXPECT_FALSE(fs::exists(store().parent_path()));
}

TEST_F(PlaintextGateTest, EmptyFileCountsAsMissing) {
  fs::create_directories(store().parent_path());
  dir.write("db/store.db", "");
  EXPECT_EQ(refusal(), storage::_refuse_fresh_message(store()));
  // SQLite accepts a zero-byte file as an empty database, so the unchanged size shows that nothing
  // was written into it.
  EXPECT_EQ(fs::file_size(store()), 0u);
}

TEST_F(PlaintextGateTest, OptOutOnNoStoreRecordsTheMarkerOnce) {
  for (const char* word : {"0", "no", "false", ""}) {
    env.set(std::string(storage::ENV_ALLOW_PLAINTEXT), word);
    EXPECT_NE(refusal(), "") << word;
  }
  // The opt-out below must meet a path with no store, so the refused words may not have left one.
  EXPECT_FALSE(fs::exists(store()));

  env.set(std::string(storage::ENV_ALLOW_PLAINTEXT), " On ");
  LogCapture logs;
  auto d = storage::enforce_plaintext_gate(store());
  EXPECT_EQ(d.reason_code, "explicit_optout");
  EXPECT_TRUE(d.write_marker);
  // The gate made the file and the metadata table itself, as no test code created either.
  EXPECT_EQ(metadata_rows(), (std::vector<std::pair<std::string, std::string>>{{"plaintext_acknowledged", "1"}}));
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone,
  // since the store is not encrypted.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(logs.count(spdlog::level::debug, "explicit opt-out"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u);

  env.set(std::string(storage::ENV_ALLOW_PLAINTEXT), "YES");
  d = storage::enforce_plaintext_gate(store());
  EXPECT_EQ(d.reason_code, "explicit_optout");
  // The marker from the first call is found, so the opt-out still decides but nothing is written
  // again.
  EXPECT_FALSE(d.write_marker);

  env.unset(std::string(storage::ENV_ALLOW_PLAINTEXT));
  // With the variable gone, the recorded marker alone lets the start through.
  EXPECT_EQ(storage::enforce_plaintext_gate(store()).reason_code, "acknowledged");
}

TEST_F(PlaintextGateTest, ConfigurationOptOutWinsOverTheEnvironment) {
  env.set(std::string(storage::ENV_ALLOW_PLAINTEXT), "0");
  EXPECT_EQ(refusal(/*config=*/true), "");
  // The environment still says "0" and no configuration opt-out is passed, so this start rests on
  // the marker the previous call recorded.
  EXPECT_EQ(storage::enforce_plaintext_gate(store()).reason_code, "acknowledged");
}

TEST_F(PlaintextGateTest, GrandfatheredStoreWarnsLoudlyOnce) {
  make_store({kGateMetadataSql, kGateNodesSql, kGateOneNodeSql});
  {
    LogCapture logs;
    const auto d = storage::enforce_plaintext_gate(store());
    EXPECT_EQ(d.reason_code, "grandfathered");
    std::vector<std::string> warnings;
    for (const auto& r : logs.records())
      if (r.level == spdlog::level::warn) warnings.push_back(r.message);
    // The warnings are indexed below, so a wrong count must end the test. The message stands
    // between two bars of 60 signs.
    ASSERT_EQ(warnings.size(), 3u) << logs.text();
    EXPECT_EQ(warnings[0], std::string(60, '='));
    EXPECT_EQ(warnings[1], d.message);
    EXPECT_EQ(warnings[2], std::string(60, '='));
  }
  LogCapture logs;
  // The first call recorded the marker, which outranks existing content, so the same store now
  // starts without a warning.
  EXPECT_EQ(storage::enforce_plaintext_gate(store()).reason_code, "acknowledged");
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u);
}

TEST_F(PlaintextGateTest, StoreStates) {
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    bool optout;
    const char* reason;  // "" for a refusal
  };
  // Content means rows in nodes, not the table's presence, and a missing nodes table reads as no
  // content, not as an unreadable store. The marker counts by being there: its value '0' still
  // acknowledges. With memories present, the opt-out is the reason given, not "grandfathered".
  const Case cases[] = {
      {"empty nodes table", {kGateMetadataSql, kGateNodesSql}, false, ""},
      {"metadata without nodes", {kGateMetadataSql}, false, ""},
      {"marker of any value", {kGateMetadataSql, "INSERT INTO metadata VALUES ('plaintext_acknowledged', '0')"}, false,
       "acknowledged"},
      {"memories under the opt-out", {kGateMetadataSql, kGateNodesSql, kGateOneNodeSql}, true, "explicit_optout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tables or a marker left by the previous case would make CREATE TABLE fail or change the
    // outcome.
    fs::remove_all(store().parent_path());
    make_store(c.sql);
    if (c.optout)
      env.set(std::string(storage::ENV_ALLOW_PLAINTEXT), "1");
    else
      env.unset(std::string(storage::ENV_ALLOW_PLAINTEXT));
    if (*c.reason == '\0')
      EXPECT_EQ(refusal(), storage::_refuse_fresh_message(store()));
    else
      EXPECT_EQ(storage::enforce_plaintext_gate(store()).reason_code, c.reason);
  }
}

TEST_F(PlaintextGateTest, EncryptedStoresAreRefusedEvenUnderTheOptOut) {
  env.set(std::string(storage::ENV_ALLOW_PLAINTEXT), "1");
  // The second store also holds a memory, so it would pass as an existing plaintext store if its
  // encrypted mark were not read first; ' True ' also checks that spaces and case do not hide the
  // mark.
  const std::vector<std::vector<std::string>> stores = {
      {kGateMetadataSql, "INSERT INTO metadata VALUES ('wrapped_dek', '')"},
      // A 1.0 store: marked encrypted, with no wrapped key.
      {kGateMetadataSql, "INSERT INTO metadata VALUES ('encrypted', ' True ')", kGateNodesSql, kGateOneNodeSql},
  };
  for (const auto& sql : stores) {
    fs::remove_all(store().parent_path());
    make_store(sql);
    const auto before = dir.read("db/store.db");
    EXPECT_EQ(refusal(/*config=*/true), storage::_refuse_encrypted_message(store()));
    // Both opt-outs are on, yet no marker may reach an encrypted store: the file stays the same
    // byte for byte.
    EXPECT_EQ(dir.read("db/store.db"), before);
  }
}

TEST_F(PlaintextGateTest, UnreadableStoreIsRefusedEvenUnderTheOptOut) {
  fs::create_directories(store().parent_path());
  // The file is not empty, so it cannot count as missing, and it lacks the SQLite header, so
  // reading it fails.
  dir.write("db/store.db", std::string(4096, 'x'));
  for (bool optout : {false, true}) {
    const std::string text = refusal(optout);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix.
    EXPECT_EQ(text.rfind("[FAIL-CLOSED] Refusing to start: the store could not be read", 0), 0u) << text;
    // SQLite's own error text is carried into the refusal, which tells the user why the read
    // failed.
    EXPECT_NE(text.find("file is not a database"), std::string::npos) << text;
  }
  EXPECT_EQ(dir.read("db/store.db"), std::string(4096, 'x'));
}

TEST_F(PlaintextGateTest, MarkerThatCannotBeWrittenStillProceeds) {
  // A regular file in place of a parent folder makes creating the store's folder fail, whatever
  // rights the test runs with.
  dir.write("blocker", "a file where a folder should be");
  const fs::path blocked = dir / "blocker" / "db" / "store.db";
  LogCapture logs;
  // The opt-out has already decided the start, so failing to record it costs a warning that names
  // the path, not an exception.
  const auto d = storage::enforce_plaintext_gate(blocked, /*allow_plaintext_config=*/true);
  EXPECT_EQ(d.action, "proceed");
  EXPECT_EQ(logs.count(spdlog::level::warn, "[plaintext-gate] could not persist plaintext marker on " + blocked.string()),
            1u)
      << logs.text();
}

}  // namespace
}  // namespace orvel::testing
