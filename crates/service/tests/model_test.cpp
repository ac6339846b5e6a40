// Seeded random sequences of every operation and of batches of 1 to 20 writes, checked step
// by step against the reference model, for each store. MODEL_TEST_SEEDS and MODEL_TEST_STEPS
// lengthen the in-memory store's run, MODEL_TEST_SQLITE_SEEDS and MODEL_TEST_SQLITE_STEPS the
// SQLite store's, MODEL_TEST_POSTGRES_SEEDS and MODEL_TEST_POSTGRES_STEPS the PostgreSQL store's;
// MODEL_TEST_FIRST_SEED with a count of 1 replays one reported seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <type_traits>
#include <variant>

#include "db/postgres_repository.hpp"
#include "db/shared_repository.hpp"
#include "db/sqlite_repository.hpp"
#include "model/checker.hpp"
#include "model/random_operations.hpp"
#include "postgres_scratch.hpp"
#include "temp_dir.hpp"

namespace service::db::model {
namespace {

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads
  return value == nullptr ? fallback : std::stoull(value);
}

struct Length {
  std::uint64_t seeds = 0;
  std::uint64_t steps = 0;
  // Closes and reopens the store about once in this many steps; 0 never.
  std::uint64_t reopen_every = 0;
};

// Runs `run` on a store from `open_for_seed`, which must give an empty store for each new seed.
template <typename OpenForSeed>
void agree_with_the_model(
    const Length& run, OpenForSeed open_for_seed,
    const Checker::Refuses& refuses = [](const Operation&) { return false; },
    bool keeps_nul = true) {
  const std::uint64_t first_seed = setting("MODEL_TEST_FIRST_SEED", 1);
  for (std::uint64_t seed = first_seed; seed < first_seed + run.seeds; ++seed) {
    RandomOperations operations(seed, keeps_nul);
    std::mt19937_64 reopening(seed);
    Checker checker(open_for_seed(seed), refuses);
    for (std::uint64_t step = 0; step < run.steps; ++step) {
      const Operation operation = operations.next(checker.model());
      const std::string failure = checker.step(operation);
      ASSERT_EQ(failure, "") << "seed " << seed << ", step " << step << ": " << describe(operation);
      if (run.reopen_every != 0 && reopening() % run.reopen_every == 0) {
        checker.reopen();
        ASSERT_EQ(checker.check_everything(), "")
            << "seed " << seed << ", reopened after step " << step;
      }
    }
  }
}

TEST(ModelBased, RandomSequencesAgreeWithTheModel) {
  const Length run{.seeds = setting("MODEL_TEST_SEEDS", 200),
                   .steps = setting("MODEL_TEST_STEPS", 5000)};
  agree_with_the_model(run, [](std::uint64_t /*seed*/) {
    return [] { return erase(Repository(Checker::kFeedOn)); };
  });
}

// The same sequences on the store that spreads its records over shards: every batch and every
// aggregate that spans shards must agree with one store's.
TEST(ModelBased, TheSharedStoreAgreesWithTheModel) {
  const Length run{.seeds = setting("MODEL_TEST_SEEDS", 200),
                   .steps = setting("MODEL_TEST_STEPS", 5000)};
  agree_with_the_model(run, [](std::uint64_t /*seed*/) {
    return [] { return make_empty<SharedRepository>(Checker::kFeedOn); };
  });
}

// The operation sequences above hold a few records at a time; this store holds enough for the
// scans' blocks of tags, and for link tags that match by chance (30,000 package ids against each
// recipient's ten tags), to be reached. Items move between packages and are deactivated, so that
// the tag and flag columns must follow their records.
TEST(ModelBased, TheAggregatesOfALargeStoreAgreeWithTheModel) {
  std::mt19937_64 random(setting("MODEL_TEST_FIRST_SEED", 1));
  const auto below = [&random](std::uint64_t bound) { return random() % bound; };
  Repository store;
  ReferenceStore model;
  constexpr std::uint64_t kRecipients = 3'000;
  constexpr std::uint64_t kPackages = 30'000;
  constexpr std::uint64_t kItems = 120'000;
  const auto recipient_id = [](std::uint64_t k) { return "r-" + std::to_string(k); };
  const auto package_id = [](std::uint64_t j) { return "p-" + std::to_string(j); };
  for (std::uint64_t k = 0; k < kRecipients; ++k) {
    Recipient recipient;
    recipient.recipient_id = recipient_id(k);
    ASSERT_EQ(store.upsert_recipient(recipient, 0), model.upsert_recipient(recipient, 0));
  }
  for (std::uint64_t j = 0; j < kPackages; ++j) {
    Package package;
    package.package_id = package_id(j);
    package.recipient_id = recipient_id(below(kRecipients + 10));  // now and then, no one
    ASSERT_EQ(store.upsert_package(package, 0), model.upsert_package(package, 0));
  }
  const auto item = [&](std::uint64_t i) {
    Item record;
    record.item_id = "i-" + std::to_string(i);
    record.package_id = package_id(below(kPackages + 100));
    record.display_name = "Thing";
    record.is_active = below(3) != 0;
    return record;
  };
  for (std::uint64_t i = 0; i < kItems; ++i) {
    const Item record = item(i);
    ASSERT_EQ(store.upsert_item(record, 0), model.upsert_item(record, 0));
  }
  for (std::uint64_t n = 0; n < kItems / 4; ++n) {
    const std::uint64_t i = below(kItems);
    if (below(2) == 0) {
      const Item record = item(i);  // to another package, active or not
      const std::int64_t version = model.item_version(record.item_id);
      ASSERT_EQ(store.upsert_item(record, version), model.upsert_item(record, version));
    } else {
      ASSERT_EQ(store.deactivate_item("i-" + std::to_string(i)),
                model.deactivate_item("i-" + std::to_string(i)));
    }
  }
  const auto sorted = [](std::optional<RecipientAggregate> aggregate) {
    if (aggregate.has_value()) {
      std::ranges::sort(aggregate->packages, {}, &Package::package_id);
      std::ranges::sort(aggregate->items, {}, &Item::item_id);
    }
    return aggregate;
  };
  for (std::uint64_t n = 0; n < 300; ++n) {
    const std::string id = recipient_id(below(kRecipients + 10));
    ASSERT_EQ(sorted(store.load_recipient_aggregate(id)),
              sorted(model.load_recipient_aggregate(id)))
        << id;
  }
  std::vector<Item> active = store.load_all_active_items();
  std::ranges::sort(active, {}, &Item::item_id);
  std::vector<Item> want = model.load_all_active_items();
  std::ranges::sort(want, {}, &Item::item_id);
  EXPECT_EQ(active, want);
}

TEST(ModelBased, TheSqliteStoreInMemoryAgreesWithTheModel) {
  const Length run{.seeds = setting("MODEL_TEST_SQLITE_SEEDS", 20),
                   .steps = setting("MODEL_TEST_SQLITE_STEPS", 2000)};
  agree_with_the_model(run, [](std::uint64_t /*seed*/) {
    return [] {
      return erase(SqliteRepository(":memory:", {.kept_changes = Checker::kFeedOn.kept_changes}));
    };
  });
}

TEST(ModelBased, TheSqliteStoreOnAFileAgreesWithTheModelAcrossReopening) {
  const TempDir dir;
  const Length run{.seeds = setting("MODEL_TEST_SQLITE_SEEDS", 20),
                   .steps = setting("MODEL_TEST_SQLITE_STEPS", 2000),
                   .reopen_every = 100};
  agree_with_the_model(run, [&dir](std::uint64_t seed) {
    const std::filesystem::path file = dir / ("seed-" + std::to_string(seed) + ".db");
    return [file] {
      return erase(SqliteRepository(file, {.synchronous = Synchronous::kNormal,
                                           .kept_changes = Checker::kFeedOn.kept_changes}));
    };
  });
}

// An upsert whose ids or links hold U+0000, the only texts of RandomOperations that can, or a
// batch with such an upsert among its entries.
bool holds_nul(const Operation& operation) {
  const auto nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  const auto record_holds_nul = [&nul](const auto& op) {
    using Record = std::remove_cvref_t<decltype(op.record)>;
    if constexpr (std::is_same_v<Record, Recipient>) {
      return nul(op.record.recipient_id);
    } else if constexpr (std::is_same_v<Record, Package>) {
      return nul(op.record.package_id) || nul(op.record.recipient_id);
    } else {
      return nul(op.record.item_id) || nul(op.record.package_id);
    }
  };
  if (const auto* op = std::get_if<ApplyBatch>(&operation)) {
    for (std::size_t entry = 0; entry < op->batch.size(); ++entry) {
      const bool holds = op->batch.visit(entry, [&](const auto& write) {
        if constexpr (requires { write.record; }) {
          return record_holds_nul(write);
        } else {
          return false;
        }
      });
      if (holds) {
        return true;
      }
    }
    return false;
  }
  return std::visit(
      [&](const auto& op) {
        if constexpr (requires { op.record; }) {
          return record_holds_nul(op);
        } else {
          return false;
        }
      },
      operation);
}

// The PostgreSQL store opened with `options` (its feed on), reopened every 100 operations.
void postgres_agrees_with_the_model(PostgresOptions options) {
  if (!postgres_test_conninfo().has_value()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
  PostgresScratch scratch;
  const Length run{.seeds = setting("MODEL_TEST_POSTGRES_SEEDS", 20),
                   .steps = setting("MODEL_TEST_POSTGRES_STEPS", 2000),
                   .reopen_every = 100};
  options.kept_changes = Checker::kFeedOn.kept_changes;
  agree_with_the_model(
      run,
      [&scratch, options](std::uint64_t /*seed*/) {
        return [conninfo = scratch.new_store_conninfo(), options] {
          return erase(PostgresRepository(conninfo, options));
        };
      },
      holds_nul, /*keeps_nul=*/false);
}

TEST(ModelBased, ThePostgresStoreAgreesWithTheModelAcrossReconnecting) {
  postgres_agrees_with_the_model({});
}

// Every run of two or more upserts of one kind in a batch goes as one statement over arrays.
TEST(ModelBased, ThePostgresStoresSetBasedBatchesAgreeWithTheModel) {
  postgres_agrees_with_the_model({.set_based_batch_from = 2});
}

}  // namespace
}  // namespace service::db::model
