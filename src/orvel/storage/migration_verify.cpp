// Verifying an encrypted store by sampling its records.
#include <random>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/storage/migration_internal.hpp"

namespace orvel::storage {

namespace md = migration_detail;

namespace {

// After sampling, ok + failed == sampled. When the envelope did not unlock, sampled stays 0 while
// failed equals total.
struct VerifySample {
  std::int64_t total = 0;
  std::int64_t sampled = 0;
  std::int64_t ok = 0;
  std::int64_t failed = 0;
};

// Draws min(sample_size, rows) rows uniformly without replacement and opens
// each (record type `table`); a record that does not open or parse counts as
// failed.
VerifySample verify_sample_table(sqlite::Connection& conn, const StorageEncryptionManager& manager,
                                 std::string_view table, std::int64_t sample_size, std::mt19937_64& rng) {
  std::vector<sqlite::Row> rows = conn.query("SELECT id, data FROM " + std::string(table));
  VerifySample out;
  out.total = static_cast<std::int64_t>(rows.size());
  // Asking for 10 of 4 rows gives 4. With an empty table n is 0 and the loop is skipped, so
  // rows.size() - 1 below cannot wrap around. The caller must have refused a negative size.
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(sample_size, out.total));
  for (std::size_t i = 0; i < n; ++i) {
    // A partial Fisher-Yates shuffle: rows[i] is the i-th draw.
    std::uniform_int_distribution<std::size_t> pick(i, rows.size() - 1);
    // With three rows, the second draw picks index 1 or 2, never the row already drawn into index
    // 0.
    std::swap(rows[i], rows[pick(rng)]);
    try {
      const SecureContent plain =
          manager.decrypt_record(md::text_of(rows[i][1]), table, md::text_of(rows[i][0]));
      (void)base::loads(plain.view_str());
      ++out.ok;
    } catch (const std::exception& e) {
      md::logger()->debug("verify: {} record {} did not open: {}", table, md::text_of(rows[i][0]), e.what());
      ++out.failed;
    }
  }
  out.sampled = static_cast<std::int64_t>(n);
  return out;
}

base::Json verify_result(const VerifySample& nodes, const VerifySample& edges, const std::string& version) {
  base::Json r = base::Json::object();
  r["total_nodes"] = nodes.total;
  r["total_edges"] = edges.total;
  r["nodes_sampled"] = nodes.sampled;
  r["edges_sampled"] = edges.sampled;
  r["nodes_ok"] = nodes.ok;
  r["nodes_failed"] = nodes.failed;
  r["edges_ok"] = edges.ok;
  r["edges_failed"] = edges.failed;
  // Speaks only of the records counted: with a sample size of 0 nothing can fail, and this is
  // true.
  r["all_passed"] = nodes.failed == 0 && edges.failed == 0;
  r["encryption_version"] = version;
  return r;
}

// Gives 0 when the query has no row or its first column is not an integer.
std::int64_t verify_count_rows(sqlite::Connection& conn, const char* sql) {
  auto row = conn.query_one(sql);
  const auto* n = row ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
  return n ? *n : 0;
}

}  // namespace

base::Json verify_database(const std::filesystem::path& db_path, const Password& password, ByteView hw_fingerprint,
                           std::int64_t sample_size, const MigrationOptions& options) {
  auto conn = md::open_connection(db_path, std::chrono::milliseconds(5000), options, false);
  if (!_is_encrypted(*conn)) throw StorageEncryptionError("Database is not encrypted");
  const std::string version = _get_encryption_version(*conn);
  const security::crypto::Bytes salt = md::read_salt(*conn);
  StorageEncryptionManager manager(options.encryption);
  if (md::is_envelope_version(version)) {
    // Stands outside the try, so an error here reaches the caller instead of being counted as
    // failed records.
    const auto wrapped = md::envelope_wrapped_dek(*conn, hw_fingerprint, "verification");
    try {
      md::unlock_envelope(*conn, manager, password, salt, hw_fingerprint, wrapped);
    } catch (const StorageEncryptionError& e) {
      // The envelope does not open here: every record counts as failed,
      // unlooked at.
      md::logger()->debug("verify: the envelope of {} did not unlock: {}", db_path.string(), e.what());
      VerifySample nodes, edges;
      // With 12 nodes this reports a total of 12, 0 sampled and 12 failed.
      nodes.total = nodes.failed = verify_count_rows(*conn, "SELECT COUNT(*) FROM nodes");
      edges.total = edges.failed = verify_count_rows(*conn, "SELECT COUNT(*) FROM edges");
      return verify_result(nodes, edges, version);
    }
  } else {
    // The 1.0 scheme has no check value: a wrong passphrase shows only as
    // records that fail to open.
    md::unlock_v1(manager, password, salt);
  }
  // A negative size would survive the min with the row count and become a huge number in the cast
  // to size_t.
  if (sample_size < 0) throw base::ValueError("Sample larger than population or is negative");
  // One generator, seeded afresh for each call, serves both tables, so repeated runs can look at
  // different records.
  std::mt19937_64 rng(std::random_device{}());
  const VerifySample nodes = verify_sample_table(*conn, manager, "nodes", sample_size, rng);
  const VerifySample edges = verify_sample_table(*conn, manager, "edges", sample_size, rng);
  manager.wipe();
  return verify_result(nodes, edges, version);
}

}  // namespace orvel::storage
