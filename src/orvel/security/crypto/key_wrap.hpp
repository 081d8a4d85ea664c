#pragma once
// AES key wrap (RFC 3394, with the standard's default initial value): a key
// of n * 8 bytes (n >= 2) under a 16-, 24- or 32-byte AES key gives n * 8 + 8
// bytes. Unwrapping checks the integrity value, and that check alone tells a
// wrong wrapping key or altered bytes apart from every other failure.
#include "orvel/base/errors.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"

namespace orvel::security::crypto {

// Input the key-wrap primitive refuses ("The wrapping key must be a valid AES
// key length", "The key to wrap must be at least 16 bytes", "The key to wrap
// must be a multiple of 8 bytes"), or a failure inside the library.
class KeyWrapError : public base::Error {
 public:
  using base::Error::Error;
};

// An unwrap that did not verify: the integrity value did not match ("Key
// unwrap integrity check failed"), or the input cannot be key-wrap output
// ("Must be at least 24 bytes", "The wrapped key must be a multiple of 8
// bytes").
class InvalidUnwrap : public KeyWrapError {
 public:
  using KeyWrapError::KeyWrapError;
};

// Whether the library offers AES key wrap (probed once).
bool key_wrap_available();

Bytes aes_key_wrap(ByteView wrapping_key, ByteView key_to_wrap);
// The unwrapped key in a buffer that wipes itself. Throws InvalidUnwrap or
// KeyWrapError (wrapping key of a wrong length, library failure).
SecureBuffer aes_key_unwrap(ByteView wrapping_key, ByteView wrapped_key);

}  // namespace orvel::security::crypto
