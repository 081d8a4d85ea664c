// Unlocking a store from the envelope in its metadata, and the stale
// post-quantum rows of a new classical envelope.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "orvel/storage/unlock.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "storage/migration_fixture.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
namespace enc = orvel::storage;
using crypto_bytes = security::crypto::Bytes;

const std::string kUnlockUuid = "6f1c0b7e-5d2a-4c3b-9e8f-0a1b2c3d4e5f";

// The envelope rows of a first boot bound to this machine and kUnlockUuid.
class UnlockTest : public MigrationTest {
 public:
  // Opening and closing the store first leaves a database whose metadata rows can then be written
  // directly. The fingerprint given to the setup and the instance_uuid row must come from the same
  // id, since an unlock has just the stored row to rebuild the fingerprint from. The salt is
  // stored as hex, the id as plain text.
  void write_envelope(const std::string& mode = "off") {
    open_store()->close();
    enc::StorageEncryptionManager maker(fast_options());
    const auto result = maker.first_boot_setup(kPassphrase, kSalt, machine_fingerprint(kUnlockUuid), mode);
    auto c = raw_connection(5000);
    for (const auto& [k, v] : result.metadata_entries()) set_meta(*c, k, v);
    set_meta(*c, "encryption_salt", base::hex_encode(kSalt.data(), kSalt.size()));
    set_meta(*c, "instance_uuid", kUnlockUuid);
    dek = dek_of(maker);
  }

  // The key the setup made, kept so that a test can check that an unlock recovers the same one and
  // does not merely succeed.
  crypto_bytes dek;
};

TEST_F(UnlockTest, UnlocksAndReadsTheWholeEnvelope) {
  write_envelope();
  set_meta("schema_version", "2.1.0");
  const auto meta = enc::read_unlock_metadata(store_path());
  EXPECT_EQ(meta.salt, kSalt);
  EXPECT_EQ(meta.instance_uuid, kUnlockUuid);
  EXPECT_FALSE(meta.pq.has_value());
  ASSERT_TRUE(meta.wrapped_dek_recovery.has_value());
  EXPECT_EQ(meta.wrapped_dek_recovery->size(), 40u);
  EXPECT_EQ(meta.raw.at("schema_version"), "2.1.0");

  auto given = fast_manager();
  auto unlocked = enc::unlock_from_db_metadata(store_path(), kPassphrase, given);
  // The manager passed in is the one handed back, now unlocked, not a new one.
  EXPECT_EQ(unlocked, given);
  EXPECT_EQ(dek_of(*unlocked), dek);
  EXPECT_EQ(unlocked->envelope_version(), "2.0");

  // A fresh manager is used, so the key already held by the unlocked one cannot hide the failure.
  EXPECT_THROW(enc::unlock_from_db_metadata(store_path(), "wrong passphrase", fast_manager()), enc::StorageTagFailure);

  // An empty recovery row reads the same as an absent one.
  set_meta("wrapped_dek_recovery", "");
  EXPECT_FALSE(enc::read_unlock_metadata(store_path()).wrapped_dek_recovery.has_value());
}

TEST_F(UnlockTest, StoreWithoutInstanceIdBindsTheEmptyId) {
  open_store()->close();
  enc::StorageEncryptionManager maker(fast_options());
  // No instance_uuid row is written here, so the reader reports an empty id and the unlock has to
  // arrive at this same fingerprint of the empty string.
  const auto result = maker.first_boot_setup(kPassphrase, kSalt, machine_fingerprint(""), "off");
  for (const auto& [k, v] : result.metadata_entries()) set_meta(k, v);
  set_meta("encryption_salt", base::hex_encode(kSalt.data(), kSalt.size()));
  EXPECT_EQ(enc::read_unlock_metadata(store_path()).instance_uuid, "");
  EXPECT_EQ(dek_of(*enc::unlock_from_db_metadata(store_path(), kPassphrase, fast_manager())), dek_of(maker));
}

TEST_F(UnlockTest, EnvelopeRefusals) {
  const std::string missing =
      "DB metadata missing encryption_salt / wrapped_dek -- this store is not envelope-encrypted (or the metadata "
      "table is damaged).";
  struct Case {
    const char* name;
    std::function<void(UnlockTest&)> damage;
    std::string expected;  // a prefix of the refusal
  };
  // Absent and empty rows share one message for the salt and for the wrapped key. The last two
  // cases make the version stamp and the post-quantum rows disagree, once in each direction.
  const Case cases[] = {
      {"no salt", [](UnlockTest& t) { t.delete_meta("encryption_salt"); }, missing},
      {"empty salt", [](UnlockTest& t) { t.set_meta("encryption_salt", ""); }, missing},
      {"no wrapped key", [](UnlockTest& t) { t.delete_meta("wrapped_dek"); }, missing},
      {"empty wrapped key", [](UnlockTest& t) { t.set_meta("wrapped_dek", ""); }, missing},
      {"2.0 with a kem row", [](UnlockTest& t) { t.set_meta("kem_algorithm", "ML-KEM-1024"); },
       "store is stamped encryption_version="},
      {"3.0 without kem_sk_wrapped", [](UnlockTest& t) { t.set_meta("encryption_version", "3.0"); },
       "V3 store is missing part of its post-quantum envelope ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new store, otherwise the damage of the case before would still be
    // there and could cause the refusal.
    fs::remove_all(store_path().parent_path());
    write_envelope();
    c.damage(*this);
    const std::string text = refusal_of([&] { enc::unlock_from_db_metadata(store_path(), kPassphrase, fast_manager()); });
    // Searching backwards from position 0 can match just at the start, so a result of 0 means the
    // text begins with the expected prefix.
    EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
  }
}

TEST_F(UnlockTest, ReadOnlyOpenByFlagNotByUri) {
  // No file: the open fails and nothing is created.
  EXPECT_THROW(enc::read_unlock_metadata(dir_ / "absent.db"), enc::sqlite::SqliteError);
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));

  // A folder whose name reads like URI parameters cannot lift read-only.
  const fs::path odd = dir_ / "x?mode=rwc" / "store.db";
  // The folder is made so that the file alone is missing. Pasted unescaped into a URI, the path
  // would end at the question mark and mode=rwc would ask SQLite to create the database; the
  // refusal and the absent file show that neither happens.
  fs::create_directories(odd.parent_path());
  EXPECT_THROW(enc::read_unlock_metadata(odd), enc::sqlite::SqliteError);
  EXPECT_FALSE(fs::exists(odd));
}

TEST_F(UnlockTest, StoreInOddFolderIsReadUnchanged) {
  write_envelope();
  const fs::path odd = dir_ / "x?mode=rwc" / "store.db";
  fs::create_directories(odd.parent_path());
  fs::copy_file(store_path(), odd);
  // The whole file is compared before and after, so any write during the unlock would show, and
  // the missing journal shows that no write was begun.
  const std::string before = dir_.read("x?mode=rwc/store.db");
  EXPECT_EQ(dek_of(*enc::unlock_from_db_metadata(odd, kPassphrase, fast_manager())), dek);
  EXPECT_EQ(dir_.read("x?mode=rwc/store.db"), before);
  EXPECT_FALSE(fs::exists(odd.string() + "-journal"));
}

TEST_F(UnlockTest, PostQuantumEnvelope) {
  // Declared first so that the fake library is in place for both the setup and the unlock.
  WithFakeOqs library;
  write_envelope("require");
  const auto meta = enc::read_unlock_metadata(store_path());
  ASSERT_TRUE(meta.pq.has_value());
  EXPECT_EQ(meta.pq->kem_algorithm, "ML-KEM-1024");
  EXPECT_EQ(dek_of(*enc::unlock_from_db_metadata(store_path(), kPassphrase, fast_manager())), dek);
}

TEST(EnvelopeStaleKeys, Table) {
  // Kept in the order of METADATA_KEYS, which the expected lists rely on: the first key is
  // kem_algorithm and the last is kem_sk_wrapped.
  const std::vector<std::string> all(enc::PQEnvelope::METADATA_KEYS.begin(), enc::PQEnvelope::METADATA_KEYS.end());
  struct Case {
    const char* name;
    enc::MetadataEntries entries;
    std::vector<std::string> expected;
  };
  // Entries stamped 3.0 leave nothing to delete. Otherwise the result is the post-quantum keys
  // that the entries do not set themselves, where an empty value still counts as set and a missing
  // version is treated like 2.0. With a repeated stamp the later one decides, so 3.0 followed by
  // 2.0 lists them all.
  const Case cases[] = {
      {"3.0", {{"encryption_version", "3.0"}, {"wrapped_dek", "x"}}, {}},
      {"2.0 without kem rows", {{"encrypted", "true"}, {"encryption_version", "2.0"}}, all},
      {"2.0 with an empty kem_algorithm",
       {{"encryption_version", "2.0"}, {"kem_algorithm", ""}},
       {all.begin() + 1, all.end()}},
      {"no version", {{"kem_sk_wrapped", "x"}}, {all.begin(), all.end() - 1}},
      {"last stamp wins", {{"encryption_version", "3.0"}, {"encryption_version", "2.0"}}, all},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc::envelope_stale_key_deletions(c.entries), c.expected) << c.name;
  }
  // A map of entries is accepted as well as the list form.
  std::map<std::string, std::string, std::less<>> map = {{"encryption_version", "3.0"}};
  EXPECT_TRUE(enc::envelope_stale_key_deletions(map).empty());
}

}  // namespace
}  // namespace orvel::testing
