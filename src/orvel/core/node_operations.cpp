// Operations of the epistemic, temporal, salience and association records.
#include <cmath>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/node_metadata.hpp"

namespace orvel::core {

namespace {

// The reference is looked up on the first call and reused, so no lookup runs during static
// initialisation.
const base::Logger& node_operations_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.node");
  return log;
}

// A linear scan over an exact, case-sensitive match; callers must pass lower-case words, as the
// sets hold only those.
template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view word) {
  for (auto w : set)
    if (w == word) return true;
  return false;
}

// Stores a salience sum, keeping the record readable: a sum outside [0, 1]
// would be refused when the node's record is read back.
double store_score(SalienceMetadata& s, double sum) {
  // NaN has to be caught first: it compares false against both bounds, so the range test below
  // would let it through into the score.
  if (std::isnan(sum)) {
    node_operations_logger()->warn("[SALIENCE] recalculated score is NaN; keeping {}",
                      base::float_repr(s.score));
    return s.score;
  }
  if (sum < 0.0 || sum > 1.0) {
    double clamped = std::max(0.0, std::min(1.0, sum));
    node_operations_logger()->warn("[SALIENCE] recalculated score {} outside [0, 1]; stored as {}",
                      base::float_repr(sum), base::float_repr(clamped));
    sum = clamped;
  }
  s.score = sum;
  return s.score;
}

}  // namespace

// ---- EpistemicMetadata ----------------------------------------------------------

void EpistemicMetadata::record_verification(VerificationMethod method, bool success,
                                            const base::Clock& clock) {
  // With the default confidence of 0.5, four successes in a row give about 0.9, the first value
  // past the 0.85 that can_be_fact needs; one failure then drops it to about 0.7 and clears
  // verified.
  verification_count += 1;
  last_verified = clock.now();
  verification_method = method;
  if (success) {
    verified = true;
    confidence = std::min(1.0, confidence + 0.1);
  } else {
    verified = false;
    confidence = std::max(0.0, confidence - 0.2);
  }
}

// The verified flag keeps its value here; the non-zero count alone is enough to make can_be_fact
// false. From 0.9, one contradiction leaves 0.6 and a second 0.3, which moves auto_classify from
// ASSUMPTION to SPECULATION.
void EpistemicMetadata::record_contradiction(const base::Clock& clock) {
  contradiction_count += 1;
  last_contradiction = clock.now();
  confidence = std::max(0.0, confidence - 0.3);
}

void EpistemicMetadata::add_evidence(const std::string& node_id) {
  // A repeated id returns before the confidence step, so citing the same node again cannot raise
  // confidence.
  for (const auto& id : evidence_node_ids)
    if (id == node_id) return;
  evidence_node_ids.push_back(node_id);
  confidence = std::min(1.0, confidence + 0.05);
}

bool EpistemicMetadata::can_be_fact() const {
  return confidence > 0.85 && verified && contradiction_count == 0;
}

EpistemicClassification EpistemicMetadata::auto_classify() const {
  // Contradictions are tested first, so a contradicted record is never FACT, and at zero
  // confidence it is SPECULATION rather than PENDING.
  if (contradiction_count > 0) {
    return confidence >= 0.5 ? EpistemicClassification::ASSUMPTION
                             : EpistemicClassification::SPECULATION;
  }
  if (can_be_fact()) return EpistemicClassification::FACT;
  if (confidence >= 0.5) return EpistemicClassification::ASSUMPTION;
  if (confidence > 0.0) return EpistemicClassification::SPECULATION;
  return EpistemicClassification::PENDING;
}

// ---- TemporalMetadata --------------------------------------------------------------

void TemporalMetadata::record_access(const base::Clock& clock) {
  last_accessed = clock.now();
  access_count += 1;
}

// A repeated call replaces the earlier time; scope() reads LONG_TERM as soon as any time is set.
void TemporalMetadata::mark_consolidated(const base::Clock& clock) {
  consolidated_at = clock.now();
}

bool TemporalMetadata::is_expired(const base::Clock& clock) const {
  if (!expires_at) return false;
  return clock.now() > *expires_at;
}

std::optional<std::int64_t> TemporalMetadata::days_until_expiration(
    const base::Clock& clock) const {
  if (!expires_at) return std::nullopt;
  // Flooring rounds towards the past: 36 hours left gives 1, one hour left gives 0, and one hour
  // overdue gives -1. At the exact expiry instant the result is 0 and is_expired is still false.
  return base::floor_days(expires_at->us - clock.now().us);
}

void TemporalMetadata::set_expiration(Timestamp expires, ExpirationPolicy policy) {
  expires_at = expires;
  expiration_policy = policy;
}

void TemporalMetadata::clear_expiration() {
  expires_at.reset();
  // The policy goes back to its default too, so a policy chosen for the removed expiry does not
  // linger.
  expiration_policy = ExpirationPolicy::MARK_DECAYED;
}

// ---- SalienceMetadata ----------------------------------------------------------------

double SalienceMetadata::recalculate() {
  // These weights add up to 1, so factors within [0, 1] give a score within it. The default
  // factors give 0.5 * 0.25 + 1.0 * 0.2 = 0.325.
  double sum = factors.user_emphasis * 0.25;
  sum = sum + factors.connection_density * 0.2;
  sum = sum + factors.recency * 0.2;
  sum = sum + factors.access_frequency * 0.15;
  sum = sum + factors.emotional_valence * 0.2;
  return store_score(*this, sum);
}

double SalienceMetadata::recalculate(const SalienceWeights& weights) {
  // Names in the map that match no factor are ignored, and the weights need not add up to 1. An
  // empty map turns the default factors into 0.3; a weight of 1 for each gives 1.5, which is
  // stored as 1.0.
  auto weight = [&](std::string_view name) {
    auto it = weights.find(name);
    return it == weights.end() ? 0.2 : it->second;
  };
  double sum = factors.user_emphasis * weight("user_emphasis");
  sum = sum + factors.connection_density * weight("connection_density");
  sum = sum + factors.recency * weight("recency");
  sum = sum + factors.access_frequency * weight("access_frequency");
  sum = sum + factors.emotional_valence * weight("emotional_valence");
  return store_score(*this, sum);
}

// ---- AssociationMetadata ----------------------------------------------------------------

double AssociationMetadata::get_intensity() const {
  // A stored 0.0 counts as not set, so a "positive" label with zero intensity reads as 0.7.
  if (emotional_intensity > 0.0) return emotional_intensity;
  if (!emotional_valence) return 0.0;
  std::string label = base::py_lower(*emotional_valence);
  if (label == "positive" || label == "negative") return 0.7;
  if (label == "neutral") return 0.0;
  if (label == "strong_positive" || label == "strong_negative") return 1.0;
  if (label == "mild_positive" || label == "mild_negative") return 0.4;
  // Labels are matched whole here but by substring in get_polarity: "very_positive" gets 0.3 with
  // polarity 1.0.
  return 0.3;
}

double AssociationMetadata::get_polarity() const {
  if (!emotional_valence) return 0.0;
  std::string label = base::py_lower(*emotional_valence);
  // A label containing both words counts as positive, because this test runs first.
  if (label.find("positive") != std::string::npos) return 1.0;
  if (label.find("negative") != std::string::npos) return -1.0;
  return 0.0;
}

void AssociationMetadata::set_valence_from_text(std::string_view text) {
  std::string lowered = base::py_lower(text);
  std::int64_t positive = 0, negative = 0, amplifiers = 0, exclamations = 0;
  // Each occurrence counts, so a repeated keyword adds to its tally again.
  for (const auto& word : base::py_split(lowered)) {
    if (in_set(POSITIVE_KEYWORDS, word)) ++positive;
    if (in_set(NEGATIVE_KEYWORDS, word)) ++negative;
    if (in_set(INTENSITY_AMPLIFIERS, word)) ++amplifiers;
  }
  for (char c : text)
    if (c == '!') ++exclamations;

  std::string label;
  std::int64_t emotion_count = 0;
  if (positive > negative) {
    label = "positive";
    emotion_count = positive;
  } else if (negative > positive) {
    label = "negative";
    emotion_count = negative;
  } else {
    // A tie, including no keywords at all, leaves emotion_count at 0, yet amplifiers and
    // exclamation marks can still give a neutral label an intensity up to 0.4.
    label = "neutral";
  }
  // For "so happy today !" the parts are 0.2 for one keyword, 0.1 for the amplifier and 0.1 for
  // the mark, 0.4 in total. The caps are reached at three keywords, two amplifiers and two marks.
  double base_intensity = std::min(static_cast<double>(emotion_count) * 0.2, 0.6);
  double amplifier_boost = std::min(static_cast<double>(amplifiers) * 0.1, 0.2);
  double exclamation_boost = std::min(static_cast<double>(exclamations) * 0.1, 0.2);
  double intensity = std::min((base_intensity + amplifier_boost) + exclamation_boost, 1.0);
  emotional_valence = std::move(label);
  emotional_intensity = intensity;
}

bool AssociationMetadata::matches_valence(const AssociationMetadata& other,
                                          double threshold) const {
  // If only one side has a label, the other enters with polarity 0.0, so it can still match a
  // neutral record.
  if (!emotional_valence && !other.emotional_valence) return false;
  if (get_polarity() != other.get_polarity()) return false;
  return std::abs(get_intensity() - other.get_intensity()) <= threshold;
}

}  // namespace orvel::core
