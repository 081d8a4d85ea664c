// A program that links the embedding runtime runs one thread when its main
// begins: nothing it loads (the linear-algebra library among them) starts
// threads of its own, which under a memory limit would fail or hold up the
// program's exit.
#include <cstdio>
#include <fstream>
#include <string>

#include "orvel/embeddings/runtime/threads.hpp"

namespace {

// The threads of this process, as the system counts them; -1 when unread.
int threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace

int main() {
  const int at_main = threads_now();
  if (at_main != 1) {
    std::fprintf(stderr, "%d threads ran when main began, not 1\n", at_main);
    return 1;
  }
  // The runtime's dense maths is on one thread, and the library is linked.
  if (!orvel::embeddings::runtime::blas_single_threaded()) {
    std::fprintf(stderr, "the linear-algebra library computes on more than one thread\n");
    return 1;
  }
  std::printf("1 thread when main began\n");
  return 0;
}
