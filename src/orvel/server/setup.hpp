#pragma once
// Opening the daemon's store, and the terminal side of it: the passphrase
// prompt and the recovery-key banner.
//
// open_server_storage decides from the store's metadata, the configured
// passphrase source and ORVEL_RECOVERY_KEY which of four ways it takes:
//
//   re-binding  encrypted store, recovery key set: the data key is unwrapped
//               with the recovery key and wrapped anew under the passphrase
//               and this machine, with a new recovery key
//   unlock      encrypted store, passphrase: unlocked from its envelope
//   first boot  unencrypted store, passphrase: a new data key, envelope and
//               recovery key are written into the store's metadata
//   plaintext   unencrypted store, no passphrase: the plaintext gate decides
//
// An encrypted store without a passphrase is refused. A start that would make
// a new recovery key is refused unless the key can be shown on a terminal,
// where it is shown once (print_recovery_banner), before the envelope that
// it opens is stored when the caller passes a display (the daemon and `orvel
// start` do); without one, a failure after the new envelope was written
// still carries the key out (RecoveryKeyPending). What a set-up cut short
// left is finished, and another program's database is refused
// (storage::store_kind).
// Passphrases are held in wipeable buffers only. Logger: orvel.server.setup.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"
#include "orvel/platform/terminal.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel::server {

using security::crypto::SecureBuffer;

inline constexpr std::string_view ENV_RECOVERY_KEY = "ORVEL_RECOVERY_KEY";
inline constexpr std::string_view LEGACY_ENV_RECOVERY_KEY = "TAVO_RECOVERY_KEY";
// Longest passphrase line the prompt takes (bytes).
inline constexpr std::size_t MAX_PASSPHRASE_BYTES = 4096;

// ---- prompt and banner ------------------------------------------------------------------------

// A passphrase prompt: asked with whether the store is not yet encrypted;
// answers the passphrase, or nothing when the user gave none.
using PromptFn = std::function<std::optional<SecureBuffer>(bool is_first_boot)>;

// The two first-boot answers differ. what() is the message for standard
// error; the daemon then ends with status 2.
class PassphraseMismatch : public base::Error {
 public:
  PassphraseMismatch() : base::Error("[orvel.server] Passphrases do not match.") {}
};

// What the prompt uses of the terminal.
struct PromptTerminal {
  // Standard input and standard error are terminals.
  std::function<bool()> interactive;
  std::function<platform::HiddenRead(std::string_view prompt, std::span<char> buffer)> read_hidden;
  // Writes to standard output and flushes.
  std::function<void(std::string_view text)> print;
};
// The process's own terminal.
PromptTerminal system_prompt_terminal();

// One hidden read into a wipeable buffer: the answer when a line was typed
// (possibly empty), nothing when the read ended otherwise.
std::optional<SecureBuffer> hidden_answer(const PromptTerminal& terminal, std::string_view prompt);

// Asks on the terminal: on a first boot a notice, the passphrase and its
// confirmation (an empty first answer is no passphrase; differing answers
// throw PassphraseMismatch), else the passphrase once. Without a terminal on
// standard input and standard error it asks nothing and answers nothing; an
// end of input, an interrupt or a read error answers nothing too.
std::optional<SecureBuffer> passphrase_prompt(bool is_first_boot, const PromptTerminal& terminal);
std::optional<SecureBuffer> tty_passphrase_prompt(bool is_first_boot);

// The banner that shows a new recovery key once, with how to keep it.
std::string recovery_banner_text(std::string_view recovery_key, bool rebound, std::string_view headline = "");
// Writes it to standard output and flushes. Throws base::Error when it cannot.
void print_recovery_banner(std::string_view recovery_key, bool rebound, std::string_view headline = "");

// ---- store opening ----------------------------------------------------------------------------

// The key holder of an encrypted store as the engine holds it: lock() wipes it.
class ManagerKeyLock final : public StoreKeyLock {
 public:
  explicit ManagerKeyLock(std::shared_ptr<storage::StorageEncryptionManager> manager)
      : _manager(std::move(manager)) {}
  void lock() override { _manager->wipe(); }
  const std::shared_ptr<storage::StorageEncryptionManager>& manager() const { return _manager; }

 private:
  std::shared_ptr<storage::StorageEncryptionManager> _manager;
};

// A failure after a new envelope (and so a new recovery key) was written to
// the store. The key is the only way back into the store once the passphrase
// is lost, so it travels with the error: show it, then rethrow the nested
// error (std::rethrow_if_nested).
class RecoveryKeyPending : public base::Error {
 public:
  RecoveryKeyPending(std::string recovery_key_display, bool rebound)
      : base::Error("a new recovery key was made before the store could be opened"),
        recovery_key_display(std::move(recovery_key_display)),
        rebound(rebound) {}
  std::string recovery_key_display;
  bool rebound;
};

// The commit of a new key envelope failed after its recovery key was shown:
// that key opens nothing. The text says so, and what still opens the store.
class RecoveryKeyNotStored : public security::crypto::StorageEncryptionError {
 public:
  RecoveryKeyNotStored(const std::string& db_path, bool rebound, const std::string& cause);
};

struct StoreOpenOptions {
  // Asked at most once when no key source supplies a passphrase.
  PromptFn prompt;
  // Shows a new recovery key (and whether this start re-binds the store)
  // before the transaction that stores its envelope commits; a throw ends
  // the opening with nothing stored, and a commit that fails after it throws
  // RecoveryKeyNotStored. None: the key goes out in the boot's
  // recovery_key_display once the store is open (RecoveryKeyPending when the
  // opening fails after the envelope went in).
  std::function<void(const std::string& recovery_key, bool rebound)> show_recovery_key;
  // Whether a new recovery key would reach a terminal (standard output is
  // one); without one a first boot or a re-binding is refused.
  std::function<bool()> key_display_ready;
  // The machine fingerprint over a store's instance id (default: this
  // machine's, collect_and_hash).
  std::function<security::crypto::Fingerprint(std::string_view instance_uuid)> fingerprint;
  // Settings of the managers made here (tests lower the Argon2id cost).
  storage::StorageEncryptionOptions encryption;
  // The store's lock when the caller holds it already (the daemon, `orvel
  // start`): handed on in the boot instead of taken.
  std::shared_ptr<storage::StoreLock> store_lock;
};

// Opens the store at `db_path` one of the four ways. The store's lock is
// taken first (take_store_lock) unless `options` hands one in, and goes out
// with the boot, for the engine to hold. Throws storage::StoreInUse when
// another owner holds the store, storage::StoreFileLinked, before it reads
// or writes anything, when the store's file or one of its SQLite files has
// another name, storage::NotAStore, before it writes anything, for another
// program's database (storage::store_kind) and storage::StoreUnreadable for
// a file with a rollback journal that cannot be read,
// StorageEncryptionError and storage::PlaintextRefused for a refused store,
// storage::SealOwedRefused, with nothing written, for the store of an import
// whose memories are still to be encrypted when no passphrase is at hand
// (with one, the first boot seals them),
// PassphraseMismatch from the prompt, RecoveryKeyPending as above, and the
// errors of what it calls; the lock it took goes with the error. What a
// set-up cut short left is finished (a first boot); one that holds a key
// envelope but no schema gets a new envelope and recovery key in place of
// its own, under which nothing is sealed.
StorageBoot open_server_storage(const std::string& db_path, const StoreOpenOptions& options = {});

// Sets up a store that is not made yet (no file, an empty one, or what a
// set-up cut short left) as the first boot does, before anything is written
// to it: a new data key, envelope and recovery key in its metadata, then the
// encrypted backend over it. The new key is shown as `options` says (the
// boot's recovery_key_display without show_recovery_key; a failure after
// the envelope went in then throws RecoveryKeyPending). The display check
// of `options` applies as for a first boot.
StorageBoot set_up_new_encrypted_store(const std::string& db_path, const SecureBuffer& passphrase,
                                       const StoreOpenOptions& options = {});

// ---- pieces of the opening --------------------------------------------------------------------

// The store's metadata rows; empty for a missing or empty file and for a
// store without a metadata table. An existing, non-empty file that cannot be
// read is refused (StorageEncryptionError): it may hold an envelope.
std::map<std::string, std::string> _read_meta(const std::string& db_path);
// How an envelope's transaction ends.
struct EnvelopeCommit {
  // Called once every row is written, before the commit (a new recovery key
  // is shown here); a throw rolls the transaction back and passes.
  std::function<void()> before;
  // With `first_boot`: the wrapped data key of a set-up cut short that the
  // store held when it was read, which the new envelope replaces.
  std::optional<std::string> replaces;
  // Whether the envelope re-binds the store (what RecoveryKeyNotStored says).
  bool rebound = false;
};
// Writes `entries`, then `extra`, into the metadata table in one transaction,
// which also makes the table in a new store, deleting the post-quantum rows
// a classical envelope leaves stale. A new store file, and one that exists
// empty, is made owner-only, where the links at `db_path` lead. With
// `first_boot`, a store that holds another wrapped data key than
// `commit.replaces` by the time the transaction begins (another process set
// it up meanwhile) keeps it: nothing is written and StorageEncryptionError
// is thrown; a first boot also deletes the mark of an import's sealing owed
// (the encrypted backend seals the store as it opens it). A commit that
// fails after `commit.before` ran throws RecoveryKeyNotStored.
void _persist_envelope(const std::string& db_path, const storage::MetadataEntries& entries,
                       const storage::MetadataEntries& extra, bool first_boot = false,
                       const EnvelopeCommit& commit = {});
// The passphrase of the configured key source (strict UTF-8), or nothing.
std::optional<SecureBuffer> _resolve_passphrase();
// The refusal of an encrypted store without a key.
security::crypto::StorageEncryptionError _refuse_locked(const std::string& db_path);

}  // namespace orvel::server
