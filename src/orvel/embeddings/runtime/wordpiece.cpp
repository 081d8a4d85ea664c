/*
 * Turns raw text into BERT token ids using a vocabulary loaded from a model directory. Loading
 * resolves the options, then builds the lookup maps and the table of special tokens, which
 * tokenising later only reads. A text streams through run(), which cleans and splits it one
 * character at a time, and each finished word goes to word_pieces(), which hands ids to a
 * caller-supplied emit callback. That callback's false result travels back up and ends the scan,
 * which is how tokenize() enforces its limit. The encode functions add the [CLS] and [SEP] ids and
 * the token types around those pieces.
 */
#include "orvel/embeddings/runtime/wordpiece.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "orvel/base/json.hpp"
#include "orvel/base/text.hpp"
#include "orvel/embeddings/runtime/errors.hpp"
#include "orvel/embeddings/runtime/model_files.hpp"

namespace fs = std::filesystem;

namespace orvel::embeddings::runtime {
namespace {

// White space as the tokenizer's pre-tokenizer sees it (Unicode White_Space).
bool is_ws(char32_t c) {
  // Vertical tab and form feed count as white space here, but with clean_text on, run() has
  // already dropped them as control characters, so they join their neighbours instead of splitting
  // them.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

// Other (Cc, Cf, Cs, Co, Cn), except the tab and line breaks the cleaner turns into blanks.
bool is_control(char32_t c) {
  // These three must survive the cleaner: dropped as controls, "a\tb" would fuse into the single
  // word "ab".
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x20 || c == 0x7f) return true;
  if (c < 0x80) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return true;
    default:
      return false;
  }
}

bool is_punct(char32_t c) {
  // The ASCII ranges take in symbols such as $, +, < and ~, which Unicode files under symbols
  // rather than punctuation, so the category test below would miss them.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Hiragana, Katakana and Hangul lie outside these ranges, so they build up words like ordinary
// letters; a character inside them becomes a word of its own.
bool is_cjk(char32_t c) {
  return (c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x20000 && c <= 0x2a6df) ||
         (c >= 0x2a700 && c <= 0x2b73f) || (c >= 0x2b740 && c <= 0x2b81f) || (c >= 0x2b820 && c <= 0x2ceaf) ||
         (c >= 0xf900 && c <= 0xfaff) || (c >= 0x2f800 && c <= 0x2fa1f);
}

// A special token's text from tokenizer_config.json / special_tokens_map.json:
// either a string or an object with "content".
std::optional<std::string> token_text(const orvel::base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto it = v.find("content");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  // With no usable text the caller keeps the token it already has.
  return std::nullopt;
}

}  // namespace

TokenizerOptions TokenizerOptions::from_directory(const fs::path& dir) {
  TokenizerOptions o;
  const auto apply_tokens = [&](const orvel::base::Json& j) {
    const std::pair<const char*, std::string*> keys[] = {{"unk_token", &o.unk_token},
                                                         {"cls_token", &o.cls_token},
                                                         {"sep_token", &o.sep_token},
                                                         {"pad_token", &o.pad_token},
                                                         {"mask_token", &o.mask_token}};
    for (const auto& [key, dst] : keys) {
      auto it = j.find(key);
      if (it == j.end()) continue;
      if (auto t = token_text(*it)) *dst = *t;
    }
  };
  if (auto cfg = detail::read_json_file(dir / "tokenizer_config.json")) {
    if (!cfg->is_object()) throw ModelFormatError("tokenizer_config.json: not a JSON object");
    // The type checks let a JSON null pass as if the key were absent, so a null strip_accents
    // stays unset and follows lowercase.
    if (auto it = cfg->find("do_lower_case"); it != cfg->end() && it->is_boolean()) o.lowercase = it->get<bool>();
    if (auto it = cfg->find("strip_accents"); it != cfg->end() && it->is_boolean()) o.strip_accents = it->get<bool>();
    if (auto it = cfg->find("tokenize_chinese_chars"); it != cfg->end() && it->is_boolean()) {
      o.tokenize_chinese_chars = it->get<bool>();
    }
    if (auto it = cfg->find("model_max_length"); it != cfg->end() && it->is_number()) {
      // The hub writes a huge number (1e30) for "no limit".
      const double v = it->get<double>();
      // The range test comes before the cast because converting a double too large for size_t is
      // undefined. A fraction is cut off: 512.9 gives 512.
      if (v >= 1 && v <= 1e7) o.model_max_length = static_cast<std::size_t>(v);
    }
    apply_tokens(*cfg);
  }
  // Applied after tokenizer_config.json, so where both files name a special token, this one wins.
  if (auto map = detail::read_json_file(dir / "special_tokens_map.json")) {
    if (!map->is_object()) throw ModelFormatError("special_tokens_map.json: not a JSON object");
    apply_tokens(*map);
  }
  return o;
}

std::vector<std::string> WordPieceTokenizer::read_vocab(const fs::path& vocab_txt) {
  std::ifstream in(vocab_txt, std::ios::binary);
  if (!in) throw orvel::base::Error("cannot read " + vocab_txt.string());
  std::vector<std::string> vocab;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are stored too: an id is the zero-based line number, and skipping a line would
    // shift the ids after it.
    vocab.push_back(line);
  }
  if (vocab.empty()) throw ModelFormatError(vocab_txt.filename().string() + ": empty vocabulary");
  // The cap keeps each index within the int32 ids used throughout.
  if (vocab.size() > (1u << 30)) throw ModelFormatError(vocab_txt.filename().string() + ": vocabulary too large");
  return vocab;
}

WordPieceTokenizer WordPieceTokenizer::from_directory(const fs::path& dir) {
  return WordPieceTokenizer(read_vocab(dir / "vocab.txt"), TokenizerOptions::from_directory(dir));
}

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, TokenizerOptions options)
    : vocab_(std::move(vocab)), options_(std::move(options)) {
  // Resolved once here, so run() tests a plain bool; an explicit setting overrides the one taken
  // from lowercase.
  strip_accents_ = options_.strip_accents.value_or(options_.lowercase);
  words_.reserve(vocab_.size());
  for (std::size_t i = 0; i < vocab_.size(); ++i) {
    // A token such as "##ing" goes into both maps: under "ing" for matching inside a word, and
    // under its full text so that token_id() finds it.
    const std::string& t = vocab_[i];
    // A token listed twice keeps its last id, as the hub's loader does.
    if (t.size() > 2 && t[0] == '#' && t[1] == '#') suffixes_.insert_or_assign(t.substr(2), static_cast<std::int32_t>(i));
    words_.insert_or_assign(t, static_cast<std::int32_t>(i));
  }
  const auto need = [&](const std::string& tok) {
    const auto id = token_id(tok);
    if (id < 0) throw ModelFormatError("vocab.txt: the vocabulary lacks the token " + orvel::base::py_repr(tok));
    return id;
  };
  // These three are required because encoding emits them; the pad and mask tokens may be missing
  // from the vocabulary and are then left out of specials_.
  unk_id_ = need(options_.unk_token);
  cls_id_ = need(options_.cls_token);
  sep_id_ = need(options_.sep_token);
  for (const auto* tok : {&options_.unk_token, &options_.cls_token, &options_.sep_token, &options_.pad_token,
                          &options_.mask_token}) {
    const auto id = token_id(*tok);
    // An empty token must stay out: it would match at any position without advancing, and run()
    // would loop forever. Two roles sharing one text need a single entry.
    if (id >= 0 && !tok->empty() &&
        std::none_of(specials_.begin(), specials_.end(), [&](const auto& s) { return s.first == *tok; })) {
      specials_.emplace_back(*tok, id);
    }
  }
  // run() takes the first special that matches, so a longer token must come before one that is its
  // prefix.
  std::stable_sort(specials_.begin(), specials_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& s : specials_) special_lead_[static_cast<unsigned char>(s.first[0])] = true;
}

std::int32_t WordPieceTokenizer::token_id(std::string_view token) const {
  auto it = words_.find(token);
  return it == words_.end() ? -1 : it->second;
}

// Greedy longest match: with "play" and "##ing" in the vocabulary, "playing" is tried whole, then
// shortened to "play", and the rest is looked up as "ing" among the suffixes. Returns false once
// emit wants no more.
template <typename Emit>
bool WordPieceTokenizer::word_pieces(std::string_view word, std::size_t chars, Emit&& emit) const {
  // This must come first: run() stops storing characters of an overlong word, so `word` may be
  // incomplete. The 255 bound also keeps the fixed arrays below large enough, including the
  // closing offset.
  if (chars > options_.max_input_chars_per_word || chars > 255) return emit(unk_id_);
  // Byte offset of every character boundary.
  std::array<std::uint16_t, 257> bound{};
  std::size_t n = 0;
  // Steps by the lead byte's sequence length, so candidates are cut between characters, never
  // inside one: "é" starts with 0xc3 and advances two bytes.
  for (std::size_t i = 0; i < word.size();) {
    bound[n++] = static_cast<std::uint16_t>(i);
    const auto lead = static_cast<unsigned char>(word[i]);
    i += lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  }
  bound[n] = static_cast<std::uint16_t>(word.size());
  std::array<std::int32_t, 256> pieces{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = n;
    std::int32_t found = -1;
    while (start < end) {
      const auto sub = word.substr(bound[start], bound[end] - bound[start]);
      const Map& map = start == 0 ? words_ : suffixes_;
      if (auto it = map.find(sub); it != map.end()) {
        found = it->second;
        break;
      }
      --end;
    }
    // Pieces are buffered until the whole word matches, so a failure late in the word yields one
    // unknown id and none of the pieces found before it.
    if (found < 0) return emit(unk_id_);
    pieces[count++] = found;
    start = end;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!emit(pieces[i])) return false;
  }
  return true;
}

// Holds the word being built, its character count and `go`, which turns false when emit declines
// more. The count is of characters as added, after accents are decomposed and marks dropped.
template <typename Emit>
void WordPieceTokenizer::run(std::string_view text, Emit&& emit) const {
  std::string word;
  std::size_t chars = 0;
  bool go = true;
  const auto flush = [&] {
    if (chars == 0) return;
    if (go) go = word_pieces(word, chars, emit);
    word.clear();
    chars = 0;
  };
  const auto add = [&](char32_t c) {
    // Past the longest word we would piece, only the count matters.
    if (chars <= options_.max_input_chars_per_word) orvel::base::append_utf8(word, c);
    ++chars;
  };
  // Every character after cleaning: split, or add to the current word.
  const auto put = [&](char32_t c) {
    if (is_ws(c)) {
      flush();
    } else if (is_punct(c)) {
      flush();
      add(c);
      flush();
    } else {
      add(c);
    }
  };
  const auto lower = [&](char32_t c) {
    // This matters when accents are kept; when they are stripped, decomposition has already split
    // the character and its dot mark was dropped.
    if (c == 0x130) {  // the one character whose lower case is two
      put(U'i');
      put(0x307);
    } else {
      put(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  };
  std::size_t i = 0;
  while (go && i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The first-byte table spares most positions a comparison with each special token.
    if (special_lead_[lead]) {
      bool matched = false;
      for (const auto& [tok, id] : specials_) {
        // Compared with the raw text, before lower-casing, so the match is case-sensitive. A tail
        // shorter than the token simply compares unequal.
        if (text.compare(i, tok.size(), tok) == 0) {
          // The pending word goes out first to keep ids in text order; it may also use up the
          // limit, hence the second look at `go`.
          flush();
          if (go) go = emit(id);
          i += tok.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    char32_t c = orvel::base::next_code_point(text, i);
    if (options_.clean_text) {
      // A dropped character does not end the word: a soft hyphen inside "co-op" style spelling
      // disappears and leaves "coop".
      if (c == 0 || c == 0xfffd || is_control(c)) continue;
      if (is_ws(c)) c = ' ';
    }
    if (options_.tokenize_chinese_chars && is_cjk(c)) {
      flush();
      add(c);
      flush();
      continue;
    }
    if (c < 0x80) {
      if (options_.lowercase && c >= 'A' && c <= 'Z') c += 32;
      put(c);
      continue;
    }
    if (strip_accents_) {
      utf8proc_int32_t buf[8];
      int boundclass = 0;
      auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 8, UTF8PROC_DECOMPOSE, &boundclass);
      // A negative count is an error and one above 8 means the buffer was too small; either way
      // the character is kept undecomposed.
      if (n < 0 || n > 8) {
        buf[0] = static_cast<utf8proc_int32_t>(c);
        n = 1;
      }
      for (utf8proc_ssize_t k = 0; k < n; ++k) {
        // "É" decomposes to "E" and U+0301; the mark is skipped here and the "E" is then
        // lower-cased if the options ask.
        if (utf8proc_category(buf[k]) == UTF8PROC_CATEGORY_MN) continue;
        if (options_.lowercase) {
          lower(static_cast<char32_t>(buf[k]));
        } else {
          put(static_cast<char32_t>(buf[k]));
        }
      }
    } else if (options_.lowercase) {
      lower(c);
    } else {
      put(c);
    }
  }
  // Text rarely ends in a separator, so the last word is still pending. After an early stop this
  // emits nothing.
  flush();
}

void WordPieceTokenizer::tokenize(std::string_view text, std::size_t limit, std::vector<std::int32_t>& out) const {
  // The limit counts ids already in `out`. The check is needed up front because the callback below
  // tests the size only after appending.
  if (out.size() >= limit) return;
  run(text, [&](std::int32_t id) {
    out.push_back(id);
    return out.size() < limit;
  });
}

std::vector<std::string> WordPieceTokenizer::tokenize_to_strings(std::string_view text) const {
  std::vector<std::string> out;
  run(text, [&](std::int32_t id) {
    // An unknown word shows as the unknown token's text, not as its own spelling.
    out.push_back(vocab_[static_cast<std::size_t>(id)]);
    return true;
  });
  return out;
}

std::size_t WordPieceTokenizer::count_pieces(std::string_view text) const {
  std::size_t n = 0;
  run(text, [&](std::int32_t) {
    ++n;
    return true;
  });
  return n;
}

Encoding WordPieceTokenizer::encode(std::string_view text, std::size_t max_length) const {
  Encoding e;
  encode(text, max_length, e);
  return e;
}

void WordPieceTokenizer::encode(std::string_view text, std::size_t max_length, Encoding& out) const {
  out.ids.clear();
  out.ids.push_back(cls_id_);
  // One place is held back for [SEP]: with max_length 16, [CLS] plus up to 14 pieces fill 15. A
  // max_length of 0 or 1 is treated as 2 and gives just [CLS] [SEP].
  tokenize(text, std::max<std::size_t>(max_length, 2) - 1, out.ids);
  out.ids.push_back(sep_id_);
  out.type_ids.assign(out.ids.size(), 0);
}

Encoding WordPieceTokenizer::encode_pair(std::string_view a, std::string_view b, std::size_t max_length) const {
  Encoding e;
  encode_pair(a, b, max_length, e);
  return e;
}

void WordPieceTokenizer::encode_pair(std::string_view a, std::string_view b, std::size_t max_length,
                                     Encoding& out) const {
  // Room for the pieces of both texts; either keeps at most all of it.
  const std::size_t room = max_length > 3 ? max_length - 3 : 0;
  std::vector<std::int32_t> pa, pb;
  tokenize(a, room, pa);
  tokenize(b, room, pb);
  // Longest first, as the hub's fast tokenizer cuts: with n1 <= n2, the
  // shorter keeps min(n1, room/2 or more) and the longer takes what is left;
  // when both must give, the shorter keeps room/2 and the longer the rest.
  std::size_t n1 = pa.size(), n2 = pb.size();
  bool swapped = false;
  if (n1 + n2 > room) {
    bool a_longer;
    if (n1 == room && n2 == room) {
      // Both were cut at `room`: only their full lengths say which is longer.
      a_longer = count_pieces(a) > count_pieces(b);
    } else {
      a_longer = n1 > n2;
    }
    if (a_longer) {
      std::swap(n1, n2);
      swapped = true;
    }
    // With room 10 and lengths 3 and 9, they keep 3 and 7. Lengths 6 and 8 first give 6 and 6,
    // which is too much, so each gets 5; with room 11 the longer gets the odd one, 5 and 6.
    std::size_t keep_short = n1, keep_long = std::max(n1, room - n1);
    if (keep_short + keep_long > room) {
      keep_short = room / 2;
      keep_long = keep_short + room % 2;
    }
    const std::size_t keep_a = swapped ? keep_long : keep_short;
    const std::size_t keep_b = swapped ? keep_short : keep_long;
    // The min means resize can only shorten; growing would pad with id 0.
    pa.resize(std::min(pa.size(), keep_a));
    pb.resize(std::min(pb.size(), keep_b));
  }
  out.ids.clear();
  out.ids.reserve(pa.size() + pb.size() + 3);
  out.ids.push_back(cls_id_);
  out.ids.insert(out.ids.end(), pa.begin(), pa.end());
  out.ids.push_back(sep_id_);
  // Counts [CLS], a's pieces and the first [SEP], which take type 0. With 2 and 3 pieces, the
  // first 4 of 8 ids are type 0 and the other 4 type 1.
  const std::size_t first = out.ids.size();
  out.ids.insert(out.ids.end(), pb.begin(), pb.end());
  out.ids.push_back(sep_id_);
  out.type_ids.assign(out.ids.size(), 1);
  std::fill(out.type_ids.begin(), out.type_ids.begin() + static_cast<std::ptrdiff_t>(first), 0);
}

}  // namespace orvel::embeddings::runtime
