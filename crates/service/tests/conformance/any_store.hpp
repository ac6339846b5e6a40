// One handle for any store the conformance suite runs against: the suite's test bodies are
// ordinary functions on an AnyStore, compiled once, whichever store it holds. The adapter behind
// it is instantiated for each store type in store_kinds.cpp alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/batch.hpp"
#include "db/change.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/store.hpp"
#include "db/store_stats.hpp"

namespace service::db {

// A store of any type, owned; movable whether or not the store is (it lives on the heap). Each
// member forwards to the store's member of the same name, with the store's rules and errors.
class AnyStore {
 public:
  // What a held store offers. stats() throws std::logic_error for a store that keeps none.
  class Interface {
   public:
    Interface() = default;
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    Interface(Interface&&) = delete;
    Interface& operator=(Interface&&) = delete;
    virtual ~Interface() = default;

    virtual UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version) = 0;
    virtual UpsertOutcome upsert_package(Package record, std::int64_t expected_version) = 0;
    virtual UpsertOutcome upsert_item(Item record, std::int64_t expected_version) = 0;
    virtual bool deactivate_item(std::string_view item_id) = 0;
    virtual std::optional<Item> load_item(std::string_view item_id) const = 0;
    virtual std::vector<Item> load_all_active_items() const = 0;
    virtual std::optional<RecipientAggregate> load_recipient_aggregate(
        std::string_view recipient_id) const = 0;
    virtual BatchOutcome apply_batch(Batch batch) = 0;
    virtual std::vector<Change> changes_since(std::int64_t revision, std::size_t limit) const = 0;
    virtual std::int64_t current_revision() const = 0;
    virtual bool wait_for_changes(std::int64_t after, std::chrono::milliseconds timeout) const = 0;
    virtual StoreStats stats() const = 0;
  };

  explicit AnyStore(std::unique_ptr<Interface> store) : store_(std::move(store)) {}

  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version) {
    return store_->upsert_recipient(std::move(record), expected_version);
  }
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version) {
    return store_->upsert_package(std::move(record), expected_version);
  }
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version) {
    return store_->upsert_item(std::move(record), expected_version);
  }
  bool deactivate_item(std::string_view item_id) { return store_->deactivate_item(item_id); }
  std::optional<Item> load_item(std::string_view item_id) const {
    return store_->load_item(item_id);
  }
  std::vector<Item> load_all_active_items() const { return store_->load_all_active_items(); }
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const {
    return store_->load_recipient_aggregate(recipient_id);
  }
  BatchOutcome apply_batch(Batch batch) { return store_->apply_batch(std::move(batch)); }
  std::vector<Change> changes_since(std::int64_t revision, std::size_t limit) const {
    return store_->changes_since(revision, limit);
  }
  std::int64_t current_revision() const { return store_->current_revision(); }
  bool wait_for_changes(std::int64_t after, std::chrono::milliseconds timeout) const {
    return store_->wait_for_changes(after, timeout);
  }
  StoreStats stats() const { return store_->stats(); }

 private:
  std::unique_ptr<Interface> store_;
};

static_assert(VersionedStore<AnyStore> && ChangeFeed<AnyStore>,
              "AnyStore must offer the whole contract the suite judges");

}  // namespace service::db
