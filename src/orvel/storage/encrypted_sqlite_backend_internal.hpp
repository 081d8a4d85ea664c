#pragma once
// Pieces shared by the encrypted backend's source files (not a public header).
#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/storage/boot_profile.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel::storage {

namespace encrypted_detail {

const base::Logger& logger();

using SteadyClock = std::chrono::steady_clock;

inline double ms_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// What opening one row on the decryption pool gave: the rebuilt record, or
// why not.
template <typename T>
struct OpenedRecord {
  std::shared_ptr<T> value;
  OpenFailure failure = OpenFailure::none;
  std::exception_ptr error;  // the row did not open
  std::string unreadable;    // it opened but did not parse or rebuild
  double json_ms = 0.0;
  double from_dict_ms = 0.0;
};

// A node row as the node readers fetch it.
struct SealedNodeRow {
  std::string id;
  std::string data;  // NULL reads as empty
  Bytes embedding;
};

inline const std::string& row_id(const SealedRow& row) { return row.first; }
inline const std::string& row_data(const SealedRow& row) { return row.second; }
inline const std::string& row_id(const SealedNodeRow& row) { return row.id; }
inline const std::string& row_data(const SealedNodeRow& row) { return row.data; }

// Opens, parses and rebuilds (rebuild(row, record) -> std::shared_ptr<T>)
// rows [begin, end) into out[begin, end). Each plaintext is wiped as soon as
// it has been parsed, on the thread that opened it.
template <typename T, typename Row, typename Rebuild>
void open_record_range(const StorageEncryptionManager& enc, const std::vector<Row>& rows,
                       std::string_view record_type, Rebuild& rebuild, std::vector<OpenedRecord<T>>& out,
                       std::size_t begin, std::size_t end) {
  StorageEncryptionManager::RecordOpener opener(enc);
  for (std::size_t i = begin; i < end; ++i) {
    OpenedRecord<T>& result = out[i];
    std::optional<SecureContent> plain;
    try {
      plain.emplace(opener.open(row_data(rows[i]), record_type, row_id(rows[i])));
    } catch (const StorageEncryptionError& e) {
      result.error = std::current_exception();
      result.failure = open_failure_kind(e);
      continue;
    }
    try {
      const auto t0 = SteadyClock::now();
      base::Json record = base::loads(plain->view_str());
      plain->wipe();
      const auto t1 = SteadyClock::now();
      result.value = rebuild(rows[i], record);
      result.json_ms = ms_between(t0, t1);
      result.from_dict_ms = ms_between(t1, SteadyClock::now());
    } catch (const std::exception& e) {
      result.value = nullptr;
      result.unreadable = sqlite::cause_text(e);
    }
  }
}

// open_record_range over every row, on the decryption pool.
template <typename T, typename Row, typename Rebuild>
std::vector<OpenedRecord<T>> open_records(const StorageEncryptionManager& enc, const std::vector<Row>& rows,
                                          std::string_view record_type, Rebuild&& rebuild) {
  std::vector<OpenedRecord<T>> out(rows.size());
  _run_decrypt_blocks(rows.size(), _decrypt_worker_count(), _DECRYPT_PARALLEL_THRESHOLD,
                      [&](std::size_t begin, std::size_t end) {
                        open_record_range<T>(enc, rows, record_type, rebuild, out, begin, end);
                      });
  return out;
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
  // Sorts one page's results: rows that did not open wait for settle();
  // records that opened but do not parse or rebuild are skipped with a
  // warning and kept; every other goes to take(row, record). Adds the rows'
  // parse and rebuild times to `m`.
  template <typename Row, typename T, typename Take>
  void take_page(const std::vector<Row>& rows, std::vector<encrypted_detail::OpenedRecord<T>>& results,
                 boot_profile::_PhaseBuckets& m, Take&& take) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto& result = results[i];
      const std::string& id = encrypted_detail::row_id(rows[i]);
      if (result.error) {
        failed(id, encrypted_detail::row_data(rows[i]), result.failure, result.error);
        continue;
      }
      opened();
      if (!result.value) {
        encrypted_detail::logger()->warn("Skipping unreadable {} {}: {}", kind_ == Kind::node ? "node" : "edge", id,
                                         result.unreadable);
        continue;
      }
      m.json_ms += result.json_ms;
      m.from_dict_ms += result.from_dict_ms;
      take(rows[i], std::move(result.value));
    }
  }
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
