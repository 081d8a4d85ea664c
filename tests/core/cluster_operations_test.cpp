/*
 * Runs the operations that change a cluster and checks two things: the resulting values, and
 * whether last_updated moved. The fixture's fake clock drives the second check, with stamps()
 * advancing it before it runs an operation and then comparing the stamp. The groups covered are
 * the list memberships, decay and activation with their state changes, and the statistics update.
 * Several cases end by reading the cluster back from its dict, because an operation must not leave
 * a value that the reader would refuse.
 */
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/record_errors.hpp"
#include "support/fake_clock.hpp"

namespace {

using orvel::core::Cluster;
using orvel::core::ClusterBoundary;
using orvel::core::ClusterFields;
using orvel::core::ClusterState;
using orvel::testing::FakeClock;
using Json = nlohmann::ordered_json;

class ClusterOps : public ::testing::Test {
 protected:
  // A cluster reads this clock again on later calls that take no clock argument, so it has to
  // outlive the clusters. As a fixture member it does, since those are locals of the test bodies.
  FakeClock clock_;
  // Runs `op` one second later and tells whether it stamped last_updated.
  bool stamps(Cluster& c, const std::function<void()>& op) {
    const auto before = c.last_updated;
    // Without this step a stamp would write the same instant again and go unnoticed.
    clock_.advance(1);
    op();
    return c.last_updated != before;
  }
};

TEST_F(ClusterOps, MembershipFamilies) {
  using List = std::vector<std::string> Cluster::*;
  // Pointers to members let one test body run over four lists that follow the same rules. The name
  // is printed when a check fails, as the line number alone would not tell which family broke.
  struct Family {
    const char* name;
    void (Cluster::*add)(std::string_view);
    void (Cluster::*remove)(std::string_view);
    bool (Cluster::*has)(std::string_view) const;
    List list;
  } families[] = {
      {"child", &Cluster::add_child, &Cluster::remove_child, &Cluster::has_child, &Cluster::child_ids},
      {"gateway", &Cluster::add_gateway, &Cluster::remove_gateway, &Cluster::is_gateway, &Cluster::gateway_ids},
      {"link", &Cluster::connect_to, &Cluster::disconnect_from, &Cluster::is_connected_to,
       &Cluster::connected_cluster_ids},
      {"tag", &Cluster::add_tag, &Cluster::remove_tag, &Cluster::has_tag, &Cluster::domain_tags},
  };
  for (const auto& f : families) {
    // A fresh cluster per family. Its list goes from empty to [x], stays [x] on the repeat,
    // becomes [x, X], and ends as [X]. Only calls that really alter the list may stamp; the lookup
    // and the removal of an absent id may not.
    Cluster c(clock_);
    EXPECT_TRUE(stamps(c, [&] { (c.*f.add)("x"); })) << f.name;
    EXPECT_FALSE(stamps(c, [&] { (c.*f.add)("x"); })) << f.name;  // already listed
    EXPECT_TRUE(stamps(c, [&] { (c.*f.add)("X"); })) << f.name;   // case matters
    EXPECT_EQ(c.*f.list, (std::vector<std::string>{"x", "X"})) << f.name;
    EXPECT_FALSE(stamps(c, [&] { (void)(c.*f.has)("x"); })) << f.name;
    EXPECT_FALSE(stamps(c, [&] { (c.*f.remove)("absent"); })) << f.name;
    EXPECT_TRUE(stamps(c, [&] { (c.*f.remove)("x"); })) << f.name;
    EXPECT_FALSE((c.*f.has)("x")) << f.name;
    EXPECT_TRUE((c.*f.has)("X")) << f.name;
  }
}

TEST_F(ClusterOps, DuplicatesFromARecordAreRemovedOneAtATime) {
  // Building from fields keeps the repeated "n", although add_child would not add it twice.
  Cluster c(ClusterFields{.child_ids = {"n", "m", "n"}}, clock_);
  c.remove_child("n");
  // The first match is the one erased: n, m, n becomes m, n. Erasing the last would have left n,
  // m.
  EXPECT_EQ(c.child_ids, (std::vector<std::string>{"m", "n"}));
  EXPECT_TRUE(c.has_child("n"));
  // connect_to with its own id links the cluster to itself, and nothing else.
  Cluster other(clock_);
  c.connect_to(c.id);
  EXPECT_TRUE(c.is_connected_to(c.id));
  EXPECT_TRUE(other.connected_cluster_ids.empty());
}

TEST_F(ClusterOps, DecayTurnsDormantOnTheNinetiethCall) {
  Cluster c(clock_);
  // The default factor is 0.95 and a new cluster starts at 1.0. 0.95^89 is about 0.010409, still
  // above the 0.01 threshold; one more call gives about 0.009888, which is below it.
  for (int i = 1; i <= 89; ++i) c.decay();
  EXPECT_EQ(c.state, ClusterState::ACTIVE);
  EXPECT_NEAR(c.accessibility, 0.010409, 1e-6);
  EXPECT_TRUE(stamps(c, [&] { c.decay(); }));
  EXPECT_EQ(c.state, ClusterState::DORMANT);
  EXPECT_NEAR(c.accessibility, 0.009888, 1e-6);
  // Already dormant: stays dormant and still stamps.
  EXPECT_TRUE(stamps(c, [&] { c.decay(); }));
  EXPECT_TRUE(c.is_dormant());
}

TEST_F(ClusterOps, DecayEdges) {
  // Columns are the state and accessibility before the call, the factor, and the accessibility and
  // state wanted after it. The threshold is strict: 0.02 * 0.5 = 0.01 stays active, while 0.015 *
  // 0.5 = 0.0075 falls dormant, even from archived. Out-of-range products are clamped: 0.9 * 1.5 =
  // 1.35 becomes 1.0, and 0.9 * -2.0 = -1.8 becomes 0.0.
  struct Case {
    const char* label;
    ClusterState from;
    double accessibility, factor;
    double want;
    ClusterState to;
  } cases[] = {
      {"exactly the threshold", ClusterState::ACTIVE, 0.02, 0.5, 0.01, ClusterState::ACTIVE},
      {"factor zero", ClusterState::ACTIVE, 1.0, 0.0, 0.0, ClusterState::DORMANT},
      {"archived falls dormant", ClusterState::ARCHIVED, 0.015, 0.5, 0.0075, ClusterState::DORMANT},
      {"consolidating keeps its state", ClusterState::CONSOLIDATING, 0.5, 0.95, 0.475, ClusterState::CONSOLIDATING},
      // Kept within 0..1 so the cluster still reads back from the whole-graph file.
      {"factor above one", ClusterState::ACTIVE, 0.9, 1.5, 1.0, ClusterState::ACTIVE},
      {"negative factor", ClusterState::ACTIVE, 0.9, -2.0, 0.0, ClusterState::DORMANT},
  };
  for (const auto& c : cases) {
    Cluster k(ClusterFields{.state = c.from, .accessibility = c.accessibility}, clock_);
    k.decay(c.factor);
    // DOUBLE_EQ leaves room for the last-bit rounding of the product.
    EXPECT_DOUBLE_EQ(k.accessibility, c.want) << c.label;
    EXPECT_EQ(k.state, c.to) << c.label;
    // from_dict refuses an accessibility outside 0..1, so this would throw if the clamp were lost.
    EXPECT_NO_THROW(Cluster::from_dict(k.to_dict(), clock_)) << c.label;
  }
}

TEST_F(ClusterOps, ActivateAndStateTests) {
  // Starts far below the dormancy threshold to show that one activation restores full
  // accessibility instead of adding a step.
  Cluster c(ClusterFields{.state = ClusterState::DORMANT, .accessibility = 0.003}, clock_);
  // Moves the clock so that the stamps checked below cannot be left over from construction.
  clock_.advance(10);
  c.activate();
  EXPECT_EQ(c.accessibility, 1.0);
  EXPECT_EQ(c.state, ClusterState::ACTIVE);
  EXPECT_EQ(c.last_accessed, clock_.now());
  EXPECT_EQ(c.last_updated, clock_.now());

  struct Case {
    ClusterState state;
    bool active, dormant;
  } cases[] = {{ClusterState::ACTIVE, true, false},
               {ClusterState::DORMANT, false, true},
               {ClusterState::ARCHIVED, false, true},
               {ClusterState::CONSOLIDATING, false, false}};
  // The state is assigned directly, without activate or decay. Archived counts as dormant, while
  // consolidating is neither active nor dormant, so the two tests are not opposites.
  for (const auto& s : cases) {
    c.state = s.state;
    EXPECT_EQ(c.is_active(), s.active) << s.state;
    EXPECT_EQ(c.is_dormant(), s.dormant) << s.state;
  }
}

TEST_F(ClusterOps, UpdateStatistics) {
  Cluster c(ClusterFields{.node_count = 4, .centroid_node_id = "n1", .coherence_score = 0.5}, clock_);
  const Json before = c.to_dict();
  // An update with no arguments still stamps.
  EXPECT_TRUE(stamps(c, [&] { c.update_statistics({}); }));
  Json after = c.to_dict();
  // Putting the old stamp back lets the whole records be compared, so a change to some other field
  // would show.
  after["last_updated"] = before["last_updated"];
  EXPECT_EQ(after, before);  // only the stamp changed

  // A zero that is given differs from an absent value: node_count drops from 4 to 0 here, whereas
  // the centroid is not mentioned and stays.
  c.update_statistics({.node_count = 0, .edge_count = 3, .depth = 1});
  EXPECT_EQ(c.node_count, 0);
  EXPECT_EQ(c.edge_count, 3);
  EXPECT_EQ(c.depth, 1);
  EXPECT_EQ(c.centroid_node_id, "n1");  // absent arguments cannot clear it

  // A coherence outside 0..1 is kept within it, so the record reads back.
  c.update_statistics({.coherence_score = 1.7});
  EXPECT_EQ(c.coherence_score, 1.0);
  c.update_statistics({.coherence_score = -0.2});
  EXPECT_EQ(c.coherence_score, 0.0);
  EXPECT_NO_THROW(Cluster::from_dict(c.to_dict(), clock_));
}

}  // namespace
