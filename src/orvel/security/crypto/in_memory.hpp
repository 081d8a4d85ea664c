#pragma once
// In-memory sealing of sensitive node content. The manager keeps one
// AES-256-GCM blob per node, sealed under a 32-byte session key that the host
// sets, with the node id's UTF-8 bytes as associated data, so a blob opens
// only for the node it was made for. An opening hands the plaintext to the
// caller in a SecureContent and marks the entry "plaintext" until its
// re-encryption: a change of state only (the blob is kept throughout), made
// `re_encrypt_delay_s` later on the executor the opening thread registered
// (platform::DelayedExecutorScope), or at once when it registered none.
// rotate_key re-seals every entry under a new key; shutdown wipes the key
// and drops every entry for good. Log lines carry the tag "[F18]".
//
// Concurrency: one mutex guards all of the manager's state; it is a leaf
// (nothing else is locked or called back while it is held), so the manager
// may be called under the graph's lock and from any thread. Delayed
// re-encryptions hold the manager weakly: keep the manager in a
// std::shared_ptr for them to run (a manager held otherwise re-encrypts at
// once).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/time.hpp"
#include "orvel/platform/delayed_executor.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/memory_protection.hpp"
#include "orvel/security/crypto/profiles.hpp"
#include "orvel/security/crypto/symmetric.hpp"

namespace orvel::security::crypto {

inline constexpr double DEFAULT_RE_ENCRYPT_DELAY_S = 0.5;
inline constexpr std::int64_t CONCURRENT_DECRYPTED_WARNING_THRESHOLD = 50;
inline constexpr std::string_view ENCRYPTED_SENTINEL_PREFIX = "[ENCRYPTED:";
inline constexpr std::string_view ENCRYPTED_SENTINEL_SUFFIX = "]";
// Never destroyed: threads and destructors that run as the process ends use it.
inline const std::set<SensitivityLevel>& DEFAULT_ENCRYPT_LEVELS =
    *new std::set<SensitivityLevel>{SensitivityLevel::CRITICAL};
// The audit log keeps the records of this many latest openings; older ones
// are dropped as new ones come.
inline constexpr std::size_t AUDIT_LOG_MAX_RECORDS = 10000;

// "[ENCRYPTED:<node id>]": what stands in a node whose content is sealed.
std::string make_sentinel(std::string_view node_id);
// Starts with the prefix and ends with the suffix (tested independently).
bool is_sentinel(std::string_view content) noexcept;
// The text between the prefix and the last character; nothing when the
// content is no sentinel (an empty id for "[ENCRYPTED:]").
std::optional<std::string> extract_node_id_from_sentinel(std::string_view content);

enum class EncryptedNodeState { ENCRYPTED, PLAINTEXT };
// "encrypted" / "plaintext".
const char* to_string(EncryptedNodeState state) noexcept;

struct InMemoryEncryptionConfig {
  double re_encrypt_delay_s = DEFAULT_RE_ENCRYPT_DELAY_S;
  std::set<SensitivityLevel> apply_to_levels = DEFAULT_ENCRYPT_LEVELS;
  std::int64_t concurrent_warning_threshold = CONCURRENT_DECRYPTED_WARNING_THRESHOLD;
  // When false, should_encrypt answers false for every level.
  bool enabled = true;
  // Keep the session key (the cipher's copy too) and the manager's plaintext
  // buffers in page-locked memory.
  bool use_memory_protection = false;
};

// One node's sealed content. Times are the manager clock's monotonic seconds.
struct EncryptedContentEntry {
  std::string node_id;
  Bytes encrypted_data;  // nonce (12) || ciphertext || tag (16)
  EncryptedNodeState state = EncryptedNodeState::ENCRYPTED;
  std::int64_t decrypt_count = 0;
  std::optional<double> last_decrypted_at = std::nullopt;
  double last_encrypted_at = 0.0;
  // The pending delayed re-encryption; no part of equality.
  std::shared_ptr<platform::DelayedTask> _re_encrypt_task = nullptr;

  friend bool operator==(const EncryptedContentEntry& a, const EncryptedContentEntry& b) {
    return a.node_id == b.node_id && a.encrypted_data == b.encrypted_data && a.state == b.state &&
           a.decrypt_count == b.decrypt_count && a.last_decrypted_at == b.last_decrypted_at &&
           a.last_encrypted_at == b.last_encrypted_at;
  }
};

// The audit record of one opening. The log and the caller share it, so the
// re-encryption that this opening scheduled still fills re_encrypted_at in a
// record handed out earlier; that field may be read from any thread.
class DecryptionRecord {
 public:
  DecryptionRecord(std::string node_id, std::string purpose, double decrypted_at)
      : node_id(std::move(node_id)), purpose(std::move(purpose)), decrypted_at(decrypted_at) {}

  const std::string node_id;
  const std::string purpose;
  const double decrypted_at;

  std::optional<double> re_encrypted_at() const noexcept;
  void set_re_encrypted_at(double t) noexcept;

 private:
  std::atomic<double> re_encrypted_at_{-1.0};
  std::atomic<bool> has_re_encrypted_at_{false};
};
using DecryptionRecordPtr = std::shared_ptr<DecryptionRecord>;

struct InMemoryEncryptionStats {
  std::int64_t total_entries = 0;
  std::int64_t currently_decrypted = 0;
  std::int64_t total_encryptions = 0;
  std::int64_t total_decryptions = 0;
  std::int64_t total_re_encryptions = 0;
  std::int64_t total_key_rotations = 0;
  double avg_decrypt_latency_ms = 0.0;
  double avg_encrypt_latency_ms = 0.0;
  std::int64_t warnings_issued = 0;
  friend bool operator==(const InMemoryEncryptionStats&, const InMemoryEncryptionStats&) = default;
};

// Every error of in-memory sealing; a symmetric-cipher error as well.
class InMemoryEncryptionError : public SymmetricCipherError {
 public:
  using SymmetricCipherError::SymmetricCipherError;
};
// "No session key set".
class NoKeyError : public InMemoryEncryptionError {
 public:
  using InMemoryEncryptionError::InMemoryEncryptionError;
};
// "No encrypted entry for node: <node id>".
class EntryNotFoundError : public InMemoryEncryptionError {
 public:
  using InMemoryEncryptionError::InMemoryEncryptionError;
};

class InMemoryEncryptionManager : public std::enable_shared_from_this<InMemoryEncryptionManager> {
 public:
  explicit InMemoryEncryptionManager(std::optional<InMemoryEncryptionConfig> config = std::nullopt,
                                     const base::Clock& clock = base::system_clock());
  // Wipes the key and the entries (as shutdown, without its log line).
  ~InMemoryEncryptionManager();
  InMemoryEncryptionManager(const InMemoryEncryptionManager&) = delete;
  InMemoryEncryptionManager& operator=(const InMemoryEncryptionManager&) = delete;

  const InMemoryEncryptionConfig& config() const noexcept { return config_; }

  // --- session key ---

  // Installs a 32-byte key (the caller's bytes are copied, never kept).
  // Entries sealed under the previous key are re-sealed under the new one,
  // all or nothing: when one does not open, the error reaches the caller and
  // the previous key and entries stay. InMemoryEncryptionError "Manager is
  // shut down"; InvalidKeyError for another length.
  void set_session_key(ByteView key);
  bool has_key() const;
  // The key is held page-locked (memory protection on and the lock granted).
  bool key_protected() const;

  // --- sealing and opening ---

  // Seals `content` for `node_id`, replacing any earlier entry (its pending
  // re-encryption is cancelled); returns a copy of the new entry.
  EncryptedContentEntry encrypt_content(const std::string& node_id, ByteView content);
  // Opens the node's blob into a holder the caller owns; marks the entry
  // "plaintext", counts, audits and, when asked, schedules the return to
  // "encrypted". Errors in order: shut down, NoKeyError, EntryNotFoundError,
  // then DecryptionError from the primitive (nothing changed).
  SecureContent decrypt_content(const std::string& node_id, std::string_view purpose = "",
                                bool schedule_re_encrypt = true);
  // Marks a "plaintext" entry "encrypted" again; anything else does nothing.
  void re_encrypt_now(const std::string& node_id, const DecryptionRecordPtr& record = nullptr);
  // Re-seals every entry under `new_key`, which then becomes the session key.
  // Every new blob is made before anything changes: a failure (an entry that
  // does not open) leaves the key and every entry as they were. Returns the
  // number of entries re-sealed.
  std::int64_t rotate_key(ByteView new_key);

  // --- entries, decisions, statistics ---

  bool has_entry(const std::string& node_id) const;
  // A copy of the node's entry as it is now.
  std::optional<EncryptedContentEntry> get_entry(const std::string& node_id) const;
  bool remove_entry(const std::string& node_id);
  // Whether content of this sensitivity is to be sealed. A text is taken in
  // any letter case; one naming no level gives false.
  bool should_encrypt(const std::optional<std::string>& sensitivity) const;
  bool should_encrypt(SensitivityLevel level) const;
  std::int64_t entry_count() const;
  std::vector<std::string> node_ids() const;
  InMemoryEncryptionStats get_stats() const;
  // The records of the latest openings (at most AUDIT_LOG_MAX_RECORDS), in
  // opening order.
  std::vector<DecryptionRecordPtr> audit_log() const;

  // --- shutdown ---

  // Cancels pending re-encryptions, drops every entry, wipes the key and
  // empties the audit log and the latency samples. One-way; a second call
  // does nothing.
  void shutdown();
  void shutdown_sync() { shutdown(); }
  bool is_shutdown() const;

  // Test seam: replaces the blob of an existing entry (a damaged entry).
  void _set_encrypted_data_for_test(const std::string& node_id, Bytes blob);

 private:
  struct Entry;
  struct KeyState;

  // The session key's cipher, lent for one operation under mu_.
  AESCipher& get_key_locked() const;
  std::unique_ptr<KeyState> make_key_state(ByteView key, bool after_rotation) const;
  // Every entry's blob opened under the current key and sealed under
  // `next`, in entry order; throws (changing nothing) when one fails.
  std::vector<Bytes> reseal_all_locked(AESCipher& next) const;
  void install_reseal_locked(std::vector<Bytes> blobs);
  void re_encrypt_locked(Entry& entry, const DecryptionRecordPtr& record);
  void cancel_task_locked(Entry& entry);
  void schedule_re_encrypt_locked(Entry& entry, const DecryptionRecordPtr& record);
  void run_delayed(const std::string& node_id, std::uint64_t generation, const DecryptionRecordPtr& record);
  void wipe_key_material_locked() noexcept;
  Entry* find_locked(std::string_view node_id) const;

  const InMemoryEncryptionConfig config_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  struct Entries;
  std::unique_ptr<Entries> entries_;
  std::unique_ptr<KeyState> key_;
  std::deque<DecryptionRecordPtr> audit_log_;  // a window of AUDIT_LOG_MAX_RECORDS
  InMemoryEncryptionStats stats_;
  std::int64_t plaintext_count_ = 0;
  double encrypt_latency_sum_ = 0.0;
  std::int64_t encrypt_latency_count_ = 0;
  double decrypt_latency_sum_ = 0.0;
  std::int64_t decrypt_latency_count_ = 0;
  bool shutdown_ = false;
};

}  // namespace orvel::security::crypto
