/*
 * Holds the text helpers to Python's results for stripping, splitting, case mapping, repr,
 * rounding and number parsing, plus UTF-8 checks and code point arithmetic. Most tests walk a
 * table of inputs and expected outputs, and many print the failing input through py_repr so that
 * invisible characters show up. Non-ASCII text is spelled as byte escapes. Literals are broken
 * after an escape where the next character is a hex digit, since the escape would otherwise absorb
 * it.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/text.hpp"

namespace {

using namespace orvel::base;

TEST(TextWhitespace, StripUsesPythonsSet) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" \t\n\v\f\rabc\r\n", "abc"},
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},             // U+3000 ideographic space
      {"\xC2\x85x\xC2\x85", "x"},                     // U+0085 next line
      {"\x1Cx\x1F", "x"},                             // U+001C..U+001F separators
      {"\xC2\xA0\xE1\x9A\x80x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "x"},  // NBSP, U+1680, U+200A, U+202F, U+205F
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},             // line / paragraph separators
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B zero-width space kept
      {"\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},  // U+FEFF kept
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_strip(c.in), c.out) << py_repr(c.in);
  EXPECT_EQ(py_lstrip("\xE3\x80\x80 a "), "a ");
  EXPECT_EQ(py_rstrip(" a \xE3\x80\x80"), " a");
  EXPECT_TRUE(is_blank("\xE3\x80\x80\xC2\x85 "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
  // Only the ends are stripped; the dash between a and b stays.
  EXPECT_EQ(py_strip_chars("--a-b--", "-"), "a-b");
  EXPECT_EQ(py_strip_chars("---", "-"), "");
}

TEST(TextWhitespace, SplitWithAndWithoutSeparator) {
  // Without a separator, a run of whitespace counts as one break and the ends yield no empty
  // items. The zero-width space is not whitespace, so c and d stay together.
  EXPECT_EQ(py_split("  a\xE3\x80\x80" "b\n\nc\xE2\x80\x8B" "d  "),
            (std::vector<std::string>{"a", "b", "c\xE2\x80\x8B" "d"}));
  EXPECT_TRUE(py_split(" \t ").empty());
  // An explicit separator keeps empty fields, including the one after the last comma.
  EXPECT_EQ(py_split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
  // The third argument caps the number of splits, not of pieces: one split leaves "b::c" whole.
  EXPECT_EQ(py_split("a::b::c", "::", 1), (std::vector<std::string>{"a", "b::c"}));
  // Empty input with a separator gives one empty field, whereas blank input without one gives no
  // fields at all.
  EXPECT_EQ(py_split("", ","), (std::vector<std::string>{""}));
  EXPECT_THROW(py_split("a", ""), ValueError);
}

TEST(TextWhitespace, SplitLineEndsOnCrLfAndCrOnly) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_line_ends(""), V{});
  EXPECT_EQ(split_line_ends("a\nb\r\nc\rd"), (V{"a", "b", "c", "d"}));
  // A line end closes a line and does not open another, so the last \n adds no empty item while
  // the doubled one does.
  EXPECT_EQ(split_line_ends("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(split_line_ends("\r\n"), V{""});
  // Only CR and LF end a line; other separators and odd bytes stay in it.
  EXPECT_EQ(split_line_ends("a\fb\x1c\xff\r\r\n"), (V{"a\fb\x1c\xff", ""}));
}

TEST(TextCase, LowerAndUpperFollowPython) {
  struct Case {
    std::string in, lower, upper;
  };
  // Case mapping may change the length, so results cannot be written over the input: İ grows from
  // two bytes to three in lower case. Σ becomes the final form ς only when a letter comes before
  // it and none follows in the word. An apostrophe is skipped in that look-ahead, so in ΑΣ'Α the
  // later Α keeps the ordinary σ.
  const Case cases[] = {
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},              // İ -> i + U+0307
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},  // ΟΔΟΣ -> οδος
      {"\xCE\xA3", "\xCF\x83", "\xCE\xA3"},                                    // lone Σ is not final
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1", "\xCE\x91\xCE\xA3'\xCE\x91"},  // ΑΣ'Α: mid-word
      {"\xCE\x91\xCE\xA3'", "\xCE\xB1\xCF\x82'", "\xCE\x91\xCE\xA3'"},          // ΑΣ': final
      {"\xCE\x91\xCE\xA3" "1", "\xCE\xB1\xCF\x82" "1", "\xCE\x91\xCE\xA3" "1"},   // a digit ends the word
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},                     // ß -> SS
      {"\xEF\xAC\x81x", "\xEF\xAC\x81x", "FIX"},                               // ﬁ ligature
      {"\xC7\x85", "\xC7\x86", "\xC7\x84"},                                    // titlecase ǅ
      {"ABC def", "abc def", "ABC DEF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_lower(c.in), c.lower) << py_repr(c.in);
    EXPECT_EQ(py_upper(c.in), c.upper) << py_repr(c.in);
  }
  EXPECT_EQ(ascii_lower("\xC3\x84" "Bc"), "\xC3\x84" "bc");  // only ASCII touched
  EXPECT_EQ(ascii_upper("a\xC3\xA4"), "A\xC3\xA4");
}

TEST(TextCodePoints, LengthCutAndOffsets) {
  // The characters take 1, 2, 3, 4 and 1 bytes, so they start at bytes 0, 1, 3, 6 and 10. That is
  // why code point 4 maps to byte 10 and back.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(cp_len(s), 5u);
  EXPECT_EQ(cp_cut(s, 3), "a\xC3\xA9\xE2\x82\xAC");
  // Limits and starts beyond the end are clamped, giving the whole text here and an empty string
  // for the substring from 9.
  EXPECT_EQ(cp_cut(s, 99), s);
  EXPECT_EQ(cp_substr(s, 3), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(cp_substr(s, 1, 2), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(cp_substr(s, 9), "");
  EXPECT_EQ(cp_to_byte(s, 4), 10u);
  EXPECT_EQ(byte_to_cp(s, 10), 4u);
  EXPECT_EQ(cp_len("a\xFF" "b"), 3u);  // a stray byte counts one
  EXPECT_EQ(short_id("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_id("abc"), "abc");
}

TEST(TextCodePoints, PreviewAndShortenNeverSplitACharacter) {
  const std::string e3 = "\xC3\xA9\xC3\xA9\xC3\xA9";  // ééé
  EXPECT_EQ(cp_preview(e3, 3), e3);
  // In cp_preview the limit counts only the text kept, and the dots come on top: limit 2 yields
  // five characters.
  EXPECT_EQ(cp_preview(e3, 2), "\xC3\xA9\xC3\xA9...");
  EXPECT_EQ(cp_preview("", 0), "");
  EXPECT_EQ(cp_preview("ab", 0), "...");
  EXPECT_EQ(cp_shorten(e3, 3), e3);
  // In cp_shorten the dots count towards the limit. Four characters with limit 3 leave room for
  // the dots alone; eight with limit 6 keep three letters plus the dots.
  EXPECT_EQ(cp_shorten(e3 + "x", 3), "...");
  EXPECT_EQ(cp_shorten("abcdefgh", 6), "abc...");
  EXPECT_EQ(cp_shorten("abcdef", 6), "abcdef");
}

TEST(TextCase, TitleLikePython) {
  // A letter is title-cased when no letter stands directly before it and lower-cased otherwise.
  // Digits and apostrophes therefore start a new word, as in "X2Y" and "It'S".
  const std::pair<const char*, const char*> cases[] = {
      {"prompt injection", "Prompt Injection"},
      {"PII found", "Pii Found"},
      {"x2y", "X2Y"},
      {"it's", "It'S"},
      {"", ""},
      {"\xC3\xA9T\xC3\x89", "\xC3\x89t\xC3\xA9"},  // éTÉ -> Été
      {"stra\xC3\x9F" "e \xC3\x9F", "Stra\xC3\x9F" "e Ss"},  // sharp s title-cases to Ss
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(py_title(in), want) << in;
}

TEST(TextNumbers, ThousandsGrouping) {
  // The sign must not count as a digit, or -999 would gain a comma. The smallest value has no
  // positive counterpart in 64 bits, so simply negating it would overflow; it is written as a
  // subtraction because its digits alone do not fit a long long literal.
  const std::pair<long long, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {16384, "16,384"}, {1234567, "1,234,567"}, {-1000, "-1,000"},
      {-999, "-999"}, {-9223372036854775807LL - 1, "-9,223,372,036,854,775,808"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(group_thousands(n), want) << n;
}

TEST(TextUtf8, ValidationAndDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // stray continuation
  };
  // The yes/no check and the throwing check have to agree on each row.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << py_repr(c.bytes);
    if (c.valid)
      EXPECT_NO_THROW(require_utf8(c.bytes));
    else
      EXPECT_THROW(require_utf8(c.bytes), UnicodeError);
  }
  // Offsets count bytes: a, b, the two bytes of é and c fill 0 to 4, so the bad byte is at 5.
  EXPECT_EQ(invalid_utf8_offset("ab\xC3\xA9" "c\xFF"), 5u);
  EXPECT_EQ(invalid_utf8_offset("ab\xC3\xA9"), std::nullopt);
  // The refusal names the field and the byte, never the text.
  EXPECT_EQ(utf8_text_fault("content", "caf\xC3\xA9 \xFF\xFE"),
            "content is not valid UTF-8 text (byte 0xff at offset 6)");
  // The fault is reported at the lead byte of the bad sequence, although 0xed alone can begin a
  // valid character.
  EXPECT_EQ(utf8_text_fault("query", "\xED\xA0\x80"), "query is not valid UTF-8 text (byte 0xed at offset 0)");
  EXPECT_EQ(utf8_text_fault("content", "caf\xC3\xA9"), std::nullopt);
  // Decoding does not fail on a stray byte; it puts U+FFFD in its place and carries on.
  EXPECT_EQ(to_u32("a\xFF" "b"), (std::u32string{U'a', 0xFFFD, U'b'}));
  EXPECT_EQ(to_utf8(U"\U0001F600\u00e9"), "\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(TextRepr, QuotesAndEscapesLikePython) {
  struct Case {
    std::string in, repr;
  };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\tnl\nret\r", "'tab\\tnl\\nret\\r'"},
      {"back\\slash", "'back\\\\slash'"},
      {std::string("\x00\x07\x7f", 3), "'\\x00\\x07\\x7f'"},
      {"\xC2\x85\xC2\xA0\xC3\xA9", "'\\x85\\xa0\xC3\xA9'"},
      {"\xE2\x80\x8B\xEF\xBB\xBF", "'\\u200b\\ufeff'"},
      {"\xE3\x80\x80", "'\\u3000'"},
      {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.in), c.repr);
}

TEST(TextFloat, ReprMatchesPython) {
  struct Case {
    double x;
    const char* text;
  };
  // The output is the shortest text that reads back as the same double. Fixed notation covers
  // decimal exponents from -4 to 15, hence "0.0001" but "1e-05", and "1000000000000000.0" but
  // "1e+16". Whole numbers keep a ".0", and exponents have at least two digits.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.5e300, "1.5e+300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-1.25, "-1.25"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9999999999999998.0, "9999999999999998.0"},
      {-1e-7, "-1e-07"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.x), c.text);
}

TEST(TextFloat, RoundOnTheExactBinaryValue) {
  struct Case {
    double x;
    int n;
    double expected;
  };
  // A negative n rounds to tens, hundreds and so on, again with ties to even: 1250 is 12.5
  // hundreds and goes to 1200, 1350 is 13.5 hundreds and goes to 1400. Scaling by a plain power of
  // ten would break the extreme rows, because 10 to the 400th overflows a double.
  const Case cases[] = {
      {2.675, 2, 2.67},    // 2.675 is stored just below
      {0.125, 2, 0.12},    // exact tie -> even
      {0.375, 2, 0.38},    // exact tie -> even
      {2.5, 0, 2.0},       {3.5, 0, 4.0},  {-2.5, 0, -2.0}, {0.5, 0, 0.0},
      {1.005, 2, 1.0},     {1.15, 1, 1.1}, {1.25, 1, 1.2},  {-1.25, 1, -1.2},
      {1234.5, -1, 1230.0},  // 1234.5 -> tens
      {1250, -2, 1200},    {1350, -2, 1400}, {15, -1, 20},  {25, -1, 20},
      {123.456, -5, 0.0},  {5e-324, 400, 5e-324}, {1e300, -299, 1e300}, {2.675, -400, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(py_round(c.x, c.n), c.expected) << c.x << " " << c.n;
  // The sign bit is tested because -0.0 == 0.0, so an equality check would pass for either zero.
  EXPECT_TRUE(std::signbit(py_round(-0.4, 0)));  // -0.0 as Python gives
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
  EXPECT_EQ(py_round_int(2.5), 2);
  EXPECT_EQ(py_round_int(-3.5), -4);
  // NaN and infinity have no integer value, so the integer form throws, while py_round hands NaN
  // back.
  EXPECT_THROW(py_round_int(std::nan("")), ValueError);
  EXPECT_THROW(py_round_int(std::numeric_limits<double>::infinity()), ValueError);
}

TEST(TextNumbers, IntParsingLikePython) {
  struct Case {
    std::string in;
    std::optional<long long> value;
  };
  // Surrounding whitespace, one sign and single underscores between digits are accepted; anything
  // else gives nullopt. The lowest int64 must parse although its magnitude is one more than the
  // largest positive value, so digits cannot simply be gathered as a positive long long and
  // negated.
  const Case cases[] = {
      {" 1_000 ", 1000},
      {"-7", -7},
      {"+3", 3},
      {"\xE3\x80\x80" "42\n", 42},
      {"\xD9\xA1\xD9\xA2", 12},  // Arabic-Indic digits
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"0x10", std::nullopt},
      {"1 0", std::nullopt},
      {"1.0", std::nullopt},
      {"+-1", std::nullopt},
      {"9223372036854775808", std::nullopt},  // beyond int64
  };
  for (const auto& c : cases) EXPECT_EQ(try_py_int(c.in), c.value) << py_repr(c.in);
  try {
    py_int("abc");
    // FAIL returns from the test and does not throw, so the catch below sees only the parser's own
    // error.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'abc'");
  }
  try {
    // The message quotes the input untrimmed and in repr form: the spaces remain, and the
    // apostrophe switches it to double quotes.
    py_int(" it's ");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: \" it's \"");
  }
}

TEST(TextNumbers, FloatParsingLikePython) {
  struct Case {
    std::string in;
    std::optional<double> value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Too large a number becomes infinity and too small a one becomes zero; neither is refused.
  // Underscores must stand between digits, so "1e1_0" is 1e10 but "1_.5" fails. Hex floats are
  // refused, although strtod would take them.
  const Case cases[] = {
      {"1e3", 1000.0},   {" 2.5 ", 2.5},   {"inf", inf},       {"-Infinity", -inf},
      {"1_0.5", 10.5},   {".5", 0.5},      {"5.", 5.0},        {"1.5e+3", 1500.0},
      {"1e1_0", 1e10},   {"1e999", inf},   {"-1e-999", -0.0},  {"0.1", 0.1},
      {"1_.5", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {"abc", std::nullopt},
      {"  ", std::nullopt},   {"+-1", std::nullopt}, {"0x1p3", std::nullopt}, {"infinit", std::nullopt},
      {"1.5.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(try_py_float(c.in), c.value) << py_repr(c.in);
  // NaN is checked apart from the table because it never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(py_float(" nAn ")));
  EXPECT_TRUE(std::signbit(py_float("-1e-999")));
  try {
    py_float("abc");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'abc'");
  }
}

TEST(TextFormat, PercentStyle) {
  // 12.345 is stored slightly above its decimal value, so two places give 12.35; %% prints a
  // single percent sign.
  EXPECT_EQ(pct("%s has %d items (%.2f%%)", "list", 3, 12.345), "list has 3 items (12.35%)");
  EXPECT_EQ(pct("%s", float_repr(1.0)), "1.0");
}

}  // namespace
