// Seeded random sequences of all seven operations, checked step by step against the reference
// model, for each store. MODEL_TEST_SEEDS and MODEL_TEST_STEPS lengthen the in-memory store's run,
// MODEL_TEST_SQLITE_SEEDS and MODEL_TEST_SQLITE_STEPS the SQLite store's, MODEL_TEST_POSTGRES_SEEDS
// and MODEL_TEST_POSTGRES_STEPS the PostgreSQL store's; MODEL_TEST_FIRST_SEED
// with a count of 1 replays one reported seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "db/postgres_repository.hpp"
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
    const Checker::Refuses& refuses = [](const Operation&) { return false; }) {
  const std::uint64_t first_seed = setting("MODEL_TEST_FIRST_SEED", 1);
  for (std::uint64_t seed = first_seed; seed < first_seed + run.seeds; ++seed) {
    RandomOperations operations(seed);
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
  agree_with_the_model(run,
                       [](std::uint64_t /*seed*/) { return [] { return erase(Repository()); }; });
}

TEST(ModelBased, TheSqliteStoreInMemoryAgreesWithTheModel) {
  const Length run{.seeds = setting("MODEL_TEST_SQLITE_SEEDS", 20),
                   .steps = setting("MODEL_TEST_SQLITE_STEPS", 2000)};
  agree_with_the_model(run, [](std::uint64_t /*seed*/) {
    return [] { return erase(SqliteRepository(":memory:")); };
  });
}

TEST(ModelBased, TheSqliteStoreOnAFileAgreesWithTheModelAcrossReopening) {
  const TempDir dir;
  const Length run{.seeds = setting("MODEL_TEST_SQLITE_SEEDS", 20),
                   .steps = setting("MODEL_TEST_SQLITE_STEPS", 2000),
                   .reopen_every = 100};
  agree_with_the_model(run, [&dir](std::uint64_t seed) {
    const std::filesystem::path file = dir / ("seed-" + std::to_string(seed) + ".db");
    return [file] { return erase(SqliteRepository(file, {.synchronous = Synchronous::kNormal})); };
  });
}

// An upsert whose ids or links hold U+0000, the only texts of RandomOperations that can.
bool holds_nul(const Operation& operation) {
  const auto nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (const auto* op = std::get_if<UpsertRecipient>(&operation)) {
    return nul(op->record.recipient_id);
  }
  if (const auto* op = std::get_if<UpsertPackage>(&operation)) {
    return nul(op->record.package_id) || nul(op->record.recipient_id);
  }
  if (const auto* op = std::get_if<UpsertItem>(&operation)) {
    return nul(op->record.item_id) || nul(op->record.package_id);
  }
  return false;
}

TEST(ModelBased, ThePostgresStoreAgreesWithTheModelAcrossReconnecting) {
  if (!postgres_test_conninfo().has_value()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
  PostgresScratch scratch;
  const Length run{.seeds = setting("MODEL_TEST_POSTGRES_SEEDS", 20),
                   .steps = setting("MODEL_TEST_POSTGRES_STEPS", 2000),
                   .reopen_every = 100};
  agree_with_the_model(
      run,
      [&scratch](std::uint64_t /*seed*/) {
        return [conninfo = scratch.new_store_conninfo()] {
          return erase(PostgresRepository(conninfo));
        };
      },
      holds_nul);
}

}  // namespace
}  // namespace service::db::model
