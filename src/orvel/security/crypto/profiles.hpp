#pragma once
// Sensitivity levels of memory content and the protection each level gets:
// the level enumeration, one security profile per level, the texts that
// present a level to the user, a keyword classifier proposing a level for
// a piece of content, and the encryption decision for a level.
//
// Levels have no order among themselves: compare them for equality or
// membership only. A level's text is its lower-case value ("critical").
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::security::crypto {

enum class SensitivityLevel { PUBLIC, INTERNAL, SENSITIVE, CRITICAL };

inline constexpr std::array<SensitivityLevel, 4> ALL_SENSITIVITY_LEVELS = {
    SensitivityLevel::PUBLIC, SensitivityLevel::INTERNAL, SensitivityLevel::SENSITIVE,
    SensitivityLevel::CRITICAL};

// "public", "internal", "sensitive", "critical".
const char* to_string(SensitivityLevel level) noexcept;
// "PUBLIC", ... (the member's name).
const char* level_name(SensitivityLevel level) noexcept;
// The level whose value is exactly `text`; base::ValueError
// "'<text>' is not a valid SensitivityLevel" otherwise.
SensitivityLevel parse_sensitivity_level(std::string_view text);
// The level named by `text` in any letter case (lower-cased, never trimmed);
// nothing when no level has that value.
std::optional<SensitivityLevel> sensitivity_from_text(std::string_view text);
// Whether a node's sensitivity label names the critical level, in any letter
// case ("critical", "Critical", "CRITICAL"); false without a label. The one
// test of "critical" content: what is never embedded, merged or handed to a
// language model.
bool is_critical_sensitivity(const std::optional<std::string>& sensitivity);

// A level, or a text naming one in any letter case.
using SensitivityArg = std::variant<SensitivityLevel, std::string>;

// How content of one level is handled.
struct SecurityProfile {
  SensitivityLevel level;
  bool encryption_required = true;
  // "always", "optional" (the user's choice) or "never"; compared exactly,
  // any other value behaves as "never".
  std::string double_encryption = "never";
  bool access_logging = false;
  std::string display_name = {};
  std::string description = {};
  std::string user_explanation = {};
  bool require_authentication = true;
  bool allow_export = true;
  bool allow_sharing = true;

  bool requires_double_encryption(bool user_preference = false) const;
  friend bool operator==(const SecurityProfile&, const SecurityProfile&) = default;
};

// One profile per level, in level order; never changed.
const std::map<SensitivityLevel, SecurityProfile>& security_profiles();

// The user-facing texts of one level ("short", "long", "icon").
struct SensitivityExplanation {
  std::string short_text;
  std::string long_text;
  std::string icon;
};
const std::map<SensitivityLevel, SensitivityExplanation>& sensitivity_explanations();

// The table's own record. base::ValueError "Unknown sensitivity level: <text
// as given>" for a text naming no level.
const SecurityProfile& get_profile_for_sensitivity(const SensitivityArg& sensitivity);

// The level's "long" explanation, with a technical summary of its profile
// when asked. A text naming no level raises the enumeration's error.
std::string get_user_explanation(const SensitivityArg& sensitivity, bool include_technical = false);

// Keyword lists, tried in this order; every keyword is lower case.
const std::vector<std::string>& critical_patterns();
const std::vector<std::string>& sensitive_patterns();
const std::vector<std::string>& public_patterns();

// A level proposed for `content` from the keyword lists (plain substrings of
// the lower-cased content, then of the lower-cased tags joined by blanks)
// and the "category" hint (exact, lower-cased). INTERNAL when nothing matches.
SensitivityLevel classify_content(std::string_view content,
                                  const std::optional<std::vector<std::string>>& tags = std::nullopt,
                                  const std::optional<std::map<std::string, std::string>>& hints = std::nullopt);

struct EncryptionDecision {
  bool encrypt;
  bool double_encrypt;
  bool log_access;
  SecurityProfile profile;
  std::string reason;
  friend bool operator==(const EncryptionDecision&, const EncryptionDecision&) = default;
};

// Errors of get_profile_for_sensitivity pass through.
EncryptionDecision decide_encryption(const SensitivityArg& sensitivity, bool user_wants_extra = false,
                                     bool force_double = false);

}  // namespace orvel::security::crypto
