// The key manager's master key and derived-key caches, and recovery codes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orvel/base/digest.hpp"
#include "security_crypto/key_manager_test_support.hpp"
#include "security_crypto/pq_test_support.hpp"

namespace kmt_keys {

namespace crypto = orvel::security::crypto;
using crypto::Bytes;
using kmt::TestKeyManager;

// Exercises the in-memory key side of the manager: one 32-byte master key, the package and session
// keys derived from it, and the free functions that make and hash recovery codes. A manager starts
// without a key; set_master_key or derive_master_key installs one, the getters derive from it on
// request, and replacing or wiping it must also drop what was derived before. Expected package
// keys come from derive_package_key directly, so a stale cached key shows up as a mismatch. The
// managers are built on a null credential store, because nothing here reads or writes one.
const Bytes kKeyA(32, 0xA1);
const Bytes kKeyB(32, 0xB2);
// Argon2id at its smallest useful cost: these tests check the manager, not the KDF.
constexpr std::uint32_t kCheapMemory = 64;
constexpr std::uint32_t kCheapPasses = 1;

// Goes round the manager and its cache, so the result depends on the given master and id alone.
std::string package_key_of(const Bytes& master, const std::string& id) {
  return pqt::hex(crypto::derive_package_key(master, id).key());
}

TEST(KeyManagerMasterKey, NoMasterKeyUntilOneIsGiven) {
  TestKeyManager manager(nullptr);
  EXPECT_FALSE(manager.has_master_key());
  // The getters throw rather than hand back an empty key, so a caller cannot go on with one by
  // accident.
  EXPECT_EQ(pqt::error_of<crypto::KeyDerivationError>([&] { manager.get_package_key("a"); }), "Master key not set");
  EXPECT_EQ(pqt::error_of<crypto::KeyDerivationError>([&] { manager.get_session_key("a"); }), "Master key not set");
  EXPECT_EQ(pqt::error_of<crypto::KeyDerivationError>([&] { manager.get_master_key_bytes(); }), "Master key not set");
  manager.wipe_all();  // nothing to wipe
  EXPECT_FALSE(manager.has_master_key());
}

TEST(KeyManagerMasterKey, PackageAndSessionKeysAreDerivedOnceAndDiffer) {
  TestKeyManager manager(nullptr);
  manager.set_master_key(kKeyA);
  EXPECT_TRUE(manager.has_master_key());
  EXPECT_EQ(pqt::hex(manager.get_master_key_bytes()), pqt::hex(kKeyA));
  const std::string package = pqt::hex(manager.get_package_key("a"));
  EXPECT_EQ(package.size(), 64u);
  EXPECT_EQ(package, package_key_of(kKeyA, "a"));
  EXPECT_EQ(pqt::hex(manager.get_package_key("a")), package);
  // Both calls use the same id and master, so the difference has to come from the derivation
  // itself: a package and a session that share an id must not share a key.
  EXPECT_NE(pqt::hex(manager.get_session_key("a")), package);

  // One byte under and one over the required 32. The length is checked before the current key is
  // touched, so a refused call leaves the manager as it was.
  for (const std::size_t bad : {31u, 33u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(pqt::error_of<crypto::KeyDerivationError>([&] { manager.set_master_key(Bytes(bad, 1)); }),
              "Master key must be 32 bytes");
    EXPECT_EQ(pqt::hex(manager.get_package_key("a")), package);  // unchanged and still cached
  }
}

TEST(KeyManagerMasterKey, ReplacingTheMasterKeyDropsKeysDerivedFromTheOldOne) {
  TestKeyManager manager(nullptr);
  manager.set_master_key(kKeyA);
  // Both getters run under the first key so that both caches hold something to go stale when the
  // key changes.
  const std::string package_a = pqt::hex(manager.get_package_key("pkg"));
  const std::string session_a = pqt::hex(manager.get_session_key("s"));

  manager.set_master_key(kKeyB);
  EXPECT_EQ(pqt::hex(manager.get_package_key("pkg")), package_key_of(kKeyB, "pkg"));
  EXPECT_NE(pqt::hex(manager.get_package_key("pkg")), package_a);
  EXPECT_NE(pqt::hex(manager.get_session_key("s")), session_a);

  // The same through a derivation.
  manager.derive_master_key("password", "saltsalt", kCheapMemory, kCheapPasses);
  const std::string derived = pqt::hex(manager.get_master_key_bytes());
  // The derived master is not known in advance, so it is read back as hex and decoded to compute
  // the expected package key.
  EXPECT_EQ(pqt::hex(manager.get_package_key("pkg")), package_key_of(orvel::base::hex_decode(derived), "pkg"));
}

TEST(KeyManagerMasterKey, DerivationIsReproducibleAndAFailedOneLeavesNoKey) {
  TestKeyManager first(nullptr);
  TestKeyManager second(nullptr);
  // Password, salt and both cost values must match for two managers to agree; a change in one of
  // them gives another key.
  first.derive_master_key("correct horse", "0123456789abcdef", kCheapMemory, kCheapPasses);
  second.derive_master_key("correct horse", "0123456789abcdef", kCheapMemory, kCheapPasses);
  EXPECT_EQ(pqt::hex(first.get_package_key("p")), pqt::hex(second.get_package_key("p")));
  EXPECT_EQ(pqt::hex(first.get_session_key("s")), pqt::hex(second.get_session_key("s")));

  // The salt text is exactly seven characters, one short of the minimum. Unlike a refused
  // set_master_key, a refused derivation also discards the key that was there before.
  EXPECT_EQ(pqt::error_of<crypto::KeyDerivationError>([&] { first.derive_master_key("pw", "7 bytes"); }),
            "Salt must be at least 8 bytes");
  EXPECT_FALSE(first.has_master_key());
  EXPECT_EQ(pqt::error_of<crypto::KeyDerivationError>([&] { first.get_package_key("p"); }), "Master key not set");
}

TEST(KeyManagerMasterKey, SessionInvalidationAndWipeAll) {
  TestKeyManager manager(nullptr);
  manager.set_master_key(kKeyA);
  manager.invalidate_session_key("never derived");
  const std::string session = pqt::hex(manager.get_session_key("s"));
  // A session key follows from the master and the id alone, so invalidating it forces a new
  // derivation but does not change the value.
  manager.invalidate_session_key("s");
  EXPECT_EQ(pqt::hex(manager.get_session_key("s")), session);

  manager.wipe_all();
  EXPECT_FALSE(manager.has_master_key());
  EXPECT_THROW(manager.get_session_key("s"), crypto::KeyDerivationError);
  // A wiped manager can be used again: a new master key brings the getters back, with nothing left
  // from the old one.
  manager.set_master_key(kKeyB);
  EXPECT_EQ(pqt::hex(manager.get_package_key("pkg")), package_key_of(kKeyB, "pkg"));
}

// --- recovery codes ---------------------------------------------------------------------

TEST(RecoveryCodes, ShapeAndAlphabet) {
  const auto codes = crypto::generate_recovery_codes();
  ASSERT_EQ(codes.size(), 10u);
  for (const auto& code : codes) {
    ASSERT_EQ(code.size(), 9u) << code;
    EXPECT_EQ(code[4], '-') << code;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i == 4) continue;
      EXPECT_NE(crypto::RECOVERY_CODE_ALPHABET.find(code[i]), std::string_view::npos) << code;
    }
  }
  // The hyphen goes after length / 2 characters, rounded down: 7 gives 3 before and 4 after, 1
  // gives a leading hyphen, and 0 gives the hyphen alone.
  const struct {
    int length;
    std::size_t before, after;
  } shapes[] = {{7, 3, 4}, {1, 0, 1}, {0, 0, 0}, {12, 6, 6}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.length);
    const auto one = crypto::generate_recovery_codes(1, s.length);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].find('-'), s.before);
    EXPECT_EQ(one[0].size(), s.before + 1 + s.after);
  }
  // A count of zero or less means no codes, while a negative length is an error.
  EXPECT_TRUE(crypto::generate_recovery_codes(0).empty());
  EXPECT_TRUE(crypto::generate_recovery_codes(-3).empty());
  EXPECT_THROW(crypto::generate_recovery_codes(1, -1), orvel::base::ValueError);
}

TEST(RecoveryCodes, HashIgnoresHyphensAndCase) {
  const std::string hash = crypto::hash_recovery_code("ABCD-2345");
  // The digest is taken over the upper-case text without hyphens, so stored hashes depend on this
  // normal form staying the same.
  EXPECT_EQ(hash, orvel::base::sha256_hex("ABCD2345"));
  EXPECT_EQ(crypto::hash_recovery_code("abcd-2345"), hash);
  EXPECT_EQ(crypto::hash_recovery_code("ABCD2345"), hash);
  EXPECT_EQ(crypto::hash_recovery_code("-ab-cd-2345-"), hash);
  // Hyphens are dropped wherever they stand, but a space is kept and hashed, so it gives another
  // digest.
  EXPECT_NE(crypto::hash_recovery_code("ABCD 2345"), hash);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hash.size(), 64u);
}

}  // namespace kmt_keys
