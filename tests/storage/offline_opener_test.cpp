// The encrypted store opener for offline tools: the ".env" walk, the
// metadata it needs, and the decrypt gate that runs before the backend.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "orvel/base/env.hpp"
#include "orvel/storage/offline_opener.hpp"
#include "orvel/storage/unlock.hpp"
#include "storage/migration_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
namespace enc = orvel::storage;

const std::string kOpenerUuid = "2b8c7a1e-9d4f-4e3a-8b2c-1f0e9d8c7b6a";

class OfflineOpenerTest : public MigrationTest {
 public:
  void SetUp() override {
    MigrationTest::SetUp();
    // Every name the walk may set is restored when the test ends.
    for (std::string_view name : enc::TOOLING_ENV_NAMES) env.unset(std::string(name));
  }

  static enc::ToolingOpenOptions fast_open(bool verify_decrypt = true) {
    enc::ToolingOpenOptions o;
    o.verify_decrypt = verify_decrypt;
    o.encryption = fast_options();
    return o;
  }

  // ".env" at `relative` (below the test folder), owner-only.
  fs::path write_env(const std::string& relative, const std::string& content) {
    const fs::path p = dir_.write(relative, content);
    ::chmod(p.c_str(), 0600);
    return p;
  }

  // The passphrase the password step yields, or the text of its error.
  std::string password_or_error() {
    try {
      const auto pw = enc::_password(store_path());
      return std::string(pw.str());
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }

  std::string opener_refusal(const enc::ToolingOpenOptions& options) {
    try {
      auto b = enc::open_encrypted_backend_for_tooling(store_path(), options);
      b->close();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "opened";
  }
};

const std::string kNotSet = "error: Storage encryption enabled but ORVEL_STORAGE_PASSWORD not set";

TEST_F(OfflineOpenerTest, EnvFileLines) {
  struct Case {
    const char* name;
    std::string content;
    std::string password;  // what the password step yields
  };
  const Case cases[] = {
      {"plain", "ORVEL_STORAGE_PASSWORD=from dot env\n", "from dot env"},
      {"blanks around, inner =", "   ORVEL_STORAGE_PASSWORD=  a=b=c  \r\nOTHER=1\r\n", "a=b=c"},
      {"quotes stay", "ORVEL_STORAGE_PASSWORD=\"quoted pw\"\n", "\"quoted pw\""},
      {"first line wins", "ORVEL_STORAGE_PASSWORD=first one\nORVEL_STORAGE_PASSWORD=second one\n", "first one"},
      {"comment", "#ORVEL_STORAGE_PASSWORD=commented\n", kNotSet},
      {"export", "export ORVEL_STORAGE_PASSWORD=exported\n", kNotSet},
      {"blank before =", "ORVEL_STORAGE_PASSWORD =spaced out\n", kNotSet},
      {"other case", "orvel_storage_password=lower case\n", kNotSet},
      {"key command", "ORVEL_STORAGE_KEY_SOURCE=command\nORVEL_STORAGE_KEY_COMMAND=echo from-a-command\n",
       "from-a-command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view name : enc::TOOLING_ENV_NAMES) env.unset(std::string(name));
    write_env("db/.env", c.content);
    EXPECT_EQ(password_or_error(), c.password);
  }
  // The older names are copied like the others.
  for (std::string_view name : enc::TOOLING_ENV_NAMES) env.unset(std::string(name));
  write_env("db/.env", "TAVO_STORAGE_PASSWORD=legacy value\nORVEL_STORAGE_KEY_SOURCE=\n");
  EXPECT_EQ(password_or_error(), kNotSet);
  EXPECT_EQ(base::get_env("TAVO_STORAGE_PASSWORD"), "legacy value");
  EXPECT_EQ(base::get_env("ORVEL_STORAGE_KEY_SOURCE"), "");
}

TEST_F(OfflineOpenerTest, NearestEnvFileWinsAndSetVariablesStay) {
  write_env(".env", "ORVEL_STORAGE_PASSWORD=from the folder above\n");
  write_env("db/.env", "SOMETHING_ELSE=1\n");
  EXPECT_EQ(password_or_error(), kNotSet);  // the nearer file stops the walk

  fs::remove(dir_ / "db" / ".env");
  EXPECT_EQ(password_or_error(), "from the folder above");

  env.set("ORVEL_STORAGE_PASSWORD", "already set");
  EXPECT_EQ(password_or_error(), "already set");
  env.set("ORVEL_STORAGE_PASSWORD", "");
  EXPECT_EQ(password_or_error(), kNotSet);  // set, even empty, is kept
}

TEST_F(OfflineOpenerTest, ForeignEnvFileIsSkippedAndStopsTheWalk) {
  write_env(".env", "ORVEL_STORAGE_PASSWORD=from the folder above\n");
  const fs::path near = write_env("db/.env", "ORVEL_STORAGE_PASSWORD=planted\n");
  ::chmod(near.c_str(), 0666);
  LogCapture logs;
  EXPECT_EQ(password_or_error(), kNotSet);
  EXPECT_EQ(logs.count(spdlog::level::warn, "[SEC-3] ignoring " + near.string() + ": "), 1u) << logs.text();

  if (::geteuid() == 0) {  // only root can hand a file to another user
    ::chmod(near.c_str(), 0600);
    ASSERT_EQ(::chown(near.c_str(), 65534, 65534), 0);
    EXPECT_EQ(password_or_error(), kNotSet);
    EXPECT_EQ(logs.count(spdlog::level::warn, "is owned by another user"), 1u) << logs.text();
  }
}

TEST_F(OfflineOpenerTest, MissingMetadataNamesTheQuotedPath) {
  write_plain_store(1, 0);
  EXPECT_EQ(opener_refusal(fast_open()),
            "'" + path() + "' is missing SEC-3 metadata (salt/uuid/wrapped_dek) -- not an initialized encrypted store");

  const fs::path odd = dir_ / "back\\slash" / "store.db";
  fs::create_directories(odd.parent_path());
  fs::copy_file(store_path(), odd);
  try {
    enc::open_encrypted_backend_for_tooling(odd, fast_open());
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("'" + (dir_ / "back\\\\slash").string() + "/store.db' is missing", 0), 0u)
        << e.what();
  }

  EXPECT_THROW(enc::open_encrypted_backend_for_tooling(dir_ / "absent.db", fast_open()), enc::sqlite::SqliteError);
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));
}

TEST_F(OfflineOpenerTest, OpensAnEncryptedStore) {
  write_plain_store(2, 1);
  encrypt_store(kOpenerUuid);
  write_env("db/.env", "ORVEL_STORAGE_PASSWORD=" + kPassphrase + "\n");
  auto b = enc::open_encrypted_backend_for_tooling(store_path(), fast_open());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->load_node("n1")->content, "memory 1");
  b->close();

  b = enc::open_encrypted_backend_for_tooling(store_path(), fast_open(/*verify_decrypt=*/false));
  EXPECT_EQ(b->load_node("n0")->content, "memory 0");
  b->close();

  env.set("ORVEL_STORAGE_PASSWORD", "not the passphrase");
  EXPECT_EQ(opener_refusal(fast_open()), enc::DEK_UNWRAP_REFUSAL);
}

TEST_F(OfflineOpenerTest, EmptyStorePassesTheGate) {
  open_store()->close();
  encrypt_store(kOpenerUuid);
  env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  EXPECT_EQ(opener_refusal(fast_open()), "opened");
}

TEST_F(OfflineOpenerTest, AnotherStoresEnvelopeFailsTheGateAndChangesNothing) {
  // Store A's envelope put on store B: it unwraps (same passphrase, same
  // instance id) but to A's data key, which opens none of B's records.
  write_plain_store(1, 0);
  encrypt_store(kOpenerUuid);
  std::vector<std::pair<std::string, std::string>> envelope_a;
  for (const char* key : {"encryption_salt", "wrapped_dek", "wrapped_dek_recovery", "hw_fingerprint_hash"})
    envelope_a.emplace_back(key, *meta(key));
  fs::remove_all(store_path().parent_path());
  write_plain_store(3, 2);
  encrypt_store(kOpenerUuid);
  for (const auto& [k, v] : envelope_a) set_meta(k, v);
  // A row still in clear, which the backend's open would seal under the key.
  raw_connection(5000)->execute("UPDATE edges SET data = '{\"id\": \"e0\"}' WHERE id = 'e0'");

  env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  const std::string before = file_bytes();
  EXPECT_EQ(opener_refusal(fast_open()),
            "decrypt gate FAILED: could not decrypt any node to real plaintext -- the DEK is wrong; refusing to write "
            "edges under a key the daemon cannot read");
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(OfflineOpenerTest, GateSkipsArchivePointers) {
  write_plain_store(3, 0);
  encrypt_store(kOpenerUuid);
  auto m = enc::unlock_from_db_metadata(store_path(), kPassphrase, fast_manager());
  raw_connection(5000)->execute("UPDATE nodes SET data = 'OCOLDv1:' || id WHERE id != 'n2'");
  EXPECT_TRUE(enc::_decrypt_gate_passes(store_path(), *m));
  // A readable record must be found among the rows that are not archived.
  raw_connection(5000)->execute("UPDATE nodes SET data = ? WHERE id = 'n2'",
                                {m->encrypt_record(R"({"id": "n2", "content": "[ENCRYPTED]"})", "nodes", "n2")});
  EXPECT_FALSE(enc::_decrypt_gate_passes(store_path(), *m));
  // Only archived rows: nothing to prove a key with, as in an empty store.
  raw_connection(5000)->execute("UPDATE nodes SET data = 'OCOLDv1:' || id");
  EXPECT_TRUE(enc::_decrypt_gate_passes(store_path(), *m));
}

}  // namespace
}  // namespace orvel::testing
