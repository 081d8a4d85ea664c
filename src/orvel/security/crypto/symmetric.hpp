#pragma once
// AES-256-GCM sealing: the one authenticated primitive every encrypting part
// of Orvel uses, and the sealed blob layout they all write and read:
//
//   nonce (12 bytes) || ciphertext (n bytes) || tag (16 bytes)
//
// No magic, version or length field; associated data is authenticated but not
// stored, so whoever opens a blob supplies the same associated data. Absent
// and empty associated data are the same to GCM.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>


#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"

namespace orvel::security::crypto {

inline constexpr std::size_t AES_KEY_SIZE = 32;    // 256-bit keys
inline constexpr std::size_t AES_NONCE_SIZE = 12;  // 96-bit nonces
inline constexpr std::size_t AES_TAG_SIZE = 16;    // full 128-bit tags

// Whether the AES-GCM and HKDF primitives can be used in this process.
// OpenSSL is linked in, so this is always true; the flag and the
// unavailability error stay for callers that report it.
inline constexpr bool CRYPTOGRAPHY_AVAILABLE = true;

// The primitive is unavailable; base of the three below.
class SymmetricCipherError : public base::Error {
 public:
  using base::Error::Error;
};
// A caller-given nonce of the wrong length, or any failure while sealing.
class EncryptionError : public SymmetricCipherError {
 public:
  using SymmetricCipherError::SymmetricCipherError;
};
// Input too short to be a blob, a tag that does not verify ("Decryption
// failed: authentication error"), or any other failure while opening.
class DecryptionError : public SymmetricCipherError {
 public:
  using SymmetricCipherError::SymmetricCipherError;
};
// The tag did not verify (wrong key, wrong associated data, altered bytes);
// always "Decryption failed: authentication error". Callers that must tell a
// tag failure from malformed input catch this kind, never the text.
class AuthenticationError : public DecryptionError {
 public:
  using DecryptionError::DecryptionError;
};
// A key that is not exactly 32 bytes long.
class InvalidKeyError : public SymmetricCipherError {
 public:
  using SymmetricCipherError::SymmetricCipherError;
};

// 32 bytes from the OS secure random source.
SecureBuffer generate_symmetric_key();

// Throws InvalidKeyError "Key must be 32 bytes (256 bits), got <n> bytes"
// unless `key` is exactly 32 bytes long. The content is not looked at.
void validate_key(ByteView key);

// Seals `plaintext` (may be empty) under `key` into a blob of
// plaintext.size() + 28 bytes. Without `nonce` a fresh random one is drawn;
// a given nonce must be 12 bytes and must never repeat under one key.
// Failures inside the primitive surface as EncryptionError "Encryption
// failed: <text>" with the underlying error nested as its cause.
Bytes encrypt_aes_gcm(ByteView plaintext, ByteView key, ByteView associated_data = {},
                      std::optional<ByteView> nonce = std::nullopt);

// Opens a whole blob (nonce included). No byte of plaintext leaves unless the
// tag verified; a tag failure is exactly "Decryption failed: authentication
// error". The plaintext comes back in a buffer that wipes itself.
SecureBuffer decrypt_aes_gcm(ByteView ciphertext, ByteView key, ByteView associated_data = {});

// A blob split into its nonce and the rest (ciphertext followed by the tag).
struct EncryptedData {
  Bytes nonce;
  Bytes ciphertext;

  Bytes to_bytes() const;
  // Throws DecryptionError "Encrypted data too short" below 28 bytes.
  static EncryptedData from_bytes(ByteView data);
  std::string repr() const;
  friend bool operator==(const EncryptedData&, const EncryptedData&) = default;
};

// The associated data that metadata-bound sealing makes from a metadata map:
// its JSON text with keys sorted at every level, ", " and ": " separators,
// non-ASCII escaped as \uXXXX, as ASCII bytes.
Bytes metadata_bytes(const base::Json& metadata);

// What encrypt_with_metadata returns: the blob, and the exact associated
// data bytes the caller keeps beside it to open it again.
struct MetadataSealed {
  Bytes ciphertext;
  Bytes metadata_bytes;
};

// A cipher bound to one 32-byte key: the key schedule is made once and used
// for every seal and open until secure_wipe(). Holds its own copy of the key.
// Safe to share between threads (calls are serialised inside).
class AESCipher {
 public:
  // Throws InvalidKeyError when `key` is not 32 bytes. With `lock_key` the
  // cipher's own copy of the key is page-locked where the system allows it
  // (key_locked() tells whether it was); a refused lock is not an error.
  explicit AESCipher(ByteView key, bool lock_key = false);
  ~AESCipher();  // clears the key schedule and the key copy
  AESCipher(const AESCipher&) = delete;
  AESCipher& operator=(const AESCipher&) = delete;
  // The moved-from cipher is wiped.
  AESCipher(AESCipher&&) noexcept;
  AESCipher& operator=(AESCipher&&) noexcept;

  Bytes encrypt(ByteView plaintext, ByteView associated_data = {},
                std::optional<ByteView> nonce = std::nullopt);
  SecureBuffer decrypt(ByteView ciphertext, ByteView associated_data = {});

  // Seals with metadata_bytes(metadata) as associated data. Metadata without
  // a JSON form fails with the JSON writer's error before anything is sealed.
  MetadataSealed encrypt_with_metadata(ByteView plaintext, const base::Json& metadata);
  // Opens with `metadata` used exactly as given (never parsed or rewritten).
  SecureBuffer decrypt_with_metadata(ByteView ciphertext, ByteView metadata);

  // Zeroes the key copy and destroys the key schedule; from then on every
  // seal and open fails ("... failed: cipher has been wiped"). Never throws;
  // a second call does nothing.
  void secure_wipe() noexcept;
  bool wiped() const noexcept;
  bool key_locked() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Two nested seals: the inner blob under `key1` without associated data, the
// outer seal of that blob under `key2` with `associated_data`. n + 56 bytes.
Bytes double_encrypt(ByteView plaintext, ByteView key1, ByteView key2,
                     ByteView associated_data = {});
// Keys in the same order as for double_encrypt (key1 inner, key2 outer).
SecureBuffer double_decrypt(ByteView ciphertext, ByteView key1, ByteView key2,
                            ByteView associated_data = {});

namespace detail {
// Throws SymmetricCipherError when CRYPTOGRAPHY_AVAILABLE is false.
void check_cryptography();
}  // namespace detail

}  // namespace orvel::security::crypto
