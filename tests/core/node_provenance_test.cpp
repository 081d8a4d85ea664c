/*
 * Checks where a memory's trust score comes from and how provenance is set. calculate_trust_score
 * starts from a base value per origin type, subtracts for ancestors, and adds a learned term from
 * the global tracker and a correction from the ingestion stamp. The tracker slot is shared by the
 * process, so tests that install one reset it afterwards, and the next use creates a default. The
 * later tests cover reading stamps, turning them into chains, and the setters on MemoryNode.
 */
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/trust_seam.hpp"
#include "support/fake_clock.hpp"

namespace orvel::core {
namespace {

using base::Json;

// A tracker that knows one source and counts its calls.
class OneSourceTracker : public TrustTracker {
 public:
  OneSourceTracker(std::string id, double adj) : id_(std::move(id)), adj_(adj) {}
  // The origin type is ignored, so whether a tracker is asked at all is decided by the caller and
  // shows up in the count.
  double get_trust_adjustment(std::string_view origin_id, OriginType) const override {
    calls_.fetch_add(1);
    return origin_id == id_ ? adj_ : 0.0;
  }
  int calls() const { return calls_.load(); }

 private:
  std::string id_;
  double adj_;
  // Mutable because the lookup is const, and atomic because the threaded test calls it from
  // several readers at once.
  mutable std::atomic<int> calls_{0};
};

// Installs a tracker for one scope. The destructor empties the slot, so the next use starts from a
// default tracker, not from an earlier one.
class TrackerScope {
 public:
  explicit TrackerScope(std::shared_ptr<TrustTracker> t) { set_trust_tracker(std::move(t)); }
  ~TrackerScope() { set_trust_tracker(nullptr); }
};

// Builds a chain with the given number of distinct ancestors and no origin id, so the tracker has
// nothing to look up.
ProvenanceChain chain(OriginType o, int depth = 0) {
  ProvenanceChain p;
  p.origin_type = o;
  for (int i = 0; i < depth; ++i) p.provenance_chain.push_back(fmt::format("a{}", i));
  return p;
}

TEST(NodeProvenance, TrustScoreTable) {
  struct Case {
    OriginType origin;
    int depth;
    double expected;
  };
  // An ancestor costs 0.05 and the score stops at zero: 16 ancestors use up the user's 0.8, and 40
  // go no lower. The depth 3 value is written as a calculation so that it carries the same
  // rounding as the result.
  const std::vector<Case> cases = {
      {OriginType::UNKNOWN, 0, 0.2},           {OriginType::KNOWLEDGE_PACKAGE, 0, 0.2},
      {OriginType::SENSOR_OBSERVED, 0, 0.75},  {OriginType::SYSTEM_CONSOLIDATED, 0, 0.7},
      {OriginType::SYSTEM_DERIVED, 0, 0.7},    {OriginType::AI_ASSISTED, 0, 0.6},
      {OriginType::LLM_GENERATED, 0, 0.5},     {OriginType::EXTERNAL_DOCUMENT, 0, 0.5},
      {OriginType::EXTERNAL_API, 0, 0.4},      {OriginType::EXTERNAL_URL, 0, 0.35},
      {OriginType::AI_UNKNOWN, 0, 0.3},        {OriginType::USER, 0, 0.8},
      {OriginType::USER, 3, 0.8 - 0.05 * 3.0}, {OriginType::USER, 16, 0.0},
      {OriginType::USER, 40, 0.0},
  };
  for (const auto& c : cases) {
    auto p = chain(c.origin, c.depth);
    EXPECT_EQ(p.calculate_trust_score(true), c.expected) << display_text(c.origin) << c.depth;
    // With no origin id the learned term cannot apply, so both settings of the flag agree.
    EXPECT_EQ(p.calculate_trust_score(false), c.expected);
  }
  EXPECT_DOUBLE_EQ(chain(OriginType::USER, 3).calculate_trust_score(), 0.65);
}

TEST(NodeProvenance, LearnedTermOnlyForExternalOriginsWithAnId) {
  auto tracker = std::make_shared<OneSourceTracker>("https://known/", 0.2);
  TrackerScope scope(tracker);

  auto p = chain(OriginType::EXTERNAL_URL);
  EXPECT_EQ(p.calculate_trust_score(), 0.35);  // no id
  p.origin_id = "";
  EXPECT_EQ(p.calculate_trust_score(), 0.35);  // empty id
  // A missing or empty id must not even reach the tracker.
  EXPECT_EQ(tracker->calls(), 0);
  p.origin_id = "https://unknown/";
  EXPECT_EQ(p.calculate_trust_score(), 0.35);
  EXPECT_EQ(tracker->calls(), 1);
  p.origin_id = "https://known/";
  EXPECT_EQ(p.calculate_trust_score(), 0.35 + 0.2);
  // Passing false leaves out the learned term without asking the tracker, so the count stays at 2.
  EXPECT_EQ(p.calculate_trust_score(false), 0.35);
  EXPECT_EQ(tracker->calls(), 2);

  auto user = chain(OriginType::USER);
  user.origin_id = "https://known/";
  // User origins ignore the tracker although the id is one it knows.
  EXPECT_EQ(user.calculate_trust_score(), 0.8);
  EXPECT_EQ(tracker->calls(), 2);
}

TEST(NodeProvenance, TrackerErrorsReachTheCaller) {
  class Failing : public TrustTracker {
    double get_trust_adjustment(std::string_view, OriginType) const override {
      throw base::Error("tracker down");
    }
  };
  TrackerScope scope(std::make_shared<Failing>());
  auto p = chain(OriginType::EXTERNAL_API);
  p.origin_id = "api";
  // A failing tracker is not treated as a zero adjustment; its exception leaves the score
  // calculation.
  EXPECT_THROW(p.calculate_trust_score(), base::Error);
  EXPECT_EQ(p.calculate_trust_score(false), 0.4);
}

TEST(NodeProvenance, DefaultTrackerIsEmptyAndKept) {
  set_trust_tracker(nullptr);
  auto a = get_trust_tracker();
  auto b = get_trust_tracker();
  ASSERT_TRUE(a);
  // The default is created on first use and then kept, so both calls return the same object.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->get_trust_adjustment("x", OriginType::EXTERNAL_URL), 0.0);

  set_trust_tracker_factory([] { return std::make_shared<OneSourceTracker>("x", -0.3); });
  // The factory is used when the slot is empty, so the tracker created above has to be dropped
  // before the new factory takes effect.
  set_trust_tracker(nullptr);
  EXPECT_EQ(get_trust_tracker()->get_trust_adjustment("x", OriginType::EXTERNAL_URL), -0.3);
  set_trust_tracker_factory(nullptr);
  // Also drops the tracker that the test factory built, which would otherwise outlive the
  // factory's reset.
  set_trust_tracker(nullptr);
}

TEST(NodeProvenanceConcurrency, FirstUseCreatesOneTracker) {
  for (int round = 0; round < 20; ++round) {
    // Emptying the slot in each round makes the eight threads race to create the tracker.
    set_trust_tracker(nullptr);
    // Sized before the threads start, so each thread writes its own element and the vector is
    // never reallocated.
    std::vector<std::shared_ptr<TrustTracker>> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { seen[i] = get_trust_tracker(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  }
  set_trust_tracker(nullptr);
}

TEST(NodeProvenanceConcurrency, ScoresWhileTrackerIsReplaced) {
  auto p = chain(OriginType::EXTERNAL_URL);
  p.origin_id = "src";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i)
      set_trust_tracker(std::make_shared<OneSourceTracker>("src", (i % 2) ? 0.2 : -0.3));
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      // A bounded number of reads: the slot's lock is not fair, and readers
      // taking it back to back could hold the writer off for long.
      for (int step = 0; step < 2000 && !stop; ++step) {
        double s = p.calculate_trust_score();
        // Allowed are the bare base, for reads before the writer's first tracker, and the base
        // with either adjustment. The difference is accepted both as calculated and as 0.05,
        // because rounding may separate them.
        EXPECT_TRUE(s == 0.35 || s == 0.35 + 0.2 || s == 0.35 - 0.3 || s == 0.05) << s;
      }
    });
  writer.join();
  for (auto& t : readers) t.join();
  set_trust_tracker(nullptr);
}

TEST(NodeProvenance, StampAdjustment) {
  auto stamp = IngestionStamp::record(Json{{"fetcher", "mcp"},
                                           {"content_signal", "Tool; AI-Input=Yes; x"},
                                           {"posture_at_ingest", "LOCKDOWN"},
                                           {"risk_score", "0.75"}});
  EXPECT_DOUBLE_EQ(ingestion_stamp_trust_adjustment(stamp.get()), -0.1);
  // Fetcher and content signal add 0.05 each, posture and risk take 0.1 each. The brackets fix the
  // order of the additions, since another order may round differently.
  EXPECT_EQ(ingestion_stamp_trust_adjustment(stamp.get()), ((0.05 + 0.05) - 0.1) - 0.1);

  struct Case {
    Json attrs;
    double expected;
  };
  // The fetcher is matched with exact case, so "MCP" counts as unknown and costs 0.05, while
  // signal and posture ignore case. If both signals occur, "yes" wins. Risk costs 0.1 from 0.7 and
  // 0.05 from 0.4; numeric text is trimmed and parsed, and true counts as a number. Values of an
  // unusable type, unreadable text and NaN add nothing.
  const std::vector<Case> cases = {
      {Json::object(), 0.0},
      {{{"fetcher", "MCP"}}, -0.05},
      {{{"fetcher", "firecrawl"}}, 0.03},
      {{{"fetcher", "somebody"}}, -0.05},
      {{{"fetcher", 7}}, 0.0},
      {{{"content_signal", "ai-input=no"}}, -0.05},
      {{{"content_signal", "ai-input=no ai-input=yes"}}, 0.05},
      {{{"content_signal", 1}}, 0.0},
      {{{"posture_at_ingest", "Heightened"}}, -0.05},
      {{{"posture_at_ingest", "panic"}}, 0.0},
      {{{"risk_score", 0.7}}, -0.1},
      {{{"risk_score", 0.4}}, -0.05},
      {{{"risk_score", 0.39}}, 0.0},
      {{{"risk_score", "high"}}, 0.0},
      {{{"risk_score", " 0.9 "}}, -0.1},
      {{{"risk_score", true}}, -0.1},
      {{{"risk_score", "nan"}}, 0.0},
  };
  for (const auto& c : cases) {
    auto s = IngestionStamp::record(c.attrs);
    EXPECT_EQ(ingestion_stamp_trust_adjustment(s.get()), c.expected) << c.attrs.dump();
  }
  EXPECT_EQ(ingestion_stamp_trust_adjustment(nullptr), 0.0);
  // A stamp read back as a map answers no attributes.
  auto as_map = IngestionStamp::map(Json{{"fetcher", "unknown"}, {"risk_score", 0.9}});
  EXPECT_EQ(ingestion_stamp_trust_adjustment(as_map.get()), 0.0);

  ProvenanceChain p = chain(OriginType::USER);
  p.ingestion_stamp = IngestionStamp::record(Json{{"fetcher", "unknown"}});
  // Unlike the learned term, the stamp correction applies to user origins too.
  EXPECT_EQ(p.calculate_trust_score(), 0.8 - 0.05);
}

TEST(NodeProvenance, RetrievalWeight) {
  struct Case {
    IngestionStampPtr stamp;
    double expected;
  };
  // Missing, unreadable or NaN weights mean full weight, and numbers are limited to 0 through 1. A
  // stored 0 is respected and not taken as missing. Map stamps are read here, although the trust
  // adjustment ignores them.
  const std::vector<Case> cases = {
      {nullptr, 1.0},
      {IngestionStamp::record(Json::object()), 1.0},
      {IngestionStamp::record({{"retrieval_weight", "abc"}}), 1.0},
      {IngestionStamp::record({{"retrieval_weight", "nan"}}), 1.0},
      {IngestionStamp::record({{"retrieval_weight", nullptr}}), 1.0},
      {IngestionStamp::record({{"retrieval_weight", 1.7}}), 1.0},
      {IngestionStamp::record({{"retrieval_weight", -2}}), 0.0},
      {IngestionStamp::record({{"retrieval_weight", "0.3"}}), 0.3},
      {IngestionStamp::record({{"retrieval_weight", 0}}), 0.0},
      {IngestionStamp::map({{"retrieval_weight", 0.25}}), 0.25},
      {IngestionStamp::map(Json::object()), 1.0},
      {IngestionStamp::other(Json("text")), 1.0},
  };
  for (const auto& c : cases) {
    ProvenanceChain p;
    p.ingestion_stamp = c.stamp;
    EXPECT_EQ(stamp_retrieval_weight(&p), c.expected)
        << (c.stamp ? c.stamp->stored_form().dump() : "none");
  }
  EXPECT_EQ(stamp_retrieval_weight(nullptr), 1.0);
}

TEST(NodeProvenance, IngestionToProvenanceChain) {
  auto none = ingestion_to_provenance_chain(nullptr, base::from_civil(2026, 1, 1), "pub", "me");
  // Without a stamp the other arguments are dropped as well, and a default chain comes back.
  EXPECT_EQ(none, ProvenanceChain{});

  auto stamp = IngestionStamp::record(
      Json{{"source_url", "https://a/"}, {"ingested_at", "2026-01-01T00:00:00Z"}});
  // No timestamp is passed, so the stamp's own ingested_at text is parsed and used.
  auto p = ingestion_to_provenance_chain(stamp, std::nullopt, "pub", "auth");
  EXPECT_EQ(p.origin_type, OriginType::EXTERNAL_URL);
  EXPECT_EQ(p.origin_id, "https://a/");
  EXPECT_EQ(p.origin_timestamp, base::from_civil(2026, 1, 1));
  EXPECT_EQ(p.external_publication, "pub");
  EXPECT_EQ(p.external_author, "auth");
  // The chain shares the given stamp and does not hold a copy.
  EXPECT_EQ(p.ingestion_stamp, stamp);

  auto mcp = ingestion_to_provenance_chain(IngestionStamp::record({{"fetcher", "mcp"}}));
  EXPECT_EQ(mcp.origin_type, OriginType::EXTERNAL_API);

  // Here a value of the wrong type or an unreadable date is an error, while the trust adjustment
  // skips bad values silently.
  EXPECT_THROW(ingestion_to_provenance_chain(IngestionStamp::record({{"source_url", 5}})),
               ValidationError);
  EXPECT_THROW(ingestion_to_provenance_chain(IngestionStamp::record({{"ingested_at", "later"}})),
               ValidationError);
}

TEST(NodeProvenance, ChainOperationsAndSetters) {
  testing::FakeClock clock(base::from_civil(2026, 6, 1));
  ProvenanceChain p;
  p.add_ancestor("a");
  p.add_ancestor("b");
  // Adding an ancestor again is ignored, and the first position is kept.
  p.add_ancestor("a");
  EXPECT_EQ(p.provenance_chain, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.get_chain_depth(), 2);

  MemoryNode n("x");
  try {
    n.set_ai_provenance(OriginType::SYSTEM_DERIVED, "m");
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "origin_type must be LLM_GENERATED, AI_ASSISTED, or AI_UNKNOWN, got "
                 "OriginType.SYSTEM_DERIVED");
  }
  // The refused call must not have changed the provenance.
  EXPECT_EQ(n.provenance->origin_type, OriginType::UNKNOWN);
  n.set_ai_provenance(OriginType::LLM_GENERATED, "model-x", std::nullopt, clock);
  EXPECT_EQ(n.provenance->external_author, "model-x");
  EXPECT_EQ(n.provenance->origin_timestamp, clock.now());
  EXPECT_TRUE(n.is_ai_generated());

  // Writing goes through mut(), while the reads in this test use the arrow.
  n.provenance.mut().provenance_chain = {"1", "2", "3", "4", "5"};
  n.set_derived_provenance({"d1", "d2"});
  // The derived sources replace the five old ancestors and are not appended to them.
  EXPECT_EQ(n.provenance->get_chain_depth(), 2);
  EXPECT_EQ(n.provenance->derivation_method, DerivationMethod::INFERENCE);
  EXPECT_TRUE(n.is_system_derived());
  EXPECT_TRUE(n.is_ai_generated());  // SYSTEM_DERIVED counts as AI here

  n.set_external_provenance(OriginType::USER, "id", "auth");
  EXPECT_TRUE(n.is_user_sourced());
  EXPECT_FALSE(n.is_externally_sourced());
  n.set_external_provenance(OriginType::EXTERNAL_DOCUMENT, "doc");
  EXPECT_FALSE(n.provenance->external_author);  // omitted arguments clear the fields
  EXPECT_TRUE(n.is_externally_sourced());

  n.set_user_provenance("sess", clock);
  EXPECT_EQ(n.provenance->origin_id, "sess");
  // The two ancestors from the derived step survive both later setters, so the user score is 0.8
  // less two steps of 0.05.
  EXPECT_EQ(n.get_trust_score(), 0.8 - 0.05 * 2.0);
  EXPECT_TRUE(n.has_known_provenance());
}

}  // namespace
}  // namespace orvel::core
