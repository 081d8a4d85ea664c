#include "orvel/security/crypto/key_derivation.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/security/crypto/openssl_util.hpp"

namespace orvel::security::crypto {

namespace {

constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kHkdfMaxOutput = 255 * kSha256Size;
constexpr std::size_t kMinArgon2Salt = 8;

const base::Logger& key_derivation_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.crypto.key_management");
  return log;
}

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) throw detail::OpenSslError("HKDF is not available");
  return kdf;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

// OpenSSL reads a null octet string as "not given": empty inputs point at a
// byte that is never read.
void* octets(ByteView v) {
  static std::uint8_t empty_marker = 0;
  return v.empty() ? &empty_marker : const_cast<std::uint8_t*>(v.data());
}

SecureBuffer hkdf_sha256(ByteView input_key, ByteView info, std::size_t key_size,
                         std::optional<ByteView> salt) {
  if (key_size > kHkdfMaxOutput) {
    throw std::length_error("output length " + std::to_string(key_size) +
                            " exceeds the HKDF-SHA256 limit of " + std::to_string(kHkdfMaxOutput) +
                            " bytes");
  }
  // HKDF allows an empty output; OpenSSL refuses a zero length instead.
  if (key_size == 0) return SecureBuffer();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf_kdf()));
  if (!ctx) throw detail::OpenSslError("EVP_KDF_CTX_new failed");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(input_key), input_key.size());
  if (salt) *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(*salt), salt->size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
  *p = OSSL_PARAM_construct_end();
  SecureBuffer out(key_size);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    throw detail::OpenSslError("HKDF derivation failed");
  }
  return out;
}

DerivedKey derive_labelled(ByteView master_key, std::string_view label, std::string_view id,
                           std::size_t key_size, KeyPurpose purpose) {
  const std::string context = std::string(label) + std::string(id);
  const SecureBuffer key = derive_key_hkdf(master_key, context, key_size);
  return DerivedKey(key, purpose, std::string(id));
}

}  // namespace

namespace detail {

void check_hkdf() {
  if (!CRYPTOGRAPHY_AVAILABLE) {
    throw KeyDerivationError(
        "The HKDF library is not installed: HKDF-SHA256 needs OpenSSL 3 (libcrypto). "
        "Install it with: apt-get install libssl3");
  }
}

void check_argon2() {
  if (!ARGON2_AVAILABLE) {
    throw KeyDerivationError(
        "The Argon2 library is not installed: Argon2id needs libargon2. "
        "Install it with: apt-get install libargon2-1");
  }
}

SecureBuffer argon2id_raw(ByteView password, ByteView salt, ByteView secret, ByteView associated_data,
                          std::size_t key_size, std::uint32_t memory_cost, std::uint32_t time_cost,
                          std::uint32_t parallelism) {
  // Checked before the output buffer is allocated.
  if (key_size < ARGON2_MIN_OUTLEN) throw std::invalid_argument(argon2_error_message(ARGON2_OUTPUT_TOO_SHORT));
  if (key_size > ARGON2_MAX_OUTLEN) throw std::invalid_argument(argon2_error_message(ARGON2_OUTPUT_TOO_LONG));
  // The context holds 32-bit lengths.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) throw std::invalid_argument(argon2_error_message(ARGON2_PWD_TOO_LONG));
  if (salt.size() > ARGON2_MAX_SALT_LENGTH) throw std::invalid_argument(argon2_error_message(ARGON2_SALT_TOO_LONG));
  if (secret.size() > ARGON2_MAX_SECRET) throw std::invalid_argument(argon2_error_message(ARGON2_SECRET_TOO_LONG));
  if (associated_data.size() > ARGON2_MAX_AD_LENGTH)
    throw std::invalid_argument(argon2_error_message(ARGON2_AD_TOO_LONG));
  SecureBuffer out(key_size);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 only reads these (the flags below keep it from clearing them).
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(associated_data.data());
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = time_cost;
  ctx.m_cost = memory_cost;
  // The lanes make the key; the threads only share out their filling. The
  // library starts a thread per lane for every segment of every pass and,
  // when one cannot start, frees the memory under the lanes it started while
  // they still run; so the lanes are filled here, on the caller's thread,
  // which gives the same key and starts no thread at all.
  ctx.lanes = parallelism;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
  return out;
}

}  // namespace detail

const char* to_string(KeyPurpose purpose) noexcept {
  switch (purpose) {
    case KeyPurpose::PACKAGE: return "package";
    case KeyPurpose::SESSION: return "session";
    case KeyPurpose::BIOS: return "bios";
    case KeyPurpose::BACKUP: return "backup";
    case KeyPurpose::EXPORT: return "export";
  }
  return "unknown";
}

KeyPurpose parse_key_purpose(std::string_view value) {
  for (KeyPurpose p : {KeyPurpose::PACKAGE, KeyPurpose::SESSION, KeyPurpose::BIOS, KeyPurpose::BACKUP,
                       KeyPurpose::EXPORT}) {
    if (value == to_string(p)) return p;
  }
  throw base::ValueError("'" + std::string(value) + "' is not a valid KeyPurpose");
}

Bytes generate_salt(std::size_t size) { return base::random_bytes(size); }

SecureBuffer derive_key_argon2(ByteView password, ByteView salt, std::size_t key_size,
                               std::uint32_t memory_cost, std::uint32_t time_cost,
                               std::uint32_t parallelism) {
  detail::check_argon2();
  if (salt.size() < kMinArgon2Salt) throw KeyDerivationError("Salt must be at least 8 bytes");
  try {
    return detail::argon2id_raw(password, salt, {}, {}, key_size, memory_cost, time_cost, parallelism);
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyDerivationError(std::string("Argon2 key derivation failed: ") + e.what()));
  }
}

SecureBuffer derive_key_hkdf(ByteView input_key, ByteView context, std::size_t key_size,
                             std::optional<ByteView> salt) {
  detail::check_hkdf();
  try {
    return hkdf_sha256(input_key, context, key_size, salt);
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyDerivationError(std::string("HKDF key derivation failed: ") + e.what()));
  }
}

// ---------------------------------------------------------------------------
// DerivedKey

DerivedKey::DerivedKey(ByteView key, KeyPurpose purpose_, std::string context_, std::optional<Bytes> salt_)
    : purpose(purpose_), context(std::move(context_)), salt(std::move(salt_)), key_data_(key) {}

void DerivedKey::set_key(ByteView key) {
  SecureBuffer fresh(key);
  key_data_ = std::move(fresh);  // wipes the old bytes
}

void DerivedKey::secure_wipe() noexcept {
  if (key_data_.empty()) return;
  try {
    detail::wipe_bytes(key_data_.data(), key_data_.size());
  } catch (const std::exception& e) {
    try {
      key_derivation_logger()->debug("DerivedKey secure wipe failed: {}", e.what());
    } catch (...) {
    }
  }
  key_data_ = SecureBuffer();  // releases the (now zeroed) storage
}

DerivedKey derive_package_key(ByteView master_key, std::string_view package_id, std::size_t key_size) {
  return derive_labelled(master_key, PACKAGE_KEY_LABEL, package_id, key_size, KeyPurpose::PACKAGE);
}

DerivedKey derive_session_key(ByteView master_key, std::string_view session_id, std::size_t key_size) {
  return derive_labelled(master_key, SESSION_KEY_LABEL, session_id, key_size, KeyPurpose::SESSION);
}

}  // namespace orvel::security::crypto
