// The change feed's shared parts for the SQL engines.
#include "db/sql/feed.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "db/storage_error.hpp"

namespace service::db::sql {

RecordKind kind_named(std::string_view name) {
  if (name == "recipient") {
    return RecordKind::kRecipient;
  }
  if (name == "package") {
    return RecordKind::kPackage;
  }
  if (name == "item") {
    return RecordKind::kItem;
  }
  // Quotes at most the first 40 bytes, so that a long stored value cannot swell the message.
  throw StorageError(StorageErrorKind::kNotThisStore, "changes.kind holds \"" +
                                                          std::string(name.substr(0, 40)) +
                                                          "\", which is not a kind of record");
}

std::string_view name_in_log(RecordKind kind) {
  switch (kind) {
    case RecordKind::kRecipient:
      return "recipient";
    case RecordKind::kPackage:
      return "package";
    case RecordKind::kItem:
      break;
  }
  return "item";
}

std::int64_t oldest_kept(std::int64_t revision, std::int64_t oldest, std::int64_t kept) {
  // One past the newest change, so check_read_after then accepts only a reader already at
  // `revision`.
  if (kept <= 0) {
    return revision + 1;
  }
  // With revision 100, oldest 85 and kept 10 this gives 91, although older changes are still held.
  // With revision 3 the bound gives -6, and the floor of 1 applies.
  return std::max({oldest, revision - kept + 1, std::int64_t{1}});
}

void check_read_after(std::int64_t after, std::int64_t revision, std::int64_t oldest_kept) {
  if (after < 0 || after > revision) {
    throw std::invalid_argument("revision " + std::to_string(after) +
                                " is not the feed's: it stands at " + std::to_string(revision));
  }
  // A reader at `after` needs `after` + 1 next: with oldest_kept 91, 90 passes and 89 throws.
  if (after < oldest_kept - 1) {
    throw ChangesTrimmed(after, oldest_kept);
  }
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) {
    return now;
  }
  // Compares with the room left before the clock's maximum, since adding a huge timeout first
  // would overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  return timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
}

}  // namespace service::db::sql
