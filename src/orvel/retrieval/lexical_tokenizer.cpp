#include "orvel/retrieval/lexical_tokenizer.hpp"

#include "orvel/base/text.hpp"

namespace orvel::retrieval {

namespace {

bool is_token_char(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void split_ascii_runs(std::string_view lowered, std::vector<std::string>& out) {
  std::size_t i = 0;
  const std::size_t n = lowered.size();
  while (i < n) {
    while (i < n && !is_token_char(static_cast<unsigned char>(lowered[i]))) ++i;
    const std::size_t start = i;
    while (i < n && is_token_char(static_cast<unsigned char>(lowered[i]))) ++i;
    if (i > start) out.emplace_back(lowered.substr(start, i - start));
  }
}

}  // namespace

std::vector<std::string> lexical_tokenize(std::string_view text) {
  std::vector<std::string> out;
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // Lower-casing ASCII in place is the full mapping for ASCII text.
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    split_ascii_runs(lowered, out);
    return out;
  }
  // Some non-ASCII letters lower-case to ASCII (the Kelvin sign gives k,
  // U+0130 gives i and a combining dot), so the whole text goes through the
  // Unicode mapping first; multi-byte sequences then separate tokens.
  split_ascii_runs(base::py_lower(text), out);
  return out;
}

}  // namespace orvel::retrieval
