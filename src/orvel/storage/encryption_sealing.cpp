// Sealing and opening of records and blobs under the active data key.
#include <exception>

#include "orvel/base/digest.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/encryption_internal.hpp"

namespace orvel::storage {

namespace crypto = security::crypto;

namespace {

// Encrypts and decrypts records (text to base64) and blobs (raw bytes) with AES-GCM under the
// manager's active data key. Each operation works under a KeyLease, which keeps the key alive,
// gets the key or a refusal from sealing_key, and binds the value to its type and id through the
// associated data. decrypt_record and RecordOpener share open_record_text, the one path that can
// fall back to the legacy key. The batch methods split their input into blocks that may run on
// several threads. Opening errors are sorted by throw_open_failure, except in decrypt_blobs, where
// a blob that fails is left without a value.
constexpr std::string_view kRecordOpenFailure = "Decryption failed (wrong key or corrupted data): ";
constexpr std::string_view kBlobOpenFailure = "Blob decryption failed (wrong key or corrupted data): ";
// The fewest values of one call that are spread over threads: fewer are
// sealed or opened on the caller before a thread would have started.
constexpr std::size_t kManyBlobs = 2048;

// The refusal kind that fits an opening failure: a tag that did not verify,
// or input that cannot be a sealed value.
[[noreturn]] void throw_open_failure(std::string_view lead, const std::exception& cause) {
  // Must run inside a catch block: std::throw_with_nested attaches the exception being handled,
  // and without one the cause would be lost. The tag failure is tested first so that it keeps its
  // own kind even if its type also matches a later test.
  const std::string message = std::string(lead) + cause.what();
  if (dynamic_cast<const crypto::AuthenticationError*>(&cause) != nullptr) {
    std::throw_with_nested(StorageTagFailure(message));
  }
  if (dynamic_cast<const base::ValueError*>(&cause) != nullptr ||
      dynamic_cast<const crypto::DecryptionError*>(&cause) != nullptr) {
    std::throw_with_nested(StorageMalformedInput(message));
  }
  std::throw_with_nested(StorageEncryptionError(message));
}

// Writes "<prefix>:<record type>:<record id>" into `aad`, reusing its storage.
void assign_aad(std::string& aad, std::string_view record_type, std::string_view record_id) {
  aad.clear();
  // The 2 is for the two colons: type "note" and id "42" give "orvel-2:note:42", 7 + 4 + 2 + 2 =
  // 15 characters.
  aad.reserve(STORAGE_AAD_PREFIX.size() + record_type.size() + record_id.size() + 2);
  aad.append(STORAGE_AAD_PREFIX).append(1, ':').append(record_type).append(1, ':').append(record_id);
}

// Opens a sealed record: decodes it into `blob`, opens it with
// open_blob(blob) under the data key and, after a tag failure while a master
// key is held, under the legacy 1.0 record key. Every failure becomes the
// refusal kind that fits it.
template <typename OpenBlob>
SecureContent open_record_text(const ProtectedKeyMaterial* master_key, std::string_view encrypted_b64,
                               std::string_view record_id, const std::string& aad, crypto::Bytes& blob,
                               OpenBlob&& open_blob) {
  try {
    base::base64_decode_into(encrypted_b64, base::Base64Mode::lenient, blob);
    return SecureContent(open_blob(blob));
  } catch (const crypto::AuthenticationError& first) {
    // Stores of the oldest scheme hold records sealed under a key derived
    // from the master key; only a passphrase unlock supplies one.
    if (master_key != nullptr) {
      encryption_detail::logger()->debug("[S618] V2 decryption failed for {} -- attempting V1 fallback", record_id);
      try {
        // The decoded blob and the associated data are used again; just the key differs. HKDF from
        // the held master key avoids a second Argon2 run.
        const SecureBuffer v1_key = crypto::derive_key_hkdf(master_key->as_bytes(), STORAGE_HKDF_CONTEXT_V1, 32);
        SecureContent opened(crypto::decrypt_aes_gcm(blob, v1_key, aad));
        encryption_detail::logger()->info(
            "[S618] V1 fallback succeeded for {} -- database contains mixed V1/V2 encryption. Run full "
            "re-encryption pass to consolidate.",
            record_id);
        return opened;
      } catch (const std::exception& e) {
        encryption_detail::logger()->debug("[S618] V1 fallback failed for {}: {}", record_id, e.what());
      }
    }
    // The handler of the fallback has ended, so the exception in flight is again the first one:
    // the caller sees the failure under the data key, not that of the fallback.
    throw_open_failure(kRecordOpenFailure, first);
  } catch (const std::exception& first) {
    throw_open_failure(kRecordOpenFailure, first);
  }
}

}  // namespace

std::string StorageEncryptionManager::_build_aad(std::string_view record_type, std::string_view record_id) {
  std::string aad;
  assign_aad(aad, record_type, record_id);
  return aad;
}

// The reference points at the key the lease keeps alive, so the lease has to outlive it; callers
// declare the lease first for that reason. An empty lease means the keys were closed when it was
// taken.
const ProtectedKeyMaterial& StorageEncryptionManager::sealing_key(const KeyLease& lease) const {
  if (lease.dek() == nullptr) throw StorageEncryptionRefused("Storage encryption not unlocked -- call unlock first");
  if (!_check_crypto()) throw StorageEncryptionRefused("Crypto primitives not available");
  return *lease.dek();
}

std::string StorageEncryptionManager::encrypt_record(std::string_view plaintext_json, std::string_view record_type,
                                                     std::string_view record_id) const {
  // Held to the end of the call: lock() or a new activation waits for it, so the key cannot vanish
  // half way through the encryption.
  const KeyLease lease(*this);
  const ProtectedKeyMaterial& dek = sealing_key(lease);
  const std::string aad = _build_aad(record_type, record_id);
  try {
    const crypto::Bytes blob =
        dek.use([&](ByteView key) { return crypto::encrypt_aes_gcm(plaintext_json, key, aad); });
    return base::base64_encode(blob.data(), blob.size());
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(std::string("Encryption failed: ") + e.what()));
  }
}

SecureContent StorageEncryptionManager::decrypt_record(std::string_view encrypted_b64, std::string_view record_type,
                                                       std::string_view record_id) const {
  const KeyLease lease(*this);
  const ProtectedKeyMaterial& dek = sealing_key(lease);
  const std::string aad = _build_aad(record_type, record_id);
  crypto::Bytes blob;
  // The associated data must equal what encrypt_record used: a record moved to another type or id
  // fails its tag even with the right key.
  return open_record_text(lease.master_key(), encrypted_b64, record_id, aad, blob, [&](const crypto::Bytes& sealed) {
    return dek.use([&](ByteView key) { return crypto::decrypt_aes_gcm(sealed, key, aad); });
  });
}

// Takes its lease once, for its whole life. Until the opener is destroyed, lock() and activations
// wait; and one built while the keys are closed goes on refusing after a later unlock, so a new
// opener is needed then.
StorageEncryptionManager::RecordOpener::RecordOpener(const StorageEncryptionManager& manager) noexcept
    : manager_(manager), lease_(manager) {}

StorageEncryptionManager::RecordOpener::~RecordOpener() = default;

SecureContent StorageEncryptionManager::RecordOpener::open(std::string_view encrypted_b64,
                                                           std::string_view record_type, std::string_view record_id) {
  const ProtectedKeyMaterial& dek = manager_.sealing_key(lease_);
  // aad_, blob_ and cipher_ are reused from call to call to spare allocations and key setup, so
  // one opener must not be used by two threads at once.
  assign_aad(aad_, record_type, record_id);
  return open_record_text(lease_.master_key(), encrypted_b64, record_id, aad_, blob_,
                          [&](const crypto::Bytes& sealed) {
                            // The key schedule is set up once, from the key this opener leases.
                            if (!cipher_) cipher_ = std::make_unique<crypto::AESCipher>(dek.as_bytes());
                            return cipher_->decrypt(sealed, aad_);
                          });
}

Bytes StorageEncryptionManager::encrypt_blob(std::span<const std::uint8_t> plaintext, std::string_view record_type,
                                             std::string_view record_id) {
  const KeyLease lease(*this);
  const ProtectedKeyMaterial& dek = sealing_key(lease);
  const std::string aad = _build_aad(record_type, record_id);
  try {
    return dek.use([&](ByteView key) { return crypto::encrypt_aes_gcm(ByteView(plaintext), key, aad); });
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(std::string("Blob encryption failed: ") + e.what()));
  }
}

Bytes StorageEncryptionManager::decrypt_blob(std::span<const std::uint8_t> ciphertext, std::string_view record_type,
                                             std::string_view record_id) {
  const KeyLease lease(*this);
  const ProtectedKeyMaterial& dek = sealing_key(lease);
  const std::string aad = _build_aad(record_type, record_id);
  try {
    const SecureBuffer plain =
        dek.use([&](ByteView key) { return crypto::decrypt_aes_gcm(ByteView(ciphertext), key, aad); });
    // The opened bytes leave the SecureBuffer as an ordinary copy. Unlike records, blobs have no
    // fallback to the legacy key.
    return plain.view().to_bytes();
  } catch (const std::exception& e) {
    throw_open_failure(kBlobOpenFailure, e);
  }
}

std::vector<Bytes> StorageEncryptionManager::encrypt_blobs(std::span<const std::string_view> plaintexts,
                                                           std::string_view record_type,
                                                           std::string_view record_id) {
  const KeyLease lease(*this);
  const ProtectedKeyMaterial& dek = sealing_key(lease);
  const std::string aad = _build_aad(record_type, record_id);
  // Sized up front so that each block writes its own slots and result i belongs to input i;
  // growing the vector from several threads would need a lock.
  std::vector<Bytes> out(plaintexts.size());
  try {
    _run_decrypt_blocks(plaintexts.size(), _decrypt_worker_count(), kManyBlobs,
                        [&](std::size_t begin, std::size_t end) {
                          crypto::AESCipher cipher(dek.as_bytes());
                          for (std::size_t i = begin; i < end; ++i)
                            out[i] = cipher.encrypt(ByteView(plaintexts[i]), ByteView(aad));
                        });
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(std::string("Blob encryption failed: ") + e.what()));
  }
  return out;
}

std::vector<std::optional<Bytes>> StorageEncryptionManager::decrypt_blobs(
    std::span<const std::span<const std::uint8_t>> ciphertexts, std::string_view record_type,
    std::string_view record_id) {
  const KeyLease lease(*this);
  const ProtectedKeyMaterial& dek = sealing_key(lease);
  const std::string aad = _build_aad(record_type, record_id);
  std::vector<std::optional<Bytes>> out(ciphertexts.size());
  _run_decrypt_blocks(ciphertexts.size(), _decrypt_worker_count(), kManyBlobs,
                      [&](std::size_t begin, std::size_t end) {
                        crypto::AESCipher cipher(dek.as_bytes());
                        for (std::size_t i = begin; i < end; ++i) {
                          try {
                            // The catch is inside the loop, so one blob that fails does not stop
                            // the rest of its block. An empty plaintext still yields a value, of
                            // zero bytes, and stays distinct from a failure. Errors of the cipher
                            // setup above are not caught here.
                            out[i] = cipher.decrypt(ByteView(ciphertexts[i]), ByteView(aad)).view().to_bytes();
                          } catch (const std::exception&) {
                            // Left without a value: that blob did not open.
                          }
                        }
                      });
  return out;
}

}  // namespace orvel::storage
