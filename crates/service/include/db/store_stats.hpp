// What a store reports of its own work: each operation's count, failures by kind and latency, its
// pool's connections and waits, and its group commit. The figures follow OpenTelemetry's
// database-client metrics (db.client.operation.duration, db.client.connection.count,
// db.client.connection.wait_time, db.client.connection.timeouts), with their bucket bounds, so
// that an exporter maps them one to one; prometheus_text() writes them in Prometheus' text format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/storage_error.hpp"

namespace service::db {

// The operations of the store contract (db/store.hpp), in its order.
enum class Operation {
  kUpsertRecipient,
  kUpsertPackage,
  kUpsertItem,
  kDeactivateItem,
  kLoadItem,
  kLoadAllActiveItems,
  kLoadRecipientAggregate,
  kApplyBatch,
};
inline constexpr std::size_t kOperations = 8;
static_assert(static_cast<std::size_t>(Operation::kApplyBatch) + 1 == kOperations);

// The operation's name in the contract ("upsert_item"), its db.operation.name.
std::string_view name_of(Operation operation);

// A latency histogram: counts[i] holds the durations at most bounds_seconds[i] and above the bound
// before it; the last count those above every bound.
struct Histogram {
  // OpenTelemetry's bounds for db.client.operation.duration and …connection.wait_time, seconds.
  static constexpr std::array<double, 9> kBoundsSeconds{0.001, 0.005, 0.01, 0.05, 0.1,
                                                        0.5,   1,     5,    10};
  static constexpr std::size_t kBounds = kBoundsSeconds.size();

  std::array<std::uint64_t, kBounds + 1> counts{};
  std::uint64_t count = 0;
  double sum_seconds = 0;
};

// The StorageErrorKinds, counted apart.
inline constexpr std::size_t kStorageErrorKinds = 10;
static_assert(static_cast<std::size_t>(StorageErrorKind::kTrimmed) + 1 == kStorageErrorKinds);

struct OperationStats {
  Operation operation = Operation::kLoadItem;
  std::uint64_t count = 0;  // calls that returned or threw
  // Calls that threw StorageError, by kind (indexed by the kind's value), and those that threw
  // anything else (std::invalid_argument for a text the store cannot keep, std::overflow_error).
  std::array<std::uint64_t, kStorageErrorKinds> storage_errors{};
  std::uint64_t other_errors = 0;
  Histogram duration;  // db.client.operation.duration, every call
};

// db.client.connection.*: the pool of a durable store.
struct PoolStats {
  std::size_t max = 0;         // db.client.connection.max
  std::size_t open = 0;        // lent, idle, or being opened
  std::size_t in_use = 0;      // db.client.connection.count{state="used"}
  std::size_t idle = 0;        // db.client.connection.count{state="idle"}
  std::size_t pending = 0;     // db.client.connection.pending_requests: takers waiting now
  std::uint64_t waits = 0;     // takes that found every connection lent and waited
  Histogram wait_time;         // db.client.connection.wait_time, of the takes that waited
  std::uint64_t timeouts = 0;  // db.client.connection.timeouts: waits that ran out
  std::uint64_t replaced = 0;  // connections found broken and closed, their places freed
};

// SQLite's group commit.
struct GroupCommitStats {
  std::uint64_t commits = 0;  // transactions the group commit ran
  std::uint64_t writes = 0;   // writes they held; writes / commits per commit
};

// PostgreSQL's reads from standbys: where each read that could go to a standby went.
struct StandbyReadStats {
  std::uint64_t served = 0;  // read on a standby
  std::uint64_t behind = 0;  // read on the primary: the standby lagged or had not replayed a write
  // Read on the primary: the standby could not be reached or failed, or had failed within the
  // last second.
  std::uint64_t failed = 0;
  PoolStats pool;  // the connections to the standbys
};

struct StoreStats {
  std::array<OperationStats, kOperations> operations{};
  std::optional<PoolStats> pool;
  std::optional<GroupCommitStats> group_commit;
  std::optional<StandbyReadStats> standby_reads;  // a PostgreSQL store with standby reads on
};

// `stats` in Prometheus' text exposition format, each series labelled store="<store>" (escaped)
// besides its own labels; names as OpenTelemetry's with dots as underscores and the unit appended
// (db_client_operation_duration_seconds). With standby reads, the standbys' pool is in the
// connection series labelled db_client_connection_pool_name="standby", and
// db_client_standby_reads_total counts the reads by outcome ("served", "behind", "failed").
std::string prometheus_text(const StoreStats& stats, std::string_view store);

}  // namespace service::db
