/*
 * Exercises how a MemoryNode becomes its record form and comes back: rebuilding from sparse JSON,
 * refusing bad fields by dotted path, writing keys in a fixed order and bounding the size of the
 * text. The round trips start from full_node, go through to_dict, dumps, loads and from_dict, and
 * compare the result as a node, as text or both. The refusal tests catch ValidationError and ask
 * it which fields it names. Where a default depends on the time, a FakeClock is passed in, so that
 * the value can be compared exactly.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/epistemic_classifier.hpp"
#include "orvel/core/memory_node.hpp"
#include "support/fake_clock.hpp"
#include "support/num_id.hpp"

namespace orvel::core {
namespace {

using base::Json;
using namespace std::string_literals;
using base::Timestamp;

using orvel::testing::is_uuid4;

// The clock carries 250 microseconds, so a default time cut to whole seconds would fail the
// comparisons with clock.now().
TEST(NodeRecord, OnlyContentRebuildsWithDefaults) {
  testing::FakeClock clock(base::from_civil(2026, 3, 1, 9, 30, 0, 250));
  auto n = MemoryNode::from_dict(Json{{"content", "hello"}}, clock);
  EXPECT_TRUE(is_uuid4(n->id)) << n->id;
  EXPECT_EQ(n->content, "hello");
  EXPECT_EQ(n->memory_kind, MemoryKind::SEMANTIC);
  EXPECT_EQ(n->state, NodeState::PENDING);
  EXPECT_EQ(n->accessibility, 1.0);
  EXPECT_EQ(n->decay_resistance, 1.0);
  EXPECT_FALSE(n->content_embedding);
  EXPECT_FALSE(n->episodic_context);
  EXPECT_FALSE(n->spec);
  EXPECT_FALSE(n->significant);
  EXPECT_FALSE(n->is_gateway);
  EXPECT_TRUE(n->data_type_tags.empty());
  EXPECT_EQ(n->epistemic.classification, EpistemicClassification::PENDING);
  EXPECT_EQ(n->temporal.created_at, clock.now());
  EXPECT_EQ(n->temporal.last_accessed, clock.now());
  EXPECT_EQ(n->temporal.access_count, 1);
  EXPECT_EQ(n->salience.score, 0.5);
  EXPECT_EQ(n->salience.factors, SalienceFactors{});
  EXPECT_EQ(n->ownership->version, 1);
  EXPECT_EQ(n->provenance->origin_type, OriginType::UNKNOWN);
  EXPECT_TRUE(n->_materialized);

  // The same content and the same clock still give another id, so an id cannot be derived from
  // those two alone.
  auto other = MemoryNode::from_dict(Json{{"content", "hello"}}, clock);
  EXPECT_NE(n->id, other->id);
}

// Missing content is refused while empty content is kept, so the check is for presence and not for
// text. A given id is taken as it stands, even when it is no UUID.
TEST(NodeRecord, ContentIsRequiredAndGivenIdKept) {
  try {
    MemoryNode::from_dict(Json{{"id", "x"}});
    // Reached only when from_dict did not throw; without it a wrongly accepted record would pass
    // the test unnoticed.
    ADD_FAILURE() << "accepted a record without content";
  } catch (const ValidationError& e) {
    EXPECT_TRUE(e.names("content"));
  }
  auto n = MemoryNode::from_dict(Json{{"id", "not-a-uuid"}, {"content", ""}});
  EXPECT_EQ(n->id, "not-a-uuid");
  EXPECT_EQ(n->content, "");
}

// One record fragment with the verdict expected for it. The field is a dotted path in which list
// items count from zero: the domain list holding "a" and 1 fails at context.domain.1.
struct RefusalCase {
  const char* name;
  Json data;             // merged into {"content": "c"}
  const char* field;     // the field the error must name, or nullptr when accepted
};

// The rows pin the limits from both sides. Accessibility takes 0 and 1 but not -0.01, 1.01 or NaN;
// decay_resistance starts at 1, so 0.999 fails and 250 passes. An integer is accepted where a
// fraction is expected, but the text "0.5" is not converted.
TEST(NodeRecord, RefusalTable) {
  // Enumerations are read by their value text alone: active passes and ACTIVE fails. Null is
  // refused for id, epistemic and last_accessed but means unset for streaming_decay_rate. A
  // negative sequence, an empty spec kind, an episodic end before its start and an unknown key are
  // accepted, so tightening any of these in from_dict breaks a row here.
  const std::vector<RefusalCase> cases = {
      {"accessibility 0", {{"accessibility", 0.0}}, nullptr},
      {"accessibility 1", {{"accessibility", 1}}, nullptr},
      {"accessibility -0.01", {{"accessibility", -0.01}}, "accessibility"},
      {"accessibility 1.01", {{"accessibility", 1.01}}, "accessibility"},
      {"accessibility NaN", {{"accessibility", std::nan("")}}, "accessibility"},
      {"accessibility text", {{"accessibility", "0.5"}}, "accessibility"},
      {"decay_resistance 1", {{"decay_resistance", 1.0}}, nullptr},
      {"decay_resistance 250", {{"decay_resistance", 250.0}}, nullptr},
      {"decay_resistance 0.999", {{"decay_resistance", 0.999}}, "decay_resistance"},
      {"state value text", {{"state", "active"}}, nullptr},
      {"state member name", {{"state", "ACTIVE"}}, "state"},
      {"kind member name", {{"memory_kind", "EPISODIC"}}, "memory_kind"},
      {"content not text", {{"content", 5}}, "content"},
      {"id null", {{"id", nullptr}}, "id"},
      {"confidence 1", {{"epistemic", {{"confidence", 1.0}}}}, nullptr},
      {"confidence 1.5", {{"epistemic", {{"confidence", 1.5}}}}, "epistemic.confidence"},
      {"confidence -0.1", {{"epistemic", {{"confidence", -0.1}}}}, "epistemic.confidence"},
      {"verification_count -1",
       {{"epistemic", {{"verification_count", -1}}}},
       "epistemic.verification_count"},
      {"classification FACT", {{"epistemic", {{"classification", "FACT"}}}},
       "epistemic.classification"},
      {"epistemic not a map", {{"epistemic", "fact"}}, "epistemic"},
      {"epistemic null", {{"epistemic", nullptr}}, "epistemic"},
      {"streaming 0.95", {{"temporal", {{"streaming_decay_rate", 0.95}}}}, nullptr},
      {"streaming null", {{"temporal", {{"streaming_decay_rate", nullptr}}}}, nullptr},
      {"streaming 1.5",
       {{"temporal", {{"streaming_decay_rate", 1.5}}}},
       "temporal.streaming_decay_rate"},
      {"last_accessed null", {{"temporal", {{"last_accessed", nullptr}}}},
       "temporal.last_accessed"},
      {"created_at garbage", {{"temporal", {{"created_at", "yesterday"}}}},
       "temporal.created_at"},
      {"access_count -1", {{"temporal", {{"access_count", -1}}}}, "temporal.access_count"},
      {"factor 1.2", {{"salience", {{"factors", {{"recency", 1.2}}}}}},
       "salience.factors.recency"},
      {"score 1.01", {{"salience", {{"score", 1.01}}}}, "salience.score"},
      {"sequence -3", {{"context", {{"sequence", -3}}}}, nullptr},
      {"domain not text", {{"context", {{"domain", Json::array({"a", 1})}}}},
       "context.domain.1"},
      {"version 0", {{"ownership", {{"version", 0}}}}, "ownership.version"},
      {"version 1", {{"ownership", {{"version", 1}}}}, nullptr},
      {"visibility PUBLIC", {{"ownership", {{"visibility", "PUBLIC"}}}},
       "ownership.visibility"},
      {"intensity 2", {{"associations", {{"emotional_intensity", 2.0}}}},
       "associations.emotional_intensity"},
      {"spec without kind", {{"spec", {{"data", Json::object()}}}}, "spec.kind"},
      {"spec empty kind", {{"spec", {{"kind", ""}}}}, nullptr},
      {"spec data list", {{"spec", {{"kind", "goal"}, {"data", Json::array()}}}}, "spec.data"},
      {"episodic end before start",
       {{"episodic_context",
         {{"timestamp_start", "2026-01-02 00:00:00"}, {"timestamp_end", "2026-01-01 00:00:00"}}}},
       nullptr},
      {"embedding ints", {{"content_embedding", Json::array({1, 2, 3})}}, nullptr},
      {"embedding text item", {{"content_embedding", Json::array({0.5, "x"})}},
       "content_embedding.1"},
      {"derivation text", {{"provenance", {{"derivation_method", "Inference"}}}},
       "provenance.derivation_method"},
      {"unknown key", {{"no_such_field", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    // The base record is valid by itself, so a refusal can only come from the fields the case
    // adds.
    Json data = {{"content", "c"}};
    // Keys of the case replace those already present, which is how the row with content 5 gets rid
    // of the valid text.
    data.update(c.data);
    // Accepted cases leave the loop body here, because the checks further down use c.field as a
    // string and it is null for them.
    if (c.field == nullptr) {
      EXPECT_NO_THROW(MemoryNode::from_dict(data)) << c.name;
      continue;
    }
    try {
      MemoryNode::from_dict(data);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValidationError& e) {
      EXPECT_TRUE(e.names(c.field)) << c.name << ": " << e.what();
      // The path must also stand in the message, so that someone reading only the logged text can
      // find the field.
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
}

// Validation gathers its failures instead of stopping at the first one. Here content is absent,
// and accessibility 2.0, confidence 5.0, contradiction_count -2 and version 0 are out of range,
// which makes five across the top level and two nested records.
TEST(NodeRecord, ErrorNamesEveryFailingField) {
  Json data = {{"accessibility", 2.0},
               {"epistemic", {{"confidence", 5.0}, {"contradiction_count", -2}}},
               {"ownership", {{"version", 0}}}};
  try {
    MemoryNode::from_dict(data);
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    for (const char* f : {"content", "accessibility", "epistemic.confidence",
                          "epistemic.contradiction_count", "ownership.version"})
      EXPECT_TRUE(e.names(f)) << f << " missing in " << e.what();
    // The names alone would also pass if a field were reported twice or a sound one were blamed;
    // the exact count excludes both.
    EXPECT_EQ(e.errors().size(), 5u);
  }
}

// A node with every kind of value set, for the round trips.
std::shared_ptr<MemoryNode> full_node() {
  // The text mixes a two-byte character, quotes, a backslash, a newline and a four-byte character,
  // each of which the JSON writer has to treat differently from plain letters.
  auto n = std::make_shared<MemoryNode>("caf\xC3\xA9 \"quoted\" \\ line\nnext \xF0\x9F\x98\x80");
  n->id = "node-1";
  // The last item is the largest finite float, which must not turn into infinity when it is read
  // back from its decimal text.
  n->content_embedding = std::vector<float>{0.1f, -2.5f, 1.0f, 0.0f, 3.4028235e38f};
  n->memory_kind = MemoryKind::EPISODIC;
  n->state = NodeState::ACTIVE;
  n->epistemic.classification = EpistemicClassification::FACT;
  // This is the double just below 0.9, so a writer that rounds to fewer digits would bring back a
  // different value.
  n->epistemic.confidence = 0.8999999999999999;
  n->epistemic.verified = true;
  n->epistemic.last_verified = base::from_civil(2026, 1, 2, 3, 4, 5, 123456);
  n->epistemic.evidence_node_ids = {"a", "b"};
  n->temporal.created_at = base::from_civil(2026, 1, 1, 10, 0, 0, 0);
  // A single microsecond has to print as .000001 with its leading zeros, while created_at, which
  // has none, prints no fraction at all.
  n->temporal.last_accessed = base::from_civil(2026, 1, 1, 10, 0, 0, 1);
  n->temporal.access_count = 7;
  n->temporal.expires_at = base::from_civil(2027, 1, 1);
  n->temporal.expiration_policy = ExpirationPolicy::HARD_DELETE;
  n->temporal.streaming_decay_rate = 0.25;
  n->salience.score = 1.0;
  n->salience.factors.recency = 0.1;
  // Writes to the context go through mut, which separates this node from the default instance it
  // may share with other nodes; reads use the arrow and leave the sharing alone.
  n->context.mut().session_id = "s1";
  n->context.mut().domain = {"work"};
  n->context.mut().sequence = -3;
  n->associations.mut().emotional_valence = "Strong_Positive";
  n->episodic_context = EpisodicContext{"s1", base::from_civil(2026, 1, 1), std::nullopt,
                                        {"Ann", "Bo"}, "Oslo", "c9"};
  // The data nests a list with a fraction, a text and a null, so values of unlike types have to
  // survive inside the spec.
  n->spec = NodeSpec{"goal", JsonBox(Json{{"z", 1}, {"a", Json::array({1.5, "x", nullptr})}})};
  n->provenance.mut().origin_type = OriginType::EXTERNAL_URL;
  n->provenance.mut().origin_id = "https://example.org/";
  n->provenance.mut().provenance_chain = {"p1", "p2"};
  n->provenance.mut().ingestion_stamp =
      IngestionStamp::map(Json{{"retrieval_weight", 0.5}, {"fetcher", "mcp"}});
  n->ownership.mut().version = 4;
  n->ownership.mut().visibility = Visibility::SHARED;
  n->validation.mut().flags = {"pii"};
  n->validation.mut().max_severity = "warning";
  n->validation.mut().original_length = 42;
  // The double that 0.1 + 0.2 yields; it needs 17 significant digits to read back as the same
  // value.
  n->accessibility = 0.30000000000000004;
  n->decay_resistance = 2.0;
  n->significant = true;
  n->significant_reason = "milestone";
  n->superseded_by = "n2";
  n->cluster_id = "c";
  n->is_gateway = true;
  n->sensitivity = "critical";
  n->data_type_tags = {"crime_evidence"};
  return n;
}

// Json keeps its keys in the order they were added, so this list is the order in which to_dict
// writes. Moving or renaming a field there changes the text of every record written afterwards.
TEST(NodeRecord, KeyOrderOfRecordForm) {
  Json d = MemoryNode("x").to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "content", "content_embedding", "memory_kind", "epistemic",
                      "temporal", "salience", "state", "context", "associations",
                      "episodic_context", "spec", "provenance", "ownership", "validation",
                      "accessibility", "decay_resistance", "significant", "significant_reason",
                      "superseded_by", "supersedes", "cluster_id", "is_gateway", "sensitivity",
                      "data_type_tags"}));
  // The sizes notice a field added to or dropped from a nested record without repeating its names.
  // Such a change needs the number here adjusted with it.
  EXPECT_EQ(d["associations"].size(), 3u);
  EXPECT_EQ(d["epistemic"].size(), 11u);
  EXPECT_EQ(d["temporal"].size(), 10u);
  EXPECT_EQ(d["provenance"].size(), 11u);
  EXPECT_EQ(d["validation"].size(), 6u);
  EXPECT_EQ(d["salience"]["factors"].size(), 5u);
  // An unset optional record is written as null and not left out, so its key stays present.
  EXPECT_TRUE(d["episodic_context"].is_null());
  // Whether a node was loaded in full is state of the object in memory and has no place in its
  // record.
  EXPECT_FALSE(d.contains("_materialized"));
}

// The two comparisons cover for each other. Equal nodes show that reading lost nothing operator==
// looks at; equal texts show that to_dict writes the same again, including fields the operator
// might pass over.
TEST(NodeRecord, JsonTextRoundTripIsExact) {
  auto n = full_node();
  std::string text = base::dumps(n->to_dict());
  auto back = MemoryNode::from_dict(base::loads(text));
  EXPECT_EQ(*back, *n);
  EXPECT_EQ(base::dumps(back->to_dict()), text);

  // The stored forms the rest of the system reads.
  EXPECT_NE(text.find("\"created_at\": \"2026-01-01 10:00:00+00:00\""), std::string::npos);
  EXPECT_NE(text.find("\"last_accessed\": \"2026-01-01 10:00:00.000001+00:00\""),
            std::string::npos);
  EXPECT_NE(text.find("\"last_verified\": \"2026-01-02 03:04:05.123456+00:00\""),
            std::string::npos);
  // A double with a whole value keeps its .0, and the comma in the searched text makes sure that
  // the number ends there.
  EXPECT_NE(text.find("\"score\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"memory_kind\": \"episodic\""), std::string::npos);
  EXPECT_NE(text.find("\"expiration_policy\": \"hard_delete\""), std::string::npos);
  // By default dumps escapes everything outside ASCII. The four-byte character is U+1F600, which
  // does not fit one escape: less 0x10000 it is 0xF600, whose upper ten bits give d83d and lower
  // ten give de00.
  EXPECT_NE(text.find("caf\\u00e9 \\\"quoted\\\" \\\\ line\\nnext \\ud83d\\ude00"),
            std::string::npos);
  // Floats are widened to double before printing, so 0.1f shows as 0.10000000149011612, while
  // -2.5, which both types hold exactly, stays short.
  EXPECT_NE(text.find("\"content_embedding\": [0.10000000149011612, -2.5, 1.0, 0.0, "),
            std::string::npos)
      << text;
  // The map-shaped stamp still answers the retrieval weight after the trip.
  EXPECT_EQ(stamp_retrieval_weight(*back), 0.5);
}

// A class adding record fields of its own.
class TaggedNode : public MemoryNode {
 public:
  using MemoryNode::MemoryNode;

 protected:
  // Both to_dict and record_text have to call this hook, otherwise the comparison of their texts
  // fails for the tagged node.
  void write_extra_fields(Json& out) const override { out["tag"] = "t\u00e9"; }
};

// A store's record column is written straight from the fields: its text must
// be the record form's as a store keeps it (characters as UTF-8), without the
// vector and, unless asked, the content.
TEST(NodeRecord, RecordTextIsTheRecordFormWithoutItsColumns) {
  // The s suffix keeps what follows the embedded NUL, where a plain literal would be cut off. The
  // byte FF cannot occur in valid UTF-8, so the two writers have to agree on how they treat it.
  auto odd = std::make_shared<MemoryNode>("stray \xFF byte, tab\t, DEL \x7F, NUL \0 end"s);
  // JSON has no number for NaN or infinity, so the two writers must also agree here. The values
  // are assigned directly because from_dict refuses a NaN accessibility.
  odd->accessibility = std::nan("");
  odd->decay_resistance = std::numeric_limits<double>::infinity();
  odd->epistemic.confidence = 1e-05;
  // The largest count and the smallest sequence take the most digits a signed 64-bit value can
  // have: 19, and for the sequence a minus sign as well.
  odd->temporal.access_count = std::numeric_limits<std::int64_t>::max();
  odd->context.mut().sequence = std::numeric_limits<std::int64_t>::min();
  // An empty entry, and one that begins with the invisible right-to-left override U+202E.
  odd->context.mut().entities = {"", "\xE2\x80\xAE rtl"};
  odd->sensitivity = "";
  auto tagged = std::make_shared<TaggedNode>("with a field of its own");

  for (const auto& n : std::vector<std::shared_ptr<MemoryNode>>{std::make_shared<MemoryNode>("x"), full_node(), odd,
                                                                tagged}) {
    for (bool with_content : {false, true}) {
      // The expected text is made from a complete Json with the columns erased, so record_text is
      // held to whatever to_dict writes and needs no literal here when a field is added.
      Json expected = n->to_dict(false);
      expected.erase("content_embedding");
      if (!with_content) expected.erase("content");
      EXPECT_EQ(n->record_text(with_content), base::dumps(expected, base::STORED_RECORD_STYLE))
          << n->content << " / " << with_content;
    }
  }
  // The comparison above would also hold if both forms left the tag out, so its presence is
  // checked separately.
  EXPECT_NE(tagged->record_text(false).find("\"tag\": \"t\u00e9\""), std::string::npos);
  // And the record form built through the same fields still reads back.
  EXPECT_EQ(*MemoryNode::from_dict(base::loads(full_node()->record_text(true))), [] {
    auto n = full_node();
    // The record text never carries the vector, so the expected node drops its own; with the
    // content included, the rest has to match.
    n->content_embedding.reset();
    return *n;
  }());
}

// A memory's record at its longest holds what its own later writes add: the
// bound counted from its fields is never below the record's text in any
// layout written (escaped or not, blanks or none), and a revision, a
// supersession, a corroboration, a contradiction, recalls and decay leave
// a record that fits within it, the record at its longest unchanged.
TEST(NodeRecord, TheRecordAtItsLongestHoldsWhatItsOwnLaterWritesAdd) {
  // Control characters grow the most when escaped: the single byte 01 becomes a six-character
  // escape, which a bound based on the plain length would miss.
  auto odd = std::make_shared<MemoryNode>("stray \xFF byte, tab\t, DEL \x7F, NUL \0 end, \x01\x1f \"\\"s);
  odd->accessibility = std::nan("");
  odd->decay_resistance = std::numeric_limits<double>::infinity();
  // Ten below the maximum already has all 19 digits and leaves headroom for the three access calls
  // made on the clone.
  odd->temporal.access_count = std::numeric_limits<std::int64_t>::max() - 10;
  odd->context.mut().entities = {"", "\xE2\x80\xAE rtl", "\x02\x03"};
  odd->temporal.created_at = base::from_civil(1, 1, 1);
  // Gives the size in bytes for one layout. Sorting is tied to compact and needs no combinations
  // of its own, since the order of keys does not change the length.
  const auto text_of = [](const Json& record, bool compact, bool ascii) {
    base::JsonStyle style;
    style.compact = compact;
    style.ensure_ascii = ascii;
    style.sort_keys = compact;
    return base::dumps(record, style).size();
  };
  // An id of 36 characters, as long as a generated one, because the longest form must leave room
  // for the id of a replacing node even where none is set yet.
  const std::string newer = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const auto& n : std::vector<std::shared_ptr<MemoryNode>>{std::make_shared<MemoryNode>("x"), full_node(), odd}) {
    SCOPED_TRACE(n->content);
    const Json longest = n->to_dict_at_longest();
    const auto most = n->at_longest_text_most_bytes();
    // Stops the test when there is no bound, since the comparisons below dereference it.
    ASSERT_TRUE(most.has_value());
    for (const bool compact : {false, true})
      for (const bool ascii : {false, true}) EXPECT_LE(text_of(longest, compact, ascii), *most);
    // Counted as UTF-8 as it stands, for the forms that write it so.
    const auto most_utf8 = n->at_longest_text_most_bytes(false);
    ASSERT_TRUE(most_utf8.has_value());
    // An escape is never shorter than the character it replaces: a two-byte letter takes six
    // characters when escaped, so the count without escapes must not come out higher.
    EXPECT_LE(*most_utf8, *most);
    for (const bool compact : {false, true}) EXPECT_LE(text_of(longest, compact, false), *most_utf8);

    // The writes go to a clone, so longest still describes the node as it was before them.
    auto later = n->clone();
    later->mark_historical(newer);
    later->supersedes = newer;
    later->temporal.valid_to = base::from_civil(2026, 12, 31, 23, 59, 59, 999999);
    record_corroboration(*later);
    later->epistemic.record_contradiction();
    // The count is set straight to its widest value of 19 digits, which no number of calls made
    // here could reach.
    later->epistemic.verification_count = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < 3; ++i) later->access();
    later->decay_accessibility(0.33);
    // Seven microseconds print as .000007, so this time takes the full six digits of fraction.
    later->temporal.consolidated_at = base::from_civil(2027, 2, 3, 4, 5, 6, 7);
    later->ownership.mut().version = 1234567;
    // The later record is compared with the longest form itself and not with the counted bound,
    // which may be looser. It has to fit in each of the four layouts.
    for (const bool compact : {false, true})
      for (const bool ascii : {false, true})
        EXPECT_LE(text_of(later->to_dict(false), compact, ascii), text_of(longest, compact, ascii));
    // Taking the longest form again after the writes must add nothing. If it grew with each
    // change, a size worked out earlier would no longer hold for the later record.
    EXPECT_EQ(text_of(later->to_dict_at_longest(), true, false), text_of(longest, true, false));
  }
  // A class with fields of its own has no bound counted from the fields.
  EXPECT_FALSE(std::make_shared<TaggedNode>("tagged")->at_longest_text_most_bytes());
}

// The first two texts name the same instant: 12:00 at +02:00 is 10:00 UTC, and a text without an
// offset is taken as UTC. In the third, .5 means 500000 microseconds.
TEST(NodeRecord, TimestampTextsWithOffsetsAreReadAsUtcInstants) {
  Json data = {{"content", "c"},
               {"temporal",
                {{"created_at", "2026-03-01T12:00:00+02:00"},
                 {"last_accessed", "2026-03-01 10:00:00"},
                 {"expires_at", "2026-03-01T10:00:00.5Z"}}}};
  auto n = MemoryNode::from_dict(data);
  EXPECT_EQ(n->temporal.created_at, base::from_civil(2026, 3, 1, 10));
  EXPECT_EQ(n->temporal.last_accessed, n->temporal.created_at);
  EXPECT_EQ(n->temporal.expires_at, base::from_civil(2026, 3, 1, 10, 0, 0, 500000));
  // Writing brings all input forms to one: a blank between date and time, +00:00 at the end, and
  // six digits of fraction only when it is not zero.
  Json out = n->to_dict();
  EXPECT_EQ(out["temporal"]["created_at"], "2026-03-01 10:00:00+00:00");
  EXPECT_EQ(out["temporal"]["expires_at"], "2026-03-01 10:00:00.500000+00:00");
}

TEST(NodeRecord, TemporalCreationInstantSharing) {
  testing::FakeClock clock(base::from_civil(2026, 5, 5, 5, 5, 5));
  // Neither time named: one instant for both, the other fields as given.
  auto t = TemporalMetadata::from_dict(Json{{"access_count", 3}}, clock);
  EXPECT_EQ(t.created_at, clock.now());
  EXPECT_EQ(t.last_accessed, clock.now());
  EXPECT_EQ(t.access_count, 3);
  // Only created_at named: last_accessed is the current instant.
  auto week_ago = base::format_record(base::from_civil(2026, 4, 28));
  // The missing last_accessed is not copied from created_at. A stub row in the same position does
  // take created_at, so the two readers need separate rules.
  auto t2 = TemporalMetadata::from_dict(Json{{"created_at", week_ago}}, clock);
  EXPECT_EQ(t2.created_at, base::from_civil(2026, 4, 28));
  EXPECT_EQ(t2.last_accessed, clock.now());
  // A fresh record reads the clock once for both.
  TemporalMetadata fresh;
  // No clock is handed in, so these two times can only be compared with each other.
  EXPECT_EQ(fresh.created_at, fresh.last_accessed);
  EXPECT_EQ(fresh.access_count, 1);
}

// Without a spec each resolver gives its own kind of nothing: no kind, an empty set, a null
// pointer and false.
TEST(NodeRecord, DerivedRecordsAndSpecResolvers) {
  MemoryNode plain("x");
  EXPECT_FALSE(plain.resolved_spec_kind());
  EXPECT_TRUE(plain.resolved_spec_kinds().empty());
  EXPECT_EQ(plain.resolved_spec(), nullptr);
  EXPECT_FALSE(plain.has_spec_data());

  auto n = full_node();
  EXPECT_EQ(n->resolved_spec_kind(), "goal");
  EXPECT_EQ(n->resolved_spec_kinds(), std::set<std::string>{"goal"});
  // The resolver returns the address of the node's own spec and not of a copy, so the pointer must
  // not be used after that spec is replaced or the node is gone.
  EXPECT_EQ(n->resolved_spec(), n->spec.get());
  EXPECT_TRUE(n->has_spec_data());
}

TEST(NodeRecord, CopiesDoNotShareRecords) {
  auto a = full_node();
  auto b = a->clone();
  EXPECT_EQ(*a, *b);
  b->provenance.mut().provenance_chain.push_back("p3");
  b->context.mut().domain.push_back("home");
  // The spec and the episodic context are changed in place, without mut, so the clone must already
  // own separate copies of both.
  b->spec->kind = "identity";
  b->episodic_context->participants.clear();
  EXPECT_EQ(a->provenance->provenance_chain.size(), 2u);
  EXPECT_EQ(a->context->domain.size(), 1u);
  EXPECT_EQ(a->spec->kind, "goal");
  EXPECT_EQ(a->episodic_context->participants.size(), 2u);
  EXPECT_FALSE(*a == *b);
}

// Assigning a field checks nothing; validate applies the limits later and names failures by the
// same dotted paths as from_dict.
TEST(NodeRecord, ValidateNamedConstruction) {
  MemoryNode n("x");
  EXPECT_NO_THROW(n.validate());
  n.accessibility = 1.5;
  n.epistemic.confidence = -1.0;
  try {
    n.validate();
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_TRUE(e.names("accessibility"));
    EXPECT_TRUE(e.names("epistemic.confidence"));
  }
  EpistemicMetadata e;
  e.confidence = 5.0;  // unvalidated construction keeps it
  EXPECT_EQ(e.confidence, 5.0);
  EXPECT_THROW(e.validate(), ValidationError);
}

}  // namespace
}  // namespace orvel::core
