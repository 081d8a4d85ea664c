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
// SHA-256 of data that arrives in pieces (a download, a large file).
class Sha256Stream {
 public:
  Sha256Stream();  // throws Error when the digest cannot be set up
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  // 64 lower-case hex digits of everything given so far; ends the stream.
  std::string hex_digest();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
};
// Cryptographically strong random bytes. Throws Error when the generator fails.
std::vector<std::uint8_t> random_bytes(std::size_t n);
void random_fill(std::uint8_t* out, std::size_t n);
// Lower-case hex and back (hex_decode throws ValueError on odd length or a non-hex digit).
std::string hex_encode(const std::uint8_t* data, std::size_t n);
std::string hex_encode(std::string_view bytes);
std::vector<std::uint8_t> hex_decode(std::string_view hex);
// Standard base64 with padding, and back (throws ValueError on bad input).
std::string base64_encode(const std::uint8_t* data, std::size_t n);
// How base64_decode treats characters outside the alphabet.
enum class Base64Mode {
  // Blanks and line breaks are skipped (wrapped text); anything else outside
  // the alphabet is refused, and padding must be complete.
  strict,
  // Python's b64decode without validation: every character outside the
  // alphabet is skipped and decoding stops at the first complete padding.
  // Errors: "Incorrect padding", or "Invalid base64-encoded string: number of
  // data characters (<n>) cannot be 1 more than a multiple of 4".
  lenient,
};
std::vector<std::uint8_t> base64_decode(std::string_view text, Base64Mode mode = Base64Mode::strict);
// The same into `out` (replacing what it held), so a caller decoding many
// values reuses one buffer. On an error `out` holds no meaningful bytes.
void base64_decode_into(std::string_view text, Base64Mode mode, std::vector<std::uint8_t>& out);
// RFC 4648 base32, standard upper-case alphabet, "=" padded to a multiple of 8.
std::string base32_encode(const std::uint8_t* data, std::size_t n);
// Python's b32decode (no case folding, no 0/1 mapping): the length must be a
// multiple of 8 and the trailing padding 0, 1, 3, 4 or 6 characters (ValueError
// "Incorrect padding"); a character outside the alphabet is ValueError
// "Non-base32 digit found". Unused low-order bits are not checked.
std::vector<std::uint8_t> base32_decode(std::string_view text);

}  // namespace orvel::base
