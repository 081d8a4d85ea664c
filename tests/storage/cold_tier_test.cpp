// The cold sidecar, the delete guard and audit, and archiving through the
// encrypted backend.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvel/storage/cold_tier.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

using storage::ColdPayloadMissing;
using storage::ColdTier;
namespace sqlite = storage::sqlite;

TEST(ColdTierPointers, MakeTestAndName) {
  EXPECT_EQ(storage::make_cold_sentinel("abc"), "OCOLDv1:abc");
  EXPECT_TRUE(storage::is_cold_sentinel("OCOLDv1:abc"));
  // The prefix alone already counts as a pointer, though the id read from it is empty.
  EXPECT_TRUE(storage::is_cold_sentinel("OCOLDv1:"));
  EXPECT_FALSE(storage::is_cold_sentinel("ocoldv1:abc"));
  // The value must be text: a blob with the very same bytes is no pointer, nor is a number or a
  // null.
  EXPECT_FALSE(storage::is_cold_sentinel(sqlite::Value(sqlite::Blob{'O', 'C', 'O', 'L', 'D', 'v', '1', ':'})));
  EXPECT_FALSE(storage::is_cold_sentinel(sqlite::Value(std::int64_t{7})));
  EXPECT_FALSE(storage::is_cold_sentinel(sqlite::Value()));
  EXPECT_EQ(storage::sentinel_node_id("OCOLDv1:abc"), "abc");
  EXPECT_EQ(storage::sentinel_node_id("OCOLDv1:"), "");
  EXPECT_EQ(storage::sentinel_node_id("short"), "");
  // The function drops the first eight characters, the length of the prefix, without checking what
  // they are, so ten digits give 89 and a shorter text gives an empty id. Callers need
  // is_cold_sentinel first to know that the result means anything.
  EXPECT_EQ(storage::sentinel_node_id("0123456789"), "89");
}

TEST(ColdTierSidecar, PutGetDropStatsAndReopen) {
  TempDir dir;
  // The folder deep does not exist yet; opening the tier has to create it along with the file.
  const std::string path = (dir / "deep" / "store.db.cold").string();
  ColdTier tier(path);
  // An empty id or an absent payload is refused before the sidecar is opened. An empty payload is
  // different, and is accepted further down.
  EXPECT_THROW(tier.put("", std::string("x")), base::ValueError);
  EXPECT_THROW(tier.put("n", std::nullopt), base::ValueError);
  EXPECT_FALSE(std::filesystem::exists(path));  // refused before anything opened

  // Asking for the figures opens the sidecar, so this read-only looking call is the one that
  // creates the file.
  const auto empty = tier.stats();
  EXPECT_EQ(empty.nodes, 0);
  EXPECT_EQ(empty.bytes, 0);
  EXPECT_EQ(empty.path, path);
  EXPECT_TRUE(std::filesystem::exists(path));

  EXPECT_EQ(tier.put("n1", std::string("first")), 5);
  // The accented letter takes two bytes, so the text is five bytes long but counts as four
  // characters. The put replaces the payload of n1 and does not add a second row.
  EXPECT_EQ(tier.put("n1", std::string("caf\xc3\xa9")), 4);  // characters, replaced
  EXPECT_EQ(tier.put("n2", std::string()), 0);
  EXPECT_EQ(tier.get("n1"), "caf\xc3\xa9");
  EXPECT_EQ(tier.stats().nodes, 2);
  // The field named bytes sums the same character counts: 4 for n1 and 0 for the empty n2.
  EXPECT_EQ(tier.stats().bytes, 4);
  EXPECT_TRUE(tier.drop("n1"));
  EXPECT_FALSE(tier.drop("n1"));
  EXPECT_FALSE(tier.has("n1"));
  try {
    // A missing payload raises an error that names the node and the sidecar. An empty result would
    // be wrong here, since n2 shows that an empty payload is a valid one.
    tier.get("n1");
    ADD_FAILURE() << "no error";
  } catch (const ColdPayloadMissing& e) {
    EXPECT_EQ(std::string(e.what()), "node n1 is marked archived but has no payload in " + path +
                                         ". The hot stub is intact and was NOT purged; restore the sidecar or "
                                         "re-archive from a backup.");
  }
  // Closing twice is allowed, and a closed tier opens itself again at its next use with its rows
  // still there.
  tier.close();
  tier.close();
  EXPECT_TRUE(tier.has("n2"));  // opened again
  EXPECT_TRUE(tier.vacuum());
}

using ColdArchiveTest = EncryptedStoreTest;

// The sidecar holds archived memories: it and its -wal and -shm are
// owner-only like the store's own files, whatever the umask lets through,
// whether the tier is used on its own or an encrypted store's forget makes it.
TEST_F(ColdArchiveTest, TheSidecarAndItsLogAreOwnerOnly) {
  // Under this mask a new file may be readable by group and others, so a 0600 mode must come from
  // the code under test. The call returns the former mask, which is kept for putting back.
  const mode_t umask_before = ::umask(022);
  // The mask belongs to the whole process. A destructor restores it even when a fatal assertion
  // returns from the test early.
  struct PutBack {
    mode_t mask;
    ~PutBack() { ::umask(mask); }
  } put_back{umask_before};
  // The mask 07777 drops the file type bits and keeps the permission and special bits. EXPECT is
  // used because ASSERT cannot stand in a lambda that returns a value.
  const auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Each way gets the check as a callback and runs it while its tier or store is still open:
  // SQLite normally removes the -wal and -shm files when the last connection closes, and then
  // there would be nothing to look at.
  const std::vector<std::pair<const char*, std::function<void(const std::function<void(const std::string&)>&)>>>
      ways = {
          {"the tier on its own",
           [&](const auto& check) {
             ColdTier tier((dir_ / "alone" / "store.db.cold").string());
             ASSERT_EQ(tier.put("n1", std::string("sealed payload")), 14);
             check(tier.path());
           }},
          {"an encrypted store's forget",
           [&](const auto& check) {
             auto store = open_encrypted();
             ASSERT_TRUE(store->save_node(node("n1", "a memory")));
             // The node was never archived, yet deleting it opens the sidecar to drop a possible
             // copy, which creates the file.
             ASSERT_TRUE(store->delete_node("n1"));
             check(store->cold_path());
           }},
      };
  for (const auto& [name, make] : ways) {
    SCOPED_TRACE(name);
    make([&](const std::string& sidecar) {
      for (const std::string& file : {sidecar, sidecar + "-wal", sidecar + "-shm"}) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(mode_of(file), 0600u) << file;
      }
    });
  }
}

// A sidecar that an older version left open to others (0644), with the
// -wal and -shm of a connection that still has it open, is narrowed to 0600
// when the tier opens it, and when an encrypted store opens, before the tier
// is first used (a daemon serves and searches long before its first
// forget); what it holds still reads.
TEST_F(ColdArchiveTest, ASidecarLeftOpenToOthersIsNarrowedWhenItIsOpened) {
  // The sidecar of a store lies beside it, under the store's own name with .cold added.
  const std::string beside_store = store_path().string() + ".cold";
  {
    // Creating the store beforehand makes the second way below open an existing store.
    auto store = open_encrypted();  // the store the second way opens
    store->close();
  }
  struct Way {
    const char* name;
    std::string sidecar;
    // Opens what narrows the sidecar; gives the tier that then reads it.
    std::function<ColdTier&(const std::string&)> open;
  };
  // These owners live outside the loop because the lambdas return a reference to a tier that must
  // still exist after the lambda has ended.
  std::unique_ptr<ColdTier> alone;
  std::shared_ptr<storage::EncryptedSQLiteBackend> store;
  const std::vector<Way> ways = {
      {"the tier opens it", (dir_ / "older" / "store.db.cold").string(),
       [&](const std::string& sidecar) -> ColdTier& {
         alone = std::make_unique<ColdTier>(sidecar);
         // A tier opens its file at first use, so constructing it is not enough; this call does
         // the opening that narrows the modes.
         EXPECT_TRUE(alone->has("n2"));
         return *alone;
       }},
      {"the encrypted store opens", beside_store,
       [&](const std::string&) -> ColdTier& {
         // Opening the store must narrow the files by itself: the modes are read below before the
         // returned tier is first asked for a payload.
         store = open_encrypted();
         return store->cold();
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    {
      // This tier creates the table that the insert below relies on, and its scope closes it
      // before the older connection opens.
      ColdTier made(way.sidecar);
      ASSERT_EQ(made.put("n1", std::string("sealed payload")), 14);
    }
    // This connection stays open to the end of the round, which keeps the -wal and -shm files in
    // place while the sidecar is opened again.
    storage::sqlite::Connection older(way.sidecar);
    older.exec("PRAGMA journal_mode=WAL");
    older.exec("INSERT INTO cold_nodes (id, data, bytes, archived_at) VALUES ('n2', 'x', 1, 't')");
    const std::vector<std::string> files = {way.sidecar, way.sidecar + "-wal", way.sidecar + "-shm"};
    for (const auto& file : files) {
      ASSERT_TRUE(std::filesystem::exists(file)) << file;
      // Unlike file creation, chmod is not filtered by the umask, so the starting mode is exactly
      // 0644.
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
    }
    ColdTier& tier = way.open(way.sidecar);
    for (const auto& file : files) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    // n1 was written through the first tier and n2 through the connection still open; both must
    // read after the modes have changed.
    EXPECT_EQ(tier.get("n1"), "sealed payload");
    EXPECT_TRUE(tier.has("n2"));
  }
}

// Archiving moves the sealed record into the sidecar and leaves a pointer in the row. The test
// follows one node there, through the different reads, and back again.
TEST_F(ColdArchiveTest, ArchiveReadRestore) {
  auto store = open_encrypted();
  ASSERT_TRUE(store->save_node(node("arch", "archived memory")));
  ASSERT_TRUE(store->save_node(node("peer", "a neighbour")));
  ASSERT_TRUE(store->save_edge(edge("link", "arch", "peer")));
  // An unknown id moves nothing and must not create a sidecar as a side effect.
  EXPECT_EQ(store->archive_node("missing"), 0);
  EXPECT_FALSE(std::filesystem::exists(store->cold_path()));
  // The sealed text is kept so that the restore can be compared with it character for character.
  const std::string sealed = scalar_text(*store, "SELECT data FROM nodes WHERE id = 'arch'");

  const std::int64_t moved = store->archive_node("arch");
  EXPECT_EQ(moved, static_cast<std::int64_t>(sealed.size()));
  EXPECT_TRUE(store->is_archived("arch"));
  // Archiving again moves nothing. Were it to go ahead, it would store the pointer over the only
  // copy of the payload.
  EXPECT_EQ(store->archive_node("arch"), 0);
  EXPECT_EQ(scalar_text(*store, "SELECT data FROM nodes WHERE id = 'arch'"), "OCOLDv1:arch");
  EXPECT_EQ(scalar_text(*store, "SELECT content FROM nodes WHERE id = 'arch'"), "[ENCRYPTED]");
  EXPECT_EQ(store->cold().stats().nodes, 1);

  // Single, batch, full and raw reads resolve the pointer themselves, so a caller gets the memory
  // without knowing that it is archived.
  auto back = store->load_node("arch");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->content, "archived memory");
  EXPECT_EQ(store->load_nodes_batch({"arch"}).size(), 1u);
  EXPECT_EQ(store->load_all_nodes().size(), 2u);
  EXPECT_EQ((*store->load_node_raw_dict("arch"))["content"], "archived memory");
  std::size_t harvested = 0;
  // A bool adds 0 or 1 to the count, so 2 means that the walk gave domains for the archived node
  // as well as for its neighbour.
  auto walk = store->iter_node_index_fields();
  while (auto row = walk.next()) harvested += row->domains.has_value();
  EXPECT_EQ(harvested, 2u);

  // The restore puts back the very same sealed text, not a newly sealed one, reports the same
  // size, and then removes the sidecar copy.
  EXPECT_EQ(store->restore_node("arch"), moved);
  EXPECT_EQ(scalar_text(*store, "SELECT data FROM nodes WHERE id = 'arch'"), sealed);
  EXPECT_FALSE(store->cold().has("arch"));
  EXPECT_FALSE(store->is_archived("arch"));
  EXPECT_EQ(store->restore_node("arch"), 0);
}

TEST_F(ColdArchiveTest, BrokenPointersRaiseAndPurgeNothing) {
  auto store = open_encrypted();
  ASSERT_TRUE(store->save_node(node("x", "one")));
  ASSERT_TRUE(store->save_node(node("y", "two")));
  ASSERT_TRUE(store->save_edge(edge("xy", "x", "y")));
  // A pointer naming another node.
  store->execute_raw("UPDATE nodes SET data = 'OCOLDv1:y' WHERE id = 'x'");
  try {
    // Neither x nor y has a payload in the sidecar, yet the error is about the mismatch, so the
    // pointer's id is compared with the row's before a payload is reported missing.
    store->load_node("x");
    ADD_FAILURE() << "no error";
  } catch (const ColdPayloadMissing& e) {
    EXPECT_EQ(std::string(e.what()), "archive pointer mismatch: row x points at y");
  }
  // A pointer whose payload is missing from the sidecar.
  store->execute_raw("UPDATE nodes SET data = 'OCOLDv1:x' WHERE id = 'x'");
  EXPECT_THROW(store->load_node("x"), ColdPayloadMissing);
  // Node y would read well, but the batch and the full load raise instead of leaving x out: a
  // shorter result would look as if x did not exist.
  EXPECT_THROW(store->load_nodes_batch({"x", "y"}), ColdPayloadMissing);
  EXPECT_THROW(store->load_all_nodes(), ColdPayloadMissing);
  // Restoring raises here, while a node that is simply not archived gives 0.
  EXPECT_THROW(store->restore_node("x"), ColdPayloadMissing);
  EXPECT_FALSE(store->load_node_raw_dict("y") == std::nullopt);
  // Failed reads must leave no trace: both rows, the edge and even the broken pointer are still as
  // they were.
  EXPECT_EQ(store->count_nodes(), 2);
  EXPECT_EQ(store->count_edges(), 1);
  EXPECT_EQ(scalar_text(*store, "SELECT data FROM nodes WHERE id = 'x'"), "OCOLDv1:x");
}

TEST_F(ColdArchiveTest, DeletesDropTheSidecarCopyFirst) {
  auto store = open_encrypted();
  ASSERT_TRUE(store->save_node(node("keep", "stays")));
  ASSERT_TRUE(store->save_node(node("arch", "goes")));
  ASSERT_TRUE(store->save_node(node("plain", "goes too")));
  ASSERT_TRUE(store->save_edge(edge("e", "arch", "keep")));
  ASSERT_GT(store->archive_node("arch"), 0);
  // With the guard in place an archived row can be deleted only under a permit, so the delete
  // below succeeds only if delete_node arranges one itself.
  storage::install_delete_guard(store->conn());
  storage::install_delete_audit(store->conn());

  LogCapture logs;
  EXPECT_TRUE(store->delete_node("arch"));
  // The warning names the calling source file, so the caller's position has to travel down to the
  // log line.
  EXPECT_EQ(logs.count(spdlog::level::warn, "[HNA-1] deleting ARCHIVED node arch, called from cold_tier_test.cpp:"), 1u)
      << logs.text();
  EXPECT_FALSE(store->cold().has("arch"));
  EXPECT_EQ(store->count_edges(), 0);
  // The permit must not outlive the delete; one left behind would let a later delete of the same
  // id pass the guard.
  EXPECT_EQ(scalar_int(*store, "SELECT COUNT(*) FROM cold_delete_permit"), 0);
  const auto audit = storage::read_delete_audit(store->conn());
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].first, "arch");
  EXPECT_EQ(audit[0].second.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"

  logs.clear();
  // Deleting a node that is not archived gives no such warning. Of the three nodes only keep is
  // left.
  EXPECT_TRUE(store->delete_node("plain"));
  EXPECT_FALSE(logs.contains("[HNA-1]"));
  EXPECT_EQ(store->count_nodes(), 1);
}

TEST_F(ColdArchiveTest, AFailedSidecarDropKeepsTheRow) {
  auto store = open_encrypted();
  ASSERT_TRUE(store->save_node(node("n", "kept")));
  // A directory in place of the file makes opening the sidecar fail, which is a simple way to make
  // the drop fail. The delete then has to stop before it touches the row.
  std::filesystem::create_directories(store->cold_path());  // the sidecar cannot be opened
  LogCapture logs;
  // A failure, never "no such node": the caller keeps the node.
  EXPECT_THROW(store->delete_node("n"), std::exception);
  EXPECT_TRUE(logs.contains("[HNA-1] could not drop the cold payload for n; NOT deleting the hot row")) << logs.text();
  EXPECT_EQ(store->count_nodes(), 1);
  // Vacuum reports the same broken sidecar as an error and not as false. When no sidecar exists at
  // all it succeeds, as the last test here shows.
  EXPECT_THROW(store->vacuum(), sqlite::SqliteError);  // a sidecar that cannot be opened is raised
}

TEST_F(ColdArchiveTest, TheGuardWithAndWithoutPermit) {
  auto store = open_encrypted();
  sqlite::Connection& c = store->conn();
  // Opening an encrypted store does not install the guard; it has to be installed explicitly.
  EXPECT_FALSE(storage::delete_guard_is_installed(c));
  EXPECT_TRUE(storage::read_delete_audit(c).empty());  // never installed: empty
  // Installing twice is allowed, and the guard does not bring the audit with it.
  storage::install_delete_guard(c);
  storage::install_delete_guard(c);
  EXPECT_TRUE(storage::delete_guard_is_installed(c));
  EXPECT_FALSE(storage::delete_audit_is_installed(c));
  // The guard also stops the lower-case form of the pointer, which is_cold_sentinel does not
  // accept: the guard is the wider of the two.
  c.execute("INSERT INTO nodes (id, content, data) VALUES ('g', '[ENCRYPTED]', 'ocoldv1:g')");
  c.execute("INSERT INTO nodes (id, content, data) VALUES ('h', '[ENCRYPTED]', 'sealed')");
  try {
    c.execute("DELETE FROM nodes WHERE id = 'g'");
    ADD_FAILURE() << "the guard let an archived row go";
  } catch (const sqlite::SqliteError& e) {
    EXPECT_EQ(std::string(e.what()),
              "refusing to delete an archived node: the payload is in the cold sidecar, so a row that will not "
              "decrypt here means a read path that did not resolve the pointer, not a corrupt belief");
  }
  c.execute("DELETE FROM nodes WHERE id = 'h'");  // not archived: free
  // Permits are kept one per id, so granting twice leaves a single row and one revoke is enough.
  storage::permit_delete(c, "g");
  storage::permit_delete(c, "g");
  EXPECT_EQ(scalar_int(*store, "SELECT COUNT(*) FROM cold_delete_permit"), 1);
  c.execute("DELETE FROM nodes WHERE id = 'g'");
  // Revoking a permit that is already gone is no error.
  storage::revoke_delete_permit(c, "g");
  storage::revoke_delete_permit(c, "g");
  // The same id is put back with its permit revoked; the refusal that follows shows that an
  // earlier permit does not carry over to a new row.
  c.execute("INSERT INTO nodes (id, content, data) VALUES ('g', '[ENCRYPTED]', 'OCOLDv1:g')");
  EXPECT_THROW(c.execute("DELETE FROM nodes WHERE id = 'g'"), sqlite::SqliteError);
  storage::uninstall_delete_guard(c);
  EXPECT_FALSE(storage::delete_guard_is_installed(c));
  // Once the guard is uninstalled, an archived row goes without a permit.
  c.execute("DELETE FROM nodes WHERE id = 'g'");
}

TEST_F(ColdArchiveTest, VacuumLeavesNoSidecarBehind) {
  auto store = open_encrypted();
  // Vacuum takes in the sidecar when there is one, but must not create it: a store that has never
  // archived keeps no extra file.
  EXPECT_TRUE(store->vacuum());
  EXPECT_FALSE(std::filesystem::exists(store->cold_path()));
}

}  // namespace
}  // namespace orvel::testing
