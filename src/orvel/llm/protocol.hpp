#pragma once
// The language-model contract: the records that pass between the system and a
// host's language-model provider, the provider interface with its three
// built-in operations (epistemic classification, entity extraction,
// introspection), and the normaliser of assistant turns for tool-calling
// providers. No provider is built in: a host implements LLMProvider.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"

namespace orvel::llm {

// Raised by an operation a provider does not offer.
class NotImplementedError : public base::Error {
 public:
  using base::Error::Error;
};

// Raised by a provider whose transport failed: no connection to the model's
// service, or no answer in time. Callers treat it as the model being
// unreachable, not as a bad reply.
class LLMTransportError : public base::Error {
 public:
  using base::Error::Error;
};

// ---------------------------------------------------------------------------
// Model identifiers

// Known model identifiers. CLAUDE_OPUS is a second name of CLAUDE_OPUS_4_5.
enum class LLMModel {
  CLAUDE_OPUS_4_5,
  CLAUDE_OPUS = CLAUDE_OPUS_4_5,
  CLAUDE_SONNET,
  CLAUDE_HAIKU,
  GPT_4O,
  GPT_4O_MINI,
  GPT_4_TURBO,
  GEMINI_25_PRO,
  GEMINI_35_FLASH,
  GEMINI_25_FLASH,
  DEFAULT,
};

// The ten members in declaration order.
inline constexpr std::array<LLMModel, 10> LLM_MODELS = {
    LLMModel::CLAUDE_OPUS_4_5, LLMModel::CLAUDE_SONNET, LLMModel::CLAUDE_HAIKU,    LLMModel::GPT_4O,
    LLMModel::GPT_4O_MINI,     LLMModel::GPT_4_TURBO,   LLMModel::GEMINI_25_PRO,   LLMModel::GEMINI_35_FLASH,
    LLMModel::GEMINI_25_FLASH, LLMModel::DEFAULT,
};

// The identifier text ("claude-sonnet-4-6").
std::string_view llm_model_value(LLMModel model);
// The member's name ("CLAUDE_OPUS_4_5" for both names of the first member).
std::string_view llm_model_name(LLMModel model);
// The member with this identifier; base::ValueError "'x' is not a valid LLMModel".
LLMModel llm_model_from_value(std::string_view value);
// The member with this name (either name of the first); base::KeyError otherwise.
LLMModel llm_model_from_name(std::string_view name);

inline bool operator==(LLMModel model, std::string_view value) { return llm_model_value(model) == value; }

// ---------------------------------------------------------------------------
// Records

// The reply of one completion.
struct LLMResponse {
  std::string content;
  base::Json data = base::Json::object();  // the reply parsed as a JSON object
  std::string model{};
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double latency_ms = 0.0;
  base::Timestamp timestamp = base::system_clock().now();  // when the record is made
  bool success = true;
  std::optional<std::string> error{};
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_5m_input_tokens = 0;
  std::int64_t cache_creation_1h_input_tokens = 0;
  std::int64_t reasoning_tokens = 0;

  // input_tokens + output_tokens.
  std::int64_t total_tokens() const { return input_tokens + output_tokens; }
  friend bool operator==(const LLMResponse&, const LLMResponse&) = default;
};

// The result of classify_epistemic.
struct ClassificationResult {
  std::string classification;
  double confidence = 0.0;
  std::string reasoning{};
  std::string memory_kind = "semantic";
  std::vector<std::string> entities{};
  std::vector<std::string> domains{};
  bool needs_clarification = false;
  std::string clarification_question{};
  std::optional<LLMResponse> raw_response{};

  friend bool operator==(const ClassificationResult&, const ClassificationResult&) = default;
};

// One relationship between entities.
struct Relationship {
  std::string subject;
  std::string predicate;
  std::string object;

  friend bool operator==(const Relationship&, const Relationship&) = default;
};

// The result of extract_entities.
struct ExtractionResult {
  std::vector<std::string> entities{};
  std::vector<std::string> concepts{};
  std::vector<Relationship> relationships{};
  std::optional<LLMResponse> raw_response{};

  friend bool operator==(const ExtractionResult&, const ExtractionResult&) = default;
};

// How a provider describes itself.
struct LLMMetadata {
  std::string provider_type;
  std::string model;
  std::optional<std::string> api_base{};
  bool is_available = true;
  std::optional<std::int64_t> rate_limit_remaining{};
  std::int64_t total_calls = 0;
  std::int64_t total_tokens = 0;
  base::Json extra = base::Json::object();

  friend bool operator==(const LLMMetadata&, const LLMMetadata&) = default;
};

// The reply of one tool-calling turn.
struct ToolCallingResponse {
  std::string text{};
  std::vector<base::Json> tool_calls{};
  std::string stop_reason{};
  std::string model{};
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double latency_ms = 0.0;
  bool success = true;
  std::optional<std::string> error{};
  std::vector<base::Json> raw_content{};
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::optional<base::Json> data{};
  std::int64_t cache_creation_5m_input_tokens = 0;
  std::int64_t cache_creation_1h_input_tokens = 0;

  friend bool operator==(const ToolCallingResponse&, const ToolCallingResponse&) = default;
};

// One piece of a streamed reply.
struct StreamChunk {
  std::string type;
  std::string text{};
  std::string tool_name{};
  std::string tool_id{};
  base::Json tool_input = base::Json::object();
  std::string model{};
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string stop_reason{};
  std::string error{};  // empty when nothing went wrong
  std::vector<base::Json> raw_content{};
  std::vector<base::Json> tool_calls{};
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_5m_input_tokens = 0;
  std::int64_t cache_creation_1h_input_tokens = 0;

  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// ---------------------------------------------------------------------------
// The provider contract

// complete()'s temperature when the options leave it unset.
inline constexpr double DEFAULT_TEMPERATURE = 0.7;

// The settings of one completion besides the prompts.
struct CompletionOptions {
  // complete(): DEFAULT_TEMPERATURE when unset. complete_json(): set only by
  // callers that choose one; the provider's own default applies otherwise.
  std::optional<double> temperature{};
  std::int64_t max_tokens = 1024;  // complete() only
  std::optional<std::string> model{};  // the provider's choice when unset
  std::optional<std::vector<base::Json>> prior_turns{};  // earlier turns, complete() only
  std::optional<base::Json> schema{};  // the object wanted, complete_json() only
  base::Json extra = base::Json::object();  // further settings the provider reads
};

struct BatchRequest;
class BatchTicket;
// Told of each finished ticket of a batch-capable provider.
using BatchCallback = std::function<void(const std::shared_ptr<BatchTicket>& ticket)>;

class LLMProvider {
 public:
  virtual ~LLMProvider() = default;

  // A completion of `prompt` under `system_prompt`.
  virtual LLMResponse complete(const std::string& prompt, const std::optional<std::string>& system_prompt = {},
                               const CompletionOptions& options = {}) = 0;
  // A completion whose reply is parsed into `data`. A usable reply has
  // `success` and a non-empty object in `data`, and carries its token counts.
  virtual LLMResponse complete_json(const std::string& prompt, const std::optional<std::string>& system_prompt = {},
                                    const CompletionOptions& options = {}) = 0;
  // NotImplementedError unless the provider offers tool calling.
  virtual ToolCallingResponse complete_with_tools(const std::vector<base::Json>& messages,
                                                  const std::vector<base::Json>& tools,
                                                  const std::optional<std::string>& system_prompt = {},
                                                  double temperature = DEFAULT_TEMPERATURE,
                                                  std::int64_t max_tokens = 4096,
                                                  const std::optional<std::string>& model = {});

  // Built on complete_json at temperature 0.3; a failed or empty reply gives
  // "assumption" at 0.5. A confidence that is neither a number nor text
  // holding one throws base::ValueError or base::TypeError.
  virtual ClassificationResult classify_epistemic(const std::string& content,
                                                  const std::optional<std::string>& context = {});
  // Built on complete_json at temperature 0.3; keeps the relationships that
  // are lists of exactly three.
  virtual ExtractionResult extract_entities(const std::string& content,
                                            const std::optional<std::vector<std::string>>& existing_entities = {});
  // Built on complete at temperature 0.5; the reply as it came.
  virtual LLMResponse introspect(const std::string& query, const std::vector<std::string>& self_knowledge);

  virtual LLMMetadata get_metadata() = 0;
  // Releases what the provider holds; the base holds nothing.
  virtual void close() {}

  // get_metadata() read afresh on every call.
  std::string provider_type() { return get_metadata().provider_type; }
  std::string model() { return get_metadata().model; }

  // Optional members. The cost in US dollars of the last call, when the
  // provider knows it (callers take 0.0 otherwise).
  virtual std::optional<double> last_call_cost_usd() const { return std::nullopt; }
  // Whether submit_batch is offered.
  virtual bool supports_batch() const { return false; }
  // Hands one request to the provider's batch service; the provider completes
  // the ticket later and then calls `callback` with it. NotImplementedError
  // unless supports_batch().
  virtual void submit_batch(const BatchRequest& request, BatchCallback callback);
};

// Scoped use of a provider: close() runs once when the scope ends, also when
// an error leaves it (an error of close() itself is then dropped, so the
// first error goes on).
class ProviderScope {
 public:
  explicit ProviderScope(LLMProvider& provider);
  ~ProviderScope() noexcept(false);
  ProviderScope(const ProviderScope&) = delete;
  ProviderScope& operator=(const ProviderScope&) = delete;

  LLMProvider& provider() const { return provider_; }
  LLMProvider* operator->() const { return &provider_; }

 private:
  LLMProvider& provider_;
  int uncaught_on_entry_;
};

// The fixed instructions of the three built-in operations.
extern const std::string_view CLASSIFICATION_SYSTEM_PROMPT;
extern const std::string_view EXTRACTION_SYSTEM_PROMPT;
extern const std::string_view INTROSPECTION_SYSTEM_PROMPT;

// ---------------------------------------------------------------------------
// Assistant-turn normalisation

inline constexpr std::string_view TOOL_ERROR_PREFIX = "[TOOL ERROR] ";

// One assistant turn in the OpenAI-style, Gemini-style or Anthropic-style
// wire shape (see the marker keys "__openai__" and "__gemini__") as
// {"text": ..., "tool_calls": [{"id", "name", "input"}, ...]}. base::TypeError
// for a container of the wrong kind ("tool_calls", "function", "call_id_map").
base::Json normalize_assistant_turn(const base::Json& content);
base::Json normalize_openai_turn(const base::Json& raw);
base::Json normalize_gemini_turn(const base::Json& raw);
base::Json normalize_anthropic_turn(const base::Json& blocks);

// The tool result text to send back: prefixed with TOOL_ERROR_PREFIX once
// when it reports an error.
std::string mark_tool_result_error(const base::Json& content, bool is_error);

}  // namespace orvel::llm
