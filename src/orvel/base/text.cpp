#include "orvel/base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <utf8proc.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"

namespace orvel::base {

// ---------------------------------------------------------------------------
// UTF-8

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexDigits[(v >> shift) & 0xF]);
}

// Length of a well-formed sequence starting at s[i], or 0 when the bytes there
// are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF
// are invalid). `cp` receives the decoded value.
inline std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    if (left < 2 || (p[1] & 0xC0) != 0x80) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 < 0xF5) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace

std::optional<std::size_t> invalid_utf8_offset(std::string_view s) {
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = decode_at(s, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !invalid_utf8_offset(s); }

void require_utf8(std::string_view s) {
  if (const auto i = invalid_utf8_offset(s)) {
    std::string msg = "'utf-8' codec can't decode byte 0x";
    append_hex(msg, static_cast<unsigned char>(s[*i]), 2);
    msg += " in position " + std::to_string(*i) + ": invalid utf-8";
    throw UnicodeError(msg);
  }
}

std::optional<std::string> utf8_text_fault(std::string_view field, std::string_view value) {
  const auto i = invalid_utf8_offset(value);
  if (!i) return std::nullopt;
  std::string msg(field);
  msg += " is not valid UTF-8 text (byte 0x";
  append_hex(msg, static_cast<unsigned char>(value[*i]), 2);
  msg += " at offset " + std::to_string(*i) + ")";
  return msg;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  std::size_t n = decode_at(s, i, cp);
  if (n == 0) {
    ++i;
    return kReplacement;
  }
  i += n;
  return cp;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(next_code_point(s, i));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp < 0xE000) cp = kReplacement;  // not encodable in UTF-8
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    append_utf8(out, kReplacement);
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

// ---------------------------------------------------------------------------
// Whitespace

bool is_py_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Byte length of the whitespace code point at the start of `s`, 0 when none.
inline std::size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return is_py_space(b) ? 1 : 0;
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
  char32_t cp = 0;
  std::size_t n = decode_at(s, 0, cp);
  return n && is_py_space(cp) ? n : 0;
}

// Byte length of the whitespace code point at the end of `s`, 0 when none.
inline std::size_t space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s.back());
  if (b < 0x80) return is_py_space(b) ? 1 : 0;
  char32_t cp = 0;
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    std::size_t at = s.size() - n;
    if (decode_at(s, at, cp) == n) return is_py_space(cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view py_lstrip(std::string_view s) {
  while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
  return s;
}

std::string_view py_rstrip(std::string_view s) {
  while (std::size_t n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

std::string_view py_strip(std::string_view s) { return py_rstrip(py_lstrip(s)); }

std::string_view py_strip_chars(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return s.substr(0, 0);
  std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> py_split(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    // skip whitespace
    while (i < s.size()) {
      std::size_t n = space_prefix(s.substr(i));
      if (!n) break;
      i += n;
    }
    if (i >= s.size()) break;
    std::size_t start = i;
    while (i < s.size()) {
      if (space_prefix(s.substr(i))) break;
      next_code_point(s, i);
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> py_split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> out;
  std::size_t start = 0;
  int splits = 0;
  while (maxsplit < 0 || splits < maxsplit) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
    ++splits;
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string_view> split_line_ends(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r') continue;
    lines.push_back(s.substr(start, i - start));
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

std::vector<std::string> py_splitlines(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  bool pending = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(s, i);
    const bool brk = cp == U'\n' || cp == U'\r' || cp == U'\v' || cp == U'\f' || cp == 0x1c || cp == 0x1d ||
                     cp == 0x1e || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!brk) {
      cur.append(s, at, i - at);
      pending = true;
      continue;
    }
    if (cp == U'\r' && i < s.size() && s[i] == '\n') ++i;
    out.push_back(std::move(cur));
    cur.clear();
    pending = false;
  }
  if (pending) out.push_back(std::move(cur));
  return out;
}

bool is_blank(std::string_view s) { return py_lstrip(s).empty(); }

// ---------------------------------------------------------------------------
// Case

namespace {

bool is_cased(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT)
    return true;
  // Other_Lowercase / Other_Uppercase letters and symbols carry a case mapping
  // or the lower/upper property (ª, ʰ, Ⓐ, ...).
  auto c = static_cast<utf8proc_int32_t>(cp);
  return utf8proc_islower(c) || utf8proc_isupper(c);
}

bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    // Word_Break MidLetter, MidNumLet and Single_Quote.
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F:
    case 0x05F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
    case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME ||
         cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_LM ||
         cat == UTF8PROC_CATEGORY_SK;
}

// Greek capital sigma lower-cases to final sigma at the end of a word: preceded
// by a cased letter and not followed by one (case-ignorable code points skipped).
bool is_final_sigma(const std::u32string& cps, std::size_t i) {
  std::size_t j = i;
  bool before = false;
  while (j > 0) {
    char32_t c = cps[--j];
    if (is_case_ignorable(c)) continue;
    before = is_cased(c);
    break;
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    char32_t c = cps[k];
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

// Code points whose upper case is more than one code point (Unicode
// SpecialCasing, unconditional part). utf8proc maps only the simple case.
struct UpperSpecial {
  char32_t cp = 0;
  char32_t to[3];
};
constexpr UpperSpecial kUpperSpecial[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}},
    {0x0149, {0x02BC, 0x004E, 0x0000}},
    {0x01F0, {0x004A, 0x030C, 0x0000}},
    {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}},
    {0x1E97, {0x0054, 0x0308, 0x0000}},
    {0x1E98, {0x0057, 0x030A, 0x0000}},
    {0x1E99, {0x0059, 0x030A, 0x0000}},
    {0x1E9A, {0x0041, 0x02BE, 0x0000}},
    {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399, 0x0000}},
    {0x1F81, {0x1F09, 0x0399, 0x0000}},
    {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}},
    {0x1F84, {0x1F0C, 0x0399, 0x0000}},
    {0x1F85, {0x1F0D, 0x0399, 0x0000}},
    {0x1F86, {0x1F0E, 0x0399, 0x0000}},
    {0x1F87, {0x1F0F, 0x0399, 0x0000}},
    {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}},
    {0x1F8A, {0x1F0A, 0x0399, 0x0000}},
    {0x1F8B, {0x1F0B, 0x0399, 0x0000}},
    {0x1F8C, {0x1F0C, 0x0399, 0x0000}},
    {0x1F8D, {0x1F0D, 0x0399, 0x0000}},
    {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}},
    {0x1F90, {0x1F28, 0x0399, 0x0000}},
    {0x1F91, {0x1F29, 0x0399, 0x0000}},
    {0x1F92, {0x1F2A, 0x0399, 0x0000}},
    {0x1F93, {0x1F2B, 0x0399, 0x0000}},
    {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}},
    {0x1F96, {0x1F2E, 0x0399, 0x0000}},
    {0x1F97, {0x1F2F, 0x0399, 0x0000}},
    {0x1F98, {0x1F28, 0x0399, 0x0000}},
    {0x1F99, {0x1F29, 0x0399, 0x0000}},
    {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}},
    {0x1F9C, {0x1F2C, 0x0399, 0x0000}},
    {0x1F9D, {0x1F2D, 0x0399, 0x0000}},
    {0x1F9E, {0x1F2E, 0x0399, 0x0000}},
    {0x1F9F, {0x1F2F, 0x0399, 0x0000}},
    {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}},
    {0x1FA2, {0x1F6A, 0x0399, 0x0000}},
    {0x1FA3, {0x1F6B, 0x0399, 0x0000}},
    {0x1FA4, {0x1F6C, 0x0399, 0x0000}},
    {0x1FA5, {0x1F6D, 0x0399, 0x0000}},
    {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}},
    {0x1FA8, {0x1F68, 0x0399, 0x0000}},
    {0x1FA9, {0x1F69, 0x0399, 0x0000}},
    {0x1FAA, {0x1F6A, 0x0399, 0x0000}},
    {0x1FAB, {0x1F6B, 0x0399, 0x0000}},
    {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}},
    {0x1FAE, {0x1F6E, 0x0399, 0x0000}},
    {0x1FAF, {0x1F6F, 0x0399, 0x0000}},
    {0x1FB2, {0x1FBA, 0x0399, 0x0000}},
    {0x1FB3, {0x0391, 0x0399, 0x0000}},
    {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}},
    {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399, 0x0000}},
    {0x1FC2, {0x1FCA, 0x0399, 0x0000}},
    {0x1FC3, {0x0397, 0x0399, 0x0000}},
    {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}},
    {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399, 0x0000}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313, 0x0000}},
    {0x1FE6, {0x03A5, 0x0342, 0x0000}},
    {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}},
    {0x1FF3, {0x03A9, 0x0399, 0x0000}},
    {0x1FF4, {0x038F, 0x0399, 0x0000}},
    {0x1FF6, {0x03A9, 0x0342, 0x0000}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}},
    {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}},
    {0xFB01, {0x0046, 0x0049, 0x0000}},
    {0xFB02, {0x0046, 0x004C, 0x0000}},
    {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}},
    {0xFB13, {0x0544, 0x0546, 0x0000}},
    {0xFB14, {0x0544, 0x0535, 0x0000}},
    {0xFB15, {0x0544, 0x053B, 0x0000}},
    {0xFB16, {0x054E, 0x0546, 0x0000}},
    {0xFB17, {0x0544, 0x053D, 0x0000}},
};

const UpperSpecial* find_upper_special(char32_t cp) {
  auto it = std::lower_bound(std::begin(kUpperSpecial), std::end(kUpperSpecial), cp,
                             [](const UpperSpecial& e, char32_t v) { return e.cp < v; });
  if (it != std::end(kUpperSpecial) && it->cp == cp) return it;
  return nullptr;
}

}  // namespace

std::string py_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  std::u32string cps = to_u32(s);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp == 0x0130) {  // İ -> i + combining dot above
      out.push_back('i');
      append_utf8(out, 0x0307);
    } else if (cp == 0x03A3) {
      append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string py_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp = next_code_point(s, i);
    if (const UpperSpecial* sp = find_upper_special(cp)) {
      for (char32_t c : sp->to)
        if (c) append_utf8(out, c);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string py_title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::u32string cps = to_u32(s);
  bool previous_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    const auto c = static_cast<utf8proc_int32_t>(cp);
    if (!previous_cased) {
      // Letters whose upper case is several letters (sharp s, ligatures) title-case
      // to a capital followed by small letters. Greek letters with a subscript
      // iota have title forms of their own, which utf8proc's mapping gives.
      const bool greek_extended = cp >= 0x1F00 && cp <= 0x1FFF;
      const UpperSpecial* sp = greek_extended ? nullptr : find_upper_special(cp);
      if (sp) {
        bool first = true;
        for (char32_t m : sp->to) {
          if (!m) continue;
          append_utf8(out, first ? m : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(m))));
          first = false;
        }
      } else {
        append_utf8(out, static_cast<char32_t>(utf8proc_totitle(c)));
      }
    } else if (cp == 0x0130) {
      out.push_back('i');
      append_utf8(out, 0x0307);
    } else if (cp == 0x03A3) {
      append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(c)));
    }
    previous_cased = is_cased(cp);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// ---------------------------------------------------------------------------
// Code points

std::size_t cp_len(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80)
      ++i;
    else
      next_code_point(s, i);
    ++n;
  }
  return n;
}

std::size_t cp_to_byte(std::string_view s, std::size_t cp_index) {
  std::size_t i = 0;
  while (cp_index > 0 && i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80)
      ++i;
    else
      next_code_point(s, i);
    --cp_index;
  }
  return i;
}

std::size_t byte_to_cp(std::string_view s, std::size_t byte_offset) {
  std::size_t n = 0, i = 0;
  byte_offset = std::min(byte_offset, s.size());
  while (i < byte_offset) {
    next_code_point(s, i);
    ++n;
  }
  return n;
}

std::string cp_cut(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, cp_to_byte(s, n)));
}

std::string cp_substr(std::string_view s, std::size_t start, std::size_t count) {
  std::size_t b = cp_to_byte(s, start);
  std::string_view rest = s.substr(b);
  if (count == std::string::npos) return std::string(rest);
  return std::string(rest.substr(0, cp_to_byte(rest, count)));
}

std::string cp_preview(std::string_view s, std::size_t n) {
  const std::size_t cut = cp_to_byte(s, n);
  if (cut == s.size()) return std::string(s);
  std::string out(s.substr(0, cut));
  out += "...";
  return out;
}

std::string cp_shorten(std::string_view s, std::size_t width) {
  if (cp_to_byte(s, width) == s.size()) return std::string(s);
  std::string out(s.substr(0, cp_to_byte(s, width < 3 ? 0 : width - 3)));
  out += "...";
  return out;
}

std::string_view short_id(std::string_view id) { return id.substr(0, cp_to_byte(id, 8)); }

// ---------------------------------------------------------------------------
// repr

namespace {

// str.isprintable() for one code point: not Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs
// (the ASCII space is printable).
bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string py_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      char c = static_cast<char>(b);
      if (c == quote || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        append_hex(out, b, 2);
      } else {
        out.push_back(c);
      }
      continue;
    }
    char32_t cp = 0;
    std::size_t n = decode_at(s, i, cp);
    if (n == 0) {
      // Not UTF-8: shown as Python shows a surrogate-escaped byte.
      out += "\\udc";
      append_hex(out, b, 2);
      ++i;
      continue;
    }
    if (is_printable(cp)) {
      out.append(s.substr(i, n));
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
    i += n;
  }
  out.push_back(quote);
  return out;
}

// ---------------------------------------------------------------------------
// Floats

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);

  std::string out;
  if (neg) out.push_back('-');
  if (exp >= -4 && exp < 16) {
    int nd = static_cast<int>(digits.size());
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (nd <= exp + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1), std::string::npos);
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  }
  return out;
}

namespace {

// Rounds the exact decimal expansion int_part.frac_part half to even at
// `ndigits` digits after the point (negative: before it). Returns the kept
// digits, i.e. the value scaled by 10^ndigits.
std::string round_decimal_string(std::string int_part, std::string frac_part, int ndigits) {
  // Assemble all digits and the position of the rounding point.
  std::string all = int_part + frac_part;
  long point = static_cast<long>(int_part.size()) + ndigits;  // digits kept from the left
  if (point < 0) return "0";
  if (point >= static_cast<long>(all.size())) return all;  // nothing to drop
  std::string kept = all.substr(0, static_cast<std::size_t>(point));
  char first_dropped = all[static_cast<std::size_t>(point)];
  bool rest_nonzero = all.find_first_not_of('0', static_cast<std::size_t>(point) + 1) != std::string::npos;
  bool round_up = false;
  if (first_dropped > '5') {
    round_up = true;
  } else if (first_dropped == '5') {
    if (rest_nonzero) {
      round_up = true;
    } else {
      int last = kept.empty() ? 0 : kept.back() - '0';
      round_up = (last % 2) == 1;
    }
  }
  // A leading '0' takes the carry out of the top digit.
  std::string r = "0" + kept;
  if (round_up) {
    std::size_t k = r.size();
    while (k-- > 0) {
      if (r[k] != '9') {
        ++r[k];
        break;
      }
      r[k] = '0';
    }
  }
  return r;
}

}  // namespace

double py_round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Beyond these, x rounds to itself or to zero (smallest/largest double).
  constexpr int kMax = 323, kMin = -308;
  if (ndigits > kMax) return x;
  if (ndigits < kMin) return 0.0 * x;
  if (x == 0) return x;

  if (ndigits >= 0 && ndigits <= 60) {
    // glibc prints the exact binary value correctly rounded, ties to even.
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
      double r = std::strtod(buf, nullptr);
      if (std::isinf(r)) throw ValueError("rounded value too large to represent");
      return r;
    }
  }
  // General path: exact decimal expansion, rounded as a digit string.
  std::vector<char> big(1500);
  int n = std::snprintf(big.data(), big.size(), "%.1100f", std::fabs(x));
  std::string_view text(big.data(), static_cast<std::size_t>(n));
  std::size_t dot = text.find('.');
  std::string int_part(text.substr(0, dot));
  std::string frac_part(text.substr(dot + 1));
  std::string digits = round_decimal_string(int_part, frac_part, ndigits);
  // digits holds the value scaled by 10^ndigits.
  std::string sci = digits + "e" + std::to_string(-ndigits);
  double r = std::strtod(sci.c_str(), nullptr);
  if (std::isinf(r)) throw ValueError("rounded value too large to represent");
  return std::signbit(x) ? -r : r;
}

std::string group_thousands(long long n) {
  const std::string digits = std::to_string(n);
  const std::size_t sign = n < 0 ? 1 : 0;
  std::string out(digits, 0, sign);
  const std::size_t count = digits.size() - sign;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && (count - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[sign + i]);
  }
  return out;
}

long long py_round_int(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  double r = std::nearbyint(x);  // default rounding mode: ties to even
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0)
    throw ValueError("integer out of range");
  return static_cast<long long>(r);
}

// ---------------------------------------------------------------------------
// int() and float()

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes '_' separators, which must each sit between two digits. Returns
// false when one does not.
bool strip_underscores(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '_') {
      if (i == 0 || i + 1 >= in.size() || !is_digit(in[i - 1]) || !is_digit(in[i + 1])) return false;
      continue;
    }
    out.push_back(c);
  }
  return true;
}

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

// Decimal value of a Unicode digit (category Nd), -1 for anything else. Every
// block of Nd code points runs 0..9 in order, so the value is the distance from
// the start of the block modulo 10.
int unicode_digit_value(char32_t cp) {
  auto is_nd = [](char32_t c) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
  };
  if (!is_nd(cp)) return -1;
  char32_t start = cp;
  while (start > 0 && is_nd(start - 1)) --start;
  return static_cast<int>((cp - start) % 10);
}

// int() and float() read any Unicode decimal digit as its ASCII digit.
std::string_view ascii_digits(std::string_view t, std::string& buf) {
  if (std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return t;
  buf.clear();
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t at = i;
    char32_t cp = next_code_point(t, i);
    int d = cp >= 0x80 ? unicode_digit_value(cp) : -1;
    if (d >= 0)
      buf.push_back(static_cast<char>('0' + d));
    else
      buf.append(t.substr(at, i - at));
  }
  return buf;
}

}  // namespace

std::optional<long long> try_py_int(std::string_view s) {
  std::string buf;
  std::string_view t = ascii_digits(py_strip(s), buf);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !is_digit(t.front()) || !is_digit(t.back())) return std::nullopt;
  std::string digits;
  if (!strip_underscores(t, digits)) return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN fits.
  long long v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v < (std::numeric_limits<long long>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == std::numeric_limits<long long>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

long long py_int(std::string_view s) {
  if (auto v = try_py_int(s)) return *v;
  throw ValueError("invalid literal for int() with base 10: " + py_repr(s));
}

std::optional<double> try_py_float(std::string_view s) {
  std::string buf;
  std::string_view t = ascii_digits(py_strip(s), buf);
  bool neg = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (equals_ci(body, "inf") || equals_ci(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ci(body, "nan"))
    return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();

  std::string clean;
  if (!strip_underscores(body, clean)) return std::nullopt;
  // Grammar: digits [. digits] | . digits, then optional exponent.
  std::size_t i = 0, n = clean.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(clean[i])) ++i, ++int_digits;
  if (i < n && clean[i] == '.') {
    ++i;
    while (i < n && is_digit(clean[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (clean[i] == 'e' || clean[i] == 'E')) {
    ++i;
    if (i < n && (clean[i] == '+' || clean[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(clean[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double v = parse_decimal(clean);
  return neg ? -v : v;
}

double py_float(std::string_view s) {
  if (auto v = try_py_float(s)) return *v;
  throw ValueError("could not convert string to float: " + py_repr(s));
}

double parse_decimal(std::string_view text) {
  // Caller has checked the grammar: [digits][.digits][(e|E)[sign]digits], no sign.
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide which from the decimal exponent.
    std::size_t e = text.find_first_of("eE");
    std::string_view mant = text.substr(0, e);
    long exp = 0;
    if (e != std::string_view::npos) {
      std::string_view es = text.substr(e + 1);
      bool eneg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
      for (char c : es) {
        exp = exp * 10 + (c - '0');
        if (exp > 100000) break;
      }
      if (eneg) exp = -exp;
    }
    // Position of the first non-zero digit relative to the decimal point.
    std::size_t dot = mant.find('.');
    if (dot == std::string_view::npos) dot = mant.size();
    long magnitude = 0;
    for (std::size_t k = 0; k < mant.size(); ++k) {
      char c = mant[k];
      if (c == '.' || c == '0') continue;
      magnitude = k < dot ? static_cast<long>(dot - k) : -static_cast<long>(k - dot - 1);
      break;
    }
    return magnitude + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return v;
}

}  // namespace orvel::base
