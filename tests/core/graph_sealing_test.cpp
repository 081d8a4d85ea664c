// A graph built with in-memory sealing keeps sensitive content sealed in its
// node map and hands out opened copies.
#include <gtest/gtest.h>

#include "core/graph_test_support.hpp"
#include "orvel/base/text.hpp"

namespace {

using orvel::core::MemoryGraph;
using orvel::core::MemoryNode;
using orvel::testing::FakeSealer;
using orvel::testing::make_node;
using orvel::testing::RecordingSink;

// The sealer's map and the recorded events are both read directly here, so each step can be
// checked on the graph's side and on the sealer's side.
TEST(GraphSealing, SealedNodesAreServedOpenedAndNeverCachedOpen) {
  auto sealer = std::make_shared<FakeSealer>();
  auto sink = std::make_shared<RecordingSink>();
  MemoryGraph g(sink, sealer);
  EXPECT_EQ(g.encryption_manager(), sealer);
  auto secret = make_node("s", "my bank pin is 1234");
  // Has to be set before add_node: FakeSealer reads the sensitivity when the node is handed over,
  // and seals it only when the value is exactly "high".
  secret->sensitivity = "high";
  g.add_node(secret);
  g.add_node(make_node("p", "an ordinary memory"));
  EXPECT_EQ(sealer->sealed.at("s"), "my bank pin is 1234");
  EXPECT_EQ(g.get_node("s")->content, "my bank pin is 1234");
  EXPECT_FALSE(g.hot_cache().contains("s"));
  EXPECT_TRUE(g.hot_cache().contains("p"));
  EXPECT_EQ(sink->events[0].second["content"], "[ENCRYPTED]");
  EXPECT_EQ(g._get_content_preview("s", *secret), "[ENCRYPTED]");
  EXPECT_TRUE(g.registered_fingerprint("s").has_value()) << "filed by its opened content";

  // The sealer opens a node by cloning it, so the state change below touches only this copy until
  // update_node hands it back and it is sealed again.
  auto opened = g.get_node("s");
  opened->state = orvel::core::NodeState::CONTESTED;
  g.update_node(opened);
  EXPECT_EQ(g.get_node_thin("s")->state, orvel::core::NodeState::CONTESTED);
  EXPECT_EQ(g.get_node_thin("s")->content, "my bank pin is 1234");

  // The count is compared through fresh reads, because an increment made on an opened copy would
  // be lost instead of reaching the kept node.
  const auto before = g.get_node_thin("s")->temporal.access_count;
  g.record_node_access("s");
  EXPECT_EQ(g.get_node_thin("s")->temporal.access_count, before + 1);

  // Cleared so that the last event can only come from the removal.
  sink->events.clear();
  g.remove_node("s");
  EXPECT_EQ(sink->events.back().second["content"], "");
  // Removal must also drop the sealer's entry, or the plain text would outlive its node.
  EXPECT_FALSE(sealer->sealed.count("s"));
}

TEST(GraphSealing, SealedCopyCarriesTheClientProjectAndDerivations) {
  auto sealer = std::make_shared<FakeSealer>();
  MemoryGraph g(nullptr, sealer);
  g.set_client_project(std::string("client"));
  g.add_node(make_node("src", "the source memory"));
  auto secret = make_node("s", "a sensitive summary of the source");
  secret->sensitivity = "high";
  g.add_node(secret);
  // What the map keeps (and persistence saves) is the sealed copy.
  auto kept = g.get_node_thin("s");
  ASSERT_TRUE(kept->provenance->source_project.has_value());
  EXPECT_EQ(*kept->provenance->source_project, "client");
  EXPECT_EQ(g.ids_by_source_project("client").size(), 2u);

  // The caller's object still holds plain text, since sealing works on a clone. The derivation
  // therefore has to reach the separate sealed copy, which is read again below.
  g.record_derivation(secret, {"src"}, orvel::core::DerivationMethod::SUMMARIZATION);
  kept = g.get_node_thin("s");
  EXPECT_EQ(kept->provenance->derived_from, std::vector<std::string>{"src"});
  EXPECT_EQ(kept->content, "a sensitive summary of the source");
  EXPECT_EQ(sealer->sealed.at("s"), "a sensitive summary of the source");
}

}  // namespace
