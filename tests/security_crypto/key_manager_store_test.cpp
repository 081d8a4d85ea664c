// The key manager's credential-store layout: chunked values, storing
// versions and registries, generation, loading, status and deletion.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvel/base/digest.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "security_crypto/key_manager_test_support.hpp"
#include "security_crypto/pq_test_support.hpp"
#include "support/log_capture.hpp"

namespace kmt_store {

namespace crypto = orvel::security::crypto;
using orvel::base::Json;
using orvel::testing::FakeOqsSettings;
using orvel::testing::LogCapture;
using orvel::testing::MemoryCredentialStore;
using orvel::testing::WithFakeOqs;
using orvel::testing::WithoutOqs;
using kmt::kem_fields;
using kmt::kService;
using kmt::ManagerFixture;
using kmt::Op;
using kmt::signing_fields;
using kmt::t0;
using kmt::TestKeyManager;
using Ops = std::vector<MemoryCredentialStore::Operation>;

// Pins the names and texts the key manager writes to the credential store, and how it reads, marks
// and deletes them again. Long values are split into numbered pieces with a count entry; on top of
// that each version has metadata and key entries, and a registry says which versions exist and
// which one is active. Storing writes the version first and the registry last, loading goes from
// the registry to the metadata to the keys, and deletion walks the same names. The tests compare
// raw entries and the store's operation log, because data already stored depends on both. These
// helpers build the expected log records.
MemoryCredentialStore::Operation get_op(const std::string& entry) { return {Op::get, std::string(kService), entry}; }
// Stands for an attempted delete: the log also records removals of entries that do not exist.
MemoryCredentialStore::Operation remove_op(const std::string& entry) {
  return {Op::remove, std::string(kService), entry};
}

// --- chunked values -----------------------------------------------------------------------

using KeyManagerChunks = ManagerFixture;

TEST_F(KeyManagerChunks, PlainUpTo512CharactersChunkedAbove) {
  LogCapture logs;
  // The limit is inclusive: 512 characters still go into a single entry.
  const std::string exact(512, 'a');
  manager.keyring_set_chunked(kService, "plain", exact);
  EXPECT_EQ(entry("plain"), exact);
  EXPECT_EQ(store->logged(Op::set), std::vector<std::string>{"plain"});
  // A plain write also removes the count entry. Reading prefers chunks, so a count left by an
  // earlier long value would hide the new one. Here there was none, and the failed removal is only
  // logged at debug level.
  EXPECT_EQ(store->logged(Op::remove), std::vector<std::string>{"plain:chunks"});
  EXPECT_EQ(logs.count(spdlog::level::debug, "Keyring stale chunk cleanup for plain failed"), 1u);

  // 513 characters make two pieces, one of 512 and one of a single character.
  const std::string long_value = std::string(512, 'b') + "c";
  manager.keyring_set_chunked(kService, "long", long_value);
  EXPECT_EQ(entry("long:chunks"), "2");
  EXPECT_EQ(entry("long:chunk:0"), std::string(512, 'b'));
  EXPECT_EQ(entry("long:chunk:1"), "c");
  // A chunked value leaves nothing under its own name; all of it sits in the count and the pieces.
  EXPECT_FALSE(entry("long").has_value());
  EXPECT_EQ(manager.keyring_get_chunked(kService, "long"), long_value);

  manager.keyring_set_chunked(kService, "empty", "");
  // An empty value is stored and read back as empty text, which stays distinct from a missing one.
  EXPECT_EQ(entry("empty"), "");
  EXPECT_EQ(manager.keyring_get_chunked(kService, "empty"), "");
}

TEST_F(KeyManagerChunks, ReadingPrefersChunksAndNeverReturnsPartOfAValue) {
  store->clear_log();
  EXPECT_FALSE(manager.keyring_get_chunked(kService, "none").has_value());
  // The count is asked for first and the plain name second; this order is what lets chunks win
  // below.
  EXPECT_EQ(store->log(), (Ops{get_op("none:chunks"), get_op("none")}));

  put("both", "plain");
  put("both:chunks", "1");
  put("both:chunk:0", "chunked");
  EXPECT_EQ(manager.keyring_get_chunked(kService, "both"), "chunked");

  // Piece 1 of 3 is missing. The result is absent: neither the pieces at hand joined together nor
  // the plain entry, which may hold an older value.
  put("holey", "plain");
  put("holey:chunks", "3");
  put("holey:chunk:0", "a");
  put("holey:chunk:2", "c");
  EXPECT_FALSE(manager.keyring_get_chunked(kService, "holey").has_value());

  // A count of zero means no pieces to join, so the value is empty, not absent.
  put("zero:chunks", "0");
  EXPECT_EQ(manager.keyring_get_chunked(kService, "zero"), "");

  // A count that is not a number throws instead of falling back to the plain entry.
  put("bad:chunks", "eight");
  EXPECT_THROW(manager.keyring_get_chunked(kService, "bad"), orvel::base::ValueError);
}

TEST_F(KeyManagerChunks, OverwritesLeaveOldPiecesBehind) {
  // 1100 characters split into 512, 512 and 76.
  manager.keyring_set_chunked(kService, "k", std::string(1100, 'x'));  // 3 pieces
  // 600 characters split into 512 and 88. Piece 2 of the old value stays behind with its 76
  // characters, and reading ignores it because the count now says 2.
  manager.keyring_set_chunked(kService, "k", std::string(600, 'y'));   // 2 pieces
  EXPECT_EQ(entry("k:chunks"), "2");
  EXPECT_EQ(entry("k:chunk:2"), std::string(76, 'x'));
  EXPECT_EQ(manager.keyring_get_chunked(kService, "k"), std::string(600, 'y'));

  // The short value goes under the plain name and the count is removed, but the pieces stay.
  manager.keyring_set_chunked(kService, "k", "short");
  EXPECT_FALSE(entry("k:chunks").has_value());
  EXPECT_EQ(manager.keyring_get_chunked(kService, "k"), "short");
  manager.keyring_delete_chunked(kService, "k");
  // Deletion learns about pieces from the count alone. That entry was already gone, so the three
  // pieces outlive the value.
  EXPECT_EQ(store->names(kService), (std::vector<std::string>{"k:chunk:0", "k:chunk:1", "k:chunk:2"}));
}

TEST_F(KeyManagerChunks, RemovingLogsFailedDeletesAndStopsOnABadCount) {
  {
    LogCapture logs;
    store->clear_log();
    manager.keyring_delete_chunked(kService, "never");
    // With no count entry there are no pieces to remove, so one read and one delete are all that
    // happens.
    EXPECT_EQ(store->log(), (Ops{get_op("never:chunks"), remove_op("never")}));
    EXPECT_EQ(logs.count(spdlog::level::debug, "Keyring direct value delete never failed"), 1u);
  }
  {
    // This store reports success for deleting a missing entry, so there is no failure to log; the
    // debug lines depend on the store in use.
    auto lenient = std::make_shared<MemoryCredentialStore>(/*missing_delete_fails=*/false);
    TestKeyManager quiet(lenient);
    LogCapture logs;
    quiet.keyring_delete_chunked(kService, "never");
    EXPECT_EQ(logs.count("Keyring"), 0u);
  }
  put("k:chunks", "2");
  put("k:chunk:0", "a");
  // Piece 0 is made to fail and piece 1 was never put, so both deletes fail for different reasons.
  store->fail(Op::remove, "k:chunk:0");
  LogCapture logs;
  manager.keyring_delete_chunked(kService, "k");
  EXPECT_EQ(logs.count("Keyring chunk delete k:chunk:0 failed: injected failure"), 1u);
  EXPECT_EQ(logs.count("Keyring chunk delete k:chunk:1 failed"), 1u);
  // A failed piece does not stop the loop. The count is removed all the same, and only the piece
  // that could not be deleted is left.
  EXPECT_EQ(store->names(kService), std::vector<std::string>{"k:chunk:0"});

  put("bad:chunks", "x");
  put("bad", "plain");
  EXPECT_THROW(manager.keyring_delete_chunked(kService, "bad"), orvel::base::ValueError);
  // The count is read before the first delete, so a bad one throws while the plain entry is still
  // there.
  EXPECT_EQ(entry("bad"), "plain");
}

// --- storing versions ----------------------------------------------------------------------

using KeyManagerStore = ManagerFixture;

// Computes the expected value without the key classes: the first 16 hex digits of SHA-256 over the
// classical public key followed by the post-quantum one, both made of a single repeated byte. The
// order of the two keys matters.
std::string fingerprint(std::uint8_t classical, std::size_t classical_size, std::uint8_t pq, std::size_t pq_size) {
  return orvel::base::sha256_hex(std::string(classical_size, static_cast<char>(classical)) +
                                 std::string(pq_size, static_cast<char>(pq)))
      .substr(0, 16);
}

TEST_F(KeyManagerStore, FirstVersionByteExact) {
  manager.store_signing_keypair(crypto::SigningKeypair(signing_fields("k"), clock));
  // Compared as text, not as parsed JSON, so member order, spacing and the explicit nulls for
  // unset members are fixed as well.
  EXPECT_EQ(entry("signing:k:v1:metadata"),
            R"({"type": "signing", "key_id": "k", "version": 1, "full_id": "k:v1", )"
            R"("created_at": "2026-03-01T12:00:00+00:00", "status": "active", )"
            R"("activated_at": "2026-03-01T12:00:00+00:00", "rotated_at": null, "expires_at": null, )"
            R"("predecessor_id": null, "successor_id": null, "rotation_reason": null, "fingerprint": ")" +
                fingerprint(1, 32, 3, 1952) + R"("})");
  EXPECT_EQ(entry("signing:k:v1:ed25519_public"), pqt::hex(kmt::filled(32, 1)));
  EXPECT_EQ(entry("signing:k:v1:ed25519_secret"), pqt::hex(kmt::filled(32, 2)));
  // The 1952-byte public key is 3904 hex digits: seven pieces of 512 make 3584, and the eighth
  // holds the other 320 digits, or 160 bytes.
  EXPECT_EQ(entry("signing:k:v1:mldsa_public:chunks"), "8");
  EXPECT_EQ(entry("signing:k:v1:mldsa_public:chunk:7"), pqt::hex(kmt::filled(160, 3)));
  // The 4032-byte secret key is 8064 hex digits: fifteen full pieces make 7680, and the sixteenth
  // holds 384.
  EXPECT_EQ(entry("signing:k:v1:mldsa_secret:chunks"), "16");
  EXPECT_EQ(entry("signing:k:v1:mldsa_secret:chunk:15")->size(), 384u);
  EXPECT_FALSE(entry("signing:k:v1:mldsa_public").has_value());
  EXPECT_EQ(entry("signing:k:registry"),
            R"({"key_id": "k", "type": "signing", "versions": [1], "current_version": 1, "active_version": 1, )"
            R"("created_at": "2026-03-01T12:00:00+00:00", "updated_at": "2026-03-01T12:00:00+00:00"})");

  auto f = kem_fields("k", 5);
  // A pair need not start at version 1 or be active to be stored; the metadata takes the fields as
  // they are given.
  f.version = 4;
  f.status = crypto::KeyStatus::ROTATED;
  f.expires_at = t0().plus_micros(1500);
  f.predecessor_id = "k:v3";
  f.rotation_reason = crypto::RotationReason::POLICY_CHANGE;
  manager.store_kem_keypair(crypto::KEMKeypair(std::move(f), clock));
  const Json meta = json_entry("kem:k:v4:metadata");
  EXPECT_EQ(meta["type"], "kem");
  EXPECT_EQ(meta["status"], "rotated");
  EXPECT_TRUE(meta["activated_at"].is_null());
  // 1500 microseconds appear as a six-digit fraction. Times on a whole second, as in the signing
  // metadata above, have no fraction at all.
  EXPECT_EQ(meta["expires_at"], "2026-03-01T12:00:00.001500+00:00");
  EXPECT_EQ(meta["predecessor_id"], "k:v3");
  EXPECT_EQ(meta["rotation_reason"], "policy_change");
  // For KEM pairs too the hash runs over the classical key (byte 5) and then the post-quantum one
  // (byte 7).
  EXPECT_EQ(meta["fingerprint"], fingerprint(5, 32, 7, 1568));
  // 1568 bytes give 3136 hex digits, six full pieces and 64 more. The secret key's 3168 bytes give
  // 6336 digits, twelve full pieces and 192 more.
  EXPECT_EQ(entry("kem:k:v4:kyber_public:chunks"), "7");
  EXPECT_EQ(entry("kem:k:v4:kyber_secret:chunks"), "13");
  EXPECT_EQ(json_entry("kem:k:registry")["type"], "kem");
}

TEST_F(KeyManagerStore, RegistryListsVersionsAndMakesTheLastStoredActive) {
  // Stored out of order so that the three registry members come apart: the list is sorted,
  // current_version is the highest number (3) and active_version is the one stored last (2).
  for (const std::int64_t v : {1, 3, 2}) {
    auto f = signing_fields("k");
    f.version = v;
    manager.store_signing_keypair(crypto::SigningKeypair(std::move(f), clock));
  }
  Json registry = json_entry("signing:k:registry");
  EXPECT_EQ(registry["versions"], Json::parse("[1, 2, 3]"));
  EXPECT_EQ(registry["current_version"], 3);
  EXPECT_EQ(registry["active_version"], 2);

  clock.advance(60);
  // Storing version 1 again adds no second list entry but makes it active once more. Only
  // updated_at moves; created_at keeps the time of the first store.
  manager.store_signing_keypair(crypto::SigningKeypair(signing_fields("k"), clock));
  registry = json_entry("signing:k:registry");
  EXPECT_EQ(registry["versions"], Json::parse("[1, 2, 3]"));
  EXPECT_EQ(registry["active_version"], 1);
  EXPECT_EQ(registry["created_at"], "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(registry["updated_at"], "2026-03-01T12:01:00+00:00");

  // Members the registry holds beyond its own are kept, in place.
  put("signing:j:registry", R"({"note": "x", "versions": [2], "key_id": "j"})");
  // The new version is sorted into the list and current_version becomes its highest number, 2.
  // Missing members are added at the end, and created_at is not made up for a registry that had
  // none.
  manager.update_signing_registry("j", 1);
  EXPECT_EQ(entry("signing:j:registry"),
            R"({"note": "x", "versions": [1, 2], "key_id": "j", "current_version": 2, "active_version": 1, )"
            R"("updated_at": "2026-03-01T12:01:00+00:00"})");
}

TEST_F(KeyManagerStore, RegistryFailuresAndAMissingStore) {
  // An empty registry entry is treated like a missing one and started afresh, whereas other text
  // that does not parse is an error, as shown next.
  put("signing:k:registry", "");
  manager.update_signing_registry("k", 1);
  EXPECT_EQ(json_entry("signing:k:registry")["versions"], Json::parse("[1]"));

  put("signing:k:registry", "{not json");
  std::exception_ptr cause;
  const std::string message = pqt::error_of<crypto::KeyStorageError>(
      [&] { manager.store_signing_keypair(crypto::SigningKeypair(signing_fields("k"), clock)); }, &cause);
  // Two prefixes, because the registry update wraps the parse error and the store method wraps
  // that again.
  EXPECT_EQ(message.rfind("Failed to store signing keypair: Failed to update signing registry: ", 0), 0u) << message;
  EXPECT_TRUE(pqt::cause_is<crypto::KeyStorageError>(cause));
  // The registry comes last, so a failure there leaves a complete version that no registry lists.
  // Writing it first would instead point readers at keys that are not there yet.
  EXPECT_TRUE(entry("signing:k:v1:mldsa_secret:chunks").has_value());  // written before the registry

  TestKeyManager none(nullptr);
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>(
                [&] { none.store_kem_keypair(crypto::KEMKeypair(kem_fields("k"))); }),
            "keyring library not installed");
}

// --- generation --------------------------------------------------------------------------------

using KeyManagerGenerate = ManagerFixture;

TEST_F(KeyManagerGenerate, FreshPairsAreVersionOneAndStoredWhenAsked) {
  WithFakeOqs fake;
  // Without storing, generation needs no credential store at all.
  TestKeyManager unstored(nullptr, clock);
  const auto loose = unstored.generate_kem_keypair("x", /*store_in_keyring=*/false);
  EXPECT_EQ(loose.version, 1);
  EXPECT_EQ(loose.status, crypto::KeyStatus::ACTIVE);
  EXPECT_EQ(loose.created_at, t0());
  EXPECT_EQ(loose.activated_at, t0());

  const auto a = manager.generate_signing_keypair("a");
  const auto b = manager.generate_signing_keypair("b");
  // Versions are counted per id, so a second id starts at 1 again.
  EXPECT_EQ(b.version, 1);
  EXPECT_NE(a.public_key_fingerprint(), b.public_key_fingerprint());
  const auto loaded = manager.load_signing_keypair("a");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(pqt::hex(loaded->mldsa_secret), pqt::hex(a.mldsa_secret));
  // The same id may hold a pair of the other kind.
  EXPECT_NO_THROW(manager.generate_kem_keypair("a"));
}

TEST_F(KeyManagerGenerate, FailuresAreReportedAndNothingIsStored) {
  // Shared by the messages about a missing algorithm, whether the library itself is absent or only
  // lacks that algorithm.
  const std::string hint =
      "Install liboqs and make it findable through OQS_INSTALL_PATH, ~/_oqs or the system library path.";
  {
    WithoutOqs none;
    std::exception_ptr cause;
    // The error is rethrown with a prefix that names the operation, and the inner one of the same
    // type is kept as the cause.
    EXPECT_EQ(pqt::error_of<crypto::KeyDerivationError>([&] { manager.generate_kem_keypair("k"); }, &cause),
              "Failed to generate KEM keypair: Kyber-1024 (liboqs) not available. " + hint);
    EXPECT_TRUE(pqt::cause_is<crypto::KeyDerivationError>(cause));
    EXPECT_EQ(pqt::error_of<crypto::KeyDerivationError>([&] { manager.generate_signing_keypair("k"); }),
              "Failed to generate signing keypair: ML-DSA-65 (liboqs) not available. " + hint);
  }
  {
    FakeOqsSettings settings;
    // The library offers ML-KEM-1024 but not Kyber-1024, and the manager does not take the one for
    // the other.
    settings.kems("ML-KEM-1024");
    WithFakeOqs fake;
    EXPECT_EQ(pqt::error_of<crypto::KeyDerivationError>([&] { manager.generate_kem_keypair("k"); }),
              "Failed to generate KEM keypair: Kyber-1024 (liboqs) not available. " + hint);
  }
  {
    FakeOqsSettings settings;
    // This name is accepted as a source of signing keys, so the failure comes later, from the size
    // check on the finished pair: 4000 bytes instead of 4032.
    settings.sigs("Dilithium3");  // the older parameter set: another secret key size
    WithFakeOqs fake;
    EXPECT_EQ(pqt::error_of<crypto::KeyDerivationError>([&] { manager.generate_signing_keypair("k"); }),
              "Failed to generate signing keypair: ML-DSA-65 secret key must be 4032 bytes, got 4000");
  }
  // All four failures happen before the first write, so no partial pair is left.
  EXPECT_EQ(store->size(), 0u);

  WithFakeOqs fake;
  store->fail(Op::set, "signing:k:v1:metadata");
  const std::string message = pqt::error_of<crypto::KeyStorageError>([&] { manager.generate_signing_keypair("k"); });
  // The pair was generated and only the write failed, so the error is a KeyStorageError and not
  // the KeyDerivationError used above.
  EXPECT_EQ(message, "Failed to store signing keypair: injected failure");
}

TEST_F(KeyManagerGenerate, AnIdThatHoldsAPairIsNeverWrittenOver) {
  WithFakeOqs fake;
  // Each of these entries is enough on its own to mark the id as taken: the registry, the metadata
  // of version 1 and the unversioned metadata. Looking at the registry alone would let a pair in
  // the old layout be overwritten.
  const std::string names[] = {"signing:k:registry", "signing:k:v1:metadata", "signing:k:metadata"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // An empty object will do, because the entry's presence counts and not its contents.
    store->put(kService, name, "{}");
    store->clear_log();
    EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.generate_signing_keypair("k"); }),
              "Signing keypair already exists: k");
    EXPECT_TRUE(store->logged(Op::set).empty());
    // Removed again so that the next round tests its own entry alone.
    store->erase(kService, name);
  }
  manager.generate_kem_keypair("k");
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.generate_kem_keypair("k"); }),
            "KEM keypair already exists: k");
}

// --- loading ---------------------------------------------------------------------------------------

using KeyManagerLoad = ManagerFixture;

TEST_F(KeyManagerLoad, EveryStoredFieldComesBack) {
  auto f = signing_fields("k", 9);
  f.version = 2;
  f.status = crypto::KeyStatus::EXPIRED;
  // The three times differ by a second each, so two fields swapped on the way to or from the
  // metadata would be caught.
  f.activated_at = t0().plus_seconds(1);
  f.rotated_at = t0().plus_seconds(2);
  f.expires_at = t0().plus_seconds(3);
  f.predecessor_id = "k:v1";
  f.successor_id = "k:v3";
  f.rotation_reason = crypto::RotationReason::SCHEDULED;
  const crypto::SigningKeypair stored(std::move(f), clock);
  manager.store_signing_keypair(stored);
  const auto kp = manager.load_signing_keypair("k");
  ASSERT_TRUE(kp.has_value());
  EXPECT_EQ(kp->version, 2);
  EXPECT_EQ(kp->status, crypto::KeyStatus::EXPIRED);
  EXPECT_EQ(kp->created_at, t0());
  EXPECT_EQ(kp->activated_at, t0().plus_seconds(1));
  EXPECT_EQ(kp->rotated_at, t0().plus_seconds(2));
  EXPECT_EQ(kp->expires_at, t0().plus_seconds(3));
  EXPECT_EQ(kp->predecessor_id, "k:v1");
  EXPECT_EQ(kp->successor_id, "k:v3");
  EXPECT_EQ(kp->rotation_reason, crypto::RotationReason::SCHEDULED);
  EXPECT_EQ(pqt::hex(kp->ed25519_secret), pqt::hex(stored.ed25519_secret));
  EXPECT_EQ(kp->public_key_fingerprint(), stored.public_key_fingerprint());
  // The result is a pair of public keys with the post-quantum one second. An id without a pair of
  // that kind gives an absent result, not an error.
  EXPECT_EQ(manager.get_signing_public_keys("k")->second, stored.mldsa_public);
  EXPECT_FALSE(manager.get_kem_public_keys("k").has_value());
}

// What a load of "k" gives after one change to a stored version 1.
enum class Outcome { absent, error, loads };
// One row of the table below: a change made to a freshly stored pair and what loading it must then
// give.
struct TriageCase {
  const char* name;
  std::function<void(kmt::ManagerState&)> change;
  Outcome outcome;
  // Compared with the end of the message; left empty, it matches whatever the message ends with.
  const char* message_end = "";  // for errors
};

// Rewrites one metadata member and leaves the others, so a row changes a single thing.
void set_member(kmt::ManagerState& f, const std::string& member, const Json& value) {
  Json meta = f.json_entry("signing:k:v1:metadata");
  meta[member] = value;
  f.put_json("signing:k:v1:metadata", meta);
}
// Removes the member altogether, which the loader treats differently from a null: a missing status
// loads, a null one makes the pair absent.
void drop_member(kmt::ManagerState& f, const std::string& member) {
  Json meta = f.json_entry("signing:k:v1:metadata");
  meta.erase(member);
  f.put_json("signing:k:v1:metadata", meta);
}

// A pair is absent when an entry is missing or a member has the wrong JSON type, and an error is
// thrown when a value of the right type cannot be understood or the store itself fails. Callers
// may treat absent as no key, so damaged data must not end up there by a careless change.
TEST_F(KeyManagerLoad, MissingValuesAreAbsentEverythingElseIsAnError) {
  using O = Outcome;
  const std::string v1 = "signing:k:v1:";
  // Some rows sit close together on purpose. A registry without active_version falls back to
  // version 1 and loads, while an explicit null gives absent. Empty text for an optional time or
  // for the reason means unset. An empty classical key is a size error, but an empty post-quantum
  // value is absent.
  const TriageCase cases[] = {
      {"untouched", [](auto&) {}, O::loads},
      {"registry null", [](auto& f) { f.put("signing:k:registry", "null"); }, O::absent},
      {"registry not JSON", [](auto& f) { f.put("signing:k:registry", "{"); }, O::error},
      {"registry a list", [](auto& f) { f.put("signing:k:registry", "[1]"); }, O::error},
      {"registry without active version", [](auto& f) { f.put("signing:k:registry", "{}"); }, O::loads},
      {"active version null", [](auto& f) { f.put("signing:k:registry", R"({"active_version": null})"); },
       O::absent},
      {"metadata a list", [&](auto& f) { f.put(v1 + "metadata", "[]"); }, O::absent},
      {"metadata not JSON", [&](auto& f) { f.put(v1 + "metadata", "nope"); }, O::error},
      {"created_at missing", [](auto& f) { drop_member(f, "created_at"); }, O::error, "'created_at'"},
      {"created_at null", [](auto& f) { set_member(f, "created_at", nullptr); }, O::absent},
      {"created_at not a time", [](auto& f) { set_member(f, "created_at", "soon"); }, O::error},
      {"version missing", [](auto& f) { drop_member(f, "version"); }, O::loads},
      {"version text", [](auto& f) { set_member(f, "version", "1"); }, O::absent},
      {"status missing", [](auto& f) { drop_member(f, "status"); }, O::loads},
      {"status null", [](auto& f) { set_member(f, "status", nullptr); }, O::absent},
      {"status unknown", [](auto& f) { set_member(f, "status", "disabled"); }, O::error,
       "'disabled' is not a valid KeyStatus"},
      {"activated_at empty", [](auto& f) { set_member(f, "activated_at", ""); }, O::loads},
      {"expires_at a number", [](auto& f) { set_member(f, "expires_at", 5); }, O::absent},
      {"predecessor a number", [](auto& f) { set_member(f, "predecessor_id", 7); }, O::absent},
      {"reason empty", [](auto& f) { set_member(f, "rotation_reason", ""); }, O::loads},
      {"reason unknown", [](auto& f) { set_member(f, "rotation_reason", "whim"); }, O::error},
      {"classical key missing", [&](auto& f) { f.store->erase(kService, v1 + "ed25519_public"); }, O::absent},
      {"classical key short", [&](auto& f) { f.put(v1 + "ed25519_public", std::string(62, 'a')); }, O::error,
       "Ed25519 public key must be 32 bytes, got 31"},
      {"classical key not hex", [&](auto& f) { f.put(v1 + "ed25519_secret", std::string(64, 'z')); }, O::error},
      {"classical key empty", [&](auto& f) { f.put(v1 + "ed25519_secret", ""); }, O::error,
       "Ed25519 secret key must be 32 bytes, got 0"},
      {"upper-case hex", [&](auto& f) { f.put(v1 + "ed25519_public", std::string(64, 'A')); }, O::loads},
      {"piece missing", [&](auto& f) { f.store->erase(kService, v1 + "mldsa_public:chunk:5"); }, O::absent},
      {"count not a number", [&](auto& f) { f.put(v1 + "mldsa_secret:chunks", "sixteen"); }, O::error},
      {"post-quantum value empty",
       [&](auto& f) {
         // The count has to go first; with it in place the pieces would be read and the empty
         // plain entry below would be ignored.
         f.store->erase(kService, v1 + "mldsa_secret:chunks");
         f.put(v1 + "mldsa_secret", "");
       },
       O::absent},
      {"store read fails", [&](auto& f) { f.store->fail(Op::get, v1 + "ed25519_secret"); }, O::error,
       "injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a store and manager of its own, so neither a changed entry nor an injected
    // failure reaches the next one.
    auto fixture = std::make_unique<kmt::ManagerState>();
    fixture->manager.store_signing_keypair(crypto::SigningKeypair(signing_fields("k"), fixture->clock));
    c.change(*fixture);
    switch (c.outcome) {
      case O::loads:
        EXPECT_TRUE(fixture->manager.load_signing_keypair("k").has_value());
        break;
      case O::absent:
        EXPECT_FALSE(fixture->manager.load_signing_keypair("k").has_value());
        break;
      case O::error: {
        const std::string message =
            pqt::error_of<crypto::KeyStorageError>([&] { fixture->manager.load_signing_keypair("k"); });
        // Parse errors, size errors and store failures all arrive under this one prefix and type;
        // just the end of the text tells them apart.
        EXPECT_EQ(message.rfind("Failed to load signing keypair: ", 0), 0u) << message;
        const std::string end = c.message_end;
        EXPECT_TRUE(message.size() >= end.size() && message.compare(message.size() - end.size(), end.size(), end) == 0)
            << message;
        break;
      }
    }
  }
}

TEST_F(KeyManagerLoad, VersionSelectionAndTheUnversionedLayout) {
  store->clear_log();
  EXPECT_FALSE(manager.load_kem_keypair("k").has_value());
  // With no registry the loader tries version 1 and then the unversioned names. Only metadata is
  // read, as no key entry is touched before its metadata is found.
  EXPECT_EQ(store->log(), (Ops{get_op("kem:k:registry"), get_op("kem:k:v1:metadata"), get_op("kem:k:metadata")}));

  // Only the unversioned layout: version 1, active, activated when made.
  const crypto::SigningKeypair legacy(signing_fields("k", 20), clock);
  // The stored status says revoked, yet the pair loads as active below: in this layout the status
  // member is not read.
  put("signing:k:metadata", R"({"created_at": "2025-12-24T08:00:00+00:00", "status": "revoked"})");
  put("signing:k:ed25519_public", pqt::hex(legacy.ed25519_public));
  put("signing:k:ed25519_secret", pqt::hex(legacy.ed25519_secret));
  put("signing:k:mldsa_public", pqt::hex(legacy.mldsa_public));
  put("signing:k:mldsa_secret", pqt::hex(legacy.mldsa_secret));
  // Asking for no version and asking for version 1 both reach the unversioned entries; version 2
  // does not.
  for (const std::optional<std::int64_t> version : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1)}) {
    const auto kp = manager.load_signing_keypair("k", version);
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(kp->version, 1);
    EXPECT_EQ(kp->status, crypto::KeyStatus::ACTIVE);
    EXPECT_EQ(kp->created_at, orvel::base::from_civil(2025, 12, 24, 8));
    EXPECT_EQ(kp->activated_at, kp->created_at);
  }
  EXPECT_FALSE(manager.load_signing_keypair("k", 2).has_value());

  // A registry pointing at version 3: no fall-back once that one is gone.
  auto f = signing_fields("k", 30);
  f.version = 3;
  manager.store_signing_keypair(crypto::SigningKeypair(std::move(f), clock));
  store->clear_log();
  EXPECT_EQ(manager.load_signing_keypair("k")->version, 3);
  EXPECT_TRUE(store->peek(kService, "signing:k:metadata").has_value());
  // Once a versioned pair is found, the unversioned entry is not even read.
  for (const auto& o : store->log()) EXPECT_NE(o.entry, "signing:k:metadata");
  store->erase(kService, "signing:k:v3:metadata");
  // The registry still names version 3. Falling back to the old layout here would silently hand
  // out a different, older key.
  EXPECT_FALSE(manager.load_signing_keypair("k").has_value());

  // A broken registry does not matter when the version is given.
  put("signing:k:registry", "broken");
  EXPECT_THROW(manager.load_signing_keypair("k"), crypto::KeyStorageError);
  // An explicit version skips the registry, so its broken text does no harm and the unversioned
  // pair still loads as version 1.
  EXPECT_EQ(manager.load_signing_keypair("k", 1)->created_at, orvel::base::from_civil(2025, 12, 24, 8));
  TestKeyManager none(nullptr);
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { none.load_signing_keypair("k"); }),
            "keyring library not installed");
}

TEST_F(KeyManagerLoad, StoredVersionNumberWins) {
  auto f = kem_fields("k");
  f.version = 2;
  manager.store_kem_keypair(crypto::KEMKeypair(std::move(f), clock));
  Json meta = json_entry("kem:k:v2:metadata");
  // The entry's name says 2 and its version member says 5; the loaded pair reports the member's
  // value, not the number that was asked for.
  meta["version"] = 5;
  put_json("kem:k:v2:metadata", meta);
  EXPECT_EQ(manager.load_kem_keypair("k", 2)->version, 5);
}

// --- versions and status -------------------------------------------------------------------------

using KeyManagerStatus = ManagerFixture;

TEST_F(KeyManagerStatus, VersionQueriesOverBothLayouts) {
  EXPECT_FALSE(manager.get_current_version("k").has_value());
  EXPECT_TRUE(manager.get_all_versions("k").empty());
  EXPECT_FALSE(manager.get_key_status("k").has_value());
  // The queries report an unknown id as absent or empty, but a status change on it is an error.
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.revoke_key("k"); }), "Key not found: k");

  // The unversioned metadata alone, even an empty object, makes the id count as version 1.
  put("signing:k:metadata", "{}");
  EXPECT_EQ(manager.get_current_version("k"), 1);
  EXPECT_EQ(manager.get_all_versions("k"), std::vector<std::int64_t>{1});
  // Status changes work on versioned metadata only, so a pair in the old layout can be listed but
  // not marked.
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.set_key_status("k", crypto::KeyStatus::EXPIRED); }),
            "Key version not found: k:v1");

  // The list is unsorted and there is no active_version. Listing sorts it, but the current version
  // is unknown, so revoking without a number has nothing to act on.
  put("signing:k:registry", R"({"versions": [3, 1, 2]})");
  EXPECT_EQ(manager.get_all_versions("k"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_FALSE(manager.get_current_version("k").has_value());
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.revoke_key("k"); }), "Key not found: k");
  manager.store_signing_keypair(crypto::SigningKeypair(signing_fields("k"), clock));
  put("signing:k:registry", R"({"versions": [1]})");
  // The version must be named here, since the registry just written has no active_version to
  // choose by.
  manager.revoke_key("k", 1);
  EXPECT_EQ(manager.get_key_status("k"), crypto::KeyStatus::REVOKED);  // the loaders take version 1
  EXPECT_EQ(pqt::error_of<crypto::KeyStorageError>([&] { manager.revoke_key("k", std::nullopt, "kem"); }),
            "Key not found: k");
  EXPECT_FALSE(manager.get_key_status("k", std::nullopt, "other").has_value());  // reads the KEM pair

  TestKeyManager none(nullptr);
  EXPECT_THROW(none.get_current_version("k"), crypto::KeyStorageError);
  EXPECT_THROW(none.get_all_versions("k"), crypto::KeyStorageError);
  EXPECT_THROW(none.set_key_status("k", crypto::KeyStatus::ACTIVE, 1), crypto::KeyStorageError);
}

TEST_F(KeyManagerStatus, StatusChangesStampRotationOnceAndLeaveTheRegistry) {
  // After this loop version 2 is active, so the changes to version 1 below act on one that is not
  // in use.
  for (const std::int64_t v : {1, 2}) {
    auto f = signing_fields("k");
    f.version = v;
    manager.store_signing_keypair(crypto::SigningKeypair(std::move(f), clock));
  }
  const auto registry = entry("signing:k:registry");
  const std::string v1 = "signing:k:v1:metadata";

  manager.revoke_key("k", 1, "signing", "lost laptop");
  EXPECT_EQ(json_entry(v1)["status"], "revoked");
  EXPECT_EQ(json_entry("signing:k:v2:metadata")["status"], "active");
  // Revoking changes the version's metadata alone. The registry still names its active version, so
  // revoking that one does not switch to another.
  EXPECT_EQ(entry("signing:k:registry"), registry);

  clock.advance(10);
  manager.set_key_status("k", crypto::KeyStatus::ROTATED, 1);
  EXPECT_EQ(json_entry(v1)["rotated_at"], "2026-03-01T12:00:10+00:00");
  clock.advance(10);
  // A repeated change to rotated keeps the first rotated_at. Stamping it again would move the
  // recorded time from 12:00:10 to 12:00:20.
  manager.set_key_status("k", crypto::KeyStatus::ROTATED, 1);
  EXPECT_EQ(json_entry(v1)["rotated_at"], "2026-03-01T12:00:10+00:00");
  manager.set_key_status("k", crypto::KeyStatus::ACTIVE, 1);  // a revoked or rotated version may come back
  EXPECT_EQ(manager.get_key_status("k", 1), crypto::KeyStatus::ACTIVE);
  // The member order of the stored object is kept.
  EXPECT_EQ(entry(v1)->rfind(R"({"type": "signing", "key_id": "k", "version": 1, )", 0), 0u);
  // Making version 1 active by status does not make it the registry's active version; that is
  // still the one stored last.
  EXPECT_EQ(manager.get_current_version("k"), 2);
}

// --- deletion ----------------------------------------------------------------------------------------

using KeyManagerDelete = ManagerFixture;

TEST_F(KeyManagerDelete, RemovesEveryVersionThenTheRegistryThenTheUnversionedLayout) {
  for (const std::int64_t v : {1, 2, 3}) {
    auto f = signing_fields("k");
    f.version = v;
    manager.store_signing_keypair(crypto::SigningKeypair(std::move(f), clock));
  }
  // The rotation history has an entry of its own and is meant to survive the deletion of the keys.
  put("signing:k:history", "[]");
  store->clear_log();
  manager.delete_signing_keypair("k");

  // Built in the exact order of the deletes: per version the metadata and the classical keys, then
  // for each post-quantum key its pieces, the count and the plain name.
  std::vector<std::string> expected;
  for (const int v : {1, 2, 3}) {
    const std::string p = "signing:k:v" + std::to_string(v);
    for (const char* c : {":metadata", ":ed25519_public", ":ed25519_secret"}) expected.push_back(p + c);
    for (const char* c : {":mldsa_public", ":mldsa_secret"}) {
      // The piece counts follow from the hex lengths, 3904 and 8064 digits at 512 a piece.
      const int pieces = std::string(c) == ":mldsa_public" ? 8 : 16;
      for (int i = 0; i < pieces; ++i) expected.push_back(p + c + ":chunk:" + std::to_string(i));
      expected.push_back(p + c + ":chunks");
      // The plain name is tried although the value was chunked, which also covers a value that was
      // once stored whole.
      expected.push_back(p + c);
    }
  }
  expected.push_back("signing:k:registry");
  // The unversioned names are always tried last, even though this id had none; the log shows
  // attempts, not successes.
  for (const char* c : {"metadata", "ed25519_public", "ed25519_secret", "mldsa_public", "mldsa_secret"}) {
    expected.push_back(std::string("signing:k:") + c);
  }
  EXPECT_EQ(store->logged(Op::remove), expected);
  EXPECT_EQ(store->names(kService), std::vector<std::string>{"signing:k:history"});
}

TEST_F(KeyManagerDelete, UnreadableRegistriesAndMissingPairs) {
  {
    LogCapture logs;
    manager.store_kem_keypair(crypto::KEMKeypair(kem_fields("k"), clock));
    // With an unreadable registry the versions are unknown, and deletion falls back to version 1.
    // That was the only one stored here, so the store ends up empty.
    put("kem:k:registry", "not json");
    manager.delete_kem_keypair("k");
    EXPECT_EQ(logs.count(spdlog::level::debug, "KEM keypair registry parse for k failed"), 1u);
    EXPECT_EQ(store->size(), 0u);
    // Nothing left: one debug line for each of the 3 + 2 + 1 + 5 plain deletes.
    logs.clear();
    manager.delete_kem_keypair("k");
    EXPECT_EQ(logs.count(spdlog::level::debug, "KEM keypair component delete kem:k:v1:"), 3u);
    EXPECT_EQ(logs.count(spdlog::level::debug, "Keyring direct value delete"), 2u);
    EXPECT_EQ(logs.count(spdlog::level::debug, "KEM keypair registry delete for k failed"), 1u);
    EXPECT_EQ(logs.count(spdlog::level::debug, "KEM keypair legacy delete k:"), 5u);
  }
  put("signing:k:registry", R"({"versions": []})");
  put("signing:k:v1:metadata", "{}");
  manager.delete_signing_keypair("k");
  // An empty list is taken at its word: no version is deleted, not even the version 1 whose
  // metadata is present. The fallback above applies only when the registry cannot be read.
  EXPECT_EQ(entry("signing:k:v1:metadata"), "{}");
  EXPECT_FALSE(entry("signing:k:registry").has_value());

  put("signing:k:registry", R"({"versions": null})");
  // Valid JSON with a null list is not handled like unreadable text: the TypeError leaves the
  // method instead of being logged.
  EXPECT_THROW(manager.delete_signing_keypair("k"), orvel::base::TypeError);
  TestKeyManager none(nullptr);
  // Deletion without a store does nothing, while loading or storing without one throws.
  EXPECT_NO_THROW(none.delete_signing_keypair("k"));
}

}  // namespace kmt_store
