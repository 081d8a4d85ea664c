// A stand-in for orvel-embed-worker that misbehaves on request, for the
// provider's restart and error paths.
//
//   fake_embed_worker "<mode>[,key=value...]" DEVICE
//
// Modes: normal, noready (lines=N stderr lines, then exit 3), silent (exit 3,
// no output), badready (non-JSON first line), hangstart (never sends the
// ready line), badframe (bytes=100 for rows 1), wrongdim (replies dim+1),
// short (half the payload, then exit), die (exits on the first request),
// hang (never answers), garbage (non-JSON reply header), extrarow (one row
// too many), nopayload (rows without bytes), deaf (ignores shutdown),
// midready (part of the ready line, then exit 3), midheader (part of the
// reply header, then exit 6; with sig=N it kills itself with signal N
// instead, with linger=1 it closes its output and stays).
// Keys: dim=D (ready dim, default 8); count=PATH with bad=N: only the first N
// starts misbehave (counted in PATH), later ones act normal; log=PATH appends
// the number of texts of each request; env=PATH writes the environment.
//
// Normal replies: row of text t is [bytes of t, 1, 2, ..., dim-1].
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvel/embeddings/worker_protocol.hpp"
#include "orvel/platform/process.hpp"

extern char** environ;

namespace {

namespace emb = orvel::embeddings;

std::map<std::string, std::string> parse_spec(const std::string& spec, std::string& mode) {
  std::map<std::string, std::string> keys;
  std::size_t start = 0;
  bool first = true;
  while (start <= spec.size()) {
    auto end = spec.find(',', start);
    if (end == std::string::npos) end = spec.size();
    const std::string part = spec.substr(start, end - start);
    if (first) {
      mode = part;
      first = false;
    } else if (auto eq = part.find('='); eq != std::string::npos) {
      keys[part.substr(0, eq)] = part.substr(eq + 1);
    }
    start = end + 1;
  }
  return keys;
}

// This start's number (1-based) from the counter file.
int next_start_number(const std::string& path) {
  int n = 0;
  {
    std::ifstream in(path);
    if (in) in >> n;
  }
  ++n;
  std::ofstream out(path, std::ios::trunc);
  out << n;
  return n;
}

// Reuses one buffer, so that the benchmark measures the protocol rather
// than this program's allocations.
const std::vector<float>& rows_for(const std::vector<std::string>& texts, std::size_t dim) {
  static std::vector<float> v;
  v.clear();
  for (const auto& t : texts) {
    for (std::size_t j = 0; j < dim; ++j) v.push_back(j == 0 ? static_cast<float>(t.size()) : static_cast<float>(j));
  }
  return v;
}

void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  std::FILE* out = orvel::platform::take_stdout();
  if (argc != 3) {
    std::fprintf(stderr, "fake worker: need MODEL DEVICE\n");
    return 2;
  }
  std::string mode;
  const auto keys = parse_spec(argv[1], mode);
  const std::size_t dim = keys.count("dim") ? std::stoul(keys.at("dim")) : 8;
  if (keys.count("count")) {
    const int number = next_start_number(keys.at("count"));
    const int bad = keys.count("bad") ? std::stoi(keys.at("bad")) : 1 << 30;
    if (number > bad) mode = "normal";
  }
  if (keys.count("env")) {
    std::ofstream env(keys.at("env"), std::ios::trunc);
    for (char** e = environ; e && *e; ++e) env << *e << "\n";
  }
  if (mode == "silent") return 3;
  std::fprintf(stderr, "fake worker starting: mode=%s device=%s\n", mode.c_str(), argv[2]);
  if (mode == "noready") {
    const int lines = keys.count("lines") ? std::stoi(keys.at("lines")) : 1;
    for (int i = 1; i <= lines; ++i) std::fprintf(stderr, "stderr line %d\n", i);
    return 3;
  }
  if (mode == "hangstart") sleep_forever();
  if (mode == "badready") {
    emb::write_frame(out, "this is not json\n");
  } else if (mode == "midready") {
    const std::string ready = emb::ready_header(dim);
    emb::write_frame(out, ready.substr(0, ready.find("dim") + 2));
    return 3;
  } else {
    emb::write_frame(out, emb::ready_header(dim));
  }

  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const emb::WorkerRequest req = emb::parse_worker_request(line);
    if (req.kind == emb::WorkerRequest::Kind::Shutdown) {
      if (mode == "deaf") continue;  // ignores the shutdown request
      return 0;
    }
    if (req.kind != emb::WorkerRequest::Kind::Embed && req.kind != emb::WorkerRequest::Kind::EmbedBatch) continue;
    if (keys.count("log")) {
      std::ofstream log(keys.at("log"), std::ios::app);
      log << req.texts.size() << "\n";
    }
    const std::size_t rows = req.texts.size();
    static std::string payload;
    payload.clear();
    if (mode == "die") return 4;
    if (mode == "hang") sleep_forever();
    if (mode == "midheader") {
      // Dies while it writes the header: {"rows": 1, "dim": 8, "by
      const std::string header = emb::reply_header(rows, dim);
      emb::write_frame(out, header.substr(0, header.find("bytes") + 2));
      if (keys.count("sig")) std::raise(std::stoi(keys.at("sig")));
      if (keys.count("linger")) {
        std::fclose(out);
        sleep_forever();
      }
      return 6;
    }
    if (mode == "garbage") {
      emb::write_frame(out, "garbage\n");
      continue;
    }
    if (mode == "badframe") {
      emb::write_frame(out, "{\"rows\": 1, \"dim\": " + std::to_string(dim) + ", \"bytes\": 100}\n", std::string(100, 'x'));
      continue;
    }
    if (mode == "nopayload") {
      emb::write_frame(out, "{\"rows\": " + std::to_string(rows) + ", \"dim\": " + std::to_string(dim) + "}\n");
      continue;
    }
    if (mode == "wrongdim") {
      emb::append_payload(payload, rows_for(req.texts, dim + 1));
      emb::write_frame(out, emb::reply_header(rows, dim + 1), payload);
      continue;
    }
    if (mode == "extrarow") {
      auto texts = req.texts;
      texts.push_back("extra");
      emb::append_payload(payload, rows_for(texts, dim));
      emb::write_frame(out, emb::reply_header(rows + 1, dim), payload);
      continue;
    }
    emb::append_payload(payload, rows_for(req.texts, dim));
    if (mode == "short") {
      emb::write_frame(out, emb::reply_header(rows, dim), std::string_view(payload).substr(0, payload.size() / 2));
      return 5;
    }
    emb::write_frame(out, emb::reply_header(rows, dim), payload);
  }
  return 0;
}
