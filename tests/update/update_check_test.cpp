// `orvel update --check` and `--json` against a release host on loopback.
#include <gtest/gtest.h>

#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"
#include "support/fake_clock.hpp"
#include "update/release_fixture.hpp"

namespace {

namespace up = orvel::update;
using orvel::update_testing::Harness;
using orvel::update_testing::ReleaseServer;

// Two sections, so a test can see that going from 1.2.0 to 1.3.0 prints the newer one and leaves
// out the one already installed.
const std::string kChangelog =
    "# Changelog\n\n## [1.3.0] - 2025-02-01\n- faster recall\n\n## [1.2.0]\n- first\n";

// Sets exactly one of the two flags, so the JSON form is asked for without `check`.
up::UpdateOptions check_options(bool json = false) {
  up::UpdateOptions o;
  o.check = !json;
  o.json = json;
  return o;
}

class UpdateCheck : public ::testing::Test {
 protected:
  // Declared before the harness, whose initializer needs the address of a running server. Both are
  // new for each test, so no request log or forced status carries over.
  ReleaseServer server;
  Harness h{server.base()};

  void publish_engine(const std::string& version) {
    // The version under test is part of the wheel's file name, which reaches the check through the
    // manifest. Publishing again replaces the manifest.
    server.publish({{"orvel-" + version + "-py3-none-any.whl", orvel::update_testing::engine_package(version)}});
  }
};

TEST_F(UpdateCheck, UpToDateText) {
  publish_engine("1.2.0");
  EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_OK);
  EXPECT_EQ(h.out.str(), "[ok] orvel 1.2.0 is up to date (latest release: 1.2.0)\n");
  EXPECT_EQ(h.err.str(), "");
  // A newer local engine counts as up to date and names the older release.
  h.out.str("");
  // 1.2.1 against a release of 1.2.0: the comparison is by order and not by equality, so an older
  // release is not offered.
  h.engine = "1.2.1";
  EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_OK);
  EXPECT_EQ(h.out.str(), "[ok] orvel 1.2.1 is up to date (latest release: 1.2.0)\n");
}

TEST_F(UpdateCheck, UpdateAvailableTextWithChangelog) {
  publish_engine("1.3.0");
  server.put("CHANGELOG.md", kChangelog);
  // A pending update has its own exit code, so a script can tell it from both "up to date" and a
  // failure.
  EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_UPDATE_AVAILABLE);
  EXPECT_EQ(h.out.str(),
            "[note] update available: orvel 1.2.0 -> 1.3.0\n"
            "Changes between 1.2.0 and 1.3.0:\n"
            "## [1.3.0] - 2025-02-01\n- faster recall\n"
            "Run \"orvel update\" to install.\n");
  // The check stops at reporting and never asks for a folder to download into.
  EXPECT_EQ(h.download_dirs, 0);
}

TEST_F(UpdateCheck, MissingChangelogIsANoteAndStillTen) {
  publish_engine("1.3.0");
  // No change log was put on the server, so its request gets a 404. That costs a note and leaves
  // the exit code alone.
  EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_UPDATE_AVAILABLE);
  EXPECT_EQ(h.out.str(),
            "[note] update available: orvel 1.2.0 -> 1.3.0\n"
            "[note] changelog not available from the release host.\n"
            "Run \"orvel update\" to install.\n");
}

TEST_F(UpdateCheck, OnlyTheExtensionOutdated) {
  const std::string engine = orvel::update_testing::engine_package("1.2.0");
  const std::string weave = orvel::update_testing::make_zip({{"lib/weave.dat", "weave"}});
  // The wheel's file name spells the extension with an underscore, while the installed
  // distribution and the report use a hyphen; the check has to match the two.
  server.publish({{"orvel-1.2.0-py3-none-any.whl", engine}, {"orvel_weave-0.5.0-py3-none-any.whl", weave}});
  // Served but absent from the expected output: its sections are about the engine, and the engine
  // is already at 1.2.0.
  server.put("CHANGELOG.md", kChangelog);
  h.weave = "0.4.0";
  EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_UPDATE_AVAILABLE);
  EXPECT_EQ(h.out.str(),
            "[note] update available: orvel-weave 0.4.0 -> 0.5.0\n"
            "Run \"orvel update\" to install.\n");
}

TEST_F(UpdateCheck, JsonReportsSortedWithoutFetchingTheChangelog) {
  const std::string bytes = orvel::update_testing::engine_package("1.3.0");
  server.publish({{"orvel-1.3.0-py3-none-any.whl", bytes}});
  server.put("CHANGELOG.md", kChangelog);
  // --json alone runs only the check.
  up::UpdateOptions o;
  o.json = true;
  EXPECT_EQ(up::run_from_args(o, h.hooks), up::EXIT_UPDATE_AVAILABLE);
  // Computed here from the package bytes, so the report has to carry the digest the manifest lists
  // for that wheel.
  const std::string digest = orvel::base::sha256_hex(bytes);
  // The whole document is compared, key order and indentation included. The extension is null
  // under "installed" because the harness has no version for it, and missing under "latest"
  // because the manifest lists no wheel of it.
  EXPECT_EQ(h.out.str(), "{\n"
                         "  \"checked_url\": \"" + server.base() + "CHECKSUMS.txt\",\n"
                         "  \"installed\": {\n"
                         "    \"orvel\": \"1.2.0\",\n"
                         "    \"orvel-weave\": null\n"
                         "  },\n"
                         "  \"latest\": {\n"
                         "    \"orvel\": \"1.3.0\"\n"
                         "  },\n"
                         "  \"update_available\": true,\n"
                         "  \"wheels\": {\n"
                         "    \"orvel-1.3.0-py3-none-any.whl\": \"" + digest + "\"\n"
                         "  }\n"
                         "}\n");
  // The output alone could not show a change log that was fetched and then dropped; the request
  // log can.
  for (const auto& r : server.requests()) EXPECT_NE(r, "CHANGELOG.md");
  EXPECT_EQ(h.download_dirs, 0);

  h.out.str("");
  // The same manifest with the engine raised to its version turns both the flag and the exit code
  // around.
  h.engine = "1.3.0";
  EXPECT_EQ(up::run_from_args(o, h.hooks), up::EXIT_OK);
  EXPECT_NE(h.out.str().find("\"update_available\": false"), std::string::npos);
}

TEST_F(UpdateCheck, ManifestFailuresGiveOneErrorLineAndEmptyOutput) {
  const std::string url = server.base() + "CHECKSUMS.txt";
  for (int status : {404, 500}) {
    for (bool json : {false, true}) {
      // Overwrites the status of the pass before, so each status is tried in the text and the JSON
      // form.
      server.fail("CHECKSUMS.txt", status);
      h.out.str("");
      h.err.str("");
      EXPECT_EQ(up::run_from_args(check_options(json), h.hooks), up::EXIT_ERROR);
      // Standard output stays empty in the JSON form too, so a program reading it never gets half
      // a document.
      EXPECT_EQ(h.out.str(), "");
      EXPECT_EQ(h.err.str(), "[error] update check failed: could not fetch " + url + ": HTTP status " +
                                 std::to_string(status) + "\n");
    }
  }
}

TEST_F(UpdateCheck, StatusRefusals) {
  const std::string url = server.base() + "CHECKSUMS.txt";
  // Three ways a manifest that arrives intact is still refused: it lists only the extension, it
  // holds nothing but a comment, or it names a file that is not a wheel. The digests of "x" only
  // make the lines well formed.
  const struct {
    std::string manifest;
    std::string reason;
  } cases[] = {
      {orvel::update_testing::manifest_line("orvel_weave-1.0-a-b-c.whl", "x"),
       "release manifest at " + url + " lists no engine wheel"},
      {"# nothing\n", "checksum manifest is empty"},
      {orvel::update_testing::manifest_line("orvel-1.0.tar.gz", "x"), "not a wheel filename: 'orvel-1.0.tar.gz'"},
  };
  for (const auto& c : cases) {
    server.put("CHECKSUMS.txt", c.manifest);
    h.err.str("");
    EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_ERROR);
    EXPECT_EQ(h.err.str(), "[error] update check failed: " + c.reason + "\n");
  }
  // No engine version: refused before any request.
  const auto before = server.requests().size();
  // Answers for no distribution at all, as if the engine had been installed without its metadata.
  h.hooks.dist_version = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  h.err.str("");
  EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_ERROR);
  EXPECT_EQ(h.err.str(),
            "[error] update check failed: cannot determine the installed engine version (no 'orvel' distribution "
            "metadata found)\n");
  // An unchanged count shows that the refusal came before the manifest was asked for.
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(UpdateCheck, UndecodableBytesAreReplaced) {
  const std::string bytes = orvel::update_testing::engine_package("1.3.0");
  server.publish({{"orvel-1.3.0-py3-none-any.whl", bytes}});
  // Neither byte is valid UTF-8 here: 0xE9 would have to be followed by continuation bytes but a
  // space comes next, and 0xFF never occurs in UTF-8. The heading also has no brackets or date,
  // and its section is still found.
  server.put("CHANGELOG.md", "## 1.3.0\n- caf\xe9 \xff\n");
  EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_UPDATE_AVAILABLE);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, expected once for each bad
  // byte.
  EXPECT_NE(h.out.str().find("- caf\xef\xbf\xbd \xef\xbf\xbd\n"), std::string::npos) << h.out.str();
}

TEST_F(UpdateCheck, SlowAnswerPastTheTimeOutFails) {
  publish_engine("1.3.0");
  // The answer comes 2.5 s after the request, well past the 1 s limit set next.
  server.delay(std::chrono::milliseconds(2500));
  h.hooks.fetch_timeout_seconds = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_ERROR);
  // Less than the server's own delay, so the call must have given up by itself and not merely
  // failed once the answer came. It leaves 1.4 s of slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));
  // Only the start of the message is compared, because the rest depends on how the connection
  // reports its time-out.
  EXPECT_NE(h.err.str().find("[error] update check failed: could not fetch "), std::string::npos) << h.err.str();
  EXPECT_EQ(h.out.str(), "");
}

// A release file that comes too slowly to trip the per-read limit is still
// given up once its fetch has taken the whole time-out (measured on the
// hooks' clock), and a Ctrl+C ends a fetch at once: the manifest's ends the
// check or the update with nothing done, the change log's ends the check.
TEST_F(UpdateCheck, TheFetchesEndOnCtrlCAndOnTheirTimeLimit) {
  const std::string manifest_url = server.base() + "CHECKSUMS.txt";
  const std::string available = "[note] update available: orvel 1.2.0 -> 1.3.0\n";
  orvel::testing::FakeClock clock;
  // Time for the overall limit now moves only when the test advances it, so a slow machine cannot
  // trip it.
  h.hooks.clock = &clock;
  h.hooks.fetch_timeout_seconds = 5;
  enum class Then { interrupt, limit };
  const struct {
    const char* label;
    std::string file;
    Then then;
    bool check;
    int code;  // -1: the call ends with platform::Interrupted
    std::string out;
    std::string err;
  } cases[] = {
      {"check, Ctrl+C in the manifest", "CHECKSUMS.txt", Then::interrupt, true, -1, "", ""},
      {"update, Ctrl+C in the manifest", "CHECKSUMS.txt", Then::interrupt, false, -1, "", ""},
      {"check, manifest too slow", "CHECKSUMS.txt", Then::limit, true, up::EXIT_ERROR, "",
       "[error] update check failed: could not fetch " + manifest_url + ": no complete answer within 5 seconds\n"},
      {"update, manifest too slow", "CHECKSUMS.txt", Then::limit, false, up::EXIT_ERROR, "",
       "[error] update check failed: could not fetch " + manifest_url + ": no complete answer within 5 seconds\n"},
      {"check, Ctrl+C in the change log", "CHANGELOG.md", Then::interrupt, true, -1, available, ""},
      {"check, change log too slow", "CHANGELOG.md", Then::limit, true, up::EXIT_UPDATE_AVAILABLE,
       available + "[note] changelog not available from the release host.\nRun \"orvel update\" to install.\n", ""},
  };
  // Bodies that would take minutes at one byte per 20 ms: only the checks
  // above can end them in time.
  const std::string padding = "# " + std::string(6000, '-') + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The interrupt flag belongs to the whole process. The destructor clears it at the end of each
    // pass, even one left by an exception, so that the next case does not start out interrupted.
    struct ClearFlag {
      ~ClearFlag() { orvel::platform::clear_interrupt_flag(); }
    } clear_flag;
    // The padding begins with "#", so it makes the manifest long without listing anything more.
    server.publish({{"orvel-1.3.0-py3-none-any.whl", orvel::update_testing::engine_package("1.3.0")}}, padding);
    server.put("CHANGELOG.md", kChangelog + padding);
    // At 20 ms a byte the 6003 bytes of padding alone take about 120 s, yet bytes keep coming too
    // often for a limit on single reads to notice.
    server.trickle(c.file, std::chrono::milliseconds(20));
    // Runs once the request has arrived and before its body is sent, so the stop always falls
    // inside the fetch of the chosen file.
    server.on_request(c.file, [&clock, then = c.then] {
      if (then == Then::interrupt) {
        orvel::platform::raise_interrupt_flag();
      } else {
        // 6 is past the limit of 5, so the fetch counts as too slow without a real wait.
        clock.advance(6);
      }
    });
    h.out.str("");
    h.err.str("");
    up::UpdateOptions o;
    o.check = c.check;
    // Rules out a question about a backup in the cases that run as an update.
    o.no_backup = true;
    if (c.code < 0) {
      EXPECT_THROW(up::run_from_args(o, h.hooks), orvel::platform::Interrupted);
    } else {
      EXPECT_EQ(up::run_from_args(o, h.hooks), c.code);
    }
    // When the change log's fetch is interrupted, the line about the available update has already
    // gone out and stays.
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_EQ(h.download_dirs, 0);
    // Hooks can be replaced but not removed, so an empty one takes over. A manifest hook left
    // behind would stop the later change log cases before they asked for their file.
    server.on_request(c.file, [] {});
    server.stop_trickle(c.file);
  }
}

TEST_F(UpdateCheck, PlainHttpIsRefusedOffLoopbackAndAfterRedirects) {
  publish_engine("1.3.0");
  // A redirect from the loopback host to plain http is not followed.
  server.redirect("CHECKSUMS.txt", "http://127.0.0.1:" + std::to_string(server.port()) + "/rel/other.txt");
  EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_ERROR);
  EXPECT_NE(h.err.str().find("could not fetch " + server.base() + "CHECKSUMS.txt"), std::string::npos);
  // The error could also come from a failed answer after the redirect; the log shows that its
  // target was never requested.
  for (const auto& r : server.requests()) EXPECT_NE(r, "other.txt");

  // A plain-http release host elsewhere is refused before any request.
  h.env.set(std::string(up::ENV_BASE_URL), "http://example.test/rel/");
  h.err.str("");
  EXPECT_EQ(up::run_from_args(check_options(), h.hooks), up::EXIT_ERROR);
  // The exact text shows that the address itself was refused, and not that looking up the host
  // failed.
  EXPECT_EQ(h.err.str(),
            "[error] update check failed: the release address must be https (plain http only on this machine's "
            "loopback): 'http://example.test/rel/'\n");
}

}  // namespace
