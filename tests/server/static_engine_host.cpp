// A host program that keeps its engine in a static object and lets main()
// return without close(): the engine ends with the process's own statics,
// after every table the engine made while it ran.
//
//   static_engine_host <store path> own|handed [<thread>]
//
// "own": the engine takes its store's lock itself; "handed": the host takes
// the lock (take_store_lock), keeps it in a static object too, and hands it
// in with set_store_lock. With <thread>, that background thread of the
// engine is held at work as main() returns, and let go only once every
// static made during main() has been destroyed (a handler std::atexit runs
// then, registered first thing in main), so that it goes on while the
// engine's end has not come yet:
//   rerank-prewarm  the cross-encoder's download, from a hub (HF_ENDPOINT)
//                   that takes the request and never answers: let go, it
//                   is refused (the listening socket closes)
//   orvel-backfill  the pass embedding stored memories without a vector,
//                   inside the provider's call for its first batch
//   orvel-vacuum    the store's rebuild that an earlier close left owed
//                   (start_owed_reclaim), as it begins
//   orvel-reclaim   the retry of a log's fold that a reader held up, as it
//                   tries again
// Exits 0 once a memory is stored, 1 when the store refuses it, 2 on bad
// arguments, 3 when the thread does not come to its hold; the engine then
// ends at exit.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/embeddings/provider.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/pending_reclaim.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace {

using orvel::server::OrvelEngine;
constexpr auto kHoldWait = std::chrono::seconds(30);

// Where the held thread waits. Never destroyed: it is used after every
// static of the process but the engine is gone.
struct Hold {
  std::mutex mu;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;

  void wait_here() {
    std::unique_lock held(mu);
    reached = true;
    changed.notify_all();
    changed.wait(held, [&] { return released; });
  }
  bool wait_reached() {
    std::unique_lock held(mu);
    return changed.wait_for(held, kHoldWait, [&] { return reached; });
  }
  void release() {
    std::lock_guard held(mu);
    released = true;
    changed.notify_all();
  }
};
Hold& hold = *new Hold;

// The hub that never answers: a listening socket nobody accepts on, so the
// download's connection waits in its queue.
int hub_socket = -1;

void release_at_exit() {
  hold.release();
  if (hub_socket >= 0) ::close(hub_socket);
}

// The mock provider, whose first batch call waits at the hold.
class HeldProvider final : public orvel::embeddings::EmbeddingProvider {
 public:
  std::size_t dimension() override { return inner_.dimension(); }
  std::string model_name() const override { return inner_.model_name(); }
  orvel::embeddings::Embedding embed(std::string_view text) override { return inner_.embed(text); }
  std::vector<orvel::embeddings::Embedding> embed_batch(std::span<const std::string> texts) override {
    if (orvel::platform::current_thread_name() == "orvel-backfill") hold.wait_here();
    return inner_.embed_batch(texts);
  }

 private:
  orvel::embeddings::MockEmbeddingProvider inner_;
};

std::string stored_id(const nlohmann::ordered_json& answer) {
  if (!answer.contains("node_id")) {
    std::cerr << answer.dump() << "\n";
    return {};
  }
  return answer["node_id"].get<std::string>();
}

int open_hub() {
  hub_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (hub_socket < 0 || ::bind(hub_socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(hub_socket, 8) != 0 || ::getsockname(hub_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return -1;
  return ntohs(address.sin_port);
}

// Memories stored with no vector, as an import leaves them.
bool store_without_vectors(const std::string& db_path) {
  {
    OrvelEngine engine(db_path, "mock");
    const auto stored = engine.remember_batch(nlohmann::ordered_json::array(
        {"A first memory without a vector.", "A second memory without a vector."}));
    if (stored.value("stored", 0) != 2) return false;
    engine.close();
  }
  orvel::storage::sqlite::Connection store(db_path);
  store.exec("UPDATE nodes SET embedding = NULL");
  return true;
}

// A rebuild left owed: a forget beside a reader, and the engine closed
// before that reader ends.
bool owe_a_rebuild(const std::string& db_path) {
  OrvelEngine engine(db_path, "mock");
  const std::string id = stored_id(engine.remember("A memory forgotten beside a reader."));
  if (id.empty()) return false;
  orvel::storage::sqlite::Connection reader(db_path);
  reader.exec("BEGIN");
  reader.query_one("SELECT COUNT(*) FROM nodes");
  const auto forgotten = engine.forget(id);
  engine.close();
  return forgotten.value("reclaimed", true) == false;
}

std::shared_ptr<orvel::storage::StoreLock> host_lock;
std::unique_ptr<OrvelEngine> host_engine;

}  // namespace

int main(int argc, char** argv) {
  std::atexit(release_at_exit);
  if (argc != 3 && argc != 4) return 2;
  const std::string db_path = argv[1];
  const std::string mode = argv[2];
  const std::string thread = argc == 4 ? argv[3] : "";
  static const std::set<std::string> threads = {"", "rerank-prewarm", "orvel-backfill", "orvel-vacuum",
                                                "orvel-reclaim"};
  if ((mode != "own" && mode != "handed") || !threads.count(thread)) return 2;

  if (thread == "rerank-prewarm") {
    const int port = open_hub();
    if (port < 0) return 3;
    ::setenv("HF_ENDPOINT", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
  if (thread == "orvel-backfill" && !store_without_vectors(db_path)) return 1;
  if (thread == "orvel-vacuum" && !owe_a_rebuild(db_path)) return 1;
  if (thread == "orvel-vacuum" || thread == "orvel-reclaim") {
    const std::string step = thread == "orvel-vacuum" ? "rebuild" : "fold";
    orvel::storage::set_reclaim_step_hook([thread, step](std::string_view at, const std::string&) {
      if (at == step && orvel::platform::current_thread_name() == thread) hold.wait_here();
    });
  }

  host_engine = std::make_unique<OrvelEngine>(db_path, "mock");
  if (mode == "handed") {
    host_lock = orvel::server::take_store_lock(db_path);
    host_engine->set_store_lock(host_lock);
  }
  if (thread == "orvel-backfill") host_engine->set_provider(std::make_shared<HeldProvider>());
  host_engine->initialize();
  const std::string id = stored_id(host_engine->remember("A memory of a host whose engine lives in a static object."));
  if (id.empty()) return 1;

  if (thread == "rerank-prewarm") {
    // The download has connected once a connection waits in the queue.
    pollfd queued{hub_socket, POLLIN, 0};
    if (::poll(&queued, 1, static_cast<int>(std::chrono::milliseconds(kHoldWait).count())) != 1) return 3;
    return 0;
  }
  if (thread == "orvel-backfill") host_engine->start_embedding_backfill();
  if (thread == "orvel-vacuum") host_engine->start_owed_reclaim();
  if (thread == "orvel-reclaim") {
    // A reader keeps the fold of the forget from finishing; it ends as main
    // returns, while the retry is held.
    orvel::storage::sqlite::Connection reader(db_path);
    reader.exec("BEGIN");
    reader.query_one("SELECT COUNT(*) FROM nodes");
    const auto forgotten = host_engine->forget(stored_id(host_engine->remember("A memory to forget.")));
    if (forgotten.value("reclaimed", true) != false) return 1;
    return hold.wait_reached() ? 0 : 3;
  }
  if (!thread.empty() && !hold.wait_reached()) return 3;
  return 0;
}
