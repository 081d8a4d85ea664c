// The engine's environment readers. Each reads its variable at every call,
// logs a bad value and falls back; none keeps state or throws.
#include <cmath>
#include <string>

#include "orvel/base/env.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/text.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"

namespace orvel::server {
namespace {

// Treats an unset variable and a blank one alike, so callers fall back for both without logging.
// Any other value comes back untrimmed, and warnings show it as it was set.
std::optional<std::string> read_nonblank(std::string_view name) {
  auto raw = base::get_env(name);
  if (!raw || base::is_blank(*raw)) return std::nullopt;
  return raw;
}

// `fmt_text` needs three %s, filled in this order: the variable's name, the repr of its raw value,
// the fallback.
void warn(const char* fmt_text, std::string_view name, const std::string& raw,
          const std::string& fallback) {
  detail::log()->warn(base::pct(fmt_text, std::string(name), base::py_repr(raw), fallback));
}

// Both bounds are inclusive, and the fallback is not checked against them. `shipped` changes only
// the warning's wording, which then leaves out the fallback's value.
std::int64_t read_int(std::string_view name, std::int64_t lo, std::int64_t hi, std::int64_t fallback,
                      bool shipped) {
  auto raw = read_nonblank(name);
  if (!raw) return fallback;
  auto v = base::try_py_int(*raw);
  // Spliced into a %-format below: it holds only digits, signs, brackets and a comma, so it adds
  // no placeholder.
  const std::string range = fmt::format("[{}, {}]", lo, hi);
  if (!v) {
    if (shipped)
      detail::log()->warn(base::pct("%s=%s is not an integer; using shipped default", std::string(name),
                                    base::py_repr(*raw)));
    else
      warn("%s=%s is not an integer; using default %s", name, *raw, std::to_string(fallback));
    return fallback;
  }
  if (*v < lo || *v > hi) {
    if (shipped)
      detail::log()->warn(base::pct(("%s=%s is outside " + range + "; using shipped default").c_str(),
                                    std::string(name), base::py_repr(*raw)));
    else
      warn(("%s=%s is outside " + range + "; using default %s").c_str(), name, *raw,
           std::to_string(fallback));
    return fallback;
  }
  return *v;
}

// Case and outer blanks do not matter: " Yes " gives true. Nothing is returned for other words,
// "2" included, so the caller can tell them from a false.
std::optional<bool> parse_bool_word(const std::string& raw) {
  const std::string w = base::py_lower(base::py_strip(raw));
  if (w == "1" || w == "true" || w == "on" || w == "yes") return true;
  if (w == "0" || w == "false" || w == "off" || w == "no") return false;
  return std::nullopt;
}

}  // namespace

double _superseded_seed_factor() {
  const double fallback = DEFAULT_SUPERSEDED_SEED_FACTOR;
  auto raw = read_nonblank(_HISTORICAL_WEIGHT_ENV);
  if (!raw) return fallback;
  auto v = base::try_py_float(*raw);
  if (!v) {
    warn("%s=%s is not a number; using default %s", _HISTORICAL_WEIGHT_ENV, *raw,
         base::float_repr(fallback));
    return fallback;
  }
  // Written as a negated range test so that a NaN, for which both comparisons are false, is
  // refused too.
  if (!(*v >= 0.0 && *v <= 1.0)) {
    warn("%s=%s is outside [0.0, 1.0]; using default %s", _HISTORICAL_WEIGHT_ENV, *raw,
         base::float_repr(fallback));
    return fallback;
  }
  return *v;
}

std::int64_t _superseded_rank_penalty() {
  return read_int(_SUPERSEDED_RANK_PENALTY_ENV, 0, 1000, DEFAULT_SUPERSEDED_RANK_PENALTY, false);
}

bool _coverage_lexical() {
  auto raw = read_nonblank(_COVERAGE_LEXICAL_ENV);
  if (!raw) return DEFAULT_COVERAGE_LEXICAL;
  // Tests whether a word was recognised, not its value: "off" returns false here without a
  // warning.
  if (auto b = parse_bool_word(*raw)) return *b;
  warn("%s=%s is not a recognised boolean; using default %s", _COVERAGE_LEXICAL_ENV, *raw,
       DEFAULT_COVERAGE_LEXICAL ? "True" : "False");
  return DEFAULT_COVERAGE_LEXICAL;
}

// Zero is both the fallback and an accepted value, so unset, "0" and a refused "501" all give 0;
// only the last logs.
std::int64_t _coverage_rank_limit() { return read_int(_COVERAGE_RANK_LIMIT_ENV, 0, 500, 0, true); }

}  // namespace orvel::server
