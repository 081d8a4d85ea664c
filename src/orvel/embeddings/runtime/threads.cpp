#include "orvel/embeddings/runtime/threads.hpp"

#include <algorithm>
#include <thread>

#include <cblas.h>
#include <Eigen/Core>

namespace orvel::embeddings::runtime {

int hardware_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

void set_math_threads(int n) {
  if (n <= 0) n = hardware_threads();
  openblas_set_num_threads(n);
  Eigen::setNbThreads(n);
}

int math_threads() { return openblas_get_num_threads(); }

}  // namespace orvel::embeddings::runtime
