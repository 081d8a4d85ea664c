#pragma once
// Pieces shared by the encrypted backend's source files (not a public header).
#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/log.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"

namespace orvel::storage {

namespace encrypted_detail {

const base::Logger& logger();

using SteadyClock = std::chrono::steady_clock;

inline double ms_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Text that can be a sealed record: non-empty, base64 characters only. A
// record stored in clear (JSON) never is.
bool looks_sealed(std::string_view data) noexcept;

// The text of an error for log lines ("<type>: <message>").
std::string error_text(const std::exception_ptr& error);

}  // namespace encrypted_detail

// The rows of one read that did not open, and what becomes of them. Rows
// that opened are reported too: they prove the manager's key is the store's.
// settle() decides: a refusal, or a key that opens none of the store's rows,
// is raised before anything is deleted; a row whose own tag check failed is
// purged when the manager holds a master key; every other row is kept and
// logged.
class EncryptedSQLiteBackend::ReadGuard {
 public:
  enum class Kind { node, edge };

  ReadGuard(EncryptedSQLiteBackend& backend, Kind kind) : backend_(backend), kind_(kind) {}

  void opened();
  void failed(const std::string& id, std::string_view data, OpenFailure failure, const std::exception_ptr& error);
  // The rows purged. Throws StorageEncryptionError (nothing deleted) for a
  // refusal or a key that is not the store's.
  std::int64_t settle(const std::source_location& caller);

 private:
  struct Failed {
    std::string id;
    bool sealed_form = false;
    OpenFailure failure = OpenFailure::none;
    std::string error;
  };
  void keep(const Failed& row, std::string_view reason);
  void log_kept() const;

  EncryptedSQLiteBackend& backend_;
  Kind kind_;
  bool opened_any_ = false;
  std::vector<Failed> failed_;
  std::vector<std::string> kept_;  // "id (reason)"
  std::size_t kept_count_ = 0;
};

}  // namespace orvel::storage
