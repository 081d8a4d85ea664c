// The engine writer and the wire writer.
#include "orvel/interchange/writers.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/storage/offline_opener.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"

namespace orvel::interchange {

namespace {

const base::Logger& writers_logger() {
  static const base::Logger& logger = base::get_logger("orvel.interchange.writers");
  return logger;
}

bool is_set(const Json& answer, const char* key) {
  const auto it = answer.find(key);
  return it != answer.end() && base::truthy(*it);
}

std::string answer_text(const Json& value) { return value.is_string() ? value.get<std::string>() : base::dumps(value); }

// The verbs of an engine. With `group_commits` (an engine the writer owns, on
// a store no running engine holds) the store commits once per
// kWritesPerCommit writes instead of once per write: a commit costs more than
// the memory's own work, and nothing outside this process reads the store
// while the switch runs. `close` commits the rest; a write that fails
// commits at once, so a group SQLite has rolled back is reported there.
class OrvelEngineVerbs : public EngineVerbs {
 public:
  static constexpr std::int64_t kWritesPerCommit = 4096;

  OrvelEngineVerbs(std::shared_ptr<server::OrvelEngine> engine, bool group_commits)
      : engine_(std::move(engine)), group_commits_(group_commits) {}
  Json remember(const std::string& content, const std::string& context) override {
    server::RememberRequest request;
    request.content = content;
    request.context = context;
    return written(engine_->remember(request), &LostWrites::memories);
  }
  Json supersede(const std::string& predecessor_id, const std::string& successor_id) override {
    return written(engine_->supersede(predecessor_id, successor_id), &LostWrites::links);
  }
  Json retract(const std::string& node_id, const std::string& reason) override {
    return written(engine_->retract(node_id, reason), &LostWrites::retractions);
  }
  void close() override {
    std::exception_ptr failure;
    if (group_) {
      try {
        group_->end_write_group(true);
      } catch (const std::exception& exc) {
        failure = std::make_exception_ptr(lost(exc));
      }
      group_.reset();
    }
    engine_->close();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // `done` is the tally a write that did what the run counts adds to.
  Json written(Json answer, std::int64_t LostWrites::*done) {
    if (!group_commits_) return answer;
    if (!group_) {
      // The group starts once the engine has its store (it opens it as it
      // initialises, at the latest on its first verb).
      const auto store = engine_->storage();
      if (!store) return answer;
      group_commits_ = false;  // unless the group opens: each write commits by itself
      if (auto sqlite = std::dynamic_pointer_cast<storage::SQLiteBackend>(store)) {
        try {
          sqlite->begin_write_group();
          group_ = std::move(sqlite);
          group_commits_ = true;
        } catch (const std::exception& exc) {
          // This write is stored already; the rest commit one by one.
          writers_logger()->debug("no write group for the switch: {}", exc.what());
        }
      }
      return answer;
    }
    ++pending_;
    if (pending_ >= kWritesPerCommit || !answer.is_object() || is_set(answer, "error")) {
      commit();
      return answer;
    }
    // What the run counts for this write: a memory made, a revision
    // linked, a memory retracted (as EngineWriter reads the answers).
    const bool counted = done == &LostWrites::memories  ? is_set(answer, "created")
                         : done == &LostWrites::links ? is_set(answer, "linked")
                                                      : true;
    if (counted) ++(pending_done_.*done);
    return answer;
  }
  void commit() {
    try {
      group_->commit_write_group();
      pending_ = 0;
      pending_done_ = {};
    } catch (const std::exception& exc) {
      // The rest of the switch commits write by write.
      group_.reset();
      group_commits_ = false;
      throw lost(exc);
    }
  }
  WritesLost lost(const std::exception& exc) const {
    return WritesLost("store commit failed: the last " + std::to_string(pending_) +
                          " write(s) of this switch are not stored: " + exc.what(),
                      pending_done_);
  }

  std::shared_ptr<server::OrvelEngine> engine_;
  bool group_commits_;
  std::shared_ptr<storage::SQLiteBackend> group_;
  std::int64_t pending_ = 0;  // writes since the group's last commit
  // What those writes did that the run counts; the write whose answer
  // brings the failed commit is not among them (its item fails).
  LostWrites pending_done_;
};

// Whether the store at `db_path` is marked encrypted. A file that is missing
// or cannot be read is left to the engine, which fails the first write.
bool marked_encrypted(const std::string& db_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db_path, ec) || std::filesystem::file_size(db_path, ec) == 0) return false;
  // A write cut short leaves a journal that a read-only connection cannot
  // roll back.
  storage::roll_back_hot_journal(db_path);
  try {
    storage::sqlite::OpenOptions options;
    options.read_only = true;
    storage::sqlite::Connection conn(std::filesystem::absolute(db_path).string(), options);
    return storage::read_encrypted_marker(conn);
  } catch (const storage::sqlite::SqliteError& exc) {
    writers_logger()->debug("could not read the store's encryption marker: {}", exc.what());
    return false;
  }
}

// A new store at `db_path` (or what a set-up cut short left there), set up
// encrypted under the configured key source before anything is written to
// it, as the daemon's first boot sets one up. Its recovery key is shown
// before the envelope that it opens is stored.
server::StorageBoot new_encrypted_store(const std::string& db_path, const EngineWriter::NewStoreKey& on_new_key,
                                        const storage::StorageEncryptionOptions& encryption) {
  std::optional<security::crypto::SecureBuffer> passphrase = server::_resolve_passphrase();
  if (!passphrase)
    throw security::crypto::StorageEncryptionError("Storage encryption enabled but no passphrase came from the key source");
  server::StoreOpenOptions options;
  options.encryption = encryption;
  // The command shows the key itself, on whatever its output is, as an import does.
  options.key_display_ready = [] { return true; };
  if (on_new_key) options.show_recovery_key = [&](const std::string& key, bool) { on_new_key(key); };
  server::StorageBoot boot;
  try {
    boot = server::set_up_new_encrypted_store(db_path, *passphrase, options);
  } catch (const server::RecoveryKeyPending& pending) {
    if (on_new_key) on_new_key(pending.recovery_key_display);
    std::rethrow_if_nested(pending);
    throw;
  }
  return boot;
}

}  // namespace

bool _store_not_made(const std::string& db_path) {
  // Decided where the links lead, where SQLite opens or makes the file: a
  // link to nothing, or to an empty file, is a store not made yet, and so is
  // what a set-up cut short left before its key envelope.
  std::filesystem::path target;
  try {
    target = platform::follow_links(db_path);
  } catch (const platform::FileError&) {
    return false;  // links that go round: no store is made there, the open fails
  }
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(target, ec);
  if (!std::filesystem::exists(status)) return true;
  if (!std::filesystem::is_regular_file(status)) return false;
  try {
    return storage::store_kind(target).not_made();
  } catch (const std::exception& exc) {
    writers_logger()->debug("could not tell what {} holds: {}", db_path, exc.what());
    return false;  // the open says what is wrong
  }
}

bool _keyed_switch_writes_in_clear(const std::string& db_path) {
  try {
    const storage::StoreKind kind = storage::store_kind(db_path);
    return kind.is == storage::StoreKind::Is::store && !kind.envelope && !kind.owes_seal() &&
           !kind.not_made_with_key() && !marked_encrypted(db_path);
  } catch (const std::exception& exc) {
    writers_logger()->debug("could not tell what {} holds: {}", db_path, exc.what());
    return false;  // the open says what is wrong
  }
}

const Json& _unwrap(const Json& result, std::string_view what) {
  if (!result.is_object()) throw WriteFailed(std::string(what) + ": unexpected result " + answer_text(result));
  if (is_set(result, "error")) throw WriteFailed(std::string(what) + ": " + answer_text(result["error"]));
  return result;
}

std::string remembered_id(const Json& result) {
  const Json& answer = _unwrap(result, "remember");
  for (const char* key : {"node_id", "id"})
    if (is_set(answer, key)) return answer_text(answer[key]);
  throw WriteFailed("remember: no node id in " + answer_text(result));
}

namespace {

// The state and the successor of a memory an answer names.
void read_state(const Json& answer, Landing& landing) {
  if (const auto state = answer.find("state"); state != answer.end() && state->is_string())
    landing.state = state->get<std::string>();
  if (const auto newer = answer.find("superseded_by"); newer != answer.end() && newer->is_string())
    landing.superseded_by = newer->get<std::string>();
}

}  // namespace

Landing landing_of(const Json& result, const std::string& context) {
  Landing landing;
  if (std::string limit; server::is_unexportable_refusal(result, &limit)) {
    landing.too_large = std::move(limit);
    return landing;
  }
  const Json& answer = _unwrap(result, "remember");
  if (is_set(answer, "forgotten")) {
    landing.forgotten = true;
    return landing;
  }
  if (const auto memories = answer.find("record_memories"); memories != answer.end() && memories->is_array() &&
                                                            !memories->empty()) {
    // Each memory an earlier run wrote from the deletion's record.
    for (const auto& memory : *memories) {
      Landing held;
      held.node_id = remembered_id(memory);
      held.written_from_record = true;
      read_state(memory, held);
      landing.record_memories.push_back(std::move(held));
    }
    return landing;
  }
  landing.node_id = remembered_id(answer);
  landing.created = is_set(answer, "created");
  // The record a memory was written from is the one its kept line names,
  // whatever the line says of the record's times and actor.
  const auto kept = answer.find("context");
  landing.written_from_record = server::switch_record_of(context) && kept != answer.end() && kept->is_string() &&
                                server::same_switch_record(kept->get_ref<const std::string&>(), context);
  read_state(answer, landing);
  return landing;
}

std::shared_ptr<EngineVerbs> engine_verbs(std::shared_ptr<server::OrvelEngine> engine, bool group_commits) {
  return std::make_shared<OrvelEngineVerbs>(std::move(engine), group_commits);
}

// ---- EngineWriter ----------------------------------------------------------------------

EngineWriter::EngineWriter(std::shared_ptr<EngineVerbs> engine, bool owns_engine)
    : _engine(std::move(engine)), _owns_engine(owns_engine) {}

EngineWriter::~EngineWriter() {
  try {
    close();
  } catch (const std::exception& exc) {
    writers_logger()->debug("closing the engine failed: {}", exc.what());
  }
}

std::unique_ptr<EngineWriter> EngineWriter::open(const std::string& db_path, const std::string& embedding_provider,
                                                 const NewStoreKey& on_new_key,
                                                 std::shared_ptr<storage::StoreLock> store_lock,
                                                 const storage::StorageEncryptionOptions& encryption) {
  std::optional<server::StorageBoot> boot;
  const bool encrypting = security::crypto::storage_encryption_requested();
  const storage::StoreKind kind = storage::store_kind(db_path);
  if (kind.is == storage::StoreKind::Is::foreign)
    throw storage::NotAStore(storage::not_a_store_text(db_path, kind.tables));
  // An import's memories still to be encrypted are not added to in clear.
  if (kind.owes_seal() && !encrypting) throw storage::SealOwedRefused(storage::seal_owed_refusal_text(db_path, kind));
  if ((kind.not_made_with_key() || kind.envelope_without_schema() || kind.owes_seal()) && encrypting) {
    // Set up encrypted as a new store is, before anything is written: a
    // set-up cut short after its envelope gets a new one (and a new key), as
    // its own may never have been shown and nothing is sealed under it; a
    // store in clear that holds only its schema's stamps, or an import's
    // memories still to be encrypted, gets its first one, and the engine's
    // encrypted store seals those memories as it opens.
    boot = new_encrypted_store(db_path, on_new_key, encryption);
  } else if (marked_encrypted(db_path)) {
    // The plain backend refuses every record write on a sealed store; the
    // engine gets the unlocked encrypted backend instead (its close wipes
    // the key).
    server::StorageBoot sealed;
    storage::ToolingOpenOptions unlock;
    unlock.encryption = encryption;
    sealed.backend = storage::open_encrypted_backend_for_tooling(db_path, unlock);
    sealed.encrypted = true;
    boot = std::move(sealed);
  }
  auto engine = std::make_shared<server::OrvelEngine>(db_path, embedding_provider, std::move(boot));
  engine->set_store_lock(std::move(store_lock));
  // A target that cannot be opened ends the run before its first record.
  try {
    engine->initialize();
  } catch (...) {
    engine->close();
    throw;
  }
  return std::make_unique<EngineWriter>(engine_verbs(std::move(engine), true), true);
}

Landing EngineWriter::remember(const std::string& content, const std::string& context) {
  return landing_of(_engine->remember(content, context), context);
}

bool EngineWriter::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  const Json answer = _engine->supersede(predecessor_id, successor_id);
  if (server::is_already_superseded_refusal(answer)) throw AlreadySuperseded(answer_text(answer["error"]));
  return answer.is_object() && !is_set(answer, "error") && is_set(answer, "linked");
}

bool EngineWriter::retract(const std::string& node_id, const std::string& reason) {
  const Json answer = _engine->retract(node_id, reason);
  return answer.is_object() && !is_set(answer, "error");
}

void EngineWriter::close() {
  if (_closed) return;
  _closed = true;
  if (_owns_engine) _engine->close();
}

// ---- WireWriter ------------------------------------------------------------------------

WireWriter::WireWriter(std::unique_ptr<MemoryClient> client, std::string origin)
    : _client(std::move(client)), _origin(std::move(origin)) {}

WireWriter::~WireWriter() {
  try {
    close();
  } catch (const std::exception& exc) {
    writers_logger()->debug("closing the client failed: {}", exc.what());
  }
}

void WireWriter::check_engine() {
  const Json status = _client->status();
  if (status.is_object() && is_set(status, "error"))
    throw WriteFailed("the running engine's status failed: " + answer_text(status["error"]));
  const std::string ready_key(server::REMEMBER_CONTEXT_LINES_KEY), level_key(server::SWITCH_ANSWERS_KEY);
  const auto level = status.is_object() ? status.find(level_key) : status.end();
  if (!status.is_object() || !is_set(status, ready_key.c_str()) || level == status.end() ||
      !level->is_number() || level->get<double>() < static_cast<double>(server::SWITCH_ANSWERS_LEVEL))
    throw OutdatedTarget(
        "the running daemon is older than this orvel: it does not say that it keeps a switch's records as this "
        "switch needs. Run 'orvel stop', then 'orvel start', and run the switch again; nothing was written.");
}

Landing WireWriter::remember(const std::string& content, const std::string& context) {
  // Checked like the engine writer's: an error answer or one without an id
  // is a failed record, never an imported one.
  const Json answer = _client->remember(content, context, _origin);
  Landing landing = landing_of(answer, context);
  if (landing.forgotten || landing.too_large || !landing.record_memories.empty()) return landing;
  if (!answer.contains("context"))
    throw OutdatedTarget(
        "the running daemon is older than this orvel: its answer to a remember carries no context line, so this "
        "switch cannot tell what it wrote. Run 'orvel stop', then 'orvel start', and run the switch again.");
  return landing;
}

bool WireWriter::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  Json answer;
  try {
    answer = _client->supersede(predecessor_id, successor_id);
  } catch (const platform::Interrupted&) {
    // The program is stopping: not a refused link.
    throw;
  } catch (const std::exception& exc) {
    writers_logger()->debug("supersede over the wire failed: {}", exc.what());
    return false;
  }
  if (server::is_already_superseded_refusal(answer)) throw AlreadySuperseded(answer_text(answer["error"]));
  return answer.is_object() && is_set(answer, "linked");
}

bool WireWriter::retract(const std::string& node_id, const std::string& reason) {
  const Json answer = _client->retract(node_id, reason);
  return answer.is_object() && is_set(answer, "node_id");
}

void WireWriter::close() {
  if (_closed || !_client) return;
  _closed = true;
  _client->close();
}

}  // namespace orvel::interchange
