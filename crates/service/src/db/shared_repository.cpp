// SharedRepository's locking: a big-reader lock per shard (readers count themselves in their own
// thread's slot, writers raise a flag and wait for the counts to drain), taken in ascending shard
// order by every operation that holds more than one shard, so that no two of them wait on each
// other; and the change feed, published under its own mutex while a write still holds its shards.
#include "db/shared_repository.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <random>
#include <thread>
#include <utility>
#include <variant>

#include "db/stats/recorder.hpp"

namespace service::db {

namespace {

// The calling thread's number, which picks its reader slot: live threads hold different slots
// until the slots run out. A thread that cannot be given one reads through slot 0.
std::size_t reader_number_of_this_thread() noexcept {
  thread_local const std::size_t number = []() noexcept {
    try {
      return stats::this_thread_number();
    } catch (...) {
      return std::size_t{0};
    }
  }();
  return number;
}

// How often a writer tries a held mutex (a shard's, the feed's) before it sleeps on it.
constexpr int kSpinAttempts = 64;

// Tells the core that this thread spins, where the machine has a way to say it.
inline void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Locks `mutex`, which its holders hold for a copy or two, far shorter than a sleep and a wake in
// the kernel: tries for a while before sleeping on it.
void lock_briefly_held(std::mutex& mutex) {
  bool held = mutex.try_lock();
  for (int attempt = 0; attempt < kSpinAttempts && !held; ++attempt) {
    for (int pause = 0; pause < 16; ++pause) {
      pause_briefly();
    }
    held = mutex.try_lock();
  }
  if (!held) {
    mutex.lock();
  }
}

std::size_t reader_slot_count() noexcept {
  const std::size_t hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(std::bit_ceil(std::max<std::size_t>(hardware, 1)), 8, 64);
}

// Calls `visit(shard)` for every shard of `shards`, in ascending order.
template <typename Visit>
void for_each_shard(std::uint32_t shards, Visit&& visit) {
  while (shards != 0) {
    visit(static_cast<std::size_t>(std::countr_zero(shards)));
    shards &= shards - 1;
  }
}

}  // namespace

// Holds `shards` shared through the calling thread's reader slot, for its lifetime.
class SharedRepository::Reading {
 public:
  Reading(const SharedRepository& store, ShardSet shards)
      : store_(store), slot_(store.this_thread_slot()), shards_(shards) {
    for_each_shard(shards_, [this](std::size_t shard) { store_.lock_shared(slot_, shard); });
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() {
    for_each_shard(shards_, [this](std::size_t shard) {
      slot_.readers[shard].fetch_sub(1, std::memory_order_release);
    });
  }

 private:
  const SharedRepository& store_;
  ReaderSlot& slot_;
  ShardSet shards_;
};

// Holds `shards` alone, for its lifetime.
class SharedRepository::Writing {
 public:
  Writing(const SharedRepository& store, ShardSet shards) : store_(store), shards_(shards) {
    ShardSet held = 0;
    try {
      for_each_shard(shards_, [this, &held](std::size_t shard) {
        store_.lock(shard);
        held |= ShardSet{1} << shard;
      });
    } catch (...) {
      for_each_shard(held, [this](std::size_t shard) { store_.unlock(shard); });
      throw;
    }
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
  ~Writing() {
    for_each_shard(shards_, [this](std::size_t shard) { store_.unlock(shard); });
  }

 private:
  const SharedRepository& store_;
  ShardSet shards_;
};

SharedRepository::SharedRepository() : SharedRepository(RepositoryOptions{}) {}

SharedRepository::SharedRepository(RepositoryOptions options)
    : recorder_(options.record_stats ? std::make_unique<stats::OperationRecorder>() : nullptr),
      shard_hash_([] {
        std::random_device key_source;
        return draw_sip_key(key_source);
      }()),
      slot_mask_(reader_slot_count() - 1),
      reader_slots_(std::make_unique<ReaderSlot[]>(slot_mask_ + 1)),
      feed_(options.kept_changes) {
  for (Shard& shard : shards_) {
    shard.pending = detail::PendingChanges(options.kept_changes != 0);
  }
}

SharedRepository::~SharedRepository() = default;

template <typename Call>
decltype(auto) SharedRepository::measured(Operation operation, Call&& call) const {
  if (recorder_ == nullptr) {
    return call();
  }
  return recorder_->measure(operation, call);
}

StoreStats SharedRepository::stats() const {
  StoreStats now;
  if (recorder_ != nullptr) {
    recorder_->add_to(now);
  } else {
    for (std::size_t at = 0; at < kOperations; ++at) {
      now.operations[at].operation = static_cast<Operation>(at);
    }
  }
  return now;
}

SharedRepository::ReaderSlot& SharedRepository::this_thread_slot() const noexcept {
  return reader_slots_[reader_number_of_this_thread() & slot_mask_];
}

// The reader announces itself before it looks for a writer, and a writer raises its flag before
// it looks for readers, both in the one order of sequentially consistent operations: so either the
// reader sees the flag and steps back, or the writer sees the reader and waits for it.
void SharedRepository::lock_shared(ReaderSlot& slot, std::size_t shard) const {
  std::atomic<std::uint32_t>& readers = slot.readers[shard];
  Shard& guarded = shards_[shard];
  while (true) {
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!guarded.writing.load(std::memory_order_seq_cst)) {
      return;
    }
    readers.fetch_sub(1, std::memory_order_release);
    // The writer holds its mutex until it is done: waiting for the mutex waits for the writer.
    const std::scoped_lock wait_for_writer(guarded.writer);
  }
}

void SharedRepository::lock(std::size_t shard) const {
  Shard& guarded = shards_[shard];
  // Another writer holds a shard for one record's copy.
  lock_briefly_held(guarded.writer);
  guarded.writing.store(true, std::memory_order_seq_cst);
  // Readers hold a shard for a copy, or for one scan of the listing or the aggregate: yield
  // rather than sleep, so that the writer goes on as soon as the last of them is done.
  for (std::size_t slot = 0; slot <= slot_mask_; ++slot) {
    while (reader_slots_[slot].readers[shard].load(std::memory_order_seq_cst) != 0) {
      std::this_thread::yield();
    }
  }
}

void SharedRepository::unlock(std::size_t shard) const noexcept {
  Shard& guarded = shards_[shard];
  guarded.writing.store(false, std::memory_order_release);
  guarded.writer.unlock();
}

void SharedRepository::publish(const detail::PendingChanges& pending) {
  if (!feed_.on) {
    return;  // the log keeps nothing and its revision stands at 0: nothing to publish or wake
  }
  bool anyone_waits = false;
  {
    lock_briefly_held(feed_.mutex);
    const std::scoped_lock lock(std::adopt_lock, feed_.mutex);
    try {
      feed_.log.stage(pending);
      feed_.log.commit();
    } catch (const std::bad_alloc&) {
      // The writes are applied: their revisions must be counted, and without memory to keep them
      // the readers are told to reload.
      feed_.log.skip(pending.size());
    }
    feed_.revision.store(feed_.log.revision(), std::memory_order_release);
    anyone_waits = feed_.waiters != 0;
  }
  if (anyone_waits) {
    feed_.grew.notify_all();
  }
}

template <typename Upsert>
UpsertOutcome SharedRepository::recorded(Shard& shard, RecordKind kind, std::string_view id,
                                         Upsert upsert) {
  shard.pending.clear();
  Change& change = shard.pending.add(kind, id, 0, false);
  UpsertOutcome outcome = upsert(shard.store);
  if (const auto* updated = std::get_if<Updated>(&outcome)) {
    change.version = updated->new_version;
    publish(shard.pending);
  }
  return outcome;
}

UpsertOutcome SharedRepository::upsert_recipient(Recipient record, std::int64_t expected_version) {
  return measured(Operation::kUpsertRecipient, [&]() -> UpsertOutcome {
    const std::size_t shard = shard_of(record.recipient_id);
    const Writing writing(*this, ShardSet{1} << shard);
    return recorded(shards_[shard], RecordKind::kRecipient, record.recipient_id,
                    [&](Repository& store) {
                      return store.upsert_recipient(std::move(record), expected_version);
                    });
  });
}

UpsertOutcome SharedRepository::upsert_package(Package record, std::int64_t expected_version) {
  return measured(Operation::kUpsertPackage, [&]() -> UpsertOutcome {
    const std::size_t shard = shard_of(record.package_id);
    const Writing writing(*this, ShardSet{1} << shard);
    return recorded(shards_[shard], RecordKind::kPackage, record.package_id,
                    [&](Repository& store) {
                      return store.upsert_package(std::move(record), expected_version);
                    });
  });
}

UpsertOutcome SharedRepository::upsert_item(Item record, std::int64_t expected_version) {
  return measured(Operation::kUpsertItem, [&]() -> UpsertOutcome {
    const std::size_t shard = shard_of(record.item_id);
    const Writing writing(*this, ShardSet{1} << shard);
    return recorded(shards_[shard], RecordKind::kItem, record.item_id, [&](Repository& store) {
      return store.upsert_item(std::move(record), expected_version);
    });
  });
}

bool SharedRepository::deactivate_item(std::string_view item_id) {
  return measured(Operation::kDeactivateItem, [&]() -> bool {
    const std::size_t shard = shard_of(item_id);
    const Writing writing(*this, ShardSet{1} << shard);
    Shard& held = shards_[shard];
    held.pending.clear();
    Change& change = held.pending.add(RecordKind::kItem, item_id, 0, true);
    const std::optional<std::int64_t> version = held.store.mark_inactive(item_id);
    if (!version.has_value()) {
      return false;
    }
    change.version = *version;
    publish(held.pending);
    return true;
  });
}

// Each entry is decided by the shard of its id, in the batch's order: an entry is judged only
// against the store and the earlier entries of its own id, which are all in that shard, so the
// first refused entry is the one a single Repository would refuse. Nothing is applied until every
// shard has decided and made its room.
BatchOutcome SharedRepository::apply_batch(Batch batch) {
  return measured(Operation::kApplyBatch, [&]() -> BatchOutcome {
    // The shard of each entry: on the stack for batches of up to kNotedOnStack entries, so that
    // those allocate nothing here.
    constexpr std::size_t kNotedOnStack = 1024;
    std::array<std::uint8_t, kNotedOnStack> noted_on_stack{};
    std::vector<std::uint8_t> noted_on_heap(batch.size() > kNotedOnStack ? batch.size() : 0);
    std::uint8_t* const shard_of_entry =
        noted_on_heap.empty() ? noted_on_stack.data() : noted_on_heap.data();
    std::array<std::size_t, kShards> entries_of_shard{};
    ShardSet shards = 0;
    for (std::size_t entry = 0; entry < batch.size(); ++entry) {
      const std::string_view id = batch.visit(entry, [](const auto& write) -> std::string_view {
        using Write = std::remove_cvref_t<decltype(write)>;
        if constexpr (std::is_same_v<Write, Batch::UpsertRecipient>) {
          return write.record.recipient_id;
        } else if constexpr (std::is_same_v<Write, Batch::UpsertPackage>) {
          return write.record.package_id;
        } else if constexpr (std::is_same_v<Write, Batch::UpsertItem>) {
          return write.record.item_id;
        } else {
          return write.item_id;
        }
      });
      const std::size_t shard = shard_of(id);
      shard_of_entry[entry] = static_cast<std::uint8_t>(shard);
      ++entries_of_shard[shard];
      shards |= ShardSet{1} << shard;
    }
    if (batch.empty()) {
      return BatchApplied{};
    }
    std::vector<EntryResult> results = detail::take_spare_results(batch.size());

    const Writing writing(*this, shards);
    // The lowest shard's buffer, which this batch holds.
    detail::PendingChanges& changes =
        shards_[static_cast<std::size_t>(std::countr_zero(shards))].pending;
    changes.clear();
    std::array<std::optional<Repository::BatchDecision>, kShards> decisions;
    for_each_shard(shards, [&](std::size_t shard) {
      decisions[shard].emplace(shards_[shard].store, entries_of_shard[shard]);
    });
    for (std::size_t entry = 0; entry < batch.size(); ++entry) {
      Repository::BatchDecision& decision = *decisions[shard_of_entry[entry]];
      if (const std::optional<Conflict> conflict =
              decision.decide(batch, entry, results, changes)) {
        detail::keep_spare_results(results);
        return BatchConflict{.entry = entry, .conflict = *conflict};
      }
    }
    for_each_shard(shards, [&](std::size_t shard) { decisions[shard]->reserve(); });
    // From here on nothing can fail: every allocation has been made.
    for_each_shard(shards, [&](std::size_t shard) { decisions[shard]->apply(); });
    publish(changes);
    return BatchApplied{.results = std::move(results)};
  });
}

std::optional<Item> SharedRepository::load_item(std::string_view item_id) const {
  return measured(Operation::kLoadItem, [&]() -> std::optional<Item> {
    const std::size_t shard = shard_of(item_id);
    const Reading reading(*this, ShardSet{1} << shard);
    return shards_[shard].store.load_item(item_id);
  });
}

std::vector<Item> SharedRepository::load_all_active_items() const {
  return measured(Operation::kLoadAllActiveItems, [&]() -> std::vector<Item> {
    const Reading reading(*this, kEveryShard);
    std::size_t active_count = 0;
    for (const Shard& shard : shards_) {
      active_count += shard.store.active_item_count();
    }
    std::vector<Item> active;
    active.reserve(active_count);
    for (const Shard& shard : shards_) {
      shard.store.append_active_items(active);
    }
    return active;
  });
}

std::optional<RecipientAggregate> SharedRepository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  return measured(Operation::kLoadRecipientAggregate, [&]() -> std::optional<RecipientAggregate> {
    const Reading reading(*this, kEveryShard);
    std::optional<Recipient> recipient =
        shards_[shard_of(recipient_id)].store.load_recipient(recipient_id);
    if (!recipient.has_value()) {
      return std::nullopt;
    }
    RecipientAggregate aggregate{.recipient = std::move(*recipient), .packages = {}, .items = {}};
    for (const Shard& shard : shards_) {
      shard.store.append_packages_of(recipient_id, aggregate.packages);
    }
    for (const Shard& shard : shards_) {
      shard.store.append_active_items_of(aggregate.packages, aggregate.items);
    }
    return aggregate;
  });
}

std::vector<Change> SharedRepository::changes_since(std::int64_t revision,
                                                    std::size_t limit) const {
  const std::scoped_lock lock(feed_.mutex);
  return feed_.log.since(revision, limit);
}

std::int64_t SharedRepository::current_revision() const noexcept {
  return feed_.revision.load(std::memory_order_acquire);
}

bool SharedRepository::wait_for_changes(std::int64_t after,
                                        std::chrono::milliseconds timeout) const {
  if (current_revision() > after) {
    return true;
  }
  if (timeout <= std::chrono::milliseconds::zero()) {
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // A deadline past the clock's range waits for ever.
  const Clock::time_point deadline =
      timeout <
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
          ? now + timeout
          : Clock::time_point::max();
  std::unique_lock lock(feed_.mutex);
  ++feed_.waiters;
  const bool changed =
      feed_.grew.wait_until(lock, deadline, [&] { return feed_.log.revision() > after; });
  --feed_.waiters;
  return changed;
}

}  // namespace service::db
