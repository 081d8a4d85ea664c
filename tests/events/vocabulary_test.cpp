// The event kinds and categories, checked against the vocabulary's stated
// facts rather than against the table file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/events/types.hpp"

namespace {

using orvel::events::ALL_EVENTS;
using orvel::events::EVENT_CATEGORIES;
using orvel::events::EVENT_TYPE_COUNT;
using orvel::events::EVENT_TYPES;
using orvel::events::EventCategory;
using orvel::events::EventType;
using orvel::events::event_type_from_name;
using orvel::events::event_type_name;
using orvel::events::event_type_value;
namespace ev = orvel::events;

// Gathers the categories that hold a kind by asking each entry of EVENT_CATEGORIES in turn, so the
// result follows the declared order. It is empty for a kind that stands in no category. The
// pointers refer to the library's own category objects, and nothing is copied.
std::vector<const EventCategory*> categories_of(EventType type) {
  std::vector<const EventCategory*> out;
  for (const EventCategory* c : EVENT_CATEGORIES)
    if (c->contains(type)) out.push_back(c);
  return out;
}

// Values are dense and start at 1, which fixes both ends of the range: index 0 holds value 1 and
// index 577 holds value 578. The two invalid values tried below, 0 and 579, are the nearest
// neighbours outside that range.
TEST(EventKinds, FiveHundredSeventyEightInValueOrder) {
  ASSERT_EQ(EVENT_TYPE_COUNT, 578u);
  // A gap, a repeated value or two swapped entries would each break the i + 1 relation at the
  // first index affected.
  for (std::size_t i = 0; i < EVENT_TYPES.size(); ++i) EXPECT_EQ(event_type_value(EVENT_TYPES[i]), i + 1);
  EXPECT_EQ(EVENT_TYPES.front(), EventType::NODE_CREATED);
  EXPECT_EQ(EVENT_TYPES.back(), EventType::OCI_INJECTION_RECOMMENDED);
  // EventType is a scoped enum, so casting an integer that names no enumerator is still well
  // defined. The validity check therefore has to compare against the range and cannot rely on the
  // type.
  EXPECT_FALSE(ev::is_valid_event_type(static_cast<EventType>(0)));
  EXPECT_FALSE(ev::is_valid_event_type(static_cast<EventType>(579)));

  // Every kind as a hash key: 578 distinct keys, each found again.
  std::unordered_map<EventType, std::size_t> table;
  // Two kinds with an equal value would share one slot, the later index overwriting the earlier,
  // and the size check would then come out below 578.
  for (std::size_t i = 0; i < EVENT_TYPES.size(); ++i) table[EVENT_TYPES[i]] = i;
  ASSERT_EQ(table.size(), 578u);
  // A missing key makes at() throw, which fails the test, whereas operator[] would quietly insert
  // a zero.
  for (std::size_t i = 0; i < EVENT_TYPES.size(); ++i) EXPECT_EQ(table.at(EVENT_TYPES[i]), i);
}

// Pins single values across the whole range, among them names that are easily confused:
// NODE_MERGED is 28 while NODES_MERGED is 46, and SECURITY_ANOMALY is 93 while
// SECURITY_ANOMALY_DETECTED is 454. Inserting a kind in the middle shifts the values after it and
// shows up here by name.
TEST(EventKinds, NamedValues) {
  const std::pair<const char*, int> cases[] = {
      {"NODE_CREATED", 1},
      {"NODE_MERGED", 28},
      {"NODES_MERGED", 46},
      {"SECURITY_ANOMALY", 93},
      {"NODE_ADDED", 143},
      {"CLARION_SOUNDED", 144},
      {"CLARION_SUFFICIENCY_REACHED", 151},
      {"CLARION_ESCALATION_TRIGGERED", 188},
      {"CONSEQUENCE_CLARION_TRIGGERED", 311},
      {"GOAL_SCHEDULED", 336},
      {"GOAL_ACTIVATED", 337},
      {"GOAL_DEACTIVATED", 338},
      {"SECURITY_ANOMALY_DETECTED", 454},
      {"W07_CONTENT_SANITIZED", 469},
      {"LOCAL_MODEL_VERIFICATION", 512},
      {"LOCAL_MODEL_VERIFICATION_EXHAUSTED", 513},
      {"SWARM_TIER1_ACTIVATED", 573},
      {"OCI_INJECTION_RECOMMENDED", 578},
  };
  for (const auto& [name, value] : cases) {
    // Each case runs from name to kind and back to name, so a fault in one direction cannot hide
    // behind the other.
    const EventType type = event_type_from_name(name);
    EXPECT_EQ(event_type_value(type), value) << name;
    EXPECT_EQ(event_type_name(type), name);
  }
  // These two are checked while compiling, which also requires event_type_value to stay usable in
  // constant expressions. A changed value stops the build instead of failing a test run.
  static_assert(event_type_value(EventType::SECURITY_ANOMALY_DETECTED) == 454);
  static_assert(event_type_value(EventType::GOAL_RESUMED) == 64);
}

// Checks that names are unique and that each one leads back to its own kind, then that near misses
// are refused. The lookup must not fold case, trim blanks, accept a prefix or take a category's
// name for a kind.
TEST(EventKinds, LookupByWholeExactName) {
  // The set compares the characters and not the addresses of the views, so two kinds spelled alike
  // would collapse into one entry and leave fewer than 578.
  std::set<std::string_view> names;
  for (EventType type : EVENT_TYPES) {
    names.insert(event_type_name(type));
    EXPECT_EQ(event_type_from_name(event_type_name(type)), type);
  }
  EXPECT_EQ(names.size(), 578u);

  // The misses cover changed case, category names, the cut-off NODE_CREATE, a trailing and a
  // leading blank, one letter too many, and the empty string.
  for (const char* miss : {"node_created", "Node_Created", "GRAPH_EVENTS", "ALL_EVENTS", "NODE_CREATE", "NODE_",
                           "NODE_CREATED ", " NODE_CREATED", "NODE_CREATEDX", ""}) {
    EXPECT_THROW(event_type_from_name(miss), orvel::base::KeyError) << miss;
  }
  // The two directions treat bad input differently: an unknown name throws KeyError, but an
  // invalid value gets a placeholder text. Printing a kind therefore does not throw for the value
  // 0.
  EXPECT_EQ(event_type_name(static_cast<EventType>(0)), "<invalid EventType>");
}

TEST(EventKinds, NameShapes) {
  // The start values lie outside the real lengths, so the first name replaces both: NODE_CREATED
  // has 12 characters and sets shortest and longest to 12 before the other names widen the span to
  // 8 and 34.
  std::size_t shortest = 100, longest = 0;
  std::vector<std::string_view> with_digits;
  for (EventType type : EVENT_TYPES) {
    const std::string_view name = event_type_name(type);
    shortest = std::min(shortest, name.size());
    longest = std::max(longest, name.size());
    // The cast to unsigned char matters because the cctype functions are undefined for negative
    // values other than EOF, and plain char may be signed.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name[0]))) << name;
    for (char c : name) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_') << name;
    if (std::any_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      with_digits.push_back(name);
  }
  EXPECT_EQ(shortest, 8u);
  // Names one kind that has the extreme length, so a failure of the bound can be told apart from a
  // change to this particular name. PROXY_UP is 5 + 1 + 2 = 8 characters.
  EXPECT_EQ(event_type_name(EventType::PROXY_UP).size(), 8u);
  EXPECT_EQ(longest, 34u);
  EXPECT_EQ(event_type_name(EventType::LOCAL_MODEL_VERIFICATION_EXHAUSTED).size(), 34u);
  // The vector comparison includes order: names are collected in value order, so
  // W07_CONTENT_SANITIZED (469) comes before SWARM_TIER1_ACTIVATED (573).
  EXPECT_EQ(with_digits, (std::vector<std::string_view>{"W07_CONTENT_SANITIZED", "SWARM_TIER1_ACTIVATED"}));
}

// Guards the order and spelling of all 578 names against later edits.
TEST(EventKinds, OrderedNamesDigest) {
  std::string joined;
  for (EventType type : EVENT_TYPES) {
    // The newline goes between names only, with none at the start or the end. It keeps the
    // boundaries part of the digest: without it, the names AB and C would join to the same text as
    // A and BC.
    if (!joined.empty()) joined += '\n';
    joined += event_type_name(type);
  }
  // A mismatch says only that some name or its position changed, not which one. Adding, renaming
  // or moving a kind on purpose means computing this digest anew over the same newline-joined
  // text.
  EXPECT_EQ(orvel::base::sha256_hex(joined), "ca51e1f68f877f8bae251c2d03f87bd032898c63ae3915215872a1483fc362ca");
}

// The table below is matched by index, so it must list the categories in the order of
// EVENT_CATEGORIES. Moving a category fails here even when its members stay the same.
TEST(EventCategories, NamesAndSizesInDeclaredOrder) {
  const std::pair<const char*, std::size_t> expected[] = {
      {"GRAPH_EVENTS", 10}, {"EPISTEMIC_EVENTS", 3}, {"CONNECTION_EVENTS", 3}, {"CLUSTER_EVENTS", 5},
      {"INGESTION_EVENTS", 3}, {"CONTRADICTION_EVENTS", 3}, {"CONSOLIDATION_EVENTS", 9},
      {"WORKING_MEMORY_EVENTS", 5}, {"VERIFICATION_EVENTS", 4}, {"SYNTHESIS_EVENTS", 4},
      {"ABSTRACTION_EVENTS", 8}, {"AGENT_EVENTS", 3}, {"SYSTEM_EVENTS", 5}, {"GOAL_EVENTS", 17},
      {"GOAL_SCHEDULE_EVENTS", 4}, {"TASK_EVENTS", 9}, {"GATE_EVENTS", 5}, {"INITIATIVE_EVENTS", 4},
      {"PROACTIVE_SCHEDULING_EVENTS", 7}, {"EXPECTATION_EVENTS", 5}, {"BIOS_EVENTS", 7},
      {"SECURITY_EVENTS", 24}, {"POLICY_EVENTS", 7}, {"OBSERVATION_EVENTS", 8}, {"AUTO_CAPTURE_EVENTS", 5},
      {"CONVERSATION_EVENTS", 4}, {"CURIOSITY_EVENTS", 9}, {"DOMAIN_EVENTS", 4}, {"CLARION_EVENTS", 8},
      {"STREAM_GOAL_EVENTS", 4}, {"HEARTBEAT_EVENTS", 12}, {"SECURITY_SWARM_EVENTS", 8},
      {"EMERGENCY_RESPONSE_EVENTS", 13}, {"IMMUNE_SYSTEM_EVENTS", 9}, {"MOVING_TARGET_EVENTS", 8},
      {"DECEPTION_EVENTS", 8}, {"VLAN_EVENTS", 12}, {"DMZ_EVENTS", 18}, {"CHAOS_EVENTS", 13},
      {"COGNITIVE_DEFENSE_EVENTS", 13}, {"ATTENTION_EVENTS", 3}, {"AFFECT_EVENTS", 6}, {"SLEEP_EVENTS", 5},
      {"NARRATIVE_EVENTS", 3}, {"CALIBRATION_EVENTS", 3}, {"AUDIT_EVENTS", 3}, {"REMEDIATION_EVENTS", 3},
      {"CONSEQUENCE_EVENTS", 6}, {"HYGIENE_EVENTS", 5}, {"SCRUB_EVENTS", 4}, {"SKILL_FIREWALL_EVENTS", 4},
      {"SKILL_INTENT_EVENTS", 4}, {"SKILL_REFINEMENT_EVENTS", 7}, {"MUTATION_COORDINATION_EVENTS", 5},
      {"CRON_EVENTS", 6}, {"LLM_EVENTS", 15}, {"OPACITY_GUARD_EVENTS", 5},
      {"NARRATIVE_INTELLIGENCE_EVENTS", 11}, {"SENSORIAL_EVENTS", 8}, {"VCE_TOPIC_EVENTS", 3},
      {"VCE_COMPRESSION_EVENTS", 3}, {"VCE_EXPANSION_EVENTS", 3}, {"ACTION_ENGINE_EVENTS", 6},
      {"ARTIFACT_DEPLOY_EVENTS", 5}, {"AE_INBOUND_EVENTS", 6}, {"AE_DELIVERY_EVENTS", 1},
      {"REVIEW_GATE_EVENTS", 7}, {"ASYNC_TASK_EVENTS", 6}, {"WARNING_HARVESTER_EVENTS", 13},
      {"MCP_AUTH_EVENTS", 2}, {"GOVERNANCE_EVENTS", 7}, {"PROXY_HEALTH_EVENTS", 3},
      {"CODE_INTEGRITY_EVENTS", 2}, {"SUPPLY_CHAIN_EVENTS", 2}, {"SECURITY_STREAM_EVENTS", 1},
      {"INCIDENT_RESPONSE_EVENTS", 8}, {"MODEL_INTELLIGENCE_EVENTS", 14}, {"COOKIE_EVENTS", 5},
      {"FAILURE_INVESTIGATION_EVENTS", 5}, {"RED_TEAM_EVENTS", 3}, {"SORVASK_EVENTS", 14},
      {"LOCAL_MODEL_EVENTS", 16}, {"VITAL_SIGNS_EVENTS", 2}, {"RESOURCE_EVENTS", 3},
      {"INFRASTRUCTURE_EVENTS", 8}, {"TRADING_EVENTS", 9},
  };
  // ASSERT and not EXPECT, because the loop indexes expected with the same i and would read past
  // its end if the library had more categories than the table.
  ASSERT_EQ(EVENT_CATEGORIES.size(), std::size(expected));
  for (std::size_t i = 0; i < EVENT_CATEGORIES.size(); ++i) {
    const EventCategory& c = *EVENT_CATEGORIES[i];
    EXPECT_EQ(c.name(), expected[i].first);
    EXPECT_EQ(c.size(), expected[i].second) << c.name();
    // Visiting yields each member once, and nothing else.
    std::size_t visited = 0;
    // Zero lies below the lowest valid value, so the first member passes the strict comparison
    // whatever kind it is.
    int previous = 0;
    for (EventType type : c) {
      EXPECT_TRUE(c.contains(type));
      // Strictly rising values rule out a repeated member, and they also fix the visiting order as
      // value order, however the category's ranges were written.
      EXPECT_GT(event_type_value(type), previous);
      previous = event_type_value(type);
      ++visited;
    }
    // Together with the contains check on each visited kind and the rising order, an equal count
    // ties iteration, contains and size to the same set.
    EXPECT_EQ(visited, c.size()) << c.name();
  }
  // Compares addresses: the list must point at the named category object itself, not at a copy
  // with equal contents.
  EXPECT_EQ(&ev::SECURITY_EVENTS, EVENT_CATEGORIES[21]);
}

// Counts memberships and distinct kinds separately, and the difference shows the overlaps. The
// first group has 65 memberships over 58 kinds, so 7 kinds stand in two of its categories; the
// second has 508 over 487, which leaves 21.
TEST(EventCategories, MembershipTotals) {
  std::size_t engine_memberships = 0, platform_memberships = 0;
  std::set<int> engine_kinds, platform_kinds;
  for (std::size_t i = 0; i < EVENT_CATEGORIES.size(); ++i) {
    for (EventType type : *EVENT_CATEGORIES[i]) {
      // The split relies on position: indexes 0 to 12 are GRAPH_EVENTS to SYSTEM_EVENTS, and
      // GOAL_EVENTS at 13 starts the second group. A category inserted before that point moves the
      // boundary and upsets all four totals.
      if (i < 13) {
        ++engine_memberships;
        engine_kinds.insert(event_type_value(type));
      } else {
        ++platform_memberships;
        platform_kinds.insert(event_type_value(type));
      }
    }
  }
  EXPECT_EQ(engine_memberships, 65u);
  EXPECT_EQ(engine_kinds.size(), 58u);
  EXPECT_EQ(platform_memberships, 508u);
  EXPECT_EQ(platform_kinds.size(), 487u);
  // The engine's categories cover 1-48, 274-280 and 503-505.
  std::set<int> engine_expected;
  // The three ranges contribute 48 + 7 + 3 = 58 values, which agrees with the count of distinct
  // kinds above. Comparing whole sets then reports a missing value as well as an extra one.
  for (int v = 1; v <= 48; ++v) engine_expected.insert(v);
  for (int v = 274; v <= 280; ++v) engine_expected.insert(v);
  for (int v = 503; v <= 505; ++v) engine_expected.insert(v);
  EXPECT_EQ(engine_kinds, engine_expected);

  EXPECT_EQ(ALL_EVENTS.size(), 578u);
  for (EventType type : EVENT_TYPES) EXPECT_TRUE(ALL_EVENTS.contains(type));
  // ALL_EVENTS is bounded at both ends: holding every kind must not make it accept values that are
  // no kind.
  EXPECT_FALSE(ALL_EVENTS.contains(static_cast<EventType>(0)));
  EXPECT_FALSE(ALL_EVENTS.contains(static_cast<EventType>(579)));
}

// Sorts the kinds into three classes: 30 in two categories, 35 in none, and the remaining 513 in
// exactly one. The sums agree with the membership totals: 2 × 30 + 513 = 573 = 65 + 508.
TEST(EventCategories, KindsInTwoCategoriesAndInNone) {
  // Every kind that stands in two categories, with both of them.
  const std::map<EventType, std::set<std::string_view>> in_two = {
      {EventType::NODE_CREATED, {"GRAPH_EVENTS", "DOMAIN_EVENTS"}},
      {EventType::VERIFICATION_COMPLETED, {"EPISTEMIC_EVENTS", "VERIFICATION_EVENTS"}},
      {EventType::CLUSTER_FORMED, {"CONNECTION_EVENTS", "CLUSTER_EVENTS"}},
      {EventType::CLUSTER_MERGED, {"CONNECTION_EVENTS", "CLUSTER_EVENTS"}},
      {EventType::NODE_CONSOLIDATED, {"CONSOLIDATION_EVENTS", "WORKING_MEMORY_EVENTS"}},
      {EventType::AGENT_STARTED, {"AGENT_EVENTS", "SYSTEM_EVENTS"}},
      {EventType::AGENT_STOPPED, {"AGENT_EVENTS", "SYSTEM_EVENTS"}},
      {EventType::ERROR_OCCURRED, {"SYSTEM_EVENTS", "FAILURE_INVESTIGATION_EVENTS"}},
      {EventType::PATTERN_ABSTRACTED, {"CONSOLIDATION_EVENTS", "ABSTRACTION_EVENTS"}},
      {EventType::GOAL_ABANDONED, {"GOAL_EVENTS", "FAILURE_INVESTIGATION_EVENTS"}},
      {EventType::REMEDIATION_FAILED, {"REMEDIATION_EVENTS", "FAILURE_INVESTIGATION_EVENTS"}},
      {EventType::AE_ACTION_FAILED, {"ACTION_ENGINE_EVENTS", "FAILURE_INVESTIGATION_EVENTS"}},
      {EventType::ASYNC_TASK_FAILED, {"ASYNC_TASK_EVENTS", "FAILURE_INVESTIGATION_EVENTS"}},
      {EventType::GOAL_SCHEDULED, {"GOAL_EVENTS", "GOAL_SCHEDULE_EVENTS"}},
      {EventType::GOAL_ACTIVATED, {"GOAL_EVENTS", "GOAL_SCHEDULE_EVENTS"}},
      {EventType::GOAL_DEACTIVATED, {"GOAL_EVENTS", "GOAL_SCHEDULE_EVENTS"}},
      {EventType::SCHEDULE_SKIPPED, {"GOAL_EVENTS", "GOAL_SCHEDULE_EVENTS"}},
      {EventType::MCP_TOOL_AUTHORIZED, {"MCP_AUTH_EVENTS", "SORVASK_EVENTS"}},
      {EventType::MCP_TOOL_BLOCKED, {"MCP_AUTH_EVENTS", "SORVASK_EVENTS"}},
      {EventType::PROXY_UP, {"SECURITY_EVENTS", "PROXY_HEALTH_EVENTS"}},
      {EventType::PROXY_DOWN, {"SECURITY_EVENTS", "PROXY_HEALTH_EVENTS"}},
      {EventType::PROXY_DEGRADED, {"SECURITY_EVENTS", "PROXY_HEALTH_EVENTS"}},
      {EventType::CODE_INTEGRITY_VIOLATION, {"SECURITY_EVENTS", "CODE_INTEGRITY_EVENTS"}},
      {EventType::CODE_INTEGRITY_VERIFIED, {"SECURITY_EVENTS", "CODE_INTEGRITY_EVENTS"}},
      {EventType::DEPENDENCY_VIOLATION, {"SECURITY_EVENTS", "SUPPLY_CHAIN_EVENTS"}},
      {EventType::DEPENDENCY_VERIFIED, {"SECURITY_EVENTS", "SUPPLY_CHAIN_EVENTS"}},
      {EventType::SECURITY_ANOMALY_DETECTED, {"SECURITY_EVENTS", "SECURITY_STREAM_EVENTS"}},
      {EventType::INCIDENT_CREATED, {"SECURITY_EVENTS", "INCIDENT_RESPONSE_EVENTS"}},
      {EventType::INCIDENT_ACTION_EXECUTED, {"SECURITY_EVENTS", "INCIDENT_RESPONSE_EVENTS"}},
      {EventType::RED_TEAM_VULNERABILITY_FOUND, {"SECURITY_EVENTS", "RED_TEAM_EVENTS"}},
  };
  // A map silently drops an entry whose key is already present, so the count catches a kind listed
  // twice by mistake.
  ASSERT_EQ(in_two.size(), 30u);
  const std::set<std::string_view> in_none = {
      "STRATEGY_ADJUSTMENT_APPLIED", "COGNITIVE_HEALTH_REPORTED", "PATTERN_DETECTED", "TRIGGER_FIRED",
      "BEHAVIORAL_SIGNAL_RECORDED", "BEHAVIORAL_PATTERN_DETECTED", "BEHAVIORAL_PATTERN_UPDATED",
      "BEHAVIORAL_PATTERN_RETIRED", "CURIOSITY_FALLBACK", "NODE_ADDED", "STORAGE_DEK_ROTATED",
      "STORAGE_KEK_ROTATED", "STORAGE_ROTATION_OVERDUE", "STORAGE_ROTATION_FAILED", "LLM_ALL_PROVIDERS_DOWN",
      "MDL_AUTO_ROUTING_RESULT", "UI_PROPOSAL_APPROVED", "UI_PROPOSAL_REJECTED", "UI_APPROVED_BUILD_COMPLETED",
      "UI_APPROVED_BUILD_FAILED", "MDL_ROLE_ROLLBACK_PROPOSED", "WAKE_WORD_DETECTED", "OUTREACH_ITEM_QUEUED",
      "OUTREACH_DELIVERED", "OUTREACH_EXPIRED", "KAIZEN_CYCLE_STARTED", "KAIZEN_DATA_GATHERED",
      "KAIZEN_PROPOSAL_CREATED", "KAIZEN_BIOS_CHECKED", "KAIZEN_IMPROVEMENT_APPLIED",
      "KAIZEN_IMPROVEMENT_REJECTED", "KAIZEN_CYCLE_COMPLETED", "PARTNER_MESSAGE_RECEIVED",
      "PARTNER_PP_INSIGHTS_AVAILABLE", "OCI_INJECTION_RECOMMENDED",
  };
  // The same guard for the set of names. A misspelled name would keep the count at 35, but the
  // kind it was meant for would then reach the last branch below and fail there.
  ASSERT_EQ(in_none.size(), 35u);

  for (EventType type : EVENT_TYPES) {
    const auto cats = categories_of(type);
    std::set<std::string_view> names;
    for (const EventCategory* c : cats) names.insert(c->name());
    const std::string_view name = event_type_name(type);
    // The order of the branches decides which expectation applies: listed pairs first, then the
    // kinds without a category, and then the rest, where a new kind lands by default and must have
    // one category.
    if (const auto it = in_two.find(type); it != in_two.end()) {
      EXPECT_EQ(names, it->second) << name;
    } else if (in_none.contains(name)) {
      EXPECT_TRUE(names.empty()) << name;
      // Having no category does not take a kind out of the vocabulary, since ALL_EVENTS still
      // holds it.
      EXPECT_TRUE(ALL_EVENTS.contains(type)) << name;
    } else {
      EXPECT_EQ(names.size(), 1u) << name;
    }
  }
}

// Membership follows the tables, not the words or neighbours of a name.
TEST(EventCategories, MembershipDoesNotFollowNames) {
  // The category is held by reference, so each case tests the library's own object and can name it
  // in the failure message.
  struct Case {
    EventType type;
    const EventCategory& category;
    bool member;
  };
  // Many kinds appear twice, once with the category that holds them and once with the one their
  // name suggests. HEARTBEAT_VLAN belongs to HEARTBEAT_EVENTS and not VLAN_EVENTS, while
  // OBJECTIVE_ACHIEVED is a goal event and AE_GOAL_ACHIEVED is not.
  const Case cases[] = {
      {EventType::BIOS_INTEGRITY_FAILED, ev::SECURITY_EVENTS, true},
      {EventType::BIOS_INTEGRITY_FAILED, ev::BIOS_EVENTS, false},
      {EventType::SENTINEL_HEARTBEAT_MISSED, ev::SECURITY_EVENTS, true},
      {EventType::SENTINEL_HEARTBEAT_MISSED, ev::HEARTBEAT_EVENTS, false},
      {EventType::SORVASK_HEARTBEAT, ev::SORVASK_EVENTS, true},
      {EventType::SORVASK_HEARTBEAT, ev::HEARTBEAT_EVENTS, false},
      {EventType::HEARTBEAT_VLAN, ev::HEARTBEAT_EVENTS, true},
      {EventType::HEARTBEAT_VLAN, ev::VLAN_EVENTS, false},
      {EventType::RESOURCE_ANOMALY, ev::SECURITY_EVENTS, true},
      {EventType::RESOURCE_ANOMALY, ev::RESOURCE_EVENTS, false},
      {EventType::CALIBRATION_UPDATE, ev::TRADING_EVENTS, true},
      {EventType::CALIBRATION_UPDATE, ev::CALIBRATION_EVENTS, false},
      {EventType::CLARION_ESCALATION_TRIGGERED, ev::EMERGENCY_RESPONSE_EVENTS, true},
      {EventType::CLARION_ESCALATION_TRIGGERED, ev::CLARION_EVENTS, false},
      {EventType::CONSEQUENCE_CLARION_TRIGGERED, ev::CONSEQUENCE_EVENTS, true},
      {EventType::CONSEQUENCE_CLARION_TRIGGERED, ev::CLARION_EVENTS, false},
      {EventType::OBJECTIVE_ACHIEVED, ev::GOAL_EVENTS, true},
      {EventType::AE_GOAL_ACHIEVED, ev::GOAL_EVENTS, false},
      {EventType::TASK_LINKED_TO_GOAL, ev::GOAL_EVENTS, false},
      {EventType::TOPIC_GOAL_ALIGNED, ev::GOAL_EVENTS, false},
      {EventType::STREAM_GOAL_CREATED, ev::GOAL_EVENTS, false},
      {EventType::STREAM_GOAL_RETIRED, ev::GOAL_EVENTS, false},
      {EventType::CURIOSITY_ENERGY_REGENERATED, ev::CURIOSITY_EVENTS, true},
      {EventType::CURIOSITY_FALLBACK, ev::CURIOSITY_EVENTS, false},
      {EventType::LLM_SELECTORS_HEALED, ev::LLM_EVENTS, true},
      {EventType::LLM_ALL_PROVIDERS_DOWN, ev::LLM_EVENTS, false},
      {EventType::MDL_ROLE_DEPRECATION_SIGNAL, ev::MODEL_INTELLIGENCE_EVENTS, true},
      {EventType::MDL_AUTO_ROUTING_RESULT, ev::MODEL_INTELLIGENCE_EVENTS, false},
      {EventType::MDL_ROLE_ROLLBACK_PROPOSED, ev::MODEL_INTELLIGENCE_EVENTS, false},
      {EventType::STORAGE_DEK_ROTATED, ev::MOVING_TARGET_EVENTS, false},
      {EventType::STORAGE_ROTATION_FAILED, ev::DECEPTION_EVENTS, false},
      {EventType::MTD_AGENT_REGISTERED, ev::MOVING_TARGET_EVENTS, true},
      {EventType::AGENT_CYCLE_COMPLETE, ev::AGENT_EVENTS, true},
      {EventType::SYSTEM_STARTED, ev::AGENT_EVENTS, false},
      {EventType::ERROR_OCCURRED, ev::AGENT_EVENTS, false},
      {EventType::ENRICHMENT_FAILED, ev::INGESTION_EVENTS, true},
      {EventType::PATTERN_ABSTRACTED, ev::ABSTRACTION_EVENTS, true},
      {EventType::INSTANCE_ABSORBED, ev::ABSTRACTION_EVENTS, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.category.contains(c.type), c.member) << event_type_name(c.type) << " in " << c.category.name();

  // The two one-kind categories hold exactly their kind.
  for (EventType type : EVENT_TYPES) {
    // Comparing two booleans for every kind checks both directions at once: the one member must be
    // present and the other 577 must be absent.
    EXPECT_EQ(ev::AE_DELIVERY_EVENTS.contains(type), type == EventType::AE_GOAL_ACHIEVED);
    EXPECT_EQ(ev::SECURITY_STREAM_EVENTS.contains(type), type == EventType::SECURITY_ANOMALY_DETECTED);
  }
}

// A range must lie within 1 to 578 and must not run backwards, and the constructor enforces this
// by throwing. The first three cases break one bound each: 0 is below the first value, 579 is past
// the last, and 9 to 8 is reversed.
TEST(EventCategories, RangeOutsideTheKindsIsRefused) {
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
  // and the commas inside would otherwise split the macro's arguments.
  EXPECT_THROW((EventCategory{"BAD", {{0, 3}}}), orvel::base::ValueError);
  EXPECT_THROW((EventCategory{"BAD", {{570, 579}}}), orvel::base::ValueError);
  EXPECT_THROW((EventCategory{"BAD", {{9, 8}}}), orvel::base::ValueError);
  // A single number stands for a range of one, and ranges need not be given in rising order: {578}
  // adds one kind and {1, 2} adds two, which makes 3.
  const EventCategory ok{"OK", {{578}, {1, 2}}};
  EXPECT_EQ(ok.size(), 3u);
}

}  // namespace
