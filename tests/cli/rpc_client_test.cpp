// The RPC client and the probe against a scripted peer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "cli/fake_daemon.hpp"
#include "orvel/cli/memory_client.hpp"

namespace orvel::cli::testing {
namespace {

using cli::ServiceError;

TEST(WireCall, SendsOneRequestLineAndReadsTheFirstAnswerLine) {
  FakeDaemon daemon([](const std::string&) {
    return std::optional<std::string>("{\"id\": 9, \"error\": {\"code\": -4, \"message\": \"Authentication required\"}}"
                                       "\n{\"second\": 1}\n");
  });
  const auto answer = cli::wire_call("127.0.0.1", daemon.port(), "", "ping", base::Json::object());
  EXPECT_EQ(answer["error"]["code"], -4);
  EXPECT_EQ(answer["id"], 9);
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0], "{\"id\": 1, \"method\": \"ping\", \"params\": {}, \"auth_token\": \"\"}\n");
}

TEST(WireCall, AnswerShapes) {
  const std::string big(70'000, 'x');
  struct Case {
    std::optional<std::string> reply;
    std::string expect;  // "ok:<key>", "service:<text>", "timeout"
  };
  const std::vector<Case> cases = {
      {"{}", "ok:"},                                               // no final line feed
      {"{\"result\": \"" + big + "\"}\n", "ok:result"},            // more than one receive
      {"", "service:the engine closed the connection without answering"},
      {"{\"result\": {\"al", "service:the engine sent something unreadable: "},
      {"[1, 2]\n", "service:the engine sent something unreadable"},
      {std::nullopt, "timeout"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon([&](const std::string&) { return c.reply; });
    if (c.expect.rfind("ok:", 0) == 0) {
      const auto answer = cli::wire_call("127.0.0.1", daemon.port(), "t", "ping", std::nullopt, 2.0);
      if (c.expect.size() > 3) {
        EXPECT_TRUE(answer.contains(c.expect.substr(3)));
      }
    } else if (c.expect == "timeout") {
      EXPECT_THROW(cli::wire_call("127.0.0.1", daemon.port(), "t", "ping", std::nullopt, 0.3),
                   platform::SocketTimeout);
    } else {
      try {
        cli::wire_call("127.0.0.1", daemon.port(), "t", "ping", std::nullopt, 2.0);
        ADD_FAILURE() << c.expect;
      } catch (const ServiceError& exc) {
        EXPECT_EQ(std::string(exc.what()).rfind(c.expect.substr(8), 0), 0u) << exc.what();
      }
    }
  }
}

TEST(WireCall, AnAnswerBeyondTheCapIsRefused) {
  FakeDaemon daemon([](const std::string&) { return std::optional<std::string>(std::string(300'000, 'y')); });
  try {
    cli::wire_call("127.0.0.1", daemon.port(), "", "ping", std::nullopt, 2.0, 100'000);
    ADD_FAILURE();
  } catch (const ServiceError& exc) {
    EXPECT_NE(std::string(exc.what()).find("longer than 100000 bytes"), std::string::npos);
  }
}

// An answer line whose newline comes in the same receive as the bytes past
// the cap is refused; one of exactly the cap is read.
TEST(WireCall, AnAnswerLineOneByteOverTheCapIsRefused) {
  const std::size_t cap = 1000;
  const std::string head = "{\"result\": \"";
  const std::string tail = "\"}";
  for (const std::size_t size : {cap, cap + 1}) {
    SCOPED_TRACE(size);
    const std::string answer = head + std::string(size - head.size() - tail.size(), 'z') + tail + "\n";
    FakeDaemon daemon([&](const std::string&) { return std::optional<std::string>(answer); });
    if (size <= cap) {
      const auto read = cli::wire_call("127.0.0.1", daemon.port(), "", "ping", std::nullopt, 2.0, cap);
      EXPECT_TRUE(read.contains("result"));
      continue;
    }
    try {
      cli::wire_call("127.0.0.1", daemon.port(), "", "ping", std::nullopt, 2.0, cap);
      ADD_FAILURE();
    } catch (const ServiceError& exc) {
      EXPECT_NE(std::string(exc.what()).find("longer than 1000 bytes"), std::string::npos) << exc.what();
    }
  }
}

class ProbeTest : public ::testing::Test {
 protected:
  orvel::testing::TempDir dir_;
  cli::Paths paths_ = cli::resolve_paths((dir_.path() / "data").string());
};

TEST_F(ProbeTest, ReturnsTheRecordOnlyWhenThePingHasAResult) {
  FakeDaemon good([](const std::string&) { return std::optional<std::string>(ping_answer(4242)); });
  write_discovery(paths_, base::dumps(good.record(4242)));
  const auto record = cli::probe(paths_);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["port"], good.port());  // the record, not the ping's answer
  EXPECT_NE(good.requests().at(0).find("\"auth_token\": \"" + std::string(64, 'a') + "\""), std::string::npos);
  const auto found = cli::probe_daemon(paths_);
  EXPECT_EQ(found.state, cli::DaemonState::running);
  EXPECT_EQ(found.pid, 4242);

  FakeDaemon refusing([](const std::string&) {
    return std::optional<std::string>("{\"id\": null, \"error\": {\"code\": -4, \"message\": \"Authentication "
                                       "required\"}}\n");
  });
  write_discovery(paths_, base::dumps(refusing.record()));
  EXPECT_FALSE(cli::probe(paths_));

  FakeDaemon silent([](const std::string&) { return std::optional<std::string>(); });
  write_discovery(paths_, base::dumps(silent.record()));
  EXPECT_FALSE(cli::probe(paths_, 0.3));
}

TEST_F(ProbeTest, RecordShapes) {
  FakeDaemon daemon([](const std::string&) { return std::optional<std::string>(ping_answer(1)); });
  const std::string port = std::to_string(daemon.port());
  struct Case {
    std::string record;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"{}", false},
      {"[1]", false},
      {"", false},
      {"{\"host\": \"127.0.0.1\", \"po", false},
      {"{\"port\": " + port + ", \"pid\": 1}", true},                         // no host: loopback
      {"{\"port\": \"" + port + "\", \"auth_token\": null, \"pid\": 1}", true},  // port as digits, no token
      {"{\"port\": " + port + "}", false},                                     // no process named
      {"{\"port\": " + port + ", \"pid\": 2}", false},                         // another process
      {"{\"port\": \"abc\", \"pid\": 1}", false},
      {"{\"host\": \"192.0.2.1\", \"port\": " + port + ", \"pid\": 1}", false},  // another machine: never contacted
  };
  for (const auto& c : cases) {
    write_discovery(paths_, c.record);
    EXPECT_EQ(cli::probe(paths_, 0.5).has_value(), c.answers) << c.record;
  }
  // Only the records naming loopback with a usable port were sent a ping.
  EXPECT_EQ(daemon.requests().size(), 4u);
}

// A record is believed only when it is this user's own file that no one else
// can write, and when the daemon answering at its port names the record's
// process: otherwise it is treated as no daemon at all.
TEST_F(ProbeTest, HostileDiscoveryRecordsAreNotBelieved) {
  FakeDaemon daemon([](const std::string&) { return std::optional<std::string>(ping_answer(4242)); });
  const std::string record = base::dumps(daemon.record(4242));
  write_discovery(paths_, record);
  ASSERT_TRUE(cli::probe(paths_));

  for (const auto mode : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(paths_.discovery_path, fs::perms::owner_read | fs::perms::owner_write | mode);
    EXPECT_FALSE(cli::read_discovery(paths_)) << static_cast<int>(mode);
    EXPECT_FALSE(cli::probe(paths_)) << static_cast<int>(mode);
  }
  // A link at the record's name, even to a file of this user, is not followed.
  fs::remove(paths_.discovery_path);
  const auto target = dir_.write("elsewhere.json", record);
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, paths_.discovery_path);
  EXPECT_FALSE(cli::probe(paths_));
  fs::remove(paths_.discovery_path);

  // Another user's file, where this test may make one.
  if (::geteuid() == 0) {
    write_discovery(paths_, record);
    ASSERT_EQ(::chown(paths_.discovery_path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(cli::probe(paths_));
    fs::remove(paths_.discovery_path);
  }

  // A ping that names another process, or none.
  for (const std::string& answer :
       {ping_answer(77), std::string("{\"id\": 1, \"result\": {\"alive\": true}}\n")}) {
    FakeDaemon other([&](const std::string&) { return std::optional<std::string>(answer); });
    write_discovery(paths_, base::dumps(other.record(4242)));
    EXPECT_FALSE(cli::probe(paths_)) << answer;
    EXPECT_TRUE(cli::read_discovery(paths_));  // still there: a leftover for start and stop
  }
}

// A daemon over its connection limit answers "server busy" (before it reads
// the request, here) and closes. That answer names no process, and anyone
// listening on a leftover record's port can give it: it counts as a running
// daemon only while the record's process holds the store as the daemon.
TEST_F(ProbeTest, ABusyAnswerCountsOnlyFromTheDaemonHoldingTheStore) {
  const std::string busy = BUSY_ANSWER;
  struct Case {
    const char* name;
    std::optional<long long> holder_pid;  // none: no one holds the store
    std::string holder_program;
    bool running;
  };
  const Case cases[] = {
      {"the record's process holds the store", 4242, "orvel-server", true},
      {"no one holds the store", std::nullopt, "", false},
      {"another daemon holds the store", 4343, "orvel-server", false},
      {"the record's process holds it, but not as the daemon", 4242, "orvel import", false},
  };
  for (const auto& c : cases) {
    for (const bool before_reading : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (before_reading ? ", before reading" : ""));
      std::optional<platform::FileLock> held;
      if (c.holder_pid) held = hold_store_for(paths_, *c.holder_pid, c.holder_program);
      FakeDaemon daemon([&](const std::string&) { return std::optional<std::string>(busy); }, before_reading);
      write_discovery(paths_, base::dumps(daemon.record(4242)));
      const auto found = cli::probe_daemon(paths_);
      EXPECT_EQ(found.state, c.running ? cli::DaemonState::busy : cli::DaemonState::none);
      EXPECT_FALSE(found.pid);
      EXPECT_EQ(cli::probe(paths_).has_value(), c.running);
    }
  }
  // Other error answers stay "not running", whoever holds the store.
  const auto held = hold_store_for(paths_, 4242);
  for (const std::string& answer :
       {std::string("{\"id\": null, \"error\": {\"code\": -1, \"message\": \"boom\"}}\n"),
        std::string("{\"id\": null, \"error\": {\"code\": -3, \"message\": \"server busy\"}}\n")}) {
    FakeDaemon daemon([&](const std::string&) { return std::optional<std::string>(answer); });
    write_discovery(paths_, base::dumps(daemon.record(4242)));
    EXPECT_EQ(cli::probe_daemon(paths_).state, cli::DaemonState::none) << answer;
  }
}

// The memory client of `switch --wire` writes only through a daemon that
// answers as the record's process: a busy one, even the one holding the
// store, took no request and is refused.
TEST_F(ProbeTest, TheWireClientNeedsADaemonThatAnswersAsItself) {
  const auto held = hold_store_for(paths_, 4242);
  struct Case {
    const char* name;
    std::string answer;
    std::string refusal;  // empty: it connects
  };
  const Case cases[] = {
      {"answers", ping_answer(4242), ""},
      {"busy", BUSY_ANSWER, " is busy with other connections"},
      {"another process answers", ping_answer(77), "no running engine answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon([&](const std::string&) { return std::optional<std::string>(c.answer); });
    write_discovery(paths_, base::dumps(daemon.record(4242)));
    RpcMemoryClient client(paths_.discovery_dir.string(), 5.0);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(client.connect());
      continue;
    }
    try {
      client.connect();
      ADD_FAILURE() << "connected";
    } catch (const ServiceError& exc) {
      EXPECT_NE(std::string(exc.what()).find(c.refusal), std::string::npos) << exc.what();
    }
  }
}

}  // namespace
}  // namespace orvel::cli::testing
