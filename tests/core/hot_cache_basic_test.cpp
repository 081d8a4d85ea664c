/*
 * Checks a bounded in-memory node cache that evicts by recency under two limits, entry count and
 * estimated bytes. Small table tests pin the separate rules: clamped limits, size estimates,
 * protection bits that steer eviction away from an entry, refresh on a repeated put, counters, and
 * a predicate that keeps matching nodes out. The last test drives the cache and a slow, plain
 * model with the same random operations and compares them after each step. Both sides take node
 * sizes from the same estimate function, so a difference points at the bookkeeping and not at the
 * measuring.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/core/hot_cache.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::core {
namespace {

// Content length and access count are the two levers the tests need: the first drives the byte
// limit, the second the popularity ranking. With no content the estimate is exactly 8192 bytes,
// which later totals rely on.
MemoryNodePtr make_node(const std::string& id, std::size_t content_bytes = 0,
                        std::int64_t access_count = 1) {
  auto n = std::make_shared<MemoryNode>(MemoryNode::Bare{});
  n->id = id;
  n->content = std::string(content_bytes, 'x');
  n->temporal.access_count = access_count;
  return n;
}

// Lists ids in eviction order, least recent first. Walking nodes() does not count as a read, so
// calling this between steps leaves the recency order as it was.
std::vector<std::string> ids_of(const HotNodeCache& c) {
  std::vector<std::string> out;
  for (const auto& n : c.nodes()) out.push_back(n->id);
  return out;
}

// A cache of `n` entries "n0".."n{n-1}", n0 least recent.
void fill(HotNodeCache& c, int n, const std::string& prefix = "n") {
  for (int i = 0; i < n; ++i) c.put(make_node(fmt::format("{}{}", prefix, i)));
}

TEST(HotCacheConstruction, BoundsAreClamped) {
  struct Case {
    std::int64_t max_size, mb, want_size, want_bytes;
  };
  // Sizes are pulled into 100..10000, so 0 and -1 both give 100 and 20000 gives 10000. Megabytes
  // are raised to at least 1 and multiplied by 1048576: -5 gives 1048576 and 200 gives 209715200.
  const Case cases[] = {
      {50, 0, 100, 1048576},         {20000, 200, 10000, 209715200},
      {8000, 200, 8000, 209715200},  {100, -5, 100, 1048576},
      {10000, 1, 10000, 1048576},    {-1, 3, 100, 3 * 1048576},
  };
  for (const auto& c : cases) {
    HotNodeCache cache(c.max_size, c.mb);
    EXPECT_EQ(cache.max_size(), c.want_size) << c.max_size;
    EXPECT_EQ(cache.max_memory_bytes(), c.want_bytes) << c.mb;
  }
  HotNodeCache def;
  EXPECT_EQ(def.to_string(), "HotNodeCache(size=0/8000, mem=0.0/200MB, hit_rate=0.0%, hits=0, misses=0)");
}

TEST(HotCacheSizing, EstimateTable) {
  auto empty = make_node("a");
  EXPECT_EQ(estimate_node_bytes(*empty), 8192);
  auto embedded = make_node("b");
  embedded->content_embedding = std::vector<float>(384, 0.5f);
  // The 384 floats take 1536 bytes, yet the result is 1648 above the bare 8192, so the estimate
  // adds another 112 for holding the vector.
  EXPECT_EQ(estimate_node_bytes(*embedded), 9840);
  auto text = make_node("c", 100);
  const std::int64_t text_bytes = estimate_node_bytes(*text);
  // Only a lower limit is checked, at least 8192 + 100, which leaves the fixed overhead of a text
  // open. The exact check is on the growth between two texts, where that overhead cancels out.
  EXPECT_GT(text_bytes, 8192 + 100 - 1);
  auto longer = make_node("d", 1100);
  EXPECT_EQ(estimate_node_bytes(*longer) - text_bytes, 1000);  // grows by the content bytes
}

TEST(HotCacheEviction, CountBoundEvictsLeastRecentUnprotected) {
  struct Case {
    const char* name;
    std::vector<int> protected_idx;  // entries given PROTECT_USER
    std::vector<int> touched;        // entries read with get, in order
    std::string victim;
  };
  // Victims are sought from the least recent end, skipping entries with any bit set. In the last
  // case reading n0 moves it to the back, leaving n1 in front; n1 is protected, so n2 goes.
  const std::vector<Case> cases = {
      {"plain LRU", {}, {}, "n0"},
      {"protected front passed over", {0, 1, 2}, {}, "n3"},
      {"get makes most recent", {}, {0}, "n1"},
      {"touched and protected", {1}, {0}, "n2"},
  };
  for (const auto& c : cases) {
    // 100 is the smallest size the constructor accepts, so 100 entries fill the cache and the next
    // new id has to evict exactly one.
    HotNodeCache cache(100, 200);
    fill(cache, 100);
    for (int i : c.protected_idx) ASSERT_TRUE(cache.set_flags(fmt::format("n{}", i), PROTECT_USER));
    for (int i : c.touched) ASSERT_TRUE(cache.get(fmt::format("n{}", i)));
    cache.put(make_node("new"));
    EXPECT_EQ(cache.size(), 100) << c.name;
    EXPECT_FALSE(cache.contains(c.victim)) << c.name;
    EXPECT_EQ(cache.evictions(), 1) << c.name;
    // About 101 x 8192 bytes is far below 200 MB, so the eviction is due to the count limit alone.
    EXPECT_EQ(cache.memory_evictions(), 0) << c.name;
  }
}

// Protection is a preference, not a guarantee. With every entry flagged the cache falls back to
// plain recency instead of growing past its limit; the read of n0 makes n1 the oldest.
TEST(HotCacheEviction, AllProtectedEvictsLeastRecentAnyway) {
  HotNodeCache cache(100, 200);
  for (int i = 0; i < 100; ++i) cache.put(make_node(fmt::format("n{}", i)), PROTECT_SESSION);
  cache.get("n0");
  cache.put(make_node("new"));
  EXPECT_FALSE(cache.contains("n1"));
  EXPECT_TRUE(cache.contains("n0"));
  EXPECT_EQ(cache.size(), 100);
}

TEST(HotCacheEviction, ByteBoundAndMemoryEvictions) {
  // 1 MB cap; each node about 200 KB, so five fit and the sixth pushes one out.
  HotNodeCache cache(100, 1);
  const std::size_t big = 200000;
  for (int i = 0; i < 5; ++i) cache.put(make_node(fmt::format("b{}", i), big));
  EXPECT_EQ(cache.evictions(), 0);
  cache.put(make_node("b5", big));
  EXPECT_EQ(cache.size(), 5);
  EXPECT_FALSE(cache.contains("b0"));
  EXPECT_EQ(cache.evictions(), 1);
  EXPECT_EQ(cache.memory_evictions(), 1);
  // Each node needs about 208 KB with its 8192-byte base, so five stay just under 1048576 and six
  // would pass it. Removing one is enough to admit the newcomer.
  EXPECT_LE(cache.total_bytes(), cache.max_memory_bytes());

  // Count and bytes both full: the eviction counts as a memory eviction.
  HotNodeCache both(100, 1);
  // About 10.4 KB each, chosen so that 100 nodes fit in 1 MB with little left over; the assertion
  // below guards that choice.
  const std::int64_t per_node = estimate_node_bytes(*make_node("x", 2200));
  ASSERT_LE(per_node * 100, 1048576);
  for (int i = 0; i < 100; ++i) both.put(make_node(fmt::format("c{}", i), 2200));
  // Using the whole remaining room as content guarantees an overrun, because the node's fixed cost
  // comes on top. The count limit is reached at the same moment.
  const std::int64_t room = both.max_memory_bytes() - both.total_bytes();
  both.put(make_node("over", static_cast<std::size_t>(room)));
  EXPECT_EQ(both.evictions(), both.memory_evictions());
  EXPECT_GE(both.memory_evictions(), 1);

  // A node exactly filling the cap evicts nothing for bytes.
  HotNodeCache exact(100, 1);
  // Measured with one byte of content, so the fixed part is base - 1. Content of 1048576 - base +
  // 1 bytes then brings the estimate to exactly 1048576, and the limit itself is still allowed.
  const std::int64_t base = estimate_node_bytes(*make_node("e", 1));
  exact.put(make_node("e", static_cast<std::size_t>(1048576 - base + 1)));
  EXPECT_EQ(exact.total_bytes(), 1048576);
  EXPECT_EQ(exact.evictions(), 0);
}

TEST(HotCacheEviction, OversizeNodeEmptiesCacheThenLeavesOnNextInsert) {
  HotNodeCache cache(100, 1);
  fill(cache, 10);
  cache.set_flags("n3", PROTECT_USER);
  // No set of evictions makes room for this node, so all ten entries go, the protected n3
  // included, and it is stored alone above the limit. The limit can therefore be exceeded after an
  // insert.
  cache.put(make_node("huge", 2 * 1048576));
  EXPECT_EQ(ids_of(cache), std::vector<std::string>{"huge"});
  EXPECT_EQ(cache.evictions(), 10);
  EXPECT_EQ(cache.memory_evictions(), 10);
  EXPECT_GT(cache.memory_usage_pct(), 100.0);
  // The total is still over the limit with "huge" present, so it is evicted for bytes and brings
  // the count from 10 to 11.
  cache.put(make_node("small"));
  EXPECT_EQ(ids_of(cache), std::vector<std::string>{"small"});
  EXPECT_EQ(cache.memory_evictions(), 11);
}

TEST(HotCacheRefresh, KeepsBitsAddsBitsAndNeverEvicts) {
  HotNodeCache cache(100, 1);
  cache.put(make_node("a"), PROTECT_USER);
  cache.put(make_node("b"));
  // A put of a held id without flags keeps the bits already there; the next one, with a flag, adds
  // to them. Both move "a" behind "b".
  cache.put(make_node("a"));
  EXPECT_EQ(cache.get_flags("a"), PROTECT_USER);
  cache.put(make_node("a"), PROTECT_POPULAR);
  EXPECT_EQ(cache.get_flags("a"), PROTECT_USER | PROTECT_POPULAR);
  EXPECT_EQ(ids_of(cache), (std::vector<std::string>{"b", "a"}));

  const std::int64_t before = cache.total_bytes();
  cache.put(make_node("b", 3 * 1048576));  // refresh far past the cap
  EXPECT_GT(cache.total_bytes(), cache.max_memory_bytes());
  EXPECT_GT(cache.total_bytes(), before);
  EXPECT_EQ(cache.evictions(), 0);
  EXPECT_EQ(cache.size(), 2);
}

TEST(HotCacheCounters, InvalidateClearAndRates) {
  HotNodeCache cache;
  // Without any reads the rate is 0.0 instead of a division by zero.
  EXPECT_EQ(cache.hit_rate(), 0.0);
  fill(cache, 3);
  ASSERT_TRUE(cache.get("n0"));
  ASSERT_TRUE(cache.get("n1"));
  ASSERT_TRUE(cache.get("n2"));
  EXPECT_EQ(cache.get("zz"), nullptr);
  EXPECT_DOUBLE_EQ(cache.hit_rate(), 0.75);

  const std::int64_t bytes = cache.total_bytes();
  EXPECT_TRUE(cache.invalidate("n1"));
  // An entry without content gives back its full 8192 bytes. Invalidation is a removal on request,
  // so the eviction counter does not move.
  EXPECT_EQ(cache.total_bytes(), bytes - 8192);
  EXPECT_FALSE(cache.invalidate("n1"));
  EXPECT_EQ(cache.evictions(), 0);

  // The text is compared whole, so key order and number format are part of the check. Two bare
  // nodes give 16384 bytes, about 0.008% of the limit, which is reported as 0.0.
  const auto stats = cache.stats();
  EXPECT_EQ(stats.dump(),
            R"({"size":2,"max_size":8000,"hits":3,"misses":1,"evictions":0,"memory_evictions":0,)"
            R"("hit_rate":0.75,"total_bytes":16384,"max_memory_bytes":209715200,"memory_usage_pct":0.0})");

  // Drops entries and bytes but keeps the hit and miss counts, so the rate still reads 75.0%
  // afterwards.
  cache.clear();
  EXPECT_EQ(cache.size(), 0);
  EXPECT_EQ(cache.total_bytes(), 0);
  EXPECT_EQ(cache.hits(), 3);
  EXPECT_EQ(cache.misses(), 1);
  EXPECT_EQ(cache.to_string(), "HotNodeCache(size=0/8000, mem=0.0/200MB, hit_rate=75.0%, hits=3, misses=1)");
  // A cleared cache works as before.
  fill(cache, 2);
  EXPECT_EQ(ids_of(cache), (std::vector<std::string>{"n0", "n1"}));
}

TEST(HotCacheProtection, PopularFlags) {
  HotNodeCache cache;
  EXPECT_EQ(cache.refresh_popular_flags(), 0);
  const std::int64_t counts[] = {5, 9, 9, 1};
  for (int i = 0; i < 4; ++i) cache.put(make_node(fmt::format("p{}", i), 0, counts[i]));
  // A fifth of the entries is marked, rounded down but at least one: 4 / 5 gives 0, so one is
  // marked. p1 and p2 tie at 9 and the less recent p1 wins.
  EXPECT_EQ(cache.refresh_popular_flags(), 1);
  EXPECT_EQ(cache.get_flags("p1"), PROTECT_POPULAR);
  EXPECT_EQ(cache.get_flags("p2"), 0u);
  // A later refresh moves the bit.
  cache.get("p2");
  EXPECT_EQ(cache.refresh_popular_flags(), 1);
  EXPECT_EQ(cache.get_flags("p1"), PROTECT_POPULAR);  // still less recent of the two
  HotNodeCache ten;
  for (int i = 0; i < 10; ++i) ten.put(make_node(fmt::format("t{}", i), 0, i));
  // 10 / 5 = 2, so the two highest counts, t9 and t8, get the bit.
  EXPECT_EQ(ten.refresh_popular_flags(), 2);
  EXPECT_EQ(ten.get_flags("t9"), PROTECT_POPULAR);
  EXPECT_EQ(ten.get_flags("t8"), PROTECT_POPULAR);
  EXPECT_EQ(ten.get_flags("t7"), 0u);
}

TEST(HotCacheProtection, GoalRefsSessionAndFlagOps) {
  HotNodeCache cache;
  fill(cache, 5);
  EXPECT_EQ(cache.mark_goal_refs({"n1", "n2", "missing"}), 2);
  // Each call replaces the earlier marking, so n1 and n2 lose the bit here. The return value
  // counts ids that are held, which is why "missing" did not count above.
  EXPECT_EQ(cache.mark_goal_refs({"n3"}), 1);
  EXPECT_EQ(cache.get_flags("n1"), 0u);
  EXPECT_EQ(cache.get_flags("n3"), PROTECT_GOAL_REF);

  cache.set_flags("n0", PROTECT_SESSION | PROTECT_USER);
  cache.set_flags("n4", PROTECT_SESSION);
  // Clears the session bit everywhere and leaves the others, so n0 keeps PROTECT_USER while n4
  // ends with no protection.
  cache.begin_session();
  EXPECT_EQ(cache.get_flags("n0"), PROTECT_USER);
  EXPECT_EQ(cache.get_flags("n4"), 0u);
  EXPECT_TRUE(cache.clear_flags("n0", PROTECT_USER));
  EXPECT_EQ(cache.get_flags("n0"), 0u);
  EXPECT_FALSE(cache.set_flags("missing", 1));
  EXPECT_FALSE(cache.clear_flags("missing", 1));
  // An absent id gives nullopt, distinct from 0, which means held without protection.
  EXPECT_EQ(cache.get_flags("missing"), std::nullopt);
  // Flag operations and membership leave the order and the counters alone.
  EXPECT_TRUE(cache.contains("n0"));
  EXPECT_EQ(ids_of(cache), (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
  EXPECT_EQ(cache.hits() + cache.misses(), 0);
}

TEST(HotCacheSealing, SealedNodesAreNeverHeld) {
  HotNodeCache cache;
  auto secret = make_node("s", 10);
  secret->sensitivity = "secret";
  auto plain = make_node("p", 10);
  cache.put(secret);
  cache.put(plain);
  ASSERT_TRUE(cache.contains("s"));

  // Installing the check drops what it matches.
  cache.set_sealed_content_check([](const MemoryNode& n) { return n.sensitivity == "secret"; });
  EXPECT_FALSE(cache.contains("s"));
  EXPECT_TRUE(cache.contains("p"));
  EXPECT_EQ(cache.total_bytes(), estimate_node_bytes(*plain));

  cache.put(secret);
  EXPECT_FALSE(cache.contains("s"));
  EXPECT_EQ(cache.get("s"), nullptr);
  // Counts the refused put only; the entry dropped when the check was installed is not included.
  EXPECT_EQ(cache.sealed_refusals(), 1);

  // A node that becomes sealed takes its old entry with it on the next put.
  plain->sensitivity = "secret";
  // The cache already holds this id from before the change. The put must remove that entry as well
  // as refuse the new one, and the removal is not an eviction.
  cache.put(plain);
  EXPECT_FALSE(cache.contains("p"));
  EXPECT_EQ(cache.total_bytes(), 0);
  EXPECT_EQ(cache.evictions(), 0);

  // An empty function switches the check off, after which the same node is accepted.
  cache.set_sealed_content_check({});
  cache.put(secret);
  EXPECT_TRUE(cache.contains("s"));
}

// --- the O(1) structure against a plain reading of the rules -----------------

struct ModelEntry {
  std::string id;
  std::uint32_t flags;
  // The size recorded at the last put. Removal subtracts this stored value, which keeps `total`
  // equal to the sum over the entries.
  std::int64_t bytes;
  std::int64_t access;
};

// Reference version of the cache rules on a plain vector. It searches linearly and trades speed
// for code that can be checked by reading.
struct Model {
  std::int64_t max_size = 0, cap = 0;
  std::vector<ModelEntry> order = {};  // least recent first
  std::int64_t total = 0, hits = 0, misses = 0, evictions = 0, mem_evictions = 0;

  int find(const std::string& id) const {
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i].id == id) return static_cast<int>(i);
    return -1;
  }
  void to_back(int i) {
    // Copied first, because the erase below destroys the element.
    auto e = order[static_cast<std::size_t>(i)];
    order.erase(order.begin() + i);
    order.push_back(e);
  }
  void get(const std::string& id) {
    int i = find(id);
    if (i < 0) {
      ++misses;
      return;
    }
    ++hits;
    to_back(i);
  }
  void put(const std::string& id, std::int64_t bytes, std::int64_t access, std::uint32_t flags) {
    int i = find(id);
    if (i >= 0) {
      auto& e = order[static_cast<std::size_t>(i)];
      // Applies the difference while e.bytes still holds the old size; after the next line it
      // would be lost.
      total += bytes - e.bytes;
      e.bytes = bytes;
      e.access = access;
      e.flags |= flags;
      // Must stay last in this branch: it erases from the vector, which invalidates the reference
      // `e`.
      to_back(i);
      return;
    }
    bool mark = false;
    // The empty test ends the loop for a node larger than the cap, which then goes in alone. The
    // count test uses >= because the new entry is not in `order` yet.
    while (!order.empty() && (static_cast<std::int64_t>(order.size()) >= max_size || total + bytes > cap)) {
      // Tested before the victim's bytes are subtracted, so an eviction that cures both the count
      // and the byte limit is booked as a memory eviction.
      if (total + bytes > cap) mark = true;
      std::size_t victim = 0;
      bool found = false;
      // Takes the first entry without flags from the least recent end. If there is none, the
      // victim stays at index 0, the oldest.
      for (std::size_t k = 0; k < order.size(); ++k)
        if (order[k].flags == 0) {
          victim = k;
          found = true;
          break;
        }
      if (!found) victim = 0;
      total -= order[victim].bytes;
      order.erase(order.begin() + static_cast<long>(victim));
      ++evictions;
      if (mark) ++mem_evictions;
    }
    order.push_back({id, flags, bytes, access});
    total += bytes;
  }
  void invalidate(const std::string& id) {
    int i = find(id);
    if (i < 0) return;
    total -= order[static_cast<std::size_t>(i)].bytes;
    order.erase(order.begin() + i);
  }
};

TEST(HotCacheModel, RandomOperationsMatchThePlainRules) {
  // A fixed seed makes each run repeat the same operations, so a failing step number can be
  // reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 6; ++round) {
    HotNodeCache cache(100, 2);
    Model model;
    model.max_size = 100;
    model.cap = 2 * 1048576;
    // 180 ids compete for 100 places, giving a mix of hits, misses, refreshes and evictions.
    auto pick_id = [&] { return fmt::format("k{}", rng() % 180); };
    for (int step = 0; step < 6000; ++step) {
      const int op = static_cast<int>(rng() % 100);
      const std::string id = pick_id();
      if (op < 35) {
        cache.get(id);
        model.get(id);
      } else if (op < 70) {
        const std::size_t content = (rng() % 4 == 0) ? rng() % 40000 : 0;
        // Seven possible counts for up to 100 entries make ties common, which exercises the tie
        // rule of the popularity refresh.
        const std::int64_t access = rng() % 7;
        const std::uint32_t flags = (rng() % 5 == 0) ? (1u << (rng() % 4)) : 0;
        auto node = make_node(id, content, access);
        model.put(id, estimate_node_bytes(*node), access, flags);
        cache.put(node, flags);
      } else if (op < 78) {
        cache.invalidate(id);
        model.invalidate(id);
      } else if (op < 86) {
        const std::uint32_t f = 1u << (rng() % 4);
        cache.set_flags(id, f);
        // Unknown ids are skipped, matching set_flags, which changes nothing for them.
        if (int i = model.find(id); i >= 0) model.order[static_cast<std::size_t>(i)].flags |= f;
      } else if (op < 94) {
        const std::uint32_t f = (rng() % 3 == 0) ? 0xFu : 1u << (rng() % 4);
        cache.clear_flags(id, f);
        if (int i = model.find(id); i >= 0) model.order[static_cast<std::size_t>(i)].flags &= ~f;
      } else if (op < 96) {
        cache.begin_session();
        for (auto& e : model.order) e.flags &= ~PROTECT_SESSION;
      } else if (op < 98) {
        // The draws may repeat or name ids that are not held; the set removes repeats and the loop
        // below ignores absent ids.
        std::unordered_set<std::string> goals{pick_id(), pick_id(), pick_id()};
        cache.mark_goal_refs(goals);
        for (auto& e : model.order) {
          e.flags &= ~PROTECT_GOAL_REF;
          if (goals.count(e.id)) e.flags |= PROTECT_GOAL_REF;
        }
      } else {
        cache.refresh_popular_flags();
        if (!model.order.empty()) {
          std::vector<ModelEntry*> sorted;
          for (auto& e : model.order) {
            e.flags &= ~PROTECT_POPULAR;
            sorted.push_back(&e);
          }
          // Entries are collected least recent first and the sort is stable, so of equal counts
          // the less recent one ranks higher, as in the cache.
          std::stable_sort(sorted.begin(), sorted.end(),
                           [](auto* a, auto* b) { return a->access > b->access; });
          // Full cache: 100 / 5 = 20 entries. The minimum of 1 would index an empty vector if the
          // model were empty, hence the guard above.
          const std::size_t top = std::max<std::size_t>(1, sorted.size() / 5);
          for (std::size_t i = 0; i < top; ++i) sorted[i]->flags |= PROTECT_POPULAR;
        }
      }
      // ASSERT stops at the first difference; later steps would only repeat the consequences of
      // the same divergence.
      ASSERT_EQ(cache.size(), static_cast<std::int64_t>(model.order.size())) << step;
      ASSERT_EQ(cache.total_bytes(), model.total) << step;
      ASSERT_EQ(cache.evictions(), model.evictions) << step;
      ASSERT_EQ(cache.memory_evictions(), model.mem_evictions) << step;
      // Comparing flags needs a lookup per entry and the order a full copy, so this deeper check
      // runs on every fiftieth step.
      if (step % 50 == 0) {
        std::vector<std::string> want;
        for (const auto& e : model.order) {
          want.push_back(e.id);
          ASSERT_EQ(cache.get_flags(e.id), e.flags) << step << " " << e.id;
        }
        ASSERT_EQ(ids_of(cache), want) << step;
      }
    }
    EXPECT_EQ(cache.hits(), model.hits);
    EXPECT_EQ(cache.misses(), model.misses);
  }
}

}  // namespace
}  // namespace orvel::core
