// The store-health report and its command.
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "orvel/base/json.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/store_health.hpp"
#include "orvel/storage/store_lock.hpp"
#include "sqlite_fixture.hpp"
#include "storage/encrypted_fixture.hpp"
#include "storage/reclaim_step_hook.hpp"

namespace orvel::testing {
namespace {

class SQLiteStoreHealthTest : public SQLiteTest {
 public:
  void SetUp() override { store = open_store(); }
  void add(const std::string& id, std::int64_t size, std::optional<std::string> state) {
    store->execute_raw("INSERT INTO nodes (id, content, state, data) VALUES (?, '', ?, zeroblob(?))",
                       {id, state ? storage::sqlite::Value(*state) : storage::sqlite::Value(), size});
  }
  std::string path() const { return store_path().string(); }
  int run_main(std::vector<std::string> args, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = storage::store_health_main(args);
    std::string o = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    if (out) *out = o;
    return rc;
  }
  std::shared_ptr<storage::SQLiteBackend> store;
};

TEST(SQLiteStoreHealth, TopShare) {
  EXPECT_EQ(storage::_top_share_pct({}, 100), 0.0);
  EXPECT_EQ(storage::_top_share_pct({5}, 0), 0.0);
  std::vector<std::int64_t> sizes(999, 1);
  sizes[0] = 1000;
  EXPECT_DOUBLE_EQ(storage::_top_share_pct(sizes, 1998), 100.0 * 1000 / 1998);
  std::vector<std::int64_t> two(2000, 1);
  EXPECT_DOUBLE_EQ(storage::_top_share_pct(two, 2000), 0.1);  // the largest two
  std::vector<std::int64_t> one(1999, 1);
  EXPECT_DOUBLE_EQ(storage::_top_share_pct(one, 1999), 100.0 / 1999);
}

TEST_F(SQLiteStoreHealthTest, EmptyStore) {
  auto h = storage::measure_store_health(path());
  EXPECT_EQ(h.node_count, 0);
  EXPECT_FALSE(h.alarming());
  EXPECT_EQ(h.verdict(), "[STORE-HEALTH] empty store");
  EXPECT_EQ(h.retention_verdict(), "[RETENTION] no retained history");
  const std::string report = storage::format_report(h);
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 4);
  EXPECT_NE(report.find("  store: 0 nodes holding 0.0 MB | median 0 B | p99 0 B"), std::string::npos);
  EXPECT_EQ(run_main({path()}), 0);
}

// A rebuild a forget's reclaim could not make is reported, one line a file,
// with the folder that needs room; none when nothing is owed.
TEST_F(SQLiteStoreHealthTest, AnOwedRebuildIsReportedWithTheRoomItNeeds) {
  add("aaaaaaaaaaaa", 5000, "active");
  struct Case {
    const char* name;
    std::vector<std::string_view> owed;
  };
  const Case cases[] = {{"nothing owed", {}},
                        {"the store", {storage::REBUILD_OWED_META_KEY}},
                        {"the store and its sidecar", {storage::REBUILD_OWED_META_KEY, storage::COLD_REBUILD_OWED_META_KEY}}};
  const std::string folder = store_path().parent_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->execute_raw("DELETE FROM metadata WHERE key LIKE '%rebuild_owed_since'");
    for (const auto key : c.owed)
      store->execute_raw("INSERT INTO metadata (key, value) VALUES (?, '2026-03-01T10:00:00+00:00')", {std::string(key)});
    std::string out;
    EXPECT_EQ(run_main({path()}, &out), 1);  // alarming: one node holds every byte
    std::size_t lines = 0;
    for (auto at = out.find("[RECLAIM]"); at != std::string::npos; at = out.find("[RECLAIM]", at + 1)) ++lines;
    EXPECT_EQ(lines, c.owed.size()) << out;
    if (!c.owed.empty()) {
      EXPECT_NE(out.find("  [RECLAIM] the rebuild of store.db is owed since 2026-03-01T10:00:00+00:00 (a forget could "
                         "not make it): it needs about "),
                std::string::npos)
          << out;
      EXPECT_NE(out.find(" MB free in " + folder +
                         " (twice its size), and is made at the daemon's next start, at a host's call of "
                         "start_owed_reclaim() or reclaim_space(), or at the next forget"),
                std::string::npos)
          << out;
    }
    if (c.owed.size() > 1) {
      EXPECT_NE(out.find("the rebuild of store.db.cold is owed since"), std::string::npos) << out;
    }
  }
  // Whether a rebuild is under way is asked of the store's lock file, which
  // the report does not make.
  EXPECT_FALSE(std::filesystem::exists(storage::StoreLock::lock_path(store_path())));
}

// A mark the store left as it closed while a reader held a file's log is
// a fold owed, and said so; one whose reader-held key holds another value (a
// mark written anew since, by an earlier version that knows nothing of that
// key), one without it, and one a rebuild that failed since leaves, are a
// rebuild owed.
TEST_F(SQLiteStoreHealthTest, AFoldAReaderLeftOwedIsReportedAsSuch) {
  add("aaaaaaaaaaaa", 5000, "active");
  const std::string since = "2026-03-01T10:00:00+00:00";
  // The store's log holds pages (the store is open); the sidecar has none.
  const auto fold = [&](const std::string& file) {
    const std::string head = "  [RECLAIM] the fold of " + file + "'s log is owed since " + since +
                             " (a reader held the store when Orvel closed it): ";
    if (file.ends_with(".cold"))
      return head + "its log has been folded in since (" + file +
             "-wal holds nothing), so the forgotten text is in neither file; the mark is cleared " +
             std::string(storage::OWED_REBUILD_IS_MADE);
    return head + "the forgotten text is still on disk, in " + file + " or its log, " + file +
           "-wal, until the log is folded in " + std::string(storage::OWED_REBUILD_IS_MADE);
  };
  const auto rebuild = [&](const std::string& file) {
    return "  [RECLAIM] the rebuild of " + file + " is owed since " + since + " (a forget could not make it)";
  };
  const auto mark = [&](std::string_view owed_key, const std::optional<std::string>& reader_held) {
    store->execute_raw("INSERT INTO metadata (key, value) VALUES (?, ?)", {std::string(owed_key), since});
    if (reader_held)
      store->execute_raw("INSERT INTO metadata (key, value) VALUES (?, ?)",
                         {std::string(storage::reader_held_key_of(owed_key)), *reader_held});
  };
  struct Case {
    const char* name;
    std::optional<std::string> store_reader;  // nothing: no store mark
    std::optional<std::string> cold_reader;
    bool store_marked = true;
    bool cold_marked = false;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"left by a reader", since, std::nullopt, true, false, {fold("store.db")}},
      {"marked anew since", "2026-02-01T09:00:00+00:00", std::nullopt, true, false, {rebuild("store.db")}},
      {"no reader-held key", std::nullopt, std::nullopt, true, false, {rebuild("store.db")}},
      {"a reader-held key alone", since, std::nullopt, false, false, {}},
      {"the store's rebuild and the sidecar's fold", std::nullopt, since, true, true,
       {rebuild("store.db"), fold("store.db.cold")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->execute_raw("DELETE FROM metadata WHERE key LIKE '%rebuild_owed%'");
    if (c.store_marked) mark(storage::REBUILD_OWED_META_KEY, c.store_reader);
    else if (c.store_reader)
      store->execute_raw("INSERT INTO metadata (key, value) VALUES (?, ?)",
                         {std::string(storage::REBUILD_OWED_READER_HELD_META_KEY), *c.store_reader});
    if (c.cold_marked) mark(storage::COLD_REBUILD_OWED_META_KEY, c.cold_reader);
    std::string out;
    EXPECT_EQ(run_main({path()}, &out), 1);  // alarming: one node holds every byte
    std::size_t lines = 0;
    for (auto at = out.find("[RECLAIM]"); at != std::string::npos; at = out.find("[RECLAIM]", at + 1)) ++lines;
    EXPECT_EQ(lines, c.lines.size()) << out;
    for (const auto& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  // A rebuild that fails after a reader left the fold owed: a rebuild owed.
  store->execute_raw("DELETE FROM metadata WHERE key LIKE '%rebuild_owed%'");
  mark(storage::REBUILD_OWED_META_KEY, since);
  {
    StepHook hook([](std::string_view step, const std::string&) {
      if (step == "rebuild") throw std::runtime_error("database or disk is full");
    });
    EXPECT_FALSE(store->vacuum_files().rebuilt);
  }
  std::string out;
  EXPECT_EQ(run_main({path()}, &out), 1);
  EXPECT_NE(out.find(rebuild("store.db")), std::string::npos) << out;
  EXPECT_EQ(out.find("the fold of"), std::string::npos) << out;
}

// A fold owed whose log has been folded in since (the store closed by
// its last reader): the line stays while the mark does, and says that the
// text is in neither file; the report makes no file beside the store.
TEST_F(SQLiteStoreHealthTest, AFoldOwedIsToldFromTheFilesAsTheyAre) {
  add("aaaaaaaaaaaa", 5000, "active");
  const std::string since = "2026-03-01T10:00:00+00:00";
  store->execute_raw("INSERT INTO metadata (key, value) VALUES (?, ?)",
                     {std::string(storage::REBUILD_OWED_META_KEY), since});
  store->execute_raw("INSERT INTO metadata (key, value) VALUES (?, ?)",
                     {std::string(storage::REBUILD_OWED_READER_HELD_META_KEY), since});
  store->close();
  const auto folder = store_path().parent_path();
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
  };
  ASSERT_FALSE(std::filesystem::exists(path() + "-wal"));
  const auto before = names();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::string out;
    EXPECT_EQ(run_main({path()}, &out), 1);
    EXPECT_NE(out.find("  [RECLAIM] the fold of store.db's log is owed since " + since +
                       " (a reader held the store when Orvel closed it): its log has been folded in since "
                       "(store.db-wal holds nothing), so the forgotten text is in neither file; the mark is cleared " +
                       std::string(storage::OWED_REBUILD_IS_MADE)),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("still on disk"), std::string::npos) << out;
    EXPECT_EQ(names(), before) << "a file was made beside the store";
  }
}

// A store and a sidecar whose logs lie beside them without their indexes,
// as a kill of their owner leaves them: the report reads each with its log
// (the memories and marks the log alone holds count) and leaves every file
// byte for byte as it was: no index is made, no log folded in or taken away.
TEST_F(SQLiteStoreHealthTest, ALogWithoutItsIndexIsReadAndLeftAsItWas) {
  namespace fs = std::filesystem;
  const std::string since = "2026-03-01T10:00:00+00:00";
  add("aaaaaaaaaaaa", 5000, "active");
  add("bbbbbbbbbbbb", 7000, "historical");
  for (const auto key : {storage::REBUILD_OWED_META_KEY, storage::REBUILD_OWED_READER_HELD_META_KEY,
                         storage::COLD_REBUILD_OWED_META_KEY, storage::COLD_REBUILD_OWED_READER_HELD_META_KEY})
    store->execute_raw("INSERT INTO metadata (key, value) VALUES (?, ?)", {std::string(key), since});
  storage::sqlite::Connection sidecar(path() + ".cold");
  sidecar.exec("PRAGMA journal_mode = WAL");
  sidecar.exec("PRAGMA wal_autocheckpoint = 0");
  sidecar.exec("CREATE TABLE cold_nodes (id TEXT PRIMARY KEY, data TEXT NOT NULL)");
  sidecar.exec("INSERT INTO cold_nodes VALUES ('c', 'archived')");
  // The files as a kill leaves them: each with its log and without its index.
  const fs::path copy = store_path().parent_path().parent_path() / "copy" / "store.db";
  fs::create_directories(copy.parent_path());
  for (const std::string file : {"", ".cold"})
    for (const std::string suffix : {"", "-wal"}) fs::copy_file(path() + file + suffix, copy.string() + file + suffix);
  sidecar.close();
  store->close();
  std::map<std::string, std::string> bytes;
  for (const auto& entry : fs::directory_iterator(copy.parent_path()))
    bytes[entry.path().filename().string()] = platform::read_file(entry.path());
  ASSERT_EQ(bytes.size(), 4u);
  ASSERT_FALSE(bytes.at("store.db-wal").empty());
  ASSERT_FALSE(bytes.at("store.db.cold-wal").empty());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::string out;
    EXPECT_EQ(run_main({copy.string()}, &out), 1);
    EXPECT_NE(out.find("  store: 2 nodes holding 0.0 MB"), std::string::npos) << "the log was not read: " << out;
    EXPECT_NE(out.find("  [RECLAIM] the fold of store.db's log is owed since " + since +
                       " (a reader held the store when Orvel closed it): the forgotten text is still on disk, in "
                       "store.db or its log, store.db-wal"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  [RECLAIM] the fold of store.db.cold's log is owed since " + since +
                       " (a reader held the store when Orvel closed it): the forgotten text is still on disk"),
              std::string::npos)
        << out;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(copy.parent_path())) {
      const std::string name = entry.path().filename().string();
      names.insert(name);
      EXPECT_TRUE(bytes.contains(name) && platform::read_file(entry.path()) == bytes.at(name))
          << name << " was made or changed";
    }
    EXPECT_EQ(names.size(), bytes.size()) << "a file beside the store was taken away";
  }
}

TEST_F(SQLiteStoreHealthTest, FiguresVerdictsAndExitStatus) {
  add("aaaaaaaaaaaa", 1000000, "ACTIVE");    // oversized at exactly 1 MB
  add("bbbbbbbbbbbb", 999999, "Active");
  add("cccccccccccc", 1000000, "historical");
  add("dddddddddddd", 999999, std::nullopt);
  auto h = storage::measure_store_health(path());
  EXPECT_EQ(h.node_count, 4);
  EXPECT_EQ(h.active_count, 2);
  EXPECT_EQ(h.over_alarm_count, 2);
  EXPECT_EQ(h.active_over_alarm_count, 1);
  EXPECT_EQ(h.historical_count, 1);
  EXPECT_EQ(h.historical_over_alarm_bytes, 1000000);
  EXPECT_EQ(h.median_bytes, 999999);  // the smaller of the two middle sizes
  EXPECT_EQ(h.p99_bytes, 1000000);
  ASSERT_EQ(h.largest.size(), 2u);
  EXPECT_EQ(h.largest[0], (storage::OversizedNode{"aaaaaaaaaaaa", 1000000, "ACTIVE"}));
  EXPECT_EQ(h.largest[1].state, "historical");  // equal sizes keep listing order
  EXPECT_TRUE(h.alarming());  // the largest of 2 active nodes holds ~50 %
  EXPECT_EQ(h.verdict().rfind("[STORE-HEALTH ALARM] CONCENTRATION 50.0% -- the largest 1 of 2 ACTIVE nodes hold 50.0% of 2 MB, past the 25% line.", 0), 0u)
      << h.verdict();
  EXPECT_EQ(h.retention_verdict(),
            "[RETENTION] history is 1 MB of 4 MB (25.0% of the store) over 1 nodes; 1 of them are "
            ">= 1 MB and hold 100.0% of it. Retention acts on SIZE, never age -- see \"Store health: "
            "orvel-store-health\" in the Orvel README.md");
  const std::string report = storage::format_report(h);
  EXPECT_NE(report.find("\n  largest nodes:\n         1.00 MB  aaaaaaaa  ACTIVE"), std::string::npos) << report;
  std::vector<std::string> keys;
  auto d = h.as_dict();
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_EQ(keys.front(), "node_count");
  EXPECT_EQ(keys.back(), "elapsed_s");
  EXPECT_EQ(d["largest_active_mb"], 1.0);
  EXPECT_EQ(run_main({path()}), 1);
  std::string out;
  EXPECT_EQ(run_main({path(), "--top", "0"}, &out), 1);
  EXPECT_EQ(out.find("largest nodes:"), std::string::npos);
}

// The retention line's pointer names a section the README holds.
TEST(SQLiteStoreHealth, RetentionLineNamesAReadmeSection) {
  storage::StoreHealth h;
  h.historical_bytes = 1;
  h.total_bytes = 1;
  const std::string verdict = h.retention_verdict();
  const std::string section = "Store health: orvel-store-health";
  EXPECT_TRUE(verdict.ends_with("see \"" + section + "\" in the Orvel README.md")) << verdict;
  std::ifstream readme(source_path("README.md"));
  bool found = false;
  for (std::string line; std::getline(readme, line);) {
    std::erase(line, '`');
    found = found || line == "## " + section;
  }
  EXPECT_TRUE(found) << "the README has no section " << section;
}

TEST_F(SQLiteStoreHealthTest, AlarmLineAndMedian) {
  for (int i = 0; i < 4; ++i) add(numbered("n", i), 10 * (i + 1), "active");
  auto h = storage::measure_store_health(path());
  EXPECT_EQ(h.median_bytes, 20);
  EXPECT_EQ(h.p99_bytes, 40);
  EXPECT_DOUBLE_EQ(h.concentration_pct, 40.0);
  storage::StoreHealth line;
  line.node_count = 1;
  line.concentration_pct = 25.0;
  EXPECT_TRUE(line.alarming());
  line.concentration_pct = 24.99;
  EXPECT_FALSE(line.alarming());
}

// SQLite's variable-length integer at `at` (at most 9 bytes); its length
// goes to `len`.
std::uint64_t read_varint(const std::string& bytes, std::size_t at, std::size_t& len) {
  std::uint64_t v = 0;
  for (len = 0; len < 9 && at + len < bytes.size(); ++len) {
    const auto b = static_cast<unsigned char>(bytes[at + len]);
    if (len == 8) return (v << 8) | b;
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) {
      ++len;
      return v;
    }
  }
  return v;
}

// Damages the page that holds node `id`'s row in the (checkpointed, closed)
// store file: the type of its `data` column, in the record's header, is made
// to claim more bytes than the record holds. The columns before it (id,
// state) still read, so the row is still listed; its record no longer opens.
void damage_data_of(const std::filesystem::path& file, const std::string& id, std::size_t data_column) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The record's body starts with the id (column 0); its header ends there.
  for (std::size_t body = bytes.find(id); body != std::string::npos; body = bytes.find(id, body + 1)) {
    for (std::size_t start = body >= 200 ? body - 200 : 0; start < body; ++start) {
      std::size_t len = 0;
      if (start + read_varint(bytes, start, len) != body) continue;
      std::vector<std::pair<std::size_t, std::size_t>> types;  // (offset, length) of each serial type
      std::size_t at = start + len;
      while (at < body) {
        read_varint(bytes, at, len);
        types.emplace_back(at, len);
        at += len;
      }
      if (at != body || types.size() <= data_column) continue;
      std::size_t first_len = 0;
      if (read_varint(bytes, types[0].first, first_len) != 13 + 2 * id.size()) continue;
      const auto [data_at, data_len] = types[data_column];
      ASSERT_EQ(data_len, 2u) << "the test's record is sized for a two-byte type";
      bytes[data_at] = static_cast<char>(0xff);  // text of 8,185 bytes
      bytes[data_at + 1] = 0x7f;
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      return;
    }
  }
  FAIL() << "no record of " << id << " found in " << file;
}

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::size_t big_endian(const std::string& bytes, std::size_t at, int width) {
  std::size_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// Where the header of the first leaf page under the interior page `root`
// starts in the store file's bytes, and how large a page is.
std::pair<std::size_t, std::size_t> first_leaf_under(const std::string& bytes, std::size_t root) {
  std::size_t page_size = big_endian(bytes, 16, 2);
  if (page_size == 1) page_size = 65536;
  const auto header_of = [&](std::size_t page) { return (page - 1) * page_size + (page == 1 ? 100 : 0); };
  const std::size_t interior = header_of(root);
  EXPECT_EQ(static_cast<unsigned char>(bytes[interior]), 0x05) << "the table fits one page";
  const std::size_t first_cell = (root - 1) * page_size + big_endian(bytes, interior + 12, 2);
  const std::size_t leaf = header_of(big_endian(bytes, first_cell, 4));
  EXPECT_EQ(static_cast<unsigned char>(bytes[leaf]), 0x0d);
  return {leaf, page_size};
}

// How a test damages its store: the file closed and its log folded in.
enum class Damage {
  cells_zeroed,
  row_lost,
  data_null,
  data_a_number,
  record_header_overclaims,
  primary_key_index_lost_entry,
  other_index_lost_entry
};

// Adds one node row to the closed store `file` while the index `index` is
// hidden from the schema: the row lands in the table and in every other
// index, not in that one, the damage SQLite's integrity check names "row N
// missing from index <index>". The primary key's own index is hidden with
// the table's key, then both are put back.
void insert_past_index(const std::filesystem::path& file, const std::string& index) {
  std::vector<storage::sqlite::Value> entry;
  std::string table_sql;
  {
    storage::sqlite::Connection raw(file.string());
    const auto row = raw.query_one("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema WHERE name = ?",
                                   {index});
    ASSERT_TRUE(row) << "no index " << index;
    entry = *row;
    table_sql = std::get<std::string>(raw.query_one("SELECT sql FROM sqlite_schema WHERE name = 'nodes'")->at(0));
    raw.exec("PRAGMA writable_schema = ON");
    raw.execute("DELETE FROM sqlite_schema WHERE name = ?", {index});
    if (std::holds_alternative<std::monostate>(entry[4])) {
      ASSERT_NE(table_sql.find("id TEXT PRIMARY KEY"), std::string::npos) << table_sql;
      raw.execute("UPDATE sqlite_schema SET sql = replace(sql, 'id TEXT PRIMARY KEY', 'id TEXT') WHERE name = 'nodes'");
    }
  }
  storage::sqlite::Connection(file.string())
      .exec("INSERT INTO nodes (id, content, state, data) VALUES ('node-past-index', 'text', 'active', '{}')");
  storage::sqlite::Connection raw(file.string());
  raw.exec("PRAGMA writable_schema = ON");
  raw.execute("INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) VALUES (?, ?, ?, ?, ?)", entry);
  raw.execute("UPDATE sqlite_schema SET sql = ? WHERE name = 'nodes'", {table_sql});
}

// A store whose file is damaged under its rows, the damage SQLite's
// integrity check names: the report ends with the reason (status 3) instead
// of leaving rows out or counting what is left of them.
TEST_F(SQLiteStoreHealthTest, DamageTheSweepMeetsEndsTheReportWithTheReason) {
  struct Case {
    const char* name;
    Damage damage;
    std::string integrity;  // in SQLite's integrity check
    std::string reason;     // the start of the error
  };
  const std::vector<Case> cases = {
      {"a leaf page's cells zeroed", Damage::cells_zeroed, "Fragmentation of ",
       "row 0 of the nodes table lists no id: the store file is damaged"},
      {"a leaf page that lost a row", Damage::row_lost, "wrong # of entries in index",
       "the nodes table lists 11 rows where its primary-key index counts 12: the store file is damaged"},
      {"one row's data NULL", Damage::data_null, "NULL value in nodes.data",
       "cannot read the record of node node-105: its data is null, where a record is text or a blob: the store "
       "file is damaged"},
      {"one row's data a number", Damage::data_a_number, "",
       "cannot read the record of node node-105: its data is integer, where a record is text or a blob"},
      {"one record's header claims more than it holds", Damage::record_header_overclaims, "",
       "cannot read the record of node node-105: "},
      {"the primary-key index lost an entry", Damage::primary_key_index_lost_entry,
       "row 13 missing from index sqlite_autoindex_nodes_1",
       "the nodes table lists 13 rows where its primary-key index counts 12: the store file is damaged"},
      {"another index lost an entry", Damage::other_index_lost_entry, "row 13 missing from index idx_nodes_is_gateway",
       "the nodes table lists 13 rows where its index idx_nodes_is_gateway counts 12: the store file is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir_ / c.name / "store.db";
    std::size_t root = 0;
    std::size_t data_column = 0;
    {
      auto damaged = storage::SQLiteBackend::open(file, options());
      for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(damaged->save_node(node(numbered("node-", 100 + i), std::string(100, 'a' + i))));
      if (c.damage == Damage::data_a_number)
        damaged->execute_raw("UPDATE nodes SET data = 12345 WHERE id = 'node-105'");
      root = static_cast<std::size_t>(scalar_int(*damaged, "SELECT rootpage FROM sqlite_schema WHERE name = 'nodes'"));
      for (const auto& col : damaged->execute_raw("PRAGMA table_info(nodes)"))
        if (std::get<std::string>(col[1]) == "data")
          data_column = static_cast<std::size_t>(std::get<std::int64_t>(col[0]));
      damaged->close();
    }
    if (c.damage == Damage::data_null) {
      // The column is NOT NULL: the schema is made to say otherwise while
      // the value is written, then put back.
      const auto schema = [&](const char* from, const char* to) {
        storage::sqlite::Connection raw(file.string());
        raw.exec("PRAGMA writable_schema = ON");
        raw.execute("UPDATE sqlite_schema SET sql = replace(sql, ?, ?) WHERE name = 'nodes'", {from, to});
      };
      schema("data JSON NOT NULL", "data JSON NULL");
      storage::sqlite::Connection(file.string()).exec("UPDATE nodes SET data = NULL WHERE id = 'node-105'");
      schema("data JSON NULL", "data JSON NOT NULL");
    }
    storage::sqlite::Connection(file.string()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (c.damage == Damage::cells_zeroed || c.damage == Damage::row_lost) {
      std::string bytes = read_bytes(file);
      const auto [leaf, page_size] = first_leaf_under(bytes, root);
      const std::size_t page_start = leaf - leaf % page_size;
      if (c.damage == Damage::cells_zeroed) {
        for (std::size_t at = page_start + big_endian(bytes, leaf + 5, 2); at < page_start + page_size; ++at)
          bytes[at] = 0;
      } else {
        const std::size_t cells = big_endian(bytes, leaf + 3, 2);
        ASSERT_GE(cells, 2u);
        bytes[leaf + 3] = static_cast<char>((cells - 1) >> 8);
        bytes[leaf + 4] = static_cast<char>((cells - 1) & 0xff);
      }
      write_bytes(file, bytes);
    }
    if (c.damage == Damage::record_header_overclaims) damage_data_of(file, "node-105", data_column);
    if (c.damage == Damage::primary_key_index_lost_entry) insert_past_index(file, "sqlite_autoindex_nodes_1");
    if (c.damage == Damage::other_index_lost_entry) insert_past_index(file, "idx_nodes_is_gateway");

    {
      storage::sqlite::OpenOptions ro;
      ro.read_only = true;
      storage::sqlite::Connection check(file.string(), ro);
      std::string integrity;
      for (const auto& row : check.query("PRAGMA integrity_check")) integrity += std::get<std::string>(row[0]) + "\n";
      if (!c.integrity.empty()) {
        EXPECT_NE(integrity.find(c.integrity), std::string::npos) << integrity;
      }
      if (c.damage != Damage::data_a_number) {
        EXPECT_NE(integrity, "ok\n");
      }
    }
    try {
      storage::measure_store_health(file.string());
      ADD_FAILURE() << "the damage was passed over without a word";
    } catch (const storage::sqlite::SqliteError& e) {
      EXPECT_EQ(e.code(), SQLITE_CORRUPT);
      EXPECT_EQ(std::string(e.what()).rfind(c.reason, 0), 0u) << e.what();
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = storage::store_health_main({file.string()});
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("orvel-store-health: " + c.reason, 0), 0u) << err;
  }
}

// A tombstone row that names no memory (the column allows NULL) is damage
// the report names, with the row; one of them or several.
TEST_F(SQLiteStoreHealthTest, ATombstoneThatNamesNoMemoryIsNamedAsDamage) {
  for (int i = 0; i < 3; ++i) add(numbered("node-", i), 10, "active");
  store->record_tombstones({{"gone", "2026-02-01T00:00:00+00:00"}});
  EXPECT_NO_THROW(storage::measure_store_health(path()));
  const auto row = [&] {
    store->execute_raw("INSERT INTO tombstones (node_id, forgotten_at) VALUES (NULL, '2026-02-02T00:00:00+00:00')");
    return std::to_string(scalar_int(*store, "SELECT max(rowid) FROM tombstones"));
  };
  const std::string first = row();
  for (const std::string& reason :
       {"row " + first + " of the tombstones table names no memory: the store file is damaged",
        "2 rows of the tombstones table name no memory (the first is row " + first + "): the store file is damaged"}) {
    SCOPED_TRACE(reason);
    try {
      storage::measure_store_health(path());
      ADD_FAILURE() << "the damage was passed over without a word";
    } catch (const storage::sqlite::SqliteError& e) {
      EXPECT_EQ(e.code(), SQLITE_CORRUPT);
      EXPECT_EQ(e.what(), reason);
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = storage::store_health_main({path()});
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "orvel-store-health: " + reason + "\n");
    row();
  }
}

// Keeps the text of every statement the sweep runs that counts the rows
// through a named index.
struct IndexCountStatements {
  static inline std::vector<std::string> seen;
  static int on_statement_end(unsigned, void*, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && std::string_view(sql).starts_with("SELECT count(*) FROM nodes INDEXED BY ")) seen.emplace_back(sql);
    return 0;
  }
  static int on_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_statement_end, nullptr);
    return SQLITE_OK;
  }
};

// Each count reads the index it names, the primary key's included: SQLite
// answers a bare count(*) from its smallest index whatever INDEXED BY says,
// so a damaged primary-key index would go unseen and another index's damage
// would be laid at its door.
TEST_F(SQLiteStoreHealthTest, EachCountWalksTheIndexItNames) {
  for (int i = 0; i < 3; ++i) add(numbered("node-", i), 10, "active");
  IndexCountStatements::seen.clear();
  const auto hook = reinterpret_cast<void (*)()>(&IndexCountStatements::on_connection);
  ASSERT_EQ(sqlite3_auto_extension(hook), SQLITE_OK);
  EXPECT_NO_THROW(storage::measure_store_health(path()));
  sqlite3_cancel_auto_extension(hook);
  std::vector<std::string> indexes;
  for (const auto& row : store->execute_raw("SELECT name FROM pragma_index_list('nodes')"))
    indexes.push_back(std::get<std::string>(row[0]));
  ASSERT_GE(indexes.size(), 2u);
  ASSERT_EQ(IndexCountStatements::seen.size(), indexes.size());
  EXPECT_NE(IndexCountStatements::seen.front().find("\"sqlite_autoindex_nodes_1\""), std::string::npos)
      << "the primary key's index is counted first: " << IndexCountStatements::seen.front();
  std::vector<std::string> walked;
  for (const auto& sql : IndexCountStatements::seen) {
    SCOPED_TRACE(sql);
    std::string plan;
    for (const auto& row : store->execute_raw("EXPLAIN QUERY PLAN " + sql)) plan += std::get<std::string>(row[3]) + "\n";
    const std::string named = sql.substr(sql.find('"') + 1, sql.find('"', sql.find('"') + 1) - sql.find('"') - 1);
    EXPECT_EQ(plan, "SCAN nodes USING COVERING INDEX " + named + "\n");
    walked.push_back(named);
  }
  std::sort(walked.begin(), walked.end());
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(walked, indexes);
}

class StoreHealthOnEveryKind : public EncryptedStoreTest, public ::testing::WithParamInterface<StoreKind> {};

// A node's size is its whole stored record. A plain store keeps a memory's
// text in a column of its own, out of the record, and an encrypted one seals
// it into the record: the same 2 MiB memory crosses the 1 MB line on both,
// and each row weighs its record and content columns together.
TEST_P(StoreHealthOnEveryKind, ALargeMemoryWeighsItsWholeRecord) {
  const std::string big(2 * 1024 * 1024, 'm');
  {
    auto backend = open_kind(GetParam());
    ASSERT_TRUE(backend->save_node(node("big-memory", big)));
    ASSERT_TRUE(backend->save_node(node("small-memory", "a short memory")));
    backend->close();
  }
  const auto h = storage::measure_store_health(store_path().string());
  EXPECT_EQ(h.node_count, 2);
  EXPECT_EQ(h.over_alarm_count, 1);
  EXPECT_EQ(h.active_over_alarm_count, 1);
  ASSERT_EQ(h.largest.size(), 1u);
  EXPECT_EQ(h.largest[0].node_id, "big-memory");
  EXPECT_GT(h.largest[0].size, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(h.largest_active_bytes, h.largest[0].size);
  EXPECT_EQ(h.total_bytes,
            std::get<std::int64_t>(raw_value("SELECT sum(length(CAST(data AS BLOB)) + length(CAST(content AS BLOB))) "
                                             "FROM nodes")));
  std::string out;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(storage::store_health_main({store_path().string()}), 1);  // one of two nodes holds nearly all
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("| >= 1 MB: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" MB  big-memo  active"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreHealthOnEveryKind, ::testing::Values(StoreKind::sqlite, StoreKind::encrypted),
                         [](const auto& info) { return store_kind_name(info.param); });

class RebuildUnderWayConcurrency : public EncryptedStoreTest, public ::testing::WithParamInterface<StoreKind> {
 public:
  std::string report() {
    ::testing::internal::CaptureStdout();
    storage::store_health_main({store_path().string()});
    return ::testing::internal::GetCapturedStdout();
  }
  // The folder's files with their sizes and times: what a report must not change.
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> folder_files() {
    std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
    for (const auto& entry : std::filesystem::directory_iterator(store_path().parent_path()))
      out[entry.path().filename().string()] = {entry.file_size(), entry.last_write_time()};
    return out;
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// Every rebuild marks itself owed before it begins: a report taken while a
// forget's rebuild runs (held here at its first step, in the store's own
// folder) says the rebuild is under way, not owed, for the store and its
// sidecar, and changes no file; once it is done nothing is reported; one
// that failed stays owed and is reported so, with its advice about room.
// The store is held as its daemon holds it (its lock file beside it).
TEST_P(RebuildUnderWayConcurrency, AReportDuringARebuildSaysItIsUnderWay) {
  const bool sealed = GetParam() == StoreKind::encrypted;
  std::shared_ptr<storage::SQLiteBackend> store;
  if (sealed)
    store = open_encrypted();
  else
    store = open_store();
  auto owner = storage::StoreLock::acquire(store_path(), storage::DAEMON_LOCK_PROGRAM);
  ASSERT_TRUE(store->save_node(node("kept", "a memory that stays")));
  ASSERT_TRUE(store->save_node(node("gone", "a memory to forget")));
  if (auto* encrypted = dynamic_cast<storage::EncryptedSQLiteBackend*>(store.get())) {
    ASSERT_GT(encrypted->archive_node("kept"), 0);
  }
  ASSERT_TRUE(store->delete_node("gone"));
  const std::size_t files = sealed ? 2 : 1;

  std::promise<void> reached;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::string failing;
  {
    bool held = false;
    StepHook hook([&, going](std::string_view step, const std::string& path) {
      if (step != "rebuild") return;
      if (path == failing) throw std::runtime_error("database or disk is full");
      if (path == store_path().string() && !held) {
        held = true;
        reached.set_value();
        going.wait();
      }
    });
    auto reclaimed = std::async(std::launch::async, [&] { return store->vacuum_files(); });
    reached.get_future().wait();
    const auto before = folder_files();
    const std::string during = report();
    EXPECT_EQ(count(during, "[RECLAIM]"), files) << during;
    EXPECT_EQ(count(during, " is under way: a reclaim is making it now, and its free space is given back once it is "
                            "done"),
              files)
        << during;
    EXPECT_NE(during.find("  [RECLAIM] the rebuild of store.db is under way"), std::string::npos) << during;
    if (sealed) {
      EXPECT_NE(during.find("  [RECLAIM] the rebuild of store.db.cold is under way"), std::string::npos) << during;
    }
    EXPECT_EQ(during.find("is owed"), std::string::npos) << during;
    EXPECT_EQ(folder_files(), before) << "the report wrote nothing";
    go.set_value();
    const storage::VacuumOutcome done = reclaimed.get();
    EXPECT_TRUE(done.rebuilt);
    const std::string after = report();
    EXPECT_EQ(after.find("[RECLAIM]"), std::string::npos) << after;

    // A rebuild that fails keeps its mark once the reclaim is over: owed.
    failing = store_path().string();
    EXPECT_FALSE(store->vacuum_files().rebuilt);
  }
  const std::string owed = report();
  EXPECT_EQ(count(owed, "[RECLAIM]"), 1u) << owed;
  EXPECT_NE(owed.find("  [RECLAIM] the rebuild of store.db is owed since "), std::string::npos) << owed;
  EXPECT_NE(owed.find("(a forget could not make it): it needs about "), std::string::npos) << owed;
  EXPECT_EQ(owed.find("under way"), std::string::npos) << owed;
  store->close();
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, RebuildUnderWayConcurrency,
                         ::testing::Values(StoreKind::sqlite, StoreKind::encrypted),
                         [](const auto& info) { return store_kind_name(info.param); });

// Deletes one row from the store once the sweep's listing has run, before
// any row is measured: a daemon's forget racing the report.
struct DeleteAfterListing {
  static inline storage::SQLiteBackend* store = nullptr;
  static inline std::string victim;
  static inline bool done = false;
  static int on_statement_end(unsigned, void*, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (!done && sql && std::string_view(sql) == "SELECT rowid, id, state FROM nodes") {
      done = true;
      store->execute_raw("DELETE FROM nodes WHERE id = ?", {victim});
    }
    return 0;
  }
  static int on_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_statement_end, nullptr);
    return SQLITE_OK;
  }
};

TEST_F(SQLiteStoreHealthTest, ARowDeletedSinceTheListingIsSkipped) {
  for (int i = 0; i < 11; ++i) add(numbered("node-", 100 + i), 200, "active");
  DeleteAfterListing::store = store.get();
  DeleteAfterListing::victim = "node-105";
  DeleteAfterListing::done = false;
  const auto hook = reinterpret_cast<void (*)()>(&DeleteAfterListing::on_connection);
  ASSERT_EQ(sqlite3_auto_extension(hook), SQLITE_OK);
  storage::StoreHealth h;
  EXPECT_NO_THROW(h = storage::measure_store_health(path()));
  sqlite3_cancel_auto_extension(hook);
  EXPECT_TRUE(DeleteAfterListing::done);
  EXPECT_EQ(h.node_count, 10);
  EXPECT_EQ(h.total_bytes, 2000);
}

// The program's arguments and exit statuses: 0 healthy, 1 alarming, 2 a
// malformed command line (nothing opened), 3 a store that cannot be read.
TEST_F(SQLiteStoreHealthTest, ProgramArgumentsAndExitStatuses) {
  const std::string missing = (dir_ / "nope.db").string();
  const std::string usage = "usage: orvel-store-health [-h] [--top TOP] db\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part;  // in standard output ("" when it must stay empty)
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{path()}, 0, "[STORE-HEALTH] empty store\n", ""},
      {{path(), "--top", "0"}, 0, "[STORE-HEALTH] empty store\n", ""},
      {{path(), "--top=-1"}, 0, "[STORE-HEALTH] empty store\n", ""},
      {{"--top", "3", path()}, 0, "[STORE-HEALTH] empty store\n", ""},
      {{"--help"}, 0, "Store health -- concentration (IBA-3).", ""},
      {{"-h"}, 0, "oversized nodes to name", ""},
      {{}, 2, "", usage},
      {{path(), "--top", "x"}, 2, "", usage},
      {{path(), "--top", "1.5"}, 2, "", usage},
      {{path(), "--top"}, 2, "", usage},
      {{path(), "--depth", "2"}, 2, "", usage},
      {{path(), path()}, 2, "", usage},
      {{missing}, 3, "", "orvel-store-health: "},
      {{missing, "--top", "x"}, 2, "", usage},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = storage::store_health_main(c.args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.status);
    if (c.out_part.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.out_part), std::string::npos) << out;
    }
    EXPECT_EQ(err.rfind(c.err_start, 0), 0u) << err;
    if (c.status == 2) {
      EXPECT_NE(err.find("orvel-store-health: error: "), std::string::npos) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  // The report is the whole of standard output, ended by one line feed.
  std::string out;
  EXPECT_EQ(run_main({path()}, &out), 0);
  EXPECT_EQ(out.rfind("[STORE-HEALTH] empty store\n  store: 0 nodes holding 0.0 MB", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_THROW(storage::measure_store_health(missing), storage::sqlite::SqliteError);
}

}  // namespace
}  // namespace orvel::testing
