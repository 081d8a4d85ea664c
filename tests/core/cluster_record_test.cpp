/*
 * Checks how a cluster is built, written to a dict and read back. Construction fills in defaults
 * and refuses values outside their bounds; to_dict gives a fixed set of keys in a fixed order;
 * from_dict rebuilds an equal cluster or raises a ValidationError naming the bad key. The
 * fixture's clock stands at a known instant with a fraction of a second, so generated timestamps
 * can be compared exactly, both as values and as text.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/record_errors.hpp"
#include "support/fake_clock.hpp"

namespace {

using orvel::core::Cluster;
using orvel::core::ClusterFields;
using orvel::core::ClusterLevel;
using orvel::core::ClusterState;
using orvel::core::NodeSpec;
using orvel::core::ValidationError;
using orvel::testing::FakeClock;
using Json = nlohmann::ordered_json;

class ClusterRecord : public ::testing::Test {
 protected:
  // The last argument is microseconds; 250000 appears as ".250000" in the written timestamps.
  FakeClock clock_{orvel::base::from_civil(2026, 3, 1, 8, 15, 30, 250000)};
};

TEST_F(ClusterRecord, Defaults) {
  const Cluster c(clock_);
  // 36 characters is the length of a UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(c.id.size(), 36u);
  EXPECT_EQ(c.name, "");
  EXPECT_FALSE(c.description);
  EXPECT_EQ(c.level, ClusterLevel::TOPIC);
  EXPECT_EQ(c.state, ClusterState::ACTIVE);
  EXPECT_TRUE(c.child_ids.empty() && c.gateway_ids.empty() && c.connected_cluster_ids.empty() &&
              c.domain_tags.empty());
  EXPECT_EQ(c.accessibility, 1.0);
  EXPECT_EQ(c.node_count + c.edge_count + c.depth, 0);
  EXPECT_EQ(c.coherence_score, 0.0);
  EXPECT_FALSE(c.last_accessed);
  EXPECT_TRUE(c.auto_detected);
  EXPECT_FALSE(c.detection_algorithm);
  EXPECT_FALSE(c.spec);
  EXPECT_LE(c.created_at, c.last_updated);

  Cluster a(clock_);
  Cluster b(clock_);
  EXPECT_NE(a.id, b.id);
  // Two default clusters must not share a list: what is pushed into a stays out of b.
  a.child_ids.push_back("n1");
  EXPECT_TRUE(b.child_ids.empty());
}

TEST_F(ClusterRecord, BoundsOfAccessibilityAndCoherence) {
  // For an accepted case the field name is empty, because no exception is expected whose fields
  // could be looked up.
  struct Case {
    ClusterFields fields;
    bool accepted;
    const char* field;
  } cases[] = {
      {{.accessibility = 0.0}, true, ""},
      {{.accessibility = 1.0}, true, ""},
      {{.accessibility = 1.000001}, false, "accessibility"},
      {{.accessibility = -0.1}, false, "accessibility"},
      {{.accessibility = std::numeric_limits<double>::quiet_NaN()}, false, "accessibility"},
      {{.coherence_score = 0.0}, true, ""},
      {{.coherence_score = 1.0}, true, ""},
      {{.coherence_score = 1.000001}, false, "coherence_score"},
      {{.coherence_score = -0.1}, false, "coherence_score"},
      {{.node_count = -5}, true, ""},
      {{.level = static_cast<ClusterLevel>(7)}, false, "level"},
  };
  for (const auto& c : cases) {
    // Either outcome is checked: a refused case that builds fails at the first EXPECT, and an
    // accepted case that throws fails in the handler. NaN needs its own row, since it compares
    // false with both bounds and would slip past a test for "below 0 or above 1". Counts have no
    // lower bound, so -5 builds.
    try {
      Cluster k(c.fields, clock_);
      EXPECT_TRUE(c.accepted) << c.field;
    } catch (const ValidationError& e) {
      EXPECT_FALSE(c.accepted) << e.what();
      EXPECT_TRUE(e.names(c.field)) << e.what();
    }
  }
}

TEST_F(ClusterRecord, RecordFormOfADefaultCluster) {
  const Cluster c(ClusterFields{.id = "c1"}, clock_);
  const Json d = c.to_dict();
  // ASSERT, because the loop below indexes keys by position and would run past its end if the
  // record had more entries.
  ASSERT_EQ(d.size(), 22u);
  const char* keys[] = {"id", "name", "description", "level", "parent_cluster_id", "child_ids", "state",
                        "gateway_ids", "connected_cluster_ids", "accessibility", "domain_tags", "node_count",
                        "edge_count", "centroid_node_id", "depth", "coherence_score", "created_at",
                        "last_accessed", "last_updated", "auto_detected", "detection_algorithm", "spec"};
  std::size_t i = 0;
  // The order is part of the format. An ordered_json keeps the keys as they were inserted, so this
  // compares the order in which to_dict writes them.
  for (const auto& [key, value] : d.items()) EXPECT_EQ(key, keys[i++]);
  // The level is written as a number and the state as text. Unset optional fields appear as null
  // instead of being left out, and whole doubles keep their ".0".
  EXPECT_EQ(orvel::base::dumps(d),
            R"({"id": "c1", "name": "", "description": null, "level": 1, "parent_cluster_id": null, )"
            R"("child_ids": [], "state": "active", "gateway_ids": [], "connected_cluster_ids": [], )"
            R"("accessibility": 1.0, "domain_tags": [], "node_count": 0, "edge_count": 0, )"
            R"("centroid_node_id": null, "depth": 0, "coherence_score": 0.0, )"
            R"("created_at": "2026-03-01T08:15:30.250000Z", "last_accessed": null, )"
            R"("last_updated": "2026-03-01T08:15:30.250000Z", "auto_detected": true, )"
            R"("detection_algorithm": null, "spec": null})");
}

TEST_F(ClusterRecord, RoundTrip) {
  // Apart from the id and the two stamps taken from the clock, the fields get values that differ
  // from their defaults, so one that is lost on the way shows up as a difference.
  Cluster c(clock_);
  c.name = "topic";
  c.description = "about things";
  c.level = ClusterLevel::META;
  c.parent_cluster_id = "p";
  // The order and the repeated "n2" must both survive; lists are not sorted or made unique.
  c.child_ids = {"n2", "n1", "n2"};
  c.state = ClusterState::CONSOLIDATING;
  c.gateway_ids = {"g"};
  c.connected_cluster_ids = {"c2"};
  c.accessibility = 0.3;
  c.domain_tags = {"Work", "work"};
  // Negative counts are kept on reading as well as on construction.
  c.node_count = -5;
  c.edge_count = 7;
  c.centroid_node_id = "n1";
  c.depth = 2;
  c.coherence_score = 0.875;
  c.last_accessed = orvel::base::from_civil(2026, 3, 2);
  c.auto_detected = false;
  c.detection_algorithm = "louvain";
  NodeSpec spec;
  spec.kind = "goal";
  *spec.data = Json{{"due", "2026-04-01T00:00:00Z"}, {"n", 3}};
  c.spec = spec;
  const Json d = c.to_dict();
  // A whole second is written without a fraction, unlike the clock's own instant.
  EXPECT_EQ(d["last_accessed"], "2026-03-02T00:00:00Z");
  // Here dump() is the library's compact form without spaces, not the spaced form that
  // orvel::base::dumps gives.
  EXPECT_EQ(d["spec"].dump(), R"({"kind":"goal","data":{"due":"2026-04-01T00:00:00Z","n":3}})");
  const auto back = Cluster::from_dict(d, clock_);
  EXPECT_EQ(*back, c);
  // The same trip through real text, which also exercises the number and escape handling of dumps
  // and loads.
  EXPECT_EQ(*Cluster::from_dict(orvel::base::loads(orvel::base::dumps(d)), clock_), c);
}

TEST_F(ClusterRecord, FromDictReading) {
  // Starts from a valid record and then alters a few keys, so the results below come from those
  // alone.
  Json d = Cluster(clock_).to_dict();
  d["clarion_spec"] = Json{{"kind", "old"}};  // a stale key is dropped
  d["level"] = 0;
  d["state"] = "archived";
  d["created_at"] = "2026-03-01T09:15:30+01:00";  // any offset
  const auto c = Cluster::from_dict(d, clock_);
  EXPECT_EQ(c->level, ClusterLevel::LEAF);
  EXPECT_EQ(c->state, ClusterState::ARCHIVED);
  // 09:15:30 at +01:00 is the instant 08:15:30 in UTC.
  EXPECT_EQ(c->created_at, orvel::base::from_civil(2026, 3, 1, 8, 15, 30));

  // No key is required: an empty object gets a new id and takes its time from the clock.
  const auto bare = Cluster::from_dict(Json::object(), clock_);
  EXPECT_EQ(bare->id.size(), 36u);
  EXPECT_EQ(bare->created_at, clock_.now());

  // Values are not converted from text: level "1" and node_count "3" are refused although they
  // look like numbers. State names must match in case, list items must be strings, a spec needs
  // its kind, and null is no substitute for an empty name.
  struct Case {
    const char* key;
    Json value;
  } bad[] = {
      {"level", 7},          {"level", "1"},          {"state", "sleeping"},    {"state", "ACTIVE"},
      {"accessibility", 2},  {"coherence_score", -1}, {"child_ids", Json{1, 2}}, {"created_at", "soon"},
      {"spec", Json{{"data", Json::object()}}},       {"name", nullptr},        {"node_count", "3"},
  };
  for (const auto& b : bad) {
    // A new valid record per case, so the one replaced key is the only possible cause of the
    // refusal.
    Json rec = Cluster(clock_).to_dict();
    rec[b.key] = b.value;
    try {
      (void)Cluster::from_dict(rec, clock_);
      ADD_FAILURE() << b.key << " " << b.value.dump();
    } catch (const ValidationError& e) {
      // Looks for the key inside the message, so the wording around it may change.
      EXPECT_NE(std::string(e.what()).find(b.key), std::string::npos) << e.what();
    }
  }
  // A top-level value that is not an object raises the same error type as a bad field.
  EXPECT_THROW(Cluster::from_dict(Json("text"), clock_), ValidationError);
}

TEST_F(ClusterRecord, SpecAccessorsAndTouch) {
  Cluster c(clock_);
  EXPECT_FALSE(c.resolved_spec_kind());
  EXPECT_EQ(c.resolved_spec(), nullptr);
  NodeSpec s;
  s.kind = "pattern";
  c.spec = s;
  EXPECT_EQ(c.resolved_spec_kind(), "pattern");
  // The accessor returns the address of the cluster's own spec, not of a copy, so the pointer is
  // good only while c.spec stays in place.
  EXPECT_EQ(c.resolved_spec(), &*c.spec);

  const Json before = c.to_dict();
  // Needed for touch() to produce a different stamp.
  clock_.advance(5);
  c.touch();
  Json after = c.to_dict();
  EXPECT_NE(after["last_updated"], before["last_updated"]);
  after["last_updated"] = before["last_updated"];
  EXPECT_EQ(after, before);
}

}  // namespace
