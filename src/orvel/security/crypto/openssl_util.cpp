/*
 * Turns OpenSSL's per-thread error queue into exceptions and creates raw key pairs. A failed call
 * is followed by OpenSslError, whose constructor reads the queue and empties it.
 */
#include "orvel/security/crypto/openssl_util.hpp"

#include <openssl/err.h>

namespace orvel::security::crypto::detail {

namespace {

// ERR_get_error takes the earliest entry, and the clear drops the rest, so one exception stands
// for the whole queue.
std::string take_error_text(const std::string& what_failed) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what_failed;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(code);
  // The reason alone reads best ("invalid key length"); the full string is
  // the fallback when OpenSSL has no text for the code.
  return reason != nullptr ? std::string(reason) : std::string(buf);
}

}  // namespace

OpenSslError::OpenSslError(const std::string& what_failed)
    : std::runtime_error(take_error_text(what_failed)) {}

void clear_openssl_errors() noexcept { ERR_clear_error(); }

void generate_raw_keypair(const char* algorithm, Bytes& public_key, SecureBuffer& secret_key) {
  constexpr std::size_t kRawKeySize = 32;
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm));
  if (!key) throw OpenSslError(std::string(algorithm) + " key generation failed");
  // Both buffers get their full size first, because the export calls read the length as capacity
  // and then store the length written. An algorithm whose raw keys are not 32 bytes long therefore
  // ends in the throw below.
  public_key.assign(kRawKeySize, 0);
  secret_key = SecureBuffer(kRawKeySize);
  std::size_t pub_len = public_key.size();
  std::size_t priv_len = secret_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &pub_len) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), secret_key.data(), &priv_len) != 1 || pub_len != kRawKeySize ||
      priv_len != kRawKeySize) {
    throw OpenSslError(std::string(algorithm) + " raw key export failed");
  }
}

}  // namespace orvel::security::crypto::detail
