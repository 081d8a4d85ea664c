/*
 * Measures the disk taken by SQLite's files under one folder through a file layer (a VFS) that
 * forwards to the former default one and notes each change of length. Constructing a DiskPeak
 * installs the layer once per process and resets the shared counts. Opening a file below the
 * folder gives its handle a name; writes, truncations and size hints then report new lengths under
 * that name, and deletions take it out. The counts are shared by all connections and guarded by
 * one mutex, which the callers of their methods must hold.
 */
#include "support/disk_peak.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

namespace orvel::testing {

namespace {

// What the layer counts: the files below the watched folder, by name.
struct Counts {
  std::mutex mu;
  std::string folder;  // empty: nothing watched
  // Keyed by path, so two connections to one store count its file once.
  std::map<std::string, std::uint64_t> sizes;
  std::uint64_t total = 0;
  std::uint64_t peak = 0;
  bool watching = false;

  void set(const std::string& name, std::uint64_t size) {
    // A file opened during a watch can still be written after the watch ends; such reports are
    // dropped here.
    if (!watching) return;
    auto& held = sizes[name];
    // Replaces the file's old share of the total with its new one: at a total of 100, a file going
    // from 40 to 70 gives 130. A new name starts at 0. The old share is part of the total, so the
    // unsigned subtraction cannot wrap.
    total = total - held + size;
    held = size;
    peak = std::max(peak, total);
  }
  // Lowers the total but leaves the peak. A name that is not counted is ignored.
  void drop(const std::string& name) {
    const auto it = sizes.find(name);
    if (it == sizes.end()) return;
    total -= it->second;
    sizes.erase(it);
  }
};

Counts& counts() {
  static Counts* const c = new Counts();  // SQLite may call in until the process ends
  return *c;
}

bool watched(const Counts& c, const char* name) {
  if (!c.watching || name == nullptr) return false;
  const std::string_view path(name);
  return path.size() > c.folder.size() && path.compare(0, c.folder.size(), c.folder) == 0 &&
         path[c.folder.size()] == '/';
}

// A file opened through the layer: the default layer's file follows it in
// the same allocation.
struct File {
  sqlite3_file io;  // first: SQLite sees this
  // A raw pointer because SQLite supplies this memory and runs no constructor or destructor on it:
  // v_open sets it and x_close frees it.
  std::string* name;  // counted under it; null: not counted
  std::uint64_t size;
  bool delete_on_close;
  // The default layer's own file object starts right behind this one, in room that szOsFile
  // reserves in install().
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// Set before the layer is registered, so it is in place by the time SQLite can call any function
// here.
sqlite3_vfs* base_vfs = nullptr;

// Valid because the sqlite3_file is the first member and so shares the address of the whole
// struct.
File& file_of(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }

// Raises the length and never lowers it. With 8192 bytes held, rewriting the first 4096 changes
// nothing, while 4096 bytes written at offset 8192 make it 12288. Returning early also spares page
// rewrites the lock.
void grow(File& f, std::uint64_t end) {
  if (f.name == nullptr || end <= f.size) return;
  f.size = end;
  Counts& c = counts();
  std::lock_guard<std::mutex> hold(c.mu);
  c.set(*f.name, f.size);
}

int x_close(sqlite3_file* file) {
  File& f = file_of(file);
  const int rc = f.real()->pMethods ? f.real()->pMethods->xClose(f.real()) : SQLITE_OK;
  if (f.name != nullptr) {
    // A file that outlives its handle stays counted after the close, since it still takes up disk.
    // One opened as delete-on-close is gone by now, without v_delete having been called for it.
    if (f.delete_on_close) {
      Counts& c = counts();
      std::lock_guard<std::mutex> hold(c.mu);
      c.drop(*f.name);
    }
    delete f.name;
    f.name = nullptr;
  }
  return rc;
}
int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return file_of(file).real()->pMethods->xRead(file_of(file).real(), out, amount, offset);
}
int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File& f = file_of(file);
  const int rc = f.real()->pMethods->xWrite(f.real(), data, amount, offset);
  // The end of the write is what matters, not its amount, and a failed write is not counted.
  if (rc == SQLITE_OK) grow(f, static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(amount));
  return rc;
}
int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File& f = file_of(file);
  const int rc = f.real()->pMethods->xTruncate(f.real(), size);
  if (rc == SQLITE_OK && f.name != nullptr) {
    // Sets the length outright, unlike grow(), because a truncation is how a file gets shorter
    // while it stays in place.
    f.size = static_cast<std::uint64_t>(size);
    Counts& c = counts();
    std::lock_guard<std::mutex> hold(c.mu);
    c.set(*f.name, f.size);
  }
  return rc;
}
int x_sync(sqlite3_file* file, int flags) { return file_of(file).real()->pMethods->xSync(file_of(file).real(), flags); }
int x_file_size(sqlite3_file* file, sqlite3_int64* out) {
  return file_of(file).real()->pMethods->xFileSize(file_of(file).real(), out);
}
int x_lock(sqlite3_file* file, int level) { return file_of(file).real()->pMethods->xLock(file_of(file).real(), level); }
int x_unlock(sqlite3_file* file, int level) {
  return file_of(file).real()->pMethods->xUnlock(file_of(file).real(), level);
}
int x_check_reserved(sqlite3_file* file, int* out) {
  return file_of(file).real()->pMethods->xCheckReservedLock(file_of(file).real(), out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  File& f = file_of(file);
  const int rc = f.real()->pMethods->xFileControl(f.real(), op, arg);
  // A size hint may make the file that long.
  if (rc == SQLITE_OK && op == SQLITE_FCNTL_SIZE_HINT && f.name != nullptr) {
    // The hint is a request, so the real length is asked for instead of trusting the number in it.
    sqlite3_int64 size = 0;
    if (f.real()->pMethods->xFileSize(f.real(), &size) == SQLITE_OK) grow(f, static_cast<std::uint64_t>(size));
  }
  return rc;
}
int x_sector_size(sqlite3_file* file) { return file_of(file).real()->pMethods->xSectorSize(file_of(file).real()); }
int x_device_characteristics(sqlite3_file* file) {
  return file_of(file).real()->pMethods->xDeviceCharacteristics(file_of(file).real());
}
// The shared-memory calls are forwarded without counting, so the index that goes with a
// write-ahead log is not part of the total.
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return file_of(file).real()->pMethods->xShmMap(file_of(file).real(), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return file_of(file).real()->pMethods->xShmLock(file_of(file).real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { file_of(file).real()->pMethods->xShmBarrier(file_of(file).real()); }
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  return file_of(file).real()->pMethods->xShmUnmap(file_of(file).real(), delete_flag);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return file_of(file).real()->pMethods->xFetch(file_of(file).real(), offset, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return file_of(file).real()->pMethods->xUnfetch(file_of(file).real(), offset, page);
}

// The methods of a layer's file, as many as the default layer's file has.
sqlite3_io_methods methods_like(const sqlite3_io_methods& real) {
  sqlite3_io_methods m{};
  // SQLite reads the version to decide which methods it may call. Claiming a higher one than the
  // real file has would lead it into null entries, so the later methods are filled in under the
  // same condition.
  m.iVersion = real.iVersion;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (real.iVersion >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (real.iVersion >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

const sqlite3_io_methods* methods_for(const sqlite3_io_methods* real) {
  // One table per kind of file the default layer makes (a handful at most).
  static std::mutex mu;
  // Open files keep pointing at these tables. Map nodes do not move when others are added, and the
  // map is not freed, so the addresses stay good until the process ends.
  static auto* const tables = new std::map<const sqlite3_io_methods*, sqlite3_io_methods>();
  std::lock_guard<std::mutex> hold(mu);
  auto it = tables->find(real);
  if (it == tables->end()) it = tables->emplace(real, methods_like(*real)).first;
  return &it->second;
}

int v_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  File& f = file_of(file);
  // The memory arrives uninitialised, so every field is set before anything can fail. Null methods
  // tell SQLite that there is nothing to close if the open fails.
  f.io.pMethods = nullptr;
  f.name = nullptr;
  f.size = 0;
  f.delete_on_close = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
  const int rc = base_vfs->xOpen(base_vfs, name, f.real(), flags, out_flags);
  if (rc != SQLITE_OK || f.real()->pMethods == nullptr) return rc;
  // Set once the real open has succeeded; from here SQLite calls the layer's methods, which
  // forward to the real file.
  f.io.pMethods = methods_for(f.real()->pMethods);
  Counts& c = counts();
  std::lock_guard<std::mutex> hold(c.mu);
  if (watched(c, name)) {
    f.name = new std::string(name);
    sqlite3_int64 size = 0;
    // An existing file enters with the length it already has, so reopening a 4096-byte store
    // counts 4096 before any write.
    if (f.real()->pMethods->xFileSize(f.real(), &size) == SQLITE_OK) f.size = static_cast<std::uint64_t>(size);
    c.set(*f.name, f.size);
  }
  return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  const int rc = base_vfs->xDelete(base_vfs, name, sync_dir);
  Counts& c = counts();
  std::lock_guard<std::mutex> hold(c.mu);
  // The name leaves the total after the file is really gone; a failed delete leaves it counted.
  if (rc == SQLITE_OK && watched(c, name)) c.drop(name);
  return rc;
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) { return base_vfs->xAccess(base_vfs, name, flags, out); }
int v_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, size, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void v_dl_error(sqlite3_vfs*, int size, char* out) { base_vfs->xDlError(base_vfs, size, out); }
void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return base_vfs->xDlSym(base_vfs, handle, symbol);
}
void v_dl_close(sqlite3_vfs*, void* handle) { base_vfs->xDlClose(base_vfs, handle); }
int v_randomness(sqlite3_vfs*, int size, char* out) { return base_vfs->xRandomness(base_vfs, size, out); }
int v_sleep(sqlite3_vfs*, int microseconds) { return base_vfs->xSleep(base_vfs, microseconds); }
int v_current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int v_last_error(sqlite3_vfs*, int size, char* out) { return base_vfs->xGetLastError(base_vfs, size, out); }
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs->xCurrentTimeInt64(base_vfs, out); }
int v_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return base_vfs->xSetSystemCall(base_vfs, name, call);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs*, const char* name) {
  return base_vfs->xGetSystemCall(base_vfs, name);
}
const char* v_next_system_call(sqlite3_vfs*, const char* name) { return base_vfs->xNextSystemCall(base_vfs, name); }

// Installed once, as the default layer, for the rest of the process.
void install() {
  static std::once_flag once;
  // If this throws, the flag stays unset and the next DiskPeak tries again.
  std::call_once(once, [] {
    // Must be looked up before the registration below: afterwards the default would be this layer,
    // and each call would forward to itself without end.
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr) throw std::runtime_error("no default SQLite file layer");
    // Static because SQLite keeps the pointer after registering it.
    static sqlite3_vfs v{};
    v.iVersion = base_vfs->iVersion;
    // SQLite allocates this many bytes for each file it opens: the struct here, then the default
    // layer's own.
    v.szOsFile = static_cast<int>(sizeof(File)) + base_vfs->szOsFile;
    v.mxPathname = base_vfs->mxPathname;
    v.zName = "orvel-test-disk-peak";
    v.xOpen = v_open;
    v.xDelete = v_delete;
    v.xAccess = v_access;
    v.xFullPathname = v_full_pathname;
    v.xDlOpen = v_dl_open;
    v.xDlError = v_dl_error;
    v.xDlSym = v_dl_sym;
    v.xDlClose = v_dl_close;
    v.xRandomness = v_randomness;
    v.xSleep = v_sleep;
    v.xCurrentTime = v_current_time;
    v.xGetLastError = v_last_error;
    // The older fields exist in all versions; these are set just where the default layer has them
    // too.
    if (v.iVersion >= 2) v.xCurrentTimeInt64 = v_current_time_int64;
    if (v.iVersion >= 3) {
      v.xSetSystemCall = v_set_system_call;
      v.xGetSystemCall = v_get_system_call;
      v.xNextSystemCall = v_next_system_call;
    }
    // The 1 makes it the default, so connections that name no layer go through it.
    if (sqlite3_vfs_register(&v, 1) != SQLITE_OK) throw std::runtime_error("could not install the disk-peak layer");
  });
}

}  // namespace

DiskPeak::DiskPeak(const std::filesystem::path& folder) {
  install();
  Counts& c = counts();
  std::lock_guard<std::mutex> hold(c.mu);
  // Checked before anything is reset, so a refused second DiskPeak leaves the running count as it
  // was.
  if (c.watching) throw std::logic_error("one DiskPeak at a time");
  std::error_code ec;
  // Resolves links and relative parts so that the prefix can match the full paths SQLite passes,
  // and works for a folder that does not exist yet. If it fails, the path is used as given.
  const std::filesystem::path whole = std::filesystem::weakly_canonical(folder, ec);
  c.folder = (ec ? folder : whole).string();
  while (c.folder.size() > 1 && c.folder.back() == '/') c.folder.pop_back();
  c.sizes.clear();
  c.total = 0;
  c.peak = 0;
  c.watching = true;
}

// Ends the counting but leaves the layer installed, as open files may still point into it.
DiskPeak::~DiskPeak() {
  Counts& c = counts();
  std::lock_guard<std::mutex> hold(c.mu);
  c.watching = false;
  c.folder.clear();
}

std::uint64_t DiskPeak::peak() const {
  Counts& c = counts();
  std::lock_guard<std::mutex> hold(c.mu);
  return c.peak;
}

// Asks the file system directly, so it needs no DiskPeak. A missing file sets the error code and
// adds nothing instead of throwing.
std::uint64_t store_and_log_bytes(const std::filesystem::path& db) {
  std::uint64_t bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(db.string() + suffix, ec);
    if (!ec) bytes += size;
  }
  return bytes;
}

// Can fall when files are cut or removed, unlike peak().
std::uint64_t DiskPeak::now() const {
  Counts& c = counts();
  std::lock_guard<std::mutex> hold(c.mu);
  return c.total;
}

}  // namespace orvel::testing
