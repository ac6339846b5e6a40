// The stores' counters, and their Prometheus text.
#include "db/stats/recorder.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace service::db {

std::string_view name_of(Operation operation) {
  switch (operation) {
    case Operation::kUpsertRecipient:
      return "upsert_recipient";
    case Operation::kUpsertPackage:
      return "upsert_package";
    case Operation::kUpsertItem:
      return "upsert_item";
    case Operation::kDeactivateItem:
      return "deactivate_item";
    case Operation::kLoadItem:
      return "load_item";
    case Operation::kLoadAllActiveItems:
      return "load_all_active_items";
    case Operation::kLoadRecipientAggregate:
      return "load_recipient_aggregate";
    case Operation::kApplyBatch:
      return "apply_batch";
  }
  return "unknown";
}

namespace {

// A label value in Prometheus' text format: backslash, double quote and newline escaped.
std::string escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

void histogram(std::string& out, std::string_view name, const std::string& labels,
               const Histogram& histogram) {
  std::uint64_t cumulative = 0;
  for (std::size_t bound = 0; bound < Histogram::kBounds; ++bound) {
    cumulative += histogram.counts[bound];
    out += std::string(name) + "_bucket{" + labels + ",le=\"" +
           number(Histogram::kBoundsSeconds[bound]) + "\"} " + std::to_string(cumulative) + "\n";
  }
  out += std::string(name) + "_bucket{" + labels + ",le=\"+Inf\"} " +
         std::to_string(histogram.count) + "\n";
  out += std::string(name) + "_sum{" + labels + "} " + number(histogram.sum_seconds) + "\n";
  out += std::string(name) + "_count{" + labels + "} " + std::to_string(histogram.count) + "\n";
}

}  // namespace

std::string prometheus_text(const StoreStats& stats, std::string_view store) {
  const std::string of_store = "store=\"" + escaped(store) + "\"";
  std::string out;
  out += "# TYPE db_client_operation_duration_seconds histogram\n";
  for (const OperationStats& operation : stats.operations) {
    histogram(out, "db_client_operation_duration_seconds",
              of_store + ",db_operation_name=\"" + std::string(name_of(operation.operation)) + "\"",
              operation.duration);
  }
  out += "# TYPE db_client_operation_errors_total counter\n";
  for (const OperationStats& operation : stats.operations) {
    const std::string labels =
        of_store + ",db_operation_name=\"" + std::string(name_of(operation.operation)) + "\"";
    for (std::size_t kind = 0; kind < kStorageErrorKinds; ++kind) {
      if (operation.storage_errors[kind] > 0) {
        out += "db_client_operation_errors_total{" + labels + ",error_type=\"" +
               std::string(name_of(static_cast<StorageErrorKind>(kind))) + "\"} " +
               std::to_string(operation.storage_errors[kind]) + "\n";
      }
    }
    if (operation.other_errors > 0) {
      out += "db_client_operation_errors_total{" + labels + ",error_type=\"_OTHER\"} " +
             std::to_string(operation.other_errors) + "\n";
    }
  }
  if (stats.pool.has_value()) {
    const PoolStats& pool = *stats.pool;
    out += "# TYPE db_client_connection_count gauge\n";
    out += "db_client_connection_count{" + of_store + ",state=\"used\"} " +
           std::to_string(pool.in_use) + "\n";
    out += "db_client_connection_count{" + of_store + ",state=\"idle\"} " +
           std::to_string(pool.idle) + "\n";
    out += "# TYPE db_client_connection_max gauge\n";
    out += "db_client_connection_max{" + of_store + "} " + std::to_string(pool.max) + "\n";
    out += "# TYPE db_client_connection_pending_requests gauge\n";
    out += "db_client_connection_pending_requests{" + of_store + "} " +
           std::to_string(pool.pending) + "\n";
    out += "# TYPE db_client_connection_wait_time_seconds histogram\n";
    histogram(out, "db_client_connection_wait_time_seconds", of_store, pool.wait_time);
    out += "# TYPE db_client_connection_timeouts_total counter\n";
    out += "db_client_connection_timeouts_total{" + of_store + "} " +
           std::to_string(pool.timeouts) + "\n";
    out += "# TYPE db_client_connection_replaced_total counter\n";
    out += "db_client_connection_replaced_total{" + of_store + "} " +
           std::to_string(pool.replaced) + "\n";
  }
  if (stats.group_commit.has_value()) {
    out += "# TYPE db_client_group_commit_commits_total counter\n";
    out += "db_client_group_commit_commits_total{" + of_store + "} " +
           std::to_string(stats.group_commit->commits) + "\n";
    out += "# TYPE db_client_group_commit_writes_total counter\n";
    out += "db_client_group_commit_writes_total{" + of_store + "} " +
           std::to_string(stats.group_commit->writes) + "\n";
  }
  return out;
}

namespace stats {

std::size_t shard_of_this_thread(std::size_t shards) noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

void SharedHistogram::add(std::chrono::nanoseconds took) noexcept {
  const double seconds = std::chrono::duration<double>(took).count();
  const auto bound =
      static_cast<std::size_t>(std::ranges::lower_bound(Histogram::kBoundsSeconds, seconds) -
                               Histogram::kBoundsSeconds.begin());
  counts_[bound].fetch_add(1, std::memory_order_relaxed);
  nanoseconds_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())),
                         std::memory_order_relaxed);
}

void SharedHistogram::add_to(Histogram& sum) const noexcept {
  for (std::size_t bound = 0; bound < counts_.size(); ++bound) {
    const std::uint64_t count = counts_[bound].load(std::memory_order_relaxed);
    sum.counts[bound] += count;
    sum.count += count;
  }
  sum.sum_seconds += static_cast<double>(nanoseconds_.load(std::memory_order_relaxed)) * 1e-9;
}

void OperationRecorder::record(Operation operation, std::chrono::steady_clock::time_point began,
                               std::optional<StorageErrorKind> kind, bool other) noexcept {
  const auto took = std::chrono::steady_clock::now() - began;
  Shard& shard = shards_[shard_of_this_thread(kShards)];
  const auto at = static_cast<std::size_t>(operation);
  shard.durations[at].add(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  if (kind.has_value()) {
    shard.storage[at][static_cast<std::size_t>(*kind)].fetch_add(1, std::memory_order_relaxed);
  } else if (other) {
    shard.other[at].fetch_add(1, std::memory_order_relaxed);
  }
}

void OperationRecorder::add_to(StoreStats& stats) const noexcept {
  for (std::size_t at = 0; at < kOperations; ++at) {
    OperationStats& operation = stats.operations[at];
    operation.operation = static_cast<Operation>(at);
    for (const Shard& shard : shards_) {
      shard.durations[at].add_to(operation.duration);
      for (std::size_t kind = 0; kind < kStorageErrorKinds; ++kind) {
        operation.storage_errors[kind] += shard.storage[at][kind].load(std::memory_order_relaxed);
      }
      operation.other_errors += shard.other[at].load(std::memory_order_relaxed);
    }
    operation.count = operation.duration.count;
  }
}

}  // namespace stats
}  // namespace service::db
