#pragma once
// Which optional cryptography this process can use: seven flags, computed
// once per process. The daemon computes them at start, before any thread
// runs, so the post-quantum library search and its algorithm queries happen
// there and nowhere later.
namespace orvel::security::crypto {

struct CryptoAvailability {
  bool CRYPTOGRAPHY_AVAILABLE = false;  // AES-GCM back end
  bool ARGON2_AVAILABLE = false;        // Argon2id key stretching
  bool KYBER_AVAILABLE = false;         // liboqs offers "Kyber1024"
  bool DILITHIUM_AVAILABLE = false;     // liboqs offers ML-DSA-65 (or Dilithium3)
  bool HYBRID_KEM_AVAILABLE = false;    // X25519 and "Kyber1024"
  bool HYBRID_KEM_DEFAULT = false;      // the same question for the default algorithm
  bool MEMORY_LOCK_AVAILABLE = false;   // operating-system page locking

  friend bool operator==(const CryptoAvailability&, const CryptoAvailability&) = default;
};

// The flags, computed at the first call (thread-safe) and fixed for the
// process. Never throws: a probe that fails answers false.
const CryptoAvailability& crypto_availability() noexcept;
// The same computation afresh, against the crypto back ends in force (tests
// set them with ScopedCryptoBackends). Probes run in this order: Kyber,
// hybrid KEM, hybrid KEM default, Dilithium.
CryptoAvailability compute_crypto_availability() noexcept;

}  // namespace orvel::security::crypto
