// Allocation failure: operator new (for the in-memory store) and SQLite's allocator (for the
// durable store) fail at the Nth allocation, N = 1, 2, … until the operation succeeds, for each
// of every operation and for batches, in states that reach every allocation path of the store.
// After each failure the store must read exactly as before; once allocation works the same
// operation must succeed. LeakSanitizer (the asan preset) checks that no failure leaks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "db/repository.hpp"
#include "db/sqlite_repository.hpp"
#include "model/plain_store.hpp"
#include "store_reads.hpp"

namespace {

// Allocations left before the one that fails; -1 when none is to fail. One failure per arming.
std::atomic<long> cxx_countdown{-1};
std::atomic<long> sqlite_countdown{-1};

bool take_failure(std::atomic<long>& countdown) {
  long left = countdown.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (countdown.compare_exchange_weak(left, left == 0 ? -1 : left - 1)) {
      return left == 0;
    }
  }
  return false;
}

void* allocate(std::size_t size) {
  if (take_failure(cxx_countdown)) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {  // NOLINT(*-no-malloc)
    return memory;
  }
  throw std::bad_alloc();
}

// SQLite's own allocator, wrapped so that its Nth allocation fails. Installed before SQLite
// initialises, by the static object below.
sqlite3_mem_methods default_sqlite_memory;

void* sqlite_malloc(int size) {
  return take_failure(sqlite_countdown) ? nullptr : default_sqlite_memory.xMalloc(size);
}
void* sqlite_realloc(void* memory, int size) {
  return take_failure(sqlite_countdown) ? nullptr : default_sqlite_memory.xRealloc(memory, size);
}

struct InstallSqliteAllocator {
  InstallSqliteAllocator() {
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &default_sqlite_memory);
    sqlite3_mem_methods failing = default_sqlite_memory;
    failing.xMalloc = sqlite_malloc;
    failing.xRealloc = sqlite_realloc;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &failing) != SQLITE_OK) {
      std::abort();
    }
  }
} install_sqlite_allocator;

}  // namespace

// NOLINTBEGIN(*-no-malloc, misc-new-delete-overloads): the program's own allocation functions.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
// NOLINTEND(*-no-malloc, misc-new-delete-overloads)

namespace service::db {
namespace {

using model::ReferenceStore;

// Every id the states, the operations and grow_further use.
constexpr int kIds = 96;

Recipient make_recipient(int k) {
  Recipient recipient;
  recipient.recipient_id = id(k);
  recipient.discord_username = "a user name long enough to need the heap";
  recipient.unresolved_fields = {"shopify_customer_id", "discord_user_id"};
  recipient.extra_list_1 = {"x"};
  return recipient;
}

Package make_package(int k, int owner) {
  Package package;
  package.package_id = id(k);
  package.recipient_id = id(owner);
  package.shipment_status = "Not Shipped, and a status long enough to need the heap";
  package.unresolved_fields = {"latest_note"};
  return package;
}

Item make_item(int k, int package, bool active = true) {
  Item item;
  item.item_id = id(k);
  item.package_id = id(package);
  item.display_name = "Prototype Headset with a name long enough to need the heap";
  item.shopify_product_id = Mapped{.product_id = "gid://shopify/Product/5555555555555555"};
  item.image_hint = "https://cdn.example/images/prototype-headset.png";
  item.is_active = active;
  return item;
}

// A state to start from: what is stored before the operation.
struct State {
  const char* name;
  std::function<void(ReferenceStore&)> fill;
};

// An operation, run on the store under test and on the model alike.
struct Operation {
  const char* name;
  std::function<void(ReferenceStore&)> on_model;
  std::function<void(Repository&)> on_memory;
  std::function<void(SqliteRepository&)> on_sqlite;
};

#define ON_EACH(body)                                                     \
  [=](ReferenceStore& store) { body; }, [=](Repository& store) { body; }, \
      [=](SqliteRepository& store) { body; }

void items(ReferenceStore& store, int count) {
  for (int k = 0; k < count; ++k) {
    store.upsert_item(make_item(k, 40 + k % 3, k % 4 != 0), 0);
  }
}

const std::vector<State>& states() {
  static const std::vector<State> all = {
      {"an empty store", [](ReferenceStore&) {}},
      // The items table's index holds 16 slots and grows at the 13th record; its first record
      // block holds 16 and the second is allocated for the 17th.
      {"12 items, the index about to grow", [](ReferenceStore& store) { items(store, 12); }},
      {"16 items, the record block full", [](ReferenceStore& store) { items(store, 16); }},
      {"a recipient with 20 packages of 2 items each",
       [](ReferenceStore& store) {
         store.upsert_recipient(make_recipient(47), 0);
         for (int k = 0; k < 20; ++k) {
           store.upsert_package(make_package(k, 47), 0);
           store.upsert_item(make_item(k, k), 0);
           store.upsert_item(make_item(k + 20, k, k % 2 == 0), 0);
         }
       }},
  };
  return all;
}

// A batch of twenty first writes, enough to grow the items' index and record blocks.
Batch new_items() {
  Batch batch;
  for (int k = 60; k < 80; ++k) {
    batch.upsert_item(make_item(k, 40 + k % 3), 0);
  }
  return batch;
}

// A batch of every kind of entry, one record twice; with `last_expected` other than 1 its last
// entry meets a conflict.
Batch mixed_batch(std::int64_t last_expected) {
  return Batch()
      .upsert_recipient(make_recipient(45), 0)
      .upsert_package(make_package(45, 47), 0)
      .upsert_item(make_item(44, 45), 0)
      .upsert_item(make_item(44, 3, false), 1)
      .deactivate_item(id(2))
      .deactivate_item(id(90))
      .upsert_item(make_item(3, 44), last_expected);
}

const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"upsert_recipient, a first write", ON_EACH(store.upsert_recipient(make_recipient(45), 0))},
      // Lists whose text is too long for SQLite's small per-connection blocks.
      {"upsert_recipient with long lists", ON_EACH({
         Recipient recipient = make_recipient(46);
         recipient.extra_list_2.assign(200, "an element of a long list");
         store.upsert_recipient(recipient, 0);
       })},
      {"upsert_package, a first write", ON_EACH(store.upsert_package(make_package(45, 47), 0))},
      {"upsert_item, a first write", ON_EACH(store.upsert_item(make_item(44, 3), 0))},
      {"upsert_item, a replacement", ON_EACH(store.upsert_item(make_item(3, 44), 1))},
      {"upsert_item, a conflict", ON_EACH(store.upsert_item(make_item(3, 44), 7))},
      {"deactivate_item", ON_EACH(store.deactivate_item(id(2)))},
      {"load_item", ON_EACH(static_cast<void>(store.load_item(id(3))))},
      {"load_all_active_items", ON_EACH(static_cast<void>(store.load_all_active_items()))},
      {"load_recipient_aggregate",
       ON_EACH(static_cast<void>(store.load_recipient_aggregate(id(47))))},
      {"apply_batch of every kind of entry", ON_EACH(store.apply_batch(mixed_batch(1)))},
      {"apply_batch, a conflict at the last entry where item 3 is stored",
       ON_EACH(store.apply_batch(mixed_batch(7)))},
      {"apply_batch of twenty first writes", ON_EACH(store.apply_batch(new_items()))},
  };
  return all;
}

// Writes enough new items to grow every table structure again (the index, the record blocks),
// so that damage a failure left where no read looks shows up.
template <typename Store>
void grow_further(Store& store) {
  for (int k = 50; k < 90; ++k) {
    store.upsert_item(make_item(k, k % 3), 0);
  }
  const std::optional<Item> stored = store.load_item(id(3));
  store.upsert_item(make_item(3, 3), stored.has_value() ? stored->version : 0);
}

// Copies what `model` holds into `store`, version by version.
template <typename Store>
void replay(const State& state, Store& store) {
  // The fills write each record once, so every version is 1: replaying them as first writes
  // reproduces the model exactly.
  ReferenceStore model;
  state.fill(model);
  for (int k = 0; k < kIds; ++k) {
    if (const auto item = model.load_item(id(k))) {
      store.upsert_item(*item, 0);
    }
    if (const auto aggregate = model.load_recipient_aggregate(id(k))) {
      store.upsert_recipient(aggregate->recipient, 0);
    }
  }
  for (int owner = 0; owner < kIds; ++owner) {
    for (int k = 0; k < kIds; ++k) {
      // Packages are only readable through their recipient; the fills give every package one.
      if (const auto aggregate = model.load_recipient_aggregate(id(owner))) {
        for (const Package& package : aggregate->packages) {
          if (package.package_id == id(k)) {
            store.upsert_package(package, 0);
          }
        }
      }
    }
  }
}

// How the failed allocations of one operation showed.
struct Failures {
  long bad_alloc = 0;      // the operation threw std::bad_alloc
  long storage_error = 0;  // the operation threw StorageError

  friend std::ostream& operator<<(std::ostream& out, const Failures& failures) {
    return out << failures.bad_alloc + failures.storage_error << " allocations failed in turn ("
               << failures.bad_alloc << " std::bad_alloc, " << failures.storage_error
               << " StorageError)";
  }
};

// Fails allocation 1, 2, … of `run` until it succeeds, checking after each failure that the store
// reads as before, its change feed included. Any exception but std::bad_alloc and StorageError
// fails the test.
template <typename Store, typename Run>
Failures fail_each_allocation(Store& store, std::atomic<long>& countdown, Run run) {
  const Reads before = reads_of<kIds>(store);
  std::int64_t revision_before = 0;
  if constexpr (ChangeFeed<Store>) {
    revision_before = store.current_revision();
  }
  Failures failures;
  for (long n = 0;; ++n) {
    countdown.store(n);
    try {
      run(store);
      countdown.store(-1);
      return failures;
    } catch (const std::bad_alloc&) {
      countdown.store(-1);
      ++failures.bad_alloc;
    } catch (const StorageError&) {
      countdown.store(-1);
      ++failures.storage_error;
    }
    if (reads_of<kIds>(store) != before) {
      ADD_FAILURE() << "the store changed although allocation " << n + 1 << " failed";
      return failures;
    }
    if constexpr (ChangeFeed<Store>) {
      if (store.current_revision() != revision_before) {
        ADD_FAILURE() << "the feed moved although allocation " << n + 1 << " failed";
        return failures;
      }
    }
  }
}

// With the change feed off (the default) and on: a failed allocation records no change either.
TEST(AllocationFailure, TheInMemoryStoreIsUnchangedByEveryFailedAllocation) {
  for (const std::size_t kept_changes : {std::size_t{0}, std::size_t{1} << 20}) {
    for (const State& state : states()) {
      for (const Operation& operation : operations()) {
        SCOPED_TRACE(std::string(operation.name) + " on " + state.name + ", keeping " +
                     std::to_string(kept_changes) + " changes");
        ReferenceStore model;
        state.fill(model);
        Repository store(RepositoryOptions{.kept_changes = kept_changes});
        replay(state, store);
        const std::int64_t revision = store.current_revision();
        ASSERT_EQ(reads_of<kIds>(store), reads_of<kIds>(model));
        const Failures failures = fail_each_allocation(store, cxx_countdown, operation.on_memory);
        EXPECT_EQ(failures.storage_error, 0);
        operation.on_model(model);
        EXPECT_EQ(reads_of<kIds>(store), reads_of<kIds>(model))
            << "the operation, once allocation worked";
        grow_further(store);
        grow_further(model);
        EXPECT_EQ(reads_of<kIds>(store), reads_of<kIds>(model)) << "more writes after the failures";
        EXPECT_EQ(store.load_all_active_items().size(), model.load_all_active_items().size());
        if (kept_changes != 0) {
          // Every change since is there, each naming a version its record has reached.
          for (const Change& change : store.changes_since(revision, kept_changes)) {
            EXPECT_GT(change.revision, revision);
            if (change.kind == RecordKind::kItem) {
              EXPECT_LE(change.version, store.load_item(change.id).value().version) << change;
            }
          }
        }
        std::cout << "in memory, keeping " << kept_changes << " changes: " << operation.name
                  << " on " << state.name << ": " << failures << "\n";
      }
    }
  }
}

TEST(AllocationFailure, TheSqliteStoreIsUnchangedByEveryFailedSqliteAllocation) {
  for (const State& state : states()) {
    for (const Operation& operation : operations()) {
      SCOPED_TRACE(std::string(operation.name) + " on " + state.name);
      ReferenceStore model;
      state.fill(model);
      SqliteRepository store(":memory:");
      replay(state, store);
      ASSERT_EQ(reads_of<kIds>(store), reads_of<kIds>(model));
      const Failures failures = fail_each_allocation(store, sqlite_countdown, operation.on_sqlite);
      operation.on_model(model);
      EXPECT_EQ(reads_of<kIds>(store), reads_of<kIds>(model))
          << "the operation, once allocation worked";
      grow_further(store);
      grow_further(model);
      EXPECT_EQ(reads_of<kIds>(store), reads_of<kIds>(model)) << "more writes after the failures";
      EXPECT_EQ(store.load_all_active_items().size(), model.load_all_active_items().size());
      std::cout << "SQLite: " << operation.name << " on " << state.name << ": " << failures << "\n";
    }
  }
}

}  // namespace
}  // namespace service::db
