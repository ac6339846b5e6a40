// Internal to the stores: counters of operations and waits that many threads bump at once
// without sharing a cache line. Each thread counts in one of kShards shards, chosen once per
// thread; a snapshot sums them. Relaxed atomics: a snapshot taken while operations run is a sum of
// counts each exact, not one instant of all of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "db/storage_error.hpp"
#include "db/store_stats.hpp"

namespace service::db::stats {

// A number for the calling thread, the lowest that no other live thread holds, kept until the
// thread exits: so that threads started and ended one after another (a pool grown, a benchmark's
// runs) do not come to share a shard with a thread that lives on, as numbers drawn in turn would.
// Throws std::bad_alloc, the first time on a thread only.
std::size_t this_thread_number();

// This thread's shard, of `shards`.
std::size_t shard_of_this_thread(std::size_t shards) noexcept;

// The clock the recorders time operations by: the processor's time-stamp counter where it runs at
// one rate whatever the core's state (x86-64's invariant TSC), which costs a fraction of a
// steady_clock read, so that timing a read of a few hundred nanoseconds adds little to it; the
// steady clock elsewhere. Its rate is measured against the steady clock once per process.
class TickClock {
 public:
  static std::uint64_t now() noexcept;
  // The nanoseconds from `began`, a now() of this thread, to now().
  static std::chrono::nanoseconds since(std::uint64_t began) noexcept;
};

// A histogram that many threads add to.
class SharedHistogram {
 public:
  void add(std::chrono::nanoseconds took) noexcept;
  void add_to(Histogram& sum) const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, Histogram::kBounds + 1> counts_{};
  std::atomic<std::uint64_t> nanoseconds_{0};
};

// Each operation's count, failures and durations.
class OperationRecorder {
 public:
  // Runs `call` and records it as `operation`: its duration, and the kind of what it threw.
  template <typename Call>
  decltype(auto) measure(Operation operation, Call&& call) {
    const std::uint64_t began = TickClock::now();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
        call();
        record(operation, began, std::nullopt, false);
      } else {
        decltype(auto) result = call();
        record(operation, began, std::nullopt, false);
        return result;
      }
    } catch (const StorageError& error) {
      record(operation, began, error.kind(), false);
      throw;
    } catch (...) {
      record(operation, began, std::nullopt, true);
      throw;
    }
  }

  void add_to(StoreStats& stats) const noexcept;

 private:
  static constexpr std::size_t kShards = 16;

  struct alignas(64) Shard {
    std::array<SharedHistogram, kOperations> durations;
    std::array<std::array<std::atomic<std::uint64_t>, kStorageErrorKinds>, kOperations> storage{};
    std::array<std::atomic<std::uint64_t>, kOperations> other{};
  };

  void record(Operation operation, std::uint64_t began, std::optional<StorageErrorKind> kind,
              bool other) noexcept;

  std::array<Shard, kShards> shards_{};
};

}  // namespace service::db::stats
