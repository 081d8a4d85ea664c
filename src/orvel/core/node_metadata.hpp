#pragma once
// The metadata records a memory node carries: provenance, epistemic status,
// temporal bookkeeping, salience, context, emotional association, content
// validation and ownership, plus the optional episodic context.
//
// Records are plain structs whose members hold their defaults. Building one by
// hand and assigning fields is the unvalidated path; `from_dict` (and
// `validate()`) is the validated path that converts record forms and enforces
// the bounds, throwing ValidationError naming every failing field. Assignments
// after construction are never checked: every operation that writes a bounded
// field keeps it in range itself.
//
// `to_dict()` gives the record form with keys in declaration order; enum
// members are written as their value texts and timestamps in record form
// ("2026-01-01 10:00:00+00:00").
// `write()` hands the same fields, in the same order, to a FieldWriter, which
// builds that record form or writes its JSON text directly.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/json_box.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/core/record_errors.hpp"

namespace orvel::core {

namespace detail {
class FieldWriter;
}

using base::Timestamp;

// MD5 (lower-case hex) of the content with Python whitespace stripped from both
// ends. Zero-width characters and U+FEFF are kept. Throws base::UnicodeError for
// text that is not valid UTF-8 (it has no UTF-8 form to hash).
std::string content_fingerprint(std::string_view content);

// ---------------------------------------------------------------------------
// EpisodicContext: the setting of an episodic memory.
struct EpisodicContext {
  std::optional<std::string> session_id;
  std::optional<Timestamp> timestamp_start;
  std::optional<Timestamp> timestamp_end;  // no order against the start is checked
  std::vector<std::string> participants;
  std::optional<std::string> location;
  std::optional<std::string> conversation_id;

  base::Json to_dict() const;

  void write(detail::FieldWriter& w) const;
  static EpisodicContext from_dict(const base::Json& d);
  static bool read(const base::Json& d, std::string_view prefix, EpisodicContext& out,
                   FieldErrors& errors);

  friend bool operator==(const EpisodicContext&, const EpisodicContext&) = default;
};

// ---------------------------------------------------------------------------
// The opaque stamp a host's ingestion layer attaches to external content.
// Record-shaped stamps answer named attributes (`fetcher`, `content_signal`,
// `posture_at_ingest`, `risk_score`, `retrieval_weight`, `source_url`,
// `ingested_at`); a map-shaped stamp (what a record-shaped one becomes once its
// node was stored and read back) answers no attributes, only the
// "retrieval_weight" key to the retrieval weight; any other value answers nothing.
struct IngestionStamp {
  enum class Shape : std::uint8_t { Record, Map, Value };
  Shape shape = Shape::Record;
  // Record: an object of attribute name -> value. Map: the map. Value: the value.
  JsonBox value;

  static std::shared_ptr<const IngestionStamp> record(base::Json attributes);
  static std::shared_ptr<const IngestionStamp> map(base::Json m);
  static std::shared_ptr<const IngestionStamp> other(base::Json v);
  // A record form value read back: an object becomes a map-shaped stamp, any
  // other non-null value a plain value; null gives no stamp.
  static std::shared_ptr<const IngestionStamp> from_stored(const base::Json& v);

  // The attribute's value, or null when absent or the stamp is not record-shaped.
  const base::Json* attribute(std::string_view name) const;
  // The form written into the record: the attributes or map as an object, or the value.
  const base::Json& stored_form() const { return value.get(); }

  friend bool operator==(const IngestionStamp&, const IngestionStamp&) = default;
};
using IngestionStampPtr = std::shared_ptr<const IngestionStamp>;

// ---------------------------------------------------------------------------
// ProvenanceChain: where the content came from and through which nodes it passed.
struct ProvenanceChain {
  OriginType origin_type = OriginType::UNKNOWN;
  std::optional<std::string> origin_id;
  std::optional<Timestamp> origin_timestamp;
  std::vector<std::string> derived_from;
  DerivationMethod derivation_method = DerivationMethod::NONE;
  std::optional<std::string> external_author;
  std::optional<std::string> external_publication;
  std::optional<Timestamp> external_date;
  std::vector<std::string> provenance_chain;  // ancestor ids, one per hop
  IngestionStampPtr ingestion_stamp;          // host-supplied, held as given
  std::optional<std::string> source_project;
  // The identities of the records of other memory systems a switch brought
  // onto this memory without writing it (their text was already here):
  // each corroborated it once. In the record only when there are any.
  std::vector<std::string> switch_records;

  bool is_user_sourced() const { return origin_type == OriginType::USER; }
  bool is_external() const;
  bool is_derived() const { return origin_type == OriginType::SYSTEM_DERIVED; }
  bool has_known_origin() const { return origin_type != OriginType::UNKNOWN; }
  // Appends unless the id already occurs in the chain.
  void add_ancestor(const std::string& node_id);
  std::int64_t get_chain_depth() const {
    return static_cast<std::int64_t>(provenance_chain.size());
  }
  // LLM_GENERATED, AI_ASSISTED, AI_UNKNOWN or SYSTEM_DERIVED.
  bool is_ai_generated() const;
  // Base trust by origin, minus 0.05 per hop, plus the learned source term
  // (external origins with an id, when include_dynamic) and the stamp term,
  // clamped to [0, 1]. Errors of the trust tracker reach the caller.
  double calculate_trust_score(bool include_dynamic = true) const;

  base::Json to_dict() const;

  void write(detail::FieldWriter& w) const;
  static ProvenanceChain from_dict(const base::Json& d);
  static bool read(const base::Json& d, std::string_view prefix, ProvenanceChain& out,
                   FieldErrors& errors);

  friend bool operator==(const ProvenanceChain& a, const ProvenanceChain& b);
};

// Base trust of an origin (0.2 for origins not in the table).
double base_trust_for(OriginType origin);
// The stamp's part of the trust score; 0.0 for no stamp. Unclamped.
double ingestion_stamp_trust_adjustment(const IngestionStamp* stamp);
// The weight the stamp asks recall to give the node, in [0, 1]; 1.0 without one.
double stamp_retrieval_weight(const ProvenanceChain* provenance);
// A provenance record for content a host ingested. Throws ValidationError when
// `source_url` is not text or `ingested_at` is neither a timestamp text nor null.
ProvenanceChain ingestion_to_provenance_chain(
    IngestionStampPtr stamp, std::optional<Timestamp> external_date = std::nullopt,
    std::optional<std::string> external_publication = std::nullopt,
    std::optional<std::string> external_author = std::nullopt);

// ---------------------------------------------------------------------------
// EpistemicMetadata: classification and confidence.
struct EpistemicMetadata {
  EpistemicClassification classification = EpistemicClassification::PENDING;
  double confidence = 0.5;  // [0, 1]
  SourceType source = SourceType::USER_DIRECT;
  bool verified = false;
  bool verifiable = true;
  VerificationMethod verification_method = VerificationMethod::UNVERIFIED;
  std::optional<Timestamp> last_verified;
  std::int64_t verification_count = 0;  // >= 0
  std::vector<std::string> evidence_node_ids;
  std::int64_t contradiction_count = 0;  // >= 0
  std::optional<Timestamp> last_contradiction;

  bool is_fact() const { return classification == EpistemicClassification::FACT; }
  bool is_assumption() const { return classification == EpistemicClassification::ASSUMPTION; }
  bool is_speculation() const { return classification == EpistemicClassification::SPECULATION; }
  // Counts and stamps a verification; success raises confidence by 0.1 (cap
  // 1.0) and sets verified, failure lowers it by 0.2 (floor 0.0) and clears it.
  void record_verification(VerificationMethod method, bool success = true,
                           const base::Clock& clock = base::system_clock());
  // Counts and stamps a contradiction; confidence -0.3, floor 0.0.
  void record_contradiction(const base::Clock& clock = base::system_clock());
  // Adds a supporting node id once; confidence +0.05, cap 1.0.
  void add_evidence(const std::string& node_id);
  // confidence > 0.85, verified, no contradictions.
  bool can_be_fact() const;
  // The class the numbers call for; the record is not changed.
  EpistemicClassification auto_classify() const;

  base::Json to_dict() const;

  void write(detail::FieldWriter& w) const;
  static EpistemicMetadata from_dict(const base::Json& d);
  static bool read(const base::Json& d, std::string_view prefix, EpistemicMetadata& out,
                   FieldErrors& errors);
  // Bounds check of a record built by hand; throws ValidationError.
  void validate() const;
  void validate(std::string_view prefix, FieldErrors& errors) const;

  friend bool operator==(const EpistemicMetadata&, const EpistemicMetadata&) = default;
};

// ---------------------------------------------------------------------------
// TemporalMetadata: creation, access, consolidation, validity and expiry.
struct TemporalMetadata {
  Timestamp created_at;
  Timestamp last_accessed;
  std::int64_t access_count = 1;  // >= 0; starts at 1
  std::optional<Timestamp> consolidated_at;
  std::optional<Timestamp> observed_at;
  std::optional<Timestamp> valid_from;
  std::optional<Timestamp> valid_to;
  std::optional<Timestamp> expires_at;
  ExpirationPolicy expiration_policy = ExpirationPolicy::MARK_DECAYED;
  // Decay rate from streaming temporal classification (0.1-0.9); accepted range [0, 1].
  std::optional<double> streaming_decay_rate;

  // Both creation times at one reading of the system clock.
  TemporalMetadata();
  // Both creation times at `now`.
  explicit TemporalMetadata(Timestamp now) noexcept : created_at(now), last_accessed(now) {}
  // Creation times left at the epoch, for builders that set them (stub nodes).
  struct Unset {};
  explicit TemporalMetadata(Unset) noexcept {}

  // last_accessed = now, then access_count + 1.
  void record_access(const base::Clock& clock = base::system_clock());
  void mark_consolidated(const base::Clock& clock = base::system_clock());
  bool is_consolidated() const { return consolidated_at.has_value(); }
  MemoryScope scope() const {
    return consolidated_at ? MemoryScope::LONG_TERM : MemoryScope::SHORT_TERM;
  }
  bool is_short_term() const { return !consolidated_at.has_value(); }
  bool is_long_term() const { return consolidated_at.has_value(); }
  void mark_short_term() { consolidated_at.reset(); }
  // Strictly past expires_at. Times without an offset were read as UTC.
  bool is_expired(const base::Clock& clock = base::system_clock()) const;
  // floor((expires_at - now) / 1 day); none without an expiry.
  std::optional<std::int64_t> days_until_expiration(
      const base::Clock& clock = base::system_clock()) const;
  void set_expiration(Timestamp expires, ExpirationPolicy policy = ExpirationPolicy::MARK_DECAYED);
  void clear_expiration();

  base::Json to_dict() const;

  void write(detail::FieldWriter& w) const;
  // When the map names neither created_at nor last_accessed, both take one
  // reading of `clock`.
  static TemporalMetadata from_dict(const base::Json& d,
                                    const base::Clock& clock = base::system_clock());
  static bool read(const base::Json& d, std::string_view prefix, TemporalMetadata& out,
                   FieldErrors& errors, const base::Clock& clock = base::system_clock());
  void validate() const;
  void validate(std::string_view prefix, FieldErrors& errors) const;

  friend bool operator==(const TemporalMetadata&, const TemporalMetadata&) = default;
};

// ---------------------------------------------------------------------------
// SalienceFactors: the five inputs of the salience score, each in [0, 1].
struct SalienceFactors {
  double user_emphasis = 0.5;
  double connection_density = 0.0;
  double recency = 1.0;
  double access_frequency = 0.0;
  double emotional_valence = 0.0;  // a number, unlike AssociationMetadata's label

  base::Json to_dict() const;

  void write(detail::FieldWriter& w) const;
  static SalienceFactors from_dict(const base::Json& d);
  static bool read(const base::Json& d, std::string_view prefix, SalienceFactors& out,
                   FieldErrors& errors);
  void validate(std::string_view prefix, FieldErrors& errors) const;

  friend bool operator==(const SalienceFactors&, const SalienceFactors&) = default;
};

// Factor name -> weight, for SalienceMetadata::recalculate.
using SalienceWeights = std::map<std::string, double, std::less<>>;

// SalienceMetadata: the score and its factors. The score follows the factors
// only when recalculate runs.
struct SalienceMetadata {
  double score = 0.5;  // [0, 1]
  SalienceFactors factors;

  // Weighted sum of the factors with the default weights (0.25, 0.2, 0.2,
  // 0.15, 0.2), stored in score and returned.
  double recalculate();
  // The same with caller weights; a factor the map lacks weighs 0.2. A sum
  // outside [0, 1] is clamped (with a warning) so the record stays readable.
  double recalculate(const SalienceWeights& weights);

  base::Json to_dict() const;

  void write(detail::FieldWriter& w) const;
  static SalienceMetadata from_dict(const base::Json& d);
  static bool read(const base::Json& d, std::string_view prefix, SalienceMetadata& out,
                   FieldErrors& errors);
  void validate() const;
  void validate(std::string_view prefix, FieldErrors& errors) const;

  friend bool operator==(const SalienceMetadata&, const SalienceMetadata&) = default;
};

// ---------------------------------------------------------------------------
// ContextMetadata: session and topic.
struct ContextMetadata {
  std::optional<std::string> session_id;
  std::vector<std::string> domain;
  std::vector<std::string> entities;
  std::int64_t sequence = 0;  // negative values are accepted

  base::Json to_dict() const;

  void write(detail::FieldWriter& w) const;
  static ContextMetadata from_dict(const base::Json& d);
  static bool read(const base::Json& d, std::string_view prefix, ContextMetadata& out,
                   FieldErrors& errors);

  friend bool operator==(const ContextMetadata&, const ContextMetadata&) = default;
};

// ---------------------------------------------------------------------------
// ValidationMetadata: what content validation found at write time.
struct ValidationMetadata {
  bool validated = false;
  bool sanitized = false;
  std::optional<std::int64_t> original_length;
  std::vector<std::string> flags;
  std::optional<std::string> max_severity;  // free text; compared with "warning", "suspicious"
  std::optional<std::string> summary;

  bool has_findings() const { return !flags.empty(); }
  bool is_suspicious() const { return max_severity && *max_severity == "suspicious"; }
  bool has_warnings() const {
    return max_severity && (*max_severity == "warning" || *max_severity == "suspicious");
  }

  base::Json to_dict() const;

  void write(detail::FieldWriter& w) const;
  static ValidationMetadata from_dict(const base::Json& d);
  static bool read(const base::Json& d, std::string_view prefix, ValidationMetadata& out,
                   FieldErrors& errors);

  friend bool operator==(const ValidationMetadata&, const ValidationMetadata&) = default;
};

// ---------------------------------------------------------------------------
// AssociationMetadata: emotional valence label and intensity, importance markers.
struct AssociationMetadata {
  std::optional<std::string> emotional_valence;  // a label, any case
  double emotional_intensity = 0.0;               // [0, 1]
  std::vector<std::string> importance_markers;

  // Word sets of the text analysis (lower case, whole words).
  static constexpr std::array<std::string_view, 21> POSITIVE_KEYWORDS = {
      "amazing", "appreciate", "awesome", "best",     "delighted", "excellent", "excited",
      "fantastic", "favorite", "grateful", "great",   "happy",     "hopeful",   "inspired",
      "joy",     "love",       "pleased",  "proud",   "thank",     "thrilled",  "wonderful"};
  static constexpr std::array<std::string_view, 20> NEGATIVE_KEYWORDS = {
      "angry",   "annoyed",    "anxious",  "awful",     "concerned", "depressed", "devastated",
      "disappointed", "fear",  "frustrated", "furious", "hate",      "miserable", "sad",
      "scared",  "stressed",   "terrible", "upset",     "worried",   "worst"};
  static constexpr std::array<std::string_view, 12> INTENSITY_AMPLIFIERS = {
      "absolutely", "completely", "deeply",     "extremely", "highly", "incredibly",
      "intensely",  "profoundly", "really",     "so",        "totally", "very"};

  // The stored intensity when above 0, else the label's default intensity.
  double get_intensity() const;
  // 1.0 for labels containing "positive", -1.0 for "negative", else 0.0.
  double get_polarity() const;
  // Keyword analysis of `text`: sets the label and the intensity.
  void set_valence_from_text(std::string_view text);
  // Same polarity and intensities within `threshold` (inclusive); false when
  // neither record has a label.
  bool matches_valence(const AssociationMetadata& other, double threshold = 0.3) const;

  base::Json to_dict() const;

  void write(detail::FieldWriter& w) const;
  static AssociationMetadata from_dict(const base::Json& d);
  static bool read(const base::Json& d, std::string_view prefix, AssociationMetadata& out,
                   FieldErrors& errors);
  void validate(std::string_view prefix, FieldErrors& errors) const;

  friend bool operator==(const AssociationMetadata&, const AssociationMetadata&) = default;
};

// ---------------------------------------------------------------------------
// OwnershipMetadata: owner, revision and visibility.
struct OwnershipMetadata {
  std::optional<std::string> owner;
  std::int64_t version = 1;  // >= 1
  Visibility visibility = Visibility::PRIVATE;

  base::Json to_dict() const;

  void write(detail::FieldWriter& w) const;
  static OwnershipMetadata from_dict(const base::Json& d);
  static bool read(const base::Json& d, std::string_view prefix, OwnershipMetadata& out,
                   FieldErrors& errors);
  void validate(std::string_view prefix, FieldErrors& errors) const;

  friend bool operator==(const OwnershipMetadata&, const OwnershipMetadata&) = default;
};

// The fields-set bookkeeping of full records is not kept (nothing reads it), so
// sharing it is a no-op that hands its argument back.
template <typename T>
T&& share_fields_set(T&& model) noexcept {
  return std::forward<T>(model);
}

}  // namespace orvel::core
