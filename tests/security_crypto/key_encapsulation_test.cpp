/*
 * Exercises the key-encapsulation API: ML-KEM through liboqs, X25519, and the hybrid that mixes a
 * secret from each. Scoped objects choose the crypto backend for a test, so a fake liboqs, a
 * missing one or a missing X25519 holds while that object lives, and it must exist before keys are
 * made. Settings objects narrow the enabled mechanism names or make a named library step fail.
 * Most flows generate keys, encapsulate to the public half, decapsulate with the secret half and
 * compare both secrets as hex. Failure tests pin the exception type, its message and often the
 * wrapped cause, because callers can see all three.
 */
#include "orvel/security/crypto/key_encapsulation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "orvel/security/crypto/openssl_util.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "security_crypto/pq_test_support.hpp"

namespace crypto = orvel::security::crypto;
using crypto::Bytes;
using crypto::ByteView;
using orvel::testing::FakeOqsSettings;
using orvel::testing::WithFakeOqs;
using orvel::testing::WithoutOqs;

namespace {

// The install note is matched by its beginning and by this one later line, so the text between
// them may change without breaking the tests.
const char* const kInstallNoteStart = "liboqs is not installed";
const char* const kInstallNoteSecondLine = "\nNote: liboqs requires additional system dependencies.";

// Builds the refusal expected from the hybrid calls. It names both X25519 and the requested
// mechanism whichever of them is missing: the tests below expect this same text when X25519 is
// present and liboqs is not.
std::string hybrid_unavailable(const std::string& algorithm) {
  return "Hybrid KEM requires both X25519 and " + algorithm +
         ". Install liboqs and make it findable through OQS_INSTALL_PATH, ~/_oqs or the system library path "
         "for the post-quantum leg.";
}

// --- which mechanisms are available -------------------------------------------------

struct NameCase {
  // One backend setup and the answers expected from it. The ml_kem column is checked against two
  // queries, the lookup by name and is_pq_available; hybrid_default is likewise checked against
  // is_hybrid_kem_available() without a name and is_hybrid_kem_default().
  const char* name;
  const char* kems;  // nullptr: no liboqs at all
  // Name of the library step to fail, or an empty string for none. It must not be nullptr, since
  // the loop dereferences it without a check.
  const char* fail;
  bool kyber, ml_kem, hybrid_ml_kem, hybrid_default;
  crypto::KemKind best;
};

// The default mechanism name is Kyber1024, which explains the uneven rows. With just ML-KEM-1024
// enabled, the hybrid works when asked for by that name, but the default hybrid is off and the
// best choice drops to FallbackKEM. With just Kyber1024 the reverse holds, and the best choice is
// KyberKEM even though the default hybrid is available. Names are case-sensitive, and a listing
// that fails counts as nothing enabled.
const NameCase kNameCases[] = {
    {"ML-KEM-1024 only", "ML-KEM-1024", "", false, true, true, false, crypto::KemKind::FallbackKEM},
    {"Kyber1024 only", "Kyber1024", "", true, false, false, true, crypto::KemKind::KyberKEM},
    {"both names", "Kyber1024,ML-KEM-1024", "", true, true, true, true, crypto::KemKind::KyberKEM},
    {"lower-case name", "ml-kem-1024", "", false, false, false, false, crypto::KemKind::FallbackKEM},
    {"failing listing", "Kyber1024,ML-KEM-1024", "kem_list", false, false, false, false,
     crypto::KemKind::FallbackKEM},
    {"no liboqs", nullptr, "", false, false, false, false, crypto::KemKind::FallbackKEM},
};

TEST(KemNames, AvailabilityFollowsTheExactEnabledNames) {
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so one row's names or failure are not set on the object the next
    // row uses.
    FakeOqsSettings fake;
    if (c.kems != nullptr) fake.kems(c.kems);
    if (*c.fail != '\0') fake.fail(c.fail);
    // A null binding stands for a missing liboqs. Choosing the binding here lets one loop cover
    // rows with and without the library.
    crypto::ScopedCryptoBackends backends(c.kems != nullptr ? &orvel::testing::fake_oqs_binding() : nullptr);

    EXPECT_EQ(crypto::is_kyber_available(), c.kyber);
    EXPECT_EQ(crypto::is_kem_algorithm_available("ML-KEM-1024"), c.ml_kem);
    EXPECT_EQ(crypto::is_pq_available(), c.ml_kem);
    EXPECT_EQ(crypto::is_hybrid_kem_available("ML-KEM-1024"), c.hybrid_ml_kem);
    EXPECT_EQ(crypto::is_hybrid_kem_available(), c.hybrid_default);
    EXPECT_EQ(crypto::is_hybrid_kem_default(), c.hybrid_default);
    EXPECT_EQ(crypto::get_best_kem(), c.best);
  }
}

// Takes X25519 away first alone and then together with liboqs. Alone, its loss rules out the
// hybrid but leaves KyberKEM as the best choice; with both gone there is nothing to choose, and
// get_best_kem throws instead of returning a kind.
TEST(KemNames, WithoutX25519) {
  {
    WithFakeOqs fake(/*x25519=*/false);
    EXPECT_FALSE(crypto::X25519_AVAILABLE);
    EXPECT_FALSE(crypto::is_hybrid_kem_available("ML-KEM-1024"));
    EXPECT_FALSE(crypto::is_hybrid_kem_default());
    EXPECT_EQ(crypto::get_best_kem(), crypto::KemKind::KyberKEM);
    const auto kem = crypto::make_kem(crypto::get_best_kem());
    EXPECT_TRUE(std::holds_alternative<crypto::KyberKEM>(kem));
  }
  // Declared after the block above, so the fake library is already gone when this takes effect.
  WithoutOqs none(/*x25519=*/false);
  EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>([] { crypto::get_best_kem(); }),
            "No key exchange mechanism available");
  EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>([] { crypto::generate_x25519_keypair(); }),
            "Neither liboqs nor cryptography available for key exchange");
  EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>([] { crypto::FallbackKEM(); }),
            "Neither liboqs nor cryptography available for key exchange");
  // The length is a valid 32 bytes, so the missing backend is the sole reason to refuse. The
  // exchange reports a shorter message than key generation does.
  const Bytes key(32, 9);
  EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>([&] { crypto::x25519_key_exchange(key, key); }),
            "cryptography not available");
}

// --- ML-KEM ------------------------------------------------------------------------------

TEST(MlKem, WithoutLiboqsEveryLibraryOperationIsUnavailable) {
  WithoutOqs none;
  // Correct lengths for public key, ciphertext and secret key, so that a size check cannot be what
  // rejects the calls below.
  const Bytes pk(1568, 1), ct(1568, 2), sk(3168, 3);
  const std::function<void()> calls[] = {
      [] { crypto::generate_kyber_keypair(); },
      [&] { crypto::encapsulate_key(pk); },
      [&] { crypto::decapsulate_key(ct, sk); },
      [] { crypto::KyberKEM(); },
      [&] { crypto::KyberKEM::from_secret_key(sk); },
      [&] { crypto::KyberKEM::from_public_key(pk).encapsulate(); },
  };
  for (const auto& call : calls) {
    const std::string msg = pqt::error_of<crypto::KEMNotAvailableError>(call);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with the note; otherwise the result is npos.
    EXPECT_EQ(msg.rfind(kInstallNoteStart, 0), 0u) << msg;
    EXPECT_NE(msg.find(kInstallNoteSecondLine), std::string::npos) << msg;
  }
  // A given record needs no library.
  crypto::KyberKeypair pair;
  // Neither value has a real key length. The constructor takes the record as it is, without
  // checking sizes or asking the library.
  pair.public_key = Bytes(4, 1);
  pair.secret_key = crypto::SecureBuffer(ByteView("sk"));
  crypto::KyberKEM kem(std::move(pair));
  EXPECT_EQ(kem.export_keypair().public_key, Bytes(4, 1));
  // A second export still returns the secret, so exporting hands out a copy and leaves the held
  // pair intact.
  EXPECT_EQ(kem.export_keypair().secret_key.str(), "sk");
}

// Passes the mechanism name to each of the three calls. Leaving it out would select the default,
// Kyber1024, rather than the mechanism the pair was made for.
TEST(MlKem, RoundTripUnderTheStandardName) {
  WithFakeOqs fake;
  const crypto::KyberKeypair pair = crypto::generate_kyber_keypair("ML-KEM-1024");
  EXPECT_EQ(pair.public_key_size(), crypto::KYBER_PUBLIC_KEY_SIZE);
  EXPECT_EQ(pair.secret_key_size(), crypto::KYBER_SECRET_KEY_SIZE);
  EXPECT_EQ(pair.algorithm, "ML-KEM-1024");

  const crypto::EncapsulationResult sent = crypto::encapsulate_key(pair.public_key, "ML-KEM-1024");
  EXPECT_EQ(sent.ciphertext.size(), crypto::KYBER_CIPHERTEXT_SIZE);
  EXPECT_EQ(sent.shared_secret.size(), crypto::KYBER_SHARED_SECRET_SIZE);
  const crypto::SecureBuffer got = crypto::decapsulate_key(sent.ciphertext, pair.secret_key, "ML-KEM-1024");
  EXPECT_EQ(pqt::hex(got), pqt::hex(sent.shared_secret));

  // Implicit rejection: a changed ciphertext gives another secret, no error.
  Bytes flipped = sent.ciphertext;
  // Flips one bit and keeps the length at 1568, so the ciphertext differs in content alone. A
  // caller cannot rely on an exception to notice tampering; the mismatch shows up only in the
  // secret.
  flipped[100] ^= 0x01;
  const crypto::SecureBuffer other = crypto::decapsulate_key(flipped, pair.secret_key, "ML-KEM-1024");
  EXPECT_EQ(other.size(), 32u);
  EXPECT_NE(pqt::hex(other), pqt::hex(sent.shared_secret));
}

// Here the library is present, so the calls get past the not-available refusal and fail later.
// Each operation then puts its own prefix before the underlying message and keeps the original
// exception as the cause.
TEST(MlKem, FailuresAfterTheCheckAreWrappedWithTheirCause) {
  FakeOqsSettings settings;
  settings.kems("ML-KEM-1024");
  WithFakeOqs fake;
  std::exception_ptr cause;
  // No name is given, so generation asks for Kyber1024, which the settings above leave out.
  EXPECT_EQ(pqt::error_of<crypto::KEMError>([] { crypto::generate_kyber_keypair(); }, &cause),
            "Kyber key generation failed: KEM mechanism Kyber1024 is not enabled by liboqs");
  EXPECT_TRUE(pqt::cause_is<crypto::OqsError>(cause));

  const auto pair = crypto::generate_kyber_keypair("ML-KEM-1024");
  EXPECT_EQ(pqt::error_of<crypto::EncapsulationError>([&] { crypto::encapsulate_key(pair.public_key, "NoSuchKEM"); },
                                                      &cause),
            "Key encapsulation failed: KEM mechanism NoSuchKEM is not enabled by liboqs");
  EXPECT_TRUE(pqt::cause_is<crypto::OqsError>(cause));

  const Bytes short_pk(1567, 1);
  EXPECT_EQ(pqt::error_of<crypto::EncapsulationError>([&] { crypto::encapsulate_key(short_pk, "ML-KEM-1024"); }),
            "Key encapsulation failed: Public key must be 1568 bytes, got 1567");
  // The ciphertext has its full 1568 bytes, which leaves the 100-byte secret key as the one wrong
  // input.
  const Bytes ct(1568, 1);
  const Bytes short_sk(100, 1);
  EXPECT_EQ(pqt::error_of<crypto::DecapsulationError>([&] { crypto::decapsulate_key(ct, short_sk, "ML-KEM-1024"); }),
            "Key decapsulation failed: Secret key must be 3168 bytes, got 100");

  FakeOqsSettings failing;
  failing.fail("kem_decaps");
  EXPECT_EQ(pqt::error_of<crypto::DecapsulationError>(
                [&] { crypto::decapsulate_key(ct, pair.secret_key, "ML-KEM-1024"); }),
            "Key decapsulation failed: OQS_KEM_decaps failed");
}

// Makes the library report sizes other than the expected ones. Generation must then throw rather
// than return keys whose lengths disagree with the size constants.
TEST(MlKem, LayoutSurpriseFailsClosed) {
  WithFakeOqs fake;
  FakeOqsSettings settings;
  settings.fail("kem_sizes");
  EXPECT_EQ(pqt::error_of<crypto::KEMError>([] { crypto::generate_kyber_keypair("ML-KEM-1024"); }),
            "Kyber key generation failed: liboqs states unexpected sizes for ML-KEM-1024");
}

TEST(MlKem, ObjectFromSecretKeyFindsItsPublicKey) {
  WithFakeOqs fake;
  const crypto::KyberKeypair pair = crypto::generate_kyber_keypair();
  // Only the secret key is handed over. An ML-KEM secret key contains the matching public key, so
  // the object can still encapsulate to itself and undo it.
  const crypto::KyberKEM kem = crypto::KyberKEM::from_secret_key(pair.secret_key);
  EXPECT_EQ(kem.public_key().to_bytes(), pair.public_key);
  EXPECT_TRUE(kem.has_secret_key());
  const auto sent = kem.encapsulate();
  EXPECT_EQ(pqt::hex(kem.decapsulate(sent.ciphertext)), pqt::hex(sent.shared_secret));

  // liboqs's own refusal reaches the caller unwrapped.
  const Bytes short_sk(3167, 1);
  EXPECT_EQ(pqt::error_of<crypto::OqsError>([&] { crypto::KyberKEM::from_secret_key(short_sk); }),
            "Secret key must be 3168 bytes, got 3167");
}

// An object built from a public key can encapsulate, but everything that needs the secret half
// must throw. Each refusal has its own message, so a caller can tell which operation was
// attempted.
TEST(MlKem, PublicKeyOnlyObject) {
  WithFakeOqs fake;
  const crypto::KyberKeypair pair = crypto::generate_kyber_keypair();
  const crypto::KyberKEM kem = crypto::KyberKEM::from_public_key(pair.public_key);
  EXPECT_FALSE(kem.has_secret_key());
  EXPECT_EQ(kem.public_key().to_bytes(), pair.public_key);
  EXPECT_EQ(kem.encapsulate().ciphertext.size(), 1568u);
  EXPECT_EQ(pqt::error_of<crypto::KEMError>([&] { kem.secret_key(); }),
            "Secret key not available in public-key-only mode");
  // The ciphertext has the right length, so the refusal comes from the missing secret key and not
  // from the input.
  EXPECT_EQ(pqt::error_of<crypto::KEMError>([&] { kem.decapsulate(Bytes(1568, 0)); }),
            "Cannot decapsulate in public-key-only mode");
  EXPECT_EQ(pqt::error_of<crypto::KEMError>([&] { kem.export_keypair(); }),
            "Cannot export full keypair in public-key-only mode");

  // Five bytes are accepted because construction does not check the key's length. Asking for the
  // secret key still fails on the mode.
  const crypto::KyberKEM odd = crypto::KyberKEM::from_public_key(Bytes(5, 1));
  EXPECT_THROW(odd.secret_key(), crypto::KEMError);
}

// The algorithm recorded in a pair is a label that the object's own operations do not follow. The
// pair is made as ML-KEM-1024, then only Kyber1024 is enabled; encapsulation and decapsulation
// still succeed, so they must run under the default name.
TEST(MlKem, ObjectAlwaysUsesTheDefaultName) {
  crypto::KyberKeypair pair;
  {
    WithFakeOqs fake;
    pair = crypto::generate_kyber_keypair("ML-KEM-1024");
  }
  FakeOqsSettings settings;
  settings.kems("Kyber1024");
  WithFakeOqs fake;
  const crypto::KyberKEM kem(std::move(pair));
  // The label survives the move into the object and the export unchanged, even though the
  // operations use another name.
  EXPECT_EQ(kem.export_keypair().algorithm, "ML-KEM-1024");
  const auto sent = kem.encapsulate();
  EXPECT_EQ(pqt::hex(kem.decapsulate(sent.ciphertext)), pqt::hex(sent.shared_secret));
}

// --- X25519 ---------------------------------------------------------------------------------

TEST(X25519, Rfc7748Vectors) {
  const Bytes alice_sk = pqt::unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes alice_pk = pqt::unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob_sk = pqt::unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes bob_pk = pqt::unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(pqt::hex(crypto::x25519_key_exchange(alice_sk, bob_pk)), shared);
  EXPECT_EQ(pqt::hex(crypto::x25519_key_exchange(bob_sk, alice_pk)), shared);
}

TEST(X25519, FreshPairsAgree) {
  const crypto::X25519Keypair a = crypto::generate_x25519_keypair();
  const crypto::X25519Keypair b = crypto::generate_x25519_keypair();
  EXPECT_EQ(a.public_key.size(), 32u);
  EXPECT_EQ(a.secret_key.size(), 32u);
  EXPECT_EQ(a.algorithm, "X25519");
  // Confirms that the two pairs differ, so the agreement checked below is not just one key meeting
  // itself.
  EXPECT_NE(a.public_key, b.public_key);
  const auto ab = crypto::x25519_key_exchange(a.secret_key, b.public_key);
  EXPECT_EQ(ab.size(), 32u);
  EXPECT_EQ(pqt::hex(ab), pqt::hex(crypto::x25519_key_exchange(b.secret_key, a.public_key)));
}

// The plain exchange adds no length error of its own: a 31-byte key in either position surfaces as
// the backend's OpenSslError. Callers that want a KEM error must check lengths first, as the
// hybrid calls do.
TEST(X25519, MalformedKeysFailInTheBackend) {
  const crypto::X25519Keypair a = crypto::generate_x25519_keypair();
  const Bytes short_key(31, 5);
  EXPECT_THROW(crypto::x25519_key_exchange(a.secret_key, short_key), crypto::detail::OpenSslError);
  EXPECT_THROW(crypto::x25519_key_exchange(short_key, a.public_key), crypto::detail::OpenSslError);
}

TEST(X25519, FallbackKemHoldsItsPair) {
  const crypto::FallbackKEM fresh;
  EXPECT_EQ(fresh.public_key().size(), 32u);
  EXPECT_FALSE(fresh.is_post_quantum());

  crypto::X25519Keypair pair = crypto::generate_x25519_keypair();
  // Both values are copied out before the move, because the pair must not be relied on once
  // FallbackKEM has taken it.
  const Bytes pk = pair.public_key;
  const std::string sk = pqt::hex(pair.secret_key);
  const crypto::FallbackKEM held(std::move(pair));
  EXPECT_EQ(held.public_key().to_bytes(), pk);
  EXPECT_EQ(pqt::hex(held.secret_key()), sk);

  // X25519 does not depend on liboqs, so without the library the fallback is both chosen and
  // constructible.
  WithoutOqs none;
  EXPECT_EQ(crypto::get_best_kem(), crypto::KemKind::FallbackKEM);
  EXPECT_TRUE(std::holds_alternative<crypto::FallbackKEM>(crypto::make_kem(crypto::KemKind::FallbackKEM)));
}

// --- hybrid ------------------------------------------------------------------------------------

struct Receiver {
  // Both pairs are generated when a Receiver is constructed, so a backend that enables ML-KEM-1024
  // must be in place first. That is why the tests declare the fake above it.
  crypto::X25519Keypair x25519 = crypto::generate_x25519_keypair();
  crypto::KyberKeypair kyber = crypto::generate_kyber_keypair("ML-KEM-1024");
};

TEST(HybridKem, RoundTripUnderTheStandardName) {
  WithFakeOqs fake;
  const Receiver r;
  const crypto::HybridKEMResult sent =
      crypto::hybrid_encapsulate(r.x25519.public_key, r.kyber.public_key, "ML-KEM-1024");
  EXPECT_EQ(sent.kyber_ciphertext.size(), 1568u);
  EXPECT_EQ(sent.x25519_ephemeral_public.size(), 32u);
  // The total is both parts that travel to the receiver: 1568 bytes of ciphertext plus the 32-byte
  // ephemeral key, 1600 in all.
  EXPECT_EQ(sent.total_ciphertext_size(), 1600u);
  EXPECT_EQ(sent.shared_secret.size(), 32u);
  const crypto::SecureBuffer got = crypto::hybrid_decapsulate(sent.kyber_ciphertext, sent.x25519_ephemeral_public,
                                                              r.x25519.secret_key, r.kyber.secret_key, "ML-KEM-1024");
  EXPECT_EQ(pqt::hex(got), pqt::hex(sent.shared_secret));

  // Encapsulating again to the same receiver must renew both legs, which in turn gives a different
  // combined secret.
  const crypto::HybridKEMResult again =
      crypto::hybrid_encapsulate(r.x25519.public_key, r.kyber.public_key, "ML-KEM-1024");
  EXPECT_NE(again.kyber_ciphertext, sent.kyber_ciphertext);
  EXPECT_NE(again.x25519_ephemeral_public, sent.x25519_ephemeral_public);
  EXPECT_NE(pqt::hex(again.shared_secret), pqt::hex(sent.shared_secret));

  // Another X25519 secret key of the right length: another secret, no error.
  const crypto::X25519Keypair stranger = crypto::generate_x25519_keypair();
  // The Kyber secret key is the right one here, so the differing result shows that the X25519 leg
  // really enters the combined secret.
  const crypto::SecureBuffer wrong = crypto::hybrid_decapsulate(
      sent.kyber_ciphertext, sent.x25519_ephemeral_public, stranger.secret_key, r.kyber.secret_key, "ML-KEM-1024");
  EXPECT_EQ(wrong.size(), 32u);
  EXPECT_NE(pqt::hex(wrong), pqt::hex(sent.shared_secret));
}

// Every X25519 input in the first block is one byte short, and the ciphertext is a single byte,
// yet the expected error is the missing mechanism. Callers therefore see a setup problem before
// any complaint about their data.
TEST(HybridKem, AvailabilityIsCheckedBeforeLengths) {
  const Bytes x31(31, 1), kyber_pk(1568, 2);
  {
    WithoutOqs none;
    EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>(
                  [&] { crypto::hybrid_encapsulate(x31, kyber_pk, "ML-KEM-1024"); }),
              hybrid_unavailable("ML-KEM-1024"));
    EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>(
                  [&] { crypto::hybrid_decapsulate(Bytes(1, 0), x31, x31, x31, "ML-KEM-1024"); }),
              hybrid_unavailable("ML-KEM-1024"));
  }
  FakeOqsSettings settings;
  settings.kems("ML-KEM-1024");
  WithFakeOqs fake;
  const Bytes x32(32, 1);
  // liboqs is present and the lengths are valid, but the omitted name means Kyber1024, which is
  // not enabled. The message must name that default, not the mechanism that happens to be
  // available.
  EXPECT_EQ(pqt::error_of<crypto::KEMNotAvailableError>([&] { crypto::hybrid_encapsulate(x32, kyber_pk); }),
            hybrid_unavailable("Kyber1024"));
}

TEST(HybridKem, LengthsAreCheckedInOrder) {
  WithFakeOqs fake;
  const Bytes b31(31, 1), b32(32, 1), b33(33, 1), b100(100, 1);
  const Bytes pk1567(1567, 1), pk1568(1568, 1), ct1568(1568, 1), sk3167(3167, 1), sk3168(3168, 1);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Several rows carry two wrong lengths to show which is reported first. Encapsulation checks the
  // X25519 key before the Kyber key, so 31 and 1567 together report 31. Decapsulation goes through
  // ephemeral key, ciphertext, X25519 secret key, then Kyber secret key: a 100-byte ciphertext
  // with a 31-byte ephemeral key reports the 31.
  const Case cases[] = {
      {[&] { crypto::hybrid_encapsulate(b33, pk1568, "ML-KEM-1024"); }, "X25519 public key must be 32 bytes, got 33"},
      {[&] { crypto::hybrid_encapsulate(b31, pk1567, "ML-KEM-1024"); }, "X25519 public key must be 32 bytes, got 31"},
      {[&] { crypto::hybrid_encapsulate(b32, pk1567, "ML-KEM-1024"); },
       "Kyber public key must be 1568 bytes, got 1567"},
      {[&] { crypto::hybrid_decapsulate(b100, b31, b32, sk3168, "ML-KEM-1024"); },
       "X25519 ephemeral public key must be 32 bytes, got 31"},
      {[&] { crypto::hybrid_decapsulate(b100, b32, b32, sk3168, "ML-KEM-1024"); },
       "Kyber ciphertext must be 1568 bytes, got 100"},
      {[&] { crypto::hybrid_decapsulate(ct1568, b32, b33, sk3167, "ML-KEM-1024"); },
       "X25519 secret key must be 32 bytes, got 33"},
      {[&] { crypto::hybrid_decapsulate(ct1568, b32, b32, sk3167, "ML-KEM-1024"); },
       "Kyber secret key must be 3168 bytes, got 3167"},
  };
  for (const auto& c : cases) {
    std::exception_ptr cause;
    EXPECT_EQ(pqt::error_of<crypto::HybridKEMError>(c.call, &cause), c.message);
    // Length errors are raised by the hybrid code itself, so there is no inner exception. The
    // pointer is declared per case, so a cause from an earlier row cannot show up here.
    EXPECT_FALSE(cause);
  }
}

TEST(HybridKem, LegFailuresAreWrappedWithTheirCause) {
  WithFakeOqs fake;
  const Receiver r;
  // Made before any failure is switched on, so the decapsulation cases have a valid ciphertext to
  // work on.
  const auto sent = crypto::hybrid_encapsulate(r.x25519.public_key, r.kyber.public_key, "ML-KEM-1024");
  std::exception_ptr cause;
  {
    FakeOqsSettings failing;
    failing.fail("kem_encaps");
    // Prefixes stack up: the hybrid wraps an EncapsulationError whose own text already has a
    // prefix. The cause is that direct inner error, not the library error beneath it.
    EXPECT_EQ(pqt::error_of<crypto::HybridKEMError>(
                  [&] { crypto::hybrid_encapsulate(r.x25519.public_key, r.kyber.public_key, "ML-KEM-1024"); },
                  &cause),
              "Hybrid encapsulation failed: Key encapsulation failed: OQS_KEM_encaps failed");
    EXPECT_TRUE(pqt::cause_is<crypto::EncapsulationError>(cause));
  }
  {
    FakeOqsSettings failing;
    failing.fail("kem_decaps");
    EXPECT_EQ(pqt::error_of<crypto::HybridKEMError>(
                  [&] {
                    crypto::hybrid_decapsulate(sent.kyber_ciphertext, sent.x25519_ephemeral_public,
                                               r.x25519.secret_key, r.kyber.secret_key, "ML-KEM-1024");
                  },
                  &cause),
              "Hybrid decapsulation failed: Key decapsulation failed: OQS_KEM_decaps failed");
    EXPECT_TRUE(pqt::cause_is<crypto::DecapsulationError>(cause));
  }
  // An ephemeral key that X25519 refuses (a low-order point) fails in the backend.
  const Bytes low_order(32, 0);
  // Only the prefix is compared, since the rest of the text comes from the backend. The cause is
  // the OpenSslError itself, with no KEM error in between as there is for the Kyber leg.
  EXPECT_THAT(pqt::error_of<crypto::HybridKEMError>(
                  [&] {
                    crypto::hybrid_decapsulate(sent.kyber_ciphertext, low_order, r.x25519.secret_key,
                                               r.kyber.secret_key, "ML-KEM-1024");
                  },
                  &cause),
              ::testing::StartsWith("Hybrid decapsulation failed: "));
  EXPECT_TRUE(pqt::cause_is<crypto::detail::OpenSslError>(cause));
}

// A round trip cannot notice a changed label or order, because both sides would change together
// and still agree. The fixed output does, and so protects data that was encrypted earlier.
TEST(HybridKem, CombinationPinsItsLabelAndOrder) {
  const Bytes a(32, 0x01), b(32, 0x02);
  // HKDF-SHA256(a || b, info "orvel-hybridkem-v1", no salt): the v3 envelope
  // of every store depends on these bytes.
  EXPECT_EQ(pqt::hex(crypto::detail::combine_kem_secrets(a, b)),
            "4757b7113c944b6d926e319a5d3fcec18a60455421a2e818795a29647e393e1c");
  EXPECT_EQ(pqt::hex(crypto::detail::combine_kem_secrets(a, b)), pqt::hex(crypto::detail::combine_kem_secrets(a, b)));
  // Swapping the inputs must change the result, so encapsulation and decapsulation have to pass
  // the two secrets in the same order.
  EXPECT_NE(pqt::hex(crypto::detail::combine_kem_secrets(a, b)), pqt::hex(crypto::detail::combine_kem_secrets(b, a)));
  // A default-constructed result holds no bytes in either part, so its total is 0.
  EXPECT_EQ(crypto::HybridKEMResult{}.total_ciphertext_size(), 0u);
}

}  // namespace
