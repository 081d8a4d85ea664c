// The graph with in-memory sealing: sealed nodes are stored with their
// sentinel, served as fresh opened copies, kept out of the hot cache and out
// of previews, and graph operations on them stick.
#include <gtest/gtest.h>

#include "core/graph_test_support.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/encrypted_node_store.hpp"
#include "orvel/core/memory_views.hpp"
#include "orvel/core/projections.hpp"
#include "orvel/security/crypto/in_memory.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::core::EncryptedNodeStore;
using orvel::core::MemoryGraph;
using orvel::core::NodeState;
using orvel::security::crypto::Bytes;
using orvel::security::crypto::InMemoryEncryptionError;
using orvel::security::crypto::InMemoryEncryptionManager;
using orvel::testing::make_node;

// A graph whose node store seals through a manager the test also holds, so a test can look at
// entries and audit records from outside. Members are initialised in the order declared, and graph
// is built from manager and sink, so it must stay below them. The constructor sets the session key
// before a test can add a node.
struct SealedGraph {
  std::shared_ptr<InMemoryEncryptionManager> manager = std::make_shared<InMemoryEncryptionManager>();
  std::shared_ptr<orvel::testing::RecordingSink> sink = std::make_shared<orvel::testing::RecordingSink>();
  MemoryGraph graph{sink, std::make_shared<EncryptedNodeStore>(manager)};
  SealedGraph() { manager->set_session_key(Bytes(32, 3)); }

  // Hands back the caller's own node, not the stored one. The result of add_node is dropped, so a
  // text refused as a duplicate would go unnoticed here; give each node its own text.
  std::shared_ptr<orvel::core::MemoryNode> add(const std::string& id, const std::string& text,
                                               std::optional<std::string> sensitivity = "critical") {
    auto node = make_node(id, text);
    node->sensitivity = std::move(sensitivity);
    graph.add_node(node);
    return node;
  }
  // Tests compare this count before and after a step, so what matters is the difference and not
  // the total.
  std::size_t openings() const { return manager->audit_log().size(); }
  std::int64_t decryptions() const { return manager->get_stats().total_decryptions; }
};

TEST(EncryptedNodeStore, SealedNodesAreServedAsFreshOpenedCopies) {
  SealedGraph s;
  // The capital in "Critical" is deliberate input: the level must seal whatever its case here.
  auto written = s.add("s", "my bank pin is 1234", "Critical");
  s.add("p", "an ordinary memory", std::nullopt);
  auto raw = s.graph.get_raw_node("s");
  EXPECT_EQ(raw->content, "[ENCRYPTED:s]");
  // Sealing must not touch the object the caller passed in, which still holds its text.
  EXPECT_EQ(written->content, "my bank pin is 1234");
  auto a = s.graph.get_node("s");
  auto b = s.graph.get_node("s");
  // This compares pointers. Two reads give two objects, so editing one copy changes neither the
  // other nor the stored node until update_node is called.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->content, "my bank pin is 1234");
  EXPECT_EQ(b->content, "my bank pin is 1234");
  EXPECT_EQ(s.manager->audit_log().back()->purpose, "node_store_access");
  EXPECT_EQ(s.graph.get_raw_node("s")->content, "[ENCRYPTED:s]");
  EXPECT_EQ(s.graph.get_node("p"), s.graph.get_raw_node("p")) << "plain nodes are the stored object";
  EXPECT_FALSE(s.graph.hot_cache().contains("s"));
  // The preview is handed the opened copy with its plain text and still masks it, so the masking
  // cannot depend on the content argument.
  EXPECT_EQ(s.graph._get_content_preview("s", *a), "[ENCRYPTED]");
  EXPECT_EQ(s.sink->events[0].second["content"], "[ENCRYPTED]");
  // Previews of plain nodes: 100 characters, no ellipsis.
  s.add("long", std::string(150, 'x'), std::nullopt);
  EXPECT_EQ(s.graph._get_content_preview("long", *s.graph.get_raw_node("long")), std::string(100, 'x'));
  // Empty content is sealed too.
  s.add("e", "");
  EXPECT_EQ(s.graph.get_raw_node("e")->content, "[ENCRYPTED:e]");
  EXPECT_EQ(s.graph.get_node("e")->content, "");
}

TEST(EncryptedNodeStore, RewritingPlainDropsTheEntry) {
  SealedGraph s;
  s.add("s", "a secret");
  auto opened = s.graph.get_node("s");
  opened->sensitivity = "internal";
  // The opened copy carries the real text, so writing it with a lower sensitivity stores that text
  // and leaves the manager with no stale entry.
  s.graph.update_node(opened);
  EXPECT_FALSE(s.manager->has_entry("s"));
  EXPECT_EQ(s.graph.get_raw_node("s")->content, "a secret");
  // And back: writing it critical seals it again.
  auto again = s.graph.get_node("s");
  again->sensitivity = "critical";
  s.graph.update_node(again);
  EXPECT_TRUE(s.manager->has_entry("s"));
  EXPECT_EQ(s.graph.get_raw_node("s")->content, "[ENCRYPTED:s]");
}

TEST(EncryptedNodeStore, ReadsAndWritesAfterShutdown) {
  orvel::testing::LogCapture logs;
  SealedGraph s;
  s.add("s", "a secret");
  // Shutdown takes the entries away while the graph keeps its sentinels. A read then falls back to
  // the sentinel and logs, whereas a write that needs sealing throws.
  s.manager->shutdown();
  auto read = s.graph.get_node("s");
  EXPECT_EQ(read->content, "[ENCRYPTED:s]");
  EXPECT_TRUE(logs.contains("[F18] Node s has sentinel but no encrypted entry"));
  auto more = make_node("t", "another secret");
  more->sensitivity = "critical";
  try {
    s.graph.add_node(more);
    ADD_FAILURE() << "no error";
  } catch (const InMemoryEncryptionError& e) {
    EXPECT_STREQ(e.what(), "Manager is shut down");
  }
  // The failed seal must not leave a half-added node behind.
  EXPECT_FALSE(s.graph.has_node("t"));
  // A plain node needs nothing from the manager, so it can still be added and read.
  s.add("p", "plain still works", std::nullopt);
  EXPECT_EQ(s.graph.get_node("p")->content, "plain still works");
}

TEST(EncryptedNodeStore, UnopenedSentinelIsNeverWrittenBack) {
  orvel::testing::LogCapture logs;
  SealedGraph s;
  s.add("s", "a secret");
  // A key swapped in behind the manager's back: the entry no longer opens.
  s.manager->_set_encrypted_data_for_test("s", Bytes(40, 0));
  auto unopened = s.graph.get_node("s");
  EXPECT_EQ(unopened->content, "[ENCRYPTED:s]");
  EXPECT_TRUE(logs.contains("[F18] Failed to decrypt node s:"));
  unopened->state = NodeState::CONTESTED;
  // The content here is the sentinel, not the secret. Sealing it like ordinary text would
  // overwrite the entry and lose the original for good, so the update may carry over the other
  // fields only.
  s.graph.update_node(unopened);
  EXPECT_TRUE(s.manager->has_entry("s")) << "the entry is kept";
  // Unchanged bytes show that nothing was sealed anew; has_entry alone could not tell.
  EXPECT_EQ(s.manager->get_entry("s")->encrypted_data, Bytes(40, 0));
  EXPECT_EQ(s.graph.get_raw_node("s")->state, NodeState::CONTESTED);
}

TEST(EncryptedNodeStore, GraphOperationsOnASealedNodeStick) {
  SealedGraph s;
  s.add("src", "the source memory", std::nullopt);
  s.add("old", "an older secret");
  // This is the caller's object, separate from the stored one. Passing it to record_derivation
  // below checks that the provenance also reaches the stored node.
  auto secret = s.add("s", "a sensitive summary");
  s.graph.transition_node_state("old", NodeState::RETRACTED);
  EXPECT_EQ(s.graph.get_raw_node("old")->state, NodeState::RETRACTED);
  EXPECT_TRUE(s.graph.supersede("old", "s"));
  // Read through an opened copy, while the checks around it use the stored form: a field change
  // must show in both.
  EXPECT_EQ(s.graph.get_node("s")->supersedes, std::optional<std::string>("old"));
  s.graph.record_derivation(secret, {"src"}, orvel::core::DerivationMethod::SUMMARIZATION);
  EXPECT_EQ(s.graph.get_raw_node("s")->provenance->derived_from, std::vector<std::string>{"src"});
  s.graph.add_cluster(std::make_shared<orvel::core::Cluster>(orvel::core::ClusterFields{.id = std::string("C")}));
  s.graph.assign_node_to_cluster("s", "C");
  EXPECT_EQ(s.graph.get_raw_node("s")->cluster_id, std::optional<std::string>("C"));
  // After all these writes both stored nodes must still hold sentinels, so no operation put opened
  // text into the map.
  for (const char* id : {"s", "old"}) {
    EXPECT_TRUE(orvel::security::crypto::is_sentinel(s.graph.get_raw_node(id)->content)) << id;
  }
  EXPECT_EQ(s.graph.get_node("s")->content, "a sensitive summary");
}

TEST(EncryptedNodeStore, SearchAndRemovalNeverOpen) {
  SealedGraph s;
  auto secret = make_node("s", "a secret with a vector");
  secret->sensitivity = "critical";
  // The vector is set before the node is added and equals the query below, so the sealed node is a
  // hit without its text being needed.
  secret->content_embedding = std::vector<float>{1.0f, 0.0f};
  s.graph.add_node(secret);
  const auto before = s.openings();
  const auto hits = s.graph.search_by_similarity({1.0f, 0.0f}, 5, 0.0, false);
  // An ASSERT, because the next line indexes the first hit and an empty result would be read out
  // of bounds.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node->content, "[ENCRYPTED:s]");
  EXPECT_EQ(s.openings(), before);
  s.graph.remove_node("s");
  // Removing the node drops its entry as well; otherwise the ciphertext would outlive the node.
  EXPECT_FALSE(s.manager->has_entry("s"));
  s.add("a", "one");
  s.add("b", "two");
  s.graph.clear();
  EXPECT_EQ(s.manager->entry_count(), 0);
}

TEST(EncryptedNodeStore, ClearingOneGraphLeavesTheEntriesOfOthersOnTheSameManager) {
  auto manager = std::make_shared<InMemoryEncryptionManager>();
  manager->set_session_key(Bytes(32, 3));
  // Each graph has its own store, but both put entries into one manager, where they are keyed by
  // node id. A store must therefore know which ids it sealed and clear just those.
  MemoryGraph first(nullptr, std::make_shared<EncryptedNodeStore>(manager));
  MemoryGraph second(nullptr, std::make_shared<EncryptedNodeStore>(manager));
  const auto add = [](MemoryGraph& graph, const std::string& id, const std::string& text,
                      std::optional<std::string> sensitivity) {
    auto node = make_node(id, text);
    node->sensitivity = std::move(sensitivity);
    graph.add_node(node);
  };
  add(first, "a1", "first graph's secret", "critical");
  add(first, "a2", "first graph's other secret", "critical");
  add(first, "a3", "first graph's plain memory", std::nullopt);
  add(second, "b1", "second graph's secret", "critical");
  add(second, "b2", "second graph's other secret", "critical");
  // An entry the host sealed itself belongs to no graph.
  manager->encrypt_content("host", orvel::security::crypto::ByteView(std::string("host's own secret")));

  first.clear();
  EXPECT_FALSE(manager->has_entry("a1"));
  EXPECT_FALSE(manager->has_entry("a2"));
  EXPECT_TRUE(manager->has_entry("b1"));
  EXPECT_TRUE(manager->has_entry("b2"));
  EXPECT_TRUE(manager->has_entry("host"));
  // The three left are b1, b2 and host.
  EXPECT_EQ(manager->entry_count(), 3);
  EXPECT_EQ(second.get_node("b1")->content, "second graph's secret");
  EXPECT_EQ(second.get_node("b2")->content, "second graph's other secret");

  // Ids removed or rewritten plain before the clear are no longer this map's.
  add(first, "a4", "sealed again after the clear", "critical");
  // Writing a4 plain makes the first graph give up the id, which the second graph then seals as
  // its own. If the first store still counted a4 as its own, the next clear would delete the
  // second graph's entry.
  auto rewritten = first.get_node("a4");
  rewritten->sensitivity = std::nullopt;
  first.update_node(rewritten);
  add(second, "a4", "the second graph's node of the same id", "critical");
  first.clear();
  EXPECT_EQ(second.get_node("a4")->content, "the second graph's node of the same id");
  second.clear();
  // Clearing the second graph removes b1, b2 and a4, and the host's entry stays.
  EXPECT_EQ(manager->node_ids(), std::vector<std::string>{"host"});
}

TEST(EncryptedNodeStore, WalksAndWritesOfStoredNodesOpenNothing) {
  SealedGraph s;
  constexpr int kSealed = 300;
  for (int i = 0; i < kSealed; ++i)
    s.add(orvel::testing::num_id("s", i), orvel::testing::num_id("a private memory, number ", i));
  // Two copies of one text, let in past the duplicate test; and one pending.
  auto twin_a = make_node("twin-a", "the same private text twice");
  auto twin_b = make_node("twin-b", "the same private text twice");
  auto pending = make_node("pending", "a private memory not yet confirmed", NodeState::PENDING);
  for (const auto& node : {twin_a, twin_b, pending}) {
    node->sensitivity = "critical";
    s.graph.add_node(node, /*skip_dedup=*/true);
  }
  const std::optional<std::string> filed = s.graph.registered_fingerprint("s7");
  // Without this, two empty optionals would compare equal below and the fingerprint checks would
  // prove nothing.
  ASSERT_TRUE(filed.has_value());
  // Taken after all the adds, so that only the passes below count. Decryptions and audit records
  // are separate tallies and both must stand still.
  const auto before = s.decryptions();
  const auto audited = s.openings();

  // A pass over every node that changes fields and writes the stored form back.
  const auto nodes = s.graph.all_raw_nodes();
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kSealed) + 3);
  for (const auto& node : nodes) {
    // The raw nodes are the stored objects themselves, so the field change and its write happen
    // under one hold of the graph's lock, released after each node.
    const auto held = s.graph.lock();
    EXPECT_TRUE(orvel::security::crypto::is_sentinel(node->content)) << node->id;
    node->accessibility = 0.5;
    if (node->id != "pending") s.graph.update_node(node, orvel::core::UpdateNodeOptions{.blob_changed = false});
  }
  EXPECT_EQ(s.graph.registered_fingerprint("s7"), filed);
  s.graph._rebuild_indexes();
  EXPECT_EQ(s.decryptions(), before);
  EXPECT_EQ(s.openings(), audited);
  // The sweep groups sealed nodes by the fingerprints they are filed under.
  const auto sweep = s.graph.deduplicate_sweep(/*dry_run=*/true);
  // The twins form the one group, and one of the two would be retracted. As a dry run it must
  // leave both in place for the checks that follow.
  EXPECT_EQ(sweep["groups_found"], 1);
  EXPECT_EQ(sweep["would_retract"], 1);

  // The writes kept the sealed text and the duplicate fingerprint.
  EXPECT_EQ(s.graph.registered_fingerprint("s7"), filed);
  EXPECT_EQ(s.graph.get_raw_node("s7")->content, "[ENCRYPTED:s7]");
  const auto opened = s.graph.get_node("s7");
  EXPECT_EQ(opened->content, "a private memory, number 7");
  EXPECT_EQ(opened->accessibility, 0.5);
  // The plain copy is refused because its fingerprint equals the one the sealed s7 is still filed
  // under.
  EXPECT_FALSE(s.graph.add_node(make_node("copy", "a private memory, number 7")));

  // A stored node that becomes active has no fingerprint yet: that one is
  // opened once to take it.
  const auto confirmed = s.graph.get_raw_node("pending");
  {
    const auto held = s.graph.lock();
    confirmed->state = NodeState::ACTIVE;
    s.graph.update_node(confirmed);
  }
  EXPECT_TRUE(s.graph.registered_fingerprint("pending").has_value());
  EXPECT_EQ(s.graph.get_raw_node("pending")->content, "[ENCRYPTED:pending]");
  // Being refused shows that the fingerprint was taken from the opened text and not from the
  // sentinel.
  EXPECT_FALSE(s.graph.add_node(make_node("copy", "a private memory not yet confirmed")));
}

// Views and projections over a graph of many sealed nodes: the projection
// rebuild reads fields only and opens nothing; a list opens the sealed nodes
// it shows and no others; a search opens the sealed nodes whose text it
// matches, never a retracted one, and never matches a sentinel.
TEST(EncryptedNodeStore, ViewsAndProjectionsOpenOnlyWhatTheyShow) {
  SealedGraph s;
  constexpr int kSealed = 100;
  auto fact = make_node("s0", "a private memory, number 0");
  fact->sensitivity = "critical";
  // Makes s0 the one node in this graph set to FACT, which the "facts" view below relies on.
  fact->epistemic.classification = orvel::core::EpistemicClassification::FACT;
  s.graph.add_node(fact);
  s.add("p0", "a plain memory", std::nullopt);
  for (int i = 1; i < kSealed; ++i)
    s.add(orvel::testing::num_id("s", i), orvel::testing::num_id("a private memory, number ", i));
  auto retracted = make_node("gone", "a private memory, retracted", NodeState::RETRACTED);
  retracted->sensitivity = "critical";
  s.graph.add_node(retracted);
  // The views reach text through the callback, which opens sealed nodes with get_node, so each
  // opening shows in the audit count. The node count is taken here, once, after all nodes have
  // been added.
  const orvel::core::ViewPipeline pipeline{
      s.graph, [&](const std::string& id) { return s.graph.get_node(id); }, s.graph.node_count(), nullptr};

  auto before = s.openings();
  orvel::core::ProjectionLayer layer;
  const auto rebuilt = layer.rebuild_from_graph(s.graph);
  // The 100 sealed nodes, the plain p0 and the retracted one make 102.
  EXPECT_EQ(rebuilt["node_count"], kSealed + 2);
  EXPECT_EQ(s.openings(), before);

  // The first three listed: two sealed nodes, opened for their previews.
  before = s.openings();
  const std::string listed = orvel::core::build_nodes_view(pipeline, "", 3);
  // The three shown are s0, p0 and s1, and p0 is plain, so two openings.
  EXPECT_EQ(s.openings(), before + 2);
  EXPECT_NE(listed.find("a private memory, number 0"), std::string::npos) << listed;
  EXPECT_NE(listed.find("a private memory, number 1"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("ENCRYPTED"), std::string::npos) << listed;
  // 102 nodes less the three shown gives 99; the retracted node is part of that total.
  EXPECT_NE(listed.find("... and 99 more"), std::string::npos) << listed;
  before = s.openings();
  const std::string facts = orvel::core::build_nodes_view(pipeline, "facts", 1);
  EXPECT_EQ(s.openings(), before + 1);
  EXPECT_NE(facts.find("a private memory, number 0"), std::string::npos) << facts;

  // A search matches text: every sealed node it scans is opened, the
  // retracted one is not, and no sentinel is matched.
  before = s.openings();
  const std::string found = orvel::core::build_search_view(pipeline, "number 42$");
  // Matching needs the text, so s0 to s99 are each opened once, though just one matches. The plain
  // p0 adds nothing to the count.
  EXPECT_EQ(s.openings(), before + kSealed);
  EXPECT_NE(found.find("Matches: 1"), std::string::npos) << found;
  EXPECT_NE(found.find("a private memory, number 42"), std::string::npos) << found;
  // Each stored sentinel contains this word, so a search over the stored form would have matched
  // them all.
  EXPECT_EQ(orvel::core::build_search_view(pipeline, "ENCRYPTED"), "No matches found for: ENCRYPTED");
}

}  // namespace
