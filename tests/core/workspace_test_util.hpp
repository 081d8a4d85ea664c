#pragma once
// Shared pieces of the workspace tests.
#include <initializer_list>
#include <string>
#include <utility>

#include "orvel/core/workspace.hpp"
#include "support/fake_clock.hpp"

namespace orvel::core::workspace_test {

// Only the "recall" weight is set, so a nomination's score is its recall
// strength exactly.
inline WorkspaceConfig::Fields recall_only_fields() {
  WorkspaceConfig::Fields f;
  f.w_event = f.w_agent = f.w_goal = f.w_affect = f.w_recency = 0.0;
  return f;
}

// An element that carries its id, as agents' nodes do.
struct Candidate {
  std::string id;
};

inline WorkspaceSignals recall(double strength) { return {{"recall", strength}}; }

inline WorkspaceView make_view(std::initializer_list<std::pair<std::string, double>> entries) {
  WorkspaceView v;
  for (const auto& [id, a] : entries) v.insert_or_assign(id, a);
  return v;
}

}  // namespace orvel::core::workspace_test
