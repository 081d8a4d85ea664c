#pragma once
// The causal direction a query asks about: causes (upstream), effects
// (downstream) or neither. A pure function of the query text: two fixed,
// ordered pattern tables, upstream first, first hit wins.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace orvel::retrieval {

enum class CausalIntent { UPSTREAM, DOWNSTREAM, NEUTRAL };

// "upstream", "downstream", "neutral".
std::string_view value_text(CausalIntent intent);
// The member carrying that string; none for any other text.
std::optional<CausalIntent> causal_intent_from_value(std::string_view text);
// False for NEUTRAL, true for UPSTREAM and DOWNSTREAM.
inline bool is_directional(CausalIntent intent) { return intent != CausalIntent::NEUTRAL; }
inline bool operator==(CausalIntent intent, std::string_view text) { return value_text(intent) == text; }
std::ostream& operator<<(std::ostream& os, CausalIntent intent);

struct CausalIntentMatch {
  CausalIntent intent = CausalIntent::NEUTRAL;
  // The stretch of the query the deciding pattern matched, as written; none for NEUTRAL.
  std::optional<std::string> matched_phrase;
  friend bool operator==(const CausalIntentMatch&, const CausalIntentMatch&) = default;
};

// Classifies the query (none or empty: NEUTRAL). Thread-safe.
CausalIntentMatch classify(std::optional<std::string_view> query);

}  // namespace orvel::retrieval
