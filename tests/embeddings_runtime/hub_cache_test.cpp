/*
 * Checks how the hub cache is located, named and searched: environment variables pick the root,
 * model ids turn into folder names, and a snapshot counts only when the needed files can be
 * reached. The snapshot test builds its cache in a temporary folder with write_hub_layout and then
 * alters it step by step, so its checks depend on the order in which they run.
 */
#include <gtest/gtest.h>

#include "embeddings_runtime/model_writer.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/embeddings/runtime/hub_cache.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace rt = orvel::embeddings::runtime;
namespace tw = orvel::runtime_testing;
namespace fs = std::filesystem;

// HUGGINGFACE_HUB_CACHE is taken as it stands, HF_HOME gets "hub" appended, and HOME gets
// ".cache/huggingface/hub". USERPROFILE has to go as well before the last check, which expects an
// error once no variable is left to name a root.
TEST(HubCacheTest, CacheRootFollowsTheHubsVariables) {
  orvel::testing::EnvScope env;
  env.set("HUGGINGFACE_HUB_CACHE", "/c/hub");
  env.set("HF_HOME", "/h");
  env.set("HOME", "/home/u");
  EXPECT_EQ(rt::hub_cache_root(), fs::path("/c/hub"));
  env.set("HUGGINGFACE_HUB_CACHE", "");  // empty: ignored
  EXPECT_EQ(rt::hub_cache_root(), fs::path("/h/hub"));
  env.unset("HUGGINGFACE_HUB_CACHE");
  env.set("HF_HOME", "");
  EXPECT_EQ(rt::hub_cache_root(), fs::path("/home/u/.cache/huggingface/hub"));
  env.unset("HF_HOME");
  env.unset("HOME");
  env.unset("USERPROFILE");
  EXPECT_THROW(rt::hub_cache_root(), orvel::base::Error);
}

TEST(HubCacheTest, ModelIdsAndFolders) {
  EXPECT_EQ(rt::cache_folders("all-MiniLM-L6-v2"),
            (std::vector<std::string>{"models--all-MiniLM-L6-v2", "models--sentence-transformers--all-MiniLM-L6-v2"}));
  EXPECT_EQ(rt::cache_folders("cross-encoder/ms-marco-MiniLM-L-6-v2"),
            (std::vector<std::string>{"models--cross-encoder--ms-marco-MiniLM-L-6-v2"}));
  EXPECT_EQ(rt::hub_repo_id("all-MiniLM-L6-v2"), "sentence-transformers/all-MiniLM-L6-v2");
  EXPECT_EQ(rt::hub_repo_id("org/m_1.5"), "org/m_1.5");
  // "a--b" is refused because "/" becomes "--" in folder names: "a--b" and "a/b" would both map to
  // "models--a--b".
  for (const char* bad : {"", "/etc", "../x", "a/../b", "..", "a/b/c", "a\\b", "C:x", "a/", "/a", ".hidden",
                          "a--b", "a b", "a/.git", "-x", "x\n"}) {
    EXPECT_THROW(rt::validate_model_id(bad), orvel::base::ValueError) << bad;
  }
  EXPECT_THROW(rt::validate_model_id(std::string(97, 'a')), orvel::base::ValueError);
  for (const char* bad : {"", "/abs", "../x", "a/../b", "a//b", "a/", ".", "a\\b"}) {
    EXPECT_THROW(rt::validate_repo_file_name(bad), orvel::base::ValueError) << bad;
  }
  EXPECT_NO_THROW(rt::validate_repo_file_name("1_Pooling/config.json"));
}

TEST(HubCacheTest, OfflineSwitchReadsAsTheHubDoes) {
  orvel::testing::EnvScope env;
  env.unset("TRANSFORMERS_OFFLINE");
  for (const auto& [value, offline] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"ON", true}, {"yes", true}, {"True", true}, {"0", false}, {"", false}, {"off", false}}) {
    env.set("HF_HUB_OFFLINE", value);
    EXPECT_EQ(rt::hub_offline(), offline) << value;
  }
  // Either variable alone is enough to go offline, so both must be unset for the false result.
  env.unset("HF_HUB_OFFLINE");
  EXPECT_FALSE(rt::hub_offline());
  env.set("TRANSFORMERS_OFFLINE", "1");
  EXPECT_TRUE(rt::hub_offline());
}

TEST(HubCacheTest, FindsCompleteSnapshots) {
  orvel::testing::TempDir root;
  orvel::testing::EnvScope env{{"HUGGINGFACE_HUB_CACHE", root.path().string()}};
  const std::vector<std::string> need = {"config.json", "1_Pooling/config.json"};
  EXPECT_FALSE(rt::is_cached("m", need));

  // Under the sentence-transformers folder of a bare id, through links into blobs/.
  const auto snap = tw::write_hub_layout(root.path(), "sentence-transformers/m",
                                         {{"config.json", "{}"}, {"1_Pooling/config.json", "{}"}}, "aaaa");
  // The bare id "m" finds the snapshot although its folder is named for "sentence-transformers/m".
  EXPECT_EQ(rt::find_snapshot("m", need), snap);
  EXPECT_FALSE(rt::is_cached("m", {"config.json", "vocab.txt"}));

  // A dangling link does not count.
  fs::remove(root.path() / "models--sentence-transformers--m" / "blobs" / orvel::base::sha256_hex("{}"));
  // Both files hold "{}", so both links pointed at the one blob that was just removed.
  EXPECT_FALSE(rt::is_cached("m", need));

  // refs/main wins over a newer complete snapshot; without it the complete one is found.
  const auto a = tw::write_hub_layout(root.path(), "org/x", {{"config.json", "1"}}, "rev-a");
  const auto b = tw::write_hub_layout(root.path(), "org/x", {{"config.json", "2"}}, "rev-b");
  // Each write_hub_layout call points refs/main at its own commit, so it names rev-b here until
  // this line sets it back. The trailing newline must not become part of the revision name.
  tw::write_file(root.path() / "models--org--x" / "refs" / "main", "rev-a\n");
  EXPECT_EQ(rt::find_snapshot("org/x", {"config.json"}), a);
  // A ref that would climb out of the snapshots folder must not stop the search; either snapshot
  // is accepted here.
  tw::write_file(root.path() / "models--org--x" / "refs" / "main", "../../../etc");
  EXPECT_TRUE(rt::find_snapshot("org/x", {"config.json"}).has_value());
  // refs/main now names a revision that is gone, so the search has to fall back to rev-b.
  fs::remove_all(a);
  tw::write_file(root.path() / "models--org--x" / "refs" / "main", "rev-a");
  EXPECT_EQ(rt::find_snapshot("org/x", {"config.json"}), b);

  // An empty snapshots folder, or a revision folder lacking the file: not cached.
  fs::create_directories(root.path() / "models--org--y" / "snapshots" / "r1");
  EXPECT_FALSE(rt::is_cached("org/y", {"config.json"}));
}
