/*
 * Checks AES key wrapping and unwrapping against fixed answers, then pins down which kind of error
 * each failure raises. A wrapped value that does not verify must raise InvalidUnwrap, while input
 * refused for its length must raise KeyWrapError with an exact message. The handlers for
 * InvalidUnwrap stand before those for KeyWrapError, so an error of the wrong kind is reported
 * even if one type derives from the other.
 */
#include <string>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/security/crypto/key_wrap.hpp"

namespace {

namespace crypto = orvel::security::crypto;
using orvel::base::hex_decode;
using orvel::base::hex_encode;

std::string hex(const crypto::Bytes& b) { return hex_encode(b.data(), b.size()); }

TEST(KeyWrap, Rfc3394KnownAnswers) {
  // RFC 3394 section 4.6 (256-bit key data under a 256-bit KEK) and 4.1.
  const auto kek256 = hex_decode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto data256 = hex_decode("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
  const auto wrapped = crypto::aes_key_wrap(kek256, data256);
  EXPECT_EQ(hex(wrapped), "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
  EXPECT_EQ(crypto::aes_key_unwrap(kek256, wrapped).view().to_bytes(), data256);

  const auto kek128 = hex_decode("000102030405060708090a0b0c0d0e0f");
  const auto data128 = hex_decode("00112233445566778899aabbccddeeff");
  EXPECT_EQ(hex(crypto::aes_key_wrap(kek128, data128)), "1f49430099d8e838b6cce62ddb0936cce24d29109ccd2773");
  EXPECT_TRUE(crypto::key_wrap_available());
}

TEST(KeyWrap, IntegrityFailuresAreTheirOwnKind) {
  const auto kek = hex_decode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto data = hex_decode("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
  const auto wrapped = crypto::aes_key_wrap(kek, data);
  auto other_kek = kek;
  other_kek[0] ^= 1;
  EXPECT_THROW(crypto::aes_key_unwrap(other_kek, wrapped), crypto::InvalidUnwrap);
  // The wrapped value has 40 bytes (32 of key data plus 8), so i takes 0, 7, 14, 21, 28 and 35,
  // which touches each of its five 8-byte blocks.
  for (std::size_t i = 0; i < wrapped.size(); i += 7) {
    auto altered = wrapped;
    altered[i] ^= 0x80;
    EXPECT_THROW(crypto::aes_key_unwrap(kek, altered), crypto::InvalidUnwrap) << i;
  }
  // Values that cannot be key-wrap output are integrity failures too.
  EXPECT_THROW(crypto::aes_key_unwrap(kek, crypto::Bytes(16)), crypto::InvalidUnwrap);
  // 41 is not a multiple of 8. The 16 above is, but it leaves room for just 8 bytes of key data,
  // less than the 16 that wrapping accepts.
  EXPECT_THROW(crypto::aes_key_unwrap(kek, crypto::Bytes(41)), crypto::InvalidUnwrap);
}

TEST(KeyWrap, RefusedInputIsNotAnIntegrityFailure) {
  const crypto::Bytes key32(32, 7);
  struct Case {
    crypto::Bytes kek, data;
    const char* message;
  };
  // Each row breaks one rule: 20 is no AES key length, 8 is a multiple of 8 but too short, and 20
  // is long enough but leaves a remainder of 4.
  const Case cases[] = {
      {crypto::Bytes(20, 1), key32, "The wrapping key must be a valid AES key length"},
      {crypto::Bytes(32, 1), crypto::Bytes(8, 1), "The key to wrap must be at least 16 bytes"},
      {crypto::Bytes(32, 1), crypto::Bytes(20, 1), "The key to wrap must be a multiple of 8 bytes"},
  };
  for (const auto& c : cases) {
    try {
      crypto::aes_key_wrap(c.kek, c.data);
      ADD_FAILURE() << c.message;
    } catch (const crypto::InvalidUnwrap&) {
      ADD_FAILURE() << "integrity kind for " << c.message;
    } catch (const crypto::KeyWrapError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    // 40 bytes is the right length for a wrapped 32-byte key, so the length of the wrapping key is
    // what must be reported.
    crypto::aes_key_unwrap(crypto::Bytes(20, 1), crypto::Bytes(40));
    ADD_FAILURE();
  } catch (const crypto::InvalidUnwrap&) {
    ADD_FAILURE() << "a wrapping key of a wrong length is no integrity failure";
  } catch (const crypto::KeyWrapError& e) {
    EXPECT_STREQ(e.what(), "The wrapping key must be a valid AES key length");
  }
}

}  // namespace
