/*
 * Routes the loggers it makes through one shared distributing sink, so format, level and extra
 * sinks can change at run time without touching loggers that callers already hold. A message
 * passes its logger's level first, then the shared sink, which is left at trace and drops nothing,
 * then the level of each attached sink. The single LogState, built on the first call that needs
 * it, keeps the logger table, the sinks and the current settings. Its mutex guards the table and
 * changes to the settings, while the two level getters read without it.
 */
#include "orvel/base/log.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"

namespace orvel::base {

namespace {

constexpr const char* kDaemonPattern = "%Y-%m-%d %H:%M:%S,%e %* %n: %v";
constexpr const char* kPlainPattern = "[%*] %v";
constexpr char kLevelFlag = '*';  // level names as Python prints them

// Prints the level through level_name, so a warning reads WARNING rather than spdlog's own
// lower-case name.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // The shared sink hands each attached sink a clone of its formatter, and every clone needs its
  // own flag object.
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter(LogFormat format) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be registered before set_pattern, which compiles the pattern and would otherwise
  // not know %*.
  f->add_flag<LevelNameFlag>(kLevelFlag);
  f->set_pattern(format == LogFormat::Daemon ? kDaemonPattern : kPlainPattern);
  return f;
}

// Process-wide logging state. Never destroyed, so loggers kept in statics stay
// usable while other statics are torn down.
struct LogState {
  std::mutex mu;
  std::unordered_map<std::string, Logger> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sinks;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> stderr_sink;
  // The level given to loggers created later; atomic so that log_level can read it without mu.
  std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
  LogFormat format = LogFormat::Daemon;

  LogState() {
    stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderr_sink->set_level(spdlog::level::info);
    shared_sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    shared_sinks->add_sink(stderr_sink);
    // Set after add_sink, since the shared sink passes a formatter on only to the sinks it holds
    // at that moment.
    shared_sinks->set_formatter(make_formatter(format));
    shared_sinks->set_level(spdlog::level::trace);
    // A stray spdlog::info(...) goes to the same sinks (stderr), never stdout.
    auto fallback = std::make_shared<spdlog::logger>("orvel", shared_sinks);
    fallback->set_level(level.load());
    // Entered in the table too, so get_logger("orvel") returns this logger and set_log_level
    // reaches it.
    loggers.emplace("orvel", fallback);
    spdlog::set_default_logger(fallback);
  }
};

LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

}  // namespace

const Logger& get_logger(const std::string& name) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, s.shared_sinks);
  logger->set_level(s.level.load());
  // The table's entries stay where they are, and are never removed.
  return s.loggers.emplace(name, std::move(logger)).first->second;
}

void configure_logging(LogFormat format, spdlog::level::level_enum level) {
  LogState& s = state();
  {
    // The inner scope frees mu before set_log_level locks it again; std::mutex is not recursive,
    // so holding it across that call would deadlock.
    std::lock_guard lock(s.mu);
    s.format = format;
    s.shared_sinks->set_formatter(make_formatter(format));
  }
  set_log_level(level);
}

void set_log_level(spdlog::level::level_enum level) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  // Stored under the lock get_logger also creates under, so a new logger is either in the table
  // for the loop below or starts with the new level.
  s.level = level;
  s.stderr_sink->set_level(level);
  for (auto& [name, logger] : s.loggers) logger->set_level(level);
}

// Filters only what the loggers let through: with loggers at info, passing debug here shows no
// debug lines. The next set_log_level overwrites it.
void set_stderr_level(spdlog::level::level_enum level) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.stderr_sink->set_level(level);
}

spdlog::level::level_enum stderr_level() { return state().stderr_sink->level(); }

spdlog::level::level_enum log_level() { return state().level.load(); }

spdlog::level::level_enum parse_log_level(std::string_view name) {
  std::string up = ascii_upper(name);
  if (up == "DEBUG") return spdlog::level::debug;
  if (up == "INFO") return spdlog::level::info;
  if (up == "WARNING" || up == "WARN") return spdlog::level::warn;
  if (up == "ERROR") return spdlog::level::err;
  if (up == "CRITICAL") return spdlog::level::critical;
  throw ValueError("Unknown level: " + py_repr(name));
}

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  // add_sink does not format the newcomer, so it gets the current format here; later format
  // changes reach it through the shared sink.
  sink->set_formatter(make_formatter(s.format));
  s.shared_sinks->add_sink(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.shared_sinks->remove_sink(sink);
}

// Equal texts give equal fingerprints, so log lines can be matched up; 12 hex digits are 48 bits,
// so different texts can in principle share one.
std::string text_fingerprint(std::string_view text) {
  return "len=" + std::to_string(cp_len(text)) + " fp=" + md5_hex(text).substr(0, 12);
}

}  // namespace orvel::base
