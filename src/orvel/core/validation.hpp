#pragma once
// Content screening for hosts: a cleaned copy of a text (cut to a maximum
// length, control characters removed, NFC-normalised, trimmed) and advisory
// findings about size, odd characters, phrases that try to steer an assistant,
// code-like fragments and runaway repetition. Only an empty or whitespace-only
// text makes a result invalid. No verb of the engine calls the validator.
//
// Lengths and positions count code points, not bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {

enum class ValidationSeverity : std::uint8_t { INFO, WARNING, SUSPICIOUS };

enum class ValidationFlag : std::uint8_t {
  CONTENT_TOO_LONG,
  CONTENT_EMPTY,
  CONTROL_CHARS_FOUND,
  NULL_BYTES_FOUND,
  INSTRUCTION_OVERRIDE,
  ROLE_MANIPULATION,
  SYSTEM_PROMPT_LEAK,
  JAILBREAK_PATTERN,
  CODE_INJECTION,
  EXCESSIVE_REPETITION,
  UNICODE_ABUSE,
};

// "info", "warning", "suspicious"
std::string_view severity_value(ValidationSeverity severity);
// "content_too_long", ...
std::string_view flag_value(ValidationFlag flag);
// From the value texts; base::ValueError "'x' is not a valid ValidationFlag" otherwise.
ValidationSeverity severity_from_value(std::string_view text);
ValidationFlag flag_from_value(std::string_view text);

struct ValidationFinding {
  ValidationFlag flag;
  ValidationSeverity severity;
  std::string message;
  std::optional<std::int64_t> position;     // offset of the match in the submitted text
  std::optional<std::string> matched_text;  // first 50 characters of the match

  nlohmann::ordered_json to_dict() const;
  // Throws core::ValidationError naming every bad field.
  static ValidationFinding from_dict(const nlohmann::ordered_json& d);

  friend bool operator==(const ValidationFinding&, const ValidationFinding&) = default;
};

struct ValidationResult {
  bool is_valid = false;
  std::string sanitized_content;
  std::int64_t original_length = 0;
  std::int64_t sanitized_length = 0;
  std::vector<ValidationFinding> findings;

  // A WARNING finding exists (SUSPICIOUS and INFO do not count).
  bool has_warnings() const;
  bool has_suspicious() const;
  std::int64_t finding_count() const { return static_cast<std::int64_t>(findings.size()); }
  // "No issues found", or the flags grouped by severity:
  // "SUSPICIOUS: a, b; Warning: c; Info: d".
  std::string get_summary() const;

  nlohmann::ordered_json to_dict() const;
  static ValidationResult from_dict(const nlohmann::ordered_json& d);

  friend bool operator==(const ValidationResult&, const ValidationResult&) = default;
};

class ContentValidator {
 public:
  static constexpr std::int64_t DEFAULT_MAX_LENGTH = 51200;
  static constexpr std::int64_t DEFAULT_MIN_LENGTH = 1;

  // Stored as given, without checks. A negative max_length counts as 0.
  explicit ContentValidator(std::int64_t max_length = DEFAULT_MAX_LENGTH,
                            std::int64_t min_length = DEFAULT_MIN_LENGTH,
                            bool strip_control_chars = true, bool normalize_unicode = true);

  std::int64_t max_length() const { return max_length_; }
  std::int64_t min_length() const { return min_length_; }
  bool strip_control_chars() const { return strip_control_chars_; }
  bool normalize_unicode() const { return normalize_unicode_; }

  // Screens `content`; never throws for a text. The pattern checks see the
  // whole submitted text. A check whose search reaches the regular-expression
  // engine's limits (a pathological text) adds no finding for that check.
  ValidationResult validate(std::string_view content) const;

 private:
  std::int64_t max_length_;
  std::int64_t min_length_;
  bool strip_control_chars_;
  bool normalize_unicode_;
};

// The validator with the default settings.
const ContentValidator& default_validator();
// default_validator().validate(content)
ValidationResult validate_content(std::string_view content);
// Its sanitized_content alone.
std::string sanitize_content(std::string_view content);

}  // namespace orvel::core
