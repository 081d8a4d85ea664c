#pragma once
// Learned per-source trust. A SourceTrustRecord keeps the verification history
// of one outside source and turns it into a signed trust adjustment; the
// SourceTrustTracker keys records by a normalised source id and is the
// process-wide tracker the node model's provenance trust score reads (through
// the seam in trust_seam.hpp).
//
// Nothing inside the engine records outcomes: hosts feed the tracker. Until
// one does, every adjustment is 0.0.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/base/ordered_map.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/core/trust_seam.hpp"

namespace orvel::core {

// The outcome of one verification of a source's content.
enum class VerificationOutcome : std::uint8_t {
  VERIFIED_ACCURATE,    // a success
  VERIFIED_INACCURATE,  // a failure
  PARTIALLY_ACCURATE,   // half a success
  UNABLE_TO_VERIFY,     // an attempt only
  CONTRADICTED,         // a failure
};
// "verified_accurate", ...
std::string_view outcome_value(VerificationOutcome outcome);
// The member of a value text; base::ValueError "'x' is not a valid VerificationOutcome".
VerificationOutcome outcome_from_value(std::string_view text);

// What the system has learned about one source.
struct SourceTrustRecord {
  std::string source_id;
  OriginType origin_type = OriginType::UNKNOWN;
  std::int64_t verification_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failure_count = 0;
  std::int64_t partial_count = 0;
  base::Timestamp first_seen;
  std::optional<base::Timestamp> last_verified;
  std::optional<base::Timestamp> last_failure;
  // Tuning values; records are built with these defaults.
  double MAX_BOOST = 0.2;
  double MAX_PENALTY = -0.3;
  std::int64_t STALENESS_DAYS = 30;
  double STALENESS_DECAY = 0.5;
  std::int64_t RECENT_FAILURE_DAYS = 7;
  double RECENT_FAILURE_PENALTY = 0.05;

  // A new record first seen now.
  SourceTrustRecord(std::string source_id, OriginType origin_type,
                    const base::Clock& clock = base::system_clock());

  // Counts one verification: last_verified becomes now; a success, failure or
  // partial is counted, and a failure also stamps last_failure.
  void record_verification(VerificationOutcome outcome,
                           const base::Clock& clock = base::system_clock());
  // (successes + 0.5 * partials) / verifications; 0.5 before any verification.
  double get_success_rate() const;
  // The signed adjustment in [MAX_PENALTY, MAX_BOOST]: the band of the success
  // rate, weighted by the number of verifications, halved when stale, less the
  // recent-failure penalty. 0.0 before any verification.
  double calculate_trust_adjustment(const base::Clock& clock = base::system_clock()) const;
  // Never verified, or last verified more than `days` (default
  // STALENESS_DAYS) whole days ago.
  bool is_stale(std::optional<std::int64_t> days = std::nullopt,
                const base::Clock& clock = base::system_clock()) const;
  // "Unknown", "Highly Reliable", "Reliable", "Neutral", "Unreliable", "Highly Unreliable".
  std::string get_reliability_label() const;

  // Field order as declared; times in record form, absent ones null.
  nlohmann::ordered_json to_dict() const;
  // Validated: source_id and origin_type required, origin_type a value text,
  // counters integers >= 0. Throws ValidationError naming every bad field.
  static SourceTrustRecord from_dict(const nlohmann::ordered_json& d,
                                     const base::Clock& clock = base::system_clock());

  friend bool operator==(const SourceTrustRecord&, const SourceTrustRecord&) = default;
};

using SourceTrustRecordPtr = std::shared_ptr<SourceTrustRecord>;

// The tracker's statistics.
struct TrustStatistics {
  std::int64_t total_sources = 0;
  std::int64_t verified_sources = 0;
  std::int64_t reliable_sources = 0;
  std::int64_t unreliable_sources = 0;
  std::int64_t stale_sources = 0;
  std::int64_t total_verifications = 0;
  double avg_success_rate = 0.0;  // rounded to 3 places, ties to even

  nlohmann::ordered_json to_dict() const;
  friend bool operator==(const TrustStatistics&, const TrustStatistics&) = default;
};

// The records of every source met, in the order they were first added.
//
// Shared by every recall (the trust score reads it from connection threads),
// so it guards its map and the records' fields with a shared mutex: reads take
// it shared, record_verification / get_or_create_record / prune exclusively.
// The records it hands out are the stored ones: a caller that changes one
// directly must not race the tracker's own operations.
class SourceTrustTracker final : public TrustTracker {
 public:
  explicit SourceTrustTracker(const base::Clock& clock = base::system_clock());

  // The source id of an origin: "unknown_<type>" for an empty id; otherwise
  // the lower-cased, trimmed id reduced to its host for URLs ("url:host") and
  // to host and port for APIs ("api:host:port"), "doc:", "llm:" or
  // "<type>:" followed by the whole id. Credentials in a URL authority
  // ("user:password@") are never kept in a source id.
  static std::string normalize_source_id(std::optional<std::string_view> origin_id,
                                         OriginType origin_type);

  SourceTrustRecordPtr get_or_create_record(std::optional<std::string_view> origin_id,
                                            OriginType origin_type);
  // Applies the outcome to the source's record (created when missing) and returns it.
  SourceTrustRecordPtr record_verification(std::optional<std::string_view> origin_id,
                                           OriginType origin_type, VerificationOutcome outcome);
  // 0.0 for a source without a record (none is added).
  double get_trust_adjustment(std::string_view origin_id, OriginType origin_type) const override;
  double get_trust_adjustment(std::optional<std::string_view> origin_id,
                              OriginType origin_type) const;
  // The stored record, or null; never creates one.
  SourceTrustRecordPtr get_record(std::optional<std::string_view> origin_id,
                                  OriginType origin_type) const;

  // Records whose adjustment is <= threshold / >= threshold, in map order.
  std::vector<SourceTrustRecordPtr> get_unreliable_sources(double threshold = -0.1) const;
  std::vector<SourceTrustRecordPtr> get_reliable_sources(double threshold = 0.1) const;
  // Records stale for `days` days (never-verified ones included).
  std::vector<SourceTrustRecordPtr> get_stale_sources(std::int64_t days = 30) const;
  // Removes records first seen more than `days` days ago that are also stale
  // for `days`; returns how many went.
  std::int64_t prune_old_records(std::int64_t days = 90);
  TrustStatistics get_statistics() const;

  std::size_t size() const;
  // Source ids in map order.
  std::vector<std::string> source_ids() const;

 private:
  std::vector<SourceTrustRecordPtr> select(
      const std::function<bool(const SourceTrustRecord&)>& keep) const;

  const base::Clock* clock_;
  mutable std::shared_mutex mutex_;
  base::OrderedMap<std::string, SourceTrustRecordPtr> records_;
};

// The process-wide tracker: the one installed in the trust seam, created empty
// on first use. If the seam holds a tracker of another kind (a host's own
// TrustTracker), it is replaced by a new, empty SourceTrustTracker.
std::shared_ptr<SourceTrustTracker> get_source_trust_tracker();
// Installs `tracker` as the process-wide tracker (the node model's trust
// score reads it from then on). A component that kept the previous one keeps
// using it.
void set_source_trust_tracker(std::shared_ptr<SourceTrustTracker> tracker);

}  // namespace orvel::core
