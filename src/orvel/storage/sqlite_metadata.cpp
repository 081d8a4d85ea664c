// SQLiteBackend: the metadata table, the embedding-model pin and the store
// metadata record.
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

// Reads and writes single rows of the metadata table and builds the embedding-model pin on them,
// beside a summary record of the store and a list of the nodes marked as holding spec data. Reads
// take the database lock on the shared connection, while writes run inside _transaction. The pin
// check looks up the recorded name first, writes it when there is none, and on a different name
// decides inside one transaction whether the pin may move.
const base::Logger& sqlite_metadata_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

// Works on the connection of a transaction the caller has open, so the write can share it with a
// check made just before. ON CONFLICT needs a unique key column; writing a key again replaces its
// value.
void upsert_meta(sqlite::Connection& c, std::string_view key, std::string_view value) {
  c.execute("INSERT INTO metadata (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            {std::string(key), std::string(value)});
}

}  // namespace

std::optional<std::string> SQLiteBackend::get_meta_value(std::string_view key) {
  std::optional<sqlite::Row> row;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    row = conn().query_one("SELECT value FROM metadata WHERE key = ?", {std::string(key)});
  }
  if (!row) return std::nullopt;
  const sqlite::Value& v = (*row)[0];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  // Numbers come back as text: a stored integer 3 reads as "3".
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return base::float_repr(*d);
  // A NULL or blob value reads like a missing key, so assert_embedding_model takes such a pin as
  // not yet set.
  return std::nullopt;
}

void SQLiteBackend::set_meta_value(std::string_view key, std::string_view value) {
  _transaction([&](sqlite::Connection& c) { upsert_meta(c, key, value); });
}

// Gives back the recorded name only when it was there already and matches. nullopt means that the
// name was empty, or that the pin was just set or moved to the running model; a mismatch throws.
std::optional<std::string> SQLiteBackend::assert_embedding_model(std::string_view model_name) {
  if (model_name.empty()) return std::nullopt;
  if (model_name.size() > MAX_EMBEDDING_MODEL_NAME_BYTES)
    throw base::ValueError("the embedding model's name is " + std::to_string(model_name.size()) +
                           " bytes long, more than the " + std::to_string(MAX_EMBEDDING_MODEL_NAME_BYTES) +
                           " bytes a model name may take, so the store is not pinned to it: name the model by a "
                           "shorter name or path");
  const std::optional<std::string> recorded = get_meta_value(EMBEDDING_MODEL_META_KEY);
  if (!recorded) {
    set_meta_value(EMBEDDING_MODEL_META_KEY, model_name);
    return std::nullopt;
  }
  if (*recorded == model_name) return recorded;
  // The pin guards the vectors: a store that holds none (an import brings
  // memories in without them) has nothing the running model could be
  // mismatched with, so it takes that model's name, and its memories are
  // embedded under it. Seen and moved in one transaction, so no vector
  // lands between the look and the move.
  const bool moved = _transaction([&](sqlite::Connection& c) {
    if (holds_stored_vectors()) return false;
    upsert_meta(c, EMBEDDING_MODEL_META_KEY, model_name);
    return true;
  });
  if (moved) {
    sqlite_metadata_logger()->info(
        "[embedding-model] this store holds no vector: its embedding model moves from {} to the running {}",
        base::py_repr(*recorded), base::py_repr(model_name));
    return std::nullopt;
  }
  throw base::ValueError(embedding_model_mismatch_text(*recorded, model_name));
}

std::string embedding_model_mismatch_text(std::string_view recorded, std::string_view running) {
  return "embedding model mismatch: this store's vectors were produced by " + base::py_repr(recorded) +
         " and the running service is " + base::py_repr(running) +
         ". Vectors from two models are not comparable, and a dimension check CANNOT catch this "
         "when the dimensions match -- every cosine would return a plausible, meaningless "
         "number. Re-embed the store under one model, or point the service back at " +
         base::py_repr(recorded) + ".";
}


std::vector<std::string> SQLiteBackend::list_spec_node_ids() {
  std::vector<std::string> ids;
  // Taken before the statement is prepared, so it is released only after the statement is
  // destroyed.
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare("SELECT id FROM nodes WHERE has_spec = 1");
  while (st.step()) ids.emplace_back(st.column_text(0));
  return ids;
}

StorageMetadata SQLiteBackend::get_metadata() {
  std::optional<std::string> stamp;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    if (auto row = conn().query_one("SELECT value FROM metadata WHERE key = ?",
                                    {std::string("last_modified")}))
      if (const auto* s = std::get_if<std::string>(&(*row)[0])) stamp = *s;
  }
  StorageMetadata meta("sqlite");
  if (!is_memory()) meta.path = _path;
  // The stamp and the counts are read in separate steps, so a write from another thread between
  // them can show in one and not in the other.
  meta.node_count = count_nodes();
  meta.edge_count = count_edges();
  meta.created_at = _created_at;
  if (stamp) meta.last_modified = StoreTime::parse(*stamp);
  meta.version = std::string(schema_version());
  base::Json extra = base::Json::object();
  // Named from the kind of store, in line with the mode _connect asks for; the connection is not
  // queried.
  extra["journal_mode"] = is_memory() ? "memory" : "WAL";
  meta.extra = std::move(extra);
  return meta;
}

}  // namespace orvel::storage
