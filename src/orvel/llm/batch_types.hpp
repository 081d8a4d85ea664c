#pragma once
// Records of deferred batch completions: the request a caller hands to a
// batch-capable provider (LLMProvider::submit_batch) and the ticket through
// which it follows the request until the reply arrives. The provider, not
// this unit, submits, polls and completes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/flag.hpp"
#include "orvel/llm/protocol.hpp"

namespace orvel::llm {

enum class BatchStatus { QUEUED, SUBMITTED, COMPLETED, FAILED };

// "queued", "submitted", "completed", "failed".
std::string_view batch_status_value(BatchStatus status);

// The model a request names when its creator names none.
inline constexpr std::string_view BATCH_DEFAULT_MODEL = "claude-haiku-4-5-20251101";

// One completion request for batch submission.
struct BatchRequest {
  std::string custom_id;  // the caller's key for matching the reply
  std::string prompt;
  std::optional<std::string> system_prompt{};
  std::string model = std::string(BATCH_DEFAULT_MODEL);
  double temperature = 0.3;
  std::int64_t max_tokens = 1024;
  base::Json metadata = base::Json::object();

  friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};

// The handle of one submitted request, shared between the provider that
// completes it and the callers that read it. Each field is read and written
// whole under the ticket's lock. The completer stores the result or error,
// then the final status, then raises the completion flag, so whoever sees the
// ticket done, or returns from wait() because of the flag, sees the outcome.
class BatchTicket {
 public:
  explicit BatchTicket(std::string custom_id);
  BatchTicket(const BatchTicket&) = delete;
  BatchTicket& operator=(const BatchTicket&) = delete;

  std::string custom_id() const;
  BatchStatus status() const;
  std::optional<std::string> batch_id() const;
  std::optional<LLMResponse> result() const;
  std::optional<std::string> error() const;

  void set_status(BatchStatus status);
  void set_batch_id(std::optional<std::string> batch_id);
  void set_result(std::optional<LLMResponse> result);
  void set_error(std::optional<std::string> error);

  // The completer's steps: SUBMITTED with the batch's id; or a final state.
  void mark_submitted(std::string batch_id);
  // result, then COMPLETED, then the flag.
  void complete(LLMResponse result);
  // error, then FAILED, then the flag.
  void fail(std::string error);
  // Raises the completion flag alone (complete and fail do it themselves).
  void signal_done();

  // Blocks until the flag is raised or `timeout` seconds have passed, then
  // answers the result as it stands. A time-out is not reported otherwise.
  std::optional<LLMResponse> wait(double timeout = 3600.0) const;
  // COMPLETED or FAILED (the status alone, not the flag).
  bool is_done() const;

  // The five fields equal (the flags take no part).
  friend bool operator==(const BatchTicket& a, const BatchTicket& b);

 private:
  struct Fields {
    std::string custom_id;
    BatchStatus status = BatchStatus::QUEUED;
    std::optional<std::string> batch_id;
    std::optional<LLMResponse> result;
    std::optional<std::string> error;
  };
  Fields snapshot() const;

  mutable std::mutex mu_;
  Fields fields_;
  base::Flag done_;
};

}  // namespace orvel::llm
