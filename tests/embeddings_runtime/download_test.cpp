// Fetching from a hub served by a local test server: never the internet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "embeddings_runtime/model_writer.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/embeddings/runtime/errors.hpp"
#include "orvel/embeddings/runtime/hub_download.hpp"
#include "orvel/embeddings/runtime/sentence_encoder.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace rt = orvel::embeddings::runtime;
namespace tw = orvel::runtime_testing;
namespace fs = std::filesystem;

namespace {

// One value in three roles: the X-Repo-Commit header, a revision the fake hub accepts besides
// "main", and the name of the snapshot directory.
const std::string kCommit = "c0ffee0123456789abcdef0123456789abcdef01";

// spec.vocab has to equal the number of tokens written to vocab.txt, seven here, since it sets the
// vocabulary size of the config and of the random weights.
std::map<std::string, std::string> tiny_sentence_model() {
  tw::BertSpec spec;
  spec.vocab = 7;
  spec.layers = 1;
  auto files = tw::sentence_model_configs(spec.hidden, 32, true);
  for (auto& [k, v] : tw::tokenizer_configs(512)) files[k] = v;
  files["config.json"] = tw::config_json(spec, false);
  files["vocab.txt"] = tw::vocab_text({"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world"});
  files["model.safetensors"] = tw::safetensors_bytes(tw::random_bert(spec, 5, "", false));
  return files;
}

// Serves one repository, "sentence-transformers/tiny", the way the hub does:
// small files directly with their ETag, large ones through a redirect to a
// content server with X-Linked-Etag (their SHA-256) and X-Linked-Size.
class FakeHub {
 public:
  // Each value except None spoils one aspect of the replies; the handlers read it per request, so
  // a test can switch it while the server runs.
  enum class Fault { None, Corrupt, Interrupt, WrongSize, FileRedirect, BadEtag, ServerError, NoCommit };

  explicit FakeHub(std::map<std::string, std::string> files) : files_(std::move(files)) {
    // The captures are repository, revision and file name. The last one accepts slashes, so a
    // nested name such as 1_Pooling/config.json arrives whole.
    server_.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      const std::string repo = req.matches[1], rev = req.matches[2], name = req.matches[3];
      auto it = files_.find(name);
      // Both the branch name and the commit are accepted, so a client may resolve "main" once and
      // fetch the rest by commit. This 404 comes before the fault checks, so an absent file looks
      // the same under every fault.
      if (repo != "sentence-transformers/tiny" || (rev != "main" && rev != kCommit) || it == files_.end()) {
        res.status = 404;
        res.set_header("X-Error-Code", "EntryNotFound");
        res.set_content("Entry not found", "text/plain");
        return;
      }
      if (fault == Fault::ServerError) {
        res.status = 500;
        return;
      }
      if (fault != Fault::NoCommit) res.set_header("X-Repo-Commit", kCommit);
      const std::string sha = orvel::base::sha256_hex(it->second);
      if (name == "model.safetensors") {
        // The cached blob of this file is named after its hash, as the layout test checks. BadEtag
        // puts a relative path where that hash belongs, and the download must be refused.
        res.set_header("X-Linked-Etag", "\"" + (fault == Fault::BadEtag ? std::string("../../../evil") : sha) + "\"");
        // WrongSize announces 10 bytes more than the content server will send.
        res.set_header("X-Linked-Size",
                       std::to_string(it->second.size() + (fault == Fault::WrongSize ? 10 : 0)));
        res.set_redirect(fault == Fault::FileRedirect ? "file:///etc/hostname" : "/cdn/" + sha + "?sig=1", 302);
        return;
      }
      // Small files carry a 40-digit ETag, cut from the hash, unlike the full 64 digits announced
      // for the large file.
      res.set_header("ETag", "\"" + sha.substr(0, 40) + "\"");
      res.set_content(it->second, "application/octet-stream");
    });
    server_.Get(R"(/cdn/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      std::string body = files_.at("model.safetensors");
      if (req.matches[1] != orvel::base::sha256_hex(body)) {
        res.status = 404;
        return;
      }
      // Differs from the hash on purpose: the expected hash is the one in the first reply's
      // X-Linked-Etag, not the ETag of the content server.
      res.set_header("ETag", "\"cdn-etag-not-the-hash\"");
      // Flips bits of the middle byte and keeps the length, so a size check passes and the hash
      // has to reveal the damage.
      if (fault == Fault::Corrupt) body[body.size() / 2] ^= 0x55;
      if (fault == Fault::Interrupt) {
        // The provider runs after this handler has returned, when body no longer exists. The
        // lambda therefore shares ownership of a copy.
        const auto data = std::make_shared<std::string>(body);
        // The full size is announced, but the first call sends half of it. The next call has
        // offset > 0 and returns false, which drops the connection.
        res.set_content_provider(data->size(), "application/octet-stream",
                                 [data](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;  // the connection drops half-way
                                   sink.write(data->data(), data->size() / 2);
                                   return true;
                                 });
        return;
      }
      res.set_content(body, "application/octet-stream");
    });
    // Binding comes before the thread starts, so port_ is known and fixed by the time endpoint()
    // can be called. The wait below keeps a test from connecting before the server is listening.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeHub() {
    // stop() must come first: it makes listen_after_bind() return, and join() would otherwise wait
    // forever.
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Atomic because the server's threads use both fields while the test thread reads the count and
  // sets the fault.
  std::atomic<int> requests{0};
  std::atomic<Fault> fault{Fault::None};

 private:
  // Read by the handlers without a lock, which holds as long as nothing changes the map after
  // construction.
  std::map<std::string, std::string> files_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A cache root with the offline switches cleared and the hub pointed at `hub`.
struct Cache {
  orvel::testing::TempDir root;
  orvel::testing::EnvScope env;
  explicit Cache(const FakeHub& hub) {
    env.set("HUGGINGFACE_HUB_CACHE", root.path().string());
    env.set("HF_ENDPOINT", hub.endpoint());
    // Cleared so that a setting on the machine running the tests cannot turn the downloads off.
    env.unset("HF_HUB_OFFLINE");
    env.unset("TRANSFORMERS_OFFLINE");
  }
  // The bare id "tiny" is looked up under sentence-transformers, and the slash of the full id
  // becomes "--" in the folder name.
  fs::path folder() const { return root.path() / "models--sentence-transformers--tiny"; }
  // Whatever a failed download may leave: no snapshot, no ref, no temporaries.
  void expect_nothing_cached(const std::string& what) const {
    EXPECT_FALSE(rt::is_cached("tiny", {"config.json"})) << what;
    // With an error_code, exists() reports a missing path as false and does not throw; the folder
    // may never have been created.
    std::error_code ec;
    // An empty snapshots directory is accepted. Finished blobs are not objected to either: below,
    // names are checked only for leftovers of unfinished work.
    EXPECT_TRUE(!fs::exists(folder() / "snapshots", ec) || fs::is_empty(folder() / "snapshots", ec)) << what;
    EXPECT_FALSE(fs::exists(folder() / "refs" / "main", ec)) << what;
    if (fs::exists(folder(), ec)) {
      for (const auto& e : fs::recursive_directory_iterator(folder())) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find("incomplete"), std::string::npos) << what << ": " << e.path();
        EXPECT_EQ(name.find("tmp"), std::string::npos) << what << ": " << e.path();
        EXPECT_NE(name, "evil") << what;
      }
    }
    EXPECT_FALSE(fs::exists(root.path() / "evil", ec)) << what;
  }
};

}  // namespace

TEST(HubDownloadTest, FetchesIntoTheHubLayoutAndThenLoadsOffline) {
  const auto files = tiny_sentence_model();
  FakeHub hub(files);
  Cache cache(hub);

  auto enc = rt::SentenceEncoder::load("tiny");  // not cached: fetched through HF_ENDPOINT
  EXPECT_EQ(enc.dimension(), 16u);
  const int fetched = hub.requests.load();
  EXPECT_EQ(fetched, 9);  // 8 files, one of them through a redirect

  // The hub client's layout: refs/main, a snapshot of links into blobs/.
  std::ifstream ref(cache.folder() / "refs" / "main");
  std::string rev;
  // Extraction with >> skips whitespace, so the comparison holds with or without a newline at the
  // end of the ref.
  ref >> rev;
  EXPECT_EQ(rev, kCommit);
  const fs::path snap = cache.folder() / "snapshots" / kCommit;
  for (const auto& [name, content] : files) {
    EXPECT_TRUE(fs::is_symlink(snap / name)) << name;
    // Reading through the link shows that it resolves to the right blob, not merely that a link
    // exists.
    std::ifstream in(snap / name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << name;
  }
  EXPECT_TRUE(fs::exists(cache.folder() / "blobs" / orvel::base::sha256_hex(files.at("model.safetensors"))));

  // From now on no request: local only, and with the hub switched offline.
  orvel::testing::TempDir src;
  // A plain directory gives the expected vector without involving the cache or the hub.
  tw::write_dir(src.path(), files);
  const auto want = rt::SentenceEncoder::load_directory(src.path()).encode_one("hello world");
  EXPECT_EQ(rt::SentenceEncoder::load("tiny", rt::LoadOptions::cache_only()).encode_one("hello world"), want);
  cache.env.set("HF_HUB_OFFLINE", "1");
  EXPECT_EQ(rt::SentenceEncoder::load("tiny").encode_one("hello world"), want);
  // The unchanged count proves that neither cached load sent a request.
  EXPECT_EQ(hub.requests.load(), fetched);
}

TEST(HubDownloadTest, OptionalFilesMayBeMissingRequiredOnesMayNot) {
  // The hub answers 404 for an erased file. For these two the download carries on without them;
  // for vocab.txt below it must fail as a whole.
  auto files = tiny_sentence_model();
  files.erase("special_tokens_map.json");
  files.erase("sentence_bert_config.json");
  {
    FakeHub hub(files);
    Cache cache(hub);
    const auto snap = rt::download_model("tiny", rt::sentence_model_files());
    EXPECT_TRUE(fs::exists(snap / "model.safetensors"));
    EXPECT_FALSE(fs::exists(snap / "special_tokens_map.json"));
    // Without sentence_bert_config.json: the tokenizer's 512, cut to the 64 positions.
    EXPECT_EQ(rt::SentenceEncoder::load("tiny", rt::LoadOptions::cache_only()).max_seq_length(), 64u);
  }
  files.erase("vocab.txt");
  // A new hub and an empty cache are needed here: the first pair left its scope, and a cache that
  // already held the model could hide the missing file.
  FakeHub hub(files);
  Cache cache(hub);
  EXPECT_THROW(rt::download_model("tiny", rt::sentence_model_files()), rt::DownloadError);
  cache.expect_nothing_cached("required file missing");
}

TEST(HubDownloadTest, RefusedTransfersLeaveNothingCached) {
  const auto files = tiny_sentence_model();
  FakeHub hub(files);
  using F = FakeHub::Fault;
  const std::vector<std::pair<F, const char*>> faults = {
      {F::Corrupt, "checksum mismatch"},       {F::Interrupt, "interrupted transfer"},
      {F::WrongSize, "size mismatch"},         {F::FileRedirect, "redirect to a local file"},
      {F::BadEtag, "ETag naming a path"},      {F::ServerError, "server error"},
      {F::NoCommit, "no commit header"},
  };
  for (const auto& [fault, what] : faults) {
    // Each fault gets an empty cache, so nothing from the good download that ends the previous
    // round can satisfy this one.
    Cache cache(hub);
    hub.fault = fault;
    rt::DownloadOptions o;
    o.endpoint = hub.endpoint();
    EXPECT_THROW(rt::download_model("tiny", rt::sentence_model_files(), o), rt::DownloadError) << what;
    cache.expect_nothing_cached(what);
    // ... and a later good download still works.
    hub.fault = F::None;
    EXPECT_NO_THROW(rt::download_model("tiny", rt::sentence_model_files(), o)) << what;
    // Compares against the required names, since optional files do not decide whether a model
    // counts as cached.
    EXPECT_TRUE(rt::is_cached("tiny", rt::required_names(rt::sentence_model_files()))) << what;
  }
}

TEST(HubDownloadTest, OfflineNeverTouchesTheNetwork) {
  FakeHub hub(tiny_sentence_model());
  Cache cache(hub);
  cache.env.set("HF_HUB_OFFLINE", "1");
  EXPECT_THROW(rt::SentenceEncoder::load("tiny"), rt::ModelNotCachedError);
  EXPECT_THROW(rt::download_model("tiny", rt::sentence_model_files()), rt::ModelNotCachedError);
  // With the variable gone, cache_only() has to prevent the download by itself.
  cache.env.unset("HF_HUB_OFFLINE");
  EXPECT_THROW(rt::SentenceEncoder::load("tiny", rt::LoadOptions::cache_only()), rt::ModelNotCachedError);
  EXPECT_THROW(rt::SentenceEncoder::load("../tiny"), orvel::base::ValueError);
  // Covers all the refusals above, the malformed id "../tiny" included: each came before a request
  // was sent.
  EXPECT_EQ(hub.requests.load(), 0);
}

TEST(HubDownloadTest, EndpointMustBeHttp) {
  rt::DownloadOptions o;
  o.endpoint = "file:///tmp/hub";
  EXPECT_THROW(rt::hub_endpoint(o), orvel::base::ValueError);
  // The trailing slash is removed, so that a path starting with "/" can be appended without
  // doubling it.
  o.endpoint = "https://mirror.example/";
  EXPECT_EQ(rt::hub_endpoint(o), "https://mirror.example");
}
