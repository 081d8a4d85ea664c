#pragma once
// The diminishing-returns stopping rule: a volume target says how much
// understanding a bounded work loop must gather, a learning-rate monitor says
// whether further work still pays, and should_continue_learning joins both.
//
// Targets are plain values. The monitor holds a mutex of its own, because the
// retriever's monitor is reached from every recall thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "orvel/base/time.hpp"

namespace orvel::core {

// ---------------------------------------------------------------------------
// Volume targets

inline constexpr double MIN_VOLUME_TARGET = 0.0;
inline constexpr double MAX_VOLUME_TARGET = 1.0;

enum class VolumeTargetPreset : std::uint8_t { EXPLORATORY, STANDARD, CRITICAL, ETHICAL_REASONING };

// "exploratory", "standard", "critical", "ethical_reasoning".
std::string_view to_string(VolumeTargetPreset preset);
// Exact value text only; anything else throws ValueError.
VolumeTargetPreset parse_volume_target_preset(std::string_view value);

// Named construction values: VolumeTarget({.base_requirement = 0.6, .reversibility_discount = 0.3}).
struct VolumeTargetFields {
  double base_requirement = 0.6;
  double risk_factor = 0.0;
  double urgency_discount = 0.0;
  double reversibility_discount = 0.0;
};

class VolumeTarget {
 public:
  // Validated once here; later assignments are not checked (calculate clamps).
  double base_requirement = 0.6;        // 0.0 to 1.0
  double risk_factor = 0.0;             // >= 0.0, multiplies by (1 + risk)
  double urgency_discount = 0.0;        // 0.0 to 1.0, multiplies by (1 - urgency)
  double reversibility_discount = 0.0;  // 0.0 to 1.0, multiplies by (1 - reversibility)

  // Throws ValueError "<field> must be ..., got <value>" for the first bad
  // field (base, risk, urgency, reversibility); logs a warning for an urgency
  // above 0.5.
  VolumeTarget();
  explicit VolumeTarget(const VolumeTargetFields& fields);
  VolumeTarget(double base_requirement, double risk_factor = 0.0, double urgency_discount = 0.0,
               double reversibility_discount = 0.0);

  static VolumeTarget from_preset(VolumeTargetPreset preset);

  // The required volume, clamped to [MIN_VOLUME_TARGET, MAX_VOLUME_TARGET];
  // a NaN product gives MAX_VOLUME_TARGET.
  double calculate() const;
  bool is_met(double current_volume) const;
  // How much volume is still missing; never negative.
  double shortfall(double current_volume) const;

  // "VolumeTarget(base=0.6, risk=0.0, urgency=0.0, reversible=0.0) -> 0.600"
  std::string str() const;

  friend bool operator==(const VolumeTarget&, const VolumeTarget&) = default;
};

// ---------------------------------------------------------------------------
// Learning-rate monitor

inline constexpr double MIN_USEFUL_LEARNING_RATE = 0.1;
inline constexpr int DEFAULT_RECENT_WINDOW = 5;
inline constexpr int DEFAULT_COMPARISON_WINDOW = 10;

struct LearningStep {
  double understanding_delta = 0.0;
  double effort = 1.0;  // > 0
  base::Timestamp timestamp;
  std::optional<std::string> context;

  // Throws ValueError "effort must be > 0, got <effort>" (a NaN effort too).
  // Without a timestamp the clock's current time is taken.
  LearningStep(double understanding_delta, double effort = 1.0,
               std::optional<base::Timestamp> timestamp = std::nullopt,
               std::optional<std::string> context = std::nullopt,
               const base::Clock& clock = base::system_clock());

  double efficiency() const { return understanding_delta / effort; }

  // {"understanding_delta", "effort", "timestamp" (ISO with +00:00), "context"}
  nlohmann::ordered_json to_dict() const;
  // "understanding_delta" is required (KeyError); "effort" defaults to 1.0;
  // "timestamp" text is parsed as ISO 8601, absent or null is now; "context"
  // defaults to null. Wrong kinds throw ValueError naming the fields.
  static LearningStep from_dict(const nlohmann::ordered_json& data,
                                const base::Clock& clock = base::system_clock());
};

struct LearningRateResult {
  double rate = 1.0;
  bool should_terminate = false;
  std::string reason;
  double recent_efficiency = 0.0;
  double earlier_efficiency = 0.0;
  std::int64_t total_steps = 0;
};

// Records one step per unit of work and compares the efficiency of the last
// `recent_window` steps with that of the `comparison_window` steps before
// them. Only those steps are kept; the totals over the whole history are
// running sums, so memory stays bounded for the life of an agent while every
// result is the same as with the full history. Thread-safe.
class LearningRateMonitor {
 public:
  // Public and unchecked, as the threshold is only compared against.
  double min_useful_rate = MIN_USEFUL_LEARNING_RATE;

  // Throws ValueError for a window below 1.
  explicit LearningRateMonitor(double min_useful_rate = MIN_USEFUL_LEARNING_RATE,
                               int recent_window = DEFAULT_RECENT_WINDOW,
                               int comparison_window = DEFAULT_COMPARISON_WINDOW,
                               const base::Clock& clock = base::system_clock());
  LearningRateMonitor(const LearningRateMonitor& other);
  LearningRateMonitor& operator=(const LearningRateMonitor& other);

  // Fixed at construction: the kept steps are sized by them.
  int recent_window() const { return recent_window_; }
  int comparison_window() const { return comparison_window_; }

  void record(LearningStep step);
  // Builds the step (timestamp now) and records it; a refused effort throws
  // and records nothing.
  void record_simple(double understanding_delta, double effort = 1.0,
                     std::optional<std::string> context = std::nullopt);

  LearningRateResult compute_rate() const;
  bool should_terminate() const { return compute_rate().should_terminate; }
  double get_rate() const { return compute_rate().rate; }
  double get_total_understanding() const;
  double get_total_effort() const;

  // Number of steps recorded since construction or the last clear().
  std::size_t size() const;
  void clear();

  // {"min_useful_rate", "recent_window", "comparison_window", "history",
  //  "total_steps", "total_understanding", "total_effort"}; "history" holds the
  // kept steps oldest first, the three totals carry the rest of the history.
  nlohmann::ordered_json to_dict() const;
  // Missing settings take the module defaults; "history" elements are read
  // with LearningStep::from_dict. The totals are taken from the record when
  // present, otherwise summed over "history". Any bad element aborts the load.
  static LearningRateMonitor from_dict(const nlohmann::ordered_json& data,
                                       const base::Clock& clock = base::system_clock());

  // "LearningRateMonitor(steps=3, rate=1.000, terminate=False)"
  std::string str() const;

  // Pooled efficiency of a run of steps: sum of deltas over sum of efforts;
  // 0.0 for no steps or an effort sum of 0 or less.
  template <typename It>
  static double window_efficiency(It first, It last) {
    if (first == last) return 0.0;
    double understanding = 0.0;
    double effort = 0.0;
    for (It it = first; it != last; ++it) {
      understanding += it->understanding_delta;
      effort += it->effort;
    }
    if (effort <= 0.0) return 0.0;
    return understanding / effort;
  }

 private:
  void record_locked(LearningStep&& step);
  LearningRateResult compute_rate_locked() const;

  mutable std::mutex mutex_;
  int recent_window_;
  int comparison_window_;
  const base::Clock* clock_;
  std::deque<LearningStep> kept_;  // at most recent_window + comparison_window, oldest first
  std::int64_t total_steps_ = 0;
  double total_understanding_ = 0.0;
  double total_effort_ = 0.0;
};

// ---------------------------------------------------------------------------
// Continue-or-stop rule

// (continue, reason). A met target always stops; a diminishing-returns verdict
// stops unless allow_dark_spot_exploration; otherwise work goes on.
std::pair<bool, std::string> should_continue_learning(double current_volume,
                                                      const VolumeTarget& volume_target,
                                                      const LearningRateMonitor& learning_monitor,
                                                      bool allow_dark_spot_exploration = false);

}  // namespace orvel::core
