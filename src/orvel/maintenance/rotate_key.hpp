#pragma once
// `orvel rotate-key`: puts an encrypted store under a fresh data key while the
// daemon is stopped. Every sealed record and vector is re-sealed in one
// transaction (the rotation scheduler's rotate_dek), with a pre-count, a time
// estimate, progress lines on standard error, the new recovery key shown
// before the commit, and afterwards a proof that both the passphrase and the
// new recovery key open the store and read the same record.
#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel/maintenance/maintenance_hooks.hpp"

namespace orvel::maintenance {

inline constexpr std::int64_t RECORDS_PER_SECOND = 6000;
inline constexpr std::string_view _TAG = "[rotate-key]";

// "<1s", "~42s", "~2m05s", "~3m", "~1h05m" (half to even; seconds dropped past an hour).
std::string render_duration(double seconds);
double estimate_seconds(std::int64_t records);
struct Counts {
  std::int64_t nodes = -1;
  std::int64_t edges = -1;
  std::int64_t vectors = -1;
  friend bool operator==(const Counts&, const Counts&) = default;
};
// Read-only counts of nodes, edges and nodes with a vector; all -1 when the
// store cannot be counted.
Counts _counts(const std::filesystem::path& db_path);

// The progress printer handed to the rotation: tagged, flushed lines on `err`,
// at most one per tenth of a per-record phase, with a remaining-time estimate.
class _Progress {
 public:
  explicit _Progress(std::ostream& err, const base::Clock& clock = base::system_clock())
      : _err(err), _clock(clock) {}
  void operator()(std::string_view phase, std::int64_t current, std::int64_t total);
  void _say(std::string_view text);
  void _stride(std::string_view phase, std::int64_t current, std::int64_t total);

 private:
  std::ostream& _err;
  const base::Clock& _clock;
  std::map<std::string, double, std::less<>> _phase_started;
  std::map<std::string, std::int64_t, std::less<>> _last_tenth;
};

struct DoorResult {
  std::string door;  // "passphrase" or "recovery key"
  bool opened = false;
  std::string detail;
  friend bool operator==(const DoorResult&, const DoorResult&) = default;
};
// (node id, sealed record) of one node row, or nothing; never throws a database error.
std::optional<std::pair<std::string, std::string>> _one_record(const std::filesystem::path& db_path);
std::array<DoorResult, 2> _prove_both_doors(const std::filesystem::path& db_path, std::string_view passphrase,
                                            const std::string& recovery_key_display,
                                            const storage::StorageEncryptionOptions& encryption = {});

struct RotateStoreOptions {
  // Used unchanged when given (an empty one is refused).
  std::optional<std::string> passphrase;
  std::ostream* out = nullptr;  // "[ok]" lines (default: the hooks' standard output)
  std::ostream* err = nullptr;  // announcement, progress and errors (default: the hooks' standard error)
  bool prompt = true;           // the terminal may be asked for the passphrase
};
// Rotates the store at `db_path`; 0 done, 1 refused or failed. Does not look
// for a daemon: the caller makes sure none holds the store. A Ctrl+C before
// the commit rolls the rotation back (the store keeps its old data key,
// envelope and recovery key; a new key shown just before the stop is said to
// open nothing) and throws platform::Interrupted (the command line's status
// 130).
int rotate_store(const std::filesystem::path& db_path, const RotateStoreOptions& options = {});
int rotate_store(const std::filesystem::path& db_path, const RotateStoreOptions& options,
                 const maintenance::MaintenanceHooks& hooks);

// The command: 2 while the daemon answers or another process holds the
// store, else rotate_store of the data directory's store with the store's
// lock held.
int rotate(const std::optional<std::string>& data_dir);
int rotate(const std::optional<std::string>& data_dir, const maintenance::MaintenanceHooks& hooks);

}  // namespace orvel::maintenance
