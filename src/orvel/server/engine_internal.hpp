#pragma once
// Helpers shared by the engine's verb files (not part of the public surface).
#include <cstdint>
#include <functional>
#include <memory>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/log.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::core {
class MemoryGraph;
}

namespace orvel::server::detail {

// The engine's logger, "orvel.server.engine".
const base::Logger& log();

// The warning text with the caught error's kind and message appended, the
// nearest this build gets to a trace.
void warn_with_trace(std::string_view message, const std::exception& exc);
void debug_with_trace(std::string_view message, const std::exception& exc);
// A verb's failure: the warning `failure` with its trace, or, when the
// program's stop cut the verb short (a wait on something outside the
// process that ended on the interrupt flag), the debug line "orvel <verb>
// ended by the stop signal": no failure of the memory or the query.
void warn_unless_stopped(std::string_view verb, std::string_view failure, const std::exception& exc);

// {"error": message, "error_type": "invalid_param"}
base::Json invalid_param(std::string message);
// The invalid_param record of the first named text that is not valid UTF-8
// (such bytes are never a text: nothing of them is stored or repeated);
// nothing when every text is valid.
using TextField = std::pair<std::string_view, std::string_view>;
std::optional<base::Json> invalid_text(std::initializer_list<TextField> fields);
// The same for every text inside a JSON value, fields named from `path`.
std::optional<base::Json> invalid_text(const base::Json& value, const std::string& path);

// After the store refused a write: `undo` puts back what this call changed
// in `node`, which is then indexed again, but only while `graph` still holds
// that very node as the call left it (`still_ours`; both run under the
// graph's lock). A change another writer (a background agent) made since is
// its own, and is left with a warning naming `verb`.
void undo_unless_changed(core::MemoryGraph& graph, const std::string& id, const std::shared_ptr<core::MemoryNode>& node,
                         std::string_view verb, const std::function<bool()>& still_ours,
                         const std::function<void()>& undo);

// Whether the embedding service embeds the node: not "critical", content readable.
bool is_embeddable(const core::MemoryNode& node);

// core::isoz as a record value: null for none. Valid-time reading and the
// chronological view live in core/valid_time.hpp.
base::Json isoz(const std::optional<base::Timestamp>& t);

}  // namespace orvel::server::detail
