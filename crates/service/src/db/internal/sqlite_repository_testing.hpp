// Internal to the SQLite store and its tests: a seam that makes writes queue together, so that a
// test can build a group commit of known members. Not installed.
#pragma once

#include <cstddef>

#include "db/sqlite_repository.hpp"

namespace service::db::detail {

struct SqliteRepositoryTesting {
  // The next writer to lead a group on `store` waits, before its transaction begins, until
  // `writers` writes are queued (itself included), and then commits them as one group.
  static void hold_next_group(SqliteRepository& store, std::size_t writers);
};

}  // namespace service::db::detail
