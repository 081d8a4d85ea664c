// In-memory sealing of node content: sentinels, the session key, sealing,
// opening with and without a delayed executor, rotation and shutdown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvel/platform/memory_lock.hpp"
#include "orvel/security/crypto/in_memory.hpp"
#include "security_crypto/crypto_test_util.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/manual_executor.hpp"
#include "support/num_id.hpp"

namespace orvel::security::crypto {
namespace {

using testing::error_of;

// A key of n equal bytes; another n gives a key of a refused length.
Bytes key_of(std::uint8_t fill, std::size_t n = 32) { return Bytes(n, fill); }

// A manager on a fake clock with key_of(1) already set, so tests can also open its blobs directly
// with that key. The clock is declared before the manager because members are built in that order
// and the manager's constructor takes it.
struct Fixture {
  orvel::testing::FakeClock clock;
  std::shared_ptr<InMemoryEncryptionManager> manager;
  explicit Fixture(InMemoryEncryptionConfig config = {})
      : manager(std::make_shared<InMemoryEncryptionManager>(config, clock)) {
    manager->set_session_key(key_of(1));
  }
  // Outside a DelayedExecutorScope this leaves the entry encrypted again; inside one it leaves a
  // pending task behind.
  std::string open(const std::string& id) { return manager->decrypt_content(id).get_str(); }
};

TEST(InMemorySentinel, Table) {
  EXPECT_EQ(make_sentinel("abc"), "[ENCRYPTED:abc]");
  EXPECT_EQ(make_sentinel(""), "[ENCRYPTED:]");
  struct Case {
    std::string text;
    bool sentinel;
    std::optional<std::string> id;
  };
  // The text must start with "[ENCRYPTED:" and end with "]"; what lies between is the id,
  // unchecked. For "[ENCRYPTED:a]b]", dropping the 11 leading characters and the last one leaves
  // "a]b". An empty id is still an id, so it comes back as "" and not as nothing.
  const std::vector<Case> cases = {
      {"[ENCRYPTED:abc]", true, "abc"},
      {"[ENCRYPTED:]", true, ""},
      {"[ENCRYPTED:a]b]", true, "a]b"},
      {"[ENCRYPTED]", false, std::nullopt},
      {"[ENCRYPTED:abc", false, std::nullopt},
      {"x[ENCRYPTED:abc]", false, std::nullopt},
      {"plain text", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sentinel(c.text), c.sentinel) << c.text;
    EXPECT_EQ(extract_node_id_from_sentinel(c.text), c.id) << c.text;
  }
}

TEST(InMemoryManager, DefaultsAndNoKey) {
  InMemoryEncryptionManager m;
  const auto& c = m.config();
  EXPECT_EQ(c.re_encrypt_delay_s, 0.5);
  EXPECT_EQ(c.apply_to_levels, std::set<SensitivityLevel>{SensitivityLevel::CRITICAL});
  EXPECT_EQ(c.concurrent_warning_threshold, 50);
  EXPECT_TRUE(c.enabled);
  EXPECT_FALSE(c.use_memory_protection);
  EXPECT_EQ(m.get_stats(), InMemoryEncryptionStats{});
  EXPECT_FALSE(m.has_key());
  EXPECT_FALSE(m.key_protected());
  EXPECT_EQ(error_of<NoKeyError>([&] { m.encrypt_content("n", "x"); }), "No session key set");
  // The key is checked before the entry is looked up, so an unknown node gives this error and not
  // the one for a missing entry.
  EXPECT_EQ(error_of<NoKeyError>([&] { m.decrypt_content("unknown"); }), "No session key set");
  EXPECT_EQ(error_of<NoKeyError>([&] { m.rotate_key(key_of(2)); }), "No session key set");
}

TEST(InMemoryManager, BlobsAreBoundToTheirNode) {
  Fixture f;
  const auto e1 = f.manager->encrypt_content("a", std::string("\xc3\xa9"));  // one character, two bytes
  // Sealing adds 28 bytes, the size of a 12-byte GCM nonce and a 16-byte tag: 2 bytes of UTF-8
  // give 30, and the empty text below gives 28.
  EXPECT_EQ(e1.encrypted_data.size(), 30u);
  EXPECT_EQ(f.manager->encrypt_content("empty", "").encrypted_data.size(), 28u);
  EXPECT_EQ(f.open("empty"), "");
  EXPECT_NE(f.manager->encrypt_content("b", "same").encrypted_data,
            f.manager->encrypt_content("c", "same").encrypted_data);
  // Another node's id as associated data does not open the blob.
  EXPECT_THROW(decrypt_aes_gcm(e1.encrypted_data, key_of(1), "b"), DecryptionError);
  EXPECT_EQ(decrypt_aes_gcm(e1.encrypted_data, key_of(1), "a").str(), "\xc3\xa9");
}

TEST(InMemoryManager, KeysOfAnotherLengthAreRefusedAndTheOldKeyStays) {
  Fixture f;
  f.manager->encrypt_content("n", "secret");
  // The lengths just below and just above 32.
  for (std::size_t n : {31u, 33u}) {
    EXPECT_EQ(error_of<InvalidKeyError>([&] { f.manager->set_session_key(key_of(9, n)); }),
              "Key must be 32 bytes (256 bits), got " + std::to_string(n) + " bytes");
  }
  EXPECT_EQ(f.open("n"), "secret");
  // Six bytes of text plus the 28 of overhead.
  EXPECT_EQ(f.manager->get_entry("n")->encrypted_data.size(), 34u);
  // The caller's buffer is copied: changing it later changes nothing.
  Bytes key = key_of(7);
  f.manager->set_session_key(key);
  key.assign(32, 0);
  const auto blob = f.manager->encrypt_content("m", "x").encrypted_data;
  EXPECT_EQ(decrypt_aes_gcm(blob, key_of(7), "m").str(), "x");
}

TEST(InMemoryManager, ShouldEncryptTable) {
  InMemoryEncryptionManager defaults;
  InMemoryEncryptionConfig two;
  // Replaces the default set, which holds CRITICAL alone.
  two.apply_to_levels = {SensitivityLevel::SENSITIVE, SensitivityLevel::CRITICAL};
  InMemoryEncryptionManager wider(two);
  InMemoryEncryptionConfig off;
  off.enabled = false;
  InMemoryEncryptionManager disabled(off);
  struct Case {
    std::optional<std::string> text;
    bool defaults, wider;
  };
  // Names match in whatever case but are not trimmed, so " critical" is refused. An unknown level
  // such as "secret" and a missing one mean no encryption, not an error.
  const std::vector<Case> cases = {
      {"critical", true, true},   {"CRITICAL", true, true},  {"Critical", true, true},
      {"sensitive", false, true}, {"Sensitive", false, true}, {"public", false, false},
      {"secret", false, false},   {" critical", false, false}, {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaults.should_encrypt(c.text), c.defaults) << c.text.value_or("<none>");
    EXPECT_EQ(wider.should_encrypt(c.text), c.wider) << c.text.value_or("<none>");
    EXPECT_FALSE(disabled.should_encrypt(c.text));
  }
  // The overload that takes the level itself follows the same set and the same enabled switch.
  EXPECT_TRUE(defaults.should_encrypt(SensitivityLevel::CRITICAL));
  EXPECT_FALSE(defaults.should_encrypt(SensitivityLevel::SENSITIVE));
  EXPECT_FALSE(disabled.should_encrypt(SensitivityLevel::CRITICAL));
}

// Sealing a node that is open, with its re-encryption still pending, must leave one fresh entry
// and no trace of the old task.
TEST(InMemoryManager, SealingTwiceReplacesTheEntry) {
  Fixture f;
  orvel::testing::ManualExecutor ex;
  // The scope makes decrypt_content schedule its re-encryption on this executor, where it waits
  // until the test advances the time.
  orvel::platform::DelayedExecutorScope scope(ex);
  f.manager->encrypt_content("n", "one");
  f.manager->decrypt_content("n");
  const auto task = f.manager->get_entry("n")->_re_encrypt_task;
  ASSERT_TRUE(task);
  f.manager->encrypt_content("n", "two");
  EXPECT_TRUE(task->done()) << "the pending task is cancelled";
  const auto e = *f.manager->get_entry("n");
  EXPECT_EQ(e.state, EncryptedNodeState::ENCRYPTED);
  // The count belongs to the entry, so it starts again at zero, while total_encryptions goes on to
  // 2.
  EXPECT_EQ(e.decrypt_count, 0);
  const auto s = f.manager->get_stats();
  EXPECT_EQ(s.total_encryptions, 2);
  EXPECT_EQ(s.total_entries, 1);
  // The replaced entry was open, so replacing it has to lower this count too.
  EXPECT_EQ(s.currently_decrypted, 0);
  // Well past the 0.5 s delay: had the old task survived, it would run here.
  ex.advance(1.0);
  EXPECT_EQ(f.manager->get_stats().total_re_encryptions, 0);
}

// With no delayed executor in scope nothing could run the task later, so the entry is encrypted
// again before decrypt_content returns. The caller's SecureContent keeps its own readable text
// regardless.
TEST(InMemoryManager, OpeningWithoutAnExecutorReEncryptsAtOnce) {
  Fixture f;
  f.manager->encrypt_content("n", "secret");
  SecureContent c = f.manager->decrypt_content("n", "check");
  EXPECT_EQ(c.get_str(), "secret");
  const auto e = *f.manager->get_entry("n");
  EXPECT_EQ(e.state, EncryptedNodeState::ENCRYPTED);
  EXPECT_EQ(e.decrypt_count, 1);
  const auto s = f.manager->get_stats();
  EXPECT_EQ(s.total_decryptions, 1);
  EXPECT_EQ(s.total_re_encryptions, 1);
  EXPECT_EQ(s.currently_decrypted, 0);
  const auto log = f.manager->audit_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]->purpose, "check");
  // The fake clock starts at 1000.0 and is not advanced here, so opening and re-encryption carry
  // the same time.
  EXPECT_EQ(log[0]->decrypted_at, 1000.0);
  EXPECT_EQ(log[0]->re_encrypted_at(), 1000.0);
}

TEST(InMemoryManager, OpeningWithAnExecutorReEncryptsAfterTheDelay) {
  Fixture f;
  orvel::testing::ManualExecutor ex;
  // Two times run side by side in this test: the executor's decides when the task fires, the fake
  // clock's gives the timestamps in the audit log.
  orvel::platform::DelayedExecutorScope scope(ex);
  f.manager->encrypt_content("n", "secret");
  f.manager->decrypt_content("n");
  const auto first = f.manager->audit_log().at(0);
  EXPECT_EQ(f.manager->get_entry("n")->state, EncryptedNodeState::PLAINTEXT);
  EXPECT_EQ(f.manager->get_stats().currently_decrypted, 1);
  // A second opening 0.2 s later restarts the delay.
  ex.advance(0.2);
  f.clock.advance(0.2);
  f.manager->decrypt_content("n");
  const auto second = f.manager->audit_log().at(1);
  // The executor now stands at 0.6 s. The first opening's delay would have ended at 0.5 s, but the
  // second, made at 0.2 s, moved the end to 0.7 s, so the node is still open. The next step of 0.1
  // s reaches it.
  ex.advance(0.4);
  EXPECT_EQ(f.manager->get_entry("n")->state, EncryptedNodeState::PLAINTEXT);
  ex.advance(0.1);
  const auto e = *f.manager->get_entry("n");
  EXPECT_EQ(e.state, EncryptedNodeState::ENCRYPTED);
  EXPECT_EQ(e.decrypt_count, 2);
  const auto s = f.manager->get_stats();
  EXPECT_EQ(s.total_decryptions, 2);
  EXPECT_EQ(s.total_re_encryptions, 1);
  // The records were fetched before the task ran, yet the second shows its result, so the log
  // hands out shared records and not snapshots. The first opening's task was replaced, so its
  // record stays without a re-encryption time.
  EXPECT_FALSE(first->re_encrypted_at().has_value());
  EXPECT_TRUE(second->re_encrypted_at().has_value());
}

TEST(InMemoryManager, OpeningsWithoutSchedulingStayOpenUntilReEncrypted) {
  Fixture f;
  f.manager->encrypt_content("n", "secret");
  // Passing false turns off both the scheduled and the immediate re-encryption, so the node stays
  // open even with no executor in scope.
  f.manager->decrypt_content("n", "", false);
  EXPECT_EQ(f.manager->get_entry("n")->state, EncryptedNodeState::PLAINTEXT);
  f.manager->re_encrypt_now("n");
  f.manager->re_encrypt_now("n");        // already encrypted: nothing
  f.manager->re_encrypt_now("missing");  // no entry: nothing
  EXPECT_EQ(f.manager->get_stats().total_re_encryptions, 1);
  EXPECT_EQ(error_of<EntryNotFoundError>([&] { f.manager->decrypt_content("missing"); }),
            "No encrypted entry for node: missing");
}

TEST(InMemoryManager, WarnsFromTheThresholdOn) {
  orvel::testing::LogCapture logs;
  Fixture f;
  for (int i = 0; i < 51; ++i) f.manager->encrypt_content(orvel::testing::num_id("n", i), "x");
  // Without scheduling these stay open and add up. At 49 the count is one short of the default
  // threshold of 50, so nothing is logged yet.
  for (int i = 0; i < 49; ++i) f.manager->decrypt_content(orvel::testing::num_id("n", i), "", false);
  EXPECT_EQ(f.manager->get_stats().warnings_issued, 0);
  EXPECT_FALSE(logs.contains("nodes currently decrypted"));
  f.manager->decrypt_content("n49", "", false);
  // The warning is not given once for all: the 50th and the 51st open node each log a line and
  // raise the counter.
  f.manager->decrypt_content("n50", "", false);
  EXPECT_EQ(f.manager->get_stats().warnings_issued, 2);
  EXPECT_EQ(logs.count(spdlog::level::warn, "[F18] 50 nodes currently decrypted (threshold: 50)"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "[F18] 51 nodes currently decrypted (threshold: 50)"), 1u);
}

TEST(InMemoryManager, AuditLogKeepsAWindowOfTheLatestOpenings) {
  Fixture f;
  f.manager->encrypt_content("n", "secret");
  // The 25 openings beyond the limit push out "walk 0" to "walk 24", so the log begins at "walk
  // 25".
  const std::size_t openings = AUDIT_LOG_MAX_RECORDS + 25;
  for (std::size_t i = 0; i < openings; ++i) {
    f.manager->decrypt_content("n", orvel::testing::num_id("walk ", static_cast<long long>(i)));
    // Moves the time on between openings, as the check below wants strictly rising timestamps.
    f.clock.advance(0.001);
  }
  const auto log = f.manager->audit_log();
  ASSERT_EQ(log.size(), AUDIT_LOG_MAX_RECORDS);
  // The oldest records went first; the latest are kept in opening order.
  EXPECT_EQ(log.front()->purpose, orvel::testing::num_id("walk ", 25));
  EXPECT_EQ(log.back()->purpose, orvel::testing::num_id("walk ", static_cast<long long>(openings - 1)));
  for (std::size_t i = 1; i < log.size(); ++i) ASSERT_LT(log[i - 1]->decrypted_at, log[i]->decrypted_at);
  // The counters still count every opening.
  EXPECT_EQ(f.manager->get_stats().total_decryptions, static_cast<std::int64_t>(openings));
  EXPECT_EQ(f.manager->get_entry("n")->decrypt_count, static_cast<std::int64_t>(openings));
}

TEST(InMemoryManager, TamperedBlobChangesNothing) {
  Fixture f;
  f.manager->encrypt_content("n", "secret");
  auto blob = f.manager->get_entry("n")->encrypted_data;
  // GCM authenticates the whole blob, so a single flipped bit is enough to make the opening fail.
  blob[14] ^= 1;
  f.manager->_set_encrypted_data_for_test("n", blob);
  EXPECT_THROW(f.manager->decrypt_content("n"), DecryptionError);
  // Counters and audit log are touched only once decryption has succeeded, so a failed opening
  // leaves no mark.
  EXPECT_EQ(f.manager->get_entry("n")->decrypt_count, 0);
  EXPECT_EQ(f.manager->get_stats().total_decryptions, 0);
  EXPECT_TRUE(f.manager->audit_log().empty());
}

// Rotation opens each entry with the old key and seals it with the new one, whether the node was
// open or not, and returns how many entries it handled.
TEST(InMemoryManager, RotationReSealsEveryEntryAndCancelsPendingTasks) {
  orvel::testing::LogCapture logs;
  Fixture f;
  orvel::testing::ManualExecutor ex;
  orvel::platform::DelayedExecutorScope scope(ex);
  f.manager->encrypt_content("a", "alpha");
  f.manager->encrypt_content("\xe6\x97\xa5\xe6\x9c\xac-id", "non-ascii id");
  // Leaves "a" open with a task pending, which the rotation has to cancel.
  SecureContent held = f.manager->decrypt_content("a");
  EXPECT_EQ(f.manager->rotate_key(key_of(2)), 2);
  EXPECT_TRUE(logs.contains("[F18] Key rotated, 2 entries re-encrypted"));
  EXPECT_EQ(f.manager->get_entry("a")->state, EncryptedNodeState::ENCRYPTED);
  ex.advance(1.0);
  const auto s = f.manager->get_stats();
  // The pending task did not fire, and sealing during a rotation is not counted as a
  // re-encryption.
  EXPECT_EQ(s.total_re_encryptions, 0);
  EXPECT_EQ(s.total_key_rotations, 1);
  for (const auto& id : f.manager->node_ids()) {
    const auto blob = f.manager->get_entry(id)->encrypted_data;
    // Checked from outside the manager: the new key opens the blob, the old one no longer does,
    // and the id stays bound as associated data, byte for byte even when it is not ASCII.
    EXPECT_NO_THROW(decrypt_aes_gcm(blob, key_of(2), id));
    EXPECT_THROW(decrypt_aes_gcm(blob, key_of(1), id), DecryptionError);
  }
  EXPECT_EQ(f.open("\xe6\x97\xa5\xe6\x9c\xac-id"), "non-ascii id");
  // The holder handed out before the rotation and the shutdown still reads.
  f.manager->shutdown();
  EXPECT_EQ(held.get_str(), "alpha");
  // An empty manager rotates too.
  InMemoryEncryptionManager empty;
  empty.set_session_key(key_of(1));
  EXPECT_EQ(empty.rotate_key(key_of(3)), 0);
  EXPECT_EQ(empty.get_stats().total_key_rotations, 1);
}

// A rotation takes effect for all entries or for none. If some were already under the new key when
// another failed, no single key could open them all.
TEST(InMemoryManager, FailedRotationChangesNothing) {
  Fixture f;
  f.manager->encrypt_content("a", "alpha");
  f.manager->encrypt_content("b", "beta");
  f.manager->encrypt_content("c", "gamma");
  const auto before_a = f.manager->get_entry("a")->encrypted_data;
  auto damaged = f.manager->get_entry("b")->encrypted_data;
  damaged.back() ^= 1;
  // Just "b" is damaged; "a" and "c" would rotate without trouble on their own.
  f.manager->_set_encrypted_data_for_test("b", damaged);
  EXPECT_THROW(f.manager->rotate_key(key_of(2)), DecryptionError);
  // The stored blob is compared byte for byte, before any opening could seal it again.
  EXPECT_EQ(f.manager->get_entry("a")->encrypted_data, before_a);
  EXPECT_EQ(f.open("a"), "alpha");
  EXPECT_EQ(f.open("c"), "gamma");
  EXPECT_EQ(f.manager->get_stats().total_key_rotations, 0);
  EXPECT_EQ(error_of<InvalidKeyError>([&] { f.manager->rotate_key(key_of(2, 16)); }),
            "Key must be 32 bytes (256 bits), got 16 bytes");
}

TEST(InMemoryManager, NewSessionKeyReSealsTheEntries) {
  Fixture f;
  f.manager->encrypt_content("a", "alpha");
  // Replacing the key of a manager that holds entries re-seals them as a rotation does, but
  // total_key_rotations stays at zero.
  f.manager->set_session_key(key_of(5));
  EXPECT_EQ(f.open("a"), "alpha");
  EXPECT_NO_THROW(decrypt_aes_gcm(f.manager->get_entry("a")->encrypted_data, key_of(5), "a"));
  EXPECT_EQ(f.manager->get_stats().total_key_rotations, 0);
  // All or nothing: a damaged entry keeps the old key in force.
  f.manager->encrypt_content("b", "beta");
  auto damaged = f.manager->get_entry("b")->encrypted_data;
  damaged[0] ^= 1;
  f.manager->_set_encrypted_data_for_test("b", damaged);
  EXPECT_THROW(f.manager->set_session_key(key_of(6)), DecryptionError);
  // The good entry still opens with key_of(5), which shows that neither the key nor the blobs
  // moved on to key_of(6).
  EXPECT_NO_THROW(decrypt_aes_gcm(f.manager->get_entry("a")->encrypted_data, key_of(5), "a"));
  EXPECT_EQ(f.open("a"), "alpha");
}

TEST(InMemoryManager, RemoveEntryCancelsItsTask) {
  Fixture f;
  orvel::testing::ManualExecutor ex;
  orvel::platform::DelayedExecutorScope scope(ex);
  f.manager->encrypt_content("a", "alpha");
  f.manager->decrypt_content("a");
  EXPECT_TRUE(f.manager->remove_entry("a"));
  // Removing a missing entry is no error; the result just tells whether there was one.
  EXPECT_FALSE(f.manager->remove_entry("a"));
  ex.advance(1.0);
  const auto s = f.manager->get_stats();
  EXPECT_EQ(s.total_entries, 0);
  // The entry was open when removed, so the count of open nodes has to drop with it.
  EXPECT_EQ(s.currently_decrypted, 0);
  EXPECT_EQ(s.total_re_encryptions, 0);
}

TEST(InMemoryManager, ShutdownWipesEverythingOnce) {
  orvel::testing::LogCapture logs;
  Fixture f;
  orvel::testing::ManualExecutor ex;
  orvel::platform::DelayedExecutorScope scope(ex);
  f.manager->encrypt_content("a", "alpha");
  f.manager->decrypt_content("a");
  const auto before = f.manager->get_stats();
  f.manager->shutdown_sync();
  // Both names lead to the same shutdown, and a second call does nothing, as the single log line
  // shows.
  f.manager->shutdown();
  EXPECT_EQ(logs.count("[F18] InMemoryEncryptionManager shut down, all material wiped"), 1u);
  ex.advance(1.0);
  EXPECT_TRUE(f.manager->is_shutdown());
  EXPECT_FALSE(f.manager->has_key());
  EXPECT_FALSE(f.manager->has_entry("a"));
  EXPECT_TRUE(f.manager->audit_log().empty());
  auto after = f.manager->get_stats();
  EXPECT_EQ(after.total_entries, 0);
  EXPECT_EQ(after.currently_decrypted, 0);
  // The two figures that describe present entries fall to zero at shutdown. Putting their old
  // values back lets one comparison prove that all the other statistics survive unchanged.
  after.total_entries = before.total_entries;
  after.currently_decrypted = before.currently_decrypted;
  EXPECT_EQ(after, before);
  // The shutdown check comes before the key check: the key is gone by now, yet the error is not
  // "No session key set".
  for (auto op : std::vector<std::function<void()>>{[&] { f.manager->set_session_key(key_of(1)); },
                                                    [&] { f.manager->encrypt_content("a", "x"); },
                                                    [&] { f.manager->decrypt_content("a"); },
                                                    [&] { f.manager->rotate_key(key_of(2)); }})
    EXPECT_EQ(error_of<InMemoryEncryptionError>(op), "Manager is shut down");
  // This depends on the configuration alone, so it still answers after shutdown.
  EXPECT_TRUE(f.manager->should_encrypt(std::optional<std::string>("critical")));
}

TEST(InMemoryManager, MemoryProtectionKeepsTheKeyPageLocked) {
  InMemoryEncryptionConfig config;
  config.use_memory_protection = true;
  const std::size_t pages_before = orvel::platform::locked_page_count();
  bool lock_granted;
  {
    // The system may refuse to lock memory, for instance under a low limit, so a probe finds out
    // what is granted here and the manager is held to that result. The inner block frees the probe
    // before the manager is built.
    ProtectedKeyMaterial probe(key_of(1));
    lock_granted = probe.locked();
  }
  {
    InMemoryEncryptionManager m(config);
    m.set_session_key(key_of(1));
    EXPECT_EQ(m.key_protected(), lock_granted);
    if (lock_granted) {
      EXPECT_GT(orvel::platform::locked_page_count(), pages_before);
    }
    m.encrypt_content("a", "alpha");
    SecureContent c = m.decrypt_content("a");
    // The protection covers the opened text as well as the key.
    EXPECT_EQ(c.locked(), lock_granted);
    EXPECT_EQ(c.get_str(), "alpha");
    m.rotate_key(key_of(2));
    // The new key must get the same protection as the one it replaces.
    EXPECT_EQ(m.key_protected(), lock_granted);
    m.shutdown();
    EXPECT_FALSE(m.key_protected());
  }
  // By now both the manager and the opened content are destroyed; a higher count would mean a page
  // left locked.
  EXPECT_EQ(orvel::platform::locked_page_count(), pages_before);
  Fixture plain;
  // The default configuration asks for no protection, so the key is reported as unprotected even
  // where locking would be granted.
  EXPECT_FALSE(plain.manager->key_protected());
}

}  // namespace
}  // namespace orvel::security::crypto
