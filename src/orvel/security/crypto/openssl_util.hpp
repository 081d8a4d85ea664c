#pragma once
// OpenSSL plumbing shared by the crypto sources (not part of the public API).
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"

namespace orvel::security::crypto::detail {

// A failure reported by OpenSSL; the message is the first error on the
// thread's error queue (or `what_failed` when the queue is empty). The queue
// is cleared so that stale errors never leak into a later call.
class OpenSslError : public std::runtime_error {
 public:
  explicit OpenSslError(const std::string& what_failed);
};

// Clears the thread's OpenSSL error queue.
void clear_openssl_errors() noexcept;

// Owners of OpenSSL key objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A fresh key pair of `algorithm` ("X25519", "ED25519") as raw 32-byte
// encodings. Throws OpenSslError.
void generate_raw_keypair(const char* algorithm, Bytes& public_key, SecureBuffer& secret_key);

}  // namespace orvel::security::crypto::detail
