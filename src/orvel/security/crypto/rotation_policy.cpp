/*
 * Grades keys by age against rotation policies and keeps a history of the violations found.
 * Policies built here pass the range checks of RotationPolicy::create and are then registered with
 * a PolicyEnforcer. For a key the enforcer picks one policy, and judge turns the days left to the
 * deadline into a status and an action. judge changes no state: recording, events and blocking are
 * added by its callers. Policies and violations are held by shared pointer, so the records handed
 * out are the enforcer's own. Policies, violations and key assignments can be saved as JSON and
 * loaded again.
 */
#include "orvel/security/crypto/rotation_policy.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"

namespace orvel::security::crypto::rotation {

namespace {

// The static reference is bound on the first call, not at program start, so it does not depend on
// the order in which other static objects are built.
const base::Logger& rotation_policy_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.crypto.rotation_policy");
  return log;
}

// Linear search of a table of member and text pairs. The match is exact, so "warn" is found while
// "WARN" or " warn" ends in the ValueError.
template <typename E, std::size_t N>
E lookup_value(std::string_view text, const std::array<std::pair<E, const char*>, N>& table,
               const char* enum_name) {
  for (const auto& [member, value] : table)
    if (text == value) return member;
  throw base::ValueError(base::py_repr(text) + " is not a valid " + enum_name);
}

// The reverse of lookup_value over the same table, so a text written here reads back as the same
// member. A member with no row gives "" instead of an exception, because the callers are noexcept.
template <typename E, std::size_t N>
const char* value_of(E member, const std::array<std::pair<E, const char*>, N>& table) noexcept {
  for (const auto& [m, value] : table)
    if (m == member) return value;
  return "";
}

// These texts are the saved form of the enumerations: to_dict writes them and from_dict looks them
// up. Changing one makes state saved earlier unreadable, and a new enumerator needs a row here, or
// it is written as "".
constexpr std::array<std::pair<PolicyAction, const char*>, 3> kActions = {
    {{PolicyAction::WARN, "warn"}, {PolicyAction::BLOCK, "block"}, {PolicyAction::AUTO_ROTATE, "auto_rotate"}}};
constexpr std::array<std::pair<KeyType, const char*>, 6> kKeyTypes = {{{KeyType::SIGNING, "signing"},
                                                                       {KeyType::KEM, "kem"},
                                                                       {KeyType::BIOS, "bios"},
                                                                       {KeyType::DEK, "dek"},
                                                                       {KeyType::KEK, "kek"},
                                                                       {KeyType::ALL, "all"}}};
constexpr std::array<std::pair<ViolationType, const char*>, 4> kViolations = {
    {{ViolationType::OVERDUE, "overdue"},
     {ViolationType::EXPIRED, "expired"},
     {ViolationType::APPROACHING, "approaching"},
     {ViolationType::MISSING_POLICY, "missing_policy"}}};
constexpr std::array<std::pair<ComplianceStatus, const char*>, 5> kStatuses = {
    {{ComplianceStatus::COMPLIANT, "compliant"},
     {ComplianceStatus::WARNING, "warning"},
     {ComplianceStatus::OVERDUE, "overdue"},
     {ComplianceStatus::CRITICAL, "critical"},
     {ComplianceStatus::UNKNOWN, "unknown"}}};

// The value under `key`, or null when absent.
const base::Json* member(const base::Json& data, const char* key) {
  // A key that is present with a null value is not absent: the caller gets a pointer to the null.
  // The pointer refers into `data`, so it is valid only while `data` lives unchanged.
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// For fields without a default. The KeyError text is the key in single quotes, such as
// 'policy_id'; the reference returned points into `data`.
const base::Json& required(const base::Json& data, const char* key) {
  const base::Json* v = member(data, key);
  if (!v) {
    std::string quoted = "'";
    quoted.append(key).push_back('\'');
    throw base::KeyError(quoted);
  }
  return *v;
}

// No conversion takes place: a number or a null raises TypeError. An optional text field may
// therefore be left out, but not be given as null.
std::string text_of(const base::Json& v, const char* key) {
  if (!v.is_string()) throw base::TypeError(std::string(key) + " must be a string");
  return v.get<std::string>();
}

// Only JSON integers pass. 90 is accepted, while 90.0, "90" and true raise TypeError, so a
// fraction of a day is refused and not cut off.
std::int64_t days_of(const base::Json& v, const char* key) {
  if (!v.is_number_integer()) throw base::TypeError(std::string(key) + " must be an integer");
  return v.get<std::int64_t>();
}

}  // namespace

const char* to_string(PolicyAction v) noexcept { return value_of(v, kActions); }
const char* to_string(KeyType v) noexcept { return value_of(v, kKeyTypes); }
const char* to_string(ViolationType v) noexcept { return value_of(v, kViolations); }
const char* to_string(ComplianceStatus v) noexcept { return value_of(v, kStatuses); }
// The parsers accept exactly what the matching to_string gives for a listed member; the last
// argument only names the enumeration in the error text.
PolicyAction parse_policy_action(std::string_view t) { return lookup_value(t, kActions, "PolicyAction"); }
KeyType parse_key_type(std::string_view t) { return lookup_value(t, kKeyTypes, "KeyType"); }
ViolationType parse_violation_type(std::string_view t) { return lookup_value(t, kViolations, "ViolationType"); }
ComplianceStatus parse_compliance_status(std::string_view t) {
  return lookup_value(t, kStatuses, "ComplianceStatus");
}

// ---------------------------------------------------------------------------
// DateTime

DateTime DateTime::now(const base::Clock& clock) { return DateTime{clock.now(), 0}; }

// Keeps two things: the instant, and the offset the text was written with, so that isoformat can
// show the same wall time again. A text without an offset gives an empty offset_seconds, which
// isoformat prints without a suffix.
DateTime DateTime::parse(std::string_view text) {
  const base::Timestamp instant = base::parse_timestamp(text);
  // An offset follows the time of day: 'Z', or a sign after the date part.
  std::size_t cut = std::string_view::npos;
  // Searches from the end and stops at index 10, because the first ten characters of
  // "2024-01-01T12:00:00+02:00" are the date and its hyphens would pass for a minus sign. In that
  // text the '+' at index 19 is found.
  for (std::size_t i = text.size(); i > 10; --i) {
    const char c = text[i - 1];
    if (c == 'Z' || c == 'z' || c == '+' || c == '-') {
      cut = i - 1;
      break;
    }
  }
  if (cut == std::string_view::npos) return DateTime{instant, std::nullopt};
  // The same wall time read as UTC, less the instant, is the offset.
  const base::Timestamp wall = base::parse_timestamp(text.substr(0, cut));
  // For "2024-01-01T12:00:00+02:00" the wall time is 12:00 and the instant 10:00 UTC, so the
  // difference is 7200 seconds. With a 'Z' both are equal and the offset is 0, which is not the
  // same as no offset.
  return DateTime{instant, static_cast<int>((wall.us - instant.us) / base::kMicrosPerSecond)};
}

// The stored instant is shifted by the offset first, so the digits printed are the local wall time
// and the suffix tells how far it lies from UTC. An offset of 0 is written "+00:00", not "Z".
std::string DateTime::isoformat() const {
  if (!offset_seconds) return base::format_iso_naive(instant);
  std::string out = base::format_iso_naive(instant.plus_micros(std::int64_t{*offset_seconds} * base::kMicrosPerSecond));
  const int off = *offset_seconds;
  // The sign is split off so that the divisions work on a positive number: -19800 gives a = 19800,
  // hours 5, minutes 30, and the text "-05:30".
  const int a = off < 0 ? -off : off;
  char buf[16];
  // Seconds are printed only for an offset that is not a whole number of minutes; the longer form,
  // as in "+01:02:03", still fits the buffer.
  if (a % 60 != 0)
    std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60, a % 60);
  else
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + buf;
}

// ---------------------------------------------------------------------------
// RotationPolicy

RotationPolicy RotationPolicy::create(RotationPolicy p, std::optional<DateTime> created_at,
                                      const base::Clock& clock) {
  // The range checks that judge relies on are made here, since add_policy tests only for null. The
  // warning must be shorter than the interval, otherwise a freshly rotated key would already be in
  // its warning period: with interval 14, a warning of 13 passes and 14 is refused. Zero is
  // allowed for warning and grace.
  if (p.rotation_interval_days < 1) throw base::ValueError("rotation_interval_days must be at least 1");
  if (p.warning_threshold_days < 0) throw base::ValueError("warning_threshold_days cannot be negative");
  if (p.grace_period_days < 0) throw base::ValueError("grace_period_days cannot be negative");
  if (p.warning_threshold_days >= p.rotation_interval_days)
    throw base::ValueError("warning_threshold_days must be less than rotation_interval_days");
  // The creation time comes from the argument or the clock; a created_at already set inside `p` is
  // overwritten. Its updated_at is left as it was.
  p.created_at = created_at ? *created_at : DateTime::now(clock);
  return p;
}

// Writes the form that from_dict reads, with enumerations as texts and times in ISO form. A policy
// that was never updated gets a null updated_at, which detail::read_time turns back into an empty
// value.
base::Json RotationPolicy::to_dict() const {
  base::Json j = base::Json::object();
  j["policy_id"] = policy_id;
  j["name"] = name;
  j["description"] = description;
  j["key_type"] = to_string(key_type);
  j["rotation_interval_days"] = rotation_interval_days;
  j["warning_threshold_days"] = warning_threshold_days;
  j["grace_period_days"] = grace_period_days;
  j["action_on_overdue"] = to_string(action_on_overdue);
  j["action_on_expired"] = to_string(action_on_expired);
  j["enabled"] = enabled;
  j["created_at"] = created_at.isoformat();
  j["updated_at"] = updated_at ? base::Json(updated_at->isoformat()) : base::Json(nullptr);
  j["metadata"] = metadata;
  return j;
}

namespace detail {
// For optional times: a value that is not truthy, such as the null written by to_dict, means no
// time. Anything else must be a string, and a malformed one fails in DateTime::parse.
std::optional<DateTime> read_time(const base::Json& value) {
  if (!base::truthy(value)) return std::nullopt;
  if (!value.is_string()) throw base::TypeError("fromisoformat: argument must be str");
  return DateTime::parse(value.get<std::string>());
}
}  // namespace detail

// Four fields are required: policy_id, name, key_type and rotation_interval_days. The others keep
// the struct's defaults when absent, but a value that is present must have the right type.
// Metadata is taken as it comes.
RotationPolicy RotationPolicy::from_dict(const base::Json& data, const base::Clock& clock) {
  if (!data.is_object()) throw base::TypeError("policy data must be a mapping");
  RotationPolicy p;
  p.policy_id = text_of(required(data, "policy_id"), "policy_id");
  p.name = text_of(required(data, "name"), "name");
  if (const auto* v = member(data, "description")) p.description = text_of(*v, "description");
  p.key_type = parse_key_type(text_of(required(data, "key_type"), "key_type"));
  p.rotation_interval_days = days_of(required(data, "rotation_interval_days"), "rotation_interval_days");
  if (const auto* v = member(data, "warning_threshold_days")) p.warning_threshold_days = days_of(*v, "warning_threshold_days");
  if (const auto* v = member(data, "grace_period_days")) p.grace_period_days = days_of(*v, "grace_period_days");
  if (const auto* v = member(data, "action_on_overdue")) p.action_on_overdue = parse_policy_action(text_of(*v, "action_on_overdue"));
  if (const auto* v = member(data, "action_on_expired")) p.action_on_expired = parse_policy_action(text_of(*v, "action_on_expired"));
  if (const auto* v = member(data, "enabled")) {
    if (!v->is_boolean()) throw base::TypeError("enabled must be a bool");
    p.enabled = v->get<bool>();
  }
  std::optional<DateTime> created;
  if (const auto* v = member(data, "created_at")) created = detail::read_time(*v);
  if (const auto* v = member(data, "updated_at")) p.updated_at = detail::read_time(*v);
  if (const auto* v = member(data, "metadata")) p.metadata = *v;
  // Loading ends in create, so saved data meets the same range checks as a new policy. A missing
  // or empty created_at becomes the current time of `clock`.
  return create(std::move(p), created, clock);
}

// ---------------------------------------------------------------------------
// PolicyViolation and ComplianceReport

base::Json PolicyViolation::to_dict() const {
  base::Json j = base::Json::object();
  j["violation_id"] = violation_id;
  j["policy_id"] = policy_id;
  j["key_id"] = key_id;
  j["key_type"] = to_string(key_type);
  j["violation_type"] = to_string(violation_type);
  j["detected_at"] = detected_at.isoformat();
  j["key_age_days"] = key_age_days;
  j["days_overdue"] = days_overdue;
  j["action_taken"] = to_string(action_taken);
  j["resolved"] = resolved;
  j["resolved_at"] = resolved_at ? base::Json(resolved_at->isoformat()) : base::Json(nullptr);
  j["notes"] = notes;
  return j;
}

// Fields are required except resolved, resolved_at and notes, which describe what happened after
// detection. Numbers and texts are taken over without comparing them with each other or with a
// policy.
PolicyViolation PolicyViolation::from_dict(const base::Json& data) {
  if (!data.is_object()) throw base::TypeError("violation data must be a mapping");
  PolicyViolation v;
  v.violation_id = text_of(required(data, "violation_id"), "violation_id");
  v.policy_id = text_of(required(data, "policy_id"), "policy_id");
  v.key_id = text_of(required(data, "key_id"), "key_id");
  v.key_type = parse_key_type(text_of(required(data, "key_type"), "key_type"));
  v.violation_type = parse_violation_type(text_of(required(data, "violation_type"), "violation_type"));
  const base::Json& detected = required(data, "detected_at");
  // Read through text_of and not detail::read_time, because a violation must have a detection
  // time: null raises TypeError here, where it would count as "no time" for resolved_at.
  v.detected_at = DateTime::parse(text_of(detected, "detected_at"));
  v.key_age_days = days_of(required(data, "key_age_days"), "key_age_days");
  v.days_overdue = days_of(required(data, "days_overdue"), "days_overdue");
  v.action_taken = parse_policy_action(text_of(required(data, "action_taken"), "action_taken"));
  if (const auto* r = member(data, "resolved")) {
    if (!r->is_boolean()) throw base::TypeError("resolved must be a bool");
    v.resolved = r->get<bool>();
  }
  if (const auto* r = member(data, "resolved_at")) v.resolved_at = detail::read_time(*r);
  if (const auto* n = member(data, "notes")) v.notes = text_of(*n, "notes");
  return v;
}

base::Json ComplianceReport::to_dict() const {
  base::Json j = base::Json::object();
  j["generated_at"] = generated_at.isoformat();
  j["overall_status"] = to_string(overall_status);
  j["total_keys"] = total_keys;
  j["compliant_keys"] = compliant_keys;
  j["warning_keys"] = warning_keys;
  j["overdue_keys"] = overdue_keys;
  j["critical_keys"] = critical_keys;
  // Both lists start as explicit arrays, so a report without entries shows [] and not null.
  base::Json list = base::Json::array();
  for (const auto& v : active_violations) list.push_back(v.to_dict());
  j["active_violations"] = std::move(list);
  base::Json recs = base::Json::array();
  for (const auto& r : recommendations) recs.push_back(r);
  j["recommendations"] = std::move(recs);
  return j;
}

// ---------------------------------------------------------------------------
// PolicyEnforcer: registry, assignments, events

void PolicyEnforcer::emit_event(const std::string& event_type, const base::Json& data) const {
  // Without a callback an event is dropped, not queued. Callers change the enforcer's state before
  // they emit, so the callback sees the new state.
  if (!callback_) return;
  // A copy, so a callback that replaces itself runs to its end.
  const EventCallback callback = callback_;
  // A failing listener must not undo or interrupt the operation that emitted the event, so
  // exceptions stop here and leave only a debug line. The second handler covers thrown objects
  // that do not derive from std::exception.
  try {
    callback(event_type, data);
  } catch (const std::exception& e) {
    rotation_policy_logger()->debug("Rotation policy event callback failed: {}", e.what());
  } catch (...) {
    rotation_policy_logger()->debug("Rotation policy event callback failed: {}", "unknown error");
  }
}

// Adds a policy or replaces the one with the same policy_id. The enforcer keeps the caller's own
// object: a replacement stamps updated_at on it, and a later change made through the caller's
// pointer takes effect at the next check.
void PolicyEnforcer::add_policy(PolicyPtr policy) {
  if (!policy) throw base::ValueError("policy must not be null");
  const bool is_update = policies_.contains(policy->policy_id);
  if (is_update) policy->updated_at = DateTime::now(*clock_);
  // The pointer is copied and not moved, because the event data below still reads from `policy`.
  policies_.insert_or_assign(policy->policy_id, policy);
  base::Json data = base::Json::object();
  data["policy_id"] = policy->policy_id;
  data["policy_name"] = policy->name;
  data["key_type"] = to_string(policy->key_type);
  data["rotation_interval_days"] = policy->rotation_interval_days;
  data["is_update"] = is_update;
  emit_event("POLICY_ADDED", data);
}

// Also drops the key assignments that name this policy; those keys then fall back to a policy
// matching their type, if there is one. An unknown id returns false and emits nothing.
bool PolicyEnforcer::remove_policy(const std::string& policy_id) {
  std::optional<PolicyPtr> removed = policies_.pop(policy_id);
  if (!removed) return false;
  std::vector<std::string> dropped;
  // The keys are collected first and erased afterwards, so that the map is not changed while
  // for_each walks it.
  key_policy_map_.for_each([&](const std::string& key, const std::string& pid) {
    if (pid == policy_id) dropped.push_back(key);
  });
  for (const auto& key : dropped) key_policy_map_.erase(key);
  base::Json data = base::Json::object();
  data["policy_id"] = policy_id;
  // `removed` still holds the policy, so its name can be read although the registry no longer has
  // it.
  data["policy_name"] = (*removed)->name;
  emit_event("POLICY_REMOVED", data);
  return true;
}

// Null when the id is unknown. Disabled policies are returned too, and the result is the shared
// object, not a copy.
PolicyEnforcer::PolicyPtr PolicyEnforcer::get_policy(const std::string& policy_id) const {
  const PolicyPtr* p = policies_.find(policy_id);
  return p ? *p : nullptr;
}

std::vector<PolicyEnforcer::PolicyPtr> PolicyEnforcer::list_policies(bool enabled_only) const {
  std::vector<PolicyPtr> out;
  out.reserve(policies_.size());
  policies_.for_each([&](const std::string&, const PolicyPtr& p) {
    if (!enabled_only || p->enabled) out.push_back(p);
  });
  return out;
}

// The policy must already be registered, though it may be disabled. Assigning a key again replaces
// its earlier assignment, and no event is emitted.
void PolicyEnforcer::assign_policy_to_key(const std::string& key_id, const std::string& policy_id) {
  if (!policies_.contains(policy_id)) throw base::ValueError("Policy '" + policy_id + "' not found");
  key_policy_map_.insert_or_assign(key_id, policy_id);
}

// An explicit assignment wins, even when the policy's key_type differs from the key's. If the
// assigned policy is disabled or not registered, the search goes on by type. Null means that no
// enabled policy applies.
PolicyEnforcer::PolicyPtr PolicyEnforcer::get_policy_for_key(const std::string& key_id, KeyType key_type) const {
  if (const std::string* assigned = key_policy_map_.find(key_id)) {
    if (const PolicyPtr* p = policies_.find(*assigned); p && (*p)->enabled) return *p;
  }
  PolicyPtr found;
  policies_.for_each([&](const std::string&, const PolicyPtr& p) {
    // The test of `found` keeps the first match while the walk continues. ALL counts as much as
    // the exact type, so whichever of the two the map yields first is used.
    if (!found && p->enabled && (p->key_type == key_type || p->key_type == KeyType::ALL)) found = p;
  });
  return found;
}

// ---------------------------------------------------------------------------
// PolicyEnforcer: compliance

ComplianceCheck PolicyEnforcer::judge(const std::string& key_id, KeyType key_type, const DateTime& created_at,
                                      const std::optional<DateTime>& last_rotated_at) const {
  // The shared pointer taken here keeps the policy alive until the result is built. A key without
  // a policy gets a default check with no violation, so nothing is recorded or blocked for it.
  const PolicyPtr policy = get_policy_for_key(key_id, key_type);
  if (!policy) return {};
  const DateTime now = DateTime::now(*clock_);
  // A rotation restarts the count: once last_rotated_at is given, the creation date plays no part
  // in age or deadline.
  const DateTime key_date = (last_rotated_at ? *last_rotated_at : created_at).as_aware();
  const std::int64_t key_age_days = base::floor_days(now.instant.us - key_date.instant.us);
  const std::int64_t deadline_us = key_date.instant.us + policy->rotation_interval_us();
  // Whole days left until the deadline, negative once it has passed. With interval 90, warning 14
  // and grace 7, a key aged exactly 80 days has d = 10, and one aged 95 days has d = -5.
  const std::int64_t d = base::floor_days(deadline_us - now.instant.us);
  const std::int64_t w = policy->warning_threshold_days;
  const std::int64_t g = policy->grace_period_days;

  ComplianceCheck out;
  PolicyViolation v;
  // The tests run from most to least time left, each relying on the ones before. With interval 90,
  // warning 14 and grace 7: age 75 gives d = 15 and no violation, ages 76 to 89 warn, 90 to 96 are
  // overdue, and from 97 on the key is critical. A warning threshold of 0 leaves no warning stage.
  if (d > w) return out;
  if (d > 0) {
    out.status = ComplianceStatus::WARNING;
    v.violation_type = ViolationType::APPROACHING;
    // The approaching stage has a fixed action: the policy's configured actions apply only from
    // the deadline on, so a key that is merely due soon is never blocked or auto-rotated.
    v.action_taken = PolicyAction::WARN;
    v.notes = "Key approaches rotation deadline in " + std::to_string(d) + " days";
  } else if (d > -g) {
    out.status = ComplianceStatus::OVERDUE;
    v.violation_type = ViolationType::OVERDUE;
    v.action_taken = policy->action_on_overdue;
    v.notes = "Key overdue for rotation by " + std::to_string(-d) + " days (grace period: " + std::to_string(g) +
              " days)";
  } else {
    out.status = ComplianceStatus::CRITICAL;
    v.violation_type = ViolationType::EXPIRED;
    v.action_taken = policy->action_on_expired;
    v.notes = "Key critically overdue for rotation by " + std::to_string(-d) + " days (past " + std::to_string(g) +
              "-day grace period)";
  }
  // Reached only when there is a violation. The id is random, 16 bytes written as hex, and is
  // drawn anew by each call, so judging the same key twice gives two different ids.
  const std::vector<std::uint8_t> id = base::random_bytes(16);
  v.violation_id = base::hex_encode(id.data(), id.size());
  v.policy_id = policy->policy_id;
  v.key_id = key_id;
  v.key_type = key_type;
  v.detected_at = now;
  v.key_age_days = key_age_days;
  // Negative while the deadline is still ahead: a key with 10 days left carries -10.
  v.days_overdue = -d;
  out.violation = std::move(v);
  return out;
}

ComplianceCheck PolicyEnforcer::check_key_compliance(const std::string& key_id, KeyType key_type,
                                                     const DateTime& created_at,
                                                     const std::optional<DateTime>& last_rotated_at,
                                                     bool record) {
  ComplianceCheck out = judge(key_id, key_type, created_at, last_rotated_at);
  // The violation is copied into the history, so resolving the stored record later does not alter
  // the check returned here. With `record` false the call leaves neither a history entry nor an
  // event.
  if (record && out.violation) record_violation(*out.violation);
  return out;
}

void PolicyEnforcer::record_violation(PolicyViolation violation) {
  auto stored = std::make_shared<PolicyViolation>(std::move(violation));
  // The newest record goes to the back and the oldest are dropped from the front. A loop is
  // needed, not a single removal, because from_dict loads a saved history without trimming it.
  // `stored` keeps the record alive for the event below.
  violations_.push_back(stored);
  while (violations_.size() > static_cast<std::size_t>(MAX_VIOLATION_HISTORY)) violations_.pop_front();
  const char* event_type = nullptr;
  switch (stored->violation_type) {
    case ViolationType::APPROACHING:
      event_type = "POLICY_VIOLATION_WARNING";
      break;
    case ViolationType::OVERDUE:
      event_type = "POLICY_VIOLATION_OVERDUE";
      break;
    case ViolationType::EXPIRED:
      event_type = "POLICY_VIOLATION_CRITICAL";
      break;
    // Such a record stays in the history but has no event of its own.
    case ViolationType::MISSING_POLICY:
      return;
  }
  base::Json data = base::Json::object();
  data["violation_id"] = stored->violation_id;
  data["policy_id"] = stored->policy_id;
  data["key_id"] = stored->key_id;
  data["key_type"] = to_string(stored->key_type);
  data["violation_type"] = to_string(stored->violation_type);
  data["key_age_days"] = stored->key_age_days;
  data["days_overdue"] = stored->days_overdue;
  data["action_taken"] = to_string(stored->action_taken);
  data["notes"] = stored->notes;
  emit_event(event_type, data);
}

// Asking has an effect: a violation found here is recorded and announced whether or not it blocks.
// When it blocks, listeners get the violation event first and POLICY_KEY_BLOCKED second, both with
// the same violation_id. The reason returned is the violation's notes, and it is empty when the
// operation may go on.
std::pair<bool, std::optional<std::string>> PolicyEnforcer::should_block_operation(
    const std::string& key_id, KeyType key_type, const DateTime& created_at,
    const std::optional<DateTime>& last_rotated_at) {
  const ComplianceCheck check = check_key_compliance(key_id, key_type, created_at, last_rotated_at, true);
  if (!check.violation || check.violation->action_taken != PolicyAction::BLOCK) return {false, std::nullopt};
  base::Json data = base::Json::object();
  data["key_id"] = key_id;
  data["key_type"] = to_string(key_type);
  data["violation_id"] = check.violation->violation_id;
  data["policy_id"] = check.violation->policy_id;
  data["reason"] = check.violation->notes;
  emit_event("POLICY_KEY_BLOCKED", data);
  return {true, check.violation->notes};
}

bool PolicyEnforcer::should_auto_rotate(const std::string& key_id, KeyType key_type, const DateTime& created_at,
                                        const std::optional<DateTime>& last_rotated_at) {
  // Uses judge directly, so a scheduler may poll this without filling the history or emitting
  // events.
  const ComplianceCheck check = judge(key_id, key_type, created_at, last_rotated_at);
  return check.violation && check.violation->action_taken == PolicyAction::AUTO_ROTATE;
}

std::optional<DateTime> PolicyEnforcer::get_next_rotation_date(const std::string& key_id, KeyType key_type,
                                                               const DateTime& created_at,
                                                               const std::optional<DateTime>& last_rotated_at) const {
  const PolicyPtr policy = get_policy_for_key(key_id, key_type);
  if (!policy) return std::nullopt;
  // The same start date and interval as the deadline in judge; the two must stay in step. A key
  // created on 1 January of a common year with a 90-day interval is due on 1 April. The date may
  // lie in the past for an overdue key.
  return (last_rotated_at ? *last_rotated_at : created_at).as_aware().plus_micros(policy->rotation_interval_us());
}

// ---------------------------------------------------------------------------
// PolicyEnforcer: violation history

namespace {
// Appends to the detection text and keeps it; empty notes add nothing, not even the separator.
void append_resolution(PolicyViolation& v, const std::string& notes) {
  if (!notes.empty()) v.notes += " | Resolution: " + notes;
}
}  // namespace

// Returns false without an event when the id is not in the history, for instance after the record
// was trimmed. Resolving a record a second time renews resolved_at, appends the notes again and
// emits another event.
bool PolicyEnforcer::resolve_violation(const std::string& violation_id, const std::string& notes) {
  ViolationPtr found;
  for (const auto& v : violations_) {
    if (v->violation_id == violation_id) {
      found = v;
      break;
    }
  }
  if (!found) return false;
  // `found` shares ownership of the record, so the change shows up for holders of pointers from
  // get_violations.
  found->resolved = true;
  found->resolved_at = DateTime::now(*clock_);
  append_resolution(*found, notes);
  base::Json data = base::Json::object();
  data["violation_id"] = found->violation_id;
  data["policy_id"] = found->policy_id;
  data["key_id"] = found->key_id;
  data["key_type"] = to_string(found->key_type);
  data["resolution_notes"] = notes;
  emit_event("POLICY_VIOLATION_RESOLVED", data);
  return true;
}

std::int64_t PolicyEnforcer::resolve_violations_for_key(const std::string& key_id, const std::string& notes) {
  // One time is taken before the loop, so the records resolved together carry the same
  // resolved_at.
  const DateTime now = DateTime::now(*clock_);
  base::Json ids = base::Json::array();
  for (const auto& v : violations_) {
    // Records already resolved are passed over and keep their first time and notes; they are not
    // counted either.
    if (v->key_id != key_id || v->resolved) continue;
    v->resolved = true;
    v->resolved_at = now;
    append_resolution(*v, notes);
    ids.push_back(v->violation_id);
  }
  // Counted before `ids` is moved into the event data. The batch gives one event with the list of
  // ids, where resolve_violation sends a single violation_id, and no event at all when nothing was
  // open.
  const auto count = static_cast<std::int64_t>(ids.size());
  if (count > 0) {
    base::Json data = base::Json::object();
    data["key_id"] = key_id;
    data["violations_resolved"] = count;
    data["violation_ids"] = std::move(ids);
    data["resolution_notes"] = notes;
    emit_event("POLICY_VIOLATION_RESOLVED", data);
  }
  return count;
}

// A record must pass every filter given. The result keeps the order of the history and holds the
// stored records themselves, so a later resolution is visible through it.
std::vector<PolicyEnforcer::ViolationPtr> PolicyEnforcer::get_violations(const std::optional<std::string>& key_id,
                                                                         const std::optional<std::string>& policy_id,
                                                                         bool unresolved_only,
                                                                         const std::optional<DateTime>& since) const {
  std::vector<ViolationPtr> out;
  for (const auto& v : violations_) {
    // An empty id text counts as no filter, the same as an absent one.
    if (key_id && !key_id->empty() && v->key_id != *key_id) continue;
    if (policy_id && !policy_id->empty() && v->policy_id != *policy_id) continue;
    if (unresolved_only && v->resolved) continue;
    // The bound is inclusive: a record detected exactly at `since` is kept. Instants are compared,
    // so differing offsets do not matter.
    if (since && v->detected_at.instant < since->instant) continue;
    out.push_back(v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// PolicyEnforcer: report and saved state

ComplianceReport PolicyEnforcer::generate_compliance_report(const std::vector<ReportKey>& keys) const {
  ComplianceReport r;
  r.generated_at = DateTime::now(*clock_);
  r.total_keys = static_cast<std::int64_t>(keys.size());
  for (const auto& key : keys) {
    // Judged without recording: making a report adds nothing to the history and emits no event.
    ComplianceCheck check = judge(key.key_id, key.key_type, key.created_at, key.last_rotated_at);
    switch (check.status) {
      case ComplianceStatus::COMPLIANT:
      // Counted as compliant, so the four counters add up to total_keys.
      case ComplianceStatus::UNKNOWN:
        ++r.compliant_keys;
        break;
      case ComplianceStatus::WARNING:
        ++r.warning_keys;
        break;
      case ComplianceStatus::OVERDUE:
        ++r.overdue_keys;
        if (check.violation)
          r.recommendations.push_back("Rotate key '" + key.key_id + "' - overdue by " +
                                      std::to_string(check.violation->days_overdue) + " days");
        break;
      case ComplianceStatus::CRITICAL:
        ++r.critical_keys;
        if (check.violation)
          r.recommendations.push_back("URGENT: Rotate key '" + key.key_id + "' immediately - " +
                                      std::to_string(check.violation->days_overdue) + " days past deadline");
        break;
    }
    // Comes after the switch because it moves the violation away, and the recommendation texts
    // above still read days_overdue from it.
    if (check.violation) r.active_violations.push_back(std::move(*check.violation));
  }
  // The worst status found decides: one critical key among fifty compliant ones makes the whole
  // report CRITICAL. An empty key list gives COMPLIANT.
  if (r.critical_keys > 0)
    r.overall_status = ComplianceStatus::CRITICAL;
  else if (r.overdue_keys > 0)
    r.overall_status = ComplianceStatus::OVERDUE;
  else if (r.warning_keys > 0)
    r.overall_status = ComplianceStatus::WARNING;
  else
    r.overall_status = ComplianceStatus::COMPLIANT;
  // The hint about missing policies is given even when no keys were passed. With policies in place
  // and no keys, the recommendations stay empty.
  if (policies_.empty())
    r.recommendations.emplace_back(
        "No rotation policies defined. Consider adding policies for security compliance.");
  else if (r.recommendations.empty() && !keys.empty())
    r.recommendations.emplace_back("All keys comply with rotation policies.");
  return r;
}

// Saves policies, history and assignments. The callback and the clock are not part of it;
// from_dict takes the clock as an argument, and a callback has to be set again after loading.
base::Json PolicyEnforcer::to_dict() const {
  base::Json policies = base::Json::object();
  policies_.for_each([&](const std::string& id, const PolicyPtr& p) { policies[id] = p->to_dict(); });
  base::Json violations = base::Json::array();
  for (const auto& v : violations_) violations.push_back(v->to_dict());
  base::Json keys = base::Json::object();
  key_policy_map_.for_each([&](const std::string& key, const std::string& pid) { keys[key] = pid; });
  base::Json j = base::Json::object();
  j["policies"] = std::move(policies);
  j["violations"] = std::move(violations);
  j["key_policy_map"] = std::move(keys);
  return j;
}

std::string PolicyEnforcer::to_json() const {
  base::JsonStyle style;
  style.indent = 2;
  return base::dumps(to_dict(), style);
}

// Sections may be missing and are then left empty, but one that is present must have the right
// shape. Records go straight into the containers and not through add_policy or record_violation,
// so loading emits no events and stamps no updated_at. An error in any record throws, and no
// enforcer is returned.
PolicyEnforcer PolicyEnforcer::from_dict(const base::Json& data, const base::Clock& clock) {
  if (!data.is_object()) throw base::TypeError("enforcer state must be a mapping");
  PolicyEnforcer e(clock);
  if (const auto* policies = member(data, "policies")) {
    if (!policies->is_object()) throw base::TypeError("'policies' must be a mapping of policy records");
    for (auto it = policies->begin(); it != policies->end(); ++it)
      e.policies_.insert_or_assign(it.key(),
                                   std::make_shared<RotationPolicy>(RotationPolicy::from_dict(it.value(), clock)));
  }
  if (const auto* violations = member(data, "violations")) {
    if (!violations->is_array()) throw base::TypeError("'violations' must be a list of violation records");
    for (const auto& v : *violations)
      e.violations_.push_back(std::make_shared<PolicyViolation>(PolicyViolation::from_dict(v)));
  }
  if (const auto* keys = member(data, "key_policy_map")) {
    if (!keys->is_object()) throw base::TypeError("'key_policy_map' must be a mapping of key ids to policy ids");
    for (auto it = keys->begin(); it != keys->end(); ++it) {
      // Only the type is checked here, not whether the policy exists; get_policy_for_key falls
      // back to a match by type for an id it cannot find.
      if (!it.value().is_string()) throw base::TypeError("'key_policy_map' must map key ids to policy ids");
      e.key_policy_map_.insert_or_assign(it.key(), it.value().get<std::string>());
    }
  }
  return e;
}

PolicyEnforcer PolicyEnforcer::from_json(std::string_view json_str, const base::Clock& clock) {
  base::Json data;
  // Only the decoding is inside the try. A ValueError from from_dict, such as a rotation interval
  // of 0, therefore reaches the caller as it is and is not mistaken for malformed JSON.
  try {
    data = base::loads(json_str);
  } catch (const base::ValueError& e) {
    throw EnforcerStateDecodeError(e.what());
  }
  return from_dict(data, clock);
}

// ---------------------------------------------------------------------------
// Default and strict policies, the package-signing gate

namespace {
// Shared by the factories below, and built through create, so a caller's rotation_days is checked
// against the fixed warning period. The texts are copied into the policy, so the pointers need to
// last only for this call.
RotationPolicy make_policy(const char* id, const char* name, KeyType type, const char* description,
                           std::int64_t days, std::int64_t warning, std::int64_t grace, PolicyAction overdue,
                           PolicyAction expired, const base::Clock& clock) {
  RotationPolicy p;
  p.policy_id = id;
  p.name = name;
  p.key_type = type;
  p.description = description;
  p.rotation_interval_days = days;
  p.warning_threshold_days = warning;
  p.grace_period_days = grace;
  p.action_on_overdue = overdue;
  p.action_on_expired = expired;
  return RotationPolicy::create(std::move(p), std::nullopt, clock);
}
}  // namespace

// The warning period is fixed at 14 days, so rotation_days must be at least 15 or create throws.
// With 90 days, warnings start at age 76, the key is overdue from 90, and action_on_expired
// applies from 97. The policy id is fixed too: adding a second one to an enforcer replaces the
// first.
RotationPolicy create_default_signing_policy(std::int64_t rotation_days, PolicyAction action_on_expired,
                                             const base::Clock& clock) {
  return make_policy("default-signing", "Default Signing Key Rotation", KeyType::SIGNING,
                     "Standard quarterly rotation for hybrid signing keys (Ed25519 + ML-DSA-65)", rotation_days, 14,
                     7, PolicyAction::WARN, action_on_expired, clock);
}

RotationPolicy create_default_kem_policy(std::int64_t rotation_days, PolicyAction action_on_expired,
                                         const base::Clock& clock) {
  return make_policy("default-kem", "Default KEM Key Rotation", KeyType::KEM,
                     "Standard quarterly rotation for hybrid KEM keys (X25519 + Kyber-1024)", rotation_days, 14, 7,
                     PolicyAction::WARN, action_on_expired, clock);
}

// Longer periods than for signing keys: 30 days of warning and 14 of grace, so rotation_days must
// be at least 31. With 365 days the stages begin at ages 335, 365 and 379.
RotationPolicy create_default_bios_policy(std::int64_t rotation_days, PolicyAction action_on_expired,
                                          const base::Clock& clock) {
  return make_policy("default-bios", "Default BIOS Key Rotation", KeyType::BIOS,
                     "Annual rotation for BIOS hybrid integrity keys", rotation_days, 30, 14, PolicyAction::WARN,
                     action_on_expired, clock);
}

// With DEFAULT_DEK_ROTATION_DAYS, 90, the 14-day warning starts at age 76 and the 7-day grace
// period ends at 97.
RotationPolicy create_default_dek_policy(std::int64_t rotation_days, PolicyAction action_on_expired,
                                         const base::Clock& clock) {
  return make_policy("default-dek", "Default DEK Rotation", KeyType::DEK,
                     "Quarterly rotation for storage Data Encryption Key. Heavy operation: re-encrypts all records. "
                     "SEC-14 (Clarionbound: 90-day default, NIST SP 800-57).",
                     rotation_days, 14, 7, PolicyAction::WARN, action_on_expired, clock);
}

// The warning and grace periods equal those of the BIOS policy, so with DEFAULT_KEK_ROTATION_DAYS,
// 365, the key is reported as approaching from age 335 and as expired from 379.
RotationPolicy create_default_kek_policy(std::int64_t rotation_days, PolicyAction action_on_expired,
                                         const base::Clock& clock) {
  return make_policy("default-kek", "Default KEK Rotation", KeyType::KEK,
                     "Annual rotation for storage Key Encryption Key. Lightweight: re-wraps DEK only, no record "
                     "re-encryption. New recovery key issued. SEC-14 (Clarionbound: 365-day default).",
                     rotation_days, 30, 14, PolicyAction::WARN, action_on_expired, clock);
}

// Rotation is requested while the key is overdue, and use is blocked once the short grace period
// has run out. With 30 days: warnings from age 23, auto-rotate from 30 to 32, block from 33.
// rotation_days must be at least 8, as the warning takes 7.
RotationPolicy create_strict_policy(const std::string& policy_id, const std::string& name, KeyType key_type,
                                    std::int64_t rotation_days, const base::Clock& clock) {
  const std::string description =
      "Strict " + std::to_string(rotation_days) + "-day rotation with auto-rotate on overdue";
  return make_policy(policy_id.c_str(), name.c_str(), key_type, description.c_str(), rotation_days, 7, 3,
                     PolicyAction::AUTO_ROTATE, PolicyAction::BLOCK, clock);
}

// Only a BLOCK action stops the signing. A key that is overdue under a WARN action, or has no
// policy, is allowed, and the result still carries the status and any violation for the caller to
// show.
SigningGateResult check_signing_key_before_package(PolicyEnforcer& enforcer, const std::string& key_id,
                                                   const DateTime& key_created_at,
                                                   const std::optional<DateTime>& key_last_rotated_at,
                                                   bool raise_on_block) {
  const auto [blocked, reason] =
      enforcer.should_block_operation(key_id, KeyType::SIGNING, key_created_at, key_last_rotated_at);
  // The first call tells only whether to block and why, so the key is checked again for its status
  // and violation. `record` is false because the first call has already put this finding into the
  // history.
  ComplianceCheck check =
      enforcer.check_key_compliance(key_id, KeyType::SIGNING, key_created_at, key_last_rotated_at, false);
  if (!blocked) return {check.status, std::move(check.violation), true};
  if (!raise_on_block) return {check.status, std::move(check.violation), false};
  // Looked up again only to name the policy in the exception. An event callback may have removed
  // or disabled it since the check, hence the fallback text "unknown".
  const auto policy = enforcer.get_policy_for_key(key_id, KeyType::SIGNING);
  throw PolicyBlockedError("Package signing blocked by policy: " + reason.value_or(""),
                           policy ? policy->policy_id : "unknown", key_id, std::move(check.violation));
}

}  // namespace orvel::security::crypto::rotation
