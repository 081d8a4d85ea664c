// The credential store against a real Secret Service. These tests run only
// from the CTest entry security_crypto_keyring: a private D-Bus session bus
// (dbus-run-session, no service activation) on which the suite starts its own
// gnome-keyring-daemon with a temporary home and a fresh login keyring, so a
// developer's own keyring is never touched. Anywhere else they skip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "orvel/platform/credential_store.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/security/crypto/rotation_policy.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "security_crypto/key_manager_test_support.hpp"
#include "support/temp_dir.hpp"

namespace kmt_keyring {

namespace crypto = orvel::security::crypto;
namespace platform = orvel::platform;
using namespace std::chrono_literals;
using kmt::TestKeyManager;

// Looked up twice in the set-up: first to detect a service that is already there, then to wait for
// the suite's own daemon.
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kTestService = "orvel-keyring-test";

// Keeps an unset variable (nullopt) apart from one that is set but empty.
std::optional<std::string> env_of(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// Whether `name` has an owner on the session bus, asked with dbus-send.
bool bus_name_owned(const std::string& dbus_send, const std::string& bus, const char* name) {
  platform::SpawnOptions options;
  options.program = dbus_send;
  // dbus-send prints the answer because of --print-reply, and the loop below searches that text.
  // The "string:" prefix is its notation for the argument's type.
  options.args = {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner", std::string("string:") + name};
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}};
  auto child = platform::ChildProcess::spawn(options);
  // One deadline covers the whole output, not each line.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Stays true once a line matches, while the loop reads on until no line comes. A call that fails
  // or prints nothing therefore counts as "not owned".
  bool owned = false;
  while (auto line = child.read_line(deadline)) owned = owned || line->find("boolean true") != std::string::npos;
  child.wait_for(5000ms);
  return owned;
}

// Runs dbus-send with `args` on the session bus and waits for it.
void dbus_call(const std::string& dbus_send, const std::string& bus, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = dbus_send;
  options.args = std::move(args);
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}};
  auto child = platform::ChildProcess::spawn(options);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The output is read and dropped, and the exit status is not passed on, so a caller sees the
  // outcome through its own checks.
  while (child.read_line(deadline)) {
  }
  child.wait_for(5000ms);
}

// The daemon is started once and shared by the whole suite, so items that a test leaves behind are
// visible to the tests after it. The static set-up records its outcome in two strings, and SetUp
// turns them into a skip or a failure for each test.
class SecretServiceKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto daemon = env_of("ORVEL_KEYRING_TEST_DAEMON");
    const auto dbus_send = env_of("ORVEL_KEYRING_TEST_DBUS_SEND");
    const auto bus = env_of("DBUS_SESSION_BUS_ADDRESS");
    // The checks from here on record a reason to skip and return before anything is started, so
    // the tear-down then finds no daemon and no home.
    if (!daemon) {
      skip_reason() = "runs only from the CTest entry security_crypto_keyring (a private session bus and keyring)";
      return;
    }
    if (!platform::is_executable_file(*daemon)) {
      skip_reason() = "gnome-keyring-daemon is missing (package gnome-keyring)";
      return;
    }
    if (!dbus_send || !platform::is_executable_file(*dbus_send)) {
      skip_reason() = "dbus-send is missing (package dbus-bin)";
      return;
    }
    if (!bus) {
      skip_reason() = "no D-Bus session bus: dbus-run-session is missing (package dbus-daemon)";
      return;
    }
    // This must come before the daemon is started. Otherwise the tests could write to a foreign
    // keyring, and the wait loop below would take the foreign owner for the suite's own daemon.
    if (bus_name_owned(*dbus_send, *bus, kSecretsName)) {
      skip_reason() = "a Secret Service already runs on this session bus; the tests use only their own";
      return;
    }
    dbus_send_ = *dbus_send;
    bus_ = *bus;
    home_ = std::make_unique<orvel::testing::TempDir>();
    std::filesystem::create_directories(home_->path() / "home");
    std::filesystem::create_directories(home_->path() / "run");
    // The XDG rules ask for a runtime directory that is accessible to its owner alone (mode 0700).
    std::filesystem::permissions(home_->path() / "run", std::filesystem::perms::owner_all);

    platform::SpawnOptions options;
    options.program = *daemon;
    // A non-empty password on standard input creates and unlocks a login
    // keyring without any prompt.
    options.args = {"--foreground", "--unlock", "--components=secrets"};
    // HOME and the runtime directory point into the temporary directory, so the daemon creates its
    // keyring files there.
    options.env = {{"HOME", (home_->path() / "home").string()},
                   {"XDG_RUNTIME_DIR", (home_->path() / "run").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", *bus},
                   {"PATH", "/usr/bin:/bin"}};
    daemon_ = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
    daemon_->write_all("orvel-keyring-test-password", std::chrono::steady_clock::now() + 5s);
    // The daemon reads the password up to the end of its input, so the pipe has to be closed
    // before the keyring can be unlocked.
    daemon_->close_stdin();

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Starting the process does not mean that the service is ready, so the bus is asked about
    // every 50 ms until the name has an owner.
    while (!bus_name_owned(dbus_send_, bus_, kSecretsName)) {
      // A result from poll() ends the wait early, since a daemon that has exited will not claim
      // the name. The same failure text is used for both cases.
      if (std::chrono::steady_clock::now() > deadline || daemon_->poll()) {
        start_failure() = "gnome-keyring-daemon did not offer the Secret Service within 20 s";
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  static void TearDownTestSuite() {
    // Also reached when the set-up returned early, in which case daemon_ is null. The daemon gets
    // 5 seconds to end by itself before it is killed.
    if (daemon_) {
      daemon_->terminate();
      if (!daemon_->wait_for(5000ms)) daemon_->kill_and_wait();
      daemon_.reset();
    }
    // The home goes last, after the daemon that uses it has stopped.
    home_.reset();
  }

  void SetUp() override {
    // A skip is decided before a failure: a missing tool skips the test, but a daemon that was
    // started and did not come up fails it.
    if (!skip_reason().empty()) GTEST_SKIP() << skip_reason();
    ASSERT_TRUE(start_failure().empty()) << start_failure();
  }

  // The tests call this several times on the same collection, so a value set through one store can
  // be read back through another. The timeout is a parameter because the locked-collection test
  // needs a short one.
  static std::shared_ptr<platform::CredentialStore> open(const std::string& collection = "default",
                                                         std::chrono::milliseconds timeout = 15s) {
    return platform::open_os_credential_store({.collection = collection, .timeout = timeout});
  }

  // Returned by reference so that the set-up can assign to it. The local static is built on first
  // use, and an empty string means that there is no reason to skip.
  static std::string& skip_reason() {
    static std::string reason;
    return reason;
  }
  static std::string& start_failure() {
    static std::string failure;
    return failure;
  }

  static inline std::string dbus_send_;
  static inline std::string bus_;
  static inline std::unique_ptr<orvel::testing::TempDir> home_;
  static inline std::unique_ptr<platform::ChildProcess> daemon_;
};

TEST_F(SecretServiceKeyring, AbsentEmptyReplaceAndDelete) {
  // Both collections go through the same steps, and each pass removes the items it has set.
  for (const char* collection : {"default", "session"}) {
    SCOPED_TRACE(collection);
    auto store = open(collection);
    EXPECT_FALSE(store->get(kTestService, "missing").has_value());
    store->set(kTestService, "empty", "");
    // An empty value is a stored value and must not be confused with an absent one, which gives
    // nullopt.
    EXPECT_EQ(store->get(kTestService, "empty"), "");
    store->set(kTestService, "value", "first");
    store->set(kTestService, "value", "second \xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(store->get(kTestService, "value"), "second \xc3\xa9 \xe2\x82\xac");
    // The same name under another service finds nothing, so the service is part of the lookup.
    EXPECT_FALSE(store->get("another-service", "value").has_value());
    store->remove(kTestService, "value");
    store->remove(kTestService, "empty");
    EXPECT_FALSE(store->get(kTestService, "value").has_value());
    // Reading a missing item is a normal result, but removing one is an error.
    EXPECT_THROW(store->remove(kTestService, "value"), platform::CredentialNotFoundError);
  }
  // The byte 0xff never occurs in UTF-8, so this value must be refused.
  EXPECT_THROW(open()->set(kTestService, "bad", "\xff"), platform::CredentialStoreError);
}

TEST_F(SecretServiceKeyring, LongValuesGoThroughTheChunker) {
  TestKeyManager manager(open());
  // 513 bytes, one more than a chunk holds: chunk 0 takes the 512 "a" characters and chunk 1 the
  // single "b".
  const std::string value = std::string(512, 'a') + "b";
  manager.keyring_set_chunked(kTestService, "long", value);
  // The number of chunks is stored as text beside the chunks, under the item's name with a suffix.
  // Reading these items directly pins the layout, which a plain round trip would not do.
  EXPECT_EQ(open()->get(kTestService, "long:chunks"), "2");
  EXPECT_EQ(open()->get(kTestService, "long:chunk:1"), "b");
  EXPECT_EQ(manager.keyring_get_chunked(kTestService, "long"), value);
  manager.keyring_delete_chunked(kTestService, "long");
  EXPECT_FALSE(manager.keyring_get_chunked(kTestService, "long").has_value());
}

TEST_F(SecretServiceKeyring, KeyPairRoundTrip) {
  // Declared before the manager, so it is destroyed after it and stays in place for every key
  // operation here.
  orvel::testing::WithFakeOqs fake;
  crypto::KeyManager manager(open());
  const auto made = manager.generate_signing_keypair("host-key");
  const auto loaded = manager.load_signing_keypair("host-key");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->full_id(), "host-key:v1");
  EXPECT_EQ(loaded->mldsa_public, made.mldsa_public);
  EXPECT_EQ(std::string(loaded->mldsa_secret.str()), std::string(made.mldsa_secret.str()));
  EXPECT_EQ(loaded->created_at, made.created_at);
  const auto rotated = manager.rotate_signing_keypair("host-key");
  // Rotation adds version 2 and keeps version 1.
  EXPECT_EQ(manager.get_all_versions("host-key"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(manager.get_rotation_history("host-key").at(0).new_fingerprint, rotated.public_key_fingerprint());
  manager.delete_signing_keypair("host-key");
  EXPECT_FALSE(manager.load_signing_keypair("host-key").has_value());
}

TEST_F(SecretServiceKeyring, PolicyEnforcerStateRoundTrip) {
  crypto::KeyManager manager(open());
  auto enforcer = manager.get_or_create_policy_enforcer();
  enforcer->assign_policy_to_key("host-key:signing", "default-bios");
  // The key is dated 2020-01-01, old enough to be recorded as a violation. That gives the stored
  // state one entry, which is counted after loading.
  enforcer->check_key_compliance("old-key:kem", crypto::rotation::KeyType::KEM,
                                 crypto::rotation::DateTime{orvel::base::from_civil(2020, 1, 1), 0});
  manager.sync_policy_enforcer(enforcer);
  EXPECT_TRUE(manager.has_stored_policies());
  // A second manager with a store of its own, so what it returns has to come from the keyring and
  // not from the first manager's memory.
  crypto::KeyManager reader(open(), orvel::base::system_clock(), true);
  const auto loaded = reader.get_cached_policy_enforcer();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->to_json(), enforcer->to_json());
  EXPECT_EQ(loaded->get_violations().size(), 1u);
  manager.delete_policy_enforcer();
  // The reader still holds its loaded enforcer, yet must report that nothing is stored: the
  // question goes to the store, not to the cache.
  EXPECT_FALSE(reader.has_stored_policies());
}

TEST_F(SecretServiceKeyring, UnknownCollectionIsAnError) {
  // Opening must succeed even for an unknown collection, as an exception here would fail the test.
  // The error is expected from the first use.
  auto store = open("/org/freedesktop/secrets/collection/no_such_collection");
  EXPECT_THROW(store->set(kTestService, "x", "y"), platform::CredentialStoreError);
}

// Last: it locks the login keyring, which no prompt can unlock here.
TEST_F(SecretServiceKeyring, LockedCollectionFailsWithinTheWait) {
  dbus_call(dbus_send_, bus_,
            {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
             "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"});
  // The store may wait 3 seconds. The limit of 10 below leaves room for slow bus calls and still
  // catches a wait for a prompt that nobody answers.
  auto store = open("default", 3s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(store->set(kTestService, "locked", "value"), platform::CredentialStoreError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace kmt_keyring
