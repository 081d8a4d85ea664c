#include "orvel/platform/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvel/platform/signals.hpp"

namespace orvel::platform {

namespace {

volatile sig_atomic_t prompt_interrupted = 0;

void on_prompt_interrupt(int) { prompt_interrupted = 1; }

void write_text(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

enum class LineEnd { newline, end_of_input, interrupted, failed };

// Reads `fd` a byte at a time until a line end, the end of input or a
// failure (errno says which), handing each byte of the line to `take`. The
// wait is polled in short slices with `stop` asked between them, so an
// interrupt that lands just before a read still ends it within one slice;
// nothing after the line end is taken.
template <class Stop, class Take>
LineEnd read_line_bytes(int fd, Stop stop, Take take) {
  for (;;) {
    if (stop()) return LineEnd::interrupted;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 100);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    if (polled < 0) return LineEnd::failed;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return LineEnd::failed;
    }
    if (n == 0) return LineEnd::end_of_input;
    if (c == '\n') return LineEnd::newline;
    take(c);
    c = 0;
  }
}

// Echo off for the life of the object, and SIGINT turned into an
// interrupted read (no restart) instead of the end of the process, unless
// the process ignores SIGINT (a job a shell started in the background).
class HiddenInput {
 public:
  explicit HiddenInput(int fd) : fd_(fd) {
    prompt_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = on_prompt_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    interrupt_set_ = !inherited_as_ignored(SIGINT) && ::sigaction(SIGINT, &action, &previous_) == 0;
    if (::tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
      echo_off_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
      terminal_ = true;
    }
  }
  ~HiddenInput() {
    if (echo_off_) {
      while (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0 && errno == EINTR) {
      }
    }
    if (interrupt_set_) ::sigaction(SIGINT, &previous_, nullptr);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
  // A terminal whose echo could not be switched off.
  bool failed() const { return terminal_ && !echo_off_; }

 private:
  int fd_;
  termios saved_{};
  struct sigaction previous_ {};
  bool interrupt_set_ = false;
  bool terminal_ = false;
  bool echo_off_ = false;
};

}  // namespace

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }
bool stdin_is_terminal() noexcept { return is_terminal(STDIN_FILENO); }
bool stdout_is_terminal() noexcept { return is_terminal(STDOUT_FILENO); }
bool stderr_is_terminal() noexcept { return is_terminal(STDERR_FILENO); }

HiddenRead read_hidden_line(int in_fd, int out_fd, std::string_view prompt, std::span<char> buffer) {
  HiddenRead result;
  HiddenInput hidden(in_fd);
  if (hidden.failed()) {
    result.status = HiddenRead::Status::failed;
    return result;
  }
  write_text(out_fd, prompt);
  std::size_t length = 0;
  bool overflow = false;
  // The process's interrupt flag ends the read too: a Ctrl+C taken before
  // the read began, or a stop that a daemon turns into an interrupt.
  const auto interrupted = [] { return prompt_interrupted != 0 || interrupt_requested(); };
  const LineEnd end = read_line_bytes(in_fd, interrupted, [&](char c) {
    if (length < buffer.size())
      buffer[length++] = c;
    else
      overflow = true;
  });
  switch (end) {
    case LineEnd::newline:
      result.status = overflow ? HiddenRead::Status::too_long : HiddenRead::Status::ok;
      break;
    case LineEnd::end_of_input:
      result.status = HiddenRead::Status::end_of_input;
      break;
    case LineEnd::interrupted:
      result.status = HiddenRead::Status::interrupted;
      break;
    case LineEnd::failed:
      result.status = HiddenRead::Status::failed;
      break;
  }
  write_text(out_fd, "\n");
  result.length = result.status == HiddenRead::Status::ok ? length : 0;
  // The prompt took the Ctrl+C in place of the process's own handler: the
  // process's interrupt flag still learns of it, so what follows the prompt
  // stops too.
  if (result.status == HiddenRead::Status::interrupted) raise_interrupt_flag();
  return result;
}

HiddenRead read_hidden_line(std::string_view prompt, std::span<char> buffer) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return read_hidden_line(STDIN_FILENO, STDERR_FILENO, prompt, buffer);
  const HiddenRead result = read_hidden_line(tty, tty, prompt, buffer);
  ::close(tty);
  return result;
}

LineRead read_line(int fd, std::size_t max_length) {
  LineRead result;
  bool overflow = false;
  const LineEnd end = read_line_bytes(fd, [] { return interrupt_requested(); }, [&](char c) {
    if (result.line.size() < max_length)
      result.line.push_back(c);
    else
      overflow = true;
  });
  if (end == LineEnd::failed) {
    result.status = LineRead::Status::failed;
    result.error = std::strerror(errno);
  } else if (end == LineEnd::interrupted) {
    result.status = LineRead::Status::interrupted;
  } else if (end == LineEnd::end_of_input && result.line.empty() && !overflow) {
    result.status = LineRead::Status::end_of_input;
  } else {
    // A last line without its line end counts too.
    result.status = overflow ? LineRead::Status::too_long : LineRead::Status::ok;
  }
  if (result.status != LineRead::Status::ok) result.line.clear();
  return result;
}

LineRead read_stdin_line(std::size_t max_length) { return read_line(STDIN_FILENO, max_length); }

}  // namespace orvel::platform
