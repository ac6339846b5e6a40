// The failure of a durable store's storage: the database could not be opened, read or written.
#pragma once

#include <stdexcept>

namespace service::db {

// Thrown by the durable stores when their database fails them: a file that is not a database or
// holds an unknown schema, a full disk, an I/O error, a lock not had within the busy timeout, a
// lost connection. The message holds the engine's own message and, where a file is involved, its
// path. The operation that threw changed nothing in the database.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace service::db
