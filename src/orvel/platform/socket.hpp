#pragma once
// TCP sockets for the local RPC server and its clients, with deadlines.
//
// Every socket is close-on-exec and non-blocking; each receive, send and
// accept waits in poll(2) until its deadline, and may also watch a WakeEvent,
// so that a thread blocked on a socket can be woken at once (a server that
// stops). Sends never raise SIGPIPE. TCP_NODELAY is set on every stream:
// the protocol writes one whole message per send.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"

namespace orvel::platform {

using SocketDeadline = std::chrono::steady_clock::time_point;

// A socket call failed. `code()` holds the errno value (0 when none; a name
// resolution failure carries no errno).
class SocketError : public orvel::base::Error {
 public:
  SocketError(const std::string& message, int code) : Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A send did not complete before its deadline.
class SocketTimeout : public SocketError {
 public:
  explicit SocketTimeout(const std::string& message) : SocketError(message, 0) {}
};

// A descriptor that becomes readable once notified and stays so: threads
// blocked in a receive, send or accept that watches it wake up. notify() is
// safe from any thread and from a signal handler.
class WakeEvent {
 public:
  // Throws SocketError when the descriptor cannot be made.
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void notify() noexcept;
  bool notified() const noexcept;
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// What one receive brought.
struct RecvResult {
  enum class Status {
    data,          // `size` bytes arrived
    end_of_input,  // the peer closed its sending side
    timed_out,     // nothing arrived before the deadline
    woken,         // the wake event fired first
    failed,        // the socket reported an error (`error` holds errno)
  };
  Status status = Status::data;
  std::size_t size = 0;
  int error = 0;
};

// A connected TCP stream; closes its socket when destroyed.
class TcpStream {
 public:
  TcpStream() = default;
  // Takes over `fd` (made non-blocking and close-on-exec by its maker).
  explicit TcpStream(int fd) noexcept : fd_(fd) {}
  ~TcpStream();
  TcpStream(TcpStream&& other) noexcept : fd_(other.release()), ends_on_interrupt_(other.ends_on_interrupt_) {}
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects to an IPv4 address of `host` (an address in text or a name).
  // Throws SocketError (refused, unreachable, unresolved) or SocketTimeout.
  // With `ends_on_interrupt`, the wait for the connection and every later
  // wait of the stream also end on the process's interrupt flag
  // (signals.hpp): they throw Interrupted (console.hpp). For a command
  // line's client; a server's threads end on their wake events instead.
  static TcpStream connect(const std::string& host, int port, SocketDeadline deadline,
                           bool ends_on_interrupt = false);

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Receives at most `n` bytes into `out`: bytes already waiting at once,
  // else the first to come before the deadline, unless `wake` fires first
  // (while waiting, a fired event wins over data arriving with it). Never
  // throws, but Interrupted on a stream that ends on the interrupt.
  RecvResult recv_some(char* out, std::size_t n, SocketDeadline deadline, const WakeEvent* wake = nullptr);
  // Sends all of `data`. When `wake` fires during a wait, the deadline is cut
  // to at most `grace` from then. Throws SocketTimeout when the deadline
  // passes first, SocketError when the connection fails, Interrupted on a
  // stream that ends on the interrupt.
  void send_all(std::string_view data, SocketDeadline deadline, const WakeEvent* wake = nullptr,
                std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  // Ends both directions (the peer reads end of input); errors are ignored.
  void shutdown() noexcept;
  void close() noexcept;

 private:
  int fd_ = -1;
  bool ends_on_interrupt_ = false;
};

// A listening IPv4 TCP socket. accept() and close() may run on different
// threads: after close() no connection is accepted any more.
class TcpListener {
 public:
  // Binds (SO_REUSEADDR) to an IPv4 address of `host` (an address in text or
  // a name that resolves to one) and `port` (0: the system picks one) and
  // listens with `backlog`. Throws SocketError: the name does not resolve,
  // the address is in use or not local, the port is out of range.
  static TcpListener bind(const std::string& host, int port, int backlog);

  TcpListener();
  ~TcpListener();
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;

  // The bound port.
  int port() const noexcept;
  // The next connection, or nothing when the deadline passed, `wake` fired,
  // the listener is closed or the connection was gone before it was taken.
  // Throws SocketError on any other failure of the socket.
  std::optional<TcpStream> accept(SocketDeadline deadline, const WakeEvent* wake = nullptr);
  // Closes the socket (once; later calls do nothing). New connections are
  // refused from then on.
  void close() noexcept;
  bool closed() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether an accept that failed with the errno value `code` failed for want
// of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), which passes
// once other connections end; the client waits in the backlog meanwhile.
bool is_transient_accept_error(int code) noexcept;

// Whether `host` names only this machine: an IPv4 address in 127.0.0.0/8,
// the IPv6 address ::1, or a name that resolves to such addresses alone. A
// name that does not resolve is not loopback.
bool is_loopback_host(const std::string& host);

}  // namespace orvel::platform
