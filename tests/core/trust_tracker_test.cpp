#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/memory_node.hpp"
#include "orvel/core/trust.hpp"
#include "support/fake_clock.hpp"

namespace orvel::core {
namespace {

using O = VerificationOutcome;
using T = OriginType;

TEST(TrustTracker, NormalizeSourceIdTable) {
  struct Case {
    std::optional<std::string> id;
    T type;
    const char* want;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM:8443/a/b?c", T::EXTERNAL_URL, "url:example.com"},
      {"Example.COM:8443/a/b", T::EXTERNAL_URL, "url:example.com"},
      {"  https://Example.com/x  ", T::EXTERNAL_URL, "url:example.com"},
      {"https://host", T::EXTERNAL_URL, "url:host"},
      {"https://api.example.com:8080/v1/items", T::EXTERNAL_API, "api:api.example.com:8080"},
      {"api.example.com/v1", T::EXTERNAL_API, "api:api.example.com"},
      {"  My Report.PDF  ", T::EXTERNAL_DOCUMENT, "doc:my report.pdf"},
      {"openai:gpt-4/2024", T::LLM_GENERATED, "llm:openai:gpt-4/2024"},
      {"Alice", T::USER, "user:alice"},
      {"Sensor-7", T::SENSOR_OBSERVED, "sensor_observed:sensor-7"},
      {std::string(), T::EXTERNAL_URL, "unknown_external_url"},
      {std::nullopt, T::UNKNOWN, "unknown_unknown"},
      {std::nullopt, T::USER, "unknown_user"},
      {"   ", T::EXTERNAL_URL, "url:"},
      {"   ", T::EXTERNAL_API, "api:"},
      {"   ", T::EXTERNAL_DOCUMENT, "doc:"},
      {"   ", T::LLM_GENERATED, "llm:"},
      {"   ", T::USER, "user:"},
      // Credentials never reach a source id.
      {"https://bob:s3cret@Example.com:8443/path", T::EXTERNAL_URL, "url:example.com"},
      {"bob:s3cret@example.com/path", T::EXTERNAL_URL, "url:example.com"},
      {"https://bob:s3cret@api.example.com:8080/v1", T::EXTERNAL_API, "api:api.example.com:8080"},
      {"token@api.example.com", T::EXTERNAL_API, "api:api.example.com"},
      {"https://bob:pw@files.example.com/report.pdf", T::EXTERNAL_DOCUMENT,
       "doc:https://files.example.com/report.pdf"},
      // An "@" in a path is not a credential.
      {"https://example.com/users/@bob", T::EXTERNAL_DOCUMENT, "doc:https://example.com/users/@bob"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> id;
    if (c.id) id = *c.id;
    EXPECT_EQ(SourceTrustTracker::normalize_source_id(id, c.type), c.want)
        << (c.id ? *c.id : "<absent>");
  }
}

TEST(TrustTracker, RecordsKeyedByNormalisedId) {
  testing::FakeClock clock;
  SourceTrustTracker tracker(clock);
  EXPECT_EQ(tracker.get_trust_adjustment(std::string_view("https://a.com"), T::EXTERNAL_URL), 0.0);
  EXPECT_EQ(tracker.get_record(std::string_view("https://a.com"), T::EXTERNAL_URL), nullptr);
  EXPECT_EQ(tracker.size(), 0u);

  auto first = tracker.get_or_create_record(std::string_view("https://A.com/x"), T::EXTERNAL_URL);
  clock.advance(10);
  auto second =
      tracker.get_or_create_record(std::string_view("  a.com/other  "), T::EXTERNAL_URL);
  EXPECT_EQ(first, second);
  EXPECT_EQ(tracker.size(), 1u);
  EXPECT_EQ(first->source_id, "url:a.com");
  EXPECT_EQ(first->first_seen, clock.now().plus_micros(-10'000'000));

  auto rec = tracker.record_verification(std::string_view("https://user:pw@b.com/"),
                                         T::EXTERNAL_URL, O::VERIFIED_ACCURATE);
  EXPECT_EQ(rec->verification_count, 1);
  EXPECT_EQ(rec->source_id, "url:b.com");
  EXPECT_NEAR(tracker.get_trust_adjustment(std::string_view("b.com"), T::EXTERNAL_URL), 0.04,
              1e-12);
  EXPECT_EQ(tracker.source_ids(), (std::vector<std::string>{"url:a.com", "url:b.com"}));
}

TEST(TrustTracker, ListingsPruningAndStatistics) {
  testing::FakeClock clock;
  SourceTrustTracker tracker(clock);
  auto stats = tracker.get_statistics().to_dict();
  EXPECT_EQ(stats.dump(),
            R"({"total_sources":0,"verified_sources":0,"reliable_sources":0,"unreliable_sources":0,"stale_sources":0,"total_verifications":0,"avg_success_rate":0.0})");

  // Exactly 0.1: rate 0.7 at full weight (7 of 10 accurate, no recent failure).
  auto exact = tracker.get_or_create_record(std::string_view("good"), T::USER);
  exact->verification_count = 10;
  exact->success_count = 7;
  exact->last_verified = clock.now();
  // Exactly -0.1: rate 0.3 at full weight.
  auto poor = tracker.get_or_create_record(std::string_view("poor"), T::USER);
  poor->verification_count = 10;
  poor->success_count = 3;
  poor->last_verified = clock.now();
  auto fresh = tracker.get_or_create_record(std::string_view("fresh"), T::USER);
  ASSERT_NEAR(exact->calculate_trust_adjustment(clock), 0.1, 1e-12);

  auto ids = [](const std::vector<SourceTrustRecordPtr>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r->source_id);
    return out;
  };
  // The listings use the thresholds inclusively; compare with the stored value.
  double good_adj = exact->calculate_trust_adjustment(clock);
  double poor_adj = poor->calculate_trust_adjustment(clock);
  EXPECT_EQ(ids(tracker.get_reliable_sources(good_adj)), std::vector<std::string>{"user:good"});
  EXPECT_EQ(ids(tracker.get_unreliable_sources(poor_adj)), std::vector<std::string>{"user:poor"});
  EXPECT_EQ(ids(tracker.get_stale_sources()), std::vector<std::string>{"user:fresh"});

  auto s = tracker.get_statistics();
  EXPECT_EQ(s.total_sources, 3);
  EXPECT_EQ(s.verified_sources, 2);
  EXPECT_EQ(s.stale_sources, 1);
  EXPECT_EQ(s.total_verifications, 20);
  EXPECT_EQ(s.avg_success_rate, 0.5);
  EXPECT_EQ(s.reliable_sources, 1);
  EXPECT_EQ(s.unreliable_sources, 1);

  // Pruning: first seen before the cut-off and stale for `days`.
  clock.advance(91 * 86400.0);
  exact->last_verified = clock.now();  // verified recently: kept
  auto late = tracker.get_or_create_record(std::string_view("late"), T::USER);
  EXPECT_EQ(tracker.prune_old_records(90), 2);  // poor (stale) and fresh (never verified)
  EXPECT_EQ(tracker.source_ids(), (std::vector<std::string>{"user:good", "user:late"}));
  // A record first seen exactly at the cut-off is kept.
  exact->last_verified = clock.now().plus_micros(-86'400'000'000LL);
  clock.advance(90 * 86400.0);
  EXPECT_EQ(tracker.prune_old_records(90), 1);  // good went stale; late sits at the cut-off
  EXPECT_EQ(tracker.source_ids(), std::vector<std::string>{"user:late"});
  // Re-recorded ids go to the end.
  tracker.get_or_create_record(std::string_view("good"), T::USER);
  EXPECT_EQ(tracker.source_ids(), (std::vector<std::string>{"user:late", "user:good"}));
}

TEST(TrustTracker, AverageSuccessRateRoundsToThreePlaces) {
  testing::FakeClock clock;
  SourceTrustTracker tracker(clock);
  tracker.record_verification(std::string_view("a"), T::USER, O::VERIFIED_ACCURATE);
  tracker.record_verification(std::string_view("b"), T::USER, O::PARTIALLY_ACCURATE);
  tracker.record_verification(std::string_view("c"), T::USER, O::PARTIALLY_ACCURATE);
  tracker.get_or_create_record(std::string_view("d"), T::USER);
  auto s = tracker.get_statistics();
  EXPECT_EQ(s.avg_success_rate, 0.667);
  EXPECT_EQ(s.verified_sources, 3);
  EXPECT_EQ(s.stale_sources, 1);
}

TEST(TrustTracker, ProcessWideTrackerFeedsTheTrustScore) {
  auto previous = get_source_trust_tracker();
  EXPECT_EQ(get_source_trust_tracker(), previous);

  auto mine = std::make_shared<SourceTrustTracker>();
  for (int i = 0; i < 9; ++i)
    mine->record_verification(std::string_view("https://trusted.example/x"), T::EXTERNAL_URL,
                              O::VERIFIED_ACCURATE);
  set_source_trust_tracker(mine);
  EXPECT_EQ(get_source_trust_tracker(), mine);
  EXPECT_EQ(get_trust_tracker(), mine);

  MemoryNode plain("a");
  plain.set_external_provenance(T::EXTERNAL_URL, "https://other.example/y");
  MemoryNode trusted("b");
  trusted.set_external_provenance(T::EXTERNAL_URL, "HTTPS://TRUSTED.example:443/z");
  EXPECT_NEAR(trusted.get_trust_score() - plain.get_trust_score(), 0.2, 1e-9);
  // The score's read adds no record.
  EXPECT_EQ(mine->size(), 1u);

  set_source_trust_tracker(previous);
  EXPECT_EQ(get_source_trust_tracker(), previous);
}

TEST(TrustTrackerConcurrency, ReadsRaceWritesAndSlotSwaps) {
  auto previous = get_source_trust_tracker();
  auto tracker = std::make_shared<SourceTrustTracker>();
  set_source_trust_tracker(tracker);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // A bounded number of reads: the tracker's lock lets readers go first,
      // and readers spinning without end could hold the writer off for minutes.
      for (int step = 0; step < 10000 && !stop.load(); ++step) {
        auto current = get_trust_tracker();
        double a = current->get_trust_adjustment("https://s1.example/", T::EXTERNAL_URL);
        EXPECT_GE(a, -0.3);
        EXPECT_LE(a, 0.2);
        (void)tracker->get_statistics();
        (void)tracker->get_reliable_sources();
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      tracker->record_verification(std::string_view("https://s" + std::to_string(i % 5) + ".example/"),
                                   T::EXTERNAL_URL,
                                   i % 3 ? O::VERIFIED_ACCURATE : O::CONTRADICTED);
      if (i % 100 == 0) tracker->prune_old_records(0);
      if (i % 250 == 0) set_source_trust_tracker(i % 500 ? tracker : std::make_shared<SourceTrustTracker>());
    }
  });
  writer.join();
  stop = true;
  for (auto& r : readers) r.join();
  set_source_trust_tracker(previous);
}

}  // namespace
}  // namespace orvel::core
