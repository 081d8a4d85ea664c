// The search view: matching, snippets, limits and the coverage line.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "memory_views_support.hpp"
#include "orvel/core/memory_views.hpp"

namespace orvel::core {
namespace {

using orvel::testing::num_id;
using orvel::testing::runs_of;

constexpr std::string_view kCoverageTail =
    " -- results may be incomplete. A semantic recall covers all nodes; coverage grows as the graph warms.";

// Builds the whole expected coverage line around the counts in head, so the tests below can
// compare complete texts and still spell out just the numbers that differ.
std::string coverage_line(const std::string& head) { return "[PARTIAL] content scan covered " + head + std::string(kCoverageTail); }

class SearchViewTest : public orvel::testing::MemoryViewsFixture {};

TEST_F(SearchViewTest, EmptyGraphAndInvalidPattern) {
  // The same broken pattern gives two different answers: with no nodes the empty-graph text wins,
  // and the pattern error shows up once a node exists.
  EXPECT_EQ(build_search_view(pipeline(), "(unclosed"), "Memory graph is empty. Add memories first.");
  add("n1", "some content to search through");
  const std::string text = build_search_view(pipeline(), "(unclosed");
  EXPECT_TRUE(text.starts_with("Invalid regex pattern: missing closing parenthesis")) << text;
}

TEST_F(SearchViewTest, ListsFirstMatchPerNodeInScanOrder) {
  // The word occurs twice in this node, yet the view counts it once: "Matches: 2" is two nodes,
  // not three occurrences. The entries show the first 8 characters of the id, so aaaaaaaa-1
  // becomes aaaaaaaa.
  add("aaaaaaaa-1", "Dark mode in the editor, dark mode everywhere", EpistemicClassification::FACT);
  add("bbbbbbbb-2", "light themes only", EpistemicClassification::ASSUMPTION);
  add("cccccccc-3", "The DARK side of the moon", EpistemicClassification::SPECULATION);
  const auto p = pipeline();
  EXPECT_EQ(build_search_view(p, "dark"),
            "Search: dark\n"
            "Matches: 2\n"
            "\n"
            "1. [aaaaaaaa] FACT\n"
            "   Dark mode in the editor, dark mode everywhere\n"
            "2. [cccccccc] SPECULATION\n"
            "   The DARK side of the moon");
  // The first node still matches here, through its second "dark"; "Dark" and "DARK" no longer
  // count, so cccccccc-3 drops out.
  EXPECT_EQ(build_search_view(p, "dark", /*case_sensitive=*/true),
            "Search: dark\nMatches: 1\n\n1. [aaaaaaaa] FACT\n   Dark mode in the editor, dark mode everywhere");
  // No multiline anchors, no dot across lines.
  add("dddddddd-4", "first line\nsecond line");
  // pipeline() takes the node count at the moment it is called, so a new one is built after the
  // fourth add; p still carries a count of 3.
  EXPECT_EQ(build_search_view(pipeline(), "^second"), "No matches found for: ^second");
  EXPECT_EQ(build_search_view(pipeline(), "line.second"), "No matches found for: line.second");
}

TEST_F(SearchViewTest, SnippetWindows) {
  struct Case {
    std::string content;
    std::string pattern;
    std::string snippet;
  };
  // é takes two bytes in UTF-8, so these runs tell characters from bytes: 20 of them are 40 bytes,
  // and a window measured in bytes would cut them and add a leading mark.
  const std::string e20 = runs_of("é", 20);
  const std::string e21 = runs_of("é", 21);
  const std::string x40 = runs_of("x", 40);
  // The window runs from 20 characters before the match to 40 after it, with "..." on each side
  // where text is cut. In the second case M is at offset 80 of 81 characters, so the window starts
  // at 60 and keeps 20 of the a's. In the last, the match is at offset 50, so 30 of the q's are
  // cut and the end is reached exactly.
  const Case cases[] = {
      // 80 characters whole, 81 windowed.
      {runs_of("a", 79) + "M", "M", runs_of("a", 79) + "M"},
      {runs_of("a", 80) + "M", "M", "..." + runs_of("a", 20) + "M"},
      // A match starting at offset 20 gets no leading mark, at 21 it does.
      {e20 + "MATCH" + x40 + runs_of("z", 30), "MATCH", e20 + "MATCH" + x40 + "..."},
      {e21 + "MATCH" + x40 + runs_of("z", 30), "MATCH", "..." + e20 + "MATCH" + x40 + "..."},
      // A match ending 40 characters before the end gets no trailing mark.
      {runs_of("q", 50) + "MATCH" + x40, "MATCH", "..." + runs_of("q", 20) + "MATCH" + x40},
  };
  int n = 0;
  for (const auto& c : cases) add(num_id("node-", n++), c.content);
  const auto p = pipeline();
  n = 0;
  for (const auto& c : cases) {
    // The search ignores case and covers all five nodes, so "M" also hits the MATCH contents. The
    // limit of 20 keeps each entry in the text, and the added newline lets the last snippet be
    // found as a full line.
    const std::string text = build_search_view(p, c.pattern, false, 20) + "\n";
    // The three-space indent and the newline pin both ends of the snippet, so a missing or extra
    // "..." fails the search.
    EXPECT_NE(text.find("   " + c.snippet + "\n"), std::string::npos) << "case " << n << ":\n" << text;
    ++n;
  }
}

TEST_F(SearchViewTest, LimitCountsEveryMatch) {
  add("m1", "match one here");
  add("m2", "match two here");
  const auto p = pipeline();
  // The limit bounds what is listed, not what is counted. With 0 nothing is listed and both
  // matches go into the closing line; a negative limit behaves the same way.
  EXPECT_EQ(build_search_view(p, "match", false, 0), "Search: match\nMatches: 2\n\n... and 2 more matches");
  EXPECT_EQ(build_search_view(p, "match", false, -5), "Search: match\nMatches: 2\n\n... and 2 more matches");
  EXPECT_EQ(build_search_view(p, "match", false, 1),
            "Search: match\nMatches: 2\n\n1. [m1] FACT\n   match one here\n... and 1 more matches");
  // A limit equal to the number of matches leaves nothing over, so the closing line is absent.
  EXPECT_EQ(build_search_view(p, "match", false, 2).find("more matches"), std::string::npos);
}

TEST_F(SearchViewTest, CoverageCountsWhatWasLeftOut) {
  add("warm1", "readable content that matches");
  add("warm2", "readable content without the word");
  add("gone", "retracted content that matches", EpistemicClassification::FACT, NodeState::RETRACTED);
  add_stub("stub1");
  add_stub("stub2", NodeState::RETRACTED);
  add("empty", "");
  add("sealed", "[ENCRYPTED]");
  const std::string text = build_search_view(pipeline(), "matches");
  // Seven nodes are added and six are counted: gone drops out, while stub2 counts although it is
  // retracted. The 2 covered are warm1 and warm2, the 2 not yet warm are the stubs, and the 2
  // encrypted are sealed and the node with empty content.
  EXPECT_EQ(text, "Search: matches\nMatches: 1\n" +
                      coverage_line("2 of 6 active nodes; 2 not yet warm (demand-paged), 2 encrypted") +
                      "\n\n1. [warm1] FACT\n   readable content that matches");
}

TEST_F(SearchViewTest, OnlyRetractedLeftOutGivesNoCoverageLine) {
  add("warm1", "readable content");
  add("gone", "retracted content", EpistemicClassification::FACT, NodeState::RETRACTED);
  // A retracted node with readable content is in neither the covered count nor the total, so
  // nothing counts as left out and the message stands alone.
  EXPECT_EQ(build_search_view(pipeline(), "nothing"), "No matches found for: nothing");
}

TEST_F(SearchViewTest, RunawayMatchIsCountedAndTheScanGoesOn) {
  // The closing "!" is what makes this slow: $ can't match after the a's, and a backtracking
  // matcher may try some 2^39 ways to split the 40 letters between the two plus signs before it
  // gives up.
  add("evil", runs_of("a", 40) + "!");
  add("fine", "aaa");
  const std::string text = build_search_view(pipeline(), "(a+)+$");
  EXPECT_EQ(text, "Search: (a+)+$\nMatches: 1\n" +
                      coverage_line("1 of 2 active nodes; 1 beyond the time budget") +
                      "\n\n1. [fine] FACT\n   aaa");
}

TEST(SearchPartialLine, ReasonsInFixedOrder) {
  // The arguments are covered, encrypted, not yet warm and beyond the budget, but the text names
  // the not yet warm nodes before the encrypted ones. The total is the sum of all four, as in 10 +
  // 2 + 5 = 17, and a reason with a count of zero is left out.
  EXPECT_EQ(_search_partial_line(5, 0), "");
  EXPECT_EQ(_search_partial_line(10, 2, 5), coverage_line("10 of 17 active nodes; 5 not yet warm (demand-paged), 2 encrypted"));
  EXPECT_EQ(_search_partial_line(1, 2, 3, 4),
            coverage_line("1 of 10 active nodes; 3 not yet warm (demand-paged), 2 encrypted, 4 beyond the time budget"));
  EXPECT_EQ(_search_partial_line(0, 0, 0, 7), coverage_line("0 of 7 active nodes; 7 beyond the time budget"));
}

// A monotonic clock that moves one second on every reading once started.
class SteppingClock : public orvel::testing::FakeClock {
 public:
  double monotonic() const override {
    if (!stepping) return FakeClock::monotonic();
    return 1000.0 + static_cast<double>(readings++);
  }
  std::atomic<bool> stepping{false};
  // Mutable because monotonic() is const. It also serves as a tally of readings, which the last
  // budget test compares.
  mutable std::atomic<long long> readings{0};
};

class SearchBudgetTest : public orvel::testing::MemoryViewsFixture {
 protected:
  SearchBudgetTest() : MemoryViewsFixture(clock) {}
  // Static because the base constructor takes a reference to the clock before any ordinary member
  // of this class exists. All tests of the fixture therefore share one clock, and each that sets
  // stepping must clear it again.
  static inline SteppingClock clock;
};

TEST_F(SearchBudgetTest, ZeroOrNoBudgetVisitsEverything) {
  add("a", "needle one");
  add("b", "needle two");
  clock.stepping = true;
  const auto p = pipeline();
  // An unset budget and 0.0 both mean no deadline, even on a clock that jumps a second per
  // reading.
  for (std::optional<double> budget : {std::optional<double>(), std::optional<double>(0.0)})
    EXPECT_EQ(build_search_view(p, "needle", false, 0, budget), "Search: needle\nMatches: 2\n\n... and 2 more matches");
  clock.stepping = false;
}

TEST_F(SearchBudgetTest, NegativeBudgetCoversNothing) {
  add("a", "needle one");
  add_stub("b");
  add("c", "retracted needle", EpistemicClassification::FACT, NodeState::RETRACTED);
  // The deadline has passed before the first node, so nothing is sorted by kind: the stub and the
  // retracted node are both counted as beyond the budget, although a scan in time would leave the
  // retracted one out of the total.
  EXPECT_EQ(build_search_view(pipeline(), "needle", false, 20, -1.0),
            "No matches found for: needle\n" + coverage_line("0 of 3 active nodes; 3 beyond the time budget"));
}

TEST_F(SearchBudgetTest, BudgetIsReadEvery2048Nodes) {
  // These nodes fill positions 0 to 2047, which puts the three late ones at 2048 to 2050, right
  // after the second clock check.
  for (int i = 0; i < 2048; ++i) add(num_id("n", i), num_id("needle ", i));
  add_stub("late-stub");
  add("late-gone", "needle retracted", EpistemicClassification::FACT, NodeState::RETRACTED);
  add("late-warm", "needle late");
  const auto p = pipeline();
  // Another test may have advanced the shared counter, and the check at the end needs an exact
  // number of readings.
  clock.readings = 0;
  clock.stepping = true;
  // Deadline = first reading + 1.5; position 0 reads +1 (in time), position 2048 reads +2 (late).
  const std::string text = build_search_view(p, "needle", false, 0, 1.5);
  clock.stepping = false;
  EXPECT_EQ(text, "Search: needle\nMatches: 2048\n" +
                      coverage_line("2048 of 2051 active nodes; 3 beyond the time budget") +
                      "\n\n... and 2048 more matches");
  // One reading sets the deadline and one is taken at each of positions 0 and 2048. Reading the
  // clock for every node would give a far higher number.
  EXPECT_EQ(clock.readings, 3);
}

}  // namespace
}  // namespace orvel::core
