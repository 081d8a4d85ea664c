#pragma once
// What the rotation-policy suites share: an event recorder for an enforcer's
// callback, policies built with chosen windows, and the key of a map's
// members in order.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/security/crypto/rotation_policy.hpp"

namespace orvel::security::crypto::rotation::policy_testing {

// Every event the enforcer emitted, in order.
struct EventRecorder {
  std::vector<std::pair<std::string, base::Json>> events;

  PolicyEnforcer::EventCallback callback() {
    return [this](const std::string& name, const base::Json& data) { events.emplace_back(name, data); };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
};

inline std::vector<std::string> keys_of(const base::Json& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

inline RotationPolicy policy(const std::string& id, KeyType type, std::int64_t interval = 90,
                             std::int64_t warning = DEFAULT_WARNING_THRESHOLD,
                             std::int64_t grace = DEFAULT_GRACE_PERIOD, const base::Clock& clock = base::system_clock()) {
  RotationPolicy p;
  p.policy_id = id;
  p.name = "Policy " + id;
  p.key_type = type;
  p.rotation_interval_days = interval;
  p.warning_threshold_days = warning;
  p.grace_period_days = grace;
  return RotationPolicy::create(std::move(p), std::nullopt, clock);
}

// A naive time (no offset) at the given UTC wall time.
inline DateTime naive(base::Timestamp t) { return DateTime{t, std::nullopt}; }

}  // namespace orvel::security::crypto::rotation::policy_testing
