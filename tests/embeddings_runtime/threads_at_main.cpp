// A program that links the embedding runtime runs one thread when its main
// begins: nothing it loads (the linear-algebra library among them) starts
// threads of its own, which under a memory limit would fail or hold up the
// program's exit. Its products, from several threads at once, start none
// either and agree with the one on the main thread.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>

#include "orvel/embeddings/runtime/threads.hpp"

namespace {

// The threads of this process, as the system counts them; -1 when unread.
int threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

constexpr int kSide = 256;

std::vector<float> product() {
  std::vector<float> a(kSide * kSide), b(kSide * kSide), c(kSide * kSide);
  for (int i = 0; i < kSide * kSide; ++i) {
    a[i] = static_cast<float>(i % 17) / 17.0f;
    b[i] = static_cast<float>(i % 13) / 13.0f;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kSide, kSide, kSide, 1.0f, a.data(), kSide, b.data(), kSide,
              0.0f, c.data(), kSide);
  return c;
}

}  // namespace

int main() {
  const int at_main = threads_now();
  if (at_main != 1) {
    std::fprintf(stderr, "%d threads ran when main began, not 1\n", at_main);
    return 1;
  }
  if (!orvel::embeddings::runtime::blas_single_threaded()) {
    std::fprintf(stderr, "the linear-algebra library computes on more than one thread\n");
    return 1;
  }
  const std::vector<float> want = product();
  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] {
    for (int round = 0; round < 20 && (g.empty() || g == product()); ++round) g = product();
  });
  for (auto& t : threads) t.join();
  for (const auto& g : got)
    if (g != want) {
      std::fprintf(stderr, "a product computed beside others differs from the main thread's\n");
      return 1;
    }
  if (const int after = threads_now(); after != 1) {
    std::fprintf(stderr, "%d threads ran after the products, not 1\n", after);
    return 1;
  }
  std::printf("1 thread when main began and after the products\n");
  return 0;
}
