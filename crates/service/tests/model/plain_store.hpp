// The plain way to build the store: one map per table from id to record, and loops. Written to
// be obviously right rather than fast, it is the reference model of the randomised tests and the
// fuzzer (ordered maps) and the naive store the benchmark compares against (hash maps).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/batch.hpp"
#include "db/repository.hpp"

namespace service::db::model {

// `TableOf<Record>` is a map from std::string to Record with lookup by std::string_view.
template <template <typename> class TableOf>
class PlainStore {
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

  // In the order of the items table.
  std::vector<Item> load_all_active_items() const {
    std::vector<Item> active;
    for (const auto& [id, item] : items_) {
      if (item.is_active) {
        active.push_back(item);
      }
    }
    return active;
  }

  // Packages and items in the order of their tables.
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

  // The batch the plain way: its entries applied one by one to a copy of the store, which takes
  // the store's place only when no upsert met a conflict.
  BatchOutcome apply_batch(Batch batch) {
    PlainStore copy = *this;
    BatchApplied applied;
    for (std::size_t entry = 0; entry < batch.size(); ++entry) {
      // The upsert's outcome; absent for a deactivation, whose result is recorded here.
      const std::optional<UpsertOutcome> upserted =
          batch.visit(entry, [&](auto& write) -> std::optional<UpsertOutcome> {
            using Write = std::remove_cvref_t<decltype(write)>;
            if constexpr (std::is_same_v<Write, Batch::UpsertRecipient>) {
              return copy.upsert_recipient(std::move(write.record), write.expected_version);
            } else if constexpr (std::is_same_v<Write, Batch::UpsertPackage>) {
              return copy.upsert_package(std::move(write.record), write.expected_version);
            } else if constexpr (std::is_same_v<Write, Batch::UpsertItem>) {
              return copy.upsert_item(std::move(write.record), write.expected_version);
            } else {
              const bool found = copy.deactivate_item(write.item_id);
              applied.results.emplace_back(Deactivated{.found = found});
              return std::nullopt;
            }
          });
      if (!upserted.has_value()) {
        continue;
      }
      const UpsertOutcome& outcome = *upserted;
      if (const auto* conflict = std::get_if<Conflict>(&outcome)) {
        return BatchConflict{.entry = entry, .conflict = *conflict};
      }
      applied.results.emplace_back(std::get<Updated>(outcome));
    }
    *this = std::move(copy);
    return applied;
  }

  // The stored version of each kind of record, 0 when none is stored.
  std::int64_t recipient_version(std::string_view id) const { return version_in(recipients_, id); }
  std::int64_t package_version(std::string_view id) const { return version_in(packages_, id); }
  std::int64_t item_version(std::string_view id) const { return version_in(items_, id); }

 private:
  template <typename Record>
  static UpsertOutcome upsert(TableOf<Record>& table, std::string Record::*id, Record record,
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

  template <typename Record>
  static std::int64_t version_in(const TableOf<Record>& table, std::string_view id) {
    const auto found = table.find(id);
    return found == table.end() ? 0 : found->second.version;
  }

  TableOf<Recipient> recipients_;
  TableOf<Package> packages_;
  TableOf<Item> items_;
};

template <typename Record>
using OrderedTable = std::map<std::string, Record, std::less<>>;

// The reference model: ordered maps, so its listings and aggregates come in id order.
using ReferenceStore = PlainStore<OrderedTable>;
static_assert(VersionedStore<ReferenceStore>, "the model's reference store lacks an operation");

}  // namespace service::db::model
