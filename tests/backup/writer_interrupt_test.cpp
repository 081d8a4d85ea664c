// A Ctrl+C while a backup is written: the writer stops and leaves neither a
// container nor a work file, and an older container stays as it was.
#include "backup/backup_fixture.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"
#include "support/temp_dir.hpp"

namespace orvel::backup::testing {
namespace {

TEST(BackupWriterInterrupt, ACtrlCLeavesNoNewContainer) {
  const struct {
    const char* label;
    int nodes;
  } cases[] = {
      {"store with records", 20},
      // No record to export, so only the writer itself can see the Ctrl+C.
      {"empty store", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    orvel::testing::TempDir dir;
    cli::testing::SecretFreeEnv env;
    const fs::path store = dir.path() / "db" / "orvel_memory.db";
    const fs::path out = dir.path() / "backups" / "x.orvelbak";
    fs::create_directories(store.parent_path());
    chain_store(store, c.nodes);
    write_backup(store, out, "p", cheap_write());
    const std::string before = platform::read_file(out);
    struct ClearFlag {
      ~ClearFlag() { platform::clear_interrupt_flag(); }
    } clear_flag;
    platform::raise_interrupt_flag();
    EXPECT_THROW(write_backup(store, out, "p", cheap_write()), platform::Interrupted);
    EXPECT_EQ(platform::read_file(out), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"x.orvelbak"});
  }
}

}  // namespace
}  // namespace orvel::backup::testing
