// The recall entry (query and start-node forms): caches, candidates, seeds,
// spreading, harvest, fusion, side effects, result rows and cache stores.
#include <chrono>
#include <unordered_set>

#include "orvel/base/digest.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_metadata.hpp"
#include "orvel/core/projections.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/retrieval/lexical_arm.hpp"
#include "orvel/retrieval/result_cache.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/retrieval/retriever_internal.hpp"
#include "orvel/retrieval/shape_key.hpp"

namespace orvel::retrieval {

using detail::logger;
using detail::query_repr;
using detail::query_tag;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double round4(double x) { return base::py_round(x, 4); }

// Takes at most the first five sources; the minimum keeps the end iterator inside a shorter list.
std::vector<std::string> first_sources(const ActivatedNode& an) {
  const std::size_t n = std::min<std::size_t>(5, an.activation_sources.size());
  return {an.activation_sources.begin(), an.activation_sources.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The node to report: a stub is paged in, and a node found in its sealed
// form is opened, so that its content is shown.
NodePtr reported_node(MemoryGraphProtocol& graph, const NodePtr& node) {
  // If the graph returns no full node, the one at hand is reported, so the row is not lost.
  if (node && (!node->_materialized || core::is_own_sealed_sentinel(node->id, node->content)))
    if (NodePtr full = graph.get_node(node->id)) return full;
  return node;
}

// Whether a result shows a node whose content the graph keeps sealed in
// memory: such a result carries opened text and is never cached.
bool result_holds_sealed_node(MemoryGraphProtocol& graph, const RetrievalResult& result) {
  // Without an underlying graph or an encryption manager the answer is no, and the rows are not
  // scanned.
  core::MemoryGraph* mg = graph.memory_graph();
  if (mg == nullptr || !mg->encryption_manager()) return false;
  auto held = graph.lock();
  for (const Json& row : result.nodes) {
    const auto it = row.find("node_id");
    if (it == row.end() || !it->is_string()) continue;
    const std::string& id = it->get_ref<const std::string&>();
    // The check looks at the raw stored node, because the row itself may already hold opened text
    // and would not show that the node is sealed. One match is enough to keep the whole result out
    // of the caches.
    if (NodePtr raw = mg->get_raw_node(id); raw && core::is_own_sealed_sentinel(id, raw->content)) return true;
  }
  return false;
}

// The keys every reported row starts with, in record order.
Json activated_row(const core::MemoryNode& node, const ActivatedNode& an) {
  Json row = Json::object();
  row["node_id"] = node.id;
  row["content"] = node.content;
  row["activation"] = round4(an.activation);
  row["is_seed"] = an.is_seed;
  row["rescued"] = an.rescued;
  row["hops_from_seed"] = an.hops_from_seed;
  row["sources"] = first_sources(an);
  row["scope"] = std::string(core::value_text(node.temporal.scope()));
  // The key is present even without a cluster, with null as its value, so rows keep the same set
  // of base keys.
  row["cluster_id"] = node.cluster_id ? Json(*node.cluster_id) : Json(nullptr);
  return row;
}

// A flat map of numbers as Python prints a dict: {'key': value, ...}.
std::string py_dict_text(const Json& map) {
  std::string out = "{";
  bool first = true;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += base::py_repr(it.key()) + ": ";
    const Json& v = it.value();
    out += v.is_string() ? base::py_repr(v.get_ref<const std::string&>()) : base::py_str(v);
  }
  return out + "}";
}

// Clusters come out in the order in which the window first shows them; the set only tells whether
// an id is new. Nodes without a cluster add nothing.
std::vector<std::string> distinct_clusters(const std::vector<ActivatedNode>& window) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& an : window)
    if (an.node && an.node->cluster_id && seen.insert(*an.node->cluster_id).second) out.push_back(*an.node->cluster_id);
  return out;
}

}  // namespace

ResultPtr GossipRetriever::retrieve(const std::string& query, core::MemoryGraph& graph, const RetrievalContext* context,
                                    ConsensusPtr consensus_dag) {
  // The adapter is owned by this frame and outlives the call below, which takes it by reference.
  auto protocol = make_graph_protocol(graph);
  return retrieve(query, *protocol, context, std::move(consensus_dag));
}

ResultPtr GossipRetriever::retrieve_from_node(const std::string& node_id, core::MemoryGraph& graph,
                                              const RetrievalContext* context, ConsensusPtr consensus_dag) {
  auto protocol = make_graph_protocol(graph);
  return retrieve_from_node(node_id, *protocol, context, std::move(consensus_dag));
}

// Tries both caches, then ranks candidates through up to three channels: spreading from seeds,
// global similarity and lexical match. The fused list is cut to a window, and hub records, boosts
// and rows concern that window alone. The graph lock is taken for short stretches, not for the
// whole recall, so write counters read at the start are compared later to decide whether the
// result may be cached.
ResultPtr GossipRetriever::retrieve(const std::string& query, MemoryGraphProtocol& graph,
                                    const RetrievalContext* context, ConsensusPtr consensus_dag) {
  const auto start = Clock::now();
  // Taken once, so that every stage of this recall works with the same caches, consensus, lexical
  // arm and hub tracker.
  const Attached att = attached();
  // A copy, because the steps below change it; the caller's context stays as it was.
  RetrievalContext ctx = context ? *context : RetrievalContext();

  // CRT-2: the causal direction of the query.
  if (ctx.causal_intent == CausalIntent::NEUTRAL && !query.empty()) {
    // Runs before the shape key is built, so that the detected direction becomes part of the
    // context the key is made from. A direction set by the caller is left alone.
    const CausalIntentMatch classified = classify(query);
    if (classified.intent != CausalIntent::NEUTRAL) {
      ctx.causal_intent = classified.intent;
      ctx.mark_explicit("causal_intent");
      logger()->debug("{}", base::pct("[retrieve] CRT-2 classified causal_intent=%s phrase=%s",
                                      std::string(value_text(classified.intent)),
                                      base::py_repr(classified.matched_phrase.value_or(""))));
    }
  }
  logger()->info("[retrieve] START query={}", query_tag(query));
  logger()->debug("[retrieve] START query={}", query_repr(query));
  // Auxiliary seeds bypass both caches: with them `cache_key` stays empty and `pf2_consulted`
  // stays false, which blocks the lookups and the stores alike.
  const bool aux_seeding = ctx.aux_seeds && !ctx.aux_seeds->empty();

  // Everything cached is keyed by the graph's write generation as of now.
  const std::uint64_t generation_at_start = graph.write_generation();
  const auto proj = graph.projection_layer();
  const std::uint64_t epoch_at_start = proj ? proj->activation_epoch() : 0;
  std::string shape_key;
  if ((proj || att.cache) && !aux_seeding) shape_key = context_shape_key(ctx);

  std::optional<std::string> cache_key;
  if (proj && !aux_seeding) {
    // The zero byte marks where the query ends, so that "ab" with shape "c" and "a" with shape
    // "bc" do not hash the same text. The key is the first 16 hex digits, that is 64 bits.
    cache_key = base::sha256_hex(query + std::string(1, '\0') + shape_key).substr(0, 16);
    // Tried first because it needs no embedding. A hit returns at once, so hub records, boosts and
    // access records are skipped for it.
    if (auto cached = proj->get_cached_activation<RetrievalResult>(*cache_key)) {
      logger()->info("[retrieve] MP-4 cache HIT query={} shape={}", query_tag(query), shape_key);
      return cached;
    }
  }

  // The query is embedded at most once per recall and reused by every stage.
  std::optional<std::vector<float>> qvec;
  auto query_vector = [&]() -> const std::vector<float>& {
    // If embedding throws, `qvec` stays empty and the next call tries again.
    if (!qvec) qvec = embedding_service->embed_text(query);
    return *qvec;
  };

  bool pf2_consulted = false;
  if (att.cache && !aux_seeding) {
    try {
      const auto& v = query_vector();
      if (auto hit = att.cache->lookup(v, shape_key, generation_at_start)) {
        logger()->info("[retrieve] PF-2 cache HIT query={} stats={}", query_tag(query),
                       py_dict_text(att.cache->stats()));
        return hit;
      }
      // Set only after a lookup that ended in a miss without throwing. It therefore also tells
      // that `qvec` is filled, which both stores below rely on when they dereference it.
      pf2_consulted = true;
    } catch (const std::exception& e) {
      // A failing cache does not fail the recall; it goes on as after a miss, but without storing
      // its result there.
      logger()->debug("[retrieve] PF-2 cache lookup failed: {}", e.what());
    }
  }

  // A consensus structure passed by the caller wins over the attached one.
  const ConsensusPtr effective_dag = consensus_dag ? consensus_dag : att.consensus;

  logger()->info("[retrieve] getting candidates...");
  // The pointer is kept in a local for the whole call, because `candidates` below refers to the
  // vector it points to.
  const auto candidates_ptr = graph.retrievable_nodes();
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::vector<NodePtr>& kNone = *new std::vector<NodePtr>;
  const std::vector<NodePtr>& candidates = candidates_ptr ? *candidates_ptr : kNone;
  const auto n_candidates = static_cast<std::int64_t>(candidates.size());
  logger()->info("{}", base::pct("[retrieve] got %d candidates in %.1fs", n_candidates, seconds_since(start)));
  // Nothing to recall from: the result is empty and neither cache stores it.
  if (candidates.empty()) {
    auto r = std::make_shared<RetrievalResult>();
    r->query = query;
    r->processing_time_ms = seconds_since(start) * 1000.0;
    return r;
  }

  logger()->info("[retrieve] resolving adaptive params...");
  const auto adaptive_result = _resolve_adaptive_params(ctx, effective_dag.get(), n_candidates);
  RetrievalContext resolved = _apply_adaptive_params(ctx, adaptive_result);
  logger()->info("[retrieve] adaptive params resolved");

  // RV-1: domain-scoped seeding.
  const std::vector<NodePtr>* seed_candidates = &candidates;
  // Declared outside the branch, because `seed_candidates` may point to it until the seeds are
  // found.
  std::vector<NodePtr> scoped;
  bool domain_scoped = false;
  NodeIdSet scoped_ids;
  if (resolved.domain_scope_node_ids) {
    for (const auto& n : candidates)
      if (n && resolved.domain_scope_node_ids->count(n->id)) scoped.push_back(n);
    // If no candidate lies in the domain, seeding falls back to all candidates instead of
    // returning nothing, and `domain_scoped` stays false in the result.
    if (!scoped.empty()) {
      domain_scoped = true;
      seed_candidates = &scoped;
      for (const auto& n : scoped) scoped_ids.insert(n->id);
      logger()->debug("{}", base::pct("RV-1: Domain-scoped seeding with %d candidates (full graph: %d)", scoped.size(),
                                      n_candidates));
    } else {
      logger()->debug("{}", base::pct("RV-1: Domain scope empty, falling back to global (%d candidates)", n_candidates));
    }
  }
  // Unscoped: the graph's own retrievable set (no copy of the ids).
  const NodeIdSet* cand_ids = domain_scoped ? &scoped_ids : nullptr;
  // The one test of scope for ids that do not come from `seed_candidates`: lexical hits and
  // workspace seeds both pass through it.
  auto in_scope = [&](const std::string& id) { return domain_scoped ? scoped_ids.count(id) != 0 : graph.is_retrievable_id(id); };
  logger()->info("{}", base::pct("[retrieve] finding seeds (%d candidates)...", seed_candidates->size()));

  // Zero means max_results, the same rule that `_coverage_union` applies when it cuts the lists.
  const std::int64_t cov_limit = resolved.coverage_rank_limit != 0 ? resolved.coverage_rank_limit : resolved.max_results;
  std::optional<ScoredList> coverage_scored;
  if (resolved.coverage_harvest) {
    // One search serves two readers, so it asks for the larger count. With 5 seeds and a limit of
    // 50 it requests 50; `_find_seeds` receives the list and the fusion later cuts it to its own
    // limit.
    coverage_scored = embedding_service->search_by_vector(
        query_vector(), *seed_candidates, static_cast<int>(std::max(resolved.seed_count, cov_limit)), 0.0, cand_ids,
        &graph);
    logger()->info("{}", base::pct("[retrieve] CAH global ranking: %d nodes (limit %d)", coverage_scored->size(),
                                   cov_limit));
  }

  std::optional<ScoredList> lexical_scored;
  if (resolved.coverage_harvest && resolved.coverage_lexical) {
    try {
      // A retriever without an arm of its own uses the process-wide one.
      LexicalArmProtocol& arm = att.lexical ? *att.lexical : shared_lexical_arm();
      std::vector<std::string> lex_ids;
      // Out-of-scope ids are dropped after the arm has applied its limit, so fewer than
      // `cov_limit` may remain.
      for (auto& id : arm.lexical_ids(graph, query, cov_limit))
        if (in_scope(id)) lex_ids.push_back(std::move(id));
      if (!lex_ids.empty()) {
        std::unordered_map<std::string, double> sim_by_id;
        if (coverage_scored)
          for (const auto& [n, s] : *coverage_scored) sim_by_id[n->id] = s;
        // Similarities already known from the coverage list are reused; only the other ids are
        // searched for, in one call restricted to that set.
        NodeIdSet missing;
        for (const auto& id : lex_ids)
          if (!sim_by_id.count(id)) missing.insert(id);
        if (!missing.empty())
          for (const auto& [n, s] : embedding_service->search_by_vector(query_vector(), {}, static_cast<int>(missing.size()),
                                                                        0.0, &missing, &graph))
            sim_by_id[n->id] = s;
        ScoredList lex;
        // Walks `lex_ids` and not the similarity map, because the fusion ranks this list by
        // position. An id without a node is skipped; one without a similarity gets 0.0 and keeps
        // its place.
        for (const auto& id : lex_ids)
          if (NodePtr n = graph.lookup_node(id)) {
            auto it = sim_by_id.find(id);
            lex.emplace_back(std::move(n), it == sim_by_id.end() ? 0.0 : it->second);
          }
        logger()->info("{}", base::pct("[retrieve] lexical channel: %d BM25 candidates (limit %d)", lex.size(), cov_limit));
        lexical_scored = std::move(lex);
      }
    } catch (const std::exception& e) {
      logger()->error("{}", base::pct("[retrieve] lexical channel FAILED for query %s; fusing without it. Any "
                                      "measurement of the channel is now reading a broken arm as a negative result. (%s)",
                                      query_tag(query), e.what()));
      // The recall goes on with the other channels, and `has_lex` below turns out false.
      lexical_scored.reset();
    }
  }

  // Receives the coverage list, when there is one, and the shared query vector, so that neither
  // has to be computed a second time.
  ActivationMap seeds = _find_seeds(query, *seed_candidates, resolved, cand_ids, &graph,
                                    coverage_scored ? &*coverage_scored : nullptr, &query_vector());
  logger()->info("{}", base::pct("[retrieve] found %d seeds in %.1fs", seeds.size(), seconds_since(start)));

  // GWL-3: workspace seeds join the query's own.
  if (aux_seeding) {
    std::int64_t merged = 0;
    for (const auto& [id, weight] : *ctx.aux_seeds) {
      // The query's own seeds come first: a workspace seed with the same id does not replace one.
      // Empty ids and weights of zero or less are ignored.
      if (id.empty() || seeds.contains(id) || weight <= 0.0) continue;
      if (!in_scope(id)) continue;
      NodePtr node = graph.lookup_node(id);
      if (!node) continue;
      // The weight becomes the activation that spreading starts from, at zero hops.
      seeds.insert_or_assign(id, ActivatedNode{node, weight, true, 0, {"workspace"}, false});
      ++merged;
    }
    if (merged > 0) logger()->info("{}", base::pct("[retrieve] GWL-3 merged %d workspace aux seed(s)", merged));
  }

  const bool has_cov = coverage_scored && !coverage_scored->empty();
  const bool has_lex = lexical_scored && !lexical_scored->empty();
  // Returns early only if every channel is empty. With coverage or lexical hits but no seeds,
  // spreading is skipped and the fusion works on those lists alone.
  if (seeds.empty() && !has_cov && !has_lex) {
    auto r = std::make_shared<RetrievalResult>();
    r->query = query;
    r->processing_time_ms = seconds_since(start) * 1000.0;
    r->domain_scoped_seeds = domain_scoped;
    // An empty outcome is worth caching too, but only if the graph was not written to since the
    // start.
    if (att.cache && pf2_consulted && graph.write_generation() == generation_at_start) {
      try {
        att.cache->store(*qvec, r, shape_key, generation_at_start);
      } catch (const std::exception& e) {
        logger()->debug("[retrieve] PF-2 store (no-seeds) failed: {}", e.what());
      }
    }
    return r;
  }

  // Spreading and harvest.
  SpreadResult spread;
  std::vector<ActivatedNode> activated;
  if (!seeds.empty()) {
    const auto t_spread = Clock::now();
    // `resolved` is replaced here, so the later stages also see the cold-start values. Without
    // seeds this step does not run, and they see the adaptive ones.
    resolved = _cold_start_ctx(resolved, n_candidates);
    spread = _spread_activation(seeds, graph, resolved, n_candidates, effective_dag.get());
    logger()->info("{}", base::pct("[retrieve] spread: %.1fs (%d iterations, %d activated)", seconds_since(t_spread),
                                   spread.iterations, spread.activation_map.size()));
    const auto t_harvest = Clock::now();
    {
      // Held for the harvest only, which reads node state; the spreading above runs without this
      // lock being taken here.
      auto held = graph.lock();
      activated = _harvest_results(spread.activation_map, seeds, resolved, effective_dag.get());
    }
    logger()->info("{}", base::pct("[retrieve] harvest: %.3fs (%d nodes)", seconds_since(t_harvest), activated.size()));
  }

  std::int64_t coverage_only = 0, lexical_only = 0;
  const bool lexical_applied = has_lex;
  // When this is false, `activated` keeps the harvest order and goes straight to the window.
  const bool coverage_applied = resolved.coverage_harvest && (has_cov || has_lex);
  if (coverage_applied) {
    NodeIdSet seed_ids;
    for (const auto& [id, an] : seeds) seed_ids.insert(id);
    auto held = graph.lock();
    // Without a coverage list an empty one is passed, so lexical hits can still be fused.
    FusionResult fusion = _coverage_union(activated, coverage_scored ? *coverage_scored : ScoredList{}, resolved,
                                          seed_ids, lexical_scored ? &*lexical_scored : nullptr);
    activated = std::move(fusion.nodes);
    coverage_only = fusion.coverage_only;
    lexical_only = fusion.lexical_only;
    logger()->info("{}", base::pct("[retrieve] CAH fusion: %d nodes (%d coverage-only, %d lexical-only)",
                                   activated.size(), coverage_only, lexical_only));
  }

  // The window is what the caller gets to see. With 40 activated nodes and max_results 10, ten
  // rows are built, while total_activated still reports 40.
  const std::size_t window_n = std::min<std::size_t>(activated.size(), static_cast<std::size_t>(resolved.max_results));
  std::vector<ActivatedNode> window(activated.begin(), activated.begin() + static_cast<std::ptrdiff_t>(window_n));
  std::vector<std::string> window_ids;
  window_ids.reserve(window.size());
  for (const auto& an : window) window_ids.push_back(an.node->id);

  std::int64_t hub_applied = 0;
  if (resolved.hub_dampening_enabled && att.hub && !activated.empty()) {
    // The recall is recorded before the factors are read, so the count reflects the tracker's
    // state with this recall included.
    att.hub->record_retrieval(window_ids);
    for (const auto& id : window_ids)
      if (att.hub->get_dampening_factor(id) < 1.0) ++hub_applied;
  }

  // Side effects, under the graph lock. A foreign write since the recall
  // began means the caches must not keep this result.
  std::int64_t edges_strengthened = 0;
  bool caches_clean;
  std::uint64_t epoch_after = epoch_at_start;
  {
    auto held = graph.lock();
    // Must come before the boosts below. They are this recall's own writes, and comparing after
    // them could make them look like foreign ones and keep the result out of the caches.
    caches_clean = graph.write_generation() == generation_at_start &&
                   (!proj || proj->activation_epoch() == epoch_at_start);
    if (resolved.strengthen_on_retrieval) {
      // Co-access needs at least two nodes. With a single one no edge is strengthened, and its
      // accessibility is raised only if it was rescued.
      if (activated.size() > 1) {
        edges_strengthened = graph.record_co_access(window_ids, resolved.strengthen_amount, false);
        // Rescued nodes get their own restore amount in place of the normal one, not on top of it.
        for (const auto& an : window)
          an.node->boost_accessibility(an.rescued ? resolved.rescue_restore_boost : resolved.strengthen_amount);
      } else {
        for (const auto& an : window)
          if (an.rescued) an.node->boost_accessibility(resolved.rescue_restore_boost);
      }
    }
    // Read under the same lock, after the boosts, so that the activation cache files the result
    // under the epoch these writes lead to.
    if (proj) epoch_after = proj->activation_epoch();
  }

  const auto t_build = Clock::now();
  // Measured before the similarity backfill and the row building, so processing_time_ms does not
  // include them.
  const double elapsed_ms = seconds_since(start) * 1000.0;
  std::unordered_map<std::string, double> qsim;
  if (coverage_scored)
    for (const auto& [n, s] : *coverage_scored) qsim[n->id] = s;
  if (lexical_scored)
    for (const auto& [n, s] : *lexical_scored) qsim.emplace(n->id, s);
  NodeIdSet missing;
  for (const auto& id : window_ids)
    if (!qsim.count(id)) missing.insert(id);
  // Window nodes reached by spreading alone may have no similarity yet. If this search fails,
  // their rows carry null and the recall still succeeds.
  if (!missing.empty()) {
    try {
      for (const auto& [n, s] : embedding_service->search_by_vector(query_vector(), {}, static_cast<int>(missing.size()),
                                                                    0.0, &missing, &graph))
        qsim[n->id] = s;
    } catch (const std::exception& e) {
      logger()->error("{}", base::pct("[retrieve] raw-similarity backfill FAILED for query %s; the affected rows report "
                                      "raw_similarity=None (unknown) (%s)",
                                      query_tag(query), e.what()));
    }
  }

  auto result = std::make_shared<RetrievalResult>();
  {
    // Held while rows are built, since `reported_node` may fetch nodes from the graph and the rows
    // read their fields.
    auto held = graph.lock();
    result->clusters_activated = distinct_clusters(window);
    for (const auto& an : window) {
      NodePtr node = reported_node(graph, an.node);
      Json row = activated_row(*node, an);
      row["origin_type"] = std::string(core::value_text(node->provenance->origin_type));
      row["source_trust"] = round4(node->provenance->calculate_trust_score());
      auto it = qsim.find(node->id);
      row["raw_similarity"] = it == qsim.end() ? Json(nullptr) : Json(round4(it->second));
      if (effective_dag) {
        const double floor = resolved.consensus_floor.value_or(DEFAULT_CONSENSUS_FLOOR);
        const double cc = _consensus_factor(node->id, effective_dag.get(), floor);
        // The same rescaling as in the harvest: floor 0.5 and factor 0.75 are reported as 0.5. The
        // key is missing from the row when there is no consensus structure.
        row["consensus_confidence"] = floor < 1.0 ? round4((cc - floor) / (1.0 - floor)) : 0.0;
      }
      result->nodes.push_back(std::move(row));
      if (an.rescued) ++result->rescued_count;
    }
  }
  result->query = query;
  result->total_activated = static_cast<std::int64_t>(activated.size());
  result->seeds_found = static_cast<std::int64_t>(seeds.size());
  // If spreading was skipped, `spread` is still default-constructed, and the counters below are
  // copied from that.
  result->iterations_run = spread.iterations;
  result->processing_time_ms = elapsed_ms;
  result->edges_strengthened = edges_strengthened;
  result->cross_cluster_spreads = spread.cross_cluster_spreads;
  result->consensus_enabled = effective_dag != nullptr;
  result->consensus_lookups = spread.consensus_lookups;
  if (adaptive_result) result->adaptive_params = adaptive_result->to_dict();
  result->activation_trace = std::move(spread.trace);
  result->hub_dampening_applied = hub_applied;
  result->domain_scoped_seeds = domain_scoped;
  result->coverage_harvest_applied = coverage_applied;
  result->coverage_only_added = coverage_only;
  result->lexical_channel_applied = lexical_applied;
  result->lexical_only_added = lexical_only;
  logger()->info("{}", base::pct("[retrieve] build: %.3fs, total: %.1fs", seconds_since(t_build), elapsed_ms / 1000.0));

  // The caches and the caller share this one object, so each field and row must be final before
  // this point.
  ResultPtr shared = result;
  // Neither cache keeps a result that shows opened sealed text.
  const bool cacheable = caches_clean && !result_holds_sealed_node(graph, *result);
  if (att.cache && pf2_consulted && cacheable) {
    try {
      // Stored under the generation seen at the start, the same value the lookup used, and not one
      // read after the boosts.
      att.cache->store(*qvec, shared, shape_key, generation_at_start);
      logger()->debug("[retrieve] PF-2 stored query={} cache_size={}", query_repr(query), att.cache->size());
    } catch (const std::exception& e) {
      logger()->debug("[retrieve] PF-2 store failed: {}", e.what());
    }
  }
  // This cache uses the epoch read after the boosts; with the starting epoch, the recall's own
  // writes could already have made the entry stale.
  if (proj && cache_key && cacheable) proj->cache_activation<RetrievalResult>(*cache_key, shared, epoch_after);

  if (graph.has_record_node_access()) {
    for (const auto& row : shared->nodes) {
      const auto& id = row["node_id"];
      if (!id.is_string() || id.get<std::string>().empty()) continue;
      // Each access is recorded on its own, so one failure is logged and the remaining rows are
      // still recorded. This runs after the stores, and its outcome does not change the result.
      try {
        graph.record_node_access(id.get<std::string>());
      } catch (const std::exception& e) {
        logger()->debug("[retrieve] access record failed: {}", e.what());
      }
    }
  }
  return shared;
}

// Spreads from one given node instead of a query. It uses neither cache, embeds nothing, fuses no
// coverage or lexical list and boosts no node or edge, but it does feed the hub tracker.
ResultPtr GossipRetriever::retrieve_from_node(const std::string& node_id, MemoryGraphProtocol& graph,
                                              const RetrievalContext* context, ConsensusPtr consensus_dag) {
  const auto start = Clock::now();
  const Attached att = attached();
  const RetrievalContext ctx = context ? *context : RetrievalContext();
  const ConsensusPtr effective_dag = consensus_dag ? consensus_dag : att.consensus;
  auto result = std::make_shared<RetrievalResult>();
  result->query = "node:" + node_id;
  result->query_embedding_generated = false;

  NodePtr start_node = graph.get_node(node_id);
  // An unknown id is not an error: the caller gets an empty result with seeds_found left at its
  // default.
  if (!start_node) {
    result->processing_time_ms = seconds_since(start) * 1000.0;
    return result;
  }
  ActivationMap seeds;
  seeds.insert_or_assign(node_id, ActivatedNode{start_node, 1.0, true, 0, {"start_node"}, false});
  const auto n_candidates = [&] {
    auto c = graph.retrievable_nodes();
    return c ? static_cast<std::int64_t>(c->size()) : std::int64_t{0};
  }();
  const auto adaptive_result = _resolve_adaptive_params(ctx, effective_dag.get(), n_candidates);
  // Both adjustments can be applied at once here, because no seed search has to run between them.
  RetrievalContext resolved = _cold_start_ctx(_apply_adaptive_params(ctx, adaptive_result), n_candidates);
  SpreadResult spread = _spread_activation(seeds, graph, resolved, n_candidates, effective_dag.get());
  RetrievalContext harvest_ctx = resolved;
  // The start node is left out of the rows whatever the caller asked for. Only this copy is
  // changed; spreading has already run with `resolved`.
  harvest_ctx.include_seeds_in_results = false;
  std::vector<ActivatedNode> harvested;
  {
    auto held = graph.lock();
    harvested = _harvest_results(spread.activation_map, seeds, harvest_ctx, effective_dag.get());
  }
  // As in the query form, hub records and rows cover only the window, while total_activated counts
  // all harvested nodes.
  const std::size_t window_n = std::min<std::size_t>(harvested.size(), static_cast<std::size_t>(resolved.max_results));
  std::vector<ActivatedNode> window(harvested.begin(), harvested.begin() + static_cast<std::ptrdiff_t>(window_n));
  if (resolved.hub_dampening_enabled && att.hub && !harvested.empty()) {
    std::vector<std::string> ids;
    for (const auto& an : window) ids.push_back(an.node->id);
    att.hub->record_retrieval(ids);
    for (const auto& id : ids)
      if (att.hub->get_dampening_factor(id) < 1.0) ++result->hub_dampening_applied;
  }
  result->processing_time_ms = seconds_since(start) * 1000.0;
  {
    auto held = graph.lock();
    result->clusters_activated = distinct_clusters(window);
    for (const auto& an : window) {
      NodePtr node = reported_node(graph, an.node);
      // These rows carry the base keys and, with a consensus structure, the confidence. Origin,
      // source trust and raw similarity are added by the query form only.
      Json row = activated_row(*node, an);
      if (effective_dag) {
        const double floor = resolved.consensus_floor.value_or(DEFAULT_CONSENSUS_FLOOR);
        const double factor = _consensus_factor(node->id, effective_dag.get(), floor);
        row["consensus_confidence"] = floor < 1.0 ? round4((factor - floor) / (1.0 - floor)) : 0.0;
      }
      result->nodes.push_back(std::move(row));
    }
  }
  result->total_activated = static_cast<std::int64_t>(harvested.size());
  result->seeds_found = 1;
  result->iterations_run = spread.iterations;
  result->cross_cluster_spreads = spread.cross_cluster_spreads;
  result->consensus_enabled = effective_dag != nullptr;
  result->consensus_lookups = spread.consensus_lookups;
  if (adaptive_result) result->adaptive_params = adaptive_result->to_dict();
  // The trace is moved out, so `spread` must not be read for it afterwards.
  result->activation_trace = std::move(spread.trace);
  return result;
}

}  // namespace orvel::retrieval
