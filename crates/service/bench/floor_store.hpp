// The floor for the two listings: the same selection and the same copies, made from plain
// contiguous std::vectors of the records. Nothing can list with less work per stored record.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/repository.hpp"
#include "naive_store.hpp"

namespace service::bench {

class FloorStore {
 public:
  // Appends; the floor never replaces, so every outcome is a first write.
  UpsertOutcome upsert_recipient(Recipient record, std::int64_t /*expected_version*/) {
    record.version = 1;
    recipient_positions_.emplace(record.recipient_id, recipients_.size());
    recipients_.push_back(std::move(record));
    return Updated{.new_version = 1};
  }
  UpsertOutcome upsert_package(Package record, std::int64_t /*expected_version*/) {
    record.version = 1;
    packages_.push_back(std::move(record));
    return Updated{.new_version = 1};
  }
  UpsertOutcome upsert_item(Item record, std::int64_t /*expected_version*/) {
    record.version = 1;
    items_.push_back(std::move(record));
    return Updated{.new_version = 1};
  }

  std::vector<Item> load_all_active_items() const {
    std::vector<Item> active;
    active.reserve(static_cast<std::size_t>(std::ranges::count(items_, true, &Item::is_active)));
    for (const Item& item : items_) {
      if (item.is_active) {
        active.push_back(item);
      }
    }
    return active;
  }

  // The recipient is found through a hash map, so that only the scans are measured.
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const {
    const auto found = recipient_positions_.find(recipient_id);
    if (found == recipient_positions_.end()) {
      return std::nullopt;
    }
    RecipientAggregate aggregate{
        .recipient = recipients_[found->second], .packages = {}, .items = {}};
    for (const Package& package : packages_) {
      if (package.recipient_id == recipient_id) {
        aggregate.packages.push_back(package);
      }
    }
    std::vector<std::string_view> package_ids;
    package_ids.reserve(aggregate.packages.size());
    for (const Package& package : aggregate.packages) {
      package_ids.push_back(package.package_id);
    }
    for (const Item& item : items_) {
      if (std::ranges::find(package_ids, item.package_id) != package_ids.end() && item.is_active) {
        aggregate.items.push_back(item);
      }
    }
    return aggregate;
  }

 private:
  std::vector<Recipient> recipients_;
  std::vector<Package> packages_;
  std::vector<Item> items_;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> recipient_positions_;
};

}  // namespace service::bench
