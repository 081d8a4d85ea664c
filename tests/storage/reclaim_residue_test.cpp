// After a node is deleted and the store reclaimed (vacuum), none of its text
// is left in the bytes of the store file or its write-ahead log: not when the
// text was only in the log, nor when a checkpoint had already copied it into
// the store file.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include "storage/encrypted_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

// Occurrences of `marker` in the file's bytes (0 for a missing file).
std::int64_t occurrences(const fs::path& file, const std::string& marker) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::int64_t n = 0;
  for (auto at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + marker.size())) ++n;
  return n;
}

struct ResidueCase {
  const char* name;
  bool encrypted;           // the marker is then the node's id (its text is sealed)
  bool checkpoint_first;    // the text reached the store file before the delete

  friend void PrintTo(const ResidueCase& c, std::ostream* os) { *os << c.name; }
};

class ReclaimResidue : public EncryptedStoreTest, public ::testing::WithParamInterface<ResidueCase> {
 public:
  std::int64_t on_disk(const std::string& marker) {
    return occurrences(store_path(), marker) + occurrences(fs::path(store_path().string() + "-wal"), marker);
  }
};

TEST_P(ReclaimResidue, VacuumLeavesNoDeletedTextInTheStoreOrItsLog) {
  std::shared_ptr<storage::SQLiteBackend> store;
  if (GetParam().encrypted)
    store = open_encrypted();
  else
    store = open_store();
  const std::string id = "forgotten-node-7f3a9c";
  const std::string text = "SECRET-MARKER-4b1e-text of the forgotten memory";
  const std::string marker = GetParam().encrypted ? id : text;
  ASSERT_TRUE(store->save_node(node("kept", "a memory that stays")));
  ASSERT_TRUE(store->save_node(node(id, text)));
  if (GetParam().checkpoint_first) {
    store->checkpoint_truncate();
    ASSERT_GT(occurrences(store_path(), marker), 0) << "the probe must see the text in the store file";
  } else {
    ASSERT_GT(occurrences(fs::path(store_path().string() + "-wal"), marker), 0)
        << "the probe must see the text in the log";
  }

  ASSERT_TRUE(store->delete_node(id));
  ASSERT_TRUE(store->vacuum());
  EXPECT_EQ(on_disk(marker), 0);
  EXPECT_EQ(store->load_node("kept")->content, "a memory that stays");
}

INSTANTIATE_TEST_SUITE_P(
    EveryStoreAndAge, ReclaimResidue,
    ::testing::Values(ResidueCase{"plain_text_in_the_log", false, false},
                      ResidueCase{"plain_text_in_the_store_file", false, true},
                      ResidueCase{"encrypted_id_in_the_log", true, false},
                      ResidueCase{"encrypted_id_in_the_store_file", true, true}),
    [](const ::testing::TestParamInfo<ResidueCase>& info) { return std::string(info.param.name); });

TEST_F(ReclaimResidue, VacuumIsNoSuccessWhileTheLogCannotBeTruncated) {
  auto store = open_store();
  ASSERT_TRUE(store->save_node(node("n", "some memory")));
  store->execute_raw("PRAGMA busy_timeout = 50");
  // A reader of another connection keeps its snapshot of the log.
  auto reader = raw_connection();
  reader->exec("BEGIN");
  ASSERT_TRUE(reader->query_one("SELECT COUNT(*) FROM nodes"));
  LogCapture logs;
  EXPECT_FALSE(store->vacuum());
  EXPECT_EQ(logs.count(spdlog::level::warn, "could not be truncated"), 1u) << logs.text();
  reader->rollback();
  EXPECT_TRUE(store->vacuum());
}

}  // namespace
}  // namespace orvel::testing
