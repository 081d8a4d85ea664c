#pragma once
// SecureBuffer: a byte buffer for secrets (keys, passphrases, plaintext) that
// is wiped when asked and zeroed when destroyed, and never copied behind its
// holder's back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvel/security/crypto/bytes.hpp"

namespace orvel::security::crypto {

class SecureBuffer {
 public:
  SecureBuffer() noexcept = default;
  // `size` zero bytes.
  explicit SecureBuffer(std::size_t size);
  // A copy of `bytes`.
  explicit SecureBuffer(ByteView bytes);
  // Zeroes the bytes (OPENSSL_cleanse) before releasing them. The full wipe
  // rule (random, then zeros) is wipe(), which the key containers run.
  ~SecureBuffer();

  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  // Moving hands the storage over: the source is left empty and holds no
  // byte of the secret. Assigning zeroes what the target held before.
  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }

  // Views valid until the buffer is wiped, moved from, grown or destroyed.
  ByteView view() const noexcept { return {data_, size_}; }
  operator ByteView() const noexcept { return view(); }
  std::string_view str() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // Appends `more`; the old storage is zeroed before it is released.
  void append(ByteView more);

  // Overwrites every byte with fresh random bytes from the OS secure source
  // (one request for the whole length), then with zeros, then empties the
  // buffer. Never throws: if the random source fails the bytes are still
  // zeroed and released, and the failure is logged at debug level.
  void wipe() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Wipes `target` when the scope ends, normally or by an exception (which
// then goes on to the caller). `target` needs a noexcept `wipe()`.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& target) noexcept : target_(target) {}
  ~WipeOnExit() { target_.wipe(); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  T& get() noexcept { return target_; }

 private:
  T& target_;
};

namespace detail {
// The wipe rule on raw storage: random bytes from the OS (one request), then
// zeros. Throws base::Error when the random source fails (the bytes are
// zeroed before the error leaves).
void wipe_bytes(std::uint8_t* data, std::size_t size);

// Test seam: called with a buffer's storage after it has been wiped and just
// before it is released, so tests can see that no secret outlives its holder.
using WipeObserver = void (*)(const std::uint8_t* data, std::size_t size);
void set_wipe_observer(WipeObserver observer) noexcept;
}  // namespace detail

}  // namespace orvel::security::crypto
