#pragma once
// The fact digestion agent: the background agent that turns salient memories
// into short, self-contained facts with the host's language model. Every
// cycle (3600 s by default) it takes the salient memories created since its
// watermark, oldest first and at most max_digests_per_cycle of them, asks the
// model for the durable facts in each, and stores every new fact as a
// semantic fact node derived from its source. A hash of each fact's
// normalised text keeps facts from being stored twice. It publishes no events
// of its own: the graph announces the nodes it adds.
//
// No language model is built in: without a host's provider no cycle runs.
//
// Threads. Cycles run on the agent's own thread, one at a time. Node fields
// are read under the graph's lock and copied out; model calls run outside it.
// Counters are atomic, and the watermark, the fact hashes and the cost have a
// mutex of their own, so save_state, restore_state and the statistics may be
// called from any thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/agents/agents.hpp"
#include "orvel/llm/rate_limiter.hpp"

namespace orvel::core {
class MemoryGraph;
class MemoryNode;
}  // namespace orvel::core
namespace orvel::llm {
class LLMProvider;
}  // namespace orvel::llm

namespace orvel::agents {

inline constexpr double DEFAULT_DIGESTION_INTERVAL = 3600.0;  // seconds
inline constexpr std::int64_t DEFAULT_MAX_DIGESTS_PER_CYCLE = 20;
inline constexpr std::int64_t DEFAULT_MIN_CONTENT_LENGTH = 40;  // characters
inline constexpr double DEFAULT_DIGEST_MIN_ACCESSIBILITY = 0.2;
inline constexpr double DEFAULT_FACT_CONFIDENCE = 0.75;
// Most fact hashes kept in memory and saved.
inline constexpr std::size_t FACT_HASH_CACHE_LIMIT = 10000;
// Memories of these origins are never digested.
inline constexpr std::array<core::OriginType, 3> NON_DIGESTIBLE_ORIGINS = {
    core::OriginType::SYSTEM_DERIVED, core::OriginType::SYSTEM_CONSOLIDATED, core::OriginType::KNOWLEDGE_PACKAGE};

extern const std::string_view FACT_EXTRACTION_SYSTEM_PROMPT;
// The user prompt up to the memory's content, which follows it.
extern const std::string_view FACT_EXTRACTION_PROMPT;

struct FactDigestionAgentOptions {
  std::shared_ptr<llm::LLMProvider> llm_provider{};
  double interval = DEFAULT_DIGESTION_INTERVAL;
  std::int64_t max_digests_per_cycle = DEFAULT_MAX_DIGESTS_PER_CYCLE;
  std::int64_t min_content_length = DEFAULT_MIN_CONTENT_LENGTH;
  double min_accessibility = DEFAULT_DIGEST_MIN_ACCESSIBILITY;
  double fact_confidence = DEFAULT_FACT_CONFIDENCE;
  std::optional<llm::RateLimitConfig> rate_limit_config{};  // the configuration's defaults when absent
  bool enable_digestion = true;
  std::optional<std::string> model_hint{};
  AgentOptions agent{};  // the base's options; its interval is replaced by `interval`
};

// A source memory's fields, copied out under the graph's lock.
struct DigestSource {
  std::string id;
  std::string content;
  base::Timestamp created_at;
  std::optional<std::string> session_id{};
};

// Counts of the last source scan.
struct DigestScan {
  std::int64_t scanned = 0;
  std::int64_t past_watermark = 0;
  std::int64_t salient = 0;

  friend bool operator==(const DigestScan&, const DigestScan&) = default;
};

class FactDigestionAgent : public CognitiveAgent {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;

  // base::ValueError for a null graph or bus. Starts nothing.
  FactDigestionAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                     FactDigestionAgentOptions options = {});

  // The base's record and "fact_digestion": {"watermark", "fact_hashes",
  // "sources_digested", "facts_created", "total_cost_usd"}; the newest
  // FACT_HASH_CACHE_LIMIT hashes at most.
  base::Json save_state() const override;
  // An absent, null or empty "fact_digestion" restores only the base's
  // counters. A watermark that is no ISO text clears the watermark; the
  // hashes replace those held (oldest first, as saved); counters of the
  // wrong kind throw base::TypeError.
  void restore_state(const base::Json& state) override;

  void process() override;

  bool _is_llm_available();
  // 64 hex digits of SHA-256 over the lower-cased text with its whitespace
  // runs joined by single blanks.
  static std::string _fact_hash(std::string_view text);
  static std::optional<base::Timestamp> _node_created_at(const core::MemoryNode& node);
  // Active, long enough, not of a non-digestible origin, readable, not sealed
  // and not "critical"; then episodic, from the user, or accessible enough.
  // Judged on the full node: call under the graph's lock.
  bool _is_salient(const core::MemoryNode& node) const;
  // The salient memories past the watermark, oldest first, at most
  // max_digests_per_cycle; stubs are paged in oldest first until the cap is
  // filled. Records last_scan().
  std::vector<DigestSource> _get_digestible_sources();
  // The source's cleaned fact texts in reply order. llm::LLMTransportError
  // passes through (the model is unreachable); other call errors give none.
  std::vector<std::string> _extract_facts(const DigestSource& source);
  // True when a new fact node was stored.
  bool _create_fact_node(const std::string& fact, const DigestSource& source);

  base::Json get_digestion_stats();
  // "FactDigestionAgent(facts=3, sources=2, enabled=True, llm=yes)"
  std::string str() const override;

  // ---- fields ------------------------------------------------------------------
  llm::RateLimiter& rate_limiter() { return *rate_limiter_; }
  const FactDigestionAgentOptions& settings() const { return settings_; }
  std::optional<base::Timestamp> watermark() const;
  std::size_t fact_hash_count() const;
  bool has_fact_hash(const std::string& hash) const;
  std::int64_t sources_digested() const { return sources_digested_.load(); }
  std::int64_t facts_created() const { return facts_created_.load(); }
  double total_cost_usd() const;
  std::int64_t cycle_sources() const { return cycle_sources_.load(); }
  std::int64_t cycle_facts() const { return cycle_facts_.load(); }
  std::int64_t llm_calls() const { return llm_calls_.load(); }
  DigestScan last_scan() const;

 private:
  void remember_hash(const std::string& hash);  // state_mu_ held
  void trim_hashes();

  const std::shared_ptr<core::MemoryGraph> graph_;
  const FactDigestionAgentOptions settings_;
  const std::unique_ptr<llm::RateLimiter> rate_limiter_;

  mutable std::mutex state_mu_;  // watermark, hashes, cost, last scan
  std::optional<base::Timestamp> watermark_;
  base::OrderedMap<std::string, bool> fact_hashes_;  // oldest first
  double total_cost_usd_ = 0.0;
  DigestScan last_scan_;

  std::atomic<std::int64_t> sources_digested_{0}, facts_created_{0}, cycle_sources_{0}, cycle_facts_{0},
      llm_calls_{0};
};

}  // namespace orvel::agents
