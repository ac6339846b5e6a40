// The in-memory store for a whole service: a Repository that any number of threads may use at
// once. It keeps the contract of every store (db/store.hpp) and Repository's own promises
// (db/repository.hpp); what it adds is its locking.
//
// Readers run side by side; writers (the upserts, deactivate_item, apply_batch) run one at a time
// and exclude readers while they run, so every read sees the store between two writes, and a
// batch whole or not at all. The lock is one reader-writer lock (std::shared_mutex) around the
// whole store: a writer waits for the reads in flight, and the reads behind it wait for the
// writer. Tests of a threaded service and caches are what it is for; a store of records that must
// survive the process is SqliteRepository or PostgresRepository.
//
// Moving or destroying it while another thread uses it is the caller's error, as with any
// object; it is neither copyable nor movable, so that its address is stable for its users.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "db/batch.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/repository.hpp"
#include "db/store.hpp"

namespace service::db {

class SharedRepository {
 public:
  // An empty store, as Repository() builds one.
  SharedRepository() = default;
  SharedRepository(const SharedRepository&) = delete;
  SharedRepository& operator=(const SharedRepository&) = delete;
  ~SharedRepository() = default;

  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version) {
    const std::scoped_lock lock(mutex_);
    return store_.upsert_recipient(std::move(record), expected_version);
  }
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version) {
    const std::scoped_lock lock(mutex_);
    return store_.upsert_package(std::move(record), expected_version);
  }
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version) {
    const std::scoped_lock lock(mutex_);
    return store_.upsert_item(std::move(record), expected_version);
  }
  bool deactivate_item(std::string_view item_id) {
    const std::scoped_lock lock(mutex_);
    return store_.deactivate_item(item_id);
  }
  BatchOutcome apply_batch(Batch batch) {
    const std::scoped_lock lock(mutex_);
    return store_.apply_batch(std::move(batch));
  }

  std::optional<Item> load_item(std::string_view item_id) const {
    const std::shared_lock lock(mutex_);
    return store_.load_item(item_id);
  }
  std::vector<Item> load_all_active_items() const {
    const std::shared_lock lock(mutex_);
    return store_.load_all_active_items();
  }
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const {
    const std::shared_lock lock(mutex_);
    return store_.load_recipient_aggregate(recipient_id);
  }

 private:
  mutable std::shared_mutex mutex_;
  Repository store_;
};

static_assert(VersionedStore<SharedRepository>);

}  // namespace service::db
