/*
 * Signs and verifies byte messages with ML-DSA through liboqs or Ed25519 through OpenSSL, and
 * builds package signatures on top of the two. The signer classes hold a key pair and a
 * verify-only flag and pass the work to the free functions, which create their library objects
 * afresh for the call. Package functions first join the two hashes into one message, then pick an
 * algorithm or use both. The shared state is the back-end record from crypto_backends(), which
 * supplies the liboqs binding and stores the ML-DSA name once it has been chosen.
 */
#include "orvel/security/crypto/signatures.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "orvel/security/crypto/openssl_util.hpp"

namespace orvel::security::crypto {

namespace {

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

// The check comes first because it throws without liboqs, so the pointer is dereferenced only once
// LIBOQS_AVAILABLE has held. Callers invoke this outside their try blocks, which keeps
// SignatureNotAvailableError from being rewrapped or turned into a false answer.
const OqsBinding& sig_binding() {
  detail::check_liboqs_sig();
  return *detail::crypto_backends().oqs;
}

// Touches only a to z, so the result does not depend on the locale: "ml-dsa-65" becomes
// "ML-DSA-65", its digits and hyphens unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Exact, case-sensitive comparison; looser matching is left to is_dilithium_available().
bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Signing and verifying must both build the message here, since the order of the hashes is part of
// what is signed. Two 32-byte hashes give 64 bytes, the manifest hash in the first 32.
Bytes package_message(ByteView manifest_hash, ByteView content_hash) {
  Bytes message = manifest_hash.to_bytes();
  message.insert(message.end(), content_hash.begin(), content_hash.end());
  return message;
}

// With use_fallback set, the test stops there and liboqs is not asked for its list.
bool use_ed25519_for_package(bool use_fallback) { return use_fallback || !is_dilithium_available(); }

}  // namespace

namespace detail {

void check_liboqs_sig() {
  if (!LIBOQS_AVAILABLE) throw SignatureNotAvailableError(std::string(LIBOQS_INSTALL_NOTE));
}

std::string choose_dilithium_algorithm(const OqsBinding* oqs) {
  if (oqs == nullptr) return std::string(DILITHIUM_ALGORITHM_NEW);
  try {
    const auto names = oqs->enabled_sig_mechanisms();
    // The order sets the preference: a library listing both names gets "ML-DSA-65", and one
    // listing only "Dilithium3" gets that. A list holding just "ml-dsa-65" matches neither test
    // and ends at the default below.
    if (lists(names, DILITHIUM_ALGORITHM_NEW)) return std::string(DILITHIUM_ALGORITHM_NEW);
    if (lists(names, DILITHIUM_ALGORITHM_OLD)) return std::string(DILITHIUM_ALGORITHM_OLD);
  } catch (const std::exception&) {
    // A listing that fails leaves the standard name.
  }
  return std::string(DILITHIUM_ALGORITHM_NEW);
}

}  // namespace detail

std::string_view DilithiumAlgorithmName::value() const {
  const auto& backends = detail::crypto_backends();
  // Threads that race on the first use wait here until one of them has stored the name. The
  // returned view points into that stored string, so the string must not be reassigned after this
  // call.
  std::call_once(backends.dilithium_once,
                 [&] { backends.dilithium_algorithm = detail::choose_dilithium_algorithm(backends.oqs); });
  return backends.dilithium_algorithm;
}

// The secret keys are compared through their views because SecureBuffer has no equality of its
// own. The four-iterator form of std::equal also covers length, so a key that is a prefix of
// another is unequal, and two empty secret keys are equal.
bool operator==(const DilithiumKeypair& a, const DilithiumKeypair& b) noexcept {
  return a.public_key == b.public_key && a.algorithm == b.algorithm &&
         std::equal(a.secret_key.view().begin(), a.secret_key.view().end(), b.secret_key.view().begin(),
                    b.secret_key.view().end());
}

bool operator==(const Ed25519Keypair& a, const Ed25519Keypair& b) noexcept {
  return a.public_key == b.public_key && a.algorithm == b.algorithm &&
         std::equal(a.secret_key.view().begin(), a.secret_key.view().end(), b.secret_key.view().begin(),
                    b.secret_key.view().end());
}

// --- ML-DSA ----------------------------------------------------------------------

bool is_dilithium_available() {
  const OqsBinding* oqs = detail::crypto_backends().oqs;
  if (oqs == nullptr) return false;
  try {
    const auto names = oqs->enabled_sig_mechanisms();
    if (lists(names, DILITHIUM_ALGORITHM_NEW) || lists(names, DILITHIUM_ALGORITHM_OLD)) return true;
    // Reached when neither exact name is listed. Upper-casing lets "ml-dsa-65" count, while a
    // lower-case "dilithium3" still does not.
    return std::any_of(names.begin(), names.end(), [](const std::string& n) {
      return ascii_upper(n).find(DILITHIUM_ALGORITHM_NEW) != std::string::npos;
    });
  } catch (const std::exception&) {
    return true;
  }
}

DilithiumKeypair generate_dilithium_keypair() {
  const OqsBinding& oqs = sig_binding();
  try {
    // Read into one variable so that the name recorded in the pair is the one the keys were
    // generated under.
    const std::string_view algorithm = DILITHIUM_ALGORITHM;
    OqsSig sig(oqs, algorithm);
    DilithiumKeypair pair;
    pair.public_key = sig.generate_keypair();
    // Must follow generate_keypair(), which creates the secret key inside this same object.
    pair.secret_key = sig.export_secret_key();
    pair.algorithm = std::string(algorithm);
    return pair;
  } catch (const std::exception& e) {
    // The library's own exception stays attached as the nested one, so a caller can still unwrap
    // the cause behind the text.
    std::throw_with_nested(SignatureError(std::string("Dilithium key generation failed: ") + e.what()));
  }
}

Bytes sign_dilithium(ByteView message, ByteView secret_key) {
  const OqsBinding& oqs = sig_binding();
  try {
    OqsSig sig(oqs, DILITHIUM_ALGORITHM, secret_key);
    return sig.sign(message);
  } catch (const std::exception& e) {
    std::throw_with_nested(SigningError(std::string("Signing failed: ") + e.what()));
  }
}

bool verify_dilithium(ByteView message, ByteView signature, ByteView public_key) {
  const OqsBinding& oqs = sig_binding();
  try {
    OqsSig sig(oqs, DILITHIUM_ALGORITHM);
    return sig.verify(message, signature, public_key);
  } catch (const std::exception&) {
    // An exception raised over a malformed key or signature counts as a refusal, just like a
    // signature that does not match.
    return false;
  }
}

DilithiumSigner::DilithiumSigner() : keypair_(generate_dilithium_keypair()) {}

// The pair has to be moved, since its SecureBuffer cannot be copied; for the same reason a signer
// can be moved but not copied.
DilithiumSigner::DilithiumSigner(DilithiumKeypair keypair) : keypair_(std::move(keypair)) {}

DilithiumSigner DilithiumSigner::from_public_key(ByteView public_key) {
  DilithiumKeypair pair;
  pair.public_key = public_key.to_bytes();
  DilithiumSigner signer(std::move(pair));
  // The constructor leaves the flag false, so it is set here. The guards in secret_key(), sign()
  // and export_keypair() test this flag, not whether the secret key is empty.
  signer.public_key_only_ = true;
  return signer;
}

DilithiumSigner DilithiumSigner::from_secret_key(ByteView secret_key) {
  const OqsBinding& oqs = sig_binding();
  { OqsSig probe(oqs, DILITHIUM_ALGORITHM, secret_key); }
  throw NotImplementedError(
      "Extracting public key from secret key not yet implemented. Use full keypair or public_key method.");
}

ByteView DilithiumSigner::secret_key() const {
  if (public_key_only_) throw SignatureError("Secret key not available in public-key-only mode");
  // The view borrows the signer's own buffer, so it must not be used after the signer is destroyed
  // or moved from.
  return keypair_.secret_key;
}

Bytes DilithiumSigner::sign(ByteView message) const {
  if (public_key_only_) throw SignatureError("Cannot sign in public-key-only mode");
  return sign_dilithium(message, keypair_.secret_key);
}

bool DilithiumSigner::verify(ByteView message, ByteView signature) const {
  return verify_dilithium(message, signature, keypair_.public_key);
}

const DilithiumKeypair& DilithiumSigner::export_keypair() const {
  if (public_key_only_) throw SignatureError("Cannot export full keypair in public-key-only mode");
  return keypair_;
}

// --- Ed25519 -------------------------------------------------------------------------

Ed25519Keypair generate_ed25519_keypair() {
  if (!ED25519_AVAILABLE) throw SignatureNotAvailableError("Neither liboqs nor cryptography available for signatures");
  Ed25519Keypair pair;
  detail::generate_raw_keypair("ED25519", pair.public_key, pair.secret_key);
  return pair;
}

Bytes sign_ed25519(ByteView message, ByteView secret_key) {
  if (!ED25519_AVAILABLE) throw SignatureNotAvailableError("cryptography not available");
  // OpenSSL returns null for a raw Ed25519 key that is not 32 bytes long, which the next line
  // turns into an error.
  detail::PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_key.data(), secret_key.size()));
  if (!key) throw detail::OpenSslError("invalid Ed25519 private key");
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes signature(kEd25519SignatureSize);
  // Goes in as the room available, 64, and comes back as the number of bytes written, which is
  // checked below.
  std::size_t len = signature.size();
  // The digest argument is null because Ed25519 does its own hashing, and OpenSSL offers it only
  // in the one-shot form, with no update calls. The || chain stops at the first failure, so a null
  // context is never passed on.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    throw detail::OpenSslError("Ed25519 signing failed");
  }
  return signature;
}

bool verify_ed25519(ByteView message, ByteView signature, ByteView public_key) {
  if (!ED25519_AVAILABLE) throw SignatureNotAvailableError("cryptography not available");
  detail::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  // A null key or context ends the chain before OpenSSL sees it, and the answer is false. The
  // comparison with 1 matters because EVP_DigestVerify can return a negative value on error, which
  // a plain truth test would take as success.
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A refusal leaves its reason queued; it must not surface in a later call.
  detail::clear_openssl_errors();
  return ok;
}

FallbackSigner::FallbackSigner() : keypair_(generate_ed25519_keypair()) {}

FallbackSigner FallbackSigner::from_public_key(ByteView public_key) {
  Ed25519Keypair pair;
  pair.public_key = public_key.to_bytes();
  FallbackSigner signer(std::move(pair));
  signer.public_key_only_ = true;
  return signer;
}

ByteView FallbackSigner::secret_key() const {
  if (public_key_only_) throw SignatureError("Secret key not available");
  return keypair_.secret_key;
}

Bytes FallbackSigner::sign(ByteView message) const {
  if (public_key_only_) throw SignatureError("Cannot sign in public-key-only mode");
  return sign_ed25519(message, keypair_.secret_key);
}

bool FallbackSigner::verify(ByteView message, ByteView signature) const {
  return verify_ed25519(message, signature, keypair_.public_key);
}

SignerKind get_best_signer() {
  if (is_dilithium_available()) return SignerKind::DilithiumSigner;
  if (ED25519_AVAILABLE) return SignerKind::FallbackSigner;
  throw SignatureNotAvailableError("No signature mechanism available");
}

std::variant<DilithiumSigner, FallbackSigner> make_signer(SignerKind kind) {
  // Each call generates a new key pair, so two signers of the same kind do not share keys.
  if (kind == SignerKind::DilithiumSigner) return DilithiumSigner();
  return FallbackSigner();
}

// --- package signing -------------------------------------------------------------------

Bytes sign_package_content(ByteView manifest_hash, ByteView content_hash, ByteView secret_key, bool use_fallback) {
  const Bytes message = package_message(manifest_hash, content_hash);
  // The secret key must fit the algorithm chosen here. If ML-DSA is unavailable, a 4032-byte
  // ML-DSA key goes to sign_ed25519(), where OpenSSL refuses its length.
  if (use_ed25519_for_package(use_fallback)) return sign_ed25519(message, secret_key);
  return sign_dilithium(message, secret_key);
}

bool verify_package_signature(ByteView manifest_hash, ByteView content_hash, ByteView signature,
                              ByteView public_key, bool use_fallback) {
  const Bytes message = package_message(manifest_hash, content_hash);
  // The choice is made again from this process's own back ends. An ML-DSA signature checked where
  // ML-DSA is unavailable goes to Ed25519 and yields false, not an error.
  if (use_ed25519_for_package(use_fallback)) return verify_ed25519(message, signature, public_key);
  return verify_dilithium(message, signature, public_key);
}

std::pair<Bytes, Bytes> sign_package_content_hybrid(ByteView manifest_hash, ByteView content_hash,
                                                    ByteView ed25519_secret_key, ByteView mldsa_secret_key) {
  if (!is_dilithium_available()) {
    throw SignatureNotAvailableError("Hybrid signatures require ML-DSA-65 (liboqs). " +
                                     std::string(detail::LIBOQS_INSTALL_HINT) + ".");
  }
  // Both lengths are checked before either signature is made. Swapped arguments stop here: an
  // ML-DSA key in the Ed25519 place reports "got 4032".
  if (ed25519_secret_key.size() != kEd25519KeySize) {
    throw SigningError("Ed25519 secret key must be 32 bytes, got " + std::to_string(ed25519_secret_key.size()));
  }
  if (mldsa_secret_key.size() != DILITHIUM_SECRET_KEY_SIZE) {
    throw SigningError("ML-DSA-65 secret key must be " + std::to_string(DILITHIUM_SECRET_KEY_SIZE) + " bytes, got " +
                       std::to_string(mldsa_secret_key.size()));
  }
  const Bytes message = package_message(manifest_hash, content_hash);
  Bytes classical = sign_ed25519(message, ed25519_secret_key);
  Bytes post_quantum = sign_dilithium(message, mldsa_secret_key);
  return {std::move(classical), std::move(post_quantum)};
}

bool verify_package_signature_hybrid(ByteView manifest_hash, ByteView content_hash, ByteView ed25519_signature,
                                     ByteView mldsa_signature, ByteView ed25519_public_key,
                                     ByteView mldsa_public_key) {
  if (!is_dilithium_available()) return false;
  const Bytes message = package_message(manifest_hash, content_hash);
  // ML-DSA is not run once Ed25519 has refused. A missing Ed25519 back end still throws from this
  // call, whereas missing ML-DSA has already returned false above.
  if (!verify_ed25519(message, ed25519_signature, ed25519_public_key)) return false;
  return verify_dilithium(message, mldsa_signature, mldsa_public_key);
}

}  // namespace orvel::security::crypto
