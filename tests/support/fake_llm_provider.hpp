#pragma once
// A scripted language-model provider for tests. Replies are served in the
// order they were pushed, to complete() and complete_json() alike; once the
// script is used up, the responder answers (when set), else a failed reply
// "no scripted reply". Every call is recorded. Thread-safe: agents call it
// from their own threads. Header-only; suites that use it link orvel_llm.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/llm/batch_types.hpp"
#include "orvel/llm/protocol.hpp"

namespace orvel::testing {

class FakeLLMProvider : public orvel::llm::LLMProvider {
 public:
  struct Call {
    std::string method;  // "complete" or "complete_json"
    std::string prompt;
    std::optional<std::string> system_prompt;
    orvel::llm::CompletionOptions options;
  };

  struct Submitted {
    orvel::llm::BatchRequest request;
    std::shared_ptr<orvel::llm::BatchTicket> ticket;
    orvel::llm::BatchCallback callback;
  };

  // ---- script ---------------------------------------------------------------
  void push_reply(orvel::llm::LLMResponse reply) {
    std::lock_guard lk(mu_);
    script_.push_back(Step{std::move(reply), {}, false});
  }
  // A successful JSON reply: `data`, its JSON text as content, token counts.
  void push_json(orvel::base::Json data, std::int64_t input_tokens = 10, std::int64_t output_tokens = 5) {
    orvel::llm::LLMResponse r{.content = orvel::base::dumps(data)};
    r.data = std::move(data);
    r.model = "fake-model";
    r.input_tokens = input_tokens;
    r.output_tokens = output_tokens;
    push_reply(std::move(r));
  }
  // A reply with success false and this error.
  void push_failure(std::string error) {
    orvel::llm::LLMResponse r{.content = ""};
    r.success = false;
    r.error = std::move(error);
    push_reply(std::move(r));
  }
  // The call throws base::RuntimeError(message).
  void push_throw(std::string message) {
    std::lock_guard lk(mu_);
    script_.push_back(Step{std::nullopt, std::move(message), false});
  }
  // The call throws llm::LLMTransportError(message) (no connection, a time-out).
  void push_transport_error(std::string message) {
    std::lock_guard lk(mu_);
    script_.push_back(Step{std::nullopt, std::move(message), true});
  }
  // Answers calls once the script is used up.
  void set_responder(std::function<orvel::llm::LLMResponse(const Call&)> responder) {
    std::lock_guard lk(mu_);
    responder_ = std::move(responder);
  }

  // ---- what was asked ---------------------------------------------------------
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  int metadata_calls() const {
    std::lock_guard lk(mu_);
    return metadata_calls_;
  }
  int close_calls() const {
    std::lock_guard lk(mu_);
    return close_calls_;
  }

  // ---- description and optional members ----------------------------------------
  void set_metadata(orvel::llm::LLMMetadata metadata) {
    std::lock_guard lk(mu_);
    metadata_ = std::move(metadata);
  }
  void set_available(bool available) {
    std::lock_guard lk(mu_);
    metadata_.is_available = available;
  }
  void set_last_call_cost(std::optional<double> cost) {
    std::lock_guard lk(mu_);
    cost_ = cost;
  }
  void set_batch_support(bool on) {
    std::lock_guard lk(mu_);
    batch_ = on;
  }

  // ---- batches: tests finish the submitted tickets ------------------------------
  std::vector<Submitted> submitted() const {
    std::lock_guard lk(mu_);
    return submitted_;
  }
  // Completes (or fails) the index-th submitted ticket and calls its callback.
  void complete_batch(std::size_t index, orvel::llm::LLMResponse reply) {
    const Submitted s = submitted_at(index);
    s.ticket->complete(std::move(reply));
    if (s.callback) s.callback(s.ticket);
  }
  void fail_batch(std::size_t index, std::string error) {
    const Submitted s = submitted_at(index);
    s.ticket->fail(std::move(error));
    if (s.callback) s.callback(s.ticket);
  }

  // ---- the contract -----------------------------------------------------------
  orvel::llm::LLMResponse complete(const std::string& prompt, const std::optional<std::string>& system_prompt = {},
                                   const orvel::llm::CompletionOptions& options = {}) override {
    return answer(Call{"complete", prompt, system_prompt, options});
  }
  orvel::llm::LLMResponse complete_json(const std::string& prompt,
                                        const std::optional<std::string>& system_prompt = {},
                                        const orvel::llm::CompletionOptions& options = {}) override {
    return answer(Call{"complete_json", prompt, system_prompt, options});
  }
  orvel::llm::LLMMetadata get_metadata() override {
    std::lock_guard lk(mu_);
    ++metadata_calls_;
    return metadata_;
  }
  void close() override {
    std::lock_guard lk(mu_);
    ++close_calls_;
  }
  std::optional<double> last_call_cost_usd() const override {
    std::lock_guard lk(mu_);
    return cost_;
  }
  bool supports_batch() const override {
    std::lock_guard lk(mu_);
    return batch_;
  }
  void submit_batch(const orvel::llm::BatchRequest& request, orvel::llm::BatchCallback callback) override {
    if (!supports_batch()) LLMProvider::submit_batch(request, std::move(callback));
    std::lock_guard lk(mu_);
    submitted_.push_back(
        Submitted{request, std::make_shared<orvel::llm::BatchTicket>(request.custom_id), std::move(callback)});
  }

 private:
  struct Step {
    std::optional<orvel::llm::LLMResponse> reply;
    std::string throw_message;
    bool transport = false;
  };

  orvel::llm::LLMResponse answer(Call call) {
    std::function<orvel::llm::LLMResponse(const Call&)> responder;
    std::optional<Step> step;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      } else {
        responder = responder_;
      }
    }
    if (step) {
      if (!step->reply && step->transport) throw orvel::llm::LLMTransportError(step->throw_message);
      if (!step->reply) throw orvel::base::RuntimeError(step->throw_message);
      return std::move(*step->reply);
    }
    if (responder) return responder(call);
    orvel::llm::LLMResponse r{.content = ""};
    r.success = false;
    r.error = "no scripted reply";
    return r;
  }

  Submitted submitted_at(std::size_t index) const {
    std::lock_guard lk(mu_);
    return submitted_.at(index);
  }

  mutable std::mutex mu_;
  std::deque<Step> script_;
  std::function<orvel::llm::LLMResponse(const Call&)> responder_;
  std::vector<Call> calls_;
  std::vector<Submitted> submitted_;
  orvel::llm::LLMMetadata metadata_{.provider_type = "fake", .model = "fake-model"};
  std::optional<double> cost_;
  bool batch_ = false;
  int metadata_calls_ = 0;
  int close_calls_ = 0;
};

}  // namespace orvel::testing
