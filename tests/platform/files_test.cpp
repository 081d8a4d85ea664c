#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/scratch_file.hpp"
#include "orvel/platform/signals.hpp"
#include "support/in_child.hpp"
#include "support/lease_holder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvel::platform;
using orvel::testing::leasable_file;
using orvel::testing::LeaseHolder;
using orvel::testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in the folder other than the ones given: leftovers of a failed write.
std::vector<std::string> others(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

TEST(FilesAtomic, ReplacesContentAndKeepsOrSetsMode) {
  TempDir dir;
  fs::path target = dir / "graph.json";
  write_file_atomic(target, "first");
  EXPECT_EQ(read_file(target), "first");
  ::chmod(target.c_str(), 0640);
  write_file_atomic(target, "second, longer");
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(mode_of(target), 0640u);  // a replaced file keeps its bits
  write_file_atomic(target, "third", {.mode = 0600});
  EXPECT_EQ(mode_of(target), 0600u);
  write_file_atomic(target, "");
  EXPECT_EQ(read_file(target), "");
  EXPECT_TRUE(others(dir.path(), {"graph.json"}).empty());
}

TEST(FilesAtomic, FailedWriteLeavesOldFileWhole) {
  TempDir dir;
  fs::path target = dir / "state.json";
  write_file_atomic(target, "old content");
  // The producer fails half way: nothing of the new content may show.
  EXPECT_THROW(write_file_atomic(
                   target,
                   [](const ChunkWriter& write) {
                     write("new ");
                     throw std::runtime_error("disk full");
                   }),
               std::runtime_error);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_TRUE(others(dir.path(), {"state.json"}).empty()) << "temporary file left behind";

  // The target's folder does not exist: FileError, nothing created.
  fs::path missing = dir / "nope" / "state.json";
  try {
    write_file_atomic(missing, "x");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  // Renaming over a directory fails after the temporary was written.
  fs::create_directory(dir / "taken");
  EXPECT_THROW(write_file_atomic(dir / "taken", "x"), FileError);
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_TRUE(others(dir.path(), {"state.json", "taken"}).empty());
}

// The caller learns when the new file has taken the name: never for a write
// that failed before it, and a failure from then on leaves the new file.
TEST(FilesAtomic, TheReplacedHookRunsOnceTheNewFileHasTheName) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_file_atomic(target, "old content");
  int calls = 0;
  AtomicWriteOptions options;
  options.replaced = [&] { ++calls; };
  EXPECT_THROW(write_file_atomic(
                   target, [](const ChunkWriter&) { throw std::runtime_error("disk full"); }, options),
               std::runtime_error);
  fs::create_directory(dir / "taken");
  EXPECT_THROW(write_file_atomic(dir / "taken", "x", options), FileError);
  EXPECT_EQ(calls, 0);

  options.replaced = [&] {
    ++calls;
    EXPECT_EQ(read_file(target), "new content");
    throw FileError("cannot sync folder", EIO);
  };
  EXPECT_THROW(write_file_atomic(target, "new content", options), FileError);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_TRUE(others(dir.path(), {"state.json", "taken"}).empty());
}

TEST(FilesAtomic, ReadOnlyFolderRefusedWhenPermissionsApply) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  fs::path sub = dir / "ro";
  fs::create_directory(sub);
  write_file_atomic(sub / "f", "old");
  ::chmod(sub.c_str(), 0500);
  EXPECT_THROW(write_file_atomic(sub / "f", "new"), FileError);
  ::chmod(sub.c_str(), 0700);
  EXPECT_EQ(read_file(sub / "f"), "old");
}

TEST(FilesPrivate, CreatedPrivateAndSymlinkRefused) {
  TempDir dir;
  fs::path secret = dir / "token";
  write_private_file(secret, "s3cret");
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(read_file(secret), "s3cret");

  // An existing, wider file is narrowed to 0600 and truncated.
  fs::path wide = dir.write("wide", "previous long content");
  ::chmod(wide.c_str(), 0644);
  write_private_file(wide, "new");
  EXPECT_EQ(mode_of(wide), 0600u);
  EXPECT_EQ(read_file(wide), "new");

  // A symlink at the name is refused and its target left alone.
  fs::path victim = dir.write("victim", "untouched");
  fs::create_symlink(victim, dir / "link");
  try {
    write_private_file(dir / "link", "attack");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ELOOP);
  }
  EXPECT_EQ(read_file(victim), "untouched");

  // Append and exclusive modes.
  {
    FileHandle f = open_private_file(secret, PrivateOpen::Append);
    f.write_all("+more");
    f.close();
  }
  EXPECT_EQ(read_file(secret), "s3cret+more");
  EXPECT_THROW(open_private_file(secret, PrivateOpen::Exclusive), FileError);
  // A folder at the name is not a regular file.
  fs::create_directory(dir / "adir");
  EXPECT_THROW(open_private_file(dir / "adir"), FileError);
}

// Where a file opened at a path lands: links at its end followed, also to
// nothing yet, relative to the link's own folder; a path without links
// stands as it is, and a file made through it appears there. Links that go
// round, or more of them than the kernel follows (40), at the end or in a
// folder on the way, are refused with ELOOP, as the kernel refuses them.
TEST(FilesLinks, FollowLinksFindsWhereAFileIsMade) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  fs::create_symlink("b/store.db", dir / "a" / "one");           // to nothing yet
  fs::create_symlink(dir / "a" / "one", dir / "two");             // a chain
  fs::create_symlink("loop2", dir / "loop1");
  fs::create_symlink("loop1", dir / "loop2");
  fs::create_symlink("loop1", dir / "into_loop");
  fs::create_symlink("folder_loop2", dir / "folder_loop1");
  fs::create_symlink("folder_loop1", dir / "folder_loop2");
  // `links` links in a row, the last to store.db, not made yet.
  const auto chain = [&](int links) {
    return orvel::testing::link_chain(dir / ("chain" + std::to_string(links)), links, "store.db");
  };
  struct Case {
    fs::path given;
    std::optional<fs::path> landed;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {dir / "plain.db", dir / "plain.db"},
      {dir / "a" / "one", dir / "a" / "b" / "store.db"},
      {dir / "two", dir / "a" / "b" / "store.db"},
      {chain(40), dir / "chain40" / "store.db"},
      {dir / "loop1", std::nullopt},
      {dir / "into_loop", std::nullopt},
      {chain(41), std::nullopt},
      {dir / "folder_loop1" / "store.db", std::nullopt},
  };
  for (const auto& [given, landed] : cases) {
    SCOPED_TRACE(given.string());
    if (landed) {
      EXPECT_EQ(follow_links(given).lexically_normal(), landed->lexically_normal());
      write_file_atomic(follow_links(given), "made");
      EXPECT_EQ(read_file(given), "made") << "the kernel opens another file";
      fs::remove(*landed);
      continue;
    }
    try {
      const fs::path at = follow_links(given);
      ADD_FAILURE() << "followed to " << at;
    } catch (const FileError& e) {
      EXPECT_EQ(e.code(), ELOOP);
      EXPECT_EQ(std::string(e.what()), given.string() + ": too many symbolic links (a loop, or more than 40)");
    }
    const int fd = ::open(given.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(fd, -1) << "the kernel follows it";
    EXPECT_EQ(error, ELOOP);
  }
}

TEST(FilesRead, MissingAndPresent) {
  TempDir dir;
  EXPECT_EQ(read_file_if_exists(dir / "none"), std::nullopt);
  try {
    read_file(dir / "none");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  std::string big(300000, 'x');
  big[123456] = '\0';
  write_file_atomic(dir / "big", big);
  EXPECT_EQ(read_file_if_exists(dir / "big"), big);
  EXPECT_THROW(read_file(dir.path()), FileError);
  EXPECT_TRUE(remove_file(dir / "big"));
  EXPECT_FALSE(remove_file(dir / "big"));
}

TEST(FilesRead, InPieces) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  const fs::path file = dir.write("text", text);
  std::uint64_t size = 1;
  std::vector<std::string> pieces;
  read_file_in_pieces(file, [&](std::uint64_t s) { size = s; }, [&](std::string_view p) { pieces.emplace_back(p); },
                      1000);
  EXPECT_EQ(size, text.size());
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 1000u);
    joined += p;
  }
  EXPECT_EQ(joined, text);
  // `opened` may stop the read before anything is taken.
  bool took = false;
  EXPECT_THROW(read_file_in_pieces(
                   file, [](std::uint64_t) { throw std::runtime_error("too large"); },
                   [&](std::string_view) { took = true; }),
               std::runtime_error);
  EXPECT_FALSE(took);
  // A missing file and a folder fail as read_file does.
  for (const auto& [path, code] : {std::pair{dir / "none", ENOENT}, std::pair{dir.path(), EISDIR}}) {
    try {
      read_file_in_pieces(path, nullptr, [](std::string_view) {});
      ADD_FAILURE() << path;
    } catch (const FileError& e) {
      EXPECT_EQ(e.code(), code) << path;
    }
  }
}

// A pipe, FIFO or device is read as it delivers: the open never waits for a
// writer, the end is the writers' end (also when the last one left before
// the open), and a wait for data ends on the interrupt flag however long the
// other end stalls, for every reader of a file.
TEST(FilesRead, PipesAreReadAsTheyComeAndTheirWaitsEndOnTheInterrupt) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::pair<const char*, std::function<std::string(const fs::path&)>>> readers = {
      {"read_file", [](const fs::path& p) { return read_file(p); }},
      {"read_file_if_exists", [](const fs::path& p) { return read_file_if_exists(p).value_or("(missing)"); }},
      {"read_file_in_pieces",
       [](const fs::path& p) {
         std::string all;
         read_file_in_pieces(p, nullptr, [&](std::string_view piece) { all += piece; }, 2);
         return all;
       }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    // A writer that comes only after the open, then writes and leaves.
    std::thread writer([&fifo] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "abc", 3), 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(::write(fd, "de", 2), 2);
      ::close(fd);
    });
    EXPECT_EQ(read(fifo), "abcde");
    writer.join();

    // A pipe whose writer left before the reader opened it.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(::write(ends[1], "left", 4), 4);
    ::close(ends[1]);
    EXPECT_EQ(read("/proc/self/fd/" + std::to_string(ends[0])), "left");
    ::close(ends[0]);

    // No writer at all, and one that opened the FIFO and writes nothing:
    // the interrupt ends the wait.
    for (const bool stalled_writer : {false, true}) {
      SCOPED_TRACE(stalled_writer ? "a stalled writer" : "no writer");
      const int held = stalled_writer ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
      std::thread ctrl_c([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        raise_interrupt_flag(SIGTERM);
      });
      EXPECT_THROW(read(fifo), Interrupted);
      ctrl_c.join();
      EXPECT_EQ(interrupt_signal(), SIGTERM);
      clear_interrupt_flag();
      if (held >= 0) ::close(held);
    }
  }
}

// A regular file under another process's lease opens as it always did, once
// the lease is given up, for every reader of a file; and while the lease
// holds, the wait ends on a stop signal.
TEST(FilesRead, ARegularFileUnderALeaseOpensOnceTheLeaseIsGivenUp) {
  TempDir dir;
  const fs::path file = leasable_file(dir);
  if (file.empty()) GTEST_SKIP() << "this file system or kernel gives no leases";
  const std::vector<std::pair<const char*, std::function<std::string(const fs::path&)>>> readers = {
      {"read_file", [](const fs::path& p) { return read_file(p); }},
      {"read_file_if_exists", [](const fs::path& p) { return read_file_if_exists(p).value_or("(missing)"); }},
      {"read_file_in_pieces",
       [](const fs::path& p) {
         std::string all;
         read_file_in_pieces(p, nullptr, [&](std::string_view piece) { all += piece; }, 2);
         return all;
       }},
      {"read_regular_file", [](const fs::path& p) { return read_regular_file(p, 1024); }},
      {"read_own_file", [](const fs::path& p) { return read_own_file(p); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    const LeaseHolder holder(file, std::chrono::milliseconds(100));
    ASSERT_TRUE(holder.taken());
    EXPECT_EQ(read(file), "abc");
  }

  // A holder that never gives the lease up: SIGTERM ends the wait.
  const LeaseHolder holder(file, std::nullopt);
  ASSERT_TRUE(holder.taken());
  const int status = orvel::testing::status_of_child([&] {
    install_interrupt_flag();
    const pthread_t reader = ::pthread_self();
    std::thread terminate([reader] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::pthread_kill(reader, SIGTERM);
    });
    int code = 0;
    try {
      read_file(file);
      code = 1;
    } catch (const Interrupted&) {
      code = interrupt_signal() == SIGTERM ? 0 : 2;
    } catch (const std::exception&) {
      code = 3;
    }
    terminate.join();
    return code;
  });
  EXPECT_EQ(status, 0) << "1: read, 2: interrupted by another signal, 3: failed";
}

// The wait for a lease's break ends on the interrupt flag however it is
// raised: up before the open, a stop signal through handlers that restart
// interrupted calls (SA_RESTART, as orvel-server's are), or another thread
// raising it with no signal at all. The holder gives the lease up after a few
// seconds, so a wait that missed the flag ends in a read instead.
TEST(FilesRead, TheWaitForALeaseEndsOnTheInterruptFlagHoweverItComes) {
  TempDir dir;
  const fs::path file = leasable_file(dir);
  if (file.empty()) GTEST_SKIP() << "this file system or kernel gives no leases";
  enum class Raise { BeforeTheOpen, BySignalThroughStopHandlers, ByAnotherThread };
  struct Row {
    const char* name;
    Raise raise;
    int signum;
  };
  const std::vector<Row> rows = {
      {"the flag up before the open", Raise::BeforeTheOpen, SIGTERM},
      {"SIGTERM through restarting stop handlers", Raise::BySignalThroughStopHandlers, SIGTERM},
      {"raised by another thread", Raise::ByAnotherThread, SIGHUP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LeaseHolder holder(file, std::chrono::seconds(3));
    ASSERT_TRUE(holder.taken());
    const int status = orvel::testing::status_of_child([&] {
      std::optional<StopSignals> stop_handlers;
      std::thread raiser;
      const pthread_t reader = ::pthread_self();
      const auto later = [](std::function<void()> raise) {
        return std::thread([raise = std::move(raise)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          raise();
        });
      };
      switch (row.raise) {
        case Raise::BeforeTheOpen: raise_interrupt_flag(row.signum); break;
        case Raise::BySignalThroughStopHandlers:
          stop_handlers.emplace();
          stop_handlers->interrupt_waits(true);
          raiser = later([reader, signum = row.signum] { ::pthread_kill(reader, signum); });
          break;
        case Raise::ByAnotherThread: raiser = later([signum = row.signum] { raise_interrupt_flag(signum); }); break;
      }
      int code = 0;
      try {
        read_file(file);
        code = 1;
      } catch (const Interrupted&) {
        code = interrupt_signal() == row.signum ? 0 : 2;
      } catch (const std::exception&) {
        code = 3;
      }
      if (raiser.joinable()) raiser.join();
      return code;
    });
    EXPECT_EQ(status, 0) << "1: read once the lease was given up, 2: interrupted by another signal, 3: failed";
  }
}

TEST(FilesRead, OwnFileOnly) {
  TempDir dir;
  const fs::path own = dir.write("own", "A=1\n");
  ::chmod(own.c_str(), 0644);
  EXPECT_EQ(read_own_file(own), "A=1\n");

  const auto refusal = [](const fs::path& p) -> std::string {
    try {
      read_own_file(p);
    } catch (const UntrustedFileError& e) {
      return e.what();
    }
    return "read";
  };
  ::chmod(own.c_str(), 0664);
  EXPECT_EQ(refusal(own), own.string() + " is writable by group or others");
  ::chmod(own.c_str(), 0602);
  EXPECT_EQ(refusal(own), own.string() + " is writable by group or others");
  ::chmod(own.c_str(), 0600);
  if (::geteuid() == 0) {  // only root can hand a file to another user
    const fs::path foreign = dir.write("foreign", "A=2\n");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal(foreign), foreign.string() + " is owned by another user");
  }
  fs::create_symlink(own, dir / "link");
  EXPECT_EQ(refusal(dir / "link"), (dir / "link").string() + " is a symbolic link");
  EXPECT_EQ(refusal(dir.path()), dir.path().string() + " is not a regular file");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(refusal(dir / "fifo"), (dir / "fifo").string() + " is not a regular file");
  // Not there at all: an ordinary file error.
  try {
    read_own_file(dir / "none");
    FAIL();
  } catch (const UntrustedFileError&) {
    FAIL() << "a missing file is no trust question";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

// A folder held open is where its writes land: a file written through it,
// and a nameless scratch file, stay in the folder that was opened when the
// path that led there is moved and a link to another folder takes its place
// meanwhile. The folders make() made for a `..` go again when nothing was
// put in them; a FIFO is looked at without being opened.
TEST(FilesFolder, WhatIsWrittenThroughAFolderLandsInItWhateverItsPathBecomes) {
  TempDir dir;
  Folder made = Folder::make(dir / "new" / "nx" / "..");
  EXPECT_TRUE(fs::is_directory(dir / "new" / "nx"));
  EXPECT_EQ(made.identity(), identity_of(dir / "new"));
  EXPECT_EQ(made.resolved(), fs::canonical(dir / "new"));
  made.take_back_made();
  EXPECT_FALSE(fs::exists(dir / "new"));

  fs::create_directories(dir / "checked");
  fs::create_directories(dir / "elsewhere");
  const Folder folder = Folder::open(dir / "checked");
  fs::rename(dir / "checked", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "checked");
  write_file_atomic(folder, "out", [](const ChunkWriter& write) { write("content"); });
  EXPECT_EQ(read_file(dir / "moved" / "out"), "content");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  ScratchFile scratch = ScratchFile::create(folder);
  scratch.write_all("scratch");
  EXPECT_EQ(others(dir / "moved", {"out"}), std::vector<std::string>{});
  EXPECT_EQ(folder.resolved(), fs::canonical(dir / "moved"));
  // A private file made and read back through it, and a file removed
  // through it, are in it too; a name for what takes only a path (SQLite)
  // is refused once the path leads elsewhere, and so is the folder.
  FileHandle body = open_private_file(folder, "body", PrivateOpen::Truncate);
  body.write_all("staged");
  char back[8] = {};
  EXPECT_EQ(::pread(body.fd(), back, sizeof back, 0), 6);
  EXPECT_EQ(std::string(back), "staged");
  EXPECT_EQ(mode_of(dir / "moved" / "body"), 0600u);
  EXPECT_TRUE(folder.remove("body"));
  EXPECT_FALSE(folder.remove("body"));
  EXPECT_EQ(others(dir / "moved", {"out"}), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_THROW(folder.check_in_place(), FolderMoved);
  try {
    (void)folder.path_to("snapshot.db");
    ADD_FAILURE() << "a path that leads elsewhere was given out";
  } catch (const FolderMoved& e) {
    EXPECT_EQ(std::string(e.what()),
              (dir / "checked").string() + " was moved or replaced meanwhile: it no longer leads to the folder it named");
  }
  const Folder elsewhere = Folder::open(dir / "checked");
  EXPECT_EQ(elsewhere.path_to("snapshot.db"), dir / "checked" / "snapshot.db");
  fs::remove(dir / "checked");
  EXPECT_THROW(elsewhere.check_in_place(), FolderMoved);  // a path that leads nowhere

  ASSERT_EQ(::mkfifo((dir / "moved" / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "moved" / "out", dir / "moved" / "link");
  EXPECT_EQ(folder.entry("fifo", false).kind, EntryKind::Other);
  EXPECT_EQ(folder.head("fifo", 16, true), std::nullopt);
  EXPECT_EQ(folder.entry("link", false).kind, EntryKind::Link);
  EXPECT_EQ(folder.head("link", 4, false), std::nullopt);
  EXPECT_EQ(folder.head("link", 4, true), "cont");
  EXPECT_EQ(folder.entry("missing", true).kind, EntryKind::Missing);
}

TEST(FilesAtomic, TemporarySiblingNames) {
  const struct {
    std::string name;
    std::optional<std::string> target;
  } cases[] = {
      {".out.tmp-0123456789ab", "out"},
      {".x.orvelbak.tmp-ffffffffffff", "x.orvelbak"},
      {"..tmp-0123456789ab", std::nullopt},
      {".tmp-0123456789ab", std::nullopt},
      {"out.tmp-0123456789ab", std::nullopt},
      {".out.tmp-0123456789AB", std::nullopt},
      {".out.tmp-0123456789a", std::nullopt},
      {".out.tmp-0123456789abc", std::nullopt},
      {".out.tmp-0123456789ab.bak", std::nullopt},
      {".out-0123456789ab", std::nullopt},
      {".notes", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_sibling_target(c.name), c.target) << c.name;
  // What a write makes is named so.
  TempDir dir;
  std::optional<std::string> seen;
  write_file_atomic(dir / "state.json", [&](const ChunkWriter& write) {
    write("x");
    for (const auto& name : others(dir.path(), {})) seen = temp_sibling_target(name);
  });
  EXPECT_EQ(seen, "state.json");
}

// The temporary a writer killed before its rename left goes with the
// clean-up; the one a writer (in this process or another) still works on
// stays, as does every other name, whatever it looks like.
TEST(FilesAtomic, AKilledWritersTemporaryGoesAndAWorkingOnesStays) {
  TempDir dir;
  const Folder folder = Folder::open(dir.path());
  const auto all = [](std::string_view) { return true; };
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(ready[0]);
    write_file_atomic(dir / "out", [&](const ChunkWriter& write) {
      write("half of it");
      (void)::write(ready[1], "w", 1);
      ::pause();
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const std::vector<std::string> made = others(dir.path(), {});
  ASSERT_EQ(made.size(), 1u);
  const std::string killed = made[0];
  EXPECT_EQ(temp_sibling_target(killed), "out");
  // Held by its writer in another process: it stays.
  EXPECT_EQ(remove_abandoned_temp_siblings(folder, all), std::vector<std::string>{});
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);

  const std::vector<std::string> kept = {".out.tmp-0123456789AB", ".out.tmp-0123456789abc", ".out.tmp-0123456789ab.bak",
                                         ".notes", "out.tmp-0123456789ab", ".other.tmp-0123456789ab",
                                         ".dir.tmp-0123456789ab", ".link.tmp-0123456789ab"};
  for (const auto& name : kept) {
    if (name == ".dir.tmp-0123456789ab") {
      fs::create_directory(dir / name);
    } else if (name == ".link.tmp-0123456789ab") {
      write_file_atomic(dir / "target", "a link's target");
      fs::create_symlink(dir / "target", dir / name);
    } else {
      write_file_atomic(dir / name, "not a killed writer's");
    }
  }
  write_file_atomic(dir / ".out.tmp-00000000beef", "another killed writer's");
  std::vector<std::string> during;
  write_file_atomic(dir / "live", [&](const ChunkWriter& write) {
    write("at work");
    during = remove_abandoned_temp_siblings(folder, [](std::string_view name) { return name != "other"; });
  });
  std::vector<std::string> expected = {".out.tmp-00000000beef", killed};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(during, expected);
  EXPECT_EQ(read_file(dir / "live"), "at work");  // its temporary stayed to be renamed
  std::vector<std::string> left = others(dir.path(), {"live", "target"});
  std::sort(left.begin(), left.end());
  std::vector<std::string> sorted_kept = kept;
  std::sort(sorted_kept.begin(), sorted_kept.end());
  EXPECT_EQ(left, sorted_kept);
  EXPECT_EQ(read_file(dir / "target"), "a link's target");
}

TEST(FilesDir, EnsurePrivateDir) {
  TempDir dir;
  fs::path data = dir / "a" / "b" / "data";
  ensure_private_dir(data);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(mode_of(data), 0700u);
  ::chmod(data.c_str(), 0755);
  ensure_private_dir(data, false);
  EXPECT_EQ(mode_of(data), 0755u);
  ensure_private_dir(data);
  EXPECT_EQ(mode_of(data), 0700u);
  fs::path file = dir.write("plain", "x");
  EXPECT_THROW(ensure_private_dir(file), FileError);
}

}  // namespace
