#pragma once
// What the storage encryption sources share (not part of the package surface).
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "orvel/base/log.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel::storage::encryption_detail {

const base::Logger& logger();

// Runs `fn`: a StorageEncryptionError and an interruption (Ctrl+C) pass
// unchanged; any other error becomes StorageEncryptionError "<prefix><its
// text>" with the error nested as its cause.
template <typename Fn>
decltype(auto) guard_key_work(std::string_view prefix, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const StorageEncryptionError&) {
    throw;
  } catch (const platform::Interrupted&) {
    throw;  // Ctrl+C is no key failure
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(std::string(prefix) + e.what()));
  }
}

// Wipes a text holding a secret when the scope ends.
class WipeTextOnExit {
 public:
  explicit WipeTextOnExit(std::string& text) noexcept : text_(text) {}
  ~WipeTextOnExit() { security::crypto::secure_wipe_bytes(text_); }
  WipeTextOnExit(const WipeTextOnExit&) = delete;
  WipeTextOnExit& operator=(const WipeTextOnExit&) = delete;

 private:
  std::string& text_;
};

// Standard base64 text of raw bytes.
std::string b64(ByteView bytes);
// Refuses a passphrase shorter than STORAGE_MIN_PASSWORD_LENGTH with
// "Password must be at least 8 characters".
void require_password_length(const Password& password);
// Refuses a pq_mode other than "auto", "require" and "off".
void require_pq_mode(std::string_view pq_mode);
// Hex of what the store records of `fingerprint`.
std::string fingerprint_hash_text(ByteView fingerprint);

}  // namespace orvel::storage::encryption_detail
