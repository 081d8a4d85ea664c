/*
 * Seals and opens AES-256-GCM blobs through OpenSSL's EVP interface, either with a key passed on
 * each call or through a cipher object that keeps one key schedule ready. Both routes meet in
 * seal_with and open_with, which do the byte layout and the EVP calls, while guard_seal and
 * guard_open turn failures into the module's own error types. Argument checks come first, because
 * open_with relies on a blob long enough to split. The one-shot functions build a context per
 * call; AESCipher reuses two contexts under a mutex until it is wiped. Nonces not given by the
 * caller come from a pool private to each thread.
 */
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/security/crypto/memory_protection.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/memory_lock.hpp"
#include "orvel/security/crypto/openssl_util.hpp"

namespace orvel::security::crypto {

namespace {

constexpr std::size_t kBlobOverhead = AES_NONCE_SIZE + AES_TAG_SIZE;  // 28
// EVP update calls take an int length: feed long inputs in pieces.
constexpr std::size_t kUpdateChunk = std::size_t{1} << 30;

const base::Logger& symmetric_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.crypto.symmetric");
  return log;
}

// Fetched once: an implicit fetch on every EVP_*Init would cost a provider
// look-up per call.
const EVP_CIPHER* aes_256_gcm() {
  // Initialised once even when threads race to the first call, and shared by all contexts
  // afterwards. A null result is kept as well, so after a failed fetch each later call throws
  // again without another look-up.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw detail::OpenSslError("AES-256-GCM is not available");
  return cipher;
}

// Nonces come from a per-thread buffer of CSPRNG output: one RAND_bytes call
// per 85 nonces instead of one per seal (a RAND_bytes call costs microseconds
// in OpenSSL 3.0, several times the sealing of a small record). Each nonce's
// bytes are handed out once, and a child of fork() refills before its first
// nonce, so it never repeats one its parent will use.
void fresh_nonce(std::uint8_t* out) {
  struct Pool {
    std::uint8_t bytes[85 * AES_NONCE_SIZE];
    // Starting at the full size marks the pool as used up, so the first call on a thread refills
    // it even when the fork generation is also 0.
    std::size_t used = sizeof bytes;
    std::uint64_t generation = 0;
  };
  thread_local Pool pool;
  const std::uint64_t generation = platform::fork_generation();
  // The pool holds 85 * 12 = 1020 bytes. After the 85th nonce `used` is 1020, and 1020 + 12
  // exceeds the size, so the 86th call refills. The generation test catches a forked child, whose
  // copied pool still holds bytes the parent will hand out.
  if (pool.generation != generation || pool.used + AES_NONCE_SIZE > sizeof pool.bytes) {
    base::random_fill(pool.bytes, sizeof pool.bytes);
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out, pool.bytes + pool.used, AES_NONCE_SIZE);
  // Bytes already handed out are erased from the pool, so no second copy of a used nonce stays
  // behind in it.
  OPENSSL_cleanse(pool.bytes + pool.used, AES_NONCE_SIZE);
  pool.used += AES_NONCE_SIZE;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Never returns null, so callers pass the pointer on unchecked; the owning pointer frees the
// context on every path, exceptions included.
CtxPtr new_ctx() {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw detail::OpenSslError("EVP_CIPHER_CTX_new failed");
  return ctx;
}

// A null `out` makes EVP treat the input as associated data, which is authenticated but yields no
// output. Empty input makes no EVP call at all, so an empty view with a null pointer is fine, and
// absent and empty associated data give the same tag.
void feed(EVP_CIPHER_CTX* ctx, bool encrypting, std::uint8_t* out, ByteView in) {
  const std::uint8_t* p = in.data();
  std::size_t left = in.size();
  while (left > 0) {
    // Each piece is at most 2^30 bytes, which fits an int. An input of 2.5 GiB goes through as 1
    // GiB, 1 GiB and 0.5 GiB, all within the same GCM message.
    const int n = static_cast<int>(std::min(left, kUpdateChunk));
    int written = 0;
    const int ok = encrypting ? EVP_EncryptUpdate(ctx, out, &written, p, n)
                              : EVP_DecryptUpdate(ctx, out, &written, p, n);
    if (ok != 1) throw detail::OpenSslError(encrypting ? "EVP_EncryptUpdate failed" : "EVP_DecryptUpdate failed");
    if (out != nullptr) out += written;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Seals into a fresh blob. With `cipher` and `key` null, `ctx` already holds
// the key schedule and only takes the new nonce.
Bytes seal_with(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const std::uint8_t* key,
                ByteView nonce, ByteView aad, ByteView plaintext) {
  // For 100 bytes of plaintext the blob is 128 bytes: nonce at 0, ciphertext at 12, tag at 112.
  // The caller must pass a nonce of exactly 12 bytes, as the copy below does not check it.
  Bytes out(plaintext.size() + kBlobOverhead);
  std::memcpy(out.data(), nonce.data(), AES_NONCE_SIZE);
  if (EVP_EncryptInit_ex2(ctx, cipher, key, nonce.data(), nullptr) != 1) {
    throw detail::OpenSslError("EVP_EncryptInit_ex2 failed");
  }
  // GCM takes all associated data before the first byte of text, so this call has to stay ahead of
  // the one for the plaintext.
  feed(ctx, true, nullptr, aad);
  std::uint8_t* body = out.data() + AES_NONCE_SIZE;
  feed(ctx, true, body, plaintext);
  int tail = 0;
  // GCM adds no padding, so the final step writes nothing and `tail` stays 0. It completes the
  // tag, which can be read only after this call.
  if (EVP_EncryptFinal_ex(ctx, body + plaintext.size(), &tail) != 1) {
    throw detail::OpenSslError("EVP_EncryptFinal_ex failed");
  }
  std::uint8_t* tag = body + plaintext.size();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(AES_TAG_SIZE), tag) != 1) {
    throw detail::OpenSslError("reading the GCM tag failed");
  }
  return out;
}

// Opens a blob of at least 28 bytes into `plaintext`. Returns false when the
// tag does not verify (the partial plaintext is wiped before returning).
bool open_with(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const std::uint8_t* key,
               ByteView blob, ByteView aad, SecureBuffer& plaintext) {
  // The subtraction would wrap around for a blob under 28 bytes, so callers reject those first. At
  // exactly 28 bytes n is 0: an empty plaintext whose tag is still verified.
  const std::size_t n = blob.size() - kBlobOverhead;
  const ByteView nonce = blob.first(AES_NONCE_SIZE);
  const ByteView body = blob.subview(AES_NONCE_SIZE, n);
  const ByteView tag = blob.subview(AES_NONCE_SIZE + n);
  if (EVP_DecryptInit_ex2(ctx, cipher, key, nonce.data(), nullptr) != 1) {
    throw detail::OpenSslError("EVP_DecryptInit_ex2 failed");
  }
  feed(ctx, false, nullptr, aad);
  // Decryption writes here before the tag has been checked, so the bytes stay in this local buffer
  // and reach the caller's `plaintext` only after the final step succeeds.
  SecureBuffer out(n);
  feed(ctx, false, out.data(), body);
  // The control call takes a non-const pointer, hence a copy of the tag rather than a pointer into
  // the read-only blob.
  std::uint8_t expected[AES_TAG_SIZE];
  std::memcpy(expected, tag.data(), AES_TAG_SIZE);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(AES_TAG_SIZE), expected) != 1) {
    throw detail::OpenSslError("setting the GCM tag failed");
  }
  std::uint8_t none[AES_TAG_SIZE];
  int tail = 0;
  // This is where the tag is compared. A mismatch is an ordinary result, not a library fault, so
  // the OpenSSL errors are cleared and false is returned instead of throwing.
  if (EVP_DecryptFinal_ex(ctx, none, &tail) != 1) {
    detail::clear_openssl_errors();
    return false;  // `out` wipes itself
  }
  plaintext = std::move(out);
  return true;
}

std::string short_message(const char* prefix, std::size_t n) {
  return std::string(prefix) + std::to_string(n);
}

[[noreturn]] void throw_too_short(std::size_t n) {
  throw DecryptionError("Ciphertext too short: minimum " + std::to_string(kBlobOverhead) +
                        " bytes, got " + std::to_string(n));
}

void check_nonce(ByteView nonce) {
  if (nonce.size() != AES_NONCE_SIZE) {
    throw EncryptionError(short_message("Nonce must be 12 bytes, got ", nonce.size()));
  }
}

// The guarded part of sealing: EncryptionError and InvalidKeyError pass,
// anything else becomes "Encryption failed: <text>" with the cause nested.
template <typename Fn>
auto guard_seal(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const EncryptionError&) {
    throw;
  } catch (const InvalidKeyError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(EncryptionError(std::string("Encryption failed: ") + e.what()));
  } catch (...) {
    std::throw_with_nested(EncryptionError("Encryption failed: unknown error"));
  }
}

// The guarded part of opening; `fn` returns false for a tag that does not
// verify, reported without any detail or cause.
template <typename Fn>
SecureBuffer guard_open(Fn&& fn) {
  SecureBuffer plaintext;
  bool verified = false;
  try {
    verified = fn(plaintext);
  } catch (const DecryptionError&) {
    throw;
  } catch (const InvalidKeyError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(DecryptionError(std::string("Decryption failed: ") + e.what()));
  } catch (...) {
    std::throw_with_nested(DecryptionError("Decryption failed: unknown error"));
  }
  // Thrown outside the try block, with no exception in flight, so nothing can be nested in it.
  if (!verified) throw AuthenticationError("Decryption failed: authentication error");
  return plaintext;
}

// Deliberately outside the SymmetricCipherError family, so the guards wrap it and the caller sees
// "Encryption failed: cipher has been wiped" or the decryption counterpart.
class CipherWiped : public std::runtime_error {
 public:
  CipherWiped() : std::runtime_error("cipher has been wiped") {}
};

}  // namespace

namespace detail {

void check_cryptography() {
  if (!CRYPTOGRAPHY_AVAILABLE) {
    throw SymmetricCipherError(
        "The cryptographic library is not installed: AES-256-GCM needs OpenSSL 3 (libcrypto). "
        "Install it with: apt-get install libssl3");
  }
}

}  // namespace detail

SecureBuffer generate_symmetric_key() {
  SecureBuffer key(AES_KEY_SIZE);
  base::random_fill(key.data(), key.size());
  return key;
}

// The message carries lengths only, never key bytes, so it can be logged.
void validate_key(ByteView key) {
  if (key.size() != AES_KEY_SIZE) {
    throw InvalidKeyError("Key must be " + std::to_string(AES_KEY_SIZE) + " bytes (256 bits), got " +
                          std::to_string(key.size()) + " bytes");
  }
}

Bytes encrypt_aes_gcm(ByteView plaintext, ByteView key, ByteView associated_data,
                      std::optional<ByteView> nonce) {
  // These two checks sit outside the guard, so their errors reach the caller as they are.
  detail::check_cryptography();
  validate_key(key);
  return guard_seal([&] {
    // `iv` may point into this array, so it must live until seal_with returns.
    std::uint8_t fresh[AES_NONCE_SIZE];
    ByteView iv;
    if (nonce) {
      check_nonce(*nonce);
      iv = *nonce;
    } else {
      fresh_nonce(fresh);
      iv = ByteView(fresh, sizeof fresh);
    }
    CtxPtr ctx = new_ctx();
    return seal_with(ctx.get(), aes_256_gcm(), key.data(), iv, associated_data, plaintext);
  });
}

SecureBuffer decrypt_aes_gcm(ByteView ciphertext, ByteView key, ByteView associated_data) {
  detail::check_cryptography();
  validate_key(key);
  // Checked before the guard, and before open_with subtracts the 28 bytes of overhead.
  if (ciphertext.size() < kBlobOverhead) throw_too_short(ciphertext.size());
  return guard_open([&](SecureBuffer& out) {
    CtxPtr ctx = new_ctx();
    return open_with(ctx.get(), aes_256_gcm(), key.data(), ciphertext, associated_data, out);
  });
}

// ---------------------------------------------------------------------------
// EncryptedData

Bytes EncryptedData::to_bytes() const {
  Bytes out;
  out.reserve(nonce.size() + ciphertext.size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

// Splits without verifying anything: a 28-byte input gives a 12-byte nonce and a 16-byte
// `ciphertext` that is all tag. to_bytes() joins the two again in the same order.
EncryptedData EncryptedData::from_bytes(ByteView data) {
  if (data.size() < kBlobOverhead) throw DecryptionError("Encrypted data too short");
  return {data.first(AES_NONCE_SIZE).to_bytes(), data.subview(AES_NONCE_SIZE).to_bytes()};
}

// The byte count includes the tag, so a 5-byte plaintext shows as 21 bytes.
std::string EncryptedData::repr() const {
  return "EncryptedData(nonce=" + base::hex_encode(nonce.data(), nonce.size()) +
         ", ciphertext=" + std::to_string(ciphertext.size()) + " bytes)";
}

// ---------------------------------------------------------------------------
// Metadata bytes

namespace {

// Text that is not UTF-8 has no JSON form. The writer would put U+FFFD in its
// place, so two different maps could bind the same associated data: refuse it.
void require_json_text(const base::Json& value) {
  if (value.is_string()) {
    base::require_utf8(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      base::require_utf8(key);
      require_json_text(item);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) require_json_text(item);
  }
}

}  // namespace

Bytes metadata_bytes(const base::Json& metadata) {
  require_json_text(metadata);
  // These settings are part of the sealed format: {"b": 1, "a": 2} must always become {"a": 2,
  // "b": 1}. Any change here alters the associated data, and a blob whose metadata is serialised
  // afresh for opening would fail its tag.
  base::JsonStyle style;
  style.compact = false;      // ", " and ": "
  style.indent = -1;          // one line, no trailing newline
  style.sort_keys = true;     // at every level
  style.ensure_ascii = true;  // \uXXXX escapes, so the text is ASCII
  const std::string text = base::dumps(metadata, style);
  return Bytes(text.begin(), text.end());
}

// ---------------------------------------------------------------------------
// AESCipher

struct AESCipher::Impl {
  // Held for a whole seal or open, because an EVP context carries the state of one message at a
  // time.
  std::mutex mu;
  SecureBuffer key;
  // One context per direction, each holding the key schedule; a call then sets only its nonce.
  CtxPtr enc;
  CtxPtr dec;
  // Written under `mu`; atomic so wiped() may ask without taking the lock.
  std::atomic<bool> wiped{false};
  bool locked = false;  // fixed at construction, cleared by the wipe under `mu`
};

AESCipher::AESCipher(ByteView key, bool lock_key) {
  detail::check_cryptography();
  validate_key(key);
  // Built in a local and moved into `impl_` last, so a throw part-way leaves no half-made cipher.
  auto impl = std::make_unique<Impl>();
  impl->key = SecureBuffer(key);
  if (lock_key) impl->locked = lock_memory(impl->key);
  try {
    const EVP_CIPHER* cipher = aes_256_gcm();
    impl->enc = new_ctx();
    impl->dec = new_ctx();
    // The null nonce sets up the key alone; seal_with and open_with later pass a null key and
    // supply the nonce.
    if (EVP_EncryptInit_ex2(impl->enc.get(), cipher, impl->key.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(impl->dec.get(), cipher, impl->key.data(), nullptr, nullptr) != 1) {
      throw detail::OpenSslError("AES-256-GCM key set-up failed");
    }
  } catch (const detail::OpenSslError& e) {
    throw SymmetricCipherError(e.what());
  }
  impl_ = std::move(impl);
}

AESCipher::~AESCipher() { secure_wipe(); }

// Leaves `other` with a null `impl_`, which every method treats as wiped. The move takes no lock,
// so no other thread may be using either cipher meanwhile.
AESCipher::AESCipher(AESCipher&& other) noexcept : impl_(std::move(other.impl_)) {}

AESCipher& AESCipher::operator=(AESCipher&& other) noexcept {
  // Without this test a self-assignment would wipe the cipher's own key.
  if (this != &other) {
    secure_wipe();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Bytes AESCipher::encrypt(ByteView plaintext, ByteView associated_data, std::optional<ByteView> nonce) {
  std::uint8_t fresh[AES_NONCE_SIZE];
  ByteView iv;
  if (nonce) {
    check_nonce(*nonce);
    iv = *nonce;
  }
  return guard_seal([&] {
    // Drawn before the mutex is taken, so a pool refill does not hold up other threads using this
    // cipher.
    if (!nonce) {
      fresh_nonce(fresh);
      iv = ByteView(fresh, sizeof fresh);
    }
    if (!impl_) throw CipherWiped();
    std::lock_guard<std::mutex> guard(impl_->mu);
    // Tested under the lock, since a wipe may have run while this call waited, and the contexts
    // are null after it.
    if (impl_->wiped) throw CipherWiped();
    return seal_with(impl_->enc.get(), nullptr, nullptr, iv, associated_data, plaintext);
  });
}

SecureBuffer AESCipher::decrypt(ByteView ciphertext, ByteView associated_data) {
  if (ciphertext.size() < kBlobOverhead) throw_too_short(ciphertext.size());
  return guard_open([&](SecureBuffer& out) {
    if (!impl_) throw CipherWiped();
    std::lock_guard<std::mutex> guard(impl_->mu);
    if (impl_->wiped) throw CipherWiped();
    return open_with(impl_->dec.get(), nullptr, nullptr, ciphertext, associated_data, out);
  });
}

MetadataSealed AESCipher::encrypt_with_metadata(ByteView plaintext, const base::Json& metadata) {
  MetadataSealed sealed;
  sealed.metadata_bytes = metadata_bytes(metadata);  // JSON errors pass unwrapped
  // The stored bytes themselves are passed as associated data, so what the caller keeps is exactly
  // what was authenticated.
  sealed.ciphertext = encrypt(plaintext, sealed.metadata_bytes);
  return sealed;
}

SecureBuffer AESCipher::decrypt_with_metadata(ByteView ciphertext, ByteView metadata) {
  return decrypt(ciphertext, metadata);
}

void AESCipher::secure_wipe() noexcept {
  if (!impl_) return;
  try {
    // Waits for a seal or open in progress, so its context is not freed underneath it.
    std::lock_guard<std::mutex> guard(impl_->mu);
    if (impl_->wiped) return;
    // The key is zeroed before its pages are unlocked, so they hold no key once they may be
    // swapped out.
    OPENSSL_cleanse(impl_->key.data(), impl_->key.size());
    if (impl_->locked) {
      unlock_memory(impl_->key);
      impl_->locked = false;
    }
    // Freeing a context clears its key schedule.
    impl_->enc.reset();
    impl_->dec.reset();
    // Set last, so wiped() turns true only when the key and both contexts are gone.
    impl_->wiped = true;
  } catch (const std::exception& e) {
    // Logging can throw too, and an exception leaving this noexcept function would end the
    // process.
    try {
      symmetric_logger()->debug("AES key wipe best-effort failed: {}", e.what());
    } catch (...) {
    }
  }
}

bool AESCipher::wiped() const noexcept { return !impl_ || impl_->wiped; }

bool AESCipher::key_locked() const noexcept {
  if (!impl_) return false;
  // `locked` is a plain bool that the wipe changes, so reading it needs the mutex, unlike the
  // atomic behind wiped().
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->locked;
}

// ---------------------------------------------------------------------------
// Double sealing

Bytes double_encrypt(ByteView plaintext, ByteView key1, ByteView key2, ByteView associated_data) {
  // Each layer draws its own nonce and adds 28 bytes: 100 bytes become 128, then 156.
  const Bytes inner = encrypt_aes_gcm(plaintext, key1);
  return encrypt_aes_gcm(inner, key2, associated_data);
}

SecureBuffer double_decrypt(ByteView ciphertext, ByteView key1, ByteView key2,
                            ByteView associated_data) {
  // The outer layer comes off first, so wrong associated data or a wrong `key2` throws before
  // `key1` is even checked for length.
  const SecureBuffer inner = decrypt_aes_gcm(ciphertext, key2, associated_data);
  return decrypt_aes_gcm(inner, key1);
}

}  // namespace orvel::security::crypto
