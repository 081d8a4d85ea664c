// A host program that keeps its engine in a static object and lets main()
// return without close(): the engine ends with the process's own statics,
// after every table the engine made while it ran.
//
//   static_engine_host <store path> own|handed
//
// "own": the engine takes its store's lock itself; "handed": the host takes
// the lock (take_store_lock), keeps it in a static object too, and hands it
// in with set_store_lock. Exits 0 once a memory is stored, 1 when the store
// refuses it, 2 on bad arguments; the engine then ends at exit.
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/server/engine.hpp"

namespace {

std::shared_ptr<orvel::storage::StoreLock> host_lock;
std::unique_ptr<orvel::server::OrvelEngine> host_engine;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string db_path = argv[1];
  const std::string mode = argv[2];
  if (mode != "own" && mode != "handed") return 2;
  host_engine = std::make_unique<orvel::server::OrvelEngine>(db_path, "mock");
  if (mode == "handed") {
    host_lock = orvel::server::take_store_lock(db_path);
    host_engine->set_store_lock(host_lock);
  }
  host_engine->initialize();
  const auto stored = host_engine->remember("A memory of a host whose engine lives in a static object.");
  if (!stored.contains("node_id")) {
    std::cerr << stored.dump() << "\n";
    return 1;
  }
  return 0;
}
