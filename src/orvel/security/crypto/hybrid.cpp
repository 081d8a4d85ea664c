/*
 * Runs key agreement over an ML-KEM leg, an X25519 leg or both, as fixed by the effective mode
 * that the constructor settles. The receiver holds a key pair and hands out its public keys; the
 * sender's encapsulate turns those into a ciphertext, an ephemeral public key or both, plus a
 * shared secret. decapsulate feeds these public pieces through the held secret keys to reach the
 * same secret. With two legs the secrets are combined; with one, that leg's secret is returned as
 * it is.
 */
#include "orvel/security/crypto/hybrid.hpp"

#include "orvel/security/crypto/key_encapsulation.hpp"

namespace orvel::security::crypto {

const char* to_string(HybridMode mode) noexcept {
  switch (mode) {
    case HybridMode::PQ_ONLY: return "pq_only";
    case HybridMode::CLASSICAL_ONLY: return "classical_only";
    case HybridMode::HYBRID: return "hybrid";
    case HybridMode::AUTO: return "auto";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "unknown";
}

namespace detail {

std::pair<bool, bool> check_mode_available(HybridMode) { return {is_kyber_available(), bool(X25519_AVAILABLE)}; }

SecureBuffer combine_secrets(ByteView secret1, ByteView secret2, ByteView context) {
  return combine_kem_secrets(secret1, secret2, context);
}

}  // namespace detail

// effective_mode_ starts as the requested mode and only AUTO changes it, so uses_pq and
// uses_classical never meet AUTO on a constructed object.
HybridCrypto::HybridCrypto(HybridMode mode) : mode_(mode), effective_mode_(mode) {
  const auto [pq, classical] = detail::check_mode_available(mode);
  if (mode == HybridMode::PQ_ONLY && !pq) throw HybridCryptoError("PQ_ONLY mode requested but liboqs not available");
  if (mode == HybridMode::CLASSICAL_ONLY && !classical) {
    throw HybridCryptoError("CLASSICAL_ONLY mode requested but cryptography not available");
  }
  if (mode == HybridMode::HYBRID && !pq) throw HybridCryptoError("HYBRID mode requested but liboqs not available");
  if (mode == HybridMode::HYBRID && !classical) {
    throw HybridCryptoError("HYBRID mode requested but cryptography not available");
  }
  // With pq false and classical true, AUTO settles on CLASSICAL_ONLY, while mode() goes on
  // answering AUTO.
  if (mode == HybridMode::AUTO) {
    if (pq && classical) {
      effective_mode_ = HybridMode::HYBRID;
    } else if (pq) {
      effective_mode_ = HybridMode::PQ_ONLY;
    } else if (classical) {
      effective_mode_ = HybridMode::CLASSICAL_ONLY;
    } else {
      throw HybridCryptoError("No crypto algorithms available");
    }
  }
}

// The pair is built in a local and moved in last, so an exception from either generator leaves the
// held pair as it was. The returned reference points into keypair_, so a later call changes what
// it shows.
const HybridKeypair& HybridCrypto::generate_keypair() {
  HybridKeypair pair;
  if (uses_pq()) {
    KyberKeypair kyber = generate_kyber_keypair();
    pair.pq_public_key = std::move(kyber.public_key);
    pair.pq_secret_key = std::move(kyber.secret_key);
    pair.pq_algorithm = std::string(KYBER_ALGORITHM);
  }
  if (uses_classical()) {
    X25519Keypair x25519 = generate_x25519_keypair();
    pair.classical_public_key = std::move(x25519.public_key);
    pair.classical_secret_key = std::move(x25519.secret_key);
    pair.classical_algorithm = "X25519";
  }
  keypair_ = std::move(pair);
  return *keypair_;
}

HybridPublicKeys HybridCrypto::get_public_keys() {
  if (!keypair_) generate_keypair();
  HybridPublicKeys keys;
  // An empty key is left out together with its algorithm name, so a "pq" entry in the map is a
  // non-empty key.
  if (keypair_->pq_public_key && !keypair_->pq_public_key->empty()) {
    keys.insert_or_assign("pq", *keypair_->pq_public_key);
    keys.insert_or_assign("pq_algorithm", keypair_->pq_algorithm);
  }
  if (keypair_->classical_public_key && !keypair_->classical_public_key->empty()) {
    keys.insert_or_assign("classical", *keypair_->classical_public_key);
    keys.insert_or_assign("classical_algorithm", keypair_->classical_algorithm);
  }
  return keys;
}

HybridEncapsulation HybridCrypto::encapsulate(std::optional<ByteView> recipient_pq_public_key,
                                              std::optional<ByteView> recipient_classical_public_key) const {
  HybridEncapsulation out;
  SecureBuffer pq_secret;
  SecureBuffer classical_secret;
  if (uses_pq()) {
    if (!recipient_pq_public_key) throw HybridCryptoError("PQ mode requires recipient PQ public key");
    EncapsulationResult kyber = encapsulate_key(*recipient_pq_public_key);
    out.pq_ciphertext = std::move(kyber.ciphertext);
    pq_secret = std::move(kyber.shared_secret);
  }
  if (uses_classical()) {
    if (!recipient_classical_public_key) {
      throw HybridCryptoError("Classical mode requires recipient classical public key");
    }
    // Each call makes its own ephemeral pair. The secret half ends with this block; the public
    // half goes out so the receiver can compute the same X25519 secret.
    const X25519Keypair ephemeral = generate_x25519_keypair();
    classical_secret = x25519_key_exchange(ephemeral.secret_key, *recipient_classical_public_key);
    out.classical_public_key = ephemeral.public_key;
  }
  // The ML-KEM secret goes first here and in decapsulate. Changing the order on one side alone
  // would give the two sides different secrets.
  if (uses_pq() && uses_classical()) {
    out.shared_secret = detail::combine_secrets(pq_secret, classical_secret);
  } else {
    out.shared_secret = uses_pq() ? std::move(pq_secret) : std::move(classical_secret);
  }
  return out;
}

SecureBuffer HybridCrypto::decapsulate(std::optional<ByteView> pq_ciphertext,
                                       std::optional<ByteView> sender_classical_public_key) const {
  // No pair is generated on demand, unlike in get_public_keys: a fresh one could not match the
  // public keys the sender used.
  if (!keypair_) throw HybridCryptoError("No keypair generated");
  SecureBuffer pq_secret;
  SecureBuffer classical_secret;
  if (uses_pq()) {
    if (!pq_ciphertext) throw HybridCryptoError("PQ mode requires ciphertext");
    if (!keypair_->pq_secret_key) throw HybridCryptoError("No PQ secret key available");
    pq_secret = decapsulate_key(*pq_ciphertext, *keypair_->pq_secret_key);
  }
  if (uses_classical()) {
    if (!sender_classical_public_key) throw HybridCryptoError("Classical mode requires sender public key");
    if (!keypair_->classical_secret_key) throw HybridCryptoError("No classical secret key available");
    classical_secret = x25519_key_exchange(*keypair_->classical_secret_key, *sender_classical_public_key);
  }
  if (uses_pq() && uses_classical()) return detail::combine_secrets(pq_secret, classical_secret);
  // Both branches are moves, so the chosen secret is handed over without a second copy.
  return uses_pq() ? std::move(pq_secret) : std::move(classical_secret);
}

}  // namespace orvel::security::crypto
