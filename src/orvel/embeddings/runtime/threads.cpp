#include "orvel/embeddings/runtime/threads.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <cblas.h>

namespace orvel::embeddings::runtime {

// Runs among the first of the program's initializers (a prioritised one),
// before OpenBLAS's start-up, which, OpenBLAS being linked into the program,
// runs among the unprioritised ones: OpenBLAS reads its thread count from
// the environment as it starts, and with one it starts no pool. The programs
// this one starts (the daemon, the embedding worker, a scheduled backup)
// inherit the setting. Every program that links OpenBLAS links this too
// (cmake/OrvelDeps.cmake names it to the linker).
extern "C" __attribute__((constructor(101))) void orvel_hold_blas_to_one_thread() {
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
}

bool blas_single_threaded() { return openblas_get_num_threads() == 1; }

int hardware_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

}  // namespace orvel::embeddings::runtime
