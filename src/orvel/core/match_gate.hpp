#pragma once
// The recall match gate: whether the strongest match among a recall's rows is
// strong enough for the question to count as covered by memory. The verdict
// only annotates the answer; no row is removed or reordered because of it.
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {

inline constexpr double DEFAULT_MATCH_GATE_THRESHOLD = 0.6438;
inline constexpr std::string_view MATCH_GATE_THRESHOLD_ENV = "ORVEL_MATCH_GATE_THRESHOLD";

// The gate in [0.0, 1.0]: ORVEL_MATCH_GATE_THRESHOLD when it holds a number in
// range, else the default (a bad value is warned about at every call). Read at
// every call; never throws.
double match_gate_threshold();

// {"verdict": "covered" | "none" | "unknown", "best_match_strength": real | null}
// for the rows of a recall answer (JSON maps; only "match_strength" is read,
// absent or null when a row has none). No rows: "none"; rows without any
// strength: "unknown"; otherwise "covered" when the best strength reaches the
// gate. The environment is read only in the last case.
nlohmann::ordered_json coverage_block(std::span<const nlohmann::ordered_json> nodes);
// The same for a JSON array of rows.
nlohmann::ordered_json coverage_block(const nlohmann::ordered_json& nodes);
// The same from the rows' strengths alone, in row order (nullopt: none).
nlohmann::ordered_json coverage_block_from_strengths(
    std::span<const std::optional<double>> strengths);

}  // namespace orvel::core
