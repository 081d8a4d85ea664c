#pragma once
// The two import targets of the switch: EngineWriter writes through an
// in-process engine over a store no running engine holds; WireWriter writes
// through a running engine reached by a MemoryClient, merging into the
// memories it already holds.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/interchange/switch.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel::server {
class OrvelEngine;
}
namespace orvel::storage {
class StoreLock;
}

namespace orvel::interchange {

// A write the engine refused or answered in a shape without a node.
class WriteFailed : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
};

// The answer itself when it is a map without a set "error"; else WriteFailed
// "<what>: unexpected result <answer>" or "<what>: <error>".
const Json& _unwrap(const Json& result, std::string_view what);
// The node id of a remember answer: "node_id" when set, else "id"; WriteFailed
// for an error answer or one without an id.
std::string remembered_id(const Json& result);
// Where a remember sent with `context` landed: its node id, whether the
// remember made it (the answer's "created"), whether the node was written
// from the record `context` names (the line the answer's "context" says it
// keeps names the same record, server::same_switch_record), its state and
// what supersedes it. An answer without "context" (an engine that keeps no
// context) names no node of the record's. An answer that the record's
// memory was forgotten here ("forgotten") names none; one to a deletion that
// kept no text names every memory written from its record
// ("record_memories").
Landing landing_of(const Json& result, const std::string& context);

// Whether no store is made at `db_path` yet: no file, an empty one, or what
// a set-up cut short left before its key envelope (storage::StoreKind::
// not_made), where the links at its end lead (a link to nothing counts as no
// file).
bool _store_not_made(const std::string& db_path);

// Whether a direct switch with a key source writes into the store at
// `db_path` in clear: a store there in clear that the writer's opening
// neither sets up encrypted (storage::StoreKind::not_made_with_key, a store
// owed its seal) nor refuses (another program's database, one that cannot
// be read to tell what it is).
bool _keyed_switch_writes_in_clear(const std::string& db_path);

// The engine verbs a writer needs, answered as the engine answers them.
class EngineVerbs {
 public:
  virtual ~EngineVerbs() = default;
  virtual Json remember(const std::string& content, const std::string& context) = 0;
  virtual Json supersede(const std::string& predecessor_id, const std::string& successor_id) = 0;
  virtual Json retract(const std::string& node_id, const std::string& reason) = 0;
  virtual void close() = 0;
};
// The verbs of an OrvelEngine. With `group_commits` (for an engine the writer
// owns on a store no running engine holds) the store commits once per many
// writes and at `close`; a commit that fails raises WritesLost naming the
// writes it lost.
std::shared_ptr<EngineVerbs> engine_verbs(std::shared_ptr<server::OrvelEngine> engine, bool group_commits = false);

class EngineWriter : public MemoryWriter {
 public:
  explicit EngineWriter(std::shared_ptr<EngineVerbs> engine, bool owns_engine = false);
  ~EngineWriter() override;
  // Shown the recovery key of a store `open` made encrypted, before anything
  // is written to it; it may throw to end the open (the store stays,
  // encrypted and empty).
  using NewStoreKey = std::function<void(const std::string& recovery_key)>;

  // A writer owning a new engine on `db_path`, initialised here on the store
  // (the store, its embedding-model pin, the graph) before the first record:
  // a store that cannot be opened raises here, with nothing written, and so
  // does another program's database (storage::NotAStore). A store marked
  // encrypted is unlocked here, from the configured key source (its errors
  // reach the caller). A store that is not made yet (storage::StoreKind::
  // not_made) is made here, encrypted, when a key source is configured, so
  // that every record is sealed as it is written, and so is a set-up cut
  // short after its key envelope, with a new one, and so are a store in clear
  // that holds only its schema's stamps and the store of an import whose
  // memories are still to be encrypted (the engine's encrypted store seals
  // them as it opens); the new recovery key goes to `on_new_key` before the
  // envelope that it opens is stored (a throw there stores nothing). Without
  // a key source, the store of such an import is refused
  // (storage::SealOwedRefused), nothing written. `store_lock`, the store's
  // lock when the caller holds it, is handed to the engine, which otherwise
  // takes it. `encryption` sets the key manager of the store made or unlocked
  // here (tests lower its Argon2id cost; a store opens only with the cost it
  // was set up with).
  static std::unique_ptr<EngineWriter> open(const std::string& db_path,
                                            const std::string& embedding_provider = "sentence-transformers",
                                            const NewStoreKey& on_new_key = {},
                                            std::shared_ptr<storage::StoreLock> store_lock = nullptr,
                                            const storage::StorageEncryptionOptions& encryption = {});

  Landing remember(const std::string& content, const std::string& context) override;
  bool supersede(const std::string& predecessor_id, const std::string& successor_id) override;
  bool retract(const std::string& node_id, const std::string& reason) override;
  // Closes the engine when the writer owns it; once.
  void close() override;

 private:
  std::shared_ptr<EngineVerbs> _engine;
  bool _owns_engine;
  bool _closed = false;
};

// A connection to a running engine. Results are the engine's answers; a
// failure of the connection or an error answer of the protocol throws.
class MemoryClient {
 public:
  virtual ~MemoryClient() = default;
  virtual Json remember(const std::string& content, const std::string& context, const std::string& origin) = 0;
  virtual Json supersede(const std::string& predecessor_id, const std::string& successor_id) = 0;
  virtual Json retract(const std::string& node_id, const std::string& reason) = 0;
  // The engine's status answer; a client that reads none answers an empty one.
  virtual Json status() { return Json::object(); }
  virtual void close() {}
};

class WireWriter : public MemoryWriter {
 public:
  explicit WireWriter(std::unique_ptr<MemoryClient> client, std::string origin = "user");
  ~WireWriter() override;
  // A writer over a newly connected client of the running engine whose
  // discovery file lies in `discovery_dir` (the default data directory's
  // when absent), checked with check_engine(). Throws when no engine
  // answers. Built with the RPC client of the command line (target
  // orvel_cli).
  static std::unique_ptr<WireWriter> connect(const std::optional<std::string>& discovery_dir = std::nullopt,
                                             double timeout = 60.0, const std::string& origin = "user");

  // Reads the engine's status once, before anything is written: an engine
  // whose status does not carry server::REMEMBER_CONTEXT_LINES_KEY, or a
  // server::SWITCH_ANSWERS_KEY of at least server::SWITCH_ANSWERS_LEVEL, is
  // older than this program (OutdatedTarget); a status that fails throws its
  // error.
  void check_engine();
  // As the engine writer's, but an answer with a node id and no "context" at
  // all comes from an engine older than this program (OutdatedTarget).
  Landing remember(const std::string& content, const std::string& context) override;
  // Any error of the call reads as a refused link, but for an interruption of
  // the whole program (platform::Interrupted), which passes through. A
  // predecessor another memory already supersedes raises AlreadySuperseded.
  bool supersede(const std::string& predecessor_id, const std::string& successor_id) override;
  bool retract(const std::string& node_id, const std::string& reason) override;
  void close() override;

 private:
  std::unique_ptr<MemoryClient> _client;
  std::string _origin;
  bool _closed = false;
};

}  // namespace orvel::interchange
