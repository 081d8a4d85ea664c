#pragma once
// The RPC method table (internal to the server package).
#include <string>
#include <utility>
#include <vector>

#include "orvel/server/rpc_server.hpp"

namespace orvel::server::detail {

// Method name and handler, in the table's order.
using MethodTable = std::vector<std::pair<std::string, OrvelRpcServer::Handler>>;

// The 14 methods: the engine's verbs on `engine`, `ping`, and `sdk_status`
// and `shutdown` answered by `server`.
MethodTable rpc_method_table(OrvelEngine& engine, OrvelRpcServer& server);

}  // namespace orvel::server::detail
