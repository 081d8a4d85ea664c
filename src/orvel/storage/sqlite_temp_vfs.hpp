#pragma once
// Where SQLite makes a connection's temporary files. By default that is the
// system's temporary folder, for every connection of the process alike; a
// connection opened through the file layer named here makes them in a folder
// of its own choosing instead (its database's folder), so a store's contents
// never leave that folder, not even in a VACUUM's rebuilt copy.
#include <string>

namespace orvel::storage::sqlite {

// The name of an SQLite file layer (VFS) that is the default one in all but
// one thing: each temporary file is made in `folder` (an absolute path),
// under a random name that the default layer removes from the folder as soon
// as the file is open, so nothing of it is left there once it is closed or
// the process ends. Registered on first use and kept for the life of the
// process, one per folder. Throws SqliteError when SQLite cannot register it.
const char* temp_files_in(const std::string& folder);

}  // namespace orvel::storage::sqlite
