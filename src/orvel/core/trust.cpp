/*
 * Rates information sources by how their past verifications turned out. A tracker turns an origin
 * id and type into a normalised key, finds or creates the record under that key and lets the
 * record count the outcome. The trust adjustment is not stored: each query works it out again from
 * the counts and times, so it shifts as time passes even without a new verification. Lookups share
 * the tracker's lock, while creating, counting and pruning take it alone. The last part connects a
 * tracker to the process-wide trust seam.
 */
#include "orvel/core/trust.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/record_errors.hpp"

namespace orvel::core {

namespace {

struct OutcomeEntry {
  VerificationOutcome outcome;
  std::string_view value;
};
// The one table behind both conversions, outcome_value() and outcome_from_value(). A new
// enumerator needs a row here and a larger array size, or it has no text and cannot be read back.
constexpr std::array<OutcomeEntry, 5> OUTCOMES = {{
    {VerificationOutcome::VERIFIED_ACCURATE, "verified_accurate"},
    {VerificationOutcome::VERIFIED_INACCURATE, "verified_inaccurate"},
    {VerificationOutcome::PARTIALLY_ACCURATE, "partially_accurate"},
    {VerificationOutcome::UNABLE_TO_VERIFY, "unable_to_verify"},
    {VerificationOutcome::CONTRADICTED, "contradicted"},
}};

// Whole days from `t` to now, floored (negative for a time in the future).
std::int64_t whole_days_since(base::Timestamp t, base::Timestamp now) {
  // Flooring decides the limits built on this: 30 days and 23 hours count as 30, so a test for
  // more than 30 first holds at 31 full days.
  return base::floor_days(now.us - t.us);
}

// The authority part of a URL-shaped id ("user:pw@host:port") without its
// credentials: everything up to and including the last "@" goes.
std::string_view without_userinfo(std::string_view authority) {
  // Searches from the end because a password may itself contain "@": "u:p@q@host" gives "host".
  std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// "scheme://user:pw@host/path" -> "scheme://host/path". Other ids unchanged.
std::string strip_credentials(std::string_view id) {
  std::size_t scheme = id.find("://");
  if (scheme == std::string_view::npos) return std::string(id);
  std::size_t start = scheme + 3;
  std::size_t slash = id.find('/', start);
  std::string_view authority =
      id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(id);
  std::string out(id.substr(0, start));
  out.append(id.substr(start + at + 1));
  return out;
}

// The host part of a URL or API id: the scheme and "://" dropped, then the
// text before the first "/", without credentials.
std::string_view host_part(std::string_view id) {
  std::size_t scheme = id.find("://");
  if (scheme != std::string_view::npos) id.remove_prefix(scheme + 3);
  // Without a "/", find() returns npos and substr() keeps the whole text. The result is a view
  // into the caller's text, which must outlive it.
  id = id.substr(0, id.find('/'));
  return without_userinfo(id);
}

// A default-constructed JSON value is null, which from_dict() reads back as a time that is not
// set.
nlohmann::ordered_json time_or_null(const std::optional<base::Timestamp>& t) {
  return t ? nlohmann::ordered_json(base::format_record(*t)) : nlohmann::ordered_json();
}

}  // namespace

std::string_view outcome_value(VerificationOutcome outcome) {
  for (const auto& e : OUTCOMES)
    if (e.outcome == outcome) return e.value;
  // An outcome without a row in the table gives an empty view rather than an error.
  return {};
}

VerificationOutcome outcome_from_value(std::string_view text) {
  // The match is exact and case-sensitive; a text that is not in the table ends in a ValueError.
  for (const auto& e : OUTCOMES)
    if (e.value == text) return e.outcome;
  throw base::ValueError(base::py_repr(text) + " is not a valid VerificationOutcome");
}

// ---- SourceTrustRecord ---------------------------------------------------------

SourceTrustRecord::SourceTrustRecord(std::string source_id_, OriginType origin_type_,
                                     const base::Clock& clock)
    : source_id(std::move(source_id_)), origin_type(origin_type_), first_seen(clock.now()) {}

void SourceTrustRecord::record_verification(VerificationOutcome outcome,
                                            const base::Clock& clock) {
  // The clock is read once, so a failure gets the same instant in last_verified and last_failure.
  base::Timestamp now = clock.now();
  verification_count += 1;
  last_verified = now;
  switch (outcome) {
    case VerificationOutcome::VERIFIED_ACCURATE:
      success_count += 1;
      break;
    case VerificationOutcome::VERIFIED_INACCURATE:
    // A contradiction weighs the same as an inaccurate result. Only these two outcomes set
    // last_failure, which the recent-failure penalty depends on.
    case VerificationOutcome::CONTRADICTED:
      failure_count += 1;
      last_failure = now;
      break;
    case VerificationOutcome::PARTIALLY_ACCURATE:
      partial_count += 1;
      break;
    // Adds to no outcome counter, yet verification_count and last_verified have already moved: the
    // success rate drops a little and the source counts as freshly checked.
    case VerificationOutcome::UNABLE_TO_VERIFY:
      break;
  }
}

double SourceTrustRecord::get_success_rate() const {
  // An unverified source sits in the middle, which also avoids dividing by zero.
  if (verification_count == 0) return 0.5;
  // A partial result is worth half a success. Two accurate, one partial and one unverifiable
  // result give (2 + 0.5) / 4 = 0.625.
  return (static_cast<double>(success_count) + 0.5 * static_cast<double>(partial_count)) /
         static_cast<double>(verification_count);
}

// Maps the success rate to a step, scales it by the amount of evidence, then applies staleness,
// the recent-failure penalty and the limits, in that order. Three accurate results and one partial
// give a rate of 0.875, a step of 0.15 and a weight of 0.5, so 0.075 before the time-based
// corrections.
double SourceTrustRecord::calculate_trust_adjustment(const base::Clock& clock) const {
  if (verification_count == 0) return 0.0;
  double rate = get_success_rate();
  double base_adjustment;
  // The tests run from high to low and the first match wins, so each branch implies that the rate
  // is below the previous limit.
  if (rate >= 0.9)
    base_adjustment = 0.2;
  else if (rate >= 0.8)
    base_adjustment = 0.15;
  else if (rate >= 0.7)
    base_adjustment = 0.1;
  else if (rate >= 0.6)
    base_adjustment = 0.05;
  else if (rate >= 0.5)
    base_adjustment = 0.0;
  else if (rate >= 0.3)
    base_adjustment = -0.1;
  else
    base_adjustment = -0.2;
  // One verification carries a weight of 0.2 and each further one adds 0.1, so the full step is
  // reached at nine. A single accurate result therefore yields 0.2 * 0.2 = 0.04.
  double weight =
      std::min(1.0, 0.2 + static_cast<double>(verification_count - 1) * 0.1);
  double adjustment = base_adjustment * weight;
  if (last_verified && whole_days_since(*last_verified, clock.now()) > STALENESS_DAYS)
    adjustment *= STALENESS_DECAY;
  // Subtracted after the staleness factor, so the penalty itself is not scaled by it. It also
  // applies when the rate alone would give a step of zero.
  if (last_failure && whole_days_since(*last_failure, clock.now()) <= RECENT_FAILURE_DAYS)
    adjustment -= RECENT_FAILURE_PENALTY;
  // Clamping comes last so that the penalty cannot push the result below MAX_PENALTY.
  return std::max(MAX_PENALTY, std::min(MAX_BOOST, adjustment));
}

bool SourceTrustRecord::is_stale(std::optional<std::int64_t> days,
                                 const base::Clock& clock) const {
  // A source that was never verified is stale whatever limit is asked for.
  if (!last_verified) return true;
  // An explicit 0 is honoured as a limit; only an absent value falls back to the record's own
  // STALENESS_DAYS.
  std::int64_t threshold = days ? *days : STALENESS_DAYS;
  return whole_days_since(*last_verified, clock.now()) > threshold;
}

// Uses the plain success rate, without the evidence weight or time corrections: a single accurate
// result already reads "Highly Reliable" while its adjustment is still small.
std::string SourceTrustRecord::get_reliability_label() const {
  if (verification_count == 0) return "Unknown";
  double rate = get_success_rate();
  if (rate >= 0.9) return "Highly Reliable";
  if (rate >= 0.7) return "Reliable";
  if (rate >= 0.5) return "Neutral";
  if (rate >= 0.3) return "Unreliable";
  return "Highly Unreliable";
}

nlohmann::ordered_json SourceTrustRecord::to_dict() const {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["source_id"] = source_id;
  d["origin_type"] = std::string(value_text(origin_type));
  d["verification_count"] = verification_count;
  d["success_count"] = success_count;
  d["failure_count"] = failure_count;
  d["partial_count"] = partial_count;
  d["first_seen"] = base::format_record(first_seen);
  d["last_verified"] = time_or_null(last_verified);
  d["last_failure"] = time_or_null(last_failure);
  // The tuning values belong to the record and are written with it, so from_dict() restores a
  // record that scores by the same limits.
  d["MAX_BOOST"] = MAX_BOOST;
  d["MAX_PENALTY"] = MAX_PENALTY;
  d["STALENESS_DAYS"] = STALENESS_DAYS;
  d["STALENESS_DECAY"] = STALENESS_DECAY;
  d["RECENT_FAILURE_DAYS"] = RECENT_FAILURE_DAYS;
  d["RECENT_FAILURE_PENALTY"] = RECENT_FAILURE_PENALTY;
  return d;
}

// Gathers the problems of the fields in one FieldErrors and raises them together at the end, so a
// caller learns of them all at once. Only source_id and origin_type are required; other fields
// that are absent keep the values of a newly built record.
SourceTrustRecord SourceTrustRecord::from_dict(const nlohmann::ordered_json& d,
                                               const base::Clock& clock) {
  FieldErrors errors;
  if (!d.is_object()) {
    errors.add("__root__", "expected a map");
    // Raised at once because the field lookups below need an object.
    errors.raise_if_any("SourceTrustRecord");
  }
  auto field = [&](const char* name) -> const nlohmann::ordered_json* {
    auto it = d.find(name);
    return it == d.end() ? nullptr : &*it;
  };
  std::string source_id;
  OriginType origin_type = OriginType::UNKNOWN;
  if (const auto* v = field("source_id"); !v)
    errors.add("source_id", "field required");
  else if (!v->is_string())
    errors.add("source_id", "must be a text");
  else
    source_id = v->get<std::string>();
  if (const auto* v = field("origin_type"); !v) {
    errors.add("origin_type", "field required");
  } else if (!v->is_string() || !try_enum_from_value<OriginType>(v->get<std::string>())) {
    errors.add("origin_type", "must be an OriginType value");
  } else {
    origin_type = *try_enum_from_value<OriginType>(v->get<std::string>());
  }
  SourceTrustRecord record(source_id, origin_type, clock);
  auto counter = [&](const char* name, std::int64_t& out) {
    const auto* v = field(name);
    if (!v) return;
    // JSON integers may be held as unsigned 64-bit values. One above INT64_MAX would not fit the
    // signed counter, so it is refused before the conversion.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() >
                                                                    static_cast<std::uint64_t>(INT64_MAX))) {
      errors.add(name, "must be an integer");
      return;
    }
    std::int64_t n = v->get<std::int64_t>();
    if (n < 0) {
      errors.add(name, "must be greater than or equal to 0");
      return;
    }
    out = n;
  };
  counter("verification_count", record.verification_count);
  counter("success_count", record.success_count);
  counter("failure_count", record.failure_count);
  counter("partial_count", record.partial_count);
  auto time_field = [&](const char* name, std::optional<base::Timestamp>& out) {
    const auto* v = field(name);
    // Null means the same as an absent field, as to_dict() writes null for a time that is not set.
    if (!v || v->is_null()) return;
    std::optional<base::Timestamp> t;
    if (v->is_string()) t = base::try_parse_timestamp(v->get<std::string>());
    if (!t) {
      errors.add(name, "must be a timestamp");
      return;
    }
    out = t;
  };
  // Parsed into a local because the record's first_seen is not optional; when the field is absent
  // or null, the clock time set by the constructor stays.
  std::optional<base::Timestamp> first_seen;
  time_field("first_seen", first_seen);
  if (first_seen) record.first_seen = *first_seen;
  time_field("last_verified", record.last_verified);
  time_field("last_failure", record.last_failure);
  auto real = [&](const char* name, double& out) {
    const auto* v = field(name);
    if (!v) return;
    if (!v->is_number()) {
      errors.add(name, "must be a number");
      return;
    }
    out = v->get<double>();
  };
  auto integer = [&](const char* name, std::int64_t& out) {
    const auto* v = field(name);
    if (!v) return;
    if (!v->is_number_integer()) {
      errors.add(name, "must be an integer");
      return;
    }
    out = v->get<std::int64_t>();
  };
  real("MAX_BOOST", record.MAX_BOOST);
  real("MAX_PENALTY", record.MAX_PENALTY);
  integer("STALENESS_DAYS", record.STALENESS_DAYS);
  real("STALENESS_DECAY", record.STALENESS_DECAY);
  integer("RECENT_FAILURE_DAYS", record.RECENT_FAILURE_DAYS);
  real("RECENT_FAILURE_PENALTY", record.RECENT_FAILURE_PENALTY);
  errors.raise_if_any("SourceTrustRecord");
  return record;
}

// ---- TrustStatistics -------------------------------------------------------------

nlohmann::ordered_json TrustStatistics::to_dict() const {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["total_sources"] = total_sources;
  d["verified_sources"] = verified_sources;
  d["reliable_sources"] = reliable_sources;
  d["unreliable_sources"] = unreliable_sources;
  d["stale_sources"] = stale_sources;
  d["total_verifications"] = total_verifications;
  d["avg_success_rate"] = avg_success_rate;
  return d;
}

// ---- SourceTrustTracker ------------------------------------------------------------

SourceTrustTracker::SourceTrustTracker(const base::Clock& clock) : clock_(&clock) {}

std::string SourceTrustTracker::normalize_source_id(std::optional<std::string_view> origin_id,
                                                    OriginType origin_type) {
  if (!origin_id || origin_id->empty()) return "unknown_" + std::string(value_text(origin_type));
  std::string lowered = base::py_lower(*origin_id);
  // The text is lowered into a named local because id may be a view into it and is used until the
  // return.
  std::string_view id = base::py_strip(lowered);
  switch (origin_type) {
    case OriginType::EXTERNAL_URL: {
      std::string_view host = host_part(id);
      return "url:" + std::string(host.substr(0, host.find(':')));
    }
    case OriginType::EXTERNAL_API:
      return "api:" + std::string(host_part(id));
    case OriginType::EXTERNAL_DOCUMENT:
      return "doc:" + strip_credentials(id);
    case OriginType::LLM_GENERATED:
      return "llm:" + strip_credentials(id);
    default:
      return std::string(value_text(origin_type)) + ":" + strip_credentials(id);
  }
}

SourceTrustRecordPtr SourceTrustTracker::get_or_create_record(
    std::optional<std::string_view> origin_id, OriginType origin_type) {
  std::string key = normalize_source_id(origin_id, origin_type);
  // Exclusive from the start, since the lookup may lead to an insertion and two threads must not
  // both create the record.
  std::unique_lock lock(mutex_);
  if (auto* found = records_.find(key)) return *found;
  auto record = std::make_shared<SourceTrustRecord>(key, origin_type, *clock_);
  records_.insert_or_assign(key, record);
  return record;
}

SourceTrustRecordPtr SourceTrustTracker::record_verification(
    std::optional<std::string_view> origin_id, OriginType origin_type,
    VerificationOutcome outcome) {
  std::string key = normalize_source_id(origin_id, origin_type);
  // One exclusive lock covers the lookup, the creation and the counting. Going through
  // get_or_create_record() would let go of the lock in between, and a prune could then remove the
  // record before the outcome is counted.
  std::unique_lock lock(mutex_);
  SourceTrustRecordPtr record;
  if (auto* found = records_.find(key)) {
    record = *found;
  } else {
    record = std::make_shared<SourceTrustRecord>(key, origin_type, *clock_);
    records_.insert_or_assign(key, record);
  }
  record->record_verification(outcome, *clock_);
  return record;
}

double SourceTrustTracker::get_trust_adjustment(std::string_view origin_id,
                                                OriginType origin_type) const {
  return get_trust_adjustment(std::optional<std::string_view>(origin_id), origin_type);
}

double SourceTrustTracker::get_trust_adjustment(std::optional<std::string_view> origin_id,
                                                OriginType origin_type) const {
  std::string key = normalize_source_id(origin_id, origin_type);
  std::shared_lock lock(mutex_);
  const auto* found = records_.find(key);
  // An unknown source gets the same neutral 0.0 as one without verifications, and asking does not
  // create a record.
  if (!found) return 0.0;
  return (*found)->calculate_trust_adjustment(*clock_);
}

SourceTrustRecordPtr SourceTrustTracker::get_record(std::optional<std::string_view> origin_id,
                                                    OriginType origin_type) const {
  std::string key = normalize_source_id(origin_id, origin_type);
  std::shared_lock lock(mutex_);
  const auto* found = records_.find(key);
  // Hands out the record held in the map, not a copy, so later verifications show through the
  // pointer.
  return found ? *found : nullptr;
}

// The predicate runs while the shared lock is held, so it must not call back into a method that
// locks this tracker.
std::vector<SourceTrustRecordPtr> SourceTrustTracker::select(
    const std::function<bool(const SourceTrustRecord&)>& keep) const {
  std::vector<SourceTrustRecordPtr> out;
  std::shared_lock lock(mutex_);
  records_.for_each([&](const std::string&, const SourceTrustRecordPtr& r) {
    if (keep(*r)) out.push_back(r);
  });
  return out;
}

std::vector<SourceTrustRecordPtr> SourceTrustTracker::get_unreliable_sources(
    double threshold) const {
  return select([&](const SourceTrustRecord& r) {
    // The limit is inclusive and applies to the adjustment, not the success rate. Unverified
    // sources score 0.0, so a negative threshold leaves them out.
    return r.calculate_trust_adjustment(*clock_) <= threshold;
  });
}

std::vector<SourceTrustRecordPtr> SourceTrustTracker::get_reliable_sources(
    double threshold) const {
  return select([&](const SourceTrustRecord& r) {
    // As the adjustment includes the evidence weight, a source with few verifications can miss a
    // threshold in spite of a perfect rate.
    return r.calculate_trust_adjustment(*clock_) >= threshold;
  });
}

std::vector<SourceTrustRecordPtr> SourceTrustTracker::get_stale_sources(std::int64_t days) const {
  // The given days override each record's own STALENESS_DAYS, and sources never verified are
  // included.
  return select([&](const SourceTrustRecord& r) { return r.is_stale(days, *clock_); });
}

std::int64_t SourceTrustTracker::prune_old_records(std::int64_t days) {
  std::unique_lock lock(mutex_);
  base::Timestamp now = clock_->now();
  base::Timestamp cutoff(now.us - days * base::kMicrosPerDay);
  std::vector<std::string> doomed;
  records_.for_each([&](const std::string& key, const SourceTrustRecordPtr& r) {
    // Both conditions are needed: an unverified record is always stale, so its age is what
    // protects a newly created one. With days = 30, an old record verified 30.5 days ago is kept,
    // because that floors to 30.
    if (r->first_seen < cutoff && r->is_stale(days, *clock_)) doomed.push_back(key);
  });
  // Keys are collected first and erased afterwards, so the map does not change while it is being
  // walked.
  for (const auto& key : doomed) records_.erase(key);
  return static_cast<std::int64_t>(doomed.size());
}

TrustStatistics SourceTrustTracker::get_statistics() const {
  TrustStatistics stats;
  std::shared_lock lock(mutex_);
  if (records_.empty()) return stats;
  double rate_sum = 0.0;
  records_.for_each([&](const std::string&, const SourceTrustRecordPtr& r) {
    stats.total_sources += 1;
    // Unverified sources are left out of the average, as their placeholder rate of 0.5 would pull
    // it towards the middle.
    if (r->verification_count > 0) {
      stats.verified_sources += 1;
      rate_sum += r->get_success_rate();
    }
    double adjustment = r->calculate_trust_adjustment(*clock_);
    // Counted by adjustment, so evidence matters: before time corrections and limits, three
    // accurate results give 0.2 * 0.4 = 0.08 and miss, while five give 0.12 and count.
    if (adjustment >= 0.1) stats.reliable_sources += 1;
    if (adjustment <= -0.1) stats.unreliable_sources += 1;
    // Uses a fixed 30 days for every record, whatever its own STALENESS_DAYS says.
    if (r->is_stale(30, *clock_)) stats.stale_sources += 1;
    stats.total_verifications += r->verification_count;
  });
  if (stats.verified_sources > 0)
    stats.avg_success_rate =
        base::py_round(rate_sum / static_cast<double>(stats.verified_sources), 3);
  return stats;
}

std::size_t SourceTrustTracker::size() const {
  std::shared_lock lock(mutex_);
  return records_.size();
}

std::vector<std::string> SourceTrustTracker::source_ids() const {
  std::shared_lock lock(mutex_);
  return records_.keys();
}

// ---- the process-wide tracker -----------------------------------------------------

namespace {

// When this module is part of the program, the seam creates trackers of this
// kind from the start.
const bool factory_installed = [] {
  // The constant exists so that this call runs during static initialisation; a tracker is only
  // built when the factory is invoked.
  set_trust_tracker_factory([] { return std::make_shared<SourceTrustTracker>(); });
  return true;
}();

}  // namespace

std::shared_ptr<SourceTrustTracker> get_source_trust_tracker() {
  static std::mutex replace_mutex;
  // Makes the check and the replacement one step among callers of this function, so two of them
  // cannot each install a fresh tracker.
  std::lock_guard guard(replace_mutex);
  (void)factory_installed;
  // The cast gives null when the seam holds no tracker or one of another kind; a new tracker then
  // takes its place.
  if (auto current = std::dynamic_pointer_cast<SourceTrustTracker>(get_trust_tracker()))
    return current;
  auto fresh = std::make_shared<SourceTrustTracker>();
  set_trust_tracker(fresh);
  return fresh;
}

void set_source_trust_tracker(std::shared_ptr<SourceTrustTracker> tracker) {
  // Goes through the same seam that get_source_trust_tracker() reads, so both entry points see the
  // tracker set here.
  set_trust_tracker(std::move(tracker));
}

}  // namespace orvel::core
