/*
 * Checks the parts of storage encryption that need no unlocked manager: reading the envelope back
 * from metadata rows, turning setup, upgrade and rotation results into such rows, warning about
 * shell-mangled passphrases, and the byte layout behind the key-encryption key. The reader takes
 * its rows through a getter callback, so the tests can feed it chosen combinations from a map and
 * also record which keys it asks for. The same placeholder envelope serves both directions: its
 * entries become the input rows of the reader and the expected tail of the writers' output.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/storage/encryption.hpp"
#include "storage/encryption_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

namespace enc = orvel::storage;
using orvel::testing::LogCapture;
using orvel::testing::MetadataRows;
using orvel::testing::refusal_of;

// The values are plain placeholder text, not keys. That is enough because neither reading nor
// listing the envelope decodes them.
const enc::PQEnvelope kEnvelope{"ML-KEM-1024", "cpub", "pqpub", "ct", "eph", "sk"};

// One combination of stored rows. `envelope` matters only for cases that are not refused, since a
// refusal returns nothing to inspect.
struct EnvelopeCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> rows;
  bool envelope;        // a PQEnvelope comes back
  const char* refusal;  // or this message (prefix) comes back
};

// The refusal messages list the affected keys in envelope order, separated by a comma and a space.
// This is that list when all six are affected.
const std::string kAllKeys =
    "kem_algorithm, kem_classical_public, kem_pq_public, kem_pq_ciphertext, kem_classical_ephemeral_public, "
    "kem_sk_wrapped";

// The stamp is a parameter so that the same six rows can be paired with a matching or a
// contradicting version. Only "3.0" makes the set consistent.
std::vector<std::pair<std::string, std::string>> v3_rows(std::string stamp) {
  std::vector<std::pair<std::string, std::string>> rows{{"encryption_version", std::move(stamp)}};
  for (const auto& e : kEnvelope.metadata_entries()) rows.push_back(e);
  return rows;
}

TEST(ReadPqEnvelope, StampAndEnvelopeRowsMustAgree) {
  const std::string flipped = "store is stamped encryption_version=";
  // The first four cases are accepted without an envelope. A blank `kem_algorithm` under "2.0" is
  // among them because a blank value counts as no row; otherwise it would be taken for envelope
  // material and refused.
  const std::vector<EnvelopeCase> cases = {
      {"no stamp, no rows", {}, false, nullptr},
      {"1.0 without rows", {{"encryption_version", "1.0"}}, false, nullptr},
      {"unknown stamp without rows", {{"encryption_version", "9.9"}}, false, nullptr},
      {"2.0 with an empty kem row", {{"encryption_version", "2.0"}, {"kem_algorithm", ""}}, false, nullptr},
      {"complete 3.0", v3_rows("3.0"), true, nullptr},
      {"2.0 with all six", v3_rows("2.0"), false, nullptr},
      {"3.00 is not 3.0", v3_rows("3.00"), false, nullptr},
      {"no stamp, one row", {{"kem_sk_wrapped", "x"}}, false, nullptr},
      {"empty stamp, one row", {{"encryption_version", ""}, {"kem_sk_wrapped", "x"}}, false, nullptr},
      {"3.0 without rows", {{"encryption_version", "3.0"}}, false, nullptr},
  };
  // Matched to `cases` by index, so both lists must be edited together. An empty string means the
  // read succeeds; the other entries are the start of the expected message. A missing stamp and a
  // blank one are both reported as 'absent', while '3.00' is quoted as stored, since stamps are
  // compared as text.
  const std::vector<std::string> refusals = {
      "", "", "", "", "",
      flipped + "'2.0' but carries post-quantum envelope material (" + kAllKeys + ") -- the version stamp",
      flipped + "'3.00' but carries post-quantum envelope material (" + kAllKeys + ")",
      flipped + "'absent' but carries post-quantum envelope material (kem_sk_wrapped) -- ",
      flipped + "'absent' but carries post-quantum envelope material (kem_sk_wrapped) -- ",
      "V3 store is missing part of its post-quantum envelope (" + kAllKeys +
          ") -- metadata is corrupted or was tampered with; refusing a silent downgrade to the classical chain",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    MetadataRows meta;
    for (const auto& [k, v] : c.rows) meta.rows[k] = v;
    // The getter notes each key before answering, which makes the order and number of lookups
    // checkable after both a success and a refusal.
    std::vector<std::string> asked;
    auto getter = [&](std::string_view key) {
      asked.emplace_back(key);
      return meta.getter()(key);
    };
    if (refusals[i].empty()) {
      const auto pq = enc::read_pq_envelope(getter);
      EXPECT_EQ(pq.has_value(), c.envelope);
      if (pq) {
        EXPECT_EQ(pq->metadata_entries(), kEnvelope.metadata_entries());
      }
    } else {
      const std::string text = refusal_of<enc::StorageMalformedInput>([&] { enc::read_pq_envelope(getter); });
      // `rfind` with position 0 can only match at the start, so this is a prefix test; the end of
      // a long message may vary.
      EXPECT_EQ(text.rfind(refusals[i], 0), 0u) << text;
    }
    // Seven questions, in this order, whatever the answers.
    std::vector<std::string> expected{"encryption_version"};
    // One version lookup plus the six envelope keys gives seven. A refusal is therefore decided
    // after all rows have been fetched, which is how its message can name each key concerned.
    for (auto k : enc::PQEnvelope::METADATA_KEYS) expected.emplace_back(k);
    EXPECT_EQ(asked, expected);
  }

  // Missing keys are named in envelope order; content is not judged here.
  MetadataRows partial;
  for (const auto& [k, v] : v3_rows("3.0")) partial.rows[k] = v;
  // A blank value and an erased row are treated alike: both keys show up as missing in the message
  // below.
  partial.rows["kem_pq_public"] = "";
  partial.rows.erase("kem_sk_wrapped");
  partial.rows["kem_algorithm"] = "Kyber1024";
  EXPECT_EQ(refusal_of<enc::StorageMalformedInput>([&] { enc::read_pq_envelope(partial.getter()); }),
            "V3 store is missing part of its post-quantum envelope (kem_pq_public, kem_sk_wrapped) -- metadata is "
            "corrupted or was tampered with; refusing a silent downgrade to the classical chain");
  // With both gaps filled the read succeeds, although the algorithm name is unknown and one value
  // is not base64. Those faults surface later, when the envelope is used to unwrap a key.
  partial.rows["kem_pq_public"] = "not base64!";
  partial.rows["kem_sk_wrapped"] = "x";
  EXPECT_EQ(enc::read_pq_envelope(partial.getter())->kem_algorithm, "Kyber1024");
}

TEST(EnvelopeRecords, MetadataEntriesInOrder) {
  using Keys = std::vector<std::string>;
  auto keys = [](const enc::MetadataEntries& e) {
    Keys out;
    for (const auto& [k, v] : e) out.push_back(k);
    return out;
  };
  // Taken from the class itself, so the expected order follows the constant that the reader also
  // uses.
  Keys six(enc::PQEnvelope::METADATA_KEYS.begin(), enc::PQEnvelope::METADATA_KEYS.end());
  auto plus_six = [&](Keys k) {
    k.insert(k.end(), six.begin(), six.end());
    return k;
  };

  // Without an envelope the setup result gives five rows and the stamp "2.0". Adding one appends
  // the six envelope rows after them and leaves the order of the first five as it was.
  enc::FirstBootResult boot;
  boot.wrapped_dek = "w";
  boot.wrapped_dek_recovery = "r";
  boot.hw_fingerprint_hash = "hash";
  const Keys boot_keys{"encrypted", "encryption_version", "wrapped_dek", "wrapped_dek_recovery", "hw_fingerprint_hash"};
  EXPECT_EQ(keys(boot.metadata_entries()), boot_keys);
  EXPECT_EQ(boot.metadata_entries()[0], (std::pair<std::string, std::string>{"encrypted", "true"}));
  EXPECT_EQ(boot.metadata_entries()[1].second, "2.0");
  boot.pq = kEnvelope;
  EXPECT_EQ(keys(boot.metadata_entries()), plus_six(boot_keys));

  // An upgrade lists no recovery row: only the passphrase wrap is replaced, and the stored
  // recovery wrap has to stay as it is.
  enc::PQUpgradeResult upgrade;
  upgrade.wrapped_dek = "w";
  upgrade.pq = kEnvelope;
  EXPECT_EQ(upgrade.metadata_entries()[0], (std::pair<std::string, std::string>{"encryption_version", "3.0"}));
  EXPECT_EQ(keys(upgrade.metadata_entries()), plus_six({"encryption_version", "wrapped_dek"}));

  // A new data key needs both wraps replaced, but no salt or fingerprint row, as those feed the
  // key-encryption key. The `new_` of the field names does not appear in the row names.
  enc::DEKRotationResult dek;
  dek.new_wrapped_dek = "nw";
  dek.new_wrapped_dek_recovery = "nr";
  EXPECT_EQ(dek.metadata_entries(),
            (enc::MetadataEntries{{"encryption_version", "2.0"}, {"wrapped_dek", "nw"}, {"wrapped_dek_recovery", "nr"}}));
  // Changing the key-encryption key does bring a new salt and fingerprint hash, and these must be
  // stored together with the wraps made from them.
  enc::KEKRotationResult kek;
  kek.new_wrapped_dek = "nw";
  kek.new_wrapped_dek_recovery = "nr";
  kek.new_salt = "salt";
  kek.hw_fingerprint_hash = "fp";
  EXPECT_EQ(kek.metadata_entries(), (enc::MetadataEntries{{"encryption_version", "2.0"},
                                                          {"wrapped_dek", "nw"},
                                                          {"wrapped_dek_recovery", "nr"},
                                                          {"encryption_salt", "salt"},
                                                          {"hw_fingerprint_hash", "fp"}}));
  kek.pq = kEnvelope;
  // Five rows of its own plus six from the envelope.
  EXPECT_EQ(kek.metadata_entries().size(), 11u);
}

TEST(EnvelopeChecks, ShellArtifactsWarnOncePerPatternForTextOnly) {
  LogCapture logs;
  // After C++ unescaping the text holds backslash-bang twice and backslash-dollar once. Two
  // warnings, not three, show that a pattern is reported once however often it occurs.
  enc::_check_password_shell_artifacts("pa\\!ss\\!wo\\$rd");
  ASSERT_EQ(logs.count(spdlog::level::warn, "[SEC-3] Password contains"), 2u) << logs.text();
  const auto records = logs.records();
  EXPECT_NE(records[0].message.find("'\\!' (backslash-bang (bash history expansion))"), std::string::npos);
  EXPECT_NE(records[1].message.find("'\\$' (backslash-dollar (shell variable expansion))"), std::string::npos);
  EXPECT_EQ(logs.text().find("pa\\!ss"), std::string::npos);  // the passphrase itself is never logged
  logs.clear();
  // The special characters alone are no sign of shell quoting; only the backslash in front of them
  // is.
  enc::_check_password_shell_artifacts("plain ! $ ` text");
  const std::string raw = "a\\!b\\`c";
  // These bytes do contain two of the patterns, yet a passphrase given as raw bytes is not
  // checked, so no warning follows.
  enc::_check_password_shell_artifacts(enc::Password::from_bytes(orvel::security::crypto::ByteView(raw)));
  EXPECT_EQ(logs.count("[SEC-3] Password contains"), 0u);
  EXPECT_TRUE(enc::_check_crypto());
}

// The info block is a context string and a fingerprint, each preceded by its length as four
// little-endian bytes: 4 + 31 + 4 + 32 = 71. The lengths fix where one field ends and the next
// begins. Existing wraps depend on this exact layout, since any change would derive a different
// key.
TEST(KeyHierarchy, KekInfoKnownAnswer) {
  const auto info = enc::StorageEncryptionManager::kek_info(orvel::testing::kFingerprint);
  ASSERT_EQ(info.size(), 71u);
  // 0x1f is 31, the length of the context string; with the low byte first it reads 1f000000. The
  // 20000000 further on is 32, the size of the fingerprint.
  EXPECT_EQ(orvel::base::hex_encode(info.data(), 4), "1f000000");
  EXPECT_EQ(std::string(info.begin() + 4, info.begin() + 35), enc::STORAGE_HKDF_CONTEXT_V2);
  EXPECT_EQ(orvel::base::hex_encode(info.data() + 35, 4), "20000000");
  EXPECT_EQ(orvel::security::crypto::Bytes(info.begin() + 39, info.end()), orvel::testing::kFingerprint);

  // An empty fingerprint still writes its zero length, giving 4 + 31 + 4 = 39 bytes, and the
  // derivation below accepts it and returns a full 32-byte key.
  const auto empty = enc::StorageEncryptionManager::kek_info({});
  ASSERT_EQ(empty.size(), 39u);
  EXPECT_EQ(orvel::base::hex_encode(empty.data() + 35, 4), "00000000");
  const orvel::security::crypto::Bytes master(32, 3);
  EXPECT_EQ(enc::StorageEncryptionManager::_derive_kek(master, {}).size(), 32u);
}

}  // namespace
