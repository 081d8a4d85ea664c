// The backup offered before an update.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>

#include "update/release_fixture.hpp"
#include "orvel/base/regex.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"
#include "support/fake_clock.hpp"

namespace {

namespace up = orvel::update;
using orvel::update_testing::Harness;

const std::string kNoTerminal =
    "[error] cannot ask about the pre-update backup (no interactive terminal). Rerun with --db <store> "
    "--backup-out <file> to back up first, or --no-backup to skip. Nothing was changed.\n";
// The warning is stored without its line end, which is added here to match the printed form.
const std::string kSkip = std::string(up::_SKIP_BACKUP_WARNING) + "\n";
// The prompts have no line end, so in the captured output the next message follows directly on the
// same line.
const std::string kQuestion = "Back up your store first? [Y/n] ";
const std::string kPathPrompt = "Path to the store to back up (--db): ";

// An empty optional stands for an option that was not given, which the gate treats differently
// from one with a value.
up::UpdateOptions options(bool no_backup, std::optional<std::string> out, std::optional<std::string> db) {
  up::UpdateOptions o;
  o.no_backup = no_backup;
  o.backup_out = std::move(out);
  o.db = std::move(db);
  return o;
}

TEST(UpdateGate, OutcomesByOptionsTerminalAndAnswers) {
  // The 3 nodes and 2 edges are the counts that the harness's backup writer reports.
  const std::string written = "[ok] backup written: 3 nodes and 2 edges to ";
  // Built from the harness's two doors, "passphrase" and "recovery key", joined with "or".
  const std::string doors = "[note] it opens with your passphrase or your recovery key.\n";
  const struct {
    const char* label;
    up::UpdateOptions args;
    bool terminal;
    std::vector<std::string> answers;
    // Empty means that the gate lets the update go on, with or without a backup; a number is the
    // exit code the command stops with.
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
    // Each case gets its own harness, so answers, output and recorded backups start empty.
    Harness h("https://example.test/");
    h.terminal = c.terminal;
    h.answers = c.answers;
    // Calls the gate alone, so these cases need no release server.
    EXPECT_EQ(up::_backup_gate(c.args, h.hooks), c.result);
    std::string want_out = c.out;
    // The default name carries a time stamp and cannot be written into the table, so the "*" is
    // replaced by the name the writer was given. If no backup was recorded, the "*" stays and the
    // comparison below fails.
    if (c.backup_out == "*" && h.backups.size() == 1) {
      const auto at = want_out.find("*\n");
      want_out.replace(at, 1, h.backups[0].out);
    }
    EXPECT_EQ(h.out.str(), want_out);
    EXPECT_EQ(h.err.str(), c.err);
    if (c.backup_db.empty()) {
      EXPECT_TRUE(h.backups.empty());
    } else {
      // ASSERT and not EXPECT, so the test ends here before it indexes an empty list.
      ASSERT_EQ(h.backups.size(), 1u);
      EXPECT_EQ(h.backups[0].db, c.backup_db);
      if (c.backup_out != "*") {
        EXPECT_EQ(h.backups[0].out, c.backup_out);
      }
      // The passphrase comes from the secrets hook and the version from the engine hook; neither
      // is part of the options.
      EXPECT_EQ(h.backups[0].passphrase, "pw");
      EXPECT_EQ(h.backups[0].engine_version, "1.2.0");
    }
  }
}

TEST(UpdateGate, AnswersStartingWithNMeanNo) {
  // The answer is trimmed and its first letter compared without regard to case: "  NO  " and "\tn"
  // both come down to an n.
  for (const char* answer : {"n", "N", "no", "  NO  ", "nope", "\tn"}) {
    Harness h("https://example.test/");
    h.terminal = true;
    h.answers = {answer};
    EXPECT_EQ(up::_backup_gate(options(false, std::nullopt, "s.db"), h.hooks), std::nullopt) << answer;
    // Declining prints the same warning as --no-backup does.
    EXPECT_EQ(h.out.str(), kQuestion + kSkip) << answer;
    EXPECT_TRUE(h.backups.empty()) << answer;
  }
  // Anything that does not start with n counts as yes, even " ", which is empty once trimmed and
  // so equals pressing Enter.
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
  // A fixed moment, so the date in the default name is known beforehand.
  orvel::testing::FakeClock clock(orvel::base::from_civil(2026, 3, 4, 5, 6, 7));
  h.hooks.clock = &clock;
  h.terminal = true;
  h.answers = {""};
  // The writer puts the container where it is told: a bare name lands in the
  // working directory.
  h.hooks.write_backup = [&](const std::string&, const std::string& out, const std::string&, const std::string&) {
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the gate goes on.
    std::ofstream(out) << "container";
    // Only the name matters here, so the other fields of the record stay empty.
    h.backups.push_back({"", out, "", ""});
    up::BackupStats s;
    // With a single door the message has no "or" in it.
    s.doors = {"passphrase"};
    return s;
  };
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is changed for this one call and put
  // back before any assertion can end the test.
  std::filesystem::current_path(h.tmp.path());
  const auto result = up::_backup_gate(options(false, std::nullopt, "s.db"), h.hooks);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(result, std::nullopt);
  ASSERT_EQ(h.backups.size(), 1u);
  const std::string name = h.backups[0].out;
  // Without a shift between time zones the name is orvel-backup-20260304-050607.orvelbak. The day
  // may be one off either way, and the time is any six digits, so the test does not depend on the
  // machine's zone. Matching the full name also rules out a folder in front of it.
  EXPECT_TRUE(orvel::base::Regex("^orvel-backup-2026030[345]-\\d{6}\\.orvelbak$").fullmatch(name)) << name;
  EXPECT_TRUE(std::filesystem::exists(h.tmp.path() / name));
  // An unencrypted store opens with the passphrase only.
  EXPECT_EQ(h.out.str(), kQuestion + "[ok] backup written: 0 nodes and 0 edges to " + name +
                             "\n[note] it opens with your passphrase.\n");
}

TEST(UpdateGate, BackupFailureStopsTheUpdate) {
  Harness h("https://example.test/");
  // Makes the harness's backup writer throw, as it would with no passphrase set.
  h.passphrase = "";
  EXPECT_EQ(up::_backup_gate(options(false, "b.orvelbak", "s.db"), h.hooks), 1);
  // With both paths given there was nothing to ask, so no prompt was printed before the failure.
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

// The update command with a backup that fails in its own way: a failed
// backup when no stop signal came, the interrupt when one did (a wait that
// the signal ended fails like this). Either way nothing is downloaded.
TEST(UpdateGate, ABackupThatFailsWhileAStopSignalCameEndsTheUpdateAsInterrupted) {
  // Shared by all passes, so its request log grows over the whole test.
  orvel::update_testing::ReleaseServer server;
  server.publish({{"orvel-1.3.0-py3-none-any.whl", orvel::update_testing::engine_package("1.3.0")}});
  const std::string failure = "the hardware probe ['lsblk', '-dno', 'SERIAL'] was interrupted";
  // 0 is the pass without a signal, where the same exception has to be reported as an ordinary
  // failed backup.
  for (const int signum : {0, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signum);
    struct ClearFlag {
      ~ClearFlag() { orvel::platform::clear_interrupt_flag(); }
    } clear_flag;
    Harness h(server.base());
    // The return type is spelled out because the body only throws; deduced, it would be void and
    // would not fit the hook.
    h.hooks.write_backup = [&](const std::string&, const std::string&, const std::string&,
                               const std::string&) -> up::BackupStats {
      // Raised before the throw, so the flag is already set when the command handles the failure
      // and has to choose how to end.
      if (signum != 0) orvel::platform::raise_interrupt_flag(signum);
      throw std::runtime_error(failure);
    };
    // What the command ends with: its exit code, or nothing when it ends as
    // interrupted.
    std::optional<int> status;
    try {
      status = up::run_update(options(false, "b.orvelbak", "s.db"), h.hooks);
    } catch (const orvel::platform::Interrupted&) {
      status = std::nullopt;
    }
    // Printed on each pass, which shows that the manifest was read and the update found before the
    // backup began.
    EXPECT_EQ(h.out.str(), "[note] update available: orvel 1.2.0 -> 1.3.0\n");
    if (signum == 0) {
      EXPECT_EQ(status, up::EXIT_ERROR);
      EXPECT_EQ(h.err.str(), "[error] backup failed: " + failure + ". The update was NOT started.\n");
    } else {
      EXPECT_EQ(status, std::nullopt);
      // The writer's own failure text is left out once a signal came: the user stopped the
      // command, and what broke on the way is not the reason it ended.
      EXPECT_EQ(h.err.str(), "[error] nothing was installed.\n");
    }
    EXPECT_EQ(h.download_dirs, 0);
    // Covers the requests of the passes so far: the manifest was fetched, the wheel never.
    for (const auto& asked : server.requests()) EXPECT_EQ(asked, "CHECKSUMS.txt");
  }
}

// Standard input from a pipe for the life of the object. If the code under
// test still waits on it after a generous deadline, a "y" answer comes and
// the pipe is closed, so a read that missed its Ctrl+C fails the test
// instead of hanging it.
class StdinFromPipe {
 public:
  StdinFromPipe() {
    // With no standard input at all, the pipe would take its number.
    if (::fcntl(STDIN_FILENO, F_GETFD) == -1) ::open("/dev/null", O_RDONLY);
    int fds[2];
    // Close-on-exec keeps a child process from inheriting the write end. An inherited copy would
    // hold the pipe open, and the reader would never see the end of the input.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Kept so that the destructor can put the real standard input back. After the swap, descriptor
    // 0 is the pipe's only read end.
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    write_fd_ = fds[1];
    // Started last, when the write end it may have to use is in place.
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // The condition is checked before waiting and after each wake-up, so a notice sent before
      // the wait began is not lost and a stray wake-up does not count.
      if (cv_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) return;
      if (write_fd_ >= 0) {
        // The result is kept in an unused variable because write() may be declared so that
        // ignoring it gives a warning.
        [[maybe_unused]] const auto n = ::write(write_fd_, "y\n", 2);
      }
      // wait_for returns with the lock held again, so the variant that expects the lock is the
      // right one.
      close_input_locked();
    });
  }
  ~StdinFromPipe() {
    {
      // `done_` is set under the lock and the lock released before the notice, so the watchdog can
      // wake and leave at once. It is joined before standard input is restored and the mutex goes
      // away.
      std::lock_guard lock(mutex_);
      done_ = true;
      close_input_locked();
    }
    cv_.notify_all();
    watchdog_.join();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // Does nothing once the input is closed. The text has to fit the pipe's buffer, because nobody
  // may be reading yet and a full pipe would block with the lock held.
  void feed(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (write_fd_ >= 0) {
      [[maybe_unused]] const auto n = ::write(write_fd_, text.data(), text.size());
    }
  }
  void close_input() {
    std::lock_guard lock(mutex_);
    close_input_locked();
  }

 private:
  // The caller must hold mutex_. Setting the descriptor to -1 makes a second call do nothing,
  // which matters because a test, the watchdog and the destructor may all close it, and the number
  // could have been reused by then.
  void close_input_locked() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  int saved_ = -1;
  int write_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// Output that takes a Ctrl+C as soon as a question is flushed to the user.
class CtrlCAtPrompt : public std::stringbuf {
 protected:
  // A flush of the stream ends up here. The buffer is never emptied, so once the question has been
  // written each later flush raises the flag again.
  int sync() override {
    if (str().find("[Y/n] ") != std::string::npos) orvel::platform::raise_interrupt_flag();
    return std::stringbuf::sync();
  }
};

// The real command's answers come from standard input, one line per
// question, and a Ctrl+C while a question waits ends the command instead of
// counting as the end of the input.
TEST(UpdateGate, AnswersFromStandardInputAndCtrlCWhileAsking) {
  enum class Ends { answered, end_of_input, interrupted };
  const struct {
    const char* label;
    std::string typed;
    bool input_closed;
    bool ctrl_c;
    up::UpdateOptions args;
    Ends ends;
    std::string backup_db;  // "" when no backup is written
  } cases[] = {
      {"Ctrl+C at the question", "", false, true, options(false, std::nullopt, "s.db"), Ends::interrupted, ""},
      {"yes", "y\n", false, false, options(false, std::nullopt, "s.db"), Ends::answered, "s.db"},
      {"no", "no\n", false, false, options(false, std::nullopt, "s.db"), Ends::answered, ""},
      {"yes, then the path on the next line", "y\n typed.db \n", false, false,
       options(false, std::nullopt, std::nullopt), Ends::answered, "typed.db"},
      {"a last line without its end", "y\ntyped.db", true, false, options(false, std::nullopt, std::nullopt),
       Ends::answered, "typed.db"},
      {"input closed", "", true, false, options(false, std::nullopt, "s.db"), Ends::end_of_input, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    struct ClearFlag {
      ~ClearFlag() { orvel::platform::clear_interrupt_flag(); }
    } clear_flag;
    Harness h("https://example.test/");
    // Standard input is a pipe in this test, so the gate has to be told that someone is there to
    // ask.
    h.terminal = true;
    // Puts the real reader back in place of the harness's scripted answers, since reading from the
    // descriptor is what is tested.
    h.hooks.read_line = up::default_hooks().read_line;
    CtrlCAtPrompt prompt_buffer;
    std::ostream prompt_out(&prompt_buffer);
    // Only the Ctrl+C case writes to this buffer; the others keep the harness's own output.
    if (c.ctrl_c) h.hooks.out = &prompt_out;
    StdinFromPipe input;
    // Fed before the gate runs, so both lines of "y\n typed.db \n" may be waiting together. The
    // reader must take one line for each question and leave the rest for the next.
    input.feed(c.typed);
    // Closed after the text went in: "y\ntyped.db" still gives two answers, the second ended by
    // the end of the input instead of a line end.
    if (c.input_closed) input.close_input();
    switch (c.ends) {
      case Ends::answered: EXPECT_EQ(up::_backup_gate(c.args, h.hooks), std::nullopt) << h.err.str(); break;
      case Ends::end_of_input:
        // Written out instead of EXPECT_THROW so that the two wrong outcomes are told apart and
        // the message can be compared.
        try {
          up::_backup_gate(c.args, h.hooks);
          ADD_FAILURE() << "no end of input";
        } catch (const orvel::platform::Interrupted&) {
          ADD_FAILURE() << "the end of input taken for a Ctrl+C";
        } catch (const orvel::base::Error& e) {
          EXPECT_STREQ(e.what(), "end of input while waiting for an answer");
        }
        break;
      case Ends::interrupted:
        // The pipe is open and empty, so only the flag can end this read. If it were missed, the
        // watchdog's "y" would let the gate return and this line would fail.
        EXPECT_THROW(up::_backup_gate(c.args, h.hooks), orvel::platform::Interrupted);
        break;
    }
    if (c.backup_db.empty()) {
      EXPECT_TRUE(h.backups.empty());
    } else {
      ASSERT_EQ(h.backups.size(), 1u);
      // For the typed paths this also shows the trimming: " typed.db " arrives as "typed.db".
      EXPECT_EQ(h.backups[0].db, c.backup_db);
    }
  }
}

}  // namespace
