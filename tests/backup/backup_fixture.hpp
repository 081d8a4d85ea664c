/*
 * Supplies backup tests with quick settings, small stores and tools to inspect the results. The
 * settings nest, so a change to cheap_kdf reaches cheap_write and, through it, cheap_settings.
 */
#pragma once
// Shared pieces of the backup tests: cheap key costs, stores with records,
// container surgery, and the names a command makes in a folder.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_fixture.hpp"
#include "orvel/backup/backup.hpp"
#include "orvel/backup/backup_schedule.hpp"
#include "orvel/cli/cli_backup.hpp"
#include "orvel/platform/files.hpp"
#include "support/num_id.hpp"

namespace orvel::backup::testing {

namespace fs = std::filesystem;
using base::Json;
using cli::testing::fill_store;

// The cost is in KiB, so the default asks Argon2 for 256 KiB and 1 << 20 would ask for 1 GiB.
inline Json cheap_kdf(std::int64_t memory_cost = 256) {
  Json kdf = Json::object();
  kdf["name"] = "argon2id";
  kdf["memory_cost"] = memory_cost;
  kdf["time_cost"] = 1;
  kdf["parallelism"] = 1;
  return kdf;
}

inline WriteOptions cheap_write(unsigned threads = 2) {
  WriteOptions w;
  w.unlock = cli::testing::test_unlock();
  w.kdf_params = cheap_kdf();
  w.gzip_threads = threads;
  return w;
}

inline cli::BackupSettings cheap_settings() {
  cli::BackupSettings s;
  s.write = cheap_write();
  // Writing and importing hold separate unlock settings, so cheap_write does not cover this one.
  s.import_options.unlock = cli::testing::test_unlock();
  return s;
}

inline Json memory_node(const std::string& id, const std::string& content) {
  Json n = Json::object();
  n["id"] = id;
  n["content"] = content;
  n["node_type"] = "fact";
  return n;
}

inline Json memory_edge(const std::string& id, const std::string& from, const std::string& to) {
  Json e = Json::object();
  e["id"] = id;
  e["source_node"] = from;
  e["target_node"] = to;
  e["relationship"] = {{"type", "supports"}};
  e["weight"] = {{"current", 0.5}};
  return e;
}

// A plain store of `n` nodes chained by edges.
inline void chain_store(const fs::path& db, int n, const std::string& text = "memory") {
  std::vector<Json> nodes, edges;
  for (int i = 0; i < n; ++i) nodes.push_back(memory_node(orvel::testing::num_id("n", i), text + " " + std::to_string(i)));
  // Edge i joins node i - 1 to node i: 8 nodes get 7 edges, and one node or none gets no edge.
  for (int i = 1; i < n; ++i)
    edges.push_back(memory_edge(orvel::testing::num_id("e", i), orvel::testing::num_id("n", i - 1),
                                orvel::testing::num_id("n", i)));
  fill_store(db, nodes, edges);
}

// The parts of a container file.
struct ContainerParts {
  std::string prefix;        // 13 bytes
  std::string header_bytes;  // L bytes
  std::string payload;       // the rest
};
// Needs at least 13 bytes. Whoever changes the header's size must also rewrite the length in the
// prefix's last four bytes.
inline ContainerParts split_container(const std::string& bytes) {
  ContainerParts p;
  p.prefix = bytes.substr(0, 13);
  std::uint32_t length = 0;
  // Big-endian: bytes 0, 0, 1, 44 give 300, so the payload starts at 313. Without the unsigned
  // cast, a byte above 127 would extend its sign over the higher bits.
  for (int i = 9; i < 13; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  p.header_bytes = bytes.substr(13, length);
  p.payload = bytes.substr(13 + length);
  return p;
}

// The names created or moved into `folder` while `run` runs, in order.
inline std::vector<std::string> names_created_during(const fs::path& folder, const std::function<void()>& run) {
  // Non-blocking, so that the reading loop ends once the queue is empty instead of waiting.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  const platform::FileHandle handle(fd);
  // The watch must stand before run starts, so the folder has to exist already. Entries of
  // subfolders are not reported.
  if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    throw std::system_error(errno, std::generic_category(), "inotify_add_watch");
  run();
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events without a name, such as a queue overflow, are skipped. A file created and then
      // renamed within the folder is listed under both names.
      if (event->len > 0) names.emplace_back(event->name);
      // len counts the name's padding too, so this lands on the next event.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return names;
}

}  // namespace orvel::backup::testing
