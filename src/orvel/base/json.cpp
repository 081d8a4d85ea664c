/*
 * Turns Json values into text and text back into Json, and answers Python-style questions about
 * values: truthiness, type names, str and repr. Writing goes through one recursive Writer that
 * appends to a single string, while json_escaped_bytes and dumps_most_bytes size the same output
 * without building it. Reading goes through Reader, a recursive-descent parser with one byte
 * cursor, whose Count policy either ignores memory or charges each block against a limit before it
 * is made. Error paths empty half-built values through release(), and malformed text is reported
 * as a ValueError with line, column and character position.
 */
#include "orvel/base/json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"

namespace orvel::base {

// ---------------------------------------------------------------------------
// Writer

namespace {


// Cuts the value into four 4-bit digits, highest first: 0x1F gives the digits 0, 0, 1, F. Bits
// above the low 16 are dropped, so a code point of 0x10000 or more has to be split into surrogates
// by the caller first.
void append_u4(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHexDigits[(v >> 12) & 0xF]);
  out.push_back(kHexDigits[(v >> 8) & 0xF]);
  out.push_back(kHexDigits[(v >> 4) & 0xF]);
  out.push_back(kHexDigits[v & 0xF]);
}

}  // namespace

// Appends to `out`, quotes included. Each pass of the loop takes a run of plain ASCII, one ASCII
// character that needs care, or one multi-byte character. Any change to what is written here must
// be matched in kEscapedAsciiBytes and json_escaped_bytes, which predict its length.
void write_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      // Copy a run of plain ASCII at once.
      std::size_t j = i + 1;
      while (j < s.size()) {
        auto c = static_cast<unsigned char>(s[j]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (b == 0x7F && !ensure_ascii)
            out.push_back(static_cast<char>(b));
          else
            append_u4(out, b);
      }
      continue;
    }
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    // A genuine U+FFFD in the input takes three bytes, so U+FFFD after an advance of one byte can
    // only mean a malformed byte. Such a byte is written as U+FFFD in either mode instead of
    // stopping the write.
    bool valid = !(cp == 0xFFFD && i - start == 1);
    if (!ensure_ascii) {
      if (valid)
        out.append(s.data() + start, i - start);
      else
        append_utf8(out, 0xFFFD);
    } else if (cp < 0x10000) {
      append_u4(out, cp);
    } else {
      // Splits a code point above the 16-bit range into a surrogate pair, ten bits each. For
      // U+1F600, v is 0xF600, the high half is 0xD800 + 0x3D = 0xD83D and the low half is 0xDC00 +
      // 0x200 = 0xDE00.
      char32_t v = cp - 0x10000;
      append_u4(out, 0xD800 + (v >> 10));
      append_u4(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
}

// Finite numbers take Python's float spelling through float_repr. NaN and the infinities have no
// JSON form, so they are either refused with ValueError or written as the bare words that
// Reader::value() also accepts.
void write_json_float(std::string& out, double d, bool allow_nan) {
  if (std::isfinite(d)) {
    out += float_repr(d);
    return;
  }
  if (!allow_nan) throw ValueError("Out of range float values are not JSON compliant");
  if (std::isnan(d))
    out += "NaN";
  else
    out += d > 0 ? "Infinity" : "-Infinity";
}

namespace {

// Walks a value recursively and appends its text to a string the caller owns. It keeps references
// to both that string and the style, so it must not outlive either; the functions here use it as a
// temporary within one statement.
template <typename J>
class Writer {
 public:
  Writer(std::string& out, const JsonStyle& style) : out_(out), st_(style) {
    key_sep_ = style.compact ? ":" : ": ";
    // With indentation a newline follows each comma, so the space after it is dropped to leave no
    // trailing blanks on the lines.
    item_sep_ = (style.compact || style.indent >= 0) ? "," : ", ";
  }

  // `level` is the number of containers around `v` and matters only for indentation. A binary
  // value throws TypeError, by which time `out_` may already hold part of the text.
  void write(const J& v, int level) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null:
      case value_t::discarded:
        out_ += "null";
        break;
      case value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case value_t::number_integer:
        out_ += std::to_string(v.template get<std::int64_t>());
        break;
      case value_t::number_unsigned:
        out_ += std::to_string(v.template get<std::uint64_t>());
        break;
      case value_t::number_float:
        write_json_float(out_, v.template get<double>(), st_.allow_nan);
        break;
      case value_t::string:
        write_json_string(out_, v.template get_ref<const typename J::string_t&>(), st_.ensure_ascii);
        break;
      case value_t::array:
        write_array(v, level);
        break;
      case value_t::object:
        write_object(v, level);
        break;
      case value_t::binary:
        throw TypeError("Object of type bytes is not JSON serializable");
    }
  }

  // An object as if its members `skipped` were erased.
  void write_without(const J& v, std::initializer_list<std::string_view> skipped) { write_object(v, 0, &skipped); }

 private:
  // Call it only when indent is 0 or more: a negative indent cast to size_t would ask for an
  // enormous run of spaces. An indent of 0 gives line breaks with no spaces.
  void newline(int level) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(st_.indent) * static_cast<std::size_t>(level), ' ');
  }

  void write_array(const J& v, int level) {
    const auto& arr = v.template get_ref<const typename J::array_t&>();
    // An empty list returns early so that an indented style does not put a line break between the
    // brackets.
    if (arr.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : arr) {
      if (!first) out_ += item_sep_;
      first = false;
      if (st_.indent >= 0) newline(level + 1);
      write(item, level + 1);
    }
    if (st_.indent >= 0) newline(level);
    out_.push_back(']');
  }

  // `first` is shared across the whole object and cleared here, so the separator goes before each
  // member but the first. That holds when skipped members are left out, since they never get this
  // far.
  void write_member(const std::string& key, const J& value, int level, bool& first) {
    if (!first) out_ += item_sep_;
    first = false;
    if (st_.indent >= 0) newline(level + 1);
    write_json_string(out_, key, st_.ensure_ascii);
    out_ += key_sep_;
    write(value, level + 1);
  }

  // `skipped`: members left out, as if erased.
  void write_object(const J& v, int level, const std::initializer_list<std::string_view>* skipped = nullptr) {
    const auto& obj = v.template get_ref<const typename J::object_t&>();
    const auto kept = [skipped](const std::string& key) {
      return skipped == nullptr || std::find(skipped->begin(), skipped->end(), key) == skipped->end();
    };
    // True for an empty object as well as for one whose members are all skipped; both become a
    // bare pair of braces with no line break inside.
    if (std::none_of(obj.begin(), obj.end(), [&](const auto& kv) { return kept(kv.first); })) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    bool first = true;
    // Sorting is done on pointers, so no member is copied and the object itself keeps its order.
    // SortedJson skips this step because its own iteration order is relied on to be sorted
    // already.
    if (st_.sort_keys && !std::is_same_v<J, SortedJson>) {
      // Byte order of UTF-8 equals code point order, which is how Python sorts str keys.
      std::vector<const typename J::object_t::value_type*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj)
        if (kept(kv.first)) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (auto* kv : items) write_member(kv->first, kv->second, level, first);
    } else {
      for (const auto& kv : obj)
        if (kept(kv.first)) write_member(kv.first, kv.second, level, first);
    }
    if (st_.indent >= 0) newline(level);
    out_.push_back('}');
  }

  std::string& out_;
  const JsonStyle& st_;
  const char* key_sep_;
  const char* item_sep_;
};

// The text is built in a local string, so a throw part way (a refused NaN, a binary value) leaves
// the caller with no partial result.
template <typename J>
std::string dumps_impl(const J& value, const JsonStyle& style) {
  std::string out;
  Writer<J>(out, style).write(value, 0);
  return out;
}

}  // namespace

std::string dumps(const Json& value, const JsonStyle& style) { return dumps_impl(value, style); }
std::string dumps(const SortedJson& value, const JsonStyle& style) { return dumps_impl(value, style); }

// The keys are left out at the top level only; an object nested inside keeps a member of the same
// name, because write() passes no skip list down. Nothing is copied or erased, and a value that is
// no object is written whole.
std::string dumps_without(const Json& object, std::initializer_list<std::string_view> keys, const JsonStyle& style) {
  if (!object.is_object()) return dumps(object, style);
  std::string out;
  Writer<Json>(out, style).write_without(object, keys);
  return out;
}

namespace {

// What write_json_string writes each ASCII character in, DEL as escaped.
constexpr std::array<std::uint8_t, 128> kEscapedAsciiBytes = [] {
  std::array<std::uint8_t, 128> bytes{};
  for (unsigned b = 0; b < 0x80; ++b) bytes[b] = b < 0x20 || b == 0x7F ? 6 : 1;
  // This must run after the loop above, which has given the control characters among these seven a
  // 6. They have two-character escapes, so a newline goes from 6 to 2.
  for (const unsigned char b : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) bytes[b] = 2;
  return bytes;
}();

}  // namespace

// Gives the exact length write_json_string would add between the quotes, which are not counted. It
// follows the same branches: with ensure_ascii, a letter counts 1, a newline 2, a character below
// U+10000 outside ASCII 6 and one above it 12.
std::uint64_t json_escaped_bytes(std::string_view s, bool ensure_ascii) {
  std::uint64_t bytes = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bytes += b == 0x7F && !ensure_ascii ? 1 : kEscapedAsciiBytes[b];
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = next_code_point(s, i);
    // The same test as in write_json_string: a malformed byte takes one byte of input but is
    // written as U+FFFD, three bytes in UTF-8 or six when escaped.
    const bool valid = !(cp == 0xFFFD && i - start == 1);
    if (!ensure_ascii)
      bytes += valid ? i - start : 3;  // U+FFFD in UTF-8
    else
      bytes += cp < 0x10000 ? 6 : 12;
  }
  return bytes;
}

// An upper bound found without writing anything, valid for styles that do not indent, since line
// breaks and leading spaces are not counted. It recurses through the value as Writer does.
std::uint64_t dumps_most_bytes(const Json& value, bool ensure_ascii) {
  using nlohmann::detail::value_t;
  // A member's or an item's separator: ", " or ": " at their longest.
  constexpr std::uint64_t separator = 2;
  // The 2 stands for the surrounding quotes, which json_escaped_bytes leaves out.
  const auto text = [ensure_ascii](std::string_view s) { return 2 + json_escaped_bytes(s, ensure_ascii); };
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      return 4;
    case value_t::boolean:
      // The length of "false", the longer of the two words.
      return 5;
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
      return NUMBER_MOST_BYTES;
    case value_t::string:
      return text(value.get_ref<const std::string&>());
    case value_t::array: {
      std::uint64_t most = 2;
      // Charges a separator after the last item too, so the result may run slightly over: a list
      // holding one null gives 2 + 4 + 2 = 8, while its text takes 6.
      for (const auto& item : value) most += dumps_most_bytes(item, ensure_ascii) + separator;
      return most;
    }
    case value_t::object: {
      // Each member counts its quoted key, the colon, its value and a comma. An object with the
      // single member "a" set to null gives 2 + 3 + 2 + 4 + 2 = 13, against 11 bytes written with
      // spaced separators.
      std::uint64_t most = 2;
      for (const auto& [key, member] : value.items())
        most += text(key) + separator + dumps_most_bytes(member, ensure_ascii) + separator;
      return most;
    }
    case value_t::binary:
      break;
  }
  // Never written: dumps() refuses it.
  return 0;
}

// Objects that differ just in the order of their members give the same bytes, at every nesting
// level, which makes the text fit for comparing or hashing. Changing any of these settings changes
// the text of existing values.
std::string dumps_canonical(const Json& value) {
  JsonStyle st;
  st.compact = true;
  st.sort_keys = true;
  st.ensure_ascii = true;
  return dumps_impl(value, st);
}

// ---------------------------------------------------------------------------
// Release

namespace {

// Empties containers from the innermost outwards, so each is already empty when its own destructor
// runs and nlohmann's teardown has no children to gather into a temporary list, which would need
// memory. The value stays a list or object, now empty; scalars and strings are left untouched.
// Recursion goes as deep as the value is nested.
template <typename J>
void release_impl(J& value) noexcept {
  if (value.is_array()) {
    auto& items = value.template get_ref<typename J::array_t&>();
    for (auto& item : items) release_impl(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.template get_ref<typename J::object_t&>();
    for (auto& member : members) release_impl(member.second);
    members.clear();
  }
}

}  // namespace

void release(Json& value) noexcept { release_impl(value); }

// The type test must come first: get_ref on a value that is not a string throws, and in a noexcept
// function that would end the program.
bool is_text(const Json& value, std::string_view text) noexcept {
  return value.is_string() && value.get_ref<const Json::string_t&>() == text;
}
void release(SortedJson& value) noexcept { release_impl(value); }

// ---------------------------------------------------------------------------
// Reader

namespace {

// The same for the members of a map not made yet.
class MembersReleasedIfThrown {
 public:
  // Declare it after the vector it guards, so that it is destroyed first and still finds the
  // members alive. It remembers how many exceptions are in flight now, which lets the destructor
  // tell a new throw from one already unwinding around it.
  explicit MembersReleasedIfThrown(std::vector<std::pair<std::string, Json>>& members) noexcept
      : members_(members), uncaught_(std::uncaught_exceptions()) {}
  ~MembersReleasedIfThrown() {
    // On a normal exit the counts are equal and nothing happens; a higher count means this scope
    // is being left by a throw.
    if (std::uncaught_exceptions() > uncaught_)
      for (auto& member : members_) release(member.second);
  }
  MembersReleasedIfThrown(const MembersReleasedIfThrown&) = delete;
  MembersReleasedIfThrown& operator=(const MembersReleasedIfThrown&) = delete;

 private:
  std::vector<std::pair<std::string, Json>>& members_;
  const int uncaught_;
};

constexpr std::uint64_t heap_block(std::uint64_t n) { return heap_block_bytes(n); }

using ObjectSlot = Json::object_t::value_type;
// The characters a std::string holds without a heap block of its own.
constexpr std::size_t kInPlaceChars = 15;
// One entry of an unordered_map<string_view, size_t>: its node block, and
// its share of the bucket arrays (up to two per entry while they grow).
constexpr std::uint64_t kIndexEntryBytes =
    heap_block(sizeof(void*) + sizeof(std::string_view) + 2 * sizeof(std::size_t)) + 3 * sizeof(void*);

// loads() counts nothing.
struct Uncounted {
  // Lets Reader drop its sizing work at compile time through `if constexpr`, so an unbounded parse
  // does not scan each text twice.
  static constexpr bool counts = false;
  void charge(std::uint64_t) {}
  void release(std::uint64_t) {}
};

// What a bounded parse holds at once, charged before each block is made:
// the result's slot; per text its string object and, past the in-place
// buffer, its characters; per list and map its container object and its
// slot array (old and new both while it grows); per map the index of its
// keys while its duplicates are sought.
struct Counted {
  static constexpr bool counts = true;
  std::uint64_t most;
  std::uint64_t held = 0;
  void charge(std::uint64_t n) {
    // Written as a subtraction so that it cannot overflow: `held` never exceeds `most`, whereas
    // held + n could wrap for a huge n. With most 100 and held 90, a charge of 10 passes and one
    // of 11 throws, leaving `held` as it was.
    if (n > most - held)
      throw JsonTooLarge("the parsed value would take more than " + std::to_string(most) + " bytes of memory");
    held += n;
  }
  // Must be given the same amount that was charged earlier; a larger one would wrap the unsigned
  // count and make later charges meaningless.
  void release(std::uint64_t n) { held -= n; }
};

// One Reader parses one text once. Every method reads at the shared cursor `p_` and leaves it just
// past what it consumed, and white space is skipped by the callers before they ask for a value.
// The text is held as a view and has to outlive the parse.
template <typename Count>
class Reader {
 public:
  explicit Reader(std::string_view text, Count count = {}) : s_(text), count_(count) {}

  const Count& count() const { return count_; }

  Json parse() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_ws();
    count_.charge(sizeof(Json));
    Json v = value(0);
    // The value is complete here, but trailing text can still make the parse fail, and the guard
    // then releases the whole tree.
    const ReleasedIfThrown held(v);
    skip_ws();
    if (p_ != s_.size()) fail("Extra data", p_);
    return v;
  }

 private:
  [[noreturn]] void fail(const char* msg, std::size_t byte_pos) const {
    // Position in characters, as Python counts it.
    std::string_view before = s_.substr(0, std::min(byte_pos, s_.size()));
    std::size_t pos = byte_to_cp(s_, before.size());
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t nl = before.rfind('\n');
    // Both numbers are in characters, the column counted from 1. For an x after a line break and
    // one space, with the break at character 3, pos is 5 and the column is 5 - 3 = 2.
    std::size_t col = nl == std::string_view::npos ? pos + 1 : pos - byte_to_cp(s_, nl);
    throw ValueError(std::string(msg) + ": line " + std::to_string(line) + " column " +
                     std::to_string(col) + " (char " + std::to_string(pos) + ")");
  }

  void skip_ws() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }

  bool starts_with(std::string_view lit) const { return s_.substr(p_, lit.size()) == lit; }

  // `depth` counts the containers already open around this value; a list or object opens one more.
  // Scalars do not add to it. The first character decides the case, and a word that does not match
  // in full falls through to the error at the end.
  Json value(int depth) {
    if (p_ >= s_.size()) fail("Expecting value", p_);
    char c = s_[p_];
    switch (c) {
      case '"': {
        // Pays for the string object, which nlohmann keeps in a block of its own; reserve_text
        // then pays for the characters if they need a block too.
        count_.charge(heap_block(sizeof(Json::string_t)));
        std::string str;
        reserve_text(str);
        string(str);
        return Json(std::move(str));
      }
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case 'n':
        if (starts_with("null")) {
          p_ += 4;
          return Json(nullptr);
        }
        break;
      case 't':
        if (starts_with("true")) {
          p_ += 4;
          return Json(true);
        }
        break;
      case 'f':
        if (starts_with("false")) {
          p_ += 5;
          return Json(false);
        }
        break;
      case 'N':
        // NaN and the infinities are accepted although standard JSON lacks them, as Python's
        // reader does.
        if (starts_with("NaN")) {
          p_ += 3;
          return Json(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case 'I':
        if (starts_with("Infinity")) {
          p_ += 8;
          return Json(std::numeric_limits<double>::infinity());
        }
        break;
      case '-':
        // Tested before number(), which would reject a minus sign that no digit follows.
        if (starts_with("-Infinity")) {
          p_ += 9;
          return Json(-std::numeric_limits<double>::infinity());
        }
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
        break;
    }
    fail("Expecting value", p_);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?
  Json number() {
    std::size_t start = p_;
    bool neg = false;
    if (s_[p_] == '-') {
      neg = true;
      ++p_;
    }
    if (p_ >= s_.size() || !digit(s_[p_])) fail("Expecting value", start);
    // A leading zero ends the integer part, so "012" reads as 0 with the cursor on the 1, and the
    // caller then reports the leftover digits.
    if (s_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < s_.size() && digit(s_[p_])) ++p_;
    }
    std::size_t int_end = p_;
    bool is_float = false;
    // The point is consumed only if a digit follows. In "1." the number is the integer 1 and the
    // point is left for the caller to reject.
    if (p_ + 1 < s_.size() && s_[p_] == '.' && digit(s_[p_ + 1])) {
      is_float = true;
      p_ += 2;
      while (p_ < s_.size() && digit(s_[p_])) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      // Looks ahead with `q` and moves the cursor only once a digit is found, so "1e+" yields 1
      // and leaves the "e+" unread. An exponent makes the number a float even if its value is
      // whole: "1e5" is a float.
      std::size_t q = p_ + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && digit(s_[q])) {
        is_float = true;
        while (q < s_.size() && digit(s_[q])) ++q;
        p_ = q;
      }
    }
    std::string_view digits = s_.substr(start + (neg ? 1 : 0), p_ - start - (neg ? 1 : 0));
    if (!is_float) {
      std::string_view ints = s_.substr(start + (neg ? 1 : 0), int_end - start - (neg ? 1 : 0));
      // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
      // wrap.
      if (ints.size() <= 19) {
        std::uint64_t u = 0;
        for (char c : ints) u = u * 10 + static_cast<std::uint64_t>(c - '0');
        if (neg) {
          // The negative range reaches one further than the positive, down to -2^63. Subtracting
          // from 0 in unsigned arithmetic gives the two's complement pattern, so 5 becomes -5 and
          // 2^63 becomes the smallest int64 without signed overflow. A larger magnitude drops
          // through to the float below.
          if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
            return Json(static_cast<std::int64_t>(0 - u));
        } else if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Json(static_cast<std::int64_t>(u));
        } else {
          return Json(u);
        }
      } else if (!neg && ints.size() == 20 && ints <= std::string_view("18446744073709551615")) {
        std::uint64_t u = 0;
        for (char c : ints) u = u * 10 + static_cast<std::uint64_t>(c - '0');
        return Json(u);
      }
      // Too large for 64 bits: kept as a float.
    }
    double d = parse_decimal(digits);
    // The sign is applied last, so "-0.0" keeps its negative zero, while "-0" has already been
    // returned above as the integer 0.
    return Json(neg ? -d : d);
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads 4 hex digits at p (after "\u"); -1 when they are not.
  int u4_at(std::size_t p) const {
    // Keeps the digits within the text, so an escape cut off by the end of input counts as
    // invalid.
    if (p + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hexval(s_[p + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // At an opening quote: a bounded parse charges and reserves the buffer the
  // text needs (its characters as written, at most: escapes only shorten
  // them) before it is read.
  void reserve_text(std::string& out) {
    if constexpr (Count::counts) {
      const std::size_t begin = p_ + 1;
      std::size_t from = begin;
      for (;;) {
        const void* quote = from < s_.size() ? std::memchr(s_.data() + from, '"', s_.size() - from) : nullptr;
        if (quote == nullptr) return;  // unterminated: string() says so
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(quote) - s_.data());
        std::size_t slashes = 0;
        while (at - slashes > begin && s_[at - 1 - slashes] == '\\') ++slashes;
        // A quote closes the text when an even number of backslashes stands before it, since they
        // pair off as escaped backslashes. One backslash escapes the quote and the search goes on
        // behind it. The backward count stops at `begin`, so it cannot run into whatever precedes
        // the text.
        if (slashes % 2 == 0) {
          const std::size_t length = at - begin;
          // A text that fits the buffer inside the empty string needs no block and is not charged.
          // The extra byte in the charge is for the terminating zero.
          if (length > out.capacity()) {
            count_.charge(heap_block(length + 1));
            out.reserve(length);
          }
          return;
        }
        from = at + 1;
      }
    }
  }

  // Room for one more item: a bounded parse grows the slot array itself,
  // as push_back would (one, then twice the size), charging the new array
  // before it is made and releasing the old once it is gone.
  template <typename V>
  void make_room(V& items) {
    if constexpr (Count::counts) {
      const std::size_t had = items.capacity();
      if (items.size() < had) return;
      // Capacities go 1, 2, 4, 8 and so on. Growing from 4 to 8 slots holds both arrays for a
      // moment, so the count peaks at 12 slots before the old 4 are given back.
      const std::size_t wanted = had == 0 ? 1 : 2 * had;
      count_.charge(heap_block(wanted * sizeof(typename V::value_type)));
      items.reserve(wanted);
      if (had != 0) count_.release(heap_block(had * sizeof(typename V::value_type)));
    }
  }

  // At an opening quote; reads the string into `out`.
  void string(std::string& out) {
    // Kept for the error message: an unterminated string is reported at its opening quote, not at
    // the end of the text.
    std::size_t begin = p_;
    ++p_;
    for (;;) {
      // Copy a run of plain bytes.
      std::size_t run = p_;
      while (p_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[p_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(s_.data() + run, p_ - run);
      if (p_ >= s_.size()) fail("Unterminated string starting at", begin);
      auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return;
      }
      // Raw control characters, line breaks included, are not allowed inside a string and have to
      // be written as escapes.
      if (c < 0x20) fail("Invalid control character at", p_);
      if (c >= 0x80) {
        std::size_t at = p_;
        char32_t cp = next_code_point(s_, p_);
        // A U+FFFD spelled out in the text takes three bytes and is accepted; one that moved the
        // cursor a single byte marks malformed UTF-8. Unlike the writer, which substitutes, the
        // reader refuses it.
        if (cp == 0xFFFD && p_ - at == 1) fail("Invalid UTF-8 at", at);
        out.append(s_.data() + at, p_ - at);
        continue;
      }
      // Backslash escape.
      if (p_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      char e = s_[p_ + 1];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int v = u4_at(p_ + 2);
          if (v < 0) fail("Invalid \\uXXXX escape", p_ + 1);
          char32_t cp = static_cast<char32_t>(v);
          std::size_t next = p_ + 6;
          // A high surrogate joins with the next escape only if that one is a low surrogate: D83D
          // and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If it is something else,
          // `next` stays in front of it, and the loop reads it as a character of its own.
          if (cp >= 0xD800 && cp <= 0xDBFF && next + 1 < s_.size() && s_[next] == '\\' &&
              s_[next + 1] == 'u') {
            int lo = u4_at(next + 2);
            if (lo < 0) fail("Invalid \\uXXXX escape", next + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              next += 6;
            }
          }
          // A lone surrogate cannot be held in UTF-8: it becomes U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, cp);
          // The cursor is already past the whole escape, so `continue` skips the two-byte step
          // that serves the short escapes.
          p_ = next;
          continue;
        }
        default:
          fail("Invalid \\escape", p_);
      }
      p_ += 2;
    }
  }

  Json array(int depth) {
    // Checked before any deeper call, so hostile or accidental nesting ends in an error instead of
    // exhausting the stack. Exactly kMaxDepth open containers are still allowed.
    if (depth > kMaxDepth) fail(NESTING_TOO_DEEP, p_);
    ++p_;  // '['
    count_.charge(heap_block(sizeof(Json::array_t)));
    Json result = Json::array();
    const ReleasedIfThrown held(result);
    auto& arr = result.get_ref<Json::array_t&>();
    skip_ws();
    // An immediate closing bracket is accepted only here. After a comma the loop asks for a value,
    // so a trailing comma fails with "Expecting value".
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      return result;
    }
    for (;;) {
      skip_ws();
      // Room is made before the item is read, so the push_back below does not reallocate in a
      // bounded parse, where growth would go uncounted.
      make_room(arr);
      Json item = value(depth);
      // Covers the gap in which the item exists but is not yet part of the list; after the move it
      // has nothing left to release.
      const ReleasedIfThrown held_item(item);
      arr.push_back(std::move(item));
      skip_ws();
      if (p_ < s_.size() && s_[p_] == ']') {
        ++p_;
        return result;
      }
      if (p_ >= s_.size() || s_[p_] != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
    }
  }

  Json object(int depth) {
    if (depth > kMaxDepth) fail(NESTING_TOO_DEEP, p_);
    ++p_;  // '{'
    count_.charge(heap_block(sizeof(Json::object_t)));
    // Members are gathered in a plain vector first, since duplicate keys can be settled only when
    // all of them are known. An empty object returns before that step.
    std::vector<std::pair<std::string, Json>> members;
    const MembersReleasedIfThrown held(members);
    skip_ws();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      return Json::object();
    }
    for (;;) {
      skip_ws();
      if (p_ >= s_.size() || s_[p_] != '"')
        fail("Expecting property name enclosed in double quotes", p_);
      std::string key;
      reserve_text(key);
      string(key);
      skip_ws();
      if (p_ >= s_.size() || s_[p_] != ':') fail("Expecting ':' delimiter", p_);
      ++p_;
      skip_ws();
      Json v = value(depth);
      const ReleasedIfThrown held_value(v);
      make_room(members);
      members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (p_ < s_.size() && s_[p_] == '}') {
        ++p_;
        break;
      }
      if (p_ >= s_.size() || s_[p_] != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      skip_ws();
      // Catches a trailing comma right after it, so an object does not end in a comma followed by
      // its closing brace.
      if (p_ >= s_.size() || s_[p_] != '"')
        fail("Expecting property name enclosed in double quotes", p_);
    }
    if constexpr (Count::counts) {
      // The members' slot array goes once they are moved into the map.
      const std::uint64_t members_block = heap_block(members.capacity() * sizeof(members[0]));
      Json result = build_object(std::move(members));
      count_.release(members_block);
      return result;
    } else {
      return build_object(std::move(members));
    }
  }

  // A duplicate key keeps its first position and its last value, as a dict does.
  Json build_object(std::vector<std::pair<std::string, Json>>&& members) {
    Json result = Json::object();
    const ReleasedIfThrown held(result);
    auto& obj = result.get_ref<Json::object_t&>();
    // Appending through the base container avoids the linear key search that the ordered map makes
    // on each insertion, which would make large objects quadratic to build.
    auto& vec = static_cast<Json::object_t::Container&>(obj);
    count_.charge(heap_block(members.size() * sizeof(ObjectSlot)));
    vec.reserve(members.size());
    bool dups = false;
    // Up to eight members are compared pairwise, at most 28 comparisons, without allocating an
    // index.
    if (members.size() <= 8) {
      for (std::size_t i = 1; i < members.size() && !dups; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (members[i].first == members[j].first) {
            dups = true;
            break;
          }
    } else {
      // The views point into the keys held by `members`, so no key may be moved while the index is
      // alive. It goes out of scope before the moves below.
      std::unordered_map<std::string_view, std::size_t> seen;
      count_.charge(members.size() * kIndexEntryBytes);
      seen.reserve(members.size());
      for (std::size_t i = 0; i < members.size(); ++i)
        if (!seen.emplace(members[i].first, i).second) {
          dups = true;
          break;
        }
      count_.release(members.size() * kIndexEntryBytes);
    }
    if (!dups) {
      for (auto& m : members) vec.emplace_back(std::move(m.first), std::move(m.second));
      return result;
    }
    // The two indexes hold one entry per distinct key each; each key is
    // copied into the map.
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Ends up with the position of each key's last occurrence. For keys a, b, a with values 1,
      // 2, 3 it maps a to 2 and b to 1.
      const auto [at, added] = last.try_emplace(members[i].first, i);
      if (added) {
        count_.charge(2 * kIndexEntryBytes);
      } else {
        at->second = i;
      }
    }
    std::unordered_map<std::string_view, bool> placed;
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::string_view k = members[i].first;
      // Looking up an absent key inserts false, so a key's first occurrence goes on and later ones
      // are skipped. In the example this places a with value 3, then b with value 2.
      if (placed[k]) continue;
      placed[k] = true;
      std::size_t src = last[k];
      if (k.size() > kInPlaceChars) count_.charge(heap_block(k.size() + 1));
      // The key is copied, not moved, because `last` and `placed` still hold views into it.
      vec.emplace_back(members[i].first, std::move(members[src].second));
    }
    // The values a later one replaced go with the members, taking no memory.
    for (auto& m : members) release(m.second);
    // Gives back the indexes alone. The charges for replaced values and for the original key texts
    // stay in the count, so a text with duplicate keys may be counted higher than its finished
    // value needs.
    count_.release(last.size() * 2 * kIndexEntryBytes);
    return result;
  }

  std::string_view s_;
  // Byte offset of the next unread character. It may equal the size of the text, so methods
  // compare it with the size before reading.
  std::size_t p_ = 0;
  Count count_;
};

}  // namespace

Json loads(std::string_view text) { return Reader<Uncounted>(text).parse(); }

// Throws JsonTooLarge as soon as a charge would pass `most_bytes`, and ValueError for malformed
// text; in both cases `bytes` is left unwritten. On success it receives what is still charged at
// the end, not the peak during the parse.
Json loads_bounded(std::string_view text, std::uint64_t most_bytes, std::uint64_t* bytes) {
  Reader<Counted> reader(text, Counted{most_bytes});
  Json value = reader.parse();
  if (bytes != nullptr) *bytes = reader.count().held;
  return value;
}

// ---------------------------------------------------------------------------
// Truthiness and type names

namespace {

// Follows Python's rules: null, false, zero and anything empty are false. The string "0" and a
// list holding one null are true, because only length counts for them.
template <typename J>
bool truthy_impl(const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      return false;
    case value_t::boolean:
      return v.template get<bool>();
    case value_t::number_integer:
      return v.template get<std::int64_t>() != 0;
    case value_t::number_unsigned:
      return v.template get<std::uint64_t>() != 0;
    case value_t::number_float:
      return v.template get<double>() != 0.0;  // NaN is true, as in Python
    case value_t::string:
      return !v.template get_ref<const typename J::string_t&>().empty();
    case value_t::array:
    case value_t::object:
    case value_t::binary:
      return !v.empty();
  }
  return false;
}

}  // namespace

bool truthy(const Json& value) { return truthy_impl(value); }
bool truthy(const SortedJson& value) { return truthy_impl(value); }

// Searches depth first and returns the first fault, or nullopt if there is none. The path grows on
// the way down: from "x", the second item of member "a" is named "x.a[1]".
std::optional<std::string> json_utf8_fault(const Json& value, const std::string& path) {
  if (value.is_string()) return utf8_text_fault(path, value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto fault = json_utf8_fault(value[i], path + "[" + std::to_string(i) + "]")) return fault;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A bad key is named by the object's path, never by its own bytes.
      if (auto fault = utf8_text_fault(path + " key", it.key())) return fault;
      // Runs after the key has passed its own check, so the bytes added to the path are valid
      // text.
      if (auto fault = json_utf8_fault(it.value(), path + "." + it.key())) return fault;
    }
  }
  return std::nullopt;
}

const char* py_type_name(const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      return "NoneType";
    case value_t::boolean:
      return "bool";
    case value_t::number_integer:
    case value_t::number_unsigned:
      return "int";
    case value_t::number_float:
      return "float";
    case value_t::string:
      return "str";
    case value_t::array:
      return "list";
    case value_t::object:
      return "dict";
    case value_t::binary:
      return "bytes";
  }
  return "object";
}

// A string comes back bare, without quotes. Lists and objects come back as JSON text, so a true
// inside one reads "true", while a true on its own reads "True". A binary value ends in the
// TypeError from dumps().
std::string py_str(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return float_repr(value.get<double>());
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::null: return "None";
    default: return dumps(value);
  }
}

namespace {

// Strings are quoted at every level and containers use Python's spelling, so a true inside a list
// gives "True" here, unlike in py_str. The remaining scalars read the same either way and are left
// to py_str.
void append_py_repr(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: out += py_repr(std::string_view(value.get_ref<const std::string&>())); return;
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(std::string_view(key));
        out += ": ";
        append_py_repr(out, item);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_py_repr(out, item);
      }
      out.push_back(']');
      return;
    }
    default: out += py_str(value); return;
  }
}

}  // namespace

// The constraint accepts exactly Json. Without it, a string argument could be drawn to this
// template instead of the overload that takes a string_view.
template <typename T>
  requires std::same_as<T, Json>
std::string py_repr(const T& value) {
  std::string out;
  append_py_repr(out, value);
  return out;
}
// The template's body is in this source file, so this instantiation is what gives other
// translation units something to link to.
template std::string py_repr<Json>(const Json& value);

}  // namespace orvel::base
