#pragma once
// Helpers shared by the engine's verb files (not part of the public surface).
#include <atomic>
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
class MemoryEdge;
}
namespace orvel::server {
class OrvelEngine;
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

// ---- a failure of any type -------------------------------------------------------
// Host code (a hook, a stage, a provider, a store) may throw what is not a
// std::exception. Called inside a catch block, these read the failure in
// flight, of any type.
//
// Its text: a std::exception's message, a thrown text itself, else the
// thrown value's type ("an exception of type int").
std::string current_failure_text();
// warn_with_trace / debug_with_trace of the failure in flight. The refusal
// of an engine that close() reached (EngineClosed) is no failure of the
// call, and is said at debug level only.
void warn_current(std::string_view message);
void debug_current(std::string_view message);
// warn_unless_stopped of the failure in flight.
void warn_current_unless_stopped(std::string_view verb, std::string_view failure);
// {"error": the failure's text, "error_type": "backend_error"}
base::Json backend_error_current();
// Whether the failure in flight is the refusal of an engine that close()
// reached (EngineClosed).
bool current_failure_is_closed();

// ---- host code running on this thread ------------------------------------------------
// What of its host's code an engine is running on the calling thread.
enum class HostCall {
  start,              // the start, with every host code it runs (the provider, a store or key
                      // holder handed in, a recall stage, the extension builder)
  embedding_pass,     // a pass over the memories without a vector (either pass), with its provider
  background_thread,  // the background pass's own thread, from its start to its end
  verb,               // a verb, with the host's code it runs (see VerbScope)
};
// Marks the calling thread as running `engine`'s host code of that kind
// while it lives (scopes nest).
class HostCallScope {
 public:
  HostCallScope(const OrvelEngine* engine, HostCall kind);
  ~HostCallScope();
  HostCallScope(const HostCallScope&) = delete;
  HostCallScope& operator=(const HostCallScope&) = delete;
};
// Whether the calling thread runs `engine`'s host code (of that kind).
bool in_host_call(const OrvelEngine* engine, std::optional<HostCall> kind = std::nullopt);
// Whether a close() on the calling thread is made from inside host code
// that the engine runs there, and so may wait for nothing: any of the kinds
// but the background pass's thread outside its pass (where that thread
// finishes such a close).
bool runs_host_code(const OrvelEngine* engine);
// A close() made from inside such code notes here that the calling thread
// owes the rest of it; take_owed_close answers whether it does, once, and
// only once the thread has left all such code of the engine (an outer call
// of it finishes the close as it returns).
void owe_close(const OrvelEngine* engine);
bool take_owed_close(const OrvelEngine* engine);

// close() past its waits, on this thread: a close() from inside the host's
// code it runs there (the store's close, the key holder's lock) returns at
// once (in_close), the close in progress doing the rest.
class ClosingScope {
 public:
  explicit ClosingScope(const OrvelEngine* engine);
  ~ClosingScope();
  ClosingScope(const ClosingScope&) = delete;
  ClosingScope& operator=(const ClosingScope&) = delete;
};
bool in_close(const OrvelEngine* engine);

// A public entry of the engine (every verb, initialize(), reclaim_space()),
// opened at its top, before it initialises or takes any lock, so that the
// start it triggers and every host call in it are covered.
// A verb that runs the host's code on this thread: the embedding provider
// (a new memory's vector, a batch's blocks, a query's), the extension's
// hooks, a host's recall stage. A close() made from inside that code returns
// at once, and this scope finishes it as the verb returns; a verb opens it
// before it takes any lock, so that the close is made with all of them let go.
class VerbScope {
 public:
  explicit VerbScope(OrvelEngine& engine);
  ~VerbScope();
  VerbScope(const VerbScope&) = delete;
  VerbScope& operator=(const VerbScope&) = delete;

 private:
  OrvelEngine& engine_;
  std::optional<HostCallScope> scope_;
};

// A thread that a verb runs the host's code on for it (a batch's embedding
// ahead): a close() made from inside that code returns at once and is handed
// to the verb as the scope ends; the verb's thread takes it over with
// take_over_close once it has joined this one, and finishes it as it returns.
class HelperScope {
 public:
  HelperScope(const OrvelEngine* engine, std::atomic<bool>& handed);
  ~HelperScope();
  HelperScope(const HelperScope&) = delete;
  HelperScope& operator=(const HelperScope&) = delete;

 private:
  const OrvelEngine* engine_;
  std::atomic<bool>& handed_;
  std::optional<HostCallScope> scope_;
};
void take_over_close(const OrvelEngine* engine, std::atomic<bool>& handed);

// ---- what an extension's hook hands back ----------------------------------------------
// Takes the null entries out of the edges a formation hook handed back
// (FormationResult.created), right where the hook returns, so that nothing
// reads, stores or counts them; answers how many it took out.
std::size_t drop_null_edges(std::vector<std::shared_ptr<core::MemoryEdge>>& created);
// The one WARNING of a verb or a window's end (`where`, "orvel remember")
// whose extension hook `hook` handed back `dropped` null edges; nothing when
// none was.
void warn_null_edges(std::string_view where, std::string_view hook, std::size_t dropped);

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
