#pragma once
// AES-256-GCM over data that arrives in pieces: the same blob layout as
// encrypt_aes_gcm (nonce, ciphertext, tag), produced or opened chunk by chunk
// so a large payload never has to sit in memory whole.
//
// Opening in pieces hands out plaintext before the tag is checked: a caller
// must treat everything it received as unauthenticated until finish()
// returned, and throw it away when finish() throws.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orvel/security/crypto/bytes.hpp"

namespace orvel::security::crypto {

class GcmStreamSealer {
 public:
  // Throws InvalidKeyError for a key that is not 32 bytes, EncryptionError
  // for a nonce that is not 12 bytes or a failure of the primitive. The
  // associated data is fed first, before any plaintext.
  GcmStreamSealer(ByteView key, ByteView nonce, ByteView associated_data = {});
  ~GcmStreamSealer();
  GcmStreamSealer(const GcmStreamSealer&) = delete;
  GcmStreamSealer& operator=(const GcmStreamSealer&) = delete;

  // Appends the ciphertext of `plaintext` (same length) to `out`.
  void update(std::string_view plaintext, std::string& out);
  // The 16-byte tag; the sealer is finished afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class GcmStreamOpener {
 public:
  GcmStreamOpener(ByteView key, ByteView nonce, ByteView associated_data = {});
  ~GcmStreamOpener();
  GcmStreamOpener(const GcmStreamOpener&) = delete;
  GcmStreamOpener& operator=(const GcmStreamOpener&) = delete;

  // Appends the (not yet authenticated) plaintext of `ciphertext` to `out`.
  void update(std::string_view ciphertext, std::string& out);
  // Checks the 16-byte tag: AuthenticationError "Decryption failed:
  // authentication error" when it does not verify.
  void finish(std::string_view tag);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvel::security::crypto
