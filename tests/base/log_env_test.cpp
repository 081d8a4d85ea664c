/*
 * Checks the logging and environment helpers by what a caller can observe: text written to a sink,
 * records held by a capture, and values read back. The log tests share process-wide state (level,
 * format, sinks, named loggers), so a test that changes it has to put it back. The environment
 * tests read through an overlay that sits in front of the process environment. The concurrency
 * tests make the same calls from several threads and judge the totals only after joining them.
 */
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/regex.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace orvel::base;
using orvel::testing::EnvScope;
using orvel::testing::LogCapture;

TEST(Log, LevelNamesAndParsing) {
  EXPECT_STREQ(level_name(spdlog::level::warn), "WARNING");
  EXPECT_STREQ(level_name(spdlog::level::critical), "CRITICAL");
  EXPECT_EQ(parse_log_level("warning"), spdlog::level::warn);
  EXPECT_EQ(parse_log_level("WARN"), spdlog::level::warn);
  EXPECT_EQ(parse_log_level("Debug"), spdlog::level::debug);
  try {
    parse_log_level("loud");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown level: 'loud'");
  }
}

TEST(Log, LinesInDaemonAndPlainFormat) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  add_log_sink(sink);
  Logger log = get_logger("orvel.test.format");
  EXPECT_EQ(get_logger("orvel.test.format"), log);  // one logger per name
  // Logged before this test calls configure_logging, so the check on this line relies on the
  // daemon format being in force on entry.
  log->warn("disk {} low", "/data");
  configure_logging(LogFormat::Plain, spdlog::level::info);
  log->info("plain line");
  log->debug("hidden at INFO");
  // The format and level outlive the test, so both go back to what other tests expect; the capture
  // test asserts INFO on entry.
  configure_logging(LogFormat::Daemon, spdlog::level::info);
  // The sink writes to a local stream by reference, so it has to leave the shared list before that
  // stream is destroyed.
  remove_log_sink(sink);
  log->error("after removal");

  std::string text = out.str();
  // The text holds several lines, so multiline is needed for ^ and $ to match at line breaks and
  // not just at the ends of the text.
  Regex daemon_line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING orvel\.test\.format: disk /data low$)",
                    [] {
                      RegexOptions o;
                      o.multiline = true;
                      return o;
                    }());
  EXPECT_TRUE(daemon_line.contains(text)) << text;
  // The leading newline proves that the plain line starts directly with its level tag, with no
  // timestamp before it.
  EXPECT_NE(text.find("\n[INFO] plain line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("after removal"), std::string::npos);
}

TEST(Log, CaptureLowersLevelForItsScope) {
  Logger log = get_logger("orvel.test.capture");
  EXPECT_EQ(log_level(), spdlog::level::info);
  {
    // Construction lowers the level so debug records get through, and destruction restores it,
    // which the checks after the block confirm.
    LogCapture capture;
    log->debug("detail {}", 1);
    log->warn("careful");
    EXPECT_EQ(capture.count("detail 1"), 1u);
    EXPECT_EQ(capture.count(spdlog::level::warn, "careful"), 1u);
    // Level and text must match in the same record: the word was logged, but as a warning.
    EXPECT_EQ(capture.count(spdlog::level::debug, "careful"), 0u);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].logger, "orvel.test.capture");
    EXPECT_EQ(stderr_level(), spdlog::level::info);  // stderr does not get the debug lines
    capture.clear();
    EXPECT_FALSE(capture.contains("careful"));
  }
  EXPECT_EQ(log_level(), spdlog::level::info);
  EXPECT_EQ(log->level(), spdlog::level::info);
  // A logger created later starts at the current level.
  EXPECT_EQ(get_logger("orvel.test.later")->level(), spdlog::level::info);
}

TEST(Log, StraySpdlogCallsReachTheSharedSinks) {
  LogCapture capture;
  get_logger("orvel.test.any");  // sets up logging
  spdlog::info("through the default logger");
  EXPECT_TRUE(capture.contains("through the default logger"));
}

TEST(Log, FingerprintHidesContent) {
  EXPECT_EQ(text_fingerprint("hello world"), "len=11 fp=5eb63bbbe01e");
  EXPECT_EQ(text_fingerprint("\xC3\xA9").substr(0, 9), "len=1 fp=");  // characters, not bytes
}

TEST(LogConcurrency, LoggersFromManyThreads) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // i % 4 makes the threads compete for four names, so creating and looking up the same logger
      // overlap. 8 threads with 100 lines each must leave 800 records.
      for (int i = 0; i < 100; ++i) get_logger("orvel.test.t" + std::to_string(i % 4))->debug("line {}", t);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.records().size(), 800u);
}

TEST(Env, OverlayHidesAndRestoresProcessValues) {
  set_process_env("ORVEL_TEST_ENV_A", "process");
  EXPECT_EQ(get_env("ORVEL_TEST_ENV_A"), "process");
  {
    EnvScope scope{{"ORVEL_TEST_ENV_A", "overlay"}, {"ORVEL_TEST_ENV_B", "b"}};
    EXPECT_EQ(get_env("ORVEL_TEST_ENV_A"), "overlay");
    EXPECT_EQ(get_env("ORVEL_TEST_ENV_B"), "b");
    EXPECT_EQ(std::getenv("ORVEL_TEST_ENV_B"), nullptr);  // the process environment is untouched
    {
      EnvScope inner;
      // Unsetting hides the outer overlay value and the process value alike. Clearing an entry, as
      // done further down, uncovers the process value instead.
      inner.unset("ORVEL_TEST_ENV_A");
      inner.set("ORVEL_TEST_ENV_B", "b2");
      EXPECT_EQ(get_env("ORVEL_TEST_ENV_A"), std::nullopt);
      EXPECT_EQ(get_env("ORVEL_TEST_ENV_B"), "b2");
    }
    // The inner scope put back the outer scope's entries, not the process values.
    EXPECT_EQ(get_env("ORVEL_TEST_ENV_A"), "overlay");
    EXPECT_EQ(get_env("ORVEL_TEST_ENV_B"), "b");
  }
  EXPECT_EQ(get_env("ORVEL_TEST_ENV_A"), "process");
  EXPECT_EQ(get_env("ORVEL_TEST_ENV_B"), std::nullopt);
  EXPECT_EQ(get_env_overlay("ORVEL_TEST_ENV_A"), std::nullopt);
  set_env_overlay("ORVEL_TEST_ENV_A", "x");
  clear_env_overlay("ORVEL_TEST_ENV_A");
  EXPECT_EQ(get_env("ORVEL_TEST_ENV_A"), "process");
  unset_process_env("ORVEL_TEST_ENV_A");
  EXPECT_EQ(get_env("ORVEL_TEST_ENV_A"), std::nullopt);
  // '=' separates name from value in an environment entry, so a name cannot contain it.
  EXPECT_THROW(set_process_env("A=B", "x"), ValueError);
}

TEST(EnvConcurrency, ReadersAndWritersOfTheOverlay) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Each writer has a key of its own, which one reader polls at the same time. The reader may
      // find nothing (before the first write or after the clear) or a decimal number, but never an
      // empty string, so an empty value would mean a half-done write was seen.
      for (int i = 0; i < 300; ++i) set_env_overlay("ORVEL_TEST_ENV_C" + std::to_string(t), std::to_string(i));
      clear_env_overlay("ORVEL_TEST_ENV_C" + std::to_string(t));
    });
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&bad, t] {
      for (int i = 0; i < 300; ++i) {
        auto v = get_env("ORVEL_TEST_ENV_C" + std::to_string(t));
        if (v && v->empty()) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
