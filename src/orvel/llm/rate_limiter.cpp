/*
 * Tracks language-model calls, tokens and estimated cost over sliding windows of one minute and
 * one hour, and tells callers whether the configured limits leave room. A caller asks can_proceed
 * before a call and reports the real counts to record_usage afterwards, since the check itself
 * reserves nothing. The queries and record_usage first drop expired entries, then work on what is
 * left in four time-ordered queues. One mutex guards the queues and the configuration.
 */
#include "orvel/llm/rate_limiter.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

namespace orvel::llm {

namespace {

constexpr double kMinute = 60.0;
constexpr double kHour = 3600.0;

template <typename T>
void keep_after(std::deque<T>& window, double cutoff) {
  // An entry exactly at the cutoff goes too: with a 60-second window, a call recorded at 100 no
  // longer counts at 160.
  std::erase_if(window, [cutoff](const T& entry) {
    if constexpr (std::is_same_v<T, double>) {
      return !(entry > cutoff);
    } else {
      return !(entry.first > cutoff);
    }
  });
}

template <typename V>
V window_sum(const std::deque<std::pair<double, V>>& window) {
  V sum{};
  for (const auto& entry : window) sum += entry.second;
  return sum;
}

// An integer with its thousands grouped by commas ("100,000").
std::string grouped(std::int64_t n) {
  // Negating as unsigned keeps the smallest 64-bit value from overflowing.
  const std::string digits = std::to_string(n < 0 ? -static_cast<unsigned long long>(n) : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: for "100000" that is
    // at i = 3, and i = 0 is skipped so that no comma leads.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace

// The base is initialised before status_, so the reason is read before status is moved from. A
// missing or empty reason falls back to the fixed text.
RateLimitExceeded::RateLimitExceeded(RateLimitStatus status)
    : base::Error(status.limit_reason && !status.limit_reason->empty() ? *status.limit_reason
                                                                       : std::string("Rate limit exceeded")),
      status_(std::move(status)) {}

RateLimiter::RateLimiter(RateLimitConfig config, const base::Clock& clock) : clock_(clock), config_(config) {}

RateLimitConfig RateLimiter::config() const {
  std::lock_guard lk(mu_);
  return config_;
}

// Recorded usage stays, so new limits apply to it from the next check on.
void RateLimiter::set_config(const RateLimitConfig& config) {
  std::lock_guard lk(mu_);
  config_ = config;
}

// Does not lock: the caller must already hold mu_.
void RateLimiter::cleanup_old_entries(double now) {
  keep_after(call_times_, now - kMinute);
  keep_after(minute_tokens_, now - kMinute);
  keep_after(hour_tokens_, now - kHour);
  keep_after(hour_costs_, now - kHour);
}

// A limit of zero or less switches its rule off. The rules compare usage already recorded, so with
// a limit of 30 calls the 30th passes and the 31st is refused, while a single large call can carry
// a token or cost total past its limit.
bool RateLimiter::can_proceed() {
  std::lock_guard lk(mu_);
  cleanup_old_entries(clock_.now().seconds());
  const RateLimitConfig& c = config_;
  if (c.max_calls_per_minute > 0 && static_cast<std::int64_t>(call_times_.size()) >= c.max_calls_per_minute)
    return false;
  if (c.max_tokens_per_minute > 0 && window_sum(minute_tokens_) >= c.max_tokens_per_minute) return false;
  if (c.max_tokens_per_hour > 0 && window_sum(hour_tokens_) >= c.max_tokens_per_hour) return false;
  if (c.max_cost_per_hour > 0 && window_sum(hour_costs_) >= c.max_cost_per_hour) return false;
  return true;
}

void RateLimiter::record_usage(std::int64_t input_tokens, std::int64_t output_tokens) {
  std::lock_guard lk(mu_);
  // One reading stamps all four entries, so they age together.
  const double now = clock_.now().seconds();
  // Trimming here too keeps the windows bounded for callers that only record.
  cleanup_old_entries(now);
  const std::int64_t total = input_tokens + output_tokens;
  call_times_.push_back(now);
  minute_tokens_.emplace_back(now, total);
  hour_tokens_.emplace_back(now, total);
  // Rates are per 1000 tokens: 2000 input at 0.003 and 500 output at 0.015 give 0.006 + 0.0075 =
  // 0.0135. The cost is fixed here, so later rate changes do not reprice it.
  const double cost = static_cast<double>(input_tokens) / 1000.0 * config_.input_token_cost +
                      static_cast<double>(output_tokens) / 1000.0 * config_.output_token_cost;
  hour_costs_.emplace_back(now, cost);
}

RateLimitStatus RateLimiter::get_status() {
  std::lock_guard lk(mu_);
  cleanup_old_entries(clock_.now().seconds());
  const RateLimitConfig& c = config_;
  RateLimitStatus s;
  s.calls_this_minute = static_cast<std::int64_t>(call_times_.size());
  s.tokens_this_minute = window_sum(minute_tokens_);
  s.tokens_this_hour = window_sum(hour_tokens_);
  s.estimated_cost_this_hour = window_sum(hour_costs_);

  // The first rule reached names the reason and the window to wait out.
  std::optional<double> first_entry;
  double window_length = 0.0;
  // The rules run in the same order as in can_proceed and must stay in step with it, or the two
  // would disagree about being limited.
  if (c.max_calls_per_minute > 0 && s.calls_this_minute >= c.max_calls_per_minute) {
    s.limit_reason = fmt::format("Call limit ({}/{} per minute)", s.calls_this_minute, c.max_calls_per_minute);
    if (!call_times_.empty()) first_entry = call_times_.front();
    window_length = kMinute;
  } else if (c.max_tokens_per_minute > 0 && s.tokens_this_minute >= c.max_tokens_per_minute) {
    s.limit_reason = fmt::format("Token limit ({}/{} per minute)", s.tokens_this_minute, c.max_tokens_per_minute);
    if (!minute_tokens_.empty()) first_entry = minute_tokens_.front().first;
    window_length = kMinute;
  } else if (c.max_tokens_per_hour > 0 && s.tokens_this_hour >= c.max_tokens_per_hour) {
    s.limit_reason = fmt::format("Hourly token limit ({}/{})", s.tokens_this_hour, c.max_tokens_per_hour);
    if (!hour_tokens_.empty()) first_entry = hour_tokens_.front().first;
    window_length = kHour;
  } else if (c.max_cost_per_hour > 0 && s.estimated_cost_this_hour >= c.max_cost_per_hour) {
    s.limit_reason =
        fmt::format("Cost limit (${:.2f}/${:.2f} per hour)", s.estimated_cost_this_hour, c.max_cost_per_hour);
    if (!hour_costs_.empty()) first_entry = hour_costs_.front().first;
    window_length = kHour;
  }
  s.is_limited = s.limit_reason.has_value();
  if (first_entry) {
    // Time until the oldest entry leaves its window: a first call at 100 seen at 145 gives 60 - 45
    // = 15 seconds. The clock is read again after the trimming, so the result can fall below zero
    // and is clamped.
    const double retry_after = window_length - (clock_.now().seconds() - *first_entry);
    if (retry_after != 0.0) s.retry_after_seconds = std::max(0.0, retry_after);
  }
  return s;
}

// Clears the usage only; the configuration stays.
void RateLimiter::reset() {
  std::lock_guard lk(mu_);
  call_times_.clear();
  minute_tokens_.clear();
  hour_tokens_.clear();
  hour_costs_.clear();
}

std::string RateLimiter::get_usage_summary() {
  // get_status takes the lock itself, so none is held here, and the text is built from one
  // consistent snapshot.
  const RateLimitStatus s = get_status();
  std::string out = fmt::format("Calls this minute: {}\nTokens this minute: {}\nTokens this hour: {}\n"
                                "Estimated cost this hour: ${:.4f}",
                                s.calls_this_minute, grouped(s.tokens_this_minute), grouped(s.tokens_this_hour),
                                s.estimated_cost_this_hour);
  if (s.is_limited) {
    out += "\nSTATUS: RATE LIMITED - " + s.limit_reason.value_or("");
    if (s.retry_after_seconds && *s.retry_after_seconds != 0.0) {
      out += fmt::format("\nRetry after: {:.0f} seconds", *s.retry_after_seconds);
    }
  }
  return out;
}

RateLimiter& default_limiter() {
  // Built on the first call and shared by all callers in the process, so their usage counts
  // against the same limits.
  static RateLimiter limiter(RateLimitConfig{.max_calls_per_minute = 30,
                                             .max_tokens_per_minute = 50000,
                                             .max_tokens_per_hour = 500000,
                                             .max_cost_per_hour = 5.0});
  return limiter;
}

}  // namespace orvel::llm
