// The contract every store of the data layer keeps: the in-memory Repository and SharedRepository,
// SqliteRepository and PostgresRepository. Its rules are written here once; each store's header
// adds only its own promises (durability, failures, texts, threads) and points here.
//
// Records and versions:
// - Every table is keyed by the exact bytes of the record's id: case-sensitive, nothing trimmed
//   or normalised. Nothing else is checked: links to records that are not stored are accepted,
//   and so are empty ids.
// - No removal: a stored record stays. Items are deactivated instead, and left out of the
//   active-only reads.
// - Reads return copies: changing one never changes the store. Lists come in no particular order.
//
// The operations:
// - upsert_recipient, upsert_package, upsert_item(record, expected_version) take ownership of
//   `record`, whatever the outcome, and key it by its id:
//   - no record with that id is stored: it is stored at version 1, whatever `expected_version`
//     and record.version are, and the outcome is Updated{1};
//   - the stored record's version equals `expected_version`: `record` replaces it as a whole
//     (every field, is_active included) at the stored version + 1, and the outcome is
//     Updated{stored version + 1}, the version it now has; record.version is never compared,
//     only overwritten;
//   - otherwise nothing changes and the outcome is Conflict{expected_version, stored version}.
//   Throws std::overflow_error, having changed nothing, when the stored version is already the
//   largest std::int64_t.
// - deactivate_item(item_id) marks the stored item inactive and returns true; false when no such
//   item is stored. It changes nothing else: not the item's version, and no other record. An item
//   that is already inactive stays so, and true comes back again.
// - load_item(item_id): a copy of the stored item, active or not; absent when none is stored.
// - load_all_active_items(): copies of every stored item whose is_active is true.
// - load_recipient_aggregate(recipient_id): copies of the recipient, of every stored package whose
//   recipient_id is `recipient_id`, and of every active stored item whose package_id is one of
//   those packages' ids; absent when no such recipient is stored.
//
// Batches: apply_batch(batch) applies the entries of a Batch (db/batch.hpp) together.
// - Entries are decided and applied in order, each against the state the entries before it in the
//   same batch left: a batch may write a package and then its items, or write one record twice,
//   the second entry naming the version the first gives it. Each entry follows the rule of its
//   single operation above.
// - All or nothing. When an upsert entry would be a Conflict, nothing of the batch is applied and
//   the outcome is BatchConflict{its position from 0, its Conflict}; only the first such entry is
//   named. Otherwise every entry is applied and the outcome is BatchApplied, with each entry's
//   result in order: an upsert's Updated, a deactivation's Deactivated{found} (a deactivation of
//   an item that is not stored refuses nothing, as deactivate_item's false does not).
// - A version that would pass the largest std::int64_t throws std::overflow_error, a text the
//   store cannot keep std::invalid_argument, a failure of the storage StorageError; in each case
//   nothing of the batch is applied.
// - Readers never see part of a batch: a read beside it sees all of its entries or none.
// - The empty batch is applied, changes nothing, and its outcome is BatchApplied with no results.
//
// The change feed: every accepted write, in the order it committed (the concept ChangeFeed, which
// Repository and SharedRepository keep).
// - Every accepted write gets a revision from one counter per store, which grows by one with each
//   change in the order the writes committed: an upsert that was applied, a deactivate_item that
//   found its item (also one that was already inactive), and each such entry of an applied batch.
//   Its Change (db/change.hpp) carries the record's kind, its id, its version after the write (a
//   deactivation's is the version the item already had, which it does not raise), whether it was
//   a deactivation, and its revision. A write that changes nothing records nothing: a Conflict, a
//   refused batch, a deactivation that found nothing, an operation that threw. The write and its
//   change are kept together or not at all.
// - A batch's changes take consecutive revisions in the order of its entries, with no other
//   write's among them, and readers see all of them or none: current_revision() never stands
//   inside a batch.
// - changes_since(revision, limit) returns the changes after `revision`, in order, at most
//   `limit` of them (a limit may end a read inside a batch; the next read goes on from there). A
//   consumer that has read up to r and asks again from r sees every change committed after r
//   once, and nothing at or before r. Throws ChangesTrimmed, whose oldest_kept() names the oldest
//   revision still kept, when a change after `revision` is no longer kept: the consumer reloads
//   the state and follows the feed again from a revision it read before the reload (changes
//   it then sees twice carry versions it already has). Throws std::invalid_argument for a negative
//   revision or one past current_revision().
// - current_revision(): the revision of the latest change; 0 before the first, so that
//   changes_since(0, …) starts at the beginning.
// - The feed is consistent with the records: a reader that sees revision r in the feed, then
//   reads the records, sees every write up to r.
// - wait_for_changes(after, timeout) returns true as soon as a change after `after` has
//   committed (at once when one has), false when `timeout` passes first; a timeout of zero or
//   less only looks. Writers wake the waiters; nothing polls.
// - Retention: a store keeps the latest changes up to a bound set in its options (its header
//   says which), and drops older ones.
// - Off: a bound of 0, the default, switches the feed off. Its writes then record nothing and
//   get no revision, so the rules above hold for the writes made while it is on: the revision
//   stands still, a read from it gives no change, a read from before it throws ChangesTrimmed,
//   and a wait sees nothing. A durable store's feed is its database's, switched on and off by the
//   stores opened on it (its header says how); the switch moves the revision past the writes it
//   did not record, so that a consumer's read from before them throws ChangesTrimmed.
//
// Threads: which stores may be shared.
// - SharedRepository (db/shared_repository.hpp), SqliteRepository and PostgresRepository: one
//   object may be used by any number of threads at once, every operation and apply_batch
//   included, with no lock of the caller's. Each operation is atomic as the rules above state it:
//   of two upserts that name one stored version only one is accepted, and a read sees the store
//   before or after each write (and each batch) whole, never part of it. The durable stores lend
//   each operation a connection of their pool; their headers say how many and how long one waits.
// - Repository needs exclusive access for its writes and shared access for its reads, and does
//   no locking of its own.
// - Moving, assigning or destroying any store while another thread uses it is the caller's error,
//   as with any object.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/batch.hpp"
#include "db/change.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"

namespace service::db {

// The operations and apply_batch with the signatures and rules above. Generic code (the model
// checker, the benchmark) is written against it.
template <typename Store>
concept VersionedStore = requires(Store& store, const Store& reader, Recipient recipient,
                                  Package package, Item item, Batch batch,
                                  std::int64_t expected_version, std::string_view id) {
  { store.upsert_recipient(std::move(recipient), expected_version) } -> std::same_as<UpsertOutcome>;
  { store.upsert_package(std::move(package), expected_version) } -> std::same_as<UpsertOutcome>;
  { store.upsert_item(std::move(item), expected_version) } -> std::same_as<UpsertOutcome>;
  { store.deactivate_item(id) } -> std::same_as<bool>;
  { reader.load_item(id) } -> std::same_as<std::optional<Item>>;
  { reader.load_all_active_items() } -> std::same_as<std::vector<Item>>;
  { reader.load_recipient_aggregate(id) } -> std::same_as<std::optional<RecipientAggregate>>;
  { store.apply_batch(std::move(batch)) } -> std::same_as<BatchOutcome>;
};

// The change feed with the signatures and rules above, beside a store's operations.
template <typename Store>
concept ChangeFeed = requires(const Store& reader, std::int64_t revision, std::size_t limit,
                              std::chrono::milliseconds timeout) {
  { reader.changes_since(revision, limit) } -> std::same_as<std::vector<Change>>;
  { reader.current_revision() } -> std::same_as<std::int64_t>;
  { reader.wait_for_changes(revision, timeout) } -> std::same_as<bool>;
};

}  // namespace service::db
