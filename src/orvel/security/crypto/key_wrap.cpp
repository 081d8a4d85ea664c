#include "orvel/security/crypto/key_wrap.hpp"

#include <openssl/evp.h>

#include <memory>

#include "orvel/security/crypto/openssl_util.hpp"

namespace orvel::security::crypto {

namespace {

constexpr std::size_t kWrapBlock = 8;

// Fetched once per key size: a fetch per call would cost a provider look-up.
const EVP_CIPHER* wrap_cipher(std::size_t key_size) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-WRAP", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-WRAP", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-WRAP", nullptr);
  switch (key_size) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: throw KeyWrapError("The wrapping key must be a valid AES key length");
  }
}

const EVP_CIPHER* require_cipher(std::size_t key_size) {
  const EVP_CIPHER* cipher = wrap_cipher(key_size);
  if (cipher == nullptr) throw KeyWrapError("AES key wrap is not available in the crypto library");
  return cipher;
}

struct WrapCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// One pass of the wrap cipher over `in` into `out` (sized by the caller).
// Returns the number of bytes written, or -1 when the library refused the
// input (for an unwrap: the integrity value did not match).
int run_wrap(const EVP_CIPHER* cipher, bool wrapping, ByteView key, ByteView in, std::uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, WrapCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw detail::OpenSslError("EVP_CIPHER_CTX_new failed");
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, wrapping ? 1 : 0, nullptr) != 1) {
    throw detail::OpenSslError("EVP_CipherInit_ex2 failed");
  }
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &written, in.data(), static_cast<int>(in.size())) != 1 || written <= 0) {
    detail::clear_openssl_errors();
    return -1;
  }
  return written;
}

}  // namespace

bool key_wrap_available() {
  static const bool available = wrap_cipher(16) && wrap_cipher(24) && wrap_cipher(32);
  return available;
}

Bytes aes_key_wrap(ByteView wrapping_key, ByteView key_to_wrap) {
  const EVP_CIPHER* cipher = require_cipher(wrapping_key.size());
  if (key_to_wrap.size() < 16) throw KeyWrapError("The key to wrap must be at least 16 bytes");
  if (key_to_wrap.size() % kWrapBlock != 0) throw KeyWrapError("The key to wrap must be a multiple of 8 bytes");
  Bytes out(key_to_wrap.size() + kWrapBlock);
  const int n = run_wrap(cipher, true, wrapping_key, key_to_wrap, out.data());
  if (n != static_cast<int>(out.size())) throw KeyWrapError("AES key wrap failed");
  return out;
}

SecureBuffer aes_key_unwrap(ByteView wrapping_key, ByteView wrapped_key) {
  const EVP_CIPHER* cipher = require_cipher(wrapping_key.size());
  if (wrapped_key.size() < 24) throw InvalidUnwrap("Must be at least 24 bytes");
  if (wrapped_key.size() % kWrapBlock != 0) throw InvalidUnwrap("The wrapped key must be a multiple of 8 bytes");
  SecureBuffer out(wrapped_key.size());  // the library writes whole blocks before it checks
  const int n = run_wrap(cipher, false, wrapping_key, wrapped_key, out.data());
  if (n != static_cast<int>(wrapped_key.size() - kWrapBlock)) {
    throw InvalidUnwrap("Key unwrap integrity check failed");
  }
  SecureBuffer key(out.view().first(static_cast<std::size_t>(n)));
  return key;  // `out` zeroes itself
}

}  // namespace orvel::security::crypto
