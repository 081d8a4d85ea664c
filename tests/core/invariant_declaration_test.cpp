/*
 * Verifies what a single invariant accepts at construction and that it stores its values
 * unaltered. A helper turns each attempt into either the error text or a marker for success, so
 * one table covers refusals and acceptances alike. The table also fixes which rule reports first
 * when several are broken.
 */
#include <limits>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/core/invariants.hpp"

namespace {

using orvel::base::ValueError;
using orvel::core::Invariant;

// Bound and breach text are held constant, so the outcome depends on the four arguments. The
// marker returned on success cannot be mistaken for one of the expected messages.
std::string refusal(const std::string& name, const std::string& hurts, const std::string& proven,
                    const std::string& reduce) {
  try {
    Invariant inv(name, 0, hurts, proven, "", reduce);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<accepted>";
}

// Shared tails of the two messages; each case puts the quoted name in front, so the quoting is
// compared as well.
const std::string kHurts =
    " declares no `hurts` -- name the quantity and why it is the harm, not a proxy for it (IBA-1 rule 1)";
const std::string kProof =
    " declares no `proven_by` -- cite the mutation test that made it fire. A guard nobody tried to "
    "break is not a guard (IBA-1 rule 2)";

TEST(InvariantDeclaration, RulesAndTheirMessages) {
  struct Case {
    std::string name, hurts, proven, reduce, message;
  } cases[] = {
      {"x", "H", "P", "avg", "reduce must be one of ('sum', 'max', 'last'), got 'avg'"},
      {"x", "H", "P", "SUM", "reduce must be one of ('sum', 'max', 'last'), got 'SUM'"},
      {"x", "H", "P", " sum", "reduce must be one of ('sum', 'max', 'last'), got ' sum'"},
      // The reducer rule comes first, then hurts, then proven_by.
      {"x", "", "", "avg", "reduce must be one of ('sum', 'max', 'last'), got 'avg'"},
      {"x", "", "", "sum", "invariant 'x'" + kHurts},
      {"x", " \t\n", "P", "sum", "invariant 'x'" + kHurts},
      {"x", "H", "\n  ", "max", "invariant 'x'" + kProof},
      // Names are quoted like Python's repr.
      {"it's", "", "P", "sum", "invariant \"it's\"" + kHurts},
      {"sum", "H", "P", "sum", "<accepted>"},
      {"max", "H", "P", "max", "<accepted>"},
      {"last", "H", "P", "last", "<accepted>"},
  };
  // Compares the whole message, so a case with several faults also proves the order of the rules.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.name, c.hurts, c.proven, c.reduce), c.message) << c.reduce;
}

TEST(InvariantDeclaration, KeepsItsValuesUnchanged) {
  const Invariant a("", -1.5, " x ", "test_x");
  // An empty name is accepted here, as is a negative bound; the blank test covers the harm and
  // proof texts.
  EXPECT_EQ(a.name(), "");
  EXPECT_EQ(a.bound(), -1.5);
  EXPECT_EQ(a.hurts(), " x ");  // trimmed only for the test
  EXPECT_EQ(a.breach(), "");
  EXPECT_EQ(a.reduce(), "sum");
  EXPECT_EQ(a.reducer(), Invariant::Reducer::Sum);

  const Invariant b("", -1.5, " x ", "test_x", "", "sum");
  // `a` leaves out the last two arguments, so equality with `b` confirms their defaults.
  EXPECT_EQ(a, b);
  // The breach text is the sole difference, which shows that it takes part in the comparison.
  EXPECT_FALSE(a == Invariant("", -1.5, " x ", "test_x", "incident 7", "sum"));
  // Immutable: no setters, fields only through const accessors.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(a.name())>>);
}

}  // namespace
