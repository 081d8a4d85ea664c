/*
 * Checks how a key envelope is created and replaced: by first boot, by a rebind after a recovery
 * unlock, and by rotations of the data key and the KEK. Envelopes are judged largely from outside
 * the manager: kek_for derives the KEK again from passphrase, salt and fingerprint, and the
 * unwrapped bytes are compared with the DEK that the manager holds. Where a test needs a second
 * manager, metadata rows carry the envelope over to it. Steps within a test depend on their order,
 * since refusals must leave the manager as it was and lock ends the use of its key.
 */
#include <string>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/time.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/storage/encryption.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "storage/encryption_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace {

namespace enc = orvel::storage;
namespace crypto = orvel::security::crypto;
using crypto::Bytes;
using namespace orvel::testing;

// The KEK a passphrase, salt and fingerprint give under the test cost.
crypto::SecureBuffer kek_for(const std::string& passphrase, const Bytes& salt, const Bytes& fingerprint) {
  // A throwaway manager is enough, as the derivation needs its options but no unlocked key. It
  // must run under the same cost as the manager being tested: another Argon2id cost gives another
  // KEK, and the unwraps below would fail.
  enc::StorageEncryptionManager m(fast_options());
  const auto master = m._derive_master_key(passphrase, salt);
  return enc::StorageEncryptionManager::_derive_kek(master.as_bytes(), fingerprint);
}

TEST(FirstBootSetup, PqModeTable) {
  WithoutOqs no_library;
  struct Case {
    const char* mode;
    std::string version;
    std::size_t entries;
    bool classical_line;
    // Null marks a mode that succeeds. When a text is set, the loop leaves before it reads
    // version, entries or classical_line.
    const char* refusal;
  };
  // With no backend, "auto" falls back to 2.0 and logs it, "off" gives the same five entries
  // without that line, and "require" refuses. Mode names are case-sensitive, so "AUTO" is unknown.
  const Case cases[] = {
      {"off", "2.0", 5, false, nullptr},
      {"auto", "2.0", 5, true, nullptr},
      {"require", "", 0, false,
       "pq_mode='require' but the post-quantum backend (ML-KEM-1024 via liboqs) is unavailable"},
      {"AUTO", "", 0, false, "Unknown pq_mode: 'AUTO'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture logs;
    enc::StorageEncryptionManager m(fast_options());
    if (c.refusal != nullptr) {
      // The mode is judged before the passphrase; "require" only after the derivation.
      const std::string passphrase = std::string(c.mode) == "AUTO" ? "short" : kPassphrase;
      EXPECT_EQ(refusal_of([&] { m.first_boot_setup(passphrase, kSalt, kFingerprint, c.mode); }), c.refusal);
      // Although "require" fails late, after the derivation, it must leave neither a key nor a
      // version behind.
      EXPECT_FALSE(m.is_unlocked());
      EXPECT_FALSE(m.envelope_version());
      continue;
    }
    const auto result = m.first_boot_setup(kPassphrase, kSalt, kFingerprint, c.mode);
    EXPECT_EQ(result.encryption_version, c.version);
    EXPECT_EQ(result.metadata_entries().size(), c.entries);
    EXPECT_EQ(m.envelope_version(), c.version);
    EXPECT_EQ(logs.count(spdlog::level::info, "[SEC-PQ] PQ backend unavailable -- creating a classical V2 envelope"),
              c.classical_line ? 1u : 0u);
  }

  // no_library is still in scope, so the fake library has to take effect over it. The call passes
  // no mode: the default must pick up an available backend, which shows as 3.0 and eleven entries
  // instead of five.
  WithFakeOqs library;
  enc::StorageEncryptionManager m(fast_options());
  const auto result = m.first_boot_setup(kPassphrase, kSalt, kFingerprint);
  EXPECT_EQ(result.encryption_version, "3.0");
  EXPECT_EQ(result.metadata_entries().size(), 11u);
  EXPECT_EQ(m.envelope_version(), "3.0");
}

TEST(FirstBootSetup, WrapsOpenAndTheMachineIsRecordedOnlyAsAHash) {
  enc::StorageEncryptionManager m(fast_options());
  // Seven characters and seven salt bytes are each one below the limit of eight. The passphrase is
  // refused with the bare message, while the salt error comes back with the setup's own prefix.
  EXPECT_EQ(refusal_of([&] { m.first_boot_setup("1234567", kSalt, kFingerprint, "off"); }),
            "Password must be at least 8 characters");
  EXPECT_EQ(refusal_of([&] { m.first_boot_setup(kPassphrase, Bytes(7, 1), kFingerprint, "off"); }),
            "First boot setup failed: Salt must be at least 8 bytes");
  EXPECT_FALSE(m.is_unlocked());

  const auto result = m.first_boot_setup(kPassphrase, kSalt, kFingerprint, "off");
  EXPECT_TRUE(m.is_unlocked());
  const Bytes dek = dek_of(m);
  // The wrapped keys are base64 text: 56 characters are 14 groups of four, which hold 40 to 42
  // bytes. They must go through unb64 before an unwrap.
  EXPECT_EQ(result.wrapped_dek.size(), 56u);
  EXPECT_EQ(result.wrapped_dek_recovery.size(), 56u);
  // Opening both wraps without the manager, one by the rebuilt KEK and one by the decoded recovery
  // key, shows that they carry the same DEK.
  EXPECT_EQ(enc::StorageEncryptionManager::_unwrap_dek(kek_for(kPassphrase, kSalt, kFingerprint), unb64(result.wrapped_dek))
                .view()
                .to_bytes(),
            dek);
  const auto recovery = enc::StorageEncryptionManager::decode_recovery_key(result.recovery_key_display);
  EXPECT_EQ(enc::StorageEncryptionManager::_unwrap_dek(recovery, unb64(result.wrapped_dek_recovery)).view().to_bytes(),
            dek);

  // The stored value is a hash of the fingerprint, never the KEK's machine input itself.
  const auto record = crypto::fingerprint_record(kFingerprint);
  EXPECT_EQ(result.hw_fingerprint_hash, orvel::base::hex_encode(record.data(), record.size()));
  EXPECT_NE(result.hw_fingerprint_hash, orvel::base::hex_encode(kFingerprint.data(), kFingerprint.size()));

  // A new first boot replaces everything: another DEK, another recovery key.
  const auto again = m.first_boot_setup(kPassphrase, kSalt, kFingerprint, "off");
  EXPECT_NE(dek_of(m), dek);
  EXPECT_NE(again.recovery_key_display, result.recovery_key_display);
  EXPECT_NE(again.wrapped_dek, result.wrapped_dek);
  // First boot brings no master key: a legacy record never opens.
  const crypto::SecureBuffer v1_key = m._derive_v1_key(kPassphrase, kSalt);
  const Bytes blob =
      crypto::encrypt_aes_gcm("{}", v1_key, enc::StorageEncryptionManager::_build_aad("nodes", "old"));
  EXPECT_THROW(m.decrypt_record(orvel::base::base64_encode(blob.data(), blob.size()), "nodes", "old"),
               enc::StorageTagFailure);
}

TEST(RebindAfterRecovery, KeepsTheDataKeyAndRetiresTheOldRecoveryKey) {
  MetadataRows meta;
  std::string old_recovery;
  {
    // The maker is gone after this block. What survives is what a user and a store would keep: the
    // recovery text and the metadata rows.
    enc::StorageEncryptionManager maker(fast_options());
    const auto boot = maker.first_boot_setup(kPassphrase, kSalt, kFingerprint, "off");
    meta.apply(boot.metadata_entries());
    old_recovery = boot.recovery_key_display;
  }
  enc::StorageEncryptionManager m(fast_options());
  EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.rebind_after_recovery(kPassphrase, kSalt, kFingerprint); }),
            "Not unlocked -- call unlock_from_recovery first");
  m.unlock_from_recovery(old_recovery, unb64(meta.at("wrapped_dek_recovery")));
  const Bytes dek = dek_of(m);
  // Sealed before the rebind, so that opening it later under the new passphrase proves that
  // existing records need no re-encryption.
  const std::string sealed = m.encrypt_record("{\"before\": true}", "nodes", "n1");

  // Passphrases the new envelope could never be opened with are refused before any derivation.
  for (const char* weak : {"abc", ""}) {
    EXPECT_EQ(refusal_of([&] { m.rebind_after_recovery(weak, kSalt, kFingerprint); }),
              "Password must be at least 8 characters");
  }
  // A recovery unlock sets no version, and the refused rebinds must not have set one either.
  EXPECT_FALSE(m.envelope_version());

  const Bytes new_machine = fingerprint_of(0x22);
  const auto rebound = m.rebind_after_recovery("new passphrase!", kSalt, new_machine, "off");
  // This replaces the rows from first boot, so both wraps read from meta below are the new ones.
  // The last check depends on it: the old recovery key is tried on the new recovery wrap.
  meta.apply(rebound.metadata_entries());
  EXPECT_EQ(m.envelope_version(), "2.0");
  EXPECT_EQ(dek_of(m), dek);
  const auto record = crypto::fingerprint_record(new_machine);
  EXPECT_EQ(rebound.hw_fingerprint_hash, orvel::base::hex_encode(record.data(), record.size()));

  enc::StorageEncryptionManager reopened(fast_options());
  reopened.unlock_from_password("new passphrase!", kSalt, new_machine, unb64(meta.at("wrapped_dek")));
  EXPECT_EQ(reopened.decrypt_record(sealed, "nodes", "n1").get_str(), "{\"before\": true}");
  enc::StorageEncryptionManager by_new_key(fast_options());
  by_new_key.unlock_from_recovery(rebound.recovery_key_display, unb64(meta.at("wrapped_dek_recovery")));
  EXPECT_EQ(dek_of(by_new_key), dek);
  enc::StorageEncryptionManager by_old_key(fast_options());
  EXPECT_THROW(by_old_key.unlock_from_recovery(old_recovery, unb64(meta.at("wrapped_dek_recovery"))),
               enc::StorageTagFailure);
}

TEST(EnvelopeRotations, DataKeyAndKekRotations) {
  // The last argument is microseconds: 89 must appear as the zero-padded fraction .000089 in
  // rotated_at.
  FakeClock clock(orvel::base::from_civil(2026, 3, 4, 5, 6, 7, 89));
  enc::StorageEncryptionManager m(fast_options(&clock));
  const auto boot = m.first_boot_setup(kPassphrase, kSalt, kFingerprint, "off");
  const Bytes dek = dek_of(m);

  // The manager is unlocked here, so the length check alone explains these refusals. After lock()
  // the same three calls get a valid passphrase, which leaves the missing key as the reason.
  for (const char* weak : {"x", ""}) {
    EXPECT_EQ(refusal_of([&] { m.prepare_dek_rotation(weak, kSalt, kFingerprint); }),
              "Password must be at least 8 characters");
    EXPECT_EQ(refusal_of([&] { m.rotate_kek(weak, kFingerprint); }), "Password must be at least 8 characters");
    EXPECT_EQ(refusal_of([&] { m.upgrade_wrap_to_pq(weak, kSalt, kFingerprint); }),
              "Password must be at least 8 characters");
  }

  // Preparing returns the envelope together with its new DEK and leaves the manager on the old
  // one. Two calls in a row must share neither data key nor recovery key.
  auto [first, first_dek] = m.prepare_dek_rotation(kPassphrase, kSalt, kFingerprint);
  auto [second, second_dek] = m.prepare_dek_rotation(kPassphrase, kSalt, kFingerprint);
  EXPECT_NE(first_dek.view().to_bytes(), second_dek.view().to_bytes());
  EXPECT_NE(first.recovery_key_display, second.recovery_key_display);
  EXPECT_EQ(dek_of(m), dek);  // not activated
  EXPECT_EQ(first.encryption_version, "2.0");
  EXPECT_EQ(first.rotated_at, "2026-03-04T05:06:07.000089+00:00");
  EXPECT_EQ(enc::StorageEncryptionManager::_unwrap_dek(kek_for(kPassphrase, kSalt, kFingerprint),
                                                       unb64(first.new_wrapped_dek))
                .view()
                .to_bytes(),
            first_dek.view().to_bytes());

  // Unlike the DEK rotation, this takes no salt and makes its own. new_salt is hex, so 32
  // characters are 16 bytes, and it must be decoded before the KEK can be derived again. The DEK
  // inside is still the one from first boot, untouched by the two prepared rotations.
  const auto kek = m.rotate_kek("a new passphrase", kFingerprint);
  EXPECT_NE(kek.new_salt, orvel::base::hex_encode(kSalt.data(), kSalt.size()));
  EXPECT_EQ(kek.new_salt.size(), 32u);
  const Bytes new_salt = orvel::base::hex_decode(kek.new_salt);
  EXPECT_EQ(enc::StorageEncryptionManager::_unwrap_dek(kek_for("a new passphrase", new_salt, kFingerprint),
                                                       unb64(kek.new_wrapped_dek))
                .view()
                .to_bytes(),
            dek);
  EXPECT_EQ(enc::StorageEncryptionManager::_unwrap_dek(
                enc::StorageEncryptionManager::decode_recovery_key(kek.recovery_key_display),
                unb64(kek.new_wrapped_dek_recovery))
                .view()
                .to_bytes(),
            dek);
  const auto record = crypto::fingerprint_record(kFingerprint);
  EXPECT_EQ(kek.hw_fingerprint_hash, orvel::base::hex_encode(record.data(), record.size()));
  // The fingerprint hash depends on the machine alone, so a new passphrase, salt and recovery key
  // leave it unchanged.
  EXPECT_EQ(boot.hw_fingerprint_hash, kek.hw_fingerprint_hash);

  m.lock();
  EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.prepare_dek_rotation(kPassphrase, kSalt, kFingerprint); }),
            "Not unlocked -- cannot prepare DEK rotation");
  EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.rotate_kek(kPassphrase, kFingerprint); }),
            "Not unlocked -- cannot rotate KEK");
  EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.upgrade_wrap_to_pq(kPassphrase, kSalt, kFingerprint); }),
            "Not unlocked -- cannot upgrade the envelope");
}

}  // namespace
