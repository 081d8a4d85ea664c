// Key pair rotation with its history, and the encrypted key pair backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "security_crypto/key_manager_test_support.hpp"
#include "security_crypto/pq_test_support.hpp"

namespace kmt_rotation {

namespace crypto = orvel::security::crypto;
using crypto::Bytes;
using orvel::base::Json;
using orvel::testing::WithFakeOqs;
using kmt::kService;
using kmt::ManagerFixture;
using kmt::Op;
using kmt::signing_fields;
using kmt::t0;
using kmt::TestKeyManager;

// Checks how a key pair moves from one version to the next and how it leaves and re-enters a store
// as an encrypted backup. Rotation loads the active version, generates a new pair, links both
// through predecessor and successor ids, moves the registry on and appends a history record.
// Export seals the active pair as JSON under a password-derived key, and import reverses this and
// stores the pair as version 1. The tests read the raw entries next to the manager's answers, so
// the stored layout is pinned as well. Every suite here needs the fake liboqs installed by this
// fixture, as generating pairs depends on it.
struct KeyManagerRotation : ManagerFixture {
  WithFakeOqs fake;
};

// Accepts exactly 32 lower-case hex digits, the form of a rotation id; upper-case digits are
// refused.
bool is_hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(KeyManagerRotation, EachRotationLinksTheVersionsAndIsRecorded) {
  const auto v1 = manager.generate_signing_keypair("k");
  // One hour after the fixture's start at 12:00, which gives the 13:00 stamp expected on the old
  // version.
  clock.advance(3600);
  const auto v2 = manager.rotate_signing_keypair("k");
  EXPECT_EQ(v2.version, 2);
  EXPECT_EQ(v2.status, crypto::KeyStatus::ACTIVE);
  EXPECT_EQ(v2.predecessor_id, "k:v1");
  EXPECT_EQ(v2.rotation_reason, crypto::RotationReason::MANUAL);
  EXPECT_EQ(v2.created_at, t0().plus_seconds(3600));
  EXPECT_EQ(v2.activated_at, v2.created_at);

  // Rotation keeps the old version under its own entries and only updates its metadata.
  const Json old_meta = json_entry("signing:k:v1:metadata");
  EXPECT_EQ(old_meta["status"], "rotated");
  EXPECT_EQ(old_meta["successor_id"], "k:v2");
  EXPECT_EQ(old_meta["rotated_at"], "2026-03-01T13:00:00+00:00");
  const Json registry = json_entry("signing:k:registry");
  EXPECT_EQ(registry["versions"], Json::parse("[1, 2]"));
  EXPECT_EQ(registry["current_version"], 2);
  EXPECT_EQ(registry["active_version"], 2);
  // A load without a version follows active_version, so the caller gets the new pair without
  // knowing its number.
  EXPECT_EQ(manager.load_signing_keypair("k")->version, 2);

  clock.advance(60);
  // The last argument is an absolute expiry: 86400 seconds after the start is noon on the next
  // day, whenever the rotation itself takes place.
  const auto v3 = manager.rotate_signing_keypair("k", crypto::RotationReason::SCHEDULED, "quarterly",
                                                 t0().plus_seconds(86400));
  EXPECT_EQ(v3.predecessor_id, "k:v2");
  EXPECT_EQ(json_entry("signing:k:v3:metadata")["expires_at"], "2026-03-02T12:00:00+00:00");

  // Records come back oldest first, one per rotation; generating version 1 adds none.
  const auto history = manager.get_rotation_history("k");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].old_version, 1);
  EXPECT_EQ(history[0].new_version, 2);
  EXPECT_EQ(history[0].reason, crypto::RotationReason::MANUAL);
  EXPECT_EQ(history[0].notes, "");
  // The record keeps fingerprints of both public keys, so a rotation can be traced even after the
  // old entries are deleted.
  EXPECT_EQ(history[0].old_fingerprint, v1.public_key_fingerprint());
  EXPECT_EQ(history[0].new_fingerprint, v2.public_key_fingerprint());
  EXPECT_NE(history[0].old_fingerprint, history[0].new_fingerprint);
  EXPECT_EQ(history[1].notes, "quarterly");
  // Counted from the start of the test: 3600 seconds before the first rotation plus 60 before the
  // second.
  EXPECT_EQ(history[1].rotated_at, t0().plus_seconds(3660));
  EXPECT_TRUE(is_hex32(history[0].rotation_id));
  EXPECT_NE(history[0].rotation_id, history[1].rotation_id);
  // Notes live in the history alone, the expiry in the metadata alone.
  EXPECT_EQ(entry("signing:k:v3:metadata")->find("quarterly"), std::string::npos);
  // The expiry given to the second rotation must not leak into the history record.
  EXPECT_EQ(entry("signing:k:history")->find("expires"), std::string::npos);
}

TEST_F(KeyManagerRotation, EmergencyRotationRevokesFirst) {
  manager.generate_kem_keypair("k");
  manager.rotate_kem_keypair("k");
  const auto result = manager.emergency_rotate("k", "kem", "key leaked");
  // The pair type is chosen by text at run time, so the result is a variant and the caller has to
  // ask which kind it holds.
  ASSERT_TRUE(std::holds_alternative<crypto::KEMKeypair>(result));
  const auto& v3 = std::get<crypto::KEMKeypair>(result);
  EXPECT_EQ(v3.version, 3);
  EXPECT_EQ(v3.rotation_reason, crypto::RotationReason::COMPROMISE);
  const Json v2 = json_entry("kem:k:v2:metadata");
  // The version is revoked before it is rotated, and the rotation step must not turn that status
  // into plain rotated, or the sign of a compromise would be lost. The successor link is still
  // written.
  EXPECT_EQ(v2["status"], "revoked");
  EXPECT_EQ(v2["successor_id"], "k:v3");
  const auto history = manager.get_rotation_history("k", "kem");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].reason, crypto::RotationReason::COMPROMISE);
  EXPECT_EQ(history[1].notes, "key leaked");

  // The two entry points word the same failure differently, Kem here and KEM below, so both texts
  // are pinned.
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.emergency_rotate("nobody", "kem"); }),
            "Kem keypair not found: nobody");
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.rotate_kem_keypair("nobody"); }),
            "KEM keypair not found: nobody");
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.rotate_signing_keypair("nobody"); }),
            "Signing keypair not found: nobody");
  // Another type text loads the KEM pair but finds no version under its own name.
  store->clear_log();
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.emergency_rotate("k", "other"); }),
            "Key version not found: k:v3");
  // The version is looked up before the first write, so the refusal leaves no half-finished
  // rotation behind.
  EXPECT_TRUE(store->logged(Op::set).empty());
}

TEST_F(KeyManagerRotation, UnversionedPairsAreNotRotated) {
  // Built only to obtain key values of the right sizes; the entries are put by hand under names
  // without a version part.
  const crypto::SigningKeypair legacy(signing_fields("k"), clock);
  put("signing:k:metadata", R"({"created_at": "2025-01-01T00:00:00+00:00"})");
  put("signing:k:ed25519_public", pqt::hex(legacy.ed25519_public));
  put("signing:k:ed25519_secret", pqt::hex(legacy.ed25519_secret));
  put("signing:k:mldsa_public", pqt::hex(legacy.mldsa_public));
  put("signing:k:mldsa_secret", pqt::hex(legacy.mldsa_secret));
  store->clear_log();
  // The loader accepts this layout and reports version 1, but there is no version 1 metadata entry
  // to link a successor from. The error comes before the first write.
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.rotate_signing_keypair("k"); }),
            "Key version not found: k:v1");
  EXPECT_TRUE(store->logged(Op::set).empty());
}

TEST_F(KeyManagerRotation, NewVersionsGoPastEveryRegisteredOne) {
  for (const std::int64_t v : {1, 2, 3}) {
    // Each version is filled from another byte (10, 20, 30), so a pair written over by another
    // would be noticed.
    auto f = signing_fields("k", static_cast<std::uint8_t>(10 * v));
    f.version = v;
    manager.store_signing_keypair(crypto::SigningKeypair(std::move(f), clock));
  }
  manager.store_signing_keypair(crypto::SigningKeypair(signing_fields("k", 10), clock));  // 1 active again
  // Taken before the rotation to show that the versions between the active one and the new one
  // keep their contents.
  const auto v2_before = entry("signing:k:v2:ed25519_secret");
  const auto v3_before = entry("signing:k:v3:metadata");

  const auto fresh = manager.rotate_signing_keypair("k");
  // The new number is the highest registered one plus one, 3 + 1 = 4. Counting on from the active
  // version 1 would give 2 and destroy the pair stored there.
  EXPECT_EQ(fresh.version, 4);
  EXPECT_EQ(fresh.predecessor_id, "k:v1");
  EXPECT_EQ(json_entry("signing:k:v1:metadata")["successor_id"], "k:v4");
  EXPECT_EQ(entry("signing:k:v2:ed25519_secret"), v2_before);
  EXPECT_EQ(entry("signing:k:v3:metadata"), v3_before);
  EXPECT_EQ(json_entry("signing:k:registry")["versions"], Json::parse("[1, 2, 3, 4]"));
  EXPECT_EQ(manager.get_rotation_history("k")[0].new_version, 4);

  // An active version marked expired (or left rotated) is rotated all the same.
  manager.set_key_status("k", crypto::KeyStatus::EXPIRED);
  manager.rotate_signing_keypair("k");
  // The expired status is replaced by rotated, as for a version that was active.
  EXPECT_EQ(json_entry("signing:k:v4:metadata")["status"], "rotated");
}

TEST_F(KeyManagerRotation, HistoryReading) {
  EXPECT_TRUE(manager.get_rotation_history("k").empty());
  // An entry with an empty list reads the same as no entry.
  put("signing:k:history", "[]");
  EXPECT_TRUE(manager.get_rotation_history("k").empty());
  put("signing:k:history",
      R"([{"rotation_id": "r", "key_id": "k", "old_version": 1, "new_version": 2, )"
      R"("rotated_at": "2026-01-01T00:00:00+00:00", "reason": "policy_change"}])");
  const auto history = manager.get_rotation_history("k");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].reason, crypto::RotationReason::POLICY_CHANGE);
  // The record above carries no fingerprints; they read as empty text, so records without them
  // still load.
  EXPECT_EQ(history[0].new_fingerprint, "");
  // An empty entry is not the same as a missing one. The parser's error leaves the method as it
  // is, not wrapped in KeyStorageError, so callers that catch only storage errors will not see it.
  put("signing:k:history", "");
  EXPECT_THROW(manager.get_rotation_history("k"), orvel::base::ValueError);
  // Members such as key_id are required, and a record without them makes the whole read fail
  // instead of being skipped.
  put("signing:k:history", R"([{"rotation_id": "r"}])");
  EXPECT_THROW(manager.get_rotation_history("k"), orvel::base::KeyError);

  TestKeyManager none(nullptr);
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { none.rotate_signing_keypair("k"); }, [&] { none.rotate_kem_keypair("k"); },
           [&] { none.emergency_rotate("k"); }, [&] { none.get_rotation_history("k"); }}) {
    EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>(call), "keyring library not installed");
  }
}

// --- encrypted backup ------------------------------------------------------------------------
// Every export and import runs one Argon2id. One test checks the format at
// the full cost (64 MiB, three passes); the others run at a token cost.

constexpr std::uint32_t kTokenMemory = 64;
// The cost is not recorded in a backup, so the exporting and the importing side must be set to the
// same values; otherwise the derived key differs and decryption fails.
constexpr std::uint32_t kTokenPasses = 1;

// Adds the low cost to the rotation fixture, so the suites that derive keys many times stay quick.
struct KeyManagerBackup : KeyManagerRotation {
  KeyManagerBackup() { manager.set_backup_kdf_cost(kTokenMemory, kTokenPasses); }

  // A backup of `document` as the manager seals one, at the token cost.
  static Bytes seal(const std::string& document, const std::string& password) {
    // Layout: one version byte, the salt, then the encrypted document. Tests seal documents of
    // their own with it, so import gets past decryption and has to judge the contents.
    const Bytes salt = crypto::generate_salt();
    const auto key = crypto::derive_key_argon2(password, salt, 32, kTokenMemory, kTokenPasses);
    const Bytes blob = crypto::encrypt_aes_gcm(document, key);
    // The fill value 1 is there for the first byte, the format version; the two copies below
    // overwrite all the rest.
    Bytes out(1 + salt.size() + blob.size(), 1);
    std::copy(salt.begin(), salt.end(), out.begin() + 1);
    std::copy(blob.begin(), blob.end(), out.begin() + 1 + static_cast<std::ptrdiff_t>(salt.size()));
    return out;
  }
};

TEST_F(KeyManagerRotation, BackupFormatAtTheDefaultCost) {
  // The id holds a non-ASCII letter. The expected text below is a raw string, so its escape stays
  // as six plain characters: the document must be written with such letters escaped.
  auto f = signing_fields("k\u00e9");
  f.created_at = t0().plus_micros(250);
  // The version number does not appear in the expected document, which is why an import cannot
  // restore it.
  f.version = 7;
  const crypto::SigningKeypair kp(std::move(f), clock);
  manager.store_signing_keypair(kp);
  // An empty password is accepted by export.
  const Bytes backup = manager.export_keypair_encrypted("k\u00e9", "");

  const crypto::ByteView whole(backup);
  // Byte 0 is the format version and bytes 1 to 16 are the salt. Leaving out the cost arguments
  // selects the default cost, which this test pins together with the layout.
  const auto key = crypto::derive_key_argon2("", whole.subview(1, 16));
  const auto plain = crypto::decrypt_aes_gcm(whole.subview(17), key);
  const std::string expected = R"({"type": "signing", "key_id": "k\u00e9", "ed25519_public": ")" +
                               pqt::hex(kp.ed25519_public) + R"(", "ed25519_secret": ")" + pqt::hex(kp.ed25519_secret) +
                               R"(", "mldsa_public": ")" + pqt::hex(kp.mldsa_public) + R"(", "mldsa_secret": ")" +
                               pqt::hex(kp.mldsa_secret) + R"(", "created_at": "2026-03-01T12:00:00.000250+00:00"})";
  EXPECT_EQ(std::string(plain.str()), expected);
  // The fixed overhead is 45 bytes: 1 for the version, 16 for the salt and 28 added by the
  // encryption.
  EXPECT_EQ(backup.size(), 45 + expected.size());
  EXPECT_EQ(backup[0], 1);
}

TEST_F(KeyManagerBackup, RoundTripAndRefusals) {
  manager.generate_signing_keypair("k");
  clock.advance(10);
  manager.rotate_signing_keypair("k");
  clock.advance(10);
  // Two rotations make version 3 the active one, so the test can tell the exported pair's number
  // from the one given on import.
  const auto v3 = manager.rotate_signing_keypair("k");
  const Bytes backup = manager.export_keypair_encrypted("k", "pass phrase");

  // Into an empty store: version 1, active, the keys and creation time of v3.
  kmt::ManagerState other;
  // Must match the exporting manager; at the default cost the same password would give another
  // key.
  other.manager.set_backup_kdf_cost(kTokenMemory, kTokenPasses);
  EXPECT_EQ(other.manager.import_keypair_encrypted(backup, "pass phrase"), "k");
  const auto imported = other.manager.load_signing_keypair("k");
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->version, 1);
  EXPECT_EQ(imported->status, crypto::KeyStatus::ACTIVE);
  EXPECT_EQ(imported->created_at, v3.created_at);
  // Activation is set to the creation time from the backup, not to the moment of import.
  EXPECT_EQ(imported->activated_at, v3.created_at);
  EXPECT_EQ(pqt::hex(imported->mldsa_secret), pqt::hex(v3.mldsa_secret));
  EXPECT_EQ(pqt::hex(imported->ed25519_secret), pqt::hex(v3.ed25519_secret));
  EXPECT_EQ(imported->mldsa_public, v3.mldsa_public);
  const Json registry = other.json_entry("signing:k:registry");
  EXPECT_EQ(registry["versions"], Json::parse("[1]"));
  EXPECT_EQ(registry["active_version"], 1);

  // Back into the store it came from: that id already holds a pair.
  store->clear_log();
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.import_keypair_encrypted(backup, "pass phrase"); }),
            "Signing keypair already exists: k");
  // The check for an existing pair comes before the first write, so the pair in the store is left
  // alone.
  EXPECT_TRUE(store->logged(Op::set).empty());

  // Not stored: checked in full, and no store is needed.
  TestKeyManager none(nullptr);
  none.set_backup_kdf_cost(kTokenMemory, kTokenPasses);
  EXPECT_EQ(none.import_keypair_encrypted(backup, "pass phrase", /*store_in_keyring=*/false), "k");

  const std::string wrong = "Failed to decrypt keypair backup. Wrong password?";
  std::exception_ptr cause;
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { none.import_keypair_encrypted(backup, "pass phrasE"); },
                                                   &cause),
            wrong);
  // The message only guesses at a wrong password; the real decryption error travels along as the
  // cause.
  EXPECT_TRUE(pqt::cause_is<crypto::DecryptionError>(cause));
  Bytes flipped = backup;
  // Index 5 lies within the salt at 1 to 16. The flipped bit leads to another derived key, so the
  // tag check fails just as for a wrong password.
  flipped[5] ^= 1;  // the salt is covered too: it keys the tag
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { none.import_keypair_encrypted(flipped, "pass phrase"); }),
            wrong);
  // Exactly the version byte and the salt, with no encrypted part. That passes the length check,
  // and the failure comes from decryption with the same message.
  const Bytes seventeen(backup.begin(), backup.begin() + 17);
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { none.import_keypair_encrypted(seventeen, "pass phrase"); }),
            wrong);
}

TEST_F(KeyManagerBackup, KemPairsAndBrokenDocuments) {
  const auto kem = manager.generate_kem_keypair("kx");
  const Bytes backup = manager.export_keypair_encrypted("kx", "pw", "kem");
  TestKeyManager none(nullptr);
  none.set_backup_kdf_cost(kTokenMemory, kTokenPasses);
  EXPECT_EQ(none.import_keypair_encrypted(backup, "pw", false), "kx");

  // Each document is sealed correctly, so decryption succeeds and the message comes from reading
  // the contents. A missing type is printed as None, the type is case-sensitive, and a document
  // that is no object, is not valid UTF-8 or has a numeric id is corrupted.
  const struct {
    const char* document;
    const char* message;
  } broken[] = {
      {R"({"key_id": "k"})", "Unknown keypair type in backup: None"},
      {R"({"type": "Signing", "key_id": "k"})", "Unknown keypair type in backup: Signing"},
      {"[1, 2]", "Corrupted keypair backup"},
      {"\xff", "Corrupted keypair backup"},
      {R"({"type": "kem", "key_id": 5})", "Corrupted keypair backup"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.document);
    EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { none.import_keypair_encrypted(seal(b.document, "pw"), "pw"); }),
              b.message);
  }
  // A key of the wrong size is the record's own error.
  const std::string short_key = R"({"type": "kem", "key_id": "k", "x25519_public": "00", "x25519_secret": "00", )"
                                R"("kyber_public": "00", "kyber_secret": "00", "created_at": "2026-01-01T00:00:00"})";
  EXPECT_EQ(pqt::error_of<orvel::base::ValueError>([&] { none.import_keypair_encrypted(seal(short_key, "pw"), "pw"); }),
            "X25519 public key must be 32 bytes, got 1");
  EXPECT_EQ(kem.version, 1);
}

TEST_F(KeyManagerBackup, RefusedBeforeAnyKeyDerivation) {
  // One byte short of the 17 that the version and salt take up.
  const Bytes sixteen(16, 1);
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.import_keypair_encrypted(sixteen, "p"); }),
            "Encrypted data too short");
  // Long enough to pass the length check, so the version byte is what gets it refused.
  Bytes version_two(200, 0);
  version_two[0] = 2;
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.import_keypair_encrypted(version_two, "p"); }),
            "Unsupported backup version: 2");
  // The type text is checked before the store is searched: no pair with this id exists, yet the
  // message is about the type.
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.export_keypair_encrypted("k", "p", "Signing"); }),
            "Unknown keypair type: Signing");
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.export_keypair_encrypted("k", "p", "kem"); }),
            "KEM keypair 'k' not found");
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.export_keypair_encrypted("k", "p"); }),
            "Signing keypair 'k' not found");
  TestKeyManager none(nullptr);
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { none.export_keypair_encrypted("k", "p"); }),
            "keyring library not installed");
}

}  // namespace kmt_rotation
