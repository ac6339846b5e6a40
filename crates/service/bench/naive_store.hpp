// The obvious implementation of the same store, for comparison: one std::unordered_map per table
// with std::hash, and the same versioned upsert and reads. Lookups by std::string_view build no
// temporary string, so it is not handicapped by allocations the real store avoids.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/repository.hpp"

namespace service::bench {

using db::Conflict;
using db::Item;
using db::Package;
using db::Recipient;
using db::RecipientAggregate;
using db::Updated;
using db::UpsertOutcome;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <typename Record>
using NaiveTable = std::unordered_map<std::string, Record, StringHash, std::equal_to<>>;

class NaiveStore {
 public:
  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version) {
    return upsert(recipients_, &Recipient::recipient_id, std::move(record), expected_version);
  }
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version) {
    return upsert(packages_, &Package::package_id, std::move(record), expected_version);
  }
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version) {
    return upsert(items_, &Item::item_id, std::move(record), expected_version);
  }

  bool deactivate_item(std::string_view item_id) {
    const auto found = items_.find(item_id);
    if (found == items_.end()) {
      return false;
    }
    found->second.is_active = false;
    return true;
  }

  std::optional<Item> load_item(std::string_view item_id) const {
    const auto found = items_.find(item_id);
    if (found == items_.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  std::vector<Item> load_all_active_items() const {
    std::vector<Item> active;
    for (const auto& [id, item] : items_) {
      if (item.is_active) {
        active.push_back(item);
      }
    }
    return active;
  }

  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const {
    const auto found = recipients_.find(recipient_id);
    if (found == recipients_.end()) {
      return std::nullopt;
    }
    RecipientAggregate aggregate{.recipient = found->second, .packages = {}, .items = {}};
    for (const auto& [id, package] : packages_) {
      if (package.recipient_id == recipient_id) {
        aggregate.packages.push_back(package);
      }
    }
    std::vector<std::string_view> package_ids;
    package_ids.reserve(aggregate.packages.size());
    for (const Package& package : aggregate.packages) {
      package_ids.push_back(package.package_id);
    }
    for (const auto& [id, item] : items_) {
      if (std::ranges::find(package_ids, item.package_id) != package_ids.end() && item.is_active) {
        aggregate.items.push_back(item);
      }
    }
    return aggregate;
  }

 private:
  template <typename Record>
  static UpsertOutcome upsert(NaiveTable<Record>& table, std::string Record::*id, Record record,
                              std::int64_t expected_version) {
    const auto found = table.find(record.*id);
    if (found == table.end()) {
      record.version = 1;
      std::string key = record.*id;
      table.emplace(std::move(key), std::move(record));
      return Updated{.new_version = 1};
    }
    if (found->second.version != expected_version) {
      return Conflict{.expected = expected_version, .actual = found->second.version};
    }
    record.version = found->second.version + 1;
    found->second = std::move(record);
    return Updated{.new_version = found->second.version};
  }

  NaiveTable<Recipient> recipients_;
  NaiveTable<Package> packages_;
  NaiveTable<Item> items_;
};

}  // namespace service::bench
