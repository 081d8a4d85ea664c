#pragma once
// Tuning constants of the sensorial features: observation intake, the world
// model of entities and their properties, divergence and delta learning,
// memory output and alerts, source trust, cross-modal conflicts, fusion,
// temporal patterns, attention and simulation.
//
// Values are fixed at build time; nothing overrides them. Units follow the
// names (_SECONDS, _HOURS, _PER_HOUR, _PER_CYCLE, _PER_BATCH). Some values
// look like slips and are not: NOTABLE and SIGNIFICANT divergence share 0.4,
// OSCILLATION_REVERSAL_THRESHOLD is a count while SUDDEN_CHANGE_THRESHOLD is
// a ratio, and the two simulation time limits are reals.
#include <cstdint>

namespace orvel::sensorial {

// Observations
inline constexpr std::int64_t MAX_OBSERVATIONS_PER_BATCH = 25;
inline constexpr double MIN_OBSERVATION_CONFIDENCE = 0.5;

// World model
inline constexpr std::int64_t MAX_WORLD_MODEL_ENTITIES = 500;
inline constexpr std::int64_t MAX_PROPERTIES_PER_ENTITY = 20;
inline constexpr std::int64_t MODEL_ENTRY_MAX_AGE_HOURS = 168;  // seven days
inline constexpr double CONFIDENCE_DECAY_PER_HOUR = 0.01;
inline constexpr double MIN_ENTRY_CONFIDENCE = 0.05;

// Divergence and delta learning
inline constexpr std::int64_t MAX_DELTAS_PER_CYCLE = 50;
inline constexpr double NEGLIGIBLE_DIVERGENCE_THRESHOLD = 0.1;
inline constexpr double MINOR_DIVERGENCE_THRESHOLD = 0.25;
inline constexpr double NOTABLE_DIVERGENCE_THRESHOLD = 0.4;
inline constexpr double SIGNIFICANT_DIVERGENCE_THRESHOLD = 0.4;
inline constexpr double CRITICAL_DIVERGENCE_THRESHOLD = 0.7;
inline constexpr std::int64_t DELTA_LEARNING_INTERVAL_SECONDS = 300;
inline constexpr double NOVELTY_WEIGHT = 0.3;
inline constexpr double MISSING_PROPERTY_PENALTY = 0.1;

// Memory output and alerts
inline constexpr std::int64_t MAX_MEMORY_NODES_PER_CYCLE = 10;
inline constexpr std::int64_t MAX_ALERTS_PER_CYCLE = 3;
inline constexpr double SIGNIFICANT_MEMORY_CONFIDENCE = 0.65;
inline constexpr double CRITICAL_MEMORY_CONFIDENCE = 0.85;

// Sources
inline constexpr std::int64_t MIN_SOCIAL_POST_LENGTH_FOR_OBSERVATION = 20;
inline constexpr double NEWS_TRUST_TO_CONFIDENCE_FACTOR = 0.8;

// Cross-modal
inline constexpr std::int64_t CROSS_MODAL_TIME_WINDOW_SECONDS = 30;
inline constexpr std::int64_t MAX_CROSS_MODAL_CONFLICTS_PER_BATCH = 10;
inline constexpr double MIN_CROSS_MODAL_CONFIDENCE = 0.6;

// Fusion
inline constexpr std::int64_t MIN_FUSION_SOURCES = 2;
inline constexpr double FUSION_AGREEMENT_BONUS = 0.1;
inline constexpr double FUSION_CONFLICT_PENALTY = 0.15;
inline constexpr std::int64_t MAX_FUSION_SOURCES = 5;

// Temporal patterns
inline constexpr std::int64_t MAX_TEMPORAL_HISTORY = 20;
inline constexpr std::int64_t MIN_TEMPORAL_OBSERVATIONS = 3;
inline constexpr std::int64_t OSCILLATION_REVERSAL_THRESHOLD = 3;
inline constexpr double SUDDEN_CHANGE_THRESHOLD = 0.6;
inline constexpr std::int64_t MAX_TEMPORAL_PROFILES = 200;

// Attention: the weight the attention allocator adds for a domain of a
// sensorial event instead of 1.0.
inline constexpr double ATTENTION_SENSORIAL_DOMAIN_BOOST = 1.5;

// Simulation
inline constexpr std::int64_t MAX_SIMULATION_PROVIDERS = 5;
inline constexpr double MAX_SIMULATION_TIMEOUT_SECONDS = 10.0;
inline constexpr double MAX_SIMULATION_TIME_HORIZON = 3600.0;
inline constexpr double SIMULATION_CONFIDENCE_WEIGHT = 0.6;
inline constexpr double PROPERTY_BAG_CONFIDENCE_WEIGHT = 0.4;
inline constexpr std::int64_t MAX_SIMULATION_REQUESTS_PER_CYCLE = 10;

}  // namespace orvel::sensorial
