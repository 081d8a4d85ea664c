/*
 * Exercises sealing and opening of records, blobs and embeddings, one at a time, in batches,
 * through a reusable opener and from several threads. The fixture sets up a classical store, keeps
 * its metadata rows and recovery key, and reopens it by passphrase, so most tests run on a key
 * recovered from stored rows. Sealed values are bound to a type and an id and carry 28 bytes of
 * nonce and tag; records are base64 text and blobs raw bytes. Opening a record tries the data key
 * first and, after a passphrase unlock, the legacy key on a tag failure. The tests keep malformed
 * input, failed authentication and a locked manager apart by error kind.
 */
#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <span>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/record_cipher.hpp"
#include "storage/encryption_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

namespace enc = orvel::storage;
namespace crypto = orvel::security::crypto;
using crypto::Bytes;
using namespace orvel::testing;

// Shared start of the messages for records that don't open; the cause is appended to it. Blob
// failures use a different wording.
const std::string kOpenFailure = "Decryption failed (wrong key or corrupted data): ";

// A store made by first boot; `passphrase_manager` reopened it by passphrase.
struct SealingFixture : ::testing::Test {
  // The rows and the recovery key stay available so that a test can open the same store a second
  // time, by another route.
  MetadataRows meta;
  std::string recovery;
  // Built with the same low Argon2id cost as the manager that makes the store; with another cost
  // the passphrase would lead to a different key.
  enc::StorageEncryptionManager passphrase_manager{fast_options()};

  void SetUp() override {
    // This manager lives only through the setup, so nothing but the metadata rows and the
    // displayed recovery key is carried over.
    enc::StorageEncryptionManager maker(fast_options());
    const auto result = maker.first_boot_setup(kPassphrase, kSalt, kFingerprint, "off");
    meta.apply(result.metadata_entries());
    recovery = result.recovery_key_display;
    passphrase_manager.unlock_from_password(kPassphrase, kSalt, kFingerprint, unb64(meta.at("wrapped_dek")));
  }
};

TEST_F(SealingFixture, RecordsOpenOnlyForTheirTypeAndId) {
  enc::StorageEncryptionManager& m = passphrase_manager;
  const std::string json = R"({"id": "n1", "content": "caf\u00e9"})";
  const std::string sealed = m.encrypt_record(json, "nodes", "n1");
  // 12 bytes of nonce and 16 of tag are added to the text. The sum is over the decoded bytes,
  // since base64 makes the stored form longer.
  EXPECT_EQ(unb64(sealed).size(), json.size() + 28);
  EXPECT_NE(m.encrypt_record(json, "nodes", "n1"), sealed);  // fresh nonce every time
  EXPECT_EQ(m.decrypt_record(sealed, "nodes", "n1").get_str(), json);

  LogCapture logs;
  // First the type is wrong, then the id. Both are authenticated with the record, so moving a
  // sealed value to another table or row makes it fail like a wrong key.
  for (auto [type, id] : {std::pair{"edges", "n1"}, std::pair{"nodes", "n2"}}) {
    EXPECT_EQ(refusal_of<enc::StorageTagFailure>([&] { m.decrypt_record(sealed, type, id); }),
              kOpenFailure + "Decryption failed: authentication error");
  }
  // A passphrase unlock holds a master key, so each tag failure tried the legacy key once.
  EXPECT_EQ(logs.count(spdlog::level::debug, "[S618] V2 decryption failed for n2 -- attempting V1 fallback"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::debug, "[S618] V1 fallback failed for n2"), 1u);

  // The fields are joined without escaping.
  EXPECT_EQ(enc::StorageEncryptionManager::_build_aad("nodes", "x:y"),
            enc::StorageEncryptionManager::_build_aad("nodes:x", "y"));
  // Since both pairs give the same bytes, a record sealed for one opens for the other. Types and
  // ids that contain a colon are therefore not told apart by this binding alone.
  EXPECT_EQ(m.decrypt_record(m.encrypt_record("{}", "nodes", "x:y"), "nodes:x", "y").get_str(), "{}");

  const std::string empty = m.encrypt_record("", "nodes", "e");
  // An empty record still has its nonce and tag: 28 bytes, which base64 turns into 40 characters.
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(m.decrypt_record(empty, "nodes", "e").size(), 0u);
}

TEST_F(SealingFixture, MalformedRecordsFailWithoutALegacyAttempt) {
  enc::StorageEncryptionManager& m = passphrase_manager;
  // "{}" seals to 30 bytes, which is exactly 40 base64 characters without padding. Cutting one
  // leaves 39, an incomplete last group, hence the padding error in the first case.
  const std::string sealed = m.encrypt_record("{}", "nodes", "n1");
  LogCapture logs;
  struct Case {
    std::string text;
    std::string cause;
  };
  const Case cases[] = {
      {sealed.substr(0, sealed.size() - 1), "Incorrect padding"},
      {"AAAA", "Ciphertext too short: minimum 28 bytes, got 3"},
      {"", "Ciphertext too short: minimum 28 bytes, got 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of<enc::StorageMalformedInput>([&] { m.decrypt_record(c.text, "nodes", "n1"); }),
              kOpenFailure + c.cause);
  }
  // A value that can't be decoded or is too short would fail under the legacy key as well, so only
  // a failed tag leads to the second attempt.
  EXPECT_EQ(logs.count("[S618]"), 0u);
  // Characters outside the alphabet are skipped.
  std::string noisy = sealed;
  // The inserted newline and asterisk are dropped before decoding, so the original 40 characters
  // remain and the tag still matches.
  noisy.insert(10, "\n*");
  EXPECT_EQ(m.decrypt_record(noisy, "nodes", "n1").get_str(), "{}");
}

TEST_F(SealingFixture, LegacyRecordsOpenAfterAPassphraseUnlockOnly) {
  // A record of the oldest scheme: sealed directly under the legacy key.
  const crypto::SecureBuffer v1_key = passphrase_manager._derive_v1_key(kPassphrase, kSalt);
  // Built with the same type and id binding that the manager uses, so the key is the only thing
  // that sets this record apart from a current one.
  const Bytes blob = crypto::encrypt_aes_gcm("{\"v\": 1}", v1_key, enc::StorageEncryptionManager::_build_aad("nodes", "old"));
  const std::string sealed = orvel::base::base64_encode(blob.data(), blob.size());

  LogCapture logs;
  // The data key fails first and the legacy key then opens the record. The caller sees only the
  // text; the log line is the sole sign of the older scheme.
  EXPECT_EQ(passphrase_manager.decrypt_record(sealed, "nodes", "old").get_str(), "{\"v\": 1}");
  EXPECT_EQ(logs.count(spdlog::level::info, "[S618] V1 fallback succeeded for old -- database contains mixed"), 1u);

  enc::StorageEncryptionManager recovered(fast_options());
  // A recovery unlock involves no passphrase, so there is no master key and no legacy key to fall
  // back on. The very same record now ends in a tag failure.
  recovered.unlock_from_recovery(recovery, unb64(meta.at("wrapped_dek_recovery")));
  EXPECT_THROW(recovered.decrypt_record(sealed, "nodes", "old"), enc::StorageTagFailure);
  // A passphrase-unlocked manager re-activated without a master key loses the legacy key too.
  passphrase_manager.unlock_from_recovery(recovery, unb64(meta.at("wrapped_dek_recovery")));
  EXPECT_THROW(passphrase_manager.decrypt_record(sealed, "nodes", "old"), enc::StorageTagFailure);

  // A 1.0 store: the legacy key is the data key, with no retry.
  enc::StorageEncryptionManager v1(fast_options());
  // The legacy key is handed over directly and no envelope is involved, which is why the manager
  // is unlocked and yet reports no envelope version.
  v1.unlock_from_v1_key(v1_key);
  EXPECT_TRUE(v1.is_unlocked());
  EXPECT_FALSE(v1.envelope_version());
  EXPECT_EQ(v1.decrypt_record(sealed, "nodes", "old").get_str(), "{\"v\": 1}");
  logs.clear();
  // The reverse direction: a record sealed under the data key of the newer store can't be opened
  // with the legacy key.
  EXPECT_THROW(v1.decrypt_record(passphrase_manager.encrypt_record("{}", "nodes", "new"), "nodes", "new"),
               enc::StorageTagFailure);
  EXPECT_EQ(logs.count("[S618]"), 0u);
}

// What opening gave: the text, or the error kind and message.
std::string outcome_of(const std::function<crypto::SecureContent()>& open) {
  // The specific kinds are caught before the general one, which would otherwise swallow them. The
  // prefix keeps the kind in the result, so comparing two strings compares both kind and message.
  try {
    return "text: " + open().get_str();
  } catch (const enc::StorageTagFailure& e) {
    return std::string("tag: ") + e.what();
  } catch (const enc::StorageMalformedInput& e) {
    return std::string("malformed: ") + e.what();
  } catch (const enc::StorageEncryptionRefused& e) {
    return std::string("refused: ") + e.what();
  } catch (const enc::StorageEncryptionError& e) {
    return std::string("other: ") + e.what();
  }
}

TEST_F(SealingFixture, RecordOpenerAnswersAsDecryptRecordAcrossARun) {
  enc::StorageEncryptionManager& m = passphrase_manager;
  const crypto::SecureBuffer v1_key = m._derive_v1_key(kPassphrase, kSalt);
  const Bytes legacy_blob = crypto::encrypt_aes_gcm("{\"v\": 1}", v1_key, enc::StorageEncryptionManager::_build_aad("nodes", "old"));
  const std::string sealed = m.encrypt_record(R"({"id": "n1"})", "nodes", "n1");
  std::string noisy = sealed;
  noisy.insert(10, "\n*");
  struct Row {
    std::string text, id;
  };
  // Good rows between failures: the kept key schedule must open them after a
  // tag failure, a malformed value and a legacy record.
  const Row rows[] = {{sealed, "n1"},
                      {sealed, "n2"},
                      {"AAAA", "n1"},
                      {sealed, "n1"},
                      {"", "n1"},
                      {sealed.substr(0, sealed.size() - 1), "n1"},
                      {orvel::base::base64_encode(legacy_blob.data(), legacy_blob.size()), "old"},
                      {noisy, "n1"},
                      {m.encrypt_record("", "nodes", "e"), "e"},
                      {m.encrypt_record(std::string(5000, 'x'), "nodes", "big"), "big"},
                      {sealed, "n1"}};
  std::vector<std::string> expected;
  // `decrypt_record` sets the expected outcome of each row, failures included, so the opener is
  // held to the same behaviour and not to a hand-written list.
  for (const auto& r : rows) expected.push_back(outcome_of([&] { return m.decrypt_record(r.text, "nodes", r.id); }));
  // Two fixed outcomes, the plain record and the legacy one at index 6, keep the comparison
  // meaningful: without them both paths could fail in the same way and still agree.
  EXPECT_EQ(expected[0], R"(text: {"id": "n1"})");
  EXPECT_EQ(expected[6], R"(text: {"v": 1})");
  {
    // One opener handles the whole run, which is the point: a failure or a legacy record in one
    // row must leave nothing behind that affects the next. It is gone before the manager is
    // locked.
    enc::StorageEncryptionManager::RecordOpener opener(m);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      EXPECT_EQ(outcome_of([&] { return opener.open(rows[i].text, "nodes", rows[i].id); }), expected[i]) << i;
    }
  }
  // A locked manager refuses every row, as decrypt_record does.
  m.lock();
  // Creating an opener on a locked manager does not throw; the refusal comes when a record is
  // opened.
  enc::StorageEncryptionManager::RecordOpener locked(m);
  EXPECT_EQ(outcome_of([&] { return locked.open(sealed, "nodes", "n1"); }),
            "refused: Storage encryption not unlocked -- call unlock first");
}

TEST_F(SealingFixture, BlobsAndEmbeddingsThroughTheRecordCipher) {
  enc::StorageEncryptionManager& m = passphrase_manager;
  const Bytes plain(1536, 0x42);
  const Bytes sealed = m.encrypt_blob(plain, "nodes.embedding", "n1");
  // Blobs are not base64 encoded, so the stored size is just the plain size plus 28: 1564 bytes
  // for 1536.
  EXPECT_EQ(sealed.size(), plain.size() + 28);
  EXPECT_EQ(m.decrypt_blob(sealed, "nodes.embedding", "n1"), plain);
  EXPECT_EQ(refusal_of<enc::StorageTagFailure>([&] { m.decrypt_blob(sealed, "nodes.embedding", "n2"); }),
            "Blob decryption failed (wrong key or corrupted data): Decryption failed: authentication error");
  // 27 bytes is one short of nonce plus tag. It is reported as malformed, not as a failed
  // authentication.
  EXPECT_EQ(refusal_of<enc::StorageMalformedInput>([&] { m.decrypt_blob(Bytes(27), "nodes.embedding", "n1"); }),
            "Blob decryption failed (wrong key or corrupted data): Ciphertext too short: minimum 28 bytes, got 27");

  const std::vector<float> vector{0.25f, -1.5f, 3.0f};
  // The embedding helpers take the `RecordCipher` interface, so the manager is passed through a
  // pointer to that base.
  enc::RecordCipher* cipher = &m;
  const auto packed = enc::pack_embedding(vector, cipher, "n1");
  ASSERT_TRUE(packed && enc::is_encrypted_embedding(*packed));
  EXPECT_EQ(enc::unpack_embedding(*packed, cipher, "n1"), vector);
  // Here a wrong id gives an empty result, where `decrypt_blob` throws. Callers of this helper
  // have to test the result instead of catching an error.
  EXPECT_FALSE(enc::unpack_embedding(*packed, cipher, "n2"));
}

// Many values at once (on several threads past a few thousand) are sealed
// and opened exactly as one at a time: each blob opens alone for its type
// and id, every nonce is fresh, and a blob that does not open leaves only
// its own place empty.
TEST_F(SealingFixture, ConcurrencyManyBlobsAtOnceAreSealedAndOpenedAsOneAtATime) {
  enc::StorageEncryptionManager& m = passphrase_manager;
  const std::string type = "switch_identities";
  // Covers the empty batch, a single value, a mid-sized batch and one large enough to be split
  // over threads. The uneven 2047 and 6001 don't divide into equal shares for two or four threads.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{6001}}) {
    SCOPED_TRACE(n);
    std::vector<std::string> texts;
    // Up to four leading x's vary the lengths, and the index makes each text different, so a
    // result put in the wrong place would be noticed.
    for (std::size_t i = 0; i < n; ++i) texts.push_back(std::string(i % 5, 'x') + "record " + std::to_string(i));
    // The views point into `texts`, which must not grow or change while they are in use.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    const std::vector<Bytes> sealed = m.encrypt_blobs(views, type, "m1");
    ASSERT_EQ(sealed.size(), n);
    std::set<Bytes> nonces;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(sealed[i].size(), texts[i].size() + 28);
      // Opened with the single-blob call, so what the batch wrote has to be readable without it.
      ASSERT_EQ(m.decrypt_blob(sealed[i], type, "m1"), Bytes(texts[i].begin(), texts[i].end()));
      // The nonce is the first 12 bytes. Collecting them in a set exposes a repeat, which under
      // one AES-GCM key would break the protection of both values.
      nonces.insert(Bytes(sealed[i].begin(), sealed[i].begin() + 12));
    }
    EXPECT_EQ(nonces.size(), n);

    // Sealed one at a time, opened at once, with a bad blob here and there.
    std::vector<Bytes> blobs;
    for (std::size_t i = 0; i < n; ++i) blobs.push_back(m.encrypt_blob(crypto::ByteView(texts[i]), type, "m1"));
    std::set<std::size_t> bad;
    if (n > 0) {
      // One blob gets a flipped bit in its tag and another is cut to 27 bytes, so both kinds of
      // failure occur in one batch. With 2047 blobs they are numbers 1023 and 2046. With one blob
      // both changes hit index 0, and the set still counts it once.
      blobs[n / 2].back() ^= 1;
      bad.insert(n / 2);
      blobs[n - 1].resize(27);
      bad.insert(n - 1);
    }
    // Made after the damage, because each span fixes its size when created and would otherwise
    // still cover the bytes cut off above.
    const std::vector<std::span<const std::uint8_t>> spans(blobs.begin(), blobs.end());
    const auto opened = m.decrypt_blobs(spans, type, "m1");
    ASSERT_EQ(opened.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      // The batch reports a failure as an empty place instead of throwing, and positions are kept,
      // so one bad blob does not cost the caller the others.
      if (bad.contains(i)) {
        EXPECT_FALSE(opened[i]) << i;
      } else {
        ASSERT_TRUE(opened[i]) << i;
        EXPECT_EQ(*opened[i], Bytes(texts[i].begin(), texts[i].end()));
      }
    }
    // Under another id no blob opens, which leaves n empty places; for the empty batch that is
    // zero.
    const auto for_another = m.decrypt_blobs(spans, type, "m2");
    EXPECT_EQ(std::count(for_another.begin(), for_another.end(), std::nullopt), static_cast<std::ptrdiff_t>(n));
  }
  m.lock();
  const std::vector<std::string_view> one = {"record"};
  EXPECT_THROW(m.encrypt_blobs(one, type, "m1"), enc::StorageEncryptionRefused);
  const std::vector<std::span<const std::uint8_t>> none;
  // Even an empty list is refused. The lock state is checked before the amount of work, so a
  // caller can't mistake a locked manager for an empty result.
  EXPECT_THROW(m.decrypt_blobs(none, type, "m1"), enc::StorageEncryptionRefused);
}

TEST_F(SealingFixture, EverythingIsRefusedAfterLockOrWipe) {
  enc::StorageEncryptionManager& m = passphrase_manager;
  const std::string sealed = m.encrypt_record("{}", "nodes", "n1");
  const Bytes blob = m.encrypt_blob(Bytes(4, 1), "nodes.embedding", "n1");
  const std::string refusal = "Storage encryption not unlocked -- call unlock first";
  for (int round = 0; round < 2; ++round) {
    // The first round locks and the second wipes the manager that is already locked, so wiping
    // must neither fail in that state nor change the refusal.
    round == 0 ? m.lock() : m.wipe();
    EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.encrypt_record("{}", "nodes", "n1"); }), refusal);
    // The text would not decode, yet the answer is the refusal: the lock is checked before the
    // input is looked at.
    EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.decrypt_record("not even base64", "nodes", "n1"); }),
              refusal);
    EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.encrypt_blob(Bytes(4, 1), "nodes.embedding", "n1"); }),
              refusal);
    EXPECT_EQ(refusal_of<enc::StorageEncryptionRefused>([&] { m.decrypt_blob(blob, "nodes.embedding", "n1"); }), refusal);
  }
  // A manager that was never unlocked refuses in the same way as one that was locked again.
  enc::StorageEncryptionManager fresh(fast_options());
  EXPECT_THROW(fresh.encrypt_record("{}", "nodes", "n1"), enc::StorageEncryptionRefused);
}

TEST_F(SealingFixture, ConcurrencySealingAndOpeningOnManyThreads) {
  enc::StorageEncryptionManager& m = passphrase_manager;
  // The workers only count failures and the main thread checks the sum after joining, so no test
  // assertion runs inside a thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Thread and index together give each call its own id, so a value mixed up between threads
        // would fail its tag or differ in content.
        const std::string id = std::to_string(t) + ":" + std::to_string(i);
        const std::string json = "{\"n\": " + std::to_string(i) + "}";
        // The fill byte wraps past 255, so round 299 uses 43. The comparison below uses the same
        // conversion.
        const Bytes blob = m.encrypt_blob(Bytes(64, static_cast<std::uint8_t>(i)), "nodes.embedding", id);
        if (m.decrypt_record(m.encrypt_record(json, "nodes", id), "nodes", id).get_str() != json ||
            m.decrypt_blob(blob, "nodes.embedding", id) != Bytes(64, static_cast<std::uint8_t>(i))) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(SealingFixture, ConcurrencyLockDuringSealingEndsCleanly) {
  // Locking while calls are in flight is not how the store uses the manager,
  // but it must not tear a key out from under a call: each call either
  // completes under the key it started with or is refused.
  enc::StorageEncryptionManager& m = passphrase_manager;
  std::atomic<int> started{0}, sealed{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      ++started;
      // The count is only an upper bound that stops the test from hanging. A thread that ran
      // through it would never be refused, and the final count of four would then fail.
      for (int i = 0; i < 1'000'000; ++i) {
        try {
          m.encrypt_blob(Bytes(256, 7), "nodes.embedding", "n");
          ++sealed;
        } catch (const enc::StorageEncryptionRefused&) {
          // Each thread leaves at its first refusal, so it adds exactly one, and four threads give
          // four.
          ++refused;
          return;
        } catch (...) {
          // Anything other than a refusal, such as a failure from a key that vanished in mid-call,
          // ends up here and must stay at zero.
          ++other;
          return;
        }
      }
    });
  }
  while (started.load() < 4 || sealed.load() < 100) std::this_thread::yield();
  // Called once the four threads are running and at least 100 blobs have been sealed, so the lock
  // arrives amid ongoing work and not before it starts.
  m.lock();
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(refused.load(), 4);
}

}  // namespace
