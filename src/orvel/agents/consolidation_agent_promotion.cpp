// The consolidation agent's promotion passes: corroboration edges between
// similar memories created apart, promotion of corroborated assumptions to
// facts, and pattern nodes over groups of similar confident memories.
#include <algorithm>
#include <cmath>
#include <exception>

#include "orvel/base/format.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/epistemic_classifier.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/embeddings/similarity.hpp"
#include "orvel/agents/consolidation_agent.hpp"
#include "orvel/agents/consolidation_agent_internal.hpp"
#include "orvel/agents/content_guard.hpp"

namespace orvel::agents {

using consolidation_detail::consolidation_agent_logger;
using consolidation_detail::id8;

namespace {

// Least confidence a promoted node ends with: 0.6 is raised to 0.85, while 0.9 stays 0.9.
constexpr double kPromotedConfidenceFloor = 0.85;
// Scan positions between two tests of the stop request, which fall at 0, 500, 1000 and so on.
constexpr std::size_t kPromotionStopStride = 500;
constexpr std::size_t kPatternStopStride = 500;
constexpr std::size_t kPatternSnippetChars = 120;
// Members quoted in a pattern's text. A group of 8 quotes its first 5, yet all 8 enter the count
// and the mean confidence.
constexpr std::size_t kPatternListedMembers = 5;
// Written into a pattern node's context as domain and entity, and tested by the candidate scan, so
// that patterns are not built out of patterns. Change the value and pattern nodes stored under the
// old one become candidates.
constexpr std::string_view kPatternDomain = "pattern_cluster";

// Maps a raw similarity from [-1, 1] onto [0, 1]: -1 gives 0, 0 gives 0.5 and 0.8 gives 0.9. The
// corroboration band and the pattern threshold are compared on this scale, not on the raw one.
double promotion_normalized(float raw) { return (static_cast<double>(raw) + 1.0) / 2.0; }

// Builds an edge whose current and initial weights are equal. The edge belongs to no graph until
// the caller hands it to add_edge, which may throw.
core::MemoryEdgePtr new_edge(const std::string& source, const std::string& target, core::RelationshipType type,
                             double weight, const base::Clock& clock) {
  core::EdgeFields fields;
  fields.source_node = source;
  fields.target_node = target;
  fields.relationship.type = type;
  fields.weight = core::WeightMetadata(core::WeightFields{.current = weight, .initial = weight});
  return std::make_shared<core::MemoryEdge>(std::move(fields), clock);
}

}  // namespace

// ---------------------------------------------------------------------------
// Corroboration

void ConsolidationAgent::_detect_corroboration() {
  const auto& log = consolidation_agent_logger();
  // Ordered before the cut below, so that the candidates dropped by the resize are those at the
  // end of the priority order.
  std::vector<NodePtr> candidates = prioritize(_get_merge_candidates());
  if (candidates.size() < 2) return;
  const double upper = merge_threshold_;
  const double floor = CORROBORATION_SIMILARITY_FLOOR;
  // The band is half open, [floor, upper): pairs at or above the merge threshold are left out
  // here. A merge threshold at or below the floor leaves the band empty, so the pass ends early.
  if (floor >= upper) return;
  if (ram_breaker_trips("Corroboration")) return;
  // Each candidate is compared with all later ones, so the work grows with the square of this
  // number: 1,000 candidates make 499,500 pairs.
  if (candidates.size() > CORROBORATION_MAX_CANDIDATES) candidates.resize(CORROBORATION_MAX_CANDIDATES);

  // A candidate whose vector a forget cleared since it was chosen leaves the
  // comparison, so that row k stays candidate k's.
  std::vector<std::vector<float>> embeddings;
  std::vector<base::Timestamp> created;
  embeddings.reserve(candidates.size());
  created.reserve(candidates.size());
  {
    // Vectors and creation times are copied under one hold of the lock, and the long comparison
    // then runs on the copies without it. The null test and the dereference must stay in the same
    // hold, or a vector could vanish between them.
    auto held = graph_->lock();
    std::erase_if(candidates, [](const NodePtr& node) { return !node->content_embedding; });
    for (const auto& node : candidates) {
      embeddings.push_back(*node->content_embedding);
      created.push_back(node->temporal.created_at);
    }
  }
  // Taken after the erase, so it may be below 2 by now; the inner loop then finds no pair.
  const std::size_t n = candidates.size();
  int emitted = 0;
  auto blocks = embeddings::batch_pairwise_similarity_blocked(std::move(embeddings));
  for (const embeddings::SimilarityBlock& block : blocks) {
    for (std::size_t r = 0; r < block.rows.rows; ++r) {
      // Rows are numbered within their block while columns run over all candidates: row 3 of a
      // block that starts at 256 is candidate 259.
      const std::size_t i = block.start + r;
      // Leaves both outer loops at once and still reaches the closing log line, which reports the
      // edges made so far.
      if (emitted >= MAX_CORROBORATION_PER_CYCLE) goto done;
      if (stop_event().is_set()) {
        log->info("Corroboration loop interrupted by shutdown ({} edges emitted)", emitted);
        goto done;
      }
      const NodePtr& a = candidates[i];
      IdSet linked;  // joined to A by a SUPPORTS or CONTRADICTS edge, either way
      {
        // The links of A are read once per row and the lock is released before the pairs are
        // compared. Edges added in the row need not join the set, because j starts at i + 1 and a
        // pair comes up once.
        auto held = graph_->lock();
        for (const auto& edge : graph_->get_edges_for_node(a->id)) {
          const auto type = edge->relationship.type;
          if (type != core::RelationshipType::SUPPORTS && type != core::RelationshipType::CONTRADICTS) continue;
          // Picks the end that is not A, whichever way the edge points.
          linked.insert(edge->source_node == a->id ? edge->target_node : edge->source_node);
        }
      }
      for (std::size_t j = i + 1; j < n; ++j) {
        if (emitted >= MAX_CORROBORATION_PER_CYCLE) break;
        const NodePtr& b = candidates[j];
        if (linked.count(b->id)) continue;
        // A raw value of 0.7 becomes 0.85; this normalised figure also becomes the weight of the
        // new edge.
        const double similarity = promotion_normalized(block.rows(r, j));
        if (similarity < floor || similarity >= upper) continue;
        // Two records made close together do not count as independent evidence. The absolute
        // difference is used because candidates come in priority order, not by age.
        if (std::abs(seconds_between(created[j], created[i])) < CORROBORATION_MIN_AGE_SEPARATION_S) continue;
        // The edge runs from the older memory to the younger one; with equal times the candidate
        // listed first is the source.
        const bool a_first = created[i] <= created[j];
        const NodePtr& source = a_first ? a : b;
        const NodePtr& target = a_first ? b : a;
        try {
          graph_->add_edge(new_edge(source->id, target->id, core::RelationshipType::SUPPORTS, similarity, clock()));
          // Reached when add_edge has returned, so a failed link uses up none of the cycle's
          // allowance.
          ++emitted;
          _corroboration_edges_emitted.fetch_add(1);
        } catch (const std::exception& e) {
          // A failure costs this one pair; the loop goes on with the next candidate.
          log->warn("Corroboration: failed to link {} <-> {}: {}", id8(a->id), id8(b->id), e.what());
        }
      }
    }
  }
done:
  if (emitted > 0) {
    log->info("{}", base::pct("Corroboration: emitted %d SUPPORTS edge(s) this cycle (band [%.2f, %.2f), %d candidates)",
                              emitted, floor, upper, n));
  }
}

// ---------------------------------------------------------------------------
// Promotion

namespace {

// A test on plain fields that reads no text, so it can run on a stub. The pass applies it during
// the scan, before a stub is paged in and again on the full record. An accessibility equal to the
// minimum passes.
bool promotion_eligible(const core::MemoryNode& node, double min_accessibility) {
  return node.epistemic.classification == core::EpistemicClassification::ASSUMPTION &&
         node.state == core::NodeState::ACTIVE && node.is_retrievable() && node.accessibility >= min_accessibility;
}

// The assessment score from its parts, added in the order of the weights.
double promotion_score(double confidence, std::int64_t supports, const core::TemporalMetadata& temporal,
                       bool verified, base::Timestamp now) {
  // Steps, not a slope: no support gives 0, one or two give 0.5, three or more give 1.
  const double support_score = supports >= 3 ? 1.0 : supports >= 1 ? 0.5 : 0.0;
  // A creation time later than now would give a negative age, which is cut to 0.
  const double age_days = std::max(0.0, seconds_between(now, temporal.created_at) / 86400.0);
  // Grows evenly over the first week: 3.5 days give 0.5, and 7 days or more give 1.
  const double survival_score = std::min(1.0, age_days / 7.0);
  // One access gives 0 and ten or more give 1. Counts below 1 are raised to 1 first, since the
  // logarithm of 0 is minus infinity.
  const double access_score =
      std::min(1.0, std::log10(static_cast<double>(std::max<std::int64_t>(1, temporal.access_count))));
  const double verification_score = verified ? 1.0 : 0.0;
  // The weights add up to 1. Confidence 0.8, one support, 7 days, 10 accesses and no verification
  // give 0.2 + 0.125 + 0.2 + 0.2 = 0.725.
  return 0.25 * confidence + 0.25 * support_score + 0.2 * survival_score + 0.2 * access_score +
         0.1 * verification_score;
}

}  // namespace

// Counts SUPPORTS edges at either end, so the source of a corroboration edge gains from it as much
// as the target. Takes no lock itself; its callers here hold the graph's lock.
std::int64_t ConsolidationAgent::_count_supporting_edges(const core::MemoryNode& node) const {
  std::int64_t count = 0;
  for (const auto& edge : graph_->get_edges_for_node(node.id)) {
    if (edge->relationship.type == core::RelationshipType::SUPPORTS) ++count;
  }
  return count;
}

// Takes the lock again although _should_promote already holds it, so the graph's lock has to be
// re-entrant. One hold keeps the edge count and the node's fields in step.
double ConsolidationAgent::_compose_promotion_assessment(const core::MemoryNode& node) const {
  auto held = graph_->lock();
  return promotion_score(node.epistemic.confidence, _count_supporting_edges(node), node.temporal,
                         node.epistemic.verified, clock().now());
}

bool ConsolidationAgent::_stub_may_promote(const core::MemoryNode& stub) const {
  // A verified record is corroborated whatever its edges and accesses, so
  // only the score can rule a stub out.
  auto held = graph_->lock();
  // Scores the best case, full confidence and verified, with the stub's own edges and times. If
  // even that falls short, paging the record in could not change the answer. A new stub with no
  // supports and one access reaches 0.25 + 0.1 = 0.35.
  return promotion_score(1.0, _count_supporting_edges(stub), stub.temporal, true, clock().now()) >=
         PROMOTION_SCORE_THRESHOLD;
}

// Vetoes come first, then the need for some corroboration, then the score. A high score alone is
// not enough, and neither is a supporting edge alone.
bool ConsolidationAgent::_should_promote(const core::MemoryNode& node) const {
  auto held = graph_->lock();
  if (node.epistemic.contradiction_count > 0) return false;
  // An arithmetic claim found false is never a fact, however often it is
  // read or supported.
  if (core::is_found_false_arithmetic(node)) return false;
  // One of the three is enough: a supporting edge, a verification or enough accesses.
  const bool corroborated = _count_supporting_edges(node) >= 1 || node.epistemic.verified ||
                            node.temporal.access_count >= PROMOTION_CORROBORATION_ACCESS_MIN;
  if (!corroborated) return false;
  return _compose_promotion_assessment(node) >= PROMOTION_SCORE_THRESHOLD;
}

// Makes no test of its own: the caller must have decided, under the same hold of the lock, that
// the node qualifies. Changes the record, stores it, then reports it by event, log line and
// progress record.
void ConsolidationAgent::_promote_node(const NodePtr& node) {
  const auto& log = consolidation_agent_logger();
  base::Json data = base::Json::object();
  double confidence = 0.0;
  std::int64_t access_count = 0;
  {
    // This is an inner hold. The promotion loop keeps its own hold around the call, so from there
    // the event below is emitted with the graph's lock still held.
    auto held = graph_->lock();
    auto& epistemic = node->epistemic;
    // The old values are kept before they are overwritten, because the event reports both sides.
    const auto old_classification = epistemic.classification;
    const double old_confidence = epistemic.confidence;
    epistemic.classification = core::EpistemicClassification::FACT;
    epistemic.confidence = std::max(epistemic.confidence, kPromotedConfidenceFloor);
    epistemic.verified = true;
    epistemic.last_verified = clock().now();
    // Stored after all four epistemic fields are set, so one update carries the whole change. As a
    // FACT the node no longer passes promotion_eligible.
    graph_->update_node(node);
    _nodes_promoted.fetch_add(1);
    confidence = epistemic.confidence;
    access_count = node->temporal.access_count;
    data["node_id"] = node->id;
    data["old_classification"] = std::string(core::value_text(old_classification));
    data["new_classification"] = std::string(core::value_text(core::EpistemicClassification::FACT));
    data["access_count"] = access_count;
    data["old_confidence"] = old_confidence;
    data["confidence"] = confidence;
    data["content_preview"] = consolidation_detail::content_preview(node->content);
  }
  emit(events::create_event(events::EventType::NODE_PROMOTED, std::move(data), name(), std::nullopt, clock()));
  log->info("{}", base::pct("Promoted ASSUMPTION to FACT: %s (accesses=%d, confidence=%.2f)", id8(node->id),
                            access_count, confidence));
  record_consolidation_progress("promotion", true,
                                base::Json{{"confidence", confidence}, {"access_count", access_count}});
}

void ConsolidationAgent::_promote_validated_assumptions() {
  std::vector<NodePtr> eligible;
  {
    auto held = graph_->lock();
    std::vector<NodePtr> scan;
    // An incremental cycle looks at the changed nodes alone. A full cycle, a missing set and an
    // empty set all lead to a scan of the whole graph.
    if (cycle_is_incremental_ && cycle_dirty_ids_ && !cycle_dirty_ids_->empty()) {
      for (const auto& id : *cycle_dirty_ids_) {
        if (auto node = consolidation_detail::scanned_node(*graph_, id)) scan.push_back(std::move(node));
      }
    } else {
      // Fields only: the nodes as stored, none opened.
      scan = graph_->all_raw_nodes();
    }
    for (std::size_t p = 0; p < scan.size(); ++p) {
      // A stop ends the scan with what was found so far; the loop below tests the flag again
      // before it decides anything.
      if (p % kPromotionStopStride == 0 && stop_event().is_set()) {
        consolidation_agent_logger()->info("Promotion scan interrupted by shutdown (scanned {}/{} nodes)", p,
                                           scan.size());
        break;
      }
      if (promotion_eligible(*scan[p], min_accessibility_)) eligible.push_back(scan[p]);
    }
  }
  // Ordered before the loop, because the cap per cycle is spent from the front.
  eligible = prioritize(std::move(eligible));
  int promoted = 0;
  for (std::size_t k = 0; k < eligible.size(); ++k) {
    // The cap counts promotions, not nodes looked at, so rejected nodes do not use it up.
    if (promoted >= MAX_PROMOTIONS_PER_CYCLE) break;
    if (stop_event().is_set()) {
      consolidation_agent_logger()->info("Promotion loop interrupted by shutdown ({} promoted, {}/{} decided)",
                                         promoted, k, eligible.size());
      break;
    }
    const std::string& id = eligible[k]->id;
    // Decided and written under one hold of the graph's lock, on the object
    // the graph holds now: a node a merge retired or a user changed since the
    // scan is judged as it is. A stub carries default epistemic values (no
    // contradictions, no verification) and no text, so one that could pass
    // is paged in first and passed over when it cannot be; one that could
    // not pass, whatever its record says, stays a stub. Content the graph
    // keeps sealed is passed over too (the event previews the text).
    auto held = graph_->lock();
    // May be null, or another object than the scanned one, if the graph changed since the scan.
    NodePtr node = graph_->get_raw_node(id);
    if (node && !node->_materialized) {
      if (!promotion_eligible(*node, min_accessibility_) || !_stub_may_promote(*node)) continue;
      (void)graph_->_ensure_materialized(id);
      // Looked up again so that the tests below judge the object the graph holds after the paging.
      node = graph_->get_raw_node(id);
    }
    if (!node || !node->_materialized || core::is_unreadable(node->content)) continue;
    // Tested a second time, since a paged-in record may carry another classification than its stub
    // did.
    if (!promotion_eligible(*node, min_accessibility_)) continue;
    if (!_should_promote(*node)) continue;
    _promote_node(node);
    ++promoted;
  }
}

// ---------------------------------------------------------------------------
// Pattern nodes

void ConsolidationAgent::_pattern_cluster_extraction() {
  const auto& log = consolidation_agent_logger();
  // The cap holds for the session, not the cycle; it is tested here and again before each anchor.
  if (_pattern_clusters_this_session.load() >= PATTERN_CLUSTER_MAX_PER_SESSION) return;

  std::vector<NodePtr> candidates;
  std::vector<std::vector<float>> embeddings;
  {
    auto held = graph_->lock();
    // The nodes as stored: a node the graph keeps sealed is passed over below
    // without being opened.
    const std::vector<NodePtr> scan = graph_->all_raw_nodes();
    for (std::size_t p = 0; p < scan.size(); ++p) {
      // Nothing has been written at this point, so a stop can simply drop the candidates gathered.
      if (p % kPatternStopStride == 0 && stop_event().is_set()) {
        log->info("Pattern-cluster candidate scan interrupted by shutdown (scanned {} nodes)", p);
        return;
      }
      const core::MemoryNode& node = *scan[p];
      if (node.state != core::NodeState::ACTIVE) continue;
      // A node already grouped is skipped for as long as its id stays in this set.
      if (pattern_clustered_ids_.count(node.id)) continue;
      if (!node.content_embedding) continue;
      if (node.epistemic.confidence < PATTERN_CLUSTER_MIN_CONFIDENCE) continue;
      if (_consolidation_immune_reason(node)) continue;
      if (node.memory_kind == core::MemoryKind::PROCEDURAL) continue;
      if (std::find(node.context->domain.begin(), node.context->domain.end(), kPatternDomain) !=
          node.context->domain.end())
        continue;
      // The pattern text quotes its members, and the pattern node carries no
      // sensitivity of its own: only text that may leave the process.
      if (!content_may_leave(*graph_, node)) continue;
      // Both lists grow together, so index k names the same node in each. A filter added later has
      // to stand above this pair.
      candidates.push_back(scan[p]);
      embeddings.push_back(*node.content_embedding);
    }
  }
  if (candidates.size() < PATTERN_CLUSTER_MIN_FREQUENCY) return;

  const std::size_t n = candidates.size();
  // Marks candidates taken by a group, which keeps the groups of one pass from overlapping.
  std::vector<char> used(n, 0);
  // Anchor i is compared with the later candidates through its row.
  auto blocks = embeddings::batch_pairwise_similarity_blocked(std::move(embeddings));
  for (const embeddings::SimilarityBlock& block : blocks) {
    for (std::size_t r = 0; r < block.rows.rows; ++r) {
      const std::size_t i = block.start + r;
      if (i % kPatternStopStride == 0 && stop_event().is_set()) {
        log->info("Pattern-cluster outer loop interrupted by shutdown (anchor {}/{})", i, n);
        return;
      }
      if (used[i]) continue;
      if (_pattern_clusters_this_session.load() >= PATTERN_CLUSTER_MAX_PER_SESSION) return;
      // Members are compared with the anchor, not with each other: if B and C are both close to A,
      // they share a group even when B and C are further apart. The anchor stays first.
      std::vector<std::size_t> group{i};
      for (std::size_t j = i + 1; j < n; ++j) {
        if (!used[j] && promotion_normalized(block.rows(r, j)) >= PATTERN_CLUSTER_SIMILARITY) group.push_back(j);
      }
      // Members of a group that is too small stay unmarked, so a later anchor may still gather
      // them.
      if (group.size() < PATTERN_CLUSTER_MIN_FREQUENCY) continue;
      std::vector<NodePtr> members;
      members.reserve(group.size());
      for (const std::size_t k : group) members.push_back(candidates[k]);
      _create_pattern_cluster(members);
      // Marked whether or not the pattern node was accepted: a group turned down as a duplicate is
      // not tried again while its ids are remembered.
      for (const std::size_t k : group) {
        used[k] = 1;
        pattern_clustered_ids_.insert(candidates[k]->id);
      }
    }
  }
}

// Builds one node that quotes and averages its sources, then links it to each of them. The list
// must not be empty, since the mean divides by its size and the first entry is read as the anchor.
void ConsolidationAgent::_create_pattern_cluster(const std::vector<NodePtr>& source_nodes) {
  const auto& log = consolidation_agent_logger();
  // Held to the end, so the quoted text, the mean and the links describe the same state of the
  // members.
  auto held = graph_->lock();
  const std::size_t count = source_nodes.size();
  std::string text = "[Pattern cluster from " + std::to_string(count) + " similar nodes]\n";
  double confidence_sum = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const core::MemoryNode& member = *source_nodes[k];
    confidence_sum += member.epistemic.confidence;
    if (k < kPatternListedMembers) {
      std::string snippet = base::cp_cut(member.content, kPatternSnippetChars);
      // Line breaks become spaces so that each quoted member stays on one line of the pattern's
      // text.
      std::replace(snippet.begin(), snippet.end(), '\n', ' ');
      text += "\n  Pattern " + std::to_string(k + 1) + ": " + snippet;
    }
  }
  text += "\nprovenance: pattern_cluster:v1.0.0";
  const double mean_confidence = confidence_sum / static_cast<double>(count);

  const core::MemoryNode& anchor = *source_nodes.front();
  core::MemoryNodePtr node = core::get_node_class()->create(std::move(text), clock());
  node->memory_kind = core::MemoryKind::SEMANTIC;
  node->state = core::NodeState::ACTIVE;
  node->epistemic = core::EpistemicMetadata{};
  // A pattern starts as an assumption with the mean confidence, so it has to pass the promotion
  // tests like other assumptions. Confidences 0.8, 0.9 and 1.0 give 0.9.
  node->epistemic.classification = core::EpistemicClassification::ASSUMPTION;
  node->epistemic.confidence = mean_confidence;
  node->epistemic.source = core::SourceType::SYSTEM_INFERRED;
  // A fresh context: the anchor lends its session id, or an empty string when it has none, and its
  // domains and entities are not carried over.
  core::ContextMetadata context;
  context.session_id = anchor.context->session_id.value_or("");
  context.domain = {std::string(kPatternDomain)};
  context.entities = {std::string(kPatternDomain)};
  node->context = std::move(context);
  node->provenance.mut().origin_type = core::OriginType::SYSTEM_DERIVED;

  // A rejected node is not linked, counted or announced, and takes nothing from the session cap.
  if (!graph_->add_node(node)) {
    log->debug("Pattern cluster extraction: node rejected by dedup");
    return;
  }
  for (const auto& member : source_nodes) {
    try {
      // The edge points from the pattern to its source, with a fixed weight of 0.9 however similar
      // the two are. A link that fails is logged, and the pattern keeps its other links.
      graph_->add_edge(new_edge(node->id, member->id, core::RelationshipType::DERIVES_FROM, 0.9, clock()));
    } catch (const std::exception& e) {
      log->warn("Pattern cluster extraction: failed to link cluster to source {}: {}", id8(member->id), e.what());
    }
  }
  _pattern_clusters_extracted.fetch_add(1);
  _pattern_clusters_this_session.fetch_add(1);
  base::Json data = base::Json::object();
  data["agent_name"] = name();
  data["node_id"] = node->id;
  data["extraction_type"] = std::string(kPatternDomain);
  data["source_count"] = static_cast<std::int64_t>(count);
  data["confidence"] = mean_confidence;
  // Uses the same event type as _promote_node; listeners can tell a pattern by the extraction_type
  // key.
  emit(events::create_event(events::EventType::NODE_PROMOTED, std::move(data), name(), std::nullopt, clock()));
  log->info("{}", base::pct("Pattern cluster extracted: %s from %d similar nodes (confidence=%.2f, semantic, no spec)",
                            id8(node->id), count, mean_confidence));
}

}  // namespace orvel::agents
