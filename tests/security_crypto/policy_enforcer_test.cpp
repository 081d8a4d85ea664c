// The rotation-policy enforcer: violation records, the policy lookup, events,
// the compliance check with its day bands, the capped history and its
// resolution, reports, the saved state, the default and strict policies and
// the package-signing gate.
#include <gtest/gtest.h>

#include <set>

#include "orvel/base/errors.hpp"
#include "orvel/security/crypto/rotation_policy.hpp"
#include "security_crypto/crypto_test_util.hpp"
#include "security_crypto/policy_test_support.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace orvel::security::crypto::rotation {
namespace {

using security::crypto::testing::error_of;
using policy_testing::EventRecorder;
using policy_testing::keys_of;
using policy_testing::naive;
using policy_testing::policy;

// Times in these tests are plain microsecond counts, so a case can sit one second or one hour
// beside a day boundary.
constexpr std::int64_t kDay = base::kMicrosPerDay;
constexpr std::int64_t kHour = 3600 * base::kMicrosPerSecond;
constexpr std::int64_t kSecond = base::kMicrosPerSecond;

base::Timestamp c0() { return base::from_civil(2026, 1, 1); }

// An enforcer on a fake clock holding one SIGNING policy with the given windows.
struct EnforcerFixture {
  // The clock is declared before the enforcer because members are built in this order and the
  // enforcer is given the clock when it is constructed.
  orvel::testing::FakeClock clock{c0()};
  PolicyEnforcer enforcer{clock};
  EventRecorder recorder;

  // The three numbers are days. The policy takes the same fake clock, and the two actions are set
  // before it is moved into the registry.
  explicit EnforcerFixture(std::int64_t interval = 90, std::int64_t warning = 14, std::int64_t grace = 7,
                           PolicyAction overdue = PolicyAction::WARN, PolicyAction expired = PolicyAction::BLOCK) {
    auto p = policy("p", KeyType::SIGNING, interval, warning, grace, clock);
    p.action_on_overdue = overdue;
    p.action_on_expired = expired;
    enforcer.add_policy(std::move(p));
    // Set after the policy was added, so the recorder starts empty and the tests can count events
    // from index 0.
    enforcer.set_event_callback(recorder.callback());
  }
  // Sets the time as a distance from c0 and does not move it on from the last value, so a test can
  // jump back or go before c0 with a negative number.
  void at(std::int64_t since_c0) { clock.set(c0().plus_micros(since_c0)); }
  // The key was created at c0 and never rotated, so its age equals the offset given to at(). With
  // record left false, neither the history nor the events change.
  ComplianceCheck check(bool record = false) {
    return enforcer.check_key_compliance("k", KeyType::SIGNING, naive(c0()), std::nullopt, record);
  }
};

// --- violation records ---------------------------------------------------------------

PolicyViolation sample_violation() {
  // The resolved flag and its time are left at their defaults, so this is an open violation.
  PolicyViolation v;
  v.violation_id = "0123456789abcdef0123456789abcdef";
  v.policy_id = "p";
  v.key_id = "k";
  v.key_type = KeyType::KEM;
  v.violation_type = ViolationType::OVERDUE;
  // Seven microseconds make the written form show its full six-digit fraction, .000007, so a cut
  // or unpadded fraction would be noticed.
  v.detected_at = DateTime{base::from_civil(2026, 2, 3, 4, 5, 6, 7), 0};
  v.key_age_days = 91;
  v.days_overdue = 1;
  v.action_taken = PolicyAction::WARN;
  v.notes = "n";
  return v;
}

TEST(PolicyViolationRecord, MapFormRoundTripsAndReadsStrictly) {
  PolicyViolation v = sample_violation();
  const base::Json d = v.to_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"violation_id", "policy_id", "key_id", "key_type",
                                                  "violation_type", "detected_at", "key_age_days", "days_overdue",
                                                  "action_taken", "resolved", "resolved_at", "notes"}));
  EXPECT_EQ(d["detected_at"], "2026-02-03T04:05:06.000007+00:00");
  EXPECT_TRUE(d["resolved_at"].is_null());
  EXPECT_EQ(PolicyViolation::from_dict(d), v);
  v.resolved = true;
  // The second value is an offset in seconds, here one hour east. It has to survive the round trip
  // along with the time.
  v.resolved_at = DateTime{base::from_civil(2026, 2, 4), 3600};
  EXPECT_EQ(PolicyViolation::from_dict(v.to_dict()), v);

  base::Json m = d;
  // These three keys may be absent: the record then reads as open, without a resolution time and
  // with empty notes.
  for (const char* k : {"resolved", "resolved_at", "notes"}) m.erase(k);
  const auto open = PolicyViolation::from_dict(m);
  EXPECT_FALSE(open.resolved);
  EXPECT_FALSE(open.resolved_at);
  EXPECT_EQ(open.notes, "");
  // An empty resolved_at counts as no time, and it does not override the resolved flag.
  m["resolved"] = true;
  m["resolved_at"] = "";
  EXPECT_TRUE(PolicyViolation::from_dict(m).resolved);
  EXPECT_FALSE(PolicyViolation::from_dict(m).resolved_at);

  m = d;
  m["violation_type"] = "missing_policy";
  m["key_type"] = "all";
  // A time without an offset stays without one. It is written back exactly as read and does not
  // gain +00:00.
  m["detected_at"] = "2026-02-03T04:05:06";
  const auto read = PolicyViolation::from_dict(m);
  EXPECT_EQ(read.violation_type, ViolationType::MISSING_POLICY);
  EXPECT_EQ(read.key_type, KeyType::ALL);
  EXPECT_EQ(read.to_dict()["detected_at"], "2026-02-03T04:05:06");
  // Enum texts are matched exactly here, so upper case is refused, unlike in the policy file
  // entries, where case is folded.
  m["violation_type"] = "OVERDUE";
  EXPECT_EQ(error_of<base::ValueError>([&] { PolicyViolation::from_dict(m); }),
            "'OVERDUE' is not a valid ViolationType");
  m = d;
  // Two required keys are missing and the error names just one, policy_id, the earlier of the two
  // in the map form.
  m.erase("policy_id");
  m.erase("key_type");
  EXPECT_EQ(error_of<base::KeyError>([&] { PolicyViolation::from_dict(m); }), "'policy_id'");
}

// --- registry, lookup, events ------------------------------------------------------------

TEST(PolicyEnforcerRegistry, LookupByAssignmentThenTypeInRegistryOrder) {
  PolicyEnforcer e;
  // An empty registry answers with a null pointer, so callers must test the result before using
  // it.
  EXPECT_EQ(e.get_policy_for_key("k", KeyType::SIGNING), nullptr);
  e.add_policy(policy("A", KeyType::SIGNING));
  e.add_policy(policy("B", KeyType::ALL));
  e.add_policy(policy("C", KeyType::SIGNING));
  e.add_policy(policy("K", KeyType::KEM));
  EXPECT_EQ(e.get_policy_for_key("k", KeyType::SIGNING)->policy_id, "A");
  EXPECT_EQ(e.get_policy_for_key("k", KeyType::BIOS)->policy_id, "B");
  e.get_policy("A")->enabled = false;  // shared with the registry
  // With A switched off the search goes on in registry order and stops at B. C matches the type
  // exactly but was added later, so it is not reached.
  EXPECT_EQ(e.get_policy_for_key("k", KeyType::SIGNING)->policy_id, "B");
  EXPECT_EQ(e.list_policies(true).size(), 3u);
  // An assignment wins whatever the type; a disabled one falls back.
  e.assign_policy_to_key("k", "K");
  // K is a KEM policy and the key is a SIGNING key; the assignment is followed without comparing
  // the types.
  EXPECT_EQ(e.get_policy_for_key("k", KeyType::SIGNING)->policy_id, "K");
  // A is still disabled and can be assigned all the same. The lookup then behaves as if there were
  // no assignment and finds B by type.
  e.assign_policy_to_key("k", "A");
  EXPECT_EQ(e.get_policy_for_key("k", KeyType::SIGNING)->policy_id, "B");
  EXPECT_EQ(error_of<base::ValueError>([&] { e.assign_policy_to_key("k", "x"); }), "Policy 'x' not found");
  // Removing the assigned policy drops the assignment.
  e.assign_policy_to_key("k", "K");
  EXPECT_TRUE(e.remove_policy("K"));
  EXPECT_TRUE(e.key_assignments().empty());
  // The second removal finds nothing and reports that by returning false, without throwing.
  EXPECT_FALSE(e.remove_policy("K"));

  // A policy for all types that was added first wins over one for the exact type. The order of
  // adding decides, not how closely the type fits.
  PolicyEnforcer all_first;
  all_first.add_policy(policy("B", KeyType::ALL));
  all_first.add_policy(policy("A", KeyType::SIGNING));
  EXPECT_EQ(all_first.get_policy_for_key("k", KeyType::SIGNING)->policy_id, "B");
}

TEST(PolicyEnforcerRegistry, EventsCarryTheirKeysAndReplacementKeepsItsPlace) {
  orvel::testing::FakeClock clock(c0());
  PolicyEnforcer e(clock);
  EventRecorder rec;
  e.set_event_callback(rec.callback());
  // The test keeps its own pointers to both policies, so it can look at the first object after it
  // has been replaced.
  auto first = std::make_shared<RotationPolicy>(policy("a", KeyType::SIGNING));
  e.add_policy(first);
  e.add_policy(policy("b", KeyType::KEM));
  // A day passes between the two additions, so the update stamp can be told apart from the start
  // time.
  clock.set(c0().plus_micros(kDay));
  auto second = std::make_shared<RotationPolicy>(policy("a", KeyType::BIOS, 365, 30, 14));
  e.add_policy(second);
  // The stamp goes on the policy that comes in; the one being replaced is left untouched.
  EXPECT_FALSE(first->updated_at);
  EXPECT_EQ(second->updated_at, DateTime::now(clock));
  EXPECT_EQ(e.policy_ids(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(rec.events.size(), 3u);
  // Index 2 is the third addition, the one that replaced "a" and so carries is_update as true.
  const auto& added = rec.events[2].second;
  EXPECT_EQ(keys_of(added),
            (std::vector<std::string>{"policy_id", "policy_name", "key_type", "rotation_interval_days", "is_update"}));
  EXPECT_EQ(added["key_type"], "bios");
  EXPECT_EQ(added["is_update"], true);
  EXPECT_EQ(rec.events[0].second["is_update"], false);
  e.remove_policy("b");
  EXPECT_EQ(rec.events.back().first, "POLICY_REMOVED");
  EXPECT_EQ(rec.events.back().second, (base::Json{{"policy_id", "b"}, {"policy_name", "Policy b"}}));

  // A failing callback is logged at debug; the change stays.
  orvel::testing::LogCapture logs(spdlog::level::debug);
  e.set_event_callback([](const std::string&, const base::Json&) { throw base::Error("boom"); });
  e.add_policy(policy("c", KeyType::KEK));
  EXPECT_NE(e.get_policy("c"), nullptr);
  EXPECT_EQ(logs.count(spdlog::level::debug, "Rotation policy event callback failed: boom"), 1u);
  // A callback may call the enforcer again and sees the change.
  std::vector<std::size_t> seen;
  e.set_event_callback([&](const std::string&, const base::Json&) { seen.push_back(e.list_policies().size()); });
  e.add_policy(policy("d", KeyType::DEK));
  // The callback sees a, c and d, because b was removed above. It runs after the change has been
  // made, which is why d is already counted.
  EXPECT_EQ(seen, (std::vector<std::size_t>{3}));
  // A null callback switches events off, so the removal below leaves the list of counts as it was.
  e.set_event_callback(nullptr);
  e.remove_policy("d");
  EXPECT_EQ(seen.size(), 1u);
}

// --- the compliance check -----------------------------------------------------------------

TEST(PolicyCompliance, DayBandsOfTheDefaultWindows) {
  // A null note stands for a compliant key, for which no violation may be returned at all.
  struct Case {
    std::int64_t at;
    ComplianceStatus status;
    std::int64_t days_overdue;
    const char* notes;
  };
  // The days left until day 90 are rounded down. At 75 days 15 are left; one second later the
  // count is 14 and the warning starts. One hour past day 89, 23 hours are left, which rounds to 0
  // and is already OVERDUE. One hour past day 96 gives -7, which reaches the 7-day grace period
  // and is CRITICAL.
  const Case cases[] = {
      {75 * kDay, ComplianceStatus::COMPLIANT, 0, nullptr},
      {75 * kDay + kSecond, ComplianceStatus::WARNING, -14, "Key approaches rotation deadline in 14 days"},
      {89 * kDay + kHour, ComplianceStatus::OVERDUE, 0, "Key overdue for rotation by 0 days (grace period: 7 days)"},
      {90 * kDay, ComplianceStatus::OVERDUE, 0, "Key overdue for rotation by 0 days (grace period: 7 days)"},
      {90 * kDay + kSecond, ComplianceStatus::OVERDUE, 1, "Key overdue for rotation by 1 days (grace period: 7 days)"},
      {96 * kDay, ComplianceStatus::OVERDUE, 6, "Key overdue for rotation by 6 days (grace period: 7 days)"},
      {96 * kDay + kHour, ComplianceStatus::CRITICAL, 7,
       "Key critically overdue for rotation by 7 days (past 7-day grace period)"},
      {-3 * kHour, ComplianceStatus::COMPLIANT, 0, nullptr},  // a date in the future
  };
  // One fixture serves all the rows, since a check that does not record leaves nothing behind for
  // the next one.
  EnforcerFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    f.at(c.at);
    const auto check = f.check();
    EXPECT_EQ(check.status, c.status);
    if (!c.notes) {
      EXPECT_FALSE(check.violation);
      continue;
    }
    ASSERT_TRUE(check.violation);
    EXPECT_EQ(check.violation->days_overdue, c.days_overdue);
    EXPECT_EQ(check.violation->notes, c.notes);
    // The age rounds the elapsed time down, while the overdue count rounds the remaining time
    // down. One second past day 90 the age is therefore 90 but the key is overdue by 1 day.
    EXPECT_EQ(check.violation->key_age_days, base::floor_days(c.at));
    EXPECT_EQ(check.violation->detected_at, DateTime::now(f.clock));
    EXPECT_EQ(check.violation->violation_id.size(), 32u);
  }
  EXPECT_TRUE(f.recorder.events.empty());
  EXPECT_TRUE(f.enforcer.get_violations().empty());
}

TEST(PolicyCompliance, EdgesOfTheWindowsAndTheReferenceDate) {
  // Without a grace period the critical band begins at the deadline itself: 0 days overdue already
  // reaches a limit of 0, so OVERDUE is never reported.
  EnforcerFixture no_grace(90, 14, 0);
  no_grace.at(90 * kDay);
  EXPECT_EQ(no_grace.check().status, ComplianceStatus::CRITICAL);
  EnforcerFixture no_warning(90, 0, 7);
  // One day and 23 hours are left, which rounds down to 1. With a warning threshold of 0 that is
  // still compliant.
  no_warning.at(88 * kDay + kHour);  // D = 1
  EXPECT_EQ(no_warning.check().status, ComplianceStatus::COMPLIANT);

  EnforcerFixture f;
  f.at(80 * kDay);
  const auto as_naive = f.check();
  // The same moment with an explicit zero offset must give the same answer, so a time without an
  // offset is taken as UTC.
  const auto as_utc = f.enforcer.check_key_compliance("k", KeyType::SIGNING, DateTime{c0(), 0}, std::nullopt, false);
  EXPECT_EQ(as_naive.status, as_utc.status);
  EXPECT_EQ(as_naive.violation->days_overdue, as_utc.violation->days_overdue);
  // A last rotation replaces the creation time; an offset is an instant.
  const auto rotated = f.enforcer.check_key_compliance("k", KeyType::SIGNING, naive(c0()),
                                                       DateTime{c0().plus_micros(70 * kDay), -3 * 3600}, false);
  // Measured from its creation the key would be 80 days old and in the warning band. Counted from
  // the rotation around day 70 it is only about ten days old.
  EXPECT_EQ(rotated.status, ComplianceStatus::COMPLIANT);
  // A key for which no policy is found counts as compliant.
  EXPECT_EQ(f.enforcer.check_key_compliance("other", KeyType::KEM, naive(c0())).status, ComplianceStatus::COMPLIANT);

  PolicyEnforcer plain;
  plain.add_policy(policy("p", KeyType::SIGNING));
  const auto next = plain.get_next_rotation_date("k", KeyType::SIGNING, naive(base::from_civil(2023, 6, 1)),
                                                 naive(base::from_civil(2024, 1, 1)));
  ASSERT_TRUE(next);
  // Ninety days from 1 January 2024 pass the 29th of February: 30 days to 31 January, 29 to 29
  // February and 31 more to 31 March. The later date given, the last rotation, is the starting
  // point, and the result carries a UTC offset.
  EXPECT_EQ(next->isoformat(), "2024-03-31T00:00:00+00:00");
  EXPECT_FALSE(plain.get_next_rotation_date("k", KeyType::KEM, naive(c0())));
}

TEST(PolicyCompliance, RecordingBlockingAndAutoRotation) {
  EnforcerFixture f(90, 14, 7, PolicyAction::BLOCK);
  f.at(91 * kDay);
  std::set<std::string> ids;
  // Each recorded check makes a new violation with its own id, even when nothing about the key has
  // changed.
  for (int i = 0; i < 3; ++i) ids.insert(f.check(true).violation->violation_id);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(f.recorder.names(), std::vector<std::string>(3, "POLICY_VIOLATION_OVERDUE"));
  // The event holds fewer keys than the map form: detected_at, resolved and resolved_at are left
  // out.
  EXPECT_EQ(keys_of(f.recorder.events[0].second),
            (std::vector<std::string>{"violation_id", "policy_id", "key_id", "key_type", "violation_type",
                                      "key_age_days", "days_overdue", "action_taken", "notes"}));
  f.recorder.events.clear();

  const auto [blocked, reason] = f.enforcer.should_block_operation("k", KeyType::SIGNING, naive(c0()));
  EXPECT_TRUE(blocked);
  EXPECT_EQ(reason, "Key overdue for rotation by 1 days (grace period: 7 days)");
  // Asking whether to block also records the violation, so its event comes first and the blocking
  // event follows. That is why the history grows from three to four.
  EXPECT_EQ(f.recorder.names(), (std::vector<std::string>{"POLICY_VIOLATION_OVERDUE", "POLICY_KEY_BLOCKED"}));
  EXPECT_EQ(keys_of(f.recorder.events[1].second),
            (std::vector<std::string>{"key_id", "key_type", "violation_id", "policy_id", "reason"}));
  EXPECT_EQ(f.enforcer.get_violations().size(), 4u);

  // Warned keys are never blocked, yet recorded; auto-rotation never records.
  f.recorder.events.clear();
  f.at(80 * kDay);
  EXPECT_EQ(f.enforcer.should_block_operation("k", KeyType::SIGNING, naive(c0())),
            (std::pair<bool, std::optional<std::string>>{false, std::nullopt}));
  EXPECT_EQ(f.recorder.names(), (std::vector<std::string>{"POLICY_VIOLATION_WARNING"}));
  // The two actions are kept apart: rotate when overdue, merely warn once the grace period is
  // over.
  EnforcerFixture strict(90, 14, 7, PolicyAction::AUTO_ROTATE, PolicyAction::WARN);
  strict.at(91 * kDay);
  EXPECT_TRUE(strict.enforcer.should_auto_rotate("k", KeyType::SIGNING, naive(c0())));
  strict.at(120 * kDay);
  // At 120 days the key is 30 days overdue and CRITICAL, so the action for expired keys applies.
  // That one is WARN, hence no rotation and no block.
  EXPECT_FALSE(strict.enforcer.should_auto_rotate("k", KeyType::SIGNING, naive(c0())));
  EXPECT_FALSE(strict.enforcer.should_block_operation("k", KeyType::SIGNING, naive(c0())).first);  // CRITICAL, WARN
  // The single record comes from should_block_operation; the two calls to should_auto_rotate left
  // none.
  EXPECT_EQ(strict.enforcer.get_violations().size(), 1u);
}

TEST(PolicyHistory, CapKeepsTheNewest) {
  EnforcerFixture f;
  f.at(91 * kDay);
  const std::string first = f.check(true).violation->violation_id;
  // Together with the first check this makes 1001 records, one more than the history keeps, so the
  // first one must be gone.
  for (int i = 0; i < static_cast<int>(MAX_VIOLATION_HISTORY); ++i) f.check(true);
  const auto all = f.enforcer.get_violations();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_NE(all.front()->violation_id, first);

  // A restored history above the cap loads whole and is cut at the next record.
  base::Json state = f.enforcer.to_dict();
  // Adding to the saved form gives 1001 entries. Loading does not cut them, so a saved history
  // comes back as it was written.
  state["violations"].push_back(sample_violation().to_dict());
  auto restored = PolicyEnforcer::from_dict(state, f.clock);
  EXPECT_EQ(restored.get_violations().size(), 1001u);
  // Recording is on when the argument is left out. The new record makes 1002, and the cut removes
  // as many old ones as needed, not just one.
  restored.check_key_compliance("k", KeyType::SIGNING, naive(c0()));
  EXPECT_EQ(restored.get_violations().size(), 1000u);
}

TEST(PolicyHistory, ResolvingAndFiltering) {
  EnforcerFixture f;
  f.at(91 * kDay);
  for (int i = 0; i < 3; ++i) f.check(true);
  f.enforcer.check_key_compliance("other", KeyType::SIGNING, naive(c0()));
  f.at(92 * kDay);
  for (int i = 0; i < 2; ++i) f.check(true);
  // Layout used by the indexes below: 0 to 2 are for k on day 91, 3 is for the other key, and 4
  // and 5 are for k on day 92. The list holds shared pointers, so later changes to a violation
  // show through it.
  auto all = f.enforcer.get_violations();
  ASSERT_EQ(all.size(), 6u);
  f.recorder.events.clear();

  EXPECT_FALSE(f.enforcer.resolve_violation("nope"));
  EXPECT_TRUE(f.recorder.events.empty());
  ASSERT_TRUE(f.enforcer.resolve_violation(all[4]->violation_id, "A"));
  f.at(93 * kDay);
  // Resolving the same violation again is allowed. The time moves on to day 93 and the second note
  // is appended after the first.
  ASSERT_TRUE(f.enforcer.resolve_violation(all[4]->violation_id, "B"));
  EXPECT_TRUE(f.enforcer.resolve_violation(all[5]->violation_id));
  EXPECT_EQ(all[4]->resolved_at, DateTime::now(f.clock));
  EXPECT_TRUE(all[4]->notes.ends_with(" | Resolution: A | Resolution: B"));
  // Without a note the text is left alone, while the event still carries the key, with empty text.
  EXPECT_EQ(all[5]->notes.find("Resolution"), std::string::npos);
  EXPECT_EQ(f.recorder.events.back().second,
            (base::Json{{"violation_id", all[5]->violation_id},
                        {"policy_id", "p"},
                        {"key_id", "k"},
                        {"key_type", "signing"},
                        {"resolution_notes", ""}}));

  // Filters: key, policy, open only, since (naive and inclusive).
  EXPECT_EQ(f.enforcer.get_violations("k").size(), 5u);
  // An empty string filters nothing, just like leaving the argument out.
  EXPECT_EQ(f.enforcer.get_violations("", "").size(), 6u);
  // Of the five violations of k, numbers 4 and 5 are resolved by now, so three are open.
  EXPECT_EQ(f.enforcer.get_violations("k", "p", true).size(), 3u);
  // The start time equals the detection time of numbers 4 and 5 exactly, and both are included.
  EXPECT_EQ(f.enforcer.get_violations(std::nullopt, std::nullopt, false, naive(c0().plus_micros(92 * kDay))).size(),
            2u);

  f.recorder.events.clear();
  const DateTime now = DateTime::now(f.clock);
  const std::string before4 = all[4]->notes;
  // Only the open violations of the key are touched and counted. Number 4 belongs to k as well but
  // keeps its earlier notes and is not resolved a third time.
  EXPECT_EQ(f.enforcer.resolve_violations_for_key("k", "rotated"), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(all[i]->resolved_at, now);
  EXPECT_EQ(all[4]->notes, before4);
  // The whole batch gives one event with the list of ids, not one event for each violation.
  ASSERT_EQ(f.recorder.events.size(), 1u);
  EXPECT_EQ(f.recorder.events[0].second["violation_ids"],
            (base::Json{all[0]->violation_id, all[1]->violation_id, all[2]->violation_id}));
  // With nothing left to resolve the count is 0 and no event is sent.
  EXPECT_EQ(f.enforcer.resolve_violations_for_key("k"), 0);
  EXPECT_EQ(f.recorder.events.size(), 1u);
}

// --- report and saved state ---------------------------------------------------------------

TEST(PolicyReport, CountsRecommendationsAndNoSideEffects) {
  orvel::testing::FakeClock clock(c0());
  PolicyEnforcer empty(clock);
  auto r = empty.generate_compliance_report({});
  EXPECT_EQ(r.overall_status, ComplianceStatus::COMPLIANT);
  EXPECT_EQ(r.recommendations, (std::vector<std::string>{
                                   "No rotation policies defined. Consider adding policies for security compliance."}));
  const base::Json d = r.to_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"generated_at", "overall_status", "total_keys", "compliant_keys",
                                                  "warning_keys", "overdue_keys", "critical_keys",
                                                  "active_violations", "recommendations"}));
  EXPECT_EQ(d["active_violations"], base::Json::array());

  EnforcerFixture f;
  // With a policy in place but no keys to judge, the report gives no advice at all.
  EXPECT_TRUE(f.enforcer.generate_compliance_report({}).recommendations.empty());
  const auto uncovered = f.enforcer.generate_compliance_report({{"x", KeyType::KEM, naive(c0())}});
  // No policy covers the KEM key, and the report counts it among the compliant ones.
  EXPECT_EQ(uncovered.compliant_keys, 1);
  EXPECT_EQ(uncovered.recommendations, (std::vector<std::string>{"All keys comply with rotation policies."}));

  f.at(100 * kDay);
  f.recorder.events.clear();
  // The time is day 100. The key created on day 7 is 93 days old and 3 past its deadline, inside
  // the grace period; the one created ten days before c0 is 110 days old and 20 past it.
  const auto report = f.enforcer.generate_compliance_report({
      {"late", KeyType::SIGNING, naive(c0().plus_micros(7 * kDay))},  // 3 days overdue
      {"dead", KeyType::SIGNING, naive(c0().plus_micros(-10 * kDay))},  // 20 days past
  });
  // The overall status is that of the worst key, even with a less serious one listed before it.
  EXPECT_EQ(report.overall_status, ComplianceStatus::CRITICAL);
  EXPECT_EQ(report.overdue_keys, 1);
  EXPECT_EQ(report.critical_keys, 1);
  ASSERT_EQ(report.active_violations.size(), 2u);
  EXPECT_EQ(report.active_violations[0].key_id, "late");
  // The advice follows the order of the keys passed in, not their urgency, so the critical key
  // comes second here.
  EXPECT_EQ(report.recommendations,
            (std::vector<std::string>{"Rotate key 'late' - overdue by 3 days",
                                      "URGENT: Rotate key 'dead' immediately - 20 days past deadline"}));
  // The violations in a report exist only there: generating one adds nothing to the history and
  // sends no event.
  EXPECT_TRUE(f.enforcer.get_violations().empty());
  EXPECT_TRUE(f.recorder.events.empty());

  const auto warned = f.enforcer.generate_compliance_report({{"soon", KeyType::SIGNING, naive(c0().plus_micros(20 * kDay))}});
  EXPECT_EQ(warned.overall_status, ComplianceStatus::WARNING);
  // Being 80 days old, the key lowers the overall status to WARNING but brings no advice of its
  // own, so the text for complying keys is used.
  EXPECT_EQ(warned.recommendations, (std::vector<std::string>{"All keys comply with rotation policies."}));
}

TEST(PolicySavedState, JsonFormRoundTripAndRefusals) {
  PolicyEnforcer fresh;
  EXPECT_EQ(fresh.to_json(), "{\n  \"policies\": {},\n  \"violations\": [],\n  \"key_policy_map\": {}\n}");

  EnforcerFixture f;
  auto second = policy("q", KeyType::KEM, 30, 7, 3, f.clock);
  second.enabled = false;
  second.metadata = {{"owner", "caf\xc3\xa9"}};
  f.enforcer.add_policy(second);
  // The policy is disabled, so it would not be used for this key, but the assignment is still part
  // of the state and must be saved.
  f.enforcer.assign_policy_to_key("k", "q");
  f.at(40 * kDay);
  // Created 55 days before c0, the key is 95 days old on day 40 and so 5 days overdue. Resolving
  // the record next puts a resolution time and notes into the saved state too.
  f.enforcer.check_key_compliance("k2", KeyType::SIGNING, naive(c0().plus_micros(-55 * kDay)));
  f.enforcer.resolve_violation(f.enforcer.get_violations()[0]->violation_id, "done");
  const std::string text = f.enforcer.to_json();
  // Non-ASCII letters are written as escapes, which keeps the saved text plain ASCII; the
  // comparison of policy q below shows they are read back correctly.
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
  const auto back = PolicyEnforcer::from_json(text, f.clock);
  EXPECT_EQ(back.policy_ids(), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(*back.get_policy("q"), second);
  ASSERT_EQ(back.get_violations().size(), 1u);
  EXPECT_EQ(*back.get_violations()[0], *f.enforcer.get_violations()[0]);
  EXPECT_EQ(back.key_assignments(), f.enforcer.key_assignments());
  // Saving the restored enforcer gives the same text again, which also covers the order of
  // policies and keys.
  EXPECT_EQ(back.to_json(), text);

  EXPECT_TRUE(PolicyEnforcer::from_json("{}").policy_ids().empty());
  // Text that is not JSON has its own error type, while valid JSON of the wrong shape gives a
  // TypeError. A section that is absent counts as empty, but one that is null does not.
  EXPECT_THROW(PolicyEnforcer::from_json("{not json"), EnforcerStateDecodeError);
  EXPECT_THROW(PolicyEnforcer::from_json(R"({"policies": null})"), base::TypeError);
  EXPECT_THROW(PolicyEnforcer::from_json(R"({"violations": {}})"), base::TypeError);
  EXPECT_THROW(PolicyEnforcer::from_json(R"({"key_policy_map": {"k": 1}})"), base::TypeError);
  EXPECT_THROW(PolicyEnforcer::from_json("[]"), base::TypeError);
  // An assignment to a policy that is not there loads without an error. The lookup then falls back
  // to the type and, as the registry is empty, finds nothing.
  const auto dangling = PolicyEnforcer::from_json(R"({"key_policy_map": {"k": "gone"}})");
  EXPECT_EQ(dangling.get_policy_for_key("k", KeyType::SIGNING), nullptr);
}

// --- default and strict policies, the gate -----------------------------------------------------

TEST(DefaultPolicies, WindowsActionsAndLimits) {
  struct Case {
    // The five functions share this signature. Default arguments do not apply to a call through a
    // pointer, so the loop passes all three values.
    RotationPolicy (*make)(std::int64_t, PolicyAction, const base::Clock&);
    std::int64_t interval, warning, grace;
    PolicyAction expired;
    const char* id;
  };
  const Case cases[] = {
      {&create_default_signing_policy, 90, 14, 7, PolicyAction::BLOCK, "default-signing"},
      {&create_default_kem_policy, 90, 14, 7, PolicyAction::BLOCK, "default-kem"},
      {&create_default_bios_policy, 365, 30, 14, PolicyAction::WARN, "default-bios"},
      {&create_default_dek_policy, 90, 14, 7, PolicyAction::AUTO_ROTATE, "default-dek"},
      {&create_default_kek_policy, 365, 30, 14, PolicyAction::AUTO_ROTATE, "default-kek"},
  };
  const auto& clock = base::system_clock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const RotationPolicy p = c.make(c.interval, c.expired, clock);
    EXPECT_EQ(p.policy_id, c.id);
    EXPECT_EQ(p.rotation_interval_days, c.interval);
    EXPECT_EQ(p.warning_threshold_days, c.warning);
    EXPECT_EQ(p.grace_period_days, c.grace);
    EXPECT_EQ(p.action_on_overdue, PolicyAction::WARN);
    EXPECT_EQ(p.action_on_expired, c.expired);
    EXPECT_TRUE(p.metadata.empty());
    // An interval equal to the warning threshold is refused, and one day more is the shortest
    // accepted: 15 days where the threshold is 14, and 31 where it is 30.
    EXPECT_EQ(error_of<base::ValueError>([&] { c.make(c.warning, c.expired, clock); }),
              "warning_threshold_days must be less than rotation_interval_days");
    EXPECT_EQ(c.make(c.warning + 1, c.expired, clock).rotation_interval_days, c.warning + 1);
  }
  EXPECT_EQ(create_default_kek_policy(180).description, create_default_kek_policy().description);
  // Called by name and without arguments, to check the defaults that the calls through pointers in
  // the loop cannot reach.
  EXPECT_EQ(create_default_signing_policy().action_on_expired, PolicyAction::BLOCK);
  const auto bios = create_default_bios_policy();
  EXPECT_EQ(bios.rotation_interval_days, 365);
  EXPECT_EQ(bios.action_on_expired, PolicyAction::WARN);
  EXPECT_EQ(create_default_dek_policy().rotation_interval_days, DEFAULT_DEK_ROTATION_DAYS);

  const auto strict = create_strict_policy("s", "S", KeyType::DEK);
  EXPECT_EQ(strict.rotation_interval_days, 30);
  EXPECT_EQ(strict.description, "Strict 30-day rotation with auto-rotate on overdue");
  EXPECT_EQ(strict.action_on_overdue, PolicyAction::AUTO_ROTATE);
  EXPECT_EQ(strict.action_on_expired, PolicyAction::BLOCK);
  // Seven days is refused and eight is accepted, which puts the strict policy's warning threshold
  // at 7.
  EXPECT_THROW(create_strict_policy("s", "S", KeyType::DEK, 7), base::ValueError);
  EXPECT_EQ(create_strict_policy("s", "S", KeyType::DEK, 8).grace_period_days, 3);
  // Zero breaks both rules, being below 1 and below the warning threshold. The range of the
  // interval is the one reported.
  EXPECT_EQ(error_of<base::ValueError>([] { create_strict_policy("s", "S", KeyType::DEK, 0); }),
            "rotation_interval_days must be at least 1");
}

TEST(SigningGate, AnswersByTheKeysState) {
  orvel::testing::FakeClock clock(c0());
  PolicyEnforcer e(clock);
  EventRecorder rec;
  e.set_event_callback(rec.callback());
  // No policy: compliant, allowed, nothing recorded.
  auto r = check_signing_key_before_package(e, "sk", naive(c0()));
  EXPECT_EQ(r.status, ComplianceStatus::COMPLIANT);
  EXPECT_TRUE(r.allowed);
  EXPECT_TRUE(rec.events.empty());

  e.add_policy(create_default_signing_policy(90, PolicyAction::BLOCK, clock));
  // Adding the policy sent an event of its own, which must not count towards the gate's events.
  rec.events.clear();
  struct Case {
    std::int64_t at;
    ComplianceStatus status;
    bool allowed;
    std::vector<std::string> events;
  };
  // The default windows apply: 10 days left is a warning, 3 days overdue is within the grace
  // period and only warned about, and 10 days overdue is past it and blocked.
  const Case cases[] = {
      {80 * kDay, ComplianceStatus::WARNING, true, {"POLICY_VIOLATION_WARNING"}},
      {93 * kDay, ComplianceStatus::OVERDUE, true, {"POLICY_VIOLATION_OVERDUE"}},
      {100 * kDay, ComplianceStatus::CRITICAL, false, {"POLICY_VIOLATION_CRITICAL", "POLICY_KEY_BLOCKED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    clock.set(c0().plus_micros(c.at));
    rec.events.clear();
    const std::size_t before = e.get_violations().size();
    // The last argument false makes the gate return its answer with allowed unset instead of
    // throwing, so the blocked row can be checked like the others.
    const auto g = check_signing_key_before_package(e, "sk", naive(c0()), std::nullopt, false);
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.allowed, c.allowed);
    ASSERT_TRUE(g.violation);
    // The violation handed back is not the one stored, since the ids differ, although just one is
    // added to the history for each call. The returned id therefore cannot be used to resolve the
    // stored one.
    EXPECT_NE(g.violation->violation_id, e.get_violations().back()->violation_id);
    EXPECT_EQ(e.get_violations().size(), before + 1);
    EXPECT_EQ(rec.names(), c.events);
  }
  try {
    // The clock still stands at day 100 from the last row, and leaving out the final argument lets
    // a blocked key throw.
    check_signing_key_before_package(e, "sk", naive(c0()));
    ADD_FAILURE() << "not blocked";
  } catch (const PolicyBlockedError& err) {
    EXPECT_EQ(std::string(err.what()),
              "Package signing blocked by policy: Key critically overdue for rotation by 10 days (past 7-day grace "
              "period)");
    EXPECT_EQ(err.policy_id, "default-signing");
    EXPECT_EQ(err.key_id, "sk");
    ASSERT_TRUE(err.violation);
    // The status is called CRITICAL while the violation type for the same state is EXPIRED, so the
    // two names must not be compared directly.
    EXPECT_EQ(err.violation->violation_type, ViolationType::EXPIRED);
  }
}

}  // namespace
}  // namespace orvel::security::crypto::rotation
