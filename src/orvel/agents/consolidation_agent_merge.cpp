// The consolidation agent's merges: the near-duplicate pair scan, the
// evidence guards, the merge execution, deep candidates, the survivor rule,
// the merged form with in-place absorption, and the edge transfer.
#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>

#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/epistemic_classifier.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/core/spec_policy.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/embeddings/similarity.hpp"
#include "orvel/agents/consolidation_agent.hpp"
#include "orvel/agents/consolidation_agent_internal.hpp"
#include "orvel/security/crypto/profiles.hpp"

namespace orvel::agents {

using consolidation_detail::consolidation_agent_logger;
using consolidation_detail::id8;

namespace {

// Ages are compared in whole microseconds. One hour is 3,600,000,000, which does not fit in 32
// bits, hence the 64-bit factors.
constexpr std::int64_t kMicrosPerHour = 3600LL * 1000000LL;

// Maps a cosine from [-1, 1] to [0, 1]. The merge thresholds are compared on this scale, so a
// threshold of 0.95 asks for a raw cosine of 0.90.
double normalized_cosine(double raw) { return (raw + 1.0) / 2.0; }

}  // namespace

// ---------------------------------------------------------------------------
// Pair scan

void ConsolidationAgent::take_pair(const NodePtr& node_a, const NodePtr& node_b, double similarity, bool is_deep,
                                   IdSet& merged_ids, int& merges_done) {
  // A null result means the merge was refused or failed. Both ids are still marked as consumed and
  // the count still rises, so such a pair uses one of the pass's merge slots and neither node is
  // tried again in this pass. Only a real survivor joins the deep list.
  NodePtr gamma = _perform_merge(node_a, node_b, similarity);
  merged_ids.insert(node_a->id);
  merged_ids.insert(node_b->id);
  ++merges_done;
  if (is_deep && gamma) deep_gamma_nodes_.push_back(std::move(gamma));
}

void ConsolidationAgent::_merge_similar_nodes() {
  const auto& log = consolidation_agent_logger();
  const bool is_deep = mode() == ConsolidationMode::DEEP;
  // The mode picks the candidate source, the threshold and the merge limit together; from here on,
  // deep and normal passes differ only in the extra age check on each pair.
  std::vector<NodePtr> candidates = is_deep ? _get_deep_candidates() : _get_merge_candidates();
  const double threshold = is_deep ? DEEP_MERGE_THRESHOLD : merge_threshold_;
  const int max_merges = is_deep ? DEEP_MAX_MERGES : max_merges_per_cycle_;
  // Ordering comes before the cap, so the cut further down drops the end of the prioritized list
  // and not an arbitrary part.
  candidates = prioritize(std::move(candidates));
  // Counted over the whole list, before the cut below.
  _attention_focused_count.store(attention_focused(candidates));

  if (candidates.size() < 2) {
    log->debug("Not enough candidates for merge consideration");
    return;
  }
  // The reading is empty when the process memory is not available; the start and end log lines are
  // then left out and the pass goes on.
  const std::optional<double> rss_start_mb = get_process_rss_mb();
  if (ram_breaker_trips("Consolidation merge")) return;
  // The matrix walk compares up to n(n-1)/2 pairs, so twice as many candidates mean about four
  // times the work.
  if (candidates.size() > DEEP_MAX_CANDIDATES) {
    log->info("{}", base::pct("Consolidation: capping candidates %d -> %d (RAM-bounded matmul)", candidates.size(),
                              DEEP_MAX_CANDIDATES));
    candidates.resize(DEEP_MAX_CANDIDATES);
  }
  if (rss_start_mb) {
    log->debug("{}", base::pct("Consolidation merge cycle start: RSS=%.0f MB, candidates=%d", *rss_start_mb,
                               candidates.size()));
  }

  int merges_done = 0;
  IdSet merged_ids;
  // An engaged but empty result means the index was searched and found nothing, and the pass ends
  // without merges. Only nullopt, meaning the index could not be used, leads to the matrix walk.
  if (auto ann_pairs = _try_ann_pair_collection(candidates, threshold)) {
    for (const CandidatePair& pair : *ann_pairs) {
      if (merges_done >= max_merges) break;
      if (stop_event().is_set()) {
        log->info("Merge loop interrupted by shutdown ({} merges done)", merges_done);
        break;
      }
      // Pairs come with the most similar first, and a node takes part in one merge per pass. With
      // A-B at 0.98, B-C at 0.97 and C-D at 0.96, A-B is taken, B-C is skipped because B is
      // consumed, and C-D is taken.
      if (merged_ids.count(pair.node_a->id) || merged_ids.count(pair.node_b->id)) continue;
      _pairs_compared.fetch_add(1);
      // A pair that fails the age check does not consume its nodes, so either can still merge with
      // another partner.
      if (is_deep && !_validate_deep_merge_pair(*pair.node_a, *pair.node_b)) continue;
      take_pair(pair.node_a, pair.node_b, pair.similarity, is_deep, merged_ids, merges_done);
    }
  } else {
    matrix_walk(candidates, threshold, max_merges, is_deep, merged_ids, merges_done);
  }

  if (rss_start_mb) {
    if (const auto rss_end_mb = get_process_rss_mb()) {
      log->debug("{}", base::pct("Consolidation merge cycle end: RSS=%.0f MB (delta=%+.0f MB), merges=%d", *rss_end_mb,
                                 *rss_end_mb - *rss_start_mb, merges_done));
    }
  }
}

void ConsolidationAgent::matrix_walk(const std::vector<NodePtr>& all_candidates, double threshold, int max_merges,
                                     bool is_deep, IdSet& merged_ids, int& merges_done) {
  // Row k of the similarity blocks belongs to candidate k: a candidate whose
  // vector was cleared since it was chosen (a forget running meanwhile) leaves
  // both lists together.
  std::vector<NodePtr> candidates;
  std::vector<std::vector<float>> embeddings;
  candidates.reserve(all_candidates.size());
  embeddings.reserve(all_candidates.size());
  {
    // The lock covers only the copying of vectors. The similarity blocks are computed without it,
    // and _perform_merge takes it again and rechecks the pair before writing.
    auto held = graph_->lock();
    for (const auto& node : all_candidates) {
      if (!node->content_embedding) continue;
      candidates.push_back(node);
      embeddings.push_back(*node->content_embedding);
    }
  }
  const std::size_t n = candidates.size();
  // Consumed candidates by position (the ids are distinct), so the walk does
  // not hash an id per column.
  std::vector<char> used(n, 0);
  // First-fit over blocks of rows: the n x n square is never held.
  auto blocks = embeddings::batch_pairwise_similarity_blocked(std::move(embeddings));
  for (const embeddings::SimilarityBlock& block : blocks) {
    for (std::size_t r = 0; r < block.rows.rows; ++r) {
      // Here r counts rows within the block while i and j are positions in the whole candidate
      // list. In a block starting at 256, row 3 is candidate 259, and its scan starts at column
      // 260.
      const std::size_t i = block.start + r;
      // The limit and the stop event are tested once per row, so a shutdown waits for at most the
      // rest of the current row. The yield to RPC work happens at the same pace.
      if (merges_done >= max_merges) return;
      if (stop_event().is_set()) {
        consolidation_agent_logger()->info("Merge loop interrupted by shutdown ({} merges done)", merges_done);
        return;
      }
      yield_for_rpc();
      const NodePtr& node_i = candidates[i];
      if (used[i]) continue;
      // Earlier columns were compared when their own rows were walked, so starting at i + 1 sees
      // each pair once and skips the node itself.
      for (std::size_t j = i + 1; j < n; ++j) {
        if (merges_done >= max_merges) break;
        // Once the row's own node has been taken, the rest of its row is left, which keeps a node
        // to one merge per pass.
        if (used[i]) break;
        if (used[j]) continue;
        _pairs_compared.fetch_add(1);
        const double similarity = normalized_cosine(static_cast<double>(block.rows(r, j)));
        // The first column at or above the threshold wins, not the best one: with a threshold of
        // 0.95, a 0.96 at column 3 is taken before a 0.99 at column 7. The order of the candidates
        // therefore decides the partner.
        if (similarity >= threshold) {
          const NodePtr& node_j = candidates[j];
          if (is_deep && !_validate_deep_merge_pair(*node_i, *node_j)) continue;
          take_pair(node_i, node_j, similarity, is_deep, merged_ids, merges_done);
          // Marked whatever the merge returned, in step with the ids that take_pair has just
          // recorded.
          used[i] = used[j] = 1;
        }
      }
    }
  }
}

std::optional<std::vector<ConsolidationAgent::CandidatePair>> ConsolidationAgent::_try_ann_pair_collection(
    const std::vector<NodePtr>& candidates, double threshold) {
  // Each early nullopt in this method sends the caller to the matrix walk: no embedding service,
  // an index that is not usable, too few candidates, or fewer than two with a vector.
  if (!embedding_service_) return std::nullopt;
  embeddings::HNSWIndex& ann = embedding_service_->ann_index();
  embeddings::EmbeddingMatrix& matrix = embedding_service_->embedding_matrix();
  if (!ann.is_usable()) return std::nullopt;
  if (candidates.size() < ANN_MIN_CANDIDATES_FOR_USE) return std::nullopt;

  // Candidates in order; a repeated id keeps its first place and the later node.
  std::vector<std::pair<std::string, NodePtr>> cand_map;
  std::unordered_map<std::string, std::size_t> position;
  {
    auto held = graph_->lock();
    for (const auto& node : candidates) {
      if (!node->content_embedding) continue;
      auto [it, fresh] = position.emplace(node->id, cand_map.size());
      if (fresh) cand_map.emplace_back(node->id, node);
      else cand_map[it->second].second = node;
    }
  }
  if (cand_map.size() < 2) return std::nullopt;
  embeddings::NodeIdSet cand_ids;
  // The search is given the candidate ids, and a neighbour is still looked up in position before a
  // pair is built, so both ends of a pair are candidates.
  for (const auto& entry : cand_map) cand_ids.insert(entry.first);

  std::unordered_set<std::string> seen_pairs;
  std::vector<CandidatePair> pairs;
  for (const auto& [node_id, node] : cand_map) {
    // The query uses the vector in the service's matrix, not the one on the node. A candidate with
    // no vector there makes no query of its own.
    const auto query_vec = matrix.get_vector(node_id);
    if (!query_vec) continue;
    embeddings::Ranking results;
    // A failed search costs only this candidate's own query. Its pairs can still be found from the
    // neighbour's side.
    try {
      results = ann.search(*query_vec, matrix, ANN_TOP_K_PER_CANDIDATE, &cand_ids);
    } catch (const std::exception& e) {
      consolidation_agent_logger()->debug("ANN search failed for {}: {}", id8(node_id), e.what());
      continue;
    }
    for (const auto& [neighbor_id, raw_sim] : results) {
      if (neighbor_id == node_id) continue;
      const double similarity = normalized_cosine(raw_sim);
      if (similarity < threshold) continue;
      // The smaller id goes first, so the pair found from n1 and again from n2 gives the same key
      // and is kept once, with the similarity seen first.
      std::string key = node_id < neighbor_id ? node_id + '\n' + neighbor_id : neighbor_id + '\n' + node_id;
      if (!seen_pairs.insert(std::move(key)).second) continue;
      const auto it = position.find(neighbor_id);
      if (it != position.end()) pairs.push_back(CandidatePair{node, cand_map[it->second].second, similarity});
    }
  }
  // The best pairs go first because the caller stops at its merge limit. The stable sort leaves
  // equal similarities in candidate order, so the earlier priority breaks ties.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const CandidatePair& a, const CandidatePair& b) { return a.similarity > b.similarity; });
  return pairs;
}

double ConsolidationAgent::_calculate_similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const {
  auto held = graph_->lock();
  // A missing vector gives 0.0, the bottom of the scale and the value of opposite vectors;
  // unrelated, orthogonal vectors would give 0.5.
  if (!node_a.content_embedding || !node_b.content_embedding) return 0.0;
  return normalized_cosine(embeddings::cosine_similarity(*node_a.content_embedding, *node_b.content_embedding));
}

// ---------------------------------------------------------------------------
// Evidence guards

void ConsolidationAgent::_note_prefix_only_evidence(const core::MemoryNode& node_a, const core::MemoryNode& node_b) {
  const std::size_t len_a = base::cp_len(node_a.content);
  const std::size_t len_b = base::cp_len(node_b.content);
  // The check looks at the longer text, since one text past the embedder's reach is enough for the
  // vectors to leave content out. The method only counts and logs; it does not stop the merge.
  if (std::max(len_a, len_b) <= EMBED_EVIDENCE_CHARS) return;
  _merges_on_prefix_evidence.fetch_add(1);
  const std::vector<std::string> split_a = base::py_split(node_a.content);
  const std::vector<std::string> split_b = base::py_split(node_b.content);
  // Sets make a repeated word count once, so the overlap compares vocabularies and not word
  // frequencies.
  const std::unordered_set<std::string> tokens_a(split_a.begin(), split_a.end());
  const std::unordered_set<std::string> tokens_b(split_b.begin(), split_b.end());
  std::size_t shared = 0;
  for (const auto& token : tokens_a) shared += tokens_b.count(token);
  // Shared tokens sit in both set sizes, so they are subtracted once. With 3 and 4 distinct tokens
  // and 2 shared, the union is 5 and the overlap 0.4. When neither text has a token, the overlap
  // is set to 0 to avoid dividing by zero.
  const std::size_t union_size = tokens_a.size() + tokens_b.size() - shared;
  const double overlap = union_size == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(union_size);
  consolidation_agent_logger()->debug(
      "{}", base::pct("Merge on prefix-only evidence: %s (%d chars) + %s (%d chars), full-content token overlap %.3f "
                      "(embedder reads ~%d chars)",
                      id8(node_a.id), len_a, id8(node_b.id), len_b, overlap, EMBED_EVIDENCE_CHARS));
}

bool ConsolidationAgent::_embedding_evidence_is_corrupt(const core::MemoryNode& node_a, const core::MemoryNode& node_b) {
  const auto& va = node_a.content_embedding;
  const auto& vb = node_b.content_embedding;
  // Missing vectors or different lengths are no sign of this kind of corruption, so the answer is
  // false and the decision is left to the other checks.
  if (!va || !vb) return false;
  if (va->size() != vb->size()) return false;
  for (std::size_t i = 0; i < va->size(); ++i) {
    if (!((*va)[i] == (*vb)[i])) return false;  // NaN equals nothing
  }
  // Every component matched. Equal texts are expected to have equal vectors, so only different
  // texts make the pair suspect.
  return node_a.content != node_b.content;
}

// ---------------------------------------------------------------------------
// Merge execution

namespace {

// Both nodes are still the graph's own, distinct, active, readable objects
// that the graph does not keep sealed and that are not "critical".
bool pair_still_mergeable(core::MemoryGraph& graph, const core::MemoryNode& a, const core::MemoryNode& b) {
  if (a.id == b.id) return false;
  // Without an encryption manager the last test in the loop is skipped, and the
  // critical-sensitivity test applies alone.
  const auto sealer = graph.encryption_manager();
  for (const core::MemoryNode* node : {&a, &b}) {
    const auto held = graph.get_raw_node(node->id);
    // The comparison is by object, not just by id. If the graph now holds another object under
    // this id, the pair's pointer is stale and writing through it would not change the graph's
    // node.
    if (!held || held.get() != node) return false;
    if (node->state != core::NodeState::ACTIVE) return false;
    if (core::is_unreadable(node->content)) return false;
    if (security::crypto::is_critical_sensitivity(node->sensitivity)) return false;
    // Sensitivity can have changed since the scan, so a node that now has to be encrypted is
    // refused before its content is combined with another's.
    if (sealer && sealer->should_encrypt(node->sensitivity)) return false;
  }
  return true;
}

}  // namespace

ConsolidationAgent::NodePtr ConsolidationAgent::_perform_merge(const NodePtr& node_a, const NodePtr& node_b,
                                                               double similarity) {
  const auto& log = consolidation_agent_logger();
  // The merge lock is taken before the graph lock, and both are held until the absorbed node is
  // retired, so the checks and the writes see one state of the graph. The helpers called from here
  // lock the graph again, which needs a lock that its owner may take repeatedly.
  std::unique_lock merge_lock(merge_mu_);
  auto held = graph_->lock();
  // Runs before the refusals, so its counter also includes pairs that are turned down below.
  _note_prefix_only_evidence(*node_a, *node_b);

  // Declared outside the try block because the reports after the unlock still read them.
  NodePtr survivor;
  NodePtr absorbed;
  std::int64_t stored_bytes_added = 0;
  std::int64_t edges_transferred = 0;
  std::string alpha_content, beta_content, gamma_content;
  base::Json alpha_cluster, beta_cluster;
  try {
    // Tested first, because every later step rests on the similarity, and that says nothing when
    // the vectors themselves are suspect.
    if (_embedding_evidence_is_corrupt(*node_a, *node_b)) {
      _merges_refused_corrupt_embedding.fetch_add(1);
      log->warn("Merge REFUSED: {} and {} carry BYTE-IDENTICAL embeddings but different content, so the cosine that "
                "would authorise this merge is an artefact of a corrupt vector rather than evidence about meaning "
                "(i-0117). Both need re-embedding.",
                id8(node_a->id), id8(node_b->id));
      return nullptr;
    }
    // This node is only a carrier of combined values. It is not added to the graph;
    // _absorb_in_place copies selected fields from it to the survivor.
    const NodePtr gamma = _create_merged_node(node_a, node_b);
    // The same rule and argument order as in _create_merged_node, so the survivor here is the node
    // the merged form was cloned from.
    std::tie(survivor, absorbed) = _pick_survivor(node_a, node_b);
    const auto product_bytes = static_cast<std::int64_t>(base::cp_len(gamma->content));
    // A survivor already in the graph is updated in place and adds nothing. The product's size
    // counts only if the survivor's id is absent, and the limit below applies to that case.
    stored_bytes_added = graph_->has_node(survivor->id) ? 0 : product_bytes;
    if (stored_bytes_added >= NODE_SIZE_ALARM_BYTES) {
      const auto refused = _merges_skipped_oversize.fetch_add(1) + 1;
      log->warn("{}", base::pct("[IBA-15] merge REFUSED: product would ADD %d bytes (bound %d). Sources %s and %s stay "
                                "ACTIVE and unmodified -- nothing retired, nothing written. A merge is supposed to be in "
                                "place and add ZERO bytes, so this firing means a clone is being minted again. %d "
                                "refused this cycle.",
                                stored_bytes_added, NODE_SIZE_ALARM_BYTES, id8(node_a->id), id8(node_b->id), refused));
      return nullptr;
    }
    // The survivor is passed first: the question is whether it may take over from the absorbed
    // node, not the reverse.
    if (!graph_->_cascades_from(survivor->id, absorbed->id)) {
      _merges_refused_illegal_supersession.fetch_add(1);
      log->warn("Merge REFUSED: {} declares it was derived from {} by a method that does not carry its content, so it "
                "cannot absorb it (i-0116). A generalisation and its instance are different beliefs.",
                id8(survivor->id), id8(absorbed->id));
      return nullptr;
    }
    // The pair may have changed since it was chosen (another merge, a
    // retraction, sealing): look again before the first write.
    if (!pair_still_mergeable(*graph_, *node_a, *node_b)) {
      log->warn("Merge REFUSED: {} and {} are no longer two distinct, active, readable nodes of the graph; nothing "
                "written.",
                id8(node_a->id), id8(node_b->id));
      return nullptr;
    }
    // The retirement the graph's links would refuse: refused here, before the
    // survivor absorbs anything, and not checked again when it is written.
    const core::SupersessionRefusal refusal = graph_->check_supersession_links(absorbed->id, survivor->id);
    // If the survivor were already superseded by the absorbed node, retiring the absorbed one
    // behind it would make each the successor of the other, and following the chain would not end.
    if (refusal.kind == core::SupersessionRefusal::Kind::loop) {
      log->warn("Merge REFUSED: retiring {} behind {} would close a loop of supersessions ({}); nothing written.",
                id8(absorbed->id), id8(survivor->id), refusal.loop_text());
      return nullptr;
    }
    // A node has one successor link, so a node that is already retired keeps its present chain and
    // is not pointed elsewhere.
    if (refusal.kind == core::SupersessionRefusal::Kind::already_superseded) {
      log->warn("Merge REFUSED: {} is already superseded by {} (the current end of its chain is {}), so it cannot be "
                "retired behind {}; nothing written.",
                id8(absorbed->id), id8(refusal.superseded_by), id8(refusal.chain_end), id8(survivor->id));
      return nullptr;
    }

    // Copied before the absorption so the two contents can be compared afterwards.
    // _absorb_in_place assigns no content itself, and a difference is reported to the contract as
    // a product that was not inherited.
    const std::string content_before = survivor->content;
    _absorb_in_place(*gamma, survivor, *absorbed);
    contract_.observe("merge_stored_bytes_added", static_cast<double>(stored_bytes_added));
    contract_.observe("merge_largest_product_bytes", static_cast<double>(product_bytes));
    if (survivor->content != content_before) contract_.observe("merge_product_not_inherited", 1);

    edges_transferred = _transfer_edges_in_place(absorbed, survivor);
    _edges_transferred.fetch_add(edges_transferred);

    // Retirement is the last graph write of a merge. Until it succeeds the absorbed node has not
    // been replaced, and the handler below does not undo fields or edges already written to the
    // survivor.
    before_merge_write();
    // A refusal by the graph is turned into an exception so that it takes the same path as other
    // failures: logged, locks released, failed step recorded.
    if (!graph_->_supersede_checked(absorbed->id, survivor->id)) {
      throw base::Error("the graph declined to retire " + id8(absorbed->id) + " behind " + id8(survivor->id));
    }

    // Size alone does not stop an in-place merge; it only raises the counter and the warning. The
    // logged percentage is the part of the text the embedder read, for example 0.2 for 2,000 of
    // 1,000,000 characters.
    if (product_bytes >= NODE_SIZE_ALARM_BYTES) {
      const auto count = _merges_into_oversize_survivor.fetch_add(1) + 1;
      log->warn("{}", base::pct("[IBA-15] merged INTO an oversize survivor: %s is %d bytes (alarm line %d) and just "
                                "absorbed %s on a cosine that saw its first ~%d characters (%.4f%% of it). ZERO bytes "
                                "were added -- the absorbed node is HISTORICAL, not deleted, and un-retiring it needs "
                                "only state + stub columns. %d this cycle.",
                                id8(survivor->id), product_bytes, NODE_SIZE_ALARM_BYTES, id8(absorbed->id),
                                EMBED_EVIDENCE_CHARS,
                                100.0 * static_cast<double>(EMBED_EVIDENCE_CHARS) /
                                    static_cast<double>(std::max<std::int64_t>(1, product_bytes)),
                                count));
    }
    // Both sources are counted, so ten merges show as 20 in the statistics.
    _nodes_merged.fetch_add(2);
    // The previews and cluster ids are taken while the locks are held, so the event below can be
    // built without reading those node fields unlocked.
    alpha_content = consolidation_detail::content_preview(node_a->content);
    beta_content = consolidation_detail::content_preview(node_b->content);
    gamma_content = consolidation_detail::content_preview(survivor->content);
    alpha_cluster = node_a->cluster_id ? base::Json(*node_a->cluster_id) : base::Json(nullptr);
    beta_cluster = node_b->cluster_id ? base::Json(*node_b->cluster_id) : base::Json(nullptr);
  } catch (const std::exception& e) {
    log->error("Merge failed for {}, {}: {}", id8(node_a->id), id8(node_b->id), e.what());
    // The locks are released before the failed step is recorded. The refusals above return earlier
    // and record no learning step; only an exception does.
    held.unlock();
    merge_lock.unlock();
    record_consolidation_progress("merge", false);
    return nullptr;
  }
  // Released before the event is emitted, so reporting does not hold up other users of the graph.
  held.unlock();
  merge_lock.unlock();

  // The absorbed node is retired: the merge is complete, and what follows
  // only reports it. A failure here is logged; the survivor still returns.
  try {
    base::Json data = base::Json::object();
    data["merged_node_ids"] = base::Json::array({node_a->id, node_b->id});
    // No node is created by a merge: the new id in the event is that of the survivor, one of the
    // two merged ids.
    data["new_node_id"] = survivor->id;
    data["in_place"] = true;
    data["absorbed_node_id"] = absorbed->id;
    data["stored_bytes_added"] = stored_bytes_added;
    data["similarity"] = similarity;
    data["edges_transferred"] = edges_transferred;
    data["alpha_content"] = alpha_content;
    data["beta_content"] = beta_content;
    data["gamma_content"] = gamma_content;
    data["alpha_cluster_id"] = alpha_cluster;
    data["beta_cluster_id"] = beta_cluster;
    data["mode"] = std::string(to_string(mode()));
    emit(events::create_event(events::EventType::NODES_MERGED, std::move(data), name(), std::nullopt, clock()));
  } catch (const std::exception& e) {
    log->error("Merge of {} into {} completed, but its event failed: {}", id8(absorbed->id), id8(survivor->id),
               e.what());
  }
  // A separate block, so a failed event does not prevent the cognitive event or the learning step.
  // Within the block the order counts: if the cognitive event fails, the step is not recorded.
  try {
    CognitiveEventArgs args;
    args.target_node_id = survivor->id;
    args.assessment = base::Json{{"action", "merge"},
                                 {"merged_from", base::Json::array({node_a->id, node_b->id})},
                                 {"similarity", similarity}};
    create_cognitive_event(CognitiveEventType::CONSOLIDATE, std::move(args));
    log->info("{}", base::pct("Merged nodes in place: %s -> %s (similarity=%.3f, edges=%d, +%d stored bytes)",
                              id8(absorbed->id), id8(survivor->id), similarity, edges_transferred,
                              stored_bytes_added));
    // The similarity is passed on because the learning step is derived from it; without it a fixed
    // fallback would be used.
    record_consolidation_progress("merge", true, base::Json{{"similarity", similarity}});
  } catch (const std::exception& e) {
    log->error("Merge of {} into {} completed, but recording it failed: {}", id8(absorbed->id), id8(survivor->id),
               e.what());
  }
  return survivor;
}

// ---------------------------------------------------------------------------
// Deep candidates, pair validation, survivor

std::vector<ConsolidationAgent::NodePtr> ConsolidationAgent::_get_deep_candidates() {
  auto held = graph_->lock();
  // One reading of the clock serves all nodes, so their ages and scores are comparable with each
  // other.
  const base::Timestamp now = clock().now();
  const std::int64_t min_age_us = DEEP_MIN_NODE_AGE_HOURS * kMicrosPerHour;
  std::vector<std::pair<double, NodePtr>> scored;
  // The nodes as stored; one the graph keeps sealed is never merged.
  for (auto& node : graph_->all_raw_nodes()) {
    if (consolidation_detail::is_kept_sealed(*node)) continue;
    if (node->state != core::NodeState::ACTIVE) continue;
    if (!node->content_embedding) continue;
    if (!node->is_retrievable()) continue;
    // A node for which a reason is returned is immune to consolidation and is left out.
    if (_consolidation_immune_reason(*node)) continue;
    if (node->accessibility < min_accessibility_) continue;
    const std::int64_t age_us = now.us - node->temporal.created_at.us;
    // Both merge partners have to reach this minimum age. _validate_deep_merge_pair later asks
    // more of at least one of them.
    if (age_us < min_age_us) continue;
    if (node->temporal.access_count >= DEEP_MAX_ACCESS_COUNT) continue;
    const double age_hours = static_cast<double>(age_us) / 1e6 / 3600.0;
    // The age score grows in a straight line and is full at 168 hours, one week: 84 hours give
    // 0.5, and a month counts no more than a week.
    const double age_score = std::min(1.0, age_hours / 168.0);
    const double access_score =
        1.0 - std::min(1.0, static_cast<double>(node->temporal.access_count) / DEEP_MAX_ACCESS_COUNT);
    const double salience_score = 1.0 - node->salience.score;
    // Old, rarely read and less salient nodes come first. A node of 84 hours, never accessed, with
    // salience 0.4 scores 0.5 * 0.5 + 0.3 * 1.0 + 0.2 * 0.6 = 0.67.
    const double priority = 0.5 * age_score + 0.3 * access_score + 0.2 * salience_score;
    scored.emplace_back(priority, std::move(node));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<NodePtr> out;
  out.reserve(scored.size());
  for (auto& entry : scored) out.push_back(std::move(entry.second));
  // Stored, not added: the figure is the number of nodes that passed the filters in the latest
  // selection, not a running total of nodes looked at.
  _nodes_scanned.store(static_cast<std::int64_t>(out.size()));
  return out;
}

bool ConsolidationAgent::_validate_deep_merge_pair(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const {
  auto held = graph_->lock();
  const base::Timestamp now = clock().now();
  const std::int64_t requirement = DEEP_AGE_REQUIREMENT_HOURS * kMicrosPerHour;
  const std::int64_t age_a = now.us - node_a.temporal.created_at.us;
  const std::int64_t age_b = now.us - node_b.temporal.created_at.us;
  // One old node is enough, so a younger node can merge with an older one. If the requirement were
  // 72 hours, ages of 100 and 30 would pass, while 60 and 50 would not.
  return age_a >= requirement || age_b >= requirement;
}

std::pair<ConsolidationAgent::NodePtr, ConsolidationAgent::NodePtr> ConsolidationAgent::_pick_survivor(
    const NodePtr& node_a, const NodePtr& node_b) {
  // The longer content survives, so the merge keeps the fuller text. Equal lengths keep node_a,
  // which makes the argument order matter; callers that need the same answer must pass the pair in
  // the same order.
  if (base::cp_len(node_a->content) < base::cp_len(node_b->content)) return {node_b, node_a};
  return {node_a, node_b};
}

// ---------------------------------------------------------------------------
// Merged form and absorption

ConsolidationAgent::NodePtr ConsolidationAgent::_create_merged_node(const NodePtr& node_a, const NodePtr& node_b) {
  auto held = graph_->lock();
  const auto [primary, secondary] = _pick_survivor(node_a, node_b);
  // The primary's own class, content, vector, kind and records (deep copies),
  // its spec and spec fields; every other field at the class default.
  NodePtr gamma = primary->clone();
  // The clone gets its own identity and loses the primary's links and markings. None of the fields
  // reset here is copied by name in _absorb_in_place, so the real survivor keeps its own.
  gamma->id = core::new_node_id();
  gamma->state = core::NodeState::ACTIVE;
  gamma->provenance = core::DefaultShared<core::ProvenanceChain>();
  gamma->ownership = core::DefaultShared<core::OwnershipMetadata>();
  gamma->validation = core::DefaultShared<core::ValidationMetadata>();
  gamma->significant = false;
  gamma->significant_reason.reset();
  gamma->supersedes.reset();
  gamma->superseded_by.reset();
  gamma->cluster_id.reset();
  gamma->is_gateway = false;
  gamma->sensitivity.reset();
  gamma->data_type_tags.clear();
  // The stronger of the two values is kept: accessibilities of 0.4 and 0.7 give 0.7, whichever
  // node survives.
  gamma->accessibility = std::max(node_a->accessibility, node_b->accessibility);
  gamma->decay_resistance = std::max(node_a->decay_resistance, node_b->decay_resistance);
  // The earlier creation time is taken, so the survivor's age is counted from the older of the two
  // memories.
  gamma->temporal.created_at = node_b->temporal.created_at < node_a->temporal.created_at
                                   ? node_b->temporal.created_at
                                   : node_a->temporal.created_at;

  // A survivor whose content is an arithmetic claim found false keeps its own
  // epistemic record: the pair's confidence or fact status is not adopted.
  if (!core::is_found_false_arithmetic(*primary)) {
    auto& epistemic = gamma->epistemic;
    // Confidence and classification move together, so the class matches the node that supplied the
    // confidence. A tie leaves the primary's pair in place.
    if (secondary->epistemic.confidence > epistemic.confidence) {
      epistemic.confidence = secondary->epistemic.confidence;
      epistemic.classification = secondary->epistemic.classification;
    }
    // A fact on either side makes the result a fact with confidence of at least 0.85. If a fact at
    // 0.7 meets an assumption at 0.8, the step above may take 0.8 and the assumption's class; this
    // step then restores FACT and raises the value to 0.85.
    if (node_a->epistemic.is_fact() || node_b->epistemic.is_fact()) {
      epistemic.classification = core::EpistemicClassification::FACT;
      epistemic.confidence = std::max(epistemic.confidence, 0.85);
    }
  }

  const std::optional<std::string> kind = gamma->resolved_spec_kind();
  if (const auto policy = kind ? spec_policies_->get(std::string_view(*kind)) : nullptr) {
    // The policy runs last, so it sees the combined values and both sources. Its changes reach the
    // survivor only through the fields that _absorb_in_place copies.
    policy->on_consolidate(*gamma, {node_a, node_b});
  }
  return gamma;
}

bool ConsolidationAgent::_absorb_in_place(const core::MemoryNode& merged_form, const NodePtr& survivor,
                                          const core::MemoryNode& absorbed) {
  auto held = graph_->lock();
  core::MemoryNode& s = *survivor;
  bool changed = false;
  // Assigns on any difference, not only on a larger value. The maximum was already worked out in
  // the merged form, and this also lets the creation time move back and the classification change.
  auto raise = [&changed](auto& field, const auto& value) {
    if (!(field == value)) {
      field = value;
      changed = true;
    }
  };
  raise(s.accessibility, merged_form.accessibility);
  raise(s.decay_resistance, merged_form.decay_resistance);
  raise(s.epistemic.confidence, merged_form.epistemic.confidence);
  raise(s.epistemic.classification, merged_form.epistemic.classification);
  raise(s.temporal.created_at, merged_form.temporal.created_at);
  raise(s.spec, merged_form.spec);
  for (const std::string_view field_name : s.spec_field_names()) {
    const auto merged_value = merged_form.spec_field(field_name);
    if (!merged_value || merged_value->is_null()) continue;  // never clears the survivor's
    const auto own = s.spec_field(field_name);
    // Comparing first keeps an equal value from marking the survivor as changed.
    if (!own || *own != *merged_value) {
      s.set_spec_field(field_name, *merged_value);
      changed = true;
    }
  }
  // The graph is written only when something differed. As at the other writes of a merge,
  // before_merge_write runs just ahead of it.
  if (changed) {
    before_merge_write();
    graph_->update_node(survivor);
  } else {
    consolidation_agent_logger()->debug("In-place merge: {} absorbed {} and raised nothing -- survivor not rewritten",
                                        id8(s.id), id8(absorbed.id));
  }
  return changed;
}

// ---------------------------------------------------------------------------
// Edge transfer

std::int64_t ConsolidationAgent::_transfer_edges_in_place(const NodePtr& absorbed, const NodePtr& survivor) {
  auto held = graph_->lock();
  // Counts newly added edges only; a connection the survivor already had is not counted, even when
  // its weight rises.
  std::int64_t count = 0;
  for (const auto& edge : graph_->get_edges_for_node(absorbed->id)) {
    const bool outgoing = edge->source_node == absorbed->id;
    const std::string other = outgoing ? edge->target_node : edge->source_node;
    // A self-loop on the absorbed node, or an edge between the pair, would become a self-loop on
    // the survivor, so neither is carried over.
    if (other == absorbed->id || other == survivor->id) continue;
    // An edge whose far end is no longer in the graph has nothing to connect to and is passed
    // over.
    if (!graph_->has_node(other)) continue;
    if (const auto existing = graph_->get_edge_between(survivor->id, other)) {
      // When the survivor already has an edge to this neighbour, the stronger weight wins: 0.7
      // replaces 0.4, but 0.3 changes nothing. The existing edge keeps its relationship, and no
      // second one is added.
      if (edge->weight.current > existing->weight.current) {
        before_merge_write();
        existing->weight.current = edge->weight.current;
        graph_->update_edge(existing);
      }
      continue;
    }
    core::EdgeFields fields;
    // Direction is preserved: an edge from the absorbed node to X becomes survivor to X, and one
    // from X to the absorbed node becomes X to survivor.
    fields.source_node = outgoing ? survivor->id : other;
    fields.target_node = outgoing ? other : survivor->id;
    fields.relationship = edge->relationship;
    fields.weight = edge->weight;
    fields.dynamics = edge->dynamics;
    auto transferred = std::make_shared<core::MemoryEdge>(std::move(fields), clock());
    before_merge_write();
    // An edge that cannot be added is logged and left out of the count, and the merge goes on. The
    // call to before_merge_write stands outside this block, so an exception from it ends the whole
    // merge.
    try {
      graph_->add_edge(transferred);
      ++count;
    } catch (const std::exception& e) {
      consolidation_agent_logger()->warn("Failed to transfer edge to {}: {}", other, e.what());
    }
  }
  return count;
}

}  // namespace orvel::agents
