#include "orvel/embeddings/runtime/threads.hpp"

#include <algorithm>
#include <thread>

#include <cblas.h>

namespace orvel::embeddings::runtime {

namespace {

// Runs while the program loads, after OpenBLAS's own start-up and before main.
const bool kBlasPinned = [] {
  openblas_set_num_threads(1);
  return true;
}();

}  // namespace

bool blas_single_threaded() { return kBlasPinned && openblas_get_num_threads() == 1; }

int hardware_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

}  // namespace orvel::embeddings::runtime
