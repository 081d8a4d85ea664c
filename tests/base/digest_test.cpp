/*
 * Checks the digest, random-id and hex, base64 and base32 functions against fixed expected texts
 * and by decoding what was encoded. Refusals are part of the contract: malformed text must raise
 * ValueError, and in the lenient base64 and the base32 tests with an exact message. The tests
 * share no state, so they can run in any order; as_text turns decoded bytes into a string for
 * comparison.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/regex.hpp"

namespace {

using namespace orvel::base;

TEST(Digest, KnownHashes) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The hash is taken over the six UTF-8 bytes, not over five characters.
  EXPECT_EQ(md5_hex("h\xC3\xA9llo"), "be50e8478cf24ff3595bc7307fb91b50");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto raw = sha256("abc");
  // The raw digest and the hex digest must be the same bytes in two forms.
  EXPECT_EQ(hex_encode(raw.data(), raw.size()), sha256_hex("abc"));
  // Pieces give the digest of the whole.
  Sha256Stream stream;
  stream.update("a");
  // An empty piece must leave the running state as it was.
  stream.update("");
  stream.update("bc");
  EXPECT_EQ(stream.hex_digest(), sha256_hex("abc"));
}

TEST(Digest, Sha256InPiecesEqualsOneShot) {
  const std::string text(100'000, 'q');
  Sha256Stream pieces;
  // 7777 is 121 blocks of 64 bytes plus 33, so pieces end inside a SHA-256 block and the stream
  // has to carry the rest over. The thirteenth piece is cut by substr to the last 6676 bytes.
  for (std::size_t i = 0; i < text.size(); i += 7777) pieces.update(std::string_view(text).substr(i, 7777));
  EXPECT_EQ(pieces.hex_digest(), sha256_hex(text));
  // A stream that was never updated must still finish as the digest of the empty text.
  Sha256Stream empty;
  EXPECT_EQ(empty.hex_digest(), sha256_hex(""));
}

TEST(Digest, Uuid4FormAndVersionBits) {
  // The fixed 4 is the version digit; [89ab] is the digit whose top two bits are the variant,
  // binary 10.
  Regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = uuid4();
    EXPECT_TRUE(form.fullmatch(id)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 200 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(Digest, HexRoundTripAndRefusals) {
  // The zero byte shows that leading zeros are kept, and 0xff that bytes are treated as unsigned.
  std::vector<std::uint8_t> bytes{0x00, 0x7f, 0xff, 0x10};
  EXPECT_EQ(hex_encode(bytes.data(), bytes.size()), "007fff10");
  EXPECT_EQ(hex_decode("007FfF10"), bytes);
  EXPECT_EQ(hex_encode(std::string_view("AB")), "4142");
  // Odd length is refused here, and characters that are no hex digits in the next line.
  EXPECT_THROW(hex_decode("abc"), ValueError);
  EXPECT_THROW(hex_decode("zz"), ValueError);
}

TEST(Digest, Base64RoundTripAndRefusals) {
  struct Case {
    std::string raw, text;
  };
  // Lengths 1, 2 and 3 give two, one and no pad characters. The bytes fb ff split into the values
  // 62, 63 and 60, which reaches both + and / of the alphabet.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    auto* p = reinterpret_cast<const std::uint8_t*>(c.raw.data());
    EXPECT_EQ(base64_encode(p, c.raw.size()), c.text);
    auto back = base64_decode(c.text);
    EXPECT_EQ(std::string(back.begin(), back.end()), c.raw);
  }
  // Line breaks, CR LF included, are skipped even when no mode is given.
  auto wrapped = base64_decode("Zm9v\nYmFy\r\n");
  EXPECT_EQ(std::string(wrapped.begin(), wrapped.end()), "foobar");
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!", "Zg==Zg=="}) EXPECT_THROW(base64_decode(bad), ValueError) << bad;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Digest, Base64LenientSkipsForeignCharactersAndStopsAtPadding) {
  struct Case {
    const char* text;
    const char* raw;
  };
  // "Z\tm-9v" loses the tab and the dash and reads as Zm9v; "Zg==Zm9v" ends at its padding, so the
  // second group is not read.
  const Case ok[] = {{"Zm9v!YmFy", "foobar"}, {"Z\tm-9v", "foo"}, {"Zg==Zm9v", "f"}, {"Zm8=junk", "fo"}, {"", ""}};
  for (const auto& c : ok) EXPECT_EQ(as_text(base64_decode(c.text, Base64Mode::lenient)), c.raw) << c.text;
  struct Bad {
    const char* text;
    const char* message;
  };
  const Bad bad[] = {
      {"Zm9vY", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
      {"Zg=", "Incorrect padding"},
      {"Zg", "Incorrect padding"},
      {"=Zg=", "Incorrect padding"},
  };
  for (const auto& c : bad) {
    try {
      base64_decode(c.text, Base64Mode::lenient);
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(Digest, Base64DecodeIntoReusesOneBuffer) {
  // Long, short, failing and noisy values in turn through one buffer: each
  // result is what base64_decode gives alone.
  const std::string long_raw(1000, '\x5a');
  const std::string long_text = base64_encode(reinterpret_cast<const std::uint8_t*>(long_raw.data()), long_raw.size());
  std::vector<std::uint8_t> out;
  // The order matters: short, refused and empty texts follow longer ones, so bytes left in the
  // buffer would show up in the next result.
  for (const char* text : {long_text.c_str(), "Zm8=", "Zg", "Zm9v!YmFy", "", long_text.c_str(), "Zg==Zm9v"}) {
    for (const Base64Mode mode : {Base64Mode::strict, Base64Mode::lenient}) {
      std::string expected;
      try {
        expected = as_text(base64_decode(text, mode));
      } catch (const ValueError&) {
        // The buffer's content after a refusal is not checked, only that the next call can use it.
        EXPECT_THROW(base64_decode_into(text, mode, out), ValueError) << text;
        continue;
      }
      base64_decode_into(text, mode, out);
      EXPECT_EQ(as_text(out), expected) << text;
    }
  }
}

TEST(Digest, Base32RoundTripAndPythonRefusals) {
  // RFC 4648 test vectors.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "MY======"},         {"fo", "MZXQ===="},        {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [raw, text] : vectors) {
    const std::string r(raw);
    EXPECT_EQ(base32_encode(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()), text);
    EXPECT_EQ(as_text(base32_decode(text)), r) << text;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"MZXW6", "Incorrect padding"},          // not a multiple of 8
      {"MZXW6Y==", "Incorrect padding"},       // two pad characters
      {"MZXWY=====", "Incorrect padding"},     // length 10
      {"MZXW=Y==", "Non-base32 digit found"},  // a pad inside the text
      {"mzxw6ytb", "Non-base32 digit found"},  // no case folding
      {"MZXW6YT1", "Non-base32 digit found"},  // no 0/1 mapping
  };
  for (const auto& [text, message] : bad) {
    try {
      base32_decode(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), message) << text;
    }
  }
}

}  // namespace
