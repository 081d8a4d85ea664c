// HNSWIndex: build thresholds and capacity, labels, the build journal,
// search with its exact-scan fallbacks, drift strikes and retirement, and
// the background build thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/embeddings/embedding_matrix.hpp"
#include "orvel/embeddings/hnsw_index.hpp"
#include "support/log_capture.hpp"
#include "embeddings/vectors.hpp"

namespace orvel::embeddings {
namespace {

// Dimension of the vectors in these tests; the wrong-dimension test adds one to it.
constexpr std::size_t kIndexDim = 8;

// Zero padding makes string order equal numeric order up to 99999, which the label checks rely on:
// unpadded, "node-10" would sort before "node-2". Ten characters and the terminator fit the
// buffer.
std::string index_id(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "node-%05d", i);
  return buf;
}

std::vector<float> random_unit(std::mt19937& rng, std::size_t dim = kIndexDim) {
  return testing::random_unit(rng, dim);
}

// Drops the scores, so two rankings can be compared by order alone where their scores may differ
// by rounding.
std::vector<std::string> ranked_ids(const Ranking& r) {
  std::vector<std::string> out;
  for (const auto& [node_id, score] : r) out.push_back(node_id);
  return out;
}

// Gives each test a fresh matrix and a generator with a fixed seed, so the vectors depend on the
// order of draws within the test. The index is a local of each test because the minimum size
// varies; as a local it is also destroyed before the matrix.
class HnswIndexTest : public ::testing::Test {
 protected:
  // Adds ids first to first + n - 1, so fill(1, 49) adds just node-00049. It changes the matrix
  // without notifying an index, which is how the drift tests get the two out of step.
  void fill(int n, int first = 0) {
    for (int i = first; i < first + n; ++i) m.add(index_id(i), random_unit(rng));
  }
  NodeIdSet first_ids(int n) const {
    NodeIdSet s;
    for (int i = 0; i < n; ++i) s.insert(index_id(i));
    return s;
  }

  std::mt19937 rng{1234};
  EmbeddingMatrix m;
};

TEST_F(HnswIndexTest, NewIndexServesNothing) {
  HNSWIndex index;
  EXPECT_EQ(index.repr(), "HNSWIndex(live=0, capacity=0, usable=False)");
  EXPECT_FALSE(index.is_usable());
  EXPECT_TRUE(index.needs_rebuild());
  EXPECT_EQ(index.cluster_count(), 0u);
  EXPECT_EQ(index.min_size(), MIN_SIZE_FOR_ANN);
  // The matrix has rows, so the empty answers below come from the missing index and not from
  // missing data.
  fill(20);
  const auto q = random_unit(rng);
  const NodeIdSet filter = first_ids(3);
  orvel::testing::LogCapture logs;
  EXPECT_TRUE(index.search(q, m).empty());
  EXPECT_TRUE(index.search(q, m, 10, &filter).empty());
  // Notifications without an index are dropped.
  index.notify_added("x", q);
  index.notify_removed(index_id(1));
  EXPECT_EQ(index.built_count(), 0u);
  EXPECT_FALSE(index.label_of("x").has_value());
  EXPECT_TRUE(logs.records().empty()) << logs.text();
}

TEST_F(HnswIndexTest, BuildNeedsMinSizeRows) {
  HNSWIndex index(HNSW_EF_QUERY, 50);
  // One row short of the minimum of 50; the single row added later reaches it, which shows that
  // the limit is inclusive.
  fill(49);
  EXPECT_FALSE(index.build(m));
  EXPECT_FALSE(index.is_usable());
  // A declined build must leave no building mark, since a build declines while another is marked
  // as running.
  EXPECT_FALSE(index.building());
  EXPECT_EQ(index.repr(), "HNSWIndex(live=0, capacity=0, usable=False)");
  fill(1, 49);
  EXPECT_TRUE(index.build(m));
  EXPECT_TRUE(index.is_usable());
  EXPECT_FALSE(index.needs_rebuild());
  EXPECT_EQ(index.built_count(), 50u);
  EXPECT_EQ(index.cluster_count(), 0u);
}

TEST_F(HnswIndexTest, BuildLabelsAndCapacity) {
  HNSWIndex index;  // min_size 10000
  index.set_build_threads(4);
  // Ids added in shuffled order; labels follow ascending id order.
  std::vector<int> order(10000);
  for (int i = 0; i < 10000; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) m.add(index_id(i), random_unit(rng));
  ASSERT_TRUE(index.build(m));
  // Capacity leaves a quarter of headroom over the rows built: 10000 * 1.25 = 12500.
  EXPECT_EQ(index.repr(), "HNSWIndex(live=10000, capacity=12500, usable=True)");
  for (int i : {0, 1, 777, 9999}) EXPECT_EQ(index.label_of(index_id(i)), static_cast<std::size_t>(i));

  // These 2500 adds fill the headroom exactly, so capacity must not move yet. The add after the
  // loop is the first without room and doubles it to 25000, with existing labels continuing at
  // 12500.
  for (int i = 10000; i < 12500; ++i) {
    const auto v = random_unit(rng);
    m.add(index_id(i), v);
    index.notify_added(index_id(i), v);
  }
  EXPECT_EQ(index.capacity(), 12500u);
  EXPECT_EQ(index.built_count(), 12500u);
  const auto v = random_unit(rng);
  m.add(index_id(12500), v);
  index.notify_added(index_id(12500), v);
  EXPECT_EQ(index.capacity(), 25000u);
  EXPECT_EQ(index.label_of(index_id(12500)), 12500u);

  // The new element is found by the index itself (a filter above ef_query).
  NodeIdSet wide = first_ids(12501);
  const auto r = index.search(v, m, 1, &wide);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, index_id(12500));
  // The query is the unit vector stored for this id, so its similarity to itself is 1 up to float
  // rounding.
  EXPECT_NEAR(r[0].second, 1.0, 1e-5);
}

TEST_F(HnswIndexTest, LabelsAreNeverReused) {
  HNSWIndex index(HNSW_EF_QUERY, 10);
  fill(10);
  ASSERT_TRUE(index.build(m));

  // Replacing a known id keeps its label.
  const auto before = index.label_of(index_id(3));
  // A known id is updated in place, so neither the live count nor the next label moves.
  index.notify_added(index_id(3), random_unit(rng));
  EXPECT_EQ(index.label_of(index_id(3)), before);
  EXPECT_EQ(index.built_count(), 10u);
  EXPECT_EQ(index.next_label(), 10u);

  {
    orvel::testing::LogCapture logs;
    index.notify_removed("unknown");
    EXPECT_TRUE(logs.records().empty());
  }
  EXPECT_EQ(index.built_count(), 10u);

  index.notify_removed(index_id(3));
  EXPECT_EQ(index.built_count(), 9u);
  EXPECT_FALSE(index.label_of(index_id(3)).has_value());
  // Label 3 was given up with the removal. The id comes back as a new element with label 10, the
  // next after 0 to 9, so a label never points to two different elements over time.
  index.notify_added(index_id(3), random_unit(rng));
  EXPECT_EQ(index.built_count(), 10u);
  EXPECT_EQ(index.label_of(index_id(3)), 10u);
  EXPECT_EQ(index.next_label(), 11u);
}

TEST_F(HnswIndexTest, JournalDuringBuild) {
  HNSWIndex index(HNSW_EF_QUERY, 20);
  fill(30);
  const auto v_keep = random_unit(rng);
  const auto v_back = random_unit(rng);
  const auto v_new = random_unit(rng);
  bool second_build = true;
  // Runs after the build has marked itself and before its snapshot; the
  // matrix is changed only after the build, so what the new index holds for
  // these ids comes from the journal.
  index.set_build_started_hook([&] {
    EXPECT_TRUE(index.building());
    // No index installed yet: a rebuild is due, but a second build declines.
    EXPECT_TRUE(index.needs_rebuild());
    // Only one build runs at a time: this inner call returns false at once instead of waiting for
    // the outer build, which could not finish before the hook returns.
    second_build = index.build(m);
    // add, remove of an id the snapshot has: one entry, a removal.
    index.notify_added(index_id(1), v_keep);
    index.notify_removed(index_id(1));
    // remove, add: one entry with the latest vector.
    index.notify_removed(index_id(2));
    index.notify_added(index_id(2), v_back);
    // add, remove, add of a new id: present after the build.
    index.notify_added("fresh", v_keep);
    index.notify_removed("fresh");
    index.notify_added("fresh", v_new);
    // Seven notifications leave three entries, one per id, each holding the last state reported.
    EXPECT_EQ(index.journal_size(), 3u);
  });
  ASSERT_TRUE(index.build(m));
  EXPECT_FALSE(second_build);
  EXPECT_FALSE(index.building());
  EXPECT_EQ(index.journal_size(), 0u);
  // Brings the matrix in line with what was journalled: 30 rows less node-00001 plus "fresh" is 30
  // again. Without this step the searches below would count as drift.
  m.remove(index_id(1));
  m.add(index_id(2), v_back);
  m.add("fresh", v_new);

  EXPECT_FALSE(index.label_of(index_id(1)).has_value());
  EXPECT_TRUE(index.label_of(index_id(2)).has_value());
  // "fresh" was not in the snapshot: it gets the first label after it.
  EXPECT_EQ(index.label_of("fresh"), 30u);
  EXPECT_EQ(index.next_label(), 31u);
  EXPECT_EQ(index.built_count(), m.count());

  // Each query is the last vector reported for its id. "fresh" was first journalled with v_keep,
  // so a score near 1.0 for v_new shows that the later vector won.
  for (const auto& [vec, want] : {std::pair{v_new, std::string("fresh")}, std::pair{v_back, index_id(2)}}) {
    const auto r = index.search(vec, m, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, want);
    EXPECT_NEAR(r[0].second, 1.0, 1e-5);
  }
  EXPECT_EQ(index.drift_strikes(), 0);
}

// A change reported right after the swap, once the build has released the
// lock, reaches the new index: it is neither journalled nor lost.
TEST_F(HnswIndexTest, ChangesRightAfterTheSwapReachTheNewIndex) {
  // The two kinds of change take the same path through the test; name labels the failing round in
  // the output.
  struct Change {
    const char* name;
    bool remove;  // else an add of a new node
  };
  for (const Change& change : {Change{"remove", true}, Change{"add", false}}) {
    SCOPED_TRACE(change.name);
    // A matrix per round, because each round changes it and expects to start from 30 rows.
    EmbeddingMatrix matrix;
    for (int i = 0; i < 30; ++i) matrix.add(index_id(i), random_unit(rng));
    HNSWIndex index(HNSW_EF_QUERY, 20);
    const auto v_late = random_unit(rng);
    const std::string forgotten = index_id(7);
    // Read before the build, because the hook removes this id from the matrix.
    const auto v_forgotten = *matrix.get_vector(forgotten);
    // By the time this hook runs the new index is installed and the building mark is gone, so a
    // notification goes straight to the index. A change that went to the journal here would come
    // too late to be replayed.
    index.set_build_installed_hook([&] {
      EXPECT_TRUE(index.is_usable());
      EXPECT_FALSE(index.building());
      // As the owner reports it: the matrix first, then the index.
      if (change.remove) {
        matrix.remove(forgotten);
        index.notify_removed(forgotten);
      } else {
        matrix.add("late", v_late);
        index.notify_added("late", v_late);
      }
    });
    ASSERT_TRUE(index.build(matrix));
    EXPECT_FALSE(index.building());
    EXPECT_EQ(index.journal_size(), 0u);
    // 29 after the removal or 31 after the add; a lost notification would leave the index at 30.
    EXPECT_EQ(index.built_count(), matrix.count());
    if (change.remove) {
      EXPECT_FALSE(index.label_of(forgotten).has_value());
      // The forgotten vector is not served, nor is the index drifting.
      const auto ids = ranked_ids(index.search(v_forgotten, matrix, 30));
      EXPECT_EQ(std::count(ids.begin(), ids.end(), forgotten), 0);
    } else {
      EXPECT_EQ(index.label_of("late"), 30u);
      const auto r = index.search(v_late, matrix, 1);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].first, "late");
    }
    EXPECT_EQ(index.drift_strikes(), 0);
  }
}

TEST_F(HnswIndexTest, BuildDeclinesWhenRowsVanish) {
  HNSWIndex index(HNSW_EF_QUERY, 20);
  fill(25);
  // The 25 rows pass a size check made at the start, but 15 are left when the hook returns. The
  // build has to check the minimum of 20 again on what it really reads, and must then clear its
  // mark.
  index.set_build_started_hook([&] {
    for (int i = 0; i < 10; ++i) m.remove(index_id(i));
  });
  EXPECT_FALSE(index.build(m));
  EXPECT_FALSE(index.building());
  EXPECT_FALSE(index.is_usable());
}

TEST_F(HnswIndexTest, ClearDuringBuildDoesNotStopIt) {
  HNSWIndex index(HNSW_EF_QUERY, 20);
  fill(25);
  ASSERT_TRUE(index.build(m));
  // Set after the first build, so it runs in the second one, while an index is already installed.
  index.set_build_started_hook([&] {
    index.notify_added("journalled", random_unit(rng));
    // Discards the installed index, the building mark and the journal at once, but the running
    // build goes on and installs its snapshot of 25 rows. Both notified ids are therefore absent
    // afterwards: one was journalled and cleared, the other never recorded.
    index.clear();
    EXPECT_FALSE(index.is_usable());
    EXPECT_FALSE(index.building());
    EXPECT_EQ(index.journal_size(), 0u);
    // With journalling stopped and no index, notifications are dropped.
    index.notify_added("dropped", random_unit(rng));
  });
  EXPECT_TRUE(index.build(m));
  EXPECT_TRUE(index.is_usable());
  EXPECT_EQ(index.built_count(), 25u);
  EXPECT_FALSE(index.label_of("journalled").has_value());
  EXPECT_FALSE(index.label_of("dropped").has_value());
}

TEST_F(HnswIndexTest, SearchMatchesExactOnSmallData) {
  HNSWIndex index(HNSW_EF_QUERY, 100);
  fill(1000);
  ASSERT_TRUE(index.build(m));
  for (int t = 0; t < 20; ++t) {
    const auto q = random_unit(rng);
    const auto approx = index.search(q, m, 10);
    const auto exact = m.similarity_to_vector(q, nullptr, 10);
    // Order must match exactly, while scores get a tolerance because the index and the matrix scan
    // may round differently.
    ASSERT_EQ(ranked_ids(approx), ranked_ids(exact));
    for (std::size_t i = 0; i < approx.size(); ++i) EXPECT_NEAR(approx[i].second, exact[i].second, 1e-5);
  }
  EXPECT_EQ(index.drift_strikes(), 0);
}

TEST_F(HnswIndexTest, FewerLiveThanTopK) {
  HNSWIndex index(HNSW_EF_QUERY, 5);
  fill(5);
  ASSERT_TRUE(index.build(m));
  const auto r = index.search(random_unit(rng), m, 10);
  // Asking for more than there is returns what is live, without padding or an error.
  EXPECT_EQ(r.size(), 5u);
}

TEST_F(HnswIndexTest, ZeroVectorIsIndexedUndivided) {
  HNSWIndex index(HNSW_EF_QUERY, 5);
  fill(5);
  ASSERT_TRUE(index.build(m));
  // Scaling this vector to unit length would divide by zero and put NaN into the index, so it has
  // to be stored as it is; its similarity to any query is then 0.
  const std::vector<float> zero(kIndexDim, 0.0f);
  m.add("zero", zero);
  index.notify_added("zero", zero);
  // top_k equals the row count, so "zero" has to be in the answer whatever its score.
  const auto r = index.search(random_unit(rng), m, 6);
  ASSERT_EQ(r.size(), 6u);
  bool seen = false;
  for (const auto& [node_id, score] : r) {
    EXPECT_FALSE(std::isnan(score));
    if (node_id == "zero") {
      seen = true;
      EXPECT_NEAR(score, 0.0, 1e-6);
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(HnswIndexTest, WrongDimensionThrows) {
  HNSWIndex index(HNSW_EF_QUERY, 5);
  fill(5);
  ASSERT_TRUE(index.build(m));
  // The length is checked before a label is given out, so a rejected vector leaves no trace and
  // the index stays usable.
  EXPECT_THROW(index.notify_added("x", std::vector<float>(kIndexDim + 1, 1.0f)), base::ValueError);
  EXPECT_FALSE(index.label_of("x").has_value());
  EXPECT_THROW(index.search(std::vector<float>(kIndexDim + 1, 1.0f), m), base::ValueError);
  EXPECT_TRUE(index.is_usable());
}

TEST_F(HnswIndexTest, ShortAnswerFallsBackToExactScan) {
  // ef_query 16: filters above max(4 * top_k, 16) ids reach the index.
  HNSWIndex index(16, 100);
  fill(2000);
  ASSERT_TRUE(index.build(m));
  const auto q = random_unit(rng);
  // The 100 ids farthest from the query: none is among the nearest 160.
  const auto all = m.similarity_to_vector(q);
  NodeIdSet far;
  // The ranking runs from best to worst, so its tail holds the farthest ids. The filter of 100 is
  // above max(4 * 10, 16) = 40 and is sent to the index, which finds too few of them among its
  // nearest candidates; the exact scan then supplies the full ten.
  for (std::size_t i = all.size() - 100; i < all.size(); ++i) far.insert(all[i].first);
  const auto r = index.search(q, m, 10, &far);
  const auto exact = m.similarity_to_vector(q, &far, 10);
  EXPECT_EQ(ranked_ids(r), ranked_ids(exact));
  EXPECT_EQ(r.size(), 10u);
}

// A drifted index may miss rows, so each drifted search is answered from the matrix and counts a
// strike; the third strike also retires the index.
TEST_F(HnswIndexTest, DriftRetiresAfterThreeStrikes) {
  HNSWIndex index(HNSW_EF_QUERY, 100);
  fill(200);
  ASSERT_TRUE(index.build(m));
  fill(1, 200);  // the matrix changes without telling the index
  orvel::testing::LogCapture logs;
  for (int strike = 1; strike <= 3; ++strike) {
    const auto q = random_unit(rng);
    // Scores are compared without tolerance, since both sides come from the same exact scan.
    EXPECT_EQ(index.search(q, m, 10), m.similarity_to_vector(q, nullptr, 10));
    EXPECT_EQ(logs.count(spdlog::level::warn,
                         fmt::format("hnsw: matrix/index count drift (201 != 200, strike {}/3) -- serving this query by exact scan",
                                     strike)),
              1u)
        << logs.text();
  }
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "hnsw: persistent drift -- retiring index for rebuild (S1292 class: an index must never "
                       "hide matrix members it has not seen)"),
            1u);
  EXPECT_FALSE(index.is_usable());
  EXPECT_TRUE(index.needs_rebuild());
  EXPECT_EQ(index.repr(), "HNSWIndex(live=0, capacity=0, usable=False)");
  // Once retired, the index returns nothing, as a new one does, and no longer scans on the
  // caller's behalf; an empty answer here does not mean that the matrix has no match.
  EXPECT_TRUE(index.search(random_unit(rng), m, 10).empty());
  // A rebuild picks the missing row up.
  ASSERT_TRUE(index.build(m));
  // The 200 rows of the first build and the one it was never told about.
  EXPECT_EQ(index.built_count(), 201u);
}

// Strikes count consecutive drifted searches: this test has three in all, but the one in step
// between them resets the count, so the index is never retired.
TEST_F(HnswIndexTest, InStepSearchResetsStrikes) {
  HNSWIndex index(HNSW_EF_QUERY, 100);
  fill(200);
  ASSERT_TRUE(index.build(m));
  const std::vector<float> extra = random_unit(rng);
  const auto q = random_unit(rng);
  m.add("extra", extra);
  index.search(q, m);
  EXPECT_EQ(index.drift_strikes(), 1);
  index.notify_added("extra", extra);  // back in step
  index.search(q, m);
  EXPECT_EQ(index.drift_strikes(), 0);
  // Drift in the other direction: the index now holds 201 elements and the matrix 200.
  m.remove("extra");
  index.search(q, m);
  EXPECT_EQ(index.drift_strikes(), 1);
  index.search(q, m);
  EXPECT_EQ(index.drift_strikes(), 2);
  EXPECT_TRUE(index.is_usable());
}

TEST_F(HnswIndexTest, SmallFilterSkipsDriftTest) {
  fill(1000);
  HNSWIndex index(HNSW_EF_QUERY, 1000);  // ef_query 512
  index.set_build_threads(4);
  ASSERT_TRUE(index.build(m));
  const auto q = random_unit(rng);
  struct Case {
    int top_k;
    int filter;
    int strikes;
  };
  // The limit is max(4 * top_k, ef_query): 512 for top_k 10, where 40 is smaller, and 800 for
  // top_k 200. A filter of exactly that size is scanned in the matrix and never compares the
  // counts; one id more goes to the index and meets the drift test.
  for (const Case c : {Case{10, 512, 0}, Case{10, 513, 1}, Case{200, 800, 0}, Case{200, 801, 1}}) {
    SCOPED_TRACE(c.filter);
    fill(1, 1000);  // drifted by one row
    {
      orvel::testing::LogCapture logs;
      const NodeIdSet filter = first_ids(c.filter);
      const auto r = index.search(q, m, c.top_k, &filter);
      // Both ways end in an exact scan, directly or because of the drift, so the answers are equal
      // in all four cases.
      EXPECT_EQ(r, m.similarity_to_vector(q, &filter, c.top_k));
      EXPECT_EQ(index.drift_strikes(), c.strikes);
      EXPECT_EQ(logs.count("count drift"), static_cast<std::size_t>(c.strikes));
    }
    m.remove(index_id(1000));
    // Without a filter the search goes to the index and resets the strikes, so that they do not
    // add up from case to case.
    index.search(q, m);  // in step again
    EXPECT_EQ(index.drift_strikes(), 0);
  }
}

TEST_F(HnswIndexTest, BackgroundThreadIsOwnedAndJoined) {
  HNSWIndex index(HNSW_EF_QUERY, 50);
  fill(60);
  std::atomic<bool> release{false};
  std::atomic<bool> built{false};
  // The task waits for release, so it is certain to be running during the two checks that follow.
  ASSERT_TRUE(index.start_background([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    built = index.build(m);
  }));
  EXPECT_TRUE(index.background_running());
  EXPECT_FALSE(index.start_background([] {}));  // one at a time
  release = true;
  while (index.background_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(built.load());
  EXPECT_TRUE(index.is_usable());
  // A finished thread does not block the next task; a throwing task is logged.
  orvel::testing::LogCapture logs;
  // The earlier task has ended without a shutdown, so its thread has to be cleaned up before a new
  // one starts. An exception that left the thread function would end the process, hence the catch
  // and the warning.
  ASSERT_TRUE(index.start_background([] { throw std::runtime_error("boom"); }));
  // Waits for the task, so its warning is already captured when the count is checked. Shutdown is
  // final: later tasks are refused.
  index.shutdown();
  EXPECT_FALSE(index.background_running());
  EXPECT_EQ(logs.count(spdlog::level::warn, "boom"), 1u);
  EXPECT_FALSE(index.start_background([] {}));
}

TEST_F(HnswIndexTest, ShutdownCancelsRunningBuild) {
  HNSWIndex index(HNSW_EF_QUERY, 50);
  fill(60);
  // -1 means that the task never stored a result, which keeps that apart from a build that
  // returned false.
  std::atomic<int> result{-1};
  // Holds the build open until shutdown asks it to cancel; with 60 rows it might otherwise finish
  // first.
  index.set_build_started_hook([&] {
    while (!index.cancel_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(index.start_background([&] { result = index.build(m) ? 1 : 0; }));
  while (!index.building()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Called once the build has marked itself, so it meets a build in progress. It sets the cancel
  // request and then joins, so the result is in place on return.
  index.shutdown();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(index.is_usable());
  EXPECT_FALSE(index.building());
  // 60 rows would be enough, so it is the shutdown that makes this build decline.
  EXPECT_FALSE(index.build(m));
}

}  // namespace
}  // namespace orvel::embeddings
