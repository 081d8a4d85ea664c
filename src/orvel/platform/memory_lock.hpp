#pragma once
// Page locking: keeps pages that hold secrets out of swap.
//
// Locks are counted per page. The operating system locks whole pages and does
// not nest locks, so two buffers that share a page would otherwise unlock each
// other's memory: here a page is handed to the OS lock on its first holder and
// released only when its last holder lets go.
#include <cstddef>
#include <cstdint>

namespace orvel::platform {

// True when this build can lock pages: mlock/munlock on Linux and macOS.
// Nowhere else.
#if defined(__linux__) || defined(__APPLE__)
inline constexpr bool MEMORY_LOCK_SUPPORTED = true;
#else
inline constexpr bool MEMORY_LOCK_SUPPORTED = false;
#endif

// Size of one page of virtual memory, in bytes.
std::size_t page_size() noexcept;

// Locks every page touched by [addr, addr + len). Returns true when all of
// them are locked now (pages already held by another caller count as locked),
// false when the operating system refused (privilege, quota or limit) or
// locking is not supported. An empty range succeeds without a system call.
// Throws only on internal failure (out of memory for the page table).
bool lock_pages(const void* addr, std::size_t len);

// Releases this caller's hold on the pages of [addr, addr + len); a page is
// unlocked in the operating system only when no other holder is left. Returns
// false when the operating system refused an unlock. Ranges that were never
// locked through lock_pages are a no-op and succeed.
bool unlock_pages(const void* addr, std::size_t len);

// Number of pages currently held locked through lock_pages (for tests and
// status reports).
std::size_t locked_page_count();

// Grows by one in every child created by fork() after the first call, and
// never changes otherwise. State that a child must not share with its parent
// (locks, buffered random bytes) compares it with the value it was made under.
std::uint64_t fork_generation() noexcept;

}  // namespace orvel::platform
