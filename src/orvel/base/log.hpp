#pragma once
// Logging: one named spdlog logger per module ("orvel.core.graph"), all
// writing through one process-wide sink list to stderr (stdout is reserved
// where a protocol uses it).
//
// Messages use fmt "{}" placeholders; floats that must read as Python prints
// them go through float_repr. Memory content, queries and secrets are never
// logged in full at INFO or above: log a length and fingerprint instead.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace orvel::base {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of a module, created on first use and kept for the process
// (never destroyed). Safe from any thread. Keep the reference in a
// function-local static: a reference, so that nothing of it is destroyed as
// the process ends while a thread or a late destructor still logs.
const Logger& get_logger(const std::string& name);

enum class LogFormat {
  Daemon,  // "2026-12-16 20:59:04,123 INFO orvel.server.daemon: message"
  Plain,   // "[INFO] message"
};

// Sets the line format and level of every logger, present and future.
void configure_logging(LogFormat format, spdlog::level::level_enum level);
// Sets the level of every logger and of the stderr output.
void set_log_level(spdlog::level::level_enum level);
spdlog::level::level_enum log_level();
// The stderr output alone (loggers may pass more to other sinks, e.g. a test capture).
void set_stderr_level(spdlog::level::level_enum level);
spdlog::level::level_enum stderr_level();
// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (case-insensitive; also
// "WARN"). Throws ValueError for anything else.
spdlog::level::level_enum parse_log_level(std::string_view name);
// The names printed in log lines.
const char* level_name(spdlog::level::level_enum level);

// Adds or removes a sink on the shared sink list (test capture, log files).
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// "len=<n> fp=<first 12 hex digits of md5>" for logging text without its content.
std::string text_fingerprint(std::string_view text);

}  // namespace orvel::base
