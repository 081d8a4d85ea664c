// The hybrid post-quantum (3.0) envelope, over the test liboqs.
#include <string>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/storage/encryption.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "storage/encryption_fixture.hpp"

namespace {

namespace enc = orvel::storage;
namespace crypto = orvel::security::crypto;
using crypto::Bytes;
using namespace orvel::testing;
using Manager = enc::StorageEncryptionManager;

// The bytes are copied while the temporary returned by `get_dek_bytes` is still alive, so the
// result can outlast the manager it came from.
Bytes dek_of(const Manager& m) { return m.get_dek_bytes().view().to_bytes(); }

// Rebuilds the key-encryption key outside any unlock, so tests can call the static wrap and unwrap
// functions directly. It fits a store only if passphrase, salt, fingerprint and Argon2id cost all
// match those used at setup, which is why it goes through `fast_options` and `kSalt`.
crypto::SecureBuffer kek_for(const std::string& passphrase, const Bytes& fingerprint) {
  Manager m(fast_options());
  const auto master = m._derive_master_key(passphrase, kSalt);
  return Manager::_derive_kek(master.as_bytes(), fingerprint);
}

std::string b64(const Bytes& b) { return orvel::base::base64_encode(b.data(), b.size()); }

// A 3.0 store made by first boot with the test library.
struct PqStore {
  // What a store would keep on disk, plus two things it would not: the recovery key as displayed
  // and the data key, held here as the value that later unlocks must reproduce.
  MetadataRows meta;
  std::string recovery;
  Bytes dek;

  PqStore() {
    // The library is present only while the constructor runs. Each test then decides for itself
    // whether the store is opened with or without it.
    WithFakeOqs library;
    Manager maker(fast_options());
    // "require" asks for the hybrid envelope, whereas the classical stores in these tests are made
    // with "off".
    const auto result = maker.first_boot_setup(kPassphrase, kSalt, kFingerprint, "require");
    meta.apply(result.metadata_entries());
    recovery = result.recovery_key_display;
    dek = dek_of(maker);
  }
  // Dereferences the result unchecked, so it relies on the rows being stamped 3.0 and complete, as
  // the constructor leaves them.
  enc::PQEnvelope envelope() const { return *enc::read_pq_envelope(meta.getter()); }
  Bytes wrapped() const { return unb64(meta.at("wrapped_dek")); }
};

TEST(PqEnvelope, RoundTripThroughTheStoredRows) {
  PqStore store;
  EXPECT_EQ(store.meta.at("encryption_version"), "3.0");
  const auto pq = store.envelope();
  EXPECT_EQ(pq.kem_algorithm, "ML-KEM-1024");
  // These are base64 lengths. A 32-byte X25519 key takes 44 characters, and the 1568 bytes of an
  // ML-KEM-1024 public key or ciphertext take 2092. The sealed secrets are 3168 + 32 bytes plus 28
  // for nonce and tag, 3228 in all, hence 4304.
  EXPECT_EQ(pq.kem_classical_public.size(), 44u);
  EXPECT_EQ(pq.kem_pq_public.size(), 2092u);
  EXPECT_EQ(pq.kem_pq_ciphertext.size(), 2092u);
  EXPECT_EQ(pq.kem_classical_ephemeral_public.size(), 44u);
  EXPECT_EQ(pq.kem_sk_wrapped.size(), 4304u);
  // 56 characters hold at most 42 bytes, too few for a 32-byte key with a 28-byte nonce and tag,
  // so this wrap is a more compact form than the sealed records.
  EXPECT_EQ(store.meta.at("wrapped_dek").size(), 56u);

  WithFakeOqs library;
  Manager m(fast_options());
  // A new manager gets only the passphrase, the salt, the fingerprint and the stored rows, so
  // agreement with `store.dek` shows that the rows carry enough to open the store.
  m.unlock_from_password(kPassphrase, kSalt, kFingerprint, store.wrapped(), pq);
  EXPECT_EQ(m.envelope_version(), "3.0");
  EXPECT_EQ(dek_of(m), store.dek);
  const auto status = m.get_status();
  EXPECT_TRUE(status.post_quantum);
  EXPECT_TRUE(status.pq_backend_available);
  EXPECT_EQ(status.kem_algorithm, "X25519+ML-KEM-1024");

  // The 3.0 wrap is not under the KEK itself.
  EXPECT_EQ(refusal_of<enc::StorageTagFailure>([&] { Manager::_unwrap_dek(kek_for(kPassphrase, kFingerprint), store.wrapped()); }),
            enc::DEK_UNWRAP_REFUSAL);
  // The public keys are kept for reference only.
  auto pq_other = pq;
  // Neither text is a usable key, and the unwrap still returns the data key. A mismatch in these
  // two fields therefore goes unnoticed here.
  pq_other.kem_classical_public = "anything";
  pq_other.kem_pq_public = "else";
  EXPECT_EQ(Manager::_pq_unwrap_dek(kek_for(kPassphrase, kFingerprint), store.wrapped(), pq_other).view().to_bytes(),
            store.dek);
}

// Goes through the refusals in the order in which the unwrap can meet them: algorithm name,
// library, base64, sealed secret keys, ciphertext length, and at last the wrapped data key. The
// error kind tells malformed metadata from a wrong key.
TEST(PqEnvelope, RefusalsOfTheHybridUnwrap) {
  PqStore store;
  const auto pq = store.envelope();
  const auto kek = kek_for(kPassphrase, kFingerprint);
  auto unwrap = [&](const enc::PQEnvelope& e) { Manager::_pq_unwrap_dek(kek, store.wrapped(), e); };
  const std::string kyber = "Unsupported PQ KEM algorithm in metadata: 'Kyber1024' (this build supports ML-KEM-1024)";
  auto old_name = pq;
  old_name.kem_algorithm = "Kyber1024";
  {
    // The library is absent only inside this block. The same name check is repeated below with the
    // library present, and the message must not change.
    WithoutOqs no_library;  // the name is judged first, library or not
    EXPECT_EQ(refusal_of<enc::StorageMalformedInput>([&] { unwrap(old_name); }), kyber);
    EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { unwrap(pq); }),
              "This store uses the V3 post-quantum envelope but the PQ backend (ML-KEM-1024 via liboqs) is not "
              "available here. Install liboqs, or unlock with the recovery key (ORVEL_RECOVERY_KEY) which does not "
              "need it.");
    // Without the library the store still opens by its recovery key.
    Manager recovered(fast_options());
    // The recovery key has its own wrap of the same data key, made without the KEM, which is why
    // the missing library does not matter here.
    recovered.unlock_from_recovery(store.recovery, unb64(store.meta.at("wrapped_dek_recovery")));
    EXPECT_EQ(dek_of(recovered), store.dek);
  }
  WithFakeOqs library;
  EXPECT_EQ(refusal_of<enc::StorageMalformedInput>([&] { unwrap(old_name); }), kyber);

  auto five = pq;
  // Five characters leave one over after a full group of four, and a single base64 character can't
  // make up a byte. The decoder rejects it before any key is tried.
  five.kem_sk_wrapped = "AAAAA";
  EXPECT_EQ(refusal_of<enc::StorageMalformedInput>([&] { unwrap(five); }),
            "Corrupted PQ envelope metadata (base64 decode failed): Invalid base64-encoded string: number of data "
            "characters (5) cannot be 1 more than a multiple of 4");

  // Another passphrase or machine fails at the sealed secret keys: the one refusal.
  for (const auto& other : {kek_for("another passphrase", kFingerprint), kek_for(kPassphrase, fingerprint_of(0x12))}) {
    EXPECT_EQ(refusal_of<enc::StorageTagFailure>([&] { Manager::_pq_unwrap_dek(other, store.wrapped(), pq); }),
              enc::DEK_UNWRAP_REFUSAL);
  }

  Bytes ciphertext = unb64(pq.kem_pq_ciphertext);
  auto short_ct = pq;
  // Dropping one byte leaves 1567 of 1568. The length is checked at decapsulation, so this fails
  // as malformed input and not as a wrong key.
  short_ct.kem_pq_ciphertext = b64(Bytes(ciphertext.begin(), ciphertext.end() - 1));
  EXPECT_EQ(refusal_of<enc::StorageMalformedInput>([&] { unwrap(short_ct); }),
            "PQ decapsulation failed: Kyber ciphertext must be 1568 bytes, got 1567");
  // A changed byte of the right length gives another secret (implicit rejection).
  ciphertext[100] ^= 1;
  auto changed = pq;
  changed.kem_pq_ciphertext = b64(ciphertext);
  // Decapsulation itself reports nothing for the flipped bit. The mismatch shows only when the
  // data key is unwrapped with the wrong secret, so the message is the same as for a wrong
  // passphrase.
  EXPECT_EQ(refusal_of<enc::StorageTagFailure>([&] { unwrap(changed); }), enc::DEK_UNWRAP_REFUSAL);

  Manager fresh(fast_options());
  EXPECT_THROW(fresh.unlock_from_password(kPassphrase, kSalt, kFingerprint, store.wrapped(), changed),
               enc::StorageTagFailure);
  // A failed unlock leaves the manager in its initial state, with no half-installed key.
  EXPECT_EQ(fresh.state(), enc::StorageEncryptionState::DISABLED);
}

TEST(PqEnvelope, WrapsAreFreshAndUpgradesKeepTheRecoveryWrap) {
  WithFakeOqs library;
  const auto kek = kek_for(kPassphrase, kFingerprint);
  // Key and data key are held constant, so differences between the two wraps can only come from
  // fresh key pairs, a fresh encapsulation and fresh nonces.
  const Bytes dek(32, 0x33);
  const auto [w1, pq1] = Manager::_pq_wrap_dek(kek, dek);
  const auto [w2, pq2] = Manager::_pq_wrap_dek(kek, dek);
  EXPECT_NE(w1, w2);
  EXPECT_NE(pq1.kem_classical_public, pq2.kem_classical_public);
  EXPECT_NE(pq1.kem_pq_public, pq2.kem_pq_public);
  EXPECT_NE(pq1.kem_pq_ciphertext, pq2.kem_pq_ciphertext);
  EXPECT_NE(pq1.kem_classical_ephemeral_public, pq2.kem_classical_ephemeral_public);
  EXPECT_NE(pq1.kem_sk_wrapped, pq2.kem_sk_wrapped);
  // Each wrap opens with its own envelope. The two parts belong together and have to be stored
  // together.
  EXPECT_EQ(Manager::_pq_unwrap_dek(kek, w1, pq1).view().to_bytes(), dek);
  EXPECT_EQ(Manager::_pq_unwrap_dek(kek, w2, pq2).view().to_bytes(), dek);

  // A classical store moves to 3.0; its recovery key keeps working.
  Manager m(fast_options());
  const auto boot = m.first_boot_setup(kPassphrase, kSalt, kFingerprint, "off");
  // The upgrade takes the passphrase, salt and fingerprint again to derive the key-encryption key,
  // and moves the live manager to 3.0 without another unlock.
  const auto upgrade = m.upgrade_wrap_to_pq(kPassphrase, kSalt, kFingerprint);
  EXPECT_EQ(m.envelope_version(), "3.0");
  // Version and wrapped key plus the six envelope rows.
  EXPECT_EQ(upgrade.metadata_entries().size(), 8u);
  // The upgrade wraps the data key already in use, so records sealed before it stay readable. The
  // recovery wrap from the first boot opens to that key too.
  EXPECT_EQ(Manager::_pq_unwrap_dek(kek, unb64(upgrade.wrapped_dek), upgrade.pq).view().to_bytes(), dek_of(m));
  Manager recovered(fast_options());
  recovered.unlock_from_recovery(boot.recovery_key_display, unb64(boot.wrapped_dek_recovery));
  EXPECT_EQ(dek_of(recovered), dek_of(m));

  // Rotations of a 3.0 manager make 3.0 wraps, and fail whole without the library.
  const auto [rotation, new_dek] = m.prepare_dek_rotation(kPassphrase, kSalt, kFingerprint);
  EXPECT_EQ(rotation.encryption_version, "3.0");
  ASSERT_TRUE(rotation.pq);
  // The new wrap is compared with the returned `new_dek`, not with the manager's current key: this
  // call prepares a rotation and hands the next key to the caller.
  EXPECT_EQ(Manager::_pq_unwrap_dek(kek, unb64(rotation.new_wrapped_dek), *rotation.pq).view().to_bytes(),
            new_dek.view().to_bytes());
  // Takes effect while `library` is still in scope; being declared later, it is also destroyed
  // first.
  WithoutOqs no_library;
  const std::string unavailable =
      "Post-quantum backend unavailable (ML-KEM-1024 via liboqs) -- cannot create a V3 envelope";
  // Taken before the failing calls. An unchanged generation and version afterwards show that both
  // rotations gave up before altering the manager, and did not quietly fall back to a classical
  // wrap.
  const auto generation = m.key_generation();
  EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.prepare_dek_rotation(kPassphrase, kSalt, kFingerprint); }),
            unavailable);
  EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.rotate_kek(kPassphrase, kFingerprint); }), unavailable);
  EXPECT_EQ(m.envelope_version(), "3.0");
  EXPECT_EQ(m.key_generation(), generation);
  EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { Manager::_pq_wrap_dek(kek, dek); }), unavailable);
}

}  // namespace
