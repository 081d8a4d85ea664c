// The lexical arm: index upkeep by set difference, unreadable content, the
// per-graph cache and failure handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvel/core/encrypted_node_store.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/retrieval/lexical_arm.hpp"
#include "orvel/security/crypto/in_memory.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::retrieval {
namespace {

using orvel::testing::num_id;

using Ids = std::vector<std::string>;

// In-memory source whose stamp is independent of its contents. Tests can therefore change nodes
// with or without announcing it, and count how often the arm reads everything.
struct FakeSource final : LexicalSource {
  std::recursive_mutex mu;
  std::vector<std::pair<std::string, std::optional<std::string>>> nodes;
  // The stamp tells the arm whether anything changed since its last maintenance. Without a value
  // the source cannot say, and the arm must look each time.
  std::optional<LexicalStamp> stamp = LexicalStamp{1, 0};
  std::optional<std::size_t> count_override;
  bool fail = false;
  int scans = 0;

  std::unique_lock<std::recursive_mutex> lock() override { return std::unique_lock<std::recursive_mutex>(mu); }
  std::size_t node_count() override { return count_override.value_or(nodes.size()); }
  LexicalView view() override { return {stamp, nullptr}; }
  // A node without content is still visited, with a null pointer. The pointer refers into nodes
  // and holds only as long as that entry is left alone.
  void for_each_retrievable(const std::function<void(std::string_view, const std::string*)>& visit) override {
    ++scans;
    if (fail) throw std::runtime_error("node read failed");
    for (const auto& [id, content] : nodes) visit(id, content ? &*content : nullptr);
  }
  // Has to follow a group of set and drop calls. Without it the stamp stays equal and the arm goes
  // on answering from its existing index.
  void bump() { stamp = LexicalStamp{stamp->version + 1, static_cast<std::int64_t>(nodes.size())}; }
  void set(const std::string& id, std::optional<std::string> content) {
    for (auto& n : nodes) {
      if (n.first == id) {
        n.second = std::move(content);
        return;
      }
    }
    nodes.emplace_back(id, std::move(content));
  }
  void drop(const std::string& id) {
    std::erase_if(nodes, [&](const auto& n) { return n.first == id; });
  }
};

class LexicalArmTest : public ::testing::Test {
 protected:
  // The address of the source is the key under which the arm caches the index. The same key is
  // passed to maintained_at, indexed_ids and forget.
  Ids query(const std::string& q, std::int64_t k = 10) { return arm.lexical_ids(src, &src, {}, q, k); }
  LexicalArm arm;
  FakeSource src;
};

TEST_F(LexicalArmTest, NothingIsCachedForZeroTopKOrAnEmptyGraph) {
  src.set("a", "alpha");
  EXPECT_TRUE(query("alpha", 0).empty());
  EXPECT_TRUE(query("alpha", -1).empty());
  EXPECT_EQ(arm.cached_graphs(), 0u);
  // The source still holds a node but reports none. The arm must trust the count and return before
  // scanning or creating a cache entry.
  src.count_override = 0;
  EXPECT_TRUE(query("alpha").empty());
  EXPECT_EQ(arm.cached_graphs(), 0u);
  EXPECT_EQ(src.scans, 0);
}

TEST_F(LexicalArmTest, UnchangedStampSkipsMaintenanceAndSetDifferenceFollowsChanges) {
  src.set("a", "alpha beta");
  src.set("b", "beta gamma");
  src.bump();
  // Both texts have two words and contain "beta" once, so their scores are equal and the result
  // order rests on the tie-break.
  EXPECT_EQ(query("beta"), (Ids{"a", "b"}));
  EXPECT_EQ(query("gamma"), Ids{"b"});
  EXPECT_EQ(arm.maintenance_runs(), 1);
  EXPECT_EQ(src.scans, 1);

  src.drop("a");  // retracted
  src.set("c", "alpha delta");
  // One node left and one arrived, so the count in the stamp is 2 again. It is the version that
  // reveals the change.
  src.bump();
  EXPECT_EQ(query("alpha"), Ids{"c"});
  EXPECT_EQ(arm.maintenance_runs(), 2);
  EXPECT_EQ(arm.maintained_at(&src), src.stamp);
  auto ids = arm.indexed_ids(&src);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Ids{"b", "c"}));
}

TEST_F(LexicalArmTest, EmptyContentIsRetriedAndPunctuationIsIndexedEmpty) {
  src.set("empty", "");
  src.set("missing", std::nullopt);
  src.set("punct", "!!! ...");
  src.set("word", "word");
  src.bump();
  EXPECT_EQ(query("word"), Ids{"word"});
  auto ids = arm.indexed_ids(&src);
  std::sort(ids.begin(), ids.end());
  // Text made of punctuation counts as indexed although it has no words, so it need not be looked
  // at again. Empty and missing contents stay out of the index and are picked up once they have
  // text.
  EXPECT_EQ(ids, (Ids{"punct", "word"}));
  src.set("empty", "now word too");
  src.bump();
  EXPECT_EQ(query("now"), Ids{"empty"});
}

TEST_F(LexicalArmTest, UnreadableContentWaitsUntilReadable) {
  src.set("sealed", "[ENCRYPTED]");
  src.set("sealed_mem", "[ENCRYPTED:sealed_mem]");
  src.set("plain", "placeholder text");
  src.bump();
  // The placeholder's own word must not match the sealed nodes.
  EXPECT_TRUE(query("encrypted").empty());
  // Sealed nodes must not be entered as indexed, or their real text would be taken for known and
  // skipped when it becomes readable.
  EXPECT_EQ(arm.indexed_ids(&src), Ids{"plain"});

  // Paged in: the content can be read now.
  src.set("sealed", "secret recipe for bread");
  src.bump();
  EXPECT_EQ(query("bread"), Ids{"sealed"});

  // Released back to a placeholder: the document stays as indexed.
  src.set("sealed", "[ENCRYPTED]");
  src.bump();
  // A placeholder says nothing about a change of the underlying text, so it must not replace or
  // remove the document already indexed.
  EXPECT_EQ(query("bread"), Ids{"sealed"});
}

TEST_F(LexicalArmTest, ChangedContentIsIndexedAgain) {
  src.set("n", "old words here");
  src.set("m", "other words");
  src.bump();
  EXPECT_EQ(query("old"), Ids{"n"});
  src.set("n", "new text entirely");
  src.bump();
  EXPECT_TRUE(query("old").empty());
  EXPECT_EQ(query("entirely"), Ids{"n"});
  // Before the update this word matched both nodes. Now it finds m alone, which shows that the old
  // terms of n were removed without touching those of other documents.
  EXPECT_EQ(query("words"), Ids{"m"});
}

TEST_F(LexicalArmTest, NoStampMeansMaintenanceAtEveryQuery) {
  src.stamp.reset();
  src.set("a", "alpha");
  EXPECT_EQ(query("alpha"), Ids{"a"});
  EXPECT_EQ(query("alpha"), Ids{"a"});
  // Two identical queries cause two runs, since without a stamp the arm cannot tell that nothing
  // changed. For the same reason no maintenance point is recorded.
  EXPECT_EQ(arm.maintenance_runs(), 2);
  EXPECT_FALSE(arm.maintained_at(&src));
}

TEST_F(LexicalArmTest, FailureIsLoggedWithoutTheQueryAndRetried) {
  src.set("a", "alpha");
  src.bump();
  src.fail = true;
  std::string long_query = "alpha ";
  long_query.append(200, 'q');
  orvel::testing::LogCapture logs;
  // The exception from the scan does not reach the caller. The lexical arm just contributes no ids
  // to this query.
  EXPECT_TRUE(query(long_query).empty());
  ASSERT_EQ(logs.count(spdlog::level::err, "lexical (BM25) arm FAILED for query len="), 1u) << logs.text();
  // The error record gives the length of the query and the cause of the failure, but none of the
  // query's text, which may be private.
  EXPECT_EQ(logs.count(spdlog::level::err, "qqqq"), 0u);
  EXPECT_EQ(logs.count(spdlog::level::err, "node read failed"), 1u);
  for (const auto& r : logs.records()) EXPECT_EQ(r.logger, "orvel.agents.lexical_recall") << r.message;
  // At debug level only, cut to 120 characters.
  std::string cut = "'";
  // The query has 206 characters, so the logged part is "alpha " followed by 114 of the 200 q. The
  // check on 121 characters covers all log levels.
  cut += long_query.substr(0, 120);
  cut += "'";
  EXPECT_EQ(logs.count(spdlog::level::debug, cut), 1u) << logs.text();
  EXPECT_EQ(logs.count(long_query.substr(0, 121)), 0u);
  // Nothing was half-applied; the next query maintains again.
  src.fail = false;
  // The stamp has not moved since the failure. This query succeeds only because the failed run did
  // not record the stamp as maintained.
  EXPECT_EQ(query("alpha"), Ids{"a"});
}

TEST_F(LexicalArmTest, EachGraphHasItsOwnIndex) {
  FakeSource other;
  other.set("x", "alpha");
  other.bump();
  src.set("a", "alpha");
  src.bump();
  EXPECT_EQ(query("alpha"), Ids{"a"});
  EXPECT_EQ(arm.lexical_ids(other, &other, {}, "alpha", 5), Ids{"x"});
  EXPECT_EQ(arm.cached_graphs(), 2u);
  arm.forget(&other);
  EXPECT_EQ(arm.cached_graphs(), 1u);
}

// ---- on a memory graph ------------------------------------------------------

std::shared_ptr<core::MemoryNode> node(const std::string& id, const std::string& content,
                                       core::NodeState state = core::NodeState::ACTIVE) {
  // The id is set after creation and before the node enters a graph, so tests can address it by a
  // fixed name.
  auto n = core::MemoryNode::create(content);
  n->id = id;
  n->state = state;
  return n;
}

TEST(LexicalArmGraph, FollowsRetractionsUpdatesAndPlaceholders) {
  auto graph = std::make_shared<core::MemoryGraph>();
  LexicalArm arm;
  graph->add_node(node("n1", "the quick brown fox jumps"));
  graph->add_node(node("n2", "lazy brown dog"));
  graph->add_node(node("n3", "[ENCRYPTED]"));
  graph->add_node(node("n4", "brown pending", core::NodeState::PENDING));
  // Both n1 and n2 contain "brown" once, but n2 has three words against five, and BM25 favours the
  // shorter text. The pending node n4 matches too and is left out because of its state.
  EXPECT_EQ(arm.lexical_ids(graph, "brown", 10), (Ids{"n2", "n1"}));

  graph->transition_node_state("n1", core::NodeState::RETRACTED);
  EXPECT_EQ(arm.lexical_ids(graph, "brown", 10), Ids{"n2"});

  // Replacing a placeholder by readable text through update_node must bring n3 into the index,
  // although it was passed over at the first query.
  auto changed = node("n3", "brown bread recipe");
  graph->update_node(changed);
  EXPECT_EQ(arm.lexical_ids(graph, "bread", 10), Ids{"n3"});

  auto rewritten = node("n2", "a sleepy cat");
  graph->update_node(rewritten);
  EXPECT_EQ(arm.lexical_ids(graph, "brown", 10), Ids{"n3"});
  EXPECT_EQ(arm.lexical_ids(graph, "sleepy", 10), Ids{"n2"});
}

TEST(LexicalArmGraph, IndexGoesWithItsGraph) {
  LexicalArm arm;
  {
    auto graph = std::make_shared<core::MemoryGraph>();
    graph->add_node(node("a", "alpha"));
    EXPECT_EQ(arm.lexical_ids(graph, "alpha", 3), Ids{"a"});
    EXPECT_EQ(arm.cached_graphs(), 1u);
  }
  auto next = std::make_shared<core::MemoryGraph>();
  next->add_node(node("b", "alpha beta"));
  // A new graph (possibly at the old address) gets a fresh index.
  EXPECT_EQ(arm.lexical_ids(next, "alpha", 3), Ids{"b"});
  // Two graphs have been queried but one index remains, so the entry of the destroyed graph was
  // removed and its ids cannot leak into results for a new one.
  EXPECT_EQ(arm.cached_graphs(), 1u);
}

TEST(LexicalArmGraph, ProtocolGraphUsesTheMemoryGraphIndex) {
  core::MemoryGraph graph;
  graph.add_node(node("a", "alpha"));
  auto protocol = make_graph_protocol(graph);
  LexicalArm arm;
  EXPECT_EQ(arm.lexical_ids(*protocol, "alpha", 3), Ids{"a"});
  EXPECT_EQ(arm.lexical_ids(*protocol, "alpha", 3), Ids{"a"});
  // The second call finds the stamp unchanged even though the graph is reached through the
  // protocol, so the wrapper passes on the graph's own identity and version.
  EXPECT_EQ(arm.maintenance_runs(), 1);
}

TEST(LexicalArmConcurrency, QueriesWhileTheGraphChanges) {
  auto graph = std::make_shared<core::MemoryGraph>();
  for (int i = 0; i < 50; ++i) graph->add_node(node(num_id("s", i), num_id("shared term ", i)));
  LexicalArm arm;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) graph->add_node(node(num_id("w", i), num_id("shared writer ", i)));
    stop = true;
    stop.notify_all();
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // A bounded number of queries: readers holding the graph's lock back
      // to back could keep the writer out of it for minutes.
      for (int step = 0; step < 1000 && !stop; ++step) {
        // The arm locks the graph again inside this call, on the same thread. The lock must
        // therefore be recursive, or the reader would block itself.
        auto held = graph->lock();  // callers may hold the graph's lock
        const auto ids = arm.lexical_ids(graph, "shared", 20);
        // Fifty matching nodes exist before any thread starts and none is removed, so a full 20
        // results is required at each moment of the writer's progress.
        if (ids.size() != 20) ++bad;
      }
      // Blocks while the flag is false and returns at once if it is already true. The writer
      // stores the flag before notifying, so a wake-up cannot be missed.
      stop.wait(false);  // the writer's nodes are all in
      for (int i = 0; i < 5; ++i) {
        // All 50 initial and 200 added nodes contain "shared", and the limit of 500 is above the
        // total of 250, so a smaller result means the index missed a node.
        if (arm.lexical_ids(graph, "shared", 500).size() != 250) ++bad;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orvel::retrieval

namespace orvel::retrieval {
namespace {

// A graph that seals critical content in memory: the index reads the stored
// form, so the sealed text is neither indexed nor opened.
TEST(LexicalArmSealedGraph, IndexNeverOpensSealedContent) {
  auto manager = std::make_shared<security::crypto::InMemoryEncryptionManager>();
  manager->set_session_key(security::crypto::Bytes(32, 4));
  auto graph = std::make_shared<core::MemoryGraph>(nullptr, std::make_shared<core::EncryptedNodeStore>(manager));
  auto secret = core::MemoryNode::create("bread recipe kept secret");
  secret->id = "s";
  // This sensitivity makes the graph's node store seal the content. The session key must be set on
  // the manager before the node is added.
  secret->sensitivity = "critical";
  secret->state = core::NodeState::ACTIVE;
  graph->add_node(secret);
  auto plain = core::MemoryNode::create("bread crumbs for birds");
  plain->id = "p";
  plain->state = core::NodeState::ACTIVE;
  graph->add_node(plain);
  for (int i = 0; i < 3; ++i) {
    auto other = core::MemoryNode::create(num_id("an unrelated note number ", i));
    other->id = num_id("o", i);
    other->state = core::NodeState::ACTIVE;
    graph->add_node(other);
  }
  LexicalArm arm;
  // The sealed node also holds "bread" in its original text. Its absence shows that the index
  // worked from the stored form, as does the empty result for "recipe".
  EXPECT_EQ(arm.lexical_ids(graph, "bread", 10), Ids{"p"});
  EXPECT_TRUE(arm.lexical_ids(graph, "recipe", 10).empty());
  // The audit log would show an opened node, so an empty log confirms that neither query decrypted
  // anything on the way.
  EXPECT_TRUE(manager->audit_log().empty());
}

}  // namespace
}  // namespace orvel::retrieval
