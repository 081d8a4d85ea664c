#include "orvel/platform/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "orvel/base/errors.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/poll_wait.hpp"

namespace orvel::platform {

namespace {

// The number of the signal that raised the flag, 0 while it is down.
// Lock-free, so the handler may set it; atomic, so a thread other than the
// one that checks it may raise it too.
std::atomic<int> interrupt_flag{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The wake pipe of the flag: the handler writes one byte to its write end
// (the only thing it may safely do besides setting the flag).
std::atomic<int> wake_write{-1};
std::atomic<int> wake_read{-1};

void ensure_wake_pipe() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_read.store(fds[0]);
    wake_write.store(fds[1]);
  });
}

void wake_waiters() noexcept {
  const int saved = errno;
  const int fd = wake_write.load();
  if (fd >= 0) {
    const unsigned char one = 1;
    // A full pipe is readable already: nothing is lost when this fails.
    [[maybe_unused]] const auto written = ::write(fd, &one, 1);
  }
  errno = saved;
}

// The first signal stays: it is the one the command ends for.
void note_interrupt(int signum) noexcept {
  int down = 0;
  interrupt_flag.compare_exchange_strong(down, signum);
}

void on_interrupt_signal(int signum) {
  note_interrupt(signum);
  wake_waiters();
}

// The pipe of the installed instance; -1 when none. Read by the handler.
std::atomic<int> stop_pipe_write{-1};
int stop_pipe_read = -1;
struct sigaction previous_int {};
struct sigaction previous_term {};
// Whether a stop signal also raises the interrupt flag (interrupt_waits).
std::atomic<bool> stop_interrupts{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int signum) {
  const int saved = errno;
  const int fd = stop_pipe_write.load();
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(signum);
    [[maybe_unused]] const auto written = ::write(fd, &number, 1);
  }
  if (stop_interrupts.load()) on_interrupt_signal(signum);
  errno = saved;
}

[[noreturn]] void signals_fail(const std::string& what, int err) {
  throw base::Error(what + ": " + std::strerror(err));
}

}  // namespace

StopSignals::StopSignals() {
  if (stop_pipe_write.load() >= 0) throw base::Error("stop signals are already installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) signals_fail("cannot create the signal pipe", errno);
  stop_pipe_read = fds[0];
  stop_pipe_write.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &previous_int) != 0 || ::sigaction(SIGTERM, &action, &previous_term) != 0) {
    const int err = errno;
    ::sigaction(SIGINT, &previous_int, nullptr);
    stop_pipe_write.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    stop_pipe_read = -1;
    signals_fail("cannot install the stop signal handlers", err);
  }
}

StopSignals::~StopSignals() {
  stop_interrupts.store(false);
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
  const int write_fd = stop_pipe_write.exchange(-1);
  ::close(write_fd);
  ::close(stop_pipe_read);
  stop_pipe_read = -1;
}

int StopSignals::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    unsigned char number = 0;
    const ssize_t got = ::read(stop_pipe_read, &number, 1);
    if (got == 1) return number;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      signals_fail("cannot read the signal pipe", errno);
    pollfd p{stop_pipe_read, POLLIN, 0};
    const int rc = ::poll(&p, 1, detail::remaining_ms(deadline));
    if (rc < 0 && errno != EINTR) signals_fail("cannot wait for signals", errno);
    if (rc == 0 && std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

void StopSignals::interrupt_waits(bool on) noexcept {
  // The handler may only write to a wake pipe that is already there.
  if (on) ensure_wake_pipe();
  stop_interrupts.store(on);
}

std::string stop_signal_name(int signum) {
  if (signum == SIGINT) return "SIGINT";
  if (signum == SIGTERM) return "SIGTERM";
  if (signum == SIGHUP) return "SIGHUP";
  if (const char* abbrev = ::sigabbrev_np(signum)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(signum);
}

void install_interrupt_flag() {
  ensure_wake_pipe();
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  // Reads and waits return EINTR, so a blocked call notices at once.
  action.sa_flags = 0;
  for (const int signum : {SIGINT, SIGTERM, SIGHUP}) {
    if (inherited_as_ignored(signum)) continue;
    if (::sigaction(signum, &action, nullptr) != 0) signals_fail("cannot install the interrupt handler", errno);
  }
}

bool inherited_as_ignored(int signum) noexcept {
  struct sigaction current {};
  return ::sigaction(signum, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

bool interrupt_requested() noexcept { return interrupt_flag.load() != 0; }

int interrupt_signal() noexcept { return interrupt_flag.load(); }

void clear_interrupt_flag() noexcept {
  interrupt_flag.store(0);
  drain_interrupt_wake();
}

void raise_interrupt_flag(int signum) noexcept {
  ensure_wake_pipe();
  note_interrupt(signum);
  wake_waiters();
}

bool signal_raises_interrupt(int signum) noexcept {
  struct sigaction current {};
  if (::sigaction(signum, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0) return false;
  if (current.sa_handler == on_interrupt_signal) return true;
  return current.sa_handler == on_stop_signal && stop_interrupts.load();
}

int interrupt_wake_fd() noexcept {
  ensure_wake_pipe();
  return wake_read.load();
}

void drain_interrupt_wake() noexcept {
  const int fd = wake_read.load();
  if (fd < 0) return;
  const int saved = errno;
  unsigned char sink[64];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  errno = saved;
}

bool sleep_unless_interrupted(std::chrono::milliseconds span) {
  try {
    detail::poll_or_interrupt(nullptr, 0, std::chrono::steady_clock::now() + span);
    return true;
  } catch (const Interrupted&) {
    return false;
  }
}

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) signals_fail("cannot make a stop event", errno);
}

StopEvent::~StopEvent() { ::close(fd_); }

void StopEvent::raise() noexcept {
  raised_.store(true);
  const int saved = errno;
  // Never read: the descriptor stays readable from here on.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
  errno = saved;
}

namespace detail {

int poll_or_interrupt(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline,
                      const StopEvent* stop) {
  const auto check_stop = [stop] {
    check_interrupt();
    if (stop != nullptr && stop->raised()) throw Interrupted();
  };
  for (;;) {
    check_stop();
    pollfd all[4];
    std::copy(fds, fds + count, all);
    const int wake = interrupt_wake_fd();
    nfds_t n = count;
    if (wake >= 0) all[n++] = pollfd{wake, POLLIN, 0};
    if (stop != nullptr) all[n++] = pollfd{stop->wake_fd(), POLLIN, 0};
    int rc = ::poll(all, n, remaining_ms(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      signals_fail("poll failed", errno);
    }
    if (stop != nullptr && all[n - 1].revents != 0) check_stop();
    if (wake >= 0 && all[count].revents != 0) {
      check_stop();
      // Readable with the flag down: a wake left behind by a clear.
      drain_interrupt_wake();
      --rc;
    }
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    if (rc > 0) return rc;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

}  // namespace detail

}  // namespace orvel::platform
