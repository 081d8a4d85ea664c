#include "orvel/embeddings/runtime/threads.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <cblas.h>

namespace orvel::embeddings::runtime {

namespace {

// The program's first initializer, before OpenBLAS's own (linked into the
// program, it runs among the program's initializers, after every prioritised
// one): OpenBLAS reads its thread count from the environment as it starts,
// and with one it starts no pool. The programs this one starts (the daemon,
// the embedding worker, a scheduled backup) inherit the setting.
__attribute__((constructor(101))) void hold_blas_to_one_thread() { ::setenv("OPENBLAS_NUM_THREADS", "1", 1); }

}  // namespace

bool blas_single_threaded() { return openblas_get_num_threads() == 1; }

int hardware_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

}  // namespace orvel::embeddings::runtime
