// The stores that the conformance suite runs every test against, and the fixture that opens
// them: what any store must do is written once, as a typed test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/postgres_repository.hpp"
#include "db/repository.hpp"
#include "db/shared_repository.hpp"
#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"
#include "db/store.hpp"
#include "postgres_scratch.hpp"
#include "temp_dir.hpp"

namespace service::db {

// Where a test's stores live; each kind uses what it needs.
struct Scratch {
  TempDir dir;
  PostgresScratch postgres;
};

// Each kind of store: how to open an empty one, whether it needs the test server, and whether
// its texts can hold U+0000 (PostgreSQL's cannot: it refuses them with std::invalid_argument).
// The kinds with a change feed also open an empty store whose feed keeps the latest `kept`
// changes, and say whether threads may share it.
struct InMemory {
  using Store = Repository;
  static constexpr bool kNeedsServer = false;
  static constexpr bool kKeepsNul = true;
  static constexpr bool kShared = false;
  static Store open(Scratch& /*scratch*/, int /*serial*/) { return {}; }
  static Store open_keeping(Scratch& /*scratch*/, int /*serial*/, std::size_t kept) {
    return Repository(RepositoryOptions{.kept_changes = kept});
  }
};

// Neither copyable nor movable: its tests hold it where open() made it.
struct SharedInMemory {
  using Store = SharedRepository;
  static constexpr bool kNeedsServer = false;
  static constexpr bool kKeepsNul = true;
  static constexpr bool kShared = true;
  static Store open(Scratch& /*scratch*/, int /*serial*/) { return {}; }
  static Store open_keeping(Scratch& /*scratch*/, int /*serial*/, std::size_t kept) {
    return SharedRepository(RepositoryOptions{.kept_changes = kept});
  }
};

struct SqliteInMemory {
  using Store = SqliteRepository;
  static constexpr bool kNeedsServer = false;
  static constexpr bool kKeepsNul = true;
  static constexpr bool kShared = true;
  static Store open(Scratch& /*scratch*/, int /*serial*/) { return SqliteRepository(":memory:"); }
  static Store open_keeping(Scratch& /*scratch*/, int /*serial*/, std::size_t kept) {
    return SqliteRepository(":memory:", {.kept_changes = kept});
  }
};

// The durable kinds also name their Database, open further stores on one (with a bound of the
// feed, which sets the database's), and run SQL on it from outside the store.

// A new file per store. Synchronous::kNormal: what a machine crash does is not this suite's.
struct SqliteFile {
  using Store = SqliteRepository;
  using Database = std::filesystem::path;
  static constexpr bool kNeedsServer = false;
  static constexpr bool kKeepsNul = true;
  static Database new_database(Scratch& scratch, int serial) {
    return scratch.dir / ("store-" + std::to_string(serial) + ".db");
  }
  static Store open_at(const Database& file) {
    return SqliteRepository(file, {.synchronous = Synchronous::kNormal});
  }
  static Store open_at_keeping(const Database& file, std::size_t kept) {
    return SqliteRepository(file, {.synchronous = Synchronous::kNormal, .kept_changes = kept});
  }
  static void execute(const Database& file, const std::string& sql) {
    sqlite::Connection(file, SQLITE_OPEN_READWRITE).execute(sql);
  }
  static constexpr bool kShared = true;
  static Store open(Scratch& scratch, int serial) { return open_at(new_database(scratch, serial)); }
  static Store open_keeping(Scratch& scratch, int serial, std::size_t kept) {
    return SqliteRepository(new_database(scratch, serial),
                            {.synchronous = Synchronous::kNormal, .kept_changes = kept});
  }
};

// A new schema per store on the test server.
struct Postgres {
  using Store = PostgresRepository;
  using Database = std::string;  // the connection string of the schema
  static constexpr bool kNeedsServer = true;
  static constexpr bool kKeepsNul = false;
  static Database new_database(Scratch& scratch, int /*serial*/) {
    return scratch.postgres.new_store_conninfo();
  }
  static Store open_at(const Database& conninfo) { return PostgresRepository(conninfo); }
  static Store open_at_keeping(const Database& conninfo, std::size_t kept) {
    return PostgresRepository(conninfo, {.kept_changes = kept});
  }
  static void execute(const Database& conninfo, const std::string& sql) {
    postgres::Connection(conninfo).execute(sql);
  }
  static constexpr bool kShared = true;
  static Store open(Scratch& scratch, int serial) { return open_at(new_database(scratch, serial)); }
  static Store open_keeping(Scratch& scratch, int serial, std::size_t kept) {
    return PostgresRepository(new_database(scratch, serial), {.kept_changes = kept});
  }
};

// The same, with every run of upserts in a batch sent as one statement over arrays, however short,
// so that the suite judges the set-based path as well as the statement per entry.
struct PostgresSetBased : Postgres {
  static PostgresOptions options() { return {.set_based_batch_from = 1}; }
  static Store open_at(const Database& conninfo) { return PostgresRepository(conninfo, options()); }
  static Store open(Scratch& scratch, int serial) { return open_at(new_database(scratch, serial)); }
  static Store open_keeping(Scratch& scratch, int serial, std::size_t kept) {
    PostgresOptions keeping = options();
    keeping.kept_changes = kept;
    return PostgresRepository(new_database(scratch, serial), keeping);
  }
};

// Where the suite covers each operation of the contract. An operation added to VersionedStore
// fails to compile here until it is declared below with the suite that covers it.
struct CoveredOperations {
  UpsertOutcome upsert_recipient(Recipient, std::int64_t);  // Upsert, RoundTrip
  UpsertOutcome upsert_package(Package, std::int64_t);      // Upsert, RoundTrip
  UpsertOutcome upsert_item(Item, std::int64_t);            // Upsert, RoundTrip, Durable
  bool deactivate_item(std::string_view);                   // Deactivate
  std::optional<Item> load_item(std::string_view) const;    // Reads, Deactivate
  std::vector<Item> load_all_active_items() const;          // LoadAllActiveItems
  std::optional<RecipientAggregate> load_recipient_aggregate(
      std::string_view) const;      // LoadRecipientAggregate
  BatchOutcome apply_batch(Batch);  // Batches, DurableBatches
};
static_assert(VersionedStore<CoveredOperations>,
              "an operation of VersionedStore is not covered by the conformance suite");

using AllStores = testing::Types<InMemory, SharedInMemory, SqliteInMemory, SqliteFile, Postgres,
                                 PostgresSetBased>;
using DurableStores = testing::Types<SqliteFile, Postgres, PostgresSetBased>;
// The stores that keep a change feed (ChangeFeed, db/store.hpp).
using FeedStores = testing::Types<InMemory, SharedInMemory, SqliteInMemory, SqliteFile, Postgres,
                                  PostgresSetBased>;

// True when a store of `Kind` can hold every one of `texts`.
template <typename Kind, typename... Texts>
bool keeps(const Texts&... texts) {
  const auto has_nul = [](const auto& text) {
    if constexpr (std::is_convertible_v<decltype(text), std::string_view>) {
      return std::string_view(text).find('\0') != std::string_view::npos;
    } else {
      return std::ranges::any_of(
          text, [](std::string_view t) { return t.find('\0') != std::string_view::npos; });
    }
  };
  return Kind::kKeepsNul || !(has_nul(texts) || ...);
}

struct StoreNames {
  template <typename Kind>
  static std::string GetName(int /*index*/) {
    if constexpr (std::is_same_v<Kind, InMemory>) {
      return "InMemory";
    } else if constexpr (std::is_same_v<Kind, SharedInMemory>) {
      return "SharedInMemory";
    } else if constexpr (std::is_same_v<Kind, SqliteInMemory>) {
      return "SqliteInMemory";
    } else if constexpr (std::is_same_v<Kind, SqliteFile>) {
      return "SqliteFile";
    } else if constexpr (std::is_same_v<Kind, PostgresSetBased>) {
      return "PostgresSetBased";
    } else {
      return "Postgres";
    }
  }
};

template <typename Kind>
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    if (Kind::kNeedsServer && !postgres_test_conninfo().has_value()) {
      GTEST_SKIP() << kNoPostgresServer;
    }
  }

  // An empty store of this kind; every call gives a new one.
  typename Kind::Store open() { return Kind::open(scratch_, ++opened_); }
  // The same, for a kind with a feed, keeping the latest `kept` changes.
  typename Kind::Store open_keeping(std::size_t kept) {
    return Kind::open_keeping(scratch_, ++opened_, kept);
  }

  Scratch scratch_;
  int opened_ = 0;
};

// For the durable kinds: one database per test, any number of stores on it.
template <typename Kind>
class DurableStoreTest : public StoreTest<Kind> {
 protected:
  // A new store on the test's database; the first one finds it empty.
  typename Kind::Store store() { return Kind::open_at(database()); }
  // Runs `sql` on the test's database from outside the stores.
  void execute(const std::string& sql) { Kind::execute(database(), sql); }

  const typename Kind::Database& database() {
    if (!database_.has_value()) {
      database_ = Kind::new_database(this->scratch_, ++this->opened_);
    }
    return *database_;
  }

 private:
  std::optional<typename Kind::Database> database_;
};

}  // namespace service::db
