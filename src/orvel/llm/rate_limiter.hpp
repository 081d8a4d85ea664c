#pragma once
// A thread-safe, in-process limiter of language-model use: sliding windows of
// the calls, tokens and estimated cost recorded over the last 60 and 3600
// seconds of the wall clock. It never waits and never stops a call itself:
// a caller asks can_proceed() right before a call and records the call's
// token counts with record_usage() once it returned.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "orvel/base/errors.hpp"
#include "orvel/base/time.hpp"

namespace orvel::llm {

// The limits and prices of one limiter. A limit of 0 or less switches its
// rule off. Nothing is validated.
struct RateLimitConfig {
  std::int64_t max_calls_per_minute = 60;
  std::int64_t max_tokens_per_minute = 100000;
  std::int64_t max_tokens_per_hour = 1000000;
  double max_cost_per_hour = 10.0;   // dollars
  double input_token_cost = 0.015;   // dollars per 1000 input tokens
  double output_token_cost = 0.075;  // dollars per 1000 output tokens

  friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

// A snapshot made by get_status().
struct RateLimitStatus {
  std::int64_t calls_this_minute = 0;
  std::int64_t tokens_this_minute = 0;
  std::int64_t tokens_this_hour = 0;
  double estimated_cost_this_hour = 0.0;
  bool is_limited = false;
  std::optional<std::string> limit_reason{};  // the first rule reached
  std::optional<double> retry_after_seconds{};

  friend bool operator==(const RateLimitStatus&, const RateLimitStatus&) = default;
};

// For callers that turn a refusal into an error. The message is the status's
// reason, or "Rate limit exceeded" when it has none.
class RateLimitExceeded : public base::Error {
 public:
  explicit RateLimitExceeded(RateLimitStatus status);
  const RateLimitStatus& status() const { return status_; }

 private:
  RateLimitStatus status_;
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimitConfig config = {}, const base::Clock& clock = base::system_clock());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Every operation reads the limits and prices afresh.
  RateLimitConfig config() const;
  void set_config(const RateLimitConfig& config);

  // Whether another call may be made now: every enabled sum below its limit.
  // Reserves nothing.
  bool can_proceed();
  // One call with these token counts, stamped now.
  void record_usage(std::int64_t input_tokens = 0, std::int64_t output_tokens = 0);
  RateLimitStatus get_status();
  // Empties every window; the config stays.
  void reset();
  // Four lines of usage, two more while limited.
  std::string get_usage_summary();

 private:
  void cleanup_old_entries(double now);  // mu_ held

  const base::Clock& clock_;
  mutable std::mutex mu_;
  RateLimitConfig config_;
  std::deque<double> call_times_;
  std::deque<std::pair<double, std::int64_t>> minute_tokens_;
  std::deque<std::pair<double, std::int64_t>> hour_tokens_;
  std::deque<std::pair<double, double>> hour_costs_;
};

// The process-wide limiter with tighter limits: 30 calls and 50,000 tokens a
// minute, 500,000 tokens and $5.00 an hour.
RateLimiter& default_limiter();

}  // namespace orvel::llm
