#pragma once
// Key rotation policies: how long a key of one type may live before it must
// be rotated, when it starts to near that deadline, how long past it an
// overdue key is tolerated, and what follows (warn, block, rotate).
// Logs under "orvel.security.crypto.rotation_policy".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/json.hpp"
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
// Exact-value lookup; base::ValueError "'SIGNING' is not a valid KeyType".
PolicyAction parse_policy_action(std::string_view text);
KeyType parse_key_type(std::string_view text);
ViolationType parse_violation_type(std::string_view text);
ComplianceStatus parse_compliance_status(std::string_view text);

// An instant with the offset its text carried, so that a saved time is
// written back as it was read. A time without an offset (naive) is taken as
// UTC wherever times are compared.
struct DateTime {
  base::Timestamp instant;               // UTC
  std::optional<int> offset_seconds = 0;  // nullopt: written without an offset

  // The current time, zone-aware UTC.
  static DateTime now(const base::Clock& clock = base::system_clock());
  // ISO-8601 with or without an offset (base::ValueError otherwise).
  static DateTime parse(std::string_view text);
  // "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]", in the time's own offset.
  std::string isoformat() const;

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

namespace detail {
// A stored time, or nothing when the value is "empty" (null, false, 0, "",
// [] or {}); base::TypeError for a value that is not text.
std::optional<DateTime> read_time(const base::Json& value);
}  // namespace detail

}  // namespace orvel::security::crypto::rotation
