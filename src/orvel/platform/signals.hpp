#pragma once
// Stop signals (SIGINT, SIGTERM) handed to an ordinary thread.
//
// The handler does nothing but write the signal's number to a pipe (the only
// thing it may safely do); the thread that waits reads it from there and
// acts on it outside the signal context.
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>

namespace orvel::platform {

class StopSignals {
 public:
  // Installs the handlers of SIGINT and SIGTERM. One instance at a time per
  // process; throws base::Error when another is installed or the handlers
  // cannot be set.
  StopSignals();
  // Puts back the handlers that were there before.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits at most `limit` for a stop signal. Returns its number (taking it),
  // or 0 when none arrived in that time.
  int wait(std::chrono::milliseconds limit);

  // While on, a stop signal also raises the process's interrupt flag (below),
  // so that the waits that end on it (a child's pipes, a key command, a hidden
  // read at the terminal) end early too. Off at first, and off again once
  // this is destroyed.
  void interrupt_waits(bool on) noexcept;
};

// "SIGINT", "SIGTERM", "SIGHUP" (any signal by its name: "SIGKILL"), or
// "signal <number>" for a number that names none.
std::string stop_signal_name(int signum);

// An interrupt from the keyboard (SIGINT), a request to end (SIGTERM) or the
// terminal going away (SIGHUP) noted in a flag instead of ending the process,
// so that long loops can check it and unwind through their clean-up. A
// signal the process inherited as ignored (nohup ignores SIGHUP; a shell
// ignores SIGINT for a job it starts in the background) is left ignored.
// Installed once for the process's life; idempotent.
void install_interrupt_flag();
// Whether `signum` is ignored in this process (as inherited, or set so).
bool inherited_as_ignored(int signum) noexcept;
// Whether `signum` raises the interrupt flag in this process now: the flag's
// handler takes it (install_interrupt_flag, and it was not inherited as
// ignored), or StopSignals does while its waits end on it.
bool signal_raises_interrupt(int signum) noexcept;
// Whether one of those signals arrived since the flag was installed (or last
// cleared).
bool interrupt_requested() noexcept;
// The signal that raised the flag (the first, when several came; SIGINT for
// raise_interrupt_flag), 0 while it is down.
int interrupt_signal() noexcept;
void clear_interrupt_flag() noexcept;
// Sets the flag as `signum` would: a prompt that took the Ctrl+C itself, a
// child that a stop signal of this process ended (counts_as_interrupt,
// process.hpp), tests. The first signal stays. Safe from any thread.
void raise_interrupt_flag(int signum = SIGINT) noexcept;
// A descriptor that polls readable once the flag has been raised (by a
// signal or raise_interrupt_flag), so that a wait on other descriptors can end on
// the interrupt at once; -1 when it could not be made. Read it only through
// drain_interrupt_wake. Clearing the flag empties it.
int interrupt_wake_fd() noexcept;
// Empties the descriptor above: for a wait that found it readable while the
// flag was down (a wake that a clear raced with).
void drain_interrupt_wake() noexcept;
// Sleeps for `span`, or less when the flag is raised meanwhile (or was up
// already). True when it slept the whole span with the flag down.
bool sleep_unless_interrupted(std::chrono::milliseconds span);

// A stop of one owner's own: what the interrupt flag is to the whole
// program, for the waits on one owner's child (a host closing its engine ends
// the waits on that engine's embedding worker, and the program goes on). It
// is raised by a call, never by a signal, and stays raised. The waits of a
// child started with it (SpawnOptions::stop, process.hpp) end on it as on
// the flag, throwing Interrupted; the process's flag is left as it is. Safe
// from any thread.
class StopEvent {
 public:
  // Throws base::Error when its wake descriptor cannot be made.
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void raise() noexcept;
  bool raised() const noexcept { return raised_.load(); }
  // Polls readable once raised.
  int wake_fd() const noexcept { return fd_; }

 private:
  std::atomic<bool> raised_{false};
  int fd_ = -1;
};

}  // namespace orvel::platform
