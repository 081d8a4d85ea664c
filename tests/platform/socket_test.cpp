/*
 * Exercises TCP listeners and streams over loopback, with both ends usually held by one test
 * thread. Ports are chosen by the system, so runs don't collide. Each blocking call takes an
 * absolute deadline, and the tests check what else can end it: a wake event, a closed peer or
 * listener, or the process-wide interrupt flag. That flag is shared state, so a test that raises
 * it clears it before the next wait. Elapsed-time bounds sit far below the deadlines, which tells
 * an early end from a timeout.
 */
#include "orvel/platform/socket.hpp"

#include <csignal>
#include <functional>
#include <vector>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Loopback, HostsThatNameOnlyThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},  {"127.200.3.4", true}, {"::1", true},      {"localhost", true},
      {"0.0.0.0", false},   {"", false},           {"10.1.2.3", false}, {"192.168.0.1", false},
      {"::", false},        {"8.8.8.8", false},    {"no-such-host.invalid", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

// A listener on an OS-chosen port with one accepted connection.
struct Pair {
  Pair() : listener(TcpListener::bind("127.0.0.1", 0, 16)) {
    // Connecting before accepting works on a single thread because the kernel completes the
    // handshake into the listener's backlog.
    client = TcpStream::connect("127.0.0.1", listener.port(), Clock::now() + 5s);
    auto accepted = listener.accept(Clock::now() + 5s);
    EXPECT_TRUE(accepted.has_value());
    if (accepted) server = std::move(*accepted);
  }
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

TEST(Socket, BytesTravelBothWays) {
  Pair p;
  EXPECT_NE(p.listener.port(), 0);
  p.client.send_all("hello\n", Clock::now() + 5s);
  char buf[64];
  const auto got = p.server.recv_some(buf, sizeof(buf), Clock::now() + 5s);
  ASSERT_EQ(got.status, RecvResult::Status::data);
  EXPECT_EQ(std::string(buf, got.size), "hello\n");
  p.server.send_all("back", Clock::now() + 5s);
  const auto back = p.client.recv_some(buf, sizeof(buf), Clock::now() + 5s);
  ASSERT_EQ(back.status, RecvResult::Status::data);
  EXPECT_EQ(std::string(buf, back.size), "back");
}

TEST(Socket, ReceiveEndsByDeadlineWakeOrEndOfInput) {
  Pair p;
  char buf[16];
  auto start = Clock::now();
  EXPECT_EQ(p.server.recv_some(buf, sizeof(buf), start + 100ms).status, RecvResult::Status::timed_out);
  // Slightly under the 100 ms deadline, to leave room for timer rounding.
  EXPECT_GE(Clock::now() - start, 90ms);

  WakeEvent wake;
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    wake.notify();
  });
  start = Clock::now();
  EXPECT_EQ(p.server.recv_some(buf, sizeof(buf), start + 10s, &wake).status, RecvResult::Status::woken);
  EXPECT_LT(Clock::now() - start, 5s);
  waker.join();
  EXPECT_TRUE(wake.notified());

  p.client.close();
  EXPECT_EQ(p.server.recv_some(buf, sizeof(buf), Clock::now() + 5s).status, RecvResult::Status::end_of_input);
}

// A client's stream that ends on the interrupt stops waiting on a peer that
// accepted and then neither answers nor reads, as soon as the flag goes up;
// a stream that does not keeps waiting until its deadline.
TEST(Socket, AClientsWaitsEndOnTheInterrupt) {
  TcpListener listener = TcpListener::bind("127.0.0.1", 0, 16);
  TcpStream client = TcpStream::connect("127.0.0.1", listener.port(), Clock::now() + 5s, true);
  auto server = listener.accept(Clock::now() + 5s);
  ASSERT_TRUE(server.has_value());
  // 64 MiB is meant to exceed what the socket buffers take, so a send blocks once they fill.
  const std::string big(std::size_t{64} << 20, 'x');
  char buf[16];
  // The receive goes first because an interrupted send may leave part of its data in the stream.
  const std::vector<std::pair<const char*, std::function<void()>>> waits = {
      {"a receive", [&] { client.recv_some(buf, sizeof(buf), Clock::now() + 60s); }},
      {"a send the peer does not read", [&] { client.send_all(big, Clock::now() + 60s); }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    std::thread ctrl_c([] {
      std::this_thread::sleep_for(100ms);
      raise_interrupt_flag(SIGTERM);
    });
    const auto start = Clock::now();
    EXPECT_THROW(wait(), Interrupted);
    EXPECT_LT(Clock::now() - start, 30s);
    ctrl_c.join();
    // Left up, the flag would end the next wait at once, before its own thread raised it.
    clear_interrupt_flag();
  }
  // Other streams (a server's) do not look at the flag.
  Pair plain;
  // Raised before the calls, so a stream that looked at the flag would throw instead of reaching
  // its 50 ms deadline.
  raise_interrupt_flag();
  EXPECT_EQ(plain.server.recv_some(buf, sizeof(buf), Clock::now() + 50ms).status, RecvResult::Status::timed_out);
  EXPECT_EQ(plain.client.recv_some(buf, sizeof(buf), Clock::now() + 50ms).status, RecvResult::Status::timed_out);
  clear_interrupt_flag();
}

TEST(Socket, SendToAPeerThatDoesNotReadTimesOutOrIsCutShort) {
  Pair p;
  const std::string big(64u << 20, 'x');
  EXPECT_THROW(p.server.send_all(big, Clock::now() + 200ms), SocketTimeout);
  WakeEvent wake;
  wake.notify();
  const auto start = Clock::now();
  // The event is already notified, yet the send still gets a grace of 100 ms. The peer reads
  // nothing, so it ends then, not at the 30 s deadline.
  EXPECT_THROW(p.server.send_all(big, start + 30s, &wake, 100ms), SocketTimeout);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Socket, SendToAClosedPeerFails) {
  Pair p;
  p.client.close();
  const std::string chunk(1u << 20, 'x');
  EXPECT_THROW(
      {
        for (int i = 0; i < 64; ++i) p.server.send_all(chunk, Clock::now() + 5s);
      },
      SocketError);
}

TEST(Listener, AcceptEndsByDeadlineWakeOrClose) {
  auto listener = TcpListener::bind("127.0.0.1", 0, 16);
  EXPECT_FALSE(listener.accept(Clock::now() + 50ms).has_value());
  WakeEvent wake;
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    wake.notify();
    listener.close();
  });
  const auto start = Clock::now();
  // The wake and the close come back to back, so either may be what ends this accept. Both give an
  // empty result.
  EXPECT_FALSE(listener.accept(start + 10s, &wake).has_value());
  EXPECT_LT(Clock::now() - start, 5s);
  closer.join();
  EXPECT_TRUE(listener.closed());
  EXPECT_FALSE(listener.accept(Clock::now() + 50ms).has_value());
  listener.close();  // twice is harmless
  // The port number must remain readable after the close, and connecting to it must now fail.
  EXPECT_THROW(TcpStream::connect("127.0.0.1", listener.port(), Clock::now() + 2s), SocketError);
}

TEST(Listener, BindFailuresNameTheirCause) {
  auto first = TcpListener::bind("127.0.0.1", 0, 16);
  try {
    TcpListener::bind("127.0.0.1", first.port(), 16);
    FAIL() << "a port in use was bound twice";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.code(), EADDRINUSE);
  }
  // 70000 is above 65535. Cut to 16 bits it would become 4464 and bind the wrong port, so it has
  // to be refused.
  EXPECT_THROW(TcpListener::bind("127.0.0.1", 70000, 16), SocketError);
  EXPECT_THROW(TcpListener::bind("no-such-host.invalid", 0, 16), SocketError);
}

}  // namespace
}  // namespace orvel::platform
