// The pipe protocol's encoding, and the real worker program driven through
// its pipes with a tiny model in a temporary hub cache (never the network).
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embeddings/tiny_model.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/embeddings/worker_protocol.hpp"
#include "orvel/embeddings/worker_provider.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace et = orvel::embeddings_testing;
using namespace orvel::embeddings;
using namespace std::chrono_literals;
using orvel::platform::ChildProcess;
using orvel::testing::TempDir;

// --- protocol ---------------------------------------------------------------------------

TEST(WorkerProtocolTest, RequestLinesAreOneAsciiJsonLine) {
  // The input holds a two-byte UTF-8 character, a newline and a four-byte emoji. The newline has
  // to be escaped, because a raw one would end the request early. The emoji, U+1F600, does not fit
  // in 16 bits, so JSON writes it as the surrogate pair d83d, de00.
  const std::string line = embed_request("caf\xc3\xa9\nnext \xf0\x9f\x98\x80", false);
  EXPECT_EQ(line, "{\"cmd\": \"embed\", \"text\": \"caf\\u00e9\\nnext \\ud83d\\ude00\", \"normalize\": false}\n");
  const std::vector<std::string> texts{"a", "b"};
  EXPECT_EQ(embed_batch_request(texts, true), "{\"cmd\": \"embed_batch\", \"texts\": [\"a\", \"b\"], \"normalize\": true}\n");
  EXPECT_EQ(shutdown_request(), "{\"cmd\": \"shutdown\"}\n");
  EXPECT_EQ(ready_header(384), "{\"ready\": true, \"dim\": 384, \"binary\": true, \"bytes\": 0}\n");
  // One row of 384 floats at 4 bytes each makes 1536 bytes.
  EXPECT_EQ(reply_header(1, 384), "{\"rows\": 1, \"dim\": 384, \"bytes\": 1536}\n");
}

TEST(WorkerProtocolTest, PayloadIsLittleEndianFloat32) {
  std::string bytes;
  append_payload(bytes, std::vector<float>{1.0f, -2.5f});
  // The explicit length 8 is needed because the literal contains zero bytes; without it the string
  // would end before its first byte. 1.0f is 0x3f800000 and -2.5f is 0xc0200000, both stored low
  // byte first.
  EXPECT_EQ(bytes, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  EXPECT_EQ(decode_payload(bytes), (std::vector<float>{1.0f, -2.5f}));
  // Three bytes are not a whole number of 4-byte floats.
  EXPECT_THROW(decode_payload("abc"), orvel::base::ValueError);
}

TEST(WorkerProtocolTest, ReplyHeaderReading) {
  auto h = parse_reply_header("{\"rows\": 2, \"dim\": 3, \"bytes\": 24}");
  EXPECT_EQ(h.rows, 2);
  EXPECT_EQ(h.dim, 3);
  EXPECT_EQ(h.bytes, 24);
  // A missing, null, false or zero "bytes" all mean that no payload follows. "rows" and "dim" may
  // then be absent as well, as these four headers show.
  for (const char* no_payload : {"{}", "{\"bytes\": null}", "{\"bytes\": false}", "{\"bytes\": 0}"}) {
    EXPECT_EQ(parse_reply_header(no_payload).bytes, 0) << no_payload;
  }
  EXPECT_THROW(parse_reply_header("not json"), orvel::base::ValueError);
  EXPECT_THROW(parse_reply_header("[1, 2]"), orvel::base::ValueError);
  // Once a payload is announced, its shape is required: a header lacking "rows" or "dim" raises
  // KeyError instead of falling back to a default.
  EXPECT_THROW(parse_reply_header("{\"bytes\": 4, \"dim\": 1}"), orvel::base::KeyError);
  EXPECT_THROW(parse_reply_header("{\"bytes\": 4, \"rows\": 1}"), orvel::base::KeyError);
  EXPECT_THROW(parse_reply_header("{\"bytes\": [4], \"rows\": 1, \"dim\": 1}"), orvel::base::TypeError);
  EXPECT_EQ(parse_ready_dim("{\"ready\": true, \"dim\": 16, \"binary\": true, \"bytes\": 0}"), 16);
  EXPECT_THROW(parse_ready_dim("{\"ready\": true}"), orvel::base::KeyError);
  // The key is present here, so it is the value that is refused: a dimension of 0 is a ValueError,
  // not a KeyError.
  EXPECT_THROW(parse_ready_dim("{\"dim\": 0}"), orvel::base::ValueError);
}

TEST(WorkerProtocolTest, WorkerRequestReading) {
  using Kind = WorkerRequest::Kind;
  EXPECT_EQ(parse_worker_request(" \t\r\v\f").kind, Kind::Blank);
  // An unknown command and an object without "cmd" are both Ignored, not errors. Text that is not
  // JSON throws, further down.
  EXPECT_EQ(parse_worker_request("{\"cmd\": \"dance\"}").kind, Kind::Ignored);
  EXPECT_EQ(parse_worker_request("{\"text\": \"x\"}").kind, Kind::Ignored);
  EXPECT_EQ(parse_worker_request("{\"cmd\": \"shutdown\"}").kind, Kind::Shutdown);
  auto e = parse_worker_request("{\"cmd\": \"embed\", \"text\": \"hi\"}");
  EXPECT_EQ(e.kind, Kind::Embed);
  EXPECT_TRUE(e.normalize);  // absent means true
  EXPECT_EQ(e.texts, std::vector<std::string>{"hi"});
  auto b = parse_worker_request("{\"cmd\": \"embed_batch\", \"texts\": [\"a\", \"b\"], \"normalize\": false}");
  EXPECT_EQ(b.kind, Kind::EmbedBatch);
  EXPECT_FALSE(b.normalize);
  EXPECT_EQ(b.texts.size(), 2u);
  EXPECT_THROW(parse_worker_request("nope"), orvel::base::ValueError);
  // A known command must bring its own field: a missing one is a KeyError, one of the wrong type a
  // TypeError.
  EXPECT_THROW(parse_worker_request("{\"cmd\": \"embed\"}"), orvel::base::KeyError);
  EXPECT_THROW(parse_worker_request("{\"cmd\": \"embed_batch\"}"), orvel::base::KeyError);
  EXPECT_THROW(parse_worker_request("{\"cmd\": \"embed\", \"text\": 3}"), orvel::base::TypeError);
}

// --- the real worker ----------------------------------------------------------------------

#ifdef ORVEL_EMBED_WORKER

constexpr int kDim = 16;

// A hub cache holding a tiny sentence model under the bare id "tiny-minilm"
// (published, as bare ids are, under sentence-transformers/).
class RealWorkerTest : public ::testing::Test {
 protected:
  // The model is written once and shared by the tests of this suite, which pass its path on and do
  // not change it. The pointer is static because gtest builds a new fixture object for every test.
  static void SetUpTestSuite() {
    cache_ = new TempDir();
    et::write_cached_model(cache_->path(), "sentence-transformers/tiny-minilm", et::sentence_model_files(kDim));
  }
  static void TearDownTestSuite() {
    delete cache_;
    cache_ = nullptr;
  }
  static TempDir* cache_;

  // Fresh for every test, so worker.log holds the output of this test's workers and not that of
  // another test.
  TempDir dir;

  // Starts a worker that sees the shared cache and is switched offline. HOME points into the
  // test's own directory, which keeps a cache in the user's real home out of the result.
  ChildProcess start(const std::string& model = "tiny-minilm", const std::string& device = "cpu") {
    log_ = orvel::platform::open_private_file(dir / "worker.log");
    orvel::platform::SpawnOptions o;
    o.program = ORVEL_EMBED_WORKER;
    o.args = {model, device};
    o.env = {{"HUGGINGFACE_HUB_CACHE", cache_->path().string()},
             {"HF_HUB_OFFLINE", "1"},
             {"HOME", dir.path().string()},
             {"PATH", "/usr/bin:/bin"}};
    o.stderr_fd = log_.fd();
    auto child = ChildProcess::spawn(o);
    // The descriptor in o.stderr_fd has to stay open until spawn has returned. After that this
    // process drops its handle and reads the log by path through stderr_text().
    log_ = orvel::platform::FileHandle();
    return child;
  }
  std::string stderr_text() { return orvel::platform::read_file(dir / "worker.log"); }

  // Gives a JSON null when no line arrives, so a caller's is_object() check fails and can print
  // the worker's stderr, where parsing would have thrown.
  static nlohmann::json header(ChildProcess& c) {
    auto line = c.read_line(std::chrono::steady_clock::now() + 60s);
    if (!line) return nullptr;
    return nlohmann::json::parse(*line);
  }
  // Call this right after reading the header h. The payload is raw bytes in the same stream as the
  // header lines, so bytes left unread would be taken for the start of the next header.
  static std::vector<float> payload(ChildProcess& c, const nlohmann::json& h) {
    std::string bytes(h["bytes"].get<std::size_t>(), '\0');
    EXPECT_EQ(c.read_exact(bytes.data(), bytes.size(), std::chrono::steady_clock::now() + 60s), bytes.size());
    return decode_payload(bytes);
  }
  static void send(ChildProcess& c, const std::string& line) {
    c.write_all(line, std::chrono::steady_clock::now() + 60s);
  }

 private:
  orvel::platform::FileHandle log_;
};
TempDir* RealWorkerTest::cache_ = nullptr;

// Length of the n values starting at index from; from + n must not exceed v.size(). This lets one
// row of a flat batch be measured in place.
double norm(const std::vector<float>& v, std::size_t from, std::size_t n) {
  double s = 0;
  for (std::size_t i = from; i < from + n; ++i) s += static_cast<double>(v[i]) * v[i];
  return std::sqrt(s);
}

TEST_F(RealWorkerTest, ServingLoopThroughItsPipes) {
  ChildProcess w = start();
  // The ready frame comes first, without payload.
  const auto ready = w.read_line(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(ready) << stderr_text();
  // The newline is added back because read_line returns the line without it, while ready_header
  // includes it.
  EXPECT_EQ(*ready + "\n", ready_header(kDim));

  // A blank line and an unknown command get no reply: the next frame answers the embed.
  send(w, "   \t\r\n");
  send(w, "{\"cmd\": \"dance\"}\n");
  send(w, "{\"cmd\": \"embed\", \"text\": \"hello world\"}\n");
  auto h = header(w);
  // One row of 16 floats is 64 bytes.
  EXPECT_EQ(h, nlohmann::json({{"rows", 1}, {"dim", kDim}, {"bytes", kDim * 4}}));
  const auto single = payload(w, h);
  EXPECT_NEAR(norm(single, 0, kDim), 1.0, 1e-5);  // no "normalize": unit length

  send(w, embed_batch_request(std::vector<std::string>{"the quick fox", "hello world", ""}, true));
  h = header(w);
  EXPECT_EQ(h, nlohmann::json({{"rows", 3}, {"dim", kDim}, {"bytes", 3 * kDim * 4}}));
  const auto rows = payload(w, h);
  // Rows lie end to end: row 1 covers values 16 to 31.
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(norm(rows, static_cast<std::size_t>(r * kDim), kDim), 1.0, 1e-5);
  // Row 1 is "hello world" again, so it must match the single embed although its batch neighbours
  // have other lengths. The tolerance leaves room for rounding.
  for (int j = 0; j < kDim; ++j) EXPECT_NEAR(rows[static_cast<std::size_t>(kDim + j)], single[static_cast<std::size_t>(j)], 1e-5);

  send(w, embed_batch_request(std::vector<std::string>{"a"}, true));
  // This call consumes the header, so the next line passes a handmade one with the known size, 64
  // bytes, to drain the payload.
  EXPECT_EQ(header(w)["rows"], 1);
  (void)payload(w, nlohmann::json({{"bytes", kDim * 4}}));
  // An empty text still gets a row of its own.
  send(w, embed_request("", true));
  h = header(w);
  EXPECT_EQ(h["rows"], 1);
  (void)payload(w, h);

  // Shutdown: no frame, success status.
  send(w, shutdown_request());
  EXPECT_EQ(w.read_line(std::chrono::steady_clock::now() + 60s), std::nullopt);
  EXPECT_EQ(w.wait_for(60s), 0);
  EXPECT_EQ(stderr_text().find("not available"), std::string::npos);
}

TEST_F(RealWorkerTest, EndOfInputAndBadLines) {
  {
    ChildProcess w = start();
    ASSERT_TRUE(header(w).is_object()) << stderr_text();
    // Closing the worker's input without a shutdown request must also end it with status 0.
    w.close_stdin();
    EXPECT_EQ(w.read_line(std::chrono::steady_clock::now() + 60s), std::nullopt);
    EXPECT_EQ(w.wait_for(60s), 0);
  }
  {
    ChildProcess w = start();
    ASSERT_TRUE(header(w).is_object()) << stderr_text();
    send(w, "this is not json\n");
    EXPECT_EQ(w.read_line(std::chrono::steady_clock::now() + 60s), std::nullopt);  // no frame
    const auto rc = w.wait_for(60s);
    // wait_for gives an optional, so it is checked before *rc is read.
    ASSERT_TRUE(rc);
    EXPECT_NE(*rc, 0);
    EXPECT_NE(stderr_text().find("orvel-embed-worker: error:"), std::string::npos) << stderr_text();
  }
}

TEST_F(RealWorkerTest, UnavailableDeviceIsReportedOnceAndTheCpuUsed) {
  ChildProcess w = start("tiny-minilm", "cuda:0");
  ASSERT_TRUE(header(w).is_object()) << stderr_text();
  send(w, embed_request("hello", true));
  const auto h = header(w);
  EXPECT_EQ(h["dim"], kDim);
  (void)payload(w, h);
  // The worker is ended and waited for before its log is read, so a second note written late would
  // be seen too.
  w.close_stdin();
  EXPECT_EQ(w.wait_for(60s), 0);
  const std::string err = stderr_text();
  const std::string note = "device cuda:0 is not available in this runtime; using cpu";
  const auto first = err.find(note);
  ASSERT_NE(first, std::string::npos) << err;
  // The search resumes behind the first note and looks for the shorter "not available", which also
  // catches a repeat in other words.
  EXPECT_EQ(err.find("not available", first + note.size()), std::string::npos) << err;
}

TEST_F(RealWorkerTest, ModelMissingFromAnOfflineCacheEndsBeforeTheReadyFrame) {
  ChildProcess w = start("absent-model");
  EXPECT_EQ(w.read_line(std::chrono::steady_clock::now() + 60s), std::nullopt);
  const auto rc = w.wait_for(60s);
  ASSERT_TRUE(rc);
  EXPECT_NE(*rc, 0);
  EXPECT_NE(stderr_text().find("orvel-embed-worker: error:"), std::string::npos);
}

TEST_F(RealWorkerTest, ProviderEndToEnd) {
  // The provider starts the worker itself, so the cache path and the offline switch go into this
  // process's environment instead of SpawnOptions.
  orvel::testing::EnvScope env{{"HUGGINGFACE_HUB_CACHE", cache_->path().string()}, {"HF_HUB_OFFLINE", "1"}};
  WorkerProviderOptions o;
  o.worker_program = fs::path(ORVEL_EMBED_WORKER);
  o.log_dir = dir / "runtime";
  SentenceTransformersProvider p("tiny-minilm", "cpu", true, o);
  EXPECT_EQ(p.dimension(), static_cast<std::size_t>(kDim));
  const Embedding v = p.embed("hello world");
  ASSERT_EQ(v.size(), static_cast<std::size_t>(kDim));
  EXPECT_NEAR(norm(v, 0, v.size()), 1.0, 1e-5);
  const auto rows = p.embed_batch(std::vector<std::string>{"memory graph", "hello world"});
  ASSERT_EQ(rows.size(), 2u);
  // The second batch row is the text embedded alone above, so both calls must agree.
  for (int j = 0; j < kDim; ++j) EXPECT_NEAR(rows[1][static_cast<std::size_t>(j)], v[static_cast<std::size_t>(j)], 1e-5);

  // A model the offline cache does not hold: the start fails quoting the worker's error.
  SentenceTransformersProvider missing("absent-model", "cpu", true, o);
  try {
    // The constructor stands outside the try block: creating a provider for an absent model must
    // succeed, and the failure appears when the dimension is first needed.
    missing.dimension();
    FAIL();
  } catch (const EmbeddingSubprocessError& e) {
    EXPECT_NE(std::string(e.what()).find("Embedding subprocess failed to start; its stderr ends:\n"), std::string::npos)
        << e.what();
  }
}

#endif  // ORVEL_EMBED_WORKER

}  // namespace
