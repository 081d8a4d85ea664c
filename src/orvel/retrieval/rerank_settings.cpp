/*
 * Turns four environment variables into two switches and two bounded integers. The public
 * functions pair a variable name with its bounds and default and leave the parsing to read_switch
 * or read_int. No parsed value is kept between calls, so an unusable setting warns again each time
 * it is read.
 */
#include "orvel/retrieval/rerank_settings.hpp"

#include <optional>
#include <string>

#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/retrieval/retrieval_context.hpp"

namespace orvel::retrieval {

namespace {

const base::Logger& rerank_settings_logger() {
  static const base::Logger& log = base::get_logger("orvel.agents.reranker");
  return log;
}

bool read_switch(std::string_view name) {
  const auto raw = base::get_env(name);
  if (!raw) return true;
  const std::string word = base::ascii_lower(base::py_strip(*raw));
  if (word.empty()) return true;
  if (word == "1" || word == "true" || word == "on" || word == "yes") return true;
  if (word == "0" || word == "false" || word == "off" || word == "no") return false;
  rerank_settings_logger()->warn("{}={} is not a recognised boolean; using default ON", name, base::py_repr(*raw));
  return true;
}

// Whether the text is a well-formed decimal integer (sign, digits, single '_'
// between digits, surrounding blanks), whatever its size: a number too large
// for 64 bits is still a number, just outside the bounds.
bool is_integer_literal(std::string_view raw) {
  std::string_view t = base::py_strip(raw);
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  // A lone "+" or "-" ends here, as nothing is left once the sign is gone.
  if (t.empty()) return false;
  bool after_digit = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      after_digit = true;
    } else if (c == '_' && after_digit) {
      after_digit = false;
    } else {
      return false;
    }
  }
  // False for a trailing '_' as in "5_"; "1_000" passes, while "1__0" already stopped at its
  // second '_'.
  return after_digit;
}

// Python int(): sign, digits, single '_' between digits, surrounding blanks.
std::int64_t read_int(std::string_view name, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
  const auto raw = base::get_env(name);
  if (!raw || base::is_blank(*raw)) return fallback;
  const auto value = base::try_py_int(*raw);
  // No value can mean text or a number beyond 64 bits. "abc" is reported here; a 30-digit number
  // goes on to the bounds warning.
  if (!value && !is_integer_literal(*raw)) {
    rerank_settings_logger()->warn("{}={} is not an integer; using default {}", name, base::py_repr(*raw), fallback);
    return fallback;
  }
  // Both bounds are allowed values. A depth of 500 is kept, while 501 gives the default 40 and is
  // not clamped to 500.
  if (!value || *value < lo || *value > hi) {
    rerank_settings_logger()->warn("{}={} is outside [{}, {}]; using default {}", name, base::py_repr(*raw), lo, hi, fallback);
    return fallback;
  }
  return *value;
}

}  // namespace

bool rerank_enabled() { return read_switch(RERANK_ENV); }

bool rerank_fp16() { return read_switch(RERANK_FP16_ENV); }

std::int64_t rerank_depth() { return read_int(RERANK_DEPTH_ENV, 1, 500, RERANK_DEPTH); }

std::int64_t rerank_superseded_penalty() {
  return read_int(RERANK_SUPERSEDED_PENALTY_ENV, 0, 1000, DEFAULT_RERANK_SUPERSEDED_PENALTY);
}

}  // namespace orvel::retrieval
