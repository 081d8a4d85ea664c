#pragma once
// The commands that write a store, wired as the program wires them, with the
// cheap backup writer and the mock engine behind a direct switch.
#include <memory>

#include "backup/backup_fixture.hpp"
#include "orvel/cli/cli_backup.hpp"
#include "orvel/cli/cli_switch.hpp"
#include "orvel/interchange/writers.hpp"

namespace orvel::cli::testing {

inline CommandHandlers store_writing_handlers() {
  CommandHandlers handlers;
  add_backup_handlers(handlers, backup::testing::cheap_settings());
  SwitchSettings settings;
  settings.open_writer = [](const Options& options, const std::shared_ptr<storage::StoreLock>& store_lock)
      -> std::unique_ptr<interchange::MemoryWriter> {
    return interchange::EngineWriter::open(*options.db, "mock", {}, store_lock);
  };
  add_switch_handlers(handlers, settings);
  return handlers;
}

}  // namespace orvel::cli::testing
