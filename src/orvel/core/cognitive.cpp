/*
 * Decides whether a learner should go on learning or stop, by weighing how much it understands
 * against how fast that still grows. A VolumeTarget turns a base requirement, a risk factor and
 * two discounts into one clamped threshold. A LearningRateMonitor takes in LearningStep values,
 * adds them to running totals, keeps just enough of them for two adjacent windows and compares the
 * efficiency of the newer window with the older. should_continue_learning asks the target first
 * and the monitor second, and returns a decision with its reason as text. Steps and monitors also
 * travel through JSON records, where loading replays the kept steps and then restores the totals.
 */
#include "orvel/core/cognitive.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"

namespace orvel::core {

namespace {

using Json = nlohmann::ordered_json;
using base::float_repr;

// The reference is bound on the first call and reused, so get_logger runs once; initialization of
// a function-local static is thread-safe.
const base::Logger& cognitive_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.cognitive");
  return log;
}

// Fixed point with three decimals, correctly rounded from the binary value.
std::string fixed3(double x) {
  // fmt prints a NaN whose sign bit is set as "-nan"; answering here gives one text for both.
  if (std::isnan(x)) return "nan";
  return fmt::format("{:.3f}", x);
}

bool in_unit_range(double x) { return 0.0 <= x && x <= 1.0; }

const char* json_kind(const Json& v) { return base::py_type_name(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Volume targets

std::string_view to_string(VolumeTargetPreset preset) {
  switch (preset) {
    case VolumeTargetPreset::EXPLORATORY:
      return "exploratory";
    case VolumeTargetPreset::STANDARD:
      return "standard";
    case VolumeTargetPreset::CRITICAL:
      return "critical";
    case VolumeTargetPreset::ETHICAL_REASONING:
      return "ethical_reasoning";
  }
  // Reached only by a value cast from outside the enumerators. It answers "standard" here, while
  // from_preset throws for the same value.
  return "standard";
}

// Compares against to_string, so the texts are spelled in one place and the match is exact, case
// included. A new preset must be added to this list as well as to the switch, or its own text
// would be refused.
VolumeTargetPreset parse_volume_target_preset(std::string_view value) {
  for (auto p : {VolumeTargetPreset::EXPLORATORY, VolumeTargetPreset::STANDARD,
                 VolumeTargetPreset::CRITICAL, VolumeTargetPreset::ETHICAL_REASONING}) {
    if (to_string(p) == value) return p;
  }
  throw base::ValueError(base::py_repr(value) + " is not a valid VolumeTargetPreset");
}

// This constructor and the four-number one both delegate to the VolumeTargetFields one, so the
// range checks cannot be bypassed by choosing another constructor.
VolumeTarget::VolumeTarget() : VolumeTarget(VolumeTargetFields{}) {}

VolumeTarget::VolumeTarget(double base, double risk, double urgency, double reversibility)
    : VolumeTarget(VolumeTargetFields{base, risk, urgency, reversibility}) {}

VolumeTarget::VolumeTarget(const VolumeTargetFields& f)
    : base_requirement(f.base_requirement),
      risk_factor(f.risk_factor),
      urgency_discount(f.urgency_discount),
      reversibility_discount(f.reversibility_discount) {
  // Two comparisons that must both hold, so NaN fails the range checks; the
  // risk check only refuses values below zero.
  if (!in_unit_range(base_requirement))
    throw base::ValueError("base_requirement must be 0.0-1.0, got " + float_repr(base_requirement));
  // There is no upper limit: a risk factor of 2.0 is accepted and triples the base before the
  // clamp in calculate().
  if (risk_factor < 0.0)
    throw base::ValueError("risk_factor must be >= 0.0, got " + float_repr(risk_factor));
  if (!in_unit_range(urgency_discount))
    throw base::ValueError("urgency_discount must be 0.0-1.0, got " + float_repr(urgency_discount));
  if (!in_unit_range(reversibility_discount))
    throw base::ValueError("reversibility_discount must be 0.0-1.0, got " +
                           float_repr(reversibility_discount));
  // A steep discount is logged, not refused. The comparison is strict, so exactly 0.5 passes
  // silently.
  if (urgency_discount > 0.5) {
    cognitive_logger()->warn("High urgency_discount ({}) may lead to insufficient understanding",
                   float_repr(urgency_discount));
  }
}

// The four numbers are base, risk, urgency and reversibility, in that order. Every preset passes
// through the validating constructor like any other target.
VolumeTarget VolumeTarget::from_preset(VolumeTargetPreset preset) {
  switch (preset) {
    case VolumeTargetPreset::EXPLORATORY:
      // Before the clamp this gives 0.4 * (1 - 0.3) = 0.28.
      return VolumeTarget(VolumeTargetFields{0.4, 0.0, 0.0, 0.3});
    case VolumeTargetPreset::STANDARD:
      return VolumeTarget(VolumeTargetFields{0.6, 0.0, 0.0, 0.0});
    case VolumeTargetPreset::CRITICAL:
      // Before the clamp this gives 0.8 * 1.3 = 1.04, so the risk factor alone lifts the product
      // above 1.
      return VolumeTarget(VolumeTargetFields{0.8, 0.3, 0.0, 0.0});
    case VolumeTargetPreset::ETHICAL_REASONING:
      return VolumeTarget(VolumeTargetFields{0.9, 0.1, 0.0, 0.0});
  }
  throw base::ValueError("unknown VolumeTargetPreset");
}

// Risk scales the base up and each discount scales the result down, so the discounts multiply
// rather than add. Base 0.6, risk 0.5, urgency 0.2 and reversibility 0.1 give 0.6 * 1.5 * 0.8 *
// 0.9 = 0.648 before the clamp. A discount of 1.0 makes the product zero and leaves the result to
// the clamp.
double VolumeTarget::calculate() const {
  const double raw =
      base_requirement * (1.0 + risk_factor) * (1.0 - urgency_discount) * (1.0 - reversibility_discount);
  // min keeps its first argument unless the second is strictly smaller, max
  // unless strictly greater: a NaN product comes out as the upper bound.
  double v = MAX_VOLUME_TARGET;
  if (raw < v) v = raw;
  double out = MIN_VOLUME_TARGET;
  if (v > out) out = v;
  return out;
}

// Reaching the target exactly counts as met. A NaN volume compares false and so does not meet it.
bool VolumeTarget::is_met(double current_volume) const { return current_volume >= calculate(); }

double VolumeTarget::shortfall(double current_volume) const {
  const double d = calculate() - current_volume;
  // A surplus is reported as zero, not as a negative need: against a target of 0.6, a volume of
  // 0.45 leaves 0.15 and a volume of 0.75 leaves 0.0.
  return d > 0.0 ? d : 0.0;
}

std::string VolumeTarget::str() const {
  return "VolumeTarget(base=" + float_repr(base_requirement) + ", risk=" + float_repr(risk_factor) +
         ", urgency=" + float_repr(urgency_discount) + ", reversible=" +
         float_repr(reversibility_discount) + ") -> " + fixed3(calculate());
}

// ---------------------------------------------------------------------------
// Learning steps

LearningStep::LearningStep(double delta, double effort_, std::optional<base::Timestamp> ts,
                           std::optional<std::string> ctx, const base::Clock& clock)
    : understanding_delta(delta),
      effort(effort_),
      timestamp(ts ? *ts : clock.now()),
      context(std::move(ctx)) {
  // A NaN effort would poison every window it falls into: refuse it too.
  if (!(effort > 0.0)) throw base::ValueError("effort must be > 0, got " + float_repr(effort));
}

// The JSON type keeps insertion order, so the order of these assignments is the key order of the
// record. A missing context is still written, as null, which from_dict reads back as missing.
Json LearningStep::to_dict() const {
  Json out = Json::object();
  out["understanding_delta"] = understanding_delta;
  out["effort"] = effort;
  out["timestamp"] = base::format_iso(timestamp);
  out["context"] = context ? Json(*context) : Json(nullptr);
  return out;
}

namespace {

// A JSON number (integers, reals and booleans count) as a double.
std::optional<double> json_number(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  // Integers beyond 2^53 may be rounded by the conversion to double.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  // Null, text, lists and objects give no value instead of throwing, so the caller can note the
  // field and go on checking the others.
  return std::nullopt;
}

// Throws one ValueError naming every bad field of a record, if any.
void raise_if_bad(const char* record, const std::vector<std::string>& bad) {
  if (bad.empty()) return;
  std::string msg = std::string("invalid ") + record + " record: ";
  for (std::size_t i = 0; i < bad.size(); ++i) msg += (i ? "; " : "") + bad[i];
  throw base::ValueError(msg);
}

}  // namespace

// Only understanding_delta is required. Wrong types are gathered in a list and reported together;
// the rule that effort is above zero is left to the constructor at the end.
LearningStep LearningStep::from_dict(const Json& data, const base::Clock& clock) {
  if (!data.is_object())
    throw base::ValueError(std::string("LearningStep record must be a mapping, got ") + json_kind(data));
  auto delta_it = data.find("understanding_delta");
  if (delta_it == data.end()) throw base::KeyError("'understanding_delta'");

  std::vector<std::string> bad;
  double delta = 0.0;
  if (auto d = json_number(*delta_it)) {
    delta = *d;
  } else {
    bad.push_back(std::string("understanding_delta: expected a number, got ") + json_kind(*delta_it));
  }
  // The default applies only when the key is absent. An explicit null is reported as a bad field,
  // whereas a null timestamp or context counts as absent.
  double effort = 1.0;
  if (auto it = data.find("effort"); it != data.end()) {
    if (auto e = json_number(*it)) {
      effort = *e;
    } else {
      bad.push_back(std::string("effort: expected a number, got ") + json_kind(*it));
    }
  }
  // If this stays empty, the constructor stamps the step with the current time of the given clock.
  std::optional<base::Timestamp> ts;
  if (auto it = data.find("timestamp"); it != data.end() && !it->is_null()) {
    if (it->is_string()) {
      // A text that is no ISO 8601 time throws the parser's ValueError.
      ts = base::parse_timestamp(it->get_ref<const std::string&>());
    } else {
      bad.push_back(std::string("timestamp: expected ISO 8601 text, got ") + json_kind(*it));
    }
  }
  std::optional<std::string> context;
  if (auto it = data.find("context"); it != data.end() && !it->is_null()) {
    if (it->is_string()) {
      context = it->get<std::string>();
    } else {
      bad.push_back(std::string("context: expected text or null, got ") + json_kind(*it));
    }
  }
  // Must come before the construction below: a field that failed its check still holds its default
  // here, and would otherwise pass as real data.
  raise_if_bad("LearningStep", bad);
  return LearningStep(delta, effort, ts, std::move(context), clock);
}

// ---------------------------------------------------------------------------
// Learning-rate monitor

LearningRateMonitor::LearningRateMonitor(double min_rate, int recent_window, int comparison_window,
                                         const base::Clock& clock)
    : min_useful_rate(min_rate),
      recent_window_(recent_window),
      comparison_window_(comparison_window),
      clock_(&clock) {
  // A window below 1 would compare nothing with something (or read past the
  // kept steps); refuse it instead of producing a meaningless rate.
  if (recent_window < 1)
    throw base::ValueError("recent_window must be >= 1, got " + std::to_string(recent_window));
  if (comparison_window < 1)
    throw base::ValueError("comparison_window must be >= 1, got " +
                           std::to_string(comparison_window));
}

// The mutex is not copied: the new monitor has its own, and the assignment below copies the data
// with both locked.
LearningRateMonitor::LearningRateMonitor(const LearningRateMonitor& other) { *this = other; }

LearningRateMonitor& LearningRateMonitor::operator=(const LearningRateMonitor& other) {
  // Without this check, self-assignment would try to lock the same mutex twice.
  if (this == &other) return *this;
  // Takes both mutexes with deadlock avoidance, so one thread running a = b while another runs b =
  // a cannot block each other for good.
  std::scoped_lock lock(mutex_, other.mutex_);
  min_useful_rate = other.min_useful_rate;
  recent_window_ = other.recent_window_;
  comparison_window_ = other.comparison_window_;
  clock_ = other.clock_;
  kept_ = other.kept_;
  total_steps_ = other.total_steps_;
  total_understanding_ = other.total_understanding_;
  total_effort_ = other.total_effort_;
  return *this;
}

// The caller holds mutex_, or owns a monitor that no other thread can see yet, as from_dict does.
// The totals are updated before the step is moved away, and they go on counting steps that the
// trimming drops.
void LearningRateMonitor::record_locked(LearningStep&& step) {
  total_understanding_ += step.understanding_delta;
  total_effort_ += step.effort;
  ++total_steps_;
  kept_.push_back(std::move(step));
  // Each window is cast before the addition, so the sum is not computed in int. With windows of 3
  // and 5, eight steps are kept and the ninth pushes out the oldest.
  const auto keep = static_cast<std::size_t>(recent_window_) + static_cast<std::size_t>(comparison_window_);
  while (kept_.size() > keep) kept_.pop_front();
}

void LearningRateMonitor::record(LearningStep step) {
  std::lock_guard lock(mutex_);
  record_locked(std::move(step));
}

void LearningRateMonitor::record_simple(double understanding_delta, double effort,
                                        std::optional<std::string> context) {
  // Built before the lock is taken: an effort the constructor refuses throws here, with no total
  // or kept step changed.
  LearningStep step(understanding_delta, effort, std::nullopt, std::move(context), *clock_);
  std::lock_guard lock(mutex_);
  record_locked(std::move(step));
}

// The caller must hold mutex_. The result carries the rate, both efficiencies, the stop flag and a
// readable reason.
LearningRateResult LearningRateMonitor::compute_rate_locked() const {
  LearningRateResult r;
  const std::int64_t total = total_steps_;
  const std::int64_t min_required =
      static_cast<std::int64_t>(recent_window_) + static_cast<std::int64_t>(comparison_window_);
  r.total_steps = total;
  // Too little history never asks for a stop. With windows of 3 and 5, seven steps still return
  // rate 1.0, and the eighth allows the first comparison.
  if (total < min_required) {
    r.rate = 1.0;
    r.should_terminate = false;
    r.reason = "Insufficient history (" + std::to_string(total) + " < " + std::to_string(min_required) +
               " steps)";
    return r;
  }
  // Here every kept step is inside the two windows: the last recent_window
  // are the recent window, the comparison_window before them the earlier one.
  const auto split = kept_.end() - recent_window_;
  // The ranges are half-open, so the step at split belongs to the recent window only. With eight
  // kept steps and windows of 3 and 5, positions 0 to 4 are earlier and 5 to 7 recent.
  r.recent_efficiency = window_efficiency(split, kept_.end());
  r.earlier_efficiency = window_efficiency(kept_.begin(), split);

  // Keeps the division below away from a zero or negative divisor, where the ratio would be
  // undefined or have a misleading sign.
  if (r.earlier_efficiency <= 0.0) {
    if (r.recent_efficiency <= 0.0) {
      r.rate = 0.0;
      r.reason = "Both recent and earlier learning near zero - stuck";
    } else {
      r.rate = 1.0;
      r.reason = "Earlier learning was zero but recent is positive - improving";
    }
  } else {
    // An earlier efficiency of 0.4 and a recent one of 0.1 give a rate of 0.25. A negative recent
    // efficiency gives a negative rate.
    r.rate = r.recent_efficiency / r.earlier_efficiency;
    if (r.rate < min_useful_rate) {
      r.reason = "Learning rate " + fixed3(r.rate) + " < " + float_repr(min_useful_rate) +
                 " - diminishing returns";
    } else {
      r.reason = "Learning rate " + fixed3(r.rate) + " - continue learning";
    }
  }
  // One strict comparison decides for all the branches above, so a rate equal to the threshold
  // continues. The stuck case, with rate 0.0, therefore stops only when min_useful_rate is above
  // zero.
  r.should_terminate = r.rate < min_useful_rate;
  return r;
}

LearningRateResult LearningRateMonitor::compute_rate() const {
  std::lock_guard lock(mutex_);
  return compute_rate_locked();
}

double LearningRateMonitor::get_total_understanding() const {
  std::lock_guard lock(mutex_);
  return total_understanding_;
}

double LearningRateMonitor::get_total_effort() const {
  std::lock_guard lock(mutex_);
  return total_effort_;
}

// Counts steps recorded, not steps kept: with windows of 3 and 5, twenty recorded steps give 20
// although eight are held.
std::size_t LearningRateMonitor::size() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(total_steps_);
}

// Threshold, window sizes and clock stay as they are. The next rate falls back to the
// insufficient-history answer until both windows fill again.
void LearningRateMonitor::clear() {
  std::lock_guard lock(mutex_);
  kept_.clear();
  total_steps_ = 0;
  total_understanding_ = 0.0;
  total_effort_ = 0.0;
}

// One lock covers the whole record, so history and totals belong to the same moment. The history
// holds only the kept steps, which is why the totals are written beside it.
Json LearningRateMonitor::to_dict() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  out["min_useful_rate"] = min_useful_rate;
  out["recent_window"] = recent_window_;
  out["comparison_window"] = comparison_window_;
  Json history = Json::array();
  for (const auto& s : kept_) history.push_back(s.to_dict());
  out["history"] = std::move(history);
  out["total_steps"] = total_steps_;
  out["total_understanding"] = total_understanding_;
  out["total_effort"] = total_effort_;
  return out;
}

// Works in stages: check the types, build the monitor, replay the history, then restore the
// totals. Absent settings take their defaults; window sizes below 1 are refused by the
// constructor.
LearningRateMonitor LearningRateMonitor::from_dict(const Json& data, const base::Clock& clock) {
  if (!data.is_object())
    throw base::ValueError(std::string("LearningRateMonitor record must be a mapping, got ") +
                           json_kind(data));
  std::vector<std::string> bad;
  double min_rate = MIN_USEFUL_LEARNING_RATE;
  int recent = DEFAULT_RECENT_WINDOW;
  int comparison = DEFAULT_COMPARISON_WINDOW;
  if (auto it = data.find("min_useful_rate"); it != data.end()) {
    if (auto v = json_number(*it)) {
      min_rate = *v;
    } else {
      bad.push_back(std::string("min_useful_rate: expected a number, got ") + json_kind(*it));
    }
  }
  auto read_window = [&](const char* key, int& out) {
    auto it = data.find(key);
    if (it == data.end()) return;
    // The value is read as 64 bits and checked before narrowing, so 3000000000 is reported instead
    // of being cut to an int. A real such as 3.0 is refused too.
    if (it->is_number_integer() && it->get<std::int64_t>() >= INT32_MIN &&
        it->get<std::int64_t>() <= INT32_MAX) {
      out = static_cast<int>(it->get<std::int64_t>());
    } else {
      bad.push_back(std::string(key) + ": expected an integer, got " + json_kind(*it));
    }
  };
  read_window("recent_window", recent);
  read_window("comparison_window", comparison);
  // Lets the replay loop run unchanged when no history is given. The pointer avoids copying the
  // list, and both things it may point to outlive its use.
  const Json empty = Json::array();
  const Json* history = &empty;
  if (auto it = data.find("history"); it != data.end()) {
    if (it->is_array()) {
      history = &*it;
    } else {
      bad.push_back(std::string("history: expected a list, got ") + json_kind(*it));
    }
  }
  raise_if_bad("LearningRateMonitor", bad);

  LearningRateMonitor monitor(min_rate, recent, comparison, clock);
  // Replaying through record_locked applies the usual trimming and sums. No lock is needed because
  // the monitor is still local; one bad element abandons the whole load.
  for (const auto& element : *history) monitor.record_locked(LearningStep::from_dict(element, clock));

  // Totals written by to_dict cover steps that are no longer kept.
  auto steps_it = data.find("total_steps");
  auto und_it = data.find("total_understanding");
  auto eff_it = data.find("total_effort");
  // The three totals come together or not at all. Without them, the sums from the replay stand.
  if (steps_it != data.end() || und_it != data.end() || eff_it != data.end()) {
    std::optional<double> und = und_it != data.end() ? json_number(*und_it) : std::nullopt;
    std::optional<double> eff = eff_it != data.end() ? json_number(*eff_it) : std::nullopt;
    // The history is part of the total, so eight listed steps accept a total of 20 but refuse a
    // total of 5.
    const bool steps_ok = steps_it != data.end() && steps_it->is_number_integer() &&
                          steps_it->get<std::int64_t>() >= static_cast<std::int64_t>(history->size());
    if (!steps_ok || !und || !eff) {
      throw base::ValueError(
          "invalid LearningRateMonitor record: total_steps, total_understanding and total_effort "
          "must be given together, with total_steps at least the length of history");
    }
    // Assigned, not added: the replay has already counted the listed steps, and the stored totals
    // include them as well.
    monitor.total_steps_ = steps_it->get<std::int64_t>();
    monitor.total_understanding_ = *und;
    monitor.total_effort_ = *eff;
  }
  return monitor;
}

std::string LearningRateMonitor::str() const {
  std::lock_guard lock(mutex_);
  // Uses the locked variant because this method already holds the mutex, which also makes the step
  // count and the rate agree.
  const LearningRateResult r = compute_rate_locked();
  return "LearningRateMonitor(steps=" + std::to_string(total_steps_) + ", rate=" + fixed3(r.rate) +
         ", terminate=" + (r.should_terminate ? "True" : "False") + ")";
}

// ---------------------------------------------------------------------------
// Continue-or-stop rule

std::pair<bool, std::string> should_continue_learning(double current_volume,
                                                      const VolumeTarget& volume_target,
                                                      const LearningRateMonitor& learning_monitor,
                                                      bool allow_dark_spot_exploration) {
  // Checked before the monitor: once the volume is reached, learning stops even if the rate is
  // still high.
  if (volume_target.is_met(current_volume)) {
    return {false, "Volume target met (" + fixed3(current_volume) + " >= " +
                       fixed3(volume_target.calculate()) + ")"};
  }
  // Taken once, so the decision and its text rest on the same figures even while other threads
  // record steps.
  const LearningRateResult rate = learning_monitor.compute_rate();
  if (rate.should_terminate) {
    // The flag overrides only the stop for low rate; a met target has already returned above.
    if (allow_dark_spot_exploration) return {true, "Low learning rate but dark spot exploration enabled"};
    return {false, "Diminishing returns (" + rate.reason + ")"};
  }
  // With a target of 0.6, a volume of 0.45 and a rate of 0.8 the text reads "Continue: need 0.150
  // more volume, rate=0.800".
  return {true, "Continue: need " + fixed3(volume_target.shortfall(current_volume)) +
                    " more volume, rate=" + fixed3(rate.rate)};
}

}  // namespace orvel::core
