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
// - The change feed is one log for the whole store behind a mutex of its own, which a write takes
//   for the few stores that give its changes their revisions, after it applied them and before it
//   lets go of its shards: so revisions follow the order in which writes became visible, a batch's
//   changes come out together, and a reader that sees revision r in the feed sees every write up
//   to r in the records. Readers of the records never touch it; readers of the feed wait only for
//   those few stores. wait_for_changes sleeps on a condition variable that writers signal when
//   anyone waits. With the feed off (kept_changes 0) writes take the log's mutex not at all, so
//   that writers of different shards share nothing.
// - stats() reports each operation's count, failures by kind and latency, as the durable stores
//   do (db/store_stats.hpp); a thread counts in a shard of counters of its own (16 shards, shared
//   only by more live threads than that), so that recording writes no line that other threads
//   write. It has no pool and no group commit, so those figures are absent.
//   options.record_stats false turns the recording off.
// Tests of a threaded service and caches are what it is for; a store of records that must survive
// the process is SqliteRepository or PostgresRepository.
//
// Moving or destroying it while another thread uses it is the caller's error, as with any
// object; it is neither copyable nor movable, so that its address is stable for its users.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "db/batch.hpp"
#include "db/change.hpp"
#include "db/detail/change_log.hpp"
#include "db/detail/siphash.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/repository.hpp"
#include "db/store.hpp"
#include "db/store_stats.hpp"

namespace service::db {

namespace stats {
class OperationRecorder;
}  // namespace stats

class SharedRepository {
 public:
  // An empty store at revision 0, whose feed keeps the latest options.kept_changes changes. Draws
  // fresh hash keys for its shards from std::random_device.
  SharedRepository();
  explicit SharedRepository(RepositoryOptions options);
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

  // The change feed of the contract; changes_since copies under the feed's mutex, and
  // current_revision takes no lock.
  std::vector<Change> changes_since(std::int64_t revision, std::size_t limit) const;
  std::int64_t current_revision() const noexcept;
  bool wait_for_changes(std::int64_t after, std::chrono::milliseconds timeout) const;

  // A snapshot of what the store recorded since it was made: each operation's count (calls that
  // returned or threw), what they threw by kind (std::overflow_error, std::bad_alloc and
  // std::invalid_argument count as other errors) and db.client.operation.duration. pool and
  // group_commit are absent: the store has neither. Counts are each exact, but a snapshot taken
  // while operations run is not one instant of all of them. Every count is 0 when the store was
  // made with options.record_stats false.
  StoreStats stats() const;

 private:
  static constexpr std::size_t kShardBits = 5;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  // A set of shards, bit s for shard s.
  using ShardSet = std::uint32_t;
  static_assert(kShards <= 32);
  static constexpr ShardSet kEveryShard = ~ShardSet{0} >> (32 - kShards);

  // The Repository of one shard, with what its writers hold: `writer` for as long as they write,
  // `writing` raised once they hold `writer`, which readers check after they announce themselves.
  // `pending` holds the changes of the write in progress that holds this shard (the lowest shard
  // of a batch), reusing its buffers from one write to the next.
  struct alignas(64) Shard {
    std::mutex writer;
    std::atomic<bool> writing = false;
    Repository store{RepositoryOptions{.kept_changes = 0}};
    detail::PendingChanges pending;
  };
  // The store's one change log. `revision` mirrors log.revision() for the readers that take no
  // lock; `waiters` counts the threads in wait_for_changes, so that writers signal only when some
  // wait. `on` is fixed at construction: with the feed off, writes leave the log alone and take
  // its mutex not at all, which every writer of the store would otherwise queue on.
  struct alignas(64) Feed {
    explicit Feed(std::size_t kept) : on(kept != 0), log(kept) {}
    const bool on;
    std::mutex mutex;
    std::condition_variable grew;
    std::size_t waiters = 0;
    detail::ChangeLog log;
    std::atomic<std::int64_t> revision = 0;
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
  // Runs `upsert`, a single write of a record of `kind` keyed `id` on `shard`, which the caller
  // holds, and publishes its change when it is applied.
  template <typename Upsert>
  UpsertOutcome recorded(Shard& shard, RecordKind kind, std::string_view id, Upsert upsert);
  // Gives the changes of `pending` their revisions and wakes the waiters; when there is no
  // memory to keep them, counts them and drops what the feed kept (its reads are then trimmed).
  // REQUIRES: the caller holds the shards of the writes, which it applied.
  void publish(const detail::PendingChanges& pending);
  // Runs `call` and, when the store records, records it as `operation`.
  template <typename Call>
  decltype(auto) measured(Operation operation, Call&& call) const;

  // Null when the store records nothing.
  std::unique_ptr<stats::OperationRecorder> recorder_;
  KeyedHash shard_hash_;
  std::size_t slot_mask_;
  std::unique_ptr<ReaderSlot[]> reader_slots_;
  // Mutable: a reader waits for a shard's writer on its mutex.
  mutable std::array<Shard, kShards> shards_;
  mutable Feed feed_;
};

static_assert(VersionedStore<SharedRepository>);
static_assert(ChangeFeed<SharedRepository>);

}  // namespace service::db
