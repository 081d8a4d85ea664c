// EmbeddingMatrix under concurrent writers (adds, overwrites, removals that
// grow and compact the block) and readers (scans, copies, pairwise blocks).
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvel/embeddings/embedding_matrix.hpp"
#include "embeddings/vectors.hpp"

namespace orvel::embeddings {
namespace {

// Stored vectors and queries share this length, as the matrix rejects a query whose length differs
// from its rows.
constexpr std::size_t kChurnDim = 16;

TEST(MatrixConcurrency, ReadersSeeConsistentRowsWhileWritersChurn) {
  EmbeddingMatrix m;
  {
    std::mt19937 rng(1);
    // Writers only touch keys that start with "w", so the seed rows stay live for the whole run
    // and readers may insist on finding them. 300 rows also take the block past its first 128.
    for (int i = 0; i < 300; ++i) m.add(fmt::format("seed{}", i), testing::random_vec(rng, kChurnDim));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};

  // Each writer has 150 keys of its own, so from round 150 on its adds overwrite a row or bring
  // back a removed key. Each thread also needs its own generator, since std::mt19937 is not
  // synchronised.
  auto writer = [&](int w) {
    std::mt19937 rng(100 + w);
    for (int round = 0; round < 400; ++round) {
      const std::string key = fmt::format("w{}-{}", w, round % 150);
      m.add(key, testing::random_vec(rng, kChurnDim));
      // The key may be absent: round 3 asks for 21, not added yet, while round 24 asks for 168 %
      // 150 = 18, which is there.
      if (round % 3 == 0) m.remove(fmt::format("w{}-{}", w, (round * 7) % 150));
      if (round % 97 == 0) m.rebuild();
    }
  };
  auto reader = [&](int r) {
    std::mt19937 rng(200 + r);
    // A bounded number of reads: the matrix's lock lets readers go first, and
    // readers spinning without end could hold the writers off for minutes.
    for (int step = 0; step < 500 && !stop.load(); ++step) {
      std::vector<float> q = testing::random_vec(rng, kChurnDim);
      // Scaled to unit length, the query gives cosines against unit rows, which is what the range
      // check below relies on.
      double s = 0;
      for (float x : q) s += double(x) * x;
      for (float& x : q) x = static_cast<float>(x / std::sqrt(s));
      const auto ranking = m.similarity_to_vector(q, nullptr, 10);
      for (std::size_t i = 1; i < ranking.size(); ++i)
        if (ranking[i - 1].second < ranking[i].second) ++failures;
      // The negated test also counts a NaN score as a failure, which `score > 1.0001 || score <
      // -1.0001` would let through.
      for (const auto& [node_id, score] : ranking)
        if (!(score <= 1.0001 && score >= -1.0001)) ++failures;
      NodeIdSet filter;
      // Which of these ids are live depends on timing, so the filtered scan runs without a check
      // on its result.
      for (int i = 0; i < 40; ++i) filter.insert(fmt::format("w0-{}", i));
      m.similarity_to_vector(q, &filter, 5);
      // A row read halfway through an overwrite would mix two vectors and rarely keep length 1, so
      // the norm serves as a check for torn reads.
      if (auto v = m.get_vector("seed7")) {
        double n = 0;
        for (float x : *v) n += double(x) * x;
        if (std::abs(n - 1.0) > 1e-4) ++failures;
      } else {
        ++failures;
      }
      // "w1-3" may be absent at this moment; the block must then shrink together with its id list.
      const auto block = m.pairwise_similarity({"seed1", "w1-3", "seed2"});
      if (block.similarities.rows != block.ids.size()) ++failures;
      m.similarity_between("seed1", "w2-5");
      (void)m.count();
      (void)m.fragmentation();
    }
  };

  std::vector<std::thread> writers, readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(reader, r);
  for (int w = 0; w < 3; ++w) writers.emplace_back(writer, w);
  for (auto& t : writers) t.join();
  // Set only after the writers have joined, so readers overlap them until their 500 steps run out.
  // All threads must be joined before the final checks, which need a matrix at rest.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m.count(), m.get_node_ids().size());
  for (const auto& node_id : m.get_node_ids()) ASSERT_TRUE(m.row_of(node_id).has_value());
}

}  // namespace
}  // namespace orvel::embeddings
