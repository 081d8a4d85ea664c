// The first start of a store an earlier version wrote: the daemon's opening
// moves its switch identities, and `orvel start` prints that one-time pass
// while it waits, with the warning that the previous version must not be run
// on the store from then on; a later start has nothing to say.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "storage/identity_forms.hpp"

namespace orvel::cli::testing {
namespace {

#ifdef ORVEL_SERVER_PROGRAM
TEST(FirstStartPasses, TheMoveOfAnEarlierStoresIdentitiesIsToldWhileTheStartWaits) {
  orvel::testing::TempDir dir;
  orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
  MockDaemon daemon(dir.path());
  {
    auto store = storage::SQLiteBackend::open<storage::SQLiteBackend>(daemon.paths.db_path.string());
    store->save_nodes_raw_bulk({{{"id", "m1"}, {"content", "the spare key is under the pot"}, {"node_type", "fact"}}});
    store->add_switch_identities("m1", {"imported_from=mem0 source_id=a", "imported_from=mem0 source_id=b"});
    store->close();
    storage::sqlite::Connection raw(daemon.paths.db_path.string());
    orvel::testing::put_identities_in_earlier_form(raw);
    ASSERT_EQ(storage::switch_identity_form(raw), storage::SwitchIdentityForm::by_node_id);
  }
  struct StopAtEnd {
    const MockDaemon& daemon;
    ~StopAtEnd() { (void)daemon.stop(); }
  } stop_at_end{daemon};

  const auto first = daemon.start();
  ASSERT_EQ(first.code, 0) << first.err << platform::read_file_if_exists(daemon.paths.log_path).value_or("");
  const std::string told = "     one-time pass under way: moving the 2 switch record identities of " +
                           daemon.paths.db_path.filename().string() +
                           " to keys of their memories' ids; from now on the previous version of Orvel must not be "
                           "run on this store";
  EXPECT_EQ(first.out.rfind("Starting Orvel...\n" + told, 0), 0u) << first.out;
  EXPECT_NE(first.out.find("[ok] Orvel is running."), std::string::npos) << first.out;
  ASSERT_EQ(daemon.stop().code, 0);

  const auto again = daemon.start();
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.find("one-time pass"), std::string::npos) << again.out;
}

// A store pinned to another embedding model that holds vectors is refused
// before any one-time pass runs on it, which the previous version could not
// undo: by the daemon before its opening, and by `orvel start` before the
// first boot it makes in its own process. Nothing of the store is moved or
// set up. A store that holds no vector takes the running model, as before,
// and is moved as it opens.
TEST(FirstStartPasses, AStoreOfAnotherEmbeddingModelIsRefusedBeforeAnyPass) {
  struct Case {
    const char* name;
    bool vectors;
    bool first_boot;  // a passphrase in the environment: set up in the foreground
  };
  const Case cases[] = {
      {"the daemon's opening", true, false},
      {"a first boot in the start's foreground", true, true},
      {"a store without vectors", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::testing::TempDir dir;
    orvel::testing::EnvScope no_rerank{{"ORVEL_RERANK", "off"}};
    MockDaemon daemon(dir.path());
    orvel::testing::EnvScope passphrase;
    if (c.first_boot) passphrase.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
    {
      auto store = storage::SQLiteBackend::open<storage::SQLiteBackend>(daemon.paths.db_path.string());
      base::Json record = {{"id", "m1"}, {"content", "the spare key is under the pot"}, {"node_type", "fact"}};
      if (c.vectors) record["content_embedding"] = std::vector<float>(384, 0.05f);
      store->save_nodes_raw_bulk({record});
      store->add_switch_identities("m1", {"imported_from=mem0 source_id=a", "imported_from=mem0 source_id=b"});
      store->set_meta_value(storage::SQLiteBackend::EMBEDDING_MODEL_META_KEY, "another-model");
      store->close();
      storage::sqlite::Connection raw(daemon.paths.db_path.string());
      orvel::testing::put_identities_in_earlier_form(raw);
    }
    struct StopAtEnd {
      const MockDaemon& daemon;
      ~StopAtEnd() { (void)daemon.stop(); }
    } stop_at_end{daemon};

    const auto r = daemon.start();
    const std::string refusal =
        "embedding model mismatch: this store's vectors were produced by 'another-model' and the running service is "
        "'mock-384d'";
    storage::sqlite::Connection raw(daemon.paths.db_path.string());
    if (c.vectors) {
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find(c.first_boot ? "[error] " + refusal : "[orvel.server] FATAL: " + refusal), std::string::npos)
          << r.err;
      EXPECT_EQ(r.out.find("one-time pass"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Starting Orvel..."), c.first_boot ? std::string::npos : 0u) << r.out;
      EXPECT_EQ(storage::switch_identity_form(raw), storage::SwitchIdentityForm::by_node_id);
      EXPECT_FALSE(cli::_store_is_encrypted(daemon.paths.db_path));
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(storage::switch_identity_form(raw), storage::SwitchIdentityForm::by_node_key);
      EXPECT_EQ(std::get<std::string>(
                    raw.query_one("SELECT value FROM metadata WHERE key = 'embedding_model'").value().at(0)),
                "mock-384d");
    }
  }
}
#endif

}  // namespace
}  // namespace orvel::cli::testing
