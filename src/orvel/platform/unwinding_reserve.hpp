#pragma once
// Room kept aside for the clean-up that an allocation failure sets going.
// The JSON library's destructor of a list or a map allocates first (it moves
// the members into a list of its own so that a deep value does not recurse)
// and may not throw: with memory exhausted, a value destroyed while a
// std::bad_alloc unwinds its thread ends the program. A program keeps a
// reserve so that such an allocation is met, and the error reaches the code
// that reports it.
#include <cstddef>
#include <functional>
#include <string_view>

namespace orvel::platform {

inline constexpr std::size_t UNWINDING_RESERVE_BYTES = std::size_t{16} << 20;

// Maps `bytes` of memory aside, in pieces, and makes the process's
// new-handler the one that gives them back: an allocation that fails while an
// error unwinds the thread that makes it (std::uncaught_exceptions() > 0) has
// a piece unmapped and is tried again, as long as pieces are left; one that
// fails otherwise throws std::bad_alloc, as without the handler. For a
// program's main, before its first thread; a host's process keeps its own
// handler. A reserve that cannot be mapped is as large as could be.
void keep_memory_for_unwinding(std::size_t bytes = UNWINDING_RESERVE_BYTES) noexcept;

// Maps again the pieces given back since, as far as the address space allows:
// for a long-running program once it goes on after a shortage. Does nothing
// in a process that keeps no reserve.
void refill_memory_for_unwinding() noexcept;

// A program's main: keeps the reserve, then runs `run`. What no part of it
// catches (the memory to read the arguments, say) ends the program with
// status 1 and one line on standard error, `prefix` and the error's text
// (out of memory with the address-space limit), never an abort.
int run_as_program(std::string_view prefix, const std::function<int()>& run) noexcept;

}  // namespace orvel::platform
