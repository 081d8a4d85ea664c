// The RPC memory client and the wire writer's connection.
#include "orvel/cli/memory_client.hpp"

#include <nlohmann/json.hpp>

namespace orvel::cli {

// Sets up paths only: no file is read and no socket opened before connect(). An empty string
// counts as no folder given.
RpcMemoryClient::RpcMemoryClient(const std::optional<std::string>& discovery_dir, double timeout)
    : paths_(resolve_paths()), timeout_(timeout) {
  if (discovery_dir && !discovery_dir->empty()) {
    // The daemon's runtime folder sits in its data directory, beside the
    // folder of the store.
    const fs::path runtime(*discovery_dir);
    // A trailing slash leaves the path without a file name: "/data/runtime/" is first cut to
    // "/data/runtime", so that the next parent_path() gives "/data" and not "/data/runtime" again.
    const fs::path folder = runtime.has_filename() ? runtime : runtime.parent_path();
    // A bare "runtime" has no parent, so its data directory is the current one.
    paths_ = resolve_paths(folder.has_parent_path() ? folder.parent_path().string() : std::string("."));
    // resolve_paths always names the folder "runtime"; the caller's folder may be called something
    // else, so it is put back here.
    paths_.discovery_dir = runtime;
    paths_.discovery_path = paths_.discovery_dir / std::string(DISCOVERY_FILENAME);
  }
}

void RpcMemoryClient::connect() {
  // Only a daemon that answers as the record's process is written to: a busy
  // one took no request, and a busy answer alone may come from anyone.
  const DaemonProbe found = probe_daemon(paths_, std::min(timeout_, 5.0));
  // Told apart from the case below because a busy daemon is running, so advice to start it would
  // mislead.
  if (found.state == DaemonState::busy)
    throw ServiceError("the engine for the discovery file " + paths_.discovery_path.string() +
                       " is busy with other connections -- try again in a moment");
  if (found.state != DaemonState::running || !found.record)
    throw ServiceError("no running engine answers for the discovery file " + paths_.discovery_path.string() +
                       " -- start it with 'orvel start' or pass --discovery-dir");
  // Keeps the address and token, not an open socket. They stay as read here: after the daemon's
  // record changes, connect() must run again.
  connection_ = connection_of(*found.record);
}

Json RpcMemoryClient::call(const std::string& method, const Json& params) {
  if (!connection_) throw ServiceError("the memory client is not connected");
  // Opens a new connection for each call. Socket errors and time-outs pass through as they are,
  // not as ServiceError.
  const Json answer = wire_call(connection_->host, connection_->port, connection_->token, method, params, timeout_);
  // A null error counts as none, so {"error": null, "result": 5} returns 5.
  if (const auto error = answer.find("error"); error != answer.end() && !error->is_null()) {
    // {"code": -1, "message": "server busy"} gives "sdk_status failed: server busy"; a message
    // that is not a string is shown as JSON.
    const Json message = error->is_object() ? error->value("message", Json(nullptr)) : *error;
    throw ServiceError(method +
                       " failed: " + (message.is_string() ? message.get<std::string>() : base::dumps(message)));
  }
  const auto result = answer.find("result");
  // Only a missing key fails; a null result is returned as null.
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

Json RpcMemoryClient::status() { return call("sdk_status", Json::object()); }

}  // namespace orvel::cli

namespace orvel::interchange {

std::unique_ptr<WireWriter> WireWriter::connect(const std::optional<std::string>& discovery_dir, double timeout,
                                                const std::string& origin) {
  auto client = std::make_unique<cli::RpcMemoryClient>(discovery_dir, timeout);
  client->connect();
  // The client must be connected before it is moved into the writer, since check_engine() runs
  // right after. If a step throws, the unique_ptrs free what was built.
  auto writer = std::make_unique<WireWriter>(std::move(client), origin);
  writer->check_engine();
  return writer;
}

}  // namespace orvel::interchange
