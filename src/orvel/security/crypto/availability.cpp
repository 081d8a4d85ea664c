/*
 * Gathers the crypto flags into one struct: three are copied from names the other crypto units
 * define, and four come from probes run under a guard that turns an exception into false.
 * crypto_availability() stores one result for the process, while compute_crypto_availability()
 * asks again at each call and keeps nothing.
 */
#include "orvel/security/crypto/availability.hpp"

#include <exception>
#include <mutex>

#include "orvel/base/log.hpp"
#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/security/crypto/key_encapsulation.hpp"
#include "orvel/security/crypto/memory_protection.hpp"
#include "orvel/security/crypto/signatures.hpp"
#include "orvel/security/crypto/symmetric.hpp"

namespace orvel::security::crypto {

namespace {

const base::Logger& availability_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.crypto");
  return log;
}

// The inner try is needed because this function is noexcept: an exception thrown while logging
// would otherwise end the process. An exception not derived from std::exception gives false
// without a log line.
bool availability_probe(const char* what, bool (*ask)()) noexcept {
  try {
    return ask();
  } catch (const std::exception& e) {
    try {
      availability_logger()->debug("{} probe failed: {}", what, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return false;
}

}  // namespace

CryptoAvailability compute_crypto_availability() noexcept {
  CryptoAvailability a;
  a.CRYPTOGRAPHY_AVAILABLE = CRYPTOGRAPHY_AVAILABLE;
  a.ARGON2_AVAILABLE = ARGON2_AVAILABLE;
  a.KYBER_AVAILABLE = availability_probe("Kyber", [] { return is_kyber_available(); });
  a.HYBRID_KEM_AVAILABLE = availability_probe("hybrid KEM", [] { return is_hybrid_kem_available(); });
  a.HYBRID_KEM_DEFAULT = availability_probe("hybrid KEM default", [] { return is_hybrid_kem_default(); });
  a.DILITHIUM_AVAILABLE = availability_probe("Dilithium", [] { return is_dilithium_available(); });
  a.MEMORY_LOCK_AVAILABLE = MEMORY_LOCK_AVAILABLE;
  return a;
}

const CryptoAvailability& crypto_availability() noexcept {
  static std::once_flag once;
  static CryptoAvailability flags;
  // Threads that arrive during the first call wait here until flags is filled, so none of them
  // reads the default all-false values.
  std::call_once(once, [] { flags = compute_crypto_availability(); });
  return flags;
}

}  // namespace orvel::security::crypto
