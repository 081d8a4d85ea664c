/*
 * Pins down the regex wrapper on UTF-8 text: character classes, groups, anchoring, replacement,
 * errors and limits. Patterns are compiled by the Regex constructor with optional RegexOptions,
 * and searches hand back RegexMatch values that test false when nothing matched. Offsets are in
 * bytes, while stepping past an empty match moves by whole characters.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/regex.hpp"

namespace {

using namespace orvel::base;

std::vector<std::string> texts(const std::vector<RegexMatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.emplace_back(m.group());
  return out;
}

TEST(Regex, UnicodeClassesAndGroups) {
  Regex words(R"(\w+)");
  EXPECT_EQ(texts(words.find_all("h\xC3\xA9llo w\xC3\xB6rld_1 \xD9\xA3")),
            (std::vector<std::string>{"h\xC3\xA9llo", "w\xC3\xB6rld_1", "\xD9\xA3"}));
  RegexOptions ascii;
  // Without Unicode properties \w covers ASCII only, so é splits the word into "h" and "llo".
  ascii.ucp = false;
  EXPECT_EQ(texts(Regex(R"(\w+)", ascii).find_all("h\xC3\xA9llo")), (std::vector<std::string>{"h", "llo"}));

  Regex kv(R"((\w+)=(\d+)?)");
  RegexMatch m = kv.search("x: key=");
  ASSERT_TRUE(m);
  EXPECT_EQ(m.group_count(), 2u);
  EXPECT_EQ(m.group(1), "key");
  EXPECT_EQ(m.start(1), 3u);
  // Group 2 is optional and took no part in the match. Its text reads as empty, so only has_group
  // or a start of npos tells it from a group that matched nothing.
  EXPECT_FALSE(m.has_group(2));
  EXPECT_EQ(m.start(2), std::string::npos);
  EXPECT_EQ(m.group(2), "");

  RegexOptions ci;
  ci.ignore_case = true;
  EXPECT_TRUE(Regex("\xC3\x84PFEL", ci).contains("\xC3\xA4pfel"));  // Äpfel
}

TEST(Regex, MatchFullmatchAndAnchoring) {
  Regex digits(R"(\d+)");
  EXPECT_FALSE(digits.match("a12"));
  // The second argument moves the anchor: match must succeed exactly at offset 1, not somewhere
  // after it.
  EXPECT_TRUE(digits.match("a12", 1));
  EXPECT_TRUE(digits.fullmatch("123"));
  EXPECT_FALSE(digits.fullmatch("123a"));
  EXPECT_FALSE(digits.search("12", 5));  // start past the end
  RegexOptions ml;
  ml.multiline = true;
  EXPECT_EQ(Regex("^b", ml).search("a\nb").start(), 2u);
  EXPECT_FALSE(Regex("^b").search("a\nb"));
  RegexOptions dot;
  dot.dotall = true;
  EXPECT_TRUE(Regex("a.b", dot).contains("a\nb"));
  EXPECT_FALSE(Regex("a.b").contains("a\nb"));
}

TEST(Regex, EmptyMatchesAdvanceLikePython) {
  // x* matches empty before a and b, then takes the x, then matches empty again right after it and
  // at the end. That adjacent empty match gives the double dash.
  EXPECT_EQ(Regex("x*").replace_literal("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(Regex("").replace_literal("\xC3\xA9\xF0\x9F\x98\x80", "-"), "-\xC3\xA9-\xF0\x9F\x98\x80-");
  std::vector<std::size_t> starts;
  for (const auto& m : Regex(R"(\b)").find_all("ab cd")) starts.push_back(m.start());
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 2, 3, 5}));
  // At offset 2 the lookbehind matches empty first, then b is tried at the same offset, giving two
  // dashes in a row.
  EXPECT_EQ(Regex("(?<=a)|b").replace_literal("aab", "-"), "a-a--");
}

TEST(Regex, ReplaceWithCallbackAndCount) {
  Regex num(R"(\d+)");
  auto doubled = [](const RegexMatch& m) { return std::to_string(2 * std::stoi(std::string(m.group()))); };
  EXPECT_EQ(num.replace("a1 b22 c3", doubled), "a2 b44 c6");
  EXPECT_EQ(num.replace("a1 b22 c3", doubled, 2), "a2 b44 c3");
  EXPECT_EQ(num.replace_literal("1-2", "\\1"), "\\1-\\1");  // no group references
}

TEST(Regex, BadPatternAndLimits) {
  EXPECT_THROW(Regex("(unclosed"), RegexError);
  try {
    Regex("a{2,1}");
    FAIL();
  } catch (const RegexError& e) {
    EXPECT_NE(std::string(e.what()).find("a{2,1}"), std::string::npos);
  }
  RegexOptions tight;
  tight.match_limit = 1000;
  Regex evil("(a+)+$", tight);
  // The final b keeps $ from matching, so the nested repeats try a huge number of ways to split
  // the 40 letters. The limit must surface as an exception, not as "no match".
  std::string subject(40, 'a');
  subject += 'b';
  EXPECT_THROW(evil.search(subject), RegexLimitError);
  EXPECT_TRUE(evil.search("aaa"));  // small inputs stay within the limit
}

TEST(Regex, InvalidUtf8SubjectDoesNotThrow) {
  Regex word(R"(\w+)");
  // The literal is split after \xFF because a hex escape would otherwise take in the c and d that
  // follow.
  EXPECT_EQ(texts(word.find_all("ab\xFF" "cd")), (std::vector<std::string>{"ab", "cd"}));
}

TEST(RegexConcurrency, OnePatternManyThreads) {
  Regex re(R"((\w+)@(\w+)\.com)");
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string s = "mail user" + std::to_string(i) + "@host" + std::to_string(t) + ".com now";
        RegexMatch m = re.search(s);
        // Each thread writes only its own element, so the counters need no lock; the shared object
        // under test is the pattern.
        if (m && m.group(2) == "host" + std::to_string(t)) ++hits[static_cast<std::size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 500);
}

}  // namespace
