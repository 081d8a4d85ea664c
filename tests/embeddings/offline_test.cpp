// The model-cache offline switch against a temporary hub cache tree.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embeddings_runtime/model_writer.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/embeddings/offline_switch.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = orvel::runtime_testing;
using namespace orvel::embeddings;
using orvel::testing::EnvScope;
using orvel::testing::TempDir;

// The answer expected when every model is cached: the variable to add to the environment. An empty
// EnvMap is the other answer and means that nothing is to be added.
const EnvMap kOffline{{"HF_HUB_OFFLINE", "1"}};
// These names match what required_model_files returns for RERANK_MODEL_ID. The contents are mere
// placeholders, since the check goes by which files exist and does not parse them.
const std::map<std::string, std::string> kModelFiles{
    {"config.json", "{}"}, {"model.safetensors", "weights"}, {"vocab.txt", "[PAD]\n"}};

// Members are destroyed in reverse order, so env goes before the folder its cache variable points
// to is removed.
class OfflineSwitchTest : public ::testing::Test {
 protected:
  TempDir root;
  EnvScope env;
  OfflineSwitchTest() {
    env.set("HUGGINGFACE_HUB_CACHE", root.path().string());
    // A value inherited from the shell would count as a choice already made, and the tests that
    // expect kOffline would get an empty map.
    env.unset("HF_HUB_OFFLINE");
  }
  void cache(const std::string& repo_id, const std::map<std::string, std::string>& files = kModelFiles) {
    tw::write_hub_layout(root.path(), repo_id, files);
  }
};

TEST_F(OfflineSwitchTest, CacheRootFromTheEnvironment) {
  EXPECT_EQ(hf_cache_root(), root.path());
  // An empty variable counts as unset: the lookup falls through to HF_HOME and appends "hub" to
  // it.
  EnvScope inner{{"HUGGINGFACE_HUB_CACHE", ""}, {"HF_HOME", "/srv/hf"}};
  EXPECT_EQ(hf_cache_root(), fs::path("/srv/hf/hub"));
  inner.set("HF_HOME", "");
  inner.set("HOME", "/home/someone");
  EXPECT_EQ(hf_cache_root(), fs::path("/home/someone/.cache/huggingface/hub"));
  // With no home folder left to build a path from, the query throws instead of reporting the model
  // as not cached.
  inner.unset("HOME");
  inner.unset("USERPROFILE");
  EXPECT_THROW(models_are_cached({"all-MiniLM-L6-v2"}), orvel::base::Error);
}

TEST_F(OfflineSwitchTest, CacheFolders) {
  // A bare id has two candidate folders, while an id that names its organisation has one, with
  // "--" in place of the slash.
  EXPECT_EQ(cache_folders("all-MiniLM-L6-v2"),
            (std::vector<std::string>{"models--all-MiniLM-L6-v2", "models--sentence-transformers--all-MiniLM-L6-v2"}));
  EXPECT_EQ(cache_folders("cross-encoder/ms-marco-MiniLM-L-6-v2"),
            (std::vector<std::string>{"models--cross-encoder--ms-marco-MiniLM-L-6-v2"}));
  // Ids that yield no folder can never count as cached, which the "" and "../escape" cases of
  // DecisionTable rely on.
  EXPECT_TRUE(cache_folders("").empty());
  EXPECT_TRUE(cache_folders("../etc").empty());
}

TEST_F(OfflineSwitchTest, DecisionTable) {
  const std::string embed = "all-MiniLM-L6-v2";
  const std::string rerank(RERANK_MODEL_ID);
  // Nothing cached yet.
  EXPECT_EQ(offline_env_if_cached({embed, rerank}), EnvMap{});
  EXPECT_EQ(offline_env_if_cached({}), kOffline);  // nothing to load: nothing to fetch
  // A list holding an empty id differs from an empty list: there is a model to load, and it cannot
  // be found.
  EXPECT_EQ(offline_env_if_cached({""}), EnvMap{});

  // A bare id found only under the sentence-transformers organisation counts.
  cache("sentence-transformers/" + embed);
  EXPECT_TRUE(models_are_cached({embed}));
  EXPECT_EQ(offline_env_if_cached({embed, rerank}), EnvMap{});  // only one of two
  cache(rerank);
  EXPECT_EQ(offline_env_if_cached({embed, rerank}), kOffline);
  EXPECT_EQ(offline_env_if_cached({embed, rerank, "../escape"}), EnvMap{});

  // A choice already in the environment stands, whatever its value.
  for (const char* value : {"0", "", "1", "false"}) {
    EnvScope set{{"HF_HUB_OFFLINE", value}};
    EXPECT_EQ(offline_env_if_cached({embed, rerank}), EnvMap{}) << value;
  }
  // With an explicit map only that map is consulted for the key.
  {
    EnvScope set{{"HF_HUB_OFFLINE", "0"}};
    // This map has no cache variable either, yet the models are found, so the cache root still
    // comes from the process settings.
    const EnvMap without{{"PATH", "/bin"}};
    EXPECT_EQ(offline_env_if_cached({embed, rerank}, &without), kOffline);
  }
  // The scope above has ended, so the key is unset again outside this map and the map alone causes
  // the empty answer.
  const EnvMap with{{"HF_HUB_OFFLINE", "0"}};
  EXPECT_EQ(offline_env_if_cached({embed, rerank}, &with), EnvMap{});
}

TEST_F(OfflineSwitchTest, ASnapshotCountsOnlyWithTheFilesTheRuntimeLoads) {
  const std::string id = "org/model";
  const fs::path snapshots = root / "models--org--model" / "snapshots";
  fs::create_directories(snapshots / "rev-empty");
  EXPECT_FALSE(models_are_cached({id}));
  tw::write_file(snapshots / "rev-partial" / "README.md", "hi");
  EXPECT_FALSE(models_are_cached({id}));  // a file, but not the model
  tw::write_file(snapshots / "rev-partial" / "config.json", "{}");
  // One revision is filled step by step, so the weights written last are the single change that
  // turns the answer to true.
  tw::write_file(snapshots / "rev-partial" / "vocab.txt", "x");
  EXPECT_FALSE(models_are_cached({id}));  // still no weights
  tw::write_file(snapshots / "rev-partial" / "model.safetensors", "w");
  EXPECT_TRUE(models_are_cached({id}));

  // Plain files directly under snapshots/ are no snapshot.
  const fs::path other = root / "models--org--other" / "snapshots";
  tw::write_file(other / "config.json", "{}");
  EXPECT_FALSE(models_are_cached({"org/other"}));
  EXPECT_EQ(required_model_files(RERANK_MODEL_ID),
            (std::vector<std::string>{"config.json", "model.safetensors", "vocab.txt"}));
}

TEST_F(OfflineSwitchTest, ApplyWritesTheProcessEnvironmentOnlyWhenAllowed) {
  cache("sentence-transformers/all-MiniLM-L6-v2");
  {
    EnvScope set{{"HF_HUB_OFFLINE", "0"}};
    EXPECT_EQ(apply_offline_decision({"all-MiniLM-L6-v2"}), EnvMap{});
  }
  // The fixture's unset may not reach what getenv reads. With a value already there, the checks
  // below could not show who wrote it.
  if (std::getenv("HF_HUB_OFFLINE") != nullptr) GTEST_SKIP() << "HF_HUB_OFFLINE is set in this environment";
  EXPECT_EQ(apply_offline_decision({"all-MiniLM-L6-v2"}), kOffline);
  const char* now = std::getenv("HF_HUB_OFFLINE");
  ASSERT_NE(now, nullptr);
  EXPECT_STREQ(now, "1");
  // The call wrote to the real environment, so the key is removed by hand; left behind, it would
  // make a repeated run in this process skip.
  orvel::base::unset_process_env("HF_HUB_OFFLINE");
}

}  // namespace
