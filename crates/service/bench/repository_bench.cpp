// Runs one workload against this store, the naive store, SQLite in memory and, for the listings,
// the floor, at 10^3 to 10^6 items. Benchmarks are named <operation>/<store>/<items>.
// heap_bytes_per_record/<store>/<items> reports, as its counter, the heap a filled store holds
// per stored record (for SQLite, the memory SQLite reports in use).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/repository.hpp"
#include "floor_store.hpp"
#include "heap_counter.hpp"
#include "naive_store.hpp"
#include "sqlite_store.hpp"
#include "workload.hpp"

namespace service::bench {
namespace {

constexpr std::size_t kSizes[] = {1'000, 10'000, 100'000, 1'000'000};

// What a kept store is used for. Replacements allocate new strings wherever the heap has room,
// which scatters what a listing copies, so the listings get stores that nothing writes after
// filling: every store, the floor included, is listed in the same fresh state.
enum class Use { kPointOperations, kListings };

// A store filled once per size and use, and kept. The point operations leave what it lists as it
// was (replacements keep every field, deactivations hit items that are already inactive).
template <typename Store>
Store& filled(std::size_t items, Use use) {
  static std::map<std::pair<std::size_t, Use>, std::unique_ptr<Store>> stores;
  std::unique_ptr<Store>& store = stores[{items, use}];
  if (store == nullptr) {
    store = std::make_unique<Store>();
    Workload{items}.fill(*store);
  }
  return *store;
}

// Ids in a fixed random order, made once per size.
const std::vector<std::string>& shuffled_item_ids(std::size_t items) {
  static std::map<std::size_t, std::vector<std::string>> cache;
  std::vector<std::string>& ids = cache[items];
  if (ids.empty()) {
    for (const std::size_t i : shuffled(items)) {
      ids.push_back(Workload::item_id(i));
    }
  }
  return ids;
}

// Cycles through `count` positions.
struct Cursor {
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t advance() {
    const std::size_t current = next;
    next = next + 1 == count ? 0 : next + 1;
    return current;
  }
};

// Inserts new items into a store of `items`; after every items/10 inserts the store is filled
// anew, untimed, so that it stays at about `items` however many inserts are measured.
template <typename Store>
void upsert_insert(benchmark::State& state, std::size_t items) {
  const Workload workload{items};
  const std::size_t batch = std::max<std::size_t>(1, items / 10);
  auto store = std::make_unique<Store>();
  workload.fill(*store);
  std::size_t inserted = 0;
  for (auto _ : state) {
    if (inserted == batch) {
      state.PauseTiming();
      store = std::make_unique<Store>();
      workload.fill(*store);
      inserted = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(store->upsert_item(workload.item(items + inserted++), 0));
  }
}

template <typename Store>
void upsert_replace(benchmark::State& state, std::size_t items) {
  const Workload workload{items};
  auto& store = filled<Store>(items, Use::kPointOperations);
  static std::map<std::size_t, std::vector<std::int64_t>> versions_by_size;
  std::vector<std::int64_t>& versions = versions_by_size[items];
  versions.resize(items, 1);
  const std::vector<std::size_t> order = shuffled(items);
  Cursor cursor{order.size()};
  for (auto _ : state) {
    const std::size_t i = order[cursor.advance()];
    const db::UpsertOutcome outcome = store.upsert_item(workload.item(i), versions[i]);
    const auto* updated = std::get_if<db::Updated>(&outcome);
    if (updated == nullptr) {
      state.SkipWithError("a replacement was refused");
      break;
    }
    versions[i] = updated->new_version;
  }
}

template <typename Store>
void upsert_conflict(benchmark::State& state, std::size_t items) {
  const Workload workload{items};
  auto& store = filled<Store>(items, Use::kPointOperations);
  const std::vector<std::size_t> order = shuffled(items);
  Cursor cursor{order.size()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.upsert_item(workload.item(order[cursor.advance()]), 0));
  }
}

template <typename Store>
void load_item(benchmark::State& state, std::size_t items) {
  auto& store = filled<Store>(items, Use::kPointOperations);
  const std::vector<std::string>& ids = shuffled_item_ids(items);
  Cursor cursor{ids.size()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.load_item(ids[cursor.advance()]));
  }
}

template <typename Store>
void deactivate_item(benchmark::State& state, std::size_t items) {
  auto& store = filled<Store>(items, Use::kPointOperations);
  std::vector<std::string> inactive_ids;
  for (const std::size_t i : shuffled(items)) {
    if (i % 2 == 1) {
      inactive_ids.push_back(Workload::item_id(i));
    }
  }
  Cursor cursor{inactive_ids.size()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.deactivate_item(inactive_ids[cursor.advance()]));
  }
}

template <typename Store>
void load_all_active_items(benchmark::State& state, std::size_t items) {
  auto& store = filled<Store>(items, Use::kListings);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.load_all_active_items());
  }
}

template <typename Store>
void load_recipient_aggregate(benchmark::State& state, std::size_t items) {
  const Workload workload{items};
  auto& store = filled<Store>(items, Use::kListings);
  std::vector<std::string> ids;
  for (const std::size_t k : shuffled(workload.recipients())) {
    ids.push_back(Workload::recipient_id(k));
  }
  Cursor cursor{ids.size()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.load_recipient_aggregate(ids[cursor.advance()]));
  }
}

template <typename Store>
std::size_t memory_in_use() {
  if constexpr (std::is_same_v<Store, SqliteStore>) {
    return static_cast<std::size_t>(sqlite3_memory_used());
  } else {
    return heap_bytes_in_use();
  }
}

// Fills one store per call, in the first iteration; the later iterations, which the library
// runs to reach its minimum time, do nothing.
template <typename Store>
void heap_bytes_per_record(benchmark::State& state, std::size_t items) {
  const Workload workload{items};
  bool measured = false;
  for (auto _ : state) {
    if (measured) {
      continue;
    }
    const std::size_t before = memory_in_use<Store>();
    auto store = std::make_unique<Store>();
    workload.fill(*store);
    const std::size_t held = memory_in_use<Store>() - before;
    state.counters["bytes_per_record"] =
        static_cast<double>(held) / static_cast<double>(workload.records());
    measured = true;
  }
}

using Benchmark = void (*)(benchmark::State&, std::size_t);

struct Operation {
  std::string_view name;
  Benchmark run;
};

// The operations of `Store`; the floor has only the listings.
template <typename Store, bool kPointOperations = true>
std::vector<Operation> operations_of() {
  std::vector<Operation> operations;
  if constexpr (kPointOperations) {
    operations = {
        {"upsert_insert", upsert_insert<Store>},
        {"upsert_replace", upsert_replace<Store>},
        {"upsert_conflict", upsert_conflict<Store>},
        {"load_item", load_item<Store>},
        {"deactivate_item", deactivate_item<Store>},
        {"heap_bytes_per_record", heap_bytes_per_record<Store>},
    };
  }
  operations.push_back({"load_all_active_items", load_all_active_items<Store>});
  operations.push_back({"load_recipient_aggregate", load_recipient_aggregate<Store>});
  return operations;
}

struct StoreUnderTest {
  std::string_view name;
  std::vector<Operation> operations;
};

// Registers size by size and operation by operation, the stores side by side, so that the
// benchmarks whose times are compared run next to each other.
void register_all(const std::vector<StoreUnderTest>& stores) {
  const std::vector<Operation>& all = stores.front().operations;
  for (const std::size_t items : kSizes) {
    for (const Operation& operation : all) {
      for (const StoreUnderTest& store : stores) {
        for (const Operation& own : store.operations) {
          if (own.name == operation.name) {
            const std::string name = std::string(operation.name) + "/" + std::string(store.name) +
                                     "/" + std::to_string(items);
            benchmark::RegisterBenchmark(name.c_str(), own.run, items);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace service::bench

int main(int argc, char** argv) {
  using namespace service::bench;
  register_all({
      {"repository", operations_of<service::db::Repository>()},
      {"naive", operations_of<NaiveStore>()},
      {"sqlite", operations_of<SqliteStore>()},
      {"floor", operations_of<FloorStore, false>()},
  });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
