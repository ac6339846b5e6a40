// What a store reports of its own work: the operations it ran, their failures by kind, a durable
// store's pool, and their Prometheus text; SharedRepository's counts with many threads at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/shared_repository.hpp"
#include "db/store_stats.hpp"
#include "sample_records.hpp"
#include "store_test.hpp"
#include "test_threads.hpp"

namespace service::db {
namespace {

// Makes a known series of calls on a store, then checks the exact counts in its StoreStats
// snapshot and the text that prometheus_text makes of one. The durable kinds run on a database of
// their own per test, SharedRepository is driven by eight threads at once, and the test of the
// standbys' series fills a StoreStats by hand with no store behind it. A snapshot is taken only
// after the calls it should count have ended, as the expected numbers leave no room for calls
// still running.
class Stats : public DurableStoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, Stats, testing::ValuesIn(durable_stores()), KindName());

// Relies on each operation's slot being its enum value, which the SharedRepository tests check.
// The result refers into `stats`, so the snapshot must outlive it.
const OperationStats& of(const StoreStats& stats, Operation operation) {
  return stats.operations[static_cast<std::size_t>(operation)];
}

TEST_P(Stats, CountEachOperationAndItsFailuresByKind) {
  auto store = this->store();
  store.upsert_item(make_item("i", "p"), 0);
  store.upsert_item(make_item("i", "p"), 1);
  store.upsert_item(make_item("i", "p"), 1);  // a conflict is an outcome, not a failure
  store.load_item("i");
  store.apply_batch(Batch().deactivate_item("i"));
  // The id is new and 0 is the right version for it, which leaves the name, not valid UTF-8, as
  // the reason for the refusal.
  Item broken = make_item("j", "p");
  broken.display_name = "\xff";
  EXPECT_THROW(store.upsert_item(broken, 0), std::invalid_argument);

  const StoreStats stats = store.stats();
  const OperationStats& upserts = of(stats, Operation::kUpsertItem);
  // Three calls that returned and one that threw: a failed call is counted and timed too. It falls
  // under other_errors because a refused argument is not a failure of the storage.
  EXPECT_EQ(upserts.count, 4U);
  EXPECT_EQ(upserts.other_errors, 1U);
  EXPECT_EQ(upserts.duration.count, 4U);
  EXPECT_GT(upserts.duration.sum_seconds, 0.0);
  EXPECT_EQ(of(stats, Operation::kLoadItem).count, 1U);
  EXPECT_EQ(of(stats, Operation::kApplyBatch).count, 1U);
  EXPECT_EQ(of(stats, Operation::kUpsertRecipient).count, 0U);
  for (const OperationStats& operation : stats.operations) {
    for (const std::uint64_t failures : operation.storage_errors) {
      EXPECT_EQ(failures, 0U) << name_of(operation.operation);
    }
  }
  ASSERT_TRUE(stats.pool.has_value());
  EXPECT_GE(stats.pool->open, 1U);
  // No call is running now, so every connection must be back in the pool.
  EXPECT_EQ(stats.pool->in_use, 0U);
  EXPECT_EQ(stats.pool->timeouts, 0U);

  // A failure of the storage is counted by its kind.
  execute("DROP TABLE items");
  EXPECT_THROW(store.load_item("i"), StorageError);
  const StoreStats after = store.stats();
  const OperationStats& reads = of(after, Operation::kLoadItem);
  // One load before the table was dropped and the failed one after it. The kinds are summed below,
  // so the test accepts whichever kind of storage error the store reports.
  EXPECT_EQ(reads.count, 2U);
  std::uint64_t storage_failures = 0;
  for (const std::uint64_t failures : reads.storage_errors) {
    storage_failures += failures;
  }
  EXPECT_EQ(storage_failures, 1U);
}

TEST_P(Stats, PrometheusTextHasEverySeriesOfTheStore) {
  auto store = this->store();
  store.upsert_item(make_item("i", "p"), 0);
  const std::string text = prometheus_text(store.stats(), "orders \"eu\"");
  // The quotes in the store's name must come out escaped by a backslash. The newline after a value
  // keeps 1 from matching 10; the idle series is given no value, so any number passes.
  for (const char* expected : {
           "# TYPE db_client_operation_duration_seconds histogram\n",
           R"(db_client_operation_duration_seconds_count{store="orders \"eu\"",)"
           R"(db_operation_name="upsert_item"} 1)"
           "\n",
           R"(db_client_operation_duration_seconds_bucket{store="orders \"eu\"",)"
           R"(db_operation_name="upsert_item",le="+Inf"} 1)"
           "\n",
           R"(db_client_connection_count{store="orders \"eu\"",state="idle"} )",
           R"(db_client_connection_timeouts_total{store="orders \"eu\""} 0)"
           "\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
}

// The standbys' reads and pool join the store's series: each family is typed once, the standbys'
// pool apart by its label; without standby reads nothing of them is written.
TEST(PrometheusText, HasTheStandbyReadsAndTheirPoolWhenPresent) {
  StoreStats stats;
  stats.pool.emplace();
  // These numbers differ from the standbys' (max 8 against 6, in use 3 against 1, timeouts 4
  // against 0), so a text that mixed up the two pools would fail.
  stats.pool->max = 8;
  stats.pool->in_use = 3;
  stats.pool->timeouts = 4;
  const std::string without = prometheus_text(stats, "orders");
  EXPECT_EQ(without.find("standby"), std::string::npos) << without;

  StandbyReadStats& reads = stats.standby_reads.emplace();
  reads.served = 7;
  reads.behind = 5;
  reads.failed = 1;
  reads.pool.max = 6;
  reads.pool.in_use = 1;
  reads.pool.idle = 9;
  reads.pool.wait_time.count = 2;
  const std::string text = prometheus_text(stats, "orders");
  const std::string standby = R"(store="orders",db_client_connection_pool_name="standby")";
  for (const std::string& expected : {
           std::string(R"(db_client_standby_reads_total{store="orders",outcome="served"} 7)"),
           std::string(R"(db_client_standby_reads_total{store="orders",outcome="behind"} 5)"),
           std::string(R"(db_client_standby_reads_total{store="orders",outcome="failed"} 1)"),
           "db_client_connection_count{" + standby + R"(,state="used"} 1)",
           "db_client_connection_count{" + standby + R"(,state="idle"} 9)",
           "db_client_connection_max{" + standby + "} 6",
           "db_client_connection_wait_time_seconds_count{" + standby + "} 2",
           "db_client_connection_timeouts_total{" + standby + "} 0",
           std::string(R"(db_client_connection_count{store="orders",state="used"} 3)"),
           std::string(R"(db_client_connection_max{store="orders"} 8)"),
           std::string(R"(db_client_connection_timeouts_total{store="orders"} 4)"),
       }) {
    EXPECT_NE(text.find(expected + "\n"), std::string::npos) << expected << "\nin:\n" << text;
  }
  for (const char* family :
       {"db_client_connection_count gauge", "db_client_connection_max gauge",
        "db_client_connection_wait_time_seconds histogram",
        "db_client_connection_replaced_total counter", "db_client_standby_reads_total counter"}) {
    const std::string typed = std::string("# TYPE ") + family + "\n";
    const std::size_t first = text.find(typed);
    EXPECT_NE(first, std::string::npos) << typed;
    // The search resumes one character past the first hit. If there was none, npos + 1 wraps to 0
    // and the whole text is searched again, so only the check above fails.
    EXPECT_EQ(text.find(typed, first + 1), std::string::npos) << typed << "typed twice";
  }
}

TEST(SharedRepositoryStats, CountEveryCallOfEveryThreadAndHaveNoPool) {
  SharedRepository store;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  {
    // The vector's scope ends before the last upsert and the snapshot, because the totals below
    // hold only once every thread is done.
    std::vector<test_support::TestThread> threads;
    threads.reserve(kThreads);
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back("writer " + std::to_string(thread), [&store, thread] {
        const std::string item_id = "item-" + std::to_string(thread);
        for (int round = 0; round < kRounds; ++round) {
          // Each thread writes an item of its own, so `round` is the version it finds there: 0
          // creates the item, 1 replaces version 1.
          store.upsert_item(make_item(item_id, "p"), round);
          store.load_item(item_id);
        }
        store.apply_batch(Batch().deactivate_item(item_id));
        store.load_all_active_items();
      });
    }
  }
  store.upsert_item(make_item("item-0", "p"), 0);  // a conflict is an outcome, not a failure

  const StoreStats stats = store.stats();
  struct Want {
    Operation operation;
    std::uint64_t count;
  };
  // 8 threads of 200 rounds make 1600 upserts, and the conflict after them makes 1601. Operations
  // that were not called must stay at 0.
  for (const Want& want : {
           Want{Operation::kUpsertItem, std::uint64_t{kThreads} * kRounds + 1},
           Want{Operation::kLoadItem, std::uint64_t{kThreads} * kRounds},
           Want{Operation::kApplyBatch, kThreads},
           Want{Operation::kLoadAllActiveItems, kThreads},
           Want{Operation::kUpsertRecipient, 0},
           Want{Operation::kLoadRecipientAggregate, 0},
       }) {
    const OperationStats& operation = of(stats, want.operation);
    SCOPED_TRACE(name_of(want.operation));
    EXPECT_EQ(operation.operation, want.operation);
    EXPECT_EQ(operation.count, want.count);
    EXPECT_EQ(operation.duration.count, want.count);
    // The buckets hold separate counts, not running totals as in the Prometheus text, so together
    // they must give the number of calls. A call slower than the last bound needs a bucket too.
    std::uint64_t in_buckets = 0;
    for (const std::uint64_t bucket : operation.duration.counts) {
      in_buckets += bucket;
    }
    EXPECT_EQ(in_buckets, want.count);
    EXPECT_EQ(operation.other_errors, 0U);
  }
  EXPECT_GT(of(stats, Operation::kUpsertItem).duration.sum_seconds, 0.0);
  EXPECT_FALSE(stats.pool.has_value());
  EXPECT_FALSE(stats.group_commit.has_value());

  const std::string text = prometheus_text(stats, "cache");
  const std::string reads = R"(db_client_operation_duration_seconds_count{store="cache",)"
                            R"(db_operation_name="load_item"} )" +
                            std::to_string(kThreads * kRounds) + "\n";
  EXPECT_NE(text.find(reads), std::string::npos) << text;
  EXPECT_EQ(text.find("db_client_connection"), std::string::npos) << text;
}

TEST(SharedRepositoryStats, AStoreThatRecordsNothingReportsZeros) {
  SharedRepository store(RepositoryOptions{.record_stats = false});
  store.upsert_item(make_item("i", "p"), 0);
  store.load_item("i");
  const StoreStats stats = store.stats();
  // With recording off, each slot must still name its operation, though the two calls above leave
  // no count.
  for (std::size_t at = 0; at < kOperations; ++at) {
    EXPECT_EQ(stats.operations[at].operation, static_cast<Operation>(at));
    EXPECT_EQ(stats.operations[at].count, 0U) << name_of(stats.operations[at].operation);
  }
}

}  // namespace
}  // namespace service::db
