#pragma once
// Python-compatible text handling. Text is UTF-8 in std::string; "N characters"
// always means N code points. Whitespace is Python's str.isspace() set of 29
// code points: U+0009-U+000D, U+001C-U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Zero-width characters
// (U+200B) and the byte-order mark (U+FEFF) are not whitespace.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

// --- UTF-8 ----------------------------------------------------------------
// True when `s` is well-formed UTF-8 with no surrogate code points.
bool is_valid_utf8(std::string_view s);
// Byte offset of the first byte that starts no well-formed sequence; nothing
// for valid UTF-8.
std::optional<std::size_t> invalid_utf8_offset(std::string_view s);
// Throws UnicodeError when `s` is not valid UTF-8.
void require_utf8(std::string_view s);
// The refusal of a text field that is not valid UTF-8, "<field> is not valid
// UTF-8 text (byte 0xff at offset 3)"; nothing for valid text. The message
// names the field and the byte, never the text, so it can always be written
// as JSON.
std::optional<std::string> utf8_text_fault(std::string_view field, std::string_view value);
// Decodes valid UTF-8; invalid bytes decode to U+FFFD (never throws).
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);
// Decodes the code point at byte offset `i` and advances `i`. Invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i);

// --- Whitespace, strip, split ----------------------------------------------
bool is_py_space(char32_t cp);
std::string_view py_strip(std::string_view s);
std::string_view py_lstrip(std::string_view s);
std::string_view py_rstrip(std::string_view s);
// Strip only the given ASCII characters (Python str.strip(chars) for ASCII chars).
std::string_view py_strip_chars(std::string_view s, std::string_view chars);
// str.split() without a separator: runs of whitespace separate, no empty parts.
std::vector<std::string> py_split(std::string_view s);
// str.split(sep[, maxsplit]) with an explicit non-empty separator.
std::vector<std::string> py_split(std::string_view s, std::string_view sep, int maxsplit = -1);
// str.splitlines(): every line boundary Python knows ("\r\n" counts once); no
// trailing empty line. The text must be valid UTF-8.
std::vector<std::string> py_splitlines(std::string_view s);
// Lines split at "\n", "\r\n" or "\r" only, as views into `s`; no trailing
// empty line. Any bytes.
std::vector<std::string_view> split_line_ends(std::string_view s);
// True when the text is empty or whitespace only (not s.strip()).
bool is_blank(std::string_view s);

// --- Case -------------------------------------------------------------------
// str.lower(): full Unicode lower-casing (utf8proc), with U+0130 -> "i\u0307".
std::string py_lower(std::string_view s);
std::string py_upper(std::string_view s);
// ASCII-only lower-casing (for identifiers and keys).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// str.title(): a cased letter after a cased letter is lower-cased, any other
// cased letter title-cased; everything else stays ("PII_found" -> "Pii_Found",
// "x2y" -> "X2Y").
std::string py_title(std::string_view s);

// --- Code points ------------------------------------------------------------
// Number of code points (invalid bytes count one each).
std::size_t cp_len(std::string_view s);
// The first `n` code points (s[:n]).
std::string cp_cut(std::string_view s, std::size_t n);
// Code points [start, start+count) (s[start:start+count]); count = npos means to the end.
std::string cp_substr(std::string_view s, std::size_t start, std::size_t count = std::string::npos);
// Byte offset of code point index `cp_index` (clamped to s.size()).
std::size_t cp_to_byte(std::string_view s, std::size_t cp_index);
// Code point index of byte offset `byte_offset`.
std::size_t byte_to_cp(std::string_view s, std::size_t byte_offset);
// s[:n] + "..." when the text is longer than `n` code points, else the text.
std::string cp_preview(std::string_view s, std::size_t n);
// A text of at most `width` code points (width >= 3): s[:width-3] + "..." when
// longer, else the text.
std::string cp_shorten(std::string_view s, std::size_t width);

// --- repr and numbers ---------------------------------------------------------
// repr() of a str: single quotes unless the text has ' and no ", escapes as Python does.
std::string py_repr(std::string_view s);
// repr()/str() of a float: "1.0", "0.1", "1e-05", "1e+16", "inf", "-inf", "nan".
std::string float_repr(double x);
// round(x, ndigits) on the exact binary value, half to even as Python does.
double py_round(double x, int ndigits);
// f"{n:,}": decimal digits in groups of three separated by commas ("16,384", "-1,000").
std::string group_thousands(long long n);
// round(x) to an integer, half to even. Throws ValueError for NaN or infinity.
long long py_round_int(double x);
// int(text): optional sign, decimal digits (ASCII or any Unicode decimal digit,
// as Python reads them) with single '_' between digits, surrounding whitespace
// allowed. Throws ValueError
// "invalid literal for int() with base 10: '<text>'" otherwise, and on overflow of int64.
long long py_int(std::string_view s);
std::optional<long long> try_py_int(std::string_view s);
// float(text): Python float() parsing ("1e3", " 2.5 ", "inf", "nan", "1_0.5").
// Throws ValueError "could not convert string to float: '<text>'".
double py_float(std::string_view s);
std::optional<double> try_py_float(std::string_view s);
// The value of an unsigned decimal literal already checked to have the form
// digits[.digits][(e|E)[+-]digits] (or .digits...), correctly rounded;
// too large gives inf, too small 0.0. Locale-independent.
double parse_decimal(std::string_view text);

// Shorten an id to its first 8 characters for log lines.
std::string_view short_id(std::string_view id);

}  // namespace orvel::base
