// A deliberately simple reference model of the store: ordered maps and plain loops, written to be
// obviously right rather than fast. Randomised tests and the fuzzer run every operation against
// both and compare.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository.hpp"

namespace service::db::model {

class ReferenceStore {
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
    const auto found = items_.find(std::string(item_id));
    if (found == items_.end()) {
      return false;
    }
    found->second.is_active = false;
    return true;
  }

  std::optional<Item> load_item(std::string_view item_id) const {
    const auto found = items_.find(std::string(item_id));
    if (found == items_.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  // In id order.
  std::vector<Item> load_all_active_items() const {
    std::vector<Item> active;
    for (const auto& [id, item] : items_) {
      if (item.is_active) {
        active.push_back(item);
      }
    }
    return active;
  }

  // Packages and items in id order.
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const {
    const auto found = recipients_.find(std::string(recipient_id));
    if (found == recipients_.end()) {
      return std::nullopt;
    }
    RecipientAggregate aggregate{.recipient = found->second, .packages = {}, .items = {}};
    for (const auto& [id, package] : packages_) {
      if (package.recipient_id == recipient_id) {
        aggregate.packages.push_back(package);
      }
    }
    for (const auto& [id, item] : items_) {
      bool in_packages = false;
      for (const Package& package : aggregate.packages) {
        if (package.package_id == item.package_id) {
          in_packages = true;
        }
      }
      if (in_packages && item.is_active) {
        aggregate.items.push_back(item);
      }
    }
    return aggregate;
  }

  // The stored version of each kind of record, 0 when none is stored.
  std::int64_t recipient_version(const std::string& id) const {
    return version_in(recipients_, id);
  }
  std::int64_t package_version(const std::string& id) const { return version_in(packages_, id); }
  std::int64_t item_version(const std::string& id) const { return version_in(items_, id); }

 private:
  template <typename Record>
  static UpsertOutcome upsert(std::map<std::string, Record>& table, std::string Record::*id,
                              Record record, std::int64_t expected_version) {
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

  template <typename Record>
  static std::int64_t version_in(const std::map<std::string, Record>& table,
                                 const std::string& id) {
    const auto found = table.find(id);
    return found == table.end() ? 0 : found->second.version;
  }

  std::map<std::string, Recipient> recipients_;
  std::map<std::string, Package> packages_;
  std::map<std::string, Item> items_;
};

}  // namespace service::db::model
