/*
 * Turns a sensitivity level, given as an enumerator or as text, into encryption rules and
 * user-facing wording, and guesses a level for content that carries none. The level is the key to
 * everything: text is first resolved to an enumerator, which then selects a row in one of two
 * fixed tables. Decisions read the profile row and combine it with the caller's wishes, while
 * explanations draw on both tables. The tables and keyword lists are built on first use and stay
 * constant afterwards, so the functions share no changing state and need no call order.
 */
#include "orvel/security/crypto/profiles.hpp"

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"

namespace orvel::security::crypto {

// These lower-case words are also the accepted input: both text parsers compare against them, so
// changing one changes which strings are recognised.
const char* to_string(SensitivityLevel level) noexcept {
  switch (level) {
    case SensitivityLevel::PUBLIC: return "public";
    case SensitivityLevel::INTERNAL: return "internal";
    case SensitivityLevel::SENSITIVE: return "sensitive";
    case SensitivityLevel::CRITICAL: return "critical";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast; the caller
  // then gets an empty string rather than a null pointer.
  return "";
}

// The upper-case form goes into the error message of get_profile_for_sensitivity; the parsers do
// not use it.
const char* level_name(SensitivityLevel level) noexcept {
  switch (level) {
    case SensitivityLevel::PUBLIC: return "PUBLIC";
    case SensitivityLevel::INTERNAL: return "INTERNAL";
    case SensitivityLevel::SENSITIVE: return "SENSITIVE";
    case SensitivityLevel::CRITICAL: return "CRITICAL";
  }
  return "";
}

// Exact and case-sensitive: "critical" is accepted, "Critical" throws ValueError. Callers that
// want to ignore case lower the text first, as level_of does.
SensitivityLevel parse_sensitivity_level(std::string_view text) {
  for (SensitivityLevel level : ALL_SENSITIVITY_LEVELS)
    if (text == to_string(level)) return level;
  throw base::ValueError(base::py_repr(text) + " is not a valid SensitivityLevel");
}

// The forgiving counterpart of parse_sensitivity_level: case is ignored and an unknown word gives
// nullopt instead of an exception. Surrounding spaces are not trimmed here.
std::optional<SensitivityLevel> sensitivity_from_text(std::string_view text) {
  const std::string lowered = base::py_lower(text);
  for (SensitivityLevel level : ALL_SENSITIVITY_LEVELS)
    if (lowered == to_string(level)) return level;
  return std::nullopt;
}

bool is_critical_sensitivity(const std::optional<std::string>& sensitivity) {
  // An absent value and an unknown word both answer false, because an empty optional never equals
  // CRITICAL. A caller therefore cannot tell "not critical" from "not recognised".
  return sensitivity && sensitivity_from_text(*sensitivity) == SensitivityLevel::CRITICAL;
}

namespace {

// A level from either form; a text naming no level raises the enumeration's error.
SensitivityLevel level_of(const SensitivityArg& sensitivity) {
  if (const auto* level = std::get_if<SensitivityLevel>(&sensitivity)) return *level;
  // Lowering first makes "Critical" and "CRITICAL" work; the error for an unknown word
  // consequently quotes the lowered text, not the caller's spelling.
  return parse_sensitivity_level(base::py_lower(std::get<std::string>(sensitivity)));
}

// Plain substring search with no word boundaries, so "contact" also hits "contacts". It is
// case-sensitive and relies on the caller passing lowered text and on the keywords being lower
// case.
bool contains_any(std::string_view haystack, const std::vector<std::string>& keywords) {
  for (const auto& k : keywords)
    if (haystack.find(k) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// "always" overrides the user's preference and "optional" follows it. Any other string, "never"
// included, means no, so a misspelt value in a profile row would silently switch double encryption
// off.
bool SecurityProfile::requires_double_encryption(bool user_preference) const {
  if (double_encryption == "always") return true;
  if (double_encryption == "optional") return user_preference;
  return false;
}

// Each row repeats its map key as the first field, and the two must agree. The values are
// positional, with several neighbouring booleans at the end, so a reordering of the struct's
// fields could still compile while changing what a row means.
const std::map<SensitivityLevel, SecurityProfile>& security_profiles() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::map<SensitivityLevel, SecurityProfile>& table = *new std::map<SensitivityLevel, SecurityProfile>{
      {SensitivityLevel::PUBLIC,
       SecurityProfile{SensitivityLevel::PUBLIC, true, "never", false, "Public",
                       "General information safe to mention in conversations",
                       "This is general information that's safe to mention in conversations. It's still "
                       "encrypted when stored, but doesn't need special handling.",
                       true, true, true}},
      {SensitivityLevel::INTERNAL,
       SecurityProfile{SensitivityLevel::INTERNAL, true, "never", false, "Internal",
                       "Personal data with standard protection",
                       "This is your personal stuff - protected, but not super secret. Standard encryption "
                       "keeps it safe from unauthorized access.",
                       true, true, true}},
      {SensitivityLevel::SENSITIVE,
       SecurityProfile{SensitivityLevel::SENSITIVE, true, "optional", true, "Sensitive",
                       "Private data like contacts, emails, addresses",
                       "This is private - like your contacts or personal details. I keep track of when it's "
                       "accessed. You can choose extra encryption for added security (recommended for high "
                       "privacy needs).",
                       true, true, false}},
      {SensitivityLevel::CRITICAL,
       SecurityProfile{SensitivityLevel::CRITICAL, true, "always", true, "Critical",
                       "Passwords, financial info, medical records - maximum protection",
                       "This is your most important data - passwords, financial info, medical records. "
                       "Maximum protection with double encryption that can't be turned off. Every access is "
                       "logged.",
                       true, false, false}},
  };
  return table;
}

// These texts are separate from the similar ones in the profile rows. get_user_explanation reads
// its wording from here, so an edit to a profile's text does not reach it.
const std::map<SensitivityLevel, SensitivityExplanation>& sensitivity_explanations() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const auto& table = *new std::map<SensitivityLevel, SensitivityExplanation>{
      {SensitivityLevel::PUBLIC,
       {"General info - safe to mention",
        "This is general information that's safe to mention in conversations. Still encrypted when stored, "
        "but no special tracking.",
        "globe"}},
      {SensitivityLevel::INTERNAL,
       {"Personal - standard protection",
        "This is your personal stuff - protected, but not super secret. Standard encryption keeps it safe.",
        "user"}},
      {SensitivityLevel::SENSITIVE,
       {"Private - access tracked, extra encryption optional",
        "This is private data like contacts or personal details. I keep track of when it's accessed. You can "
        "enable extra encryption for additional peace of mind.",
        "shield"}},
      {SensitivityLevel::CRITICAL,
       {"Maximum security - always double encrypted",
        "This is your most important data - passwords, financial info, medical records. Maximum protection "
        "with mandatory double encryption. Every access is logged.",
        "lock"}},
  };
  return table;
}

const SecurityProfile& get_profile_for_sensitivity(const SensitivityArg& sensitivity) {
  SensitivityLevel level;
  if (const auto* text = std::get_if<std::string>(&sensitivity)) {
    const auto found = sensitivity_from_text(*text);
    // The message quotes the caller's original spelling, since only the copy used for the lookup
    // was lowered.
    if (!found) throw base::ValueError("Unknown sensitivity level: " + *text);
    level = *found;
  } else {
    level = std::get<SensitivityLevel>(sensitivity);
  }
  const auto& table = security_profiles();
  const auto it = table.find(level);
  // Guards against a level without a row, such as a newly added enumerator or a cast value. The
  // reference returned below stays valid because the table is never destroyed.
  if (it == table.end())
    throw base::ValueError(std::string("No profile for sensitivity: SensitivityLevel.") + level_name(level));
  return it->second;
}

std::string get_user_explanation(const SensitivityArg& sensitivity, bool include_technical) {
  // Unknown text throws here, so the "Unknown sensitivity level" wording below serves only a level
  // that has no explanation row.
  const SensitivityLevel level = level_of(sensitivity);
  const auto& explanations = sensitivity_explanations();
  const auto it = explanations.find(level);
  std::string text = it != explanations.end() ? it->second.long_text : "Unknown sensitivity level";
  if (include_technical) {
    const auto& profiles = security_profiles();
    if (const auto p = profiles.find(level); p != profiles.end()) {
      text += "\n\nTechnical: ";
      // Written without consulting the profile, which holds as long as every row requires
      // encryption. For CRITICAL the whole addition reads "Technical: Encryption: required. Double
      // encryption: always. Access logging: enabled. ", with a trailing space.
      text += "Encryption: required. ";
      if (p->second.double_encryption == "always")
        text += "Double encryption: always. ";
      else if (p->second.double_encryption == "optional")
        text += "Double encryption: optional (your choice). ";
      if (p->second.access_logging) text += "Access logging: enabled. ";
    }
  }
  return text;
}

// Entries must be lower case, because classify_content compares them with lowered text. This list
// is tried first, so a phrase here beats a shorter word in the other lists: "private key" is
// critical although "private" alone is sensitive.
const std::vector<std::string>& critical_patterns() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::vector<std::string>& k = *new std::vector<std::string>{
      "password",      "api key",        "secret key", "private key",  "credit card", "bank account",
      "routing number", "ssn",           "social security", "medical record", "diagnosis", "prescription",
      "pin code",      "access token",   "oauth",      "jwt"};
  return k;
}

const std::vector<std::string>& sensitive_patterns() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const auto& k = *new std::vector<std::string>{
      "email address", "phone number", "home address", "birth date", "contact", "personal", "private", "confidential"};
  return k;
}

const std::vector<std::string>& public_patterns() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const auto& k = *new std::vector<std::string>{"public info", "general knowledge", "open source"};
  return k;
}

// Checks run from the strictest level down and the first hit wins, so mixed content gets the
// higher level: "open source contact" is SENSITIVE, not PUBLIC. At each level keywords come before
// the category hint.
SensitivityLevel classify_content(std::string_view content, const std::optional<std::vector<std::string>>& tags,
                                  const std::optional<std::map<std::string, std::string>>& hints) {
  const std::string text = base::py_lower(content);
  std::string tag_text;
  if (tags) {
    for (std::size_t i = 0; i < tags->size(); ++i) {
      // Tags are joined with a space, so a two-word keyword can be matched across neighbouring
      // tags: "credit" followed by "card" gives "credit card" and hence CRITICAL.
      if (i) tag_text += ' ';
      tag_text += base::py_lower((*tags)[i]);
    }
  }
  std::string category;
  if (hints) {
    if (const auto it = hints->find("category"); it != hints->end()) category = base::py_lower(it->second);
  }
  // Content and tags are searched separately, so no keyword can match across the seam between
  // them.
  const auto matches = [&](const std::vector<std::string>& keywords) {
    return contains_any(text, keywords) || contains_any(tag_text, keywords);
  };
  // The category must equal a name in full, unlike the substring keywords. Without a hint it stays
  // empty and equals none of the names.
  const auto in = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names)
      if (category == n) return true;
    return false;
  };
  if (matches(critical_patterns())) return SensitivityLevel::CRITICAL;
  if (in({"credentials", "financial", "medical"})) return SensitivityLevel::CRITICAL;
  if (matches(sensitive_patterns())) return SensitivityLevel::SENSITIVE;
  if (in({"pii", "contact"})) return SensitivityLevel::SENSITIVE;
  if (matches(public_patterns())) return SensitivityLevel::PUBLIC;
  if (in({"public", "general", "seed"})) return SensitivityLevel::PUBLIC;
  // Content that nothing matches, empty content included, is INTERNAL; PUBLIC has to be earned by
  // a keyword or category.
  return SensitivityLevel::INTERNAL;
}

EncryptionDecision decide_encryption(const SensitivityArg& sensitivity, bool user_wants_extra, bool force_double) {
  const SecurityProfile& profile = get_profile_for_sensitivity(sensitivity);
  // force_double can only add the second layer. Passing false does not remove it from a profile
  // marked "always".
  const bool double_encrypt = force_double || profile.requires_double_encryption(user_wants_extra);
  std::vector<std::string> reasons;
  if (profile.encryption_required) reasons.push_back(profile.display_name + " level requires encryption");
  // One cause is recorded, the profile's rule taking precedence over the user's wish and that over
  // force. SENSITIVE with user_wants_extra yields "Sensitive level requires encryption; user opted
  // for extra encryption".
  if (double_encrypt) {
    if (profile.double_encryption == "always")
      reasons.emplace_back("double encryption mandatory for CRITICAL data");
    else if (user_wants_extra)
      reasons.emplace_back("user opted for extra encryption");
    else if (force_double)
      reasons.emplace_back("double encryption forced");
  }
  std::string reason;
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i) reason += "; ";
    reason += reasons[i];
  }
  if (reason.empty()) reason = "standard encryption";
  return EncryptionDecision{profile.encryption_required, double_encrypt, profile.access_logging, profile,
                            std::move(reason)};
}

}  // namespace orvel::security::crypto
