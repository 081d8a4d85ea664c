// The synthesis agent's language-model work (availability, prompt, direct
// attempt, reply gate), the novelty check and the creation of synthesized
// nodes, review submission and rejection, the learning gate and statistics.
#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/agents/llm_reply.hpp"
#include "orvel/agents/synthesis_agent.hpp"
#include "orvel/agents/synthesis_agent_internal.hpp"
#include "orvel/llm/protocol.hpp"

namespace orvel::agents {

using synthesis_detail::synthesis_agent_logger;

namespace {

// A text entry of a reply: `missing` when absent or null; base::TypeError for
// any other kind.
std::string synthesis_reply_text(const base::Json& data, const char* key, const std::string& missing) {
  // An absent key and a JSON null are treated alike, so a reply may leave an entry out or send
  // null. An empty string is neither: it comes back as "" and does not turn into `missing`.
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return missing;
  if (!it->is_string()) throw base::TypeError(fmt::format("'{}' must be a string", key));
  return it->get<std::string>();
}

// Whether a failed reply's reason says the service could not be reached.
bool reason_says_unreachable(const std::string& reason) {
  // Two of the three phrases must match in their exact case; just "timed out" is sought in the
  // lowered text. "Request Timed Out" therefore counts as unreachable, while "cannot connect" with
  // a small c does not.
  return reason.find("Cannot connect") != std::string::npos ||
         base::py_lower(reason).find("timed out") != std::string::npos ||
         reason.find("Not Found") != std::string::npos;
}

std::string source_ids_short(const std::vector<SynthesisSource>& sources) {
  std::string out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::short_id(sources[i].id);
  }
  return out;
}

// These are matched as substrings of the lowered domain name, so a new entry must be in lower case
// to match at all. Short words reach far: "chat" also matches a domain called "Chatbots".
constexpr std::string_view kSensitiveDomainWords[] = {"conversation", "user said", "dialog",
                                                      "chat",         "private",   "personal"};

}  // namespace

// ---------------------------------------------------------------------------
// The model

bool SynthesisAgent::_is_llm_available() {
  // The null test comes first because the provider is optional. A provider that throws while
  // reporting its metadata counts as unavailable, so a caller gets a plain yes or no and needs no
  // try block of its own.
  if (!settings_.llm_provider) return false;
  try {
    return settings_.llm_provider->get_metadata().is_available;
  } catch (const std::exception& e) {
    synthesis_agent_logger()->debug("LLM availability check failed: {}", e.what());
    return false;
  }
}

// Both memories go in as format arguments, so braces inside a memory's text are not read as
// placeholders. Confidences are rounded to two decimals for the model: 0.876 is shown as 0.88.
std::string SynthesisAgent::_create_synthesis_prompt(const SynthesisSource& node_a, const SynthesisSource& node_b) {
  return fmt::format(
      "Knowledge A (confidence: {:.2f}):\n\"{}\"\n\nKnowledge B (confidence: {:.2f}):\n\"{}\"\n\n"
      "Can you derive a new, meaningful insight from combining these two pieces of knowledge?\n"
      "If so, what is it? If not, explain why no synthesis is warranted.",
      node_a.confidence, node_a.content, node_b.confidence, node_b.content);
}

// Makes one blocking model call and hands a usable reply to _process_llm_response. Exceptions
// derived from std::exception end here, including those the reply gate and node creation throw,
// and become a rejected pair and a null result. Null alone does not prove a rejection: the review
// queue may have taken the insight.
SynthesisAgent::NodePtr SynthesisAgent::_attempt_synthesis(const SynthesisSource& node_a,
                                                           const SynthesisSource& node_b) {
  try {
    const std::string prompt = _create_synthesis_prompt(node_a, node_b);
    llm::CompletionOptions options;
    options.temperature = 0.5;
    options.model = settings_.model_hint;
    const llm::LLMResponse response =
        settings_.llm_provider->complete_json(prompt, std::string(SYNTHESIS_SYSTEM_PROMPT), options);
    // Both the counter and the limiter are updated as soon as the call returns and before the
    // reply is judged, so a reply that is unsuccessful or later rejected still counts as a call
    // with its tokens.
    llm_calls_made_.fetch_add(1);
    rate_limiter_->record_usage(response.input_tokens, response.output_tokens);
    if (response.success && base::truthy(response.data)) {
      // Cleared before the gate runs: the service has answered, so a rejection for low confidence
      // or lack of novelty must not look like an outage.
      last_failure_is_llm_error_.store(false);
      return _process_llm_response(node_a, node_b, response.data);
    }
    // An absent error and an empty one give the same text, "LLM call failed: No data returned",
    // which leaves the unreachable flag false. An error such as "Cannot connect to host" sets it.
    const std::string reason =
        "LLM call failed: " + (response.error && !response.error->empty() ? *response.error : "No data returned");
    last_failure_is_llm_error_.store(reason_says_unreachable(reason));
    _reject_synthesis(node_a, node_b, reason);
    return nullptr;
  } catch (const std::exception& e) {
    // The pointer form of dynamic_cast yields null on a mismatch, so this sorts the error without
    // throwing again. Transport and system errors count as an unreachable service; a malformed
    // reply, which also lands here, does not.
    const bool unreachable = dynamic_cast<const llm::LLMTransportError*>(&e) != nullptr ||
                             dynamic_cast<const std::system_error*>(&e) != nullptr;
    last_failure_is_llm_error_.store(unreachable);
    synthesis_agent_logger()->error("Synthesis failed for {}, {}: {}", base::short_id(node_a.id),
                                    base::short_id(node_b.id), e.what());
    _reject_synthesis(node_a, node_b, e.what());
    return nullptr;
  }
}

// The checks run from cheap to costly: the model's own verdict, readable text and confidence,
// non-empty text, enough confidence, and last the novelty check, which may need an embedding and a
// walk over the graph. Each refusal goes through the rejection path, so the pair starts its
// cooldown.
SynthesisAgent::NodePtr SynthesisAgent::_process_llm_response(const SynthesisSource& node_a,
                                                              const SynthesisSource& node_b, const base::Json& data) {
  if (!data.is_object()) throw base::TypeError("reply is not a mapping");
  const auto flag = data.find("can_synthesize");
  // A reply without "can_synthesize" is handled as a refusal, so an insight is taken up just when
  // the model has affirmed it.
  if (flag == data.end() || !base::truthy(*flag)) {
    const auto reasoning = data.find("reasoning");
    // False when the fixed text "No synthesis warranted" stands in for a missing reason; that text
    // may appear in the info log as it is. A reason of the wrong kind throws while the arguments
    // are built, before the pair is recorded here.
    const bool from_model = reasoning != data.end() && !reasoning->is_null();
    reject_pair(node_a, node_b, synthesis_reply_text(data, "reasoning", "No synthesis warranted"), from_model);
    return nullptr;
  }
  const std::string content = synthesis_reply_text(data, "synthesis", "");
  // Converted before the emptiness test: an unreadable confidence fails the reply.
  const double confidence = reply_confidence(data, settings_.synthesis_confidence);
  if (content.empty()) {
    _reject_synthesis(node_a, node_b, "Empty synthesis content");
    return nullptr;
  }
  // The comparison is strict, so with the default limit of 0.4 a confidence of exactly 0.4 passes.
  // The reason shows a rounded number: 0.398 is rejected although the text reads "Confidence too
  // low: 0.40".
  if (confidence < settings_.min_llm_confidence) {
    _reject_synthesis(node_a, node_b, fmt::format("Confidence too low: {:.2f}", confidence));
    return nullptr;
  }
  // The two sources are left out of the comparison because an insight drawn from them is naturally
  // close to both and could otherwise be turned down as a copy of its own origin.
  if (_is_duplicate(content, {node_a.id, node_b.id})) {
    _reject_synthesis(node_a, node_b, "Synthesis too similar to existing knowledge");
    return nullptr;
  }
  // Reasoning and type are read while the arguments are built, so an entry of the wrong kind
  // throws before a node is created or a review submitted. A missing type becomes "inference".
  return _create_synthesized_node(content, {node_a, node_b}, confidence, synthesis_reply_text(data, "reasoning", ""),
                                  synthesis_reply_text(data, "synthesis_type", "inference"));
}

// ---------------------------------------------------------------------------
// Novelty

double SynthesisAgent::_calculate_similarity(const std::vector<float>& embedding_a,
                                             const std::vector<float>& embedding_b) {
  // Maps a cosine from [-1, 1] to [0, 1]: -1 gives 0, 0 gives 0.5 and 0.7 gives 0.85. The default
  // novelty threshold of 0.85 thus corresponds to a cosine of 0.7, not 0.85.
  return (embeddings::cosine_similarity(embedding_a, embedding_b) + 1.0) / 2.0;
}

// Having no service and having one that throws give the same empty result. _is_duplicate then
// finds no duplicate by its scan, and _create_synthesized_node stores the insight without a
// vector.
std::optional<std::vector<float>> SynthesisAgent::_get_embedding(const std::string& content) {
  if (!settings_.embedding_service) return std::nullopt;
  try {
    return settings_.embedding_service->embed_text(content);
  } catch (const std::exception& e) {
    synthesis_agent_logger()->warn("Failed to get embedding: {}", e.what());
    return std::nullopt;
  }
}

// Tries the service's matrix first and scans the graph's stored vectors if there is no filled
// matrix or the search throws. If no embedding can be made for the scan, the answer is false and
// the insight passes as new.
bool SynthesisAgent::_is_duplicate(const std::string& content, const std::vector<std::string>& exclude_ids) {
  const auto& log = synthesis_agent_logger();
  const std::unordered_set<std::string> excluded(exclude_ids.begin(), exclude_ids.end());
  const double threshold = settings_.novelty_threshold;
  const auto& service = settings_.embedding_service;
  // The indexed check: the service's matrix answers, and hits are resolved to
  // the graph's nodes without walking it.
  if (service && service->embedding_matrix().count() > 0) {
    try {
      // The ids are copied in a short hold of the lock, which ends with the inner block. The
      // search that follows has to embed the text, and that must not happen while other threads
      // wait for the graph.
      embeddings::NodeIdSet ids;
      {
        const core::MemoryGraph::Lock held = graph_->lock();
        for (auto& id : graph_->node_ids()) ids.insert(std::move(id));
      }
      const std::shared_ptr<core::MemoryGraph> graph = graph_;
      // The search runs without the graph's lock, so the resolver takes it for each lookup. It
      // captures a shared_ptr of its own rather than `this`, which keeps the graph alive for as
      // long as the resolver exists.
      const embeddings::NodeResolver lookup = [graph](const std::string& id) {
        const core::MemoryGraph::Lock held = graph->lock();
        return graph->get_node_thin(id);
      };
      const auto hits = service->search_by_text(content, {}, 5, threshold, &ids, lookup);
      // Taken again because the loop reads node fields. The graph may have changed since the ids
      // were copied, which is why each hit's state is tested here once more.
      const core::MemoryGraph::Lock held = graph_->lock();
      for (const auto& [node, similarity] : hits) {
        if (!node || excluded.contains(node->id) || node->state != core::NodeState::ACTIVE) continue;
        if (similarity >= threshold) {
          log->debug("{}", base::pct("Duplicate detected (matrix): similarity %.3f with %s", similarity,
                                     std::string(base::short_id(node->id))));
          return true;
        }
      }
      // A search that completes without a match is final; the scan below is reached from this
      // block through an exception alone.
      return false;
    } catch (const std::exception& e) {
      log->debug("Matrix-based duplicate check failed, falling back: {}", e.what());
    }
  }
  // Computed before the lock is taken, for the same reason as in the matrix check: the service may
  // be slow.
  const std::optional<std::vector<float>> embedding = _get_embedding(content);
  if (!embedding) return false;
  // Vectors only: the nodes as stored, none opened.
  const core::MemoryGraph::Lock held = graph_->lock();
  // Walks the stored nodes until the first match, so the cost grows with the graph and the lock is
  // held throughout. Nodes without an embedding cannot be compared and are passed over.
  for (const auto& node : graph_->all_raw_nodes()) {
    if (!node || excluded.contains(node->id) || node->state != core::NodeState::ACTIVE || !node->content_embedding)
      continue;
    const double similarity = _calculate_similarity(*embedding, *node->content_embedding);
    // A similarity equal to the threshold already counts as a duplicate. With 0.85, a cosine of
    // 0.72 gives 0.86 and is a duplicate; 0.68 gives 0.84 and is not.
    if (similarity >= threshold) {
      log->debug("{}", base::pct("Duplicate detected: similarity %.3f with %s", similarity,
                                 std::string(base::short_id(node->id))));
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Creation, review, rejection

SynthesisAgent::NodePtr SynthesisAgent::_create_synthesized_node(const std::string& content,
                                                                 const std::vector<SynthesisSource>& source_nodes,
                                                                 double confidence, const std::string& reasoning,
                                                                 const std::string& synthesis_type) {
  const auto& log = synthesis_agent_logger();
  // With the default threshold an insight at 0.6 is offered for review, while one at exactly 0.75
  // is stored directly. Once the queue takes it, the null return leaves both the created and the
  // rejected counter unchanged.
  if (settings_.review_queue && confidence < settings_.review_confidence_threshold) {
    if (_submit_for_review(content, source_nodes, confidence, reasoning, synthesis_type)) return nullptr;
    log->warn("Review queue full, adding low-confidence synthesis directly");
  }
  // Embedded ahead of the locked block below, so that the service call does not hold up the graph.
  std::optional<std::vector<float>> embedding = _get_embedding(content);
  NodePtr node = core::get_node_class()->create(content, clock());
  node->content_embedding = std::move(embedding);
  node->memory_kind = core::MemoryKind::SEMANTIC;
  node->state = core::NodeState::ACTIVE;
  // Starts from fresh metadata, so nothing that create() may have put there survives beside the
  // values set next.
  node->epistemic = core::EpistemicMetadata{};
  node->epistemic.classification = core::EpistemicClassification::ASSUMPTION;
  node->epistemic.confidence = confidence;
  node->epistemic.source = core::SourceType::SYSTEM_INFERRED;
  node->accessibility = 0.7;
  std::vector<std::string> source_ids;
  for (const auto& source : source_nodes) source_ids.push_back(source.id);

  // The node, its edges and its derivation in one hold of the graph's lock;
  // a write that fails otherwise than the edges may takes the node out again.
  bool stored = false;
  {
    const core::MemoryGraph::Lock held = graph_->lock();
    stored = graph_->add_node(node);
    if (stored) {
      try {
        for (const auto& source : source_nodes) {
          core::EdgeFields fields;
          // The edge runs from the source to the insight, so the new node is the target of one
          // causal edge for each source.
          fields.source_node = source.id;
          fields.target_node = node->id;
          fields.relationship = core::RelationshipMetadata(core::RelationshipType::CAUSAL);
          fields.weight = core::WeightMetadata(core::WeightFields{.current = 0.8, .initial = 0.8});
          auto edge = std::make_shared<core::MemoryEdge>(std::move(fields), clock());
          // A base::Error from one edge costs just that edge: it is logged and the loop goes on to
          // the next source. Any other exception leaves the loop for the outer handler, which
          // takes the node out.
          try {
            graph_->add_edge(std::move(edge));
          } catch (const base::Error& e) {
            log->warn("Failed to create edge to source {}: {}", base::short_id(source.id), e.what());
          }
        }
        // Stands inside the outer try, so a failure here also undoes the node. All the source ids
        // are recorded, even those whose edge could not be made.
        graph_->record_derivation(node, source_ids, core::DerivationMethod::INFERENCE);
      } catch (...) {
        graph_->remove_node(node->id);
        // Passed on after the node is gone. In a direct attempt the handler in _attempt_synthesis
        // receives it and rejects the pair.
        throw;
      }
    }
  }
  // Handled after the lock's block has closed, because a rejection emits an event. The at() calls
  // require at least two sources; fewer would throw std::out_of_range.
  if (!stored) {
    // The graph already holds this content: nothing new was learned.
    _reject_synthesis(source_nodes.at(0), source_nodes.at(1), "Synthesis too similar to existing knowledge");
    return nullptr;
  }
  // Reached just for a node the graph has accepted; insights sent to review or refused as repeats
  // do not count as created.
  syntheses_created_.fetch_add(1);

  // A text of length 100 goes into the event whole; one of 101 is cut to 100 and gets "..."
  // appended. The reasoning is cut to 100 with no such mark.
  const std::size_t length = base::cp_len(content);
  emit(events::create_event(events::EventType::KNOWLEDGE_SYNTHESIZED,
                    base::Json{{"new_node_id", node->id},
                               {"source_ids", source_ids},
                               {"synthesis_content", length <= 100 ? content : base::cp_cut(content, 100) + "..."},
                               {"confidence", confidence},
                               {"synthesis_type", synthesis_type},
                               {"reasoning", base::cp_cut(reasoning, 100)}},
                    name(), std::nullopt, clock()));
  create_cognitive_event(CognitiveEventType::DETECT_PATTERN,
                         CognitiveEventArgs{.target_node_id = node->id,
                                            .assessment = base::Json{{"action", "synthesis"},
                                                                     {"source_ids", source_ids},
                                                                     {"confidence", confidence},
                                                                     {"synthesis_type", synthesis_type}}});
  // The info line names the insight by its fingerprint; the text itself, cut to 150, appears at
  // debug level.
  log->info("{}", base::pct("Synthesized new knowledge: %s from %s (conf=%.2f) | %s",
                            std::string(base::short_id(node->id)), source_ids_short(source_nodes), confidence,
                            base::text_fingerprint(content)));
  log->debug("Synthesized {}: {}", base::short_id(node->id), base::cp_cut(content, 150));
  return node;
}

// Packs the insight into a self-contained record, since no node exists yet: the content, source
// ids, confidence, reasoning and type must all travel with it. An exception from the host's queue
// is not caught here and reaches the caller before anything is stored.
bool SynthesisAgent::_submit_for_review(const std::string& content, const std::vector<SynthesisSource>& source_nodes,
                                        double confidence, const std::string& reasoning,
                                        const std::string& synthesis_type) {
  std::vector<std::string> source_ids;
  for (const auto& source : source_nodes) source_ids.push_back(source.id);
  WorkProduct product;
  // The same id goes into the REVIEW_SUBMITTED event, which lets a listener match the event to the
  // product in the queue.
  product.id = base::uuid4();
  product.producer_agent = "synthesis";
  product.artifact_type = "memory_node";
  product.artifact_data = base::Json{{"content", content},
                                     {"source_node_ids", source_ids},
                                     {"confidence", confidence},
                                     {"reasoning", reasoning},
                                     {"synthesis_type", synthesis_type}};
  product.task_description =
      fmt::format("Synthesize knowledge from {} sources ({})", source_nodes.size(), synthesis_type);
  product.confidence = confidence;
  product.review_required_reason = "low_confidence";
  product.target_delivery = "memory_graph";
  const bool taken = settings_.review_queue->submit(product);
  // The event is emitted after the queue has accepted, so listeners do not hear of a product that
  // was turned down and is about to be stored directly.
  if (taken) {
    emit(events::create_event(events::EventType::REVIEW_SUBMITTED,
                      base::Json{{"work_product_id", product.id},
                                 {"producer", "synthesis"},
                                 {"reason", "low_confidence"},
                                 {"confidence", confidence},
                                 {"synthesis_type", synthesis_type}},
                      name(), std::nullopt, clock()));
    synthesis_agent_logger()->info("{}", base::pct("Synthesis submitted for review: conf=%.2f < threshold=%.2f",
                                                   confidence, settings_.review_confidence_threshold));
  }
  return taken;
}

void SynthesisAgent::_reject_synthesis(const SynthesisSource& node_a, const SynthesisSource& node_b,
                                       const std::string& reason) {
  // Passing false puts the reason into the info log word for word. A reason written by the model
  // belongs in reject_pair with true instead.
  reject_pair(node_a, node_b, reason, false);
}

void SynthesisAgent::reject_pair(const SynthesisSource& node_a, const SynthesisSource& node_b,
                                 const std::string& reason, bool reason_from_model) {
  syntheses_rejected_.fetch_add(1);
  {
    // The mutex covers the map write alone and is released before the event is emitted, so a
    // handler that asks for the pair memory is not blocked by this call.
    std::lock_guard lk(pairs_mu_);
    // pair_key orders the ids, so (a, b) and (b, a) share one entry. Rejecting a pair again
    // overwrites its time and starts the cooldown anew.
    rejected_pairs_.insert_or_assign(pair_key(node_a.id, node_b.id), base::ZonedTimestamp{clock().now(), 0});
  }
  const std::string a = _sanitize_for_logging(node_a);
  const std::string b = _sanitize_for_logging(node_b);
  emit(events::create_event(events::EventType::SYNTHESIS_REJECTED,
                    base::Json{{"source_ids", base::Json::array({node_a.id, node_b.id})},
                               {"reason", reason},
                               {"source_a_content", a},
                               {"source_b_content", b}},
                    name(), std::nullopt, clock()));
  const auto& log = synthesis_agent_logger();
  // The model's own reasoning restates both memories, in lines of its
  // choosing: at info level it is named by its length and fingerprint.
  log->info("Synthesis rejected: {} | sources: {} + {}", reason_from_model ? base::text_fingerprint(reason) : reason,
            base::text_fingerprint(a), base::text_fingerprint(b));
  log->debug("Synthesis rejected: {} | sources: {} + {}", reason, a, b);
}

// ---------------------------------------------------------------------------
// Learning gate, log sanitising, statistics

std::string SynthesisAgent::_sanitize_for_logging(const SynthesisSource& node) {
  // One matching domain is enough to withhold the content. "Private Notes" is lowered to "private
  // notes", contains "private", and the result is "[conversation:" plus the short id and "]"; the
  // label is the same whichever word matched.
  for (const auto& domain : node.domains) {
    const std::string lowered = base::py_lower(domain);
    for (std::string_view word : kSensitiveDomainWords)
      if (lowered.find(word) != std::string::npos) return "[conversation:" + std::string(base::short_id(node.id)) + "]";
  }
  if (node.content.empty()) return std::string(base::short_id(node.id));
  return base::cp_cut(node.content, 60);
}

double SynthesisAgent::_compute_synthesis_volume() const {
  // Scales the monitor's total to a volume capped at 1.0: a total of 4.2 gives 0.42, and 13 gives
  // 1.0 rather than 1.3.
  return std::min(1.0, learning_monitor_.get_total_understanding() / MAX_EXPECTED_UNDERSTANDING);
}

bool SynthesisAgent::_should_continue_synthesizing() {
  // The decision rests on the volume reached so far, the target and the monitor's record, so
  // progress must be recorded through record_synthesis_progress for this gate to take it into
  // account.
  const auto [go_on, reason] = core::should_continue_learning(_compute_synthesis_volume(), synthesis_target_,
                                                              learning_monitor_, allow_dark_spot_override_);
  if (!go_on) synthesis_agent_logger()->debug("Synthesis stopping: {}", reason);
  return go_on;
}

double SynthesisAgent::_compute_understanding_from_synthesis(bool synthesis_created, double confidence,
                                                             double novelty_score) {
  // Confidence 0.8 with novelty 0.5 yields 0.4. Without a created insight the result is 0 whatever
  // the other two values are.
  return synthesis_created ? confidence * novelty_score : 0.0;
}

void SynthesisAgent::record_synthesis_progress(bool synthesis_created, double confidence, double novelty_score,
                                               std::optional<std::string> context, double cost_usd) {
  const double delta = _compute_understanding_from_synthesis(synthesis_created, confidence, novelty_score);
  // A cost of zero or less is replaced by 1.0, so with the default argument each attempt weighs
  // one unit. A failed attempt is recorded too, as cost without gain.
  learning_monitor_.record_simple(delta, cost_usd > 0.0 ? cost_usd : 1.0, std::move(context));
}

base::Json SynthesisAgent::get_learning_status() const {
  const core::LearningRateResult rate = learning_monitor_.compute_rate();
  return base::Json{{"learning_rate", rate.rate},
                    {"should_terminate", rate.should_terminate},
                    {"reason", rate.reason},
                    {"total_steps", rate.total_steps},
                    {"recent_efficiency", rate.recent_efficiency},
                    {"earlier_efficiency", rate.earlier_efficiency},
                    {"current_volume", _compute_synthesis_volume()},
                    {"target_volume", synthesis_target_.calculate()},
                    {"volume_met", synthesis_target_.is_met(_compute_synthesis_volume())}};
}

void SynthesisAgent::reset_learning_session() {
  // Clears the learning record alone; the cycle counters, the pair memory and the rate limiter
  // keep their state.
  learning_monitor_.clear();
  synthesis_agent_logger()->debug("SynthesisAgent learning session reset");
}

base::Json SynthesisAgent::get_synthesis_stats() const {
  // Three of its entries are copied below with operator[] on a const object, which requires the
  // key to exist. A key renamed in get_learning_status must be renamed here too.
  const base::Json status = get_learning_status();
  const llm::RateLimitStatus limits = rate_limiter_->get_status();
  // The limit reason and the retry time are optional; when unset they appear as JSON null, so the
  // keys are present in every result.
  base::Json rate_limit_status{{"calls_this_minute", limits.calls_this_minute},
                               {"tokens_this_minute", limits.tokens_this_minute},
                               {"tokens_this_hour", limits.tokens_this_hour},
                               {"estimated_cost_this_hour", limits.estimated_cost_this_hour},
                               {"is_limited", limits.is_limited},
                               {"limit_reason", limits.limit_reason ? base::Json(*limits.limit_reason) : base::Json()},
                               {"retry_after_seconds",
                                limits.retry_after_seconds ? base::Json(*limits.retry_after_seconds) : base::Json()}};
  // Each counter is loaded on its own, so statistics read during a cycle may mix values from
  // slightly different moments. The monitor's "should_terminate" is reported here as
  // "diminishing_returns".
  return base::Json{{"nodes_scanned", nodes_scanned_.load()},
                    {"pairs_considered", pairs_considered_.load()},
                    {"syntheses_created", syntheses_created_.load()},
                    {"syntheses_rejected", syntheses_rejected_.load()},
                    {"llm_calls_made", llm_calls_made_.load()},
                    {"llm_calls_skipped", llm_calls_skipped_.load()},
                    {"min_source_confidence", settings_.min_source_confidence},
                    {"max_syntheses_per_cycle", settings_.max_syntheses_per_cycle},
                    {"novelty_threshold", settings_.novelty_threshold},
                    {"rate_limit_status", std::move(rate_limit_status)},
                    {"learning_rate", status["learning_rate"]},
                    {"current_volume", status["current_volume"]},
                    {"target_volume", status["target_volume"]},
                    {"diminishing_returns", status["should_terminate"]},
                    {"attention_focused_eligible", attention_focused_count_.load()},
                    {"has_attention_allocator", _attention_allocator != nullptr}};
}

std::string SynthesisAgent::str() const {
  // "llm=yes" means that a provider was configured, not that it is reachable; _is_llm_available
  // asks the provider itself.
  return fmt::format("SynthesisAgent(running={}, llm={}, max_syntheses={})", is_running() ? "True" : "False",
                     settings_.llm_provider ? "yes" : "no", settings_.max_syntheses_per_cycle);
}

}  // namespace orvel::agents
