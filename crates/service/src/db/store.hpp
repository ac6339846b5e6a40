// The contract every store of the data layer keeps, stated once as a concept: the seven
// operations with Repository's signatures and rules (db/repository.hpp is their manual). Generic
// code (the model checker, the benchmark) is written against it.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/outcome.hpp"
#include "db/records.hpp"

namespace service::db {

template <typename Store>
concept VersionedStore = requires(Store& store, const Store& reader, Recipient recipient,
                                  Package package, Item item, std::int64_t expected_version,
                                  std::string_view id) {
  { store.upsert_recipient(std::move(recipient), expected_version) } -> std::same_as<UpsertOutcome>;
  { store.upsert_package(std::move(package), expected_version) } -> std::same_as<UpsertOutcome>;
  { store.upsert_item(std::move(item), expected_version) } -> std::same_as<UpsertOutcome>;
  { store.deactivate_item(id) } -> std::same_as<bool>;
  { reader.load_item(id) } -> std::same_as<std::optional<Item>>;
  { reader.load_all_active_items() } -> std::same_as<std::vector<Item>>;
  { reader.load_recipient_aggregate(id) } -> std::same_as<std::optional<RecipientAggregate>>;
};

}  // namespace service::db
