// The RPC memory client and the wire writer's connection.
#include "orvel/cli/memory_client.hpp"

#include <nlohmann/json.hpp>

namespace orvel::cli {

RpcMemoryClient::RpcMemoryClient(const std::optional<std::string>& discovery_dir, double timeout)
    : paths_(resolve_paths()), timeout_(timeout) {
  if (discovery_dir && !discovery_dir->empty()) {
    paths_.discovery_dir = fs::path(*discovery_dir);
    paths_.discovery_path = paths_.discovery_dir / std::string(DISCOVERY_FILENAME);
  }
}

void RpcMemoryClient::connect() {
  const auto record = probe(paths_, std::min(timeout_, 5.0));
  if (!record)
    throw ServiceError("no running engine answers for the discovery file " + paths_.discovery_path.string() +
                       " -- start it with 'orvel start' or pass --discovery-dir");
  connection_ = connection_of(*record);
}

Json RpcMemoryClient::call(const std::string& method, const Json& params) {
  if (!connection_) throw ServiceError("the memory client is not connected");
  const Json answer = wire_call(connection_->host, connection_->port, connection_->token, method, params, timeout_);
  if (const auto error = answer.find("error"); error != answer.end() && !error->is_null()) {
    const Json message = error->is_object() ? error->value("message", Json(nullptr)) : *error;
    throw ServiceError(method +
                       " failed: " + (message.is_string() ? message.get<std::string>() : base::dumps(message)));
  }
  const auto result = answer.find("result");
  if (result == answer.end()) throw ServiceError(method + " got no result from the engine");
  return *result;
}

Json RpcMemoryClient::remember(const std::string& content, const std::string& context, const std::string& origin) {
  Json params = Json::object();
  params["content"] = content;
  params["context"] = context;
  params["origin"] = origin;
  return call("sdk_remember", params);
}

Json RpcMemoryClient::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  Json params = Json::object();
  params["predecessor_id"] = predecessor_id;
  params["successor_id"] = successor_id;
  return call("sdk_supersede", params);
}

Json RpcMemoryClient::retract(const std::string& node_id, const std::string& reason) {
  Json params = Json::object();
  params["node_id"] = node_id;
  params["reason"] = reason;
  return call("sdk_retract", params);
}

}  // namespace orvel::cli

namespace orvel::interchange {

std::unique_ptr<WireWriter> WireWriter::connect(const std::optional<std::string>& discovery_dir, double timeout,
                                                const std::string& origin) {
  auto client = std::make_unique<cli::RpcMemoryClient>(discovery_dir, timeout);
  client->connect();
  return std::make_unique<WireWriter>(std::move(client), origin);
}

}  // namespace orvel::interchange
