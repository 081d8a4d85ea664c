// The host's code that the engine runs: a failure of it of any type, and
// the calls back into the engine that such code makes on the engine's own
// thread (a close() from inside the extension builder, the embedding
// provider or a hook, a verb from inside the builder).
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/platform/signals.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"

namespace orvel::server::detail {

// ---- a failure of any type ----------------------------------------------------------------

namespace {

// The name of the type of the exception in flight, demangled where it can be.
std::string current_type_name() {
  // Null when there is no C++ exception to describe, for instance a foreign one, so the name falls
  // back to "unknown".
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

}  // namespace

bool current_failure_is_closed() {
  try {
    // A bare rethrow needs an exception in flight; outside a catch block it would terminate the
    // program. The caller's exception is still in flight after the return, so several of these
    // helpers can be called in turn.
    throw;
  } catch (const EngineClosed&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string current_failure_text() {
  try {
    throw;
  } catch (const std::exception& exc) {
    return exc.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    // Building a std::string from a null pointer is undefined, so a thrown null gets a fixed text.
    return text != nullptr ? std::string(text) : std::string("an exception of type const char*");
  } catch (...) {
    return "an exception of type " + current_type_name();
  }
}

void warn_current(std::string_view message) {
  const std::string trace = "\nTraceback: " + current_failure_text();
  if (current_failure_is_closed())
    log()->debug("{}{}", message, trace);
  else
    log()->warn("{}{}", message, trace);
}

void debug_current(std::string_view message) { log()->debug("{}\nTraceback: {}", message, current_failure_text()); }

void warn_current_unless_stopped(std::string_view verb, std::string_view failure) {
  bool stopped = platform::interrupt_requested();
  try {
    throw;
  } catch (const platform::Interrupted&) {
    stopped = true;
  } catch (...) {
  }
  if (stopped)
    debug_current(fmt::format("orvel {} ended by the stop signal", verb));
  else
    warn_current(failure);
}

base::Json backend_error_current() {
  base::Json out = base::Json::object();
  out["error"] = current_failure_text();
  out["error_type"] = "backend_error";
  return out;
}

// ---- what an extension's hook hands back ----------------------------------------------------

std::size_t drop_null_edges(std::vector<std::shared_ptr<core::MemoryEdge>>& created) {
  return static_cast<std::size_t>(std::erase(created, nullptr));
}

void warn_null_edges(std::string_view where, std::string_view hook, std::size_t dropped) {
  if (dropped == 0) return;
  log()->warn("{}: the extension's {} handed back {} null edge(s); they were dropped", where, hook, dropped);
}

// ---- host code running on this thread -----------------------------------------------------

namespace {

// The engine pointers serve only as identities to compare; nothing is reached through them here.
// Several engines can have entries on one thread.
struct ThreadCalls {
  std::vector<std::pair<const OrvelEngine*, HostCall>> running;  // innermost last
  std::vector<const OrvelEngine*> owed_closes;
  std::vector<const OrvelEngine*> closing;  // close() past its waits
};

ThreadCalls& this_thread_calls() {
  // Each thread has its own record, so no lock is needed, but a debt noted on one thread is
  // invisible to another; that is why HelperScope hands it over through an atomic flag.
  thread_local ThreadCalls calls;
  return calls;
}

}  // namespace

HostCallScope::HostCallScope(const OrvelEngine* engine, HostCall kind) {
  this_thread_calls().running.emplace_back(engine, kind);
}

// Removes the last entry without checking whose it is, so scopes must end on the thread that
// opened them, in reverse order.
HostCallScope::~HostCallScope() { this_thread_calls().running.pop_back(); }

bool in_host_call(const OrvelEngine* engine, std::optional<HostCall> kind) {
  const auto& running = this_thread_calls().running;
  // Searches the whole stack, not just the innermost call, because another engine's verb may be
  // running inside this engine's code.
  return std::any_of(running.begin(), running.end(), [&](const auto& call) {
    return call.first == engine && (!kind || call.second == *kind);
  });
}

bool runs_host_code(const OrvelEngine* engine) {
  const auto& running = this_thread_calls().running;
  return std::any_of(running.begin(), running.end(), [&](const auto& call) {
    return call.first == engine && call.second != HostCall::background_thread;
  });
}

void owe_close(const OrvelEngine* engine) {
  auto& owed = this_thread_calls().owed_closes;
  // Two close() calls from the same hook leave one debt.
  if (std::find(owed.begin(), owed.end(), engine) == owed.end()) owed.push_back(engine);
}

bool take_owed_close(const OrvelEngine* engine) {
  // The debt stays noted while an outer scope is open. If a verb's hook calls a second verb that
  // closes the engine, the inner scope gets false here and the outer one finishes the close.
  if (runs_host_code(engine)) return false;
  auto& owed = this_thread_calls().owed_closes;
  const auto it = std::find(owed.begin(), owed.end(), engine);
  if (it == owed.end()) return false;
  owed.erase(it);
  return true;
}

ClosingScope::ClosingScope(const OrvelEngine* engine) { this_thread_calls().closing.push_back(engine); }

ClosingScope::~ClosingScope() { this_thread_calls().closing.pop_back(); }

bool in_close(const OrvelEngine* engine) {
  const auto& closing = this_thread_calls().closing;
  return std::find(closing.begin(), closing.end(), engine) != closing.end();
}

VerbScope::VerbScope(OrvelEngine& engine) : engine_(engine) { scope_.emplace(&engine, HostCall::verb); }

VerbScope::~VerbScope() {
  // Must come first: while this verb's own entry is on the stack, take_owed_close would answer
  // false and the close would never be finished here.
  scope_.reset();
  if (!take_owed_close(&engine_)) return;
  try {
    engine_.close();
  } catch (...) {
    debug_current("OrvelEngine: the close made from inside the host's code failed");
  }
}

HelperScope::HelperScope(const OrvelEngine* engine, std::atomic<bool>& handed) : engine_(engine), handed_(handed) {
  scope_.emplace(engine, HostCall::verb);
}

HelperScope::~HelperScope() {
  scope_.reset();
  // Only raises the flag and does not close, because the verb's thread may be waiting to join this
  // one. The flag must outlive this scope, which holds it by reference.
  if (take_owed_close(engine_)) handed_.store(true, std::memory_order_release);
}

void take_over_close(const OrvelEngine* engine, std::atomic<bool>& handed) {
  // The exchange clears the flag, so one hand-over is taken once. Call it while the verb's
  // VerbScope is still open: that scope's end is what turns the debt into a close().
  if (handed.exchange(false, std::memory_order_acq_rel)) owe_close(engine);
}

}  // namespace orvel::server::detail
