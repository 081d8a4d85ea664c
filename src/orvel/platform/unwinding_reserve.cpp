#include "orvel/platform/unwinding_reserve.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "orvel/platform/console.hpp"
#include "orvel/platform/threads.hpp"

namespace orvel::platform {

namespace {

// Each piece is a mapping of its own, so that unmapping it gives its address
// space back whatever the allocator holds (an address-space limit counts
// mappings, not what is used of them).
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
constexpr std::size_t kMostPieces = 256;

// Trivially destroyed: the handler may run as the process ends.
std::array<std::atomic<void*>, kMostPieces> pieces{};
// How many pieces the program keeps: none where it never asked for a reserve.
std::atomic<std::size_t> kept_pieces{0};

void give_back_a_piece() {
  if (std::uncaught_exceptions() > 0) {
    for (auto& slot : pieces) {
      if (void* piece = slot.exchange(nullptr)) {
        ::munmap(piece, kPieceBytes);
        return;  // operator new tries again
      }
    }
  }
  throw std::bad_alloc();
}

}  // namespace

void keep_memory_for_unwinding(std::size_t bytes) noexcept {
  kept_pieces.store(std::min(kMostPieces, (bytes + kPieceBytes - 1) / kPieceBytes));
  refill_memory_for_unwinding();
  std::set_new_handler(give_back_a_piece);
}

void refill_memory_for_unwinding() noexcept {
  const std::size_t count = kept_pieces.load();
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].load() != nullptr) continue;
    // Reserved, never touched: it takes address space, no memory.
    void* piece = ::mmap(nullptr, kPieceBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
    if (piece == MAP_FAILED) break;
    if (void* raced = pieces[i].exchange(piece)) ::munmap(raced, kPieceBytes);
  }
}

int run_as_program(std::string_view prefix, const std::function<int()>& run) noexcept {
  keep_memory_for_unwinding();
  try {
    return run();
  } catch (const std::exception& exc) {
    try {
      complain(std::string(prefix) + error_text(exc));
    } catch (...) {
      std::fprintf(stderr, "%.*sout of memory\n", static_cast<int>(prefix.size()), prefix.data());
    }
  } catch (...) {
    std::fprintf(stderr, "%.*san unknown error\n", static_cast<int>(prefix.size()), prefix.data());
  }
  return 1;
}

}  // namespace orvel::platform
