// The backup offered before an update downloads anything.
#include <ctime>

#include "orvel/base/text.hpp"
#include "orvel/base/time.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/update/update.hpp"
#include "orvel/update/update_internal.hpp"

namespace orvel::update {
namespace {

// "orvel-backup-YYYYmmdd-HHMMSS.orvelbak" in local time: a bare name, so the
// container lands in the working directory.
std::string default_backup_name(const orvel::base::Clock& clock) {
  const std::time_t seconds = static_cast<std::time_t>(clock.now().us / 1000000);
  // The command runs on one thread, so localtime's shared result is safe here.
  const std::tm local = *std::localtime(&seconds);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("orvel-backup-") + stamp + ".orvelbak";
}

std::string gate_ask(const UpdateHooks& hooks, std::string_view prompt) {
  *hooks.out << prompt << std::flush;
  return hooks.read_line();
}

}  // namespace

std::optional<int> _backup_gate(const UpdateOptions& args, const UpdateHooks& hooks) {
  if (args.no_backup) {
    detail::put_line(hooks.out, _SKIP_BACKUP_WARNING);
    return std::nullopt;
  }
  const bool interactive = hooks.stdin_is_terminal && hooks.stdin_is_terminal();
  std::optional<std::string> db = args.db;
  std::optional<std::string> out = args.backup_out;
  if (!out) {
    if (!interactive) {
      detail::put_line(hooks.err,
                       "[error] cannot ask about the pre-update backup (no interactive terminal). Rerun with --db "
                       "<store> --backup-out <file> to back up first, or --no-backup to skip. Nothing was changed.");
      return EXIT_ERROR;
    }
    const std::string answer =
        orvel::base::py_lower(orvel::base::py_strip(gate_ask(hooks, "Back up your store first? [Y/n] ")));
    if (answer.rfind('n', 0) == 0) {
      detail::put_line(hooks.out, _SKIP_BACKUP_WARNING);
      return std::nullopt;
    }
    out = default_backup_name(hooks.clock ? *hooks.clock : orvel::base::system_clock());
  }
  if (!db) {
    if (!interactive) {
      detail::put_line(hooks.err,
                       "[error] --backup-out needs the store path too: add --db <store>. Nothing was changed.");
      return EXIT_ERROR;
    }
    db = std::string(orvel::base::py_strip(gate_ask(hooks, "Path to the store to back up (--db): ")));
    if (db->empty()) {
      detail::put_line(hooks.err, "[error] no store path given. Nothing was changed.");
      return EXIT_ERROR;
    }
  }
  return _do_backup(*db, *out, hooks);
}

std::optional<int> _do_backup(const std::string& db, const std::string& out, const UpdateHooks& hooks) {
  BackupStats stats;
  try {
    const StoreSecrets secrets = hooks.secrets_from_env ? hooks.secrets_from_env() : StoreSecrets{};
    if (!hooks.write_backup) throw UpdateError("this build has no backup writer");
    stats = hooks.write_backup(db, out, secrets.passphrase, hooks.engine_version ? hooks.engine_version() : "");
  } catch (const platform::Interrupted&) {
    // A Ctrl+C is no failure of the backup: it ends the command.
    throw;
  } catch (const std::exception& e) {
    // So is any failure while the interrupt flag is up: a wait that the
    // signal ended (a probe's, a key command's, a snapshot's) fails in its
    // own way.
    platform::check_interrupt();
    detail::put_line(hooks.err, std::string("[error] backup failed: ") + e.what() + ". The update was NOT started.");
    return EXIT_ERROR;
  }
  detail::put_line(hooks.out, "[ok] backup written: " + std::to_string(stats.node_count) + " nodes and " +
                                  std::to_string(stats.edge_count) + " edges to " + out);
  std::string doors;
  for (std::size_t i = 0; i < stats.doors.size(); ++i) doors += (i ? " or your " : "") + stats.doors[i];
  detail::put_line(hooks.out, "[note] it opens with your " + doors + ".");
  return std::nullopt;
}

}  // namespace orvel::update
