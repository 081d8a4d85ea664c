#pragma once
// Signatures: ML-DSA-65 through liboqs, Ed25519 through OpenSSL, the choice
// between their signers, and package signing with one or both.
//
// ML-DSA is optional: without liboqs its operations fail with
// SignatureNotAvailableError and Ed25519 keeps working. Verifying answers
// false on every failure; only a missing back end raises. Ed25519 keys and
// signatures are raw (32-byte keys, 64-byte signatures, RFC 8032); OpenSSL's
// refusal of a malformed Ed25519 secret key passes through as
// detail::OpenSslError. Nothing here logs or keeps state between calls.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvel/base/errors.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/pq_runtime.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"

namespace orvel::security::crypto {

// --- vocabulary ----------------------------------------------------------------

inline constexpr std::string_view DILITHIUM_ALGORITHM_NEW = "ML-DSA-65";
inline constexpr std::string_view DILITHIUM_ALGORITHM_OLD = "Dilithium3";
// ML-DSA-65 sizes, for callers; no operation here compares a length with them.
inline constexpr std::size_t DILITHIUM_PUBLIC_KEY_SIZE = 1952;
inline constexpr std::size_t DILITHIUM_SECRET_KEY_SIZE = 4032;
inline constexpr std::size_t DILITHIUM_SIGNATURE_SIZE = 3309;

// Whether OpenSSL's Ed25519 can be used; fixed at first use.
inline constexpr BackendFlag ED25519_AVAILABLE{BackendFlag::Kind::ed25519};

// The mechanism name every ML-DSA operation hands to liboqs, chosen once at
// first use: "ML-DSA-65" when liboqs enables it, else "Dilithium3" when it
// enables that, else (no liboqs, a failed listing, neither) "ML-DSA-65".
class DilithiumAlgorithmName {
 public:
  std::string_view value() const;
  operator std::string_view() const { return value(); }
  operator std::string() const { return std::string(value()); }
};
inline constexpr DilithiumAlgorithmName DILITHIUM_ALGORITHM{};

class SignatureError : public base::Error {
 public:
  using base::Error::Error;
};
// A needed back end is missing (liboqs, Ed25519, or every mechanism).
class SignatureNotAvailableError : public SignatureError {
 public:
  using SignatureError::SignatureError;
};
class SigningError : public SignatureError {
 public:
  using SignatureError::SignatureError;
};
// An operation that exists but is not built; deliberately not a SignatureError.
class NotImplementedError : public base::Error {
 public:
  using base::Error::Error;
};

// An ML-DSA key pair as liboqs encodes it; secret_key is empty in a
// verify-only signer. Nothing is checked when it is built.
struct DilithiumKeypair {
  Bytes public_key;
  SecureBuffer secret_key;
  std::string algorithm = DILITHIUM_ALGORITHM;

  std::size_t public_key_size() const noexcept { return public_key.size(); }
  std::size_t secret_key_size() const noexcept { return secret_key.size(); }
  friend bool operator==(const DilithiumKeypair& a, const DilithiumKeypair& b) noexcept;
};

// A signature with its context, for callers; nothing here builds one.
struct SignatureResult {
  Bytes signature;
  std::string algorithm;
  std::string message_hash;

  std::size_t signature_size() const noexcept { return signature.size(); }
};

// An Ed25519 key pair in raw encodings.
struct Ed25519Keypair {
  Bytes public_key;
  SecureBuffer secret_key;
  std::string algorithm = "Ed25519";

  friend bool operator==(const Ed25519Keypair& a, const Ed25519Keypair& b) noexcept;
};

// --- ML-DSA ----------------------------------------------------------------------

// Asked afresh: liboqs lists "ML-DSA-65" or "Dilithium3" exactly, or a name
// that contains "ML-DSA-65" once upper-cased. A listing that fails answers
// true, deliberately (liboqs is there): the test is looser than the name
// choice above, and a signer chosen on that answer fails in its operations.
bool is_dilithium_available();
// Throws SignatureError "Dilithium key generation failed: <cause>".
DilithiumKeypair generate_dilithium_keypair();
// The message is signed as it is. Throws SigningError "Signing failed:
// <cause>" (a secret key of the wrong length included).
Bytes sign_dilithium(ByteView message, ByteView secret_key);
// False for every failure; SignatureNotAvailableError only without liboqs.
bool verify_dilithium(ByteView message, ByteView signature, ByteView public_key);

// An ML-DSA signer: full (made by a constructor) or verify-only (made by
// from_public_key); the mode never changes.
class DilithiumSigner {
 public:
  // Generates a pair (errors of generate_dilithium_keypair).
  DilithiumSigner();
  // Takes `keypair` as it is, empty keys included.
  explicit DilithiumSigner(DilithiumKeypair keypair);

  static DilithiumSigner from_public_key(ByteView public_key);
  // Checks liboqs and that it accepts the key, then always throws
  // NotImplementedError "Extracting public key from secret key not yet
  // implemented. Use full keypair or public_key method."
  [[noreturn]] static DilithiumSigner from_secret_key(ByteView secret_key);

  ByteView public_key() const noexcept { return keypair_.public_key; }
  // SignatureError "Secret key not available in public-key-only mode".
  ByteView secret_key() const;
  // True for every full signer, even one built on an empty secret key.
  bool has_secret_key() const noexcept { return !public_key_only_; }
  // SignatureError "Cannot sign in public-key-only mode".
  Bytes sign(ByteView message) const;
  bool verify(ByteView message, ByteView signature) const;
  // SignatureError "Cannot export full keypair in public-key-only mode".
  const DilithiumKeypair& export_keypair() const;

 private:
  DilithiumKeypair keypair_;
  bool public_key_only_ = false;
};

// --- Ed25519 -------------------------------------------------------------------------

// SignatureNotAvailableError "Neither liboqs nor cryptography available for
// signatures" without Ed25519.
Ed25519Keypair generate_ed25519_keypair();
// The 64-byte signature; SignatureNotAvailableError "cryptography not
// available" without Ed25519.
Bytes sign_ed25519(ByteView message, ByteView secret_key);
// False for every failure (bad key, bad length, wrong signature);
// SignatureNotAvailableError "cryptography not available" without Ed25519.
bool verify_ed25519(ByteView message, ByteView signature, ByteView public_key);

// An Ed25519 signer, full or verify-only.
class FallbackSigner {
 public:
  FallbackSigner();
  explicit FallbackSigner(Ed25519Keypair keypair) : keypair_(std::move(keypair)) {}

  static FallbackSigner from_public_key(ByteView public_key);

  ByteView public_key() const noexcept { return keypair_.public_key; }
  // SignatureError "Secret key not available".
  ByteView secret_key() const;
  bool is_post_quantum() const noexcept { return false; }
  // SignatureError "Cannot sign in public-key-only mode".
  Bytes sign(ByteView message) const;
  bool verify(ByteView message, ByteView signature) const;

 private:
  Ed25519Keypair keypair_;
  bool public_key_only_ = false;
};

// Which signer to use: the kind, then make_signer builds one with its default
// constructor. DilithiumSigner when is_dilithium_available(), else
// FallbackSigner with Ed25519; SignatureNotAvailableError "No signature
// mechanism available" otherwise. Asked afresh at every call.
enum class SignerKind { DilithiumSigner, FallbackSigner };
SignerKind get_best_signer();
std::variant<DilithiumSigner, FallbackSigner> make_signer(SignerKind kind);

// --- package signing -------------------------------------------------------------------
//
// The signed message is the bare concatenation manifest_hash || content_hash,
// with no separator or length: a signature made for one split of the same
// bytes verifies for another. The single form chooses its algorithm by
// availability (Ed25519 when use_fallback or when ML-DSA-65 is unavailable)
// and carries no marker, so a verifier must stand on the same footing as the
// signer. Both are kept on purpose, for compatibility with signatures already
// made this way. Errors of the primitives pass through.

Bytes sign_package_content(ByteView manifest_hash, ByteView content_hash, ByteView secret_key,
                           bool use_fallback = false);
bool verify_package_signature(ByteView manifest_hash, ByteView content_hash, ByteView signature,
                              ByteView public_key, bool use_fallback = false);
// (Ed25519 signature, ML-DSA-65 signature). SignatureNotAvailableError
// "Hybrid signatures require ML-DSA-65 (liboqs). ..." without ML-DSA, then
// SigningError "Ed25519 secret key must be 32 bytes, got <n>" and "ML-DSA-65
// secret key must be 4032 bytes, got <n>", before anything is signed.
std::pair<Bytes, Bytes> sign_package_content_hybrid(ByteView manifest_hash, ByteView content_hash,
                                                    ByteView ed25519_secret_key, ByteView mldsa_secret_key);
// True only when both signatures hold; false without ML-DSA.
bool verify_package_signature_hybrid(ByteView manifest_hash, ByteView content_hash, ByteView ed25519_signature,
                                     ByteView mldsa_signature, ByteView ed25519_public_key,
                                     ByteView mldsa_public_key);

namespace detail {
// SignatureNotAvailableError with the two-line install note unless liboqs is
// loaded.
void check_liboqs_sig();
// The name choice of DILITHIUM_ALGORITHM for the binding `oqs` (or none).
std::string choose_dilithium_algorithm(const OqsBinding* oqs);
}  // namespace detail

}  // namespace orvel::security::crypto
