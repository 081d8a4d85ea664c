#pragma once
// OrvelEngine: the facade over one store. It owns the storage backend, the
// memory graph, the embedding provider and service, the recall stages and an
// optional extension, and offers the public verbs as plain calls that answer
// JSON-ready records:
//
//   remember, remember_batch, bulk_load, recall, show, search,
//   retract, forget, supersede, connect, status, nodes
//
// Verbs never throw for a failure they handle: they answer an error record
// {"error": text, "error_type": one of "backend_error", "not_found",
// "invalid_param", "refused", "dangling_refused"}, also when the engine's
// lazy initialisation fails (initialize() itself raises). What still reaches
// the caller: arguments of the wrong JSON kind where a verb takes JSON, and a
// bulk-load window that the store of an engine not closed cannot open. A
// failure of the host's own code (a hook, a recall stage, the embedding
// provider, the store it hands in), of any type, is answered the same way.
//
// One owner per store: an engine on a store file holds the store's lock
// (storage::StoreLock) from its initialisation until close() or its end. It
// takes the lock itself unless it is handed one that holds that store, in
// its StorageBoot or by set_store_lock() (a lock handed in for its store is
// let go at close() or the engine's end; one of another store is only
// dropped, and stays the host's); a second engine, or a daemon, on a held
// store is refused.
//
// Concurrency: the first verbs may come from several threads at once; the
// engine initialises once and the others wait for it. A close() from any
// thread, during that start or before it, closes the engine for good (see
// close()). The mutating verbs
// (remember, remember_batch, the end of a bulk-load window, retract, forget,
// supersede, connect) are serialised by the engine's re-entrant lock;
// recall, show, search, status, nodes and the opening and status of a
// bulk-load window take none and rely on the graph's own lock.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/epistemic_classifier.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/retrieval/rerank_settings.hpp"
#include "orvel/retrieval/retrieval_context.hpp"
#include "orvel/security/crypto/storage_encryption_error.hpp"
#include "orvel/storage/export_caps.hpp"
#include "orvel/storage/switch_lines.hpp"

namespace orvel::core {
class MemoryGraph;
class MemoryNode;
class MemoryEdge;
}  // namespace orvel::core
namespace orvel::embeddings {
class EmbeddingProvider;
class EmbeddingService;
}  // namespace orvel::embeddings
namespace orvel::retrieval {
class QueryReranker;
}  // namespace orvel::retrieval
namespace orvel::storage {
class StorageBackend;
class BulkLoadWindow;
class StoreLock;
}  // namespace orvel::storage

namespace orvel::server {

using base::Json;
using NodePtr = std::shared_ptr<core::MemoryNode>;
using EdgePtr = std::shared_ptr<core::MemoryEdge>;

// ---- settings -----------------------------------------------------------------
inline constexpr std::string_view DEFAULT_DB_PATH = "data/orvel/orvel_memory.db";
inline constexpr std::size_t MAX_BATCH_ITEMS = 4096;
inline constexpr std::size_t _EMBED_CHUNK = 128;
inline constexpr std::size_t _WRITE_QUEUE_DEPTH = 2;
// Memories per batch of the pass that embeds stored memories without a
// vector: one provider call each, small enough that a stop waits for little.
inline constexpr std::size_t _BACKFILL_BATCH = 64;
inline constexpr std::string_view EXTENSION_MODULE = "orvel_weave";
inline constexpr std::string_view EXTENSION_DISABLE_ENV = "ORVEL_DISABLE_EXTENSION";
inline constexpr std::string_view _HISTORICAL_WEIGHT_ENV = "ORVEL_HISTORICAL_WEIGHT";
inline constexpr std::string_view _SUPERSEDED_RANK_PENALTY_ENV = "ORVEL_SUPERSEDED_RANK_PENALTY";
inline constexpr std::string_view _COVERAGE_LEXICAL_ENV = "ORVEL_COVERAGE_LEXICAL";
inline constexpr std::string_view _COVERAGE_RANK_LIMIT_ENV = "ORVEL_COVERAGE_RANK_LIMIT";
// The key of the status answer, always true, that says remember keeps the
// context line it is given and answers it ("context"), and answers a
// switch's line (imported_from=<system> source_id=<id>) with the memory
// already written from that record: a switch through the wire relies on
// both, and refuses an engine whose status lacks the key.
inline constexpr std::string_view REMEMBER_CONTEXT_LINES_KEY = "remember_context_lines";
// The key of the status answer that gives the level of the answers remember
// gives a switch's lines, a number: 1 when it answers a record whose memory
// was forgotten here ("forgotten"), a deletion that kept no text with the
// memories of its record ("record_memories"), and reads the deleted and
// earlier-than items. A switch through the wire refuses an engine whose level
// is lower than the one it needs; a later change of those answers raises it.
inline constexpr std::string_view SWITCH_ANSWERS_KEY = "switch_answers";
inline constexpr std::int64_t SWITCH_ANSWERS_LEVEL = 1;
// Longest pattern the search verb compiles (code points); longer ones are
// refused as an invalid pattern, so a client cannot make compilation costly.
inline constexpr std::size_t MAX_SEARCH_PATTERN_LEN = 1000;

// Recall sizing (the retriever's bounds and the defaults of its context).
using retrieval::DEFAULT_COVERAGE_LEXICAL;
using retrieval::DEFAULT_MAX_RESULTS;
using retrieval::DEFAULT_SEED_COUNT;
using retrieval::DEFAULT_SUPERSEDED_RANK_PENALTY;
using retrieval::DEFAULT_SUPERSEDED_SEED_FACTOR;
using retrieval::MAX_RESULTS_CEILING;
using retrieval::SEED_COUNT_CEILING;
// The rerank stage's own defaults.
inline constexpr std::int64_t DEFAULT_RERANK_DEPTH = retrieval::RERANK_DEPTH;
using retrieval::DEFAULT_RERANK_SUPERSEDED_PENALTY;

// ---- environment readers (read at every call, never throw) -----------------------
double _superseded_seed_factor();       // ORVEL_HISTORICAL_WEIGHT, 0.0..1.0, default 1.0
std::int64_t _superseded_rank_penalty();  // ORVEL_SUPERSEDED_RANK_PENALTY, 0..1000, default 25
bool _coverage_lexical();               // ORVEL_COVERAGE_LEXICAL, boolean, default true
std::int64_t _coverage_rank_limit();    // ORVEL_COVERAGE_RANK_LIMIT, 0..500, 0 = keep the context's
// The rerank stage's switches (ORVEL_RERANK, ORVEL_RERANK_DEPTH,
// ORVEL_RERANK_SUPERSEDED_PENALTY), the stage's own readers, read at every call.
using retrieval::rerank_depth;
using retrieval::rerank_enabled;
using retrieval::rerank_superseded_penalty;

// ---- recall stages ----------------------------------------------------------------
// Every parameter of one recall; the engine builds one per recall, or takes
// the extension's, and sets the four fields its settings own.
using retrieval::RetrievalContext;

// One row of a recall pool.
struct RecallRow {
  std::string node_id;
  std::string content;
  double activation = 0.0;
  std::optional<double> raw_similarity;
};

// The retrieval stage of recall: the query's pool, best first, at most
// context.max_results rows. Failures propagate (recall reports them).
class RecallRetriever {
 public:
  virtual ~RecallRetriever() = default;
  virtual std::vector<RecallRow> retrieve(const std::string& query, core::MemoryGraph& graph,
                                          const RetrievalContext& context) = 0;
};

// The cross-encoder stage of recall.
class RecallReranker {
 public:
  virtual ~RecallReranker() = default;
  virtual bool available() = 0;
  virtual bool prewarm() = 0;
  // The pool reordered (same rows); rows whose node is historical rank as if
  // they stood `superseded_penalty` places lower.
  virtual std::vector<RecallRow> rerank_pool(const std::string& query, std::vector<RecallRow> pool,
                                             core::MemoryGraph& graph,
                                             std::int64_t superseded_penalty) = 0;
};

// The cross-encoder rerank stage on `reranker` (null: a new QueryReranker of
// the default model). The engine installs one of its own when no other
// reranker is set; it loads nothing until prewarm or the first rerank.
std::shared_ptr<RecallReranker> make_query_reranker(std::shared_ptr<retrieval::QueryReranker> reranker = nullptr);

// The spreading-activation retriever of the recall pipeline over `service`
// (the engine's default retrieval stage).
std::shared_ptr<RecallRetriever> make_gossip_retriever(std::shared_ptr<embeddings::EmbeddingService> service);

// ---- extension hooks ------------------------------------------------------------------
struct FormationResult {
  // Edges the hook added to the graph. A null entry is no edge: the engine
  // drops it where the hook returns (one WARNING per verb or window end), and
  // counts and stores only the others.
  std::vector<EdgePtr> created;
  std::vector<std::string> evicted_edge_ids;  // edges the hook removed from the graph
};

// The optional extension: forms edges for new nodes, may supply the recall
// context and hears of erasures. Every hook runs on the calling verb's thread.
class EngineExtension {
 public:
  virtual ~EngineExtension() = default;
  virtual FormationResult on_ingest(core::MemoryGraph& graph, const NodePtr& node) = 0;
  // Batch formation at the end of a bulk-load window; only called when
  // has_on_ingest_batch() answers true.
  virtual bool has_on_ingest_batch() const { return false; }
  virtual FormationResult on_ingest_batch(core::MemoryGraph& graph, const std::vector<NodePtr>& nodes);
  // A context for one recall, or none for the engine's own. Recall uses it
  // as given, apart from the four fields the engine's settings own.
  virtual std::optional<RetrievalContext> retrieval_context(std::int64_t pool_size);
  virtual void on_forget(const std::vector<std::string>& erased_ids);
};

// The extension module: a host registers a builder; without one the engine
// runs without extension. The builder may return null (no extension).
using ExtensionBuilder = std::function<std::shared_ptr<EngineExtension>(
    embeddings::EmbeddingService& service, core::MemoryGraph& graph)>;
void set_extension_builder(ExtensionBuilder builder);
void clear_extension_builder();

// ---- store opening ----------------------------------------------------------------------
// The key holder of an encrypted store: close() locks it (wipes the data key).
class StoreKeyLock {
 public:
  virtual ~StoreKeyLock() = default;
  virtual void lock() = 0;
};

// What the daemon's store opening hands the engine.
struct StorageBoot {
  std::shared_ptr<storage::StorageBackend> backend;
  std::shared_ptr<StoreKeyLock> encryption_manager;
  bool encrypted = false;
  bool first_boot = false;
  bool rebound = false;
  std::optional<std::string> recovery_key_display;
  // The store's lock, held from before the store was unlocked; the engine
  // keeps it and lets it go at close() (for every copy of the boot). One
  // that does not hold the store's file is another store's: the engine
  // takes the store's own lock, and leaves that one as it is.
  std::shared_ptr<storage::StoreLock> store_lock;
};

// The store's lock as a host takes it for its engine (the store opening, or
// an engine that opens its store itself), under this program's name, without
// waiting: throws storage::StoreInUse when another owner holds it, and
// storage::StoreFileLinked, before it makes anything, when the store's file
// or one of its SQLite files has another name (an engine then refuses to
// start, and its verbs answer that refusal, `error_type` "refused"), and
// storage::NotAStore, under the lock and before anything writes the file,
// for another program's database (storage::store_kind; the lock file the
// take made goes again), refused the same way. Nothing
// for a store that is no file (":memory:", an empty path), and nothing when
// the lock file cannot be made and no one holds the lock.
std::shared_ptr<storage::StoreLock> take_store_lock(const std::string& db_path);

// An engine given no storage boot refuses a store marked encrypted: it has no
// key to open it. The text says how a host opens such a store.
class EncryptedStoreRefused : public security::crypto::StorageEncryptionError {
 public:
  explicit EncryptedStoreRefused(const std::string& db_path);
};

// What initialize() and _ensure() raise on an engine that close() reached
// before its start had finished, or before any verb; its verbs answer it as
// a "backend_error" record, and so does every verb that would write the
// store of an engine that close() reached after its start.
inline constexpr std::string_view ENGINE_CLOSED_TEXT =
    "the engine was closed; a closed engine does not open its store again";
class EngineClosed : public base::Error {
 public:
  EngineClosed() : base::Error(std::string(ENGINE_CLOSED_TEXT)) {}
};

// What initialize() and _ensure() raise, without waiting, when the host's
// code that the engine's start runs calls them on the thread running the
// start (or any verb, which answers it as a "backend_error" record): the
// extension builder, the provider's every method, a store or key holder
// handed in, a recall stage. The start they would wait for is the one that
// code runs in. A verb from another thread waits for the start, also one
// that such code waits for.
inline constexpr std::string_view ENGINE_STARTING_TEXT =
    "the engine is still starting: a verb called from inside the host code its start runs (the extension "
    "builder, the provider, a store or key holder handed in, a stage) is not served";
class EngineStarting : public base::Error {
 public:
  EngineStarting() : base::Error(std::string(ENGINE_STARTING_TEXT)) {}
};

// ---- verb requests --------------------------------------------------------------------------
struct RememberRequest {
  std::string content;
  std::string context;  // kept with a new memory as its origin id
  std::string origin = "user";
  std::string classification;
  core::DeclaredConfidence confidence;  // absent, a number, a boolean or a numeric text
  std::string observed_at;
  std::string valid_from;
  std::string valid_to;
};

// A switch's context line and its parts (storage/switch_lines.hpp).
using storage::read_switch_line;
using storage::SWITCH_ACTOR_ITEM;
using storage::SWITCH_CREATED_ITEM;
using storage::SWITCH_DELETED_ITEM;
using storage::SWITCH_DELETED_YES;
using storage::SWITCH_EARLIER_ITEM;
using storage::SWITCH_INSTANCE_ITEM;
using storage::SWITCH_LAYER_ITEM;
using storage::SWITCH_TEXT_ABSENT;
using storage::SWITCH_TEXT_ITEM;
using storage::SWITCH_UPDATED_ITEM;
using storage::SwitchLine;

// The part of a switch's context line that names its source record,
// "imported_from=<system> source_id=<id>" (the items after it left off), or
// none when `context` is no switch's line. A remember with such a line is
// answered with the memory the store holds from that record with the same
// text, in whatever state.
std::optional<std::string_view> switch_record_of(std::string_view context);
// The identity (SwitchLine::identity) of the record a switch's line names;
// none for a line that is no switch's.
std::optional<std::string> switch_identity_of(std::string_view context);
// Whether the line a memory keeps (`kept`) names the record a switch's line
// (`sent`) names: the same record part, and the same layer and instance
// where the kept line names a layer (a line an earlier version wrote names
// none, and stands for the record whatever its layer).
bool same_switch_record(std::string_view kept, std::string_view sent);
// The identities of the records a memory was written from (the switch's line
// it keeps) or that landed on it as its record keeps them
// (provenance.switch_records); a store that keeps identities beside the
// records holds the others, and keeps all of them with the memory's forget
// tombstone. None for a memory no switch brought anything onto.
std::vector<std::string> switch_records_of(const core::MemoryNode& node);

// Whether the engine turns a provider name into the worker-process provider
// with the default model: every name but "mock" and "mock_embedding" (exact),
// which give the mock provider. Any name is accepted.
bool provider_runs_worker(std::string_view provider_name);
// The embedding model the provider of that name embeds with, as the store's
// pin names it (the engine's check of the pin, step 4 of its start).
std::string provider_model_name(std::string_view provider_name);

// ---- the engine -----------------------------------------------------------------------------
class OrvelEngine {
 public:
  explicit OrvelEngine(std::string db_path, std::string embedding_provider = "sentence-transformers",
                       std::optional<StorageBoot> storage_boot = std::nullopt);
  // The end, with or without close() before it (an engine a host keeps in a
  // static object ends with the program): stops and joins the engine's
  // background threads (the embedding pass, the cross-encoder's pre-warm,
  // the store's reclaims) and lets the store and its lock go as close()
  // does. Until then those threads go on, also once the program's other
  // static objects are destroyed: nothing they use is destroyed before the
  // process ends.
  ~OrvelEngine();
  OrvelEngine(const OrvelEngine&) = delete;
  OrvelEngine& operator=(const OrvelEngine&) = delete;

  bool is_initialized() const { return _initialized.load(std::memory_order_acquire); }
  // Builds everything, once however many threads call it at a time; returns
  // at once when already initialised. Errors reach the caller (those who
  // waited for the failed attempt too) and leave the engine uninitialised;
  // the next call tries again. A store another owner holds raises
  // storage::StoreInUse; a store marked encrypted, without a storage boot,
  // EncryptedStoreRefused; the store of an import whose memories are still
  // to be encrypted (storage::StoreKind::owes_seal), its own or a plain one
  // handed in, storage::SealOwedRefused, before anything is written. On an engine that close() reached before it had
  // initialised, it raises EngineClosed and opens nothing; a start that
  // close() overtakes ends at its next step with EngineClosed (for every
  // call that waited for it), having closed the store it opened and let go
  // of a store lock it took (one handed in stays the host's).
  void initialize();
  // Closes the store (one handed in with the storage boot too, whether or
  // not a start took it over), locks the storage boot's key holder and lets
  // the store's lock go; never throws, from any thread. Waits for no verb in
  // flight. First it marks the engine closed and stops the embedding
  // provider when it runs a worker (its stop()): every wait on that worker
  // ends at once (a verb's, which answers as stopped, a pass's, the start's,
  // an extension builder's included), no worker starts again, and the
  // program's interrupt flag stays down. Then it ends every embedding pass
  // (the background one and a host's own) and waits for a start in progress
  // to reach the end of its step, where the start ends; only then does it
  // close the store and the lock. An engine that close() reached before its
  // start had finished, or before any verb, is closed for good: every verb
  // answers {"error": ENGINE_CLOSED_TEXT, "error_type": "backend_error"} and
  // writes nothing, and is_initialized() stays false. An engine that had
  // initialised keeps answering from its in-memory state (recall, show,
  // search, nodes), and from the mark on every verb that would write the
  // store answers that closed error instead.
  //
  // A close() from inside the engine's own call of the host's code, on the
  // thread the engine runs it on, waits for nothing. Host code is the
  // provider's every method, the retriever's and the reranker's, the
  // extension builder and hooks, and a store and key holder handed in; each
  // public entry covers what it runs from its top: every verb (the start it
  // triggers included), initialize(), reclaim_space(), and the embedding
  // passes (embed_stored_without_vectors(), the background pass; in
  // remember_batch also the thread embedding ahead). Such a close() marks
  // the engine closed and returns. The rest is made once that code has
  // returned to the engine: by the public entry it came from, as it returns
  // (a start it triggered has ended by then); by the host's pass, as it
  // returns; by the background pass's own thread, as it ends; by the verb's
  // thread, as the verb returns (having joined its helpers and let go of its
  // locks). Only then are the store and its lock free. Meanwhile that verb
  // writes nothing more: a write answers the closed error (a batch rolls its
  // transaction back), recall answers what it found. A close() from the
  // host's code that close() itself runs (the store's close(), the key
  // holder's lock()) returns at once; the close() in progress finishes.
  void close();
  void _ensure();
  // The store's lock, which this process holds already (set before
  // initialize): the engine keeps it instead of taking it, and lets it go at
  // close() or its end, as it does the one a StorageBoot hands in. A lock
  // that holds nothing (released, handed over, or another store's) is not
  // taken as held: the start takes the store's lock itself, as with none,
  // and is refused (storage::StoreInUse) when another owner holds it. A lock
  // of another store is never let go by the engine, before a start or after
  // it: it stays the host's. Once the start has looked for its lock,
  // set_store_lock() takes nothing and says so at WARNING.
  void set_store_lock(std::shared_ptr<storage::StoreLock> lock);
  // "off", "on" or "unavailable".
  std::string _rerank_state();

  // ---- verbs ----
  Json remember(const RememberRequest& request);
  Json remember(const std::string& content);
  // `items`: a JSON list of texts or objects.
  Json remember_batch(const Json& items);
  // "begin", "end" or "status" (empty = status). "begin" initialises the
  // engine first, as the other verbs do, and raises when the store cannot
  // open a window (a store that offers none); on a closed engine it answers
  // the closed error and touches no store. A close() leaves an open window
  // (the store rebuilds its edge indexes) before the store closes, also one
  // that a "begin" beside it is opening.
  Json bulk_load(const std::string& state = "status");
  // `limit`: an integer, a number or a decimal text.
  Json recall(const std::string& query, const Json& limit, const std::string& as_of = "");
  Json recall(const std::string& query, std::int64_t limit = 5, const std::string& as_of = "");
  Json show(const std::string& node_id);
  Json search(const std::string& pattern, bool case_sensitive, const Json& limit);
  Json search(const std::string& pattern, bool case_sensitive = false, std::int64_t limit = 20);
  Json retract(const std::string& node_id, const std::string& reason = "");
  // `reclaim` false leaves the store's space reclaim (a whole-store VACUUM)
  // to a later reclaim_space(): a host that forgets many memories in a row
  // reclaims once at the end.
  Json forget(const std::string& node_id, const std::string& reason = "", bool cascade = false,
              bool reclaim = true);
  Json supersede(const std::string& predecessor_id, const std::string& successor_id);
  // The space reclaim forget makes (the store's VACUUM), under the engine's
  // lock; failures are logged, never thrown. Nothing once close() has come.
  void reclaim_space();
  // A rebuild of the store's files that a failed or cut-short reclaim left
  // owed is made on the store's reclaim thread, in the background; returns
  // at once, and does nothing when none is owed, before initialize or after
  // close(). The engine's start makes none (imports, restores and switches
  // start an engine beside their own writes): the daemon calls this once it
  // listens, and a host calls it (or reclaim_space(), which waits for the
  // rebuild) after its start to have an owed rebuild made; a later forget
  // makes it too. A thread the system refuses leaves the rebuild owed, with a
  // warning that names the cause and the limits.
  void start_owed_reclaim();
  Json connect(const std::string& source_id, const std::string& target_id,
               const std::string& relation = "semantic");
  Json status();
  Json nodes(const std::string& filter_type, const Json& limit);
  Json nodes(const std::string& filter_type = "", std::int64_t limit = 20);

  // ---- stored memories without a vector ----
  // The memories the store holds with no stored vector (an import brings
  // them in so) are embedded batch by batch, those the embedding service
  // embeds (not critical, readable), stubs included; each batch's vectors
  // are written to the store, given to the memories the graph holds in full
  // (so their next save keeps them), and filed in the matrix under the
  // engine's lock, so recall finds each memory once its batch is in. A
  // stored vector that does not open is a vector: its memory is not
  // embedded again. The pass logs how many it embedded; a failure of the
  // provider or the store ends it with one warning (the next pass tries
  // again). Returns how many it embedded; nothing before initialize, after
  // close() or on a store that is not SQLite. Only close() and the program's
  // stop end it early (stop_embedding_backfill() ends the background pass
  // alone), and its stop line says which.
  std::int64_t embed_stored_without_vectors();
  // Runs that pass on a thread of its own and returns at once; does nothing
  // before initialize, after close(), or while that thread is there (a
  // second call, from any thread, until stop_embedding_backfill() has ended
  // it). The daemon starts it once it serves. A thread the system refuses
  // leaves the pass undone for now, with a warning that names the cause and
  // the limits; a later call tries again. Never throws.
  void start_embedding_backfill();
  // Asks the background pass to end after the batch in hand (what it wrote
  // stays) and waits for it; from any number of threads at once, never
  // throws. From inside the host's code that the engine runs on the calling
  // thread (the provider on the background pass, or in a verb or a host's
  // pass; a verb's hook) it asks and returns: the pass ends after that batch,
  // and its thread may be waiting for this one. close() and the destructor
  // call it.
  void stop_embedding_backfill();

  // ---- shared conventions ----
  static Json _not_found(const std::string& node_id);
  static Json _backend_error(const std::exception& exc);
  // The id of the node whose id (lower-cased) starts with the lower-cased,
  // trimmed text, first in the graph's order; none when nothing matches.
  std::optional<std::string> _resolve_node_id(const std::string& partial);
  // For writing verbs: as above, but a prefix that several nodes share
  // (and that is not itself a whole id) is refused with an invalid_param record.
  std::pair<std::optional<std::string>, std::optional<Json>> _resolve_unique_node_id(
      const std::string& partial);
  using ValidTimes = std::vector<std::pair<std::string, base::Timestamp>>;
  static std::pair<ValidTimes, std::optional<Json>> _parse_valid_time(const Json& observed_at,
                                                                      const Json& valid_from,
                                                                      const Json& valid_to);
  std::vector<std::pair<std::string, std::string>> _subject_edges(const std::string& node_id);
  // The memory a remember of `request` makes (its valid times `times`),
  // before it is embedded or stored.
  static NodePtr _remembered_node(const RememberRequest& request, const ValidTimes& times);
  // The refusal a remember of `request` meets for the export's caps of
  // `limits` (the text after UNEXPORTABLE_MEMORY_REFUSAL) in a store whose
  // model makes vectors of `vector_items` elements; nothing when it is
  // stored, or refused for anything else. Writes nothing: for a dry run.
  static std::optional<std::string> remember_export_refusal(const RememberRequest& request,
                                                            std::size_t vector_items,
                                                            const storage::ReadLimits& limits = {});

  // ---- collaborators (valid after initialize) ----
  const std::string& db_path() const { return _db_path; }
  const std::string& embedding_provider_name() const { return _embedding_provider_name; }
  core::MemoryGraph* graph() const { return _graph.get(); }
  std::shared_ptr<storage::StorageBackend> storage() const { return _storage; }
  embeddings::EmbeddingService* service() const { return _service.get(); }
  std::shared_ptr<EngineExtension> extension() const { return _extension; }
  const std::optional<StorageBoot>& storage_boot() const { return _storage_boot; }

  // Hosts and tests: the provider to use instead of the one named at
  // construction, and the recall stages (default: the spreading-activation
  // retriever and the cross-encoder reranker).
  //
  // The provider is set before the start: a set_provider() once the start
  // has read it (the first verb, or initialize()) is not taken, and says so
  // at WARNING; one that races the start is either taken or warned about.
  // After a failed start the next attempt reads it again.
  //
  // The recall stages may be set at any time, from any thread, also while
  // verbs run: the recalls that begin after the call take the new stage; a
  // recall in flight finishes with the stage it began with, which lives
  // until it returns. Null is the engine's default stage, before the start
  // as after it: for the retriever, the spreading-activation retriever; for
  // the reranker, the cross-encoder stage the start installs when none is
  // set, and no rerank once a null is set after the start.
  void set_provider(std::shared_ptr<embeddings::EmbeddingProvider> provider);
  void set_retriever(std::shared_ptr<RecallRetriever> retriever);
  void set_reranker(std::shared_ptr<RecallReranker> reranker);
  // Tests: called, on the thread that gets there, at two points of the
  // engine's lifecycle, by name: "start: marking initialised" once a start
  // is past its last step and about to mark the engine initialised, and
  // "close: marked closed" once close() has set its closed mark. Set
  // before any thread uses the engine.
  void set_lifecycle_hook(std::function<void(std::string_view point)> hook);
  // Tests: the caps of the export's reader that every new memory is held to
  // (default: an import's and a restore's own). Set before any thread uses
  // the engine.
  void _set_export_limits(const storage::ReadLimits& limits);

 private:
  // Whether the memory `node` (as it is to be stored) would take a line of
  // the export that an import or a restore refuses, once its own later
  // writes have added to it what they may (storage::node_export_fault): the
  // refusal, or nothing. Every new memory is held to it before it is stored
  // (named "the memory"); a later write that adds what that room does not
  // hold (a corroboration, a connect's evidence, the embedding pass's
  // vector) is held to it too (the memory named by its id), and leaves out
  // what it refuses.
  std::optional<std::string> _export_line_fault(const core::MemoryNode& node) const;
  std::optional<std::string> _stored_export_fault(const core::MemoryNode& node) const;
  // The length of the vectors of the store's model.
  std::size_t _model_vector_items() const;
  Json _unexportable_answer(const std::string& fault) const;
  void _initialize_once();
  // The end of one step of the start: under the lifecycle lock, `publish`
  // (may be empty) hands what the step built to the members close() reads;
  // then EngineClosed when close() has come.
  void _end_start_step(const std::function<void()>& publish = {});
  // After a failed start: a store lock the attempt took is let go and, once
  // close() has come, the store the engine opened itself is closed.
  void _abandon_start() noexcept;
  bool _is_closed() const { return _closed.load(std::memory_order_acquire); }
  // Where a verb reaches the store to write: EngineClosed once close() has
  // set its mark, so nothing is written from then on.
  void _refuse_once_closed() const;
  // The rest of a close() that host code made on this thread while the
  // engine ran it, once that code has returned to the engine.
  void _finish_close_made_in_callback();
  // The pass of embed_stored_without_vectors; `background` for the one
  // start_embedding_backfill runs, which stop_embedding_backfill also ends.
  std::int64_t _embed_without_vectors(bool background);
  // Initialises as _ensure() does; a failure is answered as an error record:
  // "refused" for a store another owner holds, an encrypted store without
  // its key or an import's store still owed its seal, "backend_error"
  // otherwise.
  std::optional<Json> _ensure_answer();
  std::shared_ptr<EngineExtension> _load_extension();
  std::optional<Json> _form_deferred();
  // While a bulk-load window is open: puts the node on the pending-formation
  // list and answers true. Called by the write verbs under the engine lock.
  bool defer_formation(const std::string& node_id);
  // Takes an open bulk-load window out of the engine and leaves it.
  void leave_bulk_window();
  Json recall_impl(const std::string& query, const Json& limit, const std::string& as_of);
  void withdraw_vector(const std::string& node_id);
  // The store's VACUUM for forget; true once the deleted content has left
  // the store's files and their logs (the store says at WARNING why not).
  bool vacuum_store();
  // At the start: each memory the store holds with a tombstone (a forget cut
  // short between the two) is erased as its forget would have finished it,
  // its tombstone kept as it stands, and its files' rebuild owed.
  void _finish_interrupted_forgets();
  // The answer to a remember of `content` with a switch's `line`, or none
  // (the remember goes on): the memory a switch wrote from that record with
  // that text; for a deletion that kept no text, every memory written from
  // that record; or, when the record's memory was forgotten here, an answer
  // that names no memory ("forgotten"). The memories and the forgotten
  // records are read from the store on the first such remember after the
  // start; under the engine lock.
  std::optional<Json> _answer_switch_record(const SwitchLine& line, std::string_view content);
  // Whether the memory keeps a line of the record `line` names: that record
  // wrote it or corroborated it already.
  bool _keeps_switch_record(const std::string& node_id, const SwitchLine& line) const;
  // Keeps `line`'s identity for the memory, once: beside its record where
  // the store keeps identities so, else in it. A write that fails is thrown
  // and the identity is not taken as kept.
  void _keep_switch_identity(const std::string& node_id, const SwitchLine& line);
  // Files a memory the remember just made from a switch's line.
  void _note_switch_memory(const SwitchLine& line, std::string_view content, const std::string& node_id,
                           const std::string& context);
  // Files a memory a switch's line landed on that it did not write, under
  // the line's record and the text; `own_line` is the line the memory keeps
  // ("" for the user's own).
  void _note_switch_landing(const SwitchLine& line, std::string_view content, const std::string& node_id,
                            const std::string& own_line);
  // Keeps the identities of the records the memories a forget erased came
  // from, once the store has kept them with their tombstones.
  void _note_forgotten_switch_records(const std::vector<std::string>& identities);
  // Reads the switch look-up from the store, once (under the engine lock).
  void _load_switch_records();
  // At a forget of the memories `erased`: rewrites each one's identities in
  // `records` (those of its own record) to everything its tombstone keeps,
  // those the store keeps beside it (`beside`, whose lists it takes) taken
  // in, which the tombstone then replaces: per record of another system that landed on
  // it, by the rule of storage::settle_tombstone_identities, weighed against
  // the landings of the memories the store keeps. A line an earlier version
  // wrote for a record without an id nor a created time is kept as the
  // record of the memory's text (storage::text_named_record_id).
  void _settle_forgotten_switch_records(const std::vector<std::string>& erased,
                                        std::unordered_map<std::string, std::vector<std::string>>& records,
                                        std::unordered_map<std::string, std::vector<std::string>>& beside);

  struct SwitchRecords;

  // The store's lock while the engine holds it: let go at close() and, after
  // everything else, at the engine's end. Only a lock of the engine's own
  // store is let go so (one it took, or one handed in that holds its store
  // file); one handed in for another store is only dropped, and stays its
  // host's.
  struct HeldStoreLock {
    std::shared_ptr<storage::StoreLock> lock;
    bool taken_here = false;  // by an initialisation of this engine
    // The file of the store the engine opens (its own, or the one of a
    // SQLite store handed in); empty for a store that is no file.
    std::string store_file;
    bool is_own() const noexcept;
    void release() noexcept;
    ~HeldStoreLock() { release(); }
  };

  // Under _life_mu: the closed mark's setting, and the members close() reads
  // while a start may run (_provider, _storage, _store_lock). Held briefly;
  // the start takes it only at the ends of its steps.
  std::mutex _life_mu;
  std::atomic<bool> _closed{false};  // set once, by close(); read by every step
  // Set by a close() that returned before it closed the store (from inside
  // host code the engine runs): from then on not even an embedding pass's
  // batch in hand is written.
  std::atomic<bool> _close_returned_early{false};
  std::function<void(std::string_view)> _lifecycle_hook;  // tests only
  storage::ReadLimits _export_limits;                     // tests set it
  HeldStoreLock _store_lock;
  std::string _db_path;
  std::string _embedding_provider_name;
  std::atomic<bool> _initialized{false};
  std::mutex _init_mu;  // one initialisation at a time
  std::exception_ptr _init_failure;  // of the last failed attempt
  std::atomic<std::uint64_t> _init_failures{0};
  std::unique_ptr<core::MemoryGraph> _graph;
  std::shared_ptr<storage::StorageBackend> _storage;
  std::shared_ptr<embeddings::EmbeddingService> _service;
  std::shared_ptr<embeddings::EmbeddingProvider> _provider;
  std::shared_ptr<embeddings::EmbeddingProvider> _provider_override;
  // The recall stages, under _stages_mu: set by the host at any time, read
  // (copied) at the top of every recall and by _rerank_state(). The start
  // makes the default retriever, and installs its reranker only where none
  // is set.
  struct Stages {
    std::shared_ptr<RecallRetriever> retriever;
    std::shared_ptr<RecallReranker> reranker;
  };
  Stages _stages();
  std::mutex _stages_mu;
  std::shared_ptr<RecallRetriever> _retriever;          // the host's; null: the default
  std::shared_ptr<RecallRetriever> _default_retriever;  // made by the start
  std::shared_ptr<RecallReranker> _reranker;
  // Under _life_mu: the start has read the provider (step 1) and looked for
  // the store's lock (step 2); a failed start puts both down again.
  bool _provider_read = false;
  bool _store_lock_read = false;
  std::shared_ptr<EngineExtension> _extension;
  std::optional<StorageBoot> _storage_boot;
  std::recursive_mutex _lock;
  std::mutex _bulk_mu;        // serialises opening and closing the bulk-load window
  std::mutex _bulk_state_mu;  // guards the two below; held briefly
  std::unique_ptr<storage::BulkLoadWindow> _bulk_cm;
  std::vector<std::string> _bulk_pending_form;
  std::shared_ptr<SwitchRecords> _switch_records;  // under _lock; none until the first switch line
  platform::Thread _prewarm;  // loads the rerank model off the start-up path
  // Under _backfill_mu: the background pass's thread (started under it, and
  // taken out under it by the stop that joins it) and the count of the
  // host's own passes in flight, which close() waits to reach zero. The
  // background pass takes it only to finish a close() its provider made.
  std::mutex _backfill_mu;
  std::condition_variable _host_passes_done;
  int _host_passes = 0;
  // A stop joins the background pass's thread with the lock let go (that
  // thread may itself be finishing a close(), which reads the count above);
  // meanwhile the mark is up and every other stop waits for it to drop.
  bool _backfill_joining = false;
  std::condition_variable _backfill_joined;
  platform::Thread _backfill;  // the background pass of embed_stored_without_vectors
  std::atomic<bool> _backfill_stop{false};  // ends the background pass only
};

// ---- helpers shared by the verbs --------------------------------------------------------
// Python int() of a JSON value: integers, numbers cut toward zero, decimal
// text, booleans. Throws base::ValueError / base::TypeError otherwise.
std::int64_t json_to_int(const Json& value);
// s[:n] with Python's meaning of a negative bound.
std::size_t slice_end(std::size_t size, std::int64_t n);

// The supersede verb's refusal of a predecessor that another memory already
// supersedes: its "error" text begins with ALREADY_SUPERSEDED_REFUSAL and
// names that memory and the current end of its chain (the memory to
// supersede instead).
inline constexpr std::string_view ALREADY_SUPERSEDED_REFUSAL = "supersede refused: memory ";
// Whether a supersede answer (from this engine or over the wire) is that refusal.
bool is_already_superseded_refusal(const Json& answer);

// The refusal of a remember (and the error of a batch item) whose memory
// would take a line of the export longer, or a parse larger, than an import
// or a restore reads: its "error" text begins with UNEXPORTABLE_MEMORY_REFUSAL
// and goes on with the limit ("the memory would take ..."); a remember's
// answer is "invalid_param". Nothing is stored.
inline constexpr std::string_view UNEXPORTABLE_MEMORY_REFUSAL = "not stored: ";
// Whether a remember answer (from this engine or over the wire) is that
// refusal; `limit` gets the text after the prefix.
bool is_unexportable_refusal(const Json& answer, std::string* limit = nullptr);

}  // namespace orvel::server
