/*
 * Checks AES-256-GCM sealing and opening through three routes: the free functions, the AESCipher
 * object, and the metadata-bound and double-sealed forms built on the same blob. A blob is a
 * 12-byte nonce, the ciphertext and a 16-byte tag, and many checks rest on those offsets and on
 * the 28 bytes they add. Blobs are often sealed by one route and opened by another, so the routes
 * must stay byte-compatible. Error tests pin the exact message and exception type, and so also the
 * order in which key, length and tag are tested. The last tests share one cipher between threads,
 * and wipe it while it is in use.
 */
#include "orvel/security/crypto/symmetric.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <exception>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvel/base/digest.hpp"
#include "security_crypto/crypto_test_util.hpp"

namespace crypto = orvel::security::crypto;
using crypto::ByteView;
using crypto::Bytes;

namespace {

Bytes unhex(const std::string& h) { return orvel::base::hex_decode(h); }
using crypto::testing::hex;
// Gives a repeatable 32-byte key; different fill values give different keys, which the wrong-key
// and two-key cases rely on.
Bytes key_of(std::uint8_t fill) { return Bytes(32, fill); }

using crypto::testing::error_of;
using crypto::testing::has_nested_cause;

// Expected word for word wherever a tag check fails, whether through the free function, the cipher
// object, metadata or double sealing, so these paths must keep the same text.
const std::string kAuthFailure = "Decryption failed: authentication error";

// McGrew & Viega GCM test cases 13-16 (the AES-256 cases of NIST SP 800-38D's
// reference vectors).
struct GcmVector {
  const char* name;
  const char* key;
  // 24 hex digits: the 12 nonce bytes that open the blob.
  const char* iv;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  // 32 hex digits: the 16 tag bytes that end the blob.
  const char* tag;
};

// Fields are hex text, so they can be joined and compared without conversion. The last case has 60
// bytes of plaintext, not a multiple of the 16-byte block, and 20 bytes of associated data, so it
// also covers a partial final block.
const GcmVector kGcmVectors[] = {
    {"case13_empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14_one_block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15_no_aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case16_with_aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

}  // namespace

// ---------------------------------------------------------------------------
// Known answers and the blob layout

TEST(AesGcmKnownAnswer, SealsAndOpensTheStandardVectors) {
  for (const GcmVector& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const Bytes key = unhex(v.key), iv = unhex(v.iv), pt = unhex(v.plaintext), aad = unhex(v.aad);
    // Joining the hex fields spells out the blob layout: nonce, ciphertext, tag. For the last case
    // that is 12 + 60 + 16 = 88 bytes.
    const std::string expected = std::string(v.iv) + v.ciphertext + v.tag;

    const Bytes blob = crypto::encrypt_aes_gcm(pt, key, aad, ByteView(iv));
    EXPECT_EQ(hex(blob), expected);
    EXPECT_EQ(blob.size(), pt.size() + 28);
    EXPECT_EQ(hex(crypto::decrypt_aes_gcm(blob, key, aad)), v.plaintext);

    crypto::AESCipher cipher(key);
    EXPECT_EQ(hex(cipher.encrypt(pt, aad, ByteView(iv))), expected);
    // Opens the reference blob rather than the cipher's own output, so a mistake made alike in
    // sealing and opening can't cancel out.
    EXPECT_EQ(hex(cipher.decrypt(unhex(expected), aad)), v.plaintext);
  }
}

TEST(AesGcmBlob, EmptyPlaintextIs28BytesAndOpensEmpty) {
  const Bytes key = key_of(7);
  const Bytes blob = crypto::encrypt_aes_gcm("", key);
  ASSERT_EQ(blob.size(), 28u);
  EXPECT_TRUE(crypto::decrypt_aes_gcm(blob, key).empty());
}

TEST(AesGcmBlob, RandomNoncesDifferGivenNoncesRepeat) {
  const Bytes key = key_of(1);
  const Bytes a = crypto::encrypt_aes_gcm("same text", key);
  const Bytes b = crypto::encrypt_aes_gcm("same text", key);
  // Same key and same text: only the fresh nonce of each call makes the blobs differ, and both
  // must still open.
  EXPECT_NE(a, b);
  EXPECT_EQ(crypto::decrypt_aes_gcm(a, key).str(), "same text");
  EXPECT_EQ(crypto::decrypt_aes_gcm(b, key).str(), "same text");

  // With the nonce supplied, nothing random is left, so equal inputs must give identical blobs.
  // The known-answer test depends on this.
  const Bytes nonce(12, 0x42);
  EXPECT_EQ(crypto::encrypt_aes_gcm("same text", key, {}, ByteView(nonce)),
            crypto::encrypt_aes_gcm("same text", key, {}, ByteView(nonce)));
}

// A GCM nonce used twice under one key exposes the XOR of the two plaintexts and undermines the
// tag, so repeats are looked for directly.
TEST(AesGcmBlob, RandomNoncesNeverRepeat) {
  const Bytes key = key_of(1);
  crypto::AESCipher cipher(key);
  std::set<Bytes> nonces;
  for (int i = 0; i < 1000; ++i) {
    // Even steps use the free function and odd steps the object, under the same key, so a nonce
    // shared between the two routes would show up as well.
    const Bytes blob = (i % 2 == 0) ? crypto::encrypt_aes_gcm("", key) : cipher.encrypt("");
    nonces.insert(Bytes(blob.begin(), blob.begin() + 12));
  }
  // The set drops duplicates, so a single repeated nonce would leave 999 entries or fewer.
  EXPECT_EQ(nonces.size(), 1000u);
}

// A forked child starts with a copy of the parent's memory, including any random state or nonces
// prepared in advance. Using that copy unchanged would make both processes seal with the same
// nonce under the same key.
TEST(AesGcmBlob, ForkedChildNeverUsesItsParentsNonces) {
  const Bytes key = key_of(1);
  (void)crypto::encrypt_aes_gcm("warm up", key);  // the parent has nonces in hand
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Empties the stdio buffers first, so the child inherits no pending output that it could print a
  // second time.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Bytes blob = crypto::encrypt_aes_gcm("child", key);
    const bool ok = write(fds[1], blob.data(), 12) == 12;
    // Leaves without running exit handlers or the rest of the test program, which belong to the
    // parent.
    _exit(ok ? 0 : 1);
  }
  // With the parent's write end closed, the read below returns end of file if the child dies
  // without writing, instead of blocking forever.
  close(fds[1]);
  // Sealed after the fork, so parent and child each take their first nonce since the split; these
  // are the two that would collide.
  const Bytes parent_blob = crypto::encrypt_aes_gcm("parent", key);
  Bytes child_nonce(12);
  ASSERT_EQ(read(fds[0], child_nonce.data(), 12), 12);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(child_nonce, Bytes(parent_blob.begin(), parent_blob.begin() + 12));
}

// Crosses the two forms: a blob sealed without associated data is opened with an empty string, and
// the reverse.
TEST(AesGcmBlob, AbsentAndEmptyAssociatedDataAreTheSame) {
  const Bytes key = key_of(2);
  const std::string empty;
  const Bytes sealed_without = crypto::encrypt_aes_gcm("x", key);
  const Bytes sealed_with_empty = crypto::encrypt_aes_gcm("x", key, empty);
  EXPECT_EQ(crypto::decrypt_aes_gcm(sealed_without, key, empty).str(), "x");
  EXPECT_EQ(crypto::decrypt_aes_gcm(sealed_with_empty, key).str(), "x");
}

TEST(AesGcmBlob, EveryTamperingFailsAuthentication) {
  const Bytes key = key_of(3);
  const Bytes other_key = key_of(4);
  const std::string aad = "record:abc";
  const Bytes blob = crypto::encrypt_aes_gcm("attack at dawn", key, aad);
  // The 14-byte text gives a blob of 12 + 14 + 16 = 42 bytes, so the tag starts at offset 26 and
  // the last ciphertext byte is at 25.
  const std::size_t tag_start = blob.size() - 16;

  struct Case {
    const char* name;
    Bytes blob;
    Bytes key;
    std::string aad;
  };
  // Works on a copy, so each case differs from the valid blob only in the bits of the mask.
  auto flipped = [&](std::size_t offset, std::uint8_t mask) {
    Bytes b = blob;
    b[offset] ^= mask;
    return b;
  };
  // 41 bytes remain, still above the 28-byte minimum, so this case reaches the tag check instead
  // of the length check.
  Bytes shorter(blob.begin(), blob.end() - 1);
  Bytes longer = blob;
  longer.push_back(0);
  const std::vector<Case> cases = {
      {"nonce first bit", flipped(0, 0x01), key, aad},
      {"nonce last bit", flipped(11, 0x80), key, aad},
      {"ciphertext bit", flipped(12, 0x01), key, aad},
      {"ciphertext last byte", flipped(tag_start - 1, 0x10), key, aad},
      {"tag first bit", flipped(tag_start, 0x01), key, aad},
      {"tag last bit", flipped(blob.size() - 1, 0x80), key, aad},
      {"byte removed", shorter, key, aad},
      {"byte added", longer, key, aad},
      {"other key", blob, other_key, aad},
      {"other associated data", blob, key, "record:abd"},
      {"associated data missing", blob, key, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true, so the check below passes only if the helper really reports that there is no
    // nested cause.
    bool nested = true;
    EXPECT_EQ(error_of<crypto::AuthenticationError>([&] { crypto::decrypt_aes_gcm(c.blob, c.key, c.aad); }, &nested),
              kAuthFailure);
    EXPECT_FALSE(nested) << "an authentication failure carries no cause";
    crypto::AESCipher cipher(c.key);
    EXPECT_EQ(error_of<crypto::AuthenticationError>([&] { cipher.decrypt(c.blob, c.aad); }), kAuthFailure);
  }
}

TEST(AesGcmErrors, LengthMessagesAndTheirOrder) {
  const Bytes good_key = key_of(5);
  const Bytes short_key(16, 0);
  const Bytes blob27(27, 0);

  // The key is tested first, even when the blob is too short as well.
  EXPECT_EQ(error_of<crypto::InvalidKeyError>([&] { crypto::encrypt_aes_gcm("x", short_key); }),
            "Key must be 32 bytes (256 bits), got 16 bytes");
  EXPECT_EQ(error_of<crypto::InvalidKeyError>([&] { crypto::decrypt_aes_gcm(blob27, short_key); }),
            "Key must be 32 bytes (256 bits), got 16 bytes");
  EXPECT_EQ(error_of<crypto::InvalidKeyError>([&] { crypto::AESCipher c(Bytes(31, 1)); }),
            "Key must be 32 bytes (256 bits), got 31 bytes");
  EXPECT_NO_THROW(crypto::validate_key(Bytes(32, 0)));

  // The minimum is a 12-byte nonce plus a 16-byte tag around an empty ciphertext.
  EXPECT_EQ(error_of<crypto::DecryptionError>([&] { crypto::decrypt_aes_gcm(blob27, good_key); }),
            "Ciphertext too short: minimum 28 bytes, got 27");
  // A blob too short to hold a tag is malformed, not a tag failure.
  try {
    // The message alone doesn't prove the type, so the exception is caught by hand. The handler
    // for the narrower type stands first, because a DecryptionError handler ahead of it would also
    // take the types derived from it.
    crypto::decrypt_aes_gcm(blob27, good_key);
  } catch (const crypto::AuthenticationError&) {
    ADD_FAILURE() << "too short a blob reported as a tag failure";
  } catch (const crypto::DecryptionError&) {
  }
  crypto::AESCipher cipher(good_key);
  EXPECT_EQ(error_of<crypto::DecryptionError>([&] { cipher.decrypt(blob27); }),
            "Ciphertext too short: minimum 28 bytes, got 27");
  // 28 bytes pass the length test and fail on the tag.
  EXPECT_EQ(error_of<crypto::DecryptionError>([&] { crypto::decrypt_aes_gcm(Bytes(28, 0), good_key); }),
            kAuthFailure);

  bool nested = true;
  // The view points at a temporary array that lives until the end of the call, so the view must
  // not be kept beyond it.
  EXPECT_EQ(error_of<crypto::EncryptionError>(
                [&] { crypto::encrypt_aes_gcm("x", good_key, {}, ByteView(Bytes(8, 0))); }, &nested),
            "Nonce must be 12 bytes, got 8");
  // A wrong nonce length is reported directly, unlike the failure of a wiped cipher, which carries
  // a nested cause.
  EXPECT_FALSE(nested);
  EXPECT_EQ(error_of<crypto::EncryptionError>([&] { cipher.encrypt("x", {}, ByteView(Bytes(16, 0))); }),
            "Nonce must be 12 bytes, got 16");

  // Every kind is a SymmetricCipherError.
  EXPECT_THROW(crypto::decrypt_aes_gcm(blob27, good_key), crypto::SymmetricCipherError);
  EXPECT_THROW(crypto::validate_key(short_key), crypto::SymmetricCipherError);
}

TEST(AesGcmEncryptedData, SplitsAndJoinsBlobs) {
  const Bytes blob = crypto::encrypt_aes_gcm("hello", key_of(6));
  const auto parts = crypto::EncryptedData::from_bytes(blob);
  EXPECT_EQ(parts.nonce.size(), 12u);
  // The ciphertext part keeps the tag: "hello" gives a 33-byte blob, split into 12 and 21 (5 of
  // text and 16 of tag).
  EXPECT_EQ(parts.ciphertext.size(), blob.size() - 12);
  EXPECT_EQ(parts.to_bytes(), blob);
  EXPECT_EQ(parts, crypto::EncryptedData::from_bytes(blob));
  // Splitting checks only the length; nothing is authenticated until the parts are decrypted.
  EXPECT_NO_THROW(crypto::EncryptedData::from_bytes(Bytes(28, 0)));
  EXPECT_EQ(error_of<crypto::DecryptionError>([] { crypto::EncryptedData::from_bytes(Bytes(27, 0)); }),
            "Encrypted data too short");
}

TEST(AesGcmKey, GeneratedKeysAre32RandomBytes) {
  const auto a = crypto::generate_symmetric_key();
  const auto b = crypto::generate_symmetric_key();
  EXPECT_EQ(a.size(), 32u);
  // Two independent 256-bit draws are equal with a chance of one in 2^256, so a match means the
  // generator is not random.
  EXPECT_FALSE(crypto::constant_time_equal(a, b));
}

// ---------------------------------------------------------------------------
// AESCipher

TEST(AesCipher, BlobsMoveBetweenObjectAndFreeFunctions) {
  const Bytes key = key_of(8);
  crypto::AESCipher cipher(key);
  EXPECT_EQ(crypto::decrypt_aes_gcm(cipher.encrypt("one", "ad"), key, "ad").str(), "one");
  EXPECT_EQ(cipher.decrypt(crypto::encrypt_aes_gcm("two", key, "ad"), "ad").str(), "two");

  const Bytes nonce(12, 9);
  const Bytes blob = cipher.encrypt("three", {}, ByteView(nonce));
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12), nonce);
  EXPECT_EQ(blob, cipher.encrypt("three", {}, ByteView(nonce)));
}

TEST(AesCipher, HoldsItsOwnCopyOfTheKey) {
  Bytes key = key_of(10);
  crypto::AESCipher cipher(key);
  const Bytes blob = cipher.encrypt("secret");
  // If the cipher only referred to the caller's buffer, it would now hold a different key and the
  // decryption below would fail its tag check.
  std::fill(key.begin(), key.end(), 0);  // the caller wipes its buffer
  EXPECT_EQ(cipher.decrypt(blob).str(), "secret");
}

TEST(AesCipher, WipedCipherRefusesToWork) {
  const Bytes key = key_of(11);
  crypto::AESCipher cipher(key);
  const Bytes blob = cipher.encrypt("before");
  cipher.secure_wipe();
  EXPECT_TRUE(cipher.wiped());

  // Starts as false, so the later check proves that a cause was attached.
  bool nested = false;
  const std::string enc = error_of<crypto::EncryptionError>([&] { cipher.encrypt("after"); }, &nested);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // word "wiped" may then stand anywhere in the message.
  EXPECT_EQ(enc.rfind("Encryption failed: ", 0), 0u) << enc;
  EXPECT_NE(enc.find("wiped"), std::string::npos) << enc;
  EXPECT_TRUE(nested);
  const std::string dec = error_of<crypto::DecryptionError>([&] { cipher.decrypt(blob); });
  EXPECT_EQ(dec.rfind("Decryption failed: ", 0), 0u) << dec;
  EXPECT_NE(dec.find("wiped"), std::string::npos) << dec;
  // The length is tested before the wiped state, so a blob that is too short gets the same message
  // as on a live cipher.
  EXPECT_EQ(error_of<crypto::DecryptionError>([&] { cipher.decrypt(Bytes(27, 0)); }),
            "Ciphertext too short: minimum 28 bytes, got 27");
  EXPECT_THROW(cipher.encrypt_with_metadata("x", orvel::base::Json::object()), crypto::EncryptionError);
  // Wiping twice is allowed, so cleanup code need not track whether it has already run.
  EXPECT_NO_THROW(cipher.secure_wipe());
  // The free function still opens the blob under the key.
  EXPECT_EQ(crypto::decrypt_aes_gcm(blob, key).str(), "before");
}

// The key moves to the new object and the source must count as wiped, refusing to seal rather than
// working with an emptied key.
TEST(AesCipher, MovedFromCipherIsWiped) {
  crypto::AESCipher a(key_of(12));
  crypto::AESCipher b(std::move(a));
  EXPECT_TRUE(a.wiped());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_THROW(a.encrypt("x"), crypto::EncryptionError);
  EXPECT_EQ(b.decrypt(b.encrypt("x")).str(), "x");
}

// ---------------------------------------------------------------------------
// Metadata-bound sealing

TEST(AesCipherMetadata, MetadataBytesAreSortedPythonLayoutAscii) {
  using orvel::base::Json;
  EXPECT_EQ(crypto::metadata_bytes(Json::object()), Bytes({'{', '}'}));

  // Keys go in out of order at both levels, so the expected text shows that nested objects are
  // sorted too. It also fixes the space after each colon and comma, and the escape that replaces
  // the two UTF-8 bytes of the accented letter.
  Json meta = Json::object();
  meta["b"] = 1;
  meta["a"] = "caf\xc3\xa9";
  Json nested = Json::object();
  nested["z"] = true;
  nested["y"] = nullptr;
  meta["n"] = nested;
  meta["f"] = 0.5;
  meta["l"] = Json::array({1, "x"});
  const Bytes bytes = crypto::metadata_bytes(meta);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            R"({"a": "caf\u00e9", "b": 1, "f": 0.5, "l": [1, "x"], "n": {"y": null, "z": true}})");
}

TEST(AesCipherMetadata, OpensOnlyWithTheExactBytes) {
  using orvel::base::Json;
  crypto::AESCipher cipher(key_of(13));
  Json meta = Json::object();
  meta["node"] = "abc";
  meta["kind"] = "fact";
  const auto sealed = cipher.encrypt_with_metadata("plain", meta);
  EXPECT_EQ(std::string(sealed.metadata_bytes.begin(), sealed.metadata_bytes.end()),
            R"({"kind": "fact", "node": "abc"})");
  EXPECT_EQ(cipher.decrypt_with_metadata(sealed.ciphertext, sealed.metadata_bytes).str(), "plain");
  // The metadata bytes are plain associated data, so the free function can open the blob with the
  // same key.
  EXPECT_EQ(crypto::decrypt_aes_gcm(sealed.ciphertext, key_of(13), sealed.metadata_bytes).str(), "plain");

  // Both texts describe the same map, one without spaces and one in another key order. The tag
  // covers bytes, not meaning, so callers must keep the returned metadata bytes instead of writing
  // the map out again.
  for (const char* other : {R"({"kind":"fact","node":"abc"})", R"({"node": "abc", "kind": "fact"})"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(error_of<crypto::DecryptionError>([&] { cipher.decrypt_with_metadata(sealed.ciphertext, other); }),
              kAuthFailure);
  }
}

TEST(AesCipherMetadata, MetadataWithoutJsonFormFailsBeforeSealing) {
  using orvel::base::Json;
  crypto::AESCipher cipher(key_of(14));
  Json meta = Json::object();
  // Text that is not UTF-8 has no JSON form; written as U+FFFD it would let
  // two different maps bind the same bytes.
  Json nested = Json::object();
  // 0xFF never occurs in valid UTF-8. The value sits in an object inside an array, so the check
  // has to reach nested values.
  nested["bad"] = std::string("\xff\xfe");
  meta["ok"] = Json::array({nested});
  EXPECT_THROW(cipher.encrypt_with_metadata("x", meta), orvel::base::UnicodeError);
  Json bad_key = Json::object();
  // Keys must pass the same check as values.
  bad_key[std::string("k\xff")] = 1;
  EXPECT_THROW(crypto::metadata_bytes(bad_key), orvel::base::UnicodeError);
}

// ---------------------------------------------------------------------------
// Double sealing

TEST(DoubleSealing, RoundTripsAndNestsTwoBlobs) {
  const Bytes key1 = key_of(20), key2 = key_of(21);
  const std::string plaintext = "two layers";
  const Bytes blob = crypto::double_encrypt(plaintext, key1, key2, "ad");
  // Each layer adds 28 bytes: the 10-byte text becomes 38 after the inner layer and 66 after the
  // outer.
  EXPECT_EQ(blob.size(), plaintext.size() + 56);
  EXPECT_EQ(crypto::double_decrypt(blob, key1, key2, "ad").str(), plaintext);

  // By hand: the outer layer under key2 with the associated data, the inner
  // under key1 without.
  const auto inner = crypto::decrypt_aes_gcm(blob, key2, "ad");
  EXPECT_EQ(inner.size(), plaintext.size() + 28);
  EXPECT_EQ(crypto::decrypt_aes_gcm(inner, key1).str(), plaintext);

  // With the keys swapped, the outer layer is opened with the wrong key and already fails there.
  EXPECT_EQ(error_of<crypto::DecryptionError>([&] { crypto::double_decrypt(blob, key2, key1, "ad"); }),
            kAuthFailure);
  EXPECT_EQ(error_of<crypto::DecryptionError>([&] { crypto::double_decrypt(blob, key1, key2); }), kAuthFailure);

  // Equal keys for both layers are accepted, not rejected as a mistake.
  const Bytes same = crypto::double_encrypt("x", key1, key1);
  EXPECT_EQ(crypto::double_decrypt(same, key1, key1).str(), "x");
}

TEST(DoubleSealing, KeyErrorsNameTheFirstBadKey) {
  const Bytes good = key_of(22);
  EXPECT_EQ(error_of<crypto::InvalidKeyError>([&] { crypto::double_encrypt("x", good, Bytes(16, 0)); }),
            "Key must be 32 bytes (256 bits), got 16 bytes");
  // Both keys are bad here; the 5 in the message shows that the first one is reported.
  EXPECT_EQ(error_of<crypto::InvalidKeyError>([&] { crypto::double_encrypt("x", Bytes(5, 0), Bytes(16, 0)); }),
            "Key must be 32 bytes (256 bits), got 5 bytes");
}

// ---------------------------------------------------------------------------
// Concurrency: the free functions are stateless and one AESCipher may be
// shared.

TEST(CryptoConcurrency, SealAndOpenFromManyThreads) {
  const Bytes key = key_of(30);
  crypto::AESCipher shared(key);
  std::vector<std::thread> threads;
  // One slot per thread: each thread writes only its own element, so plain ints need no lock, and
  // they are read after the joins.
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "thread " + std::to_string(t) + " item " + std::to_string(i);
        const Bytes a = shared.encrypt(text, "ad");
        const Bytes b = crypto::encrypt_aes_gcm(text, key, "ad");
        // Each blob is opened by the route that didn't seal it, so both routes are exercised under
        // load in both directions.
        if (crypto::decrypt_aes_gcm(a, key, "ad").str() != text) ++failures[t];
        if (shared.decrypt(b, "ad").str() != text) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(CryptoConcurrency, WipeWhileOtherThreadsSealAndAsk) {
  crypto::AESCipher shared(key_of(31));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<int> sealed_after_wipe(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Until the wipe is seen, with a cap: the wipe waits for the cipher's
      // lock, which these threads take back to back.
      for (int step = 0; step < 100000 && !stop.load(); ++step) {
        // Must be read before sealing. Read afterwards, a wipe landing between the two calls would
        // make a valid seal look like one made after the wipe.
        const bool was_wiped = shared.wiped();
        try {
          (void)shared.encrypt("x");
          if (was_wiped) ++sealed_after_wipe[t];  // a wiped cipher never seals again
        } catch (const crypto::EncryptionError&) {
          // An error alone doesn't end the loops; the cipher must also report itself wiped.
          if (shared.wiped()) stop.store(true);
        }
      }
    });
  }
  // Gives the threads time to start sealing, so that the wipe is likely to land amid their calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  shared.secure_wipe();
  for (auto& th : threads) th.join();
  EXPECT_TRUE(shared.wiped());
  for (int n : sealed_after_wipe) EXPECT_EQ(n, 0);
}
