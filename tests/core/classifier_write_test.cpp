/*
 * Pins down how classify_write turns a text, with an optional declared word and confidence, into a
 * verdict, and how that verdict then develops on a node. The text tests cover arithmetic, hedged,
 * attributed and plain statements, then large numbers and long inputs. The declared tests show an
 * accepted word taking precedence over the text. The node tests store a verdict with
 * apply_classified_write and then call record_corroboration repeatedly under a fake clock, to see
 * whether confidence and class climb or stay where they are.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/epistemic_classifier.hpp"
#include "orvel/core/memory_node.hpp"
#include "support/fake_clock.hpp"

namespace orvel::core {
namespace {

using C = EpistemicClassification;
using M = VerificationMethod;

// The expected form of a whole verdict; basis is the name of the rule that decided it.
struct Expect {
  C classification;
  double confidence;
  bool verified;
  M method;
  const char* basis;
};

// Only true arithmetic yields a verified fact from the text alone. False arithmetic keeps
// LOGICAL_DERIVATION as its method although it is not verified, and the corroboration tests below
// rely on that pairing.
constexpr Expect ARITH_TRUE{C::FACT, 0.95, true, M::LOGICAL_DERIVATION, "arithmetic_true"};
constexpr Expect ARITH_FALSE{C::SPECULATION, 0.1, false, M::LOGICAL_DERIVATION,
                             "arithmetic_false"};
constexpr Expect HEDGED{C::SPECULATION, 0.35, false, M::UNVERIFIED, "hedged"};
constexpr Expect ATTRIBUTED{C::ASSUMPTION, 0.6, false, M::UNVERIFIED, "attributed"};
constexpr Expect DECLARATIVE{C::ASSUMPTION, 0.65, false, M::UNVERIFIED, "declarative"};

// Confidence is compared exactly, without a tolerance, so the classifier has to return these very
// values. The label identifies the failing row.
void expect_verdict(const ClassifiedWrite& got, const Expect& want, const std::string& label) {
  EXPECT_EQ(got.classification, want.classification) << label;
  EXPECT_EQ(got.confidence, want.confidence) << label;
  EXPECT_EQ(got.verified, want.verified) << label;
  EXPECT_EQ(got.method, want.method) << label;
  EXPECT_EQ(got.basis, want.basis) << label;
}

// "1" followed by `zeros` zeros.
std::string one_then_zeros(std::size_t zeros) {
  std::string s(zeros + 1, '0');
  s[0] = '1';
  return s;
}

// The smallest positive integer a double cannot hold. Converted to double it would become
// 9007199254740992 and the rows that compare it with that real would flip, so they prove that the
// comparison is exact.
std::string pow2_53_plus_1() { return "9007199254740993"; }

// The rows also fix the order of the rules: arithmetic first, then questions and hedges, then
// attribution, with declarative as the fallback. "She said that it might be late" has both an
// attribution and a hedge, and the hedge wins.
TEST(ClassifierText, ContentRulesTable) {
  struct Case {
    std::string text;
    Expect want;
  };
  // Division gives a real, so 7/2 is 3.5 and "7/2 = 3" is false. Reals follow double arithmetic:
  // 0.1 + 0.2 gives 0.30000000000000004, which differs from 0.3. An integer with leading zeros,
  // such as 007, is no valid literal, though 000 and 007.5 are. One closing period or exclamation
  // mark is dropped, but a question mark turns even a true equation into a hedge.
  const Case cases[] = {
      {"2 + 2 = 4", ARITH_TRUE},
      {"2 + 2 = 5", ARITH_FALSE},
      {"(1 + 2) * 3 == 9", ARITH_TRUE},
      {"7 - 2 * 3 = 1", ARITH_TRUE},
      {"-1 < 0", ARITH_TRUE},
      {"10 / 4 >= 2.5", ARITH_TRUE},
      {"6/3 = 2", ARITH_TRUE},
      {"3 > 2.", ARITH_TRUE},
      {"7/2 = 3", ARITH_FALSE},
      {"0.1 + 0.2 = 0.3", ARITH_FALSE},
      {"0.1 + 0.2 != 0.3", ARITH_TRUE},
      {"2 + 2 = 4.", ARITH_TRUE},
      {"2 + 2 = 4!", ARITH_TRUE},
      {"10 / 4 = 2.5.", ARITH_TRUE},
      {"  2 + 2 = 4 .  ", ARITH_TRUE},
      {"--1 = 1", ARITH_TRUE},
      {"-2*3 = -6", ARITH_TRUE},
      {".5 + 5. = 5.5", ARITH_TRUE},
      {"007.5 = 7.5", ARITH_TRUE},
      {"000 = 0", ARITH_TRUE},
      {"1 <= 1", ARITH_TRUE},
      {"2 >= 3", ARITH_FALSE},
      // Exact integers of any size; reals compare by exact value with integers.
      {"12345678901 * 98765432109 = 1219326311336229232209", ARITH_TRUE},
      {"12345678901 * 98765432109 = 1219326311336229232208", ARITH_FALSE},
      {pow2_53_plus_1() + " = 9007199254740992.0", ARITH_FALSE},
      {pow2_53_plus_1() + " > 9007199254740992.0", ARITH_TRUE},
      {"9007199254740992 = 9007199254740992.0", ARITH_TRUE},
      {"1/3 = 0.3333333333333333", ARITH_TRUE},
      {"2/3 = 0.6666666666666666", ARITH_TRUE},
      // No arithmetic verdict: the later rules decide.
      {"1 / 0 = 1", DECLARATIVE},
      {"1.0 / 0.0 = 1", DECLARATIVE},
      {"2 ** 3 = 8", DECLARATIVE},
      {"7 // 2 = 3", DECLARATIVE},
      {"007 = 7", DECLARATIVE},
      {"() = 0", DECLARATIVE},
      {"1 = 1 = 1", DECLARATIVE},
      {"3 > 2 > 1", DECLARATIVE},
      {"2 + 2 = 4 apples", DECLARATIVE},
      {"1 2 = 12", DECLARATIVE},
      {"... = 1", DECLARATIVE},
      {". = 1", DECLARATIVE},
      {"1 = .", DECLARATIVE},
      {"= 1", DECLARATIVE},
      // Questions and hedges.
      {"2 + 2 = 4?", HEDGED},
      {"Is the server up?", HEDGED},
      {"I think it reboots at night", HEDGED},
      {"MAYBE", HEDGED},
      {"it might be late", HEDGED},
      {"She said that it might be late", HEDGED},
      {"Maybelline ships today", DECLARATIVE},
      {"i  think so", DECLARATIVE},  // two blanks: not the phrase
      // Attribution.
      {"According to the manual it reboots nightly", ATTRIBUTED},
      {"Reportedly the build is green", ATTRIBUTED},
      {"The vendor says that it is fixed", ATTRIBUTED},
      {"The vendor says it is fixed", DECLARATIVE},
      {"according tomorrow's plan", DECLARATIVE},
      // Plain statements.
      {"", DECLARATIVE},
      {" \t\n ", DECLARATIVE},
      {"The sky is blue", DECLARATIVE},
  };
  for (const auto& c : cases) expect_verdict(classify_write(c.text), c.want, c.text);
}

TEST(ClassifierText, ArithmeticBoundsGiveNoVerdict) {
  // Deep nesting, huge literals and huge results are no verdict, never a failure.
  std::string deep = std::string(200, '(') + "1" + std::string(200, ')') + " = 1";
  // Together with the 20 levels below, this places the nesting limit somewhere between 20 and 200.
  expect_verdict(classify_write(deep), DECLARATIVE, "deep");
  std::string shallow = std::string(20, '(') + "1" + std::string(20, ')') + " = 1";
  expect_verdict(classify_write(shallow), ARITH_TRUE, "shallow");
  std::string long_literal = std::string(5000, '7') + " = 1";
  expect_verdict(classify_write(long_literal), DECLARATIVE, "long literal");
  // 10^900 squared repeatedly outgrows the integer bound.
  std::string big = one_then_zeros(900);
  // Four factors of 10^900 make 10^3600, a number of 3601 digits.
  std::string product = big + " * " + big + " * " + big + " * " + big + " = 1";
  expect_verdict(classify_write(product), DECLARATIVE, "product");
  // An integer partner of a real beyond the double range: no verdict.
  std::string beyond = one_then_zeros(400) + " + 1.0 = 1";
  // 10^400 lies past the largest double, about 1.8 * 10^308. The sum needs the integer as a double
  // and so gets no verdict, whereas the comparison that follows does not need the conversion.
  expect_verdict(classify_write(beyond), DECLARATIVE, "int beyond double");
  // Compared with a real, a huge integer keeps its exact value.
  std::string compared = one_then_zeros(400) + " > 1.5";
  expect_verdict(classify_write(compared), ARITH_TRUE, "int compared with real");
  // A real literal beyond the range reads as infinity.
  std::string inf_literal = one_then_zeros(400) + ".0 > 1";
  expect_verdict(classify_write(inf_literal), ARITH_TRUE, "real infinity");
  // Integer quotient beyond the double range.
  std::string quotient = one_then_zeros(400) + " / 1 = 1";
  // The quotient is a real even when the division comes out even, so dividing by 1 still has to
  // fit 10^400 into a double.
  expect_verdict(classify_write(quotient), DECLARATIVE, "quotient beyond");
  // Long run of signs costs no stack.
  std::string signs = std::string(100000, '-') + "1 = 1";
  // The count of signs is even, so they cancel out and leave 1 = 1; one sign more would make the
  // statement false.
  expect_verdict(classify_write(signs), ARITH_TRUE, "signs");
}

TEST(ClassifierText, CorrectlyRoundedIntegerDivision) {
  // 2^60 + 1 over 3 and a quotient that needs exact rational rounding.
  expect_verdict(classify_write("1152921504606846977 / 3 = 384307168202282325.0"), ARITH_TRUE,
                 "big quotient");
  expect_verdict(classify_write("1 / 10 = 0.1"), ARITH_TRUE, "tenth");
  expect_verdict(classify_write("-1 / 10 = -0.1"), ARITH_TRUE, "negative tenth");
  // Subnormal quotient.
  std::string tiny = "1 / 1";
  // Builds 1 / 10^310. The divisor does not fit a double, and dividing by infinity would give 0
  // and make the statement false. The true quotient is below the smallest normal double but still
  // above zero.
  tiny.append(310, '0').append(" > 0");
  expect_verdict(classify_write(tiny), ARITH_TRUE, "subnormal");
}

TEST(ClassifierText, LinearTimeOnLongBlankRuns) {
  // Each text places a long blank run where a matcher might retry every split of it. In the last
  // one, replace swaps the zeros for tabs, leaving 1, 100000 tabs and "= 1 a".
  const std::string texts[] = {
      "1 = 1" + std::string(100000, ' ') + "x",
      "1 +" + std::string(100000, ' ') + "x = 2",
      std::string(100000, ' ') + "1 = 1",
      one_then_zeros(100000).replace(1, std::string::npos, 100000, '\t') + "= 1 a",
  };
  for (const auto& t : texts) {
    auto start = std::chrono::steady_clock::now();
    auto v = classify_write(t);
    (void)v;
    // No assertion on time: the point is that this returns (a backtracking
    // matcher would take minutes). Record it for the log.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    RecordProperty("ms", static_cast<int>(ms));
  }
  // The verdicts must hold as well: a letter after the blanks still spoils the equation, while
  // leading blanks are skipped.
  expect_verdict(classify_write(texts[0]), DECLARATIVE, "trailing letter");
  expect_verdict(classify_write(texts[2]), ARITH_TRUE, "leading blanks");
}

TEST(ClassifierDeclared, DeclaredWordsAndConfidences) {
  struct Case {
    std::string declared;
    DeclaredConfidence confidence;
    C classification;
    double want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Words are trimmed and matched without regard to case. Confidence is clamped to 0 through 1, so
  // 1.7 becomes 1.0 and -3 becomes 0.0; NaN counts as 0.0, and true and false as 1 and 0. Strings
  // are read as numbers. With no confidence, or one like "high" that is no number, the class
  // default applies: 0.9 for a fact, 0.65 for an assumption, 0.35 for a speculation.
  const Case cases[] = {
      {" FACT ", {}, C::FACT, 0.9},
      {"assumption", 1.7, C::ASSUMPTION, 1.0},
      {"assumption", std::int64_t{-3}, C::ASSUMPTION, 0.0},
      {"assumption", std::string("0.8"), C::ASSUMPTION, 0.8},
      {"assumption", std::string(" 8e-1 "), C::ASSUMPTION, 0.8},
      {"assumption", std::string("high"), C::ASSUMPTION, 0.65},
      {"assumption", nan, C::ASSUMPTION, 0.0},
      {"assumption", std::string("NaN"), C::ASSUMPTION, 0.0},
      {"assumption", std::string("-Infinity"), C::ASSUMPTION, 0.0},
      {"speculation", inf, C::SPECULATION, 1.0},
      {"speculation", true, C::SPECULATION, 1.0},
      {"Speculation", false, C::SPECULATION, 0.0},
      {"speculation", {}, C::SPECULATION, 0.35},
      {"fact", 0.5, C::FACT, 0.5},
  };
  for (const auto& c : cases) {
    // The text alone would give arithmetic_false at 0.1, so the expected values can only come from
    // the declaration.
    auto v = classify_write("2 + 2 = 5", c.declared, c.confidence);
    std::string word = c.declared;
    EXPECT_EQ(v.classification, c.classification) << word;
    EXPECT_EQ(v.confidence, c.want) << word;
    // Declaring a fact counts as confirmation by the user; the other two words leave the verdict
    // unverified.
    bool fact = c.classification == C::FACT;
    EXPECT_EQ(v.verified, fact) << word;
    EXPECT_EQ(v.method, fact ? M::USER_CONFIRMED : M::UNVERIFIED) << word;
    EXPECT_TRUE(is_declaration(v)) << word;
    // rfind limited to position 0 is a prefix test.
    EXPECT_EQ(v.basis.rfind("declared_", 0), 0u);
  }
  EXPECT_EQ(classify_write("x", " FACT ").basis, "declared_fact");
  // Not declarable: the text decides and the confidence is ignored.
  for (const char* word : {"pending", "facts", "likely", ""}) {
    // The result keeps the 0.95 of true arithmetic rather than the 0.2 passed in. "facts" shows
    // that a word must match whole, not just begin like an accepted one.
    auto v = classify_write("2 + 2 = 4", word, DeclaredConfidence{0.2});
    expect_verdict(v, ARITH_TRUE, word);
    EXPECT_FALSE(is_declaration(v));
  }
}

// JSON numbers, numeric strings and booleans follow the same conversion and clamping, so 2 becomes
// 1.0. Null and an array count as no confidence and give the 0.9 default of a fact.
TEST(ClassifierDeclared, JsonConfidenceForms) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(classify_write("x", "fact", J(0.7)).confidence, 0.7);
  EXPECT_EQ(classify_write("x", "fact", J(2)).confidence, 1.0);
  EXPECT_EQ(classify_write("x", "fact", J("0.25")).confidence, 0.25);
  EXPECT_EQ(classify_write("x", "fact", J(false)).confidence, 0.0);
  EXPECT_EQ(classify_write("x", "fact", J()).confidence, 0.9);
  EXPECT_EQ(classify_write("x", "fact", J::array()).confidence, 0.9);
}

// The other fields are the same in both loops, so the basis alone decides. The bare word
// "declared" is not enough.
TEST(ClassifierDeclared, IsDeclarationOnlyForDeclaredBases) {
  for (const char* basis : {"declared_fact", "declared_assumption", "declared_speculation"})
    EXPECT_TRUE(is_declaration(ClassifiedWrite{C::FACT, 1.0, false, M::UNVERIFIED, basis}));
  for (const char* basis :
       {"arithmetic_true", "arithmetic_false", "hedged", "attributed", "declarative", "declared"})
    EXPECT_FALSE(is_declaration(ClassifiedWrite{C::FACT, 1.0, false, M::UNVERIFIED, basis}));
}

TEST(ClassifierNode, ApplySetsVerdictFields) {
  testing::FakeClock clock;
  MemoryNode node("x", clock);
  // Starting at 5 tells the outcomes apart: 5 means untouched, 6 would mean incremented and 1
  // means set afresh.
  node.epistemic.verification_count = 5;
  node.epistemic.last_verified = clock.now();
  apply_classified_write(node, classify_write("hello"));
  EXPECT_EQ(node.epistemic.classification, C::ASSUMPTION);
  EXPECT_EQ(node.epistemic.confidence, 0.65);
  EXPECT_FALSE(node.epistemic.verified);
  EXPECT_EQ(node.epistemic.verification_count, 5);  // unverified: untouched
  apply_classified_write(node, classify_write("1 + 1 = 2"));
  EXPECT_EQ(node.epistemic.classification, C::FACT);
  EXPECT_TRUE(node.epistemic.verified);
  EXPECT_EQ(node.epistemic.verification_method, M::LOGICAL_DERIVATION);
  EXPECT_EQ(node.epistemic.verification_count, 1);  // set, not incremented
  EXPECT_EQ(node.epistemic.last_verified, clock.now());
}

// The plain statement starts as an assumption at 0.65 and gains 0.1 with each corroboration: 0.75,
// 0.85, then 0.95, where it becomes a fact.
TEST(ClassifierNode, CorroborationChainReachesFactOnThirdWrite) {
  testing::FakeClock clock;
  MemoryNode node("The release ships on Friday", clock);
  apply_classified_write(node, classify_write(node.content));
  const double confidences[] = {0.75, 0.85, 0.95};
  const C classes[] = {C::ASSUMPTION, C::ASSUMPTION, C::FACT};
  for (int i = 0; i < 3; ++i) {
    // Moving the clock before each call shows that last_verified follows the latest corroboration
    // and not the first.
    clock.advance(60);
    record_corroboration(node, clock);
    // Repeated addition of 0.1 is not exact in doubles, hence the tolerance.
    EXPECT_NEAR(node.epistemic.confidence, confidences[i], 1e-12) << i;
    EXPECT_EQ(node.epistemic.classification, classes[i]) << i;
    EXPECT_EQ(node.epistemic.verification_count, i + 1);
    EXPECT_EQ(node.epistemic.verification_method, M::MULTIPLE_SOURCES);
    EXPECT_EQ(node.epistemic.last_verified, clock.now());
    EXPECT_TRUE(node.epistemic.verified);
  }
}

TEST(ClassifierNode, FalseArithmeticNeverClimbsToFact) {
  testing::FakeClock clock;
  MemoryNode node("2 + 2 = 5", clock);
  apply_classified_write(node, classify_write(node.content));
  // Twelve rounds go well past the three that lift a plain statement to a fact. The count and the
  // time are still recorded, but class, confidence, verified and method stay as they were.
  for (int i = 0; i < 12; ++i) record_corroboration(node, clock);
  EXPECT_EQ(node.epistemic.classification, C::SPECULATION);
  EXPECT_EQ(node.epistemic.confidence, 0.1);
  EXPECT_FALSE(node.epistemic.verified);
  EXPECT_EQ(node.epistemic.verification_count, 12);
  EXPECT_EQ(node.epistemic.last_verified, clock.now());
  EXPECT_EQ(node.epistemic.verification_method, M::LOGICAL_DERIVATION);
  // The record alone blocks the climb when the content is not at hand (a stub).
  MemoryNode stub("", clock);
  // The node's content is empty, so there is no equation to evaluate again; what blocks the climb
  // is the stored result of false arithmetic.
  apply_classified_write(stub, classify_write("2 + 2 = 5"));
  for (int i = 0; i < 12; ++i) record_corroboration(stub, clock);
  EXPECT_EQ(stub.epistemic.classification, C::SPECULATION);
  EXPECT_EQ(stub.epistemic.confidence, 0.1);
  // Also when the writer declared it an assumption.
  MemoryNode declared("2 + 2 = 5", clock);
  // Declaring it gives class, confidence and method equal to those of a plain statement, which
  // would climb. The false equation in the content has to hold it at 0.65.
  apply_classified_write(declared, classify_write(declared.content, "assumption"));
  for (int i = 0; i < 12; ++i) record_corroboration(declared, clock);
  EXPECT_NE(declared.epistemic.classification, C::FACT);
  EXPECT_EQ(declared.epistemic.confidence, 0.65);
}

}  // namespace
}  // namespace orvel::core
