#pragma once
// Key encapsulation: ML-KEM through liboqs, X25519 through OpenSSL, and the
// hybrid X25519 + ML-KEM encapsulation whose combined 32-byte secret protects
// a store's version 3 key envelope.
//
// Mechanism names go to liboqs exactly as given (case-sensitive, no
// translation between "Kyber1024" and "ML-KEM-1024"); the default is
// "Kyber1024", and the store passes "ML-KEM-1024". X25519 keys cross every
// interface as raw 32-byte strings (RFC 7748). Secrets come back in
// SecureBuffers; records that hold one move and are never copied.
//
// Failures after an operation's availability check are wrapped in its own
// error ("Key encapsulation failed: <cause>") with the cause nested
// (std::throw_with_nested); not-available errors are never wrapped. Nothing
// here logs, locks or keeps state between calls.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvel/base/errors.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/security/crypto/pq_runtime.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"

namespace orvel::security::crypto {

// --- vocabulary ----------------------------------------------------------------

inline constexpr std::string_view KYBER_ALGORITHM = "Kyber1024";
inline constexpr std::string_view ML_KEM_1024_ALGORITHM = "ML-KEM-1024";
// Sizes of the 1024 parameter set, shared by both names.
inline constexpr std::size_t KYBER_PUBLIC_KEY_SIZE = 1568;
inline constexpr std::size_t KYBER_SECRET_KEY_SIZE = 3168;
inline constexpr std::size_t KYBER_CIPHERTEXT_SIZE = 1568;
inline constexpr std::size_t KYBER_SHARED_SECRET_SIZE = 32;

// Whether OpenSSL's X25519 can be used; fixed at first use (LIBOQS_AVAILABLE
// is in pq_runtime.hpp).
inline constexpr BackendFlag X25519_AVAILABLE{BackendFlag::Kind::x25519};

class KEMError : public base::Error {
 public:
  using base::Error::Error;
};
// A back end that an operation needs is missing (liboqs, X25519, both).
class KEMNotAvailableError : public KEMError {
 public:
  using KEMError::KEMError;
};
class EncapsulationError : public KEMError {
 public:
  using KEMError::KEMError;
};
class DecapsulationError : public KEMError {
 public:
  using KEMError::KEMError;
};
class HybridKEMError : public KEMError {
 public:
  using KEMError::KEMError;
};

// One ML-KEM key pair; secret_key is empty in a public-key-only pair.
struct KyberKeypair {
  Bytes public_key;
  SecureBuffer secret_key;
  std::string algorithm = std::string(KYBER_ALGORITHM);

  std::size_t public_key_size() const noexcept { return public_key.size(); }
  std::size_t secret_key_size() const noexcept { return secret_key.size(); }
};

struct EncapsulationResult {
  Bytes ciphertext;
  SecureBuffer shared_secret;
};

// One X25519 key pair in raw 32-byte encodings.
struct X25519Keypair {
  Bytes public_key;
  SecureBuffer secret_key;
  std::string algorithm = "X25519";
};

// --- ML-KEM --------------------------------------------------------------------

// Whether liboqs enables "Kyber1024" (never tests "ML-KEM-1024").
bool is_kyber_available();
// Whether liboqs enables exactly `algorithm`. A failed listing answers false.
bool is_kem_algorithm_available(std::string_view algorithm);

// Throws KEMError "Kyber key generation failed: <cause>".
KyberKeypair generate_kyber_keypair(std::string_view algorithm = KYBER_ALGORITHM);
// Throws EncapsulationError "Key encapsulation failed: <cause>" (a name that
// is not enabled, a public key of the wrong length, a liboqs failure).
EncapsulationResult encapsulate_key(ByteView public_key, std::string_view algorithm = KYBER_ALGORITHM);
// Throws DecapsulationError "Key decapsulation failed: <cause>". A ciphertext
// of the right length that does not belong to the key pair is no failure: it
// gives another, pseudo-random secret (implicit rejection, FIPS 203).
SecureBuffer decapsulate_key(ByteView ciphertext, ByteView secret_key,
                             std::string_view algorithm = KYBER_ALGORITHM);

// One ML-KEM key pair, whole or as a public key alone. encapsulate and
// decapsulate always use "Kyber1024", whatever the record's algorithm says.
class KyberKEM {
 public:
  // Generates a fresh "Kyber1024" pair (errors of generate_kyber_keypair).
  KyberKEM();
  // Takes `keypair` as it is; consults no library.
  explicit KyberKEM(KyberKeypair keypair);

  // Needs no library and checks nothing.
  static KyberKEM from_public_key(ByteView public_key);
  // Throws KEMNotAvailableError without liboqs, and the binding's own
  // OqsError (unwrapped) when liboqs refuses the key, e.g. for its length.
  // The public key is the KYBER_PUBLIC_KEY_SIZE bytes at offset 1536 of the
  // secret key (FIPS 203 layout).
  static KyberKEM from_secret_key(ByteView secret_key);

  ByteView public_key() const noexcept { return keypair_.public_key; }
  // KEMError "Secret key not available in public-key-only mode".
  ByteView secret_key() const;
  bool has_secret_key() const noexcept { return !public_key_only_; }
  EncapsulationResult encapsulate() const;
  // KEMError "Cannot decapsulate in public-key-only mode".
  SecureBuffer decapsulate(ByteView ciphertext) const;
  // KEMError "Cannot export full keypair in public-key-only mode".
  const KyberKeypair& export_keypair() const;

 private:
  KyberKeypair keypair_;
  bool public_key_only_ = false;
};

// --- X25519 and the classical fallback ------------------------------------------

// KEMNotAvailableError "Neither liboqs nor cryptography available for key
// exchange" without X25519.
X25519Keypair generate_x25519_keypair();
// The 32-byte X25519 agreement of our raw secret key with their raw public
// key. KEMNotAvailableError "cryptography not available" without X25519;
// OpenSSL's refusal of a key passes through as detail::OpenSslError.
SecureBuffer x25519_key_exchange(ByteView our_secret_key, ByteView their_public_key);

// A classical stand-in where no post-quantum library is present. Holders
// agree secrets with x25519_key_exchange and the held keys.
class FallbackKEM {
 public:
  // A fresh pair (errors of generate_x25519_keypair).
  FallbackKEM();
  explicit FallbackKEM(X25519Keypair keypair) : keypair_(std::move(keypair)) {}

  ByteView public_key() const noexcept { return keypair_.public_key; }
  ByteView secret_key() const noexcept { return keypair_.secret_key; }
  bool is_post_quantum() const noexcept { return false; }

 private:
  X25519Keypair keypair_;
};

// Which key-encapsulation object to use: the kind, then make_kem builds one
// with its default constructor.
enum class KemKind { KyberKEM, FallbackKEM };
// KyberKEM when "Kyber1024" is available, else FallbackKEM when X25519 is;
// KEMNotAvailableError "No key exchange mechanism available" otherwise.
KemKind get_best_kem();
std::variant<KyberKEM, FallbackKEM> make_kem(KemKind kind);

// --- hybrid X25519 + ML-KEM -------------------------------------------------------

struct HybridKEMResult {
  Bytes kyber_ciphertext;         // KYBER_CIPHERTEXT_SIZE bytes, for the receiver
  Bytes x25519_ephemeral_public;  // 32 bytes, for the receiver
  SecureBuffer shared_secret;     // 32 bytes, stays with the sender

  std::size_t total_ciphertext_size() const noexcept {
    return kyber_ciphertext.size() + x25519_ephemeral_public.size();
  }
};

// False without X25519; otherwise is_kem_algorithm_available(algorithm).
bool is_hybrid_kem_available(std::string_view algorithm = KYBER_ALGORITHM);
// is_hybrid_kem_available under "Kyber1024".
bool is_hybrid_kem_default();

// Encapsulates to a receiver's X25519 and ML-KEM public keys with a fresh
// ephemeral X25519 pair; the secret is HKDF-SHA256 over the X25519 secret then
// the ML-KEM secret, with HYBRID_KEM_COMBINE_LABEL as info. Checks, in order:
// availability (KEMNotAvailableError "Hybrid KEM requires both X25519 and
// <algorithm>. ..."), then the key lengths (HybridKEMError "X25519 public key
// must be 32 bytes, got <n>", "Kyber public key must be 1568 bytes, got <n>").
// Failures of the legs become HybridKEMError "Hybrid encapsulation failed:
// <cause>" with the cause nested.
HybridKEMResult hybrid_encapsulate(ByteView x25519_public, ByteView kyber_public,
                                   std::string_view algorithm = KYBER_ALGORITHM);
// The receiver's side: availability, then the lengths of the ephemeral key,
// the ciphertext, the X25519 secret key and the ML-KEM secret key (3168), then
// both legs; "Hybrid decapsulation failed: <cause>". Keys of the right lengths
// that do not match give another secret, without error.
SecureBuffer hybrid_decapsulate(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public,
                                ByteView x25519_secret, ByteView kyber_secret,
                                std::string_view algorithm = KYBER_ALGORITHM);

// --- the hybrid KEM object ---------------------------------------------------------------

class KEMKeypair;  // key_management.hpp

// The receiving side of the hybrid encapsulation: a whole KEM key pair record
// (shared with its owner, not copied), the two public keys of one, or
// nothing. It always works under "Kyber1024", whatever name the key pair was
// made under, and never looks at the record's status or expiry. Public keys
// are read once, when the object is built; the record's secret keys at every
// decapsulation, so wiping them through the owner reaches the object (the
// owner must not do that while a decapsulation runs). Errors of
// hybrid_encapsulate / hybrid_decapsulate pass through unchanged.
class HybridKEM {
 public:
  // Over `keypair`, or empty without one.
  explicit HybridKEM(std::shared_ptr<const KEMKeypair> keypair = nullptr);
  // Public keys only; their lengths are tested when encapsulating.
  static HybridKEM from_public_keys(ByteView x25519_public, ByteView kyber_public);
  static HybridKEM from_keypair(std::shared_ptr<const KEMKeypair> keypair) { return HybridKEM(std::move(keypair)); }

  const std::optional<Bytes>& x25519_public() const noexcept { return x25519_public_; }
  const std::optional<Bytes>& kyber_public() const noexcept { return kyber_public_; }
  bool has_secret_keys() const noexcept { return keypair_ != nullptr && !public_only_; }
  static constexpr bool is_post_quantum_secure() noexcept { return true; }

  // (X25519 public key, ML-KEM public key); HybridKEMError "Public keys not
  // available" when one is missing.
  std::pair<Bytes, Bytes> get_public_keys() const;
  // HybridKEMError "Cannot encapsulate: public keys not set".
  HybridKEMResult encapsulate() const;
  // HybridKEMError "Cannot decapsulate: no keypair (public keys only mode)".
  SecureBuffer decapsulate(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public) const;

 private:
  std::shared_ptr<const KEMKeypair> keypair_;
  std::optional<Bytes> x25519_public_;
  std::optional<Bytes> kyber_public_;
  bool public_only_ = false;
};

// Which object to use when the hybrid is wanted: HybridKEM when the hybrid
// works under "Kyber1024", else FallbackKEM when X25519 does;
// KEMNotAvailableError "No key exchange mechanism available" otherwise.
enum class HybridKemKind { HybridKEM, FallbackKEM };
HybridKemKind get_best_hybrid_kem();

namespace detail {
// KEMNotAvailableError with the two-line install note unless liboqs is loaded.
void check_liboqs_kem();
// HKDF-SHA256 of x25519_secret || kyber_secret, info `context`, 32 bytes, no
// salt. Errors of derive_key_hkdf (KeyDerivationError).
SecureBuffer combine_kem_secrets(ByteView x25519_secret, ByteView kyber_secret,
                                 ByteView context = HYBRID_KEM_COMBINE_LABEL);
}  // namespace detail

}  // namespace orvel::security::crypto
