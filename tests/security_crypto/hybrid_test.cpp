/*
 * Checks how HybridCrypto picks its mode and how its two legs, post-quantum and X25519, are joined
 * or used alone. Scope objects install a fake liboqs binding and switch X25519 on or off; they
 * must exist before a HybridCrypto is constructed, because the mode is resolved there. The
 * exchange tests follow one path: the receiver gives out its public keys, a sender encapsulates to
 * them, and the receiver decapsulates to the same secret. The last tests cover refused inputs and
 * the derivation that combines the two secrets.
 */
#include "orvel/security/crypto/hybrid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "orvel/security/crypto/key_encapsulation.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "security_crypto/pq_test_support.hpp"

namespace crypto = orvel::security::crypto;
using crypto::Bytes;
using crypto::HybridMode;
using orvel::testing::FakeOqsSettings;
using orvel::testing::WithFakeOqs;

namespace {

// The map holds byte strings and algorithm names side by side, so std::get throws if the name
// belongs to a text entry. The result refers into the keys; a temporary argument lasts just to the
// end of the full expression, which is enough inside one EXPECT.
const Bytes& key_bytes(const crypto::HybridPublicKeys& keys, const std::string& name) {
  return std::get<Bytes>(keys.at(name));
}

// One combination of available backends and requested mode, with either the mode it resolves to or
// the error it gives.
struct ModeCase {
  const char* name;
  bool oqs;
  const char* kems;
  bool x25519;
  HybridMode requested;
  std::optional<HybridMode> effective;  // nothing: construction fails
  const char* error;
};

// AUTO takes whatever is available and fails with nothing at all, while an explicit mode fails
// instead of falling back. The post-quantum leg counts as available under the name Kyber1024: with
// just ML-KEM-1024 enabled, AUTO resolves to CLASSICAL_ONLY and PQ_ONLY is refused. When both legs
// are missing, HYBRID reports liboqs first.
const ModeCase kModeCases[] = {
    {"auto with both", true, "Kyber1024", true, HybridMode::AUTO, HybridMode::HYBRID, ""},
    {"auto with X25519 only", false, "", true, HybridMode::AUTO, HybridMode::CLASSICAL_ONLY, ""},
    {"auto with ML-KEM only", true, "Kyber1024", false, HybridMode::AUTO, HybridMode::PQ_ONLY, ""},
    {"auto with neither", false, "", false, HybridMode::AUTO, std::nullopt, "No crypto algorithms available"},
    {"auto where only the standard name is enabled", true, "ML-KEM-1024", true, HybridMode::AUTO,
     HybridMode::CLASSICAL_ONLY, ""},
    {"pq only without Kyber1024", true, "ML-KEM-1024", true, HybridMode::PQ_ONLY, std::nullopt,
     "PQ_ONLY mode requested but liboqs not available"},
    {"classical only without X25519", true, "Kyber1024", false, HybridMode::CLASSICAL_ONLY, std::nullopt,
     "CLASSICAL_ONLY mode requested but cryptography not available"},
    {"hybrid with neither", false, "", false, HybridMode::HYBRID, std::nullopt,
     "HYBRID mode requested but liboqs not available"},
    {"hybrid without X25519", true, "Kyber1024", false, HybridMode::HYBRID, std::nullopt,
     "HYBRID mode requested but cryptography not available"},
    {"hybrid with both", true, "Kyber1024", true, HybridMode::HYBRID, HybridMode::HYBRID, ""},
};

TEST(HybridCrypto, ModesResolveAtConstruction) {
  for (const auto& c : kModeCases) {
    SCOPED_TRACE(c.name);
    FakeOqsSettings fake;
    fake.kems(c.kems);
    // A null binding stands for a system without liboqs, whatever the fake's list of KEMs says.
    crypto::ScopedCryptoBackends backends(c.oqs ? &orvel::testing::fake_oqs_binding() : nullptr, c.x25519);
    if (!c.effective) {
      EXPECT_EQ(pqt::error_of<crypto::HybridCryptoError>([&] { crypto::HybridCrypto{c.requested}; }), c.error);
      continue;
    }
    const crypto::HybridCrypto hc(c.requested);
    // The request is kept as given, so an AUTO object still reports AUTO here and its choice shows
    // in effective_mode() alone.
    EXPECT_EQ(hc.mode(), c.requested);
    EXPECT_EQ(hc.effective_mode(), *c.effective);
    EXPECT_EQ(hc.is_post_quantum_secure(), *c.effective != HybridMode::CLASSICAL_ONLY);
  }
}

TEST(HybridCrypto, PublicKeysOfAClassicalObject) {
  crypto::ScopedCryptoBackends no_oqs(nullptr);
  crypto::HybridCrypto hc(HybridMode::CLASSICAL_ONLY);
  // No generate_keypair() came before, so this call makes the pair itself; the second call below
  // returns the same key until a new pair is asked for.
  const auto keys = hc.get_public_keys();
  EXPECT_EQ(keys.keys(), (std::vector<std::string>{"classical", "classical_algorithm"}));
  EXPECT_EQ(key_bytes(keys, "classical").size(), 32u);
  EXPECT_EQ(std::get<std::string>(keys.at("classical_algorithm")), "X25519");
  EXPECT_EQ(key_bytes(hc.get_public_keys(), "classical"), key_bytes(keys, "classical"));
  hc.generate_keypair();
  EXPECT_NE(key_bytes(hc.get_public_keys(), "classical"), key_bytes(keys, "classical"));
}

TEST(HybridCrypto, HybridExchange) {
  WithFakeOqs fake;
  crypto::HybridCrypto receiver(HybridMode::HYBRID);
  const auto keys = receiver.get_public_keys();
  EXPECT_EQ(keys.keys(), (std::vector<std::string>{"pq", "pq_algorithm", "classical", "classical_algorithm"}));
  EXPECT_EQ(std::get<std::string>(keys.at("pq_algorithm")), "Kyber1024");
  EXPECT_EQ(key_bytes(keys, "pq").size(), 1568u);

  // With both legs available AUTO resolves to HYBRID, so this sender matches the receiver. It has
  // no pair of its own, as encapsulating needs just the recipient's public keys.
  const crypto::HybridCrypto sender(HybridMode::AUTO);
  const auto sent = sender.encapsulate(key_bytes(keys, "pq"), key_bytes(keys, "classical"));
  EXPECT_TRUE(sent.is_hybrid());
  EXPECT_EQ(sent.shared_secret.size(), 32u);
  EXPECT_EQ(pqt::hex(receiver.decapsulate(*sent.pq_ciphertext, *sent.classical_public_key)),
            pqt::hex(sent.shared_secret));

  // Both legs are fresh for each encapsulation: the same recipient keys give another ciphertext,
  // another sender key and another secret.
  const auto again = sender.encapsulate(key_bytes(keys, "pq"), key_bytes(keys, "classical"));
  EXPECT_NE(*again.pq_ciphertext, *sent.pq_ciphertext);
  EXPECT_NE(*again.classical_public_key, *sent.classical_public_key);
  EXPECT_NE(pqt::hex(again.shared_secret), pqt::hex(sent.shared_secret));

  // A receiver that generates again cannot recover the earlier secret.
  receiver.generate_keypair();
  // The wrong secret key raises no error here; decapsulation returns a different secret, so a
  // mismatch shows up only when the secrets are compared or used.
  EXPECT_NE(pqt::hex(receiver.decapsulate(*sent.pq_ciphertext, *sent.classical_public_key)),
            pqt::hex(sent.shared_secret));
}

// With one leg there is no combining step: the shared secret equals the raw X25519 or KEM output,
// which the test recomputes with the primitive itself.
TEST(HybridCrypto, SingleModesUseTheirSecretUnchanged) {
  WithFakeOqs fake;
  {
    crypto::HybridCrypto receiver(HybridMode::CLASSICAL_ONLY);
    const auto& pair = receiver.generate_keypair();
    const auto sent =
        crypto::HybridCrypto(HybridMode::CLASSICAL_ONLY).encapsulate(std::nullopt, *pair.classical_public_key);
    EXPECT_FALSE(sent.pq_ciphertext.has_value());
    EXPECT_FALSE(sent.is_hybrid());
    EXPECT_EQ(pqt::hex(sent.shared_secret),
              pqt::hex(crypto::x25519_key_exchange(*pair.classical_secret_key, *sent.classical_public_key)));
    EXPECT_EQ(pqt::hex(receiver.decapsulate(std::nullopt, *sent.classical_public_key)), pqt::hex(sent.shared_secret));
  }
  {
    crypto::HybridCrypto receiver(HybridMode::PQ_ONLY);
    const auto& pair = receiver.generate_keypair();
    EXPECT_FALSE(pair.has_classical());
    const auto sent = crypto::HybridCrypto(HybridMode::PQ_ONLY).encapsulate(*pair.pq_public_key);
    EXPECT_FALSE(sent.classical_public_key.has_value());
    EXPECT_FALSE(sent.is_hybrid());
    EXPECT_EQ(pqt::hex(sent.shared_secret),
              pqt::hex(crypto::decapsulate_key(*sent.pq_ciphertext, *pair.pq_secret_key)));
    EXPECT_EQ(pqt::hex(receiver.decapsulate(*sent.pq_ciphertext)), pqt::hex(sent.shared_secret));
  }
}

TEST(HybridCrypto, MissingInputsAreRefused) {
  WithFakeOqs fake;
  crypto::HybridCrypto hc(HybridMode::HYBRID);
  // This must come before generate_keypair(): decapsulating makes no pair on demand, unlike
  // get_public_keys().
  EXPECT_EQ(pqt::error_of<crypto::HybridCryptoError>([&] { hc.decapsulate(); }), "No keypair generated");
  const auto& pair = hc.generate_keypair();
  EXPECT_EQ(pqt::error_of<crypto::HybridCryptoError>([&] { hc.encapsulate(std::nullopt, *pair.classical_public_key); }),
            "PQ mode requires recipient PQ public key");
  EXPECT_EQ(pqt::error_of<crypto::HybridCryptoError>([&] { hc.encapsulate(*pair.pq_public_key); }),
            "Classical mode requires recipient classical public key");
  // The ciphertext has the full Kyber1024 length, so that the missing sender key is what the
  // second refusal is about.
  const Bytes ct(1568, 1);
  EXPECT_EQ(pqt::error_of<crypto::HybridCryptoError>([&] { hc.decapsulate(std::nullopt, Bytes(32, 1)); }),
            "PQ mode requires ciphertext");
  EXPECT_EQ(pqt::error_of<crypto::HybridCryptoError>([&] { hc.decapsulate(ct); }),
            "Classical mode requires sender public key");
}

TEST(HybridCrypto, RecordsAndLabel) {
  const crypto::HybridKeypair empty;
  EXPECT_FALSE(empty.has_pq());
  EXPECT_FALSE(empty.has_classical());
  crypto::HybridSignature sig;
  sig.pq_signature = Bytes(1, 1);
  EXPECT_FALSE(sig.is_hybrid());
  // Presence decides, not length: an empty classical signature still counts as a second leg.
  sig.classical_signature = Bytes();
  EXPECT_TRUE(sig.is_hybrid());
  EXPECT_STREQ(crypto::to_string(HybridMode::CLASSICAL_ONLY), "classical_only");
  EXPECT_STREQ(crypto::to_string(HybridMode::AUTO), "auto");

  // HKDF-SHA256(pq || classical, info "orvel-hc-v1", no salt); never the
  // secret of the hybrid encapsulation for the same legs.
  const Bytes classical(32, 0x01), pq(32, 0x02);
  EXPECT_EQ(pqt::hex(crypto::detail::combine_secrets(pq, classical)),
            "c1ad95e3044bea4d47037e1279b5b0c6817fbad608062866a13856cd01044fe5");
  // The two functions take their legs in opposite order, so both calls here pass the same pq and
  // classical secrets.
  EXPECT_NE(pqt::hex(crypto::detail::combine_secrets(pq, classical)),
            pqt::hex(crypto::detail::combine_kem_secrets(classical, pq)));
}

}  // namespace
