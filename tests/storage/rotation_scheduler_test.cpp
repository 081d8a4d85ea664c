// The rotation scheduler: records, compliance, history, the data-key and
// KEK rotations and their refusals, and what a killed rotation leaves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/json.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/platform/console.hpp"
#include "storage/rotation_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

namespace st = orvel::storage;
using base::Json;

// Exercises the rotation scheduler end to end against stores that the fixture builds on disk. The
// store tests follow one path: make_store writes the store, unlock yields a manager holding its
// keys, scheduler wraps that manager, and a rotation or compliance call runs. Results are then
// read back past the scheduler, through raw rows, metadata, whole-store dumps and attempts to open
// the store with a passphrase or recovery key. Failure tests compare a dump taken beforehand with
// one taken afterwards. The interrupt flag is shared process state, so tests that raise it clear
// it before going on.
st::StorageRotationRecord sample_record() {
  st::StorageRotationRecord r;
  r.rotation_id = "0123456789abcdef";
  r.key_type = "dek";
  r.rotated_at = "2026-01-01T00:00:00+00:00";
  r.reason = "user";
  r.records_affected = 3;
  r.duration_seconds = 0.25;
  r.success = true;
  return r;
}

// ---- record ------------------------------------------------------------------------------------

TEST(RotationRecord, StoredFormLeavesOutEmptyFieldsAndTheRecoveryKey) {
  auto r = sample_record();
  r.recovery_key_display = "AAAA-BBBB";
  // The comparison is on the exact text, so field order and spacing count too. At this point error
  // is unset and notes is empty, and neither may appear; the recovery key is set and must still be
  // missing.
  EXPECT_EQ(base::dumps(r.to_dict()),
            "{\"rotation_id\": \"0123456789abcdef\", \"key_type\": \"dek\", \"rotated_at\": "
            "\"2026-01-01T00:00:00+00:00\", \"reason\": \"user\", \"records_affected\": 3, \"duration_seconds\": "
            "0.25, \"success\": true}");
  // The printable form is held to the same rule as the stored one: ordinary fields show, the
  // recovery key does not.
  EXPECT_EQ(r.repr().find("AAAA-BBBB"), std::string::npos);
  EXPECT_NE(r.repr().find("records_affected=3"), std::string::npos);
  r.error = "boom";
  r.notes = "n";
  const Json d = r.to_dict();
  EXPECT_EQ(d["error"], "boom");
  EXPECT_EQ(d["notes"], "n");

  // Reading is lenient about what can be defaulted. The unknown field x is ignored, and missing
  // counts, success and notes become 0, 0.0, true and an empty string.
  const auto back = st::StorageRotationRecord::from_dict(
      Json::parse(R"({"rotation_id": "a", "key_type": "kek", "rotated_at": "t", "reason": "r", "x": 1})"));
  EXPECT_EQ(back.records_affected, 0);
  EXPECT_EQ(back.duration_seconds, 0.0);
  EXPECT_TRUE(back.success);
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.notes, "");
  EXPECT_FALSE(back.recovery_key_display);
  // The same input without its reason is refused, so reason is mandatory and has no default. The
  // history tests below rely on this for one of their damaged entries.
  EXPECT_THROW(st::StorageRotationRecord::from_dict(Json::parse(R"({"rotation_id": "a", "key_type": "kek",
      "rotated_at": "t"})")),
               base::KeyError);
}

// The hash covers the text exactly as passed. Lower-casing the key or removing its hyphen gives
// another fingerprint, so a comparison by fingerprint needs the key in the very form that was
// shown.
TEST(RotationRecord, RecoveryKeyFingerprintIsEightHexOfTheTextAsGiven) {
  const std::string key = "ABCDEFGH-IJKLMNOP";
  EXPECT_EQ(st::_recovery_key_fingerprint(key), base::sha256_hex(key).substr(0, 8));
  EXPECT_NE(st::_recovery_key_fingerprint(key), st::_recovery_key_fingerprint("abcdefgh-ijklmnop"));
  EXPECT_NE(st::_recovery_key_fingerprint(key), st::_recovery_key_fingerprint("ABCDEFGHIJKLMNOP"));
}

// ---- compliance --------------------------------------------------------------------------------

class RotationComplianceTest : public RotationStoreTest {};

// A new store carries no usable timestamp for either key, so the age cannot be computed and both
// keys report unknown instead of compliant or overdue.
TEST_F(RotationComplianceTest, NeverRotatedStoreIsUnknown) {
  make_store(1, 0);
  auto s = scheduler(unlock());
  EXPECT_EQ(s->dek_rotation_days(), 90);
  EXPECT_EQ(s->kek_rotation_days(), 365);
  const Json all = s->check_all_compliance();
  EXPECT_EQ(all["dek"]["status"], "unknown");
  EXPECT_EQ(all["dek"]["message"],
            "No rotation timestamp found for DEK. Cannot determine age. Manual rotation recommended.");
  EXPECT_EQ(all["kek"]["message"],
            "No rotation timestamp found for KEK. Cannot determine age. Manual rotation recommended.");
  EXPECT_EQ(all["overall_status"], "unknown");
  const Json status = s->get_status();
  EXPECT_EQ(status["history"]["total_rotations"], 0);
  EXPECT_TRUE(status["history"]["last_dek_rotation"].is_null());
  // An unknown age does not count as due. The automatic run therefore leaves such a store alone,
  // although the message recommends a manual rotation.
  EXPECT_TRUE(s->rotate_if_due().empty());
}

TEST_F(RotationComplianceTest, DayBoundariesOfBothKeys) {
  make_store(1, 0);
  auto s = scheduler(unlock());
  const base::Timestamp now = clock_.now();
  // Timestamps count microseconds. 365 days come to about 3.15e13 of them, far beyond 32 bits, so
  // the arithmetic stays in 64-bit integers.
  constexpr std::int64_t kHour = 3'600'000'000LL;
  constexpr std::int64_t kDay = 24 * kHour;
  struct Case {
    const char* key;
    std::int64_t deadline_from_now;  // microseconds
    const char* status;
    const char* message;
  };
  // The remaining time is rounded down to whole days before it is classified. 14 days 23 hours
  // counts as 14 and is already a warning, 3 hours counts as 0 and is overdue, and minus 3 hours
  // counts as -1, hence "overdue by 1 days". The DEK warns from 14 days and has 7 days of grace;
  // the KEK warns from 30 and has 14.
  const Case cases[] = {
      {"dek", 15 * kDay + 3 * kHour, "compliant", "DEK rotation in 15 days"},
      {"dek", 14 * kDay + 23 * kHour, "warning", "DEK rotation due in 14 days"},
      {"dek", 3 * kHour, "overdue", "DEK rotation overdue by 0 days (within grace period)"},
      {"dek", -3 * kHour, "overdue", "DEK rotation overdue by 1 days (within grace period)"},
      {"dek", -7 * kDay, "overdue", "DEK rotation overdue by 7 days (within grace period)"},
      {"dek", -7 * kDay - kHour, "critical", "DEK rotation critically overdue by 8 days (past grace period)"},
      {"kek", 31 * kDay, "compliant", "KEK rotation in 31 days"},
      {"kek", 30 * kDay, "warning", "KEK rotation due in 30 days"},
      {"kek", -14 * kDay, "overdue", "KEK rotation overdue by 14 days (within grace period)"},
      {"kek", -15 * kDay, "critical", "KEK rotation critically overdue by 15 days (past grace period)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const bool dek = std::string(c.key) == "dek";
    const std::int64_t interval = (dek ? 90 : 365) * kDay;
    // The stored time is worked back from the wanted deadline. For the DEK row with 3 hours left
    // it is 90 days minus 3 hours ago, that is 89 days and 21 hours before the fixture's now.
    set_meta(dek ? "dek_rotated_at" : "kek_rotated_at",
             base::format_iso(base::Timestamp(now.us + c.deadline_from_now - interval)));
    const Json r = dek ? s->check_dek_compliance() : s->check_kek_compliance();
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["message"], c.message);
  }
}

TEST_F(RotationComplianceTest, TimestampFallbacksAndOffsets) {
  make_store(1, 0);
  auto s = scheduler(unlock());
  // Only the created-at key; then an unreadable rotated-at beside it.
  set_meta("dek_created_at", "2024-12-01T00:00:00+00:00");
  EXPECT_EQ(s->check_dek_compliance()["last_rotation"], "2024-12-01T00:00:00+00:00");
  // An unreadable rotated-at value must not hide the readable created-at value: the check falls
  // back to it and does not report an unknown age.
  set_meta("dek_rotated_at", "not a time");
  EXPECT_EQ(s->check_dek_compliance()["last_rotation"], "2024-12-01T00:00:00+00:00");
  // An offset is kept in the text; an offset-less value is UTC.
  set_meta("dek_rotated_at", "2024-12-20T05:00:00+02:00");
  EXPECT_EQ(s->check_dek_compliance()["last_rotation"], "2024-12-20T05:00:00+02:00");
  // Without an offset the value is taken as UTC and the result spells out +00:00. From 20 December
  // 05:00 to 2 January 03:04:05 is 12 days and 22 hours, which counts as 12.
  set_meta("dek_rotated_at", "2024-12-20T05:00:00");
  const Json r = s->check_dek_compliance();
  EXPECT_EQ(r["last_rotation"], "2024-12-20T05:00:00+00:00");
  EXPECT_EQ(r["days_since_rotation"], 12);  // the fixture clock: 2025-01-02T03:04:05Z
  // A rotation in the future (clock moved back).
  set_meta("dek_rotated_at", "2025-01-05T00:00:00+00:00");
  // The negative age is passed through and not clamped to zero, so a caller of this field has to
  // expect values below 0.
  EXPECT_LT(s->check_dek_compliance()["days_since_rotation"].get<int>(), 0);
}

TEST_F(RotationComplianceTest, OverallStatusTakesTheHigherRank) {
  make_store(1, 0);
  auto s = scheduler(unlock());
  // Ages are taken from the fixture clock, not the system clock, so the cases below do not drift
  // with the day on which the test runs.
  const auto at = [&](int days_ago) {
    return base::format_iso(base::Timestamp(clock_.now().us - std::int64_t{days_ago} * 86'400'000'000LL));
  };
  struct Case {
    int dek_days_ago;  // -1: no timestamp
    int kek_days_ago;
    const char* overall;
  };
  // The cases fix the ranking between neighbours. Unknown beats compliant (1 day, none) and
  // warning beats unknown (80 of 90 days, none). With 95 and 385 days the DEK is 5 days late and
  // within grace while the KEK is 20 days late and past it, so critical beats overdue.
  const Case cases[] = {{1, -1, "unknown"}, {80, -1, "warning"}, {95, 385, "critical"}, {1, 1, "compliant"}};
  for (const auto& c : cases) {
    // Both timestamps go first, because a case with -1 only means "no timestamp" if the value
    // written by the previous case is gone.
    delete_meta("dek_rotated_at");
    delete_meta("kek_rotated_at");
    if (c.dek_days_ago >= 0) set_meta("dek_rotated_at", at(c.dek_days_ago));
    if (c.kek_days_ago >= 0) set_meta("kek_rotated_at", at(c.kek_days_ago));
    EXPECT_EQ(s->check_all_compliance()["overall_status"], c.overall) << c.dek_days_ago << "/" << c.kek_days_ago;
  }
}

// ---- history -----------------------------------------------------------------------------------

class RotationHistoryTest : public RotationStoreTest {
 public:
  // The history method writes inside a transaction that its caller has opened and commits nothing
  // for the test, so this helper supplies both ends. In a real rotation that lets the history
  // entry stand or fall with the new keys.
  void append(const st::RotationScheduler& s, const st::StorageRotationRecord& r) {
    auto c = raw_connection(5000);
    c->exec("BEGIN IMMEDIATE");
    s._append_rotation_history(*c, r);
    c->commit();
  }
};

TEST_F(RotationHistoryTest, KeepsTheNewestHundred) {
  make_store(1, 0);
  auto s = scheduler(unlock());
  // The list is filled to its limit directly in stored form, with index 0 as the newest entry. One
  // append then makes 101, and the oldest, number 99, has to go, which leaves number 98 at the
  // back.
  Json full = Json::array();
  for (int i = 0; i < 100; ++i) {
    auto r = sample_record();
    r.rotation_id = numbered("old", i);
    full.push_back(r.to_dict());
  }
  set_meta("rotation_history", base::dumps(full));
  auto r = sample_record();
  r.rotation_id = "newest";
  // The notes hold a two-byte and a four-byte UTF-8 character, to show that text beyond ASCII
  // survives the trip through the metadata value.
  r.notes = "caf\xc3\xa9 \xf0\x9f\x94\x91";
  append(*s, r);
  const auto history = s->get_rotation_history();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().rotation_id, "newest");
  EXPECT_EQ(history.back().rotation_id, "old98");
  EXPECT_EQ(history.front().notes, "caf\xc3\xa9 \xf0\x9f\x94\x91");
  // The stored text is pure ASCII. The four-byte character U+1F511 lies outside the 16-bit range,
  // so JSON needs the surrogate pair d83d dd11 for it.
  const std::string stored = *meta("rotation_history");
  EXPECT_NE(stored.find("caf\\u00e9 \\ud83d\\udd11"), std::string::npos);
  for (unsigned char ch : stored) EXPECT_LT(ch, 0x80);
}

TEST_F(RotationHistoryTest, DamagedHistoriesReadEmptyWithAWarning) {
  make_store(1, 0);
  auto s = scheduler(unlock());
  struct Case {
    const char* name;
    std::string stored;
    std::size_t after_append;  // entries once one more is appended
  };
  // Reading is all or nothing: one unusable entry makes the whole history read as empty. Appending
  // only needs an array. Text that does not parse or is no array is replaced, leaving 1 entry,
  // while an array with a bad entry is kept and the new record goes in front, giving 2.
  const Case cases[] = {
      {"not JSON", "{{nope", 1},
      {"not an array", R"({"rotation_id": "x"})", 1},
      {"entry without reason", R"([{"rotation_id": "a", "key_type": "dek", "rotated_at": "t"}])", 2},
      {"wrongly typed entry", R"([{"rotation_id": 5, "key_type": "dek", "rotated_at": "t", "reason": "r"}])", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_meta("rotation_history", c.stored);
    {
      // The capture ends with this block, so whatever the append below may log is not counted
      // against the single warning expected from the read.
      LogCapture logs;
      EXPECT_TRUE(s->get_rotation_history().empty());
      EXPECT_EQ(logs.count(spdlog::level::warn, "[SEC-14] Corrupt rotation history in metadata"), 1u);
    }
    append(*s, sample_record());
    const Json stored = base::loads(*meta("rotation_history"));
    EXPECT_EQ(stored.size(), c.after_append);
    EXPECT_EQ(stored[0]["rotation_id"], "0123456789abcdef");
  }
}

TEST_F(RotationHistoryTest, AppendRefusesOutsideATransaction) {
  make_store(1, 0);
  auto s = scheduler(unlock());
  // No BEGIN is issued on this connection, so a write would commit by itself, apart from any
  // rotation. That is the state the method has to refuse.
  auto c = raw_connection(5000);
  try {
    s->_append_rotation_history(*c, sample_record());
    FAIL() << "no refusal";
  } catch (const base::Error& e) {
    // Searching backwards from position 0 can only match at the start, so comparing the result
    // with 0 is a prefix test. The other error checks here use the same form.
    EXPECT_EQ(std::string(e.what()).rfind("i-0124: _append_rotation_history requires an OPEN write transaction", 0),
              0u);
  }
  // The refusal comes before any write: the history key does not even exist afterwards.
  EXPECT_FALSE(meta("rotation_history"));
}

// ---- DEK rotation ------------------------------------------------------------------------------

class DekRotationTest : public RotationStoreTest {
 public:
  struct Event {
    std::string type;
    Json data;
  };
  // The callback keeps a pointer to the fixture, so a scheduler that holds it must not outlive the
  // test. Tests that loop over cases clear the list themselves.
  st::RotationEventCallback recorder() {
    return [this](const std::string& type, const Json& data) { events.push_back({type, data}); };
  }
  std::vector<Event> events;
};

TEST_F(DekRotationTest, RoundTripUnderANewKey) {
  make_store(4, 3);
  auto m = unlock();
  const auto before_plain = plaintexts(*m);
  const auto before_rows = rows("SELECT id, data, embedding FROM nodes ORDER BY id");
  // The vector of n0 is stored unsealed. It is read apart from the rest because a rotation must
  // leave exactly these bytes alone while it re-seals the other vectors.
  const auto plain_vector = rows("SELECT embedding FROM nodes WHERE id = 'n0'");
  const auto old_dek = dek_of(*m);
  std::string shown;
  st::RotationSchedulerOptions opts;
  opts.recovery_key_callback = [&](const std::string& key) {
    shown = key;
    // Handed out before the commit: the store is still on its old key.
    EXPECT_TRUE(opens_with_recovery(recovery_key));
  };
  auto s = scheduler(m, kPassphrase, recorder(), std::move(opts));

  // The manager passed to the scheduler is switched to the new key as part of the call. The checks
  // below go on using m without unlocking again.
  const auto r = s->rotate_dek("user");
  EXPECT_EQ(r.key_type, "dek");
  EXPECT_EQ(r.reason, "user");
  EXPECT_EQ(r.records_affected, 4 + 3 + 3);  // three sealed vectors, n0's plain one not counted
  EXPECT_EQ(r.rotation_id.size(), 16u);
  ASSERT_TRUE(r.recovery_key_display);
  EXPECT_EQ(*r.recovery_key_display, shown);
  EXPECT_EQ(r.notes, "Recovery key fingerprint (SHA-256[:8]): " + st::_recovery_key_fingerprint(shown));
  EXPECT_EQ(r.rotated_at, base::format_iso(clock_.now()));

  EXPECT_NE(dek_of(*m), old_dek);
  EXPECT_EQ(plaintexts(*m), before_plain);
  const auto after_rows = rows("SELECT id, data, embedding FROM nodes ORDER BY id");
  // Column 1 is the sealed data. It has to differ in each row although the plaintexts compared
  // above are equal, which shows that the rows were really sealed again.
  for (std::size_t i = 0; i < after_rows.size(); ++i) EXPECT_NE(after_rows[i][1], before_rows[i][1]);
  EXPECT_EQ(rows("SELECT embedding FROM nodes WHERE id = 'n0'"), plain_vector);
  EXPECT_TRUE(opens_with_passphrase(kPassphrase));
  EXPECT_TRUE(opens_with_recovery(shown));
  EXPECT_FALSE(opens_with_recovery(recovery_key));
  // Both timestamps take the record's time, so the fallback from rotated-at to created-at cannot
  // report an age from before this rotation.
  EXPECT_EQ(meta("dek_rotated_at"), r.rotated_at);
  EXPECT_EQ(meta("dek_created_at"), r.rotated_at);
  EXPECT_EQ(meta("encryption_version"), "2.0");

  const auto history = s->get_rotation_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].notes, r.notes);
  // Only the fingerprint reaches the stored history. The full recovery key exists in the returned
  // record and in what the callback received.
  EXPECT_EQ(meta("rotation_history")->find(shown), std::string::npos);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "STORAGE_DEK_ROTATED");
  EXPECT_EQ(events[0].data["records_affected"], 10);
  EXPECT_EQ(s->check_dek_compliance()["status"], "compliant");
}

// Identity rows that do not open under the store's key (sealed under another
// key, as a rotation by an earlier version leaves them; bound to another
// memory; damaged; cut short) do not stop a rotation: they are dropped with
// one warning that counts them, every other row opens under the new key,
// and the next rotation has nothing to drop.
TEST_F(DekRotationTest, AnIdentityRowThatDoesNotOpenIsDroppedAndTheRotationGoesOn) {
  make_store(4, 3);
  auto m = unlock();
  storage::StorageEncryptionManager other;
  // A second manager with a fixed 32-byte key makes blobs in the proper format that the store's
  // own key cannot open.
  other._activate_dek(security::crypto::Bytes(32, 9));
  // The node name is bound into the seal together with the record type. A blob sealed for n1 but
  // filed under the key of n0 is well formed and under the right key, yet does not open there.
  const auto sealed = [](storage::StorageEncryptionManager& by, const std::string& node) {
    const std::string identity = "imported_from=mem0 source_id=bad";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size());
    const auto blob = by.encrypt_blob(bytes, st::SWITCH_IDENTITY_RECORD_TYPE, node);
    return st::sqlite::Blob(blob.begin(), blob.end());
  };
  st::sqlite::Blob damaged = sealed(*m, "n0");
  // XOR with a non-zero value is certain to change the byte, and the length stays the same, so
  // this case fails on its content and the cut-short one on its size.
  damaged[damaged.size() / 2] ^= 0x5a;
  const std::vector<std::pair<std::string, st::sqlite::Blob>> spoiled = {
      {"sealed under another key", sealed(other, "n0")},
      {"bound to another memory", sealed(*m, "n1")},
      {"damaged", damaged},
      {"cut short", st::sqlite::Blob(3, 0x01)},
  };
  // Many good rows around them, so that the rotation's chunks of rows meet
  // spoiled ones in the middle of a chunk and at its edges.
  constexpr std::size_t GOOD = 9000;
  {
    // One transaction holds all 9004 inserts, and the block closes the connection before the
    // rotation needs the write lock for itself.
    auto con = raw_connection(5000);
    con->exec("BEGIN");
    const auto good = sealed(*m, "n0");
    const st::sqlite::Value n0 = st::switch_identity_key("n0");
    const std::string insert = "INSERT INTO switch_identities (node_key, identity) VALUES (?, ?)";
    for (std::size_t i = 0; i < GOOD; ++i) {
      // With 9000 good rows this fires at i = 0, 4095 and 8190. Counting the spoiled rows already
      // inserted, those land at positions 0, 4096 and 8192 of the new rows.
      if (i % 4095 == 0 && i / 4095 < spoiled.size()) con->execute(insert, {n0, spoiled[i / 4095].second});
      con->execute(insert, {n0, good});
    }
    // The loop above has placed the first three spoiled rows; the remaining one goes last, behind
    // all the good rows.
    for (std::size_t i = 3; i < spoiled.size(); ++i) con->execute(insert, {n0, spoiled[i].second});
    con->exec("COMMIT");
  }
  // The store built by make_store already holds two identities that open, and these have to
  // survive along with the 9000.
  const std::size_t kept = 2 + GOOD;
  ASSERT_EQ(rows("SELECT 1 FROM switch_identities").size(), kept + spoiled.size());

  // The first pass has to drop all four spoiled rows. The second runs on the cleaned table and
  // must drop nothing, which shows that the surviving rows were sealed so that the next rotation
  // can read them.
  for (const std::size_t dropped : {spoiled.size(), std::size_t{0}}) {
    SCOPED_TRACE(dropped ? "the first rotation" : "the next one");
    LogCapture logs;
    auto s = scheduler(m);
    const auto r = s->rotate_dek("user");
    EXPECT_TRUE(r.success);
    const std::string warning = "dropped " + std::to_string(dropped) + " switch record identities that did not open";
    // The shortened search text matches the warning whatever its count or word ending, so the
    // second pass proves that there is no such warning at all, not even one that reports zero.
    EXPECT_EQ(logs.count(spdlog::level::warn, "switch record identit"), dropped ? 1u : 0u) << logs.text();
    if (dropped) {
      EXPECT_EQ(logs.count(spdlog::level::warn, warning), 1u) << logs.text();
      EXPECT_EQ(logs.count("no longer known as forgotten"), 1u) << logs.text();
    }
    EXPECT_EQ(rows("SELECT 1 FROM switch_identities").size(), kept);
    // A fresh unlock takes the key from the envelope on disk, so this tests the stored state and
    // not merely the key that the rotation left in memory.
    EXPECT_EQ(unreadable_under(*unlock()), 0);
    EXPECT_TRUE(opens_with_recovery(*r.recovery_key_display));
    // The next pass starts from a manager opened anew, as a later run of the program would.
    m = unlock();
  }
}

TEST_F(DekRotationTest, PhasesAtTheStride) {
  struct Case {
    int nodes;
    int strides;  // "decrypt_nodes" events, and as many "reencrypt_nodes"
  };
  // Progress within a phase is reported at each full 500 records: 499 nodes give no report, 500
  // give one and 1000 give two. The decrypting and the re-sealing pass both report, hence the
  // factor 2 below.
  for (const Case c : {Case{0, 0}, Case{499, 0}, Case{500, 1}, Case{1000, 2}}) {
    SCOPED_TRACE(c.nodes);
    // The whole directory goes, not just the database file, so nothing beside the store is carried
    // into the next case.
    std::filesystem::remove_all(store_path().parent_path());
    make_store(c.nodes, 0);
    auto s = scheduler(unlock());
    std::vector<std::string> phases;
    std::vector<std::pair<std::int64_t, std::int64_t>> node_strides;
    const auto r = s->rotate_dek("scheduled", [&](std::string_view phase, std::int64_t cur, std::int64_t total) {
      phases.emplace_back(phase);
      if (phase == "decrypt_nodes" || phase == "reencrypt_nodes") node_strides.emplace_back(cur, total);
      // An ordinary exception from the progress callback must not stop the rotation, since
      // progress is only for display. The interruption type is the exception to this, as the
      // interrupt tests show.
      if (phase == "decrypt_nodes_done") throw std::runtime_error("a failing printer");
    });
    EXPECT_EQ(node_strides.size(), static_cast<std::size_t>(2 * c.strides));
    for (const auto& [cur, total] : node_strides) {
      EXPECT_EQ(cur % 500, 0);
      EXPECT_EQ(total, c.nodes);
    }
    // With the repeated stride reports taken out, the remaining phases must come in one fixed
    // order for every size, the empty store included.
    std::vector<std::string> outline;
    for (const auto& p : phases)
      if (p != "decrypt_nodes" && p != "reencrypt_nodes") outline.push_back(p);
    const std::vector<std::string> expected = {
        "decrypt_nodes_begin",   "decrypt_nodes_done",        "decrypt_edges_begin",  "decrypt_edges_done",
        "decrypt_embeddings_done", "derive_new_dek",          "reencrypt_nodes_begin", "reencrypt_nodes_done",
        "reencrypt_edges_begin", "reencrypt_edges_done",      "reencrypt_embeddings_done", "write_metadata",
        "commit",                "committed"};
    EXPECT_EQ(outline, expected);
    // There are no edges, and n0's vector is unsealed and not counted, so n nodes give n records
    // plus n - 1 vectors: 500 nodes make 999. The empty store needs its own branch, as the formula
    // would yield -1.
    EXPECT_EQ(r.records_affected, c.nodes == 0 ? 0 : 2 * c.nodes - 1);
    EXPECT_EQ(s->get_rotation_history().size(), 1u);
  }
}

TEST_F(DekRotationTest, RefusalsLeaveTheStoreAsItWas) {
  struct Case {
    const char* name;
    std::function<void(DekRotationTest&)> damage;
    std::string passphrase;
    std::string error_starts;
  };
  const Case cases[] = {
      {"no salt", [](DekRotationTest& t) { t.delete_meta("encryption_salt"); }, kPassphrase,
       "No encryption salt in metadata"},
      {"corrupted record",
       [](DekRotationTest& t) {
         auto c = t.raw_connection(5000);
         auto data = std::get<std::string>(c->query_one("SELECT data FROM nodes WHERE id = 'n1'")->at(0));
         // Swapping A and B guarantees a real change whatever the character was, and it keeps the
         // length, so only the decryption can notice it.
         data[10] = data[10] == 'A' ? 'B' : 'A';
         c->execute("UPDATE nodes SET data = ? WHERE id = 'n1'", {data});
       },
       kPassphrase, "Decryption failed"},
      {"archived node",
       [](DekRotationTest& t) { t.raw_connection(5000)->execute("UPDATE nodes SET data = 'OCOLDv1:n2' WHERE id = 'n2'"); }, kPassphrase,
       "node 'n2' is archived to the cold sidecar"},
      {"field-encrypted values beside the store after a file that is no database",
       [](DekRotationTest& t) {
         const auto dir = t.store_path().parent_path();
         // The first sibling file is unreadable as a database. The search has to get past it and
         // still find the values in b.db.
         std::ofstream(dir / "a.db") << "this is not a database at all, just text";
         storage::sqlite::Connection side((dir / "b.db").string());
         side.exec("CREATE TABLE \"we\"\"ird\" (v TEXT)");
         // Two of the three values count, as the prefix is matched without regard to case. The
         // table name contains a double quote, so a scan that failed to escape identifiers would
         // break on it.
         side.exec("INSERT INTO \"we\"\"ird\" VALUES ('encv1:xyz'), ('ENCV1:abc'), ('plain')");
       },
       kPassphrase,
       "[SEC-14] the sibling field-store registry could not be imported, but 2 field-encrypted value(s) were found "
       "in ['b.db:we\"ird.v']. Refusing to rotate"},
      {"wrong provider passphrase", [](DekRotationTest&) {}, "not the passphrase at all",
       "the passphrase given to the rotation does not open this store's key envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_path().parent_path());
    make_store(3, 2);
    // The unlock comes before the damage, so the manager already holds a working key and the
    // refusal has to come from the rotation, not from opening the store.
    auto m = unlock();
    c.damage(*this);
    // The dump is taken after the damage. The rotation must leave the damaged store exactly as
    // found, neither mended nor changed further.
    const auto before = store_dump();
    const auto old_dek = dek_of(*m);
    events.clear();
    bool callback_called = false;
    st::RotationSchedulerOptions opts;
    opts.recovery_key_callback = [&](const std::string&) { callback_called = true; };
    auto s = scheduler(m, c.passphrase, recorder(), std::move(opts));
    const std::string error = refusal_of([&] { s->rotate_dek("user"); });
    EXPECT_EQ(error.rfind(c.error_starts, 0), 0u) << error;
    EXPECT_EQ(store_dump(), before);
    EXPECT_EQ(dek_of(*m), old_dek);
    // All these refusals come before a new recovery key is handed out, so the user is not left
    // holding a key that opens nothing.
    EXPECT_FALSE(callback_called);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "STORAGE_ROTATION_FAILED");
    EXPECT_EQ(events[0].data["error"], error);
  }
}

TEST_F(DekRotationTest, RecoveryKeyThatCannotBeShownRollsBack) {
  make_store(2, 1);
  auto m = unlock();
  const auto before = store_dump();
  st::RotationSchedulerOptions opts;
  // The callback is the only moment at which the user sees the key before the commit. If it fails,
  // committing would leave a store whose recovery key nobody has, so unlike a failing progress
  // callback this one stops the rotation.
  opts.recovery_key_callback = [](const std::string&) { throw std::runtime_error("standard output is closed"); };
  auto s = scheduler(m, kPassphrase, {}, std::move(opts));
  EXPECT_EQ(refusal_of([&] { s->rotate_dek(); }), "DEK rotation failed: standard output is closed");
  EXPECT_EQ(store_dump(), before);
  EXPECT_TRUE(opens_with_recovery(recovery_key));
  // This reads the store through the same manager that went through the failed rotation, so it
  // also shows that the old key was put back in memory.
  EXPECT_EQ(unreadable_under(*m), 0);
}

TEST_F(DekRotationTest, AnotherWriterIsRefusedWhileTheRotationRuns) {
  make_store(2, 1);
  auto s = scheduler(unlock());
  std::string refused;
  s->rotate_dek("user", [&](std::string_view phase, std::int64_t, std::int64_t) {
    // The attempt is made when everything has been read and nothing re-sealed yet. The write lock
    // has to be held already, or a record written now would be missed by the rotation.
    if (phase != "derive_new_dek") return;
    // Waiting for the lock could not succeed: the rotation runs on this same thread and goes on
    // only when the callback returns. The connection is therefore opened with 0, so that the
    // refusal comes at once.
    auto other = raw_connection(0);
    try {
      other->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('x', 'y')");
    } catch (const storage::sqlite::SqliteError& e) {
      refused = e.kind() + std::string(": ") + e.what();
    }
  });
  EXPECT_EQ(refused, "OperationalError: database is locked");
  // The refused write is really gone and was not carried out once the lock was released.
  EXPECT_FALSE(meta("x"));
}

// A killed rotation: the store opens with the old keys up to the commit and
// with the new ones after it, never with neither.
TEST_F(DekRotationTest, KilledAtEveryPhase) {
  const std::vector<std::string> phases = {
      "decrypt_nodes_begin", "decrypt_edges_done", "decrypt_embeddings_done", "derive_new_dek",
      "reencrypt_nodes_done", "reencrypt_edges_begin", "reencrypt_embeddings_done", "write_metadata",
      "commit", "committed"};
  for (const std::string& phase : phases) {
    SCOPED_TRACE(phase);
    std::filesystem::remove_all(store_path().parent_path());
    make_store(3, 2);
    const std::string key_file = (store_path().parent_path() / "new.key").string();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child unlocks the store itself, since an SQLite connection must not be carried across a
    // fork. It leaves through _exit, so no test teardown runs twice. Status 3 means an exception
    // and 4 that the awaited phase never came; either one fails the check for a signal and is
    // printed there.
    if (child == 0) {
      st::RotationSchedulerOptions opts;
      // The temporary stream is flushed and closed at the end of the statement, so the key is in
      // the file before a later kill can strike.
      opts.recovery_key_callback = [&](const std::string& key) { std::ofstream(key_file) << key; };
      try {
        auto s = scheduler(unlock(), kPassphrase, {}, std::move(opts));
        s->rotate_dek("user", [&](std::string_view p, std::int64_t, std::int64_t) {
          // SIGKILL cannot be caught, so no destructor and no rollback runs in the child. Whatever
          // restores the old state has to come from the database file and its journal at the next
          // open.
          if (p == phase) ::raise(SIGKILL);
        });
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const bool committed = phase == "committed";
    // A data-key rotation keeps the passphrase, so it must open the store on either side of the
    // commit. The recovery key is what tells the two states apart.
    EXPECT_TRUE(opens_with_passphrase(kPassphrase));
    EXPECT_EQ(opens_with_recovery(recovery_key), !committed);
    std::ifstream in(key_file);
    std::string new_key;
    in >> new_key;
    // For the early phases the file does not exist and the key stays empty. Killed at "commit",
    // the child has already written the new key, but that key must not open the store yet.
    EXPECT_EQ(!new_key.empty() && opens_with_recovery(new_key), committed);
    EXPECT_EQ(meta("dek_rotated_at").has_value(), committed);
  }
}

// Ctrl+C stops a rotation between records and before the commit: it rolls
// back, puts the old key back and passes the interruption on, whether the
// interrupt flag went up or the progress callback itself threw the
// interruption. The store opens with its old passphrase and old recovery key.
TEST_F(DekRotationTest, AnInterruptRollsBack) {
  struct Case {
    const char* name;
    std::string phase;
    std::int64_t current;  // of `phase`; -1: any
    bool throw_from_callback;
    bool key_shown;
  };
  // The table walks through the reading, the re-sealing and the writing. Only in the last case has
  // the new recovery key been shown, so it is handed out after "write_metadata" is reported and
  // before "commit" is.
  const Case cases[] = {
      {"at the first node read", "decrypt_nodes_begin", -1, false, false},
      {"after 500 nodes read", "decrypt_nodes", 500, false, false},
      {"after 500 nodes re-sealed", "reencrypt_nodes", 500, false, false},
      {"the callback's own interruption", "reencrypt_nodes", 500, true, false},
      {"after the vectors", "reencrypt_embeddings_done", -1, false, false},
      {"before the envelope is written", "write_metadata", -1, false, false},
      {"at the commit", "commit", -1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_path().parent_path());
    // 600 nodes pass the 500 mark exactly once in each pass, which gives the middle cases a point
    // in the midst of the records, with 100 still to go.
    make_store(600, 2);
    auto m = unlock();
    const auto before = store_dump();
    const auto old_dek = dek_of(*m);
    events.clear();
    std::string shown;
    st::RotationSchedulerOptions opts;
    opts.recovery_key_callback = [&](const std::string& key) { shown = key; };
    auto s = scheduler(m, kPassphrase, recorder(), std::move(opts));
    EXPECT_THROW(s->rotate_dek("user",
                               [&](std::string_view phase, std::int64_t current, std::int64_t) {
                                 if (phase != c.phase || (c.current >= 0 && current != c.current)) return;
                                 if (c.throw_from_callback) throw platform::Interrupted();
                                 platform::raise_interrupt_flag();
                               }),
                 platform::Interrupted);
    // The flag is read before it is cleared. The rotation does not lower it itself, so it is still
    // up unless the callback threw directly. Left standing, it could interrupt the next case.
    const bool flag_was_up = platform::interrupt_requested();
    platform::clear_interrupt_flag();
    EXPECT_NE(flag_was_up, c.throw_from_callback);
    EXPECT_EQ(store_dump(), before);
    EXPECT_EQ(dek_of(*m), old_dek);
    EXPECT_EQ(unreadable_under(*m), 0);
    EXPECT_TRUE(opens_with_passphrase(kPassphrase));
    EXPECT_TRUE(opens_with_recovery(recovery_key));
    EXPECT_EQ(!shown.empty(), c.key_shown);
    // A key that was shown and then rolled back is worthless; the old one stays valid.
    if (!shown.empty()) {
      EXPECT_FALSE(opens_with_recovery(shown));
    }
    EXPECT_TRUE(s->get_rotation_history().empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "STORAGE_ROTATION_FAILED");
    EXPECT_EQ(events[0].data["error"], "interrupted");
  }
}

// After the commit there is nothing left to stop: an interruption from the
// progress callback then leaves the rotation done and its record returned.
TEST_F(DekRotationTest, AnInterruptAfterTheCommitLeavesTheRotationDone) {
  make_store(3, 1);
  auto m = unlock();
  auto s = scheduler(m);
  const auto r = s->rotate_dek("user", [](std::string_view phase, std::int64_t, std::int64_t) {
    if (phase == "committed") throw platform::Interrupted();
  });
  // The record has to come back in spite of the interruption, because it carries the new recovery
  // key and the old one has stopped working.
  ASSERT_TRUE(r.recovery_key_display);
  EXPECT_TRUE(opens_with_recovery(*r.recovery_key_display));
  EXPECT_FALSE(opens_with_recovery(recovery_key));
  // The manager in memory must have moved to the new key as well, although the callback threw
  // right after the commit.
  EXPECT_EQ(unreadable_under(*m), 0);
  EXPECT_EQ(s->get_rotation_history().size(), 1u);
}

// ---- KEK rotation ------------------------------------------------------------------------------

class KekRotationTest : public DekRotationTest {};

TEST_F(KekRotationTest, NewPassphraseValidation) {
  make_store(1, 0);
  auto s = scheduler(unlock());
  struct Case {
    std::string entry;
    std::optional<std::size_t> minimum;
    std::string message;
  };
  // Lengths are taken after trimming and in characters, not bytes: "  seven77  " counts 7, and
  // four accented letters count 4 although they take 8 bytes. The minimum is 8 unless the caller
  // passes another. The comparison with the current passphrase also uses the trimmed text.
  const Case cases[] = {
      {"", std::nullopt, "new_password must not be empty or whitespace-only"},
      {"  \t ", std::nullopt, "new_password must not be empty or whitespace-only"},
      {"  seven77  ", std::nullopt, "new_password must be at least 8 characters (received 7)"},
      {"elevenchars", 12, "new_password must be at least 12 characters (received 11)"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt, "new_password must be at least 8 characters (received 4)"},
      {"  " + kPassphrase + " ", std::nullopt,
       "new_password must differ from the current password (received identical value -- would be a no-op rotation "
       "that still costs a recovery-key regeneration)"},
  };
  const auto before = store_dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    try {
      s->rotate_kek_with_new_password(c.entry, "user", c.minimum);
      ADD_FAILURE() << "accepted";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // One dump covers all the cases: every refusal has to come before the first write.
  EXPECT_EQ(store_dump(), before);
}

TEST_F(KekRotationTest, OnlyTheNewPassphraseAndKeyOpenAfterwards) {
  make_store(3, 2);
  auto m = unlock();
  // The raw bytes are kept, not the plaintexts. A KEK rotation only wraps the data key anew, so
  // the sealed records have to stay the same byte for byte, which is also why the record reports 0
  // affected.
  const auto records_before = rows("SELECT id, data, embedding FROM nodes ORDER BY id");
  const auto edges_before = rows("SELECT id, data FROM edges ORDER BY id");
  const auto salt_before = meta("encryption_salt");
  auto s = scheduler(m, kPassphrase, recorder());
  const auto r = s->rotate_kek_with_new_password("  a brand new passphrase ", "user", 8);
  EXPECT_EQ(r.key_type, "kek");
  EXPECT_EQ(r.records_affected, 0);
  ASSERT_TRUE(r.recovery_key_display);
  EXPECT_EQ(r.notes.rfind("Standard mode (new password). Recovery key fingerprint (SHA-256[:8]): ", 0), 0u);
  EXPECT_TRUE(opens_with_passphrase("a brand new passphrase"));
  // Trimming happens when the passphrase is set, not when the store is opened. Typing it with the
  // surrounding spaces does not open the store.
  EXPECT_FALSE(opens_with_passphrase("  a brand new passphrase "));
  EXPECT_FALSE(opens_with_passphrase(kPassphrase));
  EXPECT_TRUE(opens_with_recovery(*r.recovery_key_display));
  EXPECT_FALSE(opens_with_recovery(recovery_key));
  EXPECT_EQ(rows("SELECT id, data, embedding FROM nodes ORDER BY id"), records_before);
  EXPECT_EQ(rows("SELECT id, data FROM edges ORDER BY id"), edges_before);
  EXPECT_NE(meta("encryption_salt"), salt_before);
  EXPECT_EQ(meta("kek_rotated_at"), r.rotated_at);
  // The two keys age separately: renewing the KEK must not make the DEK look freshly rotated.
  EXPECT_FALSE(meta("dek_rotated_at"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "STORAGE_KEK_ROTATED");
  EXPECT_EQ(events[0].data["mode"], "standard");
}

TEST_F(KekRotationTest, SamePassphraseRotationChecksTheProvider) {
  make_store(2, 1);
  {
    // This rotation takes its passphrase from the provider, while the manager was unlocked with
    // the right one. Without a check, the store would be wrapped under words that its owner does
    // not use.
    auto s = scheduler(unlock(), "somebody else's words", recorder());
    const auto before = store_dump();
    const std::string error = refusal_of([&] { s->rotate_kek(); });
    EXPECT_EQ(error.rfind("the passphrase given to the rotation does not open", 0), 0u) << error;
    EXPECT_EQ(store_dump(), before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "STORAGE_ROTATION_FAILED");
  }
  auto s = scheduler(unlock());
  const auto r = s->rotate_kek();
  // Called without a reason, the rotation is recorded as scheduled.
  EXPECT_EQ(r.reason, "scheduled");
  EXPECT_TRUE(opens_with_passphrase(kPassphrase));
  EXPECT_TRUE(opens_with_recovery(*r.recovery_key_display));
  EXPECT_FALSE(opens_with_recovery(recovery_key));
}

TEST_F(KekRotationTest, KilledAroundTheCommit) {
  for (const bool after_commit : {false, true}) {
    SCOPED_TRACE(after_commit);
    std::filesystem::remove_all(store_path().parent_path());
    make_store(2, 1);
    const std::string key_file = (store_path().parent_path() / "new.key").string();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      st::RotationSchedulerOptions opts;
      opts.recovery_key_callback = [&](const std::string& key) {
        std::ofstream(key_file) << key;
        // The kill comes inside the callback, after the new key has reached the file but before
        // the commit, so the user holds a key that was never put into force.
        if (!after_commit) ::raise(SIGKILL);
      };
      try {
        auto s = scheduler(unlock(), kPassphrase, {}, std::move(opts));
        // When this call returns, the commit is done, and the kill on the next line then has to
        // find the new state already durable.
        s->rotate_kek_with_new_password("the next passphrase", "user");
        ::raise(SIGKILL);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    std::ifstream in(key_file);
    std::string new_key;
    in >> new_key;
    // The key was handed out in both variants, so an empty file would mean that the callback never
    // ran and the checks below would prove nothing.
    ASSERT_FALSE(new_key.empty());
    EXPECT_EQ(opens_with_passphrase(kPassphrase), !after_commit);
    EXPECT_EQ(opens_with_recovery(recovery_key), !after_commit);
    EXPECT_EQ(opens_with_passphrase("the next passphrase"), after_commit);
    EXPECT_EQ(opens_with_recovery(new_key), after_commit);
  }
}

// A Ctrl+C before the commit leaves the old passphrase and the old recovery
// key as the only ways in, whether it comes before the new key is handed out
// or while it is shown; the due-rotation run passes it on at once.
TEST_F(KekRotationTest, AnInterruptRollsBack) {
  for (const bool while_shown : {false, true}) {
    SCOPED_TRACE(while_shown ? "while the new key is shown" : "before the new key is handed out");
    std::filesystem::remove_all(store_path().parent_path());
    make_store(2, 1);
    const auto before = store_dump();
    events.clear();
    std::string shown;
    st::RotationSchedulerOptions opts;
    opts.recovery_key_callback = [&](const std::string& key) {
      shown = key;
      // The flag goes up while the callback runs, so the rotation has to look at it once more
      // between showing the key and committing.
      if (while_shown) platform::raise_interrupt_flag();
    };
    auto s = scheduler(unlock(), kPassphrase, recorder(), std::move(opts));
    // The flag is raised after the unlock, so that the rotation and not the opening of the store
    // meets it.
    if (!while_shown) platform::raise_interrupt_flag();
    EXPECT_THROW(s->rotate_kek_with_new_password("the next passphrase", "user"), platform::Interrupted);
    platform::clear_interrupt_flag();
    EXPECT_EQ(store_dump(), before);
    EXPECT_TRUE(opens_with_passphrase(kPassphrase));
    EXPECT_TRUE(opens_with_recovery(recovery_key));
    EXPECT_FALSE(opens_with_passphrase("the next passphrase"));
    EXPECT_EQ(!shown.empty(), while_shown);
    if (!shown.empty()) {
      EXPECT_FALSE(opens_with_recovery(shown));
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "STORAGE_ROTATION_FAILED");
  }

  // Both keys overdue: an interrupt before the run rotates nothing; one that
  // comes once the KEK rotation has committed stops the DEK rotation, and the
  // KEK's record with its new recovery key is still handed back.
  const auto long_ago = base::format_iso(base::Timestamp(clock_.now().us - 400LL * 86'400'000'000LL));
  set_meta("dek_rotated_at", long_ago);
  set_meta("kek_rotated_at", long_ago);
  const auto before = store_dump();
  auto first = scheduler(unlock());
  platform::raise_interrupt_flag();
  EXPECT_THROW(first->rotate_if_due(), platform::Interrupted);
  platform::clear_interrupt_flag();
  EXPECT_EQ(store_dump(), before);

  // The event is sent once the KEK rotation is committed, so the flag goes up exactly between the
  // two rotations.
  auto s = scheduler(unlock(), kPassphrase, [](const std::string& type, const Json&) {
    if (type == "STORAGE_KEK_ROTATED") platform::raise_interrupt_flag();
  });
  // Here the run returns and does not throw, unlike the run above that had done nothing. An
  // exception would lose the record with the only recovery key that still opens the store.
  const auto done = s->rotate_if_due();
  platform::clear_interrupt_flag();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].key_type, "kek");
  ASSERT_TRUE(done[0].recovery_key_display);
  EXPECT_TRUE(opens_with_recovery(*done[0].recovery_key_display));
  EXPECT_EQ(meta("dek_rotated_at"), long_ago);
}

TEST_F(KekRotationTest, DueRotationsRunKekFirstAndVoidItsKey) {
  make_store(2, 1);
  auto s = scheduler(unlock());
  const auto long_ago = base::format_iso(base::Timestamp(clock_.now().us - 400LL * 86'400'000'000LL));
  set_meta("dek_rotated_at", long_ago);
  set_meta("kek_rotated_at", long_ago);
  const auto done = s->rotate_if_due();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].key_type, "kek");
  // Both rotations issue a new recovery key, and the one from the later DEK rotation voids the
  // KEK's. The first record therefore comes back without its key, so that a caller cannot show the
  // user one that no longer works.
  EXPECT_FALSE(done[0].recovery_key_display);
  EXPECT_EQ(done[1].key_type, "dek");
  ASSERT_TRUE(done[1].recovery_key_display);
  EXPECT_TRUE(opens_with_recovery(*done[1].recovery_key_display));
  EXPECT_TRUE(opens_with_passphrase(kPassphrase));
  const auto history = s->get_rotation_history();
  ASSERT_EQ(history.size(), 2u);
  // The newest entry comes first, so the DEK rotation, which ran second, leads the history
  // although it is last in the returned list.
  EXPECT_EQ(history[0].key_type, "dek");
  // Both timestamps are now fresh, so a second run finds nothing due and does not issue yet
  // another recovery key.
  EXPECT_TRUE(s->rotate_if_due().empty());
}

}  // namespace
}  // namespace orvel::testing
