#include <gtest/gtest.h>

#include "embeddings_runtime/model_writer.hpp"
#include "orvel/embeddings/runtime/errors.hpp"
#include "orvel/embeddings/runtime/wordpiece.hpp"
#include "support/temp_dir.hpp"

namespace rt = orvel::embeddings::runtime;

namespace {

std::vector<std::string> vocab() {
  std::vector<std::string> v = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world", ",", "!", "'",
                                "don",   "t",     "naive", "cafe",  "un",     "##aff", "##able", "jump", "##s",
                                "中",    "文",    "abc",   "istanbul", "a",   "##a",   "[",      "]",    "sep",
                                "the",   "fox",   "b",     "##b",  "$",     "\u00bf", "hello!"};
  return v;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += (s.empty() ? "" : " ") + p;
  return s;
}

}  // namespace

TEST(WordPieceTokenizerTest, PiecesTable) {
  const rt::WordPieceTokenizer tok(vocab(), {});
  struct Case {
    std::string text;
    std::string pieces;
  };
  const std::string a100(100, 'a'), a101(101, 'a');
  std::string a100_pieces = "a";
  for (int i = 1; i < 100; ++i) a100_pieces += " ##a";
  const std::vector<Case> cases = {
      {"Hello, World!", "hello , world !"},
      {"  hello\t\n world  ", "hello world"},
      {"hello\u3000world\u00a0hello\u2028world", "hello world hello world"},  // Unicode white space
      {"HÉLLO naïve Café", "hello naive cafe"},                                // accents stripped, lower-cased
      {"\u0130stanbul", "istanbul"},                                          // İ lower-cases to i + mark
      {std::string("hel") + std::string(1, '\0') + "lo wor\u200bld\ufffd", "hello world"},  // NUL, format char, U+FFFD dropped
      {"hel\x01lo", "hello"},                                                 // control character dropped
      {"中文abc", "中 文 abc"},                                               // blanks around CJK
      {"中國", "中 [UNK]"},                                                   // an unknown ideograph
      {"don't", "don ' t"},
      {"hello!", "hello !"},                            // punctuation splits even where the vocab has the word
      {"$abc \u00bfabc", "$ abc \u00bf abc"},           // ASCII symbol and Unicode punctuation
      {"unaffable jumps", "un ##aff ##able jump ##s"},  // greedy longest match
      {"unaffablex", "[UNK]"},                          // a piece missing: the whole word
      {"xyz hello", "[UNK] hello"},
      {a100, a100_pieces},                              // 100 characters: pieced
      {a101 + " hello", "[UNK] hello"},                 // 101 characters: unknown
      {"hello [SEP] world[MASK]", "hello [SEP] world [MASK]"},  // special tokens kept as they are
      {"[sep]", "[ sep ]"},                                     // only their exact spelling
      {"", ""},
      {"\u0301\u0301", ""},  // marks alone vanish
  };
  for (const auto& c : cases) EXPECT_EQ(join(tok.tokenize_to_strings(c.text)), c.pieces) << c.text;
}

TEST(WordPieceTokenizerTest, CasedModelsKeepCaseAndAccents) {
  rt::TokenizerOptions o;
  o.lowercase = false;
  auto v = vocab();
  v.push_back("Hello");
  v.push_back("caf\u00e9");
  const rt::WordPieceTokenizer tok(v, o);
  EXPECT_EQ(join(tok.tokenize_to_strings("Hello hello café HELLO")), "Hello hello caf\u00e9 [UNK]");
  // Uncased but accents kept when the config says so.
  rt::TokenizerOptions keep;
  keep.strip_accents = false;
  const rt::WordPieceTokenizer tok2(v, keep);
  EXPECT_EQ(join(tok2.tokenize_to_strings("CAFÉ")), "caf\u00e9");
}

TEST(WordPieceTokenizerTest, SingleTextsAreCutToTheMaximumLength) {
  const rt::WordPieceTokenizer tok(vocab(), {});
  const auto e = tok.encode("hello world hello world", 4);
  EXPECT_EQ(e.ids, (std::vector<std::int32_t>{2, 5, 6, 3}));
  EXPECT_EQ(e.type_ids, (std::vector<std::int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(tok.encode("", 8).ids, (std::vector<std::int32_t>{2, 3}));
  // A cut in the middle of a word keeps its first pieces.
  EXPECT_EQ(tok.encode("unaffable", 4).ids, (std::vector<std::int32_t>{2, 14, 15, 3}));
  // Long input: only the first pieces matter.
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge += "hello ";
  EXPECT_EQ(tok.encode(huge, 256).ids.size(), 256u);
  std::vector<std::int32_t> out;
  tok.tokenize(huge, 10, out);
  EXPECT_EQ(out.size(), 10u);
}

TEST(WordPieceTokenizerTest, PairsAreCutLongestFirst) {
  const rt::WordPieceTokenizer tok(vocab(), {});
  const auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "hello ";
    return s;
  };
  const auto other = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "world ";
    return s;
  };
  struct Case {
    int a, b, max_length;
    std::size_t keep_a, keep_b;
  };
  // room = max_length - 3. Shorter side keeps all when it fits in half the
  // room, else both get half and the longer one the odd token; equal lengths
  // give the odd token to the second text; sides cut at the room are told
  // apart by their full lengths.
  const std::vector<Case> cases = {
      {2, 3, 16, 2, 3},   // fits
      {6, 2, 8, 3, 2},    // only the longer is cut
      {2, 6, 8, 2, 3},
      {6, 7, 9, 3, 3},    // both cut, even room
      {7, 6, 10, 4, 3},   // both cut, odd room: the longer gets the extra token
      {6, 7, 10, 3, 4},
      {6, 6, 10, 3, 4},   // equal: the second gets it
      {20, 30, 10, 3, 4},  // both beyond the room
      {30, 20, 10, 4, 3},
      {0, 9, 8, 0, 5},
  };
  for (const auto& c : cases) {
    const auto e = tok.encode_pair(words(c.a), other(c.b), static_cast<std::size_t>(c.max_length));
    std::vector<std::int32_t> want = {2};
    want.insert(want.end(), c.keep_a, 5);
    want.push_back(3);
    want.insert(want.end(), c.keep_b, 6);
    want.push_back(3);
    EXPECT_EQ(e.ids, want) << c.a << "/" << c.b << " max " << c.max_length;
    std::vector<std::int32_t> types(c.keep_a + 2, 0);
    types.insert(types.end(), c.keep_b + 1, 1);
    EXPECT_EQ(e.type_ids, types);
  }
}

TEST(WordPieceTokenizerTest, ReadsTheHubsFiles) {
  orvel::testing::TempDir dir;
  auto files = orvel::runtime_testing::tokenizer_configs(128);
  files["vocab.txt"] = "[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n[MASK]\r\nhello\r\n";
  orvel::runtime_testing::write_dir(dir.path(), files);
  const auto tok = rt::WordPieceTokenizer::from_directory(dir.path());
  EXPECT_EQ(tok.vocab_size(), 6u);
  EXPECT_EQ(tok.options().model_max_length, 128u);
  EXPECT_EQ(tok.token_id("hello"), 5);
  EXPECT_EQ(join(tok.tokenize_to_strings("HELLO there")), "hello [UNK]");

  // The hub's "no limit" marker is not a limit.
  dir.write("tokenizer_config.json", R"({"do_lower_case": true, "model_max_length": 1000000000000000019884624838656})");
  EXPECT_FALSE(rt::TokenizerOptions::from_directory(dir.path()).model_max_length.has_value());
  dir.write("special_tokens_map.json", "{nope");
  EXPECT_THROW(rt::TokenizerOptions::from_directory(dir.path()), rt::ModelFormatError);
}
