/*
 * Compares what the JSON functions write, read and count with exact bytes, messages and sizes,
 * many of them those Python gives for the same input. The writing tests share sample and style;
 * the bounded-parse tests share dense_texts, which builds inputs that are costly for their length.
 * One of them also measures the heap through mallinfo2, which is why malloc.h is needed. The rest
 * cover the order of keys, bad UTF-8, truthiness, the Python forms of values and the names of
 * errors. No state passes from one test to the next.
 */
#include <malloc.h>

#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/text.hpp"

namespace {

using orvel::base::dumps;
using orvel::base::Json;
using orvel::base::JsonStyle;
using orvel::base::loads;
using orvel::base::SortedJson;
using orvel::base::ValueError;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Every kind of value, keys in an order that differs from the sorted one.
Json sample() {
  // The order of insertion is part of the expected bytes of the unsorted styles, so adding or
  // moving a member changes each expected text below.
  Json v = Json::object();
  v["b"] = 1;
  // 1.0 has to stay a float and come out as 1.0, not 1; the last three values have no form in
  // standard JSON.
  v["a"] = Json::array({1.0, 2.5, 1e-05, std::nan(""), kInf, -kInf});
  v["\xC3\xA9"] = "x\"\\\n\r\t\b\f\x01\x7f\xF0\x9F\x98\x80\xC3\xBC";  // é: ... 😀 ü
  v["n"] = nullptr;
  v["t"] = true;
  v["f"] = false;
  v["e"] = Json::object();
  v["l"] = Json::array();
  v["i"] = -7;
  // The largest unsigned 64-bit value, which would come out as -1 if it passed through a signed
  // type.
  v["big"] = std::uint64_t{18446744073709551615ull};
  return v;
}

// An indent of -1 keeps the text on one line, while 0 breaks lines without indenting them.
JsonStyle style(bool compact, int indent, bool sort_keys, bool ensure_ascii = true) {
  JsonStyle s;
  s.compact = compact;
  s.indent = indent;
  s.sort_keys = sort_keys;
  s.ensure_ascii = ensure_ascii;
  return s;
}

// Bytes as Python's json.dumps writes them for the same value.
TEST(JsonDumps, MatchesPythonBytesForEachStyle) {
  struct Case {
    const char* name;
    JsonStyle style;
    std::string expected;
  };
  // Under indent2 the empty map and list stay on one line as {} and []. Without ensure_ascii, byte
  // 7f is written as it stands, but 01 is still escaped, since JSON allows no raw control
  // characters in a string.
  const Case cases[] = {
      {"default", style(false, -1, false),
       R"({"b": 1, "a": [1.0, 2.5, 1e-05, NaN, Infinity, -Infinity], "\u00e9": "x\"\\\n\r\t\b\f\u0001\u007f\ud83d\ude00\u00fc", "n": null, "t": true, "f": false, "e": {}, "l": [], "i": -7, "big": 18446744073709551615})"},
      {"sorted", style(false, -1, true),
       R"({"a": [1.0, 2.5, 1e-05, NaN, Infinity, -Infinity], "b": 1, "big": 18446744073709551615, "e": {}, "f": false, "i": -7, "l": [], "n": null, "t": true, "\u00e9": "x\"\\\n\r\t\b\f\u0001\u007f\ud83d\ude00\u00fc"})"},
      {"compact", style(true, -1, false),
       R"({"b":1,"a":[1.0,2.5,1e-05,NaN,Infinity,-Infinity],"\u00e9":"x\"\\\n\r\t\b\f\u0001\u007f\ud83d\ude00\u00fc","n":null,"t":true,"f":false,"e":{},"l":[],"i":-7,"big":18446744073709551615})"},
      {"indent2", style(false, 2, false),
       "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    2.5,\n    1e-05,\n    NaN,\n    Infinity,\n    -Infinity\n  ],\n"
       "  \"\\u00e9\": \"x\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u007f\\ud83d\\ude00\\u00fc\",\n  \"n\": null,\n"
       "  \"t\": true,\n  \"f\": false,\n  \"e\": {},\n  \"l\": [],\n  \"i\": -7,\n  \"big\": 18446744073709551615\n}"},
      {"not_ascii", style(false, -1, false, false),
       "{\"b\": 1, \"a\": [1.0, 2.5, 1e-05, NaN, Infinity, -Infinity], \"\xC3\xA9\": "
       "\"x\\\"\\\\\\n\\r\\t\\b\\f\\u0001\x7f\xF0\x9F\x98\x80\xC3\xBC\", \"n\": null, \"t\": true, "
       "\"f\": false, \"e\": {}, \"l\": [], \"i\": -7, \"big\": 18446744073709551615}"},
  };
  const Json v = sample();
  for (const auto& c : cases) EXPECT_EQ(dumps(v, c.style), c.expected) << c.name;
}

TEST(JsonDumps, IndentZeroAndNesting) {
  Json v = Json::object();
  v["a"] = Json::array({1, Json::object({{"b", Json::array()}})});
  // Each member and element gets its own line with no spaces before it, and the empty list inside
  // stays closed up.
  EXPECT_EQ(dumps(v, style(false, 0, false)), "{\n\"a\": [\n1,\n{\n\"b\": []\n}\n]\n}");
}

TEST(JsonDumps, SortsKeysByCodePoint) {
  Json v = Json::object();
  // U+FFFF and U+1F600 tell the possible orders apart: by UTF-16 units the emoji, starting with
  // d83d, would come before ffff, but by code point it comes last.
  for (auto [k, n] : {std::pair{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"z", 5},
                      {"\xF0\x9F\x98\x80", 6}, {"\xEF\xBF\xBF", 7}})
    v[k] = n;
  EXPECT_EQ(dumps(v, style(false, -1, true)),
            R"({"B": 3, "a": 2, "b": 1, "z": 5, "\u00e9": 4, "\uffff": 7, "\ud83d\ude00": 6})");
  EXPECT_EQ(orvel::base::dumps_canonical(v),
            R"({"B":3,"a":2,"b":1,"z":5,"\u00e9":4,"\uffff":7,"\ud83d\ude00":6})");
}

// Leaving members out writes what erasing them from a copy would, in every
// layout, wherever the members stand; a nested member of such a name stays.
TEST(JsonDumps, WithoutMembersAsIfTheyWereErased) {
  const Json nested = {{"skip", 1}, {"gone", 2}};
  // The skipped members stand first, in the middle, last and alone, since each place asks
  // something different of the commas. With both names left out, {"gone", "skip"} must become an
  // empty map. The list and the plain text hold no members of their own to skip and must come out
  // whole.
  const std::vector<Json> values = {
      Json{{"skip", 1}, {"b", nested}, {"a", 2}}, Json{{"b", 1}, {"skip", "x"}, {"a", 2}, {"gone", "y"}},
      Json{{"b", 1}, {"a", nested}, {"skip", nullptr}}, Json{{"skip", Json::array({1, 2})}},
      Json{{"gone", 1}, {"skip", 2}}, Json{{"b", 1}, {"a", 2}}, Json::object(), Json::array({nested}),
      Json("skip")};
  for (const auto& v : values) {
    for (const auto& st : {JsonStyle{}, style(true, -1, true), style(false, 2, false)}) {
      Json one = v, both = v;
      // The library's erase by key throws on a value that is not a map, so other kinds are
      // compared unchanged.
      if (v.is_object()) {
        one.erase("skip");
        both.erase("skip");
        both.erase("gone");
      }
      EXPECT_EQ(orvel::base::dumps_without(v, {"skip"}, st), dumps(one, st)) << dumps(v);
      EXPECT_EQ(orvel::base::dumps_without(v, {"skip", "gone"}, st), dumps(both, st)) << dumps(v);
    }
  }
}

TEST(JsonDumps, WorksForSortedJsonToo) {
  SortedJson v;
  // Inserted as z, then a, but written a first without sort_keys: this type holds its keys in
  // order.
  v["z"] = 1.0;
  v["a"] = "\xE2\x82\xAC";  // €
  EXPECT_EQ(dumps(v), R"({"a": "\u20ac", "z": 1.0})");
}

TEST(JsonDumps, NonFiniteRefusedWithoutAllowNan) {
  JsonStyle s;
  s.allow_nan = false;
  for (double d : {std::nan(""), kInf, -kInf}) {
    try {
      dumps(Json::array({d}), s);
      // Reached only if nothing was thrown; FAIL also leaves the test at once.
      FAIL() << "accepted " << d;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
  }
  // The refusal depends on the value and not on the type: finite floats still pass.
  EXPECT_EQ(dumps(Json::array({1.5}), s), "[1.5]");
}

TEST(JsonDumps, InvalidUtf8IsWrittenAsReplacementCharacter) {
  // The literal is split because a hex escape takes in every hex digit that follows it, and b is
  // one.
  EXPECT_EQ(dumps(Json("a\xFF" "b")), R"("a\ufffdb")");
}

// The count of a text's escaped bytes is what the writer writes between the
// quotes, in either form (escaped to ASCII, or UTF-8 as it stands): each
// ASCII character alone, texts of every script and of the code points at
// the edges of each length, and bytes that are no UTF-8 in every way a
// sequence goes wrong; then all of them in one text. The count escaped to
// ASCII bounds the text written as UTF-8 as well.
TEST(JsonEscapedBytes, CountsWhatTheWriterWritesOfEveryCharacterClassScriptAndBadByte) {
  using orvel::base::dumps_most_bytes;
  using orvel::base::json_escaped_bytes;
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases;
  // Built by length, so that the NUL character is a text of one byte; from a C string it would be
  // empty.
  for (int b = 0; b < 0x80; ++b) cases.push_back({"ASCII " + std::to_string(b), std::string(1, static_cast<char>(b))});
  const std::vector<Case> scripts = {
      {"Latin", "d\xC3\xA9j\xC3\xA0 vu, \xC3\x9F\xC3\xB8"},
      {"Greek", "\xCE\xB1\xCE\xB2\xCE\xB3 \xCE\xA9"},
      {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80!"},
      {"Armenian", "\xD5\x80\xD5\xA1\xD5\xB5"},
      {"Hebrew", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
      {"Arabic", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"},
      {"Devanagari", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"},
      {"Thai", "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5"},
      {"Georgian", "\xE1\x83\x92\xE1\x83\x90"},
      {"CJK", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97"},
      {"Hiragana", "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA"},
      {"Hangul", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
      {"combining mark", "e\xCC\x81"},
      {"emoji", "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
      {"CJK extension B", "\xF0\xA0\x80\x80\xF0\xAA\x9B\x96"},
      {"musical symbol", "\xF0\x9D\x84\x9E"},
      {"U+0080", "\xC2\x80"},
      {"U+07FF", "\xDF\xBF"},
      {"U+0800", "\xE0\xA0\x80"},
      {"U+D7FF", "\xED\x9F\xBF"},
      {"U+E000", "\xEE\x80\x80"},
      {"U+FEFF", "\xEF\xBB\xBF"},
      {"U+2028 and U+2029", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"U+FFFD as written", "\xEF\xBF\xBD"},
      {"U+FFFF", "\xEF\xBF\xBF"},
      {"U+10000", "\xF0\x90\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
  };
  const std::vector<Case> bad = {
      {"a lone continuation byte", "\x80"},
      {"another", "a\xBF" "b"},
      {"a two-byte sequence cut at the end", "\xC3"},
      {"a two-byte sequence cut before ASCII", "\xC3" "a"},
      {"a three-byte sequence cut", "\xE2\x82"},
      {"a three-byte sequence cut before another", "\xE2\x82\xE2\x82\xAC"},
      {"a four-byte sequence cut", "\xF0\x9F\x98"},
      {"an overlong two-byte NUL", "\xC0\x80"},
      {"an overlong two-byte", "\xC1\xBF"},
      {"an overlong three-byte", "\xE0\x80\xAF"},
      {"an overlong four-byte", "\xF0\x80\x80\x80"},
      {"a high surrogate", "\xED\xA0\x80"},
      {"a low surrogate", "\xED\xBF\xBF"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"a lead byte past U+10FFFF", "\xF5\x80\x80\x80"},
      {"a five-byte lead", "\xF8\x88\x80\x80\x80"},
      {"FE and FF", "\xFE\xFF"},
  };
  cases.insert(cases.end(), scripts.begin(), scripts.end());
  // Valid texts come before this index and invalid ones from it on, so new cases must go into the
  // list that fits them. The joined text is added last and counts as invalid, since it contains
  // the bad ones.
  const std::size_t first_bad = cases.size();
  cases.insert(cases.end(), bad.begin(), bad.end());
  Case all{"all of them in one text", ""};
  for (const auto& c : cases) all.text += c.text;
  cases.push_back(all);

  const auto written = [](const std::string& text, bool ascii) {
    std::string out;
    orvel::base::write_json_string(out, text, ascii);
    // The two quotes are not part of the count.
    return out.size() - 2;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const bool valid = orvel::base::is_valid_utf8(c.text);
    EXPECT_EQ(valid, i < first_bad);
    for (const bool ascii : {false, true}) {
      SCOPED_TRACE(ascii ? "escaped to ASCII" : "UTF-8 as it stands");
      JsonStyle style;
      style.ensure_ascii = ascii;
      const std::uint64_t count = json_escaped_bytes(c.text, ascii);
      EXPECT_EQ(written(c.text, ascii), dumps(Json(c.text), style).size() - 2);
      // For bad bytes the count may be higher than what is written, but not lower, so that it can
      // still serve as an upper bound.
      EXPECT_GE(count, written(c.text, ascii));
      if (valid) {
        EXPECT_EQ(count, written(c.text, ascii));
      }
      // As a key and as a value, in any layout.
      Json object = Json::object();
      object[c.text] = c.text;
      for (const bool compact : {false, true}) {
        style.compact = compact;
        // The bound has to cover the braces, quotes and separators around both copies of the text.
        EXPECT_LE(dumps(object, style).size(), dumps_most_bytes(object, ascii));
      }
    }
    // Escaping does not make a character shorter: the widest UTF-8 forms of 2, 3 and 4 bytes
    // become 6, 6 and 12.
    EXPECT_GE(json_escaped_bytes(c.text, true), written(c.text, false));
  }
}

TEST(JsonUtf8Fault, NamesTheFirstBadTextByItsPath) {
  using orvel::base::json_utf8_fault;
  const Json good = Json::array({"ok", Json{{"content", "caf\xC3\xA9"}, {"n", 1}}});
  EXPECT_EQ(json_utf8_fault(good, "items"), std::nullopt);
  Json bad = good;
  // This element becomes index 2, and its second tag holds the bad byte after one good one, which
  // gives items[2].tags[1] and offset 1.
  bad.push_back(Json{{"content", "fine"}, {"tags", Json::array({"a", "b\xFF"})}});
  EXPECT_EQ(json_utf8_fault(bad, "items"), "items[2].tags[1] is not valid UTF-8 text (byte 0xff at offset 1)");
  Json bad_key = Json::object();
  // A bad key is reported by the path of its map and the word key, with the offset counted inside
  // the key.
  bad_key["k\xFE"] = 1;
  EXPECT_EQ(json_utf8_fault(bad_key, "item"), "item key is not valid UTF-8 text (byte 0xfe at offset 1)");
  EXPECT_EQ(json_utf8_fault(Json("\xFF"), "items"), "items is not valid UTF-8 text (byte 0xff at offset 0)");
}

TEST(JsonLoads, NonFiniteLiteralsAndNumbers) {
  Json v = loads(R"([NaN, Infinity, -Infinity, 1, -0, 1.0, 1e2, -2.5E-3, 9223372036854775807,
                     -9223372036854775808, 18446744073709551615, 18446744073709551616, 1e400])");
  ASSERT_EQ(v.size(), 13u);
  EXPECT_TRUE(std::isnan(v[0].get<double>()));
  EXPECT_EQ(v[1].get<double>(), kInf);
  EXPECT_EQ(v[2].get<double>(), -kInf);
  EXPECT_TRUE(v[3].is_number_integer());
  EXPECT_EQ(v[3].get<long long>(), 1);
  // -0 has neither fraction nor exponent, so it is read as an integer.
  EXPECT_TRUE(v[4].is_number_integer());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_EQ(v[6].get<double>(), 100.0);
  EXPECT_EQ(v[7].get<double>(), -2.5e-3);
  // The next three checks walk the edges of 64 bits: the largest signed value, the smallest signed
  // value, and the largest unsigned one, which needs the unsigned type.
  EXPECT_EQ(v[8].get<long long>(), 9223372036854775807LL);
  EXPECT_EQ(v[9].get<long long>(), std::numeric_limits<long long>::min());
  EXPECT_EQ(v[10].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(v[11].is_number_float());  // beyond 64 bits
  // 1e400 is past the range of a double and becomes infinity instead of being refused.
  EXPECT_EQ(v[12].get<double>(), kInf);
  // Written back, the literals read the same.
  EXPECT_EQ(dumps(loads("[NaN, -Infinity, 1.0, 1e-05]")), "[NaN, -Infinity, 1.0, 1e-05]");
}

TEST(JsonLoads, StringsEscapesAndSurrogates) {
  // A raw string, so the backslashes reach the parser and are not resolved by the C++ compiler.
  Json v = loads(R"(["\ud83d\ude00", "\u00e9\/\"\\\b\f\n\r\t", "\ud800x", "\udc00", "caf\u00E9"])");
  // The two escapes d83d and de00 form one code point, U+1F600, written as four UTF-8 bytes.
  EXPECT_EQ(v[0], "\xF0\x9F\x98\x80");
  EXPECT_EQ(v[1], "\xC3\xA9/\"\\\b\f\n\r\t");
  // Only the surrogate is replaced; the x after it must survive.
  EXPECT_EQ(v[2], "\xEF\xBF\xBDx");  // lone surrogate -> U+FFFD
  EXPECT_EQ(v[3], "\xEF\xBF\xBD");
  EXPECT_EQ(v[4], "caf\xC3\xA9");
  EXPECT_EQ(loads("\"\xE2\x82\xAC\""), "\xE2\x82\xAC");  // raw UTF-8 passes
}

TEST(JsonLoads, ObjectsKeepFirstPositionAndLastValue) {
  // The second b overwrites the value 1 in place, so b stays ahead of a.
  Json v = loads(R"({"b": 1, "a": 2, "b": 3})");
  EXPECT_EQ(dumps(v), R"({"b": 3, "a": 2})");
  // Same rule for a large object (hashed duplicate check).
  std::string text = "{";
  for (int i = 0; i < 50; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k7\": \"last\"}";
  Json big = loads(text);
  // 51 members are read but k7 comes twice, so 50 remain, with k7 still at index 7.
  EXPECT_EQ(big.size(), 50u);
  EXPECT_EQ(big.begin().key(), "k0");
  EXPECT_EQ(big["k7"], "last");
  EXPECT_EQ(std::next(big.begin(), 7).key(), "k7");
}

TEST(JsonLoads, RefusalsCarryPythonMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"   ", "Expecting value: line 1 column 4 (char 3)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1]\n x", "Extra data: line 2 column 2 (char 5)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"-NaN", "Expecting value: line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"\"\xC3\xA9\" x", "Extra data: line 1 column 5 (char 4)"},  // counted in characters
      {"[\"\xFF\"]", "Invalid UTF-8 at: line 1 column 3 (char 2)"},
      {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
  };
  for (const auto& c : cases) {
    try {
      loads(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(JsonLoads, DeepNestingIsRefusedNotACrash) {
  std::string deep(100000, '[');
  EXPECT_THROW(loads(deep), ValueError);
  // Nesting of 500 levels must stay readable, so a limit on depth may not go below that.
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_NO_THROW(loads(ok));
}

// Dense texts of about `size` bytes: the shapes that build the most for the
// fewest bytes, and the writer's own long values.
std::vector<std::pair<std::string, std::string>> dense_texts(std::size_t size) {
  // The 2 stands for the comma and the closing bracket, so a list of several items ends up shorter
  // than size. For size 4096 and the item 0 this gives 2047 zeros in 4095 bytes.
  const auto list_of = [size](const std::string& item) {
    std::string text = "[" + item;
    while (text.size() + item.size() + 2 < size) text += "," + item;
    return text + "]";
  };
  // The member function gets a running number, from which it can make a distinct key. The text in
  // last is added after the loop without a check of its own, which is what the 16 spare bytes
  // leave room for; it brings its own comma.
  const auto map_of = [size](const std::function<std::string(std::size_t)>& member, const std::string& last) {
    std::string text = "{";
    for (std::size_t i = 0; text.size() + 16 < size; ++i) text += (i == 0 ? "" : ",") + member(i);
    return text + last + "}";
  };
  // The shortest distinct keys: the number in base 62.
  const auto short_key = [](std::size_t i) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string key;
    // The loop runs at least once, so 0 gives the key "0" and not an empty one.
    do {
      // Digits come out lowest first and so go in at the front: 61 gives Z, and 62 gives 0 and
      // then 1 before it, which reads 10.
      key.insert(key.begin(), digits[i % 62]);
      i /= 62;
    } while (i != 0);
    return "\"" + key + "\"";
  };
  // The nested lists ignore size, because depth is what they test. The text of escapes needs an
  // even number of backslashes, or the last would escape the closing quote: size 4096 gives 4094
  // of them, one \n escape and 2046 escaped backslashes.
  return {
      {"empty lists", list_of("[]")},
      {"empty texts", list_of("\"\"")},
      {"empty maps", list_of("{}")},
      {"zeros", list_of("0")},
      {"lists of one text", list_of("[\"\"]")},
      {"short keys", map_of([&](std::size_t i) { return short_key(i) + ":\"\""; }, "")},
      {"short keys, the first again at the end", map_of([&](std::size_t i) { return short_key(i) + ":0"; },
                                                        "," + short_key(0) + ":1")},
      {"one key again and again", map_of([](std::size_t) { return std::string("\"\":0"); }, "")},
      {"nested lists", std::string(500, '[') + std::string(500, ']')},
      {"ids", list_of("\"0005b7f2-b3c4-40e4-b614-77b027ffd536\"")},
      {"floats", list_of("0.012345678901234567")},
      {"a text", "\"" + std::string(size - 2, 'x') + "\""},
      {"a text of escapes", "\"" + std::string(size / 2 * 2 - 2, '\\').replace(0, 2, "\\n") + "\""},
  };
}

TEST(JsonLoadsBounded, WithinTheBoundItReadsAsLoadsReads) {
  std::string big_map = "{";
  for (int i = 0; i < 50; ++i) big_map += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Repeats a short key of the large map and then a long one, so that duplicates are resolved in
  // both parsers for either length.
  big_map += "\"k7\": \"last\", \"a long key that has a heap block\": 1, \"a long key that has a heap block\": 2}";
  std::vector<std::string> texts = {
      dumps(sample()), R"({"b": 1, "a": 2, "b": 3})", big_map,
      R"(["\ud83d\ude00", "\u00e9\/\"\\\b\f\n\r\t", "\ud800x", "caf\u00E9", "a\\\"b"])",
      R"([NaN, -Infinity, 1, -0, 1e400, 18446744073709551616, true, null, [], {}, [[{}]]])",
      // Refused alike.
      "", "[1,]", "{\"a\" 1}", "\"abc", "\"abc\\\"", "\"a\tb\"", "[\"\xFF\"]", "[1]\n x",
      std::string(100000, '['),
  };
  for (const auto& [name, text] : dense_texts(4096)) texts.push_back(text);
  // Turns a result or a refusal into one comparable text. The exclamation mark keeps them apart,
  // since no JSON text begins with it. Comparing text also works for NaN, which is not equal to
  // itself as a value.
  const auto read = [](const std::function<Json()>& parse) {
    try {
      return dumps(parse());
    } catch (const ValueError& e) {
      return "!" + std::string(e.what());
    }
  };
  for (const auto& text : texts) {
    // Some of the texts are very long, so only the start goes into a failure message.
    SCOPED_TRACE(text.substr(0, 80));
    const std::string expected = read([&] { return loads(text); });
    // The bound of 1 GiB is far above what these texts need, so only the parsing itself is
    // compared.
    EXPECT_EQ(read([&] { return orvel::base::loads_bounded(text, std::uint64_t{1} << 30); }), expected);
  }
}

// The count stops a parse before it takes more than its bound; no text needs
// more than its share per byte; and the count is what the value takes.
TEST(JsonLoadsBounded, TheCountBoundsWhatTheParseBuilds) {
  using orvel::base::JsonTooLarge;
  using orvel::base::loads_bounded;
  for (const auto& [name, text] : dense_texts(std::size_t{256} << 10)) {
    SCOPED_TRACE(name);
    std::uint64_t bytes = 0;
#ifndef __SANITIZE_ADDRESS__
    // Adds the heap blocks in use and those mapped on their own, since a long text may be served
    // by either.
    const auto in_use = [] {
      const struct mallinfo2 m = mallinfo2();
      return static_cast<double>(m.uordblks + m.hblkhd);
    };
    // Taken right before the parse, so that the difference is due to the value and not to the
    // texts already held.
    const double before = in_use();
    {
      // The bound is the greatest share per byte times the length; a shape that needs more would
      // throw here and fail the test. The value must stay alive until the heap is read again.
      const Json value = loads_bounded(text, orvel::base::LOADS_BOUNDED_MOST_PER_BYTE * text.size(), &bytes);
      const double taken = in_use() - before;
      // The count may fall a little short of the heap or exceed it by a quarter: for 1,000,000
      // bytes taken it must lie between 900,000 and 1,250,064. The 64 keeps the upper limit usable
      // for small values.
      EXPECT_GT(static_cast<double>(bytes), 0.9 * taken);
      EXPECT_LT(static_cast<double>(bytes), 1.25 * taken + 64);
    }
#else
    // The address sanitizer brings its own allocator, so the glibc figures would not describe this
    // heap; the count is still needed for the checks below.
    loads_bounded(text, orvel::base::LOADS_BOUNDED_MOST_PER_BYTE * text.size(), &bytes);
#endif
    // One byte less than the count must already be refused, so the count is not an overestimate of
    // what the parse asks for.
    EXPECT_THROW(loads_bounded(text, bytes - 1), JsonTooLarge);
    try {
      loads_bounded(text, bytes / 4);
      ADD_FAILURE() << "accepted";
    } catch (const JsonTooLarge& e) {
      // The message gives the caller's bound, not the size that would have been needed.
      EXPECT_EQ(std::string(e.what()),
                "the parsed value would take more than " + std::to_string(bytes / 4) + " bytes of memory");
    }
  }
}

TEST(JsonTruthy, PythonTruthiness) {
  // Zero is falsy in each form, negative zero included, and so are empty texts, lists and maps.
  for (const char* falsy : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(orvel::base::truthy(loads(falsy))) << falsy;
  // What counts for a text, list or map is that it is not empty: "0" and [0] are truthy although
  // they hold a zero. NaN is truthy because it is not equal to zero.
  for (const char* t : {"true", "1", "-1", "0.5", "NaN", "\"0\"", "[0]", "{\"a\": null}"})
    EXPECT_TRUE(orvel::base::truthy(loads(t))) << t;
  EXPECT_FALSE(orvel::base::truthy(SortedJson::object()));
  EXPECT_STREQ(orvel::base::py_type_name(loads("1")), "int");
  EXPECT_STREQ(orvel::base::py_type_name(loads("1.0")), "float");
  EXPECT_STREQ(orvel::base::py_type_name(loads("null")), "NoneType");
  EXPECT_STREQ(orvel::base::py_type_name(loads("{}")), "dict");
}

}  // namespace

namespace {

TEST(JsonPyStr, ScalarsAsPythonPrintsThem) {
  using orvel::base::Json;
  // A text is given bare, without quotes, while numbers, booleans and null take their Python
  // spelling.
  const std::pair<Json, std::string> cases[] = {
      {Json("text"), "text"},       {Json(-3), "-3"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {Json(1.0), "1.0"},           {Json(1e-05), "1e-05"},
      {Json(true), "True"},         {Json(nullptr), "None"},
      {Json::parse("[1, 2.5]"), "[1, 2.5]"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(orvel::base::py_str(value), want) << value.dump();
}

}  // namespace

namespace {

TEST(JsonPyRepr, ValuesAsPythonReprPrintsThem) {
  using orvel::base::Json;
  // Quotes follow the content: it's holds a single quote and so gets double ones, while say "hi"
  // keeps single ones. The line break in the nested text is written as a backslash and n, and é
  // stays readable. NaN is nan here, unlike in dumps.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json::parse(R"({"b": 1, "a": [true, null, 2.0, 1e-05]})"), "{'b': 1, 'a': [True, None, 2.0, 1e-05]}"},
      {Json::parse(R"({"it's": "say \"hi\""})"), R"({"it's": 'say "hi"'})"},
      {Json::parse(R"({"k": {"nested": "x\ny"}})"), R"({'k': {'nested': 'x\ny'}})"},
      {Json("caf\u00e9"), "'caf\u00e9'"},
      {Json(-7), "-7"},
      {Json(std::nan("")), "nan"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(orvel::base::py_repr(value), want) << value.dump();
  // Text still takes the text overload.
  EXPECT_EQ(orvel::base::py_repr(std::string("a'b")), "\"a'b\"");
}

TEST(ErrorTypeName, UnqualifiedDynamicType) {
  const orvel::base::ValueError value_error("x");
  // Seen through the base class, so the name has to come from the object's dynamic type.
  const std::exception& as_base = value_error;
  EXPECT_EQ(orvel::base::error_type_name(as_base), "ValueError");
  EXPECT_EQ(orvel::base::error_type_name(std::out_of_range("x")), "out_of_range");
  // An error thrown with its cause kept is named by its own type.
  try {
    try {
      throw std::out_of_range("cause");
    } catch (const std::exception&) {
      // This throws a library type derived from both ValueError and std::nested_exception, so the
      // bare dynamic type would give the wrapper's name.
      std::throw_with_nested(orvel::base::ValueError("outer"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(orvel::base::error_type_name(e), "ValueError");
  }
  // RuntimeError is its own branch of the hierarchy, apart from ValueError.
  const orvel::base::RuntimeError runtime_error("y");
  // Going through the base pointer makes this a check at run time, and the pointer form gives null
  // on a mismatch instead of throwing.
  EXPECT_EQ(dynamic_cast<const orvel::base::ValueError*>(static_cast<const std::exception*>(&runtime_error)), nullptr);
}

}  // namespace
