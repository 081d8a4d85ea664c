/*
 * Checks how classify reads a query as asking for causes (UPSTREAM), for effects (DOWNSTREAM) or
 * for neither, and which piece of the text it returns as the deciding phrase. A table drives the
 * ordinary cases, and a second test varies the whitespace between words. The last test covers the
 * helpers that work on the resulting enum value and its string form.
 */
#include <gtest/gtest.h>

#include "orvel/retrieval/causal_intent.hpp"

namespace orvel::retrieval {
namespace {

TEST(CausalIntentTest, ClassificationTable) {
  struct Case {
    std::string query;
    CausalIntent intent;
    // The phrase is cut from the query as written, so its capitals, double spaces and line breaks
    // must survive. It is empty exactly when the intent is NEUTRAL.
    std::optional<std::string> phrase;
  };
  const std::string long_gap(85, 'x');
  // A line break may separate the words of a cue, as in "what does\na cause", but the free text
  // between "does" and "cause" may not contain one. That text is also limited in length, and the
  // 85-character filler exceeds the limit.
  const std::vector<Case> cases = {
      {"", CausalIntent::NEUTRAL, std::nullopt},
      {"   ", CausalIntent::NEUTRAL, std::nullopt},
      {"What Caused the outage?", CausalIntent::UPSTREAM, "What Caused"},
      {"what  caused it", CausalIntent::UPSTREAM, "what  caused"},
      {"what\ncaused it", CausalIntent::UPSTREAM, "what\ncaused"},
      // List order beats position in the text.
      {"the source of the error, what caused it", CausalIntent::UPSTREAM, "what caused"},
      {"effects of the root cause", CausalIntent::UPSTREAM, "root cause"},
      {"because of the rain", CausalIntent::NEUTRAL, std::nullopt},
      {"why doesn't it start", CausalIntent::NEUTRAL, std::nullopt},
      {"what does a stale index cause", CausalIntent::DOWNSTREAM, "what does a stale index cause"},
      {"what does it lead to", CausalIntent::DOWNSTREAM, "what does it lead"},
      {"what does " + long_gap + " cause", CausalIntent::NEUTRAL, std::nullopt},
      {"what does a\nb cause", CausalIntent::NEUTRAL, std::nullopt},
      {"what does\na cause", CausalIntent::DOWNSTREAM, "what does\na cause"},
      {"the result of the vote", CausalIntent::DOWNSTREAM, "result of"},
      {"this results from that", CausalIntent::DOWNSTREAM, "results from"},
      {"why did A fail and why was B slow", CausalIntent::UPSTREAM, "why did"},
      {"tell me about cats", CausalIntent::NEUTRAL, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = classify(c.query);
    EXPECT_EQ(m.intent, c.intent) << c.query;
    EXPECT_EQ(m.matched_phrase, c.phrase) << c.query;
  }
  // An absent query is treated like an empty one and does not raise an error.
  EXPECT_EQ(classify(std::nullopt).intent, CausalIntent::NEUTRAL);
}

// Whitespace between the words is any of Python's whitespace characters,
// the information separators and NEL included, and is kept in the phrase.
TEST(CausalIntentTest, EveryPythonWhitespaceSeparates) {
  // In UTF-8 these separators take one, one, two, two and three bytes. The failure message prints
  // the length because the characters themselves would be invisible.
  for (const std::string sep : {"\x1c", "\x1f", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80"}) {
    const auto m = classify("what" + sep + "caused it");
    EXPECT_EQ(m.intent, CausalIntent::UPSTREAM) << sep.size();
    EXPECT_EQ(m.matched_phrase, "what" + sep + "caused") << sep.size();
  }
  EXPECT_EQ(classify("effects\x1dof it").matched_phrase, "effects\x1dof");
  // Not whitespace: a zero-width space does not separate words.
  EXPECT_EQ(classify("what\xe2\x80\x8b" "caused it").intent, CausalIntent::NEUTRAL);
}

TEST(CausalIntentTest, DirectionalAndValues) {
  EXPECT_TRUE(is_directional(CausalIntent::UPSTREAM));
  EXPECT_TRUE(is_directional(CausalIntent::DOWNSTREAM));
  EXPECT_FALSE(is_directional(CausalIntent::NEUTRAL));
  EXPECT_TRUE(CausalIntent::UPSTREAM == "upstream");
  EXPECT_EQ(causal_intent_from_value("downstream"), CausalIntent::DOWNSTREAM);
  // Looking up a value is case-sensitive, unlike the matching of query text, and an unknown value
  // gives an empty optional.
  EXPECT_FALSE(causal_intent_from_value("Upstream").has_value());
}

}  // namespace
}  // namespace orvel::retrieval
