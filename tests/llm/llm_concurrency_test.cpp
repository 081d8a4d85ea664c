// The limiter and batch tickets under several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "orvel/llm/batch_types.hpp"
#include "orvel/llm/rate_limiter.hpp"
#include "support/fake_clock.hpp"

namespace {

using orvel::llm::BatchTicket;
using orvel::llm::LLMResponse;

TEST(LlmConcurrency, LimiterFromSeveralThreads) {
  orvel::testing::FakeClock clock;
  // The limit is far above the 2000 calls made here, so no call should be refused and the totals
  // below can be exact.
  orvel::llm::RateLimiter limiter({.max_calls_per_minute = 1000000}, clock);
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        if (limiter.can_proceed()) limiter.record_usage(1, 1);
        if (i % 50 == 0) (void)limiter.get_usage_summary();
        // Only thread 0 moves the clock, at i = 0, 100, 200, 300 and 400. That adds 0.005 in all,
        // so no recorded call drops out of the current minute.
        if (t == 0 && i % 100 == 0) clock.advance(0.001);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto s = limiter.get_status();
  EXPECT_EQ(s.calls_this_minute, kThreads * kCalls);
  // Each call records 1 + 1 tokens, so 4 * 500 calls give 4000. A lost update would lower the sum.
  EXPECT_EQ(s.tokens_this_minute, 2 * kThreads * kCalls);
}

TEST(LlmConcurrency, TicketCompletionRacesWaiters) {
  for (int round = 0; round < 50; ++round) {
    auto ticket = std::make_shared<BatchTicket>("r");
    std::atomic<int> saw_result{0};
    // Three waiters and the completer make four arrivals; with any other count the latch would
    // open too early or never.
    std::latch ready(4);
    std::vector<std::thread> waiters;
    for (int w = 0; w < 3; ++w) {
      waiters.emplace_back([&] {
        ready.arrive_and_wait();
        const auto r = ticket->wait(30.0);
        // Whoever returns because of the flag sees the finished ticket.
        if (r && r->content == "ok" && ticket->is_done()) saw_result.fetch_add(1);
      });
    }
    std::thread completer([&] {
      ready.arrive_and_wait();
      ticket->complete(LLMResponse{.content = "ok"});
    });
    completer.join();
    // The threads hold references to this round's locals, so all must be joined before the count
    // is read and the round ends.
    for (auto& w : waiters) w.join();
    EXPECT_EQ(saw_result.load(), 3);
  }
}

}  // namespace
