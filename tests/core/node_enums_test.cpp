/*
 * Checks the node enumerations through the text each member carries: parsing, ordering, display
 * and the mapping of free labels to an origin. One template walks all entries of an enumeration
 * and ties member, name and value text together, and the other tests build on that link. Two ways
 * of reading text are held apart: enum_from_value accepts the exact value text and throws
 * otherwise, while origin_type_for trims, ignores case and falls back to UNKNOWN. The tests share
 * no state and may run in any order.
 */
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/node_enums.hpp"

namespace orvel::core {
namespace {

using base::Json;

// Changes A to Z only and leaves other bytes alone, so the result doesn't depend on the locale.
std::string ascii_lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Members compare, and ordered containers sort, by value text, whatever the
// declaration order: checked for every pair of every enumeration.
template <NodeEnumeration E>
void expect_order_follows_value_text() {
  for (const auto& a : enum_entries<E>()) {
    EXPECT_EQ(a.value, ascii_lower_copy(a.name)) << a.name;
    // Together with the next check this is a round trip: a member gives its text, and the text
    // gives back the same member.
    EXPECT_EQ(value_text(a.member), a.value);
    EXPECT_EQ(enum_from_value<E>(a.value), a.member);
    for (const auto& b : enum_entries<E>()) {
      // The inner loop covers both orders of a pair and the member with itself, where both sides
      // must be false. RETRACTED is declared before DECAYED, for example, yet DECAYED must compare
      // as less because "decayed" sorts first.
      EXPECT_EQ(a.member < b.member, a.value < b.value) << a.value << " vs " << b.value;
      if (a.member != b.member) {
        // Two members with one text would be equal in the ordering, so a set would merge them, and
        // parsing could return just one of them.
        EXPECT_NE(a.value, b.value) << "no aliases";
      }
    }
  }
}

TEST(NodeEnums, ValueTextsAreLowerCaseNamesAndOrderMembers) {
  // The template sees only the enumerations named here, so a new one needs its own line to be
  // checked.
  expect_order_follows_value_text<EpistemicClassification>();
  expect_order_follows_value_text<NodeState>();
  expect_order_follows_value_text<SourceType>();
  expect_order_follows_value_text<OriginType>();
  expect_order_follows_value_text<DerivationMethod>();
  expect_order_follows_value_text<MemoryKind>();
  expect_order_follows_value_text<ExpirationPolicy>();
  expect_order_follows_value_text<OverflowPolicy>();
  expect_order_follows_value_text<MemoryScope>();
  expect_order_follows_value_text<VerificationMethod>();
  expect_order_follows_value_text<Visibility>();
}

TEST(NodeEnums, DeclarationOrderAndSizes) {
  // members() keeps the declaration order, which differs from the sorted one: "historical" comes
  // before "contested" here.
  auto states = members<NodeState>();
  std::vector<std::string_view> texts;
  for (auto s : states) texts.push_back(value_text(s));
  EXPECT_EQ(texts, (std::vector<std::string_view>{"active", "historical", "contested",
                                                   "contextual", "retracted", "decayed",
                                                   "pending", "quarantined"}));
  // The size and the two ends are pinned instead of the full list, so a member added anywhere or a
  // changed first or last one is noticed.
  EXPECT_EQ(members<OriginType>().size(), 12u);
  EXPECT_EQ(members<OriginType>().front(), OriginType::USER);
  EXPECT_EQ(members<OriginType>().back(), OriginType::UNKNOWN);
  EXPECT_EQ(members<EpistemicClassification>().front(), EpistemicClassification::PENDING);
  EXPECT_EQ(members<VerificationMethod>().size(), 6u);
}

TEST(NodeEnums, SortedContainersOrderByValueText) {
  // By declaration the result would be HISTORICAL, RETRACTED, DECAYED, PENDING; the set must give
  // the order of the texts instead.
  std::set<NodeState> s = {NodeState::RETRACTED, NodeState::PENDING, NodeState::HISTORICAL,
                           NodeState::DECAYED};
  std::vector<NodeState> sorted(s.begin(), s.end());
  EXPECT_EQ(sorted, (std::vector<NodeState>{NodeState::DECAYED, NodeState::HISTORICAL,
                                            NodeState::PENDING, NodeState::RETRACTED}));
  EXPECT_LT(NodeState::DECAYED, NodeState::HISTORICAL);
  EXPECT_LT(NodeState::PENDING, NodeState::RETRACTED);
}

TEST(NodeEnums, StrictParseFromValueText) {
  EXPECT_EQ(enum_from_value<NodeState>("active"), NodeState::ACTIVE);
  // Nothing is trimmed, case-folded or completed: other capitals, a blank on either side, the
  // empty text and a mere prefix each have to throw.
  for (const char* bad : {"ACTIVE", "Active", " active", "active ", "", "activ"}) {
    try {
      enum_from_value<NodeState>(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const base::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("is not a valid NodeState"), std::string::npos);
    }
  }
  try {
    enum_from_value<EpistemicClassification>("FACT");
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    // The message quotes the text as it was passed and names the enumeration without its
    // namespace.
    EXPECT_STREQ(e.what(), "'FACT' is not a valid EpistemicClassification");
  }
}

TEST(NodeEnums, EqualsValueTextAndDisplaysAsEnumDotName) {
  EXPECT_TRUE(NodeState::ACTIVE == std::string_view("active"));
  EXPECT_FALSE(NodeState::ACTIVE == std::string_view("ACTIVE"));
  // std::less<> lets find() take the string_view from value_text directly, without building a
  // std::string for the key.
  std::map<std::string, int, std::less<>> by_text = {{"active", 1}};
  EXPECT_EQ(by_text.find(value_text(NodeState::ACTIVE))->second, 1);

  // The display form carries the enumeration and member names and is shared by display_text, fmt
  // and streams. It is not the value text, so it can't be parsed back; JSON below stores the value
  // text.
  EXPECT_EQ(display_text(NodeState::RETRACTED), "NodeState.RETRACTED");
  EXPECT_EQ(fmt::format("state {}", NodeState::RETRACTED), "state NodeState.RETRACTED");
  std::ostringstream os;
  os << OriginType::AI_ASSISTED;
  EXPECT_EQ(os.str(), "OriginType.AI_ASSISTED");
  Json j = std::string(value_text(NodeState::RETRACTED));
  EXPECT_EQ(base::dumps(j), "\"retracted\"");
}

TEST(NodeEnums, FixedMemberSets) {
  // The size check guards the table and the loop guards the predicate. Since the loop visits every
  // state, one added later is expected to be not dead until this test says otherwise.
  EXPECT_EQ(DEAD_NODE_STATES.size(), 2u);
  for (auto s : members<NodeState>())
    EXPECT_EQ(is_dead_node_state(s), s == NodeState::HISTORICAL || s == NodeState::RETRACTED);
  EXPECT_EQ(CONTENT_CARRYING_METHODS.size(), 3u);
  for (auto m : members<DerivationMethod>())
    EXPECT_EQ(is_content_carrying_method(m),
              m == DerivationMethod::SYNTHESIS || m == DerivationMethod::EXTRACTION ||
                  m == DerivationMethod::SUMMARIZATION);
}

struct OriginCase {
  std::string label;
  OriginType expected;
};

// A label is trimmed and lower-cased, then matched against a few short names such as "agent" or
// "external" and against the value texts. Near misses are not repaired: "ai assisted" and
// "ai-assisted" lack the underscore and give UNKNOWN.
TEST(NodeEnums, OriginTypeForLabels) {
  const std::vector<OriginCase> cases = {
      {"", OriginType::UNKNOWN},
      {"   ", OriginType::UNKNOWN},
      {"agent", OriginType::LLM_GENERATED},
      {"assistant", OriginType::LLM_GENERATED},
      {"llm", OriginType::LLM_GENERATED},
      {"  LLM \n", OriginType::LLM_GENERATED},
      {"ASSISTANT", OriginType::LLM_GENERATED},
      {"system", OriginType::SYSTEM_DERIVED},
      {"external", OriginType::EXTERNAL_URL},
      {"user", OriginType::USER},
      {"USER", OriginType::USER},
      {"\tuser\n", OriginType::USER},
      {"llm_generated", OriginType::LLM_GENERATED},
      {"sensor_observed", OriginType::SENSOR_OBSERVED},
      {"unknown", OriginType::UNKNOWN},
      {"AI_ASSISTED", OriginType::AI_ASSISTED},
      {"Ai_Assisted", OriginType::AI_ASSISTED},
      {"user_direct", OriginType::UNKNOWN},
      {"human", OriginType::UNKNOWN},
      {"ai assisted", OriginType::UNKNOWN},
      {"ai-assisted", OriginType::UNKNOWN},
      {"llm\xE2\x80\x8B", OriginType::UNKNOWN},  // U+200B is not whitespace
      {"user\xFF", OriginType::UNKNOWN},          // undecodable bytes: no error
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_type_for(std::optional<std::string_view>(c.label)), c.expected) << c.label;
  // No label at all is treated like an empty one.
  EXPECT_EQ(origin_type_for(std::nullopt), OriginType::UNKNOWN);
}

TEST(NodeEnums, OriginTypeForStripsEveryPythonWhitespace) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                             0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                             0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Guards the table itself, so that an entry lost in an edit doesn't quietly shrink the test.
  ASSERT_EQ(sizeof(spaces) / sizeof(spaces[0]), 29u);
  for (char32_t cp : spaces) {
    // Most of these take two or three bytes in UTF-8, 0x85 and 0xA0 included, so trimming has to
    // work on decoded characters, not on single bytes.
    std::string ws = base::to_utf8(std::u32string(1, cp));
    // The blank goes on both sides, because one left at either end would turn the result into
    // UNKNOWN.
    std::string label = fmt::format("{}Agent{}", ws, ws);
    EXPECT_EQ(origin_type_for(std::optional<std::string_view>(label)), OriginType::LLM_GENERATED)
        << static_cast<unsigned>(cp);
  }
}

TEST(NodeEnums, OriginTypeForNonTextValues) {
  // Only a JSON string is read as a label. An array that holds "user" or an object with that key
  // is not searched, and numbers, booleans and null give UNKNOWN without an error.
  for (const Json& v : {Json(nullptr), Json(1), Json(true), Json(false), Json::array({"user"}),
                        Json::object({{"user", 1}}), Json(1.5)})
    EXPECT_EQ(origin_type_for(v), OriginType::UNKNOWN) << v.dump();
  EXPECT_EQ(origin_type_for(Json("assistant")), OriginType::LLM_GENERATED);
}

}  // namespace
}  // namespace orvel::core
