/*
 * Checks how a short library name becomes a file path, how that file is opened and its symbols
 * looked up, and how the home directory is chosen. The search tests lay out empty files and loader
 * configuration in a temporary folder, so their results don't depend on what is installed. Tests
 * that change the environment do so through a scope object declared first. Only the opening test
 * uses a real library, and it skips that half when none is found.
 */
#include "orvel/platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "orvel/platform/process.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = orvel::platform;
using orvel::testing::EnvScope;
using orvel::testing::TempDir;

namespace {

TEST(SharedLibrarySearch, FindsLibFilesByShortNameInFolderOrder) {
  TempDir tmp;
  tmp.write("a/libother.so", "");
  tmp.write("a/liboqs.a", "");
  tmp.write("a/liboqsx.so", "");
  tmp.write("b/liboqs.so.5", "");
  tmp.write("b/liboqs.so.5.1", "");
  tmp.write("c/liboqs.so", "");
  const std::vector<fs::path> dirs = {tmp / "missing", tmp / "a", tmp / "b", tmp / "c"};
  // The missing folder is passed over, and nothing in a matches: other name, static archive,
  // longer name. Folder b then wins over the unversioned file in c because folder order decides
  // first, and within b liboqs.so.5 goes before liboqs.so.5.1.
  EXPECT_EQ(platform::find_shared_library_in("oqs", dirs), tmp / "b" / "liboqs.so.5");
  EXPECT_EQ(platform::find_shared_library_in("oqs", {tmp / "c", tmp / "b"}), tmp / "c" / "liboqs.so");
  // "liboqs" as a short name means a file named libliboqs.so*.
  EXPECT_FALSE(platform::find_shared_library_in("liboqs", dirs).has_value());
  EXPECT_FALSE(platform::find_shared_library_in("oqs", {tmp / "a"}).has_value());
}

TEST(SharedLibrarySearch, LdSoConfFollowsIncludes) {
  TempDir tmp;
  tmp.write("conf.d/b.conf", "/opt/b\n");
  tmp.write("conf.d/a.conf", "# a comment\n/opt/a   # trailing comment\n\n");
  tmp.write("conf.d/skip.txt", "/opt/never\n");
  tmp.write("ld.so.conf", "/opt/first\ninclude conf.d/*.conf\nhwcap 0 nosegneg\n/opt/last\n");
  // The relative include pattern resolves against the configuration file's own folder, and its
  // matches come in name order, a before b, although b.conf was written first. They land where the
  // include line stands, between /opt/first and /opt/last.
  EXPECT_EQ(platform::ld_so_conf_dirs(tmp / "ld.so.conf"),
            (std::vector<fs::path>{"/opt/first", "/opt/a", "/opt/b", "/opt/last"}));
  EXPECT_TRUE(platform::ld_so_conf_dirs(tmp / "none.conf").empty());

  // A file that includes itself must not recurse forever. Only a non-empty result is required, so
  // how often /opt/x appears is left open.
  tmp.write("loop.conf", "/opt/x\ninclude " + (tmp / "loop.conf").string() + "\n");
  EXPECT_FALSE(platform::ld_so_conf_dirs(tmp / "loop.conf").empty());
}

TEST(SharedLibrarySearch, LdLibraryPathComesFirst) {
  EnvScope env;
  // The empty entry between the two colons must yield no folder, so /opt/two is second.
  env.set("LD_LIBRARY_PATH", "/opt/one::/opt/two");
  const auto dirs = platform::shared_library_search_dirs();
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], "/opt/one");
  EXPECT_EQ(dirs[1], "/opt/two");
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), fs::path("/usr/lib")), dirs.end());
}

TEST(SharedLibrary, OpensByPathAndReportsTheLoadersReason) {
  TempDir tmp;
  const fs::path bad = tmp.write("libbad.so", "not a library");
  try {
    platform::open_shared_library(bad);
    FAIL() << "opened a file that is not a library";
  } catch (const platform::SharedLibraryError& e) {
    EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
  }
  const auto libz = platform::find_shared_library("z");
  if (!libz) GTEST_SKIP() << "no libz on this machine";
  void* handle = platform::open_shared_library(*libz);
  EXPECT_NE(platform::shared_library_symbol(handle, "zlibVersion"), nullptr);
  // An unknown symbol gives null, not an exception.
  EXPECT_EQ(platform::shared_library_symbol(handle, "no_such_function_here"), nullptr);
}

TEST(HomeDirectory, HomeVariableFirst) {
  EnvScope env;
  env.set("HOME", "/home/someone");
  EXPECT_EQ(platform::user_home_directory(), "/home/someone");
  // An empty HOME counts as unset, so another source must supply the folder.
  env.set("HOME", "");
  EXPECT_FALSE(platform::user_home_directory().empty());
}

}  // namespace
