#pragma once
// The lexical arm's tokeniser: the text lower-cased with the full Unicode
// default mapping, then every maximal run of ASCII a-z and 0-9. Everything
// else separates tokens (accented letters, other scripts, '_', '-', '\'').
// No stemming, no stop words, no length limits. Used alike for node contents
// and queries.
#include <string>
#include <string_view>
#include <vector>

namespace orvel::retrieval {

std::vector<std::string> lexical_tokenize(std::string_view text);

}  // namespace orvel::retrieval
