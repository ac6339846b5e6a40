// The ids a batch has written so far, for the in-memory store's batches: where each record stands
// and its version after the entries before, which is what a later entry of the same batch is
// judged against.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace service::db::detail {

// One open-addressing array sized for the whole batch, probed by the tables' own keyed hashes.
// Ids are views of the batch's records, which outlive it.
class PendingIds {
 public:
  struct Pending {
    std::size_t position = 0;
    std::int64_t version = 0;
  };

  // Room for `entries` ids. Throws std::bad_alloc.
  explicit PendingIds(std::size_t entries)
      : slots_(std::bit_ceil(std::max<std::size_t>(8, 2 * entries))) {}

  // The record of `id` in table `table` that the batch has written, or nullptr.
  Pending* find(int table, std::string_view id, std::uint64_t id_hash) noexcept {
    Slot& slot = probe(table, id, id_hash);
    return slot.used ? &slot.pending : nullptr;
  }

  // Records `pending` for `id`. REQUIRES: find() found none; fewer ids than the constructor's
  // `entries`; `id` lives as long as this.
  void add(int table, std::string_view id, std::uint64_t id_hash, Pending pending) noexcept {
    Slot& slot = probe(table, id, id_hash);
    slot = Slot{.used = true, .table = table, .id_hash = id_hash, .id = id, .pending = pending};
  }

 private:
  struct Slot {
    bool used = false;
    int table = 0;
    std::uint64_t id_hash = 0;
    std::string_view id;
    Pending pending;
  };

  Slot& probe(int table, std::string_view id, std::uint64_t id_hash) noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = id_hash & mask;; index = (index + 1) & mask) {
      Slot& slot = slots_[index];
      if (!slot.used || (slot.id_hash == id_hash && slot.table == table && slot.id == id)) {
        return slot;
      }
    }
  }

  std::vector<Slot> slots_;
};

}  // namespace service::db::detail
