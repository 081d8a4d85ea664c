#pragma once
// Starting the threads of a pool where the system may refuse one (EAGAIN
// under a memory, thread or process limit). A pool starts its threads
// through start_threads and works on those that started, its caller's own
// among them, so a refusal costs speed, never the work or the program.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvel::platform {

// A thread running `body`; std::system_error, as std::thread gives, when the
// system starts none.
std::thread start_thread(std::function<void()> body);

// Starts up to `count` threads at the end of `threads`, the i-th of them
// running body(i), and stops at the first that the system refuses (a
// warning names `what` and says so); the number started. What started keeps
// running: its owner stops and joins it as it would have.
std::size_t start_threads(std::vector<std::thread>& threads, std::size_t count,
                          const std::function<void(std::size_t)>& body, std::string_view what);

// What a refused thread start tells a user: `reason` (the system's text),
// then the limits that bound the starts where they are set: the processes
// (threads) of this user (RLIMIT_NPROC) and the address space (RLIMIT_AS).
// "Resource temporarily unavailable; this user's process limit
// (RLIMIT_NPROC) is 8".
std::string thread_start_refusal(std::string_view reason);

// Tests only: from the `nth` start through start_thread on (0: the next
// one), counted from this call, every start is refused as the system refuses
// one; std::nullopt: none is.
void fail_thread_starts_from(std::optional<std::size_t> nth);
// Tests only: the threads started through start_thread whose body has not
// returned yet.
std::size_t started_threads_running();

}  // namespace orvel::platform
