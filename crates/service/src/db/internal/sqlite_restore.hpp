// The restore layer (db/restore.hpp) on a SQLite file.
#pragma once

#include <filesystem>
#include <memory>

#include "db/internal/restore.hpp"

namespace service::db {

// Opens `file` for `purpose`. For reading, the file is opened read-only and must exist; for
// writing, it is first opened as a SqliteRepository, which creates it if missing and applies the
// migrations it lacks. Beyond Restorer's promises: a load is one write transaction (BEGIN
// IMMEDIATE) of prepared INSERTs; AlreadyStored names the record at once, with its position;
// inspect() adds what PRAGMA integrity_check finds. Throws StorageError naming the file.
std::unique_ptr<Restorer> open_sqlite_restorer(const std::filesystem::path& file, OpenFor purpose);

}  // namespace service::db
