#include "orvel/base/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "orvel/base/errors.hpp"

namespace orvel::base {

namespace {

// OpenSSL's state is the process's, and stays until the process ends: no
// handler frees it at exit. OpenSSL registers one with std::atexit at its
// first use, which runs before the destructors of objects made earlier (an
// engine a host keeps in a static object, whose threads may still be hashing
// or drawing random bytes); asked for here, before main and ahead of every
// other use, it registers none.
[[gnu::constructor(101)]] void keep_openssl_until_the_end() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

void digest(const EVP_MD* md, std::string_view data, unsigned char* out, unsigned int* len) {
  if (EVP_Digest(data.data(), data.size(), out, len, md, nullptr) != 1)
    throw Error("message digest failed");
}

// SHA-256 as the default provider gives it, fetched once: EVP_sha256() is
// fetched again at every digest, which takes longer than hashing a short text.
const EVP_MD* sha256_md() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

std::string uuid4() {
  std::uint8_t b[16];
  random_fill(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[b[i] >> 4]);
    out.push_back(kHexDigits[b[i] & 0xF]);
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  digest(EVP_md5(), data, out, &len);
  return hex_encode(out, len);
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  digest(sha256_md(), data, out.data(), &len);
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw Error("SHA-256 unavailable");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw Error("message digest failed");
  }
}

std::string Sha256Stream::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1) throw Error("message digest failed");
  return hex_encode(md, len);
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return hex_encode(d.data(), d.size());
}

void random_fill(std::uint8_t* out, std::size_t n) {
  // RAND_bytes takes an int length: feed large requests in pieces.
  while (n > 0) {
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) throw Error("random number generator failed");
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  random_fill(out.data(), n);
  return out;
}

std::string hex_encode(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.resize(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xF];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<std::uint8_t> hex_decode(std::string_view hex) {
  if (hex.size() % 2) throw ValueError("odd-length hex string");
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      throw ValueError("non-hexadecimal number found in fromhex() arg at position " +
                       std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the base64 alphabet; -1 outside it.
constexpr std::array<std::int8_t, 256> kB64Values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}();

inline int b64_value(char c) { return kB64Values[static_cast<unsigned char>(c)]; }

// The value of each byte at position Shift / 6 of a quad, already shifted
// into place, so a quad of four alphabet characters decodes with four
// look-ups and three ORs; kB64QuadBad outside the alphabet.
constexpr std::uint32_t kB64QuadBad = 0x80000000u;
template <int Shift>
constexpr std::array<std::uint32_t, 256> b64_quad_table() {
  std::array<std::uint32_t, 256> t{};
  t.fill(kB64QuadBad);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::uint32_t>(i) << Shift;
  return t;
}
constexpr auto kB64Quad0 = b64_quad_table<18>();
constexpr auto kB64Quad1 = b64_quad_table<12>();
constexpr auto kB64Quad2 = b64_quad_table<6>();
constexpr auto kB64Quad3 = b64_quad_table<0>();
}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

namespace {

void base64_decode_strict(std::string_view text, std::vector<std::uint8_t>& out) {
  out.resize(text.size() / 4 * 3 + 3);
  std::uint8_t* const dst = out.data();
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0, quad = 0, pad = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      if (quad < 2) throw ValueError("Incorrect padding");
      ++pad;
      ++quad;
      if (quad == 4) quad = 0;
      continue;
    }
    int v = b64_value(c);
    if (v < 0) throw ValueError("Invalid base64-encoded string");
    if (pad) throw ValueError("Invalid base64-encoded string: data after padding");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    quad = (quad + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      dst[n++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  if (quad != 0) throw ValueError("Incorrect padding");
  if (pad > 2) throw ValueError("Incorrect padding");
  out.resize(n);
}

// binascii.a2b_base64 without strict mode.
void base64_decode_lenient(std::string_view text, std::vector<std::uint8_t>& out) {
  out.resize(text.size() / 4 * 3 + 3);
  // Written through a plain pointer: a store through the vector could alias
  // its own bookkeeping and reload it for every byte.
  std::uint8_t* const dst = out.data();
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0, quad = 0, pads = 0;
  std::size_t data_chars = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // Whole quads of alphabet characters, the common case, four at a time.
    if (quad == 0) {
      while (end - p >= 4) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        const std::uint32_t v = kB64Quad0[u[0]] | kB64Quad1[u[1]] | kB64Quad2[u[2]] | kB64Quad3[u[3]];
        if ((v & kB64QuadBad) != 0) break;
        dst[n] = static_cast<std::uint8_t>(v >> 16);
        dst[n + 1] = static_cast<std::uint8_t>(v >> 8);
        dst[n + 2] = static_cast<std::uint8_t>(v);
        n += 3;
        data_chars += 4;
        pads = 0;
        p += 4;
      }
      if (p == end) break;
    }
    const char ch = *p++;
    if (ch == '=') {
      // A pad that completes a quad of at least two data characters ends the input.
      if (quad >= 2 && quad + ++pads >= 4) {
        out.resize(n);
        return;
      }
      continue;
    }
    const int v = b64_value(ch);
    if (v < 0) continue;
    pads = 0;
    ++data_chars;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    quad = (quad + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      dst[n++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  out.resize(n);
  if (quad == 1) {
    throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                     ") cannot be 1 more than a multiple of 4");
  }
  if (quad != 0) throw ValueError("Incorrect padding");
}

constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int b32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

void base64_decode_into(std::string_view text, Base64Mode mode, std::vector<std::uint8_t>& out) {
  if (mode == Base64Mode::lenient) {
    base64_decode_lenient(text, out);
  } else {
    base64_decode_strict(text, out);
  }
}

std::vector<std::uint8_t> base64_decode(std::string_view text, Base64Mode mode) {
  std::vector<std::uint8_t> out;
  base64_decode_into(text, mode, out);
  return out;
}

std::string base32_encode(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.reserve((n + 4) / 5 * 8);
  for (std::size_t i = 0; i < n; i += 5) {
    const std::size_t take = std::min<std::size_t>(5, n - i);
    std::uint64_t acc = 0;
    for (std::size_t k = 0; k < 5; ++k) acc = (acc << 8) | (k < take ? data[i + k] : 0u);
    // Characters that carry data: ceil(8 * take / 5).
    const std::size_t chars = (take * 8 + 4) / 5;
    for (std::size_t k = 0; k < 8; ++k) {
      out.push_back(k < chars ? kB32[(acc >> (35 - 5 * k)) & 31] : '=');
    }
  }
  return out;
}

std::vector<std::uint8_t> base32_decode(std::string_view text) {
  if (text.size() % 8 != 0) throw ValueError("Incorrect padding");
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  const std::size_t padchars = text.size() - body;
  std::vector<std::uint8_t> out;
  out.reserve(body / 8 * 5 + 5);
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < body; i += 8) {
    acc = 0;
    const std::size_t end = std::min(body, i + 8);
    for (std::size_t k = i; k < end; ++k) {
      const int v = b32_value(text[k]);
      if (v < 0) throw ValueError("Non-base32 digit found");
      acc = (acc << 5) | static_cast<std::uint64_t>(v);
    }
    // A short last quantum is shifted as if its missing digits were zero.
    acc <<= 5 * (i + 8 - end);
    for (int k = 4; k >= 0; --k) out.push_back(static_cast<std::uint8_t>((acc >> (8 * k)) & 0xFF));
  }
  if (padchars != 0 && padchars != 1 && padchars != 3 && padchars != 4 && padchars != 6) {
    throw ValueError("Incorrect padding");
  }
  if (padchars != 0 && !out.empty()) {
    const std::size_t leftover = (43 - 5 * padchars) / 8;  // 1: 4, 3: 3, 4: 2, 6: 1
    out.resize(out.size() - 5 + leftover);
  }
  return out;
}

}  // namespace orvel::base
