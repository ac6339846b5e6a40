// One handle for any store the conformance suite runs against: the suite's test bodies are
// ordinary functions on an AnyStore, compiled once, whichever store it holds. The store sits
// behind the model checker's interface (model/any_store.hpp), instantiated for each store type
// in store_kinds.cpp alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/batch.hpp"
#include "db/change.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/store.hpp"
#include "db/store_stats.hpp"
#include "model/any_store.hpp"

namespace service::db {

// A store of any type, owned; movable whether or not the store is (it lives on the heap). Each
// member forwards to the store's member of the same name, with the store's rules and errors.
// The feed's members and stats() throw std::logic_error for a store that lacks them.
class AnyStore {
 public:
  explicit AnyStore(std::unique_ptr<model::AnyStore> store) : store_(std::move(store)) {}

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
    return present(store_->feed_since(revision, limit), "a change feed");
  }
  std::int64_t current_revision() const {
    return present(store_->feed_revision(), "a change feed");
  }
  bool wait_for_changes(std::int64_t after, std::chrono::milliseconds timeout) const {
    return present(store_->feed_wait(after, timeout), "a change feed");
  }
  StoreStats stats() const { return present(store_->store_stats(), "stats"); }

 private:
  template <typename T>
  static T present(std::optional<T> value, const char* what) {
    if (!value.has_value()) {
      throw std::logic_error(std::string("this store keeps no ") + what);
    }
    return std::move(*value);
  }

  std::unique_ptr<model::AnyStore> store_;
};

static_assert(VersionedStore<AnyStore> && ChangeFeed<AnyStore>,
              "AnyStore must offer the whole contract the suite judges");

}  // namespace service::db
