#pragma once
// A write to an SQLite file cut short by a kill while it was being
// committed: its rollback journal is left beside the file, hot (a read-only
// connection cannot read the file until a writable one rolls it back).
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "orvel/storage/sqlite_db.hpp"
#include "support/in_child.hpp"

namespace orvel::testing {

// Runs `sql` on `db` in a child killed before the commit ends, once the
// change has reached the file (as a large write's does).
inline void leave_hot_journal(const std::filesystem::path& db, const std::string& sql) {
  const int status = status_of_child([&] {
    storage::sqlite::Connection writer(db.string());
    writer.exec("BEGIN IMMEDIATE");
    writer.exec(sql.c_str());
    writer.exec("PRAGMA cache_size = 1");
    writer.exec("CREATE TABLE filler AS WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 4000) "
                "SELECT i, randomblob(200) AS b FROM r");
    ::raise(SIGKILL);
    return 0;
  });
  ASSERT_EQ(status, -SIGKILL);
  ASSERT_GT(std::filesystem::file_size(db.string() + "-journal"), 0u);
}

}  // namespace orvel::testing
