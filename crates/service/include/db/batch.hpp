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

  Batch() noexcept = default;
  Batch(const Batch&) = default;
  Batch(Batch&&) noexcept = default;
  Batch& operator=(const Batch&) = default;
  Batch& operator=(Batch&&) noexcept = default;
  // Hands the array of entries to the calling thread's spare (see reserve).
  ~Batch();

  // Each appends one entry, taking the record, and returns the batch for the next.
  Batch& upsert_recipient(Recipient record, std::int64_t expected_version) {
    // The slot first, taken back if the side array cannot grow, so that a failed append leaves
    // the batch as it was.
    make_room();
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
    make_room();
    slots_.emplace_back(UpsertPackage{std::move(record), expected_version});
    return *this;
  }
  Batch& upsert_item(Item record, std::int64_t expected_version) {
    make_room();
    slots_.emplace_back(UpsertItem{std::move(record), expected_version});
    return *this;
  }
  Batch& deactivate_item(std::string item_id) {
    make_room();
    slots_.emplace_back(DeactivateItem{std::move(item_id)});
    return *this;
  }

  // Makes room for `entries` entries in all, so that appending up to them allocates only their
  // records' own memory; recipients go to a side array of their own, which grows as they are
  // appended (a batch without one never allocates it). Throws std::length_error, std::bad_alloc.
  //
  // A batch's array of entries is not freed with it: the thread that destroys the batch keeps it
  // as its spare (one per thread, up to kSpareBytes), and the next batch that thread builds
  // starts in it. So a thread that builds and applies batches of a steady size allocates nothing
  // for their entries after the first, as single upserts allocate nothing beyond their records.
  void reserve(std::size_t entries) {
    if (slots_.capacity() == 0) {
      adopt_spare();
    }
    slots_.reserve(entries);
  }

  // The largest array of entries, and the largest array of results (take_spare_results), that a
  // thread keeps as its spare; a larger one is freed.
  static constexpr std::size_t kSpareBytes = std::size_t{256} << 10;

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

  // Makes room for one more entry: the thread's spare array for the first, doubling after.
  void make_room() {
    if (slots_.size() == slots_.capacity()) {
      grow();
    }
  }
  void grow();
  // Takes the thread's spare array, when it has one, in place of the batch's empty one.
  void adopt_spare() noexcept;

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

// BatchApplied or BatchConflict; a std::variant, printable as the upsert outcomes are. An outcome
// destroyed with its results in it hands their array to the thread's spare, for the next batch
// a store applies on that thread (take_spare_results).
struct BatchOutcome : std::variant<BatchApplied, BatchConflict> {
  using std::variant<BatchApplied, BatchConflict>::variant;
  BatchOutcome() = delete;
  BatchOutcome(const BatchOutcome&) = default;
  BatchOutcome(BatchOutcome&&) noexcept = default;
  BatchOutcome& operator=(const BatchOutcome&) = default;
  BatchOutcome& operator=(BatchOutcome&&) noexcept = default;
  ~BatchOutcome();

  friend bool operator==(const BatchOutcome&, const BatchOutcome&) = default;
};

namespace detail {

// An empty array of results with room for `entries`: the calling thread's spare when it has
// one, so that a thread applying batches of a steady size allocates nothing for their results
// after the first. Throws std::length_error, std::bad_alloc.
std::vector<EntryResult> take_spare_results(std::size_t entries);
// Empties `results` and keeps their array as the thread's spare, as a destroyed outcome does,
// for a store whose batch was refused and so hands back no results.
void keep_spare_results(std::vector<EntryResult>& results) noexcept;

}  // namespace detail

std::ostream& operator<<(std::ostream& out, const Deactivated& deactivated);
std::ostream& operator<<(std::ostream& out, const EntryResult& result);
std::ostream& operator<<(std::ostream& out, const BatchOutcome& outcome);

}  // namespace service::db
