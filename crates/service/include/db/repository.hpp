// The in-memory store of the shipping service's data layer: recipients, packages and items, each
// guarded by a version number so that a stale write is refused instead of overwriting newer data.
// It keeps the contract of every store (db/store.hpp: the seven operations, their outcomes and
// version rules); this header adds what is its own.
//
// What every table of it promises, beyond the contract's keys by exact bytes, no removal and
// unspecified order: a per-table keyed hash. Each table of each store hashes ids with its own
// random SipHash key, so ids chosen from outside cannot be made to collide.
//
// The store does no locking of its own. Upserts and deactivate_item need exclusive access; the
// const reads, the change feed's included, need shared access. It does no I/O and keeps no state
// beyond its records and its change feed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/batch.hpp"
#include "db/change.hpp"
#include "db/detail/change_log.hpp"
#include "db/detail/pending_ids.hpp"
#include "db/detail/siphash.hpp"
#include "db/detail/table.hpp"
#include "db/migrations.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/store.hpp"

namespace service::db {

// An entry of the side table, which the store creates empty and no operation reads or writes.
struct SideEntry {
  std::string name;
  std::string value;
  std::optional<std::string> detail;
  std::optional<std::string> note;
  std::string source;
};

// What an in-memory store (Repository, SharedRepository) is made with.
struct RepositoryOptions {
  // How many of the latest changes the feed keeps (100'000 is a fair start); older ones are
  // dropped, and a read of them throws ChangesTrimmed. Each costs about 32 bytes and its id's
  // length. 0, the default, keeps none: the feed is off, since keeping it costs a deactivation or
  // a batch of one about 1.2-1.3x (README, "Following changes"); the revision stays at 0, and a
  // read from 0 gives no change.
  std::size_t kept_changes = 0;
  // Whether a SharedRepository records its operations for stats() (db/shared_repository.hpp); a
  // Repository records none either way.
  bool record_stats = true;
};

class Repository {
 public:
  // An empty store at revision 0. Draws a fresh hash key for each of its tables from
  // std::random_device.
  Repository();
  explicit Repository(RepositoryOptions options);

  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;
  Repository(Repository&&) noexcept = default;
  Repository& operator=(Repository&&) noexcept = default;
  ~Repository() = default;

  // The upserts, as the contract states them: Updated{1} for a first write, Updated{stored + 1}
  // for a replacement naming the stored version, otherwise Conflict{expected_version, stored};
  // std::overflow_error, having changed nothing, at the largest version. They take ownership of
  // `record` and cost one keyed lookup.
  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version);
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version);
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version);

  // True, marking the stored item inactive (its version stays); false when none is stored.
  // Costs one keyed lookup.
  bool deactivate_item(std::string_view item_id);

  // Applies `batch` as the contract states it: all of its entries in order, or none. Decides
  // every entry before it changes anything, so that a refusal, an overflow or a failed
  // allocation leaves the store as it was; costs one keyed lookup and one append or replacement
  // per entry, and no copy of the store. Its room for deciding is kept from batch to batch, and
  // its results start in the thread's spare array (db/batch.hpp), so that a batch no larger than
  // an earlier one of the same thread allocates nothing beyond its records.
  BatchOutcome apply_batch(Batch batch);

  // The change feed, as the contract states it, keeping the latest options.kept_changes changes.
  // changes_since costs one copy per change returned. A write that records a change allocates
  // nothing for it once the feed has held as many changes as it keeps, ids of a similar length.
  // wait_for_changes returns at once, since no write can run beside it: true when a change after
  // `after` is kept or counted, false otherwise.
  std::vector<Change> changes_since(std::int64_t revision, std::size_t limit) const;
  std::int64_t current_revision() const noexcept;
  bool wait_for_changes(std::int64_t after, std::chrono::milliseconds timeout) const noexcept;

  // The reads, as the contract states them: independent copies, lists in no particular order.
  // load_item costs one keyed lookup; load_all_active_items visits every stored item;
  // load_recipient_aggregate, absent without looking at any package when the recipient is not
  // stored, visits every stored package and every stored item once.
  std::optional<Item> load_item(std::string_view item_id) const;
  std::vector<Item> load_all_active_items() const;
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const;

  // The halves of apply_batch and of the reads that span tables, for a store that keeps its
  // records in several Repository objects and so must decide one batch, or gather one read,
  // across them (SharedRepository). This store's own operations are made of them.

 private:
  // One entry of a batch being applied, as the batch holds it.
  using EntryWrite = std::variant<Batch::UpsertRecipient*, Batch::UpsertPackage*,
                                  Batch::UpsertItem*, Batch::DeactivateItem*>;

 public:
  // A batch's entries for one store, decided before any of them is applied. It works in room the
  // store keeps from batch to batch, so that a batch no larger than one before allocates nothing
  // of its own here: one decision per store at a time.
  class BatchDecision {
   public:
    // Room for up to `entries` entries on `store`, which must outlive this. Throws std::bad_alloc.
    // REQUIRES: no other BatchDecision of `store` is in use.
    BatchDecision(Repository& store, std::size_t entries);

    // Decides the entry at `position` of `batch` against the store and the entries decided before
    // it: std::nullopt, with its result appended to `results` and, when it changes a record, its
    // change (of revision 0) to `changes`, when it would be applied; otherwise its Conflict.
    // Changes nothing that a read sees. Throws std::overflow_error past the largest version,
    // std::bad_alloc. REQUIRES: at most `entries` calls; `batch` stays in place and unchanged
    // until apply().
    std::optional<Conflict> decide(Batch& batch, std::size_t position,
                                   std::vector<EntryResult>& results,
                                   detail::PendingChanges& changes);

    // Makes every allocation that apply() needs; changes nothing that a read sees. Throws
    // std::length_error when a table's index could not address its records, std::bad_alloc.
    void reserve();

    // Applies the decided entries in the order decided, moving their records out; fails in no
    // way, since reserve() made every allocation. REQUIRES: reserve() after the last decide();
    // nothing else wrote the store since the first.
    void apply();

   private:
    template <typename Table>
    std::optional<Conflict> decide_upsert(Table& table, int index, EntryWrite write,
                                          std::string_view id, std::int64_t expected_version,
                                          std::vector<EntryResult>& results,
                                          detail::PendingChanges& changes);

    Repository* store_;
    std::size_t appended_[3] = {0, 0, 0};
  };

  // Marks the stored item inactive, as deactivate_item does, and returns its version; absent when
  // none is stored. Records no change: its caller keeps the feed.
  std::optional<std::int64_t> mark_inactive(std::string_view item_id) noexcept;

  // A copy of the stored recipient; absent when none is stored. One keyed lookup.
  std::optional<Recipient> load_recipient(std::string_view recipient_id) const;
  // The number of stored active items, and copies of them appended to `out`.
  std::size_t active_item_count() const noexcept;
  void append_active_items(std::vector<Item>& out) const;
  // Appends copies of every stored package whose recipient_id is `recipient_id`, and of every
  // active stored item whose package_id is the id of one of `packages`. Each visits its table once.
  void append_packages_of(std::string_view recipient_id, std::vector<Package>& out) const;
  void append_active_items_of(std::span<const Package> packages, std::vector<Item>& out) const;

 private:
  Repository(std::random_device&& key_source, RepositoryOptions options);

  // Runs `upsert`, a single write of a record of `kind` keyed `id`, and records its change when it
  // is applied.
  template <typename Upsert>
  UpsertOutcome recorded(RecordKind kind, std::string_view id, Upsert upsert);

  detail::Table<Recipient, &Recipient::recipient_id> recipients_;
  detail::Table<Package, &Package::package_id, true> packages_;
  detail::Table<Item, &Item::item_id, true, &Item::is_active> items_;
  std::unordered_map<std::string, std::vector<SideEntry>, KeyedHash, std::equal_to<>> side_entries_;
  detail::ChangeLog changes_;
  detail::PendingChanges pending_;  // a batch's changes, decided before they are staged

  // What applying one entry of a batch does, decided before anything changes.
  struct BatchStep {
    EntryWrite write;
    std::size_t position = 0;  // where the record goes, or the item deactivated
    std::uint64_t id_hash = 0;
    std::int64_t version = 0;  // the upsert's new version; 0 for a deactivation
    bool appends = false;      // the upsert stores a new id
    bool found = false;        // the deactivation found its item
  };
  // The room of the batch being decided, kept for the next: its steps and the ids it wrote.
  std::vector<BatchStep> batch_steps_;
  detail::PendingIds batch_ids_;
};

static_assert(ChangeFeed<Repository>);

}  // namespace service::db
