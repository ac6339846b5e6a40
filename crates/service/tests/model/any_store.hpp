// Any store of the data layer behind one virtual interface, so that the model checker and the
// conformance suite can drive each of them, and reopen a durable one, without being templates.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "db/store.hpp"
#include "db/store_stats.hpp"

namespace service::db::model {

class AnyStore {
 public:
  AnyStore() = default;
  AnyStore(const AnyStore&) = delete;
  AnyStore& operator=(const AnyStore&) = delete;
  virtual ~AnyStore() = default;

  virtual UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version) = 0;
  virtual UpsertOutcome upsert_package(Package record, std::int64_t expected_version) = 0;
  virtual UpsertOutcome upsert_item(Item record, std::int64_t expected_version) = 0;
  virtual bool deactivate_item(std::string_view item_id) = 0;
  virtual BatchOutcome apply_batch(Batch batch) = 0;
  virtual std::optional<Item> load_item(std::string_view item_id) const = 0;
  virtual std::vector<Item> load_all_active_items() const = 0;
  virtual std::optional<RecipientAggregate> load_recipient_aggregate(
      std::string_view recipient_id) const = 0;
  // The store's changes_since, and its current_revision; absent for a store without a feed.
  virtual std::optional<std::vector<Change>> feed_since(std::int64_t revision,
                                                        std::size_t limit) const = 0;
  virtual std::optional<std::int64_t> feed_revision() const = 0;
  // The store's wait_for_changes, absent without a feed; its stats(), absent for a store that
  // keeps none.
  virtual std::optional<bool> feed_wait(std::int64_t after,
                                        std::chrono::milliseconds timeout) const = 0;
  virtual std::optional<StoreStats> store_stats() const = 0;
};

template <VersionedStore Store>
class StoreOf final : public AnyStore {
 public:
  explicit StoreOf(Store store) : store_(std::move(store)) {}
  // A store made in place from `arguments`, for a store that cannot be moved (SharedRepository).
  template <typename... Arguments>
  explicit StoreOf(std::in_place_t /*in_place*/, Arguments&&... arguments)
      : store_(std::forward<Arguments>(arguments)...) {}

  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version) override {
    return store_.upsert_recipient(std::move(record), expected_version);
  }
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version) override {
    return store_.upsert_package(std::move(record), expected_version);
  }
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version) override {
    return store_.upsert_item(std::move(record), expected_version);
  }
  bool deactivate_item(std::string_view item_id) override {
    return store_.deactivate_item(item_id);
  }
  BatchOutcome apply_batch(Batch batch) override { return store_.apply_batch(std::move(batch)); }
  std::optional<Item> load_item(std::string_view item_id) const override {
    return store_.load_item(item_id);
  }
  std::vector<Item> load_all_active_items() const override {
    return store_.load_all_active_items();
  }
  std::optional<RecipientAggregate> load_recipient_aggregate(
      std::string_view recipient_id) const override {
    return store_.load_recipient_aggregate(recipient_id);
  }
  std::optional<std::vector<Change>> feed_since(std::int64_t revision,
                                                std::size_t limit) const override {
    if constexpr (ChangeFeed<Store>) {
      return store_.changes_since(revision, limit);
    } else {
      return std::nullopt;
    }
  }
  std::optional<std::int64_t> feed_revision() const override {
    if constexpr (ChangeFeed<Store>) {
      return store_.current_revision();
    } else {
      return std::nullopt;
    }
  }
  std::optional<bool> feed_wait(std::int64_t after,
                                std::chrono::milliseconds timeout) const override {
    if constexpr (ChangeFeed<Store>) {
      return store_.wait_for_changes(after, timeout);
    } else {
      return std::nullopt;
    }
  }
  std::optional<StoreStats> store_stats() const override {
    if constexpr (requires(const Store& store) { store.stats(); }) {
      return store_.stats();
    } else {
      return std::nullopt;
    }
  }

 private:
  Store store_;
};

// An operation added to VersionedStore that the checker's interface lacks fails to compile here,
// and one that StoreOf does not forward leaves it abstract, which erase() cannot make.
static_assert(VersionedStore<AnyStore>, "AnyStore lacks an operation of VersionedStore");

template <VersionedStore Store>
std::unique_ptr<AnyStore> erase(Store store) {
  return std::make_unique<StoreOf<Store>>(std::move(store));
}
template <VersionedStore Store, typename... Arguments>
std::unique_ptr<AnyStore> make_empty(Arguments&&... arguments) {
  return std::make_unique<StoreOf<Store>>(std::in_place, std::forward<Arguments>(arguments)...);
}

}  // namespace service::db::model
