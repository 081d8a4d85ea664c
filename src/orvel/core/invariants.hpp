#pragma once
// Invariants are measured, not asserted. Each guard declares an upper bound,
// the harm it stands for and the test that proves it can fire; a contract
// folds the owner's observations per cycle, and check() returns the breached
// names and logs breaches (first, every 60 breached cycles, and at once when
// the value passes 1.25 times the streak's peak), recoveries, guards that
// never move or never hold after 20 readings, and unmeasured guards.
//
// Invariant is an immutable value. InvariantContract holds a mutex: the graph's
// supersession contract is reached from request threads and agent threads.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/base/format.hpp"

namespace spdlog {
class logger;
}

namespace orvel::core {

// Least number of measured readings before a guard may be judged stuck or
// always breached.
inline constexpr int STUCK_GAUGE_MIN_READINGS = 20;

class Invariant {
 public:
  enum class Reducer : std::uint8_t { Sum, Max, Last };

  // Throws ValueError when `reduce` is not exactly "sum", "max" or "last",
  // when `hurts` is blank, or when `proven_by` is blank (checked in that order).
  Invariant(std::string name, double bound, std::string hurts, std::string proven_by,
            std::string breach = "", std::string reduce = "sum");

  const std::string& name() const { return name_; }
  double bound() const { return bound_; }
  const std::string& hurts() const { return hurts_; }
  const std::string& proven_by() const { return proven_by_; }
  const std::string& breach() const { return breach_; }
  const std::string& reduce() const { return reduce_; }
  Reducer reducer() const { return reducer_; }

  friend bool operator==(const Invariant& a, const Invariant& b) {
    return a.name_ == b.name_ && a.bound_ == b.bound_ && a.hurts_ == b.hurts_ &&
           a.proven_by_ == b.proven_by_ && a.breach_ == b.breach_ && a.reduce_ == b.reduce_;
  }

 private:
  std::string name_;
  double bound_;
  std::string hurts_;
  std::string proven_by_;
  std::string breach_;
  std::string reduce_;
  Reducer reducer_;
};

class InvariantContract {
 public:
  // Throws ValueError "duplicate invariant name 'x' for 'owner'" and
  // "contract 'owner' declares no invariants". Without a logger the module
  // logger "orvel.core.invariants" is used. A new contract is in an open cycle.
  InvariantContract(std::string owner, const std::vector<Invariant>& invariants,
                    std::shared_ptr<spdlog::logger> logger = nullptr);
  ~InvariantContract();
  InvariantContract(const InvariantContract&) = delete;
  InvariantContract& operator=(const InvariantContract&) = delete;

  const std::string& owner() const { return owner_; }
  // Declarations in declaration order; fixed at construction.
  const std::vector<Invariant>& invariants() const { return invariants_; }
  // Number of checks that found at least one breach.
  std::int64_t breached_cycles() const;

  // Starts a cycle: every value back to 0.0, nothing measured or unknown.
  void begin_cycle();
  // Folds `value` into the cycle by the invariant's reducer. Throws KeyError
  // "<owner>: no invariant named 'x'" for an undeclared name.
  void observe(std::string_view name, double value);
  // Marks the quantity unmeasurable this cycle, unless it was measured.
  void observe_unknown(std::string_view name, std::string_view reason);

  // {name: null | integer | real} in declaration order: null when unknown
  // this cycle, an integer when the value is whole, otherwise the real.
  nlohmann::ordered_json gauges() const;

  // Judges the cycle and writes the reports; returns the breached names in
  // declaration order. `context` is shown in BROKEN lines.
  std::vector<std::string> check(std::string_view context = "");

  // The "all guards held" line at INFO, with %-style placeholders.
  template <typename... Args>
  void log_holds(const char* message, const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      log_holds_text(base::pct("%s", message));
    } else {
      log_holds_text(base::pct(message, args...));
    }
  }
  void log_holds_text(const std::string& text) const;

 private:
  struct Reading;

  Reading& reading_for(std::string_view name);
  void report_line(bool warning, const std::string& text) const;

  std::string owner_;
  std::string owner_upper_;
  std::vector<Invariant> invariants_;
  std::vector<Reading> readings_;  // parallel to invariants_
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
  std::shared_ptr<spdlog::logger> log_;
  mutable std::mutex mutex_;
  std::int64_t breached_cycles_ = 0;
};

namespace detail {
// Number text of the report lines: whole finite values as their integer
// digits (3.0 -> "3", -0.0 -> "0", 1e20 -> all its digits), anything else in
// ".6g" form ("2.5", "1.23457e+06", "1.234e-05", "inf", "nan").
std::string invariant_fmt(double value);
}  // namespace detail

}  // namespace orvel::core
