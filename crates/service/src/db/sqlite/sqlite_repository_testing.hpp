// Internal to the SQLite store and its tests: a seam that makes writes queue together, so that a
// test can build a group commit of known members, and one that shows the pool's connections in
// use. Not installed.
#pragma once

#include <cstddef>

#include "db/sqlite_repository.hpp"

namespace service::db::detail {

struct SqliteRepositoryTesting {
  // On a store with synchronous FULL (whose writes are grouped), the next writer to lead a group
  // on `store` waits, before its transaction begins, until `writers` writes are queued (itself
  // included), and then commits them as one group.
  static void hold_next_group(SqliteRepository& store, std::size_t writers);

  // The store's connections lent to operations (or being opened) at this moment.
  static std::size_t connections_in_use(const SqliteRepository& store);
};

}  // namespace service::db::detail
