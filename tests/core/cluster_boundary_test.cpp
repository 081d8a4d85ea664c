/*
 * Checks the link record between two clusters and the process-wide choice of cluster class. The
 * boundary tests cover the order-free key, the lookup of the opposite end, the gateway list, the
 * accepted ranges and the dict form. The registry tests swap in a subclass, build and rebuild
 * clusters through the handle that get_cluster_class returns, and then do so from several threads.
 * Because that choice is shared by the whole process, the registry fixture puts the base class
 * back after a test, so a later one starts from Cluster.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/record_errors.hpp"
#include "support/fake_clock.hpp"

namespace {

using orvel::core::Cluster;
using orvel::core::ClusterBoundary;
using orvel::core::ClusterFields;
using orvel::core::ValidationError;
using Json = nlohmann::ordered_json;

TEST(ClusterBoundary, KeyIsOrderFree) {
  const ClusterBoundary ab("alpha", "beta");
  const ClusterBoundary ba("beta", "alpha");
  EXPECT_EQ(ab.get_boundary_key(), ba.get_boundary_key());
  // The smaller id comes first whichever way round the two were given, so both objects yield
  // ("alpha", "beta").
  EXPECT_EQ(ab.get_boundary_key(), std::make_pair(std::string("alpha"), std::string("beta")));
  // Character by character: "...10" sorts before "...9".
  EXPECT_EQ(ClusterBoundary("c9", "c10").get_boundary_key().first, "c10");
  // By code point, not by byte sign: U+00E9 sorts after "z".
  EXPECT_EQ(ClusterBoundary("\xc3\xa9", "z").get_boundary_key().first, "z");
  // Equal ids are accepted and fill both halves of the key.
  EXPECT_EQ(ClusterBoundary("same", "same").get_boundary_key(), std::make_pair(std::string("same"), std::string("same")));
}

TEST(ClusterBoundary, OtherCluster) {
  const ClusterBoundary b("a", "b");
  EXPECT_EQ(b.get_other_cluster("a"), "b");
  EXPECT_EQ(b.get_other_cluster("b"), "a");
  // An id that is neither end raises ValueError. ADD_FAILURE is reached only when nothing was
  // thrown, and the message is compared in full.
  try {
    (void)b.get_other_cluster("c");
    ADD_FAILURE();
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Cluster c is not part of this boundary");
  }
  // A boundary from a cluster to itself answers with the same id instead of raising.
  EXPECT_EQ(ClusterBoundary("x", "x").get_other_cluster("x"), "x");
}

TEST(ClusterBoundary, GatewaysAndBounds) {
  ClusterBoundary b("a", "b");
  b.add_gateway("n1");
  // Adding is idempotent: the second "n1" leaves a single entry. Removing an id that is not listed
  // is a quiet no-op.
  b.add_gateway("n1");
  EXPECT_EQ(b.gateway_node_ids, std::vector<std::string>{"n1"});
  b.remove_gateway("absent");
  EXPECT_EQ(b.gateway_node_ids, std::vector<std::string>{"n1"});
  b.remove_gateway("n1");
  EXPECT_TRUE(b.gateway_node_ids.empty());

  // After the gateway list and the crossing count come permeability and then affinity. Both ranges
  // include their ends, so 0.0 and 1.0 pass, while 1.5 and -0.1 are refused at construction.
  EXPECT_NO_THROW(ClusterBoundary("a", "b", {}, 0, 0.0));
  EXPECT_NO_THROW(ClusterBoundary("a", "b", {}, 0, 1.0, 1.0));
  EXPECT_THROW(ClusterBoundary("a", "b", {}, 0, 1.5), ValidationError);
  EXPECT_THROW(ClusterBoundary("a", "b", {}, 0, 0.5, -0.1), ValidationError);
}

TEST(ClusterBoundary, RecordForm) {
  const ClusterBoundary b("a", "b", {"g1", "g2"}, 4, 0.25, 0.75);
  // Compared as text, this fixes the order of the keys as well as their values.
  EXPECT_EQ(orvel::base::dumps(b.to_dict()),
            R"({"cluster_a_id": "a", "cluster_b_id": "b", "gateway_node_ids": ["g1", "g2"], )"
            R"("crossing_edge_count": 4, "permeability": 0.25, "affinity_score": 0.75})");
  EXPECT_EQ(*ClusterBoundary::from_dict(b.to_dict()), b);
  // The record has two separate faults, a missing cluster_b_id and a permeability of 2.0. Both
  // must be named by the one exception, so reading may not stop at the first.
  try {
    (void)ClusterBoundary::from_dict(Json{{"cluster_a_id", "a"}, {"permeability", 2.0}});
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_TRUE(e.names("cluster_b_id"));
    EXPECT_TRUE(e.names("permeability"));
  }
}

// A host's cluster class with a field of its own.
class HostCluster : public Cluster {
 public:
  // The registered handle reports this text from name().
  static constexpr std::string_view CLASS_NAME = "HostCluster";
  using Cluster::Cluster;
  // Exists only in the subclass; the tests tell the classes apart by dynamic_cast, not by this
  // value.
  int host_marker = 42;
};

class ClusterRegistry : public ::testing::Test {
 protected:
  // Runs even when a test ends early on a failed ASSERT, so a registered HostCluster cannot leak
  // into later tests.
  void TearDown() override { orvel::core::set_cluster_class(orvel::core::cluster_base_class()); }
};

TEST_F(ClusterRegistry, DefaultIsClusterAndNullIsRefused) {
  EXPECT_EQ(orvel::core::get_cluster_class()->name(), "Cluster");
  try {
    orvel::core::set_cluster_class(nullptr);
    ADD_FAILURE();
  } catch (const orvel::base::TypeError& e) {
    EXPECT_STREQ(e.what(), "cluster class must be a Cluster subclass, got None");
  }
  // The refused call must leave the earlier registration in place.
  EXPECT_EQ(orvel::core::get_cluster_class()->name(), "Cluster");
}

TEST_F(ClusterRegistry, RegisteredSubclassBuildsAndRebuilds) {
  orvel::testing::FakeClock clock;
  // The record comes from a plain Cluster, so the rebuild below shows that the registered class,
  // and not the stored data, decides which type is made.
  const Json record = Cluster(ClusterFields{.id = "c1", .name = "n"}, clock).to_dict();
  orvel::core::set_cluster_class<HostCluster>();
  const auto cls = orvel::core::get_cluster_class();
  EXPECT_EQ(cls->name(), "HostCluster");
  auto made = cls->create(ClusterFields{.name = "fresh"}, clock);
  auto rebuilt = cls->from_dict(record, clock);
  // ASSERT rather than EXPECT, because the lines below dereference rebuilt.
  ASSERT_NE(dynamic_cast<HostCluster*>(made.get()), nullptr);
  ASSERT_NE(dynamic_cast<HostCluster*>(rebuilt.get()), nullptr);
  EXPECT_EQ(rebuilt->id, "c1");
  EXPECT_EQ(rebuilt->name, "n");
  // Validation is the same through a registered class.
  EXPECT_THROW(cls->create(ClusterFields{.accessibility = 3.0}, clock), ValidationError);
  // Clusters built earlier keep their class; registering Cluster restores it.
  orvel::core::set_cluster_class<Cluster>();
  EXPECT_EQ(orvel::core::get_cluster_class()->name(), "Cluster");
  EXPECT_NE(dynamic_cast<HostCluster*>(made.get()), nullptr);
}

// Adds only a suite name of its own, which a test filter can select; the restoring TearDown is
// inherited.
class ClusterRegistryConcurrency : public ClusterRegistry {};

TEST_F(ClusterRegistryConcurrency, ReadersAndAWriter) {
  std::atomic<bool> stop{false};
  std::atomic<int> built{0};
  std::vector<std::thread> readers;
  orvel::testing::FakeClock clock;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The class is fetched anew on each pass, so a reader may meet either registration and
        // must get a usable cluster from both.
        auto c = orvel::core::get_cluster_class()->create(ClusterFields{}, clock);
        if (c) built.fetch_add(1);
      }
    });
  }
  // At least 500 switches are made, and the loop goes on until the readers have built 1000
  // clusters. Without the second condition the writer could finish before the readers had got
  // going.
  for (int i = 0; i < 500 || built.load() < 1000; ++i) {
    if (i % 2) orvel::core::set_cluster_class<HostCluster>();
    else orvel::core::set_cluster_class<Cluster>();
  }
  // Must be set before the joins, since the readers leave their loop only on this flag.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(built.load(), 0);
}

}  // namespace
