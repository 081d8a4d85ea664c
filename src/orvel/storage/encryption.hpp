#pragma once
// The storage encryption manager: the holder of an encrypted store's keys.
//
// Key hierarchy. The passphrase is stretched with Argon2id over the store's
// salt into the 32-byte master key; HKDF-SHA256 of the master key with an info
// bound to the machine fingerprint gives the key-encryption key (KEK); the
// KEK wraps (RFC 3394) the store's random 32-byte data key (DEK), which seals
// every record and embedding with AES-256-GCM. The DEK is wrapped a second
// time under a random recovery key that is shown to the user once.
//
// Envelopes, kept as rows of the store's metadata table:
//   "2.0"  the DEK wrapped under the KEK itself;
//   "3.0"  the DEK wrapped under HKDF(KEK || hybrid X25519 + ML-KEM-1024
//          secret), the store's two KEM secret keys sealed under a key derived
//          from the KEK, and the six "kem_" rows; opening it needs the
//          post-quantum library (a recovery key opens any store without it);
//   "1.0"  stores older than the envelope: records sealed directly under a key
//          derived from the master key (read only, never written).
//
// Sealed record: base64 of nonce || AES-256-GCM ciphertext || tag of the
// record's JSON text; sealed blob: the same bytes raw. The associated data of
// both is "<STORAGE_AAD_PREFIX>:<record type>:<record id>", so a sealed value
// opens only for the record it was sealed for.
//
// Threads. Unlocking, envelope operations, lock and wipe are done by one
// thread at a time. Sealing and opening take no lock and may run on any
// number of threads at once: each call leases the active key and lends its
// bytes to the primitive for the call. Activation, lock and wipe wait for the
// calls in flight before they replace or wipe a key, and calls that start
// meanwhile are refused as "not unlocked". The key generation counter moves
// at every activation, lock and wipe.
//
// Logger: orvel.storage.encryption; warnings carry "[SEC-3]".
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/security/crypto/memory_protection.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"
#include "orvel/security/crypto/storage_encryption_error.hpp"
#include "orvel/storage/encryption_labels.hpp"
#include "orvel/storage/record_cipher.hpp"

namespace orvel::security::crypto {
class AESCipher;
}

namespace orvel::storage {

using security::crypto::ByteView;
using security::crypto::ProtectedKeyMaterial;
using security::crypto::SecureBuffer;
using security::crypto::SecureContent;
// The error of every key, envelope, unlock and sealing failure, and its kinds.
using security::crypto::StorageEncryptionError;
using security::crypto::StorageEncryptionRefused;
using security::crypto::StorageMalformedInput;
using security::crypto::StorageTagFailure;

// ---- constants ----------------------------------------------------------------------------

inline constexpr std::string_view STORAGE_ENCRYPTION_VERSION_V1 = "1.0";
inline constexpr std::string_view STORAGE_ENCRYPTION_VERSION_V2 = "2.0";
inline constexpr std::string_view STORAGE_ENCRYPTION_VERSION = STORAGE_ENCRYPTION_VERSION_V2;
inline constexpr std::string_view STORAGE_ENCRYPTION_VERSION_V3 = "3.0";
// The only key-encapsulation mechanism of the 3.0 envelope, always with X25519.
inline constexpr std::string_view STORAGE_PQ_KEM_ALGORITHM = "ML-KEM-1024";
inline constexpr std::size_t X25519_SECRET_KEY_SIZE = 32;
// Shortest passphrase: characters for text, bytes for raw bytes.
inline constexpr std::size_t STORAGE_MIN_PASSWORD_LENGTH = 8;
inline constexpr int STORAGE_KEY_REVALIDATION_HOURS = 24;
inline constexpr std::size_t DEK_SIZE = 32;
inline constexpr std::size_t RECOVERY_KEY_SIZE = 32;

// The one answer to a wrong passphrase, another machine, a wrong recovery key
// and altered envelope bytes alike.
inline constexpr std::string_view DEK_UNWRAP_REFUSAL =
    "DEK unwrap failed -- wrong password, hardware changed, or data tampered. If hardware changed, set "
    "ORVEL_RECOVERY_KEY env var to recover.";

// ---- state ---------------------------------------------------------------------------------

enum class StorageEncryptionState { DISABLED, LOCKED, UNLOCKED };
// "disabled", "locked", "unlocked".
const char* to_string(StorageEncryptionState state) noexcept;
// A state compares equal to its text ("locked" == StorageEncryptionState::LOCKED).
inline bool operator==(StorageEncryptionState state, std::string_view text) { return to_string(state) == text; }

// ---- envelope records ------------------------------------------------------------------------

// (key, value) rows of the store's metadata table, in the order to write them.
using MetadataEntries = std::vector<std::pair<std::string, std::string>>;

// The post-quantum part of a 3.0 envelope, texts exactly as stored (base64
// for the binary fields; nothing is decoded or checked here).
struct PQEnvelope {
  std::string kem_algorithm;
  std::string kem_classical_public;
  std::string kem_pq_public;
  std::string kem_pq_ciphertext;
  std::string kem_classical_ephemeral_public;
  std::string kem_sk_wrapped;

  // The field names, which are also their metadata keys, in this order.
  static constexpr std::array<std::string_view, 6> METADATA_KEYS = {
      "kem_algorithm",     "kem_classical_public",           "kem_pq_public",
      "kem_pq_ciphertext", "kem_classical_ephemeral_public", "kem_sk_wrapped"};

  MetadataEntries metadata_entries() const;
};

// First-boot setup and re-binding after recovery. The caller writes the
// entries (with "encryption_salt" and "instance_uuid" at a first boot) and
// shows recovery_key_display once.
struct FirstBootResult {
  std::string wrapped_dek;           // base64, 56 characters
  std::string wrapped_dek_recovery;  // base64, 56 characters
  std::string recovery_key_display;
  // What the store records of the machine fingerprint: hex of its record form
  // (security::crypto::fingerprint_record), never the fingerprint itself.
  std::string hw_fingerprint_hash;
  std::string encryption_version = std::string(STORAGE_ENCRYPTION_VERSION_V2);
  std::optional<PQEnvelope> pq;

  // "encrypted", "encryption_version", "wrapped_dek", "wrapped_dek_recovery",
  // "hw_fingerprint_hash", then the six envelope rows when pq is present.
  MetadataEntries metadata_entries() const;
};

// Re-wrap of an unlocked store's DEK in a 3.0 envelope.
struct PQUpgradeResult {
  std::string wrapped_dek;
  PQEnvelope pq;
  std::string encryption_version = std::string(STORAGE_ENCRYPTION_VERSION_V3);

  // "encryption_version", "wrapped_dek", then the six envelope rows.
  MetadataEntries metadata_entries() const;
};

// A prepared data-key rotation: the new DEK wrapped, not yet active.
struct DEKRotationResult {
  std::string new_wrapped_dek;
  std::string new_wrapped_dek_recovery;
  std::string recovery_key_display;
  std::string rotated_at;  // ISO-8601 UTC with "+00:00"
  std::string encryption_version = std::string(STORAGE_ENCRYPTION_VERSION_V2);
  std::optional<PQEnvelope> pq;

  // "encryption_version", "wrapped_dek", "wrapped_dek_recovery", then the
  // envelope rows when pq is present.
  MetadataEntries metadata_entries() const;
};

// A KEK rotation: new salt, same DEK wrapped anew.
struct KEKRotationResult {
  std::string new_wrapped_dek;
  std::string new_wrapped_dek_recovery;
  std::string recovery_key_display;
  std::string new_salt;             // hex, 32 characters
  std::string hw_fingerprint_hash;  // hex of the fingerprint's record form
  std::string rotated_at;
  std::string encryption_version = std::string(STORAGE_ENCRYPTION_VERSION_V2);
  std::optional<PQEnvelope> pq;

  // As DEKRotationResult, with "encryption_salt" and "hw_fingerprint_hash"
  // after "wrapped_dek_recovery".
  MetadataEntries metadata_entries() const;
};

// Looks up one metadata row: its text, or nothing.
using MetadataGetter = std::function<std::optional<std::string>(std::string_view key)>;

// The post-quantum envelope of a store stamped "3.0", nothing for any other
// stamp. The getter is called exactly seven times: "encryption_version", then
// each of PQEnvelope::METADATA_KEYS. Empty values count as absent. Throws
// StorageMalformedInput when a store not stamped "3.0" carries envelope rows,
// or a "3.0" store lacks some; errors of the getter pass unchanged.
std::optional<PQEnvelope> read_pq_envelope(const MetadataGetter& getter);

// ---- passphrases -----------------------------------------------------------------------------

// A passphrase as the caller holds it, borrowed for one call: text (UTF-8;
// its length counts characters and it is scanned for shell leftovers) or raw
// bytes (length in bytes; a buffer from the password sources). The manager
// copies it into a buffer that it wipes.
class Password {
 public:
  Password(std::string_view text) : bytes_(text), text_(true) {}
  Password(const std::string& text) : Password(std::string_view(text)) {}
  Password(const char* text) : Password(std::string_view(text)) {}
  Password(const SecureBuffer& raw) : bytes_(raw.view()), text_(false) {}
  Password(const security::crypto::Bytes& raw) : bytes_(raw), text_(false) {}
  static Password from_bytes(ByteView raw) { return Password(raw, false); }

  bool is_text() const noexcept { return text_; }
  ByteView bytes() const noexcept { return bytes_; }
  std::string_view text() const noexcept { return bytes_.str(); }
  // Characters of text (throws base::UnicodeError for text that is not
  // UTF-8), bytes of raw bytes.
  std::size_t length() const;

 private:
  Password(ByteView bytes, bool text) : bytes_(bytes), text_(text) {}
  ByteView bytes_;
  bool text_;
};

// Logs a warning for each of the shell-escape leftovers "\!", "\$" and "\`"
// found in a text passphrase; raw bytes are not examined. Never fails.
void _check_password_shell_artifacts(const Password& password);
// Whether AES-GCM, Argon2id and AES key wrap can be used; probed once per
// process (a failed probe logs one warning).
bool _check_crypto();

// ---- the manager --------------------------------------------------------------------------

// Argon2id cost of the passphrase stretching. A store opens only with the
// cost it was set up with; anything below the production default is for tests.
struct Argon2Cost {
  std::uint32_t memory_cost = security::crypto::ARGON2_MEMORY_COST;  // KiB
  std::uint32_t time_cost = security::crypto::ARGON2_TIME_COST;
  std::uint32_t parallelism = security::crypto::ARGON2_PARALLELISM;
};

struct StorageEncryptionOptions {
  Argon2Cost argon2;
  // The time source of key derivation times and rotation stamps.
  const base::Clock* clock = &base::system_clock();
  // How long unlock_from_command waits for its command.
  std::chrono::milliseconds key_command_timeout{30'000};
};

// What get_status reports: flags and version labels, never key material.
struct EncryptionStatus {
  std::string state;
  bool unlocked = false;
  bool crypto_available = false;
  std::string version;
  bool post_quantum = false;
  bool pq_backend_available = false;
  std::string kem_algorithm;
  // Present only while a data key is held.
  std::optional<bool> key_protected;
  std::optional<bool> needs_revalidation;

  // The keys in this order, the last two only when present.
  base::Json to_dict() const;
};

class StorageEncryptionManager final : public RecordCipher {
 public:
  explicit StorageEncryptionManager(StorageEncryptionOptions options = {});
  ~StorageEncryptionManager() override;
  StorageEncryptionManager(const StorageEncryptionManager&) = delete;
  StorageEncryptionManager& operator=(const StorageEncryptionManager&) = delete;

  StorageEncryptionState state() const noexcept { return state_.load(std::memory_order_acquire); }
  const std::optional<std::string>& envelope_version() const noexcept { return envelope_version_; }
  // The state is UNLOCKED (the key itself is not looked at).
  bool is_unlocked() const noexcept { return state() == StorageEncryptionState::UNLOCKED; }
  // A usable master key is held (the last activation was an unlock by
  // passphrase), so opening a record retries under the legacy 1.0 key after
  // a tag failure.
  bool holds_master_key() const noexcept;
  // Moves at every activation, lock and wipe.
  std::uint64_t key_generation() const noexcept { return key_generation_.load(std::memory_order_acquire); }

  // ---- key hierarchy (no field is read or written) ----
  // Argon2id of the passphrase and salt with this manager's cost, 32 bytes.
  // KeyDerivationError passes unchanged ("Salt must be at least 8 bytes").
  ProtectedKeyMaterial _derive_master_key(const Password& password, ByteView salt) const;
  // HKDF-SHA256 of the master key, info kek_info(hw_fingerprint), no salt.
  static SecureBuffer _derive_kek(ByteView master_key, ByteView hw_fingerprint);
  // u32le(31) STORAGE_HKDF_CONTEXT_V2 u32le(n) fingerprint: 39 + n bytes.
  static security::crypto::Bytes kek_info(ByteView hw_fingerprint);
  // The legacy record key: HKDF of the master key with STORAGE_HKDF_CONTEXT_V1
  // alone. The master key is wiped before this returns or fails.
  SecureBuffer _derive_v1_key(const Password& password, ByteView salt) const;
  // RFC 3394 key wrap; the primitive's errors (KeyWrapError) pass unchanged.
  static security::crypto::Bytes _wrap_dek(ByteView wrapping_key, ByteView dek);
  // StorageTagFailure DEK_UNWRAP_REFUSAL for a failed integrity check or a
  // value that cannot be key-wrap output; "DEK unwrap failed: <error>" else.
  static SecureBuffer _unwrap_dek(ByteView wrapping_key, ByteView wrapped_dek);
  // The 3.0 wrap with fresh X25519 and ML-KEM-1024 key pairs: the 40-byte
  // wrapped DEK and the envelope.
  static std::pair<security::crypto::Bytes, PQEnvelope> _pq_wrap_dek(ByteView kek, ByteView dek);
  static SecureBuffer _pq_unwrap_dek(ByteView kek, ByteView wrapped_dek, const PQEnvelope& pq);

  // ---- recovery key and unlocking ----
  // 32 random bytes and their display form: base32 without padding, in
  // groups of 8 joined by "-" (58 characters).
  static std::pair<SecureBuffer, std::string> generate_recovery_key();
  // Accepts the display form with any hyphens and blanks, any case. Throws
  // StorageMalformedInput "Invalid recovery key format: <error>" or "Recovery
  // key decodes to <n> bytes, expected 32".
  static SecureBuffer decode_recovery_key(std::string_view display_string);
  // Installs `dek` (and `master_key` when given) as the active keys: the new
  // containers are built first, then the old ones are dropped and wiped; a
  // failure leaves the manager as it was. No master key given: none is held
  // afterwards.
  void _activate_dek(ByteView dek, std::optional<ByteView> master_key = std::nullopt);
  void unlock_from_password(const Password& password, ByteView salt, ByteView hw_fingerprint,
                            ByteView wrapped_dek, const std::optional<PQEnvelope>& pq = std::nullopt);
  // The passphrase from ORVEL_STORAGE_PASSWORD, taken whole.
  void unlock_from_env(ByteView salt, ByteView hw_fingerprint, ByteView wrapped_dek,
                       const std::optional<PQEnvelope>& pq = std::nullopt);
  // The passphrase printed by one run of `command` through /bin/sh -c
  // (standard input inherited, killed after the time limit). A Ctrl+C while
  // it runs kills it and everything it started and throws
  // platform::Interrupted.
  void unlock_from_command(std::string_view command, ByteView salt, ByteView hw_fingerprint, ByteView wrapped_dek,
                           const std::optional<PQEnvelope>& pq = std::nullopt);
  void unlock_from_recovery(std::string_view recovery_key_display, ByteView wrapped_dek_recovery);
  // A 1.0 store: `v1_key` becomes the data key; no master key (so no legacy
  // retry) and no envelope version are held afterwards.
  void unlock_from_v1_key(ByteView v1_key);
  // A copy of the active DEK. StorageEncryptionRefused "Not unlocked -- cannot get DEK".
  SecureBuffer get_dek_bytes() const;

  // ---- sealing (any number of threads at once) ----
  std::string encrypt_record(std::string_view plaintext_json, std::string_view record_type,
                             std::string_view record_id) const;
  // Opens under the DEK; after a tag failure, and only while a master key is
  // held, tries the legacy 1.0 record key once.
  SecureContent decrypt_record(std::string_view encrypted_b64, std::string_view record_type,
                               std::string_view record_id) const;
  // Opens many records on one thread (see below).
  class RecordOpener;
  Bytes encrypt_blob(std::span<const std::uint8_t> plaintext, std::string_view record_type,
                     std::string_view record_id) override;
  Bytes decrypt_blob(std::span<const std::uint8_t> ciphertext, std::string_view record_type,
                     std::string_view record_id) override;
  // Under one lease of the data key, one key schedule per block of values;
  // a long list is spread over the decrypt workers.
  std::vector<Bytes> encrypt_blobs(std::span<const std::string_view> plaintexts, std::string_view record_type,
                                   std::string_view record_id) override;
  std::vector<std::optional<Bytes>> decrypt_blobs(std::span<const std::span<const std::uint8_t>> ciphertexts,
                                                  std::string_view record_type,
                                                  std::string_view record_id) override;
  // "<STORAGE_AAD_PREFIX>:<record type>:<record id>" as UTF-8.
  static std::string _build_aad(std::string_view record_type, std::string_view record_id);

  // ---- key lifetime ----
  security::crypto::Bytes generate_salt() const;
  // More than STORAGE_KEY_REVALIDATION_HOURS since the last activation.
  bool needs_revalidation() const;
  // Drops (and so wipes) the data key and the master key; UNLOCKED becomes
  // LOCKED. The envelope version stays.
  void lock();
  // lock(), then DISABLED with no envelope version.
  void wipe();
  EncryptionStatus get_status() const;

  // ---- envelopes (the manager never writes the store) ----
  // pq_mode "auto" (3.0 when the hybrid backend is there), "require" or "off".
  FirstBootResult first_boot_setup(const Password& password, ByteView salt, ByteView hw_fingerprint,
                                   std::string_view pq_mode = "auto");
  FirstBootResult rebind_after_recovery(const Password& password, ByteView salt, ByteView new_hw_fingerprint,
                                        std::string_view pq_mode = "auto");
  PQUpgradeResult upgrade_wrap_to_pq(const Password& password, ByteView salt, ByteView hw_fingerprint);
  // The prepared rotation and the new DEK (not activated).
  std::pair<DEKRotationResult, SecureBuffer> prepare_dek_rotation(const Password& password, ByteView salt,
                                                                 ByteView hw_fingerprint);
  KEKRotationResult rotate_kek(const Password& password, ByteView hw_fingerprint);
  // Whether `password`, `salt` and `hw_fingerprint` unwrap `wrapped_dek`
  // (through `pq` for a 3.0 envelope) to the active DEK: the proof that a
  // passphrase opens the stored envelope before a new one is wrapped under
  // it. A key that does not unwrap answers false; refuses when no key is
  // active ("Not unlocked -- cannot check the passphrase"); other errors of
  // the derivation pass unchanged. Nothing changes.
  bool envelope_opens_to_active_dek(const Password& password, ByteView salt, ByteView hw_fingerprint,
                                    ByteView wrapped_dek, const std::optional<PQEnvelope>& pq) const;

 private:
  // The active keys, held for one call. While any lease lives the keys are
  // neither replaced nor wiped: activation, lock and wipe close the keys to
  // new calls, wait until the leases in flight have ended, and only then
  // touch them. A lease never waits. Never activate, lock or wipe on a thread
  // that holds a lease.
  class KeyLease {
   public:
    explicit KeyLease(const StorageEncryptionManager& manager) noexcept;
    ~KeyLease();
    KeyLease(const KeyLease&) = delete;
    KeyLease& operator=(const KeyLease&) = delete;
    // Null when the manager holds no usable key.
    const ProtectedKeyMaterial* dek() const noexcept { return dek_; }
    const ProtectedKeyMaterial* master_key() const noexcept { return master_key_; }

   private:
    const StorageEncryptionManager& manager_;
    const ProtectedKeyMaterial* dek_ = nullptr;
    const ProtectedKeyMaterial* master_key_ = nullptr;
  };

  // Closes the keys to new leases and waits for the leases in flight.
  void close_keys() noexcept;
  // The DEK of `lease` for sealing; refuses when there is none or the
  // primitives are missing.
  const ProtectedKeyMaterial& sealing_key(const KeyLease& lease) const;
  // The DEK of `lease` for an envelope operation; `refusal` when there is none.
  const ProtectedKeyMaterial& envelope_key(const KeyLease& lease, std::string_view refusal) const;
  // The KEK of `password_copy`, `salt` and `fingerprint` (the master key on
  // the way is wiped before this returns).
  SecureBuffer derive_kek_from(const SecureBuffer& password_copy, ByteView salt, ByteView fingerprint) const;
  // The passphrase wrap of `dek` under `kek`: 3.0 when `v3`, else 2.0.
  std::pair<std::string, std::optional<PQEnvelope>> wrap_for_passphrase(ByteView kek, ByteView dek, bool v3) const;
  // Whether a new envelope is 3.0 under `pq_mode` (already validated).
  bool decide_v3(std::string_view pq_mode, bool log_classical) const;
  std::string now_iso() const;

  StorageEncryptionOptions options_;
  std::atomic<StorageEncryptionState> state_{StorageEncryptionState::DISABLED};
  // Written only while the keys are closed and no lease is in flight.
  std::unique_ptr<ProtectedKeyMaterial> dek_;
  std::unique_ptr<ProtectedKeyMaterial> master_key_;
  // True exactly while dek_ is usable (the state is UNLOCKED).
  std::atomic<bool> keys_open_{false};
  // Leases in flight.
  mutable std::atomic<std::uint32_t> key_users_{0};
  // Microseconds since the epoch of the last activation; kNoTime when none.
  static constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> key_derived_at_us_{kNoTime};
  std::optional<std::string> envelope_version_;
  std::atomic<std::uint64_t> key_generation_{0};
};

// decrypt_record for a run of records on one thread: the same results and the
// same errors, with the key schedule, the decoding buffer and the associated
// data kept from one record to the next instead of being made per record.
// Holds the manager's keys for its lifetime like a call in flight (lock, wipe
// and activation wait for it), so keep it for one batch and never lock, wipe
// or activate on the thread that holds it. Not for use by two threads at once.
class StorageEncryptionManager::RecordOpener {
 public:
  explicit RecordOpener(const StorageEncryptionManager& manager) noexcept;
  ~RecordOpener();
  RecordOpener(const RecordOpener&) = delete;
  RecordOpener& operator=(const RecordOpener&) = delete;

  SecureContent open(std::string_view encrypted_b64, std::string_view record_type, std::string_view record_id);

 private:
  const StorageEncryptionManager& manager_;
  KeyLease lease_;
  // Made at the first record that needs it, from the leased key.
  std::unique_ptr<security::crypto::AESCipher> cipher_;
  std::string aad_;
  std::vector<std::uint8_t> blob_;
};

}  // namespace orvel::storage
