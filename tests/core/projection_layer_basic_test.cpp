/*
 * Exercises ProjectionLayer by itself, with hand-built nodes and direct notifications in place of
 * a graph. An added node is filed under its lower-cased domains and entities, its exact session
 * and its salience score, and removal undoes this from what the layer recorded. Notifications also
 * empty the activation cache, whose entries are found by key and type, expire by age and are
 * evicted by recency. The fixture runs on a fake clock, so entry age and ranking age move only
 * when a test moves them. The last test uses its own layer and calls it from several threads at
 * once.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/core/memory_node.hpp"
#include "orvel/core/projections.hpp"
#include "support/fake_clock.hpp"

namespace orvel::core {
namespace {

using IdSet = std::unordered_set<std::string>;

// Everything but the id is optional, so a test states just the keys it is about. The default score
// of 0.5 means every node made here also enters the salience ranking.
MemoryNodePtr node(const std::string& id, std::vector<std::string> domains = {},
                   std::vector<std::string> entities = {},
                   std::optional<std::string> session = std::nullopt, double score = 0.5) {
  auto n = std::make_shared<MemoryNode>(MemoryNode::Bare{});
  n->id = id;
  n->content = "content of " + id;
  auto& ctx = n->context.mut();
  ctx.domain = std::move(domains);
  ctx.entities = std::move(entities);
  ctx.session_id = std::move(session);
  n->salience.score = score;
  return n;
}

// Payload for cached activations. Tests compare its address or its type, not its text.
struct Result {
  std::string text;
};

class ProjectionTest : public ::testing::Test {
 protected:
  // Declared before layer, which takes the clock in its constructor. Members are built in
  // declaration order and destroyed in reverse, so the clock outlives the layer.
  testing::FakeClock clock;
  ProjectionLayer layer{SESSION_BUNDLE_CACHE_MAX, ACTIVATION_MAP_TTL_S, ACTIVATION_MAP_MAX_ENTRIES,
                        SALIENCE_REBUILD_INTERVAL_S, clock};

  // Passes no epoch, so the entry is stored even when writes came before it.
  void cache(const std::string& key, const std::string& text = "r") {
    layer.cache_activation(key, std::make_shared<const Result>(Result{text}));
  }
  // This is a real lookup with side effects: it counts as a hit or a miss, makes a found entry the
  // most recent and removes an expired one. Tests that check counters have to include these calls.
  bool cached(const std::string& key) { return layer.get_cached_activation<Result>(key) != nullptr; }
};

// Spellings that differ only in case fold into one key, and the node is filed under that key once.
TEST_F(ProjectionTest, DomainsAndEntitiesAreLowerCasedOnce) {
  layer.on_node_added(*node("n1", {"Work", "work", "Home"}, {"Alice", "ALICE"}));
  for (const char* d : {"WORK", "Work", "work"}) EXPECT_EQ(layer.get_domain_node_ids(d), IdSet{"n1"}) << d;
  EXPECT_EQ(layer.get_entity_node_ids("alice"), IdSet{"n1"});
  auto domains = layer.get_all_domains();
  // Keys keep the order in which they were first seen, work before home, rather than being sorted.
  EXPECT_EQ(domains.keys(), (std::vector<std::string>{"work", "home"}));
  // Counts nodes, not spellings: n1 names this domain twice and still counts as 1.
  EXPECT_EQ(domains.at("work"), 1);
  // Unicode lower-casing, not ASCII only.
  layer.on_node_added(*node("n2", {"ÉTÉ"}));
  EXPECT_EQ(layer.get_domain_node_ids("été"), IdSet{"n2"});
}

TEST_F(ProjectionTest, NodeWithoutContextDataIsStillRecorded) {
  auto n = std::make_shared<MemoryNode>(MemoryNode::Bare{});
  n->id = "bare";
  layer.on_node_added(*n);
  const auto s = layer.stats();
  // The node counts come from the record kept for each node, even one with no keys, while
  // domain_count and session_count below count keys and stay at 0.
  EXPECT_EQ(s["domain_node_count"], 1);
  EXPECT_EQ(s["entity_node_count"], 1);
  EXPECT_EQ(s["session_node_count"], 1);
  EXPECT_EQ(s["salience_count"], 1);
  EXPECT_EQ(s["domain_count"], 0);
  EXPECT_EQ(s["session_count"], 0);
  EXPECT_EQ(layer.get_top_salient(), (std::vector<std::pair<std::string, double>>{{"bare", 0.5}}));
}

TEST_F(ProjectionTest, SessionsAreExactAndEmptySessionIsNone) {
  layer.on_node_added(*node("a", {}, {}, "S1"));
  layer.on_node_added(*node("b", {}, {}, ""));
  EXPECT_EQ(layer.get_session_node_ids("S1"), IdSet{"a"});
  // Unlike domains and entities, session ids are not lower-cased, so s1 does not find S1.
  EXPECT_TRUE(layer.get_session_node_ids("s1").empty());
  EXPECT_TRUE(layer.get_session_node_ids("").empty());
  EXPECT_EQ(layer.stats()["session_count"], 1);
}

TEST_F(ProjectionTest, RemovalWorksFromWhatWasRecordedAndDropsEmptyKeys) {
  auto n = node("n1", {"work"}, {"alice"}, "s1");
  layer.on_node_added(*n);
  layer.on_node_added(*node("n2", {"work"}));
  // The node changed in place since it was filed: removal still finds its keys.
  n->context.mut().domain = {"other"};
  n->context.mut().session_id = "s9";
  // The node now says other and s9, while it is filed under work and s1. Removal by its present
  // fields would leave n1 behind under the old keys.
  layer.on_node_removed("n1", *n);
  EXPECT_EQ(layer.get_domain_node_ids("work"), IdSet{"n2"});
  EXPECT_TRUE(layer.get_entity_node_ids("alice").empty());
  // The prefix s would match either s1 or s9, so an empty answer shows that neither key is left.
  EXPECT_TRUE(layer.session_ids_with_prefix("s").empty());
  // Works from the id alone. n2 is the last node under work, so the key goes with it and the
  // domain list becomes empty.
  layer.on_node_full_remove("n2");
  EXPECT_EQ(layer.get_all_domains().size(), 0u);
  EXPECT_EQ(layer.stats()["salience_count"], 0);
  // Removing an id never added changes no index but still empties the cache.
  cache("k");
  layer.on_node_full_remove("ghost");
  EXPECT_FALSE(cached("k"));
  EXPECT_EQ(layer.stats()["salience_dirty"], true);
}

TEST_F(ProjectionTest, LookupsReturnCopies) {
  layer.on_node_added(*node("n1", {"work"}));
  auto ids = layer.get_domain_node_ids("work");
  // Changes the returned set only; were it a view of the index, the next lookup would contain
  // intruder.
  ids.insert("intruder");
  EXPECT_EQ(layer.get_domain_node_ids("work"), IdSet{"n1"});
}

TEST_F(ProjectionTest, SessionPrefixes) {
  for (const char* s : {"s1", "s1a", "s1ab", "s10", "s1-x", "s2", "ab", "s1é"})
    layer.on_node_added(*node(std::string("n-") + s, {}, {}, s));
  // What follows the prefix must be letters only, or nothing at all. So s1 itself, s1a and s1é
  // match, while s10 has a digit after the prefix and s1-x a dash.
  EXPECT_EQ(layer.session_ids_with_prefix("s1"), (IdSet{"s1", "s1a", "s1ab", "s1é"}));
  EXPECT_TRUE(layer.session_ids_with_prefix("s3").empty());
  // With an empty prefix the whole id has to be letters, which rules out every id containing a
  // digit and leaves ab.
  EXPECT_EQ(layer.session_ids_with_prefix(""), (IdSet{"ab"}));
}

TEST_F(ProjectionTest, ActivationTtlIsInclusiveAtSixtySeconds) {
  cache("k");
  clock.advance(30.0);
  EXPECT_TRUE(cached("k"));  // a hit does not renew the entry
  clock.advance(30.0);
  EXPECT_TRUE(cached("k"));  // exactly 60.0 s old
  // One microsecond past the limit. Had the hit at 30 s renewed the entry, its age would now be
  // about 30 s and it would still be found.
  clock.set_monotonic(clock.monotonic() + 1e-6);
  EXPECT_FALSE(cached("k"));  // expired: removed and counted as a miss
  const auto s = layer.stats();
  EXPECT_EQ(s["activation_cache_size"], 0);
  EXPECT_EQ(s["activation_hits"], 2);
  EXPECT_EQ(s["activation_misses"], 1);
  // Two hits in three lookups, 2/3, rounded to four decimals.
  EXPECT_EQ(s["activation_hit_rate"], 0.6667);
}

TEST_F(ProjectionTest, ActivationRestoreRestartsTtlAndCapEvictsLeastRecent) {
  // A cap of 3 makes eviction easy to reach. This layer shares the fixture's clock, so advancing
  // it ages these entries too.
  ProjectionLayer small(SESSION_BUNDLE_CACHE_MAX, 60.0, 3, 300.0, clock);
  auto put = [&](const std::string& k) { small.cache_activation(k, std::make_shared<const Result>()); };
  auto hit = [&](const std::string& k) { return small.get_cached_activation<Result>(k) != nullptr; };
  put("a");
  put("b");
  put("c");
  EXPECT_TRUE(hit("a"));  // a is now most recent
  put("d");               // evicts b
  EXPECT_FALSE(hit("b"));
  clock.advance(50.0);
  // The cache is full with c, a and d. Storing a key it already holds replaces that entry and
  // needs no room.
  put("c");  // re-store: nothing evicted, TTL restarts
  clock.advance(20.0);
  EXPECT_TRUE(hit("c"));
  EXPECT_FALSE(hit("a"));
  // At 70 s, c is 20 s old because it was stored again at 50 s. a had expired and was removed by
  // its lookup; d is just as old but was never looked up, so it still counts beside c.
  EXPECT_EQ(small.stats()["activation_cache_size"], 2);
}

TEST_F(ProjectionTest, ActivationResultIsTheSharedObjectAndTypesMustMatch) {
  auto result = std::make_shared<const Result>(Result{"x"});
  layer.cache_activation("k", result);
  // Baseline: our `result` plus the cache's entry.
  EXPECT_EQ(result.use_count(), 2);
  EXPECT_EQ(layer.get_cached_activation<Result>("k").get(), result.get());
  // An entry asked for as another type gives null, not a reinterpreted pointer.
  EXPECT_EQ(layer.get_cached_activation<int>("k"), nullptr);
}

TEST_F(ProjectionTest, EveryNotificationAndInvalidationEmptiesTheActivationCache) {
  struct Case {
    const char* name;
    std::function<void(ProjectionLayer&)> action;
  };
  // The cases share one layer and run in order. The plain removal therefore sees an x that the
  // full remove has already taken out, and must empty the cache all the same.
  const std::vector<Case> cases = {
      {"added", [](ProjectionLayer& l) { l.on_node_added(*node("x")); }},
      {"full remove", [](ProjectionLayer& l) { l.on_node_full_remove("x"); }},
      {"removed", [](ProjectionLayer& l) { l.on_node_removed("x", *node("x")); }},
      {"graph write", [](ProjectionLayer& l) { l.on_graph_write(); }},
      {"index rebuild reset", [](ProjectionLayer& l) { l.reset_for_index_rebuild(); }},
  };
  for (const auto& c : cases) {
    cache("k");
    ASSERT_TRUE(cached("k")) << c.name;
    c.action(layer);
    EXPECT_FALSE(cached("k")) << c.name;
  }
}

TEST_F(ProjectionTest, StaleResultIsNotStoredAfterAWrite) {
  // Callers read the epoch before computing and hand it back when storing. A write in between
  // moves the epoch on, and the store is refused.
  const auto epoch = layer.activation_epoch();
  // A write lands while the recall computes its result.
  layer.on_node_removed("forgotten", *node("forgotten"));
  EXPECT_FALSE(layer.cache_activation("k", std::make_shared<const Result>(), epoch));
  EXPECT_FALSE(cached("k"));
  // A fresh epoch read after the write is accepted, so a refusal does not block the key for later
  // results.
  const auto fresh = layer.activation_epoch();
  EXPECT_TRUE(layer.cache_activation("k", std::make_shared<const Result>(), fresh));
  EXPECT_TRUE(cached("k"));
}

TEST_F(ProjectionTest, InvalidateCountsExpiredEntriesAndKeepsCounters) {
  // With no lookups yet the rate is 0.0 rather than a division by zero.
  EXPECT_EQ(layer.stats()["activation_hit_rate"], 0.0);
  cache("a");
  cache("b");
  EXPECT_TRUE(cached("a"));
  EXPECT_FALSE(cached("zz"));
  clock.advance(120.0);  // both expired but not looked up
  // Entries expire only when looked up, so both are still held after 120 s and both are counted.
  EXPECT_EQ(layer.invalidate_activations(), 2);
  const auto s = layer.stats();
  EXPECT_EQ(s["activation_hits"], 1);
  EXPECT_EQ(s["activation_misses"], 1);
}

TEST(ProjectionEmbeddingHash, BytesAreLittleEndianFloat32) {
  const std::vector<float> one{1.0f};
  // sha256 of 00 00 80 3f
  EXPECT_EQ(ProjectionLayer::compute_embedding_hash(one), "e00e5eb9444182f3");
  const std::vector<double> one_d{1.0};
  // Doubles are narrowed to float32 before hashing, so the same value gives the same hash from
  // either type.
  EXPECT_EQ(ProjectionLayer::compute_embedding_hash(one_d), "e00e5eb9444182f3");
  EXPECT_EQ(ProjectionLayer::compute_embedding_hash(std::span<const float>()), "e3b0c44298fc1c14");
  const std::vector<double> v{0.1, -2.5, 3.0};
  EXPECT_EQ(ProjectionLayer::compute_embedding_hash(v), ProjectionLayer::compute_embedding_hash(v));
  // The hash is cut to 16 hex digits, which is 8 bytes of the digest.
  EXPECT_EQ(ProjectionLayer::compute_embedding_hash(v).size(), 16u);
}

// NaN compares false with everything, so a plain less-than on scores would break the strict
// ordering std::sort requires. The ranking places NaN explicitly, below even minus infinity.
TEST_F(ProjectionTest, SalienceTiesPutLaterIdFirstAndNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  layer.update_salience("a", 0.5);
  layer.update_salience("b", 0.5);
  layer.update_salience("n1", nan);
  layer.update_salience("c", 0.9);
  layer.update_salience("z", -std::numeric_limits<double>::infinity());
  layer.update_salience("n2", nan);
  auto top = layer.get_top_salient(10);
  ASSERT_EQ(top.size(), 6u);
  std::vector<std::string> order;
  for (const auto& [id, s] : top) order.push_back(id);
  // b comes before a on equal scores and n2 before n1 among the NaNs, so the result does not
  // depend on insertion order.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "z", "n2", "n1"}));
  EXPECT_TRUE(layer.get_top_salient(0).empty());
  EXPECT_TRUE(layer.get_top_salient(-3).empty());
  EXPECT_EQ(layer.get_top_salient(2).size(), 2u);
}

TEST_F(ProjectionTest, SalienceRankingIsResortedOnlyAfterTheInterval) {
  layer.update_salience("a", 0.1);
  EXPECT_EQ(layer.get_top_salient(1)[0].first, "a");  // empty ranking: sorted at once
  // Marks the ranking as out of date, but it is not empty, so it is served as it stands until the
  // interval has passed.
  layer.update_salience("b", 0.9);
  clock.advance(299.0);
  EXPECT_EQ(layer.get_top_salient(5).size(), 1u);  // old ranking
  EXPECT_EQ(layer.stats()["salience_dirty"], true);
  clock.advance(1.0);
  // The ranking is now 299 + 1 = 300 s old, and reaching the interval exactly is enough to sort
  // again.
  auto top = layer.get_top_salient(5);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0], (std::pair<std::string, double>{"b", 0.9}));
  EXPECT_EQ(layer.stats()["salience_dirty"], false);
}

TEST_F(ProjectionTest, StatsKeysInOrder) {
  const auto s = layer.stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // Compared as a sequence, so a key that is added, dropped or moved fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "domain_count", "domain_node_count", "entity_count", "entity_node_count",
                      "session_count", "session_node_count", "session_bundle_cached",
                      "session_bundle_max", "activation_cache_size", "activation_cache_max",
                      "activation_ttl_s", "activation_hits", "activation_misses",
                      "activation_hit_rate", "salience_count", "salience_dirty",
                      "salience_rebuild_interval_s"}));
  EXPECT_EQ(s["activation_ttl_s"], 60.0);
  EXPECT_EQ(s["session_bundle_max"], 500);
}

TEST(ProjectionConcurrency, NotificationsAndCacheCallsFromManyThreads) {
  ProjectionLayer layer;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread has 40 ids of its own that come round again. Id 0 is added at i = 0, removed
        // at i = 40, left alone at i = 80 and added again at i = 120.
        const std::string id = fmt::format("n{}-{}", t, i % 40);
        if (i % 3 == 0) layer.on_node_added(*node(id, {"d"}, {"e"}, fmt::format("s{}", t)));
        else if (i % 3 == 1) layer.on_node_full_remove(id);
        // Another thread may write between this read and the store, so the store can be refused;
        // its result is not checked.
        const auto epoch = layer.activation_epoch();
        layer.cache_activation(fmt::format("k{}", i % 7), std::make_shared<const Result>(), epoch);
        (void)layer.get_cached_activation<Result>(fmt::format("k{}", i % 5));
        (void)layer.get_top_salient(3);
        (void)layer.get_domain_node_ids("d");
        (void)layer.stats();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every id is either filed under "d" or not; the forward index and the
  // reverse map agree.
  const auto ids = layer.get_domain_node_ids("d");
  // Every node here has the domain d, so both sides must count the same nodes. An update lost in a
  // race would set them apart.
  EXPECT_EQ(static_cast<std::size_t>(layer.stats()["domain_node_count"].get<std::int64_t>()), ids.size());
}

}  // namespace
}  // namespace orvel::core
