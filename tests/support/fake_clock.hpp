#pragma once
// A clock tests set by hand. Thread-safe.
#include <atomic>

#include "orvel/base/time.hpp"

namespace orvel::testing {

class FakeClock : public orvel::base::Clock {
 public:
  explicit FakeClock(orvel::base::Timestamp start = orvel::base::from_civil(2026, 1, 1),
                     double monotonic_start = 1000.0)
      : now_us_(start.us), mono_(monotonic_start) {}

  orvel::base::Timestamp now() const override { return orvel::base::Timestamp(now_us_.load()); }
  double monotonic() const override { return mono_.load(); }

  void set(orvel::base::Timestamp t) { now_us_ = t.us; }
  void set_monotonic(double seconds) { mono_ = seconds; }
  // Moves both the wall clock and the monotonic clock forward.
  void advance(double seconds) {
    now_us_ += static_cast<long long>(seconds * 1e6 + (seconds >= 0 ? 0.5 : -0.5));
    double m = mono_.load();
    while (!mono_.compare_exchange_weak(m, m + seconds)) {
    }
  }

 private:
  std::atomic<long long> now_us_;
  std::atomic<double> mono_;
};

}  // namespace orvel::testing
