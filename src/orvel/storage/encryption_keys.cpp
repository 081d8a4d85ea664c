// The key hierarchy: master key, key-encryption key, the legacy record key,
// and the classical and post-quantum wraps of the data key.
#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/security/crypto/key_encapsulation.hpp"
#include "orvel/security/crypto/key_wrap.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/encryption_internal.hpp"

namespace orvel::storage {

namespace crypto = security::crypto;
using encryption_detail::b64;
using encryption_detail::guard_key_work;

namespace {

// Derives the keys that protect a store's data key, and wraps and unwraps that data key. Argon2
// turns passphrase and salt into a master key; HKDF, with the hardware fingerprint in its info,
// turns that into the key-encryption key (KEK). A classical envelope wraps the data key under the
// KEK itself, while a 3.0 envelope uses a key made from the KEK and a hybrid KEM secret, so
// opening it takes the KEK and the KEM secret keys sealed beside it. Keys travel through arguments
// and return values; the manager's state supplies just the Argon2 costs.
void append_u32le(crypto::Bytes& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((n >> (8 * i)) & 0xFF));
}

// HKDF-SHA256 of KEK || hybrid secret: the key that wraps the DEK in a 3.0 envelope.
SecureBuffer pq_dek_wrap_key(ByteView kek, ByteView shared_secret) {
  // The order, KEK first and shared secret second, is part of the stored format: the reverse gives
  // HKDF another input, and existing 3.0 envelopes would no longer unwrap.
  SecureBuffer input(kek);
  input.append(shared_secret);
  return crypto::derive_key_hkdf(input, STORAGE_PQ_DEK_WRAP_CONTEXT, 32);
}

// HKDF-SHA256 of the KEK alone: the key that seals the envelope's KEM secret keys.
SecureBuffer pq_secret_key_sealing_key(ByteView kek) {
  // Rests on the KEK alone because the secret keys it seals are needed to recover the hybrid
  // secret; mixing that secret in here would make the envelope impossible to open.
  return crypto::derive_key_hkdf(kek, STORAGE_PQ_KEM_SK_WRAP_CONTEXT, 32);
}

}  // namespace

ProtectedKeyMaterial StorageEncryptionManager::_derive_master_key(const Password& password, ByteView salt) const {
  // The costs come from options_ and shape the result, so a store must be opened with the costs it
  // was written with; otherwise the later unwrap fails as if the passphrase were wrong.
  const SecureBuffer master =
      crypto::derive_key_argon2(password.bytes(), salt, crypto::MASTER_KEY_SIZE, options_.argon2.memory_cost,
                                options_.argon2.time_cost, options_.argon2.parallelism);
  return ProtectedKeyMaterial(master.view());
}

crypto::Bytes StorageEncryptionManager::kek_info(ByteView hw_fingerprint) {
  crypto::Bytes info;
  info.reserve(8 + STORAGE_HKDF_CONTEXT_V2.size() + hw_fingerprint.size());
  // Each part is preceded by its length in four little-endian bytes, so the border between label
  // and fingerprint cannot shift. With the 31-byte label the info begins 1F 00 00 00; a 32-byte
  // fingerprint adds 20 00 00 00, for 8 + 31 + 32 = 71 bytes in all.
  append_u32le(info, STORAGE_HKDF_CONTEXT_V2.size());
  info.insert(info.end(), STORAGE_HKDF_CONTEXT_V2.begin(), STORAGE_HKDF_CONTEXT_V2.end());
  append_u32le(info, hw_fingerprint.size());
  info.insert(info.end(), hw_fingerprint.begin(), hw_fingerprint.end());
  return info;
}

SecureBuffer StorageEncryptionManager::_derive_kek(ByteView master_key, ByteView hw_fingerprint) {
  return crypto::derive_key_hkdf(master_key, kek_info(hw_fingerprint), 32);
}

SecureBuffer StorageEncryptionManager::_derive_v1_key(const Password& password, ByteView salt) const {
  ProtectedKeyMaterial master = _derive_master_key(password, salt);
  crypto::WipeOnExit<ProtectedKeyMaterial> wipe_master(master);
  // open_record_text derives the same key from a held master key, so label and length here must
  // match the ones there.
  return crypto::derive_key_hkdf(master.as_bytes(), STORAGE_HKDF_CONTEXT_V1, 32);
}

crypto::Bytes StorageEncryptionManager::_wrap_dek(ByteView wrapping_key, ByteView dek) {
  return crypto::aes_key_wrap(wrapping_key, dek);
}

SecureBuffer StorageEncryptionManager::_unwrap_dek(ByteView wrapping_key, ByteView wrapped_dek) {
  try {
    return crypto::aes_key_unwrap(wrapping_key, wrapped_dek);
  } catch (const crypto::InvalidUnwrap&) {
    throw StorageTagFailure(std::string(DEK_UNWRAP_REFUSAL));
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(std::string("DEK unwrap failed: ") + e.what()));
  }
}

std::pair<crypto::Bytes, PQEnvelope> StorageEncryptionManager::_pq_wrap_dek(ByteView kek, ByteView dek) {
  if (!crypto::is_hybrid_kem_available(STORAGE_PQ_KEM_ALGORITHM)) {
    throw StorageEncryptionRefused("Post-quantum backend unavailable (" + std::string(STORAGE_PQ_KEM_ALGORITHM) +
                                   " via liboqs) -- cannot create a V3 envelope");
  }
  return guard_key_work("PQ DEK wrap failed: ", [&] {
    // Fresh key pairs for every wrap: two wraps of one DEK share nothing.
    const crypto::X25519Keypair classical = crypto::generate_x25519_keypair();
    const crypto::KyberKeypair post_quantum = crypto::generate_kyber_keypair(STORAGE_PQ_KEM_ALGORITHM);
    const crypto::HybridKEMResult encapsulated =
        crypto::hybrid_encapsulate(classical.public_key, post_quantum.public_key, STORAGE_PQ_KEM_ALGORITHM);
    const SecureBuffer wrap_key = pq_dek_wrap_key(kek, encapsulated.shared_secret);
    crypto::Bytes wrapped = _wrap_dek(wrap_key, dek);
    // X25519 first, then the post-quantum key, joined without a separator: _pq_unwrap_dek cuts at
    // X25519_SECRET_KEY_SIZE.
    SecureBuffer secret_keys(classical.secret_key.view());
    secret_keys.append(post_quantum.secret_key.view());
    const crypto::Bytes sealed =
        crypto::encrypt_aes_gcm(secret_keys, pq_secret_key_sealing_key(kek), STORAGE_PQ_KEM_SK_AAD);
    PQEnvelope pq{std::string(STORAGE_PQ_KEM_ALGORITHM), b64(classical.public_key), b64(post_quantum.public_key),
                  b64(encapsulated.kyber_ciphertext),    b64(encapsulated.x25519_ephemeral_public),
                  b64(sealed)};
    return std::make_pair(std::move(wrapped), std::move(pq));
  });
}

SecureBuffer StorageEncryptionManager::_pq_unwrap_dek(ByteView kek, ByteView wrapped_dek, const PQEnvelope& pq) {
  if (pq.kem_algorithm != STORAGE_PQ_KEM_ALGORITHM) {
    throw StorageMalformedInput("Unsupported PQ KEM algorithm in metadata: " + base::py_repr(pq.kem_algorithm) +
                                " (this build supports " + std::string(STORAGE_PQ_KEM_ALGORITHM) + ")");
  }
  if (!crypto::is_hybrid_kem_available(STORAGE_PQ_KEM_ALGORITHM)) {
    throw StorageEncryptionRefused(
        "This store uses the V3 post-quantum envelope but the PQ backend (" + std::string(STORAGE_PQ_KEM_ALGORITHM) +
        " via liboqs) is not available here. Install liboqs, or unlock with the recovery key (ORVEL_RECOVERY_KEY) "
        "which does not need it.");
  }
  crypto::Bytes sealed, ciphertext, ephemeral;
  try {
    // The two public keys of the envelope are not read: opening needs the sealed secret keys, the
    // ciphertext and the ephemeral public key.
    sealed = base::base64_decode(pq.kem_sk_wrapped, base::Base64Mode::lenient);
    ciphertext = base::base64_decode(pq.kem_pq_ciphertext, base::Base64Mode::lenient);
    ephemeral = base::base64_decode(pq.kem_classical_ephemeral_public, base::Base64Mode::lenient);
  } catch (const std::exception& e) {
    std::throw_with_nested(
        StorageMalformedInput(std::string("Corrupted PQ envelope metadata (base64 decode failed): ") + e.what()));
  }
  const SecureBuffer sealing_key = pq_secret_key_sealing_key(kek);
  SecureBuffer secret_keys;
  try {
    // The KEK is put to the test here: with a wrong one the GCM tag fails before decapsulation or
    // unwrap are tried.
    secret_keys = crypto::decrypt_aes_gcm(sealed, sealing_key, STORAGE_PQ_KEM_SK_AAD);
  } catch (const std::exception&) {
    // Wrong passphrase, another machine or altered bytes: the one refusal.
    throw StorageTagFailure(std::string(DEK_UNWRAP_REFUSAL));
  }
  const SecureBuffer wrap_key = [&] {
    try {
      // std::min keeps both views in range if the opened text is too short: 20 bytes give a split
      // of 20 and an empty second part, which is left to the decapsulation to refuse.
      const std::size_t split = std::min(X25519_SECRET_KEY_SIZE, secret_keys.size());
      const SecureBuffer shared = crypto::hybrid_decapsulate(ciphertext, ephemeral, secret_keys.view().first(split),
                                                             secret_keys.view().subview(split), STORAGE_PQ_KEM_ALGORITHM);
      return pq_dek_wrap_key(kek, shared);
    } catch (const StorageEncryptionError&) {
      throw;
    } catch (const crypto::HybridKEMError& e) {
      // Above all the size checks of the decapsulation: a malformed envelope.
      std::throw_with_nested(StorageMalformedInput(std::string("PQ decapsulation failed: ") + e.what()));
    } catch (const std::exception& e) {
      std::throw_with_nested(StorageEncryptionError(std::string("PQ decapsulation failed: ") + e.what()));
    }
  }();
  return _unwrap_dek(wrap_key, wrapped_dek);
}

}  // namespace orvel::storage
