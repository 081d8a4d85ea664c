#pragma once
// Regular expressions on PCRE2 with UTF and Unicode properties, compiled once,
// run under match and depth limits. Offsets are byte offsets into the subject.
// Never use std::regex.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"

namespace orvel::base {

// A pattern failed to compile.
class RegexError : public ValueError {
 public:
  using ValueError::ValueError;
};
// A match hit the match or depth limit: the caller treats it as "no verdict".
class RegexLimitError : public Error {
 public:
  using Error::Error;
};

struct RegexOptions {
  bool ignore_case = false;
  bool multiline = false;  // ^ and $ at line breaks
  bool dotall = false;     // . matches newlines
  bool ucp = true;         // \w, \d, \s and \b by Unicode properties (Python str patterns)
  std::uint32_t match_limit = 1'000'000;
  std::uint32_t depth_limit = 10'000;
};

enum class PatternDigits { Unicode, Ascii };
// A pattern written in Python's notation for PCRE2: \s becomes Python's
// whitespace set (29 code points; PCRE2's \s differs: U+001C-U+001F, U+0085)
// and, with PatternDigits::Ascii, \d becomes [0-9].
std::string python_pattern(std::string_view pattern, PatternDigits digits = PatternDigits::Unicode);

class RegexMatch {
 public:
  bool matched() const { return !groups_.empty(); }
  explicit operator bool() const { return matched(); }
  std::size_t group_count() const { return groups_.empty() ? 0 : groups_.size() - 1; }
  // Group 0 is the whole match. An unset group has no value.
  bool has_group(std::size_t i) const;
  std::string_view group(std::size_t i = 0) const;  // empty when unset
  std::size_t start(std::size_t i = 0) const;       // byte offset; npos when unset
  std::size_t end(std::size_t i = 0) const;

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> groups_;
};

class Regex {
 public:
  // Throws RegexError with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, const RegexOptions& options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // re.search from byte offset `start`. Throws RegexLimitError on a limit.
  RegexMatch search(std::string_view subject, std::size_t start = 0) const;
  // re.match: anchored at `start`.
  RegexMatch match(std::string_view subject, std::size_t start = 0) const;
  // re.fullmatch.
  RegexMatch fullmatch(std::string_view subject) const;
  bool contains(std::string_view subject) const { return search(subject).matched(); }
  // re.finditer: non-overlapping matches left to right (an empty match advances one code point).
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // re.sub with a callback producing each replacement.
  std::string replace(std::string_view subject,
                      const std::function<std::string(const RegexMatch&)>& replacement,
                      std::size_t max_count = 0) const;
  // re.sub with a fixed replacement text (no group references).
  std::string replace_literal(std::string_view subject, std::string_view replacement,
                              std::size_t max_count = 0) const;
  const std::string& pattern() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  RegexMatch run(std::string_view subject, std::size_t start, std::uint32_t flags) const;
};

}  // namespace orvel::base
