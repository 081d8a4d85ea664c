#include "orvel/security/crypto/rotation_policy.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"

namespace orvel::security::crypto::rotation {

namespace {

template <typename E, std::size_t N>
E lookup_value(std::string_view text, const std::array<std::pair<E, const char*>, N>& table,
               const char* enum_name) {
  for (const auto& [member, value] : table)
    if (text == value) return member;
  throw base::ValueError(base::py_repr(text) + " is not a valid " + enum_name);
}

template <typename E, std::size_t N>
const char* value_of(E member, const std::array<std::pair<E, const char*>, N>& table) noexcept {
  for (const auto& [m, value] : table)
    if (m == member) return value;
  return "";
}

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
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

const base::Json& required(const base::Json& data, const char* key) {
  const base::Json* v = member(data, key);
  if (!v) {
    std::string quoted = "'";
    quoted.append(key).push_back('\'');
    throw base::KeyError(quoted);
  }
  return *v;
}

std::string text_of(const base::Json& v, const char* key) {
  if (!v.is_string()) throw base::TypeError(std::string(key) + " must be a string");
  return v.get<std::string>();
}

std::int64_t days_of(const base::Json& v, const char* key) {
  if (!v.is_number_integer()) throw base::TypeError(std::string(key) + " must be an integer");
  return v.get<std::int64_t>();
}

}  // namespace

const char* to_string(PolicyAction v) noexcept { return value_of(v, kActions); }
const char* to_string(KeyType v) noexcept { return value_of(v, kKeyTypes); }
const char* to_string(ViolationType v) noexcept { return value_of(v, kViolations); }
const char* to_string(ComplianceStatus v) noexcept { return value_of(v, kStatuses); }
PolicyAction parse_policy_action(std::string_view t) { return lookup_value(t, kActions, "PolicyAction"); }
KeyType parse_key_type(std::string_view t) { return lookup_value(t, kKeyTypes, "KeyType"); }
ViolationType parse_violation_type(std::string_view t) { return lookup_value(t, kViolations, "ViolationType"); }
ComplianceStatus parse_compliance_status(std::string_view t) {
  return lookup_value(t, kStatuses, "ComplianceStatus");
}

// ---------------------------------------------------------------------------
// DateTime

DateTime DateTime::now(const base::Clock& clock) { return DateTime{clock.now(), 0}; }

DateTime DateTime::parse(std::string_view text) {
  const base::Timestamp instant = base::parse_timestamp(text);
  // An offset follows the time of day: 'Z', or a sign after the date part.
  std::size_t cut = std::string_view::npos;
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
  return DateTime{instant, static_cast<int>((wall.us - instant.us) / base::kMicrosPerSecond)};
}

std::string DateTime::isoformat() const {
  if (!offset_seconds) return base::format_iso_naive(instant);
  std::string out = base::format_iso_naive(instant.plus_micros(std::int64_t{*offset_seconds} * base::kMicrosPerSecond));
  const int off = *offset_seconds;
  const int a = off < 0 ? -off : off;
  char buf[16];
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
  if (p.rotation_interval_days < 1) throw base::ValueError("rotation_interval_days must be at least 1");
  if (p.warning_threshold_days < 0) throw base::ValueError("warning_threshold_days cannot be negative");
  if (p.grace_period_days < 0) throw base::ValueError("grace_period_days cannot be negative");
  if (p.warning_threshold_days >= p.rotation_interval_days)
    throw base::ValueError("warning_threshold_days must be less than rotation_interval_days");
  p.created_at = created_at ? *created_at : DateTime::now(clock);
  return p;
}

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
std::optional<DateTime> read_time(const base::Json& value) {
  if (!base::truthy(value)) return std::nullopt;
  if (!value.is_string()) throw base::TypeError("fromisoformat: argument must be str");
  return DateTime::parse(value.get<std::string>());
}
}  // namespace detail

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
  return create(std::move(p), created, clock);
}

}  // namespace orvel::security::crypto::rotation
