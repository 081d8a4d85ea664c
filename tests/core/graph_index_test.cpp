// Secondary indexes: filing on add, update and removal, the retrievable
// version, fingerprint holders, domains, cold-blob completion and rebuild.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/graph_test_support.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/core/node_metadata.hpp"
#include "orvel/core/projections.hpp"

namespace {

using orvel::core::DeltaSet;
using orvel::core::EpistemicClassification;
using orvel::core::IndexFieldRow;
using orvel::core::MemoryGraph;
using orvel::core::MemoryKind;
using orvel::core::NodeState;
using orvel::testing::make_node;
using orvel::testing::make_stub;

// Checks the lookups a graph keeps beside its nodes and edges: ids by state, kind, classification,
// domain and project, the retrievable set with its version counter, one holder per content
// fingerprint, and edges by type and end. Tests write through add, update, removal, cold
// completion or rebuild, then read the lookups back. Nodes are shared with the graph and often
// changed in place, so an update must clear the entries made at the last filing, not those the
// present fields point to. contains searches an id list without relying on its order.
bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(GraphIndexes, NewGraphIsEmptyAndUnwired) {
  MemoryGraph g;
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.retrievable_version(), 0u);
  // Going through every enum value shows that asking for a bucket nothing was filed in gives an
  // empty list.
  for (auto s : orvel::core::members<NodeState>()) EXPECT_TRUE(g.ids_by_state(s).empty());
  for (auto c : orvel::core::members<EpistemicClassification>())
    EXPECT_TRUE(g.ids_by_classification(c).empty());
  for (auto t : orvel::core::members<orvel::core::RelationshipType>())
    EXPECT_TRUE(g.edge_ids_by_type(t).empty());
  EXPECT_EQ(g.event_bus(), nullptr);
  EXPECT_EQ(g.storage_backend(), nullptr);
  EXPECT_EQ(g.change_tracker(), nullptr);
  EXPECT_EQ(g.projection_layer(), nullptr);
  EXPECT_EQ(g.encryption_manager(), nullptr);
  EXPECT_FALSE(g.sync_disk_count().has_value());
}

TEST(GraphIndexes, WiringAccessorsReadBackAndDetach) {
  MemoryGraph g;
  auto tracker = std::make_shared<orvel::core::ChangeTracker>();
  // Dirty counts are read per subscriber name, so "agent" is registered before the first write.
  tracker->register_subscriber("agent");
  g.set_change_tracker(tracker);
  EXPECT_EQ(g.change_tracker(), tracker);
  g.add_node(make_node("n1", "first memory text"));
  EXPECT_EQ(tracker->get_dirty_count("agent"), 1);
  // The count stays at 1 after the second add, which shows that a detached tracker hears nothing
  // more.
  g.set_change_tracker(nullptr);
  g.add_node(make_node("n2", "second memory text"));
  EXPECT_EQ(tracker->get_dirty_count("agent"), 1);

  // An empty string means no project, while blanks are kept as they are and not trimmed.
  g.set_client_project(std::string());
  EXPECT_FALSE(g.client_project().has_value());
  g.set_client_project(std::string("  "));
  EXPECT_EQ(g.client_project(), std::optional<std::string>("  "));
}

// The retrievable version over each write, and bucket membership after it.
TEST(GraphIndexes, RetrievableVersionAndBucketsOverWrites) {
  MemoryGraph g;
  auto pending = make_node("p", "a pending memory", NodeState::PENDING);
  // Version values are exact from here on: 0 after the pending node, 1 after the active one, 3
  // after its update and 4 after its retraction.
  g.add_node(pending);
  EXPECT_EQ(g.retrievable_version(), 0u) << "filing a pending node does not move the version";
  EXPECT_FALSE(g.is_retrievable_id("p"));
  EXPECT_TRUE(contains(g.ids_by_state(NodeState::PENDING), "p"));

  auto active = make_node("a", "an active memory");
  g.add_node(active);
  EXPECT_EQ(g.retrievable_version(), 1u);
  EXPECT_TRUE(g.is_retrievable_id("a"));

  // Update of a retrievable node: removal (+1) and re-filing (+1).
  g.update_node(active);
  EXPECT_EQ(g.retrievable_version(), 3u);
  // Update into a non-retrievable state: removal only.
  active->state = NodeState::RETRACTED;
  g.update_node(active);
  EXPECT_EQ(g.retrievable_version(), 4u);
  EXPECT_FALSE(g.is_retrievable_id("a"));
  EXPECT_TRUE(contains(g.ids_by_state(NodeState::RETRACTED), "a"));
  EXPECT_FALSE(contains(g.ids_by_state(NodeState::ACTIVE), "a"));

  // A node changed in place and re-filed by either removal leaves no stale bucket.
  pending->state = NodeState::CONTESTED;
  // The node already says CONTESTED but is still filed under PENDING. Removal has to go by where
  // it was filed, or the old bucket would keep it.
  g._index_node_remove(*pending);
  g._index_node_add(*pending);
  EXPECT_FALSE(contains(g.ids_by_state(NodeState::PENDING), "p"));
  EXPECT_TRUE(contains(g.ids_by_state(NodeState::CONTESTED), "p"));
  // Read afresh, so the next check depends only on the full removal. CONTESTED counts as
  // retrievable, hence the single step.
  const auto v = g.retrievable_version();
  // Works from the id alone and clears index entries; remove_node is not called for "p".
  g._index_node_full_remove("p");
  EXPECT_EQ(g.retrievable_version(), v + 1);
  for (auto s : orvel::core::members<NodeState>()) EXPECT_FALSE(contains(g.ids_by_state(s), "p"));

  g.remove_node("a");
  EXPECT_TRUE(g.ids_by_state(NodeState::RETRACTED).empty());
  EXPECT_TRUE(g.ids_by_kind(MemoryKind::SEMANTIC).empty()) << "p was taken out of every index";
}

// Only ACTIVE nodes with at least ten code points of trimmed, readable text get a fingerprint.
TEST(GraphIndexes, FingerprintNeedsTenCodePointsActiveReadableContent) {
  struct Case {
    std::string content;
    NodeState state;
    bool fingerprinted;
  };
  // Nine é take 18 bytes and still fall short, so bytes are not what counts. Blanks at the ends do
  // not count either: the padded digits trim to ten and pass, while the next row trims to nine and
  // fails.
  const std::vector<Case> cases = {
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", NodeState::ACTIVE, false},  // 9 x é
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", NodeState::ACTIVE, true},
      {"   0123456789   ", NodeState::ACTIVE, true},
      {"  012345678\n", NodeState::ACTIVE, false},
      {"long enough text", NodeState::HISTORICAL, false},
      {"long enough text", NodeState::CONTESTED, false},
      {"[ENCRYPTED]", NodeState::ACTIVE, false},
      {"[ENCRYPTED:abc-some-id]", NodeState::ACTIVE, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new graph per case keeps the two rows with equal text from meeting each other.
    MemoryGraph g;
    g.add_node(make_node("n", cases[i].content, cases[i].state));
    EXPECT_EQ(g.registered_fingerprint("n").has_value(), cases[i].fingerprinted) << "case " << i;
  }
}

TEST(GraphIndexes, FingerprintHolderIsReplacedByAnotherHolderOfTheSameContent) {
  MemoryGraph g;
  g.add_node(make_node("first", "the same remembered text"));
  // Without the skip this add would be refused as a duplicate. Both nodes now have the text, but
  // only the first is registered as the holder.
  g.add_node(make_node("second", "the same remembered text"), /*skip_dedup=*/true);
  const auto fp = orvel::core::content_fingerprint("the same remembered text");
  EXPECT_EQ(g.fingerprint_holder(fp), std::optional<std::string>("first"));
  EXPECT_FALSE(g.registered_fingerprint("second").has_value());

  // The entry must pass to the remaining copy; if it just vanished, the same text could be added
  // again beside it.
  g.remove_node("first");
  EXPECT_EQ(g.fingerprint_holder(fp), std::optional<std::string>("second"));
  EXPECT_EQ(g.registered_fingerprint("second"), std::optional<std::string>(fp));
  // A third copy is now refused as a duplicate of the second.
  EXPECT_FALSE(g.add_node(make_node("third", "the same remembered text")));

  // Retiring the holder hands over too (or empties the entry).
  auto second = g.get_node("second");
  // Retracted content is not fingerprinted, and no other copy is left since the third was refused,
  // so the entry goes altogether.
  second->state = NodeState::RETRACTED;
  g.update_node(second);
  EXPECT_FALSE(g.fingerprint_holder(fp).has_value());
  EXPECT_EQ(g.fingerprint_count(), 0u);
}

TEST(GraphIndexes, DomainsAndProjectsAreFiledWithReverseEntries) {
  MemoryGraph g;
  // The empty entry is dropped from the filed list while the repeated "work" is kept, so callers
  // can get duplicates.
  auto n = make_node("n", "node with domains", NodeState::ACTIVE, {"work", "", "work"});
  n->provenance.mut().source_project = "orvel";
  g.add_node(n);
  EXPECT_EQ(g.filed_primary_domain("n"), std::optional<std::string>("work"));
  EXPECT_EQ(g.filed_domains("n"), (std::optional<std::vector<std::string>>({"work", "work"})));
  EXPECT_EQ(g.filed_source_project("n"), std::optional<std::string>("orvel"));
  EXPECT_EQ(g.ids_by_source_project("orvel"), std::vector<std::string>{"n"});

  // The primary domain is the first entry as it stands, even when empty; it is not the first of
  // the filed list, which here is "home".
  auto m = make_node("m", "node with empty first", NodeState::ACTIVE, {"", "home"});
  g.add_node(m);
  EXPECT_EQ(g.filed_primary_domain("m"), std::optional<std::string>(""));
  EXPECT_EQ(g.filed_domains("m"), (std::optional<std::vector<std::string>>({"home"})));

  g.remove_node("n");
  // The bucket stays, empty.
  auto buckets = g.source_project_buckets();
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0], (std::pair<std::string, std::size_t>("orvel", 0)));
  // The reverse entry by node id is gone, unlike the project bucket.
  EXPECT_FALSE(g.filed_primary_domain("n").has_value());
}

TEST(GraphIndexes, StubIsFiledOnlyUnderItsColumns) {
  MemoryGraph g;
  // A stub is added without a created event. It has state, classification and consolidation
  // status, but no readable content, domains or embedding to file.
  g.add_node(make_stub("s"), false, false);
  EXPECT_TRUE(contains(g.ids_by_state(NodeState::ACTIVE), "s"));
  EXPECT_TRUE(contains(g.ids_by_classification(EpistemicClassification::FACT), "s"));
  EXPECT_TRUE(g.is_retrievable_id("s"));
  EXPECT_TRUE(contains(g.unconsolidated_ids(), "s"));
  EXPECT_TRUE(g.ids_with_embeddings().empty());
  EXPECT_FALSE(g.filed_primary_domain("s").has_value());
  EXPECT_FALSE(g.registered_fingerprint("s").has_value());
}

// Completion adds to stubs the index fields that only the stored record has, and does not replace
// what is already filed.
TEST(GraphIndexes, ColdBlobCompletionFilesOnlyWhatIsMissing) {
  MemoryGraph g;
  g.add_node(make_stub("s1"), false, false);
  g.add_node(make_stub("s2", NodeState::HISTORICAL), false, false);
  g.add_node(make_stub("s3"), false, false);
  const std::string fp1 = orvel::core::content_fingerprint("stored content one");
  const std::string fp3 = orvel::core::content_fingerprint("stored content three");
  // Only s1 and s2 gain entries, which gives two each for nodes, domains and projects. The
  // fingerprint count is 1: s2 is historical and s3 finds fp1 taken. The unknown id and the
  // unreadable record are counted apart, yet all six rows are seen.
  std::vector<IndexFieldRow> rows = {
      {"s1", std::vector<std::string>{"a", "b"}, "proj", fp1},
      {"s2", std::vector<std::string>{"a"}, "proj", fp3},   // historical: no fingerprint
      {"ghost", std::vector<std::string>{"a"}, std::nullopt, std::nullopt},
      {"s1", std::nullopt, std::nullopt, std::nullopt},      // unreadable record
      {"s3", std::vector<std::string>{}, std::nullopt, fp1},  // fingerprint held by s1
      {"s1", std::vector<std::string>{"c"}, "other", std::nullopt},  // nothing new for s1
  };
  auto counts = g.complete_cold_blob_indexes(rows);
  EXPECT_EQ(counts.at("rows_seen"), 6);
  EXPECT_EQ(counts.at("nodes_indexed"), 2);
  EXPECT_EQ(counts.at("domains_found"), 2);
  EXPECT_EQ(counts.at("projects_found"), 2);
  EXPECT_EQ(counts.at("fingerprints_found"), 1);
  EXPECT_EQ(counts.at("failures"), 1);
  EXPECT_EQ(counts.at("not_in_graph"), 1);
  // The last row's "c" was not added, because s1 already had its domains from the first row.
  EXPECT_EQ(g.filed_domains("s1"), (std::optional<std::vector<std::string>>({"a", "b"})));
  EXPECT_EQ(g.fingerprint_holder(fp1), std::optional<std::string>("s1"));
  EXPECT_FALSE(g.fingerprint_holder(fp3).has_value());
  // The 3 comes from the three stub adds, the historical one included.
  EXPECT_EQ(g.retrievable_version(), 3u) << "completion never moves the version";

  // The stub standing behind s1 takes the fingerprint over when s1 goes.
  g.remove_node("s1");
  EXPECT_EQ(g.fingerprint_holder(fp1), std::optional<std::string>("s3"));

  // A rebuild keeps storage-supplied fingerprints of live stubs.
  g._rebuild_indexes();
  EXPECT_EQ(g.fingerprint_holder(fp1), std::optional<std::string>("s3"));
}

TEST(GraphIndexes, ColdCompletionPutsTheStoredExpiryAndStreamingRateOntoStubs) {
  MemoryGraph g;
  const auto expiry = orvel::base::from_civil(2026, 6, 1);
  const auto own_expiry = orvel::base::from_civil(2027, 1, 1);
  g.add_node(make_stub("plain"), false, false);
  g.add_node(make_stub("has-one"), false, false);
  // Both values differ from those in the row, so an overwrite by completion would show.
  g.get_node_thin("has-one")->set_expiration(own_expiry);
  g.get_node_thin("has-one")->temporal.streaming_decay_rate = 0.25;
  // This node also gets a row with an expiry and a rate, to show that rows are not applied to
  // nodes held in full.
  g.add_node(make_node("full", "a node held in full"), true, false);
  g.add_node(make_stub("none"), false, false);
  std::vector<IndexFieldRow> rows;
  for (const char* id : {"plain", "has-one", "full"}) {
    IndexFieldRow row{id, std::vector<std::string>{}, std::nullopt, std::nullopt};
    row.expires_at = expiry;
    row.expiration_policy = orvel::core::ExpirationPolicy::HARD_DELETE;
    row.streaming_decay_rate = 0.8;
    rows.push_back(row);
  }
  // A row with neither value must leave the stub with neither, not with defaults.
  rows.push_back(IndexFieldRow{"none", std::vector<std::string>{}, std::nullopt, std::nullopt});
  // A rate without an expiry is carried all the same.
  g.add_node(make_stub("rate-only"), false, false);
  IndexFieldRow rate_only{"rate-only", std::vector<std::string>{}, std::nullopt, std::nullopt};
  // Zero is a real rate and differs from an absent one, so a test for a nonzero value would
  // wrongly drop it.
  rate_only.streaming_decay_rate = 0.0;
  rows.push_back(rate_only);
  // Clears the marks left by the adds, so the last check shows that completion itself leaves
  // nothing to be saved.
  g.clear_pending_changes();
  g.complete_cold_blob_indexes(rows);

  const auto plain = g.get_node_thin("plain");
  EXPECT_EQ(plain->temporal.expires_at, expiry);
  EXPECT_EQ(plain->get_expiration_policy(), orvel::core::ExpirationPolicy::HARD_DELETE);
  EXPECT_EQ(plain->temporal.streaming_decay_rate, 0.8);
  // Taking over these fields does not turn the stub into a full node.
  EXPECT_FALSE(plain->_materialized);
  EXPECT_EQ(g.get_node_thin("has-one")->temporal.expires_at, own_expiry) << "what the stub holds stays";
  EXPECT_EQ(g.get_node_thin("has-one")->temporal.streaming_decay_rate, 0.25) << "what the stub holds stays";
  EXPECT_FALSE(g.get_node_thin("full")->has_expiration()) << "a full node answers for itself";
  EXPECT_FALSE(g.get_node_thin("full")->temporal.streaming_decay_rate);
  EXPECT_FALSE(g.get_node_thin("none")->has_expiration());
  EXPECT_FALSE(g.get_node_thin("none")->temporal.streaming_decay_rate);
  EXPECT_FALSE(g.get_node_thin("rate-only")->has_expiration());
  EXPECT_EQ(g.get_node_thin("rate-only")->temporal.streaming_decay_rate, 0.0);
  EXPECT_FALSE(g.has_pending_changes());
}

TEST(GraphIndexes, ProjectionLayerHearsEveryFilingInOrder) {
  MemoryGraph g;
  auto layer = std::make_shared<orvel::core::ProjectionLayer>();
  // Attached before the first add, so the layer hears of the node from its first filing.
  g.set_projection_layer(layer);
  // Filed as "Work" but found as "work", so the layer does not keep the capital.
  g.add_node(make_node("n", "projected memory", NodeState::ACTIVE, {"Work"}));
  EXPECT_EQ(layer->get_domain_node_ids("work").count("n"), 1u);
  auto n = g.get_node("n");
  // Changed in place, so the update has to take the node out of "work" before filing it under
  // "home".
  n->context.mut().domain = {"home"};
  g.update_node(n);
  EXPECT_TRUE(layer->get_domain_node_ids("work").empty());
  EXPECT_EQ(layer->get_domain_node_ids("home").count("n"), 1u);
  g.remove_node("n");
  EXPECT_TRUE(layer->get_domain_node_ids("home").empty());
}

TEST(GraphIndexes, EdgesFileByTypeAndByBothEnds) {
  MemoryGraph g;
  g.add_node(make_node("a", "node a content"));
  g.add_node(make_node("b", "node b content"));
  // Both ends are the same node. With "ab" the node has two edges; filing the loop once per end
  // would give three.
  g.add_edge(orvel::testing::make_edge("loop", "a", "a"));
  g.add_edge(orvel::testing::make_edge("ab", "a", "b", orvel::core::RelationshipType::SUPPORTS));
  EXPECT_EQ(g.edge_ids_for_node("a").size(), 2u) << "a loop is filed once";
  EXPECT_EQ(g.edge_ids_by_type(orvel::core::RelationshipType::SUPPORTS),
            std::vector<std::string>{"ab"});
  // A separate object with the same id as the stored edge. The update must take the id out of
  // SUPPORTS, a type the new object no longer mentions.
  auto e = orvel::testing::make_edge("ab", "a", "b", orvel::core::RelationshipType::CAUSAL);
  g.update_edge(e);
  EXPECT_TRUE(g.edge_ids_by_type(orvel::core::RelationshipType::SUPPORTS).empty());
  EXPECT_EQ(g.edge_ids_by_type(orvel::core::RelationshipType::CAUSAL),
            std::vector<std::string>{"ab"});
  g.remove_edge("loop");
  EXPECT_EQ(g.edge_ids_for_node("a"), std::vector<std::string>{"ab"});
}

}  // namespace
