// One entry of a store's change feed, and the error a read of the feed meets when the changes it
// asks for are no longer kept. What the feed promises is stated once, in db/store.hpp.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "db/storage_error.hpp"

namespace service::db {

enum class RecordKind { kRecipient, kPackage, kItem };

// An accepted write, as the feed records it: an upsert that was applied, or a deactivation that
// found its item. `version` is the record's version after the write; a deactivation does not raise
// it, so its change carries the version the item already had.
struct Change {
  std::int64_t revision = 0;
  RecordKind kind = RecordKind::kItem;
  std::string id;
  std::int64_t version = 0;
  bool deactivated = false;

  friend bool operator==(const Change&, const Change&) = default;
};

// "kRecipient", "kPackage" or "kItem".
constexpr const char* name_of(RecordKind kind) {
  switch (kind) {
    case RecordKind::kRecipient:
      return "kRecipient";
    case RecordKind::kPackage:
      return "kPackage";
    case RecordKind::kItem:
      return "kItem";
  }
  return "unknown";
}

// Prints "Change { revision: 3, kItem \"id\", version: 2, deactivated }" (bytes as they are).
std::ostream& operator<<(std::ostream& out, const Change& change);

// Thrown by changes_since when the changes after the revision asked for are no longer all kept:
// the consumer must reload the whole state and follow the feed from a revision read before the
// reload. oldest_kept() is the oldest revision still kept, or current_revision() + 1 when the
// store keeps none. Its kind() is kTrimmed; reading it changed nothing.
class ChangesTrimmed : public StorageError {
 public:
  ChangesTrimmed(std::int64_t asked_after, std::int64_t oldest_kept);

  std::int64_t oldest_kept() const noexcept { return oldest_kept_; }

 private:
  std::int64_t oldest_kept_;
};

}  // namespace service::db
