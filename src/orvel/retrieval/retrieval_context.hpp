#pragma once
// Every tunable of one recall in one validated record, with the module
// constants that give the defaults and ceilings.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/core/node_enums.hpp"
#include "orvel/retrieval/causal_intent.hpp"

namespace orvel::retrieval {

inline constexpr std::int64_t DEFAULT_SEED_COUNT = 5;
inline constexpr double DEFAULT_SEED_THRESHOLD = 0.3;
inline constexpr std::int64_t DEFAULT_MAX_ITERATIONS = 3;
inline constexpr double DEFAULT_DECAY_FACTOR = 0.3;
inline constexpr double DEFAULT_ACTIVATION_THRESHOLD = 0.1;
inline constexpr double DEFAULT_STRONG_CUE_SIMILARITY = 0.7;
inline constexpr double DEFAULT_SUPERSEDED_SEED_FACTOR = 1.0;
inline constexpr std::int64_t DEFAULT_SUPERSEDED_RANK_PENALTY = 25;
inline constexpr std::int64_t DEFAULT_RERANK_SUPERSEDED_PENALTY = 4;
inline constexpr std::int64_t DEFAULT_RESCUE_MAX_PER_QUERY = 3;
inline constexpr double DEFAULT_RESCUE_RESTORE_BOOST = 0.3;
inline constexpr std::int64_t DEFAULT_MAX_RESULTS = 20;
inline constexpr std::int64_t MAX_RESULTS_CEILING = 500;
inline constexpr std::int64_t SEED_COUNT_CEILING = 500;
inline constexpr double DEFAULT_STRENGTHEN_AMOUNT = 0.05;
inline constexpr double DEFAULT_SHORT_TERM_BOOST = 0.15;
inline constexpr double DEFAULT_RETRIEVAL_VOLUME_TARGET = 0.6;
inline constexpr double DEFAULT_CROSS_CLUSTER_DAMPENING = 0.7;
inline constexpr bool DEFAULT_USE_BOUNDARY_PERMEABILITY = true;
inline constexpr bool DEFAULT_PHASE_GATING_ENABLED = true;
inline const std::vector<double>& default_phase_gates() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::vector<double>& gates = *new std::vector<double>{1.0, 0.8, 0.5, 0.3, 0.15};
  return gates;
}
inline constexpr double DEFAULT_CONSENSUS_FLOOR = 0.3;
inline constexpr double DEFAULT_CONSENSUS_BLEND_ALPHA = 0.5;
inline constexpr std::int64_t MAX_DOMAIN_SCOPE_SIZE = 10000;
inline constexpr double DEFAULT_SOURCE_TRUST_WEIGHT = 0.15;
inline constexpr double MSTH_DOMAIN_BOOST_MAX = 0.3;
inline constexpr bool DEFAULT_SUPRALINEAR_ENABLED = true;
inline constexpr double INSIGHT_THRESHOLD = 0.15;
inline constexpr std::int64_t INSIGHT_MIN_SOURCES = 2;
inline constexpr double SUPRALINEAR_GAMMA = 0.77;
inline constexpr bool DEFAULT_DEGREE_NORMALIZATION = true;
inline constexpr std::int64_t COLD_START_MIN_NODES_FOR_DEGREE_NORM = 50;
inline constexpr double DEFAULT_DEGREE_NORM_EXPONENT = 1.0;
inline constexpr bool DEFAULT_COVERAGE_HARVEST = false;
inline constexpr std::int64_t COVERAGE_RRF_K = 60;
inline constexpr double DEFAULT_COVERAGE_GOSSIP_WEIGHT = 1.0;
inline constexpr bool DEFAULT_COVERAGE_LEXICAL = true;
inline constexpr double DEFAULT_COVERAGE_LEXICAL_WEIGHT = 1.0;

using AuxSeeds = std::vector<std::pair<std::string, double>>;  // in the caller's order

class RetrievalContext {
 public:
  // Fields, in declaration order. Assigning one directly is not validated.
  std::int64_t seed_count = DEFAULT_SEED_COUNT;
  double seed_threshold = DEFAULT_SEED_THRESHOLD;
  std::int64_t max_iterations = DEFAULT_MAX_ITERATIONS;
  double decay_factor = DEFAULT_DECAY_FACTOR;
  double activation_threshold = DEFAULT_ACTIVATION_THRESHOLD;
  double strong_cue_similarity = DEFAULT_STRONG_CUE_SIMILARITY;
  double superseded_seed_factor = DEFAULT_SUPERSEDED_SEED_FACTOR;
  std::int64_t superseded_rank_penalty = DEFAULT_SUPERSEDED_RANK_PENALTY;
  std::int64_t rescue_max_per_query = DEFAULT_RESCUE_MAX_PER_QUERY;
  double rescue_restore_boost = DEFAULT_RESCUE_RESTORE_BOOST;
  std::int64_t max_results = DEFAULT_MAX_RESULTS;
  bool include_seeds_in_results = true;
  bool strengthen_on_retrieval = true;
  double strengthen_amount = DEFAULT_STRENGTHEN_AMOUNT;
  bool retrievable_only = true;
  double short_term_boost = DEFAULT_SHORT_TERM_BOOST;
  std::optional<core::MemoryScope> scope_filter;
  double volume_target = DEFAULT_RETRIEVAL_VOLUME_TARGET;
  bool use_volume_termination = true;
  bool cluster_aware = true;
  double cross_cluster_dampening = DEFAULT_CROSS_CLUSTER_DAMPENING;
  bool use_boundary_permeability = DEFAULT_USE_BOUNDARY_PERMEABILITY;
  std::optional<double> consensus_floor;
  std::optional<double> consensus_blend_alpha;
  double source_trust_weight = DEFAULT_SOURCE_TRUST_WEIGHT;
  bool phase_gating_enabled = DEFAULT_PHASE_GATING_ENABLED;
  std::vector<double> phase_gates = default_phase_gates();
  bool hub_dampening_enabled = true;
  // Shared between copies, as the record's copies are shallow.
  std::shared_ptr<const std::unordered_set<std::string>> domain_scope_node_ids;
  std::shared_ptr<const AuxSeeds> aux_seeds;
  bool supralinear_enabled = DEFAULT_SUPRALINEAR_ENABLED;
  double insight_threshold = INSIGHT_THRESHOLD;
  std::int64_t insight_min_sources = INSIGHT_MIN_SOURCES;
  double supralinear_gamma = SUPRALINEAR_GAMMA;
  CausalIntent causal_intent = CausalIntent::NEUTRAL;
  double causal_direction_boost = 1.5;
  double causal_direction_penalty = 0.7;
  std::map<std::string, double> edge_type_weights;
  bool degree_normalization = DEFAULT_DEGREE_NORMALIZATION;
  double degree_norm_exponent = DEFAULT_DEGREE_NORM_EXPONENT;
  bool coverage_harvest = DEFAULT_COVERAGE_HARVEST;
  std::int64_t coverage_rank_limit = 0;
  double coverage_gossip_weight = DEFAULT_COVERAGE_GOSSIP_WEIGHT;
  bool coverage_lexical = DEFAULT_COVERAGE_LEXICAL;
  double coverage_lexical_weight = DEFAULT_COVERAGE_LEXICAL_WEIGHT;

  static constexpr std::size_t FIELD_COUNT = 45;

  // Every field at its default, seed width coupled to the output width.
  RetrievalContext();
  // Built from the fields given by name (names that are no field are
  // ignored). Every given value is validated against its type and bounds;
  // throws base::ValueError naming every offending field at once.
  static RetrievalContext from_dict(const nlohmann::ordered_json& given);

  // A copy with the named fields replaced (not validated); the replaced names
  // join the copy's explicitly given fields. Throws base::ValueError for a
  // value that cannot stand for its field's kind.
  RetrievalContext replace(const nlohmann::ordered_json& changes) const;
  // Marks a field assigned on a copy as explicitly given.
  void mark_explicit(std::string_view field) { explicit_.emplace(field); }
  bool is_explicit(std::string_view field) const { return explicit_.count(std::string(field)) != 0; }
  const std::set<std::string, std::less<>>& explicit_fields() const { return explicit_; }

  // The field map: all 45 fields by name, enumerations as their value
  // strings, absent fields as null, the id set sorted.
  nlohmann::ordered_json to_dict() const;
  // The names of the fields, in declaration order.
  static const std::vector<std::string>& field_names();

 private:
  void couple_seed_width_to_output_width();
  std::set<std::string, std::less<>> explicit_;
};

}  // namespace orvel::retrieval
