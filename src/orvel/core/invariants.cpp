#include "orvel/core/invariants.hpp"

#include <cmath>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"

namespace orvel::core {

namespace {

// An ongoing breach is reported again after this many further breached
// cycles; an unmeasured run likewise.
constexpr std::int64_t BREACH_REPEAT_CYCLES = 60;
// An ongoing breach is reported at once when it passes its peak by this factor.
constexpr double BREACH_WORSEN_RATIO = 1.25;

const base::Logger& module_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.invariants");
  return log;
}

}  // namespace

namespace detail {

std::string invariant_fmt(double value) {
  if (std::isfinite(value) && std::trunc(value) == value) {
    if (value == 0.0) return "0";  // negative zero too
    // %.0f prints the exact integral value of any double, however large.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", value);
  return buf;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Declarations

Invariant::Invariant(std::string name, double bound, std::string hurts, std::string proven_by,
                     std::string breach, std::string reduce)
    : name_(std::move(name)),
      bound_(bound),
      hurts_(std::move(hurts)),
      proven_by_(std::move(proven_by)),
      breach_(std::move(breach)),
      reduce_(std::move(reduce)),
      reducer_(Reducer::Sum) {
  if (reduce_ == "sum") {
    reducer_ = Reducer::Sum;
  } else if (reduce_ == "max") {
    reducer_ = Reducer::Max;
  } else if (reduce_ == "last") {
    reducer_ = Reducer::Last;
  } else {
    throw base::ValueError("reduce must be one of ('sum', 'max', 'last'), got " + base::py_repr(reduce_));
  }
  if (base::py_strip(hurts_).empty()) {
    throw base::ValueError("invariant " + base::py_repr(name_) +
                           " declares no `hurts` -- name the quantity and why it is the harm, not a "
                           "proxy for it (IBA-1 rule 1)");
  }
  if (base::py_strip(proven_by_).empty()) {
    throw base::ValueError("invariant " + base::py_repr(name_) +
                           " declares no `proven_by` -- cite the mutation test that made it fire. A "
                           "guard nobody tried to break is not a guard (IBA-1 rule 2)");
  }
}

// ---------------------------------------------------------------------------
// Contract state

struct InvariantContract::Reading {
  double value = 0.0;
  std::int64_t seen = 0;
  std::optional<double> lifetime_min;
  std::optional<double> lifetime_max;
  bool stuck_reported = false;
  bool always_breached_reported = false;
  std::int64_t breach_cycles = 0;
  std::int64_t breach_logged_at = 0;
  std::optional<double> breach_peak;
  bool measured = false;
  bool unknown = false;
  std::string unknown_reason;
  std::int64_t unknown_run = 0;
  std::int64_t unknown_logged_at = 0;
};

InvariantContract::InvariantContract(std::string owner, const std::vector<Invariant>& invariants,
                                     std::shared_ptr<spdlog::logger> logger)
    : owner_(std::move(owner)), owner_upper_(base::py_upper(owner_)) {
  for (const auto& inv : invariants) {
    if (index_.contains(inv.name())) {
      throw base::ValueError("duplicate invariant name " + base::py_repr(inv.name()) + " for " +
                             base::py_repr(owner_));
    }
    index_.emplace(inv.name(), invariants_.size());
    invariants_.push_back(inv);
  }
  if (invariants_.empty())
    throw base::ValueError("contract " + base::py_repr(owner_) + " declares no invariants");
  readings_.resize(invariants_.size());
  log_ = logger ? std::move(logger) : module_logger();
}

InvariantContract::~InvariantContract() = default;

std::int64_t InvariantContract::breached_cycles() const {
  std::lock_guard lock(mutex_);
  return breached_cycles_;
}

InvariantContract::Reading& InvariantContract::reading_for(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end()) throw base::KeyError(owner_ + ": no invariant named " + base::py_repr(name));
  return readings_[it->second];
}

void InvariantContract::begin_cycle() {
  std::lock_guard lock(mutex_);
  for (auto& r : readings_) {
    r.value = 0.0;
    r.measured = false;
    r.unknown = false;
    r.unknown_reason.clear();
  }
}

void InvariantContract::observe(std::string_view name, double value) {
  std::lock_guard lock(mutex_);
  Reading& r = reading_for(name);
  const Invariant& inv = invariants_[static_cast<std::size_t>(&r - readings_.data())];
  r.measured = true;
  r.unknown = false;  // a measurement wins over an earlier unknown; the reason text stays
  switch (inv.reducer()) {
    case Invariant::Reducer::Sum:
      r.value += value;
      break;
    case Invariant::Reducer::Max:
      if (value > r.value) r.value = value;
      break;
    case Invariant::Reducer::Last:
      r.value = value;
      break;
  }
}

void InvariantContract::observe_unknown(std::string_view name, std::string_view reason) {
  std::lock_guard lock(mutex_);
  Reading& r = reading_for(name);
  if (r.measured) return;
  r.unknown = true;
  r.unknown_reason = std::string(reason);
}

nlohmann::ordered_json InvariantContract::gauges() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < invariants_.size(); ++i) {
    const Reading& r = readings_[i];
    nlohmann::ordered_json& slot = out[invariants_[i].name()];
    if (r.unknown) {
      slot = nullptr;
    } else if (std::isfinite(r.value) && std::trunc(r.value) == r.value &&
               std::fabs(r.value) < 9.2e18) {
      slot = static_cast<std::int64_t>(r.value);
    } else {
      // Whole values beyond the integer range stay reals.
      slot = r.value;
    }
  }
  return out;
}

void InvariantContract::report_line(bool warning, const std::string& text) const {
  log_->log(warning ? spdlog::level::warn : spdlog::level::info, "{}", text);
}

void InvariantContract::log_holds_text(const std::string& text) const {
  log_->log(spdlog::level::info, "{}", text);
}

std::vector<std::string> InvariantContract::check(std::string_view context) {
  using detail::invariant_fmt;
  std::lock_guard lock(mutex_);
  std::vector<std::string> breached;
  for (std::size_t i = 0; i < invariants_.size(); ++i) {
    const Invariant& inv = invariants_[i];
    Reading& r = readings_[i];

    if (r.unknown) {
      // Unmeasured: neither extends nor ends a breach streak, no lifetime reading.
      ++r.unknown_run;
      const bool is_new = r.unknown_run == 1;
      const bool due = r.unknown_run - r.unknown_logged_at >= BREACH_REPEAT_CYCLES;
      if (is_new || due) {
        r.unknown_logged_at = r.unknown_run;
        const std::string run_part =
            is_new ? "" : " [" + std::to_string(r.unknown_run) + " consecutive unmeasured cycle(s)]";
        report_line(false, base::pct("[%s-INVARIANT UNMEASURED] %s was not observed this cycle: %s%s. "
                                     "UNKNOWN, not zero -- a quiet gauge is not a healthy one.",
                                     owner_upper_, inv.name(),
                                     r.unknown_reason.empty() ? std::string("no reason given")
                                                              : r.unknown_reason,
                                     run_part));
      }
      continue;
    }

    r.unknown_run = 0;
    r.unknown_logged_at = 0;
    const double v = r.value;
    ++r.seen;
    // Python's min/max keep the first argument unless the other compares
    // strictly smaller / greater.
    r.lifetime_min = !r.lifetime_min ? v : (v < *r.lifetime_min ? v : *r.lifetime_min);
    r.lifetime_max = !r.lifetime_max ? v : (v > *r.lifetime_max ? v : *r.lifetime_max);

    if (v > inv.bound()) {
      breached.push_back(inv.name());
      ++r.breach_cycles;
      const bool worsened = r.breach_peak && v > *r.breach_peak * BREACH_WORSEN_RATIO;
      r.breach_peak = !r.breach_peak ? v : (v > *r.breach_peak ? v : *r.breach_peak);
      const bool is_new = r.breach_cycles == 1;
      const bool due = r.breach_cycles - r.breach_logged_at >= BREACH_REPEAT_CYCLES;
      if (is_new || worsened || due) {
        r.breach_logged_at = r.breach_cycles;
        const std::string context_part =
            context.empty() ? "" : " (" + std::string(context) + ")";
        const std::string ongoing_part =
            is_new ? ""
                   : " [ONGOING " + std::to_string(r.breach_cycles) + " cycles, peak " +
                         invariant_fmt(*r.breach_peak) + "]";
        const std::string breach_part = inv.breach().empty() ? "" : " " + inv.breach();
        report_line(true, base::pct("[%s-INVARIANT BROKEN] %s = %s, bound %s%s%s. %s%s", owner_upper_,
                                    inv.name(), invariant_fmt(v), invariant_fmt(inv.bound()),
                                    context_part, ongoing_part, inv.hurts(), breach_part));
      }
      if (!r.always_breached_reported && r.seen >= STUCK_GAUGE_MIN_READINGS &&
          r.breach_cycles == r.seen) {
        r.always_breached_reported = true;
        report_line(true,
                    base::pct("[%s-INVARIANT ALWAYS BREACHED] %s has been over bound %s on ALL %d "
                              "readings since start (peak %s). A guard breached on every reading is "
                              "as fixed by construction as one that never moves, and reports as "
                              "little. Decide which it is: a bound calibrated against conditions that "
                              "have changed, or a real breach nobody has acted on. Both are open; "
                              "silence is not one of them.",
                              owner_upper_, inv.name(), invariant_fmt(inv.bound()), r.seen,
                              invariant_fmt(*r.breach_peak)));
      }
      continue;
    }

    // Held (equal to the bound, below it, or NaN).
    if (r.breach_cycles != 0) {
      report_line(true, base::pct("[%s-INVARIANT RECOVERED] %s = %s, back within bound %s after %d "
                                  "breached cycle(s), peak %s.",
                                  owner_upper_, inv.name(), invariant_fmt(v), invariant_fmt(inv.bound()),
                                  r.breach_cycles, invariant_fmt(r.breach_peak.value_or(v))));
      r.breach_cycles = 0;
      r.breach_logged_at = 0;
      r.breach_peak.reset();
    }
    if (!r.stuck_reported && r.seen >= STUCK_GAUGE_MIN_READINGS && r.lifetime_min == r.lifetime_max) {
      r.stuck_reported = true;
      report_line(true, base::pct("[%s-INVARIANT STUCK] %s has read exactly %s on all %d cycles (zero "
                                  "variance). A guard whose value is fixed by construction is not a "
                                  "guard -- the S1480 merge gauge logged 54 identical +0 readings while "
                                  "724 MB accumulated underneath it. Confirm it can still fire: %s",
                                  owner_upper_, inv.name(), invariant_fmt(v), r.seen, inv.proven_by()));
    }
  }
  if (!breached.empty()) ++breached_cycles_;
  return breached;
}

}  // namespace orvel::core
