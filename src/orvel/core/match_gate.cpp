/*
 * Condenses the match strengths of recall rows into a small JSON verdict. Both coverage_block
 * overloads extract one optional strength per row and pass the list to
 * coverage_block_from_strengths, which takes the maximum and compares it with
 * match_gate_threshold.
 */
#include "orvel/core/match_gate.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"

namespace orvel::core {

namespace {

const base::Logger& match_gate_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.coverage");
  return log;
}

// A strength that is not a JSON number, such as the string "0.9", counts as absent, as does a row
// that is not an object.
std::optional<double> row_strength(const nlohmann::ordered_json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("match_strength");
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

double match_gate_threshold() {
  const std::string name(MATCH_GATE_THRESHOLD_ENV);
  auto raw = base::get_env(name);
  if (!raw || base::is_blank(*raw)) return DEFAULT_MATCH_GATE_THRESHOLD;
  const std::string fallback = base::float_repr(DEFAULT_MATCH_GATE_THRESHOLD);
  auto value = base::try_py_float(*raw);
  if (!value) {
    match_gate_logger()->warn("{}={} is not a number; using default {}", name, base::py_repr(*raw),
                   fallback);
    return DEFAULT_MATCH_GATE_THRESHOLD;
  }
  // The negated range test also rejects NaN, which fails both comparisons; testing for below 0 or
  // above 1 would let it through.
  if (!(*value >= 0.0 && *value <= 1.0)) {
    match_gate_logger()->warn("{}={} is outside [0.0, 1.0]; using default {}", name, base::py_repr(*raw),
                   fallback);
    return DEFAULT_MATCH_GATE_THRESHOLD;
  }
  return *value;
}

nlohmann::ordered_json coverage_block_from_strengths(
    std::span<const std::optional<double>> strengths) {
  std::optional<double> best;
  for (const auto& s : strengths)
    if (s && (!best || *s > *best)) best = *s;
  // "none" also stands when the best strength is below the gate: at the default 0.6438, strengths
  // of 0.5 and nullopt give "none", while exactly 0.6438 gives "covered".
  const char* verdict = "none";
  if (!strengths.empty()) {
    if (!best)
      verdict = "unknown";
    else if (*best >= match_gate_threshold())
      verdict = "covered";
  }
  nlohmann::ordered_json block = nlohmann::ordered_json::object();
  block["verdict"] = verdict;
  block["best_match_strength"] = best ? nlohmann::ordered_json(*best) : nlohmann::ordered_json();
  return block;
}

nlohmann::ordered_json coverage_block(std::span<const nlohmann::ordered_json> nodes) {
  std::vector<std::optional<double>> strengths;
  strengths.reserve(nodes.size());
  for (const auto& row : nodes) strengths.push_back(row_strength(row));
  return coverage_block_from_strengths(strengths);
}

nlohmann::ordered_json coverage_block(const nlohmann::ordered_json& nodes) {
  // A value that is not an array is treated as no rows, giving "none" with a null strength.
  if (!nodes.is_array()) return coverage_block(std::span<const nlohmann::ordered_json>{});
  std::vector<std::optional<double>> strengths;
  strengths.reserve(nodes.size());
  for (const auto& row : nodes) strengths.push_back(row_strength(row));
  return coverage_block_from_strengths(strengths);
}

}  // namespace orvel::core
