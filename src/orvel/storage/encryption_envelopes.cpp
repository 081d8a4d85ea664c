// New envelope material: first-boot setup, re-binding after recovery, the
// post-quantum re-wrap and the two rotations. None of them writes the store.
#include "orvel/base/digest.hpp"
#include "orvel/security/crypto/key_encapsulation.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/encryption_internal.hpp"

namespace orvel::storage {

namespace crypto = security::crypto;
using encryption_detail::b64;
using encryption_detail::fingerprint_hash_text;
using encryption_detail::guard_key_work;
using encryption_detail::require_password_length;
using encryption_detail::require_pq_mode;

// Turns a lease into the data key or an error in the caller's own words. The lease must be tested
// as well as the state, because a lease taken while the keys are closed carries no key. The
// reference points at the manager's own key, so it may be used only while that lease lives.
const ProtectedKeyMaterial& StorageEncryptionManager::envelope_key(const KeyLease& lease,
                                                                  std::string_view refusal) const {
  if (!is_unlocked() || lease.dek() == nullptr) throw StorageEncryptionRefused(std::string(refusal));
  return *lease.dek();
}

// "off" answers before the backend is asked. With the backend present, "auto" and "require" both
// give 3.0; without it "require" throws and "auto" falls back to 2.0. The mode text is not checked
// here: anything other than "off" and "require" would act as "auto", so callers run
// require_pq_mode first.
bool StorageEncryptionManager::decide_v3(std::string_view pq_mode, bool log_classical) const {
  if (pq_mode == "off") return false;
  const bool v3 = crypto::is_hybrid_kem_available(STORAGE_PQ_KEM_ALGORITHM);
  if (!v3 && pq_mode == "require") {
    throw StorageEncryptionRefused("pq_mode='require' but the post-quantum backend (" +
                                   std::string(STORAGE_PQ_KEM_ALGORITHM) + " via liboqs) is unavailable");
  }
  // First boot asks for this notice and re-binding does not; the decision is the same either way.
  if (!v3 && log_classical) {
    encryption_detail::logger()->info(
        "[SEC-PQ] PQ backend unavailable -- creating a classical V2 envelope (install liboqs for the V3 hybrid "
        "post-quantum envelope)");
  }
  return v3;
}

// Both shapes carry a 40-byte wrapped key (the 32-byte DEK plus 8 bytes of key-wrap check), hence
// 56 base64 characters. An envelope comes back exactly when v3 is set, and callers take the
// version stamp from its presence.
std::pair<std::string, std::optional<PQEnvelope>> StorageEncryptionManager::wrap_for_passphrase(ByteView kek,
                                                                                               ByteView dek,
                                                                                               bool v3) const {
  if (!v3) return {b64(_wrap_dek(kek, dek)), std::nullopt};
  auto [wrapped, pq] = _pq_wrap_dek(kek, dek);
  return {b64(wrapped), std::move(pq)};
}

namespace {

// Derived from the envelope that was built, not from the requested mode, so the stamp and the
// "kem_" rows agree. read_pq_envelope refuses a store where they do not.
std::string version_of(const std::optional<PQEnvelope>& pq) {
  return std::string(pq ? STORAGE_ENCRYPTION_VERSION_V3 : STORAGE_ENCRYPTION_VERSION_V2);
}

}  // namespace

// Creates the data key, wraps it twice and only then activates it. The checks come before the
// expensive Argon2id run, and a failure in any wrap leaves the manager with the keys it had. The
// caller still has to store the result: until then the new key exists only in this process.
FirstBootResult StorageEncryptionManager::first_boot_setup(const Password& password, ByteView salt,
                                                           ByteView hw_fingerprint, std::string_view pq_mode) {
  require_pq_mode(pq_mode);
  require_password_length(password);
  _check_password_shell_artifacts(password);
  if (!_check_crypto()) throw StorageEncryptionRefused("Crypto primitives not available");
  SecureBuffer password_copy = crypto::password_to_bytearray(password.bytes());
  crypto::WipeOnExit<SecureBuffer> wipe_password(password_copy);
  // Made outside the guarded step because activation below needs the same key after the wraps are
  // done.
  SecureBuffer dek = crypto::generate_symmetric_key();
  FirstBootResult result = guard_key_work("First boot setup failed: ", [&] {
    SecureBuffer kek = derive_kek_from(password_copy, salt, hw_fingerprint);
    crypto::WipeOnExit<SecureBuffer> wipe_kek(kek);
    auto [recovery_key, display] = generate_recovery_key();
    const bool v3 = decide_v3(pq_mode, true);
    auto [wrapped, pq] = wrap_for_passphrase(kek, dek, v3);
    FirstBootResult r;
    r.wrapped_dek = std::move(wrapped);
    // The recovery wrap is a plain key wrap even in a 3.0 store.
    r.wrapped_dek_recovery = b64(_wrap_dek(recovery_key, dek));
    r.recovery_key_display = std::move(display);
    r.hw_fingerprint_hash = fingerprint_hash_text(hw_fingerprint);
    r.encryption_version = version_of(pq);
    r.pq = std::move(pq);
    return r;
  });
  // A new store's first unlock brings no master key: it has no legacy records.
  _activate_dek(dek);
  // Set after activation, so a failed activation does not leave the new version beside the old
  // keys. The rotations read this field to choose their envelope.
  envelope_version_ = result.encryption_version;
  return result;
}

// Wraps the DEK already in use under a new passphrase KEK and a new recovery key. The DEK does not
// change, so no record has to be sealed again and no activation is needed.
FirstBootResult StorageEncryptionManager::rebind_after_recovery(const Password& password, ByteView salt,
                                                                ByteView new_hw_fingerprint,
                                                                std::string_view pq_mode) {
  require_pq_mode(pq_mode);
  // Held to the end of the method, Argon2id run included, so lock, wipe and activation on other
  // threads wait that long. Calling _activate_dek in here would wait for this very lease and never
  // return.
  const KeyLease lease(*this);
  const ProtectedKeyMaterial& dek = envelope_key(lease, "Not unlocked -- call unlock_from_recovery first");
  // The new envelope must open by passphrase later, which needs the minimum length.
  require_password_length(password);
  SecureBuffer password_copy = crypto::password_to_bytearray(password.bytes());
  crypto::WipeOnExit<SecureBuffer> wipe_password(password_copy);
  FirstBootResult result = guard_key_work("Rebind failed: ", [&] {
    SecureBuffer kek = derive_kek_from(password_copy, salt, new_hw_fingerprint);
    crypto::WipeOnExit<SecureBuffer> wipe_kek(kek);
    auto [recovery_key, display] = generate_recovery_key();
    const bool v3 = decide_v3(pq_mode, false);
    auto [wrapped, pq] = wrap_for_passphrase(kek, dek.as_bytes(), v3);
    FirstBootResult r;
    r.wrapped_dek = std::move(wrapped);
    r.wrapped_dek_recovery = b64(_wrap_dek(recovery_key, dek.as_bytes()));
    r.recovery_key_display = std::move(display);
    r.hw_fingerprint_hash = fingerprint_hash_text(new_hw_fingerprint);
    r.encryption_version = version_of(pq);
    r.pq = std::move(pq);
    return r;
  });
  envelope_version_ = result.encryption_version;
  return result;
}

// Replaces only the passphrase wrap. The DEK stays the same, so the stored recovery wrap and the
// user's recovery key keep working, which is why the result has neither.
PQUpgradeResult StorageEncryptionManager::upgrade_wrap_to_pq(const Password& password, ByteView salt,
                                                             ByteView hw_fingerprint) {
  const KeyLease lease(*this);
  const ProtectedKeyMaterial& dek = envelope_key(lease, "Not unlocked -- cannot upgrade the envelope");
  if (!_check_crypto()) throw StorageEncryptionRefused("Crypto primitives not available");
  require_password_length(password);
  SecureBuffer password_copy = crypto::password_to_bytearray(password.bytes());
  crypto::WipeOnExit<SecureBuffer> wipe_password(password_copy);
  PQUpgradeResult result = guard_key_work("PQ envelope upgrade failed: ", [&] {
    SecureBuffer kek = derive_kek_from(password_copy, salt, hw_fingerprint);
    crypto::WipeOnExit<SecureBuffer> wipe_kek(kek);
    // No decide_v3 here: an upgrade has no classical fallback.
    auto [wrapped, pq] = _pq_wrap_dek(kek, dek.as_bytes());
    PQUpgradeResult r;
    r.wrapped_dek = b64(wrapped);
    r.pq = std::move(pq);
    return r;
  });
  // Reached only when the wrap succeeded. From here on, rotations on this manager produce 3.0
  // envelopes, so the caller should store the result.
  envelope_version_ = std::string(STORAGE_ENCRYPTION_VERSION_V3);
  return result;
}

std::pair<DEKRotationResult, SecureBuffer> StorageEncryptionManager::prepare_dek_rotation(const Password& password,
                                                                                         ByteView salt,
                                                                                         ByteView hw_fingerprint) {
  {
    // Only the refusal matters, as the active key is not used below. The inner block ends the
    // lease before the slow derivation, so lock and wipe need not wait for it.
    const KeyLease lease(*this);
    envelope_key(lease, "Not unlocked -- cannot prepare DEK rotation");
  }
  if (!_check_crypto()) throw StorageEncryptionRefused("Crypto primitives not available");
  require_password_length(password);
  SecureBuffer password_copy = crypto::password_to_bytearray(password.bytes());
  crypto::WipeOnExit<SecureBuffer> wipe_password(password_copy);
  SecureBuffer new_dek = crypto::generate_symmetric_key();
  // The rotation keeps the store's present shape: a 2.0 store stays 2.0 even when the post-quantum
  // backend is available. No known version compares unequal and also gives 2.0.
  const bool v3 = envelope_version_ == STORAGE_ENCRYPTION_VERSION_V3;
  DEKRotationResult result = guard_key_work("DEK rotation preparation failed: ", [&] {
    SecureBuffer kek = derive_kek_from(password_copy, salt, hw_fingerprint);
    crypto::WipeOnExit<SecureBuffer> wipe_kek(kek);
    auto [recovery_key, display] = generate_recovery_key();
    auto [wrapped, pq] = wrap_for_passphrase(kek, new_dek, v3);
    DEKRotationResult r;
    r.new_wrapped_dek = std::move(wrapped);
    r.new_wrapped_dek_recovery = b64(_wrap_dek(recovery_key, new_dek));
    r.recovery_key_display = std::move(display);
    r.encryption_version = version_of(pq);
    r.pq = std::move(pq);
    return r;
  });
  result.rotated_at = now_iso();
  // The old DEK is still active at this point, and sealing goes on under it until the caller
  // passes the new one to _activate_dek.
  return {std::move(result), std::move(new_dek)};
}

// A fresh salt yields a different KEK even for the same passphrase and machine. Salt and wraps
// must be stored together, since the old salt cannot open the new passphrase wrap. The recovery
// key is replaced too, while records stay as they are.
KEKRotationResult StorageEncryptionManager::rotate_kek(const Password& password, ByteView hw_fingerprint) {
  const KeyLease lease(*this);
  const ProtectedKeyMaterial& dek = envelope_key(lease, "Not unlocked -- cannot rotate KEK");
  if (!_check_crypto()) throw StorageEncryptionRefused("Crypto primitives not available");
  const crypto::Bytes new_salt = generate_salt();
  require_password_length(password);
  SecureBuffer password_copy = crypto::password_to_bytearray(password.bytes());
  crypto::WipeOnExit<SecureBuffer> wipe_password(password_copy);
  const bool v3 = envelope_version_ == STORAGE_ENCRYPTION_VERSION_V3;
  KEKRotationResult result = guard_key_work("KEK rotation failed: ", [&] {
    SecureBuffer kek = derive_kek_from(password_copy, new_salt, hw_fingerprint);
    crypto::WipeOnExit<SecureBuffer> wipe_kek(kek);
    auto [recovery_key, display] = generate_recovery_key();
    auto [wrapped, pq] = wrap_for_passphrase(kek, dek.as_bytes(), v3);
    KEKRotationResult r;
    r.new_wrapped_dek = std::move(wrapped);
    r.new_wrapped_dek_recovery = b64(_wrap_dek(recovery_key, dek.as_bytes()));
    r.recovery_key_display = std::move(display);
    r.new_salt = base::hex_encode(new_salt.data(), new_salt.size());
    r.hw_fingerprint_hash = fingerprint_hash_text(hw_fingerprint);
    r.encryption_version = version_of(pq);
    r.pq = std::move(pq);
    return r;
  });
  result.rotated_at = now_iso();
  return result;
}

// The envelope methods above wrap under whatever passphrase they are given, without comparing it
// to the stored envelope; this is the check to run before them.
bool StorageEncryptionManager::envelope_opens_to_active_dek(const Password& password, ByteView salt,
                                                            ByteView hw_fingerprint, ByteView wrapped_dek,
                                                            const std::optional<PQEnvelope>& pq) const {
  const KeyLease lease(*this);
  const ProtectedKeyMaterial& dek = envelope_key(lease, "Not unlocked -- cannot check the passphrase");
  if (!_check_crypto()) throw StorageEncryptionRefused("Crypto primitives not available");
  SecureBuffer password_copy = crypto::password_to_bytearray(password.bytes());
  crypto::WipeOnExit<SecureBuffer> wipe_password(password_copy);
  // Kept outside the try, so a failed derivation is reported as an error and not mistaken for a
  // wrong passphrase.
  SecureBuffer kek = derive_kek_from(password_copy, salt, hw_fingerprint);
  crypto::WipeOnExit<SecureBuffer> wipe_kek(kek);
  try {
    const SecureBuffer unwrapped = pq ? _pq_unwrap_dek(kek, wrapped_dek, *pq) : _unwrap_dek(kek, wrapped_dek);
    // A clean unwrap is not enough. An envelope kept from before a DEK rotation still unwraps
    // under the same KEK, but to the former key, and must answer false.
    return crypto::constant_time_equal(unwrapped.view(), dek.as_bytes());
  } catch (const StorageTagFailure&) {
    return false;
  }
}

}  // namespace orvel::storage
