#include "orvel/platform/memory_lock.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace orvel::platform {

namespace {

// On Linux the calls go through syscall(): the sanitizers intercept mlock and
// munlock and turn them into no-ops that report success, which would hide a
// refused lock in exactly the builds that test it.
bool os_lock(void* addr, std::size_t len) {
#if defined(__linux__)
  return ::syscall(SYS_mlock, addr, len) == 0;
#elif defined(__APPLE__)
  return ::mlock(addr, len) == 0;
#else
  (void)addr;
  (void)len;
  return false;
#endif
}

bool os_unlock(void* addr, std::size_t len) {
#if defined(__linux__)
  return ::syscall(SYS_munlock, addr, len) == 0;
#elif defined(__APPLE__)
  return ::munlock(addr, len) == 0;
#else
  (void)addr;
  (void)len;
  return false;
#endif
}

// Holders per locked page, keyed by the page's start address.
struct PageTable {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::size_t> holders;

  PageTable() {
    // A child of fork() inherits no memory locks, only a copy of this table:
    // start it empty so its own buffers are really locked. The mutex is held
    // across the fork so the copy is never taken mid-update.
    pthread_atfork([] { table().mu.lock(); }, [] { table().mu.unlock(); },
                   [] {
                     table().holders.clear();
                     table().mu.unlock();
                   });
  }

  static PageTable& table() {
    static PageTable* instance = new PageTable();  // never destroyed: used by late destructors
    return *instance;
  }
};

struct PageRange {
  std::uintptr_t first = 0;
  std::uintptr_t last = 0;  // start of the last page
};

PageRange pages_of(const void* addr, std::size_t len) {
  const std::uintptr_t mask = ~(static_cast<std::uintptr_t>(page_size()) - 1);
  const auto start = reinterpret_cast<std::uintptr_t>(addr);
  return {start & mask, (start + len - 1) & mask};
}

// Calls `fn(run_start, run_len)` for every maximal run of pages in `range`
// that `pick` selects.
template <typename Pick, typename Fn>
void for_each_run(const PageRange& range, Pick pick, Fn fn) {
  const std::uintptr_t ps = page_size();
  std::uintptr_t run_start = 0;
  std::size_t run_len = 0;
  for (std::uintptr_t p = range.first;; p += ps) {
    if (pick(p)) {
      if (run_len == 0) run_start = p;
      run_len += ps;
    } else if (run_len > 0) {
      fn(run_start, run_len);
      run_len = 0;
    }
    if (p == range.last) break;
  }
  if (run_len > 0) fn(run_start, run_len);
}

}  // namespace

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

bool lock_pages(const void* addr, std::size_t len) {
  if (len == 0) return true;
  if (!MEMORY_LOCK_SUPPORTED) return false;
  PageTable& t = PageTable::table();
  const PageRange range = pages_of(addr, len);
  const std::uintptr_t ps = page_size();
  std::lock_guard<std::mutex> guard(t.mu);

  bool needs_os = false;
  for (std::uintptr_t p = range.first;; p += ps) {
    if (t.holders.find(p) == t.holders.end()) needs_os = true;
    if (p == range.last) break;
  }
  auto unheld = [&t](std::uintptr_t p) { return t.holders.find(p) == t.holders.end(); };
  auto release = [](std::uintptr_t start, std::size_t n) {
    os_unlock(reinterpret_cast<void*>(start), n);
  };
  if (needs_os) {
    // One call over the whole range: relocking a page that is already locked
    // is harmless and costs no quota.
    if (!os_lock(reinterpret_cast<void*>(range.first), range.last - range.first + ps)) {
      // A refused call may still have locked part of the range; let go of
      // what nobody else holds.
      for_each_run(range, unheld, release);
      return false;
    }
  }
  std::uintptr_t done = range.first;
  try {
    for (std::uintptr_t p = range.first;; p += ps) {
      ++t.holders[p];
      done = p + ps;
      if (p == range.last) break;
    }
  } catch (...) {
    for (std::uintptr_t p = range.first; p < done; p += ps) {
      auto it = t.holders.find(p);
      if (--it->second == 0) t.holders.erase(it);
    }
    if (needs_os) for_each_run(range, unheld, release);
    throw;
  }
  return true;
}

bool unlock_pages(const void* addr, std::size_t len) {
  if (len == 0) return true;
  if (!MEMORY_LOCK_SUPPORTED) return false;
  PageTable& t = PageTable::table();
  const PageRange range = pages_of(addr, len);
  std::lock_guard<std::mutex> guard(t.mu);

  // Unlock in the OS the pages this caller is the last holder of, then drop
  // this holder from every page of the range. Nothing here allocates.
  const std::uintptr_t ps = page_size();
  bool ok = true;
  for_each_run(
      range,
      [&t](std::uintptr_t p) {
        auto it = t.holders.find(p);
        return it != t.holders.end() && it->second == 1;
      },
      [&ok](std::uintptr_t start, std::size_t n) {
        if (!os_unlock(reinterpret_cast<void*>(start), n)) ok = false;
      });
  for (std::uintptr_t p = range.first;; p += ps) {
    auto it = t.holders.find(p);
    if (it != t.holders.end() && --it->second == 0) t.holders.erase(it);
    if (p == range.last) break;
  }
  return ok;
}

std::uint64_t fork_generation() noexcept {
  static std::atomic<std::uint64_t> generation{0};
  // Registered on the first call, so every fork after it is counted.
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

std::size_t locked_page_count() {
  PageTable& t = PageTable::table();
  std::lock_guard<std::mutex> guard(t.mu);
  return t.holders.size();
}

}  // namespace orvel::platform
