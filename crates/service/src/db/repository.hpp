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
// const reads need shared access. It does no I/O and keeps no state beyond its records.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/batch.hpp"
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

class Repository {
 public:
  // An empty store. Draws a fresh hash key for each of its tables from std::random_device.
  Repository();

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
  // per entry, and no copy of the store.
  BatchOutcome apply_batch(Batch batch);

  // The reads, as the contract states them: independent copies, lists in no particular order.
  // load_item costs one keyed lookup; load_all_active_items visits every stored item;
  // load_recipient_aggregate, absent without looking at any package when the recipient is not
  // stored, visits every stored package and every stored item once.
  std::optional<Item> load_item(std::string_view item_id) const;
  std::vector<Item> load_all_active_items() const;
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const;

 private:
  explicit Repository(std::random_device&& key_source);

  detail::Table<Recipient, &Recipient::recipient_id> recipients_;
  detail::Table<Package, &Package::package_id, true> packages_;
  detail::Table<Item, &Item::item_id, true, &Item::is_active> items_;
  std::unordered_map<std::string, std::vector<SideEntry>, KeyedHash, std::equal_to<>> side_entries_;
};

}  // namespace service::db
