// The engine writer and the wire writer.
#include "orvel/interchange/writers.hpp"

#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/offline_opener.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::interchange {

namespace {

const base::Logger& writers_logger() {
  static const base::Logger logger = base::get_logger("orvel.interchange.writers");
  return logger;
}

bool is_set(const Json& answer, const char* key) {
  const auto it = answer.find(key);
  return it != answer.end() && base::truthy(*it);
}

std::string answer_text(const Json& value) { return value.is_string() ? value.get<std::string>() : base::dumps(value); }

class OrvelEngineVerbs : public EngineVerbs {
 public:
  explicit OrvelEngineVerbs(std::shared_ptr<server::OrvelEngine> engine) : engine_(std::move(engine)) {}
  Json remember(const std::string& content, const std::string& context) override {
    server::RememberRequest request;
    request.content = content;
    request.context = context;
    return engine_->remember(request);
  }
  Json supersede(const std::string& predecessor_id, const std::string& successor_id) override {
    return engine_->supersede(predecessor_id, successor_id);
  }
  Json retract(const std::string& node_id, const std::string& reason) override {
    return engine_->retract(node_id, reason);
  }
  void close() override { engine_->close(); }

 private:
  std::shared_ptr<server::OrvelEngine> engine_;
};

// Whether the store at `db_path` is marked encrypted. A file that is missing
// or cannot be read is left to the engine, which fails the first write.
bool marked_encrypted(const std::string& db_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db_path, ec) || std::filesystem::file_size(db_path, ec) == 0) return false;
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

}  // namespace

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

std::shared_ptr<EngineVerbs> engine_verbs(std::shared_ptr<server::OrvelEngine> engine) {
  return std::make_shared<OrvelEngineVerbs>(std::move(engine));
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

std::unique_ptr<EngineWriter> EngineWriter::open(const std::string& db_path, const std::string& embedding_provider) {
  std::optional<server::StorageBoot> boot;
  if (marked_encrypted(db_path)) {
    // The plain backend refuses every record write on a sealed store; the
    // engine gets the unlocked encrypted backend instead (its close wipes
    // the key).
    server::StorageBoot sealed;
    sealed.backend = storage::open_encrypted_backend_for_tooling(db_path);
    sealed.encrypted = true;
    boot = std::move(sealed);
  }
  auto engine = std::make_shared<server::OrvelEngine>(db_path, embedding_provider, std::move(boot));
  return std::make_unique<EngineWriter>(engine_verbs(std::move(engine)), true);
}

std::string EngineWriter::remember(const std::string& content, const std::string& context) {
  return remembered_id(_engine->remember(content, context));
}

bool EngineWriter::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  const Json answer = _engine->supersede(predecessor_id, successor_id);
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

std::string WireWriter::remember(const std::string& content, const std::string& context) {
  // Checked like the engine writer's: an error answer or one without an id
  // is a failed record, never an imported one.
  return remembered_id(_client->remember(content, context, _origin));
}

bool WireWriter::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  try {
    const Json answer = _client->supersede(predecessor_id, successor_id);
    return answer.is_object() && is_set(answer, "linked");
  } catch (const std::exception& exc) {
    writers_logger()->debug("supersede over the wire failed: {}", exc.what());
    return false;
  }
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
