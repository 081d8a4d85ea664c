#pragma once
// Threads whose body hands what it throws to the thread that joins it, and
// the threads of a pool where the system may refuse one (EAGAIN under a
// memory, thread or process limit). A pool starts its threads through
// start_threads and works on those that started, its caller's own among
// them, so a refusal costs speed, never the work or the program.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvel::platform {

namespace detail {
struct ThreadOutcome;
}  // namespace detail

// A thread started by start_thread. What its body throws (an allocation
// that fails included) ends the body, never the program: it is kept for the
// thread that joins it. Owned like std::thread, except that a handle still
// joinable where it goes (its destructor, a move onto it) joins the thread
// rather than ending the program, and on the thread itself lets it go on
// alone; what the body threw is then logged.
class Thread {
 public:
  Thread() noexcept;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool joinable() const noexcept { return thread_.joinable(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

  // Waits for the body to end and throws what it threw, if anything.
  // std::system_error as std::thread::join gives (on the thread itself, say).
  void join();
  // Waits for the body to end and hands back what it threw (null: it
  // returned), for an owner that joins where it cannot throw (a destructor,
  // a stop). On the thread itself it lets the thread go on alone instead
  // and hands back null. Nothing to join: null.
  std::exception_ptr join_caught() noexcept;
  // join_caught(), what the body threw logged as a warning that names the
  // thread by `what` ("the embedding pass's thread").
  void join_logged(std::string_view what) noexcept;
  // The body goes on alone; what it throws from now on is logged.
  void detach() noexcept;

 private:
  friend Thread start_thread(std::function<void()> body);
  Thread(std::thread thread, std::shared_ptr<detail::ThreadOutcome> outcome) noexcept;
  // Joins (or, on the thread itself, detaches) a joinable thread, logging
  // what it threw: where a handle goes while its thread runs.
  void let_go() noexcept;

  std::thread thread_;
  std::shared_ptr<detail::ThreadOutcome> outcome_;
};

// A thread running `body`; std::system_error, as std::thread gives, when the
// system starts none, and std::bad_alloc when there is no memory to start
// one.
Thread start_thread(std::function<void()> body);

// Starts up to `count` threads at the end of `threads`, the i-th of them
// running body(i), and stops at the first that the system refuses (a
// warning names `what` and says so); the number started. What started keeps
// running: its owner stops and joins it as it would have, and its join hands
// back what the body threw.
std::size_t start_threads(std::vector<Thread>& threads, std::size_t count,
                          const std::function<void(std::size_t)>& body, std::string_view what);

// What a refused thread start tells a user: `reason` (the system's text),
// then the limits that bound the starts where they are set: the processes
// (threads) of this user (RLIMIT_NPROC) and the address space (RLIMIT_AS).
// "Resource temporarily unavailable; this user's process limit
// (RLIMIT_NPROC) is 8".
std::string thread_start_refusal(std::string_view reason);
// The same for the error a start threw (std::system_error, std::bad_alloc:
// "out of memory").
std::string thread_start_refusal(const std::exception& refused);
// What an allocation the system refused tells a user: "out of memory", then
// the address-space limit (RLIMIT_AS) where one is set.
std::string out_of_memory_text();
// An error's text for a user: out_of_memory_text() for a refused allocation,
// its own text otherwise.
std::string error_text(const std::exception& error);

// Tests only: from the `nth` start through start_thread on (0: the next
// one), counted from this call, every start is refused as the system refuses
// one; std::nullopt: none is.
void fail_thread_starts_from(std::optional<std::size_t> nth);
// Tests only: the threads started through start_thread whose body has not
// returned yet.
std::size_t started_threads_running();

}  // namespace orvel::platform
