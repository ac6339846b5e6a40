// Runs one workload against this store, the naive store, SQLite in memory and, for the listings,
// the floor, at 10^3 to 10^6 items, the in-memory stores' writes also with their change feed on
// (<store>_feed); the durable store on files to 10^5 (its feed on, and off as <store>_feed_off,
// beside <store>_without_feed, whose feed's triggers are dropped: the floor of the feed off),
// beside sqlite_bare and sqlite_bare_full, the floors of its single operations with synchronous
// NORMAL and FULL (hand-written statements, one transaction each, on a file of its schema);
// and, when POSTGRES_TEST_CONNINFO names a server, the store on PostgreSQL at 10^3 and 10^4,
// beside postgres_bare, its floor of raw libpq (one prepared statement per operation,
// autocommitted).
// Benchmarks are named <operation>/<store>/<items>.
// heap_bytes_per_record/<store>/<items> reports, as its counter, the heap a filled store holds
// per stored record (for SQLite, the memory SQLite reports in use); scan_tags/repository/<items>
// and read_bandwidth/floor/<items> the rate of the aggregate's scans and of a plain loop reading
// as many bytes. apply_batch/<store>/<entries> applies batches of that many replacement upserts to
// a store of kBatchItems items and reports, as its counter, the records written per second;
// on PostgreSQL also postgres_pipelined (one statement per entry) and postgres_set_floor (raw
// libpq, one statement over arrays per batch).
// upsert_each/<store>/<entries> writes the same records as apply_batch's by single upserts.
// threaded_<operation>/<store>/10000/threads:<n> shares one store object between n threads;
// sqlite_per_thread_<mode> is their floor on SQLite, one bare connection per thread on one file
// whose change feed is off (beside it sqlite_<mode>_feed_off, the store with its feed off too),
// and postgres_per_thread on PostgreSQL, one raw libpq connection per thread on one schema.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/repository.hpp"
#include "db/shared_repository.hpp"
#include "durable_store.hpp"
#include "floor_store.hpp"
#include "heap_counter.hpp"
#include "naive_store.hpp"
#include "postgres_bare.hpp"
#include "postgres_set_floor.hpp"
#include "postgres_store.hpp"
#include "sqlite_store.hpp"
#include "workload.hpp"

namespace service::bench {
namespace {

constexpr std::size_t kSizes[] = {1'000, 10'000, 100'000, 1'000'000};

// The in-memory stores with their change feed on, keeping 100,000 changes: the rows of
// <store>_feed against <store>'s (whose feed is off, the default) are what the feed costs.
constexpr db::RepositoryOptions kFeedOn{.kept_changes = 100'000};
struct RepositoryWithFeed : db::Repository {
  RepositoryWithFeed() : db::Repository(kFeedOn) {}
};
struct SharedRepositoryWithFeed : db::SharedRepository {
  SharedRepositoryWithFeed() : db::SharedRepository(kFeedOn) {}
};
// SharedRepository recording nothing for stats(): its rows against shared_repository's are what
// the recording costs.
struct SharedRepositoryWithoutStats : db::SharedRepository {
  SharedRepositoryWithoutStats() : db::SharedRepository({.record_stats = false}) {}
};

// A new store holding every record of `workload`.
template <typename Store>
std::unique_ptr<Store> make_filled(const Workload& workload) {
  if constexpr (std::is_constructible_v<Store, const Workload&>) {
    return std::make_unique<Store>(workload);
  } else {
    auto store = std::make_unique<Store>();
    workload.fill_by_upserts(*store);
    return store;
  }
}

// What a kept store is used for. Replacements allocate new strings wherever the heap has room,
// which scatters what a listing copies, so the listings get stores that nothing writes after
// filling: every store, the floor included, is listed in the same fresh state.
// The batches get a store of their own, whose versions only they follow.
enum class Use { kPointOperations, kListings, kBatches };

constexpr std::size_t kUses = 3;  // as many as Use has values

// The place of a kept store of `items` (one of kSizes) for `use` among a store type's kept stores.
std::size_t kept_slot(std::size_t items, Use use) {
  const auto size = static_cast<std::size_t>(std::ranges::find(kSizes, items) - kSizes);
  if (size == std::size(kSizes)) {
    std::abort();  // a row of a size the benchmark does not keep stores for
  }
  return size * kUses + static_cast<std::size_t>(use);
}

// A store filled once per size and use, and kept, with the versions of its items that the rows
// writing it follow (sized by the first of them, so that a listed store holds none). The point
// operations leave what it lists as it was (replacements keep every field, deactivations hit
// items that are already inactive).
template <typename Store>
struct Kept {
  std::unique_ptr<Store> store;
  std::vector<std::int64_t> versions;
};

// A plain array rather than a map, so that each store type adds no container of its own.
template <typename Store>
Kept<Store>& filled(std::size_t items, Use use) {
  static Kept<Store> kept[std::size(kSizes) * kUses];
  Kept<Store>& slot = kept[kept_slot(items, use)];
  if (slot.store == nullptr) {
    slot.store = make_filled<Store>(Workload{items});
  }
  return slot;
}

// Inserts new items into a store of `items`; after every items/10 inserts the store is filled
// anew, untimed, so that it stays at about `items` however many inserts are measured.
template <typename Store>
void upsert_insert(benchmark::State& state, std::size_t items) {
  const Workload workload{items};
  const std::size_t batch = std::max<std::size_t>(1, items / 10);
  auto store = make_filled<Store>(workload);
  std::size_t inserted = 0;
  for (auto _ : state) {
    if (inserted == batch) {
      state.PauseTiming();
      store = make_filled<Store>(workload);
      inserted = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(store->upsert_item(workload.item(items + inserted++), 0));
  }
}

// Reports, as the counter allocations_per_record, the heap blocks the timed loop allocated per
// record written (building the records included), `records` per iteration.
void report_allocations(benchmark::State& state, std::size_t allocations_before,
                        std::size_t records) {
  if (state.iterations() == 0) {
    return;
  }
  state.counters["allocations_per_record"] =
      static_cast<double>(heap_allocations() - allocations_before) /
      static_cast<double>(state.iterations() * records);
}

template <typename Store>
void upsert_replace(benchmark::State& state, std::size_t items) {
  const Workload workload{items};
  auto& [store, versions] = filled<Store>(items, Use::kPointOperations);
  versions.resize(items, 1);
  const std::vector<std::size_t> order = shuffled(items);
  Cursor cursor{order.size()};
  const std::size_t allocations_before = heap_allocations();
  for (auto _ : state) {
    const std::size_t i = order[cursor.advance()];
    const db::UpsertOutcome outcome = store->upsert_item(workload.item(i), versions[i]);
    const auto* updated = std::get_if<db::Updated>(&outcome);
    if (updated == nullptr) {
      state.SkipWithError("a replacement was refused");
      break;
    }
    versions[i] = updated->new_version;
  }
  report_allocations(state, allocations_before, 1);
}

// The items of the store the batch rows write to: as many as the largest batch, so that each
// batch names every item at most once, and a size every store's point operations are measured at.
constexpr std::size_t kBatchItems = 1'000;
constexpr std::size_t kBatchSizes[] = {1, 10, 100, 1'000};

// Applies batches of `entries` replacement upserts, the items in a fixed random order, each naming
// the version the batches before gave it. Building the batch is timed, as building the record is
// in upsert_replace.
template <typename Store>
void apply_batch(benchmark::State& state, std::size_t entries) {
  const Workload workload{kBatchItems};
  auto& [store, versions] = filled<Store>(kBatchItems, Use::kBatches);
  versions.resize(kBatchItems, 1);
  const std::vector<std::size_t> order = shuffled(kBatchItems);
  Cursor cursor{order.size()};
  std::vector<std::size_t> written(entries);
  const std::size_t allocations_before = heap_allocations();
  for (auto _ : state) {
    const db::BatchOutcome outcome =
        store->apply_batch(replacement_batch(workload, order, cursor, written, versions));
    if (!follow_batch(outcome, written, versions)) {
      state.SkipWithError("a batch of replacements was refused");
      break;
    }
  }
  report_allocations(state, allocations_before, entries);
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate);
}

// The single upserts that a batch of `entries` replaces: the same replacements as apply_batch's,
// in the same order, one upsert_item each, `entries` per iteration, so that the rows of the two
// compare per record written.
template <typename Store>
void upsert_each(benchmark::State& state, std::size_t entries) {
  const Workload workload{kBatchItems};
  auto& [store, versions] = filled<Store>(kBatchItems, Use::kBatches);
  versions.resize(kBatchItems, 1);
  const std::vector<std::size_t> order = shuffled(kBatchItems);
  Cursor cursor{order.size()};
  const std::size_t allocations_before = heap_allocations();
  for (auto _ : state) {
    for (std::size_t entry = 0; entry < entries; ++entry) {
      const std::size_t i = order[cursor.advance()];
      const db::UpsertOutcome outcome = store->upsert_item(workload.item(i), versions[i]);
      const auto* updated = std::get_if<db::Updated>(&outcome);
      if (updated == nullptr) {
        state.SkipWithError("a replacement was refused");
        return;
      }
      versions[i] = updated->new_version;
    }
  }
  report_allocations(state, allocations_before, entries);
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate);
}

template <typename Store>
void upsert_conflict(benchmark::State& state, std::size_t items) {
  const Workload workload{items};
  Store& store = *filled<Store>(items, Use::kPointOperations).store;
  const std::vector<std::size_t> order = shuffled(items);
  Cursor cursor{order.size()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.upsert_item(workload.item(order[cursor.advance()]), 0));
  }
}

template <typename Store>
void load_item(benchmark::State& state, std::size_t items) {
  Store& store = *filled<Store>(items, Use::kPointOperations).store;
  const std::vector<std::string>& ids = shuffled_item_ids(items);
  Cursor cursor{ids.size()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.load_item(ids[cursor.advance()]));
  }
}

template <typename Store>
void deactivate_item(benchmark::State& state, std::size_t items) {
  Store& store = *filled<Store>(items, Use::kPointOperations).store;
  const std::vector<std::string> inactive_ids = inactive_item_ids(items);
  Cursor cursor{inactive_ids.size()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.deactivate_item(inactive_ids[cursor.advance()]));
  }
}

template <typename Store>
void load_all_active_items(benchmark::State& state, std::size_t items) {
  Store& store = *filled<Store>(items, Use::kListings).store;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.load_all_active_items());
  }
}

template <typename Store>
void load_recipient_aggregate(benchmark::State& state, std::size_t items) {
  Store& store = *filled<Store>(items, Use::kListings).store;
  const std::vector<std::string> ids = shuffled_recipient_ids(Workload{items});
  Cursor cursor{ids.size()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.load_recipient_aggregate(ids[cursor.advance()]));
  }
}

template <typename Store>
std::size_t memory_in_use() {
  if constexpr (std::is_base_of_v<SqliteStore, Store>) {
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
    workload.fill_by_upserts(*store);
    const std::size_t held = memory_in_use<Store>() - before;
    state.counters["bytes_per_record"] =
        static_cast<double>(held) / static_cast<double>(workload.records());
    measured = true;
  }
}

// The writes whose durable commit the floor stands for. (The benchmark deactivates items that
// are already inactive, which leaves every record's page as it was: with the change feed off
// SQLite then writes nothing to the log. With it on, the deactivation is still an accepted write
// and its change is recorded, a page of the log's table written and, with FULL, synced.)
enum class Write { kInsert, kReplace };

// The bytes one write of `kind` adds to the write-ahead log of a filled store of `items`: the
// mean over 64 writes on a fresh copy, few enough to stay below the automatic checkpoint.
std::size_t wal_bytes_per_write(std::size_t items, Write kind) {
  static std::map<std::pair<std::size_t, Write>, std::size_t> cache;
  const auto [cached, is_new] = cache.try_emplace({items, kind}, 0);
  if (!is_new) {
    return cached->second;
  }
  constexpr std::size_t kWrites = 64;
  const Workload workload{items};
  const std::filesystem::path file = BenchFiles::instance().copy_of(&workload);
  std::filesystem::path log = file;
  log += "-wal";
  db::SqliteRepository store(file, {.synchronous = db::Synchronous::kNormal});
  const std::uintmax_t before = std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
  for (std::size_t i = 0; i < kWrites; ++i) {
    switch (kind) {
      case Write::kInsert:
        store.upsert_item(workload.item(items + i), 0);
        break;
      case Write::kReplace:
        store.upsert_item(workload.item(i), 1);
        break;
    }
  }
  cached->second = static_cast<std::size_t>(std::filesystem::file_size(log) - before) / kWrites;
  return cached->second;
}

// The machine's floor for one durable commit: write as many bytes as one such write adds to the
// log, at the end of a file as a log grows (back at its start after 4 MiB, as a log is reused
// after a checkpoint), then fdatasync.
template <Write kKind>
void durable_commit(benchmark::State& state, std::size_t items) {
  const std::size_t bytes = wal_bytes_per_write(items, kKind);
  const std::filesystem::path file = BenchFiles::instance().fresh("floor");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);  // NOLINT(*-vararg)
  const std::string block(bytes, 'x');
  constexpr off_t kWrap = off_t{4} << 20;
  off_t offset = 0;
  for (auto _ : state) {
    if (pwrite(fd, block.data(), bytes, offset) != static_cast<ssize_t>(bytes) ||
        fdatasync(fd) != 0) {
      state.SkipWithError("writing the floor's file failed");
      break;
    }
    offset = offset + static_cast<off_t>(bytes) > kWrap ? 0 : offset + static_cast<off_t>(bytes);
  }
  state.counters["bytes_per_commit"] = static_cast<double>(bytes);
  ::close(fd);
}

// What the aggregate's two scans read at `items`: the packages' link tags (one wanted tag, the
// recipient's) and the items' link tags (ten wanted tags, the recipient's packages'), 2 bytes per
// record, through the store's own scan. Reports the bytes read per item and, as bytes_per_second,
// the rate, so that it compares with read_bandwidth.
void scan_tags(benchmark::State& state, std::size_t items) {
  const Workload workload{items};
  std::mt19937 random(1);
  const auto tags_of = [&random](std::size_t count) {
    std::vector<std::uint16_t> tags(count);
    for (std::uint16_t& tag : tags) {
      tag = static_cast<std::uint16_t>(random());
    }
    return tags;
  };
  const std::vector<std::uint16_t> package_tags = tags_of(workload.packages());
  const std::vector<std::uint16_t> item_tags = tags_of(items);
  const std::vector<std::uint16_t> recipient_tag = {package_tags[0]};
  const std::span<const std::uint16_t> wanted =
      std::span(package_tags).first(std::min<std::size_t>(10, package_tags.size()));
  std::vector<std::uint32_t> positions;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    positions.clear();
    db::detail::find_tag_matches(package_tags, recipient_tag, positions);
    db::detail::find_tag_matches(item_tags, wanted, positions);
    benchmark::DoNotOptimize(positions.data());
  }
  const std::size_t bytes = sizeof(std::uint16_t) * (items + workload.packages());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes_per_item"] = static_cast<double>(bytes) / static_cast<double>(items);
}

// The machine's read bandwidth for as many bytes as the scans read at `items`: a plain loop
// summing them as 64-bit words, which the compiler vectorises.
void read_bandwidth(benchmark::State& state, std::size_t items) {
  const Workload workload{items};
  const std::size_t bytes = sizeof(std::uint16_t) * (items + workload.packages());
  const std::vector<std::uint64_t> words(bytes / sizeof(std::uint64_t), 1);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    std::uint64_t sum = 0;
    for (const std::uint64_t word : words) {
      sum += word;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * words.size() * sizeof(std::uint64_t)));
}

// The threaded rows' one object per store, filled once and shared by every thread of every row;
// the versions of its items, which each thread of a row keeps for the items it replaces.
constexpr std::size_t kThreadedItems = 10'000;

template <typename Store>
struct SharedObject {
  static constexpr std::size_t kItems = kThreadedItems;
  static SharedObject& instance() {
    static SharedObject shared;  // made once, by whichever thread comes first
    return shared;
  }
  std::unique_ptr<Store> store = make_filled<Store>(Workload{kItems});
  std::vector<std::int64_t> versions = std::vector<std::int64_t>(kItems, 1);
};

void report_rate(benchmark::State& state) {
  state.counters["ops_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cores"] =
      benchmark::Counter(std::thread::hardware_concurrency(), benchmark::Counter::kAvgThreads);
}

// Each thread reads the shared items from a place of its own.
template <typename Store>
void load_items(benchmark::State& state, Store& store) {
  const std::vector<std::string>& ids = shuffled_item_ids(kThreadedItems);
  Cursor cursor{ids.size(), static_cast<std::size_t>(state.thread_index()) * 997 % ids.size()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.load_item(ids[cursor.advance()]));
  }
  report_rate(state);
}

template <typename Store>
void threaded_load_item(benchmark::State& state, std::size_t /*items*/) {
  load_items(state, *SharedObject<Store>::instance().store);
}

// Thread t of n replaces the items of the t-th of n equal ranges, each from the version it last
// wrote: ranges rather than every n-th item, so that no two threads write neighbouring versions
// (one cache line of versions written by every thread would be what the row measured).
template <typename Store>
void replace_items(benchmark::State& state, Store& store, std::vector<std::int64_t>& versions) {
  const Workload workload{kThreadedItems};
  const std::vector<std::size_t> own =
      shuffled_range(kThreadedItems, static_cast<std::size_t>(state.threads()),
                     static_cast<std::size_t>(state.thread_index()));
  Cursor cursor{own.size()};
  for (auto _ : state) {
    const std::size_t i = own[cursor.advance()];
    const db::UpsertOutcome outcome = store.upsert_item(workload.item(i), versions[i]);
    const auto* updated = std::get_if<db::Updated>(&outcome);
    if (updated == nullptr) {
      state.SkipWithError("a replacement was refused");
      break;
    }
    versions[i] = updated->new_version;
  }
  report_rate(state);
}

// The group commit's writes per commit during the run, as the store's own figures give them: the
// first thread's snapshots before and after, which bracket the other threads' writes but for the
// few that start before or end after it. A store without a group commit reports none.
template <typename Store>
void threaded_upsert_replace(benchmark::State& state, std::size_t /*items*/) {
  auto& shared = SharedObject<Store>::instance();
  const auto group_commit = [&] {
    if constexpr (requires { shared.store->stats().group_commit; }) {
      return shared.store->stats().group_commit.value_or(db::GroupCommitStats{});
    } else {
      return db::GroupCommitStats{};
    }
  };
  const bool counts = state.thread_index() == 0;
  const db::GroupCommitStats before = counts ? group_commit() : db::GroupCommitStats{};
  replace_items(state, *shared.store, shared.versions);
  if (counts) {
    const db::GroupCommitStats after = group_commit();
    if (after.commits > before.commits) {
      state.counters["writes_per_commit"] = static_cast<double>(after.writes - before.writes) /
                                            static_cast<double>(after.commits - before.commits);
    }
  }
}

// The floor of the threaded SQLite rows: one file shared by threads that each open a bare
// connection of their own (SqliteStore), with synchronous mode `kMode`.
template <db::Synchronous kMode>
struct PerThreadConnections {
  static PerThreadConnections& instance() {
    static PerThreadConnections shared;
    return shared;
  }
  // A connection of the calling thread's own; opened one at a time, as switching a file to WAL
  // mode needs it alone for a moment.
  std::unique_ptr<SqliteStore> open() {
    const std::scoped_lock lock(opening);
    return std::make_unique<SqliteStore>(file, kMode);
  }
  const Workload workload{kThreadedItems};
  std::filesystem::path file = BenchFiles::instance().copy_of(&workload);
  std::vector<std::int64_t> versions = std::vector<std::int64_t>(kThreadedItems, 1);
  std::mutex opening;
};

// The floor of the threaded PostgreSQL rows: one schema shared by threads that each open a raw
// connection of their own (PostgresBare).
struct PostgresPerThread {
  static PostgresPerThread& instance() {
    static PostgresPerThread shared;
    return shared;
  }
  std::unique_ptr<PostgresBare> open() const { return std::make_unique<PostgresBare>(conninfo); }
  const Workload workload{kThreadedItems};
  std::string conninfo = postgres_floor_schema(&workload);
  std::vector<std::int64_t> versions = std::vector<std::int64_t>(kThreadedItems, 1);
};

// The per-thread rows of `Shared` (PerThreadConnections or PostgresPerThread).
template <typename Shared>
void threaded_load_item_per_thread(benchmark::State& state, std::size_t /*items*/) {
  const auto own = Shared::instance().open();
  load_items(state, *own);
}

template <typename Shared>
void threaded_upsert_replace_per_thread(benchmark::State& state, std::size_t /*items*/) {
  auto& shared = Shared::instance();
  const auto own = shared.open();
  replace_items(state, *own, shared.versions);
}

// A SQLite file larger than a store object's default page cache budget (64 MiB): kItems items
// of about 1.5 KiB each, some 250 MB, made once per process in the temporary folder and removed
// at exit.
struct LargeSqliteFile {
  static constexpr std::size_t kItems = 160'000;
  static constexpr std::size_t kNameBytes = 1500;

  LargeSqliteFile()
      : file(std::filesystem::temp_directory_path() /
             ("service-db-bench-large-" + std::to_string(::getpid()) + ".db")) {
    const Workload workload{kItems};
    db::SqliteRepository store(file, {.synchronous = db::Synchronous::kNormal});
    for (std::size_t first = 0; first < kItems; first += 1000) {
      db::Batch batch;
      for (std::size_t i = first; i < std::min(kItems, first + 1000); ++i) {
        db::Item item = workload.item(i);
        item.display_name = std::string(kNameBytes, static_cast<char>('a' + i % 26));
        batch.upsert_item(std::move(item), 0);
      }
      store.apply_batch(std::move(batch));
    }
  }
  LargeSqliteFile(const LargeSqliteFile&) = delete;
  LargeSqliteFile& operator=(const LargeSqliteFile&) = delete;
  ~LargeSqliteFile() {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(file.string() + suffix);
    }
  }

  static const LargeSqliteFile& instance() {
    static const LargeSqliteFile large;
    return large;
  }

  std::filesystem::path file;
};

// load_item at random over the large file through one store object of 16 connections, its page
// cache the default budget (kPerConnectionKib 0) or kPerConnectionKib for each connection, as
// every connection kept before the budget. peak_rss_mib is the process's peak resident size:
// compare it between rows run in separate processes (--benchmark_filter).
template <std::int64_t kPerConnectionKib>
void threaded_load_item_large(benchmark::State& state, std::size_t /*items*/) {
  static db::SqliteRepository store = [] {
    db::SqliteOptions options{.max_connections = 16};
    if (kPerConnectionKib != 0) {
      options.cache_kib = kPerConnectionKib * 16;
    }
    return db::SqliteRepository(LargeSqliteFile::instance().file, options);
  }();
  const Workload workload{LargeSqliteFile::kItems};
  std::minstd_rand random(static_cast<std::uint32_t>(state.thread_index()) + 1);
  std::uniform_int_distribution<std::size_t> pick(0, LargeSqliteFile::kItems - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.load_item(workload.item_id(pick(random))));
  }
  report_rate(state);
  state.counters["file_mib"] = benchmark::Counter(
      static_cast<double>(std::filesystem::file_size(LargeSqliteFile::instance().file)) / 1048576.0,
      benchmark::Counter::kAvgThreads);
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // The same figure from every thread: shown once, not summed.
    state.counters["peak_rss_mib"] = benchmark::Counter(
        static_cast<double>(usage.ru_maxrss) / 1024.0, benchmark::Counter::kAvgThreads);
  }
}

// Registers the threaded rows of `Store` as <operation>/<name>/<items>/threads:<n>. A store that
// is not shared for writes (Repository, whose const reads alone may run side by side) gets its
// replacements at one thread only, the baseline of the shared stores' rows.
// The SQLite rows go on to 16 threads, the most connections a store object opens by default.
using Threaded = void (*)(benchmark::State&, std::size_t);
void register_threaded_pair(std::string_view name, Threaded load, Threaded replace,
                            bool shared_writes, bool to_sixteen) {
  for (const auto& [operation, run, shared] :
       {std::tuple<std::string_view, Threaded, bool>{"threaded_load_item", load, true},
        std::tuple<std::string_view, Threaded, bool>{"threaded_upsert_replace", replace,
                                                     shared_writes}}) {
    const std::string full =
        std::string(operation) + "/" + std::string(name) + "/" + std::to_string(kThreadedItems);
    benchmark::internal::Benchmark* registered =
        benchmark::RegisterBenchmark(full.c_str(), run, kThreadedItems)->Threads(1);
    if (shared) {
      registered->Threads(2)->Threads(4)->Threads(8);
      if (to_sixteen) {
        registered->Threads(16);
      }
    }
    registered->UseRealTime();
  }
}

template <typename Store, bool kSharedWrites = true>
void register_threaded(std::string_view name, bool to_sixteen = false) {
  register_threaded_pair(name, threaded_load_item<Store>, threaded_upsert_replace<Store>,
                         kSharedWrites, to_sixteen);
}

using Benchmark = void (*)(benchmark::State&, std::size_t);

struct Operation {
  std::string_view name;
  Benchmark run;
};

// The operations of `Store`: the point operations, the heap measurement, the listings.
template <typename Store, bool kPointOperations = true, bool kHeap = true, bool kReads = true>
std::vector<Operation> operations_of() {
  std::vector<Operation> operations;
  if constexpr (kPointOperations) {
    operations = {
        {"upsert_insert", upsert_insert<Store>},
        {"upsert_replace", upsert_replace<Store>},
        {"upsert_conflict", upsert_conflict<Store>},
        {"deactivate_item", deactivate_item<Store>},
    };
  }
  if constexpr (kPointOperations && kReads) {
    operations.push_back({"load_item", load_item<Store>});
  }
  if constexpr (kHeap) {
    operations.push_back({"heap_bytes_per_record", heap_bytes_per_record<Store>});
  }
  if constexpr (kReads) {
    operations.push_back({"load_all_active_items", load_all_active_items<Store>});
    operations.push_back({"load_recipient_aggregate", load_recipient_aggregate<Store>});
  }
  return operations;
}

// The single operations of a floor, load_item among them: not its heap or its listings.
template <typename Store>
std::vector<Operation> single_operations_of() {
  std::vector<Operation> operations = operations_of<Store, true, false, false>();
  operations.push_back({"load_item", load_item<Store>});
  return operations;
}

struct StoreUnderTest {
  std::string_view name;
  std::vector<Operation> operations;
  std::size_t largest = 1'000'000;
  // Stores that wait on the disk are timed by the clock on the wall, not by CPU time.
  bool on_disk = false;
};

// Registers size by size and operation by operation, the stores side by side, so that the
// benchmarks whose times are compared run next to each other.
void register_all(const std::vector<StoreUnderTest>& stores) {
  std::vector<std::string_view> all;  // every operation's name, in the order first given
  for (const StoreUnderTest& store : stores) {
    for (const Operation& operation : store.operations) {
      if (std::ranges::find(all, operation.name) == all.end()) {
        all.push_back(operation.name);
      }
    }
  }
  for (const std::size_t items : kSizes) {
    for (const std::string_view operation : all) {
      for (const StoreUnderTest& store : stores) {
        if (items > store.largest) {
          continue;
        }
        for (const Operation& own : store.operations) {
          if (own.name == operation) {
            const std::string name = std::string(operation) + "/" + std::string(store.name) + "/" +
                                     std::to_string(items);
            benchmark::internal::Benchmark* registered =
                benchmark::RegisterBenchmark(name.c_str(), own.run, items);
            if (store.on_disk) {
              registered->UseRealTime();
            }
          }
        }
      }
    }
  }
}

// PostgreSQL's batches against their set-based floor: apply_batch/postgres_set_floor/<entries>
// replaces the same items in the same order as apply_batch does, raw libpq, one statement over
// arrays per batch; apply_batch/postgres_pipelined/<entries> is the store sending one statement
// per entry.
void apply_batch_postgres_floor(benchmark::State& state, std::size_t entries) {
  const Workload workload{kBatchItems};
  static PostgresSetFloor floor(workload);
  static std::vector<std::int64_t> versions(kBatchItems, 1);
  const std::vector<std::size_t> order = shuffled(kBatchItems);
  Cursor cursor{order.size()};
  std::vector<std::size_t> written(entries);
  std::vector<db::Item> items(entries);
  std::vector<std::int64_t> expected(entries);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    for (std::size_t entry = 0; entry < entries; ++entry) {
      written[entry] = order[cursor.advance()];
      items[entry] = workload.item(written[entry]);
      expected[entry] = versions[written[entry]];
    }
    if (!floor.replace(items, expected)) {
      state.SkipWithError("a batch of replacements was refused");
      break;
    }
    for (const std::size_t i : written) {
      ++versions[i];
    }
  }
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate);
}

void register_postgres_batch_floor(std::size_t postgres_largest) {
  if (kBatchItems > postgres_largest) {
    return;
  }
  for (const std::size_t entries : kBatchSizes) {
    for (const auto& [store, run] :
         {std::pair<std::string_view, void (*)(benchmark::State&, std::size_t)>{
              "postgres_pipelined", apply_batch<PostgresPipelined>},
          {"postgres_set_floor", apply_batch_postgres_floor}}) {
      const std::string name = "apply_batch/" + std::string(store) + "/" + std::to_string(entries);
      benchmark::RegisterBenchmark(name.c_str(), run, entries)->UseRealTime();
    }
  }
}

// Registers apply_batch/<store>/<entries> for each batch size, the stores side by side.
void register_batches(const std::vector<StoreUnderTest>& stores) {
  for (const std::size_t entries : kBatchSizes) {
    for (const StoreUnderTest& store : stores) {
      if (kBatchItems > store.largest) {
        continue;
      }
      for (const Operation& own : store.operations) {
        const std::string name =
            std::string(own.name) + "/" + std::string(store.name) + "/" + std::to_string(entries);
        benchmark::internal::Benchmark* registered =
            benchmark::RegisterBenchmark(name.c_str(), own.run, entries);
        if (store.on_disk) {
          registered->UseRealTime();
        }
      }
    }
  }
}

}  // namespace
}  // namespace service::bench

// --sqlite_memory_statistics=off turns SQLite's memory statistics off before anything starts
// SQLite, as a service may (db/sqlite_repository.hpp); heap_bytes_per_record then reads 0 for
// SQLite. --sqlite_spinning_mutexes=on gives SQLite its spinning mutexes, likewise. Either comes
// first, before the benchmark's own flags; compare the threaded rows with a run without it.
int main(int argc, char** argv) {
  using namespace service::bench;
  const std::string_view statistics_off = "--sqlite_memory_statistics=off";
  const std::string_view spinning_mutexes = "--sqlite_spinning_mutexes=on";
  while (argc > 1 && (argv[1] == statistics_off || argv[1] == spinning_mutexes)) {
    if (argv[1] == statistics_off) {
      service::db::disable_sqlite_memory_statistics();
    } else {
      service::db::use_spinning_sqlite_mutexes();
    }
    std::shift_left(argv + 1, argv + argc, 1);
    --argc;
  }
  const std::size_t postgres_largest =
      service::db::postgres_test_conninfo().has_value() ? std::size_t{10'000} : 0;
  const std::vector<Operation> commit_floor = {
      {"upsert_insert", durable_commit<Write::kInsert>},
      {"upsert_replace", durable_commit<Write::kReplace>},
  };
  register_all({
      {.name = "repository", .operations = operations_of<service::db::Repository>()},
      {.name = "shared_repository",
       .operations = operations_of<service::db::SharedRepository, true, false, true>()},
      {.name = "repository_feed",
       .operations = operations_of<RepositoryWithFeed, true, false, false>()},
      {.name = "shared_repository_feed",
       .operations = operations_of<SharedRepositoryWithFeed, true, false, false>()},
      {.name = "naive", .operations = operations_of<NaiveStore>()},
      {.name = "sqlite", .operations = operations_of<SqliteStore>()},
      {.name = "floor", .operations = operations_of<FloorStore, false, false>()},
      {.name = "repository", .operations = {{"scan_tags", scan_tags}}},
      {.name = "floor", .operations = {{"read_bandwidth", read_bandwidth}}},
      {.name = "sqlite_full",
       .operations = operations_of<DurableFull, true, false>(),
       .largest = 100'000,
       .on_disk = true},
      {.name = "sqlite_normal",
       .operations = operations_of<DurableNormal, true, false>(),
       .largest = 100'000,
       .on_disk = true},
      {.name = "sqlite_bare",
       .operations = single_operations_of<BareNormal>(),
       .largest = 100'000,
       .on_disk = true},
      {.name = "sqlite_bare_full",
       .operations = single_operations_of<BareFull>(),
       .largest = 100'000,
       .on_disk = true},
      {.name = "sqlite_full_without_feed",
       .operations = operations_of<FullWithoutFeed, true, false>(),
       .largest = 100'000,
       .on_disk = true},
      {.name = "sqlite_normal_without_feed",
       .operations = operations_of<NormalWithoutFeed, true, false>(),
       .largest = 100'000,
       .on_disk = true},
      {.name = "sqlite_full_feed_off",
       .operations = operations_of<DurableFullFeedOff, true, false>(),
       .largest = 100'000,
       .on_disk = true},
      {.name = "sqlite_normal_feed_off",
       .operations = operations_of<DurableNormalFeedOff, true, false>(),
       .largest = 100'000,
       .on_disk = true},
      {.name = "fsync_floor", .operations = commit_floor, .largest = 100'000, .on_disk = true},
      {.name = "postgres",
       .operations = operations_of<PostgresStore, true, false>(),
       .largest = postgres_largest,
       .on_disk = true},
      {.name = "postgres_bare",
       .operations = single_operations_of<PostgresBare>(),
       .largest = postgres_largest,
       .on_disk = true},
      {.name = "postgres_without_feed",
       .operations = operations_of<PostgresWithoutFeed, true, false>(),
       .largest = postgres_largest,
       .on_disk = true},
      {.name = "postgres_feed_off",
       .operations = operations_of<PostgresFeedOff, true, false>(),
       .largest = postgres_largest,
       .on_disk = true},
  });
  register_batches({
      {.name = "repository", .operations = {{"apply_batch", apply_batch<service::db::Repository>}}},
      {.name = "shared_repository",
       .operations = {{"apply_batch", apply_batch<service::db::SharedRepository>}}},
      {.name = "repository_feed", .operations = {{"apply_batch", apply_batch<RepositoryWithFeed>}}},
      {.name = "shared_repository_feed",
       .operations = {{"apply_batch", apply_batch<SharedRepositoryWithFeed>}}},
      {.name = "sqlite_full",
       .operations = {{"apply_batch", apply_batch<DurableFull>}},
       .on_disk = true},
      {.name = "sqlite_normal",
       .operations = {{"apply_batch", apply_batch<DurableNormal>}},
       .on_disk = true},
      {.name = "sqlite_full_without_feed",
       .operations = {{"apply_batch", apply_batch<FullWithoutFeed>}},
       .on_disk = true},
      {.name = "sqlite_normal_without_feed",
       .operations = {{"apply_batch", apply_batch<NormalWithoutFeed>}},
       .on_disk = true},
      {.name = "sqlite_full_feed_off",
       .operations = {{"apply_batch", apply_batch<DurableFullFeedOff>}},
       .on_disk = true},
      {.name = "sqlite_normal_feed_off",
       .operations = {{"apply_batch", apply_batch<DurableNormalFeedOff>}},
       .on_disk = true},
      {.name = "postgres",
       .operations = {{"apply_batch", apply_batch<PostgresStore>}},
       .largest = postgres_largest,
       .on_disk = true},
      {.name = "postgres_without_feed",
       .operations = {{"apply_batch", apply_batch<PostgresWithoutFeed>}},
       .largest = postgres_largest,
       .on_disk = true},
      {.name = "postgres_feed_off",
       .operations = {{"apply_batch", apply_batch<PostgresFeedOff>}},
       .largest = postgres_largest,
       .on_disk = true},
  });
  // The in-memory batches against as many single upserts, and SharedRepository's reads without
  // its recording, in a block of their own.
  register_batches({
      {.name = "repository", .operations = {{"upsert_each", upsert_each<service::db::Repository>}}},
      {.name = "shared_repository",
       .operations = {{"upsert_each", upsert_each<service::db::SharedRepository>}}},
  });
  register_threaded<SharedRepositoryWithoutStats>("shared_repository_without_stats");

  register_postgres_batch_floor(postgres_largest);
  register_threaded<service::db::Repository, false>("repository");
  register_threaded<service::db::SharedRepository>("shared_repository");
  register_threaded<SharedRepositoryWithFeed>("shared_repository_feed");
  register_threaded<DurableFull>("sqlite_full", true);
  register_threaded<DurableNormal>("sqlite_normal", true);
  // With the feed off, as the per-thread connections' file has it: the same schema and work.
  register_threaded<DurableFullFeedOff>("sqlite_full_feed_off", true);
  register_threaded<DurableNormalFeedOff>("sqlite_normal_feed_off", true);
  using PerThreadFull = PerThreadConnections<service::db::Synchronous::kFull>;
  using PerThreadNormal = PerThreadConnections<service::db::Synchronous::kNormal>;
  register_threaded_pair("sqlite_per_thread_full", threaded_load_item_per_thread<PerThreadFull>,
                         threaded_upsert_replace_per_thread<PerThreadFull>, true, true);
  register_threaded_pair("sqlite_per_thread_normal", threaded_load_item_per_thread<PerThreadNormal>,
                         threaded_upsert_replace_per_thread<PerThreadNormal>, true, true);
  for (const auto& [name, run] :
       {std::pair<std::string_view, void (*)(benchmark::State&, std::size_t)>{
            "threaded_load_item_large/sqlite_budget", threaded_load_item_large<0>},
        {"threaded_load_item_large/sqlite_64MiB_per_connection",
         threaded_load_item_large<65536>}}) {
    benchmark::RegisterBenchmark(std::string(name).c_str(), run, LargeSqliteFile::kItems)
        ->Threads(1)
        ->Threads(16)
        ->UseRealTime();
  }
  if (service::db::postgres_test_conninfo().has_value()) {
    register_threaded<PostgresStore>("postgres");
    register_threaded_pair("postgres_per_thread", threaded_load_item_per_thread<PostgresPerThread>,
                           threaded_upsert_replace_per_thread<PostgresPerThread>, true, false);
  }
  benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
