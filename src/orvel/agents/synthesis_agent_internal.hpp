#pragma once
// Helpers shared by the synthesis agent's source files.
#include "orvel/base/log.hpp"

namespace orvel::agents::synthesis_detail {

// The one logger of the synthesis agent, "orvel.events.synthesis_agent".
const base::Logger& synthesis_agent_logger();

}  // namespace orvel::agents::synthesis_detail
