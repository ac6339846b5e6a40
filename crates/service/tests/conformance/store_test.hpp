// The stores that the conformance suite runs every test against, and the fixtures that open
// them: what any store must do is written once, as a test run for each kind of store.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "conformance/any_store.hpp"
#include "db/store.hpp"

namespace service::db {

// Where a test's stores live, each kind using what it needs: a folder, and schemas on the test
// server. Defined in store_kinds.cpp, so that the tests' files need not see how.
struct Scratch;

// A kind of store (store_kinds.cpp has them all): how to open an empty one, whether it needs the
// test server, whether its texts can hold U+0000 (PostgreSQL's cannot: it refuses them with
// std::invalid_argument), and whether threads may share it. With `kept`, a store's change feed
// keeps the latest `kept` changes; without, it has the store's default.
struct StoreKind {
  const char* name = nullptr;
  bool needs_server = false;
  bool keeps_nul = true;
  bool shared = false;
  AnyStore (*open)(Scratch& scratch, int serial, std::optional<std::size_t> kept) = nullptr;

  // The durable kinds also make a new database (its name: a file's path, a schema's connection
  // string), open any number of stores on one (a bound of the feed sets the database's), and run
  // SQL on it from outside the stores. Null for the others.
  std::string (*new_database)(Scratch& scratch, int serial) = nullptr;
  AnyStore (*open_at)(const std::string& database, std::optional<std::size_t> kept) = nullptr;
  void (*execute)(const std::string& database, const std::string& sql) = nullptr;
};

// Prints a kind as its name, in the failures' messages.
void PrintTo(const StoreKind& kind, std::ostream* out);

// The kinds each suite runs on, in the order their tests are listed.
const std::vector<StoreKind>& all_stores();
const std::vector<StoreKind>& durable_stores();
// The stores that keep a change feed (ChangeFeed, db/store.hpp).
const std::vector<StoreKind>& feed_stores();

// Names each test after its kind, so that `ctest -R SqliteFile` picks one kind's tests.
struct KindName {
  std::string operator()(const testing::TestParamInfo<StoreKind>& info) const {
    return info.param.name;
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

// True when a store of `kind` can hold every one of `texts`.
template <typename... Texts>
bool keeps(const StoreKind& kind, const Texts&... texts) {
  const auto has_nul = [](const auto& text) {
    if constexpr (std::is_convertible_v<decltype(text), std::string_view>) {
      return std::string_view(text).find('\0') != std::string_view::npos;
    } else {
      return std::ranges::any_of(
          text, [](std::string_view t) { return t.find('\0') != std::string_view::npos; });
    }
  };
  return kind.keeps_nul || !(has_nul(texts) || ...);
}

class StoreTest : public testing::TestWithParam<StoreKind> {
 public:
  StoreTest();
  StoreTest(const StoreTest&) = delete;
  StoreTest& operator=(const StoreTest&) = delete;
  StoreTest(StoreTest&&) = delete;
  StoreTest& operator=(StoreTest&&) = delete;
  ~StoreTest() override;

 protected:
  // Skips the test of a kind that needs the test server when there is none.
  void SetUp() override;

  static const StoreKind& kind() { return GetParam(); }
  // An empty store of this kind; every call gives a new one.
  AnyStore open() { return kind().open(*scratch_, ++opened_, std::nullopt); }
  // The same, its feed keeping the latest `kept` changes.
  AnyStore open_keeping(std::size_t kept) { return kind().open(*scratch_, ++opened_, kept); }

  std::unique_ptr<Scratch> scratch_;
  int opened_ = 0;
};

// For the durable kinds: one database per test, any number of stores on it.
class DurableStoreTest : public StoreTest {
 protected:
  // A new store on the test's database; the first one finds it empty.
  AnyStore store() { return kind().open_at(database(), std::nullopt); }
  // The same, setting the bound of the database's feed.
  AnyStore store_keeping(std::size_t kept) { return kind().open_at(database(), kept); }
  // Runs `sql` on the test's database from outside the stores.
  void execute(const std::string& sql) { kind().execute(database(), sql); }

  const std::string& database() {
    if (!database_.has_value()) {
      database_ = kind().new_database(*scratch_, ++opened_);
    }
    return *database_;
  }

 private:
  std::optional<std::string> database_;
};

}  // namespace service::db
