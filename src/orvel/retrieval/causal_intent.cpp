#include "orvel/retrieval/causal_intent.hpp"

#include <array>
#include <memory>
#include <vector>

#include "orvel/base/log.hpp"
#include "orvel/base/regex.hpp"

namespace orvel::retrieval {

namespace {

constexpr std::array<const char*, 11> kUpstream = {
    R"(\bwhat\s+caused\b)",
    R"(\bwhy\s+(did|does|is|was|are|were)\b)",
    R"(\b(root|underlying|original)\s+cause\b)",
    R"(\bcause\s+of\b)",
    R"(\bcauses\s+of\b)",
    R"(\borigin\s+of\b)",
    R"(\bwhat\s+led\s+to\b)",
    R"(\breason\s+(for|behind|why)\b)",
    R"(\btrace\s+back\b)",
    R"(\bsource\s+of\b)",
    R"(\bdue\s+to\s+what\b)",
};

// `.` excludes only a line feed (Python's default), hence [^\n] rather than
// PCRE's `.`, which also stops at other line breaks depending on the build.
constexpr std::array<const char*, 10> kDownstream = {
    R"(\bwhat\s+does\s+[^\n]{1,80}?\s+(cause|trigger|produce|lead|leads)\b)",
    R"(\bconsequences?\s+of\b)",
    R"(\beffects?\s+of\b)",
    R"(\bimpact\s+of\b)",
    R"(\bresults?\s+(from|of)\b)",
    R"(\boutcome\s+of\b)",
    R"(\bleads?\s+to\s+what\b)",
    R"(\bfollow(s|-on)?\s+from\b)",
    R"(\bwhat\s+(happens|follows)\s+(when|after|if)\b)",
    R"(\bdownstream\s+(of|from)\b)",
};

struct Tables {
  std::vector<base::Regex> upstream;
  std::vector<base::Regex> downstream;
};

// Whitespace is Python's set: PCRE2's Unicode \s lacks the information
// separators U+001C to U+001F, so every \s of the tables is widened by them.
std::string with_python_whitespace(const char* pattern) {
  std::string out;
  for (const char* c = pattern; *c; ++c) {
    if (c[0] == '\\' && c[1] == 's') {
      out += R"([\s\x{1c}-\x{1f}])";
      ++c;
    } else if (c[0] == '\\' && c[1]) {
      out += c[0];
      out += c[1];
      ++c;
    } else {
      out += *c;
    }
  }
  return out;
}

const Tables& tables() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const Tables& t = *new Tables([] {
    Tables out;
    base::RegexOptions opts;
    opts.ignore_case = true;
    for (const char* p : kUpstream) out.upstream.emplace_back(with_python_whitespace(p), opts);
    for (const char* p : kDownstream) out.downstream.emplace_back(with_python_whitespace(p), opts);
    return out;
  }());
  return t;
}

std::optional<std::string> first_hit(const std::vector<base::Regex>& patterns, std::string_view query) {
  for (const auto& re : patterns) {
    try {
      auto m = re.search(query);
      if (m) return std::string(m.group(0));
    } catch (const base::Error& e) {
      // A limit hit or an invalid subject gives this pattern no verdict.
      base::get_logger("orvel.agents.causal_intent")->debug("causal intent pattern skipped: {}", e.what());
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view value_text(CausalIntent intent) {
  switch (intent) {
    case CausalIntent::UPSTREAM:
      return "upstream";
    case CausalIntent::DOWNSTREAM:
      return "downstream";
    case CausalIntent::NEUTRAL:
      break;
  }
  return "neutral";
}

std::optional<CausalIntent> causal_intent_from_value(std::string_view text) {
  if (text == "upstream") return CausalIntent::UPSTREAM;
  if (text == "downstream") return CausalIntent::DOWNSTREAM;
  if (text == "neutral") return CausalIntent::NEUTRAL;
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, CausalIntent intent) { return os << value_text(intent); }

CausalIntentMatch classify(std::optional<std::string_view> query) {
  if (!query || query->empty()) return {};
  const Tables& t = tables();
  if (auto phrase = first_hit(t.upstream, *query)) return {CausalIntent::UPSTREAM, std::move(phrase)};
  if (auto phrase = first_hit(t.downstream, *query)) return {CausalIntent::DOWNSTREAM, std::move(phrase)};
  return {};
}

}  // namespace orvel::retrieval
