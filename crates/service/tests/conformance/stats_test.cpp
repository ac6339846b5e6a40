// What a durable store reports of its own work: the operations it ran, their failures by kind,
// its pool, and their Prometheus text.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "db/store_stats.hpp"
#include "sample_records.hpp"
#include "store_test.hpp"

namespace service::db {
namespace {

template <typename Kind>
class Stats : public DurableStoreTest<Kind> {};
TYPED_TEST_SUITE(Stats, DurableStores, StoreNames);

const OperationStats& of(const StoreStats& stats, Operation operation) {
  return stats.operations[static_cast<std::size_t>(operation)];
}

TYPED_TEST(Stats, CountEachOperationAndItsFailuresByKind) {
  auto store = this->store();
  store.upsert_item(make_item("i", "p"), 0);
  store.upsert_item(make_item("i", "p"), 1);
  store.upsert_item(make_item("i", "p"), 1);  // a conflict is an outcome, not a failure
  store.load_item("i");
  store.apply_batch(Batch().deactivate_item("i"));
  Item broken = make_item("j", "p");
  broken.display_name = "\xff";
  EXPECT_THROW(store.upsert_item(broken, 0), std::invalid_argument);

  const StoreStats stats = store.stats();
  const OperationStats& upserts = of(stats, Operation::kUpsertItem);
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
  EXPECT_EQ(stats.pool->in_use, 0U);
  EXPECT_EQ(stats.pool->timeouts, 0U);

  // A failure of the storage is counted by its kind.
  this->execute("DROP TABLE items");
  EXPECT_THROW(store.load_item("i"), StorageError);
  const OperationStats& reads = of(store.stats(), Operation::kLoadItem);
  EXPECT_EQ(reads.count, 2U);
  std::uint64_t storage_failures = 0;
  for (const std::uint64_t failures : reads.storage_errors) {
    storage_failures += failures;
  }
  EXPECT_EQ(storage_failures, 1U);
}

TYPED_TEST(Stats, PrometheusTextHasEverySeriesOfTheStore) {
  auto store = this->store();
  store.upsert_item(make_item("i", "p"), 0);
  const std::string text = prometheus_text(store.stats(), "orders \"eu\"");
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

}  // namespace
}  // namespace service::db
