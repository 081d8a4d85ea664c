// The daemon's start through the one-time passes of its store's opening: a
// stop that comes during a pass ends the start, as stopped while starting,
// once that pass has ended; on a nearly full disk a pass that fails gives
// its room back and the daemon serves, and what it cannot write for want of
// room (its discovery record, a store's metadata it must read) is refused
// naming the disk's state. Each runs the daemon's entry in a child of its
// own (some on a file system of their own).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/platform/socket.hpp"
#include "orvel/server/daemon.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "storage/identity_forms.hpp"
#include "support/env_scope.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/small_file_system.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvel::server::testing {
namespace {

namespace fs = std::filesystem;
namespace st = storage;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::Json;
using orvel::testing::ChildReport;
using orvel::testing::reported_by_child;

class DaemonOpeningPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ORVEL_ALLOW_PLAINTEXT", "1");
    env_.set("ORVEL_RERANK", "off");
    env_.set("ORVEL_BACKUP_DISABLED", "1");
    env_.set("HF_HUB_OFFLINE", "1");
    env_.set("HUGGINGFACE_HUB_CACHE", (dir_.path() / "hub").string());
  }

  fs::path data_dir() const { return dir_.path() / "data"; }
  fs::path store() const { return data_dir() / "db" / "orvel_memory.db"; }
  fs::path discovery() const { return data_dir() / "runtime" / ".orvel_daemon.json"; }

  // A store an earlier version left unsettled (identity_forms.hpp).
  void make_unsettled_store(bool earlier_form, std::size_t padding = 40) const {
    fs::create_directories(store().parent_path());
    orvel::testing::make_unsettled_store(*st::SQLiteBackend::open(store()), store(), earlier_form, padding);
  }

  // In the calling process: the daemon's entry on a thread, asked to shut
  // down once it serves. Its status, and whether it served.
  std::pair<int, bool> serve_once() const {
    std::atomic<int> status{-1};
    std::atomic<bool> ended{false};
    std::thread daemon([&] {
      status = daemon_main({"--data-dir", data_dir().string(), "--embedding-provider", "mock"});
      ended = true;
    });
    const bool served = orvel::testing::wait_until([&] { return fs::exists(discovery()) || ended; }, 60s) &&
                        fs::exists(discovery());
    if (served) {
      const Json record = base::loads(platform::read_file(discovery()));
      auto stream = platform::TcpStream::connect("127.0.0.1", record["port"], Clock::now() + 5s);
      Json request = {{"id", 1}, {"method", "shutdown"}, {"auth_token", record["auth_token"]}};
      stream.send_all(base::dumps(request) + "\n", Clock::now() + 5s);
    }
    daemon.join();
    return {status.load(), served};
  }

  // What `body` reports, run in a child of its own (as reported_by_child),
  // which is ended if it has not ended within two minutes: a start that
  // hangs fails its test instead of holding the suite up.
  ChildReport in_child(const std::function<int(std::ostream&)>& body) const {
    return reported_by_child(dir_.path() / "report.txt", body, std::chrono::seconds(120));
  }

  static bool settled(const fs::path& db) {
    st::sqlite::Connection c(db.string());
    return c.query_one("SELECT 1 FROM metadata WHERE key = ?", {std::string(st::SWITCH_TOMBSTONES_SETTLED_META_KEY)})
        .has_value();
  }

  orvel::testing::TempDir dir_;
  orvel::testing::StoreSettingsHidden no_key_;
  orvel::testing::EnvScope env_;
};

// SIGTERM while the identity move runs (sent from its last step, before
// it commits): the move ends, committed; the settling after it neither
// begins nor is marked done; the daemon ends with 0 as stopped while it
// started, without listening. The next start settles the store and serves.
TEST_F(DaemonOpeningPasses, AStopDuringAPassEndsTheStartOnceThatPassHasEnded) {
  make_unsettled_store(true);
  const ChildReport child = in_child([&](std::ostream& out) -> int {
    st::SwitchIdentityMoveHooks hooks;
    hooks.at = [](std::string_view step) {
      if (step != "moved") return;
      ::kill(::getpid(), SIGTERM);
      // The signal reaches the daemon's flag on whichever thread takes it.
      orvel::testing::wait_until([] { return platform::interrupt_requested(); }, 30s);
    };
    const orvel::testing::MoveHooksSet held(std::move(hooks));
    orvel::testing::LogCapture logs;
    const auto [status, served] = serve_once();
    out << "status " << status << "\n";
    out << "served " << served << "\n";
    out << "stopped " << std::quoted(logs.count("[orvel.server] stopped while starting: SIGTERM came while it opened "
                                                "the store, which was not opened: the opening stopped before the "
                                                "one-time pass 'the settling of orvel_memory.db") == 1
                                         ? "said"
                                         : logs.text())
        << "\n";
    out << "settling-begun " << logs.count("one-time pass under way: the settling") << "\n";
    out << "move-ended " << logs.count("one-time pass ended: moving the ") << "\n";
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  auto seen = child.seen;
  ASSERT_EQ(seen.count("error"), 0u) << seen["error"];
  EXPECT_EQ(seen["status"], "0");
  EXPECT_EQ(seen["served"], "0");
  EXPECT_EQ(seen["stopped"], "said");
  EXPECT_EQ(seen["settling-begun"], "0");
  EXPECT_EQ(seen["move-ended"], "1");
  {
    st::sqlite::Connection raw(store().string());
    EXPECT_EQ(st::switch_identity_form(raw), st::SwitchIdentityForm::by_node_key);
  }
  EXPECT_FALSE(settled(store()));
  EXPECT_FALSE(fs::exists(discovery()));

  const ChildReport next = in_child([&](std::ostream& out) -> int {
    const auto [status, served] = serve_once();
    out << "status " << status << "\n";
    out << "served " << served << "\n";
    return 0;
  });
  ASSERT_EQ(next.status, 0);
  seen = next.seen;
  ASSERT_EQ(seen.count("error"), 0u) << seen["error"];
  EXPECT_EQ(seen["status"], "0");
  EXPECT_EQ(seen["served"], "1");
  EXPECT_TRUE(settled(store()));
}

// The data directory on a file system of its own with about a fifth of
// what the settling rewrites free, and the room it needs seeming there: the
// settling fails for want of room, says so, and gives back what its log
// took, so the daemon writes its discovery record and serves.
TEST_F(DaemonOpeningPasses, ASettlingThatFillsTheDiskLeavesTheRoomToServe) {
  fs::create_directories(data_dir());
  const ChildReport child = in_child([&](std::ostream& out) -> int {
    if (const int mounted = orvel::testing::mount_small_file_system(data_dir(), "16m"); mounted != 0) return mounted;
    make_unsettled_store(false, 600);
    orvel::testing::fill_leaving(data_dir(), data_dir() / "ballast", fs::file_size(store()) / 5);
    orvel::testing::FreeRoomForMove seeming(std::uint64_t{1} << 40);
    orvel::testing::LogCapture logs;
    const auto [status, served] = serve_once();
    out << "status " << status << "\n";
    out << "served " << served << "\n";
    out << "full " << std::quoted(logs.count(spdlog::level::warn, "the disk holding " + store().parent_path().string() +
                                                                      " is full, and settling them needs about ") == 1
                                      ? "said"
                                      : logs.text())
        << "\n";
    out << "settled " << settled(store()) << "\n";
    return 0;
  });
  if (child.status == 77) GTEST_SKIP() << "this machine allows no file system of a test's own";
  ASSERT_EQ(child.status, 0);
  auto seen = child.seen;
  ASSERT_EQ(seen.count("error"), 0u) << seen["error"];
  EXPECT_EQ(seen["full"], "said");
  EXPECT_EQ(seen["served"], "1");
  EXPECT_EQ(seen["status"], "0");
  EXPECT_EQ(seen["settled"], "0");
}

// A runtime folder whose disk is full: the daemon cannot write its record,
// and its error says that the disk is full and what to do, not only the
// system's word for it.
TEST_F(DaemonOpeningPasses, ADiscoveryRecordThatFindsTheDiskFullSaysSo) {
  const fs::path runtime = discovery().parent_path();
  fs::create_directories(runtime);
  const ChildReport child = in_child([&](std::ostream& out) -> int {
    if (const int mounted = orvel::testing::mount_small_file_system(runtime, "1m"); mounted != 0) return mounted;
    orvel::testing::fill_leaving(runtime, runtime / "ballast", 0);
    // What the daemon writes on standard error.
    const fs::path err = dir_.path() / "daemon.err";
    const int saved = ::dup(2);
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    const auto [status, served] = serve_once();
    ::dup2(saved, 2);
    ::close(saved);
    out << "status " << status << "\n";
    out << "served " << served << "\n";
    out << "err " << std::quoted(platform::read_file(err)) << "\n";
    return 0;
  });
  if (child.status == 77) GTEST_SKIP() << "this machine allows no file system of a test's own";
  ASSERT_EQ(child.status, 0);
  auto seen = child.seen;
  ASSERT_EQ(seen.count("error"), 0u) << seen["error"];
  EXPECT_EQ(seen["status"], "1");
  EXPECT_EQ(seen["served"], "0");
  const std::string& err = seen["err"];
  EXPECT_NE(err.find("[orvel.server] FATAL: cannot write " + discovery().string()), std::string::npos) << err;
  EXPECT_NE(err.find("; the disk holding " + runtime.string() + " is full ("), std::string::npos) << err;
  EXPECT_NE(err.find("so the daemon cannot write the record 'orvel' finds it by, and it stops: free some room there "
                     "and start it again"),
            std::string::npos)
      << err;
}

// A store whose metadata cannot be read because its disk is full (a reader
// needs the room of the log's index beside it): the refusal says so, and
// what to mend, instead of doubting that the file is a store.
TEST_F(DaemonOpeningPasses, AStoresMetadataUnreadableOnAFullDiskSaysSo) {
  const fs::path folder = store().parent_path();
  fs::create_directories(folder);
  const ChildReport child = in_child([&](std::ostream& out) -> int {
    if (const int mounted = orvel::testing::mount_small_file_system(folder, "1m"); mounted != 0) return mounted;
    {
      auto backend = st::SQLiteBackend::open(store());
      backend->save_nodes_raw_bulk({{{"id", "m"}, {"content", "a memory"}, {"node_type", "fact"}}});
      backend->close();
    }
    orvel::testing::fill_leaving(folder, folder / "ballast", 0);
    try {
      (void)_read_meta(store().string());
      out << "read " << std::quoted("the metadata was read") << "\n";
    } catch (const security::crypto::StorageEncryptionError& exc) {
      out << "refusal " << std::quoted(exc.what()) << "\n";
    }
    return 0;
  });
  if (child.status == 77) GTEST_SKIP() << "this machine allows no file system of a test's own";
  ASSERT_EQ(child.status, 0);
  auto seen = child.seen;
  ASSERT_EQ(seen.count("error"), 0u) << seen["error"];
  if (seen.count("read")) GTEST_SKIP() << "this file system lets a reader make its index on a full disk";
  const std::string& refusal = seen["refusal"];
  EXPECT_EQ(refusal.rfind("[FAIL-CLOSED] Could not read the metadata of the existing store:\n  " + store().string(), 0),
            0u)
      << refusal;
  EXPECT_NE(refusal.find("Reading it takes a little room beside it, and the disk holding " + folder.string() +
                         " is full ("),
            std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find("free some room there and restart. Nothing was changed."), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("Check that the file is an Orvel store"), std::string::npos) << refusal;
}

}  // namespace
}  // namespace orvel::server::testing
