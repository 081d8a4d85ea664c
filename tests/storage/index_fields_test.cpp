/*
 * Pins what harvest_index_fields takes out of a record's JSON payload and what the row builders
 * make of the result. A parameterized table covers domains, project and fingerprint; two looped
 * tables cover the expiry with its policy and the streaming decay rate, and pass each harvest on
 * through make_index_field_row. Inside an object payload, unusable values are expected to come out
 * empty or null and not as errors, while a payload that is no object must throw. The last test
 * separates a readable record without domains from one that could not be read.
 */
#include "orvel/storage/index_fields.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/core/node_metadata.hpp"

namespace orvel::storage {
namespace {

using base::Json;
using Domains = std::vector<std::string>;

// One row of the table: a payload and the fields expected from it. An empty optional is itself an
// expectation, that the field comes out as nullopt, and not a check left out.
struct HarvestCase {
  const char* name;
  const char* payload;  // JSON text
  Domains domains;
  std::optional<std::string> project;
  std::optional<std::string> fingerprint_of;  // text whose fingerprint is expected
};

class HarvestIndexFieldsTest : public ::testing::TestWithParam<HarvestCase> {};

// All three fields are compared in each row, so a row about domains also shows that no project or
// fingerprint appears by mistake.
TEST_P(HarvestIndexFieldsTest, HarvestsDomainsProjectAndFingerprint) {
  const HarvestCase& c = GetParam();
  const Json payload = Json::parse(c.payload);
  const Json before = payload;
  const HarvestedIndexFields got = harvest_index_fields(payload);
  EXPECT_EQ(got.domains, c.domains);
  EXPECT_EQ(got.source_project, c.project);
  // The expected value is computed from the text in the row, so the table holds no digests and
  // follows content_fingerprint if its result changes.
  if (c.fingerprint_of)
    EXPECT_EQ(got.fingerprint, core::content_fingerprint(*c.fingerprint_of));
  else
    EXPECT_EQ(got.fingerprint, std::nullopt);
  EXPECT_EQ(payload, before);  // the payload is not changed
}

// A fingerprint needs ten characters, counted after the blanks around the text are stripped and in
// characters, not bytes. The exact text [ENCRYPTED] gives none, while [ENCRYPTED:abc] is treated
// as any other text. For domains, null, 0, "" and an empty list all give an empty list, yet 7
// becomes "7", and a list keeps its empty and repeated entries. Each name becomes part of a test's
// name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, HarvestIndexFieldsTest,
    ::testing::Values(
        HarvestCase{"domain_text", R"({"context": {"domain": "work"}})", {"work"}, {}, {}},
        HarvestCase{"domain_list_kept_as_stored",
                    R"({"context": {"domain": ["a", "", "a"]}})", {"a", "", "a"}, {}, {}},
        HarvestCase{"domain_empty_list", R"({"context": {"domain": []}})", {}, {}, {}},
        HarvestCase{"domain_empty_text", R"({"context": {"domain": ""}})", {}, {}, {}},
        HarvestCase{"domain_null", R"({"context": {"domain": null}})", {}, {}, {}},
        HarvestCase{"domain_zero", R"({"context": {"domain": 0}})", {}, {}, {}},
        HarvestCase{"domain_number", R"({"context": {"domain": 7}})", {"7"}, {}, {}},
        HarvestCase{"domain_list_of_numbers", R"({"context": {"domain": [7, "x"]}})",
                    {"7", "x"}, {}, {}},
        HarvestCase{"context_is_list", R"({"context": ["work"]})", {}, {}, {}},
        HarvestCase{"empty_payload", R"({})", {}, {}, {}},
        HarvestCase{"project_text", R"({"provenance": {"source_project": "orvel"}})", {},
                    "orvel", {}},
        HarvestCase{"project_empty", R"({"provenance": {"source_project": ""}})", {}, {}, {}},
        HarvestCase{"provenance_null", R"({"provenance": null})", {}, {}, {}},
        HarvestCase{"content_nine_chars", R"({"content": "  123456789  "})", {}, {}, {}},
        HarvestCase{"content_ten_chars_stripped", R"({"content": " \t1234567890\n"})", {}, {},
                    "1234567890"},
        // nine characters of two bytes each: 18 bytes, still too short
        HarvestCase{"content_nine_two_byte_chars", "{\"content\": \"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}",
                    {}, {}, {}},
        HarvestCase{"content_ten_two_byte_chars", "{\"content\": \"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}",
                    {}, {}, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        HarvestCase{"sentinel_with_blanks", R"({"content": "  [ENCRYPTED]  "})", {}, {}, {}},
        HarvestCase{"sealed_prefix_is_text", R"({"content": "[ENCRYPTED:abc]"})", {}, {},
                    "[ENCRYPTED:abc]"},
        HarvestCase{"content_not_text", R"({"content": 12345678901})", {}, {}, {}},
        HarvestCase{"everything",
                    R"({"content": "remember the milk", "context": {"domain": ["home"]},
                        "provenance": {"source_project": "p1"}})",
                    {"home"}, "p1", "remember the milk"}),
    [](const auto& info) { return std::string(info.param.name); });

// The policy counts only together with a readable time: with "soon" or null as the time, a written
// hard_delete still comes out as MARK_DECAYED. An unknown policy such as "shred" falls back to the
// same value but keeps its time.
TEST(HarvestIndexFields, ExpiryAndItsPolicy) {
  struct Case {
    const char* payload;
    std::optional<base::Timestamp> expires_at;
    core::ExpirationPolicy policy;
  };
  // The three readable spellings below all name this instant: 14:00 at +02:00 is 12:00 UTC, and a
  // time without an offset is read as UTC.
  const auto june = base::from_civil(2026, 6, 1, 12);
  const std::vector<Case> cases = {
      {R"({"temporal": {"expires_at": "2026-06-01 12:00:00+00:00", "expiration_policy": "hard_delete"}})", june,
       core::ExpirationPolicy::HARD_DELETE},
      {R"({"temporal": {"expires_at": "2026-06-01T14:00:00+02:00"}})", june, core::ExpirationPolicy::MARK_DECAYED},
      {R"({"temporal": {"expires_at": "2026-06-01 12:00:00", "expiration_policy": "shred"}})", june,
       core::ExpirationPolicy::MARK_DECAYED},
      {R"({"temporal": {"expires_at": null, "expiration_policy": "hard_delete"}})", std::nullopt,
       core::ExpirationPolicy::MARK_DECAYED},
      {R"({"temporal": {"expires_at": "soon", "expiration_policy": "hard_delete"}})", std::nullopt,
       core::ExpirationPolicy::MARK_DECAYED},
      {R"({"temporal": []})", std::nullopt, core::ExpirationPolicy::MARK_DECAYED},
      {R"({})", std::nullopt, core::ExpirationPolicy::MARK_DECAYED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const HarvestedIndexFields got = harvest_index_fields(Json::parse(c.payload));
    EXPECT_EQ(got.expires_at, c.expires_at);
    EXPECT_EQ(got.expiration_policy, c.policy);
    const IndexFieldRow row = make_index_field_row("n", got);
    EXPECT_EQ(row.expires_at, c.expires_at);
    EXPECT_EQ(row.expiration_policy, c.policy);
  }
}

// Both ends of the range 0 to 1 are accepted, and only as JSON numbers: the integer 1 is read as
// 1.0, but the text "0.5" is not converted. The key counts only inside temporal, so the same key
// at the top level is ignored.
TEST(HarvestIndexFields, StreamingDecayRate) {
  struct Case {
    const char* payload;
    std::optional<double> rate;
  };
  const std::vector<Case> cases = {
      {R"({"temporal": {"streaming_decay_rate": 0.8}})", 0.8},
      {R"({"temporal": {"streaming_decay_rate": 0.0}})", 0.0},
      {R"({"temporal": {"streaming_decay_rate": 1}})", 1.0},
      // Values the record would not be read back with are not taken.
      {R"({"temporal": {"streaming_decay_rate": 1.5}})", std::nullopt},
      {R"({"temporal": {"streaming_decay_rate": -0.1}})", std::nullopt},
      {R"({"temporal": {"streaming_decay_rate": "0.5"}})", std::nullopt},
      {R"({"temporal": {"streaming_decay_rate": null}})", std::nullopt},
      {R"({"temporal": {}})", std::nullopt},
      {R"({"streaming_decay_rate": 0.5})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const HarvestedIndexFields got = harvest_index_fields(Json::parse(c.payload));
    // Comparing optionals keeps a rate of 0.0 distinct from no rate at all.
    EXPECT_EQ(got.streaming_decay_rate, c.rate);
    EXPECT_EQ(make_index_field_row("n", got).streaming_decay_rate, c.rate);
  }
}

// The throw is kept for the payload as a whole. A wrong type further in, such as a list under
// context or temporal, only leaves its fields empty.
TEST(HarvestIndexFields, RejectsPayloadsThatAreNotObjects) {
  for (const char* text : {"[]", "[1, 2]", "\"text\"", "3", "null"})
    EXPECT_THROW(harvest_index_fields(Json::parse(text)), base::TypeError) << text;
}

// The optional list tells two states apart: an empty list means the payload was read and names no
// domain, null means it could not be read.
TEST(HarvestIndexFields, RowsCarryTheHarvestOrNullsWhenUnreadable) {
  const auto row = make_index_field_row(
      "n1", harvest_index_fields(Json::parse(R"({"context": {"domain": []}})")));
  EXPECT_EQ(row.node_id, "n1");
  ASSERT_TRUE(row.domains.has_value());  // readable: a list, never null
  EXPECT_TRUE(row.domains->empty());
  const auto bad = unreadable_index_field_row("n2");
  EXPECT_EQ(bad.node_id, "n2");
  EXPECT_FALSE(bad.domains.has_value());
  EXPECT_FALSE(bad.source_project.has_value());
  EXPECT_FALSE(bad.fingerprint.has_value());
}

}  // namespace
}  // namespace orvel::storage
