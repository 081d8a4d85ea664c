// The RPC client and the probe against a scripted peer.
#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "cli/fake_daemon.hpp"

namespace orvel::cli::testing {
namespace {

using service::ServiceError;

TEST(WireCall, SendsOneRequestLineAndReadsTheFirstAnswerLine) {
  FakeDaemon daemon([](const std::string&) {
    return std::optional<std::string>("{\"id\": 9, \"error\": {\"code\": -4, \"message\": \"Authentication required\"}}"
                                       "\n{\"second\": 1}\n");
  });
  const auto answer = service::wire_call("127.0.0.1", daemon.port(), "", "ping", base::Json::object());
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
      const auto answer = service::wire_call("127.0.0.1", daemon.port(), "t", "ping", std::nullopt, 2.0);
      if (c.expect.size() > 3) {
        EXPECT_TRUE(answer.contains(c.expect.substr(3)));
      }
    } else if (c.expect == "timeout") {
      EXPECT_THROW(service::wire_call("127.0.0.1", daemon.port(), "t", "ping", std::nullopt, 0.3),
                   platform::SocketTimeout);
    } else {
      try {
        service::wire_call("127.0.0.1", daemon.port(), "t", "ping", std::nullopt, 2.0);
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
    service::wire_call("127.0.0.1", daemon.port(), "", "ping", std::nullopt, 2.0, 100'000);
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
      const auto read = service::wire_call("127.0.0.1", daemon.port(), "", "ping", std::nullopt, 2.0, cap);
      EXPECT_TRUE(read.contains("result"));
      continue;
    }
    try {
      service::wire_call("127.0.0.1", daemon.port(), "", "ping", std::nullopt, 2.0, cap);
      ADD_FAILURE();
    } catch (const ServiceError& exc) {
      EXPECT_NE(std::string(exc.what()).find("longer than 1000 bytes"), std::string::npos) << exc.what();
    }
  }
}

class ProbeTest : public ::testing::Test {
 protected:
  orvel::testing::TempDir dir_;
  service::Paths paths_ = service::resolve_paths((dir_.path() / "data").string());
};

TEST_F(ProbeTest, ReturnsTheRecordOnlyWhenThePingHasAResult) {
  FakeDaemon good([](const std::string&) { return std::optional<std::string>(ping_answer(77)); });
  write_discovery(paths_, base::dumps(good.record()));
  const auto record = service::probe(paths_);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["pid"], 4242);  // the record, not the ping's answer
  EXPECT_NE(good.requests().at(0).find("\"auth_token\": \"" + std::string(64, 'a') + "\""), std::string::npos);

  FakeDaemon refusing([](const std::string&) {
    return std::optional<std::string>("{\"id\": null, \"error\": {\"code\": -4, \"message\": \"Authentication "
                                       "required\"}}\n");
  });
  write_discovery(paths_, base::dumps(refusing.record()));
  EXPECT_FALSE(service::probe(paths_));

  FakeDaemon silent([](const std::string&) { return std::optional<std::string>(); });
  write_discovery(paths_, base::dumps(silent.record()));
  EXPECT_FALSE(service::probe(paths_, 0.3));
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
      {"{\"port\": " + port + "}", true},                         // no host: loopback
      {"{\"port\": \"" + port + "\", \"auth_token\": null}", true},  // port as digits, no token
      {"{\"port\": \"abc\"}", false},
      {"{\"host\": \"192.0.2.1\", \"port\": " + port + "}", false},  // another machine: never contacted
  };
  for (const auto& c : cases) {
    write_discovery(paths_, c.record);
    EXPECT_EQ(service::probe(paths_, 0.5).has_value(), c.answers) << c.record;
  }
  // Only the two records naming loopback with a usable port were sent a ping.
  EXPECT_EQ(daemon.requests().size(), 2u);
}

}  // namespace
}  // namespace orvel::cli::testing
