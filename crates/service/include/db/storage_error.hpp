// The failure of a durable store's storage, with the kind of failure a caller switches on.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace service::db {

// What went wrong, so that a caller can decide whether and how to try again without reading the
// message. For every kind but kOutcomeUnknown the operation that threw changed nothing in the
// database.
enum class StorageErrorKind {
  kLockTimeout,     // another connection held the lock past the wait (SQLite's busy timeout, a
                    // server's lock_timeout or a deadlock it broke): worth another try
  kNoConnection,    // no connection could be had: none came free within the pool's wait, or the
                    // server could not be reached or refused the login: worth another try later
  kConnectionLost,  // the connection was lost before the write could have taken effect: retry
  kOutcomeUnknown,  // the connection was lost after a write was sent: it may or may not have
                    // committed; read before writing again
  kNotThisStore,    // the database is not this store's, is damaged, or records migrations this
                    // build does not carry
  kDiskFull,        // no space left for the write
  kIo,              // the disk or the system failed a read, a write or a sync, or memory ran out
  kPermission,      // the file, the folder or the role lacks the rights the store needs
  kRefused,         // the engine or the server refused the statement or the request; sqlstate()
                    // holds the server's code where it gave one
  kTrimmed,         // the changes a read of the feed asked for are no longer kept
                    // (ChangesTrimmed, db/change.hpp): reload the state; retrying cannot help
};

// The name of `kind` as written above ("kLockTimeout"), for messages and logs.
constexpr std::string_view name_of(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::kLockTimeout:
      return "kLockTimeout";
    case StorageErrorKind::kNoConnection:
      return "kNoConnection";
    case StorageErrorKind::kConnectionLost:
      return "kConnectionLost";
    case StorageErrorKind::kOutcomeUnknown:
      return "kOutcomeUnknown";
    case StorageErrorKind::kNotThisStore:
      return "kNotThisStore";
    case StorageErrorKind::kDiskFull:
      return "kDiskFull";
    case StorageErrorKind::kIo:
      return "kIo";
    case StorageErrorKind::kPermission:
      return "kPermission";
    case StorageErrorKind::kRefused:
      return "kRefused";
    case StorageErrorKind::kTrimmed:
      return "kTrimmed";
  }
  return "unknown";
}

// Thrown by the durable stores when their database fails them. The message holds the engine's
// own message and, where a file is involved, its path; kind() says what happened, and sqlstate()
// the PostgreSQL server's five-character code where the server sent one (empty elsewhere).
class StorageError : public std::runtime_error {
 public:
  StorageError(StorageErrorKind kind, const std::string& message, std::string sqlstate = {})
      : std::runtime_error(message), kind_(kind), sqlstate_(std::move(sqlstate)) {}

  StorageErrorKind kind() const noexcept { return kind_; }
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  StorageErrorKind kind_;
  std::string sqlstate_;
};

}  // namespace service::db
