// The in-memory store for a whole service: a Repository that any number of threads may use at
// once. It keeps the contract of every store (db/store.hpp) and Repository's own promises
// (db/repository.hpp); what it adds is its locking.
//
// Every operation is atomic as the contract states it: a read sees the store between two writes
// (and between two batches, whole or not at all), and of two upserts that name one stored version
// only one is accepted. How, and what it costs:
// - The records are spread over 32 shards, each a Repository, by a keyed hash of their ids. A
//   single upsert or deactivate_item holds its record's shard alone, so writers of records in
//   different shards run side by side; a batch holds every shard its entries fall in, so batches
//   on disjoint shards run side by side too.
// - A reader of a shard writes only its own thread's reader slot (a cache line per slot; as many
//   slots as the machine's hardware threads rounded up to a power of two, from 8 to 64, handed to
//   threads in turn), never a line that other readers write, so reads scale with the cores.
//   load_item holds its item's shard; load_all_active_items and load_recipient_aggregate hold every
//   shard at once.
// - A writer of a shard waits for the reads in flight on it, and the reads of it behind the writer
//   wait for the writer; a writer costs a look at every reader slot.
// Tests of a threaded service and caches are what it is for; a store of records that must survive
// the process is SqliteRepository or PostgresRepository.
//
// Moving or destroying it while another thread uses it is the caller's error, as with any
// object; it is neither copyable nor movable, so that its address is stable for its users.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "db/batch.hpp"
#include "db/detail/siphash.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/repository.hpp"
#include "db/store.hpp"

namespace service::db {

class SharedRepository {
 public:
  // An empty store. Draws fresh hash keys for its shards from std::random_device.
  SharedRepository();
  SharedRepository(const SharedRepository&) = delete;
  SharedRepository& operator=(const SharedRepository&) = delete;
  ~SharedRepository();

  // The operations of the contract, each atomic; each costs Repository's, one keyed hash and the
  // locking above.
  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version);
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version);
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version);
  bool deactivate_item(std::string_view item_id);
  BatchOutcome apply_batch(Batch batch);

  std::optional<Item> load_item(std::string_view item_id) const;
  std::vector<Item> load_all_active_items() const;
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const;

 private:
  static constexpr std::size_t kShardBits = 5;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  // A set of shards, bit s for shard s.
  using ShardSet = std::uint32_t;
  static_assert(kShards <= 32);
  static constexpr ShardSet kEveryShard = ~ShardSet{0} >> (32 - kShards);

  // The Repository of one shard, with what its writers hold: `writer` for as long as they write,
  // `writing` raised once they hold `writer`, which readers check after they announce themselves.
  struct alignas(64) Shard {
    std::mutex writer;
    std::atomic<bool> writing = false;
    Repository store;
  };
  // The readers of each shard that hold it through this slot. A slot's line is written by the
  // threads it belongs to alone, and read by writers.
  struct alignas(64) ReaderSlot {
    std::array<std::atomic<std::uint32_t>, kShards> readers{};
  };
  class Reading;
  class Writing;

  std::size_t shard_of(std::string_view id) const noexcept {
    return static_cast<std::size_t>(shard_hash_(id) >> (64 - kShardBits));
  }
  ReaderSlot& this_thread_slot() const noexcept;
  void lock_shared(ReaderSlot& slot, std::size_t shard) const;
  void lock(std::size_t shard) const;
  void unlock(std::size_t shard) const noexcept;

  KeyedHash shard_hash_;
  std::size_t slot_mask_;
  std::unique_ptr<ReaderSlot[]> reader_slots_;
  // Mutable: a reader waits for a shard's writer on its mutex.
  mutable std::array<Shard, kShards> shards_;
};

static_assert(VersionedStore<SharedRepository>);

}  // namespace service::db
