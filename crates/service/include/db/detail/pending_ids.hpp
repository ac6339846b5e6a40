// The ids a batch has written so far, for the in-memory store's batches: where each record stands
// and its version after the entries before, which is what a later entry of the same batch is
// judged against.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace service::db::detail {

// One open-addressing array, probed by the tables' own keyed hashes, that a store keeps from batch
// to batch: start() empties it by moving to a new generation instead of clearing its slots, so
// that a batch allocates nothing here once an earlier batch was as large, and a small batch after
// a large one touches only the slots it probes. Ids are views of the batch's records, which
// outlive it.
class PendingIds {
 public:
  struct Pending {
    std::size_t position = 0;
    std::int64_t version = 0;
  };

  // Forgets every id and makes room for `entries` ids. Throws std::bad_alloc, having forgotten
  // every id.
  void start(std::size_t entries) {
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(8, 2 * entries));
    if (generation_ == std::numeric_limits<std::uint32_t>::max() || wanted > slots_.size()) {
      generation_ = 0;
      slots_.clear();
      slots_.resize(std::max(wanted, slots_.capacity()));
    }
    ++generation_;
  }

  // The record of `id` in table `table` that the batch has written, or nullptr.
  Pending* find(int table, std::string_view id, std::uint64_t id_hash) noexcept {
    Slot& slot = probe(table, id, id_hash);
    return slot.generation == generation_ ? &slot.pending : nullptr;
  }

  // The record of `id` in table `table` that the batch has written, with `written` true; or, with
  // `written` false, a new record of it, zeroed, for the caller to fill: one probe for both, so
  // that an entry that writes a new id costs no second. REQUIRES: since start(), fewer ids than
  // its `entries`; `id` lives as long as this generation.
  Pending& find_or_add(int table, std::string_view id, std::uint64_t id_hash,
                       bool& written) noexcept {
    Slot& slot = probe(table, id, id_hash);
    written = slot.generation == generation_;
    if (!written) {
      slot = Slot{
          .generation = generation_, .table = table, .id_hash = id_hash, .id = id, .pending = {}};
    }
    return slot.pending;
  }

 private:
  // A slot is in use when its generation is the current one; 0 is never current.
  struct Slot {
    std::uint32_t generation = 0;
    int table = 0;
    std::uint64_t id_hash = 0;
    std::string_view id;
    Pending pending;
  };

  Slot& probe(int table, std::string_view id, std::uint64_t id_hash) noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = id_hash & mask;; index = (index + 1) & mask) {
      Slot& slot = slots_[index];
      if (slot.generation != generation_ ||
          (slot.id_hash == id_hash && slot.table == table && slot.id == id)) {
        return slot;
      }
    }
  }

  std::vector<Slot> slots_;
  std::uint32_t generation_ = 0;
};

}  // namespace service::db::detail
