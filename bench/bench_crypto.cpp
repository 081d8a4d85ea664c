// Sealing throughput (MB/s) at 256 B, 4 KiB and 64 KiB, through the free
// functions (one cipher context per call) and a key-bound AESCipher, and one
// Argon2id derivation at the default cost (time and peak resident memory).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/security/crypto/symmetric.hpp"

namespace crypto = orvel::security::crypto;

namespace {

// Byte i is i * 31 + 7 cut to 8 bits: index 8 gives 255, index 9 gives 286 - 256 = 30. The pattern
// repeats every 256 bytes, and each run is given the same data.
crypto::Bytes payload(std::size_t n) {
  crypto::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// Call it after the timing loop, when state.iterations() is the finished count. bytes is the
// plaintext size of one iteration; kIsRate divides the total by the elapsed time, so 1000
// iterations of 4096 bytes count as 4.096 MB over the run.
void throughput(benchmark::State& state, std::size_t bytes) {
  const auto total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["MB/s"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

// Peak resident set size of this process, in MiB.
double peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// GCM authenticates this text without encrypting it, so opening must pass the same bytes that
// sealing did or the tag check fails.
const std::string kAad = R"({"kind": "node", "id": "0123456789abcdef"})";

void BM_Seal(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto key = crypto::generate_symmetric_key();
  const auto data = payload(n);
  for (auto _ : state) {
    auto blob = crypto::encrypt_aes_gcm(data, key, kAad);
    benchmark::DoNotOptimize(blob.data());
  }
  throughput(state, n);
}

void BM_Open(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto key = crypto::generate_symmetric_key();
  // Sealed once, ahead of the loop, so the timing covers opening alone. The rate is still counted
  // on the n plaintext bytes, not on the blob's length.
  const auto blob = crypto::encrypt_aes_gcm(payload(n), key, kAad);
  for (auto _ : state) {
    auto plain = crypto::decrypt_aes_gcm(blob, key, kAad);  // wiped when it goes
    benchmark::DoNotOptimize(plain.data());
  }
  throughput(state, n);
}

void BM_CipherSeal(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Built outside the loop, so its construction is not timed. Moving it inside would blur the
  // comparison with BM_Seal.
  crypto::AESCipher cipher(crypto::generate_symmetric_key());
  const auto data = payload(n);
  for (auto _ : state) {
    auto blob = cipher.encrypt(data, kAad);
    benchmark::DoNotOptimize(blob.data());
  }
  throughput(state, n);
}

void BM_CipherOpen(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto key = crypto::generate_symmetric_key();
  crypto::AESCipher cipher(key);
  const auto blob = cipher.encrypt(payload(n), kAad);
  for (auto _ : state) {
    auto plain = cipher.decrypt(blob, kAad);
    benchmark::DoNotOptimize(plain.data());
  }
  throughput(state, n);
}

void BM_Argon2idDefault(benchmark::State& state) {
  const auto salt = crypto::generate_salt();
  // The peak is a high-water mark for the whole process and never falls. If an earlier benchmark
  // already reached a higher peak, the growth counter reads 0.
  const double rss_before = peak_rss_mib();
  for (auto _ : state) {
    auto key = crypto::derive_key_argon2("correct horse battery staple", salt);
    benchmark::DoNotOptimize(key.data());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - rss_before;
}

void BM_HkdfPackageKey(benchmark::State& state) {
  const auto master = crypto::generate_symmetric_key();
  for (auto _ : state) {
    auto key = crypto::derive_package_key(master, "package-0123");
    benchmark::DoNotOptimize(key.key().data());
  }
}

}  // namespace

BENCHMARK(BM_Seal)->Arg(256)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_Open)->Arg(256)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_CipherSeal)->Arg(256)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_CipherOpen)->Arg(256)->Arg(4 << 10)->Arg(64 << 10);
// Two fixed iterations stop the library from repeating the derivation to fill its minimum time.
// Real time is reported because CPU time would miss work done on other threads.
BENCHMARK(BM_Argon2idDefault)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HkdfPackageKey);

BENCHMARK_MAIN();
