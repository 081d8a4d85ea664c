/*
 * Pins content_fingerprint as the MD5 hex of the text after outer whitespace is stripped, with
 * case and inner spacing left significant and malformed UTF-8 refused by an exception.
 */
#include <string>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/node_metadata.hpp"

namespace orvel::core {
namespace {

TEST(NodeFingerprint, StripsPythonWhitespaceOnly) {
  const std::string base_fp = content_fingerprint("Paris is the capital");
  EXPECT_EQ(base_fp, base::md5_hex("Paris is the capital"));
  EXPECT_EQ(base_fp.size(), 32u);
  // The stripped set reaches beyond ASCII blanks: U+3000, U+0085 and the control character U+001F
  // all go.
  for (const char* same : {"  Paris is the capital", "Paris is the capital\n",
                           "\xE3\x80\x80Paris is the capital\xC2\x85",
                           "\x1FParis is the capital\t"})
    EXPECT_EQ(content_fingerprint(same), base_fp) << same;
  // U+200B and U+FEFF look blank but are not whitespace here, so they change the fingerprint.
  for (const char* differs : {"paris is the capital", "Paris  is the capital",
                              "P aris is the capital", "\xE2\x80\x8BParis is the capital",
                              "Paris is the capital\xEF\xBB\xBF"})
    EXPECT_NE(content_fingerprint(differs), base_fp) << differs;
  EXPECT_EQ(content_fingerprint(" \t\n\xE2\x80\xA8"), content_fingerprint(""));
  EXPECT_EQ(content_fingerprint(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(NodeFingerprint, InvalidUtf8IsRefused) {
  EXPECT_THROW(content_fingerprint("abc\xED\xA0\x80"), base::UnicodeError);  // a surrogate
  // The byte FF cannot occur anywhere in UTF-8.
  EXPECT_THROW(content_fingerprint("\xFF"), base::UnicodeError);
}

}  // namespace
}  // namespace orvel::core
