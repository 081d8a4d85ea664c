// An allocation that fails while the error of an earlier one unwinds its
// thread, in a destructor that may not throw (as the JSON library's
// destructors allocate): with the reserve the error reaches its catch; without
// it the program ends (the reserve's use shown beside it).
#include "orvel/platform/unwinding_reserve.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "support/in_child.hpp"

namespace orvel::platform {
namespace {

// Takes memory as it goes; the address space it takes, read from /proc.
std::size_t mapped_bytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, "VmSize:", 7) == 0) kib = std::strtoul(line + 7, nullptr, 10);
  std::fclose(status);
  return kib * 1024;
}

// A destructor that allocates, as a list's in the JSON library does.
struct AllocatesAsItGoes {
  ~AllocatesAsItGoes() noexcept {
    std::vector<char> room(64 * 1024);
    volatile char* touch = room.data();
    touch[0] = 1;
  }
};

// Memory taken until it fails, the failure's unwinding met by a destructor
// that allocates; what was taken is given back after. True: the failure was
// caught.
bool fill_then_unwind() {
  std::vector<std::unique_ptr<char[]>> held;
  held.reserve(1 << 16);
  try {
    const AllocatesAsItGoes last_to_go;
    for (;;) held.emplace_back(new char[16 * 1024]);
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// In a child: `episodes` shortages in turn under a limit a little above what
// the child maps, the reserve refilled after each where `refill`. 0: every
// failure was caught.
int shortages(bool reserve, int episodes, bool refill) {
  if (reserve) keep_memory_for_unwinding(std::size_t{1} << 20);
  const rlim_t most = mapped_bytes() + (std::size_t{64} << 20);
  const rlimit limit{most, most};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  for (int i = 0; i < episodes; ++i) {
    if (!fill_then_unwind()) return 3;
    if (refill) refill_memory_for_unwinding();
  }
  return 0;
}

TEST(UnwindingReserve, AnAllocationWhileAFailureUnwindsIsMet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in an address-space limit";
#endif
  const auto status = [](bool reserve, int episodes, bool refill) {
    return orvel::testing::status_of_child([=] { return shortages(reserve, episodes, refill); },
                                           std::chrono::seconds(60));
  };
  EXPECT_EQ(status(true, 1, false), 0);
  // Without it the destructor's allocation ends the program.
  EXPECT_EQ(status(false, 1, false), -SIGABRT);
  // Each shortage takes a piece of the 1 MiB reserve: a long-running program
  // goes on meeting them only where it refills the reserve after each.
  EXPECT_EQ(status(true, 12, true), 0);
  EXPECT_EQ(status(true, 12, false), -SIGABRT);
}

}  // namespace
}  // namespace orvel::platform
