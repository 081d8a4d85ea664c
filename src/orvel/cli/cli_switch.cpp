// The switch command.
#include "orvel/cli/cli_switch.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "orvel/cli/service.hpp"
#include "orvel/embeddings/worker_provider.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/interchange/foreign.hpp"
#include "orvel/interchange/switch.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/maintenance/store_claim.hpp"
#include "orvel/security/crypto/storage_key_source.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_lock.hpp"
#include "orvel/storage/store_kind.hpp"

namespace orvel::cli {

namespace {

const SwitchSource* switch_source(const std::string& key) {
  for (const auto& source : _SWITCH_SOURCE_TABLE)
    if (source.key == key) return &source;
  return nullptr;
}

std::unique_ptr<interchange::MemoryWriter> default_switch_writer(
    const Options& args, const std::shared_ptr<storage::StoreLock>& store_lock) {
  if (args.wire) return interchange::WireWriter::connect(args.discovery_dir);
  return _open_store_writer(args, "sentence-transformers", store_lock);
}

// "[error] N record(s) failed:" and the first 20 failures, on standard error.
void print_failures(const std::vector<std::string>& failures) {
  platform::complain("");
  platform::complain("[error] " + std::to_string(failures.size()) + " record(s) failed:");
  const std::size_t shown = std::min<std::size_t>(failures.size(), 20);
  for (std::size_t i = 0; i < shown; ++i) platform::complain("  " + failures[i]);
  if (failures.size() > 20) platform::complain("  ... and " + std::to_string(failures.size() - 20) + " more");
}

int switch_dry_run(const Options& args, const std::vector<interchange::MemoryRecord>& records, long long cap,
                   const storage::ReadLimits& limits) {
  const std::string& system = *args.source_system;
  // What the run would leave out for the export's caps, as the store it
  // writes refuses it: each record's memory as the run would remember it.
  interchange::SwitchOptions run;
  run.include_deleted = args.include_deleted;
  run.max_records = cap;
  std::set<const interchange::MemoryRecord*> too_large;
  std::vector<std::string> too_large_lines;
  for (const auto& sent : interchange::_remembered_records(records, run)) {
    server::RememberRequest request;
    request.content = sent.text;
    request.context = sent.context;
    if (const auto limit = server::OrvelEngine::remember_export_refusal(
            request, embeddings::SentenceTransformersProvider::DEFAULT_MODEL_DIMENSION, limits)) {
      too_large.insert(sent.record);
      too_large_lines.push_back(interchange::_too_large_line(*sent.record, *limit));
    }
  }
  const auto gone = interchange::effective_deletions(records);
  std::map<std::string, long long> skipped{{"deleted", 0}, {"content_absent", 0}, {"empty", 0}};
  long long importable = 0, revisions = 0;
  const long long total = static_cast<long long>(records.size());
  // The records a run would handle: the first `cap` (all but the last |cap| for a negative one).
  const long long kept = total > cap ? (cap >= 0 ? cap : std::max(0LL, total + cap)) : total;
  for (long long i = 0; i < kept; ++i) {
    const auto& record = records[static_cast<std::size_t>(i)];
    if (const auto reason = interchange::_should_skip(record, args.include_deleted, &gone)) {
      ++skipped[*reason];
      continue;
    }
    if (too_large.contains(&record)) continue;
    ++importable;
    if (record.supersedes && !record.supersedes->empty()) ++revisions;
  }
  platform::say("Dry run: " + system + " store at " + *args.path);
  platform::say("  read        : " + std::to_string(total) + " records");
  platform::say("  would import: " + std::to_string(importable) + " memories");
  platform::say("  revisions   : " + std::to_string(revisions) + " would be carried across as supersessions");
  if (skipped["deleted"])
    platform::say("  left behind : " + std::to_string(skipped["deleted"]) +
        " marked deleted by the source (--include-deleted brings them in retracted)");
  if (skipped["content_absent"])
    platform::say("  left behind : " + std::to_string(skipped["content_absent"]) + " listed without their text");
  if (skipped["empty"]) platform::say("  left behind : " + std::to_string(skipped["empty"]) + " empty records");
  for (const auto& line : too_large_lines) platform::say("  left behind : " + line);
  if (total > cap) platform::say("  [notice] the cap (" + std::to_string(cap) + ") would bind; a real run would be INCOMPLETE");
  platform::say("");
  platform::say("Nothing was written.");
  return 0;
}

}  // namespace

std::unique_ptr<interchange::MemoryWriter> _open_store_writer(const Options& args,
                                                              const std::string& embedding_provider,
                                                              std::shared_ptr<storage::StoreLock> store_lock) {
  return interchange::EngineWriter::open(args.db.value_or(std::string()), embedding_provider,
                                         [](const std::string& recovery_key) {
                                           if (!_show_recovery_key("[important] the new store is encrypted. Save "
                                                                   "this recovery key somewhere safe. It is the "
                                                                   "only way back in if the hardware changes:",
                                                                   recovery_key, false))
                                             throw RecoveryKeyNotShown();
                                         },
                                         std::move(store_lock));
}

namespace {

// Whether the store at `file` (no process has it open) holds a memory; a
// store that cannot be read holds what it holds, so it counts as one that
// does.
bool holds_a_memory(const std::filesystem::path& file) {
  try {
    // Read with its log, if one lies beside it, and no file made or folded.
    storage::sqlite::OpenOptions options;
    options.read_only = true;
    options.makes_nothing = true;
    storage::sqlite::Connection conn(file.string(), options);
    if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'nodes'")) return false;
    return conn.query_one("SELECT 1 FROM nodes LIMIT 1").has_value();
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

bool _take_back_made_store(const std::string& store, const std::string& shown, bool cut_set_up_before,
                           const std::shared_ptr<storage::StoreLock>& held) {
  std::filesystem::path file;
  try {
    file = platform::follow_links(store);
  } catch (const platform::FileError&) {
    return false;  // nothing was made through links that go round
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return false;  // nothing was made
  if (holds_a_memory(file)) return false;
  const std::string what = cut_set_up_before
                               ? "the store at " + shown + " (a set-up cut short before this switch, finished by it)"
                               : "the store this switch made at " + shown;
  // Taken away under the store's lock: the run's own, or taken again where
  // the engine let it go as it closed (and read again under it). A store
  // another process holds now stays as it is.
  std::shared_ptr<storage::StoreLock> lock = held && held->descriptor() >= 0 ? held : nullptr;
  if (!lock) {
    try {
      lock = std::make_shared<storage::StoreLock>(storage::StoreLock::acquire(store, "switch"));
    } catch (const std::exception& exc) {
      platform::complain("[warning] nothing was stored, but " + what + " stays: " + exc.what() + ".");
      return false;
    }
    if (holds_a_memory(file)) return false;
  }
  bool keyed = false;
  try {
    keyed = storage::store_kind(file).envelope;
  } catch (const std::exception&) {
    keyed = false;
  }
  std::error_code first;
  for (const char* suffix : {"-journal", "-wal", "-shm", ""}) {
    std::filesystem::remove(std::filesystem::path(file.string() + suffix), ec);
    if (ec && !first) first = ec;
  }
  if (first) {
    platform::complain("[warning] nothing was stored, and " + what + " could not be taken away again (" +
                       first.message() + "); it holds nothing that came from elsewhere, so it may be deleted.");
    return false;
  }
  lock->release_removing_lock_file();
  platform::complain("[note] nothing was stored, so " + what + " was taken away again, with its lock file" +
                     (keyed ? std::string(": the recovery key shown above opens nothing") : std::string()) + ".");
  return true;
}

void _switch_progress(long long done, long long total) {
  if (total >= 200 && (done % 100 == 0 || done == total))
    platform::complain("  ... " + std::to_string(done) + "/" + std::to_string(total));
}

int _run_switch(const Options& args, const SwitchSettings& settings) {
  const std::string system = args.source_system.value_or(std::string());
  const std::string path = args.path.value_or(std::string());
  const SwitchSource* source = switch_source(system);
  const interchange::ReaderEntry* reader = source ? interchange::find_reader_by_name(source->reader) : nullptr;
  if (!reader) return usage_error("unknown source system " + system);
  // The direct writer holds the store for the run, and hands the lock to its
  // engine; a dry run writes nothing and the wire writer goes through the
  // daemon that holds it.
  std::shared_ptr<storage::StoreLock> store_lock;
  // The store is checked, locked and opened under one path (its folders
  // resolved); the lines keep the path as the user gave it.
  Options open_args = args;
  if (!args.wire && !args.dry_run) {
    maintenance::StoreClaim claim =
        maintenance::claim_store(args.db.value_or(std::string()), "switch", "nothing was written",
                                 maintenance::StoreUse::Fills);
    if (claim.refused()) {
      platform::complain(claim.refusal);
      return 2;
    }
    if (claim.lock) store_lock = std::make_shared<storage::StoreLock>(std::move(*claim.lock));
    open_args.db = claim.path.string();
  }

  std::vector<interchange::MemoryRecord> records;
  try {
    records = _interrupted_if_stopped([&] { return reader->reader(path); });
  } catch (const platform::Interrupted&) {
    throw;
  } catch (const interchange::ReaderNotFound& exc) {
    platform::complain("[error] " + std::string(exc.what()));
    return 1;
  } catch (const std::exception& exc) {
    platform::complain("[error] could not read the " + system + " store at " + path + ": " + _failure_text(exc));
    return 1;
  }

  const long long cap = args.max_records ? *args.max_records : interchange::DEFAULT_MAX_RECORDS;
  if (args.dry_run) return switch_dry_run(args, records, cap, settings.limits);

  // A store this run makes without a key source is plaintext: it says so,
  // however the run ends.
  const std::string db = args.db.value_or(std::string());
  const std::string store = open_args.db.value_or(std::string());
  // A set-up cut short before this run is finished by it as a store it makes.
  bool cut_set_up_before = false;
  bool making_store = false;
  if (!args.wire) {
    making_store = interchange::_store_not_made(store);
    try {
      const storage::StoreKind before = storage::store_kind(platform::follow_links(store));
      cut_set_up_before = before.is == storage::StoreKind::Is::cut_set_up;
      if (before.envelope_without_schema() && security::crypto::storage_encryption_requested()) making_store = true;
    } catch (const std::exception&) {
      cut_set_up_before = false;  // the open says what is wrong
    }
  }
  const auto say_if_unencrypted = [&] {
    if (making_store && !interchange::_store_not_made(store) && !_store_is_encrypted(store))
      platform::complain(_unencrypted_store_note(db));
  };
  // A run that fails takes back the store it made when it stored nothing
  // there, as the store's file shows it: nothing in it came from elsewhere.
  const auto take_back_store = [&] {
    return making_store && _take_back_made_store(store, db, cut_set_up_before, store_lock);
  };

  // A store that exists unencrypted stays so, key source or not: said
  // before anything goes into it in clear, and before the engine's own lines.
  // Not of a store the writer sets up encrypted (one that holds only its
  // schema's stamps, an import's memories still to be encrypted), nor of one
  // it refuses; a file that is no store SQLite reads (a text file, say) is
  // not one: the open says what it is, in its one line.
  if (!args.wire && !making_store && security::crypto::storage_encryption_requested() &&
      interchange::_keyed_switch_writes_in_clear(store))
    platform::complain(_unencrypted_target_warning(db));

  std::unique_ptr<interchange::MemoryWriter> writer;
  try {
    writer = _interrupted_if_stopped(
        [&] {
          if (settings.open_writer) return settings.open_writer(open_args, store_lock);
          return default_switch_writer(open_args, store_lock);
        });
    if (!writer) throw base::Error("no writer");
  } catch (const platform::Interrupted&) {
    throw;
  } catch (const RecoveryKeyNotShown&) {
    // Said already; the envelope that the key opens was not stored.
    take_back_store();
    return 1;
  } catch (const interchange::OutdatedTarget& exc) {
    platform::complain("[error] " + std::string(exc.what()));
    return 2;
  } catch (const std::exception& exc) {
    const std::string place = args.wire ? std::string("the running engine") : "the store at " + args.db.value_or("");
    platform::complain("[error] could not open " + place + ": " + _failure_text(exc));
    take_back_store();
    return 2;
  }

  interchange::SwitchOptions options;
  options.include_deleted = args.include_deleted;
  options.max_records = cap;
  options.progress = [](std::int64_t done, std::int64_t total) { _switch_progress(done, total); };
  interchange::SwitchReport report;
  try {
    report = interchange::run_switch(records, *writer, options);
  } catch (const platform::Interrupted& stop) {
    // Stopped in a pass: what was written before stays, and the writer
    // commits it as it closes. The failures recorded before the stop are
    // said, and so is a commit that fails; the command still ends as
    // interrupted.
    if (const auto* stopped = dynamic_cast<const interchange::StopRequested*>(&stop);
        stopped && !stopped->failures.empty())
      print_failures(stopped->failures);
    try {
      writer->close();
    } catch (const std::exception& exc) {
      platform::complain("[error] " + std::string(exc.what()));
    }
    say_if_unencrypted();
    throw;
  } catch (const interchange::OutdatedTarget& exc) {
    // The daemon cannot take the run; what it took stays.
    try {
      writer->close();
    } catch (const std::exception& close_error) {
      platform::complain("[error] " + std::string(close_error.what()));
    }
    platform::complain("[error] " + std::string(exc.what()));
    return 2;
  } catch (...) {
    writer->close();
    take_back_store();
    throw;
  }
  try {
    writer->close();
  } catch (const interchange::WritesLost& exc) {
    // The writer's last commit: what it lost is a failure of this run, and
    // is not counted as stored.
    report.take_out(exc.lost());
    report.failures.push_back(std::string("close: ") + exc.what());
  } catch (const std::exception& exc) {
    report.failures.push_back(std::string("close: ") + exc.what());
  }
  if (!report.failures.empty()) take_back_store();

  if (!report.failures.empty() && report.imported == 0)
    platform::say("Switch from " + system + " IMPORTED NOTHING:");
  else if (!report.failures.empty())
    platform::say("Switch from " + system + " finished WITH ERRORS:");
  else
    platform::say("Switch from " + system + " complete:");
  for (const auto& line : report.lines()) platform::say("  " + line);
  say_if_unencrypted();
  if (report.failures.empty()) return 0;
  print_failures(report.failures);
  return 1;
}

void add_switch_handlers(CommandHandlers& handlers, const SwitchSettings& settings) {
  handlers.switch_command = [settings](const Options& args) { return _run_switch(args, settings); };
}

}  // namespace orvel::cli
