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
#include <type_traits>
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

  // Each appends one entry, taking the record, and returns the batch for the next.
  Batch& upsert_recipient(Recipient record, std::int64_t expected_version) {
    // The slot first, taken back if the side array cannot grow, so that a failed append leaves
    // the batch as it was.
    slots_.emplace_back(RecipientAt{recipients_.size()});
    try {
      recipients_.push_back(UpsertRecipient{std::move(record), expected_version});
    } catch (...) {
      slots_.pop_back();
      throw;
    }
    return *this;
  }
  Batch& upsert_package(Package record, std::int64_t expected_version) {
    slots_.emplace_back(UpsertPackage{std::move(record), expected_version});
    return *this;
  }
  Batch& upsert_item(Item record, std::int64_t expected_version) {
    slots_.emplace_back(UpsertItem{std::move(record), expected_version});
    return *this;
  }
  Batch& deactivate_item(std::string item_id) {
    slots_.emplace_back(DeactivateItem{std::move(item_id)});
    return *this;
  }

  // Makes room for `entries` entries in all, so that appending up to them allocates only their
  // records' own memory; recipients go to a side array of their own, which grows as they are
  // appended (a batch without one never allocates it). Throws std::length_error, std::bad_alloc.
  void reserve(std::size_t entries) { slots_.reserve(entries); }

  std::size_t size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.empty(); }

  // Calls visitor(entry) with the entry at `position` (from 0, in the order appended) as an
  // UpsertRecipient, UpsertPackage, UpsertItem or DeactivateItem reference, and returns what it
  // returned; every call must return the same type. The non-const form lets a store that owns
  // the batch move the records out. The reference stays valid until the batch is changed or
  // destroyed. REQUIRES: position < size().
  template <typename Visitor>
  decltype(auto) visit(std::size_t position, Visitor&& visitor) {
    return visit_slot(*this, position, std::forward<Visitor>(visitor));
  }
  template <typename Visitor>
  decltype(auto) visit(std::size_t position, Visitor&& visitor) const {
    return visit_slot(*this, position, std::forward<Visitor>(visitor));
  }

 private:
  // Items, packages and deactivations are held in the one array of entries, a slot the size of
  // the largest of them (208 bytes with GCC 12); recipients, over twice as large and rare in
  // batches, in a side array that a batch without one never allocates. One variant of all four
  // kinds made every entry of a batch of items 536 bytes (docs/benchmark.md has the figures).
  struct RecipientAt {
    std::size_t index = 0;
  };
  using Slot = std::variant<UpsertItem, UpsertPackage, DeactivateItem, RecipientAt>;

  template <typename Self, typename Visitor>
  static decltype(auto) visit_slot(Self& self, std::size_t position, Visitor&& visitor) {
    return std::visit(
        [&self, &visitor](auto& slot) -> decltype(auto) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(slot)>, RecipientAt>) {
            return visitor(self.recipients_[slot.index]);
          } else {
            return visitor(slot);
          }
        },
        self.slots_[position]);
  }

  std::vector<Slot> slots_;
  std::vector<UpsertRecipient> recipients_;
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
