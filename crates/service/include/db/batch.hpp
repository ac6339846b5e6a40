// A batch: several writes applied together, all or nothing, each upsert with its own expected
// version.
//
//   Batch batch;
//   batch.upsert_package(package, 0).upsert_item(first, 0).upsert_item(second, 0);
//   BatchOutcome outcome = store.apply_batch(std::move(batch));
//
// A batch is a value built entry by entry; nothing of it touches a store until apply_batch, whose
// rules every store keeps (db/store.hpp). Like any value it may be built on one thread and
// handed to another, but one object is not built on two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/outcome.hpp"
#include "db/records.hpp"

namespace service::db {

class Batch {
 public:
  struct UpsertRecipient {
    Recipient record;
    std::int64_t expected_version = 0;
  };
  struct UpsertPackage {
    Package record;
    std::int64_t expected_version = 0;
  };
  struct UpsertItem {
    Item record;
    std::int64_t expected_version = 0;
  };
  struct DeactivateItem {
    std::string item_id;
  };
  using Entry = std::variant<UpsertRecipient, UpsertPackage, UpsertItem, DeactivateItem>;

  // Each appends one entry, taking the record, and returns the batch for the next.
  Batch& upsert_recipient(Recipient record, std::int64_t expected_version) {
    entries_.emplace_back(UpsertRecipient{std::move(record), expected_version});
    return *this;
  }
  Batch& upsert_package(Package record, std::int64_t expected_version) {
    entries_.emplace_back(UpsertPackage{std::move(record), expected_version});
    return *this;
  }
  Batch& upsert_item(Item record, std::int64_t expected_version) {
    entries_.emplace_back(UpsertItem{std::move(record), expected_version});
    return *this;
  }
  Batch& deactivate_item(std::string item_id) {
    entries_.emplace_back(DeactivateItem{std::move(item_id)});
    return *this;
  }

  // Makes room for `entries` entries in all, so that appending up to them allocates only their
  // records' own memory. Throws std::length_error, std::bad_alloc.
  void reserve(std::size_t entries) { entries_.reserve(entries); }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // For the stores, which move the records out as they apply them.
  std::vector<Entry>& entries() noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The result of one entry of an applied batch: an upsert's Updated, or whether a deactivation
// found its item (false refuses nothing, as deactivate_item's false does not).
struct Deactivated {
  bool found = false;

  friend bool operator==(const Deactivated&, const Deactivated&) = default;
};
using EntryResult = std::variant<Updated, Deactivated>;

// Every entry was applied; `results` holds each entry's result, in the batch's order.
struct BatchApplied {
  std::vector<EntryResult> results;

  friend bool operator==(const BatchApplied&, const BatchApplied&) = default;
};

// Nothing was applied: the upsert at position `entry` (from 0) met `conflict`, as judged after the
// entries before it.
struct BatchConflict {
  std::size_t entry = 0;
  Conflict conflict;

  friend bool operator==(const BatchConflict&, const BatchConflict&) = default;
};

// BatchApplied or BatchConflict; a std::variant, printable as the upsert outcomes are.
struct BatchOutcome : std::variant<BatchApplied, BatchConflict> {
  using std::variant<BatchApplied, BatchConflict>::variant;
  BatchOutcome() = delete;

  friend bool operator==(const BatchOutcome&, const BatchOutcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Deactivated& deactivated);
std::ostream& operator<<(std::ostream& out, const EntryResult& result);
std::ostream& operator<<(std::ostream& out, const BatchOutcome& outcome);

}  // namespace service::db
