// The manager's life: construction, the recovery key, activation of a data
// key, the unlock paths, and lock, wipe and status.
#include <chrono>
#include <thread>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/security/crypto/key_encapsulation.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/encryption_internal.hpp"

namespace orvel::storage {

namespace crypto = security::crypto;
using encryption_detail::guard_key_work;

namespace {

// Takes a manager from construction through unlocking to lock and wipe. The environment and
// command paths just obtain a passphrase and hand it to unlock_from_password; that path, the
// recovery key and the legacy key all end in _activate_dek, which installs the data key. Users of
// the keys hold a KeyLease, while _activate_dek and lock shut the gate with close_keys, wait until
// no lease is left, and then replace or release the containers. State, derivation time and key
// generation are updated along with the keys, and the destructor runs wipe.
constexpr std::size_t kRecoveryGroup = 8;
// After a key command is killed, how long what it wrote may still be collected.
constexpr std::chrono::seconds kKeyCommandDrain{2};

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return base::float_repr(std::chrono::duration<double>(limit).count());
}

// Line endings of a command's text output read as line feeds.
std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the line feed of a CR LF pair so that the pair counts once: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

StorageEncryptionManager::StorageEncryptionManager(StorageEncryptionOptions options) : options_(options) {
  if (options_.clock == nullptr) options_.clock = &base::system_clock();
}

// Waits, through lock(), for leases still held; none may outlive the manager it refers to.
StorageEncryptionManager::~StorageEncryptionManager() { wipe(); }

// ---- recovery key -----------------------------------------------------------------------------

std::pair<SecureBuffer, std::string> StorageEncryptionManager::generate_recovery_key() {
  SecureBuffer raw(RECOVERY_KEY_SIZE);
  base::random_fill(raw.data(), raw.size());
  // A 32-byte key, for example, encodes to 52 characters plus four '='. The padding is dropped for
  // display and the rest cut into six groups of 8 and a last one of 4; decode_recovery_key puts
  // the padding back.
  std::string text = base::base32_encode(raw.data(), raw.size());
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::string display;
  for (std::size_t i = 0; i < text.size(); i += kRecoveryGroup) {
    if (i > 0) display.push_back('-');
    display.append(text, i, kRecoveryGroup);
  }
  crypto::secure_wipe_bytes(text);
  return {std::move(raw), std::move(display)};
}

SecureBuffer StorageEncryptionManager::decode_recovery_key(std::string_view display_string) {
  std::string cleaned;
  for (char c : display_string) {
    if (c != '-' && c != ' ') cleaned.push_back(c);
  }
  cleaned = base::py_upper(cleaned);
  // Restores the padding to a multiple of 8: 52 characters need (8 - 4) % 8 = 4 signs. The outer %
  // 8 keeps a length that already fits, such as 56, from gaining 8 more.
  cleaned.append((8 - cleaned.size() % 8) % 8, '=');
  crypto::Bytes decoded;
  try {
    decoded = base::base32_decode(cleaned);
  } catch (const std::exception& e) {
    crypto::secure_wipe_bytes(cleaned);
    std::throw_with_nested(StorageMalformedInput(std::string("Invalid recovery key format: ") + e.what()));
  }
  crypto::secure_wipe_bytes(cleaned);
  SecureBuffer key(ByteView{decoded});
  // Taken before the wipe, so that the check below does not depend on what wiping leaves of the
  // vector.
  const std::size_t n = decoded.size();
  crypto::secure_wipe_bytes(decoded);
  if (n != RECOVERY_KEY_SIZE) {
    throw StorageMalformedInput("Recovery key decodes to " + std::to_string(n) + " bytes, expected " +
                                std::to_string(RECOVERY_KEY_SIZE));
  }
  return key;
}

// ---- activation and unlocking --------------------------------------------------------------------

StorageEncryptionManager::KeyLease::KeyLease(const StorageEncryptionManager& manager) noexcept : manager_(manager) {
  // Counted first, then the gate is read: a closing thread either sees this
  // lease and waits for it, or this lease sees the gate closed.
  manager_.key_users_.fetch_add(1, std::memory_order_seq_cst);
  if (manager_.keys_open_.load(std::memory_order_seq_cst)) {
    // Borrowed pointers, valid until this lease ends. With the gate closed neither is set, so
    // callers must test for null.
    dek_ = manager_.dek_.get();
    master_key_ = manager_.master_key_.get();
  }
}

// The release order makes reads done under the lease complete before close_keys sees the count
// drop and the containers are replaced.
StorageEncryptionManager::KeyLease::~KeyLease() { manager_.key_users_.fetch_sub(1, std::memory_order_release); }

bool StorageEncryptionManager::holds_master_key() const noexcept {
  const KeyLease lease(*this);
  return lease.master_key() != nullptr && static_cast<bool>(*lease.master_key());
}

void StorageEncryptionManager::close_keys() noexcept {
  // The gate shuts before the wait; the other way round, new leases could slip in after the count
  // reached zero. A thread that holds a lease itself must not get here: it would wait for its own
  // lease for ever.
  keys_open_.store(false, std::memory_order_seq_cst);
  while (key_users_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void StorageEncryptionManager::_activate_dek(ByteView dek, std::optional<ByteView> master_key) {
  // The new containers first: a failure here leaves every old key in place.
  auto new_dek = std::make_unique<ProtectedKeyMaterial>(dek);
  std::unique_ptr<ProtectedKeyMaterial> new_master;
  if (master_key) new_master = std::make_unique<ProtectedKeyMaterial>(*master_key);
  close_keys();
  // The old containers are wiped as they are released.
  dek_ = std::move(new_dek);
  // Without a master key this clears the old one, so that an old master key is not used for the
  // legacy fallback beside a new data key.
  master_key_ = std::move(new_master);
  key_derived_at_us_.store(options_.clock->now().us, std::memory_order_release);
  state_.store(StorageEncryptionState::UNLOCKED, std::memory_order_release);
  key_generation_.fetch_add(1, std::memory_order_acq_rel);
  // Opened last: a lease that sees the gate open also sees the new containers, time stamp and
  // state.
  keys_open_.store(true, std::memory_order_seq_cst);
  if (!dek_->locked()) {
    encryption_detail::logger()->warn("[SEC-3] OS memory lock failed for DEK -- key is usable but not swap-protected");
  }
}

void StorageEncryptionManager::unlock_from_password(const Password& password, ByteView salt, ByteView hw_fingerprint,
                                                    ByteView wrapped_dek, const std::optional<PQEnvelope>& pq) {
  encryption_detail::require_password_length(password);
  _check_password_shell_artifacts(password);
  if (!_check_crypto()) throw StorageEncryptionRefused("Crypto primitives not available");
  SecureBuffer password_copy = crypto::password_to_bytearray(password.bytes());
  crypto::WipeOnExit<SecureBuffer> wipe_password(password_copy);
  // Released (and so wiped) when the call ends; the manager keeps its own copy.
  std::optional<ProtectedKeyMaterial> master;
  const SecureBuffer dek = guard_key_work("Key derivation failed: ", [&] {
    // The master key lives outside the lambda because activation needs it afterwards; the KEK
    // stays inside and is wiped when the lambda ends, also by an exception.
    master.emplace(_derive_master_key(Password::from_bytes(password_copy.view()), salt));
    SecureBuffer kek = _derive_kek(master->as_bytes(), hw_fingerprint);
    crypto::WipeOnExit<SecureBuffer> wipe_kek(kek);
    return pq ? _pq_unwrap_dek(kek, wrapped_dek, *pq) : _unwrap_dek(kek, wrapped_dek);
  });
  // First change to the manager: a wrong passphrase or damaged envelope throws earlier and leaves
  // keys that were already active in place.
  _activate_dek(dek, master->as_bytes());
  envelope_version_ = std::string(pq ? STORAGE_ENCRYPTION_VERSION_V3 : STORAGE_ENCRYPTION_VERSION_V2);
}

void StorageEncryptionManager::unlock_from_env(ByteView salt, ByteView hw_fingerprint, ByteView wrapped_dek,
                                               const std::optional<PQEnvelope>& pq) {
  std::string password = core::read_env(crypto::STORAGE_PASSWORD_ENV).value_or("");
  encryption_detail::WipeTextOnExit wipe_password(password);
  if (password.empty()) {
    throw StorageEncryptionError(
        "ORVEL_STORAGE_PASSWORD environment variable not set. Storage encryption requires a password.");
  }
  unlock_from_password(Password(password), salt, hw_fingerprint, wrapped_dek, pq);
}

void StorageEncryptionManager::unlock_from_command(std::string_view command, ByteView salt, ByteView hw_fingerprint,
                                                   ByteView wrapped_dek, const std::optional<PQEnvelope>& pq) {
  if (command.empty()) throw StorageEncryptionError("key_command is empty");
  std::string password = guard_key_work("Key command failed: ", [&] {
    platform::ChildProcess child = platform::ChildProcess::spawn(crypto::terminal_key_command_spawn(command));
    platform::ChildOutput output;
    try {
      output = child.communicate(std::chrono::steady_clock::now() + options_.key_command_timeout);
    } catch (const platform::Interrupted&) {
      // Ctrl+C: the command and everything it started end here, and the
      // interruption goes on to the caller.
      child.kill_tree();
      child.kill_and_wait();
      throw;
    }
    if (output.timed_out) {
      // Only the shell is ended; what it started may hold the pipes, so the
      // collection of their output is bounded.
      child.kill();
      try {
        // What is collected is thrown away, and an error here is just logged: the caller is to
        // learn of the timeout.
        child.communicate(std::chrono::steady_clock::now() + kKeyCommandDrain);
      } catch (const std::exception& e) {  // a read error, or Ctrl+C during the drain
        encryption_detail::logger()->debug("Key command output after the kill not collected: {}", e.what());
      }
      child.kill_and_wait();
      throw StorageEncryptionError("Key command timed out (" + limit_text(options_.key_command_timeout) +
                                   "s limit)");
    }
    // Stands before the exit checks so that the output is wiped also when one of them throws.
    encryption_detail::WipeTextOnExit wipe_output(output.out);
    // Ended by a stop signal this process takes: the interruption goes on.
    if (platform::counts_as_interrupt(platform::through_shell(output.exit_code))) throw platform::Interrupted();
    if (output.exit_code != 0) {
      base::require_utf8(output.err);
      throw StorageEncryptionError("Key command exited with code " + platform::exit_code_text(output.exit_code) + ": " +
                                   std::string(base::py_strip(universal_newlines(output.err))));
    }
    base::require_utf8(output.out);
    std::string text = universal_newlines(output.out);
    // Commands commonly end their output with a line feed, which is not part of the passphrase:
    // "secret\n" gives "secret". White space at either end is lost as well, so a passphrase that
    // has it cannot come this way.
    std::string stripped(base::py_strip(text));
    crypto::secure_wipe_bytes(text);
    if (stripped.empty()) throw StorageEncryptionError("Key command returned empty password");
    return stripped;
  });
  encryption_detail::WipeTextOnExit wipe_password(password);
  unlock_from_password(Password(password), salt, hw_fingerprint, wrapped_dek, pq);
}

void StorageEncryptionManager::unlock_from_recovery(std::string_view recovery_key_display,
                                                    ByteView wrapped_dek_recovery) {
  if (!_check_crypto()) throw StorageEncryptionRefused("Crypto primitives not available");
  const SecureBuffer recovery_key = decode_recovery_key(recovery_key_display);
  // The recovery key wraps the data key directly: no passphrase, fingerprint or KEM takes part, so
  // this works on another machine and without the post-quantum backend.
  const SecureBuffer dek = _unwrap_dek(recovery_key, wrapped_dek_recovery);
  _activate_dek(dek);
}

void StorageEncryptionManager::unlock_from_v1_key(ByteView v1_key) {
  _activate_dek(v1_key);
  // The given key is the data key itself and came from no envelope, so no envelope version is
  // kept.
  envelope_version_.reset();
}

SecureBuffer StorageEncryptionManager::get_dek_bytes() const {
  const KeyLease lease(*this);
  if (!is_unlocked() || lease.dek() == nullptr) throw StorageEncryptionRefused("Not unlocked -- cannot get DEK");
  return lease.dek()->as_bytearray();
}

SecureBuffer StorageEncryptionManager::derive_kek_from(const SecureBuffer& password_copy, ByteView salt,
                                                       ByteView fingerprint) const {
  // Follows the same steps as unlock_from_password, so equal inputs give the KEK that unlocking
  // would derive.
  const ProtectedKeyMaterial master = _derive_master_key(Password::from_bytes(password_copy.view()), salt);
  return _derive_kek(master.as_bytes(), fingerprint);
}

// ---- key lifetime --------------------------------------------------------------------------------

crypto::Bytes StorageEncryptionManager::generate_salt() const {
  if (!_check_crypto()) throw StorageEncryptionRefused("Crypto primitives not available");
  return crypto::generate_salt();
}

bool StorageEncryptionManager::needs_revalidation() const {
  const std::int64_t derived = key_derived_at_us_.load(std::memory_order_acquire);
  // No active key means nothing to revalidate. The method just reports and locks nothing; an age
  // of exactly the limit does not count yet.
  if (derived == kNoTime) return false;
  const double elapsed = seconds_between(options_.clock->now(), base::Timestamp(derived));
  return elapsed > STORAGE_KEY_REVALIDATION_HOURS * 3600.0;
}

void StorageEncryptionManager::lock() {
  close_keys();
  // Released containers wipe themselves. The master key serves only records
  // opened while unlocked, so it goes with the data key.
  dek_.reset();
  master_key_.reset();
  key_derived_at_us_.store(kNoTime, std::memory_order_release);
  StorageEncryptionState expected = StorageEncryptionState::UNLOCKED;
  // Moves UNLOCKED to LOCKED and leaves other states alone: after wipe(), a further lock() must
  // not turn DISABLED into LOCKED.
  state_.compare_exchange_strong(expected, StorageEncryptionState::LOCKED, std::memory_order_acq_rel);
  key_generation_.fetch_add(1, std::memory_order_acq_rel);
}

void StorageEncryptionManager::wipe() {
  // Runs first so that the keys are released before the state becomes DISABLED. Both methods raise
  // key_generation_, so one wipe moves it from 5 to 7: compare it for change, not for a step of
  // one.
  lock();
  state_.store(StorageEncryptionState::DISABLED, std::memory_order_release);
  envelope_version_.reset();
  key_generation_.fetch_add(1, std::memory_order_acq_rel);
}

EncryptionStatus StorageEncryptionManager::get_status() const {
  EncryptionStatus status;
  status.state = to_string(state());
  status.unlocked = is_unlocked();
  status.crypto_available = _check_crypto();
  status.version = envelope_version_.value_or(std::string(STORAGE_ENCRYPTION_VERSION_V2));
  // An unset version compares unequal to 3.0, so a manager without a recorded envelope reports
  // false.
  status.post_quantum = envelope_version_ == STORAGE_ENCRYPTION_VERSION_V3;
  status.pq_backend_available = crypto::is_hybrid_kem_available(STORAGE_PQ_KEM_ALGORITHM);
  status.kem_algorithm = status.post_quantum ? "X25519+" + std::string(STORAGE_PQ_KEM_ALGORITHM) : "";
  const KeyLease lease(*this);
  if (lease.dek() != nullptr) {
    status.key_protected = lease.dek()->locked();
    status.needs_revalidation = needs_revalidation();
  }
  return status;
}

std::string StorageEncryptionManager::now_iso() const { return base::format_iso(options_.clock->now()); }

}  // namespace orvel::storage
