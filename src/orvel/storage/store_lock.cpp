// The store lock: a flock on "<store>.lock" that names its holder.
#include "orvel/storage/store_lock.hpp"

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"

namespace orvel::storage {

namespace fs = std::filesystem;

namespace {

// Never destroyed, as the table of held locks below: a lock let go as the
// process ends may still say why what it made stays.
const base::Logger& store_lock_logger() {
  static const auto* logger = new base::Logger(base::get_logger("orvel.storage.lock"));
  return *logger;
}

// A holder writes its note right after it took the lock; a reader that comes
// in between waits this long for it.
constexpr int NOTE_WAIT_TRIES = 50;
constexpr auto NOTE_WAIT_STEP = std::chrono::milliseconds(20);
// Someone who only looks (holder()) holds the lock shared for a moment, so a
// refused take is tried again a few times before the lock counts as taken.
constexpr int ACQUIRE_TRIES = 3;
constexpr auto ACQUIRE_STEP = std::chrono::milliseconds(25);
// A lock file that vanished under a take (a claim that made the store's
// folder takes both away as it lets go) is taken again, in a folder made
// again, this many times in all before the take is refused.
constexpr int VANISHED_TRIES = 5;

std::function<void(const fs::path&)>& take_hook() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static std::function<void(const fs::path&)>& hook = *new std::function<void(const fs::path&)>;
  return hook;
}

// Whether a take failed because the lock file or its folder went meanwhile:
// the folder is missing (ENOENT), or the lock file kept being removed by the
// holders before (EAGAIN).
bool vanished(const platform::FileError& exc) { return exc.code() == ENOENT || exc.code() == EAGAIN; }

// The folders above `lock_file` that do not exist, the nearest first.
std::vector<fs::path> missing_folders(const fs::path& lock_file) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path folder = lock_file.parent_path(); !folder.empty() && !fs::exists(fs::symlink_status(folder, ec));
       folder = folder.parent_path()) {
    missing.push_back(folder);
    if (folder == folder.root_path()) break;
  }
  return missing;
}

std::string holder_note(std::string_view program, std::int64_t pid = platform::current_pid()) {
  base::Json note = base::Json::object();
  note["pid"] = pid;
  note["program"] = std::string(program);
  return base::dumps(note) + "\n";
}

StoreLockHolder parse_note(const std::string& text) {
  StoreLockHolder holder;
  try {
    const base::Json note = base::loads(text);
    if (!note.is_object()) return holder;
    const auto pid = note.find("pid");
    if (pid != note.end() && pid->is_number_integer() && pid->get<std::int64_t>() > 0)
      holder.pid = pid->get<std::int64_t>();
    const auto program = note.find("program");
    if (program != note.end() && program->is_string()) holder.program = program->get<std::string>();
  } catch (const base::ValueError&) {
    // Empty (not written yet) or not a note of ours.
  }
  return holder;
}

// The holder of the lock file at `path`, waiting a moment for a note not
// written yet; nothing when the lock is free.
template <typename ReadNote>
std::optional<StoreLockHolder> read_holder_by(const ReadNote& held_note) {
  for (int attempt = 0;; ++attempt) {
    const auto note = held_note();
    if (!note) return std::nullopt;
    StoreLockHolder holder = parse_note(*note);
    if (holder.pid != 0 || attempt + 1 >= NOTE_WAIT_TRIES) return holder;
    std::this_thread::sleep_for(NOTE_WAIT_STEP);
  }
}

std::optional<StoreLockHolder> read_holder(const fs::path& path) {
  return read_holder_by([&] { return platform::FileLock::held_note(path); });
}

// The lock files the StoreLocks of this process hold, with how many hold
// each (a lock taken over while another handle of it lives counts twice).
// Never destroyed: a lock let go as the process ends (an engine a host keeps
// in a static object, destroyed after this table was made) still finds it.
std::mutex& held_files_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, int>& held_files() {
  static auto* files = new std::map<std::string, int>;
  return *files;
}

}  // namespace

std::string StoreLockHolder::describe() const {
  if (pid == 0) return "another process";
  const std::string process = "process " + std::to_string(pid);
  if (is_daemon()) return "the Orvel daemon (" + process + ")";
  if (program.empty()) return process;
  return "'" + program + "' (" + process + ")";
}

StoreInUse::StoreInUse(const fs::path& db_path, StoreLockHolder holder)
    : base::Error("the store " + db_path.string() + " is in use by " + holder.describe()),
      holder_(std::move(holder)) {}

fs::path StoreLock::lock_path(const fs::path& db_path) {
  // Where the store's file is, or is made (SQLite writes at the end of the
  // links): a link made before its store and the store it points at share
  // one lock. Throws the refusal of a path whose links go round.
  const fs::path target = platform::follow_links(db_path);
  // Made absolute first, then its folders resolved, so that every path to
  // the store names one file whether or not its folders exist yet: a
  // relative path none of whose folders exist would stay relative, and name
  // another file than the same path once a claim has made them.
  std::error_code ec;
  fs::path absolute = fs::absolute(target, ec);
  if (ec || absolute.empty()) absolute = target;
  fs::path real = fs::weakly_canonical(absolute, ec);
  if (ec || real.empty()) real = absolute.lexically_normal();
  real += std::string(STORE_LOCK_SUFFIX);
  return real;
}

fs::path StoreLock::resolved_path(const fs::path& db_path) {
  const std::string name = db_path.filename().string();
  std::error_code ec;
  // A path that names a folder ("db/", "db/..") is no store's: left to the
  // open to refuse, resolved whole.
  if (name.empty() || name == "." || name == "..") {
    fs::path whole = fs::weakly_canonical(fs::absolute(db_path, ec), ec);
    return ec ? db_path : whole;
  }
  const fs::path folder = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
  fs::path real = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || real.empty()) return db_path;
  return real / name;
}

StoreLock StoreLock::take(const fs::path& db_path, const fs::path& lock_file, std::string_view program,
                          bool claiming) {
  // Where SQLite makes the store (lock_path() refused links that go round).
  const fs::path store_file = claiming ? platform::follow_links(db_path) : fs::path();
  for (int round = 1;; ++round) {
    try {
      // A store that does not exist yet is claimed as well: a daemon started
      // meanwhile must not open the store a command is making. A folder that
      // vanished under an earlier round is made again by any take.
      std::vector<fs::path> made;
      if (claiming || round > 1) {
        made = missing_folders(lock_file);
        if (!made.empty()) platform::ensure_private_dir(lock_file.parent_path(), false);
      }
      for (int attempt = 1;; ++attempt) {
        if (const auto& hook = take_hook()) hook(lock_file);
        if (auto lock = platform::FileLock::try_acquire(lock_file)) {
          const bool made_file = lock->made_file();
          StoreLock held(std::move(*lock));
          held.note_held(lock_file);
          if (claiming) {
            held.made_lock_file_ = made_file;
            held.made_folders_ = std::move(made);
            held.store_file_ = store_file;
            std::error_code ec;
            held.store_was_there_ = fs::exists(fs::symlink_status(store_file, ec));
          }
          try {
            held.lock_->write_note(holder_note(program));
          } catch (const platform::FileError& exc) {
            // A claim goes on holding the store (its holder then reads as
            // "another process"); what it made goes as it lets go.
            if (!claiming) throw;
            store_lock_logger()->debug("the lock of {} names no holder: {}", db_path.string(), exc.what());
          }
          return held;
        }
        if (attempt >= ACQUIRE_TRIES) throw StoreInUse(db_path, read_holder(lock_file).value_or(StoreLockHolder{}));
        std::this_thread::sleep_for(ACQUIRE_STEP);
      }
    } catch (const platform::FileError& exc) {
      if (!vanished(exc)) throw;
      if (round >= VANISHED_TRIES) {
        store_lock_logger()->debug("the lock file of {} kept vanishing: {}", db_path.string(), exc.what());
        throw StoreInUse(db_path, read_holder(lock_file).value_or(StoreLockHolder{}));
      }
      store_lock_logger()->debug("the lock file of {} vanished while it was taken ({}); taking it again",
                                 db_path.string(), exc.what());
    }
  }
}

StoreLock StoreLock::acquire(const fs::path& db_path, std::string_view program) {
  return take(db_path, lock_path(db_path), program, false);
}

std::optional<StoreLock> StoreLock::claim(const fs::path& db_path, std::string_view program) {
  // A path no store can be made through is refused here, before anything
  // is made; only a lock file that cannot be made lets the claim go on.
  const fs::path path = lock_path(db_path);
  try {
    return take(db_path, path, program, true);
  } catch (const platform::FileError& exc) {
    if (auto holder = read_holder(path)) throw StoreInUse(db_path, std::move(*holder));
    store_lock_logger()->debug("the store {} goes unlocked: {}", db_path.string(), exc.what());
    return std::nullopt;
  }
}

std::optional<StoreLockHolder> StoreLock::holder(const fs::path& db_path) {
  return read_holder(lock_path(db_path));
}

std::optional<StoreLockHolder> StoreLock::holder_of_lock_file(const platform::Folder& folder, std::string_view name) {
  return read_holder_by([&] { return platform::FileLock::held_note(folder, name); });
}

std::optional<StoreLock> StoreLock::take_over(const fs::path& db_path, int fd, std::string_view program) {
  const fs::path lock_file = lock_path(db_path);
  auto lock = platform::FileLock::take_over(fd, lock_file);
  if (!lock) return std::nullopt;
  lock->write_note(holder_note(program));
  StoreLock held(std::move(*lock));
  held.note_held(lock_file);
  return held;
}

int StoreLock::descriptor() const noexcept { return lock_ ? lock_->descriptor() : -1; }

void StoreLock::note_held(const fs::path& lock_file) {
  std::lock_guard held(held_files_mu());
  ++held_files()[lock_file.string()];
  held_file_ = lock_file;
}

void StoreLock::forget_held() noexcept {
  if (held_file_.empty()) return;
  {
    std::lock_guard held(held_files_mu());
    const auto it = held_files().find(held_file_.string());
    if (it != held_files().end() && --it->second <= 0) held_files().erase(it);
  }
  held_file_.clear();
}

bool StoreLock::holds(const fs::path& db_path) const noexcept {
  if (!lock_ || lock_->descriptor() < 0 || held_file_.empty()) return false;
  try {
    return lock_path(db_path) == held_file_;
  } catch (...) {
    return false;
  }
}

bool StoreLock::held_in_process(const fs::path& db_path) noexcept {
  try {
    const std::string lock_file = lock_path(db_path).string();
    std::lock_guard held(held_files_mu());
    return held_files().count(lock_file) > 0;
  } catch (...) {
    return false;
  }
}

void StoreLock::hand_over(std::int64_t pid, std::string_view program) noexcept {
  if (!lock_) return;
  try {
    lock_->write_note(holder_note(program, pid));
  } catch (const std::exception& exc) {
    store_lock_logger()->debug("the store lock's note does not name its new holder yet: {}", exc.what());
  }
  made_folders_.clear();
  made_lock_file_ = false;
  store_was_there_ = true;
  lock_.reset();
  forget_held();
}

void set_store_lock_take_hook(std::function<void(const fs::path& lock_path)> hook) { take_hook() = std::move(hook); }

StoreLock::StoreLock(StoreLock&& other) noexcept
    : lock_(std::move(other.lock_)),
      held_file_(std::move(other.held_file_)),
      made_lock_file_(other.made_lock_file_),
      made_folders_(std::move(other.made_folders_)),
      store_file_(std::move(other.store_file_)),
      store_was_there_(other.store_was_there_) {
  other.lock_.reset();
  other.held_file_.clear();
  other.made_folders_.clear();
  other.made_lock_file_ = false;
  other.store_was_there_ = true;
}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    held_file_ = std::move(other.held_file_);
    other.held_file_.clear();
    made_lock_file_ = other.made_lock_file_;
    made_folders_ = std::move(other.made_folders_);
    store_file_ = std::move(other.store_file_);
    store_was_there_ = other.store_was_there_;
    other.lock_.reset();
    other.made_folders_.clear();
    other.made_lock_file_ = false;
    other.store_was_there_ = true;
  }
  return *this;
}

StoreLock::~StoreLock() { release(); }

namespace {

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

void StoreLock::take_back_made() noexcept {
  if (!made_lock_file_ && store_was_there_) return;
  try {
    if (!store_was_there_) {
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(store_file_, ec);
      if (fs::exists(status)) {
        // A store the command made keeps its lock and its folders. An empty
        // file, whose log holds nothing either, is no store: what SQLite
        // made for it goes first, then the file.
        const fs::path wal(store_file_.string() + "-wal");
        if (!fs::is_regular_file(status) || size_or_zero(store_file_) != 0 || size_or_zero(wal) != 0) return;
        for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(fs::path(store_file_.string() + suffix), ec);
        fs::remove(store_file_, ec);
      }
    }
    // The lock file goes while the lock is still held (a taker that opened it
    // meanwhile takes the lock again on a new file), then the folders made
    // for it that are empty, the store's own first.
    if (made_lock_file_ && lock_->remove_file()) {
      for (const fs::path& folder : made_folders_) {
        std::error_code ec;
        if (!fs::remove(folder, ec) || ec) break;
      }
    }
  } catch (const std::exception& exc) {
    store_lock_logger()->debug("what a claim of a store made stays: {}", exc.what());
  }
}

void StoreLock::release_removing_lock_file() noexcept {
  if (!lock_) return;
  if (!lock_->remove_file()) store_lock_logger()->debug("the lock file of a store taken away stays");
  made_lock_file_ = false;
  release();
}

void StoreLock::release() noexcept {
  if (lock_) take_back_made();
  lock_.reset();
  forget_held();
  made_folders_.clear();
  made_lock_file_ = false;
  store_was_there_ = true;
}

}  // namespace orvel::storage
