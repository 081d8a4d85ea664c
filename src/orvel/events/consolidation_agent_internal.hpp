#pragma once
// Helpers shared by the consolidation agent's source files.
#include <string>
#include <string_view>

#include "orvel/base/log.hpp"

namespace orvel::events::consolidation_detail {

// The one logger of the consolidation agent and its optimizer.
const base::Logger& consolidation_agent_logger();

// The first 8 characters of an id, for log lines.
inline std::string id8(std::string_view id) { return std::string(id.substr(0, 8)); }

// The content itself up to 50 characters, else its first 50 and "...".
std::string content_preview(std::string_view content);

}  // namespace orvel::events::consolidation_detail
