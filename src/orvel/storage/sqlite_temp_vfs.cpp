#include "orvel/storage/sqlite_temp_vfs.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sqlite3.h>

#include "orvel/storage/sqlite_db.hpp"

namespace orvel::storage::sqlite {

namespace {

// One registered layer: SQLite's own structure first, then what its calls
// need. SQLite keeps a pointer to `vfs` for as long as it is registered.
struct TempFolderVfs {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::string folder;
  std::string name;
  // Where the name of a temporary file is kept: just past the default
  // layer's part of the file's own allocation, so it lives as long as the file.
  int name_offset = 0;
};

TempFolderVfs& layer(sqlite3_vfs* vfs) { return *static_cast<TempFolderVfs*>(vfs->pAppData); }
sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return layer(vfs).base; }

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const TempFolderVfs& self = layer(vfs);
  if (name != nullptr) return self.base->xOpen(self.base, name, file, flags, out_flags);
  // No name: SQLite asks for a temporary file. It gets a random one in the
  // folder, opened exclusively (never through a link) and owner-only, and
  // removed from the folder at once (delete-on-close), as the default layer
  // does with the ones it makes in the system's temporary folder.
  char* made = reinterpret_cast<char*>(file) + self.name_offset;
  const int room = self.base->mxPathname + 2;
  std::uint64_t random = 0;
  sqlite3_randomness(static_cast<int>(sizeof random), &random);
  const int length = std::snprintf(made, static_cast<std::size_t>(room), "%s/.orvel-temp-%016llx",
                                   self.folder.c_str(), static_cast<unsigned long long>(random));
  if (length < 0 || length >= room - 1) return SQLITE_CANTOPEN;
  made[length + 1] = '\0';  // names SQLite hands over end in two zero bytes
  return self.base->xOpen(self.base, made, file,
                          flags | SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_CREATE, out_flags);
}

// Everything else is the default layer's.
int delete_file(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xDelete(base, name, sync_dir);
}
int access_file(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xAccess(base, name, flags, out);
}
int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xFullPathname(base, name, size, out);
}
void* dl_open(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xDlOpen(base, name);
}
void dl_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  base->xDlError(base, size, out);
}
using Symbol = void (*)(void);
Symbol dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xDlSym(base, handle, symbol);
}
void dl_close(sqlite3_vfs* vfs, void* handle) {
  sqlite3_vfs* base = base_of(vfs);
  base->xDlClose(base, handle);
}
int randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xRandomness(base, size, out);
}
int sleep_for(sqlite3_vfs* vfs, int microseconds) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xSleep(base, microseconds);
}
int current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xCurrentTime(base, out);
}
int last_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xGetLastError(base, size, out);
}
int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xCurrentTimeInt64(base, out);
}
int set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xSetSystemCall(base, name, call);
}
sqlite3_syscall_ptr get_system_call(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xGetSystemCall(base, name);
}
const char* next_system_call(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xNextSystemCall(base, name);
}

std::unique_ptr<TempFolderVfs> make_layer(sqlite3_vfs* base, const std::string& folder) {
  auto self = std::make_unique<TempFolderVfs>();
  self->base = base;
  self->folder = folder;
  self->name = "orvel-temp-in:" + folder;
  self->name_offset = (base->szOsFile + 7) & ~7;
  sqlite3_vfs& v = self->vfs;
  v.iVersion = base->iVersion;
  v.szOsFile = self->name_offset + base->mxPathname + 2;
  v.mxPathname = base->mxPathname;
  v.zName = self->name.c_str();
  v.pAppData = self.get();
  v.xOpen = open_file;
  v.xDelete = delete_file;
  v.xAccess = access_file;
  v.xFullPathname = full_pathname;
  v.xDlOpen = dl_open;
  v.xDlError = dl_error;
  v.xDlSym = dl_sym;
  v.xDlClose = dl_close;
  v.xRandomness = randomness;
  v.xSleep = sleep_for;
  v.xCurrentTime = current_time;
  v.xGetLastError = last_error;
  if (base->iVersion >= 2 && base->xCurrentTimeInt64) v.xCurrentTimeInt64 = current_time_int64;
  if (base->iVersion >= 3 && base->xSetSystemCall) {
    v.xSetSystemCall = set_system_call;
    v.xGetSystemCall = get_system_call;
    v.xNextSystemCall = next_system_call;
  }
  return self;
}

}  // namespace

const char* temp_files_in(const std::string& folder) {
  static std::mutex mu;
  // Never destroyed: SQLite may use a layer until the process ends.
  static auto* const layers = new std::map<std::string, std::unique_ptr<TempFolderVfs>>();
  std::lock_guard<std::mutex> held(mu);
  if (const auto found = layers->find(folder); found != layers->end()) return found->second->name.c_str();
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) throw SqliteError(SQLITE_ERROR, SQLITE_ERROR, "no default SQLite file layer");
  auto self = make_layer(base, folder);
  if (const int rc = sqlite3_vfs_register(&self->vfs, 0); rc != SQLITE_OK)
    throw SqliteError(rc, rc, std::string("could not register SQLite's file layer for ") + folder + ": " +
                                  sqlite3_errstr(rc));
  return layers->emplace(folder, std::move(self)).first->second->name.c_str();
}

}  // namespace orvel::storage::sqlite
