// Engine construction, initialisation, the extension module and closing.
#include <algorithm>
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
#include "orvel/storage/store_lock.hpp"

namespace orvel::server {

bool provider_runs_worker(std::string_view provider_name) {
  return provider_name != "mock" && provider_name != "mock_embedding";
}

// ---- extension module ---------------------------------------------------------------------
namespace {

std::mutex& builder_mu() {
  static std::mutex mu;
  return mu;
}
ExtensionBuilder& builder_slot() {
  static ExtensionBuilder builder;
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
  const auto self = platform::current_executable();
  auto lock = storage::StoreLock::claim(db_path, self ? self->filename().string() : std::string());
  if (!lock) return nullptr;
  return std::make_shared<storage::StoreLock>(std::move(*lock));
}

EncryptedStoreRefused::EncryptedStoreRefused(const std::string& db_path)
    : security::crypto::StorageEncryptionError(
          "the store " + db_path +
          " is encrypted, and this engine was given no key to open it: open it with "
          "orvel::server::open_server_storage (the passphrase from ORVEL_STORAGE_PASSWORD or a key command) and "
          "hand the StorageBoot it returns to the engine; nothing was changed") {}

void OrvelEngine::HeldStoreLock::release() noexcept {
  if (lock) lock->release();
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
}

OrvelEngine::~OrvelEngine() {
  stop_embedding_backfill();
  // An open bulk-load window is left (the store rebuilds its edge indexes)
  // only while the store is still open; a closed store repairs them on its
  // next opening.
  leave_bulk_window();
  if (_prewarm.joinable()) _prewarm.join();
}

void OrvelEngine::set_provider(std::shared_ptr<embeddings::EmbeddingProvider> provider) {
  _provider_override = std::move(provider);
}
void OrvelEngine::set_retriever(std::shared_ptr<RecallRetriever> retriever) {
  _retriever = std::move(retriever);
}
void OrvelEngine::set_reranker(std::shared_ptr<RecallReranker> reranker) {
  _reranker = std::move(reranker);
}
void OrvelEngine::set_store_lock(std::shared_ptr<storage::StoreLock> lock) {
  if (lock) _store_lock.lock = std::move(lock);
}

void OrvelEngine::initialize() {
  if (_initialized.load(std::memory_order_acquire)) return;
  // Threads that come while an attempt runs wait for it, and take its
  // failure as theirs; a call after a failed attempt tries again.
  const std::uint64_t failures_before = _init_failures.load();
  std::lock_guard held(_init_mu);
  if (_initialized.load(std::memory_order_relaxed)) return;
  if (_init_failures.load() != failures_before) std::rethrow_exception(_init_failure);
  try {
    _initialize_once();
  } catch (...) {
    // A lock this attempt took goes with it; one handed in stays.
    if (_store_lock.taken_here) _store_lock.release();
    _init_failure = std::current_exception();
    ++_init_failures;
    throw;
  }
}

void OrvelEngine::_initialize_once() {
  // 1. provider
  if (_provider_override)
    _provider = _provider_override;
  else if (provider_runs_worker(_embedding_provider_name))
    _provider = std::make_shared<embeddings::SentenceTransformersProvider>();
  else
    _provider = std::make_shared<embeddings::MockEmbeddingProvider>();
  // 2. storage, held as its one owner before anything writes it. An engine
  // given no boot opens only an unencrypted store: it has no key for another.
  const bool own_store = !(_storage_boot && _storage_boot->backend);
  if (!_store_lock.lock) {
    auto file_store = own_store ? nullptr : std::dynamic_pointer_cast<storage::SQLiteBackend>(_storage_boot->backend);
    if (own_store || file_store) {
      _store_lock.lock = take_store_lock(own_store ? _db_path : file_store->path());
      _store_lock.taken_here = true;
    }
  }
  if (own_store) {
    if (storage::store_marked_encrypted(_db_path)) throw EncryptedStoreRefused(_db_path);
    storage::BackendOptions options;
    options.path = _db_path;
    _storage = storage::create_storage_backend("sqlite", options);
  } else {
    _storage = _storage_boot->backend;
  }
  // 3. service and the embedding-model pin
  auto service = std::make_shared<embeddings::EmbeddingService>(_provider);
  if (auto sqlite = std::dynamic_pointer_cast<storage::SQLiteBackend>(_storage))
    sqlite->assert_embedding_model(service->model_name());
  // 4. fill from the store. The loader's graph is taken over as it stands:
  // it admitted every stored node without the duplicate test, so no stored
  // memory can disappear at boot.
  std::unique_ptr<core::MemoryGraph> graph;
  const auto meta = _storage->get_metadata();
  if (meta.node_count > 0) {
    graph = _storage->load_graph_demand_paged();
    if (static_cast<std::int64_t>(graph->node_count()) != meta.node_count)
      detail::log()->warn("OrvelEngine: the store holds {} nodes but {} were loaded; {} not taken",
                          meta.node_count, graph->node_count(),
                          meta.node_count - static_cast<std::int64_t>(graph->node_count()));
    std::int64_t embedded = 0;
    auto cursor = _storage->load_node_embeddings();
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
  graph->set_storage_backend(_storage);
  _graph = std::move(graph);
  _service = std::move(service);
  _finish_interrupted_forgets();
  if (!_retriever) _retriever = make_gossip_retriever(_service);
  // 5. the engine's own cross-encoder stage (loaded lazily), warmed off the
  // start-up path only when switched on and usable
  if (!_reranker) _reranker = make_query_reranker();
  if (rerank_enabled() && _reranker->available()) {
    auto reranker = _reranker;
    if (_prewarm.joinable()) _prewarm.join();
    _prewarm = std::thread([reranker] {
      platform::set_current_thread_name("rerank-prewarm");
      try {
        reranker->prewarm();
      } catch (const std::exception& exc) {
        detail::log()->debug("rerank prewarm failed: {}", exc.what());
      }
    });
  }
  // 6. extension
  _extension = _load_extension();
  leave_bulk_window();
  {
    std::lock_guard held(_bulk_state_mu);
    _bulk_pending_form.clear();
  }
  _initialized.store(true, std::memory_order_release);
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
  } catch (const std::exception& exc) {
    detail::warn_with_trace(
        fmt::format("OrvelEngine: extension {} failed to build; running without it", EXTENSION_MODULE), exc);
    return nullptr;
  }
}

void OrvelEngine::close() {
  // Every wait on the embedding worker ends at once (the pass's, and a
  // verb's): they answer as stopped, and the provider starts no worker
  // again. The program's interrupt flag is the host's and stays down.
  _backfill_stop.store(true, std::memory_order_release);
  if (auto worker = std::dynamic_pointer_cast<embeddings::SentenceTransformersProvider>(_provider)) worker->stop();
  // The embedding pass ends with the batch in hand, before the store closes.
  stop_embedding_backfill();
  // Leaving the window rebuilds the edge indexes while the store is open.
  leave_bulk_window();
  if (_storage) {
    try {
      _storage->close();
    } catch (const std::exception& exc) {
      detail::debug_with_trace("OrvelEngine storage close failed", exc);
    }
  }
  if (_storage_boot && _storage_boot->encryption_manager) {
    try {
      _storage_boot->encryption_manager->lock();
    } catch (const std::exception& exc) {
      detail::debug_with_trace("OrvelEngine key wipe failed", exc);
    }
  }
  _store_lock.release();
}

void OrvelEngine::leave_bulk_window() {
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
  } catch (const std::exception& exc) {
    return _backend_error(exc);
  }
}

std::string OrvelEngine::_rerank_state() {
  if (!rerank_enabled()) return "off";
  return (_reranker && _reranker->available()) ? "on" : "unavailable";
}

}  // namespace orvel::server
