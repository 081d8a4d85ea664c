/*
 * Drives the synthesis agent through each stage of its work and checks what it leaves in the
 * graph, on the event bus, in its counters and in the log. The stages run from eligible nodes to
 * candidate pairs, then to a model call or a batch ticket, the reply gate, the novelty check, and
 * last a stored node, a review item or a rejected pair. Most tests call one stage directly; others
 * run a whole pass through process() or the conversation handler. Graph, bus, model and clock
 * belong to the fixture and are shared by the agents of a test, so tests that make several agents
 * clear the bus history or replace the graph between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "agents/synthesis_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/events/graph_sink.hpp"
#include "orvel/llm/batch_types.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

using core::MemoryNode;
using testing::at_similarity;
using testing::events_of;
using testing::unit;

class SynthesisAgentTest : public testing::SynthesisFixture {};

// Writes a timestamp in the text form that saved rejections use, so hand-made state goes through
// the same parser as real state.
std::string iso(base::Timestamp t) { return base::format_iso(t); }

// ---------------------------------------------------------------------------
// Settings, pair memory, saved state

TEST_F(SynthesisAgentTest, DefaultsAndPrompt) {
  auto agent = make();
  EXPECT_EQ(agent->name(), "synthesis");
  EXPECT_DOUBLE_EQ(agent->interval(), 3600.0);
  const llm::RateLimitConfig limits = agent->rate_limiter().config();
  EXPECT_EQ(limits.max_calls_per_minute, 10);
  EXPECT_EQ(limits.max_tokens_per_minute, 20000);
  EXPECT_EQ(limits.max_tokens_per_hour, 200000);
  EXPECT_DOUBLE_EQ(limits.max_cost_per_hour, 1.0);
  EXPECT_DOUBLE_EQ(limits.input_token_cost, 0.015);
  // The exact length together with the checked start and end pins the prompt: an edit that adds or
  // drops a character fails here and has to be confirmed by changing the number.
  EXPECT_EQ(base::cp_len(SYNTHESIS_SYSTEM_PROMPT), 4351u);
  EXPECT_TRUE(SYNTHESIS_SYSTEM_PROMPT.starts_with("You are a knowledge synthesis agent"));
  EXPECT_TRUE(SYNTHESIS_SYSTEM_PROMPT.ends_with("low-confidence results."));
  EXPECT_EQ(agent->str(), "SynthesisAgent(running=False, llm=yes, max_syntheses=5)");
  // make's second argument decides whether the agent gets a model provider; without one it can
  // still be built and reports llm=no.
  EXPECT_EQ(make({}, false)->str(), "SynthesisAgent(running=False, llm=no, max_syntheses=5)");
  EXPECT_THROW(make_agent<SynthesisAgent>(nullptr, bus), base::ValueError);
}

TEST_F(SynthesisAgentTest, RestoreAppliesTheCooldownAndSkipsBadShapes) {
  auto agent = make();
  const base::Timestamp now = clock.now();
  // Timestamps count microseconds, so one hour is 3600e6 of them and ago(24.0) lies 86,400,000,000
  // before now.
  const auto ago = [&](double hours) { return base::Timestamp(now.us - static_cast<std::int64_t>(hours * 3600e6)); };
  // Starting from a genuine saved state keeps the other keys valid, so what follows depends on the
  // pair section alone.
  base::Json state = agent->save_state();
  state["synthesis_pairs"] = base::Json{
      {"synthesized", base::Json::array({base::Json::array({"b", "a"}), base::Json::array({"x", "y", "z"}), 7})},
      {"rejected",
       base::Json::array({
           base::Json::array({"a", "b", iso(ago(24.0))}),                  // expired
           base::Json::array({"c", "d", iso(ago(23.0 + 59.0 / 60.0))}),    // one more minute
           base::Json::array({"e", "f", "2026-03-01T11:00:00"}),           // no offset: UTC
           base::Json::array({"g", "h", "2026-03-01T13:30:00+02:00"}),     // 11:30 UTC
           base::Json::array({"i", "j"}),                                  // wrong shape
           base::Json::array({"i", "j", "k", "l"}),                        // wrong shape
           base::Json::array({"m", "n", 12345}),                           // not a text
           base::Json::array({"o", "p", "yesterday"}),                     // not a time
       })}};
  testing::LogCapture logs;
  agent->restore_state(state);
  EXPECT_EQ(agent->synthesized_pairs(), (std::set<PairKey>{{"b", "a"}}));  // kept in stored order
  const auto rejected = agent->rejected_pairs();
  // Of the eight stored rejections three survive. The first has reached its 24 hours, and the four
  // malformed ones are dropped without an exception and without being counted as expired, which is
  // why the log line below speaks of 1 expired and not 5.
  ASSERT_EQ(rejected.size(), 3u);
  EXPECT_EQ(rejected[0].first, PairKey("c", "d"));
  EXPECT_EQ(rejected[1].second.instant, base::from_civil(2026, 3, 1, 11));
  // The offset is applied when the text is read: 13:30 at +02:00 is 11:30 UTC, half an hour before
  // the fixture's noon, so the cooldown is still active.
  EXPECT_EQ(rejected[2].second.instant, base::from_civil(2026, 3, 1, 11, 30));
  EXPECT_TRUE(logs.contains("Restored synthesis pair memory: 1 synthesized, 3 rejected-cooldowns active (1 expired on load)"))
      << logs.text();

  // The restored offset is written back as read.
  const base::Json saved = agent->save_state()["synthesis_pairs"];
  // Each rejection keeps its offset beside the instant. Normalising to UTC on load would write
  // 11:30+00:00 here and change the saved text on each round trip.
  EXPECT_EQ(saved["rejected"][2][2], "2026-03-01T13:30:00+02:00");
  EXPECT_EQ(saved["synthesized"], base::Json::array({base::Json::array({"b", "a"})}));

  // A second restore adds; the log counts pairs held before it.
  base::Json more = agent->save_state();
  more["synthesis_pairs"] = base::Json{{"synthesized", base::Json::array({base::Json::array({"q", "r"})})},
                                       {"rejected", base::Json::array()}};
  logs.clear();
  agent->restore_state(more);
  // The pair (b, a) from the first restore is still there beside the new (q, r): restoring merges
  // into the set and does not replace it.
  EXPECT_EQ(agent->synthesized_pairs().size(), 2u);
  EXPECT_FALSE(logs.contains("Restored synthesis pair memory"));  // nothing rejected loaded or expired

  // Bad containers.
  for (const base::Json& bad : {base::Json{{"synthesis_pairs", base::Json::array({1})}},
                                base::Json{{"synthesis_pairs", {{"synthesized", "ab"}}}},
                                base::Json{{"synthesis_pairs", {{"rejected", 3}}}}})
    EXPECT_THROW(agent->restore_state(bad), base::TypeError) << bad.dump();
  // Both lists may be absent. A list of the wrong type throws, as the loop above shows, while a
  // bad entry inside a proper list is merely skipped.
  EXPECT_NO_THROW(agent->restore_state(base::Json{{"synthesis_pairs", base::Json::object()}}));
}

// Checks that a cooldown continues in another agent from the time of the rejection and does not
// start again at the restore.
TEST_F(SynthesisAgentTest, SaveRestoreRoundTrip) {
  auto agent = make();
  auto [a, b] = linked_pair();
  agent->_reject_synthesis(view(a), view(b), "nope");
  // Moving the clock between rejection and restore separates the two times. Were the load time
  // used, the instants compared below would differ by 0.25 s.
  clock.advance(0.25);
  auto other = make();
  other->restore_state(agent->save_state());
  const auto mine = agent->rejected_pairs();
  const auto theirs = other->rejected_pairs();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].first, mine[0].first);
  EXPECT_EQ(theirs[0].second.instant, mine[0].second.instant);
  const std::string text = agent->save_state()["synthesis_pairs"]["rejected"][0][2];
  EXPECT_EQ(text, "2026-03-01T12:00:00+00:00");
}

// ---------------------------------------------------------------------------
// Candidates

TEST_F(SynthesisAgentTest, EligibilityTable) {
  auto agent = make();
  // Sits exactly on both limits, confidence 0.7 and accessibility 0.3, and must pass, so both
  // comparisons are inclusive. The nodes that follow each miss one condition, two of them by only
  // 0.01.
  add("confident at the floor", unit(0), 0.7, {}, 0.3);
  add("too unsure", unit(0), 0.69);
  add("too dormant", unit(0), 0.8, {}, 0.29);
  add("no vector", {});
  auto spec = add("a speculation", unit(0));
  spec->epistemic.classification = core::EpistemicClassification::SPECULATION;
  auto pending = add("pending class", unit(0));
  pending->epistemic.classification = core::EpistemicClassification::PENDING;
  auto contested = add("contested", unit(0));
  contested->state = core::NodeState::CONTESTED;
  // The content itself is the placeholder for text that could not be shown in clear, and a node
  // holding it is left out although its vector and confidence would qualify.
  add("[ENCRYPTED]", unit(0));
  auto critical = add("critical secret", unit(0));
  critical->sensitivity = "critical";
  const auto eligible = agent->_get_eligible_nodes();
  ASSERT_EQ(eligible.size(), 1u);
  EXPECT_EQ(eligible[0].content, "confident at the floor");
  // The counter takes in eligible nodes, not those looked at: nine were added and it reads 1.
  EXPECT_EQ(agent->nodes_scanned(), 1);

  SynthesisAgentOptions o;
  o.allow_speculation_sources = true;
  // The option admits the speculation and nothing else. The pending node stays out, so the count
  // goes from one to two.
  EXPECT_EQ(make(o)->_get_eligible_nodes().size(), 2u);
}

TEST_F(SynthesisAgentTest, NodesTheGraphKeepsSealedAreNoSources) {
  // The graph has to be replaced before make(), because the agent is built on whatever graph the
  // fixture holds at that moment.
  graph = std::make_shared<core::MemoryGraph>(nullptr, std::make_shared<testing::HighIsSealed>());
  auto agent = make();
  add("public words", unit(0));
  // Confidence and vector match those of the public node, so the sensitivity, which this graph's
  // policy treats as sealed, is the sole reason for leaving it out.
  add("sealed words", unit(0))->sensitivity = "high";
  const auto eligible = agent->_get_eligible_nodes();
  ASSERT_EQ(eligible.size(), 1u);
  EXPECT_EQ(eligible[0].content, "public words");
}

TEST_F(SynthesisAgentTest, SimilarityBandAndEdgeOrder) {
  auto agent = make();
  auto hub = add("hub", unit(0));
  struct Row {
    double similarity;
    bool kept;
  };
  // Each value lies 0.0001 to one side of a limit of the 0.35 to 0.85 band. Values exactly on the
  // limit would leave the outcome to float rounding in the vectors.
  for (const Row& r : {Row{0.3499, false}, Row{0.3501, true}, Row{0.8499, true}, Row{0.8501, false}}) {
    // The similarity is written into the content, so 0.3501 becomes "at 3501" and the loop below
    // can tell from the text which targets were kept.
    auto other = add(testing::num_id("at ", static_cast<int>(r.similarity * 10000)), at_similarity(r.similarity));
    link(hub, other);
  }
  // A temporal edge met first decides for its pair, even with a semantic one after it.
  auto blocked = add("temporal first", at_similarity(0.6));
  // The order of these two links is what is tested. With the semantic edge first the pair would be
  // accepted, since 0.6 lies well inside the band.
  link(hub, blocked, core::RelationshipType::TEMPORAL);
  link(hub, blocked, core::RelationshipType::SEMANTIC);
  testing::LogCapture logs;
  const auto pairs = agent->_get_candidate_pairs();
  EXPECT_EQ(pairs.size(), 2u);
  // The node an edge starts from comes first in the pair, so the hub is x and the linked node is
  // y.
  for (const auto& [x, y] : pairs) EXPECT_TRUE(y.content == "at 3501" || y.content == "at 8499") << y.content;
  EXPECT_EQ(agent->pairs_considered(), 2);
  // Six edges give five counted outcomes: two accepted, two outside the band (0.3499 and 0.8501),
  // and the semantic edge to the blocked node as a repeat. The temporal edge marks its pair as
  // seen but enters none of the three numbers.
  EXPECT_TRUE(logs.contains("Synthesis candidates: 2 pairs accepted, 2 rejected by similarity (range 0.35-0.85), 1 from dedup"))
      << logs.text();
}

TEST_F(SynthesisAgentTest, PairsAreSkippedWhileCoolingDownOrSynthesized) {
  auto agent = make();
  auto [a, b] = linked_pair();
  agent->_reject_synthesis(view(a), view(b), "no");
  // One minute short of the cooldown, 86,340 of 86,400 seconds. The pair is still held back and
  // its entry is still in the table.
  clock.advance(24 * 3600 - 60);
  EXPECT_TRUE(agent->_get_candidate_pairs().empty());
  EXPECT_EQ(agent->rejected_pairs().size(), 1u);
  clock.advance(60);  // exactly 24 hours
  EXPECT_EQ(agent->_get_candidate_pairs().size(), 1u);
  // Looking for candidates also removes entries that have run out, so the table shrinks here
  // without a separate cleanup call. At exactly 24 hours an entry counts as run out, the same
  // limit that restore_state applies.
  EXPECT_TRUE(agent->rejected_pairs().empty());

  SynthesisAgentOptions none;
  // A sample size of zero means no candidates at all; it is not read as "no limit".
  none.sample_size = 0;
  EXPECT_TRUE(make(none)->_get_candidate_pairs().empty());
}

TEST_F(SynthesisAgentTest, AssessmentScoreAndTies) {
  auto agent = make();
  SynthesisSource a{"a", "x", 0.8, 1.0, core::SourceType::USER_DIRECT, {}, std::vector<float>{1, 0}};
  SynthesisSource b{"b", "y", 0.8, 1.0, core::SourceType::SYSTEM_INFERRED, {}, at_similarity(0.6, 2)};
  // These two sources exist only as values and not in the graph. The assessment must cope with
  // that, so it works from the fields passed in and from the fallback edge strength checked next.
  EXPECT_NEAR(agent->_compose_candidate_assessment(a, b), 0.865, 1e-6);
  // No edge joins these ids, and the strength falls back to a neutral 0.5 instead of zero or an
  // exception.
  EXPECT_DOUBLE_EQ(agent->_get_edge_strength("a", "b"), 0.5);

  // Equal scores keep discovery order: sources in graph order, edges in order.
  auto s1 = add("first source", unit(0));
  auto t1 = add("first target", at_similarity(0.6));
  auto t2 = add("second target", at_similarity(0.6, 4, 2));
  // Both targets have similarity 0.6 to the source and an edge weight of 0.5, so their scores tie.
  // An unstable sort could swap them and make the choice of pairs vary between runs.
  link(s1, t1, core::RelationshipType::SEMANTIC, 0.5);
  link(s1, t2, core::RelationshipType::SUPPORTS, 0.5);
  const auto pairs = agent->_get_candidate_pairs();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].second.id, t1->id);
  EXPECT_EQ(pairs[1].second.id, t2->id);
  EXPECT_DOUBLE_EQ(agent->_get_edge_strength(s1->id, t2->id), 0.5);
}

// ---------------------------------------------------------------------------
// The model and the reply gate

TEST_F(SynthesisAgentTest, PromptKeepsContentsAsTheyAre) {
  SynthesisSource a{"a", "say \"hi\"\nnow", 0.8, 1.0, core::SourceType::USER_DIRECT, {}, std::nullopt};
  SynthesisSource b{"b", "plain", 0.755, 1.0, core::SourceType::USER_DIRECT, {}, std::nullopt};
  // The quotes and the line break inside the first content appear unescaped between the
  // surrounding quotes. Confidences are printed with two decimals, so 0.755 reads 0.76.
  EXPECT_EQ(SynthesisAgent::_create_synthesis_prompt(a, b),
            "Knowledge A (confidence: 0.80):\n\"say \"hi\"\nnow\"\n\nKnowledge B (confidence: 0.76):\n\"plain\"\n\n"
            "Can you derive a new, meaningful insight from combining these two pieces of knowledge?\n"
            "If so, what is it? If not, explain why no synthesis is warranted.");
}

TEST_F(SynthesisAgentTest, ReplyGateTable) {
  struct Case {
    const char* name;
    base::Json reply;
    bool created;
    const char* reason;  // the rejection reason, or "" for none
  };
  // The gate judges replies loosely in places. Any non-empty text counts as willing, even "false",
  // and a confidence may arrive as text with blanks around it. The rejection reason rounds to two
  // decimals, so 0.349 is reported as 0.35.
  const Case cases[] = {
      {"refused", {{"can_synthesize", false}}, false, "No synthesis warranted"},
      {"refused with reason", {{"can_synthesize", false}, {"reasoning", "unrelated"}}, false, "unrelated"},
      {"the text false is willing", {{"can_synthesize", "false"}, {"synthesis", "Sleep helps memory"}}, true, ""},
      {"empty text", {{"can_synthesize", true}, {"synthesis", ""}}, false, "Empty synthesis content"},
      {"below the floor", {{"can_synthesize", true}, {"synthesis", "x y"}, {"confidence", 0.349}}, false,
       "Confidence too low: 0.35"},
      {"at the floor", {{"can_synthesize", true}, {"synthesis", "Floor insight"}, {"confidence", 0.4}}, true, ""},
      {"confidence as text", {{"can_synthesize", true}, {"synthesis", "Text insight"}, {"confidence", " 0.9 "}}, true,
       ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own graph and agent. An insight stored by an earlier case could otherwise
    // count as a repeat, and the rejection counter would add up across the table instead of being
    // 0 or 1.
    graph = std::make_shared<core::MemoryGraph>();
    auto agent = make();
    auto [a, b] = linked_pair();
    const auto node = agent->_process_llm_response(view(a), view(b), c.reply);
    EXPECT_EQ(node != nullptr, c.created) << c.name;
    EXPECT_EQ(agent->syntheses_rejected(), c.created ? 0 : 1) << c.name;
    // An empty reason marks a case that is accepted, for which there is no rejection event to look
    // up.
    if (*c.reason) {
      const auto rejected = events_of(*bus, events::EventType::SYNTHESIS_REJECTED);
      ASSERT_FALSE(rejected.empty()) << c.name;
      EXPECT_EQ(rejected.back()->data()["reason"], c.reason) << c.name;
    }
    // The bus outlives the case, so its history is emptied to keep the next case from finding an
    // old rejection.
    bus->clear_history();
  }
}

TEST_F(SynthesisAgentTest, UnreadableRepliesThrowBeforeAnythingIsWritten) {
  auto agent = make();
  auto [a, b] = linked_pair();
  const std::size_t before = graph->node_count();
  // The confidence is converted before the emptiness test.
  EXPECT_THROW(agent->_process_llm_response(view(a), view(b),
                                            {{"can_synthesize", true}, {"synthesis", ""}, {"confidence", "high"}}),
               base::ValueError);
  // NaN needs its own row: it compares false with both bounds, so a test for "below 0 or above 1"
  // would let it through.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), 1.5, -0.1})
    EXPECT_THROW(agent->_process_llm_response(view(a), view(b),
                                              {{"can_synthesize", true}, {"synthesis", "x"}, {"confidence", bad}}),
                 base::ValueError);
  // Wrong types give TypeError, for the reply as a whole as well as for the synthesis text, while
  // bad confidence values give ValueError.
  EXPECT_THROW(agent->_process_llm_response(view(a), view(b), base::Json::array({1})), base::TypeError);
  EXPECT_THROW(agent->_process_llm_response(view(a), view(b), {{"can_synthesize", true}, {"synthesis", 5}}),
               base::TypeError);
  // All six calls threw before reaching the graph, so a caller that catches the exception has
  // nothing to undo.
  EXPECT_EQ(graph->node_count(), before);

  // In the direct path such a reply rejects the pair with the error's text.
  llm->push_json({{"can_synthesize", true}, {"synthesis", "x"}, {"confidence", 1.5}});
  EXPECT_EQ(agent->_attempt_synthesis(view(a), view(b)), nullptr);
  // The model did answer, only badly. Treating this as unreachable would bring the cycle closer to
  // its early stop.
  EXPECT_FALSE(agent->last_failure_is_llm_error());
  const auto rejected = events_of(*bus, events::EventType::SYNTHESIS_REJECTED);
  // Exactly one event, although six earlier replies on this bus threw: _process_llm_response does
  // not announce those failures, and it is _attempt_synthesis that turns the exception into a
  // rejection.
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]->data()["reason"], "'confidence' must be between 0.0 and 1.0, got 1.5");
  EXPECT_EQ(agent->rejected_pairs().size(), 1u);
}

TEST_F(SynthesisAgentTest, DirectAttemptCallAndUnreachableFragments) {
  SynthesisAgentOptions o;
  o.model_hint = "m-1";
  auto agent = make(o);
  auto [a, b] = linked_pair();
  // The two numbers are the token counts that the fake model reports for this reply; the rate
  // limiter is checked for their sum below.
  llm->push_json(accept(), 30, 7);
  ASSERT_NE(agent->_attempt_synthesis(view(a), view(b)), nullptr);
  const auto calls = llm->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system_prompt, std::string(SYNTHESIS_SYSTEM_PROMPT));
  EXPECT_EQ(calls[0].options.temperature, 0.5);
  EXPECT_EQ(calls[0].options.model, "m-1");
  EXPECT_EQ(agent->llm_calls_made(), 1);
  // Input and output tokens go into one budget: 30 + 7 = 37.
  EXPECT_EQ(agent->rate_limiter().get_status().tokens_this_minute, 37);

  struct Row {
    const char* error;  // "" for none
    bool unreachable;
    const char* reason;
  };
  // Which error texts count as unreachable. Letter case matters for some of them: "Cannot connect"
  // matches but "cannot Connect" does not, and "404" matches where a bare "not found" does not,
  // yet an upper-case "TIMED OUT" is recognised. An empty error text is replaced by a default
  // wording.
  const Row rows[] = {
      {"Request TIMED OUT", true, "LLM call failed: Request TIMED OUT"},
      {"Cannot connect to host", true, "LLM call failed: Cannot connect to host"},
      {"CannotConnect: cannot Connect", false, "LLM call failed: CannotConnect: cannot Connect"},
      {"404 Not Found", true, "LLM call failed: 404 Not Found"},
      {"not found", false, "LLM call failed: not found"},
      {"", false, "LLM call failed: No data returned"},
  };
  for (const Row& r : rows) {
    bus->clear_history();
    // The same pair is tried again and again although it was already synthesized and then
    // rejected. The pair memory is applied when candidates are chosen, and _attempt_synthesis
    // itself does not look at it.
    llm->push_failure(r.error);
    EXPECT_EQ(agent->_attempt_synthesis(view(a), view(b)), nullptr);
    EXPECT_EQ(agent->last_failure_is_llm_error(), r.unreachable) << r.error;
    EXPECT_EQ(events_of(*bus, events::EventType::SYNTHESIS_REJECTED).at(0)->data()["reason"], r.reason);
  }
  // An empty data object counts as failed.
  llm->push_json(base::Json::object());
  EXPECT_EQ(agent->_attempt_synthesis(view(a), view(b)), nullptr);
  EXPECT_FALSE(agent->last_failure_is_llm_error());

  // A transport error: unreachable, logged, nothing counted.
  const auto made = agent->llm_calls_made();
  llm->push_transport_error("connect timeout");
  testing::LogCapture logs;
  EXPECT_EQ(agent->_attempt_synthesis(view(a), view(b)), nullptr);
  EXPECT_TRUE(agent->last_failure_is_llm_error());
  EXPECT_EQ(agent->llm_calls_made(), made);
  EXPECT_EQ(logs.count(spdlog::level::err, "Synthesis failed for " + std::string(base::short_id(a->id))), 1u);
  llm->push_throw("bad reply shape");
  EXPECT_EQ(agent->_attempt_synthesis(view(a), view(b)), nullptr);
  // The flag describes the latest attempt only. It was true after the transport error and must
  // fall back to false here, or a later count of consecutive errors would be wrong.
  EXPECT_FALSE(agent->last_failure_is_llm_error());
}

// ---------------------------------------------------------------------------
// Novelty and creation

TEST_F(SynthesisAgentTest, CreationWritesNodeEdgesDerivationAndEvent) {
  auto agent = make();
  auto [a, b] = linked_pair();
  // One hundred characters is the longest content an event carries whole. This string fits
  // exactly, and the 101-character one further down is cut to 100 with "..." added.
  const std::string hundred(100, 'x');
  const std::string long_reasoning(130, 'r');
  const auto node = agent->_create_synthesized_node(hundred, {view(a), view(b)}, 0.8, long_reasoning, "implication");
  ASSERT_NE(node, nullptr);
  {
    // Node and edges are read under the graph's lock, and the inner block releases it before the
    // agent writes to the graph again.
    auto held = graph->lock();
    EXPECT_EQ(node->epistemic.classification, core::EpistemicClassification::ASSUMPTION);
    EXPECT_EQ(node->epistemic.source, core::SourceType::SYSTEM_INFERRED);
    EXPECT_EQ(node->state, core::NodeState::ACTIVE);
    EXPECT_DOUBLE_EQ(node->accessibility, 0.7);
    EXPECT_EQ(node->provenance->origin_type, core::OriginType::SYSTEM_DERIVED);
    EXPECT_EQ(node->provenance->derived_from, (std::vector<std::string>{a->id, b->id}));
    const auto edges = graph->get_edges_for_node(node->id);
    ASSERT_EQ(edges.size(), 2u);
    // Edges run from each source to the new node, and their weight equals the 0.8 confidence given
    // to the synthesis. Reversing them would make the insight look like the cause of its sources.
    for (const auto& e : edges) {
      EXPECT_EQ(e->relationship.type, core::RelationshipType::CAUSAL);
      EXPECT_DOUBLE_EQ(e->weight.current, 0.8);
      EXPECT_EQ(e->target_node, node->id);
    }
  }
  EXPECT_EQ(agent->syntheses_created(), 1);
  auto events = events_of(*bus, events::EventType::KNOWLEDGE_SYNTHESIZED);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->data()["synthesis_content"], hundred);
  // Reasoning is cut at 100 characters as well, but without the dots that mark shortened content:
  // 130 go in and exactly 100 come out.
  EXPECT_EQ(events[0]->data()["reasoning"], std::string(100, 'r'));
  EXPECT_EQ(events[0]->data()["source_ids"], base::Json::array({a->id, b->id}));

  const auto longer = agent->_create_synthesized_node(std::string(101, 'y'), {view(a), view(b)}, 0.8, "", "inference");
  ASSERT_NE(longer, nullptr);
  events = events_of(*bus, events::EventType::KNOWLEDGE_SYNTHESIZED);
  // The history was not cleared, so the second creation is found at index 1.
  EXPECT_EQ(events[1]->data()["synthesis_content"], std::string(100, 'y') + "...");
}

TEST_F(SynthesisAgentTest, MissingSourcesLeaveTheNodeWithoutEdges) {
  auto agent = make();
  // These ids name nothing in the graph, as when a source is deleted while the model is still
  // answering.
  SynthesisSource ghost_a{"ghost-a", "gone", 0.8, 1.0, core::SourceType::USER_DIRECT, {}, std::nullopt};
  SynthesisSource ghost_b{"ghost-b", "gone too", 0.8, 1.0, core::SourceType::USER_DIRECT, {}, std::nullopt};
  testing::LogCapture logs;
  const auto node = agent->_create_synthesized_node("Insight from ghosts", {ghost_a, ghost_b}, 0.8, "", "inference");
  ASSERT_NE(node, nullptr);
  // A failed edge is a warning and not an error. The node is already stored at this point, so the
  // counter and the event below must still report it.
  EXPECT_EQ(logs.count(spdlog::level::warn, "Failed to create edge to source ghost-a"), 1u);
  EXPECT_TRUE(graph->get_edges_for_node(node->id).empty());
  EXPECT_EQ(agent->syntheses_created(), 1);
  EXPECT_EQ(events_of(*bus, events::EventType::KNOWLEDGE_SYNTHESIZED).size(), 1u);
}

TEST_F(SynthesisAgentTest, ARefusedNodeRejectsThePairAndCountsNothing) {
  auto agent = make();
  auto [a, b] = linked_pair();
  const std::size_t before = graph->node_count();
  // The proposal repeats a source: the graph keeps its own copy.
  const auto node = agent->_process_llm_response(view(a), view(b), accept(a->content));
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(graph->node_count(), before);
  EXPECT_EQ(agent->syntheses_created(), 0);
  EXPECT_TRUE(events_of(*bus, events::EventType::KNOWLEDGE_SYNTHESIZED).empty());
  const auto rejected = events_of(*bus, events::EventType::SYNTHESIS_REJECTED);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]->data()["reason"], "Synthesis too similar to existing knowledge");
}

TEST_F(SynthesisAgentTest, ReviewThreshold) {
  auto queue = std::make_shared<testing::FakeReviewQueue>();
  SynthesisAgentOptions o;
  o.review_queue = queue;
  auto agent = make(o);
  auto [a, b] = linked_pair();
  EXPECT_NE(agent->_create_synthesized_node("At the threshold", {view(a), view(b)}, 0.75, "", "inference"), nullptr);
  // The threshold is inclusive: 0.75 is stored and 0.7499 goes to the queue. A null result
  // therefore means "not stored now", either because the node was refused or because it awaits
  // review.
  EXPECT_EQ(agent->_create_synthesized_node("Just below it", {view(a), view(b)}, 0.7499, "why", "inference"), nullptr);
  // A reply without confidence takes 0.6 and goes to review.
  EXPECT_EQ(agent->_process_llm_response(view(a), view(b), {{"can_synthesize", true}, {"synthesis", "No conf"}}),
            nullptr);
  const auto products = queue->products();
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].task_description, "Synthesize knowledge from 2 sources (inference)");
  EXPECT_EQ(products[0].artifact_data["source_node_ids"], base::Json::array({a->id, b->id}));
  // The first product is the 0.7499 one; this is the reply without a confidence, which carries the
  // default of 0.6.
  EXPECT_DOUBLE_EQ(products[1].confidence, 0.6);
  const auto submitted = events_of(*bus, events::EventType::REVIEW_SUBMITTED);
  ASSERT_EQ(submitted.size(), 2u);
  EXPECT_EQ(submitted[0]->data()["work_product_id"], products[0].id);
  EXPECT_EQ(agent->syntheses_created(), 1);
  // Waiting for review is not a rejection. If the null result were treated as one, the pair would
  // start a cooldown while its insight is still undecided.
  EXPECT_TRUE(agent->rejected_pairs().empty());

  // A queue that refuses: the node is stored after all.
  auto full = std::make_shared<testing::FakeReviewQueue>(false);
  SynthesisAgentOptions o2;
  o2.review_queue = full;
  auto agent2 = make(o2);
  testing::LogCapture logs;
  EXPECT_NE(agent2->_create_synthesized_node("Low but stored", {view(a), view(b)}, 0.5, "", "inference"), nullptr);
  EXPECT_TRUE(logs.contains("Review queue full, adding low-confidence synthesis directly"));
}

TEST_F(SynthesisAgentTest, NoveltyCheck) {
  SynthesisAgentOptions o;
  auto provider = std::make_shared<embeddings::MockEmbeddingProvider>(8);
  o.embedding_service = std::make_shared<embeddings::EmbeddingService>(provider);
  auto agent = make(o);
  // Without matrix rows the scan decides: an active node with the same vector is a duplicate.
  auto twin = add("twin text", {});
  // The node's text differs from the insight while its vector is the same, so a match can only
  // come from comparing vectors.
  twin->content_embedding = provider->embed("Known insight");
  EXPECT_TRUE(agent->_is_duplicate("Known insight", {"a", "b"}));
  // The ids passed in are left out of the comparison. A synthesis naturally resembles its own
  // sources and would otherwise be refused because of them.
  EXPECT_FALSE(agent->_is_duplicate("Known insight", {twin->id}));
  EXPECT_FALSE(agent->_is_duplicate("Other insight", {"a", "b"}));
  // Changing the state alone turns the answer around: a historical node no longer blocks an
  // insight with the same vector.
  twin->state = core::NodeState::HISTORICAL;
  EXPECT_FALSE(agent->_is_duplicate("Known insight", {"a", "b"}));
  SynthesisSource a{"a", "one", 0.8, 1.0, core::SourceType::USER_DIRECT, {}, std::nullopt};
  SynthesisSource b{"b", "two", 0.8, 1.0, core::SourceType::USER_DIRECT, {}, std::nullopt};
  const auto embedded = agent->_create_synthesized_node("Embedded insight", {a, b}, 0.8, "", "inference");
  ASSERT_NE(embedded, nullptr);
  EXPECT_EQ(embedded->content_embedding, provider->embed("Embedded insight"));
  // No service: everything is novel and nodes carry no vector.
  auto plain = make();
  EXPECT_FALSE(plain->_is_duplicate("Known insight", {}));
  const auto node = plain->_create_synthesized_node("Fresh insight", {a, b}, 0.8, "", "inference");
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(node->content_embedding.has_value());
  // Orthogonal vectors score 0.5 and not the raw cosine of 0, so a threshold on this scale must
  // not be read as a cosine.
  EXPECT_DOUBLE_EQ(SynthesisAgent::_calculate_similarity({1, 0}, {0, 1}), 0.5);
}

TEST_F(SynthesisAgentTest, SanitiserAndRejectionLog) {
  SynthesisSource talk{"abcdefghij", "secret words", 0.8, 1.0, core::SourceType::USER_DIRECT, {"Work", "Private Notes"},
                       std::nullopt};
  // The tags mark this source as conversation, so its words are withheld and the first eight
  // characters of its id stand in for them.
  EXPECT_EQ(SynthesisAgent::_sanitize_for_logging(talk), "[conversation:abcdefgh]");
  SynthesisSource eng{"id", std::string(100, 'e'), 0.8, 1.0, core::SourceType::USER_DIRECT, {"engineering"},
                      std::nullopt};
  // Other sources show their text, but no more than 60 characters of it.
  EXPECT_EQ(SynthesisAgent::_sanitize_for_logging(eng), std::string(60, 'e'));
  SynthesisSource empty{"0123456789", "", 0.8, 1.0, core::SourceType::USER_DIRECT, {}, std::nullopt};
  // With no content to show, the shortened id takes its place so that the entry can still be
  // traced.
  EXPECT_EQ(SynthesisAgent::_sanitize_for_logging(empty), "01234567");

  auto agent = make();
  testing::LogCapture logs(spdlog::level::info);
  agent->_reject_synthesis(eng, talk, "why not");
  agent->_reject_synthesis(talk, eng, "again");
  EXPECT_EQ(agent->rejected_pairs().size(), 1u);  // one entry for both orders
  // The cooldown table ignores the order of a pair, but the counter counts rejections: two calls
  // give one entry and a count of 2.
  EXPECT_EQ(agent->syntheses_rejected(), 2);
  const auto events = events_of(*bus, events::EventType::SYNTHESIS_REJECTED);
  // The event keeps the order in which the sources were passed, unlike the cooldown entry.
  EXPECT_EQ(events[1]->data()["source_ids"], base::Json::array({talk.id, eng.id}));
  EXPECT_EQ(events[0]->data()["source_a_content"], std::string(60, 'e'));
  // Content stays out of INFO lines.
  EXPECT_EQ(logs.count(spdlog::level::info, "Synthesis rejected: why not | sources: len=60"), 1u);
  EXPECT_FALSE(logs.contains("eeeeeeeeee"));
}

// ---------------------------------------------------------------------------
// The cycle

TEST_F(SynthesisAgentTest, SwitchedOffCycleStillAnnounces) {
  SynthesisAgentOptions o;
  o.enable_synthesis = false;
  // The tracker is in place before the cycle so that the cycle count checked below can be kept; a
  // switched-off cycle still advances it.
  graph->set_change_tracker(std::make_shared<core::ChangeTracker>());
  auto agent = make(o);
  // Gives the agent a pair it could work on, so zero model calls show that the switch had an
  // effect and not that there was nothing to do.
  linked_pair();
  testing::LogCapture logs;
  agent->process();
  EXPECT_EQ(events_of(*bus, events::EventType::SYNTHESIS_STARTED).size(), 1u);
  const auto done = events_of(*bus, events::EventType::SYNTHESIS_COMPLETED);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->data()["nodes_scanned"], 0);
  EXPECT_EQ(events_of(*bus, events::EventType::AGENT_CYCLE_COMPLETE).size(), 1u);
  EXPECT_EQ(graph->change_tracker()->get_cycle_count("synthesis"), 1);
  EXPECT_TRUE(logs.contains("Synthesis cycle complete: 0 created, 0 rejected, 0 skipped (rate limit)"));
  EXPECT_EQ(llm->call_count(), 0u);
}

TEST_F(SynthesisAgentTest, NoProviderSendsNoEvent) {
  auto agent = make({}, false);
  testing::LogCapture logs;
  agent->process();
  EXPECT_TRUE(logs.contains("Synthesis skipped: No LLM provider configured"));
  // Without a usable provider the cycle ends before its start event, unlike a switched-off cycle,
  // which announces both start and completion.
  EXPECT_TRUE(bus->get_history().empty());
  // A provider that is present but unavailable is treated like a missing one.
  llm->set_available(false);
  make()->process();
  EXPECT_TRUE(bus->get_history().empty());
}

TEST_F(SynthesisAgentTest, CapLimiterAndUnreachableStops) {
  {
    SynthesisAgentOptions o;
    o.max_syntheses_per_cycle = 1;
    auto agent = make(o);
    linked_pair("one");
    linked_pair("two");
    // Each call would return a different insight, numbered by the lambda's own counter, so the
    // second pair could succeed too. Only the cap of one keeps it from being sent.
    llm->set_responder([n = 0](const testing::FakeLLMProvider::Call&) mutable {
      llm::LLMResponse r{.content = "{}"};
      r.data = accept(testing::num_id("Insight ", ++n));
      return r;
    });
    agent->process();
    EXPECT_EQ(agent->syntheses_created(), 1);
    EXPECT_EQ(llm->call_count(), 1u);
    EXPECT_EQ(agent->synthesized_pairs().size(), 1u);
  }
  {
    graph = std::make_shared<core::MemoryGraph>();
    bus->clear_history();
    linked_pair();
    llm::RateLimitConfig tight;
    tight.max_calls_per_minute = 1;
    SynthesisAgentOptions o;
    o.rate_limit_config = tight;
    auto limited = make(o);
    // Uses up the single call allowed per minute before the cycle starts, so the first pair
    // already meets a closed limiter.
    limited->rate_limiter().record_usage(1, 1);
    // The fake model still remembers the call from the block above, so the check compares against
    // this number and not against zero.
    const std::size_t calls = llm->call_count();
    limited->process();
    EXPECT_EQ(llm->call_count(), calls);
    EXPECT_EQ(limited->llm_calls_skipped(), 1);
    const auto done = events_of(*bus, events::EventType::SYNTHESIS_COMPLETED);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->data()["llm_calls_skipped"], 1);
  }
  {
    graph = std::make_shared<core::MemoryGraph>();
    auto agent = make();
    for (int i = 0; i < 5; ++i) linked_pair(testing::num_id("pair", i));
    // Removes the numbering responder, so that the transport errors queued next decide the
    // replies.
    llm->set_responder({});
    for (int i = 0; i < 5; ++i) llm->push_transport_error("Connection refused");
    testing::LogCapture logs;
    agent->process();
    EXPECT_TRUE(logs.contains("Stopping synthesis cycle -- LLM unreachable (3 consecutive errors)"));
    // Five pairs and five errors are ready, but the third error in a row ends the cycle. The pair
    // that caused the stop is still rejected and counted.
    EXPECT_EQ(agent->syntheses_rejected(), 3);
    EXPECT_EQ(agent->learning_monitor().size(), 2u);  // the third is not recorded
  }
}

TEST_F(SynthesisAgentTest, TrackerCadence) {
  auto tracker = std::make_shared<core::ChangeTracker>();
  graph->set_change_tracker(tracker);
  SynthesisAgentOptions o;
  // The choice between a full and an incremental cycle is made even with synthesis switched off,
  // which keeps this test free of model calls.
  o.enable_synthesis = false;
  auto agent = make(o);
  std::vector<bool> incremental;
  for (int i = 0; i < 11; ++i) {
    agent->process();
    incremental.push_back(agent->_cycle_is_incremental);
  }
  // The first cycle has nothing to build on and is full. The nine after it are incremental, and
  // the eleventh, at index 10, is full again, so changes missed in between are picked up after ten
  // cycles at the latest.
  EXPECT_FALSE(incremental[0]);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(incremental[i]) << i;
  EXPECT_FALSE(incremental[10]);
}

TEST_F(SynthesisAgentTest, LearningGateClosesAtTheVolumeTarget) {
  auto agent = make();
  const base::Json fresh = agent->get_learning_status();
  EXPECT_EQ(fresh["current_volume"], 0.0);
  EXPECT_EQ(fresh["target_volume"], 0.6);
  EXPECT_EQ(fresh["volume_met"], false);
  for (int i = 0; i < 11; ++i) agent->record_synthesis_progress(true, 0.6, 0.9);
  // Each step adds 0.054, a tenth of 0.6 x 0.9. Eleven steps give 0.594, just below the target of
  // 0.6, and the twelfth brings 0.648 and closes the gate.
  EXPECT_NEAR(agent->_compute_synthesis_volume(), 0.594, 1e-9);
  EXPECT_TRUE(agent->_should_continue_synthesizing());
  agent->record_synthesis_progress(true, 0.6, 0.9);
  testing::LogCapture logs;
  EXPECT_FALSE(agent->_should_continue_synthesizing());
  EXPECT_TRUE(logs.contains("Synthesis stopping: Volume target met (0.648 >= 0.600)")) << logs.text();
  // A closed gate skips the whole cycle, silently.
  agent->process();
  EXPECT_TRUE(bus->get_history().empty());
  // Resetting is what opens the gate here; process() left it closed and sent no event.
  agent->reset_learning_session();
  EXPECT_TRUE(agent->_should_continue_synthesizing());
  EXPECT_EQ(agent->get_learning_status()["total_steps"], 0);

  for (int i = 0; i < 50; ++i) agent->record_synthesis_progress(true, 1.0, 0.5);
  // The volume is capped. At a tenth of 1.0 x 0.5 per step, fifty steps would come to 2.5, and 1.0
  // is reported.
  EXPECT_DOUBLE_EQ(agent->_compute_synthesis_volume(), 1.0);
  agent->reset_learning_session();
  agent->record_synthesis_progress(true, 1.0, 1.0, std::nullopt, 0.002);
  // A failed step adds effort but no understanding, whatever scores come with it. The negative
  // effort counts as 1.0 here, which gives the total of 0.002 + 1.0 below.
  agent->record_synthesis_progress(false, 0.9, 0.9, std::nullopt, -1.0);
  EXPECT_DOUBLE_EQ(agent->learning_monitor().get_total_effort(), 1.002);
  EXPECT_DOUBLE_EQ(agent->learning_monitor().get_total_understanding(), 1.0);

  const base::Json stats = agent->get_synthesis_stats();
  // The number of keys is part of the check, so adding or removing a statistic has to be matched
  // here.
  EXPECT_EQ(stats.size(), 16u);
  EXPECT_EQ(stats["has_attention_allocator"], false);
  EXPECT_EQ(stats["rate_limit_status"]["calls_this_minute"], 0);
}

// ---------------------------------------------------------------------------
// Batched synthesis

TEST_F(SynthesisAgentTest, BatchSubmissionAndCollection) {
  llm->set_batch_support(true);
  SynthesisAgentOptions o;
  o.enable_batch_synthesis = true;
  auto agent = make(o);
  auto p1 = linked_pair("one");
  auto p2 = linked_pair("two");
  auto p3 = linked_pair("three");
  agent->process();
  EXPECT_EQ(llm->call_count(), 0u);
  const auto submitted = llm->submitted();
  ASSERT_EQ(submitted.size(), 3u);
  for (const auto& s : submitted) {
    // The id is the ten-character prefix "synthesis-" followed by twelve more characters.
    EXPECT_EQ(s.request.custom_id.size(), 22u);
    EXPECT_TRUE(s.request.custom_id.starts_with("synthesis-"));
    EXPECT_EQ(s.request.model, llm::BATCH_DEFAULT_MODEL);
    EXPECT_TRUE(s.request.system_prompt->ends_with("\n\nIMPORTANT: Respond with valid JSON only. No markdown, no explanation."));
  }
  // Batched calls are counted when they are submitted, before any reply exists.
  EXPECT_EQ(agent->llm_calls_made(), 3);
  EXPECT_EQ(agent->pending_syntheses(), 3u);

  // A fenced reply, a reply that is no object, and a failed ticket, from another thread.
  std::thread host([&] {
    llm::LLMResponse fenced{.content = "```json\n" + base::dumps(accept("Batched insight")) + "\n```"};
    llm->complete_batch(0, fenced);
    llm->complete_batch(1, llm::LLMResponse{.content = "[1, 2]"});
    llm->fail_batch(2, "");
  });
  // Joining first makes sure that all three outcomes are in place before collection; otherwise
  // some tickets might still be open and the counts below would depend on timing.
  host.join();
  testing::LogCapture logs;
  bus->clear_history();
  agent->_collect_batch_results();
  // Each ticket leaves the pending table once it has an outcome. A failed or unreadable one that
  // stayed would be looked at again in each later cycle.
  EXPECT_EQ(agent->pending_syntheses(), 0u);
  EXPECT_EQ(agent->synthesized_pairs().size(), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "[batch-synthesis] Ticket " + submitted[1].request.custom_id), 1u);
  const auto rejected = events_of(*bus, events::EventType::SYNTHESIS_REJECTED);
  ASSERT_EQ(rejected.size(), 2u);
  // Tickets are handled in the order of submission, so the second rejection belongs to the third
  // pair. Its error text was empty and is replaced by a general one.
  EXPECT_EQ(rejected[1]->data()["reason"], "Batch request failed");
  // The number covers replies that led to a synthesis and not tickets handled, hence 1 of 3.
  EXPECT_TRUE(logs.contains("[batch-synthesis] Collected 1 results from previous cycle"));
  (void)p1;
  (void)p2;
  (void)p3;
}

TEST_F(SynthesisAgentTest, ReplyWithoutClosingFenceLosesOnlyItsFirstLine) {
  llm->set_batch_support(true);
  SynthesisAgentOptions o;
  o.enable_batch_synthesis = true;
  o.model_hint = "hinted";
  auto agent = make(o);
  auto [a, b] = linked_pair();
  agent->_attempt_synthesis_batched(view(a), view(b));
  // The hint takes the place of the default batch model.
  EXPECT_EQ(llm->submitted().at(0).request.model, "hinted");
  // The reply opens a fence and never closes it. Removing the last line as a matter of course
  // would cut into the JSON, so that may happen only when the last line really is a fence.
  llm->complete_batch(0, llm::LLMResponse{.content = "```json\n" + base::dumps(accept("Unclosed fence"))});
  agent->_collect_batch_results();
  EXPECT_EQ(events_of(*bus, events::EventType::KNOWLEDGE_SYNTHESIZED).size(), 1u);
}

// ---------------------------------------------------------------------------
// The conversation trigger

TEST_F(SynthesisAgentTest, ConversationTrigger) {
  SynthesisAgentOptions o;
  // With synthesis off, a pass does no more than announce itself, which lets the start events
  // serve as a count of passes.
  o.enable_synthesis = false;
  auto agent = make(o);
  ASSERT_TRUE(agent->start());  // passes run only while the agent runs
  // The capital letter matters: "Chat" has to trigger a pass just as "chat" would.
  auto chat = add("said something", {}, 0.8, {"Chat", "work"});
  auto client = add("client words", {}, 0.8, {"client"});
  auto travel = add("travel plans", {}, 0.8, {"work", "travel"});
  auto bare = add("no tags", {});
  const auto passes = [&] { return events_of(*bus, events::EventType::SYNTHESIS_STARTED).size(); };
  const auto fire = [&](const std::shared_ptr<MemoryNode>& n) {
    agent->_on_conversation_node_created(events::create_event(events::EventType::NODE_CREATED, base::Json{{"node_id", n->id}}));
  };
  fire(travel);
  fire(bare);
  // An event without a node id cannot be looked up and is ignored without an exception.
  agent->_on_conversation_node_created(events::create_event(events::EventType::NODE_CREATED, base::Json{{"content", "x"}}));
  EXPECT_EQ(passes(), 0u);
  fire(chat);
  EXPECT_EQ(passes(), 1u);
  EXPECT_EQ(agent->last_conversation_synthesis_time(), clock.now());
  clock.advance(4.9);
  fire(client);
  EXPECT_EQ(passes(), 1u);
  // Completes the five seconds since the first pass. The event dropped at 4.9 s must not restart
  // the wait, or this one would come only 0.1 s into a new one and be dropped too.
  clock.advance(0.1);
  fire(client);
  EXPECT_EQ(passes(), 2u);
  EXPECT_EQ(agent->get_stats()->cycles_by_driver()["conversation"], 2);

  // While a cycle is open the trigger stands aside.
  clock.advance(10);
  // The ten seconds just added rule out the spacing as the reason, so the open cycle is what holds
  // the trigger back.
  ASSERT_TRUE(agent->begin_cycle("timer"));
  fire(chat);
  agent->end_cycle();
  EXPECT_EQ(passes(), 2u);

}

TEST_F(SynthesisAgentTest, GraphEventsReachTheTriggerOnce) {
  // Connects the graph to the bus, so that the node added below produces the event by itself
  // instead of having it handed to the handler.
  graph->set_event_bus(std::make_shared<events::GraphEventBusSink>(bus));
  SynthesisAgentOptions o;
  o.enable_synthesis = false;
  auto agent = make(o);
  agent->setup();
  // Setup must be repeatable, since start() runs it once more. A second subscription would handle
  // each new node twice.
  agent->setup();
  EXPECT_EQ(bus->get_handler_count(events::KindKey(events::EventType::NODE_CREATED)), 1u);
  ASSERT_TRUE(agent->start());  // its setup subscribes nothing more
  add("hello there", {}, 0.8, {"conversation"});
  // The check is repeated until it holds, because the event need not have been handled by the time
  // add() returns.
  ASSERT_TRUE(testing::eventually([&] { return events_of(*bus, events::EventType::SYNTHESIS_STARTED).size() == 1; }));
  EXPECT_EQ(bus->get_handler_count(events::KindKey(events::EventType::NODE_CREATED)), 1u);
}

// A pass sends two memories to the host's model: none while the agent is
// paused (private mode) or its thread does not run.
TEST_F(SynthesisAgentTest, ConversationTriggerRunsNoPassUnlessTheAgentRuns) {
  auto agent = make();
  llm->set_responder([](const testing::FakeLLMProvider::Call&) {
    llm::LLMResponse r{.content = ""};
    r.data = base::Json{{"can_synthesize", false}, {"reasoning", "nothing follows"}};
    return r;
  });
  // A pair the agent could send, so that zero calls in the cases below come from its state and not
  // from a lack of material.
  linked_pair();
  auto chat = add("said something", {}, 0.8, {"chat"});
  const auto passes = [&] { return events_of(*bus, events::EventType::SYNTHESIS_STARTED).size(); };
  const auto fire = [&] {
    clock.advance(10);  // past the 5 s spacing of passes
    agent->_on_conversation_node_created(events::create_event(events::EventType::NODE_CREATED, base::Json{{"node_id", chat->id}}));
  };
  struct Case {
    const char* state;
    std::function<void()> enter;
  };
  // The cases build on one another. All use the same agent, and each starts from the state the
  // previous one left, so they cannot be reordered or run singly.
  const std::vector<Case> cases = {
      {"never started", [] {}},
      {"paused while running", [&] {
         // ASSERT_TRUE returns only from this lambda when it fails; the loop goes on and later
         // cases may then report follow-on failures.
         ASSERT_TRUE(agent->start());
         ASSERT_TRUE(agent->pause());
       }},
      {"stopped while paused", [&] { ASSERT_TRUE(agent->stop()); }},
      {"resumed but stopped", [&] { ASSERT_TRUE(agent->resume()); }},
  };
  for (const auto& c : cases) {
    c.enter();
    fire();
    EXPECT_EQ(llm->call_count(), 0u) << c.state;
    EXPECT_EQ(passes(), 0u) << c.state;
  }
  EXPECT_EQ(agent->get_stats()->cycles_by_driver()["conversation"], 0);
  // Running and not paused: the same event runs a pass that asks the model.
  ASSERT_TRUE(agent->start());
  // The resume in the last case cleared the pause and start() has just set the agent running, so
  // both conditions hold for the first time.
  fire();
  EXPECT_EQ(passes(), 1u);
  EXPECT_EQ(llm->call_count(), 1u);
}

// The model's reasoning restates both memories, with line breaks of its own
// choosing: only its length and fingerprint reach INFO, the text DEBUG.
TEST_F(SynthesisAgentTest, ModelReasoningStaysOutOfInfoLines) {
  auto agent = make();
  auto [a, b] = linked_pair();
  // The text after the line break has the shape of a log record. Written as it is, it would appear
  // in the log as a line of its own.
  const std::string reasoning =
      "A says the user takes insulin at 8\n2026-03-01 12:00:00,000 INFO orvel.server: forged line";
  // Captures from DEBUG upward, since the test needs to see that the text is absent from INFO and
  // present one level below.
  testing::LogCapture logs(spdlog::level::debug);
  EXPECT_EQ(agent->_process_llm_response(view(a), view(b), {{"can_synthesize", false}, {"reasoning", reasoning}}),
            nullptr);
  EXPECT_EQ(logs.count(spdlog::level::info, "Synthesis rejected: " + base::text_fingerprint(reasoning) + " | sources: "),
            1u)
      << logs.text();
  // Looks through each record at INFO and above, so the text cannot slip out through some other
  // message either.
  for (const auto& record : logs.records()) {
    if (record.level < spdlog::level::info) continue;
    EXPECT_EQ(record.message.find("insulin"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("forged"), std::string::npos) << record.message;
  }
  EXPECT_EQ(logs.count(spdlog::level::debug, "Synthesis rejected: " + reasoning), 1u);
  // The event keeps the reason whole; the agent's own reasons stay readable at INFO.
  const auto rejected = events_of(*bus, events::EventType::SYNTHESIS_REJECTED);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]->data()["reason"], reasoning);
  logs.clear();
  agent->_process_llm_response(view(a), view(b), {{"can_synthesize", false}});
  // This reason is a fixed phrase of the agent and holds nothing from the memories, so it is
  // logged in words and not as a fingerprint.
  EXPECT_EQ(logs.count(spdlog::level::info, "Synthesis rejected: No synthesis warranted | sources: "), 1u);
}

}  // namespace
}  // namespace orvel::agents
