#pragma once
// The hybrid crypto facade: key agreement in post-quantum only (ML-KEM,
// "Kyber1024"), classical only (X25519) or hybrid mode (both secrets
// combined with HKDF-SHA256), or an automatic mode resolved when the object is
// built.
//
// The facade's hybrid secret puts the ML-KEM secret first and uses
// HYBRID_CRYPTO_COMBINE_LABEL, so it never equals the secret of
// hybrid_encapsulate (X25519 first, HYBRID_KEM_COMBINE_LABEL) for the same
// legs: the two schemes do not interoperate. The facade tests no lengths and
// wraps nothing: errors of ML-KEM, X25519 and HKDF pass through; its own
// checks raise HybridCryptoError. It logs nothing and takes no lock.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvel/base/errors.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"

namespace orvel::security::crypto {

enum class HybridMode { PQ_ONLY, CLASSICAL_ONLY, HYBRID, AUTO };
// "pq_only", "classical_only", "hybrid", "auto".
const char* to_string(HybridMode mode) noexcept;

class HybridCryptoError : public base::Error {
 public:
  using base::Error::Error;
};

// A key pair of the facade; a key counts as present when it is set, even
// empty. The facade writes "Kyber1024" and "X25519" as algorithm names.
struct HybridKeypair {
  std::optional<Bytes> pq_public_key;
  std::optional<SecureBuffer> pq_secret_key;
  std::string pq_algorithm;
  std::optional<Bytes> classical_public_key;
  std::optional<SecureBuffer> classical_secret_key;
  std::string classical_algorithm;

  bool has_pq() const noexcept { return pq_public_key.has_value(); }
  bool has_classical() const noexcept { return classical_public_key.has_value(); }
};

// The sending side's result.
struct HybridEncapsulation {
  std::optional<Bytes> pq_ciphertext;
  std::optional<Bytes> classical_public_key;  // the sender's ephemeral X25519 key
  SecureBuffer shared_secret;

  bool is_hybrid() const noexcept { return pq_ciphertext.has_value() && classical_public_key.has_value(); }
};

// A pair of signatures, for callers; the facade neither makes nor reads one.
struct HybridSignature {
  std::optional<Bytes> pq_signature;
  std::optional<Bytes> classical_signature;
  std::string message_hash;

  bool is_hybrid() const noexcept { return pq_signature.has_value() && classical_signature.has_value(); }
};

// "pq" and "classical" map to raw keys, "pq_algorithm" and
// "classical_algorithm" to names, in that order.
using HybridPublicKeys = base::OrderedMap<std::string, std::variant<Bytes, std::string>>;

class HybridCrypto {
 public:
  // Availability is learned here, once. Throws HybridCryptoError "PQ_ONLY mode
  // requested but liboqs not available", "CLASSICAL_ONLY mode requested but
  // cryptography not available", "HYBRID mode requested but liboqs not
  // available" (also when both are missing), "HYBRID mode requested but
  // cryptography not available", or for AUTO "No crypto algorithms available".
  explicit HybridCrypto(HybridMode mode = HybridMode::AUTO);

  HybridMode mode() const noexcept { return mode_; }
  HybridMode effective_mode() const noexcept { return effective_mode_; }
  // True in PQ_ONLY and HYBRID mode.
  bool is_post_quantum_secure() const noexcept { return uses_pq(); }

  // A fresh pair for the effective mode, held from now on (the previous one
  // is dropped, so secrets encapsulated to it can no longer be recovered).
  const HybridKeypair& generate_keypair();
  // The held pair's public keys, generating a pair first when none is held.
  HybridPublicKeys get_public_keys();
  // The sending side: needs no pair of its own. Throws HybridCryptoError "PQ
  // mode requires recipient PQ public key" or "Classical mode requires
  // recipient classical public key" (after the ML-KEM step in hybrid mode).
  HybridEncapsulation encapsulate(std::optional<ByteView> recipient_pq_public_key = std::nullopt,
                                  std::optional<ByteView> recipient_classical_public_key = std::nullopt) const;
  // The receiving side, with the held pair. Throws HybridCryptoError "No
  // keypair generated", "PQ mode requires ciphertext", "No PQ secret key
  // available", "Classical mode requires sender public key", "No classical
  // secret key available".
  SecureBuffer decapsulate(std::optional<ByteView> pq_ciphertext = std::nullopt,
                           std::optional<ByteView> sender_classical_public_key = std::nullopt) const;

 private:
  bool uses_pq() const noexcept {
    return effective_mode_ == HybridMode::PQ_ONLY || effective_mode_ == HybridMode::HYBRID;
  }
  bool uses_classical() const noexcept {
    return effective_mode_ == HybridMode::CLASSICAL_ONLY || effective_mode_ == HybridMode::HYBRID;
  }

  HybridMode mode_;
  HybridMode effective_mode_;
  std::optional<HybridKeypair> keypair_;
};

namespace detail {
// (ML-KEM "Kyber1024" available, X25519 available); the mode does not matter.
std::pair<bool, bool> check_mode_available(HybridMode mode);
// HKDF-SHA256 of secret1 || secret2, info `context`, 32 bytes, no salt.
SecureBuffer combine_secrets(ByteView secret1, ByteView secret2, ByteView context = HYBRID_CRYPTO_COMBINE_LABEL);
}  // namespace detail

}  // namespace orvel::security::crypto
