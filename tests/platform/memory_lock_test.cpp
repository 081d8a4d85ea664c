#include "orvel/platform/memory_lock.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace platform = orvel::platform;

namespace {

// Locked memory of this process in KiB (VmLck), or -1 where unknown.
long locked_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}


// Page-aligned storage of `pages` pages, freed at scope end.
class Pages {
 public:
  explicit Pages(std::size_t pages)
      : size_(pages * platform::page_size()),
        data_(static_cast<char*>(std::aligned_alloc(platform::page_size(), size_))) {}
  ~Pages() { std::free(data_); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  char* at(std::size_t offset) const { return data_ + offset; }

 private:
  std::size_t size_;
  char* data_;
};

int run_in_child(const std::function<int()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(MemoryLock, EmptyRangeSucceedsWithoutLocking) {
  const std::size_t before = platform::locked_page_count();
  EXPECT_EQ(platform::lock_pages(nullptr, 0), true);
  EXPECT_EQ(platform::unlock_pages(nullptr, 0), true);
  EXPECT_EQ(platform::locked_page_count(), before);
}

TEST(MemoryLock, PagesAreCountedPerHolder) {
  if (!platform::MEMORY_LOCK_SUPPORTED) GTEST_SKIP();
  const std::size_t ps = platform::page_size();
  Pages pages(2);
  const std::size_t count0 = platform::locked_page_count();
  const long kib0 = locked_kib();

  // Two holders on one page.
  ASSERT_TRUE(platform::lock_pages(pages.at(0), 32));
  if (platform::locked_page_count() == count0) GTEST_SKIP() << "locking refused here";
  ASSERT_TRUE(platform::lock_pages(pages.at(64), 32));
  EXPECT_EQ(platform::locked_page_count(), count0 + 1);
  const bool os_view = kib0 >= 0;
  if (os_view) {
    EXPECT_EQ(locked_kib(), kib0 + static_cast<long>(ps / 1024));
  }

  // The first holder lets go: the page stays locked for the second.
  EXPECT_TRUE(platform::unlock_pages(pages.at(0), 32));
  EXPECT_EQ(platform::locked_page_count(), count0 + 1);
  if (os_view) {
    EXPECT_EQ(locked_kib(), kib0 + static_cast<long>(ps / 1024));
  }

  EXPECT_TRUE(platform::unlock_pages(pages.at(64), 32));
  EXPECT_EQ(platform::locked_page_count(), count0);
  if (os_view) {
    EXPECT_EQ(locked_kib(), kib0);
  }

  // A range across a page boundary holds both pages.
  ASSERT_TRUE(platform::lock_pages(pages.at(ps - 8), 16));
  EXPECT_EQ(platform::locked_page_count(), count0 + 2);
  EXPECT_TRUE(platform::unlock_pages(pages.at(ps - 8), 16));
  EXPECT_EQ(platform::locked_page_count(), count0);

  // Unlocking what was never locked changes nothing.
  EXPECT_TRUE(platform::unlock_pages(pages.at(128), 8));
  EXPECT_EQ(platform::locked_page_count(), count0);
}

TEST(MemoryLock, RefusalWithoutLockableMemory) {
  if (!platform::MEMORY_LOCK_SUPPORTED) GTEST_SKIP();
  Pages pages(1);
  // The parent holds the page; a child inherits no locks, so it must really
  // ask the OS (and be refused) instead of trusting the copied page table.
  const bool parent_locked = platform::lock_pages(pages.at(0), 16);
  const int rc = run_in_child([&] {
    struct rlimit none {};
    if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) return 90;
    if (geteuid() == 0 && setuid(65534) != 0) return 91;
    const std::size_t before = platform::locked_page_count();
    if (platform::lock_pages(pages.at(32), 16)) return 77;  // privileged after all
    return platform::locked_page_count() == before ? 0 : 1;
  });
  if (parent_locked) platform::unlock_pages(pages.at(0), 16);
  if (rc == 77) GTEST_SKIP() << "this process may lock memory despite a zero limit";
  EXPECT_EQ(rc, 0);
}

TEST(MemoryLockConcurrency, OverlappingHoldersFromManyThreads) {
  if (!platform::MEMORY_LOCK_SUPPORTED) GTEST_SKIP();
  Pages pages(4);
  const std::size_t count0 = platform::locked_page_count();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        char* p = pages.at(static_cast<std::size_t>((t * 97 + i * 131) % 12000));
        if (platform::lock_pages(p, 64)) platform::unlock_pages(p, 64);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(platform::locked_page_count(), count0);
}
