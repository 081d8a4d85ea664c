#pragma once
// The rotation scheduler of an encrypted store: grades the age of the data
// key (DEK) and of the key-encryption key (KEK) against their intervals,
// rotates them, and keeps a capped rotation history in the store's metadata.
//
//   rotate_dek                    re-seals every node record, edge record and
//                                 sealed embedding under a new DEK, with a new
//                                 recovery key, in one transaction
//   rotate_kek                    re-wraps the unchanged DEK under a new salt,
//                                 the current passphrase and a new recovery key
//   rotate_kek_with_new_password  the same under a new passphrase
//   rotate_if_due                 runs the rotations whose key is overdue
//
// Every rotation works on a connection of its own that takes the store's write
// lock (BEGIN IMMEDIATE) before it reads anything, proves that the passphrase
// it wraps under opens the stored envelope to the active key, hands the new
// recovery key to the caller's callback before it commits, and commits once:
// it takes effect whole or leaves the store as it was. A rotation changes the
// manager's active key, so it needs exclusive use of the manager and the store.
//
// A Ctrl+C (the process's interrupt flag, platform/signals.hpp) stops a
// rotation: the flag is checked between records, before the new recovery
// key is handed out and before the commit. The rotation then rolls back, puts
// the old key back, emits "STORAGE_ROTATION_FAILED" and passes
// platform::Interrupted on unchanged; so does rotate_if_due, except after a
// KEK rotation it completed, whose record (and new recovery key) it returns.
// A progress callback's errors are logged and ignored, but for an
// Interrupted it throws before the commit.
//
// Logger: orvel.security.crypto.rotation_scheduler; lines carry "[SEC-14]".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/security/crypto/rotation_defaults.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel::storage {

namespace sqlite {
class Connection;
}

// ---- constants -------------------------------------------------------------------------------
inline constexpr std::size_t MAX_ROTATION_HISTORY = 100;
using security::crypto::DEFAULT_DEK_ROTATION_DAYS;
using security::crypto::DEFAULT_KEK_ROTATION_DAYS;
inline constexpr std::int64_t _PROGRESS_STRIDE = 500;
inline constexpr std::string_view META_DEK_CREATED_AT = "dek_created_at";
inline constexpr std::string_view META_KEK_CREATED_AT = "kek_created_at";
inline constexpr std::string_view META_DEK_ROTATED_AT = "dek_rotated_at";
inline constexpr std::string_view META_KEK_ROTATED_AT = "kek_rotated_at";
inline constexpr std::string_view META_ROTATION_HISTORY = "rotation_history";
// The mark of a value that a companion store sealed under the store's DEK.
inline constexpr std::string_view _SIB_PREFIX = "encv1:";

// ---- the rotation record ---------------------------------------------------------------------
struct StorageRotationRecord {
  std::string rotation_id;
  std::string key_type;  // "dek" or "kek"
  std::string rotated_at;
  std::string reason;
  std::int64_t records_affected = 0;
  double duration_seconds = 0.0;
  bool success = true;
  std::optional<std::string> error;
  std::string notes;
  // Held in memory only: never in to_dict, the history or repr().
  std::optional<std::string> recovery_key_display;

  // The stored form: the seven fields, then "error" and "notes" when not empty.
  base::Json to_dict() const;
  // Needs "rotation_id", "key_type", "rotated_at" and "reason" (base::KeyError
  // naming the missing one); the others default; other keys are ignored.
  // base::TypeError for a value of the wrong kind.
  static StorageRotationRecord from_dict(const base::Json& d);
  // The printable form, every field but the recovery key.
  std::string repr() const;
};

// The first 8 lower-case hex characters of SHA-256 of the display text as given.
std::string _recovery_key_fingerprint(std::string_view recovery_key_display);

// ---- companion stores ------------------------------------------------------------------------
// A host component that keeps values sealed under the store's DEK in SQLite
// files of its own beside the store ("encv1:" + sealed record). When one is
// registered, a DEK rotation re-keys its values; without one, a rotation
// refuses while such values exist beside the store.
class SiblingFieldStores {
 public:
  // What collect found; handed back to write unchanged.
  class Items {
   public:
    virtual ~Items() = default;
    virtual std::size_t size() const = 0;
  };
  // A companion store's connection holding written, uncommitted changes.
  class PendingStore {
   public:
    virtual ~PendingStore() = default;
    virtual void commit() = 0;
    // Also called after a failed commit; uncommitted changes are discarded.
    virtual void close() noexcept = 0;
  };
  // (record type, record id, value with its prefix) -> the plaintext; throws
  // StorageEncryptionError when the value does not open.
  using Decrypt = std::function<std::string(std::string_view, std::string_view, std::string_view)>;
  // (record type, record id, plaintext) -> "encv1:" + the sealed record.
  using Encrypt = std::function<std::string(std::string_view, std::string_view, std::string_view)>;

  virtual ~SiblingFieldStores() = default;
  // Called while the old key is active.
  virtual std::shared_ptr<Items> collect_sibling_ciphertexts(const std::filesystem::path& store_dir,
                                                             const Decrypt& decrypt) = 0;
  // Called under the new key; `verify` opens a value under the new key.
  virtual std::vector<std::unique_ptr<PendingStore>> write_sibling_ciphertexts(
      const std::filesystem::path& store_dir, const Items& items, const Encrypt& encrypt,
      const Decrypt& verify) = 0;
};
// Registers the host's component (null: none). Call before any thread starts.
void set_sibling_field_stores(std::shared_ptr<SiblingFieldStores> stores);
std::shared_ptr<SiblingFieldStores> sibling_field_stores();

// "encv1:" values in the other "*.db" files beside the store: location
// ("<file>:<table>.<column>") -> count. A file that is not an SQLite database
// is skipped; a database that cannot be read throws StorageEncryptionError
// naming it (its values could not be ruled out).
std::map<std::string, std::int64_t> _scan_for_sibling_ciphertext(const std::filesystem::path& db_path);

// ---- the scheduler ---------------------------------------------------------------------------
// Returns the current passphrase (none counts as empty).
using PasswordProvider = std::function<std::optional<SecureBuffer>()>;
using FingerprintProvider = std::function<security::crypto::Bytes()>;
using RotationEventCallback = std::function<void(const std::string& event_type, const base::Json& data)>;
using RotationProgressCallback = std::function<void(std::string_view phase, std::int64_t current, std::int64_t total)>;
// Receives a rotation's new recovery key before the rotation commits; an
// error it throws fails the rotation (rolled back), so the key is shown
// before it can be the only way back in. A rotation that fails after the
// call leaves that key void.
using RecoveryKeyCallback = std::function<void(const std::string& recovery_key_display)>;

struct RotationSchedulerOptions {
  RecoveryKeyCallback recovery_key_callback;
  const base::Clock* clock = &base::system_clock();
};

class RotationScheduler {
 public:
  static constexpr std::size_t _STANDARD_MIN_PASSWORD_LEN = 8;

  // StorageEncryptionError "RotationScheduler requires an unlocked encryption
  // manager" when `encryption_manager` is null or not unlocked. Opens nothing.
  RotationScheduler(std::string db_path, std::shared_ptr<StorageEncryptionManager> encryption_manager,
                    PasswordProvider password_provider, FingerprintProvider hw_fingerprint_provider,
                    int dek_rotation_days = DEFAULT_DEK_ROTATION_DAYS,
                    int kek_rotation_days = DEFAULT_KEK_ROTATION_DAYS, RotationEventCallback event_callback = {},
                    RotationSchedulerOptions options = {});

  // ---- compliance (database errors reach the caller) ----
  base::Json check_dek_compliance() const;
  base::Json check_kek_compliance() const;
  base::Json check_all_compliance() const;
  base::Json _evaluate_compliance(const std::optional<base::ZonedTimestamp>& last_rotation, int rotation_days,
                                  std::string_view key_type) const;

  // ---- rotations ----
  StorageRotationRecord rotate_dek(const std::string& reason = "scheduled",
                                   const RotationProgressCallback& progress_callback = {});
  StorageRotationRecord rotate_kek(const std::string& reason = "scheduled");
  // base::ValueError for a new passphrase that is blank, shorter than
  // `min_password_len` (default _STANDARD_MIN_PASSWORD_LEN) characters after
  // trimming, or equal to the current one; installs it trimmed.
  StorageRotationRecord rotate_kek_with_new_password(std::string_view new_password,
                                                     const std::string& reason = "operator-elected-standard",
                                                     std::optional<std::size_t> min_password_len = std::nullopt);
  std::vector<StorageRotationRecord> rotate_if_due();

  // ---- history and status ----
  std::vector<StorageRotationRecord> get_rotation_history() const;
  base::Json get_status() const;
  std::optional<base::ZonedTimestamp> _read_metadata_timestamp(std::string_view key) const;
  // Refuses (base::Error "i-0124: ...") on a connection without an open transaction.
  void _append_rotation_history(sqlite::Connection& conn, const StorageRotationRecord& record) const;
  void _emit_event(const std::string& event_type, const base::Json& data) const;

  const std::string& db_path() const { return _db_path; }
  int dek_rotation_days() const { return _dek_rotation_days; }
  int kek_rotation_days() const { return _kek_rotation_days; }

 private:
  StorageRotationRecord rotate_kek_impl(const std::string& reason, std::optional<SecureBuffer> new_password);

  std::string _db_path;
  std::shared_ptr<StorageEncryptionManager> _enc;
  PasswordProvider _password_provider;
  FingerprintProvider _hw_fingerprint_provider;
  int _dek_rotation_days;
  int _kek_rotation_days;
  RotationEventCallback _event_callback;
  RotationSchedulerOptions _options;
};

}  // namespace orvel::storage
