// Hub detection, dampening, health and status.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/retrieval/hub_tracker.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::retrieval {
namespace {

using orvel::testing::num_id;

using Ids = std::vector<std::string>;

// Preview lookup backed by a map. An id absent from contents yields nullopt, while fail makes each
// lookup throw, so a missing preview and a broken graph can be tested apart.
struct FakePreviews final : HubGraphProtocol {
  std::map<std::string, std::string> contents;
  bool fail = false;
  std::optional<std::string> node_content(const std::string& id) override {
    if (fail) throw std::runtime_error("graph unavailable");
    auto it = contents.find(id);
    if (it == contents.end()) return std::nullopt;
    return it->second;
  }
};

// One id `hot` times, `others` ids once each.
void fill(HubnessTracker& t, int hot, int others) {
  // With hot above one, the z-score of hub-node depends on others alone and equals sqrt(others).
  // Ten others give sqrt(10) = 3.162 and nine give exactly 3.0, however large hot is.
  for (int i = 0; i < hot; ++i) t.record_retrieval({"hub-node"});
  for (int i = 0; i < others; ++i) t.record_retrieval({num_id("other-", i)});
}

class HubTest : public ::testing::Test {
 protected:
  orvel::testing::FakeClock clock;
  std::shared_ptr<FakePreviews> previews = std::make_shared<FakePreviews>();
  // The clock is the last constructor parameter, so the defaults before it have to be spelled out.
  // The tracker is built directly in the caller's variable and needs no copy or move.
  HubnessTracker make() { return HubnessTracker(previews, MAX_WINDOW_SIZE, HUB_Z_THRESHOLD, MIN_DAMPENING,
                                                MAX_HUB_NODES, MIN_RETRIEVALS_FOR_DETECTION, DETECTION_COOLDOWN_S,
                                                clock); }
};

TEST_F(HubTest, OneClearHub) {
  previews->contents["hub-node"] = std::string(100, 'h');
  auto t = make();
  // Counts are 20 and ten times 1, so the mean is 30/11 = 2.727, the population deviation 5.462,
  // and z = (20 - 2.727) / 5.462 = 3.162, just over the threshold of 3.0.
  fill(t, 20, 10);
  orvel::testing::LogCapture logs;
  auto hubs = t.detect_hubs(true);
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].node_id, "hub-node");
  EXPECT_EQ(hubs[0].retrieval_count, 20);
  EXPECT_EQ(hubs[0].z_score, 3.162);
  // The factor is 0.2 + 0.8 / (1 + e^(3.162 - 5)) = 0.8901. Scores are rounded to three decimals
  // and factors to four, which is why plain equality works on these doubles.
  EXPECT_EQ(hubs[0].dampening_factor, 0.8901);
  EXPECT_EQ(hubs[0].content_preview, std::string(60, 'h'));
  EXPECT_EQ(hubs[0].detected_at, clock.now());
  EXPECT_EQ(t.get_dampening_factor("hub-node"), 0.8901);
  EXPECT_EQ(t.get_dampening_factor("other-1"), 1.0);
  EXPECT_EQ(logs.count(spdlog::level::info, "Hubness detection: 1 hub(s) found (z > 3.0, window=30 entries)"), 1u)
      << logs.text();

  // One hub among 11 distinct ids gives the ratio 0.0909. Diversity is the entropy of the counts
  // divided by its maximum: 1.404 / ln 11 = 0.5855.
  auto health = t.get_health_metrics();
  EXPECT_EQ(health.dump(),
            R"({"hub_count":1,"hub_ratio":0.0909,"retrieval_diversity":0.5855,"total_retrievals":30,)"
            R"("window_entries":30,"dampening_active":true,"data_sufficient":true,"unique_nodes_in_window":11})");
  auto status = t.get_status();
  // The dots are appended even when the whole id fits. The status also shortens the stored
  // 60-character preview to 40.
  EXPECT_EQ(status["hubs"][0]["node_id"], "hub-node...");
  EXPECT_EQ(status["hubs"][0]["content"], std::string(40, 'h'));
  EXPECT_EQ(status["hubs"][0]["dampening"], 0.8901);
  EXPECT_EQ(status["config"]["detection_cooldown_s"], 60.0);
}

TEST_F(HubTest, NoHubCases) {
  {
    // z exactly at the threshold is not a hub; the hub set is emptied.
    auto t = make();
    fill(t, 20, 10);
    ASSERT_EQ(t.detect_hubs(true).size(), 1u);
    t.reset();
    // Here the mean is 30/10 = 3, the variance (18*18 + 9*2*2) / 10 = 36 and z = 18/6 = 3.0 with
    // no rounding error, so the strict comparison with the threshold is really exercised.
    fill(t, 21, 9);
    EXPECT_TRUE(t.detect_hubs(true).empty());
    EXPECT_EQ(t.get_dampening_factor("hub-node"), 1.0);
  }
  {
    // Too few entries, or one distinct id: nothing changes.
    auto t = make();
    fill(t, 20, 10);
    t.detect_hubs(true);
    // The minimum is 100 entries here, so the 30 recorded ones, which gave a hub above, are not
    // enough even for a forced detection.
    HubnessTracker few(nullptr, MAX_WINDOW_SIZE, 3.0, 0.2, 50, 100, 60.0, clock);
    fill(few, 20, 10);
    EXPECT_TRUE(few.detect_hubs(true).empty());
    auto single = make();
    // A single distinct id has no spread to measure against, so no hub is reported however often
    // it occurs, and diversity falls back to the neutral 0.5.
    for (int i = 0; i < 40; ++i) single.record_retrieval({"only"});
    EXPECT_TRUE(single.detect_hubs(true).empty());
    EXPECT_EQ(single.get_health_metrics()["retrieval_diversity"], 0.5);
    EXPECT_EQ(single.get_health_metrics()["unique_nodes_in_window"], 1);
  }
  {
    // Every id equally often: empty, and the earlier hub set is emptied.
    HubnessTracker t(nullptr, 30, 3.0, 0.2, 50, 30, 60.0, clock);
    fill(t, 20, 10);
    ASSERT_EQ(t.detect_hubs(true).size(), 1u);
    // The window holds 30 entries, so these 30 push out all the earlier ones and leave three ids
    // with ten each. The deviation is then zero and z cannot be computed, yet the old hub must
    // still lose its dampening.
    for (int i = 0; i < 30; ++i) t.record_retrieval({num_id("id", i % 3)});
    EXPECT_TRUE(t.detect_hubs(true).empty());
    EXPECT_EQ(t.get_dampening_factor("hub-node"), 1.0);
    EXPECT_EQ(t.get_health_metrics()["hub_count"], 0);
  }
  {
    // A limit of zero hubs is valid and gives an empty result although hub-node passes the
    // threshold.
    auto t = HubnessTracker(nullptr, MAX_WINDOW_SIZE, 3.0, 0.2, 0, 30, 60.0, clock);
    fill(t, 20, 10);
    EXPECT_TRUE(t.detect_hubs(true).empty());
  }
}

TEST_F(HubTest, CooldownReturnsThePreviousHubs) {
  auto t = make();
  clock.set_monotonic(1000.0);
  fill(t, 20, 10);
  ASSERT_EQ(t.detect_hubs().size(), 1u);  // last detection 0.0: long past
  // The window now holds 70 entries over 51 ids, so a fresh computation would give sqrt(50) = 7.07
  // for hub-node. Seeing 3.162 below therefore proves that the held result was returned.
  for (int i = 0; i < 40; ++i) t.record_retrieval({num_id("fresh-", i)});
  clock.advance(30.0);
  auto held = t.detect_hubs();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].node_id, "hub-node");
  EXPECT_EQ(held[0].z_score, 3.162);
  auto forced = t.detect_hubs(true);  // recomputed over the new window
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_GT(forced[0].z_score, 3.162);
  // This is 89 seconds after the first detection but 59 after the forced one, which is still
  // inside the 60-second cooldown. Nothing was recorded in between, so the score must be
  // unchanged.
  clock.advance(59.0);
  EXPECT_EQ(t.detect_hubs()[0].z_score, forced[0].z_score);
}

TEST_F(HubTest, MaxHubsKeepsTheHigherCountsThenFirstOccurrence) {
  HubnessTracker t(nullptr, MAX_WINDOW_SIZE, 1.0, 0.2, 2, 30, 60.0, clock);
  // b and a end with 10 each, c with 15 and the forty x ids with 1, giving z of about 2.96, 2.96
  // and 4.75. All three pass the threshold of 1.0, so the limit of two decides: c leads on count,
  // and b beats a because it was recorded first.
  for (int i = 0; i < 10; ++i) t.record_retrieval({"b", "a", "c"});
  for (int i = 0; i < 5; ++i) t.record_retrieval({"c"});
  for (int i = 0; i < 40; ++i) t.record_retrieval({num_id("x", i)});
  auto hubs = t.detect_hubs(true);
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_EQ(hubs[0].node_id, "c");
  EXPECT_EQ(hubs[1].node_id, "b");
}

TEST_F(HubTest, WindowAndRecording) {
  HubnessTracker small(nullptr, 3, 3.0, 0.2, 50, 1, 60.0, clock);
  for (const char* id : {"a", "b", "c", "d"}) small.record_retrieval({id});
  EXPECT_EQ(small.window_entries(), 3u);
  // An empty retrieval is not counted. The total counts calls, not ids: the later call with two
  // ids raises it from 4 to 5 while filling two window slots.
  small.record_retrieval({});
  EXPECT_EQ(small.total_retrievals(), 4);
  small.record_retrieval({"e", "e"});
  EXPECT_EQ(small.total_retrievals(), 5);
  auto health = small.get_health_metrics();
  EXPECT_EQ(health["unique_nodes_in_window"], 2);  // d, e, e
  EXPECT_THROW(HubnessTracker(nullptr, -1), base::ValueError);
  // Capacity zero is accepted, unlike a negative one, and simply retains nothing.
  HubnessTracker none(nullptr, 0);
  none.record_retrieval({"a"});
  EXPECT_EQ(none.window_entries(), 0u);
  // A capacity far above the default is taken as given and costs only what
  // is recorded.
  HubnessTracker vast(nullptr, std::int64_t{1} << 50, 3.0, 0.2, 50, 30, 60.0, clock);
  fill(vast, 20, 10);
  EXPECT_EQ(vast.window_entries(), 30u);
  ASSERT_EQ(vast.detect_hubs(true).size(), 1u);
  EXPECT_EQ(vast.get_status()["config"]["window_size"], std::int64_t{1} << 50);
  vast.reset();
  EXPECT_EQ(vast.window_entries(), 0u);
  fill(vast, 20, 10);
  // Recording alone does not change a factor. After the reset it stays 1.0 until the next
  // detection, even though the window would already yield a hub.
  EXPECT_EQ(vast.get_dampening_factor("hub-node"), 1.0);
  ASSERT_EQ(vast.detect_hubs(true).size(), 1u);
}

TEST_F(HubTest, PreviewsNeverFailADetection) {
  // The lookup throws during the detection. The hub must still be reported, with an empty preview
  // in place of the text.
  previews->fail = true;
  auto t = make();
  fill(t, 20, 10);
  auto hubs = t.detect_hubs(true);
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].content_preview, "");
}

TEST(HubDampening, Curve) {
  HubnessTracker t;
  // Up to and including the threshold the factor is 1.0. Above it the curve is 0.2 + 0.8 / (1 +
  // e^(z - 5)), so it drops at once to about 0.9046, passes 0.6 at z = 5 and levels off at 0.2. At
  // z = 2000 the exponential exceeds the range of a double and the result must still be 0.2.
  const std::vector<std::pair<double, double>> cases = {
      {3.0, 1.0}, {3.0000001, 0.9046}, {3.5, 0.8541}, {4.0, 0.7848}, {5.0, 0.6},
      {6.0, 0.4152}, {8.0, 0.2379}, {9.0, 0.2144}, {10.0, 0.2054}, {2000.0, 0.2},
  };
  for (const auto& [z, want] : cases) EXPECT_NEAR(t._compute_dampening(z), want, 5e-5) << z;
}

TEST(HubHealth, DiversityAndFreshTracker) {
  // Fewer than two counts carry no information about spread, hence 0.5. Equal counts reach the
  // maximum of 1.0, and {3, 1} has an entropy of 0.8113 bits out of one possible bit.
  EXPECT_EQ(HubnessTracker::_compute_diversity(std::vector<std::int64_t>{}), 0.5);
  EXPECT_EQ(HubnessTracker::_compute_diversity(std::vector<std::int64_t>{7}), 0.5);
  EXPECT_EQ(HubnessTracker::_compute_diversity(std::vector<std::int64_t>{2, 2}), 1.0);
  EXPECT_NEAR(HubnessTracker::_compute_diversity(std::vector<std::int64_t>{3, 1}), 0.8113, 5e-5);
  HubnessTracker t;
  // With an empty window the unique_nodes_in_window key is left out altogether, so readers of
  // these metrics cannot rely on its presence.
  EXPECT_EQ(t.get_health_metrics().dump(),
            R"({"hub_count":0,"hub_ratio":0.0,"retrieval_diversity":0.5,"total_retrievals":0,)"
            R"("window_entries":0,"dampening_active":false,"data_sufficient":false})");
  auto status = t.get_status();
  EXPECT_TRUE(status["hubs"].empty());
  EXPECT_EQ(status["config"].dump(),
            R"({"window_size":10000,"z_threshold":3.0,"min_dampening":0.2,"max_hubs":50,"min_retrievals":30,)"
            R"("detection_cooldown_s":60.0})");
}

TEST_F(HubTest, StatusIdsAndReset) {
  auto t = make();
  for (int i = 0; i < 20; ++i) t.record_retrieval({"abc"});
  for (int i = 0; i < 10; ++i) t.record_retrieval({num_id("0123456789abcdef0123456789abcdef0123-", i)});
  ASSERT_EQ(t.detect_hubs(true).size(), 1u);
  EXPECT_EQ(t.get_status()["hubs"][0]["node_id"], "abc...");
  t.reset();
  EXPECT_EQ(t.get_dampening_factor("abc"), 1.0);
  auto status = t.get_status();
  EXPECT_TRUE(status["hubs"].empty());
  EXPECT_EQ(status["state"]["total_retrievals"], 0);
  EXPECT_EQ(status["state"]["window_entries"], 0);
  EXPECT_EQ(status["config"]["window_size"], 10000);
}

TEST(HubInfoRecord, RoundTripAndValidation) {
  HubInfo h{"n", 3, 3.162, 0.8901, base::from_civil(2026, 1, 2), "preview"};
  EXPECT_EQ(HubInfo::from_dict(h.to_dict()).to_dict(), h.to_dict());
  try {
    // Two fields have the wrong type and three are absent. The single error has to name all five,
    // so validation must collect problems instead of stopping at the first.
    HubInfo::from_dict(base::Json{{"node_id", 5}, {"z_score", "x"}});
    FAIL();
  } catch (const base::ValueError& e) {
    const std::string what = e.what();
    for (const char* f : {"node_id", "retrieval_count", "z_score", "dampening_factor", "detected_at"})
      EXPECT_NE(what.find(f), std::string::npos) << f;
  }
}

TEST(HubTrackerConcurrency, LookupsDuringDetections) {
  orvel::testing::FakeClock clock;
  // A cooldown of 0.0 keeps unforced detections from being held back, and the 1000-entry window
  // makes the threads evict entries while others are being counted.
  HubnessTracker t(nullptr, 1000, 3.0, 0.2, 50, 30, 0.0, clock);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      // Bounded, so that the detections are never held off for long.
      for (int step = 0; step < 2000 && !stop; ++step) {
        const double f = t.get_dampening_factor("hub-node");
        // A reader may see the state before or after a detection or reset, so both an undampened
        // 1.0 and a value strictly between the floor and 1.0 are valid. Failures are counted here
        // and checked once after the threads are joined.
        if (!(f == 1.0 || (f > 0.2 && f < 1.0))) ++bad;
        t.record_retrieval({"hub-node", num_id("x", f)});
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    fill(t, 5, 3);
    t.detect_hubs(i % 2 == 0);
    if (i % 50 == 0) t.reset();
    (void)t.get_status();
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orvel::retrieval
