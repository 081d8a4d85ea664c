#pragma once
// Page locking, secure wiping and the two wipeable containers: protected key
// material (page-locked where the system allows it) and secure content
// (decrypted plaintext). Messages of this module carry the tag "[F18]".
//
// Wiping means: overwrite with fresh bytes from the OS secure random source,
// then with zeros, then empty. Page locking never makes an operation fail: a
// key that cannot be locked is used unlocked.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "orvel/platform/memory_lock.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"

namespace orvel::security::crypto {

// True where the OS page lock can be called (Linux, macOS).
inline constexpr bool MEMORY_LOCK_AVAILABLE = platform::MEMORY_LOCK_SUPPORTED;

// Locks the pages holding `buf`. True when they are locked now, or when `buf`
// is empty and locking is available; false when locking is unavailable,
// refused or failed (logged at debug level). Never throws. Locks are counted
// per page, so buffers sharing a page never unlock each other.
bool lock_memory(ByteView buf) noexcept;
// Releases the lock taken by lock_memory on the same bytes.
bool unlock_memory(ByteView buf) noexcept;

// Wipes a buffer in place by the wipe rule and leaves it empty.
void secure_wipe_bytes(SecureBuffer& buf) noexcept;
void secure_wipe_bytes(Bytes& buf) noexcept;
void secure_wipe_bytes(std::string& buf) noexcept;

// A passphrase (text as its UTF-8 bytes, or raw bytes) copied into a new
// buffer that belongs to the caller. Throws base::ValueError "Password cannot
// be empty" for an empty passphrase.
SecureBuffer password_to_bytearray(ByteView password);

namespace detail {

// The storage under the two wipeable containers: secret bytes, page-locked on
// request. Moves take the bytes and the lock and leave the source wiped;
// assignment wipes the target's old bytes first. Wiping unlocks, wipes and
// empties; a second wipe does nothing.
class WipeableSecret {
 public:
  WipeableSecret() noexcept = default;
  // With `lock_pages`, non-empty bytes are page-locked where the system allows
  // it (locked() tells).
  WipeableSecret(SecureBuffer&& data, bool lock_pages) noexcept;
  ~WipeableSecret() { wipe(); }
  WipeableSecret(const WipeableSecret&) = delete;
  WipeableSecret& operator=(const WipeableSecret&) = delete;
  WipeableSecret(WipeableSecret&& other) noexcept;
  WipeableSecret& operator=(WipeableSecret&& other) noexcept;

  bool locked() const noexcept { return locked_; }
  bool wiped() const noexcept { return wiped_; }
  std::size_t size() const noexcept { return wiped_ ? 0 : data_.size(); }
  // The bytes; empty once wiped.
  ByteView view() const noexcept { return data_.view(); }

  void wipe() noexcept;

 private:
  SecureBuffer data_;
  bool locked_ = false;
  bool wiped_ = true;
};

}  // namespace detail

// A copy of secret key bytes in a buffer of its own, page-locked where the OS
// allows it, wiped on wipe(), at the end of a WipeOnExit scope and on
// destruction. Reads lend the key for the duration of a call; they never
// hand out an unwiped copy.
class ProtectedKeyMaterial {
 public:
  // Throws base::ValueError "Key material cannot be empty". A refused lock is
  // logged once for this container and the key is used unlocked.
  explicit ProtectedKeyMaterial(ByteView key_bytes);
  ~ProtectedKeyMaterial() = default;
  ProtectedKeyMaterial(const ProtectedKeyMaterial&) = delete;
  ProtectedKeyMaterial& operator=(const ProtectedKeyMaterial&) = delete;
  // The source is left wiped (it holds nothing); assignment wipes the target's
  // old key first. The page lock travels with the storage.
  ProtectedKeyMaterial(ProtectedKeyMaterial&& other) noexcept = default;
  ProtectedKeyMaterial& operator=(ProtectedKeyMaterial&& other) noexcept = default;

  bool locked() const noexcept { return secret_.locked(); }
  bool wiped() const noexcept { return secret_.wiped(); }
  std::size_t size() const noexcept { return secret_.size(); }
  explicit operator bool() const noexcept { return secret_.size() > 0; }

  // Lends the key: the view stays valid until this container is wiped, moved
  // from or destroyed. Throws base::ValueError "Key material has been wiped".
  ByteView as_bytes() const;
  // Calls `fn(ByteView key)` with the key and returns its result.
  template <typename Fn>
  decltype(auto) use(Fn&& fn) const {
    return std::forward<Fn>(fn)(as_bytes());
  }
  // A copy in a buffer the caller owns (and that wipes itself).
  SecureBuffer as_bytearray() const;

  // Unlocks, wipes and empties the key; a second call does nothing.
  void wipe() noexcept { secret_.wipe(); }

  // "ProtectedKeyMaterial(32 bytes, locked)" / "... unlocked)" /
  // "ProtectedKeyMaterial(wiped)". Never shows a byte of the key.
  std::string repr() const;

 private:
  detail::WipeableSecret secret_;
};

// Decrypted plaintext (UTF-8 text or raw bytes), wiped on wipe(), at the end
// of a WipeOnExit scope and on destruction. Never page-locked.
class SecureContent {
 public:
  // A copy of `data`; may be empty.
  explicit SecureContent(ByteView data);
  // Takes the buffer over without a copy. With `lock_pages` its pages are
  // page-locked where the system allows it (locked() tells), until the wipe.
  explicit SecureContent(SecureBuffer&& data, bool lock_pages = false) noexcept;
  ~SecureContent() = default;
  SecureContent(const SecureContent&) = delete;
  SecureContent& operator=(const SecureContent&) = delete;
  // The source is left wiped.
  SecureContent(SecureContent&& other) noexcept = default;
  SecureContent& operator=(SecureContent&& other) noexcept = default;

  // The plaintext decoded as strict UTF-8 (base::UnicodeError otherwise).
  // Throws base::ValueError "SecureContent has been wiped".
  std::string get_str() const;
  Bytes get_bytes() const;
  SecureBuffer get_bytearray() const;
  // Lends the plaintext without a copy; valid until wiped, moved or destroyed.
  // Throws base::ValueError "SecureContent has been wiped".
  ByteView view() const;
  // Lends the text, checked as strict UTF-8.
  std::string_view view_str() const;

  bool wiped() const noexcept { return secret_.wiped(); }
  bool locked() const noexcept { return secret_.locked(); }
  // In bytes, not characters.
  std::size_t size() const noexcept { return secret_.size(); }
  explicit operator bool() const noexcept { return secret_.size() > 0; }

  void wipe() noexcept { secret_.wipe(); }
  // "SecureContent(5 bytes)" / "SecureContent(wiped)".
  std::string repr() const;

 private:
  detail::WipeableSecret secret_;
};

// The in-memory encryption's session key: HKDF-SHA256 of `master_key` with
// the in-memory session label followed by `session_id` as context, no salt,
// in protected key material. Throws KeyDerivationError.
ProtectedKeyMaterial derive_f18_session_key(ByteView master_key, std::string_view session_id,
                                            std::size_t key_size = 32);

}  // namespace orvel::security::crypto
