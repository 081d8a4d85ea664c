/*
 * Drives the agent that asks a language model for short facts about stored memories and stores
 * them as nodes of their own. The tests follow its path: judging salience, picking sources past
 * the watermark, extracting facts, creating nodes guarded by text hashes, then whole cycles and
 * saved state. A scripted provider stands in for the model, so replies must be queued before the
 * call that uses them and in the order of the sources. The fixture's graph, bus, clock and
 * provider are shared by the agents a test makes, while hashes, counters and the watermark belong
 * to the single agent.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fake_graph_store.hpp"
#include "agents/agent_test_util.hpp"
#include "agents/consolidation_test_util.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/agents/fact_digestion_agent.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

using core::MemoryNode;
using testing::FakeLLMProvider;

// At 55 characters it clears the length bar with room to spare. Tests append a suffix to get
// distinct memories that are equally salient.
const std::string kLong = "Idunna moved from Sweden to Oslo in March 2024 for work";  // >= 40 characters

class FactDigestionTest : public ::testing::Test {
 protected:
  // A provider already set in the options wins over the fixture's. With `with_llm` false and none
  // set, the agent runs with no provider at all, which differs from one that is unavailable. The
  // clock is always replaced by the fixture's, so fact nodes and sources share one timeline.
  std::shared_ptr<FactDigestionAgent> make(FactDigestionAgentOptions o = {}, bool with_llm = true) {
    if (with_llm && !o.llm_provider) o.llm_provider = llm;
    o.agent.clock = &clock;
    return make_agent<FactDigestionAgent>(graph, bus, std::move(o));
  }
  // The clock moves on after each node, so creation times rise strictly in call order. The
  // watermark tests depend on this: two nodes with the same time could not be split by a
  // watermark.
  std::shared_ptr<MemoryNode> add(const std::string& content, core::OriginType origin = core::OriginType::USER,
                                  core::MemoryKind kind = core::MemoryKind::SEMANTIC, double accessibility = 1.0) {
    auto node = MemoryNode::create(content, clock);
    node->state = core::NodeState::ACTIVE;
    node->memory_kind = kind;
    node->provenance.mut().origin_type = origin;
    node->accessibility = accessibility;
    node->context.mut().session_id = "s-1";
    EXPECT_TRUE(graph->add_node(node, true));
    clock.advance(1);
    return node;
  }
  // Takes any JSON value, not just an array, so a test can also wrap a malformed list.
  static base::Json facts(base::Json list) { return base::Json{{"facts", std::move(list)}}; }
  // Builds the source by hand, which lets extraction and node creation be tested without the
  // salience check or the watermark.
  static DigestSource source_of(const std::shared_ptr<MemoryNode>& n) {
    return DigestSource{n->id, n->content, n->temporal.created_at, n->context->session_id};
  }
  // Walks the graph under its lock and keeps nodes classified as FACT, so a memory that merely
  // reads like a fact is left out.
  std::vector<std::string> fact_contents() {
    std::vector<std::string> out;
    auto held = graph->lock();
    for (const auto& n : graph->all_nodes())
      if (n->epistemic.classification == core::EpistemicClassification::FACT) out.push_back(n->content);
    return out;
  }

  testing::FakeClock clock{base::from_civil(2026, 3, 1, 12)};
  std::shared_ptr<core::MemoryGraph> graph = std::make_shared<core::MemoryGraph>();
  std::shared_ptr<events::EventBus> bus = testing::history_bus();
  std::shared_ptr<FakeLLMProvider> llm = std::make_shared<FakeLLMProvider>();
};

TEST_F(FactDigestionTest, DefaultsPromptsAndTextForm) {
  auto agent = make();
  EXPECT_EQ(agent->name(), "fact_digestion");
  EXPECT_EQ(agent->rate_limiter().config(), llm::RateLimitConfig{});
  EXPECT_TRUE(std::string_view(FACT_EXTRACTION_PROMPT).ends_with("\n\nMEMORY:\n"));
  EXPECT_NE(std::string_view(FACT_EXTRACTION_PROMPT).find("never \"she\"/\"he\"/\"it\"/\"they\".\n"),
            std::string_view::npos);
  EXPECT_EQ(agent->str(), "FactDigestionAgent(facts=0, sources=0, enabled=True, llm=yes)");
  // The text reports whether a provider is set, not whether it answers: an unavailable one still
  // prints llm=yes.
  llm->set_available(false);
  EXPECT_EQ(agent->str(), "FactDigestionAgent(facts=0, sources=0, enabled=True, llm=yes)");
  EXPECT_EQ(make({}, false)->str(), "FactDigestionAgent(facts=0, sources=0, enabled=True, llm=no)");
}

TEST_F(FactDigestionTest, SalienceTable) {
  auto agent = make();
  struct Row {
    const char* name;
    std::string content;
    core::OriginType origin;
    core::MemoryKind kind;
    double accessibility;
    bool salient;
  };
  // User origin or episodic kind is enough even at accessibility 0.0; other memories need at least
  // 0.2, so 0.19 fails. Derived, consolidated and package origins are refused even at 1.0, and the
  // derived row shows that this beats the episodic kind. Length is checked for user memories too:
  // 40 characters pass, 39 do not.
  const Row rows[] = {
      {"user memory", kLong, core::OriginType::USER, core::MemoryKind::SEMANTIC, 0.0, true},
      {"episodic", kLong, core::OriginType::UNKNOWN, core::MemoryKind::EPISODIC, 0.0, true},
      {"accessible enough", kLong, core::OriginType::UNKNOWN, core::MemoryKind::SEMANTIC, 0.2, true},
      {"too dormant", kLong, core::OriginType::UNKNOWN, core::MemoryKind::SEMANTIC, 0.19, false},
      {"derived episodic", kLong, core::OriginType::SYSTEM_DERIVED, core::MemoryKind::EPISODIC, 1.0, false},
      {"consolidated", kLong, core::OriginType::SYSTEM_CONSOLIDATED, core::MemoryKind::SEMANTIC, 1.0, false},
      {"package", kLong, core::OriginType::KNOWLEDGE_PACKAGE, core::MemoryKind::SEMANTIC, 1.0, false},
      {"40 characters", std::string(40, 'a'), core::OriginType::USER, core::MemoryKind::SEMANTIC, 1.0, true},
      {"39 characters", std::string(39, 'a'), core::OriginType::USER, core::MemoryKind::SEMANTIC, 1.0, false},
  };
  for (const Row& r : rows) {
    auto node = add(r.content + testing::num_id(" ", static_cast<int>(graph->node_count())), r.origin, r.kind,
                    r.accessibility);
    // The suffix made the content unique for the add and must go before judging. Left in place, it
    // would lift the 39-character row over the bar of 40.
    node->content = r.content;
    auto held = graph->lock();
    EXPECT_EQ(agent->_is_salient(*node), r.salient) << r.name;
  }
  // These three are long enough and of user origin, so each can fail only for its own trait: its
  // state, its sensitivity or its sealed content. The sealed text has 52 characters, which rules
  // out length as the cause.
  auto inactive = add(kLong + " inactive");
  inactive->state = core::NodeState::HISTORICAL;
  auto critical = add(kLong + " critical");
  critical->sensitivity = "critical";
  auto sealed = add("[ENCRYPTED:" + std::string(40, 'x') + "]");
  auto held = graph->lock();
  for (const auto& n : {inactive, critical, sealed}) EXPECT_FALSE(agent->_is_salient(*n)) << n->content;
}

TEST_F(FactDigestionTest, SourcesAreTheOldestSalientPastTheWatermark) {
  FactDigestionAgentOptions o;
  o.max_digests_per_cycle = 2;
  auto agent = make(o);
  auto n1 = add(kLong + " one");
  add("short");
  auto n3 = add(kLong + " three");
  auto n4 = add(kLong + " four");
  const auto sources = agent->_get_digestible_sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].id, n1->id);
  EXPECT_EQ(sources[1].id, n3->id);
  // The counts are nodes scanned, nodes past the watermark and salient nodes. With no watermark
  // all four are past it, and "short" fails the length bar, leaving three. The third is counted
  // although the cap of two kept it out of the sources.
  EXPECT_EQ(agent->last_scan(), (DigestScan{4, 4, 3}));

  FactDigestionAgentOptions none;
  none.max_digests_per_cycle = 0;
  auto capped = make(none);
  EXPECT_TRUE(capped->_get_digestible_sources().empty());
  // A cap of zero returns no source, yet the scan still runs and counts as before.
  EXPECT_EQ(capped->last_scan(), (DigestScan{4, 4, 3}));

  // A node created exactly at the watermark counts as digested.
  base::Json state = agent->save_state();
  // With the third node's time as watermark, only the fourth is later, so of four scanned nodes
  // one is past it and one is salient.
  state["fact_digestion"] = base::Json{{"watermark", base::format_iso(n3->temporal.created_at)}};
  agent->restore_state(state);
  const auto later = agent->_get_digestible_sources();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, n4->id);
  EXPECT_EQ(agent->last_scan(), (DigestScan{4, 1, 1}));
}

TEST_F(FactDigestionTest, StubsArePagedInBeforeTheyAreJudged) {
  auto store = std::make_shared<testing::FakeGraphStore>();
  graph = std::make_shared<core::MemoryGraph>(nullptr, nullptr, store);
  auto user = add(kLong + " from the user");
  auto fact = add("Idunna's home country is Sweden, says the digest", core::OriginType::SYSTEM_DERIVED);
  auto other = add(kLong + " newer user memory");
  // The store gets the full record before the stub takes the node's place under the same id. The
  // stub carries state, kind and times but neither content nor origin, so salience cannot be
  // judged until the record is read back.
  for (const auto& n : {user, fact, other}) {
    store->put(*n);
    auto stub = std::make_shared<MemoryNode>(MemoryNode::Bare{});
    stub->id = n->id;
    stub->state = n->state;
    stub->memory_kind = n->memory_kind;
    stub->temporal = n->temporal;
    stub->_materialized = false;
    graph->_install_stub(n->id, stub);
  }
  FactDigestionAgentOptions o;
  o.max_digests_per_cycle = 1;
  auto agent = make(o);
  const auto sources = agent->_get_digestible_sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].id, user->id);
  // The stub was installed without content, so a match shows that the text came from the store.
  EXPECT_EQ(sources[0].content, user->content);
  // Only what the cap needed was paged in.
  EXPECT_FALSE(graph->is_materialized_id(other->id));
  // All three are past the watermark, but just one was judged: the scan stopped once the cap of
  // one was filled. Counting further salient nodes, as happens with nodes in memory, would have
  // paged them in.
  EXPECT_EQ(agent->last_scan(), (DigestScan{3, 3, 1}));

  FactDigestionAgentOptions all;
  auto wide = make(all);
  const auto every = wide->_get_digestible_sources();
  // At 48 characters the digest's fact is long enough, so its derived origin is what excludes it.
  ASSERT_EQ(every.size(), 2u);  // the digest's own fact stays out
  EXPECT_EQ(every[1].id, other->id);
}

// The text is lowercased, trimmed and has its runs of whitespace reduced to one space before
// hashing. The no-break space counts as whitespace too, so a model's odd spacing does not produce
// a second copy of a fact.
TEST_F(FactDigestionTest, FactHashIgnoresCaseAndSpacing) {
  const std::string h = FactDigestionAgent::_fact_hash("Idunna lives in Oslo");
  EXPECT_EQ(h, base::sha256_hex("idunna lives in oslo"));
  EXPECT_EQ(FactDigestionAgent::_fact_hash("  IDUNNA\tlives \n in\u00a0Oslo "), h);
  EXPECT_EQ(FactDigestionAgent::_fact_hash(""), base::sha256_hex(""));
}

TEST_F(FactDigestionTest, ExtractionCallAndCleaning) {
  FactDigestionAgentOptions o;
  o.model_hint = "m-2";
  auto agent = make(o);
  auto n = add(kLong);
  llm->set_last_call_cost(0.0125);
  // Bullets and outer spaces are removed before the length is checked: "* 12345678" leaves 8
  // characters and is dropped, while "*  123456789 " leaves 9 and is kept. The number and the null
  // are skipped without spoiling the rest of the list.
  llm->push_json(facts(base::Json::array({"- Idunna lives in Oslo", "* 12345678", "*  123456789 ", 7, nullptr,
                                          "Idunna's home country is Sweden"})),
                 100, 20);
  const auto got = agent->_extract_facts(source_of(n));
  EXPECT_EQ(got, (std::vector<std::string>{"Idunna lives in Oslo", "123456789", "Idunna's home country is Sweden"}));
  const auto calls = llm->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The memory is appended straight to the prompt, which is why the prompt has to end with its
  // MEMORY heading and a line break.
  EXPECT_EQ(calls[0].prompt, std::string(FACT_EXTRACTION_PROMPT) + kLong);
  EXPECT_EQ(calls[0].system_prompt, std::string(FACT_EXTRACTION_SYSTEM_PROMPT));
  EXPECT_EQ(calls[0].options.model, "m-2");
  EXPECT_FALSE(calls[0].options.temperature.has_value());
  EXPECT_EQ(agent->llm_calls(), 1);
  EXPECT_DOUBLE_EQ(agent->total_cost_usd(), 0.0125);
  // Prompt and reply tokens both count toward the limit: 100 + 20 = 120.
  EXPECT_EQ(agent->rate_limiter().get_status().tokens_this_minute, 120);
}

TEST_F(FactDigestionTest, RepliesWithoutAListGiveNoFacts) {
  auto agent = make();
  auto n = add(kLong);
  struct Row {
    const char* name;
    base::Json data;
    std::size_t warnings;
  };
  // A "facts" value of the wrong type gives one warning, while a reply without the key is taken as
  // having no facts and stays silent.
  const Row rows[] = {
      {"null", facts(nullptr), 1},
      {"text", facts("Idunna lives in Oslo"), 1},
      {"object", facts(base::Json{{"Idunna lives in Oslo", 1}}), 1},
      {"missing", base::Json{{"other", 1}}, 0},
  };
  for (const Row& r : rows) {
    // A new capture for each row keeps one row's warning out of the next row's count.
    testing::LogCapture logs;
    llm->push_json(r.data);
    EXPECT_TRUE(agent->_extract_facts(source_of(n)).empty()) << r.name;
    EXPECT_EQ(logs.count(spdlog::level::warn, "[fact_digestion]"), r.warnings) << r.name;
  }
  llm->push_failure("bad");
  EXPECT_TRUE(agent->_extract_facts(source_of(n)).empty());
  testing::LogCapture logs;
  llm->push_throw("broken reply");
  const auto calls = agent->llm_calls();
  EXPECT_TRUE(agent->_extract_facts(source_of(n)).empty());
  // A call that throws is logged and swallowed, and it does not raise the call counter.
  EXPECT_EQ(agent->llm_calls(), calls);
  EXPECT_TRUE(logs.contains("[fact_digestion] extraction call failed for " + std::string(base::short_id(n->id))));
  llm->push_transport_error("down");
  // A transport error is passed on instead of becoming an empty list. The cycle needs that
  // difference: an empty list marks the source as digested, an outage must not.
  EXPECT_THROW(agent->_extract_facts(source_of(n)), llm::LLMTransportError);
}

TEST_F(FactDigestionTest, FactNodesAndTheirHashes) {
  auto agent = make();
  auto src = add(kLong);
  ASSERT_TRUE(agent->_create_fact_node("Idunna lives in Oslo", source_of(src)));
  // Differs from the first fact only in case and spacing, so it has the same hash and no second
  // node is made.
  EXPECT_FALSE(agent->_create_fact_node("IDUNNA  lives in oslo", source_of(src)));
  std::shared_ptr<MemoryNode> fact;
  {
    auto held = graph->lock();
    for (const auto& n : graph->all_nodes())
      if (n->content == "Idunna lives in Oslo") fact = n;
    ASSERT_NE(fact, nullptr);
    EXPECT_EQ(fact->epistemic.classification, core::EpistemicClassification::FACT);
    EXPECT_DOUBLE_EQ(fact->epistemic.confidence, 0.75);
    EXPECT_EQ(fact->context->session_id, "s-1");
    EXPECT_EQ(fact->context->domain, std::vector<std::string>{"fact_digestion"});
    EXPECT_EQ(fact->provenance->origin_type, core::OriginType::SYSTEM_DERIVED);
    EXPECT_EQ(fact->provenance->derived_from, std::vector<std::string>{src->id});
    EXPECT_EQ(fact->provenance->derivation_method, core::DerivationMethod::EXTRACTION);
    // Its derived origin and its mere 20 characters both bar it, so the agent does not digest its
    // own output.
    EXPECT_FALSE(agent->_is_salient(*fact));
  }
  // A fact the graph already holds enters the hash set and is never offered again.
  auto existing = add("Oslo is the capital of Norway", core::OriginType::USER);
  existing->context.mut().domain = {"fact_digestion"};
  graph->update_node(existing);
  const std::size_t nodes = graph->node_count();
  // This text was added without going through the agent, so the refusal rests on what the graph
  // holds, not on a fact the agent made earlier. The unchanged node count shows that no duplicate
  // was left behind.
  EXPECT_FALSE(agent->_create_fact_node("Oslo is the capital of Norway", source_of(src)));
  EXPECT_TRUE(agent->has_fact_hash(FactDigestionAgent::_fact_hash("Oslo is the capital of Norway")));
  EXPECT_EQ(graph->node_count(), nodes);
  // A false arithmetic claim is no fact.
  EXPECT_FALSE(agent->_create_fact_node("2 + 2 = 5", source_of(src)));
  EXPECT_TRUE(agent->_create_fact_node("2 + 2 = 4", source_of(src)));
  EXPECT_EQ(fact_contents(), (std::vector<std::string>{"Idunna lives in Oslo", "2 + 2 = 4"}));
  // A source without a session gives an empty one.
  DigestSource bare = source_of(src);
  bare.session_id.reset();
  ASSERT_TRUE(agent->_create_fact_node("Sessionless fact text", bare));
}

TEST_F(FactDigestionTest, CycleMovesTheWatermarkAndLogs) {
  auto agent = make();
  auto s1 = add(kLong + " first");
  auto s2 = add(kLong + " second");
  // Both entries hash alike, so the first source yields one fact. The second source yields none
  // but still counts as digested and moves the watermark to its time.
  llm->push_json(facts(base::Json::array({"Idunna lives in Oslo", "idunna LIVES in oslo"})));
  llm->push_json(facts(base::Json::array()));
  testing::LogCapture logs;
  agent->process();
  EXPECT_EQ(agent->cycle_sources(), 2);
  EXPECT_EQ(agent->cycle_facts(), 1);
  EXPECT_EQ(agent->watermark(), s2->temporal.created_at);
  EXPECT_TRUE(logs.contains("[fact_digestion] cycle: scanned=2 salient=2, digested=2 -> 1 facts (lifetime 1 facts, "
                            "$0.0000); watermark=" +
                            base::format_iso(s2->temporal.created_at)))
      << logs.text();
  // The fact node itself is no source; nothing new is past the watermark.
  logs.clear();
  // No reply is queued because no call is expected. Three nodes are scanned, the two sources and
  // the new fact; the fact alone is past the watermark, having been created after the second
  // source, and it is not salient.
  agent->process();
  EXPECT_EQ(agent->cycle_sources(), 0);
  EXPECT_TRUE(logs.contains("[fact_digestion] cycle: 0 digestible sources (scanned=3, past-watermark=1, salient=0); "
                            "watermark=" +
                            base::format_iso(s2->temporal.created_at)))
      << logs.text();

  const base::Json stats = agent->get_digestion_stats();
  EXPECT_EQ(stats["sources_digested"], 2);
  EXPECT_EQ(stats["facts_created"], 1);
  EXPECT_EQ(stats["llm_calls"], 2);
  EXPECT_EQ(stats["fact_hash_cache"], 1);
  EXPECT_EQ(stats["llm_available"], true);
  (void)s1;
}

TEST_F(FactDigestionTest, SwitchedOffOrUnavailable) {
  FactDigestionAgentOptions off;
  off.enable_digestion = false;
  add(kLong);
  testing::LogCapture logs;
  make(off)->process();
  // Switched off, the agent does not even log, whereas an unavailable provider leaves a message
  // saying why nothing happened.
  EXPECT_TRUE(logs.records().empty());
  llm->set_available(false);
  auto agent = make();
  agent->process();
  EXPECT_TRUE(logs.contains("[fact_digestion] skipped: LLM provider not available"));
  // The untouched scan result shows that availability is checked before the graph is read.
  EXPECT_EQ(agent->last_scan(), DigestScan{});
  EXPECT_EQ(llm->call_count(), 0u);
}

TEST_F(FactDigestionTest, AnOutageStopsTheCycleAndTheNextRetries) {
  auto agent = make();
  auto s1 = add(kLong + " first");
  auto s2 = add(kLong + " second");
  auto s3 = add(kLong + " third");
  llm->push_json(facts(base::Json::array({"First source fact"})));
  llm->push_transport_error("connection refused");
  agent->process();
  // The first source is finished and keeps its progress. The second fails in transport, so the
  // watermark stays at the first, and two calls in total show that the third was not tried.
  EXPECT_EQ(agent->cycle_sources(), 1);
  EXPECT_EQ(agent->watermark(), s1->temporal.created_at);
  EXPECT_EQ(llm->call_count(), 2u);
  // The model is back: the cycle takes the second source again.
  llm->push_json(facts(base::Json::array({"Second source fact"})));
  llm->push_json(facts(base::Json::array({"Third source fact"})));
  agent->process();
  EXPECT_EQ(agent->cycle_sources(), 2);
  EXPECT_EQ(agent->watermark(), s3->temporal.created_at);
  EXPECT_EQ(agent->sources_digested(), 3);
  // Calls 0 and 1 belong to the first cycle, the latter being the one that failed. Call 2 carries
  // the second source again, so the outage lost nothing.
  EXPECT_EQ(llm->calls()[2].prompt, std::string(FACT_EXTRACTION_PROMPT) + s2->content);
}

TEST_F(FactDigestionTest, SavedStateRoundTripAndTrim) {
  auto agent = make();
  auto s1 = add(kLong);
  llm->set_last_call_cost(0.1234567);
  llm->push_json(facts(base::Json::array({"Idunna lives in Oslo"})));
  agent->process();
  const base::Json saved = agent->save_state()["fact_digestion"];
  EXPECT_EQ(saved["watermark"], base::format_iso(s1->temporal.created_at));
  EXPECT_EQ(saved["fact_hashes"].size(), 1u);
  // The saved cost keeps its full precision, so restarts do not add up rounding errors; the
  // statistics round it to six decimals, 0.1234567 becoming 0.123457.
  EXPECT_EQ(saved["total_cost_usd"], 0.1234567);
  EXPECT_EQ(agent->get_digestion_stats()["total_cost_usd"], 0.123457);

  auto other = make();
  other->restore_state(agent->save_state());
  EXPECT_EQ(other->watermark(), agent->watermark());
  EXPECT_TRUE(other->has_fact_hash(FactDigestionAgent::_fact_hash("Idunna lives in Oslo")));
  EXPECT_EQ(other->facts_created(), 1);
  // Facts created survive a restore, but the call counter starts from zero in the new agent.
  EXPECT_EQ(other->llm_calls(), 0);

  // A naive watermark is UTC; a text that is no date clears it; counters stay.
  base::Json state = other->save_state();
  state["fact_digestion"]["watermark"] = "2026-03-01T10:00:00";
  other->restore_state(state);
  EXPECT_EQ(other->watermark(), base::from_civil(2026, 3, 1, 10));
  state["fact_digestion"]["watermark"] = "soon";
  other->restore_state(state);
  EXPECT_FALSE(other->watermark().has_value());
  EXPECT_EQ(other->sources_digested(), 1);

  // More hashes than the limit are kept until a cycle that digests trims the oldest.
  base::Json many = base::Json::array();
  // Five more than the limit, numbered in order of age, so the trim should drop h0 to h4 and keep
  // the rest.
  for (std::size_t i = 0; i < FACT_HASH_CACHE_LIMIT + 5; ++i) many.push_back(testing::num_id("h", static_cast<int>(i)));
  state["fact_digestion"] = base::Json{{"fact_hashes", many}};
  other->restore_state(state);
  EXPECT_EQ(other->fact_hash_count(), FACT_HASH_CACHE_LIMIT + 5);
  // Saving already cuts the list to the limit, but only in the saved copy; the agent's own set
  // stays as large as it was restored.
  EXPECT_EQ(other->save_state()["fact_digestion"]["fact_hashes"].size(), FACT_HASH_CACHE_LIMIT);
  // The trim needs a cycle with something to digest, hence a new memory. An empty fact list is
  // enough, since the trim does not depend on a hash being added.
  add(kLong + " fresh");
  llm->push_json(facts(base::Json::array()));
  other->process();
  EXPECT_EQ(other->fact_hash_count(), FACT_HASH_CACHE_LIMIT);
  EXPECT_FALSE(other->has_fact_hash("h0"));
  EXPECT_TRUE(other->has_fact_hash(testing::num_id("h", static_cast<int>(FACT_HASH_CACHE_LIMIT + 4))));
}

}  // namespace
}  // namespace orvel::agents
