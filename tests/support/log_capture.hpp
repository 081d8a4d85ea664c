#pragma once
// Captures log records of every logger while in scope. Lowers the log level to
// `level` for the scope and restores it afterwards.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace orvel::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string logger;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records at `level` (or any level when omitted) whose message contains `needle`.
  std::size_t count(std::string_view needle) const;
  std::size_t count(spdlog::level::level_enum level, std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  // Every message joined by newlines, for failure output.
  std::string text() const;
  void clear();
  // Called with every record as it is logged, on the logging thread.
  void on_record(std::function<void(const LogRecord&)> callback);

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_;
};

}  // namespace orvel::testing
