// Versions, package names, the checksum manifest, the change-log slice and
// package verification.
#include <gtest/gtest.h>

#include <fstream>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/update/update.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace up = orvel::update;

// Flattens the map in its iteration order, so a comparison against a vector checks the order of
// the entries as well as their content. The manifest tests depend on this, because a name must
// stay at the place where it first appeared.
std::vector<std::pair<std::string, std::string>> entries(const up::NameMap& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}

// Runs f and turns its outcome into a string, so a refusal can be compared word for word. Only
// UpdateError is caught; an exception of another type leaves this helper and fails the calling
// test, which means each use also checks the error type.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const up::UpdateError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(UpdateVersions, CompareTable) {
  // Missing or empty pieces count as zero, so "1..2" equals "1.0.2", and text after a piece's
  // leading digits is dropped, so "1.2.0rc1" ties with "1.2.0". Leading lower-case "v"s are
  // skipped but "V" is not: "V1.2" has no digits in its first piece, reads as 0.2 and sorts below
  // 1.2.
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.10", "1.2.9", 1},
      {"v1.2", "1.2.0", 0},
      {"1.2.0rc1", "1.2.0", 0},
      {"1.2.0rc1", "1.2.1", -1},
      {"1.2", "1.2.0.1", -1},
      {"1.02", "1.2", 0},
      {"1..2", "1.0.2", 0},
      {"V1.2", "1.2", -1},
      {"vv1.2", "1.2", 0},
      {"", "0.0", 0},
      {" 1.2 ", "1.2", 0},
      {"2.0.dev3", "2.0", 0},
      {"1.2-3", "1.2", 0},
      // Digit runs of any length compare as numbers, leading zeros aside.
      {"1.123456789012345678901234567890", "1.123456789012345678901234567889", 1},
      {"1.99999999999999999999", "1.100000000000000000000", -1},
      {"1.000000000000000000000000007", "1.7", 0},
  };
  // Each row runs in both directions, which pins the sign symmetry: a row wanting 1 must give -1
  // when swapped, and a tie must stay 0.
  for (const auto& c : cases) {
    EXPECT_EQ(up::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(up::compare_versions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UpdateVersions, PackageFileNames) {
  // The name comes back lower-cased with "_" turned into "-", the form in which "Orvel_Weave" and
  // "orvel-weave" are one package.
  EXPECT_EQ(up::parse_package_filename("Orvel_Weave-2.0.1-t-a-p.whl"), std::make_pair(std::string("orvel-weave"),
                                                                                       std::string("2.0.1")));
  // A sixth piece between version and tags is accepted, and it does not become part of the
  // version.
  EXPECT_EQ(up::parse_package_filename("orvel-2.0.1-1-t-a-p.whl"), std::make_pair(std::string("orvel"),
                                                                                   std::string("2.0.1")));
  EXPECT_EQ(error_of([] { up::parse_package_filename("orvel-2.0.1-t-a.whl"); }),
            "malformed wheel filename: 'orvel-2.0.1-t-a.whl'");
  // The ending is matched by exact case, so ".WHL" is refused as not being a wheel at all, while
  // ".whl" on its own passes that test and then fails for lack of pieces.
  EXPECT_EQ(error_of([] { up::parse_package_filename("orvel-2.0.1-t-a-p.WHL"); }),
            "not a wheel filename: 'orvel-2.0.1-t-a-p.WHL'");
  EXPECT_EQ(error_of([] { up::parse_package_filename(".whl"); }), "malformed wheel filename: '.whl'");
  // A name holding a single quote is reported in double quotes, so the exact message depends on
  // the text being quoted.
  EXPECT_EQ(error_of([] { up::parse_package_filename("it's.tar.gz"); }), "not a wheel filename: \"it's.tar.gz\"");
}

// x is listed twice, first with digest a and then with b. The later digest wins but x keeps its
// first position ahead of y. The input also covers a tab, one space and two spaces as separators,
// and an upper-case digest that is stored in lower case.
TEST(UpdateManifest, ParsesEntriesInFirstOrder) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const std::string text = "# comment\n\n" + a + "  x-1-a-b-c.whl\n   # indented comment\n" + upper +
                           "\ty-1-a-b-c.whl\n" + b + " x-1-a-b-c.whl\n";
  const auto m = up::parse_checksums(text);
  EXPECT_EQ(entries(m), (std::vector<std::pair<std::string, std::string>>{
                            {"x-1-a-b-c.whl", b}, {"y-1-a-b-c.whl", orvel::base::ascii_lower(upper)}}));
  // CR LF line ends read the same.
  std::string crlf;
  // Both arms of the conditional have to be std::string, since a two-character literal and a char
  // have no common type that would append correctly.
  for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(entries(up::parse_checksums(crlf)), entries(m));
  // A leading "*" stays part of the name.
  EXPECT_EQ(entries(up::parse_checksums(c + " *z.whl")).front().first, "*z.whl");
}

TEST(UpdateManifest, RefusalsNameTheLine) {
  const std::string good(64, 'a');
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "checksum manifest is empty"},
      {"# only\n\n   \n", "checksum manifest is empty"},
      {"\n# c\n" + std::string(63, 'a') + " x.whl\n", "malformed sha256 on line 3: '" + std::string(63, 'a') +
                                                          " x.whl'"},
      {std::string(63, 'a') + "g x.whl", "malformed sha256 on line 1: '" + std::string(63, 'a') + "g x.whl'"},
      {good + " x.whl extra", "malformed checksum line 1: '" + good + " x.whl extra'"},
      {good, "malformed checksum line 1: '" + good + "'"},
      // The untrimmed line in its quoted form.
      {"\n  " + good + " it's.whl x\t", "malformed checksum line 2: \"  " + good + " it's.whl x\\t\""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { up::parse_checksums(c.text); }), c.error) << c.text;
}

TEST(UpdateManifest, LatestVersions) {
  // Versions are compared by number, so 1.10.0 beats 1.9.0 although it sorts lower as text.
  // 1.10.0rc1 ties with 1.10.0, and a tie leaves the version found earlier in place.
  up::NameMap m;
  m.insert_or_assign("orvel-1.9.0-a-b-c.whl", "x");
  m.insert_or_assign("other-0.1-a-b-c.whl", "x");
  m.insert_or_assign("orvel-1.10.0-a-b-c.whl", "x");
  m.insert_or_assign("orvel-1.10.0rc1-a-b-c.whl", "x");
  EXPECT_EQ(entries(up::latest_versions(m)),
            (std::vector<std::pair<std::string, std::string>>{{"orvel", "1.10.0"}, {"other", "0.1"}}));
  // One name that is not a wheel makes the whole call fail; it is not skipped.
  m.insert_or_assign("orvel-1.10.0.tar.gz", "x");
  EXPECT_EQ(error_of([&] { up::latest_versions(m); }), "not a wheel filename: 'orvel-1.10.0.tar.gz'");
}

TEST(UpdateChangelog, SliceBetweenVersions) {
  const std::string log =
      "# Changelog\nintro text\n\n## [1.4.0]\n- four\n\n## [1.3.0] - 2025-02-01\n- three\n\n## Unreleased\n"
      "- pending\n### Added\n- more\n\n## v1.2.0\n- two\n  ## 1.1.5 indented\n##1.1.6\n## [ ]\n\n## [1.1.0]\n"
      "- one\n## 1.0.0\n- zero\n";
  // The lower bound is excluded and the upper included: 1.4.0 is passed over, 1.3.0 starts the
  // slice and 1.1.0 ends it. Headings without a version, such as "Unreleased" or "[ ]", and lines
  // that are indented or lack the space after "##" stay as text of the current section. Trailing
  // line ends are trimmed.
  EXPECT_EQ(up::changelog_slice(log, "1.1.0", "1.3.0"),
            "## [1.3.0] - 2025-02-01\n- three\n\n## Unreleased\n- pending\n### Added\n- more\n\n"
            "## v1.2.0\n- two\n  ## 1.1.5 indented\n##1.1.6\n## [ ]");
  EXPECT_EQ(up::changelog_slice(log, "1.3.0", "1.3.0"), "");
  EXPECT_EQ(up::changelog_slice(log, "0.9", "1.0.0"), "## 1.0.0\n- zero");
  EXPECT_EQ(up::changelog_slice("no headings\r\nat all", "0", "9"), "");
}

TEST(UpdateVerify, ChecksEveryFileAgainstTheManifest) {
  orvel::testing::TempDir dir;
  const auto a = dir.write("a-1-x-y-z.whl", "alpha");
  const auto b = dir.write("b-1-x-y-z.whl", "beta");
  up::NameMap m;
  m.insert_or_assign("a-1-x-y-z.whl", orvel::base::sha256_hex("alpha"));
  m.insert_or_assign("b-1-x-y-z.whl", orvel::base::sha256_hex("beta"));
  EXPECT_NO_THROW(up::verify_packages({a, b}, m));
  EXPECT_NO_THROW(up::verify_packages({}, m));

  // The content matches the listed "a-1" file, so only the spelling of the name can cause the
  // refusal: the lookup is case-sensitive.
  const auto upper = dir.write("A-1-x-y-z.whl", "alpha");
  EXPECT_EQ(error_of([&] { up::verify_packages({upper}, m); }),
            "downloaded wheel A-1-x-y-z.whl is not in the release manifest; refusing to install it");

  m.insert_or_assign("a-1-x-y-z.whl", std::string(64, '0'));
  // The first mismatch ends the check; the second file (missing) is never read.
  EXPECT_EQ(error_of([&] { up::verify_packages({a, dir / "b-1-x-y-z.whl.gone"}, m); }),
            "checksum mismatch for a-1-x-y-z.whl: the release manifest says " + std::string(64, '0') +
                " but the downloaded file is " + orvel::base::sha256_hex("alpha"));
  // The name is now listed, so the failure has to come from reading the absent file. It must still
  // surface as UpdateError, but its wording is left open.
  m.insert_or_assign("gone-1-x-y-z.whl", std::string(64, '0'));
  EXPECT_NE(error_of([&] { up::verify_packages({dir / "gone-1-x-y-z.whl"}, m); }), "<no error>");
}

TEST(UpdateBaseUrl, DefaultTrailingSlashAndHttpsOnly) {
  orvel::testing::EnvScope env;
  const std::string var(up::ENV_BASE_URL);
  env.unset(var);
  EXPECT_EQ(up::_base_url(), up::DEFAULT_BASE_URL);
  // An empty value counts as unset and gives the default.
  env.set(var, "");
  EXPECT_EQ(up::_base_url(), up::DEFAULT_BASE_URL);
  // A slash is added only when missing, and the scheme is matched without regard to case but
  // returned as written. Plain http is accepted for the loopback hosts alone, and the host is
  // compared whole: "127.0.0.1.example.test" merely begins with the loopback address and is
  // refused.
  const struct {
    const char* value;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://example.test/rel", "https://example.test/rel/"},
      {"https://example.test/rel/", "https://example.test/rel/"},
      {"HTTPS://example.test/x", "HTTPS://example.test/x/"},
      {"http://127.0.0.1:8000/rel", "http://127.0.0.1:8000/rel/"},
      {"http://localhost/rel/", "http://localhost/rel/"},
      {"http://example.test/rel/", nullptr},
      {"http://127.0.0.1.example.test/rel/", nullptr},
      {"ftp://example.test/rel/", nullptr},
      {"example.test/rel", nullptr},
  };
  for (const auto& c : cases) {
    env.set(var, c.value);
    if (c.want) {
      EXPECT_EQ(up::_base_url(), c.want) << c.value;
    } else {
      EXPECT_THROW(up::_base_url(), up::UpdateError) << c.value;
    }
  }
}

TEST(UpdatePlatform, WhichPlatformTagsFitThisBuild) {
  const up::BuildPlatform x86{"x86_64", std::pair{2, 36}};
  const up::BuildPlatform arm{"aarch64", std::pair{2, 36}};
  const up::BuildPlatform unknown_libc{"x86_64", std::nullopt};
  // The build is held by reference, so the platforms above must outlive the table. A dotted tag is
  // a set in which one fitting member is enough. The C library is compared as a major and minor
  // pair: 2.36 fits exactly, while 3.0 is newer than 2.36 despite its smaller minor. With an
  // unknown C library the manylinux tag is refused but the plain linux one still fits.
  const struct {
    const char* tags;
    const up::BuildPlatform& build;
    bool fits;
  } cases[] = {
      {"any", x86, true},
      {"linux_x86_64", x86, true},
      {"linux_x86_64", arm, false},
      {"manylinux1_x86_64", x86, true},
      {"manylinux2014_aarch64", arm, true},
      {"manylinux_2_17_x86_64.manylinux2014_x86_64", x86, true},
      {"manylinux_2_36_x86_64", x86, true},
      {"manylinux_2_37_x86_64", x86, false},  // needs a newer C library
      {"manylinux_3_0_x86_64", x86, false},
      {"manylinux2014_x86_64", unknown_libc, false},
      {"linux_x86_64", unknown_libc, true},
      {"musllinux_1_2_x86_64", x86, false},
      {"win_amd64", x86, false},
      {"macosx_11_0_arm64", arm, false},
      {"manylinux_2_x86_64", x86, false},
      {"manylinux_2_17_", x86, false},
      {"macosx_11_0_arm64.any", arm, true},
  };
  for (const auto& c : cases) EXPECT_EQ(up::platform_tag_fits(c.tags, c.build), c.fits) << c.tags;
}

// A release may list one package per platform: the one that fits is taken,
// and none or several that fit are refused.
TEST(UpdatePlatform, OnePackagePerReleaseAndPlatform) {
  const up::BuildPlatform x86{"x86_64", std::pair{2, 36}};
  const up::BuildPlatform arm{"aarch64", std::pair{2, 36}};
  const up::BuildPlatform riscv{"riscv64", std::pair{2, 36}};
  const std::string digest(64, 'a');
  // All entries share one digest because the choice rests on file names and the build alone.
  auto manifest = [&](std::initializer_list<const char*> names) {
    up::NameMap m;
    for (const char* n : names) m.insert_or_assign(n, digest);
    return m;
  };
  // The orvel_weave entry has the right version and fits any platform, so matching names by prefix
  // would show up here as a second candidate on x86_64 and as a wrong pick on riscv64.
  const auto per_platform = manifest({"orvel-1.3.0-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
                                      "orvel-1.3.0-py3-none-manylinux_2_17_aarch64.manylinux2014_aarch64.whl",
                                      "orvel-1.2.0-py3-none-any.whl",
                                      "orvel_weave-1.3.0-py3-none-any.whl"});
  const struct {
    const char* label;
    up::NameMap packages;
    const char* version;
    const up::BuildPlatform& build;
    std::string want;  // the file, or "error: " and the message
  } cases[] = {
      {"x86_64", per_platform, "1.3.0", x86, "orvel-1.3.0-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"},
      {"aarch64", per_platform, "1.3.0", arm,
       "orvel-1.3.0-py3-none-manylinux_2_17_aarch64.manylinux2014_aarch64.whl"},
      {"other version", per_platform, "1.2.0", riscv, "orvel-1.2.0-py3-none-any.whl"},
      {"none fits", per_platform, "1.3.0", riscv,
       "error: the release has no package of orvel 1.3.0 for this system (linux riscv64 with C library 2.36)"},
      {"several fit", manifest({"orvel-1.3.0-py3-none-any.whl", "orvel-1.3.0-py3-none-linux_x86_64.whl"}), "1.3.0",
       x86,
       "error: the release has more than one package of orvel 1.3.0 for this system (linux x86_64 with C library "
       "2.36): orvel-1.3.0-py3-none-any.whl, orvel-1.3.0-py3-none-linux_x86_64.whl"},
      {"version not listed", per_platform, "1.4.0", x86,
       "error: the release has no package of orvel 1.4.0 for this system (linux x86_64 with C library 2.36)"},
  };
  for (const auto& c : cases) {
    // Result and refusal are folded into one string, so a row that should fail but returns a file,
    // or the reverse, shows up as a plain mismatch.
    std::string got;
    try {
      got = up::pick_package_file(c.packages, "orvel", c.version, c.build);
    } catch (const up::UpdateError& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.want) << c.label;
  }
}

TEST(UpdateVersions, NotInstalledPackageHasNoVersion) {
  up::UpdateHooks hooks = up::default_hooks();
  EXPECT_EQ(up::_dist_version("orvel", hooks), up::compiled_engine_version());
  EXPECT_EQ(up::_dist_version("orvel-weave", hooks), std::nullopt);
  EXPECT_EQ(up::_dist_version("something-else", hooks), std::nullopt);
  // The extension version outlives this call and is seen by hooks made afterwards, so it is
  // cleared again below to keep it from reaching other tests.
  up::set_extension_version("0.3.1");
  EXPECT_EQ(up::_dist_version("orvel-weave", up::default_hooks()), "0.3.1");
  up::set_extension_version(std::nullopt);
  // A hook that throws is read as "not installed". This holds even for "orvel", which had a
  // version through the default hooks, and for an exception that is not an UpdateError.
  hooks.dist_version = [](std::string_view) -> std::optional<std::string> { throw std::runtime_error("broken"); };
  EXPECT_EQ(up::_dist_version("orvel", hooks), std::nullopt);
}

}  // namespace
