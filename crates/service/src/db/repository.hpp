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
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/siphash.hpp"
#include "db/store.hpp"
#include "db/table.hpp"

namespace service::db {

// The SQL of the first schema migration (SQLite's dialect): the tables recipients, packages and
// items and the indexes idx_packages_recipient_id and idx_items_package_id, every statement IF NOT
// EXISTS. 928 bytes in 31 lines, each ended by CR LF. An applied migration is never edited: tools
// that record applied migrations compare checksums of this exact text.
inline constexpr std::string_view MIGRATION_0001 =
    "CREATE TABLE IF NOT EXISTS recipients (\r\n"
    "  recipient_id TEXT PRIMARY KEY,\r\n"
    "  github_item_id TEXT NULL,\r\n"
    "  shopify_customer_id TEXT NULL,\r\n"
    "  discord_username TEXT NULL,\r\n"
    "  discord_user_id TEXT NULL,\r\n"
    "  unresolved_fields TEXT NOT NULL DEFAULT '',\r\n"
    "  version INTEGER NOT NULL DEFAULT 1\r\n"
    ");\r\n"
    "\r\n"
    "CREATE TABLE IF NOT EXISTS packages (\r\n"
    "  package_id TEXT PRIMARY KEY,\r\n"
    "  recipient_id TEXT NOT NULL,\r\n"
    "  shipment_status TEXT NULL,\r\n"
    "  latest_note TEXT NULL,\r\n"
    "  unresolved_fields TEXT NOT NULL DEFAULT '',\r\n"
    "  version INTEGER NOT NULL DEFAULT 1\r\n"
    ");\r\n"
    "\r\n"
    "CREATE TABLE IF NOT EXISTS items (\r\n"
    "  item_id TEXT PRIMARY KEY,\r\n"
    "  package_id TEXT NOT NULL,\r\n"
    "  display_name TEXT NOT NULL,\r\n"
    "  ownership_mode TEXT NOT NULL,\r\n"
    "  shopify_product_id TEXT NULL,\r\n"
    "  version INTEGER NOT NULL DEFAULT 1\r\n"
    ");\r\n"
    "\r\n"
    "CREATE INDEX IF NOT EXISTS idx_packages_recipient_id ON packages(recipient_id);\r\n"
    "CREATE INDEX IF NOT EXISTS idx_items_package_id ON items(package_id);\r\n"
    "\r\n";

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
