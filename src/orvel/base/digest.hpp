#pragma once
// Ids, digests and random bytes (OpenSSL EVP and RAND_bytes).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// A random UUID version 4 in the canonical 36-character lower-case form.
std::string uuid4();
// 32 lower-case hex digits.
std::string md5_hex(std::string_view data);
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
std::array<std::uint8_t, 32> sha256(std::string_view data);
// Cryptographically strong random bytes. Throws Error when the generator fails.
std::vector<std::uint8_t> random_bytes(std::size_t n);
void random_fill(std::uint8_t* out, std::size_t n);
// Lower-case hex and back (hex_decode throws ValueError on odd length or a non-hex digit).
std::string hex_encode(const std::uint8_t* data, std::size_t n);
std::string hex_encode(std::string_view bytes);
std::vector<std::uint8_t> hex_decode(std::string_view hex);
// Standard base64 with padding, and back (throws ValueError on bad input).
std::string base64_encode(const std::uint8_t* data, std::size_t n);
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace orvel::base
