#pragma once
// Key derivation: salts, password stretching with raw Argon2id, key expansion
// with HKDF-SHA256, and per-package and per-session keys in DerivedKey
// records. The derivations hold no state and may run on any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"
#include "orvel/security/crypto/symmetric.hpp"

namespace orvel::security::crypto {

inline constexpr std::size_t MASTER_KEY_SIZE = 32;   // default Argon2 output, bytes
inline constexpr std::size_t SALT_SIZE = 16;         // default salt, bytes
inline constexpr std::size_t PACKAGE_KEY_SIZE = 32;  // default HKDF output, bytes
// Argon2id defaults: 64 MiB, three passes, four lanes.
inline constexpr std::uint32_t ARGON2_MEMORY_COST = 65536;  // KiB
inline constexpr std::uint32_t ARGON2_TIME_COST = 3;
inline constexpr std::uint32_t ARGON2_PARALLELISM = 4;

// libargon2 is linked in, so Argon2id is always there. (HKDF availability is
// CRYPTOGRAPHY_AVAILABLE of symmetric.hpp: both come from OpenSSL.)
inline constexpr bool ARGON2_AVAILABLE = true;

// HKDF info labels put in front of an id. Changing one changes every key
// derived with it.
inline constexpr std::string_view PACKAGE_KEY_LABEL = "orvel-pkg-v1:";
inline constexpr std::string_view SESSION_KEY_LABEL = "orvel-ses-v1:";
inline constexpr std::string_view F18_SESSION_KEY_LABEL = "orvel-inmemory-session-v1:";
// HKDF info of the hybrid X25519 + ML-KEM encapsulation (18 bytes). Every
// version 3 key envelope was made under it: changing it locks them all out.
inline constexpr std::string_view HYBRID_KEM_COMBINE_LABEL = "orvel-hybridkem-v1";
// HKDF info of the hybrid crypto facade's two secrets (11 bytes).
inline constexpr std::string_view HYBRID_CRYPTO_COMBINE_LABEL = "orvel-hc-v1";
static_assert(HYBRID_KEM_COMBINE_LABEL.size() == 18 && HYBRID_CRYPTO_COMBINE_LABEL.size() == 11);

// Every key-derivation failure.
class KeyDerivationError : public base::Error {
 public:
  using base::Error::Error;
};

// What a derived key is for.
enum class KeyPurpose { PACKAGE, SESSION, BIOS, BACKUP, EXPORT };
// "package", "session", "bios", "backup", "export".
const char* to_string(KeyPurpose purpose) noexcept;
// The reverse; throws base::ValueError "'<value>' is not a valid KeyPurpose".
KeyPurpose parse_key_purpose(std::string_view value);

// `size` bytes from the OS secure random source.
Bytes generate_salt(std::size_t size = SALT_SIZE);

// Raw Argon2id (RFC 9106, version 0x13) of `password` with `salt`: no secret
// key, no associated data, `parallelism` lanes all filled on the calling
// thread (no thread is started, so a key can always be made where the memory
// can). Throws KeyDerivationError "Salt must be at least 8 bytes", or
// "Argon2 key derivation failed: <text>" with the cause nested.
SecureBuffer derive_key_argon2(ByteView password, ByteView salt, std::size_t key_size = MASTER_KEY_SIZE,
                               std::uint32_t memory_cost = ARGON2_MEMORY_COST,
                               std::uint32_t time_cost = ARGON2_TIME_COST,
                               std::uint32_t parallelism = ARGON2_PARALLELISM);

// HKDF-SHA256 (RFC 5869) with `context` as info, used exactly as given. No
// salt means the standard's default (32 zero bytes). At most 255 * 32 bytes;
// failures become KeyDerivationError "HKDF key derivation failed: <text>"
// with the cause nested.
SecureBuffer derive_key_hkdf(ByteView input_key, ByteView context, std::size_t key_size = PACKAGE_KEY_SIZE,
                             std::optional<ByteView> salt = std::nullopt);

// One derived key and what it was derived for. Owns a copy of the key bytes;
// reads lend them. secure_wipe() wipes them; replacing the key and
// destruction zero the old bytes.
class DerivedKey {
 public:
  DerivedKey(ByteView key, KeyPurpose purpose, std::string context,
             std::optional<Bytes> salt = std::nullopt);
  DerivedKey(const DerivedKey&) = delete;
  DerivedKey& operator=(const DerivedKey&) = delete;
  DerivedKey(DerivedKey&&) noexcept = default;  // the source is left empty
  DerivedKey& operator=(DerivedKey&&) noexcept = default;

  // Lends the key bytes (empty after a wipe); valid until the key is wiped,
  // replaced, moved or destroyed.
  ByteView key() const noexcept { return key_data_.view(); }
  // Replaces the key with a copy of `key`; the old bytes are zeroed.
  void set_key(ByteView key);
  // Destroys the key bytes; never throws, a second call does nothing.
  void secure_wipe() noexcept;

  KeyPurpose purpose;
  std::string context;  // the id as the caller gave it, without the label
  std::optional<Bytes> salt;

 private:
  SecureBuffer key_data_;
};

// HKDF of `master_key` with PACKAGE_KEY_LABEL + package_id (UTF-8) as
// context and no salt; purpose PACKAGE, context = package_id.
DerivedKey derive_package_key(ByteView master_key, std::string_view package_id,
                              std::size_t key_size = PACKAGE_KEY_SIZE);
// The same with SESSION_KEY_LABEL and purpose SESSION.
DerivedKey derive_session_key(ByteView master_key, std::string_view session_id,
                              std::size_t key_size = 32);

namespace detail {
// Throw KeyDerivationError when the HKDF, respectively Argon2, primitive is
// not available.
void check_hkdf();
void check_argon2();
// Argon2id with an optional secret key and associated data (RFC 9106 inputs
// K and X), which derive_key_argon2 leaves empty; on the calling thread as
// well. Throws std::invalid_argument or std::runtime_error with libargon2's
// message.
SecureBuffer argon2id_raw(ByteView password, ByteView salt, ByteView secret, ByteView associated_data,
                          std::size_t key_size, std::uint32_t memory_cost, std::uint32_t time_cost,
                          std::uint32_t parallelism);
}  // namespace detail

}  // namespace orvel::security::crypto
