// The data-key rotation against a plain re-seal loop, on two copies of the
// same encrypted store in the same run:
//   BM_Rotation   RotationScheduler::rotate_dek on one copy, then on the other
//                 a loop in one transaction that reads every sealed record and
//                 vector in rowid chunks, opens it, seals it under a fresh key
//                 and writes it back. Counters: rotation_vs_reseal = rotation
//                 / loop seconds (goal at most 1.5); rotation_peak_mib and
//                 reseal_peak_mib, the growth of the peak resident size over
//                 the start of each (goal: rotation at most max(2 x the
//                 loop's, 32 MiB), shown as peak_goal_mib);
//                 records_per_second of the rotation and
//                 reseal_records_per_second of the loop;
//                 rotation_vs_reseal_cpu, the ratio of process CPU time.
// Stores: nodes with about 1 KB records and 384-float vectors, 2 edges per
// node, every record and vector sealed. The Argon2id cost is the low one of
// the tests, so the figures are those of the records: at the standard cost
// both derivations of a rotation add the same fixed time and memory whatever
// the store's size.
// Default size 10,000 nodes; --large (or ORVEL_BENCH_LARGE=1) adds 100,000:
//   bench_rotation --large --benchmark_filter='/100000'
//
//   BM_IdentityRows  a store of 1,000 small nodes whose memories millions of
//                 switch record identities answered (one row each, about 60
//                 bytes): the in-place encryption of its plaintext form
//                 (encrypt_database, as an encrypted import or a restore
//                 ends) and then a data-key rotation of the encrypted form,
//                 each on a fresh copy. Counters: encrypt_seconds and
//                 rotation_seconds, encrypt_peak_mib and rotation_peak_mib
//                 (growth of the peak resident size over the start of
//                 each), identity_rows. Compared as times against the same
//                 program built from an earlier tree. Default 2,000,000
//                 rows; --large adds 5,000,000:
//   bench_rotation --benchmark_filter=BM_IdentityRows
#include "bench_main.hpp"
#include "scratch_dir.hpp"
#include "peak_rss.hpp"
#include "store_records.hpp"
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/security/crypto/memory_protection.hpp"
#include "orvel/security/crypto/secure_buffer.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/migration.hpp"
#include "orvel/storage/record_cipher.hpp"
#include "orvel/storage/rotation_scheduler.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/unlock.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = orvel::storage;
namespace crypto = orvel::security::crypto;
namespace sqlite = orvel::storage::sqlite;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassphrase = "bench rotation passphrase";
constexpr std::string_view kInstance = "4a1c3e5f-7b9d-4f21-8c3e-5a7b9d1f3e5a";
constexpr std::size_t kContentChars = 900;  // with its fields, a node record of about 1 KB
constexpr std::int64_t kLoopChunk = 512;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

orvel::bench::ScratchDir& scratch() {
  static orvel::bench::ScratchDir s("orvel-bench-rotation-");
  return s;
}

storage::StorageEncryptionOptions low_cost() {
  storage::StorageEncryptionOptions o;
  o.argon2 = {64, 1, 1};
  return o;
}

// This machine's fingerprint bound to the store, as the unlock computes it.
const crypto::Bytes& fingerprint() {
  static const crypto::Bytes fp = [] {
    const auto hashed = crypto::collect_and_hash(kInstance);
    return crypto::Bytes(hashed.begin(), hashed.end());
  }();
  return fp;
}

// The encrypted store of `n_nodes` nodes, made once per size.
const fs::path& template_store(std::size_t n_nodes) {
  static std::map<std::size_t, fs::path> made;
  if (auto it = made.find(n_nodes); it != made.end()) return it->second;
  const fs::path path = scratch().path() / ("template-" + std::to_string(n_nodes)) / "orvel_memory.db";
  fs::create_directories(path.parent_path());
  {
    auto plain = storage::SQLiteBackend::open(path.string());
    orvel::bench::fill_store(*plain, orvel::bench::make_store_records(n_nodes, 2, kContentChars));
    plain->close();
  }
  storage::MigrationOptions options;
  options.encryption = low_cost();
  storage::encrypt_database(path, kPassphrase, fingerprint(), std::string(kInstance), false, options);
  sqlite::Connection(path.string()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return made.emplace(n_nodes, path).first->second;
}

// A fresh copy of the template, alone in the folder `name` as a store is in
// its data directory (a rotation looks at the other stores beside its own).
fs::path copy_of(const fs::path& from, const std::string& name) {
  const fs::path dir = scratch().path() / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path to = dir / "orvel_memory.db";
  fs::copy_file(from, to);
  return to;
}

struct Measured {
  double seconds = 0.0;
  double cpu_seconds = 0.0;  // every thread of the process
  double peak_mib = 0.0;
  std::int64_t records = 0;
};

template <typename F>
Measured measure(F&& body) {
  // Freed heap goes back first, so what the body allocates shows as growth.
  malloc_trim(0);
  orvel::bench::reset_peak_rss();
  const double start_mib = orvel::bench::rss_mb();
  const auto t0 = Clock::now();
  const std::clock_t c0 = std::clock();
  Measured m;
  m.records = body();
  m.seconds = seconds_since(t0);
  m.cpu_seconds = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  m.peak_mib = std::max(0.0, orvel::bench::peak_rss_mb() - start_mib);
  return m;
}

std::string text_of(const sqlite::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<sqlite::Blob>(&v)) return std::string(b->begin(), b->end());
  return {};
}

// The plain loop: one transaction; each table read in rowid chunks, every
// sealed value opened with `opener`, sealed with `sealer` and written back.
std::int64_t reseal_loop(const fs::path& db, storage::StorageEncryptionManager& opener,
                         storage::StorageEncryptionManager& sealer) {
  sqlite::Connection c(db.string());
  c.exec("BEGIN IMMEDIATE");
  std::int64_t done = 0;
  for (const char* table : {"nodes", "edges"}) {
    const std::string select = std::string("SELECT rowid, id, data FROM ") + table + " WHERE rowid > ? ORDER BY rowid LIMIT ?";
    const std::string update = std::string("UPDATE ") + table + " SET data = ? WHERE rowid = ?";
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (auto rows = c.query(select, {last, kLoopChunk}); !rows.empty(); rows = c.query(select, {last, kLoopChunk})) {
      for (const auto& row : rows) {
        last = std::get<std::int64_t>(row[0]);
        const std::string id = text_of(row[1]);
        const auto plain = opener.decrypt_record(text_of(row[2]), table, id);
        c.execute(update, {sealer.encrypt_record(plain.view().str(), table, id), last});
        ++done;
      }
    }
  }
  const std::string select =
      "SELECT rowid, id, embedding FROM nodes WHERE embedding IS NOT NULL AND rowid > ? ORDER BY rowid LIMIT ?";
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (auto rows = c.query(select, {last, kLoopChunk}); !rows.empty(); rows = c.query(select, {last, kLoopChunk})) {
    for (const auto& row : rows) {
      last = std::get<std::int64_t>(row[0]);
      const auto* blob = std::get_if<sqlite::Blob>(&row[2]);
      if (blob == nullptr || !storage::is_encrypted_embedding(*blob)) continue;
      const std::string id = text_of(row[1]);
      const auto sealed_part = std::span<const std::uint8_t>(*blob).subspan(sizeof(storage::EMBEDDING_ENVELOPE_MAGIC));
      crypto::Bytes plain = opener.decrypt_blob(sealed_part, storage::EMBEDDING_AAD_RECORD_TYPE, id);
      sqlite::Blob stored(std::begin(storage::EMBEDDING_ENVELOPE_MAGIC), std::end(storage::EMBEDDING_ENVELOPE_MAGIC));
      const crypto::Bytes sealed = sealer.encrypt_blob(plain, storage::EMBEDDING_AAD_RECORD_TYPE, id);
      crypto::secure_wipe_bytes(plain);
      stored.insert(stored.end(), sealed.begin(), sealed.end());
      c.execute("UPDATE nodes SET embedding = ? WHERE rowid = ?", {std::move(stored), last});
      ++done;
    }
  }
  c.commit();
  return done;
}

// A rotation of the data key of the encrypted store at `store`, measured.
Measured measure_rotation(benchmark::State& state, const fs::path& store) {
  auto manager = storage::unlock_from_db_metadata(store, kPassphrase,
                                                  std::make_shared<storage::StorageEncryptionManager>(low_cost()));
  storage::RotationScheduler scheduler(
      store.string(), manager,
      [] { return std::optional<crypto::SecureBuffer>(crypto::SecureBuffer(crypto::ByteView(kPassphrase))); },
      [] { return fingerprint(); });
  return measure([&] {
    const auto record = scheduler.rotate_dek("bench");
    if (!record.success) state.SkipWithError("the rotation failed");
    return record.records_affected;
  });
}

void BM_Rotation(benchmark::State& state) {
  const auto n_nodes = static_cast<std::size_t>(state.range(0));
  const fs::path& store = template_store(n_nodes);
  Measured rotation_total, loop_total;
  for (auto _ : state) {
    const fs::path rotated = copy_of(store, "rotated");
    const fs::path looped = copy_of(store, "looped");
    const Measured rotation = measure_rotation(state, rotated);

    auto opener = storage::unlock_from_db_metadata(looped, kPassphrase,
                                                   std::make_shared<storage::StorageEncryptionManager>(low_cost()));
    storage::StorageEncryptionManager sealer;
    sealer._activate_dek(crypto::generate_symmetric_key().view());
    const Measured loop = measure([&] { return reseal_loop(looped, *opener, sealer); });

    state.SetIterationTime(rotation.seconds);
    rotation_total.seconds += rotation.seconds;
    rotation_total.cpu_seconds += rotation.cpu_seconds;
    rotation_total.peak_mib = std::max(rotation_total.peak_mib, rotation.peak_mib);
    rotation_total.records = rotation.records;
    loop_total.seconds += loop.seconds;
    loop_total.cpu_seconds += loop.cpu_seconds;
    loop_total.peak_mib = std::max(loop_total.peak_mib, loop.peak_mib);
    loop_total.records = loop.records;
  }
  state.counters["rotation_vs_reseal"] = rotation_total.seconds / loop_total.seconds;
  // The same over CPU time, steadier than wall time on a busy machine.
  state.counters["rotation_vs_reseal_cpu"] = rotation_total.cpu_seconds / loop_total.cpu_seconds;
  state.counters["rotation_peak_mib"] = rotation_total.peak_mib;
  state.counters["reseal_peak_mib"] = loop_total.peak_mib;
  state.counters["peak_goal_mib"] = std::max(2.0 * loop_total.peak_mib, 32.0);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(rotation_total.records);
  state.counters["records_per_second"] = static_cast<double>(rotation_total.records) * iterations / rotation_total.seconds;
  state.counters["reseal_records_per_second"] = static_cast<double>(loop_total.records) * iterations / loop_total.seconds;
}

// ---- millions of identity rows ------------------------------------------------------------

constexpr std::size_t kIdentityNodes = 1000;

// The plaintext store of `rows` identity rows over kIdentityNodes nodes, and
// its encrypted form; made once per size.
struct IdentityTemplates {
  fs::path plain;
  fs::path encrypted;
};

const IdentityTemplates& identity_templates(std::size_t rows) {
  static std::map<std::size_t, IdentityTemplates> made;
  if (auto it = made.find(rows); it != made.end()) return it->second;
  IdentityTemplates t;
  const fs::path dir = scratch().path() / ("identities-" + std::to_string(rows));
  t.plain = dir / "plain" / "orvel_memory.db";
  t.encrypted = dir / "encrypted" / "orvel_memory.db";
  fs::create_directories(t.plain.parent_path());
  fs::create_directories(t.encrypted.parent_path());
  {
    auto plain = storage::SQLiteBackend::open(t.plain.string());
    const auto records = orvel::bench::make_store_records(kIdentityNodes, 1, 200);
    orvel::bench::fill_store(*plain, records);
    constexpr std::size_t kPiece = 20000;
    std::vector<std::string> piece;
    for (std::size_t start = 0; start < rows; start += kPiece) {
      // One memory per piece: the rows of a node lie together, as a switch files them.
      piece.clear();
      for (std::size_t k = start; k < std::min(rows, start + kPiece); ++k)
        piece.push_back("imported_from=mem0 source_id=" + std::to_string(k) + " source_instance=bench-notes");
      plain->add_switch_identities(records.nodes[(start / kPiece) % kIdentityNodes]->id, piece);
    }
    plain->close();
  }
  sqlite::Connection(t.plain.string()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  fs::copy_file(t.plain, t.encrypted);
  storage::MigrationOptions options;
  options.encryption = low_cost();
  storage::encrypt_database(t.encrypted, kPassphrase, fingerprint(), std::string(kInstance), false, options);
  sqlite::Connection(t.encrypted.string()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return made.emplace(rows, std::move(t)).first->second;
}

void BM_IdentityRows(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const IdentityTemplates& templates = identity_templates(rows);
  Measured encrypt_total, rotation_total;
  for (auto _ : state) {
    const fs::path plain = copy_of(templates.plain, "identities-plain");
    storage::MigrationOptions options;
    options.encryption = low_cost();
    const Measured encrypt = measure([&] {
      const auto r = storage::encrypt_database(plain, kPassphrase, fingerprint(), std::string(kInstance), false,
                                               options);
      return r["nodes_encrypted"].get<std::int64_t>();
    });

    const fs::path rotated = copy_of(templates.encrypted, "identities-rotated");
    const Measured rotation = measure_rotation(state, rotated);
    state.SetIterationTime(encrypt.seconds + rotation.seconds);
    encrypt_total.seconds += encrypt.seconds;
    encrypt_total.peak_mib = std::max(encrypt_total.peak_mib, encrypt.peak_mib);
    rotation_total.seconds += rotation.seconds;
    rotation_total.peak_mib = std::max(rotation_total.peak_mib, rotation.peak_mib);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["encrypt_seconds"] = encrypt_total.seconds / iterations;
  state.counters["rotation_seconds"] = rotation_total.seconds / iterations;
  state.counters["encrypt_peak_mib"] = encrypt_total.peak_mib;
  state.counters["rotation_peak_mib"] = rotation_total.peak_mib;
  state.counters["identity_rows"] = static_cast<double>(rows);
}

void register_identity_rows(std::size_t rows, int iterations) {
  benchmark::RegisterBenchmark("BM_IdentityRows", BM_IdentityRows)
      ->Arg(static_cast<std::int64_t>(rows))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
}

void register_size(std::size_t nodes, int iterations) {
  benchmark::RegisterBenchmark("BM_Rotation", BM_Rotation)
      ->Arg(static_cast<std::int64_t>(nodes))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  if (!orvel::bench::initialize(argc, argv, large)) return 1;
  orvel::base::set_log_level(std::getenv("BENCH_INFO") ? spdlog::level::info : spdlog::level::warn);
  register_size(10000, 3);
  if (large) register_size(100000, 2);
  register_identity_rows(2000000, 1);
  if (large) register_identity_rows(5000000, 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
