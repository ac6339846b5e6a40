// The benchmark's stores on SQLite files: the durable store and the bare loop, each with either
// synchronous mode. Each store gets a file of its own in one directory that lives as long as the
// program; a filled store starts as a copy of a file filled once per size, so that filling costs
// a file copy instead of one commit per record.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"
#include "sqlite_store.hpp"
#include "workload.hpp"

namespace service::bench {

// Where the benchmark's files live: BENCH_DIR, or the system's temporary directory.
// Defined out of line (durable_store.cpp), as every durable store type's constructor calls it.
class BenchFiles {
 public:
  static BenchFiles& instance();
  BenchFiles(const BenchFiles&) = delete;
  BenchFiles& operator=(const BenchFiles&) = delete;
  ~BenchFiles();

  // A new file name in the directory.
  std::filesystem::path fresh(std::string_view what);

  // A new file holding the durable store's schema and, with `workload`, its records; checkpointed,
  // so that the copy needs no write-ahead log.
  std::filesystem::path copy_of(const Workload* workload);

 private:
  BenchFiles();

  std::filesystem::path directory_;
  std::map<std::size_t, std::filesystem::path> originals_;
  int made_ = 0;
};

// The durable store on a file of its own, with synchronous mode `kMode` and its change feed
// keeping `kKept` changes (0: off).
template <db::Synchronous kMode, std::size_t kKept = 100'000>
class DurableStore : public db::SqliteRepository {
 public:
  DurableStore() : DurableStore(BenchFiles::instance().copy_of(nullptr)) {}
  explicit DurableStore(const Workload& workload)
      : DurableStore(BenchFiles::instance().copy_of(&workload)) {}

 private:
  explicit DurableStore(const std::filesystem::path& file)
      : db::SqliteRepository(file, {.synchronous = kMode, .kept_changes = kKept}) {}
};

using DurableFull = DurableStore<db::Synchronous::kFull>;
using DurableNormal = DurableStore<db::Synchronous::kNormal>;
using DurableFullFeedOff = DurableStore<db::Synchronous::kFull, 0>;
using DurableNormalFeedOff = DurableStore<db::Synchronous::kNormal, 0>;

// The durable store with the change feed's triggers dropped once it has opened: what its writes
// cost without the feed, beside the rows of the store with it. One connection, opened before the
// drop (each connection checks the schema as it opens, and would refuse the file after it).
template <db::Synchronous kMode>
class WithoutFeed : public db::SqliteRepository {
 public:
  WithoutFeed() : WithoutFeed(BenchFiles::instance().copy_of(nullptr)) {}
  explicit WithoutFeed(const Workload& workload)
      : WithoutFeed(BenchFiles::instance().copy_of(&workload)) {}

 private:
  explicit WithoutFeed(const std::filesystem::path& file)
      : db::SqliteRepository(file, {.synchronous = kMode, .max_connections = 1}) {
    db::sqlite::Connection(file, SQLITE_OPEN_READWRITE)
        .execute(
            "DROP TRIGGER recipients_inserted; DROP TRIGGER recipients_updated;"
            "DROP TRIGGER packages_inserted; DROP TRIGGER packages_updated;"
            "DROP TRIGGER items_inserted; DROP TRIGGER items_updated");
  }
};

using FullWithoutFeed = WithoutFeed<db::Synchronous::kFull>;
using NormalWithoutFeed = WithoutFeed<db::Synchronous::kNormal>;

// The bare loop of one upsert statement per transaction on a file, with synchronous mode `kMode`:
// the floor of the durable store's single operations in that mode.
template <db::Synchronous kMode>
class BareSqliteFile : public SqliteStore {
 public:
  BareSqliteFile() : SqliteStore(BenchFiles::instance().copy_of(nullptr), kMode) {}
  explicit BareSqliteFile(const Workload& workload)
      : SqliteStore(BenchFiles::instance().copy_of(&workload), kMode) {}
};

using BareFull = BareSqliteFile<db::Synchronous::kFull>;
using BareNormal = BareSqliteFile<db::Synchronous::kNormal>;

}  // namespace service::bench
