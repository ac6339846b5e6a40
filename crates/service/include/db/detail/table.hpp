// One table of the store: records kept densely in the order they were first stored, found through
// an open-addressing index of slots keyed by the table's own SipHash of their id.
//
// Records are never removed, so a record keeps its position for the life of the table: the index
// maps an id to a position, and per-record columns (the id's hash, for linked tables a 2-byte tag
// of the linked id's hash, for flagged tables a byte of the flag) sit beside the records in the
// same positions. Scans walk the columns contiguously and touch a record only when its column
// entry selects it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/detail/siphash.hpp"
#include "db/outcome.hpp"

namespace service::db::detail {

// An append-only sequence stored in blocks that double from 2^kFirstBits elements up to
// 2^kLargestBits and then stay at that size. Appending never moves an element, the capacity held
// beyond the size is at most one largest block, and the largest blocks are big enough that the
// allocator maps them on their own instead of interleaving them with the records' strings, which
// keeps those strings in the order the records were stored (a scan that copies them reads them in
// sequence, as the benchmark's listing rows measure).
template <typename T, int kFirstBits = 4, int kLargestBits = 10>
class BlockList {
  static_assert(0 < kFirstBits && kFirstBits <= kLargestBits);
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  BlockList(BlockList&& other) noexcept
      : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  BlockList& operator=(BlockList&& other) noexcept {
    if (this != &other) {
      clear();
      blocks_ = std::move(other.blocks_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~BlockList() { clear(); }

  std::size_t size() const noexcept { return size_; }

  T& operator[](std::size_t position) noexcept { return *address(position); }
  const T& operator[](std::size_t position) const noexcept { return *address(position); }

  // Makes room for `more` elements; the `more` push_backs that follow cannot fail.
  void reserve(std::size_t more) {
    while (capacity() - size_ < more) {
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(std::allocator<T>().allocate(block_size(blocks_.size())));
    }
  }

  // REQUIRES: room made by reserve() since.
  void push_back(T&& value) noexcept {
    std::construct_at(address(size_), std::move(value));
    ++size_;
  }

 private:
  static constexpr std::size_t kFirst = std::size_t{1} << kFirstBits;
  static constexpr std::size_t kLargest = std::size_t{1} << kLargestBits;
  static constexpr std::size_t kGrowingBlocks = kLargestBits - kFirstBits + 1;

  // Block 0 holds kFirst elements, block b < kGrowingBlocks holds 2^(kFirstBits + b - 1), and
  // every later block kLargest: the growing blocks together hold exactly kLargest.
  static std::size_t block_size(std::size_t block) noexcept {
    if (block == 0) {
      return kFirst;
    }
    return block < kGrowingBlocks ? std::size_t{1} << (kFirstBits + block - 1) : kLargest;
  }

  std::size_t capacity() const noexcept {
    const std::size_t blocks = blocks_.size();
    if (blocks <= kGrowingBlocks) {
      return blocks == 0 ? 0 : kFirst << (blocks - 1);
    }
    return kLargest * (blocks - kGrowingBlocks + 1);
  }

  T* address(std::size_t position) const noexcept {
    if (position < kFirst) {
      return blocks_[0] + position;
    }
    if (position < kLargest) {
      const auto width = static_cast<int>(std::bit_width(position));
      return blocks_[static_cast<std::size_t>(width - kFirstBits)] +
             (position - (std::size_t{1} << (width - 1)));
    }
    return blocks_[kGrowingBlocks - 1 + (position >> kLargestBits)] + (position & (kLargest - 1));
  }

  void clear() noexcept {
    for (std::size_t position = 0; position < size_; ++position) {
      std::destroy_at(address(position));
    }
    for (std::size_t block = 0; block < blocks_.size(); ++block) {
      std::allocator<T>().deallocate(blocks_[block], block_size(block));
    }
    blocks_.clear();
    size_ = 0;
  }

  std::vector<T*> blocks_;
  std::size_t size_ = 0;
};

// Makes room in a column for `wanted` elements in all, so that the push_backs up to it cannot
// fail; the capacity at least doubles, so that appends one at a time cost constant time each.
template <typename T>
void reserve_for(std::vector<T>& column, std::size_t wanted) {
  if (wanted > column.capacity()) {
    column.reserve(std::max({wanted, 2 * column.capacity(), std::size_t{16}}));
  }
}

// Stands in for a column that a table does not keep.
struct NoColumn {};

// The 16 bits of a link's hash that a scan compares first: its high bits. Two different links
// share a tag once in 65,536.
constexpr std::uint16_t link_tag(std::uint64_t link_hash) noexcept {
  return static_cast<std::uint16_t>(link_hash >> 48);
}

// Appends to `positions`, in ascending order, each position of `tags` whose tag is one of
// `wanted`. Reads 2 bytes per position; the comparisons run in vector registers, four registers
// of tags at a time (tag_scan.cpp), so that its time is about that of reading the tags.
void find_tag_matches(std::span<const std::uint16_t> tags, std::span<const std::uint16_t> wanted,
                      std::vector<std::uint32_t>& positions);
// The same in 128-bit registers only: what find_tag_matches runs on a machine without AVX2.
// Declared for its tests.
void find_tag_matches_in_128_bits(std::span<const std::uint16_t> tags,
                                  std::span<const std::uint16_t> wanted,
                                  std::vector<std::uint32_t>& positions);

// A versioned table of `Record`s keyed by the text member `Id`. A `Linked` table's records name a
// record of another table; it keeps the tag (link_tag) of the hash of each record's link, which
// the caller computes with the other table's hash, in a column of its own, so that a scan for
// the records linked to a few ids reads 2 bytes per record and compares bytes only where a tag
// matches; a column of the full 64-bit hashes would cost 8 bytes per record and decide nothing
// that the bytes of the few selected records do not (docs/benchmark.md has the heap per record of
// both). `Flag`, when given, names a bool
// member of the record that the table mirrors in a dense byte column, so that a scan for flagged
// records reads one byte per record; change it with set_flag only.
//
// Guarantees: keys are the exact bytes of the id; records are never removed, and a record keeps
// its position; positions follow the order in which ids were first stored.
// The table does no locking: writes need exclusive access, reads shared access.
template <typename Record, auto Id, bool Linked = false, auto Flag = nullptr>
class Table {
  static constexpr bool kLinked = Linked;
  static constexpr bool kFlagged = !std::is_same_v<decltype(Flag), std::nullptr_t>;

 public:
  explicit Table(SipKey key) noexcept : hash_(key) {}

  std::uint64_t hash(std::string_view id) const noexcept { return hash_(id); }

  std::size_t size() const noexcept { return records_.size(); }
  const Record& at(std::size_t position) const noexcept { return records_[position]; }
  std::uint64_t key_hash(std::size_t position) const noexcept { return key_hashes_[position]; }
  // The tag of each record's link, in position order.
  const std::vector<std::uint16_t>& link_tags() const noexcept requires kLinked {
    return link_tags_;
  }
  // The flag of each record, 0 or 1, in position order.
  const std::vector<std::uint8_t>& flags() const noexcept requires kFlagged { return flags_; }
  void set_flag(std::size_t position, bool value) noexcept requires kFlagged {
    records_[position].*Flag = value;
    flags_[position] = value ? 1 : 0;
  }

  // The position of the record whose id is `id`, whose hash under this table is `id_hash`;
  // size() when none is stored.
  std::size_t find(std::string_view id, std::uint64_t id_hash) const noexcept {
    if (slots_.empty()) {
      return size();
    }
    const auto tag = static_cast<std::uint32_t>(id_hash);
    for (std::size_t slot = start(id_hash);; slot = (slot + 1) & (slots_.size() - 1)) {
      const Slot& entry = slots_[slot];
      if (entry.position_plus_one == 0) {
        return size();
      }
      const std::size_t position = entry.position_plus_one - 1;
      if (entry.tag == tag && records_[position].*Id == id) {
        return position;
      }
    }
  }
  std::size_t find(std::string_view id) const noexcept { return find(id, hash(id)); }

  // Stores `record` under its id, the versioned way:
  // - no record with that id: stored at version 1, whatever `expected_version` is;
  // - the stored record has version `expected_version`: `record` replaces it whole, at that
  //   version + 1 (std::overflow_error, and nothing changed, past the largest version);
  // - otherwise: nothing changes, and the outcome is Conflict{expected_version, stored version}.
  // `link_hash_of(record)` gives the hash of the record's link; it is called only when the record
  // is stored.
  template <typename LinkHashOf>
  UpsertOutcome upsert(Record record, std::int64_t expected_version, LinkHashOf&& link_hash_of) {
    const std::uint64_t id_hash = hash(record.*Id);
    const std::size_t position = find(record.*Id, id_hash);
    if (position == size()) {
      reserve(1);  // everything that can fail happens before the first change
      append(std::move(record), id_hash, link_hash_of);
      return Updated{.new_version = 1};
    }
    const std::int64_t stored = records_[position].version;
    if (stored != expected_version) {
      return Conflict{.expected = expected_version, .actual = stored};
    }
    replace(position, std::move(record), next_version(stored), link_hash_of);
    return Updated{.new_version = stored + 1};
  }
  UpsertOutcome upsert(Record record, std::int64_t expected_version) requires(!kLinked) {
    return upsert(std::move(record), expected_version, [](const Record&) { return 0; });
  }

  // The two halves of an upsert, for a caller that decides first and changes afterwards (a
  // batch). reserve(n) makes room for n records of new ids, so that the n appends that follow
  // cannot fail; it changes nothing that a read sees. Throws std::length_error when the index
  // could not address them, std::bad_alloc.
  void reserve(std::size_t more) {
    if (more > std::numeric_limits<std::uint32_t>::max() - 1 - size()) {
      throw std::length_error("table holds as many records as its index can address");
    }
    const std::size_t wanted = size() + more;
    if (wanted * 4 > slots_.size() * 3) {
      std::size_t slot_count = slots_.empty() ? 16 : 2 * slots_.size();
      while (wanted * 4 > slot_count * 3) {
        slot_count *= 2;
      }
      grow_index(slot_count);
    }
    reserve_for(key_hashes_, wanted);
    records_.reserve(more);
    if constexpr (kLinked) {
      reserve_for(link_tags_, wanted);
    }
    if constexpr (kFlagged) {
      reserve_for(flags_, wanted);
    }
  }

  // Stores `record`, whose id is not stored and hashes to `id_hash`, at version 1 and position
  // size(). REQUIRES: room made by reserve().
  template <typename LinkHashOf>
  void append(Record&& record, std::uint64_t id_hash, LinkHashOf& link_hash_of) noexcept {
    if constexpr (kLinked) {
      link_tags_.push_back(link_tag(link_hash_of(record)));
    }
    if constexpr (kFlagged) {
      flags_.push_back(record.*Flag ? 1 : 0);
    }
    place(id_hash, size());
    key_hashes_.push_back(id_hash);
    record.version = 1;
    records_.push_back(std::move(record));
  }

  // Replaces the record at `position`, which has `record`'s id, with `record` at `version`.
  template <typename LinkHashOf>
  void replace(std::size_t position, Record&& record, std::int64_t version,
               LinkHashOf& link_hash_of) noexcept {
    record.version = version;
    if constexpr (kLinked) {
      link_tags_[position] = link_tag(link_hash_of(record));
    }
    if constexpr (kFlagged) {
      flags_[position] = record.*Flag ? 1 : 0;
    }
    records_[position] = std::move(record);
  }

 private:
  // An index entry: the position of a record (0 marks a free slot) and 32 bits of its id's hash,
  // so that most probes that miss are told apart without touching the record.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position_plus_one = 0;
  };

  // The slot a probe for `id_hash` starts at: the hash's high bits, since the tag uses the low.
  std::size_t start(std::uint64_t id_hash) const noexcept { return id_hash >> slot_shift_; }

  void place(std::uint64_t id_hash, std::size_t position) noexcept {
    std::size_t slot = start(id_hash);
    while (slots_[slot].position_plus_one != 0) {
      slot = (slot + 1) & (slots_.size() - 1);
    }
    slots_[slot] = Slot{.tag = static_cast<std::uint32_t>(id_hash),
                        .position_plus_one = static_cast<std::uint32_t>(position + 1)};
  }

  // Rebuilds the index with `slot_count` slots, a power of two.
  void grow_index(std::size_t slot_count) {
    std::vector<Slot> grown(slot_count);
    slots_.swap(grown);
    slot_shift_ = 64 - std::countr_zero(slot_count);
    for (std::size_t position = 0; position < key_hashes_.size(); ++position) {
      place(key_hashes_[position], position);
    }
  }

  KeyedHash hash_;
  BlockList<Record> records_;
  std::vector<std::uint64_t> key_hashes_;
  [[no_unique_address]] std::conditional_t<kLinked, std::vector<std::uint16_t>, NoColumn>
      link_tags_;
  [[no_unique_address]] std::conditional_t<kFlagged, std::vector<std::uint8_t>, NoColumn> flags_;
  std::vector<Slot> slots_;
  int slot_shift_ = 64;
};

}  // namespace service::db::detail
