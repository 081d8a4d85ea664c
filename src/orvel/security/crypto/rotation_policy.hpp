#pragma once
// Key rotation policies: how long a key of one type may live before it must
// be rotated, when it starts to near that deadline, how long past it an
// overdue key is tolerated, and what follows (warn, block, rotate).
// Logs under "orvel.security.crypto.rotation_policy".
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/base/time.hpp"
#include "orvel/security/crypto/rotation_defaults.hpp"

namespace orvel::security::crypto::rotation {

inline constexpr std::int64_t INTERVAL_MONTHLY = 30;
inline constexpr std::int64_t INTERVAL_QUARTERLY = 90;
inline constexpr std::int64_t INTERVAL_SEMI_ANNUAL = 180;
inline constexpr std::int64_t INTERVAL_ANNUAL = 365;
inline constexpr std::int64_t DEFAULT_GRACE_PERIOD = 7;
inline constexpr std::int64_t DEFAULT_WARNING_THRESHOLD = 14;
inline constexpr std::int64_t MAX_VIOLATION_HISTORY = 1000;
inline constexpr std::int64_t MAX_ROTATION_HISTORY = 100;
using crypto::DEFAULT_DEK_ROTATION_DAYS;
using crypto::DEFAULT_KEK_ROTATION_DAYS;

enum class PolicyAction { WARN, BLOCK, AUTO_ROTATE };
enum class KeyType { SIGNING, KEM, BIOS, DEK, KEK, ALL };
enum class ViolationType { OVERDUE, EXPIRED, APPROACHING, MISSING_POLICY };
enum class ComplianceStatus { COMPLIANT, WARNING, OVERDUE, CRITICAL, UNKNOWN };

// Text values ("warn", "auto_rotate", "signing", ...).
const char* to_string(PolicyAction v) noexcept;
const char* to_string(KeyType v) noexcept;
const char* to_string(ViolationType v) noexcept;
const char* to_string(ComplianceStatus v) noexcept;
// A member compares equal to its text value (KeyType::DEK == "dek").
inline bool operator==(PolicyAction v, std::string_view text) { return to_string(v) == text; }
inline bool operator==(KeyType v, std::string_view text) { return to_string(v) == text; }
inline bool operator==(ViolationType v, std::string_view text) { return to_string(v) == text; }
inline bool operator==(ComplianceStatus v, std::string_view text) { return to_string(v) == text; }
// Exact-value lookup; base::ValueError "'SIGNING' is not a valid KeyType".
PolicyAction parse_policy_action(std::string_view text);
KeyType parse_key_type(std::string_view text);
ViolationType parse_violation_type(std::string_view text);
ComplianceStatus parse_compliance_status(std::string_view text);

// An instant with the offset its text carried, so that a saved time is
// written back as it was read. A time without an offset (naive) is taken as
// UTC wherever times are compared: `instant` holds its wall time read as UTC.
struct DateTime {
  base::Timestamp instant;               // UTC
  std::optional<int> offset_seconds = 0;  // nullopt: written without an offset

  // The current time, zone-aware UTC.
  static DateTime now(const base::Clock& clock = base::system_clock());
  // ISO-8601 with or without an offset (base::ValueError otherwise).
  static DateTime parse(std::string_view text);
  // "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]", in the time's own offset.
  std::string isoformat() const;

  // The same instant marked UTC when it had no offset (a naive time gets
  // the UTC zone; its clock fields do not change).
  DateTime as_aware() const { return offset_seconds ? *this : DateTime{instant, 0}; }
  DateTime plus_micros(std::int64_t us) const { return DateTime{instant.plus_micros(us), offset_seconds}; }

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct RotationPolicy {
  std::string policy_id;
  std::string name;
  KeyType key_type = KeyType::ALL;
  std::int64_t rotation_interval_days = 0;
  std::string description = {};
  std::int64_t warning_threshold_days = DEFAULT_WARNING_THRESHOLD;
  std::int64_t grace_period_days = DEFAULT_GRACE_PERIOD;
  PolicyAction action_on_overdue = PolicyAction::WARN;
  PolicyAction action_on_expired = PolicyAction::BLOCK;
  bool enabled = true;
  DateTime created_at = {};
  std::optional<DateTime> updated_at = std::nullopt;
  base::Json metadata = base::Json::object();

  // The record from `fields` after the checks, in this order (base::ValueError):
  // "rotation_interval_days must be at least 1", "warning_threshold_days cannot
  // be negative", "grace_period_days cannot be negative", "warning_threshold_days
  // must be less than rotation_interval_days". `created_at` defaults to now.
  static RotationPolicy create(RotationPolicy fields, std::optional<DateTime> created_at = std::nullopt,
                               const base::Clock& clock = base::system_clock());

  // Durations in microseconds of the three day counts.
  std::int64_t rotation_interval_us() const { return rotation_interval_days * base::kMicrosPerDay; }
  std::int64_t warning_threshold_us() const { return warning_threshold_days * base::kMicrosPerDay; }
  std::int64_t grace_period_us() const { return grace_period_days * base::kMicrosPerDay; }

  // The thirteen keys: policy_id, name, description, key_type, ...
  base::Json to_dict() const;
  // base::KeyError naming the first missing required key; base::TypeError for
  // a value of the wrong kind; the checks of create().
  static RotationPolicy from_dict(const base::Json& data, const base::Clock& clock = base::system_clock());

  friend bool operator==(const RotationPolicy&, const RotationPolicy&) = default;
};

// One breach of a rotation policy by one key. Resolution changes `resolved`,
// `resolved_at` and `notes` in place.
struct PolicyViolation {
  std::string violation_id;
  std::string policy_id;
  std::string key_id;
  KeyType key_type = KeyType::ALL;
  ViolationType violation_type = ViolationType::OVERDUE;
  DateTime detected_at = {};
  std::int64_t key_age_days = 0;
  std::int64_t days_overdue = 0;
  PolicyAction action_taken = PolicyAction::WARN;
  bool resolved = false;
  std::optional<DateTime> resolved_at = std::nullopt;
  std::string notes = {};

  // The twelve keys in field order; "resolved_at" null when unset.
  base::Json to_dict() const;
  // base::KeyError naming the first missing required key (reading order);
  // base::ValueError for a text outside its enumeration or a bad time;
  // base::TypeError for a value of the wrong kind.
  static PolicyViolation from_dict(const base::Json& data);

  friend bool operator==(const PolicyViolation&, const PolicyViolation&) = default;
};

// The judgement of a set of keys. Written for hosts; never read back.
struct ComplianceReport {
  DateTime generated_at;
  ComplianceStatus overall_status = ComplianceStatus::COMPLIANT;
  std::int64_t total_keys = 0;
  std::int64_t compliant_keys = 0;
  std::int64_t warning_keys = 0;
  std::int64_t overdue_keys = 0;
  std::int64_t critical_keys = 0;
  std::vector<PolicyViolation> active_violations;
  std::vector<std::string> recommendations;

  base::Json to_dict() const;
};

// One key of a compliance report: dated from `last_rotated_at` when set, else
// from `created_at`.
struct ReportKey {
  std::string key_id;
  KeyType key_type = KeyType::ALL;
  DateTime created_at;
  std::optional<DateTime> last_rotated_at = std::nullopt;
};

// The outcome of one compliance check.
struct ComplianceCheck {
  ComplianceStatus status = ComplianceStatus::COMPLIANT;
  std::optional<PolicyViolation> violation = std::nullopt;
};

// A saved enforcer state that is not JSON text.
class EnforcerStateDecodeError : public base::ValueError {
 public:
  using base::ValueError::ValueError;
};

// Owns rotation policies and judges keys against them.
//
// Policies are shared with whoever added them: a change made to a policy
// held elsewhere (its `enabled` flag, say) shows here at once. A key is
// governed by the enabled policy assigned to its id, else by the first
// enabled policy (registry order) of its type or of ALL; a key without one
// is compliant.
//
// Events go to one optional callback, after the change that caused them and
// never while a container is being walked, so the callback may call the
// enforcer again. A callback that throws is logged at debug and ignored.
//
// No lock: callers that share an enforcer between threads serialise all
// calls on it.
class PolicyEnforcer {
 public:
  // Event name ("POLICY_ADDED", ...) and its data: an object whose members
  // are texts, whole numbers, truth values or lists of texts.
  using EventCallback = std::function<void(const std::string& event, const base::Json& data)>;
  using PolicyPtr = std::shared_ptr<RotationPolicy>;
  using ViolationPtr = std::shared_ptr<PolicyViolation>;

  explicit PolicyEnforcer(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}

  // --- registry, assignments, events ---

  // An empty callback removes it.
  void set_event_callback(EventCallback callback) { callback_ = std::move(callback); }
  // Registers `policy` under its id in place of any held one (which keeps its
  // place; a replacing policy gets `updated_at` now). Emits "POLICY_ADDED".
  void add_policy(PolicyPtr policy);
  void add_policy(RotationPolicy policy) { add_policy(std::make_shared<RotationPolicy>(std::move(policy))); }
  // Drops the policy and every key assignment naming it; emits
  // "POLICY_REMOVED". False (and no event) for an unknown id.
  bool remove_policy(const std::string& policy_id);
  PolicyPtr get_policy(const std::string& policy_id) const;
  std::vector<PolicyPtr> list_policies(bool enabled_only = false) const;
  // The ids of all held policies, in registry order.
  std::vector<std::string> policy_ids() const { return policies_.keys(); }
  // base::ValueError "Policy '<id>' not found" for an unregistered id.
  void assign_policy_to_key(const std::string& key_id, const std::string& policy_id);
  PolicyPtr get_policy_for_key(const std::string& key_id, KeyType key_type) const;
  // (key id, policy id) in assignment order.
  std::vector<std::pair<std::string, std::string>> key_assignments() const { return key_policy_map_.items(); }

  // --- compliance ---

  // Judges the key against its policy by whole days to its deadline (floor
  // division); a non-compliant key gets a new violation, recorded (capped
  // history, event) when `record_violation`.
  ComplianceCheck check_key_compliance(const std::string& key_id, KeyType key_type, const DateTime& created_at,
                                       const std::optional<DateTime>& last_rotated_at = std::nullopt,
                                       bool record_violation = true);
  // Whether new use of the key is to be refused (the violation's action is
  // BLOCK), with the violation's notes as the reason. Always records; emits
  // "POLICY_KEY_BLOCKED" when it blocks. Nothing here touches the key.
  std::pair<bool, std::optional<std::string>> should_block_operation(
      const std::string& key_id, KeyType key_type, const DateTime& created_at,
      const std::optional<DateTime>& last_rotated_at = std::nullopt);
  // Whether the violation's action is AUTO_ROTATE. Never records.
  bool should_auto_rotate(const std::string& key_id, KeyType key_type, const DateTime& created_at,
                          const std::optional<DateTime>& last_rotated_at = std::nullopt);
  // The key's reference date plus its policy's interval; nothing without a policy.
  std::optional<DateTime> get_next_rotation_date(const std::string& key_id, KeyType key_type,
                                                 const DateTime& created_at,
                                                 const std::optional<DateTime>& last_rotated_at = std::nullopt) const;

  // --- violation history ---

  bool resolve_violation(const std::string& violation_id, const std::string& notes = "");
  std::int64_t resolve_violations_for_key(const std::string& key_id, const std::string& notes = "");
  // The stored records (shared, not copies), oldest first; an empty key or
  // policy id applies no filter; `since` is inclusive.
  std::vector<ViolationPtr> get_violations(const std::optional<std::string>& key_id = std::nullopt,
                                           const std::optional<std::string>& policy_id = std::nullopt,
                                           bool unresolved_only = false,
                                           const std::optional<DateTime>& since = std::nullopt) const;

  // --- report and saved state ---

  // Checks every key without recording; changes nothing.
  ComplianceReport generate_compliance_report(const std::vector<ReportKey>& keys) const;
  // {"policies": {id: policy map}, "violations": [...], "key_policy_map": {...}}.
  base::Json to_dict() const;
  // to_dict() as JSON text, two-space indent, ASCII only.
  std::string to_json() const;
  // A new enforcer (no callback). A missing key reads as empty; a null or
  // other kind of value is base::TypeError; record errors pass unchanged.
  static PolicyEnforcer from_dict(const base::Json& data, const base::Clock& clock = base::system_clock());
  // EnforcerStateDecodeError when the text is not JSON.
  static PolicyEnforcer from_json(std::string_view json_str, const base::Clock& clock = base::system_clock());

  const base::Clock& clock() const { return *clock_; }

 private:
  ComplianceCheck judge(const std::string& key_id, KeyType key_type, const DateTime& created_at,
                        const std::optional<DateTime>& last_rotated_at) const;
  void record_violation(PolicyViolation violation);
  void emit_event(const std::string& event_type, const base::Json& data) const;

  const base::Clock* clock_;
  base::OrderedMap<std::string, PolicyPtr> policies_;
  std::deque<ViolationPtr> violations_;
  base::OrderedMap<std::string, std::string> key_policy_map_;
  EventCallback callback_;
};

// --- default and strict policies, the package-signing gate ---

RotationPolicy create_default_signing_policy(std::int64_t rotation_days = INTERVAL_QUARTERLY,
                                             PolicyAction action_on_expired = PolicyAction::BLOCK,
    const base::Clock& clock = base::system_clock());
RotationPolicy create_default_kem_policy(std::int64_t rotation_days = INTERVAL_QUARTERLY,
                                         PolicyAction action_on_expired = PolicyAction::BLOCK,
    const base::Clock& clock = base::system_clock());
RotationPolicy create_default_bios_policy(std::int64_t rotation_days = INTERVAL_ANNUAL,
                                          PolicyAction action_on_expired = PolicyAction::WARN,
    const base::Clock& clock = base::system_clock());
RotationPolicy create_default_dek_policy(std::int64_t rotation_days = DEFAULT_DEK_ROTATION_DAYS,
                                         PolicyAction action_on_expired = PolicyAction::AUTO_ROTATE,
    const base::Clock& clock = base::system_clock());
RotationPolicy create_default_kek_policy(std::int64_t rotation_days = DEFAULT_KEK_ROTATION_DAYS,
                                         PolicyAction action_on_expired = PolicyAction::AUTO_ROTATE,
    const base::Clock& clock = base::system_clock());
// Warning 7 days, grace 3, AUTO_ROTATE when overdue, BLOCK when expired.
RotationPolicy create_strict_policy(const std::string& policy_id, const std::string& name, KeyType key_type,
                                    std::int64_t rotation_days = INTERVAL_MONTHLY,
                                    const base::Clock& clock = base::system_clock());

}  // namespace orvel::security::crypto::rotation

namespace orvel::security::crypto {

// New use of a key refused by its rotation policy (package signing, for
// one). Carries the policy, the key and the violation found.
class PolicyBlockedError : public base::Error {
 public:
  explicit PolicyBlockedError(const std::string& message, std::string policy_id = {}, std::string key_id = {},
                              std::optional<rotation::PolicyViolation> violation = std::nullopt)
      : base::Error(message),
        policy_id(std::move(policy_id)),
        key_id(std::move(key_id)),
        violation(std::move(violation)) {}

  std::string policy_id;
  std::string key_id;
  std::optional<rotation::PolicyViolation> violation;
};

}  // namespace orvel::security::crypto

namespace orvel::security::crypto::rotation {

using crypto::PolicyBlockedError;

struct SigningGateResult {
  ComplianceStatus status = ComplianceStatus::COMPLIANT;
  std::optional<PolicyViolation> violation = std::nullopt;
  bool allowed = true;
};

// Asks the enforcer whether a signing key may sign a package (recording what
// it finds), then checks again without recording for the status and
// violation it returns. A blocked key raises PolicyBlockedError "Package
// signing blocked by policy: <reason>" when `raise_on_block`, else comes
// back with `allowed` false.
SigningGateResult check_signing_key_before_package(PolicyEnforcer& enforcer, const std::string& key_id,
                                                   const DateTime& key_created_at,
                                                   const std::optional<DateTime>& key_last_rotated_at = std::nullopt,
                                                   bool raise_on_block = true);

namespace detail {
// A stored time, or nothing when the value is "empty" (null, false, 0, "",
// [] or {}); base::TypeError for a value that is not text.
std::optional<DateTime> read_time(const base::Json& value);
}  // namespace detail

}  // namespace orvel::security::crypto::rotation
