#pragma once
// An RPC server on a fresh engine (mock provider, temporary store), and a
// line client that speaks to it over real loopback TCP.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/server/rpc_server.hpp"
#include "server/engine_fixture.hpp"
#include "server/line_client.hpp"

namespace orvel::server::testing {

using namespace std::chrono_literals;

class RpcTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    start_server(true);
  }
  void TearDown() override {
    stop_server();
    EngineTest::TearDown();
  }
  void start_server(bool auth, RpcServerOptions options = {}) {
    server_ = std::make_unique<OrvelRpcServer>(*engine_, "127.0.0.1", 0, (dir_.path() / "runtime").string(), auth,
                                               options);
    server_->start();
  }
  void stop_server() {
    if (!server_) return;
    server_->stop();
    server_->join();
    server_.reset();
  }
  LineClient client() const { return LineClient(server_->port()); }
  // A request with this server's token.
  base::Json request(const std::string& method, base::Json params = base::Json::object(), base::Json id = 1) const {
    base::Json r = base::Json::object();
    r["id"] = std::move(id);
    r["method"] = method;
    r["params"] = std::move(params);
    r["auth_token"] = server_->auth_token();
    return r;
  }

  std::unique_ptr<OrvelRpcServer> server_;
};

}  // namespace orvel::server::testing
