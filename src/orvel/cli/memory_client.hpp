#pragma once
// The memory client of `orvel switch --wire`: the running daemon's public
// verbs (sdk_status, sdk_remember, sdk_supersede, sdk_retract) over the RPC
// client, found through the daemon's discovery file.
#include <filesystem>
#include <optional>
#include <string>

#include "orvel/interchange/writers.hpp"
#include "orvel/cli/service.hpp"

namespace orvel::cli {

class RpcMemoryClient : public interchange::MemoryClient {
 public:
  // `discovery_dir`: the folder of the discovery file (the default data
  // directory's runtime folder when absent). `timeout` bounds each call.
  explicit RpcMemoryClient(const std::optional<std::string>& discovery_dir = std::nullopt, double timeout = 60.0);
  // Reads the discovery record and pings its daemon; ServiceError unless the
  // daemon answers as the record's process (a busy daemon too).
  void connect();

  Json remember(const std::string& content, const std::string& context, const std::string& origin) override;
  Json supersede(const std::string& predecessor_id, const std::string& successor_id) override;
  Json retract(const std::string& node_id, const std::string& reason) override;
  Json status() override;

 private:
  // The call's result; ServiceError for an error answer or none.
  Json call(const std::string& method, const Json& params);

  Paths paths_;
  double timeout_;
  std::optional<Connection> connection_;
};

}  // namespace orvel::cli
