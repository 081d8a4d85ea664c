#pragma once
// Byte strings and read-only byte views used by every crypto operation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::security::crypto {

// An owned byte string (ciphertexts, salts, nonces: nothing secret).
using Bytes = std::vector<std::uint8_t>;

// A read-only view of contiguous bytes, borrowed from the caller for the
// duration of a call. Text views as its UTF-8 bytes.
class ByteView {
 public:
  constexpr ByteView() noexcept = default;
  constexpr ByteView(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
  constexpr ByteView(std::span<const std::uint8_t> s) noexcept : data_(s.data()), size_(s.size()) {}
  ByteView(const Bytes& b) noexcept : data_(b.data()), size_(b.size()) {}
  ByteView(std::string_view s) noexcept
      : data_(reinterpret_cast<const std::uint8_t*>(s.data())), size_(s.size()) {}
  ByteView(const std::string& s) noexcept : ByteView(std::string_view(s)) {}
  ByteView(const char* s) noexcept : ByteView(std::string_view(s)) {}
  template <std::size_t N>
  constexpr ByteView(const std::array<std::uint8_t, N>& a) noexcept : data_(a.data()), size_(N) {}

  constexpr const std::uint8_t* data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const std::uint8_t* begin() const noexcept { return data_; }
  constexpr const std::uint8_t* end() const noexcept { return data_ + size_; }
  constexpr std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  constexpr ByteView first(std::size_t n) const noexcept { return {data_, n}; }
  constexpr ByteView subview(std::size_t offset, std::size_t n) const noexcept {
    return {data_ + offset, n};
  }
  constexpr ByteView subview(std::size_t offset) const noexcept {
    return {data_ + offset, size_ - offset};
  }
  std::string_view str() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  Bytes to_bytes() const { return Bytes(begin(), end()); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Constant-time equality (CRYPTO_memcmp); lengths are compared openly.
bool constant_time_equal(ByteView a, ByteView b) noexcept;

}  // namespace orvel::security::crypto
