/*
 * Keeps a copy of each log record that reaches a sink attached for the capture's lifetime. Logging
 * threads append to the sink's list, while the query methods read it under the same lock and so
 * may run during logging. The constructor notes the log and stderr levels before changing them and
 * the destructor puts them back, so nested captures must end in reverse order.
 */
#include "support/log_capture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "orvel/base/log.hpp"

namespace orvel::testing {

// Two locks: the base sink's mutex_ is held for a whole sink_it_ call, records_mu only while the
// list is touched.
struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  mutable std::mutex records_mu;
  std::vector<LogRecord> records;
  spdlog::level::level_enum previous_stderr = spdlog::level::info;
  std::function<void(const LogRecord&)> on_record;

  // Under the sink's own lock, so that no record is being handed out meanwhile.
  void set_on_record(std::function<void(const LogRecord&)> callback) {
    std::lock_guard lock(mutex_);
    on_record = std::move(callback);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Copies the text, since the message's views are valid only during this call.
    LogRecord r{msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                std::string(msg.payload.begin(), msg.payload.end())};
    // Runs before the record is stored and without records_mu, so a callback may query the capture
    // but won't find this record yet. It must not log to this sink or replace itself: mutex_ is
    // already held and not recursive.
    if (on_record) on_record(r);
    std::lock_guard lock(records_mu);
    records.push_back(std::move(r));
  }
  void flush_() override {}
};

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()), previous_(orvel::base::log_level()) {
  sink_->previous_stderr = orvel::base::stderr_level();
  // The sink itself filters nothing; the loggers' level decides.
  sink_->set_level(spdlog::level::trace);
  orvel::base::add_log_sink(sink_);
  // Loggers pass `level` and up to the capture; stderr shows what it showed before.
  orvel::base::set_log_level(level);
  orvel::base::set_stderr_level(sink_->previous_stderr);
}

LogCapture::~LogCapture() {
  orvel::base::remove_log_sink(sink_);
  orvel::base::set_log_level(previous_);
  orvel::base::set_stderr_level(sink_->previous_stderr);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(sink_->records_mu);
  return sink_->records;
}

// An empty needle matches every record.
std::size_t LogCapture::count(std::string_view needle) const {
  std::lock_guard lock(sink_->records_mu);
  std::size_t n = 0;
  for (const auto& r : sink_->records)
    if (r.message.find(needle) != std::string::npos) ++n;
  return n;
}

std::size_t LogCapture::count(spdlog::level::level_enum level, std::string_view needle) const {
  std::lock_guard lock(sink_->records_mu);
  std::size_t n = 0;
  for (const auto& r : sink_->records)
    if (r.level == level && r.message.find(needle) != std::string::npos) ++n;
  return n;
}

std::string LogCapture::text() const {
  std::lock_guard lock(sink_->records_mu);
  std::string out;
  for (const auto& r : sink_->records) {
    out += orvel::base::level_name(r.level);
    out += ' ';
    out += r.logger;
    out += ": ";
    out += r.message;
    out += '\n';
  }
  return out;
}

void LogCapture::on_record(std::function<void(const LogRecord&)> callback) {
  sink_->set_on_record(std::move(callback));
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->records_mu);
  sink_->records.clear();
}

}  // namespace orvel::testing
