#pragma once
// The key manager: long-lived hybrid key pairs (signing: Ed25519 + ML-DSA-65;
// key encapsulation: X25519 + ML-KEM-1024, called Kyber-1024 in names and
// messages) kept with their versions in the operating system's credential
// store under the service "orvel-memory", and a master key with the package
// and session keys derived from it. Also: recovery codes for hosts.
//
// Credential-store layout (<type> is "signing" or "kem", <key_id> as given,
// versions in decimal; key material in lower-case hexadecimal):
//   <type>:<key_id>:v<n>:metadata        JSON object, 13 members
//   <type>:<key_id>:v<n>:<classical>     ed25519_/x25519_ public and secret
//   <type>:<key_id>:v<n>:<post-quantum>  mldsa_/kyber_ public and secret, as
//                                        "<name>:chunks" = N and the pieces
//                                        "<name>:chunk:0" ... of 512 characters
//   <type>:<key_id>:registry             versions, current and active version
//   <type>:<key_id>:history              JSON array of rotation records
//   <type>:<key_id>:metadata, :<key>     older unversioned layout, read only
// JSON is written in one line with ", " and ": " separators, members unsorted.
//
// What is kept on purpose: a revoked version can be made active again and a
// status change never moves the registry's active version; revoked records
// still encapsulate and decapsulate; recovery codes use b mod 31 and an
// unsalted SHA-256 that hosts look up by.
//
// The rotation-policy enforcer's saved state is one entry,
// "policy:enforcer:state", holding its JSON text whole (never chunked).
// Enforcement only answers: nothing here deletes, revokes or replaces a key
// because a policy says so.
//
// Concurrency: the manager's memory state (master key, derived-key caches
// and the cached policy enforcer) has its own lock. Credential-store work takes none: callers
// serialise writes (store, status change, rotation, delete) of one key id.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/platform/credential_store.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/security/crypto/key_encapsulation.hpp"
#include "orvel/security/crypto/memory_protection.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"

namespace orvel::security::crypto {

namespace rotation {
class PolicyEnforcer;
struct ComplianceReport;
}  // namespace rotation

// --- vocabulary ------------------------------------------------------------------

// Whether this build has an operating-system credential store. A manager
// built without a store acts as if it had none.
inline constexpr bool KEYRING_AVAILABLE = platform::CREDENTIAL_STORE_SUPPORTED;

// Lifecycle state of one key pair version.
enum class KeyStatus { ACTIVE, ROTATED, REVOKED, EXPIRED };
// Why a version was replaced.
enum class RotationReason { SCHEDULED, MANUAL, COMPROMISE, ALGORITHM_UPDATE, POLICY_CHANGE };

// "active", "rotated", ... and back; an unknown text is base::ValueError
// "'<text>' is not a valid KeyStatus" (RotationReason likewise).
const char* to_string(KeyStatus status) noexcept;
const char* to_string(RotationReason reason) noexcept;
KeyStatus parse_key_status(std::string_view text);
RotationReason parse_rotation_reason(std::string_view text);

// Failures of the manager's credential-store work; a wrapping error nests its
// cause (std::throw_with_nested).
class KeyStorageError : public base::Error {
 public:
  using base::Error::Error;
};

// One entry of a key pair's rotation history.
struct RotationRecord {
  std::string rotation_id;
  std::string key_id;
  std::int64_t old_version = 0;
  std::int64_t new_version = 0;
  base::Timestamp rotated_at;
  RotationReason reason = RotationReason::MANUAL;
  std::string notes = {};
  std::string old_fingerprint = {};
  std::string new_fingerprint = {};

  // {"rotation_id", "key_id", "old_version", "new_version", "rotated_at"
  // (ISO form), "reason", "notes", "old_fingerprint", "new_fingerprint"}.
  base::Json to_dict() const;
  // The six first members are required (base::KeyError naming the missing
  // one); the three others read as "" when missing. Bad kinds are
  // base::TypeError, bad times and reasons base::ValueError.
  static RotationRecord from_dict(const base::Json& value);
};

// --- key pair records ----------------------------------------------------------------

inline constexpr std::size_t ED25519_KEY_SIZE = 32;
inline constexpr std::size_t X25519_KEY_SIZE = 32;
inline constexpr std::size_t MLDSA65_PUBLIC_KEY_SIZE = 1952;
inline constexpr std::size_t MLDSA65_SECRET_KEY_SIZE = 4032;

// What every key pair version holds beside its key id and keys; the defaults
// as shown (created_at: now, from the clock given to the record).
struct KeypairVersionFields {
  std::optional<base::Timestamp> created_at = std::nullopt;
  std::int64_t version = 1;
  KeyStatus status = KeyStatus::ACTIVE;
  std::optional<base::Timestamp> activated_at = std::nullopt;
  std::optional<base::Timestamp> rotated_at = std::nullopt;
  std::optional<base::Timestamp> expires_at = std::nullopt;
  std::optional<std::string> predecessor_id = std::nullopt;
  std::optional<std::string> successor_id = std::nullopt;
  std::optional<RotationReason> rotation_reason = std::nullopt;
};

// What a signing record is built from: the key id and the four keys are
// required.
struct SigningKeypairFields : KeypairVersionFields {
  std::string key_id;
  Bytes ed25519_public;
  SecureBuffer ed25519_secret;
  Bytes mldsa_public;
  SecureBuffer mldsa_secret;
};

struct KEMKeypairFields : KeypairVersionFields {
  std::string key_id;
  Bytes x25519_public;
  SecureBuffer x25519_secret;
  Bytes kyber_public;
  SecureBuffer kyber_secret;
};

// What both kinds of key pair record hold beside their keys and do with
// them, written once over the kind.
template <typename Record>
class KeypairRecord {
 public:
  std::string key_id;
  base::Timestamp created_at;
  std::int64_t version;
  KeyStatus status;
  std::optional<base::Timestamp> activated_at;
  std::optional<base::Timestamp> rotated_at;
  std::optional<base::Timestamp> expires_at;
  std::optional<std::string> predecessor_id;
  std::optional<std::string> successor_id;
  std::optional<RotationReason> rotation_reason;

  // "<key_id>:v<version>".
  std::string full_id() const;
  // First 16 hex digits of SHA-256(classical public key || post-quantum
  // public key).
  std::string public_key_fingerprint() const;
  // A copy whose secret keys are zero bytes of their full sizes.
  Record public_keys_only() const;
  // Replaces both secret keys by zero bytes (the old bytes are wiped).
  void wipe_secrets() noexcept;

 protected:
  // An ACTIVE record without activated_at is activated at created_at.
  KeypairRecord(std::string key_id, KeypairVersionFields fields, const base::Clock& clock);
  // ACTIVE and not past expires_at (the instant itself still counts).
  bool usable_at(const base::Clock& clock) const;
  // Anything but REVOKED; no time is compared.
  bool not_revoked() const noexcept { return status != KeyStatus::REVOKED; }
};

class SigningKeypair;
class KEMKeypair;
extern template class KeypairRecord<SigningKeypair>;
extern template class KeypairRecord<KEMKeypair>;

// One version of a signing key pair. Built only through its checks, then an
// ordinary value whose fields the owner may change. Moves, never copies.
class SigningKeypair : public KeypairRecord<SigningKeypair> {
 public:
  // Checks, in this order, that the keys have 32, 32, 1952 and 4032 bytes
  // (base::ValueError "Ed25519 public key must be 32 bytes, got <n>", ...,
  // "ML-DSA-65 secret key must be 4032 bytes, got <n>").
  explicit SigningKeypair(SigningKeypairFields fields, const base::Clock& clock = base::system_clock());
  SigningKeypair(SigningKeypair&&) noexcept = default;
  SigningKeypair& operator=(SigningKeypair&&) noexcept = default;

  Bytes ed25519_public;
  SecureBuffer ed25519_secret;
  Bytes mldsa_public;
  SecureBuffer mldsa_secret;

  bool is_valid_for_signing(const base::Clock& clock = base::system_clock()) const { return usable_at(clock); }
  bool is_valid_for_verification() const noexcept { return not_revoked(); }
};

// One version of a key-encapsulation key pair; the twin of SigningKeypair
// (sizes 32, 32, 1568, 3168; messages "X25519 ..." and "Kyber-1024 ...").
// A HybridKEM over a record shares it: hold the record in a std::shared_ptr
// to make one.
class KEMKeypair : public KeypairRecord<KEMKeypair>, public std::enable_shared_from_this<KEMKeypair> {
 public:
  explicit KEMKeypair(KEMKeypairFields fields, const base::Clock& clock = base::system_clock());
  KEMKeypair(KEMKeypair&&) noexcept = default;
  KEMKeypair& operator=(KEMKeypair&&) noexcept = default;

  Bytes x25519_public;
  SecureBuffer x25519_secret;
  Bytes kyber_public;
  SecureBuffer kyber_secret;

  bool is_valid_for_encapsulation(const base::Clock& clock = base::system_clock()) const { return usable_at(clock); }
  bool is_valid_for_decapsulation() const noexcept { return not_revoked(); }

  // The three hybrid operations work under "Kyber1024" whatever the status:
  // KEMNotAvailableError "Hybrid KEM requires both X25519 and Kyber-1024. ..."
  // first, then the errors of hybrid_encapsulate / hybrid_decapsulate
  // unchanged. create_hybrid_kem also needs this record to be held by a
  // std::shared_ptr (base::ValueError otherwise).
  HybridKEM create_hybrid_kem() const;
  HybridKEMResult encapsulate_hybrid() const;
  SecureBuffer decapsulate_hybrid(ByteView kyber_ciphertext, ByteView x25519_ephemeral_public) const;
};

// --- the key manager -----------------------------------------------------------------------

class KeyManager {
 public:
  static constexpr std::string_view KEYRING_SERVICE = "orvel-memory";
  // Longest value of one credential-store entry; longer ones are chunked.
  static constexpr std::size_t KEYRING_CHUNK_SIZE = 512;

  // The entry holding the saved policy enforcer.
  static constexpr std::string_view POLICY_ENFORCER_ENTRY = "policy:enforcer:state";

  // Uses the operating system's credential store. With `auto_load_policies`
  // the saved policy enforcer, if any, becomes the cached one at once (a
  // KeyStorageError is logged at debug and leaves no cached enforcer).
  explicit KeyManager(bool auto_load_policies = false);
  // Uses `store`; a null store means no credential store at all (reads and
  // writes fail with KeyStorageError "keyring library not installed",
  // deletions do nothing). "Now" comes from `clock`.
  explicit KeyManager(std::shared_ptr<platform::CredentialStore> store,
                      const base::Clock& clock = base::system_clock(), bool auto_load_policies = false);
  // Wipes the master key and every derived key; never throws.
  ~KeyManager();
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  bool keyring_available() const noexcept { return store_ != nullptr; }

  // --- master, package and session keys ---

  bool has_master_key() const;
  // Wipes the held master key and the derived-key caches, then derives a new
  // 32-byte master key with raw Argon2id (4 lanes). On failure no master key
  // is held. KeyDerivationError from the derivation.
  void derive_master_key(ByteView password, ByteView salt, std::uint32_t memory_cost = ARGON2_MEMORY_COST,
                         std::uint32_t time_cost = ARGON2_TIME_COST);
  // Takes `key` as the master key (KeyDerivationError "Master key must be 32
  // bytes" otherwise, changing nothing); the old key and the caches are wiped.
  void set_master_key(ByteView key);
  // The package key of `package_id` (HKDF-SHA256, derived once, then cached),
  // as a buffer of the caller's. KeyDerivationError "Master key not set".
  SecureBuffer get_package_key(std::string_view package_id);
  SecureBuffer get_session_key(std::string_view session_id);
  // Wipes and forgets one cached session key; an unknown id does nothing.
  void invalidate_session_key(std::string_view session_id);
  // Wipes the master key and every cached key.
  void wipe_all();

  // --- generation ---

  // A fresh version 1 key pair for `key_id`, stored when asked. Refuses
  // (KeyStorageError "Signing keypair already exists: <key_id>", before
  // anything is written) to store over a key id that already has a signing
  // key pair. Other failures than KeyStorageError become KeyDerivationError
  // "Failed to generate signing keypair: <cause>".
  SigningKeypair generate_signing_keypair(std::string_view key_id, bool store_in_keyring = true);
  // The twin ("KEM keypair already exists: ", "Failed to generate KEM
  // keypair: ").
  KEMKeypair generate_kem_keypair(std::string_view key_id, bool store_in_keyring = true);

  // --- loading, public keys, deletion ---

  // The version asked for, else the registry's active one (1 without a
  // registry; version 1 falls back to the unversioned layout). Nothing when
  // an entry or value is missing, null or of the wrong kind; KeyStorageError
  // "Failed to load signing keypair: <cause>" for every other failure.
  std::optional<SigningKeypair> load_signing_keypair(std::string_view key_id,
                                                     std::optional<std::int64_t> version = std::nullopt);
  std::optional<KEMKeypair> load_kem_keypair(std::string_view key_id,
                                             std::optional<std::int64_t> version = std::nullopt);
  // (ed25519_public, mldsa_public) of the active version.
  std::optional<std::pair<Bytes, Bytes>> get_signing_public_keys(std::string_view key_id);
  // (x25519_public, kyber_public) of the active version.
  std::optional<std::pair<Bytes, Bytes>> get_kem_public_keys(std::string_view key_id);
  // Removes every registered version, the registry and the unversioned
  // entries; the rotation history stays. Failed deletes are logged (debug).
  void delete_signing_keypair(std::string_view key_id);
  void delete_kem_keypair(std::string_view key_id);

  // --- encrypted export and import ---

  // 0x01 || salt (16) || AES-256-GCM blob of the key pair's JSON document,
  // keyed by Argon2id(password, salt) at the default costs.
  Bytes export_keypair_encrypted(std::string_view key_id, ByteView password,
                                 std::string_view keypair_type = "signing");
  // Opens a backup and returns its key id; stores the pair as version 1 when
  // asked, refusing a key id that already has a key pair of that kind.
  std::string import_keypair_encrypted(ByteView encrypted_data, ByteView password, bool store_in_keyring = true);

  // --- versions and status ---

  std::optional<std::int64_t> get_current_version(std::string_view key_id,
                                                  std::string_view keypair_type = "signing");
  std::vector<std::int64_t> get_all_versions(std::string_view key_id, std::string_view keypair_type = "signing");
  std::optional<KeyStatus> get_key_status(std::string_view key_id, std::optional<std::int64_t> version = std::nullopt,
                                          std::string_view keypair_type = "signing");
  // Rewrites the status member of one version's metadata (the current version
  // when none is given); the first move to ROTATED stamps rotated_at. `notes`
  // are not kept.
  void set_key_status(std::string_view key_id, KeyStatus status, std::optional<std::int64_t> version = std::nullopt,
                      std::string_view keypair_type = "signing", std::string_view notes = "");
  void revoke_key(std::string_view key_id, std::optional<std::int64_t> version = std::nullopt,
                  std::string_view keypair_type = "signing", std::string_view notes = "");

  // --- rotation ---

  // Marks the active version rotated (a revoked one stays revoked), links it
  // to a fresh version numbered past every registered version, stores that
  // as the active version and appends the rotation to the history.
  SigningKeypair rotate_signing_keypair(std::string_view key_id, RotationReason reason = RotationReason::MANUAL,
                                        std::string_view notes = "",
                                        std::optional<base::Timestamp> expires_at = std::nullopt);
  KEMKeypair rotate_kem_keypair(std::string_view key_id, RotationReason reason = RotationReason::MANUAL,
                                std::string_view notes = "",
                                std::optional<base::Timestamp> expires_at = std::nullopt);
  // Revokes the active version, then rotates with COMPROMISE.
  std::variant<SigningKeypair, KEMKeypair> emergency_rotate(std::string_view key_id,
                                                            std::string_view keypair_type = "signing",
                                                            std::string_view notes = "");
  std::vector<RotationRecord> get_rotation_history(std::string_view key_id,
                                                   std::string_view keypair_type = "signing");

  // --- rotation policies ---

  // The enforcer's report over the stored key pairs of `key_ids`: for each
  // id, "<id>:signing" (SIGNING) and "<id>:kem" (KEM) when such a pair
  // exists, dated from the active version's creation, or from its activation
  // once rotated (version > 1). Only reads the store.
  rotation::ComplianceReport generate_compliance_report(const std::vector<std::string>& key_ids,
                                                        const rotation::PolicyEnforcer& enforcer);
  // Writes the enforcer's JSON state whole. KeyStorageError "keyring library
  // not installed", or "Failed to store policy enforcer: <cause>".
  void store_policy_enforcer(const rotation::PolicyEnforcer& enforcer);
  // A new enforcer from the saved state, or null when none is saved.
  // KeyStorageError "Corrupted policy enforcer data: <cause>" when the text
  // is not JSON, "Failed to load policy enforcer: <cause>" otherwise.
  std::shared_ptr<rotation::PolicyEnforcer> load_policy_enforcer();
  // Removes the saved state; a failure (none saved included) is logged at
  // debug. Never throws; the cached enforcer stays.
  void delete_policy_enforcer();
  // Whether a state is saved (even an empty text); false on any failure.
  bool has_stored_policies();
  // The saved enforcer as it is, else a new one holding the default signing,
  // KEM and BIOS policies (none without `with_defaults`). Neither saved nor
  // cached; load errors pass unchanged.
  std::shared_ptr<rotation::PolicyEnforcer> get_or_create_policy_enforcer(bool with_defaults = true);
  // Saves the enforcer, then caches it (a failed save changes nothing).
  void sync_policy_enforcer(std::shared_ptr<rotation::PolicyEnforcer> enforcer);
  std::shared_ptr<rotation::PolicyEnforcer> get_cached_policy_enforcer() const;

 protected:
  // One logical value under `key`: plain up to KEYRING_CHUNK_SIZE characters,
  // else a count entry "<key>:chunks" and pieces "<key>:chunk:<i>".
  void keyring_set_chunked(std::string_view service, std::string_view key, std::string_view value);
  std::optional<std::string> keyring_get_chunked(std::string_view service, std::string_view key);
  void keyring_delete_chunked(std::string_view service, std::string_view key);

  // Write one version (metadata, keys, then the registry), replacing what
  // that version held. KeyStorageError "Failed to store signing keypair: ...".
  void store_signing_keypair(const SigningKeypair& keypair);
  void store_kem_keypair(const KEMKeypair& keypair);
  void update_signing_registry(std::string_view key_id, std::int64_t version);
  void update_kem_registry(std::string_view key_id, std::int64_t version);

  // A copy of the master key. KeyDerivationError "Master key not set".
  SecureBuffer get_master_key_bytes() const;

  // Test seam: the Argon2id costs of the backup key (the defaults otherwise).
  // A backup made under other costs opens only under the same ones.
  void set_backup_kdf_cost(std::uint32_t memory_cost, std::uint32_t time_cost) {
    backup_memory_cost_ = memory_cost;
    backup_time_cost_ = time_cost;
  }

 private:
  platform::CredentialStore& store() const;
  void require_keyring() const;
  template <typename Record>
  void store_keypair(const Record& keypair);
  void update_registry(bool signing, std::string_view key_id, std::int64_t version);
  template <typename Record>
  std::optional<Record> load_keypair(std::string_view key_id, std::optional<std::int64_t> version);
  template <typename Record>
  std::optional<Record> load_keypair_legacy(std::string_view key_id);
  template <typename Record>
  void delete_keypair(std::string_view key_id);
  template <typename Record>
  Record generate_keypair(std::string_view key_id, bool store_in_keyring);
  template <typename Record>
  void store_new_keypair(const Record& keypair);
  template <typename Record>
  Record rotate_keypair(std::string_view key_id, RotationReason reason, std::string_view notes,
                        std::optional<base::Timestamp> expires_at);
  void record_rotation(std::string_view key_id, std::string_view keypair_type, std::int64_t old_version,
                       std::int64_t new_version, RotationReason reason, std::string_view notes,
                       std::string_view old_fingerprint, std::string_view new_fingerprint);
  std::optional<std::string> read_entry(const std::string& name);
  void wipe_caches_locked() noexcept;
  SecureBuffer derived_key(std::map<std::string, DerivedKey, std::less<>>& cache, std::string_view id,
                           DerivedKey (*derive)(ByteView, std::string_view, std::size_t));

  std::shared_ptr<platform::CredentialStore> store_;
  const base::Clock* clock_;
  std::uint32_t backup_memory_cost_ = ARGON2_MEMORY_COST;
  std::uint32_t backup_time_cost_ = ARGON2_TIME_COST;
  mutable std::mutex mu_;  // guards the four members below
  std::optional<ProtectedKeyMaterial> master_key_;
  std::map<std::string, DerivedKey, std::less<>> package_keys_;
  std::map<std::string, DerivedKey, std::less<>> session_keys_;
  std::shared_ptr<rotation::PolicyEnforcer> cached_policy_enforcer_;
};

// --- recovery codes -------------------------------------------------------------------------

// "ABCDEFGHJKMNPQRSTUVWXYZ23456789": no I, L, O, 0 or 1.
inline constexpr std::string_view RECOVERY_CODE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// `count` codes (none for count <= 0) of `length` alphabet characters, each
// picked as random byte mod 31, split by "-" after length / 2 characters.
// A negative length is base::ValueError.
std::vector<std::string> generate_recovery_codes(int count = 10, int length = 8);
// SHA-256 hex of the code without "-" and upper-cased; no salt, so a host can
// look a typed code up by it.
std::string hash_recovery_code(std::string_view code);

}  // namespace orvel::security::crypto
