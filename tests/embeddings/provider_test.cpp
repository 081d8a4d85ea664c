// The provider contract's helpers, the mock provider, the factory, and the
// worker-process provider driven against a fake worker program.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/embeddings/embeddings.hpp"
#include "orvel/embeddings/worker_protocol.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "support/num_id.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvel::embeddings;
using namespace std::chrono_literals;
using orvel::testing::EnvScope;
using orvel::testing::LogCapture;
using orvel::testing::TempDir;

using orvel::testing::num_id;

double norm_of(const Embedding& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// Until the child `pid`, killed, can be reaped (without reaping it): a killed
// process with threads shows as a zombie before all its threads are gone.
void wait_until_reapable(int pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
    std::this_thread::sleep_for(1ms);
  }
}

// --- helpers ------------------------------------------------------------------------

TEST(VectorHelpersTest, CosineSimilarityCases) {
  const Embedding empty, one{1.0f}, zero{0.0f, 0.0f}, v{1.0f, 2.0f, 3.0f}, neg{-1.0f, -2.0f, -3.0f},
      w{3.0f, -1.0f, 0.5f};
  EXPECT_EQ(cosine_similarity(empty, empty), 0.0);
  try {
    cosine_similarity(empty, one);
    FAIL();
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Embedding dimensions don't match: 0 vs 1");
  }
  EXPECT_EQ(cosine_similarity(zero, zero), 0.0);
  EXPECT_EQ(cosine_similarity(zero, Embedding{1.0f, 1.0f}), 0.0);
  EXPECT_NEAR(cosine_similarity(v, v), 1.0, 1e-12);
  EXPECT_NEAR(cosine_similarity(v, neg), -1.0, 1e-12);
  EXPECT_EQ(cosine_similarity(v, w), cosine_similarity(w, v));
  EXPECT_THROW(cosine_similarity(v, zero), orvel::base::ValueError);
}

TEST(VectorHelpersTest, NormalizeEmbedding) {
  const Embedding n = normalize_embedding(Embedding{3.0f, 4.0f});
  ASSERT_EQ(n.size(), 2u);
  EXPECT_FLOAT_EQ(n[0], 0.6f);
  EXPECT_FLOAT_EQ(n[1], 0.8f);
  EXPECT_EQ(normalize_embedding(Embedding{0.0f, 0.0f, 0.0f}), (Embedding{0.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(normalize_embedding(Embedding{}).empty());
}

// --- mock provider ------------------------------------------------------------------

TEST(MockProviderTest, DeterministicUnitVectorsFromTheDigest) {
  MockEmbeddingProvider a, b;
  EXPECT_EQ(a.dimension(), 384u);
  EXPECT_EQ(a.model_name(), "mock-384d");
  const Embedding x = a.embed("hello world");
  EXPECT_EQ(x, b.embed("hello world"));
  EXPECT_EQ(x.size(), 384u);
  EXPECT_NEAR(norm_of(x), 1.0, 1e-6);
  for (const char* other : {"Hello world", " hello world", "hello world "}) EXPECT_NE(a.embed(other), x) << other;

  // Component i comes from digest byte i mod 32, so the pattern repeats.
  MockEmbeddingProvider p33(33);
  const Embedding y = p33.embed("abc");
  EXPECT_EQ(y.back(), y.front());
  EXPECT_NEAR(norm_of(y), 1.0, 1e-6);
  // Before scaling, component 0 is byte0 / 255 * 2 - 1: check the ratio of two components.
  const auto digest = orvel::base::sha256("abc");
  const double c0 = digest[0] / 255.0 * 2 - 1, c1 = digest[1] / 255.0 * 2 - 1;
  EXPECT_NEAR(y[0] / y[1], c0 / c1, 1e-5);

  MockEmbeddingProvider p0(0);
  EXPECT_EQ(p0.model_name(), "mock-0d");
  EXPECT_TRUE(p0.embed("anything").empty());

  const std::vector<std::string> texts{"a", "b", "c"};
  const auto batch = a.embed_batch(texts);
  ASSERT_EQ(batch.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(batch[i], a.embed(texts[i]));
  EXPECT_TRUE(a.embed_batch({}).empty());
}

TEST(ProviderFactoryTest, BuildsByExactTypeName) {
  auto mock = create_embedding_provider("mock");
  EXPECT_EQ(mock->dimension(), 384u);
  ProviderSettings s;
  s.dimension = 16;
  EXPECT_EQ(create_embedding_provider("mock", s)->dimension(), 16u);
  try {
    create_embedding_provider("Mock");
    FAIL();
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown provider type: Mock");
  }
  // The worker-process provider starts nothing until it is used.
  auto worker = create_embedding_provider("sentence-transformers");
  auto* st = dynamic_cast<SentenceTransformersProvider*>(worker.get());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->model_name(), "all-MiniLM-L6-v2");
  EXPECT_EQ(st->worker_pid(), std::nullopt);
  EXPECT_EQ(st->stderr_path(), std::nullopt);
}

// --- worker-process provider ----------------------------------------------------------

// Settings the developer's shell may carry are hidden so defaults apply, and
// the model cache points at an empty folder.
class WorkerProviderTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvScope env;
  WorkerProviderTest() {
    for (const char* name : {"ORVEL_EMBED_DEVICE", "ORVEL_EMBED_MAX_BATCH", "ORVEL_EMBED_MAX_TEXT_CHARS",
                             "ORVEL_EMBED_WORKER_RSS_MAX_MB", "HF_HUB_OFFLINE", "HF_HOME"}) {
      env.unset(name);
    }
    env.set("HUGGINGFACE_HUB_CACHE", (dir / "hub").string());
  }

  WorkerProviderOptions options() const {
    WorkerProviderOptions o;
    o.worker_program = fs::path(ORVEL_FAKE_EMBED_WORKER);
    o.log_dir = dir / "runtime";
    o.ready_timeout = 30s;
    o.reply_timeout = 30s;
    o.stop_timeout = 5s;
    return o;
  }
  std::string requests_log() const { return (dir / "requests.log").string(); }
  std::string counter() const { return (dir / "starts").string(); }
  // Text counts of the requests the fake workers received, in order.
  std::vector<int> requests() const {
    std::vector<int> out;
    std::ifstream in(requests_log());
    int n;
    while (in >> n) out.push_back(n);
    return out;
  }
  std::unique_ptr<SentenceTransformersProvider> make(const std::string& spec) {
    return make(spec, options());
  }
  std::unique_ptr<SentenceTransformersProvider> make(const std::string& spec, WorkerProviderOptions o) {
    return std::make_unique<SentenceTransformersProvider>(spec, "cpu", true, std::move(o));
  }
};

TEST_F(WorkerProviderTest, SettingsFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* value;
    std::size_t max_batch, max_chars;
    std::int64_t ceiling;
  };
  const Case cases[] = {
      {"ORVEL_EMBED_MAX_BATCH", "0", 1, 8000, 3072LL << 20},
      {"ORVEL_EMBED_MAX_BATCH", " -3 ", 1, 8000, 3072LL << 20},
      {"ORVEL_EMBED_MAX_BATCH", "+64", 64, 8000, 3072LL << 20},
      {"ORVEL_EMBED_MAX_TEXT_CHARS", "-1", 256, 0, 3072LL << 20},
      {"ORVEL_EMBED_WORKER_RSS_MAX_MB", "0", 256, 8000, 0},
      {"ORVEL_EMBED_WORKER_RSS_MAX_MB", "-5", 256, 8000, -5LL << 20},
  };
  for (const auto& c : cases) {
    EnvScope scope{{c.name, c.value}};
    SentenceTransformersProvider p(std::nullopt, "cpu");
    EXPECT_EQ(p.max_batch(), c.max_batch) << c.name << "=" << c.value;
    EXPECT_EQ(p.max_text_chars(), c.max_chars) << c.name << "=" << c.value;
    EXPECT_EQ(p.rss_ceiling_bytes(), c.ceiling) << c.name << "=" << c.value;
  }
  for (const char* name : {"ORVEL_EMBED_MAX_BATCH", "ORVEL_EMBED_MAX_TEXT_CHARS", "ORVEL_EMBED_WORKER_RSS_MAX_MB"}) {
    for (const char* bad : {"abc", "", "1.5"}) {
      EnvScope scope{{name, bad}};
      EXPECT_THROW(SentenceTransformersProvider(std::nullopt, "cpu"), orvel::base::ValueError) << name << "=" << bad;
    }
  }
  SentenceTransformersProvider defaults(std::string(""));
  EXPECT_EQ(defaults.model_name(), "all-MiniLM-L6-v2");
  EXPECT_EQ(defaults.device(), "cpu");
}

TEST_F(WorkerProviderTest, DeviceResolution) {
  struct Case {
    std::optional<std::string> value;
    std::string device;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, "cpu", false}, {"", "cpu", false},      {"  \t", "cpu", false},     {" CUDA ", "cuda", false},
      {"Cuda:1", "cuda:1", false},  {"cuda:", "cuda:", false}, {"cuda:x", "cuda:x", false}, {"gpu", "cpu", true},
      {"cuda0", "cpu", true},
  };
  for (const auto& c : cases) {
    EnvScope scope;
    if (c.value) scope.set("ORVEL_EMBED_DEVICE", *c.value); else scope.unset("ORVEL_EMBED_DEVICE");
    LogCapture logs;
    SentenceTransformersProvider p;
    EXPECT_EQ(p.device(), c.device) << c.value.value_or("<unset>");
    EXPECT_EQ(logs.count(spdlog::level::warn, "is not a recognised device (cpu / cuda / cuda:N); using cpu"),
              c.warns ? 1u : 0u)
        << logs.text();
  }
  EnvScope scope{{"ORVEL_EMBED_DEVICE", "gpu"}};
  LogCapture logs;
  SentenceTransformersProvider p(std::nullopt, std::string("Weird-Device"));
  EXPECT_EQ(p.device(), "Weird-Device");
  EXPECT_FALSE(logs.contains("not a recognised device"));
  LogCapture logs2;
  SentenceTransformersProvider q;
  EXPECT_TRUE(logs2.contains("ORVEL_EMBED_DEVICE='gpu' is not a recognised device")) << logs2.text();
}

TEST_F(WorkerProviderTest, LazyStartDimensionEmbedAndShutdown) {
  LogCapture logs;
  auto p = make("normal,dim=8");
  EXPECT_EQ(p->worker_pid(), std::nullopt);
  EXPECT_EQ(p->dimension(), 8u);
  const auto pid = p->worker_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(logs.count("Starting embedding subprocess: normal,dim=8 (device=cpu)..."), 1u);
  EXPECT_EQ(logs.count("Embedding subprocess ready: normal,dim=8 (device=cpu, dim=8)"), 1u);

  const Embedding v = p->embed("abc");
  EXPECT_EQ(v, (Embedding{3, 1, 2, 3, 4, 5, 6, 7}));
  const std::vector<std::string> texts{"a", "bb", "ccc"};
  const auto rows = p->embed_batch(texts);
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i][0], static_cast<float>(i + 1));
  EXPECT_EQ(p->worker_pid(), pid);

  p->shutdown();
  EXPECT_EQ(p->worker_pid(), std::nullopt);
  EXPECT_FALSE(orvel::platform::process_running(*pid));
  p->shutdown();  // nothing to stop
  EXPECT_EQ(p->dimension(), 8u);  // known: no worker started for it
  EXPECT_EQ(p->worker_pid(), std::nullopt);
  EXPECT_EQ(p->embed("xyz")[0], 3.0f);
  EXPECT_EQ(logs.count("Starting embedding subprocess"), 2u);
  EXPECT_FALSE(logs.contains("died")) << logs.text();
}

TEST_F(WorkerProviderTest, ErrorLogIsPrivateAndNeverFollowsALink) {
  auto p = make("normal");
  p->dimension();
  const auto path = p->stderr_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), dir / "runtime");
  EXPECT_EQ(path->filename().string(),
            num_id("orvel_embed_worker_", orvel::platform::current_pid()) + ".stderr.log");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(orvel::platform::read_file(*path).find("fake worker starting"), std::string::npos);
  p->shutdown();

  // A link planted at the log's name is not written through.
  fs::remove(*path);
  const fs::path victim = dir / "victim";
  orvel::platform::write_private_file(victim, "keep");
  fs::create_symlink(victim, *path);
  auto q = make("normal");
  EXPECT_THROW(q->dimension(), orvel::base::Error);
  EXPECT_EQ(orvel::platform::read_file(victim), "keep");
  EXPECT_EQ(q->worker_pid(), std::nullopt);
}

TEST_F(WorkerProviderTest, DefaultErrorLogGoesToAPrivateTemporaryFolder) {
  auto o = options();
  o.log_dir.reset();
  auto p = make("normal", o);
  p->dimension();
  const auto path = p->stderr_path();
  ASSERT_TRUE(path);
  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(path->parent_path(), fs::temp_directory_path());
}

// The private folders the provider makes for its workers' logs, in a
// temporary directory of the test's own.
class OwnTemporaryDirectory {
 public:
  explicit OwnTemporaryDirectory(const fs::path& dir) : dir_(dir), before_(orvel::base::get_env("TMPDIR")) {
    fs::create_directories(dir_);
    orvel::base::set_process_env("TMPDIR", dir_.string());
  }
  ~OwnTemporaryDirectory() {
    if (before_)
      orvel::base::set_process_env("TMPDIR", *before_);
    else
      orvel::base::unset_process_env("TMPDIR");
  }
  OwnTemporaryDirectory(const OwnTemporaryDirectory&) = delete;
  OwnTemporaryDirectory& operator=(const OwnTemporaryDirectory&) = delete;
  std::vector<fs::path> log_folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with("orvel-embed-")) out.push_back(entry.path());
    return out;
  }

 private:
  fs::path dir_;
  std::optional<std::string> before_;
};

// Without a log folder of the caller's, each worker's log lies in a private
// folder that goes with it once the worker has ended, however it ended; a
// failed start quotes the log before it goes.
TEST_F(WorkerProviderTest, TheLogFolderGoesWhenTheWorkerEnds) {
  const OwnTemporaryDirectory tmp(dir / "tmp");
  auto o = options();
  o.log_dir.reset();
  o.stop_timeout = 300ms;
  o.reply_timeout = 300ms;
  const auto started = [&](const std::string& spec, WorkerProviderOptions opts) {
    auto p = make(spec, std::move(opts));
    p->dimension();
    EXPECT_EQ(tmp.log_folders(), std::vector<fs::path>{p->stderr_path()->parent_path()});
    return p;
  };
  struct Case {
    const char* how;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"shut down", [&] { started("normal", o)->shutdown(); }},
      {"the provider dropped", [&] { started("normal", o).reset(); }},
      {"deaf to the shutdown request, terminated", [&] { started("deaf", o)->shutdown(); }},
      {"recycled for its memory",
       [&] {
         EnvScope tiny{{"ORVEL_EMBED_WORKER_RSS_MAX_MB", "1"}};
         auto p = started("normal", o);
         p->embed("abc");
         EXPECT_EQ(p->recycle_count(), 1);
         EXPECT_TRUE(tmp.log_folders().empty());
       }},
      {"broken, replaced, then shut down",
       [&] {
         fs::remove(counter());
         auto p = started("die,count=" + counter() + ",bad=1", o);
         const fs::path first = p->stderr_path()->parent_path();
         EXPECT_EQ(p->embed("abcd")[0], 4.0f);
         EXPECT_FALSE(fs::exists(first));
         EXPECT_EQ(tmp.log_folders().size(), 1u);
         p->shutdown();
       }},
      {"hung, timed out twice", [&] { EXPECT_THROW(started("hang", o)->embed("x"), EmbeddingSubprocessError); }},
      {"killed from outside, found dead",
       [&] {
         auto p = started("normal", o);
         const fs::path first = p->stderr_path()->parent_path();
         const int pid = *p->worker_pid();
         ASSERT_EQ(::kill(pid, SIGKILL), 0);
         wait_until_reapable(pid);
         EXPECT_EQ(p->embed("abc")[0], 3.0f);
         EXPECT_FALSE(fs::exists(first));
         p->shutdown();
       }},
      {"failed to start, its log quoted",
       [&] {
         auto p = make("noready,lines=2", o);
         try {
           p->dimension();
           ADD_FAILURE() << "no error";
         } catch (const EmbeddingSubprocessError& e) {
           EXPECT_EQ(std::string(e.what()),
                     "Embedding subprocess failed to start; its stderr ends:\nfake worker starting: mode=noready "
                     "device=cpu\nstderr line 1\nstderr line 2");
         }
       }},
      {"program missing",
       [&] {
         auto missing = o;
         missing.worker_program = dir / "missing-worker";
         EXPECT_THROW(make("normal", missing)->dimension(), EmbeddingSubprocessError);
       }},
      {"cut short by the program's stop",
       [&] {
         auto p = started("hang", o);
         std::thread stop([] {
           std::this_thread::sleep_for(100ms);
           orvel::platform::raise_interrupt_flag(SIGTERM);
         });
         EXPECT_THROW(p->embed("x"), orvel::platform::Interrupted);
         stop.join();
         orvel::platform::clear_interrupt_flag();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.end();
    EXPECT_EQ(tmp.log_folders().size(), 0u);
  }
}

TEST_F(WorkerProviderTest, StartFailureQuotesTheTailOfTheErrorLog) {
  LogCapture logs;
  auto p = make("noready,lines=20");
  try {
    p->dimension();
    FAIL();
  } catch (const EmbeddingSubprocessError& e) {
    std::string expected = "Embedding subprocess failed to start; its stderr ends:\n";
    for (int i = 13; i <= 20; ++i) expected += num_id("stderr line ", i) + (i < 20 ? "\n" : "");
    EXPECT_EQ(std::string(e.what()), expected);
  }
  // The exited worker stays recorded: the next use reports it and starts anew.
  EXPECT_THROW(p->embed("x"), EmbeddingSubprocessError);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Embedding subprocess died (rc=3) -- restarting"), 1u) << logs.text();

  auto q = make("silent");
  try {
    q->embed("x");
    FAIL();
  } catch (const EmbeddingSubprocessError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Embedding subprocess failed to start and wrote no stderr (" + q->stderr_path()->string() + ")");
  }

  auto o = options();
  o.ready_timeout = 300ms;
  auto r = make("hangstart", o);
  try {
    r->dimension();
    FAIL();
  } catch (const EmbeddingSubprocessError& e) {
    EXPECT_NE(std::string(e.what()).find("Embedding subprocess failed to start (no ready line within 0.3s)"),
              std::string::npos)
        << e.what();
  }

  // A first line that is not a ready header fails the start and ends that worker.
  auto s = make("badready");
  EXPECT_THROW(s->dimension(), orvel::base::ValueError);
  EXPECT_EQ(s->worker_pid(), std::nullopt);

  // A ready line cut off by the worker's end is no ready line: the start
  // fails quoting its log, and the next use finds that worker ended.
  {
    LogCapture died;
    auto m = make("midready");
    try {
      m->dimension();
      FAIL();
    } catch (const EmbeddingSubprocessError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Embedding subprocess failed to start; its stderr ends:\nfake worker starting: mode=midready device=cpu");
    }
    EXPECT_THROW(m->embed("x"), EmbeddingSubprocessError);
    EXPECT_EQ(died.count(spdlog::level::warn, "Embedding subprocess died (rc=3) -- restarting"), 1u) << died.text();
  }

  auto o2 = options();
  o2.worker_program = dir / "missing-worker";
  auto t = make("normal", o2);
  EXPECT_THROW(t->dimension(), EmbeddingSubprocessError);
}

// Broken exchanges: one restart and a second attempt; a second failure
// reaches the caller with its own message and ends that worker too.
TEST_F(WorkerProviderTest, BrokenExchangesRestartOnceThenFail) {
  struct Case {
    const char* mode;
    const char* message;
  };
  const Case cases[] = {
      {"badframe,dim=384", "Embedding subprocess frame is inconsistent: rows=1 dim=384 bytes=100 (expected 1536)"},
      {"wrongdim", "Embedding subprocess returned dim=9, expected 8"},
      {"short", "Embedding subprocess short read: 16 of 32 bytes"},
      {"die", "Embedding subprocess EOF"},
      {"extrarow", "Embedding subprocess frame is inconsistent: rows=2 for 1 text(s)"},
      {"nopayload", "Embedding subprocess frame is inconsistent: rows=1 dim=8 bytes=0 (expected 32)"},
      {"hang", "Embedding subprocess did not reply within 0.5s"},
      // A header cut short by the worker's end is its death, however it died;
      // one that closed its output and stays is not reported by the kill
      // that ends it.
      {"midheader", "Embedding subprocess ended in the middle of its reply header: it exited with status 6"},
      {"midheader,sig=9", "Embedding subprocess ended in the middle of its reply header: it was killed by SIGKILL"},
      {"midheader,linger=1",
       "Embedding subprocess ended in the middle of its reply header: its output ended, but the process had not "
       "exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto o = options();
    o.reply_timeout = 500ms;
    fs::remove(counter());
    fs::remove(requests_log());
    {
      // Only the first worker misbehaves: the caller gets the second one's reply.
      LogCapture logs;
      auto p = make(std::string(c.mode) + ",count=" + counter() + ",bad=1,log=" + requests_log(), o);
      const Embedding v = p->embed("abcd");
      EXPECT_EQ(v[0], 4.0f);
      EXPECT_EQ(logs.count(spdlog::level::warn, "Embedding subprocess broken -- restarting"), 1u) << logs.text();
      EXPECT_EQ(logs.count("Starting embedding subprocess"), 2u);
      EXPECT_EQ(requests(), (std::vector<int>{1, 1}));
    }
    {
      LogCapture logs;
      fs::remove(counter());
      auto p = make(std::string(c.mode) + (std::string(c.mode).find("dim=") == std::string::npos ? ",dim=8" : ""), o);
      try {
        p->embed_batch(std::vector<std::string>{"abcd"});
        FAIL() << "no error";
      } catch (const EmbeddingSubprocessError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      EXPECT_EQ(logs.count(spdlog::level::warn, "Embedding subprocess broken -- restarting"), 1u) << logs.text();
      EXPECT_EQ(logs.count("Starting embedding subprocess"), 2u);
      // The stream of the failed worker is never reused.
      EXPECT_EQ(p->worker_pid(), std::nullopt);
      EXPECT_FALSE(logs.contains("died"));
    }
  }
}

TEST_F(WorkerProviderTest, MalformedHeaderFailsAtOnceAndDropsTheWorker) {
  LogCapture logs;
  auto p = make("garbage,count=" + counter() + ",bad=1");
  EXPECT_THROW(p->embed("x"), orvel::base::ValueError);
  EXPECT_FALSE(logs.contains("broken -- restarting"));
  EXPECT_EQ(p->worker_pid(), std::nullopt);
  // The next request starts a fresh worker (the second start acts normal).
  EXPECT_EQ(p->embed("xy")[0], 2.0f);
  EXPECT_EQ(logs.count("Starting embedding subprocess"), 2u);
}

TEST_F(WorkerProviderTest, WorkerKilledFromOutsideIsReplacedAtTheNextRequest) {
  LogCapture logs;
  auto p = make("normal");
  p->embed("one");
  const auto pid = p->worker_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  wait_until_reapable(*pid);
  EXPECT_EQ(p->embed("three")[0], 5.0f);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Embedding subprocess died (rc=-9) -- restarting"), 1u) << logs.text();
}

TEST_F(WorkerProviderTest, ClippingAtTheCharacterLimit) {
  LogCapture logs(spdlog::level::info);
  auto p = make("normal,log=" + requests_log());
  EXPECT_EQ(p->embed(std::string(8000, 'a'))[0], 8000.0f);
  EXPECT_FALSE(logs.contains("Embed input clipped"));
  std::string e_acute;
  for (int i = 0; i < 8000; ++i) e_acute += "\xc3\xa9";
  EXPECT_EQ(p->embed(e_acute)[0], 16000.0f);  // 8000 characters, 16000 bytes: whole
  EXPECT_EQ(p->embed(std::string(8001, 'b'))[0], 8000.0f);
  EXPECT_EQ(logs.count(spdlog::level::info,
                       "Embed input clipped to 8000 chars/text: 1 text(s), 0.0 MB -> 0.0 MB (1x less)."),
            1u)
      << logs.text();
  // Two texts equal in their first 8000 characters share one request.
  const std::size_t before = requests().size();
  EXPECT_EQ(p->embed(std::string(8000, 'b') + "tail")[0], 8000.0f);
  EXPECT_EQ(requests().size(), before);
  // The note is written once per provider.
  p->embed_batch(std::vector<std::string>{std::string(9000, 'c')});
  EXPECT_EQ(logs.count("Embed input clipped"), 1u);

  EnvScope off{{"ORVEL_EMBED_MAX_TEXT_CHARS", "0"}};
  LogCapture logs2(spdlog::level::info);
  auto q = make("normal");
  EXPECT_EQ(q->embed(std::string(100000, 'z'))[0], 100000.0f);
  EXPECT_FALSE(logs2.contains("Embed input clipped"));
}

TEST_F(WorkerProviderTest, EmbedCacheKeepsTheMostRecentlyUsedTexts) {
  auto p = make("normal,log=" + requests_log());
  for (int i = 0; i < 128; ++i) p->embed(num_id("text ", i));
  EXPECT_EQ(requests().size(), 128u);
  EXPECT_EQ(p->cache_size(), 128u);
  p->embed("text 0");  // a hit: no request, and "text 0" becomes the most recent
  EXPECT_EQ(requests().size(), 128u);
  p->embed("text 128");  // evicts "text 1", the least recently used
  EXPECT_EQ(p->cache_size(), 128u);
  p->embed("text 0");
  EXPECT_EQ(requests().size(), 129u);
  p->embed("text 1");
  EXPECT_EQ(requests().size(), 130u);

  // embed_batch neither reads nor fills the cache.
  const std::size_t size = p->cache_size();
  p->embed_batch(std::vector<std::string>{"text 5", "never embedded"});
  EXPECT_EQ(requests().size(), 131u);
  EXPECT_EQ(p->cache_size(), size);
  // The empty text is a text like any other.
  EXPECT_EQ(p->embed("")[0], 0.0f);
  EXPECT_EQ(requests().size(), 132u);
}

TEST_F(WorkerProviderTest, BatchesAreChunkedInOrder) {
  auto p = make("normal,log=" + requests_log());
  EXPECT_TRUE(p->embed_batch({}).empty());
  EXPECT_EQ(p->worker_pid(), std::nullopt);  // nothing started for nothing

  std::vector<std::string> texts;
  for (int i = 1; i <= 257; ++i) texts.push_back(std::string(static_cast<std::size_t>(i), 'x'));
  const auto rows = p->embed_batch(texts);
  ASSERT_EQ(rows.size(), 257u);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i][0], static_cast<float>(i + 1));
  EXPECT_EQ(requests(), (std::vector<int>{256, 1}));

  fs::remove(requests_log());
  texts.resize(256);
  p->embed_batch(texts);
  EXPECT_EQ(requests(), (std::vector<int>{256}));
}

TEST_F(WorkerProviderTest, OversizedRequestsAreReportedOnce) {
  LogCapture logs;
  auto p = make("normal");
  std::vector<std::string> thousand(1000, std::string(4000, 'q'));
  p->embed_batch(thousand);
  EXPECT_FALSE(logs.contains("OVERSIZED EMBED REQUEST"));
  std::vector<std::string> many(1001, "w");
  p->embed_batch(many);
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "OVERSIZED EMBED REQUEST via embed_batch: 1001 texts, 0.0 MB of text (thresholds 1000 / 5.0 MB)"),
            1u)
      << logs.text();
  EXPECT_TRUE(logs.contains("Caller stack:\n"));
  p->embed_batch(many);
  EXPECT_EQ(logs.count("OVERSIZED"), 1u);
}

TEST_F(WorkerProviderTest, MemoryCeilingRecyclesAfterTheReply) {
  {
    EnvScope tiny{{"ORVEL_EMBED_WORKER_RSS_MAX_MB", "1"}};  // any process is larger
    LogCapture logs(spdlog::level::info);
    auto p = make("normal");
    EXPECT_EQ(p->embed("abc")[0], 3.0f);  // the reply that revealed it still comes back
    EXPECT_EQ(p->recycle_count(), 1);
    EXPECT_EQ(p->rss_last_source(), "process_rss");
    EXPECT_EQ(p->worker_pid(), std::nullopt);
    EXPECT_EQ(logs.count(spdlog::level::info, "Embedding worker memory ceiling ACTIVE:"), 1u);
    EXPECT_EQ(logs.count(spdlog::level::warn, "exceeded the 0.00GB ceiling -- recycling (recycle #1)"), 1u)
        << logs.text();
    EXPECT_EQ(p->embed("abcd")[0], 4.0f);
    EXPECT_EQ(p->recycle_count(), 2);
    EXPECT_EQ(logs.count("Starting embedding subprocess"), 2u);
    EXPECT_FALSE(logs.contains("died"));
    EXPECT_EQ(logs.count("memory ceiling ACTIVE"), 1u);  // once per provider
  }
  {
    EnvScope off{{"ORVEL_EMBED_WORKER_RSS_MAX_MB", "0"}};
    LogCapture logs(spdlog::level::info);
    auto p = make("normal");
    p->embed("abc");
    EXPECT_EQ(p->rss_last_source(), std::nullopt);
    EXPECT_FALSE(logs.contains("ACTIVE"));
    EXPECT_FALSE(logs.contains("UNMEASURABLE"));
    EXPECT_EQ(p->recycle_count(), 0);
  }
  {
    // Default ceiling: measured, far below, kept.
    auto p = make("normal");
    p->embed("abc");
    EXPECT_EQ(p->rss_last_source(), "process_rss");
    EXPECT_TRUE(p->worker_pid());
  }
}

TEST_F(WorkerProviderTest, WorkerThatIgnoresShutdownIsTerminated) {
  auto o = options();
  o.stop_timeout = 200ms;
  auto p = make("deaf", o);
  p->dimension();
  const auto pid = p->worker_pid();
  ASSERT_TRUE(pid);
  p->shutdown();
  EXPECT_FALSE(orvel::platform::process_running(*pid));
  EXPECT_EQ(p->worker_pid(), std::nullopt);
}

TEST_F(WorkerProviderTest, WorkerEnvironmentLeavesOutStorageSecrets) {
  orvel::base::clear_env_overlay("HF_HUB_OFFLINE");  // the scope restores the fixture's entry
  const std::map<std::string, std::string> host{
      {"ORVEL_STORAGE_PASSWORD", "pw"},  {"TAVO_STORAGE_PASSWORD", "pw"}, {"ORVEL_RECOVERY_KEY", "rk"},
      {"TAVO_RECOVERY_KEY", "rk"},       {"ORVEL_STORAGE_KEY_COMMAND", "c"}, {"ORVEL_STORAGE_KEY_SOURCE", "s"},
      {"PATH", "/usr/bin"},              {"HF_HUB_OFFLINE", "0"},           {"ORVEL_EMBED_DEVICE", "cpu"},
      {"MY_PASSWORD_HINT", "kept"},
  };
  const auto child_env = worker_environment(host, {"all-MiniLM-L6-v2"});
  EXPECT_EQ(child_env, (std::map<std::string, std::string>{{"PATH", "/usr/bin"},
                                                    {"HF_HUB_OFFLINE", "0"},
                                                    {"ORVEL_EMBED_DEVICE", "cpu"},
                                                    {"MY_PASSWORD_HINT", "kept"},
                                                    {"HUGGINGFACE_HUB_CACHE", (dir / "hub").string()}}));

  // End to end: the child sees neither the secret nor a hidden variable, and
  // sees the overlay's cache setting.
  env.unset("HF_HUB_OFFLINE");
  orvel::base::set_process_env("ORVEL_STORAGE_PASSWORD", "secret");
  const fs::path dump = dir / "env.txt";
  auto p = make("normal,env=" + dump.string());
  p->dimension();
  orvel::base::unset_process_env("ORVEL_STORAGE_PASSWORD");
  const std::string seen = orvel::platform::read_file(dump);
  EXPECT_EQ(seen.find("ORVEL_STORAGE_PASSWORD"), std::string::npos);
  EXPECT_NE(seen.find("HUGGINGFACE_HUB_CACHE=" + (dir / "hub").string() + "\n"), std::string::npos);
  EXPECT_EQ(seen.find("HF_HUB_OFFLINE="), std::string::npos);  // models not cached: hub left online
}

TEST_F(WorkerProviderTest, LocatesTheWorkerProgramWithoutStartingIt) {
  EXPECT_EQ(locate_embed_worker(fs::path(ORVEL_FAKE_EMBED_WORKER)), fs::path(ORVEL_FAKE_EMBED_WORKER));
  EXPECT_EQ(locate_embed_worker(dir / "absent"), std::nullopt);
  const fs::path plain = dir / "not-executable";
  orvel::platform::write_private_file(plain, "#!/bin/sh\n");
  EXPECT_EQ(locate_embed_worker(plain), std::nullopt);
  // Beside the running program (the test binary has no worker next to it, or
  // has the real one): whatever it finds is named orvel-embed-worker.
  if (auto found = locate_embed_worker()) {
    EXPECT_EQ(found->filename(), "orvel-embed-worker");
  }
}

using WorkerProviderConcurrencyTest = WorkerProviderTest;

TEST_F(WorkerProviderConcurrencyTest, ExchangesAreSerialisedOnOneWorker) {
  LogCapture logs;
  auto p = make("normal");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string text(static_cast<std::size_t>(t * 100 + i + 1), 'k');
        if (i % 2 == 0) {
          if (p->embed(text)[0] != static_cast<float>(text.size())) ++wrong;
        } else {
          const auto rows = p->embed_batch(std::vector<std::string>{text, "ab"});
          if (rows.size() != 2 || rows[0][0] != static_cast<float>(text.size()) || rows[1][0] != 2.0f) ++wrong;
        }
        if (p->dimension() != 8u) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(logs.count("Starting embedding subprocess"), 1u);
}

// The program's stop ends every wait on a worker that does not answer, at
// once: the request in hand and the one waiting behind it fail as stopped,
// the worker is killed with no second attempt, and no worker starts until
// the stop is over. The provider's own stop() does the same without raising
// the program's flag, and for good: no worker starts again. (A worker that
// hangs with no stop pending waits out its time-out:
// BrokenExchangesRestartOnceThenFail.)
TEST_F(WorkerProviderConcurrencyTest, TheProgramsStopEndsEveryWaitOnTheWorker) {
  struct Case {
    const char* mode;
    const char* what;  // the wait the stop ends
    bool request_taken;  // the worker has the request once that wait begins
    bool by_stop;      // the provider's stop(), else the program's flag
  };
  const Case cases[] = {{"hang", "a reply, the program's stop", true, false},
                        {"hangstart", "the ready line, the program's stop", false, false},
                        {"hang", "a reply, the provider's stop()", true, true},
                        {"hangstart", "the ready line, the provider's stop()", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(counter());
    // Waits far longer than the test: only the stop can end them.
    auto o = options();
    o.ready_timeout = 60s;
    o.reply_timeout = 60s;
    o.stop_timeout = 60s;
    fs::remove(requests_log());
    LogCapture logs;
    auto p = make(std::string(c.mode) + ",count=" + counter() + ",bad=1,log=" + requests_log(), o);
    std::atomic<int> stopped{0};
    const auto ask = [&](std::function<void()> request) {
      return std::thread([&stopped, request] {
        try {
          request();
        } catch (const orvel::platform::Interrupted&) {
          ++stopped;
        }
      });
    };
    std::thread first = ask([&] { p->embed("abc"); });
    std::vector<int> worker;
    // The worker has counted its start before the stop kills it, so that the
    // start after the stop is its second and acts normal.
    EXPECT_TRUE(orvel::testing::wait_until([&] {
      worker = orvel::platform::process_descendants(orvel::platform::current_pid());
      return !worker.empty() && orvel::platform::read_file_if_exists(counter()) == std::optional<std::string>("1") &&
             (!c.request_taken || requests().size() == 1);
    }));
    std::thread behind = ask([&] { p->embed_batch(std::vector<std::string>{"de", "f"}); });
    std::this_thread::sleep_for(100ms);  // waiting for the worker, behind the first
    ASSERT_EQ(worker.size(), 1u);
    const auto asked = std::chrono::steady_clock::now();
    if (c.by_stop)
      p->stop();
    else
      orvel::platform::raise_interrupt_flag(SIGTERM);
    first.join();
    behind.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_FALSE(orvel::platform::process_running(worker.front()));
    EXPECT_EQ(p->worker_pid(), std::nullopt);
    // While the stop is pending nothing starts a worker.
    EXPECT_THROW(p->embed("ghi"), orvel::platform::Interrupted);
    EXPECT_EQ(logs.count("Starting embedding subprocess"), 1u) << logs.text();
    EXPECT_FALSE(logs.contains("broken -- restarting")) << logs.text();
    if (c.by_stop) {
      // The program goes on; this provider sends nothing to any worker again.
      EXPECT_FALSE(orvel::platform::interrupt_requested());
      EXPECT_THROW(p->embed_batch(std::vector<std::string>{"abcd"}), orvel::platform::Interrupted);
      EXPECT_TRUE(orvel::platform::process_descendants(orvel::platform::current_pid()).empty());
      EXPECT_EQ(logs.count("Starting embedding subprocess"), 1u) << logs.text();
      continue;
    }
    orvel::platform::clear_interrupt_flag();
    // Once it is over, the next request has a worker of its own (the second start acts normal).
    EXPECT_EQ(p->embed("abcd")[0], 4.0f);
    EXPECT_EQ(logs.count("Starting embedding subprocess"), 2u);
  }

  // A worker that ignores the shutdown request is not waited for either.
  auto o = options();
  o.stop_timeout = 60s;
  auto p = make("deaf", o);
  p->dimension();
  const auto pid = p->worker_pid();
  ASSERT_TRUE(pid);
  std::thread stop([] {
    std::this_thread::sleep_for(200ms);
    orvel::platform::raise_interrupt_flag(SIGTERM);
  });
  const auto asked = std::chrono::steady_clock::now();
  p->shutdown();
  stop.join();
  orvel::platform::clear_interrupt_flag();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_FALSE(orvel::platform::process_running(*pid));
}

}  // namespace
