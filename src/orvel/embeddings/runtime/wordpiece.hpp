#pragma once
// BERT WordPiece tokenizer, matching the hub's BertTokenizer(Fast):
//
// - the special tokens ([CLS], [SEP], [PAD], [UNK], [MASK]) are recognised in
//   the raw text first and kept as they are;
// - clean text: NUL, U+FFFD and control characters dropped, white space to a
//   blank; blanks around CJK ideographs; accents stripped (NFD, marks of
//   category Mn dropped) and lower-cased when the model is uncased;
// - split on white space and punctuation; greedy longest-match WordPiece with
//   the "##" continuation prefix; a word longer than 100 characters, or one
//   with a piece missing from the vocabulary, becomes [UNK];
// - [CLS] text [SEP], or [CLS] a [SEP] b [SEP] with token types 0 and 1, cut
//   to the maximum length (pairs longest first). Tokenising stops once the
//   limit is reached, so a huge text costs no more than its first tokens.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvel::embeddings::runtime {

struct TokenizerOptions {
  bool lowercase = true;
  std::optional<bool> strip_accents;  // unset: follows `lowercase`
  bool tokenize_chinese_chars = true;
  bool clean_text = true;
  std::string unk_token = "[UNK]";
  std::string cls_token = "[CLS]";
  std::string sep_token = "[SEP]";
  std::string pad_token = "[PAD]";
  std::string mask_token = "[MASK]";
  std::size_t max_input_chars_per_word = 100;
  // tokenizer_config.json's model_max_length, when it states a usable one.
  std::optional<std::size_t> model_max_length;

  // Reads tokenizer_config.json and special_tokens_map.json from `dir` when
  // present (both optional). Throws ModelFormatError on malformed JSON.
  static TokenizerOptions from_directory(const std::filesystem::path& dir);
};

struct Encoding {
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> type_ids;
};

class WordPieceTokenizer {
 public:
  // `vocab[i]` is the token of id i. Throws ModelFormatError when the
  // vocabulary lacks the [UNK], [CLS] or [SEP] token.
  WordPieceTokenizer(std::vector<std::string> vocab, TokenizerOptions options);
  // vocab.txt (one token per line, id = line number) plus the options of
  // TokenizerOptions::from_directory.
  static WordPieceTokenizer from_directory(const std::filesystem::path& dir);
  static std::vector<std::string> read_vocab(const std::filesystem::path& vocab_txt);

  // Appends the ids of the word pieces of `text` (no [CLS]/[SEP]) to `out`,
  // stopping once `out` holds `limit` ids.
  void tokenize(std::string_view text, std::size_t limit, std::vector<std::int32_t>& out) const;
  // The pieces as text, for inspection.
  std::vector<std::string> tokenize_to_strings(std::string_view text) const;
  // Number of pieces of `text`, without storing them.
  std::size_t count_pieces(std::string_view text) const;

  // [CLS] text [SEP], at most `max_length` ids (at least [CLS] [SEP]).
  Encoding encode(std::string_view text, std::size_t max_length) const;
  void encode(std::string_view text, std::size_t max_length, Encoding& out) const;
  // [CLS] a [SEP] b [SEP], cut longest first to at most `max_length` ids.
  Encoding encode_pair(std::string_view a, std::string_view b, std::size_t max_length) const;
  void encode_pair(std::string_view a, std::string_view b, std::size_t max_length, Encoding& out) const;

  // -1 when the token is not in the vocabulary.
  std::int32_t token_id(std::string_view token) const;
  const std::string& token(std::int32_t id) const { return vocab_.at(static_cast<std::size_t>(id)); }
  std::size_t vocab_size() const { return vocab_.size(); }
  const TokenizerOptions& options() const { return options_; }
  std::int32_t cls_id() const { return cls_id_; }
  std::int32_t sep_id() const { return sep_id_; }
  std::int32_t unk_id() const { return unk_id_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>>;

  // Streams pieces into `emit` until it returns false.
  template <typename Emit>
  void run(std::string_view text, Emit&& emit) const;
  template <typename Emit>
  bool word_pieces(std::string_view word, std::size_t chars, Emit&& emit) const;

  std::vector<std::string> vocab_;
  TokenizerOptions options_;
  bool strip_accents_ = true;
  Map words_;     // tokens without the "##" prefix
  Map suffixes_;  // "##x" tokens, keyed by x
  std::vector<std::pair<std::string, std::int32_t>> specials_;  // longest first
  std::array<bool, 256> special_lead_{};                         // first bytes of the specials
  std::int32_t cls_id_ = -1;
  std::int32_t sep_id_ = -1;
  std::int32_t unk_id_ = -1;
};

}  // namespace orvel::embeddings::runtime
