// Provenance operations, the trust score and the ingestion stamp readers.
#include <cmath>

#include "orvel/base/text.hpp"
#include "orvel/core/node_json.hpp"
#include "orvel/core/node_metadata.hpp"
#include "orvel/core/trust_seam.hpp"

namespace orvel::core {

namespace {

struct FetcherTrust {
  std::string_view fetcher;
  double adjustment;
};
// Names are compared exactly as spelled, so "MCP" does not match "mcp" and gets the same -0.05 as
// a name that is not listed.
constexpr std::array<FetcherTrust, 9> FETCHER_TRUST = {{
    {"mcp", 0.05},
    {"firecrawl", 0.03},
    {"playwright", 0.02},
    {"perplexity", 0.02},
    {"brave", 0.01},
    {"tavily", 0.01},
    {"searxng", 0.0},
    {"direct_fetch", 0.0},
    {"unknown", -0.05},
}};

struct PosturePenalty {
  std::string_view posture;
  double adjustment;
};
// Names must stay lower case, because the stamp's posture text is lowered before it is compared. A
// posture missing from this table changes nothing, unlike a fetcher missing from its table.
constexpr std::array<PosturePenalty, 3> POSTURE_TRUST_PENALTY = {{
    {"normal", 0.0},
    {"heightened", -0.05},
    {"lockdown", -0.1},
}};

double fetcher_adjustment(std::string_view fetcher) {
  for (const auto& f : FETCHER_TRUST)
    if (f.fetcher == fetcher) return f.adjustment;
  return -0.05;  // the "unknown" entry
}

// A number, a boolean (1/0) or a text holding a decimal number; nullopt otherwise.
std::optional<double> to_number(const base::Json* v) {
  // Accepting a null pointer lets callers pass an attribute lookup straight in and choose their
  // own default for a missing value.
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (auto d = detail::json_number(*v)) return d;
  if (v->is_string()) return base::try_py_float(v->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

// Gives the starting point of the score, before depth, tracker and stamp move it. With no other
// adjustment, UNKNOWN at 0.2 reaches zero at chain depth 4, while USER at 0.8 still has 0.6 there.
double base_trust_for(OriginType origin) {
  switch (origin) {
    case OriginType::USER:
      return 0.8;
    case OriginType::SENSOR_OBSERVED:
      return 0.75;
    case OriginType::SYSTEM_DERIVED:
    case OriginType::SYSTEM_CONSOLIDATED:
      return 0.7;
    case OriginType::AI_ASSISTED:
      return 0.6;
    case OriginType::LLM_GENERATED:
    case OriginType::EXTERNAL_DOCUMENT:
      return 0.5;
    case OriginType::EXTERNAL_API:
      return 0.4;
    case OriginType::EXTERNAL_URL:
      return 0.35;
    case OriginType::AI_UNKNOWN:
      return 0.3;
    case OriginType::UNKNOWN:
      return 0.2;
    default:
      return 0.2;  // KNOWLEDGE_PACKAGE has no entry of its own
  }
}

// Also decides whether calculate_trust_score consults the trust tracker, so adding an origin here
// changes scores as well as this answer.
bool ProvenanceChain::is_external() const {
  return origin_type == OriginType::EXTERNAL_URL || origin_type == OriginType::EXTERNAL_API ||
         origin_type == OriginType::EXTERNAL_DOCUMENT;
}

// SYSTEM_DERIVED counts as AI output here, but SYSTEM_CONSOLIDATED does not, although both start
// from the same base trust.
bool ProvenanceChain::is_ai_generated() const {
  return origin_type == OriginType::LLM_GENERATED || origin_type == OriginType::AI_ASSISTED ||
         origin_type == OriginType::AI_UNKNOWN || origin_type == OriginType::SYSTEM_DERIVED;
}

// Keeps first-seen order and ignores an id already present, so adding the same ancestor twice has
// no further effect.
void ProvenanceChain::add_ancestor(const std::string& node_id) {
  for (const auto& id : provenance_chain)
    if (id == node_id) return;
  provenance_chain.push_back(node_id);
}

// Base trust minus 0.05 per level of chain depth, plus the tracker's and the stamp's adjustments.
// For example, a USER origin at depth 2 with a stamp worth 0.05 gives 0.8 - 0.1 + 0.05 = 0.75.
double ProvenanceChain::calculate_trust_score(bool include_dynamic) const {
  double base_trust = base_trust_for(origin_type);
  double depth_penalty = 0.05 * static_cast<double>(get_chain_depth());
  double dynamic_adjustment = 0.0;
  // The tracker is keyed by origin id, so a missing or empty id skips it. Passing include_dynamic
  // as false gives a score that does not depend on the tracker's current state.
  if (include_dynamic && origin_id && !origin_id->empty() && is_external()) {
    // Asked at this moment, never kept: a replaced tracker counts from the next score.
    dynamic_adjustment = get_trust_tracker()->get_trust_adjustment(*origin_id, origin_type);
  }
  double stamp_adjustment = ingestion_stamp_trust_adjustment(ingestion_stamp.get());
  // The grouping fixes the order of the floating-point additions; another order can change the
  // last bits of the score.
  double sum = ((base_trust - depth_penalty) + dynamic_adjustment) + stamp_adjustment;
  return std::max(0.0, std::min(1.0, sum));
}

// Adds up four independent signals, and a missing one contributes zero. The total lies between
// -0.3 and 0.1. For example, fetcher "mcp" (0.05), "ai-input=yes" (0.05), posture "heightened"
// (-0.05) and risk 0.5 (-0.05) cancel out to about 0.
double ingestion_stamp_trust_adjustment(const IngestionStamp* stamp) {
  if (!stamp) return 0.0;
  double adjustment = 0.0;

  const base::Json* fetcher = stamp->attribute("fetcher");
  if (fetcher && fetcher->is_string())
    adjustment += fetcher_adjustment(fetcher->get_ref<const std::string&>());

  const base::Json* signal = stamp->attribute("content_signal");
  if (signal && signal->is_string()) {
    std::string s = base::py_lower(signal->get_ref<const std::string&>());
    // A substring search, so the signal may sit among other directives. If both forms occur, "yes"
    // wins because it is tested first.
    if (s.find("ai-input=yes") != std::string::npos) adjustment += 0.05;
    else if (s.find("ai-input=no") != std::string::npos) adjustment -= 0.05;
  }

  const base::Json* posture = stamp->attribute("posture_at_ingest");
  std::string posture_text = "normal";
  // An absent posture counts as "normal", while one that is present but not text skips the table.
  // Both end up adding nothing.
  bool posture_is_text = true;
  if (posture) {
    posture_is_text = posture->is_string();
    if (posture_is_text) posture_text = base::py_lower(posture->get_ref<const std::string&>());
  }
  if (posture_is_text) {
    for (const auto& p : POSTURE_TRUST_PENALTY)
      if (p.posture == posture_text) adjustment += p.adjustment;
  }

  double risk = to_number(stamp->attribute("risk_score")).value_or(0.0);
  // The bounds are inclusive and only one tier applies: 0.7 costs 0.1, 0.69 costs 0.05 and 0.39
  // costs nothing. NaN fails both comparisons and costs nothing.
  if (risk >= 0.7) adjustment -= 0.1;
  else if (risk >= 0.4) adjustment -= 0.05;
  return adjustment;
}

// Returns a factor from 0 to 1, where 1.0 is the neutral answer for a missing stamp and for a
// weight that is missing, null or not a number.
double stamp_retrieval_weight(const ProvenanceChain* provenance) {
  if (!provenance || !provenance->ingestion_stamp) return 1.0;
  const IngestionStamp& stamp = *provenance->ingestion_stamp;
  const base::Json* raw = nullptr;
  // A map-shaped stamp is searched by key directly in its JSON value; other shapes go through
  // attribute().
  if (stamp.shape == IngestionStamp::Shape::Map) {
    auto it = stamp.value->find("retrieval_weight");
    if (it != stamp.value->end()) raw = &*it;
  } else {
    raw = stamp.attribute("retrieval_weight");
  }
  if (!raw || raw->is_null()) return 1.0;
  auto w = to_number(raw);
  if (!w || std::isnan(*w)) return 1.0;
  // Out-of-range weights are clamped, not rejected: 3 becomes 1.0 and -2 becomes 0.0.
  return std::max(0.0, std::min(1.0, *w));
}

ProvenanceChain ingestion_to_provenance_chain(IngestionStampPtr stamp,
                                              std::optional<Timestamp> external_date,
                                              std::optional<std::string> external_publication,
                                              std::optional<std::string> external_author) {
  // Without a stamp the result is a default chain, and the external_* arguments are not carried
  // into it.
  if (!stamp) return ProvenanceChain{};
  ProvenanceChain out;
  const base::Json* fetcher = stamp->attribute("fetcher");
  bool mcp = fetcher && fetcher->is_string() && fetcher->get_ref<const std::string&>() == "mcp";
  // The choice sets the base trust: 0.4 for an exact "mcp" fetcher, 0.35 for any other or missing
  // one.
  out.origin_type = mcp ? OriginType::EXTERNAL_API : OriginType::EXTERNAL_URL;

  // Problems are collected so that a bad URL and a bad time are reported together. Missing or null
  // values are no error and leave the field unset.
  FieldErrors errors;
  if (const base::Json* url = stamp->attribute("source_url"); url && !url->is_null()) {
    if (url->is_string()) out.origin_id = url->get_ref<const std::string&>();
    else errors.add("origin_id", "Input should be a valid string");
  }
  if (const base::Json* at = stamp->attribute("ingested_at"); at && !at->is_null()) {
    std::optional<Timestamp> t;
    if (at->is_string()) t = base::try_parse_timestamp(at->get_ref<const std::string&>());
    if (t) out.origin_timestamp = t;
    else errors.add("origin_timestamp", "Input should be a valid datetime");
  }
  errors.raise_if_any("ProvenanceChain");
  out.external_author = std::move(external_author);
  out.external_publication = std::move(external_publication);
  out.external_date = external_date;
  // Moved last, because the reads above go through stamp.
  out.ingestion_stamp = std::move(stamp);
  return out;
}

}  // namespace orvel::core
