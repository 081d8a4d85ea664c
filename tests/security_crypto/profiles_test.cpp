// Sensitivity levels, their profiles and texts, the keyword classifier and
// the encryption decision.
#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/security/crypto/profiles.hpp"
#include "security_crypto/crypto_test_util.hpp"

namespace orvel::security::crypto {
namespace {

using L = SensitivityLevel;
using testing::error_of;

// The two lookups differ in strictness. parse_sensitivity_level takes the lower-case value and
// throws for "Critical", while sensitivity_from_text also takes upper case and reports a miss as
// nullopt. It does not trim, so " public" with its leading space is a miss.
TEST(SensitivityLevels, TextsAndLookup) {
  EXPECT_EQ(parse_sensitivity_level("critical"), L::CRITICAL);
  EXPECT_EQ(error_of<base::ValueError>([] { parse_sensitivity_level("Critical"); }),
            "'Critical' is not a valid SensitivityLevel");
  EXPECT_EQ(sensitivity_from_text("CRITICAL"), L::CRITICAL);
  EXPECT_EQ(sensitivity_from_text(" public"), std::nullopt);
}

// Letter case is folded but blanks are kept, so "cRiTiCaL" matches and "critical " does not. A
// missing label and an empty one both answer false and raise nothing.
TEST(SensitivityLevels, CriticalInAnyLetterCase) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"critical", true},   {"Critical", true},   {"CRITICAL", true}, {"cRiTiCaL", true},
      {" critical", false}, {"critical ", false}, {"sensitive", false}, {"", false},
      {std::nullopt, false},
  };
  for (const auto& [label, critical] : cases) {
    EXPECT_EQ(is_critical_sensitivity(label), critical) << label.value_or("<none>");
  }
}

TEST(SecurityProfiles, TableAndDoubleEncryption) {
  struct Row {
    L level;
    const char* dbl;
    bool logging, exportable, shareable;
    const char* name;
  };
  const Row rows[] = {{L::PUBLIC, "never", false, true, true, "Public"},
                      {L::INTERNAL, "never", false, true, true, "Internal"},
                      {L::SENSITIVE, "optional", true, true, false, "Sensitive"},
                      {L::CRITICAL, "always", true, false, false, "Critical"}};
  // This has to be an ASSERT: the loop below reads the table with at(), which throws for an absent
  // level. The count also catches a level added to the table without a row here.
  ASSERT_EQ(security_profiles().size(), 4u);
  for (const auto& r : rows) {
    const auto& p = security_profiles().at(r.level);
    EXPECT_EQ(p.level, r.level);
    EXPECT_TRUE(p.encryption_required);
    EXPECT_TRUE(p.require_authentication);
    EXPECT_EQ(p.double_encryption, r.dbl);
    EXPECT_EQ(p.access_logging, r.logging);
    EXPECT_EQ(p.allow_export, r.exportable);
    EXPECT_EQ(p.allow_sharing, r.shareable);
    EXPECT_EQ(p.display_name, r.name);
  }
  // The level stays PUBLIC while only the double_encryption text changes, so the answer is shown
  // to come from that text and the preference. "always" ignores the preference, "optional" returns
  // it, and other text gives false. The match is case-sensitive: "Always" with preference true is
  // still false.
  SecurityProfile p{L::PUBLIC};
  for (auto [value, pref, expected] : std::vector<std::tuple<const char*, bool, bool>>{
           {"always", false, true}, {"optional", true, true}, {"optional", false, false},
           {"never", true, false},  {"Always", true, false}})
  {
    p.double_encryption = value;
    EXPECT_EQ(p.requires_double_encryption(pref), expected) << value << pref;
  }
}

TEST(SecurityProfiles, LookupByLevelOrText) {
  const SecurityProfile& a = get_profile_for_sensitivity(std::string("CRITICAL"));
  // Addresses are compared, not contents: both spellings and the enum value must lead to the same
  // stored profile, so the function has to return a reference into the shared table and not a
  // fresh copy.
  EXPECT_EQ(&a, &get_profile_for_sensitivity(std::string("Critical")));
  EXPECT_EQ(&a, &get_profile_for_sensitivity(L::CRITICAL));
  EXPECT_EQ(error_of<base::ValueError>([] { get_profile_for_sensitivity(std::string("URGENT")); }),
            "Unknown sensitivity level: URGENT");
  EXPECT_THROW(get_profile_for_sensitivity(std::string(" public")), base::ValueError);
}

TEST(SecurityProfiles, UserExplanations) {
  EXPECT_EQ(get_user_explanation(L::SENSITIVE), sensitivity_explanations().at(L::SENSITIVE).long_text);
  // The technical part is put together sentence by sentence, and a sentence is dropped when it
  // does not apply. PUBLIC has "never" and no logging, so its text stops after "Encryption:
  // required. ". Each sentence keeps its trailing blank, which the exact comparison relies on.
  EXPECT_EQ(get_user_explanation(std::string("critical"), true),
            sensitivity_explanations().at(L::CRITICAL).long_text +
                "\n\nTechnical: Encryption: required. Double encryption: always. Access logging: enabled. ");
  EXPECT_EQ(get_user_explanation(L::PUBLIC, true),
            sensitivity_explanations().at(L::PUBLIC).long_text + "\n\nTechnical: Encryption: required. ");
  EXPECT_EQ(get_user_explanation(L::SENSITIVE, true),
            sensitivity_explanations().at(L::SENSITIVE).long_text +
                "\n\nTechnical: Encryption: required. Double encryption: optional (your choice). Access "
                "logging: enabled. ");
  // Unknown text gives the message of parse_sensitivity_level here, not the "Unknown sensitivity
  // level: " one that get_profile_for_sensitivity uses.
  EXPECT_EQ(error_of<base::ValueError>([] { get_user_explanation(std::string("nope")); }),
            "'nope' is not a valid SensitivityLevel");
}

TEST(ClassifyContent, Table) {
  using Tags = std::optional<std::vector<std::string>>;
  using Hints = std::optional<std::map<std::string, std::string>>;
  struct Case {
    std::string content;
    Tags tags;
    Hints hints;
    L expected;
  };
  // A match inside a word is enough: "Classname" contains "ssn" and "spin" contains "pin". The
  // stricter level wins when several apply, as in "public info about a private beta". A category
  // hint is compared as a whole in any letter case, so "Medical" counts and "medical records" does
  // not, and hints under another key are ignored. With nothing matched the answer is INTERNAL.
  const std::vector<Case> cases = {
      {"Classname lookup", {}, {}, L::CRITICAL},
      {"two spin codes", {}, {}, L::CRITICAL},
      {"neutral", Tags{{"API", "Key"}}, {}, L::CRITICAL},
      {"neutral", Tags{{"api-key"}}, {}, L::INTERNAL},
      {"my contacts", {}, {}, L::SENSITIVE},
      {"public info about a private beta", {}, {}, L::SENSITIVE},
      {"neutral", {}, Hints{{{"category", "Medical"}}}, L::CRITICAL},
      {"neutral", {}, Hints{{{"category", "medical records"}}}, L::INTERNAL},
      {"personal notes", {}, Hints{{{"category", "public"}}}, L::SENSITIVE},
      {"open source", {}, Hints{{{"category", "pii"}}}, L::SENSITIVE},
      {"an open source tool", {}, {}, L::PUBLIC},
      {"neutral", {}, Hints{{{"category", "seed"}}}, L::PUBLIC},
      {"", {}, {}, L::INTERNAL},
      {"nothing special", Tags{std::vector<std::string>{}}, Hints{{{"other", "medical"}}}, L::INTERNAL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_content(c.content, c.tags, c.hints), c.expected) << c.content;
}

TEST(DecideEncryption, Table) {
  struct Case {
    // Holds either a level or its text, so the last row can run the text lookup through the same
    // table.
    SensitivityArg level;
    bool extra, force, dbl;
    std::string reason;
  };
  // The reason starts with the level and gets at most one addition, chosen in the order mandatory,
  // user choice, forced. For INTERNAL with both flags the text names the user's choice, although
  // the row with extra alone stays at single encryption.
  const std::vector<Case> cases = {
      {L::PUBLIC, false, false, false, "Public level requires encryption"},
      {L::INTERNAL, false, false, false, "Internal level requires encryption"},
      {L::SENSITIVE, false, false, false, "Sensitive level requires encryption"},
      {L::CRITICAL, false, false, true,
       "Critical level requires encryption; double encryption mandatory for CRITICAL data"},
      {L::SENSITIVE, true, false, true, "Sensitive level requires encryption; user opted for extra encryption"},
      {L::INTERNAL, true, false, false, "Internal level requires encryption"},
      {L::PUBLIC, false, true, true, "Public level requires encryption; double encryption forced"},
      {L::INTERNAL, true, true, true, "Internal level requires encryption; user opted for extra encryption"},
      {L::CRITICAL, true, true, true,
       "Critical level requires encryption; double encryption mandatory for CRITICAL data"},
      {std::string("Sensitive"), false, false, false, "Sensitive level requires encryption"},
  };
  for (const auto& c : cases) {
    const auto d = decide_encryption(c.level, c.extra, c.force);
    EXPECT_TRUE(d.encrypt);
    EXPECT_EQ(d.double_encrypt, c.dbl) << c.reason;
    EXPECT_EQ(d.reason, c.reason);
    // This only checks that the decision agrees with the profile it carries; the logging values
    // themselves are pinned by the profile table test.
    EXPECT_EQ(d.log_access, d.profile.access_logging);
  }
  EXPECT_EQ(error_of<base::ValueError>([] { decide_encryption(std::string("Top")); }),
            "Unknown sensitivity level: Top");
}

}  // namespace
}  // namespace orvel::security::crypto
