// Opening one connection of the SQLite store: the file checked before anything is written, the
// connection's settings, and the schema brought up to date (or, read-only, checked).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "db/sqlite/sqlite_file.hpp"
#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"

namespace service::db::sqlite {

// Waits for another connection's lock by polling it every millisecond until `timeout` has passed
// since the wait began. SQLite's own busy timeout sleeps up to 100 ms between tries, so a writer
// that keeps finding the lock taken can starve behind writers that never sleep (seen: eight
// writers on one file, one of them refused after 5 s).
struct BusyWait {
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point began{};

  static int retry(void* context, int attempts);
};

// Opens `file` by `options` and brings its schema up to date; `busy_wait` keeps the busy
// handler's clock and must outlive the connection. Nothing is written before the file is known
// to be whole, writable and the store's own or empty (switching to WAL rewrites the header), so
// that a refused file keeps its bytes. Throws std::invalid_argument for options no connection
// can take, StorageError.
Connection open(const std::filesystem::path& file, const SqliteOptions& options,
                BusyWait& busy_wait);

// For a store opened read-only: its file checked before SQLite opens it, and tidied after the
// last connection closed; null for a writable store.
std::unique_ptr<ReadOnlyFile> read_only_file(const std::filesystem::path& file,
                                             const SqliteOptions& options);

}  // namespace service::db::sqlite
