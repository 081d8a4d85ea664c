#pragma once
// Shared thresholds of the memory model. Fixed values, never configured.
namespace orvel::core {

inline constexpr double FACT_CONFIDENCE_THRESHOLD = 0.85;
inline constexpr double ASSUMPTION_CONFIDENCE_FLOOR = 0.5;
// An edge is strong when its current weight is strictly above this.
inline constexpr double STRONG_CONNECTION_THRESHOLD = 0.7;
// An edge is weak when its current weight is strictly below this.
inline constexpr double WEAK_CONNECTION_THRESHOLD = 0.3;
inline constexpr double NEUTRAL_VALENCE_THRESHOLD = 0.1;
// Named for the Clarionbound principle; same value as the assumption floor,
// but a separate constant.
inline constexpr double SCOPE_DRIFT_CLARION_THRESHOLD = 0.5;

}  // namespace orvel::core
