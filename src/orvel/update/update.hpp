#pragma once
// `orvel update`: compares the installed engine (and the optional extension)
// with the release host's checksum manifest, shows the change log between
// them, and installs a newer release only after an offered backup of the
// store and after every downloaded package has matched the manifest's SHA-256
// digest. The network is used only while the command runs.
//
// The release host is trusted through TLS alone: the manifest is not signed,
// so its address must be https (plain http only on this machine's loopback,
// for tests and local mirrors), certificates are always checked and redirects
// go to https only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/ordered_map.hpp"

namespace orvel::base {
class Clock;
}

namespace orvel::update {

// ---- constants ------------------------------------------------------------------
inline constexpr std::string_view ENV_BASE_URL = "ORVEL_UPDATE_BASE_URL";
inline constexpr std::string_view DEFAULT_BASE_URL = "https://releases.orvel.dev/latest/";
inline constexpr std::string_view CHECKSUMS_NAME = "CHECKSUMS.txt";
inline constexpr std::string_view CHANGELOG_NAME = "CHANGELOG.md";
inline constexpr long FETCH_TIMEOUT_S = 30;
inline constexpr long INSTALLER_TIMEOUT_S = 900;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_UPDATE_AVAILABLE = 10;
inline constexpr std::string_view _MANAGED_DISTS[] = {"orvel", "orvel-weave"};
inline constexpr std::string_view _SKIP_BACKUP_WARNING =
    "[note] skipping the pre-update backup: if the upgraded engine cannot read your store, there is no "
    "backup to restore from.";

// The one error of the update path; its text is shown to the user.
class UpdateError : public orvel::base::Error {
 public:
  using Error::Error;
};

// ---- records --------------------------------------------------------------------
// File name -> digest, or package name -> version, in order of first occurrence.
using NameMap = orvel::base::OrderedMap<std::string, std::string>;
// Managed package name -> installed version (none when not installed), in
// the order of _MANAGED_DISTS.
using InstalledMap = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One update check.
struct Status {
  InstalledMap installed;
  NameMap latest;    // latest_versions(packages)
  NameMap packages;  // parse_checksums(manifest)
  std::string base_url;
  std::string checked_url;

  std::optional<std::string> installed_version(std::string_view dist) const;
  std::optional<std::string> latest_version(std::string_view dist) const;
};

// The platform a release package must fit to be installed here, as package
// platform tags name it.
struct BuildPlatform {
  std::string arch;                  // "x86_64", "aarch64", ...
  std::optional<std::pair<int, int>> c_library;  // GNU C library (major, minor); none: unknown
};
// This program's: the architecture it was built for, the C library it runs on.
BuildPlatform this_build_platform();

// A needed update: package name and target version, in _MANAGED_DISTS order.
using UpdateList = std::vector<std::pair<std::string, std::string>>;

// The parsed options of the `update` command. The command line turns
// --data-dir into `db` (<data-dir>/db/orvel_memory.db) before it calls in.
struct UpdateOptions {
  bool check = false;
  bool json = false;
  std::optional<std::string> data_dir;
  std::optional<std::string> db;
  std::optional<std::string> backup_out;
  bool no_backup = false;
};

// What the backup writer reports about the container it wrote.
struct BackupStats {
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::int64_t tombstone_count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t raw_bytes = 0;
  std::vector<std::string> doors;  // "passphrase", then "recovery key" for an encrypted store
};

// Writes the encrypted backup container of the store at `db_path` to
// `out_path` (online snapshot first) and returns its statistics; throws with
// the message shown to the user (an empty passphrase is refused).
using BackupWriter = std::function<BackupStats(const std::string& db_path, const std::string& out_path,
                                               const std::string& passphrase, const std::string& engine_version)>;

struct StoreSecrets {
  std::string passphrase;    // "" when no key source gives one
  std::string recovery_key;  // "" when none is set
};

// Everything the command takes from around it, so that tests and the command
// line can put their own in. default_hooks() fills every member.
struct UpdateHooks {
  // Installed version of a managed package; none when not installed.
  std::function<std::optional<std::string>(std::string_view dist)> dist_version;
  // The engine version recorded in a backup container.
  std::function<std::string()> engine_version;
  // The store's passphrase and recovery key from the environment or key command.
  std::function<StoreSecrets()> secrets_from_env;
  // Empty: no backup writer in this build (the backup step fails).
  BackupWriter write_backup;
  // Whether standard input is an interactive terminal.
  std::function<bool()> stdin_is_terminal;
  // One line of standard input without its line end; throws at end of input,
  // and platform::Interrupted at a Ctrl+C while it waits.
  std::function<std::string()> read_line;
  // The clock whose local time stamps the default backup name and whose
  // monotonic time bounds each release-file fetch (not owned).
  const orvel::base::Clock* clock = nullptr;
  // A new, private download folder named orvel-update-XXXXXX.
  std::function<std::filesystem::path()> make_download_dir;
  // Where the built-in installer unpacks packages.
  std::function<std::filesystem::path()> install_prefix;
  // The platform whose packages the built-in download takes.
  BuildPlatform build;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  long fetch_timeout_seconds = FETCH_TIMEOUT_S;
  // One installer step; for the built-in download, all its packages together.
  std::chrono::milliseconds installer_timeout{INSTALLER_TIMEOUT_S * 1000};
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;   // one downloaded package
  std::uint64_t max_expanded_bytes = std::uint64_t{4} << 30;  // all packages unpacked
};

// The hooks of the real command: compiled-in engine version, the registered
// extension version, standard streams (a Ctrl+C at a question ends the
// command: platform::Interrupted), the system clock, mkdtemp, the folder
// above the running program's bin/, this build's platform. Backup writer,
// secrets and terminal test are the process-wide ones set with
// set_command_hooks (none until then).
UpdateHooks default_hooks();

// The pieces of default_hooks() that the command line supplies.
struct CommandHooks {
  BackupWriter write_backup;
  std::function<StoreSecrets()> secrets_from_env;
  std::function<std::string()> engine_version;
  std::function<bool()> stdin_is_terminal;
};
// Installs them for default_hooks(); empty members keep the built-in default.
// Call before any thread starts.
void set_command_hooks(CommandHooks hooks);

// A host that builds the engine with its extension registers the
// extension's version here; without it "orvel-weave" counts as not installed.
void set_extension_version(std::optional<std::string> version);

// The version this program was built as.
std::string compiled_engine_version();

// ---- release manifest, versions, verification ---------------------------------
// Digit runs without their leading zeros ("" for none), one per "." piece.
using VersionKey = std::vector<std::string>;
VersionKey _version_key(std::string_view version);
int compare_versions(std::string_view a, std::string_view b);
std::pair<std::string, std::string> parse_package_filename(std::string_view filename);
NameMap parse_checksums(std::string_view text);
NameMap latest_versions(const NameMap& packages);
std::string changelog_slice(std::string_view text, std::string_view installed, std::string_view latest);
void verify_packages(const std::vector<std::filesystem::path>& paths, const NameMap& manifest);
std::optional<std::string> _dist_version(std::string_view dist, const UpdateHooks& hooks);
std::string _base_url();
// Whether a package's platform tag set (the last "-" field of its file name,
// tags joined by ".") has a tag that fits `build`: "any"; linux_<arch>;
// manylinux1, manylinux2010, manylinux2014 and manylinux_<x>_<y> for <arch>
// when the C library is at least 2.5, 2.12, 2.17 or <x>.<y>.
bool platform_tag_fits(std::string_view tags, const BuildPlatform& build);
// The one file of the manifest that is `dist` at `version` and fits `build`
// (a release may list one per platform). Throws UpdateError when none or
// several fit.
std::string pick_package_file(const NameMap& packages, std::string_view dist, std::string_view version,
                              const BuildPlatform& build);

// ---- check ------------------------------------------------------------------------
// The whole fetch, connection included, gets `timeout_seconds` on `clock`
// (the system clock when none); a Ctrl+C ends it (platform::Interrupted).
std::string fetch_text(const std::string& url, long timeout_seconds = FETCH_TIMEOUT_S,
                       const orvel::base::Clock* clock = nullptr);
Status _collect_status(const UpdateHooks& hooks);
UpdateList _updates_needed(const Status& status);
std::optional<std::string> _fetch_changelog_slice(const Status& status, const UpdateHooks& hooks);
int run_check(const UpdateOptions& args, const UpdateHooks& hooks);

// ---- download, install, entry ------------------------------------------------------
// An installer command: program, then its leading arguments (no shell).
using Command = std::vector<std::string>;
void _run_installer(const Command& cmd, std::string_view step, const UpdateHooks& hooks);
// With an installer command, its download operation fetches the pinned
// specs; without one, the built-in download fetches the manifest's file that
// fits this build for each of them from the release address, all within
// hooks.installer_timeout. A Ctrl+C ends the download (cli::Interrupted).
void _download_packages(const std::vector<std::string>& specs, const std::filesystem::path& dest,
                        const Status& status, const Command& installer_cmd, const Command& installer_args,
                        const UpdateHooks& hooks);
// With an installer command, its install operation; without one, the
// verified packages are unpacked into the installation prefix.
void _install_packages(const std::vector<std::filesystem::path>& paths, const Command& installer_cmd,
                       const Command& installer_args, const UpdateHooks& hooks);
// Moves one file over another in one rename (platform::move_into_place);
// tests put in one that fails.
using MoveFile = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
// Unpacks release packages (zip archives) into `prefix`: every entry is
// checked and written to a staging folder inside the prefix first, every
// destination folder is checked to be writable and on the staging folder's
// file system, and only then are the files moved into place. The files they
// replace are kept aside until every move has worked: a move that fails puts
// them back and removes what the release added, so the prefix is as it was.
// A Ctrl+C before the first move ends it with nothing installed
// (cli::Interrupted).
void unpack_packages(const std::vector<std::filesystem::path>& packages, const std::filesystem::path& prefix,
                     std::uint64_t max_expanded_bytes, const MoveFile& move = {});
int run_update(const UpdateOptions& args, const UpdateHooks& hooks, const Command& installer_cmd = {},
               const Command& installer_args = {});
// The `update` command: the check for --check or --json, else the update.
int run_from_args(const UpdateOptions& args);
int run_from_args(const UpdateOptions& args, const UpdateHooks& hooks);

// ---- pre-update backup gate ------------------------------------------------------
// None: go on with the update; otherwise the exit code to stop with.
std::optional<int> _backup_gate(const UpdateOptions& args, const UpdateHooks& hooks);
std::optional<int> _do_backup(const std::string& db, const std::string& out, const UpdateHooks& hooks);

}  // namespace orvel::update
