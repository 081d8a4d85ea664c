// Key pair records, the hybrid KEM object over them, and the key manager's
// vocabulary.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "orvel/base/digest.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "security_crypto/key_manager_test_support.hpp"
#include "security_crypto/pq_test_support.hpp"

namespace kmt_records {

namespace crypto = orvel::security::crypto;
using crypto::Bytes;
using crypto::SecureBuffer;
using kmt::filled;
using kmt::kem_fields;
using kmt::secret_filled;
using kmt::signing_fields;
using kmt::t0;
using kmt::TestKeyManager;
using orvel::base::Timestamp;
using orvel::testing::FakeClock;
using orvel::testing::FakeOqsSettings;
using orvel::testing::WithFakeOqs;
using orvel::testing::WithoutOqs;

// --- construction ---------------------------------------------------------------------

struct RecordSizeCase {
  const char* name;
  // Runs the constructor only when called, so the size error is thrown inside error_of and not
  // while the table is being filled.
  std::function<void()> build;
  const char* message;
};

// Each case starts from a record whose sizes are all right and then spoils it, so the message can
// only come from the spoiled field. The whole text is compared, which pins the field name, the
// required size and the actual size.
TEST(KeyRecords, KeySizesAreCheckedInFieldOrder) {
  auto signing = [](auto tweak) {
    // The tweak is captured by copy because the returned closure outlives the call that made it.
    // It runs before the fields are moved into the constructor, which is where sizes are checked.
    return [tweak] {
      auto f = signing_fields("k");
      tweak(f);
      crypto::SigningKeypair kp(std::move(f));
    };
  };
  auto kem = [](auto tweak) {
    return [tweak] {
      auto f = kem_fields("k");
      tweak(f);
      crypto::KEMKeypair kp(std::move(f));
    };
  };
  const RecordSizeCase cases[] = {
      {"ML-DSA secret one short", signing([](auto& f) { f.mldsa_secret = secret_filled(4031, 0); }),
       "ML-DSA-65 secret key must be 4032 bytes, got 4031"},
      {"ML-DSA secret one long", signing([](auto& f) { f.mldsa_secret = secret_filled(4033, 0); }),
       "ML-DSA-65 secret key must be 4032 bytes, got 4033"},
      {"both public keys short: the first is named",
       signing([](auto& f) {
         // Two fields are wrong at once here. The message names the 31-byte Ed25519 key and not
         // the 10-byte ML-DSA key, so the Ed25519 public key has to be checked first.
         f.ed25519_public = filled(31, 0);
         f.mldsa_public = filled(10, 0);
       }),
       "Ed25519 public key must be 32 bytes, got 31"},
      {"Ed25519 secret", signing([](auto& f) { f.ed25519_secret = SecureBuffer(); }),
       "Ed25519 secret key must be 32 bytes, got 0"},
      {"ML-DSA public", signing([](auto& f) { f.mldsa_public = filled(1953, 0); }),
       "ML-DSA-65 public key must be 1952 bytes, got 1953"},
      {"X25519 public", kem([](auto& f) { f.x25519_public = filled(33, 0); }),
       "X25519 public key must be 32 bytes, got 33"},
      {"X25519 secret", kem([](auto& f) { f.x25519_secret = secret_filled(31, 0); }),
       "X25519 secret key must be 32 bytes, got 31"},
      {"Kyber public", kem([](auto& f) { f.kyber_public = filled(1567, 0); }),
       "Kyber-1024 public key must be 1568 bytes, got 1567"},
      {"Kyber secret", kem([](auto& f) { f.kyber_secret = secret_filled(3169, 0); }),
       "Kyber-1024 secret key must be 3168 bytes, got 3169"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pqt::error_of<orvel::base::ValueError>(c.build), c.message);
  }
}

// An active record with no activation time takes its creation time, a revoked one stays without,
// and a time given by the caller is kept.
TEST(KeyRecords, ActivationFollowsStatus) {
  FakeClock clock(t0());
  crypto::SigningKeypair fresh(signing_fields("k"), clock);
  EXPECT_EQ(fresh.created_at, t0());
  EXPECT_EQ(fresh.activated_at, t0());
  EXPECT_EQ(fresh.version, 1);
  EXPECT_EQ(fresh.status, crypto::KeyStatus::ACTIVE);

  auto revoked_fields = signing_fields("k");
  revoked_fields.status = crypto::KeyStatus::REVOKED;
  crypto::SigningKeypair revoked(std::move(revoked_fields), clock);
  EXPECT_FALSE(revoked.activated_at.has_value());

  auto explicit_fields = kem_fields("k");
  explicit_fields.created_at = t0();
  // One minute after creation, so a constructor that overwrote the given time with created_at
  // would be noticed.
  explicit_fields.activated_at = t0().plus_seconds(60);
  crypto::KEMKeypair given(std::move(explicit_fields));
  EXPECT_EQ(given.activated_at, t0().plus_seconds(60));
}

// Signing needs ACTIVE status and an expiry that has not passed, while verification looks at
// status alone and is refused only for REVOKED. That keeps old signatures checkable after rotation
// or expiry.
TEST(KeyRecords, ValidityByStatusAndExpiry) {
  FakeClock clock(t0());
  auto record = [&](crypto::KeyStatus status, std::optional<Timestamp> expires) {
    auto f = signing_fields("k");
    f.status = status;
    f.expires_at = expires;
    return crypto::SigningKeypair(std::move(f), clock);
  };
  using S = crypto::KeyStatus;
  const struct {
    const char* name;
    S status;
    std::optional<Timestamp> expires;
    bool sign, verify;
  } cases[] = {
      {"active, no expiry", S::ACTIVE, std::nullopt, true, true},
      {"active, expires this instant", S::ACTIVE, t0(), true, true},
      {"active, expired a second ago", S::ACTIVE, t0().plus_seconds(-1), false, true},
      {"rotated", S::ROTATED, std::nullopt, false, true},
      {"expired status, expiry ahead", S::EXPIRED, t0().plus_seconds(3600), false, true},
      {"revoked", S::REVOKED, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kp = record(c.status, c.expires);
    EXPECT_EQ(kp.is_valid_for_signing(clock), c.sign);
    EXPECT_EQ(kp.is_valid_for_verification(), c.verify);
  }
  // The KEM record follows the same split: an expired key takes no new encapsulations but still
  // decapsulates what was sent to it earlier.
  auto kem = kem_fields("k");
  kem.expires_at = t0().plus_seconds(-1);
  const crypto::KEMKeypair expired_kem(std::move(kem), clock);
  EXPECT_FALSE(expired_kem.is_valid_for_encapsulation(clock));
  EXPECT_TRUE(expired_kem.is_valid_for_decapsulation());
}

TEST(KeyRecords, FullIdAndFingerprintSurviveCopiesAndWipes) {
  auto f2 = signing_fields("key");
  f2.version = 2;
  // A two-digit version shows that the number is written out in full after the "v".
  auto f12 = signing_fields("key");
  f12.version = 12;
  crypto::SigningKeypair v2(std::move(f2));
  const crypto::SigningKeypair v12(std::move(f12));
  EXPECT_EQ(v2.full_id(), "key:v2");
  EXPECT_EQ(v12.full_id(), "key:v12");

  // Rebuilds the fingerprint input by hand. With the default seed of 1, signing_fields fills the
  // Ed25519 public key with byte 1 and the ML-DSA public key with byte 3. The fingerprint is the
  // first 16 hex digits of SHA-256 over the two in that order.
  std::string input(32, '\x01');
  input += std::string(1952, '\x03');
  const std::string expected = orvel::base::sha256_hex(input).substr(0, 16);
  EXPECT_EQ(v2.public_key_fingerprint(), expected);

  const crypto::SigningKeypair copy = v2.public_keys_only();
  EXPECT_EQ(copy.public_key_fingerprint(), expected);
  EXPECT_EQ(copy.full_id(), "key:v2");
  EXPECT_EQ(copy.ed25519_public, v2.ed25519_public);
  // The copy's secrets are zeros at full length, not empty buffers, so the copy still meets the
  // constructor's size rules. 4032 bytes give 8064 hex digits.
  EXPECT_EQ(pqt::hex(copy.mldsa_secret), std::string(2 * 4032, '0'));
  EXPECT_EQ(copy.activated_at, v2.activated_at);

  v2.wipe_secrets();
  // The second call checks that wiping an already wiped record does no harm.
  v2.wipe_secrets();
  EXPECT_EQ(v2.public_key_fingerprint(), expected);
  EXPECT_EQ(pqt::hex(v2.ed25519_secret), std::string(64, '0'));
  // Wiping overwrites the bytes and keeps the length.
  EXPECT_EQ(v2.mldsa_secret.size(), 4032u);

  // Seed 7 makes the source secrets bytes 8 and 10, so zeros found in the public copy cannot have
  // come from the source.
  auto kf = kem_fields("k", 7);
  kf.status = crypto::KeyStatus::ROTATED;
  kf.successor_id = "k:v2";
  const crypto::KEMKeypair kem(std::move(kf));
  const crypto::KEMKeypair kem_public = kem.public_keys_only();
  EXPECT_EQ(pqt::hex(kem_public.kyber_secret), std::string(2 * 3168, '0'));
  EXPECT_EQ(pqt::hex(kem_public.x25519_secret), std::string(64, '0'));
  EXPECT_EQ(kem_public.status, crypto::KeyStatus::ROTATED);
  EXPECT_EQ(kem_public.successor_id, "k:v2");
  EXPECT_EQ(kem_public.public_key_fingerprint(), kem.public_key_fingerprint());
}

// --- hybrid operations ------------------------------------------------------------------

std::shared_ptr<crypto::KEMKeypair> fresh_kem_record(const std::string& key_id) {
  // The manager needs no credential store because the pair is not stored. Callers keep a
  // WithFakeOqs alive around this call, as generation has to produce the Kyber half too.
  TestKeyManager manager(nullptr);
  // Shared ownership matters: create_hybrid_kem refuses a record that no shared_ptr holds.
  return std::make_shared<crypto::KEMKeypair>(manager.generate_kem_keypair(key_id, /*store_in_keyring=*/false));
}

TEST(KeyRecords, HybridRoundTripAlsoWhenRevoked) {
  WithFakeOqs fake;
  auto kp = fresh_kem_record("k");
  // The hybrid operations do not look at status, so a revoked record still works in both
  // directions. Callers that care must ask the is_valid_for_ methods themselves.
  kp->status = crypto::KeyStatus::REVOKED;
  const auto sent = kp->encapsulate_hybrid();
  EXPECT_EQ(sent.kyber_ciphertext.size(), 1568u);
  const auto got = kp->decapsulate_hybrid(sent.kyber_ciphertext, sent.x25519_ephemeral_public);
  EXPECT_EQ(pqt::hex(got), pqt::hex(sent.shared_secret));

  const crypto::HybridKEM kem = kp->create_hybrid_kem();
  ASSERT_TRUE(kem.has_secret_keys());
  const auto [x, k] = kem.get_public_keys();
  EXPECT_EQ(x, kp->x25519_public);
  EXPECT_EQ(k, kp->kyber_public);
  const auto through_object = kem.encapsulate();
  EXPECT_EQ(pqt::hex(kem.decapsulate(through_object.kyber_ciphertext, through_object.x25519_ephemeral_public)),
            pqt::hex(through_object.shared_secret));

  // The object reads the record's secrets at each call: wiping reaches it.
  kp->wipe_secrets();
  // This reports that a keypair is attached, not that its bytes are still usable, so it stays true
  // after the wipe.
  EXPECT_TRUE(kem.has_secret_keys());
  // Zeroed secrets may either yield a different shared secret or be rejected with HybridKEMError.
  // Both are accepted; only recovering the original secret fails the test.
  try {
    const auto after = kem.decapsulate(through_object.kyber_ciphertext, through_object.x25519_ephemeral_public);
    EXPECT_NE(pqt::hex(after), pqt::hex(through_object.shared_secret));
  } catch (const crypto::HybridKEMError&) {
  }
}

TEST(KeyRecords, HybridUnavailable) {
  // Declared outside the block because the pair must be generated while the fake library is
  // present and then used after it is gone.
  std::shared_ptr<crypto::KEMKeypair> kp;
  {
    WithFakeOqs fake;
    kp = fresh_kem_record("k");
  }
  const std::string message =
      "Hybrid KEM requires both X25519 and Kyber-1024. Install liboqs and make it findable through "
      "OQS_INSTALL_PATH, ~/_oqs or the system library path for Kyber support.";
  auto check_all = [&] {
    EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>([&] { kp->encapsulate_hybrid(); }), message);
    // The ciphertext is one byte and the ephemeral key is empty, yet the availability message is
    // expected, so availability has to be checked before input sizes.
    EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>([&] { kp->decapsulate_hybrid(Bytes{1}, Bytes{}); }), message);
    EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>([&] { kp->create_hybrid_kem(); }), message);
  };
  {
    SCOPED_TRACE("no liboqs");
    WithoutOqs none;
    check_all();
  }
  {
    SCOPED_TRACE("ML-KEM-1024 without Kyber1024");
    // The settings come before WithFakeOqs so that the fake starts with the reduced list of KEMs.
    // Offering ML-KEM-1024 does not count as having Kyber1024, and every hybrid call is refused as
    // if liboqs were absent.
    FakeOqsSettings settings;
    settings.kems("ML-KEM-1024");
    WithFakeOqs fake;
    check_all();
    EXPECT_EQ(crypto::get_best_hybrid_kem(), crypto::HybridKemKind::FallbackKEM);
    EXPECT_THROW(crypto::HybridKEM::from_public_keys(kp->x25519_public, kp->kyber_public).encapsulate(),
                 crypto::KEMNotAvailableError);
  }
  {
    // With X25519 switched off as well, there is no fallback left to choose and the selection
    // itself throws.
    WithoutOqs none(/*x25519=*/false);
    EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>([] { crypto::get_best_hybrid_kem(); }),
              "No key exchange mechanism available");
  }
}

TEST(KeyRecords, HybridKemObjectStates) {
  WithFakeOqs fake;
  EXPECT_EQ(crypto::get_best_hybrid_kem(), crypto::HybridKemKind::HybridKEM);

  const crypto::HybridKEM empty;
  EXPECT_FALSE(empty.x25519_public().has_value());
  EXPECT_FALSE(empty.kyber_public().has_value());
  EXPECT_FALSE(empty.has_secret_keys());
  // The answer describes the scheme and not the keys held, so even an empty object says true.
  EXPECT_TRUE(empty.is_post_quantum_secure());
  EXPECT_EQ(pqt::error_of<crypto::HybridKEMError>([&] { empty.get_public_keys(); }), "Public keys not available");
  EXPECT_EQ(pqt::error_of<crypto::HybridKEMError>([&] { empty.encapsulate(); }), "Cannot encapsulate: public keys not set");
  const std::string no_keypair = "Cannot decapsulate: no keypair (public keys only mode)";
  // Both inputs are empty, but the missing keypair is what gets reported, so it is checked first.
  EXPECT_EQ(pqt::error_of<crypto::HybridKEMError>([&] { empty.decapsulate(Bytes{}, Bytes{}); }), no_keypair);

  auto kp = fresh_kem_record("k");
  const auto public_only = crypto::HybridKEM::from_public_keys(kp->x25519_public, kp->kyber_public);
  EXPECT_FALSE(public_only.has_secret_keys());
  const auto sent = public_only.encapsulate();
  // The record opens what the public-only object sealed, which shows that both derive the shared
  // secret in the same way.
  EXPECT_EQ(pqt::hex(kp->decapsulate_hybrid(sent.kyber_ciphertext, sent.x25519_ephemeral_public)),
            pqt::hex(sent.shared_secret));
  EXPECT_EQ(pqt::error_of<crypto::HybridKEMError>([&] { public_only.decapsulate(sent.kyber_ciphertext, Bytes{}); }),
            no_keypair);

  // A key of the wrong size is accepted when the object is built and rejected only on
  // encapsulation. The Kyber key is valid, so the error can only concern X25519.
  const auto short_key = crypto::HybridKEM::from_public_keys(Bytes(31, 1), kp->kyber_public);
  EXPECT_EQ(pqt::error_of<crypto::HybridKEMError>([&] { short_key.encapsulate(); }),
            "X25519 public key must be 32 bytes, got 31");

  // A record that is not shared cannot lend itself to an object.
  const crypto::KEMKeypair alone(kem_fields("k"));
  // The fake library is still active, so this refusal is about ownership and not availability.
  EXPECT_THROW(alone.create_hybrid_kem(), orvel::base::ValueError);
}

// --- vocabulary ---------------------------------------------------------------------------

TEST(KeyVocabulary, TextValuesAndRotationRecords) {
  EXPECT_STREQ(crypto::to_string(crypto::KeyStatus::ACTIVE), "active");
  EXPECT_EQ(crypto::parse_key_status("expired"), crypto::KeyStatus::EXPIRED);
  EXPECT_EQ(crypto::parse_rotation_reason("algorithm_update"), crypto::RotationReason::ALGORITHM_UPDATE);
  // Parsing is case-sensitive: the enumerator's own spelling is rejected and only the lowercase
  // text is accepted.
  EXPECT_EQ(pqt::error_of<orvel::base::ValueError>([] { crypto::parse_key_status("ACTIVE"); }),
            "'ACTIVE' is not a valid KeyStatus");
  EXPECT_THROW(crypto::parse_rotation_reason("routine"), orvel::base::ValueError);

  // Notes and both fingerprints are left unset, and the output below must still carry them as
  // empty strings.
  const crypto::RotationRecord r{.rotation_id = "ab",
                                 .key_id = "k",
                                 .old_version = 1,
                                 .new_version = 2,
                                 .rotated_at = t0(),
                                 .reason = crypto::RotationReason::COMPROMISE};
  // Comparing the dumped text fixes the member order as well as the values, including the UTC
  // offset on the timestamp.
  EXPECT_EQ(orvel::base::dumps(r.to_dict()),
            R"({"rotation_id": "ab", "key_id": "k", "old_version": 1, "new_version": 2, )"
            R"("rotated_at": "2026-03-01T12:00:00+00:00", "reason": "compromise", "notes": "", )"
            R"("old_fingerprint": "", "new_fingerprint": ""})");
  // The optional notes and fingerprints are absent from this input and must be read back as empty
  // strings.
  const auto back = crypto::RotationRecord::from_dict(orvel::base::loads(
      R"({"rotation_id": "x", "key_id": "k", "old_version": 3, "new_version": 4, "rotated_at": "2026-03-01T12:00:00+00:00", "reason": "manual"})"));
  EXPECT_EQ(back.new_version, 4);
  EXPECT_EQ(back.notes, "");
  EXPECT_EQ(back.old_fingerprint, "");
  EXPECT_EQ(back.rotated_at, t0());
  // Only the optional members may be missing; leaving out a required one such as key_id raises
  // KeyError.
  EXPECT_THROW(crypto::RotationRecord::from_dict(orvel::base::loads(R"({"rotation_id": "x"})")),
               orvel::base::KeyError);
}

}  // namespace kmt_records
