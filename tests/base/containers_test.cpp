/*
 * Checks two containers against plain expected values: a map that iterates in insertion order, and
 * a bounded blocking queue that can be closed. The map tests compare the key order after
 * overwriting, erasing and re-inserting, at small size and with 200 keys. The queue tests first
 * use one thread to pin down what close() does to later puts and gets, then run real threads to
 * check delivery and wake-up.
 */
#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/bounded_queue.hpp"
#include "orvel/base/ordered_map.hpp"

namespace {

using orvel::base::BoundedQueue;
using orvel::base::OrderedMap;

TEST(OrderedMap, DictOrderOnAssignEraseAndReinsert) {
  OrderedMap<std::string, int> m;
  EXPECT_TRUE(m.insert_or_assign("a", 1));
  EXPECT_TRUE(m.insert_or_assign("b", 2));
  EXPECT_TRUE(m.insert_or_assign("c", 3));
  EXPECT_FALSE(m.insert_or_assign("a", 10));  // keeps its place
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  m["a"] = 11;  // re-inserted at the end
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(m.at("a"), 11);
  EXPECT_EQ(m.pop("b"), 2);
  EXPECT_EQ(m.pop("b"), std::nullopt);
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_THROW(m.at("zz"), std::out_of_range);
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& kv : m) seen.push_back(kv);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"c", 3}, {"a", 11}}));
}

TEST(OrderedMap, OrderSurvivesCompaction) {
  OrderedMap<int, int> m;
  for (int i = 0; i < 200; ++i) m.insert_or_assign(i, i * i);
  // Erases 0, 3, ..., 198, which is 67 keys; the 133 left must keep their relative order.
  for (int i = 0; i < 200; i += 3) m.erase(i);     // many tombstones -> compaction
  for (int i = 0; i < 200; i += 3) m[i] = -i;      // back at the end, in this order
  std::vector<int> keys = m.keys();
  ASSERT_EQ(keys.size(), 200u);
  std::vector<int> expected;
  for (int i = 0; i < 200; ++i)
    if (i % 3) expected.push_back(i);
  for (int i = 0; i < 200; i += 3) expected.push_back(i);
  EXPECT_EQ(keys, expected);
  // Lookup has to agree with the order check: key 4 still holds 16, while the re-inserted key 3
  // holds -3.
  for (int k : keys) EXPECT_EQ(m.at(k), k % 3 ? k * k : -k);
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
}

TEST(BoundedQueue, CloseLetsConsumersDrainThenStop) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.put(1));
  EXPECT_TRUE(q.put(2));
  // The refused 3 must not be queued later: the gets below see 1, 2 and then nothing.
  EXPECT_FALSE(q.put_for(3, std::chrono::milliseconds(10)));  // full
  q.close();
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.put(4));  // producers fail after close
  EXPECT_EQ(q.get(), 1);   // what was queued is still delivered
  EXPECT_EQ(q.get_for(std::chrono::seconds(1)), 2);
  EXPECT_EQ(q.get(), std::nullopt);  // closed and drained: no blocking
  EXPECT_EQ(q.get_for(std::chrono::milliseconds(1)), std::nullopt);
  // A requested capacity of 0 is raised to 1.
  EXPECT_EQ(BoundedQueue<int>(0).capacity(), 1u);
}

TEST(BoundedQueueConcurrency, ProducersAndConsumersSeeEveryItemOnce) {
  BoundedQueue<int> q(4);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::thread> producers, consumers;
  std::vector<std::vector<int>> got(3);
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      // Value ranges do not overlap, so producer 1 puts 2000 to 3999 and a lost or doubled item
      // shows up in the final comparison.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.put(p * kPerProducer + i));
    });
  // Each consumer appends to its own vector, so the results need no lock.
  for (std::size_t c = 0; c < got.size(); ++c)
    consumers.emplace_back([&q, &got, c] {
      while (auto v = q.get()) got[c].push_back(*v);
    });
  for (auto& t : producers) t.join();
  // Closing before the producers are joined could make a put fail; without closing, the consumers
  // would wait forever in get().
  q.close();
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kProducers * kPerProducer);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

TEST(BoundedQueueConcurrency, CloseWakesBlockedProducerAndConsumer) {
  BoundedQueue<int> full(1), empty(1);
  ASSERT_TRUE(full.put(0));
  // Both results start out opposite to what is expected, so a call that never stores its result
  // fails the test.
  bool put_result = true;
  std::optional<int> get_result = 7;
  std::thread producer([&] { put_result = full.put(1); });
  std::thread consumer([&] { get_result = empty.get(); });
  // Either thread may not have reached its call yet; the expected results are the same in both
  // cases.
  full.close();
  empty.close();
  producer.join();
  consumer.join();
  EXPECT_FALSE(put_result);
  EXPECT_EQ(get_result, std::nullopt);
}

}  // namespace
