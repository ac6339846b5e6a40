// The restore layer (db/restore.hpp) on a SQLite file.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "db/sqlite_repository.hpp"
#include "db/utilities/restore.hpp"

namespace service::db {

// Opens `file` for `purpose`. For reading it is first opened as a read-only SqliteRepository,
// whose checks and refusals apply ("no such store: <file>" for a missing or empty file), and
// the folder holds the same files once the restorer is gone; for writing, it is first opened as
// a SqliteRepository, which creates it if missing and applies the migrations it lacks. A lock
// another connection holds is waited for up to `busy_timeout`. Beyond Restorer's promises: a
// load is one write transaction (BEGIN IMMEDIATE) of prepared INSERTs; AlreadyStored names the
// record at once, with its position; inspect() adds what PRAGMA integrity_check finds. Throws
// StorageError naming the file.
std::unique_ptr<Restorer> open_sqlite_restorer(
    const std::filesystem::path& file, OpenFor purpose,
    std::chrono::milliseconds busy_timeout = SqliteOptions{}.busy_timeout);

}  // namespace service::db
