// `orvel change-passphrase` and `orvel rotate-key`: refusals, output, the
// banner before the commit, progress lines and the proof of both doors.
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/maintenance/passphrase.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/maintenance/rotate_key.hpp"
#include "orvel/storage/store_lock.hpp"
#include "storage/rotation_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/wait_until.hpp"

namespace orvel::testing {
namespace {

TEST(RotateKeyDuration, RenderAndEstimate) {
  // Anything under a second, negative values included, is "<1s"; the test comes before rounding,
  // as 0.999 shows. Halves go to the even second, so 1.5 and 2.5 both give 2. Rounding comes
  // before the split into units: 59.5 becomes "~1m", never "~60s". From an hour on the seconds are
  // cut off, so 7199 is "~1h59m", and hours run on past 24.
  const std::pair<double, const char*> cases[] = {
      {0, "<1s"},        {0.999, "<1s"},      {-5, "<1s"},          {1, "~1s"},          {1.5, "~2s"},
      {2.5, "~2s"},      {59.4, "~59s"},      {59.5, "~1m"},        {60, "~1m"},         {61, "~1m01s"},
      {125, "~2m05s"},   {3599, "~59m59s"},   {3599.5, "~1h00m"},   {3661, "~1h01m"},    {7199, "~1h59m"},
      {93600, "~26h00m"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(maintenance::render_duration(seconds), text) << seconds;
  EXPECT_EQ(maintenance::estimate_seconds(0), 0.0);
  // The estimate assumes 6000 records a second: 3000 / 6000 is 0.5, and 360000 give the 60 seconds
  // rendered below. A negative count is taken as zero.
  EXPECT_EQ(maintenance::estimate_seconds(3000), 0.5);
  EXPECT_EQ(maintenance::estimate_seconds(9000), 1.5);
  EXPECT_EQ(maintenance::render_duration(maintenance::estimate_seconds(360000)), "~1m");
  EXPECT_EQ(maintenance::estimate_seconds(-3), 0.0);
}

TEST(RotateKeyProgress, LinesPerTenthAndTemplates) {
  FakeClock clock;
  std::ostringstream err;
  maintenance::_Progress p(err, clock);
  // The begin event prints the heading and starts the clock for the phase; without it no remaining
  // time can be given.
  p("decrypt_nodes_begin", 0, 1200);
  clock.advance(1.0);
  // 500 records in one second leave 700, or 1.4 seconds at that pace, shown as "~1s". At 1000
  // after two seconds the last 200 need 0.4, shown as "<1s".
  p("decrypt_nodes", 500, 1200);
  p("decrypt_nodes", 500, 1200);  // the same tenth again
  clock.advance(1.0);
  p("decrypt_nodes", 1000, 1200);
  // The end of this phase prints nothing, unlike that of the companion values, which has a line of
  // its own.
  p("decrypt_nodes_done", 1200, 1200);
  p("decrypt_edges", 300, 300);  // no begin: no time part
  // With nothing read the closing line is left out; the next call, with 7, prints it.
  p("decrypt_siblings_done", 0, 0);
  p("decrypt_siblings_done", 7, 7);
  // A total of zero gives no line and must not lead to a division by it. An unknown phase name is
  // ignored as well.
  p("reencrypt_edges", 5, 0);
  p("no such phase", 1, 1);
  // This line does not depend on the counts, so it appears although both are zero.
  p("commit", 0, 0);
  EXPECT_EQ(err.str(),
            "[rotate-key] reading 1200 memories under the old key\n"
            "[rotate-key]   500/1200, about ~1s left\n"
            "[rotate-key]   1000/1200, about <1s left\n"
            "[rotate-key]   300/300\n"
            "[rotate-key] read 7 companion values\n"
            "[rotate-key] committing: all of it or none of it\n");
}

// The members are public because the tables' setup functions receive the fixture by reference. A
// TEST_F body belongs to a derived class and could not reach protected members through a reference
// to this base.
class MaintenanceCommandTest : public RotationStoreTest {
 public:
  void SetUp() override {
    // The base fixture is set up first; the three variables are then cleared so that a key source
    // from the developer's own environment cannot answer in place of the test's entries.
    RotationStoreTest::SetUp();
    env.unset("ORVEL_STORAGE_KEY_SOURCE");
    env.unset("ORVEL_STORAGE_KEY_COMMAND");
    env.unset("ORVEL_RECOVERY_KEY");
  }

  // Hooks writing everything, the banner included, into one transcript.
  maintenance::MaintenanceHooks hooks() {
    // The hooks capture the fixture and read its fields when they are called, not when they are
    // built. They must not outlive the test.
    maintenance::MaintenanceHooks h;
    h.store_path = [this](const std::optional<std::string>&) { return store_path(); };
    h.daemon_answers = [this](const std::optional<std::string>&) { return daemon_running; };
    // This hook and read_hidden take from the same queue, so the entries must stand in the order
    // the command asks: the current passphrase first, unless the environment gives it, then the
    // new one twice. Only read_hidden leaves a mark in the transcript.
    h.prompt_passphrase = [this]() -> std::optional<maintenance::SecureBuffer> { return next_entry(); };
    h.interactive = [this] { return terminal; };
    h.read_hidden = [this](std::string_view prompt) -> std::optional<maintenance::SecureBuffer> {
      sink << "<prompt " << prompt << ">\n";
      return next_entry();
    };
    h.print_recovery_banner = [this](const std::string& key, std::string_view headline) {
      shown_key = key;
      // std::endl flushes, which lets the tripwire check the text at the very moment the banner is
      // shown.
      sink << "<banner " << headline << ">" << std::endl;
    };
    h.fingerprint = [this](std::string_view uuid) {
      // The flag goes up but the fingerprint is still returned, so the command has to notice the
      // interruption by itself.
      if (interrupt_at_fingerprint) platform::raise_interrupt_flag();
      return machine_fingerprint(std::string(uuid));
    };
    // Both streams share one sink, so a test can compare the order of normal output and errors.
    h.out = &sink;
    h.err = &sink;
    h.encryption = fast_options();
    return h;
  }
  // Raises the process's interrupt flag (as Ctrl+C would) once `text` has
  // been written `times` times.
  void interrupt_after(std::string text, int times) {
    tripwire.text = std::move(text);
    tripwire.times = times;
  }
  std::optional<maintenance::SecureBuffer> next_entry() {
    // An empty queue stands for a user who gives no passphrase.
    if (entries.empty()) return std::nullopt;
    // Copied out first, because pop_front destroys the element that front() refers to.
    std::string e = entries.front();
    entries.pop_front();
    return maintenance::SecureBuffer(security::crypto::ByteView(e));
  }
  std::string text() const { return transcript.str(); }

  // Everything written goes into `transcript`, each flushed line checked for
  // the text interrupt_after names.
  struct Tripwire : std::streambuf {
    explicit Tripwire(std::ostringstream& into) : into(into) {}
    // The buffer sets up no put area, so characters go straight to the transcript here or through
    // xsputn, and sync has nothing of its own to write out.
    int overflow(int c) override {
      if (c != traits_type::eof()) into.put(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
      into.write(p, n);
      return n;
    }
    int sync() override {
      // An empty text means that no tripwire is armed.
      if (text.empty()) return 0;
      // The whole transcript is searched again at each flush, so a text written in several pieces
      // is still found, and occurrences add up over the run.
      const std::string written = into.str();
      int seen = 0;
      for (auto at = written.find(text); at != std::string::npos; at = written.find(text, at + 1)) ++seen;
      if (seen >= times) {
        // Disarmed before the flag goes up, so it fires once. Otherwise each later flush would
        // raise the flag again, even after a test had lowered it.
        text.clear();
        platform::raise_interrupt_flag();
      }
      return 0;
    }
    std::ostringstream& into;
    std::string text;
    int times = 1;
  };

  bool daemon_running = false;
  bool terminal = true;
  bool interrupt_at_fingerprint = false;
  std::deque<std::string> entries;
  // The order of these three matters: the tripwire refers to the transcript and the sink to the
  // tripwire, so each must be built after the one it uses and destroyed before it.
  std::ostringstream transcript;
  Tripwire tripwire{transcript};
  std::ostream sink{&tripwire};
  std::string shown_key;
};

// Lowers the process's interrupt flag when a case ends.
struct LowerInterruptFlag {
  // A destructor does this so that the flag also comes down when an ASSERT leaves the test early.
  // The flag belongs to the process, and left up it would stop later tests.
  ~LowerInterruptFlag() { platform::clear_interrupt_flag(); }
};

TEST_F(MaintenanceCommandTest, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(MaintenanceCommandTest&)> setup;
    int code;
    std::string change_message;  // change-passphrase
    std::string rotate_message;  // rotate-key
  };
  const std::string no_store = "[error] no memory store at " + store_path().string() + ".\n";
  // A running daemon gives status 2, the other refusals 1. A store file with no bytes in it is
  // reported like a missing one.
  const Case cases[] = {
      {"daemon answers", [](MaintenanceCommandTest& t) { t.daemon_running = true; }, 2,
       "[error] Orvel is running. Stop it first, then change your passphrase:\n    orvel stop\n",
       "[error] Orvel is running. Stop it first, then rotate the data key:\n    orvel stop\n"},
      {"no store", [](MaintenanceCommandTest&) {}, 1, no_store, no_store},
      {"empty file",
       [](MaintenanceCommandTest& t) {
         std::filesystem::create_directories(t.store_path().parent_path());
         std::ofstream(t.store_path()).flush();
       },
       1, no_store, no_store},
      {"plaintext store", [](MaintenanceCommandTest& t) { t.write_plain_store(2, 1); }, 1,
       "[error] this memory is not encrypted, so there is no passphrase to change.\n",
       "[error] this memory is not encrypted, so there is no data key to rotate.\n"},
      {"no passphrase anywhere", [](MaintenanceCommandTest& t) { t.make_store(2, 1); }, 1,
       "[error] your current passphrase is needed to change it. Set ORVEL_STORAGE_PASSWORD, or run this where you "
       "can type.\n",
       "[error] your passphrase is needed to rotate the data key. Set ORVEL_STORAGE_PASSWORD, or run this where you "
       "can type.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a store, a daemon or a passphrase, so its setup adds just the one
    // condition it names.
    std::filesystem::remove_all(store_path().parent_path());
    daemon_running = false;
    env.unset("ORVEL_STORAGE_PASSWORD");
    c.setup(*this);
    // Taken after the setup and compared once both commands have run, so a write by either of them
    // shows.
    const auto before = std::filesystem::exists(store_path()) ? file_bytes() : std::string();
    transcript.str("");
    EXPECT_EQ(maintenance::change(std::nullopt, hooks()), c.code);
    EXPECT_EQ(text(), c.change_message);
    transcript.str("");
    EXPECT_EQ(maintenance::rotate(std::nullopt, hooks()), c.code);
    EXPECT_EQ(text(), c.rotate_message);
    EXPECT_EQ(std::filesystem::exists(store_path()) ? file_bytes() : std::string(), before);
  }
}

// Another process holds the store (the daemon while it does not answer, or
// another command): both commands refuse with one line naming it, before they
// ask for anything, and the store stays as it was. Once free, they go on.
TEST_F(MaintenanceCommandTest, RefusedWhileAnotherProcessHoldsTheStore) {
  make_store(2, 1);
  env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  // The lock is taken by the test's own process under another program's name, so the process
  // number in the refusal is this one.
  const std::string pid = std::to_string(platform::current_pid());
  const std::string in_use = "[error] the store " + store_path().string() + " is in use by ";
  // The server's name is worded as the daemon, with the command that stops it; another holder is
  // quoted by its command name, with the advice to wait.
  const std::pair<std::string, std::string> holders[] = {
      {"orvel-server",
       "the Orvel daemon (process " + pid + "): stop it first with 'orvel stop'; nothing was changed.\n"},
      {"orvel import", "'orvel import' (process " + pid + "): let it finish first; nothing was changed.\n"},
  };
  const auto before = file_bytes();
  for (const auto& [program, refusal] : holders) {
    SCOPED_TRACE(program);
    // Held until the end of the round. After the loop the store is free, which the successful
    // rotation below depends on.
    auto held = storage::StoreLock::acquire(store_path(), program);
    entries = {"a new passphrase", "a new passphrase"};
    transcript.str("");
    EXPECT_EQ(maintenance::change(std::nullopt, hooks()), 2);
    EXPECT_EQ(text(), in_use + refusal);
    transcript.str("");
    EXPECT_EQ(maintenance::rotate(std::nullopt, hooks()), 2);
    EXPECT_EQ(text(), in_use + refusal);
    // Both entries are still queued, so the refusal came before the first prompt.
    EXPECT_EQ(entries.size(), 2u) << "a passphrase was asked for";
    EXPECT_EQ(file_bytes(), before);
  }
  transcript.str("");
  EXPECT_EQ(maintenance::rotate(std::nullopt, hooks()), 0) << text();
  // The rotation's own claim on the store must also end with the command.
  EXPECT_FALSE(storage::StoreLock::holder(store_path())) << "the rotation kept the store after it ended";
}

TEST_F(MaintenanceCommandTest, ChangePassphraseRefusals) {
  make_store(2, 1);
  struct Case {
    const char* name;
    std::vector<std::string> typed;  // current (when not from the variable), new, again
    bool from_env;
    bool tty;
    std::string tail;  // the end of the transcript
  };
  // The two entries are compared as typed, so one trailing blank is a mismatch. Length and
  // sameness are judged after trimming: "  seven77 " counts as 7 characters, and the old
  // passphrase with a blank in front is still the old one.
  const Case cases[] = {
      {"wrong current", {"not my passphrase"}, false, true, "[error] that passphrase does not open this memory: "},
      {"mismatch", {"a new passphrase", "a new passphrase "}, true, true, "[error] The two entries do not match.\n"},
      {"no terminal", {}, true, false, "[error] no new passphrase given; nothing was changed.\n"},
      {"too short", {"  seven77 ", "  seven77 "}, true, true,
       "[error] new_password must be at least 8 characters (received 7)\n"},
      {"same again", {" " + kPassphrase, " " + kPassphrase}, true, true,
       "[error] new_password must differ from the current password (received identical value -- would be a no-op "
       "rotation that still costs a recovery-key regeneration)\n"},
  };
  // One dump serves all the rows, since none of them may change the store.
  const auto before = store_dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the variable set the current passphrase is not asked for, and the typed entries begin
    // with the new one.
    if (c.from_env) env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
    else env.unset("ORVEL_STORAGE_PASSWORD");
    terminal = c.tty;
    entries.assign(c.typed.begin(), c.typed.end());
    transcript.str("");
    EXPECT_EQ(maintenance::change(std::nullopt, hooks()), 1);
    // This message goes on with a reason after the colon, so its start is searched for instead of
    // comparing the end. A wrong current passphrase must also stop the command before it asks for
    // a new one.
    if (std::string(c.name) == "wrong current") {
      EXPECT_NE(text().find(c.tail), std::string::npos) << text();
      EXPECT_EQ(text().find("<prompt New passphrase"), std::string::npos);
    } else {
      // Checked first because the sizes are unsigned: a shorter transcript would wrap the
      // subtraction below and make substr throw.
      ASSERT_GE(text().size(), c.tail.size());
      EXPECT_EQ(text().substr(text().size() - c.tail.size()), c.tail);
    }
    EXPECT_EQ(store_dump(), before);
  }
}

TEST_F(MaintenanceCommandTest, ChangePassphraseSucceeds) {
  make_store(3, 2);
  // The stored values are kept as they are on disk, to be compared after the change.
  const auto records = rows("SELECT id, data, embedding FROM nodes ORDER BY id");
  env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  entries = {" my new passphrase ", " my new passphrase "};
  EXPECT_EQ(maintenance::change(std::nullopt, hooks()), 0);
  const std::string t = text();
  const auto banner = t.find("<banner PASSPHRASE CHANGED -- NEW RECOVERY KEY:>");
  const auto ok = t.find("[ok] your passphrase has been changed.\n");
  ASSERT_NE(banner, std::string::npos) << t;
  // The new recovery key is shown before success is reported.
  EXPECT_LT(banner, ok);
  EXPECT_NE(t.find("<prompt New passphrase (hidden, at least 8 characters): >\n<prompt Type it again: >"),
            std::string::npos);
  EXPECT_NE(t.find("[note] the blanks at the start or end of what you typed were removed"), std::string::npos);
  EXPECT_NE(t.find("    orvel backup --db " + store_path().string() + " --out <file>\n"), std::string::npos);
  // What counts is the trimmed passphrase, although blanks were typed around it.
  EXPECT_TRUE(opens_with_passphrase("my new passphrase"));
  EXPECT_FALSE(opens_with_passphrase(kPassphrase));
  // Changing the passphrase replaces the recovery key too, so the old one must stop working.
  EXPECT_TRUE(opens_with_recovery(shown_key));
  EXPECT_FALSE(opens_with_recovery(recovery_key));
  // The records stay byte for byte the same: only the way to the data key changes, and nothing is
  // encrypted anew.
  EXPECT_EQ(rows("SELECT id, data, embedding FROM nodes ORDER BY id"), records);
}

TEST_F(MaintenanceCommandTest, RotateKeyWithProgressAndBothDoors) {
  // Enough memories for progress lines at 500 and at 1000. All 2403 records together take about
  // 0.4 seconds at 6000 a second, hence the "<1s" in the announcement.
  make_store(1200, 3);
  env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  EXPECT_EQ(maintenance::rotate(std::nullopt, hooks()), 0);
  const std::string t = text();
  EXPECT_NE(t.find("[rotate-key] 1200 memories, 3 links and up to 1200 sealed vectors to re-encrypt; about <1s. "
                   "Nothing is written until the end"),
            std::string::npos)
      << t;
  for (const char* line : {"[rotate-key]   500/1200", "[rotate-key]   1000/1200"}) {
    std::size_t n = 0;
    for (auto at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << line;  // the read pass and the re-seal pass
  }
  // The new key has to be on screen before the commit makes the old one useless. A banner that was
  // never printed gives npos, the largest position, and fails here too.
  EXPECT_LT(t.find("<banner DATA KEY ROTATED -- NEW RECOVERY KEY:>"), t.find("[rotate-key] committing"));
  EXPECT_NE(t.find("[ok] your memory is now encrypted under a new data key (2402 records in"), std::string::npos);
  EXPECT_NE(t.find("[ok] verified: your passphrase opens the memory.\n[ok] verified: your recovery key opens the "
                   "memory.\n"),
            std::string::npos);
  EXPECT_NE(t.find("[important] backups you already made"), std::string::npos);
  // The shown key is tried on the store itself, so the command's own "verified" lines are not the
  // only evidence.
  EXPECT_TRUE(opens_with_recovery(shown_key));
  EXPECT_FALSE(opens_with_recovery(recovery_key));
}

TEST_F(MaintenanceCommandTest, RotateStoreRefusesAnEmptyPassphraseAndReportsAFailedRotation) {
  make_store(2, 1);
  env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  maintenance::RotateStoreOptions o;
  o.passphrase = "";
  EXPECT_EQ(maintenance::rotate_store(store_path(), o, hooks()), 1);
  EXPECT_EQ(text().rfind("[error] your passphrase is needed to rotate the data key.", 0), 0u);

  // A corrupted record: the rotation fails and rolls back.
  auto c = raw_connection(5000);
  // The link's sealed data is replaced, so it can no longer be decrypted under the old key.
  c->execute("UPDATE edges SET data = 'AAAA' WHERE id = 'e0'");
  // Dumped after the damage, so equality later means that the rollback restored just this state,
  // damaged record included.
  const auto before = store_dump();
  transcript.str("");
  EXPECT_EQ(maintenance::rotate_store(store_path(), {}, hooks()), 1);
  EXPECT_NE(text().find("[error] the rotation failed and was rolled back: "), std::string::npos) << text();
  EXPECT_NE(text().find("Your memory is still on its old key; your passphrase and recovery key still work.\n"),
            std::string::npos);
  EXPECT_EQ(store_dump(), before);
  // The failure comes before the banner, so the user is never shown a recovery key that opens
  // nothing.
  EXPECT_TRUE(shown_key.empty());
}

// Ctrl+C stops both commands wherever it lands before the commit: the
// change is rolled back, the store opens with its old passphrase and old
// recovery key only, no new key is left that opens anything, and the command
// ends with the interruption (status 130 at the command line).
TEST_F(MaintenanceCommandTest, AnInterruptLeavesTheStoreOnItsOldKeys) {
  enum class Command { rotate, change };
  struct Case {
    const char* name;
    Command command;
    std::function<void(MaintenanceCommandTest&)> arm;
    bool banner;  // the new key was shown before the stop
  };
  // A pass over 600 memories prints its 500 line once, so the first occurrence lies in the reading
  // pass and the second in the re-encrypting pass. The last rotation row stops after the banner
  // but before the commit, which is why a key has been shown by then.
  const Case cases[] = {
      {"rotate-key while reading", Command::rotate,
       [](MaintenanceCommandTest& t) { t.interrupt_after("[rotate-key]   500/600", 1); }, false},
      {"rotate-key while re-encrypting", Command::rotate,
       [](MaintenanceCommandTest& t) { t.interrupt_after("[rotate-key]   500/600", 2); }, false},
      {"rotate-key before the new key is shown", Command::rotate,
       [](MaintenanceCommandTest& t) { t.interrupt_after("writing the new key envelope", 1); }, false},
      {"rotate-key at the commit", Command::rotate,
       [](MaintenanceCommandTest& t) { t.interrupt_after("committing: all of it or none of it", 1); }, true},
      {"change-passphrase while the key is wrapped", Command::change,
       [](MaintenanceCommandTest& t) { t.interrupt_at_fingerprint = true; }, false},
      {"change-passphrase once the new key is shown", Command::change,
       [](MaintenanceCommandTest& t) { t.interrupt_after("<banner PASSPHRASE CHANGED", 1); }, true},
  };
  env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so the flag comes down even if a failed ASSERT ends the test in the
    // middle of one.
    LowerInterruptFlag lower;
    std::filesystem::remove_all(store_path().parent_path());
    // A fresh store for each row, so that no row depends on what an earlier interruption left
    // behind.
    make_store(600, 3);
    const auto before = store_dump();
    transcript.str("");
    shown_key.clear();
    // Cleared before arming, because only one row sets it and it would otherwise stay on for the
    // next.
    interrupt_at_fingerprint = false;
    // Only the passphrase change uses these; the rotation takes its passphrase from the
    // environment.
    entries = {"a new passphrase", "a new passphrase"};
    // Armed last, after the store is made and the transcript emptied, so that occurrences are
    // counted from the start of the command.
    c.arm(*this);
    if (c.command == Command::rotate) {
      EXPECT_THROW(maintenance::rotate(std::nullopt, hooks()), platform::Interrupted);
    } else {
      EXPECT_THROW(maintenance::change(std::nullopt, hooks()), platform::Interrupted);
    }
    platform::clear_interrupt_flag();  // what follows is a later run
    const std::string t = text();
    // The whole store is compared, not just the records, so a changed key envelope would show as
    // well.
    EXPECT_EQ(store_dump(), before);
    EXPECT_TRUE(opens_with_passphrase(kPassphrase));
    EXPECT_TRUE(opens_with_recovery(recovery_key));
    EXPECT_FALSE(opens_with_passphrase("a new passphrase"));
    EXPECT_EQ(t.find("[ok]"), std::string::npos) << t;
    EXPECT_NE(t.find(c.command == Command::rotate
                         ? "[note] interrupted: the rotation was rolled back. Your memory is still on its old key; "
                           "your passphrase and recovery key still work.\n"
                         : "[note] interrupted: nothing was changed. Your old passphrase and recovery key still "
                           "work.\n"),
              std::string::npos)
        << t;
    const std::string void_key = "the recovery key shown above was never stored and opens nothing";
    // Once a new key has been shown, the user may have written it down, so the command must say
    // that it is void. If none was shown, that remark would only confuse and must be absent.
    if (c.banner) {
      ASSERT_FALSE(shown_key.empty());
      EXPECT_FALSE(opens_with_recovery(shown_key));
      EXPECT_NE(t.find(void_key), std::string::npos) << t;
    } else {
      EXPECT_TRUE(shown_key.empty()) << t;
      EXPECT_EQ(t.find(void_key), std::string::npos) << t;
    }
    // The claim on the store has to be released when the command ends by an exception too.
    EXPECT_FALSE(storage::StoreLock::holder(store_path())) << "the store stayed claimed";
  }
}

// A key command that Ctrl+C ends stops the command: it is not taken for a
// missing passphrase to be asked for on the terminal, and what the key command
// started is killed with it.
TEST_F(MaintenanceCommandTest, AnInterruptedKeyCommandStopsInsteadOfPrompting) {
  make_store(2, 1);
  env.unset("ORVEL_STORAGE_PASSWORD");
  const auto dir = store_path().parent_path();
  const auto ready = dir / "ready";
  env.set("ORVEL_STORAGE_KEY_SOURCE", "command");
  // The shell starts a helper in the background, records its process number, and only then creates
  // the ready file. When that file appears, the number can be read. The final wait keeps the key
  // command running until it is interrupted.
  env.set("ORVEL_STORAGE_KEY_COMMAND", "sleep 60 & echo $! > '" + (dir / "helper.pid").string() + "'; touch '" +
                                           ready.string() + "'; wait");
  const auto before = store_dump();
  for (const bool rotate : {true, false}) {
    SCOPED_TRACE(rotate ? "rotate-key" : "change-passphrase");
    LowerInterruptFlag lower;
    // Left over from the first round, the file would signal readiness before the second key
    // command had started.
    std::filesystem::remove(ready);
    // Enough entries for either command to go on by prompting, so a wrong fallback to the terminal
    // would be seen in the queue.
    entries = {kPassphrase, "a new passphrase", "a new passphrase"};
    transcript.str("");
    const auto started = std::chrono::steady_clock::now();
    {
      // The inner block ends this object before the checks that follow.
      orvel::testing::InterruptOnceReady ctrl_c(ready);
      if (rotate) {
        EXPECT_THROW(maintenance::rotate(std::nullopt, hooks()), platform::Interrupted);
      } else {
        EXPECT_THROW(maintenance::change(std::nullopt, hooks()), platform::Interrupted);
      }
    }
    // Well under the helper's 60 seconds, so a command that merely waited for the helper to finish
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(entries.size(), 3u) << "the terminal was asked";
    EXPECT_EQ(text(), "");
    // Stays 0 if the file cannot be read, which the ASSERT then catches.
    int helper = 0;
    std::ifstream(dir / "helper.pid") >> helper;
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(orvel::testing::process_ends(helper)) << "the key command's helper outlived it";
    EXPECT_EQ(store_dump(), before);
  }
}

TEST_F(MaintenanceCommandTest, DoorsWithoutARecoveryEnvelope) {
  make_store(2, 1);
  auto m = unlock();
  // Removes the stored recovery envelope, so only the passphrase can still open the store.
  delete_meta("wrapped_dek_recovery");
  // The results come in a fixed order, passphrase first and recovery key second.
  const auto doors = maintenance::_prove_both_doors(store_path(), kPassphrase, recovery_key, fast_options());
  EXPECT_EQ(doors[0], (maintenance::DoorResult{"passphrase", true, ""}));
  // A missing envelope is a closed door with its reason given, not an exception, and it leaves the
  // result for the passphrase alone.
  EXPECT_EQ(doors[1], (maintenance::DoorResult{"recovery key", false, "the store carries no recovery envelope"}));
  const auto wrong = maintenance::_prove_both_doors(store_path(), "a wrong passphrase", recovery_key, fast_options());
  // A passphrase that does not fit is likewise returned as a result.
  EXPECT_FALSE(wrong[0].opened);
  // The path lies beneath a file and cannot exist; counting there gives the default counts and
  // does not throw.
  EXPECT_EQ(maintenance::_counts(store_path() / "missing.db"), maintenance::Counts{});
  // Two memories, one link and two sealed vectors, as make_store(2, 1) wrote them.
  EXPECT_EQ(maintenance::_counts(store_path()), (maintenance::Counts{2, 1, 2}));
}

}  // namespace
}  // namespace orvel::testing
