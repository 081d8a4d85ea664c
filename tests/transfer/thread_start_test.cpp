// The pools whose threads the system may refuse to start: each works on the
// threads that started, its caller's among them, and joins them; and the
// programs start no thread of the linear-algebra library as they load, so a
// small import under a memory limit ends as it should.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "orvel/backup/parallel_gzip.hpp"
#include "orvel/embeddings/runtime/worker_pool.hpp"
#include "orvel/embeddings/scan_pool.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "support/refused_thread_starts.hpp"

namespace orvel::cli::testing {
namespace {

using base::Json;

Json memory(const std::string& id, const std::string& content) {
  Json n = Json::object();
  n["id"] = id;
  n["content"] = content;
  n["node_type"] = "fact";
  return n;
}

// A store of two memories and its export, in `dir`.
fs::path two_memory_export(const fs::path& dir) {
  const fs::path db = dir / "two.db";
  fill_store(db, {memory("a", "the first"), memory("b", "the second")});
  const fs::path out = dir / "two.jsonl.gz";
  const auto exported = run_cli({"export", "--db", db.string(), "--out", out.string()});
  EXPECT_EQ(exported.code, 0) << exported.err;
  return out;
}

using orvel::testing::RefusedThreadStarts;

struct PoolCase {
  const char* pool;
  std::size_t refused_from;  // the first thread start refused
  // Runs the pool's work with starts refused as the case says, and checks it
  // (the pool ended when it returns).
  std::function<void(const fs::path& dir, std::size_t refused_from)> work;
};

void scan_pool_work(const fs::path&, std::size_t refused_from) {
  std::vector<std::atomic<std::size_t>> seen(64);
  {
    std::optional<embeddings::ScanPool> pool;
    {
      RefusedThreadStarts refused(refused_from);
      pool.emplace(4);
    }
    EXPECT_EQ(pool->width(), static_cast<int>(refused_from) + 1);  // what started, and the caller
    pool->run(seen.size(), [&](std::size_t i) { seen[i] += i + 1; });
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), i + 1) << i;
}

void encoder_pool_work(const fs::path&, std::size_t refused_from) {
  std::vector<std::atomic<std::size_t>> seen(64);
  std::atomic<int> widest_slot{0};
  {
    std::optional<embeddings::runtime::WorkerPool> pool;
    {
      RefusedThreadStarts refused(refused_from);
      pool.emplace(4);
    }
    ASSERT_EQ(pool->size(), static_cast<int>(refused_from) + 1);
    pool->run(seen.size(), [&](std::size_t i, int slot) {
      seen[i] += i + 1;
      int was = widest_slot.load();
      while (slot > was && !widest_slot.compare_exchange_weak(was, slot)) {
      }
    });
    EXPECT_LT(widest_slot.load(), pool->size());  // every slot names a thread that runs
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), i + 1) << i;
}

void gzip_writer_work(const fs::path&, std::size_t refused_from) {
  std::string plain;
  for (int i = 0; plain.size() < (std::size_t{3} << 20); ++i) plain += "line " + std::to_string(i * 7919) + "\n";
  std::string packed;
  {
    std::optional<backup::ParallelGzipWriter> writer;
    {
      RefusedThreadStarts refused(refused_from);
      writer.emplace([&](std::string_view piece) { packed += piece; }, 6, 3);
    }
    writer->write(plain);
    writer->finish();
  }
  EXPECT_EQ(transfer::gunzip_all(packed, std::uint64_t{1} << 30), plain);
}

void import_work(const fs::path& dir, std::size_t refused_from) {
  const fs::path in = two_memory_export(dir);
  const fs::path data = dir / ("into-" + std::to_string(refused_from));
  Captured imported;
  {
    RefusedThreadStarts refused(refused_from);
    imported = run_cli({"import", "--data-dir", data.string(), "--in", in.string()});
  }
  EXPECT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(imported.out.rfind("[ok] imported 2 nodes", 0), 0u) << imported.out;
  // The import has a parser thread at least: the first is the one refused.
  if (refused_from == 0) {
    EXPECT_NE(imported.err.find("the import's parser thread 1 of"), std::string::npos) << imported.err;
  }
}

class ThreadStartRefused : public ::testing::TestWithParam<PoolCase> {
 protected:
  orvel::testing::TempDir dir_;
  SecretFreeEnv env_;
};

TEST_P(ThreadStartRefused, TheWorkEndsOnTheThreadsThatStartedAndEachIsJoined) {
  // The process's shared scan pool, made now so that no work below makes it
  // (its threads live as long as the process).
  embeddings::ScanPool::shared();
  const std::size_t running_before = platform::started_threads_running();
  GetParam().work(dir_.path(), GetParam().refused_from);
  EXPECT_EQ(platform::started_threads_running(), running_before);
}

INSTANTIATE_TEST_SUITE_P(Pools, ThreadStartRefused,
                         ::testing::Values(PoolCase{"scan_first", 0, scan_pool_work},
                                           PoolCase{"scan_later", 2, scan_pool_work},
                                           PoolCase{"encoder_first", 0, encoder_pool_work},
                                           PoolCase{"encoder_later", 1, encoder_pool_work},
                                           PoolCase{"gzip_first", 0, gzip_writer_work},
                                           PoolCase{"gzip_later", 1, gzip_writer_work},
                                           PoolCase{"import_first", 0, import_work},
                                           PoolCase{"import_later", 1, import_work}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return info.param.pool; });

#ifdef ORVEL_CLI_PROGRAM
// The exit status of `orvel` run with `args` under an address-space limit of
// `limit_bytes`, or nothing when it has not ended within `seconds` (it is then
// ended by force).
std::optional<int> status_under_limit(const std::vector<std::string>& args, rlim_t limit_bytes, int seconds) {
  std::vector<std::string> argv_text{ORVEL_CLI_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit limit{limit_bytes, limit_bytes};
    ::setrlimit(RLIMIT_AS, &limit);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{pidfd, POLLIN, 0};
  const bool in_time = pidfd >= 0 && ::poll(&ended, 1, seconds * 1000) == 1;
  if (!in_time) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  if (!in_time) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ImportUnderAMemoryLimit, ATwoMemoryImportEndsEveryTime) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in the limit";
#endif
  orvel::testing::TempDir dir;
  SecretFreeEnv env;
  const fs::path in = two_memory_export(dir.path());
  for (int run = 0; run < 20; ++run) {
    const fs::path data = dir.path() / ("run-" + std::to_string(run));
    const auto status = status_under_limit({"import", "--data-dir", data.string(), "--in", in.string()},
                                           rlim_t{2097152} * 1024, 10);
    ASSERT_TRUE(status.has_value()) << "run " << run << " did not end within 10 s";
    ASSERT_EQ(*status, 0) << "run " << run;
  }
}
#endif

}  // namespace
}  // namespace orvel::cli::testing
