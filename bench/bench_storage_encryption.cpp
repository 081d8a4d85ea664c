// The storage encryption manager's sealing against the raw AES-256-GCM
// primitive on the same bytes, in the same run. Each benchmark iteration runs
// one batch through the primitive and one through the manager, timed apart;
// the counters are the primitive's time over the manager's (1.0: no cost of
// its own; higher is better):
//   seal_vs_raw         encrypt_blob of an embedding (1,536 bytes) / encrypt_aes_gcm
//   open_vs_raw         decrypt_blob / decrypt_aes_gcm
//   record_open_vs_raw  decrypt_record of base64 text at 512 B, 2 KiB, 8 KiB /
//                       decrypt_aes_gcm of the raw blob
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "orvel/base/digest.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/storage/encryption.hpp"

namespace {

namespace crypto = orvel::security::crypto;
namespace storage = orvel::storage;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEmbeddingBytes = 1536;  // 384 float32 values
constexpr int kBatch = 256;
const std::string kNodeId = "3f2a9c1e-5b7d-4e8f-a012-6c4d8e9b0f17";

crypto::Bytes payload(std::size_t n) {
  crypto::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// An unlocked manager and a copy of its data key for the raw side.
struct Keys {
  storage::StorageEncryptionManager manager;
  crypto::SecureBuffer dek;

  Keys() {
    const crypto::Bytes key = crypto::generate_symmetric_key().view().to_bytes();
    manager._activate_dek(key);
    dek = manager.get_dek_bytes();
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs one batch of `raw` and one of `managed` per iteration, timed apart,
// and reports the raw time over the managed one as `counter`.
template <typename Raw, typename Managed>
void compare(benchmark::State& state, const char* counter, std::size_t bytes, const Raw& raw_call,
             const Managed& managed_call) {
  Clock::duration raw{}, managed{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) raw_call();
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) managed_call();
    auto t2 = Clock::now();
    raw += t1 - t0;
    managed += t2 - t1;
  }
  state.counters[counter] = seconds(raw) / seconds(managed);
  state.counters["raw_us"] = seconds(raw) * 1e6 / (static_cast<double>(state.iterations()) * kBatch);
  state.counters["manager_us"] = seconds(managed) * 1e6 / (static_cast<double>(state.iterations()) * kBatch);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBatch * bytes));
}

void BM_SealEmbedding(benchmark::State& state) {
  Keys keys;
  const crypto::Bytes plain = payload(kEmbeddingBytes);
  const std::string aad = storage::StorageEncryptionManager::_build_aad(storage::EMBEDDING_AAD_RECORD_TYPE, kNodeId);
  compare(
      state, "seal_vs_raw", kEmbeddingBytes,
      [&] {
        auto blob = crypto::encrypt_aes_gcm(plain, keys.dek, aad);
        benchmark::DoNotOptimize(blob.data());
      },
      [&] {
        auto blob = keys.manager.encrypt_blob(plain, storage::EMBEDDING_AAD_RECORD_TYPE, kNodeId);
        benchmark::DoNotOptimize(blob.data());
      });
}

void BM_OpenEmbedding(benchmark::State& state) {
  Keys keys;
  const std::string aad = storage::StorageEncryptionManager::_build_aad(storage::EMBEDDING_AAD_RECORD_TYPE, kNodeId);
  const crypto::Bytes blob = crypto::encrypt_aes_gcm(payload(kEmbeddingBytes), keys.dek, aad);
  compare(
      state, "open_vs_raw", kEmbeddingBytes,
      [&] {
        auto plain = crypto::decrypt_aes_gcm(blob, keys.dek, aad);
        benchmark::DoNotOptimize(plain.data());
      },
      [&] {
        auto plain = keys.manager.decrypt_blob(blob, storage::EMBEDDING_AAD_RECORD_TYPE, kNodeId);
        benchmark::DoNotOptimize(plain.data());
      });
}

void BM_OpenRecord(benchmark::State& state) {
  Keys keys;
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string json(n, 'x');
  const std::string sealed = keys.manager.encrypt_record(json, "nodes", kNodeId);
  const crypto::Bytes blob = orvel::base::base64_decode(sealed);
  const std::string aad = storage::StorageEncryptionManager::_build_aad("nodes", kNodeId);
  compare(
      state, "record_open_vs_raw", n,
      [&] {
        auto plain = crypto::decrypt_aes_gcm(blob, keys.dek, aad);
        benchmark::DoNotOptimize(plain.data());
      },
      [&] {
        auto plain = keys.manager.decrypt_record(sealed, "nodes", kNodeId);
        benchmark::DoNotOptimize(plain.size());
      });
}

}  // namespace

BENCHMARK(BM_SealEmbedding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenEmbedding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenRecord)->Arg(512)->Arg(2048)->Arg(8192)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
