#pragma once
// JSON text as the Python json module writes and reads it.
//
// Values are nlohmann::ordered_json (insertion order kept) or nlohmann::json.
// This header only forward-declares them; include <nlohmann/json.hpp> where the
// values are built or inspected.
#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"

namespace orvel::base {

using Json = nlohmann::ordered_json;  // the default: key order as inserted
using SortedJson = nlohmann::json;    // std::map keys, always sorted

struct JsonStyle {
  // item and key separators: Python's default json.dumps(...) layout
  // (", " and ": "), or compact ("," and ":").
  bool compact = false;
  // indent < 0: one line. indent >= 0: pretty, items separated by "," + newline
  // (Python's layout when indent is given), key separator ": " (":" when compact).
  int indent = -1;
  bool sort_keys = false;
  // ensure_ascii: every non-ASCII code point as \uXXXX (lower-case hex),
  // surrogate pairs above U+FFFF. false writes UTF-8 as it stands.
  bool ensure_ascii = true;
  // allow_nan: NaN, Infinity, -Infinity literals. false throws ValueError
  // "Out of range float values are not JSON compliant".
  bool allow_nan = true;
};

// The form a store keeps a record's JSON text in (a node's record column, in
// clear and sealed): the default layout, every character written as UTF-8 as
// it stands (quotes, backslashes and control characters still escaped), so
// that a text takes in the store what it takes in an export line rather than
// up to three times that as escapes. A reader sees the same values either way.
inline constexpr JsonStyle STORED_RECORD_STYLE = [] {
  JsonStyle style;
  style.ensure_ascii = false;
  return style;
}();

// json.dumps: floats in Python repr form ("1.0", "1e-05"), integers as integers.
std::string dumps(const Json& value, const JsonStyle& style = {});
std::string dumps(const SortedJson& value, const JsonStyle& style = {});
// dumps() of an object as if its members `keys` were erased from a copy (the
// object is not copied); of any other value, dumps().
std::string dumps_without(const Json& object, std::initializer_list<std::string_view> keys,
                          const JsonStyle& style = {});
// The canonical form used where bytes are hashed or compared: sorted keys,
// compact separators, ASCII only.
std::string dumps_canonical(const Json& value);

// The bytes write_json_string(out, s, ensure_ascii) writes between the
// quotes, counted in one pass over `s` with nothing allocated: a printable
// ASCII character 1, a quote, a backslash and \b \f \n \r \t 2, another
// control character 6 (DEL 1 where UTF-8 is written as it stands); a
// character of two to four bytes its own bytes where UTF-8 is written as it
// stands, else 6 (\uXXXX) and 12 above U+FFFF (a surrogate pair); a byte
// that is no UTF-8 what its U+FFFD takes (3, or 6 escaped). No character
// takes more escaped to ASCII than written as UTF-8, so the count with
// `ensure_ascii` bounds a text in either form.
std::uint64_t json_escaped_bytes(std::string_view s, bool ensure_ascii = true);
// The most a number takes once written: a double's shortest round-trip
// form at its longest ("-2.2250738585072014e-308"); an integer, NaN and the
// infinities take less.
inline constexpr std::uint64_t NUMBER_MOST_BYTES = 24;
// A number written at that length.
inline constexpr double NUMBER_AT_LONGEST = -2.2250738585072014e-308;
// The most bytes dumps() writes `value` in, on one line (blanks after the
// separators or none, keys sorted or not): each text as json_escaped_bytes
// counts it, each number at its longest form. Counted without writing it.
// With `ensure_ascii` the count bounds both forms of the texts; without, it
// bounds the form that writes UTF-8 as it stands (an export line, a stored
// record).
std::uint64_t dumps_most_bytes(const Json& value, bool ensure_ascii = true);

// The pieces dumps() writes a text and a float with, for writers that build
// JSON text without a Json value. A text's bytes that are not UTF-8 are
// written as U+FFFD; a float is in repr form, and NaN or an infinity is a
// literal when `allow_nan`, a ValueError otherwise.
void write_json_string(std::string& out, std::string_view s, bool ensure_ascii = true);
void write_json_float(std::string& out, double d, bool allow_nan = true);

// json.loads: strict JSON plus the NaN, Infinity and -Infinity literals;
// duplicate keys keep the last value. Integers that do not fit int64/uint64
// become floats. Throws ValueError with the position on malformed text or
// invalid UTF-8.
Json loads(std::string_view text);
// The deepest nesting of lists and maps loads() reads: a value at a deeper
// level fails with "Maximum nesting depth exceeded" and its position.
inline constexpr int kMaxDepth = 1000;
inline constexpr const char* NESTING_TOO_DEEP = "Maximum nesting depth exceeded";

// Empties `value` from its innermost lists and maps outwards, so that what
// is left of it (an empty list or map) goes without taking memory. The
// library's destructor of a list or a map moves its members into a list it
// allocates first (so that a deep value does not recurse); with memory
// exhausted that allocation throws where nothing may (a destructor, an
// unwinding) and ends the program. A value that may go while memory is
// short (a parse that failed, a record dropped on an error) goes through
// this first. Recurses once per level of nesting.
void release(Json& value) noexcept;
void release(SortedJson& value) noexcept;
// A value that goes through release() when an error (an allocation that
// fails among them) unwinds the scope it was made in: held beside a value
// that is built up, for the value's destructor to take no memory then.
class ReleasedIfThrown {
 public:
  explicit ReleasedIfThrown(Json& value) noexcept : value_(value), uncaught_(std::uncaught_exceptions()) {}
  ~ReleasedIfThrown() {
    if (std::uncaught_exceptions() > uncaught_) release(value_);
  }
  ReleasedIfThrown(const ReleasedIfThrown&) = delete;
  ReleasedIfThrown& operator=(const ReleasedIfThrown&) = delete;

 private:
  Json& value_;
  const int uncaught_;
};

// Whether `value` is the text `text`. The library's comparison of a value
// with a text makes a value of the text first, allocating where it may not
// throw: with memory exhausted it ends the program.
bool is_text(const Json& value, std::string_view text) noexcept;

// A bounded parse that stopped: its value would have passed its bound.
class JsonTooLarge : public Error {
 public:
  using Error::Error;
};

// loads() counting the memory its value takes while the parse builds it
// (each value's slot, the heap blocks of texts, lists and maps and of their
// slot arrays, old and new while one grows, and the key index of a large map
// while its duplicate keys are sought), charged before each block is made:
// throws JsonTooLarge before the count passes `most_bytes`, so that a short
// text of many small values cannot take more than that. `bytes`, when given,
// gets the count of the finished value. Within the bound: the value and the
// errors of loads().
Json loads_bounded(std::string_view text, std::uint64_t most_bytes, std::uint64_t* bytes = nullptr);
// The most a bounded parse counts at once for one byte of its text, whatever
// the text (a map of short keys whose duplicates are sought comes nearest).
inline constexpr std::uint64_t LOADS_BOUNDED_MOST_PER_BYTE = 48;
// What a heap block of `n` bytes takes, as the bounded parse counts it: the
// request and the allocator's 8-byte header, rounded up to 16 bytes, at least 32.
constexpr std::uint64_t heap_block_bytes(std::uint64_t n) {
  return n + 8 + 15 < 32 ? 32 : (n + 8 + 15) & ~std::uint64_t{15};
}
// What the text of a std::string takes beside the string itself: nothing
// while it fits in place (15 characters), else its heap block.
inline std::uint64_t text_heap_bytes(const std::string& text) {
  return text.capacity() > 15 ? heap_block_bytes(text.capacity() + 1) : 0;
}

// str() of a decoded JSON scalar as Python prints it: text unchanged,
// integers as digits, floats in repr form, True/False, None; a list or object
// as json.dumps writes it.
std::string py_str(const Json& value);

// repr() of a decoded JSON value as Python prints it: a dict as
// {'key': value, ...} in insertion order, a list as [a, b], text quoted as
// repr() quotes a str, True/False, None, floats in repr form. Takes a Json
// only (no conversion), so py_repr of text still picks the text overload.
template <typename T>
  requires std::same_as<T, Json>
std::string py_repr(const T& value);

// Python truthiness of a JSON value: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);
bool truthy(const SortedJson& value);

// The refusal (utf8_text_fault, text.hpp) of the first text in `value` that
// is not valid UTF-8, keys included, walked in order; the field is `path`
// followed by "[i]" for list items and ".key" for members (" key" for a key
// itself). Nothing when every text is valid.
std::optional<std::string> json_utf8_fault(const Json& value, const std::string& path);

// Python type name of a JSON value for messages: "NoneType", "bool", "int",
// "float", "str", "list", "dict".
const char* py_type_name(const Json& value);

}  // namespace orvel::base
