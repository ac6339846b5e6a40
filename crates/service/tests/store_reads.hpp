// What the reads show of a store, for tests that compare a store with itself or with a model
// around a fault: the items and aggregates of the ids "id-0" … "id-<kIds - 1>" and the active
// listing, every list in id order.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/records.hpp"

namespace service::db {

inline std::string id(int k) { return "id-" + std::to_string(k); }

struct Reads {
  std::vector<std::optional<Item>> items;
  std::vector<std::optional<RecipientAggregate>> aggregates;
  std::vector<Item> active;

  friend bool operator==(const Reads&, const Reads&) = default;
};

template <int kIds, typename Store>
Reads reads_of(const Store& store) {
  Reads reads;
  for (int k = 0; k < kIds; ++k) {
    reads.items.push_back(store.load_item(id(k)));
    std::optional<RecipientAggregate> aggregate = store.load_recipient_aggregate(id(k));
    if (aggregate.has_value()) {
      std::ranges::sort(aggregate->packages, {}, &Package::package_id);
      std::ranges::sort(aggregate->items, {}, &Item::item_id);
    }
    reads.aggregates.push_back(std::move(aggregate));
  }
  reads.active = store.load_all_active_items();
  std::ranges::sort(reads.active, {}, &Item::item_id);
  return reads;
}

}  // namespace service::db
