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

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/batch.hpp"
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

}  // namespace service::db
