// After a node is deleted and the store reclaimed (vacuum), none of its text
// is left in the bytes of the store file or its write-ahead log: not when the
// text was only in the log, nor when a checkpoint had already copied it into
// the store file, nor, once the reader goes, when another connection was
// reading the file at the time of the reclaim (the store and the sidecar).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>

#include "orvel/storage/cold_tier.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"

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

// ---- beside a reader ---------------------------------------------------------------------

// The file a reclaim works on: the store, or the cold sidecar beside it.
struct Reclaimable {
  fs::path path;
  const char* table;
  std::function<void()> erase;  // deletes the record holding the text
  std::function<bool()> reclaim;
  std::function<bool()> pending;
  std::function<std::string()> kept;  // the record that stays
  std::function<void()> close;
};

struct ReaderCase {
  const char* name;
  bool sidecar;
  bool close_while_reading;

  friend void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }
};

class ReclaimBesideAReaderConcurrency : public EncryptedStoreTest,
                                         public ::testing::WithParamInterface<ReaderCase> {
 public:
  static constexpr const char* kText = "SECRET-MARKER-9d2c-text that must leave the disk";

  Reclaimable subject(bool sidecar) {
    if (sidecar) {
      auto tier = std::make_shared<storage::ColdTier>(store_path().string() + ".cold");
      tier->put("kept", std::string("a payload that stays"));
      tier->put("gone", std::string(kText));
      return Reclaimable{tier->path(), "cold_nodes", [tier] { tier->drop("gone"); },
                         [tier] { return tier->vacuum(); }, [tier] { return tier->reclaim_pending(); },
                         [tier] { return tier->get("kept"); }, [tier] { tier->close(); }};
    }
    auto store = open_store();
    EXPECT_TRUE(store->save_node(node("kept", "a memory that stays")));
    EXPECT_TRUE(store->save_node(node("gone", kText)));
    store->checkpoint_truncate();
    return Reclaimable{store_path(), "nodes", [store] { EXPECT_TRUE(store->delete_node("gone")); },
                       [store] { return store->vacuum(); }, [store] { return store->reclaim_pending(); },
                       [store] { return store->load_node("kept")->content; }, [store] { store->close(); }};
  }

  static std::int64_t on_disk(const fs::path& file) {
    return occurrences(file, kText) + occurrences(fs::path(file.string() + "-wal"), kText);
  }
};

TEST_P(ReclaimBesideAReaderConcurrency, TheTextLeavesEveryFileOnceTheReaderGoes) {
  const ReaderCase& c = GetParam();
  Reclaimable file = subject(c.sidecar);
  // Another process reading the file (a backup, an export, a health report)
  // keeps a snapshot that still holds the text.
  storage::sqlite::Connection reader(file.path.string());
  reader.exec("BEGIN");
  ASSERT_TRUE(reader.query_one(std::string("SELECT COUNT(*) FROM ") + file.table));
  LogCapture logs;

  file.erase();
  // No wait for the reader (both files wait 30 s for a busy lock otherwise):
  // the truncation is left pending, said once.
  for (int call = 0; call < 2; ++call) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(file.reclaim());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "call " << call;
  }
  EXPECT_TRUE(file.pending());
  EXPECT_GT(on_disk(file.path), 0) << "the reader's snapshot keeps the text for now";
  EXPECT_EQ(logs.count(spdlog::level::warn, "could not be truncated"), 1u) << logs.text();
  EXPECT_EQ(file.kept(), c.sidecar ? "a payload that stays" : "a memory that stays");

  if (c.close_while_reading) {
    // Closing ends the retries; what could not be done is said.
    file.close();
    EXPECT_EQ(logs.count(spdlog::level::warn, "still untruncated"), 1u) << logs.text();
    reader.rollback();
    return;
  }
  reader.rollback();
  reader.close();
  ASSERT_TRUE(wait_until([&] { return !file.pending(); })) << logs.text();
  EXPECT_EQ(on_disk(file.path), 0);
  EXPECT_EQ(fs::file_size(fs::path(file.path.string() + "-wal")), 0u);
  EXPECT_EQ(file.kept(), c.sidecar ? "a payload that stays" : "a memory that stays");
  EXPECT_TRUE(file.reclaim());
  file.close();
  EXPECT_EQ(logs.count(spdlog::level::warn, "still untruncated"), 0u) << logs.text();
}

INSTANTIATE_TEST_SUITE_P(
    StoreAndSidecar, ReclaimBesideAReaderConcurrency,
    ::testing::Values(ReaderCase{"store", false, false}, ReaderCase{"sidecar", true, false},
                      ReaderCase{"store_closed_while_read", false, true},
                      ReaderCase{"sidecar_closed_while_read", true, true}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::testing
