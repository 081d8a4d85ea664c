// Spreading activation: the per-edge walk, the sparse-kernel form and the
// supralinear same-cluster combination.
#include <chrono>
#include <map>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "orvel/base/json.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/retrieval/cluster_distance.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/retrieval/retriever_internal.hpp"
#include "orvel/retrieval/sparse_kernel.hpp"

namespace orvel::retrieval {

using detail::logger;

namespace {

// States that block passing activation on. Both spreading forms skip such nodes as sources, yet
// they can still be activated and appear in the result.
bool is_terminal(core::NodeState s) {
  return s == core::NodeState::HISTORICAL || s == core::NodeState::RETRACTED || s == core::NodeState::DECAYED ||
         s == core::NodeState::QUARANTINED;
}

// Each field starts with a value so that traces from both forms have the same layout: the kernel
// form never fills cross_cluster or supralinear_insights, and volume stays 0.0 when there is no
// candidate total.
Json new_trace(std::int64_t iteration, std::size_t spreading_from) {
  Json t = Json::object();
  t["iteration"] = iteration;
  t["spreading_from"] = spreading_from;
  t["new_activations"] = 0;
  t["updates"] = 0;
  t["volume"] = 0.0;
  t["cross_cluster"] = 0;
  t["supralinear_insights"] = 0;
  return t;
}

// An ordered set of ids (the frontier), in the order they joined.
struct Frontier {
  std::vector<std::string> order;
  std::unordered_set<std::string> members;
  void add(const std::string& id) {
    // A repeated id keeps its first place. The order matters because it decides the order in which
    // contributions are collected and summed.
    if (members.insert(id).second) order.push_back(id);
  }
  bool empty() const { return order.empty(); }
  std::size_t size() const { return order.size(); }
};

// The empty case returns early to avoid dividing by zero.
double mean_activation(const ActivationMap& map) {
  if (map.empty()) return 0.0;
  double sum = 0.0;
  for (const auto& [id, an] : map) sum += an.activation;
  return sum / static_cast<double>(map.size());
}

// Records one spreading iteration's progress and puts the retrieval volume
// in its trace; the volume when the volume says stop, none to go on.
std::optional<double> stop_volume(GossipRetriever& retriever, std::int64_t iteration,
                                  std::int64_t new_activations, const ActivationMap& amap,
                                  std::int64_t total_candidates, const RetrievalContext& context,
                                  Json& trace) {
  // Counts the whole map, seeds included, while new_activations covers this iteration only.
  const auto activated = static_cast<std::int64_t>(amap.size());
  retriever.record_retrieval_progress(iteration, new_activations, activated, total_candidates);
  const double volume =
      GossipRetriever::_compute_retrieval_volume(activated, total_candidates, mean_activation(amap));
  trace["volume"] = volume;
  if (retriever._should_continue_retrieving(volume, context)) return std::nullopt;
  return volume;
}

std::optional<std::string> opt_text(const core::OptionalText& t) {
  if (!t.has_value()) return std::nullopt;
  return *t;
}

}  // namespace

// Sums one target's contributions after grouping them by the source's cluster, and raises the sum
// of each strong group to the power gamma. Returns the total and the number of groups amplified.
// The caller owns cluster_cache and passes the same one for every target, so a source's cluster is
// looked up once per spread.
std::pair<double, std::int64_t> GossipRetriever::_supralinear_combine(const Contributions& sources,
                                                                       MemoryGraphProtocol& graph,
                                                                       const RetrievalContext& context,
                                                                       ClusterCache& cluster_cache) {
  auto plain = [&] {
    double s = 0.0;
    for (const auto& c : sources) s += c.second;
    return s;
  };
  // A single source is never amplified, even if insight_min_sources is 1.
  if (!context.supralinear_enabled || sources.size() < 2) return {plain(), 0};
  struct Group {
    std::optional<std::string> key;
    double sigma;
    std::int64_t count;
  };
  std::vector<Group> groups;
  for (const auto& [src, a] : sources) {
    auto it = cluster_cache.find(src);
    if (it == cluster_cache.end()) {
      // A source without a cluster is cached too, as an empty optional, so the graph is not asked
      // again.
      auto cluster = graph.get_cluster_for_node(src);
      it = cluster_cache.emplace(src, cluster ? std::optional<std::string>(cluster->id) : std::nullopt).first;
    }
    const auto& key = it->second;
    bool found = false;
    // Sources without a cluster share the empty key and so form one group, which can never qualify
    // because qualifies() requires a key.
    for (auto& g : groups)
      if (g.key == key) {
        g.sigma += a;
        g.count += 1;
        found = true;
        break;
      }
    if (!found) groups.push_back({key, a, 1});
  }
  const double gamma = context.supralinear_gamma;
  const double threshold = context.insight_threshold;
  const std::int64_t min_sources = context.insight_min_sources;
  auto qualifies = [&](const Group& g) { return g.key && g.count >= min_sources && g.sigma > threshold; };
  bool any = false;
  for (const auto& g : groups) any = any || qualifies(g);
  // With no strong group, the sum is taken in arrival order, exactly as when the feature is off,
  // so floating-point rounding does not differ between the two.
  if (!any) return {plain(), 0};
  double total = 0.0;
  std::int64_t insights = 0;
  for (const auto& g : groups) {
    if (qualifies(g)) {
      // With gamma 1.5, a group sum of 4.0 becomes 8.0; a second group of 0.5 that does not
      // qualify is added as it is, for a total of 8.5. An exponent above 1 raises sums above 1 and
      // lowers sums below 1.
      total += std::pow(g.sigma, gamma);
      ++insights;
    } else {
      total += g.sigma;
    }
  }
  return {total, insights};
}

// Works in rounds of two phases: first every frontier node's contributions are collected per
// target, then they are applied to the activation map. Nodes newly activated or clearly raised
// form the next frontier. Rounds end at max_iterations, on an empty frontier, or when the
// retrieval volume says stop.
SpreadResult GossipRetriever::_spread_activation(const ActivationMap& seeds, MemoryGraphProtocol& graph,
                                                 const RetrievalContext& context, std::int64_t total_candidates,
                                                 const ConsensusStructure* consensus_dag) {
  const Attached att = attached();
  // The kernel's edge weights are fixed when it is built, so it is used only if no consensus, hub,
  // causal-direction or edge-type factor has to be worked out per edge, and if its degree
  // normalization equals the context's. An attached hub rules it out even when hub dampening is
  // disabled.
  if (att.kernel && !consensus_dag && !att.hub && !is_directional(context.causal_intent) &&
      context.edge_type_weights.empty() && att.kernel->matches_degree_normalization(context))
    return _spread_activation_kernel(seeds, graph, context, total_candidates);

  // Held for the whole spread, so the degrees, distances and clusters cached below are not
  // overtaken by changes made under the same lock.
  auto held = graph.lock();
  SpreadResult out;
  out.activation_map = seeds;
  ActivationMap& amap = out.activation_map;
  std::unordered_map<std::string, std::size_t> degree_cache;
  std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, int> distance_cache;
  std::unordered_map<std::string, double> consensus_cache;
  ClusterCache cluster_cache;
  std::int64_t supralinear_insights = 0;
  const std::string causal = "causal";

  Frontier frontier;
  for (const auto& [id, an] : seeds) frontier.add(id);

  for (std::int64_t iteration = 0; iteration < context.max_iterations; ++iteration) {
    if (frontier.empty()) break;
    Json trace = new_trace(iteration + 1, frontier.size());
    std::int64_t cross = 0, new_acts = 0, updates = 0, insights_here = 0;
    // target -> contributions, in order of first arrival
    base::OrderedMap<std::string, Contributions> to_spread;

    for (const auto& source_id : frontier.order) {
      // The map is not changed while contributions are collected, so this pointer stays valid and
      // every source spreads the activation it had when the round began.
      const ActivatedNode* source = amap.find(source_id);
      if (!source || !source->node) continue;
      const core::MemoryNode& snode = *source->node;
      if (is_terminal(snode.state)) continue;  // receives, never passes on
      const double src_weight = core::stamp_retrieval_weight(snode);
      const auto edges = graph.get_edges_for_node(source_id);
      // The source's edges are already at hand, which saves a lookup if this node later turns up
      // as a neighbor.
      if (context.degree_normalization) degree_cache[source_id] = edges.size();
      for (const auto& edge : edges) {
        if (!edge) continue;
        const std::string* neighbor = edge->other_node(source_id);
        if (!neighbor) continue;
        // Base share before the optional factors: activation 0.8, edge weight 0.5, decay 0.5 and
        // source weight 1 give 0.2.
        double c = source->activation * edge->weight.effective("retrieval") * context.decay_factor * src_weight;
        const auto type = edge->relationship.type;
        if (is_directional(context.causal_intent) && type == core::RelationshipType::CAUSAL) {
          const bool forward = edge->source_node == source_id;
          // UPSTREAM favors walking against the edge's direction, from target_node to source_node;
          // the other directional intent favors walking along it. A step the wrong way is scaled
          // by the penalty factor, not skipped.
          const bool matches = context.causal_intent == CausalIntent::UPSTREAM ? !forward : forward;
          c *= matches ? context.causal_direction_boost : context.causal_direction_penalty;
        }
        if (!context.edge_type_weights.empty()) {
          auto it = context.edge_type_weights.find(std::string(core::value_text(type)));
          // A type with no entry keeps its contribution unchanged.
          if (it != context.edge_type_weights.end()) c *= it->second;
        }
        if (context.degree_normalization) {
          std::size_t deg_tgt;
          auto it = degree_cache.find(*neighbor);
          if (it != degree_cache.end()) {
            deg_tgt = it->second;
          } else {
            deg_tgt = graph.get_edges_for_node(*neighbor).size();
            degree_cache[*neighbor] = deg_tgt;
          }
          // Damps links between well-connected nodes: degrees 4 and 9 with exponent 1 give
          // 36^-0.5, about 0.167.
          c *= std::pow(static_cast<double>(edges.size()) * static_cast<double>(deg_tgt),
                        -context.degree_norm_exponent / 2.0);
        }
        if (context.cluster_aware && edge->cross_cluster) {
          const auto src_cluster = opt_text(edge->source_cluster_id);
          const auto tgt_cluster = opt_text(edge->target_cluster_id);
          if (context.phase_gating_enabled && !context.phase_gates.empty()) {
            const auto key = std::make_pair(src_cluster, tgt_cluster);
            auto it = distance_cache.find(key);
            if (it == distance_cache.end())
              it = distance_cache.emplace(key, cluster_hierarchical_distance(graph, src_cluster, tgt_cluster)).first;
            // Distances beyond the list use the last gate: with three gates, a distance of 5 takes
            // index 2. The emptiness test above keeps size() - 1 from wrapping around.
            const std::size_t idx =
                std::min<std::size_t>(static_cast<std::size_t>(it->second), context.phase_gates.size() - 1);
            c *= context.phase_gates[idx];
          } else {
            // Without phase gating (or without any gate) the flat dampening applies.
            c *= context.cross_cluster_dampening;
          }
          // Permeability multiplies on top of the gate or the flat dampening and does not replace
          // it. It needs both cluster ids, and a pair without a boundary record is left unchanged.
          if (context.use_boundary_permeability && src_cluster && !src_cluster->empty() && tgt_cluster &&
              !tgt_cluster->empty()) {
            if (auto boundary = graph.get_cluster_boundary(*src_cluster, *tgt_cluster)) c *= boundary->permeability;
          }
          // Counts the crossing even if the contribution is dropped by the threshold below.
          ++cross;
        }
        if (consensus_dag) {
          auto it = consensus_cache.find(*neighbor);
          if (it == consensus_cache.end()) {
            const double f = _consensus_factor(*neighbor, consensus_dag, context.consensus_floor.value_or(DEFAULT_CONSENSUS_FLOOR));
            it = consensus_cache.emplace(*neighbor, f).first;
            // Counts cache misses only, so a neighbor reached over several edges adds one lookup
            // per spread.
            ++out.consensus_lookups;
          }
          c *= it->second;
        }
        if (context.hub_dampening_enabled && att.hub) c *= att.hub->get_dampening_factor(*neighbor);
        // The threshold applies to each edge separately, before summing: with a threshold of 0.05,
        // two contributions of 0.04 are both dropped although together they make 0.08. The kernel
        // form cuts the sum instead.
        if (c >= context.activation_threshold) to_spread[*neighbor].emplace_back(source_id, c);
      }
    }

    Frontier next;
    for (const auto& [target, sources] : to_spread) {
      double total = 0.0;
      try {
        auto [t, ins] = _supralinear_combine(sources, graph, context, cluster_cache);
        total = t;
        supralinear_insights += ins;
        insights_here += ins;
      } catch (const std::exception& e) {
        // If combining throws, the target still gets the plain sum of its contributions and the
        // spread goes on.
        total = 0.0;
        for (const auto& s : sources) total += s.second;
      }
      if (ActivatedNode* existing = amap.find(target)) {
        const double new_activation = existing->activation + total;
        // Only a rise of more than 10% counts. At 0.50, an incoming 0.04 is discarded, while 0.06
        // lifts the node to 0.56 and puts it back in the frontier. This keeps small echoes around
        // cycles from feeding further rounds.
        if (new_activation > existing->activation * 1.1) {
          ActivatedNode raised = *existing;
          raised.activation = new_activation;
          for (const auto& s : sources) raised.activation_sources.push_back(s.first);
          *existing = std::move(raised);
          next.add(target);
          ++updates;
        }
        continue;
      }
      NodePtr target_node = graph.get_node(target);
      if (!target_node) continue;
      // -1 marks that no source has been seen yet. The target lands one hop beyond its nearest
      // source: sources at hops 0 and 2 put it at hop 1.
      int hops = -1;
      std::vector<std::string> source_ids;
      source_ids.reserve(sources.size());
      for (const auto& s : sources) {
        source_ids.push_back(s.first);
        if (const ActivatedNode* src = amap.find(s.first))
          if (hops < 0 || src->hops_from_seed < hops) hops = src->hops_from_seed;
      }
      // Accessibility scales the first activation only: a total of 0.4 at accessibility 0.5 enters
      // as 0.2, while later raises add the unscaled total.
      const double scaled = total * target_node->accessibility;
      amap.insert_or_assign(target, ActivatedNode{target_node, scaled, false, (hops < 0 ? 0 : hops) + 1,
                                                  std::move(source_ids), false});
      next.add(target);
      ++new_acts;
    }
    frontier = std::move(next);
    trace["new_activations"] = new_acts;
    trace["updates"] = updates;
    trace["cross_cluster"] = cross;
    trace["supralinear_insights"] = insights_here;

    // Without a candidate total, neither progress nor volume is recorded, and only max_iterations
    // or an empty frontier ends the loop.
    if (total_candidates > 0) {
      if (const auto volume =
              stop_volume(*this, iteration + 1, new_acts, amap, total_candidates, context, trace)) {
        // The stopping round has already changed the map, so its crossings and trace are stored
        // before leaving; the iteration count is taken from the trace length.
        out.cross_cluster_spreads += cross;
        out.trace.push_back(std::move(trace));
        logger()->debug("{}", base::pct("Clarionbound: stopping at iteration %d, volume=%.3f", iteration + 1, *volume));
        break;
      }
    }
    out.cross_cluster_spreads += cross;
    out.trace.push_back(std::move(trace));
  }
  out.iterations = static_cast<std::int64_t>(out.trace.size());
  if (supralinear_insights > 0)
    logger()->debug("{}", base::pct("NP-E supralinear: %d insight amplifications across %d iterations",
                                    supralinear_insights, out.iterations));
  return out;
}

// Does the rounds of the per-edge walk with one kernel call each. The kernel returns only a sum
// per target, so new nodes carry no activation_sources and no insights are counted. Throws if no
// kernel is attached.
SpreadResult GossipRetriever::_spread_activation_kernel(const ActivationMap& seeds, MemoryGraphProtocol& graph,
                                                        const RetrievalContext& context,
                                                        std::int64_t total_candidates) {
  const auto kernel = attached().kernel;
  if (!kernel) throw base::Error("_spread_activation_kernel needs an attached spread kernel");
  auto held = graph.lock();
  SpreadResult out;
  out.activation_map = seeds;
  ActivationMap& amap = out.activation_map;
  Frontier newly;
  for (const auto& [id, an] : seeds) newly.add(id);
  double kernel_ms = 0.0;

  for (std::int64_t iteration = 0; iteration < context.max_iterations; ++iteration) {
    if (newly.empty()) break;
    Json trace = new_trace(iteration + 1, newly.size());
    base::OrderedMap<std::string, double> frontier;
    for (const auto& id : newly.order) {
      const ActivatedNode* an = amap.find(id);
      if (!an || !an->node || is_terminal(an->node->state)) continue;
      // The source's retrieval weight is applied here because the kernel's matrix holds only edge
      // weight, decay, cluster dampening and degree normalization.
      frontier.insert_or_assign(id, an->activation * core::stamp_retrieval_weight(*an->node));
    }
    // Reached when every remaining node is terminal or has no node pointer. The round is still
    // traced, with zero counts, and so adds to the iteration count.
    if (frontier.empty()) {
      out.trace.push_back(std::move(trace));
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto incoming = kernel->spread(frontier, context.activation_threshold);
    kernel_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    newly = Frontier{};
    // The hop comes from the round number, not from the sources, which the kernel does not report:
    // the first round gives hop 1.
    const int hop = static_cast<int>(iteration + 1);
    std::int64_t new_acts = 0, updates = 0;
    for (const auto& [id, value] : incoming) {
      if (ActivatedNode* existing = amap.find(id)) {
        const double na = existing->activation + value;
        // The same 10% rule as in the per-edge walk; a smaller rise is dropped and the node does
        // not spread again.
        if (na > existing->activation * 1.1) {
          existing->activation = na;
          newly.add(id);
          ++updates;
        }
        continue;
      }
      NodePtr node = graph.get_node(id);
      if (!node) continue;
      amap.insert_or_assign(id, ActivatedNode{node, value * node->accessibility, false, hop, {}, false});
      newly.add(id);
      ++new_acts;
    }
    trace["new_activations"] = new_acts;
    trace["updates"] = updates;
    // Progress and volume are recorded inside this call, so it must follow the updates to the map.
    if (total_candidates > 0 &&
        stop_volume(*this, iteration + 1, new_acts, amap, total_candidates, context, trace)) {
      out.trace.push_back(std::move(trace));
      break;
    }
    out.trace.push_back(std::move(trace));
  }
  out.iterations = static_cast<std::int64_t>(out.trace.size());
  logger()->debug("{}", base::pct("PF-3 kernel: %d iters, %d activated, kernel=%.1fms", out.iterations, amap.size(),
                                  kernel_ms));
  return out;
}

}  // namespace orvel::retrieval
