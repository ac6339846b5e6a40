// The in-memory store of the shipping service's data layer: recipients, packages and items, each
// guarded by a version number so that a stale write is refused instead of overwriting newer data.
//
// What every table promises:
// - Keyed by the exact bytes of the record's id: case-sensitive, nothing trimmed or normalised.
// - No removal: a stored record stays until the store is dropped. Items are deactivated instead.
// - Order unspecified: listings and the lists of an aggregate come in no particular order.
// - A per-table keyed hash: each table of each store hashes ids with its own random SipHash key,
//   so ids chosen from outside cannot be made to collide.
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

#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/siphash.hpp"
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

  // The upserts take ownership of `record`, whatever the outcome, and key it by its id:
  // - no record with that id is stored: it is stored at version 1, whatever `expected_version`
  //   and record.version are, and the outcome is Updated{1};
  // - the stored record's version equals `expected_version`: `record` replaces it as a whole
  //   (every field, is_active included) at that version + 1, the outcome is Updated{that
  //   version}; record.version is never compared, only overwritten;
  // - otherwise: nothing changes and the outcome is Conflict{expected_version, stored version}.
  // Throws std::overflow_error, having changed nothing, when the stored version is already the
  // largest std::int64_t. Nothing else is checked: links to records that are not stored are
  // accepted, and so are empty ids. Costs one keyed lookup.
  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version);
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version);
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version);

  // Marks the stored item `item_id` inactive and returns true; false when no such item is stored.
  // Changes nothing else: not its version, which no version check guards here, and no other
  // record. An item that is already inactive stays so, and true comes back again.
  bool deactivate_item(std::string_view item_id);

  // A copy of the stored item `item_id`, active or not; absent when none is stored.
  std::optional<Item> load_item(std::string_view item_id) const;

  // Copies of every stored item whose is_active is true, in no particular order. Visits every
  // stored item.
  std::vector<Item> load_all_active_items() const;

  // Copies of the recipient `recipient_id`, of every stored package whose recipient_id is
  // `recipient_id`, and of every active stored item whose package_id is one of those packages'
  // ids; each list in no particular order. Absent, without looking at any package, when no such
  // recipient is stored. Visits every stored package and every stored item once.
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const;

 private:
  explicit Repository(std::random_device&& key_source);

  detail::Table<Recipient, &Recipient::recipient_id> recipients_;
  detail::Table<Package, &Package::package_id, true> packages_;
  detail::Table<Item, &Item::item_id, true, &Item::is_active> items_;
  std::unordered_map<std::string, std::vector<SideEntry>, KeyedHash, std::equal_to<>> side_entries_;
};

}  // namespace service::db
