// Conventions every verb shares: error records, id resolution, valid-time
// parsing, and the time helpers the verbs' records use.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_views.hpp"
#include "orvel/core/valid_time.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"

namespace orvel::server {
namespace detail {

// Turns failures and raw arguments into forms the verbs can share: JSON error records, resolved
// node ids, parsed dates and plain integers. The text checks, the prefix resolver and the
// valid-time parser report a bad argument through invalid_param, so a caller gets a record with
// "error" and "error_type" instead of an exception; json_to_int throws instead. The log helpers
// append the exception's message and pick the level from whether a stop was asked for. Lookups
// that find nothing, or run before a graph exists, come back empty, and the caller has to word
// that answer.
const base::Logger& log() {
  static const base::Logger& logger = base::get_logger("orvel.server.engine");
  return logger;
}

namespace {
std::string trace_of(const std::exception& exc) {
  return std::string("\nTraceback: ") + exc.what();
}
}  // namespace

void warn_with_trace(std::string_view message, const std::exception& exc) {
  log()->warn("{}{}", message, trace_of(exc));
}

void debug_with_trace(std::string_view message, const std::exception& exc) {
  log()->debug("{}{}", message, trace_of(exc));
}

void warn_unless_stopped(std::string_view verb, std::string_view failure, const std::exception& exc) {
  // Either sign is enough: an error of another type that arrives while the interrupt flag is up is
  // also logged at debug level, as a result of the stop.
  if (dynamic_cast<const platform::Interrupted*>(&exc) != nullptr || platform::interrupt_requested())
    debug_with_trace(fmt::format("orvel {} ended by the stop signal", verb), exc);
  else
    warn_with_trace(failure, exc);
}

void undo_unless_changed(core::MemoryGraph& graph, const std::string& id, const std::shared_ptr<core::MemoryNode>& node,
                         std::string_view verb, const std::function<bool()>& still_ours,
                         const std::function<void()>& undo) {
  // Carries the outcome out of the locked block, so that the reindexing and the warning below run
  // after this function has let go of the graph's lock.
  bool undone = false;
  {
    auto graph_held = graph.lock();
    // Compares the node object, not its content: another object under the same id fails the test,
    // and still_ours is then not called.
    if (graph.get_raw_node(id) == node && still_ours()) {
      undo();
      undone = true;
    }
  }
  if (undone)
    graph.update_node(node);
  else
    log()->warn("orvel {}: node {} was changed by another writer meanwhile; left as it is", verb, base::short_id(id));
}

base::Json invalid_param(std::string message) {
  base::Json err = base::Json::object();
  err["error"] = std::move(message);
  err["error_type"] = "invalid_param";
  return err;
}

std::optional<base::Json> invalid_text(std::initializer_list<TextField> fields) {
  // The first fault in list order is the one reported; the fields after it are not looked at.
  for (const auto& [name, value] : fields)
    if (auto fault = base::utf8_text_fault(name, value)) return invalid_param(std::move(*fault));
  return std::nullopt;
}

std::optional<base::Json> invalid_text(const base::Json& value, const std::string& path) {
  if (auto fault = base::json_utf8_fault(value, path)) return invalid_param(std::move(*fault));
  return std::nullopt;
}

base::Json isoz(const std::optional<base::Timestamp>& t) {
  auto text = core::isoz(t);
  if (!text) return nullptr;
  return *text;
}

}  // namespace detail

// ---- engine conventions ---------------------------------------------------------------

Json OrvelEngine::_not_found(const std::string& node_id) {
  Json out = Json::object();
  out["error"] = "Node not found: " + node_id;
  out["error_type"] = "not_found";
  return out;
}

Json OrvelEngine::_backend_error(const std::exception& exc) {
  Json out = Json::object();
  out["error"] = std::string(exc.what());
  out["error_type"] = "backend_error";
  return out;
}

std::optional<std::string> OrvelEngine::_resolve_node_id(const std::string& partial) {
  if (!_graph) return std::nullopt;
  return core::resolve_partial_node_id(*_graph, partial);
}

// There are three outcomes: an id alone, an error alone when several ids share the prefix, or both
// empty when the query is empty, no graph exists or nothing matches. A caller must handle the last
// one itself, since no error record comes with it.
std::pair<std::optional<std::string>, std::optional<Json>> OrvelEngine::_resolve_unique_node_id(
    const std::string& partial) {
  const std::string text = core::prepare_id_query(partial);
  if (text.empty() || !_graph) return {std::nullopt, std::nullopt};
  // An exact id is answered here without walking every id in the graph.
  if (_graph->has_node(text)) return {text, std::nullopt};
  std::vector<std::string> matches;
  for (auto& id : _graph->node_ids()) {
    const core::IdMatch m = core::match_node_id(id, text);
    // This holds even when prefix matches were gathered earlier in the loop: they are dropped and
    // the whole match wins.
    if (m == core::IdMatch::whole) return {std::move(id), std::nullopt};  // a whole id is never ambiguous
    if (m == core::IdMatch::prefix) matches.push_back(std::move(id));
  }
  if (matches.empty()) return {std::nullopt, std::nullopt};
  if (matches.size() == 1) return {matches.front(), std::nullopt};
  // Quotes the id as the caller typed it, not the prepared text that was compared. Two prefix
  // matches, for instance, give "matches 2 nodes".
  return {std::nullopt, detail::invalid_param("Ambiguous node id prefix: " + partial + " matches " +
                                              std::to_string(matches.size()) + " nodes; give more characters")};
}

// All or nothing: the first field that fails to parse discards the times already read, because the
// error is paired with a fresh, empty ValidTimes. Null fields are skipped and leave no entry.
std::pair<OrvelEngine::ValidTimes, std::optional<Json>> OrvelEngine::_parse_valid_time(
    const Json& observed_at, const Json& valid_from, const Json& valid_to) {
  ValidTimes out;
  const std::pair<const char*, const Json*> fields[] = {
      {"observed_at", &observed_at}, {"valid_from", &valid_from}, {"valid_to", &valid_to}};
  for (const auto& [name, value] : fields) {
    if (value->is_null()) continue;
    // A value that is not a string is parsed from its JSON text, so the number 2024 is read as
    // "2024" and fails or passes by the same rules as a string.
    const std::string text = value->is_string() ? value->get<std::string>() : value->dump();
    const auto invalid = [&, name = name] {
      return std::pair<ValidTimes, std::optional<Json>>{
          ValidTimes{}, detail::invalid_param(std::string(name) + " is not an ISO-8601 date: " + text)};
    };
    try {
      // The string_view makes this a comparison of characters; comparing the bare pointer with the
      // literal would compare addresses. Only valid_to passes true.
      auto t = core::parse_iso(std::optional<std::string_view>(text), std::string_view(name) == "valid_to");
      // A parse that yields no time without throwing adds no entry and is not an error.
      if (t) out.emplace_back(name, *t);
    } catch (const base::ValueError&) {
      return invalid();
    } catch (const core::TimeRangeError&) {  // an offset that leaves the years 1-9999
      return invalid();
    }
  }
  return {std::move(out), std::nullopt};
}

// ---- helpers ------------------------------------------------------------------------------

std::int64_t json_to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Checked before the signed case, which also answers true for unsigned
  // values: a count above 2^63-1 is as good as unbounded, never negative.
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN needs its own test: it compares false with both bounds below and would otherwise reach
    // the cast, which is undefined for it.
    if (std::isnan(d)) throw base::ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw base::ValueError("cannot convert float infinity to integer");
    // The bound sits a little under 2^63 (about 9.223e18), so the cast below stays defined; the
    // few floats between the two are refused although they would fit.
    if (d >= 9.2e18 || d <= -9.2e18) throw base::ValueError("integer out of range");
    // Rounds toward zero, so 2.7 gives 2 and -2.7 gives -2.
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) return base::py_int(value.get_ref<const std::string&>());
  // Null, arrays and objects end here.
  throw base::TypeError(std::string("int() argument must be a string, a bytes-like object or a real "
                                    "number, not '") +
                        base::py_type_name(value) + "'");
}

// The end index of a Python slice items[:n], clamped to the size. With size 5, n = 3 gives 3, n =
// 9 gives 5, n = -2 gives 3 and n = -7 gives 0.
std::size_t slice_end(std::size_t size, std::int64_t n) {
  if (n >= 0) return std::min<std::size_t>(size, static_cast<std::size_t>(n));
  // Adding 1 before negating keeps the smallest int64 from overflowing; for n = -2 this is 1 + 1 =
  // 2.
  const auto back = static_cast<std::size_t>(-(n + 1)) + 1;
  // Tested before subtracting, since the unsigned difference would wrap round to a huge index.
  return back >= size ? 0 : size - back;
}

}  // namespace orvel::server
