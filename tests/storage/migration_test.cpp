// In-place migrations: metadata helpers and embedding cells, encrypting,
// verifying and decrypting a store, and the two envelope upgrades.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/unlock.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "storage/migration_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

namespace enc = orvel::storage;
using enc::sqlite::Blob;
using enc::sqlite::Connection;

// Same text as the default `uuid` of encrypt_store(), so machine_fingerprint(kMigrationUuid) gives
// the fingerprint such a store was sealed under. If one changes without the other, the tests that
// call encrypt_store() and then open the store with this fingerprint no longer match.
const std::string kMigrationUuid = "0e8d8f6e-1111-4222-8333-444455556666";

// Returns a marker for NULL, blob and number cells, where a bare std::get would throw, so a wrong
// column type appears as a readable mismatch in the test output.
std::string column_text(const enc::sqlite::Value& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string("<not text>");
}

// Runs the migration helpers directly on one open connection over a plaintext store of nodes n0 to
// n2, each with an embedding, and no edges. The fixture's meta() and rows() open connections of
// their own, so they see only what `conn` has committed.
class MigrationHelpersTest : public MigrationTest {
 public:
  void SetUp() override {
    // The base SetUp clears ORVEL_STORAGE_PASSWORD; this override would otherwise hide it.
    MigrationTest::SetUp();
    write_plain_store(3, 0);
    conn = raw_connection(5000);
  }
  std::unique_ptr<Connection> conn;
};

TEST_F(MigrationHelpersTest, MetadataReads) {
  EXPECT_FALSE(enc::_is_encrypted(*conn));
  // Only the exact lower-case text "true" marks a store as encrypted. Other spellings, and even a
  // leading space, count as plaintext.
  for (const char* not_true : {"TRUE", "1", "yes", " true"}) {
    set_meta(*conn, "encrypted", not_true);
    EXPECT_FALSE(enc::_is_encrypted(*conn)) << not_true;
  }
  set_meta(*conn, "encrypted", "true");
  EXPECT_TRUE(enc::_is_encrypted(*conn));

  // A store without the version entry reads as "0", while an entry that is present but empty comes
  // back as it is. An upgrade of an unstamped store reports this same "0" as its from_version.
  EXPECT_EQ(enc::_get_encryption_version(*conn), "0");
  set_meta(*conn, "encryption_version", "");
  EXPECT_EQ(enc::_get_encryption_version(*conn), "");
  // The general getter gives an empty string for a missing key, so its result alone does not tell
  // a missing entry from an empty one.
  EXPECT_EQ(enc::_get_metadata_value(*conn, "no_such_key"), "");
}

TEST_F(MigrationHelpersTest, SaltIsCommittedAtOnceAndReused) {
  enc::StorageEncryptionManager m(fast_options());
  // The helper is called inside an open transaction to show that the salt does not depend on the
  // caller's commit: the rollback below must not take it away.
  conn->exec("BEGIN");
  const auto salt = enc::_get_or_create_salt(*conn, m);
  EXPECT_EQ(salt.size(), 16u);
  conn->rollback();  // nothing to undo: the salt was committed
  EXPECT_EQ(meta("encryption_salt"), base::hex_encode(salt.data(), salt.size()));
  // A second call must return the stored salt. A fresh one would lead to a different key from the
  // same passphrase.
  EXPECT_EQ(enc::_get_or_create_salt(*conn, m), salt);
}

// Stores two envelopes one after the other: the second must replace the first value in place,
// which the row count of 1 at the end confirms.
TEST_F(MigrationHelpersTest, EnvelopeEntriesUpsert) {
  enc::FirstBootResult r;
  r.wrapped_dek = "first";
  enc::_store_envelope_metadata(*conn, r, "");
  r.wrapped_dek = "second";
  enc::_store_envelope_metadata(*conn, r, "uuid-2");
  EXPECT_EQ(meta("wrapped_dek"), "second");
  EXPECT_EQ(meta("schema_version"), "1.2.0");
  EXPECT_EQ(meta("instance_uuid"), "uuid-2");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM metadata WHERE key = 'wrapped_dek'")[0][0], enc::sqlite::Value(std::int64_t{1}));
}

TEST_F(MigrationHelpersTest, EmbeddingCells) {
  enc::StorageEncryptionManager m(fast_options());
  // Sets up a data key in memory only; the manager is given no connection, so changes to the store
  // come from the column helpers below.
  m.first_boot_setup(kPassphrase, kSalt, kFingerprint, "off");
  conn->execute("UPDATE nodes SET embedding = ? WHERE id = 'n2'", {Blob{}});  // empty: left alone
  const auto before = rows("SELECT id, embedding FROM nodes ORDER BY id");

  // Of the three embeddings n2's is now empty, so two cells are sealed. The second pass returns 0
  // because it skips cells that are already sealed; sealing them twice would leave cells that one
  // decryption could not restore.
  EXPECT_EQ(enc::_encrypt_embedding_column(*conn, m), 2);
  EXPECT_EQ(enc::_encrypt_embedding_column(*conn, m), 0);
  const auto sealed = rows("SELECT id, embedding FROM nodes ORDER BY id");
  // Stops before n2, whose empty cell was not sealed.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& cell = std::get<Blob>(sealed[i][1]);
    EXPECT_TRUE(enc::is_encrypted_embedding(cell));
    // Sealing adds 36 bytes to the packed vector; the round-trip test below expects the same
    // growth.
    EXPECT_EQ(cell.size(), std::get<Blob>(before[i][1]).size() + 36);
    // The backend's reader opens what the column sealing wrote.
    EXPECT_EQ(enc::unpack_embedding(cell, &m, std::get<std::string>(sealed[i][0])),
              enc::unpack_embedding(std::get<Blob>(before[i][1])));
  }
  EXPECT_EQ(enc::_decrypt_embedding_column(*conn, m), 2);
  EXPECT_EQ(enc::_decrypt_embedding_column(*conn, m), 0);
  // Whole rows are compared, so n2's empty blob must also have come through both directions
  // unchanged.
  EXPECT_EQ(rows("SELECT id, embedding FROM nodes ORDER BY id"), before);

  // A nodes table without an embedding column: both helpers must report 0 cells instead of failing
  // on SQL that names a missing column.
  Connection bare(":memory:");
  bare.exec("CREATE TABLE nodes (id TEXT PRIMARY KEY, data TEXT)");
  EXPECT_FALSE(enc::_has_embedding_column(bare));
  EXPECT_EQ(enc::_encrypt_embedding_column(bare, m), 0);
  EXPECT_EQ(enc::_decrypt_embedding_column(bare, m), 0);
}

// ---- encrypt, verify, decrypt --------------------------------------------------------------------

TEST_F(MigrationTest, EncryptVerifyDecryptRoundTrip) {
  // The edges wrap around the nodes: e0 is n0 to n1, e1 is n1 to n2, e2 is n2 to n0, and e3 is n0
  // to n1 again under its own id.
  write_plain_store(3, 4);
  // A record without "content" gets the content column folded in.
  raw_connection(5000)->execute("UPDATE nodes SET data = json_remove(data, '$.content') WHERE id = 'n1'");
  {  // Switch identities beside the records: sealed and opened with them.
    auto b = open_store();
    b->add_switch_identities("n2", {"imported_from=mem0 source_id=h7 source_created_at=2024"});
    b->close();
  }
  // The node snapshot leaves out `data`: n1 is sealed with a content member that its plaintext
  // record lacks, so its record is not expected to come back identical. Edge records have no such
  // step and are compared as exact text.
  const auto plain_nodes = rows("SELECT id, content, embedding FROM nodes ORDER BY id");
  const auto plain_edges = rows("SELECT id, data FROM edges ORDER BY id");
  const auto plain_identities = rows("SELECT node_key, identity FROM switch_identities");

  const auto fp = machine_fingerprint(kMigrationUuid);
  const auto r = enc::encrypt_database(store_path(), kPassphrase, fp, kMigrationUuid, true, fast());
  EXPECT_EQ(r["nodes_encrypted"], 3);
  EXPECT_EQ(r["embeddings_encrypted"], 3);
  EXPECT_EQ(r["edges_encrypted"], 4);
  EXPECT_EQ(r["salt_hex"], *meta("encryption_salt"));
  // 32 hex digits for a 16-byte salt.
  EXPECT_EQ(r["salt_hex"].get<std::string>().size(), 32u);
  EXPECT_EQ(r["instance_uuid"], kMigrationUuid);
  EXPECT_EQ(r["verified"], true);
  EXPECT_EQ(r["recovery_key_display"].get<std::string>().size(), 58u);
  // The member names are compared in order, and that order is not alphabetical, so the check also
  // relies on base::Json keeping insertion order. Adding, dropping or moving a result member fails
  // here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nodes_encrypted", "embeddings_encrypted", "edges_encrypted", "salt_hex",
                                            "recovery_key_display", "instance_uuid", "verified"}));

  EXPECT_EQ(meta("encrypted"), "true");
  EXPECT_EQ(meta("encryption_version"), "2.0");
  EXPECT_EQ(meta("schema_version"), "1.2.0");
  EXPECT_EQ(meta("instance_uuid"), kMigrationUuid);
  // Sorted by id like `plain_nodes`, so index i is the same node in both lists and index 1 below
  // is n1.
  const auto sealed = rows("SELECT id, content, embedding, data FROM nodes ORDER BY id");
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    EXPECT_EQ(column_text(sealed[i][1]), "[ENCRYPTED]");
    EXPECT_EQ(std::get<Blob>(sealed[i][2]).size(), std::get<Blob>(plain_nodes[i][2]).size() + 36);
    // Each node's text starts with "memory", so finding that word in `data` would mean the record
    // is still readable.
    EXPECT_EQ(column_text(sealed[i][3]).find("memory"), std::string::npos);
  }

  // The unlock a daemon performs opens the records, the folded one included.
  auto m = enc::unlock_from_db_metadata(store_path(), kPassphrase, fast_manager());
  // decrypt_record is given the same table name and row id that the record was sealed with.
  const auto n1 = base::loads(m->decrypt_record(column_text(sealed[1][3]), "nodes", "n1").get_str());
  EXPECT_EQ(n1["content"], "memory 1");
  EXPECT_EQ(n1.back(), "memory 1");  // folded in as the last member

  // The sample limit of 10 exceeds both tables, so all 3 nodes and 4 edges are opened and the
  // counts are exact.
  const auto v = enc::verify_database(store_path(), kPassphrase, fp, 10, fast());
  EXPECT_EQ(v["total_nodes"], 3);
  EXPECT_EQ(v["total_edges"], 4);
  EXPECT_EQ(v["nodes_ok"], 3);
  EXPECT_EQ(v["edges_ok"], 4);
  EXPECT_EQ(v["all_passed"], true);
  EXPECT_EQ(v["encryption_version"], "2.0");

  // A sealed identity is a blob; the comparison after decryption expects the original text value
  // again.
  EXPECT_TRUE(std::holds_alternative<Blob>(rows("SELECT identity FROM switch_identities").at(0).at(0)));
  {  // The encrypted backend reads what the migration sealed.
    auto b = enc::EncryptedSQLiteBackend::open(path(), enc::unlock_from_db_metadata(store_path(), kPassphrase, fast_manager()),
                                               options());
    EXPECT_EQ(b->load_switch_identities({"n2"}).at("n2"),
              (std::vector<std::string>{"imported_from=mem0 source_id=h7 source_created_at=2024"}));
    for (int i = 0; i < 3; ++i) {
      const auto n = b->load_node(numbered("n", i));
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->content, numbered("memory ", i));
      EXPECT_EQ(n->content_embedding, (std::vector<float>{0.5f, -1.0f, float(i), 2.25f}));
    }
    b->close();
  }

  // Decrypting needs the fingerprint as well as the passphrase, because the store holds an
  // envelope.
  const auto d = enc::decrypt_database(store_path(), kPassphrase, fp, fast());
  EXPECT_EQ(d, base::loads(R"({"nodes_decrypted": 3, "embeddings_decrypted": 3, "edges_decrypted": 4})"));
  EXPECT_EQ(rows("SELECT id, content, embedding FROM nodes ORDER BY id"), plain_nodes);
  EXPECT_EQ(rows("SELECT id, data FROM edges ORDER BY id"), plain_edges);
  EXPECT_EQ(rows("SELECT node_key, identity FROM switch_identities"), plain_identities);
  // Decryption sets the flag to "false" and leaves the version stamp and salt in place, while the
  // envelope entries are deleted. So "2.0" may stand in a plaintext store, and code must look at
  // `encrypted`, not at the version, to learn which kind it has.
  EXPECT_EQ(meta("encrypted"), "false");
  EXPECT_EQ(meta("schema_version"), "1.0.0");
  EXPECT_EQ(meta("encryption_version"), "2.0");
  EXPECT_TRUE(meta("encryption_salt").has_value());
  for (const char* gone : {"wrapped_dek", "wrapped_dek_recovery", "hw_fingerprint_hash", "instance_uuid"})
    EXPECT_FALSE(meta(gone).has_value()) << gone;

  EXPECT_EQ(refusal_of([&] { enc::decrypt_database(store_path(), kPassphrase, fp, fast()); }),
            "Database is not encrypted. Nothing to decrypt.");
}

TEST_F(MigrationTest, FailedRunKeepsOnlyTheSaltAndRefusesRecordsWithoutAnObject) {
  write_plain_store(2, 1);
  // Valid JSON but not an object, so there is no place to fold the content column into. Replacing
  // that column with the placeholder would then lose the text.
  raw_connection(5000)->execute("UPDATE nodes SET data = '[1, 2]' WHERE id = 'n1'");
  const auto before_nodes = rows("SELECT * FROM nodes ORDER BY id");
  const auto before_edges = rows("SELECT * FROM edges ORDER BY id");

  const std::string text = refusal_of([&] { encrypt_store(); });
  EXPECT_EQ(text,
            "Migration failed: node row 'n1' does not hold a JSON object record; refusing to seal it (its content "
            "would be lost)");
  // Both tables must match in full, whichever rows were sealed before n1 was reached: the run
  // rolls back as a whole.
  EXPECT_EQ(rows("SELECT * FROM nodes ORDER BY id"), before_nodes);
  EXPECT_EQ(rows("SELECT * FROM edges ORDER BY id"), before_edges);
  // The salt survives because it is committed on its own ahead of the sealing. With no `encrypted`
  // flag and no wrapped key beside it, the store still counts as plaintext and the run can be
  // repeated.
  const auto salt = meta("encryption_salt");
  ASSERT_TRUE(salt.has_value());
  EXPECT_FALSE(meta("encrypted").has_value());
  EXPECT_FALSE(meta("wrapped_dek").has_value());

  // Now an object, though still without content, which is acceptable because the column supplies
  // it. The second run must pick up the salt left by the failed one.
  raw_connection(5000)->execute("UPDATE nodes SET data = '{\"id\": \"n1\"}' WHERE id = 'n1'");
  EXPECT_EQ(encrypt_store()["salt_hex"], *salt);

  // The refusal of a second encryption comes before any write, so the file stays the same byte for
  // byte.
  const std::string again = file_bytes();
  EXPECT_EQ(refusal_of([&] { encrypt_store(); }), "Database is already encrypted. Use decrypt_database() first.");
  EXPECT_EQ(file_bytes(), again);
}

TEST_F(MigrationTest, PassphraseCrossCheck) {
  write_plain_store(1, 0);
  const std::string before = file_bytes();
  // 19 characters against the 21 of kPassphrase. The refusal gives the two lengths and not the
  // passphrases themselves.
  env.set("ORVEL_STORAGE_PASSWORD", "another passphrase!");
  EXPECT_EQ(refusal_of([&] { encrypt_store(); }),
            "Password mismatch: the provided password (21 chars) differs from ORVEL_STORAGE_PASSWORD env var (19 "
            "chars). This may indicate shell escape corruption (e.g. bash history expansion turning '!' into '\\!'). "
            "Aborting to prevent encrypting with a password that configs cannot reproduce.");
  EXPECT_EQ(file_bytes(), before);
  // Refused before the path is opened.
  EXPECT_THROW(enc::encrypt_database(dir_ / "absent.db", kPassphrase, kFingerprint, "", false, fast()),
               enc::StorageEncryptionError);
  // Opening an SQLite path can create the file, so its absence shows that the mismatch, still set
  // in the environment here, was noticed first.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.db"));

  // With equal values the cross-check passes and the same store is encrypted.
  env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
  EXPECT_EQ(encrypt_store()["nodes_encrypted"], 1);
}

TEST_F(MigrationTest, EmptyStoreAndFailedCheckStillReturnTheRecoveryKey) {
  // Opening and closing the backend leaves a store with its tables but no records.
  open_store()->close();
  // With an empty uuid the migration makes one itself, 36 characters long, and both returns and
  // stores it.
  auto r = enc::encrypt_database(store_path(), kPassphrase, kFingerprint, "", true, fast());
  EXPECT_EQ(r["nodes_encrypted"], 0);
  EXPECT_EQ(r["verified"], false);  // nothing to check
  EXPECT_EQ(r["instance_uuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(meta("instance_uuid"), r["instance_uuid"].get<std::string>());

  // The check after the commit fails (an envelope cannot be verified without
  // a fingerprint): logged, and the store's only recovery key still returned.
  std::filesystem::remove_all(store_path().parent_path());
  // The first store is encrypted by now and would be refused, so its directory was removed and a
  // new plaintext store takes its place.
  write_plain_store(1, 0);
  LogCapture logs;
  r = enc::encrypt_database(store_path(), kPassphrase, {}, "", true, fast());
  EXPECT_EQ(r["verified"], false);
  EXPECT_EQ(r["recovery_key_display"].get<std::string>().size(), 58u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Envelope-encrypted database requires hw_fingerprint for verification"), 1u);
  // `verified` only reports on the check: a false value does not undo the encryption, which was
  // already committed.
  EXPECT_EQ(meta("encrypted"), "true");
}

TEST_F(MigrationTest, VerifySampling) {
  write_plain_store(3, 50, false);
  encrypt_store();
  const auto fp = machine_fingerprint(kMigrationUuid);
  // The limit applies to each table separately: the smaller of 10 and 3 nodes gives 3, the smaller
  // of 10 and 50 edges gives 10.
  auto v = enc::verify_database(store_path(), kPassphrase, fp, 10, fast());
  EXPECT_EQ(v, base::loads(R"({"total_nodes": 3, "total_edges": 50, "nodes_sampled": 3, "edges_sampled": 10,
      "nodes_ok": 3, "nodes_failed": 0, "edges_ok": 10, "edges_failed": 0, "all_passed": true,
      "encryption_version": "2.0"})"));
  // A limit of 0 opens no node, and all_passed is still true because nothing failed. It therefore
  // says nothing about the records unless the sampled counts are read with it.
  v = enc::verify_database(store_path(), kPassphrase, fp, 0, fast());
  EXPECT_EQ(v["nodes_sampled"], 0);
  EXPECT_EQ(v["all_passed"], true);

  // One node row holding plain JSON fails when drawn.
  raw_connection(5000)->execute("UPDATE nodes SET data = '{}' WHERE id = 'n0'");
  // With 3 nodes and a limit of 10, n0 is certain to be drawn. A limit below 3 would leave this
  // result to the draw.
  v = enc::verify_database(store_path(), kPassphrase, fp, 10, fast());
  EXPECT_EQ(v["nodes_failed"], 1);
  EXPECT_EQ(v["all_passed"], false);

  // A wrong passphrase on an envelope: every row failed, none looked at.
  v = enc::verify_database(store_path(), "not the passphrase", fp, 10, fast());
  EXPECT_EQ(v, base::loads(R"({"total_nodes": 3, "total_edges": 50, "nodes_sampled": 0, "edges_sampled": 0,
      "nodes_ok": 0, "nodes_failed": 3, "edges_ok": 0, "edges_failed": 50, "all_passed": false,
      "encryption_version": "2.0"})"));

  EXPECT_EQ(refusal_of([&] { enc::verify_database(store_path(), kPassphrase, {}, 10, fast()); }),
            "Envelope-encrypted database requires hw_fingerprint for verification");
  // A negative limit is an argument error, of another type than the refusals about the store.
  EXPECT_THROW(enc::verify_database(store_path(), kPassphrase, fp, -1, fast()), base::ValueError);
  // The rows are still sealed; the flag alone decides that there is nothing to verify.
  set_meta("encrypted", "false");
  EXPECT_EQ(refusal_of([&] { enc::verify_database(store_path(), kPassphrase, fp, 10, fast()); }),
            "Database is not encrypted");
}

TEST_F(MigrationTest, WrongPassphraseLeavesTheFileAsItWas) {
  // A 1.0 store has no wrapped key to test a passphrase against, so a wrong one shows only when
  // records fail to open. That is why the failures below equal the sampled count, while an
  // envelope reports its totals as failed with nothing sampled.
  write_v1_store(2, 1);
  const std::string v1 = file_bytes();
  auto v = enc::verify_database(store_path(), "not the passphrase", {}, 10, fast());
  EXPECT_EQ(v["nodes_failed"], v["nodes_sampled"]);
  EXPECT_EQ(v["all_passed"], false);
  EXPECT_EQ(v["encryption_version"], "1.0");
  EXPECT_THROW(enc::decrypt_database(store_path(), "not the passphrase", {}, fast()), enc::StorageTagFailure);
  EXPECT_THROW(enc::upgrade_to_envelope(store_path(), "not the passphrase", kFingerprint, "", fast()),
               enc::StorageTagFailure);
  // One comparison covers the three calls above: verifying, decrypting and upgrading with the
  // wrong passphrase all leave the file unchanged.
  EXPECT_EQ(file_bytes(), v1);

  std::filesystem::remove_all(store_path().parent_path());
  write_plain_store(2, 1);
  encrypt_store();
  const std::string v2 = file_bytes();
  const auto fp = machine_fingerprint(kMigrationUuid);
  EXPECT_EQ(refusal_of([&] { enc::decrypt_database(store_path(), kPassphrase, {}, fast()); }),
            "Envelope-encrypted database requires hw_fingerprint for decryption");
  // On an envelope the wrong passphrase fails at unwrapping the data key, with one fixed text.
  EXPECT_EQ(refusal_of<enc::StorageTagFailure>(
                [&] { enc::decrypt_database(store_path(), "not the passphrase", fp, fast()); }),
            enc::DEK_UNWRAP_REFUSAL);
  EXPECT_EQ(file_bytes(), v2);
}

TEST_F(MigrationTest, DecryptRefusesARecordThatIsNotJsonAndChangesNothing) {
  write_plain_store(2, 1);
  encrypt_store();
  auto m = enc::unlock_from_db_metadata(store_path(), kPassphrase, fast_manager());
  // Sealed under the store's own key and n1's own table and id, so the record opens correctly and
  // the failure comes from its text not being JSON.
  raw_connection(5000)->execute("UPDATE nodes SET data = ? WHERE id = 'n1'",
                                {m->encrypt_record("not json", "nodes", "n1")});
  const std::string before = file_bytes();
  const std::string text =
      refusal_of([&] { enc::decrypt_database(store_path(), kPassphrase, machine_fingerprint(kMigrationUuid), fast()); });
  // Only the prefix is compared, since the rest is the detail of the underlying error. rfind with
  // position 0 tests for a start.
  EXPECT_EQ(text.rfind("Decryption migration failed: ", 0), 0u) << text;
  EXPECT_EQ(file_bytes(), before);
}

// ---- 1.0 -> envelope ---------------------------------------------------------------------------

TEST_F(MigrationTest, UpgradeV1StoreToTheEnvelope) {
  // Without the library the upgrade ends at 2.0; the next test has it present and ends at 3.0. The
  // scope must therefore last past the upgrade call.
  WithoutOqs no_library;
  // The content column keeps its real text here. With the placeholder in it, the text of n2, whose
  // record is replaced below, would be gone.
  write_v1_store(3, 2, "1.0", /*placeholder_content=*/false);
  // A record without "content" whose content column holds the text.
  {
    enc::StorageEncryptionManager v1(fast_options());
    // Same passphrase and salt as seal_as_v1 uses, so the replaced record is sealed under the key
    // the store already has.
    v1.unlock_from_v1_key(v1._derive_v1_key(kPassphrase, kSalt).view());
    raw_connection(5000)->execute("UPDATE nodes SET data = ? WHERE id = 'n2'",
                                  {v1.encrypt_record(R"({"id": "n2", "kind": "x"})", "nodes", "n2")});
  }
  const auto fp = machine_fingerprint(kMigrationUuid);
  const auto r = enc::upgrade_to_envelope(store_path(), kPassphrase, fp, kMigrationUuid, fast());
  EXPECT_EQ(r["nodes_upgraded"], 3);
  EXPECT_EQ(r["edges_upgraded"], 2);
  EXPECT_EQ(r["from_version"], "1.0");
  EXPECT_EQ(r["to_version"], "2.0");
  EXPECT_EQ(r["instance_uuid"], kMigrationUuid);
  // The upgrade keeps the salt of the 1.0 store.
  EXPECT_EQ(meta("encryption_salt"), base::hex_encode(kSalt.data(), kSalt.size()));
  EXPECT_EQ(meta("schema_version"), "1.2.0");
  EXPECT_FALSE(meta("kem_algorithm").has_value());

  // Unlock by passphrase, as a daemon does, and by the new recovery key.
  auto by_pass = enc::unlock_from_db_metadata(store_path(), kPassphrase, fast_manager());
  enc::StorageEncryptionManager by_recovery(fast_options());
  by_recovery.unlock_from_recovery(r["recovery_key_display"].get<std::string>(),
                                   base::base64_decode(*meta("wrapped_dek_recovery")));
  // Both ways in must give the same data key; otherwise the recovery key would open the envelope
  // but not the records.
  EXPECT_EQ(dek_of(by_recovery), dek_of(*by_pass));

  for (const auto& row : rows("SELECT id, content, data, embedding FROM nodes ORDER BY id")) {
    const std::string id = std::get<std::string>(row[0]);
    EXPECT_EQ(column_text(row[1]), "[ENCRYPTED]");
    const auto record = base::loads(by_pass->decrypt_record(column_text(row[2]), "nodes", id).get_str());
    // The digit in the id gives the expected text, so n2 must hold "memory 2", taken from its
    // content column. This works for ids n0 to n9 only.
    EXPECT_EQ(record["content"], numbered("memory ", id[1] - '0')) << id;
    // Embeddings sealed under the 1.0 key are sealed again under the new key.
    const auto vec = enc::unpack_embedding(std::get<Blob>(row[3]), by_pass.get(), id);
    ASSERT_TRUE(vec.has_value()) << id;
    // write_plain_store puts the node's index in the third float, so this also shows that each
    // vector stayed with its own node.
    EXPECT_EQ((*vec)[2], float(id[1] - '0'));
  }
  const auto edge = rows("SELECT id, data FROM edges WHERE id = 'e0'")[0];
  // A record that does not open throws, so opening the edge is the whole check.
  EXPECT_NO_THROW(by_pass->decrypt_record(column_text(edge[1]), "edges", "e0"));

  EXPECT_EQ(refusal_of([&] { enc::upgrade_to_envelope(store_path(), kPassphrase, fp, kMigrationUuid, fast()); }),
            "Database is already at envelope encryption (version 2.0). No upgrade needed (V2 -> V3 uses "
            "upgrade_envelope_to_pq).");
}

TEST_F(MigrationTest, UpgradeUnstampedStoreWithTheHybridBackend) {
  // An empty version leaves the stamp out, which the upgrade reads as "0" and still treats as a
  // 1.0 store.
  write_v1_store(1, 0, "");
  WithFakeOqs library;
  // With the library present the upgrade goes straight to 3.0, without stopping at 2.0.
  const auto r = enc::upgrade_to_envelope(store_path(), kPassphrase, kFingerprint, "", fast());
  EXPECT_EQ(r["from_version"], "0");
  EXPECT_EQ(r["to_version"], "3.0");
  EXPECT_EQ(r["instance_uuid"].get<std::string>().size(), 36u);
  for (std::string_view key : enc::PQEnvelope::METADATA_KEYS) EXPECT_TRUE(meta(std::string(key)).has_value()) << key;
}

// ---- 2.0 -> 3.0 ----------------------------------------------------------------------------------

TEST_F(MigrationTest, PostQuantumUpgrade) {
  {
    WithoutOqs no_library;
    write_plain_store(5, 1);
    encrypt_store();
  }
  const auto fp = machine_fingerprint(kMigrationUuid);
  // Kept for comparison after the upgrade, which wraps the same data key anew. If that key
  // changed, the records, which remain sealed under it, could no longer be opened, and an issued
  // recovery key would be of no use.
  const auto recovery_before = meta("wrapped_dek_recovery");
  const auto dek_before = dek_of(*enc::unlock_from_db_metadata(store_path(), kPassphrase, fast_manager()));

  {  // Without the library: the strict form refuses, the opportunistic one stays quiet at INFO.
    WithoutOqs no_library;
    const std::string before = file_bytes();
    // The strict form reports a missing library by throwing, the opportunistic one by returning no
    // value. Neither may touch the file.
    EXPECT_EQ(refusal_of([&] { enc::upgrade_envelope_to_pq(store_path(), kPassphrase, fp, fast()); }),
              "Post-quantum backend unavailable (ML-KEM-1024 via liboqs) -- cannot create a V3 envelope");
    LogCapture logs;
    EXPECT_FALSE(enc::maybe_upgrade_envelope_to_pq(store_path(), kPassphrase, fp, fast()).has_value());
    EXPECT_EQ(logs.count(spdlog::level::info, "[SEC-PQ] store is V2 and PQ backend unavailable"), 1u);
    EXPECT_EQ(file_bytes(), before);
  }

  // Stays in force to the end of the test, so the unlock after the upgrade has the library too.
  WithFakeOqs library;
  {  // A wrong passphrase: skipped with a warning, the store stays 2.0.
    LogCapture logs;
    EXPECT_FALSE(enc::maybe_upgrade_envelope_to_pq(store_path(), "not the passphrase", fp, fast()).has_value());
    EXPECT_EQ(logs.count(spdlog::level::warn, std::string("[SEC-PQ] V2 -> V3 envelope upgrade skipped (store stays "
                                                          "V2): ") + std::string(enc::DEK_UNWRAP_REFUSAL)),
              1u);
  }
  LogCapture logs;
  const auto r = enc::maybe_upgrade_envelope_to_pq(store_path(), kPassphrase, fp, fast());
  ASSERT_TRUE(r.has_value());
  // The store has 5 nodes and 1 edge, yet 3 records are sampled: the upgrade checks that some
  // records open and does not go through them all.
  EXPECT_EQ(*r, base::loads(R"({"from_version": "2.0", "to_version": "3.0", "kem_algorithm": "ML-KEM-1024",
      "records_sampled": 3, "verified": true})"));
  EXPECT_EQ(logs.count(spdlog::level::warn, "[SEC-PQ] Storage envelope upgraded V2 -> V3"), 1u);
  EXPECT_EQ(meta("encryption_version"), "3.0");
  EXPECT_EQ(meta("wrapped_dek_recovery"), recovery_before);
  EXPECT_EQ(dek_of(*enc::unlock_from_db_metadata(store_path(), kPassphrase, fast_manager())), dek_before);

  // Drops the line about the completed upgrade, so the next count shows that a store already at
  // 3.0 is passed over silently.
  logs.clear();
  EXPECT_FALSE(enc::maybe_upgrade_envelope_to_pq(store_path(), kPassphrase, fp, fast()).has_value());
  EXPECT_EQ(logs.records().size(), 0u) << logs.text();
  EXPECT_EQ(refusal_of([&] { enc::upgrade_envelope_to_pq(store_path(), kPassphrase, fp, fast()); }),
            "Database is already at the V3 post-quantum envelope");
}

TEST_F(MigrationTest, PostQuantumUpgradeRefusesOtherStores) {
  write_v1_store(1, 0);
  // The refusal names the version found and the upgrade to run first, as this path does not accept
  // a 1.0 store.
  EXPECT_EQ(refusal_of([&] { enc::upgrade_envelope_to_pq(store_path(), kPassphrase, kFingerprint, fast()); }),
            "V2 -> V3 upgrade requires a V2 store (found version '1.0'; V1 stores go through upgrade_to_envelope "
            "first)");
  LogCapture logs;
  EXPECT_FALSE(enc::maybe_upgrade_envelope_to_pq(store_path(), kPassphrase, kFingerprint, fast()).has_value());
  EXPECT_EQ(logs.records().size(), 0u);
  // The version stamp still says "1.0", but the message is now about encryption: the flag is
  // looked at before the version.
  set_meta("encrypted", "false");
  EXPECT_EQ(refusal_of([&] { enc::upgrade_envelope_to_pq(store_path(), kPassphrase, kFingerprint, fast()); }),
            "Database is not encrypted");
}

// ---- other writers -------------------------------------------------------------------------------

TEST_F(MigrationTest, WriterHoldingTheLockLeavesTheStoreUnchanged) {
  write_plain_store(2, 1);
  auto short_wait = fast();
  // Short enough that each blocked run gives up quickly instead of waiting for a lock that `check`
  // holds until the run has ended.
  short_wait.busy_timeout = std::chrono::milliseconds(20);
  const auto fp = machine_fingerprint(kMigrationUuid);
  // Runs one migration while another connection holds the write lock, then expects SQLite's busy
  // message behind that migration's own prefix and a store with the same rows as before.
  const auto check = [&](const std::function<void()>& run, const std::string& prefix) {
    const auto before = store_dump();
    auto writer = raw_connection();
    // BEGIN IMMEDIATE takes the write lock at once, without a write. A plain BEGIN would take none
    // yet, and the migration could go through.
    writer->exec("BEGIN IMMEDIATE");
    const std::string text = refusal_of(run);
    EXPECT_EQ(text, prefix + "database is locked");
    writer->rollback();
    // The dump includes the metadata table, so not even a new salt may have been left by the
    // blocked encryption.
    EXPECT_EQ(store_dump(), before);
  };
  check([&] { enc::encrypt_database(store_path(), kPassphrase, fp, kMigrationUuid, false, short_wait); },
        "Migration failed: ");
  // Encryption had to be tried on the plaintext store; the two runs that follow need an encrypted
  // one, so it is sealed here with no lock held.
  encrypt_store();
  check([&] { enc::decrypt_database(store_path(), kPassphrase, fp, short_wait); }, "Decryption migration failed: ");
  // Without a library the upgrade would refuse for that reason and never come to the lock.
  WithFakeOqs library;
  check([&] { enc::upgrade_envelope_to_pq(store_path(), kPassphrase, fp, short_wait); },
        "PQ envelope upgrade failed: ");
}

// Adds nothing to the fixture; it gives the threaded test a suite name of its own, which a test
// filter can select.
class MigrationConcurrencyTest : public MigrationTest {};

TEST_F(MigrationConcurrencyTest, PostQuantumUpgradeKeepsAnotherWritersEnvelope) {
  write_plain_store(1, 0);
  encrypt_store();
  const auto fp = machine_fingerprint(kMigrationUuid);
  // Another writer holds the lock with a new envelope written, not yet
  // committed: the upgrade reads the old one, then waits for the lock.
  auto writer = raw_connection();
  writer->exec("BEGIN IMMEDIATE");
  // Goes through the writer's own connection. The overload without a connection opens another one,
  // which would wait for the lock held here.
  set_meta(*writer, "wrapped_dek", "cmVwbGFjZWQgYnkgYW5vdGhlciB3cml0ZXI=");
  WithFakeOqs library;
  auto wait = fast();
  // Far longer than the 200 ms pause below, so the upgrade waits for the commit instead of failing
  // with a busy error.
  wait.busy_timeout = std::chrono::milliseconds(10'000);
  std::string text;
  // The refusal is turned into text inside the thread, because an exception leaving a thread
  // function ends the process. `text` is read only after join(), so it needs no lock.
  std::thread upgrade([&] { text = refusal_of([&] { enc::upgrade_envelope_to_pq(store_path(), kPassphrase, fp, wait); }); });
  // Gives the upgrade time to read the old envelope and reach the lock. The pause does not
  // guarantee that order, so the check below accepts either outcome.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writer->commit();
  upgrade.join();
  // Read before the commit, the old envelope led to the re-check; read after
  // it, the new one does not unwrap. Either way nothing is overwritten.
  EXPECT_TRUE(text.find("key envelope changed") != std::string::npos || text == enc::DEK_UNWRAP_REFUSAL) << text;
  // The other writer's envelope must survive with the version it belongs to. Overwriting it with a
  // wrap of the key read earlier would silently discard a committed change.
  EXPECT_EQ(meta("wrapped_dek"), "cmVwbGFjZWQgYnkgYW5vdGhlciB3cml0ZXI=");
  EXPECT_EQ(meta("encryption_version"), "2.0");
  EXPECT_FALSE(meta("kem_algorithm").has_value());
}

}  // namespace
}  // namespace orvel::testing
