#pragma once
// Shared by the thought connectors' source files.
#include <optional>
#include <string>
#include <vector>

#include "orvel/clustering/thought_connector.hpp"

namespace orvel::clustering::connector_detail {

// The distinct items of `mine` that `theirs` also holds, in the order of
// `mine` (exact, case-sensitive comparison).
std::vector<std::string> shared_items(const std::vector<std::string>& mine,
                                      const std::vector<std::string>& theirs);

// "0.88": fixed point, two decimals.
std::string two_decimals(double value);

// The parts joined by `separator`.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// "Shared entities: a, b, c" over the first three items (nothing when empty).
void append_shared(std::vector<std::string>& parts, std::string_view label,
                   const std::vector<std::string>& items);

// A new edge from source to target: `type` and `subtype`, bidirectional,
// current = initial = peak = similarity × multiplier clamped to 0..1.
ConnectorEdgePtr build_edge(const core::MemoryNode& source_node, const core::MemoryNode& target_node,
                            const ConnectionCandidate& candidate, const ConnectionContext& context,
                            std::optional<std::string> subtype);

}  // namespace orvel::clustering::connector_detail
