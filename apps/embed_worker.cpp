// orvel-embed-worker MODEL DEVICE
//
// Loads one sentence-embedding model (from the local model cache first, then
// fetched when missing and the hub is not offline), sends the ready frame
// and answers embed requests on stdin with frames on stdout until "shutdown"
// or the end of its input. Standard output carries frames only; everything
// else, logging included, goes to standard error. A failure ends the worker
// with status 1 and its report on standard error; the provider sees the end
// of its output.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "orvel/base/env.hpp"
#include "orvel/base/log.hpp"
#include "orvel/embeddings/runtime/sentence_encoder.hpp"
#include "orvel/embeddings/worker_protocol.hpp"
#include "orvel/platform/process.hpp"

namespace {

namespace emb = orvel::embeddings;
namespace rt = orvel::embeddings::runtime;

const orvel::base::Logger& logger() {
  static const orvel::base::Logger log = orvel::base::get_logger("orvel.embeddings.worker");
  return log;
}

rt::SentenceEncoder load_model(const std::string& model) {
  // Cache first: a machine that holds the model starts without any network
  // request, also when the network is merely unreachable.
  try {
    return rt::SentenceEncoder::load(model, rt::LoadOptions::cache_only());
  } catch (const std::exception& e) {
    logger()->info("model {} not loadable from the local cache ({}); fetching it", model, e.what());
  }
  return rt::SentenceEncoder::load(model, rt::LoadOptions{});
}

int run(int argc, char** argv) {
  // Before anything can print: only frames reach the real standard output.
  std::FILE* frames = orvel::platform::take_stdout();
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvel-embed-worker MODEL DEVICE\n");
    return 2;
  }
  orvel::base::set_process_env("TOKENIZERS_PARALLELISM", "true");
  orvel::platform::ignore_interrupt();

  const std::string model = argv[1];
  const std::string device = argv[2];
  if (device != "cpu") {
    // This runtime computes on the CPU only; say so once and go on.
    logger()->warn("device {} is not available in this runtime; using cpu", device);
  }

  rt::SentenceEncoder encoder = load_model(model);
  (void)encoder.encode_one("warmup", false);
  emb::write_frame(frames, emb::ready_header(encoder.dimension()));

  std::ios::sync_with_stdio(false);
  std::string line;
  const emb::LineSource read_line = [&]() -> std::optional<std::string> {
    if (!std::getline(std::cin, line)) return std::nullopt;
    return std::move(line);
  };
  const emb::EncodeFn encode = [&](std::span<const std::string> texts, bool normalize) {
    return encoder.encode_flat(texts, normalize);
  };
  emb::serve_requests(read_line, frames, encode);
  std::fflush(frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvel-embed-worker: error: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "orvel-embed-worker: unknown error\n");
    return 1;
  }
}
