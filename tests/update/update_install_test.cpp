// The full `orvel update`: download, verification and install into a
// temporary prefix, the path tricks a release package may try, and the
// external installer form.
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "update/release_fixture.hpp"
#include "support/wait_until.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/signals.hpp"

namespace {

namespace up = orvel::update;
namespace ut = orvel::update_testing;
namespace fs = std::filesystem;
using ut::Harness;
using ut::ReleaseServer;
using ut::ZipEntry;

// The `py3-none-any` tags name no architecture, so tests that use this file do not depend on the
// machine; the platform tests below build names of their own. Its version must stay above the
// installed 1.2.0, or no update is offered.
const std::string kEngineFile = "orvel-1.3.0-py3-none-any.whl";

// Answers the backup gate in advance: with default options and no terminal the run stops there, as
// GateStopCreatesNoDownloadFolder shows, and would not reach the download.
up::UpdateOptions no_backup() {
  up::UpdateOptions o;
  o.no_backup = true;
  return o;
}

// `server` has to stay declared before `h`: members are initialised in declaration order, and the
// harness is built from the address the server already has.
class UpdateInstall : public ::testing::Test {
 protected:
  ReleaseServer server;
  Harness h{server.base()};

  void SetUp() override {
    // What the installed release looks like before the update.
    fs::create_directories(h.prefix() / "bin");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // update or a snapshot reads it. `keep.txt` is in no package, and shows that an install leaves
    // foreign files alone.
    std::ofstream(h.prefix() / "bin" / "orvel") << "#!engine 1.2.0 old\n";
    std::ofstream(h.prefix() / "keep.txt") << "user file\n";
  }

  // A file that cannot be opened reads as an empty string, so a missing file fails the comparison
  // with its expected text instead of throwing.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Picks the wheel fetches out of the server's request log, in the order they came, leaving out
  // the manifest and the change log. The log keeps growing for the whole test, so a test with
  // several runs must compare against an earlier count.
  std::vector<std::string> package_requests() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      // The length test comes first because `size() - 4` is unsigned: for a three-character entry
      // it would wrap to a huge position and `compare` would throw.
      if (r.size() > 4 && r.compare(r.size() - 4, 4, ".whl") == 0) out.push_back(r);
    }
    return out;
  }
};

TEST_F(UpdateInstall, InstallsVerifiedPackagesIntoThePrefix) {
  const std::string weave = ut::make_zip({{"lib/orvel/weave.dat", "weave 0.5"}});
  // The release also lists an older engine, 1.1.0, which must be neither chosen nor fetched.
  server.publish({{kEngineFile, ut::engine_package("1.3.0")},
                  {"orvel_weave-0.5.0-py3-none-any.whl", weave},
                  {"orvel-1.1.0-py3-none-any.whl", ut::engine_package("1.1.0")}});
  // Only the part newer than the installed version is expected in the output: the 1.3.0 section is
  // printed, the 1.2.0 section is not.
  server.put("CHANGELOG.md", "## 1.3.0\n- new\n## 1.2.0\n- old\n");
  // Setting an installed weave version brings the second package into the update; the tests that
  // leave it alone expect only the engine to be offered.
  h.weave = "0.4.0";
  EXPECT_EQ(up::run_from_args(no_backup(), h.hooks), up::EXIT_OK) << h.err.str();
  EXPECT_EQ(h.err.str(), "");
  // The whole output is compared, which also fixes the order of the steps: offer, backup warning,
  // download, verification, change log, closing lines.
  EXPECT_EQ(h.out.str(),
            "[note] update available: orvel 1.2.0 -> 1.3.0\n"
            "[note] update available: orvel-weave 0.4.0 -> 0.5.0\n" +
                std::string(up::_SKIP_BACKUP_WARNING) + "\n" +
                "[note] downloading: orvel==1.3.0, orvel-weave==0.5.0\n"
                "[ok] verified 2 wheel(s) against the release manifest\n"
                "Changes between 1.2.0 and 1.3.0:\n"
                "## 1.3.0\n- new\n"
                "[note] store migrations run automatically at the engine's next start; your export is the safety "
                "net.\n"
                "[ok] updated: orvel -> 1.3.0, orvel-weave -> 0.5.0\n");
  EXPECT_EQ(read(h.prefix() / "bin" / "orvel"), "#!engine 1.3.0 new\n");
  EXPECT_EQ(read(h.prefix() / "lib" / "orvel" / "engine.dat"), "engine data 1.3.0");
  EXPECT_EQ(read(h.prefix() / "lib" / "orvel" / "weave.dat"), "weave 0.5");
  EXPECT_EQ(read(h.prefix() / "keep.txt"), "user file\n");
  // The mask leaves only the owner's execute bit to be compared, so the other permission bits are
  // not fixed by this test.
  EXPECT_EQ(fs::status(h.prefix() / "bin" / "orvel").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Only the pinned packages were fetched; no staging folder stays behind.
  auto fetched = package_requests();
  // Sorted because the order of the two downloads is not part of what is checked here.
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{kEngineFile, "orvel_weave-0.5.0-py3-none-any.whl"}));
  for (const auto& e : fs::directory_iterator(h.prefix())) {
    EXPECT_EQ(e.path().filename().string().find(".orvel-update-staging"), std::string::npos);
  }
}

TEST_F(UpdateInstall, WrongDigestInstallsNothing) {
  const std::string good = ut::engine_package("1.3.0");
  server.publish({{kEngineFile, good}});
  // Replaces the served file after `publish` has written the manifest, so the manifest still holds
  // the digest of `good` while the download delivers other bytes.
  server.put(kEngineFile, ut::engine_package("1.3.0", "tampered"));
  const auto before = ut::snapshot_tree(h.prefix());
  EXPECT_EQ(up::run_from_args(no_backup(), h.hooks), up::EXIT_ERROR);
  EXPECT_EQ(h.err.str(), "[error] checksum mismatch for " + kEngineFile + ": the release manifest says " +
                             orvel::base::sha256_hex(good) + " but the downloaded file is " +
                             orvel::base::sha256_hex(ut::engine_package("1.3.0", "tampered")) +
                             "\n[error] nothing was installed.\n");
  EXPECT_EQ(ut::snapshot_tree(h.prefix()), before);
}

TEST_F(UpdateInstall, UpToDateOffersNoBackupAndFetchesNothing) {
  server.publish({{"orvel-1.1.0-py3-none-any.whl", ut::engine_package("1.1.0")}});
  h.terminal = true;  // a question would need an answer: none is given
  EXPECT_EQ(up::run_from_args(up::UpdateOptions{}, h.hooks), up::EXIT_OK);
  // The newest release, 1.1.0, is older than the installed 1.2.0: that counts as up to date, and
  // no downgrade is offered.
  EXPECT_EQ(h.out.str(), "[ok] orvel 1.2.0 is up to date (latest release: 1.1.0)\n");
  EXPECT_TRUE(package_requests().empty());
  // `download_dirs` counts the download folders made through the harness; zero means that the run
  // ended before it prepared any download.
  EXPECT_EQ(h.download_dirs, 0);
  EXPECT_TRUE(h.backups.empty());
}

TEST_F(UpdateInstall, GateStopCreatesNoDownloadFolder) {
  server.publish({{kEngineFile, ut::engine_package("1.3.0")}});
  EXPECT_EQ(up::run_from_args(up::UpdateOptions{}, h.hooks), up::EXIT_ERROR);  // no terminal, no options
  EXPECT_EQ(h.download_dirs, 0);
  EXPECT_TRUE(package_requests().empty());
}

TEST_F(UpdateInstall, ManifestEntryNotServedOrOtherFilesOnly) {
  server.publish({{kEngineFile, ut::engine_package("1.3.0")}});
  // The manifest still lists the file, so the update is offered and passes the gate; the failure
  // comes only when the package itself is requested.
  server.fail(kEngineFile, 404);
  EXPECT_EQ(up::run_from_args(no_backup(), h.hooks), up::EXIT_ERROR);
  EXPECT_EQ(h.err.str(), "[error] could not fetch " + server.base() + kEngineFile +
                             ": HTTP status 404\n[error] nothing was installed.\n");

  // An external download that leaves only other files: no package files.
  orvel::testing::TempDir scripts;
  // The arguments are `download <spec> --no-deps --dest <dir>`, so `$5` is the download folder.
  // The script reports success but leaves only a text file there, so the exit status alone must
  // not count as a finished download.
  const auto script = scripts.write("pip", "#!/bin/sh\n[ \"$1\" = download ] && touch \"$5/notes.txt\"\nexit 0\n");
  fs::permissions(script, fs::perms::owner_all);
  // The error stream collects across runs; without the reset the second comparison would still see
  // the 404 message.
  h.err.str("");
  EXPECT_EQ(up::run_update(no_backup(), h.hooks, {script.string()}), up::EXIT_ERROR);
  EXPECT_EQ(h.err.str(), "[error] the download step produced no package files\n[error] nothing was installed.\n");
}

// Release packages that try to write where they should not: nothing is
// written inside or outside the prefix.
TEST_F(UpdateInstall, PathTricksWriteNothing) {
  // Several cases put a harmless entry before the bad one, such as `bin/orvel` before
  // `lib/../../escape.txt`. An installer that checked entries while writing them would leave the
  // first one behind, and the snapshot would show it.
  const struct {
    const char* label;
    std::string manifest_name;
    std::string package;
  } cases[] = {
      {"parent in file name", "orvel-1.3.0-py3-none-../../x.whl", ut::engine_package("1.3.0")},
      {"parent in entry", kEngineFile, ut::make_zip({{"bin/orvel", "x"}, {"lib/../../escape.txt", "x"}})},
      {"absolute entry", kEngineFile, ut::make_zip({{"/tmp/orvel-update-escape.txt", "x"}})},
      {"backslash entry", kEngineFile, ut::make_zip({{"bin\\..\\..\\escape.txt", "x"}})},
      {"drive letter entry", kEngineFile, ut::make_zip({{"C:/escape.txt", "x"}})},
      {"symlink entry", kEngineFile, ut::make_zip({{"bin/link", "/etc/passwd", ZipEntry::Kind::symlink}})},
      {"repeated entry", kEngineFile, ut::make_zip({{"bin/orvel", "one"}, {"bin/orvel", "two"}})},
      {"file then folder", kEngineFile, ut::make_zip({{"lib", "file"}, {"lib/x.dat", "x"}})},
      {"oversize expansion", kEngineFile, ut::make_zip({{"bin/orvel", std::string(5000, 'z')}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The manifest line is made from the same bytes that are served, so the refusal has to come
    // from the file name, the entry names or the size, not from a changed download.
    server.put("CHECKSUMS.txt", ut::manifest_line(c.manifest_name, c.package));
    server.put(c.manifest_name, c.package);
    // The limit applies to the unpacked size: the last case expands to 5000 bytes and exceeds
    // 4096, however small its archive may be.
    h.hooks.max_expanded_bytes = 4096;
    // Taken over the harness's whole temporary folder and again for each case, since the folders
    // kept from earlier cases are part of the starting state.
    const auto outside = ut::snapshot_tree(h.tmp.path());
    h.err.str("");
    EXPECT_EQ(up::run_from_args(no_backup(), h.hooks), up::EXIT_ERROR);
    EXPECT_NE(h.err.str().find("[error] "), std::string::npos);
    // Download folders are the only change the run may leave (they are kept).
    auto after = ut::snapshot_tree(h.tmp.path());
    // Drops only entries that are new in this run and lie under a name starting with
    // `orvel-update-`. Those already in `outside` stay in the comparison, so a change to an
    // earlier download folder would still be noticed.
    std::erase_if(after, [&](const auto& kv) { return kv.first.rfind("orvel-update-", 0) == 0 && !outside.count(kv.first); });
    EXPECT_EQ(after, outside) << h.err.str();
    // The absolute entry points directly into `/tmp`, which the snapshot of the temporary folder
    // does not cover, so it needs a check of its own.
    EXPECT_FALSE(fs::exists("/tmp/orvel-update-escape.txt"));
  }
}

TEST_F(UpdateInstall, CorruptPackageIsRefusedByTheReader) {
  // A stored entry whose bytes changed after the CRC was computed, with the
  // manifest listing the corrupt file, so only the archive check can catch it.
  std::string bytes = ut::make_zip({{"bin/orvel", "MARKER-CONTENT-1234"}});
  // The marker can be found in the archive only because the entry is stored without compression.
  // One letter is changed and the length stays the same, so sizes and offsets in the archive
  // remain right.
  const auto at = bytes.find("MARKER-CONTENT-1234");
  // Must be a fatal check: with `npos` the next line would write outside the string.
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'N';
  server.publish({{kEngineFile, bytes}});
  const auto before = ut::snapshot_tree(h.prefix());
  EXPECT_EQ(up::run_from_args(no_backup(), h.hooks), up::EXIT_ERROR);
  // `rfind` with position 0 tests for a prefix; the archive reader's own reason follows the colon
  // and is left open.
  EXPECT_EQ(h.err.str().rfind("[error] install failed: cannot read " + kEngineFile + ": ", 0), 0u) << h.err.str();
  EXPECT_EQ(ut::snapshot_tree(h.prefix()), before);
}

// A release listing one package per platform installs the one that fits
// this build, and fetches no other.
TEST_F(UpdateInstall, TakesThePackageOfThisPlatform) {
  const std::string x86 = "orvel-1.3.0-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl";
  const std::string arm = "orvel-1.3.0-py3-none-manylinux_2_17_aarch64.manylinux2014_aarch64.whl";
  // Each package carries its own word in the program text, so the installed file tells which of
  // the two was taken.
  server.publish({{x86, ut::engine_package("1.3.0", "x86")}, {arm, ut::engine_package("1.3.0", "arm")}});
  // Fixes the platform instead of using that of the test machine. Version 2.36 meets the 2.17 in
  // the file names, so architecture alone decides between the two.
  h.hooks.build = up::BuildPlatform{"aarch64", std::pair{2, 36}};
  EXPECT_EQ(up::run_from_args(no_backup(), h.hooks), up::EXIT_OK) << h.err.str();
  EXPECT_EQ(read(h.prefix() / "bin" / "orvel"), "#!engine 1.3.0 arm\n");
  EXPECT_EQ(package_requests(), std::vector<std::string>{arm});
}

// The real command's hooks name this build's platform: of a release with one
// package per architecture, the one built for this machine is installed.
TEST_F(UpdateInstall, DefaultHooksTakeThePackageOfThisBuild) {
#if defined(__x86_64__)
  // The preprocessor picks the names because the default hooks describe the platform this test was
  // built for; `h.hooks.build` is left untouched here.
  const std::string arch = "x86_64", other = "aarch64";
#elif defined(__aarch64__)
  const std::string arch = "aarch64", other = "x86_64";
#else
  const std::string arch, other;
#endif
  // On other architectures both names are empty, and no package listed here could fit.
  if (arch.empty()) GTEST_SKIP() << "the release here has packages for x86_64 and aarch64 only";
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 17)
  GTEST_SKIP() << "the manylinux packages need the GNU C library 2.17 or later";
#endif
  const auto linux_file = [](const std::string& a) { return "orvel-1.3.0-cp311-cp311-linux_" + a + ".whl"; };
  const auto many_file = [](const std::string& a) {
    return "orvel-1.3.0-py3-none-manylinux_2_17_" + a + ".manylinux2014_" + a + ".whl";
  };
  // The first two cases list the architectures in opposite order, so taking whichever file comes
  // first would fail one of them on either machine.
  const struct {
    const char* label;
    std::vector<std::string> files;
    std::string want;  // the file installed, or "" when none fits
  } cases[] = {
      {"linux tags", {linux_file("x86_64"), linux_file("aarch64")}, linux_file(arch)},
      {"manylinux tags", {many_file("aarch64"), many_file("x86_64")}, many_file(arch)},
      {"another architecture only", {many_file(other)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<std::string, std::string>> packages;
    // The file name is also passed as the word in the program text, so reading `bin/orvel` back
    // gives the name of the package that was installed.
    for (const auto& f : c.files) packages.emplace_back(f, ut::engine_package("1.3.0", f));
    server.publish(packages);
    // The request log is not emptied between cases; this count marks where the requests of this
    // case begin.
    const auto fetched_before = package_requests().size();
    // Taken anew in each case because the earlier ones really install: the last case must leave in
    // place what the one before it put there.
    const auto before = ut::snapshot_tree(h.prefix());
    h.out.str("");
    h.err.str("");
    if (c.want.empty()) {
      EXPECT_EQ(up::run_from_args(no_backup(), h.hooks), up::EXIT_ERROR);
      // Only the start is compared, since the C library version that follows depends on the
      // machine.
      EXPECT_EQ(h.err.str().rfind("[error] the release has no package of orvel 1.3.0 for this system (linux " + arch +
                                      " with C library ",
                                  0),
                0u)
          << h.err.str();
      EXPECT_EQ(ut::snapshot_tree(h.prefix()), before);
      EXPECT_EQ(package_requests().size(), fetched_before);
    } else {
      EXPECT_EQ(up::run_from_args(no_backup(), h.hooks), up::EXIT_OK) << h.err.str();
      EXPECT_EQ(read(h.prefix() / "bin" / "orvel"), "#!engine 1.3.0 " + c.want + "\n");
      const auto fetched = package_requests();
      // Skips the requests of earlier cases: with one fetch before this case, the comparison
      // starts at index 1. The cast is there because iterator offsets are signed.
      EXPECT_EQ(std::vector<std::string>(fetched.begin() + static_cast<std::ptrdiff_t>(fetched_before), fetched.end()),
                std::vector<std::string>{c.want});
    }
  }
}

// A Ctrl+C at the backup question or while the backup is written stops the
// update before anything is downloaded; the caller's interrupt handling ends
// the program with status 130. The installer is not run either.
TEST_F(UpdateInstall, ACtrlCAtTheBackupStopsTheUpdate) {
  server.publish({{kEngineFile, ut::engine_package("1.3.0")}});
  orvel::testing::TempDir scripts;
  // The script appends a line at every call, so as long as this file does not exist, the installer
  // was never started.
  const fs::path calls = scripts.path() / "calls.log";
  const auto pip = scripts.write("pip", "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\n");
  // The script is started as a program of its own, which needs the execute permission.
  fs::permissions(pip, fs::perms::owner_all);
  up::UpdateOptions ask;  // no --db, no --backup-out: the question is asked
  up::UpdateOptions given;
  // With both the store and the backup file named there is nothing to ask, and the run goes
  // straight to the writer.
  given.db = "s.db";
  given.backup_out = "b.orvelbak";
  const std::string available = "[note] update available: orvel 1.2.0 -> 1.3.0\n";
  // The moments differ in how the interrupt shows itself. The first two throw from inside a hook;
  // in the last only the flag is set and the writer returns normally, so the update has to look at
  // the flag itself before it goes on.
  enum class At { question, writer_stops, after_writer };
  const struct {
    const char* label;
    At at;
    up::UpdateOptions args;
    std::string out;
  } cases[] = {
      {"at the question", At::question, ask, available + "Back up your store first? [Y/n] "},
      {"while the backup is written", At::writer_stops, given, available},
      {"after the writer's last look", At::after_writer, given,
       available + "[ok] backup written: 3 nodes and 2 edges to b.orvelbak\n"
                   "[note] it opens with your passphrase or your recovery key.\n"},
  };
  // One snapshot serves all cases because none of them may change the prefix.
  const auto before = ut::snapshot_tree(h.prefix());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The interrupt flag outlives the run, so a flag left set would stop the next case or test.
    // The destructor clears it at the end of each pass, also when the body is left early.
    struct ClearFlag {
      ~ClearFlag() { orvel::platform::clear_interrupt_flag(); }
    } clear_flag;
    // Works on a copy, so the replaced hooks last for one case and `h.hooks` keeps the original
    // writer for the next.
    auto hooks = h.hooks;
    hooks.stdin_is_terminal = [] { return true; };
    hooks.read_line = [&]() -> std::string {
      if (c.at != At::question) return "y";
      orvel::platform::raise_interrupt_flag();
      throw orvel::platform::Interrupted();
    };
    // The init capture holds the harness's own writer, which the wrapper calls after raising the
    // flag. In the `after_writer` case the backup is therefore completed and reported, and only
    // then does the update stop.
    hooks.write_backup = [&, write = h.hooks.write_backup](const std::string& db, const std::string& out,
                                                           const std::string& pw, const std::string& version) {
      orvel::platform::raise_interrupt_flag();
      if (c.at == At::writer_stops) throw orvel::platform::Interrupted();
      return write(db, out, pw, version);
    };
    h.out.str("");
    h.err.str("");
    // The interrupt must leave `run_update` as an exception and not become an exit code, yet the
    // closing error line is still written on the way out.
    EXPECT_THROW(up::run_update(c.args, hooks, {pip.string()}), orvel::platform::Interrupted);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), "[error] nothing was installed.\n");
    EXPECT_EQ(h.download_dirs, 0);
    EXPECT_FALSE(fs::exists(calls));
    EXPECT_EQ(ut::snapshot_tree(h.prefix()), before);
  }
}

// After the release is in place, a Ctrl+C while the change log is fetched
// cuts only the change log: the closing lines still say what was installed.
TEST_F(UpdateInstall, ACtrlCAfterTheInstallStillReportsIt) {
  server.publish({{kEngineFile, ut::engine_package("1.3.0")}});
  // The padding and the trickle stretch the transfer, so the flag raised at the request is met
  // while the change log is still arriving.
  server.put("CHANGELOG.md", "## 1.3.0\n- new\n" + std::string(4000, '#') + "\n");
  server.trickle("CHANGELOG.md", std::chrono::milliseconds(20));
  server.on_request("CHANGELOG.md", [] { orvel::platform::raise_interrupt_flag(); });
  struct ClearFlag {
    ~ClearFlag() { orvel::platform::clear_interrupt_flag(); }
  } clear_flag;
  // The interrupt still reaches the caller although the install succeeded. The error stream stays
  // empty, because "nothing was installed" would be untrue here.
  EXPECT_THROW(up::run_from_args(no_backup(), h.hooks), orvel::platform::Interrupted);
  EXPECT_EQ(h.err.str(), "");
  // Compared with a full run, only the "Changes between" block is absent; the half-received change
  // log is not shown.
  EXPECT_EQ(h.out.str(), "[note] update available: orvel 1.2.0 -> 1.3.0\n" + std::string(up::_SKIP_BACKUP_WARNING) +
                             "\n[note] downloading: orvel==1.3.0\n"
                             "[ok] verified 1 wheel(s) against the release manifest\n"
                             "[note] store migrations run automatically at the engine's next start; your export is "
                             "the safety net.\n"
                             "[ok] updated: orvel -> 1.3.0\n");
  EXPECT_EQ(read(h.prefix() / "bin" / "orvel"), "#!engine 1.3.0 new\n");
}

// A Ctrl+C at any point before the first file moves installs nothing: while
// a package downloads (cut short), before the next package is fetched, and
// after the download and verification, just before the install.
TEST_F(UpdateInstall, AnInterruptedUpdateInstallsNothing) {
  const std::string weave_file = "orvel_weave-0.5.0-py3-none-any.whl";
  const std::string weave = ut::make_zip({{"lib/orvel/weave.dat", "weave 0.5"}});
  server.publish({{kEngineFile, ut::engine_package("1.3.0")}, {weave_file, weave}});
  h.weave = "0.4.0";
  const auto before = ut::snapshot_tree(h.prefix());
  const auto raise = [] { orvel::platform::raise_interrupt_flag(); };
  enum class At { download, before_package, before_move };
  for (const At at : {At::download, At::before_package, At::before_move}) {
    SCOPED_TRACE(static_cast<int>(at));
    auto hooks = h.hooks;
    // The callback stays with the server between passes, so the other two cases must replace it
    // with an empty one; otherwise the flag from the first case would be raised again during their
    // download.
    server.on_request(kEngineFile, at == At::download ? std::function<void()>(raise) : [] {});
    if (at == At::before_package) {
      // Raises the flag just before the folder is made, so the folder exists but the interrupt is
      // noticed before the first package is requested.
      hooks.make_download_dir = [&, make = h.hooks.make_download_dir] {
        raise();
        return make();
      };
    }
    if (at == At::before_move) {
      // The prefix hook is the last point before files move: by then both packages are downloaded
      // and verified, which the two `exists` checks below confirm.
      hooks.install_prefix = [&] {
        raise();
        return h.prefix();
      };
    }
    h.out.str("");
    h.err.str("");
    EXPECT_THROW(up::run_from_args(no_backup(), hooks), orvel::platform::Interrupted);
    // Cleared before the comparisons, so the next pass starts without a pending interrupt.
    orvel::platform::clear_interrupt_flag();
    EXPECT_EQ(h.err.str(), "[error] nothing was installed.\n");
    EXPECT_EQ(ut::snapshot_tree(h.prefix()), before);
    // The folders are numbered by the running count, so the three passes use `orvel-update-1`,
    // `-2` and `-3`, and this always names the folder of the latest run.
    const fs::path dir = h.tmp.path() / ("orvel-update-" + std::to_string(h.download_dirs));
    // Cut short: the package being fetched was not kept, nor was the next one fetched.
    EXPECT_EQ(fs::exists(dir / kEngineFile), at == At::before_move);
    EXPECT_EQ(fs::exists(dir / weave_file), at == At::before_move);
  }
}

// The packages of an update together get the installer's time limit, also
// when bytes keep coming too slowly to trip the low-speed limit.
TEST_F(UpdateInstall, ADownloadThatTakesTooLongIsGivenUp) {
  server.publish({{kEngineFile, ut::engine_package("1.3.0")}});
  server.trickle(kEngineFile, std::chrono::milliseconds(20));
  // This limit covers the built-in download as well as an external installer. 1000 milliseconds
  // appear as "1 seconds" in the message.
  h.hooks.installer_timeout = std::chrono::milliseconds(1000);
  const auto before = ut::snapshot_tree(h.prefix());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(up::run_from_args(no_backup(), h.hooks), up::EXIT_ERROR);
  // A wide bound that only tells giving up from hanging; the exact duration depends on the
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(h.err.str(), "[error] could not fetch " + server.base() + kEngineFile +
                             ": the download of the release packages took longer than 1 seconds\n"
                             "[error] nothing was installed.\n");
  EXPECT_EQ(ut::snapshot_tree(h.prefix()), before);
}

// --- moving the release into place ------------------------------------------

class UpdateMoves : public UpdateInstall {
 protected:
  // The base version must be called explicitly, since the override replaces it, and it creates the
  // prefix the next lines write to. The package then holds both kinds of file a rollback must
  // handle: `bin/orvel` and `engine.dat` replace old ones, while `orvel-server` and
  // `plugins/extra.dat` are new.
  void SetUp() override {
    UpdateInstall::SetUp();
    fs::create_directories(h.prefix() / "lib" / "orvel");
    std::ofstream(h.prefix() / "lib" / "orvel" / "engine.dat") << "engine data 1.2.0";
    package_ = h.tmp.path() / kEngineFile;
    std::ofstream(package_, std::ios::binary)
        << ut::make_zip({{"bin/orvel", "#!engine 1.3.0 new\n", ZipEntry::Kind::file, 0755},
                         {"bin/orvel-server", "#!server 1.3.0\n", ZipEntry::Kind::file, 0755},
                         {"lib/orvel/engine.dat", "engine data 1.3.0"},
                         {"lib/orvel/plugins/extra.dat", "new in 1.3.0"}});
  }

  // Looks only at the top level of the prefix, where the staging folder is made.
  void expect_no_staging_left() {
    for (const auto& e : fs::directory_iterator(h.prefix())) {
      EXPECT_EQ(e.path().filename().string().find(".orvel-update-staging"), std::string::npos) << e.path();
    }
  }

  fs::path package_;
};

// A move that fails part-way (here the library, after the programs) puts
// back every file the release had replaced and removes what it added: the
// new programs never run on the old libraries.
TEST_F(UpdateMoves, AFailedMovePutsBackWhatWasReplaced) {
  const auto before = ut::snapshot_tree(h.prefix());
  std::vector<std::string> moved;
  // Takes the place of the real move and fails for one file only. The test for `/new/` in the
  // source limits the failure to bringing in the new library: putting the old one back has the
  // same destination and must succeed, or the rollback could not be observed.
  const up::MoveFile failing_lib = [&](const fs::path& from, const fs::path& to) {
    if (to == h.prefix() / "lib" / "orvel" / "engine.dat" && from.string().find("/new/") != std::string::npos) {
      throw orvel::platform::FileError("cannot move into place: " + to.string() + ": No space left on device", 28);
    }
    orvel::platform::move_into_place(from, to);
    // Recorded after the real move, so the list holds completed moves only.
    moved.push_back(to.string());
  };
  try {
    up::unpack_packages({package_}, h.prefix(), 1 << 20, failing_lib);
    // Without this line a run that throws nothing would skip the `catch` and its check. It does
    // not end the test, so the state of the prefix is still compared.
    ADD_FAILURE() << "the failed move went unnoticed";
  } catch (const up::UpdateError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot move into place: " + (h.prefix() / "lib/orvel/engine.dat").string() +
                                         ": No space left on device; the files it had replaced were put back");
  }
  EXPECT_FALSE(moved.empty());  // the programs had moved before the library failed
  // Equality of the whole tree covers both halves of the rollback: old contents are back, and the
  // added server program and `plugins` folder are gone.
  EXPECT_EQ(ut::snapshot_tree(h.prefix()), before);
  expect_no_staging_left();

  // Without a failure the same release goes in whole.
  up::unpack_packages({package_}, h.prefix(), 1 << 20);
  // The second run uses the same prefix, so this also shows that the failed attempt left nothing
  // that gets in the way of a later one.
  EXPECT_EQ(read(h.prefix() / "bin" / "orvel"), "#!engine 1.3.0 new\n");
  EXPECT_EQ(read(h.prefix() / "lib" / "orvel" / "engine.dat"), "engine data 1.3.0");
  EXPECT_EQ(read(h.prefix() / "lib" / "orvel" / "plugins" / "extra.dat"), "new in 1.3.0");
  expect_no_staging_left();
}

// A destination folder on another file system than the prefix (where a
// rename cannot reach) is found before anything moves.
TEST_F(UpdateMoves, AFolderOnAnotherFileSystemIsRefusedBeforeAnyMove) {
  std::error_code ec;
  // The overload with an error code returns false where `/dev/shm` does not exist, which leads to
  // the skip instead of an exception.
  if (!fs::is_directory("/dev/shm", ec) ||
      orvel::platform::file_system_of("/dev/shm") == orvel::platform::file_system_of(h.prefix())) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // This folder lies outside the harness's temporary folder, so it needs its own cleanup. The
  // error code overload matters in a destructor, where an escaping exception would end the
  // program. The process id in the name keeps test runs at the same time apart.
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } elsewhere_root{fs::path("/dev/shm") / ("orvel-update-test-" + std::to_string(::getpid()))};
  const fs::path elsewhere = elsewhere_root.path / "lib";
  fs::create_directories(elsewhere / "orvel");
  std::ofstream(elsewhere / "orvel" / "engine.dat") << "engine data 1.2.0";
  // The real folder has to go first, because a symlink cannot be created over an existing path.
  // Afterwards `lib` looks like part of the prefix but leads to the other file system.
  fs::remove_all(h.prefix() / "lib");
  fs::create_directory_symlink(elsewhere, h.prefix() / "lib");
  const auto before = ut::snapshot_tree(h.prefix());
  try {
    up::unpack_packages({package_}, h.prefix(), 1 << 20);
    ADD_FAILURE() << "installed across file systems";
  } catch (const up::UpdateError& e) {
    // The message names the folder as seen through the prefix, not the target of the link.
    EXPECT_EQ(std::string(e.what()), "cannot install: the folder " + (h.prefix() / "lib" / "orvel").string() +
                                         " is on another file system than the installation prefix " +
                                         h.prefix().string());
  }
  EXPECT_EQ(ut::snapshot_tree(h.prefix()), before);
  // Read at its real location, so the check holds whether or not the snapshot follows the link.
  EXPECT_EQ(read(elsewhere / "orvel" / "engine.dat"), "engine data 1.2.0");
  expect_no_staging_left();
}

// --- the external installer form ---------------------------------------------

class UpdateInstaller : public UpdateInstall {
 protected:
  orvel::testing::TempDir scripts;

  fs::path script(const std::string& name, const std::string& body) {
    const auto p = scripts.write(name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // Turns the outcome into a string: the error's message, or `<no error>` when the installer
  // succeeds, which matches none of the expected texts. Hooks are read at each call, so a time
  // limit set between two calls takes effect.
  std::string run_error(const up::Command& cmd) {
    try {
      up::_run_installer(cmd, "download", h.hooks);
    } catch (const up::UpdateError& e) {
      return e.what();
    }
    return "<no error>";
  }
};

TEST_F(UpdateInstaller, FailureMessagesCarryTheOutputTail) {
  // Of the twenty lines only the last eight, 13 to 20, are kept in the message, joined with ` | `.
  const auto twenty = script("twenty", "i=1; while [ $i -le 20 ]; do echo \"line $i\"; i=$((i+1)); done; exit 1\n");
  EXPECT_EQ(run_error({twenty.string()}),
            "installer " + twenty.string() +
                " download failed (exit 1): line 13 | line 14 | line 15 | line 16 | line 17 | line 18 | line 19 | "
                "line 20");
  // Error output takes precedence: `out` from standard output is left out, and the spaces around
  // both error lines are trimmed.
  const auto err_first = script("errfirst", "echo out; echo '  err one' >&2; echo 'err two  ' >&2; exit 3\n");
  EXPECT_EQ(run_error({err_first.string()}),
            "installer " + err_first.string() + " download failed (exit 3): err one | err two");
  const auto silent = script("silent", "exit 2\n");
  EXPECT_EQ(run_error({silent.string()}), "installer " + silent.string() + " download failed (exit 2): ");
  EXPECT_EQ(run_error({"/nonexistent/pip"}),
            "could not run installer /nonexistent/pip for download: [Errno 2] No such file or directory: "
            "'/nonexistent/pip'");
  // `exec` replaces the shell with `sleep`, so stopping the started process stops the wait itself;
  // a separate child could live on and hold the output open.
  const auto slow = script("slow", "exec sleep 30\n");
  h.hooks.installer_timeout = std::chrono::milliseconds(1000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_error({slow.string()}), "installer " + slow.string() + " download timed out after 1 seconds");
  // Well below the 30 seconds of the script, so it shows that the installer was stopped and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(UpdateInstaller, DownloadsAndInstallsExactlyTheVerifiedFiles) {
  const std::string bytes = ut::engine_package("1.3.0");
  server.publish({{kEngineFile, bytes}});
  // The same bytes as published, so the file copied by the script passes the check against the
  // manifest.
  const auto source = scripts.write("source/" + kEngineFile, bytes);
  const auto log = scripts.path() / "calls.log";
  // download <spec> --no-deps --dest <dir> <extra>; install --no-deps <file> <extra>
  const auto pip = script("pip", "echo \"$@\" >> '" + log.string() + "'\n"
                                 "if [ \"$2\" = download ]; then cp '" + source.string() + "' \"$6\"/; fi\n");
  EXPECT_EQ(up::run_update(no_backup(), h.hooks, {pip.string(), "-q"}, {"--extra"}), up::EXIT_OK) << h.err.str();
  const fs::path dir = h.tmp.path() / "orvel-update-1";
  // The install step is given the path of the verified file and not the spec `orvel==1.3.0`, so
  // the installer has no choice of its own to make. The extra arguments come last in both steps.
  EXPECT_EQ(read(log), "-q download orvel==1.3.0 --no-deps --dest " + dir.string() + " --extra\n" +
                           "-q install --no-deps " + (dir / kEngineFile).string() + " --extra\n");
  // The built-in installer did not run.
  EXPECT_EQ(read(h.prefix() / "bin" / "orvel"), "#!engine 1.2.0 old\n");
}

TEST_F(UpdateInstaller, FailedStepsReportAndStop) {
  server.publish({{kEngineFile, ut::engine_package("1.3.0")}});
  const auto failing = script("pip", "echo 'no such package' >&2; exit 1\n");
  EXPECT_EQ(up::run_update(no_backup(), h.hooks, {failing.string()}), up::EXIT_ERROR);
  EXPECT_EQ(h.err.str(), "[error] installer " + failing.string() +
                             " download failed (exit 1): no such package\n[error] nothing was installed.\n");

  const auto source = scripts.write("source/" + kEngineFile, ut::engine_package("1.3.0"));
  // The download succeeds and the install step fails. `broken` goes to standard output and is
  // still quoted, because there is no error output to prefer.
  const auto install_fails = script(
      "pip2", "if [ \"$1\" = download ]; then cp '" + source.string() + "' \"$5\"/; exit 0; fi\necho broken; exit 4\n");
  h.err.str("");
  EXPECT_EQ(up::run_update(no_backup(), h.hooks, {install_fails.string()}), up::EXIT_ERROR);
  // The line "nothing was installed" is absent on purpose of this check: once an external
  // installer has started installing, the update cannot know how far it got.
  EXPECT_EQ(h.err.str(), "[error] install failed: installer " + install_fails.string() +
                             " install failed (exit 4): broken\n");
}

// An installer program stopped by Ctrl+C while it installs may have installed
// part of the release: the command does not claim that nothing was.
TEST_F(UpdateInstaller, ACtrlCWhileTheInstallerRunsSaysItMayBePartDone) {
  server.publish({{kEngineFile, ut::engine_package("1.3.0")}});
  const auto source = scripts.write("source/" + kEngineFile, ut::engine_package("1.3.0"));
  // The script creates this file only in its install step, so the interrupt cannot arrive during
  // the download, where the outcome would be a different message.
  const auto started = scripts.path() / "installing";
  const auto pip = script("pip", "if [ \"$1\" = download ]; then cp '" + source.string() + "' \"$5\"/; exit 0; fi\n"
                                 "touch '" + started.string() + "'; exec sleep 60\n");
  // Has to be in place before the run, because `run_update` does not return until the installer is
  // interrupted.
  auto ctrl_c = std::make_optional<orvel::testing::InterruptOnceReady>(started);
  EXPECT_THROW(up::run_update(no_backup(), h.hooks, {pip.string()}), orvel::platform::Interrupted);
  // Ends the helper here, before the message is checked, and not at the end of the test.
  ctrl_c.reset();
  EXPECT_EQ(h.err.str(), "[error] install failed: interrupted while the installer ran; it may have installed part "
                         "of the release, so run the update again\n");
}

}  // namespace
