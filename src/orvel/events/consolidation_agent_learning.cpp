// The consolidation agent's stopping rule and its learning-step reports.
#include <string>

#include "orvel/events/consolidation_agent.hpp"
#include "orvel/events/consolidation_agent_internal.hpp"

namespace orvel::events {

bool ConsolidationAgent::_should_continue_consolidating() { return true; }

void ConsolidationAgent::_emit_skip_heartbeat() {}

// Turns one learning step into a small score, the reported similarity or confidence times 0.05. A
// merge with similarity 0.9 gives 0.045, and one without the key gives 0.95 * 0.05 = 0.0475. A
// failed step, or an operation other than these two, scores 0.
double ConsolidationAgent::_compute_understanding_from_consolidation(std::string_view operation_type, bool success,
                                                                     const base::Json& details) {
  if (!success) return 0.0;
  auto number_or = [&details](const char* key, double fallback) {
    const auto it = details.find(key);
    // A value that is present but not a number also takes the fallback, since get<double>() would
    // throw on text.
    return it != details.end() && it->is_number() ? it->get<double>() : fallback;
  };
  if (operation_type == "merge") return number_or("similarity", 0.95) * 0.05;
  if (operation_type == "promotion") return number_or("confidence", 0.85) * 0.05;
  return 0.0;
}

void ConsolidationAgent::record_consolidation_progress(std::string_view operation_type, bool success,
                                                       const base::Json& details) {
  // Details that are not a map count as an empty one, so the score then rests on the fallbacks.
  const base::Json& given = details.is_object() ? details : base::Json::object();
  const double understanding = _compute_understanding_from_consolidation(operation_type, success, given);
  // Failures are recorded too, with 0.0 and a label such as "merge:failed".
  learning_monitor_.record_simple(understanding, 1.0,
                                  std::string(operation_type) + ":" + (success ? "success" : "failed"));
}

}  // namespace orvel::events
