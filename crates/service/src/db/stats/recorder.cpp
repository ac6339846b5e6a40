// The stores' counters, and their Prometheus text.
#include "db/stats/recorder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace service::db {

// The views point at string literals, so they never dangle. prometheus_text writes them as
// db_operation_name label values, so changing one starts a new time series.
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

// Nine significant digits drop binary rounding noise: 0.001 prints as "0.001" and 5.0 as "5". The
// longest result, with sign, point and exponent, fits well within the 32 bytes.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Prometheus buckets are cumulative while Histogram keeps each bucket's own count, so a running
// sum is written. Counts of 3 and 2 in the first two buckets come out as 3 and 5. `labels` must be
// non-empty and already escaped, because ",le=" is appended to it.
void histogram(std::string& out, std::string_view name, const std::string& labels,
               const Histogram& histogram) {
  std::uint64_t cumulative = 0;
  for (std::size_t bound = 0; bound < Histogram::kBounds; ++bound) {
    cumulative += histogram.counts[bound];
    out += std::string(name) + "_bucket{" + labels + ",le=\"" +
           number(Histogram::kBoundsSeconds[bound]) + "\"} " + std::to_string(cumulative) + "\n";
  }
  // Durations above the largest bound are in no line of the loop; they show only here, where the
  // total count is used.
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
  // The text format wants all samples of a family together under one TYPE line, so the operations
  // are walked a second time instead of writing errors beside durations.
  out += "# TYPE db_client_operation_errors_total counter\n";
  for (const OperationStats& operation : stats.operations) {
    const std::string labels =
        of_store + ",db_operation_name=\"" + std::string(name_of(operation.operation)) + "\"";
    for (std::size_t kind = 0; kind < kStorageErrorKinds; ++kind) {
      // A kind that has not occurred gets no line, so a series first appears with its first error.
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
  // The store's own pool, and the standbys' beside it in the same families, told apart by
  // OpenTelemetry's db.client.connection.pool.name.
  struct Pool {
    std::string labels;
    // Borrowed from `stats`, which outlives this local list.
    const PoolStats* stats;
  };
  std::vector<Pool> pools;
  if (stats.pool.has_value()) {
    pools.push_back({of_store, &*stats.pool});
  }
  if (stats.standby_reads.has_value()) {
    pools.push_back(
        {of_store + ",db_client_connection_pool_name=\"standby\"", &stats.standby_reads->pool});
  }
  // Writes one family for all pools: the TYPE line once, then `figure` for each pool. With no
  // pools it writes nothing, so no family is left with a header and no samples.
  const auto family = [&](std::string_view name, std::string_view type, auto figure) {
    if (pools.empty()) {
      return;
    }
    out += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
    for (const Pool& pool : pools) {
      figure(pool);
    }
  };
  const auto line = [&out](std::string_view name, const std::string& labels, std::uint64_t value) {
    out += std::string(name) + "{" + labels + "} " + std::to_string(value) + "\n";
  };
  family("db_client_connection_count", "gauge", [&](const Pool& pool) {
    line("db_client_connection_count", pool.labels + ",state=\"used\"", pool.stats->in_use);
    line("db_client_connection_count", pool.labels + ",state=\"idle\"", pool.stats->idle);
  });
  family("db_client_connection_max", "gauge",
         [&](const Pool& pool) { line("db_client_connection_max", pool.labels, pool.stats->max); });
  family("db_client_connection_pending_requests", "gauge", [&](const Pool& pool) {
    line("db_client_connection_pending_requests", pool.labels, pool.stats->pending);
  });
  family("db_client_connection_wait_time_seconds", "histogram", [&](const Pool& pool) {
    histogram(out, "db_client_connection_wait_time_seconds", pool.labels, pool.stats->wait_time);
  });
  family("db_client_connection_timeouts_total", "counter", [&](const Pool& pool) {
    line("db_client_connection_timeouts_total", pool.labels, pool.stats->timeouts);
  });
  family("db_client_connection_replaced_total", "counter", [&](const Pool& pool) {
    line("db_client_connection_replaced_total", pool.labels, pool.stats->replaced);
  });
  if (stats.standby_reads.has_value()) {
    // Where each read that could go to a standby went: served there, or sent to the primary
    // because the standby was behind or had failed.
    const StandbyReadStats& reads = *stats.standby_reads;
    out += "# TYPE db_client_standby_reads_total counter\n";
    line("db_client_standby_reads_total", of_store + ",outcome=\"served\"", reads.served);
    line("db_client_standby_reads_total", of_store + ",outcome=\"behind\"", reads.behind);
    line("db_client_standby_reads_total", of_store + ",outcome=\"failed\"", reads.failed);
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

namespace {

// The numbers live threads hold.
struct ThreadNumbers {
  std::mutex mutex;
  std::vector<bool> held;

  // Hands out the lowest free number, growing the list only when all are held: with 0 and 2 held
  // it returns 1. Numbers therefore stay below the largest count of threads that held one at once.
  // Growing may throw, and then nothing has changed.
  std::size_t take() {
    const std::scoped_lock lock(mutex);
    const auto free = std::ranges::find(held, false);
    const auto number = static_cast<std::size_t>(free - held.begin());
    if (free == held.end()) {
      held.push_back(true);
    } else {
      *free = true;
    }
    return number;
  }
  void give_back(std::size_t number) noexcept {
    const std::scoped_lock lock(mutex);
    held[number] = false;
  }
};

ThreadNumbers& thread_numbers() {
  // Made before any thread's number, so that it outlives every holder (the main thread's
  // thread-local objects go before the static ones).
  static ThreadNumbers numbers;
  return numbers;
}

// A thread's number, given back when the thread exits.
struct HeldNumber {
  // Calling thread_numbers() here completes the static list before this object is, which is what
  // gives the destruction order its guarantee.
  HeldNumber() : number(thread_numbers().take()) {}
  HeldNumber(const HeldNumber&) = delete;
  HeldNumber& operator=(const HeldNumber&) = delete;
  ~HeldNumber() { thread_numbers().give_back(number); }
  std::size_t number;
};

}  // namespace

std::size_t this_thread_number() {
  // Constructed on the thread's first call, which takes the mutex and may throw; later calls only
  // read the number.
  thread_local const HeldNumber mine;
  return mine.number;
}

std::size_t shard_of_this_thread(std::size_t shards) noexcept {
  // A thread that cannot be given a number counts in shard 0, with whoever else does.
  thread_local const std::size_t shard = [shards]() noexcept {
    try {
      return this_thread_number() % shards;
    } catch (...) {
      return std::size_t{0};
    }
  }();
  return shard;
}

namespace {

// The histogram's bounds in whole nanoseconds, so that placing a duration compares integers,
// from the smallest bound up: most operations stop at the first.
constexpr std::array<std::int64_t, Histogram::kBounds> kBoundsNanoseconds{
    1'000'000,   5'000'000,     10'000'000,    50'000'000,    100'000'000,
    500'000'000, 1'000'000'000, 5'000'000'000, 10'000'000'000};
// Keeps the two tables in step at compile time: a bound changed in only one of them fails the
// build. The half-nanosecond tolerance allows for seconds such as 0.001 having no exact binary
// form.
static_assert([] {
  for (std::size_t bound = 0; bound < Histogram::kBounds; ++bound) {
    const double apart =
        Histogram::kBoundsSeconds[bound] * 1e9 - static_cast<double>(kBoundsNanoseconds[bound]);
    if (apart > 0.5 || apart < -0.5) {
      return false;
    }
  }
  return true;
}());

#if defined(__x86_64__)
bool has_invariant_tsc() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 0x80000000 reports the highest extended leaf, which must reach 0x80000007 before that
  // leaf can be read.
  if (__get_cpuid(0x80000000U, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007U) {
    return false;
  }
  __get_cpuid(0x80000007U, &eax, &ebx, &ecx, &edx);
  // Bit 8 of EDX is the invariant TSC flag: the counter ticks at a constant rate whatever the
  // core's frequency or power state, without which one rate could not turn ticks into time.
  return (edx & (1U << 8)) != 0;
}

// Nanoseconds per tick of the time-stamp counter, measured over a fixed span of the steady clock;
// 0 where the counter is not to be trusted.
double measure_tsc_rate() noexcept {
  if (!has_invariant_tsc()) {
    return 0;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // The counter is read just after the clock at both ends, so the delay between the two reads
  // largely cancels out. A span of 500,000 ns over 1,000,000 ticks gives a rate of 0.5.
  const std::uint64_t first = __rdtsc();
  Clock::time_point end = start;
  while (end - start < std::chrono::microseconds(500)) {
    end = Clock::now();
  }
  const std::uint64_t last = __rdtsc();
  // Guards the division below, and the unsigned subtraction from wrapping; 0 sends TickClock to
  // the steady clock.
  if (last <= first) {
    return 0;
  }
  return std::chrono::duration<double, std::nano>(end - start).count() /
         static_cast<double>(last - first);
}

// The first caller spins for about half a millisecond while others arriving then wait for it. The
// rate never changes afterwards, so now() and since() always agree on which clock a tick came
// from.
double tsc_rate() noexcept {
  static const double rate = measure_tsc_rate();
  return rate;
}
#endif

}  // namespace

// The unit depends on the clock chosen, so a value means something only to since() in the same
// process. The rate is checked before the counter is read, which keeps the first call's measuring
// out of the interval it starts.
std::uint64_t TickClock::now() noexcept {
#if defined(__x86_64__)
  if (tsc_rate() != 0) {
    return __rdtsc();
  }
#endif
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::chrono::nanoseconds TickClock::since(std::uint64_t began) noexcept {
  const std::uint64_t ended = now();
  // A reading at or before `began`, possible if the thread moved to a core whose counter lags,
  // counts as zero instead of wrapping to a huge duration.
  const std::uint64_t ticks = ended > began ? ended - began : 0;
#if defined(__x86_64__)
  if (const double rate = tsc_rate(); rate != 0) {
    // The fraction is cut off: 3,001 ticks at a rate of 0.5 give 1,500 ns.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(ticks) * rate));
  }
#endif
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::duration(static_cast<std::chrono::steady_clock::rep>(ticks)));
}

void SharedHistogram::add(std::chrono::nanoseconds took) noexcept {
  const std::int64_t nanoseconds = std::max<std::int64_t>(0, took.count());
  std::size_t bound = 0;
  // Bounds are inclusive, as Prometheus' "le" requires: 1,000,000 ns goes in slot 0 and 1,000,001
  // ns in slot 1. A duration above the last bound, such as 12 s, ends in slot kBounds, so counts_
  // needs one slot more than there are bounds.
  while (bound < Histogram::kBounds && nanoseconds > kBoundsNanoseconds[bound]) {
    ++bound;
  }
  // Relaxed order is enough because no other data is published through these counters. A
  // concurrent reader may see the count before its nanoseconds.
  counts_[bound].fetch_add(1, std::memory_order_relaxed);
  nanoseconds_.fetch_add(static_cast<std::uint64_t>(nanoseconds), std::memory_order_relaxed);
}

// Adds to `sum` without clearing it, so that several shards can be merged into one Histogram. The
// total is built from the very counts that were loaded, so the buckets and the count agree even
// while other threads are adding.
void SharedHistogram::add_to(Histogram& sum) const noexcept {
  for (std::size_t bound = 0; bound < counts_.size(); ++bound) {
    const std::uint64_t count = counts_[bound].load(std::memory_order_relaxed);
    sum.counts[bound] += count;
    sum.count += count;
  }
  sum.sum_seconds += static_cast<double>(nanoseconds_.load(std::memory_order_relaxed)) * 1e-9;
}

void OperationRecorder::record(Operation operation, std::uint64_t began,
                               std::optional<StorageErrorKind> kind, bool other) noexcept {
  // Taken first, so that finding the shard, which may lock a mutex on a thread's first call, is
  // not timed.
  const std::chrono::nanoseconds took = TickClock::since(began);
  Shard& shard = shards_[shard_of_this_thread(kShards)];
  const auto at = static_cast<std::size_t>(operation);
  shard.durations[at].add(took);
  // Failed operations are in the durations too. A storage kind takes precedence over `other`, so
  // one failure is counted under one error type only.
  if (kind.has_value()) {
    shard.storage[at][static_cast<std::size_t>(*kind)].fetch_add(1, std::memory_order_relaxed);
  } else if (other) {
    shard.other[at].fetch_add(1, std::memory_order_relaxed);
  }
}

// Sums the shards into `stats`, whose durations and error counts must start at zero because they
// are added to. Writers are not stopped, so the result is not one instant's snapshot across
// operations.
void OperationRecorder::add_to(StoreStats& stats) const noexcept {
  for (std::size_t at = 0; at < kOperations; ++at) {
    OperationStats& operation = stats.operations[at];
    // The enumerator's value is the index in each shard and in `stats.operations`, so Operation's
    // values must run from 0 to kOperations - 1 without gaps.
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
