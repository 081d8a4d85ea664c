// The sliding-window rate limiter.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "orvel/base/errors.hpp"
#include "orvel/llm/rate_limiter.hpp"
#include "support/fake_clock.hpp"

namespace {

using orvel::llm::RateLimitConfig;
using orvel::llm::RateLimiter;
using orvel::llm::RateLimitExceeded;
using orvel::llm::RateLimitStatus;
using orvel::testing::FakeClock;

// A newline separates lines here, so a text with five of them counts as 6 lines and one with none
// as 1.
std::size_t line_count(const std::string& text) { return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(LlmRateLimiter, NewLimiter) {
  FakeClock clock;
  RateLimiter limiter({}, clock);
  EXPECT_TRUE(limiter.can_proceed());
  EXPECT_EQ(limiter.get_status(), RateLimitStatus{});
  // With no limit reached the summary stops after four lines, without a trailing newline.
  EXPECT_EQ(limiter.get_usage_summary(),
            "Calls this minute: 0\nTokens this minute: 0\nTokens this hour: 0\nEstimated cost this hour: $0.0000");
  EXPECT_EQ(limiter.config(), RateLimitConfig{});
}

TEST(LlmRateLimiter, CallLimitAndItsRetryTime) {
  FakeClock clock;
  RateLimiter limiter({.max_calls_per_minute = 3}, clock);
  // Cost goes by thousands of tokens: 1000 in cost 0.015 and 1000 out cost 0.075 under the default
  // rates, which is the sum checked below.
  limiter.record_usage(1000, 1000);
  clock.advance(0.5);
  // Usage recorded without tokens still counts as a call. These two come half a second after the
  // first, so the retry time shows which call it is measured from.
  limiter.record_usage();
  limiter.record_usage();
  EXPECT_FALSE(limiter.can_proceed());
  const RateLimitStatus s = limiter.get_status();
  EXPECT_TRUE(s.is_limited);
  EXPECT_EQ(s.limit_reason, "Call limit (3/3 per minute)");
  ASSERT_TRUE(s.retry_after_seconds.has_value());
  // The wait lasts until the oldest call leaves the 60-second window: recorded at 0 and asked
  // about at 0.5, it has 59.5 seconds left. Measuring from the newest call would give 60.
  EXPECT_DOUBLE_EQ(*s.retry_after_seconds, 59.5);
  EXPECT_EQ(s.tokens_this_minute, 2000);
  EXPECT_DOUBLE_EQ(s.estimated_cost_this_hour, 0.015 + 0.075);
  const std::string summary = limiter.get_usage_summary();
  // The four usage lines plus the status line and the retry line.
  EXPECT_EQ(line_count(summary), 6u);
  EXPECT_NE(summary.find("\nSTATUS: RATE LIMITED - Call limit (3/3 per minute)\nRetry after: 60 seconds"),
            std::string::npos);

  limiter.reset();
  // A reset forgets the recorded usage but keeps the configured limits.
  EXPECT_TRUE(limiter.can_proceed());
  EXPECT_EQ(limiter.config().max_calls_per_minute, 3);
}

TEST(LlmRateLimiter, WindowsCutOffStrictly) {
  FakeClock clock;
  RateLimiter limiter({.max_calls_per_minute = 1}, clock);
  limiter.record_usage(10, 0);
  clock.advance(60.0);  // exactly 60 s old: out of the minute, still in the hour
  EXPECT_TRUE(limiter.can_proceed());
  RateLimitStatus s = limiter.get_status();
  EXPECT_EQ(s.calls_this_minute, 0);
  EXPECT_EQ(s.tokens_this_minute, 0);
  EXPECT_EQ(s.tokens_this_hour, 10);
  // 60 + 3540 puts the record exactly 3600 seconds back, so the hour window leaves out its own
  // edge just as the minute window does.
  clock.advance(3540.0);
  s = limiter.get_status();
  EXPECT_EQ(s.tokens_this_hour, 0);
  EXPECT_EQ(s.estimated_cost_this_hour, 0.0);
}

TEST(LlmRateLimiter, RulesTable) {
  struct Case {
    const char* what;
    RateLimitConfig config;
    long long input, output;
    int calls;
    bool proceeds;
    const char* reason;
  };
  // A limit applies as soon as it is met, not only once it is passed: 60000 + 40000 tokens against
  // 100000 already refuses. A null reason marks the rows that may proceed.
  const Case cases[] = {
      {"below every limit", {}, 100, 100, 1, true, nullptr},
      {"minute tokens reached", {.max_tokens_per_minute = 100000}, 60000, 40000, 1, false,
       "Token limit (100000/100000 per minute)"},
      {"hour tokens reached", {.max_tokens_per_minute = 0, .max_tokens_per_hour = 150}, 100, 50, 1, false,
       "Hourly token limit (150/150)"},
      {"cost reached", {.max_cost_per_hour = 0.09}, 1000, 1000, 1, false, "Cost limit ($0.09/$0.09 per hour)"},
      {"token and cost rules both reached: the first named",
       {.max_tokens_per_minute = 100, .max_cost_per_hour = 0.01}, 1000, 1000, 1, false,
       "Token limit (2000/100 per minute)"},
      {"limits of zero or below are off", {.max_calls_per_minute = 0, .max_tokens_per_minute = -1,
                                           .max_tokens_per_hour = 0, .max_cost_per_hour = 0.0},
       1000000, 1000000, 5, true, nullptr},
      {"calls without tokens reach only the call rule", {.max_calls_per_minute = 2, .max_tokens_per_minute = 1}, 0, 0,
       2, false, "Call limit (2/2 per minute)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    RateLimiter limiter(c.config, clock);
    // The clock stands still here, so all the calls fall into both windows.
    for (int i = 0; i < c.calls; ++i) limiter.record_usage(c.input, c.output);
    EXPECT_EQ(limiter.can_proceed(), c.proceeds);
    const RateLimitStatus s = limiter.get_status();
    EXPECT_EQ(s.is_limited, !c.proceeds);
    // The null case is mapped to nullopt first, because a std::string must not be built from a
    // null pointer.
    EXPECT_EQ(s.limit_reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
    EXPECT_EQ(s.calls_this_minute, c.calls);
    EXPECT_EQ(s.tokens_this_hour, c.calls * (c.input + c.output));
  }
}

TEST(LlmRateLimiter, SummaryGroupsThousandsButReasonsDoNot) {
  FakeClock clock;
  RateLimiter limiter({}, clock);
  // Exactly the default minute limit in one call. At 0.015 per thousand it costs 1.5, and after
  // 12.25 seconds 47.75 remain, shown as 48.
  limiter.record_usage(100000, 0);
  clock.advance(12.25);
  const RateLimitStatus s = limiter.get_status();
  EXPECT_EQ(s.limit_reason, "Token limit (100000/100000 per minute)");
  EXPECT_DOUBLE_EQ(*s.retry_after_seconds, 47.75);
  EXPECT_EQ(limiter.get_usage_summary(),
            "Calls this minute: 1\nTokens this minute: 100,000\nTokens this hour: 100,000\n"
            "Estimated cost this hour: $1.5000\nSTATUS: RATE LIMITED - Token limit (100000/100000 per minute)\n"
            "Retry after: 48 seconds");
}

TEST(LlmRateLimiter, ExceededMessage) {
  // A status without a reason gets the general message; otherwise the reason itself becomes
  // what().
  EXPECT_STREQ(RateLimitExceeded(RateLimitStatus{}).what(), "Rate limit exceeded");
  EXPECT_STREQ(RateLimitExceeded(RateLimitStatus{.limit_reason = ""}).what(), "Rate limit exceeded");
  const RateLimitExceeded e(RateLimitStatus{.is_limited = true, .limit_reason = "Call limit (1/1 per minute)"});
  EXPECT_STREQ(e.what(), "Call limit (1/1 per minute)");
  // The exception carries the whole status, so a handler can read more than the message.
  EXPECT_TRUE(e.status().is_limited);
}

TEST(LlmRateLimiter, DefaultLimiterIsTighter) {
  // Only the configuration is read and no usage is recorded, so this test adds nothing to that
  // limiter's windows. The 50000 tokens a minute are half of what a default RateLimitConfig
  // allows.
  const RateLimitConfig c = orvel::llm::default_limiter().config();
  EXPECT_EQ(c.max_calls_per_minute, 30);
  EXPECT_EQ(c.max_tokens_per_minute, 50000);
  EXPECT_EQ(c.max_tokens_per_hour, 500000);
  EXPECT_EQ(c.max_cost_per_hour, 5.0);
  EXPECT_EQ(c.input_token_cost, 0.015);
}

}  // namespace
