/*
 * Puts an engine in the same process behind the MemoryClient interface, so code written for a
 * client can run against it by direct calls. Arguments go through unchanged, and the engine's
 * answer comes back as Json.
 */
#pragma once
// The running engine's verbs as a client reaches them: the wire writer over
// an engine in this process.
#include <memory>
#include <string>

#include "orvel/interchange/writers.hpp"
#include "orvel/server/engine.hpp"

namespace orvel::interchange::testing {

class EngineClient : public MemoryClient {
 public:
  explicit EngineClient(std::shared_ptr<server::OrvelEngine> engine) : engine_(std::move(engine)) {}
  Json remember(const std::string& content, const std::string& context, const std::string& origin) override {
    // Only these three fields are set; the others keep the request's defaults.
    server::RememberRequest request;
    request.content = content;
    request.context = context;
    request.origin = origin;
    return engine_->remember(request);
  }
  Json supersede(const std::string& predecessor_id, const std::string& successor_id) override {
    return engine_->supersede(predecessor_id, successor_id);
  }
  Json retract(const std::string& node_id, const std::string& reason) override {
    return engine_->retract(node_id, reason);
  }
  Json status() override { return engine_->status(); }

 private:
  // Shared ownership keeps the engine alive for as long as the client exists.
  std::shared_ptr<server::OrvelEngine> engine_;
};

}  // namespace orvel::interchange::testing
