#pragma once
// The terminal: whether a standard stream is one, and hidden line reads for
// passphrases.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvel::platform {

// Whether the descriptor is a terminal.
bool is_terminal(int fd) noexcept;
bool stdin_is_terminal() noexcept;
bool stdout_is_terminal() noexcept;
bool stderr_is_terminal() noexcept;

struct HiddenRead {
  enum class Status {
    ok,            // `length` bytes of the line are in the buffer
    end_of_input,  // the input ended before a line end
    interrupted,   // an interrupt from the keyboard (SIGINT) during the read
    failed,        // the terminal could not be set up or read
    too_long,      // the line did not fit the buffer (the rest was read and dropped)
  };
  Status status = Status::ok;
  std::size_t length = 0;
};

// Writes `prompt` to `out_fd`, then reads one line from `in_fd` with echo
// off, into `buffer` (no other copy is made), without its line end and
// otherwise unchanged. Echo is restored however the read ends, and a line end
// is written to `out_fd` for the one the user typed unseen. An interrupt
// during the read ends it as `interrupted` instead of ending the process,
// and raises the process's interrupt flag (signals.hpp); so does that flag
// when it is up already or goes up while the read waits.
// When `in_fd` is no terminal the line is read as it comes.
HiddenRead read_hidden_line(int in_fd, int out_fd, std::string_view prompt, std::span<char> buffer);

// The same on the controlling terminal (/dev/tty), or on standard input and
// standard error when the process has none.
HiddenRead read_hidden_line(std::string_view prompt, std::span<char> buffer);

struct LineRead {
  enum class Status {
    ok,            // `line` holds the line
    end_of_input,  // the input ended before anything was read
    interrupted,   // the process's interrupt flag (signals.hpp) ended the wait
    failed,        // the input could not be read (`error` says why)
    too_long,      // the line was longer than the limit (the rest was read and dropped)
  };
  Status status = Status::ok;
  std::string line;   // empty unless `ok`
  std::string error;  // for `failed`
};

// Reads one line from `fd` as it is typed (echo as the terminal keeps it),
// without its line end; a last line without one counts too. The wait is
// polled in short slices with the process's interrupt flag checked between
// them, so a Ctrl+C ends it promptly even when it lands just before a read.
// Bytes are read one at a time, so nothing after the line end is taken.
LineRead read_line(int fd, std::size_t max_length = 64 * 1024);
// The same on standard input.
LineRead read_stdin_line(std::size_t max_length = 64 * 1024);

}  // namespace orvel::platform
