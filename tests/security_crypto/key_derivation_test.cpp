#include "orvel/security/crypto/key_derivation.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <iostream>
#include <string>

#include "orvel/base/digest.hpp"
#include "orvel/security/crypto/memory_protection.hpp"
#include "security_crypto/crypto_test_util.hpp"
#include "support/process_limit.hpp"

namespace crypto = orvel::security::crypto;
using crypto::ByteView;
using crypto::Bytes;

namespace {

using crypto::testing::hex;
Bytes range_bytes(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// The KeyDerivationError `fn` throws, with whether it carries a nested cause.
std::string kdf_error(const std::function<void()>& fn, bool* nested = nullptr) {
  try {
    fn();
  } catch (const crypto::KeyDerivationError& e) {
    if (nested != nullptr) *nested = dynamic_cast<const std::nested_exception*>(&e) != nullptr;
    return e.what();
  }
  ADD_FAILURE() << "no KeyDerivationError";
  return {};
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Keys the version before this one made from this passphrase and salt.
const std::string kPassphrase = "correct horse battery staple";
Bytes fixed_salt() { return range_bytes(0, 16); }
constexpr const char* kDefaultKey = "853b272a44db1421c02962669a55eb0994f3cab385ed1c4c79253eee19bab49e";
constexpr const char* kSixteenLanesKey = "b701f7442eaabc68281ab6b08f4389482f6e917a3f8a9b0170abb1d0eb8adf7a";

}  // namespace

// ---------------------------------------------------------------------------
// HKDF-SHA256

TEST(Hkdf, Rfc5869TestCases) {
  struct Case {
    const char* name;
    Bytes ikm;
    std::optional<Bytes> salt;
    Bytes info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"basic", Bytes(22, 0x0b), range_bytes(0x00, 0x0d), range_bytes(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32756"
       "00c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info", Bytes(22, 0x0b), Bytes{}, Bytes{}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ByteView> salt;
    if (c.salt) salt = ByteView(*c.salt);
    EXPECT_EQ(hex(crypto::derive_key_hkdf(c.ikm, c.info, c.length, salt)), c.okm);
  }
}

TEST(Hkdf, NoSaltMeansHashLengthZeros) {
  const Bytes ikm(22, 0x0b);
  const auto none = crypto::derive_key_hkdf(ikm, "");
  EXPECT_EQ(hex(none), hex(crypto::derive_key_hkdf(ikm, "", 32, ByteView(Bytes(32, 0)))));
  // RFC 5869 case 3 (empty salt, empty info) is the same computation.
  EXPECT_EQ(hex(crypto::derive_key_hkdf(ikm, "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // Empty input key material is allowed.
  EXPECT_EQ(hex(crypto::derive_key_hkdf("", "")), "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18");
}

TEST(Hkdf, LongContextIsUsedWhole) {
  // 10 KiB of info, beyond any fixed-size buffer inside the primitive.
  Bytes info;
  for (int i = 0; i < 40; ++i) {
    const Bytes part = range_bytes(0, 256);
    info.insert(info.end(), part.begin(), part.end());
  }
  EXPECT_EQ(hex(crypto::derive_key_hkdf("ikm", info, 32, ByteView("salt"))),
            "e5148836d2d5a57ae18a49d4cdfa9be47daab26da3173dcc781afb747ad507ac");
}

TEST(Hkdf, OutputLengthLimit) {
  EXPECT_EQ(crypto::derive_key_hkdf("k", "c", 255 * 32).size(), 255u * 32u);
  // Zero bytes is a length the standard allows: the output is simply empty.
  EXPECT_TRUE(crypto::derive_key_hkdf("k", "c", 0).empty());
  EXPECT_TRUE(crypto::derive_package_key(Bytes(32, 1), "p", 0).key().empty());
  // An empty key then meets the key container's own refusal.
  EXPECT_THROW(crypto::derive_f18_session_key(Bytes(32, 1), "s", 0), orvel::base::ValueError);
  bool nested = false;
  const std::string msg = kdf_error([] { crypto::derive_key_hkdf("k", "c", 255 * 32 + 1); }, &nested);
  EXPECT_TRUE(starts_with(msg, "HKDF key derivation failed: ")) << msg;
  EXPECT_TRUE(nested);
}

// ---------------------------------------------------------------------------
// Argon2id

TEST(Argon2, Rfc9106TestVector) {
  // RFC 9106 section 5.3: the test vector uses a secret and associated data,
  // which derive_key_argon2 never passes; the seam takes them.
  const auto tag = crypto::detail::argon2id_raw(Bytes(32, 0x01), Bytes(16, 0x02), Bytes(8, 0x03), Bytes(12, 0x04),
                                                32, 32, 3, 4);
  EXPECT_EQ(hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The keys that open what earlier versions wrote (a store's key envelope,
// which the export unlocks too, and a backup's passphrase door, whose file
// names its lanes, 1 to 16) are the ones they made: the lanes, memory and
// passes make the key, however the work is shared out.
TEST(Argon2, KeysAreTheOnesTheVersionBeforeMade) {
  const Bytes salt = fixed_salt();
  // The defaults: a store's, a backup's and a key pair export's.
  EXPECT_EQ(hex(crypto::derive_key_argon2(kPassphrase, salt)), kDefaultKey);
  struct Case {
    const char* name;
    std::uint32_t memory_cost;
    std::uint32_t time_cost;
    std::uint32_t lanes;
    bool keyed;  // with a secret and associated data
    const char* key;
  };
  const Case cases[] = {
      {"a file naming 1 lane", 65536, 3, 1, false, "0d1a3c6523c8f06e4e0af9c515aa5b5448cfebd6838f2d52c3d8b6ef8ddc3c2e"},
      {"a file naming 4 lanes", 65536, 3, 4, false, kDefaultKey},
      {"a file naming 16 lanes", 65536, 3, 16, false, kSixteenLanesKey},
      {"1 lane, 1 MiB", 1024, 2, 1, false, "58782fc96f06a6d7fcec4728099f6a788ee98a04f4cd8fa0a27af6db8b7a46b8"},
      {"4 lanes, 1 MiB", 1024, 2, 4, false, "d506054ed3457e6bb7013c7ceca2a627f34fd4c5218fd5b7d4fadf9cdc0ab47e"},
      {"16 lanes, 1 MiB", 1024, 2, 16, false, "d5a4bd35fb46ebb409024d19feec642ad8233043d2fb88c6f60fb2f4235d1f68"},
      {"keyed, 1 lane", 1024, 2, 1, true, "a6507e06f19f75ee2656ae178c9bc0907134099aacb92b246d46b4097b1e6ddd"},
      {"keyed, 16 lanes", 1024, 2, 16, true, "e919a275aa2eb92d5c82c978ab4bfbd12819ee012efea73fcfac064404040a65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key =
        c.keyed ? crypto::detail::argon2id_raw(kPassphrase, salt, Bytes(8, 3), Bytes(12, 4), 32, c.memory_cost,
                                               c.time_cost, c.lanes)
                : crypto::derive_key_argon2(kPassphrase, salt, 32, c.memory_cost, c.time_cost, c.lanes);
    EXPECT_EQ(hex(key), c.key);
  }
}

// Where the system lets the process start no thread at all (a user's
// process limit reached), the key of as many lanes as a file may name is
// made all the same.
TEST(Argon2UnderAProcessLimit, TheKeyIsMadeWhereNoThreadCanStart) {
  std::string why;
  const auto user = orvel::testing::limited_user(why);
  if (!user) GTEST_SKIP() << why;
  const auto run = orvel::testing::run_limited(
      *user,
      [] {
        std::cout << hex(crypto::derive_key_argon2(kPassphrase, fixed_salt(), 32, 65536, 3, 16)) << "\n"
                  << hex(crypto::detail::argon2id_raw(kPassphrase, fixed_salt(), Bytes(8, 3), Bytes(12, 4), 32,
                                                      1024, 2, 16))
                  << "\n";
        return 0;
      },
      1u);
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.out, std::string(kSixteenLanesKey) +
                         "\ne919a275aa2eb92d5c82c978ab4bfbd12819ee012efea73fcfac064404040a65\n");
}

TEST(Argon2, PublicFunctionIsTheSeamWithoutSecretOrAssociatedData) {
  const auto direct = crypto::derive_key_argon2("pw", Bytes(16, 3), 32, 64, 2, 2);
  const auto seam = crypto::detail::argon2id_raw("pw", Bytes(16, 3), {}, {}, 32, 64, 2, 2);
  EXPECT_EQ(hex(direct), hex(seam));
}

TEST(Argon2Slow, ReferenceVectorThroughThePublicFunction) {
  // The Argon2 reference implementation's Argon2id v1.3 vector (t=2, 64 MiB, p=1).
  const auto key = crypto::derive_key_argon2("password", "somesalt", 32, 65536, 2, 1);
  EXPECT_EQ(hex(key), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

TEST(Argon2, SaltLengthIsCheckedBeforeHashing) {
  bool nested = true;
  EXPECT_EQ(kdf_error([] { crypto::derive_key_argon2("pw", Bytes(7, 1), 32, 64, 1, 1); }, &nested),
            "Salt must be at least 8 bytes");
  EXPECT_FALSE(nested);
  // Even with a cost the library would refuse, the salt comes first.
  EXPECT_EQ(kdf_error([] { crypto::derive_key_argon2("pw", Bytes(7, 1), 32, 64, 1, 0); }),
            "Salt must be at least 8 bytes");
  EXPECT_EQ(crypto::derive_key_argon2("pw", Bytes(8, 1), 32, 64, 1, 1).size(), 32u);
}

TEST(Argon2, DeterministicPerPasswordAndSalt) {
  const Bytes salt(16, 9);
  const auto a = crypto::derive_key_argon2("", salt, 32, 64, 1, 1);
  const auto b = crypto::derive_key_argon2("", salt, 32, 64, 1, 1);
  EXPECT_EQ(hex(a), hex(b));
  EXPECT_NE(hex(a), hex(crypto::derive_key_argon2("", Bytes(16, 8), 32, 64, 1, 1)));
  EXPECT_EQ(crypto::derive_key_argon2("pw", salt, 64, 64, 1, 1).size(), 64u);
}

TEST(Argon2, LibraryRefusalsAreWrapped) {
  const Bytes salt(16, 1);
  for (auto fn : std::vector<std::function<void()>>{
           [&] { crypto::derive_key_argon2("pw", salt, 3, 64, 1, 1); },   // below the 4-byte minimum
           [&] { crypto::derive_key_argon2("pw", salt, 32, 64, 1, 0); },  // no lanes
           [&] { crypto::derive_key_argon2("pw", salt, 32, 1, 1, 1); },   // too little memory
       }) {
    bool nested = false;
    const std::string msg = kdf_error(fn, &nested);
    EXPECT_TRUE(starts_with(msg, "Argon2 key derivation failed: ")) << msg;
    EXPECT_TRUE(nested);
  }
}

TEST(Salt, SizesAndFreshness) {
  const Bytes a = crypto::generate_salt();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, crypto::generate_salt());
  EXPECT_TRUE(crypto::generate_salt(0).empty());
}

// ---------------------------------------------------------------------------
// Package, session and in-memory session keys

TEST(DerivedKeys, LabelsHaveTheirFixedForm) {
  EXPECT_EQ(crypto::PACKAGE_KEY_LABEL.size(), 13u);
  EXPECT_EQ(crypto::SESSION_KEY_LABEL.size(), 13u);
  EXPECT_EQ(crypto::F18_SESSION_KEY_LABEL.size(), 26u);
  for (auto label : {crypto::PACKAGE_KEY_LABEL, crypto::SESSION_KEY_LABEL, crypto::F18_SESSION_KEY_LABEL}) {
    EXPECT_EQ(label.back(), ':');
  }
}

TEST(DerivedKeys, PackageAndSessionKeysDiffer) {
  const Bytes master(32, 0x5a);
  const crypto::DerivedKey pkg = crypto::derive_package_key(master, "pkg-1");
  const crypto::DerivedKey ses = crypto::derive_session_key(master, "pkg-1");
  EXPECT_NE(hex(pkg.key()), hex(ses.key()));
  EXPECT_EQ(pkg.key().size(), 32u);
  EXPECT_EQ(pkg.purpose, crypto::KeyPurpose::PACKAGE);
  EXPECT_EQ(ses.purpose, crypto::KeyPurpose::SESSION);
  EXPECT_STREQ(crypto::to_string(pkg.purpose), "package");
  EXPECT_STREQ(crypto::to_string(ses.purpose), "session");
  EXPECT_EQ(pkg.context, "pkg-1");
  EXPECT_FALSE(pkg.salt.has_value());
  // The context is label + id, nothing more.
  EXPECT_EQ(hex(pkg.key()), hex(crypto::derive_key_hkdf(master, "orvel-pkg-v1:pkg-1")));
}

TEST(DerivedKeys, NonAsciiIdsEnterAsUtf8) {
  const Bytes master(32, 1);
  const std::string id = "caf\xc3\xa9";
  EXPECT_EQ(hex(crypto::derive_session_key(master, id).key()),
            hex(crypto::derive_key_hkdf(master, std::string(crypto::SESSION_KEY_LABEL) + id)));
}

TEST(DerivedKeys, InMemorySessionKeyIsProtectedAndDistinct) {
  const Bytes master(32, 2);
  const crypto::ProtectedKeyMaterial f18 = crypto::derive_f18_session_key(master, "s1");
  EXPECT_EQ(f18.size(), 32u);
  EXPECT_NE(hex(f18.as_bytes()), hex(crypto::derive_session_key(master, "s1").key()));
  EXPECT_EQ(hex(f18.as_bytes()),
            hex(crypto::derive_key_hkdf(master, std::string(crypto::F18_SESSION_KEY_LABEL) + "s1")));
}

TEST(DerivedKeys, KeyPurposeNamesRoundTrip) {
  for (auto p : {crypto::KeyPurpose::PACKAGE, crypto::KeyPurpose::SESSION, crypto::KeyPurpose::BIOS,
                 crypto::KeyPurpose::BACKUP, crypto::KeyPurpose::EXPORT}) {
    EXPECT_EQ(crypto::parse_key_purpose(crypto::to_string(p)), p);
  }
  EXPECT_THROW(crypto::parse_key_purpose("master"), orvel::base::ValueError);
}

TEST(DerivedKeyRecord, WipeReplaceAndCopies) {
  Bytes caller = {1, 2, 3, 4};
  crypto::DerivedKey dk(caller, crypto::KeyPurpose::BACKUP, "ctx", Bytes{9, 9});
  caller[0] = 0xff;  // the record holds its own copy
  EXPECT_EQ(hex(dk.key()), "01020304");

  dk.set_key(Bytes{5, 6});
  EXPECT_EQ(hex(dk.key()), "0506");

  const Bytes kept = dk.key().to_bytes();  // a copy the caller made before the wipe
  dk.secure_wipe();
  EXPECT_TRUE(dk.key().empty());
  EXPECT_EQ(hex(kept), "0506");
  EXPECT_NO_THROW(dk.secure_wipe());
  EXPECT_TRUE(dk.key().empty());
  EXPECT_EQ(dk.context, "ctx");

  crypto::DerivedKey src(Bytes{7}, crypto::KeyPurpose::EXPORT, "m");
  crypto::DerivedKey dst(std::move(src));
  EXPECT_TRUE(src.key().empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(hex(dst.key()), "07");
}
