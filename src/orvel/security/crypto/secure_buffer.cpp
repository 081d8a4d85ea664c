/*
 * Holds bytes in one heap array that is zeroed before it is freed. The destructor, move
 * assignment, append and wipe all give up storage through release, which clears it, calls the
 * observer and then deletes. Only wipe asks for the random pass first. An empty buffer is a null
 * pointer with size 0, which release skips.
 */
#include "orvel/security/crypto/secure_buffer.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"

namespace orvel::security::crypto {

namespace {

const base::Logger& secure_buffer_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.crypto.memory_protection");
  return log;
}

std::atomic<detail::WipeObserver> wipe_observer{nullptr};

// Zeroes and frees storage; with `full_rule` the zeros are preceded by random
// bytes (the explicit wipe). Never throws.
void release(std::uint8_t* data, std::size_t size, bool full_rule) noexcept {
  if (data == nullptr) return;
  if (full_rule) {
    try {
      detail::wipe_bytes(data, size);
    } catch (const std::exception& e) {
      // wipe_bytes has zeroed the bytes before its error left it.
      try {
        secure_buffer_logger()->debug("[F18] Secure wipe used zeros only: {}", e.what());
      } catch (...) {
      }
    }
  } else {
    // A plain memset just before delete[] could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(data, size);
  }
  // Runs between clearing and delete[], so the observer can still read the storage and finds
  // zeros.
  if (auto observer = wipe_observer.load(std::memory_order_acquire)) observer(data, size);
  delete[] data;
}

}  // namespace

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  // Timing may reveal a length mismatch, but not where equal-length contents differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace detail {

void wipe_bytes(std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  try {
    base::random_fill(data, size);
  } catch (...) {
    OPENSSL_cleanse(data, size);
    throw;
  }
  OPENSSL_cleanse(data, size);
}

void set_wipe_observer(WipeObserver observer) noexcept {
  wipe_observer.store(observer, std::memory_order_release);
}

}  // namespace detail

SecureBuffer::SecureBuffer(std::size_t size) {
  if (size > 0) {
    data_ = new std::uint8_t[size]();
    size_ = size;
  }
}

SecureBuffer::SecureBuffer(ByteView bytes) {
  if (!bytes.empty()) {
    data_ = new std::uint8_t[bytes.size()];
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
}

SecureBuffer::~SecureBuffer() { release(data_, size_, false); }

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  // Without this check a self-move would free the array and then keep the dangling pointer.
  if (this != &other) {
    release(data_, size_, false);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecureBuffer::append(ByteView more) {
  if (more.empty()) return;
  auto* grown = new std::uint8_t[size_ + more.size()];
  if (size_ > 0) std::memcpy(grown, data_, size_);
  std::memcpy(grown + size_, more.data(), more.size());
  // Released only after both copies, so `more` may view this buffer's own bytes, and a throwing
  // new leaves the buffer unchanged.
  release(data_, size_, false);
  data_ = grown;
  size_ += more.size();
}

void SecureBuffer::wipe() noexcept {
  release(data_, size_, true);
  // Keeps the destructor from freeing the array again and lets append start afresh.
  data_ = nullptr;
  size_ = 0;
}

}  // namespace orvel::security::crypto
