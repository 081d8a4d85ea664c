// The large-line budget: at most its slots at once, waiters served as slots
// come back, and a closed budget that sends every waiter away.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "orvel/server/line_budget.hpp"
#include "support/wait_until.hpp"

namespace orvel::server {
namespace {

using namespace std::chrono_literals;

// Polls `condition` for at most 30 s.
bool eventually(const std::function<bool()>& condition) { return orvel::testing::wait_until(condition, 30s, 1ms); }

TEST(LineBudgetConcurrency, AWaiterGetsTheFirstSlotThatComesBack) {
  LineBudget budget(2);
  auto first = budget.acquire();
  auto second = budget.acquire();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  std::atomic<bool> admitted{false};
  std::thread waiter([&] {
    auto third = budget.acquire();
    admitted = static_cast<bool>(third);
  });
  ASSERT_TRUE(eventually([&] { return budget.stats().waiting == 1; }));
  EXPECT_FALSE(admitted.load());
  EXPECT_EQ(budget.stats().in_use, 2u);
  first.release();
  waiter.join();
  EXPECT_TRUE(admitted.load());
  const LineBudgetStats stats = budget.stats();
  EXPECT_EQ(stats.slots, 2u);
  EXPECT_EQ(stats.in_use, 1u);  // `second`; the waiter gave its slot back
  EXPECT_EQ(stats.peak, 2u);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_EQ(stats.admitted, 3u);
  EXPECT_EQ(stats.waited, 1u);
}

TEST(LineBudgetConcurrency, ClosingSendsWaitersAwayAndKeepsHeldSlots) {
  LineBudget budget(1);
  auto held = budget.acquire();
  std::atomic<int> refused{0};
  std::thread waiter([&] {
    if (!budget.acquire()) ++refused;
  });
  ASSERT_TRUE(eventually([&] { return budget.stats().waiting == 1; }));
  budget.close();
  waiter.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_FALSE(budget.acquire());
  EXPECT_TRUE(held);
  held.release();
  EXPECT_EQ(budget.stats().in_use, 0u);
  EXPECT_EQ(budget.stats().admitted, 1u);
}

}  // namespace
}  // namespace orvel::server
