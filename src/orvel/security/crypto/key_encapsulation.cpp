#include "orvel/security/crypto/key_encapsulation.hpp"

#include <openssl/evp.h>

#include <exception>
#include <memory>
#include <utility>

#include "orvel/security/crypto/key_management.hpp"
#include "orvel/security/crypto/openssl_util.hpp"

namespace orvel::security::crypto {

namespace {

// In a FIPS 203 decapsulation key the encapsulation key follows the
// 1536-byte inner key.
constexpr std::size_t kKyberPublicKeyOffset = 1536;
constexpr std::size_t kX25519KeySize = 32;

const OqsBinding& kem_binding() {
  detail::check_liboqs_kem();
  return *detail::crypto_backends().oqs;
}

// Runs `fn`; any failure becomes `Wrapper` "<prefix><cause>" with the cause
// nested.
template <typename Wrapper, typename Fn>
auto wrap_kem_failure(const char* prefix, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    std::throw_with_nested(Wrapper(std::string(prefix) + e.what()));
  }
}

// The same for the hybrid legs, letting the hybrid's own errors and a missing
// back end through unchanged.
template <typename Fn>
auto wrap_hybrid_failure(const char* prefix, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const HybridKEMError&) {
    throw;
  } catch (const KEMNotAvailableError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(HybridKEMError(std::string(prefix) + e.what()));
  }
}

void require_hybrid(std::string_view algorithm) {
  if (!is_hybrid_kem_available(algorithm)) {
    throw KEMNotAvailableError("Hybrid KEM requires both X25519 and " + std::string(algorithm) + ". " +
                               std::string(detail::LIBOQS_INSTALL_HINT) + " for the post-quantum leg.");
  }
}

void require_hybrid_length(const char* what, std::size_t expected, std::size_t actual) {
  if (actual != expected) {
    throw HybridKEMError(std::string(what) + " must be " + std::to_string(expected) + " bytes, got " +
                         std::to_string(actual));
  }
}

}  // namespace

namespace detail {

void check_liboqs_kem() {
  if (!LIBOQS_AVAILABLE) throw KEMNotAvailableError(std::string(LIBOQS_INSTALL_NOTE));
}

SecureBuffer combine_kem_secrets(ByteView x25519_secret, ByteView kyber_secret, ByteView context) {
  SecureBuffer material(x25519_secret);
  material.append(kyber_secret);
  return derive_key_hkdf(material, context, 32);
}

}  // namespace detail

// --- ML-KEM --------------------------------------------------------------------

bool is_kyber_available() { return is_kem_algorithm_available(KYBER_ALGORITHM); }

bool is_kem_algorithm_available(std::string_view algorithm) {
  const OqsBinding* oqs = detail::crypto_backends().oqs;
  return oqs != nullptr && oqs->kem_enabled(algorithm);
}

KyberKeypair generate_kyber_keypair(std::string_view algorithm) {
  const OqsBinding& oqs = kem_binding();
  return wrap_kem_failure<KEMError>("Kyber key generation failed: ", [&] {
    OqsKem kem(oqs, algorithm);
    KyberKeypair pair;
    pair.public_key = kem.generate_keypair();
    pair.secret_key = kem.export_secret_key();
    pair.algorithm = std::string(algorithm);
    return pair;
  });
}

EncapsulationResult encapsulate_key(ByteView public_key, std::string_view algorithm) {
  const OqsBinding& oqs = kem_binding();
  return wrap_kem_failure<EncapsulationError>("Key encapsulation failed: ", [&] {
    OqsKem kem(oqs, algorithm);
    auto [ciphertext, secret] = kem.encap_secret(public_key);
    return EncapsulationResult{std::move(ciphertext), std::move(secret)};
  });
}

SecureBuffer decapsulate_key(ByteView ciphertext, ByteView secret_key, std::string_view algorithm) {
  const OqsBinding& oqs = kem_binding();
  return wrap_kem_failure<DecapsulationError>("Key decapsulation failed: ", [&] {
    OqsKem kem(oqs, algorithm, secret_key);
    return kem.decap_secret(ciphertext);
  });
}

KyberKEM::KyberKEM() : keypair_(generate_kyber_keypair()) {}

KyberKEM::KyberKEM(KyberKeypair keypair) : keypair_(std::move(keypair)) {}

KyberKEM KyberKEM::from_public_key(ByteView public_key) {
  KyberKeypair pair;
  pair.public_key = public_key.to_bytes();
  KyberKEM kem(std::move(pair));
  kem.public_key_only_ = true;
  return kem;
}

KyberKEM KyberKEM::from_secret_key(ByteView secret_key) {
  const OqsBinding& oqs = kem_binding();
  // liboqs must accept the key; its refusal reaches the caller as it is.
  { OqsKem probe(oqs, KYBER_ALGORITHM, secret_key); }
  if (secret_key.size() < kKyberPublicKeyOffset + KYBER_PUBLIC_KEY_SIZE) {
    throw OqsError("Secret key too short to hold a public key");
  }
  KyberKeypair pair;
  pair.public_key = secret_key.subview(kKyberPublicKeyOffset, KYBER_PUBLIC_KEY_SIZE).to_bytes();
  pair.secret_key = SecureBuffer(secret_key);
  return KyberKEM(std::move(pair));
}

ByteView KyberKEM::secret_key() const {
  if (public_key_only_) throw KEMError("Secret key not available in public-key-only mode");
  return keypair_.secret_key;
}

EncapsulationResult KyberKEM::encapsulate() const { return encapsulate_key(keypair_.public_key); }

SecureBuffer KyberKEM::decapsulate(ByteView ciphertext) const {
  if (public_key_only_) throw KEMError("Cannot decapsulate in public-key-only mode");
  return decapsulate_key(ciphertext, keypair_.secret_key);
}

const KyberKeypair& KyberKEM::export_keypair() const {
  if (public_key_only_) throw KEMError("Cannot export full keypair in public-key-only mode");
  return keypair_;
}

// --- X25519 and the classical fallback ------------------------------------------

X25519Keypair generate_x25519_keypair() {
  if (!X25519_AVAILABLE) throw KEMNotAvailableError("Neither liboqs nor cryptography available for key exchange");
  X25519Keypair pair;
  detail::generate_raw_keypair("X25519", pair.public_key, pair.secret_key);
  return pair;
}

SecureBuffer x25519_key_exchange(ByteView our_secret_key, ByteView their_public_key) {
  if (!X25519_AVAILABLE) throw KEMNotAvailableError("cryptography not available");
  detail::PkeyPtr ours(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, our_secret_key.data(), our_secret_key.size()));
  if (!ours) throw detail::OpenSslError("invalid X25519 private key");
  detail::PkeyPtr theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, their_public_key.data(), their_public_key.size()));
  if (!theirs) throw detail::OpenSslError("invalid X25519 public key");
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  std::size_t len = kX25519KeySize;
  SecureBuffer secret(kX25519KeySize);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kX25519KeySize) {
    throw detail::OpenSslError("X25519 key agreement failed");
  }
  return secret;
}

FallbackKEM::FallbackKEM() : keypair_(generate_x25519_keypair()) {}

KemKind get_best_kem() {
  if (is_kyber_available()) return KemKind::KyberKEM;
  if (X25519_AVAILABLE) return KemKind::FallbackKEM;
  throw KEMNotAvailableError("No key exchange mechanism available");
}

std::variant<KyberKEM, FallbackKEM> make_kem(KemKind kind) {
  if (kind == KemKind::KyberKEM) return KyberKEM();
  return FallbackKEM();
}

// --- hybrid X25519 + ML-KEM -------------------------------------------------------

bool is_hybrid_kem_available(std::string_view algorithm) {
  if (!X25519_AVAILABLE) return false;
  return is_kem_algorithm_available(algorithm);
}

bool is_hybrid_kem_default() { return is_hybrid_kem_available(KYBER_ALGORITHM); }

HybridKEMResult hybrid_encapsulate(ByteView x25519_public, ByteView kyber_public, std::string_view algorithm) {
  require_hybrid(algorithm);
  require_hybrid_length("X25519 public key", kX25519KeySize, x25519_public.size());
  require_hybrid_length("Kyber public key", KYBER_PUBLIC_KEY_SIZE, kyber_public.size());
  return wrap_hybrid_failure("Hybrid encapsulation failed: ", [&] {
    const X25519Keypair ephemeral = generate_x25519_keypair();
    const SecureBuffer x25519_secret = x25519_key_exchange(ephemeral.secret_key, x25519_public);
    EncapsulationResult kyber = encapsulate_key(kyber_public, algorithm);
    HybridKEMResult result;
    result.shared_secret = detail::combine_kem_secrets(x25519_secret, kyber.shared_secret);
    result.kyber_ciphertext = std::move(kyber.ciphertext);
    result.x25519_ephemeral_public = ephemeral.public_key;
    return result;
  });
}

SecureBuffer hybrid_decapsulate(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public, ByteView x25519_secret,
                                ByteView kyber_secret, std::string_view algorithm) {
  require_hybrid(algorithm);
  require_hybrid_length("X25519 ephemeral public key", kX25519KeySize, x25519_ephemeral_public.size());
  require_hybrid_length("Kyber ciphertext", KYBER_CIPHERTEXT_SIZE, kyber_ciphertext.size());
  require_hybrid_length("X25519 secret key", kX25519KeySize, x25519_secret.size());
  require_hybrid_length("Kyber secret key", KYBER_SECRET_KEY_SIZE, kyber_secret.size());
  return wrap_hybrid_failure("Hybrid decapsulation failed: ", [&] {
    const SecureBuffer classical = x25519_key_exchange(x25519_secret, x25519_ephemeral_public);
    const SecureBuffer post_quantum = decapsulate_key(kyber_ciphertext, kyber_secret, algorithm);
    return detail::combine_kem_secrets(classical, post_quantum);
  });
}

// --- the hybrid KEM object ---------------------------------------------------------------

HybridKEM::HybridKEM(std::shared_ptr<const KEMKeypair> keypair) : keypair_(std::move(keypair)) {
  if (keypair_) {
    x25519_public_ = keypair_->x25519_public;
    kyber_public_ = keypair_->kyber_public;
  }
}

HybridKEM HybridKEM::from_public_keys(ByteView x25519_public, ByteView kyber_public) {
  HybridKEM kem;
  kem.x25519_public_ = x25519_public.to_bytes();
  kem.kyber_public_ = kyber_public.to_bytes();
  kem.public_only_ = true;
  return kem;
}

std::pair<Bytes, Bytes> HybridKEM::get_public_keys() const {
  if (!x25519_public_ || !kyber_public_) throw HybridKEMError("Public keys not available");
  return {*x25519_public_, *kyber_public_};
}

HybridKEMResult HybridKEM::encapsulate() const {
  if (!x25519_public_ || !kyber_public_) throw HybridKEMError("Cannot encapsulate: public keys not set");
  return hybrid_encapsulate(*x25519_public_, *kyber_public_);
}

SecureBuffer HybridKEM::decapsulate(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public) const {
  if (!keypair_) throw HybridKEMError("Cannot decapsulate: no keypair (public keys only mode)");
  return hybrid_decapsulate(kyber_ciphertext, x25519_ephemeral_public, keypair_->x25519_secret,
                            keypair_->kyber_secret);
}

HybridKemKind get_best_hybrid_kem() {
  if (is_hybrid_kem_available()) return HybridKemKind::HybridKEM;
  if (X25519_AVAILABLE) return HybridKemKind::FallbackKEM;
  throw KEMNotAvailableError("No key exchange mechanism available");
}

}  // namespace orvel::security::crypto
