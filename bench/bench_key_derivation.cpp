// The passphrase stretching at the cost this system uses for real (64 MiB,
// three passes, four lanes), as each of its users meets it: the unlock of an
// encrypted store by its passphrase (which an export, a backup and the
// daemon's start of such a store go through), a backup's passphrase door
// with the key-derivation record a backup writes by default, and the same
// door named with 1 and 16 lanes by a file. Wall time per derivation; run
// with --benchmark_repetitions=5 for medians.
#include <benchmark/benchmark.h>

#include <string>

#include "orvel/backup/backup.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/base/json.hpp"
#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/storage/encryption.hpp"

namespace {

namespace backup = orvel::backup;
namespace crypto = orvel::security::crypto;
namespace storage = orvel::storage;

const std::string kPassphrase = "correct horse battery staple";

void BM_UnlockEncryptedStore(benchmark::State& state) {
  const crypto::Bytes salt = crypto::generate_salt();
  const crypto::Bytes fingerprint(32, 0x11);
  storage::StorageEncryptionManager setup;  // the production cost
  const storage::FirstBootResult made = setup.first_boot_setup(kPassphrase, salt, fingerprint, "off");
  const crypto::Bytes wrapped = orvel::base::base64_decode(made.wrapped_dek);
  for (auto _ : state) {
    storage::StorageEncryptionManager manager;
    manager.unlock_from_password(kPassphrase, salt, fingerprint, wrapped);
    benchmark::DoNotOptimize(manager.get_status());
  }
}

void BM_BackupDoorKey(benchmark::State& state) {
  const crypto::Bytes salt = crypto::generate_salt();
  orvel::base::Json kdf = backup::_default_argon2_params();
  if (state.range(0) != 0) kdf["parallelism"] = state.range(0);
  for (auto _ : state) {
    auto key = backup::_argon2_key(kPassphrase, salt, kdf);
    benchmark::DoNotOptimize(key.data());
  }
}

}  // namespace

BENCHMARK(BM_UnlockEncryptedStore)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
// 0: the default record's lanes.
BENCHMARK(BM_BackupDoorKey)->Arg(0)->Arg(1)->Arg(16)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
