// The synthesis agent: construction, saved state, the conversation trigger,
// the cycle and batched synthesis. Candidates live in
// synthesis_agent_pairs.cpp; the model, the reply gate, creation, review,
// rejection and the learning gate in synthesis_agent_gate.cpp.
#include "orvel/agents/synthesis_agent.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/agents/synthesis_agent_internal.hpp"
#include "orvel/llm/batch_types.hpp"
#include "orvel/llm/protocol.hpp"

namespace orvel::agents {

namespace synthesis_detail {

// The static is set up on the first call, once even when several threads arrive together, so no
// logger lookup runs during program start-up.
const base::Logger& synthesis_agent_logger() {
  static const base::Logger& l = base::get_logger("orvel.events.synthesis_agent");
  return l;
}

}  // namespace synthesis_detail

using synthesis_detail::synthesis_agent_logger;

// The batch path sends this text with BATCH_JSON_ONLY_INSTRUCTION appended, and the parsed reply
// goes to _process_llm_response. The field names listed under "exact fields" are therefore a
// contract: renaming one here needs the same change where the reply is read.
const std::string_view SYNTHESIS_SYSTEM_PROMPT =
    "You are a knowledge synthesis agent for a cognitive memory system.\n"
    "\n"
    "Your task is to analyze two pieces of knowledge and determine if a meaningful new insight can be derived from their combination.\n"
    "\n"
    "CRITICAL GUIDANCE ON SYNTHESIS VALIDITY:\n"
    "A valid synthesis MUST have a logical chain connecting A → B → Conclusion.\n"
    "NOT valid: Two facts that are merely related or co-occur. They need a logical path.\n"
    "\n"
    "Valid synthesis examples:\n"
    "  A: \"Python is interpreted\"\n"
    "  B: \"Interpreted languages typically execute slower than compiled languages\"\n"
    "  → Synthesis: \"Python programs typically execute slower than compiled alternatives\" (inference, conf 0.80)\n"
    "\n"
    "  A: \"Protein structure determines protein function\"\n"
    "  B: \"Mutations change protein structure\"\n"
    "  → Synthesis: \"Mutations can alter protein function\" (causal chain, conf 0.75)\n"
    "\n"
    "  A: \"Machine learning requires labeled training data\"\n"
    "  B: \"Labeled data is expensive to produce at scale\"\n"
    "  → Synthesis: \"Machine learning projects face cost barriers for data acquisition\" (implication, conf 0.70)\n"
    "\n"
    "CONFIDENCE SCALE (be accurate, not inflated):\n"
    "  0.90-1.0: Clear logical path, multiple supporting steps, high certainty\n"
    "  0.80-0.89: Solid inference with well-reasoned steps\n"
    "  0.70-0.79: Reasonable inference but with some unstated assumptions\n"
    "  0.60-0.69: Valid but with notable assumptions or gaps in logic\n"
    "  0.50-0.59: Weak or speculative - only return if you truly see a connection\n"
    "  Below 0.50: Too speculative - return can_synthesize=false instead\n"
    "\n"
    "SYNTHESIS TYPES:\n"
    "- inference: Direct logical conclusion from inputs (A ∧ B → C)\n"
    "- implication: Chain of implications (A implies B, B leads to C, therefore A → C)\n"
    "- connection: Multiple inputs describe parts of a system or process\n"
    "- generalization: Multiple instances reveal a pattern or general rule\n"
    "- resolution: Reconcile conflicting claims into unified understanding\n"
    "\n"
    "WHEN TO REJECT (return can_synthesize=false):\n"
    "- The two inputs have no clear logical connection (they're just related in the graph)\n"
    "- One input merely restates the other\n"
    "- The conclusion requires major unstated assumptions beyond 2-3 reasoning steps\n"
    "- The inputs are too vague or ambiguous to derive anything concrete\n"
    "- You need external knowledge not present in the inputs to make the logical connection\n"
    "\n"
    "Return a JSON response with these exact fields:\n"
    "{\n"
    "    \"can_synthesize\": true or false,\n"
    "    \"synthesis\": \"The derived knowledge statement (1-3 sentences max)\" (or null if cannot synthesize),\n"
    "    \"confidence\": 0.0-1.0 (your actual confidence - be honest, not inflated),\n"
    "    \"reasoning\": \"Explain the logical chain: A → B → Conclusion (2-3 sentences)\",\n"
    "    \"synthesis_type\": \"inference\" | \"implication\" | \"connection\" | \"generalization\" | \"resolution\"\n"
    "}\n"
    "\n"
    "EXAMPLES OF INVALID SYNTHESIS (return can_synthesize=false):\n"
    "- A: \"Carbon is atomic number 6\", B: \"Diamonds are hard\"\n"
    "  → Reject: Just word collision, no logical chain between atomic number and hardness\n"
    "- A: \"The Nile flows through Egypt\", B: \"Egypt has a hot climate\"\n"
    "  → Reject: Both facts are true but unrelated - no logical path\n"
    "- A: \"Birds have feathers\", B: \"Some birds are blue\"\n"
    "  → Reject: Too vague - would need external knowledge about pigmentation\n"
    "\n"
    "EXAMPLES OF GOOD SYNTHESIS (confidence-accurate):\n"
    "- A: \"Feedback loops amplify small changes\"\n"
    "  B: \"Climate has multiple feedback loops\"\n"
    "  → Synthesis: \"Climate can amplify small perturbations into large changes\" (conf 0.72)\n"
    "  Reasoning: \"Feedback loops (A) amplify changes (intermediate). Climate has feedback loops (B). Therefore climate changes can be amplified (C).\"\n"
    "\n"
    "- A: \"Evolution selects for traits that increase reproduction\"\n"
    "  B: \"Organisms with stronger immune systems reproduce more successfully\"\n"
    "  → Synthesis: \"Evolution tends to select for improved immune function\" (conf 0.78)\n"
    "  Reasoning: \"Selection favors reproductive success (A). Better immunity increases reproduction (B). Therefore immunity gets selected (C).\"\n"
    "\n"
    "- A: \"Learning requires neural plasticity\"\n"
    "  B: \"Sleep enables neural plasticity\"\n"
    "  → Synthesis: \"Sleep is important for learning\" (conf 0.85)\n"
    "  Reasoning: \"Learning needs plasticity (A). Sleep enables plasticity (B). Therefore sleep aids learning (C).\"\n"
    "\n"
    "IMPORTANT: Be honest about confidence. Synthesis requiring unstated logical leaps should score 0.50-0.65,\n"
    "not 0.80-0.95. Help us distinguish high-confidence from low-confidence results.";

namespace {

// The agent's own limits, used when the host gives none.
llm::RateLimitConfig synthesis_rate_limits() {
  // Applies only when the host gives no rate_limit_config; a host's configuration replaces these
  // limits as a whole and is not merged with them. The token limits work together: at the full
  // 20000 tokens a minute, the hourly 200000 are used up after ten minutes.
  llm::RateLimitConfig c;
  c.max_calls_per_minute = 10;
  c.max_tokens_per_minute = 20000;
  c.max_tokens_per_hour = 200000;
  c.max_cost_per_hour = 1.0;
  return c;
}

// Words that mark a domain tag as conversational.
constexpr std::string_view kConversationKeywords[] = {"conversation", "cli", "dialogue", "chat", "message", "input"};

// A keyword counts anywhere inside the lower-cased tag, not just as a whole word: "Team-Chat"
// becomes "team-chat" and matches "chat". One matching tag is enough, and an empty list gives
// false.
bool is_conversational(const std::vector<std::string>& domains) {
  for (const auto& tag : domains) {
    const std::string lowered = base::py_lower(tag);
    for (std::string_view keyword : kConversationKeywords)
      if (lowered.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// Timestamps here count microseconds, so the cool-down is kept in the same unit: each hour adds
// 3,600,000,000. Both cooling_down and restore_state use it, which keeps their expiry rules alike.
constexpr std::int64_t kCooldownMicros = REJECTED_PAIR_COOLDOWN_HOURS * 3600 * base::kMicrosPerSecond;

// The reply text of a batch ticket without its Markdown code fence.
std::string strip_code_fence(std::string_view content) {
  // Text that does not open with a fence is returned merely stripped. Otherwise the whole first
  // line goes, including a language tag, and the last line goes if it is a bare fence: the three
  // lines "```json", "{}" and "```" become "{}". The payload must start on its own line, and a
  // missing closing fence is tolerated.
  std::string text(base::py_strip(content));
  if (!text.starts_with("```")) return text;
  std::vector<std::string> lines = base::py_split(text, "\n");
  if (!lines.empty() && lines.front().starts_with("```")) lines.erase(lines.begin());
  if (!lines.empty() && base::py_strip(lines.back()) == "```") lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) { return base::cp_cut(text, n); }

}  // namespace

// Puts the smaller id first, so a pair has one key whichever way round it is met: ("n2", "n1") and
// ("n1", "n2") both give ("n1", "n2"). Lookups in the pair memory rely on keys built this way.
PairKey pair_key(const std::string& a, const std::string& b) {
  return a <= b ? PairKey(a, b) : PairKey(b, a);
}

// The mix depends on order, so swapped ids generally hash differently; keys must come from
// pair_key to be found again. A plain XOR of the two hashes would give 0 for every key whose
// halves are equal.
std::size_t SynthesisAgent::PairKeyHash::operator()(const PairKey& key) const noexcept {
  const std::size_t h = std::hash<std::string>{}(key.first);
  return h ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// ---------------------------------------------------------------------------
// Construction

SynthesisAgent::SynthesisAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                               SynthesisAgentOptions options)
    : CognitiveAgent("synthesis", std::move(bus), with_interval(options.agent, options.interval)),
      graph_(std::move(graph)),
      settings_(std::move(options)),
      rate_limiter_(std::make_unique<llm::RateLimiter>(
          settings_.rate_limit_config ? *settings_.rate_limit_config : synthesis_rate_limits(), clock())),
      learning_monitor_(core::MIN_USEFUL_LEARNING_RATE, core::DEFAULT_RECENT_WINDOW,
                        core::DEFAULT_COMPARISON_WINDOW, clock()),
      synthesis_target_(core::VolumeTarget::from_preset(core::VolumeTargetPreset::STANDARD)) {
  // The check runs after the initialisers, so none of them may dereference graph_. The base is
  // built first and reads options before settings_ takes them over; rate_limiter_ reads settings_,
  // so settings_ must stay declared ahead of it in the class.
  if (!graph_) throw base::ValueError("Agent synthesis: graph must not be null");
  _attention_allocator = settings_.attention_allocator;
}

// ---------------------------------------------------------------------------
// Pair memory and saved state

std::set<PairKey> SynthesisAgent::synthesized_pairs() const {
  // Returns a copy made under the lock, so the caller can walk it while a cycle adds pairs.
  std::lock_guard lk(pairs_mu_);
  return synthesized_pairs_;
}

// May include pairs whose cool-down has already passed: time alone removes nothing, and
// cooling_down drops an expired entry only when asked about that pair.
std::vector<std::pair<PairKey, base::ZonedTimestamp>> SynthesisAgent::rejected_pairs() const {
  std::lock_guard lk(pairs_mu_);
  std::vector<std::pair<PairKey, base::ZonedTimestamp>> out;
  for (const auto& [key, when] : rejected_pairs_) out.emplace_back(key, when);
  return out;
}

// Counts batch requests registered but not yet matched with a ticket by _collect_batch_results; a
// ticket waiting in the queue still counts here.
std::size_t SynthesisAgent::pending_syntheses() const {
  std::lock_guard lk(pairs_mu_);
  return pending_syntheses_.size();
}

// Empty until a conversation event has opened a pass. The time is that pass's start, not its end.
std::optional<base::Timestamp> SynthesisAgent::last_conversation_synthesis_time() const {
  std::lock_guard lk(trigger_mu_);
  return last_conversation_synthesis_time_;
}

// Expects a key from pair_key. A pair is blocked while less than the full cool-down has passed; at
// exactly the full time it is free again, and its entry is erased during this lookup. `when`
// points into the map, so it must not be used after the erase.
bool SynthesisAgent::cooling_down(const PairKey& key) {
  std::lock_guard lk(pairs_mu_);
  const base::ZonedTimestamp* when = rejected_pairs_.find(key);
  if (!when) return false;
  if (clock().now().us < when->instant.us + kCooldownMicros) return true;
  rejected_pairs_.erase(key);
  return false;
}

base::Json SynthesisAgent::save_state() const {
  base::Json state = CognitiveAgent::save_state();
  base::Json synthesized = base::Json::array();
  base::Json rejected = base::Json::array();
  {
    // One lock spans both loops, so the two lists describe the same moment and a pair cannot
    // change lists between them.
    std::lock_guard lk(pairs_mu_);
    for (const auto& [key, when] : rejected_pairs_)
      rejected.push_back(base::Json::array({key.first, key.second, base::format_iso(when)}));
    for (const auto& key : synthesized_pairs_) synthesized.push_back(base::Json::array({key.first, key.second}));
  }
  state["synthesis_pairs"] = base::Json{{"synthesized", std::move(synthesized)}, {"rejected", std::move(rejected)}};
  return state;
}

void SynthesisAgent::restore_state(const base::Json& state) {
  // The base's part is restored first, so it stays restored even if the pair data below is refused
  // with a TypeError.
  CognitiveAgent::restore_state(state);
  const auto pairs_it = state.find("synthesis_pairs");
  // An absent, null or empty entry leaves the pairs already held as they are.
  if (pairs_it == state.end() || !base::truthy(*pairs_it)) return;
  const base::Json& pairs = *pairs_it;
  if (!pairs.is_object()) throw base::TypeError("'synthesis_pairs' must be a mapping");
  // A missing list counts as empty, while one of the wrong kind throws. Both lists are fetched
  // before the lock and the first insertion, so such an error leaves the pair memory unchanged.
  const auto array_of = [&](const char* key) -> base::Json {
    const auto it = pairs.find(key);
    if (it == pairs.end()) return base::Json::array();
    if (!it->is_array()) throw base::TypeError(fmt::format("'{}' must be a list", key));
    return *it;
  };
  const base::Json synthesized = array_of("synthesized");
  const base::Json rejected = array_of("rejected");

  const base::Timestamp now = clock().now();
  std::int64_t loaded = 0, expired = 0;
  std::size_t held = 0;
  {
    std::lock_guard lk(pairs_mu_);
    // Malformed elements are skipped one by one, so a single bad entry does not lose the rest.
    // Loaded pairs join those already held rather than replacing them, and ids are taken in the
    // order given, so the state must hold them in pair_key order, smaller id first.
    for (const auto& element : synthesized) {
      if (!element.is_array() || element.size() != 2 || !element[0].is_string() || !element[1].is_string()) continue;
      synthesized_pairs_.emplace(element[0].get<std::string>(), element[1].get<std::string>());
    }
    for (const auto& element : rejected) {
      if (!element.is_array() || element.size() != 3 || !element[0].is_string() || !element[1].is_string()) continue;
      if (!element[2].is_string()) continue;
      const std::optional<base::ZonedTimestamp> when = base::try_parse_zoned_timestamp(element[2].get<std::string>());
      if (!when) continue;
      // The same boundary as in cooling_down: an age equal to the cool-down is expired. Such pairs
      // are counted for the log but not loaded, so they may be tried again at once.
      if (now.us - when->instant.us >= kCooldownMicros) {
        ++expired;
        continue;
      }
      // A loaded rejection time replaces the one held for the same pair, even if the held one is
      // newer.
      rejected_pairs_.insert_or_assign(PairKey(element[0].get<std::string>(), element[1].get<std::string>()), *when);
      ++loaded;
    }
    held = synthesized_pairs_.size();
  }
  if (loaded != 0 || expired != 0)
    synthesis_agent_logger()->debug(
        "{}", base::pct("Restored synthesis pair memory: %d synthesized, %d rejected-cooldowns active (%d expired on load)",
                        held, loaded, expired));
}

// ---------------------------------------------------------------------------
// The conversation trigger

void SynthesisAgent::setup() {
  std::lock_guard lk(trigger_mu_);
  // Makes a repeated call harmless: a second subscription would run the handler twice for each new
  // node.
  if (trigger_handler_) return;
  // The handler holds only a weak reference, so the subscription does not keep the agent alive;
  // lock() then keeps it alive for the length of one call. shared_from_this needs the agent to be
  // owned by a shared_ptr already.
  std::weak_ptr<SynthesisAgent> weak = std::static_pointer_cast<SynthesisAgent>(shared_from_this());
  auto handler = events::make_handler(
      [weak](const events::Event& event) {
        if (auto agent = weak.lock()) agent->_on_conversation_node_created(event);
      },
      "synthesis.conversation");
  bus()->subscribe(events::EventType::NODE_CREATED, handler);
  // Stored only after subscribe has returned, so if that throws, a later setup can try again.
  trigger_handler_ = std::move(handler);
}

// Runs a full process() pass directly on the thread that delivers the event, when a new node
// carries a conversational domain tag. Events without a text "node_id", and nodes already gone
// from the graph, are ignored. Standard exceptions are logged here and do not reach the caller.
void SynthesisAgent::_on_conversation_node_created(const events::Event& event) {
  try {
    // A paused (private mode), stopping or stopped agent runs no pass: each
    // would send two memories to the host's model.
    if (is_paused() || stop_event().is_set() || !is_running()) return;
    const base::Json& data = event.data();
    if (!data.is_object()) return;
    const auto it = data.find("node_id");
    if (it == data.end() || !it->is_string()) return;
    const std::string node_id = it->get<std::string>();
    std::vector<std::string> domains;
    {
      // The domains only: the node as stored, never opened.
      const core::MemoryGraph::Lock held = graph_->lock();
      const NodePtr node = graph_->get_raw_node(node_id);
      if (!node) return;
      // Copied so that the graph's lock is released before the tag check and, above all, before
      // process(), which may wait on the model.
      domains = node->context->domain;
    }
    if (domains.empty() || !is_conversational(domains)) return;
    {
      // The interval check, begin_cycle and the new start time form one step under this lock;
      // otherwise two events arriving together could both pass the check.
      std::lock_guard lk(trigger_mu_);
      const base::Timestamp now = clock().now();
      if (last_conversation_synthesis_time_ &&
          static_cast<double>(now.us - last_conversation_synthesis_time_->us) / 1e6 < MIN_EVENT_TRIGGER_INTERVAL)
        return;
      if (!begin_cycle("conversation")) return;  // a cycle is open: it will see the node
      synthesis_agent_logger()->debug("Event-triggered synthesis: new conversation node added [{}]",
                                      base::short_id(node_id));
      // Set only after begin_cycle has agreed, so an event turned away by an open cycle does not
      // use up the interval.
      last_conversation_synthesis_time_ = now;
    }
    bool failed = false;
    // The inner try makes sure end_cycle is reached when process() throws a standard exception.
    // Without it the outer catch would skip end_cycle, and the cycle begun above would stay open.
    try {
      process();
    } catch (const std::exception& e) {
      failed = true;
      synthesis_agent_logger()->debug("Error in event-triggered synthesis handler: {}", e.what());
    }
    end_cycle(failed);
  } catch (const std::exception& e) {
    synthesis_agent_logger()->debug("Error in event-triggered synthesis handler: {}", e.what());
  }
}

// ---------------------------------------------------------------------------
// The cycle

void SynthesisAgent::drain_change_tracker() {
  // Decides what the coming candidate search looks at. Without a tracker, or when the tracker asks
  // for a full scan, the id set is absent and the cycle is not incremental; otherwise it holds the
  // changed ids. An empty set is not the same as an absent one: it means that nothing changed.
  const auto tracker = graph_->change_tracker();
  if (!tracker) {
    _cycle_dirty_ids.reset();
    _cycle_is_incremental = false;
    return;
  }
  const std::string& subscriber = name();
  if (!tracker->is_registered(subscriber)) tracker->register_subscriber(subscriber);
  // The drained ids are thrown away because a full scan does not need them; left in the tracker,
  // they would come back as changes in a later cycle.
  if (tracker->should_full_scan(subscriber)) {
    (void)tracker->drain(subscriber);
    _cycle_dirty_ids.reset();
    _cycle_is_incremental = false;
    return;
  }
  _cycle_dirty_ids = tracker->drain(subscriber).changed;
  _cycle_is_incremental = true;
}

// Reports the counters as they stand after the loop; process() clears them at the start of the
// next pass, not here, so they stay readable between cycles. The detailed event goes out before
// the general one.
void SynthesisAgent::emit_cycle_events() {
  emit(events::create_event(events::EventType::SYNTHESIS_COMPLETED,
                    base::Json{{"agent_name", name()},
                               {"nodes_scanned", nodes_scanned_.load()},
                               {"pairs_considered", pairs_considered_.load()},
                               {"syntheses_created", syntheses_created_.load()},
                               {"syntheses_rejected", syntheses_rejected_.load()},
                               {"llm_calls_made", llm_calls_made_.load()},
                               {"llm_calls_skipped", llm_calls_skipped_.load()},
                               {"attention_focused_eligible", attention_focused_count_.load()}},
                    name(), std::nullopt, clock()));
  emit(events::create_event(events::EventType::AGENT_CYCLE_COMPLETE,
                    base::Json{{"agent_name", name()}, {"syntheses_created", syntheses_created_.load()}}, name(),
                    std::nullopt, clock()));
}

// One pass: gather earlier batch replies, clear the counters, check that work is worthwhile and
// possible, then try candidate pairs until a limit stops the loop. A pass that returns early emits
// no events and leaves the change tracker undrained, so those changes wait for a later pass.
void SynthesisAgent::process() {
  const auto& log = synthesis_agent_logger();
  // Comes before the early returns, so finished tickets are picked up even when no new work
  // starts. It also comes before the reset, so whatever they add to the counters does not weigh on
  // this cycle's cap.
  _collect_batch_results();
  for (auto* counter : {&nodes_scanned_, &pairs_considered_, &syntheses_created_, &syntheses_rejected_,
                        &llm_calls_made_, &llm_calls_skipped_, &attention_focused_count_})
    counter->store(0);
  if (!_should_continue_synthesizing()) {
    log->debug("Synthesis cycle skipped - diminishing returns (Clarionbound)");
    return;
  }
  if (!_is_llm_available()) {
    log->info("Synthesis skipped: No LLM provider configured");
    return;
  }
  // Emitted only once both checks have passed. The closing events follow even when synthesis is
  // disabled or the loop breaks off early, so listeners see a start matched by an end unless
  // something throws.
  emit(events::create_event(events::EventType::SYNTHESIS_STARTED, base::Json{{"agent_name", name()}}, name(), std::nullopt, clock()));
  drain_change_tracker();

  if (settings_.enable_synthesis) {
    const std::vector<SourcePair> pairs = _get_candidate_pairs();
    int consecutive_llm_errors = 0;
    const bool batched = settings_.enable_batch_synthesis && _can_batch();
    for (const auto& [node_a, node_b] : pairs) {
      // Asked again before each pair, so a cycle can end part way through its candidates.
      if (!_should_continue_synthesizing()) {
        log->debug("Stopping synthesis - diminishing returns reached");
        break;
      }
      // Adds one to the skipped count however many pairs remain: with ten pairs and the limit met
      // at the fourth, this adds 1, not 7.
      if (!rate_limiter_->can_proceed()) {
        llm_calls_skipped_.fetch_add(1);
        log->debug("Rate limit reached, stopping synthesis cycle");
        break;
      }
      // The cap is on syntheses created, not on pairs tried, so rejected pairs do not use it up. A
      // cap of zero or less stops before the first pair.
      if (syntheses_created_.load() >= settings_.max_syntheses_per_cycle) {
        log->debug("Max syntheses per cycle reached (cost backstop)");
        break;
      }
      NodePtr result;
      if (batched) {
        // Only submits the pair, so `result` stays null. A node can come of it later, when
        // _collect_batch_results reads the ticket at the start of another pass.
        _attempt_synthesis_batched(node_a, node_b);
      } else {
        result = _attempt_synthesis(node_a, node_b);
      }
      // Only an unbroken run of model errors ends the cycle: error, error, ordinary rejection,
      // error leaves the count at 1. The third error in a row breaks out before any progress is
      // recorded for its pair.
      if (!result && last_failure_is_llm_error_.load()) {
        if (++consecutive_llm_errors >= 3) {
          log->info("{}", base::pct("Stopping synthesis cycle -- LLM unreachable (%d consecutive errors)",
                                    consecutive_llm_errors));
          break;
        }
      } else {
        consecutive_llm_errors = 0;
      }
      if (result) {
        {
          std::lock_guard lk(pairs_mu_);
          synthesized_pairs_.insert(pair_key(node_a.id, node_b.id));
        }
        double confidence = 0.0;
        std::string content;
        {
          // The node is shared with the graph, so its fields are copied under the graph's lock,
          // which is released before progress is recorded.
          const core::MemoryGraph::Lock held = graph_->lock();
          confidence = result->epistemic.confidence;
          content = result->content;
        }
        record_synthesis_progress(true, confidence, 0.9, "Synthesized: " + first_chars(content, 50) + "...", 0.0);
      } else {
        record_synthesis_progress(false, 0.0, 0.0, std::string("Synthesis rejected"), 0.0);
      }
    }
  }
  emit_cycle_events();
  log->debug("Synthesis cycle complete: {} created, {} rejected, {} skipped (rate limit)", syntheses_created_.load(),
             syntheses_rejected_.load(), llm_calls_skipped_.load());
}

// ---------------------------------------------------------------------------
// Batched synthesis

void SynthesisAgent::ResultQueue::put(std::string custom_id, std::shared_ptr<llm::BatchTicket> ticket) {
  // Called from the batch callback, possibly on a thread of the provider's; the lock covers just
  // the append, so the callback returns quickly.
  std::lock_guard lk(mu_);
  entries_.emplace_back(std::move(custom_id), std::move(ticket));
}

// Checks and removes under one lock, so two callers cannot receive the same entry. Entries leave
// in arrival order, and an empty queue gives nullopt, which ends the collecting loop.
std::optional<std::pair<std::string, std::shared_ptr<llm::BatchTicket>>> SynthesisAgent::ResultQueue::take() {
  std::lock_guard lk(mu_);
  if (entries_.empty()) return std::nullopt;
  auto entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

// A snapshot only: a ticket may arrive right after it is taken. Callers that need an entry must
// still check what take() returns.
bool SynthesisAgent::ResultQueue::empty() const {
  std::lock_guard lk(mu_);
  return entries_.empty();
}

bool SynthesisAgent::_can_batch() const { return settings_.llm_provider && settings_.llm_provider->supports_batch(); }

// Submits one pair and returns without waiting for the reply. The request id ties the steps
// together: it is the key in pending_syntheses_, travels with the callback into the queue, and
// lets _collect_batch_results find the pair again.
void SynthesisAgent::_attempt_synthesis_batched(const SynthesisSource& node_a, const SynthesisSource& node_b) {
  std::string hex = base::uuid4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  // The hyphens go first so that the twelve characters are all hex digits: "3f2b8c1e-9a4d-..."
  // gives "synthesis-3f2b8c1e9a4d".
  const std::string request_id = "synthesis-" + hex.substr(0, 12);

  llm::BatchRequest request;
  request.custom_id = request_id;
  request.prompt = _create_synthesis_prompt(node_a, node_b);
  request.system_prompt = std::string(SYNTHESIS_SYSTEM_PROMPT) + "\n\n" + std::string(BATCH_JSON_ONLY_INSTRUCTION);
  // A hint that is present but empty counts as no hint, so the request always names a model.
  request.model = settings_.model_hint && !settings_.model_hint->empty() ? *settings_.model_hint
                                                                          : std::string(llm::BATCH_DEFAULT_MODEL);
  request.temperature = 0.5;
  request.max_tokens = 1024;
  request.metadata = base::Json{{"node_a_id", node_a.id}, {"node_b_id", node_b.id}};
  {
    // Registered before submission because the callback may fire at once; a ticket collected
    // without its pending entry is dropped. The lock is released before submit_batch, so a
    // callback run inside that call does not meet it held.
    std::lock_guard lk(pairs_mu_);
    pending_syntheses_.insert_or_assign(request_id, SourcePair(node_a, node_b));
  }
  // The callback holds the queue, not the agent: it may outlive the agent.
  const std::shared_ptr<ResultQueue> queue = batch_result_queue_;
  settings_.llm_provider->submit_batch(request, [queue, request_id](const std::shared_ptr<llm::BatchTicket>& ticket) {
    queue->put(request_id, ticket);
  });
  llm_calls_made_.fetch_add(1);
  synthesis_agent_logger()->debug("[batch-synthesis] Submitted {} (pair {} / {})", request_id,
                                  base::short_id(node_a.id), base::short_id(node_b.id));
}

// Reads the tickets that have arrived and never waits for others. Each ends as a created node, a
// rejection or a logged drop, and a problem with one does not keep the rest from being read.
// Tickets that arrive during the loop are taken as well.
void SynthesisAgent::_collect_batch_results() {
  if (batch_result_queue_->empty()) return;
  const auto& log = synthesis_agent_logger();
  std::int64_t processed = 0;
  while (auto entry = batch_result_queue_->take()) {
    const std::string& request_id = entry->first;
    const std::shared_ptr<llm::BatchTicket>& ticket = entry->second;
    std::optional<SourcePair> pair;
    {
      std::lock_guard lk(pairs_mu_);
      const auto it = pending_syntheses_.find(request_id);
      if (it != pending_syntheses_.end()) {
        // Taken out of the pending map before the ticket is examined, so a ticket delivered twice
        // under one id is handled once: the second finds no pair and is passed over.
        pair = std::move(it->second);
        pending_syntheses_.erase(it);
      }
    }
    if (!pair) continue;
    const SynthesisSource& node_a = pair->first;
    const SynthesisSource& node_b = pair->second;
    if (ticket && !ticket->is_done()) {
      // Handed back before it finished: nothing to read, and no waiting here.
      log->warn("[batch-synthesis] Ticket {} delivered before it finished; dropped", request_id);
      continue;
    }
    const std::optional<llm::LLMResponse> result = ticket ? ticket->result() : std::nullopt;
    // A null ticket, a failed status and a finished ticket without a reply all end as a rejection,
    // with the ticket's own error text when it has one. The null test comes first because the
    // status is read through the pointer.
    if (!ticket || ticket->status() == llm::BatchStatus::FAILED || !result) {
      const std::optional<std::string> error = ticket ? ticket->error() : std::nullopt;
      _reject_synthesis(node_a, node_b, error && !error->empty() ? *error : std::string("Batch request failed"));
      continue;
    }
    base::Json data;
    try {
      // Invalid JSON becomes a rejection of this pair alone; without the catch, the error would
      // leave the loop with the remaining tickets still queued.
      data = base::loads(strip_code_fence(result->content));
    } catch (const base::ValueError& e) {
      _reject_synthesis(node_a, node_b, std::string("Batch response JSON parse error: ") + e.what());
      continue;
    }
    NodePtr node;
    try {
      node = _process_llm_response(node_a, node_b, data);
    } catch (const std::exception& e) {
      log->warn("[batch-synthesis] Ticket {} failed: {}", request_id, e.what());
      _reject_synthesis(node_a, node_b, e.what());
      continue;
    }
    // A null node means that the reply was read but gave no synthesis; the pair is then not marked
    // as synthesized, though the ticket still counts as processed.
    if (node) {
      {
        std::lock_guard lk(pairs_mu_);
        synthesized_pairs_.insert(pair_key(node_a.id, node_b.id));
      }
      double confidence = 0.0;
      std::string content;
      {
        const core::MemoryGraph::Lock held = graph_->lock();
        confidence = node->epistemic.confidence;
        content = node->content;
      }
      record_synthesis_progress(true, confidence, 0.9, "[batch] Synthesized: " + first_chars(content, 50) + "...",
                                0.0);
    }
    // Reached only by replies that were parsed and processed without an exception; dropped, failed
    // and unreadable tickets continue past it, so the logged number can be lower than the number
    // taken.
    ++processed;
  }
  if (processed > 0) log->debug("[batch-synthesis] Collected {} results from previous cycle", processed);
}

}  // namespace orvel::agents
