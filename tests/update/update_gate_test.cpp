// The backup offered before an update.
#include <gtest/gtest.h>


#include "update/release_fixture.hpp"
#include "orvel/base/regex.hpp"
#include "support/fake_clock.hpp"

namespace {

namespace up = orvel::update;
using orvel::update_testing::Harness;

const std::string kNoTerminal =
    "[error] cannot ask about the pre-update backup (no interactive terminal). Rerun with --db <store> "
    "--backup-out <file> to back up first, or --no-backup to skip. Nothing was changed.\n";
const std::string kSkip = std::string(up::_SKIP_BACKUP_WARNING) + "\n";
const std::string kQuestion = "Back up your store first? [Y/n] ";
const std::string kPathPrompt = "Path to the store to back up (--db): ";

up::UpdateOptions options(bool no_backup, std::optional<std::string> out, std::optional<std::string> db) {
  up::UpdateOptions o;
  o.no_backup = no_backup;
  o.backup_out = std::move(out);
  o.db = std::move(db);
  return o;
}

TEST(UpdateGate, OutcomesByOptionsTerminalAndAnswers) {
  const std::string written = "[ok] backup written: 3 nodes and 2 edges to ";
  const std::string doors = "[note] it opens with your passphrase or your recovery key.\n";
  const struct {
    const char* label;
    up::UpdateOptions args;
    bool terminal;
    std::vector<std::string> answers;
    std::optional<int> result;
    std::string out;
    std::string err;
    std::string backup_db;   // "" when no backup is written
    std::string backup_out;  // "*" for the default name
  } cases[] = {
      {"no-backup wins", options(true, "b.orvelbak", "s.db"), true, {}, std::nullopt, kSkip, "", "", ""},
      {"no terminal, no out", options(false, std::nullopt, "s.db"), false, {}, 1, "", kNoTerminal, "", ""},
      {"db and out without terminal", options(false, "b.orvelbak", "s.db"), false, {}, std::nullopt,
       written + "b.orvelbak\n" + doors, "", "s.db", "b.orvelbak"},
      {"out without db, no terminal", options(false, "b.orvelbak", std::nullopt), false, {}, 1, "",
       "[error] --backup-out needs the store path too: add --db <store>. Nothing was changed.\n", "", ""},
      {"out without db asks the path", options(false, "b.orvelbak", std::nullopt), true, {"  typed.db \t"},
       std::nullopt, kPathPrompt + written + "b.orvelbak\n" + doors, "", "typed.db", "b.orvelbak"},
      {"blank path refused", options(false, "b.orvelbak", std::nullopt), true, {"   "}, 1, kPathPrompt,
       "[error] no store path given. Nothing was changed.\n", "", ""},
      {"enter means yes", options(false, std::nullopt, "s.db"), true, {""}, std::nullopt,
       kQuestion + written + "*\n" + doors, "", "s.db", "*"},
      {"yes and path asked", options(false, std::nullopt, std::nullopt), true, {"y", "store.db"}, std::nullopt,
       kQuestion + kPathPrompt + written + "*\n" + doors, "", "store.db", "*"},
      {"yes then empty path", options(false, std::nullopt, std::nullopt), true, {"Yes", ""}, 1,
       kQuestion + kPathPrompt, "[error] no store path given. Nothing was changed.\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h("https://example.test/");
    h.terminal = c.terminal;
    h.answers = c.answers;
    EXPECT_EQ(up::_backup_gate(c.args, h.hooks), c.result);
    std::string want_out = c.out;
    if (c.backup_out == "*" && h.backups.size() == 1) {
      const auto at = want_out.find("*\n");
      want_out.replace(at, 1, h.backups[0].out);
    }
    EXPECT_EQ(h.out.str(), want_out);
    EXPECT_EQ(h.err.str(), c.err);
    if (c.backup_db.empty()) {
      EXPECT_TRUE(h.backups.empty());
    } else {
      ASSERT_EQ(h.backups.size(), 1u);
      EXPECT_EQ(h.backups[0].db, c.backup_db);
      if (c.backup_out != "*") {
        EXPECT_EQ(h.backups[0].out, c.backup_out);
      }
      EXPECT_EQ(h.backups[0].passphrase, "pw");
      EXPECT_EQ(h.backups[0].engine_version, "1.2.0");
    }
  }
}

TEST(UpdateGate, AnswersStartingWithNMeanNo) {
  for (const char* answer : {"n", "N", "no", "  NO  ", "nope", "\tn"}) {
    Harness h("https://example.test/");
    h.terminal = true;
    h.answers = {answer};
    EXPECT_EQ(up::_backup_gate(options(false, std::nullopt, "s.db"), h.hooks), std::nullopt) << answer;
    EXPECT_EQ(h.out.str(), kQuestion + kSkip) << answer;
    EXPECT_TRUE(h.backups.empty()) << answer;
  }
  for (const char* answer : {"y", "Y", "yes", "sure", " "}) {
    Harness h("https://example.test/");
    h.terminal = true;
    h.answers = {answer};
    EXPECT_EQ(up::_backup_gate(options(false, std::nullopt, "s.db"), h.hooks), std::nullopt) << answer;
    EXPECT_EQ(h.backups.size(), 1u) << answer;
  }
}

TEST(UpdateGate, DefaultNameIsStampedAndBare) {
  Harness h("https://example.test/");
  orvel::testing::FakeClock clock(orvel::base::from_civil(2026, 3, 4, 5, 6, 7));
  h.hooks.clock = &clock;
  h.terminal = true;
  h.answers = {""};
  // The writer puts the container where it is told: a bare name lands in the
  // working directory.
  h.hooks.write_backup = [&](const std::string&, const std::string& out, const std::string&, const std::string&) {
    std::ofstream(out) << "container";
    h.backups.push_back({"", out, "", ""});
    up::BackupStats s;
    s.doors = {"passphrase"};
    return s;
  };
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(h.tmp.path());
  const auto result = up::_backup_gate(options(false, std::nullopt, "s.db"), h.hooks);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(result, std::nullopt);
  ASSERT_EQ(h.backups.size(), 1u);
  const std::string name = h.backups[0].out;
  EXPECT_TRUE(orvel::base::Regex("^orvel-backup-2026030[345]-\\d{6}\\.orvelbak$").fullmatch(name)) << name;
  EXPECT_TRUE(std::filesystem::exists(h.tmp.path() / name));
  // An unencrypted store opens with the passphrase only.
  EXPECT_EQ(h.out.str(), kQuestion + "[ok] backup written: 0 nodes and 0 edges to " + name +
                             "\n[note] it opens with your passphrase.\n");
}

TEST(UpdateGate, BackupFailureStopsTheUpdate) {
  Harness h("https://example.test/");
  h.passphrase = "";
  EXPECT_EQ(up::_backup_gate(options(false, "b.orvelbak", "s.db"), h.hooks), 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(),
            "[error] backup failed: a backup is encrypted, so it needs your passphrase; set ORVEL_STORAGE_PASSWORD. "
            "The update was NOT started.\n");
  // Without a writer in the build the backup fails the same way.
  h.hooks.write_backup = nullptr;
  h.err.str("");
  EXPECT_EQ(up::_do_backup("s.db", "b.orvelbak", h.hooks), 1);
  EXPECT_EQ(h.err.str(), "[error] backup failed: this build has no backup writer. The update was NOT started.\n");
}

}  // namespace
