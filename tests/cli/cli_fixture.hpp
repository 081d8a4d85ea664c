#pragma once
// Shared pieces of the command-line tests: cheap key derivation, a fixed
// machine fingerprint, a store with records, and captured output.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/env.hpp"
#include "orvel/cli/cli.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/transfer/export_file.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "storage/encryption_fixture.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::cli::testing {

namespace fs = std::filesystem;
using server::SecureBuffer;

inline security::crypto::Fingerprint test_fingerprint(std::string_view instance_uuid) {
  const auto digest = base::sha256("test machine/" + std::string(instance_uuid));
  security::crypto::Fingerprint out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

inline transfer::UnlockSettings test_unlock() {
  transfer::UnlockSettings s;
  s.encryption = orvel::testing::fast_options();
  s.fingerprint = test_fingerprint;
  return s;
}

inline CliSettings test_settings() {
  CliSettings s;
  s.export_options.unlock = test_unlock();
  s.import_options.unlock = test_unlock();
  s.service.store_open.encryption = orvel::testing::fast_options();
  s.service.store_open.fingerprint = test_fingerprint;
  s.service.store_open.key_display_ready = [] { return true; };
  s.service.store_open.prompt = [](bool) { return std::optional<security::crypto::SecureBuffer>(); };
  return s;
}

#ifdef ORVEL_SERVER_PROGRAM
using orvel::testing::ProcessEnvScope;

// Settings that start the daemon built beside the tests, with the mock
// embedding provider on a plaintext store.
inline CliSettings mock_daemon_settings() {
  auto settings = test_settings();
  settings.service.server_program =
      std::vector<std::string>{ORVEL_SERVER_PROGRAM, "--embedding-provider", "mock", "--allow-plaintext"};
  settings.service.poll_s = 0.05;
  return settings;
}
#endif

// A supermemory export of `count` v4 entries; entry i is forgotten when in
// `forgotten`, and carries an earlier version of its own when in `revisions`.
inline fs::path supermemory_export(const orvel::testing::TempDir& dir, int count,
                                   const std::set<int>& forgotten = {}, const std::set<int>& revisions = {}) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    base::Json entry = base::Json::object();
    entry["id"] = "e" + std::to_string(i);
    entry["memory"] = "memory number " + std::to_string(i);
    if (forgotten.contains(i)) entry["isForgotten"] = true;
    if (revisions.contains(i)) {
      entry["version"] = 2;
      entry["history"] = base::Json::array(
          {{{"id", "p" + std::to_string(i)}, {"memory", "memory number " + std::to_string(i) + ", before"}, {"version", 1}}});
    }
    text += entry.dump() + "\n";
  }
  return dir.write("export.jsonl", text);
}

// The storage settings of the developer's shell hidden for the scope of a
// test, from this process and from the programs it starts.
using SecretFreeEnv = orvel::testing::StoreSettingsHidden;

// Writes raw records into a new plain store.
inline void fill_store(const fs::path& db_path, const std::vector<base::Json>& nodes,
                       const std::vector<base::Json>& edges = {},
                       const std::vector<storage::TombstoneEntry>& tombstones = {}) {
  auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(db_path.string());
  if (!nodes.empty()) backend->save_nodes_raw_bulk(nodes);
  if (!edges.empty()) backend->save_edges_raw_bulk(edges);
  if (!tombstones.empty()) backend->restore_tombstones(tombstones, std::string("2026-01-01T00:00:00+00:00"));
  backend->close();
}

// The standard output and standard error of `run`, and its result.
struct Captured {
  int code = 0;
  std::string out;
  std::string err;
};
inline Captured capture(const std::function<int()>& run) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Captured c;
  try {
    c.code = run();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

inline Captured run_cli(const std::vector<std::string>& args, const CommandHandlers& handlers = {},
                        const CliSettings& settings = test_settings()) {
  return capture([&] { return cli::main(args, handlers, settings); });
}

#ifdef ORVEL_SERVER_PROGRAM
// The real daemon with the mock provider on a plaintext store in `dir`/data,
// with no storage secrets and no model fetched, for a test that talks to it.
struct MockDaemon {
  explicit MockDaemon(const fs::path& dir) : data_dir((dir / "data").string()), paths(cli::resolve_paths(data_dir)) {}
  Captured start() const { return run_cli({"start", "--data-dir", data_dir}, {}, settings); }
  Captured stop() const { return run_cli({"stop", "--data-dir", data_dir}, {}, settings); }

  SecretFreeEnv secrets;
  ProcessEnvScope offline{{"HF_HUB_OFFLINE", "1"}};
  CliSettings settings = mock_daemon_settings();
  std::string data_dir;
  Paths paths;
};
#endif

// Whether any file below `dir` holds `text` (the memories' text left in
// clear, say). A program may be writing there meanwhile: a file that goes
// away during the look (a rollback journal, say) is passed over.
inline bool any_file_holds(const fs::path& dir, const std::string& text) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return false;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::optional<std::string> bytes;
    try {
      bytes = platform::read_file_if_exists(it->path());
    } catch (const platform::FileError&) {
      continue;
    }
    if (bytes && bytes->find(text) != std::string::npos) return true;
  }
  return false;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    out.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace orvel::cli::testing
