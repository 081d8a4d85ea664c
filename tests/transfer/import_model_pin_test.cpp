// A store an import filled holds memories and no vectors: an engine running
// another model than the one the store was first opened with takes it, pins
// that model and embeds the memories; once vectors are stored, the store
// refuses any other model again. A backup, or an export with the vectors,
// names the model that made them, and the store it is restored or imported
// into is pinned to that model.
#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "cli/cli_fixture.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/server/setup.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "server/engine_fixture.hpp"

namespace orvel::server::testing {
namespace {

namespace fs = std::filesystem;
using orvel::cli::testing::fill_store;
using orvel::cli::testing::lines_of;
using orvel::cli::testing::run_cli;

// The model the closed store at `db` is pinned to.
std::string pinned_model_of(const fs::path& db) {
  storage::sqlite::Connection raw(db.string());
  const auto row = raw.query_one("SELECT value FROM metadata WHERE key = 'embedding_model'");
  return row ? std::get<std::string>((*row)[0]) : std::string("<none>");
}

// The lines of an export file, plain or compressed.
std::vector<std::string> export_lines(const fs::path& file) {
  std::string text = platform::read_file(file);
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0x1f)
    text = transfer::gunzip_all(text, std::uint64_t{1} << 30);
  return lines_of(text);
}

// The model an export's header names for its vectors; "<none>" when it names none.
std::string header_model(const std::vector<std::string>& lines) {
  const Json header = base::loads(lines.front());
  return header.contains("embedding_model") ? header["embedding_model"].get<std::string>() : std::string("<none>");
}

// The export file `lines` with its header changed by `change`, written
// plainly to `out` with the digest made anew, as another writer would make it.
void write_with_header(const fs::path& out, const std::vector<std::string>& lines,
                       const std::function<void(Json&)>& change) {
  Json header = base::loads(lines.front());
  change(header);
  Json hashed = header;
  hashed["exported_at"] = "";
  base::Sha256Stream digest;
  digest.update(transfer::_dumps(hashed) + "\n");
  std::string text = transfer::_dumps(header) + "\n";
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    digest.update(lines[i] + "\n");
    text += lines[i] + "\n";
  }
  Json footer = base::loads(lines.back());
  footer["sha256"] = digest.hex_digest();
  platform::write_file_atomic(out, text + transfer::_dumps(footer) + "\n");
}

class ImportedStoreModelTest : public EngineTest {
 protected:
  void SetUp() override {
    for (const char* name : {"ORVEL_STORAGE_PASSWORD", "ORVEL_STORAGE_KEY_SOURCE", "ORVEL_STORAGE_KEY_COMMAND",
                             "ORVEL_RECOVERY_KEY", "TAVO_RECOVERY_KEY", "TAVO_STORAGE_PASSWORD", "ORVEL_ALLOW_PLAINTEXT"})
      env_.unset(name);
    EngineTest::SetUp();
  }
  // The model the closed store is pinned to.
  std::string pinned_model() const { return pinned_model_of(db_path_); }
  // An engine on the store with the mock provider of `dimension`, whose model is "mock-<dimension>d".
  std::unique_ptr<OrvelEngine> engine_with_model(std::size_t dimension) const {
    auto engine = make_engine();
    engine->set_provider(std::make_shared<embeddings::MockEmbeddingProvider>(dimension));
    return engine;
  }
};

TEST_F(ImportedStoreModelTest, AStoreWithoutVectorsTakesTheRunningModelAndIsEmbedded) {
  // The mock engine's first start made the store and pinned it to its model.
  engine_->close();
  ASSERT_EQ(pinned_model(), "mock-384d");

  // Memories from elsewhere, exported and imported as a user does.
  const std::vector<std::string> texts = {"The harbour ferry leaves at seven", "Mira keeps bees on the roof",
                                          "The archive key hangs by the door"};
  std::vector<base::Json> records;
  for (std::size_t i = 0; i < texts.size(); ++i)
    records.push_back({{"id", "imported-" + std::to_string(i)}, {"content", texts[i]}, {"node_type", "fact"},
                       {"state", "active"}});
  fill_store(dir_.path() / "elsewhere.db", records);
  const std::string file = (dir_.path() / "moved.jsonl.gz").string();
  const auto exported = run_cli({"export", "--db", (dir_.path() / "elsewhere.db").string(), "--out", file});
  ASSERT_EQ(exported.code, 0) << exported.err;
  const auto imported = run_cli({"import", "--data-dir", dir_.path().string(), "--in", file});
  ASSERT_EQ(imported.code, 0) << imported.err;

  // Another model: taken, pinned, and every memory embedded under it.
  engine_ = engine_with_model(16);
  ASSERT_NO_THROW(engine_->initialize());
  EXPECT_EQ(sqlite()->get_meta_value("embedding_model"), "mock-16d");
  EXPECT_EQ(engine_->embed_stored_without_vectors(), 3);
  EXPECT_EQ(engine_->status()["embedded_count"], 3);
  EXPECT_EQ(sqlite()->count_nodes_without_embedding(), 0);
  const Json found = engine_->recall(texts[1], 1);
  ASSERT_FALSE(found.value("nodes", Json::array()).empty()) << found.dump();
  EXPECT_EQ(found["nodes"][0]["node_id"], "imported-1");
  engine_->close();

  // The store holds that model's vectors now: the first model is refused,
  // and the pin stays.
  engine_ = make_engine();
  try {
    engine_->initialize();
    ADD_FAILURE() << "a store with vectors took another model";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("embedding model mismatch: this store's vectors were produced by "
                                          "'mock-16d' and the running service is 'mock-384d'.",
                                          0),
              0u)
        << e.what();
  }
  engine_->close();
  EXPECT_EQ(pinned_model(), "mock-16d");
}

// One stored vector is enough: a store the mock engine wrote one memory into
// refuses another model, and nothing of it changes.
TEST_F(ImportedStoreModelTest, AStoreWithOneVectorRefusesAnotherModel) {
  remember_id("One memory, embedded by the mock model");
  engine_->close();
  engine_ = engine_with_model(16);
  EXPECT_THROW(engine_->initialize(), base::ValueError);
  engine_->close();
  EXPECT_EQ(pinned_model(), "mock-384d");
}

// The model whose vectors a store holds, carried across a restore or an
// import: the source is filled under one mock model ("mock-16d"), the other
// ("mock-384d", the daemon's mock) stands for any other model.
class CarriedModelTest : public ImportedStoreModelTest {
 protected:
  static constexpr std::size_t SOURCE_DIM = 16;
  static constexpr std::size_t OTHER_DIM = 384;
  inline static const std::string SOURCE_MODEL = "mock-16d";
  inline static const std::string OTHER_MODEL = "mock-384d";

  void SetUp() override {
    ImportedStoreModelTest::SetUp();
    cli::add_backup_handlers(handlers_, backup::testing::cheap_settings());
  }
  // An engine on the store at `db` with the mock model of `dimension`;
  // through the daemon's store opening (with the passphrase) when `encrypted`.
  static std::unique_ptr<OrvelEngine> engine_on(const fs::path& db, std::size_t dimension, bool encrypted = false) {
    std::optional<StorageBoot> boot;
    if (encrypted) {
      const orvel::testing::EnvScope passphrase{{"ORVEL_STORAGE_PASSWORD", "pass phrase"}};
      boot = open_server_storage(db.string(), cli::testing::test_settings().service.store_open);
    }
    auto engine = std::make_unique<OrvelEngine>(db.string(), "mock", std::move(boot));
    engine->set_provider(std::make_shared<embeddings::MockEmbeddingProvider>(dimension));
    engine->set_reranker(settled_rerank_stage());
    return engine;
  }
  // A store at `db` that an engine of the model of `dimension` filled with
  // `texts`; the ids of the memories, in order.
  static std::vector<std::string> filled_store(const fs::path& db, std::size_t dimension,
                                               const std::vector<std::string>& texts) {
    auto engine = engine_on(db, dimension);
    engine->initialize();
    std::vector<std::string> ids;
    for (const auto& text : texts) {
      const Json r = engine->remember(text);
      EXPECT_FALSE(r.contains("error")) << r.dump();
      ids.push_back(r.value("node_id", std::string()));
    }
    engine->close();
    return ids;
  }
  // An empty store at `db` that a first start of the model of `dimension` set up.
  static void set_up_store(const fs::path& db, std::size_t dimension) {
    auto engine = engine_on(db, dimension);
    engine->initialize();
    engine->close();
  }

  cli::CommandHandlers handlers_;
  const std::vector<std::string> texts_ = {"The harbour ferry leaves at seven", "Mira keeps bees on the roof",
                                           "The archive key hangs by the door"};
};

// A backup and a host's export with the vectors name the source's model;
// restored or imported, by every road, into a new store or into an empty
// one that the other model set up, the store is pinned to the source's
// model: that model opens it and finds each memory by its own text, and the
// other is refused with the mismatch, the pin unchanged.
TEST_F(CarriedModelTest, ARestoreOrAnImportKeepsTheModelThatMadeTheVectors) {
  const fs::path source = dir_.path() / "source" / "db" / "orvel_memory.db";
  const std::vector<std::string> ids = filled_store(source, SOURCE_DIM, texts_);
  ASSERT_EQ(pinned_model_of(source), SOURCE_MODEL);
  const fs::path container = dir_.path() / "source.orvelbak";
  backup::write_backup(source, container, "pass phrase", backup::testing::cheap_write());
  const fs::path exported = dir_.path() / "with-vectors.jsonl.gz";
  transfer::export_store(source, exported);  // with the vectors, as a host exports
  EXPECT_EQ(header_model(lines_of(backup::read_backup(container, "pass phrase").raw)), SOURCE_MODEL);
  EXPECT_EQ(header_model(export_lines(exported)), SOURCE_MODEL);

  enum class Road { restore_command, restore_backup, import_command, import_verified };
  struct Case {
    std::string name;
    Road road;
    bool other_set_up;  // the target is an empty store the other model set up
    bool encrypted;     // the restore seals the store (a passphrase is configured)
  };
  const std::vector<Case> cases = {
      {"orvel restore, a new store", Road::restore_command, false, true},
      {"orvel restore, the other model's empty store", Road::restore_command, true, true},
      {"restore_backup, a new store", Road::restore_backup, false, false},
      {"restore_backup, the other model's empty store", Road::restore_backup, true, false},
      {"orvel import, a new store", Road::import_command, false, false},
      {"orvel import, the other model's empty store", Road::import_command, true, false},
      {"import_verified, a new store", Road::import_verified, false, false},
      {"import_verified, the other model's empty store", Road::import_verified, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_.path() / c.name / "db" / "orvel_memory.db";
    if (c.other_set_up) {
      set_up_store(target, OTHER_DIM);
      ASSERT_EQ(pinned_model_of(target), OTHER_MODEL);
    }
    std::optional<std::string> pin;
    switch (c.road) {
      case Road::restore_command: {
        const orvel::testing::EnvScope passphrase{{"ORVEL_STORAGE_PASSWORD", "pass phrase"}};
        const auto r = run_cli({"restore", "--in", container.string(), "--db", target.string()}, handlers_);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.find("embedding model"), std::string::npos) << r.out;
        break;
      }
      case Road::restore_backup:
        pin = backup::restore_backup(container, target, "pass phrase", "").embedding_model;
        break;
      case Road::import_command: {
        const auto r = run_cli({"import", "--in", exported.string(), "--db", target.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.find("embedding model"), std::string::npos) << r.out;
        break;
      }
      case Road::import_verified:
        pin = transfer::import_verified(target, transfer::_read_and_verify(exported)).embedding_model;
        break;
    }
    if (c.road == Road::restore_backup || c.road == Road::import_verified) {
      EXPECT_EQ(pin, SOURCE_MODEL);
    }
    EXPECT_EQ(pinned_model_of(target), SOURCE_MODEL);

    // The source's model opens it and recalls each memory by its own text.
    auto engine = engine_on(target, SOURCE_DIM, c.encrypted);
    ASSERT_NO_THROW(engine->initialize());
    EXPECT_EQ(engine->status()["embedded_count"], 3);
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      const Json found = engine->recall(texts_[i], 1);
      ASSERT_FALSE(found.value("nodes", Json::array()).empty()) << found.dump();
      EXPECT_EQ(found["nodes"][0]["node_id"], ids[i]);
    }
    engine->close();

    // The other model is refused, and the pin stays.
    engine = engine_on(target, OTHER_DIM, c.encrypted);
    try {
      engine->initialize();
      ADD_FAILURE() << "the other model took the store";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("embedding model mismatch: this store's vectors were produced by '" +
                                                SOURCE_MODEL + "' and the running service is '" + OTHER_MODEL + "'.",
                                            0),
                0u)
          << e.what();
    }
    engine->close();
    EXPECT_EQ(pinned_model_of(target), SOURCE_MODEL);
  }
}

// An `orvel export` carries no vectors and names no model: the store it is
// imported into keeps the pin it had (none for a new store), and the first
// engine to open it, of whichever model, takes it.
TEST_F(CarriedModelTest, AnExportWithoutVectorsLeavesThePinToTheFirstEngine) {
  const fs::path source = dir_.path() / "source" / "db" / "orvel_memory.db";
  filled_store(source, SOURCE_DIM, texts_);
  const fs::path exported = dir_.path() / "moved.jsonl.gz";
  const auto r = run_cli({"export", "--db", source.string(), "--out", exported.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(header_model(export_lines(exported)), "<none>");

  struct Case {
    std::string name;
    std::optional<std::size_t> set_up_by;  // the model whose first start set the target up
    std::string pin_after_import;
  };
  const std::vector<Case> cases = {
      {"a new store", std::nullopt, "<none>"},
      {"the source model's empty store", SOURCE_DIM, SOURCE_MODEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_.path() / c.name / "db" / "orvel_memory.db";
    if (c.set_up_by) set_up_store(target, *c.set_up_by);
    const auto imported = run_cli({"import", "--in", exported.string(), "--db", target.string()});
    ASSERT_EQ(imported.code, 0) << imported.err;
    EXPECT_EQ(imported.out.find("embedding model"), std::string::npos) << imported.out;
    EXPECT_EQ(pinned_model_of(target), c.pin_after_import);
    auto engine = engine_on(target, OTHER_DIM);
    ASSERT_NO_THROW(engine->initialize());
    engine->close();
    EXPECT_EQ(pinned_model_of(target), OTHER_MODEL);
  }
}

// A backup or an export that brings vectors but names no model (an earlier
// version's, or that of a store that was never pinned) leaves the pin as it
// is, and the restore or import says so in one line; one without vectors
// says nothing. A header whose model is no name (no text, an empty text, a
// text longer than a pin may be) is refused, and nothing is imported; a name
// as long as a pin may be is taken.
TEST_F(CarriedModelTest, AFileThatNamesNoModelIsPinnedAsBeforeAndTheCommandSaysSo) {
  // A store that holds vectors but was never pinned (a host wrote its rows),
  // and one without vectors.
  const fs::path unpinned = dir_.path() / "unpinned.db";
  std::vector<Json> records;
  for (std::size_t i = 0; i < texts_.size(); ++i)
    records.push_back({{"id", "m-" + std::to_string(i)}, {"content", texts_[i]}, {"node_type", "fact"},
                       {"content_embedding", Json::array({0.6, 0.8, 0.0})}});
  fill_store(unpinned, records);
  const fs::path bare = dir_.path() / "bare.db";
  for (auto& record : records) record.erase("content_embedding");
  fill_store(bare, records);
  for (const auto& db : {unpinned, bare}) ASSERT_EQ(pinned_model_of(db), "<none>");
  backup::write_backup(unpinned, dir_.path() / "unpinned.orvelbak", "pass phrase", backup::testing::cheap_write());
  backup::write_backup(bare, dir_.path() / "bare.orvelbak", "pass phrase", backup::testing::cheap_write());

  // A pinned store's export with vectors, as an earlier version wrote it
  // (its header without the model), and with a model that is no text.
  const fs::path source = dir_.path() / "source" / "db" / "orvel_memory.db";
  filled_store(source, SOURCE_DIM, texts_);
  const fs::path exported = dir_.path() / "with-vectors.jsonl";
  transfer::ExportOptions plain;
  plain.compress = false;
  transfer::export_store(source, exported, plain);
  const auto lines = export_lines(exported);
  write_with_header(dir_.path() / "earlier.jsonl", lines, [](Json& h) { h.erase("embedding_model"); });

  const std::string note_end =
      " brings vectors but does not name the embedding model that made them (one an earlier version wrote does "
      "not): ";
  struct Case {
    std::string name;
    std::string command;
    fs::path in;
    std::optional<std::string> set_up_pin;  // the other model's empty store, else a new one
    std::string note;                       // "" for none
    std::string pin_after;
  };
  const std::vector<Case> cases = {
      {"restore of a store never pinned", "restore", dir_.path() / "unpinned.orvelbak", std::nullopt, "backup",
       "<none>"},
      {"restore of it into the other model's store", "restore", dir_.path() / "unpinned.orvelbak", OTHER_MODEL,
       "backup", OTHER_MODEL},
      {"restore of a store without vectors", "restore", dir_.path() / "bare.orvelbak", std::nullopt, "", "<none>"},
      {"import of an earlier version's export", "import", dir_.path() / "earlier.jsonl", std::nullopt, "file",
       "<none>"},
      {"import of this version's export", "import", exported, std::nullopt, "", SOURCE_MODEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_.path() / c.name / "db" / "orvel_memory.db";
    if (c.set_up_pin) set_up_store(target, OTHER_DIM);
    const orvel::testing::EnvScope passphrase{{"ORVEL_STORAGE_PASSWORD", "pass phrase"}};
    const auto r = run_cli({c.command, "--in", c.in.string(), "--db", target.string()}, handlers_);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = lines_of(r.out);
    const auto notes = std::count_if(out.begin(), out.end(), [&](const std::string& line) {
      return line.find("embedding model") != std::string::npos;
    });
    if (c.note.empty()) {
      EXPECT_EQ(notes, 0) << r.out;
    } else {
      // Right after the report (the new recovery key, shown before the sealing committed, comes first).
      const auto report = std::find_if(out.begin(), out.end(), [](const std::string& line) {
        return line.rfind("[ok] ", 0) == 0;
      });
      ASSERT_TRUE(report != out.end() && report + 1 != out.end()) << r.out;
      EXPECT_EQ(notes, 1) << r.out;
      EXPECT_EQ((report + 1)->rfind("[note] this " + c.note + note_end + target.string() + " keeps the pin it had", 0),
                0u)
          << r.out;
    }
    EXPECT_EQ(pinned_model_of(target), c.pin_after);
  }

  // A model that is no name: refused by both readers, no store made. One as
  // long as a pin may be is the store's pin.
  const std::size_t most = storage::SQLiteBackend::MAX_EMBEDDING_MODEL_NAME_BYTES;
  const std::string longest = "/models/" + std::string(most - 8, 'm');
  const std::string refused_as = "the header names the embedding model of its vectors as ";
  const std::vector<std::pair<Json, std::string>> models = {
      {16, refused_as + "16, which is no model name, so nothing was imported"},
      {"", refused_as + "'', which is no model name, so nothing was imported"},
      {Json::array({std::string(100, 'm')}), refused_as + "a list, which is no model name, so nothing was imported"},
      {longest + "m", refused_as + "a text of 4097 bytes, longer than the 4096 bytes a model name may take, so "
                                   "nothing was imported"},
      {longest, ""},
  };
  int n = 0;
  for (const auto& [model, refusal] : models) {
    SCOPED_TRACE(refusal.empty() ? "the longest name" : refusal);
    const fs::path named = dir_.path() / ("named-" + std::to_string(n) + ".jsonl");
    write_with_header(named, lines, [&model = model](Json& h) { h["embedding_model"] = model; });
    const fs::path target = dir_.path() / ("named-" + std::to_string(n++)) / "db" / "orvel_memory.db";
    const auto r = run_cli({"import", "--in", named.string(), "--db", target.string()});
    if (refusal.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(pinned_model_of(target), longest);
      EXPECT_EQ(transfer::import_verified(target.parent_path() / "whole.db", transfer::_read_and_verify(named))
                    .embedding_model,
                longest);
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lines_of(r.err).back(), "[error] " + refusal) << r.err;
    EXPECT_FALSE(fs::exists(target));
    try {
      transfer::import_verified(target, transfer::_read_and_verify(named));
      ADD_FAILURE() << "a model that is no name was taken";
    } catch (const transfer::ExportFileError& e) {
      EXPECT_EQ(std::string(e.what()), refusal);
    }
    storage::sqlite::Connection raw(target.string());
    EXPECT_EQ(std::get<std::int64_t>(raw.query_one("SELECT COUNT(*) FROM nodes")->at(0)), 0);
    EXPECT_EQ(pinned_model_of(target), "<none>");
  }
}

}  // namespace
}  // namespace orvel::server::testing
