#pragma once
// `orvel switch --from mem0|letta|tencentdb|supermemory --path P`: reads
// another memory system's store and reports what a run would bring across
// (--dry-run) or writes it through an in-process engine on the store
// (--data-dir / --db) or through the running daemon (--wire).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"
#include "orvel/cli/cli.hpp"

namespace orvel::interchange {
class MemoryWriter;
}
namespace orvel::storage {
class StoreLock;
}

namespace orvel::cli {

// The --from keys with their reader's name and what --path names.
struct SwitchSource {
  std::string_view key;
  std::string_view reader;
  std::string_view path_names;
};
inline constexpr SwitchSource _SWITCH_SOURCE_TABLE[] = {
    {"mem0", "parse_mem0_store", "the mem0 sqlite history file"},
    {"letta", "parse_letta_store", "the Letta data directory or sqlite file"},
    {"tencentdb", "parse_tencentdb_store", "the TencentDB agent-memory data directory"},
    {"supermemory", "parse_supermemory_export", "a supermemory export JSON file"},
};

struct SwitchSettings {
  // Builds the writer of a real run (default: the wire writer with --wire,
  // else the engine writer on --db), given the store's lock that the run
  // holds for a direct writer (null for --wire, or when the lock file cannot
  // be made). A throw is "could not open" (status 2).
  std::function<std::unique_ptr<interchange::MemoryWriter>(const Options&,
                                                           const std::shared_ptr<storage::StoreLock>& store_lock)>
      open_writer;
  // The caps of the export's reader that a dry run counts the records it
  // would leave out by, as the default writer's engine holds them (tests
  // lower them, with those of the writer they open).
  storage::ReadLimits limits;
};

// The direct writer on the store at `db` (the default without --wire), its
// engine initialised on the store and holding `store_lock`. A store it makes
// encrypted shows its recovery key before the envelope that it opens is
// stored; when the key cannot be shown it throws RecoveryKeyNotShown, and
// nothing is written.
std::unique_ptr<interchange::MemoryWriter> _open_store_writer(const Options& args,
                                                              const std::string& embedding_provider,
                                                              std::shared_ptr<storage::StoreLock> store_lock = nullptr);

// Takes away the store a failed switch made at `store` (where its links
// lead) when it holds no memory: the store, its -wal, -shm and -journal and
// its lock file, under the store's lock (`held` when it still holds it,
// else taken again; a store another process holds now stays). Says on
// standard error that nothing was stored and what was taken away, naming it
// `shown`: the store the switch made, or the set-up cut short that was there
// before (`cut_set_up_before`), which it finished; and that the recovery key
// shown for it opens nothing, when it held a key envelope. True when it was
// taken away; nothing is said when no file is there or it holds a memory.
bool _take_back_made_store(const std::string& store, const std::string& shown, bool cut_set_up_before = false,
                           const std::shared_ptr<storage::StoreLock>& held = nullptr);

// The command; returns 0, 1 or 2. A run that fails (its writer cannot be
// opened, an error ends it, or it imported nothing and recorded failures)
// takes back the store it made (_take_back_made_store). A stop signal in any pass throws
// Interrupted (the program then ends with 128 + the signal).
int _run_switch(const Options& args, const SwitchSettings& settings = {});
// The progress line of `done` of `total` records, when one is due.
void _switch_progress(long long done, long long total);

// Fills the switch member of `handlers`.
void add_switch_handlers(CommandHandlers& handlers, const SwitchSettings& settings = {});

}  // namespace orvel::cli
