/*
 * Checks the ways into a store that first boot has already made: passphrase, recovery key,
 * environment variable and key command, along with the manager's states afterwards. Store supplies
 * the wrapped keys and the expected DEK, and fresh managers then try to open them. A success is
 * proved by comparing DEKs, a failure by its error type or message and by the state left behind.
 * key_generation serves as the witness for key changes: it rises on activation, lock and wipe, and
 * stays put when an unlock or activation fails.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/storage/encryption.hpp"
#include "storage/encryption_fixture.hpp"
#include "support/env_scope.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

namespace enc = orvel::storage;
namespace crypto = orvel::security::crypto;
using crypto::Bytes;
using namespace orvel::testing;

// A 2.0 store made by a first boot, and what it handed out.
struct Store {
  MetadataRows meta;
  std::string recovery;
  Bytes dek;

  // The maker lives only for this constructor, so the DEK is copied out as plain bytes before it
  // goes. Salt, passphrase and fingerprint are the shared constants, which a test must pass again
  // to open the store.
  Store() {
    enc::StorageEncryptionManager maker(fast_options());
    const auto result = maker.first_boot_setup(kPassphrase, kSalt, kFingerprint, "off");
    meta.apply(result.metadata_entries());
    recovery = result.recovery_key_display;
    dek = maker.get_dek_bytes().view().to_bytes();
  }
  Bytes wrapped() const { return unb64(meta.at("wrapped_dek")); }
  Bytes recovery_wrap() const { return unb64(meta.at("wrapped_dek_recovery")); }
};

TEST(StorageUnlock, PassphraseOpensTheClassicalEnvelope) {
  Store store;
  enc::StorageEncryptionManager m(fast_options());
  EXPECT_EQ(m.state(), enc::StorageEncryptionState::DISABLED);
  EXPECT_FALSE(m.is_unlocked());
  // The version is empty until a passphrase unlock has recognised the envelope; here that is 2.0.
  EXPECT_FALSE(m.envelope_version());
  m.unlock_from_password(kPassphrase, kSalt, kFingerprint, store.wrapped());
  EXPECT_TRUE(m.is_unlocked());
  EXPECT_EQ(m.envelope_version(), "2.0");
  EXPECT_EQ(dek_of(m), store.dek);
  // The passphrase as raw bytes is the same passphrase.
  enc::StorageEncryptionManager raw(fast_options());
  const crypto::SecureBuffer bytes{crypto::ByteView(kPassphrase)};
  raw.unlock_from_password(bytes, kSalt, kFingerprint, store.wrapped());
  EXPECT_EQ(dek_of(raw), store.dek);
}

TEST(StorageUnlock, WrongInputsGiveTheOneRefusalAndChangeNothing) {
  Store store;
  // One flipped bit in the fingerprint, and below one in the wrapped key, must be enough to make
  // the unwrap fail.
  Bytes other_fingerprint = kFingerprint;
  other_fingerprint[7] ^= 1;
  Bytes altered = store.wrapped();
  altered[20] ^= 0x40;
  struct Case {
    const char* name;
    std::string passphrase;
    Bytes fingerprint, wrapped;
  };
  // The four causes share one message, so a caller can't tell which input was wrong. The trailing
  // blank row shows that a passphrase is taken as given, without trimming.
  const Case cases[] = {
      {"wrong passphrase", "correct horse battery!", kFingerprint, store.wrapped()},
      {"trailing blank", kPassphrase + " ", kFingerprint, store.wrapped()},
      {"fingerprint byte changed", kPassphrase, other_fingerprint, store.wrapped()},
      {"wrapped byte changed", kPassphrase, kFingerprint, altered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enc::StorageEncryptionManager fresh(fast_options());
    EXPECT_EQ(refusal_of<enc::StorageTagFailure>(
                  [&] { fresh.unlock_from_password(c.passphrase, kSalt, c.fingerprint, c.wrapped); }),
              enc::DEK_UNWRAP_REFUSAL);
    EXPECT_EQ(fresh.state(), enc::StorageEncryptionState::DISABLED);
    // Zero is the generation of a manager that has never held a key; a failed attempt must not
    // count.
    EXPECT_EQ(fresh.key_generation(), 0u);

    // An unlocked manager keeps its key and version after a failed unlock.
    enc::StorageEncryptionManager open(fast_options());
    open.unlock_from_password(kPassphrase, kSalt, kFingerprint, store.wrapped());
    const auto generation = open.key_generation();
    EXPECT_THROW(open.unlock_from_password(c.passphrase, kSalt, c.fingerprint, c.wrapped), enc::StorageTagFailure);
    EXPECT_TRUE(open.is_unlocked());
    EXPECT_EQ(open.key_generation(), generation);
    EXPECT_EQ(dek_of(open), store.dek);
  }
}

TEST(StorageUnlock, PassphraseLengthAndDerivationErrors) {
  Store store;
  enc::StorageEncryptionManager m(fast_options());
  const std::string too_short = "Password must be at least 8 characters";
  EXPECT_EQ(refusal_of([&] { m.unlock_from_password("1234567", kSalt, kFingerprint, store.wrapped()); }), too_short);
  // Four two-byte characters are four characters; the same eight bytes as raw bytes pass the check.
  const std::string accented = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  EXPECT_EQ(refusal_of([&] { m.unlock_from_password(accented, kSalt, kFingerprint, store.wrapped()); }), too_short);
  EXPECT_THROW(m.unlock_from_password(Bytes(accented.begin(), accented.end()), kSalt, kFingerprint, store.wrapped()),
               enc::StorageTagFailure);
  // Exactly eight characters pass the length check, which the error type shows: StorageTagFailure
  // comes from the unwrap.
  EXPECT_THROW(m.unlock_from_password("12345678", kSalt, kFingerprint, store.wrapped()), enc::StorageTagFailure);
  EXPECT_EQ(m.state(), enc::StorageEncryptionState::DISABLED);

  // A salt Argon2id refuses: its error directly, wrapped by the unlock.
  EXPECT_THROW(m._derive_master_key(kPassphrase, Bytes(7, 1)), crypto::KeyDerivationError);
  EXPECT_NO_THROW(m._derive_master_key(kPassphrase, Bytes(8, 1)));
  EXPECT_EQ(refusal_of([&] { m.unlock_from_password(kPassphrase, Bytes(7, 1), kFingerprint, store.wrapped()); }),
            "Key derivation failed: Salt must be at least 8 bytes");
}

TEST(StorageUnlock, RecoveryKeyDisplayFormAndDecodingTable) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const auto [raw, display] = enc::StorageEncryptionManager::generate_recovery_key();
    ASSERT_EQ(raw.size(), 32u);
    // 32 bytes are 256 bits, or 52 base32 characters at five bits each. Six groups of eight and
    // one of four need six hyphens, which makes 58, with the hyphens at 8, 17, 26, 35, 44 and 53.
    ASSERT_EQ(display.size(), 58u);
    for (std::size_t g = 8; g < 58; g += 9) EXPECT_EQ(display[g], '-') << display;
    EXPECT_EQ(display.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567-"), std::string::npos);
    EXPECT_EQ(enc::StorageEncryptionManager::decode_recovery_key(display).view().to_bytes(), raw.view().to_bytes());
    seen.insert(display);
  }
  EXPECT_EQ(seen.size(), 3u);

  const auto [raw, display] = enc::StorageEncryptionManager::generate_recovery_key();
  std::string plain, lower, blanks;
  for (char c : display) {
    if (c != '-') plain.push_back(c);
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    blanks.push_back(c == '-' ? ' ' : c);
  }
  // Hyphens, blanks and letter case carry no meaning, wherever the separators stand, so a key
  // typed by hand with other grouping still decodes.
  for (const std::string& accepted : {plain, lower, blanks, " -" + display + "-- ", plain.substr(0, 5) + "-" + plain.substr(5)}) {
    EXPECT_EQ(enc::StorageEncryptionManager::decode_recovery_key(accepted).view().to_bytes(), raw.view().to_bytes())
        << accepted;
  }
  const std::string format = "Invalid recovery key format: ";
  const std::string A50(50, 'A');
  struct Case {
    std::string text;
    std::string message;  // exact, or a prefix ending in ": "
  };
  // Tab and newline are not skipped as blanks are, and 0, 1, 8 and 9 lie outside the base32
  // alphabet. Length counts too: 51 and 54 characters leave a last group of 3 and 6, which no
  // whole number of bytes produces. 50 characters are valid base32 but give 250 bits, so 31 bytes,
  // and 56 give 35; these get the size message instead.
  const Case cases[] = {
      {display + "\n", format},
      {display + "\t", format},
      {plain.substr(0, 51) + "0", format},
      {plain.substr(0, 51) + "1", format},
      {plain.substr(0, 51) + "8", format},
      {"9" + plain.substr(1), format},
      {std::string(51, 'A'), format},
      {std::string(54, 'A'), format},
      {A50, "Recovery key decodes to 31 bytes, expected 32"},
      {"", "Recovery key decodes to 0 bytes, expected 32"},
      {std::string(56, 'A'), "Recovery key decodes to 35 bytes, expected 32"},
  };
  for (const auto& c : cases) {
    const std::string text =
        refusal_of<enc::StorageMalformedInput>([&] { enc::StorageEncryptionManager::decode_recovery_key(c.text); });
    if (c.message == format) {
      EXPECT_EQ(text.rfind(format, 0), 0u) << c.text << " -> " << text;
      // The prefix alone is not enough: some reason has to follow it.
      EXPECT_GT(text.size(), format.size());
    } else {
      EXPECT_EQ(text, c.message) << c.text;
    }
  }
}

TEST(StorageUnlock, RecoveryUnlockNeedsNoPassphraseAndSetsNoVersion) {
  Store store;
  enc::StorageEncryptionManager m(fast_options());
  m.unlock_from_recovery(store.recovery, store.recovery_wrap());
  EXPECT_TRUE(m.is_unlocked());
  // No envelope version is learned from a recovery unlock, yet the status still reports 2.0. Code
  // that must know the version has to ask envelope_version().
  EXPECT_FALSE(m.envelope_version());
  EXPECT_EQ(dek_of(m), store.dek);
  EXPECT_EQ(m.get_status().version, "2.0");

  // A wrong recovery key is the unwrap refusal; the manager stays as it was.
  const auto [other, other_display] = enc::StorageEncryptionManager::generate_recovery_key();
  enc::StorageEncryptionManager fresh(fast_options());
  EXPECT_EQ(refusal_of<enc::StorageTagFailure>([&] { fresh.unlock_from_recovery(other_display, store.recovery_wrap()); }),
            enc::DEK_UNWRAP_REFUSAL);
  EXPECT_FALSE(fresh.is_unlocked());
}

TEST(StorageUnlock, EnvironmentAndKeyCommand) {
  Store store;
  EnvScope env;
  env.unset("ORVEL_STORAGE_PASSWORD");
  enc::StorageEncryptionManager m(fast_options());
  const std::string unset = "ORVEL_STORAGE_PASSWORD environment variable not set. Storage encryption requires a password.";
  EXPECT_EQ(refusal_of([&] { m.unlock_from_env(kSalt, kFingerprint, store.wrapped()); }), unset);
  // An empty variable counts as unset and gets the same message.
  env.set("ORVEL_STORAGE_PASSWORD", "");
  EXPECT_EQ(refusal_of([&] { m.unlock_from_env(kSalt, kFingerprint, store.wrapped()); }), unset);
  env.set("ORVEL_STORAGE_PASSWORD", " " + kPassphrase + " ");  // blanks are part of it
  EXPECT_THROW(m.unlock_from_env(kSalt, kFingerprint, store.wrapped()), enc::StorageTagFailure);
  env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  m.unlock_from_env(kSalt, kFingerprint, store.wrapped());
  EXPECT_EQ(dek_of(m), store.dek);

  enc::StorageEncryptionManager c(fast_options());
  EXPECT_EQ(refusal_of([&] { c.unlock_from_command("", kSalt, kFingerprint, store.wrapped()); }), "key_command is empty");
  // Command output is trimmed, unlike the environment variable: two leading blanks and the CR LF
  // are dropped. kPassphrase lands inside a single-quoted printf format, so a quote, percent sign
  // or backslash in it would change what the command prints.
  c.unlock_from_command("printf '  " + kPassphrase + "\\r\\n'", kSalt, kFingerprint, store.wrapped());
  EXPECT_EQ(dek_of(c), store.dek);

  enc::StorageEncryptionManager f(fast_options());
  // The right passphrase is on stdout, but a non-zero exit status overrules it. The message takes
  // its detail from stderr, with the blanks and line breaks around it removed.
  EXPECT_EQ(refusal_of([&] {
              f.unlock_from_command("echo '" + kPassphrase + "'; echo ' bad things \n' >&2; exit 1", kSalt,
                                    kFingerprint, store.wrapped());
            }),
            "Key command exited with code 1: bad things");
  EXPECT_EQ(refusal_of([&] { f.unlock_from_command("printf ' \\t\\n'", kSalt, kFingerprint, store.wrapped()); }),
            "Key command returned empty password");
  // Bytes 0xFF and 0xFE can't occur in UTF-8, so this output is no text. Only the start of the
  // message is compared.
  EXPECT_EQ(refusal_of([&] { f.unlock_from_command("printf '\\377\\376'", kSalt, kFingerprint, store.wrapped()); })
                .rfind("Key command failed: ", 0),
            0u);
  auto slow_options = fast_options();
  slow_options.key_command_timeout = std::chrono::milliseconds(300);
  enc::StorageEncryptionManager slow(slow_options);
  const auto t0 = std::chrono::steady_clock::now();
  // 300 ms is printed as 0.3s. With exec, sleep takes the place of the shell, and the bound of 5
  // seconds, well under the 20 it would sleep, shows that the call did not wait for it to finish.
  EXPECT_EQ(refusal_of([&] { slow.unlock_from_command("exec sleep 20", kSalt, kFingerprint, store.wrapped()); }),
            "Key command timed out (0.3s limit)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(f.is_unlocked());
  EXPECT_FALSE(slow.is_unlocked());
}

// Ctrl+C while the key command runs is no key failure: the command and what
// it started are killed and the interruption reaches the caller as such.
TEST(StorageUnlock, AnInterruptedKeyCommandIsKilledWithWhatItStarted) {
  Store store;
  TempDir dir;
  const auto ready = dir / "ready";
  enc::StorageEncryptionManager m(fast_options());
  auto ctrl_c = std::make_optional<orvel::testing::InterruptOnceReady>(ready);
  const auto t0 = std::chrono::steady_clock::now();
  // The order inside the command matters: the helper's pid is written before the ready file is
  // touched, so it can be read once the interruption has come. The final wait keeps the shell
  // running until then.
  EXPECT_THROW(m.unlock_from_command("sleep 60 & echo $! > '" + (dir / "helper.pid").string() + "'; touch '" +
                                         ready.string() + "'; wait",
                                     kSalt, kFingerprint, store.wrapped()),
               orvel::platform::Interrupted);
  ctrl_c.reset();
  // Half of the helper's 60 seconds, so the test can't pass just because the sleep ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_FALSE(m.is_unlocked());
  const int helper = std::stoi(dir.read("helper.pid"));
  EXPECT_TRUE(orvel::testing::process_ends(helper));
}

TEST(StorageUnlock, ActivationBuildsTheNewKeysBeforeDroppingTheOld) {
  Store store;
  enc::StorageEncryptionManager m(fast_options());
  m.unlock_from_password(kPassphrase, kSalt, kFingerprint, store.wrapped());
  const auto generation = m.key_generation();
  // An empty key cannot be held: the activation fails and the old key stays usable.
  EXPECT_THROW(m._activate_dek(crypto::ByteView()), orvel::base::ValueError);
  EXPECT_TRUE(m.is_unlocked());
  EXPECT_EQ(dek_of(m), store.dek);
  EXPECT_EQ(m.key_generation(), generation);
  const std::string sealed = m.encrypt_record("{}", "nodes", "n1");
  EXPECT_EQ(m.decrypt_record(sealed, "nodes", "n1").get_str(), "{}");
  // Here the data key is valid and the second argument is empty. Were the first key installed
  // before the second is built, dek_of would now return 32 bytes of 1.
  EXPECT_THROW(m._activate_dek(Bytes(32, 1), crypto::ByteView()), orvel::base::ValueError);
  EXPECT_EQ(dek_of(m), store.dek);

  m._activate_dek(Bytes(32, 9));
  EXPECT_EQ(dek_of(m), Bytes(32, 9));
  EXPECT_GT(m.key_generation(), generation);
}

TEST(StorageUnlock, LockWipeStatusAndRevalidation) {
  Store store;
  FakeClock clock;
  enc::StorageEncryptionManager m(fast_options(&clock));
  auto status = m.get_status().to_dict();
  // The whole dump is compared, so names, order and the set of fields are fixed. key_protected is
  // absent because it is reported only while a key is held.
  EXPECT_EQ(status.dump(), R"({"state":"disabled","unlocked":false,"crypto_available":true,"version":"2.0",)"
                           R"("post_quantum":false,"pq_backend_available":false,"kem_algorithm":""})");
  EXPECT_FALSE(m.needs_revalidation());
  EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.get_dek_bytes(); }), "Not unlocked -- cannot get DEK");

  m.unlock_from_password(kPassphrase, kSalt, kFingerprint, store.wrapped());
  status = m.get_status().to_dict();
  EXPECT_EQ(status["state"], "unlocked");
  EXPECT_TRUE(status.contains("key_protected"));
  EXPECT_EQ(status["needs_revalidation"], false);
  clock.advance(86400.0);
  EXPECT_FALSE(m.needs_revalidation());  // exactly a day is not yet stale
  // The limit is strict: 86400 seconds after the unlock the key still counts as fresh, and one
  // microsecond more makes it stale.
  clock.advance(0.000001);
  EXPECT_TRUE(m.needs_revalidation());

  const auto g0 = m.key_generation();
  m.lock();
  EXPECT_EQ(m.state(), enc::StorageEncryptionState::LOCKED);
  EXPECT_EQ(m.envelope_version(), "2.0");
  // The clock still stands past the limit, but without a key there is nothing to revalidate. The
  // version, by contrast, outlives the lock.
  EXPECT_FALSE(m.needs_revalidation());
  EXPECT_FALSE(m.get_status().to_dict().contains("key_protected"));
  EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.get_dek_bytes(); }), "Not unlocked -- cannot get DEK");
  m.lock();
  EXPECT_EQ(m.state(), enc::StorageEncryptionState::LOCKED);
  const auto g1 = m.key_generation();
  EXPECT_GT(g1, g0);
  // Wiping goes further than locking: it forgets the version and returns to DISABLED. A lock after
  // that must not turn the state into LOCKED, which would suggest a store that had been open.
  m.wipe();
  EXPECT_EQ(m.state(), enc::StorageEncryptionState::DISABLED);
  EXPECT_FALSE(m.envelope_version());
  EXPECT_GT(m.key_generation(), g1);
  m.lock();
  EXPECT_EQ(m.state(), enc::StorageEncryptionState::DISABLED);
  EXPECT_EQ(m.generate_salt().size(), 16u);
  // Two calls must differ, since each salt is drawn anew.
  EXPECT_NE(m.generate_salt(), m.generate_salt());
}

}  // namespace
