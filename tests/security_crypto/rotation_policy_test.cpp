// Rotation policy records: the checks in their order, the map form and its
// reading, and times that keep the offset they were read with.
#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/security/crypto/rotation_policy.hpp"
#include "security_crypto/crypto_test_util.hpp"
#include "support/fake_clock.hpp"
#include "support/num_id.hpp"

namespace orvel::security::crypto::rotation {
namespace {

using testing::error_of;

// Only fills the fields and checks nothing, so a test can build an invalid record and let
// RotationPolicy::create reject it. With the default warning of 14 days, 15 is the shortest
// interval that passes.
RotationPolicy fields(std::int64_t interval, std::int64_t warning = DEFAULT_WARNING_THRESHOLD,
                      std::int64_t grace = DEFAULT_GRACE_PERIOD) {
  RotationPolicy p;
  p.policy_id = orvel::testing::num_id("policy-", 1);
  p.name = orvel::testing::num_id("Policy ", 1);
  p.key_type = KeyType::SIGNING;
  p.rotation_interval_days = interval;
  p.warning_threshold_days = warning;
  p.grace_period_days = grace;
  return p;
}

TEST(RotationPolicyRecord, ChecksInOrder) {
  struct Case {
    std::int64_t interval, warning, grace;
    const char* message;  // null: valid
  };
  // Rows with two bad values fix the order of the checks: {0, -1, 0} reports the interval and {30,
  // -1, -1} the warning. The comparison of warning and interval comes last and is strict, so 30
  // against 30 fails and 29 passes.
  const Case cases[] = {
      {1, 0, 0, nullptr},
      {0, 0, 0, "rotation_interval_days must be at least 1"},
      {0, -1, 0, "rotation_interval_days must be at least 1"},
      {30, -1, -1, "warning_threshold_days cannot be negative"},
      {30, 1, -1, "grace_period_days cannot be negative"},
      {30, 30, 0, "warning_threshold_days must be less than rotation_interval_days"},
      {30, 29, 0, nullptr},
      {10, DEFAULT_WARNING_THRESHOLD, 7, "warning_threshold_days must be less than rotation_interval_days"},
  };
  for (const auto& c : cases) {
    if (c.message)
      EXPECT_EQ(error_of<base::ValueError>([&] { RotationPolicy::create(fields(c.interval, c.warning, c.grace)); }),
                c.message);
    else
      EXPECT_NO_THROW(RotationPolicy::create(fields(c.interval, c.warning, c.grace)));
  }
}

TEST(RotationPolicyRecord, DefaultsAndMapForm) {
  // A clock fixed at a known instant lets created_at be compared as exact text, offset included.
  orvel::testing::FakeClock clock(base::from_civil(2026, 3, 4, 5, 6, 7));
  const auto p = RotationPolicy::create(fields(90), std::nullopt, clock);
  EXPECT_EQ(p.warning_threshold_days, 14);
  EXPECT_EQ(p.grace_period_days, 7);
  EXPECT_EQ(p.action_on_overdue, PolicyAction::WARN);
  EXPECT_EQ(p.action_on_expired, PolicyAction::BLOCK);
  EXPECT_EQ(p.created_at.isoformat(), "2026-03-04T05:06:07+00:00");
  // Ninety days are 7,776,000,000,000 microseconds, which needs a 64-bit result.
  EXPECT_EQ(p.rotation_interval_us(), 90 * base::kMicrosPerDay);
  const base::Json d = p.to_dict();
  // The keys are collected in iteration order and compared as a list, so their order is part of
  // the contract; a map that sorted its keys would put action_on_expired first and fail.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"policy_id", "name", "description", "key_type", "rotation_interval_days",
                                            "warning_threshold_days", "grace_period_days", "action_on_overdue",
                                            "action_on_expired", "enabled", "created_at", "updated_at", "metadata"}));
  // A policy that was never updated still writes the key, with null as its value, and the round
  // trip below must read that null back as no time.
  EXPECT_TRUE(d["updated_at"].is_null());
  EXPECT_EQ(RotationPolicy::from_dict(d, clock), p);
}

TEST(RotationPolicyRecord, FromDict) {
  orvel::testing::FakeClock clock(base::from_civil(2026, 1, 1));
  // Holds just the four required keys. The interval of 30 leaves room above the default warning of
  // 14, so each failure below comes from the one change made to a copy.
  const base::Json base_map = {{"policy_id", "x"}, {"name", "X"}, {"key_type", "signing"}, {"rotation_interval_days", 30}};
  EXPECT_EQ(RotationPolicy::from_dict(base_map, clock).created_at, DateTime::now(clock));
  auto m = base_map;
  m["key_type"] = "SIGNING";
  EXPECT_EQ(error_of<base::ValueError>([&] { RotationPolicy::from_dict(m); }), "'SIGNING' is not a valid KeyType");
  m = base_map;
  m["action_on_overdue"] = "AUTO_ROTATE";
  EXPECT_THROW(RotationPolicy::from_dict(m), base::ValueError);
  m["action_on_overdue"] = "auto_rotate";
  EXPECT_EQ(RotationPolicy::from_dict(m).action_on_overdue, PolicyAction::AUTO_ROTATE);
  // Every turn starts from a fresh copy, so exactly one key is missing. The message is the bare
  // key in single quotes, for example 'name'.
  for (const char* key : {"policy_id", "name", "key_type", "rotation_interval_days"}) {
    m = base_map;
    m.erase(key);
    std::string quoted = "'";
    quoted.append(key).push_back('\'');
    EXPECT_EQ(error_of<base::KeyError>([&] { RotationPolicy::from_dict(m); }), quoted);
  }
  m = base_map;
  // No warning is given, so the default of 14 applies and is not less than 7. This shows that
  // reading a map runs the same checks as create.
  m["rotation_interval_days"] = 7;
  EXPECT_EQ(error_of<base::ValueError>([&] { RotationPolicy::from_dict(m); }),
            "warning_threshold_days must be less than rotation_interval_days");
  // Times keep what their text says; an empty value stamps now.
  m = base_map;
  m["created_at"] = "2025-06-01T10:00:00";
  m["updated_at"] = "2025-06-02T10:00:00.250000-03:00";
  // An unknown key is ignored, not rejected.
  m["extra"] = 1;
  const auto p = RotationPolicy::from_dict(m, clock);
  // Text without an offset must stay without one; filling in UTC would change what to_dict writes
  // back.
  EXPECT_FALSE(p.created_at.offset_seconds.has_value());
  EXPECT_EQ(p.to_dict()["created_at"], "2025-06-01T10:00:00");
  EXPECT_EQ(p.to_dict()["updated_at"], "2025-06-02T10:00:00.250000-03:00");
  // The instant is held in UTC: 10:00 at -03:00 is 13:00, with the quarter second kept as 250000
  // microseconds.
  EXPECT_EQ(p.updated_at->instant, base::from_civil(2025, 6, 2, 13, 0, 0, 250000));
  m["created_at"] = "";
  EXPECT_EQ(RotationPolicy::from_dict(m, clock).created_at, DateTime::now(clock));
  // Only text is read as a time here; a number is a type error and not a count of seconds.
  m["created_at"] = 5;
  EXPECT_THROW(RotationPolicy::from_dict(m), base::TypeError);
}

}  // namespace
}  // namespace orvel::security::crypto::rotation
