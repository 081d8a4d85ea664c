/*
 * Exercises ML-DSA and Ed25519 signing, the signer classes built on them and the package
 * signatures, using a fake liboqs whose mechanisms and failures a test can choose. The backend and
 * failure settings are scoped objects, so the braces around them decide which backend a call sees.
 * Keys and signatures are plain values that outlive such a scope and are used again under another
 * backend. Failures go through pqt::error_of, which insists on the exact exception type and can
 * hand out the nested cause. In general a bad signature answers false, while an absent backend or
 * a failed signing throws.
 */
#include "orvel/security/crypto/signatures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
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

// --- the ML-DSA name choice ----------------------------------------------------------

struct SigNameCase {
  const char* name;
  const char* sigs;  // nullptr: no liboqs
  // Names the fake library operation that shall fail; an empty text means none.
  const char* fail;
  // A name is expected even when no mechanism is available: the choice then stays at ML-DSA-65.
  const char* chosen;
  bool available;
  crypto::SignerKind best;
  // Kept apart from `available`, because a mechanism can be reported as available and still fail
  // on first use.
  bool operations_work;
};

// The standard name wins wherever it stands in the list, as "Dilithium3,ML-DSA-65" shows. The
// lower-case and suffixed names count as available, but the chosen name is still spelled
// ML-DSA-65, which is not what the fake lists, so the operations fail. A failing listing likewise
// leaves the mechanism reported as available.
const SigNameCase kSigNameCases[] = {
    {"no liboqs", nullptr, "", "ML-DSA-65", false, crypto::SignerKind::FallbackSigner, false},
    {"standard name", "ML-DSA-65", "", "ML-DSA-65", true, crypto::SignerKind::DilithiumSigner, true},
    {"older name only", "Dilithium3", "", "Dilithium3", true, crypto::SignerKind::DilithiumSigner, true},
    {"both names", "Dilithium3,ML-DSA-65", "", "ML-DSA-65", true, crypto::SignerKind::DilithiumSigner, true},
    {"lower case", "ml-dsa-65", "", "ML-DSA-65", true, crypto::SignerKind::DilithiumSigner, false},
    {"with a suffix", "ML-DSA-65-ipd", "", "ML-DSA-65", true, crypto::SignerKind::DilithiumSigner, false},
    {"neither", "Falcon-512", "", "ML-DSA-65", false, crypto::SignerKind::FallbackSigner, false},
    {"failing listing", "ML-DSA-65", "sig_list", "ML-DSA-65", true, crypto::SignerKind::DilithiumSigner, false},
};

TEST(MlDsaNames, ChoiceAvailabilityAndSigner) {
  for (const auto& c : kSigNameCases) {
    SCOPED_TRACE(c.name);
    FakeOqsSettings fake;
    if (c.sigs != nullptr) fake.sigs(c.sigs);
    if (*c.fail != '\0') fake.fail(c.fail);
    // A null binding stands for a missing liboqs. The object lives for one turn of the loop, so
    // each row installs its own backend.
    crypto::ScopedCryptoBackends backends(c.sigs != nullptr ? &orvel::testing::fake_oqs_binding() : nullptr);

    // The name must follow the backend of the current row, so it is read again on every turn; a
    // value fixed at start-up would fail the Dilithium3 row.
    EXPECT_EQ(std::string_view(crypto::DILITHIUM_ALGORITHM), c.chosen);
    EXPECT_EQ(crypto::is_dilithium_available(), c.available);
    EXPECT_EQ(crypto::get_best_signer(), c.best);
    // Without liboqs the operations throw a different error type, which the WithoutLiboqs test
    // covers.
    if (c.sigs == nullptr) continue;
    if (c.operations_work) {
      const auto pair = crypto::generate_dilithium_keypair();
      EXPECT_EQ(pair.algorithm, c.chosen);
      EXPECT_TRUE(crypto::verify_dilithium(ByteView("m"), crypto::sign_dilithium(ByteView("m"), pair.secret_key),
                                           pair.public_key));
    } else {
      // The chosen name is not usable: each operation fails its own way.
      EXPECT_THAT(pqt::error_of<crypto::SignatureError>([] { crypto::generate_dilithium_keypair(); }),
                  ::testing::StartsWith("Dilithium key generation failed: "));
      // The buffers have the right ML-DSA-65 lengths, so the failures below cannot come from a
      // length check.
      const Bytes sk(4032, 1), pk(1952, 2), sig(3309, 3);
      EXPECT_THAT(pqt::error_of<crypto::SigningError>([&] { crypto::sign_dilithium(ByteView("m"), sk); }),
                  ::testing::StartsWith("Signing failed: "));
      // Verification turns the library failure into false, where key generation and signing throw.
      EXPECT_FALSE(crypto::verify_dilithium(ByteView("m"), sig, pk));
    }
  }
}

TEST(MlDsaNames, NoBackendAtAll) {
  // X25519 is left on to show that key agreement alone does not count as a way to sign.
  WithoutOqs none(/*x25519=*/true, /*ed25519=*/false);
  EXPECT_EQ(pqt::error_of<crypto::SignatureNotAvailableError>([] { crypto::get_best_signer(); }),
            "No signature mechanism available");
}

// --- ML-DSA ----------------------------------------------------------------------------

TEST(MlDsa, SizesAndRoundTrip) {
  WithFakeOqs fake;
  const crypto::DilithiumKeypair pair = crypto::generate_dilithium_keypair();
  EXPECT_EQ(pair.public_key_size(), crypto::DILITHIUM_PUBLIC_KEY_SIZE);
  EXPECT_EQ(pair.secret_key_size(), crypto::DILITHIUM_SECRET_KEY_SIZE);
  EXPECT_EQ(pair.algorithm, "ML-DSA-65");
  const Bytes signature = crypto::sign_dilithium(ByteView("message"), pair.secret_key);
  EXPECT_EQ(signature.size(), crypto::DILITHIUM_SIGNATURE_SIZE);
  EXPECT_TRUE(crypto::verify_dilithium(ByteView("message"), signature, pair.public_key));

  // An empty message is valid input and gets a signature that verifies.
  const Bytes empty_sig = crypto::sign_dilithium(ByteView(), pair.secret_key);
  EXPECT_TRUE(crypto::verify_dilithium(ByteView(), empty_sig, pair.public_key));
}

TEST(MlDsa, OlderMechanismKeepsItsOwnSizes) {
  FakeOqsSettings settings;
  // With only the older name listed, the sizes must come from the mechanism itself: its secret key
  // has 4000 bytes instead of 4032 and its signature 3293 instead of 3309. The public key is 1952
  // bytes in both.
  settings.sigs("Dilithium3");
  WithFakeOqs fake;
  const crypto::DilithiumKeypair pair = crypto::generate_dilithium_keypair();
  EXPECT_EQ(pair.algorithm, "Dilithium3");
  EXPECT_EQ(pair.public_key_size(), 1952u);
  EXPECT_EQ(pair.secret_key_size(), 4000u);
  EXPECT_EQ(crypto::sign_dilithium(ByteView("m"), pair.secret_key).size(), 3293u);
}

TEST(MlDsa, VerifyAnswersFalseForEveryMismatch) {
  WithFakeOqs fake;
  const crypto::DilithiumKeypair pair = crypto::generate_dilithium_keypair();
  const crypto::DilithiumKeypair other = crypto::generate_dilithium_keypair();
  const Bytes signature = crypto::sign_dilithium(ByteView("message"), pair.secret_key);
  Bytes flipped = signature;
  // Changes one bit and keeps the length, so the rejection must come from the signature check
  // itself. The copy below is one byte short and covers the length.
  flipped[7] ^= 0x80;
  const Bytes cut(signature.begin(), signature.end() - 1);
  struct Case {
    const char* name;
    std::string message;
    Bytes signature;
    Bytes public_key;
  };
  // Each row differs from the valid combination in one part only, so a wrong answer points at that
  // part.
  const Case cases[] = {
      {"another message", "massage", signature, pair.public_key},
      {"another key", "message", signature, other.public_key},
      {"cut signature", "message", cut, pair.public_key},
      {"flipped bit", "message", flipped, pair.public_key},
      {"empty signature", "message", Bytes(), pair.public_key},
      {"empty public key", "message", signature, Bytes()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(crypto::verify_dilithium(ByteView(c.message), c.signature, c.public_key)) << c.name;
  }
  // Set up after the loop, since a failing sig_verify would make every row above false for the
  // wrong reason. The inputs here are valid, so false can only come from the library failure.
  FakeOqsSettings failing;
  failing.fail("sig_verify");
  EXPECT_FALSE(crypto::verify_dilithium(ByteView("message"), signature, pair.public_key));
}

TEST(MlDsa, LibraryFailuresAreWrapped) {
  WithFakeOqs fake;
  std::exception_ptr cause;
  {
    // The inner braces end the failure setting; key generation has to work again right after this
    // block to supply the pair for the signing case.
    FakeOqsSettings failing;
    failing.fail("sig_keypair");
    EXPECT_EQ(pqt::error_of<crypto::SignatureError>([] { crypto::generate_dilithium_keypair(); }, &cause),
              "Dilithium key generation failed: OQS_SIG_keypair failed");
    // The wrapped message is not enough: the original OqsError must stay attached as the nested
    // cause, so callers can still reach it.
    EXPECT_TRUE(pqt::cause_is<crypto::OqsError>(cause));
  }
  const auto pair = crypto::generate_dilithium_keypair();
  {
    FakeOqsSettings failing;
    failing.fail("sig_sign");
    EXPECT_EQ(pqt::error_of<crypto::SigningError>([&] { crypto::sign_dilithium(ByteView("m"), pair.secret_key); },
                                                  &cause),
              "Signing failed: OQS_SIG_sign failed");
    EXPECT_TRUE(pqt::cause_is<crypto::OqsError>(cause));
  }
  // A key of the wrong length is reported with the same "Signing failed: " prefix as a library
  // failure, and the message gives both lengths.
  const Bytes short_sk(10, 1);
  EXPECT_EQ(pqt::error_of<crypto::SigningError>([&] { crypto::sign_dilithium(ByteView("m"), short_sk); }),
            "Signing failed: Secret key must be 4032 bytes, got 10");
}

TEST(MlDsa, WithoutLiboqs) {
  WithoutOqs none;
  const Bytes key(4032, 1);
  // Verification is in this list on purpose: a missing library is not a mismatch, so it throws
  // here instead of answering false.
  const std::function<void()> calls[] = {
      [] { crypto::generate_dilithium_keypair(); },
      [&] { crypto::sign_dilithium(ByteView("m"), key); },
      [&] { crypto::verify_dilithium(ByteView("m"), key, key); },
      [] { crypto::DilithiumSigner(); },
      [&] { crypto::DilithiumSigner::from_secret_key(key); },
  };
  for (const auto& call : calls) {
    const std::string msg = pqt::error_of<crypto::SignatureNotAvailableError>(call);
    // rfind with position 0 looks only at the start of the text, so this is a prefix test.
    EXPECT_EQ(msg.rfind("liboqs is not installed", 0), 0u) << msg;
    EXPECT_NE(msg.find("\nNote: liboqs requires additional system dependencies."), std::string::npos);
  }
  // Holding a public key needs no backend. The error is put off until verify is called, so such an
  // object can be built where liboqs is absent.
  const auto verifier = crypto::DilithiumSigner::from_public_key(Bytes(1952, 1));
  EXPECT_FALSE(verifier.has_secret_key());
  EXPECT_THROW(verifier.verify(ByteView("m"), Bytes(3309, 0)), crypto::SignatureNotAvailableError);
}

TEST(MlDsa, Signer) {
  WithFakeOqs fake;
  const crypto::DilithiumSigner signer;
  EXPECT_TRUE(signer.has_secret_key());
  const Bytes signature = signer.sign(ByteView("hello"));
  EXPECT_TRUE(signer.verify(ByteView("hello"), signature));
  EXPECT_EQ(signer.export_keypair().public_key, signer.public_key().to_bytes());

  const auto verifier = crypto::DilithiumSigner::from_public_key(signer.public_key());
  EXPECT_FALSE(verifier.has_secret_key());
  EXPECT_TRUE(verifier.verify(ByteView("hello"), signature));
  // Signing, reading the secret key and exporting the pair each have their own message in
  // public-key-only mode, and all three use the base SignatureError exactly, not SigningError.
  EXPECT_EQ(pqt::error_of<crypto::SignatureError>([&] { verifier.sign(ByteView("x")); }),
            "Cannot sign in public-key-only mode");
  EXPECT_EQ(pqt::error_of<crypto::SignatureError>([&] { verifier.secret_key(); }),
            "Secret key not available in public-key-only mode");
  EXPECT_EQ(pqt::error_of<crypto::SignatureError>([&] { verifier.export_keypair(); }),
            "Cannot export full keypair in public-key-only mode");
  // An empty public key is accepted on construction and shows up only as a false answer from
  // verify.
  EXPECT_FALSE(crypto::DilithiumSigner::from_public_key(Bytes()).verify(ByteView("hello"), signature));

  // A given record is kept as it is, an empty secret key included.
  crypto::DilithiumKeypair given;
  given.public_key = Bytes(3, 1);
  const crypto::DilithiumSigner held(std::move(given));
  // True means that a keypair record was given, not that it holds secret bytes: here the secret
  // key is empty.
  EXPECT_TRUE(held.has_secret_key());
  // `given` has been moved from, so the comparison needs a record built anew. The algorithm name
  // comes from the default of the struct.
  crypto::DilithiumKeypair expected;
  expected.public_key = Bytes(3, 1);
  EXPECT_EQ(held.export_keypair(), expected);
  EXPECT_EQ(held.export_keypair().algorithm, "ML-DSA-65");

  // Made from a secret key: never, even a valid one.
  EXPECT_EQ(pqt::error_of<crypto::NotImplementedError>(
                [&] { crypto::DilithiumSigner::from_secret_key(signer.export_keypair().secret_key); }),
            "Extracting public key from secret key not yet implemented. Use full keypair or public_key method.");
  // The five-byte key fails with OqsError, not with the NotImplementedError of the valid key
  // above, so the length is looked at first. This error is not wrapped.
  EXPECT_THROW(crypto::DilithiumSigner::from_secret_key(Bytes(5, 0)), crypto::OqsError);

  // make_signer returns a variant, and the kind passed in decides which signer class it holds.
  const auto made = crypto::make_signer(crypto::get_best_signer());
  EXPECT_TRUE(std::holds_alternative<crypto::DilithiumSigner>(made));
}

// --- Ed25519 ------------------------------------------------------------------------------

struct Rfc8032Vector {
  const char* secret_key;
  const char* public_key;
  const char* message;
  const char* signature;
};

const Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
};

// Ed25519 signing uses no random input, so the signature can be compared byte for byte with the
// published one. The first vector has an empty message.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    const Bytes message = pqt::unhex(v.message);
    const Bytes signature = crypto::sign_ed25519(message, pqt::unhex(v.secret_key));
    EXPECT_EQ(pqt::hex(signature), v.signature);
    EXPECT_TRUE(crypto::verify_ed25519(message, signature, pqt::unhex(v.public_key)));
  }
}

TEST(Ed25519, GeneratedPairsSignDeterministically) {
  const crypto::Ed25519Keypair pair = crypto::generate_ed25519_keypair();
  EXPECT_EQ(pair.public_key.size(), 32u);
  EXPECT_EQ(pair.secret_key.size(), 32u);
  EXPECT_EQ(pair.algorithm, "Ed25519");
  const Bytes a = crypto::sign_ed25519(ByteView("msg"), pair.secret_key);
  EXPECT_EQ(a.size(), 64u);
  // Signing the same message twice must give identical bytes.
  EXPECT_EQ(a, crypto::sign_ed25519(ByteView("msg"), pair.secret_key));
  EXPECT_TRUE(crypto::verify_ed25519(ByteView("msg"), a, pair.public_key));
  EXPECT_TRUE(crypto::verify_ed25519(ByteView(), crypto::sign_ed25519(ByteView(), pair.secret_key), pair.public_key));
}

TEST(Ed25519, VerifyAnswersFalseForEveryMismatch) {
  const crypto::Ed25519Keypair pair = crypto::generate_ed25519_keypair();
  const crypto::Ed25519Keypair other = crypto::generate_ed25519_keypair();
  const Bytes signature = crypto::sign_ed25519(ByteView("message"), pair.secret_key);
  Bytes flipped = signature;
  // The length stays at 64, so this row tests the content and the 63-byte row the length.
  flipped[0] ^= 0x01;
  Bytes long_pk = pair.public_key;
  // The first 32 bytes are still the right key, so a check that ignored extra bytes would wrongly
  // accept it.
  long_pk.push_back(0);
  struct Case {
    const char* name;
    std::string message;
    Bytes signature;
    Bytes public_key;
  };
  const Case cases[] = {
      {"flipped bit", "message", flipped, pair.public_key},
      {"63-byte signature", "message", Bytes(signature.begin(), signature.end() - 1), pair.public_key},
      {"another message", "messagE", signature, pair.public_key},
      {"another key", "message", signature, other.public_key},
      {"31-byte public key", "message", signature, Bytes(pair.public_key.begin(), pair.public_key.end() - 1)},
      {"33-byte public key", "message", signature, long_pk},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(crypto::verify_ed25519(ByteView(c.message), c.signature, c.public_key)) << c.name;
  }
}

// Unlike verify, signing does not turn a bad key length into a quiet answer: the OpenSSL error
// comes through as it is, not as a SigningError. Lengths on both sides of 32 are tried.
TEST(Ed25519, MalformedSecretKeysFailInTheBackend) {
  for (std::size_t n : {std::size_t{31}, std::size_t{33}}) {
    const Bytes key(n, 1);
    EXPECT_THROW(crypto::sign_ed25519(ByteView("m"), key), crypto::detail::OpenSslError) << n;
  }
}

TEST(Ed25519, WithoutTheBackend) {
  // liboqs is present and only Ed25519 is off, so these errors show that the Ed25519 functions do
  // not fall back to ML-DSA.
  WithFakeOqs fake(/*x25519=*/true, /*ed25519=*/false);
  EXPECT_EQ(pqt::error_of<crypto::SignatureNotAvailableError>([] { crypto::generate_ed25519_keypair(); }),
            "Neither liboqs nor cryptography available for signatures");
  EXPECT_EQ(pqt::error_of<crypto::SignatureNotAvailableError>([] { crypto::FallbackSigner(); }),
            "Neither liboqs nor cryptography available for signatures");
  const Bytes key(32, 1);
  EXPECT_EQ(pqt::error_of<crypto::SignatureNotAvailableError>([&] { crypto::sign_ed25519(ByteView("m"), key); }),
            "cryptography not available");
  // from_public_key succeeds without the backend; it is verify that throws. The 32-byte key also
  // serves as the signature, since its content is never reached.
  EXPECT_EQ(pqt::error_of<crypto::SignatureNotAvailableError>(
                [&] { crypto::FallbackSigner::from_public_key(key).verify(ByteView("m"), key); }),
            "cryptography not available");
  // The choice of the best signer asks for ML-DSA first, so the loss of Ed25519 does not change
  // it.
  EXPECT_EQ(crypto::get_best_signer(), crypto::SignerKind::DilithiumSigner);
}

TEST(Ed25519, FallbackSigner) {
  const crypto::FallbackSigner a;
  const crypto::FallbackSigner b;
  // Each default-made signer generates its own pair, so two of them must not share a key.
  EXPECT_NE(a.public_key().to_bytes(), b.public_key().to_bytes());
  EXPECT_FALSE(a.is_post_quantum());
  const Bytes signature = a.sign(ByteView("doc"));
  EXPECT_TRUE(a.verify(ByteView("doc"), signature));

  const auto verifier = crypto::FallbackSigner::from_public_key(a.public_key());
  EXPECT_TRUE(verifier.verify(ByteView("doc"), signature));
  EXPECT_FALSE(verifier.is_post_quantum());
  EXPECT_EQ(pqt::error_of<crypto::SignatureError>([&] { verifier.sign(ByteView("doc")); }),
            "Cannot sign in public-key-only mode");
  EXPECT_EQ(pqt::error_of<crypto::SignatureError>([&] { verifier.secret_key(); }), "Secret key not available");

  // Declared this late so that it covers only the lines below. Ed25519 stays on by default, and
  // with liboqs gone the best signer becomes the fallback.
  WithoutOqs none;
  EXPECT_EQ(crypto::get_best_signer(), crypto::SignerKind::FallbackSigner);
  EXPECT_TRUE(std::holds_alternative<crypto::FallbackSigner>(crypto::make_signer(crypto::SignerKind::FallbackSigner)));
}

// --- package signing ------------------------------------------------------------------------

struct PackageKeys {
  // Both pairs are generated when the struct is made, so a backend offering ML-DSA must be in
  // scope at that point.
  crypto::Ed25519Keypair ed = crypto::generate_ed25519_keypair();
  crypto::DilithiumKeypair mldsa = crypto::generate_dilithium_keypair();
};

TEST(PackageSigning, MessageIsTheBareConcatenation) {
  WithFakeOqs fake;
  const PackageKeys keys;
  // The signed bytes are the two parts one after the other, with no separator or length between
  // them. "aabb" with "ccdd" and "aa" with "bbccdd" both give aabbccdd, so the signature verifies
  // for either split.
  const Bytes sig = crypto::sign_package_content(pqt::unhex("aabb"), pqt::unhex("ccdd"), keys.mldsa.secret_key);
  EXPECT_EQ(sig.size(), crypto::DILITHIUM_SIGNATURE_SIZE);
  EXPECT_TRUE(
      crypto::verify_package_signature(pqt::unhex("aa"), pqt::unhex("bbccdd"), sig, keys.mldsa.public_key));
  const Bytes empty = crypto::sign_package_content(ByteView(), ByteView(), keys.mldsa.secret_key);
  EXPECT_TRUE(crypto::verify_package_signature(ByteView(), ByteView(), empty, keys.mldsa.public_key));

  const auto [ed_sig, ml_sig] =
      crypto::sign_package_content_hybrid(pqt::unhex("01"), pqt::unhex("0203"), keys.ed.secret_key,
                                          keys.mldsa.secret_key);
  // The hybrid form joins its parts in the same way: 01 with 0203 and 0102 with 03 are both
  // 010203.
  EXPECT_TRUE(crypto::verify_package_signature_hybrid(pqt::unhex("0102"), pqt::unhex("03"), ed_sig, ml_sig,
                                                      keys.ed.public_key, keys.mldsa.public_key));
}

TEST(PackageSigning, SingleFormChoosesByAvailability) {
  // The lambda keeps the fake library in scope just long enough to generate the keys, so each
  // block below can install its own backend.
  PackageKeys keys = [] {
    WithFakeOqs fake;
    return PackageKeys{};
  }();
  const Bytes manifest(32, 1), content(32, 2);
  {
    WithFakeOqs fake;
    // The flag forces Ed25519 although liboqs is present, and verification needs the same flag.
    // Without it the 64-byte signature is checked as ML-DSA and answers false.
    const Bytes ed = crypto::sign_package_content(manifest, content, keys.ed.secret_key, /*use_fallback=*/true);
    EXPECT_EQ(ed.size(), 64u);
    EXPECT_TRUE(crypto::verify_package_signature(manifest, content, ed, keys.ed.public_key, true));
    EXPECT_FALSE(crypto::verify_package_signature(manifest, content, ed, keys.ed.public_key, false));
  }
  {
    WithoutOqs none;
    // The flag is left at its default here: with liboqs missing, signing and verifying both switch
    // to Ed25519 by themselves.
    const Bytes ed = crypto::sign_package_content(manifest, content, keys.ed.secret_key);
    EXPECT_EQ(ed.size(), 64u);
    EXPECT_TRUE(crypto::verify_package_signature(manifest, content, ed, keys.ed.public_key));
  }
}

TEST(PackageSigning, HybridChecksAvailabilityThenKeySizesInOrder) {
  // The number in each name is the key length; 31 and 4031 are one byte short of what is required.
  const Bytes ed31(31, 1), ed32(32, 1), ml4031(4031, 1), ml4032(4032, 1);
  {
    WithoutOqs none;
    // Both keys have the right length, so only the missing library can be the reason for the
    // error.
    EXPECT_THAT(pqt::error_of<crypto::SignatureNotAvailableError>(
                    [&] { crypto::sign_package_content_hybrid(ByteView("m"), ByteView("c"), ed32, ml4032); }),
                ::testing::StartsWith("Hybrid signatures require ML-DSA-65 (liboqs)."));
  }
  WithFakeOqs fake;
  // Both keys are short and only the Ed25519 one is reported, which fixes the order. The next call
  // repairs that key and so reaches the ML-DSA check.
  EXPECT_EQ(pqt::error_of<crypto::SigningError>(
                [&] { crypto::sign_package_content_hybrid(ByteView("m"), ByteView("c"), ed31, ml4031); }),
            "Ed25519 secret key must be 32 bytes, got 31");
  EXPECT_EQ(pqt::error_of<crypto::SigningError>(
                [&] { crypto::sign_package_content_hybrid(ByteView("m"), ByteView("c"), ed32, ml4031); }),
            "ML-DSA-65 secret key must be 4032 bytes, got 4031");
}

TEST(PackageSigning, HybridVerifiesOnlyWhenBothHold) {
  PackageKeys keys = [] {
    WithFakeOqs fake;
    return PackageKeys{};
  }();
  const Bytes m(32, 7), c(32, 8);
  // Declared outside the block because the valid signatures are used once more after the fake
  // library is gone.
  Bytes ed_sig, ml_sig;
  {
    WithFakeOqs fake;
    std::tie(ed_sig, ml_sig) = crypto::sign_package_content_hybrid(m, c, keys.ed.secret_key, keys.mldsa.secret_key);
    Bytes bad_ed = ed_sig;
    bad_ed[0] ^= 1;
    Bytes bad_ml = ml_sig;
    bad_ml[0] ^= 1;
    const auto& ed_pk = keys.ed.public_key;
    const auto& ml_pk = keys.mldsa.public_key;
    EXPECT_TRUE(crypto::verify_package_signature_hybrid(m, c, ed_sig, ml_sig, ed_pk, ml_pk));
    // One half is damaged at a time while the other stays valid, so an implementation that
    // accepted either half would fail. The last call swaps the two signatures: each must match its
    // own algorithm.
    EXPECT_FALSE(crypto::verify_package_signature_hybrid(m, c, bad_ed, ml_sig, ed_pk, ml_pk));
    EXPECT_FALSE(crypto::verify_package_signature_hybrid(m, c, ed_sig, bad_ml, ed_pk, ml_pk));
    EXPECT_FALSE(crypto::verify_package_signature_hybrid(m, c, ml_sig, ed_sig, ed_pk, ml_pk));
  }
  WithoutOqs none;
  // The signatures are valid, but the ML-DSA half cannot be checked without liboqs. The hybrid
  // form then answers false, where verify_dilithium would throw.
  EXPECT_FALSE(crypto::verify_package_signature_hybrid(m, c, ed_sig, ml_sig, keys.ed.public_key,
                                                       keys.mldsa.public_key));
}

}  // namespace
