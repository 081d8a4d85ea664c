// Tokeniser and the incremental lexical index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel/retrieval/lexical_index.hpp"
#include "orvel/retrieval/lexical_tokenizer.hpp"
#include "support/num_id.hpp"

namespace orvel::retrieval {
namespace {

using orvel::testing::num_id;

using Tokens = std::vector<std::string>;

TEST(LexicalTokenizer, Examples) {
  // Input is given as UTF-8 byte escapes. A non-ASCII letter acts as a separator, so
  // "Na\xc3\xafve" gives "na" and "ve". Lower-casing comes before splitting, which is why the
  // Kelvin sign joins its word as "k". That literal is written in two pieces because the "e" after
  // \xaa would otherwise be read as one more hex digit of the escape.
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"Don't e-mail Bob_42, caf\xc3\xa9!", {"don", "t", "e", "mail", "bob", "42", "caf"}},
      {"\xc3\x89T\xc3\x89 2024", {"t", "2024"}},
      {"Na\xc3\xafve", {"na", "ve"}},
      {"", {}},
      {"!!!", {}},
      {"\xe2\x84\xaa" "elvin", {"kelvin"}},       // Kelvin sign lower-cases to k
      {"\xc4\xb0stanbul", {"i", "stanbul"}},       // U+0130 gives i + combining dot
      {"ABC def\tGHI", {"abc", "def", "ghi"}},
      {"\xef\xbc\x91\xef\xbc\x92 x", {"x"}},        // full-width digits are not 0-9
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(lexical_tokenize(text), want) << text;
}

TEST(LexicalIndex, AddCountsTermsAndLengths) {
  LexicalIndex idx;
  // The length counts repeats, so a, b, a is 3, while the term list holds distinct terms; the
  // repeat shows up as frequency 2 in the postings of "a".
  idx.add("x", {"a", "b", "a"});
  EXPECT_EQ(idx.slot_of("x"), 0);
  EXPECT_EQ(idx.doc_length(0), 3);
  EXPECT_EQ(idx.doc_terms(0), (Tokens{"a", "b"}));
  auto a = idx.posting_arrays("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::vector<int>(a->slots.begin(), a->slots.end()), std::vector<int>{0});
  EXPECT_EQ(std::vector<int>(a->tfs.begin(), a->tfs.end()), std::vector<int>{2});
  EXPECT_EQ(idx.posting_arrays("b")->tfs[0], 1);
  EXPECT_EQ(idx.live_count(), 1);
  EXPECT_EQ(idx.total_length(), 3);

  // Adding an indexed id again changes nothing.
  idx.add("x", {"c"});
  EXPECT_FALSE(idx.posting_arrays("c"));
  EXPECT_EQ(idx.total_length(), 3);

  // A document without tokens takes a slot and counts as live.
  idx.add("empty", {});
  EXPECT_EQ(idx.live_count(), 2);
  EXPECT_EQ(idx.total_length(), 3);
  // The array is indexed by slot, so the empty document needs its own 0.0 entry.
  EXPECT_EQ(idx.doc_len_array(), (std::vector<double>{3.0, 0.0}));

  // Removal clears slot 0 without shifting slot 1. A term that loses its last document disappears,
  // hence no postings for "a" or "b" and a term count of 0. The one live document left is the
  // empty one.
  idx.remove("x");
  EXPECT_FALSE(idx.id_at(0));
  EXPECT_EQ(idx.doc_length(0), 0);
  EXPECT_TRUE(idx.doc_terms(0).empty());
  EXPECT_EQ(idx.free_slots(), std::vector<std::int32_t>{0});
  EXPECT_FALSE(idx.posting_arrays("a"));
  EXPECT_FALSE(idx.posting_arrays("b"));
  EXPECT_EQ(idx.live_count(), 1);
  EXPECT_EQ(idx.total_length(), 0);
  EXPECT_EQ(idx.term_count(), 0u);
  idx.remove("x");  // not indexed: ignored
  EXPECT_EQ(idx.live_count(), 1);
}

TEST(LexicalIndex, FreedSlotsAreReusedLastFreedFirst) {
  LexicalIndex idx;
  idx.add("d0", {"t"});
  idx.add("d1", {"t"});
  idx.add("d2", {"t"});
  // Free slots work as a stack: d1 frees 1, then d0 frees 0, so n1 takes 0 and n2 takes 1 and no
  // fourth slot is made.
  idx.remove("d1");
  idx.remove("d0");
  idx.add("n1", {"t", "u"});
  idx.add("n2", {"t"});
  EXPECT_EQ(idx.slot_of("n1"), 0);
  EXPECT_EQ(idx.slot_of("n2"), 1);
  EXPECT_EQ(idx.slot_count(), 3u);
  auto t = idx.posting_arrays("t");
  EXPECT_EQ(std::vector<int>(t->slots.begin(), t->slots.end()), (std::vector<int>{0, 1, 2}));
}

TEST(LexicalIndex, PostingsStaySortedWithFrequenciesAligned) {
  LexicalIndex idx;
  for (int i = 0; i < 10; ++i) idx.add(num_id("d", i), {"filler"});
  // The term reaches slots 5, 2 and 9 in that order.
  for (int s : {5, 2, 9}) idx.remove(num_id("d", s));
  // Slots come back in reverse order of removal, so s9, s2 and s5 land in 9, 2 and 5. Sorted
  // insertion must move the frequencies with the slots: 9 has 1, 2 has 2 and 5 has 3, which reads
  // as {2, 3, 1} in slot order.
  idx.add("s9", {"term"});
  idx.add("s2", {"term", "term"});
  idx.add("s5", {"term", "term", "term"});
  auto t = idx.posting_arrays("term");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::vector<int>(t->slots.begin(), t->slots.end()), (std::vector<int>{2, 5, 9}));
  EXPECT_EQ(std::vector<int>(t->tfs.begin(), t->tfs.end()), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(t->max_tf, 3);
  // Slot 5 held the highest frequency, so the maximum must drop from 3 to 2 and not keep its old
  // value.
  idx.remove("s5");
  t = idx.posting_arrays("term");
  EXPECT_EQ(std::vector<int>(t->slots.begin(), t->slots.end()), (std::vector<int>{2, 9}));
  EXPECT_EQ(t->max_tf, 2);
}

TEST(LexicalIndex, ConstructorTakesTheShorterSequenceAndFirstDocumentOfAnId) {
  // Three ids but two token lists: "c" has no partner and is left out.
  LexicalIndex idx({"a", "b", "c"}, {{"x"}, {"y"}});
  EXPECT_EQ(idx.live_count(), 2);
  EXPECT_FALSE(idx.contains("c"));
  LexicalIndex dup({"a", "a"}, {{"x"}, {"y"}});
  EXPECT_EQ(dup.live_count(), 1);
  EXPECT_TRUE(dup.posting_arrays("x"));
  EXPECT_FALSE(dup.posting_arrays("y"));
}

// Batch changes must leave the same index as the same changes one by one.
TEST(LexicalIndex, BatchChangesMatchSingleChanges) {
  LexicalIndex one, many;
  std::vector<LexicalDocument> docs;
  for (int i = 0; i < 50; ++i) {
    Tokens toks = {"common", num_id("t", i % 7)};
    // Every third document holds "common" twice, so the frequency arrays are not uniform and a
    // misalignment would show.
    if (i % 3 == 0) toks.push_back("common");
    one.add(num_id("d", i), toks);
    docs.push_back({num_id("d", i), toks, 0});
  }
  many.add_many(docs);
  std::vector<std::string> gone;
  // Ids 0, 4, ... 48 go, 13 in all, which leaves more free slots than the next round fills.
  for (int i = 0; i < 50; i += 4) gone.push_back(num_id("d", i));
  for (const auto& g : gone) one.remove(g);
  many.remove_many(gone);
  std::vector<LexicalDocument> again;
  // Six new documents take six of the 13 freed slots. Which six depends on the order of freeing,
  // so the slot comparison below also checks that the batch calls free and reuse slots in the same
  // order as single calls.
  for (int i = 0; i < 6; ++i) {
    one.add(num_id("n", i), {"common", "fresh"});
    again.push_back({num_id("n", i), {"common", "fresh"}, 0});
  }
  many.add_many(again);
  for (const char* term : {"common", "fresh", "t0", "t3"}) {
    auto a = one.posting_arrays(term), b = many.posting_arrays(term);
    ASSERT_TRUE(a && b) << term;
    EXPECT_EQ(std::vector<int>(a->slots.begin(), a->slots.end()), std::vector<int>(b->slots.begin(), b->slots.end()));
    EXPECT_EQ(std::vector<int>(a->tfs.begin(), a->tfs.end()), std::vector<int>(b->tfs.begin(), b->tfs.end()));
    EXPECT_EQ(a->max_tf, b->max_tf);
  }
  EXPECT_EQ(one.indexed_ids(), many.indexed_ids());
  EXPECT_EQ(one.total_length(), many.total_length());
}

}  // namespace
}  // namespace orvel::retrieval
