// Opening many sealed rows at once: the chunking, the worker count from the
// environment, the named threads, and failures that keep their row's place.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "orvel/platform/process.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::testing {
namespace {

using storage::_decrypt_chunk_sizes;
using storage::_decrypt_worker_count;
using storage::_parallel_decrypt_rows;
using storage::_run_decrypt_chunks;

TEST(EncryptedDecryptPool, ChunkTable) {
  struct Case {
    std::size_t rows;
    std::int64_t workers;
    std::vector<std::size_t> chunks;  // empty: serial on the caller
  };
  // Chunk size is the row count divided by the workers, rounded up, with the last chunk taking the
  // remainder: 65 rows over 8 workers give ceil(65/8) = 9, so seven chunks hold 63 rows and the
  // last holds 2. With more workers than rows the size is 1 and only 64 chunks are made. Fewer
  // than 64 rows, or at most one worker, give no chunks.
  const std::vector<Case> cases = {
      {63, 8, {}},
      {64, 8, {8, 8, 8, 8, 8, 8, 8, 8}},
      {65, 8, {9, 9, 9, 9, 9, 9, 9, 2}},
      {100, 3, {34, 34, 32}},
      {64, 100, std::vector<std::size_t>(64, 1)},
      {1000, 1, {}},
      {1000, 0, {}},
      {0, 8, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_decrypt_chunk_sizes(c.rows, c.workers, storage::_DECRYPT_PARALLEL_THRESHOLD), c.chunks)
        << c.rows << " rows, " << c.workers << " workers";
}

TEST(EncryptedDecryptPool, WorkerCountFromTheEnvironment) {
  // A reported processor count of zero is lifted to 1, so the fallback is never zero, which would
  // mean serial work.
  const std::int64_t cores = std::max(1u, platform::usable_processor_count());
  const std::int64_t fallback = std::min<std::int64_t>(cores, storage::_DEFAULT_DECRYPT_WORKERS_CAP);
  struct Case {
    const char* value;
    std::int64_t expected;
  };
  // An explicit count is kept as given, whatever the number of cores: 16 stays 16 after its blanks
  // are trimmed. Negative counts become 0.
  const Case cases[] = {{"abc", fallback}, {" 16 ", 16}, {"0", 0}, {"-3", 0}, {"1", 1}, {"", fallback}};
  for (const auto& c : cases) {
    EnvScope env;
    env.set("ORVEL_DECRYPT_WORKERS", c.value);
    // A fresh capture for each value keeps the warning about "abc" out of the checks for the
    // values after it.
    LogCapture logs;
    EXPECT_EQ(_decrypt_worker_count(), c.expected) << c.value;
    // Comparing the two booleans checks both directions: the warning must appear for "abc" and
    // must be absent for the other values.
    EXPECT_EQ(logs.contains("ORVEL_DECRYPT_WORKERS='abc' is not an integer; falling back"),
              std::string(c.value) == "abc")
        << logs.text();
  }
}

TEST(EncryptedDecryptPoolConcurrency, ChunksRunOnNamedThreadsAndAreJoined) {
  std::mutex mu;
  std::set<std::string> names;
  std::vector<int> seen(100, 0);
  // The ranges are [0,34), [34,68) and [68,100). The lock is held for the whole body because both
  // the set and the plain int counters are shared between threads.
  _run_decrypt_chunks(100, 3, 64, [&](std::size_t begin, std::size_t end) {
    std::lock_guard<std::mutex> hold(mu);
    names.insert(platform::current_thread_name());
    for (std::size_t i = begin; i < end; ++i) ++seen[i];
  });
  // Set equality also rules out the caller's thread: its name would be a fourth entry.
  EXPECT_EQ(names, (std::set<std::string>{"orvel-decrypt-0", "orvel-decrypt-1", "orvel-decrypt-2"}));
  // Read without the lock, which is sound only because the call returns after its threads have
  // been joined.
  EXPECT_EQ(seen, std::vector<int>(100, 1));

  // The first failing chunk's error, after every chunk has run.
  std::atomic<int> ran{0};
  EXPECT_THROW(_run_decrypt_chunks(64, 8, 64,
                                   [&](std::size_t begin, std::size_t) {
                                     ++ran;
                                     // 64 rows over 8 workers make chunks of 8, so the one
                                     // beginning at 16 has index 2, counted from zero.
                                     if (begin == 16) throw base::ValueError("chunk 2");
                                   }),
               base::ValueError);
  EXPECT_EQ(ran.load(), 8);
}

TEST(EncryptedDecryptPoolConcurrency, JobBlocksCoverEveryRowOnceAndReportTheFirstError) {
  const std::string caller = platform::current_thread_name();
  std::mutex mu;
  std::set<std::string> names;
  // Atomic counters, since blocks add to them outside the lock.
  std::vector<std::atomic<int>> seen(1000);
  {
    storage::DecryptJob job(1000, 4, 64, [&](std::size_t begin, std::size_t end) {
      {
        // The lock covers only the set of names, so blocks can still overlap while they count
        // their rows.
        std::lock_guard<std::mutex> hold(mu);
        names.insert(platform::current_thread_name());
      }
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    // Counts are complete only after finish() returns; the checks below depend on that order.
    job.finish();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  // The caller's own name is accepted because the thread that calls finish() may run blocks too.
  for (const auto& name : names) EXPECT_TRUE(name == caller || name.rfind("orvel-decrypt-", 0) == 0) << name;

  // Every block runs; the error of the earliest failing block is raised.
  std::atomic<std::size_t> covered{0};
  storage::DecryptJob failing(1000, 4, 64, [&](std::size_t begin, std::size_t end) {
    // Added before the throws, so failing blocks count towards the 1000 rows as well.
    covered += end - begin;
    if (begin >= 900) throw base::KeyError("late");
    // Blocks that begin from 500 to 899 raise this error, later ones the KeyError. Expecting
    // ValueError shows that the choice goes by position in the rows, not by which thread failed
    // first.
    if (begin >= 500) throw base::ValueError("early");
  });
  EXPECT_THROW(failing.finish(), base::ValueError);
  EXPECT_EQ(covered.load(), 1000u);

  // Dropped without finish(): the threads are joined and nothing runs after.
  std::atomic<int> runs{0};
  { storage::DecryptJob dropped(5000, 8, 64, [&](std::size_t, std::size_t) { ++runs; }); }
  // No exact count is expected, as a dropped job may have run some of its blocks; the count must
  // only stand still once the destructor has returned.
  const int after = runs.load();
  std::this_thread::yield();
  EXPECT_EQ(runs.load(), after);

  // Below the threshold the caller runs the whole range in one call.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  storage::DecryptJob serial(63, 8, 64, [&](std::size_t begin, std::size_t end) { ranges.emplace_back(begin, end); });
  // Constructing a serial job runs nothing; the work waits for finish().
  EXPECT_TRUE(ranges.empty());
  serial.finish();
  EXPECT_EQ(ranges, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 63}}));
}

TEST(EncryptedDecryptPoolConcurrency, ADamagedRowKeepsItsPlace) {
  auto manager = EncryptedStoreTest::keys().by_passphrase();
  std::vector<storage::SealedRow> rows;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = num_id("row-", i);
    rows.emplace_back(id, manager->encrypt_record(num_id("{\"n\": ", i) + "}", "edges", id));
  }
  // The ciphertext is intact but was sealed for another id. The id is bound into the
  // authentication, so opening it as row-500 fails on the tag.
  rows[500].second = manager->encrypt_record("{}", "edges", "someone-else");
  // One worker takes the serial path and the others the pool; the results must be the same, row by
  // row.
  for (std::int64_t workers : {1, 4, 8}) {
    const auto out = _parallel_decrypt_rows(*manager, rows, "edges", workers);
    ASSERT_EQ(out.size(), rows.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].id, rows[i].first);
      if (i == 500) {
        EXPECT_FALSE(out[i].ok());
        EXPECT_TRUE(out[i].error);
        EXPECT_EQ(out[i].failure, storage::OpenFailure::tag);
      } else {
        // Must stop the test on failure, because the next line dereferences the plaintext.
        ASSERT_TRUE(out[i].ok()) << i;
        EXPECT_EQ(out[i].plaintext->get_str(), num_id("{\"n\": ", static_cast<long long>(i)) + "}");
      }
    }
  }
  EXPECT_TRUE(_parallel_decrypt_rows(*manager, {}, "edges").empty());
  // A refusing manager fails every row with its refusal.
  manager->lock();
  const auto refused = _parallel_decrypt_rows(*manager, rows, "edges", 4);
  // Row 500 reports the refusal too, not its bad tag: a locked manager refuses before a row's tag
  // is looked at.
  for (const auto& r : refused) EXPECT_EQ(r.failure, storage::OpenFailure::refused);
}

using EncryptedReadsConcurrency = EncryptedStoreTest;

TEST_F(EncryptedReadsConcurrency, BulkReadsRebuildOnThePool) {
  EnvScope env;
  // Set before the reads; 150 nodes and 149 edges are both above the threshold of 64, so four
  // workers have chunks to open.
  env.set("ORVEL_DECRYPT_WORKERS", "4");
  auto store = open_encrypted();
  std::vector<std::shared_ptr<core::MemoryNode>> nodes;
  std::vector<std::shared_ptr<core::MemoryEdge>> edges;
  for (int i = 0; i < 150; ++i) {
    auto n = node(num_id("pool-", 1000 + i), "content of a pooled node");
    n->content_embedding = std::vector<float>(8, static_cast<float>(i));
    nodes.push_back(n);
  }
  // A star around node 0: each edge touches it, so the read of its edges alone returns 149 rows
  // and is large enough for the pool.
  for (int i = 1; i < 150; ++i) edges.push_back(edge(num_id("pe-", 1000 + i), nodes[0]->id, nodes[i]->id));
  ASSERT_EQ(store->save_nodes_bulk(nodes), 150);
  ASSERT_EQ(store->save_edges_bulk(edges), 149);
  ASSERT_GT(store->archive_node(nodes[7]->id), 0);  // read through the sidecar on the pool

  // The archived node is still among the 150.
  EXPECT_EQ(store->load_all_nodes().size(), 150u);
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n->id);
  EXPECT_EQ(store->load_nodes_batch(ids).size(), 150u);
  EXPECT_EQ(store->load_all_edges().size(), 149u);
  EXPECT_EQ(store->load_edges_for_node(nodes[0]->id).size(), 149u);
  std::size_t readable = 0;
  auto walk = store->iter_node_index_fields(100);
  while (auto row = walk.next()) readable += row->domains.has_value();
  EXPECT_EQ(readable, 150u);
  std::size_t vectors = 0;
  auto cursor = store->load_node_embeddings();
  while (auto pair = cursor.next()) {
    EXPECT_EQ(pair->second.size(), 8u);
    ++vectors;
  }
  EXPECT_EQ(vectors, 150u);
}

}  // namespace
}  // namespace orvel::testing
