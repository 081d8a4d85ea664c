#pragma once
// The rerank stage's settings: the cross-encoder's model id, the default
// depth, and four readers of the process environment (with its in-process
// overlay), read afresh at every call. Unusable values are logged as
// warnings on the "orvel.agents.reranker" logger and replaced by the default.
#include <cstdint>
#include <string_view>

namespace orvel::retrieval {

inline constexpr std::string_view RERANK_MODEL = "cross-encoder/ms-marco-MiniLM-L-6-v2";
inline constexpr std::int64_t RERANK_DEPTH = 40;
inline constexpr std::string_view RERANK_ENV = "ORVEL_RERANK";
inline constexpr std::string_view RERANK_DEPTH_ENV = "ORVEL_RERANK_DEPTH";
inline constexpr std::string_view RERANK_FP16_ENV = "ORVEL_RERANK_FP16";
inline constexpr std::string_view RERANK_SUPERSEDED_PENALTY_ENV = "ORVEL_RERANK_SUPERSEDED_PENALTY";

// ORVEL_RERANK: "1"/"true"/"on"/"yes" on, "0"/"false"/"off"/"no" off (trimmed,
// any case); unset or blank: on; anything else: on, with a warning.
bool rerank_enabled();
// ORVEL_RERANK_FP16, read the same way (default on).
bool rerank_fp16();
// ORVEL_RERANK_DEPTH in [1, 500], default 40.
std::int64_t rerank_depth();
// ORVEL_RERANK_SUPERSEDED_PENALTY in [0, 1000], default 4.
std::int64_t rerank_superseded_penalty();

}  // namespace orvel::retrieval
