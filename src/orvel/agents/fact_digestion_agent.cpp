/*
 * Turns stored memories into short fact nodes by asking a language model to extract them. A cycle
 * scans the graph for nodes created after a watermark, takes the oldest salient ones up to a cap,
 * sends their text to the model one at a time and stores new facts linked to their source. The
 * watermark moves once the loop over the sources ends, so sources left over wait for a later
 * cycle. A set of hashes of normalised text keeps a fact from being stored twice. Watermark,
 * hashes, cost and last scan share state_mu_, while graph work is done under the graph's own lock.
 */
#include "orvel/agents/fact_digestion_agent.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/epistemic_classifier.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/agents/content_guard.hpp"
#include "orvel/llm/protocol.hpp"

namespace orvel::agents {

const std::string_view FACT_EXTRACTION_SYSTEM_PROMPT =
    "You extract durable, answer-shaped facts from a memory, to build a long-term index that must answer questions "
    "later. Return ONLY JSON.";

// The memory's text is appended directly after the closing "MEMORY:" line, so that line has to
// stay last. The key "facts" and its list of strings are what _extract_facts reads from the reply;
// changing the reply format here means changing the parsing there.
const std::string_view FACT_EXTRACTION_PROMPT =
    "Extract every durable fact worth remembering from the MEMORY below, as SHORT, SELF-CONTAINED declarative "
    "statements phrased as ANSWERS.\n"
    "\n"
    "Rules:\n"
    "- Each fact must stand ALONE: use the person/entity name, never \"she\"/\"he\"/\"it\"/\"they\".\n"
    "- State it directly, as an ANSWER (\"Idunna's home country is Sweden\", NOT \"Idunna mentioned her home "
    "country\").\n"
    "- Prefer SPECIFIC over vague: name the country, title, number, exact date.\n"
    "- Cover: attributes (origin, role, identity), relationships, events + their dates, decisions, plans, "
    "preferences, possessions.\n"
    "- If a fact has a date, include it in the statement.\n"
    "- Skip conversational filler and opinions. Only durable, checkable facts.\n"
    "- If the memory contains no durable fact, return an empty list.\n"
    "\n"
    "Return JSON: {\"facts\": [\"<fact 1>\", \"<fact 2>\", ...]}\n"
    "\n"
    "MEMORY:\n";

namespace {

const base::Logger& fact_digestion_agent_logger() {
  static const base::Logger& l = base::get_logger("orvel.events.fact_digestion_agent");
  return l;
}

std::string watermark_text(const std::optional<base::Timestamp>& watermark) {
  return watermark ? base::format_iso(*watermark) : std::string("none");
}

// A fact as the model wrote it, without surrounding whitespace and list marks.
std::string clean_fact(std::string_view text) {
  // Strips both ends only: "- Idunna's home country is Sweden" becomes "Idunna's home country is
  // Sweden", and hyphens inside the text stay.
  return std::string(base::py_strip_chars(base::py_strip(text), "-* \t"));
}

bool non_digestible(core::OriginType origin) {
  return std::find(NON_DIGESTIBLE_ORIGINS.begin(), NON_DIGESTIBLE_ORIGINS.end(), origin) !=
         NON_DIGESTIBLE_ORIGINS.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, state

FactDigestionAgent::FactDigestionAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                                       FactDigestionAgentOptions options)
    : CognitiveAgent("fact_digestion", std::move(bus), with_interval(options.agent, options.interval)),
      graph_(std::move(graph)),
      settings_(std::move(options)),
      rate_limiter_(std::make_unique<llm::RateLimiter>(
          settings_.rate_limit_config ? *settings_.rate_limit_config : llm::RateLimitConfig{}, clock())) {
  // The check can wait for the body because no initialiser dereferences the graph. The rate
  // limiter's initialiser reads settings_, not options, which has been moved from by then.
  if (!graph_) throw base::ValueError("Agent fact_digestion: graph must not be null");
}

// Returns a copy taken under the lock, since process replaces the watermark at the end of a cycle
// while other threads may be asking for it.
std::optional<base::Timestamp> FactDigestionAgent::watermark() const {
  std::lock_guard lk(state_mu_);
  return watermark_;
}

std::size_t FactDigestionAgent::fact_hash_count() const {
  std::lock_guard lk(state_mu_);
  return fact_hashes_.size();
}

bool FactDigestionAgent::has_fact_hash(const std::string& hash) const {
  std::lock_guard lk(state_mu_);
  return fact_hashes_.contains(hash);
}

double FactDigestionAgent::total_cost_usd() const {
  std::lock_guard lk(state_mu_);
  return total_cost_usd_;
}

DigestScan FactDigestionAgent::last_scan() const {
  std::lock_guard lk(state_mu_);
  return last_scan_;
}

// The caller must hold state_mu_, as both call sites in _create_fact_node do. The map's order is
// its age order, which trim_hashes and save_state rely on.
void FactDigestionAgent::remember_hash(const std::string& hash) {
  // Seen again: it moves to the newest end, so a trim keeps it longest.
  fact_hashes_.erase(hash);
  fact_hashes_.insert_or_assign(hash, true);
}

// Drops from the front, where the oldest hashes are: with three more than the limit, the first
// three go. The keys are copied out first so that the map is not changed while it is being walked.
void FactDigestionAgent::trim_hashes() {
  std::lock_guard lk(state_mu_);
  if (fact_hashes_.size() <= FACT_HASH_CACHE_LIMIT) return;
  std::vector<std::string> oldest;
  const std::size_t excess = fact_hashes_.size() - FACT_HASH_CACHE_LIMIT;
  for (const auto& [hash, unused] : fact_hashes_) {
    if (oldest.size() >= excess) break;
    oldest.push_back(hash);
  }
  for (const auto& hash : oldest) fact_hashes_.erase(hash);
}

base::Json FactDigestionAgent::save_state() const {
  base::Json state = CognitiveAgent::save_state();
  std::lock_guard lk(state_mu_);
  base::Json hashes = base::Json::array();
  // The cache is trimmed only at the end of a cycle, so a save in between can find it over the
  // limit. Skipping the excess at the front saves the newest hashes, oldest first, which is the
  // order restore_state inserts them in.
  const std::size_t skip = fact_hashes_.size() > FACT_HASH_CACHE_LIMIT ? fact_hashes_.size() - FACT_HASH_CACHE_LIMIT : 0;
  std::size_t i = 0;
  for (const auto& [hash, unused] : fact_hashes_)
    if (i++ >= skip) hashes.push_back(hash);
  state["fact_digestion"] = base::Json{{"watermark", watermark_ ? base::Json(base::format_iso(*watermark_)) : base::Json()},
                                       {"fact_hashes", std::move(hashes)},
                                       {"sources_digested", sources_digested_.load()},
                                       {"facts_created", facts_created_.load()},
                                       {"total_cost_usd", total_cost_usd_}};
  return state;
}

// Counts, cost and hashes are parsed into locals first and assigned under the lock afterwards, so
// a value of the wrong type throws before this class's own fields change. The base class's state
// has already been restored by then. A missing or empty "fact_digestion" entry leaves the fields
// as they are.
void FactDigestionAgent::restore_state(const base::Json& state) {
  CognitiveAgent::restore_state(state);
  const auto it = state.find("fact_digestion");
  if (it == state.end() || !base::truthy(*it)) return;
  const base::Json& saved = *it;
  if (!saved.is_object()) throw base::TypeError("'fact_digestion' must be a mapping");
  // A missing or null count reads as 0; a value that is present but not an integer, such as 3.5 or
  // "3", throws.
  const auto count_of = [&](const char* key) -> std::int64_t {
    const auto c = saved.find(key);
    if (c == saved.end() || c->is_null()) return 0;
    if (!c->is_number_integer()) throw base::TypeError(fmt::format("'{}' must be an integer", key));
    return c->get<std::int64_t>();
  };
  const std::int64_t sources = count_of("sources_digested");
  const std::int64_t facts = count_of("facts_created");
  double cost = 0.0;
  if (const auto c = saved.find("total_cost_usd"); c != saved.end() && !c->is_null()) {
    if (!c->is_number()) throw base::TypeError("'total_cost_usd' must be a number");
    cost = c->get<double>();
  }
  base::OrderedMap<std::string, bool> hashes;
  if (const auto h = saved.find("fact_hashes"); h != saved.end() && !h->is_null()) {
    if (!h->is_array()) throw base::TypeError("'fact_hashes' must be a list");
    for (const auto& entry : *h)
      if (entry.is_string()) hashes.insert_or_assign(entry.get<std::string>(), true);
  }

  std::lock_guard lk(state_mu_);
  if (const auto w = saved.find("watermark"); w != saved.end() && base::truthy(*w)) {
    watermark_ = w->is_string() ? base::try_parse_timestamp(w->get<std::string>()) : std::nullopt;
  }
  fact_hashes_ = std::move(hashes);
  sources_digested_.store(sources);
  facts_created_.store(facts);
  total_cost_usd_ = cost;
}

// ---------------------------------------------------------------------------
// Sources

bool FactDigestionAgent::_is_llm_available() {
  // process calls this before any extraction, and that is what lets _extract_facts use the
  // provider without a null check. A provider that throws here counts as unavailable, so the cycle
  // is skipped instead of failing.
  if (!settings_.llm_provider) return false;
  try {
    return settings_.llm_provider->get_metadata().is_available;
  } catch (const std::exception& e) {
    fact_digestion_agent_logger()->debug("[fact_digestion] availability check failed: {}", e.what());
    return false;
  }
}

std::optional<base::Timestamp> FactDigestionAgent::_node_created_at(const core::MemoryNode& node) {
  return node.temporal.created_at;
}

// The state, length, origin and content checks can each reject a node outright. Of those that
// pass, episodic memories and ones from the user qualify at any accessibility; the rest must reach
// min_accessibility. Length is counted in code points, not bytes. The node must be materialized,
// because its content and provenance are read here.
bool FactDigestionAgent::_is_salient(const core::MemoryNode& node) const {
  if (node.state != core::NodeState::ACTIVE) return false;
  if (static_cast<std::int64_t>(base::cp_len(node.content)) < settings_.min_content_length) return false;
  const core::OriginType origin = node.provenance->origin_type;
  if (non_digestible(origin)) return false;
  // The text goes to the host's model: nothing unreadable, sealed or critical.
  if (!content_may_leave(*graph_, node)) return false;
  if (node.memory_kind == core::MemoryKind::EPISODIC) return true;
  if (origin == core::OriginType::USER) return true;
  return node.accessibility >= settings_.min_accessibility;
}

std::vector<DigestSource> FactDigestionAgent::_get_digestible_sources() {
  const std::optional<base::Timestamp> mark = watermark();
  // A negative setting is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned cap. With a cap of 0 no source is returned.
  const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.max_digests_per_cycle));
  DigestScan scan;
  std::vector<DigestSource> out;
  {
    // Held through the scan and the salience checks, so both see the same graph. The block ends
    // before state_mu_ is taken, so the two locks are not nested here.
    const core::MemoryGraph::Lock held = graph_->lock();
    std::vector<std::pair<base::Timestamp, NodePtr>> past;
    // The nodes as stored: one the graph keeps sealed is never salient (its
    // text may not leave) and is judged without being opened.
    for (auto& node : graph_->all_raw_nodes()) {
      ++scan.scanned;
      const std::optional<base::Timestamp> created = _node_created_at(*node);
      if (!created) continue;
      // The comparison is strict: with a watermark at 1000 us, a node created at 1000 us is passed
      // over and one at 1001 us is taken.
      if (mark && created->us <= mark->us) continue;
      ++scan.past_watermark;
      past.emplace_back(*created, std::move(node));
    }
    // Oldest first is what makes the watermark work: when the cap cuts the list, the salient nodes
    // left out are the later ones, and the watermark stops at the last source digested before
    // them.
    std::stable_sort(past.begin(), past.end(), [](const auto& a, const auto& b) { return a.first.us < b.first.us; });
    // Salience is judged on the full node (a stub carries no content and no
    // provenance); stubs are paged in, oldest first, only while the cap is
    // not yet filled.
    for (auto& [created, node] : past) {
      if (!node->_materialized) {
        // Moves on instead of ending the loop, because materialized nodes further along are still
        // judged and counted as salient. Stubs passed over here are missing from that count.
        if (out.size() >= cap) continue;
        NodePtr full = graph_->get_node(node->id);
        if (!full || !full->_materialized) continue;
        node = std::move(full);
      }
      if (!_is_salient(*node)) continue;
      ++scan.salient;
      if (out.size() < cap) out.push_back(DigestSource{node->id, node->content, created, node->context->session_id});
    }
  }
  std::lock_guard lk(state_mu_);
  last_scan_ = scan;
  return out;
}

// ---------------------------------------------------------------------------
// Extraction and fact nodes

std::string FactDigestionAgent::_fact_hash(std::string_view text) {
  // Case and runs of whitespace do not count: "Idunna  lives in Oslo" and "idunna lives in oslo"
  // give the same hash. Punctuation does, so a final full stop gives a different one. Saved state
  // holds these hashes, so a change to the normalisation would stop old entries from matching.
  const std::vector<std::string> words = base::py_split(base::py_lower(text));
  std::string normalised;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) normalised += ' ';
    normalised += words[i];
  }
  return base::sha256_hex(normalised);
}

// An empty list stands for no facts, a failed call or an unusable reply alike, and process then
// counts the source as digested. Only a transport error leaves as an exception, which process
// answers by ending the loop.
std::vector<std::string> FactDigestionAgent::_extract_facts(const DigestSource& source) {
  const auto& log = fact_digestion_agent_logger();
  llm::LLMResponse response;
  try {
    const std::string prompt = std::string(FACT_EXTRACTION_PROMPT) + source.content;
    llm::CompletionOptions options;
    options.model = settings_.model_hint;
    response = settings_.llm_provider->complete_json(prompt, std::string(FACT_EXTRACTION_SYSTEM_PROMPT), options);
  } catch (const llm::LLMTransportError&) {
    throw;  // the model is unreachable: the cycle stops here
  } catch (const std::exception& e) {
    log->warn("[fact_digestion] extraction call failed for {}: {}", base::short_id(source.id), e.what());
    return {};
  }
  llm_calls_.fetch_add(1);
  const double cost = settings_.llm_provider->last_call_cost_usd().value_or(0.0);
  // One NaN or infinite cost would spoil the running total for good, so such values are left out.
  if (std::isfinite(cost) && cost != 0.0) {
    std::lock_guard lk(state_mu_);
    total_cost_usd_ += cost;
  }
  // Usage is recorded before the reply is judged, so tokens spent on an unsuccessful or malformed
  // reply count as well.
  rate_limiter_->record_usage(response.input_tokens, response.output_tokens);
  if (!response.success || !response.data.is_object()) return {};
  const auto facts = response.data.find("facts");
  if (facts == response.data.end()) return {};
  if (!facts->is_array()) {
    log->warn("[fact_digestion] reply for {} has no list of facts; none taken", base::short_id(source.id));
    return {};
  }
  std::vector<std::string> out;
  for (const auto& element : *facts) {
    if (!element.is_string()) continue;
    std::string fact = clean_fact(element.get<std::string>());
    // At least nine code points are needed: "Age is 7" has eight and is dropped, "Age is 42" has
    // nine and is kept.
    if (base::cp_len(fact) > 8) out.push_back(std::move(fact));
  }
  return out;
}

// Returns true only when a new node was stored together with its derivation; process counts those.
// The hash lookup comes first, so a known fact costs no node creation or graph access.
bool FactDigestionAgent::_create_fact_node(const std::string& fact, const DigestSource& source) {
  const auto& log = fact_digestion_agent_logger();
  const std::string hash = _fact_hash(fact);
  {
    std::lock_guard lk(state_mu_);
    if (fact_hashes_.contains(hash)) return false;
  }
  // An arithmetic claim that evaluates false is no fact.
  if (const auto verdict = core::try_arithmetic(base::py_strip(fact)); verdict && !verdict->verified) {
    log->debug("[fact_digestion] dropped a false arithmetic claim from {}", base::short_id(source.id));
    std::lock_guard lk(state_mu_);
    // Remembering the rejected claim lets the lookup above drop it at once when it turns up again.
    // A claim without a verdict is not rejected and goes on to be stored.
    remember_hash(hash);
    return false;
  }
  NodePtr node = core::get_node_class()->create(fact, clock());
  node->memory_kind = core::MemoryKind::SEMANTIC;
  node->state = core::NodeState::ACTIVE;
  node->epistemic = core::EpistemicMetadata{};
  node->epistemic.classification = core::EpistemicClassification::FACT;
  node->epistemic.confidence = settings_.fact_confidence;
  node->epistemic.source = core::SourceType::SYSTEM_INFERRED;
  {
    auto& context = node->context.mut();
    context.session_id = source.session_id.value_or("");
    context.domain = {"fact_digestion"};
    context.entities = {"fact_digestion"};
  }
  // The node and its derivation in one hold of the graph's lock: a fact node
  // without its derivation would look like a memory of the user's own.
  bool stored = false;
  try {
    const core::MemoryGraph::Lock held = graph_->lock();
    stored = graph_->add_node(node);
    if (stored) {
      try {
        graph_->record_derivation(node, {source.id}, core::DerivationMethod::EXTRACTION);
      } catch (...) {
        // Undoes the add while the graph's lock is still held, so no other holder of the lock sees
        // the node without its derivation.
        graph_->remove_node(node->id);
        throw;
      }
    }
  } catch (const base::Error& e) {
    // Tells the two failures apart. If adding the node threw, the error goes on to the caller of
    // process; if only the derivation failed, the node is already removed and the source's other
    // facts can continue. The hash is not remembered in that case, so the same fact can be tried
    // again.
    if (!stored) throw;
    log->warn("[fact_digestion] derivation link failed for {} -> {}: {}", base::short_id(node->id),
              base::short_id(source.id), e.what());
    return false;
  }
  std::lock_guard lk(state_mu_);
  remember_hash(hash);
  return stored;
}

// ---------------------------------------------------------------------------
// The cycle

void FactDigestionAgent::process() {
  const auto& log = fact_digestion_agent_logger();
  // Reset before the early returns, so a skipped cycle reports zeros and not the figures of the
  // one before.
  cycle_sources_.store(0);
  cycle_facts_.store(0);
  if (!settings_.enable_digestion) return;
  if (!_is_llm_available()) {
    log->info("[fact_digestion] skipped: LLM provider not available");
    return;
  }
  const std::vector<DigestSource> sources = _get_digestible_sources();
  const DigestScan scan = last_scan();
  if (sources.empty()) {
    log->info("{}", base::pct("[fact_digestion] cycle: 0 digestible sources (scanned=%d, past-watermark=%d, "
                              "salient=%d); watermark=%s",
                              scan.scanned, scan.past_watermark, scan.salient, watermark_text(watermark())));
    // The watermark stays put when nothing was salient, so the same nodes are judged again next
    // cycle and may qualify by then.
    return;
  }
  std::optional<base::Timestamp> newest = watermark();
  for (const DigestSource& source : sources) {
    std::vector<std::string> facts;
    try {
      facts = _extract_facts(source);
    } catch (const llm::LLMTransportError& e) {
      log->warn("[fact_digestion] model unreachable at {}: {}; the rest waits for the next cycle",
                base::short_id(source.id), e.what());
      // The source that failed is neither counted nor passed by the watermark, so the next cycle
      // starts with it again if it is still salient.
      break;
    }
    std::int64_t stored = 0;
    for (const auto& fact : facts)
      if (_create_fact_node(fact, source)) ++stored;
    cycle_sources_.fetch_add(1);
    sources_digested_.fetch_add(1);
    cycle_facts_.fetch_add(stored);
    facts_created_.fetch_add(stored);
    // Raised only after the source's facts have been handled. Suppose sources at 10, 20 and 30 and
    // the model becomes unreachable at 30: newest is 20, and the one at 30 remains past the
    // watermark.
    if (!newest || source.created_at.us > newest->us) newest = source.created_at;
  }
  {
    // Also reached after the break above, which keeps the progress made so far. An exception from
    // _create_fact_node skips it: the old watermark stands and the cycle's sources are read again,
    // with facts of identical wording caught by their hashes.
    std::lock_guard lk(state_mu_);
    watermark_ = newest;
  }
  trim_hashes();
  log->info("{}", base::pct("[fact_digestion] cycle: scanned=%d salient=%d, digested=%d -> %d facts (lifetime %d "
                            "facts, $%.4f); watermark=%s",
                            scan.scanned, scan.salient, cycle_sources_.load(), cycle_facts_.load(),
                            facts_created_.load(), total_cost_usd(), watermark_text(newest)));
}

// ---------------------------------------------------------------------------
// Statistics

base::Json FactDigestionAgent::get_digestion_stats() {
  // The figures are read one after another, not under a single lock, so during a cycle they may
  // belong to slightly different moments. The availability entry queries the provider on every
  // call.
  const std::optional<base::Timestamp> mark = watermark();
  return base::Json{{"sources_digested", sources_digested_.load()},
                    {"facts_created", facts_created_.load()},
                    {"total_cost_usd", base::py_round(total_cost_usd(), 6)},
                    {"llm_calls", llm_calls_.load()},
                    {"watermark", mark ? base::Json(base::format_iso(*mark)) : base::Json()},
                    {"fact_hash_cache", fact_hash_count()},
                    {"last_cycle_sources", cycle_sources_.load()},
                    {"last_cycle_facts", cycle_facts_.load()},
                    {"enabled", settings_.enable_digestion},
                    {"llm_available", _is_llm_available()}};
}

std::string FactDigestionAgent::str() const {
  return fmt::format("FactDigestionAgent(facts={}, sources={}, enabled={}, llm={})", facts_created_.load(),
                     sources_digested_.load(), settings_.enable_digestion ? "True" : "False",
                     settings_.llm_provider ? "yes" : "no");
}

}  // namespace orvel::agents
