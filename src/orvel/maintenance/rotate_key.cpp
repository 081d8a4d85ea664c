/*
 * Re-encrypts a store under a new data key and then checks, from the file itself, that the
 * passphrase and the new recovery key both open it. The outer command turns away a running daemon
 * and claims the store, then the inner one unlocks it, estimates the work and runs the scheduler
 * with a progress printer attached. Failures before the commit are reported as rolled back, while
 * those found by the later check leave the new key in place. The old manager is locked before the
 * check starts, so the check has to unlock the store afresh.
 */
#include "orvel/maintenance/rotate_key.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "orvel/base/digest.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/maintenance/passphrase.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/unlock.hpp"
#include "orvel/maintenance/store_claim.hpp"
#include "orvel/storage/store_kind.hpp"
#include "orvel/storage/store_setup.hpp"

namespace orvel::maintenance {

namespace fs = std::filesystem;
using maintenance::MaintenanceHooks;
using maintenance::SecureBuffer;

namespace {

// One fixed progress message. `field` picks which of the callback's two numbers goes between
// `before` and `after`; when it is empty, no number is printed.
struct PhaseLine {
  std::string_view phase;
  std::string_view before;  // text before the placeholder (all of it when there is none)
  std::string_view field;   // "", "total" or "current"
  std::string_view after;
};

// Phases that print one line each time they are reported. A phase found neither here nor in
// kStridePhases is dropped silently, so a new scheduler phase needs an entry to be seen.
constexpr PhaseLine kPhaseLines[] = {
    {"decrypt_nodes_begin", "reading ", "total", " memories under the old key"},
    {"decrypt_edges_begin", "reading ", "total", " links"},
    {"decrypt_embeddings_done", "read ", "current", " sealed vectors"},
    {"decrypt_siblings_done", "read ", "current", " companion values"},
    {"derive_new_dek", "new data key made; re-encrypting everything under it", "", ""},
    {"reencrypt_nodes_begin", "re-encrypting ", "total", " memories"},
    {"reencrypt_edges_begin", "re-encrypting ", "total", " links"},
    {"reencrypt_embeddings_done", "re-sealed ", "current", " vectors"},
    {"write_metadata", "writing the new key envelope", "", ""},
    {"commit", "committing: all of it or none of it", "", ""},
    {"committed", "committed", "", ""},
    {"commit_siblings_begin", "committing ", "total", " companion store(s)"},
    {"commit_siblings_done", "companion stores committed", "", ""},
};

// Phases reported again and again as records go by. Each name must equal its "_begin" phase above
// without that suffix, since the start time is stored under that stem; otherwise the lines lose
// their time estimate.
constexpr std::string_view kStridePhases[] = {"decrypt_nodes", "decrypt_edges", "reencrypt_nodes", "reencrypt_edges"};


std::unique_ptr<storage::sqlite::Connection> open_read_only(const fs::path& db_path) {
  storage::sqlite::OpenOptions o;
  o.read_only = true;
  o.busy_timeout_ms = 10'000;
  return std::make_unique<storage::sqlite::Connection>(db_path.string(), o);
}

}  // namespace

std::string render_duration(double seconds) {
  // Written as a negated comparison so that NaN, which fails every ordering test, ends here too
  // and never reaches the integer cast.
  if (!(seconds >= 1.0)) return "<1s";
  // Rounding comes before the unit is chosen, so 59.6 becomes 60 and prints as "~1m", not "~60s".
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  const auto whole = static_cast<std::int64_t>(std::nearbyint(seconds));
  if (whole < 60) return fmt::format("~{}s", whole);
  if (whole < 3600) {
    const std::int64_t m = whole / 60, s = whole % 60;
    return s == 0 ? fmt::format("~{}m", m) : fmt::format("~{}m{:02}s", m, s);
  }
  // 3900 seconds give 1 hour and 300 / 60 = 5 minutes, "~1h05m". 3659 seconds print as "~1h00m",
  // the last 59 being cut off, not rounded.
  return fmt::format("~{}h{:02}m", whole / 3600, (whole % 3600) / 60);
}

double estimate_seconds(std::int64_t records) {
  // At 6000 records a second, 24000 records give 4.0 seconds. A negative count gives 0, which is
  // later shown as "<1s".
  return std::max(0.0, static_cast<double>(records) / static_cast<double>(RECORDS_PER_SECOND));
}

Counts _counts(const fs::path& db_path) {
  try {
    auto conn = open_read_only(db_path);
    // A COUNT query without grouping returns exactly one row, so the first column can be read
    // without a test for a missing row.
    auto one = [&](const char* sql) { return std::get<std::int64_t>(conn->query_one(sql)->at(0)); };
    Counts c;
    c.nodes = one("SELECT COUNT(*) FROM nodes");
    c.edges = one("SELECT COUNT(*) FROM edges");
    c.vectors = one("SELECT COUNT(*) FROM nodes WHERE embedding IS NOT NULL");
    return c;
  } catch (const storage::sqlite::SqliteError&) {
    // One failed query discards the counts already taken. The result is therefore complete or all
    // -1, which lets rotate_store test `nodes` alone.
    return Counts{};
  }
}

void _Progress::_say(std::string_view text) { _err << _TAG << ' ' << text << std::endl; }

// Called by the scheduler through the lambda in rotate_store. Per-record phases go to _stride,
// which thins them out; the others are looked up in kPhaseLines and printed at once.
void _Progress::operator()(std::string_view phase, std::int64_t current, std::int64_t total) {
  if (std::find(std::begin(kStridePhases), std::end(kStridePhases), phase) != std::end(kStridePhases)) {
    _stride(phase, current, total);
    return;
  }
  const auto* line = std::find_if(std::begin(kPhaseLines), std::end(kPhaseLines),
                                  [&](const PhaseLine& l) { return l.phase == phase; });
  if (line == std::end(kPhaseLines)) return;
  // A store without companion values gets no "read 0 companion values" line.
  if (phase == "decrypt_siblings_done" && current == 0) return;
  constexpr std::string_view kBegin = "_begin";
  // Starts the clock and resets the tenths for the phase that follows: "decrypt_nodes_begin" is
  // filed as "decrypt_nodes", the name _stride looks up. The size test keeps the stem from being
  // empty.
  if (phase.size() > kBegin.size() && phase.ends_with(kBegin)) {
    const std::string stem(phase.substr(0, phase.size() - kBegin.size()));
    _phase_started[stem] = _clock.monotonic();
    _last_tenth[stem] = 0;
  }
  std::string text(line->before);
  if (line->field == "total") text += std::to_string(total);
  if (line->field == "current") text += std::to_string(current);
  text += line->after;
  _say(text);
}

void _Progress::_stride(std::string_view phase, std::int64_t current, std::int64_t total) {
  // An empty phase has no tenths to show, and the division below needs a total other than zero.
  if (total <= 0) return;
  // Integer division gives the number of whole tenths done. With a total of 250, record 24 gives
  // 240 / 250 = 0 and prints nothing, while record 25 gives 1 and prints. When one report jumps
  // several tenths, a single line covers them.
  const std::int64_t tenth = current * 10 / total;
  auto last = _last_tenth.find(phase);
  if (tenth <= (last == _last_tenth.end() ? 0 : last->second)) return;
  _last_tenth[std::string(phase)] = tenth;
  std::string eta;
  if (auto started = _phase_started.find(phase); started != _phase_started.end() && current > 0) {
    // The floor of one microsecond keeps the rate finite when the clock has not moved. For 1000 of
    // 4000 records after 2 seconds the rate is 500 a second, so the remaining 3000 need 6 seconds
    // and the line ends in "about ~6s left".
    const double elapsed = std::max(_clock.monotonic() - started->second, 0.000001);
    const double rate = static_cast<double>(current) / elapsed;
    eta = ", about " + render_duration(static_cast<double>(total - current) / rate) + " left";
  }
  _say(fmt::format("  {}/{}{}", current, total, eta));
}

// Supplies the sample that both doors must decrypt. The id is returned with the sealed text
// because decrypt_record is given both. An empty table, or a column that is not text, gives
// nothing.
std::optional<std::pair<std::string, std::string>> _one_record(const fs::path& db_path) {
  try {
    auto conn = open_read_only(db_path);
    auto row = conn->query_one("SELECT id, data FROM nodes LIMIT 1");
    if (!row) return std::nullopt;
    const auto* id = std::get_if<std::string>(&(*row)[0]);
    const auto* data = std::get_if<std::string>(&(*row)[1]);
    if (id == nullptr || data == nullptr) return std::nullopt;
    return std::make_pair(*id, *data);
  } catch (const storage::sqlite::SqliteError&) {
    return std::nullopt;
  }
}

// Tries each way in with a manager of its own and records the outcome instead of throwing on an
// ordinary failure, so a broken passphrase door does not stop the recovery key from being tried.
// Both doors start as not opened and are marked only after the unlock and the sample read have
// succeeded.
std::array<DoorResult, 2> _prove_both_doors(const fs::path& db_path, std::string_view passphrase,
                                            const std::string& recovery_key_display,
                                            const storage::StorageEncryptionOptions& encryption) {
  const auto sample = _one_record(db_path);
  std::optional<std::string> by_passphrase;
  std::array<DoorResult, 2> doors{DoorResult{"passphrase", false, ""}, DoorResult{"recovery key", false, ""}};
  auto read_sample = [&](const storage::StorageEncryptionManager& m) -> std::optional<std::string> {
    // In a store without a usable sample both reads give nothing and compare equal, so unlocking
    // alone then decides whether a door opened.
    if (!sample) return std::nullopt;
    return m.decrypt_record(sample->second, "nodes", sample->first).get_str();
  };
  try {
    auto m = storage::unlock_from_db_metadata(db_path, storage::Password(passphrase),
                                              std::make_shared<storage::StorageEncryptionManager>(encryption));
    struct LockOnExit {
      storage::StorageEncryptionManager& m;
      ~LockOnExit() { m.lock(); }
    } lock_on_exit{*m};
    by_passphrase = read_sample(*m);
    doors[0].opened = true;
  } catch (const std::exception& e) {
    platform::check_interrupt();  // no verdict on the door either way
    doors[0].detail = e.what();
  }
  // Read again here, after the commit, because the map held by rotate_store still has the recovery
  // envelope from before the rotation.
  const auto meta = maintenance::_meta(db_path);
  const auto envelope = meta.find("wrapped_dek_recovery");
  try {
    if (envelope == meta.end() || envelope->second.empty()) {
      doors[1].detail = "the store carries no recovery envelope";
    } else {
      storage::StorageEncryptionManager m(encryption);
      struct LockOnExit {
        storage::StorageEncryptionManager& m;
        ~LockOnExit() { m.lock(); }
      } lock_on_exit{m};
      m.unlock_from_recovery(recovery_key_display, base::base64_decode(envelope->second));
      const auto by_recovery = read_sample(m);
      // Compared only if the passphrase door opened; otherwise there is no first reading, and the
      // recovery key is judged on its own.
      if (doors[0].opened && by_passphrase != by_recovery) {
        doors[1].detail = "the two doors read different plaintext from the same record";
      } else {
        doors[1].opened = true;
      }
    }
  } catch (const std::exception& e) {
    doors[1].detail = e.what();
  }
  return doors;
}

int rotate_store(const fs::path& db_path, const RotateStoreOptions& options) {
  return rotate_store(db_path, options, maintenance::default_hooks());
}

int rotate_store(const fs::path& db_path, const RotateStoreOptions& options, const MaintenanceHooks& hooks) {
  std::ostream& out = options.out != nullptr ? *options.out : *hooks.out;
  std::ostream& err = options.err != nullptr ? *options.err : *hooks.err;
  const auto meta = maintenance::_meta(db_path);
  if (meta.empty()) {
    err << "[error] no memory store at " << db_path.string() << "." << std::endl;
    return 1;
  }
  const auto wrapped = meta.find("wrapped_dek");
  if (wrapped == meta.end() || wrapped->second.empty()) {
    if (meta.contains(std::string(storage::SEAL_OWED_META_KEY))) {
      err << "[error] " << storage::seal_owed_unencrypted_text(db_path, storage::store_kind(db_path))
          << ", so there is no data key to rotate yet; "
          << "nothing was changed." << std::endl;
      return 1;
    }
    err << "[error] this memory is not encrypted, so there is no data key to rotate." << std::endl;
    return 1;
  }
  std::optional<SecureBuffer> current;
  if (options.passphrase) {
    // A passphrase given by the caller rules out both the key source and the prompt. Without one
    // the key source is asked first, and the terminal only if that gives nothing and the options
    // allow it.
    current = SecureBuffer(security::crypto::ByteView(*options.passphrase));
  } else {
    current = maintenance::key_source_passphrase();
    if (!current && options.prompt && hooks.prompt_passphrase) current = hooks.prompt_passphrase();
  }
  const auto manager =
      maintenance::unlock_for_command(db_path, current, "your passphrase is needed to rotate the data key", hooks, err);
  if (!manager) return 1;

  const Counts counts = _counts(db_path);
  if (counts.nodes < 0) {
    err << _TAG << " record count unknown (store not readable read-only); proceeding." << std::endl;
  } else {
    // Vectors are added on top of their nodes because they are sealed separately: 12000 nodes,
    // 3000 links and 9000 vectors make 24000 records, announced as "~4s".
    const std::int64_t records =
        std::max<std::int64_t>(counts.nodes, 0) + std::max<std::int64_t>(counts.edges, 0) +
        std::max<std::int64_t>(counts.vectors, 0);
    err << _TAG << ' ' << counts.nodes << " memories, " << counts.edges << " links and up to " << counts.vectors
        << " sealed vectors to re-encrypt; about " << render_duration(estimate_seconds(records))
        << ". Nothing is written until the end, and the end is one step: interrupted, your memory stays on its old "
           "key."
        << std::endl;
  }

  const auto uuid = meta.find("instance_uuid");
  // Turns true once the banner is out. If the rotation then fails, key_never_stored tells the user
  // to disregard the key just printed.
  bool key_shown = false;
  auto scheduler = maintenance::command_scheduler(
      db_path, manager, *current, uuid != meta.end() ? uuid->second : std::string(), hooks,
      [&](const std::string& key) {
        hooks.print_recovery_banner(key, "DATA KEY ROTATED -- NEW RECOVERY KEY:");
        key_shown = true;
      });
  const base::Clock& clock = *hooks.encryption.clock;
  // The same clock times the whole run and feeds the progress printer. It starts after the unlock,
  // so time spent typing a passphrase is not counted.
  const double started = clock.monotonic();
  storage::StorageRotationRecord record;
  const auto key_never_stored = [&] {
    if (key_shown) {
      err << "[error] the recovery key shown above was never stored and opens nothing: keep your old one."
          << std::endl;
    }
  };
  const auto rolled_back_by_interrupt = [&] {
    err << "[note] interrupted: the rotation was rolled back. Your memory is still on its old key; your passphrase "
           "and recovery key still work."
        << std::endl;
    key_never_stored();
  };
  try {
    _Progress progress(err, clock);
    record = scheduler->rotate_dek("user", [&progress](std::string_view phase, std::int64_t cur, std::int64_t total) {
      progress(phase, cur, total);
    });
  } catch (const storage::StorageEncryptionError& e) {
    // There is no scope guard here as in the passphrase change, so each handler locks the manager
    // itself. A new handler must do the same before it returns or throws.
    manager->lock();
    // A key command or probe that the signal ended fails in its own way.
    if (platform::interrupt_requested()) {
      rolled_back_by_interrupt();
      throw platform::Interrupted();
    }
    err << "[error] the rotation failed and was rolled back: " << e.what()
        << ". Your memory is still on its old key; your passphrase and recovery key still work." << std::endl;
    key_never_stored();
    return 1;
  } catch (const platform::Interrupted&) {
    manager->lock();
    rolled_back_by_interrupt();
    throw;
  } catch (...) {
    // Any other exception passes on unchanged and without the rolled-back message, since its type
    // tells nothing about how far the rotation got.
    manager->lock();
    throw;
  }
  // Must come before the proof below: with the old manager locked, the doors are tested against
  // what was written to the file.
  manager->lock();
  out << "[ok] your memory is now encrypted under a new data key (" << record.records_affected << " records in "
      << render_duration(clock.monotonic() - started) << ")." << std::endl;

  bool failed = false;
  std::array<DoorResult, 2> doors;
  try {
    doors = _prove_both_doors(db_path, current->str(), record.recovery_key_display.value_or(""), hooks.encryption);
  } catch (const platform::Interrupted&) {
    err << "[note] interrupted after the rotation was committed: your memory is on its new data key and the "
           "recovery key above is its new one; the check that your passphrase and that key open it did not run."
        << std::endl;
    throw;
  }
  for (const DoorResult& door : doors) {
    if (door.opened) {
      out << "[ok] verified: your " << door.door << " opens the memory." << std::endl;
    } else {
      err << "[error] your " << door.door << " did NOT open the memory after the rotation: " << door.detail
          << std::endl;
      // Only noted, so that the other door is still reported. The exit code becomes 1 although the
      // new data key stays in force, so 1 does not mean that the store is unchanged.
      failed = true;
    }
  }
  if (failed) {
    err << "[error] keep the recovery key above. Do not start Orvel until you have a backup that verifies: orvel "
           "verify --in <file>."
        << std::endl;
    return 1;
  }
  // The closing advice goes to the hooks' output even when the caller passed a stream of its own
  // for the "[ok]" lines.
  std::ostream& notes = *hooks.out;
  notes << "[important] this cannot reach a copy of your memory file taken before now: that copy still opens with your "
           "OLD recovery key. What you store from now on is under a key that copy never had."
        << std::endl;
  notes << "[important] backups you already made still open with your OLD passphrase and OLD recovery key, and always "
           "will. Make a fresh backup now so a recent one carries the new key:"
        << std::endl;
  notes << "    orvel backup --db " << db_path.string() << " --out <file>" << std::endl;
  return 0;
}

int rotate(const std::optional<std::string>& data_dir) { return rotate(data_dir, maintenance::default_hooks()); }

int rotate(const std::optional<std::string>& data_dir, const MaintenanceHooks& hooks) {
  if (hooks.daemon_answers && hooks.daemon_answers(data_dir)) {
    maintenance::write_daemon_refusal(*hooks.err, "rotate the data key");
    return 2;
  }
  const fs::path db_path = hooks.store_path(data_dir);
  // The claim is a local that lives until rotate_store has returned, proof included. rotate_store
  // takes no lock itself, so a caller that skips this function has to keep other writers away.
  const maintenance::StoreClaim claim = maintenance::claim_store(db_path, "rotate-key", "nothing was changed");
  if (claim.refused()) {
    *hooks.err << claim.refusal << std::endl;
    return 2;
  }
  return rotate_store(db_path, RotateStoreOptions{}, hooks);
}

}  // namespace orvel::maintenance
