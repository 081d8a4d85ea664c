// Opening the daemon's store: the four ways (with a fixed machine
// fingerprint and a cheap key derivation), the refusals, and the prompt.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/env.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "storage/encryption_fixture.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::server::testing {
namespace {

namespace fs = std::filesystem;
using security::crypto::Fingerprint;
using security::crypto::StorageEncryptionError;

// Hashes one byte for the machine followed by the instance id. The same pair gives the same
// fingerprint on every run, while another machine number or another instance id gives a different
// one.
Fingerprint fixed_fingerprint(std::uint8_t machine, std::string_view instance_uuid) {
  const auto digest = base::sha256(std::string(1, static_cast<char>(machine)) + std::string(instance_uuid));
  Fingerprint out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Each test gets its own temporary directory and a cleared environment. The helpers share
// db_path_, so a test can close the store and open it again, as the same machine or as another.
class StoreOpeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables set in the shell that runs the tests would otherwise choose the passphrase or the
    // way the store is opened. The db folder is only named here, not made: a test that puts a file
    // there first has to create it.
    for (const char* name : {"ORVEL_STORAGE_PASSWORD", "ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND",
                             "ORVEL_RECOVERY_KEY", "TAVO_RECOVERY_KEY", "ORVEL_ALLOW_PLAINTEXT"})
      env_.unset(name);
    db_path_ = (dir_.path() / "db" / "orvel_memory.db").string();
  }

  // Options on "machine" `machine`; the prompt answers `answer` and is counted.
  StoreOpenOptions options(std::uint8_t machine = 1) {
    StoreOpenOptions o;
    o.fingerprint = [machine](std::string_view instance) { return fixed_fingerprint(machine, instance); };
    o.encryption = orvel::testing::fast_options();
    // This callback and the prompt read the fixture's fields when they are called, so a change to
    // key_display_ready_ or prompt_answer_ also reaches options made earlier.
    o.key_display_ready = [this] { return key_display_ready_; };
    o.prompt = [this](bool is_first_boot) -> std::optional<SecureBuffer> {
      // Recorded before the answer is looked at, so an unanswered prompt counts too. {true} means
      // one question for a first boot, {false} one for an existing encrypted store, and an empty
      // list that nobody was asked.
      prompts_.push_back(is_first_boot);
      if (!prompt_answer_) return std::nullopt;
      return SecureBuffer(security::crypto::ByteView(*prompt_answer_));
    };
    return o;
  }

  // Reads through a connection of its own on each call, so maps taken before and after an open
  // show whether it changed the metadata. Both columns must hold text, since std::get throws on
  // another type.
  std::map<std::string, std::string> metadata() {
    storage::sqlite::Connection c(db_path_);
    std::map<std::string, std::string> out;
    for (const auto& row : c.query("SELECT key, value FROM metadata"))
      out[std::get<std::string>(row[0])] = std::get<std::string>(row[1]);
    return out;
  }

  // The boot's backend closed and the store's lock let go, as the engine's
  // close does.
  static void close_store(StorageBoot& boot) {
    // The backend goes first, so the lock is held until nothing of this boot uses the file.
    boot.backend->close();
    boot.store_lock.reset();
  }
  // One memory written through the boot's backend, and the backend closed.
  std::string store_one(StorageBoot& boot, const std::string& content) {
    // For encrypted boots only: a plaintext boot has no encryption_manager to lock. Afterwards the
    // boot is spent, and the returned id is what a later open needs to load the memory.
    auto node = std::make_shared<core::MemoryNode>(content);
    EXPECT_TRUE(boot.backend->save_node(node));
    close_store(boot);
    boot.encryption_manager->lock();
    return node->id;
  }

  // Leaves ORVEL_STORAGE_PASSWORD set, so later opens in the same test find the passphrase without
  // a prompt. A test of the missing passphrase has to unset it first.
  StorageBoot first_boot() {
    env_.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
    return open_server_storage(db_path_, options());
  }

  orvel::testing::TempDir dir_;
  orvel::testing::EnvScope env_;
  std::string db_path_;
  bool key_display_ready_ = true;
  // While this is empty, the prompt gives no passphrase.
  std::optional<std::string> prompt_answer_;
  std::vector<bool> prompts_;
};

TEST_F(StoreOpeningTest, FirstBootWritesTheEnvelopeAndTheNextStartUnlocks) {
  StorageBoot boot = first_boot();
  EXPECT_TRUE(boot.encrypted);
  EXPECT_TRUE(boot.first_boot);
  EXPECT_FALSE(boot.rebound);
  ASSERT_TRUE(boot.recovery_key_display);
  EXPECT_FALSE(boot.recovery_key_display->empty());
  EXPECT_TRUE(prompts_.empty()) << "the key source supplied the passphrase";
  // Writing and then locking the manager means the next open must get the key back from the stored
  // envelope to read this text.
  const std::string id = store_one(boot, "The safe code is in the blue notebook.");

  auto meta = metadata();
  EXPECT_EQ(meta["encrypted"], "true");
  EXPECT_EQ(meta["encryption_salt"].size(), 32u);
  // The usual text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(meta["instance_uuid"].size(), 36u);
  for (const char* key : {"encryption_version", "wrapped_dek", "wrapped_dek_recovery", "hw_fingerprint_hash"})
    EXPECT_FALSE(meta[key].empty()) << key;
  struct stat st {};
  ASSERT_EQ(::stat(db_path_.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  StorageBoot again = open_server_storage(db_path_, options());
  EXPECT_TRUE(again.encrypted);
  EXPECT_FALSE(again.first_boot);
  EXPECT_FALSE(again.recovery_key_display);
  auto node = again.backend->load_node(id);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->content, "The safe code is in the blue notebook.");
  EXPECT_EQ(metadata()["wrapped_dek"], meta["wrapped_dek"]) << "an unlock writes nothing";
  close_store(again);
  // The engine's close wipes the key: the manager no longer opens anything.
  again.encryption_manager->lock();
  // The boot holds the manager behind an interface; is_unlocked is asked of the concrete manager
  // that ManagerKeyLock wraps.
  auto* lock = dynamic_cast<ManagerKeyLock*>(again.encryption_manager.get());
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(lock->manager()->is_unlocked());
}

// The first boot makes the store owner-only, with its -wal and -shm, also
// through a link: where the link leads, to nothing yet or to an empty file
// that the umask left readable, and so with an empty file at the path
// itself. The link stays a link.
TEST_F(StoreOpeningTest, FirstBootMakesTheStoreOwnerOnlyWhereALinkLeads) {
  struct Case {
    const char* name;
    bool link;
    bool empty_file;
  };
  for (const Case& c : {Case{"a link to nothing", true, false}, Case{"a link to an empty file", true, true},
                        Case{"an empty file", false, true}}) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps the stores apart, so that each pass is a first boot of its own.
    const fs::path folder = dir_.path() / c.name;
    const fs::path target = folder / "elsewhere" / "real.db";
    db_path_ = (folder / "db" / "orvel_memory.db").string();
    fs::create_directories(fs::path(db_path_).parent_path());
    fs::create_directories(target.parent_path());
    // Where the database's bytes end up: behind the link if there is one, otherwise at the path
    // itself. The empty file is made here, and the modes are checked here.
    const fs::path file = c.link ? target : fs::path(db_path_);
    if (c.link) fs::create_symlink(target, db_path_);
    if (c.empty_file) {
      platform::write_file_atomic(file, "");
      // Sets 0644 outright, so the case depends neither on the umask of the test run nor on the
      // mode write_file_atomic gives.
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    }
    StorageBoot boot = first_boot();
    ASSERT_TRUE(boot.first_boot);
    // The write and the checks come before close: SQLite normally removes -wal and -shm when the
    // last connection closes, and lstat would then find nothing.
    EXPECT_TRUE(boot.backend->save_node(std::make_shared<core::MemoryNode>("The safe code is in the notebook.")));
    EXPECT_EQ(fs::is_symlink(db_path_), c.link);
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      const fs::path made = file.string() + suffix;
      struct stat st {};
      // lstat does not follow links, so a regular file here means the store was made at the link's
      // target and not behind a further link.
      ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << made;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << made;
    }
    boot.backend->close();
    boot.encryption_manager->lock();
  }
}

TEST_F(StoreOpeningTest, FirstBootKeepsAnInstanceIdTheStoreHas) {
  fs::create_directories(fs::path(db_path_).parent_path());
  {
    // The block ends this connection before the store is opened. The fixture's fingerprint is
    // hashed from the instance id, so a replaced id would also change the fingerprint of the same
    // machine.
    storage::sqlite::Connection c(db_path_);
    c.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
    c.execute("INSERT INTO metadata VALUES ('instance_uuid', 'kept-instance')");
  }
  StorageBoot boot = first_boot();
  EXPECT_EQ(metadata()["instance_uuid"], "kept-instance");
  close_store(boot);
}

TEST_F(StoreOpeningTest, RecoveryKeyRebindsTheStoreToANewMachine) {
  StorageBoot boot = first_boot();
  const std::string old_key = *boot.recovery_key_display;
  const std::string id = store_one(boot, "Grandmother's recipe uses two eggs.");
  const auto before = metadata();

  // The blanks around the key must not keep it from working. The second variable is set as well,
  // to show that a successful rebind clears both.
  env_.set("ORVEL_RECOVERY_KEY", "  " + old_key + "  ");
  env_.set("TAVO_RECOVERY_KEY", old_key);
  // Machine 2 has another fingerprint, so the passphrase still set by first_boot is not enough
  // here and the recovery key has to open the envelope.
  StorageBoot rebound = open_server_storage(db_path_, options(2));
  EXPECT_TRUE(rebound.rebound);
  EXPECT_FALSE(rebound.first_boot);
  ASSERT_TRUE(rebound.recovery_key_display);
  EXPECT_NE(*rebound.recovery_key_display, old_key);
  EXPECT_FALSE(base::get_env("ORVEL_RECOVERY_KEY"));
  EXPECT_FALSE(base::get_env("TAVO_RECOVERY_KEY"));
  auto node = rebound.backend->load_node(id);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->content, "Grandmother's recipe uses two eggs.");
  close_store(rebound);

  const auto after = metadata();
  // A rebind keeps the salt and the instance id and replaces what depends on the machine and on
  // the recovery key.
  EXPECT_EQ(after.at("encryption_salt"), before.at("encryption_salt"));
  EXPECT_EQ(after.at("instance_uuid"), before.at("instance_uuid"));
  EXPECT_NE(after.at("hw_fingerprint_hash"), before.at("hw_fingerprint_hash"));
  EXPECT_NE(after.at("wrapped_dek_recovery"), before.at("wrapped_dek_recovery"));
  // The old key no longer opens the store; the new machine unlocks it.
  storage::StorageEncryptionManager probe(orvel::testing::fast_options());
  EXPECT_THROW(probe.unlock_from_recovery(old_key, orvel::testing::unb64(after.at("wrapped_dek_recovery"))),
               StorageEncryptionError);
  // The rebind cleared the recovery variables, so this open takes the ordinary unlock with
  // passphrase and fingerprint.
  StorageBoot unlocked = open_server_storage(db_path_, options(2));
  EXPECT_FALSE(unlocked.rebound);
  close_store(unlocked);
  EXPECT_THROW(open_server_storage(db_path_, options(1)), StorageEncryptionError) << "the old machine's binding";
}

TEST_F(StoreOpeningTest, EncryptedStoreWithoutAPassphraseIsRefused) {
  StorageBoot boot = first_boot();
  close_store(boot);
  env_.unset("ORVEL_STORAGE_PASSWORD");
  const auto before = metadata();
  try {
    open_server_storage(db_path_, options());
    FAIL() << "an encrypted store opened without a key";
  } catch (const StorageEncryptionError& e) {
    // Compared with the text _refuse_locked builds, then with a literal beginning, so a change
    // inside that function does not pass unnoticed.
    EXPECT_EQ(std::string(e.what()), std::string(_refuse_locked(db_path_).what()));
    EXPECT_EQ(std::string(e.what()).rfind("[FAIL-CLOSED] This data directory is ENCRYPTED but no key is available:\n  " +
                                              db_path_ + "\nSet ORVEL_STORAGE_PASSWORD",
                                          0),
              0u);
  }
  EXPECT_EQ(prompts_, std::vector<bool>{false});
  EXPECT_EQ(metadata(), before);

  // With a recovery key but no passphrase: the re-binding's own refusal,
  // after the prompt, and the key stays set.
  prompts_.clear();
  // This need not be a real key: the missing passphrase is refused before the value matters.
  env_.set("ORVEL_RECOVERY_KEY", "ABCD");
  try {
    open_server_storage(db_path_, options());
    FAIL();
  } catch (const StorageEncryptionError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ORVEL_RECOVERY_KEY is set but no passphrase is available.", 0), 0u);
  }
  EXPECT_EQ(prompts_, std::vector<bool>{false});
  // Unlike after a successful rebind, the variable stays, so the user can try again with a
  // passphrase.
  EXPECT_EQ(base::get_env("ORVEL_RECOVERY_KEY"), "ABCD");
  // A prompted passphrase opens it.
  prompts_.clear();
  // Left set, the recovery key would send this open to the rebind instead of the unlock.
  env_.unset("ORVEL_RECOVERY_KEY");
  prompt_answer_ = "correct horse battery";
  StorageBoot prompted = open_server_storage(db_path_, options());
  EXPECT_TRUE(prompted.encrypted);
  EXPECT_EQ(prompts_, std::vector<bool>{false});
  close_store(prompted);
}

TEST_F(StoreOpeningTest, PlaintextWayGoesThroughTheGate) {
  // No passphrase, no opt-out: the prompt is asked once, then the gate refuses.
  try {
    open_server_storage(db_path_, options());
    FAIL() << "a fresh store opened in plaintext without an opt-out";
  } catch (const storage::PlaintextRefused& e) {
    EXPECT_EQ(std::string(e.what()), storage::_refuse_fresh_message(db_path_));
  }
  EXPECT_EQ(prompts_, std::vector<bool>{true});
  // The refusal comes before anything is created, so no empty store is left behind.
  EXPECT_FALSE(fs::exists(db_path_));

  env_.set("ORVEL_ALLOW_PLAINTEXT", "1");
  // A plaintext open neither uses nor clears the recovery key, which the check further down
  // confirms.
  env_.set("ORVEL_RECOVERY_KEY", "ignored for a plain store");
  StorageBoot boot = open_server_storage(db_path_, options());
  EXPECT_FALSE(boot.encrypted);
  EXPECT_FALSE(boot.encryption_manager);
  EXPECT_TRUE(std::dynamic_pointer_cast<storage::SQLiteBackend>(boot.backend));
  EXPECT_EQ(base::get_env("ORVEL_RECOVERY_KEY"), "ignored for a plain store");
  close_store(boot);
}

TEST_F(StoreOpeningTest, PromptedPassphraseSetsUpAFirstBoot) {
  prompt_answer_ = "a prompted passphrase";
  StorageBoot boot = open_server_storage(db_path_, options());
  EXPECT_TRUE(boot.first_boot);
  EXPECT_EQ(prompts_, std::vector<bool>{true});
  close_store(boot);
}

TEST_F(StoreOpeningTest, OldPasswordKeyStoresAreRefusedUntouched) {
  fs::create_directories(fs::path(db_path_).parent_path());
  {
    storage::sqlite::Connection c(db_path_);
    c.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
    // Even with blanks and capitals, the flag has to mark the store as encrypted. There is a salt
    // but no wrapped_dek, so there is no envelope to unlock.
    c.execute("INSERT INTO metadata VALUES ('encrypted', ' TRUE '), ('encryption_version', '1.0'), "
              "('encryption_salt', '00112233445566778899aabbccddeeff')");
  }
  const auto before = metadata();
  // The pass without a passphrase has to come first, because the variable stays set once the
  // second pass sets it.
  for (const bool with_passphrase : {false, true}) {
    SCOPED_TRACE(with_passphrase);
    if (with_passphrase) env_.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
    try {
      open_server_storage(db_path_, options());
      FAIL() << "an old password-key store was opened";
    } catch (const StorageEncryptionError& e) {
      EXPECT_NE(std::string(e.what()).find("upgrade_to_envelope"), std::string::npos) << e.what();
    }
    EXPECT_EQ(metadata(), before);
  }
  // The refusal comes ahead of the prompt: no passphrase could open this store, so none is asked
  // for.
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(StoreOpeningTest, UnreadableStoreIsRefusedUntouched) {
  const std::string garbage = "this is not an SQLite database, but it may be a damaged store";
  const auto path = fs::path(db_path_);
  fs::create_directories(path.parent_path());
  platform::write_file_atomic(path, garbage);
  for (const bool with_passphrase : {false, true}) {
    // Still set after the loop, and the empty file below relies on it: its first boot takes this
    // passphrase, as prompt_answer_ is empty.
    if (with_passphrase) env_.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
    try {
      open_server_storage(db_path_, options());
      FAIL() << "an unreadable store was opened";
    } catch (const StorageEncryptionError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[FAIL-CLOSED] Could not read the metadata of the existing store", 0), 0u);
    }
    EXPECT_EQ(platform::read_file(path), garbage);
  }
  // An empty file is no store yet.
  platform::write_file_atomic(path, "");
  StorageBoot boot = open_server_storage(db_path_, options());
  EXPECT_TRUE(boot.first_boot);
  close_store(boot);
}

TEST_F(StoreOpeningTest, NoNewRecoveryKeyWithoutATerminal) {
  key_display_ready_ = false;
  env_.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
  try {
    open_server_storage(db_path_, options());
    FAIL() << "a first boot ran without a terminal for its key";
  } catch (const StorageEncryptionError& e) {
    EXPECT_NE(std::string(e.what()).find("shown only once, on a terminal"), std::string::npos) << e.what();
  }
  // The terminal is checked before the store is made; otherwise an encrypted store could exist
  // whose recovery key nobody had seen.
  EXPECT_FALSE(fs::exists(db_path_));

  key_display_ready_ = true;
  StorageBoot boot = open_server_storage(db_path_, options());
  const std::string key = *boot.recovery_key_display;
  close_store(boot);
  key_display_ready_ = false;
  const auto before = metadata();
  // A rebind makes a new recovery key too, so it is refused in the same way. The metadata is
  // unchanged and the key still set, so the rebind can be repeated on a terminal.
  env_.set("ORVEL_RECOVERY_KEY", key);
  EXPECT_THROW(open_server_storage(db_path_, options(2)), StorageEncryptionError);
  EXPECT_EQ(metadata(), before);
  EXPECT_EQ(base::get_env("ORVEL_RECOVERY_KEY"), key);
  // An unlock makes no key and needs no terminal.
  env_.unset("ORVEL_RECOVERY_KEY");
  StorageBoot unlocked = open_server_storage(db_path_, options());
  close_store(unlocked);
}

TEST_F(StoreOpeningTest, AFailureAfterTheEnvelopeCarriesTheNewKey) {
  // A store whose metadata refuses the backend's own schema stamp: the
  // envelope is written, then the backend cannot open.
  fs::create_directories(fs::path(db_path_).parent_path());
  {
    storage::sqlite::Connection c(db_path_);
    c.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
    // Only the schema_version row is refused, so the envelope's own rows go in. The second trigger
    // covers a stamp written as an update of an existing row.
    c.exec("CREATE TRIGGER no_stamp BEFORE INSERT ON metadata WHEN NEW.key = 'schema_version' "
           "BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
    c.exec("CREATE TRIGGER no_restamp BEFORE UPDATE ON metadata WHEN NEW.key = 'schema_version' "
           "BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
  }
  env_.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
  try {
    open_server_storage(db_path_, options());
    FAIL() << "the backend opened after all";
  } catch (const RecoveryKeyPending& pending) {
    EXPECT_FALSE(pending.rebound);
    // The key shown is the one that opens the envelope now in the store.
    storage::StorageEncryptionManager probe(orvel::testing::fast_options());
    probe.unlock_from_recovery(pending.recovery_key_display,
                               orvel::testing::unb64(metadata().at("wrapped_dek_recovery")));
    EXPECT_TRUE(probe.is_unlocked());
    // rethrow_if_nested does nothing without a nested exception, so a throw here shows that the
    // backend's own error travels along as the cause.
    EXPECT_THROW(std::rethrow_if_nested(pending), std::exception);
  }
}

}  // namespace
}  // namespace orvel::server::testing
