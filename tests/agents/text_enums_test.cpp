// Enumerations whose members carry a text compare equal to that text, in
// either order, and to no other text.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "orvel/agents/abstraction_agent.hpp"
#include "orvel/agents/attention_allocator.hpp"
#include "orvel/security/crypto/rotation_policy.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel {
namespace {

// Checks both operators, with the enumerator on either side. The list needs at least two members
// with different texts: with one, (0 + 1) % 1 is 0 and the member would be held against its own
// text. Each text must start with a lower-case letter, or the capitalised form would equal it. An
// empty list checks nothing. Callers name E because it cannot be deduced from a nested braced
// list.
template <class E>
void expect_compares_with_texts(const char* name, const std::vector<std::pair<E, std::string>>& members) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [member, text] = members[i];
    // The next member's text, wrapping at the end: with four members, i = 3 gives (3 + 1) % 4 = 0,
    // so "urgent" is held against "ambient". Only neighbours are compared, so the order of the
    // rows decides which pairs are tried.
    const std::string& other = members[(i + 1) % members.size()].second;
    std::string capitalised = text;
    // The cast to unsigned char comes first because toupper is undefined for negative char values.
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    // The comparison is written out so that this operator and operand order are the ones called;
    // EXPECT_EQ could not exercise !=.
    EXPECT_TRUE(member == text) << name << " " << text;
    EXPECT_TRUE(text == member) << name << " " << text;
    EXPECT_FALSE(member != text) << name << " " << text;
    EXPECT_FALSE(member == other) << name << " " << text << " against " << other;
    EXPECT_TRUE(other != member) << name << " " << text << " against " << other;
    EXPECT_FALSE(member == capitalised) << name << " " << capitalised;
  }
}

// Nothing ties these lists to the enum definitions: a new enumerator is covered only once it has a
// row here.
TEST(TextEnumTest, MembersCompareEqualToTheirTextsOnly) {
  using agents::AbstractionType;
  using agents::AttentionUrgency;
  using storage::StorageEncryptionState;
  using namespace security::crypto::rotation;
  expect_compares_with_texts<AttentionUrgency>("AttentionUrgency", {{AttentionUrgency::AMBIENT, "ambient"},
                                                                    {AttentionUrgency::INTERESTED, "interested"},
                                                                    {AttentionUrgency::FOCUSED, "focused"},
                                                                    {AttentionUrgency::URGENT, "urgent"}});
  expect_compares_with_texts<AbstractionType>("AbstractionType", {{AbstractionType::BEHAVIORAL, "behavioral"},
                                                                  {AbstractionType::FACTUAL, "factual"},
                                                                  {AbstractionType::TEMPORAL, "temporal"},
                                                                  {AbstractionType::RELATIONAL, "relational"},
                                                                  {AbstractionType::CAUSAL, "causal"}});
  // LOCKED is held against its neighbour "unlocked", which contains "locked", so a match on part
  // of the text would fail.
  expect_compares_with_texts<StorageEncryptionState>("StorageEncryptionState",
                                                     {{StorageEncryptionState::DISABLED, "disabled"},
                                                      {StorageEncryptionState::LOCKED, "locked"},
                                                      {StorageEncryptionState::UNLOCKED, "unlocked"}});
  expect_compares_with_texts<PolicyAction>(
      "PolicyAction",
      {{PolicyAction::WARN, "warn"}, {PolicyAction::BLOCK, "block"}, {PolicyAction::AUTO_ROTATE, "auto_rotate"}});
  // DEK stands just before KEK, so two texts that differ in one letter are compared.
  expect_compares_with_texts<KeyType>("KeyType", {{KeyType::SIGNING, "signing"},
                                                  {KeyType::KEM, "kem"},
                                                  {KeyType::BIOS, "bios"},
                                                  {KeyType::DEK, "dek"},
                                                  {KeyType::KEK, "kek"},
                                                  {KeyType::ALL, "all"}});
  expect_compares_with_texts<ViolationType>("ViolationType", {{ViolationType::OVERDUE, "overdue"},
                                                              {ViolationType::EXPIRED, "expired"},
                                                              {ViolationType::APPROACHING, "approaching"},
                                                              {ViolationType::MISSING_POLICY, "missing_policy"}});
  // "overdue" is also a ViolationType text; that is no clash, as each call compares within one
  // enum.
  expect_compares_with_texts<ComplianceStatus>("ComplianceStatus", {{ComplianceStatus::COMPLIANT, "compliant"},
                                                                    {ComplianceStatus::WARNING, "warning"},
                                                                    {ComplianceStatus::OVERDUE, "overdue"},
                                                                    {ComplianceStatus::CRITICAL, "critical"},
                                                                    {ComplianceStatus::UNKNOWN, "unknown"}});
}

}  // namespace
}  // namespace orvel
