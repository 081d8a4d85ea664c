/*
 * Locks memory pages, wipes buffers and backs two secret-holding containers with one storage type.
 * ProtectedKeyMaterial and SecureContent each own a WipeableSecret, which keeps the bytes, the
 * page lock and the wiped flag together: the constructor may lock, a move hands all three over,
 * and wipe() unlocks before it overwrites. Reads go through a check of the wiped flag and throw
 * base::ValueError afterwards. A page lock that fails is logged and reported as false, so the
 * secret stays usable without it.
 */
#include "orvel/security/crypto/memory_protection.hpp"


#include <exception>
#include <string>
#include <utility>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/security/crypto/key_derivation.hpp"

namespace orvel::security::crypto {

namespace {

const base::Logger& memory_protection_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.crypto.memory_protection");
  return log;
}

// The callers are noexcept, so an exception from formatting or from a log sink would end the
// process. It is swallowed here, and the log line is lost instead.
template <typename... Args>
void debug_noexcept(spdlog::format_string_t<Args...> fmt_text, Args&&... args) noexcept {
  try {
    memory_protection_logger()->debug(fmt_text, std::forward<Args>(args)...);
  } catch (...) {
  }
}

// The wipe rule on a string-like container, then empty it.
template <typename Container>
void wipe_container(Container& c) noexcept {
  if (!c.empty()) {
    auto* p = reinterpret_cast<std::uint8_t*>(c.data());
    // A throw from wipe_bytes is logged and not passed on, so the container is still emptied
    // below.
    try {
      detail::wipe_bytes(p, c.size());
    } catch (const std::exception& e) {
      debug_noexcept("[F18] Secure wipe used zeros only: {}", e.what());
    }
  }
  // Emptying comes last because the overwrite needs the size that clear() resets to zero.
  c.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// Page locking

bool lock_memory(ByteView buf) noexcept {
  if (!MEMORY_LOCK_AVAILABLE) return false;
  if (buf.empty()) return true;
  try {
    const bool ok = platform::lock_pages(buf.data(), buf.size());
    if (!ok) {
      debug_noexcept("[F18] Memory lock failed for {} bytes (insufficient privilege or quota)", buf.size());
    }
    return ok;
  } catch (const std::exception& e) {
    debug_noexcept("[F18] Memory lock error: {}", e.what());
    return false;
  }
}

bool unlock_memory(ByteView buf) noexcept {
  if (!MEMORY_LOCK_AVAILABLE) return false;
  if (buf.empty()) return true;
  try {
    const bool ok = platform::unlock_pages(buf.data(), buf.size());
    if (!ok) debug_noexcept("[F18] Memory unlock failed for {} bytes", buf.size());
    return ok;
  } catch (const std::exception& e) {
    debug_noexcept("[F18] Memory unlock error: {}", e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------
// Wiping and passphrases

void secure_wipe_bytes(SecureBuffer& buf) noexcept { buf.wipe(); }
void secure_wipe_bytes(Bytes& buf) noexcept { wipe_container(buf); }
void secure_wipe_bytes(std::string& buf) noexcept { wipe_container(buf); }

SecureBuffer password_to_bytearray(ByteView password) {
  if (password.empty()) throw base::ValueError("Password cannot be empty");
  return SecureBuffer(password);
}

// ---------------------------------------------------------------------------
// The storage of both containers

namespace detail {

// The bytes move into data_ before the lock is taken, so the lock covers the buffer this object
// will later unlock. An empty buffer still counts as not wiped, which lets empty content be read
// back as empty.
WipeableSecret::WipeableSecret(SecureBuffer&& data, bool lock_pages) noexcept
    : data_(std::move(data)), wiped_(false) {
  if (lock_pages && !data_.empty()) locked_ = lock_memory(data_);
}

// The source ends up unlocked and wiped, so its destructor returns early from wipe() and does not
// release the lock that now belongs to this object.
WipeableSecret::WipeableSecret(WipeableSecret&& other) noexcept
    : data_(std::move(other.data_)),
      locked_(std::exchange(other.locked_, false)),
      wiped_(std::exchange(other.wiped_, true)) {}

WipeableSecret& WipeableSecret::operator=(WipeableSecret&& other) noexcept {
  // Without this test a self-assignment would wipe the very bytes it is meant to keep.
  if (this != &other) {
    // The old bytes must go first: their lock can be released only while data_ still refers to
    // them.
    wipe();
    data_ = std::move(other.data_);
    locked_ = std::exchange(other.locked_, false);
    wiped_ = std::exchange(other.wiped_, true);
  }
  return *this;
}

void WipeableSecret::wipe() noexcept {
  if (wiped_) return;
  if (locked_) {
    // Unlock before the overwrite empties the buffer; a refusal is logged
    // by unlock_memory and does not stop the wipe.
    unlock_memory(data_);
    // Cleared whatever unlock_memory returned, so the unlock is tried once per lock.
    locked_ = false;
  }
  data_.wipe();
  wiped_ = true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// ProtectedKeyMaterial

ProtectedKeyMaterial::ProtectedKeyMaterial(ByteView key_bytes) {
  if (key_bytes.empty()) throw base::ValueError("Key material cannot be empty");
  secret_ = detail::WipeableSecret(SecureBuffer(key_bytes), true);
  // Where the system has no page lock, a warning for each key would say nothing useful, so only a
  // refused lock is reported. The catch keeps a logging error from failing the construction.
  if (!secret_.locked() && MEMORY_LOCK_AVAILABLE) {
    try {
      memory_protection_logger()->warn(
          "[F18] Could not lock {} bytes of key material in memory (swap protection unavailable)",
          secret_.size());
    } catch (...) {
    }
  }
}

ByteView ProtectedKeyMaterial::as_bytes() const {
  // Throwing, rather than lending an empty view, keeps a wiped key from being used as a key of
  // zero length.
  if (secret_.wiped()) throw base::ValueError("Key material has been wiped");
  return secret_.view();
}

SecureBuffer ProtectedKeyMaterial::as_bytearray() const { return SecureBuffer(as_bytes()); }

std::string ProtectedKeyMaterial::repr() const {
  if (secret_.wiped()) return "ProtectedKeyMaterial(wiped)";
  return "ProtectedKeyMaterial(" + std::to_string(secret_.size()) + " bytes, " +
         (secret_.locked() ? "locked" : "unlocked") + ")";
}

// ---------------------------------------------------------------------------
// SecureContent

SecureContent::SecureContent(ByteView data) : secret_(SecureBuffer(data), false) {}

SecureContent::SecureContent(SecureBuffer&& data, bool lock_pages) noexcept
    : secret_(std::move(data), lock_pages) {}

ByteView SecureContent::view() const {
  if (secret_.wiped()) throw base::ValueError("SecureContent has been wiped");
  return secret_.view();
}

std::string_view SecureContent::view_str() const {
  const std::string_view text = view().str();
  // The check runs before the view is handed out, so get_str, which copies from here, also refuses
  // bytes that are not UTF-8.
  base::require_utf8(text);
  return text;
}

// The result is an ordinary string: a later wipe() of this container does not reach it.
std::string SecureContent::get_str() const { return std::string(view_str()); }

Bytes SecureContent::get_bytes() const { return view().to_bytes(); }

SecureBuffer SecureContent::get_bytearray() const { return SecureBuffer(view()); }

std::string SecureContent::repr() const {
  if (secret_.wiped()) return "SecureContent(wiped)";
  return "SecureContent(" + std::to_string(secret_.size()) + " bytes)";
}

// ---------------------------------------------------------------------------
// In-memory session key

ProtectedKeyMaterial derive_f18_session_key(ByteView master_key, std::string_view session_id,
                                            std::size_t key_size) {
  const std::string context = std::string(F18_SESSION_KEY_LABEL) + std::string(session_id);
  const SecureBuffer key = derive_key_hkdf(master_key, context, key_size);
  // The container copies the derived key into its own locked buffer; the local SecureBuffer wipes
  // itself on return.
  return ProtectedKeyMaterial(key);
}

}  // namespace orvel::security::crypto
