// Engine construction, initialisation, the extension module and closing.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/embeddings/worker_provider.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"
#include "orvel/storage/factory.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_lock.hpp"

namespace orvel::server {

bool provider_runs_worker(std::string_view provider_name) {
  return provider_name != "mock" && provider_name != "mock_embedding";
}

std::string provider_model_name(std::string_view provider_name) {
  if (provider_runs_worker(provider_name)) return std::string(embeddings::SentenceTransformersProvider::DEFAULT_MODEL);
  return embeddings::MockEmbeddingProvider().model_name();
}

// ---- extension module ---------------------------------------------------------------------
namespace {

std::mutex& builder_mu() {
  static std::mutex mu;
  return mu;
}
ExtensionBuilder& builder_slot() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static ExtensionBuilder& builder = *new ExtensionBuilder;
  return builder;
}

}  // namespace

void set_extension_builder(ExtensionBuilder builder) {
  std::lock_guard held(builder_mu());
  builder_slot() = std::move(builder);
}

void clear_extension_builder() { set_extension_builder(nullptr); }

FormationResult EngineExtension::on_ingest_batch(core::MemoryGraph&, const std::vector<NodePtr>&) {
  throw base::Error("extension has no on_ingest_batch");
}
std::optional<RetrievalContext> EngineExtension::retrieval_context(std::int64_t) { return std::nullopt; }
void EngineExtension::on_forget(const std::vector<std::string>&) {}

// ---- the store's owner ---------------------------------------------------------------------------

std::shared_ptr<storage::StoreLock> take_store_lock(const std::string& db_path) {
  if (db_path.empty() || db_path == ":memory:") return nullptr;
  // A store file with another name is not opened through either (nothing is
  // made for it); the store's opening looks again.
  storage::refuse_linked_store(db_path);
  const auto self = platform::current_executable();
  auto lock = storage::StoreLock::claim(db_path, self ? self->filename().string() : std::string());
  // Another program's database is no store: told apart under the lock,
  // before anything writes it (a lock file the claim made goes with it).
  try {
    storage::refuse_not_a_store(db_path);
  } catch (...) {
    if (lock) lock->release();
    throw;
  }
  if (!lock) return nullptr;
  return std::make_shared<storage::StoreLock>(std::move(*lock));
}

EncryptedStoreRefused::EncryptedStoreRefused(const std::string& db_path)
    : security::crypto::StorageEncryptionError(
          "the store " + db_path +
          " is encrypted, and this engine was given no key to open it: open it with "
          "orvel::server::open_server_storage (the passphrase from ORVEL_STORAGE_PASSWORD or a key command) and "
          "hand the StorageBoot it returns to the engine; nothing was changed") {}

bool OrvelEngine::HeldStoreLock::is_own() const noexcept {
  if (!lock) return false;
  // A store that is no file has no lock file to tell the lock by: the one
  // handed in with it is taken as its own, as the start takes it.
  return taken_here || store_file.empty() || lock->holds(store_file);
}

void OrvelEngine::HeldStoreLock::release() noexcept {
  // Let go for every holder of the handle only when it is this store's; a
  // lock of another store handed in is the host's, and is only dropped.
  if (is_own()) lock->release();
  lock.reset();
  taken_here = false;
}

// ---- engine ------------------------------------------------------------------------------------

OrvelEngine::OrvelEngine(std::string db_path, std::string embedding_provider,
                         std::optional<StorageBoot> storage_boot)
    : _db_path(std::move(db_path)),
      _embedding_provider_name(std::move(embedding_provider)),
      _storage_boot(std::move(storage_boot)) {
  if (_storage_boot) _store_lock.lock = _storage_boot->store_lock;
  // The store file the start opens (and locks): the engine's own, or that of
  // a SQLite store handed in with the boot.
  std::string store_file = _db_path;
  if (_storage_boot && _storage_boot->backend) {
    const auto file_store = std::dynamic_pointer_cast<storage::SQLiteBackend>(_storage_boot->backend);
    store_file = file_store ? file_store->path() : std::string();
  }
  if (store_file != ":memory:") _store_lock.store_file = std::move(store_file);
}

OrvelEngine::~OrvelEngine() {
  stop_embedding_backfill();
  // An open bulk-load window is left (the store rebuilds its edge indexes)
  // only while the store is still open; a closed store repairs them on its
  // next opening.
  leave_bulk_window();
  _prewarm.join_logged("the rerank model's warm-up thread");
}

void OrvelEngine::set_provider(std::shared_ptr<embeddings::EmbeddingProvider> provider) {
  std::lock_guard held(_life_mu);
  if (_provider_read) {
    detail::log()->warn(
        "OrvelEngine: set_provider came after the start had read the provider; the engine keeps the one it has");
    return;
  }
  _provider_override = std::move(provider);
}
void OrvelEngine::set_retriever(std::shared_ptr<RecallRetriever> retriever) {
  // The stage a recall in flight copied lives until it returns.
  std::shared_ptr<RecallRetriever> replaced;
  std::lock_guard held(_stages_mu);
  replaced = std::exchange(_retriever, std::move(retriever));
}
void OrvelEngine::set_reranker(std::shared_ptr<RecallReranker> reranker) {
  std::shared_ptr<RecallReranker> replaced;
  std::lock_guard held(_stages_mu);
  replaced = std::exchange(_reranker, std::move(reranker));
}
OrvelEngine::Stages OrvelEngine::_stages() {
  std::lock_guard held(_stages_mu);
  return {_retriever ? _retriever : _default_retriever, _reranker};
}
void OrvelEngine::set_lifecycle_hook(std::function<void(std::string_view point)> hook) {
  _lifecycle_hook = std::move(hook);
}
void OrvelEngine::set_store_lock(std::shared_ptr<storage::StoreLock> lock) {
  if (!lock) return;
  std::lock_guard held(_life_mu);
  if (_store_lock_read) {
    detail::log()->warn(
        "OrvelEngine: set_store_lock came after the start had taken the store's lock; the engine keeps the lock "
        "it holds, and the one handed in stays the host's");
    return;
  }
  // One that holds nothing is kept all the same here: the start tells it
  // apart and takes the store's lock itself.
  _store_lock.lock = std::move(lock);
  _store_lock.taken_here = false;
}

void OrvelEngine::initialize() {
  if (_initialized.load(std::memory_order_acquire)) return;
  if (_is_closed()) throw EngineClosed();
  // From the host's code the start runs on this thread (the provider, a
  // store or key holder handed in, a stage, the extension builder): a call
  // that waited for the start would wait for itself.
  if (detail::in_host_call(this, detail::HostCall::start)) throw EngineStarting();
  // The start runs the host's code (the provider, a reranker, a store handed
  // in, the builder): a close() from inside it returns at once, and this
  // scope (or the verb's around it) finishes it once the start has let go.
  const detail::VerbScope entry(*this);
  // Threads that come while an attempt runs wait for it, and take its
  // failure as theirs; a call after a failed attempt tries again.
  const std::uint64_t failures_before = _init_failures.load();
  if (_lifecycle_hook) _lifecycle_hook("start: waiting for the attempt in progress");
  std::unique_lock held(_init_mu);
  if (_initialized.load(std::memory_order_relaxed)) return;
  if (_is_closed()) throw EngineClosed();
  if (_init_failures.load() != failures_before) std::rethrow_exception(_init_failure);
  try {
    const detail::HostCallScope starting(this, detail::HostCall::start);
    _initialize_once();
  } catch (...) {
    _abandon_start();
    _init_failure = std::current_exception();
    ++_init_failures;
    // A close() the host's code made is finished by the scope above, once
    // the start has let go of what it holds.
    held.unlock();
    throw;
  }
}

void OrvelEngine::_refuse_once_closed() const {
  if (_is_closed()) throw EngineClosed();
}

void OrvelEngine::_finish_close_made_in_callback() {
  if (detail::take_owed_close(this)) close();
}

void OrvelEngine::_end_start_step(const std::function<void()>& publish) {
  std::lock_guard held(_life_mu);
  if (publish) publish();
  if (_is_closed()) throw EngineClosed();
}

void OrvelEngine::_abandon_start() noexcept {
  std::shared_ptr<storage::StorageBackend> opened;
  {
    std::lock_guard held(_life_mu);
    // One that came with the storage boot is closed by close(), as after
    // a start that finished.
    if (_is_closed() && !(_storage_boot && _storage_boot->backend)) opened = _storage;
  }
  if (opened) {
    try {
      opened->close();
    } catch (...) {
      detail::debug_current("OrvelEngine storage close failed");
    }
  }
  // A lock this attempt took goes with it (after its store); one handed in
  // stays. The next attempt reads the provider and the lock again.
  std::lock_guard held(_life_mu);
  if (_store_lock.taken_here) _store_lock.release();
  _provider_read = false;
  _store_lock_read = false;
}

// The start, step by step. What close() reads is handed over under the
// lifecycle lock at the end of the step that built it, and every step ends
// with a look at the closed mark: a close() that came meanwhile ends the
// start there (initialize() then lets go of what it took). A step added
// here ends the same way.
void OrvelEngine::_initialize_once() {
  // 1. provider: the host's, read once under the lifecycle lock (a later
  // set_provider() is warned about), or the one the name gives
  std::shared_ptr<embeddings::EmbeddingProvider> provider;
  {
    std::lock_guard held(_life_mu);
    provider = _provider_override;
    _provider_read = true;
  }
  if (!provider) {
    if (provider_runs_worker(_embedding_provider_name))
      provider = std::make_shared<embeddings::SentenceTransformersProvider>();
    else
      provider = std::make_shared<embeddings::MockEmbeddingProvider>();
  }
  _end_start_step([&] { _provider = std::move(provider); });

  // 2. the store's lock, held as the store's one owner before anything
  // writes it, unless one that holds this store was handed in. One that
  // holds nothing (let go at an earlier engine's close(), handed over) or
  // another store's is not the store's lock: the start takes that itself,
  // and is refused when another owner has it; the host keeps the one it
  // handed in.
  const bool own_store = !(_storage_boot && _storage_boot->backend);
  std::string store_file = _store_lock.store_file;
  const bool is_file = !store_file.empty();
  // Named in full as the start finds it: a lock handed in is told to be this
  // store's by its file when the engine lets go, whatever the host's folder
  // is by then.
  if (is_file) {
    std::error_code failed;
    const std::filesystem::path full = std::filesystem::absolute(store_file, failed);
    if (!failed) store_file = full.string();
  }
  bool lock_held = false;
  {
    std::lock_guard held(_life_mu);
    _store_lock_read = true;
    _store_lock.store_file = store_file;
    if (_store_lock.lock && is_file && !_store_lock.lock->holds(store_file)) {
      detail::log()->warn(
          "OrvelEngine: the store lock handed in does not hold {}; the engine takes the store's lock itself",
          store_file);
      _store_lock.lock.reset();
    }
    lock_held = _store_lock.lock && (is_file || _store_lock.lock->descriptor() >= 0);
  }
  if (!lock_held && is_file) {
    auto lock = take_store_lock(store_file);
    _end_start_step([&] {
      _store_lock.lock = std::move(lock);
      _store_lock.taken_here = true;
    });
  }

  // 3. storage. An engine given no boot opens only an unencrypted store: it
  // has no key for another.
  std::shared_ptr<storage::StorageBackend> store;
  // Nor does it write in clear into an import's memories still to be
  // encrypted, in its own store or in a plain one handed in.
  const auto refuse_seal_owed = [](const std::string& path) {
    const storage::StoreKind kind = storage::store_kind(path);
    if (kind.owes_seal()) throw storage::SealOwedRefused(storage::seal_owed_refusal_text(path, kind));
  };
  if (own_store) {
    if (storage::store_marked_encrypted(_db_path)) throw EncryptedStoreRefused(_db_path);
    refuse_seal_owed(_db_path);
    storage::BackendOptions options;
    options.path = _db_path;
    store = storage::create_storage_backend("sqlite", options);
  } else {
    if (!_storage_boot->encrypted)
      if (auto file_store = std::dynamic_pointer_cast<storage::SQLiteBackend>(_storage_boot->backend);
          file_store && file_store->path() != ":memory:")
        refuse_seal_owed(file_store->path());
    store = _storage_boot->backend;
  }
  _end_start_step([&] { _storage = store; });

  // 4. service and the embedding-model pin
  auto service = std::make_shared<embeddings::EmbeddingService>(_provider);
  if (auto sqlite = std::dynamic_pointer_cast<storage::SQLiteBackend>(store))
    sqlite->assert_embedding_model(service->model_name());
  _end_start_step();

  // 5. fill from the store. The loader's graph is taken over as it stands:
  // it admitted every stored node without the duplicate test, so no stored
  // memory can disappear at boot.
  std::unique_ptr<core::MemoryGraph> graph;
  const auto meta = store->get_metadata();
  if (meta.node_count > 0) {
    graph = store->load_graph_demand_paged();
    if (static_cast<std::int64_t>(graph->node_count()) != meta.node_count)
      detail::log()->warn("OrvelEngine: the store holds {} nodes but {} were loaded; {} not taken",
                          meta.node_count, graph->node_count(),
                          meta.node_count - static_cast<std::int64_t>(graph->node_count()));
    std::int64_t embedded = 0;
    auto cursor = store->load_node_embeddings();
    auto& matrix = service->embedding_matrix();
    while (auto pair = cursor.next()) {
      matrix.add(pair->first, pair->second);
      ++embedded;
    }
    detail::log()->info("OrvelEngine: loaded {} nodes, {} embeddings from {}", graph->node_count(), embedded,
                        _db_path);
  } else {
    graph = std::make_unique<core::MemoryGraph>();
  }
  graph->set_storage_backend(store);
  _graph = std::move(graph);
  _service = std::move(service);
  {
    auto retriever = make_gossip_retriever(_service);
    std::lock_guard held(_stages_mu);
    _default_retriever = std::move(retriever);
  }
  _end_start_step();

  // 6. a forget that an end of the process cut short between its tombstone
  // and its deletion is finished, before anything reads the memory
  _finish_interrupted_forgets();
  _end_start_step();

  // 7. the engine's own cross-encoder stage (loaded lazily), warmed off the
  // start-up path only when switched on and usable
  std::shared_ptr<RecallReranker> reranker;
  {
    std::lock_guard held(_stages_mu);
    if (!_reranker) _reranker = make_query_reranker();
    reranker = _reranker;
  }
  if (rerank_enabled() && reranker->available()) {
    _prewarm.join_logged("the rerank model's warm-up thread");
    try {
      _prewarm = platform::start_thread([reranker] {
        platform::set_current_thread_name("rerank-prewarm");
        try {
          reranker->prewarm();
        } catch (...) {
          detail::log()->debug("rerank prewarm failed: {}", detail::current_failure_text());
        }
      });
    } catch (const std::exception& exc) {
      // The model loads at the first recall that reranks instead.
      detail::log()->warn("OrvelEngine: the rerank model is not warmed up ahead: its thread could not be started ({})",
                          platform::thread_start_refusal(exc));
    }
  }
  _end_start_step();

  // 8. extension
  _extension = _load_extension();
  _end_start_step();

  // 9. serving: no bulk-load window, and the engine initialised, unless
  // close() came first. The mark is set under the lifecycle lock, after a
  // last look at the closed mark there: a close() that came before ends
  // the start uninitialised, and one that comes after finds an initialised
  // engine and closes it as any.
  leave_bulk_window();
  {
    std::lock_guard held(_bulk_state_mu);
    _bulk_pending_form.clear();
  }
  if (_lifecycle_hook) _lifecycle_hook("start: marking initialised");
  {
    std::lock_guard held(_life_mu);
    if (_is_closed()) throw EngineClosed();
    _initialized.store(true, std::memory_order_release);
  }
  const bool encrypted = _storage_boot && _storage_boot->encrypted;
  detail::log()->info("OrvelEngine initialized ({} nodes, provider={}, extension={}, storage={})",
                      _graph->node_count(), _embedding_provider_name, _extension ? "on" : "off",
                      encrypted ? "encrypted" : "plaintext");
}

std::shared_ptr<EngineExtension> OrvelEngine::_load_extension() {
  auto disabled = base::get_env(EXTENSION_DISABLE_ENV);
  if (disabled && !disabled->empty()) return nullptr;
  ExtensionBuilder builder;
  {
    std::lock_guard held(builder_mu());
    builder = builder_slot();
  }
  if (!builder) return nullptr;  // the module is not installed
  try {
    return builder(*_service, *_graph);
  } catch (...) {
    detail::warn_current(
        fmt::format("OrvelEngine: extension {} failed to build; running without it", EXTENSION_MODULE));
    return nullptr;
  }
}

namespace {

// Ends every wait on the provider's worker at once and for good (a verb's,
// a pass's, the start's); other providers have no worker to stop.
void stop_worker(const std::shared_ptr<embeddings::EmbeddingProvider>& provider) {
  if (auto worker = std::dynamic_pointer_cast<embeddings::SentenceTransformersProvider>(provider)) worker->stop();
}

}  // namespace

void OrvelEngine::close() {
  // From inside the host's code that close() itself runs (the store's close,
  // the key holder's lock, the window's leaving): the close in progress on
  // this thread does the rest.
  if (detail::in_close(this)) return;
  // 1. The mark, before anything waits: a start in progress ends at its
  // next step, and nothing starts again.
  std::shared_ptr<embeddings::EmbeddingProvider> stopped;
  {
    std::lock_guard held(_life_mu);
    _closed.store(true, std::memory_order_release);
    stopped = _provider;
  }
  if (_lifecycle_hook) _lifecycle_hook("close: marked closed");
  // From inside host code the engine runs on this thread (the extension
  // builder, the embedding provider in a pass or in a verb, a verb's hook or
  // recall stage), nothing below may wait: the start, the pass, the pass's
  // thread and the store's connection it would wait for are this thread's
  // own, or wait for it (a verb's locks, a batch that waits for the thread
  // embedding ahead). The rest is made once that code has returned to the
  // engine; meanwhile the mark refuses every write.
  if (detail::runs_host_code(this)) {
    _close_returned_early.store(true, std::memory_order_release);
    detail::owe_close(this);
    return;
  }
  // 2. Every wait on the embedding worker ends at once (the passes', a
  // verb's, the start's): they answer as stopped, and the provider starts
  // no worker again. The program's interrupt flag is the host's and stays
  // down.
  stop_worker(stopped);
  // 3. Every embedding pass ends with the batch in hand, before the store
  // closes: the background one, and the host's own on any thread.
  stop_embedding_backfill();
  {
    std::unique_lock held(_backfill_mu);
    _host_passes_done.wait(held, [&] { return _host_passes == 0; });
  }
  // 4. Only once a start in progress has let go (it fails on the mark) are
  // the store and its lock closed; closes from several threads take turns.
  // Whatever the store or the key holder throws, of any type, the key is
  // wiped and the lock let go.
  std::lock_guard start_done(_init_mu);
  const detail::ClosingScope closing(this);
  std::shared_ptr<embeddings::EmbeddingProvider> provider;
  std::shared_ptr<storage::StorageBackend> store;
  {
    std::lock_guard held(_life_mu);
    provider = _provider;
    store = _storage;
  }
  // A store handed in with the storage boot that no start took over (the
  // close came before the first verb, or before the start reached the
  // store) is closed all the same: once close() returns, nothing of the
  // store is left open.
  if (!store && _storage_boot) store = _storage_boot->backend;
  // A provider the start made after the mark was read.
  if (provider != stopped) stop_worker(provider);
  // Leaving the window rebuilds the edge indexes while the store is open.
  leave_bulk_window();
  if (store) {
    try {
      store->close();
    } catch (...) {
      detail::debug_current("OrvelEngine storage close failed");
    }
  }
  if (_storage_boot && _storage_boot->encryption_manager) {
    try {
      _storage_boot->encryption_manager->lock();
    } catch (...) {
      detail::debug_current("OrvelEngine key wipe failed");
    }
  }
  std::lock_guard held(_life_mu);
  _store_lock.release();
}

void OrvelEngine::leave_bulk_window() {
  // The window's lock: a "begin" holds it from its look at the closed mark
  // until the window is stored, so a close() finds the window it opens.
  std::lock_guard transition(_bulk_mu);
  std::unique_ptr<storage::BulkLoadWindow> window;
  {
    std::lock_guard held(_bulk_state_mu);
    window = std::move(_bulk_cm);
  }
  // Outside the state lock: leaving writes to the store.
  if (window) window->leave();
}

void OrvelEngine::_ensure() {
  if (!is_initialized()) initialize();
}

std::optional<Json> OrvelEngine::_ensure_answer() {
  if (is_initialized()) return std::nullopt;
  try {
    initialize();
    return std::nullopt;
  } catch (const storage::StoreInUse& exc) {
    return Json{{"error", exc.what()}, {"error_type", "refused"}};
  } catch (const EncryptedStoreRefused& exc) {
    return Json{{"error", exc.what()}, {"error_type", "refused"}};
  } catch (const storage::StoreFileLinked& exc) {
    return Json{{"error", exc.what()}, {"error_type", "refused"}};
  } catch (const storage::NotAStore& exc) {
    return Json{{"error", exc.what()}, {"error_type", "refused"}};
  } catch (const storage::SealOwedRefused& exc) {
    return Json{{"error", exc.what()}, {"error_type", "refused"}};
  } catch (...) {
    return detail::backend_error_current();
  }
}

std::string OrvelEngine::_rerank_state() {
  if (!rerank_enabled()) return "off";
  const auto reranker = _stages().reranker;
  return (reranker && reranker->available()) ? "on" : "unavailable";
}

}  // namespace orvel::server
