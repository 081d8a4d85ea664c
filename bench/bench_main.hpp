#pragma once
// Start-up shared by the benchmarks whose large sizes run only on request:
// `--large` on the command line or ORVEL_BENCH_LARGE=1.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvel/base/env.hpp"

namespace orvel::bench {

// Initialises Google Benchmark with the arguments other than `--large`.
// Returns false on an unrecognised argument (the caller exits with 1);
// `large` tells whether the large sizes were asked for.
inline bool initialize(int argc, char** argv, bool& large) {
  const char* env = std::getenv("ORVEL_BENCH_LARGE");
  large = env != nullptr && *env != '\0' && std::strcmp(env, "0") != 0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0)
      large = true;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// Unsets the storage secrets a user's environment may carry, so that the
// stores an import makes here are plaintext, as the benchmarks measure them.
inline void unset_storage_secrets() {
  for (const char* name : {"ORVEL_STORAGE_PASSWORD", "ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND",
                           "ORVEL_RECOVERY_KEY"})
    ::unsetenv(name);
}

// For the benchmarks that run an engine: no rerank model and no model hub
// on the network, unless the environment asks for them.
inline void engine_defaults_offline() {
  if (!std::getenv("ORVEL_RERANK")) base::set_env_overlay("ORVEL_RERANK", "off");
  if (!std::getenv("HF_HUB_OFFLINE")) base::set_env_overlay("HF_HUB_OFFLINE", "1");
}

// The whole run of a benchmark program that runs an engine: its defaults
// set, the arguments read, the benchmarks run; the program's exit status.
inline int run_engine_benchmarks(int argc, char** argv) {
  engine_defaults_offline();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace orvel::bench
