// The commands' side of the store lock.
#include "orvel/maintenance/store_claim.hpp"

#include <vector>

#include "orvel/platform/console.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "orvel/storage/store_files.hpp"
#include "orvel/storage/store_kind.hpp"

namespace orvel::maintenance {

std::string store_refusal(const storage::StoreInUse& in_use, std::string_view nothing_done) {
  const storage::StoreLockHolder& holder = in_use.holder();
  std::string advice;
  if (holder.is_daemon())
    advice = "stop it first with 'orvel stop'";
  else if (holder.pid == 0)
    advice = "stop Orvel first with 'orvel stop', or let the other command finish";
  else
    advice = "let it finish first";
  return "[error] " + std::string(in_use.what()) + ": " + advice + "; " + std::string(nothing_done) + ".";
}

StoreClaim claim_store(const std::filesystem::path& db_path, std::string_view command,
                       std::string_view nothing_done, StoreUse use) {
  StoreClaim claim;
  const auto refuse = [&](const std::string& why) {
    claim.refusal = "[error] " + why + "; " + std::string(nothing_done) + ".";
  };
  try {
    // A path whose links go round or run too long: nothing can be made
    // through it, and nothing is (said of the path as given).
    (void)storage::StoreLock::lock_path(db_path);
  } catch (const platform::FileError& exc) {
    refuse(exc.what());
    return claim;
  }
  // Checked, locked and opened under one path, so that no spelling (a `..`
  // after a folder not made yet) lands the store anywhere but where it was
  // checked.
  claim.path = storage::StoreLock::resolved_path(db_path);
  // Another store's companion (its log, its lock, its cold tier, which is an
  // SQLite file itself), or a lock that a process holds, is no store to make
  // or fill, and no lock is made beside it.
  if (const auto companion = storage::companion_of_a_store(claim.path, db_path)) {
    refuse(companion->describe(db_path) + ", not a store of its own");
    return claim;
  }
  // A file with another name would have a second log, index and lock under
  // that name, and a second writer through it. Every writer looks again as
  // it opens the store (the store's connection refuses it too).
  if (auto linked = storage::store_file_with_other_names(claim.path, db_path)) {
    claim.refusal = "[error] " + std::string(storage::StoreFileLinked(std::move(*linked)).what()) + ".";
    return claim;
  }
  // Another program's database is no store to fill: the store's tables
  // would go in beside its own.
  if (use == StoreUse::Fills) {
    storage::StoreKind kind;
    try {
      kind = storage::store_kind(claim.path, db_path);
    } catch (const storage::StoreUnreadable& exc) {
      refuse(exc.what());
      return claim;
    } catch (const storage::sqlite::SqliteError& exc) {
      platform::check_interrupt();  // a wait on its lock that Ctrl+C ended
      refuse(db_path.string() + " could not be read to tell whether it is an Orvel store (" + exc.what() + ")");
      return claim;
    }
    if (kind.is == storage::StoreKind::Is::foreign) {
      refuse(storage::not_a_store_text(db_path, kind.tables));
      return claim;
    }
  } else {
    // Nor one to rewrite: it is said to be no store, not a store without a
    // key. What cannot be read here is left to the command, as before.
    try {
      const storage::StoreKind kind = storage::store_kind(claim.path, db_path);
      if (kind.is == storage::StoreKind::Is::foreign) {
        refuse(storage::not_a_store_text(db_path, kind.tables));
        return claim;
      }
    } catch (const storage::StoreUnreadable&) {
    } catch (const storage::sqlite::SqliteError&) {
      platform::check_interrupt();
    }
  }
  try {
    claim.lock = storage::StoreLock::claim(claim.path, "orvel " + std::string(command));
  } catch (const storage::StoreInUse& in_use) {
    claim.refusal = store_refusal(storage::StoreInUse(db_path, in_use.holder()), nothing_done);
  } catch (const platform::FileError& exc) {
    refuse(exc.what());
  }
  return claim;
}

}  // namespace orvel::maintenance
