// `orvel change-passphrase` and `orvel rotate-key`: refusals, output, the
// banner before the commit, progress lines and the proof of both doors.
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/maintenance/passphrase.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/maintenance/rotate_key.hpp"
#include "orvel/storage/store_lock.hpp"
#include "storage/rotation_fixture.hpp"
#include "support/fake_clock.hpp"

namespace orvel::testing {
namespace {

TEST(RotateKeyDuration, RenderAndEstimate) {
  const std::pair<double, const char*> cases[] = {
      {0, "<1s"},        {0.999, "<1s"},      {-5, "<1s"},          {1, "~1s"},          {1.5, "~2s"},
      {2.5, "~2s"},      {59.4, "~59s"},      {59.5, "~1m"},        {60, "~1m"},         {61, "~1m01s"},
      {125, "~2m05s"},   {3599, "~59m59s"},   {3599.5, "~1h00m"},   {3661, "~1h01m"},    {7199, "~1h59m"},
      {93600, "~26h00m"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(maintenance::render_duration(seconds), text) << seconds;
  EXPECT_EQ(maintenance::estimate_seconds(0), 0.0);
  EXPECT_EQ(maintenance::estimate_seconds(3000), 0.5);
  EXPECT_EQ(maintenance::estimate_seconds(9000), 1.5);
  EXPECT_EQ(maintenance::render_duration(maintenance::estimate_seconds(360000)), "~1m");
  EXPECT_EQ(maintenance::estimate_seconds(-3), 0.0);
}

TEST(RotateKeyProgress, LinesPerTenthAndTemplates) {
  FakeClock clock;
  std::ostringstream err;
  maintenance::_Progress p(err, clock);
  p("decrypt_nodes_begin", 0, 1200);
  clock.advance(1.0);
  p("decrypt_nodes", 500, 1200);
  p("decrypt_nodes", 500, 1200);  // the same tenth again
  clock.advance(1.0);
  p("decrypt_nodes", 1000, 1200);
  p("decrypt_nodes_done", 1200, 1200);
  p("decrypt_edges", 300, 300);  // no begin: no time part
  p("decrypt_siblings_done", 0, 0);
  p("decrypt_siblings_done", 7, 7);
  p("reencrypt_edges", 5, 0);
  p("no such phase", 1, 1);
  p("commit", 0, 0);
  EXPECT_EQ(err.str(),
            "[rotate-key] reading 1200 memories under the old key\n"
            "[rotate-key]   500/1200, about ~1s left\n"
            "[rotate-key]   1000/1200, about <1s left\n"
            "[rotate-key]   300/300\n"
            "[rotate-key] read 7 companion values\n"
            "[rotate-key] committing: all of it or none of it\n");
}

class MaintenanceCommandTest : public RotationStoreTest {
 public:
  void SetUp() override {
    RotationStoreTest::SetUp();
    env.unset("ORVEL_STORAGE_KEY_SOURCE");
    env.unset("ORVEL_STORAGE_KEY_COMMAND");
    env.unset("ORVEL_RECOVERY_KEY");
  }

  // Hooks writing everything, the banner included, into one transcript.
  maintenance::MaintenanceHooks hooks() {
    maintenance::MaintenanceHooks h;
    h.store_path = [this](const std::optional<std::string>&) { return store_path(); };
    h.daemon_answers = [this](const std::optional<std::string>&) { return daemon_running; };
    h.prompt_passphrase = [this]() -> std::optional<maintenance::SecureBuffer> { return next_entry(); };
    h.interactive = [this] { return terminal; };
    h.read_hidden = [this](std::string_view prompt) -> std::optional<maintenance::SecureBuffer> {
      transcript << "<prompt " << prompt << ">\n";
      return next_entry();
    };
    h.print_recovery_banner = [this](const std::string& key, std::string_view headline) {
      shown_key = key;
      transcript << "<banner " << headline << ">\n";
    };
    h.fingerprint = [](std::string_view uuid) { return machine_fingerprint(std::string(uuid)); };
    h.out = &transcript;
    h.err = &transcript;
    h.encryption = fast_options();
    return h;
  }
  std::optional<maintenance::SecureBuffer> next_entry() {
    if (entries.empty()) return std::nullopt;
    std::string e = entries.front();
    entries.pop_front();
    return maintenance::SecureBuffer(security::crypto::ByteView(e));
  }
  std::string text() const { return transcript.str(); }

  bool daemon_running = false;
  bool terminal = true;
  std::deque<std::string> entries;
  std::ostringstream transcript;
  std::string shown_key;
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
    std::filesystem::remove_all(store_path().parent_path());
    daemon_running = false;
    env.unset("ORVEL_STORAGE_PASSWORD");
    c.setup(*this);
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
  const std::string pid = std::to_string(platform::current_pid());
  const std::string in_use = "[error] the store " + store_path().string() + " is in use by ";
  const std::pair<std::string, std::string> holders[] = {
      {"orvel-server",
       "the Orvel daemon (process " + pid + "): stop it first with 'orvel stop'; nothing was changed.\n"},
      {"orvel import", "'orvel import' (process " + pid + "): let it finish first; nothing was changed.\n"},
  };
  const auto before = file_bytes();
  for (const auto& [program, refusal] : holders) {
    SCOPED_TRACE(program);
    auto held = storage::StoreLock::acquire(store_path(), program);
    entries = {"a new passphrase", "a new passphrase"};
    transcript.str("");
    EXPECT_EQ(maintenance::change(std::nullopt, hooks()), 2);
    EXPECT_EQ(text(), in_use + refusal);
    transcript.str("");
    EXPECT_EQ(maintenance::rotate(std::nullopt, hooks()), 2);
    EXPECT_EQ(text(), in_use + refusal);
    EXPECT_EQ(entries.size(), 2u) << "a passphrase was asked for";
    EXPECT_EQ(file_bytes(), before);
  }
  transcript.str("");
  EXPECT_EQ(maintenance::rotate(std::nullopt, hooks()), 0) << text();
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
  const auto before = store_dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.from_env) env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
    else env.unset("ORVEL_STORAGE_PASSWORD");
    terminal = c.tty;
    entries.assign(c.typed.begin(), c.typed.end());
    transcript.str("");
    EXPECT_EQ(maintenance::change(std::nullopt, hooks()), 1);
    if (std::string(c.name) == "wrong current") {
      EXPECT_NE(text().find(c.tail), std::string::npos) << text();
      EXPECT_EQ(text().find("<prompt New passphrase"), std::string::npos);
    } else {
      ASSERT_GE(text().size(), c.tail.size());
      EXPECT_EQ(text().substr(text().size() - c.tail.size()), c.tail);
    }
    EXPECT_EQ(store_dump(), before);
  }
}

TEST_F(MaintenanceCommandTest, ChangePassphraseSucceeds) {
  make_store(3, 2);
  const auto records = rows("SELECT id, data, embedding FROM nodes ORDER BY id");
  env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  entries = {" my new passphrase ", " my new passphrase "};
  EXPECT_EQ(maintenance::change(std::nullopt, hooks()), 0);
  const std::string t = text();
  const auto banner = t.find("<banner PASSPHRASE CHANGED -- NEW RECOVERY KEY:>");
  const auto ok = t.find("[ok] your passphrase has been changed.\n");
  ASSERT_NE(banner, std::string::npos) << t;
  EXPECT_LT(banner, ok);
  EXPECT_NE(t.find("<prompt New passphrase (hidden, at least 8 characters): >\n<prompt Type it again: >"),
            std::string::npos);
  EXPECT_NE(t.find("[note] the blanks at the start or end of what you typed were removed"), std::string::npos);
  EXPECT_NE(t.find("    orvel backup --db " + store_path().string() + " --out <file>\n"), std::string::npos);
  EXPECT_TRUE(opens_with_passphrase("my new passphrase"));
  EXPECT_FALSE(opens_with_passphrase(kPassphrase));
  EXPECT_TRUE(opens_with_recovery(shown_key));
  EXPECT_FALSE(opens_with_recovery(recovery_key));
  EXPECT_EQ(rows("SELECT id, data, embedding FROM nodes ORDER BY id"), records);
}

TEST_F(MaintenanceCommandTest, RotateKeyWithProgressAndBothDoors) {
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
  EXPECT_LT(t.find("<banner DATA KEY ROTATED -- NEW RECOVERY KEY:>"), t.find("[rotate-key] committing"));
  EXPECT_NE(t.find("[ok] your memory is now encrypted under a new data key (2402 records in"), std::string::npos);
  EXPECT_NE(t.find("[ok] verified: your passphrase opens the memory.\n[ok] verified: your recovery key opens the "
                   "memory.\n"),
            std::string::npos);
  EXPECT_NE(t.find("[important] backups you already made"), std::string::npos);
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
  c->execute("UPDATE edges SET data = 'AAAA' WHERE id = 'e0'");
  const auto before = store_dump();
  transcript.str("");
  EXPECT_EQ(maintenance::rotate_store(store_path(), {}, hooks()), 1);
  EXPECT_NE(text().find("[error] the rotation failed and was rolled back: "), std::string::npos) << text();
  EXPECT_NE(text().find("Your memory is still on its old key; your passphrase and recovery key still work.\n"),
            std::string::npos);
  EXPECT_EQ(store_dump(), before);
  EXPECT_TRUE(shown_key.empty());
}

TEST_F(MaintenanceCommandTest, DoorsWithoutARecoveryEnvelope) {
  make_store(2, 1);
  auto m = unlock();
  delete_meta("wrapped_dek_recovery");
  const auto doors = maintenance::_prove_both_doors(store_path(), kPassphrase, recovery_key, fast_options());
  EXPECT_EQ(doors[0], (maintenance::DoorResult{"passphrase", true, ""}));
  EXPECT_EQ(doors[1], (maintenance::DoorResult{"recovery key", false, "the store carries no recovery envelope"}));
  const auto wrong = maintenance::_prove_both_doors(store_path(), "a wrong passphrase", recovery_key, fast_options());
  EXPECT_FALSE(wrong[0].opened);
  EXPECT_EQ(maintenance::_counts(store_path() / "missing.db"), maintenance::Counts{});
  EXPECT_EQ(maintenance::_counts(store_path()), (maintenance::Counts{2, 1, 2}));
}

}  // namespace
}  // namespace orvel::testing
