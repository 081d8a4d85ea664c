/*
 * Gives non-blocking IPv4 TCP sockets calls that wait, but only up to a deadline. Stream reads and
 * writes try the system call first and fall back to wait_socket when it would block; accept waits
 * first and then takes a connection. A wait can also be cut short by a WakeEvent or, for streams
 * that ask for it, by the interrupt flag. Receiving reports its outcome as a status, while
 * connecting, sending and binding throw. The listener's descriptor is shared between an accepting
 * and a closing thread under a mutex. A separate check tells whether a host name means this
 * machine only.
 */
#include "orvel/platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "orvel/platform/poll_wait.hpp"

namespace orvel::platform {

namespace {

// Callers pass errno as a value, saved beforehand where a clean-up call comes between. On Linux a
// taken port reads "cannot bind ...: [Errno 98] Address already in use".
[[noreturn]] void socket_fail(const std::string& what, int err) {
  throw SocketError(what + ": [Errno " + std::to_string(err) + "] " + std::strerror(err), err);
}

// Sets the caller's variable to -1, so a second close does nothing and cannot hit a descriptor
// number that has been given out again meanwhile.
void close_socket_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void set_stream_options(int fd) noexcept {
  const int one = 1;
  // Best effort: a socket without it still works, only slower on pipelined answers.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The IPv4 addresses of `host`, in resolver order.
std::vector<sockaddr_in> resolve_ipv4(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // Resolver codes are not errno values. Only EAI_SYSTEM leaves a reason in errno; the other
    // failures carry code 0.
    const int err = rc == EAI_SYSTEM ? errno : 0;
    throw SocketError("cannot resolve host '" + host + "': " + ::gai_strerror(rc), err);
  }
  std::vector<sockaddr_in> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in addr{};
    std::memcpy(&addr, a->ai_addr, sizeof(addr));
    // The resolver was given no service, so the port is filled in here, in network byte order.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    out.push_back(addr);
  }
  ::freeaddrinfo(found);
  // Callers rely on a non-empty result: bind takes front() unchecked, and connect needs at least
  // one attempt to have an error to report.
  if (out.empty()) throw SocketError("cannot resolve host '" + host + "': no IPv4 address", 0);
  return out;
}

void check_port(int port) {
  // Port 0 is accepted; for bind it asks the system to choose a free port.
  if (port < 0 || port > 65535)
    throw SocketError("port must be 0-65535, not " + std::to_string(port), EINVAL);
}

std::string address_text(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Waits for `events` on `fd` or for `wake`. Returns the poll revents of `fd`
// (0 when the deadline passed), or -1 when the wake event fired first. With
// `ends_on_interrupt`, throws Interrupted when the interrupt flag is up,
// before or during the wait.
int wait_socket(int fd, short events, SocketDeadline deadline, const WakeEvent* wake, bool ends_on_interrupt) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
    const nfds_t count = wake ? 2 : 1;
    const int rc = ends_on_interrupt ? detail::poll_or_interrupt(fds, count, deadline)
                                     : ::poll(fds, count, detail::remaining_ms(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      socket_fail("poll failed", errno);
    }
    // The wake is looked at first, so it wins when the socket became ready in the same poll.
    if (wake && fds[1].revents != 0) return -1;
    // Error and hang-up bits count as ready too. The caller's next system call on the socket then
    // brings out the actual error.
    if (fds[0].revents != 0) return fds[0].revents;
    // A poll that returns 0 before the deadline goes round again; only the clock decides that time
    // is up.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

}  // namespace

// ---- WakeEvent ----------------------------------------------------------------------------

WakeEvent::WakeEvent() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) socket_fail("cannot create a wake event", errno);
}

WakeEvent::~WakeEvent() { close_socket_fd(fd_); }

// Nothing here reads the counter back, so one notify leaves the event readable for every later
// wait that is given it.
void WakeEvent::notify() noexcept {
  const std::uint64_t one = 1;
  // Only write(2): safe in a signal handler. A full counter is still readable.
  const int saved = errno;
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof(one));
  errno = saved;
}

bool WakeEvent::notified() const noexcept {
  // A zero timeout makes this a look without waiting, and polling does not consume the event.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// ---- TcpStream --------------------------------------------------------------------------------

TcpStream::~TcpStream() { close(); }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    // The stream's own descriptor must be closed before it is overwritten, or it would leak.
    close();
    fd_ = other.release();
    ends_on_interrupt_ = other.ends_on_interrupt_;
  }
  return *this;
}

// Tries the addresses in resolver order and returns the first that connects. All attempts share
// one deadline, so a timeout on one address ends the whole call, whereas a refusal moves on to the
// next.
TcpStream TcpStream::connect(const std::string& host, int port, SocketDeadline deadline, bool ends_on_interrupt) {
  check_port(port);
  const auto addresses = resolve_ipv4(host, port);
  int last_error = 0;
  for (const auto& addr : addresses) {
    // The stream owns the descriptor from here on, so a failed attempt or an exception closes it.
    TcpStream stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!stream.valid()) socket_fail("cannot create a socket", errno);
    set_stream_options(stream.fd());
    stream.ends_on_interrupt_ = ends_on_interrupt;
    if (::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return stream;
    // EINPROGRESS is the normal answer of a non-blocking connect that is still under way. Other
    // errors are final for this address.
    if (errno != EINPROGRESS) {
      last_error = errno;
      continue;
    }
    const int ready = wait_socket(stream.fd(), POLLOUT, deadline, nullptr, ends_on_interrupt);
    if (ready == 0) throw SocketTimeout("connecting to " + address_text(addr) + " timed out");
    int err = 0;
    socklen_t len = sizeof(err);
    // Becoming writable only says that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise the reason, such as ECONNREFUSED.
    if (::getsockopt(stream.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return stream;
    last_error = err;
  }
  // Reached only after every address has failed; the error reported is that of the last one.
  socket_fail("cannot connect to " + host + ":" + std::to_string(port), last_error);
}

// Returns as soon as some bytes are there, often fewer than `n`. Because recv runs before any
// wait, data already received is delivered even when the deadline has passed or the wake has
// fired. `n` must be above 0, since a 0 from recv is taken as the end of input.
RecvResult TcpStream::recv_some(char* out, std::size_t n, SocketDeadline deadline, const WakeEvent* wake) {
  RecvResult result;
  for (;;) {
    const ssize_t got = ::recv(fd_, out, n, 0);
    if (got > 0) {
      result.size = static_cast<std::size_t>(got);
      return result;
    }
    if (got == 0) {
      result.status = RecvResult::Status::end_of_input;
      return result;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result.status = RecvResult::Status::failed;
      result.error = errno;
      return result;
    }
    int ready = 0;
    try {
      ready = wait_socket(fd_, POLLIN, deadline, wake, ends_on_interrupt_);
    } catch (const SocketError& e) {
      result.status = RecvResult::Status::failed;
      result.error = e.code();
      return result;
    }
    if (ready < 0) {
      result.status = RecvResult::Status::woken;
      return result;
    }
    if (ready == 0) {
      result.status = RecvResult::Status::timed_out;
      return result;
    }
  }
}

// Returns only when all of `data` has been handed to the system. When it throws, a part may
// already have been sent, so the stream cannot simply be given the same data again. A wake does
// not stop the sending at once but limits the rest to `grace`.
void TcpStream::send_all(std::string_view data, SocketDeadline deadline, const WakeEvent* wake,
                         std::chrono::milliseconds grace) {
  bool cut = false;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a connection closed by the peer into an EPIPE error instead of
    // a SIGPIPE, which by default would end the process.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) socket_fail("send failed", errno);
    // After the first wake the event is left out of the wait. It stays readable, so it would
    // otherwise end each wait at once and push the deadline back every time.
    const int ready = wait_socket(fd_, POLLOUT, deadline, cut ? nullptr : wake, ends_on_interrupt_);
    if (ready < 0) {
      cut = true;
      // The wake can only shorten the time. With a grace of 2 s, a deadline 30 s away moves to 2 s
      // from now, but one 1 s away stays.
      deadline = std::min(deadline, std::chrono::steady_clock::now() + grace);
      continue;
    }
    if (ready == 0) throw SocketTimeout("send timed out");
  }
}

// Ends the connection in both directions but keeps the descriptor open. A thread waiting on the
// stream wakes up, and the number cannot be reused under it as it could after a close.
void TcpStream::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::close() noexcept { close_socket_fd(fd_); }

// ---- TcpListener ------------------------------------------------------------------------------

struct TcpListener::State {
  std::mutex mu;  // guards fd against a close during an accept
  int fd = -1;
  int port = 0;
};

TcpListener::TcpListener() : state_(std::make_unique<State>()) {}
TcpListener::~TcpListener() { close(); }
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

TcpListener TcpListener::bind(const std::string& host, int port, int backlog) {
  check_port(port);
  const auto addresses = resolve_ipv4(host, port);
  // Only the first resolved address is bound, even when the host has several.
  const sockaddr_in& addr = addresses.front();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) socket_fail("cannot create a socket", errno);
  const int one = 1;
  // Lets a restarted server bind its port again while old connections on it are still in
  // TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    // Saved first, because closing the descriptor may overwrite errno. The descriptor has no owner
    // yet, so each failure path closes it by hand.
    const int err = errno;
    close_socket_fd(fd);
    socket_fail("cannot set SO_REUSEADDR", err);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    close_socket_fd(fd);
    socket_fail("cannot bind " + address_text(addr), err);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  // Reads back the real address: with port 0 requested, this is where the chosen port becomes
  // known.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int err = errno;
    close_socket_fd(fd);
    socket_fail("cannot read the bound address", err);
  }
  if (::listen(fd, backlog) != 0) {
    const int err = errno;
    close_socket_fd(fd);
    socket_fail("cannot listen on " + address_text(bound), err);
  }
  TcpListener listener;
  listener.state_->fd = fd;
  listener.state_->port = ntohs(bound.sin_port);
  return listener;
}

// Needs no lock: the port is set before bind hands the listener out and is not changed by close().
int TcpListener::port() const noexcept { return state_ ? state_->port : 0; }

bool TcpListener::closed() const noexcept {
  if (!state_) return true;
  std::lock_guard held(state_->mu);
  return state_->fd < 0;
}

// An empty result covers a timeout, a wake, a closed listener and a client that is gone again, so
// a caller that must tell them apart has to check closed() or the wake event.
std::optional<TcpStream> TcpListener::accept(SocketDeadline deadline, const WakeEvent* wake) {
  int fd = -1;
  {
    // The lock covers only the copy. Holding it through the wait would make close() block until
    // the deadline.
    std::lock_guard held(state_->mu);
    fd = state_->fd;
  }
  if (fd < 0) return std::nullopt;
  // The poll may see a descriptor that a concurrent close() has released;
  // the accept below only runs on the listener's own descriptor.
  const int ready = wait_socket(fd, POLLIN, deadline, wake, false);
  if (ready <= 0) return std::nullopt;
  std::lock_guard held(state_->mu);
  // The listener may have been closed during the wait, so the descriptor is checked again under
  // the lock, which then keeps it open through the accept.
  if (state_->fd < 0) return std::nullopt;
  // The listening socket is non-blocking, so this returns at once even if the client has vanished,
  // and the lock is held only briefly.
  const int conn = ::accept4(state_->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (conn < 0) {
    // Nothing to take after all, or the client left before it was taken.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
        errno == EPROTO)
      return std::nullopt;
    socket_fail("accept failed", errno);
  }
  set_stream_options(conn);
  return TcpStream(conn);
}

void TcpListener::close() noexcept {
  if (!state_) return;
  std::lock_guard held(state_->mu);
  // A thread polling the descriptor keeps the socket alive past close() until
  // its poll returns; shutting it down first stops the listening at once, so
  // no connect is taken in after close() has returned.
  if (state_->fd >= 0) (void)::shutdown(state_->fd, SHUT_RDWR);
  close_socket_fd(state_->fd);
}

// These codes mean that descriptors or memory ran out, not that the listener is broken. The
// connection can stay queued, so an immediate retry may fail the same way until something is
// released.
bool is_transient_accept_error(int code) noexcept {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// ---- loopback ---------------------------------------------------------------------------------

bool is_loopback_host(const std::string& host) {
  in_addr v4{};
  // Shifting by 24 bits leaves the first octet, so the whole 127 block counts as loopback.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  if (host.empty()) return false;  // the wildcard address to a resolver
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that cannot be resolved is treated as not loopback.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool any = false;
  // One address outside loopback is enough for a no, because a connection by that name could then
  // leave the machine.
  bool all_loopback = true;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in addr{};
      std::memcpy(&addr, a->ai_addr, sizeof(addr));
      any = true;
      all_loopback = all_loopback && (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 addr{};
      std::memcpy(&addr, a->ai_addr, sizeof(addr));
      any = true;
      all_loopback = all_loopback && IN6_IS_ADDR_LOOPBACK(&addr.sin6_addr);
    } else {
      all_loopback = false;
    }
  }
  ::freeaddrinfo(found);
  // `any` is needed because `all_loopback` starts out true and would stay so for an empty list.
  return any && all_loopback;
}

}  // namespace orvel::platform
