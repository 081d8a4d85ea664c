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
#endif

}  // namespace
}  // namespace orvel::cli::testing
