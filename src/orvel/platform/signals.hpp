#pragma once
// Stop signals (SIGINT, SIGTERM) handed to an ordinary thread.
//
// The handler does nothing but write the signal's number to a pipe (the only
// thing it may safely do); the thread that waits reads it from there and
// acts on it outside the signal context.
#include <chrono>

namespace orvel::platform {

class StopSignals {
 public:
  // Installs the handlers of SIGINT and SIGTERM. One instance at a time per
  // process; throws base::Error when another is installed or the handlers
  // cannot be set.
  StopSignals();
  // Puts back the handlers that were there before.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits at most `limit` for a stop signal. Returns its number (taking it),
  // or 0 when none arrived in that time.
  int wait(std::chrono::milliseconds limit);
};

}  // namespace orvel::platform
