// The abstraction agent: construction, the cycle, phase one (similarity
// clusters, proposals, abstract nodes), phase three (reasoning paths,
// interference, hypothesis nodes), the stopping rule, embeddings and counters.
// Phase two lives in abstraction_agent_correlation.cpp.
#include "orvel/agents/abstraction_agent.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/agents/content_guard.hpp"
#include "orvel/agents/llm_reply.hpp"
#include "orvel/llm/protocol.hpp"

namespace orvel::agents {

namespace {

const base::Logger& abstraction_agent_logger() {
  static const base::Logger& l = base::get_logger("orvel.events.abstraction_agent");
  return l;
}

// The agent's own limits, used when the host gives none.
llm::RateLimitConfig abstraction_rate_limits() {
  // One limiter serves phases one and three, so calls made for abstractions leave less room for
  // hypotheses in the same cycle.
  llm::RateLimitConfig c;
  c.max_calls_per_minute = 10;
  c.max_tokens_per_minute = 20000;
  c.max_tokens_per_hour = 200000;
  c.max_cost_per_hour = 1.0;
  return c;
}

// ---- reading a model's reply ---------------------------------------------------

// A text entry: the empty text when absent; base::TypeError for any other kind.
std::string reply_text(const base::Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end()) return "";
  // A JSON null counts as a wrong kind too and throws; the callers' catch blocks then drop that
  // one reply.
  if (!it->is_string()) throw base::TypeError(fmt::format("'{}' must be a string", key));
  return it->get<std::string>();
}

// Lenient where reply_text is strict: an absent, non-text or unknown type becomes FACTUAL, so a
// bad label alone does not lose an otherwise usable reply.
AbstractionType reply_type(const base::Json& data) {
  const auto it = data.find("type");
  if (it == data.end() || !it->is_string()) return AbstractionType::FACTUAL;
  try {
    return abstraction_type_from_text(it->get<std::string>());
  } catch (const base::ValueError&) {
    return AbstractionType::FACTUAL;
  }
}

// An absent flag counts as false, so a reply must claim a result before its other entries are
// read.
bool reply_flag(const base::Json& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && base::truthy(*it);
}

// ---- node fields ---------------------------------------------------------------------

bool is_system_inferred(const core::MemoryNode& node) {
  // Abstract nodes this agent creates carry this source. Phase one uses the test twice: to leave
  // such nodes out of the candidates, and later to count any that were generalised after all.
  return node.epistemic.source == core::SourceType::SYSTEM_INFERRED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the cycle

AbstractionAgent::AbstractionAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                                   AbstractionAgentOptions options)
    : CognitiveAgent("abstraction", std::move(bus), with_interval(std::move(options.agent), options.interval)),
      graph_(std::move(graph)),
      llm_provider_(std::move(options.llm_provider)),
      hypothesis_emitter_(std::move(options.hypothesis_emitter)),
      budget_gate_(std::move(options.budget_gate)),
      config_(AbstractionConfig::validated(options.config.value_or(AbstractionConfig{}))),
      rate_limiter_(std::make_unique<llm::RateLimiter>(
          options.rate_limit_config ? *options.rate_limit_config : abstraction_rate_limits(), clock())),
      abstraction_target_(core::VolumeTarget::from_preset(core::VolumeTargetPreset::STANDARD)),
      contract_(std::make_unique<core::InvariantContract>("abstraction", abstraction_invariants(),
                                                          abstraction_agent_logger())),
      embedding_provider_(std::move(options.embedding_provider)) {
  // The parameter was moved from in the initialiser list, so the check reads the member.
  if (!graph_) throw base::ValueError("Agent abstraction: graph must not be null");
  _attention_allocator = std::move(options.attention_allocator);
}

// Returns a shared pointer copied under the mutex, so a caller can go on using its provider
// without the lock while set_embedding_provider swaps in another.
std::shared_ptr<embeddings::EmbeddingProvider> AbstractionAgent::embedding_provider() const {
  std::lock_guard lk(embedding_mu_);
  return embedding_provider_;
}

void AbstractionAgent::set_embedding_provider(std::shared_ptr<embeddings::EmbeddingProvider> provider) {
  std::lock_guard lk(embedding_mu_);
  embedding_provider_ = std::move(provider);
}

// Asked once per cycle; the answer holds for phases one and three, even if the budget runs out
// midway.
bool AbstractionAgent::_budget_permits_llm() {
  if (!budget_gate_) return true;
  // A gate that fails permits, like a missing one.
  try {
    return budget_gate_();
  } catch (const std::exception& e) {
    abstraction_agent_logger()->debug("AbstractionAgent: budget gate failed, LLM phases permitted: {}", e.what());
  } catch (...) {
    abstraction_agent_logger()->debug("AbstractionAgent: budget gate failed, LLM phases permitted");
  }
  return true;
}

// Runs one cycle. Phase two goes ahead even when the gate refuses, while phases one and three are
// skipped and their counts stay 0 in the completed event.
void AbstractionAgent::process() {
  emit(events::create_event(events::EventType::ABSTRACTION_STARTED, base::Json{{"agent_name", name()}}, name(), std::nullopt,
                    clock()));
  // What the last cycle left is dropped before any phase runs. Phase three reads
  // _cycle_correlations, so without this it could spend model calls on matches from an earlier
  // cycle.
  _signature_cache.clear();
  _cycle_correlations.clear();
  _attention_focused_count = 0;
  contract_->begin_cycle();
  std::int64_t p1 = 0, p2 = 0, p3 = 0;

  const bool permitted = _budget_permits_llm();
  if (!permitted) {
    stats_.budget_gated_cycles.fetch_add(1);
    abstraction_agent_logger()->debug(
        "AbstractionAgent: LLM phases gated this cycle (project daily budget exhausted)");
  }
  if (config_.enable_phase1 && permitted) p1 = _run_phase1_abstraction();
  if (config_.enable_phase2) p2 = _run_phase2_correlation();
  // The provider is tested here and again inside the phase; phase one leaves that test to its own
  // body, where the skip is logged.
  if (config_.enable_phase3 && llm_provider_ && permitted) p3 = _run_phase3_hypothesis();
  stats_.cycles_completed.fetch_add(1);

  base::Json data = {{"agent_name", name()},
                     {"abstractions_created", p1},
                     {"correlations_found", p2},
                     {"hypotheses_generated", p3},
                     {"attention_focused_candidates", _attention_focused_count}};
  // Gauges are merged into the event's own entries, so a gauge of the same name would replace one
  // of them.
  const nlohmann::ordered_json gauges = contract_->gauges();
  for (const auto& [key, value] : gauges.items()) data[key] = value;
  emit(events::create_event(events::EventType::ABSTRACTION_COMPLETED, std::move(data), name(), std::nullopt, clock()));

  // The check follows the completed event, so a breach does not keep the cycle's figures from
  // being sent.
  const std::vector<std::string> breached = contract_->check(fmt::format("{} abstractions this cycle", p1));
  // Logged only after some instance has been generalised. That counter is not reset between
  // cycles, so later cycles that create nothing can log it too.
  if (breached.empty() && stats_.instances_generalised.load() > 0)
    contract_->log_holds("Abstraction invariant holds: %d abstractions, 0 of its own products generalised",
                         static_cast<long long>(p1));
}

// Each counter is read atomically but the set as a whole is not, so a copy taken during a cycle
// may mix values from before and after a step.
AbstractionStats AbstractionAgent::get_abstraction_stats() const {
  AbstractionStats s;
  s.cycles_completed = stats_.cycles_completed.load();
  s.clusters_found = stats_.clusters_found.load();
  s.abstractions_created = stats_.abstractions_created.load();
  s.abstractions_rejected = stats_.abstractions_rejected.load();
  s.instances_generalised = stats_.instances_generalised.load();
  s.signatures_computed = stats_.signatures_computed.load();
  s.correlations_found = stats_.correlations_found.load();
  s.hypothesis_triggers_found = stats_.hypothesis_triggers_found.load();
  s.reasoning_paths_spawned = stats_.reasoning_paths_spawned.load();
  s.hypotheses_created = stats_.hypotheses_created.load();
  s.hypotheses_rejected = stats_.hypotheses_rejected.load();
  s.llm_calls_made = stats_.llm_calls_made.load();
  s.llm_calls_skipped = stats_.llm_calls_skipped.load();
  s.budget_gated_cycles = stats_.budget_gated_cycles.load();
  return s;
}

// ---------------------------------------------------------------------------
// Phase one

std::int64_t AbstractionAgent::_run_phase1_abstraction() {
  if (!llm_provider_) {
    abstraction_agent_logger()->debug("Phase 1 skipped: no LLM provider");
    return 0;
  }
  const std::vector<PatternCluster> clusters = _find_similar_clusters();
  stats_.clusters_found.fetch_add(static_cast<std::int64_t>(clusters.size()));
  std::int64_t created = 0;
  // A full quota, the stopping rule or the rate limiter ends the loop; a rejected proposal or a
  // failed store only moves on to the next cluster.
  for (const PatternCluster& cluster : clusters) {
    // Only stored nodes count towards the limit. Rejected clusters do not use it up, though their
    // model calls count with the rate limiter.
    if (created >= config_.max_abstractions_per_cycle) break;
    // Asked again for each cluster, because a node stored or a progress record made for the
    // previous one can change the answer.
    if (!_should_continue_abstracting()) break;
    if (!rate_limiter_->can_proceed()) {
      // One skip is counted, however many clusters remain.
      stats_.llm_calls_skipped.fetch_add(1);
      break;
    }
    const std::optional<AbstractionCandidate> candidate = _propose_abstraction(cluster);
    const auto cluster_size = static_cast<std::int64_t>(cluster.node_ids.size());
    // An empty candidate stands for several outcomes: too few readable instances, a failed call or
    // the model's refusal. These share one reason text, while a low score is shown with its limit,
    // as in "Confidence 0.55 < 0.7".
    if (!candidate || candidate->confidence < config_.pattern_confidence_threshold) {
      stats_.abstractions_rejected.fetch_add(1);
      const std::string reason =
          candidate ? fmt::format("Confidence {:.2f} < {}", candidate->confidence,
                                  base::float_repr(config_.pattern_confidence_threshold))
                    : std::string("LLM rejected or low confidence");
      emit(events::create_event(events::EventType::ABSTRACTION_REJECTED, base::Json{{"cluster_size", cluster_size}, {"reason", reason}},
                        name(), std::nullopt, clock()));
      _record_learning_progress(false);
      continue;
    }
    const std::shared_ptr<core::MemoryNode> node = _create_abstract_node(*candidate);
    // A failed store counts neither as created nor as rejected, and records no learning progress.
    if (!node) continue;
    // Counted after the node is stored, so the instances of failed proposals stay out of the
    // contract's figures.
    _count_machine_generated_instances(candidate->instance_node_ids);
    ++created;
    stats_.abstractions_created.fetch_add(1);
    const std::string type_text(abstraction_type_text(candidate->abstraction_type));
    const auto instance_count = static_cast<std::int64_t>(candidate->instance_node_ids.size());
    emit(events::create_event(events::EventType::PATTERN_ABSTRACTED,
                      base::Json{{"abstract_node_id", node->id},
                                 {"instance_count", instance_count},
                                 {"abstraction_type", type_text},
                                 {"confidence", candidate->confidence},
                                 {"content", base::cp_cut(candidate->proposed_content, 100)}},
                      name(), std::nullopt, clock()));
    create_cognitive_event(CognitiveEventType::DETECT_PATTERN,
                           CognitiveEventArgs{.target_node_id = node->id,
                                              .assessment = base::Json{{"action", "abstraction"},
                                                                       {"abstraction_type", type_text},
                                                                       {"confidence", candidate->confidence},
                                                                       {"instance_count", instance_count}}});
    _record_learning_progress(true, candidate->confidence);
  }
  return created;
}

std::vector<AbstractionNodeView> AbstractionAgent::_get_abstraction_candidates() {
  std::vector<AbstractionNodeView> out;
  // A negative sample size is raised to 0 before the cast; cast directly it would become a huge
  // limit.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, config_.sample_size));
  const core::MemoryGraph::Lock held = graph_->lock();
  // The nodes as stored: one the graph keeps sealed fails the content test
  // below without being opened.
  for (const auto& node : graph_->all_raw_nodes()) {
    // The limit stops the scan, so the sample is the first eligible nodes in the graph's order,
    // before attention ranks them.
    if (out.size() >= limit) break;
    // Without this test the agent would build abstractions on its own abstractions, cycle after
    // cycle.
    if (!node || is_system_inferred(*node)) continue;
    if (node->state != core::NodeState::ACTIVE || !node->content_embedding ||
        node->accessibility < config_.min_accessibility)
      continue;
    // Decided here to keep such content out of the clusters, and again in _propose_abstraction,
    // because the lock is released in between and the node may change.
    if (!content_may_leave(*graph_, *node)) continue;
    // The view carries what clustering needs, so _node_similarity can compare two of them without
    // taking the graph lock.
    out.push_back(AbstractionNodeView{node, node->id, node->content_embedding, node->context->domain});
  }
  return out;
}

// Ranks the nodes, then maps each ranked pointer back to its view. The result follows the ranking,
// so a view whose node the ranking leaves out is dropped.
std::vector<AbstractionNodeView> AbstractionAgent::order_by_attention(std::vector<AbstractionNodeView> views) {
  NodeList nodes;
  nodes.reserve(views.size());
  for (const auto& v : views) nodes.push_back(v.node);
  NodeList ordered;
  {
    // Held for the ranking only; the matching below works on local lists.
    const core::MemoryGraph::Lock held = graph_->lock();
    ordered = _prioritize_by_attention(nodes);
  }
  std::vector<AbstractionNodeView> out;
  out.reserve(views.size());
  std::vector<bool> taken(views.size(), false);
  for (const auto& node : ordered) {
    for (std::size_t i = 0; i < views.size(); ++i) {
      // The flag is tested first because a matched view has been moved from. It also lets a node
      // that occurs twice match two views, one for each place in the ranking. The inner search
      // makes the work quadratic in the sample size.
      if (!taken[i] && views[i].node == node) {
        taken[i] = true;
        out.push_back(std::move(views[i]));
        break;
      }
    }
  }
  return out;
}

double AbstractionAgent::_node_similarity(const AbstractionNodeView& a, const AbstractionNodeView& b) {
  // A missing vector scores 0.0, which keeps the node out of a group at any positive threshold.
  if (!a.embedding || !b.embedding) return 0.0;
  // Maps the cosine from -1..1 to 0..1, the scale the thresholds are compared on: a cosine of 0.6
  // becomes 0.8, and vectors at right angles score 0.5, not 0.
  return (embeddings::cosine_similarity(*a.embedding, *b.embedding) + 1.0) / 2.0;
}

// Groups greedily: each unused candidate in turn becomes a seed and gathers the unused ones close
// enough to it. Members are compared with the seed, not with one another, so two members may be
// less alike than the threshold.
std::vector<PatternCluster> AbstractionAgent::_find_similar_clusters() {
  std::vector<AbstractionNodeView> candidates = _get_abstraction_candidates();
  const auto min_n = static_cast<std::size_t>(config_.min_instances_for_pattern);
  if (candidates.size() < min_n) return {};
  // The order matters below: earlier candidates become seeds first and keep their places when a
  // group is cut to size.
  candidates = order_by_attention(std::move(candidates));
  // Counts, for the completed event, how many candidates the current attention favours; the count
  // does not affect the grouping.
  if (_attention_allocator) {
    const std::shared_ptr<const AttentionContext> context = _get_attention_context();
    std::int64_t focused = 0;
    const core::MemoryGraph::Lock held = graph_->lock();
    for (const auto& c : candidates)
      if (_attention_relevance(*c.node, context.get()) > 0.0) ++focused;
    _attention_focused_count = focused;
  } else {
    _attention_focused_count = 0;
  }

  // The cast drops the fraction: a minimum of 3 and a multiplier of 2.5 make 7.5, so at most 7
  // members.
  const auto max_size = static_cast<std::size_t>(
      static_cast<double>(config_.min_instances_for_pattern) * config_.volume_target_multiplier);
  std::vector<PatternCluster> clusters;
  std::unordered_set<std::string> used;
  for (const auto& seed : candidates) {
    if (used.contains(seed.id)) continue;
    std::vector<std::string> group{seed.id};
    std::vector<double> similarities;
    for (const auto& other : candidates) {
      // A candidate that failed as a seed is not in used, so it can still join a later seed's
      // group.
      if (other.id == seed.id || used.contains(other.id)) continue;
      const double s = _node_similarity(seed, other);
      if (s >= config_.instance_similarity_threshold) {
        group.push_back(other.id);
        similarities.push_back(s);
      }
    }
    if (group.size() < min_n) continue;
    // Cuts from the end, so the members lost are the last in attention order, not the least
    // similar. They are not marked as used and may form or join another cluster.
    if (group.size() > max_size) group.resize(max_size);
    // The seed has no score of its own, hence the one less: 9 members cut to 6 keep 5 of their 8
    // scores. The test for 0 stops the unsigned subtraction from wrapping.
    const std::size_t kept = max_size > 0 ? std::min(similarities.size(), max_size - 1) : 0;
    double sum = 0.0;
    for (std::size_t i = 0; i < kept; ++i) sum += similarities[i];
    const double avg = kept > 0 ? sum / static_cast<double>(kept) : 0.0;
    // Read, like the marking below, while group is still whole; the last step moves it into the
    // cluster.
    std::optional<std::string> domain = _get_shared_domain(group);
    for (const auto& id : group) used.insert(id);
    clusters.push_back(PatternCluster{std::move(group), avg, std::move(domain)});
  }
  return clusters;
}

// Intersects the domains of the nodes that have any; a node without one, or gone from the graph,
// does not narrow the result. The lists {"work", "travel"}, {"work"} and {} give "work".
std::optional<std::string> AbstractionAgent::_get_shared_domain(const std::vector<std::string>& node_ids) {
  // Unset means that no node with a domain has been seen yet, while an empty set means that those
  // seen share none. Without the difference, the first node's domains would be intersected with
  // nothing.
  std::optional<std::set<std::string>> shared;
  const core::MemoryGraph::Lock held = graph_->lock();
  for (const auto& id : node_ids) {
    const auto node = graph_->get_node(id);
    if (!node || node->context->domain.empty()) continue;
    const std::set<std::string> domains(node->context->domain.begin(), node->context->domain.end());
    if (!shared) {
      shared = domains;
    } else {
      std::set<std::string> both;
      std::set_intersection(shared->begin(), shared->end(), domains.begin(), domains.end(),
                            std::inserter(both, both.end()));
      shared = std::move(both);
    }
  }
  if (!shared || shared->empty()) return std::nullopt;
  return *shared->begin();  // the smallest shared text
}

// Asks the model for one abstraction of the cluster. Gives nothing on too few contents, a failed
// or refused reply, or an exception; weighing the confidence is left to the caller.
std::optional<AbstractionCandidate> AbstractionAgent::_propose_abstraction(const PatternCluster& cluster) {
  std::vector<std::string> contents;
  {
    // The texts are copied under the lock, which is released before the model call, so a slow
    // reply does not hold up the graph.
    const core::MemoryGraph::Lock held = graph_->lock();
    for (const auto& id : cluster.node_ids) {
      const auto node = graph_->get_node(id);
      if (node && content_may_leave(*graph_, *node)) contents.push_back(node->content);
    }
  }
  // Counted again because nodes may have been removed or withheld since clustering. With a minimum
  // of 3, a cluster of 4 that lost 2 costs no call.
  if (static_cast<std::int64_t>(contents.size()) < config_.min_instances_for_pattern) return std::nullopt;
  std::string prompt = "Analyze these similar memory instances and create a general abstraction:\n\n";
  for (std::size_t i = 0; i < contents.size(); ++i) prompt += fmt::format("Instance {}: {}\n", i + 1, contents[i]);
  prompt += fmt::format("\nNumber of instances: {}", contents.size());
  if (cluster.domain && !cluster.domain->empty()) prompt += "\nDomain: " + *cluster.domain;

  try {
    llm::CompletionOptions options;
    options.temperature = 0.5;
    const llm::LLMResponse response =
        llm_provider_->complete_json(prompt, std::string(ABSTRACTION_SYSTEM_PROMPT), options);
    // Usage is recorded before the reply is judged, so a failed or refused answer still uses up
    // the limits. A call that throws reaches neither line.
    stats_.llm_calls_made.fetch_add(1);
    rate_limiter_->record_usage(response.input_tokens, response.output_tokens);
    if (!response.success || response.data.is_null() || response.data.empty()) return std::nullopt;
    // Caught below and logged as a warning, unlike the quiet returns for an empty or refused
    // reply.
    if (!response.data.is_object()) throw base::TypeError("reply data is not a mapping");
    const base::Json& data = response.data;
    if (!reply_flag(data, "can_abstract")) return std::nullopt;
    AbstractionCandidate candidate;
    candidate.instance_node_ids = cluster.node_ids;
    candidate.abstraction_type = reply_type(data);
    candidate.proposed_content = reply_text(data, "abstraction");
    candidate.confidence = reply_confidence(data, 0.0);
    candidate.reasoning = reply_text(data, "reasoning");
    return candidate;
  } catch (const std::exception& e) {
    abstraction_agent_logger()->warn("LLM abstraction failed: {}", e.what());
    return std::nullopt;
  }
}

// Adds a node together with its links under one hold of the graph lock. False means that the node
// was not kept, and callers then report nothing as created.
bool AbstractionAgent::store_derived(const std::shared_ptr<core::MemoryNode>& node,
                                     const std::function<void()>& link, const std::vector<std::string>& required_ids,
                                     bool any_required, const char* what) {
  try {
    const core::MemoryGraph::Lock held = graph_->lock();
    std::size_t present = 0;
    const std::string* missing = nullptr;
    for (const auto& id : required_ids) {
      if (graph_->has_node(id))
        ++present;
      else if (!missing)
        missing = &id;
    }
    // With any_required, one surviving source is enough; otherwise a single missing one ends the
    // attempt. If A is there and B is gone, an abstraction is still stored but a hypothesis is
    // not. An empty list passes. The exception goes no further than the catch below, which logs
    // it.
    if (missing && (!any_required || present == 0)) throw base::KeyError("Node " + *missing + " not found");
    // A node the graph refuses gives false without a log line, and link is not run.
    if (!graph_->add_node(node)) return false;
    // If linking throws, the node is taken out again while the lock is still held, so others who
    // take the lock do not meet a derived node without its links. An exception not derived from
    // std::exception also undoes the node, but then passes on to the caller.
    try {
      link();
    } catch (...) {
      graph_->remove_node(node->id);
      throw;
    }
    return true;
  } catch (const std::exception& e) {
    abstraction_agent_logger()->warn("{}: {}", what, e.what());
    return false;
  }
}

std::shared_ptr<core::MemoryNode> AbstractionAgent::_create_abstract_node(const AbstractionCandidate& candidate) {
  // Done before store_derived takes the lock. Without a provider, or when it fails, the node is
  // stored without a vector.
  std::optional<std::vector<float>> embedding = _get_embedding(candidate.proposed_content);
  auto node = core::get_node_class()->create(candidate.proposed_content, clock());
  node->content_embedding = std::move(embedding);
  node->memory_kind = core::MemoryKind::SEMANTIC;
  node->state = core::NodeState::ACTIVE;
  node->epistemic = core::EpistemicMetadata{};
  node->epistemic.classification = core::EpistemicClassification::ASSUMPTION;
  node->epistemic.confidence = candidate.confidence;
  // This source keeps the node out of later candidate scans, which skip inferred nodes.
  node->epistemic.source = core::SourceType::SYSTEM_INFERRED;
  node->accessibility = 0.7;
  // Passes true for any_required: instances may be removed while the model is answering, and the
  // abstraction can still rest on those that remain.
  const bool stored = store_derived(
      node,
      [&] { graph_->record_derivation(node, candidate.instance_node_ids, core::DerivationMethod::ABSTRACTION); },
      candidate.instance_node_ids, true, "Failed to create abstract node");
  return stored ? node : nullptr;
}

// Looks the instances up afterwards as a check on the candidate filter: the contract is told of
// each one whose source is inferred. Instances no longer in the graph are left out of both counts.
void AbstractionAgent::_count_machine_generated_instances(const std::vector<std::string>& instance_ids) {
  for (const auto& id : instance_ids) {
    bool inferred = false;
    {
      // Taken for one node at a time and released before the contract is told.
      const core::MemoryGraph::Lock held = graph_->lock();
      const auto node = graph_->get_node(id);
      if (!node) continue;
      inferred = is_system_inferred(*node);
    }
    if (inferred) contract_->observe("machine_generated_instances_abstracted", 1);
    stats_.instances_generalised.fetch_add(1);
  }
}

// ---------------------------------------------------------------------------
// Phase three

std::int64_t AbstractionAgent::_run_phase3_hypothesis() {
  if (!llm_provider_) return 0;
  const std::vector<CrossDomainMatch> triggers = _find_hypothesis_triggers();
  stats_.hypothesis_triggers_found.fetch_add(static_cast<std::int64_t>(triggers.size()));
  std::int64_t created = 0;
  for (const CrossDomainMatch& trigger : triggers) {
    // Asked before the trigger is started and again before each of its paths, since one trigger
    // can make several calls.
    if (!rate_limiter_->can_proceed()) {
      stats_.llm_calls_skipped.fetch_add(1);
      break;
    }
    const std::vector<ReasoningPath> paths = _spawn_reasoning_paths(trigger);
    stats_.reasoning_paths_spawned.fetch_add(static_cast<std::int64_t>(paths.size()));
    // A single path has nothing to agree with, yet would score a perfect ratio of 1.0. Such a
    // trigger is dropped without counting as rejected.
    if (paths.size() < 2) continue;
    const PathInterferenceResult result = _evaluate_interference(paths);
    const bool ratio_ok = result.interference_ratio >= config_.min_interference_ratio;
    if (ratio_ok && result.overall_confidence >= config_.min_hypothesis_confidence) {
      std::string patterns = "structural similarity";
      if (!trigger.shared_patterns.empty()) {
        // At most two patterns go into the description; the prompt in _spawn_reasoning_paths names
        // up to three.
        const std::size_t n = std::min<std::size_t>(2, trigger.shared_patterns.size());
        patterns = fmt::format("{}", fmt::join(trigger.shared_patterns.begin(), trigger.shared_patterns.begin() + n, ", "));
      }
      HypothesisCandidate candidate{{trigger.node_a_id, trigger.node_b_id},
                                    trigger.domain_a + " <-> " + trigger.domain_b + ": " + patterns,
                                    result,
                                    trigger.domain_a,
                                    trigger.domain_b};
      const auto node = _create_hypothesis_node(candidate);
      // A declined or failed node counts neither as created nor as rejected.
      if (!node) continue;
      ++created;
      stats_.hypotheses_created.fetch_add(1);
      emit(events::create_event(events::EventType::HYPOTHESIS_GENERATED,
                        base::Json{{"hypothesis_node_id", node->id},
                                   {"domain_a", trigger.domain_a},
                                   {"domain_b", trigger.domain_b},
                                   {"interference_ratio", result.interference_ratio},
                                   {"confidence", result.overall_confidence},
                                   {"constructive_paths", result.constructive_paths},
                                   {"destructive_paths", result.destructive_paths},
                                   {"outcome", base::cp_cut(result.predicted_outcome, 100)}},
                        name(), std::nullopt, clock()));
    } else {
      stats_.hypotheses_rejected.fetch_add(1);
      // When both tests fail, the ratio is the one reported.
      const std::string reason =
          !ratio_ok ? fmt::format("Ratio {:.2f} < {}", result.interference_ratio,
                                  base::float_repr(config_.min_interference_ratio))
                    : fmt::format("Confidence {:.2f} < {}", result.overall_confidence,
                                  base::float_repr(config_.min_hypothesis_confidence));
      emit(events::create_event(events::EventType::HYPOTHESIS_REJECTED,
                        base::Json{{"domain_a", trigger.domain_a},
                                   {"domain_b", trigger.domain_b},
                                   {"interference_ratio", result.interference_ratio},
                                   {"confidence", result.overall_confidence},
                                   {"reason", reason}},
                        name(), std::nullopt, clock()));
    }
  }
  return created;
}

std::vector<CrossDomainMatch> AbstractionAgent::_find_hypothesis_triggers() const {
  // Takes the first matches in their stored order, without ranking them here. A negative limit is
  // raised to 0, and the smaller of the two counts keeps the range inside the list.
  const auto n = std::min<std::size_t>(_cycle_correlations.size(),
                                       static_cast<std::size_t>(std::max<std::int64_t>(0, config_.max_hypotheses_per_cycle)));
  return std::vector<CrossDomainMatch>(_cycle_correlations.begin(), _cycle_correlations.begin() + static_cast<std::ptrdiff_t>(n));
}

// Puts the same prompt to the model at several temperatures; how far the answers agree is what
// _evaluate_interference measures. Only paths that gave an outcome are returned.
std::vector<ReasoningPath> AbstractionAgent::_spawn_reasoning_paths(const CrossDomainMatch& trigger) {
  std::string content_a, content_b;
  {
    const core::MemoryGraph::Lock held = graph_->lock();
    const auto a = graph_->get_node(trigger.node_a_id);
    const auto b = graph_->get_node(trigger.node_b_id);
    // Both contents go into the prompt, so one missing or withheld node ends the trigger before
    // any call is made.
    if (!a || !b || !content_may_leave(*graph_, *a) || !content_may_leave(*graph_, *b)) return {};
    content_a = a->content;
    content_b = b->content;
  }
  std::string patterns = "similar relationship patterns";
  if (!trigger.shared_patterns.empty()) {
    const std::size_t n = std::min<std::size_t>(3, trigger.shared_patterns.size());
    patterns = fmt::format("{}", fmt::join(trigger.shared_patterns.begin(), trigger.shared_patterns.begin() + n, ", "));
  }
  const std::string prompt = fmt::format(
      "Consider two concepts from different domains:\n\nDomain A ({}): {}\nDomain B ({}): {}\n\n"
      "These share structural similarities: {}.\n\n"
      "What would happen if we applied the principles/patterns from Domain A to Domain B?",
      trigger.domain_a, content_a, trigger.domain_b, content_b, patterns);

  std::vector<ReasoningPath> paths;
  // Each path takes its temperature from the table by index, so the table's size bounds the count
  // whatever the configuration asks for.
  const auto count = std::min<std::size_t>(REASONING_PATH_TEMPERATURES.size(),
                                           static_cast<std::size_t>(std::max<std::int64_t>(0, config_.num_reasoning_paths)));
  for (std::size_t i = 0; i < count; ++i) {
    // Running out midway keeps the paths already gathered; with two or more, the trigger is still
    // judged.
    if (!rate_limiter_->can_proceed()) {
      stats_.llm_calls_skipped.fetch_add(1);
      break;
    }
    const double temperature = REASONING_PATH_TEMPERATURES[i];
    try {
      llm::CompletionOptions options;
      options.temperature = temperature;
      const llm::LLMResponse response =
          llm_provider_->complete_json(prompt, std::string(HYPOTHESIS_SYSTEM_PROMPT), options);
      stats_.llm_calls_made.fetch_add(1);
      rate_limiter_->record_usage(response.input_tokens, response.output_tokens);
      // A bad reply costs just its own path; the loop goes on with the next temperature.
      if (!response.success || response.data.empty()) continue;
      if (!response.data.is_object()) throw base::TypeError("reply data is not a mapping");
      const base::Json& data = response.data;
      if (!reply_flag(data, "has_prediction")) continue;
      const auto outcome_it = data.find("outcome");
      // Null is taken as no outcome and passed over quietly, while any other non-text kind throws
      // and is logged.
      if (outcome_it == data.end() || outcome_it->is_null()) continue;
      if (!outcome_it->is_string()) throw base::TypeError("'outcome' must be a string");
      std::string outcome = outcome_it->get<std::string>();
      if (outcome.empty()) continue;
      ReasoningPath path;
      // The index is the slot of the temperature, so the numbers have gaps when paths drop out.
      path.path_index = static_cast<std::int64_t>(i);
      path.temperature = temperature;
      path.confidence = reply_confidence(data, 0.0);
      path.reasoning = reply_text(data, "reasoning");
      // Must come before the next line, which moves the text away.
      path.outcome_embedding = _get_embedding(outcome);
      path.outcome = std::move(outcome);
      paths.push_back(std::move(path));
    } catch (const std::exception& e) {
      abstraction_agent_logger()->warn("Reasoning path {} failed: {}", i, e.what());
    }
  }
  return paths;
}

PathInterferenceResult AbstractionAgent::_evaluate_interference(const std::vector<ReasoningPath>& paths) const {
  PathInterferenceResult result;
  // Without paths there would be no cluster to index below, and the ratio would divide by zero.
  if (paths.empty()) return result;
  std::vector<std::vector<std::size_t>> clusters;
  std::vector<bool> assigned(paths.size(), false);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (assigned[i]) continue;
    assigned[i] = true;
    std::vector<std::size_t> cluster{i};
    // Others are compared with this first path of the group only, so the order of the paths can
    // affect the grouping.
    const auto& lead = paths[i].outcome_embedding;
    for (std::size_t j = i + 1; j < paths.size(); ++j) {
      if (assigned[j]) continue;
      const auto& other = paths[j].outcome_embedding;
      // A path without a vector cannot be compared and stays a group of its own, which lowers the
      // ratio: two paths whose embeddings failed score 1 / 2 even if their texts are equal.
      if (!lead || lead->empty() || !other || other->empty()) continue;
      if ((embeddings::cosine_similarity(*lead, *other) + 1.0) / 2.0 >= config_.outcome_clustering_threshold) {
        assigned[j] = true;
        cluster.push_back(j);
      }
    }
    clusters.push_back(std::move(cluster));
  }
  std::size_t dominant = 0;
  // The strict comparison keeps the earlier group on a tie.
  for (std::size_t c = 1; c < clusters.size(); ++c)
    if (clusters[c].size() > clusters[dominant].size()) dominant = c;
  const double total = static_cast<double>(paths.size());
  double overall = 0.0;
  for (const auto& cluster : clusters) {
    double sum = 0.0;
    for (std::size_t i : cluster) sum += paths[i].confidence;
    const double size = static_cast<double>(cluster.size());
    // Each group's mean counts by its share of the paths, which comes to the plain mean of them
    // all: in the example above, (2.3 / 3) * 0.75 + 0.4 * 0.25 = 0.675. Dissenting paths therefore
    // weigh on the confidence too.
    overall += (sum / size) * (size / total);
  }
  // Of equally confident paths in the group, the earliest supplies the outcome.
  std::size_t best = clusters[dominant].front();
  for (std::size_t i : clusters[dominant])
    if (paths[i].confidence > paths[best].confidence) best = i;
  const auto dominant_size = static_cast<std::int64_t>(clusters[dominant].size());
  result.predicted_outcome = paths[best].outcome;
  result.overall_confidence = overall;
  result.interference_ratio = static_cast<double>(dominant_size) / total;
  result.constructive_paths = dominant_size;
  result.destructive_paths = static_cast<std::int64_t>(paths.size()) - dominant_size;
  result.dominant_cluster_size = dominant_size;
  result.total_paths = static_cast<std::int64_t>(paths.size());
  return result;
}

// Turns an accepted result into a node and stores it with an edge from each source. The text
// carries the tally, as in "3/4 paths agree, confidence 0.70", so the node shows its support
// without the events.
std::shared_ptr<core::MemoryNode> AbstractionAgent::_create_hypothesis_node(const HypothesisCandidate& candidate) {
  const PathInterferenceResult& r = candidate.interference_result;
  const std::string content =
      fmt::format("Hypothesis ({} -> {}): {} [QED: {}/{} paths agree, confidence {:.2f}]", candidate.domain_a,
                  candidate.domain_b, r.predicted_outcome, r.constructive_paths, r.total_paths, r.overall_confidence);
  // The whole text is embedded rather than the outcome alone, so the vector belongs to the content
  // that is stored.
  std::optional<std::vector<float>> embedding = _get_embedding(content);
  HypothesisPayload payload{content,        embedding,           r.predicted_outcome,
                            candidate.correlation_description, r.overall_confidence,
                            candidate.source_node_ids, candidate.domain_a, candidate.domain_b};
  std::shared_ptr<core::MemoryNode> node;
  if (hypothesis_emitter_) {
    // The emitter builds the node in place of the branch below, so fields such as state and source
    // are then its own choice. On null nothing is stored.
    node = hypothesis_emitter_(payload);
    if (!node) return nullptr;
  } else {
    node = core::get_node_class()->create(content, clock());
    node->content_embedding = embedding;
    node->memory_kind = core::MemoryKind::SEMANTIC;
    node->state = core::NodeState::ACTIVE;
    node->epistemic = core::EpistemicMetadata{};
    node->epistemic.classification = core::EpistemicClassification::SPECULATION;
    node->epistemic.confidence = r.overall_confidence;
    node->epistemic.source = core::SourceType::SYSTEM_INFERRED;
    node->accessibility = 0.5;
  }
  {
    // Set for both kinds of node, so an emitted one can be traced to its sources as well. The
    // method also makes the node, while active, count in _compute_abstraction_volume.
    auto& provenance = node->provenance.mut();
    provenance.origin_type = core::OriginType::SYSTEM_DERIVED;
    provenance.derived_from = candidate.source_node_ids;
    provenance.derivation_method = core::DerivationMethod::ABSTRACTION;
    provenance.origin_timestamp = clock().now();
  }
  // Passes false for any_required: each source gets an edge to the new node, so both must still be
  // in the graph.
  const bool stored = store_derived(
      node,
      [&] {
        // Edges run from the source to the hypothesis, with its confidence as both initial and
        // current weight.
        for (const auto& source : candidate.source_node_ids) {
          core::EdgeFields fields;
          fields.source_node = source;
          fields.target_node = node->id;
          fields.relationship = core::RelationshipMetadata(core::RelationshipType::CAUSAL);
          fields.weight = core::WeightMetadata(
              core::WeightFields{.current = r.overall_confidence, .initial = r.overall_confidence});
          graph_->add_edge(std::make_shared<core::MemoryEdge>(std::move(fields), clock()));
        }
      },
      candidate.source_node_ids, false, "Failed to create hypothesis node");
  return stored ? node : nullptr;
}

// ---------------------------------------------------------------------------
// Stopping rule, learning record, embeddings

double AbstractionAgent::_compute_abstraction_volume() {
  std::int64_t active = 0, derived = 0;
  {
    const core::MemoryGraph::Lock held = graph_->lock();
    // Fields only: the nodes as stored, none opened.
    for (const auto& node : graph_->all_raw_nodes()) {
      if (!node || node->state != core::NodeState::ACTIVE) continue;
      ++active;
      if (node->provenance->derivation_method == core::DerivationMethod::ABSTRACTION) ++derived;
    }
  }
  // A graph without active nodes reports the full volume instead of dividing by zero.
  if (active == 0) return 1.0;
  // The derived share is doubled and capped: 20 of 100 active nodes give 0.4, and half or more
  // give 1.0. Hypotheses count here too, as they carry the same derivation method.
  return std::min(1.0, static_cast<double>(derived) / static_cast<double>(std::max<std::int64_t>(1, active)) * 2.0);
}

// Passes the volume, the target and the learning record to the shared stopping rule. The volume is
// a scan of the whole graph, so phase one's loop pays for one scan per cluster it reaches.
bool AbstractionAgent::_should_continue_abstracting() {
  const double volume = _compute_abstraction_volume();
  const auto [go_on, reason] =
      core::should_continue_learning(volume, abstraction_target_, learning_monitor_, _allow_dark_spot_override);
  if (!go_on) abstraction_agent_logger()->debug("Abstraction stopping: {}", reason);
  return go_on;
}

void AbstractionAgent::_record_learning_progress(bool created, double confidence) {
  // A stored abstraction records half its confidence, so 0.9 gives 0.45; a rejection records 0.05
  // and ignores the confidence. The stopping rule is given the same monitor, so each record can
  // bear on the next cluster.
  learning_monitor_.record_simple(created ? confidence * 0.5 : 0.05, 1.0, std::string("abstraction"));
}

std::optional<std::vector<float>> AbstractionAgent::_get_embedding(const std::string& content) {
  // Holds its own reference, so the provider lives through the call even if it is replaced
  // meanwhile.
  const std::shared_ptr<embeddings::EmbeddingProvider> provider = embedding_provider();
  if (!provider) return std::nullopt;
  try {
    return provider->embed(content);
  } catch (const std::exception& e) {
    // Failure costs no more than the vector: nodes are stored without one, and a path's outcome
    // stands as a group of its own.
    abstraction_agent_logger()->debug("Embedding generation failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace orvel::agents
