// The attention allocator: settings and records, the four signals and their
// merge, focus selection, urgency, affect escalation, focus nodes, damping,
// the cycle's events and reports, waking and re-pacing of registered agents,
// the registry and the event buffer, the queries, and the attention mixin.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/attention_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/agents/attention_allocator.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::base::Json;
using orvel::base::Timestamp;
using orvel::agents::AgentAttentionProfile;
using orvel::agents::AgentOptions;
using orvel::agents::AttentionAllocatorStats;
using orvel::agents::AttentionAwareMixin;
using orvel::agents::AttentionConfig;
using orvel::agents::AttentionContext;
using orvel::agents::AttentionGraphView;
using orvel::agents::AttentionSettings;
using orvel::agents::AttentionUrgency;
using orvel::agents::DomainFocus;
using orvel::agents::DomainTally;
using orvel::events::Event;
using orvel::events::EventBus;
using orvel::events::EventPtr;
using orvel::events::EventType;
using orvel::agents::make_agent;
using orvel::testing::attention_context;
using orvel::testing::AttentionUser;
using orvel::testing::capture_bus;
using orvel::testing::domain_node;
using orvel::testing::eventually;
using orvel::testing::FakeAffect;
using orvel::testing::FakeAttentionGraph;
using orvel::testing::FakeClock;
using orvel::testing::LogCapture;
using orvel::testing::ProbeAllocator;
using orvel::testing::stub_agent;
using orvel::testing::StubAgent;

// NaN compares false with any number, so a check such as "value < low || value > high" lets it
// through. The bounds tests use it to show that it is refused all the same.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Each test gets its own clock, fake graph and bus, and drives a ProbeAllocator that is mostly
// never started: it calls single steps or process() on the test's own thread. Time moves only when
// a test advances the clock or tells the graph to advance it on a query, so ages and wake floors
// are exact. The allocator holds a plain pointer to the clock, so it must not outlive the fixture.
class AttentionTest : public ::testing::Test {
 protected:
  // An out-of-range setting throws from the AttentionConfig constructor, before any allocator
  // exists. Leaving out the affect source gives an allocator without one, whose affect steps then
  // have no influence.
  std::shared_ptr<ProbeAllocator> make(AttentionSettings settings = {}, std::shared_ptr<FakeAffect> affect = nullptr,
                                       double interval = orvel::agents::DEFAULT_ATTENTION_INTERVAL) {
    AgentOptions options;
    options.clock = &clock;
    return make_agent<ProbeAllocator>(std::shared_ptr<const AttentionGraphView>(graph), bus,
                                      AttentionConfig(settings), interval, std::move(affect), options);
  }

  // An event stamped `age` seconds ago.
  Event event(EventType type, Json data, double age = 0.0) {
    // The stamp is taken from the fake clock at the moment of the call, so advancing the clock
    // afterwards makes the event older than `age`.
    return Event(type, std::move(data), "test", clock.now().plus_seconds(-age));
  }

  // What was published, of one kind or all, once the bus has delivered everything.
  std::vector<EventPtr> published(std::optional<EventType> type = std::nullopt) {
    // The bus stays closed afterwards, so a test calls this after its last cycle. A test that has
    // more cycles to run reads the history directly instead.
    bus->close(true);
    return bus->get_history(type, 100000);
  }

  std::shared_ptr<StubAgent> registered(ProbeAllocator& allocator, const std::string& name, double base_interval,
                                        double relevance = 0.5, bool modulatable = true) {
    // The caller has to hold on to the returned pointer, because registering does not keep the
    // agent alive. Agent and profile start with the same base interval, so any later difference
    // comes from the allocator or from the test.
    auto agent = stub_agent(name, bus, base_interval);
    allocator.register_agent(agent, AgentAttentionProfile(name, base_interval, relevance, modulatable));
    return agent;
  }

  FakeClock clock;
  std::shared_ptr<FakeAttentionGraph> graph = std::make_shared<FakeAttentionGraph>();
  std::shared_ptr<EventBus> bus = capture_bus();
};

// ---------------------------------------------------------------------------
// Settings and records

TEST(AttentionConfigTest, SignalWeightsKeptOrRenormalised) {
  struct Case {
    const char* label;
    AttentionSettings in;
    double wm, events, goals, affect;
  };
  // A case sets only the weights it names, and the others keep 0.43, 0.255, 0.17 and 0.145, which
  // sum to 1. An affect weight of 0.1445 gives 0.9995, close enough to be kept, while 0.143 gives
  // 0.998 and each weight is divided by that. In the last case 0.3 / 0.6 makes affect 0.5: its
  // limit of 0.3 applies to the setting given, not to the renormalised result.
  const Case cases[] = {
      {"defaults", {}, 0.43, 0.255, 0.17, 0.145},
      {"sum 1.1", {.working_memory_weight = 0.5, .recent_events_weight = 0.3, .active_goals_weight = 0.2,
                   .affect_weight = 0.1},
       0.5 / 1.1, 0.3 / 1.1, 0.2 / 1.1, 0.1 / 1.1},
      {"sum 0.9995 kept", {.affect_weight = 0.1445}, 0.43, 0.255, 0.17, 0.1445},
      {"sum 0.998 renormalised", {.affect_weight = 0.143}, 0.43 / 0.998, 0.255 / 0.998, 0.17 / 0.998,
       0.143 / 0.998},
      {"sum exactly 0.5", {.working_memory_weight = 0.5, .recent_events_weight = 0.0, .active_goals_weight = 0.0,
                           .affect_weight = 0.0},
       1.0, 0.0, 0.0, 0.0},
      {"sum exactly 1.5", {.working_memory_weight = 1.0, .recent_events_weight = 0.5, .active_goals_weight = 0.0,
                           .affect_weight = 0.0},
       2.0 / 3.0, 1.0 / 3.0, 0.0, 0.0},
      {"affect above its bound after renormalising",
       {.working_memory_weight = 0.3, .recent_events_weight = 0.0, .active_goals_weight = 0.0,
        .affect_weight = 0.3},
       0.5, 0.0, 0.0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const AttentionConfig config(c.in);
    EXPECT_NEAR(config.working_memory_weight, c.wm, 1e-12);
    EXPECT_NEAR(config.recent_events_weight, c.events, 1e-12);
    EXPECT_NEAR(config.active_goals_weight, c.goals, 1e-12);
    EXPECT_NEAR(config.affect_weight, c.affect, 1e-12);
  }
  // Many tests below rely on these three defaults without naming them: the cap of three domains,
  // the window of 300 seconds and the score threshold of 0.15.
  const AttentionConfig defaults;
  EXPECT_EQ(defaults.max_focus_domains, 3);
  EXPECT_EQ(defaults.context_window_seconds, 300.0);
  EXPECT_EQ(defaults.focus_strength_threshold, 0.15);
}

TEST(AttentionConfigTest, AllZeroWeightsRefusedWithTheSumMessage) {
  // A try block is used instead of EXPECT_THROW because the whole text is compared: the sum with
  // three decimals, each weight with one.
  try {
    AttentionConfig({.working_memory_weight = 0.0, .recent_events_weight = 0.0, .active_goals_weight = 0.0,
                     .affect_weight = 0.0});
    FAIL() << "accepted";
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Signal weights sum to 0.000, expected ~1.0. WM=0.0, Events=0.0, Goals=0.0, Affect=0.0");
  }
}

TEST(AttentionConfigTest, EachBoundRefusedNamingItsField) {
  struct Case {
    const char* field;
    AttentionSettings in;
  };
  // Each case breaks a single bound and leaves the other settings at their defaults. An affect
  // weight of 0.31 makes the weights sum to 1.165, a sum that would be renormalised, so only the
  // field's own bound can refuse it. The NaN weight must also be refused by field name, since the
  // message about the sum says only "WM".
  const Case cases[] = {
      {"affect_weight", {.affect_weight = 0.31}},
      {"urgency_affect_threshold", {.urgency_affect_threshold = 0.29}},
      {"max_focus_domains", {.max_focus_domains = 0}},
      {"max_focus_domains", {.max_focus_domains = 8}},
      {"context_window_seconds", {.context_window_seconds = 29.0}},
      {"min_interval_multiplier", {.min_interval_multiplier = 0.05}},
      {"max_interval_multiplier", {.max_interval_multiplier = 10.5}},
      {"working_memory_weight", {.working_memory_weight = kNan}},
      {"damping_factor", {.damping_factor = std::numeric_limits<double>::infinity()}},
      {"context_window_seconds", {.context_window_seconds = kNan}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    try {
      AttentionConfig config(c.in);
      // ADD_FAILURE records the failure and lets the loop go on to the remaining cases, where FAIL
      // would leave the test.
      ADD_FAILURE() << "accepted";
    } catch (const orvel::base::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(AttentionConfig({.context_window_seconds = 86400.0}));
}

TEST(AttentionRecordsTest, FreshContextAndItsEventData) {
  AttentionContext context;
  // The time has 8 microseconds so that the text below shows the fraction padded to six digits,
  // .000008.
  context.computed_at = orvel::base::from_civil(2026, 3, 4, 5, 6, 7, 8);
  EXPECT_FALSE(context.is_focused());
  EXPECT_FALSE(context.get_top_domain().has_value());
  EXPECT_EQ(context.get_domain_weight("any"), 0.0);
  const Json data = context.to_event_data();
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  // The expected names are not in alphabetical order, so this also requires the JSON object to
  // keep its keys in the order they were inserted. Subscribers that print the data see that order.
  EXPECT_EQ(keys, (std::vector<std::string>{"focus_domains", "urgency", "focus_node_count", "computed_at",
                                            "working_memory_node_count", "recent_event_count", "active_goal_count",
                                            "affect_event_count"}));
  EXPECT_EQ(data["focus_domains"], Json::array());
  EXPECT_EQ(data["urgency"], "ambient");
  EXPECT_EQ(data["focus_node_count"], 0);
  EXPECT_EQ(data["computed_at"], "2026-03-04T05:06:07.000008+00:00");
  EXPECT_EQ(data["affect_event_count"], 0);

  context.focus_domains.emplace_back("Work", 0.7);
  // The event carries only how many focus nodes there are, here 2, and not their ids.
  context.focus_node_ids = {"n1", "n2"};
  context.urgency = AttentionUrgency::FOCUSED;
  const Json focused = context.to_event_data();
  EXPECT_EQ(focused["focus_domains"], Json::parse(R"([{"domain": "Work", "weight": 0.7, "source": "combined"}])"));
  EXPECT_EQ(focused["focus_node_count"], 2);
  EXPECT_TRUE(context.is_focused());
  EXPECT_EQ(context.get_top_domain(), "Work");
  EXPECT_EQ(context.get_domain_weight("work"), 0.0);  // case matters
  EXPECT_FALSE(context.is_domain_in_focus("work"));
}

// Each of the first two contexts has only one of the two conditions. INTERESTED is the lowest
// urgency that counts as focused.
TEST(AttentionRecordsTest, FocusNeedsUrgencyAndDomains) {
  EXPECT_FALSE(attention_context({}, AttentionUrgency::FOCUSED)->is_focused());
  EXPECT_FALSE(attention_context({{"work", 1.0}}, AttentionUrgency::AMBIENT)->is_focused());
  EXPECT_TRUE(attention_context({{"work", 1.0}}, AttentionUrgency::INTERESTED)->is_focused());
}

TEST(AttentionRecordsTest, DomainFocusAndProfileBounds) {
  // Both ends of the range 0 to 1 are allowed, as the two accepted cases below show. NaN is
  // refused like any value outside it.
  EXPECT_THROW(DomainFocus("a", 1.2), orvel::base::ValueError);
  EXPECT_THROW(DomainFocus("a", -0.1), orvel::base::ValueError);
  EXPECT_THROW(DomainFocus("a", kNan), orvel::base::ValueError);
  EXPECT_NO_THROW(DomainFocus("a", 0.0));
  EXPECT_NO_THROW(DomainFocus("a", 1.0));
  EXPECT_EQ(DomainFocus("a", 0.5).source, "combined");

  // A base interval of 0.5 is too short and is refused when the profile is built, so the allocator
  // never has to re-pace an agent from such a base.
  EXPECT_THROW(AgentAttentionProfile("a", 0.5), orvel::base::ValueError);
  EXPECT_THROW(AgentAttentionProfile("a", kNan), orvel::base::ValueError);
  EXPECT_THROW(AgentAttentionProfile("a", 60.0, 1.1), orvel::base::ValueError);
  const AgentAttentionProfile profile("a", 60.0);
  EXPECT_EQ(profile.domain_relevance, 0.5);
  EXPECT_TRUE(profile.interval_modulatable);
  EXPECT_FALSE(profile.content_filterable);
}

TEST(AttentionRecordsTest, UrgencyTextsAndStatsCopy) {
  for (AttentionUrgency u : {AttentionUrgency::AMBIENT, AttentionUrgency::INTERESTED, AttentionUrgency::FOCUSED,
                             AttentionUrgency::URGENT}) {
    // Text and value must convert both ways without loss. The texts are lower case and matched
    // exactly, which is why "URGENT" is refused below.
    EXPECT_EQ(orvel::agents::attention_urgency_from_text(orvel::agents::attention_urgency_text(u)), u);
  }
  EXPECT_EQ(orvel::agents::attention_urgency_ordinal(AttentionUrgency::URGENT), 3);
  EXPECT_THROW(orvel::agents::attention_urgency_from_text("URGENT"), orvel::base::ValueError);

  AttentionAllocatorStats stats;
  stats.current_focus_domains = {"a"};
  // The copy must own its list of names. If the list were shared, a caller changing its copy would
  // change the allocator's statistics too.
  AttentionAllocatorStats copy = stats.copy();
  copy.current_focus_domains.push_back("b");
  EXPECT_EQ(stats.current_focus_domains, std::vector<std::string>{"a"});
}

// ---------------------------------------------------------------------------
// Signals and merge

TEST_F(AttentionTest, WorkingMemoryCountsActiveNodesDomainEntries) {
  // The tally counts entries, not nodes: the first node names "a" twice and adds 2, and its empty
  // name is skipped. The second node is not active, so its "a" adds nothing.
  graph->set_cache(std::vector<FakeAttentionGraph::CachedNode>{{true, {"a", "", "a"}}, {false, {"a"}}, {true, {"b"}}});
  auto allocator = make();
  EXPECT_EQ(allocator->_compute_working_memory_domains(), (DomainTally{{"a", 2.0}, {"b", 1.0}}));

  LogCapture logs;
  // No cache at all is an ordinary state and passes silently. A cache that throws also gives an
  // empty tally, but leaves a debug line, so the two can be told apart in the log.
  graph->set_cache(std::nullopt);
  EXPECT_TRUE(allocator->_compute_working_memory_domains().empty());
  EXPECT_EQ(logs.records().size(), 0u);

  graph->hot_cache_throws = true;
  EXPECT_TRUE(allocator->_compute_working_memory_domains().empty());
  EXPECT_EQ(logs.count(spdlog::level::debug, "Working memory domain extraction failed: hot cache unreadable"), 1u);
}

TEST_F(AttentionTest, RecentEventsBoostSensorialDomainAndKeepTheWindow) {
  // "x" gets 1.5 because a sensorial event names it under "domain"; "s" comes from the "domains"
  // list of such an event and stays at 1. "q" stands in both fields of one event and reaches 2.
  // Empty names, the number 5 and a plain text under "domains" add nothing. The window includes
  // its own edge, so an event exactly 300 seconds old still counts.
  auto allocator = make();
  allocator->_on_event(event(EventType::SENSORIAL_DELTA_SIGNIFICANT, {{"domain", "x"}}));
  allocator->_on_event(event(EventType::SENSORIAL_TEMPORAL_PATTERN, {{"domains", {"s"}}}));
  allocator->_on_event(event(EventType::NODE_CREATED, {{"domain", {"p", "q"}}, {"domains", {"q", ""}}}));
  allocator->_on_event(event(EventType::NODE_CREATED, {{"domain", 5}, {"domains", "text"}}));
  allocator->_on_event(event(EventType::NODE_UPDATED, {{"domain", "edge"}}, 300.0));              // at the cut-off
  allocator->_on_event(event(EventType::NODE_UPDATED, {{"domain", "gone"}}, 300.000001));        // just before it
  EXPECT_EQ(allocator->_compute_recent_event_domains(),
            (DomainTally{{"edge", 1.0}, {"p", 1.0}, {"q", 2.0}, {"s", 1.0}, {"x", 1.5}}));
}

// Goals have no time window: the one from an hour ago counts here, though the recent-event tally
// leaves it out. Tags count only when they are a list, so "single" is ignored, and a goal's domain
// counts only when it is one text, so "listed" is ignored. The node event is no goal and adds
// nothing.
TEST_F(AttentionTest, GoalsCountDomainAndTagsForAsLongAsBuffered) {
  auto allocator = make();
  allocator->_on_event(event(EventType::GOAL_ACCEPTED, {{"domain", "old"}}, 3600.0));
  allocator->_on_event(event(EventType::GOAL_CREATED, {{"domain", "g"}, {"tags", {"t", ""}}}));
  allocator->_on_event(event(EventType::GOAL_CREATED, {{"domain", "h"}, {"tags", "single"}}));
  allocator->_on_event(event(EventType::GOAL_CREATED, {{"domain", {"listed"}}}));
  allocator->_on_event(event(EventType::NODE_CREATED, {{"domain", "node"}}));
  EXPECT_EQ(allocator->_compute_active_goal_domains(),
            (DomainTally{{"g", 1.0}, {"h", 1.0}, {"old", 1.0}, {"t", 1.0}}));
  EXPECT_EQ(allocator->_compute_recent_event_domains().count("old"), 0u);
}

TEST_F(AttentionTest, AffectWeightsDomainsByTheKindsDimensionDampedByCaution) {
  auto affect = std::make_shared<FakeAffect>();
  // The vector has no "urgency" entry, so the goal event below finds no reading for its kind and
  // its domain is left out. That differs from "engagement", which is present with the value 0 and
  // so yields an entry of 0.
  affect->vector = {{"curiosity", 0.8}, {"engagement", 0.0}, {"caution", 0.4}};
  auto allocator = make({}, affect);
  allocator->_on_event(event(EventType::NODE_CREATED, {{"domain", "d"}}));
  allocator->_on_event(event(EventType::CONVERSATION_MESSAGE, {{"domain", "e"}}));
  allocator->_on_event(event(EventType::GOAL_CREATED, {{"domain", "no_urgency_offered"}}));
  const DomainTally tally = allocator->_compute_affect_domain_signal();
  ASSERT_EQ(tally.size(), 2u);
  EXPECT_NEAR(tally.at("d"), 0.64, 1e-12);  // 0.8 x (1 - 0.4 x 0.5)
  EXPECT_EQ(tally.at("e"), 0.0);            // a zero value still makes an entry

  LogCapture logs;
  // A failing affect source costs only this signal: the step logs at debug level and returns an
  // empty tally, just as it does when the allocator has no affect source.
  affect->vector_throws = true;
  EXPECT_TRUE(allocator->_compute_affect_domain_signal().empty());
  EXPECT_EQ(logs.count(spdlog::level::debug, "affect offline"), 1u);
  EXPECT_TRUE(make()->_compute_affect_domain_signal().empty());
}

TEST_F(AttentionTest, MergeNormalisesEachSignalBySum) {
  auto allocator = make();
  EXPECT_TRUE(allocator->_merge_domain_signals({}, {}, {}, {}).empty());
  EXPECT_EQ(allocator->get_attention_stats().total_domain_scores_computed, 0);

  // "a" has 3 of 4 entries and gets 0.75 x 0.43 = 0.3225; "b" gets 0.25 x 0.43 = 0.1075. The
  // weights of the three empty signals are not handed to the one that spoke, so the scores sum to
  // 0.43 and not to 1. Selection compares its threshold with these lower scores.
  const DomainTally merged = allocator->_merge_domain_signals({{"a", 3.0}, {"b", 1.0}}, {}, {}, {});
  EXPECT_NEAR(merged.at("a"), 0.3225, 1e-12);
  EXPECT_NEAR(merged.at("b"), 0.1075, 1e-12);
  // The counter grows by the number of domains merged, so the empty merge above added nothing.
  EXPECT_EQ(allocator->get_attention_stats().total_domain_scores_computed, 2);

  // A tally summing to zero is divided by one.
  const DomainTally zero = allocator->_merge_domain_signals({}, {}, {}, {{"p", 0.5}, {"n", -0.5}});
  EXPECT_NEAR(zero.at("p"), 0.5 * 0.145, 1e-12);
}

TEST_F(AttentionTest, CycleCountsRoundHalfToEven) {
  struct Case {
    std::vector<EventType> kinds;
    std::int64_t expected;
  };
  // The two halves rule out other roundings together: rounding half up would turn 2.5 into 3, and
  // cutting off the fraction would turn 1.5 into 1. Only half to even gives 2 for both.
  const Case cases[] = {
      {{EventType::SENSORIAL_DELTA_SIGNIFICANT, EventType::NODE_CREATED}, 2},  // 2.5
      {{EventType::SENSORIAL_DELTA_SIGNIFICANT}, 2},                           // 1.5
      {{EventType::NODE_CREATED, EventType::NODE_CREATED, EventType::NODE_CREATED}, 3},
  };
  for (const Case& c : cases) {
    // A new allocator per case starts with an empty event buffer, so the counts of one case do not
    // run into the next.
    auto allocator = make();
    for (EventType kind : c.kinds) allocator->_on_event(event(kind, {{"domain", "x"}}));
    allocator->process();
    EXPECT_EQ(allocator->get_context().recent_event_count, c.expected);
  }
}

// ---------------------------------------------------------------------------
// Selection, urgency, escalation, damping

TEST_F(AttentionTest, SelectionKeepsSharesOfWhatPassed) {
  // The threshold of 0.15 is applied to the raw scores first, which drops "c" and "d". The weights
  // are then shares of what is left: 0.5 / 0.75 and 0.25 / 0.75. Dividing before dropping would
  // leave weights that do not sum to 1.
  auto allocator = make();
  auto focus = allocator->_select_focus_domains({{"a", 0.5}, {"b", 0.25}, {"c", 0.125}, {"d", 0.0625}});
  ASSERT_EQ(focus.size(), 2u);
  EXPECT_EQ(focus[0].domain, "a");
  EXPECT_DOUBLE_EQ(focus[0].weight, 2.0 / 3.0);
  EXPECT_EQ(focus[1].domain, "b");
  EXPECT_DOUBLE_EQ(focus[1].weight, 1.0 / 3.0);
  EXPECT_EQ(focus[1].source, "combined");

  // A score equal to the threshold is kept; five above it keep the top three.
  focus = allocator->_select_focus_domains({{"t", 0.15}, {"u", 0.6}});
  EXPECT_EQ(focus.size(), 2u);
  focus = allocator->_select_focus_domains({{"a", 0.2}, {"b", 0.3}, {"c", 0.4}, {"d", 0.5}, {"e", 0.6}});
  ASSERT_EQ(focus.size(), 3u);
  EXPECT_EQ(focus[0].domain, "e");
  // The cap is applied before the shares are worked out, so the divisor is 0.6 + 0.5 + 0.4 = 1.5
  // and not the sum of all five scores.
  EXPECT_DOUBLE_EQ(focus[2].weight, 0.4 / 1.5);

  // With a threshold of 0 both zero scores pass, but their sum is 0 and no share can be formed.
  // The result is then an empty focus, not a division by zero.
  EXPECT_TRUE(make({.focus_strength_threshold = 0.0})->_select_focus_domains({{"a", 0.0}, {"b", 0.0}}).empty());
}

TEST_F(AttentionTest, FourEqualDomainsUnderTwoCaps) {
  // The cap changes the urgency as well as the list. Four equal domains have a share of 0.25 each,
  // which is ambient; cutting to three raises each share to 1/3, which is interested.
  const DomainTally scores{{"a", 0.25}, {"b", 0.25}, {"c", 0.25}, {"d", 0.25}};
  auto four = make({.max_focus_domains = 4})->_select_focus_domains(scores);
  ASSERT_EQ(four.size(), 4u);
  for (const DomainFocus& f : four) EXPECT_DOUBLE_EQ(f.weight, 0.25);
  EXPECT_EQ(ProbeAllocator::_compute_urgency(four), AttentionUrgency::AMBIENT);
  auto three = make()->_select_focus_domains(scores);
  ASSERT_EQ(three.size(), 3u);
  for (const DomainFocus& f : three) EXPECT_DOUBLE_EQ(f.weight, 1.0 / 3.0);
  EXPECT_EQ(ProbeAllocator::_compute_urgency(three), AttentionUrgency::INTERESTED);
}

TEST(AttentionUrgencyTest, CutPointsOfTheStrongestShare) {
  const std::pair<double, AttentionUrgency> cases[] = {{1.0, AttentionUrgency::URGENT},
                                                       {0.75, AttentionUrgency::URGENT},
                                                       {0.5, AttentionUrgency::FOCUSED},
                                                       {0.3, AttentionUrgency::INTERESTED},
                                                       {0.25, AttentionUrgency::AMBIENT}};
  for (const auto& [weight, urgency] : cases) {
    // The weight under test stands second, behind a smaller one, so the step must look for the
    // largest share and cannot rely on the list being sorted.
    EXPECT_EQ(ProbeAllocator::_compute_urgency({DomainFocus("a", 0.1), DomainFocus("b", weight)}), urgency) << weight;
  }
  EXPECT_EQ(ProbeAllocator::_compute_urgency({}), AttentionUrgency::AMBIENT);
}

TEST_F(AttentionTest, AffectEscalationOneStepAtOrAboveThreshold) {
  struct Case {
    double reading;
    AttentionUrgency in, out;
    bool published;
  };
  // A reading equal to the threshold of 0.7 escalates. Even a reading of 1.0 raises the level by
  // one step only, from ambient to interested. URGENT has no level above it, so nothing changes
  // there and no event is published.
  const Case cases[] = {
      {0.69, AttentionUrgency::FOCUSED, AttentionUrgency::FOCUSED, false},
      {0.7, AttentionUrgency::INTERESTED, AttentionUrgency::FOCUSED, true},
      {0.95, AttentionUrgency::URGENT, AttentionUrgency::URGENT, false},
      {1.0, AttentionUrgency::AMBIENT, AttentionUrgency::INTERESTED, true},
  };
  auto affect = std::make_shared<FakeAffect>();
  auto allocator = make({}, affect);
  int expected_events = 0;
  for (const Case& c : cases) {
    affect->urgency = c.reading;
    EXPECT_EQ(allocator->_apply_affect_urgency_escalation(c.in), c.out) << c.reading;
    expected_events += c.published ? 1 : 0;
  }
  // When the reading fails, the urgency computed from the domains stands and no event is
  // published, so the expected count stays at 2.
  affect->dimension_throws = true;
  EXPECT_EQ(allocator->_apply_affect_urgency_escalation(AttentionUrgency::AMBIENT), AttentionUrgency::AMBIENT);
  EXPECT_EQ(published(EventType::AFFECT_URGENCY_OVERRIDE).size(), static_cast<std::size_t>(expected_events));
  EXPECT_EQ(make()->_apply_affect_urgency_escalation(AttentionUrgency::FOCUSED), AttentionUrgency::FOCUSED);
}

TEST_F(AttentionTest, EscalationEventRoundsTheReadingHalfToEven) {
  auto affect = std::make_shared<FakeAffect>();
  // 0.8125 is 13/16 and exact in binary, so rounding to three decimals meets a true tie. Half to
  // even gives 0.812, where half up would give 0.813. The dump below also fixes the order of the
  // keys.
  affect->urgency = 0.8125;
  auto allocator = make({}, affect);
  EXPECT_EQ(allocator->_apply_affect_urgency_escalation(AttentionUrgency::FOCUSED), AttentionUrgency::URGENT);
  const auto events = published(EventType::AFFECT_URGENCY_OVERRIDE);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->source(), "attention_allocator");
  EXPECT_EQ(events[0]->data().dump(),
            R"({"old_urgency":"focused","new_urgency":"urgent","affect_urgency_level":0.812,"threshold":0.7})");
}

TEST_F(AttentionTest, DampingBlendsWithThePreviousSnapshot) {
  // With damping factor d, a new domain's weight becomes d x old + (1 - d) x new, where old is its
  // weight in the last published context, or 0 if it was not there. _publish therefore has to come
  // before _apply_damping.
  auto allocator = make({.damping_factor = 0.5});
  // Focus a 0.5, b 0.5, then a 0.75, c 0.25: each new domain is blended half
  // with its old weight (a 5/8, c 1/8; b is no longer in focus), then the
  // weights are scaled to sum to 1: a 5/6, c 1/6.
  allocator->_publish(attention_context({{"a", 0.5}, {"b", 0.5}}));
  auto damped = allocator->_apply_damping(attention_context({{"a", 0.75}, {"c", 0.25}}));
  ASSERT_EQ(damped->focus_domains.size(), 2u);
  EXPECT_EQ(damped->focus_domains[0].domain, "a");
  EXPECT_NEAR(damped->focus_domains[0].weight, 5.0 / 6.0, 1e-12);
  EXPECT_NEAR(damped->focus_domains[1].weight, 1.0 / 6.0, 1e-12);

  // The order of the new focus stays, although the first now weighs less.
  allocator->_publish(attention_context({{"a", 0.75}, {"b", 0.25}}));
  damped = allocator->_apply_damping(attention_context({{"b", 0.625}, {"a", 0.375}}));
  EXPECT_EQ(damped->focus_domains[0].domain, "b");
  // 0.5 x 0.25 + 0.5 x 0.625 = 0.4375 for "b", and 0.5 x 0.75 + 0.5 x 0.375 = 0.5625 for "a". They
  // already sum to 1, so scaling changes nothing. Code that reads the first entry as the strongest
  // would be wrong here.
  EXPECT_DOUBLE_EQ(damped->focus_domains[0].weight, 0.4375);
  EXPECT_DOUBLE_EQ(damped->focus_domains[1].weight, 0.5625);

  // d = 1.0 keeps old weights: an entirely new focus weighs nothing.
  auto full = make({.damping_factor = 1.0});
  full->_publish(attention_context({{"a", 1.0}}));
  damped = full->_apply_damping(attention_context({{"x", 0.6}, {"y", 0.4}}));
  // Both blended weights are 0, so there is no sum to scale by, and they must stay 0 and not
  // become NaN.
  EXPECT_EQ(damped->focus_domains[0].weight, 0.0);
  EXPECT_EQ(damped->focus_domains[1].weight, 0.0);

  // d = 0, or no previous focus: the context itself comes back.
  auto none = make({.damping_factor = 0.0});
  none->_publish(attention_context({{"a", 1.0}}));
  const auto fresh = attention_context({{"z", 1.0}});
  // This compares shared pointers, so it requires the same object and not just equal contents.
  EXPECT_EQ(none->_apply_damping(fresh), fresh);
  allocator->_publish(attention_context({}));
  EXPECT_EQ(allocator->_apply_damping(fresh), fresh);
}

// ---------------------------------------------------------------------------
// Focus nodes and the cycle's reports

TEST_F(AttentionTest, FocusNodesAskEachDomainInNameOrder) {
  graph->set_ids("alpha", {"n1", "shared"});
  graph->set_ids("beta", {"shared"});
  auto allocator = make();
  // The focus is passed strongest first, yet the graph is asked in name order, which keeps the
  // queries and the reported sizes in a fixed order. Sizes are counted per domain before the ids
  // are joined: "shared" counts for both alpha and beta, so the sizes sum to 3 while the set holds
  // 2 ids. A domain without nodes is listed with 0.
  const auto ids = allocator->_identify_focus_nodes({DomainFocus("gamma", 0.4), DomainFocus("alpha", 0.3),
                                                     DomainFocus("beta", 0.3)});
  EXPECT_EQ(graph->queries(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(ids, (std::unordered_set<std::string>{"n1", "shared"}));
  EXPECT_EQ(allocator->focus_domain_sizes(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"alpha", 2}, {"beta", 1}, {"gamma", 0}}));
}

TEST_F(AttentionTest, FailedFocusQueryGivesAnUnmeasuredEmptySet) {
  graph->set_ids("alpha", {"n1"});
  graph->throwing_domain = "beta";
  auto allocator = make();
  LogCapture logs;
  // The test runs a single step instead of process(), so it opens the contract's cycle itself.
  // check() further down then reports on this step alone.
  allocator->contract().begin_cycle();
  const auto ids = allocator->_identify_focus_nodes({DomainFocus("alpha", 0.4), DomainFocus("beta", 0.3),
                                                     DomainFocus("gamma", 0.3)});
  // alpha could have supplied n1, but a partial set would look like a complete one. The failure
  // therefore empties both the ids and the sizes.
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(allocator->focus_domain_sizes().empty());
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "[ATTENTION] focus node identification FAILED (KeyError: domain index broken) -- the focus "
                       "set is empty for this cycle"),
            1u);
  allocator->contract().check();
  // An empty set has two possible causes, and the contract words them differently: a failed query
  // leaves the size unknown, while an unfocused cycle, checked below, made no selection.
  EXPECT_TRUE(logs.contains("identification FAILED (KeyError): the selection size is unmeasured, not zero"))
      << logs.text();

  auto unfocused = make();
  unfocused->contract().begin_cycle();
  EXPECT_TRUE(unfocused->_identify_focus_nodes({}).empty());
  EXPECT_EQ(graph->queries().size(), 2u);  // the unfocused cycle asks nothing
  unfocused->contract().check();
  EXPECT_TRUE(logs.contains("unfocused cycle: no focus domains, no selection performed")) << logs.text();
}

TEST_F(AttentionTest, LargeFocusSetKeptWholeAndReportedByTheContract) {
  std::unordered_set<std::string> ids;
  // 12000 ids exceed the contract's bound of 10000. The bound only triggers the warning: the set
  // is published uncut, and the message names the domain behind the size.
  for (int i = 0; i < 12000; ++i) ids.insert(orvel::testing::num_id("n", i));
  graph->set_ids("big", ids);
  graph->set_focus({{"big", 1}});
  auto allocator = make();
  LogCapture logs;
  allocator->process();
  EXPECT_EQ(allocator->get_context().focus_node_ids.size(), 12000u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "[ATTENTION-INVARIANT BROKEN] focus_set_size = 12000, bound 10000 "
                                            "(1 focus domain(s), urgency urgent; by domain: big=12000)"),
            1u)
      << logs.text();
}

TEST_F(AttentionTest, SlowCycleTimingLine) {
  struct Case {
    double seconds;
    bool logged;
  };
  // The focus has one domain, so the cycle makes one query and lasts exactly the given time.
  // 0.2499 seconds would also be printed as 250ms, so the first case shows that the limit is
  // compared with the unrounded time.
  for (const Case c : {Case{0.2499, false}, Case{0.25, true}}) {
    graph->set_focus({{"d", 1}});
    graph->advance_clock_on_query(&clock, c.seconds);
    auto allocator = make();
    LogCapture logs;
    allocator->process();
    EXPECT_EQ(logs.count(spdlog::level::info, "[ATTENTION] cycle 250ms focus_set raw=0 domains=d:0"),
              c.logged ? 1u : 0u)
        << logs.text();
    // This looks for the start of the line only, so a timing line with other figures in the first
    // case would be noticed too.
    EXPECT_EQ(logs.count("[ATTENTION] cycle"), c.logged ? 1u : 0u);
  }
}

TEST_F(AttentionTest, TimingLineSortsDomainsBySize) {
  std::unordered_set<std::string> beta;
  std::unordered_set<std::string> alpha;
  std::unordered_set<std::string> gamma;
  for (int i = 0; i < 120; ++i) beta.insert(orvel::testing::num_id("b", i));
  for (int i = 0; i < 40; ++i) alpha.insert(orvel::testing::num_id("a", i));
  for (int i = 0; i < 40; ++i) gamma.insert(orvel::testing::num_id("g", i));
  graph->set_ids("beta", beta);
  graph->set_ids("alpha", alpha);
  graph->set_ids("gamma", gamma);
  graph->set_focus({{"beta", 1}, {"alpha", 1}, {"gamma", 1}});
  // Three domains mean three queries, each moving the clock by a third, so the cycle lasts 0.3124
  // seconds and is printed as 312ms.
  graph->advance_clock_on_query(&clock, 0.3124 / 3);
  // Three equal domains score 0.43 / 3, about 0.143 each, which is under the default threshold of
  // 0.15. Without the lower threshold there would be no focus and no query. Of the two domains
  // with 40 ids, alpha comes before gamma by name.
  auto allocator = make({.focus_strength_threshold = 0.1});
  LogCapture logs;
  allocator->process();
  EXPECT_EQ(logs.count("[ATTENTION] cycle 312ms focus_set raw=200 domains=beta:120,alpha:40,gamma:40"), 1u)
      << logs.text();
}

// ---------------------------------------------------------------------------
// Events, waking and re-pacing

TEST_F(AttentionTest, FirstCycleWakesEveryAgentForTheRise) {
  // The lower threshold lets three equal domains through, each with a share of 1/3, so the urgency
  // rises from ambient to interested. A rise wakes agents whatever their relevance, even the one
  // at 0.0.
  auto allocator = make({.focus_strength_threshold = 0.1});
  auto low = registered(*allocator, "low", 60.0, 0.0);
  auto high = registered(*allocator, "high", 60.0, 1.0);
  graph->set_focus({{"a", 1}, {"b", 1}, {"c", 1}});
  LogCapture logs;
  allocator->process();

  EXPECT_EQ(low->wakes.load(), 1);
  EXPECT_EQ(high->wakes.load(), 1);
  EXPECT_EQ(logs.count(spdlog::level::debug, "Sentinel wake: high, low (urgency:ambient->interested)"), 1u)
      << logs.text();
  const AttentionAllocatorStats stats = allocator->get_attention_stats();
  EXPECT_EQ(stats.cycles_processed, 1);
  EXPECT_EQ(stats.urgency_changes, 1);
  EXPECT_EQ(stats.focus_shifts, 1);
  EXPECT_EQ(stats.agents_woken, 2);
  EXPECT_EQ(stats.current_focus_domains, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stats.current_urgency, "interested");

  // The focus event comes before the urgency event. Re-pacing events may follow them, since
  // relevances 0.0 and 1.0 both change the interval at this level, so only a minimum count is
  // required.
  const auto events = published();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]->type(), EventType::ATTENTION_FOCUS_UPDATED);
  EXPECT_EQ(events[0]->data(), allocator->get_context().to_event_data());
  EXPECT_EQ(events[1]->type(), EventType::ATTENTION_URGENCY_CHANGED);
  EXPECT_EQ(events[1]->data(),
            Json::parse(R"({"old_urgency": "ambient", "new_urgency": "interested", "focus_domains": ["a", "b", "c"]})"));
}

TEST_F(AttentionTest, SameNamesWithOtherWeightsOnlyUpdatesFocus) {
  auto allocator = make();
  // A relevance of 0.5 gives a factor of 1 at each urgency, so the agent's interval does not move
  // and no re-pacing event disturbs the count of one below.
  auto agent = registered(*allocator, "agent", 60.0, 0.5);
  graph->set_focus({{"work", 3}, {"travel", 2}});
  allocator->process();
  bus->clear_history();
  // The clock moves far past the agent's wake floor, so the missing second wake can only mean that
  // there was no reason to wake. New weights for the same names are no focus shift.
  clock.advance(1000.0);
  graph->set_focus({{"travel", 3}, {"work", 2}});
  allocator->process();

  const auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->type(), EventType::ATTENTION_FOCUS_UPDATED);
  const AttentionAllocatorStats stats = allocator->get_attention_stats();
  EXPECT_EQ(stats.urgency_changes, 1);
  EXPECT_EQ(stats.focus_shifts, 1);
  EXPECT_EQ(agent->wakes.load(), 1);
}

TEST_F(AttentionTest, FallWithANewDomainWakesByRelevance) {
  auto allocator = make();
  // The urgency falls in the second cycle, which wakes nobody by itself. The new domain is the
  // only reason, and it reaches agents with a relevance of 0.3 or more, so 0.29 falls short.
  auto at = registered(*allocator, "at_threshold", 60.0, 0.3);
  auto below = registered(*allocator, "below", 60.0, 0.29);
  graph->set_focus({{"work", 1}});
  allocator->process();  // ambient -> urgent: both woken
  clock.advance(20.0);   // past the 15 s wake floor
  graph->set_focus({{"work", 1}, {"travel", 1}});
  LogCapture logs;
  allocator->process();  // urgent -> focused, travel is new

  EXPECT_EQ(at->wakes.load(), 2);
  EXPECT_EQ(below->wakes.load(), 1);
  EXPECT_EQ(logs.count("Sentinel wake: at_threshold (new_domains:travel)"), 1u) << logs.text();
  EXPECT_EQ(allocator->get_attention_stats().urgency_changes, 2);
  // A fall in urgency is published like a rise, although it wakes nobody: one event for ambient to
  // urgent, one for urgent to focused.
  EXPECT_EQ(published(EventType::ATTENTION_URGENCY_CHANGED).size(), 2u);
}

TEST_F(AttentionTest, AgentIsNotWokenAgainWithinItsFloor) {
  auto allocator = make();
  auto agent = registered(*allocator, "slow", 3600.0, 0.5);
  graph->set_focus({{"a", 1}});
  allocator->process();
  // The floor is a quarter of the base interval, 3600 / 4 = 900 seconds since the last wake. At
  // 899 the wake is withheld, and one second later it is allowed.
  clock.advance(899.0);
  graph->set_focus({{"a", 1}, {"b", 1}});
  allocator->process();
  EXPECT_EQ(agent->wakes.load(), 1);
  clock.advance(1.0);
  // A wake withheld by the floor is not made up for later. "b" is no longer new to the allocator,
  // so the test brings in "c" to give this cycle a reason of its own.
  graph->set_focus({{"a", 1}, {"c", 1}});
  allocator->process();
  EXPECT_EQ(agent->wakes.load(), 2);
}

TEST_F(AttentionTest, UrgentFocusRepacesByRelevance) {
  auto allocator = make();
  auto driven = registered(*allocator, "driven", 3600.0, 1.0);
  auto neutral = registered(*allocator, "neutral", 3600.0, 0.5);
  auto agnostic = registered(*allocator, "agnostic", 3600.0, 0.0);
  graph->set_focus({{"a", 1}});
  allocator->process();
  // At urgent the factor is 4 for relevance 1.0, 1 for 0.5 and 0.25 for 0.0, and the base interval
  // is divided by it: 3600 / 4 = 900, 3600 and 3600 / 0.25 = 14400. The neutral agent does not
  // move and is not counted as modulated.
  EXPECT_EQ(driven->interval(), 900.0);
  EXPECT_EQ(neutral->interval(), 3600.0);
  EXPECT_EQ(agnostic->interval(), 14400.0);
  EXPECT_EQ(allocator->get_attention_stats().agents_modulated, 2);

  const auto events = published(EventType::ATTENTION_AGENT_MODULATED);
  ASSERT_EQ(events.size(), 2u);
  // The events follow the order of registration, with the unmoved agent left out.
  EXPECT_EQ(events[0]->data(), Json::parse(R"({"agent_name": "driven", "old_interval": 3600.0,
      "new_interval": 900.0, "relevance": 1.0, "urgency": "urgent"})"));
  EXPECT_EQ(events[1]->data()["agent_name"], "agnostic");
}

TEST_F(AttentionTest, OnlyMovesAboveHalfASecondArePublished) {
  auto allocator = make();
  auto small = registered(*allocator, "small", 3600.0, 0.5);
  auto large = registered(*allocator, "large", 3600.0, 0.5);
  // With relevance 0.5 the target is the base interval of 3600 for both agents. The first move is
  // 0.4 seconds and is made without an event; the second is 0.6 seconds and is published.
  small->set_interval(3600.4);
  large->set_interval(3599.4);
  graph->set_focus({{"a", 1}});
  allocator->process();
  EXPECT_EQ(small->interval(), 3600.0);
  const auto events = published(EventType::ATTENTION_AGENT_MODULATED);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->data()["agent_name"], "large");
  EXPECT_EQ(events[0]->data()["old_interval"], 3599.4);
  EXPECT_EQ(events[0]->data()["new_interval"], 3600.0);
}

TEST_F(AttentionTest, UnfocusedCycleRestoresModulatableAgents) {
  auto allocator = make();
  auto modulated = registered(*allocator, "modulated", 3600.0, 1.0);
  // The profile says this agent may not be modulated, so the cycles leave its 90.0 alone, both
  // when there is a focus and when there is none, even though its base interval is 300.
  auto fixed = registered(*allocator, "fixed", 300.0, 1.0, false);
  fixed->set_interval(90.0);
  graph->set_focus({{"a", 1}});
  allocator->process();
  EXPECT_EQ(modulated->interval(), 900.0);
  EXPECT_EQ(fixed->interval(), 90.0);

  bus->clear_history();
  graph->set_focus({});
  allocator->process();
  EXPECT_EQ(modulated->interval(), 3600.0);
  EXPECT_EQ(fixed->interval(), 90.0);
  // Going back to the base interval is silent, although the move from 900 to 3600 is large. The
  // history is read directly because published() would close the bus before the third cycle.
  EXPECT_TRUE(bus->get_history(EventType::ATTENTION_AGENT_MODULATED).empty());

  graph->set_focus({{"a", 1}});
  allocator->process();
  EXPECT_EQ(published(EventType::ATTENTION_AGENT_MODULATED).size(), 1u);
}

TEST_F(AttentionTest, ThrowingWakeEndsTheCycleAfterPublishing) {
  auto allocator = make();
  auto first = registered(*allocator, "first", 60.0);
  auto refusing = registered(*allocator, "refusing", 60.0);
  auto last = registered(*allocator, "last", 60.0);
  // Agents are woken in the order they were registered, so the throw comes after "first" and
  // before "last".
  refusing->throw_on_wake = true;
  graph->set_focus({{"a", 1}});
  LogCapture logs;
  EXPECT_THROW(allocator->process(), orvel::base::RuntimeError);
  EXPECT_EQ(first->wakes.load(), 1);
  EXPECT_EQ(last->wakes.load(), 0);
  const AttentionAllocatorStats stats = allocator->get_attention_stats();
  // The wake count, the other statistics and the log line are written only after the wakes have
  // gone through, so "first" was woken but is not counted. The context was published earlier.
  // After a failed cycle get_context() therefore says urgent while the statistics still say
  // ambient.
  EXPECT_EQ(stats.agents_woken, 0);
  EXPECT_EQ(stats.cycles_processed, 0);
  EXPECT_EQ(stats.current_urgency, "ambient");
  EXPECT_EQ(allocator->get_context().urgency, AttentionUrgency::URGENT);
  EXPECT_FALSE(logs.contains("Sentinel wake"));
}

TEST_F(AttentionTest, GoneAgentCountsAsAbsent) {
  auto allocator = make();
  auto agent = registered(*allocator, "gone", 60.0);
  // This drops the last owner. The allocator's entry does not keep the agent alive, so the cycle
  // must pass over it, and unregistering has no interval to restore.
  agent.reset();
  graph->set_focus({{"a", 1}});
  LogCapture logs;
  allocator->process();
  allocator->unregister_agent("gone");
  EXPECT_EQ(allocator->get_attention_stats().agents_woken, 0);
  EXPECT_FALSE(logs.contains("restored interval"));
}

TEST(AttentionMultiplierTest, FactorTable) {
  const AttentionUrgency levels[] = {AttentionUrgency::AMBIENT, AttentionUrgency::INTERESTED,
                                     AttentionUrgency::FOCUSED, AttentionUrgency::URGENT};
  const double relevances[] = {0.0, 0.25, 0.5, 0.75, 1.0};
  // Relevance 1.0 gives the peak of the level (1.5, 2 or 4), 0.0 gives its inverse and 0.5 gives
  // 1. Values between lie on straight lines: at urgent, 0.75 is halfway from 1 to 4, so 2.5, and
  // 0.25 is halfway from 0.25 to 1, so 0.625. A larger factor means a shorter interval.
  const double expected[4][5] = {{1.0, 1.0, 1.0, 1.0, 1.0},
                                 {2.0 / 3.0, 5.0 / 6.0, 1.0, 1.25, 1.5},
                                 {0.5, 0.75, 1.0, 1.5, 2.0},
                                 {0.25, 0.625, 1.0, 2.5, 4.0}};
  for (int u = 0; u < 4; ++u) {
    for (int r = 0; r < 5; ++r) {
      EXPECT_NEAR(ProbeAllocator::_urgency_to_multiplier(levels[u], relevances[r]), expected[u][r], 1e-12);
    }
  }
}

TEST_F(AttentionTest, NarrowerBoundsClampTheInterval) {
  auto allocator = make({.min_interval_multiplier = 0.5});
  auto agent = registered(*allocator, "driven", 3600.0, 1.0);
  graph->set_focus({{"a", 1}});
  allocator->process();
  // The factor of 4 would give 900, a quarter of the base. The lower bound of 0.5 stops the
  // interval at half of the base, 1800.
  EXPECT_EQ(agent->interval(), 1800.0);
}

// ---------------------------------------------------------------------------
// Registry, buffer, subscriptions

TEST_F(AttentionTest, AgentsAreFiledUnderTheProfilesName) {
  auto allocator = make();
  auto agent = stub_agent("y", bus, 90.0);
  LogCapture logs;
  // The profile's name is the key, so the agent's own name "y" finds nothing below. Unregistering
  // sets the interval to the profile's base of 300 and not to the 90 the agent had when it was
  // registered.
  allocator->register_agent(agent, AgentAttentionProfile("x", 300.0, 1.0, false));
  EXPECT_EQ(logs.count(spdlog::level::info, "Registered agent 'x' for attention (relevance=1.0, modulatable=False)"),
            1u);
  allocator->unregister_agent("y");
  EXPECT_EQ(agent->interval(), 90.0);
  EXPECT_FALSE(logs.contains("Unregistered"));
  allocator->unregister_agent("x");  // not modulatable, still restored
  EXPECT_EQ(agent->interval(), 300.0);
  EXPECT_EQ(logs.count(spdlog::level::info, "Unregistered agent 'x', restored interval"), 1u);
  // Unregistering a name that is no longer there neither throws nor logs, so a host may repeat the
  // call.
  allocator->unregister_agent("x");
  EXPECT_EQ(logs.count("Unregistered"), 1u);
}

TEST_F(AttentionTest, RegisteringAgainReplacesProfileAndAgent) {
  auto allocator = make();
  auto first = stub_agent("first", bus, 50.0);
  auto second = stub_agent("second", bus, 50.0);
  allocator->register_agent(first, AgentAttentionProfile("slot", 100.0));
  allocator->register_agent(second, AgentAttentionProfile("slot", 200.0));
  allocator->unregister_agent("slot");
  // Replacing an entry lets go of the first agent without touching its interval: it keeps 50 and
  // never gets the 100 of its old profile. Only the agent now in the slot is restored.
  EXPECT_EQ(first->interval(), 50.0);
  EXPECT_EQ(second->interval(), 200.0);
}

TEST_F(AttentionTest, BufferKeepsTheLatest500Events) {
  auto allocator = make();
  for (int i = 1; i <= 500; ++i) allocator->_on_event(event(EventType::NODE_CREATED, {{"n", i}}));
  EXPECT_EQ(allocator->recent_events().size(), 500u);
  // The buffer is full at 500, so this event pushes out the oldest, n = 1, and the order of
  // arrival is kept. Events without a domain take up room as well.
  allocator->_on_event(event(EventType::NODE_CREATED, {{"n", 501}}));
  const auto events = allocator->recent_events();
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events.front().data()["n"], 2);
  EXPECT_EQ(events.back().data()["n"], 501);
}

TEST_F(AttentionTest, RestartSubscribesOnce) {
  auto allocator = make();
  ASSERT_TRUE(allocator->start());
  // Setup may finish after start() has returned, so the test waits for it before stopping. The
  // counter runs across restarts, which is why the second wait expects 2.
  ASSERT_TRUE(eventually([&] { return allocator->setups.load() == 1; }));
  allocator->stop();
  ASSERT_TRUE(allocator->start());
  ASSERT_TRUE(eventually([&] { return allocator->setups.load() == 2; }));
  EXPECT_EQ(bus->get_handler_count(EventType::NODE_CREATED), 1u);
  EXPECT_EQ(bus->get_handler_count(EventType::SENSORIAL_TEMPORAL_PATTERN), 1u);
  // emit_sync runs the handlers before it returns, so the buffer can be read at once. A
  // subscription doubled by the restart would store this event twice.
  bus->emit_sync(event(EventType::GOAL_CREATED, {{"domain", "g"}}));
  EXPECT_EQ(allocator->recent_events().size(), 1u);
  allocator->stop();
}

TEST(AttentionGraphViewTest, MemoryGraphViewReadsTheCacheAndTheDomainIndex) {
  auto graph = std::make_shared<orvel::core::MemoryGraph>();
  auto active = domain_node("active", {"work", "home"});
  active->state = orvel::core::NodeState::ACTIVE;
  auto historical = domain_node("historical", {"work"});
  historical->state = orvel::core::NodeState::HISTORICAL;
  graph->add_node(active);
  graph->add_node(historical);
  ASSERT_TRUE(graph->get_node("active"));
  ASSERT_TRUE(graph->get_node("historical"));
  const auto view = orvel::agents::memory_graph_attention_view(graph);
  const auto cached = view->hot_cache_nodes();
  ASSERT_TRUE(cached.has_value());
  ASSERT_EQ(cached->size(), 2u);
  int active_seen = 0;
  // The order of the cached nodes is not assumed, so the loop counts the active ones. The cache
  // view still lists the historical node, marked inactive, while the domain query below leaves it
  // out.
  for (const auto& node : *cached) {
    if (node.active) {
      ++active_seen;
      EXPECT_EQ(node.domains, (std::vector<std::string>{"work", "home"}));
    }
  }
  EXPECT_EQ(active_seen, 1);
  EXPECT_EQ(view->active_node_ids_in_domains({"work"}), std::unordered_set<std::string>{"active"});
  EXPECT_THROW(orvel::agents::memory_graph_attention_view(nullptr), orvel::base::ValueError);
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(AttentionTest, FreshAllocatorServesTheDefaultContext) {
  auto allocator = make({}, nullptr, 30.0);
  EXPECT_EQ(allocator->name(), "attention_allocator");
  EXPECT_EQ(allocator->interval(), 30.0);
  EXPECT_EQ(allocator->config().max_focus_domains, 3);
  const AttentionContext context = allocator->get_context();
  EXPECT_FALSE(context.is_focused());
  EXPECT_EQ(context.urgency, AttentionUrgency::AMBIENT);
  EXPECT_TRUE(context.focus_node_ids.empty());
  EXPECT_EQ(context.computed_at, clock.now());
  // Without a focus nothing is held back: even a node with no domains counts as in focus. A
  // domain's weight is still 0, so callers must not read a weight of 0 as "out of focus" on its
  // own.
  EXPECT_TRUE(allocator->is_in_focus(*domain_node("n", {})));
  EXPECT_EQ(allocator->get_domain_weight("work"), 0.0);
}

TEST_F(AttentionTest, InFocusByTheNodesDomains) {
  auto allocator = make();
  allocator->_publish(attention_context({{"work", 0.6}, {"travel", 0.4}}, AttentionUrgency::FOCUSED, {"n3"}));
  EXPECT_TRUE(allocator->is_in_focus(*domain_node("n1", {"home", "work"})));
  // Domain names are compared exactly, so "Work" does not match "work".
  EXPECT_FALSE(allocator->is_in_focus(*domain_node("n2", {"Work"})));
  EXPECT_FALSE(allocator->is_in_focus(*domain_node("n3", {})));  // the id set is not consulted

  // At ambient urgency the context is not focused, so the node turned away above is now let
  // through. The weight query ignores the urgency and still returns the stored 0.2.
  allocator->_publish(attention_context({{"work", 0.2}}, AttentionUrgency::AMBIENT));
  EXPECT_TRUE(allocator->is_in_focus(*domain_node("n2", {"Work"})));
  EXPECT_EQ(allocator->get_domain_weight("work"), 0.2);
}

TEST_F(AttentionTest, ContextCopiesAreIndependent) {
  auto allocator = make();
  allocator->_publish(attention_context({{"work", 1.0}}, AttentionUrgency::URGENT, {"a", "b"}));
  AttentionContext copy = allocator->get_context();
  // Clearing the copy must leave the published snapshot whole, since other readers are served from
  // it.
  copy.focus_node_ids.clear();
  copy.focus_domains.clear();
  EXPECT_EQ(allocator->get_context().focus_node_ids.size(), 2u);
  EXPECT_EQ(allocator->get_context().focus_domains.size(), 1u);
}

// ---------------------------------------------------------------------------
// The mixin

class FailingAllocator : public ProbeAllocator {
 public:
  using ProbeAllocator::ProbeAllocator;
  // The mixin gets its context through this method, so throwing here tests how it copes with an
  // allocator that fails.
  std::shared_ptr<const AttentionContext> context_snapshot() const override {
    throw orvel::base::RuntimeError("snapshot lost");
  }
};

std::vector<std::string> ids_of(const AttentionAwareMixin::NodeList& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n->id);
  return ids;
}

TEST_F(AttentionTest, MixinRelevanceTable) {
  auto allocator = make();
  allocator->_publish(attention_context({{"A", 0.6}, {"B", 0.3}}, AttentionUrgency::FOCUSED, {"in_set", "a_in_set"}));
  AttentionUser user;
  user._attention_allocator = allocator;
  struct Case {
    const char* id;
    std::vector<std::string> domains;
    double relevance;
  };
  // Relevance is the largest matching weight and not a sum, so "both" gets 0.6 and not 0.9. A node
  // in the focus set gets at least 0.8, even without a domain. "a" does not match "A".
  const Case cases[] = {
      {"both", {"B", "A"}, 0.6},  {"other", {"C"}, 0.0},     {"in_set", {}, 0.8},
      {"a_in_set", {"A"}, 0.8},   {"case", {"a"}, 0.0},      {"none", {}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(user._attention_relevance(*domain_node(c.id, c.domains)), c.relevance) << c.id;
  }
  // The 0.8 for the focus set is a lower limit, not a fixed value: the domain's weight of 0.9 is
  // larger and wins.
  const auto strong = attention_context({{"A", 0.9}}, AttentionUrgency::URGENT, {"a_in_set"});
  EXPECT_DOUBLE_EQ(AttentionUser::_attention_relevance(*domain_node("a_in_set", {"A"}), strong.get()), 0.9);
  EXPECT_EQ(AttentionUser::_attention_relevance(*domain_node("other", {"C"}), nullptr), 1.0);

  // Either missing condition makes the context unfocused, and then relevance is 1.0 even for a
  // domain that is not listed, so nothing is ranked down or filtered out.
  for (const auto& unfocused : {attention_context({{"A", 0.6}}, AttentionUrgency::AMBIENT),
                                attention_context({}, AttentionUrgency::FOCUSED)}) {
    allocator->_publish(unfocused);
    EXPECT_EQ(user._attention_relevance(*domain_node("other", {"C"})), 1.0);
  }
}

TEST_F(AttentionTest, MixinOrdersStablyByRelevance) {
  auto allocator = make();
  allocator->_publish(attention_context({{"A", 0.8}, {"B", 0.2}}, AttentionUrgency::FOCUSED));
  AttentionUser user;
  user._attention_allocator = allocator;
  AttentionAwareMixin::NodeList nodes = {domain_node("P", {"B"}), domain_node("Q", {"A"}), domain_node("R", {"B"}),
                                         domain_node("S", {"A"})};
  // Q and S share 0.8, P and R share 0.2, and each pair keeps its input order. The list is passed
  // by copy here, so the caller's own order is unchanged, as the next check shows.
  EXPECT_EQ(ids_of(user._prioritize_by_attention(nodes)), (std::vector<std::string>{"Q", "S", "P", "R"}));
  EXPECT_EQ(ids_of(nodes), (std::vector<std::string>{"P", "Q", "R", "S"}));
}

TEST_F(AttentionTest, MixinFiltersAtTheMinimum) {
  auto allocator = make();
  allocator->_publish(attention_context({{"A", 0.5}, {"B", 0.49}}, AttentionUrgency::FOCUSED));
  AttentionUser user;
  user._attention_allocator = allocator;
  const AttentionAwareMixin::NodeList nodes = {domain_node("a", {"A"}), domain_node("b", {"B"})};
  // The minimum is inclusive: 0.5 stays and 0.49 goes.
  EXPECT_EQ(ids_of(user._filter_by_attention(nodes, 0.5)), std::vector<std::string>{"a"});
  for (double min_weight : {0.0, -1.0}) {
    AttentionAwareMixin::NodeList input = nodes;
    // The address has to be taken before the move. Moving a vector hands over its buffer, so an
    // equal address afterwards shows that no new list was built.
    const auto* buffer = input.data();
    const auto out = user._filter_by_attention(std::move(input), min_weight);
    EXPECT_EQ(out.data(), buffer);  // the input itself
  }
}

TEST_F(AttentionTest, MixinWithoutOrWithAFailingAllocatorLeavesWorkAlone) {
  AttentionUser none;
  AgentOptions options;
  options.clock = &clock;
  AttentionUser failing;
  failing._attention_allocator =
      make_agent<FailingAllocator>(std::shared_ptr<const AttentionGraphView>(graph), bus, std::nullopt,
                                   orvel::agents::DEFAULT_ATTENTION_INTERVAL, nullptr, options);
  LogCapture logs;
  // A missing allocator and a throwing one must look the same to the user: no context, a relevance
  // of 1.0 and lists handed back untouched. Attention can then never stop the work it is meant to
  // order.
  for (AttentionUser* user : {&none, &failing}) {
    EXPECT_EQ(user->_get_attention_context(), nullptr);
    EXPECT_EQ(user->_attention_relevance(*domain_node("n", {"A"})), 1.0);
    AttentionAwareMixin::NodeList nodes = {domain_node("x", {}), domain_node("y", {"A"})};
    const auto* buffer = nodes.data();
    const auto ordered = user->_prioritize_by_attention(std::move(nodes));
    EXPECT_EQ(ordered.data(), buffer);
    // `ordered` is const and cannot be moved from, so a fresh copy with its own buffer is needed
    // for the second identity check.
    AttentionAwareMixin::NodeList more = ordered;
    const auto* more_buffer = more.data();
    EXPECT_EQ(user->_filter_by_attention(std::move(more), 0.9).data(), more_buffer);
  }
  // The failing user asks for the context in several calls, and each may log, so only a minimum is
  // checked.
  EXPECT_GE(logs.count(spdlog::level::debug, "snapshot lost"), 1u);
}

}  // namespace
