#pragma once
// A store on disk that every switch run and every look opens anew, through
// either writer (the engine writer on the store, or the wire writer over an
// engine in this process), plaintext or encrypted; what it holds, what the
// user does on it between runs, and what its files hold.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interchange/engine_client.hpp"
#include "interchange/fixtures.hpp"
#include "orvel/interchange/switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/offline_opener.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/switch_lines.hpp"
#include "orvel/transfer/export_file.hpp"
#include "storage/encryption_fixture.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvel::interchange::testing::switch_store {

using orvel::testing::TempDir;

enum class Way { engine, wire };
struct Param {
  Way way;
  bool encrypted;
};

// Every store these tests encrypt is set up and unlocked at the lowest
// Argon2id cost, by every opener alike (a store opens only with the cost it
// was set up with); the derivation itself is tested with the key manager.
inline storage::StorageEncryptionOptions key_cost() { return orvel::testing::fast_options(); }
inline storage::ToolingOpenOptions tooling_unlock() {
  storage::ToolingOpenOptions options;
  options.encryption = key_cost();
  return options;
}
inline transfer::UnlockSettings transfer_unlock() {
  transfer::UnlockSettings unlock;
  unlock.encryption = key_cost();
  return unlock;
}
inline transfer::ExportOptions export_options() {
  transfer::ExportOptions options;
  options.unlock = transfer_unlock();
  return options;
}
inline transfer::ImportOptions import_options() {
  transfer::ImportOptions options;
  options.unlock = transfer_unlock();
  return options;
}

// Every stored memory by id: text, state, and the texts of what supersedes
// it and of what it supersedes; its confidence, which a corroboration moves.
struct Memory {
  std::string text, state, superseded_by, supersedes;
  double confidence = 0.0;
  friend bool operator==(const Memory&, const Memory&) = default;
  friend void PrintTo(const Memory& m, std::ostream* out) {
    *out << m.text << " | " << m.state << " | by " << m.superseded_by << " | after " << m.supersedes << " | "
         << m.confidence;
  }
};
using ById = std::map<std::string, Memory>;

inline std::vector<std::string> shape(const ById& memories) {
  std::vector<std::string> out;
  const auto text_of = [&](const std::string& id) {
    const auto it = memories.find(id);
    return it == memories.end() ? id : it->second.text;
  };
  for (const auto& [id, m] : memories)
    out.push_back(m.text + " | " + m.state + " | by " + (m.superseded_by.empty() ? "-" : text_of(m.superseded_by)) +
                  " | after " + (m.supersedes.empty() ? "-" : text_of(m.supersedes)));
  std::sort(out.begin(), out.end());
  return out;
}

// A store on disk that every run and every look opens anew.
class Store {
 public:
  Store(const TempDir& dir, const std::string& name, Param param, bool make = true)
      : Store(dir / name, param, make) {}
  Store(const fs::path& db, Param param, bool make = true) : db_(db.string()), param_(param) {
    if (!make) return;
    if (param.encrypted) {
      // Set up encrypted under the passphrase, as a direct switch does.
      auto writer = EngineWriter::open(db_, "mock", [](const std::string&) {}, nullptr, key_cost());
      writer->close();
    }
  }

  std::shared_ptr<server::OrvelEngine> engine() const {
    std::optional<server::StorageBoot> boot;
    if (param_.encrypted) {
      server::StorageBoot sealed;
      sealed.backend = storage::open_encrypted_backend_for_tooling(db_, tooling_unlock());
      sealed.encrypted = true;
      boot = std::move(sealed);
    }
    return std::make_shared<server::OrvelEngine>(db_, "mock", std::move(boot));
  }

  // One run; a stop passes through, the writer closed first.
  SwitchReport run(const std::vector<MemoryRecord>& records, SwitchOptions options) const {
    if (!options.stop_requested) options.stop_requested = [] { return false; };
    std::shared_ptr<server::OrvelEngine> engine;
    std::unique_ptr<MemoryWriter> writer;
    if (param_.way == Way::engine) {
      writer = EngineWriter::open(db_, "mock", {}, nullptr, key_cost());
    } else {
      engine = this->engine();
      writer = std::make_unique<WireWriter>(std::make_unique<EngineClient>(engine));
    }
    try {
      SwitchReport report = run_switch(records, *writer, options);
      writer->close();
      if (engine) engine->close();
      return report;
    } catch (...) {
      writer->close();
      if (engine) engine->close();
      throw;
    }
  }

  ById memories() const {
    auto engine = this->engine();
    ById out = memories(*engine);
    engine->close();
    return out;
  }
  static ById memories(server::OrvelEngine& engine) {
    ById out;
    const Json listed = engine.nodes("all", 1000);
    for (const auto& entry : listed["nodes"]) {
      const Json shown = engine.show(entry.value("node_id", std::string()));
      out[shown.value("id", std::string())] = {shown.value("content", std::string()),
                                               shown.value("state", std::string()),
                                               shown.value("superseded_by", std::string()),
                                               shown.value("supersedes", std::string()),
                                               shown.value("confidence", 0.0)};
    }
    return out;
  }

  // What the user does on the store between two runs.
  void as_user(const std::function<void(server::OrvelEngine&)>& act) const {
    auto engine = this->engine();
    act(*engine);
    engine->close();
  }
  // Forgets each memory that holds one of `texts`.
  void forget(const std::vector<std::string>& texts) const {
    as_user([&](server::OrvelEngine& engine) {
      for (const auto& [id, m] : memories(engine)) {
        if (std::find(texts.begin(), texts.end(), m.text) == texts.end()) continue;
        ASSERT_FALSE(engine.forget(id, "not to be kept").contains("error")) << m.text;
      }
    });
  }
  // A forget of each memory that holds one of `texts`, whose tombstones are
  // then left as an earlier version wrote them, the store unsettled: with
  // every identity that landed on the memory, stamped as it landed (as the
  // version before this one's rule wrote them, 528d23e), and, `beside`, with
  // what this version keeps as well (as its predecessor left a tombstone:
  // the stamped rows beside the memory stayed beside what it decided).
  void forget_as_earlier_version(const std::vector<std::string>& texts, bool beside) const {
    std::map<std::string, std::vector<std::string>> landed;
    with_backend([&](storage::SQLiteBackend& store) {
      for (const auto& [id, m] : memories()) {
        if (std::find(texts.begin(), texts.end(), m.text) == texts.end()) continue;
        auto& identities = landed[id];
        const auto node = store.load_node(id);
        ASSERT_TRUE(node) << m.text;
        if (node->provenance->origin_id)
          if (const auto line = storage::read_switch_line(*node->provenance->origin_id))
            identities.push_back(line->identity());
        for (const auto& identity : node->provenance->switch_records) identities.push_back(identity);
        auto beside_it = store.load_switch_identities({id});
        for (const auto& identity : beside_it[id]) identities.push_back(identity);
      }
    });
    forget(texts);
    with_backend([&](storage::SQLiteBackend& store) {
      for (auto& [id, identities] : landed) {
        if (beside) {
          auto kept = store.load_switch_identities({id});
          for (const auto& identity : kept[id]) identities.push_back(identity);
        }
        const auto at = store.execute_raw("SELECT forgotten_at FROM tombstones WHERE node_id = ?", {id});
        ASSERT_EQ(at.size(), 1u);
        ASSERT_EQ(store.drop_tombstones({id}), 1);
        ASSERT_EQ(store.record_tombstones({{id, std::get<std::string>(at[0][0]), identities}}), 1);
      }
      store.execute_raw("DELETE FROM metadata WHERE key = ?",
                        {std::string(storage::SWITCH_TOMBSTONES_SETTLED_META_KEY)});
    });
  }
  // The store through a backend of its own (opened and closed around `use`).
  void with_backend(const std::function<void(storage::SQLiteBackend&)>& use) const {
    std::shared_ptr<storage::SQLiteBackend> store;
    if (param_.encrypted)
      store = storage::open_encrypted_backend_for_tooling(db_, tooling_unlock());
    else
      store = storage::SQLiteBackend::open(db_);
    use(*store);
    store->close();
  }
  // Whether the store file or a file beside it holds `text` anywhere.
  bool holds(const std::string& text) const {
    for (const auto& path : {db_, db_ + "-wal"})
      if (file_bytes(path).find(text) != std::string::npos) return true;
    return false;
  }
  // The switch record identities the store's tombstones keep, as stored
  // (text, or sealed bytes in an encrypted store).
  std::vector<std::string> tombstone_records() const {
    storage::sqlite::OpenOptions options;
    options.read_only = true;
    storage::sqlite::Connection conn(db_, options);
    std::vector<std::string> out;
    storage::SwitchIdentityRows kept(conn);
    for (const auto& tombstone : conn.query("SELECT node_id FROM tombstones"))
      for (const auto& value : kept.values(std::get<std::string>(tombstone.at(0)))) {
        if (const auto* text = std::get_if<std::string>(&value)) out.push_back(*text);
        if (const auto* blob = std::get_if<storage::sqlite::Blob>(&value)) out.emplace_back(blob->begin(), blob->end());
      }
    return out;
  }
  const std::string& db() const { return db_; }

 private:
  std::string db_;
  Param param_;
};

// A test over the ways a switch writes and both kinds of store: the storage
// settings of the environment are this test's own, a passphrase where the
// store is encrypted, none otherwise.
class SwitchStoreTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    for (const char* name : {"ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND", "ORVEL_ALLOW_PLAINTEXT"})
      env_.unset(name);
    if (GetParam().encrypted)
      env_.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
    else
      env_.unset("ORVEL_STORAGE_PASSWORD");
  }
  Store store(const std::string& name) const { return Store(dir_, name, GetParam()); }

  orvel::testing::EnvScope env_{{"ORVEL_RERANK", "off"}};
  TempDir dir_;
};

}  // namespace orvel::interchange::testing::switch_store
